/*
 * Checks host identity calls against independent answers from Python and the ip tool, then drives
 * the whole-transfer socket calls over a connected pair. Expected identity values come from the
 * machine the tests run on, so few are written as constants. The socket tests share a fixture that
 * holds both ends: the test body usually works on end 0 while a helper thread plays the peer on
 * end 1. That thread uses the fixture's members, so it has to be joined before the sockets are
 * closed.
 */
#include "libpal/os/os_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/os_time.h"
#include "libpal/os/os_mac.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"
#include "support/watchdog.h"

namespace {

// ---- host identity ---------------------------------------------------------------

// The interface addresses as Python reads them from sysfs, in directory order
// (os.listdir reads the directory as readdir does), one hex number per line.
std::vector<uint64_t> python_mac_list() {
    const char* script = R"PY(
import os
base = "/sys/class/net"
for name in os.listdir(base):
    try:
        text = open(os.path.join(base, name, "address")).read().strip()
    except OSError:
        continue
    parts = text.split(":")
    if len(parts) != 6:
        continue
    v = int("".join(parts), 16)
    if v > 0xFFFFFF:
        print("%x" % v)
)PY";
    std::string out;
    EXPECT_TRUE(text_oracle::run_python(script, "", &out));
    std::vector<uint64_t> v;
    for (const auto& line : text_oracle::split_lines(out)) v.push_back(std::stoull(line, nullptr, 16));
    return v;
}

TEST(HostId, ListAndOrdersMatchSysfs) {
    const std::vector<uint64_t> expected = python_mac_list();
    pl_u64_array_t* list = os_mac_list_sys();
    ASSERT_NE(list, nullptr);
    // Compares order as well as content, because the checks below derive the host id from the
    // first entry. The values are copied out before the list is freed, which is the caller's job.
    EXPECT_EQ(std::vector<uint64_t>(list->data, list->data + list->count), expected);
    pl_u64_array_free(list);

    const uint64_t first = expected.empty() ? 0 : expected.front();
    const uint64_t smallest = expected.empty() ? 0 : *std::min_element(expected.begin(), expected.end());
    const uint64_t largest = expected.empty() ? 0 : *std::max_element(expected.begin(), expected.end());
    EXPECT_EQ(os_host_id(), first);
    EXPECT_EQ(os_host_id_get(7), first);
    EXPECT_EQ(os_host_id_asc(), smallest);
    EXPECT_EQ(os_host_id_desc(), largest);
    // A 64-bit value needs at most 16 hex digits and a terminator. The format has no zero padding,
    // so an address starting 02:fc gives text starting "2fc".
    char hex[32];
    snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(first));
    EXPECT_STREQ(os_host_id_cstr(), hex);
    for (uint64_t v : expected) EXPECT_GT(v, 0xFFFFFFu);
}

// The expected digest is the MD5 of the text, a tab and the hex MD5 of the host string. The script
// reads the host from the first input line and one text from each later line, so a text must not
// contain a newline. The tab inside the third text survives because only the newline is stripped,
// and the empty text travels as an empty line.
TEST(HostId, DigestMatchesPythonMd5) {
    const char* script = R"PY(
import hashlib, sys
host = sys.stdin.readline().rstrip("\n")
h = hashlib.md5(host.encode()).hexdigest()
for line in sys.stdin:
    text = line.rstrip("\n")
    print(hashlib.md5((text + "\t" + h).encode()).hexdigest())
)PY";
    const std::vector<std::string> texts = {"", "kxsd", "a b\tc", std::string(1000, 'x')};
    std::string input = std::string(os_host_id_cstr()) + "\n";
    for (const auto& t : texts) input += t + "\n";
    std::string out;
    ASSERT_TRUE(text_oracle::run_python(script, input, &out));
    const auto expected = text_oracle::split_lines(out);
    // Stops the test if the counts differ, since the loop below indexes expected by the position
    // in texts.
    ASSERT_EQ(expected.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) EXPECT_EQ(os_host_digest(texts[i].c_str()), expected[i]) << i;
}

TEST(Mac, NumbersAndParsing) {
    const unsigned char bytes[9] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    struct Case {
        unsigned n;
        uint64_t value;
    };
    // Bytes are packed with the first one most significant, so six give 0x001122334455. Only
    // lengths 6 and 8 produce a number here; 5, 9 and 0 give 0.
    const Case cases[] = {{6, 0x001122334455ull}, {8, 0x0011223344556677ull}, {5, 0}, {9, 0}, {0, 0}};
    for (const Case& c : cases) EXPECT_EQ(os_mac_to_u64(bytes, c.n), c.value) << c.n;

    unsigned char out[6];
    os_mac_parse("02:fc:0a:0b:0c:0d\n", out);
    EXPECT_EQ(os_mac_to_u64(out, 6), 0x02fc0a0b0c0dull);
    // The buffer still holds 02:fc:0a:0b:0c:0d from the first parse. The expected 0xabcd00000000
    // therefore also shows that bytes from the unreadable group onward are overwritten with zero.
    os_mac_parse("ab:cd:zz", out);
    EXPECT_EQ(os_mac_to_u64(out, 6), 0xabcd00000000ull);
}

TEST(HostId, ActiveIpIsTheFirstNonLoopbackIpv4OfIp) {
    std::string out;
    if (!text_oracle::run_tool("ip -4 -o addr show", "", &out)) GTEST_SKIP() << "ip is not available";
    std::string expected;
    for (const auto& line : text_oracle::split_lines(out)) {
        const size_t at = line.find(" inet ");
        if (at == std::string::npos) continue;
        const std::string addr = line.substr(at + 6, line.find('/', at) - at - 6);
        if (addr != "127.0.0.1") {
            expected = addr;
            break;
        }
    }
    // Filled beforehand so that the empty string expected on failure proves the call cleared the
    // buffer.
    char buf[64] = "junk";
    const int r = os_get_active_ip(buf, sizeof buf);
    if (expected.empty()) {
        EXPECT_EQ(r, -1);
        EXPECT_STREQ(buf, "");
    } else {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(buf, expected);
        LogCapture cap;
        // Even the shortest dotted IPv4 address has seven characters, so four bytes can never hold
        // one and the call must report -1.
        char tiny[4] = "x";
        EXPECT_EQ(os_get_active_ip(tiny, sizeof tiny), -1);
    }
}

// ---- whole transfers ---------------------------------------------------------------

class SocketLoops : public ::testing::Test {
protected:
    void SetUp() override {
        os_socket_init_env();
        ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, pair_), 1);
    }
    // Joins first because the peer thread may still be sending on or closing end 1. Repeated calls
    // do no harm: a joined thread is no longer joinable and a closed slot holds 0.
    void TearDown() override {
        if (peer_.joinable()) peer_.join();
        close_end(0);
        close_end(1);
    }
    void close_end(int i) {
        if (pair_[i]) os_socket_exit(pair_[i]);
        pair_[i] = 0;
    }
    static void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    // Sends the pieces with a pause before each, then closes the peer's end
    // when asked.
    void peer_sends(std::vector<std::string> pieces, int pause_ms, bool close_after) {
        // The thread owns its copy of the pieces but reaches the sockets through the fixture
        // pointer. A failed ASSERT leaves only this lambda, so the remaining pieces and the close
        // are skipped while the test body carries on.
        peer_ = std::thread([this, pieces = std::move(pieces), pause_ms, close_after] {
            for (const auto& p : pieces) {
                sleep_ms(pause_ms);
                ASSERT_EQ(os_socket_send_all(pair_[1], p.data(), p.size(), 1000), 1);
            }
            if (close_after) close_end(1);
        });
    }

    os_socket_t pair_[2] = {0, 0};
    std::thread peer_;
    Watchdog dog_{20};
};

TEST_F(SocketLoops, ReceiveOutcomes) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int pause_ms;
        bool close_after;
        int timeout_ms;
        int result;
    };
    // Results are 1 for a full buffer, 0 when the peer closes first and -40 on a time-out, even if
    // some bytes arrived. The pieces of both successful cases add up to exactly the ten bytes of
    // buf. The slow peer needs about 10 * 15 = 150 ms, which stays below its 200 ms limit.
    const Case cases[] = {
        {"two parts", {"abcd", "efghij"}, 20, false, 1000, 1},
        {"slow peer within the time-out", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, 15, false, 200, 1},
        {"peer closes early", {"abcd"}, 10, true, 1000, 0},
        {"peer goes silent", {"abcd"}, 10, false, 100, -40},
    };
    for (const Case& c : cases) {
        TearDown();  // a fresh pair for each case
        SetUp();
        peer_sends(c.pieces, c.pause_ms, c.close_after);
        char buf[10] = {};
        EXPECT_EQ(os_socket_recv_all(pair_[0], buf, sizeof buf, c.timeout_ms), c.result) << c.name;
        if (c.result == 1) {
            EXPECT_EQ(std::string(buf, sizeof buf), "abcdefghij") << c.name;
        }
    }
}

TEST_F(SocketLoops, SilentPeerEndsAtTheTimeOut) {
    char buf[4];
    // The clock is read before the call so the difference covers the whole wait. Only the lower
    // bound is checked, as a busy machine may return later.
    const uint64_t start = os_time_ms();
    EXPECT_EQ(os_socket_recv_all(pair_[0], buf, sizeof buf, 50), -40);
    EXPECT_GE(os_time_ms() - start, 50u);
}

TEST_F(SocketLoops, SendWaitsForASlowReader) {
    std::string data(4 << 20, '\0');
    // The term i * 7 alone repeats every 256 bytes; i / 4096 shifts it by one per block, so lost
    // or swapped neighbouring blocks show up. Byte 0 is 0, while byte 4096 is 28673, which is 1
    // modulo 256.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string got;
    peer_ = std::thread([this, &got, n = data.size()] {
        std::vector<char> buf(64 << 10);
        while (got.size() < n) {
            const int r = os_socket_recv(pair_[1], buf.data(), buf.size());
            if (r < 0) return;
            // Zero is taken as no data yet, so the reader pauses and tries again; only a negative
            // result ends it early.
            if (r == 0) {
                sleep_ms(1);
                continue;
            }
            got.append(buf.data(), static_cast<size_t>(r));
        }
    });
    EXPECT_EQ(os_socket_send_all(pair_[0], data.data(), data.size(), 1000), 1);
    // The reader writes got without a lock, so it may be compared only after the join.
    peer_.join();
    // A plain boolean keeps a mismatch from printing two strings of 4 MiB.
    EXPECT_TRUE(got == data);
}

TEST_F(SocketLoops, SendOutcomes) {
    // Nobody reads: the buffers fill and the wait for room times out.
    std::string big(16 << 20, 'x');
    EXPECT_EQ(os_socket_send_all(pair_[0], big.data(), big.size(), 100), -40);
    // The reader is gone: the send fails.
    close_end(1);
    EXPECT_EQ(os_socket_send_all(pair_[0], "abc", 3, 100), 0);
    // Nothing to move.
    EXPECT_EQ(os_socket_send_all(pair_[0], "", 0, 100), 1);
    // End 1 is already closed, yet both zero-length calls must succeed, and the receive must
    // accept a null buffer when the length is 0.
    EXPECT_EQ(os_socket_recv_all(pair_[0], nullptr, 0, 100), 1);
}

TEST_F(SocketLoops, WaitReportsReadiness) {
    // A time-out of 0 only polls: 0 means not ready and a positive value means ready. The last
    // wait allows 1000 ms for the byte to arrive.
    EXPECT_EQ(os_socket_wait(pair_[0], OS_SOCKET_WAIT_READ, 0), 0);
    EXPECT_GT(os_socket_wait(pair_[0], OS_SOCKET_WAIT_WRITE, 0), 0);
    ASSERT_EQ(os_socket_send(pair_[1], "x", 1), 1);
    EXPECT_GT(os_socket_wait(pair_[0], OS_SOCKET_WAIT_READ, 1000), 0);
}

}  // namespace
