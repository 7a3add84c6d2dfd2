#define LOG_TAG "pal"

#include "libpal/basic/pl_alloc.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_acct.h"

namespace {

// A block that a user's bound, the daemon's ceiling or its limit refused
// (mem_acct.h) is a refusal its request answers and names: a verbose line
// here. The system's own failure is an error, with the stack.
void* default_malloc(size_t size) {
    const uint64_t refused = mem_acct_refused();
    void* p = malloc(size);
    if (!p && mem_acct_refused() != refused) {
        log_verb("size=%zu malloc refused\n", size);
    } else if (!p) {
        log_error("size=%zu malloc failed\n", size);
        pl_dump_stack();
    }
    return p;
}

void* default_realloc(void* block, size_t size) {
    const uint64_t refused = mem_acct_refused();
    void* p = realloc(block, size);
    if (!p && mem_acct_refused() != refused) {
        log_verb("ptr=%p size=%zu realloc refused\n", block, size);
    } else if (!p) {
        log_error("ptr=%p size=%zu realloc failed\n", block, size);
        pl_dump_stack();
    }
    return p;
}

void default_free(void* block) { free(block); }

// Set by pl_malloc_init, which may run while other threads allocate (tests
// install refusing hooks around a running server): each call takes the
// function in force when it starts.
std::atomic<pl_malloc_fn> g_malloc{default_malloc};
std::atomic<pl_realloc_fn> g_realloc{default_realloc};
std::atomic<pl_free_fn> g_free{default_free};

void* malloc_with_ctx(void*, size_t size) { return os_malloc(size); }

bool mul_overflows(size_t a, size_t b, size_t* out) { return __builtin_mul_overflow(a, b, out); }

// Ends the process after an allocation that must not fail did: the message
// goes to the logger at crit (which ends the process), and straight to
// standard error when the logger is closed.
[[noreturn]] __attribute__((format(printf, 3, 4))) void bail_out(int line, const char* func,
                                                                 const char* fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    log2_puts(nullptr, LOG_CRIT, LOG_TAG, __FILE__, line, func, msg);
    // The logger is closed or filtered the line: say it ourselves.
    size_t len = strlen(msg);
    if (write(STDERR_FILENO, msg, len) < 0 || write(STDERR_FILENO, "\n", 1) < 0) {
        // nothing more can be done
    }
    log2_crit_exit();
}

}  // namespace

void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f) {
    PL_ASSERT(m!=NULL);
    PL_ASSERT(r!=NULL);
    PL_ASSERT(f!=NULL);
    g_malloc.store(m, std::memory_order_release);
    g_realloc.store(r, std::memory_order_release);
    g_free.store(f, std::memory_order_release);
}

// A failure leaves errno ENOMEM, as the C library's does, whichever hook
// refused: callers far above tell a shortage of memory from other faults.
void* os_malloc(size_t size) {
    void* p = g_malloc.load(std::memory_order_acquire)(size);
    if (!p) errno = ENOMEM;
    return p;
}

void* os_malloc0(size_t size) {
    void* p = os_malloc(size);
    if (p) memset(p, 0, size);
    return p;
}

void* os_calloc(size_t count, size_t size) {
    size_t total;
    if (mul_overflows(count, size, &total)) {
        log_error("count=%zu size=%zu calloc overflow\n", count, size);
        errno = ENOMEM;
        return nullptr;
    }
    return os_malloc0(total);
}

void* os_realloc(void* block, size_t size) {
    void* p = g_realloc.load(std::memory_order_acquire)(block, size);
    if (!p && size) errno = ENOMEM;
    return p;
}

void* os_realloc0(void* block, size_t size) {
    log_error("_realloc not support extend mem clear 0");
    return os_realloc(block, size);
}

void* os_realloc_clear(void* block, size_t old_size, size_t new_size) {
    char* p = static_cast<char*>(os_realloc(block, new_size));
    if (p && new_size > old_size) memset(p + old_size, 0, new_size - old_size);
    return p;
}

void os_free(void* block) { g_free.load(std::memory_order_acquire)(block); }

void* os_memdup(const void* src, size_t len) {
    void* p = os_malloc(len);
    if (p && len) memcpy(p, src, len);
    return p;
}

char* os_strdup(const char* text) {
    if (!text) return nullptr;
    size_t n = strlen(text) + 1;
    if (n >= 0x2000000) {
        log_error("len=%zu, str is too long, may invalid", n);
        pl_dump_stack();
    }
    return static_cast<char*>(os_memdup(text, n));
}

size_t os_strnlen(const char* text, size_t n) { return strnlen(text, n); }

char* os_strndup(const char* text, size_t n) {
    size_t len = os_strnlen(text, n);
    char* p = static_cast<char*>(os_malloc(len + 1));
    if (!p) return nullptr;
    memcpy(p, text, len);
    p[len] = 0;
    return p;
}

char* os_strdup_empty() { return os_strdup(""); }

int os_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) { return vsnprintf(buf, size, fmt, ap); }

int os_vasprintf_imp(char** out, const char* fmt, va_list ap, pl_alloc_ctx_fn allocator, void* ctx) {
    *out = nullptr;
    va_list measure;
    va_copy(measure, ap);
    int len = os_vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (len < 0) {
        log_error("fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        return -1;
    }
    size_t size = static_cast<size_t>(len) + 1;
    char* p = static_cast<char*>(allocator(ctx, size));
    if (!p) return -1;
    if (os_vsnprintf(p, size, fmt, ap) < 0) {
        log_error("fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        // The block belongs to the caller's allocator; only ours can be
        // released here.
        if (allocator == malloc_with_ctx) os_free(p);
        return -1;
    }
    *out = p;
    return len;
}

int os_vasprintf(char** out, const char* fmt, va_list ap) {
    return os_vasprintf_imp(out, fmt, ap, malloc_with_ctx, nullptr);
}

int os_asprintf(char** out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = os_vasprintf(out, fmt, ap);
    va_end(ap);
    return r;
}

// An aligned block keeps the address of its raw block in the pointer-sized
// word right before the pointer handed out (stored with memcpy: with an
// alignment below the pointer width that word may be unaligned).
void* os_malloc_align(size_t size, size_t align) {
    const size_t w = sizeof(void*);
    if (align == 0 || (align & (align - 1)) != 0) return nullptr;
    size_t total;
    if (__builtin_add_overflow(size, align + w - 1, &total)) return nullptr;
    char* raw = static_cast<char*>(os_malloc(total));
    if (!raw) return nullptr;
    uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + align + w - 1) & ~(static_cast<uintptr_t>(align) - 1);
    char* out = reinterpret_cast<char*>(p);
    memcpy(out - w, &raw, w);
    return out;
}

void* os_malloc_align0(size_t size, size_t align) {
    void* p = os_malloc_align(size, align);
    if (p) memset(p, 0, size);
    return p;
}

void* os_align_block(void* p) {
    if (!p) return nullptr;
    void* raw;
    memcpy(&raw, static_cast<char*>(p) - sizeof(void*), sizeof raw);
    return raw;
}

void os_free_align(void* p) {
    if (p) os_free(os_align_block(p));
}

void* safe_malloc(size_t size) {
    void* p = os_malloc0(size);
    if (!p) bail_out(__LINE__, __func__, "Failed to malloc %zu bytes of memory: %s. Bailing out", size,
                     os_last_errno_cstr());
    return p;
}

void* safe_calloc(size_t count, size_t size) {
    void* p = os_calloc(count, size);
    if (!p)
        bail_out(__LINE__, __func__, "Failed to calloc %zu-%zu bytes of memory: %s. Bailing out", count, size,
                 os_last_errno_cstr());
    return p;
}

void* safe_realloc(void* block, size_t size) {
    void* p = os_realloc(block, size);
    if (!p)
        bail_out(__LINE__, __func__, "Failed to realloc buffer to %zu bytes of memory: %s. Bailing out", size,
                 os_last_errno_cstr());
    return p;
}

char* safe_strdup(const char* text) {
    if (!text) bail_out(__LINE__, __func__, "safe_strdup called with NULL which would have crashed strdup. Bailing out");
    char* p = os_strdup(text);
    if (!p) bail_out(__LINE__, __func__, "Failed to duplicate a string: %s. Bailing out", os_last_errno_cstr());
    return p;
}

int safe_vasprintf(char** out, const char* fmt, va_list ap) {
    int r = os_vasprintf(out, fmt, ap);
    if (r < 0) bail_out(__LINE__, __func__, "Failed to vasprintf: %s. Bailing out", os_last_errno_cstr());
    return r;
}

int safe_asprintf(char** out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = safe_vasprintf(out, fmt, ap);
    va_end(ap);
    return r;
}
