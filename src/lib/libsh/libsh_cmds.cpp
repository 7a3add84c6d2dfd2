// The built-in commands and the default show and call items.
#define LOG_TAG "mish"
#include <signal.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env_sys.h"
#include "libpal/os/os_cpu_mem.h"
#include "libpal/os/os_host.h"
#include "libpal/os/posix/os_sys_root.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_text.h"
#include "libpal/tframe/app.h"
#include "libpal/utils/str_duration.h"
#include "libpal/value/var_mgr.h"
#include "libsh/libsh_imp.h"

namespace {

// Writes a new text (os_free) whole and frees it.
void write_text(libsh_ctx* ctx, char* text) {
    if (text) ctx->write_fn(ctx->io, text, static_cast<int>(strlen(text)));
    os_free(text);
}

// "%s\n" with the help text of name, then the registry's list.
void print_usage_list(libsh_ctx* ctx, const char* name, char* list) {
    ctx->printf_fn(ctx->io, "%s\n", libsh_cmd_help(name));
    write_text(ctx, list);
}

template <typename V>
V* registry_find(ptr_vector_t* libsh_state_t::*mgr, V* (*find)(ptr_vector_t*, const char*), const char* name) {
    os_mutex_guard guard(&g_libsh_lock);
    return g_libsh.*mgr ? find(g_libsh.*mgr, name) : nullptr;
}

template <typename... A>
char* registry_text(ptr_vector_t* libsh_state_t::*mgr, char* (*text)(ptr_vector_t*, A...), A... args) {
    os_mutex_guard guard(&g_libsh_lock);
    return g_libsh.*mgr ? text(g_libsh.*mgr, args...) : nullptr;
}

// "-h" alone: the help text of a command without options.
bool help_only(libsh_ctx* ctx, int argc, char** argv, const char* fmt, const char* name) {
    if (argc < 2 || strcmp(argv[1], "-h") != 0) return false;
    libsh_usage(ctx, fmt, name);
    return true;
}

// ---- commands ---------------------------------------------------------------------------

// "-h" (what "help show" passes) lists the items like no argument does.
int show_cmd(libsh_ctx* ctx, int argc, char** argv) {
    if (argc != 2 || strcmp(argv[1], "-h") == 0) {
        print_usage_list(ctx, "show", registry_text(&libsh_state_t::show_mgr, rvar_mgr_list));
        return 0;
    }
    const rvar_t* var = registry_find(&libsh_state_t::show_mgr, rvar_mgr_find, argv[1]);
    if (!var) {
        ctx->printf_fn(ctx->io, "error: The show variable '%s' does not exist\n", argv[1]);
        return VERR_NOT_IMPLEMENTED;
    }
    write_text(ctx, var->func ? var->func() : nullptr);
    return 0;
}

// "set name value", or "set name=value" as "show dvar" writes an item.
int set_cmd(libsh_ctx* ctx, int argc, char** argv) {
    char* eq = argc == 2 && argv[1][0] ? strchr(argv[1] + 1, '=') : nullptr;
    if (argc == 3 || eq) {
        std::string name = eq ? std::string(argv[1], static_cast<size_t>(eq - argv[1])) : argv[1];
        char err[DVAR_ERR_SIZE];
        const int ret = libsh_set_value(name.c_str(), eq ? eq + 1 : argv[2], err);
        if (ret != 0) ctx->printf_fn(ctx->io, "error: %s\n", err);
        return ret;
    }
    print_usage_list(ctx, "set", registry_text(&libsh_state_t::set_mgr, dvar_mgr_list));
    return argc == 2 && strcmp(argv[1], "-h") == 0 ? 0 : -1;
}

// "-h" alone lists the items and gives 0 (what "help call" passes).
int call_cmd(libsh_ctx* ctx, int argc, char** argv) {
    const bool help = argc == 2 && strcmp(argv[1], "-h") == 0;
    if (argc < 2 || help) {
        print_usage_list(ctx, "call", registry_text(&libsh_state_t::call_mgr, fvar_mgr_list, "call"));
        return help ? 0 : -1;
    }
    const fvar_t* fn = registry_find(&libsh_state_t::call_mgr, fvar_mgr_find, argv[1]);
    if (!fn) {
        ctx->printf_fn(ctx->io, "error: The call func '%s' does not exist\n", argv[1]);
        return VERR_NOT_IMPLEMENTED;
    }
    return fn->func(ctx, argc - 1, argv + 1);
}

int pwd_cmd(libsh_ctx* ctx, int argc, char** argv) {
    if (libsh_opts(ctx, argc, argv, "h")) {
        libsh_usage(ctx, "pwd\n%s\n\t-h Display this help\n", "pwd");
        return 0;
    }
    char dir[4096];
    if (!os_getcwd(dir, sizeof dir)) {
        ctx->printf_fn(ctx->io, "os_getcwd err: [%s]\n", os_last_errno_cstr());
        return -1;
    }
    ctx->printf_fn(ctx->io, "%s\n", dir);
    return 0;
}

int alias_cmd(libsh_ctx* ctx, int argc, char** argv) {
    if (libsh_opts(ctx, argc, argv, "h")) return 0;
    int i = ctx->opt_state.optind;
    if (i >= argc) {
        write_text(ctx, libsh_alias_dump());
        return 0;
    }
    int ret = 0;
    for (; i < argc; ++i) {
        char* arg = argv[i];
        if (char* eq = arg[0] ? strchr(arg + 1, '=') : nullptr) {
            *eq = '\0';
            if (alias_set(arg, eq + 1) == VERR_NO_MEMORY) {
                ctx->printf_fn(ctx->io, "%s: %s\n", arg, verr2str(VERR_NO_MEMORY));
                ret = VERR_NO_MEMORY;
            }
            *eq = '=';
        } else if (char* value = alias_get(arg)) {
            ctx->printf_fn(ctx->io, "%s=%s\n", arg, value);
            os_free(value);
        } else {
            ctx->printf_fn(ctx->io, "%s not found\n", arg);
            ret = 1;
        }
    }
    return ret;
}

int unalias_cmd(libsh_ctx* ctx, int argc, char** argv) {
    const unsigned opts = libsh_opts(ctx, argc, argv, "ah");
    if (opts & 1) {
        alias_clear();
        return 0;
    }
    if (opts & 2) return 0;
    int ret = 0;
    for (int i = ctx->opt_state.optind; i < argc; ++i) {
        if (alias_del(argv[i]) != 0) {
            ctx->printf_fn(ctx->io, "%s not found\n", argv[i]);
            ret = 1;
        }
    }
    return ret;
}

int unset_cmd(libsh_ctx* ctx, int argc, char** argv) {
    if (libsh_opts(ctx, argc, argv, "h")) {
        libsh_usage(ctx, "unset [var ...]\n%s\n\t-h Display this help\n", "unset");
        return 0;
    }
    if (ctx->opt_state.optind >= argc) {
        ctx->printf_fn(ctx->io, "unsetenv: Too few arguments\n");
        return -1;
    }
    for (int i = ctx->opt_state.optind; i < argc; ++i) libsh_unsetenv(argv[i]);
    return 0;
}

int env_cmd(libsh_ctx* ctx, int, char**) {
    write_text(ctx, libsh_env_dump());
    return 0;
}

// Options: leading words of "-" and letters of "neEh" only.
int echo_cmd(libsh_ctx* ctx, int argc, char** argv) {
    bool newline = true;
    bool escapes = false;
    int i = 1;
    for (; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-' || !a[1] || a[1 + strspn(a + 1, "neEh")] != '\0') break;
        for (const char* p = a + 1; *p; ++p) {
            if (*p == 'n') newline = false;
            else if (*p == 'e') escapes = true;
            else if (*p == 'E') escapes = false;
            else {
                libsh_usage(ctx, "echo [opt] [string|var]...\n%s\n\t-h Display this help\n", "echo");
                return 1;
            }
        }
    }
    // Built whole and written once, so the blanks between words stay.
    str_buf_t* out = str_buf_new();
    if (!out) return -1;
    for (int first = i; i < argc; ++i) {
        if (i > first) str_buf_append_chr(out, ' ');
        for (const char* p = argv[i]; *p;) {
            if (!escapes || p[0] != '\\' || p[1] == '\0') {
                str_buf_append_chr(out, *p++);
            } else if (p[1] == 'c') {
                newline = false;
                p += 2;
            } else {
                ++p;
                str_buf_append_chr(out, static_cast<char>(str_echo_unescape_chr(&p)));
            }
        }
    }
    if (newline) str_buf_append_chr(out, '\n');
    ctx->write_fn(ctx->io, out->data ? out->data : "", static_cast<int>(out->len));
    str_buf_free(out);
    return 0;
}

// Runs the lines of one file; -1 for a line over LIBSH_LINE_SIZE - 1 bytes.
int source_file(libsh_ctx* ctx, FILE* f) {
    char line[LIBSH_LINE_SIZE + 2];
    while (!libsh_ctx_exit_get(ctx) && fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        const bool whole = (n && line[n - 1] == '\n') || feof(f);
        while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        if (!whole || n >= LIBSH_LINE_SIZE) return libsh_line_too_long(ctx);
        if (str_trim(line)[0] == '\0') continue;
        libsh_exec_line(ctx, line);
    }
    return 0;
}

int source_cmd(libsh_ctx* ctx, int argc, char** argv) {
    constexpr const char* kUsage = "source [opt] [file]...\n%s\n-h: Display this help\n";
    if (libsh_opts(ctx, argc, argv, "h")) {
        libsh_usage(ctx, kUsage, "source");
        return 0;
    }
    if (ctx->opt_state.optind >= argc) {
        libsh_usage(ctx, kUsage, "source");
        return 1;
    }
    if (ctx->depth > LIBSH_SOURCE_DEPTH) {
        ctx->printf_fn(ctx->io, "error: source nesting deeper than %d\n", LIBSH_SOURCE_DEPTH);
        return -1;
    }
    for (int i = ctx->opt_state.optind; i < argc; ++i) {
        FILE* f = os_fopen(argv[i], "r");
        if (!f) {
            ctx->printf_fn(ctx->io, "open:[%s] error:%s\n", argv[i], os_last_errno_cstr());
            return -1;
        }
        const int ret = source_file(ctx, f);
        fclose(f);
        if (ret < 0) return ret;
    }
    return 0;
}

int exit_cmd(libsh_ctx* ctx, int argc, char** argv) {
    if (help_only(ctx, argc, argv, "exit\n%s\n\t-h Display this help\n", "exit")) return 0;
    libsh_run_exit_proc();
    libsh_ctx_exit_set(ctx, 1);
    return 0;
}

int quit_cmd(libsh_ctx* ctx, int argc, char** argv) {
    if (help_only(ctx, argc, argv, "quit\n%s\n\t-h Display this help\n", "quit")) return 0;
    libsh_ctx_exit_set(ctx, 1);
    return 0;
}

const libsh_cmd kBuiltins[] = {
    {.name = "show", .func = show_cmd, .complete = libsh_show_complete, .help = "Show the status of the program"},
    {.name = "set", .func = set_cmd, .complete = libsh_set_complete, .help = "Set public options"},
    {.name = "call", .func = call_cmd, .complete = libsh_call_complete, .help = "call application commands"},
    {.name = "pwd", .func = pwd_cmd, .help = "Print working directory"},
    {.name = "alias", .func = alias_cmd, .help = "Define or display alias"},
    {.name = "unalias", .func = unalias_cmd, .help = "Delete the alias set by alias"},
    {.name = "unset", .func = unset_cmd, .help = "Cancel environment variable"},
    {.name = "echo", .func = echo_cmd, .help = "Echo the STRING(s) to output"},
    {.name = "env", .func = env_cmd, .help = "Display all variables"},
    {.name = "source", .func = source_cmd, .help = "Exec commands from file"},
    {.name = "run", .func = libsh_run_cmd, .help = "Execute a shell command with libsh builtin support"},
    {.name = "pipe_run", .func = libsh_pipe_run_cmd, .help = "Execute a shell pipeline using libsh commands"},
    {.name = "exit", .func = exit_cmd, .help = "Exit the service program"},
    {.name = "quit", .func = quit_cmd, .help = "Quit the current session"},
    {.name = "help", .func = libsh_help_cmd, .help = "Display this text"},
    {.name = "?", .func = libsh_help_cmd, .help = "Synonym for `help'"},
    {},
};

// ---- show items ---------------------------------------------------------------------------

void add_quoted(str_buf_t* out, const char* key, const char* value) {
    char quoted[512];
    str_buf_printf(out, "%s=%s\n", key, str_quote_sq_if_blank(value, quoted, sizeof quoted));
}

void add_words(str_buf_t* out, const char* key, uint64_t ms) {
    char words[128];
    add_quoted(out, key, str_secs_words(static_cast<double>(ms) / 1000.0, words, sizeof words));
}

char* show_info() {
    str_buf_t* out = str_buf_new();
    if (!out) return nullptr;
    const uint64_t now = os_time_ms();
    str_buf_printf(out, "ver=%s\n", g_app.app_ver ? g_app.app_ver : "");
    add_quoted(out, "ver_date", g_app.app_ver_date ? g_app.app_ver_date : "");
    add_words(out, "start_time", now - g_app.start_ms);
    str_buf_printf(out, "is_root=%d\n", os_is_root() ? 1 : 0);
    str_buf_printf(out, "log_level=%s\n", log2_get_level_str(nullptr));
    str_buf_printf(out, "cpu_endian=%s\n", std::endian::native == std::endian::little ? "little" : "big");
    add_quoted(out, "os_info", os_get_info_cstr());
    str_buf_printf(out, "hw_info=%s\n", os_host_id_cstr());
    add_words(out, "os_start_time", now);
    return str_buf_detach(out);
}

// The process's memory figures from the kernel ("/proc/self/status") and
// the machine's: "key=value" lines.
char* show_memory() {
    str_buf_t* out = str_buf_new();
    if (!out) return nullptr;
    std::vector<char> status(16384);
    if (os_sys_read_text("/proc/self/status", status.data(), status.size()) > 0) {
        constexpr const char* kKeys[] = {"VmPeak", "VmSize", "VmHWM", "VmRSS", "VmData", "VmStk", "Threads"};
        for (const char* line = status.data(); *line;) {
            const char* end = strchr(line, '\n');
            const size_t len = end ? static_cast<size_t>(end - line) : strlen(line);
            const char* colon = static_cast<const char*>(memchr(line, ':', len));
            for (const char* key : kKeys) {
                if (!colon || static_cast<size_t>(colon - line) != strlen(key) || strncmp(line, key, strlen(key)) != 0)
                    continue;
                const char* v = colon + 1;
                while (v < line + len && (*v == ' ' || *v == '\t')) v++;
                str_buf_printf(out, "%s=%.*s\n", key, static_cast<int>(line + len - v), v);
            }
            line += len + (end ? 1 : 0);
        }
    }
    str_buf_printf(out, "mem_total=%llu\nmem_available=%llu\nmem_usage=%d%%\n",
                   static_cast<unsigned long long>(os_mem_total()), static_cast<unsigned long long>(os_mem_available()),
                   os_mem_usage());
    return str_buf_detach(out);
}

char* show_llog() { return os_strdup(log2_get_last_text(nullptr)); }

char* show_dvar() { return registry_text(&libsh_state_t::set_mgr, dvar_mgr_dump); }

rvar_t g_show_items[] = {
    {"info", "View program running global info", show_info},
    {"memory", "View program memory stats", show_memory},
    {"llog", "show last log", show_llog},
    {"dvar", "View program Dynamic variable", show_dvar},
};

// ---- call items -------------------------------------------------------------------------------

void end_mark(void* ctx) {
    auto* c = static_cast<libsh_ctx*>(ctx);
    c->end_fn(c->io);
}

int start_thread(const char* name, os_thread_func_t fn) {
    os_thread_t* t = os_thread_init(name, fn, nullptr, 0);
    if (!t) return -1;
    os_thread_release(t);
    return 0;
}

int call_kill(void* ctx, int, char**) {
    log_warn("user req exit!!\n");
    end_mark(ctx);
    os_exit_fast(0);
}

int call_null(void* ctx, int, char**) {
    log_warn("user req null=0 !!\n");
    end_mark(ctx);
    raise(SIGSEGV);
    return 0;
}

int panic_thread(void*) {
    log_verb("==>\n");
    raise(SIGSEGV);
    return 0;
}

int call_thread_except(void* ctx, int, char**) {
    log_warn("test thread_panic\n");
    end_mark(ctx);
    return start_thread("panic_thread", panic_thread);
}

int stack_over_thread(void*) {
    log_debug("stack_size=%d n_size=%d\n", 262144, 221184);
    log_verb("<==\n");
    return 0;
}

int call_stack_over(void*, int, char**) {
    log_warn("stack_over pass!\n");
    return start_thread("stack_over", stack_over_thread);
}

int call_tlog(void*, int, char**) {
    log_verb("log_verb\n");
    log_debug("log_debug\n");
    log_info("log_info\n");
    log_notice("log_notice\n");
    log_warn("log_warn\n");
    log_error("log_error\n");
    log_crit2("log_crit2\n");
    return 0;
}

fvar_t g_call_items[] = {
    {"kill", "Execute exit() to exit the process", call_kill},
    {"null", "null memory access exception", call_null},
    {"thread_except", "Thread exception handling test", call_thread_except},
    {"stack_over", "Test thread stack exceeded limit", call_stack_over},
    {"tlog", "Test All log level output", call_tlog},
};

}  // namespace

const libsh_cmd* libsh_builtin_cmds(int* count) {
    if (count) *count = static_cast<int>(std::size(kBuiltins)) - 1;
    return kBuiltins;
}

int libsh_show_init() {
    for (rvar_t& item : g_show_items) libsh_show_add(&item);
    return 0;
}

int libsh_call_init() {
    for (fvar_t& item : g_call_items) libsh_call_add(&item);
    return 0;
}
