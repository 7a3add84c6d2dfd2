#define LOG_TAG "log"

#include "liblog/liblog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/thread_name.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_time_str.h"
#include "libpal/string/str_safe.h"

// The process-wide context is never released: a thread that passed the
// disabled test just before log2_exit(NULL) still finds valid memory,
// re-tests the flag under the lock and leaves.
std::atomic<log2_ctx_t*> g_log2_ctx{nullptr};
std::atomic<bool> g_log2_disabled{false};

namespace {

constexpr size_t kLineSize = 8192;
constexpr size_t kErrTextSize = 4096;
constexpr const char* kVasprintfFailed = "!!! vasprintf faild not msg !!!";

struct level_row {
    int level;
    const char* name;
    const char* prefix;
    const char* web;
    const char* colour;  // console colour escape, NULL for none
};

constexpr level_row kLevels[] = {
    {2, "crit", "CRIT", "error", "\033[01;07;31m"}, {3, "err", "ERROR", "error", "\033[01;31m"},
    {4, "warn", "WARN", "warning", "\033[01;33m"},  {5, "noti", "NOTI", "warning", "\033[07;37m"},
    {6, "info", "INFO", "info", nullptr},          {7, "dbg", "DEBUG", "debug", "\033[36m"},
    {8, "verb", "VERB", "debug", "\033[32m"},
};

const char* level_colour(int level) {
    return level >= 2 && level <= 8 ? kLevels[level - 2].colour : nullptr;
}

std::atomic<int> g_state{0};
std::atomic<bool> g_dbg{false};

log2_ctx_t* process_ctx_create() {
    static std::mutex create_lock;
    // A log call made while the context is being created (an allocation
    // failure) finds no context and is dropped.
    thread_local bool creating = false;
    if (creating) return nullptr;
    std::lock_guard<std::mutex> guard(create_lock);
    log2_ctx_t* ctx = g_log2_ctx.load(std::memory_order_acquire);
    if (ctx) return ctx;
    creating = true;
    ctx = log2_ctx_new();
    creating = false;
    g_log2_ctx.store(ctx, std::memory_order_release);
    return ctx;
}

const char* base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

void console_write(const char* line, size_t len, const char* colour) {
    if (colour) {
        fputs(colour, stderr);
        fwrite(line, 1, len, stderr);
        fputs("\033[0m", stderr);
    } else {
        fwrite(line, 1, len, stderr);
    }
    fflush(stderr);
}

void release_outputs(log2_ctx_t* ctx) {
    str_buf_free(ctx->msg);
    ctx->msg = nullptr;
}

// The body of log2_vprintf and log2_puts; text is the ready message of
// log2_puts (then fmt is not used).
int log2_vprintf_imp(log2_ctx_t* given, uint32_t level, const char* tag, const char* file, int line,
                     const char* func, const char* text, const char* fmt, va_list ap) {
    const int saved_errno = errno;
    if (g_log2_disabled.load(std::memory_order_relaxed)) return -1;
    log2_ctx_t* ctx = log2_get_ctx(given);
    if (!ctx) return 0;
    if (!tag || !*tag) tag = "tag";
    if (ctx->hook && !text) {
        va_list copy;
        va_copy(copy, ap);
        ctx->hook(level, tag, file, line, func, saved_errno, fmt, copy);
        va_end(copy);
        errno = saved_errno;
        return 0;
    }
    const int lv = static_cast<int>(level & 0xff);
    if (lv > ctx->level.load(std::memory_order_relaxed)) return 0;
    const uint32_t tid = os_gettid();
    if (ctx->busy.load() != 0 && ctx->owner.load() == tid) return 0;

    mutex_lock(ctx->mutex);
    if (g_log2_disabled.load()) {
        mutex_unlock(ctx->mutex);
        errno = saved_errno;
        return -1;
    }
    ctx->busy.fetch_add(1);
    ctx->owner.store(tid);

    char out[kLineSize];
    char msg[kLineSize];
    out[0] = 0;
    msg[0] = 0;
    str_buf_clear(ctx->msg);

    const uint32_t flags = ctx->flags.load(std::memory_order_relaxed);
    if (flags & (LOG_FLAG_TIME | LOG_FLAG_TIME_MS)) {
        char stamp[32];
        os_get_time_str((flags & LOG_FLAG_TIME) ? OS_TIME_LAYOUT_TIME : OS_TIME_LAYOUT_TIME_MS, stamp, sizeof stamp);
        strcat_printf2(out, sizeof out, "%s ", stamp);
    }
    if (flags & LOG_FLAG_TID) strcat_printf2(out, sizeof out, "[%u] ", tid);
    if (flags & LOG_FLAG_TID_NAME) {
        char name[256];
        strcat_printf2(out, sizeof out, "[%s] ", os_thread_name_get(name, sizeof name));
    }
    if (flags & LOG_FLAG_FILE)
        strcat_printf2(out, sizeof out, "[%s:%d] ", (flags & LOG_FLAG_FILE_BASE) ? base_name(file) : file, line);
    if ((flags & LOG_FLAG_FUNC) && func && *func) {
        strcat_printf2(out, sizeof out, "%s(): ", func);
        str_buf_printf(ctx->msg, "%s(): ", func);
    }

    int result;
    if (text) {
        result = 0;
        str_safecopy_trunc(msg, sizeof msg, text);
        str_buf_append_str(ctx->msg, text);
    } else {
        char* formatted = nullptr;
        result = os_vasprintf(&formatted, fmt, ap);
        if (result >= 0 && formatted) {
            str_safecopy_trunc(msg, sizeof msg, formatted);
            str_buf_append(ctx->msg, formatted, static_cast<size_t>(result));
            os_free(formatted);
        } else {
            str_safecopy_trunc(msg, sizeof msg, kVasprintfFailed);
            str_buf_append_str(ctx->msg, kVasprintfFailed);
        }
    }
    // Keep one byte of the line for its line feed.
    str_safecat_trunc(out, sizeof out - 1, msg);

    if (level & LOG_ERRNO) {
        char etext[kErrTextSize];
        os_errno_cstr(saved_errno, etext, sizeof etext);
        str_safecat_trunc(out, sizeof out - 1, etext);
        str_safecat_trunc(out, sizeof out - 1, "\n");
        str_safecat_trunc(msg, sizeof msg, etext);
        str_safecat_trunc(msg, sizeof msg, "\n");
        str_buf_append_str(ctx->msg, etext);
        str_buf_append_chr(ctx->msg, '\n');
    }

    if (!(level & LOG_BSV_ONLY)) {
        size_t len = strlen(out);
        if (len == 0 || out[len - 1] != '\n') str_safecat_trunc(out, sizeof out, "\n");
        str_buf_append_chr_once(ctx->msg, '\n');
        log2_output(given, level, tag, out, -1, str_buf_cstr(ctx->msg));
    }

    ctx->owner.store(0);
    ctx->busy.fetch_sub(1);
    mutex_unlock(ctx->mutex);
    errno = saved_errno;
    return result;
}

}  // namespace

log2_ctx_t* log2_ctx_new() {
    void* mem = os_malloc0(sizeof(log2_ctx_t));
    if (!mem) return nullptr;
    log2_ctx_t* ctx = new (mem) log2_ctx_t();
    ctx->mutex = mutex_malloc();
    ctx->msg = str_buf_new();
    if (!ctx->mutex || !ctx->msg) {
        mutex_free(ctx->mutex);
        str_buf_free(ctx->msg);
        ctx->~log2_ctx_t();
        os_free(mem);
        return nullptr;
    }
    ctx->flags = LOG_FLAGS_DEFAULT;
    ctx->level = LOG_DBG;
    ctx->console_on = 1;
    ctx->console_level = ctx->level.load();
    str_line_ring_init(&ctx->last_text, ctx->last_text_buf, sizeof ctx->last_text_buf);
    int expected = 0;
    g_state.compare_exchange_strong(expected, 1);
    return ctx;
}

log2_ctx_t* log2_get_ctx(log2_ctx_t* ctx) {
    if (ctx) return ctx;
    log2_ctx_t* c = g_log2_ctx.load(std::memory_order_acquire);
    return c ? c : process_ctx_create();
}

int log2_in_use(log2_ctx_t* ctx) {
    ctx = log2_get_ctx(ctx);
    return ctx ? ctx->busy.load() : 0;
}

int log2_vprintf(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* file, int line, const char* func,
                 const char* fmt, va_list ap) {
    return log2_vprintf_imp(ctx, level, tag, file, line, func, nullptr, fmt, ap);
}

int log2_printf(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* file, int line, const char* func,
                const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = log2_vprintf_imp(ctx, level, tag, file, line, func, nullptr, fmt, ap);
    va_end(ap);
    return r;
}

int log2_puts(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* file, int line, const char* func,
              const char* text) {
    va_list none{};
    int r = log2_vprintf_imp(ctx, level, tag, file, line, func, text ? text : "", nullptr, none);
    return r < 0 ? r : 0;
}

int log2_output(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* line, int len, const char* raw) {
    (void)raw;  // the log file writes the raw text
    ctx = log2_get_ctx(ctx);
    if (!ctx) return 0;
    const int lv = static_cast<int>(level & 0xff);
    if (lv > ctx->level.load(std::memory_order_relaxed)) return 0;
    const size_t n = len < 0 ? strlen(line) : static_cast<size_t>(len);
    char tag_buf[256];
    str_safecopy_trunc(tag_buf, sizeof tag_buf, tag ? tag : "tag");

    if (ctx->hook_info && ctx->hook_err) (lv < 5 ? ctx->hook_err : ctx->hook_info)(lv, tag_buf, line, static_cast<int>(n));

    if (ctx->console_on.load(std::memory_order_relaxed) && lv <= ctx->console_level.load(std::memory_order_relaxed))
        console_write(line, n, (ctx->flags.load(std::memory_order_relaxed) & LOG_FLAG_COLOUR) ? level_colour(lv) : nullptr);

    str_line_ring_add(&ctx->last_text, line);

    if (lv == LOG_CRIT && !(level & LOG_KEEP)) log2_crit_exit();
    return 0;
}

int log2_output_line(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* line, int len) {
    return log2_output(ctx, level, tag, line, len, nullptr);
}

void log2_dbg_enable(int on) { g_dbg.store(on != 0); }

int log2_dbg_printf(const char* fmt, ...) {
    if (!g_dbg.load(std::memory_order_relaxed)) return 0;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fputs(buf, stderr);
    fflush(stderr);
    return 0;
}

int log2_exit(log2_ctx_t* ctx) {
    if (!ctx) {
        if (g_log2_disabled.exchange(true)) return 0;
        log2_ctx_t* c = g_log2_ctx.load(std::memory_order_acquire);
        if (c) {
            // Wait for a call in progress to leave, then close the outputs.
            mutex_lock(c->mutex);
            release_outputs(c);
            mutex_unlock(c->mutex);
        }
        os_thread_name_exit();
        return 0;
    }
    release_outputs(ctx);
    mutex_free(ctx->mutex);
    ctx->~log2_ctx_t();
    os_free(ctx);
    return 0;
}

void log2_crit_exit() {
    // Only flushing here: destructors of statics and atexit handlers must not
    // run while other threads still use them.
    fflush(nullptr);
    _exit(1);
}
