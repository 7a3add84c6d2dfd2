/*
 * Tests the descriptor layer, which maps small integers to file handles, and the helpers that
 * read, write, copy and measure whole files. The descriptor tests share one process-wide table of
 * slots, standard streams and replaceable operations, so their fixture starts and stops that table
 * around each test. A counting table placed over the real file functions shows which opens and
 * closes pass through a replacement. The whole-file tests need no such state: they work in
 * temporary directories and compare results with bytes they wrote themselves.
 */
#include "libpal/os/os_fd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/os/posix/os_file_posix.h"
#include "libpal/utils/str_size.h"
#include "support/death_test.h"
#include "support/log_capture.h"
#include "libpal/os/file_test_util.h"

namespace {

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

// ---- descriptor layer -----------------------------------------------------------

// A replacement table over the default file handles that counts its calls.
struct Counts {
    int opens = 0;
    int closes = 0;
    // Makes counting_open return NULL before it counts, which is how the death test starts the
    // layer without a standard input.
    bool fail_open = false;
};
// Shared by the callbacks below, which have no context argument to carry it; PlFile resets it
// before each test.
Counts g_counts;

void* counting_open(const char* name, os_file_flag_t flags) {
    if (g_counts.fail_open) return nullptr;
    g_counts.opens++;
    return os_file_open(name, flags);
}
// Counts the call even if the close itself reports an error.
int counting_close(void* h) {
    g_counts.closes++;
    return os_file_close_status(static_cast<os_file_t*>(h));
}
// The forwarders only cast: counting_open returns an os_file_t as its void handle, so each handle
// given to this table can be cast back.
int64_t fwd_seek(void* h, int64_t off, int whence) { return os_file_seek(static_cast<os_file_t*>(h), off, whence); }
int64_t fwd_read(void* h, void* buf, size_t len) { return os_file_read(static_cast<os_file_t*>(h), buf, len); }
int64_t fwd_write(void* h, const void* buf, size_t len) {
    return os_file_write(static_cast<os_file_t*>(h), buf, len);
}
int64_t fwd_pread(void* h, void* buf, size_t len, uint64_t off) {
    return os_file_pread(static_cast<os_file_t*>(h), buf, len, off);
}
int64_t fwd_pwrit(void* h, const void* buf, size_t len, uint64_t off) {
    return os_file_pwrit(static_cast<os_file_t*>(h), buf, len, off);
}
// The handle is itself the os_file_t, so os_file_fd keeps working on handles opened through this
// table.
os_file_t* fwd_get_file(void* h) { return static_cast<os_file_t*>(h); }

const pl_file_ops_t kCountingOps = {
    .open = counting_open,
    .close = counting_close,
    .reserved = nullptr,
    .seek = fwd_seek,
    .read = fwd_read,
    .write = fwd_write,
    .pread = fwd_pread,
    .pwrit = fwd_pwrit,
    .get_file = fwd_get_file,
};

// Gives each test a started descriptor layer with 0, 1 and 2 taken, so the first file a test opens
// gets number 3.
class PlFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset before the start, so that opens made by pl_file_init through a counting table
        // would be counted from 0.
        g_counts = {};
        ASSERT_EQ(pl_file_init(), 0);
    }
    void TearDown() override {
        pl_file_exit();
        // Puts the default table back and drops handles that came from a replacement, so a test
        // may leave kCountingOps installed.
        pl_file_set_ops(nullptr);
    }
    // Opens a new file of the temporary directory read-write.
    int open_new(const std::string& name) {
        // Truncates, so a name used twice starts empty. The result is the descriptor number, which
        // the tests compare with the lowest free slot.
        return pl_open(dir_.file(name).c_str(), PL_O_RDWR | PL_O_CREAT | PL_O_TRUNC, 0644);
    }

    TempDir dir_;
};

TEST_F(PlFile, StandardStreamsAreZeroOneTwo) {
    EXPECT_EQ(pl_fd_get(0), g_pl_stdin);
    EXPECT_EQ(pl_fd_get(1), g_pl_stdout);
    EXPECT_EQ(pl_fd_get(2), g_pl_stderr);
    EXPECT_EQ(os_file_fd(static_cast<os_file_t*>(g_pl_stdout)), 1);
    for (int fd = 0; fd < 3; fd++) {
        EXPECT_EQ(pl_file_is_std(fd, pl_fd_get(fd)), 1);
        // Pairs each handle with the next number, 2 wrapping to 0: a standard handle under another
        // number does not count as standard.
        EXPECT_EQ(pl_file_is_std((fd + 1) % 3, pl_fd_get(fd)), 0);
    }
    EXPECT_EQ(pl_file_is_std(3, g_pl_stdin), 0);
    // A second start changes nothing.
    void* in = g_pl_stdin;
    EXPECT_EQ(pl_file_init(), 0);
    EXPECT_EQ(g_pl_stdin, in);
}

TEST_F(PlFile, OpenReadWriteSeekClose) {
    const int fd = open_new("a");
    ASSERT_EQ(fd, 3);
    EXPECT_EQ(pl_fd_find(pl_fd_get(fd)), 3);
    EXPECT_EQ(pl_write(fd, "hello world", 11), 11);
    // Offset 6 is the w of "world". The positioned write is followed by a seek because the earlier
    // write left the position at 11, where a read would find nothing.
    EXPECT_EQ(pl_pwrite(fd, "W", 1, 6), 1);
    EXPECT_EQ(pl_lseek(fd, 0, SEEK_SET), 0);
    char buf[16] = {};
    // Asks for 16 bytes and gets the 11 that exist; the zero-filled rest of buf ends the text for
    // the comparison below.
    EXPECT_EQ(pl_read(fd, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "hello World");
    EXPECT_EQ(pl_pread(fd, buf, 5, 6), 5);
    EXPECT_EQ(std::string(buf, 5), "World");
    EXPECT_EQ(open_new("b"), 4);

    EXPECT_EQ(pl_close(fd), 0);
    errno = 0;
    EXPECT_EQ(pl_fd_get(fd), nullptr);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(pl_close(fd), 0);  // an empty slot
    EXPECT_EQ(open_new("c"), 3);  // the lowest free number is reused
    EXPECT_EQ(read_file(dir_.file("a")), "hello World");
}

TEST_F(PlFile, UnknownDescriptorsAndFailedOpens) {
    char buf[4];
    // A negative number, one that was never opened and one far above those in use. Closing them
    // fails, unlike closing slot 3 a second time in the test above, which returns 0.
    for (int fd : {-1, 9, 1000}) {
        EXPECT_EQ(pl_read(fd, buf, sizeof buf), -1) << fd;
        EXPECT_EQ(pl_write(fd, buf, sizeof buf), -1) << fd;
        EXPECT_EQ(pl_pread(fd, buf, sizeof buf, 0), -1) << fd;
        EXPECT_EQ(pl_pwrite(fd, buf, sizeof buf, 0), -1) << fd;
        EXPECT_EQ(pl_lseek(fd, 0, SEEK_SET), -1) << fd;
        EXPECT_EQ(pl_close(fd), -1) << fd;
    }
    EXPECT_EQ(pl_open(nullptr, PL_O_RDONLY, 0), -1);
    EXPECT_EQ(pl_open(dir_.file("missing").c_str(), PL_O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(pl_fd_find(nullptr), -1);
    // A valid address that is no handle of the table, so the search has to fail by comparison and
    // not by a NULL test.
    int local = 0;
    EXPECT_EQ(pl_fd_find(&local), -1);
}

TEST_F(PlFile, ClosingAStandardNumberKeepsTheStream) {
    void* out = g_pl_stdout;
    // Closing 1 empties the slot but leaves the handle open, because g_pl_stdout still refers to
    // it.
    EXPECT_EQ(pl_close(1), 0);
    EXPECT_EQ(pl_fd_get(1), nullptr);
    EXPECT_EQ(g_pl_stdout, out);
    EXPECT_EQ(os_file_fd(static_cast<os_file_t*>(out)), 1);  // still a live handle
    // The number is reused by the next open.
    ASSERT_EQ(open_new("out"), 1);
    EXPECT_EQ(pl_write(1, "to file", 7), 7);
    EXPECT_EQ(read_file(dir_.file("out")), "to file");
    // The number is 1 but the handle is an ordinary file's; both have to match for a standard
    // stream.
    EXPECT_EQ(pl_file_is_std(1, pl_fd_get(1)), 0);
}

TEST_F(PlFile, Dup2MovesTheHandle) {
    ASSERT_EQ(open_new("a"), 3);
    ASSERT_EQ(open_new("b"), 4);
    void* a = pl_fd_get(3);
    // Unlike POSIX dup2, this moves the handle: number 3 becomes empty and 4 now holds the handle
    // of file a. Afterwards only one number refers to the handle, so a single close releases it.
    EXPECT_EQ(pl_dup2(3, 4), 4);
    EXPECT_EQ(pl_fd_get(3), nullptr);
    EXPECT_EQ(pl_fd_get(4), a);
    EXPECT_EQ(pl_write(4, "x", 1), 1);
    // The bytes went to a although they were written through 4, the number that b had.
    EXPECT_EQ(read_file(dir_.file("a")), "x");

    EXPECT_EQ(pl_dup2(4, 4), 4);  // onto itself: nothing changes
    EXPECT_EQ(pl_fd_get(4), a);
    EXPECT_EQ(pl_dup2(3, 4), -1);  // 3 is free now
    EXPECT_EQ(pl_dup2(4, 7), -1);  // 7 was never open

    // Onto a standard number: the standard handle is not closed.
    void* out = g_pl_stdout;
    // The target slot gives up the standard output's handle without closing it, so the saved
    // pointer can still be queried below.
    EXPECT_EQ(pl_dup2(4, 1), 1);
    EXPECT_EQ(pl_fd_get(1), a);
    EXPECT_EQ(os_file_fd(static_cast<os_file_t*>(out)), 1);
}

TEST_F(PlFile, StandardHandlesOutliveOtherNumbers) {
    // The standard output's handle moved to 5 and then closed through 5 or
    // replaced there: g_pl_stdout stays a live handle.
    ASSERT_EQ(open_new("a"), 3);
    ASSERT_EQ(open_new("b"), 4);
    ASSERT_EQ(open_new("c"), 5);
    // From here the standard output's handle sits in slot 5, where the number alone no longer
    // shows that it is a standard one.
    EXPECT_EQ(pl_dup2(1, 5), 5);
    EXPECT_EQ(pl_fd_get(5), g_pl_stdout);
    // Replacing slot 5 would close an ordinary handle there. Descriptor 1 being readable from
    // g_pl_stdout afterwards shows that this one was spared.
    EXPECT_EQ(pl_dup2(3, 5), 5);
    EXPECT_EQ(os_file_fd(static_cast<os_file_t*>(g_pl_stdout)), 1);
    EXPECT_EQ(pl_dup2(2, 4), 4);
    // The same rule on the close path: slot 4 holds the standard error's handle, and closing 4
    // must leave it open.
    EXPECT_EQ(pl_close(4), 0);
    EXPECT_EQ(os_file_fd(static_cast<os_file_t*>(g_pl_stderr)), 2);
}

TEST_F(PlFile, ReplacementHandlesGoWithTheReplacement) {
    // SetUp already opened the standard streams with the default table. Stopping, installing the
    // counting table and starting again makes them pass through counting_open.
    pl_file_exit();
    pl_file_set_ops(&kCountingOps);
    ASSERT_EQ(pl_file_init(), 0);
    EXPECT_EQ(g_counts.opens, 3);  // the standard streams
    ASSERT_EQ(open_new("a"), 3);
    ASSERT_EQ(open_new("b"), 4);
    EXPECT_EQ(pl_close(4), 0);
    EXPECT_EQ(g_counts.closes, 1);

    pl_file_set_ops(nullptr);
    // One close came from pl_close(4) above. Taking the table away adds the three standard handles
    // and number 3, giving 5.
    EXPECT_EQ(g_counts.closes, 5);  // the three standard handles and 3
    for (int fd = 0; fd < 5; fd++) EXPECT_EQ(pl_fd_get(fd), nullptr) << fd;
    EXPECT_EQ(g_pl_stdin, nullptr);
    EXPECT_EQ(g_pl_stdout, nullptr);
    // The defaults serve from here on, with the lowest free number.
    EXPECT_EQ(open_new("c"), 0);
    // Still the three standard streams plus a and b: the open of c went to the default table.
    EXPECT_EQ(g_counts.opens, 5);
}

TEST_F(PlFile, ReplacementInstalledAfterStartKeepsTheStandardHandles) {
    // Installed while the layer is running, so the standard handles keep belonging to the default
    // table and only later opens are counted.
    pl_file_set_ops(&kCountingOps);
    ASSERT_EQ(open_new("a"), 3);
    EXPECT_EQ(g_counts.opens, 1);
    pl_file_set_ops(nullptr);
    // Only number 3 came from the counting table. Its removal closes that handle and leaves slot 1
    // as it was.
    EXPECT_EQ(g_counts.closes, 1);
    EXPECT_EQ(pl_fd_get(3), nullptr);
    EXPECT_EQ(pl_fd_get(1), g_pl_stdout);
}

std::string g_captured;
// Puts the handle value in front of the text, so one string shows both which stream was written
// and in which order. It reports the full length, as a complete write would.
int64_t capture_write(os_fh_t h, const void* buf, size_t len) {
    g_captured += std::to_string(reinterpret_cast<intptr_t>(h)) + ":" + std::string(static_cast<const char*>(buf), len);
    return static_cast<int64_t>(len);
}
int64_t canned_read(os_fh_t, void* buf, size_t len) {
    // The array holds six bytes with its terminator; copying at most sizeof text - 1 delivers the
    // five letters alone. A shorter buffer gets only what fits.
    const char text[] = "typed";
    const size_t n = std::min(len, sizeof text - 1);
    memcpy(buf, text, n);
    return static_cast<int64_t>(n);
}

TEST_F(PlFile, RedirectAndRestoreTheStandardStreams) {
    // The three tables are process-wide, so their functions are remembered here to prove that the
    // restore brings back exactly these.
    const auto saved_read = g_os_stdin_file_ops.read;
    const auto saved_out_writ = g_os_stdout_file_ops.writ;
    const auto saved_err_writ = g_os_stderr_file_ops.writ;
    g_captured.clear();

    pl_file_std_restore();  // nothing saved yet: nothing happens
    EXPECT_EQ(g_os_stdout_file_ops.writ, saved_out_writ);
    EXPECT_EQ(os_file_fd(static_cast<os_file_t*>(g_pl_stdout)), 1);

    // The handles 7, 8 and 9 are mere tags: canned_read ignores its handle and capture_write only
    // prints it, so neither has to be an open file.
    pl_file_std_redirect(reinterpret_cast<os_fh_t>(7), canned_read, reinterpret_cast<os_fh_t>(8), capture_write,
                         reinterpret_cast<os_fh_t>(9), capture_write);
    char buf[16] = {};
    EXPECT_EQ(pl_read(0, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "typed");
    EXPECT_EQ(pl_write(1, "out", 3), 3);
    EXPECT_EQ(pl_write(2, "err", 3), 3);
    // Output carries handle 8 and errors carry 9, in the order of the two writes.
    EXPECT_EQ(g_captured, "8:out9:err");

    pl_file_std_restore();
    EXPECT_EQ(g_os_stdin_file_ops.read, saved_read);
    EXPECT_EQ(g_os_stdout_file_ops.writ, saved_out_writ);
    EXPECT_EQ(g_os_stderr_file_ops.writ, saved_err_writ);
    // The functions alone are not enough: the original handles must return as well, or the streams
    // would still hold 7, 8 and 9.
    EXPECT_EQ(os_file_fd(static_cast<os_file_t*>(g_pl_stdin)), 0);
    EXPECT_EQ(os_file_fd(static_cast<os_file_t*>(g_pl_stdout)), 1);
    EXPECT_EQ(os_file_fd(static_cast<os_file_t*>(g_pl_stderr)), 2);

    // A NULL function keeps that slot.
    pl_file_std_redirect(reinterpret_cast<os_fh_t>(1), nullptr, reinterpret_cast<os_fh_t>(2), nullptr,
                         reinterpret_cast<os_fh_t>(3), nullptr);
    EXPECT_EQ(g_os_stdout_file_ops.writ, saved_out_writ);
    // Ends the second redirect. Without it the standard streams would keep handles 1, 2 and 3 for
    // the tests that follow.
    pl_file_std_restore();
}

TEST_F(PlFile, PathWrappers) {
    const std::string d = dir_.file("d");
    const std::string f = dir_.file("f");
    ASSERT_EQ(pl_mkdir(d.c_str(), 0750), 0);
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    // The requested mode is reduced by the process mask: with a mask of 077, 0750 would become
    // 0700.
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
    ASSERT_TRUE(write_file(f, "x"));
    EXPECT_EQ(pl_access(f.c_str(), F_OK), 0);
    EXPECT_EQ(pl_link(f.c_str(), (f + ".hard").c_str()), 0);
    // A relative link target is resolved from the link's own directory, so "f" finds the file
    // beside it.
    EXPECT_EQ(pl_symlink("f", (f + ".soft").c_str()), 0);
    EXPECT_EQ(read_file(f + ".soft"), "x");
    EXPECT_EQ(pl_rename((f + ".hard").c_str(), (f + ".moved").c_str()), 0);
    EXPECT_EQ(pl_unlink((f + ".soft").c_str()), 0);
    EXPECT_EQ(pl_remove((f + ".moved").c_str()), 0);
    EXPECT_EQ(pl_rmdir(d.c_str()), 0);
    EXPECT_EQ(pl_access(d.c_str(), F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Does not derive from PlFile, so no fixture has started the layer before the fatal start below.
class PlFileDeath : public ThreadsafeDeathTest {};

TEST_F(PlFileDeath, MissingStandardStreamStopsTheProcess) {
    // The statement runs in the child process of the death test, so the failing open and the
    // installed table do not reach the other tests.
    EXPECT_FATAL(([] {
                     g_counts.fail_open = true;
                     pl_file_set_ops(&kCountingOps);
                     pl_file_init();
                 }()),
                 "g_pl_stdin!=NULL");
}

// ---- whole-file helpers -------------------------------------------------------------

TEST(WholeFile, CatText) {
    TempDir dir;
    std::string big;
    // Gives 28890 bytes, enough that a reader working in small blocks has to join several of them.
    for (int i = 0; i < 3000; i++) big += "line " + std::to_string(i) + "\n";
    struct Case {
        const char* name;
        std::string content;
        const char* expected;  // NULL: no text
    };
    const std::string big_copy = big;
    // The mark is dropped only when all three of its bytes are present, so the two-byte prefix
    // before x stays in the text. A file that holds nothing else gives NULL, just like an empty
    // one.
    const Case cases[] = {
        {"plain", "a\nb\n", "a\nb\n"},
        {"bom", "\xEF\xBB\xBFtext", "text"},
        {"bom only", "\xEF\xBB\xBF", nullptr},
        {"not a bom", "\xEF\xBBx", "\xEF\xBBx"},
        {"short", "ab", "ab"},
        {"empty", "", nullptr},
        {"zero byte", std::string("ab\0cd", 5), "ab"},
        {"many chunks", big_copy, big_copy.c_str()},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("f");
        ASSERT_TRUE(write_file(path, c.content));
        char* text = os_cat(path.c_str());
        if (!c.expected) {
            EXPECT_EQ(text, nullptr) << c.name;
        } else {
            ASSERT_NE(text, nullptr) << c.name;
            // Stops at the first zero byte, so the "zero byte" row compares only the text before
            // it.
            EXPECT_STREQ(text, c.expected) << c.name;
        }
        // The caller owns the text. The rows without text pass NULL here.
        os_free(text);
    }
    EXPECT_EQ(os_cat(dir.file("missing").c_str()), nullptr);
    EXPECT_EQ(os_cat(dir.path().c_str()), nullptr);  // a directory reads nothing
}

TEST(WholeFile, CatBytes) {
    TempDir dir;
    std::string data(10000, '\0');
    // 251 is prime and so shares no factor with power-of-two block sizes; a repeated or misplaced
    // block would therefore show up as different bytes.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i % 251);
    const std::string path = dir.file("bin");
    ASSERT_TRUE(write_file(path, data));
    ASSERT_TRUE(write_file(dir.file("empty"), ""));

    struct Case {
        const char* file;
        int64_t limit;
        int terminate;
        size_t bytes;  // of data; SIZE_MAX: NULL
    };
    // A limit of -1 reads the whole file. Without a terminator, zero bytes of data give NULL; with
    // one they give a buffer holding just the zero, so an empty file can be told from a missing
    // one.
    const Case cases[] = {
        {"bin", -1, 0, 10000}, {"bin", -1, 1, 10000}, {"bin", 4096, 0, 4096}, {"bin", 5000, 1, 5000},
        {"bin", 0, 0, SIZE_MAX}, {"bin", 0, 1, 0},   {"empty", -1, 0, SIZE_MAX}, {"empty", -1, 1, 0},
        {"missing", -1, 1, SIZE_MAX},
    };
    for (const Case& c : cases) {
        // A value no row expects, so a failed call that left len untouched would be noticed.
        size_t len = 99;
        auto* p = static_cast<char*>(os_cat_bin_imp(dir.file(c.file).c_str(), c.limit, &len, c.terminate));
        const std::string what = std::string(c.file) + " " + std::to_string(c.limit) + " " + std::to_string(c.terminate);
        if (c.bytes == SIZE_MAX) {
            EXPECT_EQ(p, nullptr) << what;
            EXPECT_EQ(len, 0u) << what;
            continue;
        }
        ASSERT_NE(p, nullptr) << what;
        // The reported length includes the terminator: the row with limit 5000 and terminate 1
        // gives 5001.
        EXPECT_EQ(len, c.bytes + (c.terminate ? 1 : 0)) << what;
        EXPECT_EQ(std::string(p, c.bytes), data.substr(0, c.bytes)) << what;
        if (c.terminate) {
            EXPECT_EQ(p[c.bytes], '\0') << what;
        }
        os_free(p);
    }

    size_t len = 0;
    void* whole = os_cat_bin(path.c_str(), &len);
    EXPECT_EQ(len, data.size());
    os_free(whole);
    char* s = os_cat_bin_str(dir.file("empty").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s[0], '\0');
    os_free(s);
    // The plain form adds no terminator and returns NULL for an empty file, where the string form
    // above returned an empty text.
    EXPECT_EQ(os_cat_bin(dir.file("empty").c_str(), &len), nullptr);
    void* part = os_cat_bin_n(path.c_str(), 10, &len);
    EXPECT_EQ(len, 10u);
    os_free(part);
    s = os_cat_bin_n_str(path.c_str(), 3);
    ASSERT_NE(s, nullptr);
    // Takes four bytes: the three requested and the zero added after them.
    EXPECT_EQ(std::string(s, 4), data.substr(0, 3) + '\0');
    os_free(s);
}

TEST(WholeFile, WriteMakesParentsAndReportsLostData) {
    TempDir dir;
    const std::string path = dir.file("x/y/z.txt");
    // Neither x nor x/y exists yet; the write has to create both.
    EXPECT_EQ(os_file_write_str(path.c_str(), "text"), 0);
    EXPECT_EQ(read_file(path), "text");
    EXPECT_EQ(os_file_write_bin(path.c_str(), "\0\1\2", 3), 0);
    // The length is given because the data starts with a zero byte, at which a plain string
    // constructor would stop.
    EXPECT_EQ(read_file(path), std::string("\0\1\2", 3));
    // An empty text writes no item: -1, leaving an empty file.
    EXPECT_EQ(os_file_write_str(path.c_str(), ""), -1);
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(os_file_write_str(path.c_str(), nullptr), -1);
    // A device without room: the buffered data is lost at close.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(os_file_write_str("/dev/full", "text"), -1);
        EXPECT_EQ(os_file_write_bin("/dev/full", "bin", 3), -1);
    }
    // z.txt is a regular file, so the directory the path asks for cannot be made.
    EXPECT_EQ(os_file_write_str(dir.file("x/y/z.txt/under_a_file").c_str(), "t"), -1);
}

TEST(WholeFile, Copy) {
    TempDir dir;
    std::string data(9000, 'q');
    // A zero byte inside the data: a copy that handled it as text would end there.
    data[4095] = '\0';
    const std::string src = dir.file("a");
    ASSERT_TRUE(write_file(src, data));

    // A trailing slash marks the destination as a directory; it is created, and the source's last
    // name, a, is added to it.
    EXPECT_EQ(os_file_copy(src.c_str(), dir.file("new/dir/").c_str()), 0);
    EXPECT_EQ(read_file(dir.file("new/dir/a")), data);
    EXPECT_EQ(os_file_copy(src.c_str(), dir.file("b").c_str()), 0);
    EXPECT_EQ(read_file(dir.file("b")), data);
    std::string out;
    EXPECT_EQ(file_test::run("cmp '" + src + "' '" + dir.file("b") + "'", &out), 0);

    // Copying a file onto itself would empty it.
    EXPECT_EQ(os_file_copy(src.c_str(), src.c_str()), -1);
    // The same file by another route: the directory with a slash expands to the source's own path.
    EXPECT_EQ(os_file_copy(src.c_str(), (dir.path() + "/").c_str()), -1);
    EXPECT_EQ(read_file(src), data);

    EXPECT_EQ(os_file_copy(dir.file("missing").c_str(), dir.file("c").c_str()), -1);
    // A failed copy from a missing source must not leave an empty destination behind.
    EXPECT_NE(access(dir.file("c").c_str(), F_OK), 0);
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(os_file_copy(src.c_str(), "/dev/full"), -1);
    }
    // A source that cannot be read (a directory) fails rather than giving an
    // empty copy.
    EXPECT_EQ(os_file_copy(dir.file("new").c_str(), dir.file("d").c_str()), -1);
}

// The size of the file system that holds path, in bytes.
uint64_t stat_f_size(const std::string& path) {
    std::string out;
    EXPECT_EQ(file_test::run("stat -f -c '%b %S' '" + path + "'", &out), 0);
    unsigned long long blocks = 0;
    unsigned long long size = 0;
    EXPECT_EQ(sscanf(out.c_str(), "%llu %llu", &blocks, &size), 2);
    return blocks * size;
}

TEST(WholeFile, SaveSpaceCheckAsksTheFileSystem) {
    TempDir dir;
    const std::string path = dir.file("reserve");
    // A request for 0 bytes still creates the file.
    EXPECT_EQ(os_file_save_space_check(path.c_str(), 0), 0);
    EXPECT_EQ(read_file(path), "");  // made, empty
    EXPECT_EQ(os_file_save_space_check(path.c_str(), 1 << 20), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);  // the check leaves the file as it was

    // More than the whole file system: never free, whatever other programs
    // delete meanwhile.
    const uint64_t whole = stat_f_size(dir.path());
    errno = 0;
    EXPECT_EQ(os_file_save_space_check(path.c_str(), whole + (64ull << 20)), -1);
    EXPECT_EQ(errno, ENOSPC);
    // The largest request must also be refused; adding anything to it would wrap around to a small
    // number.
    EXPECT_EQ(os_file_save_space_check(path.c_str(), UINT64_MAX), -1);
    ASSERT_TRUE(write_file(path, std::string(100, 'x')));
    // Asks for less than the 100 bytes already present; the check must not cut the file down to
    // 50.
    EXPECT_EQ(os_file_save_space_check(path.c_str(), 50), 0);
    EXPECT_EQ(read_file(path).size(), 100u);
    EXPECT_EQ(os_file_save_space_check(dir.file("no/such/dir/f").c_str(), 1), -1);
}

TEST(WholeFile, DirSpaceCheck) {
    TempDir dir;
    char msg[OS_DIR_SPACE_MSG_SIZE] = "";
    EXPECT_EQ(os_dir_space_check(dir.file("f").c_str(), 0, msg), 0);
    // The directories do not exist, yet the check succeeds and so does not require them to be made
    // first.
    EXPECT_EQ(os_dir_space_check(dir.file("not/yet/made/f").c_str(), 4096, msg), 0);
    EXPECT_EQ(os_dir_space_check("relative_name", 1, msg), 0);
    // Three successful checks have left the message as it was.
    EXPECT_STREQ(msg, "");

    const std::string path = dir.file("f");
    // The result is 1 for too little room and 0 for enough, and the message is filled only in the
    // first case.
    EXPECT_EQ(os_dir_space_check(path.c_str(), UINT64_MAX, msg), 1);
    const std::string m = msg;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(m.rfind(dir.path() + "/ free=[", 0), 0u) << m;
    char need[32];
    str_human_size_buf(UINT64_MAX, 0, need, sizeof need);
    EXPECT_NE(m.find(std::string("]  need=[") + need + "] not enough space"), std::string::npos) << m;
}

TEST(WholeFile, ByteOrderMarks) {
    TempDir dir;
    const std::string path = dir.file("bom");
    FILE* f = fopen(path.c_str(), "wb+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_write_bom(f), 1);
    fputs("x", f);
    // A stream opened for update needs a repositioning between writing and reading. It also puts
    // the mark back in front of the reader.
    rewind(f);
    os_skip_bom(f);
    EXPECT_EQ(fgetc(f), 'x');
    fclose(f);

    // Text without a mark must not lose its first bytes: the position has to be 0 again after the
    // look ahead, even for files shorter than the mark.
    for (const char* content : {"ab", "abcdef", ""}) {
        ASSERT_TRUE(write_file(path, content));
        f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        os_skip_bom(f);
        EXPECT_EQ(ftell(f), 0) << content;
        EXPECT_EQ(fgetc(f), content[0] ? content[0] : EOF) << content;
        fclose(f);
    }
}

TEST(WholeFile, PathCopy) {
    char out[8] = "junk";
    EXPECT_STREQ(os_path_copy("/a/b", out, sizeof out), "/a/b");
    LogCapture cap;
    // A path that does not fit the 8 bytes gives an empty text and not a shortened path, which
    // could name a different file.
    EXPECT_STREQ(os_path_copy("/much/too/long", out, sizeof out), "");
}

}  // namespace
