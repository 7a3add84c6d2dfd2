#include "libpal/utils/rate_limit.h"

#include <gtest/gtest.h>

namespace {

rate_limit_t limiter(uint64_t rate, uint64_t start_ms) { return rate_limit_t{start_ms, rate, 0}; }

TEST(RateLimit, DelayOfOneChunk) {
    struct {
        uint64_t rate;
        uint64_t bytes;
        uint64_t after_ms;
        double sleep_ms;
    } cases[] = {
        // The clock reads whole ms, so the limiter counts 1 ms less than
        // the clock says has passed.
        {1000, 1000, 1000, 1},     // exactly at the rate
        {1000, 500, 1000, 0},      // below it
        {1000, 1999, 1000, 1000},  // under twice the rate: slowed all the same
        {1000, 2500, 1000, 1501},  // sleeps until 2.5 s have passed
        {1000, 3000, 500, 2501},
        {1000, 1, 0, 1},           // no time passed: the chunk still costs its time
        {10000000, 25000000, 0, 2500},  // a chunk above twice the rate
        {0, 1000000, 0, 0},        // unlimited
    };
    for (const auto& c : cases) {
        rate_limit_t rl = limiter(c.rate, 10000);
        EXPECT_DOUBLE_EQ(rate_limit_delay_ms(&rl, c.bytes, 10000 + c.after_ms), c.sleep_ms)
            << c.rate << " " << c.bytes << " " << c.after_ms;
    }
}

TEST(RateLimit, WindowKeepsLongRunRateAtTheLimit) {
    // 100 chunks of 1500 bytes at 1000 B/s, each sent in 10 ms and followed
    // by the sleep the limiter asks for (the clock reads whole ms and sleeps
    // overshoot by up to 1 ms): the total time never falls below the bytes'
    // worth at the rate, and stays close to it.
    rate_limit_t rl = limiter(1000, 0);
    double now = 0;
    for (int i = 0; i < 100; ++i) {
        now += 10;
        const double d = rate_limit_delay_ms(&rl, 1500, static_cast<uint64_t>(now));
        EXPECT_GE(d, 0);
        now += d + (i % 3 == 0 ? 0.9 : 0);
    }
    EXPECT_GE(now, 150000 - 1);
    EXPECT_LE(now, 150000 + 40);
}

TEST(RateLimit, CreditIsCappedAt100Ms) {
    rate_limit_t rl = limiter(1000, 0);
    // 10 bytes in 100 ms: 89 ms of credit, kept.
    EXPECT_EQ(rate_limit_delay_ms(&rl, 10, 100), 0);
    EXPECT_EQ(rl.last_ms, 0u);
    EXPECT_EQ(rl.bytes, 10u);
    // 100 bytes more after 5 s: the window restarts 100 ms back without its
    // bytes, so the idle seconds pay for no burst now.
    EXPECT_EQ(rate_limit_delay_ms(&rl, 100, 5000), 0);
    EXPECT_EQ(rl.last_ms, 4900u);
    EXPECT_EQ(rl.bytes, 0u);
    EXPECT_DOUBLE_EQ(rate_limit_delay_ms(&rl, 3000, 5000), 3000 - 99);
}

TEST(RateLimit, InitAndUnlimited) {
    rate_limit_t rl;
    rate_limit_init(&rl, 0);
    const uint64_t before = rl.last_ms;
    rate_limit_wait(&rl, 1 << 30);  // returns at once, the clock is kept
    EXPECT_EQ(rl.last_ms, before);
    rate_limit_init(&rl, -1);
    EXPECT_EQ(rl.rate, ~0ULL);
    rate_limit_init(&rl, 1000);
    rate_limit_wait(&rl, -5);  // an error count is not a transfer
    EXPECT_EQ(rl.bytes, 0u);
    rate_limit_wait(&rl, 1);  // 1 ms worth
    rate_limit_reset(&rl);
    EXPECT_EQ(rl.bytes, 0u);
}

}  // namespace
