// The time prefix of log lines.
#include <gtest/gtest.h>

#include <string>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/os/os_time_str.h"
#include "support/log_capture.h"
#include "support/tz_scope.h"

namespace {

#define LOG_TAG "test"

// Local "%02d:%02d:%02d" of the clock, and whether it still reads that
// second.
std::string now_hms() {
    char buf[16];
    return os_get_time_str(OS_TIME_LAYOUT_TIME, buf, sizeof buf);
}

TEST(LogTime, PrefixIsTheLocalTime) {
    // This zone is five and a half hours ahead of UTC, so a prefix in UTC would differ in hours
    // and minutes.
    TzScope tz("Asia/Kolkata");
    log2_ctx_t* ctx = log2_get_ctx(nullptr);
    // The context is shared with other tests, so its flags are put back after each logged line.
    const uint32_t saved = ctx->flags.load();
    for (uint32_t flags : {uint32_t{LOG_FLAG_TIME}, uint32_t{LOG_FLAG_TIME_MS}}) {
        // The prefix can only be compared when the clock reads the same second before and after
        // the call; otherwise the line is logged again.
        for (int attempt = 0; attempt < 3; attempt++) {
            LogCapture cap;
            ctx->flags = flags;
            const std::string before = now_hms();
            log_error("stamped\n");
            const std::string after = now_hms();
            ctx->flags = saved;
            if (before != after) continue;  // a second passed in between
            const auto lines = cap.lines();
            ASSERT_EQ(lines.size(), 1u);
            const std::string& line = lines[0];
            EXPECT_EQ(line.substr(0, 8), before) << line;
            // With milliseconds the layout is HH:MM:SS.mmm and a space: the dot at index 8, digits
            // at 9 to 11, the space at 12, hence at least 13 characters.
            if (flags == LOG_FLAG_TIME_MS) {
                ASSERT_GE(line.size(), 13u);
                EXPECT_EQ(line[8], '.') << line;
                EXPECT_EQ(line.substr(9, 3).find_first_not_of("0123456789"), std::string::npos) << line;
                EXPECT_EQ(line[12], ' ') << line;
            } else {
                EXPECT_EQ(line[8], ' ') << line;
            }
            EXPECT_NE(line.find("stamped"), std::string::npos) << line;
            break;
        }
    }
    ctx->flags = saved;
}

}  // namespace
