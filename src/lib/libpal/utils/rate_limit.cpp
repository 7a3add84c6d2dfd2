#include "libpal/utils/rate_limit.h"

#include <cmath>
#include <cstdint>

#include "libpal/basic/os_time.h"

namespace {

constexpr uint64_t kCreditMs = 100;

}  // namespace

void rate_limit_init(rate_limit_t* rl, int rate) {
    rl->rate = static_cast<uint64_t>(static_cast<int64_t>(rate));
    rate_limit_reset(rl);
}

void rate_limit_reset(rate_limit_t* rl) {
    rl->last_ms = os_time_ms();
    rl->bytes = 0;
}

double rate_limit_delay_ms(rate_limit_t* rl, uint64_t n, uint64_t now_ms) {
    if (rl->rate == 0) return 0;
    rl->bytes += n;
    const double need = static_cast<double>(rl->bytes) * 1000.0 / static_cast<double>(rl->rate);
    // Both clock reads are whole ms, so the true time since the window's
    // start may be up to 1 ms shorter than their difference: count 1 ms
    // less. Measuring from the window's start keeps this error to 1 ms in
    // all instead of 1 ms per chunk.
    const double elapsed = now_ms > rl->last_ms + 1 ? static_cast<double>(now_ms - rl->last_ms - 1) : 0.0;
    if (need > elapsed) return need - elapsed;
    // Below the rate. A little credit stays in the window, so that the
    // oversleeping of each sleep is made up by the following chunks; more
    // than that is dropped: the window restarts as if it had begun
    // kCreditMs ago without a byte, and idle time never pays for a burst.
    if (elapsed - need > kCreditMs && now_ms > kCreditMs) {
        rl->last_ms = now_ms - kCreditMs;
        rl->bytes = 0;
    }
    return 0;
}

void rate_limit_wait(rate_limit_t* rl, int n) {
    if (rl->rate == 0 || n <= 0) return;
    const double ms = rate_limit_delay_ms(rl, static_cast<uint64_t>(n), os_time_ms());
    if (ms <= 0) return;
    // Whole ms, rounded up: a sleep never ends before the bytes fit the rate.
    const double whole = std::ceil(ms);
    if (whole < static_cast<double>(INT32_MAX))
        os_msleep(static_cast<int32_t>(whole));
    else
        os_sleep_secs(whole / 1000.0);
}
