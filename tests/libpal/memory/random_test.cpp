/*
 * Checks the random helpers against fixed answers where a generator is repeatable and against
 * properties where it is not. RC4 is compared with published keystreams and, when available, with
 * the openssl tool; the seeded generators must give known sequences; text, fills and GUIDs are
 * checked for length, alphabet, bounds or difference between two calls. The seeded generators and
 * rand() keep their state across calls, so the tests that expect exact values from them seed
 * first.
 */
#include "libpal/memory/random.h"

#include <gtest/gtest.h>

#include "support/death_test.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// Reads two digits per byte and ignores an odd last digit: "0a1" gives the single byte 0x0a.
// std::stoul throws when a pair doesn't start with a hex digit.
bytes_t from_hex(const std::string& hex) {
    bytes_t out;
    for (size_t k = 0; k + 1 < hex.size(); k += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(k, 2), nullptr, 16)));
    }
    return out;
}

std::string to_hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t k = 0; k < n; k++) {
        snprintf(b, sizeof(b), "%02x", p[k]);
        s += b;
    }
    return s;
}

bytes_t key_1_to_n(size_t n) {
    bytes_t k(n);
    for (size_t i = 0; i < n; i++) k[i] = static_cast<uint8_t>(i + 1);
    return k;
}

// Runs one call from a fresh state. It uses EXPECT because ASSERT can't be used in a function that
// returns a value.
bytes_t rc4(const bytes_t& key, const bytes_t& in) {
    rc4_state_t st;
    EXPECT_EQ(rc4_init(&st, key.data(), key.size()), 0);
    bytes_t out(in.size());
    rc4_crypt(&st, in.data(), out.data(), in.size());
    return out;
}

// RFC 6229, keys 0x01 0x02 ... of the given length, keystream at an offset.
TEST(Rc4, Rfc6229Vectors) {
    struct {
        size_t key_len;
        size_t offset;
        const char* keystream;
    } cases[] = {
        {5, 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {5, 16, "6982944f18fc82d589c403a47a0d0919"},
        {5, 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {5, 4096, "ff25b58995996707e51fbdf08b34d875"},
        {7, 0, "293f02d47f37c9b633f2af5285feb46b"},
        {7, 16, "e620f1390d19bd84e2e0fd752031afc1"},
        {8, 0, "97ab8a1bf0afb96132f2f67258da15a8"},
        {8, 16, "8263efdb45c4a18684ef87e6b19e5b09"},
        {10, 0, "ede3b04643e586cc907dc21851709902"},
        {10, 16, "03516ba78f413beb223aa5d4d2df6711"},
        {16, 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {16, 16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {16, 240, "065902e4b620f6cc36c8589f66432f2b"},
        {24, 0, "0595e57fe5f0bb3c706edac8a4b2db11"},
        {24, 16, "dfde31344a1af769c74f070aee9e2326"},
        {32, 0, "eaa6bd25880bf93d3f5d1e4ca2611d91"},
        {32, 16, "cfa45c9f7e714b54bdfa80027cb14380"},
    };
    for (const auto& c : cases) {
        // RC4 XORs its keystream into the input, so zeros in give the keystream out. The stream
        // can't be entered midway: for offset 4096 the helper produces 4112 bytes and only the
        // last 16 are compared.
        const bytes_t ks = rc4(key_1_to_n(c.key_len), bytes_t(c.offset + 16, 0));
        EXPECT_EQ(to_hex(ks.data() + c.offset, 16), c.keystream)
            << "key_len=" << c.key_len << " offset=" << c.offset;
    }
}

// The state carries i and j: a stream cut into pieces gives the bytes of one
// call, in place or not, and a second pass decrypts.
TEST(Rc4, StreamContinuesAcrossCallsAndInPlace) {
    const bytes_t key = from_hex("0102030405");
    const bytes_t plain = {'k', 'x', 's', 'd', ' ', 'r', 'c', '4', '!'};
    const bytes_t whole = rc4(key, plain);

    rc4_state_t st;
    ASSERT_EQ(rc4_init(&st, key.data(), key.size()), 0);
    bytes_t pieces = plain;
    rc4_crypt(&st, pieces.data(), pieces.data(), 4);
    rc4_crypt(&st, pieces.data() + 4, pieces.data() + 4, 5);
    EXPECT_EQ(pieces, whole);

    EXPECT_EQ(rc4(key, whole), plain);
}

TEST(Rc4, EmptyKeyIsRefused) {
    LogCapture cap;
    rc4_state_t st;
    const uint8_t key = 7;
    // The pointer is valid and only the length is wrong. Even when refused, the state ends up
    // defined: S is the identity permutation and both indexes are 0.
    EXPECT_EQ(rc4_init(&st, &key, 0), -1);
    EXPECT_TRUE(cap.contains("chk_assert failed"));
    for (unsigned k = 0; k < 256; k++) ASSERT_EQ(st.S[k], k);
    EXPECT_EQ(st.i, 0u);
    EXPECT_EQ(st.j, 0u);
}

// Runs openssl's RC4 over a file; false when this openssl has no RC4.
bool openssl_rc4(const char* cipher, const bytes_t& key, const std::string& in, const std::string& out) {
    const std::string base = std::string("openssl enc -") + cipher + " -K " + to_hex(key.data(), key.size()) +
                             " -in " + in + " -out " + out;
    // OpenSSL 3 keeps RC4 in the legacy provider, which has to be asked for, along with the
    // default one; older versions reject the -provider option, hence the second try without it.
    for (const char* providers : {" -provider legacy -provider default", ""}) {
        if (std::system((base + providers + " 2>/dev/null").c_str()) == 0) return true;
    }
    return false;
}

TEST(Rc4, MatchesOpenssl) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char dir[] = "/tmp/rc4_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/in";
    const std::string out = std::string(dir) + "/out";

    bytes_t plain(1000);
    for (size_t k = 0; k < plain.size(); k++) plain[k] = static_cast<uint8_t>(k * 7 + 3);
    {
        // The inner scope closes the stream, which flushes the data to the file before openssl
        // opens it.
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    }

    struct {
        const char* cipher;
        const char* key;
    } cases[] = {
        {"rc4-40", "a1b2c3d4e5"},
        {"rc4", "00112233445566778899aabbccddeeff"},
    };
    bool skipped = false;
    for (const auto& c : cases) {
        const bytes_t key = from_hex(c.key);
        if (!openssl_rc4(c.cipher, key, in, out)) {
            // Only noted here: GTEST_SKIP returns from the test, which would leave the temporary
            // files behind and pass over the other cipher.
            skipped = true;
            continue;
        }
        std::ifstream f(out, std::ios::binary);
        const bytes_t want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(rc4(key, plain), want) << c.cipher;
    }
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir);
    if (skipped) GTEST_SKIP() << "this openssl offers no RC4 (not even with -provider legacy)";
}

TEST(Xorshift, KnownSequenceFromSeed) {
    pl_xorshift_seed(12345);  // state 12344
    const uint32_t want[] = {0xc6e1545b, 0x61220fae, 0x3a2c2765, 0x66dbd8a5};
    for (uint32_t w : want) EXPECT_EQ(pl_xorshift(), w);

    // Seeding stores the seed less one, as 12345 gives state 12344, so the + 1 makes the state
    // exactly this constant.
    pl_xorshift_seed(0x811c9dc5u + 1);  // the unseeded state
    EXPECT_EQ(pl_xorshift(), 0x4622a677u);

    pl_xorshift_seed(1);  // state 0 is a fixed point
    EXPECT_EQ(pl_xorshift(), 0u);
    EXPECT_EQ(pl_xorshift(), 0u);
}

TEST(Additive, SeedOneGivesKnownSequence) {
    const uint32_t first[] = {0x0faa92ab, 0x7890f3e9, 0x7659a9fd, 0x5cf05267};
    // The second pass shows that seeding resets the whole generator, indexes included, after 40
    // draws have moved it.
    for (int pass = 0; pass < 2; pass++) {
        pl_srandom(1);
        for (uint32_t w : first) EXPECT_EQ(pl_random(), w) << "pass " << pass;
        uint32_t v = 0;
        for (int k = 4; k < 40; k++) {
            v = pl_random();
            EXPECT_LE(v, 0x7fffffffu);
        }
        EXPECT_EQ(v, 0x68dff02fu);  // the 40th value: both indexes wrapped
    }
}

TEST(RandU32, RangeStaysInBounds) {
    // Narrow ranges are met through the low 16 bits only, so they take many
    // draws: few checks for them.
    struct {
        uint32_t lo, hi;
        int draws;
    } cases[] = {
        {0, 1, 3},           {100, 1100, 100},          {0, 0x10000, 200},
        {5, 0xffffffffu, 200}, {0x7fff0000u, 0xffffffffu, 200},
    };
    srand(42);
    for (const auto& c : cases) {
        for (int k = 0; k < c.draws; k++) {
            // The range is half open: lo can come up and hi can't, so {0, 1} allows only 0. The
            // last two cases reach to the top of uint32_t, where signed or overflowing arithmetic
            // would leave the range.
            const uint32_t v = pl_rand_range(c.lo, c.hi);
            ASSERT_GE(v, c.lo);
            ASSERT_LT(v, c.hi);
        }
    }
    EXPECT_EQ(pl_rand_range(9, 9), 9u);
    EXPECT_EQ(pl_rand_range(9, 3), 9u);
}

TEST(RandText, AlphabetsAndLengths) {
    const std::string alnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string punct = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    struct {
        const char* name;
        char* (*fn)(char*, size_t);
        std::string alphabet;
    } cases[] = {
        {"alnum", pl_rand_alnum, alnum},
        {"hex", pl_rand_hex, "0123456789abcdef"},
        {"print", pl_rand_print, alnum + punct},
    };
    ASSERT_EQ(alnum.size() + punct.size(), 94u);
    pl_xorshift_seed(0x1234567);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Size counts the terminator, so 0 and 1 leave no room for a character; the buffer comes
        // back untouched, without even a terminator for size 1.
        for (size_t size : {0u, 1u}) {
            char buf[4] = "xyz";
            EXPECT_EQ(c.fn(buf, size), buf);
            EXPECT_STREQ(buf, "xyz");
        }
        for (size_t size : {2u, 17u, 300u}) {
            // One byte past the size handed over serves as a guard: it must still be '#'
            // afterwards.
            std::vector<char> buf(size + 1, '#');
            ASSERT_EQ(c.fn(buf.data(), size), buf.data());
            EXPECT_EQ(strlen(buf.data()), size - 1);
            EXPECT_EQ(buf[size], '#');
            for (size_t k = 0; k + 1 < size; k++) {
                ASSERT_NE(c.alphabet.find(buf[k]), std::string::npos) << "char " << int(buf[k]);
            }
        }
        // Every character of the alphabet turns up.
        std::vector<char> big(20000);
        // 19999 characters over at most 94 symbols is over 200 for each on average, so a missing
        // one means a fault in the mapping, not bad luck.
        c.fn(big.data(), big.size());
        const std::set<char> seen(big.begin(), big.end() - 1);
        EXPECT_EQ(seen.size(), c.alphabet.size());
    }
}

TEST(RandText, PrintDoesNotFollowXorshift) {
    // Keys are unguessable: the same generator seed does not repeat them.
    char a[33], b[33];
    pl_xorshift_seed(77);
    pl_rand_print(a, sizeof(a));
    pl_xorshift_seed(77);
    pl_rand_print(b, sizeof(b));
    EXPECT_STRNE(a, b);
}

TEST(MemoryRandom, FillsWordsThenPartialWord) {
    pl_xorshift_seed(12345);
    uint8_t buf[8];
    memset(buf, 0xEE, sizeof(buf));
    // Seven bytes take one whole word and the first three bytes of a second in host order; the
    // eighth byte must keep 0xEE.
    EXPECT_EQ(memory_random(buf, 7), 7);
    const uint32_t w0 = 0xc6e1545b, w1 = 0x61220fae;  // the seed's first two values
    uint8_t want[8];
    memcpy(want, &w0, 4);
    memcpy(want + 4, &w1, 3);
    want[7] = 0xEE;
    EXPECT_EQ(memcmp(buf, want, sizeof(buf)), 0);

    EXPECT_EQ(memory_random(buf, 0), 0);

    // Generator 1 draws from pl_rand_u32: after the same srand, four bytes must equal one draw of
    // it.
    srand(3);
    const uint32_t r = pl_rand_u32();
    srand(3);
    uint32_t got = 0;
    EXPECT_EQ(memory_random_imp(1, &got, 4), 4);
    EXPECT_EQ(got, r);
}

TEST(MemoryRandom, RefusesNullBufferAndUnknownGenerator) {
    LogCapture cap;
    EXPECT_EQ(memory_random(nullptr, 4), -1);
    EXPECT_TRUE(cap.contains("expr[buf]: chk_assert failed"));
    uint8_t buf[4];
    EXPECT_EQ(memory_random_imp(2, buf, sizeof(buf)), -1);
    EXPECT_EQ(memory_random_seed(nullptr, 4), -1);
}

TEST(MemoryRandom, SeededFillIsFreshEachCall) {
    uint8_t a[128], b[128];
    srand(1);
    EXPECT_EQ(memory_random_seed(a, sizeof(a)), 128);
    // Seeding rand() again to the same value must not repeat the fill, so the bytes can't depend
    // on rand() alone.
    srand(1);
    EXPECT_EQ(memory_random_seed(b, sizeof(b)), 128);
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(memory_random_seed(a, 0), 0);
}

TEST(KernelRandom, FillsLargeBuffers) {
    EXPECT_EQ(pl_rand_bytes_kernel(nullptr, 0), 0);
    std::vector<uint8_t> a(1 << 20), b(1 << 20);
    ASSERT_EQ(pl_rand_bytes_kernel(a.data(), a.size()), 0);
    ASSERT_EQ(pl_rand_bytes_kernel(b.data(), b.size()), 0);
    EXPECT_NE(a, b);
    // The tail was written too.
    EXPECT_NE(bytes_t(a.end() - 64, a.end()), bytes_t(64, 0));
}

TEST(Guid, FormatReadsHostOrderWords) {
    uint8_t g[16];
    for (int k = 0; k < 16; k++) g[k] = static_cast<uint8_t>(k);
    char out[PL_GUID_MAX_STR];
    ASSERT_EQ(guid_fmt_str(g, out, sizeof(out)), out);
    // The text is one 32-bit word and six 16-bit words: on a little-endian host bytes 00 01 02 03
    // read as 03020100 and 04 05 as 0504.
    EXPECT_STREQ(out, "{03020100-0504-0706-0908-0B0A0D0C0F0E}");
}

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} with uppercase hex digits.
bool guid_text_ok(const char* text) {
    const std::string layout = "{HHHHHHHH-HHHH-HHHH-HHHH-HHHHHHHHHHHH}";
    if (strlen(text) != layout.size()) return false;
    for (size_t k = 0; k < layout.size(); k++) {
        // strchr also matches the terminator of its search string, so a null character has to be
        // ruled out separately.
        const bool ok = layout[k] == 'H' ? strchr("0123456789ABCDEF", text[k]) != nullptr && text[k] != '\0'
                                         : text[k] == layout[k];
        if (!ok) return false;
    }
    return true;
}

TEST(Guid, NewGuidsAreWellFormedAndDistinct) {
    char a[PL_GUID_MAX_STR], b[PL_GUID_MAX_STR];
    ASSERT_EQ(guid_new_str(a, sizeof(a)), a);
    ASSERT_EQ(guid_new_str(b, sizeof(b)), b);
    EXPECT_TRUE(guid_text_ok(a)) << a;
    EXPECT_TRUE(guid_text_ok(b)) << b;
    EXPECT_STRNE(a, b);

    uint8_t g1[16], g2[16];
    ASSERT_EQ(guid_get_buf(g1, 16), 0);
    ASSERT_EQ(guid_get_buf(g2, 16), 0);
    EXPECT_NE(memcmp(g1, g2, 16), 0);
}

using GuidDeathTest = ThreadsafeDeathTest;

TEST_F(GuidDeathTest, WrongSizesAreHardAssertions) {
    uint8_t g[16] = {};
    char out[PL_GUID_MAX_STR - 1];
    // These checks end the process instead of returning -1. The expected text is a regular
    // expression, so the brackets are escaped.
    EXPECT_FATAL(guid_get_buf(g, 15), "expr\\[len==16\\]: assert failed");
    EXPECT_FATAL(guid_fmt_str(g, out, sizeof(out)),
                 "expr\\[len>=PL_GUID_MAX_STR\\]: assert failed");
}

}  // namespace
