// Thread-name registry: each thread's registered name, kept by the thread
// itself.
//
// The logger names the calling thread in every line, from inside its own
// lock. The name is therefore kept in thread-local storage and read without
// any lock, and naming a thread allocates nothing: no allocation failure and
// no log line can happen while a lock of this registry is held, and the
// logger never waits here for a thread that waits for the logger.
#define LOG_TAG "pal"
#include "libpal/basic/thread_name.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/string/str_safe.h"

namespace {

// kClosed: the registry was closed (platform or logger stop); set records
// nothing from then on and get gives the bare id.
enum : int { kNotCreated = 0, kReady = 2, kClosed = 3 };

constexpr size_t kNameSize = 256;

std::atomic<int> g_state{kNotCreated};

// The calling thread's registered name; valid while t_named is set.
thread_local char t_name[kNameSize];
thread_local bool t_named = false;

// 16-bit check of the wall clock, told apart per registration.
uint32_t clock_crc16() {
    os_timespec_t now{};
    os_time_realtime(&now);
    uint8_t rec[16] = {};
    const int64_t sec = now.sec;
    const uint32_t nsec = static_cast<uint32_t>(now.nsec);
    memcpy(rec, &sec, sizeof sec);
    memcpy(rec + 8, &nsec, sizeof nsec);
    return hash_crc16(rec, sizeof rec, 0);
}

}  // namespace

int os_thread_name_init() {
    // Nothing to make: every thread keeps its own entry. Readers see
    // "ready" until the registry is closed.
    int expected = kNotCreated;
    g_state.compare_exchange_strong(expected, kReady, std::memory_order_acq_rel);
    return 0;
}

int os_thread_name_set(const char* name) {
    const uint32_t tid = os_gettid();
    if (g_state.load(std::memory_order_acquire) == kNotCreated) os_thread_name_init();
    const int state = g_state.load(std::memory_order_acquire);

    // A text too long for its buffer is logged by the strict print and left
    // empty; no lock of this registry is held.
    char text[kNameSize];
    str_sprintf_s(text, sizeof text, "%s_%04x", name ? name : "", clock_crc16());
    // The main thread is the one whose id is the process id, whichever
    // thread made the table.
    if (tid != static_cast<uint32_t>(getpid())) {
        // Linux refuses names of 16 bytes or more; the kernel name then
        // stays as it was.
        (void)pthread_setname_np(pthread_self(), text);
    }
    if (state != kReady) return 0;
    // The name is written before it is marked valid: a log line that this
    // thread makes from a signal handler in between shows the bare id.
    t_named = false;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memcpy(t_name, text, sizeof t_name);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_named = true;
    return 0;
}

char* os_thread_name_get(char* buf, size_t size) {
    const auto tid = static_cast<unsigned long long>(os_gettid());
    if (g_state.load(std::memory_order_acquire) == kNotCreated) os_thread_name_init();
    if (g_state.load(std::memory_order_acquire) == kReady && t_named)
        str_sprintf_s(buf, size, "%s_%llu", t_name, tid);
    else
        str_sprintf_s(buf, size, "%llu", tid);
    return buf;
}

int os_thread_name_del() {
    t_named = false;
    return 0;
}

__attribute__((no_sanitize("thread"))) bool os_thread_name_registered() { return t_named; }

void os_thread_name_exit() {
    if (g_state.load(std::memory_order_acquire) == kNotCreated) return;
    g_state.store(kClosed, std::memory_order_release);
}
