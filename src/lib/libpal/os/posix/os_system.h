// Small system wrappers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Byte-range locks on a descriptor, from the start of the file at start for
// len bytes (0: to the end of the file and beyond), through the large-file
// record locks. os_fd_lock: low four bits of flags 1 take a shared (read)
// lock, other values an exclusive (write) lock; flag 0x10 fails at once when
// another process holds the range, without it the call waits. os_fd_unlock
// releases the range (flags not read). An interrupted call is repeated.
// 0, or -1 with errno kept.
int os_fd_lock(int fd, unsigned flags, uint64_t start, uint64_t len);
int os_fd_unlock(int fd, unsigned flags, uint64_t start, uint64_t len);

// The process's current directory into buf (getcwd(3)); buf, or NULL with
// errno (buf then left empty). A missing buffer is refused (EINVAL) rather
// than allocated.
char* os_getcwd(char* buf, size_t size);

// access(2): 0, or -1 with errno.
int os_access(const char* path, int mode);
// chdir(2): 0, or -1 with errno.
int os_chdir(const char* path);
// fopen(3) with the descriptor close-on-exec; NULL with errno.
FILE* os_fopen(const char* path, const char* mode);
// os_fopen; share is not used on this platform.
FILE* os_fsopen(const char* path, const char* mode, int share);

// Seconds since the epoch at which the system booted (wall clock minus the
// uptime); 0 when the uptime cannot be read.
int64_t os_get_boot_time();
// The host name cut to size - 1 bytes; "none" when it is empty or "(none)".
// Returns buf.
char* os_get_host_name(char* buf, size_t size);

// Raises one resource limit (RLIMIT_*): soft and hard to unlimited, or, when
// that is refused, the soft limit to the hard limit. 0, or -1 after logging
// "getrlimit [%d] error:" / "setrlimit [%d] error:" with the error text.
int os_ulimit(int resource);
// Start-up limits of the process: os_ulimit for the open files, the file
// size and the file locks, in this order, then the file-mode creation mask
// 022. 0 whatever the single results.
int os_env_limits_init();
// The name of the start-up limits of the platform: os_env_limits_init.
int os_ulimit_init();
// The descriptors the process has open into *used and its limit of them
// (the soft RLIMIT_NOFILE; UINT64_MAX when unlimited) into *limit. 0, or
// -1 with errno when they cannot be counted (also when the count itself
// needs a descriptor the process does not have).
int os_fd_usage(uint64_t* used, uint64_t* limit);

// ---- system commands ------------------------------------------------------------
//
// Every child started here closes the descriptors it inherits above 2 and
// gets the default action of SIGPIPE back. The forms that take a command
// line run it through "sh -c": a command whose words come from outside text
// is built with each word quoted (str_shell_quote) or run through an
// argument vector (os_popen_ex without OS_POPEN_SHELL).

struct pl_err_t;

// Runs cmd as "/bin/sh -c cmd" (the C library's system() without its
// descriptor leak) and waits for it: the raw wait status; -1 when it cannot
// be run, logged at err level with the error text: "system [%s] error: ".
int os_system1(const char* cmd);
// os_system1 with the status turned into the exit code of a normal end or
// the number of the signal that ended the command (no log line); -1 when it
// cannot be run.
int os_system1_eno(const char* cmd);
// The same as os_system1_eno.
int os_system_eno(const char* cmd);
// Formats the command into 8192 bytes (strict: a longer one runs nothing
// and gives -1), then os_system_eno.
int os_system_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Runs "/bin/sh -c cmd" with the process environment merged with env
// (OS_ENV_MERGE_PLAIN of os_popen.h: a process entry whose key an env entry
// has is replaced; NULL: none). reserved is not used. wait 0: 0 once the
// child is started; else its exit code (0-255), -1 when a signal ended it. A
// shell that cannot be executed ends the child with 127. -1 with errp filled
// on failure ("build envp failed", "fork failed", "waitpid failed").
int os_system3(const char* cmd, const char* const* env, const void* reserved, int wait, pl_err_t* errp);

// Runs cmd through the shell with captured output (popen2_run of
// os_popen.h) up to timeout_ms (-1: no limit). The exit code, or -1 when the
// command cannot be started or its end is not seen in time (the child is
// then killed). *out and *err (each may be NULL) receive the texts (os_free;
// NULL when there was none).
int os_system(const char* cmd, int32_t timeout_ms, char** out, char** err);
// The same with environment entries, mode (OS_POPEN_SHELL or 0: split into
// words and executed without a shell) and error record.
int os_system_ex(const char* cmd, const char* const* env, int mode, int32_t timeout_ms, char** out, char** err,
                 pl_err_t* errp);
// os_system with the texts copied into the buffers (each may be NULL;
// emptied first; a text that does not fit leaves its buffer empty). The exit
// code.
int os_system_buf(const char* cmd, int32_t timeout_ms, char* out, size_t out_size, char* err, size_t err_size);
// os_system, then logs at debug level "cmd=[%s] ret=%d\n", "info=[%s]\n"
// with any output and "err=[%s]\n" with any error text. The exit code.
int os_run_dbg(const char* cmd, int32_t timeout_ms);

// ---- process identity ------------------------------------------------------------

// 1 when the effective user id is 0.
int os_is_root();
// Gives up the effective user and group ids for the real ones: for good
// (permanently non-zero; taking them back must then fail) or until
// os_priv_restore (the effective ids and up to 32 supplementary groups are
// saved). A super-user keeps only the real group as supplementary group. A
// failed change or check ends the process (abort). Drop and restore come in
// pairs from one thread.
void os_priv_drop(int permanently);
void os_priv_restore();

// ---- setting lists (-s key=value) --------------------------------------------------

// Value types of a setting row.
inline constexpr int OS_OPT_KV_INT = 22;  // target is an int, set with str_atoi
inline constexpr int OS_OPT_KV_STR = 28;  // target is a char*, set to a new copy (any type but 22)

// One row; a table ends with a row whose key is NULL.
struct os_opt_kv_t {
    const char* key;
    void* target;
    int type;
    char* pending;  // value given on the command line, not yet applied
    const char* desc = nullptr;  // what the setting does, for "list"; NULL: none
};

// arg "list": writes "support the following key settings\n" and each key as
// "%s\n" (with a description: the key padded to 24 columns, a blank and the
// description) to standard output and ends the process with 0. Otherwise cuts arg
// at its first "=" into a key (up to 255 bytes) and a value (up to 4095
// bytes; may hold further "="): a text without "=" or too long logs "%s
// syntax error Example: k=v\n", -1. The key is looked up ignoring case:
// found, its pending value becomes a copy of the value (0); not found, logs
// "unsupported key [%s]\n" (-1). The value of an integer row must be a whole
// decimal int (optional sign, digits), else "%s: value [%s] is not a decimal
// integer\n" is logged (-1).
int os_opt_kv_get(os_opt_kv_t* rows, const char* arg);
// Sets the target of every row with a pending value (a string target's
// previous text is not released: it may be a constant). 0.
int os_opt_kv_apply(os_opt_kv_t* rows);
// Frees every pending value. 0.
int os_opt_kv_free(os_opt_kv_t* rows);
// Sets the target of the row named key (ignoring case) to value at once; a
// key that no row has logs "unsupported key=[%s] val=[%s]\n" at debug level,
// -1. 0.
int os_opt_kv_set2(os_opt_kv_t* rows, const char* key, const char* value);
