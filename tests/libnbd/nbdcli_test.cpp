// The NBD client against real servers (nbdkit with its plugins and filters,
// nbdinfo as the listing's oracle, tshark on the loopback device) and
// against the scripted server nbd_peer.py, which sends what real servers
// do not.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "libnbd/nbd_test_util.h"
#include "libnbd/nbdcli.h"
#include "libpal/basic/verr.h"
#include "libpal/os/file_test_util.h"
#include "libpal/string/str_buf.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

using nbd_test::be;
using nbd_test::disk_bytes;
using nbd_test::Nbdkit;
using nbd_test::ScenarioPeer;

// Closes a client at the end of a scope.
struct Client {
    nbdcli_ctx* ctx;
    explicit Client(nbdcli_ctx* c) : ctx(c) {}
    ~Client() {
        if (ctx) nbdcli_close(ctx);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    nbdcli_ctx* operator->() const { return ctx; }
};

std::string read_at(nbdcli_ctx* ctx, uint64_t off, size_t len, pl_err_t* err) {
    std::string s(len, '\0');
    return nbdcli_read(ctx, s.data(), len, off, err) == static_cast<int>(len) ? s : std::string();
}

// The bytes of NBD_OPT_GO for an export, as the client sends them first.
std::string go_bytes(const std::string& name) {
    return be(3, 4) + be(0x49484156454F5054ull, 8) + be(7, 4) + be(name.size() + 10, 4) + be(name.size(), 4) + name +
           be(2, 2) + be(0, 2) + be(3, 2);
}

// The requests in what a client sent after its NBD_OPT_GO: {type, length}.
std::vector<std::pair<int, uint32_t>> requests_after_go(const std::string& sent, size_t go_len) {
    std::vector<std::pair<int, uint32_t>> out;
    size_t i = go_len;
    while (i + 28 <= sent.size()) {
        auto u = [&](size_t at, int n) {
            uint64_t v = 0;
            for (int k = 0; k < n; ++k) v = v << 8 | static_cast<uint8_t>(sent[at + static_cast<size_t>(k)]);
            return v;
        };
        const int type = static_cast<int>(u(i + 6, 2));
        const uint32_t len = static_cast<uint32_t>(u(i + 24, 4));
        out.emplace_back(type, len);
        i += 28 + (type == NBD_CMD_WRITE ? len : 0);
    }
    return out;
}

// ---- URLs ------------------------------------------------------------------------

TEST(NbdUrl, HostPortAndExportComeFromTheUrl) {
    LogCapture quiet;
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* name;
    };
    const Case cases[] = {
        {"nbd://files.example", "files.example", 10809, ""},
        {"nbd://files.example/", "files.example", 10809, ""},
        {"nbd://:4000/disk", "127.0.0.1", 4000, "/disk"},
        {"NBD://10.1.2.3:1/disk?read_timeout=3", "10.1.2.3", 1, "/disk"},
        {"nbd://h:2/E:/images/x", "h", 2, "E:/images/x"},
        {"nbd://[::1]:5/a/b", "::1", 5, "/a/b"},
    };
    for (const Case& c : cases) {
        char host[4096], name[8192];
        int port = 0;
        ASSERT_EQ(0, nbdcli_url_target(c.url, host, sizeof host, &port, name, sizeof name)) << c.url;
        EXPECT_STREQ(c.host, host) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
        EXPECT_STREQ(c.name, name) << c.url;
    }
    char host[4], name[8192];
    int port = 0;
    EXPECT_EQ(-1, nbdcli_url_target("nbd://files.example/", host, sizeof host, &port, name, sizeof name));
    EXPECT_EQ(-1, nbdcli_url_target("nbd://h:99999/", host, sizeof host, &port, name, sizeof name));
}

TEST(NbdUrl, NullRecordAnswers) {
    EXPECT_EQ(0u, nbdcli_get_size(nullptr));
    EXPECT_EQ(1, nbdcli_is_readonly(nullptr));
    EXPECT_EQ(-1, nbdcli_close(nullptr));
    EXPECT_EQ(-1, nbdcli_flush(nullptr));
    EXPECT_EQ(-1, nbdcli_disconnect(nullptr));
    pl_err_t err{};
    char b[4];
    EXPECT_EQ(-1, nbdcli_read(nullptr, b, sizeof b, 0, &err));
    EXPECT_STREQ("nbd client not connected", err.emsg);
}

// ---- nbdkit ----------------------------------------------------------------------

class NbdKit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new file_test::TempDir;
        file_test::write_file(dir_->file("ro.img"), file_test::pattern(256 << 10, 3));
        file_test::write_file(dir_->file("pread-error"), "");
        memory_ = new Nbdkit({"memory", "48M"});
        readonly_ = new Nbdkit({"-r", "--filter=log", "file", "file=" + dir_->file("ro.img"),
                                "logfile=" + dir_->file("ro.log")});
        full_ = new Nbdkit({"full", "1M"});
        error_ = new Nbdkit({"--filter=error", "memory", "1M", "error-pread=EIO", "error-pread-rate=100%",
                             "error-pread-file=" + dir_->file("pread-error")});
        delay_ = new Nbdkit({"--filter=delay", "memory", "1M", "delay-read=30"});
        oldstyle_ = new Nbdkit({"-o", "memory", "1M"});
        for (const ServerError& e : kServerErrors)
            failing_.push_back(new Nbdkit({"--filter=error", "memory", "1M", std::string("error=") + e.name,
                                           "error-pwrite-rate=100%", "error-pread-rate=100%"}));
        named_ = new Nbdkit({"--filter=exportname", "memory", "1M", "exportname=/disk", "exportname=other",
                             "exportname-list=explicit", "exportname-strict=true", "default-export=/disk"});
        both_ = new Nbdkit({"--filter=exportname", "memory", "1M", "exportname=/name", "exportname=name",
                            "exportname-strict=true"});
        // qemu-nbd names its export as given, here without a slash.
        file_test::write_file(dir_->file("named.img"), file_test::pattern(64 << 10, 4));
        qemu_port_ = nbd_test::free_port();
        qemu_ = new PeerProcess({"qemu-nbd", "-t", "-f", "raw", "-x", "name", "-b", "127.0.0.1", "-p",
                                 std::to_string(qemu_port_), dir_->file("named.img")});
        for (Nbdkit* k : all()) ASSERT_TRUE(k->ready());
        ASSERT_TRUE(nbd_test::wait_accepting(qemu_port_, 15000));
    }
    static void TearDownTestSuite() {
        delete qemu_;
        for (Nbdkit* k : all()) delete k;
        failing_.clear();
        delete dir_;
    }
    static std::vector<Nbdkit*> all() {
        std::vector<Nbdkit*> v = {memory_, readonly_, full_, error_, delay_, oldstyle_, named_, both_};
        v.insert(v.end(), failing_.begin(), failing_.end());
        return v;
    }

    // The errors nbdkit's error filter sends (every one it can), each from a
    // server of its own that fails every read and write with it, and what
    // the client answers them as.
    struct ServerError {
        const char* name;
        uint32_t value;  // on the wire
        int code;
        const char* words;
    };
    static constexpr ServerError kServerErrors[] = {
        {"EPERM", 1, VERR_WRITE_PROTECT, "EPERM, the server takes no writes there"},
        {"EIO", 5, VERR_DEV_IO_ERROR, "EIO, Input/output error"},
        {"ENOMEM", 12, VERR_NO_MEMORY, "ENOMEM, the server is out of memory"},
        {"EINVAL", 22, VERR_INVALID_PARAMETER, "EINVAL, Invalid argument"},
        {"ENOSPC", 28, VERR_DISK_FULL, "ENOSPC, No space left on device"},
        {"ESHUTDOWN", 108, VERR_NET_RESET, "ESHUTDOWN, the server is shutting down"},
    };

    LogCapture log_;
    Watchdog dog_{60};
    static file_test::TempDir* dir_;
    static Nbdkit *memory_, *readonly_, *full_, *error_, *delay_, *oldstyle_, *named_, *both_;
    static std::vector<Nbdkit*> failing_;  // one per kServerErrors row
    static PeerProcess* qemu_;
    static int qemu_port_;
};
file_test::TempDir* NbdKit::dir_;
Nbdkit *NbdKit::memory_, *NbdKit::readonly_, *NbdKit::full_, *NbdKit::error_, *NbdKit::delay_, *NbdKit::oldstyle_,
    *NbdKit::named_, *NbdKit::both_;
std::vector<Nbdkit*> NbdKit::failing_;
PeerProcess* NbdKit::qemu_;
int NbdKit::qemu_port_;

TEST_F(NbdKit, MemoryExportRoundTripsWrites) {
    pl_err_t err{};
    Client c(nbdcli_connect(memory_->url().c_str(), RW, &err));
    ASSERT_NE(nullptr, c.ctx) << err.emsg;
    EXPECT_EQ(48ull << 20, nbdcli_get_size(c.ctx));
    EXPECT_EQ(0, nbdcli_is_readonly(c.ctx));
    EXPECT_EQ(512, nbdcli_get_sector_size(c.ctx));
    const uint16_t want = NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH | NBD_FLAG_SEND_TRIM | NBD_FLAG_SEND_WRITE_ZEROES;
    EXPECT_EQ(want, nbdcli_get_flags(c.ctx) & want);
    // Longer than one request may be: it goes in pieces.
    const std::string data = file_test::pattern((32 << 20) + 4096, 7);
    ASSERT_EQ(static_cast<int>(data.size()), nbdcli_write(c.ctx, data.data(), data.size(), 4096, &err)) << err.emsg;
    EXPECT_EQ(0, nbdcli_flush(c.ctx));
    EXPECT_TRUE(read_at(c.ctx, 4096, data.size(), &err) == data) << err.emsg;
    EXPECT_EQ(0, nbdcli_write_zeroes(c.ctx, 8192, 4096));
    EXPECT_EQ(std::string(4096, '\0'), read_at(c.ctx, 8192, 4096, &err));
    EXPECT_EQ(0, nbdcli_trim(c.ctx, 1 << 20, 65536));
    EXPECT_EQ(0, nbdcli_read(c.ctx, nullptr, 0, 0, &err));
    EXPECT_EQ(0, nbdcli_disconnect(c.ctx));
    EXPECT_EQ(-1, nbdcli_disconnect(c.ctx));
    EXPECT_EQ(-1, nbdcli_read(c.ctx, err.emsg, 1, 0, &err));
    EXPECT_STREQ("nbd client not connected", err.emsg);
}

// A read-only export refuses writes before anything is sent: the server's
// log shows reads and no write.
TEST_F(NbdKit, ReadOnlyExportRefusesWritesLocally) {
    pl_err_t err{};
    {
        Client c(nbdcli_connect(readonly_->url().c_str(), RW, &err));
        ASSERT_NE(nullptr, c.ctx) << err.emsg;
        EXPECT_EQ(1, nbdcli_is_readonly(c.ctx));
        EXPECT_TRUE(read_at(c.ctx, 1000, 5000, &err) == file_test::pattern(256 << 10, 3).substr(1000, 5000));
        EXPECT_EQ(-1, nbdcli_write(c.ctx, "abc", 3, 0, &err));
        EXPECT_EQ(VERR_WRITE_PROTECT, err.eno);
        EXPECT_STREQ("nbd export is read-only: its server offers it for reading only", err.emsg);
        EXPECT_EQ(-1, nbdcli_trim(c.ctx, 0, 512));
        EXPECT_EQ(-1, nbdcli_write_zeroes(c.ctx, 0, 512));
    }
    const std::string logged = file_test::read_file(dir_->file("ro.log"));
    EXPECT_NE(std::string::npos, logged.find("Read ")) << logged;
    EXPECT_EQ(std::string::npos, logged.find("Write ")) << logged;
    EXPECT_EQ(std::string::npos, logged.find("Trim ")) << logged;
}

TEST_F(NbdKit, ReadOnlyOpenOfAWritableExport) {
    pl_err_t err{};
    Client c(nbdcli_connect(memory_->url().c_str(), RO, &err));
    ASSERT_NE(nullptr, c.ctx) << err.emsg;
    EXPECT_EQ(1, nbdcli_is_readonly(c.ctx));
    EXPECT_EQ(-1, nbdcli_write(c.ctx, "abc", 3, 0, &err));
    EXPECT_EQ(VERR_WRITE_PROTECT, err.eno);
    EXPECT_STREQ("nbd export is read-only: it was opened for reading only; open it for writing (RW) to write", err.emsg);
}

// A full disk on the server (nbdkit's "full" plugin: every write ENOSPC) is
// answered as a local one, -152, naming the server's error; the connection
// stays in step.
TEST_F(NbdKit, FullDiskIsAnsweredAsALocalOne) {
    pl_err_t err{};
    Client c(nbdcli_connect(full_->url().c_str(), RW, &err));
    ASSERT_NE(nullptr, c.ctx) << err.emsg;
    EXPECT_EQ(-1, nbdcli_write(c.ctx, "abc", 3, 0, &err));
    EXPECT_EQ(VERR_DISK_FULL, err.eno);
    EXPECT_STREQ("nbd server write error: 28 (ENOSPC, No space left on device)", err.emsg);
    EXPECT_EQ(std::string(512, '\0'), read_at(c.ctx, 0, 512, &err));
}

// Every error a server sends on a read or a write is answered under the
// daemon's code for it, with words that name it; the connection stays in
// step (each server here fails every request, the next one too).
TEST_F(NbdKit, ServerErrorsAreAnsweredUnderTheDaemonsCodes) {
    for (size_t i = 0; i < std::size(kServerErrors); ++i) {
        const ServerError& e = kServerErrors[i];
        SCOPED_TRACE(e.name);
        pl_err_t err{};
        Client c(nbdcli_connect(failing_[i]->url().c_str(), RW, &err));
        ASSERT_NE(nullptr, c.ctx) << err.emsg;
        for (int twice = 0; twice < 2; ++twice) {
            EXPECT_EQ(-1, nbdcli_write(c.ctx, "abcd", 4, 0, &err));
            EXPECT_EQ(e.code, err.eno) << err.emsg;
            EXPECT_EQ("nbd server write error: " + std::to_string(e.value) + " (" + e.words + ")", err.emsg);
            char b[512];
            EXPECT_EQ(-1, nbdcli_read(c.ctx, b, sizeof b, 0, &err));
            EXPECT_EQ(e.code, err.eno) << err.emsg;
            EXPECT_EQ("nbdcli_recv_reply eno=" + std::to_string(e.value) + " (" + e.words + ")", err.emsg);
        }
    }
}

// A read the server fails reads no data: the next one is answered in step.
TEST_F(NbdKit, FailedReadReadsNoData) {
    pl_err_t err{};
    Client c(nbdcli_connect(error_->url().c_str(), RW, &err));
    ASSERT_NE(nullptr, c.ctx) << err.emsg;
    const std::string data = file_test::pattern(8192, 9);
    ASSERT_EQ(8192, nbdcli_write(c.ctx, data.data(), data.size(), 0, &err)) << err.emsg;
    char b[4096];
    EXPECT_EQ(-1, nbdcli_read(c.ctx, b, sizeof b, 0, &err));
    EXPECT_EQ(VERR_DEV_IO_ERROR, err.eno);
    EXPECT_STREQ("nbdcli_recv_reply eno=5 (EIO, Input/output error)", err.emsg);
    ASSERT_EQ(0, unlink(dir_->file("pread-error").c_str()));
    EXPECT_TRUE(read_at(c.ctx, 0, 8192, &err) == data) << err.emsg;
}

// A server that does not answer within read_timeout fails the read in time;
// the connection is then out of step and takes no further request.
TEST_F(NbdKit, SilentServerFailsTheReadInTime) {
    pl_err_t err{};
    Client c(nbdcli_connect(delay_->url("/", "read_timeout=2").c_str(), RW, &err));
    ASSERT_NE(nullptr, c.ctx) << err.emsg;
    char b[512];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, nbdcli_read(c.ctx, b, sizeof b, 0, &err));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_STREQ("recv NBD reply failed", err.emsg);
    EXPECT_EQ(-1, nbdcli_read(c.ctx, b, sizeof b, 0, &err));
    EXPECT_STREQ("nbd client not connected", err.emsg);
}

TEST_F(NbdKit, OldstyleServerConnectsWithoutOptions) {
    pl_err_t err{};
    {
        Client c(nbdcli_connect(oldstyle_->url().c_str(), RW, &err));
        ASSERT_NE(nullptr, c.ctx) << err.emsg;
        EXPECT_EQ(1u << 20, nbdcli_get_size(c.ctx));
        ASSERT_EQ(3, nbdcli_write(c.ctx, "xyz", 3, 100, &err)) << err.emsg;
        EXPECT_EQ("xyz", read_at(c.ctx, 100, 3, &err));
    }
    str_buf_t* out = str_buf_new();
    EXPECT_EQ(-1, nbdcli_list("127.0.0.1", oldstyle_->port(), out, &err));
    EXPECT_STREQ("oldstyle server does not support export listing", err.emsg);
    EXPECT_EQ(0u, out->len);
    str_buf_free(out);
}

// The listing names the exports nbdinfo lists, with their sizes; the export
// "/disk" keeps its slash.
TEST_F(NbdKit, ListingMatchesNbdinfo) {
    pl_err_t err{};
    str_buf_t* out = str_buf_new();
    ASSERT_EQ(0, nbdcli_list("127.0.0.1", named_->port(), out, &err)) << err.emsg;
    const std::string ours = str_buf_cstr(out);
    str_buf_free(out);
    const std::string oracle = file_test::tool(
        "nbdinfo --list --json nbd://127.0.0.1:" + std::to_string(named_->port()) +
        " | /usr/bin/python3 -c 'import json,sys\n"
        "for e in json.load(sys.stdin)[\"exports\"]:\n"
        "  print(\"%s\\t%d\\t %d\" % (e[\"export-name\"], e[\"export-size\"], e[\"is_read_only\"]))'");
    EXPECT_EQ(oracle + "\n", ours);
    EXPECT_EQ("/disk\t1048576\t 0\nother\t1048576\t 0\n", ours);
    // The URL path names the export, slash included.
    Client disk(nbdcli_connect(named_->url("/disk").c_str(), RW, &err));
    EXPECT_NE(nullptr, disk.ctx) << err.emsg;
    Client none(nbdcli_connect(named_->url("/nothing").c_str(), RW, &err));
    EXPECT_EQ(nullptr, none.ctx);
    EXPECT_STREQ("NBD negotiation failed", err.emsg);
}

// A URL path names the export slash included; a server that knows no such
// export (NBD_REP_ERR_UNKNOWN) is asked once more for the name without the
// slash, as other clients name it, on a new connection.
TEST_F(NbdKit, ExportNamesWithoutTheirSlash) {
    const std::string named = "nbd://127.0.0.1:" + std::to_string(named_->port());
    const std::string both = "nbd://127.0.0.1:" + std::to_string(both_->port());
    const std::string qemu = "nbd://127.0.0.1:" + std::to_string(qemu_port_);
    struct {
        const char* name;
        std::string url;
        const char* asked;  // the export connected, nullptr for none
        bool again;         // asked for a second time
    } const cases[] = {
        {"nbdkit: the name with its slash", named + "/disk", "/disk", false},
        {"nbdkit: the name without it", named + "/other", "other", true},
        {"nbdkit: neither", named + "/nothing", nullptr, true},
        {"both names: the slash wins", both + "/name", "/name", false},
        {"qemu-nbd -x name", qemu + "/name?read_timeout=20", "name", true},
        {"qemu-nbd: neither", qemu + "/disk", nullptr, true},
        {"the default export is not asked again", qemu + "/", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        pl_err_t err{};
        Client cli(nbdcli_connect(c.url.c_str(), RW, &err));
        if (c.asked) {
            ASSERT_NE(nullptr, cli.ctx) << err.emsg;
            EXPECT_STREQ(c.asked, cli->export_name);
            std::string b(512, '\0');
            EXPECT_EQ(512, nbdcli_read(cli.ctx, b.data(), b.size(), 0, &err)) << err.emsg;
        } else {
            EXPECT_EQ(nullptr, cli.ctx);
            EXPECT_STREQ("NBD negotiation failed", err.emsg);
        }
        EXPECT_EQ(c.again, log_.contains("unknown to 127.0.0.1")) << log_.text();
    }
}

TEST_F(NbdKit, NoServerKeepsTheNetworkError) {
    pl_err_t err{};
    Client c(nbdcli_connect(("nbd://127.0.0.1:" + std::to_string(nbd_test::free_port()) + "/").c_str(), RW, &err));
    EXPECT_EQ(nullptr, c.ctx);
    EXPECT_EQ(VERR_CONN_REFUSED, err.eno) << err.emsg;
    str_buf_t* out = str_buf_new();
    EXPECT_EQ(-1, nbdcli_list(nullptr, nbd_test::free_port(), out, &err));
    EXPECT_EQ(VERR_CONN_REFUSED, err.eno) << err.emsg;
    str_buf_free(out);
}

// A server on a local socket (nbdkit -U): the client connects by the
// socket's name; a name that is not there, one nobody listens on and one
// too long for a socket fail with their codes.
TEST_F(NbdKit, LocalSocketServer) {
    const std::string sock = dir_->file("nbdkit.sock");
    PeerProcess server({"nbdkit", "-f", "--exit-with-parent", "-U", sock, "memory", "1M"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    struct stat st{};
    while (lstat(sock.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pl_err_t err{};
    Client c(nbdcli_connect_unix(sock.c_str(), "", RW, nullptr, &err));
    ASSERT_NE(nullptr, c.ctx) << err.emsg;
    EXPECT_STREQ(sock.c_str(), c.ctx->host);
    EXPECT_EQ(1ull << 20, nbdcli_get_size(c.ctx));
    const std::string data = file_test::pattern(256 << 10, 9);
    ASSERT_EQ(static_cast<int>(data.size()), nbdcli_write(c.ctx, data.data(), data.size(), 4096, &err)) << err.emsg;
    EXPECT_TRUE(read_at(c.ctx, 4096, data.size(), &err) == data) << err.emsg;
    EXPECT_EQ(0, nbdcli_flush(c.ctx));

    const std::string unbound = dir_->file("unbound.sock");
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, unbound.c_str());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));  // bound, not listening
    struct Case {
        std::string path;
        int eno;
    };
    const Case cases[] = {
        {dir_->file("missing.sock"), VERR_FILE_NOT_FOUND},
        {unbound, VERR_CONN_REFUSED},
        {"/tmp/" + std::string(120, 'x'), VERR_INVALID_PARAMETER},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        LogCapture log;
        pl_err_t e{};
        EXPECT_EQ(nullptr, nbdcli_connect_unix(k.path.c_str(), "", RO, nullptr, &e));
        EXPECT_EQ(k.eno, e.eno) << e.emsg;
        // A failed connect names the whole socket path (longer than any
        // network address's text).
        if (k.eno != VERR_INVALID_PARAMETER) {
            EXPECT_TRUE(log.contains("os_socket_connect " + k.path + " error")) << log.text();
        }
        EXPECT_FALSE(log.contains("chk_assert")) << log.text();
    }
    close(fd);
}

// ---- the scripted server -----------------------------------------------------------

class NbdHostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new file_test::TempDir;
        peer_ = new ScenarioPeer(dir_->path(), {"any_order", "wire", "no_flush", "readonly", "small_blocks",
                                                "read_error", "write_error", "overflow_error",
                                                "unsupported_error", "huge_error", "bad_data_magic",
                                                "short_data", "err300", "err_text", "endless", "huge_reply",
                                                "bad_greeting", "bad_server_magic", "bad_reply_magic",
                                                "hostile_list", "endless_list", "list_refused", "named"});
        ASSERT_TRUE(peer_->ok());
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete dir_;
    }
    nbdcli_ctx* connect(const char* name, os_file_flag_t flags = RW, const std::string& path = "/") {
        return nbdcli_connect(peer_->url(name, path).c_str(), flags, &err_);
    }

    LogCapture log_;
    Watchdog dog_{60};
    pl_err_t err_{};
    static file_test::TempDir* dir_;
    static ScenarioPeer* peer_;
};
file_test::TempDir* NbdHostile::dir_;
ScenarioPeer* NbdHostile::peer_;

// The first bytes a client sends: client flags and NBD_OPT_GO for the
// default export, 30 bytes; a named export follows the same layout.
TEST_F(NbdHostile, GoMessageLayout) {
    { Client c(connect("wire")); ASSERT_NE(nullptr, c.ctx) << err_.emsg; }
    const std::string want("\x00\x00\x00\x03IHAVEOPT\x00\x00\x00\x07\x00\x00\x00\x0a\x00\x00\x00\x00\x00\x02\x00\x00\x00\x03",
                           30);
    ASSERT_EQ(want, go_bytes(""));
    const std::string sent = peer_->sent("wire", 1);
    EXPECT_EQ(want, sent.substr(0, 30));
    // Then only the disconnect: request magic, type 2, handle, offset and length 0.
    EXPECT_EQ(be(0x25609513, 4) + be(0, 2) + be(2, 2) + be(0, 8) + be(0, 8) + be(0, 4), sent.substr(30));
    { Client c(connect("named", RW, "/E:/img")); ASSERT_NE(nullptr, c.ctx) << err_.emsg; }
    EXPECT_EQ(go_bytes("E:/img"), peer_->sent("named", 1).substr(0, go_bytes("E:/img").size()));
}

TEST_F(NbdHostile, RepliesInAnyOrderStillConnect) {
    Client c(connect("any_order"));
    ASSERT_NE(nullptr, c.ctx) << err_.emsg;
    EXPECT_EQ(1u << 20, nbdcli_get_size(c.ctx));
    EXPECT_EQ(1u, c->min_block);
    EXPECT_EQ(4096u, c->pref_block);
    EXPECT_EQ(1u << 20, c->max_block);
    EXPECT_TRUE(log_.contains("Unknown info type=0x77 datasize=7")) << log_.text();
    EXPECT_TRUE(log_.contains("Unknown reply type=0x55 datasize=3")) << log_.text();
    EXPECT_EQ(disk_bytes(12345, 1000), read_at(c.ctx, 12345, 1000, &err_));
}

// Replies that end the negotiation: each fails with -1 "NBD negotiation
// failed" and leaves nothing behind.
TEST_F(NbdHostile, BrokenNegotiationsFail) {
    struct Case {
        const char* scenario;
        const char* logged;
    };
    const Case cases[] = {
        {"err300", "Server error reply: type=0x80000006 datasize=300 []"},
        {"err_text", "Server error reply: type=0x80000006 datasize=14 [no such export]"},
        {"endless", "more than 256 replies to NBD_OPT_GO"},
        {"huge_reply", "datasize=4294967295: too long"},
        {"bad_greeting", "Bad server passwd: [NBDMAGIX]"},
        {"bad_server_magic", "Bad server magic: 0x1122334455667788"},
        {"bad_reply_magic", "Bad option reply magic: 0x102030405060708"},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        Client cli(connect(c.scenario));
        EXPECT_EQ(nullptr, cli.ctx) << c.scenario;
        EXPECT_EQ(VERR_GENERAL, err_.eno) << c.scenario;
        EXPECT_STREQ("NBD negotiation failed", err_.emsg) << c.scenario;
        EXPECT_TRUE(log_.contains(c.logged)) << c.scenario << "\n" << log_.text();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.scenario;
    }
}

// A read-only export refuses writes without a request: the server saw the
// option and the disconnect, nothing else.
TEST_F(NbdHostile, ReadOnlyFlagSendsNoWrite) {
    {
        Client c(connect("readonly"));
        ASSERT_NE(nullptr, c.ctx) << err_.emsg;
        EXPECT_EQ(-1, nbdcli_write(c.ctx, "abc", 3, 0, &err_));
        EXPECT_EQ(VERR_WRITE_PROTECT, err_.eno);
        EXPECT_STREQ("nbd export is read-only: its server offers it for reading only", err_.emsg);
    }
    const auto reqs = requests_after_go(peer_->sent("readonly", 1), 30);
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(NBD_CMD_DISC, reqs[0].first);
}

// Without flush support a flush succeeds and sends nothing; trim and
// write-zeroes that the export does not offer fail without a request.
TEST_F(NbdHostile, UnadvertisedCommandsAreNotSent) {
    {
        Client c(connect("no_flush"));
        ASSERT_NE(nullptr, c.ctx) << err_.emsg;
        EXPECT_EQ(0, nbdcli_flush(c.ctx));
        EXPECT_EQ(-1, nbdcli_trim(c.ctx, 0, 4096));
        EXPECT_EQ(-1, nbdcli_write_zeroes(c.ctx, 0, 4096));
        EXPECT_EQ(disk_bytes(0, 512), read_at(c.ctx, 0, 512, &err_));
    }
    const auto reqs = requests_after_go(peer_->sent("no_flush", 1), 30);
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ(NBD_CMD_READ, reqs[0].first);
    EXPECT_EQ(NBD_CMD_DISC, reqs[1].first);
}

// Transfers longer than the server's maximum block size go in pieces of it.
TEST_F(NbdHostile, RequestsKeepTheServersMaximum) {
    {
        Client c(connect("small_blocks"));
        ASSERT_NE(nullptr, c.ctx) << err_.emsg;
        EXPECT_EQ(disk_bytes(1000, 200000), read_at(c.ctx, 1000, 200000, &err_)) << err_.emsg;
    }
    const auto reqs = requests_after_go(peer_->sent("small_blocks", 1), 30);
    ASSERT_EQ(5u, reqs.size());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(65536u, reqs[static_cast<size_t>(i)].second);
    EXPECT_EQ(200000u - 3 * 65536u, reqs[3].second);
}

TEST_F(NbdHostile, ServerReadErrorKeepsTheConnectionInStep) {
    Client c(connect("read_error"));
    ASSERT_NE(nullptr, c.ctx) << err_.emsg;
    char b[4096];
    EXPECT_EQ(-1, nbdcli_read(c.ctx, b, sizeof b, 600 << 10, &err_));
    EXPECT_EQ(VERR_DEV_IO_ERROR, err_.eno);
    EXPECT_STREQ("nbdcli_recv_reply eno=5 (EIO, Input/output error)", err_.emsg);
    EXPECT_EQ(disk_bytes(4096, 4096), read_at(c.ctx, 4096, 4096, &err_));
}

// The error values nbdkit cannot send, and values the protocol does not
// define, which fail the request on the server.
TEST_F(NbdHostile, ServerWriteErrorsBecomeCodes) {
    for (const auto& [scenario, code, text] :
         {std::tuple{"write_error", static_cast<int>(VERR_DISK_FULL),
                     "nbd server write error: 28 (ENOSPC, No space left on device)"},
          std::tuple{"overflow_error", static_cast<int>(VERR_DATA_OVERFLOW),
                     "nbd server write error: 75 (EOVERFLOW, the request is larger than the server takes)"},
          std::tuple{"unsupported_error", static_cast<int>(VERR_NOT_SUPPORTED),
                     "nbd server write error: 95 (ENOTSUP, Operation not supported)"},
          std::tuple{"huge_error", static_cast<int>(VERR_DEV_IO_ERROR),
                     "nbd server write error: 4294967295 (an error value the protocol does not define)"}}) {
        Client c(connect(scenario));
        ASSERT_NE(nullptr, c.ctx) << err_.emsg;
        EXPECT_EQ(-1, nbdcli_write(c.ctx, "abcd", 4, 0, &err_));
        EXPECT_EQ(code, err_.eno) << scenario;
        EXPECT_STREQ(text, err_.emsg);
    }
}

// A reply the client cannot follow leaves the connection refusing requests
// instead of reading the rest of the stream as data.
TEST_F(NbdHostile, BrokenRepliesEndTheConnection) {
    for (const auto& [scenario, text] : {std::pair{"bad_data_magic", "recv NBD reply failed"},
                                         std::pair{"short_data", "read data: expected=4096 got=-1"}}) {
        Client c(connect(scenario));
        ASSERT_NE(nullptr, c.ctx) << err_.emsg;
        char b[4096];
        EXPECT_EQ(-1, nbdcli_read(c.ctx, b, sizeof b, 0, &err_));
        EXPECT_STREQ(text, err_.emsg);
        EXPECT_EQ(-1, nbdcli_read(c.ctx, b, sizeof b, 0, &err_));
        EXPECT_STREQ("nbd client not connected", err_.emsg);
    }
}

// Names longer than their reply or than the protocol allows are skipped; an
// export whose query fails is listed with question marks.
TEST_F(NbdHostile, ListingSkipsWhatDoesNotFit) {
    str_buf_t* out = str_buf_new();
    ASSERT_EQ(0, nbdcli_list("127.0.0.1", peer_->port("hostile_list"), out, &err_)) << err_.emsg;
    EXPECT_STREQ("a\t4096\t 1\nb\t?\t?\nc\t123456\t 0\n", str_buf_cstr(out));
    str_buf_free(out);
}

TEST_F(NbdHostile, ListingFailures) {
    struct Case {
        const char* scenario;
        const char* text;
    };
    const Case cases[] = {
        {"endless_list", "more than 256 replies to NBD_OPT_LIST"},
        {"list_refused", "server rejected NBD_OPT_LIST: listing is off"},
        {"bad_greeting", "NBD negotiation failed"},
        {"huge_reply", "read NBD_OPT_LIST reply header failed"},
    };
    for (const Case& c : cases) {
        str_buf_t* out = str_buf_new();
        EXPECT_EQ(-1, nbdcli_list("127.0.0.1", peer_->port(c.scenario), out, &err_)) << c.scenario;
        EXPECT_EQ(VERR_GENERAL, err_.eno) << c.scenario;
        EXPECT_STREQ(c.text, err_.emsg) << c.scenario;
        EXPECT_EQ(0u, out->len) << c.scenario;
        str_buf_free(out);
    }
}

// ---- on the wire -------------------------------------------------------------------

// The first payload of the client on the loopback device, as tshark reads
// it, is the 30 bytes of the default export's NBD_OPT_GO.
TEST(NbdWire, FirstClientPayloadIsThirtyBytes) {
    Watchdog dog(60);
    LogCapture quiet;
    Nbdkit kit({"memory", "1M"});
    ASSERT_TRUE(kit.ready());
    const std::string p = std::to_string(kit.port());
    PeerProcess shark({"/bin/sh", "-c",
                       "exec tshark -i lo -f 'tcp dst port " + p + "' -Y 'tcp.len > 0' -T fields -e tcp.payload "
                       "-l -a duration:20 2>&1"});
    if (shark.read_until("Capture started", 10000).find("Capture started") == std::string::npos)
        GTEST_SKIP() << "tshark cannot capture here: " << shark.output();
    pl_err_t err{};
    {
        Client c(nbdcli_connect(kit.url().c_str(), RW, &err));
        ASSERT_NE(nullptr, c.ctx) << err.emsg;
    }
    std::string hex;
    for (unsigned char ch : go_bytes("")) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[ch >> 4];
        hex += digits[ch & 15];
    }
    const std::string out = shark.read_until(hex + "\n", 15000);
    // The first payload line (tshark's own messages aside).
    std::string first;
    for (size_t i = 0; i < out.size() && first.empty();) {
        const size_t end = out.find('\n', i);
        const std::string line = out.substr(i, end == std::string::npos ? std::string::npos : end - i);
        if (!line.empty() && line.find_first_not_of("0123456789abcdef") == std::string::npos) first = line;
        i = end == std::string::npos ? out.size() : end + 1;
    }
    EXPECT_EQ(hex, first) << out;
}

}  // namespace
