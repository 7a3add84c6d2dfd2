// Shared inside the shell library: the process-wide state and its mutex, and
// the small helpers the command units share.
#pragma once

#include "libpal/basic/os_lock.h"
#include "libsh/libsh.h"

struct ptr_vector_t;

struct libsh_state_t {
    int init;
    char prompt[LIBSH_PROMPT_SIZE];
    const libsh_cmd* app_cmds;
    int app_count;
    int builtin_count;
    ptr_vector_t* set_mgr;
    ptr_vector_t* show_mgr;
    ptr_vector_t* call_mgr;
    void (*exit_proc)();
};

// Read and written under g_libsh_lock.
extern libsh_state_t g_libsh;
extern os_mutex_t g_libsh_lock;

// The output callbacks of the byte streams (console, network, pipe) for
// the context's mode: "\n" becomes "\r\n", trailing blanks go, the end
// mark is one zero byte (none on the console, where no client reads it).
void libsh_stream_ctx_set(libsh_ctx* ctx);

// Options of a built-in command through the context's parser: bit i is set
// when letter i of opts was given. The next argument index stays in
// ctx->opt_state.optind.
unsigned libsh_opts(libsh_ctx* ctx, int argc, char** argv, const char* opts);
// Prints fmt with the help text of the command name as its one argument.
void libsh_usage(libsh_ctx* ctx, const char* fmt, const char* name);
// Runs the exit hook, when one is set, outside the state lock.
void libsh_run_exit_proc();
// Prints "error: line too long\n".
int libsh_line_too_long(libsh_ctx* ctx);

// New texts (os_free; NULL when empty): "%s=%s\n" per alias, bucket by
// bucket; "%s\n" per shell variable.
char* libsh_alias_dump();
char* libsh_env_dump();

// Handlers of the pipeline commands (exec_cmd.cpp).
int libsh_run_cmd(libsh_ctx* ctx, int argc, char** argv);
int libsh_pipe_run_cmd(libsh_ctx* ctx, int argc, char** argv);
// Completers of the set, show and call commands (libsh_complete.cpp).
int libsh_set_complete(char** words, int count, int last, libsh_complete_t* rec);
int libsh_show_complete(char** words, int count, int last, libsh_complete_t* rec);
int libsh_call_complete(char** words, int count, int last, libsh_complete_t* rec);
// The help command (libsh.cpp).
int libsh_help_cmd(libsh_ctx* ctx, int argc, char** argv);
