// The request exchange: reply heads, lengths and fields no server of ours
// sends (the stand-in server), and the recovery after a broken connection
// against our own server behind socat and behind a relay that cuts a chosen
// exchange at a chosen byte.
#include "libkxsd/sd_cli_comm.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/types.h>

#include <cstring>
#include <fstream>
#include <random>

#include "libkxsd/client/cli_peers.h"
#include "libkxsd/sd_client.h"
#include "libnet/net_mcat.h"
#include "libpack/blobmsg.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"

using namespace cli_test;

namespace {

// A reply frame: head bytes, then a body of "errno", "errno_str" and the
// fields added by more.
std::string frame(const char* head, int eno, const char* text, void (*more)(blob_buf_t*) = nullptr) {
    blob_buf_t b{};
    blob_buf_init(&b, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u32(&b, "errno", static_cast<uint32_t>(eno));
    blobmsg_add_string(&b, "errno_str", text);
    if (more) more(&b);
    const auto* root = static_cast<const blob_attr_t*>(b.buf);
    std::string out(head, 4);
    out.append(static_cast<const char*>(b.buf), blob_pad_len(root));
    blob_buf_free(&b);
    return out;
}

void data10(blob_buf_t* b) { blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "data", "0123456789", 10); }

std::string raw_setting(int code, const std::string& bytes) {
    return "{\"raw\": [[" + std::to_string(code) + ", \"" + text_oracle::to_hex(bytes) + "\"]]}";
}

class ClientStubExchange : public ::testing::Test {};

TEST_F(ClientStubExchange, ReplyHeadsLengthsAndFields) {
    struct Case {
        const char* what;
        std::string reply;
        int ret;     // 0 or -1
        int eno;     // the recorded code
        int count;   // output bytes on success
        bool keeps;  // the connection serves the next request
    } cases[] = {
        {"KZ head", frame("KZ\x02\xff", 0, "", data10), 0, 0, 10, true},
        {"output cut to the capacity", frame("KX\x02\xff", 0, "", data10), 0, 0, 4, true},
        {"QZ head", frame("QZ\x02\xff", 0, "", data10), -1, VERR_NET_PROTOCOL, 0, false},
        {"length below 4", std::string("KX\x02\xff\x02\x00\x00\x02", 8), -1, VERR_NET_PROTOCOL, 0, false},
        {"refusal without results", frame("KX\x02\xff", -102, "File not found."), -1, -102, 0, true},
        {"success without results", frame("KX\x02\xff", 0, ""), -1, VERR_NET_PROTOCOL, 0, true},
        {"no errno_str", std::string("KX\x02\xff\x02\x00\x00\x04", 8), -1, VERR_NET_PROTOCOL, 0, true},
    };
    StubServer stub;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(stub.set(raw_setting(8, k.reply)));
        Conn c(stub.url());
        ASSERT_TRUE(c) << c.msg();
        LogCapture log;
        char out[16] = {};
        int n = -1;
        const int cap = strcmp(k.what, "output cut to the capacity") == 0 ? 4 : static_cast<int>(sizeof out);
        EXPECT_EQ(kxsd_cli_ioctl2(c.get(), 12, "x", -1, out, cap, &n), k.ret);
        EXPECT_EQ(kxsd_cli_get_last_errno(c.get()), k.eno) << kxsd_cli_get_last_error(c.get());
        if (k.ret == 0) {
            EXPECT_EQ(n, k.count);
            EXPECT_EQ(std::string(out, static_cast<size_t>(n)), std::string("0123456789").substr(0, k.count));
        }
        if (k.eno == -102) {
            EXPECT_STREQ(kxsd_cli_get_last_error(c.get()), "File not found.");
        }
        if (strcmp(k.what, "QZ head") == 0) {
            EXPECT_TRUE(log.contains("magic error 51 5a")) << log.text();
        }
        // The next request: served, or refused at once on a closed stream.
        EXPECT_EQ(kxsd_cli_ioctl2(c.get(), 12, "x", -1, out, sizeof out, &n) == 0, k.keeps)
            << kxsd_cli_get_last_error(c.get());
        EXPECT_EQ(c->net.sock != 0, k.keeps);
    }
}

// A reply that does not come within the read time-out: the stream is out of
// step, so the connection is closed; the next request fails at once rather
// than taking the late reply for its own.
// A reply that is no kxp frame at all is said for what it is: a TLS
// record (the port speaks kxps), text such as an HTTP answer, other bytes.
TEST_F(ClientStubExchange, ForeignRepliesAreNamed) {
    const struct {
        const char* what;
        std::string reply;
        const char* msg;
    } cases[] = {
        {"TLS alert", std::string("\x15\x03\x03\x00\x02\x02\x46", 7),
         "the server answered in TLS: it is a kxps port, connect with kxps://"},
        {"HTTP answer", "HTTP/1.1 400 Bad Request\r\n\r\n", "the reply is no kxp frame: it begins \"HTTP/1.1\""},
        {"short text", "OK\r\n", "the reply is no kxp frame: it begins \"OK\\r\\n\""},
        {"other bytes", std::string("\x00\x01\xfe\x80\x00\x00\x00\x04", 8),
         "the reply is no kxp frame: it begins 00 01 fe 80 00 00 00 04"},
    };
    StubServer stub;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(stub.set(R"({"raw": [[8, ")" + text_oracle::to_hex(k.reply) + R"("]], "close_after": [8]})"));
        Conn c(stub.url());
        ASSERT_TRUE(c) << c.msg();
        char out[16];
        EXPECT_EQ(kxsd_cli_ioctl2(c.get(), 12, "x", -1, out, sizeof out, nullptr), -1);
        EXPECT_EQ(kxsd_cli_get_last_errno(c.get()), VERR_NET_PROTOCOL);
        EXPECT_STREQ(kxsd_cli_get_last_error(c.get()), k.msg);
    }
}

TEST_F(ClientStubExchange, TimeoutClosesTheStream) {
    StubServer stub(R"({"silent": [8]})");
    Conn c(stub.url("read_timeout=2"));
    ASSERT_TRUE(c);
    char out[8];
    EXPECT_EQ(kxsd_cli_ioctl2(c.get(), 12, "x", -1, out, sizeof out, nullptr), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(c.get()), VERR_TIMEOUT);
    EXPECT_STREQ(kxsd_cli_get_last_error(c.get()), "read data timeout");
    EXPECT_EQ(c->net.sock, 0);
    EXPECT_EQ(kxsd_cli_ioctl2(c.get(), 12, "x", -1, out, sizeof out, nullptr), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(c.get()), VERR_NET_ERROR);
    EXPECT_STREQ(kxsd_cli_get_last_error(c.get()), "the connection is closed");
    // Releasing a connection without a socket sends nothing and frees all.
    EXPECT_EQ(kxsd_cli_exit(c.release()), 0);
}

TEST_F(ClientStubExchange, ShortFrameThenClose) {
    std::string cut = frame("KX\x02\xff", 0, "", data10);
    cut.resize(cut.size() - 8);
    StubServer stub(R"({"raw": [[8, ")" + text_oracle::to_hex(cut) + R"("]], "close_after": [8]})");
    Conn c(stub.url());
    ASSERT_TRUE(c);
    char out[16];
    EXPECT_EQ(kxsd_cli_ioctl2(c.get(), 12, "x", -1, out, sizeof out, nullptr), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(c.get()), VERR_NET_PROTOCOL);
    EXPECT_EQ(c->net.sock, 0);
}

TEST_F(ClientStubExchange, ResultCodesHaveTheirNames) {
    const char* names[] = {"ok",           "net error",       "net data error",    "timeout error",  "kxsd srv error",
                           "memory error", "user stop error", "unpack data error", "data len error", "unkown error",
                           "unkown error"};
    for (int i = 0; i <= 10; ++i) EXPECT_STREQ(client_ret_str(i), names[i]);
    EXPECT_STREQ(client_ret_str(CLI_RET_NAME_LONG), "name too long error");
    EXPECT_STREQ(client_ret_str(77), "unkown error");
    EXPECT_EQ(cli_get_ctx(nullptr, nullptr), nullptr);
    const int32_t bogus = 7;
    EXPECT_EQ(cli_get_ctx(&bogus, nullptr), nullptr);
    EXPECT_STREQ(kxsd_cli_get_last_error(&bogus), "invalid handle");
    EXPECT_EQ(kxsd_cli_get_last_errno(&bogus), -1);
}

// ---- recovery against our own server

class ClientRecovery : public ServerSuite<ClientRecovery> {
protected:
    // A file of random bytes in the server's directory.
    std::string make_file(size_t n, const std::string& name) {
        std::mt19937_64 rng(n);
        data_.resize(n);
        for (size_t i = 0; i < n; i += 8) {
            const uint64_t w = rng();
            memcpy(data_.data() + i, &w, std::min<size_t>(8, n - i));
        }
        const std::string path = server_->dir() + "/" + name;
        text_oracle::write_file(path, data_);
        return path;
    }
    std::string data_;
};

// The processes whose parent is pid.
std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        const pid_t p = static_cast<pid_t>(atoi(e->d_name));
        if (p <= 0) continue;
        std::ifstream f("/proc/" + std::to_string(p) + "/stat");
        std::string line;
        std::getline(f, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) out.push_back(p);
    }
    if (d) closedir(d);
    return out;
}

// Kills socat's connection children from inside the client's waits: the
// client's stop control is asked while a read waits for the server, so the
// kill lands in the middle of an exchange.
struct ChildKiller {
    pid_t socat = 0;
    int waits = 0;      // waits seen once armed
    bool armed = false;
    std::vector<pid_t> killed;
    static int query(void* arg, int) {
        auto* k = static_cast<ChildKiller*>(arg);
        if (k->armed && ++k->waits == 20) {
            k->killed = children(k->socat);
            for (pid_t p : k->killed) kill(p, SIGKILL);
        }
        return 0;
    }
};

// socat relays the connection; its connection child is killed while a
// 64 MiB read runs with resume on, and the read still gives every byte.
TEST_F(ClientRecovery, SocatChildKilledDuringALargeRead) {
    const size_t size = 64u << 20;
    const std::string path = make_file(size, "big");
    const int port = net_get_free_port("127.0.0.1");
    ASSERT_GT(port, 0);
    PeerProcess socat({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                       "TCP:127.0.0.1:" + std::to_string(server_->port())});
    ASSERT_TRUE(socat.started());
    ChildKiller killer;
    killer.socat = socat.pid();
    stop_ctl_t stop{0, ChildKiller::query, &killer};
    Conn c;
    ASSERT_TRUE(wait_for([&] {
        return c.open("kxp://alice:pw@127.0.0.1:" + std::to_string(port) + "?pack=none", 1, &stop) != nullptr;
    })) << c.msg();
    // Pieces of 2 MiB whatever round trip the machine's load measured.
    c->bs = 0x200000;
    ASSERT_EQ(kxsd_cli_enable_resume(c.get()), 0) << kxsd_cli_get_last_error(c.get());
    EXPECT_NE(c->session_id, 0u);
    kxsd_cli_handle* f = kxsd_cli_open(c.get(), path.c_str(), RO);
    ASSERT_NE(f, nullptr);
    LogCapture log;
    std::string back(size, '\0');
    killer.armed = true;
    ASSERT_EQ(kxsd_cli_pread(f, back.data(), back.size(), 0), static_cast<int64_t>(size))
        << kxsd_cli_get_last_error(c.get()) << log.text();
    ASSERT_FALSE(killer.killed.empty()) << "the read never waited";
    EXPECT_TRUE(back == data_);
    // The SHA-256 of what came, against sha256sum of the file.
    std::string sum;
    ASSERT_TRUE(text_oracle::run_tool("sha256sum " + quote(path) + " | cut -c1-64", "", &sum));
    unsigned char md[32];
    unsigned int mdlen = 0;
    ASSERT_EQ(EVP_Digest(back.data(), back.size(), md, &mdlen, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(text_oracle::to_hex(std::string(reinterpret_cast<char*>(md), mdlen)) + "\n", sum);
    EXPECT_TRUE(log.contains("fix ok")) << log.text();
    EXPECT_EQ(c->fix_failed, 0);
    // The session goes on.
    char more[16];
    EXPECT_EQ(kxsd_cli_pread(f, more, sizeof more, 100), 16);
    EXPECT_EQ(std::string(more, 16), data_.substr(100, 16));
}

// A relay that cuts one exchange at a chosen byte: a request the server
// never got whole is sent again after 104; a reply lost on the way is
// delivered again after 105.
TEST_F(ClientRecovery, CutRequestIsResentAndLostReplyIsDeliveredAgain) {
    const std::string path = make_file(3u << 20, "cut");
    struct Case {
        const char* direction;
        int bytes;
        const char* branch;
        const char* server_line;
    } cases[] = {
        {"c2s", 20, "KXSD_IOCTL2_ATTACH_CTX\n", "need_reply=0"},
        {"s2c", 100000, "KXSD_IOCTL2_ATTACH_CTX_REPLY\n", "need_reply=1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.direction);
        PeerProcess relay({"/usr/bin/python3", KX_CLIENT_TEST_DIR "/cut_relay.py", std::to_string(server_->port()),
                           k.direction, "29", std::to_string(k.bytes)});
        int port = 0;
        ASSERT_EQ(sscanf(relay.read_until("\n", 20000).c_str(), "port=%d", &port), 1);
        Conn c("kxp://alice:pw@127.0.0.1:" + std::to_string(port) + "?pack=none");
        ASSERT_TRUE(c) << c.msg();
        ASSERT_EQ(kxsd_cli_enable_resume(c.get()), 0);
        kxsd_cli_handle* f = kxsd_cli_open(c.get(), path.c_str(), RO);
        ASSERT_NE(f, nullptr);
        const size_t lines = server_->count_log(k.server_line);
        LogCapture log;
        std::string back(1 << 20, '\0');
        ASSERT_EQ(kxsd_cli_pread(f, back.data(), back.size(), 12345), 1 << 20) << log.text();
        EXPECT_TRUE(back == data_.substr(12345, 1 << 20));
        EXPECT_NE(relay.read_until("cut", 5000).find("cut"), std::string::npos);
        EXPECT_TRUE(log.contains(k.branch)) << log.text();
        EXPECT_TRUE(log.contains("fix ok"));
        EXPECT_EQ(server_->count_log(k.server_line), lines + 1);
        // The kept session serves what follows, with the same handle.
        EXPECT_EQ(kxsd_cli_pread(f, back.data(), 100, 0), 100);
        EXPECT_EQ(back.substr(0, 100), data_.substr(0, 100));
        EXPECT_EQ(kxsd_cli_fsize(f), static_cast<int64_t>(data_.size()));
    }
}

// Fault mode 2 counts requests without sending them: without resume the
// exchange fails; with resume the recovery finds the request unseen and
// sends it again.
TEST_F(ClientRecovery, DroppedSendsAreRecovered) {
    const std::string path = make_file(1 << 20, "drop");
    Conn c(server_->url());
    ASSERT_TRUE(c);
    kxsd_cli_handle* f = kxsd_cli_open(c.get(), path.c_str(), RO);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(kxsd_cli_enable_resume(c.get()), 0);
    LogCapture log;
    kxsd_cli_set_fault_mode(c.get(), KXSD_CLI_FAULT_SEND);
    const uint64_t sent = c->send_count;
    char buf[64];
    ASSERT_EQ(kxsd_cli_pread(f, buf, sizeof buf, 1000), 64) << kxsd_cli_get_last_error(f) << log.text();
    EXPECT_EQ(std::string(buf, 64), data_.substr(1000, 64));
    EXPECT_TRUE(log.contains("KXSD_IOCTL2_ATTACH_CTX\n")) << log.text();
    EXPECT_EQ(c->fault_mode, KXSD_CLI_FAULT_NONE);
    EXPECT_GT(c->send_count, sent);
    ASSERT_EQ(kxsd_cli_pread(f, buf, sizeof buf, 0), 64);

    // Without resume: counted, nothing sent, the receive fails at once.
    Conn d(server_->url());
    ASSERT_TRUE(d);
    kxsd_cli_handle* g = kxsd_cli_open(d.get(), path.c_str(), RO);
    ASSERT_NE(g, nullptr);
    kxsd_cli_set_fault_mode(d.get(), KXSD_CLI_FAULT_SEND);
    const uint64_t before = d->send_count;
    const size_t reads = server_->count_log("srv_pread(): [");
    EXPECT_EQ(kxsd_cli_pread(g, buf, sizeof buf, 0), -1);
    EXPECT_EQ(d->send_count, before + 1);
    EXPECT_EQ(kxsd_cli_fsync(g), -1);
    EXPECT_EQ(d->send_count, before + 2);
    EXPECT_EQ(server_->count_log("srv_pread(): ["), reads);
}

// A recovery that cannot keep the interrupted request is a memory error
// (result 5), and final as every failed recovery.
TEST_F(ClientRecovery, RecoveryWithoutMemoryIsAMemoryError) {
    const std::string path = make_file(4096, "nomem");
    Conn c(server_->url());
    ASSERT_TRUE(c);
    kxsd_cli_handle* f = kxsd_cli_open(c.get(), path.c_str(), RO);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(kxsd_cli_enable_resume(c.get()), 0);
    kxsd_cli_set_fault_mode(c.get(), KXSD_CLI_FAULT_SEND);
    {
        alloc_hooks::AllocLimit none(0, alloc_hooks::Reallocs::let_through);
        EXPECT_EQ(kxsd_cli_fsync(f), -1);
    }
    EXPECT_EQ(kxsd_cli_get_last_errno(f), VERR_NO_MEMORY) << kxsd_cli_get_last_error(f);
    EXPECT_EQ(c->fix_failed, 1);
    EXPECT_EQ(kxsd_cli_fsync(f), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(f), VERR_TIMEOUT);
}

// When the reconnect fails the connection is finished: every exchange gives
// 3 at once, and releasing it frees everything without writing "exit".
TEST_F(ClientRecovery, FailedRecoveryIsFinal) {
    const std::string path = make_file(1 << 20, "final");
    PeerProcess relay({"/usr/bin/python3", KX_CLIENT_TEST_DIR "/cut_relay.py", std::to_string(server_->port()), "s2c",
                       "29", "10", "once"});
    int port = 0;
    ASSERT_EQ(sscanf(relay.read_until("\n", 20000).c_str(), "port=%d", &port), 1);
    Conn c("kxp://alice:pw@127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(c);
    ASSERT_EQ(kxsd_cli_enable_resume(c.get()), 0);
    kxsd_cli_handle* f = kxsd_cli_open(c.get(), path.c_str(), RO);
    ASSERT_NE(f, nullptr);
    char buf[64];
    EXPECT_EQ(kxsd_cli_pread(f, buf, sizeof buf, 0), -1);
    EXPECT_EQ(c->fix_failed, 1);
    EXPECT_EQ(kxsd_cli_get_last_errno(f), VERR_TIMEOUT);
    const uint64_t count = c->send_count;
    EXPECT_EQ(kxsd_cli_fsync(f), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(f), VERR_TIMEOUT);
    EXPECT_EQ(c->send_count, count);
    // The close and the "exit" are not written: the release says so.
    EXPECT_EQ(kxsd_cli_exit(c.release()), CLI_RET_TIMEOUT);
}

}  // namespace
