// Named-pipe transfers of net handles and address texts.
#define LOG_TAG "net"

#include "libnet/net_inter.h"

#include "libnet/net_sock.h"
#include "libpal/os/posix/name_pipe_cli.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "liblog/liblog.h"

namespace {

void check_pipe_type(const net_ctx_t* nc) {
    if (nc->type != NET_PIPE_SRV_TYPE && nc->type != NET_PIPE_CLI_TYPE) {
        pl_assert_log(__FILE__, __LINE__, __func__, "nc->type == NET_PIPE_CLI_TYPE");
        os_assert_fatal();
    }
}

}  // namespace

int npipe_read(net_ctx_t* nc, void* buf, int n) {
    check_pipe_type(nc);
    if (nc->peer_closed) return net_read_closed(nc);
    if (n <= 0) return 0;
    int r;
    if (nc->type == NET_PIPE_CLI_TYPE) {
        r = os_name_pipe_cli_read(reinterpret_cast<os_name_pipe_cli_t*>(nc->sock), buf, static_cast<size_t>(n));
    } else {
        r = os_name_pipe_srv_read(reinterpret_cast<os_name_pipe_srv_t*>(nc->sock), buf, static_cast<size_t>(n));
        if (r < 0) {
            log2_at(LOG_VERB | LOG_ERRNO, "os_name_pipe_srv_read error: ");
            return 0;
        }
    }
    if (r == 0) nc->peer_closed = 1;  // the writer closed its end
    return r;
}

int npipe_write(net_ctx_t* nc, const void* buf, int n) {
    check_pipe_type(nc);
    if (n <= 0) return 0;
    if (nc->type == NET_PIPE_CLI_TYPE)
        return os_name_pipe_cli_write(reinterpret_cast<os_name_pipe_cli_t*>(nc->sock), buf, static_cast<size_t>(n));
    return os_name_pipe_srv_write(reinterpret_cast<os_name_pipe_srv_t*>(nc->sock), buf, static_cast<size_t>(n));
}

char* net_addr_cstr(const os_ipaddr_t* addr, char* buf, size_t size) { return os_ipaddr_cstr(addr, buf, size); }

char* net_addr_ip_cstr(const os_ipaddr_t* addr, char* buf, size_t size) { return os_ipaddr_host_cstr(addr, buf, size); }

void net_addr_copy(os_ipaddr_t* dst, const os_ipaddr_t* src) { os_ipaddr_copy(dst, src); }
