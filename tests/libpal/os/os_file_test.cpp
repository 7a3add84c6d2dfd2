/*
 * Tests the file layer that sends each operation through a table of functions chosen by the name
 * being opened. It follows a name through preparation and table choice into an open handle, then
 * through reads, writes, controls and close. Sparse writing gets special attention, because the
 * handle must remember a file end that holes at the tail do not create by themselves. Real files
 * are checked with system calls and tools, while fake tables record the calls that reach them.
 * Some tests change process-wide tables or registrations, and the attribute and redirect tests put
 * those back.
 */
#include "libpal/os/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/file_test_fake.h"
#include "libpal/os/posix/os_file_posix.h"
#include "libpal/os/posix/os_stat.h"
#include "libpal/os/posix/os_verr.h"
#include "support/log_capture.h"

using namespace file_test;

namespace {

// Builds a list in which each item ends with a zero byte and one more zero ends the list.
// zz({"p"}) is therefore 3 bytes, and an empty list is a single zero.
std::string zz(std::initializer_list<const char*> items) {
    std::string list;
    for (const char* item : items) {
        list += item;
        list += '\0';
    }
    list += '\0';
    return list;
}

// ---- names and tables -----------------------------------------------------------------------

TEST(OsFileNames, TableChoice) {
    // The /dev/ prefix matches in other letter cases and with backslashes, but the device name
    // after it must match exactly: /Dev/zero finds its table, /dev/Null falls back to ordinary
    // files. A bare "null" has no prefix and is a file name.
    struct Case {
        const char* name;
        const char* table;
    } cases[] = {
        {"/dev/null", "null"},     {"/DEV/null", "null"},   {"\\dev\\null", "null"},
        {"/Dev/zero", "zero"},     {"/dev/Null", "file"},   {"/dev/", "file"},
        {"/dev/stdin", "stdin"},   {"/dev/stdout", "stdout"}, {"/dev/stderr", "stderr"},
        {"/dev/random", "random"}, {"/dev/file", "file"},   {"/dev/sda", "file"},
        {"/tmp/x", "file"},        {"null", "file"},
    };
    for (const auto& c : cases) EXPECT_STREQ(os_file_get_ops(c.name)->name, c.table) << c.name;
}

TEST(OsFileNames, Preparation) {
    // Too long for the output buffer. The row that uses it expects an empty name and not a
    // shortened one.
    const std::string long_name(5000, 'a');
    struct Case {
        const char* name;
        int no_fmt;
        const char* prepared;
    } cases[] = {
        {"file:///tmp/x", 0, "/tmp/x"},
        {"file:///tmp/x", 1, "/tmp/x"},
        {"C:\\dir\\x", 1, "C:/dir/x"},
        {"\\\\.\\PhysicalMemory", 0, "/dev/pmem"},
        {"\\\\.\\PhysicalMemory", 1, "/dev/pmem"},
        {"file:///?/C:/x", 1, "C:/x"},
        {"file:\\\\\\?\\C:\\x", 1, "C:/x"},
        {"  /a//b\\c ", 0, "/a/b/c"},
        {"/a//b", 1, "/a//b"},
        {long_name.c_str(), 0, ""},
    };
    for (const auto& c : cases) {
        char out[OS_FILE_NAME_MAX];
        EXPECT_STREQ(os_file_name_prepare(c.name, c.no_fmt, out), c.prepared) << c.name;
    }
    char small[8];
    // Unlike the full preparation, this step cuts a long result to fit: 7 characters plus the
    // terminator in 8 bytes.
    EXPECT_STREQ(path_strip_file_scheme("file://abcdefghij", small, sizeof small), "abcdefg");
    EXPECT_STREQ(path_strip_file_scheme("/x\\y", small, sizeof small), "/x/y");
}

// The second item selects the kind, and no second item means a plain path. An unknown letter, too
// many items and an empty list all give -1.
TEST(OsFileNames, NameListKinds) {
    struct Case {
        std::string list;
        int kind;
    } cases[] = {
        {zz({"p"}), 0},
        {zz({"p", "S", "n"}), 1},
        {zz({"p", "A"}), 2},
        {zz({"p", "X", "user.a"}), 3},
        {zz({"p", "Q", "n"}), -1},
        {zz({"p", "X", "a", "b"}), -1},
        {zz({}), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(os_file_name_kind(c.list.data()), c.kind);
}

// A list ends at its first empty item, whatever follows it: the form that
// the server's path check and the open both read a list in.
TEST(OsFileNames, NameListItemsEndAtTheFirstEmptyItem) {
    // The size covers the items, their zeros and the closing one: p, X and user.a take 2 + 2 + 7
    // bytes plus 1, which is 12. In the row with an empty second item the list ends after p, so
    // its size is 3 although more bytes follow.
    struct Case {
        std::string list;
        int count;
        size_t size;
    } cases[] = {
        {zz({"p"}), 1, 3},
        {zz({"p", "X", "user.a"}), 3, 12},
        {zz({"p", "", "X", "user.a"}), 1, 3},
        {zz({"p", "X", "", "user.a"}), 2, 5},
        {zz({"p", "X", "a", "b"}), -1, 0},
        {zz({}), 0, 1},
    };
    for (const auto& c : cases) {
        const char* items[OS_FILE_NAME_ITEMS] = {};
        size_t size = 0;
        EXPECT_EQ(os_file_name_items(c.list.data(), items, &size), c.count) << c.list.size();
        // The size is compared only for a valid list; a list with too many items makes no promise
        // about it here.
        if (c.count >= 0) {
            EXPECT_EQ(size, c.size);
        }
        if (c.count > 0) {
            EXPECT_STREQ(items[0], "p");
        }
    }
}

// ---- opening ----------------------------------------------------------------------------------

TEST(OsFileOpen, LocalFilesThroughSchemesAndBackslashes) {
    TempDir dir;
    const std::string path = dir.file("x");
    ASSERT_TRUE(write_file(path, "content"));
    std::string windows = path;
    for (char& c : windows) {
        if (c == '/') c = '\\';
    }
    // Three spellings of one path: with a scheme, with backslashes, and quoted with spaces around
    // it. Each must leave the same plain path in f->name.
    for (const std::string& name : {"file://" + path, windows, " \"" + path + "\" "}) {
        // The backslash name is opened without formatting, which shows that turning the separators
        // does not depend on it.
        os_file_t* f = os_file_open(name.c_str(), RO | ((name == windows) ? NAME_NO_FMT : 0));
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->ops, &g_os_local_file_ops);
        EXPECT_STREQ(f->name, path.c_str());
        // Keeps the descriptor from leaking into programs started by this process.
        EXPECT_TRUE(fcntl(os_file_fd(f), F_GETFD) & FD_CLOEXEC);
        char buf[16] = {};
        EXPECT_EQ(os_file_read(f, buf, sizeof buf), 7);
        EXPECT_STREQ(buf, "content");
        // os_file_close reports success as 1, whereas os_file_close_status, used further down,
        // reports it as 0.
        EXPECT_EQ(os_file_close(f), 1);
    }
}

TEST(OsFileOpen, FailuresLeaveErrnoAndTheErrorRecord) {
    TempDir dir;
    errno = 0;
    EXPECT_EQ(os_file_open(dir.file("missing").c_str(), RO), nullptr);
    EXPECT_EQ(errno, ENOENT);

    pl_err_t err = {};
    // The variant with an error record gives both a library code and the system's text for the
    // same failure.
    EXPECT_EQ(os_file_open2s(dir.file("missing").c_str(), RO, &err), nullptr);
    EXPECT_EQ(err.eno, VERR_FILE_NOT_FOUND);
    EXPECT_STREQ(err.emsg, strerror(ENOENT));

    struct Case {
        std::string list;
        int verr;
    } cases[] = {
        {zz({dir.file("p").c_str(), "S", "n"}), VERR_NOT_SUPPORTED},
        {zz({dir.file("p").c_str(), "A", "n"}), VERR_NOT_SUPPORTED},
        {zz({dir.file("p").c_str(), "Q"}), VERR_NOT_SUPPORTED},
        {zz({dir.file("p").c_str(), "X", "user.a", "more"}), VERR_INVALID_PARAMETER},
        {zz({}), VERR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so that a value left by the row before cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(os_file_open(c.list.data(), RO | NAME_ZZ_END), nullptr);
        // The library code has to reach errno in its POSIX form, so the expected value goes
        // through the same conversion.
        EXPECT_EQ(errno, verr_2_posix(c.verr));
    }
    // A name list of one item is a plain path.
    ASSERT_TRUE(write_file(dir.file("p"), "x"));
    const std::string one = zz({dir.file("p").c_str()});
    os_file_t* f = os_file_open(one.data(), RO | NAME_ZZ_END);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, dir.file("p").c_str());
    os_file_close(f);
}

TEST(OsFileOpen, WindowsAndPosixStyles) {
    TempDir dir;
    const std::string path = dir.file("w");
    os_file_t* f = os_file_create(path.c_str(), OS_NT_GENERIC_READ | OS_NT_GENERIC_WRITE, 0, OS_NT_CREATE_NEW, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write(f, "abc", 3), 3);
    EXPECT_EQ(os_file_close(f), 1);
    errno = 0;
    // The file now exists, and the create-new disposition must refuse it instead of opening it.
    EXPECT_EQ(os_file_create(path.c_str(), OS_NT_GENERIC_WRITE, 0, OS_NT_CREATE_NEW, 0), nullptr);
    EXPECT_EQ(errno, EEXIST);

    f = os_file_open_posix(path.c_str(), PL_O_RDWR | PL_O_APPEND, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fcntl(os_file_fd(f), F_GETFL) & (O_ACCMODE | O_APPEND), O_RDWR | O_APPEND);
    EXPECT_TRUE(fcntl(os_file_fd(f), F_GETFD) & FD_CLOEXEC);
    // The new handle starts at position 0, but append mode places the bytes at the end, giving
    // "abcde".
    EXPECT_EQ(os_file_write(f, "de", 2), 2);
    os_file_close(f);
    EXPECT_EQ(read_file(path), "abcde");

    // With the mask cleared, the mode on disk must be exactly the 0640 asked for. The old mask
    // returns right after the open.
    const mode_t old = umask(0);
    f = os_file_open_posix((dir.path() + "//p").c_str(), PL_O_WRONLY | PL_O_CREAT | PL_O_EXCL,
                           0640 | OS_FILE_MODE_NO_FMT);
    umask(old);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, (dir.path() + "//p").c_str());
    os_file_close(f);
    EXPECT_EQ(stat_of(dir.file("p")).st_mode & 07777, 0640u);

    // Tables without an open slot get the mapped flags through init.
    f = os_file_open_posix("/dev/zero", PL_O_RDONLY, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ops, &g_os_zero_file_ops);
    os_file_close(f);
}

TEST(OsFileOpen, DeviceTablesAndEmptySlots) {
    os_file_t* f = os_file_open("/dev/null", RW);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(reinterpret_cast<intptr_t>(os_file_handle(f)), 1);
    EXPECT_EQ(os_file_write(f, "abc", 3), 3);
    {
        LogCapture cap;
        char buf[4];
        // This table has no read function. The wrapper logs the failed check and returns -1
        // instead of calling through a null pointer.
        EXPECT_EQ(os_file_read(f, buf, sizeof buf), -1);
        EXPECT_TRUE(cap.contains("expr[ctx->ops->read]: chk_assert failed\n"));
        EXPECT_EQ(os_file_preadv(f, nullptr, 0, 0), -1);
        EXPECT_TRUE(cap.contains("expr[ctx->ops->preadv]: chk_assert failed\n"));
    }
    EXPECT_EQ(os_file_close(f), 1);

    f = os_file_open("/dev/zero", RO);
    ASSERT_NE(f, nullptr);
    {
        LogCapture cap;
        // The two forms report the same missing slot differently: os_file_fsync says failure with
        // 0, os_file_fsync_status with -1.
        EXPECT_EQ(os_file_fsync(f), 0);
        EXPECT_TRUE(cap.contains("expr[ctx->ops->sync]: chk_assert failed\n"));
        EXPECT_EQ(os_file_fsync_status(f), -1);
        EXPECT_EQ(os_file_ftruncate(f, 0), 0);
    }
    os_file_info_t info;
    ASSERT_EQ(os_file_get_info(f, &info), 1);
    EXPECT_EQ(info.type, OS_FILE_TYPE_CHR);
    EXPECT_EQ(os_file_sector_size(f), 512);
    EXPECT_EQ(os_file_close_status(f), 0);

    // A NULL handle fails in the style of each call: 0 for the control and the close, NULL for the
    // handle query.
    EXPECT_EQ(os_file_ioctl(nullptr, OS_FILE_GET_INFO, &info, sizeof info), 0);
    EXPECT_EQ(os_file_handle(nullptr), nullptr);
    EXPECT_EQ(os_file_close(nullptr), 0);
}

TEST(OsFileOpen, DeviceModelOnlyForLocalDeviceNodes) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("f"), pattern(100)));
    os_file_t* f = os_file_open(dir.file("f").c_str(), RO);
    ASSERT_NE(f, nullptr);
    os_file_info_t info;
    // Filled with a nonzero pattern, so an empty model afterwards proves that the call wrote the
    // field.
    memset(&info, 0x5a, sizeof info);
    ASSERT_EQ(os_file_get_info(f, &info), 1);
    EXPECT_EQ(info.type, OS_FILE_TYPE_REG);
    EXPECT_EQ(info.size, 100u);
    EXPECT_STREQ(info.model, "");
    EXPECT_EQ(os_file_get_info_status(f, &info), 0);
    pl_stat_t st = {};
    EXPECT_EQ(os_file_get_stat(f, &st), 1);
    EXPECT_EQ(st.len, 100u);
    os_file_close(f);

    // A registered table keeps the model it reports; no descriptor is read.
    FakeFile fake;
    // The pattern is set again so that the sector size below has to come from the fake's own
    // control.
    memset(&info, 0x5a, sizeof info);
    ASSERT_EQ(os_file_get_info(&fake.ctx, &info), 1);
    EXPECT_EQ(info.sector_size, 4096u);
    EXPECT_EQ(os_file_sector_size(&fake.ctx), 4096);
}

// ---- sparse mode --------------------------------------------------------------------------------

TEST(OsFileSparse, ModeNeedsWriteAccessAndStartsAtTheSize) {
    TempDir dir;
    const std::string path = dir.file("img");
    ASSERT_TRUE(write_file(path, pattern(5000)));
    // The open succeeds, but the sparse request is dropped, because a read-only handle cannot make
    // holes or extend the file.
    os_file_t* f = os_file_open(path.c_str(), RO | SPARSE_W);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sparse_mode, 0);
    os_file_close(f);

    f = os_file_open(path.c_str(), RW | SPARSE_W);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sparse_mode, 1);
    // Starts at the current size, not at 0: the existing 5000 bytes count as written when close
    // settles the file's length.
    EXPECT_EQ(f->sparse_end, 5000u);
    os_file_close(f);

    // Tables that keep no holes open normally.
    f = os_file_open("/dev/null", WO | SPARSE_W);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sparse_mode, 0);
    os_file_close(f);
}

TEST(OsFileSparse, ImageWrittenInSparseModeMatchesCp) {
    TempDir dir;
    const std::string dense = dir.file("dense");
    // Data at 0, a long gap, data, and zeros at the tail.
    const std::string image = pattern(65536) + std::string(4 << 20, '\0') + pattern(65536, 2) +
                              std::string(1 << 20, '\0');
    ASSERT_TRUE(write_file(dense, image));
    ASSERT_EQ(run("cp --sparse=always " + dense + " " + dir.file("theirs")), 0);

    const std::string ours = dir.file("ours");
    os_file_t* f = os_file_open(ours.c_str(), WO | CREAT | TRUNC | SPARSE_W);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->sparse_mode, 1);
    // Written in 1 MiB pieces, out of order.
    const size_t piece = 1 << 20;
    std::vector<size_t> order;
    // Inserting at the front reverses the order, so the tail is written first. There are six
    // pieces, the last of 131072 bytes, and the recorded end must not move back when lower offsets
    // follow.
    for (size_t off = 0; off < image.size(); off += piece) order.insert(order.begin(), off);
    for (size_t off : order) {
        const size_t n = std::min(piece, image.size() - off);
        EXPECT_EQ(os_file_pwrit(f, image.data() + off, n, off), static_cast<int64_t>(n));
    }
    EXPECT_EQ(f->sparse_end, image.size());
    EXPECT_EQ(os_file_close(f), 1);

    EXPECT_EQ(run("cmp " + ours + " " + dense), 0);
    EXPECT_EQ(stat_of(ours).st_size, static_cast<off_t>(image.size()));
    // Equal contents would also hold for a file without holes, so the allocated blocks and the
    // data ranges are compared with cp's result as well.
    EXPECT_EQ(stat_of(ours).st_blocks, stat_of(dir.file("theirs")).st_blocks);
    EXPECT_EQ(data_ranges(ours), data_ranges(dir.file("theirs")));
}

TEST(OsFileSparse, EndFollowsEveryWriteAndTruncate) {
    TempDir dir;
    const std::string path = dir.file("img");
    const std::string data = pattern(1000);
    const std::string zeros(65536, '\0');

    // A client's truncate is not undone at close.
    os_file_t* f = os_file_open(path.c_str(), RW | CREAT | SPARSE_W);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_pwrit(f, data.data(), data.size(), 100000), 1000);
    // The write had moved the end to 101000. The truncate has to lower the recorded end too, or
    // close would stretch the file back.
    EXPECT_EQ(os_file_ftruncate(f, 50000), 1);
    EXPECT_EQ(f->sparse_end, 50000u);
    os_file_close(f);
    EXPECT_EQ(stat_of(path).st_size, 50000);

    // Writes through the position extend the end; close keeps them.
    f = os_file_open(path.c_str(), RW | SPARSE_W);
    ASSERT_NE(f, nullptr);
    {
        LogCapture cap;
        // Position-based writing is accepted in sparse mode, though it logs a warning. The end
        // follows the position: 200000 + 1000.
        EXPECT_EQ(os_file_seek(f, 200000, SEEK_SET), 200000);
        EXPECT_EQ(os_file_write(f, data.data(), data.size()), 1000);
        EXPECT_TRUE(cap.contains("sparse_mode, maybe bug!"));
        EXPECT_EQ(f->sparse_end, 201000u);
        os_iovec_t list[1] = {{const_cast<char*>(data.data()), data.size()}};
        // The vectored form has to move the end as well, here to 301000.
        EXPECT_EQ(os_file_pwritv(f, list, 1, 300000), 1000);
        EXPECT_EQ(f->sparse_end, 301000u);
    }
    // Trailing zeros become a hole; close extends the file over it.
    EXPECT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), 400000), 65536);
    // 400000 + 65536. The end counts the zeros although no data was stored for them.
    EXPECT_EQ(f->sparse_end, 465536u);
    EXPECT_EQ(os_file_close(f), 1);
    const std::string back = read_file(path);
    ASSERT_EQ(back.size(), 465536u);
    EXPECT_EQ(back.substr(200000, 1000), data);
    EXPECT_EQ(back.substr(300000, 1000), data);
    // The region from the last data up to the end must read as zeros.
    EXPECT_EQ(back.find_first_not_of('\0', 301000), std::string::npos);

    // Data another handle appended is not cut by the sparse handle's close.
    f = os_file_open(path.c_str(), RW | SPARSE_W);
    ASSERT_NE(f, nullptr);
    os_file_t* other = os_file_open(path.c_str(), RW);
    ASSERT_NE(other, nullptr);
    // Ends at 601000, while the sparse handle still remembers 465536. Close may only extend the
    // file; setting it to the remembered end would drop these bytes.
    EXPECT_EQ(os_file_pwrit(other, data.data(), data.size(), 600000), 1000);
    os_file_close(other);
    os_file_close(f);
    EXPECT_EQ(stat_of(path).st_size, 601000);
}

TEST(OsFileSparse, OffsetMinusOneIsRefused) {
    FakeFile fake;
    fake.ctx.sparse_mode = 1;
    LogCapture cap;
    // UINT64_MAX is -1 as a signed offset. Counting an end from it would wrap, so the call is
    // refused before it reaches the table, as the empty event list shows.
    EXPECT_EQ(os_file_pwrit(&fake.ctx, "abc", 3, UINT64_MAX), -1);
    EXPECT_TRUE(cap.contains("sparse off=-1 not support!"));
    EXPECT_TRUE(fake.events().empty());

    // The end only grows on a write; a failed write leaves it.
    fake.fail_write = true;
    // The write would have ended at 13; since it failed, the end stays 0 and close has nothing to
    // extend.
    EXPECT_EQ(os_file_pwrit(&fake.ctx, "abc", 3, 10), -1);
    EXPECT_EQ(fake.ctx.sparse_end, 0u);
}

TEST(OsFileSparse, CloseExtendsThenSyncsBeforeExit) {
    auto* fake = new FakeFile;  // the record's memory is the fake's own; close frees only a copy
    // os_file_close releases the record and its name, so both come from the library's allocator
    // and the fake's own context is only copied.
    os_file_t* f = static_cast<os_file_t*>(os_malloc0(sizeof(os_file_t)));
    *f = fake->ctx;
    f->name = os_strdup("fake-name");
    f->sparse_mode = 1;
    const std::string zeros(65536, '\0');
    EXPECT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), 4096), 65536);
    EXPECT_EQ(os_file_close(f), 1);
    // The zeros reach the table as a hole at 4096, then close sets the length to 4096 + 65536 =
    // 69632 and syncs. The sync has to come after the truncate to cover the new length, and both
    // need the handle still open.
    const std::vector<FakeEvent> want = {{'h', 4096, 65536}, {'t', 69632, 0}, {'s', 0, 0}};
    EXPECT_EQ(fake->events(), want);
    EXPECT_EQ(fake->exits, 1);
    delete fake;
}

// ---- controls and helpers ----------------------------------------------------------------------

TEST(OsFileControls, TimeoutsAreClamped) {
    struct Case {
        int ms;
        uint32_t sent;
        const char* log;
    } cases[] = {
        {1999, 2000, "timeout=1s fix=2s error: too short\n"},
        {-5, 2000, "timeout=0s fix=2s error: too short\n"},
        {2000, 2000, nullptr},
        {600000, 600000, nullptr},
        {600001, 600000, "timeout=600s fix=600s error: too long\n"},
    };
    for (const auto& c : cases) {
        FakeFile fake;
        LogCapture cap;
        EXPECT_EQ(os_file_set_read_timeout(&fake.ctx, c.ms), 1);
        EXPECT_EQ(os_file_set_write_timeout(&fake.ctx, c.ms), 1);
        ASSERT_EQ(fake.controls.size(), 2u);
        EXPECT_EQ(fake.controls[0], std::make_pair(int{OS_FILE_SET_READ_TIMEOUT}, c.sent));
        EXPECT_EQ(fake.controls[1], std::make_pair(int{OS_FILE_SET_WRITE_TIMEOUT}, c.sent));
        if (c.log) {
            EXPECT_TRUE(cap.contains(c.log)) << c.ms;
        } else {
            // Both limits belong to the range, so those rows must not log anything.
            EXPECT_FALSE(cap.contains("timeout=")) << c.ms;
        }
    }
}

TEST(OsFileControls, WrappersReachTheLocalTable) {
    TempDir dir;
    const std::string path = dir.file("f");
    ASSERT_TRUE(write_file(path, pattern(8192)));
    os_file_t* f = os_file_open(path.c_str(), RW);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_is_sparse(f), 1);
    // The first 4096 bytes become zeros while the length stays, which os_file_size confirms
    // further down with 8192.
    EXPECT_EQ(os_file_punch_hole(f, 0, 0, 4096), 1);
    EXPECT_EQ(read_file(path).substr(0, 4096), std::string(4096, '\0'));
    // The third value is the modification time; the zeros around it are not checked here.
    os_file_times_t t = {0, 0, 1234, 0, 0, 0};
    EXPECT_EQ(os_file_set_times(f, &t), 1);
    EXPECT_EQ(stat_of(path).st_mtim.tv_sec, 1234);
    EXPECT_EQ(os_file_lock(f, OS_FILE_LOCK_EXCLUSIVE | OS_FILE_LOCK_NOWAIT, 0, 10), 1);
    EXPECT_EQ(os_file_lock(f, OS_FILE_LOCK_UNLOCK, 0, 10), 1);
    EXPECT_EQ(os_file_chmod(f, 0604), 1);
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0604u);
    // Giving a file to another user needs privilege on Linux, so this step succeeds only when the
    // test runs with it.
    EXPECT_EQ(os_file_chown(f, 77, 88), 1);
    EXPECT_EQ(stat_of(path).st_uid, 77u);
    errno = 0;
    // The local table does not offer renaming through a handle and says so with EPERM.
    EXPECT_EQ(os_file_set_name(f, "other", 0), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(os_file_get_sparse_ranges(f, nullptr), 0);
    EXPECT_EQ(os_file_size(f), 8192);
    EXPECT_EQ(os_file_seek(f, 100, SEEK_SET), 100);
    EXPECT_EQ(os_file_offset(f), 100);
    // Set by hand: the control classifies the calling thread's latest error, so no real input or
    // output failure is needed.
    errno = EIO;
    uint32_t cls = 0;
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_ERR_TYPE, &cls, 0), 1);
    EXPECT_EQ(cls, 1u);
    errno = ENOENT;
    EXPECT_EQ(os_file_last_verr(f), VERR_FILE_NOT_FOUND);
    pl_err_t err = {};
    errno = EACCES;
    // Returns 0 on success and fills the record from errno, pairing the library code with the
    // system's text.
    EXPECT_EQ(os_file_last_vperror(f, &err), 0);
    EXPECT_EQ(err.eno, VERR_ACCESS_DENIED);
    EXPECT_STREQ(err.emsg, strerror(EACCES));
    os_file_close(f);
}

TEST(OsFileControls, ErrorClasses) {
    // A code has meaning only together with its kind: 2 gives class 2 under kind 1, while ENOENT,
    // which is also 2 on Linux, gives class 3 under kind 2. Code 0 is class 0 under both.
    struct Case {
        int kind, code, cls;
    } cases[] = {
        {1, 0, 0}, {2, 0, 0},  {1, 55, 2}, {1, 2, 2},     {1, 23, 1},  {1, 1117, 1},
        {1, 5, 3}, {2, ENXIO, 2}, {2, EIO, 1}, {2, ENOENT, 3}, {0, EIO, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(os_err_class(c.kind, c.code), c.cls) << c.kind << "," << c.code;
}

TEST(OsFileControls, DeleteOnCloseRemovesTheFile) {
    TempDir dir;
    const std::string path = dir.file("gone");
    os_file_t* f = os_file_open(path.c_str(), RW | CREAT);
    ASSERT_NE(f, nullptr);
    // Only marks the handle. The file is removed when the handle is closed.
    EXPECT_EQ(os_file_set_delete_on_close(f, 1), 1);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(OsFileControls, SwapIoRedirectsAndRestores) {
    os_file_t* f = os_file_open("/dev/stdout", WO);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->ops, &g_os_stdout_file_ops);
    // Static, because a lambda that captures nothing can still reach it, and only such a lambda
    // converts to the plain function pointer the table holds.
    static std::string captured;
    captured.clear();
    auto writer = [](os_fh_t h, const void* buf, size_t len) -> int64_t {
        captured.append(static_cast<const char*>(buf), len);
        // Reports success only for handle 42, so the result 5 below proves that the handle was
        // swapped along with the function.
        return reinterpret_cast<intptr_t>(h) == 42 ? static_cast<int64_t>(len) : -1;
    };
    os_file_io_save_t save = {};
    EXPECT_EQ(os_file_swap_io(f, reinterpret_cast<os_fh_t>(intptr_t{42}), nullptr, writer, &save), 1);
    // The saved handle is the descriptor plus one: 2 stands for descriptor 1, as os_file_fd shows
    // after the restore.
    EXPECT_EQ(reinterpret_cast<intptr_t>(save.handle), 2);
    EXPECT_EQ(save.read, nullptr);
    EXPECT_EQ(os_file_write(f, "piped", 5), 5);
    EXPECT_EQ(captured, "piped");
    // The swap changed the shared output table, not just this handle, so it must be undone before
    // other code writes to standard output.
    EXPECT_EQ(os_file_swap_io(f, save.handle, save.read, save.writ, nullptr), 1);
    EXPECT_NE(g_os_stdout_file_ops.writ, nullptr);
    // The plus sign turns the lambda into a function pointer that can be compared with the table's
    // entry.
    EXPECT_NE(reinterpret_cast<void*>(g_os_stdout_file_ops.writ), reinterpret_cast<void*>(+writer));
    EXPECT_EQ(os_file_fd(f), 1);
    EXPECT_EQ(os_file_close(f), 1);
    // Closing the handle must leave the process's real standard output open.
    EXPECT_NE(fcntl(1, F_GETFD), -1);
}

// ---- registration -------------------------------------------------------------------------------

FakeFile& vdev_fake() {
    // One instance for the whole process, so that the test can compare a handle's address with it.
    static FakeFile fake;
    return fake;
}

os_fh_t vdev_init(const char*, os_file_flag_t) { return &vdev_fake(); }

const os_file_ops_t* vdev_ops() {
    // Copies the fake table and replaces only the name and the start function. Being static, it is
    // built once and keeps one address, which the pointer comparisons below rely on.
    static os_file_ops_t ops = [] {
        os_file_ops_t o = g_fake_file_ops;
        o.name = "vdev-test";
        o.init = vdev_init;
        return o;
    }();
    return &ops;
}

TEST(OsFileRegistry, MatchersComeFirstAndSlotsRunOut) {
    const os_vdev_match_t m = {"vdev-test",
                               [](const char* name) -> const os_file_ops_t* {
                                   // Compares the 10 characters of the prefix, colon included.
                                   // NULL means the name is not this matcher's, and the search
                                   // goes on, as the /dev/null check below shows.
                                   return strncmp(name, "vdev-test:", 10) == 0 ? vdev_ops() : nullptr;
                               },
                               {nullptr, nullptr}};
    ASSERT_EQ(os_file_register_vdev(&m), 0);
    EXPECT_EQ(os_file_get_ops("vdev-test:disk0"), vdev_ops());
    EXPECT_EQ(os_file_get_ops("/dev/null"), &g_os_null_file_ops);

    os_file_t* f = os_file_open("vdev-test:disk0", RW | SPARSE_W);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->handle, &vdev_fake());
    // Sparse mode is available to a registered table too, not just to local files.
    EXPECT_EQ(f->sparse_mode, 1);
    EXPECT_EQ(os_file_close(f), 1);

    const os_vdev_match_t never = {"never", [](const char*) -> const os_file_ops_t* { return nullptr; }, {}};
    // Starts at 1 for the matcher registered above. The loop then fills the remaining slots, of
    // which there are at most four in all.
    int registered = 1;
    while (os_file_register_vdev(&never) == 0) ++registered;
    EXPECT_LE(registered, 4);
    EXPECT_EQ(os_file_register_vdev(&never), -1);
    // Running out of slots must not disturb the matcher that was registered first.
    EXPECT_EQ(os_file_get_ops("vdev-test:x"), vdev_ops());
}

// ---- attribute handles ----------------------------------------------------------------------------

struct AttrHandle {
    std::string path, kind, name;
    os_file_flag_t flags;
};

os_fh_t attr_open(const char* path, const char* kind, const char* name, os_file_flag_t flags) {
    // Reports an empty path the way a real open would, through errno and a NULL handle.
    if (!path || !*path) {
        errno = ENOENT;
        return nullptr;
    }
    return new AttrHandle{path, kind, name, flags};
}

int attr_exit(os_fh_t h) {
    // Pairs with the new in attr_open; without this exit function each opened attribute would leak
    // its record.
    delete static_cast<AttrHandle*>(h);
    return 1;
}

// Only the attribute open and the exit are provided. That is enough for the test, which opens and
// closes these handles without reading or writing.
const os_file_ops_t kAttrOps = {
    .name = "xattr",
    .init = nullptr,
    .create = nullptr,
    .open = nullptr,
    .open_attr = attr_open,
    .exit = attr_exit,
    .read = nullptr,
    .writ = nullptr,
    .pread = nullptr,
    .pwrit = nullptr,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = nullptr,
    .truncate = nullptr,
    .seek = nullptr,
    .offset = nullptr,
    .size = nullptr,
    .ioctl = nullptr,
};

TEST(OsFileAttr, NameListsOpenTheRegisteredAttributeTable) {
    TempDir dir;
    const std::string path = dir.file("p");
    ASSERT_TRUE(write_file(path, "file data"));
    const std::string list = zz({path.c_str(), "X", "user.a"});

    // Registering returns the table that was active before. Passing NULL removes it, so the next
    // open must fail with EOPNOTSUPP; the old table is put back at the end.
    const os_file_ops_t* previous = os_file_register_xattr_ops(nullptr);
    errno = 0;
    EXPECT_EQ(os_file_open(list.data(), RO | NAME_ZZ_END), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);

    os_file_register_xattr_ops(&kAttrOps);
    os_file_t* f = os_file_open(list.data(), RO | NAME_ZZ_END);
    ASSERT_NE(f, nullptr);
    const auto* a = static_cast<const AttrHandle*>(f->handle);
    EXPECT_EQ(a->path, path);
    EXPECT_EQ(a->kind, "X");
    EXPECT_EQ(a->name, "user.a");
    // The flags arrive unchanged, including the one that marks the name as a list.
    EXPECT_EQ(a->flags, RO | NAME_ZZ_END);
    // The handle keeps the whole list, both closing zeros included. Comparing by length is needed
    // because a string comparison would stop after the path.
    EXPECT_EQ(memcmp(f->name, list.data(), list.size()), 0);
    EXPECT_EQ(os_file_close(f), 1);

    // Without an attribute name the table gets an empty text.
    const std::string bare = zz({path.c_str(), "X"});
    f = os_file_open(bare.data(), RO | NAME_ZZ_END);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(static_cast<const AttrHandle*>(f->handle)->name, "");
    os_file_close(f);

    // Delete-on-close removes the attribute, never the file.
    if (setxattr(path.c_str(), "user.a", "v", 1, 0) != 0) {
        // The skip leaves the function here, so the earlier table has to be restored on this path
        // as well.
        os_file_register_xattr_ops(previous);
        GTEST_SKIP() << "the file system under /tmp keeps no user attributes";
    }
    f = os_file_open(list.data(), WO | NAME_ZZ_END);
    ASSERT_NE(f, nullptr);
    // The attribute is deleted from the real file by the library, since attr_exit only frees its
    // record.
    os_file_set_delete_on_close(f, 1);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(read_file(path), "file data");
    char value[8];
    // The attribute is gone while the file's data, checked just before, is intact.
    EXPECT_EQ(getxattr(path.c_str(), "user.a", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
    os_file_register_xattr_ops(previous);
}

TEST(OsFileRemove, UnlinkAndRemove) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("a"), "x"));
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0700), 0);
    EXPECT_EQ(os_unlink(dir.file("a").c_str()), 0);
    EXPECT_EQ(os_unlink(dir.file("a").c_str()), -1);
    // os_unlink refuses a directory, while os_remove on the next line deletes an empty one.
    EXPECT_EQ(os_unlink(dir.file("d").c_str()), -1);
    EXPECT_EQ(os_remove(dir.file("d").c_str()), 0);
    ASSERT_TRUE(write_file(dir.file("b"), "x"));
    EXPECT_EQ(os_remove2(dir.file("b").c_str()), 0);
    EXPECT_EQ(os_remove(dir.file("b").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
