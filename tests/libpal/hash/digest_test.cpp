/*
 * Checks MD5, SHA-1, SHA-256, SHA-512, SM3 and XXH3-128 against command-line tools, published
 * vectors and the xxHash library. A Hasher hides the differences between the algorithms, and the
 * kFamilies table supplies one to the shared tests, which repeat their work on each block-function
 * path that paths() reports. That path is a process-wide setting, so HwPath puts the earlier one
 * back when its scope ends. Further tests save a running job as text, resume it in another
 * context, and expect altered texts to be refused without touching the context. The last group
 * reads MD5 input from files, a FIFO and sources that fail.
 */
#include "libpal/hash/pl_digest_hw.h"
#include "libpal/hash/pl_md5.h"
#include "libpal/hash/pl_sha1.h"
#include "libpal/hash/pl_sha256.h"
#include "libpal/hash/pl_sha512.h"
#include "libpal/hash/pl_sm3.h"
#include "libpal/hash/pl_xxh3.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "libpal/hash/hash_file.h"
#include "support/hash_file_source.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"
#include "support/watchdog.h"

namespace {

std::string to_hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 0xf];
    }
    return s;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

// Begins with one empty field and opens another at each comma, so "a," gives two fields and an
// empty string gives one. join_commas therefore restores the exact text.
std::vector<std::string> split_commas(const std::string& s) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == ',')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

std::string join_commas(const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    return s;
}

// One hashing job of any family, behind one face for the table-driven tests.
class Hasher {
public:
    virtual ~Hasher() = default;
    virtual void update(const void* p, size_t n) = 0;
    // Ends the job for most families: MD5, for one, clears its context here. Continue a job after
    // taking a digest only where the family is known to keep its state, as XXH3 does.
    virtual std::string final_hex() = 0;
    virtual int get(std::string* text) = 0;
    virtual int set(const char* text) = 0;
    virtual std::vector<uint8_t> raw() const = 0;  // the whole context
    virtual void scramble() = 0;                   // every context byte garbage
};

// The family's functions and sizes are template arguments, so one wrapper serves the five
// context-based families, and the digest and text buffers can be plain arrays.
template <typename Ctx, size_t DigestSize, size_t TextSize, void (*Init)(Ctx*),
          void (*Update)(Ctx*, const void*, size_t), void (*Final)(Ctx*, uint8_t*),
          int (*Get)(const Ctx*, char*, size_t), int (*Set)(Ctx*, const char*)>
class CtxHasher : public Hasher {
public:
    CtxHasher() { Init(&ctx_); }
    void update(const void* p, size_t n) override { Update(&ctx_, p, n); }
    std::string final_hex() override {
        uint8_t d[DigestSize];
        Final(&ctx_, d);
        return to_hex(d, DigestSize);
    }
    int get(std::string* text) override {
        char buf[TextSize];
        // Filled without a zero byte, so that a terminator missing from Get's output is not hidden
        // by one that happened to lie in the array.
        memset(buf, 'X', sizeof(buf));
        const int rc = Get(&ctx_, buf, sizeof(buf));
        *text = buf;
        return rc;
    }
    int set(const char* text) override { return Set(&ctx_, text); }
    std::vector<uint8_t> raw() const override {
        const auto* p = reinterpret_cast<const uint8_t*>(&ctx_);
        return {p, p + sizeof(ctx_)};
    }
    // After this a resumed job can be right only if set writes each field that update and final
    // read later.
    void scramble() override { memset(&ctx_, 0xa5, sizeof(ctx_)); }

private:
    Ctx ctx_;
};

class Xxh3Hasher : public Hasher {
public:
    Xxh3Hasher() : s_(pl_xxh3_128_new()) {}
    ~Xxh3Hasher() override { pl_xxh3_128_free(s_); }
    // ASSERT_EQ returns from the function on failure, so it fits here but would not compile in
    // final_hex or get, which return values.
    void update(const void* p, size_t n) override { ASSERT_EQ(pl_xxh3_128_update(s_, p, n), 0); }
    std::string final_hex() override {
        uint8_t d[PL_XXH3_128_DIGEST_SIZE];
        pl_xxh3_128_final(s_, d);
        return to_hex(d, sizeof(d));
    }
    int get(std::string* text) override {
        std::vector<char> buf(PL_XXH3_128_CTX_TEXT_SIZE, 'X');
        const int rc = pl_xxh3_128_get_ctx(s_, buf.data(), buf.size());
        *text = buf.data();
        return rc;
    }
    int set(const char* text) override { return pl_xxh3_128_set_ctx(s_, text); }
    std::vector<uint8_t> raw() const override {
        const auto* p = reinterpret_cast<const uint8_t*>(s_);
        return {p, p + PL_XXH3_128_STATE_SIZE};
    }
    void scramble() override { memset(static_cast<void*>(s_), 0xa5, PL_XXH3_128_STATE_SIZE); }

private:
    pl_xxh3_128_t* s_;
};

struct Family {
    const char* name;
    const char* tool;      // peer tool; the file name is appended
    size_t digest_size;
    size_t numbers;        // numbers in the saved-state text; 0: hex record
    size_t text_size;      // longest saved-state text with its NUL
    int hw;                // PL_DIGEST_HW_ bits the family has paths for
    void (*oneshot)(const void*, size_t, uint8_t*);
    std::unique_ptr<Hasher> (*make)();
};

// The name is needed in both cases because the preprocessor cannot change case: md5 and MD5 give
// pl_md5_init and PL_MD5_DIGEST_SIZE. The lambdas capture nothing, so they convert to the plain
// function pointers in Family.
#define CTX_FAMILY(fam, FAM, tool, hw)                                                          \
    Family {                                                                                       \
        #fam, tool, PL_##FAM##_DIGEST_SIZE, PL_##FAM##_CTX_NUMBERS, PL_##FAM##_CTX_TEXT_SIZE,      \
            hw, [](const void* p, size_t n, uint8_t* d) { pl_##fam(p, n, d); },                 \
            []() -> std::unique_ptr<Hasher> {                                                      \
                return std::make_unique<                                                           \
                    CtxHasher<pl_##fam##_ctx_t, PL_##FAM##_DIGEST_SIZE, PL_##FAM##_CTX_TEXT_SIZE, \
                              pl_##fam##_init, pl_##fam##_update, pl_##fam##_final,               \
                              pl_##fam##_get_ctx, pl_##fam##_set_ctx>>();                          \
            }                                                                                      \
    }

// The order matters: the Xxh3 tests take their family as kFamilies[5], so a new row belongs after
// the last one.
const Family kFamilies[] = {
    CTX_FAMILY(md5, MD5, "md5sum", 0),
    CTX_FAMILY(sha1, SHA1, "sha1sum", PL_DIGEST_HW_SHA | PL_DIGEST_HW_BMI2),
    CTX_FAMILY(sha256, SHA256, "sha256sum", PL_DIGEST_HW_SHA | PL_DIGEST_HW_BMI2),
    CTX_FAMILY(sha512, SHA512, "sha512sum", PL_DIGEST_HW_BMI2),
    CTX_FAMILY(sm3, SM3, "openssl dgst -sm3", PL_DIGEST_HW_BMI2),
    Family{"xxh3_128", "xxhsum -H2", PL_XXH3_128_DIGEST_SIZE, 0, PL_XXH3_128_CTX_TEXT_SIZE, 0,
           [](const void* p, size_t n, uint8_t* d) { pl_xxh3_128(p, n, d); },
           []() -> std::unique_ptr<Hasher> { return std::make_unique<Xxh3Hasher>(); }},
};

// GoogleTest finds this by its name and prints the family name for a parameter instead of its raw
// bytes.
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// The block-function paths a family is run on: the portable code, its BMI2
// build, and the SHA extensions, as far as the family and the processor
// have them.
std::vector<int> paths(const Family& f) {
    // Bits the family has no path for are dropped first. With both extensions present, SHA-256
    // gets 0, BMI2, and SHA together with BMI2; SHA-512 gets 0 and BMI2; MD5 gets just 0. The last
    // entry is have and not the SHA bit alone, so BMI2 stays on beside it.
    const int have = pl_digest_hw_available() & f.hw;
    std::vector<int> out = {0};
    if (have & PL_DIGEST_HW_BMI2) out.push_back(PL_DIGEST_HW_BMI2);
    if (have & PL_DIGEST_HW_SHA) out.push_back(have);
    return out;
}

// Switches the path for one scope. pl_digest_hw_set returns the previous bits, which the
// destructor sets again, also when an assertion leaves the test early. Nested objects restore in
// reverse order.
class HwPath {
public:
    explicit HwPath(int bits) : prev_(pl_digest_hw_set(bits)) {}
    ~HwPath() { pl_digest_hw_set(prev_); }

private:
    int prev_;
};

std::string oneshot_hex(const Family& f, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> d(f.digest_size);
    f.oneshot(data.data(), data.size(), d.data());
    return to_hex(d.data(), d.size());
}

// Feeds data in irregular pieces (1, 2, 3, ... bytes, then a large rest).
std::string streamed_hex(const Family& f, const std::vector<uint8_t>& data) {
    // The first update has length 0, and an empty input gets no update at all. For 65 bytes the
    // pieces 0 to 10 cover 55 bytes, and the next one is cut from 11 to 10. Pieces 0 to 39 cover
    // 780 bytes; longer data gets its rest in one call.
    auto h = f.make();
    size_t pos = 0;
    for (size_t piece = 0; pos < data.size(); ++piece) {
        const size_t n = std::min(piece < 40 ? piece : data.size(), data.size() - pos);
        h->update(data.data() + pos, n);
        pos += n;
    }
    return h->final_hex();
}

// The digest a peer tool prints for the file: the run of exactly 2 * size hex
// digits in its output.
std::string tool_hex(const std::string& tool, const std::filesystem::path& file, size_t size) {
    // The quotes keep blanks in the path together, but the path must not contain a single quote
    // itself. On failure the function returns a message, which then shows up in the caller's
    // comparison as a mismatch.
    const std::string cmd = tool + " '" + file.string() + "' 2>/dev/null";
    std::string out;
    if (!text_oracle::run_tool(cmd, "", &out)) return "tool failed: " + cmd;
    size_t run = 0;
    // Runs one step past the end, so that a digest ending exactly with the output is still closed
    // and checked.
    for (size_t i = 0; i <= out.size(); ++i) {
        if (i < out.size() && isxdigit(static_cast<unsigned char>(out[i]))) {
            ++run;
            continue;
        }
        // Shorter runs, such as single letters a to f in a file name, do not have the right length
        // and are passed over.
        if (run == 2 * size) return out.substr(i - run, run);
        run = 0;
    }
    return "no digest in: " + out;
}

class DigestFamily : public ::testing::TestWithParam<Family> {};

TEST_P(DigestFamily, MatchesPeerTool) {
    const Family& f = GetParam();
    text_oracle::TempDir dir;
    // 63 to 65 and 127 to 129 surround the 64-byte and 128-byte block sizes; the last size, 2 MiB
    // + 17, gives many blocks and an uneven tail.
    const size_t sizes[] = {0, 1, 63, 64, 65, 127, 128, 129, (2u << 20) + 17};
    for (size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const auto data = random_bytes(size, static_cast<unsigned>(size) + 7);
        const auto file = dir.path() / "in";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the tool opens it.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
        const std::string expected = tool_hex(f.tool, file, f.digest_size);
        for (int hw : paths(f)) {
            SCOPED_TRACE("extensions " + std::to_string(hw));
            HwPath path(hw);
            EXPECT_EQ(oneshot_hex(f, data), expected);
            EXPECT_EQ(streamed_hex(f, data), expected);
        }
    }
}

// A job split in two with the saved-state text in between (get, a fresh
// context with garbage in every byte, set, go on) gives the one-shot digest,
// also when the two halves run on different block-function paths.
TEST_P(DigestFamily, ResumesFromSavedText) {
    const Family& f = GetParam();
    const auto data = random_bytes(3000, 11);
    const std::string expected = oneshot_hex(f, data);
    // The splits lie where buffering changes. With 64-byte blocks, 55 bytes are the most that fit
    // in one block with the 0x80 byte and the 8-byte length; with the 128-byte blocks and 16-byte
    // length of SHA-512 it is 111. XXH3 buffers 256 bytes. 0 and 3000 leave one half of the job
    // empty.
    const size_t splits[] = {0, 1, 55, 56, 63, 64, 65, 111, 127, 128, 129, 255, 256, 257, 1000, 3000};
    for (int hw_first : paths(f)) {
        for (int hw_second : paths(f)) {
            for (size_t split : splits) {
                SCOPED_TRACE("split " + std::to_string(split) + " paths " + std::to_string(hw_first) +
                             std::to_string(hw_second));
                std::string text;
                {
                    HwPath path(hw_first);
                    auto first = f.make();
                    first->update(data.data(), split);
                    ASSERT_EQ(first->get(&text), 0);
                    // Saving does not disturb the job.
                    first->update(data.data() + split, data.size() - split);
                    EXPECT_EQ(first->final_hex(), expected);
                }
                ASSERT_LT(text.size(), f.text_size);
                // Number lists are checked by field count; the XXH3 record has two hex digits for
                // each byte of its state and no commas.
                if (f.numbers != 0) {
                    EXPECT_EQ(split_commas(text).size(), f.numbers);
                    EXPECT_NE(text.back(), ',');
                } else {
                    EXPECT_EQ(text.size(), 2 * PL_XXH3_128_STATE_SIZE);
                }
                EXPECT_EQ(text.find_first_of("ABCDEF "), std::string::npos);

                HwPath path(hw_second);
                auto second = f.make();
                second->scramble();
                ASSERT_EQ(second->set(text.c_str()), 0);
                second->update(data.data() + split, data.size() - split);
                EXPECT_EQ(second->final_hex(), expected);
            }
        }
    }
}

// A refused text leaves the context as it was, and the job goes on to the
// right digest.
void expect_refused(const Family& f, const std::string& bad, const std::string& why) {
    SCOPED_TRACE(why);
    // After 300 of the 700 bytes a hash with 64-byte blocks has taken four blocks and holds 44
    // bytes, so both the running state and the buffer have content that a partial set could
    // damage.
    const auto data = random_bytes(700, 5);
    auto h = f.make();
    h->update(data.data(), 300);
    // The whole context is compared as bytes, so a set that wrote the first fields before meeting
    // the bad one would be noticed.
    const auto before = h->raw();
    EXPECT_EQ(h->set(bad.c_str()), -1);
    EXPECT_EQ(h->raw(), before);
    h->update(data.data() + 300, data.size() - 300);
    EXPECT_EQ(h->final_hex(), oneshot_hex(f, data));
}

std::string valid_text(const Family& f, size_t bytes) {
    const auto data = random_bytes(bytes, 3);
    auto h = f.make();
    h->update(data.data(), data.size());
    std::string text;
    EXPECT_EQ(h->get(&text), 0);
    return text;
}

void refuses_malformed_text(const Family& f) {
    SCOPED_TRACE(f.name);
    const std::string good = valid_text(f, 200);
    auto fields = split_commas(good);
    // Replaces one field of the good text, so that each case has a single defect. The lambda works
    // on a copy and leaves fields as it is for the next one.
    auto with = [&](size_t i, const std::string& v) {
        auto copy = fields;
        copy[i] = v;
        return join_commas(copy);
    };
    auto fewer = fields;
    fewer.pop_back();
    // The numbers are hexadecimal without a prefix: 17 digits starting with 1 are 2^64, one more
    // than 64 bits hold, and 100 is 256, one more than a byte holds.
    const struct {
        std::string text;
        const char* why;
    } cases[] = {
        {good + ",0", "one number more"},
        {join_commas(fewer), "one number fewer"},
        {good + ",", "trailing comma"},
        {"", "empty text"},
        {with(1, "zz"), "not hexadecimal"},
        {with(1, ""), "empty number"},
        {with(0, "0x1"), "0x prefix"},
        {with(0, " 1"), "leading blank"},
        {with(0, "-1"), "sign"},
        {with(0, "10000000000000000"), "wider than any field"},
        {with(fields.size() - 1, "100"), "buffer byte above 0xff"},
    };
    LogCapture cap;
    for (const auto& c : cases) expect_refused(f, c.text, c.why);
    EXPECT_TRUE(cap.contains(std::string(f.name) + " saved state refused"));

    // The same numbers with a leading zero or in upper case are taken.
    std::string upper = fields[0];
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // The same context takes two texts in a row, since set replaces the state as a whole and needs
    // no fresh init in between.
    auto h = f.make();
    EXPECT_EQ(h->set(with(fields.size() - 1, "0" + fields.back()).c_str()), 0);
    EXPECT_EQ(h->set(with(0, upper).c_str()), 0);
}

TEST(DigestText, RefusesMalformedText) {
    for (const Family& f : kFamilies)
        if (f.numbers != 0) refuses_malformed_text(f);
}

TEST(DigestText, RefusesInconsistentCounts) {
    struct Case {
        const char* family;
        size_t field;
        const char* value;
        const char* why;
    };
    // The values are hexadecimal, each in an otherwise good text. 1, 7 and 3 are no multiples of 8
    // bits; 40 is 64, while a SHA-256 buffer keeps at most 63 bytes between updates; 8 is no
    // multiple of the 64-byte block. A family name must match kFamilies exactly, or its row is not
    // run.
    const Case cases[] = {
        {"md5", 4, "1", "bit count not whole bytes"},
        {"sha1", 5, "7", "bit count not whole bytes"},
        {"sha512", 8, "3", "bit count not whole bytes"},
        {"sha256", 9, "40", "fill 64"},
        {"sha256", 9, "ffffffff", "fill far past the buffer"},
        {"sha256", 0, "8", "count not whole blocks"},
    };
    for (const auto& c : cases) {
        for (const Family& f : kFamilies) {
            if (std::string(f.name) != c.family) continue;
            auto fields = split_commas(valid_text(f, 200));
            fields[c.field] = c.value;
            LogCapture cap;
            expect_refused(f, join_commas(fields), std::string(c.family) + ": " + c.why);
        }
    }
}

// GoogleTest accepts just letters, digits and underscores here, and the names must differ, so a
// new family name has to follow that.
std::string family_name(const ::testing::TestParamInfo<Family>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(All, DigestFamily, ::testing::ValuesIn(kFamilies), family_name);

TEST(Digest, PublishedVectors) {
    // 56 bytes, and 112 bytes in a896, are the shortest inputs whose padding no longer fits in the
    // same block: 56 + 1 + 8 = 65 exceeds 64, and 112 + 1 + 16 = 129 exceeds 128. abcd16 below is
    // exactly one 64-byte block.
    const std::string a448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string a896 =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmn"
        "opqrstnopqrstu";
    std::string abcd16;
    for (int i = 0; i < 16; ++i) abcd16 += "abcd";
    const std::string million_a(1000000, 'a');
    // The reference spares a copy of the million-byte string for each family. The temporaries made
    // from literals live as long as cases because the braces initialize an aggregate directly;
    // with a constructor they would end at once.
    const struct {
        const char* family;
        const std::string& input;
        const char* hex;
    } cases[] = {
        {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", a448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"sha1", million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256", a448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"sha256", million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"sha512", "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f6"
         "3b931bd47417a81a538327af927da3e"},
        {"sha512", "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd4"
         "54d4423643ce80e2a9ac94fa54ca49f"},
        {"sha512", a896,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac"
         "7d329eeb6dd26545e96e55b874be909"},
        {"sha512", million_a,
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31be"
         "b009c5c2c49aa2e4eadb217ad8cc09b"},
        {"sm3", "", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
        {"sm3", "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {"sm3", abcd16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    };
    for (const auto& c : cases) {
        for (const Family& f : kFamilies) {
            if (std::string(f.name) != c.family) continue;
            SCOPED_TRACE(std::string(c.family) + " of " + std::to_string(c.input.size()) + " bytes");
            const std::vector<uint8_t> data(c.input.begin(), c.input.end());
            for (int hw : paths(f)) {
                HwPath path(hw);
                EXPECT_EQ(oneshot_hex(f, data), c.hex);
            }
        }
    }
}

TEST(Digest, Md5StrHex) {
    char out[33];
    memset(out, 'X', sizeof(out));
    EXPECT_EQ(pl_md5_str_hex("abc", out), out);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_STREQ(pl_md5_str_hex("", out), "");
}

TEST(Digest, FinalAndBufferEdges) {
    // MD5 and SHA-1 clear the whole context at the end.
    pl_md5_ctx_t md5;
    pl_md5_init(&md5);
    pl_md5_update(&md5, "abc", 3);
    uint8_t d[64];
    pl_md5_final(&md5, d);
    const pl_md5_ctx_t zero_md5{};
    EXPECT_EQ(memcmp(&md5, &zero_md5, sizeof(md5)), 0);

    // SHA-512 ignores a NULL context at init and does nothing at final
    // without a digest pointer.
    pl_sha512_init(nullptr);
    pl_sha512_ctx_t s512;
    pl_sha512_init(&s512);
    pl_sha512_update(&s512, "abc", 3);
    const pl_sha512_ctx_t before = s512;
    // The context must stay byte for byte the same, so the caller could still finish the job with
    // a proper digest pointer.
    pl_sha512_final(&s512, nullptr);
    EXPECT_EQ(memcmp(&s512, &before, sizeof(s512)), 0);

    // SHA-256 pads without a digest pointer and writes nothing.
    pl_sha256_ctx_t s256;
    pl_sha256_init(&s256);
    pl_sha256_update(&s256, "abc", 3);
    pl_sha256_final(&s256, nullptr);

    // A buffer that cannot hold the longest text is refused, not overrun.
    char small[PL_SHA256_CTX_TEXT_SIZE - 1];
    // One byte short of the longest text. The refusal goes by the size of the buffer, and it
    // leaves an empty string there instead of the fill.
    memset(small, 'X', sizeof(small));
    pl_sha256_init(&s256);
    EXPECT_EQ(pl_sha256_get_ctx(&s256, small, sizeof(small)), -1);
    EXPECT_EQ(small[0], '\0');
}

TEST(Digest, HwSwitch) {
    const int avail = pl_digest_hw_available();
    // Relies on earlier tests in the same process having restored the setting, as HwPath does.
    EXPECT_EQ(pl_digest_hw_get(), avail) << "all available extensions are used from the start";
    // -1 asks for all bits. The next check shows that bits the processor lacks are dropped instead
    // of being stored.
    const int prev = pl_digest_hw_set(-1);
    EXPECT_EQ(pl_digest_hw_get(), avail);
    EXPECT_EQ(pl_digest_hw_set(0), avail);
    EXPECT_EQ(pl_digest_hw_get(), 0);
    pl_digest_hw_set(prev);
}

// The extensions found agree with the flags the kernel read from the
// processor.
TEST(Digest, HwAvailableMatchesKernelFlags) {
#if defined(PL_DIGEST_X86)
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line) && line.rfind("flags", 0) != 0) {
    }
    // line is empty if the file could not be opened or the loop reached its end without finding a
    // line that starts with "flags".
    if (line.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    // The added blank gives the last flag a blank on both sides like the others, so has() matches
    // whole names: "bmi1" is not found inside a longer flag.
    const std::string flags = line + " ";
    const auto has = [&](const char* flag) { return flags.find(std::string(" ") + flag + " ") != std::string::npos; };
    // The SHA bit needs three processor flags together and the BMI2 bit needs two, so a processor
    // with sha_ni but without ssse3 counts as having no SHA path.
    const int want = (has("sha_ni") && has("ssse3") && has("sse4_1") ? PL_DIGEST_HW_SHA : 0) |
                     (has("bmi1") && has("bmi2") ? PL_DIGEST_HW_BMI2 : 0);
    EXPECT_EQ(pl_digest_hw_available(), want) << line;
#else
    EXPECT_EQ(pl_digest_hw_available(), 0);
#endif
}

TEST(Xxh3, FinalKeepsTheStateAndMatchesOneShot) {
    pl_xxh3_128_t* s = pl_xxh3_128_new();
    ASSERT_NE(s, nullptr);
    uint8_t d1[16], d2[16], one[16];
    pl_xxh3_128_final(s, d1);
    pl_xxh3_128_final(s, d2);
    EXPECT_EQ(memcmp(d1, d2, 16), 0);
    XXH128_canonical_t c;
    // The canonical form has a fixed big-endian byte order, so this also pins the order of the
    // digest bytes and not just the hash value.
    XXH128_canonicalFromHash(&c, XXH3_128bits(nullptr, 0));
    EXPECT_EQ(memcmp(d1, c.digest, 16), 0);

    const auto data = random_bytes(5000, 9);
    ASSERT_EQ(pl_xxh3_128_update(s, data.data(), 1000), 0);
    pl_xxh3_128_final(s, d1);
    ASSERT_EQ(pl_xxh3_128_update(s, data.data() + 1000, 4000), 0);
    pl_xxh3_128_final(s, d2);
    pl_xxh3_128(data.data(), data.size(), one);
    EXPECT_EQ(memcmp(d2, one, 16), 0);
    pl_xxh3_128_free(s);
}

// Saved XXH3 texts arrive from remote clients: pointer, limit and seed
// fields are never taken from them, and progress fields that disagree are
// refused.
TEST(Xxh3, SavedTextFromElsewhere) {
    const Family& f = kFamilies[5];
    const auto data = random_bytes(4000, 21);
    const std::string expected = oneshot_hex(f, data);

    // 100 bytes are still entirely in the 256-byte buffer, 300 have passed through it once, and
    // 2500 reach beyond two full blocks of 1024 bytes, so the progress fields differ in kind each
    // time.
    for (size_t split : {size_t{100}, size_t{300}, size_t{2500}}) {
        SCOPED_TRACE("split " + std::to_string(split));
        auto first = f.make();
        first->update(data.data(), split);
        std::string text;
        ASSERT_EQ(first->get(&text), 0);

        // The text is decoded into the struct of xxhash.h, which requires that the test and the
        // library are built with the same layout; the size check below catches a difference in
        // length.
        XXH3_state_t st;
        ASSERT_EQ(text.size(), 2 * sizeof(st));
        for (size_t i = 0; i < sizeof(st); ++i)
            reinterpret_cast<uint8_t*>(&st)[i] =
                static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
        EXPECT_EQ(st.extSecret, nullptr) << "no address in the text";
        auto encode = [](const XXH3_state_t& s) {
            return to_hex(reinterpret_cast<const uint8_t*>(&s), sizeof(s));
        };

        // Hostile pointer, limit and seed fields are ignored.
        XXH3_state_t hostile = st;
        // If these fields were used, reading the secret at this address would crash, the limit
        // would lead past the secret, and the block length or the seed would change the digest.
        // The right digest below shows that set does not rely on them.
        hostile.extSecret = reinterpret_cast<const unsigned char*>(uintptr_t{0x4141414141414141});
        hostile.secretLimit = ~size_t{0};
        hostile.nbStripesPerBlock = 1;
        hostile.seed = 77;
        hostile.useSeed = 1;
        memset(hostile.customSecret, 0x41, sizeof(hostile.customSecret));
        auto second = f.make();
        second->scramble();
        ASSERT_EQ(second->set(encode(hostile).c_str()), 0);
        second->update(data.data() + split, data.size() - split);
        EXPECT_EQ(second->final_hex(), expected);

        // Progress fields out of range or out of step are refused.
        struct Bad {
            const char* why;
            void (*edit)(XXH3_state_t*);
        };
        // 257 is one past the buffer. 16 stripes of 64 bytes are a whole block, at which the count
        // starts again from 0, so 15 is the highest valid value. One byte more in totalLen
        // contradicts the other fields: at split 100 it says 101 while 100 bytes are buffered.
        const Bad bad[] = {
            {"buffered past the buffer", [](XXH3_state_t* s) { s->bufferedSize = 257; }},
            {"buffered size huge", [](XXH3_state_t* s) { s->bufferedSize = 0xfffffff0u; }},
            {"stripes past the block", [](XXH3_state_t* s) { s->nbStripesSoFar = 16; }},
            {"stripes huge", [](XXH3_state_t* s) { s->nbStripesSoFar = ~size_t{0} / 2; }},
            {"total length out of step", [](XXH3_state_t* s) { s->totalLen += 1; }},
            {"total length huge", [](XXH3_state_t* s) { s->totalLen = ~uint64_t{0}; }},
        };
        LogCapture cap;
        for (const auto& b : bad) {
            // Starts from the good state each time, so that the edits do not add up.
            XXH3_state_t edited = st;
            b.edit(&edited);
            expect_refused(f, encode(edited), b.why);
        }
        EXPECT_TRUE(cap.contains("xxh3 saved state out of range"));
    }
}

TEST(Xxh3, RefusesMalformedHex) {
    const Family& f = kFamilies[5];
    const std::string good = valid_text(f, 200);
    std::string bad_char = good;
    // Index 17 is the second digit of the ninth byte, so decoding fails after eight good bytes and
    // must not have changed the state.
    bad_char[17] = 'g';
    const struct {
        std::string text;
        const char* why;
    } cases[] = {
        {good.substr(0, good.size() - 1), "odd number of digits"},
        {good.substr(0, good.size() - 2), "one byte short"},
        {good + "00", "one byte more"},
        {bad_char, "not a hex digit"},
        {"", "empty"},
    };
    LogCapture cap;
    for (const auto& c : cases) expect_refused(f, c.text, c.why);
    EXPECT_TRUE(cap.contains("str_hex_decode_bin failed"));

    pl_xxh3_128_t* s = pl_xxh3_128_new();
    char small[PL_XXH3_128_CTX_TEXT_SIZE - 1];
    EXPECT_EQ(pl_xxh3_128_get_ctx(s, small, sizeof(small)), -1);
    EXPECT_TRUE(cap.contains("str_bin_encode_hex failed"));
    pl_xxh3_128_free(s);
}

// ---- MD5 of files -------------------------------------------------------------------

// Files around the read block size and of a few MiB, against md5sum; the
// binary and the hex forms agree.
TEST(Md5File, MatchesMd5sum) {
    namespace hfs = hash_file_source;
    const size_t sizes[] = {0, 1, HASH_FILE_BLOCK_SIZE - 1, HASH_FILE_BLOCK_SIZE, HASH_FILE_BLOCK_SIZE + 1,
                            5 * (size_t{1} << 20) + 3};
    hfs::TempDir dir;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE("size " + std::to_string(sizes[i]));
        const auto file = dir.path() / std::to_string(i);
        hfs::write_file(file, hfs::random_bytes(sizes[i], static_cast<unsigned>(i) + 23));
        const std::string want = tool_hex("md5sum", file, PL_MD5_DIGEST_SIZE);
        uint8_t digest[PL_MD5_DIGEST_SIZE];
        ASSERT_EQ(pl_md5_file(file.c_str(), digest), 0);
        EXPECT_EQ(to_hex(digest, sizeof(digest)), want);
        char hex[2 * PL_MD5_DIGEST_SIZE + 1];
        memset(hex, 'X', sizeof(hex));
        ASSERT_EQ(pl_md5_file_hex(file.c_str(), hex), 0);
        EXPECT_EQ(std::string(hex), want);
    }
}

// A FIFO delivers a little at a time and is sometimes empty: the digest
// still covers everything written up to the writer's close.
TEST(Md5File, FifoFedInSmallPieces) {
    namespace hfs = hash_file_source;
    // Reading a FIFO blocks for as long as a writer holds it open, so a close that went unnoticed
    // would hang the test without a time limit.
    Watchdog dog(20);
    hfs::TempDir dir;
    const auto data = hfs::random_bytes(48 * 1024, 6);
    const auto fifo = dir.path() / "fifo";
    // Declared after dir and data and therefore destroyed before them, while the directory and the
    // bytes still exist.
    hfs::FifoFeeder feeder(fifo, data);
    ASSERT_TRUE(feeder.ok());
    uint8_t digest[PL_MD5_DIGEST_SIZE];
    ASSERT_EQ(pl_md5_file(fifo.c_str(), digest), 0);
    uint8_t want[PL_MD5_DIGEST_SIZE];
    // The expected digest comes from the bytes in memory, because a FIFO can be read just once and
    // leaves nothing for a tool.
    pl_md5(data.data(), data.size(), want);
    EXPECT_EQ(to_hex(digest, sizeof(digest)), to_hex(want, sizeof(want)));
}

// Every failure leaves the digest unwritten and the hex text empty: a file
// that is missing, a directory (its first read fails) and a device whose
// read fails after some data.
TEST(Md5File, FailuresWriteNoDigest) {
    namespace hfs = hash_file_source;
    hfs::TempDir dir;
    std::vector<std::string> paths = {(dir.path() / "missing").string(), dir.path().string()};
    // The scripted device joins the list only if it could be registered; the other two paths are
    // checked in either case.
    if (hfs::register_script_device()) paths.push_back("hash-script:md5");
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        for (int hex_form = 0; hex_form < 2; ++hex_form) {
            // Set again for each call, since a run uses the script up. The device gives 7 and then
            // 2 bytes before the error, so 9 bytes are already hashed when the failure has to
            // discard them.
            hfs::set_read_script(hfs::random_bytes(64, 4), {7, 2, -1});
            uint8_t digest[PL_MD5_DIGEST_SIZE];
            // A known fill, which shows up as 16 times "ab" below if the call has written nothing.
            memset(digest, 0xab, sizeof(digest));
            char hex[2 * PL_MD5_DIGEST_SIZE + 1];
            memset(hex, 'X', sizeof(hex));
            if (hex_form) {
                EXPECT_EQ(pl_md5_file_hex(path.c_str(), hex), -1);
                EXPECT_STREQ(hex, "");
            } else {
                EXPECT_EQ(pl_md5_file(path.c_str(), digest), -1);
                EXPECT_EQ(to_hex(digest, sizeof(digest)), "abababababababababababababababab");
            }
        }
    }
}

}  // namespace
