// Thread-name registry: kernel thread id -> registered name.
#define LOG_TAG "pal"
#include "libpal/basic/thread_name.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "liblog/liblog.h"
#include "libpal/basic/os_lock.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_map.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/string/str_safe.h"

namespace {

enum : int { kNotCreated = 0, kFailed = 1, kReady = 2 };

constexpr size_t kNameSize = 256;

std::atomic<int> g_state{kNotCreated};
// Serialises only the creation, so that two first callers cannot both
// create the registry.
std::mutex g_create_mu;
// The registry lock guards g_map. It lives for the rest of the process once
// made: a thread may still name itself or end after the registry was closed,
// and must then find a valid lock and no map rather than a freed lock.
os_mutex_t* g_lock = nullptr;
pl_map_t* g_map = nullptr;

void* tid_key(uint32_t tid) { return reinterpret_cast<void*>(static_cast<uintptr_t>(tid)); }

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

// The registered name of tid copied into out (empty when absent); true when
// found. Copying under the lock keeps the text valid while the registry is
// closed by another thread.
bool lookup_name(uint32_t tid, char* out, size_t size) {
    bool found = false;
    out[0] = 0;
    mutex_lock(g_lock);
    if (g_map) {
        const auto* name = static_cast<const char*>(pl_map_get_nolock(g_map, tid_key(tid)));
        if (name) {
            str_safecopy_trunc(out, size, name);
            found = true;
        }
    }
    mutex_unlock(g_lock);
    return found;
}

}  // namespace

int os_thread_name_init() {
    if (g_state.load(std::memory_order_acquire) > kNotCreated) return 0;
    std::lock_guard<std::mutex> guard(g_create_mu);
    if (g_state.load(std::memory_order_relaxed) > kNotCreated) return 0;
    // Readers see "failed" or "ready" only once creation has ended.
    g_lock = mutex_malloc();
    if (!g_lock) {
        g_state.store(kFailed, std::memory_order_release);
        log_error("mutex_malloc filed\n");
        return -1;
    }
    pl_map_opt_t opt{};
    opt.type = PL_MAP_TYPE_HASH;
    opt.mode = PL_MODE_CMP_PTR | PL_MODE_COPY_VAL;
    g_map = pl_map_new(&opt);
    if (!g_map) {
        g_state.store(kFailed, std::memory_order_release);
        log_error("pl_map_new filed\n");
        return -1;
    }
    g_state.store(kReady, std::memory_order_release);
    return 0;
}

int os_thread_name_set(const char* name) {
    const uint32_t tid = os_gettid();
    if (g_state.load(std::memory_order_acquire) == kNotCreated) os_thread_name_init();
    if (g_state.load(std::memory_order_acquire) != kReady) return -1;

    char text[kNameSize];
    str_sprintf_s(text, sizeof text, "%s_%04x", name ? name : "", clock_crc16());
    // The main thread is the one whose id is the process id, whichever
    // thread made the table.
    if (tid != static_cast<uint32_t>(getpid())) {
        // Linux refuses names of 16 bytes or more; the kernel name then
        // stays as it was.
        (void)pthread_setname_np(pthread_self(), text);
    }
    mutex_lock(g_lock);
    if (g_map) pl_map_set(g_map, tid_key(tid), text);
    mutex_unlock(g_lock);
    return 0;
}

char* os_thread_name_get(char* buf, size_t size) {
    const auto tid = static_cast<unsigned long long>(os_gettid());
    if (g_state.load(std::memory_order_acquire) == kNotCreated) os_thread_name_init();
    char name[kNameSize];
    if (g_state.load(std::memory_order_acquire) == kReady && lookup_name(static_cast<uint32_t>(tid), name, sizeof name))
        str_sprintf_s(buf, size, "%s_%llu", name, tid);
    else
        str_sprintf_s(buf, size, "%llu", tid);
    return buf;
}

int os_thread_name_del() {
    if (g_state.load(std::memory_order_acquire) != kReady) return 0;
    const uint32_t tid = os_gettid();
    mutex_lock(g_lock);
    if (g_map) pl_map_del(g_map, tid_key(tid));
    mutex_unlock(g_lock);
    return 0;
}

void os_thread_name_exit() {
    if (g_state.load(std::memory_order_acquire) == kNotCreated) return;
    std::lock_guard<std::mutex> guard(g_create_mu);
    mutex_lock(g_lock);
    pl_map_t* map = g_map;
    g_map = nullptr;
    mutex_unlock(g_lock);
    pl_map_free(map);
}
