// Time stamps as text: ten numbered layouts for printing (log prefixes,
// report and file-name stamps, ISO 8601), three that read back, the start
// dates of named ranges and elapsed-time texts.
//
// Layouts (year in full, month 1-12; ms = ns / 1000000, us = ns / 1000):
//   0 "%04d-%02d-%02d %02d:%02d:%02d"          5 "%02d:%02d:%02d.%03d"
//   1 "%04d-%02d-%02d %02d:%02d:%02d.%03d"     6 "%04d%02d%02d%02d%02d%02d"
//   2 "%04d-%02d-%02d %02d:%02d:%02d.%06d"     7 "%04d%02d%02d%02d%02d%02d%03d"
//   3 "%04d-%02d-%02d %02d:%02d:%02d.%09d"     8 "%04d%02d%02d%02d%02d%02d%06d"
//   4 "%02d:%02d:%02d"                         9 "%04d-%02d-%02dT%02d:%02d:%02dZ"
// Layout 9 names UTC: the functions that convert a time stamp print it from
// the UTC time; the others print local time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "libpal/basic/os_time.h"

enum {
    OS_TIME_LAYOUT_DATE_TIME = 0,
    OS_TIME_LAYOUT_DATE_TIME_MS = 1,
    OS_TIME_LAYOUT_DATE_TIME_US = 2,
    OS_TIME_LAYOUT_DATE_TIME_NS = 3,
    OS_TIME_LAYOUT_TIME = 4,
    OS_TIME_LAYOUT_TIME_MS = 5,
    OS_TIME_LAYOUT_COMPACT = 6,
    OS_TIME_LAYOUT_COMPACT_MS = 7,
    OS_TIME_LAYOUT_COMPACT_US = 8,
    OS_TIME_LAYOUT_ISO_UTC = 9,
};

// Prints tm (and *nsec, 0 when nsec is NULL) in the layout with the strict
// print (a text that does not fit empties out, logged). Any other layout
// logs "invalid type=%d" and leaves out as it was. Returns out.
char* os_get_time_type2(const struct tm* tm, const uint32_t* nsec, int layout, char* out, size_t size);
// out emptied, then the time stamp in the layout: local time, UTC for
// layout 9. out stays empty when the conversion fails. Returns out.
char* os_get_time_str_ts(const os_timespec_t* ts, int layout, char* out, size_t size);
// The same with the UTC time for every layout.
char* os_get_time_str_utc(const os_timespec_t* ts, int layout, char* out, size_t size);
// The current wall-clock time through os_get_time_str_ts.
char* os_get_time_str(int layout, char* out, size_t size);
// The two above into a 64-byte buffer of the calling thread, one for each
// function; the next call of the same function in the thread overwrites it.
const char* os_get_time_str_ts_static(const os_timespec_t* ts, int layout);
const char* os_get_time_str_static(int layout);
// Layout 0 of {secs, 0}; an empty result becomes "0000-00-00 00:00:00".
char* os_time_secs_str(uint64_t secs, char* out, size_t size);
// os_time_secs_str into a 24-byte buffer of the calling thread.
const char* os_time_secs_str_tls(uint64_t secs);

// Reads a text of layout 0, 6 or 9 into tm (fields the text of layouts 0
// and 6 lacks keep what tm held, or read as 0); 0, or -1 for another layout
// or a layout 9 text that is incomplete or has a bad zone. A layout 9 text
// with a zone ("Z", "+hh:mm", "-hhmm"; a fraction of seconds before it is
// skipped) leaves the UTC time of the instant it names in tm; without a
// zone the fields stay as written (tm_isdst -1).
int os_time_parse(const char* text, int layout, struct tm* tm);
// Seconds of the text: the fields read as local time (os_time_parse_local)
// or as UTC (os_time_parse_utc); a layout 9 text that names its zone gives
// the instant it names with both. 0 when the text cannot be read.
int64_t os_time_parse_local(const char* text, int layout);
int64_t os_time_parse_utc(const char* text, int layout);
int64_t os_time_parse_layout0(const char* text);

// The local date of now minus the named range as "%04d-%02d-%02d": "today"
// (0 s), "last_week" (7 days), "last_mon" (30 days), "last_year" (365 days);
// "0000-00-00" when the local time cannot be had. Any other name leaves out
// unchanged. Returns out.
char* os_get_date_range_str(const char* name, char* out, size_t size);
// "%d.%06u": seconds and microseconds elapsed since start (an os_time_us
// value); a start in the future counts as no time. Returns out.
char* os_elapsed_us_str(uint64_t start_us, char* out, size_t size);
