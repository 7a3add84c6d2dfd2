// Death tests run their statement in a re-executed child. There the logger's
// lines are sent to standard error, where the expected message is matched,
// even when the test had turned the console off (LogCapture) before.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "liblog/liblog.h"

class ThreadsafeDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

inline void log_to_stderr() {
    log2_ctx_t* ctx = log2_get_ctx(nullptr);
    auto out = [](int, const char*, const char* line, int len) {
        fwrite(line, 1, static_cast<size_t>(len), stderr);
        fflush(stderr);
    };
    ctx->hook_err = out;
    ctx->hook_info = out;
    ctx->console_on = 0;
}

// The statement must end the process with a message matching re.
#define EXPECT_FATAL(stmt, re) EXPECT_DEATH((log_to_stderr(), (void)(stmt)), re)
