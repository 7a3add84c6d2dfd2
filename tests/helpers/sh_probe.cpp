// A small program built on the shell, run by the shell tests in a child
// process, as the daemon runs it:
//   sh_probe -q -x "cmd;cmd"   runs the list on the console (never returns)
//   sh_probe                   the console loop over standard input, then
//                              "loop ended"
// Everything goes to standard output. The exit hook writes "exit hook"; a
// stop signal (SIGTERM) marks the program as stopping and is handled.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "libpal/basic/pl_init.h"
#include "libpal/tframe/app.h"
#include "libsh/libsh.h"
#include "libsh/libsh_loop.h"

namespace {

void exit_hook() {
    fputs("exit hook\n", stdout);
    fflush(stdout);
}

int on_signal(int sig) {
    if (sig != SIGTERM) return -1;
    app_set_stopped();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_app.app_name = "sh_probe";
    g_app.app_ver = "1.8.16.2";
    g_app.app_ver_date = "2024-01-01 00:00:00";
    g_app.app_desc = "shell probe";
    g_app.sig_proc = on_signal;
    pl_init();
    const libsh_init_args args = {"kxsd>"};
    libsh_init(&args);
    libsh_set_exit_proc(exit_hook);
    const char* cmds = nullptr;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "-x") == 0 && i + 1 < argc) cmds = argv[++i];
    if (cmds) libsh_stdio_loop_cmds(cmds);
    libsh_stdio_loop();
    fputs("loop ended\n", stdout);
    return 0;
}
