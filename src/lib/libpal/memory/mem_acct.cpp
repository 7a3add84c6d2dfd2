// Accounts of memory: the table of accounts, the threads' bindings, the
// process's count and, under a sanitizer, the owners of the counted blocks.
// Nothing here allocates through malloc: it runs inside it.
#include "libpal/memory/mem_acct.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "libpal/memory/mem_acct_build.h"

#if MEM_ACCT_SANITIZER
// The sanitizers' allocator interface (their runtime has it, g++ ships no
// header of it). ThreadSanitizer's runtime of g++ 12 has no purge.
extern "C" {
size_t __sanitizer_get_current_allocated_bytes();
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
void __sanitizer_purge_allocator() __attribute__((weak));
}
#else
#include <jemalloc/jemalloc.h>
#endif

struct mem_acct_t {
    char name[MEM_ACCT_NAME_MAX] = "";
    std::atomic<uint64_t> bound{0};
    alignas(64) std::atomic<int64_t> held{0};
    std::atomic<int64_t> outside{0};  // of held: charged outside the malloc family
};

namespace {

// Index 0 is nobody's.
mem_acct_t g_accts[MEM_ACCT_MAX];
std::atomic<uint32_t> g_used{1};
std::mutex g_make;

std::atomic<uint64_t> g_ceiling{0};
std::atomic<uint64_t> g_limit{0};
std::atomic<bool (*)(size_t)> g_refuser{nullptr};

// Every charge outside the malloc family, counted to an account or not.
std::atomic<int64_t> g_outside{0};
// The kernel's last figure, and by how much it passed the count then: the
// process's figure is the count plus that much.
std::atomic<uint64_t> g_kernel{0};
std::atomic<int64_t> g_uncounted{0};

// The process's figure is a sum over stripes: a block of this size or more
// is judged against the ceiling and the limit at once, smaller ones once
// the thread's unjudged blocks add up to it.
constexpr uint64_t kJudgeEach = 64 * 1024;

// Initial-exec: read inside malloc, where a lazily made thread block would
// allocate.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_index = 0;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_refused = 0;
// The line the calling thread's last refused allocation would have passed
// (MEM_ACCT_BY_*), set as it is judged.
__attribute__((tls_model("initial-exec"))) thread_local int t_refused_by = MEM_ACCT_BY_NONE;
// Depth of the thread's mem_acct_served scopes: none refuses while above 0.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_served = 0;
// Bytes of small blocks the thread took since the process's figure was last
// judged for it.
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_unjudged = 0;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

uint64_t outside_total() {
    const int64_t n = g_outside.load(std::memory_order_relaxed);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

#if !MEM_ACCT_SANITIZER

// The process's count, in stripes so that threads allocating at once do
// not all write one line; each thread keeps to its stripe.
constexpr uint32_t kStripes = 16;
struct alignas(64) stripe {
    std::atomic<int64_t> bytes{0};
};
stripe g_total[kStripes];
std::atomic<uint32_t> g_next_stripe{0};
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_stripe = 0;  // 1 + its stripe, 0: none yet

stripe& my_stripe() {
    if (t_stripe == 0) t_stripe = 1 + g_next_stripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return g_total[t_stripe - 1];
}

uint64_t blocks_total() {
    int64_t sum = 0;
    for (const stripe& s : g_total) sum += s.bytes.load(std::memory_order_relaxed);
    return sum > 0 ? static_cast<uint64_t>(sum) : 0;
}

uint64_t process_total() { return blocks_total() + outside_total(); }

// A control of jemalloc's that takes and gives nothing: true when done.
bool allocator_do(const char* name) { return mallctl(name, nullptr, nullptr, nullptr, 0) == 0; }

// A figure of jemalloc's statistics (0 when it has none).
template <typename T>
uint64_t allocator_stat(const char* name) {
    T value{};
    size_t size = sizeof value;
    return mallctl(name, &value, &size, nullptr, 0) == 0 ? static_cast<uint64_t>(value) : 0;
}

#define MEM_ACCT_STR(x) #x
#define MEM_ACCT_ARENAS(x) MEM_ACCT_STR(x)
// Every arena of jemalloc's, in the names of its controls.
#define MEM_ACCT_ALL_ARENAS MEM_ACCT_ARENAS(MALLCTL_ARENAS_ALL)

#else

uint64_t blocks_total() { return __sanitizer_get_current_allocated_bytes(); }

uint64_t process_total() { return blocks_total() + outside_total(); }

// The owners of the blocks counted to an account, by address: an open
// table per shard, in memory of its own (mmap), grown as it fills and
// emptied by moving entries back (no tombstones).
struct owned {
    uintptr_t key;  // 0: free
    uint64_t size;
    uint32_t index;
};
constexpr uint32_t kShards = 64;
constexpr size_t kFirstSlots = 1024;
struct shard {
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    owned* slots = nullptr;
    size_t cap = 0;  // a power of two, or 0
    size_t used = 0;
};
shard g_shards[kShards];
std::atomic<int64_t> g_owned{0};  // entries in every shard

size_t hash_of(uintptr_t key) {
    uint64_t h = key >> 4;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    return static_cast<size_t>(h);
}

shard& shard_of(uintptr_t key) { return g_shards[(key >> 4) % kShards]; }

void lock(shard& s) {
    while (s.busy.test_and_set(std::memory_order_acquire)) relax();
}
void unlock(shard& s) { s.busy.clear(std::memory_order_release); }

void place(owned* slots, size_t cap, const owned& e) {
    size_t i = hash_of(e.key) & (cap - 1);
    while (slots[i].key) i = (i + 1) & (cap - 1);
    slots[i] = e;
}

// Room for one more (lock held): false when no memory could be mapped.
bool room(shard& s) {
    if ((s.used + 1) * 2 <= s.cap) return true;
    const size_t cap = s.cap ? s.cap * 2 : kFirstSlots;
    void* m = mmap(nullptr, cap * sizeof(owned), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    auto* slots = static_cast<owned*>(m);
    for (size_t i = 0; i < s.cap; ++i)
        if (s.slots[i].key) place(slots, cap, s.slots[i]);
    if (s.slots) munmap(s.slots, s.cap * sizeof(owned));
    s.slots = slots;
    s.cap = cap;
    return true;
}

bool owned_put(uintptr_t key, uint32_t index, uint64_t size) {
    shard& s = shard_of(key);
    lock(s);
    const bool ok = room(s);
    if (ok) {
        place(s.slots, s.cap, owned{key, size, index});
        s.used++;
    }
    unlock(s);
    return ok;
}

bool owned_take(uintptr_t key, owned* out) {
    shard& s = shard_of(key);
    lock(s);
    bool found = false;
    if (s.cap) {
        const size_t mask = s.cap - 1;
        size_t i = hash_of(key) & mask;
        while (s.slots[i].key && s.slots[i].key != key) i = (i + 1) & mask;
        if (s.slots[i].key == key) {
            found = true;
            *out = s.slots[i];
            // Entries after it that could not sit nearer their home move
            // into the gap.
            size_t j = i;
            for (;;) {
                j = (j + 1) & mask;
                if (!s.slots[j].key) break;
                const size_t home = hash_of(s.slots[j].key) & mask;
                const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
                if (stays) continue;
                s.slots[i] = s.slots[j];
                i = j;
            }
            s.slots[i].key = 0;
            s.used--;
        }
    }
    unlock(s);
    return found;
}

void on_malloc(const volatile void* p, size_t size) {
    const uint32_t index = t_index;
    if (!index || !p) return;
    if (!owned_put(reinterpret_cast<uintptr_t>(p), index, size)) return;
    g_owned.fetch_add(1, std::memory_order_relaxed);
    g_accts[index].held.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
}

void on_free(const volatile void* p) {
    if (!p || g_owned.load(std::memory_order_relaxed) == 0) return;
    owned e{};
    if (!owned_take(reinterpret_cast<uintptr_t>(p), &e)) return;
    g_owned.fetch_sub(1, std::memory_order_relaxed);
    g_accts[e.index].held.fetch_sub(static_cast<int64_t>(e.size), std::memory_order_relaxed);
}

// A fork while another thread holds a shard would leave it held in the
// child: the fork waits for every shard.
void fork_prepare() {
    for (shard& s : g_shards) lock(s);
}
void fork_done() {
    for (shard& s : g_shards) unlock(s);
}

// The hooks go in with the first account: no block is anyone's before.
void install_hooks() {
    static bool installed = false;  // under g_make
    if (installed) return;
    installed = true;
    pthread_atfork(fork_prepare, fork_done, fork_done);
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}

// A block's owner as the table knows it (0: nobody) and its size.
void owner_of(uintptr_t key, owned* out) {
    if (!owned_take(key, out)) {
        *out = owned{key, __sanitizer_get_allocated_size(reinterpret_cast<const void*>(key)), 0};
        return;
    }
    g_owned.fetch_sub(1, std::memory_order_relaxed);
}

void owner_set(const owned& e) {
    if (!e.index || !owned_put(e.key, e.index, e.size)) return;
    g_owned.fetch_add(1, std::memory_order_relaxed);
}

#endif

uint64_t figure() {
    const int64_t more = g_uncounted.load(std::memory_order_relaxed);
    return process_total() + (more > 0 ? static_cast<uint64_t>(more) : 0);
}

}  // namespace

uint32_t mem_acct_detail::index_of(const mem_acct_t* a) { return a ? static_cast<uint32_t>(a - g_accts) : 0; }

mem_acct_t* mem_acct_of(const char* name) {
    if (!name || !*name || strnlen(name, MEM_ACCT_NAME_MAX) >= MEM_ACCT_NAME_MAX) return nullptr;
    std::lock_guard<std::mutex> g(g_make);
#if MEM_ACCT_SANITIZER
    install_hooks();
#endif
    const uint32_t used = g_used.load(std::memory_order_relaxed);
    for (uint32_t i = 1; i < used; ++i)
        if (strcmp(g_accts[i].name, name) == 0) return &g_accts[i];
    if (used >= MEM_ACCT_MAX) return nullptr;
    // Written byte by byte here, not by the C library's memcpy: under a
    // thread checker its copy is seen while the release below, in this
    // unit the checker does not follow, is not, and a reader of the names
    // (mem_acct_at, after its acquire) would be taken for a race.
    volatile char* to = g_accts[used].name;
    size_t i = 0;
    for (; name[i]; ++i) to[i] = name[i];
    to[i] = 0;
    g_used.store(used + 1, std::memory_order_release);
    return &g_accts[used];
}

const char* mem_acct_name(const mem_acct_t* a) { return a ? a->name : ""; }

void mem_acct_set_bound(mem_acct_t* a, uint64_t bound) {
    if (a) a->bound.store(bound, std::memory_order_relaxed);
}

uint64_t mem_acct_bound(const mem_acct_t* a) { return a ? a->bound.load(std::memory_order_relaxed) : 0; }

uint64_t mem_acct_held(const mem_acct_t* a) {
    if (!a) return 0;
    const int64_t held = a->held.load(std::memory_order_relaxed);
    return held > 0 ? static_cast<uint64_t>(held) : 0;
}

bool mem_acct_over(const mem_acct_t* a, uint64_t more) {
    const uint64_t bound = mem_acct_bound(a);
    return bound && mem_acct_held(a) + more > bound;
}

mem_acct_t* mem_acct_current() { return t_index ? &g_accts[t_index] : nullptr; }

mem_acct_t* mem_acct_bind(mem_acct_t* a) {
    mem_acct_t* prev = mem_acct_current();
    t_index = mem_acct_detail::index_of(a);
    return prev;
}

void mem_acct_serve_begin() { t_served++; }

void mem_acct_serve_end() {
    if (t_served) t_served--;
}

uint64_t mem_acct_refused() { return t_refused; }

int mem_acct_refused_by() { return t_refused_by; }

uint64_t mem_acct_total() { return process_total(); }

const char* mem_acct_counter() { return mem_acct_detail::kCounter; }

void mem_acct_set_ceiling(uint64_t bytes) { g_ceiling.store(bytes, std::memory_order_relaxed); }

uint64_t mem_acct_ceiling() { return g_ceiling.load(std::memory_order_relaxed); }

void mem_acct_set_limit(uint64_t bytes) { g_limit.store(bytes, std::memory_order_relaxed); }

uint64_t mem_acct_limit() { return g_limit.load(std::memory_order_relaxed); }

void mem_acct_set_kernel(uint64_t bytes) {
    const uint64_t total = process_total();
    g_kernel.store(bytes, std::memory_order_relaxed);
    g_uncounted.store(bytes > total ? static_cast<int64_t>(bytes - total) : 0, std::memory_order_relaxed);
}

uint64_t mem_acct_kernel() { return g_kernel.load(std::memory_order_relaxed); }

uint64_t mem_acct_figure() { return figure(); }

bool mem_acct_charge(mem_acct_t* a, uint64_t n) {
    if (n == 0) return true;
    const uint32_t index = mem_acct_detail::index_of(a);
    const auto bytes = static_cast<int64_t>(n);
    g_outside.fetch_add(bytes, std::memory_order_relaxed);
    int64_t held = 0;
    if (index) {
        held = g_accts[index].held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        g_accts[index].outside.fetch_add(bytes, std::memory_order_relaxed);
    }
    if (!mem_acct_detail::passes(index, n, held > 0 ? static_cast<uint64_t>(held) : 0, 0)) return true;
    mem_acct_uncharge(a, n);
    mem_acct_detail::note_refusal();
    return false;
}

void mem_acct_charge_held(mem_acct_t* a, uint64_t n) {
    const auto bytes = static_cast<int64_t>(n);
    g_outside.fetch_add(bytes, std::memory_order_relaxed);
    if (!a) return;
    a->held.fetch_add(bytes, std::memory_order_relaxed);
    a->outside.fetch_add(bytes, std::memory_order_relaxed);
}

void mem_acct_uncharge(mem_acct_t* a, uint64_t n) {
    const auto bytes = static_cast<int64_t>(n);
    g_outside.fetch_sub(bytes, std::memory_order_relaxed);
    if (!a) return;
    a->held.fetch_sub(bytes, std::memory_order_relaxed);
    a->outside.fetch_sub(bytes, std::memory_order_relaxed);
}

uint64_t mem_acct_outside(const mem_acct_t* a) {
    if (!a) return 0;
    const int64_t n = a->outside.load(std::memory_order_relaxed);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

uint32_t mem_acct_count() { return g_used.load(std::memory_order_acquire) - 1; }

mem_acct_t* mem_acct_at(uint32_t index) {
    return index >= 1 && index < g_used.load(std::memory_order_acquire) ? &g_accts[index] : nullptr;
}

uint64_t mem_acct_blocks() { return blocks_total(); }

void mem_acct_tune() {
#if !MEM_ACCT_SANITIZER
    // jemalloc takes its settings at its start (mem_acct_malloc.cpp's
    // malloc_conf), which the process's first allocation made. Its first
    // arena, the one every thread shares, was made before it read them and
    // gives back blocks from 8 MiB on at their free (its default): a reply
    // of 8 MiB would be mapped and faulted in afresh each time. It takes the
    // threshold of the settings.
    size_t threshold = 0;
    size_t size = sizeof threshold;
    if (mallctl("opt.oversize_threshold", &threshold, &size, nullptr, 0) == 0 && threshold)
        mallctl("arena.0.oversize_threshold", nullptr, nullptr, &threshold, sizeof threshold);
    // A thread of its own that an administrator's MALLOC_CONF asked for
    // would give back outside the process's own start of threads,
    // uncounted: it is stopped, and the watcher decays instead
    // (mem_acct_decay).
    bool off = false;
    mallctl("background_thread", nullptr, nullptr, &off, sizeof off);
#endif
}

void mem_acct_trim() {
#if !MEM_ACCT_SANITIZER
    mem_acct_detail::flush_cache();
    allocator_do("arena." MEM_ACCT_ALL_ARENAS ".purge");
#else
    if (__sanitizer_purge_allocator) __sanitizer_purge_allocator();
#endif
}

void mem_acct_decay() {
#if !MEM_ACCT_SANITIZER
    allocator_do("arena." MEM_ACCT_ALL_ARENAS ".decay");
#endif
}

void mem_acct_allocator_stats(uint64_t* resident, uint64_t* free_kept) {
    uint64_t held = 0, kept = 0;
#if !MEM_ACCT_SANITIZER
    // The figures are those of the last epoch: a new one first.
    uint64_t epoch = 1;
    size_t size = sizeof epoch;
    mallctl("epoch", &epoch, &size, &epoch, size);
    held = allocator_stat<size_t>("stats.resident");
    const uint64_t pages = allocator_stat<size_t>("stats.arenas." MEM_ACCT_ALL_ARENAS ".pdirty") +
                           allocator_stat<size_t>("stats.arenas." MEM_ACCT_ALL_ARENAS ".pmuzzy");
    kept = pages * allocator_stat<size_t>("arenas.page");
#endif
    if (resident) *resident = held;
    if (free_kept) *free_kept = kept;
}

void mem_acct_set_refuser(bool (*refuse)(size_t size)) { g_refuser.store(refuse, std::memory_order_release); }

namespace mem_acct_detail {

uint32_t current_index() { return t_index; }

void note_refusal() { t_refused++; }

bool test_refuses(size_t bytes) {
    if (t_served) return false;
    bool (*refuse)(size_t) = g_refuser.load(std::memory_order_acquire);
    if (!refuse || !refuse(bytes)) return false;
    t_refused_by = MEM_ACCT_BY_HOOK;
    note_refusal();  // a refusal as any other: its caller tells it by mem_acct_refused
    return true;
}

bool passes(uint32_t index, uint64_t bytes, uint64_t held_after, uint64_t pending) {
    if (t_served) return false;
    const uint64_t bound = index ? g_accts[index].bound.load(std::memory_order_relaxed) : 0;
    if (bound && held_after > bound) {
        t_refused_by = MEM_ACCT_BY_BOUND;
        return true;
    }
    const uint64_t limit = g_limit.load(std::memory_order_relaxed);
    const uint64_t ceiling = bound ? g_ceiling.load(std::memory_order_relaxed) : 0;
    const bool at_ceiling = ceiling && (!limit || ceiling < limit);
    const uint64_t line = at_ceiling ? ceiling : limit;
    if (!line) return false;
    if (bytes < kJudgeEach) {
        t_unjudged += bytes;
        if (t_unjudged < kJudgeEach) return false;
    }
    t_unjudged = 0;
    if (figure() + pending <= line) return false;
    t_refused_by = at_ceiling ? MEM_ACCT_BY_CEILING : MEM_ACCT_BY_LIMIT;
    return true;
}

#if !MEM_ACCT_SANITIZER

bool take(uint32_t index, uint64_t bytes) {
    const auto n = static_cast<int64_t>(bytes);
    stripe& s = my_stripe();
    s.bytes.fetch_add(n, std::memory_order_relaxed);
    int64_t held = 0;
    if (index) held = g_accts[index].held.fetch_add(n, std::memory_order_relaxed) + n;
    if (passes(index, bytes, held > 0 ? static_cast<uint64_t>(held) : 0, 0)) {
        if (index) g_accts[index].held.fetch_sub(n, std::memory_order_relaxed);
        s.bytes.fetch_sub(n, std::memory_order_relaxed);
        note_refusal();
        return false;
    }
    return true;
}

void give(uint32_t index, uint64_t bytes) {
    const auto n = static_cast<int64_t>(bytes);
    my_stripe().bytes.fetch_sub(n, std::memory_order_relaxed);
    if (index) g_accts[index].held.fetch_sub(n, std::memory_order_relaxed);
}

bool refuses(uint64_t) { return false; }


#else

bool take(uint32_t, uint64_t) { return true; }

void give(uint32_t, uint64_t) {}

bool refuses(uint64_t bytes) {
    const uint32_t index = t_index;
    // Judged before the block exists: as if it were counted.
    if (!passes(index, bytes, mem_acct_held(index ? &g_accts[index] : nullptr) + bytes, bytes)) return false;
    note_refusal();
    return true;
}


#endif

bool move(uint32_t from, uint32_t to, uint64_t bytes) {
    if (from == to) return true;
    const auto n = static_cast<int64_t>(bytes);
    if (to) {
        const int64_t held = g_accts[to].held.fetch_add(n, std::memory_order_relaxed) + n;
        const uint64_t bound = g_accts[to].bound.load(std::memory_order_relaxed);
        if (!t_served && bound && static_cast<uint64_t>(held > 0 ? held : 0) > bound) {
            g_accts[to].held.fetch_sub(n, std::memory_order_relaxed);
            t_refused_by = MEM_ACCT_BY_BOUND;
            note_refusal();
            return false;
        }
    }
    if (from) g_accts[from].held.fetch_sub(n, std::memory_order_relaxed);
    return true;
}

}  // namespace mem_acct_detail

#if MEM_ACCT_SANITIZER

bool mem_acct_adopt(void* p, mem_acct_t* to) {
    if (!p) return true;
    const uint32_t index = mem_acct_detail::index_of(to);
    owned e{};
    owner_of(reinterpret_cast<uintptr_t>(p), &e);
    // The owner's count moves only where the table knows the owner (a
    // block the table could not hold counts to nobody).
    if (mem_acct_detail::move(e.index, index, e.size)) e.index = index;
    owner_set(e);
    return e.index == index;
}

#endif
