/*
 * Exercises lists of key and value pairs kept in one string with separators chosen by the caller.
 * Some calls look up a value or a key, some rebuild the list inside the caller's buffer, one
 * builds a new list from its arguments and one splits a list into a str_map_t. Values can be
 * escaped when written and unescaped when read, so some tests write with one call and read back
 * with another. A refused change must leave the caller's list as it was.
 */
#include "libpal/string/str_kv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/basic/pl_alloc.h"
#include "support/text_oracle.h"
#include "support/log_capture.h"

namespace {

struct get_case {
    const char* text;
    const char* key;
    int want_rc;
    // The text left in the output, checked after failures as well.
    const char* want;
};

TEST(StrKv, GetKeyVal) {
    const get_case cases[] = {
        {"a=1&b=2", "b", 0, "2"},
        {"a=1&b=2", "a", 0, "1"},
        {"a=1&flag&b=2", "b", -1, ""},  // an item without "=" ends the search
        {"a=1&flag&b=2", "a", 0, "1"},
        {" a = 1 &  b  =  2 ", "b", 0, "2"},
        {"k=x=y", "k", 0, "x=y"},
        {"&&a=1&", "a", 0, "1"},
        {"a=", "a", 0, ""},
        {"A=1", "a", -1, ""},
        {"ab=1", "a", -1, ""},
        {"a=1&a=2", "a", 0, "1"},
        {"", "a", -1, ""},
    };
    for (const get_case& c : cases) {
        // Starting from "junk" shows that a failed lookup empties the output instead of leaving
        // it.
        char out[16] = "junk";
        EXPECT_EQ(str_get_key_val(c.text, "&", '=', c.key, out, sizeof(out)), c.want_rc) << c.text;
        EXPECT_STREQ(out, c.want) << c.text;
    }
    // A null output with size 0 just asks whether the key is there.
    EXPECT_EQ(str_get_key_val("a=1\nb=2", "\n", '=', "b", nullptr, 0), 0);
    EXPECT_EQ(str_get_key_val("a:1;b:2", ";", ':', "b", nullptr, 0), 0);
    EXPECT_EQ(str_get_key_val(nullptr, "&", '=', "a", nullptr, 0), -1);
}

TEST(StrKv, GetKeyValFailuresAreNotFound) {
    LogCapture cap;
    // Room for three characters and the NUL, while "12345" needs six bytes.
    char small[4];
    // The value does not fit the caller's buffer: not found, not "empty".
    EXPECT_EQ(str_get_key_val("a=12345", "&", '=', "a", small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
    // An item longer than the 8192-byte work area.
    const std::string big = "a=1&b=" + std::string(9000, 'x') + "&c=3";
    // The item for b takes 9002 characters. The search stops at it, so c is not found although it
    // stands behind it, and the log tells this from a missing key.
    EXPECT_EQ(str_get_key_val(big.c_str(), "&", '=', "c", nullptr, 0), -1);
    EXPECT_TRUE(cap.contains("need_len="));
}

TEST(StrKv, GetKeyValUnescape) {
    struct {
        const char* text;
        int type;
        int want_rc;
        const char* want;
    } cases[] = {
        {"a=x%20y", KV_ESC_NONE, 0, "x%20y"},
        {"a=\"x y\"", KV_ESC_QUOTED, 0, "x y"},
        {"a=[::1]", KV_ESC_QUOTED, 0, "::1"},
        {"a=x\\ty\\\\", KV_ESC_TAB, 0, "x\ty\\"},
        {"a=x%20y%26z%3D", KV_ESC_URL, 0, "x y&z="},
        {"a=raw", 9, -1, "raw"},
        {"b=1", KV_ESC_URL, -1, ""},
    };
    // KV_ESC_QUOTED takes off square brackets as well as double quotes.
    for (const auto& c : cases) {
        LogCapture cap;
        char out[32];
        EXPECT_EQ(str_get_key_val_unescape(c.text, "&", '=', c.type, "a", out, sizeof(out)), c.want_rc) << c.text;
        EXPECT_STREQ(out, c.want) << c.text;
        // An unknown type fails but still delivers the value unconverted, "raw" in its row.
        if (c.type == 9) {
            EXPECT_TRUE(cap.contains("invalid type=9"));
        }
    }
}

TEST(StrKv, GetKeyByVal) {
    char out[16];
    // Two keys hold 2, and the first one is returned.
    EXPECT_EQ(str_get_key_by_val("a=1&b=2&c=2", "&", '=', "2", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "b");
    EXPECT_EQ(str_get_key_by_val("flag& b = 2 ", "&", '=', "2", out, sizeof(out)), 0);  // bare items skipped
    EXPECT_STREQ(out, "b");
    EXPECT_EQ(str_get_key_by_val("a=1", "&", '=', "2", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "");
}

struct set_case {
    const char* list;
    int mode;
    const char* key;
    const char* val;
    const char* want;
};

TEST(StrKv, SetKeyValModes) {
    // KV_SET_ALWAYS replaces each match and appends when there is none. Rebuilding drops empty
    // items, and "a=1&&b=2&b=2" also loses its repeated b=2, while two a items given the same new
    // value both stay. The key must match whole, so "ab" is left alone when "a" is set or deleted.
    const set_case cases[] = {
        {"a=1&b=2&a=3", KV_SET_ALWAYS, "a", "9", "a=9&b=2&a=9"},
        {"a=1&b=2&a=3", KV_DEL_EXIST, "a", nullptr, "b=2"},
        {"a=1&b=2&a=3", KV_SET_NOT_EXIST, "a", "9", "a=1&b=2&a=3"},
        {"a=1&b=2&a=3", KV_SET_EXIST, "c", "9", "a=1&b=2&a=3"},
        {"a=1&b=2&a=3", KV_SET_EXIST, "b", "7", "a=1&b=7&a=3"},
        {"a=1&&b=2&b=2", KV_SET_ALWAYS, "c", "3", "a=1&b=2&c=3"},
        {"a=1&b=2", KV_SET_NOT_EXIST, "c", "3", "a=1&b=2&c=3"},
        {"ab=1", KV_SET_ALWAYS, "a", "2", "ab=1&a=2"},
        {"ab=1", KV_DEL_EXIST, "a", "", "ab=1"},
        {"b=2& a =1", KV_DEL_EXIST, "a", nullptr, "b=2"},  // keys trimmed as the readers trim them
        {"", KV_SET_ALWAYS, "a", "1", "a=1"},
        {"a=1", KV_DEL_EXIST, "a", nullptr, ""},
        {"a=1&&b=2", 7, "a", "5", "a=1&b=2"},  // unknown mode: rebuilt unchanged
    };
    for (const set_case& c : cases) {
        char buf[64];
        // The call edits the buffer it is given, so the literal is copied first.
        strcpy(buf, c.list);
        // The result is 0 even where the mode leaves nothing to change.
        EXPECT_EQ(str_set_key_val_mode(buf, sizeof(buf), "&", c.mode, c.key, c.val), 0) << c.list;
        EXPECT_STREQ(buf, c.want) << c.list << " mode " << c.mode;
    }
}

TEST(StrKv, SetKeyValRefusesWhatDoesNotFit) {
    LogCapture cap;
    // Room for 11 characters and the NUL. Appending c=12345 would make 15 characters, and turning
    // the value of a into 123456 would make 12, one too many.
    char buf[12] = "a=1&b=2";
    EXPECT_EQ(str_set_key_val_mode(buf, sizeof(buf), "&", KV_SET_ALWAYS, "c", "12345"), -1);
    EXPECT_STREQ(buf, "a=1&b=2");
    // A replacement in the middle that does not fit loses nothing either.
    EXPECT_EQ(str_set_key_val_mode(buf, sizeof(buf), "&", KV_SET_ALWAYS, "a", "123456"), -1);
    EXPECT_STREQ(buf, "a=1&b=2");
    EXPECT_EQ(str_set_key_val_mode(buf, sizeof(buf), "&", KV_SET_ALWAYS, "c", "1"), 0);
    EXPECT_STREQ(buf, "a=1&b=2&c=1");  // exactly 11 characters

    // A key too long for the prefix must not match (and remove) every item.
    const std::string key(9000, 'k');
    EXPECT_EQ(str_set_key_val_mode(buf, sizeof(buf), "&", KV_DEL_EXIST, key.c_str(), nullptr), -1);
    EXPECT_STREQ(buf, "a=1&b=2&c=1");
    // Deleting accepts a null value, setting does not.
    EXPECT_EQ(str_set_key_val_mode(buf, sizeof(buf), "&", KV_SET_ALWAYS, "a", nullptr), -1);
}

TEST(StrKv, SetKeyValEscapedForms) {
    char buf[128] = "";
    // The formatted value is escaped, so its & and = cannot be taken for separators. The é is two
    // bytes in UTF-8 and becomes two escapes, while the slash stays.
    EXPECT_EQ(str_set_key_val_url_printf(buf, sizeof(buf), "q", "%s", "a b&c=d+e/é"), 0);
    EXPECT_STREQ(buf, "q=a%20b%26c%3Dd%2Be/%C3%A9");
    EXPECT_EQ(str_set_key_val_url_printf(buf, sizeof(buf), "n", "%d", 42), 0);
    EXPECT_STREQ(buf, "q=a%20b%26c%3Dd%2Be/%C3%A9&n=42");
    char out[32];
    EXPECT_EQ(str_get_key_val_unescape(buf, "&", '=', KV_ESC_URL, "q", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a b&c=d+e/é");

    char lines[128] = "x=1";
    // In the line form a raw newline would end the item, so newline and tab are written as a
    // backslash and a letter.
    EXPECT_EQ(str_set_key_val_line_printf(lines, sizeof(lines), "msg", "two\nlines\t%d", 2), 0);
    EXPECT_STREQ(lines, "x=1\nmsg=two\\nlines\\t2");
    EXPECT_EQ(str_get_key_val_unescape(lines, "\n", '=', KV_ESC_TAB, "msg", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "two\nlines\t2");
    // The raw form stores the backslash as given, and the replaced x keeps its place in front of
    // msg.
    EXPECT_EQ(str_set_key_val_line_printf_raw(lines, sizeof(lines), "x", "%s", "a\\b"), 0);
    EXPECT_STREQ(lines, "x=a\\b\nmsg=two\\nlines\\t2");

    char nums[64] = "";
    EXPECT_EQ(str_set_key_val_int(nums, sizeof(nums), ";", KV_SET_ALWAYS, "i", -7), 0);
    // This value does not fit 32 bits, so narrowing on the way would show.
    EXPECT_EQ(str_set_key_val_ll(nums, sizeof(nums), ";", KV_SET_ALWAYS, "l", -9000000000LL), 0);
    EXPECT_STREQ(nums, "i=-7;l=-9000000000");

    LogCapture cap;
    // KV_ESC_QUOTED can be read but not written.
    EXPECT_EQ(str_set_key_val_mode_escape(nums, sizeof(nums), ";", KV_SET_ALWAYS, KV_ESC_QUOTED, "q", "x"), -1);
    EXPECT_TRUE(cap.contains("invalid type=1"));
    // An escaped value beyond the 8192-byte work area is refused, not set
    // empty.
    const std::string big(5000, '\n');
    // Each newline grows to two characters with KV_ESC_TAB, 10000 together, and to three with
    // KV_ESC_URL, 15000, so neither fits.
    EXPECT_EQ(str_set_key_val_mode_escape(nums, sizeof(nums), ";", KV_SET_ALWAYS, KV_ESC_TAB, "b", big.c_str()), -1);
    EXPECT_EQ(str_set_key_val_mode_escape(nums, sizeof(nums), ";", KV_SET_ALWAYS, KV_ESC_URL, "b", big.c_str()), -1);
    EXPECT_STREQ(nums, "i=-7;l=-9000000000");
}

// Frees a built list when its scope ends, also after a failed ASSERT. Copying is deleted because
// two owners would free the same block.
struct built_text {
    char* p;
    explicit built_text(char* text) : p(text) {}
    ~built_text() { os_free(p); }
    built_text(const built_text&) = delete;
    built_text& operator=(const built_text&) = delete;
};

TEST(StrKv, BuildKeyVal) {
    built_text plain(str_build_key_val("&", "=", KV_ESC_NONE, "a", "1", "b", "2", nullptr));
    EXPECT_STREQ(plain.p, "a=1&b=2");
    // A later value for the same key replaces the earlier one but takes over its position.
    built_text repeated(str_build_key_val("&", "=", KV_ESC_NONE, "a", "1", "b", "2", "a", "3", nullptr));
    EXPECT_STREQ(repeated.p, "a=3&b=2");
    built_text url(str_build_key_val("&", "=", KV_ESC_URL, "q", "a b", "r", "x&y", nullptr));
    EXPECT_STREQ(url.p, "q=a%20b&r=x%26y");
    built_text tab(str_build_key_val("\r\n", ": ", KV_ESC_TAB, "k", "a\tb", "l", "", nullptr));
    EXPECT_STREQ(tab.p, "k: a\\tb\r\nl: ");
    // The null that ends the arguments comes at once here. The result is an allocated empty
    // string, since null means refusal.
    built_text none(str_build_key_val("&", "=", KV_ESC_NONE, nullptr));
    ASSERT_NE(none.p, nullptr);
    EXPECT_STREQ(none.p, "");

    LogCapture cap;
    const std::string big(3000, ' ');  // 9000 bytes escaped
    built_text refused(str_build_key_val("&", "=", KV_ESC_URL, "a", "1", "b", big.c_str(), nullptr));
    // One value that does not fit costs the whole list, not just its own item.
    EXPECT_EQ(refused.p, nullptr);
}

TEST(StrKv, GetKeyValMap) {
    str_map_t* m = str_get_key_val_map("a=1&b=x=y&&c=%41%20&a=2", "&", "=", KV_ESC_URL);
    ASSERT_NE(m, nullptr);
    // Five items give three entries: the empty one is passed over and the second a overwrites the
    // first.
    ASSERT_EQ(m->count, 3u);
    EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "a")), "2");
    EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "b")), "x=y");
    EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "c")), "A ");
    str_map_free(m);

    m = str_get_key_val_map(" k = \"v\" ;h=[::1]", ";", "=", KV_ESC_QUOTED);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(static_cast<const char*>(str_map_get(m, " k ")), "v");  // keys are not trimmed
    EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "h")), "::1");
    str_map_free(m);

    LogCapture cap;
    m = str_get_key_val_map("a=1&bad&c=3", "&", "=", KV_ESC_NONE);
    ASSERT_NE(m, nullptr);
    // Parsing stops at the item without "=", so a stays and c is not reached.
    EXPECT_EQ(m->count, 1u);
    EXPECT_TRUE(cap.contains("str_get_key_and_val [bad] failed"));
    str_map_free(m);

    // Empty or null text gives no map at all, so a caller has to check for null.
    EXPECT_EQ(str_get_key_val_map("", "&", "=", KV_ESC_NONE), nullptr);
    EXPECT_EQ(str_get_key_val_map(nullptr, "&", "=", KV_ESC_NONE), nullptr);
}

// URL queries against Python's urllib: what we build Python decodes to the
// same pairs, and what Python encodes we read back.
TEST(StrKv, UrlQueriesMatchPython) {
    if (!text_oracle::tool_available("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    // Python reads a bare plus as a space, so "a b+c" comes back right only if the plus was
    // escaped.
    built_text q(str_build_key_val("&", "=", KV_ESC_URL, "name", "a b+c", "path", "/x?y=z#f", "u", "é;%",
                                   nullptr));
    std::string decoded;
    ASSERT_TRUE(text_oracle::run_tool(
        "/usr/bin/python3 -c 'import sys, urllib.parse as u; "
        "[print(k + \"|\" + v) for k, v in u.parse_qsl(sys.stdin.read(), keep_blank_values=True)]'",
        q.p, &decoded));
    EXPECT_EQ(decoded, "name|a b+c\npath|/x?y=z#f\nu|é;%\n");

    std::string encoded;
    // quote_via=u.quote makes Python write a space as %20; its default is a plus.
    ASSERT_TRUE(text_oracle::run_tool(
        "/usr/bin/python3 -c 'import sys, urllib.parse as u; "
        "sys.stdout.write(u.urlencode([(\"k\", \"a b&c=d\"), (\"t\", \"é/~%\")], quote_via=u.quote))'",
        "", &encoded));
    str_map_t* m = str_get_key_val_map(encoded.c_str(), "&", "=", KV_ESC_URL);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "k")), "a b&c=d");
    EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "t")), "é/~%");
    str_map_free(m);
}

}  // namespace
