/*
 * Converts addresses between the platform's os_ipaddr_t record and the system's sockaddr, in both
 * directions, and checks each side. os_sockaddr_load fills a sockaddr from a record and
 * os_sockaddr_save fills a record from a sockaddr; both return the sockaddr's length, or 0 when
 * they refuse. Most tests build a record with addr_of or unix_of, load it into a sockaddr_storage,
 * look at the raw fields and save it back. Refusals are also looked up in the captured log, while
 * an unknown family ends the process and so needs a death test.
 */
#include "libpal/os/sockaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "support/death_test.h"
#include "support/log_capture.h"

namespace {

// The scope is written into the record after parsing and for IPv6 alone; with IPv4 text the
// argument has no effect. A text that does not parse is reported by EXPECT, since ASSERT cannot be
// used in a function that returns a value.
os_ipaddr_t addr_of(const char* text, uint16_t port, uint32_t scope = 0) {
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    EXPECT_TRUE(os_ipaddr_set(&a, text, port, 0)) << text;
    if (os_ipaddr_family(&a) == OS_IPADDR_FAMILY_IPV6) os_ipaddr_ipv6(&a)->scope_id = scope;
    return a;
}

// Nothing is checked here, so a name that is too long shows up later, when os_sockaddr_load
// refuses the record.
os_ipaddr_t unix_of(const std::string& path, int abstract) {
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    os_unixaddr_t u{};
    os_unixaddr_cstr_set(&u, path.c_str(), abstract);
    os_ipaddr_unix_set(&a, &u);
    return a;
}

}  // namespace

TEST(Sockaddr, Ipv4SavesAndLoadsBack) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(80);
    ASSERT_EQ(inet_pton(AF_INET, "192.0.2.1", &in.sin_addr), 1);
    os_ipaddr_t a;
    ASSERT_EQ(os_sockaddr_save(&a, reinterpret_cast<const sockaddr*>(&in)), 16);
    EXPECT_EQ(os_ipaddr_family(&a), 1);
    EXPECT_EQ(os_ipaddr_port(&a), 80);
    char buf[OS_IPADDR_CSTR_MAXN];
    EXPECT_STREQ(os_ipaddr_cstr(&a, buf, sizeof buf), "192.0.2.1:80");

    sockaddr_storage ss;
    // The filler makes bytes that the load leaves untouched visible: they would still read 0xAA
    // instead of 0.
    memset(&ss, 0xAA, sizeof ss);
    ASSERT_EQ(os_sockaddr_load(reinterpret_cast<sockaddr*>(&ss), &a), 16);
    EXPECT_EQ(memcmp(&ss, &in, sizeof in), 0);
    // The rest of the buffer is zeroed.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&ss);
    for (size_t i = sizeof in; i < sizeof ss; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

// Scope ids survive for fe80:: and ff02:: addresses, which mean nothing without an interface. For
// the global, site-wide multicast and loopback addresses the given scope must come out as 0.
TEST(Sockaddr, Ipv6ScopeTravelsOnlyWithLinkLocal) {
    struct Case {
        const char* text;
        uint32_t scope;
        uint32_t carried;
    } const cases[] = {
        {"fe80::1", 3, 3}, {"ff02::1", 5, 5}, {"2001:db8::1", 3, 0}, {"ff05::1", 5, 0}, {"::1", 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const os_ipaddr_t a = addr_of(c.text, 443, c.scope);
        sockaddr_storage ss;
        ASSERT_EQ(os_sockaddr_load(reinterpret_cast<sockaddr*>(&ss), &a), 28);
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        EXPECT_EQ(in6->sin6_family, AF_INET6);
        EXPECT_EQ(ntohs(in6->sin6_port), 443);
        EXPECT_EQ(in6->sin6_scope_id, c.carried);
        in6_addr expect{};
        ASSERT_EQ(inet_pton(AF_INET6, c.text, &expect), 1);
        EXPECT_EQ(memcmp(&in6->sin6_addr, &expect, 16), 0);

        // Saving goes by the same rule.
        sockaddr_in6 raw = *in6;
        // The load may already have dropped the scope, so the original is put back to make the
        // save decide for itself: 2001:db8::1 goes in with 3 and must be saved with 0.
        raw.sin6_scope_id = c.scope;
        os_ipaddr_t back;
        ASSERT_EQ(os_sockaddr_save(&back, reinterpret_cast<const sockaddr*>(&raw)), 28);
        EXPECT_EQ(os_ipaddr_family(&back), 2);
        EXPECT_EQ(os_ipaddr_port(&back), 443);
        EXPECT_EQ(os_ipaddr_ipv6(&back)->scope_id, c.carried);
    }
}

TEST(Sockaddr, RecordsWithoutValueLoadTheAnyAddress) {
    for (int family : {1, 2}) {
        os_ipaddr_t a;
        os_ipaddr_clear(&a);
        os_ipaddr_family_set(&a, family);
        os_ipaddr_port_set(&a, 6688);
        sockaddr_storage ss;
        memset(&ss, 0xAA, sizeof ss);
        const int len = os_sockaddr_load(reinterpret_cast<sockaddr*>(&ss), &a);
        if (family == 1) {
            ASSERT_EQ(len, 16);
            const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
            EXPECT_EQ(in->sin_addr.s_addr, 0u);
            EXPECT_EQ(ntohs(in->sin_port), 6688);
        } else {
            ASSERT_EQ(len, 28);
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
            EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr));
            EXPECT_EQ(ntohs(in6->sin6_port), 6688);
        }
    }
}

// sun_path holds 108 bytes. A path needs one for its terminator, so 107 characters fit; an
// abstract name also needs a leading zero byte, so 106 fit and 107 are refused.
TEST(Sockaddr, LocalPathLimits) {
    LogCapture cap;
    struct Case {
        size_t n;
        int abstract;
        int len;  // 0: refused
    } const cases[] = {
        {107, 0, 110},
        {1, 0, 110},
        {106, 1, static_cast<int>(offsetof(sockaddr_un, sun_path)) + 1 + 106},
        {3, 1, static_cast<int>(offsetof(sockaddr_un, sun_path)) + 1 + 3},
        {107, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + (c.abstract ? " abstract" : ""));
        const std::string name(c.n, 'p');
        const os_ipaddr_t a = unix_of(name, c.abstract);
        sockaddr_storage ss;
        // A path gives the full structure size, 110, however short it is. An abstract name is
        // delimited by the length, so 3 characters give 2 + 1 + 3 = 6.
        ASSERT_EQ(os_sockaddr_load(reinterpret_cast<sockaddr*>(&ss), &a), c.len);
        if (!c.len) continue;
        const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
        EXPECT_EQ(un->sun_family, AF_UNIX);
        // Reading the name as a C string relies on a zero byte after it, even for an abstract
        // name, whose returned length does not count that byte.
        EXPECT_EQ(std::string(un->sun_path + (c.abstract ? 1 : 0)), name);
        if (c.abstract) {
            EXPECT_EQ(un->sun_path[0], '\0');
        }

        os_ipaddr_t back;
        ASSERT_EQ(os_sockaddr_save(&back, reinterpret_cast<const sockaddr*>(&ss)), 110);
        EXPECT_EQ(os_ipaddr_family(&back), 3);
        ASSERT_NE(os_ipaddr_unix(&back), nullptr);
        EXPECT_EQ(os_unixaddr_is_abstract(os_ipaddr_unix(&back)), c.abstract);
        EXPECT_EQ(std::string(os_ipaddr_unix(&back)->path), name);
    }
    EXPECT_TRUE(cap.contains("expr[n < sizeof(addru->sun_path) - 1]: chk_assert failed"));

    // System addresses whose names do not fit are refused when saved.
    cap.clear();
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    memset(un.sun_path, 'q', sizeof un.sun_path);  // 108 characters, no terminator
    os_ipaddr_t a;
    EXPECT_EQ(os_sockaddr_save(&a, reinterpret_cast<const sockaddr*>(&un)), 0);
    EXPECT_TRUE(cap.contains("expr[n < sizeof(addru->sun_path)]: chk_assert failed"));
    un.sun_path[0] = '\0';  // abstract, 107 characters
    EXPECT_EQ(os_sockaddr_save(&a, reinterpret_cast<const sockaddr*>(&un)), 0);
    // Bytes 1 to 106 now hold the name and byte 107 ends it.
    un.sun_path[107] = '\0';  // abstract, 106 characters
    EXPECT_EQ(os_sockaddr_save(&a, reinterpret_cast<const sockaddr*>(&un)), 110);
}

// The two functions test the same pair in opposite order, so the logged expression tells which of
// them refused.
TEST(Sockaddr, NullArgumentsAreRefused) {
    LogCapture cap;
    sockaddr_storage ss{};
    os_ipaddr_t a;
    EXPECT_EQ(os_sockaddr_save(nullptr, reinterpret_cast<sockaddr*>(&ss)), 0);
    EXPECT_EQ(os_sockaddr_load(reinterpret_cast<sockaddr*>(&ss), nullptr), 0);
    EXPECT_EQ(os_sockaddr_save(&a, nullptr), 0);
    EXPECT_TRUE(cap.contains("expr[ipaddr && saddr]: chk_assert failed"));
    EXPECT_TRUE(cap.contains("expr[saddr && ipaddr]: chk_assert failed"));
}

class SockaddrDeath : public ThreadsafeDeathTest {};

// Null arguments are refused with 0, but a family the conversion does not know is fatal. The
// brackets are escaped because the expected message is a regular expression.
TEST_F(SockaddrDeath, UnknownFamiliesAreFatal) {
    os_ipaddr_t none;
    os_ipaddr_clear(&none);
    sockaddr_storage ss{};
    EXPECT_FATAL(os_sockaddr_load(reinterpret_cast<sockaddr*>(&ss), &none), "expr\\[0\\]: assert failed");
    ss.ss_family = AF_APPLETALK;
    EXPECT_FATAL(os_sockaddr_save(&none, reinterpret_cast<sockaddr*>(&ss)), "expr\\[0\\]: assert failed");
}
