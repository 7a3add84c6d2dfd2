// The command shell: one small command language that the console, the debug
// shell connections, the named-pipe channel, the web console and the file RPC
// server's shell-command request all run.
//
// A caller owns a shell context (usually on its stack) and hands it to every
// command; commands write only through the context's three output callbacks,
// so they behave alike wherever they run. A command line holds statements
// separated by ";" (quotes group), "#" starts a comment statement, an empty
// line repeats the last one, the first word of a statement may be an alias,
// "name=value" sets a shell variable, and anything else runs a command of the
// application's table or of the built-in table.
//
// Process-wide state (prompt, command tables, the set, show and call
// registries, aliases, shell variables, exit hook) is guarded by one mutex;
// lookups copy under it, and handlers, show and call items and the exit hook
// run outside it. Every output of one input line ends with one end mark (a
// zero byte), after its last statement.
#pragma once

#include <cstddef>

#include "libpal/utils/pl_getopt.h"

struct dvar_t;
struct rvar_t;
struct fvar_t;

// Modes of a context.
enum : int {
    STDIO_MODE = 0,    // the console
    NET_MODE = 1,      // one debug shell TCP connection
    CAPTURE_MODE = 2,  // output captured into a text (str_buf_t)
    PIPE_MODE = 3,     // the named-pipe channel
};

// Bytes of a command line, of last_cmd and of an expanded statement.
inline constexpr size_t LIBSH_LINE_SIZE = 4096;
// Bytes of the formatting buffer of printf_fn.
inline constexpr size_t LIBSH_PRINTF_SIZE = 8192;
// Bytes of the prompt, terminator included.
inline constexpr size_t LIBSH_PROMPT_SIZE = 32;
// Deepest nesting of "source" inside "source".
inline constexpr int LIBSH_SOURCE_DEPTH = 16;

typedef int (*libsh_printf_fn)(void* io, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
typedef int (*libsh_write_fn)(void* io, const char* text, int len);
typedef int (*libsh_end_fn)(void* io);

struct libsh_ctx {
    int mode;            // STDIO_MODE, NET_MODE, CAPTURE_MODE or PIPE_MODE
    int exit_flag;       // set by "exit" and "quit": the loop running the context stops (libsh_ctx_exit_*)
    void* io;            // net_ctx_t (console, network, pipe) or str_buf_t (capture)
    libsh_printf_fn printf_fn;
    libsh_write_fn write_fn;
    libsh_end_fn end_fn;       // writes the end mark
    pl_getopt_state_t opt_state;  // reset before every command
    char last_cmd[LIBSH_LINE_SIZE];  // run again when an empty line arrives
    int depth;           // lines being run on this context ("source" nests them)
    // The administrator's own shell (the console, a debug shell connection,
    // the debug pipe, the web console): runs the commands marked admin. A
    // context that is not (a client's shell-command request, which runs
    // libsh_exec_cmd) refuses them.
    int admin;
};

typedef int (*libsh_func_t)(libsh_ctx* ctx, int argc, char** argv);

struct libsh_complete_t;
// Completion of a command's arguments (line editor): the words of the line,
// their count, the last byte of the line, the record to fill.
typedef int (*libsh_complete_fn)(char** words, int count, int last, libsh_complete_t* rec);

// One row of a command table; a table ends with a row whose name is NULL.
struct libsh_cmd {
    const char* name = nullptr;
    libsh_func_t func = nullptr;
    libsh_complete_fn complete = nullptr;
    const char* help = nullptr;
    // The administrator's command: run only on a context of her own shell
    // (libsh_ctx::admin); elsewhere answered -10, naming the shells that
    // run it.
    bool admin = false;
};

// Argument of libsh_init.
struct libsh_init_args {
    const char* prompt;  // NULL gives ">"
};

// exit_flag is also raised from other threads (a server that stops the loop
// running a context): every access goes through these.
void libsh_ctx_exit_set(libsh_ctx* ctx, int value);
int libsh_ctx_exit_get(const libsh_ctx* ctx);

// ---- start and stop ------------------------------------------------------------

// Starts the shell: prompt (when args is given), shell variables from the
// process environment, the default aliases, the set registry with
// "log.level", the show and call registries with their default items. A
// second call does nothing. 0.
int libsh_init(const libsh_init_args* args);
// Frees aliases, variables and registries (not the descriptors). 0.
int libsh_exit();
// 1 once libsh_init ran and libsh_exit did not.
int libsh_is_init();

// ---- running lines -------------------------------------------------------------------

// Runs one command line; the result of the last statement run, or -1 (line
// of 4096 bytes or more, unbalanced quotes, an expansion that does not fit).
int libsh_exec_line(libsh_ctx* ctx, const char* line);
// Runs one statement: alias, assignment or command. The handler's result, 0,
// -1, -12 for an unknown command, or -8 for an assignment that memory did
// not suffice for.
int exec_command2(libsh_ctx* ctx, const char* statement);
// Runs one argument vector: the handler's result, -12 (unknown), or -10
// (an administrator's command on a context that is not her shell's).
int libsh_exec_argv(libsh_ctx* ctx, int argc, char** argv);
// Runs a line in capture mode and copies what it printed into out (size
// bytes, strict; may be NULL). The result of libsh_exec_line. Its context
// is not the administrator's shell: this is the file RPC server's
// shell-command hook, whose callers are clients.
int libsh_exec_cmd(const char* line, char* out, size_t size);
// Fills ctx as a capture context over a new str_buf_t (io), not the
// administrator's (admin 0); 0 or -1. The caller frees io with
// str_buf_free.
int libsh_capture_ctx_init(libsh_ctx* ctx);

// ---- commands and registries ---------------------------------------------------------

// The row of a name: the application's table first, then the built-ins.
const libsh_cmd* libsh_cmd_find(const char* name);
libsh_func_t libsh_cmd_func(const char* name);
// The help text, or "get cmd help failed".
const char* libsh_cmd_help(const char* name);
int libsh_set_add(dvar_t* var);
int libsh_show_add(rvar_t* var);
int libsh_call_add(fvar_t* var);
// dvar_mgr_set on the set registry (err: DVAR_ERR_SIZE bytes).
int libsh_set_value(const char* name, const char* value, char* err);
// dvar_mgr_dump_json of the set registry (os_free), or NULL.
char* libsh_set_json();
// The function run by "exit" (NULL: none). 0.
int libsh_set_exit_proc(void (*proc)());
// The application's command table (NULL: none). 0.
int libsh_set_app_cmds(const libsh_cmd* table);
// The prompt copied into out (LIBSH_PROMPT_SIZE bytes); returns out.
char* libsh_get_prompt(char* out);
// The built-in command table and its row count.
const libsh_cmd* libsh_builtin_cmds(int* count);
// Registers the default show and call items.
int libsh_show_init();
int libsh_call_init();

// ---- aliases and shell variables -------------------------------------------------------

// Creates the alias table with the default aliases. 0.
int alias_init();
// Replaces the value of an alias or appends a new one. 0, -1 for an empty
// name or a table that does not exist, or VERR_NO_MEMORY (-8, nothing
// changed).
int alias_set(const char* name, const char* value);
// A copy of the alias's value (os_free), or NULL.
char* alias_get(const char* name);
// Removes an alias: 0, or -1 when it does not exist.
int alias_del(const char* name);
// Removes every alias.
void alias_clear();
// Frees every alias and the table.
int alias_exit();
// Copies env (NULL-terminated "name=value" texts) into the shell variables.
int init_envv(char** env);
// 0 when the statement was "name=value" and the variable is set,
// VERR_NO_MEMORY (-8) when it was one but memory ran out (the variable as
// it was), else -1.
int libsh_parse_assign(const char* statement);
// Replaces or appends "name=value" (NULL value: "name="). 0, or
// VERR_NO_MEMORY (-8, the variable as it was).
int libsh_setenv(const char* name, const char* value);
// A copy of the variable's value (os_free), or NULL.
char* libsh_getenv(const char* name);
// Removes a variable; 0 (also when it does not exist).
int libsh_unsetenv(const char* name);
// Frees every variable.
int libsh_env_free();

// ---- pipelines ------------------------------------------------------------------------------

// Ends the system commands that "run" started and that still run: SIGTERM
// to each one's process group (every command leads a session of its own),
// SIGKILL to those that have not ended after grace_ms, then a wait of at
// most 2 s more for their "run" to finish (it then answers its caller, with
// "run: ended by the stop of the program" among the errors). refuse_new:
// from then on "run" starts no system command ("run: not started: the
// program is stopping"). The number of commands that ran.
int libsh_run_stop_all(int grace_ms, int refuse_new);

// Runs "|"-separated shell commands with the process's standard streams
// redirected: the input text feeds the first, each piece's standard output
// feeds the next; *out and *err (os_free, NULL when empty) receive the last
// output and the errors. The result of the piece that failed, or 0.
int libsh_pipe_run(libsh_ctx* ctx, const char* text, const char* input, char** out, char** err);
