/*
 * Exercises a transfer meter through the lines it prints, its text functions and its fields. Each
 * test owns its meter through meter_ptr and wraps the calls that print in printed(), which returns
 * the captured output. Amounts go in through speed_add or speed_show, and speed_show_end prints a
 * closing line without adding anything. The tests use the real clock, so expected speeds rest on
 * the first sample counting at least a second.
 */
#include "libpal/utils/speed.h"

#include <gtest/gtest.h>

#include <string>

#include "libpal/basic/os_time.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Owns the meter and frees it at the end of the test. A test that frees it earlier has to set m to
// null, or the destructor would free it twice; copying is disabled for the same reason.
struct meter_ptr {
    speed_t* m;
    explicit meter_ptr(speed_opt_t opt) : m(speed_new(&opt)) {}
    ~meter_ptr() {
        // The final line goes to the capture, not into the test's output.
        CaptureStdout();
        speed_free(m);
        GetCapturedStdout();
    }
    meter_ptr(const meter_ptr&) = delete;
    meter_ptr& operator=(const meter_ptr&) = delete;
};

// What fn writes on standard output.
template <typename Fn>
std::string printed(Fn fn) {
    // GoogleTest allows one stdout capture at a time, so fn must not start another or destroy a
    // meter_ptr.
    CaptureStdout();
    fn();
    return GetCapturedStdout();
}

TEST(Speed, NewDefaultsAndReset) {
    meter_ptr p(speed_opt_t{0, 0, nullptr});
    ASSERT_NE(p.m, nullptr);
    EXPECT_EQ(p.m->mode, SPEED_MODE_BYTES);
    EXPECT_NE(p.m->mutex, nullptr);
    EXPECT_NE(p.m->start_ms, 0u);
    speed_add(p.m, 100);
    EXPECT_EQ(p.m->all, 100u);
    speed_reset(p.m);
    EXPECT_EQ(p.m->all, 0u);
    EXPECT_EQ(p.m->last_ms, 0u);
}

TEST(Speed, FirstShowPrintsAndASecondWithinOneSecondDoesNot) {
    meter_ptr p(speed_opt_t{SPEED_MODE_BYTES, 0, " ok"});
    const std::string first = printed([&] { speed_show(p.m, 1048576); });
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(first.rfind("\rall=1048576bytes (1M) avg=", 0), 0u) << first;
    EXPECT_NE(first.find(" now="), std::string::npos);
    EXPECT_EQ(first.substr(first.size() - 3), " ok");
    const std::string second = printed([&] { speed_show(p.m, 10); });
    // Relies on both calls running within the same second. The 10 bytes still reach the total,
    // 1048576 + 10 = 1048586.
    EXPECT_EQ(second, "");
    EXPECT_EQ(p.m->all, 1048586u);  // counted all the same
    const std::string end = printed([&] { speed_show_end(p.m); });
    EXPECT_EQ(end.rfind("\rall=1048586bytes (1M)", 0), 0u) << end;
    const std::string last = printed([&] {
        speed_free(p.m);
        p.m = nullptr;
    });
    EXPECT_EQ(last.back(), '\n');
}

TEST(Speed, ShorterLineIsPaddedToThePreviousLength) {
    meter_ptr p(speed_opt_t{SPEED_MODE_BYTES, 0, nullptr});
    // A current speed of "4.77MB/S", then one of "0B/S": blanks cover the
    // end of the longer line.
    const std::string a = printed([&] { speed_show(p.m, 5000000); });
    const std::string b = printed([&] { speed_show_end(p.m); });
    const size_t b_text = b.find_last_not_of(' ') + 1;
    EXPECT_NE(a.find("now=4.77MB/S"), std::string::npos) << a;
    EXPECT_NE(b.find("now=0B/S"), std::string::npos) << b;
    EXPECT_EQ(b.size(), a.size());
    // "4.77MB/S" has 8 characters and "0B/S" has 4, so 4 blanks are needed. last_len holds the
    // length of the text without that padding.
    EXPECT_EQ(b_text + 4, a.size());
    EXPECT_EQ(static_cast<size_t>(p.m->last_len), b_text);
}

TEST(Speed, PercentAndBar) {
    meter_ptr p(speed_opt_t{SPEED_MODE_BAR, 4096, nullptr});
    // 2048 of 4096 is 50%, which fills 25 of the bar's 50 cells.
    const std::string half = printed([&] { speed_show(p.m, 2048); });
    EXPECT_EQ(half.rfind("\r4K ", 0), 0u) << half;
    EXPECT_NE(half.find("[" + std::string(25, '=') + std::string(25, ' ') + "] 50.00% "), std::string::npos)
        << half;
    const std::string full = printed([&] {
        // Brings the count to 2048 + 4096 = 6144, beyond the total of 4096; the line must still
        // stop at 100% and 50 cells.
        speed_add(p.m, 4096);
        speed_show_end(p.m);
    });
    EXPECT_NE(full.find("[" + std::string(50, '=') + "] 100% "), std::string::npos) << full;
}

TEST(Speed, CountModesAndPositions) {
    meter_ptr p(speed_opt_t{SPEED_MODE_POS, 0, nullptr});
    // In this mode the argument is the position reached, not an increment. 12345 is shown in units
    // of ten thousand, as 1.23 W.
    const std::string line = printed([&] { speed_show(p.m, 12345); });
    EXPECT_EQ(line.rfind("\rall=12345 (1.23 W) speed=", 0), 0u) << line;
    speed_add(p.m, 20000);
    speed_add(p.m, 15000);  // a position behind the latest one is ignored
    EXPECT_EQ(p.m->all, 20000u);
    speed_add(p.m, 30000);
    EXPECT_EQ(p.m->all, 30000u);
    // No sample happened in between: the speed at the end covers the whole
    // way from the first sample's position.
    printed([&] { speed_show_end(p.m); });
    EXPECT_EQ(p.m->since, 30000u);
    // 30000 - 12345 = 17655 units since the first sample; the bound of about 8407 per second holds
    // as long as the meter divides by no more than 2.1 s.
    EXPECT_GE(p.m->speed_now, 17655.0 / 2.1);
    EXPECT_EQ(p.m->summary_str[0], '\0');
    EXPECT_STREQ(speed_summary_str(p.m), "");
}

TEST(Speed, TextsAndSummary) {
    meter_ptr p(speed_opt_t{SPEED_MODE_BYTES, 0, nullptr});
    printed([&] { speed_show(p.m, 1536); });
    // The first sample covers at least a second since the start.
    EXPECT_STREQ(speed_avg_str(p.m), "1.5KB/S");
    EXPECT_STREQ(speed_max_str(p.m), "1.5KB/S");
    EXPECT_STREQ(speed_now_str(p.m), "1.5KB/S");
    EXPECT_STREQ(speed_summary_str(p.m), "all=1536bytes (1.5K) avg=1.5KB/S min=1.5KB/S max=1.5KB/S");
    // Moving the sample time back simulates three idle seconds without sleeping; the current speed
    // then reads as a plain "0" with no unit.
    p.m->last_ms -= 3000;  // a stale sample
    EXPECT_STREQ(speed_now_str(p.m), "0");
    printed([&] { speed_show_end(p.m); });
    EXPECT_LE(p.m->speed_min, p.m->speed_max);

    meter_ptr c(speed_opt_t{SPEED_MODE_COUNT, 0, nullptr});
    printed([&] { speed_show(c.m, 999); });
    EXPECT_STREQ(speed_max_str(c.m), "999 B");
    EXPECT_STREQ(speed_now_str(c.m), "999 B");
}

void show_in_unknown_mode() {
    speed_opt_t opt{9, 0, nullptr};
    speed_t* m = speed_new(&opt);
    speed_show(m, 1);
}

TEST(Speed, UnknownModeEndsTheProcess) {
    // EXPECT_EXIT runs the function in a child process, so the exit does not end the test program.
    // Status 1 is required; death by a signal would fail the test.
    EXPECT_EXIT(show_in_unknown_mode(), testing::ExitedWithCode(1), "");
}

}  // namespace
