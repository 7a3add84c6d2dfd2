// The process's malloc family, which counts each block to the account of
// the thread that asks for it (mem_acct.h).
//
// In a plain build the blocks come from jemalloc (its mallocx family) with
// a head of 16 bytes before each: the size asked for, the owner's index and
// the head's distance from the start of jemalloc's block (16, or the
// alignment of an aligned block, whose head sits just before it). free,
// realloc and malloc_usable_size read it back, so a block goes back to its
// owner whichever thread frees it, and jemalloc is told each block's size
// at its free. jemalloc is linked as a shared library: the functions here
// stand in front of its own malloc family, which nothing calls, and so do
// the C++ operators new and delete here in front of those it exports, which
// would otherwise serve every C++ allocation of the process uncounted. They
// are weak, so that a test program's own operators (which allocate through
// malloc) may stand in front of them.
//
// Under a sanitizer its allocator serves and counts (mem_acct.cpp); these
// functions only refuse for a bound or the ceiling before they hand on to
// its interceptors.
//
// Compiled without the compiler's built-in knowledge of these functions, so
// that no call here is turned into a call of itself.
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#include "libpal/memory/mem_acct.h"
#include "libpal/memory/mem_acct_build.h"

#if !MEM_ACCT_SANITIZER
#include <jemalloc/jemalloc.h>
#endif

namespace md = mem_acct_detail;

#if !MEM_ACCT_SANITIZER

// jemalloc's settings, read at its start (mem_acct.h, mem_acct_tune):
// - one arena, which every thread shares: an arena whose last thread ends
//   gives back everything it keeps at once, which a stream of sessions,
//   each a thread of its own, would pay in pages faulted in afresh; and no
//   cache of blocks per thread (tcache) at its start: a thread's cache is
//   made and cleared at its first block and flushed back, a lock per size,
//   at its end, which added half again to the instructions of a login (a
//   session is a thread of its own); a thread that takes many blocks gets
//   its cache then (kCacheAfter), since a block taken from the arena under
//   its lock costs up to a sixth again of a small request's instructions;
//   the cache keeps up to 50 blocks of a small size (its own table then
//   stays a small block);
// - no address space kept after its pages went back (retain), so that the
//   address space follows what is held, under an address-space limit too;
// - a freed page is kept for the next block a while, and given back once
//   it stayed unused for about the decay time (dirty_decay_ms, 10 s; none
//   kept half-given-back, muzzy_decay_ms): the allocator does so as it
//   serves, and the watcher of a process that has one (mem_acct_decay)
//   while it is idle; no thread of jemalloc's own does
//   (background_thread), since every thread of the process starts through
//   its own start, counted;
// - blocks of 32 MiB or more come from an arena of their own, which maps
//   each afresh and gives it back at its free (oversize_threshold): below
//   that, a buffer of a few MiB that each request takes (a reply of up to
//   8 MiB and its head, a chained read, a listing's batch) is used again
//   rather than mapped and faulted in page by page each time.
// An administrator's MALLOC_CONF comes after these and may change them.
#define MEM_ACCT_OVERSIZE 33554432
#define MEM_ACCT_STR(x) #x
#define MEM_ACCT_NUM(x) MEM_ACCT_STR(x)
extern "C" const char* malloc_conf;
const char* malloc_conf =
    "narenas:1,tcache:false,tcache_nslots_small_max:50,retain:false,background_thread:false,dirty_decay_ms:10000,"
    "muzzy_decay_ms:0,oversize_threshold:" MEM_ACCT_NUM(MEM_ACCT_OVERSIZE);

const char* const mem_acct_detail::kCounter = "allocator";

namespace {

struct head {
    uint64_t size;  // asked for
    uint32_t owner;
    uint32_t off;   // from jemalloc's block to ours
};
static_assert(sizeof(head) == 16);
constexpr size_t kHead = sizeof(head);
// The oversize threshold of the settings. An administrator's MALLOC_CONF
// may move it: a zeroed block is then zeroed by memset or by jemalloc
// where the two thresholds disagree, zero either way.
constexpr size_t kOversize = MEM_ACCT_OVERSIZE;

head* head_of(void* p) { return reinterpret_cast<head*>(static_cast<char*>(p) - kHead); }

void* fail(int code) {
    errno = code;
    return nullptr;
}

// The blocks a thread takes before it gets a cache of its own, those it
// took so far (up to that), and its cache in jemalloc's flags (0: none).
// The cache is one jemalloc makes on request (tcache.create), whose
// making can fail and says so: a thread's own automatic cache, made when
// its memory is refused (the address space at its limit), would stay
// switched on with no table, and its next small block would read through
// a null pointer. A thread whose cache was refused goes on without one and
// asks again after as many blocks; its cache goes back at the thread's end.
constexpr uint32_t kCacheAfter = 1024;
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_taken = 0;
__attribute__((tls_model("initial-exec"))) thread_local int t_cache = 0;
pthread_key_t g_cache_key;
bool g_cache_key_made = false;

void cache_end(void* held) {
    unsigned index = static_cast<unsigned>(reinterpret_cast<uintptr_t>(held) - 1);
    t_cache = 0;  // blocks freed after this go back to the arena
    mallctl("tcache.destroy", nullptr, nullptr, &index, sizeof index);
}

void cache_make() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { g_cache_key_made = pthread_key_create(&g_cache_key, cache_end) == 0; });
    unsigned index = 0;
    size_t size = sizeof index;
    if (!g_cache_key_made || mallctl("tcache.create", &index, &size, nullptr, 0) != 0) {
        t_taken = 0;
        return;
    }
    if (pthread_setspecific(g_cache_key, reinterpret_cast<void*>(static_cast<uintptr_t>(index) + 1)) != 0) {
        mallctl("tcache.destroy", nullptr, nullptr, &index, sizeof index);
        t_taken = 0;
        return;
    }
    t_cache = MALLOCX_TCACHE(index);
}

// The thread's cache in jemalloc's flags, made once it took kCacheAfter
// blocks.
int cache_flags() {
    if (t_taken < kCacheAfter && ++t_taken == kCacheAfter) cache_make();
    return t_cache;
}

// jemalloc's flags for a block whose head sits off bytes into it.
int flags_of(size_t off) { return off > kHead ? MALLOCX_ALIGN(off) : 0; }

// A block of size bytes aligned to align (at most kHead: jemalloc's own
// alignment of a block of kHead bytes or more), zeroed when asked.
void* block(size_t size, size_t align, bool zero) {
    if (md::test_refuses(size)) return fail(ENOMEM);
    const size_t off = align > kHead ? align : kHead;
    if (off > UINT32_MAX / 2 + 1 || size > SIZE_MAX - off) return fail(ENOMEM);
    const size_t whole = size + off;
    const uint32_t owner = md::current_index();
    if (!md::take(owner, whole)) return fail(ENOMEM);
    // A zeroed block below the oversize threshold is cleared here: jemalloc
    // would zero a reused one by giving its pages back to the kernel, to be
    // faulted in afresh at the first touch. One at the threshold or above is
    // mapped afresh, zero already.
    const bool fresh = zero && whole >= kOversize;
    void* raw = mallocx(whole, flags_of(off) | cache_flags() | (fresh ? MALLOCX_ZERO : 0));
    if (!raw) {
        md::give(owner, whole);
        return fail(ENOMEM);
    }
    char* p = static_cast<char*>(raw) + off;
    *head_of(p) = head{size, owner, static_cast<uint32_t>(off)};
    if (zero && !fresh) memset(p, 0, size);
    return p;
}

bool power_of_two(size_t n) { return n && !(n & (n - 1)); }

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept { return block(size, 0, false); }

void free(void* p) noexcept {
    if (!p) return;
    const head h = *head_of(p);
    md::give(h.owner, h.size + h.off);
    sdallocx(static_cast<char*>(p) - h.off, h.size + h.off, flags_of(h.off) | t_cache);
}

void* calloc(size_t count, size_t size) noexcept {
    size_t whole = 0;
    if (__builtin_mul_overflow(count, size, &whole)) return fail(ENOMEM);
    return block(whole, 0, true);
}

void* realloc(void* p, size_t size) noexcept {
    if (!p) return block(size, 0, false);
    if (size == 0) {
        free(p);
        return nullptr;
    }
    const head h = *head_of(p);
    if (h.off != kHead) {  // an aligned block: moved into a plain one
        void* q = block(size, 0, false);
        if (!q) return nullptr;
        memcpy(q, p, h.size < size ? h.size : size);
        free(p);
        return q;
    }
    if (md::test_refuses(size) || size > SIZE_MAX - kHead) return fail(ENOMEM);
    // The block becomes the account's that grows or shrinks it: what it
    // grows by is taken first, what it shrinks by given back once it has.
    // Another account's block is taken whole from its owner, as a new
    // block would be.
    const uint32_t owner = md::current_index();
    if (owner != h.owner) {
        if (!md::take(owner, size + kHead)) return fail(ENOMEM);
        void* raw = rallocx(static_cast<char*>(p) - kHead, size + kHead, t_cache);
        if (!raw) {
            md::give(owner, size + kHead);
            return fail(ENOMEM);
        }
        md::give(h.owner, h.size + kHead);
        char* q = static_cast<char*>(raw) + kHead;
        *head_of(q) = head{size, owner, static_cast<uint32_t>(kHead)};
        return q;
    }
    if (size > h.size && !md::take(h.owner, size - h.size)) return fail(ENOMEM);
    void* raw = rallocx(static_cast<char*>(p) - kHead, size + kHead, t_cache);
    if (!raw) {
        if (size > h.size) md::give(h.owner, size - h.size);
        return fail(ENOMEM);
    }
    if (size < h.size) md::give(h.owner, h.size - size);
    char* q = static_cast<char*>(raw) + kHead;
    head_of(q)->size = size;
    return q;
}

void* reallocarray(void* p, size_t count, size_t size) noexcept {
    size_t whole = 0;
    if (__builtin_mul_overflow(count, size, &whole)) return fail(ENOMEM);
    return realloc(p, whole);
}

void* memalign(size_t align, size_t size) noexcept {
    if (!power_of_two(align)) {
        size_t a = kHead;
        while (a < align && a <= SIZE_MAX / 2) a *= 2;
        align = a;
    }
    return block(size, align, false);
}

void* aligned_alloc(size_t align, size_t size) noexcept {
    if (!power_of_two(align)) return fail(EINVAL);
    return block(size, align, false);
}

int posix_memalign(void** out, size_t align, size_t size) noexcept {
    if (!power_of_two(align) || align % sizeof(void*) != 0) return EINVAL;
    const int saved = errno;
    void* p = block(size, align, false);
    if (!p) return ENOMEM;
    errno = saved;
    *out = p;
    return 0;
}

void* valloc(size_t size) noexcept { return block(size, page_size(), false); }

void* pvalloc(size_t size) noexcept {
    const size_t page = page_size();
    if (size > SIZE_MAX - page) return fail(ENOMEM);
    return block((size + page - 1) & ~(page - 1), page, false);
}

size_t malloc_usable_size(void* p) noexcept { return p ? head_of(p)->size : 0; }

}  // extern "C"

namespace {

// A block for operator new: the new handler is asked until it comes, or
// std::bad_alloc thrown.
void* new_block(size_t size, size_t align) {
    for (;;) {
        void* p = block(size, align, false);
        if (p) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void* new_nothrow(size_t size, size_t align) noexcept {
    try {
        return new_block(size, align);
    } catch (...) {
        return nullptr;
    }
}

size_t align_of(std::align_val_t align) { return static_cast<size_t>(align); }

}  // namespace

#define MEM_ACCT_WEAK __attribute__((weak))

MEM_ACCT_WEAK void* operator new(size_t size) { return new_block(size, 0); }
MEM_ACCT_WEAK void* operator new[](size_t size) { return new_block(size, 0); }
MEM_ACCT_WEAK void* operator new(size_t size, const std::nothrow_t&) noexcept { return new_nothrow(size, 0); }
MEM_ACCT_WEAK void* operator new[](size_t size, const std::nothrow_t&) noexcept { return new_nothrow(size, 0); }
MEM_ACCT_WEAK void* operator new(size_t size, std::align_val_t align) { return new_block(size, align_of(align)); }
MEM_ACCT_WEAK void* operator new[](size_t size, std::align_val_t align) { return new_block(size, align_of(align)); }
MEM_ACCT_WEAK void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return new_nothrow(size, align_of(align));
}
MEM_ACCT_WEAK void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return new_nothrow(size, align_of(align));
}
MEM_ACCT_WEAK void operator delete(void* p) noexcept { free(p); }
MEM_ACCT_WEAK void operator delete[](void* p) noexcept { free(p); }
MEM_ACCT_WEAK void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
MEM_ACCT_WEAK void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
MEM_ACCT_WEAK void operator delete(void* p, size_t) noexcept { free(p); }
MEM_ACCT_WEAK void operator delete[](void* p, size_t) noexcept { free(p); }
MEM_ACCT_WEAK void operator delete(void* p, std::align_val_t) noexcept { free(p); }
MEM_ACCT_WEAK void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
MEM_ACCT_WEAK void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
MEM_ACCT_WEAK void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
MEM_ACCT_WEAK void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
MEM_ACCT_WEAK void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }

void mem_acct_detail::flush_cache() {
    if (t_cache == 0) return;
    unsigned index = static_cast<unsigned>(reinterpret_cast<uintptr_t>(pthread_getspecific(g_cache_key)) - 1);
    mallctl("tcache.flush", nullptr, nullptr, &index, sizeof index);
}

bool mem_acct_adopt(void* p, mem_acct_t* to) {
    if (!p) return true;
    head* h = head_of(p);
    const uint32_t index = md::index_of(to);
    if (!md::move(h->owner, index, h->size + h->off)) return false;
    h->owner = index;
    return true;
}

#else  // a sanitizer's allocator

const char* const mem_acct_detail::kCounter = "sanitizer";

void mem_acct_detail::flush_cache() {}

#if defined(__x86_64__)

// Each function asks whether the size is refused and, when it is not, jumps
// on to the sanitizer's interceptor with the caller's arguments and return
// address as they came: the sanitizer then sees the caller as the one that
// allocated, as it would without this layer (its leak checker takes the
// blocks the dynamic loader allocates for reachable by that caller). So
// these are written in the machine's own words (x86-64, System V calls).
extern "C" {

bool mem_acct_refuses_size(size_t size) {
    // A size of 0 frees (realloc) or asks for nothing.
    if (size == 0) return false;
    if (md::test_refuses(size) || md::refuses(size)) {
        errno = ENOMEM;
        return true;
    }
    return false;
}

bool mem_acct_refuses_count(size_t count, size_t size) {
    size_t whole = 0;
    return !__builtin_mul_overflow(count, size, &whole) && whole && mem_acct_refuses_size(whole);
}

void* mem_acct_refused_null() { return nullptr; }

int mem_acct_refused_enomem() { return ENOMEM; }

// A function of the family: its type, name and parameters; the moves that
// put what is judged into the judge's arguments; the judge; where a refusal
// goes. The arguments are kept across the judge's call.
#define MEM_ACCT_JUMP(type, name, params, setup, judge, refusal)                          \
    __attribute__((naked)) type name params noexcept {                                     \
        asm volatile("push %rdi\n push %rsi\n push %rdx\n" setup                            \
                     "call " #judge "@PLT\n"                                                \
                     "pop %rdx\n pop %rsi\n pop %rdi\n"                                    \
                     "test %al, %al\n jnz 1f\n"                                             \
                     "jmp __interceptor_" #name "@PLT\n"                                     \
                     "1: jmp " #refusal "@PLT\n");                                           \
    }

// The stack is 16-byte aligned at the judge's call: the entry leaves it 8
// off, three pushes make it even.
MEM_ACCT_JUMP(void*, malloc, (size_t), "", mem_acct_refuses_size, mem_acct_refused_null)
MEM_ACCT_JUMP(void*, valloc, (size_t), "", mem_acct_refuses_size, mem_acct_refused_null)
MEM_ACCT_JUMP(void*, pvalloc, (size_t), "", mem_acct_refuses_size, mem_acct_refused_null)
MEM_ACCT_JUMP(void*, calloc, (size_t, size_t), "", mem_acct_refuses_count, mem_acct_refused_null)
MEM_ACCT_JUMP(void*, realloc, (void*, size_t), "mov %rsi, %rdi\n", mem_acct_refuses_size, mem_acct_refused_null)
MEM_ACCT_JUMP(void*, memalign, (size_t, size_t), "mov %rsi, %rdi\n", mem_acct_refuses_size, mem_acct_refused_null)
MEM_ACCT_JUMP(void*, aligned_alloc, (size_t, size_t), "mov %rsi, %rdi\n", mem_acct_refuses_size,
              mem_acct_refused_null)
MEM_ACCT_JUMP(void*, reallocarray, (void*, size_t, size_t), "mov %rsi, %rdi\n mov %rdx, %rsi\n",
              mem_acct_refuses_count, mem_acct_refused_null)
MEM_ACCT_JUMP(int, posix_memalign, (void**, size_t, size_t), "mov %rdx, %rdi\n", mem_acct_refuses_size,
              mem_acct_refused_enomem)

}  // extern "C"

#endif  // __x86_64__: elsewhere the sanitizer's own functions serve, and
        // its blocks are counted through its hooks but never refused.

#endif
