// The process-wide logger: levels, line prefixes, and the outputs of every
// line (output hooks, the coloured console, the log file, syslog and the
// ring of latest lines), and the crit exit. The controls, the start-up and
// the conversions are in liblog/logctl.h, included at the end.
//
// Every source that logs defines LOG_TAG (its module tag) before using the
// short forms below.
//
// A message is written as one line with its control bytes escaped (all but
// the line feed that ends it; libpal/string/str_escape.h): a name or path
// that came from a client can neither start a line of its own nor drive
// the terminal that shows the console.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "liblog/logbsv.h"
#include "liblog/logfile.h"
#include "liblog/lognet.h"
#include "libpal/basic/os_lock.h"
#include "libpal/string/str_buf.h"

// Level word: low byte the level, then the flag bits.
enum : uint32_t {
    LOG_CRIT = 2,
    LOG_ERR = 3,
    LOG_WARN = 4,
    LOG_NOTI = 5,
    LOG_INFO = 6,
    LOG_DBG = 7,
    LOG_VERB = 8,
    LOG_ERRNO = 0x100,     // append the text of the errno saved at entry
    LOG_KEEP = 0x200,      // a crit message does not end the process
    LOG_BSV = 0x400,       // also send as a binary record to the record stream
    LOG_BSV_ONLY = 0x800,  // binary record only, no text output
};

// Flag word of a context: which prefix fields a line gets.
enum : uint32_t {
    LOG_FLAG_TID = 0x01,
    LOG_FLAG_TIME = 0x02,
    LOG_FLAG_FUNC = 0x04,
    LOG_FLAG_FILE = 0x08,
    LOG_FLAG_FILE_BASE = 0x10,
    LOG_FLAG_COLOUR = 0x20,
    LOG_FLAG_TIME_MS = 0x40,
    LOG_FLAG_TID_NAME = 0x80,
    LOG_FLAGS_DEFAULT = 0x27,
};

typedef void (*log2_out_hook_t)(int level, const char* tag, const char* line, int len);
typedef void (*log2_repl_hook_t)(uint32_t level, const char* tag, const char* file, int line,
                                 const char* func, int eno, const char* fmt, va_list ap);

struct log2_ctx_t {
    std::atomic<int32_t> busy;       // log calls inside the locked section (0 or 1)
    std::atomic<uint32_t> owner;     // kernel thread id inside the locked section, 0 when none
    os_mutex_t* mutex;               // serialises formatting and output
    std::atomic<uint32_t> flags;     // LOG_FLAG_* bits
    std::atomic<int32_t> level;      // messages above it are dropped
    uint8_t level_pinned;            // the level came from the environment
    std::atomic<uint8_t> console_on;
    std::atomic<int32_t> console_level;
    std::atomic<uint8_t> file_on;
    std::atomic<uint8_t> syslog_on;
    log2_out_hook_t hook_info;       // output hook for levels 5-8
    log2_out_hook_t hook_err;        // output hook for levels 2-4
    log2_repl_hook_t hook;           // receives every call instead of the logger
    char last_text_buf[1024];
    str_line_ring_t last_text;
    str_buf_t* msg;                  // function prefix and message of the call in progress
    log_file_t file;                 // the log file
    log_net_t net;                   // the syslog client
    log_bsv_udp_t bsv;               // the record sender
};

int log2_printf(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* file, int line,
                const char* func, const char* fmt, ...) __attribute__((format(printf, 7, 8)));
int log2_vprintf(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* file, int line,
                 const char* func, const char* fmt, va_list ap) __attribute__((format(printf, 7, 0)));
int log2_puts(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* file, int line,
              const char* func, const char* text);
int log2_output(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* line, int len,
                const char* raw);
int log2_output_line(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* line, int len);

log2_ctx_t* log2_get_ctx(log2_ctx_t* ctx);
// A new context with the defaults (console on, level 7, or the level named
// by the environment variable KX_LOG_LEVEL, which then pins it).
log2_ctx_t* log2_ctx_new();
int log2_in_use(log2_ctx_t* ctx);
int log2_dbg_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log2_dbg_enable(int on);
// Closes the outputs of a context and frees it. NULL closes the
// process-wide logger: from then on every log call of every context returns
// -1; its context stays allocated (a thread may still be on its way in) and
// a second call does nothing.
int log2_exit(log2_ctx_t* ctx);

// The console's writer: receives each console line (with its colour
// escapes) in place of the plain write to standard error, inside the
// logger's lock. A program whose terminal also shows a line being typed
// sets it (the shell's line editor takes the typed line away, writes the
// log line and draws the prompt and the typed line again). NULL restores
// the plain write.
typedef void (*log2_console_fn)(const char* data, size_t len);
void log2_set_console_writer(log2_console_fn fn);

// Flushes the C streams and the process-wide logger's file and ends the
// process with status 1 at once. Safe after the logger was closed.
[[noreturn]] void log2_crit_exit();

// Process-wide logger state, read by the short forms below.
extern std::atomic<log2_ctx_t*> g_log2_ctx;
extern std::atomic<bool> g_log2_disabled;
// 0 no context yet, 1 a context was made, 2 the process-wide context was
// configured by the start-up.
extern std::atomic<int> g_log2_state;

// Enters the locked section of ctx for a control that changes its outputs,
// as a log call does (a log call of the same thread inside is dropped).
// Returns 1 when the lock was taken (leave with log2_ctl_leave), 0 when the
// calling thread already is inside (nothing to leave).
int log2_ctl_enter(log2_ctx_t* ctx);
void log2_ctl_leave(log2_ctx_t* ctx, int entered);

// False only when log2_printf would drop the call for its level: the short
// forms then skip the call and the evaluation of its arguments.
inline bool log2_would_take(uint32_t level) {
    log2_ctx_t* c = g_log2_ctx.load(std::memory_order_acquire);
    return !c || c->hook || static_cast<int32_t>(level & 0xff) <= c->level.load(std::memory_order_relaxed) ||
           g_log2_disabled.load(std::memory_order_relaxed);
}

// The level is evaluated once (a call that chooses it runs once).
#define log2_at(level, ...)                                                                                    \
    ({                                                                                                         \
        const auto log2_level_ = (level);                                                                      \
        log2_would_take(log2_level_)                                                                           \
            ? log2_printf(nullptr, log2_level_, LOG_TAG, __FILE__, __LINE__, __func__, __VA_ARGS__)            \
            : 0;                                                                                               \
    })
// log2_at under a function name of the caller's choice (handlers that
// serve several commands log under each command's name).
#define log2_at_func(level, func, ...)                                                                         \
    ({                                                                                                         \
        const auto log2_level_ = (level);                                                                      \
        log2_would_take(log2_level_)                                                                           \
            ? log2_printf(nullptr, log2_level_, LOG_TAG, __FILE__, __LINE__, (func), __VA_ARGS__)              \
            : 0;                                                                                               \
    })
#define log_verb(...) log2_at(LOG_VERB, __VA_ARGS__)
#define log_debug(...) log2_at(LOG_DBG, __VA_ARGS__)
#define log_info(...) log2_at(LOG_INFO, __VA_ARGS__)
#define log_notice(...) log2_at(LOG_NOTI, __VA_ARGS__)
#define log_warn(...) log2_at(LOG_WARN, __VA_ARGS__)
#define log_error(...) log2_at(LOG_ERR, __VA_ARGS__)
#define log_crit2(...) log2_at(LOG_CRIT | LOG_KEEP, __VA_ARGS__)

#include "liblog/logctl.h"
