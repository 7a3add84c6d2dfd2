/*
 * Exercises the POSIX file layer in four steps: flag conversions, the table of local-file
 * operations, the tables for standard streams and pseudo-devices, and the sparse writer with its
 * helpers. Results are compared with independent witnesses where possible: the kernel through stat
 * and fcntl, tools such as dd, cmp, cp and blockdev, and a second process for locks. Handles are
 * descriptors shifted by one, so the tests can wrap a raw descriptor or look at the one behind a
 * handle. Rejected arguments are checked twice, by the return value and by the text that reaches
 * the captured log. Chunking and error paths of the sparse writer run against a fake that records
 * each write and hole.
 */
#include "libpal/os/posix/os_file_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/os/posix/os_dev_info.h"
#include "libpal/os/posix/os_stat.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/os/file_test_fake.h"
#include "support/log_capture.h"

using namespace file_test;

namespace {

// A handle is the descriptor plus one, so descriptor 0 becomes 1 and stays distinct from the null
// handle that means failure. fd_of reverses this and must change together with it.
os_fh_t fh(int fd) { return reinterpret_cast<os_fh_t>(static_cast<intptr_t>(fd) + 1); }
int fd_of(os_fh_t h) { return static_cast<int>(reinterpret_cast<intptr_t>(h) - 1); }

// ---- flags ------------------------------------------------------------------------

TEST(OsFileFlags, NameTableHasTheTwentyTwoRowsInBitOrder) {
    ASSERT_EQ(g_os_file_flag_name_count, 22u);
    // Row i must hold exactly bit i, so the 22 rows cover bits 0 to 21 with no gap. Inserting a
    // row in the middle shifts every later row and fails here.
    for (size_t i = 0; i < g_os_file_flag_name_count; ++i) EXPECT_EQ(g_os_file_flag_names[i].code, 1 << i);
    EXPECT_STREQ(g_os_file_flag_names[17].name, "SPARSE_W");
    EXPECT_STREQ(g_os_file_flag_names[21].name, "NAME_NO_FMT");
}

TEST(OsFileFlags, TextWordsToFlags) {
    // Comma, dot and dash all separate words, and case does not matter. RO and RW do not add up:
    // the later word replaces the earlier one, so "rw-readonly" gives RO and "readonly,,rw" gives
    // RW. Empty words, as between two commas, are skipped without a warning.
    struct Case {
        const char* text;
        os_file_flag_t flags;
        bool warns;
    } cases[] = {
        {"rw,direct.Sparse", RW | DIRECT | SPARSE_W, false},
        {"rw-readonly", RO, false},
        {"readonly,,rw", RW, false},
        {"SYNC.vss-bdev", SYNC | BAK_VSS | BDEV, false},
        {"foo", 0, true},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row matters: the empty text follows "foo" and must show no
        // warning, which a capture shared by the loop could not tell.
        LogCapture cap;
        // The parser gets a non-const pointer, so each literal is first copied into a string that
        // may be written to.
        std::string text = c.text;
        EXPECT_EQ(os_sflag2pf(text.data()), c.flags) << c.text;
        EXPECT_EQ(cap.contains("not support"), c.warns) << c.text;
    }
    // An unknown word is reported by itself and does not spoil the rest: "rw,foo" still yields RW,
    // and the message names only "foo".
    LogCapture cap;
    std::string text = "rw,foo";
    EXPECT_EQ(os_sflag2pf(text.data()), RW);
    EXPECT_TRUE(cap.contains("flags=[foo] not support\n"));
}

TEST(OsFileFlags, FlagsToText) {
    struct Case {
        os_file_flag_t flags;
        const char* text;
    } cases[] = {
        {0, ""},
        {OS_FILE_FLAG_EXCL, ""},
        {RW | CREAT | SPARSE_W, "RW|CREAT|SPARSE_W"},
        {RO | NAME_NO_FMT | OS_FILE_FLAG_EXCL, "RO|NAME_NO_FMT"},
    };
    for (const auto& c : cases) {
        // The buffer starts with "old" so that flags without a name, such as 0 or a lone
        // OS_FILE_FLAG_EXCL, must produce an empty string and not leave earlier text in place.
        char buf[256] = "old";
        EXPECT_STREQ(os_pf2sflag(c.flags, buf, sizeof buf), c.text);
    }
}

TEST(OsFileFlags, PortableFlagsToNativeAndBack) {
    struct Case {
        pl_oflag_t portable;
        int native;
    } cases[] = {
        {PL_O_RDONLY, O_RDONLY},
        {PL_O_WRONLY, O_WRONLY},
        {PL_O_RDWR, O_RDWR},
        {PL_O_RDWR | PL_O_CREAT | PL_O_EXCL, O_RDWR | O_CREAT | O_EXCL},
        {PL_O_WRONLY | PL_O_APPEND | PL_O_TRUNC, O_WRONLY | O_APPEND | O_TRUNC},
        {PL_O_DIRECT | PL_O_NOFOLLOW | PL_O_NONBLOCK, O_DIRECT | O_NOFOLLOW | O_NONBLOCK},
        {PL_O_SYNC | PL_O_DIRECTORY | PL_O_CLOEXEC, O_SYNC | O_DIRECTORY | O_CLOEXEC},
    };
    // Rows in this table must convert without loss in both directions. Conversions that lose
    // information are checked separately below.
    for (const auto& c : cases) {
        EXPECT_EQ(os_pl_oflag2oflag(c.portable), c.native) << std::hex << c.portable;
        EXPECT_EQ(os_oflag2pl_oflag(c.native), c.portable) << std::hex << c.native;
    }
    // Access value 3 is neither read, write nor read-write, and falls back to read-only. O_DSYNC
    // widens to PL_O_SYNC, so a trip there and back would not return the same native flag.
    EXPECT_EQ(os_pl_oflag2oflag(3), O_RDONLY);
    EXPECT_EQ(os_oflag2pl_oflag(O_DSYNC), PL_O_SYNC);
    // What the kernel reports for a descriptor carries the large-file bit.
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os_oflag2pl_oflag(fcntl(fd, F_GETFL)) & PL_O_LARGEFILE, PL_O_LARGEFILE);
    close(fd);
}

TEST(OsFileFlags, PortableFlagsToFileFlags) {
    // PL_O_NOFOLLOW and PL_O_CLOEXEC have no counterpart here and are dropped, while PL_O_EXCL
    // survives. Access value 3 sets none of RO, WO and RW, unlike the native conversion above,
    // which picks read-only.
    struct Case {
        pl_oflag_t portable;
        os_file_flag_t flags;
    } cases[] = {
        {PL_O_RDONLY, RO},
        {PL_O_WRONLY | PL_O_APPEND, WO | APPEND},
        {PL_O_RDWR | PL_O_CREAT | PL_O_TRUNC, RW | CREAT | TRUNC},
        {3 | PL_O_DIRECT | PL_O_SYNC, DIRECT | SYNC},
        {PL_O_RDWR | PL_O_EXCL | PL_O_NOFOLLOW | PL_O_CLOEXEC, RW | OS_FILE_FLAG_EXCL},
    };
    for (const auto& c : cases) EXPECT_EQ(os_pl_oflag2pf(c.portable), c.flags) << std::hex << c.portable;
}

TEST(OsFileFlags, WindowsStyleAccessAndDisposition) {
    // Execute access counts as read, so execute with write gives RW. OS_NT_GENERIC_ALL adds no
    // access flag at all, leaving only what the disposition contributes. An unknown disposition
    // such as 9 adds nothing.
    struct Case {
        uint32_t access;
        uint32_t disposition;
        os_file_flag_t flags;
    } cases[] = {
        {OS_NT_GENERIC_READ, OS_NT_OPEN_EXISTING, RO},
        {OS_NT_GENERIC_EXECUTE | OS_NT_GENERIC_WRITE, OS_NT_OPEN_EXISTING, RW},
        {OS_NT_GENERIC_WRITE, OS_NT_CREATE_NEW, WO | CREAT | OS_FILE_FLAG_EXCL},
        {OS_NT_GENERIC_ALL, OS_NT_CREATE_ALWAYS, CREAT | TRUNC},
        {0, OS_NT_OPEN_ALWAYS, CREAT},
        {OS_NT_GENERIC_READ, OS_NT_TRUNCATE_EXISTING, RO | TRUNC},
        {OS_NT_GENERIC_READ, 9, RO},
    };
    for (const auto& c : cases) EXPECT_EQ(os_nt_flag2pf(c.access, c.disposition), c.flags);

    // A request counts as a write if any one of access, disposition or flags can change the file.
    // With read access, only disposition 3 without delete-on-close is harmless; dispositions 1, 2,
    // 4 and 5 are writes even though the access is read.
    struct WriteCase {
        uint32_t access, disposition, flags;
        int write;
    } writes[] = {
        {OS_NT_GENERIC_READ, 3, 0, 0},          {OS_NT_GENERIC_WRITE, 3, 0, 1},
        {OS_NT_GENERIC_ALL, 3, 0, 1},           {OS_NT_DELETE, 3, 0, 1},
        {OS_NT_WRITE_DAC, 3, 0, 1},             {OS_NT_WRITE_OWNER, 3, 0, 1},
        {OS_NT_GENERIC_READ, 1, 0, 1},          {OS_NT_GENERIC_READ, 2, 0, 1},
        {OS_NT_GENERIC_READ, 4, 0, 1},          {OS_NT_GENERIC_READ, 5, 0, 1},
        {OS_NT_GENERIC_READ, 3, OS_NT_FLAG_DELETE_ON_CLOSE, 1},
    };
    for (const auto& c : writes) EXPECT_EQ(os_nt_access_is_write(c.access, c.disposition, c.flags), c.write);

    // RO counts as read-only only when no RW or CREAT stands beside it. The answer errs towards
    // writing: RO | RW and 0 both count as writes, although the conversion in the next test opens
    // them with O_RDONLY.
    EXPECT_EQ(os_pf_is_write(RO), 0);
    EXPECT_EQ(os_pf_is_write(RO | SPARSE_W | SYNC), 0);
    EXPECT_EQ(os_pf_is_write(RO | RW), 1);
    EXPECT_EQ(os_pf_is_write(RO | CREAT), 1);
    EXPECT_EQ(os_pf_is_write(0), 1);
}

TEST(OsFileFlags, NativeFlagsOfFileFlags) {
    // When access flags are combined, RO wins over RW and so does WO; no access flag at all means
    // read-only. SPARSE_W, BDEV and SHREAD have no native bit and vanish.
    struct Case {
        os_file_flag_t flags;
        int native;
    } cases[] = {
        {RO | RW, O_RDONLY},
        {WO | RW, O_WRONLY},
        {RW | CREAT | OS_FILE_FLAG_EXCL, O_RDWR | O_CREAT | O_EXCL},
        {0, O_RDONLY},
        {WO | APPEND | TRUNC | SYNC | DIRECT, O_WRONLY | O_APPEND | O_TRUNC | O_SYNC | O_DIRECT},
        {RW | SPARSE_W | BDEV | SHREAD, O_RDWR},
    };
    // Large-file, non-blocking and close-on-exec are added to every result, so the rows list only
    // the part that depends on the input.
    for (const auto& c : cases)
        EXPECT_EQ(os_pf2oflag(c.flags), c.native | O_LARGEFILE | O_NONBLOCK | O_CLOEXEC) << std::hex << c.flags;
}

// ---- the "file" table -----------------------------------------------------------------

TEST(OsLocalFile, InitCreatesWith0644AndCloseOnExec) {
    TempDir dir;
    const std::string path = dir.file("new");
    // The kernel removes the umask bits from the requested mode, so a fixed umask makes 0644
    // independent of the environment. It is process-wide state and is restored before the
    // assertion, which could otherwise leave the test early with it still changed.
    const mode_t old = umask(022);
    os_fh_t h = os_local_file_init(path.c_str(), RW | CREAT);
    umask(old);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0644u);
    EXPECT_TRUE(fcntl(fd_of(h), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(os_local_file_exit(h), 1);

    // RO together with RW opens read-only.
    h = os_local_file_init(path.c_str(), RO | RW);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fcntl(fd_of(h), F_GETFL) & O_ACCMODE, O_RDONLY);
    // The open succeeded, so the refusal comes at the write: the kernel answers EBADF for a
    // descriptor not opened for writing.
    EXPECT_EQ(os_local_file_writ(h, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    os_local_file_exit(h);

    // errno is cleared first because successful calls need not reset it; a stale value could
    // otherwise pass for the expected one.
    errno = 0;
    EXPECT_EQ(os_local_file_init(dir.file("missing").c_str(), RW), nullptr);
    EXPECT_EQ(errno, ENOENT);
    LogCapture cap;
    EXPECT_EQ(os_local_file_init(nullptr, RW), nullptr);
    EXPECT_TRUE(cap.contains("expr[path]: chk_assert failed"));
}

TEST(OsLocalFile, CreateDispositions) {
    TempDir dir;
    const std::string path = dir.file("f");
    ASSERT_TRUE(write_file(path, "0123456789"));

    // Create-new fails on any existing name, even a directory, because exclusive creation checks
    // for the name before anything else. That gives EEXIST here and not an error about the path
    // being a directory.
    errno = 0;
    EXPECT_EQ(os_local_file_create(dir.path().c_str(), OS_NT_GENERIC_WRITE, 0, OS_NT_CREATE_NEW, 0), nullptr);
    EXPECT_EQ(errno, EEXIST);

    // Create-always on an existing file keeps the file but empties it, so its 10 bytes shrink to
    // 0.
    os_fh_t h = os_local_file_create(path.c_str(), OS_NT_GENERIC_WRITE, 0, OS_NT_CREATE_ALWAYS, 0);
    ASSERT_NE(h, nullptr);
    os_local_file_exit(h);
    EXPECT_EQ(stat_of(path).st_size, 0);

    h = os_local_file_create(dir.file("n").c_str(), OS_NT_GENERIC_READ | OS_NT_GENERIC_WRITE, 0,
                             OS_NT_CREATE_NEW, 0);
    ASSERT_NE(h, nullptr);
    os_local_file_exit(h);
    errno = 0;
    EXPECT_EQ(os_local_file_create(dir.file("absent").c_str(), OS_NT_GENERIC_READ, 0, OS_NT_OPEN_EXISTING, 0),
              nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// The same writes go to one file through the table and to another through dd, and cmp decides.
// This covers the gaps too: blocks never written, such as 1 and 2, must read as zeros in both
// files.
TEST(OsLocalFile, ReadsAndWritesMatchDd) {
    TempDir dir;
    const std::string ours = dir.file("ours");
    const std::string theirs = dir.file("theirs");
    const std::string block = pattern(4096, 7);
    ASSERT_TRUE(write_file(dir.file("block"), block));

    os_fh_t h = os_local_file_init(ours.c_str(), RW | CREAT);
    ASSERT_NE(h, nullptr);
    // Blocks at 3, 0 and 9 (positional), then one after the position.
    for (uint64_t b : {3, 0, 9}) {
        EXPECT_EQ(os_local_file_pwrit(h, block.data(), block.size(), b * 4096), 4096);
        // conv=notrunc is essential: without it the dd for block 0 would cut off block 3, which
        // was written one round earlier.
        ASSERT_EQ(run("dd if=" + dir.file("block") + " of=" + theirs +
                      " bs=4096 seek=" + std::to_string(b) + " conv=notrunc status=none"),
                  0);
    }
    // The positional writes above do not move the file position, so it is set explicitly. The
    // plain write then advances it from block 12 to 13, which is also the end of the file.
    EXPECT_EQ(os_local_file_seek(h, 12 * 4096, SEEK_SET), 12 * 4096);
    EXPECT_EQ(os_local_file_writ(h, block.data(), block.size()), 4096);
    EXPECT_EQ(os_local_file_offset(h), 13 * 4096);
    ASSERT_EQ(run("dd if=" + dir.file("block") + " of=" + theirs + " bs=4096 seek=12 conv=notrunc status=none"), 0);
    EXPECT_EQ(run("cmp -s " + ours + " " + theirs), 0);
    EXPECT_EQ(os_local_file_size(h), 13 * 4096);

    // Vector reads and writes at an offset leave the position alone.
    char a[100], b[200];
    // The 300 bytes are split in list order. Offset 9 * 4096 + 10 is byte 10 of a copy of the
    // block, so a receives block bytes 10 to 109 and b receives bytes 110 to 309.
    os_iovec_t list[2] = {{a, sizeof a}, {b, sizeof b}};
    EXPECT_EQ(os_local_file_preadv(h, list, 2, 9 * 4096 + 10), 300);
    EXPECT_EQ(memcmp(a, block.data() + 10, 100), 0);
    EXPECT_EQ(memcmp(b, block.data() + 110, 200), 0);
    EXPECT_EQ(os_local_file_offset(h), 13 * 4096);
    // Writes the bytes just read back at offset 1. The dd that follows copies this range from our
    // own file, so the later cmp only proves that nothing outside it changed; the pread is what
    // checks the content inside.
    EXPECT_EQ(os_local_file_pwritv(h, list, 2, 1), 300);
    EXPECT_EQ(os_local_file_offset(h), 13 * 4096);
    ASSERT_EQ(run("dd if=" + ours + " of=" + theirs + " bs=1 skip=1 seek=1 count=300 conv=notrunc status=none"), 0);
    char back[300];
    EXPECT_EQ(os_local_file_pread(h, back, sizeof back, 1), 300);
    EXPECT_EQ(memcmp(back, block.data() + 10, 100), 0);
    EXPECT_EQ(run("cmp -s " + ours + " " + theirs), 0);

    // Truncate, sync and exit report success as 1, whereas the transfer calls return a byte count
    // or -1.
    EXPECT_EQ(os_local_file_truncate(h, 5000), 1);
    EXPECT_EQ(os_local_file_size(h), 5000);
    EXPECT_EQ(os_local_file_sync(h), 1);

    LogCapture cap;
    // Bad arguments are turned away before any system call: transfers return -1 and exit returns
    // 0, each with a logged message that quotes the failed condition.
    EXPECT_EQ(os_local_file_readv(h, nullptr, 2), -1);
    EXPECT_TRUE(cap.contains("expr[file && list && size]: chk_assert failed"));
    EXPECT_EQ(os_local_file_read(h, nullptr, 1), -1);
    EXPECT_TRUE(cap.contains("expr[file && data]: chk_assert failed"));
    EXPECT_EQ(os_local_file_exit(h), 1);
    EXPECT_EQ(os_local_file_exit(nullptr), 0);
    EXPECT_TRUE(cap.contains("expr[file]: chk_assert failed"));
}

TEST(OsLocalFile, SizeOfEmptyFilesAndDevicesWithoutSize) {
    TempDir dir;
    const std::string empty = dir.file("empty");
    ASSERT_TRUE(write_file(empty, ""));
    os_fh_t h = os_local_file_init(empty.c_str(), RO);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(os_local_file_size(h), 0);
    EXPECT_EQ(os_local_file_sector_probe(h), 0);
    os_local_file_exit(h);

    // The probe counts whole 4096-byte blocks only.
    const std::string odd = dir.file("odd");
    // 10000 bytes hold two whole 4096-byte blocks plus 1808 bytes, so the probe answers 8192.
    ASSERT_TRUE(write_file(odd, pattern(10000)));
    int fd = open(odd.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The position is moved to 123 first to show that probing puts it back; a caller in the middle
    // of a read must not notice the probe.
    lseek(fd, 123, SEEK_SET);
    EXPECT_EQ(os_file_probe_size(fd), 8192);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 123);
    EXPECT_EQ(os_local_file_sector_probe(fh(fd)), 512);
    close(fd);

    // A device that reads everywhere has no end to find: 0, without the
    // offsets leaving their range.
    fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os_file_probe_size(fd), 0);
    EXPECT_EQ(os_local_file_size(fh(fd)), 0);
    close(fd);

    // A pipe has no size and no position.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // The failed seek on a pipe is reported as size 0, not -1. The stdout table further down
    // answers -1 for a pipe.
    EXPECT_EQ(os_local_file_size(fh(p[0])), 0);
    close(p[0]);
    close(p[1]);
}

TEST(OsLocalFile, BlockDeviceSizeAndInfoMatchBlockdev) {
    TempDir dir;
    const std::string image = dir.file("disk.img");
    ASSERT_EQ(run("truncate -s 9M " + image), 0);
    LoopDevice loop(image);
    // Setting up a loop device needs privileges, so a machine without them skips the test instead
    // of failing it.
    if (!loop.ok()) GTEST_SKIP() << "no loop device could be set up (losetup failed; needs root and /dev/loop-control)";
    std::string size_text, sector_text;
    // Size and sector size are taken from blockdev and not written as constants, so the test holds
    // for whatever sector size the loop device was given. stoll and stoi stop at the trailing
    // newline.
    ASSERT_EQ(run("blockdev --getsize64 " + loop.dev(), &size_text), 0);
    ASSERT_EQ(run("blockdev --getss " + loop.dev(), &sector_text), 0);

    os_fh_t h = os_local_file_init(loop.dev().c_str(), RO);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(os_local_file_size(h), std::stoll(size_text));
    os_file_info_t info;
    // Filling the struct with 0x5a first exposes any field the call leaves unset: a zero offset or
    // an empty model can then only come from the call itself.
    memset(&info, 0x5a, sizeof info);
    ASSERT_EQ(os_local_file_ioctl(h, OS_FILE_GET_INFO, &info, sizeof info), 1);
    EXPECT_EQ(info.type, OS_FILE_TYPE_BLK);
    EXPECT_EQ(info.size, static_cast<uint64_t>(std::stoll(size_text)));
    EXPECT_EQ(info.sector_size, static_cast<uint32_t>(std::stoi(sector_text)));
    EXPECT_EQ(info.offset, 0u);
    EXPECT_STREQ(info.model, "");
    // A loop device has no model source.
    char model[128] = "";
    EXPECT_EQ(os_dev_get_model(fd_of(h), model, sizeof model, loop.dev().c_str()), 0);
    EXPECT_STREQ(model, "");
    os_local_file_exit(h);
}

TEST(OsLocalFile, InfoAndStatOfRegularFile) {
    TempDir dir;
    const std::string path = dir.file("f");
    ASSERT_TRUE(write_file(path, pattern(5000)));
    os_fh_t h = os_local_file_init(path.c_str(), RW);
    ASSERT_NE(h, nullptr);
    // A position other than 0 shows that the info call reports the current offset and not a
    // constant.
    os_local_file_seek(h, 77, SEEK_SET);
    os_file_info_t info;
    memset(&info, 0x5a, sizeof info);
    ASSERT_EQ(os_local_file_ioctl(h, OS_FILE_GET_INFO, &info, sizeof info), 1);
    EXPECT_EQ(info.type, OS_FILE_TYPE_REG);
    EXPECT_EQ(info.size, 5000u);
    EXPECT_EQ(info.offset, 77u);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_STREQ(info.model, "");
    // The caller's size argument is checked: 100 is refused with 0, where the full struct size
    // succeeds.
    EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_GET_INFO, &info, 100), 0);

    pl_stat_t st = {};
    ASSERT_EQ(os_local_file_ioctl(h, OS_FILE_GET_STAT, &st, sizeof st), 1);
    EXPECT_EQ(st.len, 5000u);
    EXPECT_EQ(st.st_ino, static_cast<uint64_t>(stat_of(path).st_ino));

    // An eno of 0 means errno is not examined for that row. Codes the table does not handle, such
    // as 11 and 99, fail with EPERM, the same answer as for setting a name.
    struct CodeCase {
        int code;
        int result;
        int eno;
    } codes[] = {
        {OS_FILE_IS_SPARSE, 1, 0},
        {OS_FILE_SET_READ_TIMEOUT, 1, 0},
        {OS_FILE_SET_WRITE_TIMEOUT, 1, 0},
        {OS_FILE_SET_NAME, 0, EPERM},
        {11, 0, EPERM},
        {99, 0, EPERM},
    };
    for (const auto& c : codes) {
        uint32_t v = 5000;
        os_file_name_rec_t name = {"x", 0};
        errno = 0;
        EXPECT_EQ(os_local_file_ioctl(h, c.code, c.code == OS_FILE_SET_NAME ? static_cast<void*>(&name) : &v, 4),
                  c.result)
            << c.code;
        if (c.eno) {
            EXPECT_EQ(errno, c.eno) << c.code;
        }
    }
    LogCapture cap;
    EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_GET_SPARSE_RANGES, nullptr, 0), 0);
    EXPECT_TRUE(cap.contains("OS_FILE_GET_SPARSE_RANGES not imp!"));

    // The request classifies the errno left by an earlier failure, so nothing that might change
    // errno may come between this assignment and the call. ENXIO falls in class 2.
    errno = ENXIO;
    uint32_t cls = 0;
    EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_GET_ERR_TYPE, &cls, 0), 1);
    EXPECT_EQ(cls, 2u);

    // The mode travels in the pointer argument itself, not in memory it points to, so the size is
    // 0. The owner request below does take a pointer to a struct.
    EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_CHMOD, reinterpret_cast<void*>(uintptr_t{0600}), 0), 1);
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0600u);
    // Giving a file to another user needs privilege on Linux, so this part passes only when the
    // tests run with it.
    os_file_owner_t owner = {1234, 4321};
    EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_CHOWN, &owner, sizeof owner), 1);
    EXPECT_EQ(stat_of(path).st_uid, 1234u);
    EXPECT_EQ(stat_of(path).st_gid, 4321u);
    os_local_file_exit(h);
}

TEST(OsLocalFile, SetTimesLeavesZeroSecondsAlone) {
    TempDir dir;
    const std::string path = dir.file("f");
    ASSERT_TRUE(write_file(path, "x"));
    // Both starting times are non-zero and differ from the values set later, so a time left alone
    // can be told from one overwritten with zero.
    const struct timespec before[2] = {{5000, 0}, {6000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), before, 0), 0);
    os_fh_t h = os_local_file_init(path.c_str(), RW);
    ASSERT_NE(h, nullptr);

    // Access seconds of 0 mean "keep", so access time stays at 5000 while modification time
    // becomes 1000 s and 500 ns. The second call swaps the roles, and modification time must still
    // be 1000 from this one.
    os_file_times_t t = {0, 0, 1000, 500, 7, 7};
    EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_SET_TIMES, &t, sizeof t), 1);
    struct stat st = stat_of(path);
    EXPECT_EQ(st.st_atim.tv_sec, 5000);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);

    t = {2000, 0, 0, 0, 0, 0};
    EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_SET_TIMES, &t, sizeof t), 1);
    st = stat_of(path);
    EXPECT_EQ(st.st_atim.tv_sec, 2000);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    os_local_file_exit(h);
}

TEST(OsLocalFile, PunchHoleDeallocatesAndKeepsSize) {
    TempDir dir;
    const std::string path = dir.file("f");
    ASSERT_TRUE(write_file(path, pattern(3 * 65536)));
    os_fh_t h = os_local_file_init(path.c_str(), RW);
    ASSERT_NE(h, nullptr);
    // The middle third of a 196608-byte file is released. Size must not change, and data_ranges,
    // which yields offset and length pairs, must show data at 0 and at 131072 with a gap of 65536
    // between.
    os_file_range_t range = {0, 0, 65536, 65536};
    ASSERT_EQ(os_local_file_ioctl(h, OS_FILE_PUNCH_HOLE, &range, 0), 1);
    os_local_file_exit(h);
    EXPECT_EQ(stat_of(path).st_size, 3 * 65536);
    const auto ranges = data_ranges(path);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], std::make_pair(off_t{0}, off_t{65536}));
    EXPECT_EQ(ranges[1], std::make_pair(off_t{131072}, off_t{65536}));
    const std::string data = read_file(path);
    EXPECT_EQ(data.substr(65536, 65536), std::string(65536, '\0'));
}

// Byte-range locks against a second process (Python's fcntl.lockf).
TEST(OsLocalFile, LocksAgainstAnotherProcess) {
    TempDir dir;
    const std::string path = dir.file("locked");
    ASSERT_TRUE(write_file(path, std::string(4096, 'a')));
    const std::string holder = dir.file("holder.py");
    // Holds an exclusive lock on bytes 100..199 until its standard input closes.
    ASSERT_TRUE(write_file(holder,
                           "import fcntl, sys\n"
                           "f = open(sys.argv[1], 'r+')\n"
                           "fcntl.lockf(f, fcntl.LOCK_EX, 100, 100)\n"
                           "print('locked', flush=True)\n"
                           "sys.stdin.read()\n"));
    // Close-on-exec matters for the write end of to_child: if the child kept its own copy after
    // exec, its standard input would never reach end of file and it would hold the lock forever.
    // The dup2 copies on 0 and 1 do not inherit the flag and survive exec.
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        execl("/usr/bin/python3", "python3", holder.c_str(), path.c_str(), static_cast<char*>(nullptr));
        // If exec fails, the child must leave without running the parent's test framework code.
        // The parent then reads end of file, and the comparison with "locked" fails instead of
        // hanging.
        _exit(127);
    }
    close(to_child[0]);
    // The parent has to drop its own write end, or reading from a dead child would block instead
    // of returning end of file.
    close(from_child[1]);
    // Waiting for the whole line guarantees that the child holds its lock before the first request
    // is tried.
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && read(from_child[0], &c, 1) == 1) line += c;
    ASSERT_EQ(line, "locked\n");

    os_fh_t h = os_local_file_init(path.c_str(), RW);
    ASSERT_NE(h, nullptr);
    // The lock covers bytes 100 to 199. A request for 150 to 159 overlaps it, and length 0 reaches
    // to the end of the file and so overlaps too; both are refused with 0. Bytes 200 to 249 and 0
    // to 99 only touch the edges and succeed. The last row releases everything gained.
    struct Case {
        uint32_t mode;
        uint64_t off, len;
        int result;
    } cases[] = {
        {OS_FILE_LOCK_EXCLUSIVE | OS_FILE_LOCK_NOWAIT, 150, 10, 0},
        {OS_FILE_LOCK_SHARED | OS_FILE_LOCK_NOWAIT, 0, 0, 0},
        {OS_FILE_LOCK_EXCLUSIVE | OS_FILE_LOCK_NOWAIT, 200, 50, 1},
        {OS_FILE_LOCK_SHARED | OS_FILE_LOCK_NOWAIT, 0, 100, 1},
        {OS_FILE_LOCK_UNLOCK, 0, 0, 1},
    };
    for (const auto& c : cases) {
        os_file_lock_t lock = {c.mode, 0, c.off, c.len};
        EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_LOCK, &lock, sizeof lock), c.result) << c.mode << " " << c.off;
    }

    // Without the no-wait bit the call waits until the holder ends.
    std::thread release([&] {
        usleep(50 * 1000);
        close(to_child[1]);
    });
    os_file_lock_t lock = {OS_FILE_LOCK_EXCLUSIVE, 0, 120, 10};
    EXPECT_EQ(os_local_file_ioctl(h, OS_FILE_LOCK, &lock, sizeof lock), 1);
    release.join();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(from_child[0]);

    // Now our lock keeps the other process out.
    std::string out;
    // Byte 125 lies within our 120 to 129. With LOCK_NB Python raises an error instead of waiting,
    // which gives a non-zero exit status. The handle must stay open until then, since closing it
    // releases the lock.
    EXPECT_NE(run("/usr/bin/python3 -c \"import fcntl,sys; f=open('" + path +
                  "','r+'); fcntl.lockf(f, fcntl.LOCK_EX|fcntl.LOCK_NB, 1, 125)\" 2>/dev/null"),
              0);
    os_local_file_exit(h);
}

// ---- standard streams and devices --------------------------------------------------------------

TEST(OsStreamTables, StandardStreamsUseTheirDescriptorsAndNeverCloseThem) {
    // The value is the descriptor plus one: 1, 2 and 3. Operations a stream cannot do are null
    // entries in the table, so a caller has to test the pointer before using it.
    struct Case {
        os_file_ops_t* ops;
        intptr_t value;
        bool reads;
    } cases[] = {
        {&g_os_stdin_file_ops, 1, true},
        {&g_os_stdout_file_ops, 2, false},
        {&g_os_stderr_file_ops, 3, false},
    };
    for (const auto& c : cases) {
        os_fh_t h = c.ops->init("ignored", RW);
        EXPECT_EQ(reinterpret_cast<intptr_t>(h), c.value) << c.ops->name;
        EXPECT_EQ(c.ops->read != nullptr, c.reads);
        EXPECT_EQ(c.ops->pread != nullptr, c.reads);
        EXPECT_EQ(c.ops->writ != nullptr, !c.reads);
        EXPECT_EQ(c.ops->pwrit != nullptr, !c.reads);
        // Exit reports success but must leave the descriptor open, since the rest of the process
        // still uses it; the fcntl below confirms that it is still valid.
        EXPECT_EQ(c.ops->exit(h), 1);
        EXPECT_NE(fcntl(c.value - 1, F_GETFD), -1) << c.ops->name;
    }
    // Through a redirected handle value: a pipe in place of standard output.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // The functions act on the descriptor inside the handle and not on a fixed 0, 1 or 2, which
    // lets a pipe stand in for the real streams.
    EXPECT_EQ(g_os_stdout_file_ops.writ(fh(p[1]), "hello", 5), 5);
    char buf[8] = {};
    EXPECT_EQ(g_os_stdin_file_ops.read(fh(p[0]), buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(g_os_stdout_file_ops.size(fh(p[1])), -1);
    os_file_info_t info;
    memset(&info, 0x5a, sizeof info);
    EXPECT_EQ(g_os_stdout_file_ops.ioctl(fh(p[1]), OS_FILE_GET_INFO, &info, sizeof info), 1);
    // The answer is fixed for the table: the descriptor is a pipe, yet the type is reported as a
    // character device with 512-byte sectors and size 0.
    EXPECT_EQ(info.type, OS_FILE_TYPE_CHR);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_EQ(info.size, 0u);
    // Starting at 9 proves that the call stores the class, because the expected result for EIO is
    // 0.
    uint32_t cls = 9;
    errno = EIO;
    EXPECT_EQ(g_os_stdout_file_ops.ioctl(fh(p[1]), OS_FILE_GET_ERR_TYPE, &cls, 0), 1);
    EXPECT_EQ(cls, 0u);
    EXPECT_EQ(g_os_stdout_file_ops.ioctl(fh(p[1]), OS_FILE_IS_SPARSE, nullptr, 0), 0);
    close(p[0]);
    close(p[1]);

    LogCapture cap;
    EXPECT_EQ(g_os_stdout_file_ops.writ(nullptr, "x", 1), -1);
    EXPECT_TRUE(cap.contains("expr[h]: chk_assert failed"));
}

TEST(OsStreamTables, NullZeroRandomDevices) {
    struct Case {
        os_file_ops_t* ops;
        bool reads, writes, syncs;
    } cases[] = {
        {&g_os_null_file_ops, false, true, true},
        {&g_os_zero_file_ops, true, false, false},
        {&g_os_random_file_ops, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ops->name);
        os_fh_t h = c.ops->init("x", RO);
        EXPECT_EQ(reinterpret_cast<intptr_t>(h), 1);
        EXPECT_EQ(c.ops->read != nullptr, c.reads);
        EXPECT_EQ(c.ops->writ != nullptr, c.writes);
        EXPECT_EQ(c.ops->sync != nullptr, c.syncs);
        EXPECT_EQ(c.ops->truncate != nullptr, c.syncs);
        if (c.syncs) {
            EXPECT_EQ(c.ops->sync(h), 1);
            EXPECT_EQ(c.ops->truncate(h, 10), 1);
        }
        // The 0xaa filling ensures that zeros found later were put there by the device and not by
        // the vector's initial state.
        std::vector<unsigned char> buf(1000, 0xaa);
        if (c.writes) {
            EXPECT_EQ(c.ops->writ(h, buf.data(), buf.size()), 1000);
            EXPECT_EQ(c.ops->pwrit(h, buf.data(), buf.size(), 1 << 30), 1000);
        }
        if (c.reads) {
            EXPECT_EQ(c.ops->read(h, buf.data(), buf.size()), 1000);
            EXPECT_EQ(c.ops->pread(h, buf.data(), buf.size(), 77), 1000);
            // Counts the bytes left by the pread, which overwrote those of the read. All 1000 must
            // be zero for the zero device. Random data should hold about 1000 / 256, or 4, so a
            // limit of 100 leaves ample room against chance failures.
            const size_t zeros = std::count(buf.begin(), buf.end(), 0);
            if (c.ops == &g_os_zero_file_ops) {
                EXPECT_EQ(zeros, buf.size());
            } else {
                EXPECT_LT(zeros, buf.size() / 10);
            }
        }
        // These devices have no position: seeking to 100 is accepted but answers 0, and the offset
        // stays 0.
        EXPECT_EQ(c.ops->seek(h, 100, SEEK_SET), 0);
        EXPECT_EQ(c.ops->offset(h), 0);
        EXPECT_EQ(c.ops->size(h), 0);
        os_file_info_t info;
        memset(&info, 0x5a, sizeof info);
        EXPECT_EQ(c.ops->ioctl(h, OS_FILE_GET_INFO, &info, sizeof info), 1);
        EXPECT_EQ(info.type, OS_FILE_TYPE_CHR);
        EXPECT_EQ(info.size, 0u);
        EXPECT_EQ(info.offset, 0u);
        EXPECT_EQ(info.sector_size, 512u);
        EXPECT_EQ(c.ops->ioctl(h, OS_FILE_PUNCH_HOLE, nullptr, 0), 0);
        EXPECT_EQ(c.ops->exit(h), 1);

        LogCapture cap;
        EXPECT_EQ(c.ops->size(nullptr), 0);
        EXPECT_TRUE(cap.contains("expr[file]: chk_assert failed"));
    }
    LogCapture cap;
    EXPECT_EQ(g_os_random_file_ops.read(reinterpret_cast<os_fh_t>(1), nullptr, 4), -1);
    EXPECT_TRUE(cap.contains("expr[file && buf]: chk_assert failed"));
    EXPECT_EQ(g_os_zero_file_ops.pread(reinterpret_cast<os_fh_t>(1), nullptr, 4, 0), -1);
    EXPECT_TRUE(cap.contains("expr[file && data]: chk_assert failed"));
}

TEST(OsStreamTables, BuiltinTablesInLookupOrder) {
    const char* names[] = {"file", "stdin", "stdout", "stderr", "null", "zero", "random"};
    size_t i = 0;
    // The array ends with a null pointer. The assertion inside the loop stops before names is read
    // past its end if a table was added, and the check after the loop catches a missing one.
    for (os_file_ops_t* const* t = g_os_builtin_file_ops; *t; ++t, ++i) {
        ASSERT_LT(i, std::size(names));
        EXPECT_STREQ((*t)->name, names[i]);
    }
    EXPECT_EQ(i, std::size(names));
}

// ---- sparse writer and hole test ------------------------------------------------------------------

TEST(OsSparse, WriterTurnsZeroChunksIntoHolesInOrder) {
    FakeFile fake;
    // Chunks are 65536 bytes counted from the start of the buffer, not from file offset 0. With
    // offset 1000 the hole therefore begins at 66536, which is not a multiple of the chunk size.
    std::string buf = pattern(65536) + std::string(65536, '\0') + pattern(65536, 3);
    EXPECT_EQ(os_file_sparse_pwrit(&fake.ctx, fake_pwrit, fake.ctx.handle, buf.data(), buf.size(), 1000),
              3 * 65536);
    ASSERT_EQ(fake.events().size(), 3u);
    EXPECT_EQ(fake.events()[0], (FakeEvent{'w', 1000, 65536}));
    EXPECT_EQ(fake.events()[1], (FakeEvent{'h', 1000 + 65536, 65536}));
    EXPECT_EQ(fake.events()[2], (FakeEvent{'w', 1000 + 131072, 65536}));

    // 200 KiB of zeros: one hole; chunks count from the buffer's start, so a
    // partly zero last chunk is data.
    fake.clear();
    // 204800 is three chunks plus 8192 bytes. The short last chunk is all zeros as well, so it
    // joins the others in a single hole.
    buf.assign(204800, '\0');
    EXPECT_EQ(os_file_sparse_pwrit(&fake.ctx, fake_pwrit, fake.ctx.handle, buf.data(), buf.size(), 0), 204800);
    ASSERT_EQ(fake.events().size(), 1u);
    EXPECT_EQ(fake.events()[0], (FakeEvent{'h', 0, 204800}));

    fake.clear();
    // The last chunk has only 10 bytes, and the one non-zero byte at position 5 makes the whole
    // chunk data: all 10 are written, including the zeros around it.
    buf.assign(131072 + 10, '\0');
    buf[131072 + 5] = 'x';
    EXPECT_EQ(os_file_sparse_pwrit(&fake.ctx, fake_pwrit, fake.ctx.handle, buf.data(), buf.size(), 0), 131082);
    ASSERT_EQ(fake.events().size(), 2u);
    EXPECT_EQ(fake.events()[1], (FakeEvent{'w', 131072, 10}));

    fake.clear();
    EXPECT_EQ(os_file_sparse_pwrit(&fake.ctx, fake_pwrit, fake.ctx.handle, buf.data(), 0, 0), 0);
    EXPECT_TRUE(fake.events().empty());
}

TEST(OsSparse, WriterFallsBackToZerosAndStopsOnFailures) {
    FakeFile fake;
    const std::string buf = std::string(65536, '\0') + pattern(100);
    // The buffer is one zero chunk and 100 bytes of data, so complete success is 65636. EOPNOTSUPP
    // and ENOSYS mean the hole is impossible but the write is not. EIO returns -1 before the data
    // chunk is reached, hence no events.
    struct Case {
        int punch_errno;
        int64_t result;
        std::vector<FakeEvent> events;
    } cases[] = {
        // Holes cannot be punched: the zeros are written.
        {EOPNOTSUPP, 65636, {{'w', 0, 65536}, {'w', 65536, 100}}},
        {ENOSYS, 65636, {{'w', 0, 65536}, {'w', 65536, 100}}},
        // Any other failure ends the write.
        {EIO, -1, {}},
    };
    for (const auto& c : cases) {
        fake.clear();
        fake.punch_errno = c.punch_errno;
        EXPECT_EQ(os_file_sparse_pwrit(&fake.ctx, fake_pwrit, fake.ctx.handle, buf.data(), buf.size(), 0), c.result);
        EXPECT_EQ(fake.events(), c.events) << c.punch_errno;
    }
    // A short data write ends the walk with what was written.
    fake.clear();
    fake.punch_errno = 0;
    fake.short_write = 10;
    // With data first and zeros second, a single event proves that the hole is not punched after
    // the short write. Going on would leave a gap between the 10 bytes written and what follows.
    const std::string mixed = pattern(65536) + std::string(65536, '\0');
    EXPECT_EQ(os_file_sparse_pwrit(&fake.ctx, fake_pwrit, fake.ctx.handle, mixed.data(), mixed.size(), 0), 10);
    EXPECT_EQ(fake.events().size(), 1u);
    fake.short_write = 0;
    fake.fail_write = true;
    EXPECT_EQ(os_file_sparse_pwrit(&fake.ctx, fake_pwrit, fake.ctx.handle, mixed.data(), mixed.size(), 0), -1);
}

TEST(OsSparse, WriterMatchesCpSparseAlways) {
    TempDir dir;
    // An image: data, a 1 MiB gap, data not aligned to a chunk, zeros up to
    // a whole number of chunks.
    std::string image = pattern(100000, 5) + std::string(1 << 20, '\0') + pattern(70000, 6) +
                        std::string(288752, '\0');
    // 100000 + 1048576 + 70000 + 288752 is 1507328, exactly 23 chunks, so no short chunk at the
    // end blurs the comparison.
    ASSERT_EQ(image.size() % 65536, 0u);
    const std::string dense = dir.file("dense");
    ASSERT_TRUE(write_file(dense, image));
    const std::string ours = dir.file("ours");
    ASSERT_TRUE(write_file(ours, std::string(image.size(), 'z')));  // old data to punch out
    ASSERT_EQ(run("cp --sparse=always " + dense + " " + dir.file("theirs")), 0);

    os_fh_t h = os_local_file_init(ours.c_str(), RW);
    ASSERT_NE(h, nullptr);
    os_file_t ctx = {h, &g_os_local_file_ops, nullptr, 0, 0, 0, -1, nullptr};
    EXPECT_EQ(os_file_sparse_pwrit(&ctx, os_local_file_pwrit, h, image.data(), image.size(), 0),
              static_cast<int64_t>(image.size()));
    os_local_file_exit(h);
    EXPECT_EQ(run("cmp -s " + ours + " " + dense), 0);
    // Holes are whole 64 KiB chunks of the buffer, so every allocated range of
    // ours lies within a data chunk; cp finds holes at finer grain.
    const struct stat st_ours = stat_of(ours), st_theirs = stat_of(dir.file("theirs"));
    // Data touches chunks 0, 1, 17 and 18, so about 262144 bytes should be allocated, well under a
    // third of the image, which is 502442.
    EXPECT_LT(st_ours.st_blocks * 512, static_cast<blkcnt_t>(image.size()) / 3);
    EXPECT_GE(st_ours.st_blocks, st_theirs.st_blocks);
    for (const auto& [off, len] : data_ranges(ours)) {
        // Chunks 0 and 1 end at 131072. The second data run, 1148576 to 1218576, lies in chunks 17
        // and 18, which span 1114112 to 1245184.
        EXPECT_TRUE(off + len <= 131072 || (off >= 1114112 && off + len <= 1245184)) << off << "+" << len;
    }
}

TEST(OsSparse, ProbeUsesAnExclusiveTemporaryAndRemovesIt) {
    TempDir dir;
    const std::string target = dir.file("img");
    // The target does not exist yet, so the answer has to come from a temporary file. The empty
    // listing afterwards shows that neither that file nor the target was left behind.
    EXPECT_EQ(os_sparse_probe(target.c_str()), 1);  // ext4 or tmpfs under /tmp keep holes
    EXPECT_EQ(os_is_sparse_supported(target.c_str()), 1);
    std::string listing;
    run("ls -A " + dir.path(), &listing);
    EXPECT_EQ(listing, "");

    // A file that already holds holes answers without a probe file.
    ASSERT_EQ(run("truncate -s 1M " + target), 0);
    EXPECT_EQ(os_sparse_probe(target.c_str()), 1);
    run("ls -A " + dir.path(), &listing);
    EXPECT_EQ(listing, "img\n");

    // The probe separates "cannot tell" (-1) from its other answers, but os_is_sparse_supported
    // folds it into 0, so its callers see an unusable path as no support.
    EXPECT_EQ(os_sparse_probe(dir.file("no/such/dir/img").c_str()), -1);
    EXPECT_EQ(os_is_sparse_supported(dir.file("no/such/dir/img").c_str()), 0);
}

// ---- small services ---------------------------------------------------------------------------

TEST(OsDevModel, PhysicalMemoryNamesAndNonDevices) {
    // Names are matched whole: "/dev/ram" has a fixed model but "/dev/ram0" does not. The return
    // value is 0 in every row, even when a model was stored, so the buffer has to be examined.
    struct Case {
        const char* name;
        const char* model;
    } cases[] = {
        {"/dev/mem", "PhysicalMemory"},
        {"/dev/pmem", "PhysicalMemory"},
        {"/dev/ram", "PhysicalMemory"},
        {"/dev/ram0", ""},
        {"/etc/hostname", ""},
    };
    // One descriptor serves all rows, so differences in the result come from the name alone. The
    // open is not asserted, and the close below is guarded for the case that it failed.
    const int fd = open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    for (const auto& c : cases) {
        char model[128] = "";
        EXPECT_EQ(os_dev_get_model(fd, model, sizeof model, c.name), 0);
        EXPECT_STREQ(model, c.model) << c.name;
    }
    if (fd >= 0) close(fd);
}

TEST(OsFdLock, SharedLocksDoNotExcludeEachOtherWithinAProcess) {
    TempDir dir;
    const std::string path = dir.file("f");
    ASSERT_TRUE(write_file(path, "data"));
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // These helpers return 0 for success and -1 with errno for failure, unlike the table's lock
    // request, which returns 1 or 0. The second range overlaps the first, and both must be
    // granted.
    EXPECT_EQ(os_fd_lock(fd, 0x11, 0, 0), 0);
    EXPECT_EQ(os_fd_lock(fd, 0x12, 0, 10), 0);
    EXPECT_EQ(os_fd_unlock(fd, 0, 0, 0), 0);
    EXPECT_EQ(os_fd_lock(-1, 0x11, 0, 0), -1);
    EXPECT_EQ(errno, EBADF);
    close(fd);
}

}  // namespace
