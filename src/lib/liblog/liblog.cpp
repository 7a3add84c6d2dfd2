#define LOG_TAG "log"

#include "liblog/liblog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "libbsv/bsv_log.h"
#include "liblog/logctl.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/thread_name.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/os_time_str.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"

// The process-wide context is never released: a thread that passed the
// disabled test just before log2_exit(NULL) still finds valid memory,
// re-tests the flag under the lock and leaves.
std::atomic<log2_ctx_t*> g_log2_ctx{nullptr};
std::atomic<bool> g_log2_disabled{false};
std::atomic<int> g_log2_state{0};

namespace {

constexpr size_t kLineSize = 8192;
constexpr size_t kErrTextSize = 4096;
constexpr const char* kVasprintfFailed = "!!! vasprintf faild not msg !!!";

std::atomic<bool> g_dbg{false};
std::atomic<log2_console_fn> g_console_writer{nullptr};

// A message as the outputs take it: the text of the call with its control
// bytes escaped (str_escape_ctl), all but the line feed that ends it. Names,
// paths and command lines that came from a client are thus one line and
// inert wherever they are written: no line of theirs can pass for another,
// and no escape sequence of theirs reaches a terminal.
struct inert_msg {
    const char* text;
    size_t len;
    char* owned = nullptr;

    inert_msg(const char* raw, size_t raw_len) : text(raw), len(raw_len) {
        const size_t body = raw_len && raw[raw_len - 1] == '\n' ? raw_len - 1 : raw_len;
        const size_t need = str_escape_ctl_len(raw, body);
        if (need == body) return;
        owned = static_cast<char*>(os_malloc(need + 2));
        if (!owned) {
            text = kUnshown;
            len = strlen(kUnshown);
            return;
        }
        len = str_escape_ctl(raw, body, owned);
        if (body < raw_len) owned[len++] = '\n';
        owned[len] = '\0';
        text = owned;
    }
    ~inert_msg() { os_free(owned); }
    inert_msg(const inert_msg&) = delete;
    inert_msg& operator=(const inert_msg&) = delete;

    static constexpr const char* kUnshown = "!!! message with control bytes not shown: no memory !!!";
};

// A text cut at a byte count may end inside a UTF-8 character: the part
// of it that stayed goes too, so that every line stays valid UTF-8.
void end_on_char(char* s) {
    size_t i = strlen(s), tail = 0;
    while (i > 0 && tail < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++tail;
    }
    if (i == 0) return;
    const auto lead = static_cast<unsigned char>(s[i - 1]);
    if (lead < 0xC0) return;
    const size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    if (tail < need) s[i - 1] = '\0';
}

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

// Escapes only for a terminal (os_stream_color_ok): a console redirected
// to a file or a pipe gets the plain lines. With a console writer the line
// (in its colour) goes through it.
void console_write(const char* line, size_t len, const char* colour) {
    if (!colour || !os_stream_color_ok(stderr)) colour = nullptr;
    if (const log2_console_fn writer = g_console_writer.load(std::memory_order_acquire)) {
        constexpr const char* kReset = "\033[0m";
        char buf[kLineSize + 64];
        size_t n = 0;
        if (colour) {
            n = strlen(colour);  // a short escape of the level table
            memcpy(buf, colour, n);
        }
        const size_t room = sizeof buf - n - strlen(kReset) - 1;
        const size_t take = len < room ? len : room;
        memcpy(buf + n, line, take);
        n += take;
        if (colour) {
            memcpy(buf + n, kReset, strlen(kReset));
            n += strlen(kReset);
        }
        writer(buf, n);
        return;
    }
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
    ctx->file_on = 0;
    ctx->syslog_on = 0;
    log_bsv_udp_close(&ctx->bsv);
    log_net_close(&ctx->net);
    log_file_close(&ctx->file);
    str_buf_free(ctx->msg);
    ctx->msg = nullptr;
}

// The level named by KX_LOG_LEVEL, or -1 when it is unset or names none.
int env_level() {
    const char* name = getenv("KX_LOG_LEVEL");
    return name ? log_level_2_int(name) : -1;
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
    // What the logger allocates is its own, never the account's of the
    // thread that logs: a user at her bound still leaves her lines.
    const mem_acct_scope logger_own(nullptr);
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
        const inert_msg m(text, strlen(text));
        str_safecopy_trunc(msg, sizeof msg, m.text);
        str_buf_append(ctx->msg, m.text, m.len);
    } else {
        char* formatted = nullptr;
        result = os_vasprintf(&formatted, fmt, ap);
        if (result >= 0 && formatted) {
            const inert_msg m(formatted, static_cast<size_t>(result));
            str_safecopy_trunc(msg, sizeof msg, m.text);
            str_buf_append(ctx->msg, m.text, m.len);
            os_free(formatted);
        } else {
            str_safecopy_trunc(msg, sizeof msg, kVasprintfFailed);
            str_buf_append_str(ctx->msg, kVasprintfFailed);
        }
    }
    end_on_char(msg);
    // Keep one byte of the line for its line feed.
    str_safecat_trunc(out, sizeof out - 1, msg);
    end_on_char(out);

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

    // The outputs run under the logger's lock: one that throws (a file's
    // cut or reopen finding no memory) loses this line, never the lock, or
    // every later line of every thread would wait for it.
    try {
        // The binary record: readers, the pcap log file and the record stream.
        bsv_log_record(level, tag, file, line, func, msg);

        if (!(level & LOG_BSV_ONLY)) {
            size_t len = strlen(out);
            if (len == 0 || out[len - 1] != '\n') str_safecat_trunc(out, sizeof out, "\n");
            str_buf_append_chr_once(ctx->msg, '\n');
            log2_output(given, level, tag, out, -1, str_buf_cstr(ctx->msg));
        }
    } catch (...) {
        result = -1;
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
    log_file_init(&ctx->file);
    log_bsv_udp_init(&ctx->bsv);
    if (log_net_init(&ctx->net, ctx) != 0 || !ctx->mutex || !ctx->msg) {
        log_net_free(&ctx->net);
        mutex_free(ctx->mutex);
        str_buf_free(ctx->msg);
        ctx->~log2_ctx_t();
        os_free(mem);
        return nullptr;
    }
    ctx->flags = LOG_FLAGS_DEFAULT;
    ctx->level = LOG_DBG;
    const int env = env_level();
    if (env > 0) {
        ctx->level = env;
        ctx->level_pinned = 1;
    }
    ctx->console_on = 1;
    ctx->console_level = ctx->level.load();
    str_line_ring_init(&ctx->last_text, ctx->last_text_buf, sizeof ctx->last_text_buf);
    int expected = 0;
    g_log2_state.compare_exchange_strong(expected, 1);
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
    ctx = log2_get_ctx(ctx);
    if (!ctx) return 0;
    const int lv = static_cast<int>(level & 0xff);
    if (lv > ctx->level.load(std::memory_order_relaxed)) return 0;
    const size_t n = len < 0 ? strlen(line) : static_cast<size_t>(len);
    char tag_buf[256];
    str_safecopy_trunc(tag_buf, sizeof tag_buf, tag ? tag : "tag");

    if (ctx->hook_info && ctx->hook_err) (lv < 5 ? ctx->hook_err : ctx->hook_info)(lv, tag_buf, line, static_cast<int>(n));

    if (ctx->console_on.load(std::memory_order_relaxed) && lv <= ctx->console_level.load(std::memory_order_relaxed))
        console_write(line, n, (ctx->flags.load(std::memory_order_relaxed) & LOG_FLAG_COLOUR) ? log_level_colour(lv) : nullptr);

    if (ctx->file_on.load(std::memory_order_relaxed))
        log_file_write(&ctx->file, lv, tag_buf, raw ? raw : line, raw ? -1 : static_cast<int>(n));

    if (ctx->syslog_on.load(std::memory_order_relaxed)) log_net_send(&ctx->net, lv, tag_buf, line);

    str_line_ring_add(&ctx->last_text, line);

    if (lv == LOG_CRIT && !(level & LOG_KEEP)) {
        log_file_flush(&ctx->file);
        log2_crit_exit();
    }
    return 0;
}

int log2_output_line(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* line, int len) {
    return log2_output(ctx, level, tag, line, len, nullptr);
}

void log2_dbg_enable(int on) { g_dbg.store(on != 0); }

void log2_set_console_writer(log2_console_fn fn) { g_console_writer.store(fn, std::memory_order_release); }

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
        // No log call of any context makes a record any more.
        bsv_exit();
        os_thread_name_exit();
        return 0;
    }
    release_outputs(ctx);
    log_net_free(&ctx->net);
    mutex_free(ctx->mutex);
    ctx->~log2_ctx_t();
    os_free(ctx);
    return 0;
}

int log2_ctl_enter(log2_ctx_t* ctx) {
    const uint32_t tid = os_gettid();
    if (ctx->busy.load() != 0 && ctx->owner.load() == tid) return 0;
    mutex_lock(ctx->mutex);
    ctx->busy.fetch_add(1);
    ctx->owner.store(tid);
    return 1;
}

void log2_ctl_leave(log2_ctx_t* ctx, int entered) {
    if (!entered) return;
    ctx->owner.store(0);
    ctx->busy.fetch_sub(1);
    mutex_unlock(ctx->mutex);
}

void log2_crit_exit() {
    // Only flushing here: destructors of statics and atexit handlers must not
    // run while other threads still use them.
    fflush(nullptr);
    // The log file of the process-wide logger, unless it is closed. A thread
    // inside the logger already holds its lock; another one waits for the
    // lock a short while only, since its holder may be stuck.
    log2_ctx_t* c = g_log2_ctx.load(std::memory_order_acquire);
    if (c && !g_log2_disabled.load()) {
        if (c->busy.load() != 0 && c->owner.load() == os_gettid()) {
            log_file_flush(&c->file);
        } else {
            for (int i = 0; i < 100; i++) {
                if (mutex_trylock(c->mutex)) {
                    if (!g_log2_disabled.load()) log_file_flush(&c->file);
                    mutex_unlock(c->mutex);
                    break;
                }
                usleep(1000);
            }
        }
    }
    _exit(1);
}
