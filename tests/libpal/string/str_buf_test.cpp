/*
 * Drives a growable text buffer and a ring of whole text lines through growth, trimming, detaching
 * and replacement. The buffer tests compare length, allocation and contents after each scenario,
 * and the ring test reads the caller's own array directly. Text taken out by a detach belongs to
 * the caller and goes back through os_free; a buffer that was not detached ends in str_buf_free.
 */
#include "libpal/string/str_buf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "libpal/basic/pl_alloc.h"

namespace {

TEST(StrBuf, GrowthSteps) {
    struct {
        size_t first, second;
        uint32_t want_alloc;
    } cases[] = {
        {4095, 0, 4096},      // fits with its NUL
        {4096, 0, 16384},     // 4096 -> 16384
        {16384, 0, 65536},    // 16384 -> 65536
        {65536, 0, 131072},   // from 64 KiB on it doubles
        {4000, 200, 16384},   // growth on a later append
    };
    // The last case holds 4000 + 200 = 4200 bytes, which with the NUL no longer fits in 4096, so
    // the second append moves to 16384.
    for (const auto& c : cases) {
        str_buf_t* b = str_buf_new();
        ASSERT_NE(b, nullptr);
        std::string a(c.first, 'a'), z(c.second, 'z');
        ASSERT_EQ(str_buf_append(b, a.data(), a.size()), 0);
        ASSERT_EQ(str_buf_append(b, z.data(), z.size()), 0);
        EXPECT_EQ(b->alloc, c.want_alloc) << c.first << "+" << c.second;
        EXPECT_EQ(b->len, c.first + c.second);
        EXPECT_EQ(std::string(b->data), a + z);
        // The unused tail must be zero from index len on, which also covers the terminator.
        for (uint32_t i = b->len; i < b->alloc; i++) ASSERT_EQ(b->data[i], 0);
        str_buf_free(b);
    }
}

TEST(StrBuf, TextOperations) {
    str_buf_t* b = str_buf_new();
    EXPECT_EQ(str_buf_cstr(b), nullptr);
    EXPECT_EQ(str_buf_printf(b, "%s=%d", "n", 12), 4);
    str_buf_append_chr_once(b, '\n');
    str_buf_append_chr_once(b, '\n');
    EXPECT_STREQ(str_buf_cstr(b), "n=12\n");
    // Takes off the single newline, leaving "n=12"; the next call then removes "12".
    str_buf_del_last(b);
    str_buf_del_tail(b, 2);
    EXPECT_STREQ(str_buf_cstr(b), "n=");
    // Asking for 10 of the 2 remaining characters empties the buffer instead of wrapping the
    // length.
    str_buf_del_tail(b, 10);
    EXPECT_EQ(str_buf_cstr(b), nullptr);
    str_buf_append_str(b, "kept");
    char* text = str_buf_detach(b);
    EXPECT_STREQ(text, "kept");
    os_free(text);

    EXPECT_EQ(str_buf_detach(str_buf_new()), nullptr);
    // Unlike the plain detach, this form yields an allocated empty string, so it still has to be
    // freed.
    char* empty = str_buf_detach_cstr(str_buf_new());
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    os_free(empty);
}

TEST(StrLineRing, KeepsTheLatestWholeLines) {
    char buf[12];
    str_line_ring_t r;
    str_line_ring_init(&r, buf, sizeof buf);
    str_line_ring_add(&r, "ab12\n");
    str_line_ring_add(&r, "cd34\n");
    EXPECT_STREQ(buf, "ab12\ncd34\n");

    // Two lines take 10 bytes plus a NUL; a third would need 16 of 12, so the oldest goes.
    str_line_ring_add(&r, "ef56\n");
    EXPECT_STREQ(buf, "cd34\nef56\n");
    EXPECT_EQ(r.used, 10u);

    // A text that whole lines cannot make room for leaves the ring unchanged.
    str_line_ring_add(&r, "0123456789abcde\n");
    EXPECT_STREQ(buf, "cd34\nef56\n");

    // Dropping several lines to fit one longer line.
    str_line_ring_add(&r, "longer1\n");
    // Dropping one line would still need 5 + 8 + 1 = 14 bytes, so both go.
    EXPECT_STREQ(buf, "longer1\n");
}

TEST(StrBuf, Relace) {
    struct {
        std::string text;
        const char* from;
        const char* to;
        int want;
        std::string result;
    } cases[] = {
        {"a-b-c", "-", "+-+", 0, "a+-+b+-+c"},
        {"aaaa", "aa", "b", 0, "bb"},                       // occurrences do not overlap
        {"key=value", "=value", "", 0, "key"},
        {"nothing here", "xyz", "q", 0, "nothing here"},
        {"", "a", "b", 0, ""},
        {"text", "", "x", -1, "text"},                      // an empty pattern cannot be replaced
        {std::string(4000, 'x'), "x", "yy", 0, std::string(8000, 'y')},  // grows the buffer
    };
    for (const auto& c : cases) {
        str_buf_t* b = str_buf_new();
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(str_buf_append(b, c.text.data(), c.text.size()), 0);
        // Saved before the replacement changes len, because it bounds the zero check below.
        uint32_t old_len = b->len;
        EXPECT_EQ(str_buf_relace(b, c.from, c.to), c.want) << c.text.substr(0, 20);
        EXPECT_EQ(std::string(b->data), c.result);
        EXPECT_EQ(b->len, c.result.size());
        EXPECT_GE(b->alloc, b->len + 1);
        // What the old text left behind the new one is zeroed.
        for (uint32_t i = b->len; i < std::max(old_len, b->len) + 1; i++) EXPECT_EQ(b->data[i], 0) << i;
        str_buf_free(b);
    }
}

}  // namespace
