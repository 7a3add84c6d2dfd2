// Hardware address lists: from sysfs (fixture trees and the machine, against
// ip's link view) and from the interface table (network namespaces set up
// for the case, and the machine, against ip's address view).
#include "libpal/os/os_mac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libpal/os/posix/net_namespace.h"
#include "libpal/os/posix/sys_root_fixture.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

// Takes over the list and frees it after copying. A null list becomes an empty vector, so tests
// that care about the difference must look at the pointer itself.
std::vector<uint64_t> to_vector(pl_u64_array_t* list) {
    std::vector<uint64_t> v;
    if (!list) return v;
    v.assign(list->data, list->data + list->count);
    pl_u64_array_free(list);
    return v;
}

std::vector<uint64_t> numbers(const std::string& text) {
    std::vector<uint64_t> v;
    for (const auto& line : text_oracle::split_lines(text)) v.push_back(std::stoull(line, nullptr, 16));
    return v;
}

// Five of the nine entries must survive. The loopback's zero, the unparsable text and the missing
// file drop out, and "small" is exactly 0xFFFFFF, which is not above the limit, while "just" at
// 0x1000000 is. The 20-byte address counts by its first six bytes, and the short one is filled
// with zeros to 0x02fc0a000000.
TEST(OsMacListSys, FixtureTreeInDirectoryOrder) {
    SysRootFixture root;
    struct Entry {
        const char* name;
        const char* address;  // NULL: no address file
    } entries[] = {
        {"eth0", "02:fc:00:00:00:01\n"},
        {"lo", "00:00:00:00:00:00\n"},
        {"bad", "zz:zz\n"},
        {"noaddr", nullptr},
        {"ib0", "80:00:02:08:fe:80:00:00:00:00:00:00:00:11:22:33:44:55:66:77\n"},
        {"small", "00:00:00:ff:ff:ff\n"},
        {"just", "00:00:01:00:00:00\n"},
        {"upper", "0A:0B:0C:0D:0E:0F"},
        {"short", "02:fc:0a"},
    };
    for (const Entry& e : entries) {
        if (e.address)
            root.put(std::string("/sys/class/net/") + e.name + "/address", e.address);
        else
            root.mkdir(std::string("/sys/class/net/") + e.name);
    }
    // Python lists the directory in readdir order.
    const std::string script = R"PY(
import os, sys
base = sys.argv[1]
table = {"eth0": 0x02fc00000001, "ib0": 0x80000208fe80, "just": 0x1000000, "upper": 0x0a0b0c0d0e0f,
         "short": 0x02fc0a000000}
for name in os.listdir(base):
    if name in table:
        print("%x" % table[name])
)PY";
    text_oracle::TempDir dir;
    text_oracle::write_file(dir.path() / "order.py", script);
    std::string out;
    ASSERT_TRUE(text_oracle::run_tool("/usr/bin/python3 '" + (dir.path() / "order.py").string() + "' '" +
                                          (root.root() / "sys/class/net").string() + "'",
                                      "", &out));
    const std::vector<uint64_t> expected = numbers(out);
    // Guards against a script that found nothing, since two empty lists would pass the comparison
    // below.
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_EQ(to_vector(os_mac_list_sys()), expected);

    SysRootFixture empty;
    // Checked without to_vector, which would hide whether the result was null or an empty list.
    EXPECT_EQ(os_mac_list_sys(), nullptr);
}

TEST(OsMacListSys, MachineMatchesIpLink) {
    const char* script = R"PY(
import json, subprocess
for link in json.loads(subprocess.run(["ip", "-j", "link"], capture_output=True, text=True).stdout):
    parts = link.get("address", "").split(":")
    if len(parts) < 6:
        continue
    v = int("".join(parts[:6]), 16)
    if v > 0xFFFFFF:
        print("%x" % v)
)PY";
    std::string out;
    ASSERT_TRUE(text_oracle::run_python(script, "", &out));
    std::vector<uint64_t> expected = numbers(out);
    std::vector<uint64_t> got = to_vector(os_mac_list_sys());
    // Directory order and ip's order need not agree, so both sides are sorted and only the
    // contents are compared, duplicates included.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
}

// The hardware addresses of the interfaces that are up, have an IPv4
// address and a number above 0xFFFFFF, one per address, in ip's order.
constexpr const char* kAll2Script = R"PY(
import json, subprocess
for link in json.loads(subprocess.run(["ip", "-j", "addr"], capture_output=True, text=True).stdout):
    if "UP" not in link.get("flags", []):
        continue
    parts = link.get("address", "").split(":")
    v = int("".join(parts[:6]), 16) if len(parts) >= 6 else 0
    for a in link.get("addr_info", []):
        if a.get("family") == "inet" and v > 0xFFFFFF:
            print("%x" % v)
)PY";

// Of the interfaces with an IPv4 address, v1 is left out because it is never brought up, and lo
// because its hardware address is zero. That leaves v0 and w1, expected in the reverse of ip's
// order. The logged count of 4 covers lo, v0, v1 and w1; w0 has no address.
TEST(OsMacGetAll2, NamespaceInterfacesFromLastToFirst) {
    const char* setup =
        "ip link set lo up && "
        "ip link add v0 type veth peer name v1 && ip link set v0 address 02:11:22:33:44:55 up && "
        "ip addr add 10.9.8.7/24 dev v0 && ip link set v1 address 02:66:77:88:99:aa && "
        "ip addr add 10.9.8.8/24 dev v1 && "
        "ip link add w0 type veth peer name w1 && ip link set w1 address 02:00:00:00:00:02 up && "
        "ip addr add 10.9.7.1/24 dev w1";
    std::vector<uint64_t> got;
    std::string oracle, log;
    // The script has to run inside the callback too, so that ip sees the same interfaces as the
    // call under test. Results are stored in outer variables and compared after the namespace run
    // has ended.
    const std::string why = run_in_net_namespace(setup, [&] {
        LogCapture cap;
        got = to_vector(os_mac_get_all2());
        log = cap.text();
        EXPECT_TRUE(text_oracle::run_python(kAll2Script, "", &oracle));
    });
    // A non-empty return value carries the reason the namespace run failed, which skips the test
    // instead of failing it.
    if (!why.empty()) GTEST_SKIP() << why;
    std::vector<uint64_t> expected = numbers(oracle);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    // Fixed values back up the script: if both sides came out empty, the comparison above would
    // still pass.
    EXPECT_EQ(got, (std::vector<uint64_t>{0x020000000002, 0x021122334455}));
    for (const char* line : {"interface num is intrface=4", "net device v1", "interface status is DOWN",
                             "interface status is UP", "ip=10.9.8.7", "02:11:22:33:44:55"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    // No interface with an IPv4 address: no list.
    bool called = false;
    pl_u64_array_t* none = nullptr;
    const std::string why2 = run_in_net_namespace("", [&] {
        none = os_mac_get_all2();
        called = true;
    });
    // The first namespace run worked if this point is reached, so a failure here is an error and
    // not a reason to skip.
    ASSERT_TRUE(why2.empty()) << why2;
    EXPECT_TRUE(called);
    EXPECT_EQ(none, nullptr);
    pl_u64_array_free(none);
}

// An interface with two IPv4 addresses appears twice on both sides, and sorting keeps such
// repeats. Order is left to the namespace test. If nothing qualifies, a null list becomes an empty
// vector and matches the script's empty output.
TEST(OsMacGetAll2, MachineMatchesIpAddr) {
    std::string oracle;
    ASSERT_TRUE(text_oracle::run_python(kAll2Script, "", &oracle));
    std::vector<uint64_t> expected = numbers(oracle);
    pl_u64_array_t* list = os_mac_get_all2();
    std::vector<uint64_t> got = to_vector(list);
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
}

}  // namespace
