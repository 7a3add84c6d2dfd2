/*
 * Compares the duration formatters with tables of expected texts and tries the range check
 * var_int_check. A formatter takes a value, a caller's buffer and its size, and its return value
 * is compared as a C string before the next call reuses the buffer. LogCapture collects messages
 * where a test expects a log line or has to prove silence.
 */
#include "libpal/utils/str_duration.h"
#include "libpal/utils/var_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/log_capture.h"

namespace {

// The largest 64-bit value prints as N/A and not as a duration.
constexpr uint64_t kAll = ~0ULL;

TEST(StrDuration, NanosAndMillis) {
    struct {
        uint64_t v;
        const char* ns;
        const char* ms;
    } cases[] = {
        {0, "0 ns", "0 ms"},
        {999, "999 ns", "999 ms"},
        {1000, "1.000 us", "1.000 s"},
        {1500, "1.500 us", "1.500 s"},
        {2500000, "2.500 ms", "2500.000 s"},
        {3000000000ULL, "3.000 s", "3000000.000 s"},
        {kAll, "N/A", "N/A"},
    };
    // Below 1000 the value stays whole; from there it moves up a unit and gets three decimals.
    // Seconds are the largest unit in this table, so 2500000 ms gives 2500.000 s.
    for (const auto& c : cases) {
        char out[64];
        EXPECT_STREQ(str_ns_cstr(c.v, out, sizeof(out)), c.ns);
        EXPECT_STREQ(str_ms_cstr(c.v, out, sizeof(out)), c.ms);
    }
}

TEST(StrDuration, SecondsInWordsAndAsClock) {
    struct {
        double secs;
        const char* words;
        const char* clock;
    } cases[] = {
        {93900.5, "1 day 2 hours 5 minutes", "1_02:05:00.500"},
        {93784.5, "1 day 2 hours 3 minutes", "1_02:03:04.500"},
        {7384.5, "2 hours 3 minutes", "02:03:04.500"},
        {184.5, "3 minutes", "03:04.500"},
        {3600, "1 hour 0.000 second", "01:00:00.000"},
        {61.5, "1 minute", "01:01.500"},
        {1.0, "1.000 second", "00:01.000"},
        {2.25, "2.250 seconds", "00:02.250"},
        {0, "0.000 second", "00:00.000"},
        {172800, "2 days 0.000 second", "2_00:00:00.000"},
        {-0.5, "-0.500 second", "00:00"},
        {-90, "-1 minute", "00:00"},
        {NAN, "N/A", "N/A"},
        {INFINITY, "N/A", "N/A"},
        {1e30, "N/A", "N/A"},
    };
    // 93900.5 is 86400 + 2*3600 + 5*60 + 0.5. The words drop the seconds once the minutes are
    // non-zero, as for 61.5, while 3600 keeps "0.000 second". Negative input keeps its sign in
    // words but becomes 00:00 as a clock.
    for (const auto& c : cases) {
        char out[64];
        EXPECT_STREQ(str_secs_words(c.secs, out, sizeof(out)), c.words) << c.secs;
        EXPECT_STREQ(str_secs_clock(c.secs, out, sizeof(out)), c.clock) << c.secs;
    }
}

TEST(StrDuration, HoursInWords) {
    struct {
        uint64_t hours;
        const char* want;
    } cases[] = {
        {0, "0 hour "},
        {1, "1 hour "},
        {2, "2 hours "},
        {25, "1 day 1 hour "},
        {48, "2 days 0 hour "},
        {8761, "1 year 1 hour "},
        {8760 * 2 + 720 * 3 + 24 * 2 + 5, "2 years 3 months 2 days 5 hours "},
    };
    // A year counts as 8760 hours and a month as 720; the expected texts end with a blank.
    for (const auto& c : cases) {
        char out[64];
        EXPECT_STREQ(str_hours_words(c.hours, out, sizeof(out)), c.want) << c.hours;
    }
}

TEST(StrDuration, SmallBufferKeepsWholePartsOnly) {
    LogCapture cap;
    char out[12];
    memset(out, 'x', sizeof(out));
    // "1 year " fits, "1 month " does not and is left out; nothing is
    // written past the buffer.
    str_hours_words(8760 + 720 + 1, out, sizeof(out));
    // The buffer was filled with x, so a length below its size proves that a terminator was
    // written inside it.
    EXPECT_LT(strlen(out), sizeof(out));
    EXPECT_EQ(strncmp(out, "1 year ", 7), 0);
    char words[10];
    str_secs_words(93900.5, words, sizeof(words));
    EXPECT_LT(strlen(words), sizeof(words));
}

TEST(VarIntCheck, RangeAndMessages) {
    LogCapture cap;
    EXPECT_EQ(var_int_check(5, "n", 1, 0, 9), 5);
    EXPECT_EQ(var_int_check(1, "n", 1, 10, 9), 1);
    EXPECT_EQ(var_int_check(10, "n", 1, 10, 9), 10);
    EXPECT_TRUE(cap.text().empty());
    EXPECT_EQ(var_int_check(0, "n", 1, 10, 9), 9);
    EXPECT_TRUE(cap.contains("[n]=0 < min=1 fix=9"));
    EXPECT_EQ(var_int_check(11, "n", 1, 10, 9), 9);
    EXPECT_TRUE(cap.contains("[n]=11 > max=10 fix=9"));
    // A null name silences the message, so the earlier messages must go before the check for an
    // empty log.
    cap.clear();
    EXPECT_EQ(var_int_check(11, nullptr, 1, 10, 9), 9);
    EXPECT_EQ(var_int_check(-5, nullptr, -3, 0, 7), 7);  // signed comparison
    EXPECT_TRUE(cap.text().empty());
}

}  // namespace
