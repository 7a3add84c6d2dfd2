// Turns time stamps into text and text back into seconds or broken-down time. The functions that
// print a time stamp go through time_str_ts, which picks UTC or local time and hands the fields to
// os_get_time_type2, where the formats live. The reading functions share time_parse, whose zoned
// flag tells time_parse_secs whether the fields have already been moved to UTC. The one state kept
// between calls is the per-thread buffers of the functions that return const char*.
#define LOG_TAG "pal"
#include "libpal/os/os_time_str.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/os/os_localtime.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/value/str_num.h"

namespace {

// The longest usual text, layout 3, takes 29 characters and the terminator.
constexpr size_t kStaticSize = 64;
// Layout 0 needs 19 characters and the terminator for a four-digit year; 24 bytes leave room for
// years of up to eight digits.
constexpr size_t kSecsTlsSize = 24;

// Broken-down time of the seconds: UTC or local.
bool to_tm(int64_t secs, bool utc, struct tm* tm) {
    const time_t t = static_cast<time_t>(secs);
    // The _r variants fill the caller's record, so threads do not share a result. They return NULL
    // when the year does not fit an int.
    return (utc ? gmtime_r(&t, tm) : localtime_r(&t, tm)) != nullptr;
}

// ts must not be NULL. Emptying out first makes "" the sign of a failed conversion, which
// os_time_secs_str relies on.
char* time_str_ts(const os_timespec_t* ts, int layout, char* out, size_t size, bool utc) {
    if (!out || size == 0) return out;
    out[0] = '\0';
    struct tm tm;
    if (!to_tm(ts->sec, utc, &tm)) return out;
    const uint32_t nsec = static_cast<uint32_t>(ts->nsec);
    return os_get_time_type2(&tm, &nsec, layout, out, size);
}

// The zone of a layout 9 text at p: offset in seconds into *offset; 1 zone
// found, 0 no zone, -1 a bad zone.
int parse_zone(const char* p, int* offset) {
    // The digits of the fraction are passed over and not kept: ".250Z" reads as "Z".
    if (*p == '.') {
        p++;
        while (isdigit(static_cast<unsigned char>(*p))) p++;
    }
    if (*p == 'Z' || *p == 'z') {
        *offset = 0;
        return 1;
    }
    // Any other character, the end of the text included, counts as no zone and is no error.
    if (*p != '+' && *p != '-') return 0;
    const int sign = *p == '-' ? -1 : 1;
    const char* q = p + 1;
    int hours = 0;
    int minutes = 0;
    int n;
    // The tests run left to right, so a short text is never read past its terminator. "+05:30"
    // takes the colon form and gives 5 * 3600 + 30 * 60 = 19800; "-0800" is split into two digits
    // each and gives -28800.
    if (q[0] && q[1] && q[2] == ':')
        n = sscanf(q, "%d:%d", &hours, &minutes);
    else
        n = sscanf(q, "%2d%2d", &hours, &minutes);
    // Both numbers are required, so "+02" and "+5:30" are refused: each yields only one.
    if (n < 2 || hours < 0 || hours > 14 || minutes < 0 || minutes > 59) return -1;
    *offset = sign * (hours * 3600 + minutes * 60);
    return 1;
}

// Moves calendar numbers to the base of struct tm (2024 becomes 124, May becomes 4). The -1 leaves
// it to a local-time conversion to find out whether daylight saving time applies.
void common_end(struct tm* tm) {
    tm->tm_year -= 1900;
    tm->tm_mon -= 1;
    tm->tm_isdst = -1;
}

// os_time_parse; *zoned tells whether a layout 9 text named its zone.
int time_parse(const char* text, int layout, struct tm* tm, bool* zoned) {
    *zoned = false;
    if (!text || !tm) return -1;
    switch (layout) {
    case OS_TIME_LAYOUT_DATE_TIME:
        // A text with only a date leaves the time fields alone; time_parse_secs starts from a
        // zeroed tm, so there it reads as midnight.
        sscanf(text, "%d-%d-%d %d:%d:%d", &tm->tm_year, &tm->tm_mon, &tm->tm_mday, &tm->tm_hour, &tm->tm_min,
               &tm->tm_sec);
        common_end(tm);
        return 0;
    case OS_TIME_LAYOUT_COMPACT: {
        struct Piece {
            size_t offset;
            size_t length;
            int* field;
        };
        // Offsets into the fixed-width text: "20240506070809" splits into 2024, 05, 06, 07, 08 and
        // 09.
        const Piece pieces[] = {{0, 4, &tm->tm_year}, {4, 2, &tm->tm_mon},  {6, 2, &tm->tm_mday},
                                {8, 2, &tm->tm_hour}, {10, 2, &tm->tm_min}, {12, 2, &tm->tm_sec}};
        for (const Piece& piece : pieces) {
            char buf[8];
            str_substr_buf(text, piece.offset, piece.length, buf, sizeof buf);
            *piece.field = str_atoi(buf);
        }
        common_end(tm);
        return 0;
    }
    case OS_TIME_LAYOUT_ISO_UTC: {
        int year, month, day, hour, minute, second;
        int end = 0;
        // The separator may be any one character, "T" or a space for example. Neither %*c nor %n
        // counts in the result, so a full match is 6, and end is where the zone starts. Reading
        // into locals keeps tm untouched when the text or its zone is refused.
        if (sscanf(text, "%d-%d-%d%*c%d:%d:%d%n", &year, &month, &day, &hour, &minute, &second, &end) != 6)
            return -1;
        int offset = 0;
        const int zone = parse_zone(text + end, &offset);
        if (zone < 0) return -1;
        tm->tm_year = year;
        tm->tm_mon = month;
        tm->tm_mday = day;
        tm->tm_hour = hour;
        tm->tm_min = minute;
        tm->tm_sec = second;
        common_end(tm);
        // Without a zone the fields stay as written, and the caller decides between local time and
        // UTC.
        if (zone == 0) return 0;
        // -1 is also the second before the epoch: only a -1 with errno set fails.
        errno = 0;
        const int64_t t = os_timegm(tm);
        if (t == -1 && errno != 0) return -1;
        // The fields were converted as if they were UTC, so the offset is taken off:
        // "2024-05-06T01:00:00+02:00" becomes 2024-05-05 23:00:00 UTC.
        const time_t instant = static_cast<time_t>(t - offset);
        if (!gmtime_r(&instant, tm)) return -1;
        *zoned = true;
        return 0;
    }
    default:
        return -1;
    }
}

// The 0 returned for an unreadable text is also the value of the epoch itself, so callers cannot
// tell the two apart.
int64_t time_parse_secs(const char* text, int layout, bool utc) {
    struct tm tm = {};
    bool zoned = false;
    if (time_parse(text, layout, &tm, &zoned) != 0) return 0;
    // A zoned text is already in UTC here; os_mktime would shift it by the local offset as well.
    return (utc || zoned) ? os_timegm(&tm) : os_mktime(&tm);
}

struct DateRange {
    const char* name;
    int64_t secs;
};

// Fixed spans in seconds, not calendar steps: "last_mon" on 31 March gives 1 March.
constexpr DateRange kDateRanges[] = {
    {"today", 0},
    {"last_week", 604800},
    {"last_mon", 2592000},
    {"last_year", 31536000},
};

}  // namespace

char* os_get_time_type2(const struct tm* tm, const uint32_t* nsec, int layout, char* out, size_t size) {
    if (!tm || !out || size == 0) return out;
    const int year = tm->tm_year + 1900;
    const int month = tm->tm_mon + 1;
    const int ns = nsec ? static_cast<int>(*nsec) : 0;
    // Both are cut, not rounded, and each counts from the full second: 123456789 ns gives ms 123
    // and us 123456.
    const int ms = ns / 1000000;
    const int us = ns / 1000;
    switch (layout) {
    case OS_TIME_LAYOUT_DATE_TIME:
        str_sprintf_s(out, size, "%04d-%02d-%02d %02d:%02d:%02d", year, month, tm->tm_mday, tm->tm_hour,
                      tm->tm_min, tm->tm_sec);
        break;
    case OS_TIME_LAYOUT_DATE_TIME_MS:
        str_sprintf_s(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", year, month, tm->tm_mday, tm->tm_hour,
                      tm->tm_min, tm->tm_sec, ms);
        break;
    case OS_TIME_LAYOUT_DATE_TIME_US:
        str_sprintf_s(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%06d", year, month, tm->tm_mday, tm->tm_hour,
                      tm->tm_min, tm->tm_sec, us);
        break;
    case OS_TIME_LAYOUT_DATE_TIME_NS:
        str_sprintf_s(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%09d", year, month, tm->tm_mday, tm->tm_hour,
                      tm->tm_min, tm->tm_sec, ns);
        break;
    case OS_TIME_LAYOUT_TIME:
        str_sprintf_s(out, size, "%02d:%02d:%02d", tm->tm_hour, tm->tm_min, tm->tm_sec);
        break;
    case OS_TIME_LAYOUT_TIME_MS:
        str_sprintf_s(out, size, "%02d:%02d:%02d.%03d", tm->tm_hour, tm->tm_min, tm->tm_sec, ms);
        break;
    case OS_TIME_LAYOUT_COMPACT:
        str_sprintf_s(out, size, "%04d%02d%02d%02d%02d%02d", year, month, tm->tm_mday, tm->tm_hour, tm->tm_min,
                      tm->tm_sec);
        break;
    case OS_TIME_LAYOUT_COMPACT_MS:
        str_sprintf_s(out, size, "%04d%02d%02d%02d%02d%02d%03d", year, month, tm->tm_mday, tm->tm_hour,
                      tm->tm_min, tm->tm_sec, ms);
        break;
    case OS_TIME_LAYOUT_COMPACT_US:
        str_sprintf_s(out, size, "%04d%02d%02d%02d%02d%02d%06d", year, month, tm->tm_mday, tm->tm_hour,
                      tm->tm_min, tm->tm_sec, us);
        break;
    // The "Z" is printed as it stands with no conversion here, so tm must already hold UTC.
    case OS_TIME_LAYOUT_ISO_UTC:
        str_sprintf_s(out, size, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, tm->tm_mday, tm->tm_hour,
                      tm->tm_min, tm->tm_sec);
        break;
    default:
        log_error("invalid type=%d", layout);
        break;
    }
    return out;
}

char* os_get_time_str_ts(const os_timespec_t* ts, int layout, char* out, size_t size) {
    return time_str_ts(ts, layout, out, size, layout == OS_TIME_LAYOUT_ISO_UTC);
}

char* os_get_time_str_utc(const os_timespec_t* ts, int layout, char* out, size_t size) {
    return time_str_ts(ts, layout, out, size, true);
}

char* os_get_time_str(int layout, char* out, size_t size) {
    os_timespec_t now = {};
    os_time_realtime(&now);
    return os_get_time_str_ts(&now, layout, out, size);
}

const char* os_get_time_str_ts_static(const os_timespec_t* ts, int layout) {
    // Two results used in one expression would both show the later text; the buffer is separate
    // from that of os_get_time_str_static, so one result of each can be used together.
    thread_local char buf[kStaticSize];
    return os_get_time_str_ts(ts, layout, buf, sizeof buf);
}

const char* os_get_time_str_static(int layout) {
    thread_local char buf[kStaticSize];
    return os_get_time_str(layout, buf, sizeof buf);
}

char* os_time_secs_str(uint64_t secs, char* out, size_t size) {
    const os_timespec_t ts = {static_cast<int64_t>(secs), 0};
    os_get_time_str_ts(&ts, OS_TIME_LAYOUT_DATE_TIME, out, size);
    // Empty means that the conversion failed or that the text did not fit.
    if (out && size > 0 && out[0] == '\0') str_safecopy(out, size, "0000-00-00 00:00:00");
    return out;
}

const char* os_time_secs_str_tls(uint64_t secs) {
    thread_local char buf[kSecsTlsSize];
    return os_time_secs_str(secs, buf, sizeof buf);
}

// The zone flag is dropped, but tm_isdst still tells the layout 9 cases apart: gmtime_r sets 0 for
// a zoned text, common_end sets -1 otherwise.
int os_time_parse(const char* text, int layout, struct tm* tm) {
    bool zoned = false;
    return time_parse(text, layout, tm, &zoned);
}

int64_t os_time_parse_local(const char* text, int layout) { return time_parse_secs(text, layout, false); }

int64_t os_time_parse_utc(const char* text, int layout) { return time_parse_secs(text, layout, true); }

int64_t os_time_parse_layout0(const char* text) { return os_time_parse_local(text, OS_TIME_LAYOUT_DATE_TIME); }

char* os_get_date_range_str(const char* name, char* out, size_t size) {
    if (!name) return out;
    for (const DateRange& range : kDateRanges) {
        if (strcmp(name, range.name) != 0) continue;
        struct tm tm;
        // The span is taken off in seconds before the conversion, so the C library settles month
        // and year borders.
        if (to_tm(os_time_sec() - range.secs, false, &tm))
            str_sprintf_s(out, size, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        else
            str_safecopy(out, size, "0000-00-00");
        break;
    }
    return out;
}

char* os_elapsed_us_str(uint64_t start_us, char* out, size_t size) {
    const uint64_t now = os_time_us();
    // The difference is unsigned, so a later start would wrap to a huge value without this test.
    // 1000042 us prints as "1.000042".
    const uint64_t d = now > start_us ? now - start_us : 0;
    str_sprintf_s(out, size, "%d.%06u", static_cast<int>(d / 1000000), static_cast<unsigned>(d % 1000000));
    return out;
}
