// System figures: the processor count and name, the memory figures, and a
// brake that slows a caller down while memory use is high.
#pragma once

#include <cstddef>
#include <cstdint>

// Online processors, else configured processors, else 1; computed once.
uint32_t os_cpu_count();
// "%s [%u Core]" of the "model name" of "/proc/cpuinfo" and os_cpu_count,
// "unkown cpu [%u Core]" without one; computed once (at most 255 bytes).
const char* os_cpu_name();
// The text of os_cpu_name from a "/proc/cpuinfo" text (NULL: none) and a
// processor count, into out. Returns out.
char* os_cpu_name_format(const char* cpuinfo, uint32_t count, char* out, size_t size);
// Physical pages times the page size.
uint64_t os_mem_total();
// "MemAvailable:" of "/proc/meminfo" in bytes; 0 when missing.
uint64_t os_mem_available();
// "%s PS=%u": the total memory measured at the first call, human-readable,
// and the page size (one shared 128-byte text).
const char* os_mem_info_str();
// (total - available) * 100 / total; 0 when the total is 0 or available is
// not below it.
int os_mem_usage();

// State of os_mem_check_usage_sleep; zero it before the first call.
struct os_mem_check_t {
    int32_t max_usage;       // highest usage in percent; 0 or less: 80
    int32_t check_ms;        // interval of the checks; 0 or less: 500
    int32_t log_ms;          // interval of the log lines; 0 or less: 15000
    int32_t reserved;
    uint64_t last_log_ms;    // os_time_ms of the last log line
    uint64_t last_check_ms;  // os_time_ms of the last check
};

// Milliseconds to sleep at usage percent with the given highest usage: 0
// below it, else min(2 * ((usage - highest)^2 + 100), 2000).
int32_t os_mem_pressure_sleep_ms(int usage, int highest);
// Once per check interval: while the memory usage is at or above the highest
// usage, sleeps os_mem_pressure_sleep_ms and logs at debug "mem_usage=%d%%
// sleep %d ms ..." at most once per log interval.
void os_mem_check_usage_sleep(os_mem_check_t* rec);
