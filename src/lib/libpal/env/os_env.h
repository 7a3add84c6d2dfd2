// Process environment: the executable's path and name, the command line as
// one text, current directories held by callers (one per remote session) and
// the process's own, environment variables, the temporary directory, the
// search for programs along PATH, the console (coloured output, line input,
// waiting for a key) and loading shared libraries at run time.
//
// Paths are texts of at most 4096 bytes; every function that fills a caller
// buffer takes its size and never writes past it (a result that does not fit
// is refused by the strict bounded copy: logged, the buffer left empty).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct pl_err_t;

// ---- executable and command line --------------------------------------------

// The target of "/proc/self/exe" (cut to size - 1); when the link cannot be
// read, os_exe_get_path. 0, or -1 when both fail.
int os_get_exe_path(char* out, size_t size);
// The executable's path from the first argument of "/proc/self/cmdline": an
// absolute one is copied, a relative one is taken against the current
// directory with its directory part resolved. 0 or -1 (logged).
int os_exe_get_path(char* out, size_t size);
// The executable's directory with its trailing "/". 0 or -1 (logged).
int os_exe_get_dir(char* out, size_t size);
// The executable's file name (after the last "/"). 0 or -1 (logged).
int os_exe_get_name(char* out, size_t size);
// The file name without its extension. 0 or -1.
int os_exe_get_name_no_ext(char* out, size_t size);
// The arguments joined into one command line (arguments holding a blank
// double-quoted, each followed by one blank), strict copy into out. Returns
// out.
char* os_cmdline_text(int argc, char** argv, char* out, size_t size);

// ---- current directories ----------------------------------------------------

// Resolves name against the caller-held directory dir without touching the
// process's directory: "." gives dir, ".." its parent ("/" stays "/"), an
// absolute name stands for itself, anything else is joined to dir; the
// result is normalised. Returns out.
char* realpath_mt(const char* dir, const char* name, char* out, size_t size);
// Changes the caller-held directory cwd (a buffer of size bytes) to name,
// taken against it: a directory becomes the new text, a regular file selects
// its directory; the text always ends with "/". 0, or -1 with errno set from
// -103 ("Path not found.") and cwd unchanged when the target is neither.
int os_chdir_mt(char* cwd, size_t size, const char* name);
// Real path of name seen from the directory dir (an empty text when it
// cannot be resolved); the process enters dir for the moment under the
// process-wide directory lock. out stays unchanged when dir cannot be
// entered. Returns out.
char* os_realpath_in_dir(const char* name, const char* dir, char* out, size_t size);
// Makes the executable's directory the process's current directory. 0 or -1.
int os_chdir_exe_dir();
// The process's current directory in one static 4096-byte buffer shared by
// all callers (not for concurrent use).
const char* os_getcwd_static();
// The process-wide directory lock (platform environment start and stop).
int os_env_lock_init();
int os_env_lock_exit();

// ---- environment variables --------------------------------------------------

const char* os_getenv(const char* name);
// New copy of the value (os_free), NULL when unset.
char* os_getenv_dup(const char* name);
// New copy of "?*" whatever the name: the getter that turns every variable
// reference into a wildcard.
char* str_var_any(const char* name);
// The C library's setenv; overwrite 0 keeps an existing value.
int os_setenv(const char* name, const char* value, int overwrite);
// Formats the value into 256 bytes (strict: a longer value becomes empty)
// and sets it, overwriting.
int os_setenv_fmt(const char* name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int os_unsetenv(const char* name);
// The value as a decimal integer; 0 when unset.
int os_getenv_int(const char* name);
// The value as a size with unit suffixes ("1M"), cut to 32 bits; 0 when
// unset.
uint32_t os_getenv_size(const char* name);

// ---- other services ---------------------------------------------------------

// The first non-empty of TMPDIR, TMP, TEMP, else "/tmp", without a trailing
// separator. 0.
int os_get_temp_dir(char* out, size_t size);
// The folder os_get_temp_dir names (its path into out, and into *var the
// variable that named it: "TMPDIR", "TMP", "TEMP", or NULL for "/tmp"),
// opened and judged as the program's own folders are (os_own_dir_open,
// nothing made): walked from "/" without following a link, each folder
// on the way and the folder itself owned by root or this uid and writable
// by no other account unless it is sticky (as /tmp). For a program that
// makes its own entries there through the descriptor. A relative name is
// refused (VERR_INVALID_PARAMETER, EINVAL: "[tmp] is no absolute path:
// ..."). The descriptor, or -1 with errp filled (a refusal naming the
// folder and why, or the system's reason for one that is not there) and
// errno set.
int os_temp_dir_open(char* out, size_t size, const char** var, pl_err_t* errp);
// Finds a program: an absolute name is resolved to its real path; another
// name is looked for in the PATH directories in order (empty items skipped)
// and the first one the process may execute is resolved. 0 with the real
// path in out; -1 with out = name when nothing is found (or out emptied when
// the real path does not fit size).
int os_which(const char* name, char* out, size_t size);
// Resolves the program word of a command line: a command whose first word is
// absolute is copied unchanged (0); else the first word (a double-quoted word
// or up to the first blank) is found with os_which and out becomes its real
// path (double-quoted when it holds a blank, a tab or ";"), followed by " "
// and the remaining arguments when there are any (0). Not found: out = the
// command line, -1.
int os_which_cmd(const char* cmdline, char* out, size_t size);
// One line of standard input (fgets); buf, or NULL at end of input.
char* os_gets_stdin(char* buf, size_t size);

// Console colour kinds (the escape written before the text; "\033[0m" after).
enum : int {
    OS_COLOR_NONE = 0,       // text unchanged
    OS_COLOR_REVERSE = 2,    // "\033[07;37m"
    OS_COLOR_GREEN = 3,      // "\033[32m"
    OS_COLOR_CYAN = 5,       // "\033[36m"
    OS_COLOR_YELLOW = 7,     // "\033[01;33m"
    OS_COLOR_RED = 8,        // "\033[01;31m"
    OS_COLOR_RED_REV = 9,    // "\033[01;07;31m"
    // any other kind: "\033[37m"
};
// 1 when escapes may colour what goes to stream: it is a terminal and
// NO_COLOR is unset or empty (the no-color.org convention); files, pipes
// and sockets get plain text.
int os_stream_color_ok(FILE* stream);
// Writes text to stream, coloured by kind when os_stream_color_ok allows,
// else unchanged. 0.
int os_console_puts_color(FILE* stream, int kind, const char* text);
// Formats into 8192 bytes (cut at the end), then os_console_puts_color. 0.
int os_console_printf_color(FILE* stream, int kind, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Waits until a key is pressed on standard input (terminal out of line mode
// and echo meanwhile); the key is left unread. Not reentrant.
void os_wait_key();

// ---- dynamic loading --------------------------------------------------------

// Loads with lazy binding; the loader's handle or NULL.
void* os_dlopen(const char* name);
// os_dlopen with its name and failure logged at verbose level.
void* os_dlopen2(const char* name);
void* os_dlsym(void* h, const char* name);
// os_dlopen then os_dlsym (the handle is neither kept nor closed).
void* os_dlopen_sym(const char* name, const char* symbol);
// Closes a handle; a loader error left after the close stops the process.
int os_dlclose(void* h);
const char* os_dlerror();
