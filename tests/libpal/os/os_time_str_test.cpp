/*
 * Checks how times are printed, read back and converted by comparing them with independent
 * sources: Python, the date tool, the C library and fixed texts. A zone scope is set first, so
 * that the code under test and the tools it is compared with work in the same zone. Layouts are
 * chosen by number from 0 to 9, and only some of them can be read back. Tests that read the
 * running clock take the second before and after, and try again, up to three times, if it changed
 * in between.
 */
#include "libpal/os/os_time_str.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/os/os_localtime.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"
#include "support/tz_scope.h"

namespace {

// One zone west and one east of UTC. New York has summer time, while Kolkata stays at +05:30, an
// offset that is not a whole number of hours.
constexpr const char* kZones[] = {"America/New_York", "Asia/Kolkata"};

// Puts s in single quotes for the shell. A quote inside cannot be escaped there, so the text is
// closed, an escaped quote added and the text opened again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// `date` under the current TZ: args are passed as they are.
std::string date_out(const std::string& args) {
    // The check is an EXPECT because a fatal one cannot be used in a function that returns a
    // value; after a failure the caller gets whatever was printed.
    std::string out;
    EXPECT_TRUE(text_oracle::run_tool("date " + args, "", &out)) << args;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// With -u, a text without a zone is read as UTC, otherwise as local time; a text that names its
// zone gives the same seconds either way. std::stoll throws if date printed no number.
int64_t date_secs(const std::string& text, bool utc) {
    return std::stoll(date_out(std::string(utc ? "-u " : "") + "-d " + shell_quote(text) + " +%s"));
}

// Python prints every layout of each "secs nsec" input line, local time for
// layouts 0-8 and UTC for layout 9, one line per layout.
const char* kLayoutScript = R"PY(
import sys, datetime
for line in sys.stdin:
    s, ns = map(int, line.split())
    t = datetime.datetime.fromtimestamp(s)
    u = datetime.datetime.fromtimestamp(s, datetime.timezone.utc)
    ms, us = ns // 1000000, ns // 1000
    d = t.strftime("%Y-%m-%d %H:%M:%S")
    c = t.strftime("%Y%m%d%H%M%S")
    for text in (d, f"{d}.{ms:03d}", f"{d}.{us:06d}", f"{d}.{ns:09d}", t.strftime("%H:%M:%S"),
                 f"{t.strftime('%H:%M:%S')}.{ms:03d}", c, f"{c}{ms:03d}", f"{c}{us:06d}",
                 u.strftime("%Y-%m-%dT%H:%M:%SZ")):
        print(text)
)PY";

// The nanoseconds count forward from sec, also before the epoch: {-1, 500000000} is half a second
// before it.
struct Stamp {
    int64_t sec;
    int32_t nsec;
};

constexpr Stamp kStamps[] = {
    {1709622489, 123456789},  // 2024-03-05 07:08:09.123456789 UTC
    {1710054000, 0},          // 2024-03-10 07:00 UTC: New York has just moved to summer time
    {1730613599, 999999999},  // 2024-11-03 05:59:59 UTC: the last second of New York's summer time
    {0, 1000},                // the epoch
    {-1, 500000000},          // the second before it
    {951782400, 7000000},     // 2000-02-29
    {2147483648, 42},         // past the 32-bit second counter
};

TEST(TimeStr, EveryLayoutMatchesPythonInZonesWestAndEastOfUtc) {
    std::string input;
    for (const Stamp& s : kStamps) input += std::to_string(s.sec) + " " + std::to_string(s.nsec) + "\n";
    for (const char* zone : kZones) {
        TzScope tz(zone);
        std::string out;
        ASSERT_TRUE(text_oracle::run_python(kLayoutScript, input, &out));
        const auto expected = text_oracle::split_lines(out);
        // 7 stamps in 10 layouts make 70 lines for a zone. Checked before the loop, which indexes
        // the lines without a test of its own.
        ASSERT_EQ(expected.size(), std::size(kStamps) * 10);
        // Runs over the lines in the order the script prints them: stamps outside, layouts inside.
        size_t row = 0;
        for (const Stamp& s : kStamps) {
            const os_timespec_t ts = {s.sec, s.nsec};
            for (int layout = 0; layout < 10; layout++, row++) {
                // Filled beforehand, so that a call which writes nothing cannot pass.
                char buf[64] = "junk";
                EXPECT_STREQ(os_get_time_str_ts(&ts, layout, buf, sizeof buf), expected[row].c_str())
                    << zone << " " << s.sec << " layout " << layout;
            }
        }
    }
}

TEST(TimeStr, LayoutZeroMatchesDate) {
    TzScope tz("Asia/Kolkata");
    // The last value is 2100-01-01 00:00:00 UTC, more than a signed 32-bit counter can hold.
    for (int64_t secs : {int64_t{0}, int64_t{1709622489}, int64_t{4102444800}}) {
        char buf[32];
        EXPECT_EQ(os_time_secs_str(static_cast<uint64_t>(secs), buf, sizeof buf),
                  date_out("-d @" + std::to_string(secs) + " '+%Y-%m-%d %H:%M:%S'"));
    }
}

TEST(TimeStr, UtcFormAndIsoLayoutIgnoreTheZone) {
    TzScope tz("America/New_York");
    // 07:08:09 UTC is 02:08:09 in New York: five hours behind, as summer time starts only on 10
    // March that year.
    const os_timespec_t ts = {1709622489, 123456789};
    char buf[64];
    EXPECT_STREQ(os_get_time_str_utc(&ts, 1, buf, sizeof buf), "2024-03-05 07:08:09.123");
    EXPECT_STREQ(os_get_time_str_utc(&ts, 9, buf, sizeof buf), "2024-03-05T07:08:09Z");
    // Layout 9 ends in Z, so it prints UTC even through the function that otherwise gives local
    // time.
    EXPECT_STREQ(os_get_time_str_ts(&ts, 9, buf, sizeof buf), "2024-03-05T07:08:09Z");
    EXPECT_STREQ(os_get_time_str_ts(&ts, 0, buf, sizeof buf), "2024-03-05 02:08:09");
    EXPECT_STREQ(os_get_time_str_ts_static(&ts, 4), "02:08:09");
}

TEST(TimeStr, PrintRefusals) {
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0, so 124, 2, 5 is 2024-03-05.
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    const uint32_t ns = 123456789;
    char buf[64] = "kept";
    {
        LogCapture cap;
        // 10 and -1 are the nearest numbers outside the layouts. The buffer comes back as it was,
        // so a caller sees its old content, not an empty text.
        EXPECT_STREQ(os_get_time_type2(&tm, &ns, 10, buf, sizeof buf), "kept");
        EXPECT_TRUE(cap.contains("invalid type=10"));
        EXPECT_STREQ(os_get_time_type2(&tm, &ns, -1, buf, sizeof buf), "kept");
    }
    // Without nanoseconds the fraction is printed as zeros; it is not left out.
    EXPECT_STREQ(os_get_time_type2(&tm, nullptr, 3, buf, sizeof buf), "2024-03-05 00:00:00.000000000");
    // Too small for the text: the strict print leaves it empty.
    LogCapture cap;
    // Layout 0 needs 19 characters and the terminator. With room for 10 the result is empty, not a
    // shortened date.
    char small[10] = "junk";
    EXPECT_STREQ(os_get_time_type2(&tm, &ns, 0, small, sizeof small), "");
}

TEST(TimeStr, CurrentTimeIsTheClockInTheLocalZone) {
    TzScope tz("Asia/Kolkata");
    for (int attempt = 0; attempt < 3; attempt++) {
        const int64_t before = os_time_sec();
        char now[32];
        os_get_time_str(0, now, sizeof now);
        const char* stat = os_get_time_str_static(6);
        // Copied at once, so that the later time calls cannot change the text being checked.
        const std::string stat_copy = stat;
        // If the second is the same before and after, both texts were made within it and can be
        // compared with before.
        if (os_time_sec() != before) continue;  // the second changed meanwhile
        char expect[32];
        const os_timespec_t ts = {before, 0};
        EXPECT_STREQ(now, os_get_time_str_ts(&ts, 0, expect, sizeof expect));
        EXPECT_EQ(stat_copy, os_get_time_str_ts(&ts, 6, expect, sizeof expect));
        EXPECT_EQ(now, date_out("-d @" + std::to_string(before) + " '+%Y-%m-%d %H:%M:%S'"));
        // One undisturbed attempt is enough; the failure below is reached only if all three were
        // disturbed.
        return;
    }
    FAIL() << "clock kept changing second";
}

TEST(TimeStr, SecsTextPerThreadBuffers) {
    TzScope tz("UTC");
    const char* mine = os_time_secs_str_tls(0);
    std::string other;
    const char* other_ptr = nullptr;
    std::thread t([&] {
        other_ptr = os_time_secs_str_tls(86400);
        // The text is copied inside the thread, because a per-thread buffer need not outlive it.
        // After the join only the pointer's value is compared.
        other = other_ptr;
    });
    t.join();
    EXPECT_NE(mine, other_ptr);
    // Still the epoch text after the other thread printed its own, which a shared buffer would
    // have overwritten.
    EXPECT_STREQ(mine, "1970-01-01 00:00:00");
    EXPECT_EQ(other, "1970-01-02 00:00:00");
}

// ---- reading back ----------------------------------------------------------------

struct ParseCase {
    const char* text;
    int layout;
    const char* date_text;  // what `date -d` reads for the same time
    bool zoned;             // the text names its zone
};

// The July rows lie in New York's summer time and the others do not, so the offset has to follow
// from the date. The zoned rows from 2024-03-05 all name one instant: 01:38:09-05:30 is 07:08:09
// UTC.
constexpr ParseCase kParseCases[] = {
    {"2024-03-05 07:08:09", 0, "2024-03-05 07:08:09", false},
    {"2024-07-01 12:00:00", 0, "2024-07-01 12:00:00", false},
    {"1999-12-31 23:59:59", 0, "1999-12-31 23:59:59", false},
    {"2024-03-05", 0, "2024-03-05 00:00:00", false},
    {"20240305070809", 6, "2024-03-05 07:08:09", false},
    {"20240701120000", 6, "2024-07-01 12:00:00", false},
    {"2024-03-05T07:08:09Z", 9, "2024-03-05T07:08:09Z", true},
    {"2024-03-05 07:08:09.250Z", 9, "2024-03-05 07:08:09Z", true},
    {"2024-03-05T09:08:09+02:00", 9, "2024-03-05T09:08:09+02:00", true},
    {"2024-03-05T09:08:09+0200", 9, "2024-03-05T09:08:09+0200", true},
    {"2024-03-05T01:38:09-05:30", 9, "2024-03-05T01:38:09-05:30", true},
    {"2024-07-01T12:00:00", 9, "2024-07-01 12:00:00", false},
};

TEST(TimeParse, SecondsMatchDateInZonesWestAndEastOfUtc) {
    for (const char* zone : kZones) {
        TzScope tz(zone);
        for (const ParseCase& c : kParseCases) {
            const int64_t local = date_secs(c.date_text, false);
            const int64_t utc = date_secs(c.date_text, true);
            EXPECT_EQ(os_time_parse_local(c.text, c.layout), local) << zone << " " << c.text;
            // A text that names its zone means one instant, so the UTC reader must agree with the
            // local one there. Only texts without a zone are taken as UTC.
            EXPECT_EQ(os_time_parse_utc(c.text, c.layout), c.zoned ? local : utc) << zone << " " << c.text;
            if (c.layout == 0) {
                EXPECT_EQ(os_time_parse_layout0(c.text), local) << c.text;
            }
        }
    }
}

// The named offset is taken off the fields: 09:08:09+02:00 becomes 07:08:09. The local zone is
// +05:30, so a result shifted by it would be noticed.
TEST(TimeParse, ZonedTextLeavesUtcFields) {
    TzScope tz("Asia/Kolkata");
    for (const char* text : {"2024-03-05T07:08:09Z", "2024-03-05 07:08:09.250Z", "2024-03-05T09:08:09+02:00",
                             "2024-03-05T09:08:09+0200"}) {
        struct tm tm = {};
        ASSERT_EQ(os_time_parse(text, 9, &tm), 0) << text;
        EXPECT_EQ(tm.tm_year, 124) << text;
        EXPECT_EQ(tm.tm_mon, 2) << text;
        EXPECT_EQ(tm.tm_mday, 5) << text;
        EXPECT_EQ(tm.tm_hour, 7) << text;
        EXPECT_EQ(tm.tm_min, 8) << text;
        EXPECT_EQ(tm.tm_sec, 9) << text;
    }
    // Without a zone the fields stay as written.
    struct tm tm = {};
    ASSERT_EQ(os_time_parse("2024-03-05T09:08:09", 9, &tm), 0);
    EXPECT_EQ(tm.tm_hour, 9);
    // -1 leaves it to mktime to find out whether summer time applies.
    EXPECT_EQ(tm.tm_isdst, -1);
}

TEST(TimeParse, Refusals) {
    struct Bad {
        const char* text;
        int layout;
    };
    const Bad bad[] = {
        {"2024-03-05T07:08:09+15:00", 9},  // hours above 14
        {"2024-03-05T07:08:09+02:60", 9},  // minutes above 59
        {"2024-03-05T07:08:09+02", 9},     // one number only
        {"2024-03-05T07:08:09-01:-5", 9},  // negative minutes
        {"2024-03-05T07:08", 9},           // five numbers
        {"", 9},
        {"2024-03-05 07:08:09", 1},  // not a readable layout
        {"2024-03-05 07:08:09", 10},
    };
    for (const Bad& b : bad) {
        struct tm tm = {};
        EXPECT_EQ(os_time_parse(b.text, b.layout, &tm), -1) << b.text;
        // The functions that return seconds give 0 for a refused text, the same as for the epoch
        // itself; only the -1 of os_time_parse tells the two apart.
        EXPECT_EQ(os_time_parse_local(b.text, b.layout), 0) << b.text;
        EXPECT_EQ(os_time_parse_utc(b.text, b.layout), 0) << b.text;
    }
    struct tm tm = {};
    EXPECT_EQ(os_time_parse(nullptr, 0, &tm), -1);
}

TEST(TimeParse, ShortTexts) {
    // Layout 6 cut at 12 characters: the seconds read as 0, with the number
    // parser's message.
    {
        LogCapture cap;
        struct tm tm = {};
        // The text ends before the seconds, and still the call succeeds: the missing number
        // becomes 0 and is only logged.
        ASSERT_EQ(os_time_parse("202403050708", 6, &tm), 0);
        EXPECT_EQ(tm.tm_min, 8);
        EXPECT_EQ(tm.tm_sec, 0);
        EXPECT_TRUE(cap.contains("null str"));
    }
    // Layout 0 keeps the fields the text lacks.
    struct tm tm = {};
    // Set beforehand to show that the date-only text leaves the hour alone. A caller who wants
    // midnight has to clear the record first.
    tm.tm_hour = 5;
    ASSERT_EQ(os_time_parse("2024-03-05", 0, &tm), 0);
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mon, 2);
    EXPECT_EQ(tm.tm_mday, 5);
    EXPECT_EQ(tm.tm_hour, 5);
    EXPECT_EQ(tm.tm_isdst, -1);
}

TEST(TimeParse, PrintedTextsReadBack) {
    TzScope tz("America/New_York");
    for (const Stamp& s : kStamps) {
        // No nanoseconds, because reading back gives whole seconds.
        const os_timespec_t ts = {s.sec, 0};
        char buf[64];
        EXPECT_EQ(os_time_parse_utc(os_get_time_str_ts(&ts, 9, buf, sizeof buf), 9), s.sec) << buf;
        // Layout 6 names no zone, so it has to be printed in UTC to be read as UTC. For the stamp
        // -1 the expected result is -1, here a real time.
        EXPECT_EQ(os_time_parse_utc(os_get_time_str_utc(&ts, 6, buf, sizeof buf), 6), s.sec) << buf;
    }
    // Away from the summer-time changes the local texts read back too.
    const os_timespec_t ts = {1709622489, 0};
    char buf[64];
    // When the clocks go back, one local text stands for two instants: 01:59:59 on 2024-11-03
    // happens twice in New York. Such a text cannot be sure to give back the second it was printed
    // from.
    EXPECT_EQ(os_time_parse_local(os_get_time_str_ts(&ts, 0, buf, sizeof buf), 0), 1709622489);
    EXPECT_EQ(os_time_parse_local(os_get_time_str_ts(&ts, 6, buf, sizeof buf), 6), 1709622489);
}

// ---- named ranges and elapsed time -------------------------------------------------------

TEST(DateRange, NamedRangesMatchPython) {
    // The ranges are fixed numbers of days: last_mon is 30 days back and last_year 365, not the
    // same day of an earlier month or year.
    const char* script = R"PY(
import datetime
now = datetime.datetime.now()
for days in (0, 7, 30, 365):
    print((now - datetime.timedelta(days=days)).strftime("%Y-%m-%d"))
)PY";
    for (const char* zone : kZones) {
        TzScope tz(zone);
        // In the order of the day counts in the script, since the two lists are compared as a
        // whole.
        const char* names[] = {"today", "last_week", "last_mon", "last_year"};
        for (int attempt = 0; attempt < 3; attempt++) {
            std::vector<std::string> got;
            for (const char* name : names) {
                char buf[16] = "";
                got.emplace_back(os_get_date_range_str(name, buf, sizeof buf));
            }
            std::string out;
            ASSERT_TRUE(text_oracle::run_python(script, "", &out));
            if (text_oracle::split_lines(out) != got) continue;  // midnight passed in between
            SUCCEED();
            return;
        }
        ADD_FAILURE() << zone;
    }
}

// Names must match exactly, capitals included; an unknown one returns the buffer untouched.
TEST(DateRange, UnknownNameLeavesTheBuffer) {
    char buf[16] = "as it was";
    EXPECT_STREQ(os_get_date_range_str("last_day", buf, sizeof buf), "as it was");
    EXPECT_STREQ(os_get_date_range_str("Today", buf, sizeof buf), "as it was");
}

TEST(Elapsed, SecondsAndMicroseconds) {
    char buf[32];
    // A start 1.5 seconds ago gives "1.5" and five more digits, 8 characters in all. Checking just
    // the first three allows for almost 0.1 s between the two clock readings.
    const std::string text = os_elapsed_us_str(os_time_us() - 1500000, buf, sizeof buf);
    ASSERT_EQ(text.size(), 8u) << text;
    EXPECT_EQ(text.substr(0, 3), "1.5") << text;
    EXPECT_EQ(text.find_first_not_of("0123456789", 2), std::string::npos) << text;
    // A start 10 seconds in the future gives zero, not a negative or wrapped-around number.
    EXPECT_STREQ(os_elapsed_us_str(os_time_us() + 10000000, buf, sizeof buf), "0.000000");
}

// ---- calendar conversions ----------------------------------------------------------------

TEST(LocalTime, ConversionsMatchTheCLibraryInTheZone) {
    TzScope tz("America/New_York");
    const struct tm* tm = os_localtime(1709622489);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->tm_hour, 2);
    EXPECT_EQ(tm->tm_mday, 5);
    // os_mktime takes a record it may change, so it gets a copy; the original is checked again at
    // the end.
    struct tm copy = *tm;
    EXPECT_EQ(os_mktime(&copy), 1709622489);
    struct tm utc = {};
    utc.tm_year = 124;
    utc.tm_mon = 2;
    utc.tm_mday = 5;
    utc.tm_hour = 7;
    utc.tm_min = 8;
    utc.tm_sec = 9;
    // The same instant as above, now given by its UTC fields: 07:08:09 here, 02:08:09 in New York.
    EXPECT_EQ(os_timegm(&utc), 1709622489);

    // Each thread has its own record.
    const struct tm* other = nullptr;
    // The epoch is 19:00 on the day before in New York, so a record shared between threads would
    // change tm_hour from 2 to 19.
    std::thread t([&] { other = os_localtime(0); });
    t.join();
    // Only the address is compared, as the other thread's record may be gone after the join.
    EXPECT_NE(other, tm);
    EXPECT_EQ(tm->tm_hour, 2);
}

TEST(LocalTime, TodayAndSystimeFollowTheClock) {
    TzScope tz("Asia/Kolkata");
    for (int attempt = 0; attempt < 3; attempt++) {
        const int64_t before = os_time_sec();
        os_systime_t st;
        ASSERT_EQ(os_get_local_systime(&st), 0);
        const uint32_t packed = os_local_date_packed();
        // The two calls and both clock readings must fall into one second, or the fields could not
        // be compared with before.
        if (os_time_sec() != before) continue;
        struct tm tm;
        const time_t t = static_cast<time_t>(before);
        ASSERT_NE(localtime_r(&t, &tm), nullptr);
        EXPECT_EQ(st.year, tm.tm_year + 1900);
        EXPECT_EQ(st.month, tm.tm_mon + 1);
        EXPECT_EQ(st.day_of_week, tm.tm_wday);
        EXPECT_EQ(st.day, tm.tm_mday);
        EXPECT_EQ(st.hour, tm.tm_hour);
        EXPECT_EQ(st.minute, tm.tm_min);
        EXPECT_EQ(st.second, tm.tm_sec);
        // Only the range can be checked, since before holds whole seconds.
        EXPECT_LT(st.milliseconds, 1000);
        // The packed date keeps the counting of struct tm, unlike st with its full year and months
        // from 1: 2024-03-05 is 124 << 16 | 2 << 8 | 5 = 8126981.
        EXPECT_EQ(packed, (static_cast<uint32_t>(tm.tm_year) << 16) | (static_cast<uint32_t>(tm.tm_mon) << 8) |
                              static_cast<uint32_t>(tm.tm_mday));
        char text[64];
        // Printed in the form date gives below, as a second source beside localtime_r; %w counts
        // the weekday from Sunday as 0, as tm_wday does.
        snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u %u", st.year, st.month, st.day, st.hour,
                 st.minute, st.second, st.day_of_week);
        EXPECT_EQ(text, date_out("-d @" + std::to_string(before) + " '+%Y-%m-%d %H:%M:%S %w'"));
        return;
    }
    FAIL() << "clock kept changing second";
}

}  // namespace
