// Reports processor count and name, physical memory and its use in percent, and slows a caller
// down while memory is short. The processor facts and the memory description are worked out on
// first use and kept in function statics, while the memory figures are read afresh on each call.
// os_mem_check_usage_sleep joins the parts: it limits how often usage is read, turns the
// percentage into a delay and sleeps in the calling thread.
#define LOG_TAG "pal"
#include "libpal/os/os_cpu_mem.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_fd.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/str_size.h"

namespace {

constexpr size_t kCpuNameSize = 256;
constexpr size_t kMemInfoSize = 128;
constexpr int kDefaultMaxUsage = 80;
constexpr int kDefaultCheckMs = 500;
constexpr int kDefaultLogMs = 15000;
constexpr int kMaxSleepMs = 2000;

uint32_t count_cpus() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) n = sysconf(_SC_NPROCESSORS_CONF);
    return n < 1 ? 1 : static_cast<uint32_t>(n);
}

uint64_t page_size() {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<uint64_t>(n) : 4096;
}

}  // namespace

uint32_t os_cpu_count() {
    // Initialised once, even with several threads calling; processors brought online later do not
    // change the result.
    static const uint32_t count = count_cpus();
    return count;
}

char* os_cpu_name_format(const char* cpuinfo, uint32_t count, char* out, size_t size) {
    char model[kCpuNameSize];
    if (cpuinfo && str_get_key_val(cpuinfo, "\n", ':', "model name", model, sizeof model) == 0 && model[0])
        str_sprintf_s2(out, size, "%s [%u Core]", model, count);
    else
        str_sprintf_s2(out, size, "unkown cpu [%u Core]", count);
    return out;
}

const char* os_cpu_name() {
    static char name[kCpuNameSize];
    // The initialiser fills the static buffer exactly once, so callers share one pointer that
    // stays valid and must not be freed.
    static const char* const text = [] {
        char* info = os_cat("/proc/cpuinfo");
        os_cpu_name_format(info, os_cpu_count(), name, sizeof name);
        os_free(info);
        return name;
    }();
    return text;
}

uint64_t os_mem_total() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    return pages > 0 ? static_cast<uint64_t>(pages) * page_size() : 0;
}

uint64_t os_mem_available() {
    FILE* f = os_fopen("/proc/meminfo", "r");
    if (!f) return 0;
    uint64_t result = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        unsigned long long kb = 0;
        if (sscanf(line, "MemAvailable: %llu", &kb) == 1) {
            // The kernel gives this figure in units of 1024 bytes, so a line with 2048 yields
            // 2097152.
            result = static_cast<uint64_t>(kb) * 1024;
            break;
        }
    }
    fclose(f);
    return result;
}

const char* os_mem_info_str() {
    static char info[kMemInfoSize];
    static const char* const text = [] {
        char total[32];
        str_human_size_buf(os_mem_total(), 0, total, sizeof total);
        str_sprintf_s2(info, sizeof info, "%s PS=%u", total, static_cast<unsigned>(page_size()));
        return info;
    }();
    return text;
}

int os_mem_usage() {
    const uint64_t total = os_mem_total();
    const uint64_t avail = os_mem_available();
    // Both values are unsigned, so this test also keeps the subtraction below from wrapping,
    // besides avoiding a division by zero.
    if (total == 0 || avail >= total) return 0;
    // The division rounds down: 16000 total with 3000 available gives 81, not 81.25.
    return static_cast<int>((total - avail) * 100 / total);
}

int32_t os_mem_pressure_sleep_ms(int usage, int highest) {
    if (usage < highest) return 0;
    const int64_t over = static_cast<int64_t>(usage) - highest;
    // The delay grows with the square of the excess: with highest 80, usage 80 gives 200 ms, 90
    // gives 400 and 100 gives 1000. The cap is reached at 30 points over.
    return static_cast<int32_t>(std::min<int64_t>(2 * (over * over + 100), kMaxSleepMs));
}

void os_mem_check_usage_sleep(os_mem_check_t* rec) {
    // Settings of zero or less are replaced in the record itself, so a caller may leave them zero.
    if (rec->max_usage <= 0) rec->max_usage = kDefaultMaxUsage;
    if (rec->check_ms <= 0) rec->check_ms = kDefaultCheckMs;
    if (rec->log_ms <= 0) rec->log_ms = kDefaultLogMs;
    const uint64_t now = os_time_ms();
    if (now - rec->last_check_ms < static_cast<uint64_t>(rec->check_ms)) return;
    // Stamped before the sleep, so the delay counts towards the interval: after a 200 ms sleep
    // with check_ms 500, the next reading is due about 300 ms later.
    rec->last_check_ms = now;
    const int usage = os_mem_usage();
    if (usage < rec->max_usage) return;
    const int32_t ms = os_mem_pressure_sleep_ms(usage, rec->max_usage);
    os_msleep(ms);
    const uint64_t after = os_time_ms();
    if (after - rec->last_log_ms >= static_cast<uint64_t>(rec->log_ms)) {
        log_debug("mem_usage=%d%% sleep %d ms ...", usage, ms);
        rec->last_log_ms = after;
    }
}
