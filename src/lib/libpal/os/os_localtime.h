// Conversions between the clock and the calendar: local and UTC broken-down
// times, their second counts, today's packed date and the local calendar
// record. Every conversion is re-entrant (localtime_r / gmtime_r).
#pragma once

#include <cstdint>
#include <ctime>

// Calendar record of os_get_local_systime.
struct os_systime_t {
    uint16_t year;          // four digits
    uint16_t month;         // 1-12
    uint16_t day_of_week;   // 0 Sunday to 6
    uint16_t day;           // day of the month, 1-31
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
};

// Local broken-down time of the seconds t in a record of the calling thread
// (each thread has its own; the next call of the thread overwrites it), or
// NULL when t cannot be converted.
struct tm* os_localtime(int64_t t);
// Seconds of a local / a UTC broken-down time; -1 when it cannot be
// converted. os_mktime normalises the record like mktime(3).
int64_t os_mktime(struct tm* tm);
int64_t os_timegm(struct tm* tm);
// Today's local date: years since 1900 in bits 16 and up, the month counted
// from 0 in bits 8-15, the day of the month in bits 0-7; 0 when the local
// time cannot be had.
uint32_t os_local_date_packed();
// The real-time clock as local calendar time; the millisecond is the
// nanosecond part / 1000000. 0, or -1 (out zeroed) when the clock or the
// conversion fails.
int os_get_local_systime(os_systime_t* out);
