// Byte and line reads, formatted writes, and the ends of pipe and socket
// streams as line reads see them.
#include "libnet/net_mcat.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "libnet/net_inter.h"
#include "libpal/basic/verr.h"
#include "libpal/os/file_test_util.h"
#include "libpal/os/posix/name_pipe_cli.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "net_test_util.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

// A memory handle holding the bytes.
struct MemHandle {
    net_ctx_t nc{};
    explicit MemHandle(const std::string& bytes) {
        pl_err_t err{};
        EXPECT_EQ(0, net_open3(&nc, "net://mem", nullptr, &err));
        if (!bytes.empty()) {
            EXPECT_EQ((int)bytes.size(), net_write(&nc, bytes.data(), (int)bytes.size()));
        }
    }
    ~MemHandle() { net_close(&nc); }
    std::string rest() {
        char buf[256];
        const int r = net_read(&nc, buf, sizeof buf);
        return std::string(buf, r > 0 ? r : 0);
    }
};

struct LineCase {
    const char* name;
    std::string input;
    int size;
    bool nul_only;  // net_gets_nul
    int rc;
    const char* text;
    const char* rest;  // what the next read finds
};

TEST(NetLines, Cases) {
    using namespace std::string_literals;
    const LineCase cases[] = {
        {"plain", "abc\nx", 16, false, 3, "abc", "x"},
        {"crlf", "abc\r\nx", 16, false, 3, "abc", "x"},
        {"fits exactly", "abc\n", 4, false, 3, "abc", ""},
        {"one too long", "abcd\nx", 4, false, -1, "", "x"},
        {"far too long", "abcdefghij\nx", 4, false, -1, "", "x"},
        {"cr inside", "a\rb\n", 16, false, 2, "ab", ""},
        {"bare lf", "\nx", 16, false, 1, "", "x"},
        {"nul first", "\0x"s, 16, false, 1, "", "x"},
        {"crlf alone", "\r\nx", 16, false, 0, "", "x"},
        {"nul ends", "ab\0cd"s, 16, false, 2, "ab", "cd"},
        {"no end: what came", "abc", 16, false, 3, "abc", ""},
        {"nothing", "", 16, false, 0, "", ""},
        {"nul form keeps lf", "one\ntwo\0x"s, 16, true, 7, "one\ntwo", "x"},
        {"nul form nul first", "\0x"s, 16, true, 1, "", "x"},
        {"nul form drops cr", "a\r\nb\0"s, 16, true, 3, "a\nb", ""},
        {"size 1", "a\n", 1, false, -1, "", ""},
    };
    for (const auto& c : cases) {
        MemHandle h(c.input);
        char buf[64];
        memset(buf, 'Z', sizeof buf);
        const int rc = c.nul_only ? net_gets_nul(&h.nc, buf, c.size) : net_gets(&h.nc, buf, c.size);
        EXPECT_EQ(c.rc, rc) << c.name;
        if (rc >= 0) {
            EXPECT_STREQ(c.text, buf) << c.name;
        }
        EXPECT_EQ(c.rest, h.rest()) << c.name;
    }
}

TEST(NetLines, PeerCloseGivesTheLineThenFails) {
    net_test::TcpPair p;
    ASSERT_TRUE(p.ok());
    net_ctx_t nc = net_test::tcp_handle(p.ours, 5000);
    p.send_peer("first\npart");
    shutdown(p.peer, SHUT_WR);
    char buf[32];
    EXPECT_EQ(5, net_gets(&nc, buf, sizeof buf));
    EXPECT_STREQ("first", buf);
    EXPECT_EQ(4, net_gets(&nc, buf, sizeof buf));
    EXPECT_STREQ("part", buf);
    EXPECT_EQ(-1, net_gets(&nc, buf, sizeof buf));
    EXPECT_EQ(VERR_NET_RESET, nc.err.eno);
}

TEST(NetLines, TimeoutEndsTheLineWithWhatCame) {
    net_test::TcpPair p;
    ASSERT_TRUE(p.ok());
    net_ctx_t nc = net_test::tcp_handle(p.ours, 200);
    char buf[32];
    EXPECT_EQ(0, net_gets(&nc, buf, sizeof buf));  // nothing
    p.send_peer("ab");
    EXPECT_EQ(2, net_gets(&nc, buf, sizeof buf));
    EXPECT_STREQ("ab", buf);
    p.send_peer("cd\n");
    EXPECT_EQ(2, net_gets(&nc, buf, sizeof buf));
    EXPECT_STREQ("cd", buf);
}

// The shell's pipe server: a client writes lines and leaves; the server
// reads the lines, then the end once, then fails instead of reading
// nothing for ever.
TEST(NetLines, PipeServerSeesTheClientLeave) {
    Watchdog dog(30);
    LogCapture quiet;
    file_test::TempDir base;
    os_name_pipe_set_base(base.path().c_str());
    os_name_pipe_srv_t* srv = os_name_pipe_srv_open("lines");
    ASSERT_NE(nullptr, srv);
    std::thread client([] {
        os_name_pipe_cli_t* cli = os_name_pipe_cli_open("lines");
        ASSERT_NE(nullptr, cli);
        net_ctx_t nc{};
        nc.type = NET_PIPE_CLI_TYPE;
        nc.sock = reinterpret_cast<intptr_t>(cli);
        EXPECT_EQ(11, net_printf(&nc, "help\nls %s\n", "-l"));
        os_name_pipe_cli_close(cli);
    });
    net_ctx_t nc{};
    nc.type = NET_PIPE_SRV_TYPE;
    nc.sock = reinterpret_cast<intptr_t>(srv);
    char buf[64];
    EXPECT_EQ(4, net_gets(&nc, buf, sizeof buf));
    EXPECT_STREQ("help", buf);
    EXPECT_EQ(5, net_gets(&nc, buf, sizeof buf));
    EXPECT_STREQ("ls -l", buf);
    client.join();
    EXPECT_EQ(0, net_gets(&nc, buf, sizeof buf));
    EXPECT_EQ(-1, net_gets(&nc, buf, sizeof buf));
    EXPECT_EQ(VERR_NET_RESET, nc.err.eno);
    EXPECT_EQ(0, net_close(&nc));  // the channel stays with its opener
    EXPECT_EQ(0, nc.peer_closed);
    os_name_pipe_srv_close(srv);
    os_name_pipe_set_base(nullptr);
}

TEST(NetBytes, GetcAndWaitFirst) {
    MemHandle h("xyz");
    int got = -1;
    EXPECT_EQ('x', net_getc(&h.nc, &got));
    EXPECT_EQ(1, got);
    char buf[8];
    EXPECT_EQ(0, net_read_wait_first(&h.nc, buf, 0, 10));
    EXPECT_EQ(2, net_read_wait_first(&h.nc, buf, 8, 10));
    EXPECT_EQ(0, memcmp(buf, "yz", 2));
    EXPECT_EQ(0, net_read_wait_first(&h.nc, buf, 8, 10));
    EXPECT_EQ(0, net_getc(&h.nc, &got));
    EXPECT_EQ(0, got);

    // The rest waits only the short time-out; the handle keeps its own.
    net_test::TcpPair p;
    ASSERT_TRUE(p.ok());
    net_ctx_t nc = net_test::tcp_handle(p.ours, 5000);
    p.send_peer("GET");
    EXPECT_EQ(3, net_read_wait_first(&nc, buf, 8, 50));
    EXPECT_EQ(5000, nc.read_timeout);
    close(p.peer);
    p.peer = -1;
    EXPECT_EQ(0, net_read_wait_first(&nc, buf, 8, 50));  // the close
    EXPECT_EQ(-1, net_read_wait_first(&nc, buf, 8, 50));
}

TEST(NetBytes, PrintfAndNul) {
    MemHandle h("");
    EXPECT_EQ(9, net_printf(&h.nc, "%s=%d\n", "abc", 1234));
    EXPECT_EQ(1, net_put_nul(&h.nc));
    EXPECT_EQ(std::string("abc=1234\n\0", 10), h.rest());
    const std::string big(10000, 'q');
    EXPECT_EQ(8191, net_printf(&h.nc, "%s", big.c_str()));
    EXPECT_EQ(0, net_printf(&h.nc, "%s", ""));
}

}  // namespace
