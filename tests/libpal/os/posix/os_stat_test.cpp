/*
 * Checks the conversion between the system's stat structure and the portable pl_stat_t record, and
 * the path and directory helpers built around them. Expected values come from outside the code
 * under test: the stat tool of coreutils for the records, std::filesystem for directory contents,
 * and fixed tables for type codes and error numbers. Tests that touch the disk derive from a
 * fixture that gives them a temporary directory, so they can create, link and remove entries
 * freely. Failures are judged by the return value together with errno, which is cleared before the
 * call and read straight after it.
 */
#include "libpal/os/posix/os_stat.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/os/posix/os_verr.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace fs = std::filesystem;

namespace {

// What coreutils' stat says of a path (links not followed).
struct ToolStat {
    uint32_t mode = 0;
    uint32_t uid = 0, gid = 0;
    uint64_t size = 0;
    int64_t atime = 0, mtime = 0, ctime = 0;
    uint32_t atime_ns = 0, mtime_ns = 0, ctime_ns = 0;
    uint64_t nlink = 0, dev = 0, rdev = 0, ino = 0;
    int64_t blksize = 0;
    // The tool reports a count of blocks and, separately, the size of the block it counts in. Both
    // are needed to get bytes.
    uint64_t blocks = 0, block_unit = 0;
};

// The fraction is read as a whole number of nanoseconds, which is right only because the tool is
// asked for exactly nine digits: "12.000000345" gives 12 and 345. Text without a point gives 0
// nanoseconds.
void split_time(const std::string& t, int64_t* sec, uint32_t* ns) {
    const size_t dot = t.find('.');
    *sec = std::stoll(t.substr(0, dot));
    *ns = dot == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(t.substr(dot + 1)));
}

bool tool_stat(const fs::path& p, ToolStat* out) {
    std::string text;
    // The order of the format letters must match the order of the reads below. The path is put in
    // single quotes for the shell, so it must not contain one itself.
    const std::string cmd =
        "stat -c '%f %u %g %s %.9X %.9Y %.9Z %h %d %r %i %o %b %B' '" + p.string() + "'";
    if (!text_oracle::run_tool(cmd, "", &text)) return false;
    std::istringstream in(text);
    // The three times are read as text first, since a double cannot hold ten digits of seconds and
    // nine of nanoseconds exactly.
    std::string a, m, c;
    in >> std::hex >> out->mode >> std::dec >> out->uid >> out->gid >> out->size >> a >> m >> c >>
        out->nlink >> out->dev >> out->rdev >> out->ino >> out->blksize >> out->blocks >> out->block_unit;
    // A field that is missing or does not parse leaves the stream failed, so one check after the
    // last read covers the whole line.
    if (!in) return false;
    split_time(a, &out->atime, &out->atime_ns);
    split_time(m, &out->mtime, &out->mtime_ns);
    split_time(c, &out->ctime, &out->ctime_ns);
    return true;
}

void expect_matches_tool(const fs::path& p, const pl_stat_t& rec) {
    ToolStat t;
    // A failed ASSERT here leaves only this helper, and the calling test goes on with its next
    // case.
    ASSERT_TRUE(tool_stat(p, &t)) << p;
    EXPECT_EQ(rec.attrib_mode, t.mode) << p;
    EXPECT_EQ(rec.uid, t.uid);
    EXPECT_EQ(rec.gid, t.gid);
    EXPECT_EQ(rec.len, t.size);
    EXPECT_EQ(rec.time_access, t.atime);
    EXPECT_EQ(rec.time_access_ns, t.atime_ns);
    EXPECT_EQ(rec.time_write, t.mtime);
    EXPECT_EQ(rec.time_write_ns, t.mtime_ns);
    // time_create holds the time of the last status change, ctime, and not the time the entry was
    // made.
    EXPECT_EQ(rec.time_create, t.ctime);
    EXPECT_EQ(rec.time_create_ns, t.ctime_ns);
    EXPECT_EQ(rec.st_nlink, t.nlink);
    EXPECT_EQ(rec.st_dev, t.dev);
    EXPECT_EQ(rec.st_rdev, t.rdev);
    EXPECT_EQ(rec.st_ino, t.ino);
    EXPECT_EQ(rec.st_blksize, t.blksize);
    // The record counts in units of 512 bytes, so the two counts can be compared only while the
    // tool uses the same unit.
    ASSERT_EQ(t.block_unit, 512u);
    EXPECT_EQ(rec.st_blocks, t.blocks);
}

// Only exit status 0 counts as success, so a missing tool fails the test at the call.
bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Quotes a path for the shell commands below; a path with a single quote in it would break out of
// the quoting.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

class OsStatTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so no test builds paths on an
    // empty base.
    void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
    fs::path at(const std::string& rel) const { return tmp_.path() / rel; }
    // Only the size of the file matters to these tests, so it is filled with n copies of one
    // letter.
    static void write(const fs::path& p, size_t n) { text_oracle::write_file(p, std::string(n, 'x')); }

    text_oracle::TempDir tmp_;
};

}  // namespace

TEST(OsStatType, ModesGiveTypeCodes) {
    // The top four bits of the 16-bit mode decide. 0x41ED has 4, a directory; 1, 2 and 0xC, which
    // are fifo, character device and socket, share one code; 0 and 0xE name no known type and fall
    // back to file.
    const struct {
        uint32_t mode;
        uint32_t code;
    } cases[] = {
        {0x41ED, PL_FTYPE_DIR},  {0x81A4, PL_FTYPE_FILE},  {0x21B6, PL_FTYPE_CHAR},
        {0x11B6, PL_FTYPE_CHAR}, {0xC1ED, PL_FTYPE_CHAR},  {0x61B0, PL_FTYPE_BLOCK},
        {0xA1FF, PL_FTYPE_LINK}, {0x01A4, PL_FTYPE_FILE},  {0xE1A4, PL_FTYPE_FILE},
    };
    for (const auto& c : cases) EXPECT_EQ(os_stat_type(c.mode), c.code) << std::hex << c.mode;
    EXPECT_EQ(PL_FTYPE_LINK, 258u);
}

TEST(PlStatRecord, LayoutIsTheWireOrder) {
    // The offsets are fixed numbers, so inserting, resizing or moving a field breaks this test
    // before it can change the stored layout. The three times start 16 bytes apart, at 24, 40 and
    // 56.
    EXPECT_EQ(offsetof(pl_stat_t, len), 16u);
    EXPECT_EQ(offsetof(pl_stat_t, time_access), 24u);
    EXPECT_EQ(offsetof(pl_stat_t, time_write), 40u);
    EXPECT_EQ(offsetof(pl_stat_t, time_create), 56u);
    EXPECT_EQ(offsetof(pl_stat_t, st_nlink), 72u);
    EXPECT_EQ(offsetof(pl_stat_t, reserved), 104u);
    EXPECT_EQ(offsetof(pl_stat_t, st_blocks), 120u);
}

// Every kind of entry the machine can make here, converted from lstat and
// compared field by field with coreutils' stat.
TEST_F(OsStatTest, FromOsMatchesStatTool) {
    write(at("file"), 3000);
    fs::create_directory(at("dir"));
    fs::create_symlink(at("file"), at("link"));
    // A link to nothing is a valid case, because lstat describes the link itself and does not look
    // for its target.
    fs::create_symlink(at("nowhere"), at("dangling"));
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0640), 0);
    // Extends an empty file to 10 MB without writing data, which gives a large size with few or no
    // blocks.
    ASSERT_TRUE(run("truncate -s 10M " + q(at("sparse"))));
    const fs::path sock = at("sock");
    const int sfd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sfd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sun_path is a small fixed array, and a longer path would be cut off and bound under another
    // name.
    ASSERT_LT(sock.string().size(), sizeof(sa.sun_path));
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sock.c_str());
    ASSERT_EQ(bind(sfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // The entry in the directory outlives the descriptor, so the socket can be closed before it is
    // examined.
    close(sfd);

    const struct {
        fs::path path;
        uint32_t code;
    } cases[] = {
        {at("file"), PL_FTYPE_FILE},   {at("dir"), PL_FTYPE_DIR},   {at("link"), PL_FTYPE_LINK},
        {at("dangling"), PL_FTYPE_LINK}, {at("fifo"), PL_FTYPE_CHAR}, {sock, PL_FTYPE_CHAR},
        {at("sparse"), PL_FTYPE_FILE}, {"/dev/null", PL_FTYPE_CHAR},
    };
    for (const auto& c : cases) {
        struct stat st;
        // lstat and not stat, to match the tool, which does not follow links unless told to.
        ASSERT_EQ(lstat(c.path.c_str(), &st), 0) << c.path;
        pl_stat_t rec{};
        // A marker that must survive, showing that the conversion leaves this field to its owner.
        rec.reserved = 0x5a5a;
        pl_stat_from_os(&st, &rec);
        EXPECT_EQ(rec.type, c.code) << c.path;
        EXPECT_EQ(rec.reserved, 0x5a5au) << "reserved is not the conversion's";
        expect_matches_tool(c.path, rec);
    }
}

TEST_F(OsStatTest, SparseFileHasFewerBlocksThanItsSize) {
    ASSERT_TRUE(run("truncate -s 1M " + q(at("hole"))));
    write(at("full"), 65536);
    // Some file systems assign blocks only when data is written out, so without the sync a full
    // file could still report too few blocks and look sparse.
    ASSERT_TRUE(run("sync " + q(at("full"))));
    const struct {
        const char* name;
        int sparse;
    } cases[] = {{"hole", 1}, {"full", 0}};
    for (const auto& c : cases) {
        struct stat st;
        ASSERT_EQ(stat(at(c.name).c_str(), &st), 0);
        pl_stat_t rec{};
        pl_stat_from_os(&st, &rec);
        ToolStat t;
        ASSERT_TRUE(tool_stat(at(c.name), &t));
        EXPECT_EQ(rec.st_blocks, t.blocks) << c.name;
        // The answer is checked against the rule worked out from the tool's numbers and then
        // against the table. For the full file 65536 bytes need 128 blocks of 512, which is not
        // less than its size; the 1 MB hole has fewer blocks than its size would need.
        EXPECT_EQ(pl_stat_is_sparse(&rec), t.blocks * t.block_unit < t.size ? 1 : 0) << c.name;
        EXPECT_EQ(pl_stat_is_sparse(&rec), c.sparse) << c.name;
    }
}

TEST_F(OsStatTest, TimesBeyond2038KeepTheirSeconds) {
    write(at("future"), 1);
    // 5000000000 is above both 2147483647 and 4294967295, so seconds squeezed into 32 bits, signed
    // or not, would come back as another number.
    ASSERT_TRUE(run("touch -m -d @5000000000.123456789 " + q(at("future"))));
    struct stat st;
    ASSERT_EQ(stat(at("future").c_str(), &st), 0);
    pl_stat_t rec{};
    pl_stat_from_os(&st, &rec);
    EXPECT_EQ(rec.time_write, 5000000000LL);
    EXPECT_EQ(rec.time_write_ns, 123456789u);

    struct stat back;
    pl_stat_to_os(&rec, &back);
    EXPECT_EQ(back.st_mtim.tv_sec, 5000000000LL);
    EXPECT_EQ(back.st_mtim.tv_nsec, 123456789);

    // One day before 1970, which needs the seconds to stay signed on the way back.
    rec.time_access = -86400;  // before the epoch
    pl_stat_to_os(&rec, &back);
    EXPECT_EQ(back.st_atim.tv_sec, -86400);
}

TEST_F(OsStatTest, ToOsReversesFromOs) {
    write(at("file"), 777);
    struct stat st;
    ASSERT_EQ(stat(at("file").c_str(), &st), 0);
    pl_stat_t rec{};
    pl_stat_from_os(&st, &rec);
    // The structure is left uninitialised, so the fields compared below must have been written by
    // the conversion.
    struct stat back;
    pl_stat_to_os(&rec, &back);
    EXPECT_EQ(back.st_mode, st.st_mode);
    EXPECT_EQ(back.st_uid, st.st_uid);
    EXPECT_EQ(back.st_gid, st.st_gid);
    EXPECT_EQ(back.st_size, st.st_size);
    EXPECT_EQ(back.st_atim.tv_sec, st.st_atim.tv_sec);
    EXPECT_EQ(back.st_atim.tv_nsec, st.st_atim.tv_nsec);
    EXPECT_EQ(back.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    EXPECT_EQ(back.st_ctim.tv_sec, st.st_ctim.tv_sec);
    EXPECT_EQ(back.st_ctim.tv_nsec, st.st_ctim.tv_nsec);
    EXPECT_EQ(back.st_nlink, st.st_nlink);
    EXPECT_EQ(back.st_dev, st.st_dev);
    EXPECT_EQ(back.st_rdev, st.st_rdev);
    EXPECT_EQ(back.st_ino, st.st_ino);
    EXPECT_EQ(back.st_blksize, st.st_blksize);
    EXPECT_EQ(back.st_blocks, st.st_blocks);
}

TEST(PlStatToOs, TypeWordWithoutModeGivesDefaultMode) {
    // With 0x20 the mode has no file type bits, so the type word decides: a low part of 1 gives a
    // directory, 0x41FD or octal 040775, and the rest give a file, 0x81FD or octal 0100775. A mode
    // that carries a type, such as 0x41C0, wins over the type word.
    const struct {
        uint32_t type;
        uint32_t attrib_mode;
        uint32_t mode;
    } cases[] = {
        {0x801, 0x20, 0x41FD},  // directory
        {0x802, 0x20, 0x81FD},  // file
        {0x803, 0x20, 0x81FD},  // anything else is a file
        {0x901, 0x20, 0x41FD},  // flags above the code do not matter
        {0x001, 0x41C0, 0x41C0}, // a valid mode is kept as it is
        {0x102, 0xA1FF, 0xA1FF},
    };
    for (const auto& c : cases) {
        pl_stat_t rec{};
        rec.type = c.type;
        rec.attrib_mode = c.attrib_mode;
        struct stat out;
        pl_stat_to_os(&rec, &out);
        EXPECT_EQ(out.st_mode, c.mode) << std::hex << c.type;
    }
}

TEST_F(OsStatTest, PathTypeFollowsLinks) {
    write(at("file"), 1);
    fs::create_directory(at("dir"));
    fs::create_symlink(at("dir"), at("dirlink"));
    fs::create_symlink(at("file"), at("filelink"));
    fs::create_symlink(at("nowhere"), at("dangling"));
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    // Links are judged by their target, so a dangling one counts as nothing, like a missing path.
    // The same goes for a path that runs through a plain file.
    const struct {
        fs::path path;
        uint32_t type;
    } cases[] = {
        {at("file"), PL_FTYPE_FILE},    {at("dir"), PL_FTYPE_DIR},    {at("dirlink"), PL_FTYPE_DIR},
        {at("filelink"), PL_FTYPE_FILE}, {at("dangling"), PL_FTYPE_NONE}, {at("missing"), PL_FTYPE_NONE},
        {at("fifo"), PL_FTYPE_CHAR},    {"/dev/null", PL_FTYPE_CHAR},  {at("file/sub"), PL_FTYPE_NONE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os_get_path_type(c.path.c_str()), c.type) << c.path;
        // The two predicates must agree with the type code. A fifo or a device is neither file nor
        // directory, so both give 0.
        EXPECT_EQ(os_is_file(c.path.c_str()), c.type == PL_FTYPE_FILE ? 1 : 0) << c.path;
        EXPECT_EQ(os_is_dir(c.path.c_str()), c.type == PL_FTYPE_DIR ? 1 : 0) << c.path;
    }
}

TEST_F(OsStatTest, MkdirCreatesWithModeAndOwner) {
    const fs::path d = at("d");
    ASSERT_EQ(os_mkdir(d.c_str(), 0700), 0);
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    // 0700 has no group or other bits, so the usual process masks leave it as it is and it can be
    // compared exactly.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The mask can be read only by setting it, so it is set to 0 and put back at once. The
    // expected mode follows from it: under a mask of 077, 0755 becomes 0700.
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(os_mkdir_default(at("def").c_str()), 0);
    ASSERT_EQ(stat(at("def").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);

    // Another owner only where we may give one away.
    const int uid = geteuid() == 0 ? 4321 : static_cast<int>(geteuid());
    const int gid = geteuid() == 0 ? 4322 : static_cast<int>(getegid());
    ASSERT_EQ(os_mkdir_owner(at("owned").c_str(), 0750, uid, gid), 0);
    ASSERT_EQ(stat(at("owned").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(uid));
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(gid));

    // Only one of the two given: the owner stays.
    ASSERT_EQ(os_mkdir_owner(at("half").c_str(), 0750, uid, OS_NO_OWNER), 0);
    ASSERT_EQ(stat(at("half").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(OsStatTest, MkdirOfExistingDirectoryChangesNothing) {
    const fs::path d = at("d");
    ASSERT_EQ(os_mkdir(d.c_str(), 0700), 0);
    // Success here means that the directory is there, not that it matches the request. Neither the
    // mode 0777 nor the owner 4321 is applied to one that already exists.
    EXPECT_EQ(os_mkdir_owner(d.c_str(), 0777, 4321, 4321), 0);
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());

    // A link to a directory is a directory.
    fs::create_symlink(d, at("dl"));
    EXPECT_EQ(os_mkdir(at("dl").c_str(), 0755), 0);
}

TEST_F(OsStatTest, MkdirFailuresLeaveErrno) {
    write(at("file"), 1);
    // An existing entry is a failure only when it is not a directory, as the plain file shows. The
    // last column is the library's own code, which comes from a mapping and not from an offset: on
    // Linux ENOENT is 2 and gives -102, while EEXIST is 17 and gives -105.
    const struct {
        fs::path path;
        int eno;
        int code;
    } cases[] = {
        {at("missing/d"), ENOENT, -102},
        {at("file"), EEXIST, -105},
        {at("file/d"), ENOTDIR, -103},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(os_mkdir(c.path.c_str(), 0755), -1) << c.path;
        EXPECT_EQ(errno, c.eno) << c.path;
        EXPECT_EQ(os_verr_get(errno), c.code) << c.path;
    }
}

TEST_F(OsStatTest, MkdirsMakesEveryMissingDirectory) {
    fs::create_directory(at("a"));
    fs::create_directories(at("have/last"));
    const std::string base = tmp_.path().string();
    // Covers a partly existing path, one that exists in full, a slash at the end, backslashes as
    // separators and doubled slashes.
    const struct {
        std::string arg;
        const char* made;  // relative to the temporary directory
    } cases[] = {
        {base + "/a/b/c", "a/b/c"},
        {base + "/have/last", "have/last"},
        {base + "/t/u/", "t/u"},
        {base + "/x\\y\\z", "x/y/z"},
        {base + "//dbl//slash", "dbl/slash"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os_mkdirs(c.arg.c_str()), 0) << c.arg;
        EXPECT_TRUE(fs::is_directory(at(c.made))) << c.arg;
    }
    // The backslashes must have been taken as separators and not as part of a single directory
    // name.
    EXPECT_FALSE(fs::exists(tmp_.path() / "x\\y\\z"));
}

TEST_F(OsStatTest, MkdirsFailures) {
    write(at("file"), 1);
    errno = 0;
    // The path runs into a plain file halfway, so the error is the one for a component that is not
    // a directory.
    EXPECT_EQ(os_mkdirs((tmp_.path() / "file/sub/deeper").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);

    LogCapture cap;
    // 5000 characters are more than the 4096 Linux allows for a path. The logged buffer size shows
    // that the length was caught by the code and not just by the system.
    const std::string too_long = tmp_.path().string() + "/" + std::string(5000, 'n');
    errno = 0;
    EXPECT_EQ(os_mkdirs(too_long.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(cap.contains("buf_size="));
}

TEST_F(OsStatTest, MkdirsForFileMakesTheParents) {
    const std::string base = tmp_.path().string();
    // The last component is taken as the file's name and is not created, and a backslash separates
    // it just as a slash does.
    EXPECT_EQ(os_mkdirs_for_file((base + "/d\\e\\f.txt").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(at("d/e")));
    EXPECT_FALSE(fs::exists(at("d/e/f.txt")));

    EXPECT_EQ(os_mkdirs_for_file((base + "/p/q/r.bin").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(at("p/q")));
    EXPECT_FALSE(fs::exists(at("p/q/r.bin")));

    // The parent is the root directory, so there is nothing to make and the call succeeds without
    // any special rights.
    EXPECT_EQ(os_mkdirs_for_file("/rootfile.txt"), 0);

    errno = 0;
    // A name without a separator has no parent part to make, which is reported as a bad argument.
    EXPECT_EQ(os_mkdirs_for_file("plainname.txt"), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Threads making the same new path at once all see it made.
TEST_F(OsStatTest, ConcurrentMkdirsAllSucceed) {
    constexpr int kRounds = 50;
    constexpr int kThreads = 4;
    std::atomic<int> failures{0};
    for (int r = 0; r < kRounds; ++r) {
        // A new path each round, four levels deep, so the threads have four directories to collide
        // on. The one that loses a race finds the directory already made and must treat that as
        // success.
        const std::string path = (tmp_.path() / ("r" + std::to_string(r)) / "a" / "b" / "c").string();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                if (os_mkdirs(path.c_str()) != 0) failures++;
            });
        }
        // The threads use path by reference, so they are joined before the round ends and path is
        // destroyed.
        for (auto& t : threads) t.join();
        ASSERT_TRUE(fs::is_directory(path));
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(OsStatTest, RmdirRemovesOnlyEmptyDirectories) {
    fs::create_directory(at("empty"));
    fs::create_directory(at("empty2"));
    fs::create_directories(at("full/sub"));
    write(at("file"), 1);
    ASSERT_EQ(os_rmdir(at("empty").c_str()), 0);
    EXPECT_FALSE(fs::exists(at("empty")));
    ASSERT_EQ(os_rmdir2(at("empty2").c_str()), 0);
    EXPECT_FALSE(fs::exists(at("empty2")));

    const struct {
        fs::path path;
        int eno;
        int code;
    } cases[] = {
        {at("full"), ENOTEMPTY, -125},
        {at("missing"), ENOENT, -102},
        {at("file"), ENOTDIR, -103},
    };
    for (const auto& c : cases) {
        // Both functions must behave alike on failure, so they run over the same cases. A failed
        // call removes nothing, which lets the second one meet the same state as the first.
        for (auto fn : {os_rmdir, os_rmdir2}) {
            errno = 0;
            EXPECT_EQ(fn(c.path.c_str()), -1) << c.path;
            EXPECT_EQ(errno, c.eno) << c.path;
            EXPECT_EQ(os_verr_get(errno), c.code);
        }
    }
    EXPECT_TRUE(fs::is_directory(at("full/sub")));
}

TEST_F(OsStatTest, HasSubdirCountsOnlyRealDirectories) {
    fs::create_directory(at("empty"));
    fs::create_directory(at("files"));
    write(at("files/a"), 1);
    ASSERT_EQ(mkfifo(at("files/f").c_str(), 0600), 0);
    fs::create_directory(at("target"));
    fs::create_directory(at("linkonly"));
    fs::create_directory_symlink(at("target"), at("linkonly/l"));
    fs::create_directories(at("nested/sub"));
    // A file beside the real subdirectory makes the scan tell entries apart, in whatever order the
    // system lists them.
    write(at("nested/z"), 1);
    write(at("plain"), 1);

    const struct {
        const char* name;
        int want;
        int eno;
    } cases[] = {
        {"empty", 0, 0},    {"files", 0, 0},   {"linkonly", 0, 0}, {"nested", 1, 0},
        {"missing", -1, ENOENT}, {"plain", -1, ENOTDIR},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(os_dir_is_has_subdir(at(c.name).c_str()), c.want) << c.name;
        // A failed scan has no answer to compare, and directory_iterator would throw on such a
        // path, so these cases stop here.
        if (c.want < 0) {
            EXPECT_EQ(errno, c.eno) << c.name;
            continue;
        }
        // The same answer as a walk with std::filesystem.
        {
            bool has = false;
            // is_directory follows links, so a link to a directory has to be ruled out separately;
            // linkonly would count as having a subdirectory otherwise.
            for (const auto& e : fs::directory_iterator(at(c.name))) has = has || (e.is_directory() && !e.is_symlink());
            EXPECT_EQ(c.want, has ? 1 : 0) << c.name;
        }
    }
}
