// Read-execute loops of the console, the debug shell connections and the
// named-pipe channel.
#define LOG_TAG "mish"
#include "libsh/libsh_loop.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/env/os_env_sys.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/tframe/app.h"
#include "libsh/libsh_imp.h"

namespace {

constexpr int kLineSize = 8192;
// Slice of the console's waits for input or for the stop.
constexpr int kSliceMs = 200;

// The -x command list and the next field in it; console thread only.
const char* g_cmds = nullptr;
size_t g_cmd_pos = 0;
// The console's standard input (not a terminal) has ended.
bool g_stdin_ended = false;

bool stopping() { return std::atomic_ref<int>(g_app.stopped).load(std::memory_order_acquire) != 0; }

void run_exit_proc() {
    void (*proc)();
    {
        os_mutex_guard guard(&g_libsh_lock);
        proc = g_libsh.exit_proc;
    }
    if (proc) proc();
}

// The next field of the command list; at its end the exit hook runs and the
// process ends.
int next_cmd(char* buf, int size) {
    const char* start = g_cmds + g_cmd_pos;
    if (*start == '\0') {
        run_exit_proc();
        os_std_flush();
        os_exit(0);
    }
    const char* end = strchr(start, ';');
    const size_t len = end ? static_cast<size_t>(end - start) : strlen(start);
    g_cmd_pos += len + (end ? 1 : 0);
    str_safecopy_n(buf, static_cast<size_t>(size), start, len < static_cast<size_t>(size) ? len : size - 1);
    return static_cast<int>(strlen(buf));
}

// One byte of standard input within a slice: 1, 0 when none came, -1 at the
// end of the input or on a failure.
int stdin_byte(char* c) {
    pollfd p = {0, POLLIN, 0};
    const int r = poll(&p, 1, kSliceMs);
    if (r == 0 || (r < 0 && errno == EINTR)) return 0;
    if (r < 0) return -1;
    const ssize_t n = read(0, c, 1);
    if (n < 0) return errno == EINTR || errno == EAGAIN ? 0 : -1;
    return n == 1 ? 1 : -1;
}

// The plain line read of the console: bytes up to a line end, a line longer
// than the buffer cut (the rest is read and dropped).
int read_plain_line(char* buf, int size) {
    int n = 0;
    for (;;) {
        if (stopping()) return -1;
        if (g_stdin_ended) {
            os_msleep(kSliceMs);
            continue;
        }
        char c;
        const int r = stdin_byte(&c);
        if (r == 0) continue;
        if (r < 0) {
            // A terminal gives more after an end of input; a pipe or file does not.
            if (!isatty(0)) g_stdin_ended = true;
            if (n) break;
            if (isatty(0)) return 0;
            continue;
        }
        if (c == '\n') break;
        if (n < size - 1) buf[n++] = c;
    }
    while (n && buf[n - 1] == '\r') --n;
    buf[n] = '\0';
    return n;
}

int console_read(char* buf, int size) {
    if (g_cmds) return next_cmd(buf, size);
    char prompt[LIBSH_PROMPT_SIZE];
    libsh_get_prompt(prompt);
    if (!prompt[0]) str_safecopy(prompt, sizeof prompt, ">");
    return libsh_gets(prompt, buf, size);
}

int read_line(libsh_ctx* ctx, char* buf, int size) {
    switch (ctx->mode) {
        case STDIO_MODE: return console_read(buf, size);
        default: return -1;
    }
}

}  // namespace

int libsh_gets(const char* prompt, char* buf, int size) {
    (void)prompt;  // the plain read shows no prompt
    if (!buf || size < 2) return 0;
    buf[0] = '\0';
    if (!libsh_is_init()) libsh_init(nullptr);
    return read_plain_line(buf, size);
}

// The network and pipe modes read their lines with the line reads of net
// handles, which the network library does not offer yet: only the console
// is served here.
int libsh_loop_ctx_init(libsh_ctx* ctx, net_ctx_t* nc, int mode, intptr_t stream) {
    (void)nc;
    (void)stream;
    if (mode != STDIO_MODE) {
        log_error("mode=%d invalid\n", mode);
        return -1;
    }
    ctx->mode = mode;
    ctx->exit_flag = 0;
    libsh_stream_ctx_set(ctx);
    pl_getopt_state_init(&ctx->opt_state);
    if (!g_cmds) {
        os_msleep(300);
        fputs("\nType `help` to learn how to use prompt\n", stdout);
        fflush(stdout);
    }
    return 0;
}

int libsh_loop_read_exec(libsh_ctx* ctx) {
    char line[kLineSize];
    for (;;) {
        line[0] = '\0';
        const int n = read_line(ctx, line, sizeof line);
        if (line[0]) log_verb("ret=%d cmd=[%s]\n", n, line);
        if (n < 0) {
            log_verb("gets return failed break\n");
            break;
        }
        if (n == 0) continue;
        str_trim(line);
        if (ctx->mode == STDIO_MODE && strcmp(line, "q") == 0) str_safecopy(line, sizeof line, "e");
        libsh_exec_line(ctx, line);
        if (ctx->exit_flag) {
            log_verb("ctx.exit_flag break\n");
            break;
        }
    }
    return 0;
}

int libsh_loop_imp(libsh_ctx* ctx) {
    static constexpr const char* kNames[] = {"STDIO_MODE ==>\n", "NET_MODE ==>\n", nullptr, "PIPE_MODE ==>\n"};
    if (ctx->mode < 0 || ctx->mode > PIPE_MODE || !kNames[ctx->mode]) return -1;
    log_verb("%s", kNames[ctx->mode]);
    return libsh_loop_read_exec(ctx);
}

int libsh_loop_run(int mode, intptr_t stream) {
    libsh_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    if (libsh_loop_ctx_init(&ctx, nullptr, mode, stream) != 0) return -1;
    return libsh_loop_imp(&ctx);
}

int libsh_stdio_loop() { return libsh_loop_run(STDIO_MODE, 0); }

int libsh_stdio_loop_cmds(const char* cmds) {
    g_cmds = cmds ? cmds : "";
    g_cmd_pos = 0;
    libsh_loop_run(STDIO_MODE, 0);
    os_std_flush();
    os_exit(0);
}
