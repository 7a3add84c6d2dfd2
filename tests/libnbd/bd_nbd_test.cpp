// The nbd back end through the block layer, against nbdkit and the scripted
// server.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/c_seek.h"
#include "libnbd/nbd_test_util.h"
#include "libnbd/nbdcli.h"
#include "libpal/basic/verr.h"
#include "libpal/os/file_test_util.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

using nbd_test::Nbdkit;
using nbd_test::ScenarioPeer;

class NbdDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bd_drivers_init(nullptr);
        dir_ = new file_test::TempDir;
        kit_ = new Nbdkit({"--filter=log", "memory", "4M", "logfile=" + dir_->file("kit.log")});
        peer_ = new ScenarioPeer(dir_->path(), {"no_flush"});
        ASSERT_TRUE(kit_->ready());
        ASSERT_TRUE(peer_->ok());
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete kit_;
        delete dir_;
    }

    LogCapture log_;
    Watchdog dog_{60};
    static file_test::TempDir* dir_;
    static Nbdkit* kit_;
    static ScenarioPeer* peer_;
};
file_test::TempDir* NbdDriver::dir_;
Nbdkit* NbdDriver::kit_;
ScenarioPeer* NbdDriver::peer_;

TEST_F(NbdDriver, SchemeIsComparedIgnoringCase) {
    for (const char* url : {"nbd://127.0.0.1:1/x", "NBD://127.0.0.1:1/x", "Nbd://h/"})
        EXPECT_STREQ("nbd", bd_driver_name_of(url)) << url;
    EXPECT_STRNE("nbd", bd_driver_name_of("nbdx://h/"));
}

TEST_F(NbdDriver, ExportOpensAsAFixedSizeDevice) {
    pl_err_t err{};
    bd_dev* dev = bd_open2s(kit_->url("/", "read_timeout=20").c_str(), RW, nullptr, &err);
    ASSERT_NE(nullptr, dev) << err.emsg;
    EXPECT_STREQ("nbd", bd_driver_name(dev));
    EXPECT_EQ(BD_DRV_NBD, bd_driver_id_of(dev));
    EXPECT_EQ(4u << 20, dev->size);
    EXPECT_EQ(BD_KIND_BDEV, dev->kind);
    EXPECT_EQ(512, dev->sector_size);
    bd_dev_info info{};
    ASSERT_EQ(0, bd_get_dev_info(dev, &info));
    EXPECT_STREQ("bdev", info.kind_name);
    std::string data = file_test::pattern(64 << 10, 5);
    ASSERT_EQ(static_cast<int>(data.size()), bd_pwrite(dev, data.data(), static_cast<uint32_t>(data.size()), 8192));
    EXPECT_EQ(0, bd_fsync(dev));
    std::string back(data.size(), '\0');
    ASSERT_EQ(static_cast<int>(back.size()), bd_pread(dev, back.data(), static_cast<uint32_t>(back.size()), 8192));
    EXPECT_TRUE(back == data);
    EXPECT_EQ(0, bd_close(dev));
}

// Truncate keeps the export's own size and refuses every other one, without
// a request (never a trim, which would discard data).
TEST_F(NbdDriver, TruncateOnlyKeepsTheSize) {
    pl_err_t err{};
    bd_dev* dev = bd_open2s(kit_->url().c_str(), RW, nullptr, &err);
    ASSERT_NE(nullptr, dev) << err.emsg;
    std::string data(4096, 'q');
    ASSERT_EQ(4096, bd_pwrite(dev, data.data(), 4096, 0));
    EXPECT_EQ(0, bd_ftruncate(dev, 4u << 20));
    EXPECT_EQ(-1, bd_ftruncate(dev, 0));
    EXPECT_EQ(VERR_NOT_SUPPORTED, bd_errno(dev));
    EXPECT_EQ(-1, bd_ftruncate(dev, 8u << 20));
    std::string back(4096, '\0');
    ASSERT_EQ(4096, bd_pread(dev, back.data(), 4096, 0));
    EXPECT_EQ(data, back);
    EXPECT_EQ(-1, bd_ioctl(dev, BD_IOCTL_GET_ZPARAM, back.data(), 64));
    EXPECT_EQ(VERR_NOT_SUPPORTED, bd_errno(dev));
    EXPECT_EQ(0, bd_close(dev));
    const std::string logged = file_test::read_file(dir_->file("kit.log"));
    EXPECT_NE(std::string::npos, logged.find("Write ")) << logged;
    EXPECT_EQ(std::string::npos, logged.find("Trim ")) << logged;
}

TEST_F(NbdDriver, SyncWithoutFlushSupportSendsNothing) {
    pl_err_t err{};
    bd_dev* dev = bd_open2s(peer_->url("no_flush").c_str(), RW, nullptr, &err);
    ASSERT_NE(nullptr, dev) << err.emsg;
    EXPECT_EQ(0, bd_fsync(dev));
    EXPECT_EQ(0, bd_close(dev));
    const std::string sent = peer_->sent("no_flush", 1);
    ASSERT_EQ(30u + 28u, sent.size());  // the option, then the disconnect
    EXPECT_EQ(NBD_CMD_DISC, static_cast<uint8_t>(sent[30 + 7]));
}

TEST_F(NbdDriver, ReadOnlyOpenRefusesWrites) {
    pl_err_t err{};
    bd_dev* dev = bd_open2s(kit_->url().c_str(), RO, nullptr, &err);
    ASSERT_NE(nullptr, dev) << err.emsg;
    char b[512] = {};
    EXPECT_GT(0, bd_pwrite(dev, b, sizeof b, 0));
    EXPECT_STREQ("nbd export is read-only", bd_errstr(dev));
    EXPECT_EQ(512, bd_pread(dev, b, sizeof b, 0));
    EXPECT_EQ(0, bd_close(dev));
}

TEST_F(NbdDriver, FailedOpenKeepsTheClientsError) {
    pl_err_t err{};
    const std::string url = "nbd://user:secret@127.0.0.1:" + std::to_string(nbd_test::free_port()) + "/x";
    EXPECT_EQ(nullptr, bd_open2s(url.c_str(), RW, nullptr, &err));
    EXPECT_EQ(VERR_CONN_REFUSED, err.eno) << err.emsg;
    EXPECT_FALSE(log_.contains("secret")) << log_.text();
}

}  // namespace
