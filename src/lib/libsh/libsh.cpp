// The shell's start and stop, line execution (statements, comments,
// repetition, aliases, assignments, command lookup), the registries of the
// set, show and call commands, and the help command.
#define LOG_TAG "mish"
#include "libsh/libsh.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env_sys.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/string/str_vector.h"
#include "libpal/value/var_mgr.h"
#include "libsh/libsh_imp.h"
#include "libsh/libsh_line.h"

// Turns a line of text into command calls: the line is split at ";" and each statement goes
// through alias replacement, the test for an assignment, the split into arguments and the command
// lookup, then runs with the caller's context for its output. The registries, the application's
// command table, the prompt and the exit procedure are shared by all contexts in g_libsh, under
// g_libsh_lock. Registering a variable works only between libsh_init and libsh_exit, and gives -1
// otherwise.
libsh_state_t g_libsh = {};
os_mutex_t g_libsh_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The console prompt's colour: bright green.
constexpr uint32_t kPromptColor = LIBSH_COLOR_BRIGHT | 3;

// Serialises libsh_init and libsh_exit as a whole.
std::mutex g_start_lock;

// Registers into one of the registries under the state lock.
template <typename V>
int registry_add(ptr_vector_t* libsh_state_t::*mgr, int (*add)(ptr_vector_t*, V*), V* var) {
    // The lock is held through the add, so that libsh_exit cannot free the registry in the middle
    // of it.
    os_mutex_guard guard(&g_libsh_lock);
    return g_libsh.*mgr ? add(g_libsh.*mgr, var) : -1;
}

bool is_blank_text(const char* s) {
    s += strspn(s, " \t");
    return *s == '\0';
}

void print_rows(libsh_ctx* ctx, const libsh_cmd* rows) {
    for (const libsh_cmd* row = rows; row && row->name; ++row)
        ctx->printf_fn(ctx->io, "%-10s\t%s\n", row->name, row->help ? row->help : "");
}

const libsh_cmd* app_cmds() {
    // The lock covers the pointer, not the rows, which callers read after it is released: a table
    // must stay valid and unchanged while commands can run.
    os_mutex_guard guard(&g_libsh_lock);
    return g_libsh.app_cmds;
}

// The result is that of the last statement run, or of the first one that gave a negative value.
int exec_line_imp(libsh_ctx* ctx, const char* line) {
    if (!line) line = "";
    const size_t len = strnlen(line, LIBSH_LINE_SIZE);
    // The longest line taken has LIBSH_LINE_SIZE - 1 characters, so the copy of len + 1 bytes
    // below fits with its end mark.
    if (len >= LIBSH_LINE_SIZE) {
        ctx->last_cmd[0] = '\0';
        return libsh_line_too_long(ctx);
    }
    char buf[LIBSH_LINE_SIZE];
    memcpy(buf, line, len + 1);
    str_trim(buf);
    // An empty line repeats the last one kept in last_cmd. Failures clear last_cmd, so that an
    // empty line after them does nothing rather than repeat.
    if (buf[0] == '\0') {
        if (ctx->last_cmd[0] == '\0') return 0;
        str_safecopy(buf, sizeof buf, ctx->last_cmd);
    }
    str_vector_t pieces;
    str_vector_init(&pieces, PL_MODE_SKIP_EMPTY);
    if (str_split_escape(buf, ";", "\"'", &pieces) != 0) {
        str_vector_destroy(&pieces);
        ctx->last_cmd[0] = '\0';
        return -1;
    }
    // Stored before the statements run, because a statement that is unknown or refused clears it
    // again, and that must last.
    str_safecopy(ctx->last_cmd, sizeof ctx->last_cmd, buf);
    int ret = 0;
    for (uint32_t i = 0; i < pieces.count; ++i) {
        const char* piece = str_trim(pieces.items[i]);
        // A comment ends at the next ";", not at the end of the line: "# a; b" skips a and runs b.
        // As the last statement it makes the line's result 0.
        if (piece[0] == '#') {
            ret = 0;
            continue;
        }
        ret = exec_command2(ctx, piece);
        // A positive result does not stop the line: in "a; b", b still runs after a gave 1, but
        // not after -1.
        if (ret < 0) break;
    }
    str_vector_destroy(&pieces);
    return ret;
}

}  // namespace

// ---- start and stop ----------------------------------------------------------------------

int libsh_init(const libsh_init_args* args) {
    log_verb("==>\n");
    std::lock_guard<std::mutex> start(g_start_lock);
    // A second start changes nothing; its prompt is ignored.
    if (libsh_is_init()) return 0;
    ptr_vector_t* set_mgr = dvar_mgr_new();
    ptr_vector_t* show_mgr = rvar_mgr_new();
    ptr_vector_t* call_mgr = fvar_mgr_new();
    if (!set_mgr || !show_mgr || !call_mgr) log2_at(LOG_CRIT, "malloc failed\n");
    init_envv(environ);
    libsh_line_set_complete(libsh_complete);
    libsh_line_set_color(kPromptColor);
    alias_init();
    // The registry is not published yet, so this needs no state lock.
    log2_reg_dvar(set_mgr);
    int builtins = 0;
    libsh_builtin_cmds(&builtins);
    {
        os_mutex_guard guard(&g_libsh_lock);
        // Without args the prompt stays as it is; args with a null prompt give ">".
        if (args) str_safecopy(g_libsh.prompt, sizeof g_libsh.prompt, args->prompt ? args->prompt : ">");
        g_libsh.builtin_count = builtins;
        g_libsh.set_mgr = set_mgr;
        g_libsh.show_mgr = show_mgr;
        g_libsh.call_mgr = call_mgr;
        g_libsh.init = 1;
    }
    // Runs with the state lock released and the registries in place: libsh_show_add and
    // libsh_call_add need both.
    libsh_show_init();
    libsh_call_init();
    return 0;
}

int libsh_exit() {
    log_verb("==>\n");
    std::lock_guard<std::mutex> start(g_start_lock);
    ptr_vector_t* mgrs[3];
    {
        os_mutex_guard guard(&g_libsh_lock);
        if (!g_libsh.init) return 0;
        g_libsh.init = 0;
        mgrs[0] = g_libsh.set_mgr;
        mgrs[1] = g_libsh.show_mgr;
        mgrs[2] = g_libsh.call_mgr;
        // The registries are taken out under the lock and freed after it. A call already using one
        // holds the lock until it is done, and later ones find null and refuse.
        g_libsh.set_mgr = g_libsh.show_mgr = g_libsh.call_mgr = nullptr;
    }
    alias_exit();
    libsh_env_free();
    dvar_mgr_free(mgrs[0]);
    rvar_mgr_free(mgrs[1]);
    fvar_mgr_free(mgrs[2]);
    log_verb("<==\n");
    return 0;
}

int libsh_is_init() {
    os_mutex_guard guard(&g_libsh_lock);
    return g_libsh.init;
}

// The release store pairs with the acquire load of libsh_ctx_exit_get: a thread that sees the flag
// also sees what was written before it was set.
void libsh_ctx_exit_set(libsh_ctx* ctx, int value) { __atomic_store_n(&ctx->exit_flag, value, __ATOMIC_RELEASE); }

int libsh_ctx_exit_get(const libsh_ctx* ctx) { return __atomic_load_n(&ctx->exit_flag, __ATOMIC_ACQUIRE); }

// ---- running lines -------------------------------------------------------------------------

int libsh_exec_line(libsh_ctx* ctx, const char* line) {
    // A command may run further lines on the same context. Depth then goes from 1 to 2 and back to
    // 1, and the end mark waits for the outermost line.
    ++ctx->depth;
    const int ret = exec_line_imp(ctx, line);
    // One end mark per input line, after everything its statements printed.
    if (--ctx->depth == 0) ctx->end_fn(ctx->io);
    return ret;
}

int exec_command2(libsh_ctx* ctx, const char* statement) {
    char word[256];
    str_get_first_arg_buf(statement, word, sizeof word);
    char expanded[LIBSH_LINE_SIZE];
    if (char* value = word[0] ? alias_get(word) : nullptr) {
        // The rest keeps its leading blank: with ll standing for "ls -l", "ll /srv" becomes "ls -l
        // /srv". The result is not looked up again, so an alias may begin with its own name.
        const char* rest = strchr(statement, ' ');
        const int n = snprintf(expanded, sizeof expanded, "%s%s", value, rest ? rest : "");
        os_free(value);
        // snprintf returns the length it needed; a statement that would be cut is refused rather
        // than run in part.
        if (n < 0 || static_cast<size_t>(n) >= sizeof expanded) {
            ctx->last_cmd[0] = '\0';
            return libsh_line_too_long(ctx);
        }
        statement = expanded;
    }
    // Tested after the alias replacement, so an alias may stand for an assignment; -1 means that
    // the statement is none.
    const int assigned = libsh_parse_assign(statement);
    if (assigned != -1) return assigned;  // set, or -8: memory ran out
    // An alias whose value is empty leaves nothing to run.
    if (is_blank_text(statement)) return 0;
    int count = 0;
    char** argv = str_cmdline_to_argv(statement, &count);
    if (!argv) return -1;
    log_verb("cmd=[%s] func=[%s]\n", statement, word);
    // The count is one more than the number of arguments: "pwd" alone gives 2 and is passed on as
    // 1.
    const int ret = libsh_exec_argv(ctx, count - 1, argv);
    os_free(argv);
    return ret;
}

int libsh_exec_argv(libsh_ctx* ctx, int argc, char** argv) {
    const libsh_cmd* row = argc > 0 && argv && argv[0] ? libsh_cmd_find(argv[0]) : nullptr;
    libsh_func_t func = row ? row->func : nullptr;
    if (!func) {
        ctx->printf_fn(ctx->io, "command not found: [%s]\n", argc > 0 && argv && argv[0] ? argv[0] : "");
        ctx->printf_fn(ctx->io, "Type `help` to learn how to use prompt\n");
        ctx->last_cmd[0] = '\0';
        return VERR_NOT_IMPLEMENTED;
    }
    // The row was found after alias replacement, so an alias for such a command is refused as
    // well.
    if (row->admin && !ctx->admin) {
        log_warn("[%s] refused: the administrator's command, asked outside her shell\n", row->name);
        ctx->printf_fn(ctx->io,
                       "%s: refused: the administrator's command runs only in her shells (the console, the debug "
                       "shell, the web console), not for a client's shell command\n",
                       row->name);
        ctx->last_cmd[0] = '\0';
        return VERR_PERMISSION_DENIED;
    }
    // Option parsing starts afresh for each command. A command that runs another line on its
    // context loses this state, so it must take optind before that.
    pl_getopt_state_init(&ctx->opt_state);
    ctx->opt_state.opterr = 0;
    int n = argc;
    char** args = str_argv_expand_glob(argc, argv, &n);
    if (!args) {
        ctx->printf_fn(ctx->io, "argv_expand_glob error\n");
        return VERR_NOT_IMPLEMENTED;
    }
    const int ret = func(ctx, n, args);
    // When the expansion hands back argv itself, it stays the caller's to free.
    if (args != argv) os_free(args);
    os_std_flush();
    return ret;
}

int libsh_exec_cmd(const char* line, char* out, size_t size) {
    libsh_ctx ctx;
    libsh_capture_ctx_init(&ctx);
    str_buf_t* text = static_cast<str_buf_t*>(ctx.io);
    if (!text) {
        if (out && size) out[0] = '\0';
        return -1;
    }
    const int ret = libsh_exec_line(&ctx, line);
    if (ret < 0) log_debug("exec [%s] failed\n", line ? line : "");
    // out may be NULL when just the result matters; otherwise it is set even if nothing was
    // printed.
    if (out && size) {
        if (text->len) str_safecopy(out, size, text->data);
        else out[0] = '\0';
    }
    str_buf_free(text);
    return ret;
}

// ---- commands and registries ------------------------------------------------------------------

const libsh_cmd* libsh_cmd_find(const char* name) {
    if (!name) return nullptr;
    // The application's table comes first, so a row there hides a built-in command of the same
    // name, for its help text too.
    for (const libsh_cmd* row = app_cmds(); row && row->name; ++row)
        if (strcmp(row->name, name) == 0) return row;
    for (const libsh_cmd* row = libsh_builtin_cmds(nullptr); row->name; ++row)
        if (strcmp(row->name, name) == 0) return row;
    return nullptr;
}

libsh_func_t libsh_cmd_func(const char* name) {
    const libsh_cmd* row = libsh_cmd_find(name);
    return row ? row->func : nullptr;
}

const char* libsh_cmd_help(const char* name) {
    const libsh_cmd* row = libsh_cmd_find(name);
    return row && row->help ? row->help : "get cmd help failed";
}

int libsh_set_add(dvar_t* var) { return registry_add(&libsh_state_t::set_mgr, dvar_mgr_add, var); }
int libsh_show_add(rvar_t* var) { return registry_add(&libsh_state_t::show_mgr, rvar_mgr_add, var); }
int libsh_call_add(fvar_t* var) { return registry_add(&libsh_state_t::call_mgr, fvar_mgr_add, var); }

int libsh_set_value(const char* name, const char* value, char* err) {
    os_mutex_guard guard(&g_libsh_lock);
    if (!g_libsh.set_mgr) {
        // err must have room for DVAR_ERR_SIZE bytes.
        str_sprintf_s(err, DVAR_ERR_SIZE, "The set variable '%s' does not exist", name ? name : "");
        return VERR_NOT_IMPLEMENTED;
    }
    return dvar_mgr_set(g_libsh.set_mgr, name, value, err);
}

char* libsh_set_json() {
    os_mutex_guard guard(&g_libsh_lock);
    return g_libsh.set_mgr ? dvar_mgr_dump_json(g_libsh.set_mgr) : nullptr;
}

int libsh_set_exit_proc(void (*proc)()) {
    os_mutex_guard guard(&g_libsh_lock);
    g_libsh.exit_proc = proc;
    return 0;
}

void libsh_run_exit_proc() {
    void (*proc)();
    {
        os_mutex_guard guard(&g_libsh_lock);
        proc = g_libsh.exit_proc;
    }
    // Called after the lock is released, so that the procedure may use functions that take it,
    // such as libsh_exit; the mutex is not recursive.
    if (proc) proc();
}

int libsh_set_app_cmds(const libsh_cmd* table) {
    int n = 0;
    // The row with a null name ends the table and is not counted. A null table gives 0 and removes
    // the application's commands.
    for (const libsh_cmd* row = table; row && row->name; ++row) ++n;
    os_mutex_guard guard(&g_libsh_lock);
    g_libsh.app_cmds = table;
    g_libsh.app_count = n;
    return 0;
}

char* libsh_get_prompt(char* out) {
    os_mutex_guard guard(&g_libsh_lock);
    // The whole buffer is copied, whatever the prompt's length: out must have LIBSH_PROMPT_SIZE
    // bytes.
    memcpy(out, g_libsh.prompt, LIBSH_PROMPT_SIZE);
    return out;
}

// ---- helpers of the commands ----------------------------------------------------------------

unsigned libsh_opts(libsh_ctx* ctx, int argc, char** argv, const char* opts) {
    unsigned bits = 0;
    for (int c; (c = pl_getopt_r(&ctx->opt_state, argc, argv, opts)) != -1;) {
        // An option's bit is its place in opts, with signs counted: "+h" gives 2 for -h, and "a:b"
        // gives 1 for -a and 4 for -b. The results "?" and ":" are no options and set nothing.
        const char* at = c != '?' && c != ':' ? strchr(opts, c) : nullptr;
        if (at) bits |= 1u << (at - opts);
    }
    return bits;
}

void libsh_usage(libsh_ctx* ctx, const char* fmt, const char* name) {
    // fmt is used as the format and takes one %s, the command's help text.
    ctx->printf_fn(ctx->io, fmt, libsh_cmd_help(name));
}

int libsh_line_too_long(libsh_ctx* ctx) {
    ctx->printf_fn(ctx->io, "error: line too long\n");
    return -1;
}

int libsh_help_cmd(libsh_ctx* ctx, int argc, char** argv) {
    if (argc >= 2) {
        if (const libsh_cmd* row = libsh_cmd_find(argv[1])) {
            char text[300];
            // The command prints its own usage: "help pwd" calls the function of pwd with "pwd"
            // and "-h". Its result is dropped.
            str_sprintf_s2(text, sizeof text, "%s -h", row->name);
            char** args = str_cmdline_to_argv(text, nullptr);
            if (!args) return 1;
            // The function is called directly here, so the option state is reset as
            // libsh_exec_argv does it.
            pl_getopt_state_init(&ctx->opt_state);
            ctx->opt_state.opterr = 0;
            row->func(ctx, 2, args);
            os_free(args);
            return 0;
        }
    }
    // Reached without an argument and also for an unknown name, which thus gets the full list and
    // the result 0.
    print_rows(ctx, app_cmds());
    print_rows(ctx, libsh_builtin_cmds(nullptr));
    ctx->printf_fn(ctx->io, "\nFor more information, type 'help command' for each command.\n");
    ctx->printf_fn(ctx->io, "e.g. help pwd\n");
    return 0;
}
