/*
 * Converts between second counts and calendar fields through the C library, with results in caller
 * or per-thread storage instead of the library's shared record.
 */
#include "libpal/os/os_localtime.h"

#include <cstring>

#include "libpal/basic/os_time.h"

struct tm* os_localtime(int64_t t) {
    thread_local struct tm result;
    const time_t secs = static_cast<time_t>(t);
    return localtime_r(&secs, &result);
}

int64_t os_mktime(struct tm* tm) { return static_cast<int64_t>(mktime(tm)); }

int64_t os_timegm(struct tm* tm) { return static_cast<int64_t>(timegm(tm)); }

uint32_t os_local_date_packed() {
    const time_t now = static_cast<time_t>(os_time_sec());
    struct tm tm;
    if (!localtime_r(&now, &tm)) return 0;
    // The fields do not overlap, so later dates compare greater: 15 March 2024 has year 124, month
    // 2 and day 15, giving 0x7C020F.
    return (static_cast<uint32_t>(tm.tm_year) << 16) | (static_cast<uint32_t>(tm.tm_mon) << 8) |
           static_cast<uint32_t>(tm.tm_mday);
}

int os_get_local_systime(os_systime_t* out) {
    // Zeroed first, so that both failure returns leave a cleared record.
    memset(out, 0, sizeof *out);
    os_timespec_t now;
    if (os_clock_gettime(OS_CLOCK_REALTIME, &now) != 0) return -1;
    const time_t secs = static_cast<time_t>(now.sec);
    struct tm tm;
    if (!localtime_r(&secs, &tm)) return -1;
    out->year = static_cast<uint16_t>(tm.tm_year + 1900);
    out->month = static_cast<uint16_t>(tm.tm_mon + 1);
    out->day_of_week = static_cast<uint16_t>(tm.tm_wday);
    out->day = static_cast<uint16_t>(tm.tm_mday);
    out->hour = static_cast<uint16_t>(tm.tm_hour);
    out->minute = static_cast<uint16_t>(tm.tm_min);
    out->second = static_cast<uint16_t>(tm.tm_sec);
    // The division truncates, so 999999999 ns gives 999 and never 1000.
    out->milliseconds = static_cast<uint16_t>(now.nsec / 1000000);
    return 0;
}
