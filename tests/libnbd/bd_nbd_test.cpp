// The nbd back end through the block layer, against nbdkit, the scripted
// server, and qemu-nbd serving a qcow2 image behind a relay that kills it at
// the close's flush.
#include <signal.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/c_seek.h"
#include "libnbd/nbd_test_util.h"
#include "libnbd/nbdcli.h"
#include "libpal/basic/verr.h"
#include "libpal/os/file_test_util.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/watchdog.h"

namespace {

using nbd_test::Nbdkit;
using nbd_test::ScenarioPeer;

// Closes a device also when an assertion ends the test early (a server
// waits for its connections before it ends).
struct DevClose {
    void operator()(bd_dev* d) const {
        if (d) bd_close(d);
    }
};
using Dev = std::unique_ptr<bd_dev, DevClose>;

class NbdDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bd_drivers_init(nullptr);
        dir_ = new file_test::TempDir;
        kit_ = new Nbdkit({"--filter=log", "memory", "4M", "logfile=" + dir_->file("kit.log")});
        // A file export whose size is not a whole number of sectors.
        odd_data_ = file_test::pattern(kOddSize, 9);
        file_test::write_file(dir_->file("odd.img"), odd_data_);
        odd_ = new Nbdkit({"--filter=log", "file", "file=" + dir_->file("odd.img"), "logfile=" + dir_->file("odd.log")});
        empty_ = new Nbdkit({"--filter=log", "memory", "0", "logfile=" + dir_->file("empty.log")});
        peer_ = new ScenarioPeer(dir_->path(), {"no_flush", "no_flush_write", "no_flush_hangup", "no_flush_chatter",
                                                "flush_error", "flush_error_once", "flush_full"});
        ASSERT_TRUE(kit_->ready());
        ASSERT_TRUE(odd_->ready());
        ASSERT_TRUE(empty_->ready());
        ASSERT_TRUE(peer_->ok());
    }
    static void TearDownTestSuite() {
        delete odd_;
        delete empty_;
        delete peer_;
        delete kit_;
        delete dir_;
    }

    // The odd export as nbdcopy reads it (its bytes) and as qemu-img
    // convert reads it (whole sectors, the last one completed with zeros).
    static std::string nbdcopy_view() {
        const std::string out = dir_->file("nbdcopy.bin");
        EXPECT_EQ(0, file_test::run("nbdcopy " + odd_->url() + " '" + out + "'"));
        return file_test::read_file(out);
    }
    static std::string qemu_img_view() {
        const std::string out = dir_->file("convert.raw");
        EXPECT_EQ(0, file_test::run("qemu-img convert -f raw -O raw " + odd_->url() + " '" + out + "'"));
        return file_test::read_file(out);
    }

    static constexpr size_t kOddSize = 1000;
    static std::string odd_data_;
    LogCapture log_;
    Watchdog dog_{60};
    static file_test::TempDir* dir_;
    static Nbdkit* kit_;
    static Nbdkit* odd_;
    static Nbdkit* empty_;
    static ScenarioPeer* peer_;
};
file_test::TempDir* NbdDriver::dir_;
Nbdkit* NbdDriver::kit_;
Nbdkit* NbdDriver::odd_;
Nbdkit* NbdDriver::empty_;
ScenarioPeer* NbdDriver::peer_;
std::string NbdDriver::odd_data_;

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

// The close answers whether what was written is on the server: an export
// without flush answers 0 while its connection is sound (every write's
// answer came, and nothing else), and sends no flush; a server that hung
// up after its last answer, or refuses the close's flush, makes the close
// fail, saying which.
TEST_F(NbdDriver, CloseAnswersWhetherTheWritesAreOnTheServer) {
    struct {
        const char* scenario;
        int want;
        int eno;
        const char* says;
    } const cases[] = {
        {"no_flush_write", 0, 0, ""},
        {"no_flush_hangup", -1, VERR_NET_RESET, "closed the connection"},
        {"no_flush_chatter", -1, VERR_NET_PROTOCOL, "sent what no request asked for"},
        {"flush_error", -1, VERR_DEV_IO_ERROR, "refused the flush (error 5: EIO"},
        {"flush_full", -1, VERR_DISK_FULL, "refused the flush (error 28: ENOSPC, No space left on device)"},
    };
    std::string data(4096, 'w');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        pl_err_t err{};
        bd_dev* dev = bd_open2s(peer_->url(c.scenario).c_str(), RW, nullptr, &err);
        ASSERT_NE(nullptr, dev) << err.emsg;
        ASSERT_EQ(4096, bd_pwrite(dev, data.data(), 4096, 0)) << bd_errstr(dev);
        // The server that hangs up has ended its side once its record is written.
        if (strcmp(c.scenario, "no_flush_hangup") == 0) {
            ASSERT_FALSE(peer_->sent(c.scenario, 1).empty());
        }
        pl_err_t close_err{};
        EXPECT_EQ(c.want, bd_close_errp(dev, &close_err)) << close_err.emsg;
        EXPECT_EQ(c.eno, close_err.eno) << close_err.emsg;
        EXPECT_NE(std::string::npos, std::string(close_err.emsg).find(c.says)) << close_err.emsg;
        if (c.want == 0) {
            EXPECT_EQ(30u + 28u + 4096u + 28u, peer_->sent(c.scenario, 1).size());  // no flush before the disconnect
        }
    }
}

// A sync the server refused: what it was for may be lost whatever a later
// flush answers, so later syncs and the close fail with its reason (the
// server here takes every flush after the first).
TEST_F(NbdDriver, ARefusedSyncFailsWhatFollows) {
    pl_err_t err{};
    bd_dev* dev = bd_open2s(peer_->url("flush_error_once").c_str(), RW, nullptr, &err);
    ASSERT_NE(nullptr, dev) << err.emsg;
    std::string data(4096, 's');
    ASSERT_EQ(4096, bd_pwrite(dev, data.data(), 4096, 0)) << bd_errstr(dev);
    const std::string said = "refused the flush (error 5: ";
    for (int sync = 0; sync < 2; ++sync) {
        EXPECT_EQ(-1, bd_fsync(dev));
        EXPECT_EQ(VERR_DEV_IO_ERROR, bd_errno(dev));
        EXPECT_NE(std::string::npos, std::string(bd_errstr(dev)).find(said)) << bd_errstr(dev);
    }
    pl_err_t close_err{};
    EXPECT_EQ(-1, bd_close_errp(dev, &close_err));
    EXPECT_EQ(VERR_DEV_IO_ERROR, close_err.eno);
    EXPECT_NE(std::string::npos, std::string(close_err.emsg).find(said)) << close_err.emsg;
}

TEST_F(NbdDriver, ReadOnlyOpenRefusesWrites) {
    pl_err_t err{};
    bd_dev* dev = bd_open2s(kit_->url().c_str(), RO, nullptr, &err);
    ASSERT_NE(nullptr, dev) << err.emsg;
    char b[512] = {};
    EXPECT_GT(0, bd_pwrite(dev, b, sizeof b, 0));
    EXPECT_EQ(VERR_WRITE_PROTECT, bd_errno(dev));
    EXPECT_STREQ("nbd export is read-only: it was opened for reading only; open it for writing (RW) to write", bd_errstr(dev));
    EXPECT_EQ(512, bd_pread(dev, b, sizeof b, 0));
    EXPECT_EQ(0, bd_close(dev));
}

// The whole-sector transfers of the layer on an export of 1,000 bytes: the
// server is asked only for bytes inside the export, so its last 488 bytes
// read as nbdcopy reads them, and the last sector as qemu-img reads it
// (completed with zeros).
TEST_F(NbdDriver, OddSizedExportReadsItsTail) {
    pl_err_t err{};
    Dev owner(bd_open2s(odd_->url().c_str(), RO, nullptr, &err));
    bd_dev* dev = owner.get();
    ASSERT_NE(nullptr, dev) << err.emsg;
    EXPECT_EQ(kOddSize, dev->size);
    const std::string bytes = nbdcopy_view(), sectors = qemu_img_view();
    ASSERT_EQ(kOddSize, bytes.size());
    ASSERT_EQ(1024u, sectors.size());
    std::string back(kOddSize, '\0');
    ASSERT_EQ(static_cast<int>(kOddSize), bd_pread(dev, back.data(), kOddSize, 0)) << bd_errstr(dev);
    EXPECT_TRUE(back == bytes);
    std::string sector(512, 'x');
    ASSERT_EQ(512, dev->drv->bdrv_read(dev, dev->handle, 512, sector.data(), 512)) << bd_errstr(dev);
    EXPECT_TRUE(sector == sectors.substr(512));
    EXPECT_EQ(0, dev->drv->bdrv_read(dev, dev->handle, 1024, sector.data(), 512));
    struct {
        uint64_t off;
        uint32_t len;
        int want;
    } const cases[] = {{990, 34, 34}, {1000, 24, 24}, {1024, 512, -1}};
    for (const auto& c : cases) {
        std::string got(c.len, 'x');
        EXPECT_EQ(c.want, bd_pread(dev, got.data(), c.len, c.off)) << c.off;
        if (c.want > 0) {
            EXPECT_TRUE(got == sectors.substr(c.off, c.len)) << c.off;
        }
    }
    EXPECT_EQ(0, bd_close(owner.release()));
}

// Writes that reach past the end of the 1,000-byte export: the bytes inside
// go to the server; past the end only the zeros that a read gives there are
// taken, and anything else is refused with nothing sent.
TEST_F(NbdDriver, OddSizedExportWritesOnlyInsideItsEnd) {
    pl_err_t err{};
    Dev owner(bd_open2s(odd_->url().c_str(), RW, nullptr, &err));
    bd_dev* dev = owner.get();
    ASSERT_NE(nullptr, dev) << err.emsg;
    struct {
        const char* name;
        uint64_t off;
        uint32_t len;
        uint32_t data;  // bytes of data, then zeros
        int want;
        int eno;  // the layer reports a refused read-modify-write of the sector as its own failure
    } const cases[] = {
        {"the last sector up to the end", 600, 400, 400, 400, 0},
        {"zeros past the end", 990, 20, 10, 20, 0},
        {"data past the end", 990, 20, 20, -1, VERR_GENERAL},
        {"a sector after the end", 1024, 512, 0, -1, VERR_DISK_FULL},
    };
    auto writes = [] {
        const std::string log = file_test::read_file(dir_->file("odd.log"));
        size_t n = 0;
        for (size_t at = log.find(" Write id="); at != std::string::npos; at = log.find(" Write id=", at + 1)) ++n;
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string want = nbdcopy_view();
        ASSERT_EQ(kOddSize, want.size());
        const size_t sent = writes();
        std::string data = std::string(c.data, static_cast<char>('a' + c.off % 26)) + std::string(c.len - c.data, '\0');
        ASSERT_EQ(c.want, bd_pwrite(dev, data.data(), c.len, c.off)) << bd_errstr(dev);
        if (c.want < 0) {
            EXPECT_EQ(c.eno, bd_errno(dev)) << bd_errstr(dev);
            EXPECT_EQ(sent, writes());
        } else {
            want.replace(c.off, std::min<size_t>(c.len, kOddSize - c.off), data, 0, kOddSize - c.off);
            std::string back(c.len, 'x');
            EXPECT_EQ(static_cast<int>(c.len), bd_pread(dev, back.data(), c.len, c.off));
            EXPECT_TRUE(back == data);
        }
        EXPECT_TRUE(nbdcopy_view() == want);
    }
    // The driver's own refusal of the last sector with data past the end.
    std::string sector(512, 'z');
    EXPECT_EQ(-1, dev->drv->bdrv_write(dev, dev->handle, 512, sector.data(), 512));
    EXPECT_EQ(VERR_DISK_FULL, bd_errno(dev)) << bd_errstr(dev);
    EXPECT_EQ(0, bd_close(owner.release()));
}

// An export of 0 bytes has none to read or write: the back end's read gives
// its end (which the layer, moving whole sectors, reports as a failed read)
// and a write is refused as past the end, neither sending a request (a
// server that answered one could hand over bytes the export does not have).
TEST_F(NbdDriver, EmptyExportHasNoBytes) {
    pl_err_t err{};
    Dev owner(bd_open2s(empty_->url().c_str(), RW, nullptr, &err));
    bd_dev* dev = owner.get();
    ASSERT_NE(nullptr, dev) << err.emsg;
    EXPECT_EQ(0u, dev->size);
    std::string buf(512, 'x');
    EXPECT_EQ(-1, bd_pread(dev, buf.data(), 512, 0));
    EXPECT_EQ(std::string(512, 'x'), buf);
    EXPECT_EQ(0, dev->drv->bdrv_read(dev, dev->handle, 0, buf.data(), 512)) << bd_errstr(dev);
    EXPECT_EQ(-1, dev->drv->bdrv_write(dev, dev->handle, 0, buf.data(), 512));
    EXPECT_EQ(VERR_DISK_FULL, bd_errno(dev)) << bd_errstr(dev);
    EXPECT_EQ(0, bd_close(owner.release()));
    const std::string log = file_test::read_file(dir_->file("empty.log"));
    EXPECT_EQ(std::string::npos, log.find(" Read id=")) << log;
    EXPECT_EQ(std::string::npos, log.find(" Write id=")) << log;
}

TEST_F(NbdDriver, FailedOpenKeepsTheClientsError) {
    pl_err_t err{};
    const std::string url = "nbd://user:secret@127.0.0.1:" + std::to_string(nbd_test::free_port()) + "/x";
    EXPECT_EQ(nullptr, bd_open2s(url.c_str(), RW, nullptr, &err));
    EXPECT_EQ(VERR_CONN_REFUSED, err.eno) << err.emsg;
    EXPECT_FALSE(log_.contains("secret")) << log_.text();
}

// qemu-nbd serving a fresh qcow2 image keeps the image's tables in its
// memory until a flush: killed (SIGKILL) before one, it leaves none of the
// writes it answered in the image. Each case writes 64 blocks through a
// relay (nbd_relay.py) to a qemu-nbd of its own, which is killed before
// the close, at the close's flush, right after the server answered it, or
// after the close; a close that answered 0 left every write in the image
// (qemu-img compare with a reference built from the writes), and a close
// whose writes may be lost answers an error.
class NbdClose : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bd_drivers_init(nullptr);
        dir_ = new file_test::TempDir;
    }
    static void TearDownTestSuite() { delete dir_; }

    // SIGKILL, never SIGTERM (which qemu-nbd answers with a flush), then
    // the end reaped.
    static void kill_server(PeerProcess& server) {
        if (server.pid() > 0) kill(server.pid(), SIGKILL);
        server.wait(60000);
    }

    LogCapture log_;
    Watchdog dog_{120};
    static file_test::TempDir* dir_;
};
file_test::TempDir* NbdClose::dir_;

// A close that fails because the server is gone answers -452, the code of
// a connection the server closed first, whether the client meets the
// server's end through the relay's close or, without one, as the system
// reports a connection whose other end died (EPIPE, ECONNRESET).
TEST_F(NbdClose, CloseAnswersZeroOnlyOnceTheFlushWasAnswered) {
    struct {
        const char* what;
        const char* relay;  // nbd_relay.py's action at the close's flush; NULL: the client connects to the server
        bool kill_first;    // the server killed after the writes, before the close
        int want;
    } const cases[] = {
        {"close, then the server killed", "pass", false, 0},
        {"the server killed before the close", "pass", true, -1},
        {"the server killed when the close's flush arrives", "kill_at_flush", false, -1},
        {"the server killed right after it answered the close's flush", "kill_after_flush", false, 0},
        {"the server, connected without a relay, killed before the close", nullptr, true, -1},
    };
    constexpr uint32_t kBlock = 4096, kBlocks = 64, kSize = 16u << 20;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string img = dir_->file("close" + std::to_string(i) + ".qcow2");
        file_test::tool("qemu-img create -q -f qcow2 " + img + " " + std::to_string(kSize));
        const int port = nbd_test::free_port();
        PeerProcess server({"qemu-nbd", "-t", "-e", "2", "-f", "qcow2", "-b", "127.0.0.1", "-p", std::to_string(port),
                            img});
        ASSERT_TRUE(nbd_test::wait_accepting(port, 15000));
        std::unique_ptr<PeerProcess> relay;
        std::string url = "nbd://127.0.0.1:" + std::to_string(port) + "/";
        if (c.relay) {
            relay = std::make_unique<PeerProcess>(std::vector<std::string>{
                "/usr/bin/python3", std::string(NBD_TEST_DIR) + "/nbd_relay.py", std::to_string(port), c.relay,
                std::to_string(server.pid())});
            const std::string said = relay->read_until("ready\n", 15000);
            ASSERT_NE(std::string::npos, said.find("ready\n")) << said;
            url = "nbd://127.0.0.1:" + said.substr(5, said.find('\n') - 5) + "/";
        }

        pl_err_t err{};
        bd_dev* dev = bd_open2s(url.c_str(), RW, nullptr, &err);
        ASSERT_NE(nullptr, dev) << err.emsg;
        std::string ref(kSize, '\0');
        for (uint32_t b = 0; b < kBlocks; ++b) {
            const uint64_t off = static_cast<uint64_t>(b) * (kSize / kBlocks) + (b % 7) * kBlock;
            std::string data = file_test::pattern(kBlock, 100 * static_cast<unsigned>(i) + b);
            ASSERT_EQ(static_cast<int>(kBlock), bd_pwrite(dev, data.data(), kBlock, off)) << bd_errstr(dev);
            ref.replace(off, kBlock, data);
        }
        if (c.kill_first) kill_server(server);
        pl_err_t close_err{};
        const int closed = bd_close_errp(dev, &close_err);
        kill_server(server);
        EXPECT_EQ(c.want, closed) << close_err.emsg;
        if (c.want < 0) {
            EXPECT_EQ(VERR_NET_RESET, close_err.eno) << close_err.emsg;
            EXPECT_NE(std::string::npos, std::string(close_err.emsg).find("closed the connection")) << close_err.emsg;
            EXPECT_NE(std::string::npos, std::string(close_err.emsg).find("may not be on")) << close_err.emsg;
        }
        if (c.relay && strcmp(c.relay, "pass") != 0) {
            EXPECT_NE(std::string::npos, relay->read_until("killed\n", 15000).find("flush\nkilled\n"));
        }
        // What the image holds as qemu reads it afresh.
        ASSERT_TRUE(file_test::write_file(img + ".ref", ref));
        std::string out;
        const int same = file_test::run("qemu-img compare -q -f qcow2 -F raw " + img + " " + img + ".ref 2>&1", &out);
        if (closed == 0) {
            EXPECT_EQ(0, same) << out;
        }
    }
}

}  // namespace
