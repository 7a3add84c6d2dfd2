/*
 * Checks lookups from name to address and back on os_ipaddr_t values. A forward lookup starts from
 * an address that is cleared and given its family and port, and the result is compared as text.
 * The reverse lookup takes its expected name from Python's socket module on the same machine, so
 * it holds whatever the host calls 127.0.0.1.
 */
#include "libpal/os/posix/addrinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

std::string text_of(const os_ipaddr_t& a) {
    char buf[OS_UNIXADDR_CSTR_MAXN];
    return os_ipaddr_cstr(&a, buf, sizeof buf);
}

}  // namespace

TEST(Addrinfo, ResolvesLocalhostAndNumericTexts) {
    struct Case {
        const char* name;
        // 1 asks for IPv4 and 2 for IPv6; with 0 the text decides, so "::1" still gives an IPv6
        // address.
        int family;
        uint16_t port;
        const char* expect;  // nullptr: any loopback address
    } const cases[] = {
        {"localhost", 1, 6688, "127.0.0.1:6688"},
        {"127.0.0.1", 0, 80, "127.0.0.1:80"},
        {"::1", 2, 443, "[0000:0000:0000:0000:0000:0000:0000:0001]:443"},
        {"::1", 0, 0, "[0000:0000:0000:0000:0000:0000:0000:0001]:0"},
        {"192.0.2.7", 0, 0, "192.0.2.7:0"},  // numeric: no lookup
        {"localhost", 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        os_ipaddr_t a;
        os_ipaddr_clear(&a);
        os_ipaddr_family_set(&a, c.family);
        os_ipaddr_port_set(&a, c.port);
        ASSERT_EQ(os_addrinfo_addr(c.name, &a), 1);
        if (c.expect) {
            EXPECT_EQ(text_of(a), c.expect);
        } else {
            EXPECT_TRUE(os_ipaddr_ip_is_loopback(&a)) << text_of(a);
            EXPECT_EQ(os_ipaddr_port(&a), 0);
        }
    }
}

TEST(Addrinfo, FailuresAreSilent) {
    LogCapture cap;
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    os_ipaddr_family_set(&a, 1);
    EXPECT_EQ(os_addrinfo_addr("1.2.3.4.5.6", &a), 0);
    EXPECT_EQ(cap.text(), "");  // nothing logged
    // A null name breaks a precondition, which is logged, so this call must follow the empty-log
    // check.
    EXPECT_EQ(os_addrinfo_addr(nullptr, &a), 0);
    EXPECT_TRUE(cap.contains("expr[name && addr]: chk_assert failed"));
}

TEST(Addrinfo, ReverseLookupAsTheSystemResolver) {
    std::string oracle;
    ASSERT_TRUE(text_oracle::run_python(
        "import socket\nprint(socket.getnameinfo(('127.0.0.1', 0), socket.NI_NAMEREQD)[0])\n", "", &oracle));
    while (!oracle.empty() && oracle.back() == '\n') oracle.pop_back();
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    ASSERT_TRUE(os_ipaddr_set(&a, "127.0.0.1", 0, 1));
    char name[256];
    ASSERT_EQ(os_addrinfo_name(&a, name, sizeof name), name);
    EXPECT_EQ(std::string(name), oracle);

    LogCapture cap;
    EXPECT_EQ(os_addrinfo_name(&a, name, 0), nullptr);
    EXPECT_TRUE(cap.contains("expr[addr && name && maxn]: chk_assert failed"));
}
