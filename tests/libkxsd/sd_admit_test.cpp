// Connections before the login: the limits per address and in all, the
// descriptor reserve, and the line that counts the refusals.
#include "libkxsd/sd_admit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "libkxsd/sd_conf.h"
#include "libpal/os/posix/os_system.h"
#include "support/log_capture.h"

namespace {

class AdmitTest : public ::testing::Test {
protected:
    void SetUp() override {
        kxsd_conf_init(&conf_);
        sd_admit_reset();
    }
    void TearDown() override {
        sd_admit_reset();
        kxsd_conf_free(&conf_);
    }
    sd_conf conf_{};
};

TEST_F(AdmitTest, LimitsPerAddressAndInAll) {
    conf_.max_unauth_per_ip = 2;
    conf_.max_unauth_clients = 3;
    struct Step {
        const char* ip;
        bool take;  // else a release
        int want;   // of a take
    };
    const std::vector<Step> steps = {
        {"10.0.0.1", true, SD_ADMIT_OK},       {"10.0.0.1", true, SD_ADMIT_OK},
        {"10.0.0.1", true, SD_ADMIT_PER_ADDR}, {"10.0.0.2", true, SD_ADMIT_OK},
        {"10.0.0.3", true, SD_ADMIT_ALL},      {"10.0.0.1", true, SD_ADMIT_PER_ADDR},
        {"10.0.0.1", false, 0},                {"10.0.0.3", true, SD_ADMIT_OK},
        {"10.0.0.1", true, SD_ADMIT_ALL},      {"10.0.0.2", false, 0},
        {"10.0.0.1", true, SD_ADMIT_OK},       {"10.0.0.9", false, 0},  // never counted: no change
        {"10.0.0.4", true, SD_ADMIT_ALL},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        if (steps[i].take)
            EXPECT_EQ(sd_admit_take(&conf_, steps[i].ip), steps[i].want);
        else
            sd_admit_release(steps[i].ip);
    }
    uint32_t addr = 0, all = 0;
    sd_admit_held("10.0.0.1", &addr, &all);
    EXPECT_EQ(addr, 2u);
    EXPECT_EQ(all, 3u);
    sd_admit_held("10.0.0.2", &addr, &all);
    EXPECT_EQ(addr, 0u);
}

// Addresses of one IPv6 /64 share one count: rotating them holds no more
// than one address does.
TEST_F(AdmitTest, Ipv6NetworkCountsAsOneAddress) {
    conf_.max_unauth_per_ip = 4;
    conf_.max_unauth_clients = 256;
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(sd_admit_take(&conf_, ("2001:db8:7:7::" + std::to_string(i)).c_str()), SD_ADMIT_OK) << i;
    EXPECT_EQ(sd_admit_take(&conf_, "2001:db8:7:7:ffff::1"), SD_ADMIT_PER_ADDR);
    EXPECT_EQ(sd_admit_take(&conf_, "2001:db8:7:8::1"), SD_ADMIT_OK);
    sd_admit_release("2001:db8:7:7::99");  // another address of the network lets one go
    EXPECT_EQ(sd_admit_take(&conf_, "2001:db8:7:7::5"), SD_ADMIT_OK);
    uint32_t addr = 0, all = 0;
    sd_admit_held("2001:db8:7:7::abcd", &addr, &all);
    EXPECT_EQ(addr, 4u);
    EXPECT_EQ(all, 5u);
}

TEST_F(AdmitTest, ZeroMeansNoLimit) {
    conf_.max_unauth_per_ip = 0;
    conf_.max_unauth_clients = 0;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(sd_admit_take(&conf_, "10.0.0.1"), SD_ADMIT_OK);
    uint32_t addr = 0, all = 0;
    sd_admit_held("10.0.0.1", &addr, &all);
    EXPECT_EQ(addr, 1000u);
    EXPECT_EQ(all, 1000u);
}

TEST_F(AdmitTest, ReserveFollowsTheDescriptorLimit) {
    const std::vector<std::pair<uint64_t, uint64_t>> cases = {
        {0, 8}, {64, 8}, {128, 8}, {1024, 64}, {4096, 256}, {20000, 256}, {UINT64_MAX, 256}};
    for (const auto& [limit, reserve] : cases) EXPECT_EQ(sd_admit_fd_reserve(limit), reserve) << limit;
}

// With a limit that leaves the reserve and no more free, a new connection
// is refused; with room above the reserve it is admitted.
TEST_F(AdmitTest, TheDescriptorReserveRefusesNewConnections) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    uint64_t used = 0, limit = 0;
    ASSERT_EQ(os_fd_usage(&used, &limit), 0);
    EXPECT_EQ(limit, saved.rlim_cur == RLIM_INFINITY ? UINT64_MAX : saved.rlim_cur);
    const rlim_t reserve = sd_admit_fd_reserve(used + 8);
    for (const auto& [room, want] : std::vector<std::pair<rlim_t, int>>{{reserve, SD_ADMIT_FDS},
                                                                       {reserve + 4, SD_ADMIT_OK}}) {
        rlimit low = saved;
        low.rlim_cur = used + room;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        EXPECT_EQ(sd_admit_take(&conf_, "10.0.0.1"), want) << room;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    uint32_t addr = 0, all = 0;
    sd_admit_held("10.0.0.1", &addr, &all);
    EXPECT_EQ(all, 1u) << "a refusal counts nothing";
}

TEST_F(AdmitTest, RefusalsAreLoggedTogether) {
    LogCapture log;
    for (int why : std::vector<int>{SD_ADMIT_PER_ADDR, SD_ADMIT_PER_ADDR, SD_ADMIT_ALL, SD_ADMIT_FDS, SD_ADMIT_OK, 7})
        sd_admit_refused(why);
    sd_admit_tick(0);
    EXPECT_FALSE(log.contains("refused")) << "not before a second has passed";
    sd_admit_tick(1);
    EXPECT_TRUE(log.contains("refused 4 connections before login in the last ")) << log.text();
    EXPECT_TRUE(log.contains(" ms (per address 2, in all 1, descriptors 1)")) << log.text();
    log.clear();
    sd_admit_tick(1);
    EXPECT_EQ(log.text(), "") << "nothing more to log";
}

}  // namespace
