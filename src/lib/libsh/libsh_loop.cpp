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
#include <iterator>
#include <string>

#include "liblog/liblog.h"
#include "libnet/libnet.h"
#include "libnet/net_mcat.h"
#include "libpal/basic/os_time.h"
#include "libpal/env/os_env_sys.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/tframe/app.h"
#include "libsh/libsh_imp.h"
#include "libsh/libsh_line.h"
#include "libsh/line_imp.h"

namespace {

constexpr int kLineSize = 8192;
// Every loop's handle waits this long for a byte; a line paused longer is
// cut there, and an idle source is simply read again.
constexpr int kReadTimeoutMs = 1000;
// Slice of the wait for the stop when the program has no stop event.
constexpr int kSliceMs = 200;

// The -x command list and the next field in it; console thread only.
const char* g_cmds = nullptr;
size_t g_cmd_pos = 0;

// The handle type and the log line of each mode; no row for capture.
struct loop_mode_t {
    int type;
    const char* log;
};
constexpr loop_mode_t kModes[] = {
    {NET_STD_TYPE, "STDIO_MODE ==>\n"},
    {NET_TCP_TYPE, "NET_MODE ==>\n"},
    {-1, nullptr},
    {NET_PIPE_SRV_TYPE, "PIPE_MODE ==>\n"},
};

const loop_mode_t* loop_mode(int mode) {
    if (mode < 0 || mode >= static_cast<int>(std::size(kModes)) || !kModes[mode].log) return nullptr;
    return &kModes[mode];
}

// Waits until the program stops.
void wait_stop() {
    const int fd = app_stop_fd();
    while (!app_stopping()) {
        pollfd p = {fd, POLLIN, 0};
        if (fd < 0) os_msleep(kSliceMs);
        else poll(&p, 1, -1);
    }
}

// The next field of the command list; at its end the exit hook runs and the
// process ends.
int next_cmd(char* buf, int size) {
    const char* start = g_cmds + g_cmd_pos;
    if (*start == '\0') {
        libsh_run_exit_proc();
        os_std_flush();
        os_exit(0);
    }
    const char* end = strchr(start, ';');
    const size_t len = end ? static_cast<size_t>(end - start) : strlen(start);
    g_cmd_pos += len + (end ? 1 : 0);
    str_safecopy_n(buf, static_cast<size_t>(size), start, len < static_cast<size_t>(size) ? len : size - 1);
    return static_cast<int>(strlen(buf));
}

int console_read(char* buf, int size) {
    if (g_cmds) return next_cmd(buf, size);
    char prompt[LIBSH_PROMPT_SIZE];
    libsh_get_prompt(prompt);
    if (!prompt[0]) str_safecopy(prompt, sizeof prompt, ">");
    return libsh_gets(prompt, buf, size);
}

// One line of the context's source; a network or pipe line that does not
// fit into size - 1 bytes fails.
int read_line(libsh_ctx* ctx, char* buf, int size) {
    if (ctx->mode == STDIO_MODE) return console_read(buf, size);
    return net_gets(static_cast<net_ctx_t*>(ctx->io), buf, size - 1);
}

// LIBSH_HELLO: the greeting with the configuration file, then the end mark.
void hello(libsh_ctx* ctx) {
    char ident[APP_PATH_SIZE];
    char named[APP_PATH_SIZE];
    app_conf_ident(ident, sizeof ident);
    app_conf_named(named, sizeof named);
    std::string reply = *ident ? std::string(LIBSH_HELLO) + " " + ident : std::string(LIBSH_HELLO);
    if (*ident && *named && strcmp(ident, named) != 0) reply += std::string("\t") + named;
    ctx->write_fn(ctx->io, reply.c_str(), static_cast<int>(reply.size()));
    ctx->end_fn(ctx->io);
}

// A line whose reply carries its result: the line runs one level down, so
// that its end mark is left to this function, after the result.
void exec_with_status(libsh_ctx* ctx, const char* line) {
    ++ctx->depth;
    const int ret = libsh_exec_line(ctx, line);
    --ctx->depth;
    char mark[16];
    const int n = snprintf(mark, sizeof mark, "%c%d", LIBSH_STATUS_MARK, ret);
    ctx->write_fn(ctx->io, mark, n);
    ctx->end_fn(ctx->io);
}

}  // namespace

int libsh_gets(const char* prompt, char* buf, int size) {
    if (!buf || size < 2) return 0;
    buf[0] = '\0';
    if (!libsh_is_init()) libsh_init(nullptr);
    if (app_stopping()) return -1;
    if (libsh_line_read(prompt, buf, static_cast<size_t>(size), 0)) return static_cast<int>(strlen(buf));
    buf[0] = '\0';
    switch (line_last_end()) {
        case line_end_t::stop:
            return -1;
        case line_end_t::closed:
            // Nothing more comes; the program goes on until it stops.
            wait_stop();
            return -1;
        default:  // Ctrl-D, Ctrl-G: the console reads again
            return 0;
    }
}

int libsh_loop_ctx_init(libsh_ctx* ctx, net_ctx_t* nc, int mode, intptr_t stream) {
    const loop_mode_t* row = loop_mode(mode);
    if (!row || !nc) {
        log_error("mode=%d invalid\n", mode);
        return -1;
    }
    nc->type = row->type;
    nc->sock = mode == STDIO_MODE ? 0 : stream;
    nc->read_timeout = kReadTimeoutMs;
    ctx->mode = mode;
    // The console, a debug shell connection and the debug pipe are the
    // administrator's shells.
    ctx->admin = 1;
    libsh_ctx_exit_set(ctx, 0);
    ctx->io = nc;
    libsh_stream_ctx_set(ctx);
    pl_getopt_state_init(&ctx->opt_state);
    if (mode == STDIO_MODE && !g_cmds) {
        os_msleep(300);
        net_printf(nc, "\nType `help` to learn how to use prompt\n");
    }
    return 0;
}

int libsh_loop_read_exec(libsh_ctx* ctx) {
    char line[kLineSize];
    bool statuses = false;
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
        if (ctx->mode != STDIO_MODE && strcmp(line, LIBSH_HELLO) == 0) {
            statuses = true;
            hello(ctx);
            continue;
        }
        if (statuses) exec_with_status(ctx, line);
        else libsh_exec_line(ctx, line);
        if (libsh_ctx_exit_get(ctx)) {
            log_verb("ctx.exit_flag break\n");
            break;
        }
    }
    net_close(static_cast<net_ctx_t*>(ctx->io));
    return 0;
}

int libsh_loop_imp(libsh_ctx* ctx) {
    const loop_mode_t* row = loop_mode(ctx->mode);
    if (!row) return -1;
    log_verb("%s", row->log);
    return libsh_loop_read_exec(ctx);
}

int libsh_loop_run(int mode, intptr_t stream) {
    libsh_ctx ctx;
    net_ctx_t nc;
    memset(&ctx, 0, sizeof ctx);
    memset(&nc, 0, sizeof nc);
    if (libsh_loop_ctx_init(&ctx, &nc, mode, stream) != 0) return -1;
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
