// Resource limits at start-up: the refusal of an unknown resource is logged.
// The raised limits themselves are checked with the platform start.
#include <gtest/gtest.h>

#include "libpal/os/posix/os_system.h"
#include "support/log_capture.h"

namespace {

TEST(OsUlimit, UnknownResourceIsLoggedAndRefused) {
    LogCapture cap;
    EXPECT_EQ(os_ulimit(999), -1);
    EXPECT_TRUE(cap.contains("getrlimit [999] error:")) << cap.text();
}

}  // namespace
