// Interface addresses: the active address and the listing, against ip's
// JSON view of the same interfaces, on the machine and in network
// namespaces set up for the case.
#include "libpal/os/posix/os_adapter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "libpal/os/file_test_util.h"
#include "libpal/os/posix/net_namespace.h"
#include "support/text_oracle.h"

namespace {

// The first IPv4 address other than 127.0.0.1 in ip's order; empty when none.
constexpr const char* kActiveIpScript = R"PY(
import json, subprocess
links = json.loads(subprocess.run(["ip", "-j", "addr"], capture_output=True, text=True).stdout)
for link in links:
    for a in link.get("addr_info", []):
        if a.get("family") == "inet" and a.get("local") != "127.0.0.1":
            print(a["local"])
            raise SystemExit(0)
)PY";

// Asks ip from the calling thread, so inside run_in_net_namespace it sees that namespace. The
// check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::string oracle_active_ip() {
    std::string out;
    EXPECT_TRUE(text_oracle::run_python(kActiveIpScript, "", &out));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(OsAdapterGetActiveIp, MatchesIpAddr) {
    const std::string expected = oracle_active_ip();
    // Filled beforehand so that the failure branch proves the call empties the buffer.
    char ip[64] = "x";
    if (expected.empty()) {
        EXPECT_EQ(os_adapter_get_active_ip(ip, sizeof ip), -1);
        EXPECT_STREQ(ip, "");
        return;
    }
    ASSERT_EQ(os_adapter_get_active_ip(ip, sizeof ip), 0);
    EXPECT_EQ(ip, expected);
    char small[4];
    EXPECT_EQ(os_adapter_get_active_ip(small, sizeof small), -1);
}

TEST(OsAdapterGetActiveIp, NamespacesWithAndWithoutAnAddress) {
    struct Case {
        const char* setup;
        int rc;
        const char* ip;
    } cases[] = {
        {"ip link set lo up", -1, ""},
        {"ip link set lo up && ip -6 addr add fd00::5/64 dev lo", -1, ""},
        {"ip -6 addr add fd00::5/64 dev lo && ip addr add 10.9.8.7/32 dev lo && ip link set lo up", 0, "10.9.8.7"},
        {"ip link add v0 type veth peer name v1 && ip addr add 192.0.2.9/24 dev v1", 0, "192.0.2.9"},
    };
    for (const Case& c : cases) {
        // No case expects 99 or "x", so a call that leaves them untouched cannot pass.
        int rc = 99;
        char ip[64] = "x";
        std::string expected;
        const std::string why = run_in_net_namespace(c.setup, [&] {
            // Both views are taken on the namespace's thread; outside it they would describe the
            // machine's network. The thread is joined before the results are compared.
            rc = os_adapter_get_active_ip(ip, sizeof ip);
            expected = oracle_active_ip();
        });
        if (!why.empty()) GTEST_SKIP() << why;
        EXPECT_EQ(rc, c.rc) << c.setup;
        EXPECT_STREQ(ip, c.ip) << c.setup;
        // The oracle is held to the table too, so a fault shared by it and the library does not
        // pass as agreement.
        EXPECT_EQ(expected, c.ip) << c.setup;
    }
}

// What os_adapter_show prints, read back from a file that stood in for the
// standard output.
std::string captured_show(int* rc) {
    text_oracle::TempDir dir;
    const std::string path = (dir.path() / "out").string();
    // Text already buffered would otherwise be written to the file and be read as part of the
    // listing.
    fflush(stdout);
    // Descriptor 1 belongs to the whole process, not to the thread, so the original is kept to be
    // put back.
    const int saved = dup(1);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 1);
    close(fd);
    *rc = os_adapter_show();
    // The listing must leave the buffer while descriptor 1 is still the file; after the next dup2
    // it would go to the real output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return file_test::read_file(path);
}

// The entries of the listing as ip sees them: one per link (AF_PACKET) and
// one per address with its numeric text, link-local IPv6 addresses with
// their interface; each entry is its one or two lines.
constexpr const char* kShowScript = R"PY(
import json, subprocess
def ip(*args):
    return json.loads(subprocess.run(["ip", "-j"] + list(args), capture_output=True, text=True).stdout)
for link in ip("link"):
    print("%-8s AF_PACKET (17)" % link["ifname"])
for link in ip("addr"):
    for a in link.get("addr_info", []):
        if a["family"] == "inet":
            print("%-8s AF_INET (2)|\t\taddress: <%s>" % (a.get("label", link["ifname"]), a["local"]))
        elif a["family"] == "inet6":
            addr = a["local"] + ("%" + link["ifname"] if a.get("scope") == "link" else "")
            print("%-8s AF_INET6 (10)|\t\taddress: <%s>" % (link["ifname"], addr))
)PY";

// Splits a listing into entries (a header line and its address line).
std::vector<std::string> show_entries(const std::string& text) {
    std::vector<std::string> entries;
    for (const std::string& line : text_oracle::split_lines(text)) {
        // rfind from position 0 is a prefix test. An address line joins the header before it with
        // "|", the form the oracle script prints, so oracle lines pass through unchanged.
        if (line.rfind("\t\taddress: ", 0) == 0 && !entries.empty())
            entries.back() += "|" + line;
        else
            entries.push_back(line);
    }
    // Order is not compared, but a missing or repeated entry still shows.
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(OsAdapterShow, ListsWhatIpLists) {
    // The label makes an entry named lo:1 instead of its link's name, and nodad skips duplicate
    // address detection for the IPv6 address.
    const char* setup =
        "ip link set lo up && ip addr add 10.9.8.7/32 dev lo label lo:1 && "
        "ip link add v0 type veth peer name v1 && ip addr add 192.0.2.9/24 dev v1 && "
        "ip -6 addr add fd00::9/64 dev v1 nodad";
    int rc = 99;
    std::string shown, oracle;
    const std::string why = run_in_net_namespace(setup, [&] {
        shown = captured_show(&rc);
        EXPECT_TRUE(text_oracle::run_python(kShowScript, "", &oracle));
    });
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(rc, 0);
    const auto entries = show_entries(shown);
    EXPECT_EQ(entries, show_entries(oracle)) << shown;
    // A fixed entry, so that two empty listings cannot pass as equal. The name is padded to 8
    // columns and followed by a space, hence five spaces after lo:1.
    EXPECT_NE(std::find(entries.begin(), entries.end(), "lo:1     AF_INET (2)|\t\taddress: <10.9.8.7>"),
              entries.end())
        << shown;

    // The machine's own interfaces.
    shown = captured_show(&rc);
    // This thread never left the machine's network, so the same comparison now covers the real
    // interfaces.
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(text_oracle::run_python(kShowScript, "", &oracle));
    EXPECT_EQ(show_entries(shown), show_entries(oracle));
}

// Every address ip lists, loopback and link-local included, in ip's text.
TEST(OsAdapterWalkAddrs, GivesWhatIpLists) {
    std::string oracle;
    ASSERT_TRUE(text_oracle::run_python(R"PY(
import json, subprocess
links = json.loads(subprocess.run(["ip", "-j", "addr"], capture_output=True, text=True).stdout)
for link in links:
    for a in link.get("addr_info", []):
        if a.get("family") in ("inet", "inet6"):
            print(a["local"])
)PY",
                                        "", &oracle));
    std::vector<std::string> want, got;
    // Takes only text ended by a newline, as print leaves it: "a\nb\n" gives "a" and "b", with no
    // empty last entry.
    for (size_t at = 0, nl; (nl = oracle.find('\n', at)) != std::string::npos; at = nl + 1)
        want.push_back(oracle.substr(at, nl - at));
    ASSERT_EQ(os_adapter_walk_addrs(
                  [](void* arg, int family, const void* addr) {
                      // Long enough for either family's text with its terminator.
                      char text[INET6_ADDRSTRLEN];
                      if (inet_ntop(family, addr, text, sizeof text))
                          static_cast<std::vector<std::string>*>(arg)->push_back(text);
                  },
                  &got),
              0);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    // Sorted lists rather than sets, so an address that two interfaces share must be given twice.
    EXPECT_EQ(got, want);
    // Unlike the active address, the walk must not pass over 127.0.0.1.
    EXPECT_NE(std::find(got.begin(), got.end(), "127.0.0.1"), got.end());
}

}  // namespace
