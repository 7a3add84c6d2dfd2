#include "libpal/string/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "support/text_oracle.h"
#include "support/log_capture.h"

using namespace text_oracle;

namespace {

std::string encode(const std::string& in, bool url) {
    std::vector<char> out(PL_BASE64_ENCODE_LEN(in.size()));
    const int n = url ? str_base64_encode_url(in.data(), in.size(), out.data(), out.size())
                      : str_base64_encode(in.data(), in.size(), out.data(), out.size());
    EXPECT_EQ(static_cast<int>(out.size()) - 1, n);
    return out.data();
}

// Decodes into an output of exactly on bytes (so that the sanitizer sees
// any write past it); "<-1>" for a failure.
std::string decode(const std::string& text, size_t on) {
    std::vector<char> out(on);
    char none;  // an output of no bytes still needs an address
    const long n = str_base64_decode(text.c_str(), on ? out.data() : &none, on);
    if (n < 0) return "<-1>";
    return std::string(out.data(), static_cast<size_t>(n));
}

std::string random_bytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

TEST(Base64, Table) {
    struct Case {
        std::string in;
        const char* std_text;
        const char* url_text;
    } cases[] = {
        {"", "", ""},
        {"a", "YQ==", "YQ,,"},
        {"ab", "YWI=", "YWI,"},
        {"abc", "YWJj", "YWJj"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
        {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA,,"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.std_text, encode(c.in, false));
        EXPECT_EQ(c.url_text, encode(c.in, true));
        char* a = str_base64_encode_alloc(c.in.data(), c.in.size());
        char* u = str_base64_encode_url_alloc(c.in.data(), c.in.size());
        EXPECT_STREQ(c.std_text, a);
        EXPECT_STREQ(c.url_text, u);
        os_free(a);
        os_free(u);
        EXPECT_EQ(c.in, decode(c.std_text, c.in.size()));
        EXPECT_EQ(c.in, decode(c.url_text, c.in.size()));
    }
}

TEST(Base64, EncodeRefusesShortOutputAndNullArguments) {
    LogCapture cap;
    char out[8];
    EXPECT_EQ(4, str_base64_encode("abc", 3, out, 5));
    EXPECT_EQ(-1, str_base64_encode("abc", 3, out, 4));
    EXPECT_TRUE(cap.contains("expr[ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))]: "
                             "chk_assert failed"));
    EXPECT_EQ(-1, str_base64_encode(nullptr, 0, out, sizeof out));
    EXPECT_EQ(-1, str_base64_encode("a", 1, nullptr, 8));
    EXPECT_EQ(nullptr, str_base64_encode_alloc(nullptr, 1));
}

TEST(Base64, DecodeTable) {
    struct Case {
        const char* text;
        size_t on;
        const char* result;  // "<-1>" for failure
        const char* message;
    } cases[] = {
        {"YW", 8, "a", nullptr},  // no padding needed
        {"YWJ", 8, "ab", nullptr},
        {"Y", 8, "", nullptr},  // a lone character adds nothing
        {"YWI=garbage!", 8, "ab", nullptr},  // nothing after the padding is read
        {"YWI,garbage!", 8, "ab", nullptr},
        {"YWJj", 3, "abc", nullptr},
        {"YWJj", 2, "<-1>", nullptr},  // full output: no message
        // Offset and length only: the text may be a password.
        {"YW Jj", 8, "<-1>", "invalid chr offset=2 len=5\n"},
        {"YWJj\n", 8, "<-1>", "invalid chr offset=4 len=5\n"},
        {"YW*j", 8, "<-1>", "invalid chr offset=2 len=4\n"},
        {"-_+/", 3, "\xfb\xff\xbf", nullptr},  // both alphabets in one text
        // Texts of several groups: the end, a pad, a bad character or a
        // full output in any group.
        {"YWJjZGVm", 6, "abcdef", nullptr},
        {"YWJjZGVm", 5, "<-1>", nullptr},
        {"YWJjZGVmZw", 8, "abcdefg", nullptr},
        {"YWJjZGU=Z2hp", 8, "abcde", nullptr},
        {"YWJjZGVm*2hp", 12, "<-1>", "invalid chr offset=8 len=12\n"},
        {"YWJjZG\tVm", 12, "<-1>", "invalid chr offset=6 len=9\n"},
    };
    for (const auto& c : cases) {
        LogCapture cap;
        EXPECT_EQ(c.result, decode(c.text, c.on)) << c.text;
        if (c.message) {
            EXPECT_TRUE(cap.contains(c.message)) << c.text << ": " << cap.text();
        } else {
            EXPECT_FALSE(cap.contains("invalid chr")) << c.text;
        }
    }
    LogCapture cap;
    char out[4];
    EXPECT_EQ(-1, str_base64_decode(nullptr, out, sizeof out));
    EXPECT_EQ(-1, str_base64_decode("YWJj", nullptr, 4));
    EXPECT_TRUE(cap.contains("expr[ib && ob]: chk_assert failed"));
}

// Hostile input: whatever the text, nothing is written past the output and
// the result is the reference decoding when it fits, else -1.
TEST(Base64, DecodeStaysWithinOutput) {
    std::mt19937 rng(21);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_";
    for (int i = 0; i < 500; ++i) {
        std::string text;
        for (size_t n = rng() % 40; n > 0; --n) text += alphabet[rng() % alphabet.size()];
        const std::string full = decode(text, text.size());
        ASSERT_NE("<-1>", full);
        EXPECT_EQ(text.size() * 3 / 4, full.size());
        const size_t on = rng() % (full.size() + 2);
        const std::string got = decode(text, on);
        EXPECT_EQ(on >= full.size() ? full : "<-1>", got) << text << " on=" << on;
    }
}

// coreutils' base64 and basenc --base64url (whose padding "=" this system
// writes as ",") encode the same text, and we decode theirs.
TEST(Base64, MatchesCoreutils) {
    if (!tool_available("/usr/bin/base64") || !tool_available("/usr/bin/basenc")) GTEST_SKIP() << "no coreutils";
    std::mt19937 rng(22);
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 10; ++n) sizes.push_back(n);
    for (size_t n : {57, 100, 1000, 4099}) sizes.push_back(n);
    for (size_t n : sizes) {
        const std::string data = random_bytes(rng, n);
        std::string std_text;
        std::string url_text;
        ASSERT_TRUE(run_tool("/usr/bin/base64 -w0", data, &std_text));
        ASSERT_TRUE(run_tool("/usr/bin/basenc --base64url -w0", data, &url_text));
        std::replace(url_text.begin(), url_text.end(), '=', ',');
        EXPECT_EQ(std_text, encode(data, false)) << n;
        EXPECT_EQ(url_text, encode(data, true)) << n;
        EXPECT_EQ(data, decode(std_text, n)) << n;
        EXPECT_EQ(data, decode(url_text, n)) << n;
    }
}

TEST(Base64, TextRoundTripKeepsTheTerminator) {
    const char* text = "pass\xc3\xa9 word";
    char enc[64];
    str_base64_encode_buf(text, enc, sizeof enc);
    EXPECT_EQ(encode(std::string(text, strlen(text) + 1), false), enc);
    char url[64];
    str_base64_encode_url_buf(text, url, sizeof url);
    EXPECT_EQ(encode(std::string(text, strlen(text) + 1), true), url);

    char dec[64];
    memset(dec, '#', sizeof dec);
    // strlen + 1 bytes: exactly the text and its own terminator.
    EXPECT_STREQ(text, str_base64_decode_buf(enc, dec, strlen(text) + 1));
    EXPECT_STREQ(text, str_base64_decode_buf(url, dec, sizeof dec));

    size_t n = 0;
    void* bytes = str_base64_decode_alloc(enc, &n);
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ(strlen(text) + 1, n);
    EXPECT_EQ(0, memcmp(text, bytes, n));
    os_free(bytes);

    n = 0;
    bytes = str_base64_decode_alloc("", &n);
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ(0u, n);
    os_free(bytes);
    EXPECT_EQ(nullptr, str_base64_decode_alloc("YW J", &n));
}

TEST(Base64, DecodeBufTerminatesForeignResults) {
    LogCapture cap;
    char dec[8];
    memset(dec, '#', sizeof dec);
    EXPECT_STREQ("abc", str_base64_decode_buf("YWJj", dec, 4));  // no NUL of its own
    EXPECT_FALSE(cap.contains("failed"));
    // Three bytes without a terminator in three bytes: no room to end them.
    memset(dec, '#', sizeof dec);
    EXPECT_STREQ("", str_base64_decode_buf("YWJj", dec, 3));
    EXPECT_TRUE(cap.contains("str_base64_decode in_len=4 out_size=3 failed"));
    EXPECT_STREQ("", str_base64_decode_buf("", dec, sizeof dec));
}

// Failures of the buffer forms name the lengths, never the text, which can
// be a password.
TEST(Base64, BufferFailuresLogLengthsNotText) {
    const char* secret = "s3cr3t-pw";
    char enc[32];
    str_base64_encode_buf(secret, enc, sizeof enc);
    const std::string encoded = enc;
    {
        LogCapture cap;
        char out[8] = "zz";
        EXPECT_STREQ("", str_base64_encode_buf(secret, out, sizeof out));
        EXPECT_TRUE(cap.contains("str_base64_encode in_len=10 out_size=8 failed"));
        EXPECT_FALSE(cap.contains(secret));
    }
    {
        LogCapture cap;
        char out[4] = "zz";
        EXPECT_STREQ("", str_base64_decode_buf(encoded.c_str(), out, sizeof out));
        EXPECT_TRUE(cap.contains("str_base64_decode in_len=16 out_size=4 failed"));
        EXPECT_FALSE(cap.contains(secret));
        EXPECT_FALSE(cap.contains(encoded.substr(0, 8)));
    }
    {
        LogCapture cap;
        char out[8] = "zz";
        str_base64_encode_cat(secret, out, sizeof out);
        EXPECT_STREQ("", out);
        EXPECT_TRUE(cap.contains("buf_size=8 need_size=13"));
        EXPECT_FALSE(cap.contains(secret));
        EXPECT_FALSE(cap.contains(encoded.substr(0, 4)));
    }
}

TEST(Base64, EncodeCat) {
    char out[16] = "old";
    str_base64_encode_cat("abcd", out, sizeof out);  // without the terminator
    EXPECT_STREQ("YWJjZA==", out);
    str_base64_encode_cat("", out, sizeof out);
    EXPECT_STREQ("", out);
    str_base64_encode_cat("abcd", out, 9);
    EXPECT_STREQ("YWJjZA==", out);
}

}  // namespace
