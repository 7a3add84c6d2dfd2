// The remote-disk back end against our own server program on loopback (kxp
// and kxps, started once for the suite) and the Python stand-in server for
// other versions and broken records. Data is checked against the file on
// the server's side, hashes against sha256sum, md5sum and xxhsum, byte
// counts against a Python histogram.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/bd_job.h"
#include "libblock/block.h"
#include "libblock/c_seek.h"
#include "libblock/peers/peer_util.h"
#include "libkxsd/client/cli_peers.h"
#include "libnet/libnet.h"
#include "libpack/zcomp.h"
#include "libpal/basic/verr.h"
#include "libpal/vfile/file_hash.h"
#include "libssl/polarssl.h"
#include "support/log_capture.h"

using namespace cli_test;
using text_oracle::random_bytes;
using text_oracle::read_file;
using text_oracle::write_file;

namespace {

class DevEnv : public ::testing::Environment {
public:
    void SetUp() override {
        unsetenv("http_proxy");
        libssl_init();
        libnet_init();
        bd_drivers_init(nullptr);
    }
    void TearDown() override { bd_exit(); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DevEnv);

// carol's password is one no other text of a log holds.
constexpr const char* kSecret = "Zq9-secret-Zq9";
const std::string kUsers = std::string(kDefaultUsers) + "[carol]\npasswd=" + kSecret + "\nwrite_enable=1\n";

struct DevClose {
    void operator()(bd_dev* d) const {
        if (d) bd_close(d);
    }
};
using Dev = std::unique_ptr<bd_dev, DevClose>;

std::string sha_hex(const std::string& cmd, const std::string& path) {
    std::string out;
    text_oracle::run_status(cmd + " '" + path + "'", "", &out);
    return out.substr(0, out.find(' '));
}

class KxsdDev : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new RealServer({}, kUsers);
        server_->client_settings_here();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->log(); }

    // A new file on the server's side: its path.
    static std::string file(size_t size, unsigned seed) {
        const std::string p = server_->dir() + "/dev" + std::to_string(++n_);
        write_file(p, random_bytes(size, seed));
        return p;
    }
    // The device URL of a path on the server.
    static std::string url(const std::string& path, bool tls = false, const std::string& query = "pack=lz4",
                           const std::string& user = "alice:pw") {
        return server_->url(tls, "", user) + path + (query.empty() ? "" : "?" + query);
    }
    bd_dev* open(const std::string& u, os_file_flag_t flags = RW | BDEV) {
        err_ = {};
        return bd_open2s(u.c_str(), flags, nullptr, &err_);
    }
    static RealServer* server_;
    static int n_;
    pl_err_t err_{};
};
RealServer* KxsdDev::server_ = nullptr;
int KxsdDev::n_ = 0;

// ---- transfers and size

TEST_F(KxsdDev, ReadsAndWritesLandInTheServersFile) {
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name());
        const std::string p = file(1000000 + 77, 5);
        std::string want = read_file(p);
        Dev dev(open(url(p, t.tls, t.query())));
        ASSERT_TRUE(dev) << err_.eno << " " << pl_err_msg(&err_);
        EXPECT_STREQ(bd_driver_name(dev.get()), "kxsd");
        EXPECT_EQ(dev->kind, BD_KIND_FILE);
        EXPECT_EQ(bd_get_sector_size(dev.get()), 512);
        EXPECT_EQ(bd_size(dev.get()), want.size());
        struct Op {
            bool write;
            uint64_t off;
            uint32_t len;
            int got;  // the count the layer gives
        } const ops[] = {
            {false, 0, 4096, 4096},
            {false, 12345, 300000, 300000},  // several pieces of the connection's block size
            {false, want.size() - 10, 100, 10},
            {false, want.size(), 100, 0},
            {true, 100, 5000, 5000},
            {true, 700000, 250000, 250000},
            {true, want.size() - 3, 10, 10},  // grows the file
        };
        for (const Op& op : ops) {
            SCOPED_TRACE(std::to_string(op.off) + (op.write ? " write" : " read"));
            if (op.write) {
                std::string data = random_bytes(op.len, static_cast<unsigned>(op.off));
                ASSERT_EQ(bd_pwrite(dev.get(), data.data(), op.len, op.off), op.got) << bd_errstr(dev.get());
                if (want.size() < op.off + op.len) want.resize(op.off + op.len);
                want.replace(op.off, op.len, data);
                EXPECT_EQ(read_file(p), want);
            } else {
                const std::string got = dev_read(dev.get(), op.off, op.len);
                EXPECT_EQ(got.size(), static_cast<size_t>(op.got)) << got.substr(0, 80);
                EXPECT_TRUE(got == want.substr(op.off, static_cast<size_t>(op.got)));
            }
        }
        // Reads at the position follow it on the server.
        ASSERT_EQ(bd_seek(dev.get(), 1000), 0);
        std::string a(100, '\0'), b(100, '\0');
        ASSERT_EQ(bd_read(dev.get(), a.data(), 100), 100);
        ASSERT_EQ(bd_read(dev.get(), b.data(), 100), 100);
        EXPECT_TRUE(a + b == want.substr(1000, 200));
        EXPECT_EQ(bd_tell(dev.get()), 1200u);
    }
}

// Every size query of the driver asks the server: a file grown there is
// seen at once (opened as a file there; the layer's window keeps the size
// at open).
TEST_F(KxsdDev, SizeQueriesAskTheServer) {
    const std::string p = file(10000, 11);
    Dev dev(open(url(p), RW));
    ASSERT_TRUE(dev) << pl_err_msg(&err_);
    bd_dev* d = dev.get();
    EXPECT_EQ(d->drv->bdrv_size(d, d->handle), 10000u);
    std::filesystem::resize_file(p, 14096);
    EXPECT_EQ(d->drv->bdrv_size(d, d->handle), 14096u);
    EXPECT_EQ(bd_size(d), 10000u);
}

TEST_F(KxsdDev, ReadOnlyOpenRefusesWrites) {
    const std::string p = file(8192, 6);
    Dev dev(open(url(p), RO | BDEV));
    ASSERT_TRUE(dev) << pl_err_msg(&err_);
    char buf[512] = {};
    EXPECT_EQ(bd_pwrite(dev.get(), buf, sizeof buf, 0), -1);
    EXPECT_NE(bd_errno(dev.get()), 0);
    EXPECT_EQ(read_file(p), random_bytes(8192, 6));
}

// A disk on the server written through a write cache: reads give what was
// written, now and after a reopen, and the server's file stays as it was.
TEST_F(KxsdDev, AWriteCacheLeavesTheServersFileUnchanged) {
    const std::string p = file(1 << 20, 21);
    const std::string before = read_file(p);
    text_oracle::TempDir tmp;
    const std::string query = "pack=lz4&wcache=" + (tmp.path() / "remote.cache").string();
    std::string want = before;
    {
        Dev dev(open(url(p, false, query)));
        ASSERT_TRUE(dev) << err_.eno << " " << pl_err_msg(&err_);
        for (uint64_t off : {uint64_t{0}, uint64_t{4096 * 7 + 512}, uint64_t{(1 << 20) - 512}}) {
            std::string data = random_bytes(512, static_cast<unsigned>(off) + 1);
            ASSERT_EQ(bd_pwrite(dev.get(), data.data(), 512, off), 512) << bd_errstr(dev.get());
            want.replace(off, 512, data);
        }
        EXPECT_TRUE(dev_read(dev.get(), 0, static_cast<uint32_t>(want.size())) == want);
    }
    EXPECT_TRUE(read_file(p) == before);
    Dev again(open(url(p, false, query)));
    ASSERT_TRUE(again) << err_.eno << " " << pl_err_msg(&err_);
    EXPECT_TRUE(dev_read(again.get(), 0, static_cast<uint32_t>(want.size())) == want);
    EXPECT_TRUE(read_file(p) == before);
}

// ---- control codes

// Codes 5-29 as the layer passes them (or answers them itself), each with
// what the server's file shows.
TEST_F(KxsdDev, ControlCodesReachTheServer) {
    const std::string p = file(3 * 65536, 7);
    const std::string data = read_file(p);
    Dev dev(open(url(p), RW));  // a file on the server: it seeks from the end too
    ASSERT_TRUE(dev) << pl_err_msg(&err_);
    bd_dev* d = dev.get();
    EXPECT_EQ(bd_fsync(d), 0);                                           // 5
    ASSERT_EQ(bd_seek(d, 5000), 0);                                      // 6
    EXPECT_EQ(bd_tell(d), 5000u);                                        // 8 (29 on the server)
    bd_seek_rec s = {0, 100, 2};
    ASSERT_EQ(bd_ioctl(d, BD_IOCTL_SEEK, &s, sizeof s), 0);              // 7
    EXPECT_EQ(s.result, data.size() + 100);
    s = {0, static_cast<uint64_t>(-1), 0};
    EXPECT_EQ(bd_ioctl(d, BD_IOCTL_SEEK, &s, sizeof s), -1);
    ASSERT_EQ(bd_ftruncate(d, 100000), 0);                               // 9
    EXPECT_EQ(std::filesystem::file_size(p), 100000u);
    EXPECT_EQ(bd_get_sector_size(d), 512);                               // 10
    uint32_t type = 0;
    ASSERT_EQ(bd_ioctl(d, BD_IOCTL_GET_SIZE_TYPE, &type, sizeof type), 0);  // 11
    EXPECT_EQ(type, static_cast<uint32_t>(BLOCK_SIZE_EXTENSIBLE));
    EXPECT_EQ(bd_ioctl(d, BD_IOCTL_FINISH, nullptr, 0), 0);              // 12
    const int bs = bd_get_block_len(d);                                  // 13: the connection's block size
    EXPECT_TRUE(bs == 0x200000 || bs == 0x10000 || bs == 0x4000) << bs;
    bd_zparam z{};
    EXPECT_EQ(bd_get_zparam(d, &z), -1);                                 // 14
    EXPECT_EQ(bd_errno(d), VERR_NOT_SUPPORTED);
    bd_volume_rec v = {1, 1};
    ASSERT_EQ(bd_get_volume(d, &v), 0);                                  // 16
    EXPECT_EQ(v.start, 0u);
    EXPECT_EQ(v.size, data.size());  // the window at open
    EXPECT_EQ(bd_has_args(d), 1);                                        // 17
    uint64_t mask = 0;
    ASSERT_EQ(bd_ioctl(d, BD_IOCTL_HASH_MAX, &mask, sizeof mask), 0);    // 28
    EXPECT_EQ(mask, 0x1FFFu);
    ASSERT_EQ(bd_seek(d, 777), 0);
    os_file_info_t info{};
    ASSERT_EQ(d->drv->bdrv_ioctl(d, d->handle, BD_IOCTL_GET_INFO, &info, sizeof info), 0);  // 29
    EXPECT_EQ(info.type & 0xff, static_cast<uint32_t>(BD_KIND_FILE));
    EXPECT_EQ(info.size, 100000u);  // the server's size now
    EXPECT_EQ(info.offset, 777u);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_EQ(d->drv->bdrv_ioctl(d, d->handle, BD_IOCTL_GET_INFO, &info, sizeof info - 1), -1);
    ASSERT_EQ(bd_get_info(d, &info), 0);  // completed by the layer: the window's size
    EXPECT_EQ(info.size, data.size());
    EXPECT_EQ(info.offset, 777u);
    // A session's time-outs reach the remote file.
    for (int code : {static_cast<int>(BD_IOCTL_SET_READ_TIMEOUT), static_cast<int>(BD_IOCTL_SET_WRITE_TIMEOUT)}) {
        SCOPED_TRACE(code);
        LogCapture log;
        uint32_t ms = 20000;
        EXPECT_EQ(d->drv->bdrv_ioctl(d, d->handle, code, &ms, sizeof ms), 0) << bd_errstr(d);
        EXPECT_FALSE(log.contains("invliad")) << log.text();
    }
    // Codes the driver does not serve: -37 and the error line, also for the
    // position query that the layer answers.
    for (int code : {static_cast<int>(BD_IOCTL_GET_OFFSET), static_cast<int>(BD_IOCTL_SET_ZPARAM), 40}) {
        SCOPED_TRACE(code);
        LogCapture log;
        uint64_t word = 0;
        EXPECT_EQ(d->drv->bdrv_ioctl(d, d->handle, code, &word, sizeof word), -1);
        EXPECT_EQ(bd_errno(d), VERR_NOT_SUPPORTED);
        EXPECT_STREQ(bd_errstr(d), "Not supported.");
        EXPECT_TRUE(log.contains("invliad cmd_code=" + std::to_string(code) + "\n")) << log.text();
    }
    // A record the code needs, missing: refused before any request.
    EXPECT_EQ(d->drv->bdrv_ioctl(d, d->handle, BD_IOCTL_SEEK, nullptr, 0), -1);
    EXPECT_EQ(bd_errno(d), VERR_INVALID_PARAMETER);
}

// 18-27: hashing and counting on the server, pattern writes and chained
// transfers.
TEST_F(KxsdDev, JobsRunOnTheServer) {
    const std::string p = file(3 * 1024 * 1024 + 77, 8);
    Dev dev(open(url(p)));
    ASSERT_TRUE(dev) << pl_err_msg(&err_);
    bd_dev* d = dev.get();
    const uint32_t size = static_cast<uint32_t>(std::filesystem::file_size(p));
    struct Alg {
        uint32_t bit;
        const char* tool;
        size_t len;
    } const algs[] = {{FILE_HASH_MD5, "md5sum", 16}, {FILE_HASH_SHA256, "sha256sum", 32},
                      {FILE_HASH_XXH3, "xxhsum -H2", 16}};
    // The server's job, then the same job pulling the bytes here: one answer.
    for (uint8_t local : {0, 1}) {
        SCOPED_TRACE(local ? "local" : "remote");
        bd_hash_req req{};
        req.algo = FILE_HASH_MD5 | FILE_HASH_SHA256 | FILE_HASH_XXH3 | FILE_HASH_PSHA256;
        req.block_len = 1 << 20;
        req.local = local;
        ASSERT_EQ(bd_hash_open(d, &req), 0) << bd_errstr(d);                               // 21
        char text[8192];
        ASSERT_EQ(bd_hash_cal(d, 0, 2 * 1024 * 1024, text, sizeof text), 0) << bd_errstr(d);  // 22
        ASSERT_EQ(bd_hash_cal(d, 2 * 1024 * 1024, size - 2 * 1024 * 1024, text, sizeof text), 0) << bd_errstr(d);
        EXPECT_NE(strstr(text, "sha256 "), nullptr) << text;
        for (const Alg& a : algs) {
            SCOPED_TRACE(a.tool);
            unsigned char raw[64] = {};
            ASSERT_EQ(bd_hash_get(d, a.bit, raw, sizeof raw), 0) << bd_errstr(d);             // 23
            EXPECT_EQ(text_oracle::to_hex(std::string(reinterpret_cast<char*>(raw), a.len)), sha_hex(a.tool, p));
        }
        char blocks[8192] = "";
        ASSERT_EQ(bd_hash_close(d, blocks, sizeof blocks), 0) << bd_errstr(d);               // 24
        EXPECT_NE(strstr(blocks, "psha256"), nullptr) << blocks;
    }
    std::string hist;
    ASSERT_TRUE(text_oracle::run_python(
        "import collections\nd = open('" + p + "', 'rb').read()[1000:2001000]\n"
        "n = collections.Counter(d)\nprint(','.join('%x' % n[b] for b in range(256)), end='')\n",
        "", &hist));
    bd_count_req creq{};
    ASSERT_EQ(bd_count_open(d, &creq), 0) << bd_errstr(d);                                   // 25
    char counts[8192];
    ASSERT_EQ(bd_count_cal(d, 1000, 2000000, counts, sizeof counts), 0) << bd_errstr(d);     // 26
    EXPECT_EQ(counts, hist);
    // A saved-state text without its end is refused here, not sent.
    bd_hash_req bad{};
    bad.algo = FILE_HASH_MD5;
    memset(bad.text, 'x', sizeof bad.text);
    EXPECT_EQ(bd_hash_open(d, &bad), -1);
    EXPECT_EQ(bd_errno(d), VERR_INVALID_PARAMETER);

    ASSERT_EQ(bd_pwritex_init(d, 0xAB, 65536), 0) << bd_errstr(d);                          // 27
    EXPECT_EQ(bd_pwritex(d, 0xAB, 300000, 4096), 300000) << bd_errstr(d);                   // 20
    std::string now = read_file(p);
    EXPECT_TRUE(now.substr(4096, 300000) == std::string(300000, '\xAB'));
    EXPECT_TRUE(now.substr(0, 4096) == random_bytes(size, 8).substr(0, 4096));

    std::string list_w;
    ASSERT_TRUE(text_oracle::run_python(
        "import struct, sys\nsys.stdout.write((struct.pack('<Q', 5000) + struct.pack('<iI', 0, 4) + b'abcd' + "
        "struct.pack('<iI', 100, 3) + b'xyz').hex())\n",
        "", &list_w));
    list_w = text_oracle::from_hex(list_w);
    char out[64];
    ASSERT_EQ(bd_cpwrite_buf(d, list_w.data(), list_w.size(), out, sizeof out), 8) << bd_errstr(d);  // 19
    now = read_file(p);
    EXPECT_EQ(now.substr(5000, 4), "abcd");
    EXPECT_EQ(now.substr(5100, 3), "xyz");
    const std::string list_r = list_w.substr(0, 16) + list_w.substr(20, 8);
    char back[64];
    ASSERT_EQ(bd_cpread_buf(d, list_r.data(), list_r.size(), back, sizeof back), 15) << bd_errstr(d);  // 18
    EXPECT_EQ(std::string(back, 15), std::string("\x04\0\0\0abcd\x03\0\0\0xyz", 15));
}

// ---- stored blocks

// A remote disk's pack type is its connection's codec: blocks travel packed
// to a new kxz image and between remote disks of one codec, not between
// codecs.
TEST_F(KxsdDev, StoredBlocksTravelByTheConnectionsCodec) {
    const std::string p = file(5 * 65536 + 1234, 9);
    const std::string data = read_file(p);
    const std::string img = server_->dir() + "/copy.kxz";
    constexpr uint32_t kBlock = 65536;
    std::vector<char> buf(2 * kBlock);
    {
        Dev src(open(url(p), RO | BDEV));
        Dev dst(open(img, RW | CREAT | BDEV));
        ASSERT_TRUE(src && dst) << pl_err_msg(&err_);
        EXPECT_NE(bd_get_block_len(src.get()), 1);  // code 13 answers the block size, not the pack type
        bd_zcopy_pair pair = {0, 512, kBlock};
        ASSERT_EQ(bd_pair_zcopy(src.get(), dst.get(), &pair), 0);
        EXPECT_EQ(pair.on, 1u);
        EXPECT_EQ(bd_get_block_len(dst.get()), 1);  // the image took lz4
        uint32_t zlen = 0;
        int n;
        while ((n = bd_readz(src.get(), buf.data(), kBlock, &zlen)) > 0) {
            EXPECT_LE(zlen, zcomp_bound(static_cast<size_t>(n)));
            ASSERT_EQ(bd_writez(dst.get(), buf.data(), static_cast<uint32_t>(n), &zlen), n) << bd_errstr(dst.get());
        }
        ASSERT_EQ(n, 0) << bd_errstr(src.get());
        ASSERT_EQ(bd_ioctl(dst.get(), BD_IOCTL_FINISH, nullptr, 0), 0);
    }
    {
        Dev back(open(img, RO | BDEV));
        ASSERT_TRUE(back) << pl_err_msg(&err_);
        EXPECT_TRUE(dev_read(back.get(), 0, static_cast<uint32_t>(data.size()) + 10) == data);
    }
    struct Pair {
        const char* src_pack;
        const char* dst_pack;
        uint32_t on;
    } const pairs[] = {{"lz4", "lz4", 1}, {"lz4", "none", 0}, {"none", "lz4", 0}};
    for (const Pair& c : pairs) {
        SCOPED_TRACE(std::string(c.src_pack) + "->" + c.dst_pack);
        const std::string out = file(0, 0);
        Dev src(open(url(p, false, std::string("pack=") + c.src_pack), RO | BDEV));
        Dev dst(open(url(out, true, std::string("pack=") + c.dst_pack)));
        ASSERT_TRUE(src && dst) << pl_err_msg(&err_);
        bd_zcopy_pair pair = {0, 512, 0};
        ASSERT_EQ(bd_pair_zcopy(src.get(), dst.get(), &pair), 0);
        EXPECT_EQ(pair.on, c.on);
        uint32_t zlen = 0;
        int n;
        while ((n = bd_readz(src.get(), buf.data(), kBlock, &zlen)) > 0)
            ASSERT_EQ(bd_writez(dst.get(), buf.data(), static_cast<uint32_t>(n), &zlen), n) << bd_errstr(dst.get());
        ASSERT_EQ(n, 0) << bd_errstr(src.get());
        EXPECT_TRUE(read_file(out) == data);
    }
}

// ---- failed opens and logs

TEST_F(KxsdDev, FailedOpensSayWhyAndLeaveNothingOpen) {
    // The server's own words for a path that is not there.
    const std::string missing = server_->dir() + "/no-such-file";
    Conn c(server_->url());
    ASSERT_TRUE(c) << c.msg();
    ASSERT_EQ(kxsd_cli_open(c.get(), missing.c_str(), RW | BDEV), nullptr);
    const int srv_eno = kxsd_cli_get_last_errno(c.get());
    const std::string srv_msg = kxsd_cli_get_last_error(c.get());
    c.close();
    ASSERT_NE(srv_eno, 0);
    const int dead_port = free_port();
    struct Case {
        const char* name;
        std::string url;
        int eno;            // 0: any
        std::string msg;    // empty: any
        std::string line;   // a log line that tells
        bool reached;       // the server saw a login and "exit"
    } const cases[] = {
        {"missing", url(missing, false, "pack=lz4", std::string("carol:") + kSecret), srv_eno, srv_msg,
         "kxsd_cli_open [", true},
        {"path too long", url("/" + std::string(5000, 'a'), false, "", std::string("carol:") + kSecret),
         VERR_INVALID_NAME, "", "url_get_path [", true},
        {"wrong password", url(missing, false, "", "carol:wrong"), 0, "", "kxsd_cli_connect [", false},
        {"no server", "kxp://carol:" + std::string(kSecret) + "@127.0.0.1:" + std::to_string(dead_port) + "/x", 0,
         "", "kxsd_cli_connect [", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const size_t exits = server_->count_log("srv_exit");
        LogCapture log;
        EXPECT_EQ(open(k.url), nullptr);
        EXPECT_NE(err_.eno, 0);
        if (k.eno) {
            EXPECT_EQ(err_.eno, k.eno);
        }
        if (!k.msg.empty()) {
            EXPECT_EQ(pl_err_msg(&err_), k.msg);
            EXPECT_TRUE(log.contains(k.msg)) << log.text();
        }
        EXPECT_TRUE(log.contains(k.line)) << log.text();
        EXPECT_FALSE(log.contains(kSecret)) << log.text();
        EXPECT_EQ(std::string(pl_err_msg(&err_)).find(kSecret), std::string::npos);
        if (k.reached) {
            EXPECT_TRUE(wait_for([&] { return server_->count_log("srv_exit") > exits; }));
        }
    }
    // A device opened, read and closed at verbose level: no password either,
    // here or in the server's log.
    const std::string p = file(4096, 10);
    {
        LogCapture log;
        Dev dev(open(url(p, true, "pack=lz4", std::string("carol:") + kSecret)));
        ASSERT_TRUE(dev) << pl_err_msg(&err_);
        EXPECT_EQ(dev_read(dev.get(), 0, 4096).size(), 4096u);
        dev.reset();
        EXPECT_TRUE(log.contains("127.0.0.1")) << log.text();
        EXPECT_FALSE(log.contains(kSecret)) << log.text();
    }
    EXPECT_EQ(server_->log().find(kSecret), std::string::npos);
    // The scheme is matched as written.
    EXPECT_STRNE(bd_driver_name_of(("KXP://alice:pw@127.0.0.1:1" + p).c_str()), "kxsd");
    EXPECT_STREQ(bd_driver_name_of(("kxps://alice:pw@127.0.0.1:1" + p).c_str()), "kxsd");
}

// A kxps server that shows another certificate than the one recorded for
// its address is not opened: the device's error says why, and the server
// saw no login.
TEST_F(KxsdDev, AServerShowingAnotherCertificateIsNotOpened) {
    const std::string p = file(4096, 11);
    const std::string known = server_->dir() + "/kx_known_servers";
    const std::string fp = openssl_fingerprint(server_->crt());
    std::string recorded;
    for (int i = 0; i < 32; ++i) recorded += i ? ":5E" : "5E";
    const std::string kept = std::filesystem::exists(known) ? read_file(known) : "";
    write_file(known, "127.0.0.1:" + std::to_string(server_->tls_port()) + " " + recorded + "\n");
    const size_t logins = server_->logins();
    EXPECT_EQ(open(url(p, true)), nullptr);
    EXPECT_EQ(err_.eno, VERR_PERMISSION_DENIED);
    for (const std::string& part : {recorded, fp, known})
        EXPECT_NE(std::string(pl_err_msg(&err_)).find(part), std::string::npos) << part << "\n" << pl_err_msg(&err_);
    EXPECT_EQ(server_->logins(), logins);
    write_file(known, kept);
    Dev dev(open(url(p, true)));
    EXPECT_TRUE(dev) << pl_err_msg(&err_);
}

// ---- other server versions and broken records

class KxsdStub : public ::testing::Test {
protected:
    bd_dev* open(StubServer& stub, const std::string& query = {}) {
        err_ = {};
        const std::string u = stub.url() + "/f" + (query.empty() ? "" : "?" + query);
        return bd_open2s(u.c_str(), RW | BDEV, nullptr, &err_);
    }
    pl_err_t err_{};
};

TEST_F(KxsdStub, NamedArgumentsFollowTheServersVersion) {
    struct Case {
        const char* ver;
        int has_args;
    } const cases[] = {{"1.8.1", 0}, {"1.8.2", 1}, {"1.8.16.2", 1}};
    StubServer stub;
    ASSERT_TRUE(stub.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ver);
        ASSERT_TRUE(stub.set(std::string(R"({"file": 4096, "ver": ")") + c.ver + "\"}"));
        Dev dev(open(stub));
        ASSERT_TRUE(dev) << pl_err_msg(&err_);
        EXPECT_EQ(bd_has_args(dev.get()), c.has_args);
        EXPECT_EQ(dev_read(dev.get(), 251, 2), std::string("\0\1", 2));
    }
}

// A record whose sector size the layer cannot work with is no device; the
// file is closed and "exit" sent.
TEST_F(KxsdStub, RefusesAServersOddSectorSize) {
    StubServer stub(R"({"file": 4096})");
    ASSERT_TRUE(stub.ok());
    for (int sector : {0, 100, 8192, 513}) {
        SCOPED_TRACE(sector);
        ASSERT_TRUE(stub.set(R"({"file": 4096, "sector_bytes": )" + std::to_string(sector) + "}"));
        EXPECT_EQ(open(stub), nullptr);
        EXPECT_EQ(err_.eno, VERR_NET_PROTOCOL);
        const std::string seen = stub.requests(cmd(2));
        EXPECT_NE(seen.find(cmd(11)), std::string::npos) << seen;
        EXPECT_NE(seen.find(cmd(2)), std::string::npos) << seen;
    }
    ASSERT_TRUE(stub.set(R"({"file": 4096, "sector_bytes": 4096})"));
    Dev dev(open(stub));
    ASSERT_TRUE(dev) << pl_err_msg(&err_);
    EXPECT_EQ(bd_get_sector_size(dev.get()), 4096);
}

// The layer takes "write_timeout" out of the URL; the connection still gets
// it and tells the server a second less.
TEST_F(KxsdStub, TheConnectionKeepsItsWriteTimeout) {
    StubServer stub(R"({"file": 4096})");
    ASSERT_TRUE(stub.ok());
    Dev dev(open(stub, "write_timeout=30"));
    ASSERT_TRUE(dev) << pl_err_msg(&err_);
    const std::string needle = text_oracle::to_hex("write_timeout=29");
    EXPECT_NE(stub.requests(needle).find(needle), std::string::npos) << stub.seen();
}

}  // namespace
