#include "libpal/string/str_url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libpal/string/str_escape.h"
#include "libpal/string/str_map.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

using namespace text_oracle;

struct url_fields {
    const char* protocol;
    const char* user;
    const char* passwd;
    const char* host;
    int port;
    const char* path;
    const char* query;
    const char* hash;
};

void expect_fields(const url_t& u, const url_fields& w, const std::string& what) {
    EXPECT_STREQ(u.protocol, w.protocol) << what;
    EXPECT_STREQ(u.user, w.user) << what;
    EXPECT_STREQ(u.passwd, w.passwd) << what;
    EXPECT_STREQ(u.host, w.host) << what;
    EXPECT_EQ(u.port, w.port) << what;
    EXPECT_STREQ(u.path, w.path) << what;
    EXPECT_STREQ(u.query, w.query) << what;
    EXPECT_STREQ(u.hash, w.hash) << what;
}

// The system's own forms, device paths and the rules where it differs from
// plain RFC 3986 splitting.
TEST(UrlParse, OwnForms) {
    struct {
        const char* text;
        url_fields want;
    } cases[] = {
        {"kxp://server:6688/dir/f?read_timeout=30#top", {"kxp", "", "", "server", 6688, "/dir/f", "read_timeout=30", "top"}},
        {"kxps://[::1]/img", {"kxps", "", "", "::1", 0, "/img", "", ""}},
        {"kxps://[fe80::1%25eth0]:8443", {"kxps", "", "", "fe80::1%25eth0", 8443, "/", "", ""}},
        {"kxp://[::1", {"kxp", "", "", "::1", 0, "/", "", ""}},  // no "]": the host runs to the end
        {"nbd://server", {"nbd", "", "", "server", 0, "/", "", ""}},
        {"//server/share/f", {"unc", "", "", "server", 0, "/share/f", "", ""}},
        {"\\\\server\\share\\f", {"unc", "", "", "server", 0, "/share/f", "", ""}},
        {"//u:p@server:99/p", {"unc", "u", "p", "server", 99, "/p", "", ""}},
        {"///sess/dir/f?vol_idx=2", {"name", "", "", "sess", 0, "/dir/f", "vol_idx=2", ""}},
        {"///sess", {"name", "", "", "sess", 0, "/", "", ""}},
        {"//?/C:/dir/f", {"epath", "", "", "", 0, "C:/dir/f", "", ""}},
        {"//?/C:/dir/f?x=1#y", {"epath", "", "", "", 0, "C:/dir/f", "x=1#y", ""}},
        {"//./disk0", {"dpath", "", "", "", 0, "disk0", "", ""}},
        {"//./", {"dpath", "", "", "", 0, "", "", ""}},
        {"/dev/sda?vol_idx=2&flags=rw", {"file", "", "", "", 0, "/dev/sda", "vol_idx=2&flags=rw", ""}},
        {"/dev/sda?x=1#y", {"file", "", "", "", 0, "/dev/sda", "x=1#y", ""}},
        {"C:/dir/f.img", {"file", "", "", "", 0, "C:/dir/f.img", "", ""}},
        {"C:\\dir\\f.img", {"file", "", "", "", 0, "C:/dir/f.img", "", ""}},
        {" \"'C:\\dir\\f x.img'\"\t", {"file", "", "", "", 0, "C:/dir/f x.img", "", ""}},
        {"rel/f", {"file", "", "", "", 0, "rel/f", "", ""}},
        {"file:///etc/x", {"file", "", "", "", 0, "/etc/x", "", ""}},
        {"file://h/x", {"file", "", "", "h", 0, "/x", "", ""}},
        {"", {"file", "", "", "", 0, "", "", ""}},
        {"  \t ", {"file", "", "", "", 0, "", "", ""}},
        {"dev://umem_disk?size=1M", {"dev", "", "", "umem_disk", 0, "/", "size=1M", ""}},
        {"net://mem", {"net", "", "", "mem", 0, "/", "", ""}},
        {"HTTP://Host/x", {"HTTP", "", "", "Host", 0, "/x", "", ""}},
        // Fragments: dropped without a query; a query after it is still found.
        {"kxp://h/p#x", {"kxp", "", "", "h", 0, "/p", "", ""}},
        {"kxp://h/p?q#x", {"kxp", "", "", "h", 0, "/p", "q", "x"}},
        {"kxp://h/p#x?q", {"kxp", "", "", "h", 0, "/p", "q", ""}},
        {"kxp://h/p??  q", {"kxp", "", "", "h", 0, "/p", "q", ""}},
        {"kxp://h#x/p", {"kxp", "", "", "h#x", 0, "/p", "", ""}},
        {"kxp://h  /p", {"kxp", "", "", "h", 0, "/p", "", ""}},
        // User information only from the authority: "@" further on is data.
        {"kxp://h/p?x=a@b", {"kxp", "", "", "h", 0, "/p", "x=a@b", ""}},
        {"kxp://h/a@b/c", {"kxp", "", "", "h", 0, "/a@b/c", "", ""}},
        {"kxp://h/p?q#u@x", {"kxp", "", "", "h", 0, "/p", "q", "u@x"}},
        {"kxp://h?u:p@x/y", {"kxp", "", "", "h", 0, "/", "u:p@x/y", ""}},
        {"kxp://u:p@ss@h/p", {"kxp", "u", "p@ss", "h", 0, "/p", "", ""}},
        {"kxp://u:a:b@h", {"kxp", "u", "a:b", "h", 0, "/", "", ""}},
        {"kxp://u@[::1]:1/p", {"kxp", "u", "", "::1", 1, "/p", "", ""}},
        {"kxp://:p@h", {"kxp", "", "p", "h", 0, "/", "", ""}},
        // Ports.
        {"kxp://h:/x", {"kxp", "", "", "h", 0, "/x", "", ""}},
        {"kxp://h:0080/x", {"kxp", "", "", "h", 80, "/x", "", ""}},
        {"kxp://h:65535", {"kxp", "", "", "h", 65535, "/", "", ""}},
        {"kxp://h:000000000000000000001", {"kxp", "", "", "h", 1, "/", "", ""}},
        // "://" anywhere makes the text before it the scheme.
        {"/dev/sda?u=http://x", {"/dev/sda?u=http", "", "", "x", 0, "/", "", ""}},
    };
    for (const auto& c : cases) {
        url_t u;
        char buf[PL_URL_PARSE_BUF];
        ASSERT_EQ(0, url_parse(&u, buf, sizeof buf, c.text)) << c.text;
        expect_fields(u, c.want, c.text);
        EXPECT_EQ(u.buf, buf);
        EXPECT_EQ(u.size, sizeof buf);
    }
}

TEST(UrlParse, EmptyPortLogsWarning) {
    LogCapture cap;
    url_t u;
    char buf[256];
    ASSERT_EQ(0, url_parse(&u, buf, sizeof buf, "kxp://h:/x"));
    EXPECT_EQ(0, u.port);
    EXPECT_TRUE(cap.contains("null str ["));
}

// Texts that cannot be taken apart safely are refused, with every field
// empty.
TEST(UrlParse, Refusals) {
    const std::string too_long = "/" + std::string(PL_URL_MAX - 1, 'a');
    // A port text may be the start of a password holding "/", "?" or "#":
    // it is not logged, nor any other part of the text.
    struct {
        std::string text;
        const char* log;
        const char* hidden;
    } cases[] = {
        {"kxp://h:65536/x", "port out of range (5 digits)\n", "65536"},
        {"kxp://h:70000", "port out of range (5 digits)\n", "70000"},
        {"kxp://u:p@h:99999999999/x", "port out of range (11 digits)\n", "u:p"},
        {"kxp://h:123456789012/x", "port out of range", "123456"},
        {"kxp://admin:123456/x@host", "port out of range (6 digits)\n", "123456"},
        {"kxp://admin:qz/x@host:9000/dev/sda", "port is not a number\n", "qz"},
        {"kxp://admin:qz?x@host/dev/sda", "port is not a number\n", "qz"},
        {"kxp://admin:qz#x@host/dev/sda", "port is not a number\n", "qz"},
        {"kxp://h:12qz/x", "port is not a number\n", "12qz"},
        {"kxp://h:+97/x", "port is not a number\n", "+97"},
        {"kxp://[::1]:qz/x", "port is not a number\n", "qz"},
        {too_long, "url too long", "aaaa"},
    };
    for (const auto& c : cases) {
        LogCapture cap;
        url_t u;
        char buf[PL_URL_PARSE_BUF];
        EXPECT_EQ(-1, url_parse(&u, buf, sizeof buf, c.text.c_str())) << c.text.substr(0, 40);
        expect_fields(u, {"", "", "", "", 0, "", "", ""}, c.text.substr(0, 40));
        EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        EXPECT_FALSE(cap.contains(c.hidden)) << "the text itself is not logged: " << cap.text();
    }
    // The longest text still parses into a PL_URL_PARSE_BUF buffer.
    const std::string longest = std::string(PL_URL_MAX - 1, 'a');
    url_t u;
    std::vector<char> buf(PL_URL_PARSE_BUF);
    ASSERT_EQ(0, url_parse(&u, buf.data(), buf.size(), longest.c_str()));
    EXPECT_EQ(longest, u.path);
}

// The parser writes nothing beyond the size it was given: the buffers are
// exactly that size, so the address sanitizer sees any stray byte.
TEST(UrlParse, StaysWithinItsBuffer) {
    const char* text = "kxp://user:secret@server:6688/dir/f?read_timeout=30#top";
    // protocol .. hash with their terminators
    const size_t need = 4 + 5 + 7 + 7 + 7 + 16 + 4;
    for (size_t size = 1; size <= need + 1; ++size) {
        LogCapture cap;
        std::vector<char> buf(size, 'Z');
        url_t u;
        const int rc = url_parse(&u, buf.data(), size, text);
        if (size < need) {
            EXPECT_EQ(-1, rc) << size;
            EXPECT_STREQ("", u.protocol);
            EXPECT_STREQ("", u.host);
            EXPECT_TRUE(cap.contains("need_size=")) << size;
            EXPECT_FALSE(cap.contains("secret"));
        } else {
            ASSERT_EQ(0, rc) << size;
            EXPECT_STREQ("secret", u.passwd);
            EXPECT_STREQ("top", u.hash);
        }
    }
    // Only the given size is cleared.
    char big[64];
    memset(big, 'Z', sizeof big);
    url_t u;
    ASSERT_EQ(0, url_parse(&u, big, 40, "nbd://h"));
    for (size_t i = 40; i < sizeof big; ++i) EXPECT_EQ('Z', big[i]) << i;
    EXPECT_EQ(40u, u.size);
}

TEST(UrlParse, MissingArguments) {
    url_t u;
    char buf[32];
    EXPECT_EQ(-1, url_parse(&u, buf, sizeof buf, nullptr));
    EXPECT_STREQ("", u.path);
    EXPECT_EQ(-1, url_parse(&u, nullptr, 0, "x"));
    EXPECT_STREQ("", u.path);
    EXPECT_EQ(-1, url_parse(&u, buf, 0, "x"));
}

// Plain URLs against Python's urllib.parse.urlsplit: user, password, host,
// port, path, query and fragment, random and hand-made. Where this system's
// rules differ (an empty path is "/", a fragment without a query is
// dropped, a port above 65535 is refused), the script says so; a port that
// is not a number both refuse.
TEST(UrlParse, MatchesPythonUrlsplit) {
    std::mt19937 rng(20240611);
    const auto pick = [&](const std::string& alphabet, size_t lo, size_t hi) {
        std::uniform_int_distribution<size_t> len(lo, hi), ch(0, alphabet.size() - 1);
        std::string s;
        for (size_t n = len(rng); n > 0; --n) s += alphabet[ch(rng)];
        return s;
    };
    const auto coin = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
    const std::string alnum = "abcdefghijklmnopqrstuvwxyz0123456789";
    const std::string user_chars = alnum + "ABCXYZ-._~!$&'()*+,;=%";
    const std::string pass_chars = user_chars + ":@";
    const std::string path_chars = alnum + "/-._~!$&'()*+,;=:@%";
    const std::string query_chars = path_chars + "?";
    const std::string hash_chars = query_chars + "#";
    const char* schemes[] = {"kxp", "kxps", "http", "https", "nbd", "tcp", "ftp", "dev"};
    const char* v6[] = {"::1", "fe80::1", "2001:db8::2:1", "::"};

    std::vector<std::string> urls = {
        "kxp://user:pass@host:6688/path?query=1#frag",
        "https://a@b/c?d=e@f#g@h",
        "kxp://u:p@ss:w@rd@host/x",
        "http://h:65535/",
        "http://h:65536/",
        "http://h:0/p?#f",
        "kxps://[::1]:443/img?x=1",
        "nbd://h?x",
        "tcp://h:/p",
        "kxp://admin:pa/ss@host:9000/dev/sda",
        "kxp://u:1/p@h/x",
        "http://h:12ab/",
        "http://h:+1/",
    };
    for (int i = 0; i < 400; ++i) {
        std::string u = schemes[std::uniform_int_distribution<size_t>(0, std::size(schemes) - 1)(rng)];
        u += "://";
        if (coin(40)) {
            u += pick(user_chars, 0, 8);
            if (coin(60)) (u += ':') += pick(pass_chars, 0, 10);
            u += "@";
        }
        if (coin(15))
            u += std::string("[") + v6[std::uniform_int_distribution<size_t>(0, std::size(v6) - 1)(rng)] + "]";
        else
            u += pick(alnum + "-.", 0, 12);
        if (coin(40)) (u += ':') += pick("0123456789", 0, 7);
        const bool has_path = coin(70);
        if (has_path) (u += '/') += pick(path_chars, 0, 16);
        const bool has_query = coin(50);
        if (has_query) (u += '?') += coin(90) ? pick(alnum, 1, 1) + pick(query_chars, 0, 20) : "";
        // A "?" after a fragment begins a query here (as after "kxp://h/p#x"),
        // so fragments hold one only behind a query.
        if ((has_path || has_query) && coin(40)) (u += '#') += pick(has_query ? hash_chars : path_chars + '#', 0, 10);
        urls.push_back(u);
    }

    std::string input;
    for (const auto& u : urls) input += u + "\n";
    const char* script = R"PY(
import sys, urllib.parse
for line in sys.stdin.read().split('\n')[:-1]:
    sp = urllib.parse.urlsplit(line)
    try:
        port = sp.port
    except ValueError:
        print('ERR')
        continue
    before_hash = line.split('#', 1)[0]
    has_query = '?' in before_hash[len(sp.scheme) + 3:]
    fields = [sp.scheme, sp.username or '', sp.password or '', sp.hostname or '',
              str(port or 0), sp.path or '/', sp.query, sp.fragment if has_query else '']
    print('OK\t' + '\t'.join(f.encode('latin-1').hex() for f in fields))
)PY";
    std::string out;
    ASSERT_TRUE(run_python(script, input, &out));
    const auto rows = split_lines(out);
    ASSERT_EQ(urls.size(), rows.size());
    for (size_t i = 0; i < urls.size(); ++i) {
        LogCapture cap;  // refused ports and empty ports log
        url_t u;
        char buf[PL_URL_PARSE_BUF];
        const int rc = url_parse(&u, buf, sizeof buf, urls[i].c_str());
        if (rows[i] == "ERR") {
            EXPECT_EQ(-1, rc) << urls[i];
            continue;
        }
        ASSERT_EQ(0, rc) << urls[i];
        std::vector<std::string> f;
        for (size_t pos = 3; pos <= rows[i].size();) {
            const size_t tab = std::min(rows[i].find('\t', pos), rows[i].size());
            f.push_back(from_hex(rows[i].substr(pos, tab - pos)));
            pos = tab + 1;
        }
        ASSERT_EQ(8u, f.size()) << rows[i];
        EXPECT_EQ(f[0], u.protocol) << urls[i];
        EXPECT_EQ(f[1], u.user) << urls[i];
        EXPECT_EQ(f[2], u.passwd) << urls[i];
        EXPECT_EQ(f[3], u.host) << urls[i];
        EXPECT_EQ(f[4], std::to_string(u.port)) << urls[i];
        EXPECT_EQ(f[5], u.path) << urls[i];
        EXPECT_EQ(f[6], u.query) << urls[i];
        EXPECT_EQ(f[7], u.hash) << urls[i];
    }
}

TEST(UrlBuild, ToStrAndStripQuery) {
    struct {
        const char* text;
        const char* full;
        const char* stripped;
    } cases[] = {
        {"kxp://u:p@h:1/p?q=1#x", "kxp://u:p@h:1/p?q=1#x", "kxp://u:p@h:1/p"},
        {"kxp://u@h/p", "kxp://u@h/p", "kxp://u@h/p"},
        {"kxps://[::1]/img", "kxps://[::1]/img", "kxps://[::1]/img"},  // IPv6 hosts in brackets
        {"kxp://u:p@[fe80::1%25eth0]:6688/p?q", "kxp://u:p@[fe80::1%25eth0]:6688/p?q", "kxp://u:p@[fe80::1%25eth0]:6688/p"},
        {"//[::1]/share/f", "//[::1]/share/f", "//[::1]/share/f"},
        {"///[2001:db8::1]/dir", "///[2001:db8::1]/dir", "///[2001:db8::1]/dir"},
        {"nbd://server", "nbd://server/", "nbd://server/"},
        {"//u:p@h:99/p?x", "//h/p?x", "//h/p"},  // no port or user for "unc"
        {"///sess/dir?vol_idx=2", "///sess/dir?vol_idx=2", "///sess/dir"},
        {"//?/C:/x?y#z", "//?/C:/x?y#z", "//?/C:/x"},
        {"//./disk0", "//./disk0", "//./disk0"},
        {"file:///x", "/x", "/x"},
        {"file://h/x", "//h/x", "//h/x"},
        {"/dev/sda?a=1", "/dev/sda?a=1", "/dev/sda"},
    };
    for (const auto& c : cases) {
        url_t u;
        char buf[PL_URL_PARSE_BUF], out[128];
        ASSERT_EQ(0, url_parse(&u, buf, sizeof buf, c.text));
        EXPECT_STREQ(c.full, url_to_str(&u, out, sizeof out)) << c.text;
        ASSERT_EQ(0, url_strip_query(c.text, out, sizeof out));
        EXPECT_STREQ(c.stripped, out) << c.text;
    }

    int scheme_form = 0;
    url_t u;
    char buf[PL_URL_PARSE_BUF], out[128];
    url_parse(&u, buf, sizeof buf, "//h/p");
    url_build_imp(&u, out, sizeof out, &scheme_form, 0);
    EXPECT_EQ(0, scheme_form);
    url_parse(&u, buf, sizeof buf, "kxp://h/p");
    url_build_imp(&u, out, sizeof out, &scheme_form, 0);
    EXPECT_EQ(1, scheme_form);

    // A host a caller put in brackets itself is written as it is.
    url_parse(&u, buf, sizeof buf, "nbd://h:1/e");
    char bracketed[] = "[::1]";
    u.host = bracketed;
    EXPECT_STREQ("nbd://[::1]:1/e", url_to_str(&u, out, sizeof out));

    // Too small an output stays empty and shows no part of the URL.
    LogCapture cap;
    url_parse(&u, buf, sizeof buf, "kxp://u:secret@h/p");
    char small[8];
    EXPECT_STREQ("", url_to_str(&u, small, sizeof small));
    EXPECT_EQ(-1, url_strip_query("kxp://u:secret@h/p", small, sizeof small));
    EXPECT_STREQ("", small);
    EXPECT_FALSE(cap.contains("secret"));
}

TEST(UrlParts, PathFileNameAndRoot) {
    struct {
        const char* text;
        const char* path;
        const char* name;
        const char* root;
        const char* split_path;
    } cases[] = {
        {"//server/share/f", "//server/share/f", "f", "/", "//server/share/f"},
        {"kxp://u:p@h:1/dir/f?x=1#y", "/dir/f", "f", "kxp://u:p@h:1?x=1#y", "/dir/f"},
        {"///sess/dir/f?vol_idx=2", "/dir/f", "f", "///sess?vol_idx=2", "/dir/f"},
        {"/dev/sda?vol_idx=2", "/dev/sda", "sda", "/", "/dev/sda"},
        {"//?/C:/dir/f?x", "//?/C:/dir/f", "f", "/", "//?/C:/dir/f?x"},
        {"//./disk0", "//./disk0", "disk0", "/", "//./disk0"},
        {"file://h/x", "//h/x", "x", "/", "//h/x"},
        {"", "", "", "/", ""},
    };
    for (const auto& c : cases) {
        char out[256], root[256], path[256];
        ASSERT_EQ(0, url_get_path(c.text, out, sizeof out)) << c.text;
        EXPECT_STREQ(c.path, out) << c.text;
        EXPECT_STREQ(c.name, url_get_file_name(c.text, out, sizeof out)) << c.text;
        ASSERT_EQ(0, url_split_root(c.text, root, sizeof root, path, sizeof path)) << c.text;
        EXPECT_STREQ(c.root, root) << c.text;
        EXPECT_STREQ(c.split_path, path) << c.text;
    }
    LogCapture cap;
    char out[8];
    EXPECT_EQ(-1, url_get_path("kxp://h:70000/p", out, sizeof out));
    EXPECT_EQ(-1, url_get_path("kxp://h/long/path", out, sizeof out));
    EXPECT_STREQ("", out);
}

TEST(UrlParts, SplitName) {
    struct {
        const char* text;
        uint8_t keep;
        const char* name;
        const char* rest;
    } cases[] = {
        {"///sess/dir/f", 0, "sess", "dir/f"},
        {"///sess/dir/f", 1, "sess", "/dir/f"},
        {"///sess", 0, "sess", ""},
        {"///sess", 1, "sess", "/"},
        {" \"\\\\\\sess\\d\" ", 1, "sess", "/d"},
        {"/local/x", 1, "", "/local/x"},
        {"kxp://h/x", 0, "", "kxp://h/x"},
    };
    for (const auto& c : cases) {
        char name[64] = "junk", rest[64] = "junk";
        ASSERT_EQ(0, url_split_name(c.text, name, sizeof name, rest, sizeof rest, c.keep)) << c.text;
        EXPECT_STREQ(c.name, name) << c.text;
        EXPECT_STREQ(c.rest, rest) << c.text;
    }
}

TEST(UrlParts, ProtocolHostPortAndClass) {
    struct {
        const char* text;
        const char* protocol;
        int host_rc;
        const char* host;
        int cls;
    } cases[] = {
        {"kxp://h:1/x", "kxp", 0, "h", URL_CLASS_KXP},
        {"KXPS://h", "KXPS", 0, "h", URL_CLASS_KXP},
        {"https://[::1]/", "https", 0, "::1", URL_CLASS_HTTP},
        {"ftps://h", "ftps", 0, "h", URL_CLASS_FTP},
        {"tcp://h:514", "tcp", 0, "h", URL_CLASS_TCP},
        {"udp://h", "udp", 0, "h", URL_CLASS_UDP},
        {"nbd://h", "nbd", 0, "h", URL_CLASS_NBD},
        {"dev://umem_disk", "dev", 0, "umem_disk", URL_CLASS_DEV},
        {"net://mem", "net", 0, "mem", URL_CLASS_DEV},
        {"/dev/sda", "file", -1, "", URL_CLASS_FILE},
        {"//?/C:/x", "epath", -1, "", URL_CLASS_EPATH},
        {"//./d", "dpath", -1, "", URL_CLASS_DPATH},
        {"//srv/s", "unc", 0, "srv", URL_CLASS_UNC},
        {"///sess/x", "name", 0, "sess", URL_CLASS_NAME},
        {"gopher://h", "gopher", 0, "h", URL_CLASS_NONE},
    };
    for (const auto& c : cases) {
        char proto[32], host[PL_URL_HOST_MAX];
        ASSERT_EQ(0, url_get_protocol(c.text, proto, sizeof proto));
        EXPECT_STREQ(c.protocol, proto);
        EXPECT_EQ(c.host_rc, url_get_host(c.text, host)) << c.text;
        EXPECT_STREQ(c.host, host) << c.text;
        EXPECT_EQ(c.cls, url_get_proto_class(c.text)) << c.text;
    }
    LogCapture cap;
    char out[64];
    EXPECT_EQ(URL_CLASS_NONE, url_get_proto_class("kxp://h:99999"));
    EXPECT_EQ(-1, url_get_protocol("kxp://h:99999", out, sizeof out));
    EXPECT_STREQ("kxp://...", url_get_protocol_prefix("kxp://h/x", out, sizeof out));
    EXPECT_STREQ("file://...", url_get_protocol_prefix("kxp://h:99999", out, sizeof out));
    // A host longer than the 4096-byte output is refused, not cut.
    char host[PL_URL_HOST_MAX];
    const std::string long_host = "kxp://" + std::string(PL_URL_HOST_MAX, 'h') + "/x";
    EXPECT_EQ(-1, url_get_host(long_host.c_str(), host));
    EXPECT_STREQ("", host);

    struct {
        const char* text;
        int port;
        int net;
        int secure;
    } ports[] = {
        {"HTTP://h/x", 80, 0, 0},   {"http://h/x", 80, 1, 0},  {"https://h", 443, 1, 1},
        {"https://h:8443", 8443, 1, 1}, {"kxps://h", 0, 1, 1}, {"tcps://h:1", 1, 1, 1},
        {"nbd://h", 0, 1, 0},       {"ftp://h", 0, 0, 0},      {"/dev/sda", 0, 0, 0},
    };
    for (const auto& c : ports) {
        url_t u;
        char buf[PL_URL_PARSE_BUF];
        ASSERT_EQ(0, url_parse(&u, buf, sizeof buf, c.text));
        EXPECT_EQ(c.port, url_get_port(&u)) << c.text;
        EXPECT_EQ(c.net, url_is_net(&u)) << c.text;
        EXPECT_EQ(c.secure, url_is_secure(&u)) << c.text;
    }
}

TEST(UrlParts, Predicates) {
    struct {
        const char* text;
        int plain, absolute, vol, query;
    } cases[] = {
        {"/dev/sda", 1, 1, 0, 0},
        {"/dev/sda?vol_idx=2", 1, 1, 0, 1},
        {"kxp://h/p?x=1", 0, 1, 0, 1},
        {"kxp://h/p#x", 0, 1, 0, 0},
        {"C:\\x", 1, 1, 0, 0},
        {"\"  'c:/x' \"", 1, 1, 0, 0},
        {"rel/x", 1, 0, 0, 0},
        {"1:/data", 1, 1, 1, 0},
        {"12:/data", 1, 0, 0, 0},
        {"", 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.plain, url_is_plain_path(c.text)) << c.text;
        EXPECT_EQ(c.absolute, url_is_absolute(c.text)) << c.text;
        EXPECT_EQ(c.vol, url_is_vol_path(c.text)) << c.text;
        EXPECT_EQ(c.query, url_has_query_part(c.text)) << c.text;
        url_t u;
        std::vector<char> buf(PL_URL_MAX);  // exactly the size it may use
        EXPECT_EQ(c.query, url_has_query_imp(c.text, &u, buf.data())) << c.text;
    }
    EXPECT_EQ(0, url_has_query_part(nullptr));
}

TEST(UrlParts, QueryMap) {
    str_map_t* m = url_get_query_map("kxp://h/p?a=1&b=x%20y&c=p%3Dq#frag");
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(3u, m->count);
    EXPECT_STREQ("1", static_cast<const char*>(str_map_get(m, "a")));
    EXPECT_STREQ("x y", static_cast<const char*>(str_map_get(m, "b")));
    EXPECT_STREQ("p=q", static_cast<const char*>(str_map_get(m, "c")));
    str_map_free(m);
    EXPECT_EQ(nullptr, url_get_query_map("kxp://h/p"));
    EXPECT_EQ(nullptr, url_get_query_map("kxp://h/p?"));
}

// The log forms never show a password, nor the values of the secret query
// keys; everything else is shown as parsed.
TEST(UrlSafeForms, Table) {
    struct {
        const char* text;
        const char* safe;
        const char* hide;
    } cases[] = {
        {"kxp://u:secret@h:6688/dir/f?read_timeout=30&key=secret&alg=aes#top",
         "kxp://u@h:6688/dir/f?read_timeout=30&key=_&alg=_#top",
         "kxp://user:pwd@host:port/dir/f?read_timeout=30&key=_&alg=_#hash"},
        {"kxps://u@[::1]/img?passwd=secret&PWD=secret&pwd= secret",
         "kxps://u@::1/img?passwd=_&PWD=_&pwd=_", "kxps://user@host/img?passwd=_&PWD=_&pwd=_"},
        {"kxp://:secret@h/p", "kxp://h/p", "kxp://host/p"},
        {"/dev/sda?key=secret#x&flags=rw", "/dev/sda?key=_&flags=rw", "/dev/sda?key=_&flags=rw"},
        {"/dev/sda?vol_idx=2&&keys=1& key =secret", "/dev/sda?vol_idx=2&&keys=1& key =_",
         "/dev/sda?vol_idx=2&&keys=1& key =_"},
        {"//u:secret@srv:99/share/f", "unc://u@srv:99/share/f", "//user:pwd@host:port/share/f"},
        {"///sess/dir?key=secret", "///sess/dir?key=_", "///host/dir?key=_"},
        {"//?/C:/x?pwd=secret", "epath://C:/x?pwd=_", "epath://C:/x?pwd=_"},
        {"nbd://h", "nbd://h/", "nbd://host/"},
        {"kxp://u:secret@h:99999/p?key=secret", "url parser error", "url parser error"},
    };
    for (const auto& c : cases) {
        char out[PL_URL_MAX];
        EXPECT_STREQ(c.safe, url_safe_fmt(c.text, out)) << c.text;
        EXPECT_STREQ(c.hide, url_safe_hide_fmt(c.text, out)) << c.text;
    }
    char out[PL_URL_MAX] = "junk";
    EXPECT_STREQ("", url_safe_fmt(nullptr, out));
    EXPECT_STREQ("", url_safe_hide_fmt(nullptr, out));
    EXPECT_EQ(nullptr, url_safe_fmt("x", nullptr));
    EXPECT_EQ(nullptr, url_safe_hide_fmt("x", nullptr));

    // A safe form longer than its buffer (every empty secret value gains a
    // "_") is cut after masking.
    std::string text = "//h/p?key=secret&";
    while (text.size() + 5 < PL_URL_MAX) text += "key=&";
    std::vector<char> safe(PL_URL_MAX);
    url_safe_fmt(text.c_str(), safe.data());
    EXPECT_EQ(PL_URL_MAX - 1, strlen(safe.data()));
    EXPECT_EQ(0, strncmp(safe.data(), "unc://h/p?key=_&key=_&", 22));
    EXPECT_EQ(nullptr, strstr(safe.data(), "secret"));
}

// A password holding "/", "?" or "#" ends the authority early; the rest of
// the user information then stands in the path or query, before an "@". The
// safe forms show nothing between their prefix and the last "@" of such a
// text, and keep masking the secret query values after it.
TEST(UrlSafeForms, UserInformationAfterTheAuthority) {
    struct {
        const char* text;
        const char* safe;
        const char* hide;
    } cases[] = {
        {"kxp://admin:pa/ss@host:9000/dev/sda", "url parser error", "url parser error"},
        {"kxp://admin:pa?ss@host:9000/dev/sda", "url parser error", "url parser error"},
        {"kxp://admin:pa#ss@host:9000/dev/sda", "url parser error", "url parser error"},
        {"kxp://admin:12/ss@host:9000/dev/sda", "kxp://***@host:9000/dev/sda", "kxp://***@host:9000/dev/sda"},
        {"kxp://admin:/ss@host/dev/sda", "kxp://***@host/dev/sda", "kxp://***@host/dev/sda"},
        {"kxp://admin:12?ss@host/x?a=1&key=k", "kxp://***@host/x?a=1&key=_", "kxp://***@host/x?a=1&key=_"},
        {"kxp://u@h/p@a:b@x/y#z", "kxp://***@x/y", "kxp://***@x/y"},
        {"kxp://h/p?mail=a@b&key=secret#f", "kxp://***@b&key=_#f", "kxp://***@b&key=_#hash"},
        {"kxp://h/p?q#u@x", "kxp://***@x", "kxp://host/p?q#hash"},
        {"//admin:12/ss@srv/share", "unc://***@srv/share", "//***@srv/share"},
        {"file://h/p?q#u:pw@x", "***@x", "host/p?q#hash"},
        // A "#" in the password: the parser passes over the rest of the
        // user information, the authority before it shows as "***".
        {"kxp://admin:12#ss@host:9000/dev/sda", "kxp://***/", "kxp://***/"},
        {"kxp://admin:12#ss@host/x?q=1#f", "kxp://***/?q=1#f", "kxp://***/?q=1#hash"},
        {"//admin:12#ss@srv/share", "unc://***/", "//***/"},
        {"///sess:1/ss@x/dir", "///***@x/dir", "///***@x/dir"},
        // No "@" left after masking the query, or no authority: shown as always.
        {"kxp://h/p?key=a@b", "kxp://h/p?key=_", "kxp://host/p?key=_"},
        {"kxp://u:p@ss@h/p", "kxp://u@h/p", "kxp://user:pwd@host/p"},
        {"/dev/sda?x=a@b&key=k", "/dev/sda?x=a@b&key=_", "/dev/sda?x=a@b&key=_"},
    };
    for (const auto& c : cases) {
        LogCapture cap;  // the empty port warns
        char out[PL_URL_MAX];
        EXPECT_STREQ(c.safe, url_safe_fmt(c.text, out)) << c.text;
        EXPECT_STREQ(c.hide, url_safe_hide_fmt(c.text, out)) << c.text;
    }
    // The mask may be longer than what it hides; the output stays within
    // its size, cut at its end.
    std::string text = "kxp://a/@h/";
    text += std::string(PL_URL_MAX - 1 - text.size(), 'p');
    std::vector<char> out(PL_URL_MAX);
    EXPECT_EQ("kxp://***@h/" + std::string(PL_URL_MAX - 1 - 12, 'p'), url_safe_fmt(text.c_str(), out.data()));
}

// Every form in which a URL with a password reaches a log (squeezed by a
// path normalisation, backslashes, quotes, blanks, any case, percent
// escapes that a reader decodes, URLs in query values): the log form of the
// table, and neither safe form shows the password.
TEST(UrlSafeForms, EveryFormOfALogin) {
    std::ifstream in(KX_LOGIN_FORMS);
    ASSERT_TRUE(in.good()) << KX_LOGIN_FORMS;
    constexpr const char* kPassword = "Sq7Zk2Pw";
    int rows = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const auto unescaped = [](std::string text) {
            str_unescape_cstr(text.data(), nullptr);
            return std::string(text.c_str());
        };
        const std::string form = unescaped(line.substr(0, tab));
        const std::string shown = unescaped(line.substr(tab + 1));
        LogCapture cap;
        char out[PL_URL_MAX];
        EXPECT_EQ(shown, url_safe_fmt(form.c_str(), out)) << form;
        EXPECT_EQ(nullptr, strstr(url_safe_hide_fmt(form.c_str(), out), kPassword)) << form << " -> " << out;
        ++rows;
    }
    EXPECT_GE(rows, 20);
    // A text that only this formatter meets as it stands: a URL with its
    // own password after a squeezed-looking prefix. (The daemon's path
    // normalisation makes it the relative file name it opens, which logs
    // as a path, as "C:/a:b@c" below.)
    {
        char out[PL_URL_MAX];
        EXPECT_STREQ("user@host.socks5/://u@10.0.0.1:1//x",
                     url_safe_fmt("file:/user@host.socks5://u:Sq7Zk2Pw@10.0.0.1:1//x", out));
    }
    // The squeezed prefix is a URL's only when user information follows; a
    // drive letter is no scheme; a percent-escaped text that nothing decodes
    // is a path and shows as one.
    const struct {
        const char* text;
        const char* safe;
    } paths[] = {
        {"ab:/x:y/z", "ab:/x:y/z"},
        {"C:/a:b@c", "C:/a:b@c"},
        {"kxp:/h/x?key=k", "kxp:/h/x?key=_"},
        {"/srv/kxp:/u:pw@h/x", "/srv/kxp:/***@h/x"},
        {"/srv/a b/KXP:\\u:pw@h:1/x@y", "/srv/a b/KXP:/***@y"},
        {"/srv/a:/b", "/srv/a:/b"},
        {"//?/C:/kx:/u:pw@h", "epath://C:/kx:/***@h"},
        {"kxp%3A%2F%2Fu%3Ap%40h", "kxp%3A%2F%2Fu%3Ap%40h"},
        {"/d/x?mail=a@b&u=kxp%3A%2F%2Fu%3Ap%40h&v=http://h/x", "/d/x?mail=a@b&u=_&v=http://h/x"},
        // A scheme without slashes: with a password its user information is
        // hidden; a user alone, or a drive letter, is shown.
        {"kxp:u:pw@h/x", "kxp:***@h/x"},
        {"/srv/kxp:u:p/w@h/x", "/srv/kxp:***@h/x"},
        {"mailto:u@h", "mailto:u@h"},
        {"C:/a:b:c@d", "C:/a:b:c@d"},
        // URLs in the query of forms without an authority, whose password
        // holds an "&", or that stand alone as an item.
        {"//?/C:/x?a=ftp://u:p&w@h/c&b=1", "epath://C:/x?a=_&b=1"},
        {"//./d?ftp://u:pw@h&b=1", "dpath://d?_&b=1"},
        {"/d/x?a=kxp:/u:p&w@h/c&b=1", "/d/x?a=_&b=1"},
        {"/d/x?a=kxp:/u:p&w@h/c:/v:s&t@k/y&b=1", "/d/x?a=_&b=1"},
    };
    for (const auto& c : paths) {
        char out[PL_URL_MAX];
        EXPECT_STREQ(c.safe, url_safe_fmt(c.text, out)) << c.text;
    }
}

TEST(UrlSafeForms, DumpHidesSecrets) {
    url_t u;
    char buf[PL_URL_PARSE_BUF];
    ASSERT_EQ(0, url_parse(&u, buf, sizeof buf, "kxps://admin:secret@h:1/p?key=secret&x=1#f"));
    testing::internal::CaptureStdout();
    url_dump(&u);
    EXPECT_EQ("protocol=kxps\nuser=admin\nhost=h\nport=1\npath=/p\nquery=key=_&x=1\nhash=f\n",
              testing::internal::GetCapturedStdout());
    ASSERT_EQ(0, url_parse(&u, buf, sizeof buf, "/dev/sda"));
    testing::internal::CaptureStdout();
    url_dump(&u);
    EXPECT_EQ("protocol=file\npath=/dev/sda\n", testing::internal::GetCapturedStdout());
}

// What a file that keeps a URL may hold: the login without its password,
// the query without its secret values; a text whose user information ends
// where the parser cannot tell is refused as it stands.
TEST(UrlDelSecrets, Table) {
    const struct {
        const char* text;
        int rc;
        const char* kept;
    } cases[] = {
        {"kxp://admin:Sq7Zk2Pw@127.0.0.1:6688/dev/sdb", 0, "kxp://admin@127.0.0.1:6688/dev/sdb"},
        {"KXPS://a:b:c@[::1]/x?fsize=1", 0, "KXPS://a@[::1]/x?fsize=1"},
        {" 'kxp://u:p@h\\d\\x' ", 0, "kxp://u@h/d/x"},
        {"kxp://u:@h/x", 0, "kxp://u:@h/x"},
        {"kxp://u@h/x?a=1", 0, "kxp://u@h/x?a=1"},
        {"kxp://h/x", 0, "kxp://h/x"},
        {"///saved/dev/sdb?read_timeout=3", 0, "///saved/dev/sdb?read_timeout=3"},
        {"//u:p@host/share/x", 0, "//u@host/share/x"},
        {"/img/a.raw?pwd=s&fsize=2&KEY=k&alg=aes", 0, "/img/a.raw?fsize=2"},
        {"/img/a.raw?passwd=s", 0, "/img/a.raw"},
        {"http://h/x?u=kxp%3A%2F%2Fu%3Ap%40h&proxy_url=http://u:p@p:1&b=2", 0, "http://h/x?b=2"},
        {"/srv/a b\\c;d#e", 0, "/srv/a b\\c;d#e"},
        {"/srv/a@b.img", 0, "/srv/a@b.img"},
        {"kxp://u:pa/ss@h/x", -1, "kxp://u:pa/ss@h/x"},
        {"kxp://u:1/ss@h/x", -1, "kxp://u:1/ss@h/x"},
        {"http://h/a@b", -1, "http://h/a@b"},
        {"kxp://h:99999/x", -1, "kxp://h:99999/x"},
    };
    for (const auto& c : cases) {
        LogCapture cap;  // refused ports log
        std::vector<char> url(PL_URL_MAX);
        strcpy(url.data(), c.text);
        EXPECT_EQ(url_del_secrets(url.data()), c.rc) << c.text;
        EXPECT_STREQ(url.data(), c.kept) << c.text;
    }
    std::vector<char> url(PL_URL_MAX + 1, 'a');
    url.back() = '\0';
    EXPECT_EQ(url_del_secrets(url.data()), -1);
    EXPECT_EQ(url_del_secrets(nullptr), -1);
}

TEST(UrlMem, FormatAndScan) {
    char data[16] = {};
    char out[PL_URL_MAX];
    url_mem_fmt(out, data, sizeof data);
    void* addr = nullptr;
    size_t size = 0;
    ASSERT_EQ(0, url_mem_scan(out, &addr, &size)) << out;
    EXPECT_EQ(static_cast<void*>(data), addr);
    EXPECT_EQ(sizeof data, size);
    for (const char* bad : {"mem://", "mem://0x10", "mem://0x10_", "mem://0x10_-1", "kxp://0x10_1", "mem://zz_1"})
        EXPECT_EQ(-1, url_mem_scan(bad, &addr, &size)) << bad;
}

TEST(UrlQuoteInplace, Table) {
    struct {
        const char* in;
        const char* dq;
        const char* sq;
    } cases[] = {
        {"a b", "\"a b\"", "'a b'"},
        {"a;b", "\"a;b\"", "'a;b'"},
        {"a\tb", "\"a\tb\"", "'a\tb'"},
        {"plain", "plain", "plain"},
        {"\"a b\"", "\"a b\"", "'\"a b\"'"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        char buf[PL_URL_MAX];
        strcpy(buf, c.in);
        EXPECT_STREQ(c.dq, str_quote_dq_inplace(buf));
        strcpy(buf, c.in);
        EXPECT_STREQ(c.sq, str_quote_sq_inplace(buf));
    }
    // No room for the quotes: the text stays as it was.
    LogCapture cap;
    std::vector<char> buf(PL_URL_MAX);
    const std::string full = "a b" + std::string(PL_URL_MAX - 5, 'x');
    strcpy(buf.data(), full.c_str());
    EXPECT_EQ(full, str_quote_dq_inplace(buf.data()));
    EXPECT_TRUE(cap.contains("need_size="));
}

TEST(UrlNormalize, Table) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  \"C:\\dir\\f\" ", "C:/dir/f"},
        {"'\"x\"'", "x"},
        {" \\\\srv\\s ", "//srv/s"},
        {"\"a", "\"a"},  // a quote without its pair stays
        {"\t\r\n", ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        EXPECT_STREQ(c.out, url_str_normalize(buf)) << c.in;
    }
}

}  // namespace
