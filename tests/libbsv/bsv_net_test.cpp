/*
 * Checks the network packet that carries one log record: its header, its checksum, the optional
 * RC4 layer and the parser's refusals. Checksums and ciphertext are compared with results from
 * Python's crcmod and the openssl tool, so the code is not measured against itself. Tests that
 * pack a record call set_platform() first, because the packer fills the header from g_app. The RC4
 * flag is set only in a child process, which keeps the packets of the other tests plain.
 */
#include "libbsv/bsv_net.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_type.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/memory/mem_str.h"
#include "libpal/tframe/app.h"
#include "support/death_test.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

const uint8_t kKey[BSV_NET_KEY_LEN] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// Must spell the same bytes as kKey: the library gets the array and openssl gets this text.
const char kKeyHex[] = "00112233445566778899aabbccddeeff";

void set_platform() {
    g_app.host_id = 0x0000a1b2c3d4e5f6ull;
    g_app.boot_time = 1700000000;
    g_app.start_time = 1700000100;
    g_app.ver_id = 0x1081002;
    // A nonzero id is used as it stands; with 0 the packer derives one from app_name.
    g_app.app_id = 1;
    g_app.os_id = 2;
    g_app.arch_id = 2;
    strcpy(g_app.host_name, "testhost");
}

std::string bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// CRC-8 of each hex line by Python's crcmod (poly 0x107: x^8 + x^2 + x + 1,
// not reflected, start 0, no final XOR).
std::string crcmod_crc8(const std::string& data) {
    const char* script =
        "import crcmod,sys\n"
        "f = crcmod.mkCrcFun(0x107, initCrc=0, rev=False, xorOut=0)\n"
        "print(f(bytes.fromhex(sys.stdin.read().strip())))\n";
    std::string out;
    // The text returned on failure can never equal a decimal checksum, so a missing tool fails the
    // test instead of passing it.
    if (!text_oracle::run_python(script, text_oracle::to_hex(data), &out)) return "oracle failed";
    return out.substr(0, out.find('\n'));
}

// RC4 of data under kKey by openssl, or "" when the legacy provider is
// missing.
std::string openssl_rc4(const std::string& data) {
    std::string out;
    const std::string cmd = std::string("openssl enc -rc4 -K ") + kKeyHex +
                            " -nosalt -provider legacy -provider default 2>/dev/null";
    // The error output is discarded, so callers have to take an empty result as "no RC4 here" and
    // not as a mismatch.
    if (!text_oracle::run_tool(cmd, data, &out)) return "";
    return out;
}

int make_record(uint8_t* rec, const std::string& msg) {
    return bsv_log_record_make(rec, 7, "sdsrv", "src/a.cpp", 12, "fn", msg.c_str());
}

}  // namespace

TEST(BsvNet, PacketLayout) {
    set_platform();
    uint8_t rec[BSV_LOG_RECORD_MAX];
    const int rlen = make_record(rec, "hello");
    uint8_t pkt[BSV_NET_PACKET_MAX];
    const int len = bsv_net_pack_log(pkt, 0, rec, static_cast<size_t>(rlen));
    // The parts are 42 fixed bytes, "testhost" with its zero (9), the record, and one checksum
    // byte.
    ASSERT_EQ(len, 42 + 9 + rlen + 1);
    EXPECT_EQ(bytes(pkt, 4), std::string("bsv\x02", 4));
    EXPECT_EQ(mem_get_u16(0, pkt, 4), len);
    EXPECT_EQ(mem_get_u16(0, pkt, 6), 5);
    EXPECT_EQ(mem_get_u64(0, pkt, 8), g_app.host_id);
    EXPECT_EQ(mem_get_u64(0, pkt, 16), 1700000000u);
    EXPECT_EQ(mem_get_u64(0, pkt, 24), 1700000100u);
    EXPECT_EQ(mem_get_u32(0, pkt, 32), 0x1081002u);
    EXPECT_EQ(mem_get_u16(0, pkt, 36), 1);
    EXPECT_EQ(pkt[38], 2);
    EXPECT_EQ(pkt[39], 2);
    EXPECT_EQ(mem_get_u16(0, pkt, 40), 1);
    EXPECT_EQ(bytes(pkt + 42, 9), std::string("testhost\0", 9));
    EXPECT_EQ(bytes(pkt + 51, static_cast<size_t>(rlen)), bytes(rec, static_cast<size_t>(rlen)));
    // The checksum starts at byte 3, behind the three letters of the magic, and stops before
    // itself, hence len - 4 bytes.
    EXPECT_EQ(crcmod_crc8(bytes(pkt + 3, static_cast<size_t>(len) - 4)), std::to_string(pkt[len - 1]));

    ASSERT_EQ(bsv_parse_net_type(pkt, static_cast<size_t>(len)), 5);
    bsv_value_t* schema = bsv_type_open_value(BSV_TYPE_NET);
    bsv_net_head_t head{};
    ASSERT_EQ(bsv_net_parse_head(pkt, static_cast<size_t>(len), schema, &head), 0);
    EXPECT_EQ(head.sid, g_app.host_id);
    EXPECT_EQ(head.ver_id, 0x1081002u);
    EXPECT_EQ(head.type_id, 1);
    EXPECT_STREQ(head.hostname, "testhost");
    EXPECT_EQ(bytes(head.data, head.data_len), bytes(rec, static_cast<size_t>(rlen)));
    bsv_value_exit(schema);
}

TEST(BsvNet, ApplicationIdFromTheApplicationName) {
    set_platform();
    // g_app is shared with the other tests, so the name is put back at the end.
    const char* saved = g_app.app_name;
    uint8_t pkt[BSV_NET_PACKET_MAX];
    struct Case {
        const char* name;
        int id;
    } const cases[] = {{"other", 0}, {nullptr, 0}, {"kxsd", 1}};
    for (const auto& c : cases) {
        // Reset in each round, because an id once found is stored and would hide the next lookup.
        g_app.app_id = 0;
        g_app.app_name = c.name;
        ASSERT_GT(bsv_net_pack_log(pkt, 0, "r", 1), 0);
        EXPECT_EQ(mem_get_u16(0, pkt, 36), c.id) << (c.name ? c.name : "NULL");
    }
    g_app.app_name = "other";  // a found id is remembered
    ASSERT_GT(bsv_net_pack_log(pkt, 0, "r", 1), 0);
    EXPECT_EQ(mem_get_u16(0, pkt, 36), 1);
    g_app.app_name = saved;
}

TEST(BsvNet, LongRecordFillsTheLargestPacket) {
    set_platform();
    uint8_t rec[BSV_LOG_RECORD_MAX];
    const int rlen = make_record(rec, std::string(2000, 'm'));
    ASSERT_EQ(rlen, 1470);
    uint8_t pkt[BSV_NET_PACKET_MAX];
    const int len = bsv_net_pack_log(pkt, 0, rec, static_cast<size_t>(rlen));
    // Whole, the packet would need 42 + 9 + 1470 + 1 = 1522 bytes. The record is therefore cut by
    // 50 to 1420 bytes, which occupy 51 to 1470, and the checksum lands at 1471.
    ASSERT_EQ(len, 1472);
    EXPECT_EQ(pkt[1470], 0) << "the cut piece ends with a zero";
    EXPECT_EQ(crcmod_crc8(bytes(pkt + 3, 1468)), std::to_string(pkt[1471]));
    EXPECT_EQ(bsv_parse_net_type(pkt, 1472), 5);
}

TEST(BsvNet, Rc4LayerMatchesOpenssl) {
    const std::string plain = "bsv\x06" + std::string("0123456789abcdef-the rest of a packet");
    if (openssl_rc4("x").empty()) GTEST_SKIP() << "openssl has no rc4";
    uint8_t pkt[64];
    memcpy(pkt, plain.data(), plain.size());
    // A key one byte short is refused; only the full 16 bytes are accepted.
    ASSERT_EQ(bsv_net_set_key(kKey, 15), -1);
    ASSERT_EQ(bsv_net_set_key(kKey, sizeof kKey), 0);
    EXPECT_EQ(bsv_net_has_key(), 1);
    ASSERT_EQ(bsv_net_crypt(pkt, plain.size()), 0);
    EXPECT_EQ(bytes(pkt, 4), plain.substr(0, 4));
    EXPECT_EQ(bytes(pkt + 4, plain.size() - 4), openssl_rc4(plain.substr(4)));
    ASSERT_EQ(bsv_net_crypt(pkt, plain.size()), 0);  // the same keystream undoes it
    EXPECT_EQ(bytes(pkt, plain.size()), plain);
}

class BsvNetChild : public ThreadsafeDeathTest {};

// The RC4 flag is process-wide and never cleared: set in a child process.
TEST_F(BsvNetChild, UdpsPacketsAreEncryptedAfterTheFlagsByte) {
    // Each check sets one bit of the exit status: 1 the flags byte, 2 readable text on the wire, 4
    // openssl's decryption, 8 the parser, 16 the bytes the parser leaves behind. The wire copy is
    // taken before parsing because the parser decrypts the packet in place. Without RC4 in
    // openssl, bits 4 and 16 stay clear.
    EXPECT_EXIT(
        {
            set_platform();
            bsv_net_set_key(kKey, sizeof kKey);
            bsv_net_set_udps(1);
            bsv_net_set_udps(0);  // never cleared
            uint8_t rec[BSV_LOG_RECORD_MAX];
            const int rlen = make_record(rec, "secret");
            uint8_t pkt[BSV_NET_PACKET_MAX];
            const int len = bsv_net_pack_log(pkt, 0, rec, static_cast<size_t>(rlen));
            const std::string wire = bytes(pkt, static_cast<size_t>(len));
            int bad = wire.substr(0, 4) != std::string("bsv\x06", 4);
            bad |= (wire.find("secret") != std::string::npos) << 1;
            // openssl removes the layer from byte 4 on.
            const std::string rc4 = openssl_rc4(wire.substr(4));
            bad |= (!rc4.empty() && rc4.find("secret") == std::string::npos) << 2;
            bad |= (bsv_parse_net_type(pkt, static_cast<size_t>(len)) != 5) << 3;
            bad |= (bytes(pkt + 4, wire.size() - 4) != rc4 && !rc4.empty()) << 4;
            _exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BsvNet, ReceivedPacketChecks) {
    set_platform();
    LogCapture cap;
    uint8_t rec[BSV_LOG_RECORD_MAX];
    const int rlen = make_record(rec, "check");
    uint8_t good[BSV_NET_PACKET_MAX];
    const size_t len = static_cast<size_t>(bsv_net_pack_log(good, 0, rec, static_cast<size_t>(rlen)));
    // A len of 0 stands for the whole packet. The magic and version cases leave the checksum stale
    // and still expect their own messages, so those checks have to come before the checksum. In
    // 0x12 the high half is the version, 1, and the low half keeps the flags.
    struct Case {
        const char* name;
        size_t len;
        void (*spoil)(uint8_t* p, size_t len);
        const char* message;
    } const cases[] = {
        {"short", 15, [](uint8_t*, size_t) {}, "len=15 error: len<16 "},
        {"magic", 0, [](uint8_t* p, size_t) { p[1] = 'x'; }, "magic 0x62-0x78-0x76 error"},
        {"version", 0, [](uint8_t* p, size_t) { p[3] = 0x12; }, "ver=1 not supportd"},
        {"crc", 0, [](uint8_t* p, size_t) { p[60] ^= 0x10; }, "crc check failed"},
        {"length", 0,
         [](uint8_t* p, size_t n) {
             p[4] = static_cast<uint8_t>(p[4] + 1);
             // The checksum is renewed over the changed length; otherwise the packet would stop at
             // the checksum test and never reach the length test.
             p[n - 1] = static_cast<uint8_t>(hash_crc8(p + 3, n - 4, 0));
         },
         "error: len!=dlen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t p[BSV_NET_PACKET_MAX];
        // Every case spoils a fresh copy, and the cleared capture ties the message to this case
        // alone.
        memcpy(p, good, len);
        const size_t n = c.len ? c.len : len;
        c.spoil(p, n);
        cap.clear();
        EXPECT_EQ(bsv_parse_net_type(p, n), -1);
        EXPECT_TRUE(cap.contains(c.message)) << cap.text();
    }
}
