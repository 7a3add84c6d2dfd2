// A small program built on the application frame, run by the frame tests in
// a child process. It reports what the frame hands to its callbacks on
// standard output, one line each; the environment chooses its behaviour:
//   PROBE_SIG_PROC=1      install sig_proc: prints "sig_proc N"; for SIGTERM
//                         it then reads one byte from standard input and
//                         returns 0 (handled) for 'h', -1 otherwise (end of
//                         input); other signals: 0
//   PROBE_INSTANCE=N      check_instance_proc returns N
//   PROBE_DUMP_DIR=dir    crash dump directory of the options
//   PROBE_CORE_PATTERN=f  file that receives the core pattern
//   PROBE_ACTION=...      after start-up: "segv" (fault, with no core file
//                         written), "wait" (print "ready" and wait for
//                         signals, at most 10 s), "cwd" (print the working
//                         directory), "pattern" (print the text of
//                         PROBE_CORE_PATTERN's file); anything else ends at
//                         once
//   PROBE_OUT=file        also append the lines to this file (for "-d")
//   PROBE_LOG_BANER=1     log the banner and the command line
//   PROBE_NO_BANER2=1     no second banner line
// Options: -c file, -d, -q, -p, -e cmds, -x cmds, -s key=val, -l level,
// -o file, -n url. The "-s" settings: value (int), name (text).
#define LOG_TAG "probe"
#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/liblog.h"
#include "libconf/conf.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/os/posix/os_panic.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/tframe/app.h"

namespace {

int g_value = 0;
char* g_name = nullptr;

os_opt_kv_t g_rows[] = {
    {"value", &g_value, OS_OPT_KV_INT, nullptr},
    {"name", &g_name, OS_OPT_KV_STR, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    char line[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fputs(line, stdout);
    fflush(stdout);
    if (const char* out = getenv("PROBE_OUT")) {
        if (FILE* f = fopen(out, "a")) {
            fputs(line, f);
            fclose(f);
        }
    }
}

char* dup_arg(const char* a) { return os_strdup(a); }

int opt_parse(int argc, char** argv) {
    int c;
    while ((c = getopt(argc, argv, "c:dqpe:x:s:l:o:n:")) != -1) {
        switch (c) {
            case 'c': g_app_opt.conf_path = dup_arg(optarg); break;
            case 'd': g_app_opt.daemon = 1; break;
            case 'q': g_app_opt.quiet = 1; break;
            case 'p': g_app_opt.dump_conf = 1; break;
            case 'e': g_app_opt.remote_cmds = dup_arg(optarg); break;
            case 'x': g_app_opt.console_cmds = optarg; break;
            case 's': os_opt_kv_get(g_rows, optarg); break;
            case 'l': g_app_opt.log_level = dup_arg(optarg); break;
            case 'o': g_app_opt.log_file = dup_arg(optarg); break;
            case 'n': g_app_opt.syslog_url = dup_arg(optarg); break;
            default: exit(2);
        }
    }
    return 0;
}

int conf_load(const char* path) {
    say("conf_load [%s]\n", path);
    g_value = conf_file_get_int(path, "probe:value", 0);
    return 0;
}

char* conf_dump() { return os_strdup("probe conf dump\n"); }

int stdio_loop(const char* cmds) {
    say("stdio [%s]\n", cmds);
    return 0;
}

int connet_cmd(const char* pipe_name, int port, const char* cmds) {
    say("connect [%s] [%d] [%s]\n", pipe_name ? pipe_name : "", port, cmds);
    log_error("probe console line\n");
    return 0;
}

int check_instance() {
    const char* v = getenv("PROBE_INSTANCE");
    return v ? atoi(v) : 0;
}

int sig_proc(int sig) {
    say("sig_proc %d\n", sig);
    if (sig != SIGTERM) return 0;
    char b = 0;
    return read(STDIN_FILENO, &b, 1) == 1 && b == 'h' ? 0 : -1;
}

int lib_exit() {
    say("lib_exit\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_app.app_name = "probe";
    g_app.app_ver = "1.2.3";
    g_app.app_ver_date = "2026-1-1";
    g_app.app_desc = "Frame probe";
    g_app.app_baner2 = getenv("PROBE_NO_BANER2") ? nullptr : "second line";
    g_app.app_conf_file = "frame_probe.ini";
    g_app.ver_id = 0x1020300;
    g_app.opt_parse_proc = opt_parse;
    g_app.conf_load_proc = conf_load;
    g_app.conf_dump_proc = conf_dump;
    g_app.shell_stdio_loop = stdio_loop;
    g_app.shell_connet_cmd = connet_cmd;
    g_app.check_instance_proc = check_instance;
    g_app.lib_exit_proc = lib_exit;
    if (getenv("PROBE_SIG_PROC")) g_app.sig_proc = sig_proc;

    g_app_opt.kv = g_rows;
    g_app_opt.chdir_exe = 1;
    g_app_opt.dbg_port = 6681;
    g_app_opt.dbg_pipe_name = os_strdup("probe_dbg");
    if (getenv("PROBE_LOG_BANER")) {
        g_app_opt.log_baner = 1;
        g_app_opt.log_cmdline = 1;
    }
    if (const char* d = getenv("PROBE_DUMP_DIR")) g_app_opt.dump_dir = os_strdup(d);
    if (const char* f = getenv("PROBE_CORE_PATTERN")) os_panic_set_core_pattern_file(f);

    app_opt_init(argc, argv);
    say("started value=%d name=[%s] pid=%d\n", g_value, g_name ? g_name : "", static_cast<int>(getpid()));

    const char* action = getenv("PROBE_ACTION");
    action = action ? action : "";
    if (strcmp(action, "segv") == 0) {
        // No core file from the test: the dump set-up made the limit
        // unlimited.
        struct rlimit rl = {0, 0};
        setrlimit(RLIMIT_CORE, &rl);
        os_assert_fatal();
    } else if (strcmp(action, "wait") == 0) {
        say("ready\n");
        for (int i = 0; i < 1000; i++) usleep(10000);
    } else if (strcmp(action, "pattern") == 0) {
        const char* f = getenv("PROBE_CORE_PATTERN");
        char text[4096] = "";
        if (FILE* in = f ? fopen(f, "r") : nullptr) {
            text[fread(text, 1, sizeof text - 1, in)] = '\0';
            fclose(in);
        }
        say("pattern [%s]\n", text);
    } else if (strcmp(action, "cwd") == 0) {
        char cwd[4096];
        say("cwd [%s]\n", getcwd(cwd, sizeof cwd) ? cwd : "");
    }
    app_exit();
    return 0;
}
