// The in-memory stream and the standard streams of net handles.
#define LOG_TAG "net"

#include "libnet/net_mcat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libpal/basic/pl_alloc.h"

namespace {

net_mem_t* mem_of(net_ctx_t* nc) { return reinterpret_cast<net_mem_t*>(nc->sock); }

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

int net_std_read(net_ctx_t*, void* buf, int n) {
    return n <= 0 ? 0 : static_cast<int>(fread(buf, 1, static_cast<size_t>(n), stdin));
}

int net_std_write(net_ctx_t*, const void* buf, int n) {
    if (n > 0) fwrite(buf, 1, static_cast<size_t>(n), stdout);
    fflush(stdout);
    return n;
}
