// Output callbacks of the shell contexts: captured text, and the byte streams
// of the console, the network connections and the named pipe.
#define LOG_TAG "mish"
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libnet/libnet.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_text.h"
#include "libsh/libsh_imp.h"

namespace {

// Formats into the shell's 8192-byte buffer; the length kept (a longer text
// is cut to 8191 bytes), or -1 on a format error.
int format(char* buf, const char* fmt, va_list ap) {
    const int n = vsnprintf(buf, LIBSH_PRINTF_SIZE, fmt, ap);
    if (n < 0) return -1;
    return n < static_cast<int>(LIBSH_PRINTF_SIZE) ? n : static_cast<int>(LIBSH_PRINTF_SIZE) - 1;
}

// ---- capture ----------------------------------------------------------------------

int cap_write(void* io, const char* text, int len) {
    if (len <= 0) return 0;
    return str_buf_append(static_cast<str_buf_t*>(io), text, static_cast<size_t>(len)) == 0 ? len : -1;
}

int cap_end(void* io) { return str_buf_append_chr(static_cast<str_buf_t*>(io), '\0') == 0 ? 1 : -1; }

// ---- byte streams -----------------------------------------------------------------

int stream_send(void* io, const void* data, size_t len) {
    return net_write(static_cast<net_ctx_t*>(io), data, static_cast<int>(len));
}

// Every "\n" becomes "\r\n" and trailing blanks, tabs, vertical tabs and form
// feeds go.
int stream_write(void* io, const char* text, int len) {
    if (len <= 0) return 0;
    size_t lf = 0;
    for (int i = 0; i < len; ++i) lf += text[i] == '\n';
    char* out = static_cast<char*>(os_malloc(static_cast<size_t>(len) + lf + 1));
    if (!out) {
        log_debug("str_relace return failed\n");
        return -1;
    }
    size_t n = 0;
    for (int i = 0; i < len; ++i) {
        if (text[i] == '\n') out[n++] = '\r';
        out[n++] = text[i];
    }
    while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\t' || out[n - 1] == '\v' || out[n - 1] == '\f')) --n;
    const int r = n ? stream_send(io, out, n) : 0;
    os_free(out);
    return r;
}

// printf_fn of a mode: formats, then the mode's write_fn.
template <libsh_write_fn write>
int print(void* io, const char* fmt, ...) {
    char buf[LIBSH_PRINTF_SIZE];
    va_list ap;
    va_start(ap, fmt);
    const int n = format(buf, fmt, ap);
    va_end(ap);
    return n < 0 ? -1 : write(io, buf, n);
}

int stream_end(void* io) { return stream_send(io, "", 1); }

// The console's output is read by people and scripts, not by the debug
// shell's client: no end mark goes there.
int console_end(void*) { return 0; }

}  // namespace

int libsh_capture_ctx_init(libsh_ctx* ctx) {
    memset(ctx, 0, sizeof *ctx);
    ctx->mode = CAPTURE_MODE;
    ctx->io = str_buf_new();
    ctx->printf_fn = print<cap_write>;
    ctx->write_fn = cap_write;
    ctx->end_fn = cap_end;
    pl_getopt_state_init(&ctx->opt_state);
    return ctx->io ? 0 : -1;
}

void libsh_stream_ctx_set(libsh_ctx* ctx) {
    ctx->printf_fn = print<stream_write>;
    ctx->write_fn = stream_write;
    ctx->end_fn = ctx->mode == STDIO_MODE ? console_end : stream_end;
}
