// Resource limits at start-up: the refusal of an unknown resource is logged.
// The raised limits themselves are checked with the platform start. The
// count of open descriptors against their limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "libpal/os/posix/os_system.h"
#include "support/log_capture.h"

namespace {

TEST(OsUlimit, UnknownResourceIsLoggedAndRefused) {
    LogCapture cap;
    EXPECT_EQ(os_ulimit(999), -1);
    EXPECT_TRUE(cap.contains("getrlimit [999] error:")) << cap.text();
}

// The count follows the descriptors opened and closed (the kernel's own
// count, or the listing of older kernels, agree with the limit's source).
TEST(OsUlimit, DescriptorUsageCountsOpenDescriptors) {
    uint64_t used = 0, limit = 0;
    ASSERT_EQ(os_fd_usage(&used, &limit), 0);
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(limit, rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur));
    EXPECT_GE(used, 3u);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    uint64_t more = 0;
    ASSERT_EQ(os_fd_usage(&more, &limit), 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(more, used + 2);
    ASSERT_EQ(os_fd_usage(&more, &limit), 0);
    EXPECT_EQ(more, used);
}

}  // namespace
