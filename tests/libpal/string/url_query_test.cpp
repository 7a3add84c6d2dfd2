/*
 * Checks how the url_query functions edit, read, append to, mask and strip the query part of a
 * URL. The cases are mostly tables: a row's text is copied into a buffer that the function edits
 * in place, then the return code and the resulting text are compared with the row. Log output is
 * captured where a call is refused, both to see the reason and to see that no secret appears. The
 * last test feeds the setters' URLs to Python and Python's quoting to the getters, so that
 * escaping is judged by a second implementation as well.
 */
#include "libpal/string/url_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/base64.h"
#include "libpal/string/str_url.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

using namespace text_oracle;

// "v12" and the like.
std::string numbered(char prefix, size_t n) {
    // The count comes first in this constructor. The result has only a letter and digits, so it
    // passes the setters' key check and needs no escaping.
    std::string s(1, prefix);
    s += std::to_string(n);
    return s;
}

// A URL in a buffer of exactly PL_URL_MAX bytes, so that the address
// sanitizer sees any write past it.
struct url_buf {
    std::vector<char> b = std::vector<char>(PL_URL_MAX);
    explicit url_buf(const std::string& s) {
        // The text must leave room for its terminator: at most 8191 characters plus the zero byte
        // fill the 8192 bytes.
        EXPECT_LT(s.size(), PL_URL_MAX);
        memcpy(b.data(), s.c_str(), s.size() + 1);
    }
    char* get() { return b.data(); }
    // Reads up to the first zero byte, so bytes left behind by a longer earlier URL do not take
    // part in a comparison.
    std::string str() const { return b.data(); }
};

TEST(UrlQuery, ModeNames) {
    EXPECT_STREQ("set_always", url_query_mode_name(set_always));
    EXPECT_STREQ("set_not_exist", url_query_mode_name(set_not_exist));
    EXPECT_STREQ("set_exist", url_query_mode_name(set_exist));
    EXPECT_STREQ("del_exist", url_query_mode_name(del_exist));
    // A number without a name comes back inside the text, compared here letter by letter.
    EXPECT_STREQ("unkown(9)", url_query_mode_name(9));
}

// Each row expects 0, even where nothing changes: set_not_exist on a present key, set_exist or
// del_exist on an absent one. When a key occurs twice, each occurrence is set or removed:
// k=1&j=2&k=3 set to 9 gives k=9&j=2&k=9.
TEST(UrlQuery, SetModes) {
    struct {
        const char* url;
        const char* key;
        const char* val;
        int escape;
        int mode;
        // Two results are easy to miss. A change rewrites the item list, so a=1&&a=1&b=2 loses its
        // empty item and its repeated a=1 when b is set. A text without "?" is all path to the
        // setters, so vol_idx=1 gains ?vol_idx=2, although the getters would read that same text
        // as a query.
        const char* want;
    } cases[] = {
        {"kxp://h/p", "k", "a b", 1, set_always, "kxp://h/p?k=a%20b"},
        {"kxp://h/p?k=1&j=2", "k", "a b", 1, set_always, "kxp://h/p?k=a%20b&j=2"},
        {"kxp://h/p?k=1&j=2&k=3", "k", "9", 1, set_always, "kxp://h/p?k=9&j=2&k=9"},
        {"kxp://h/p?j=2", "k", "9", 1, set_always, "kxp://h/p?j=2&k=9"},
        {"kxp://h/p?k=1", "k", "9", 1, set_not_exist, "kxp://h/p?k=1"},
        {"kxp://h/p?j=1", "k", "9", 1, set_not_exist, "kxp://h/p?j=1&k=9"},
        {"kxp://h/p", "k", "9", 1, set_not_exist, "kxp://h/p?k=9"},
        {"kxp://h/p?k=1&j=2", "k", "9", 1, set_exist, "kxp://h/p?k=9&j=2"},
        {"kxp://h/p?j=2", "k", "9", 1, set_exist, "kxp://h/p?j=2"},
        {"kxp://h/p", "k", "9", 1, set_exist, "kxp://h/p"},
        {"kxp://h/p?", "k", "9", 1, set_exist, "kxp://h/p"},  // a lone "?" goes
        {"kxp://h/p?", "k", "9", 1, set_always, "kxp://h/p?k=9"},
        {"kxp://h/p?k=1", "k", "", 1, del_exist, "kxp://h/p"},  // the "?" goes too
        {"kxp://h/p?k=1&j=2&k=3", "k", "", 1, del_exist, "kxp://h/p?j=2"},
        {"kxp://h/p?kk=1", "k", "", 1, del_exist, "kxp://h/p?kk=1"},
        // The getters trim keys: a blank before or after one does not hide an
        // item from the setters (a layer key read, then removed, stays gone).
        {"/dev/sda?a=1& vol_idx =3", "vol_idx", "", 1, del_exist, "/dev/sda?a=1"},
        {"kxp://h/p? k=1", "k", "9", 1, set_always, "kxp://h/p?k=9"},
        {"kxp://h/p?\tk=1", "k", "9", 1, set_not_exist, "kxp://h/p?\tk=1"},
        {"kxp://h/p?a=1&&a=1&b=2", "b", "3", 1, set_always, "kxp://h/p?a=1&b=3"},
        {"/dev/sda", "vol_idx", "2", 1, set_always, "/dev/sda?vol_idx=2"},
        {"vol_idx=1", "vol_idx", "2", 1, set_always, "vol_idx=1?vol_idx=2"},
        {"kxp://h/p", "k", "a+b&c=d#e", 1, set_always, "kxp://h/p?k=a%2Bb%26c%3Dd%23e"},
        {"kxp://h/p", "k", "a+b=c#d", 0, set_always, "kxp://h/p?k=a+b=c#d"},
    };
    for (const auto& c : cases) {
        url_buf u(c.url);
        EXPECT_EQ(0, url_set_query(u.get(), c.key, c.val, c.escape, c.mode)) << c.url << " " << c.key;
        EXPECT_EQ(c.want, u.str()) << c.url << " " << c.key << " mode " << c.mode;
    }
}

// Every refusal is logged with its reason and leaves the URL as it was; the
// log line shows the URL in its safe form and never a secret value.
TEST(UrlQuery, Refusals) {
    // The password in the user information is the bait: the logged form must keep admin and drop
    // it.
    const std::string base = "kxp://admin:secret@h/p?x=1";
    struct {
        const char* key;
        const char* val;
        int escape;
        int mode;
        const char* reason;
    } cases[] = {
        {nullptr, "v", 1, set_always, "key or val cannot be null"},
        {"k", nullptr, 1, set_always, "key or val cannot be null"},
        {"", "v", 1, set_always, "key cannot be empty"},
        {"a;b", "v", 1, set_always, "key cannot contain [;/\\\"'?:@# &=]"},
        {"a/b", "v", 1, set_always, "key cannot contain ["},
        {"a\\b", "v", 1, set_always, "key cannot contain ["},
        {"a\"b", "v", 1, set_always, "key cannot contain ["},
        {"a'b", "v", 1, set_always, "key cannot contain ["},
        {"a?b", "v", 1, set_always, "key cannot contain ["},
        {"a:b", "v", 1, set_always, "key cannot contain ["},
        {"a@b", "v", 1, set_always, "key cannot contain ["},
        {"a#b", "v", 1, set_always, "key cannot contain ["},
        {"a b", "v", 1, set_always, "key cannot contain ["},
        {"a&b", "v", 1, set_always, "key cannot contain ["},
        {"a=b", "v", 1, set_always, "key cannot contain ["},
        {"k", "a&b", 0, set_always, "escape_val cannot contain [&]"},
        {"k", "", 1, set_always, "val cannot be empty"},
        {"k", "", 0, set_exist, "val cannot be empty"},
        {"k", "v", 1, 0, "invalid mode"},
        {"k", "v", 1, 5, "invalid mode"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row, so that a message from an earlier row cannot satisfy this
        // one.
        LogCapture cap;
        url_buf u(base);
        EXPECT_EQ(-1, url_set_query(u.get(), c.key, c.val, c.escape, c.mode)) << c.reason;
        EXPECT_EQ(base, u.str()) << c.reason;
        EXPECT_TRUE(cap.contains(std::string("error: ") + c.reason)) << cap.text();
        EXPECT_TRUE(cap.contains("url=[kxp://admin@h/p?x=1] ")) << cap.text();
        EXPECT_FALSE(cap.contains("secret")) << cap.text();
    }
    // The value of a secret key is not shown.
    LogCapture cap;
    url_buf u(base);
    // "key" counts as a secret name, so the log prints val=[_]. The word searched for below is in
    // both the URL's password and this value, so one check covers both.
    EXPECT_EQ(-1, url_set_query(u.get(), "key", "top&secret", 0, set_always));
    EXPECT_TRUE(cap.contains("key=[key] val=[_] escape=[0] mode=[set_always] error: escape_val cannot contain [&]"))
        << cap.text();
    EXPECT_FALSE(cap.contains("secret"));
}

// A change that does not fit the 8192-byte buffer is refused; the URL is
// never emptied.
TEST(UrlQuery, ChangeThatDoesNotFit) {
    const std::string filler(PL_URL_MAX - 40, 'a');
    struct {
        std::string url;
        const char* key;
        std::string val;
        int mode;
    } cases[] = {
        {"kxp://h/" + filler, "k", std::string(40, 'v'), set_always},
        {"kxp://h/" + filler + "?", "k", std::string(40, 'v'), set_always},
        {"kxp://h/" + filler + "?j=1", "k", std::string(30, 'v'), set_always},
        {"kxp://h/" + filler + "?k=1", "k", std::string(40, 'v'), set_exist},
        {"kxp://h/" + filler + "?k=1&k=2", "k", std::string(20, 'v'), set_always},
        {"kxp://h/p", "k", std::string(PL_URL_MAX, 'v'), set_always},
        {"kxp://h/p", "k", std::string(PL_URL_MAX / 3, ' '), set_always},  // escaped: three times longer
    };
    for (const auto& c : cases) {
        LogCapture cap;
        url_buf u(c.url);
        EXPECT_EQ(-1, url_set_query_esc_mode(u.get(), c.key, c.val.c_str(), c.mode));
        EXPECT_EQ(c.url, u.str());
        // Either message will do, since the value alone or the whole new URL may be what exceeds
        // the limit.
        EXPECT_TRUE(cap.contains("error: new url too long") || cap.contains("error: val too long")) << cap.text().substr(0, 300);
        // A long URL is cut with "..." in the log, so the key after it stays readable. The rows
        // with a short URL are let through by the second condition.
        EXPECT_TRUE(cap.contains("aaa...] key=[k]") || c.url.size() < 1024);
    }
    // Exactly full still works.
    std::string url = "kxp://h/p";
    // The 4 stands for "?k=v". The path is 9 + 8178 = 8187 characters, and the item brings it to
    // 8191, which with the terminator fills the buffer.
    url += std::string(PL_URL_MAX - 1 - url.size() - 4, 'a');
    url_buf u(url);
    EXPECT_EQ(0, url_set_query_raw(u.get(), "k", "v"));
    EXPECT_EQ(PL_URL_MAX - 1, u.str().size());

    // A URL longer than its buffer can be is refused without reading past it.
    LogCapture cap;
    // A plain string is used because url_buf cannot hold this text: 8204 characters, with no
    // terminator in the first 8192 bytes.
    std::string huge = "kxp://h/p?k=" + std::string(PL_URL_MAX, 'v');
    EXPECT_EQ(-1, url_set_query_raw(huge.data(), "k", "v"));
    EXPECT_TRUE(cap.contains("error: url too long"));
}

TEST(UrlQuery, SetHelpers) {
    // The calls build on one URL, so their order fixes the order of items in the expected text.
    url_buf u("kxp://h/p");
    // The split is at the first "=", so the key is a and the value is "b=c d", escaped to
    // b%3Dc%20d. The raw form on the next line leaves its second "=" alone.
    EXPECT_EQ(0, url_set_query_kv(u.get(), "a=b=c d"));
    EXPECT_EQ(0, url_set_query_kv_raw(u.get(), "r=b=c"));
    EXPECT_EQ(0, url_set_query_int(u.get(), "i", -5, set_always));
    // The item exists already, so -5 stays and the call still returns 0.
    EXPECT_EQ(0, url_set_query_int(u.get(), "i", 7, set_not_exist));
    // Too large for 32 bits, so a path through int would show.
    EXPECT_EQ(0, url_set_query_ll(u.get(), "l", -9000000000LL, set_always));
    EXPECT_EQ(0, url_set_query_int_always(u.get(), "n", 1));
    // Replaces n=1 where it stands; the item is not added a second time.
    EXPECT_EQ(0, url_set_query_ll_always(u.get(), "n", 2));
    // The terminator is encoded along with the text: "abc" alone would be YWJj, and the zero byte
    // adds AA==. The plain form needs its "=" escaped to %3D, while the URL form pads with "," and
    // goes in unescaped.
    EXPECT_EQ(0, url_set_query_base64(u.get(), "b", "abc"));
    EXPECT_EQ(0, url_set_query_base64url(u.get(), "u", "abc"));
    EXPECT_EQ("kxp://h/p?a=b%3Dc%20d&r=b=c&i=-5&l=-9000000000&n=2&b=YWJjAA%3D%3D&u=YWJjAA,,", u.str());
    EXPECT_EQ(0, url_del_query(u.get(), "r"));
    // Deleting a key that is not there succeeds and changes nothing.
    EXPECT_EQ(0, url_del_query(u.get(), "missing"));
    EXPECT_EQ("kxp://h/p?a=b%3Dc%20d&i=-5&l=-9000000000&n=2&b=YWJjAA%3D%3D&u=YWJjAA,,", u.str());

    char out[64];
    url_get_query(u.get(), "a", "", out, sizeof out);
    EXPECT_STREQ("b=c d", out);
    // One decoder reads both forms, so it has to take "," as well as "=" for padding.
    for (const char* key : {"b", "u"}) {
        char dec[16];
        url_get_query(u.get(), key, "", out, sizeof out);
        EXPECT_STREQ("abc", str_base64_decode_buf(out, dec, sizeof dec)) << key;
    }

    LogCapture cap;
    EXPECT_EQ(-1, url_set_query_kv(u.get(), "no_equals"));
    EXPECT_EQ(-1, url_set_query_kv(u.get(), nullptr));
    const std::string big(PL_URL_MAX, 'x');
    // Encoding makes this value longer still, so it cannot fit. The comparison below shows that
    // none of the three failed calls touched the URL.
    EXPECT_EQ(-1, url_set_query_base64(u.get(), "b", big.c_str()));
    EXPECT_EQ("kxp://h/p?a=b%3Dc%20d&i=-5&l=-9000000000&n=2&b=YWJjAA%3D%3D&u=YWJjAA,,", u.str());
}

TEST(UrlQuery, Getters) {
    // The key b appears twice and the first one wins, giving "two" with the blanks around key and
    // value trimmed. In pct the items are split before decoding, so %26 becomes an "&" inside the
    // value and does not end it.
    const char* url = "kxp://h/p?a=1& b = two &e=&pct=x%20y%26z&n=-12&big=99999999999&s=4k&t=abc&b=2#top";
    struct {
        const char* key;
        const char* want;
    } texts[] = {
        {"a", "1"}, {"b", "two"}, {"e", ""}, {"pct", "x y&z"}, {"missing", "dflt"}, {"A", "dflt"},
    };
    for (const auto& c : texts) {
        // Filled beforehand, so that a call which writes nothing is noticed.
        char out[64] = "junk";
        EXPECT_EQ(0, url_get_query(url, c.key, "dflt", out, sizeof out)) << c.key;
        EXPECT_STREQ(c.want, out) << c.key;
        EXPECT_STREQ(c.want, url_get_query_buf(url, c.key, "dflt", out, sizeof out));
        // The caller owns this copy and must release it with os_free.
        char* dup = url_get_query_dup(url, c.key, "dflt");
        ASSERT_NE(nullptr, dup);
        EXPECT_STREQ(c.want, dup);
        os_free(dup);
    }
    // The getters do not separate the hash.
    char out[64];
    url_get_query("kxp://h/p?a=1&b=2#top", "b", "", out, sizeof out);
    EXPECT_STREQ("2#top", out);
    // Without "?" the whole text is the query.
    url_get_query("vol_idx=3&x=1", "vol_idx", "", out, sizeof out);
    EXPECT_STREQ("3", out);
    url_get_query(nullptr, "a", "dflt", out, sizeof out);
    EXPECT_STREQ("dflt", out);

    EXPECT_EQ(1, url_has_query(url, "a"));
    EXPECT_EQ(1, url_has_query(url, "e"));
    EXPECT_EQ(0, url_has_query(url, "missing"));
    EXPECT_EQ(0, url_has_query(nullptr, "a"));

    EXPECT_EQ(1, url_get_query_int(url, "a", 5));
    EXPECT_EQ(-12, url_get_query_int(url, "n", 5));
    // For numbers an empty value counts as missing and gives the default, unlike in the text
    // getters.
    EXPECT_EQ(5, url_get_query_int(url, "e", 5));
    EXPECT_EQ(5, url_get_query_int(url, "missing", 5));
    EXPECT_EQ(99999999999LL, url_get_query_ll(url, "big", 5));
    EXPECT_EQ(7, url_get_query_ll(nullptr, "big", 7));
    {
        LogCapture cap;
        // Text that is no number gives 0 and a log line, not the default of 5.
        EXPECT_EQ(0, url_get_query_int(url, "t", 5));
        EXPECT_TRUE(cap.contains("illegal char [abc]"));
    }
    {
        // A value too long for a number gives the default.
        LogCapture cap;
        const std::string long_val = "kxp://h/p?n=" + std::string(64, '1');
        EXPECT_EQ(5, url_get_query_int(long_val.c_str(), "n", 5));
        EXPECT_EQ(5u, url_get_query_size(long_val.c_str(), "n", 5));
    }
    struct {
        const char* val;
        uint64_t want;
    } sizes[] = {{"4k", 4096}, {"4kb", 4000}, {"1B", 512}, {"1M", 1048576}, {"", 77}};
    for (const auto& c : sizes) {
        const std::string u = std::string("kxp://h/p?s=") + c.val;
        EXPECT_EQ(c.want, url_get_query_size(u.c_str(), "s", 77)) << c.val;
    }
}

// Outputs that are too small, and default texts, stay within their sizes and
// never show the value in the log.
TEST(UrlQuery, GetterBounds) {
    LogCapture cap;
    char small[4] = "jnk";
    // "secret" needs 6 characters and a terminator, the need_size=7 expected in the log. On
    // failure the output is emptied and not cut short, so a caller cannot mistake part of a value
    // for the whole.
    EXPECT_EQ(-1, url_get_query("kxp://h/p?key=secret", "key", "", small, sizeof small));
    EXPECT_STREQ("", small);
    // A default that does not fit fails in the same way as a value.
    EXPECT_EQ(-1, url_get_query("kxp://h/p", "key", "secret", small, sizeof small));
    EXPECT_STREQ("", small);
    EXPECT_TRUE(cap.contains("need_size=7 key=[key]"));
    EXPECT_FALSE(cap.contains("secret"));
    // A URL longer than a URL can be gives the default.
    const std::string huge = "kxp://h/p?k=1&" + std::string(PL_URL_MAX, 'x');
    char out[8];
    url_get_query(huge.c_str(), "k", "d", out, sizeof out);
    EXPECT_STREQ("d", out);
    EXPECT_EQ(0, url_has_query(huge.c_str(), "k"));
}

TEST(UrlQuery, Append) {
    struct {
        const char* url;
        const char* query;
        const char* comp;
        const char* after_query;
        const char* after_path;
    } cases[] = {
        {"kxp://h/dir", "a=1", "f", "kxp://h/dir?a=1", "kxp://h/dirf"},
        {"kxp://h/dir?x=1", "a=1", "f", "kxp://h/dir?x=1&a=1", "kxp://h/dir/f?x=1"},
        {"kxp://h/dir?x=1", "a=1", "/f", "kxp://h/dir?x=1&a=1", "kxp://h/dir/f?x=1"},
        {"kxp://h/dir?x=1", "a=1", "\\f", "kxp://h/dir?x=1&a=1", "kxp://h/dir\\f?x=1"},
        {"/dev/sda", "", "", "/dev/sda?", "/dev/sda"},
    };
    for (const auto& c : cases) {
        // Two copies, because both functions edit in place and each must start from the row's URL.
        url_buf q(c.url), p(c.url);
        EXPECT_EQ(0, url_append_query(q.get(), c.query));
        EXPECT_EQ(c.after_query, q.str());
        EXPECT_EQ(0, url_append_path(p.get(), c.comp));
        EXPECT_EQ(c.after_path, p.str());
    }
    LogCapture cap;
    // 12 + 8178 = 8190 characters, one below the limit. "&a=1" needs 4 and "/f" needs 2, so both
    // are refused; the lone "&" of an empty query is the one character that fits.
    const std::string full = "kxp://h/d?x=" + std::string(PL_URL_MAX - 14, 'a');
    url_buf q(full), p(full);
    EXPECT_EQ(-1, url_append_query(q.get(), "a=1"));
    EXPECT_EQ(full, q.str());
    EXPECT_EQ(-1, url_append_path(p.get(), "f"));
    EXPECT_EQ(full, p.str());
    EXPECT_EQ(0, url_append_query(q.get(), ""));  // exactly fills it
}

TEST(UrlQuery, MaskSecrets) {
    // The whole key is compared, without case and with outer blanks trimmed: " pwd " is secret,
    // while "keys" and "proxy" are not.
    struct {
        const char* key;
        int secret;
    } keys[] = {{"key", 1}, {"KEY", 1}, {" pwd ", 1}, {"passwd", 1}, {"alg", 1},
                {"keys", 0}, {"k", 0},  {"", 0},      {"password", 1}, {"Cookie", 1},
                {"proxy_url", 1}, {"proxy", 0}};
    for (const auto& c : keys) EXPECT_EQ(c.secret, url_query_key_is_secret(c.key)) << c.key;
    EXPECT_EQ(0, url_query_key_is_secret(nullptr));

    struct {
        const char* query;
        const char* masked;
    } cases[] = {
        {"a=1&key=s&b=2", "a=1&key=_&b=2"},
        {"key=s&key=t", "key=_&key=_"},
        {"key=", "key=_"},
        {"key", "key"},
        {"&&pwd=a=b&", "&&pwd=_&"},
        {"x=key=1", "x=key=1"},
        {"proxy=p1&proxy_url=aHR0cDovL3U6cEBoOjE=&password=pw&cookie=c", "proxy=p1&proxy_url=_&password=_&cookie=_"},
        {"", ""},
        // URLs with user information in values, keys and bare items; an "&"
        // in a password does not end the value: it runs to the "&" after the
        // last "@" before the end of the URL's authority.
        {"a=ftp://u:pw@h/x&b=2", "a=_&b=2"},
        {"a=ftp://u:p&w@h/x&b=2", "a=_&b=2"},
        {"a=ftp://u:p&w@h/y://v:s&t@k/z&b=2", "a=_&b=2"},
        {"a=ab:x/cd:ef:gh&ij@k&b=2", "a=_&b=2"},
        {"a=ftp:/u:p&w&x@h&b=2", "a=_&b=2"},
        {"a=ftp:\\u:p&w@h/x", "a=_"},
        {"ftp://u:pw@h&b=2", "_&b=2"},
        {"b=1&ftp://u:p&w@h/x", "b=1&_"},
        {"ftp://u:p=w@h", "_"},
        {"ab:u:pw=xy:z:w@k&b=2", "_&b=2"},
        {"ab:u:pw=x@k?cd://v:x&y@k&b=2", "_&b=2"},
        {"a=ftp://u:p@h.ab:v:x&y@k&b=2", "a=_&b=2"},
        {"a=ftp:u:pw@h&b=ftp:u@h&m=u:x@b&t=10:20@x", "a=_&b=ftp:u@h&m=u:x@b&t=10:20@x"},
        {"a=ftp%3Au%3Apw%40h&c=ftp%3A%2F%2Fu%3Ap%26w%40h", "a=_&c=_"},
        {"a=http://h/x&b=u:p@c", "a=http://h/x&b=u:p@c"},
        {"a=http://h&b=c@d/x", "a=http://h&b=c@d/x"},
    };
    for (const auto& c : cases) {
        char out[96];
        EXPECT_STREQ(c.masked, url_query_mask(c.query, out, sizeof out)) << c.query;
    }
    // Room for 5 characters. The masked text "a&key=_" is cut to "a&key", so a short buffer
    // shortens the output but does not reveal the value.
    char small[6];
    EXPECT_STREQ("a&key", url_query_mask("a&key=secret", small, sizeof small));
}

// The items url_query_mask hides are taken out of a URL's query, and the
// "?" of a query left empty; a text without "?" has no query.
TEST(UrlQuery, DelSecretQuery) {
    // The fragment belongs to the last item here: it goes when that item is removed and stays when
    // fsize=1 is kept. A bare "key" has no value to hide, so it stays as well.
    const struct {
        const char* url;
        const char* kept;
    } cases[] = {
        {"/d?a=1&key=s&b=2", "/d?a=1&b=2"},
        {"/d?pwd=a=b&&Cookie=c", "/d"},
        {"kxp://h/x?fsize=1&m=kxp%3A%2F%2Fu%3Ap%40h#frag", "kxp://h/x?fsize=1"},
        {"kxp://h/x?fsize=1#frag", "kxp://h/x?fsize=1#frag"},
        {"/d?mail=a@b&key", "/d?mail=a@b&key"},
        {"/d?a=ftp://u:p&w@h/x&b=2&ftp:/v:q@k", "/d?b=2"},
        {"/d?b=1&c=ftp:u:pw@h", "/d?b=1"},
        {"key=s", "key=s"},
        {"/d?", "/d"},
    };
    for (const auto& c : cases) {
        std::vector<char> url(PL_URL_MAX);
        strcpy(url.data(), c.url);
        EXPECT_EQ(0, url_del_secret_query(url.data())) << c.url;
        EXPECT_STREQ(c.kept, url.data()) << c.url;
    }
    EXPECT_EQ(-1, url_del_secret_query(nullptr));
}

// Values set by the setters read back through Python's parse_qsl, and
// values quoted by Python read back through the getters.
TEST(UrlQuery, MatchesPythonParseQsl) {
    // A fixed seed gives the same strings on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // The range starts at 1 because the values travel as C strings, which a zero byte would end.
    auto values = random_strings(rng, byte_tokens(1, 255), 150, 24);
    values.push_back("a b+c&d=e#f?g%h;i/j");
    // Outer blanks must survive the round trip, so the getter has to trim before it decodes %20.
    values.push_back(" lead and trail ");
    std::vector<std::string> keys;
    // Keys repeat after 50 values, which is harmless because each URL built from them further down
    // carries just one.
    for (size_t i = 0; i < values.size(); ++i) keys.push_back(numbered('k', i % 50));

    // Ours -> Python: each URL carries its items; Python prints them back.
    std::vector<std::string> urls;
    std::string input;
    for (size_t i = 0; i < values.size(); i += 3) {
        url_buf u("kxp://h/p");
        std::string expect;
        for (size_t j = i; j < std::min(i + 3, values.size()); ++j) {
            // The setter refuses an empty value, so it is left out here and again when the
            // expected text is built.
            if (values[j].empty()) continue;
            ASSERT_EQ(0, url_set_query_esc(u.get(), numbered('v', j).c_str(), values[j].c_str()));
        }
        urls.push_back(u.str());
        // One URL per line: a newline inside a value has to arrive escaped, or the rows no longer
        // match up.
        input += u.str() + "\n";
    }
    // Python -> ours: quoted values in one query.
    for (const auto& v : values) ((input += 'Q') += to_hex(v)) += '\n';

    // Latin-1 maps each byte to one character and back, so no byte value is lost or rejected. The
    // [:-1] drops the empty piece after the last newline, and each input line prints one output
    // line.
    const char* script = R"PY(
import sys, urllib.parse
for line in sys.stdin.read().split('\n')[:-1]:
    if line.startswith('Q'):
        v = bytes.fromhex(line[1:]).decode('latin-1')
        print(urllib.parse.quote(v, safe='', encoding='latin-1'))
        continue
    q = urllib.parse.urlsplit(line).query
    pairs = urllib.parse.parse_qsl(q, keep_blank_values=True, encoding='latin-1', errors='strict')
    print(' '.join(k + '=' + v.encode('latin-1').hex() for k, v in pairs))
)PY";
    std::string out;
    ASSERT_TRUE(run_python(script, input, &out));
    const auto rows = split_lines(out);
    // Stops the test on a mismatch, because the loops below index rows without further checks.
    ASSERT_EQ(urls.size() + values.size(), rows.size());

    // Counts on through both loops: the rows for the URLs come first, then one for each value, in
    // the order they were written.
    size_t row = 0;
    // The grouping by three must match the loop that built the URLs, or rows and values drift
    // apart.
    for (size_t i = 0; i < values.size(); i += 3, ++row) {
        std::string expect;
        for (size_t j = i; j < std::min(i + 3, values.size()); ++j) {
            if (values[j].empty()) continue;
            if (!expect.empty()) expect += ' ';
            // Same form as Python's print: with j = 4 and the value "a b" this adds "v4=612062".
            expect += numbered('v', j) + '=' + to_hex(values[j]);
            // And our own getter reads the value back.
            std::vector<char> got(PL_URL_MAX);
            url_get_query(urls[row].c_str(), numbered('v', j).c_str(), "", got.data(), got.size());
            EXPECT_EQ(values[j], got.data()) << to_hex(values[j]);
        }
        EXPECT_EQ(expect, rows[row]) << urls[row];
    }
    for (size_t i = 0; i < values.size(); ++i, ++row) {
        // The key sits between two other items, so the getter must both find it past the first and
        // stop at the "&" that follows.
        const std::string url = "/dev/x?pre=1&" + keys[i] + "=" + rows[row] + "&post=2";
        std::vector<char> got(PL_URL_MAX);
        url_get_query(url.c_str(), keys[i].c_str(), "", got.data(), got.size());
        EXPECT_EQ(values[i], got.data()) << rows[row];
    }
}

}  // namespace
