// Reads lines with libsh_line_read and prints each result framed, for the
// line editor's tests on a pseudo-terminal and under tmux:
//   <<text>>           a line
//   <<none errno>>     none (Ctrl-D, the input's end, Ctrl-G, a stop)
// After none the driver ends (status 0), unless the line was cancelled
// with Ctrl-G.
//
// Options: -p prompt (default "kxsd>"), -s buffer size (default 8192),
// -e text to edit (the read starts with it), -n reads at most this many
// lines, -C no completion callback, -i an interrupt hook for Ctrl-C that
// writes "<<interrupted>>" and marks the program as stopping (without it
// Ctrl-C ends the process with status 1).
//
// The shell is started as the daemon starts it, with an application command
// table ("slowcmd", whose completer runs until the test lets it end: with
// LINE_DRIVER_GATE=path it makes the file path.in and waits for path.go,
// at most 120 s; without it, 200 ms; "hintcmd", whose
// completer gives only a hint; "many", whose completer gives 40 words;
// "helpcmd", whose completer gives two words with help texts) and the set
// item "log.ftrace" beside the shell's "log.level". SIGTERM marks the
// program as stopping.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/pl_init.h"
#include "libpal/tframe/app.h"
#include "libpal/value/var_mgr.h"
#include "libsh/libsh.h"
#include "libsh/libsh_line.h"
#include "libsh/line_imp.h"

namespace {

int on_signal(int sig) {
    if (sig != SIGTERM) return -1;
    app_set_stopped();
    return 0;
}

void on_interrupt() {
    printf("<<interrupted>>\n");
    fflush(stdout);
    app_set_stopped();
}

int plain_cmd(libsh_ctx*, int, char**) { return 0; }

// Waits for the test's go: the keys it types meanwhile come while the
// completion runs.
void completion_gate() {
    const char* gate = getenv("LINE_DRIVER_GATE");
    if (!gate) {
        usleep(200 * 1000);
        return;
    }
    const std::string in = std::string(gate) + ".in";
    const std::string go = std::string(gate) + ".go";
    const int fd = open(in.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    for (int i = 0; i < 12000 && access(go.c_str(), F_OK) != 0; ++i) usleep(10 * 1000);
}

int slow_complete(char**, int count, int last, libsh_complete_t* rec) {
    completion_gate();
    if (count == 1 && last == ' ') {
        libsh_complete_add(rec, "alpha", 134, nullptr, 0);
        libsh_complete_add(rec, "alpine", 134, nullptr, 0);
    }
    return 0;
}

int hint_complete(char**, int, int, libsh_complete_t* rec) {
    snprintf(rec->hint, sizeof rec->hint, "a number of seconds");
    rec->hint_color = 131;
    return 0;
}

int many_complete(char**, int, int, libsh_complete_t* rec) {
    for (int i = 1; i <= 40; ++i) {
        char w[16];
        snprintf(w, sizeof w, "w%02d", i);
        libsh_complete_add(rec, w, 0, nullptr, 0);
    }
    return 0;
}

int help_complete(char**, int, int, libsh_complete_t* rec) {
    libsh_complete_add(rec, "one", 0, "the first", 0);
    libsh_complete_add(rec, "three", 0, "the third", 0);
    return 0;
}

const libsh_cmd kCmds[] = {
    {.name = "slowcmd", .func = plain_cmd, .complete = slow_complete, .help = "completes slowly"},
    {.name = "hintcmd", .func = plain_cmd, .complete = hint_complete, .help = "completes with a hint"},
    {.name = "many", .func = plain_cmd, .complete = many_complete, .help = "completes with 40 words"},
    {.name = "helpcmd", .func = plain_cmd, .complete = help_complete, .help = "completes with help texts"},
    {},
};

int ftrace_set(const char* value, char*) { return value ? 0 : -1; }

dvar_t g_ftrace = [] {
    dvar_t v{};
    v.name = "log.ftrace";
    v.type = DVAR_TYPE_ENUM;
    v.range = "0|1";
    v.description = "Set trace file access";
    v.set = ftrace_set;
    return v;
}();

}  // namespace

int main(int argc, char** argv) {
    g_app.app_name = "line_driver";
    g_app.app_ver = "1.8.16.2";
    g_app.app_ver_date = "2024-01-01 00:00:00";
    g_app.app_desc = "line editor driver";
    g_app.sig_proc = on_signal;
    const char* prompt = "kxsd>";
    size_t size = 8192;
    const char* text = nullptr;
    long reads = -1;
    bool complete = true;
    bool hook = false;
    for (int c; (c = getopt(argc, argv, "p:s:e:n:Ci")) != -1;) {
        if (c == 'p') prompt = optarg;
        else if (c == 's') size = strtoul(optarg, nullptr, 10);
        else if (c == 'e') text = optarg;
        else if (c == 'n') reads = strtol(optarg, nullptr, 10);
        else if (c == 'C') complete = false;
        else if (c == 'i') hook = true;
        else return 2;
    }
    pl_init();
    const libsh_init_args args = {prompt};
    libsh_init(&args);
    libsh_set_app_cmds(kCmds);
    libsh_set_add(&g_ftrace);
    if (!complete) libsh_line_set_complete(nullptr);
    if (hook) libsh_line_set_interrupt(on_interrupt);
    std::vector<char> buf(size ? size : 1);
    for (long n = 0; reads < 0 || n < reads; ++n) {
        if (text) snprintf(buf.data(), buf.size(), "%s", text);
        errno = 0;
        const char* line = libsh_line_read(prompt, buf.data(), size, text != nullptr);
        const int eno = errno;
        if (line) {
            printf("<<%s>>\n", line);
        } else {
            printf("<<none %d>>\n", eno);
        }
        fflush(stdout);
        const line_end_t end = line_last_end();
        if (!line && end != line_end_t::cancel) break;
    }
    libsh_exit();
    pl_exit();
    return 0;
}
