// The claims between daemons: one folder, judged as the daemon's own; a
// claim file that goes with its last holder unless another process holds
// it; a claim whose file or folder went while held made again before it
// is used; memory that runs out refuses a claim and keeps no lock; two
// processes taking and letting go of one claim side by side never hold it
// on a file that is no longer at its name.
//
// Another process's claim is played by an open file description of the
// test's own: open file description locks of two descriptions conflict
// as those of two processes do.
#include "libraid/raid_claim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libraid/raid.h"
#include "libraid/raid_support.h"

namespace {

namespace fs = std::filesystem;
using raid_test::TempDir;

// Every set this program's tests open claims its local members in a
// folder of the program's own, removed at its end, not in the host's.
class OwnClaimFolder : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        ASSERT_EQ(raid_claim_set_dir((dir_->path() / "claims").c_str(), nullptr), 0);
    }
    void TearDown() override {
        raid_claim_set_dir(nullptr, nullptr);
        dir_.reset();
    }

private:
    std::unique_ptr<TempDir> dir_;
};
[[maybe_unused]] ::testing::Environment* const g_own_claim_folder =
    ::testing::AddGlobalTestEnvironment(new OwnClaimFolder);

constexpr raid_member_id kMember = {.dev = 0x803, .ino = 0x2a41c, .start = 0, .bdev = false};
constexpr const char* kName = "803-2a41c";

// A read lock on byte at of the file, as another process's claim holds it
// (open, or open for writing), through a description of its own.
class OtherClaim {
public:
    explicit OtherClaim(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~OtherClaim() {
        if (fd_ >= 0) close(fd_);
    }
    OtherClaim(const OtherClaim&) = delete;
    OtherClaim& operator=(const OtherClaim&) = delete;
    bool lock(off_t at) { return set(F_RDLCK, at); }
    // Whether a description other than this one holds a lock on byte at.
    bool held(off_t at) {
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = at;
        l.l_len = 1;
        return fcntl(fd_, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
    }
    int fd() const { return fd_; }

private:
    bool set(short type, off_t at) {
        struct flock l {};
        l.l_type = type;
        l.l_whence = SEEK_SET;
        l.l_start = at;
        l.l_len = 1;
        return fcntl(fd_, F_OFD_SETLK, &l) == 0;
    }
    int fd_;
};

class RaidClaim : public ::testing::Test {
protected:
    // Claims go with their last holder at once unless a test keeps them.
    void SetUp() override {
        raid_claim_get_dir(saved_, sizeof saved_);
        dir_ = (tmp_.path() / "run" / "raid").string();
        ASSERT_EQ(raid_claim_set_dir(dir_.c_str(), nullptr), 0);
        raid_claim_set_linger(0);
    }
    void TearDown() override {
        raid_claim_set_linger(0);
        raid_claim_set_dir(saved_, nullptr);
    }

    std::string path() const { return dir_ + "/" + kName; }
    void rounds_in_two_processes(unsigned linger);
    // The names in the folder.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_, ec)) out.push_back(e.path().filename().string());
        return out;
    }
    static raid_claim* take(bool write, pl_err_t* err = nullptr, const raid_member_id& id = kMember) {
        pl_err_t local{};
        return raid_claim_take(&id, write, err ? err : &local);
    }
    // Waits (up to a minute) until the folder holds at most n names.
    bool names_down_to(size_t n) const {
        for (int i = 0; i < 6000 && names().size() > n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return names().size() <= n;
    }

    TempDir tmp_;
    std::string dir_;
    char saved_[4096] = "";
};

TEST_F(RaidClaim, TheFolderIsMadeAsTheDaemonsOwnAndAFileGoesWithItsLastHolder) {
    raid_claim* a = take(false);
    ASSERT_NE(a, nullptr);
    raid_claim* b = take(true);
    ASSERT_EQ(b, a) << "one claim per member file in a process";
    struct stat st {};
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    char shown[4200];
    raid_claim_path(a, shown, sizeof shown);
    EXPECT_EQ(shown, path());
    {
        OtherClaim other(path());
        EXPECT_TRUE(other.held(0));
        EXPECT_TRUE(other.held(1));
    }
    raid_claim_release(b, true);
    {
        OtherClaim other(path());
        EXPECT_TRUE(other.held(0));
        EXPECT_FALSE(other.held(1)) << "the lock that says open for writing goes with the last writer";
    }
    raid_claim_release(a, false);
    EXPECT_EQ(names(), std::vector<std::string>{}) << "the file goes with the last holder";
}

// Another process's locks refuse the opens they must, and keep the file
// when this process's last holder lets go; that process's own last holder
// removes it then.
TEST_F(RaidClaim, AnotherProcessesClaimRefusesAndKeepsTheFile) {
    struct Case {
        bool other_writes;
        bool refused_read_only;
        bool refused_write;
    } const cases[] = {{false, false, true}, {true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other_writes);
        raid_claim* mine = take(false);
        ASSERT_NE(mine, nullptr);
        {
            OtherClaim other(path());
            ASSERT_TRUE(other.lock(0));
            if (c.other_writes) {
                ASSERT_TRUE(other.lock(1));
            }
            EXPECT_EQ(raid_claim_refused(mine, false), c.refused_read_only);
            EXPECT_EQ(raid_claim_refused(mine, true), c.refused_write);
            raid_claim_release(mine, false);
            EXPECT_EQ(names(), std::vector<std::string>{kName}) << "another process holds it";
        }
        // The other process ended: the next last holder removes it.
        mine = take(true);
        ASSERT_NE(mine, nullptr);
        EXPECT_FALSE(raid_claim_refused(mine, true));
        raid_claim_release(mine, true);
        EXPECT_EQ(names(), std::vector<std::string>{});
    }
}

// A claim whose file or folder was removed, renamed or replaced while held
// is no longer seen by the other daemons: the next take makes it again
// (the holders' locks on the file now at its name) before the open uses
// it.
TEST_F(RaidClaim, AClaimWhoseFileOrFolderWentWhileHeldIsMadeAgain) {
    struct Case {
        const char* what;
        std::function<void(const std::string& dir, const std::string& file)> fault;
    } const cases[] = {
        {"file removed", [](const std::string&, const std::string& f) { ASSERT_EQ(unlink(f.c_str()), 0); }},
        {"file renamed",
         [](const std::string& d, const std::string& f) { ASSERT_EQ(rename(f.c_str(), (d + "/old").c_str()), 0); }},
        {"file replaced",
         [](const std::string& d, const std::string& f) {
             raid_test::write_file(d + "/new", "");
             ASSERT_EQ(rename((d + "/new").c_str(), f.c_str()), 0);
         }},
        {"folder removed", [](const std::string& d, const std::string&) { fs::remove_all(d); }},
        {"folder renamed",
         [](const std::string& d, const std::string&) { ASSERT_EQ(rename(d.c_str(), (d + ".old").c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        raid_claim* held = take(true);
        ASSERT_NE(held, nullptr);
        c.fault(dir_, path());
        EXPECT_FALSE(raid_claim_named(held));
        pl_err_t err{};
        raid_claim* again = take(false, &err);
        ASSERT_EQ(again, held) << pl_err_msg(&err);
        EXPECT_TRUE(raid_claim_named(held));
        {
            OtherClaim other(path());
            ASSERT_GE(other.fd(), 0);
            EXPECT_TRUE(other.held(0));
            EXPECT_TRUE(other.held(1)) << "the writer's lock is taken again too";
        }
        raid_claim_release(again, false);
        raid_claim_release(held, true);
        std::vector<std::string> left = names();
        std::erase(left, "old");
        EXPECT_EQ(left, std::vector<std::string>{});
        fs::remove_all(dir_);
        fs::remove_all(dir_ + ".old");
    }
}

TEST_F(RaidClaim, AFolderOfAnotherAccountOrARelativeOneIsRefused) {
    pl_err_t err{};
    EXPECT_EQ(raid_claim_set_dir("var/lock/raid", &err), -1);
    EXPECT_EQ(err.eno, VERR_INVALID_PARAMETER);
    char now[4096];
    raid_claim_get_dir(now, sizeof now);
    EXPECT_EQ(now, dir_) << "the folder stays as it was";
    fs::create_directories(dir_);
    ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
    err = {};
    EXPECT_EQ(take(false, &err), nullptr);
    EXPECT_EQ(err.eno, VERR_ACCESS_DENIED) << pl_err_msg(&err);
    EXPECT_NE(std::string(pl_err_msg(&err)).find(dir_), std::string::npos) << pl_err_msg(&err);
}

// An allocation refused while a claim is made (or made again) refuses it
// with -8 and leaves no lock held: another thread takes it at once.
TEST_F(RaidClaim, MemoryThatRunsOutRefusesTheClaimAndHoldsNoLock) {
    for (bool held_before : {false, true}) {
        SCOPED_TRACE(held_before);
        raid_claim* held = held_before ? take(true) : nullptr;
        if (held_before) {
            ASSERT_NE(held, nullptr);
            ASSERT_EQ(unlink(path().c_str()), 0);  // to be made again
        }
        pl_err_t err{};
        raid_test::g_refuse_new = true;
        raid_claim* c = take(false, &err);
        raid_test::g_refuse_new = false;
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(err.eno, VERR_NO_MEMORY) << pl_err_msg(&err);
        auto other = std::async(std::launch::async, [] {
            raid_claim* c = take(false);
            if (c) raid_claim_release(c, false);
            return c != nullptr;
        });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a lock was kept";
        EXPECT_TRUE(other.get());
        if (held) raid_claim_release(held, true);
        EXPECT_EQ(names(), std::vector<std::string>{}) << "no claim was counted for the refused take";
    }
}

// A claim its last holder let go is kept a moment: it holds nothing back
// from another process, the next take uses its file again (or makes a new
// one when the file went meanwhile), at most 32 are kept, and each goes
// when its time is up.
TEST_F(RaidClaim, AClaimLetGoIsKeptAMomentHoldingNothing) {
    raid_claim_set_linger(60000);
    raid_claim* c = take(true);
    ASSERT_NE(c, nullptr);
    struct stat first {};
    ASSERT_EQ(stat(path().c_str(), &first), 0);
    raid_claim_release(c, true);
    EXPECT_EQ(names(), std::vector<std::string>{kName});
    {
        OtherClaim other(path());
        EXPECT_FALSE(other.held(0));
        EXPECT_FALSE(other.held(1)) << "a kept claim keeps no other process's writer away";
    }
    c = take(false);
    ASSERT_NE(c, nullptr);
    struct stat again {};
    ASSERT_EQ(stat(path().c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, first.st_ino) << "the kept file is used again";
    {
        OtherClaim other(path());
        EXPECT_TRUE(other.held(0));
        EXPECT_FALSE(other.held(1));
    }
    raid_claim_release(c, false);
    // Removed meanwhile (as another daemon's last holder removes it): made
    // afresh, and named.
    ASSERT_EQ(unlink(path().c_str()), 0);
    c = take(true);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(raid_claim_named(c));
    {
        OtherClaim other(path());
        EXPECT_TRUE(other.held(1));
    }
    raid_claim_release(c, true);
    // 40 member files let go: 32 kept at most.
    for (uint64_t i = 1; i <= 40; ++i) {
        raid_member_id id = kMember;
        id.ino += i;
        raid_claim* m = take(false, nullptr, id);
        ASSERT_NE(m, nullptr);
        raid_claim_release(m, false);
        EXPECT_LE(names().size(), 32u);
    }
    raid_claim_set_linger(20);
    EXPECT_TRUE(names_down_to(0)) << "the kept claims go when their time is up";
}

// Two processes take and let go of one claim side by side (each last
// holder in its process removes the file when it can, at once or a moment
// later): whatever one takes is the file at the name for as long as it
// holds it.
TEST_F(RaidClaim, TwoProcessesTakingAndLettingGoNeverHoldAnUnnamedClaim) {
    for (const unsigned linger : {0u, 2u}) {
        SCOPED_TRACE(linger);
        rounds_in_two_processes(linger);
    }
}

void RaidClaim::rounds_in_two_processes(unsigned linger) {
    constexpr int kRounds = 400;
    auto rounds = [linger] {
        raid_claim_set_linger(linger);
        int unnamed = 0;
        for (int i = 0; i < kRounds; ++i) {
            raid_claim* c = take(i % 2 == 0);
            if (!c) return -1;
            if (!raid_claim_named(c)) ++unnamed;
            raid_claim_release(c, i % 2 == 0);
        }
        return unnamed;
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int unnamed = rounds();
        raid_claim_set_linger(0);  // a process that stops lets its kept claims go
        _exit(unnamed == 0 ? 0 : 1);
    }
    const int mine = rounds();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(mine, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    raid_claim_set_linger(0);
    EXPECT_TRUE(names_down_to(0));
}

}  // namespace
