// The in-memory stream and the standard streams of net handles; byte and
// line reads and formatted writes.
#define LOG_TAG "net"

#include "libnet/net_mcat.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libnet/net_sock.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/posix/name_pipe_srv.h"

namespace {

net_mem_t* mem_of(net_ctx_t* nc) { return reinterpret_cast<net_mem_t*>(nc->sock); }

// Reads one line into buf; a NUL byte always ends it, a line feed only
// when lf_ends is set.
int gets_imp(net_ctx_t* nc, char* buf, int size, bool lf_ends) {
    if (!nc || !buf || size <= 0) return -1;
    buf[0] = '\0';
    if (nc->type == NET_PIPE_SRV_TYPE && os_name_pipe_srv_accept(reinterpret_cast<os_name_pipe_srv_t*>(nc->sock)) != 1)
        return 0;
    const auto ends = [lf_ends](int c) { return c == 0 || (lf_ends && c == '\n'); };
    int got = 0;
    int c = net_getc(nc, &got);
    if (c < 0) return -1;
    if (!got) return 0;
    if (ends(c)) return 1;
    int len = 0;
    do {
        if (len < size) buf[len++] = static_cast<char>(c);  // bytes that do not fit are dropped
        c = net_getc(nc, &got);
    } while (c >= 0 && got && !ends(c));
    if (len >= size) return -1;
    buf[len] = '\0';
    char* out = buf;
    for (const char* p = buf; *p; p++)
        if (*p != '\r') *out++ = *p;
    *out = '\0';
    return static_cast<int>(out - buf);
}

}  // namespace

net_mem_t* net_mem_new() {
    auto* m = static_cast<net_mem_t*>(os_malloc0(sizeof(net_mem_t)));
    if (!m) return nullptr;
    if (mem_buf_init(&m->buf, 0) != 0) {
        os_free(m);
        return nullptr;
    }
    return m;
}

int net_mem_read(net_ctx_t* nc, void* buf, int n) {
    net_mem_t* m = mem_of(nc);
    if (!m || n < 0) return -1;
    const size_t take = std::min<size_t>(static_cast<size_t>(n), m->buf.len - m->pos);
    if (take) memcpy(buf, m->buf.data + m->pos, take);
    m->pos += static_cast<uint32_t>(take);
    return static_cast<int>(take);
}

int net_mem_write(net_ctx_t* nc, const void* buf, int n) {
    net_mem_t* m = mem_of(nc);
    if (!m || n < 0) return -1;
    if (m->pos) {
        mem_buf_clear(&m->buf);
        m->pos = 0;
    }
    if (m->buf.len + static_cast<size_t>(n) > UINT32_MAX) return -1;
    return mem_buf_append(&m->buf, buf, static_cast<size_t>(n)) == 0 ? n : -1;
}

int net_mem_free(net_ctx_t* nc) {
    net_mem_t* m = mem_of(nc);
    if (m) {
        mem_buf_exit(&m->buf);
        os_free(m);
    }
    nc->sock = 0;
    return 0;
}

int net_std_read(net_ctx_t* nc, void* buf, int n) {
    if (nc->peer_closed) return net_read_closed(nc);
    if (n <= 0) return 0;
    const int r = static_cast<int>(fread(buf, 1, static_cast<size_t>(n), stdin));
    if (r == 0 && feof(stdin)) nc->peer_closed = 1;
    return r;
}

int net_std_write(net_ctx_t*, const void* buf, int n) {
    if (n > 0) fwrite(buf, 1, static_cast<size_t>(n), stdout);
    fflush(stdout);
    return n;
}

int net_getc(net_ctx_t* nc, int* got) {
    unsigned char b = 0;
    const int r = net_read(nc, &b, 1);
    if (got) *got = r > 0 ? 1 : 0;
    if (r < 0) return -1;
    return r > 0 ? b : 0;
}

int net_read_wait_first(net_ctx_t* nc, void* buf, int n, int short_ms) {
    if (n <= 0) return 0;
    int got = 0;
    const int c = net_getc(nc, &got);
    if (c < 0) return -1;
    if (!got) return 0;
    auto* p = static_cast<unsigned char*>(buf);
    p[0] = static_cast<unsigned char>(c);
    if (n == 1) return 1;
    const int saved = nc->read_timeout;
    nc->read_timeout = short_ms;
    const int r = net_read(nc, p + 1, n - 1);
    nc->read_timeout = saved;
    return r < 0 ? -1 : r + 1;
}

int net_gets(net_ctx_t* nc, char* buf, int size) { return gets_imp(nc, buf, size, true); }

int net_gets_nul(net_ctx_t* nc, char* buf, int size) { return gets_imp(nc, buf, size, false); }

int net_printf(net_ctx_t* nc, const char* format, ...) {
    char text[8192];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return -1;
    return net_write(nc, text, std::min(n, static_cast<int>(sizeof text) - 1));
}

int net_put_nul(net_ctx_t* nc) { return net_write(nc, "", 1); }
