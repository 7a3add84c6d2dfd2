// The operating-system half of the platform start and stop, and small system
// wrappers: symbolic links, flushing the standard output, the configuration
// file beside the executable, ending the process, the description of the
// operating system, context callbacks and rise percentages.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_err_t;

// ---- platform start and stop --------------------------------------------------

// Run once by the platform start before anything else of the operating-system
// layer, in this order: the start-up limits and file-mode mask 022
// (os_env_limits_init), the C library's and the xorshift generator seeded
// from the clock in seconds (neither serves secrets), the process-wide
// directory lock, the signal handling (os_panic_install_handlers). 0.
int os_env_init();
// Run by the platform stop: releases the process-wide directory lock. 0.
int os_env_exit();

// ---- symbolic links -------------------------------------------------------------

// The target of the link into out, cut at size - 1 bytes, terminated; its
// length, or -1 with errno (EINVAL for a missing argument or size 0). err is
// accepted and not filled.
int os_readlink2s(const char* link, char* out, size_t size, pl_err_t* err);
int os_readlink(const char* link, char* out, size_t size);
// The target as a path: an absolute target unchanged, a relative one joined
// to the link's directory; a link without directory part keeps its target
// as it is (both are relative to the current directory). 0, or -1 with errno
// when the link cannot be read or the path does not fit out (ENAMETOOLONG,
// out empty). err is accepted and not filled.
int os_readlink_path2s(const char* link, char* out, size_t size, pl_err_t* err);
int os_readlink_path(const char* link, char* out, size_t size);

// ---- other wrappers --------------------------------------------------------------

// Flushes kx_stdout (when it exists), then the C library's standard output.
void os_std_flush();
// Size of the output of os_get_conf_path.
inline constexpr size_t OS_CONF_PATH_SIZE = 4096;
// The executable's directory joined with "conf" and name when that "conf" is
// a directory, else the executable's directory joined with name; name alone
// when the executable's directory cannot be found. out holds
// OS_CONF_PATH_SIZE bytes. Returns out.
char* os_get_conf_path(char* out, const char* name);
// Ends the process through the C library's exit (exit handlers run).
[[noreturn]] void os_exit(int status);
// Ends the process at once, without exit handlers.
[[noreturn]] void os_exit_fast(int status);
// The description of the operating system (os_get_info) with blanks trimmed
// at both ends, read at the first call into a static 256-byte text.
const char* os_get_info_cstr();

// A function with its context.
struct os_call_ctx_t {
    void* ctx;
    int64_t (*fn)(void* a, void* b, void* ctx, void* c);
};
// rec->fn(a, b, rec->ctx, c).
int64_t os_call_ctx_fn(const os_call_ctx_t* rec, void* a, void* b, void* c);

// The lowest value seen and the current one.
struct os_value_rise_t {
    uint64_t lowest;
    uint64_t current;
};
// 0 when current is 0; otherwise lowest drops to current when current is
// smaller, and the result is (current - lowest) / current * 100.
double os_value_rise_percent(os_value_rise_t* rec);
