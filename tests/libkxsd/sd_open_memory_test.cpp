// A device open that runs out of memory gives back everything it took: each
// allocation of one open (the platform's and the C++ ones of the opening
// thread) is refused in turn, n = 1, 2, ... until the open succeeds, for a
// table of devices (a plain file, a kxz image with its side file, RAID 1
// and RAID 5 sets, a set of sets) opened by a session without path rules
// and by one with them (whose check holds descriptors of what it judged).
// After each refused open the process holds the descriptors it held
// before, the session no handle and no member file; the open that succeeds
// reads and closes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libkxsd/pool_session.h"
#include "libkxsd/sd_admit.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_vfile.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_acct.h"
#include "libraid/raid_claim.h"
#include "support/alloc_hooks.h"
#include "support/sanitizers.h"
#include "support/text_oracle.h"
#include "support/thread_probe.h"

namespace {

using alloc_hooks::AllocHooks;
using text_oracle::run_status;
using text_oracle::write_file;

int open_fds() { return dir_entry_count("/proc/self/fd"); }

// What the process holds: its descriptors' targets, one a line.
std::string held_fds() {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        out += e.path().filename().string() + " " + std::filesystem::read_symlink(e.path(), ec).string() + "\n";
    }
    return out;
}

class OpenUnderShortage : public PoolSessionTest {
protected:
    void SetUp() override {
        bd_set_driver_list(g_bd_builtin_drivers, g_bd_builtin_driver_count);
        PoolSessionTest::SetUp();
        vf_init();
        rights_.rules = rule_set_new((root() + "/").c_str(), "");
        rights_.write_enable = 1;
        // A set's claims go with its close, not a moment later.
        raid_claim_set_linger(0);
    }
    void TearDown() override {
        raid_claim_set_linger(1000);
        ctx_->rights = nullptr;
        rule_set_free(rights_.rules);
        PoolSessionTest::TearDown();
    }

    // A kxi description of a set over the files (relative to its folder).
    void describe(const std::string& name, const char* type, const char* option,
                  const std::vector<std::string>& members) {
        std::string text = std::string("[base]\ntype=") + type + "\n";
        if (option) text += std::string("[raid_conf]\ntype=") + option + "\nchunk=64K\n";
        text += "[raid_dlist]\n";
        for (size_t i = 0; i < members.size(); ++i) text += std::to_string(i) + "=" + members[i] + "\n";
        write_file(path(name.c_str()), text);
    }
    void raw_members(const std::string& prefix, int n) {
        for (int i = 0; i < n; ++i) write_file(path((prefix + std::to_string(i) + ".img").c_str()), std::string(1 << 20, 'r'));
    }

    sd_rights rights_{};
};

struct Case {
    const char* what;
    const char* name;
    os_file_flag_t flags;
};

TEST_F(OpenUnderShortage, EveryAllocationRefusedInTurnLeavesNothing) {
    write_file(path("plain.img"), std::string(1 << 20, 'p'));
    const std::string py = std::string("import sys, os; sys.path.insert(0, '") + KX_PYTHON_DIR +
                           "'); import kxzimg; kxzimg.write('" + path("side.kxz") +
                           "', bytes(range(256)) * 64, 4096, finish=False)";
    ASSERT_EQ(run_status("/usr/bin/python3 -c \"" + py + "\""), 0);
    ASSERT_EQ(access(path("side.kxz_off").c_str(), F_OK), 0);
    raw_members("r1_", 2);
    describe("raid1.kxi", "raid_raw", "raid1", {"r1_0.img", "r1_1.img"});
    ASSERT_EQ(run_status("mkdir -p '" + path("md5") + "' && echo 'build " + path("md5") +
                         " 5 2 3 65536 1048576 1.2 7' | /usr/bin/python3 " + KX_RAID_REF + " | grep -q '^ok'"),
              0);
    describe("md5/set.kxi", "raid_mdadm", nullptr, {"m0.img", "m1.img", "m2.img"});
    raw_members("a_", 2);
    raw_members("b_", 2);
    describe("inner_a.kxi", "raid_raw", "raid1", {"a_0.img", "a_1.img"});
    describe("inner_b.kxi", "raid_raw", "raid1", {"b_0.img", "b_1.img"});
    describe("nested.kxi", "raid_raw", "jbod", {"inner_a.kxi", "inner_b.kxi"});

    const Case cases[] = {
        {"a plain file as a device", "plain.img", RO | BDEV},
        {"a plain file written", "plain.img", RW | BDEV},
        {"a kxz image with its side file", "side.kxz", RO | BDEV},
        {"a RAID 1 set", "raid1.kxi", RO | BDEV},
        {"a RAID 5 set of md members", "md5/set.kxi", RO | BDEV},
        {"a set of sets", "nested.kxi", RO | BDEV},
    };
    for (const bool rules : {false, true}) {
        ctx_->rights = rules ? &rights_ : nullptr;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (rules ? " (path rules)" : ""));
            const std::string p = path(c.name);
            // What the process opens once and keeps (the RAID claims'
            // folder) is opened before the count.
            pl_err_t first{};
            vf_t* warm = vf_open(ctx_, p.c_str(), c.flags, &first);
            ASSERT_NE(warm, nullptr) << pl_err_msg(&first);
            ASSERT_EQ(vf_close2(ctx_, warm, nullptr), 0);
            const int fds = open_fds();
            std::map<int, std::string> codes;  // the answers of the refused opens (a message of each)
            bool done = false;
            long n = 1;
            for (; !done && n < 20000; ++n) {
                pl_err_t err{};
                vf_t* h;
                bool refused;
                {
                    AllocHooks hooks(alloc_hooks::Reallocs::counted, alloc_hooks::News::counted);
                    hooks.fail_nth(n);
                    h = vf_open(ctx_, p.c_str(), c.flags, &err);
                    refused = hooks.refused();
                }
                done = h && !refused;
                if (h) {
                    char buf[512];
                    if (done) {
                        EXPECT_EQ(vf_pread(h, buf, sizeof buf, 0), 512);
                    }
                    EXPECT_EQ(vf_close2(ctx_, h, nullptr), 0) << "n=" << n;
                } else {
                    codes[err.eno] = pl_err_msg(&err);
                }
                ASSERT_EQ(open_fds(), fds) << "n=" << n << " eno=" << err.eno << " " << pl_err_msg(&err) << "\n"
                                           << held_fds();
                ASSERT_EQ(ctx_->files.count, 0u) << "n=" << n;
                ASSERT_EQ(ctx_->member_files, 0) << "n=" << n;
            }
            EXPECT_TRUE(done) << "still refused after " << n << " allocations";
            // Memory that ran out is said so (-8), wherever it ran out.
            for (const auto& [code, text] : codes) EXPECT_EQ(code, VERR_NO_MEMORY) << text;
        }
    }
}

// The children of this process that still run or wait to be collected.
int own_children() {
    int n = 0;
    const std::string me = std::to_string(getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        n += ppid == me;
    }
    return n;
}

// A qcow2 image served by a qemu-nbd child: an open refused an allocation
// before, while or after its children start (the image's information, the
// socket, the child's greeting, the stop's record of it) ends its children
// and gives back their tasks, its descriptors and its handle. The counts
// step up from 1 until an open goes through, then each of the last
// allocations of about that many is refused in turn.
TEST_F(OpenUnderShortage, AQemuImageOpenEndsItsChildren) {
    if (run_status("command -v qemu-img >/dev/null") != 0) GTEST_SKIP() << "qemu-img is not installed";
    ASSERT_EQ(run_status("qemu-img create -q -f qcow2 '" + path("disk.qcow2") + "' 4M"), 0);
    const std::string p = path("disk.qcow2");
    // What the process opens once and keeps is opened before the count.
    pl_err_t first{};
    vf_t* warm = vf_open(ctx_, p.c_str(), RO | BDEV, &first);
    ASSERT_NE(warm, nullptr) << pl_err_msg(&first);
    ASSERT_EQ(vf_close2(ctx_, warm, nullptr), 0);
    const int fds = open_fds();
    const int children = own_children();
    std::map<int, std::string> codes;
    // Whether the open with allocation n refused went through.
    const auto open_with = [&](long n) {
        pl_err_t err{};
        vf_t* h;
        bool refused;
        {
            AllocHooks hooks(alloc_hooks::Reallocs::counted, alloc_hooks::News::counted);
            hooks.fail_nth(n);
            h = vf_open(ctx_, p.c_str(), RO | BDEV, &err);
            refused = hooks.refused();
        }
        if (h) {
            char buf[512];
            if (!refused) {
                EXPECT_EQ(vf_pread(h, buf, sizeof buf, 0), 512) << "n=" << n;
            }
            EXPECT_EQ(vf_close2(ctx_, h, nullptr), 0) << "n=" << n;
        } else {
            codes[err.eno] = pl_err_msg(&err);
        }
        EXPECT_EQ(open_fds(), fds) << "n=" << n << " " << pl_err_msg(&err) << "\n" << held_fds();
        EXPECT_EQ(own_children(), children) << "n=" << n << " " << pl_err_msg(&err);
        EXPECT_EQ(ctx_->files.count, 0u) << "n=" << n;
        EXPECT_EQ(ctx_->child_tasks, 0) << "n=" << n;
        return h && !refused;
    };
    long below = 0, n = 1;
    for (; n < 100000 && !open_with(n); n += std::max(1L, n / 8)) below = n;
    ASSERT_LT(n, 100000) << "still refused";
    // The first count that goes through lies in (below, n].
    while (n - below > 1) {
        const long mid = below + (n - below) / 2;
        (open_with(mid) ? n : below) = mid;
    }
    // How many allocations an open makes varies a little with the timing
    // of its children: what matters is what each open leaves, not whether
    // it went through.
    for (long k = std::max(1L, n - 48); k < n; ++k) open_with(k);
    for (const auto& [code, text] : codes) EXPECT_EQ(code, VERR_NO_MEMORY) << text;
}

// Writes text into the (control group) file path: whether all of it was
// taken.
bool write_to(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// The test process in a pids control group of its own (cgroup v1, else
// v2), as a daemon under a task limit: the count of the tasks left
// (sd_admit_tasks) reads that group's files, by paths it builds. The
// process goes back to its own group at the end, and the group goes.
class PidsGroup {
public:
    PidsGroup() {
        const std::string name = "kxsd_open_tasks_" + std::to_string(getpid());
        for (const char* base : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
            const std::string own = own_group(base == std::string("/sys/fs/cgroup") ? "" : "pids");
            if (own.empty()) continue;
            const std::string dir = std::string(base) + "/" + name;
            if (mkdir(dir.c_str(), 0755) != 0) continue;
            if (write_to(dir + "/pids.max", "100000") &&
                write_to(dir + "/cgroup.procs", std::to_string(getpid()))) {
                dir_ = dir;
                back_ = std::string(base) + own;
                return;
            }
            rmdir(dir.c_str());
        }
    }
    ~PidsGroup() {
        if (dir_.empty()) return;
        write_to(back_ + "/cgroup.procs", std::to_string(getpid()));
        rmdir(dir_.c_str());
        sd_admit_reset(nullptr);  // the task count forgets the group
    }
    PidsGroup(const PidsGroup&) = delete;
    PidsGroup& operator=(const PidsGroup&) = delete;
    bool made() const { return !dir_.empty(); }

private:
    // The process's group of the hierarchy holding controller ("": the
    // unified one), as /proc/self/cgroup names it ("/" for the root).
    static std::string own_group(const std::string& controller) {
        std::ifstream in("/proc/self/cgroup");
        for (std::string line; std::getline(in, line);) {
            const size_t first = line.find(':'), second = line.find(':', first + 1);
            if (second == std::string::npos) continue;
            const std::string list = "," + line.substr(first + 1, second - first - 1) + ",";
            if (controller.empty() ? second == first + 1 : list.find("," + controller + ",") != std::string::npos) {
                const std::string rel = line.substr(second + 1);
                return rel == "/" ? std::string("/") : rel;
            }
        }
        return "";
    }
    std::string dir_;
    std::string back_;
};

// The allocations made so far under the hooks of a test that counts them
// (AllocHooks::limit with kCounting): for the start hook of the qemu back
// end, which marks the end of the reservation of an open's tasks.
constexpr long kCounting = LONG_MAX / 2;
std::atomic<long> g_before_start{0};
void note_start(int over) {
    if (!over) g_before_start = kCounting - alloc_hooks::detail::g_pass.load();
}

// A qcow2 open under a task limit whose count of the tasks left runs out of
// memory (each allocation up to the end of the reservation of its tasks
// refused in turn: the paths of the task group's files among them) ends
// that open alone and keeps nothing: no handle, descriptor, child or task,
// and the user's account holds what it held before.
TEST_F(OpenUnderShortage, AQemuOpenWhoseTaskCountRunsOutOfMemoryKeepsNothing) {
    if (run_status("command -v qemu-img >/dev/null") != 0) GTEST_SKIP() << "qemu-img is not installed";
    const PidsGroup group;
    if (!group.made()) GTEST_SKIP() << "no pids control group can be made here";
    sd_admit_reset(&conf_);
    ASSERT_EQ(run_status("qemu-img create -q -f qcow2 '" + path("tasks.qcow2") + "' 4M"), 0);
    const std::string p = path("tasks.qcow2");
    ctx_->rights = &rights_;
    mem_acct_t* user = mem_acct_of("qemu-tasks");
    ASSERT_NE(user, nullptr);
    const mem_acct_scope scope(user);
    // What the process opens once and keeps is opened before the count;
    // the dry run counts the allocations up to the reservation's end.
    bdrv_qemu_set_start_hook(note_start);
    {
        AllocHooks hooks(alloc_hooks::Reallocs::counted, alloc_hooks::News::counted);
        hooks.limit(kCounting);
        pl_err_t first{};
        vf_t* warm = vf_open(ctx_, p.c_str(), RO | BDEV, &first);
        ASSERT_NE(warm, nullptr) << pl_err_msg(&first);
        ASSERT_EQ(vf_close2(ctx_, warm, nullptr), 0);
    }
    bdrv_qemu_set_start_hook(nullptr);
    const long before_start = g_before_start.load();
    ASSERT_GT(before_start, 1);
    const int fds = open_fds();
    const int children = own_children();
    const uint64_t held = mem_acct_held(user);
    std::map<int, std::string> codes;
    int refused_opens = 0;
    for (long n = 1; n <= before_start; ++n) {
        pl_err_t err{};
        vf_t* h;
        {
            AllocHooks hooks(alloc_hooks::Reallocs::counted, alloc_hooks::News::counted);
            hooks.fail_nth(n);
            h = vf_open(ctx_, p.c_str(), RO | BDEV, &err);
        }
        if (h) {
            EXPECT_EQ(vf_close2(ctx_, h, nullptr), 0) << "n=" << n;
        } else {
            codes[err.eno] = pl_err_msg(&err);
            refused_opens++;
        }
        // The handle alone is some KiB: anything it kept shows.
        EXPECT_LT(mem_acct_held(user), held + 1024) << "n=" << n << " " << pl_err_msg(&err);
        EXPECT_EQ(open_fds(), fds) << "n=" << n << " " << pl_err_msg(&err) << "\n" << held_fds();
        EXPECT_EQ(own_children(), children) << "n=" << n;
        EXPECT_EQ(ctx_->files.count, 0u) << "n=" << n;
        EXPECT_EQ(ctx_->child_tasks, 0) << "n=" << n;
    }
    EXPECT_GT(refused_opens, 0);
    for (const auto& [code, text] : codes) EXPECT_EQ(code, VERR_NO_MEMORY) << text;
}

// Refusals aimed at the judgement of what a confined user's qemu-nbd child
// holds open, made through the allocator's test hook (mem_acct_set_refuser)
// on the opening thread alone: the listing of the child's /proc/<pid>/fd
// (glibc's opendir asks for 32 KiB and its record's head), the last listing
// of the open once the child runs, or the first allocation after it (a
// path's text in the walk of the listing). A dry run counts the listings
// of an open (the super-user's also lists /proc for a child id).
namespace listing_aim {

enum Step : int { kNone = 0, kListing = 1, kAfterListing = 2 };

thread_local bool t_opening = false;
std::atomic<int> g_step{kNone};
std::atomic<int> g_aim{0};       // the listing aimed at (1: the first)
std::atomic<int> g_listings{0};  // listings seen so far
std::atomic<int> g_refused{0};

bool listing_size(size_t size) { return size > 32768 && size < 32768 + 512; }

// On the opening thread: whether this allocation is the one aimed at.
bool refuse_opening(size_t size) {
    if (g_refused.load() > 0) return false;
    const int step = g_step.load();
    if (step == kAfterListing && g_listings.load() == g_aim.load()) {
        g_refused++;
        return true;
    }
    if (!listing_size(size) || ++g_listings != g_aim.load() || step != kListing) return false;
    g_refused++;
    return true;
}

// The hook malloc asks on every thread, also on one still in its start in
// the C library and ThreadSanitizer's runtime, where that checker has no
// state for the thread yet and faults in any function it checks: the
// opening thread's flag is read first, unchecked, and only that thread (the
// test's own, which the checker knows) goes on into checked code.
KX_TEST_NO_TSAN bool refuse(size_t size) { return t_opening && refuse_opening(size); }

// An open of path by the test's thread with the step aimed at listing aim.
vf_t* open_aimed(sd_ctx* ctx, const std::string& path, Step step, int aim, pl_err_t* err) {
    g_step = step;
    g_aim = aim;
    g_listings = 0;
    g_refused = 0;
    mem_acct_set_refuser(refuse);
    t_opening = true;
    vf_t* h = vf_open(ctx, path.c_str(), RO | BDEV, err);
    t_opening = false;
    mem_acct_set_refuser(nullptr);
    return h;
}

}  // namespace listing_aim

// A confined user's qcow2 open whose judgement of its child's descriptors
// runs out of memory ends that open alone: it answers -8 saying so (not a
// refusal by the rules), ends its child, and gives back the listing (its
// descriptor and its memory, counted to the user), whether the listing
// itself was refused or an allocation made while it was open.
TEST_F(OpenUnderShortage, AQemuChildsDescriptorsJudgedShortOfMemoryLeaveNothing) {
    if (run_status("command -v qemu-img >/dev/null") != 0) GTEST_SKIP() << "qemu-img is not installed";
    ASSERT_EQ(run_status("qemu-img create -q -f qcow2 '" + path("ruled.qcow2") + "' 4M"), 0);
    const std::string p = path("ruled.qcow2");
    ctx_->rights = &rights_;
    mem_acct_t* user = mem_acct_of("qemu-lister");
    ASSERT_NE(user, nullptr);
    const mem_acct_scope scope(user);
    // What the process opens once and keeps is opened before the count;
    // the dry run counts the listings of an open.
    pl_err_t first{};
    vf_t* warm = listing_aim::open_aimed(ctx_, p, listing_aim::kNone, 0, &first);
    ASSERT_NE(warm, nullptr) << pl_err_msg(&first);
    ASSERT_EQ(vf_close2(ctx_, warm, nullptr), 0);
    const int listings = listing_aim::g_listings.load();
    ASSERT_GE(listings, 1);
    const int fds = open_fds();
    const int children = own_children();
    // The listing alone is 32 KiB: what the logger keeps of the lines said
    // on the way stays well below it.
    constexpr uint64_t kSlack = 8192;
    const uint64_t held = mem_acct_held(user);
    struct Case {
        const char* what;
        listing_aim::Step step;
        const char* said;  // in the open's message
    } cases[] = {
        {"the listing refused", listing_aim::kListing, "the descriptors of qemu-nbd"},
        {"an allocation refused while the listing is open", listing_aim::kAfterListing,
         verr2str(VERR_NO_MEMORY)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pl_err_t err{};
        vf_t* h = listing_aim::open_aimed(ctx_, p, c.step, listings, &err);
        EXPECT_EQ(listing_aim::g_refused.load(), 1);
        EXPECT_EQ(h, nullptr);
        if (h) vf_close2(ctx_, h, nullptr);
        EXPECT_EQ(err.eno, VERR_NO_MEMORY) << pl_err_msg(&err);
        EXPECT_NE(strstr(pl_err_msg(&err), c.said), nullptr) << pl_err_msg(&err);
        EXPECT_EQ(open_fds(), fds) << held_fds();
        EXPECT_EQ(own_children(), children);
        EXPECT_EQ(ctx_->child_tasks, 0);
        EXPECT_LE(mem_acct_held(user), held + kSlack);
    }
    // The next open, with nothing refused, goes through and reads.
    pl_err_t err{};
    vf_t* h = vf_open(ctx_, p.c_str(), RO | BDEV, &err);
    ASSERT_NE(h, nullptr) << pl_err_msg(&err);
    char buf[512];
    EXPECT_EQ(vf_pread(h, buf, sizeof buf, 0), 512);
    EXPECT_EQ(vf_close2(ctx_, h, nullptr), 0);
}

}  // namespace
