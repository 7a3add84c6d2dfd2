// The logger's controls: the command-code control log2_ioctl, the start-up
// from the INI section "log", getters and setters, the conversions between
// level names, prefixes and flag words, the request-trace level choosers,
// hex-dump logging and the logging callbacks of plug-ins.
//
// NULL selects the process-wide logger (made on first use). Level and flag
// changes are single word stores; the controls that open or close the log
// file take the logger's lock, so they may run while other threads log.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "liblog/liblog.h"

// Codes of log2_ioctl and the argument each reads.
enum : int {
    LOG2_IOCTL_LEVEL = 1,          // int: level number
    LOG2_IOCTL_FLAGS = 2,          // int: flag word
    LOG2_IOCTL_LEVEL_STR = 3,      // text: level name
    LOG2_IOCTL_CONSOLE_LEVEL = 4,  // text: console level name
    LOG2_IOCTL_FLAGS_STR = 5,      // text: flag tag words joined by "|"
    LOG2_IOCTL_HOOK_INFO = 6,      // log2_out_hook_t: output hook of levels 5-8
    LOG2_IOCTL_HOOK_ERR = 7,       // log2_out_hook_t: output hook of levels 2-4
    LOG2_IOCTL_GET_LEVEL = 8,      // int32_t*: receives the level; size at least 4
    LOG2_IOCTL_FILE = 20,          // text: opens the log file
    LOG2_IOCTL_FILE_DIR = 21,      // text: log directory
    LOG2_IOCTL_FILE_SIZE = 22,     // int: size cap (at least 1024; 0: no cap)
    LOG2_IOCTL_FILE_MAX_NUM = 23,  // int: keep the newest N files
    LOG2_IOCTL_FILE_KEY = 24,      // text: log file key
    LOG2_IOCTL_BSVLOG = 30,        // text: URL of the record stream
    LOG2_IOCTL_SYSLOG = 31,        // text: syslog URL
    LOG2_IOCTL_CONSOLE_ON = 40,    // int 0/1; returns the previous setting
    LOG2_IOCTL_FILE_ON = 42,       // int 0/1
    LOG2_IOCTL_SYSLOG_ON = 43,     // int 0/1
};

// The command-code control. Any other code writes "Invalid command
// code=%d\n" to standard error and returns -1.
int log2_ioctl(log2_ctx_t* ctx, int code, const void* arg, int size = 0);
// The integer codes.
inline int log2_ioctl(log2_ctx_t* ctx, int code, int n, int size = 0) {
    return log2_ioctl(ctx, code, reinterpret_cast<const void*>(static_cast<intptr_t>(n)), size);
}

// Start-up: reads the section "log" (or "log_<app>" with an application
// name) of a configuration file or text and applies its keys. Returns the
// configured context: the process-wide one unless it was configured before
// (then a new one, for the file form).
log2_ctx_t* log2_init_imp(const char* type, const char* conf, const char* app, int from_text);
log2_ctx_t* log2_init_file(const char* path, const char* app);
log2_ctx_t* log2_init_str(const char* text, const char* app);
// As log2_init_file, but only the keys that shape the lines (debug, level,
// flags) and the file's cap (file_size, said of as a start says it) apply:
// no log file, log folder, syslog or record stream is opened or made. For
// the checks and one-shot runs that write no file (-p, -e).
log2_ctx_t* log2_init_file_console(const char* path, const char* app);
// The cap a start takes from the text of a file_size key over the cap
// now: "off" (any case) LOG_FILE_SIZE_OFF (0, no cap), a size of at least
// 2048 bytes that size (at most INT_MAX), anything else (below the floor,
// no size) the cap now, which the start keeps (and says so).
int32_t log2_file_size_taken(const char* text, int32_t now);
// Why the log file that the section "log" (or "log_<app>") of the
// configuration file path names could not be opened by a start: 0 when it
// can (or none is named), else -1 with the reason, naming the file, in why
// (size bytes). Opens, makes and empties nothing.
int log2_conf_file_fault(const char* path, const char* app, char* why, size_t size);
// From now on the log file is appended to whatever its file_mode says (a
// one-shot action: the lines of the daemon that wrote the file stay).
void log2_keep_file_lines(log2_ctx_t* ctx);
// Opens the log file's name again (SIGHUP after a rotation renamed it); a
// file that cannot be opened is logged with its reason on the other
// outputs. 0, or -1.
int log2_reopen(log2_ctx_t* ctx);

// Why value cannot be used as the key of the section "log": 0 when it can
// (file_size: a size of at least 2048 bytes or "off"; file_keep_old: an
// on/off value)
// (an empty value is unset, and keys this check does not know are left to
// their readers), else -1 with the reason in why (size bytes), such as "is
// not a level (verb, dbg, info, noti, warn, err or crit)". The daemon's
// check of its configuration stops the start on it.
int log2_conf_value_fault(const char* key, const char* value, char* why, size_t size);

// ---- getters and setters -------------------------------------------------------

// Sets the level and the console level; returns n.
int log2_set_level(log2_ctx_t* ctx, int n);
// 0, or -1 for an unrecognised name (nothing changed; the caller says so).
int log2_set_level_str(log2_ctx_t* ctx, const char* name);
int log2_get_level(log2_ctx_t* ctx);
const char* log2_get_level_str(log2_ctx_t* ctx);
// The whole lines of the last-text ring (at most 1023 characters).
const char* log2_get_last_text(log2_ctx_t* ctx);
// Opens the log file and turns file output on; 0.
int log2_set_file(log2_ctx_t* ctx, const char* name);
// Console output on or off; the previous setting.
int log2_set_console(log2_ctx_t* ctx, int on);
// The open log file's path ("" when none) and its descriptor (-1 when none).
const char* log2_get_file_name(log2_ctx_t* ctx);
int log2_get_file_fd(log2_ctx_t* ctx);
// 1 when a cut of the log file keeps what goes in "<file>.old", else 0.
int log2_get_file_keep_old(log2_ctx_t* ctx);
// The log file's file_mode: "a" (a start writes after what is there) or
// "w" (a start empties it; the default).
const char* log2_get_file_mode(log2_ctx_t* ctx);

struct log2_info_t {
    int32_t level;
    uint32_t flags;
    int32_t console_on;
    int32_t reserved;
    int32_t file_on;
    char file_name[4096];
    int32_t file_size;
    int32_t syslog_on;
    char syslog_url[8192];
    char bsvlog_url[8192];
};
// Fills the record. 0.
int log2_get_info(log2_ctx_t* ctx, log2_info_t* info);
// The lines "log_level=%s", "log_shell_enale_out=%d", "log_file_enale_out=%d",
// "log_file_name=%s", "log_file_max_size=%d", "log_syslog_enale_out=%d",
// "log_syslog_url=%s", "log_bsvlog_url=%s", each ended by "\n", as a new
// text (release with os_free); NULL when memory is short.
char* log2_get_info_str(log2_ctx_t* ctx);
// A syslog URL as settings dumps show it: as written, or, when it has a user
// or a query that may hold a secret, as log lines show URLs (no password).
std::string log_syslog_url_shown(const char* url);
// Replacement hook that receives every log2_printf call instead of the logger.
void log2_set_hook(log2_ctx_t* ctx, log2_repl_hook_t hook);
// Names the calling thread for log lines; NULL removes its name.
int log2_set_thread_name(const char* name);

// ---- the settable variable "log.level" ----------------------------------------

struct ptr_vector_t;
// Registers "log.level" (an enumeration of the level names) in a registry of
// settable variables (var_mgr.h): dvar_mgr_add's result.
int log2_reg_dvar(ptr_vector_t* mgr);
// Set function of "log.level": the process-wide level and console level; an
// unrecognised name writes "invalid param [%s]: not a level (verb, dbg,
// info, noti, warn, err or crit)\n" into err (4096 bytes) and gives -1.
int log2_dvar_set(const char* value, char* err);
// Get function of "log.level": the level name copied into buf. 0.
int log2_dvar_get(char* buf, size_t size);

// ---- conversions ---------------------------------------------------------------

// Exact level name -> 2..8; NULL -> -1; an unrecognised name writes "error:
// invalid level [%s]\n" to standard error and gives -1.
int log_level_2_int(const char* name);
// The same without a message, for callers that say why themselves (naming
// log_level_names_text()).
int log_level_find(const char* name);
// "verb, dbg, info, noti, warn, err or crit": the levels as a refusal names
// them.
const char* log_level_names_text();
// Name, prefix, web word and console colour of a level (low byte of n); a
// level without a row gives "unkown(%d)" (NULL for the colour).
const char* log_level_2_str(int n);
const char* log_prefix_2_str(int n);
const char* log_level_2_web_str(int n);
const char* log_level_colour(int n);
// Prefix -> level; "error: invalid prefix [%s]\n" on standard error and -1
// when unrecognised.
int log_prefix_2_int(const char* prefix);
// Flag tag words joined by "|" -> flag word (starting from the colour bit).
uint32_t log_flags_2_int(const char* text);
// "verb|dbg|info|noti|warn|err|crit".
const char* log_level_list_str();
// "log.verb=8\nlog.dbg=7\n...log.crit=2".
const char* log_level_help_str();

// ---- request-trace level choosers ------------------------------------------------

int log_level_by_ret(int tracing, int failed, int normal, int quiet);
// With tracing on, *start (an os_time_ms value) becomes the elapsed
// milliseconds, and 3000 ms or more give level 4.
int log_level_by_ret_time(int tracing, int failed, uint64_t* start, int normal, int quiet);

// ---- hex dumps -------------------------------------------------------------------

// Logs the formatted text, then the hex dump of data (len -1: its string
// length) one line per 16 bytes. 0; errno is kept.
int log2_hexdump_printf(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* file, int line,
                        const char* func, const void* data, int len, const char* fmt, ...)
    __attribute__((format(printf, 9, 10)));
int log2_hexdump(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* file, int line, const char* func,
                 const void* data, int len, const char* prefix);
// One log line per 16 bytes.
int log2_hexdump_lines(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* file, int line,
                       const char* func, const void* data, int len);
int log_hexdump_stderr(const void* unused, const void* data, int len);

// ---- plug-in logging callbacks -----------------------------------------------------

// With LOG_ERRNO the calling thread's errno is first set to eno; then the
// process-wide logger.
int log2_plug_printf(uint32_t level, const char* tag, const char* file, int line, const char* func, int eno,
                     const char* fmt, ...) __attribute__((format(printf, 7, 8)));
int log2_plug_vprintf(uint32_t level, const char* tag, const char* file, int line, const char* func, int eno,
                      const char* fmt, va_list ap) __attribute__((format(printf, 7, 0)));
