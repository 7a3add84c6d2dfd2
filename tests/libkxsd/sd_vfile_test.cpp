// The server's handle layer on files, image files opened as devices, loop
// devices and directories, inside one session of the session pool.
#include "libkxsd/sd_vfile.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_stat.h"
#include "libkxsd/pool_session.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"
#include "support/thread_probe.h"

namespace {

using text_oracle::read_file;
using text_oracle::run_status;
using text_oracle::TempDir;
using text_oracle::write_file;

// Drives the handle layer through ctx_, the session that the base fixture provides: each test
// opens handles with vf_open or vf_opendir, runs operations on them and checks both the return
// value and the error record. A failed open reports into the caller's pl_err_t, a failed operation
// into the handle's own err, and a refused vf_get_os_handle2 into ctx_->err. Several tests leave
// handles open, so they stay in the session's lists until it ends. Order matters for the block
// layer: the first test needs it stopped, and the device tests start it with vf_init.
int open_fds() { return dir_entry_count("/proc/self/fd"); }

class VfileTest : public PoolSessionTest {
protected:
    void SetUp() override {
        PoolSessionTest::SetUp();
        // Each digit equals its own offset, so the bytes a read returns show where it started.
        write_file(path("f"), "0123456789");
    }
    // A failed open is a non-fatal failure here and still returns null, so a caller that uses the
    // handle must assert on it first. The handle belongs to the session and is not closed here.
    vf_t* open(const std::string& p, os_file_flag_t flags) {
        pl_err_t err{};
        vf_t* h = vf_open(ctx_, p.c_str(), flags, &err);
        EXPECT_NE(h, nullptr) << err.emsg;
        return h;
    }
};

// Runs first in a process of its own: the block layer is not started yet.
TEST_F(VfileTest, BdevBeforeTheServerStartedOpensAnOsFile) {
    // Stops the test if the block layer already runs in this process, since BDEV could then give a
    // device handle instead of a file.
    ASSERT_EQ(vf_block_mode(), 0);
    vf_t* h = open(path("f"), RO | BDEV);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->kind, VF_KIND_FILE);
}

TEST_F(VfileTest, FileOperations) {
    vf_t* h = open(path("f"), RW);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->kind, VF_KIND_FILE);
    EXPECT_EQ(std::string(vf_get_path(h)), path("f"));
    char buf[16] = {};
    EXPECT_EQ(vf_read(h, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(vf_pwrite(h, "ab", 2, 8), 2);
    // The write at 8 made the file "01234567ab". Sixteen bytes are asked for at 6, but only 4 lie
    // before the end at 10, so the count is short and no error.
    EXPECT_EQ(vf_pread(h, buf, 16, 6), 4);
    EXPECT_EQ(std::string(buf, 4), "67ab");
    // Mode 2 counts from the end: 10 - 1 = 9. The one-byte write then replaces the last byte,
    // which is why the size stays 10.
    EXPECT_EQ(vf_seek(h, -1, 2), 9);
    EXPECT_EQ(vf_write(h, "Z", 1), 1);
    EXPECT_EQ(vf_size(h), 10);
    EXPECT_EQ(vf_ftruncate(h, 4), 0);
    EXPECT_EQ(vf_fsync(h), 0);
    EXPECT_EQ(vf_flock(h, 2, 0, 4), 0);
    pl_stat_t st{};
    EXPECT_EQ(vf_fstat(h, &st), 0);
    os_file_info_t info{};
    EXPECT_EQ(vf_finfo(h, &info), 0);
    EXPECT_EQ(info.size, 4u);
    EXPECT_EQ(read_file(path("f")), "0123");
    EXPECT_EQ(std::string(vf_get_fh_path(h)), path("f"));
}

TEST_F(VfileTest, OpenFailuresLeaveNothing) {
    pl_err_t err{};
    EXPECT_EQ(vf_open(ctx_, path("missing").c_str(), RO, &err), nullptr);
    EXPECT_EQ(err.eno, VERR_FILE_NOT_FOUND);
    EXPECT_STREQ(err.func, "vf_open");
    EXPECT_EQ(vf_opendir(ctx_, path("missing").c_str(), "", 0, &err), nullptr);
    EXPECT_EQ(err.eno, VERR_FILE_NOT_FOUND);
    // Both lists are still empty, so a failed open leaves no half-made handle for the session to
    // close.
    EXPECT_EQ(ctx_->files.count + ctx_->dirs.count, 0u);
}

// Wire values are looked up in the session's own lists only.
TEST_F(VfileTest, HandlesAreFoundByTheirWireValue) {
    LogCapture log;
    std::set<uint32_t> ids;
    // All 64 handles stay open together, so the set reaches 64 only if no two live handles share a
    // value.
    for (int i = 0; i < 64; ++i) {
        vf_t* h = open(path("f"), RO);
        ASSERT_NE(h, nullptr);
        EXPECT_NE(h->id, 0u);
        ids.insert(h->id);
        EXPECT_EQ(vf_find(ctx_, h->id), h);
        EXPECT_EQ(vf_find(ctx_, (uint64_t{0xdead} << 32) | h->id), h) << "the high 32 bits are not used";
        EXPECT_EQ(vf_find_dir(ctx_, h->id), nullptr);
    }
    EXPECT_EQ(ids.size(), 64u);

    vf_t* h = static_cast<vf_t*>(ctx_->files.items[0]);
    // Copied before the close, because h must not be read afterwards and the stale value is needed
    // for the lookup below.
    const uint32_t id = h->id;
    char closed_path[OS_FILE_NAME_MAX];
    EXPECT_EQ(vf_close2(ctx_, h, closed_path), 0);
    EXPECT_EQ(std::string(closed_path), path("f"));
    // Drops whatever the lookups in the loop logged. The lookup of 0 has to come before the stale
    // one, whose log entry would otherwise hide whether 0 was silent.
    log.clear();
    EXPECT_EQ(vf_find(ctx_, 0), nullptr);
    EXPECT_FALSE(log.contains("invalid_handle")) << "0 is refused silently";
    EXPECT_EQ(vf_find(ctx_, id), nullptr);
    EXPECT_TRUE(log.contains("invalid_handle=")) << "a stale value is logged";

    sd_ctx* other = malloc_ctx();
    ASSERT_NE(other, nullptr);
    // The handle that was at index 0 has just been closed, so this relies on the list moving
    // another open handle into its place.
    const uint32_t mine = static_cast<vf_t*>(ctx_->files.items[0])->id;
    EXPECT_EQ(vf_find(other, mine), nullptr) << "another session's value finds nothing";
    ctx_free_fix(other);
}

// Operations on a directory handle fail with -4 and touch no file.
TEST_F(VfileTest, DirectoryHandleRefusesFileOperations) {
    pl_err_t err{};
    vf_t* d = vf_opendir(ctx_, dir_.path().c_str(), "", 0, &err);
    ASSERT_NE(d, nullptr) << err.emsg;
    EXPECT_EQ(d->kind, VF_KIND_DIR);
    EXPECT_EQ(std::string(vf_get_path(d)), dir_.path().string());
    char buf[4];
    os_file_info_t info;
    const std::function<int64_t()> ops[] = {
        [&] { return vf_read(d, buf, 4); },           [&] { return vf_pread(d, buf, 4, 0); },
        [&] { return vf_write(d, "x", 1); },          [&] { return vf_pwrite(d, "x", 1, 0); },
        [&] { return vf_seek(d, 0, 0); },             [&] { return vf_size(d); },
        [&] { return vf_fsync(d); },                  [&] { return vf_ftruncate(d, 0); },
        [&] { return vf_finfo(d, &info); },
    };
    for (const auto& op : ops) {
        // Cleared before each operation, so that every one has to set the code itself and cannot
        // pass on what the previous one left.
        d->err = {};
        EXPECT_EQ(op(), -1);
        EXPECT_EQ(d->err.eno, VERR_INVALID_HANDLE);
    }
    EXPECT_NE(vf_get_dir_handle2(ctx_, d), nullptr);
    EXPECT_EQ(vf_get_os_handle2(ctx_, d), nullptr);
    EXPECT_EQ(ctx_->err.eno, VERR_INVALID_HANDLE);
    EXPECT_STREQ(ctx_->err.func, "vf_get_os_handle2");
    // The refused close must leave the handle intact: the vf_closedir2 after it still has to find
    // and close it.
    EXPECT_EQ(vf_close2(ctx_, d, nullptr), -1) << "not a file handle of the session";
    EXPECT_EQ(vf_closedir2(ctx_, d, nullptr), 0);
}

// An image file opened with BDEV once the block layer runs: a device handle.
TEST_F(VfileTest, ImageFileAsDevice) {
    // Must come before the open: BDEV gives a device handle only once the block layer runs.
    vf_init();
    write_file(path("disk.img"), std::string(8192, 'd'));
    vf_t* h = open(path("disk.img"), RW | BDEV);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->kind, VF_KIND_BDEV);
    EXPECT_EQ(std::string(vf_get_path(h)), path("disk.img"));
    char buf[512];
    EXPECT_EQ(vf_pread(h, buf, sizeof buf, 512), 512);
    EXPECT_EQ(buf[0], 'd');
    EXPECT_EQ(vf_size(h), 8192);
    EXPECT_EQ(vf_seek(h, 1024, 0), 1024);
    // Only an absolute seek (mode 0) works on a device. Modes 1 and 2 are refused, and the message
    // carries the mode, as in "Unsupported bd_seek mode=2".
    for (int mode : {1, 2}) {
        EXPECT_EQ(vf_seek(h, 0, mode), -1);
        EXPECT_EQ(h->err.eno, VERR_INVALID_PARAMETER);
        EXPECT_EQ(std::string(h->err.emsg), "Unsupported bd_seek mode=" + std::to_string(mode));
    }
    // What a device does not offer.
    pl_stat_t st;
    os_file_times_t times{};
    // Wrapped to one signature so that a single loop checks them all; vf_get_fh_path returns a
    // pointer, so its null is turned into -1.
    const std::function<int64_t()> unsupported[] = {
        [&] { return vf_flock(h, 2, 0, 1); },
        [&] { return vf_fstat(h, &st); },
        [&] { return vf_futime(h, &times); },
        [&] { return vf_set_file_fstat(h, nullptr, 0); },
        [&] { return vf_get_fh_path(h) ? 0 : -1; },
    };
    for (const auto& op : unsupported) {
        h->err = {};
        EXPECT_EQ(op(), -1);
        EXPECT_EQ(h->err.eno, VERR_NOT_SUPPORTED);
        EXPECT_STREQ(pl_err_msg(&h->err), "Not supported.");
    }
    os_file_info_t info{};
    EXPECT_EQ(vf_finfo(h, &info), 0);
    EXPECT_EQ(info.size, 8192u);
    EXPECT_EQ(vf_ftruncate(h, 4096), 0);
    // Read through the file system and not the handle, to show that the new length reached the
    // image itself.
    EXPECT_EQ(read_file(path("disk.img")).size(), 4096u);

    // A device opened read-only refuses the new length with its error.
    vf_t* ro = open(path("disk.img"), RO | BDEV);
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(vf_ftruncate(ro, 512), -1);
    EXPECT_NE(ro->err.eno, 0);
    // This handle was opened after the cut to 4096, and the refused truncation must not change the
    // length it reports.
    EXPECT_EQ(vf_size(ro), 4096);
}

// A loop device over an image: the device handle reads what the image holds.
TEST_F(VfileTest, LoopDevice) {
    const std::string img = path("loop.img");
    std::string data(1 << 20, '\0');
    // The bytes step by 7 modulo 256 (1, 8, 15, ...), so a block of zeros or of one repeated byte
    // would not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
    write_file(img, data);
    std::string loop;
    // losetup runs only for root, and its output, the device name with a newline, lands in loop.
    // The newline is stripped before the name is used as a path.
    if (getuid() != 0 || run_status("losetup --find --show '" + img + "'", "", &loop) != 0)
        GTEST_SKIP() << "no loop device available (needs root and /dev/loop-control)";
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    vf_init();
    vf_t* h = open(loop, RO | BDEV);
    // A plain if and not an assertion: returning early would skip the detach below and leave the
    // loop device attached to the image.
    if (h) {
        EXPECT_EQ(h->kind, VF_KIND_BDEV);
        EXPECT_EQ(vf_size(h), static_cast<int64_t>(data.size()));
        std::string got(4096, '\0');
        EXPECT_EQ(vf_pread(h, got.data(), got.size(), 65536), 4096);
        EXPECT_EQ(got, data.substr(65536, 4096));
        // Closed here and not left to the session's end, so that the handle no longer holds the
        // device when it is detached.
        EXPECT_EQ(vf_close2(ctx_, h, nullptr), 0);
    }
    run_status("losetup -d " + loop);
}

// The end of a session closes every handle its client left open.
TEST_F(VfileTest, SessionEndClosesItsHandles) {
    // Taken before the first open and compared again at the end. Both counts are made the same
    // way, so a descriptor used by the counting itself cancels out.
    const int before = open_fds();
    for (int i = 0; i < 8; ++i) ASSERT_NE(open(path("f"), RO), nullptr);
    pl_err_t err{};
    ASSERT_NE(vf_opendir(ctx_, dir_.path().c_str(), "", 0, &err), nullptr);
    EXPECT_GT(open_fds(), before);
    char* dump = ctx_dump();
    ASSERT_NE(dump, nullptr);
    // Files are numbered from 0, so index 7 is the last of the eight opened above.
    EXPECT_NE(std::string(dump).find("ctx[0][7].file=[" + path("f") + "]"), std::string::npos) << dump;
    os_free(dump);
    EXPECT_EQ(ctx_free_fix(ctx_), 0);
    // The session is gone, so the pointer is cleared to keep later code from using or freeing it
    // again.
    ctx_ = nullptr;
    EXPECT_EQ(open_fds(), before);
}

}  // namespace
