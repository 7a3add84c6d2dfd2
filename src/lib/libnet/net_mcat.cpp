// The in-memory stream and the standard streams of net handles; byte and
// line reads and formatted writes.
#define LOG_TAG "net"

#include "libnet/net_mcat.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libnet/net_sock.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_fd.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libpal/os/posix/os_socket.h"
#include "libpal/string/str_url.h"
#include "libpal/utils/speed.h"
#include "liblog/liblog.h"

namespace {

// For a memory handle sock holds the stream's pointer, so a sock of 0 gives NULL here, which the
// callers test.
net_mem_t* mem_of(net_ctx_t* nc) { return reinterpret_cast<net_mem_t*>(nc->sock); }

// Reads one line into buf; a NUL byte always ends it, a line feed only
// when lf_ends is set.
int gets_imp(net_ctx_t* nc, char* buf, int size, bool lf_ends) {
    if (!nc || !buf || size <= 0) return -1;
    buf[0] = '\0';
    // A server channel needs its client before bytes can come; without one the call returns 0, the
    // same as when nothing arrived.
    if (nc->type == NET_PIPE_SRV_TYPE && os_name_pipe_srv_accept(reinterpret_cast<os_name_pipe_srv_t*>(nc->sock)) != 1)
        return 0;
    const auto ends = [lf_ends](int c) { return c == 0 || (lf_ends && c == '\n'); };
    int got = 0;
    int c = net_getc(nc, &got);
    if (c < 0) return -1;
    if (!got) return 0;
    // An empty line returns 1 with buf empty, so that it differs from the 0 of a read that gave no
    // byte.
    if (ends(c)) return 1;
    int len = 0;
    do {
        if (len < size) buf[len++] = static_cast<char>(c);  // bytes that do not fit are dropped
        c = net_getc(nc, &got);
    } while (c >= 0 && got && !ends(c));
    // One place is kept for the terminator: with size 8 a line of 7 bytes fits, and one of 8 or
    // more is read to its end and then gives -1.
    if (len >= size) return -1;
    buf[len] = '\0';
    char* out = buf;
    // Carriage returns are removed in place and the result is the length after that. "ab\r\n"
    // gives 2, while "\r\n" gives 0, which http_head takes as the end of the headers.
    for (const char* p = buf; *p; p++)
        if (*p != '\r') *out++ = *p;
    *out = '\0';
    return static_cast<int>(out - buf);
}

// Both the size of the line buffer and the largest body read; http_head and http_body share one
// buffer of this size, so it may not be smaller.
constexpr int kHttpPiece = 32768;
// Header lines of one reply at most: a peer sending headers for ever ends
// the fetch.
constexpr int kHttpMaxHeaders = 1000;

// A net handle closed when the scope ends.
struct HandleCloser {
    net_ctx_t* nc;
    ~HandleCloser() { net_close(nc); }
};

// The Content-Length value after "Content-Length:" (blanks around it
// skipped): decimal digits only, at most max; -1 otherwise.
int64_t content_length(const char* text, size_t max) {
    while (*text == ' ' || *text == '\t') text++;
    const char* end = text + strlen(text);
    while (end > text && (end[-1] == ' ' || end[-1] == '\t')) end--;
    if (end == text) return -1;
    uint64_t v = 0;
    for (const char* p = text; p < end; p++) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after each digit keeps v small enough that the next multiplication can't
        // overflow for the limits used here. With max 100, "101" goes 1, 10, 101 and fails.
        if (v > max) return -1;
    }
    return static_cast<int64_t>(v);
}

bool has_control(const char* text) {
    for (; *text; text++)
        if (static_cast<unsigned char>(*text) < 0x20 || *text == 0x7f) return true;
    return false;
}

// Sends the request and reads the status and header lines: the body
// length, or -1 (logged).
int64_t http_head(net_ctx_t* nc, const char* url, size_t max_len, char* line) {
    char buf[PL_URL_PARSE_BUF];
    url_t u;
    if (url_parse(&u, buf, sizeof buf, url) != 0) return -1;
    // A line break in the path or host would end its request line early and add lines to the
    // request. The log names just the protocol, since the other parts may hold such bytes.
    if (has_control(u.path) || has_control(u.host)) {
        log_error("url [%s] holds control characters\n", u.protocol);
        return -1;
    }
    net_printf(nc, "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", u.path, u.host);
    if (net_gets(nc, line, kHttpPiece) <= 0) {
        log_error("net_gets failed");
        return -1;
    }
    // The comparison is exact, so another HTTP version or status, redirects and partial content
    // included, ends the fetch with the status line logged.
    if (strcmp(line, "HTTP/1.1 200 OK") != 0) {
        log_error("%s", line);
        return -1;
    }
    // Stays negative until a Content-Length is seen; a reply without one, such as a chunked one,
    // therefore fails after its headers.
    int64_t length = -2;  // none yet
    for (int n = 0;; n++) {
        const int r = n < kHttpMaxHeaders ? net_gets(nc, line, kHttpPiece) : -1;
        if (r < 0) {
            log_error("header line %d failed", n);
            return -1;
        }
        if (r == 0) break;
        if (strncasecmp(line, "Content-Length:", 15) != 0) continue;
        // A repeated header replaces the earlier value.
        length = content_length(line + 15, max_len);
        if (length < 0) {
            log_error("bad Content-Length [%s] (at most %zu)", line + 15, max_len);
            return -1;
        }
    }
    if (length < 0) log_error("Don't know file length");
    return length;
}

// Reads the body of length bytes into out: true when it all came.
bool http_body(net_ctx_t* nc, mem_buf_t* out, size_t length, int timeout_ms, speed_t* meter, char* piece) {
    const uint64_t t0 = os_time_ms();
    size_t left = length;
    while (left > 0) {
        const int r = net_read(nc, piece, static_cast<int>(std::min<size_t>(left, kHttpPiece)));
        if (r < 0) {
            log_error("net_read error=%d\n", r);
            break;
        }
        if (r == 0) {
            // The time limit is tested only when a read brings nothing, so a body that keeps
            // arriving may take longer than timeout_ms. A negative limit counts as 0: the first
            // empty read then ends the loop.
            if (os_time_ms() - t0 >= static_cast<uint64_t>(std::max(timeout_ms, 0))) break;
            continue;
        }
        if (meter) speed_show(meter, static_cast<uint64_t>(r));
        if (mem_buf_append(out, piece, static_cast<size_t>(r)) != 0) break;
        left -= static_cast<size_t>(r);
    }
    return left == 0;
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
    // At most the unread rest is given: with 10 bytes stored and pos at 7, a request for 8 returns
    // 3. At the end the result is 0, and peer_closed isn't set.
    const size_t take = std::min<size_t>(static_cast<size_t>(n), m->buf.len - m->pos);
    if (take) memcpy(buf, m->buf.data + m->pos, take);
    m->pos += static_cast<uint32_t>(take);
    return static_cast<int>(take);
}

int net_mem_write(net_ctx_t* nc, const void* buf, int n) {
    net_mem_t* m = mem_of(nc);
    if (!m || n < 0) return -1;
    // The first write after a read starts the stream afresh and drops what was still unread.
    // Writes with no read between them add up.
    if (m->pos) {
        mem_buf_clear(&m->buf);
        m->pos = 0;
    }
    // The read position is 32 bits wide, so the content may not grow beyond what it can count.
    if (m->buf.len + static_cast<size_t>(n) > UINT32_MAX) return -1;
    return mem_buf_append(&m->buf, buf, static_cast<size_t>(n)) == 0 ? n : -1;
}

int net_mem_free(net_ctx_t* nc) {
    net_mem_t* m = mem_of(nc);
    if (m) {
        mem_buf_exit(&m->buf);
        os_free(m);
    }
    // With sock at 0 a second free does nothing, and later reads and writes return -1.
    nc->sock = 0;
    return 0;
}

int net_std_read(net_ctx_t* nc, void* buf, int n) {
    if (nc->peer_closed) return net_read_closed(nc);
    if (n <= 0) return 0;
    // fread waits until n bytes are there or the input ends; the handle's read time-out has no
    // effect here. Bytes before the end are returned first, and the next read gives 0 and sets
    // peer_closed.
    const int r = static_cast<int>(fread(buf, 1, static_cast<size_t>(n), stdin));
    if (r == 0 && feof(stdin)) nc->peer_closed = 1;
    return r;
}

int net_std_write(net_ctx_t*, const void* buf, int n) {
    if (n > 0) fwrite(buf, 1, static_cast<size_t>(n), stdout);
    // Output to a pipe or file is fully buffered by stdio, so without the flush a peer waiting for
    // these bytes might not get them.
    fflush(stdout);
    return n;
}

// A NUL byte and "no byte" both return 0; got tells them apart.
int net_getc(net_ctx_t* nc, int* got) {
    unsigned char b = 0;
    const int r = net_read(nc, &b, 1);
    if (got) *got = r > 0 ? 1 : 0;
    if (r < 0) return -1;
    return r > 0 ? b : 0;
}

// Waits for the first byte with the handle's own time-out, then gives the rest just short_ms. For
// n 10, one byte followed by 4 more returns 5.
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
    // Restored before the result is looked at, so that a failed read doesn't leave the short
    // time-out on the handle.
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
    // vsnprintf returns the length the whole text would have, so it is capped at what text holds:
    // a text of 9000 bytes is sent as its first 8191.
    return net_write(nc, text, std::min(n, static_cast<int>(sizeof text) - 1));
}

int net_put_nul(net_ctx_t* nc) { return net_write(nc, "", 1); }

char* http_bcat(const char* url, int* len, int timeout_ms, int* progress, size_t max_len) {
    if (len) *len = 0;
    if (!url) return nullptr;
    // The zeroed read_timeout lets net_open3 take the URL's value or its default.
    net_ctx_t nc{};
    if (net_open_timeout(&nc, url, timeout_ms) != 0) return nullptr;
    // Set up only after a successful open; it closes the handle on the way out whether or not the
    // fetch worked.
    HandleCloser closer{&nc};
    return http_bcat_nc(&nc, url, len, timeout_ms, progress, max_len);
}

// Runs the request on an already open handle, which stays open for the caller to close. The text
// returned is the caller's, to be freed with os_free; a body that is cut short gives NULL.
char* http_bcat_nc(net_ctx_t* nc, const char* url, int* len, int timeout_ms, int* progress, size_t max_len) {
    if (len) *len = 0;
    if (!nc || !url) return nullptr;
    // Keeps the length within an int, the type in which len reports it.
    max_len = std::min<size_t>(max_len, INT32_MAX - 1);
    std::unique_ptr<char, decltype(&os_free)> piece(static_cast<char*>(os_malloc(kHttpPiece)), os_free);
    if (!piece) return nullptr;
    const int64_t length = http_head(nc, url, max_len, piece.get());
    if (length < 0) return nullptr;
    mem_buf_t body;
    mem_buf_init0(&body);
    if (mem_buf_append(&body, "", 0) != 0) return nullptr;  // an empty body is an empty text
    speed_t* meter = nullptr;
    if (progress && *progress) {
        speed_opt_t opt{SPEED_MODE_BYTES, static_cast<uint64_t>(length), nullptr};
        meter = speed_new(&opt);
    }
    const bool whole = http_body(nc, &body, static_cast<size_t>(length), timeout_ms, meter, piece.get());
    if (meter) speed_show_end(meter);
    speed_free(meter);
    if (!whole) {
        mem_buf_exit(&body);
        return nullptr;
    }
    if (len) *len = static_cast<int>(body.len);
    return body.data;
}

char* http_bcat_text(const char* url, int* len, int timeout_ms) {
    return http_bcat(url, len, timeout_ms, nullptr, HTTP_BCAT_TEXT_MAX);
}

int http_bcat_file(const char* url, const char* path, int timeout_ms, int* progress, size_t max_len) {
    int len = 0;
    // The body is complete in memory before path is touched, so a failed fetch leaves an existing
    // file as it was.
    char* body = http_bcat(url, &len, timeout_ms, progress, max_len);
    if (!body) return -1;
    const int r = os_file_write_bin(path, body, static_cast<size_t>(len));
    os_free(body);
    return r;
}

// Chooses a transfer piece size from the mean of three probes: under 2 ms gives 2 MiB, up to 100
// ms 64 KiB, above that 16 KiB. Probes of 1, 2 and 6 ms average 3 and give 65536. A failed probe
// ends it with -1 and leaves rtt_ms unset.
int net_measure_rtt_bs(int (*probe)(void* arg), void* arg, double* rtt_ms) {
    if (!probe) return -1;
    double sum = 0;
    for (int i = 0; i < 3; i++) {
        // The pause lies before the clock is read, so it doesn't count in the measured time.
        if (i > 0) os_msleep(100);
        const uint64_t t0 = os_time_us();
        if (probe(arg) < 0) return -1;
        sum += static_cast<double>(os_time_us() - t0) / 1000.0;
    }
    const double avg = sum / 3;
    if (rtt_ms) *rtt_ms = avg;
    if (avg < 0) return -1;
    if (avg < 2) return 2 << 20;
    return avg <= 100 ? 64 << 10 : 16 << 10;
}

int net_get_free_port(const char* ipv4_text) {
    os_ipaddr_t a{};
    if (!ipv4_text || !os_ipaddr_set(&a, ipv4_text, 0, 1)) return -1;
    const os_socket_t s = os_socket_init(0x101, 1);
    if (!s) return -1;
    os_ipaddr_t bound{};
    // Binding to port 0 makes the system pick a free port, which is then read back from the
    // socket. The socket is closed before the return, so the port is not reserved for the caller.
    const int ok = os_socket_bind(s, &a) && os_socket_local(s, &bound);
    os_socket_exit(s);
    return ok ? os_ipaddr_port(&bound) : -1;
}
