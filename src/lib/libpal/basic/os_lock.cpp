// Mutexes and the auto-reset event.
#define LOG_TAG "pal"
#include "libpal/basic/os_lock.h"

#include <cerrno>
#include <ctime>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"

namespace {

// Blocks are at least 4-byte aligned; the system's own types need more on
// 64-bit targets (pthread_mutex_t and pthread_cond_t want 8).
template <typename T>
constexpr size_t block_align() {
    return alignof(T) > 4 ? alignof(T) : 4;
}

}  // namespace

// The block comes from os_malloc_align, so it must go back through mutex_free; a plain os_free
// would be given an address inside the raw block.
os_mutex_t* mutex_malloc() {
    auto* m = static_cast<os_mutex_t*>(os_malloc_align(sizeof(os_mutex_t), block_align<os_mutex_t>()));
    if (!m) return nullptr;
    if (pthread_mutex_init(m, nullptr) != 0) {
        os_free_align(m);
        return nullptr;
    }
    return m;
}

void mutex_free(os_mutex_t* m) {
    if (!m) return;
    pthread_mutex_destroy(m);
    os_free_align(m);
}

int mutex_lock(os_mutex_t* m) {
    return m && pthread_mutex_lock(m) == 0 ? 1 : 0;
}

int mutex_unlock(os_mutex_t* m) {
    return m && pthread_mutex_unlock(m) == 0 ? 1 : 0;
}

int mutex_trylock(os_mutex_t* m) {
    return m && pthread_mutex_trylock(m) == 0 ? 1 : 0;
}

int mutex_init(os_mutex_t* m) {
    if (m) pthread_mutex_init(m, nullptr);
    return 0;
}

void mutex_destroy(os_mutex_t* m) {
    if (m) pthread_mutex_destroy(m);
}

// The event's condition variable runs on the monotonic clock, so a change of
// the system time neither shortens nor stretches a timed wait.
pcond_t* pcond_new() {
    auto* c = static_cast<pcond_t*>(os_malloc_align(sizeof(pcond_t), block_align<pcond_t>()));
    if (!c) return nullptr;
    // os_malloc_align does not zero the block, so the flag has to be cleared here before a wait
    // can read it.
    c->signalled = 0;
    c->lock = mutex_malloc();
    if (!c->lock) {
        os_free_align(c);
        return nullptr;
    }
    pthread_condattr_t attr;
    bool ok = pthread_condattr_init(&attr) == 0;
    if (ok) {
        // The condition variable is initialised only when the clock could be set. The attribute
        // object is destroyed either way, as the variable does not need it after its
        // initialisation.
        ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&c->cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!ok) {
        mutex_free(c->lock);
        os_free_align(c);
        return nullptr;
    }
    return c;
}

// c must not be NULL, and no thread may still be waiting on it or signalling it.
void pcond_free(pcond_t* c) {
    mutex_free(c->lock);
    pthread_cond_destroy(&c->cond);
    os_free_align(c);
}

int pcond_signal(pcond_t* c) {
    mutex_lock(c->lock);
    // Setting the flag under the lock stops a signal from slipping in between a waiter's test and
    // its sleep. Two signals before a wait leave the flag at 1, so they release one wait only.
    c->signalled = 1;
    int ret = pthread_cond_signal(&c->cond);
    mutex_unlock(c->lock);
    return ret;
}

int pcond_reset(pcond_t* c) {
    mutex_lock(c->lock);
    c->signalled = 0;
    mutex_unlock(c->lock);
    return 0;
}

int pcond_wait(pcond_t* c, int32_t ms) {
    struct timespec deadline = {};
    // The deadline is absolute and computed once, so wake-ups in the loop below do not lengthen
    // the wait. With ms 0 it is reached at once: the call only polls.
    if (ms != -1) {
        os_timespec_t t = {};
        os_clock_gettime(OS_CLOCK_MONOTONIC, &t);
        os_timespec_add_ms(&t, ms);
        deadline.tv_sec = static_cast<time_t>(t.sec);
        deadline.tv_nsec = t.nsec;
    }
    mutex_lock(c->lock);
    while (c->signalled == 0) {
        int ret = ms == -1 ? pthread_cond_wait(&c->cond, c->lock)
                           : pthread_cond_timedwait(&c->cond, c->lock, &deadline);
        // A wake-up proves nothing by itself: it may be spurious, or another waiter may have
        // cleared the flag first. The loop tests the flag again.
        if (ret == 0) continue;
        mutex_unlock(c->lock);
        if (ret == ETIMEDOUT) return -2;
        log_error("pthread_cond_timedwait error ret=%d", ret);
        return -1;
    }
    // Clearing the flag before the unlock lets exactly one waiter consume the signal.
    c->signalled = 0;
    mutex_unlock(c->lock);
    return 0;
}
