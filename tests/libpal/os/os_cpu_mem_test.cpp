/*
 * Checks the processor and memory queries of libpal against independent sources: getconf, awk over
 * /proc/meminfo, and a Python reading of /proc/cpuinfo. The shell figures come through one
 * number-parsing helper, while the text formatter and the sleep-time rule are driven by tables of
 * fixed input. The periodic check is tested through the record it updates, since its timestamp
 * shows whether a call did any work.
 */
#include "libpal/os/os_cpu_mem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "libpal/basic/os_time.h"
#include "libpal/utils/str_size.h"
#include "support/text_oracle.h"

namespace {

// Parses the leading decimal number of the command's output. strtoull gives 0 for output without
// digits, and a failed run is recorded without stopping the test, so callers that divide by the
// result or compare against it must rule out 0 themselves.
uint64_t tool_number(const std::string& cmd) {
    std::string out;
    EXPECT_TRUE(text_oracle::run_tool(cmd, "", &out)) << cmd;
    return std::strtoull(out.c_str(), nullptr, 10);
}

TEST(CpuMem, ProcessorsMatchGetconfAndCpuinfo) {
    EXPECT_EQ(os_cpu_count(), tool_number("getconf _NPROCESSORS_ONLN"));
    const char* script = R"PY(
import sys
count = sys.stdin.read().strip()
name = None
for line in open("/proc/cpuinfo"):
    key, sep, value = line.partition(":")
    if sep and key.strip() == "model name":
        name = value.strip()
        break
print(f"{name} [{count} Core]" if name else f"unkown cpu [{count} Core]")
)PY";
    std::string out;
    ASSERT_TRUE(text_oracle::run_python(script, std::to_string(os_cpu_count()), &out));
    EXPECT_EQ(std::string(os_cpu_name()) + "\n", out);
    // Compares the two pointers, not the text.
    EXPECT_EQ(os_cpu_name(), os_cpu_name());  // kept
}

TEST(CpuMem, CpuNameFromText) {
    struct Case {
        const char* cpuinfo;
        uint32_t count;
        const char* name;
    };
    const Case cases[] = {
        {"processor\t: 0\nmodel name\t: Foo CPU @ 2.00GHz\nflags\t\t: fpu\n", 2, "Foo CPU @ 2.00GHz [2 Core]"},
        {"processor\t: 0\nBogoMIPS\t: 50.00\n", 4, "unkown cpu [4 Core]"},
        {"model name\t:   \n", 1, "unkown cpu [1 Core]"},
        {nullptr, 4, "unkown cpu [4 Core]"},
    };
    for (const Case& c : cases) {
        char out[256];
        EXPECT_STREQ(os_cpu_name_format(c.cpuinfo, c.count, out, sizeof out), c.name);
    }
}

TEST(CpuMem, MemoryFiguresMatchGetconfAndMeminfo) {
    const uint64_t total = tool_number("getconf _PHYS_PAGES") * tool_number("getconf PAGESIZE");
    EXPECT_EQ(os_mem_total(), total);

    const uint64_t avail = os_mem_available();
    const uint64_t expected =
        tool_number("awk '/^MemAvailable:/ {print $2}' /proc/meminfo") * 1024;
    // With 0 here the 5 % allowance below would be 0 as well, and no unsigned difference is less
    // than 0.
    ASSERT_GT(expected, 0u);
    // The figure moves while the test runs: within 5 % of the tool's.
    EXPECT_LT(avail > expected ? avail - expected : expected - avail, expected / 20);

    const int usage = os_mem_usage();
    EXPECT_GE(usage, 0);
    EXPECT_LE(usage, 100);
    // Both figures are unsigned, so total - avail would wrap if avail were the larger.
    if (avail < total) {
        const int from_figures = static_cast<int>((total - avail) * 100 / total);
        EXPECT_LE(std::abs(usage - from_figures), 2);
    }

    char human[32];
    str_human_size_buf(total, 0, human, sizeof human);
    EXPECT_EQ(std::string(os_mem_info_str()),
              std::string(human) + " PS=" + std::to_string(tool_number("getconf PAGESIZE")));
}

TEST(CpuMem, PressureSleep) {
    struct Case {
        int usage;
        int highest;
        int32_t ms;
    };
    // The rows fit 200 + 2 * d * d for d points over the limit: 1 over gives 202, 10 over gives
    // 400, and 50 over would give 5200 but stops at 2000. Exactly at the limit already costs 200.
    const Case cases[] = {{79, 80, 0}, {80, 80, 200}, {81, 80, 202}, {90, 80, 400}, {100, 50, 2000}, {0, 0, 200}};
    for (const Case& c : cases)
        EXPECT_EQ(os_mem_pressure_sleep_ms(c.usage, c.highest), c.ms) << c.usage << " " << c.highest;
}

TEST(CpuMem, CheckRunsOncePerInterval) {
    os_mem_check_t rec = {};
    rec.max_usage = 101;  // never reached: no sleep
    os_mem_check_usage_sleep(&rec);
    EXPECT_EQ(rec.check_ms, 500);
    EXPECT_EQ(rec.log_ms, 15000);
    EXPECT_EQ(rec.max_usage, 101);
    const uint64_t first = rec.last_check_ms;
    EXPECT_GT(first, 0u);
    os_mem_check_usage_sleep(&rec);  // within the interval: nothing happens
    EXPECT_EQ(rec.last_check_ms, first);

    os_mem_check_t defaults = {};
    defaults.last_check_ms = os_time_ms();  // just checked
    os_mem_check_usage_sleep(&defaults);
    // The default limit is filled in even when the interval has not yet passed.
    EXPECT_EQ(defaults.max_usage, 80);
}

}  // namespace
