/*
 * Compares the hash functions with values that come from somewhere else: fixed vectors,
 * verification values, the xxHash library and two command line tools. Input bytes come from a
 * seeded generator, so a failure repeats with the same data. For the tools, the data goes through
 * a temporary file, and the first line of output is parsed back into a number. Byte order matters
 * throughout, because some sources give the hash as bytes in little-endian order and others as a
 * printed number. Tests that need an absent tool are skipped.
 */
#include "libpal/hash/hash_func.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/text_oracle.h"

namespace {

// The standard fixes the output of mt19937_64 for a given seed, so the same seed yields the same
// bytes on each platform. Only the low byte of each draw is kept.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Returns an empty string on failure, which callers must check. On success the caller owns the
// file and has to unlink it.
std::string temp_file_with(const std::vector<uint8_t>& data) {
    std::string path = testing::TempDir() + "hash_func_XXXXXX";
    // mkstemp replaces the XXXXXX in place, so it needs the writable buffer of the string and path
    // then holds the real name.
    int fd = mkstemp(path.data());
    if (fd < 0) return {};
    const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(fd);
    return ok ? path : std::string{};
}

// First output line of a command, or empty when it could not run.
std::string run_line(const std::string& cmd) {
    std::string out;
    if (!text_oracle::run_tool(cmd + " 2>/dev/null", "", &out)) return {};
    // Without a newline, find gives npos and substr keeps the whole output.
    return out.substr(0, out.find('\n'));
}

// SMHasher's verification value: hash keys {}, {0}, {0,1}, ... {0..254} with
// seed 256 - length, hash the concatenated results with seed 0, and read the
// first four bytes of that as a little-endian number.
template <typename HashFn>
uint32_t smhasher_verification(size_t hash_bytes, HashFn hash) {
    uint8_t key[256];
    std::vector<uint8_t> hashes(hash_bytes * 256);
    std::vector<uint8_t> final_hash(hash_bytes);
    for (int i = 0; i < 256; ++i) {
        key[i] = static_cast<uint8_t>(i);
        // Key byte i is stored just before this call but lies outside the hashed length. For i = 3
        // the key is {0,1,2}, the seed is 253 and the result goes to offset 3 * hash_bytes.
        hash(key, i, 256 - i, &hashes[i * hash_bytes]);
    }
    hash(hashes.data(), hashes.size(), 0, final_hash.data());
    // The top byte is cast first because it would otherwise be shifted as a signed int, and 0x80
    // or more does not fit there after a shift by 24.
    return final_hash[0] | final_hash[1] << 8 | final_hash[2] << 16 | static_cast<uint32_t>(final_hash[3]) << 24;
}

TEST(HashFunc, OneAtATimeVectors) {
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(hash_one_at_a_time("a", 1), 0xca2e9442u);
    EXPECT_EQ(hash_one_at_a_time(fox.data(), fox.size()), 0x519e91f5u);
    EXPECT_EQ(hash_one_at_a_time("a", 0), 0u);
    EXPECT_EQ(hash_one_at_a_time(nullptr, 5), 0u);
}

TEST(HashFunc, Murmur2) {
    const uint32_t v = smhasher_verification(4, [](const void* d, size_t n, uint32_t seed, uint8_t* out) {
        const uint32_t h = hash_murmur2_seed(d, n, seed);
        // Stores the number low byte first, so the result does not depend on the byte order of the
        // host.
        for (int b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(h >> (8 * b));
    });
    EXPECT_EQ(v, 0x27864C1Eu);

    const auto data = random_bytes(67, 7);
    // The lengths are 1, 12, 23, 34, 45, 56 and 67, which cover all four remainders modulo 4.
    for (size_t n = 1; n <= data.size(); n += 11)
        EXPECT_EQ(hash_murmur2(data.data(), n), hash_murmur2_seed(data.data(), n, 0x0badcafe)) << n;
    // The table hash of no bytes is 0, not the hash of the empty input.
    EXPECT_EQ(hash_murmur2("x", 0), 0u);
    EXPECT_EQ(hash_murmur2(nullptr, 3), 0u);
    EXPECT_NE(hash_murmur2_seed("x", 0, 0x0badcafe), 0u);
}

TEST(HashFunc, Murmur3x86_128) {
    const uint32_t v = smhasher_verification(16, [](const void* d, size_t n, uint32_t seed, uint8_t* out) {
        hash_murmur3_x86_128(d, n, seed, out);
    });
    EXPECT_EQ(v, 0xB3ECE62Au);

    // The 64-bit form: h1 in the low half, h2 in the high half.
    const auto data = random_bytes(45, 9);
    // Lengths around 16 test an input just below, at and just above one 16-byte block.
    for (size_t n : {0, 1, 15, 16, 17, 45}) {
        uint8_t out[16];
        hash_murmur3_x86_128(data.data(), n, 0, out);
        uint64_t want = 0;
        // Going from byte 7 down to byte 0 reads the first eight output bytes as a little-endian
        // number.
        for (int b = 7; b >= 0; --b) want = want << 8 | out[b];
        EXPECT_EQ(hash_murmur3_128(data.data(), n), want) << n;
    }
}

TEST(HashFunc, SipHashReferenceVectors) {
    // Key 00..0f, message 00..(n-1): vectors of the SipHash reference code.
    uint8_t key[16], msg[64];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 64; ++i) msg[i] = static_cast<uint8_t>(i);
    struct {
        size_t len;
        uint8_t out[8];
    } cases[] = {
        {0, {0x31, 0x0e, 0x0e, 0xdd, 0x47, 0xdb, 0x6f, 0x72}},
        {1, {0xfd, 0x67, 0xdc, 0x93, 0xc5, 0x39, 0xf8, 0x74}},
        {7, {0x37, 0xd1, 0x01, 0x8b, 0xf5, 0x00, 0x02, 0xab}},
        {8, {0x62, 0x24, 0x93, 0x9a, 0x79, 0xf5, 0xf5, 0x93}},
        {15, {0xe5, 0x45, 0xbe, 0x49, 0x61, 0xca, 0x29, 0xa1}},
        {63, {0x72, 0x45, 0x06, 0xeb, 0x4c, 0x32, 0x8a, 0x95}},
    };
    for (const auto& c : cases) {
        uint64_t want = 0;
        for (int b = 7; b >= 0; --b) want = want << 8 | c.out[b];
        EXPECT_EQ(hash_siphash_key(msg, c.len, key), want) << c.len;
    }
}

// The all-zero key against OpenSSL's SIPHASH MAC (8-byte output).
TEST(HashFunc, SipHashZeroKeyMatchesOpenssl) {
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
    const auto data = random_bytes(1000, 11);
    for (size_t n : {0, 5, 8, 31, 1000}) {
        const std::vector<uint8_t> part(data.begin(), data.begin() + static_cast<long>(n));
        const std::string path = temp_file_with(part);
        ASSERT_FALSE(path.empty());
        const std::string line = run_line("/usr/bin/openssl mac -in " + path +
                                          " -macopt hexkey:00000000000000000000000000000000"
                                          " -macopt size:8 SIPHASH");
        // Removed before the assertions below, so a failed tool run leaves no file behind.
        unlink(path.c_str());
        ASSERT_GE(line.size(), 16u) << "openssl mac SIPHASH failed";
        uint64_t want = 0;
        // The tool prints the bytes in output order, two digits each. Starting with digits 14 and
        // 15 makes the last byte the most significant one.
        for (int b = 7; b >= 0; --b) want = want << 8 | std::stoul(line.substr(2 * b, 2), nullptr, 16);
        EXPECT_EQ(hash_siphash(part.data(), n), want) << n;
    }
}

TEST(HashFunc, Xxh64MatchesLibrary) {
    const auto data = random_bytes((1 << 20) + 3, 13);
    EXPECT_EQ(hash_xxh64_copy(nullptr, 0), 0xEF46DB3751D8E999ull);
    // Odd offsets make the hash read from unaligned addresses. Lengths up to 100 run from no full
    // 32-byte stripe to three stripes and a 4-byte tail.
    for (size_t off : {0, 1, 3}) {
        for (size_t n = 0; n <= 100; ++n)
            EXPECT_EQ(hash_xxh64_copy(data.data() + off, n), XXH64(data.data() + off, n, 0)) << off << " " << n;
    }
    EXPECT_EQ(hash_xxh64_copy(data.data(), data.size()), XXH64(data.data(), data.size(), 0));
}

TEST(HashFunc, Xxh64MatchesXxhsum) {
    if (access("/usr/bin/xxhsum", X_OK) != 0) GTEST_SKIP() << "xxhsum is not installed";
    const auto data = random_bytes(70001, 17);
    const std::string path = temp_file_with(data);
    ASSERT_FALSE(path.empty());
    const std::string line = run_line("/usr/bin/xxhsum -H1 " + path);
    unlink(path.c_str());
    ASSERT_GE(line.size(), 16u);
    // xxhsum prints the hash as an ordinary number with the high digit first, so the 16 digits are
    // parsed without reversing bytes.
    EXPECT_EQ(hash_xxh64_copy(data.data(), data.size()), std::stoull(line.substr(0, 16), nullptr, 16));
}

}  // namespace
