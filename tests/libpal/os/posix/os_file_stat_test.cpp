/*
 * Checks the POSIX file status calls: reading status, changing times, mode, owner and length,
 * renaming, applying file-stat records, and creating files, links and unique names. Much of what a
 * call leaves on disk is read back through coreutils' stat or realpath, so the library is measured
 * against an independent reader and not against itself. Tests that touch the disk work in the
 * fixture's temporary directory, mostly by walking a table of cases with the expected result
 * beside each input. Failures are judged by return value plus errno or captured log text. Steps
 * that change owners or make device nodes need root and are left out without it.
 */
#include "libpal/os/posix/os_file_stat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "libpal/memory/random.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/os/file_test_util.h"
#include "support/log_capture.h"

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

namespace {

// One line of coreutils' stat; fmt is a stat -c format. Links not followed
// unless follow.
std::string tool_stat(const std::string& path, const std::string& fmt, bool follow = false) {
    std::string out;
    // Path and format sit in single quotes in a shell command, so neither may contain a single
    // quote itself. A backslash passes through unchanged, which the "back\slash" entry further
    // down depends on.
    const std::string cmd = std::string("stat ") + (follow ? "-L " : "") + "-c '" + fmt + "' '" + path + "' 2>/dev/null";
    // A marker instead of an empty string: an entry that is missing shows up as a readable
    // mismatch in the comparison that follows.
    if (file_test::run(cmd, &out) != 0) return "<fail>";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

bool is_root() { return geteuid() == 0; }

// Runs f with the current directory set to dir, then goes back.
template <typename F>
void in_dir(const std::string& dir, F f) {
    // The current directory belongs to the whole process, so it must be put back before other code
    // uses relative paths. A fatal assertion inside f leaves just f, and the chdir back still
    // runs; an exception from f would skip it. If the first chdir fails, f is not run at all.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    f();
    ASSERT_EQ(chdir(saved), 0);
}

// Fields not set here stay zero, among them uid, gid and posix_mode. The creation time takes the
// write time's value. The two default times differ, so a call that swapped access and write time
// would fail the comparison with stat.
os_file_stat_t record(uint32_t type, uint32_t mode, uint64_t atime = 1000000000, uint64_t mtime = 1200000000) {
    os_file_stat_t r{};
    r.type = type;
    r.mode = mode;
    r.time_access = atime;
    r.time_write = mtime;
    r.time_create = mtime;
    return r;
}

class FileStatTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test builds its paths from
    // an empty directory name.
    void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
    std::string at(const std::string& rel) const { return tmp_.file(rel); }
    // gtest makes a new fixture object for each test, so tests can use the same names, such as
    // "file" or "link", without meeting each other's entries.
    TempDir tmp_;
};

}  // namespace

// ---- type words ----------------------------------------------------------------------------------

TEST(FileTypeWord, TwoReadingsOfTheCode) {
    // The expected values are the low eight and the low nine bits of the type word. For 0x302 the
    // low eight bits give 2 and the low nine give 0x102, which is 258; for 0x801 both give 1,
    // since the set high bit lies outside either range.
    const struct {
        uint32_t type;
        uint32_t code8, code9;
    } cases[] = {
        {0x001, 1, 1},      {0x002, 2, 2},     {0x102, 2, 258},   {0x101, 1, 257},
        {0x801, 1, 1},      {0x1001, 1, 1},    {0x302, 2, 258},   {0x405, 5, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pl_ftype_code8(c.type), c.code8) << std::hex << c.type;
        EXPECT_EQ(pl_ftype_code9(c.type), c.code9) << std::hex << c.type;
    }
}

// ---- status by path ------------------------------------------------------------------------------

TEST_F(FileStatTest, StatAndLstatAgreeWithStatTool) {
    ASSERT_TRUE(write_file(at("file"), "hello"));
    ASSERT_EQ(mkdir(at("dir").c_str(), 0750), 0);
    ASSERT_EQ(symlink(at("file").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(symlink(at("dir").c_str(), at("dlink").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);

    // lcode is the type expected from os_lstat and scode the one from os_stat. A link reads as
    // 258, that is 2 plus the 0x100 bit, even when it points to a directory ("dlink"), and
    // following it turns that into 1. Fifos and devices share code 3.
    const struct {
        std::string path;
        uint32_t lcode, scode;
        bool fields;  // compare the fields (a shared device's times move)
    } cases[] = {
        {at("file"), 2, 2, true},   {at("dir"), 1, 1, true},  {at("link"), 258, 2, true},
        {at("dlink"), 258, 1, true}, {at("fifo"), 3, 3, true}, {"/dev/null", 3, 3, false},
    };
    // Following a link reads it, which may move its access time: every
    // entry is looked at without following first.
    const std::string fmt = "%f %u %g %s %X %Y %i";
    // Prints the record in the same order and number bases as fmt, so a single string comparison
    // covers seven fields. attrib_mode is printed in hex against %f, the raw mode, so it has to
    // hold the file type bits as well as the permissions.
    auto text = [](const pl_stat_t& r) {
        char t[256];
        snprintf(t, sizeof t, "%x %u %u %llu %lld %lld %llu", r.attrib_mode, r.uid, r.gid,
                 static_cast<unsigned long long>(r.len), static_cast<long long>(r.time_access),
                 static_cast<long long>(r.time_write), static_cast<unsigned long long>(r.st_ino));
        return std::string(t);
    };
    for (const bool follow : {false, true}) {
        for (const auto& c : cases) {
            pl_stat_t r{};
            ASSERT_EQ(follow ? os_stat(c.path.c_str(), &r) : os_lstat(c.path.c_str(), &r), 0) << c.path;
            EXPECT_EQ(r.type, follow ? c.scode : c.lcode) << c.path;
            if (c.fields) {
                EXPECT_EQ(text(r), tool_stat(c.path, fmt, follow)) << c.path << " " << follow;
            }
        }
    }

    // A dangling link: lstat sees the link, stat fails.
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
    pl_stat_t st{};
    EXPECT_EQ(os_lstat(at("dangling").c_str(), &st), 0);
    EXPECT_EQ(st.type, 258u);
    // Cleared first so that a value left by an earlier call cannot satisfy the check below. The
    // same step comes before other errno checks in these tests.
    errno = 0;
    EXPECT_EQ(os_stat(at("dangling").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileStatStub, PlStatIsNotAvailable) {
    // Both calls must refuse even "/", a path that exists. The log check is met by one matching
    // line, so it does not tell which of the two calls wrote it.
    LogCapture cap;
    pl_stat_t st{};
    EXPECT_EQ(pl_stat("/", &st), -1);
    EXPECT_EQ(pl_lstat("/", &st), -1);
    EXPECT_TRUE(cap.contains("no imp!"));
}

TEST_F(FileStatTest, SameFileAndEmptyFile) {
    // "a" and "b" hold the same byte, so a comparison by content would wrongly call them the same
    // file. A hard link and a followed symlink do count as the same file, and a missing path gives
    // 0, not an error code.
    ASSERT_TRUE(write_file(at("a"), "x"));
    ASSERT_TRUE(write_file(at("b"), "x"));
    ASSERT_TRUE(write_file(at("empty"), ""));
    ASSERT_EQ(link(at("a").c_str(), at("hard").c_str()), 0);
    ASSERT_EQ(symlink(at("a").c_str(), at("soft").c_str()), 0);

    const struct {
        std::string x, y;
        int same;
    } same[] = {
        {at("a"), at("hard"), 1}, {at("a"), at("soft"), 1}, {at("a"), at("b"), 0},
        {at("a"), at("missing"), 0}, {at("a"), at("a"), 1},
    };
    for (const auto& c : same) EXPECT_EQ(os_is_same_file(c.x.c_str(), c.y.c_str()), c.same) << c.x << " " << c.y;

    // A missing file counts as empty, so a result of 1 does not prove that the file exists.
    const struct {
        std::string path;
        int empty;
    } empty[] = {{at("a"), 0}, {at("empty"), 1}, {at("missing"), 1}};
    for (const auto& c : empty) EXPECT_EQ(os_file_is_empty(c.path.c_str()), c.empty) << c.path;
}

// ---- changes by path ------------------------------------------------------------------------------

TEST_F(FileStatTest, UtimeSetsBothPairsOfARelativePath) {
    ASSERT_TRUE(write_file(at("t"), "x"));
    // The values are access seconds and nanoseconds, then write seconds and nanoseconds; the last
    // pair stays zero and is not checked. The 5 must come back as .000000005, which shows that
    // small nanosecond values are kept in full.
    const os_file_times_t times = {1000000000, 5, 1500000000, 123456789, 0, 0};
    // "t" exists just inside the temporary directory, so the call succeeds when the path is
    // resolved against the current directory.
    in_dir(tmp_.path(), [&] { EXPECT_EQ(os_utime("t", &times), 0); });
    EXPECT_EQ(tool_stat(at("t"), "%.9X %.9Y"), "1000000000.000000005 1500000000.123456789");

    // The link itself, not its target.
    ASSERT_TRUE(write_file(at("target"), "x"));
    ASSERT_EQ(symlink(at("target").c_str(), at("link").c_str()), 0);
    // Taken to the nanosecond, so that even a slight change to the target's write time through the
    // link would be seen.
    const std::string before = tool_stat(at("target"), "%.9Y");
    const os_file_times_t link_times = {1100000000, 0, 1300000000, 0, 0, 0};
    EXPECT_EQ(os_lutime(at("link").c_str(), &link_times), 0);
    EXPECT_EQ(tool_stat(at("link"), "%X %Y"), "1100000000 1300000000");
    EXPECT_EQ(tool_stat(at("target"), "%.9Y"), before);

    errno = 0;
    EXPECT_EQ(os_utime(at("missing").c_str(), &times), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileStatTest, ModeOwnerLengthAndNames) {
    ASSERT_TRUE(write_file(at("f"), "0123456789"));
    ASSERT_EQ(symlink(at("f").c_str(), at("l").c_str()), 0);

    EXPECT_EQ(os_chmod(at("f").c_str(), 0640), 0);
    EXPECT_EQ(tool_stat(at("f"), "%a"), "640");
    // A link's own permission bits cannot change here; the target is untouched.
    errno = 0;
    EXPECT_EQ(os_lchmod(at("l").c_str(), 0600), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(tool_stat(at("f"), "%a"), "640");
    // The refusal above is about links: on a plain file os_lchmod works. 0604 differs from the
    // 0640 set before, so the change is visible.
    EXPECT_EQ(os_lchmod(at("f").c_str(), 0604), 0);
    EXPECT_EQ(tool_stat(at("f"), "%a"), "604");

    EXPECT_EQ(os_truncate(at("f").c_str(), 4), 0);
    EXPECT_EQ(read_file(at("f")), "0123");

    // User and group numbers differ within each call and between the two calls. That way swapped
    // arguments, or an owner change that lands on the wrong end of the link, would show in the
    // output of stat.
    if (is_root()) {
        EXPECT_EQ(os_chown(at("l").c_str(), 1234, 2345), 0);  // through the link
        EXPECT_EQ(tool_stat(at("f"), "%u %g"), "1234 2345");
        EXPECT_EQ(os_lchown(at("l").c_str(), 3456, 4567), 0);
        EXPECT_EQ(tool_stat(at("l"), "%u %g"), "3456 4567");
        EXPECT_EQ(tool_stat(at("f"), "%u %g"), "1234 2345");
    }

    // umask can be read just by setting it, so the second call does two jobs: it restores the
    // process-wide mask and, by returning 027, proves that the first call took effect.
    const uint32_t old = os_umask(027);
    EXPECT_EQ(os_umask(old), 027u);

    EXPECT_EQ(os_set_attrib(at("f").c_str(), 0x1), 0);
}

TEST_F(FileStatTest, Rename2RefusesAnyExistingDestinationWithoutReplace) {
    // make prepares the destination before the rename, and eno is compared just when result is
    // non-zero. The dangling link matters because an existence test that follows links would
    // report nothing there. With replace set a file is overwritten, but a directory still stops a
    // plain file with EISDIR.
    const struct {
        const char* what;
        int (*make)(const std::string&);
        int replace;
        int result;
        int eno;
        bool moved;
    } cases[] = {
        {"nothing", [](const std::string&) { return 0; }, 0, 0, 0, true},
        {"file", [](const std::string& p) { return write_file(p, "old") ? 0 : -1; }, 0, -1, EEXIST, false},
        {"empty dir", [](const std::string& p) { return mkdir(p.c_str(), 0755); }, 0, -1, EEXIST, false},
        {"dangling link", [](const std::string& p) { return symlink("/nowhere", p.c_str()); }, 0, -1, EEXIST, false},
        {"file, replace", [](const std::string& p) { return write_file(p, "old") ? 0 : -1; }, 1, 0, 0, true},
        {"empty dir, replace", [](const std::string& p) { return mkdir(p.c_str(), 0755); }, 1, -1, EISDIR, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string from = at("from" + std::to_string(i));
        // The counter moves on here and not in the line above, so source and destination of one
        // case share a number and no case meets the leftovers of another.
        const std::string to = at("to" + std::to_string(i++));
        ASSERT_TRUE(write_file(from, "new"));
        ASSERT_EQ(c.make(to), 0) << c.what;
        errno = 0;
        EXPECT_EQ(os_rename2(from.c_str(), to.c_str(), c.replace), c.result) << c.what;
        if (c.result) {
            EXPECT_EQ(errno, c.eno) << c.what;
        }
        // The source must be gone exactly when the case counts as moved, so a refused rename may
        // not lose the original file.
        EXPECT_EQ(access(from.c_str(), F_OK) != 0, c.moved) << c.what;
        if (c.moved) {
            EXPECT_EQ(read_file(to), "new") << c.what;
        }
    }
    ASSERT_TRUE(write_file(at("r1"), "r"));
    EXPECT_EQ(os_rename(at("r1").c_str(), at("r2").c_str()), 0);
    EXPECT_EQ(read_file(at("r2")), "r");
}

TEST_F(FileStatTest, RealpathAgreesWithRealpathTool) {
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(at("d/f"), ""));
    ASSERT_EQ(symlink(at("d").c_str(), at("ld").c_str()), 0);
    std::string want;
    ASSERT_EQ(file_test::run("realpath '" + at("ld/../d/./f") + "'", &want), 0);
    // The tool ends its output with a newline, which os_realpath does not return.
    want.pop_back();

    char out[4096];
    EXPECT_STREQ(os_realpath(at("ld/../d/./f").c_str(), out), want.c_str());
    // Failure yields an empty string and not a null pointer, so callers have to test the first
    // character.
    EXPECT_STREQ(os_realpath(at("missing/x").c_str(), out), "");
    // The resolved path does not fit into eight bytes; the answer is then empty and not a
    // shortened path, which could name some other file.
    char small[8];
    EXPECT_STREQ(os_realpath_buf(at("d/f").c_str(), small, sizeof small), "");
}

// ---- mode texts ----------------------------------------------------------------------------------

TEST(FileModeText, LiteralModes) {
    // A special bit shares the column of the execute bit: lower case when execute is also set,
    // upper case when it is not. So 04755 gives "rws" for the owner, while 02644 gives "r-S" for
    // the group. A mode without type bits, like 0644, is shown as a regular file.
    const struct {
        uint32_t mode;
        const char* text;
    } cases[] = {
        {0104755, "-rwsr-xr-x"}, {041777, "drwxrwxrwt"}, {0102644, "-rw-r-Sr--"}, {0100000, "----------"},
        {0107777, "-rwsrwsrwt"}, {0107666, "-rwSrwSrwT"}, {0120777, "lrwxrwxrwx"}, {0060660, "brw-rw----"},
        {0020620, "crw--w----"}, {0010644, "prw-r--r--"}, {0140755, "srwxr-xr-x"}, {0644, "-rw-r--r--"},
    };
    for (const auto& c : cases) {
        char buf[16];
        EXPECT_STREQ(os_mode_str(c.mode, buf, sizeof buf), c.text) << std::oct << c.mode;
    }
    // Four bytes hold three characters and the terminator, so "-rwxr-xr-x" is cut to "-rw" and
    // stays terminated.
    char tiny[4];
    EXPECT_STREQ(os_mode_str(0100755, tiny, sizeof tiny), "-rw");
}

// The same texts as coreutils' stat %A for real entries.
TEST_F(FileStatTest, ModeTextMatchesStatTool) {
    ASSERT_EQ(mkdir(at("sticky").c_str(), 0755), 0);
    // The mode given to mkdir is reduced by the umask, so the exact bits are set with a separate
    // chmod. The files below get theirs the same way.
    ASSERT_EQ(chmod(at("sticky").c_str(), 01777), 0);
    ASSERT_EQ(symlink("x", at("link").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0640), 0);
    const struct {
        const char* name;
        uint32_t mode;
    } files[] = {{"suid", 04755}, {"sgid", 02644}, {"all", 07777}, {"none", 0}, {"plain", 0640}, {"sx", 06711}};
    for (const auto& f : files) {
        ASSERT_TRUE(write_file(at(f.name), ""));
        ASSERT_EQ(chmod(at(f.name).c_str(), f.mode), 0);
    }
    for (const char* name : {"sticky", "link", "fifo", "suid", "sgid", "all", "none", "plain", "sx"}) {
        // lstat keeps the link itself in view; its target "x" is never created, so following it
        // would fail. Reading the status needs no permission on the file, which is why the mode 0
        // entry works too.
        struct stat st;
        ASSERT_EQ(lstat(at(name).c_str(), &st), 0);
        char buf[16];
        EXPECT_EQ(os_mode_str(st.st_mode, buf, sizeof buf), tool_stat(at(name), "%A")) << name;
    }
    // Existing devices supply the "c" type letter without the root rights that making a node would
    // take.
    for (const char* dev : {"/dev/null", "/dev/zero"}) {
        struct stat st;
        ASSERT_EQ(lstat(dev, &st), 0);
        char buf[16];
        EXPECT_EQ(os_mode_str(st.st_mode, buf, sizeof buf), tool_stat(dev, "%A")) << dev;
    }
}

TEST(FileModeText, AttributeText) {
    // Each letter has a fixed column, with a dash where its bit is clear: 0x10 | 0x400 fills the
    // fifth and ninth columns and gives "----d---l". 0x80 has no letter, and the all-ones word
    // gives dashes throughout instead of every letter.
    const struct {
        uint32_t attrib;
        const char* text;
    } cases[] = {
        {0x21, "ar-------"}, {0xFFFFFFFFu, "---------"}, {0, "---------"},
        {0x20 | 0x1 | 0x2 | 0x4 | 0x10 | 0x800 | 0x4000 | 0x100 | 0x400, "arhsdcetl"},
        {0x10 | 0x400, "----d---l"}, {0x80, "---------"},
    };
    for (const auto& c : cases) {
        char buf[16];
        EXPECT_STREQ(os_attrib_str(c.attrib, buf, sizeof buf), c.text) << std::hex << c.attrib;
    }

    // With OS_FSTAT_T_ATTRIB set, mode holds an attribute word and the permissions move to
    // posix_mode. The text therefore comes from 0x21, not from 0644. Without the flag, as in the
    // second record, mode is read as a file mode.
    os_file_stat_t rec = record(2 | OS_FSTAT_T_ATTRIB, 0x21);
    rec.posix_mode = 0644;
    char buf[16];
    EXPECT_STREQ(os_file_stat_mode_str(&rec, buf, sizeof buf), "ar-------");
    rec = record(1, 040755);
    EXPECT_STREQ(os_file_stat_mode_str(&rec, buf, sizeof buf), "drwxr-xr-x");
}

// ---- applying a file-stat record and creating entries --------------------------------------------

TEST_F(FileStatTest, CreateEntriesFromRecords) {
    ASSERT_TRUE(write_file(at("old"), "old data"));
    ASSERT_EQ(mkdir(at("existing").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(at("target"), "t"));

    // The entry must end up with mode 604, taken from posix_mode; the 0x21 in mode is an attribute
    // word and must not be applied as permissions.
    os_file_stat_t attrib_file = record(2 | OS_FSTAT_T_ATTRIB, 0x21);
    attrib_file.posix_mode = 0604;
    os_file_stat_t link = record(2 | OS_FSTAT_T_LINK, 0777);
    std::string target = at("target");
    link.link_target = target.c_str();
    os_file_stat_t dir_link = record(1 | OS_FSTAT_T_LINK, 0777);
    dir_link.link_target = "/tmp";

    // Parents of "new/deep/dir" are made on the way, an existing directory is kept and gets the
    // record's mode and times, and an existing file loses its content. A backslash is an ordinary
    // character of the name, not a separator. Links have no expected mode, since their permission
    // bits cannot be set here.
    const struct {
        std::string path;
        os_file_stat_t rec;
        const char* type;  // stat %F
        const char* mode;  // stat %a (not for links)
        const char* times; // stat %X %Y
    } cases[] = {
        {at("new/deep/dir"), record(1, 040751), "directory", "751", "1000000000 1200000000"},
        {at("existing"), record(1, 0755, 1100000000, 1300000000), "directory", "755", "1100000000 1300000000"},
        {at("file"), record(2, 0100640), "regular empty file", "640", "1000000000 1200000000"},
        {at("old"), record(2, 0600), "regular empty file", "600", "1000000000 1200000000"},
        {at("back\\slash"), record(2, 0600), "regular empty file", "600", "1000000000 1200000000"},
        {at("attrib"), attrib_file, "regular empty file", "604", "1000000000 1200000000"},
        {at("lnk"), link, "symbolic link", nullptr, "1000000000 1200000000"},
        {at("dlnk"), dir_link, "symbolic link", nullptr, "1000000000 1200000000"},
    };
    for (const auto& c : cases) {
        const int r = os_create_file_or_dir(c.path.c_str(), &c.rec, 0);
        EXPECT_EQ(r, 0) << c.path;
        EXPECT_EQ(tool_stat(c.path, "%F"), c.type) << c.path;
        if (c.mode) {
            EXPECT_EQ(tool_stat(c.path, "%a"), c.mode) << c.path;
        }
        EXPECT_EQ(tool_stat(c.path, "%X %Y"), c.times) << c.path;
    }
    // readlink does not terminate its result. The zeroed buffer and the one byte held back supply
    // the terminator.
    char buf[4096] = {};
    ASSERT_GT(readlink(at("lnk").c_str(), buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf), target);
    // The link's record was applied to the link alone, so the file it points to keeps its content.
    EXPECT_EQ(read_file(at("target")), "t");
}

TEST_F(FileStatTest, LinkReplacesWhatIsAtThePath) {
    ASSERT_TRUE(write_file(at("file"), "x"));
    ASSERT_EQ(mkdir(at("emptydir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("fulldir").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(at("fulldir/keep"), "k"));
    os_file_stat_t rec = record(2 | OS_FSTAT_T_LINK, 0777);
    rec.link_target = "somewhere";
    // A file or an empty directory gives way to the link. A directory with content does not: the
    // call fails and "fulldir/keep" must survive, so replacement never turns into a recursive
    // delete.
    const struct {
        const char* name;
        int result;
    } cases[] = {{"file", 0}, {"emptydir", 0}, {"fulldir", -1}, {"absent", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(os_create_file_or_dir(at(c.name).c_str(), &rec, 0), c.result) << c.name;
        EXPECT_EQ(tool_stat(at(c.name), "%F"), c.result == 0 ? "symbolic link" : "directory") << c.name;
    }
    EXPECT_EQ(read_file(at("fulldir/keep")), "k");

    // A junction cannot be made here.
    LogCapture cap;
    // The link flag stays set, so the junction flag has to win over it. The refusal shows up as
    // -1, as an errno that maps to -37 and as a log line naming both ends, and nothing is left at
    // the path.
    rec.type |= OS_FSTAT_T_JUNCTION;
    errno = 0;
    EXPECT_EQ(os_create_file_or_dir(at("junction").c_str(), &rec, 0), -1);
    EXPECT_EQ(os_verr_get(errno), -37);
    EXPECT_TRUE(cap.contains("os_create_junction [" + at("junction") + "]->[somewhere] error: not supported"));
    EXPECT_EQ(access(at("junction").c_str(), F_OK), -1);
}

// Records come from clients: a record never reaches past the path through a
// link, never sets special or type bits unless asked, never changes the owner
// unless asked.
TEST_F(FileStatTest, HostileRecords) {
    ASSERT_TRUE(write_file(at("victim"), "precious"));
    ASSERT_EQ(chmod(at("victim").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(at("victimdir").c_str(), 0700), 0);
    // The links point at entries with modes 0600 and 0700, while the records ask for 0666 and
    // 0777. If a call followed a link, the changed mode or the lost content would be caught by the
    // checks at the end.
    ASSERT_EQ(symlink(at("victim").c_str(), at("planted").c_str()), 0);
    ASSERT_EQ(symlink(at("victimdir").c_str(), at("planteddir").c_str()), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);

    // Without OS_FSTAT_APPLY_SPECIAL the mode is cut to its lowest nine bits: 0104777 and even
    // 0xFFFFFFFF both end as 777. With the flag, 0104755 keeps its set-user-ID bit and gives 4755.
    // A link as the last part of the path is refused with ELOOP, whether or not its target exists.
    const struct {
        const char* what;
        const char* name;
        os_file_stat_t rec;
        os_fstat_apply_t apply;
        int result;
        int eno;
        const char* mode;  // stat %a of the entry when made
    } cases[] = {
        {"setuid and type bits", "suid", record(2, 0104777), 0, 0, 0, "777"},
        {"all bits", "allbits", record(2, 0xFFFFFFFFu), 0, 0, 0, "777"},
        {"special bits asked for", "suid2", record(2, 0104755), OS_FSTAT_APPLY_SPECIAL, 0, 0, "4755"},
        {"sticky dir", "sdir", record(1, 041777), 0, 0, 0, "777"},
        {"file over a planted link", "planted", record(2, 0666), 0, -1, ELOOP, nullptr},
        {"file over a dangling link", "dangling", record(2, 0666), 0, -1, ELOOP, nullptr},
        {"dir over a planted link", "planteddir", record(1, 0777), 0, -1, ELOOP, nullptr},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(os_create_file_or_dir(at(c.name).c_str(), &c.rec, c.apply), c.result) << c.what;
        if (c.result) {
            EXPECT_EQ(errno, c.eno) << c.what;
        }
        if (c.mode) {
            EXPECT_EQ(tool_stat(at(c.name), "%a"), c.mode) << c.what;
        }
    }
    EXPECT_EQ(read_file(at("victim")), "precious");
    EXPECT_EQ(tool_stat(at("victim"), "%a"), "600");
    EXPECT_EQ(tool_stat(at("victimdir"), "%a"), "700");
    // The file call on the dangling link must not have created the target it names.
    EXPECT_EQ(access(at("nowhere").c_str(), F_OK), -1);
}

TEST_F(FileStatTest, OwnerOnlyWhenAsked) {
    if (!is_root()) GTEST_SKIP() << "changing owners needs root";
    const std::string base = tool_stat(tmp_.path(), "%u %g");
    os_file_stat_t rec = record(2, 04755);
    rec.uid = 1234;
    rec.gid = 2345;
    // On Linux a change of owner clears the set-user-ID bit of an executable file, so 4755 is
    // reached just when the mode is applied after the owner. A null owner_mode means that the
    // record's uid and gid are ignored and the entry has the same owner as the temporary
    // directory.
    const struct {
        const char* name;
        uint32_t type;
        os_fstat_apply_t apply;
        const char* owner_mode;  // stat "%u %g %a"
    } cases[] = {
        {"plain", 2, 0, nullptr},
        {"owned", 2, OS_FSTAT_APPLY_OWNER, "1234 2345 755"},
        // The set-user-ID bit survives the owner change.
        {"owned_suid", 2, OS_FSTAT_APPLY_OWNER | OS_FSTAT_APPLY_SPECIAL, "1234 2345 4755"},
        {"dir", 1, OS_FSTAT_APPLY_OWNER | OS_FSTAT_APPLY_SPECIAL, "1234 2345 4755"},
    };
    for (const auto& c : cases) {
        rec.type = c.type;
        EXPECT_EQ(os_create_file_or_dir(at(c.name).c_str(), &rec, c.apply), 0) << c.name;
        const std::string want = c.owner_mode ? c.owner_mode : base + " 755";
        EXPECT_EQ(tool_stat(at(c.name), "%u %g %a"), want) << c.name;
    }
}

TEST_F(FileStatTest, SetFileFstatAppliesTimesAndMode) {
    os_file_t* f = os_file_open(at("h").c_str(), RW | CREAT);
    ASSERT_NE(f, nullptr);
    os_file_stat_t rec = record(2, 0100604, 1000000001, 1200000002);
    EXPECT_EQ(os_set_file_fstat(f, &rec, 0), 0);
    os_file_close(f);
    EXPECT_EQ(tool_stat(at("h"), "%a %X %Y"), "604 1000000001 1200000002");

    // A handle whose table cannot change the mode: the failure is logged.
    f = os_file_open("/dev/zero", RO);
    ASSERT_NE(f, nullptr);
    LogCapture cap;
    EXPECT_EQ(os_set_file_fstat(f, &rec, 0), -1);
    EXPECT_TRUE(cap.contains("futime err: "));
    // 0x184 is octal 0604, the record's mode without its type bits. Both messages are expected, so
    // a failure to set the times does not stop the attempt to set the mode.
    EXPECT_TRUE(cap.contains("fchmod mode=0x184 err: "));
    os_file_close(f);
}

TEST_F(FileStatTest, SetFileLstatOfALinkLogsTheRefusedMode) {
    ASSERT_TRUE(write_file(at("t"), "x"));
    ASSERT_EQ(chmod(at("t").c_str(), 0640), 0);
    ASSERT_EQ(symlink(at("t").c_str(), at("l").c_str()), 0);
    os_file_stat_t rec = record(2 | OS_FSTAT_T_LINK, 0777, 1111111111, 1222222222);
    LogCapture cap;
    // The result is -1 because of the mode, yet the times have been set, as the stat check below
    // shows. A failure here does not mean that nothing changed.
    EXPECT_EQ(os_set_file_lstat(at("l").c_str(), &rec, 0), -1);
    EXPECT_TRUE(cap.contains("lchmod [" + at("l") + "] mode=0x1ff err: "));
    EXPECT_EQ(tool_stat(at("l"), "%X %Y"), "1111111111 1222222222");
    EXPECT_EQ(tool_stat(at("t"), "%a"), "640");

    // Drops the earlier lines so that the next check sees just what the missing path logs.
    cap.clear();
    EXPECT_EQ(os_set_file_lstat(at("missing").c_str(), &rec, 0), -1);
    EXPECT_TRUE(cap.contains("lutime [" + at("missing") + "] err: "));

    // os_symlink_ex applies the record but reports the link's own result.
    EXPECT_EQ(os_symlink_ex(at("t").c_str(), at("l2").c_str(), 0, &rec, 0), 0);
    EXPECT_EQ(tool_stat(at("l2"), "%Y"), "1222222222");
    errno = 0;
    EXPECT_EQ(os_symlink_ex(at("t").c_str(), at("l2").c_str(), 0, &rec, 0), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(FileStatTest, CreateFromNameLists) {
    const os_file_stat_t rec = record(2, 0640);
    const std::string path = at("zz");
    // A list is the path, a NUL, then NUL-terminated items, closed by an empty one. The explicit
    // lengths are needed because a std::string built from a plain literal stops at the first NUL,
    // which would lose the items.
    auto list = [&](const std::string& items) { return path + std::string("\0", 1) + items; };
    const struct {
        std::string list;
        int result;
        int verr;
    } cases[] = {
        {list(std::string("A\0n\0\0", 5)), -1, -2},
        {list(std::string("S\0n\0\0", 5)), -1, -37},
        {list(std::string("X\0\0", 3)), -1, -2},
        {list(std::string("Q\0n\0\0", 5)), -1, -2},
        {list(std::string("X\0a\0b\0\0", 7)), -1, -2},
        {std::string("\0\0", 2), -1, -2},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(os_create_file_or_dir_zz(c.list.c_str(), &rec, 0), c.result);
        EXPECT_EQ(os_verr_get(errno), c.verr);
    }
    // None of the refused lists may have created the path, so the items have to be checked before
    // the file is made.
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    // A path with no items after it acts like a plain creation from the record.
    const std::string one = path + std::string("\0\0", 2);
    EXPECT_EQ(os_create_file_or_dir_zz(one.c_str(), &rec, 0), 0);
    EXPECT_EQ(tool_stat(path, "%F %a"), "regular empty file 640");
}

// ---- creation --------------------------------------------------------------------------------------

TEST_F(FileStatTest, TouchAndCreateEmpty) {
    ASSERT_TRUE(write_file(at("have"), "keep"));
    ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(at("afile"), ""));
    // Touch makes missing parents and leaves existing content alone. A directory at the path is an
    // error, and so is a parent that turns out to be a file; both report EEXIST.
    const struct {
        std::string path;
        int result;
        int eno;
    } cases[] = {
        {at("a/b/new"), 0, 0},
        {at("have"), 0, 0},
        {at("dir"), -1, EEXIST},
        {at("afile/below"), -1, EEXIST},  // the parent cannot be made
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(os_touch(c.path.c_str()), c.result) << c.path;
        if (c.result) {
            EXPECT_EQ(errno, c.eno) << c.path;
        }
    }
    EXPECT_EQ(tool_stat(at("a/b/new"), "%F %a"), "regular empty file 644");
    EXPECT_EQ(read_file(at("have")), "keep");
    // A bare name lands in the current directory.
    in_dir(tmp_.path(), [] { EXPECT_EQ(os_touch("bare"), 0); });
    EXPECT_EQ(tool_stat(at("bare"), "%F"), "regular empty file");

    // Unlike touch, this empties a file that already exists.
    EXPECT_EQ(os_file_create_empty(at("have").c_str()), 0);
    EXPECT_EQ(read_file(at("have")), "");
    EXPECT_EQ(os_file_create_empty(at("x/y/z").c_str()), 0);
    EXPECT_EQ(tool_stat(at("x/y/z"), "%F %a"), "regular empty file 644");
}

TEST_F(FileStatTest, TouchNowSetsWholeSecondsOfNow) {
    ASSERT_TRUE(write_file(at("old"), "data"));
    // The odd 5 nanoseconds make a call that updates just the seconds fail the zero checks below.
    const os_file_times_t past = {1000000000, 5, 1000000000, 5, 0, 0};
    ASSERT_EQ(os_utime(at("old").c_str(), &past), 0);
    // Clock readings on both sides of the call bound the time it may set, so the test holds even
    // if a second ticks over in between.
    const long long before = time(nullptr);
    EXPECT_EQ(os_touch_now(at("old").c_str()), 0);
    const long long after = time(nullptr);
    const std::string t = tool_stat(at("old"), "%.9X %.9Y");
    long long a = 0, m = 0;
    unsigned an = 1, mn = 1;
    ASSERT_EQ(sscanf(t.c_str(), "%lld.%u %lld.%u", &a, &an, &m, &mn), 4) << t;
    EXPECT_GE(a, before);
    EXPECT_LE(a, after);
    EXPECT_EQ(m, a);
    EXPECT_EQ(an, 0u);
    EXPECT_EQ(mn, 0u);
    EXPECT_EQ(read_file(at("old")), "data");
    EXPECT_EQ(os_touch_now(at("n/new").c_str()), 0);
    EXPECT_EQ(tool_stat(at("n/new"), "%F"), "regular empty file");
}

TEST_F(FileStatTest, NodesFifosAndLinks) {
    // The order counts: "fifo" must come first, because the "sym" and "hard" cases link to it. The
    // lambdas are stored as plain function pointers and cannot capture, so the directory is handed
    // in as an argument.
    const struct {
        const char* name;
        int (*make)(const std::string& path, const std::string& dir);
        const char* type;
        bool needs_root;
    } cases[] = {
        {"fifo", [](const std::string& p, const std::string&) { return os_mkfifo(p.c_str(), 0640); }, "fifo", false},
        {"nodefifo",
         [](const std::string& p, const std::string&) { return os_mknod(p.c_str(), S_IFIFO | 0600, 0); }, "fifo",
         false},
        {"chr",
         [](const std::string& p, const std::string&) { return os_mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)); },
         "character special file", true},
        {"sym", [](const std::string& p, const std::string& d) { return os_symlink((d + "/fifo").c_str(), p.c_str()); },
         "symbolic link", false},
        {"hard", [](const std::string& p, const std::string& d) { return os_link((d + "/fifo").c_str(), p.c_str()); },
         "fifo", false},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !is_root()) continue;
        EXPECT_EQ(c.make(at(c.name), tmp_.path()), 0) << c.name;
        EXPECT_EQ(tool_stat(at(c.name), "%F"), c.type) << c.name;
    }
    if (is_root()) {
        EXPECT_EQ(tool_stat(at("chr"), "%t %T"), "1 3");
    }
    // The fifo and its hard link make two; a symbolic link does not add to the count.
    EXPECT_EQ(tool_stat(at("fifo"), "%h"), "2");
    errno = 0;
    EXPECT_EQ(os_mkfifo(at("fifo").c_str(), 0600), -1);
    EXPECT_EQ(errno, EEXIST);
}

// ---- unique names ------------------------------------------------------------------------------------

namespace {

// How many values of the name generator a call used, counted from a seed.
template <typename F>
int rand_draws(F f) {
    // Takes the value that follows f's draws, then replays the sequence from the same seed until
    // that value turns up. If f drew 16 values, the 17th is next and the loop returns n = 16. This
    // relies on f being the sole user of the generator meanwhile and on that value not occurring
    // earlier in the sequence. -1 means it was not found within 100000 values.
    pl_xorshift_seed(12345);
    f();
    const uint32_t next = pl_xorshift();
    pl_xorshift_seed(12345);
    for (int n = 0; n < 100000; n++) {
        if (pl_xorshift() == next) return n;
    }
    return -1;
}

bool all_alnum(const std::string& s) {
    // An empty string passes, so callers check the length separately. The cast is needed because
    // isalnum is undefined for negative char values.
    for (char c : s)
        if (!isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

TEST_F(FileStatTest, OpenUniqueMakesANewFile) {
    char name[4096];
    os_file_t* f = os_file_open_unique(at("pre").c_str(), name, sizeof name);
    ASSERT_NE(f, nullptr);
    const std::string n = name;
    // An underscore and 16 random characters follow the prefix: 1 + 16 = 17.
    ASSERT_EQ(n.size(), at("pre").size() + 17);
    EXPECT_EQ(n.substr(0, at("pre_").size()), at("pre_"));
    EXPECT_TRUE(all_alnum(n.substr(at("pre_").size())));
    EXPECT_EQ(os_file_write(f, "abc", 3), 3);
    // Success is 1 here, unlike the calls in these tests that report success with 0.
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(read_file(n), "abc");

    char other[4096];
    f = os_file_open_unique(at("pre").c_str(), other, sizeof other);
    ASSERT_NE(f, nullptr);
    EXPECT_STRNE(name, other);
    os_file_close(f);
}

TEST_F(FileStatTest, UniqueNamesGiveUpOnlyWhenNoNameCanHelp) {
    ASSERT_TRUE(write_file(at("plainfile"), ""));
    // The draw count reveals the number of attempts, since each random character costs one draw:
    // 16 per name for os_file_open_unique and 15 for os_file_create_unique. ENOTDIR ends the
    // search after one name, so 16 and 15 draws; ENOENT is retried 256 times, so 4096 and 3840.
    const struct {
        std::string prefix;
        int tries;
        int eno;
    } cases[] = {
        {at("plainfile/sub"), 1, ENOTDIR},  // a directory of the path is a file
        {at("nodir/sub"), 256, ENOENT},     // the directory may yet appear
    };
    for (const auto& c : cases) {
        os_file_t* f = nullptr;
        int eno = 0;
        const int draws = rand_draws([&] {
            f = os_file_open_unique(c.prefix.c_str(), nullptr, 0);
            // Saved at once, before the helper's further work or a test macro can overwrite errno.
            eno = errno;
        });
        EXPECT_EQ(f, nullptr) << c.prefix;
        EXPECT_EQ(eno, c.eno) << c.prefix;
        EXPECT_EQ(draws, c.tries * 16) << c.prefix;

        const int udraws = rand_draws([&] {
            EXPECT_EQ(os_file_create_unique(c.prefix.c_str(), "tmp", nullptr, 0), -1);
            eno = errno;
        });
        EXPECT_EQ(eno, c.eno) << c.prefix;
        EXPECT_EQ(udraws, c.tries * 15) << c.prefix;
    }
}

TEST_F(FileStatTest, CreateUniqueNamesWithExtension) {
    // A dot is added just when the extension lacks one, so "txt" and ".log" both get a single dot.
    // An empty or null extension adds nothing. With "txt" the name has 15 + 4 = 19 characters.
    const struct {
        const char* ext;
        const char* tail;
    } cases[] = {{"txt", ".txt"}, {".log", ".log"}, {"", ""}, {nullptr, ""}};
    for (const auto& c : cases) {
        char path[4096];
        ASSERT_EQ(os_file_create_unique(tmp_.path().c_str(), c.ext, path, sizeof path), 0);
        const std::string p = path;
        const std::string dir = tmp_.path() + "/";
        // Fatal because the substr below would throw if the path were shorter than the directory
        // name.
        ASSERT_EQ(p.substr(0, dir.size()), dir);
        const std::string base = p.substr(dir.size());
        EXPECT_EQ(base.size(), 15 + strlen(c.tail)) << base;
        EXPECT_TRUE(all_alnum(base.substr(0, 15))) << base;
        EXPECT_EQ(base.substr(15), c.tail);
        EXPECT_EQ(tool_stat(p, "%F"), "regular empty file");
    }
    errno = 0;
    // The name would have 15 + 1 + 200 = 216 characters, which is under the usual file system
    // limit of 255, so the call applies a tighter limit of its own.
    EXPECT_EQ(os_file_create_unique(tmp_.path().c_str(), std::string(200, 'e').c_str(), nullptr, 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}
