// Byte-rate limiter: a transfer calls rate_limit_wait after every chunk and
// is put to sleep until the bytes sent so far fit the configured rate. One
// limiter serves one transfer in one thread (no lock).
//
// The limiter keeps a window: its start time and the bytes counted since.
// A chunk that brings the window above rate bytes per second sleeps until
// the window's length matches its bytes, so the long-run rate never exceeds
// the limit, whatever the chunk sizes. A window that runs below the limit
// keeps at most 100 ms of credit (it absorbs the sleeps' overshoot and short
// stalls of the transfer); idle time beyond that is never saved up for a
// later burst.
#pragma once

#include <cstdint>

struct rate_limit_t {
    uint64_t last_ms;  // start of the window (monotonic ms)
    uint64_t rate;     // bytes per second, 0 = unlimited
    uint64_t bytes;    // bytes counted in the window
};

// rate is taken with its sign widened (a negative rate is practically
// unlimited); the window starts now.
void rate_limit_init(rate_limit_t* rl, int rate);
// Starts a new window now.
void rate_limit_reset(rate_limit_t* rl);
// Counts n bytes just transferred and sleeps as long as the rate requires.
// Returns at once for rate 0 or n <= 0.
void rate_limit_wait(rate_limit_t* rl, int n);

// The arithmetic of rate_limit_wait at the time now_ms: counts n bytes and
// returns the milliseconds to sleep (0 when the window is within the rate;
// one with more than 100 ms of credit restarts 100 ms before now_ms). The
// window's
// length is taken as 1 ms less than the clock says, the error of two reads
// of a millisecond clock.
double rate_limit_delay_ms(rate_limit_t* rl, uint64_t n, uint64_t now_ms);
