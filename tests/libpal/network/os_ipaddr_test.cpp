/*
 * Checks how IPv4, IPv6 and unix socket addresses are parsed, printed, classified, compared and
 * converted. Expected results come from tables in the tests or from Python's ipaddress module,
 * which gets a whole batch of texts in one run and whose answers are matched to the inputs by
 * position. In the tables family 0 means unspecified, 1 IPv4, 2 IPv6 and 3 unix. General address
 * records are declared without an initializer, so the tests clear them before first use. Many
 * cases also check what a refused call leaves behind in the record or the output buffer.
 */
#include "libpal/network/os_ipaddr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_hooks.h"
#include "support/death_test.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

// The buffer has the unix size because printing a unix address refuses the smaller IP size. A null
// result becomes a visible text, since a std::string must not be built from a null pointer.
std::string text_of(const os_ipaddr_t& a) {
    char buf[OS_UNIXADDR_CSTR_MAXN];
    const char* s = os_ipaddr_cstr(&a, buf, sizeof buf);
    return s ? s : "(null)";
}

// Our IPv6 text of a parsed text, without a scope suffix; "bad" when refused.
std::string ipv6_exploded(const std::string& text) {
    os_ipv6_t v{};
    if (!os_ipv6_cstr_set(&v, text.c_str())) return "bad";
    char buf[OS_IPV6_CSTR_MAXN];
    std::string s = os_ipv6_cstr(&v, buf, sizeof buf);
    // The scope is cut off because the expected texts carry none. Without a '%' find gives npos,
    // and substr then keeps the whole text.
    return s.substr(0, s.find('%'));
}

// Gives the same word "bad" for a refused text as the Python script prints, so both sides compare
// as plain strings.
std::string ipv4_text(const std::string& text) {
    os_ipv4_t v{};
    if (!os_ipv4_cstr_set(&v, text.c_str())) return "bad";
    char buf[OS_IPV4_CSTR_MAXN];
    return os_ipv4_cstr(&v, buf, sizeof buf);
}

// Python's ipaddress: for each input line "4 text" or "6 text", "bad" or
// the exploded form (IPv6) / the dotted form (IPv4) and the classification
// bits unspecified, loopback, link-local, site-local, multicast.
const char* kOracle = R"(
import ipaddress, sys
for line in sys.stdin.read().split('\n')[:-1]:
    kind, text = line[0], line[2:]
    try:
        a = ipaddress.IPv6Address(text) if kind == '6' else ipaddress.IPv4Address(text)
    except ValueError:
        print('bad'); continue
    flags = [a.is_unspecified, a.is_loopback, a.is_link_local,
             kind == '6' and a.is_site_local, a.is_multicast]
    print(a.exploded, ''.join('1' if f else '0' for f in flags), a.compressed)
)";

// For a refused text only the first field is filled; flags and compressed stay empty.
struct OracleAnswer {
    std::string text;  // exploded / dotted, or "bad"
    std::string flags;
    std::string compressed;
};

std::vector<OracleAnswer> ask_oracle(char kind, const std::vector<std::string>& texts) {
    std::string input;
    // Each text ends in its own newline, so an empty text still makes a line, "6 " with nothing
    // after it, and gets an answer. The script drops the empty piece behind the last newline,
    // which keeps inputs and answers one to one.
    for (const auto& t : texts) input += std::string(1, kind) + " " + t + "\n";
    std::string out;
    EXPECT_TRUE(text_oracle::run_python(kOracle, input, &out));
    std::vector<OracleAnswer> answers;
    for (const auto& line : text_oracle::split_lines(out)) {
        OracleAnswer a;
        // An accepted line has three parts split by two spaces: for ::1 the exploded form, then
        // 01000, then ::1. The line "bad" has no space, so substr with npos takes it whole.
        const size_t sp = line.find(' ');
        a.text = line.substr(0, sp);
        if (sp != std::string::npos) {
            const size_t sp2 = line.find(' ', sp + 1);
            a.flags = line.substr(sp + 1, sp2 - sp - 1);
            a.compressed = line.substr(sp2 + 1);
        }
        answers.push_back(a);
    }
    EXPECT_EQ(answers.size(), texts.size());
    // A wrong count is only recorded by the check above, and callers index answers by input
    // position. Resizing pads with empty answers, so those loops stay in bounds and fail by
    // comparison instead.
    answers.resize(texts.size());
    return answers;
}

std::string our_flags(const os_ipv6_t& v) {
    std::string f;
    // The order must match the flags list in the Python script, as the two strings are compared
    // character by character. For example ff02::1 gives 00001 on both sides.
    for (int bit : {os_ipv6_is_any(&v), os_ipv6_is_loopback(&v), os_ipv6_is_linklocal(&v),
                    os_ipv6_is_sitelocal(&v), os_ipv6_is_multicast(&v)})
        f += bit ? '1' : '0';
    return f;
}

}  // namespace

TEST(Ipv6Text, AcceptAndRefuseAsPython) {
    const std::vector<std::string> texts = {
        "::", "::1", "1::", "1::2:3", "::FFFF:10.0.0.1", "::ffff:1.2.3.4", "::1.2.3.4", "fe80::1",
        "FE80::ABCD", "ff02::1", "fec0::1", "2001:db8::1", "1:2:3:4:5:6:7:8",
        "abcd:ef01:2345:6789:ABCD:EF01:2345:6789", "0:0:0:0:0:0:0:0", "1::ffff",
        // "::" for one group, at either end or inside
        "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1:2:3::5:6:7:8",
        // refused
        ":1::", "1:::2", "1::2::3", "12345::1", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::",
        "::1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:", "1::2:", ":", "", ":::", "g::1", " ::1", "::1 ", "1:2:3:4:5:6:7:8 ",
        "::ffff:1.2.3", "::ffff:1.2.3.256", "1.2.3.4", "[::1]", "::-1"};
    const auto oracle = ask_oracle('6', texts);
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE("text [" + texts[i] + "]");
        EXPECT_EQ(ipv6_exploded(texts[i]), oracle[i].text);
        // The validity test must agree with the parser and return exactly 1 or 0, not just some
        // nonzero value.
        EXPECT_EQ(os_ipv6_cstr_is_valid(texts[i].c_str()), oracle[i].text != "bad" ? 1 : 0);
    }
}

// Where our rules differ from Python's parser on purpose.
TEST(Ipv6Text, OwnRules) {
    struct Case {
        const char* text;
        const char* exploded;  // "bad": refused
        uint32_t scope;
    } const cases[] = {
        {"fe80::1%3", "fe80:0000:0000:0000:0000:0000:0000:0001", 3},
        {"fe80::1%eth0", "fe80:0000:0000:0000:0000:0000:0000:0001", 0},  // a name gives scope 0
        {"fe80::%7", "fe80:0000:0000:0000:0000:0000:0000:0000", 7},
        {"fe80::1%", "bad", 0},
        {"00001::", "0001:0000:0000:0000:0000:0000:0000:0000", 0},       // leading zeros past four digits
        {"1:2:3:4:5:6:1.2.3.4", "bad", 0},                               // dotted form only after "::"
        {"::...", "0000:0000:0000:0000:0000:0000:0000:0000", 0},         // the IPv4 reading of "..."
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ipv6_exploded(c.text), c.exploded);
        os_ipv6_t v{};
        // The scope is compared only for accepted texts; in the refused rows the 0 is a filler.
        if (os_ipv6_cstr_set(&v, c.text)) {
            EXPECT_EQ(v.scope_id, c.scope);
        }
    }
    // The dotted IPv4-mapped form leaves the record's scope as it was.
    os_ipv6_t v{};
    // A nonzero start value tells an untouched scope from one that was reset to 0.
    v.scope_id = 9;
    ASSERT_TRUE(os_ipv6_cstr_set(&v, "::ffff:1.2.3.4"));
    EXPECT_EQ(v.scope_id, 9u);
    // The dotted form takes no scope suffix, unlike the plain hexadecimal form in the table above.
    EXPECT_FALSE(os_ipv6_cstr_set(&v, "::ffff:1.2.3.4%3"));
}

TEST(Ipv6Text, RandomAddressesRoundTripThroughPythonForms) {
    // The fixed seed makes the same 300 addresses on each run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    std::vector<std::string> exploded;
    for (int n = 0; n < 300; ++n) {
        uint8_t b[16];
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        // Runs of zero groups, so that the compressed forms use "::" in every place.
        const int zstart = static_cast<int>(rng() % 8), zlen = static_cast<int>(rng() % 9);
        // The run is clipped at the eighth group: start 6 with length 5 clears groups 6 and 7
        // only, and length 0 clears nothing.
        for (int g = zstart; g < zstart + zlen && g < 8; ++g) b[2 * g] = b[2 * g + 1] = 0;
        // These prefixes are written after the zero runs, which could otherwise wipe them out. The
        // second byte falls in 0x80 to 0xff, so this covers both link-local (fe80 to febf) and
        // site-local (fec0 to feff) addresses, which plain random bytes would hardly ever hit.
        if (n % 10 == 0) b[0] = 0xfe, b[1] = static_cast<uint8_t>(0x80 | (rng() & 0x7f));
        if (n % 10 == 1) b[0] = 0xff;
        // The IPv4-mapped prefix, ten zero bytes and two of 0xff. The length is given because the
        // literal is full of zero bytes that a string function would stop at.
        if (n % 10 == 2) memcpy(b, "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
        char t[64];
        snprintf(t, sizeof t, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0], b[1],
                 b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        exploded.push_back(t);
    }
    const auto oracle = ask_oracle('6', exploded);
    for (size_t i = 0; i < exploded.size(); ++i) {
        SCOPED_TRACE(exploded[i] + " / " + oracle[i].compressed);
        // First makes sure that Python read the generated text as the same address. The checks
        // below use it as the expected value, so a mismatch here ends the test.
        ASSERT_EQ(oracle[i].text, exploded[i]);
        // Python's compressed form (with "::ffff:a.b.c.d" where it uses it) reads back.
        EXPECT_EQ(ipv6_exploded(oracle[i].compressed), exploded[i]);
        os_ipv6_t v{};
        ASSERT_TRUE(os_ipv6_cstr_set(&v, exploded[i].c_str()));
        EXPECT_EQ(our_flags(v), oracle[i].flags);
        // The low four bits of the second byte hold the multicast scope, and 2 is link-local. The
        // mask ignores the flag bits above them, so ff12:: counts as well as ff02::.
        EXPECT_EQ(os_ipv6_is_mc_linklocal(&v), v.addr[0] == 0xff && (v.addr[1] & 0x0f) == 2);
    }
}

TEST(Ipv6Text, ClassificationOfKnownAddresses) {
    // febf:ffff:: lies near the upper end of the link-local range and feff:: in the last block of
    // the site-local one, so a prefix test that compares too many bits fails here.
    const std::vector<std::string> texts = {"::", "::1", "::2", "fe80::1", "febf:ffff::", "fec0::1", "feff::",
                                            "ff02::1", "ff05::2", "2001:db8::1", "::ffff:127.0.0.1"};
    const auto oracle = ask_oracle('6', texts);
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        os_ipv6_t v{};
        ASSERT_TRUE(os_ipv6_cstr_set(&v, texts[i].c_str()));
        // Python counts the mapped 127.0.0.1 as loopback; ours is ::1 alone.
        const std::string expect =
            texts[i] == "::ffff:127.0.0.1" ? std::string("00000") : oracle[i].flags;
        EXPECT_EQ(our_flags(v), expect);
    }
}

TEST(Ipv4Text, AcceptAndRefuseAsPython) {
    const std::vector<std::string> texts = {"0.0.0.0", "1.2.3.4", "255.255.255.255", "10.0.0.1", "192.168.1.2",
                                            "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4", "+1.2.3.4",
                                            "1.2.3.-4", "1.2.3.4a", "0x1.2.3.4", "", "1.2.3.99999999999"};
    const auto oracle = ask_oracle('4', texts);
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE("text [" + texts[i] + "]");
        EXPECT_EQ(ipv4_text(texts[i]), oracle[i].text);
        // As for IPv6, the validity test has to give the parser's verdict as exactly 1 or 0.
        EXPECT_EQ(os_ipv4_cstr_is_valid(texts[i].c_str()), oracle[i].text != "bad" ? 1 : 0);
    }
}

TEST(Ipv4Text, EmptyNumbersAndLeadingZerosCount) {
    // Python refuses these; an empty number is 0 and leading zeros are decimal here.
    EXPECT_EQ(ipv4_text("1..2.3"), "1.0.2.3");
    EXPECT_EQ(ipv4_text("..."), "0.0.0.0");
    EXPECT_EQ(ipv4_text("01.002.3.4"), "1.2.3.4");
}

TEST(Ipv4Records, Classification) {
    struct Case {
        const char* text;
        int any, loopback;
    } const cases[] = {{"0.0.0.0", 1, 0}, {"127.0.0.1", 0, 1}, {"127.0.0.2", 0, 0}, {"1.2.3.4", 0, 0}};
    for (const auto& c : cases) {
        os_ipv4_t v{};
        ASSERT_TRUE(os_ipv4_cstr_set(&v, c.text));
        EXPECT_EQ(os_ipv4_is_any(&v), c.any) << c.text;
        EXPECT_EQ(os_ipv4_is_loopback(&v), c.loopback) << c.text;
    }
}

TEST(Ipv4Records, SameSubnet) {
    struct Case {
        const char *a, *mask, *b;
        int expect;
    } const cases[] = {
        {"192.168.1.2", "255.255.255.0", "192.168.1.200", 1}, {"192.168.1.2", "255.255.255.0", "192.168.2.2", 0},
        {"10.1.2.3", "255.0.0.0", "10.200.0.1", 1},           {"10.1.2.3", "0.0.0.0", "1.1.1.1", 1},
        {"10.0.0.1", "255.255.255.255", "10.0.0.2", 0},       {"10.0.0.1", "255.255.255.0", "10.0.0", -1},
        {"x", "255.0.0.0", "10.0.0.1", -1},                    {"10.0.0.1", "255.0.0.256", "10.0.0.1", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(os_ipv4_same_subnet(c.a, c.mask, c.b), c.expect) << c.a << " " << c.b;
}

TEST(IpaddrSet, TextsByFamily) {
    // With family 0 the text decides the family; with 1 or 2 a valid text of the other family is
    // refused. Unix paths are taken only when family 3 is asked for. A mapped address stays IPv6
    // here, since setting does not convert it.
    struct Case {
        const char* text;
        uint16_t port;
        int family;
        int ok;
        int family_out;
        const char* cstr;
    } const cases[] = {
        {"10.0.0.1", 80, 0, 1, 1, "10.0.0.1:80"},
        {"fe80::1%3", 80, 0, 1, 2, "[fe80:0000:0000:0000:0000:0000:0000:0001%3]:80"},
        {"::1", 6688, 0, 1, 2, "[0000:0000:0000:0000:0000:0000:0000:0001]:6688"},
        {"::ffff:1.2.3.4", 1, 0, 1, 2, "[0000:0000:0000:0000:0000:ffff:0102:0304]:1"},
        {"192.168.1.2", 6688, 1, 1, 1, "192.168.1.2:6688"},
        {"::1", 80, 1, 0, 0, nullptr},  // IPv4 only
        {"1.2.3.4", 80, 2, 0, 0, nullptr},  // IPv6 only
        {"/tmp/kx.sock", 80, 3, 1, 3, "/tmp/kx.sock"},
        {"1.2.3", 80, 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        os_ipaddr_t a;
        os_ipaddr_clear(&a);
        EXPECT_EQ(os_ipaddr_set(&a, c.text, c.port, c.family), c.ok);
        if (!c.ok) {
            // The port belongs to the same all-or-nothing step: a refused address text leaves the
            // port argument unstored too.
            EXPECT_EQ(text_of(a), "0.0.0.0:0");  // unchanged
            continue;
        }
        EXPECT_EQ(os_ipaddr_family(&a), c.family_out);
        // A unix address has no port, so the 80 passed in reads back as 0.
        EXPECT_EQ(os_ipaddr_port(&a), c.family == 3 ? 0 : c.port);
        EXPECT_EQ(text_of(a), c.cstr);
    }
}

TEST(IpaddrSet, NoTextStoresFamilyAndNoAddressOnlyValidates) {
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    ASSERT_TRUE(os_ipaddr_set(&a, "1.2.3.4", 6688, 0));
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, nullptr, 2), 1);
    EXPECT_EQ(os_ipaddr_family(&a), 2);
    EXPECT_TRUE(os_ipaddr_is_empty(&a));
    EXPECT_EQ(os_ipaddr_port(&a), 6688);
    EXPECT_EQ(text_of(a), "0.0.0.0:6688");

    // With no record to fill, the return value alone reports whether the text or the bytes would
    // be accepted.
    EXPECT_EQ(os_ipaddr_ip_cstr_set(nullptr, "1.2.3.4", 0), 1);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(nullptr, "1.2.3.x", 0), 0);
    EXPECT_EQ(os_ipaddr_ip_bin_set(nullptr, "\1\2\3\4", 4, 1), 1);
}

TEST(IpaddrSet, FailedParseLeavesAddressUnchanged) {
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    ASSERT_TRUE(os_ipaddr_set(&a, "1.2.3.4", 80, 0));
    // Only the last number is out of range, and port 81 must not be stored either: the text below
    // still shows 80.
    EXPECT_EQ(os_ipaddr_set(&a, "1.2.3.400", 81, 0), 0);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "nonsense", 0), 0);
    EXPECT_EQ(text_of(a), "1.2.3.4:80");
}

TEST(IpaddrSet, BinaryValues) {
    // The length must fit the named family, 4 bytes for IPv4 and 16 for IPv6. Family 0 is refused
    // with 4 bytes, so the family is not guessed from the length.
    struct Case {
        size_t len;
        int family;
        int ok;
        const char* cstr;
    } const cases[] = {
        {4, 1, 1, "1.2.3.4:9"},
        {16, 2, 1, "[0102:0304:0506:0708:090a:0b0c:0d0e:0f10]:9"},
        {16, 1, 0, nullptr},
        {4, 2, 0, nullptr},
        {4, 0, 0, nullptr},
    };
    const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const auto& c : cases) {
        os_ipaddr_t a;
        os_ipaddr_clear(&a);
        os_ipaddr_port_set(&a, 9);
        EXPECT_EQ(os_ipaddr_bin_set(&a, bytes, c.len, c.family), c.ok);
        // The port was set first and outlives both outcomes; after a refusal the record still has
        // no value and prints as 0.0.0.0.
        EXPECT_EQ(text_of(a), c.ok ? c.cstr : "0.0.0.0:9");
    }
}

TEST(IpaddrText, WithoutValue) {
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    EXPECT_EQ(text_of(a), "0.0.0.0:0");
    os_ipaddr_family_set(&a, 1);
    os_ipaddr_port_set(&a, 6688);
    EXPECT_EQ(text_of(a), "0.0.0.0:6688");

    char buf[OS_UNIXADDR_CSTR_MAXN];
    struct Case {
        int family;
        const char* ip;
    } const cases[] = {{0, "0.0.0.0"}, {1, "0.0.0.0"}, {2, "::"}, {3, ""}};
    for (const auto& c : cases) {
        os_ipaddr_clear(&a);
        // The null text stores a family without a value. The address part then prints in that
        // family's own form, so family 2 gives "::" here, whereas the full text with port falls
        // back to 0.0.0.0.
        os_ipaddr_ip_cstr_set(&a, nullptr, c.family);
        ASSERT_NE(os_ipaddr_ip_cstr(&a, buf, sizeof buf), nullptr);
        EXPECT_STREQ(buf, c.ip) << c.family;
    }
}

// The host part leaves out the port but keeps the brackets around IPv6, so a caller can append a
// colon and a port. The 443 set below must not show up.
TEST(IpaddrText, HostPart) {
    struct Case {
        const char* text;
        int family;
        const char* host;
    } const cases[] = {
        {"fe80::1%3", 0, "[fe80:0000:0000:0000:0000:0000:0000:0001%3]"},
        {"10.1.2.3", 0, "10.1.2.3"},
        {"/run/kx:1.sock", 3, "/run/kx:1.sock"},  // a path keeps its colons
    };
    for (const auto& c : cases) {
        os_ipaddr_t a;
        os_ipaddr_clear(&a);
        ASSERT_TRUE(os_ipaddr_set(&a, c.text, 443, c.family));
        char buf[OS_UNIXADDR_CSTR_MAXN];
        ASSERT_NE(os_ipaddr_host_cstr(&a, buf, sizeof buf), nullptr);
        EXPECT_STREQ(buf, c.host);
    }
}

TEST(IpaddrText, SmallBuffersAreRefused) {
    LogCapture cap;
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    ASSERT_TRUE(os_ipaddr_set(&a, "1.2.3.4", 1, 0));
    char buf[OS_UNIXADDR_CSTR_MAXN];
    EXPECT_EQ(os_ipaddr_cstr(&a, buf, OS_IPADDR_CSTR_MAXN - 1), nullptr);
    EXPECT_TRUE(cap.contains("chk_assert failed"));
    EXPECT_NE(os_ipaddr_cstr(&a, buf, OS_IPADDR_CSTR_MAXN), nullptr);
    ASSERT_TRUE(os_ipaddr_unix_set_cstr(&a, "/tmp/x", 0));
    // The size that was enough for an IP address is refused once the record holds a unix one, even
    // for a path as short as /tmp/x.
    EXPECT_EQ(os_ipaddr_cstr(&a, buf, OS_IPADDR_CSTR_MAXN), nullptr);
    EXPECT_NE(os_ipaddr_cstr(&a, buf, OS_UNIXADDR_CSTR_MAXN), nullptr);
    os_ipv6_t v6{};
    EXPECT_EQ(os_ipv6_cstr(&v6, buf, OS_IPV6_CSTR_MAXN - 1), nullptr);
    os_ipv4_t v4{};
    EXPECT_EQ(os_ipv4_cstr(&v4, buf, OS_IPV4_CSTR_MAXN - 1), nullptr);
}

TEST(IpaddrCompare, Equality) {
    struct Case {
        const char *a, *b;
        int equal;
    } const cases[] = {
        {"1.2.3.4", "::ffff:1.2.3.4", 1},
        {"::ffff:1.2.3.4", "1.2.3.4", 1},
        {"1.2.3.4", "::1.2.3.4", 0},
        {"1.2.3.4", "1.2.3.5", 0},
        {"fe80::1%1", "fe80::1%2", 0},  // link-local: the scope counts
        {"ff02::1%1", "ff02::1%2", 0},
        {"2001:db8::1%1", "2001:db8::1%2", 1},  // global: it does not
        {"fe80::1%1", "fe80::1%1", 1},
    };
    for (const auto& c : cases) {
        os_ipaddr_t a, b;
        os_ipaddr_clear(&a);
        os_ipaddr_clear(&b);
        ASSERT_TRUE(os_ipaddr_set(&a, c.a, 80, 0));
        ASSERT_TRUE(os_ipaddr_set(&b, c.b, 80, 0));
        EXPECT_EQ(os_ipaddr_ip_is_equal(&a, &b), c.equal) << c.a << " " << c.b;
        EXPECT_EQ(os_ipaddr_is_equal(&a, &b), c.equal);
        // Only the port changes here, so the full comparison must turn false even for the pairs
        // whose addresses are equal.
        os_ipaddr_port_set(&b, 81);
        EXPECT_EQ(os_ipaddr_is_equal(&a, &b), 0);
    }
    os_ipaddr_t e1, e2, u;
    os_ipaddr_clear(&e1);
    os_ipaddr_clear(&e2);
    os_ipaddr_clear(&u);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&e1, &e2), 1);
    ASSERT_TRUE(os_ipaddr_unix_set_cstr(&u, "/tmp/s", 0));
    EXPECT_EQ(os_ipaddr_ip_is_equal(&e1, &u), 0);
    ASSERT_TRUE(os_ipaddr_set(&e2, "0.0.0.0", 0, 0));
    EXPECT_EQ(os_ipaddr_ip_is_equal(&e2, &u), 0);
}

TEST(IpaddrCompare, AnyAndLoopback) {
    struct Case {
        const char* text;
        int family;
        int any, loopback;
    } const cases[] = {
        {"0.0.0.0", 0, 1, 0}, {"::", 0, 1, 0},  {"127.0.0.1", 0, 0, 1},
        {"::1", 0, 0, 1},     {"1.2.3.4", 0, 0, 0}, {"/tmp/s", 3, 0, 0},
    };
    for (const auto& c : cases) {
        os_ipaddr_t a;
        os_ipaddr_clear(&a);
        ASSERT_TRUE(os_ipaddr_set(&a, c.text, 1, c.family));
        EXPECT_EQ(os_ipaddr_ip_is_any(&a), c.any) << c.text;
        EXPECT_EQ(os_ipaddr_ip_is_loopback(&a), c.loopback) << c.text;
    }
    os_ipaddr_t e;
    os_ipaddr_clear(&e);
    EXPECT_EQ(os_ipaddr_ip_is_any(&e), 1);
    EXPECT_EQ(os_ipaddr_ip_is_loopback(&e), 0);
}

// The loopback test of an address text, by which the doors judge a new
// peer on the listener's thread, needs no memory: with every allocation
// refused (C++ ones by std::bad_alloc) it answers as it does otherwise,
// whatever the length of the text.
TEST(IpaddrText, LoopbackTestNeedsNoMemory) {
    // Far longer than an address text can be, and built here, before allocation is cut off,
    // because the string itself needs memory.
    const std::string long_text(300, '1');
    const struct {
        const char* text;
        int loopback;
    } cases[] = {
        {"127.0.0.1", 1},
        {"127.255.255.255", 1},
        {"10.0.0.1", 0},
        {"::ffff:127.0.0.9", 1},
        {"[::ffff:127.0.0.9]", 1},
        {"[::ffff:10.0.0.1]", 0},
        {"[0000:0000:0000:0000:0000:0000:0000:0001]", 1},
        {"[2001:db8:85a3::8a2e:370:7334]", 0},
        {"fe80::1234:5678:9abc:def0%eth0", 0},
        {"::1%a-zone-name-that-runs-on-and-on", 1},
        {"[::1", 0},
        {long_text.c_str(), 0},
    };
    for (const auto& c : cases) {
        // Starts at a value that is neither answer, so a call that never returned cannot pass for
        // "not loopback".
        int got = -1;
        bool thrown = false;
        {
            // The inner block ends the limit before the checks run, because building a failure
            // message allocates memory itself. The exception is caught inside and only noted in a
            // flag for the same reason.
            alloc_hooks::AllocLimit none(0, alloc_hooks::Reallocs::counted, alloc_hooks::News::counted);
            try {
                got = os_ip_cstr_is_loopback(c.text);
            } catch (const std::bad_alloc&) {
                thrown = true;
            }
        }
        EXPECT_FALSE(thrown) << c.text;
        EXPECT_EQ(got, c.loopback) << c.text;
    }
}

TEST(IpaddrFamily, MappedConversionsInPlace) {
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    ASSERT_TRUE(os_ipaddr_set(&a, "::ffff:10.0.0.1", 5, 0));
    // The getter changes the record: a mapped IPv6 address is turned into IPv4 in place and the
    // family goes from 2 to 1. The port stays.
    os_ipv4_t* v4 = os_ipaddr_ipv4(&a);
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(os_ipaddr_family(&a), 1);
    EXPECT_EQ(text_of(a), "10.0.0.1:5");

    os_ipv6_t* v6 = os_ipaddr_ipv6(&a);
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(os_ipaddr_family(&a), 2);
    EXPECT_EQ(v6->scope_id, 0u);
    EXPECT_EQ(text_of(a), "[0000:0000:0000:0000:0000:ffff:0a00:0001]:5");

    ASSERT_TRUE(os_ipaddr_set(&a, "2001:db8::1", 5, 0));
    // 2001:db8::1 has no IPv4 form, so the getter returns null and must leave the family as it
    // was. Unix and IP addresses do not convert into each other in either direction.
    EXPECT_EQ(os_ipaddr_ipv4(&a), nullptr);
    EXPECT_EQ(os_ipaddr_family(&a), 2);
    EXPECT_EQ(os_ipaddr_unix(&a), nullptr);
    ASSERT_TRUE(os_ipaddr_unix_set_cstr(&a, "/tmp/s", 1));
    EXPECT_EQ(os_ipaddr_ipv4(&a), nullptr);
    EXPECT_EQ(os_ipaddr_ipv6(&a), nullptr);
    ASSERT_NE(os_ipaddr_unix(&a), nullptr);
    EXPECT_TRUE(os_unixaddr_is_abstract(os_ipaddr_unix(&a)));
}

TEST(IpaddrFamily, FamilySetConvertsOrDropsTheValue) {
    struct Case {
        const char* text;
        int to;
        const char* cstr;
    } const cases[] = {
        {"1.2.3.4", 2, "[0000:0000:0000:0000:0000:ffff:0102:0304]:7"},
        {"::ffff:1.2.3.4", 1, "1.2.3.4:7"},
        {"2001:db8::1", 1, "0.0.0.0:7"},  // no IPv4 form: the value goes
        {"1.2.3.4", 1, "1.2.3.4:7"},
        {"1.2.3.4", 0, "0.0.0.0:7"},
    };
    for (const auto& c : cases) {
        os_ipaddr_t a;
        os_ipaddr_clear(&a);
        ASSERT_TRUE(os_ipaddr_set(&a, c.text, 7, 0));
        os_ipaddr_family_set(&a, c.to);
        // The family changes even when the value cannot follow; the value is then dropped rather
        // than kept under a family it does not fit. Setting the same family again keeps it.
        EXPECT_EQ(os_ipaddr_family(&a), c.to) << c.text;
        EXPECT_EQ(text_of(a), c.cstr) << c.text;
    }
    LogCapture cap;
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    ASSERT_TRUE(os_ipaddr_set(&a, "1.2.3.4", 7, 0));
    // Unlike a lossy change between IP families, this one is rejected as a whole: the check is
    // logged and address and port stay.
    os_ipaddr_family_set(&a, 3);  // between unix and IP: refused
    EXPECT_TRUE(cap.contains("chk_assert failed"));
    EXPECT_EQ(text_of(a), "1.2.3.4:7");
}

TEST(IpaddrCopy, WithAndWithoutValue) {
    os_ipaddr_t src, dst;
    os_ipaddr_clear(&src);
    os_ipaddr_clear(&dst);
    ASSERT_TRUE(os_ipaddr_set(&src, "fe80::1%4", 99, 0));
    os_ipaddr_copy(&dst, &src);
    EXPECT_TRUE(os_ipaddr_is_equal(&dst, &src));
    EXPECT_EQ(text_of(dst), text_of(src));

    // A source without value passes on family and port; the value stays.
    ASSERT_TRUE(os_ipaddr_set(&dst, "10.0.0.1", 1, 0));
    os_ipaddr_clear(&src);
    os_ipaddr_family_set(&src, 1);
    os_ipaddr_port_set(&src, 2);
    os_ipaddr_copy(&dst, &src);
    EXPECT_EQ(text_of(dst), "10.0.0.1:2");
    os_ipaddr_family_set(&src, 2);
    os_ipaddr_copy(&dst, &src);
    EXPECT_EQ(text_of(dst), "[0000:0000:0000:0000:0000:ffff:0a00:0001]:2");
}

TEST(UnixAddr, PathLimits) {
    os_unixaddr_t u{};
    // 107 characters is the longest path that is stored whole; 108 is the first length past the
    // limit.
    const std::string p107(107, 'a'), p108(108, 'b');
    EXPECT_EQ(os_unixaddr_cstr_set(&u, p107.c_str(), 0), 1);
    EXPECT_EQ(std::string(u.path), p107);
    // The failing call still writes: the path is cut to 107 characters and the abstract flag is
    // taken over. A caller that ignores the 0 would go on with a different path.
    EXPECT_EQ(os_unixaddr_cstr_set(&u, p108.c_str(), 1), 0);
    EXPECT_EQ(std::string(u.path), p108.substr(0, 107));  // cut
    EXPECT_TRUE(os_unixaddr_is_abstract(&u));
    // Clearing empties the path but leaves the abstract flag set.
    os_unixaddr_clear(&u);
    EXPECT_STREQ(u.path, "");
    EXPECT_TRUE(os_unixaddr_is_abstract(&u));

    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    // Through the general record an overlong path is not stored cut: the call fails and the record
    // stays without a value.
    EXPECT_EQ(os_ipaddr_unix_set_cstr(&a, p108.c_str(), 0), 0);
    EXPECT_TRUE(os_ipaddr_is_empty(&a));
    EXPECT_EQ(os_ipaddr_set(&a, p108.c_str(), 0, 3), 0);
}

TEST(IpaddrNull, NeutralResultsAndFailedCheck) {
    LogCapture cap;
    // A null record reads like an empty one: family 0, port 0, empty, and the any address.
    // Equality is the exception, as two nulls compare unequal.
    EXPECT_EQ(os_ipaddr_family(nullptr), 0);
    EXPECT_EQ(os_ipaddr_port(nullptr), 0);
    EXPECT_EQ(os_ipaddr_is_empty(nullptr), 1);
    EXPECT_EQ(os_ipaddr_ip_is_any(nullptr), 1);
    EXPECT_EQ(os_ipaddr_ip_is_equal(nullptr, nullptr), 0);
    os_ipaddr_clear(nullptr);
    // The log line names the expression that failed, so the two texts tell the single-record check
    // from the one on a pair.
    EXPECT_TRUE(cap.contains("expr[ipaddr]: chk_assert failed"));
    EXPECT_TRUE(cap.contains("expr[ipaddr && other]: chk_assert failed"));
}

// The text per-address counts use: IPv6 by its /64, IPv4-mapped as IPv4.
TEST(IpCstr, GroupOfAnAddress) {
    // The loopback ::1 stays a single address instead of becoming a /64, and brackets and zone
    // suffixes are dropped. A text that does not parse comes back unchanged, so it still works as
    // a key for counting.
    const struct {
        const char* ip;
        const char* group;
    } cases[] = {
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
        {"[2001:db8:1:2::7]", "2001:db8:1:2::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"2001:db8::", "2001:db8::/64"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"::1", "::1"},
        {"10.1.2.3", "10.1.2.3"},
        {"127.0.0.5", "127.0.0.5"},
        {"not an address", "not an address"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The buffer starts as "x" so that the row expecting an empty text proves that the
        // function wrote to it.
        char out[OS_IPADDR_CSTR_MAXN] = "x";
        EXPECT_STREQ(os_ip_cstr_group(c.ip, out, sizeof out), c.group) << c.ip;
    }
    // Eight bytes cannot hold 2001:db8:1:2::/64, and the result is null rather than a shortened
    // network that could be mistaken for another one.
    char small[8];
    EXPECT_EQ(os_ip_cstr_group("2001:db8:1:2::1", small, sizeof small), nullptr);
}

// The texts per-client counts use: the address in one form, and an IPv6
// address's /64 beside it.
TEST(IpCstr, ClientOfAnAddress) {
    // Different spellings of one address must give one text: the fully written 2001:0DB8 row and
    // the bracketed row both end as 2001:db8:1:2::7. The network is empty for IPv4, mapped IPv4,
    // ::1 and texts that do not parse.
    const struct {
        const char* ip;
        const char* addr;
        const char* net;
    } cases[] = {
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:0DB8:0001:0002:0000:0000:0000:0007", "2001:db8:1:2::7", "2001:db8:1:2::/64"},
        {"[2001:db8:1:2::7]", "2001:db8:1:2::7", "2001:db8:1:2::/64"},
        {"fd00::2", "fd00::2", "fd00::/64"},
        {"fe80::1%eth0", "fe80::1", "fe80::/64"},
        {"::ffff:10.1.2.3", "10.1.2.3", ""},
        {"::1", "::1", ""},
        {"10.1.2.3", "10.1.2.3", ""},
        {"127.0.0.5", "127.0.0.5", ""},
        {"not an address", "not an address", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        char addr[OS_IPADDR_CSTR_MAXN] = "x";
        char net[OS_IPADDR_CSTR_MAXN] = "x";
        // The return value reports whether the results fitted, not whether the text was an
        // address: "not an address" also gives 1.
        EXPECT_EQ(os_ip_cstr_client(c.ip, addr, sizeof addr, net, sizeof net), 1) << c.ip;
        EXPECT_STREQ(addr, c.addr) << c.ip;
        EXPECT_STREQ(net, c.net) << c.ip;
    }
    char small[8] = "x";
    char net[OS_IPADDR_CSTR_MAXN] = "x";
    // Only the address buffer is too small, yet both outputs are emptied, so no stale or half
    // result is left to be counted.
    EXPECT_EQ(os_ip_cstr_client("2001:db8:1:2::1", small, sizeof small, net, sizeof net), 0);
    EXPECT_STREQ(small, "");
    EXPECT_STREQ(net, "");
}

// The wider networks of an IPv6 address, as the lockout counts them.
TEST(IpCstr, NetworkOfAnAddress) {
    // Bits past the prefix are cleared inside a group too. For /56 the first three groups take 48
    // bits and 8 remain, so 02ff becomes 0200; for /52 only 4 remain, so ABCD becomes a000. There
    // is no network for bits outside 1 to 128, for IPv4 plain or mapped, for ::1 or for a text
    // that is not an address.
    const struct {
        const char* ip;
        int bits;
        const char* net;  // nullptr: none
    } cases[] = {
        {"2001:db8:1:2ff:3:4:5:6", 56, "2001:db8:1:200::/56"},
        {"2001:db8:1:2ff:3:4:5:6", 48, "2001:db8:1::/48"},
        {"[2001:DB8:1:ABCD::7]", 52, "2001:db8:1:a000::/52"},
        {"fe80::1%eth0", 64, "fe80::/64"},
        {"2001:db8::1", 128, "2001:db8::1/128"},
        {"2001:db8::1", 0, nullptr},
        {"2001:db8::1", 129, nullptr},
        {"::ffff:10.1.2.3", 48, nullptr},
        {"::1", 48, nullptr},
        {"10.1.2.3", 24, nullptr},
        {"not an address", 48, nullptr},
    };
    for (const auto& c : cases) {
        char out[OS_IPADDR_CSTR_MAXN] = "x";
        const char* got = os_ip_cstr_net(c.ip, c.bits, out, sizeof out);
        // The string comparison accepts null pointers and treats them as equal only to each other,
        // so the rows without a network need no branch.
        EXPECT_STREQ(got, c.net) << c.ip << "/" << c.bits;
        // When there is no network the buffer is emptied as well, which the "x" put in beforehand
        // makes visible.
        EXPECT_STREQ(out, c.net ? c.net : "") << c.ip;
    }
    char small[8] = "x";
    EXPECT_EQ(os_ip_cstr_net("2001:db8:1::1", 48, small, sizeof small), nullptr);
}

class IpaddrDeath : public ThreadsafeDeathTest {};

TEST_F(IpaddrDeath, NeitherAddressNorValueIsFatal) {
    // A null record with a text merely validates and a null text with a record stores the family,
    // but with both missing there is nothing to do. That ends the process, unlike the failed
    // checks elsewhere in these tests, which are logged and return.
    EXPECT_FATAL(os_ipaddr_ip_cstr_set(nullptr, nullptr, 0), "assert failed");
    EXPECT_FATAL(os_ipaddr_ipv6_to_ipv4(nullptr, nullptr), "assert failed");
}
