/*
 * Covers independent helpers for raw memory: loads and stores in a chosen byte order, packing
 * strings and pieces into a fixed buffer, hex dumps and C array text, carving one allocation into
 * blocks, and simple byte tests. Expected values are mostly written out byte for byte. Buffers are
 * filled with a marker beforehand, so that a write outside the expected range shows. The dump is
 * also compared with the hexdump tool where that is installed.
 */
#include "libpal/memory/mem_str.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

// Copies the text and releases the original with os_free, so a heap result can be compared within
// one expression. A null result becomes "(null)" and fails the comparison without being
// dereferenced.
std::string take(char* p) {
    std::string s = p ? p : "(null)";
    os_free(p);
    return s;
}

TEST(MemStr, ByteOrderGetAndSet) {
    // Offset 1 keeps every access unaligned.
    const uint8_t bytes[] = {0xff, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    struct Case {
        int order;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
    };
    // The values for order 0 are those of a little-endian host, where the bytes 12 34 load as
    // 0x3412; a swapped load gives 0x1234.
    const Case gets[] = {
        {0, 0x3412, 0x78563412, 0xf0debc9a78563412},
        {1, 0x1234, 0x12345678, 0x123456789abcdef0},
        {2, 0x1234, 0x12345678, 0x123456789abcdef0},  // any non-zero order swaps
    };
    for (const auto& c : gets) {
        SCOPED_TRACE("order=" + std::to_string(c.order));
        EXPECT_EQ(c.u16, mem_get_u16(c.order, bytes, 1));
        EXPECT_EQ(c.u32, mem_get_u32(c.order, bytes, 1));
        EXPECT_EQ(c.u64, mem_get_u64(c.order, bytes, 1));
    }

    struct SetCase {
        int order;
        std::vector<uint8_t> u16, u32, u64;
    };
    const SetCase sets[] = {
        {0, {0x34, 0x12}, {0x78, 0x56, 0x34, 0x12}, {0xf0, 0xde, 0xbc, 0x9a, 0x78, 0x56, 0x34, 0x12}},
        {1, {0x12, 0x34}, {0x12, 0x34, 0x56, 0x78}, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}},
        // Only 1 swaps when storing: 2 and above store host order.
        {2, {0x34, 0x12}, {0x78, 0x56, 0x34, 0x12}, {0xf0, 0xde, 0xbc, 0x9a, 0x78, 0x56, 0x34, 0x12}},
    };
    for (const auto& c : sets) {
        SCOPED_TRACE("order=" + std::to_string(c.order));
        uint8_t buf[12];
        memset(buf, 0xcc, sizeof buf);
        mem_set_u16(c.order, buf, 3, 0x1234);
        EXPECT_EQ(c.u16, std::vector<uint8_t>(buf + 3, buf + 5));
        EXPECT_EQ(0xcc, buf[2]);
        // Checked before the wider stores, which start at the same index and overwrite this byte.
        // The 8-byte store covers 3 to 10 and leaves 11 as its guard.
        EXPECT_EQ(0xcc, buf[5]);
        mem_set_u32(c.order, buf, 3, 0x12345678);
        EXPECT_EQ(c.u32, std::vector<uint8_t>(buf + 3, buf + 7));
        mem_set_u64(c.order, buf, 3, 0x123456789abcdef0);
        EXPECT_EQ(c.u64, std::vector<uint8_t>(buf + 3, buf + 11));
        EXPECT_EQ(0xcc, buf[11]);
    }
}

TEST(MemStr, PackingStrings) {
    struct Case {
        const char* what;
        bool copy;  // mem_copy_strs, else mem_add_strs
        size_t blen;
        int64_t result;
        std::string bytes;  // the buffer's first bytes afterwards ('#' untouched)
    };
    using namespace std::string_literals;
    // Each string takes its length plus a NUL: 3 + 2 = 5 bytes. With 4 bytes, add leaves the first
    // string in place and returns -1, while copy puts just a NUL in the last byte and returns 4.
    const Case cases[] = {
        {"add: fits exactly", false, 5, 5, "ab\0c\0"s},
        {"add: second does not fit", false, 4, -1, "ab\0#"s},
        {"add: plenty of room", false, 8, 5, "ab\0c\0###"s},
        {"copy: fits exactly", true, 5, 5, "ab\0c\0"s},
        {"copy: second cut", true, 4, 4, "ab\0\0"s},
        {"copy: first cut", true, 2, 2, "a\0"s},
        {"copy: no room", true, 0, 0, "#"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture cap;
        char buf[16];
        memset(buf, '#', sizeof buf);
        // The argument list is variable and the null pointer ends it.
        const int64_t r = c.copy ? mem_copy_strs(buf, c.blen, "ab", "c", nullptr)
                                 : mem_add_strs(buf, c.blen, "ab", "c", nullptr);
        EXPECT_EQ(c.result, r);
        EXPECT_EQ(c.bytes, std::string(buf, c.bytes.size()));
        // Compares both ways: the message must appear when the result is negative and must be
        // absent otherwise.
        EXPECT_EQ(r < 0, cap.contains("expr[slen <= blen]: chk_assert failed"));
    }

    char buf[8];
    memset(buf, '#', sizeof buf);
    // The first string is cut to three characters and a NUL, which uses up the 4 bytes, so the
    // second adds nothing and the bytes behind stay untouched.
    EXPECT_EQ(4, mem_copy_strs(buf, 4, "abcdef", "zz", nullptr));
    EXPECT_EQ(std::string("abc\0####", 8), std::string(buf, 8));
}

TEST(MemStr, PackingPieces) {
    // Pieces carry their own lengths, may contain NUL bytes and get no terminator of their own: 4
    // + 2 + 5 = 11.
    const mem_piece_t pieces[] = {{"head", 4}, {"\x00\x01", 2}, {"tail!", 5}};
    struct Case {
        bool copy;
        size_t blen;
        int64_t result;
        std::string bytes;
    };
    using namespace std::string_literals;
    // With 10 bytes add finds 4 left for a piece of 5, keeps the first two pieces and returns -1.
    // With 9 bytes copy has 3 left and stores "ta" and a NUL. At 11 the NUL costs the final '!',
    // which needs a buffer of 12 to survive.
    const Case cases[] = {
        {false, 11, 11, "head\0\1tail!"s},
        {false, 10, -1, "head\0\1####"s},
        // A piece that fills the rest of the buffer ends it with a NUL.
        {true, 11, 11, "head\0\1tail\0"s},
        {true, 12, 11, "head\0\1tail!#"s},
        {true, 9, 9, "head\0\1ta\0"s},  // a cut piece ends with a NUL
        {true, 5, 5, "head\0"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("blen=" + std::to_string(c.blen));
        char buf[16];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(c.result, c.copy ? mem_copy_bufs(buf, c.blen, pieces, 3) : mem_add_bufs(buf, c.blen, pieces, 3));
        EXPECT_EQ(c.bytes, std::string(buf, c.bytes.size()));
    }
}

TEST(MemStr, HexdumpLineLayout) {
    char line[256];
    const uint8_t abn[] = {0x41, 0x42, 0x0a};
    // The result is the offset at which the next line begins, here the end of the data. The text
    // column starts at 60, so the 18 characters of a 3-byte line are padded up to it.
    ASSERT_EQ(3u, mem_hexdump_line(abn, 3, 0, line, sizeof line));
    EXPECT_EQ("00000000  41 42 0a" + std::string(60 - 18, ' ') + "|AB.|\n", line);

    std::vector<uint8_t> data(40);
    for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<uint8_t>(0x78 + k);
    ASSERT_EQ(32u, mem_hexdump_line(data.data(), data.size(), 16, line, sizeof line));
    EXPECT_STREQ(
        "00000010  88 89 8a 8b 8c 8d 8e 8f  90 91 92 93 94 95 96 97  |................|\n", line);
    EXPECT_EQ(79u, strlen(line));
    ASSERT_EQ(40u, mem_hexdump_line(data.data(), data.size(), 32, line, sizeof line));
    EXPECT_EQ("00000020  98 99 9a 9b 9c 9d 9e 9f" + std::string(60 - 33, ' ') + "|........|\n", line);
    // A start that is no multiple of 16 is taken as it is, so the line covers bytes 4 to 19. A
    // full line has 79 characters and needs 80 with its NUL.
    ASSERT_EQ(20u, mem_hexdump_line(data.data(), data.size(), 4, line, 80));  // 80 bytes is enough
    EXPECT_STREQ(
        "00000004  7c 7d 7e 7f 80 81 82 83  84 85 86 87 88 89 8a 8b  ||}~.............|\n", line);

    // Returns 0 once the offset reaches the end of the data, which lets a caller's loop stop.
    EXPECT_EQ(0u, mem_hexdump_line(data.data(), data.size(), 40, line, sizeof line));
    EXPECT_EQ(0u, mem_hexdump_line(data.data(), 0, 0, line, sizeof line));

    // Too small a line buffer: the strict print refuses and leaves it empty.
    LogCapture cap;
    // The next offset is still returned although nothing was printed, so a loop over the lines
    // would move on.
    EXPECT_EQ(16u, mem_hexdump_line(data.data(), data.size(), 0, line, 79));
    EXPECT_STREQ("", line);
    EXPECT_TRUE(cap.contains("buf_size=79"));
}

// The dump layout is the one of "hexdump -C -v" but for the offset's letter
// case and hexdump's closing line with the total length.
TEST(MemStr, HexdumpMatchesHexdumpC) {
    if (!text_oracle::tool_available("/usr/bin/hexdump")) GTEST_SKIP() << "hexdump not installed";
    std::mt19937 rng(7);
    // Lengths on both sides of the gap after 8 bytes and of the line break after 16; 300 bytes
    // also bring letters into the offsets.
    for (const size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 32u, 33u, 300u}) {
        SCOPED_TRACE("len=" + std::to_string(len));
        std::string data(len, '\0');
        for (auto& ch : data) ch = static_cast<char>(rng());
        std::string peer;
        // The -v option keeps repeated lines from being folded into a single star.
        ASSERT_TRUE(text_oracle::run_tool("/usr/bin/hexdump -C -v", data, &peer));
        // The search starts before the final newline and so finds the one that ends the last data
        // line.
        const size_t last = peer.rfind('\n', peer.size() - 2);
        peer.resize(last + 1);  // drop the closing offset line

        std::string ours = take(mem_hexdump(data.data(), data.size()));
        // Steps from line start to line start and lowers only the 8 offset digits. Behind the last
        // newline the position equals the size and the loop ends.
        for (size_t at = 0; at < ours.size(); at = ours.find('\n', at) + 1) {
            for (size_t k = at; k < at + 8; k++) ours[k] = static_cast<char>(tolower(ours[k]));
        }
        EXPECT_EQ(peer, ours);
    }
    EXPECT_EQ(nullptr, mem_hexdump("x", 0));
}

TEST(MemStr, DumpByteArray) {
    EXPECT_EQ("uint8_t t[3] = {\n    0x01, 0x02, 0x03\n};\n", take(mem_dump_byte_array("\x01\x02\x03", 3, "t")));

    std::vector<uint8_t> data(17);
    for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<uint8_t>(0xf0 + k);
    const std::string row =
        "0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff";
    EXPECT_EQ("uint8_t k[16] = {\n    " + row + "\n};\n", take(mem_dump_byte_array(data.data(), 16, "k")));
    // A row holds 16 values, and the seventeenth starts a new one after a comma and a space. Its
    // value is 0xf0 + 16 = 0x100, cut to 0x00.
    EXPECT_EQ("uint8_t k[17] = {\n    " + row + ", \n    0x00\n};\n",
              take(mem_dump_byte_array(data.data(), 17, "k")));
    EXPECT_EQ(nullptr, mem_dump_byte_array(data.data(), 0, "k"));
}

TEST(MemStr, MallocMultiLaysBlocksBackToBack) {
    void* b1 = nullptr;
    void* b2 = nullptr;
    void* b3 = nullptr;
    // The first size belongs to the returned block; after that each pointer is paired with the
    // size that follows it. The blocks thus start at 0, 24, 124 and 124 and end at 133, with no
    // padding between them. Literals are spelled as size_t because variable arguments are not
    // converted to the type the callee reads.
    auto* base = static_cast<uint8_t*>(
        mem_malloc_multi(size_t{24}, &b1, size_t{100}, &b2, size_t{0}, &b3, size_t{9}, nullptr));
    ASSERT_NE(nullptr, base);
    EXPECT_EQ(base + 24, b1);
    EXPECT_EQ(base + 124, b2);
    EXPECT_EQ(base + 124, b3);
    for (size_t k = 0; k < 133; k++) ASSERT_EQ(0, base[k]) << k;
    memset(base, 0xff, 133);  // the whole span is ours
    os_free(base);

    void* unset = reinterpret_cast<void*>(0x1);
    // 8 + SIZE_MAX would wrap to 7. The call must fail and leave the output pointer as it was.
    EXPECT_EQ(nullptr, mem_malloc_multi(size_t{8}, &unset, SIZE_MAX, nullptr));
    EXPECT_EQ(reinterpret_cast<void*>(0x1), unset);
}

TEST(MemStr, StrsDup) {
    size_t total = 0;
    // Sizes with their NULs are 4 + 1 + 6 = 11. The empty string counts as an entry, since only
    // the null pointer ends the list; the total itself may be passed as null.
    char* p = mem_strs_dup(&total, "key", "", "value", nullptr);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(11u, total);
    EXPECT_EQ(std::string("key\0\0value\0", 11), std::string(p, 11));
    os_free(p);
    p = mem_strs_dup(nullptr, "x", nullptr);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("x", p);
    os_free(p);
}

TEST(MemStr, ByteTests) {
    struct Fill {
        std::vector<uint8_t> bytes;
        int byte;
        int filled;
    };
    // The byte is compared as an unsigned 8-bit value, so -1 means 0xff. An empty range counts as
    // filled.
    const Fill fills[] = {
        {{0, 0, 0, 0}, 0, 1},       {{0, 0, 0, 1}, 0, 0},     {{1, 0, 0, 0}, 0, 0},
        {{0xff, 0xff}, 0xff, 1},    {{0xff, 0xff}, -1, 1},     {{7}, 7, 1},
        {{}, 0, 1},
    };
    for (const auto& f : fills) {
        EXPECT_EQ(f.filled, mem_is_filled(f.bytes.data(), f.byte, f.bytes.size()))
            << "size=" << f.bytes.size() << " byte=" << f.byte;
    }

    char text[] = "a/b/c\xff/\xff";
    EXPECT_EQ(3u, mem_replace_byte(text, strlen(text), '/', '\\'));
    EXPECT_STREQ("a\\b\\c\xff\\\xff", text);
    // '\xff' is negative where char is signed, yet it must still match the stored byte 0xff. The
    // result is the number of bytes replaced.
    EXPECT_EQ(2u, mem_replace_byte(text, strlen(text), '\xff', '-'));
    EXPECT_STREQ("a\\b\\c-\\-", text);
    EXPECT_EQ(0u, mem_replace_byte(text, strlen(text), 'z', 'y'));
}

}  // namespace
