// Clocks, sleeps, thread and process ids.
#include "libpal/basic/os_time.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace {

constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kFarFutureSec = INT64_MAX;

[[noreturn]] void sleep_forever() {
    // pause returns after a signal handler has run, hence the loop.
    for (;;) pause();
}

// Sleeps the whole interval, going on with the remaining time after a signal.
void sleep_ts(struct timespec req) {
    struct timespec rem = {};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void sleep_ns(int64_t sec, int64_t nsec) {
    if (sec < 0 || nsec < 0) return;
    struct timespec req = {};
    // Whole seconds inside nsec move to the seconds, because nanosleep rejects a tv_nsec of
    // 1,000,000,000 or more.
    req.tv_sec = static_cast<time_t>(sec + nsec / kNsPerSec);
    req.tv_nsec = static_cast<long>(nsec % kNsPerSec);
    sleep_ts(req);
}

uint64_t to_ns(const struct timespec& ts) {
    return static_cast<uint64_t>(ts.tv_sec) * static_cast<uint64_t>(kNsPerSec) + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

uint64_t os_time_ns() {
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return to_ns(ts);
}

uint64_t os_time_ms() {
    return os_time_ns() / 1000000;
}

uint64_t os_time_us() {
    return os_time_ns() / 1000;
}

uint64_t os_uptime_ms() {
    // The kernel reports uptime in whole seconds, so the result is a multiple of 1000; a failure
    // gives 0.
    struct sysinfo si = {};
    if (sysinfo(&si) != 0 || si.uptime < 0) return 0;
    return static_cast<uint64_t>(si.uptime) * 1000;
}

// Translates this layer's clock numbers to the system's. On failure *out is left as it was, and an
// unknown clock gives -1 with errno EINVAL.
int os_clock_gettime(int clock, os_timespec_t* out) {
    clockid_t id;
    switch (clock) {
    case OS_CLOCK_REALTIME: id = CLOCK_REALTIME; break;
    case OS_CLOCK_MONOTONIC: id = CLOCK_MONOTONIC; break;
    default: errno = EINVAL; return -1;
    }
    struct timespec ts = {};
    int ret = clock_gettime(id, &ts);
    if (ret != 0) return ret;
    out->sec = ts.tv_sec;
    out->nsec = static_cast<int32_t>(ts.tv_nsec);
    return 0;
}

int os_time_realtime(os_timespec_t* out) {
    return os_clock_gettime(OS_CLOCK_REALTIME, out);
}

int64_t os_time_sec() {
    os_timespec_t t = {};
    os_time_realtime(&t);
    return t.sec;
}

int os_gettimeofday(os_timeval_t* out) {
    os_timespec_t t = {};
    os_time_realtime(&t);
    out->sec = t.sec;
    out->usec = static_cast<uint32_t>(t.nsec / 1000);
    // Success is 1 here, not the 0 of the system's gettimeofday.
    return 1;
}

// ms -1 gives the far future. Other negative values move the time point back
// (borrowing from the seconds) so that nanoseconds stay in range; a result
// past the largest second saturates to the far future.
void os_timespec_add_ms(os_timespec_t* t, int64_t ms) {
    if (ms == -1) {
        t->sec = kFarFutureSec;
        t->nsec = 0;
        return;
    }
    // Division and remainder both truncate toward zero, so they share the sign of ms. Adding 1500
    // to 5 s 700,000,000 ns gives 1,200,000,000 ns, which becomes 200,000,000 with carry 1, and 5
    // + 1 + 1 = 7 s. Adding -300 to 5 s 100,000,000 ns gives -200,000,000, which becomes
    // 800,000,000 with carry -1, so 4 s.
    int64_t nsec = t->nsec + (ms % 1000) * 1000000;
    int64_t carry = 0;
    // One carry is enough: t->nsec and the added part are each less than a second in size.
    if (nsec > kNsPerSec - 1) {
        nsec -= kNsPerSec;
        carry = 1;
    } else if (nsec < 0) {
        nsec += kNsPerSec;
        carry = -1;
    }
    int64_t sec = 0;
    if (__builtin_add_overflow(t->sec, ms / 1000 + carry, &sec)) {
        // The sign of ms tells which end was passed; going back too far saturates at the smallest
        // second.
        if (ms > 0) {
            t->sec = kFarFutureSec;
            t->nsec = 0;
        } else {
            t->sec = INT64_MIN;
            t->nsec = 0;
        }
        return;
    }
    t->sec = sec;
    t->nsec = static_cast<int32_t>(nsec);
}

void os_timespec_deadline_ms(os_timespec_t* out, int64_t ms) {
    os_time_realtime(out);
    os_timespec_add_ms(out, ms);
}

// -1 sleeps for ever; any other negative value does not sleep.
void os_msleep(int32_t ms) {
    if (ms == -1) sleep_forever();
    if (ms <= 0) return;
    sleep_ns(ms / 1000, static_cast<int64_t>(ms % 1000) * 1000000);
}

void os_sleep(int32_t s) {
    // Other negative values return at once through the range check in sleep_ns.
    if (s == -1) sleep_forever();
    sleep_ns(s, 0);
}

void os_usleep(uint32_t us) {
    sleep_ns(us / 1000000, static_cast<int64_t>(us % 1000000) * 1000);
}

void os_sleep_secs(double x) {
    if (!(x > 0)) return;  // also NaN
    // The clamp keeps both integer conversions below in range.
    if (x >= static_cast<double>(INT32_MAX)) x = INT32_MAX;
    auto w = static_cast<uint32_t>(x);
    // The fraction is cut to whole milliseconds: 2.5 gives w = 2 and f = 500. f stays within 0 to
    // 999, so it can never be the -1 that makes os_msleep sleep for ever.
    auto f = static_cast<int32_t>((x - w) * 1000);
    if (w > 0) os_sleep(static_cast<int32_t>(w));
    os_msleep(f);
}

void os_sched_yield() {
    sched_yield();
}

uint32_t os_gettid() {
    return static_cast<uint32_t>(gettid());
}

int pl_getpid() {
    return getpid();
}

uint32_t pl_ilog2(uint32_t x) {
    // Rounds down: 10 has 28 leading zero bits, so the result is 3. Values 0 and 1 are answered
    // first, as __builtin_clz is undefined for 0.
    return x < 2 ? 0 : 31 - static_cast<uint32_t>(__builtin_clz(x));
}

uint32_t pl_ilog2_u64(uint64_t x) {
    return x < 2 ? 0 : 63 - static_cast<uint32_t>(__builtin_clzll(x));
}

void os_file_open_prepare() {}
