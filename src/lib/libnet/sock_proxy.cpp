// Proxy handshakes over a temporary net handle on the connection to the
// proxy, whose reads wait up to the connect time-out each.
#define LOG_TAG "net"

#include "libnet/sock_proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "libnet/libnet.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/posix/addrinfo.h"
#include "libpal/string/base64.h"
#include "liblog/liblog.h"

namespace {

// Longest header block of a CONNECT reply that is read.
constexpr int kHttpHeaderMax = 65536;

// Records the handshake's failure under the handshake's name.
#define PROXY_ERR(errp, func, eno, ...) pl_err_set((errp), __FILE__, __LINE__, (func), (eno), __VA_ARGS__)

// Connects to a proxy and asks it to reach the target, after which the same socket carries the
// target's stream. proxy_tcp_connect opens the connection, wraps it in a short-lived handle and
// calls proxy_handshake, which picks the HTTP CONNECT, SOCKS4 or SOCKS5 routine by id. The
// routines ask for no bytes beyond the proxy's reply, because later ones belong to the target. If
// the handshake fails the socket is closed. A host with two or more colons is treated as an IPv6
// address throughout.
bool colons_over_one(const char* host) {
    const char* c = strchr(host, ':');
    return c && strchr(c + 1, ':');
}

bool send_all(net_ctx_t* nc, const std::string& req) {
    return net_write(nc, req.data(), static_cast<int>(req.size())) == static_cast<int>(req.size());
}

// out needs room for n + 1 bytes. Bytes outside 32 to 126 become dots, which keeps control
// characters of a reply out of the log.
void printable(const char* in, size_t n, char* out) {
    for (size_t i = 0; i < n; i++) out[i] = in[i] >= 32 && in[i] < 127 ? in[i] : '.';
    out[n] = '\0';
}

// Reads the rest of the reply header byte by byte until an empty line.
bool http_skip_header(net_ctx_t* nc) {
    // 0 in a line, 1 after CR, 2 after CR LF, 3 after CR LF CR
    int state = 0;
    for (int i = 0; i < kHttpHeaderMax; i++) {
        char c;
        // Reading one byte at a time leaves whatever follows the empty line in the socket for the
        // caller.
        if (net_read(nc, &c, 1) <= 0) return false;
        // For a rest of " OK", CR, LF, CR, LF the state goes 0, 1, 2, 3 and the last LF returns
        // true. After a CR LF, a bare LF ends the header as well.
        if (c == '\r')
            state = state == 2 ? 3 : 1;
        else if (c == '\n' && state == 1)
            state = 2;
        else if (c == '\n' && state >= 2)
            return true;
        else
            state = 0;
    }
    return false;
}

int proxy_http_init(net_ctx_t* nc, const char* host, int port, const proxy_conf_t* p, pl_err_t* errp) {
    log_verb("==>\n");
    const bool v6 = colons_over_one(host);
    std::string target;
    // An IPv6 host gets brackets, since its own colons would run into the one before the port.
    // Host db with port 443 gives db:443.
    target.append(v6 ? "[" : "").append(host).append(v6 ? "]:" : ":").append(std::to_string(port));
    std::string req;
    req.append("CONNECT ").append(target).append(" HTTP/1.1\r\nHost: ").append(target).append("\r\n");
    std::string shown = req;
    if (p->user[0]) {
        const std::string cred = std::string(p->user) + ":" + p->password;
        char* b64 = str_base64_encode_alloc(cred.data(), cred.size());
        if (!b64) {
            PROXY_ERR(errp, __func__, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return -1;
        }
        req += std::string("Proxy-Authorization: Basic ") + b64 + "\r\n";
        shown += "Proxy-Authorization: Basic _\r\n";
        memset(b64, 0, strlen(b64));
        os_free(b64);
    }
    req += "\r\n";
    shown += "\r\n";
    log_verb("[%s]", shown.c_str());
    const bool sent = send_all(nc, req);
    std::fill(req.begin(), req.end(), '\0');
    if (!sent) {
        PROXY_ERR(errp, __func__, VERR_GENERAL, "proxy send error");
        return -1;
    }
    char buf[13] = {};
    const int r = net_read(nc, buf, 12);
    log_verb("ret=%d\n", r);
    if (r < 12) {
        log_debug("net_read ret=%d !=12 error\n", r);
        PROXY_ERR(errp, __func__, VERR_GENERAL, "proxy recv len error");
        return -1;
    }
    // In a status line such as HTTP/1.1 200 the twelve bytes end with the code and index 9 is its
    // first digit, so any 2xx is accepted.
    if (buf[9] != '2') {
        char text[12];
        printable(buf, 11, text);
        log_debug("net_read [%s] buf[9]=%c !=2 error\n", text, text[9]);
        PROXY_ERR(errp, __func__, VERR_GENERAL, buf[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
        return -1;
    }
    log_verb("read last...\n");
    if (!http_skip_header(nc)) {
        PROXY_ERR(errp, __func__, VERR_GENERAL, "proxy read return error");
        return -1;
    }
    log_debug("proxy init ok!!\n");
    return 0;
}

int proxy_sock4_init(net_ctx_t* nc, const char* host, int port, const proxy_conf_t* p, pl_err_t* errp) {
    log_verb("==>\n");
    os_ipaddr_t addr;
    os_ipaddr_clear(&addr);
    // SOCKS4 carries IPv4 only: an IPv4 address of the name first.
    os_ipaddr_family_set(&addr, OS_IPADDR_FAMILY_IPV4);
    if (colons_over_one(host) || !os_addrinfo_addr(host, &addr)) {
        os_ipaddr_clear(&addr);
        // The second lookup takes any family. It separates a name that does not resolve at all
        // from one that has only IPv6 addresses, which gets its own error below.
        if (!os_addrinfo_addr(host, &addr)) {
            PROXY_ERR(errp, __func__, VERR_INVALID_PARAMETER, "addrinfo_addr %s error", host);
            return -1;
        }
    }
    if (colons_over_one(host) || os_ipaddr_family(&addr) != OS_IPADDR_FAMILY_IPV4) {
        PROXY_ERR(errp, __func__, VERR_GENERAL, "SOCK4 does not support IPv6");
        return -1;
    }
    uint8_t ip[4];
    memcpy(ip, os_ipaddr_ipv4(&addr)->addr, 4);
    uint32_t word;
    memcpy(&word, ip, 4);
    log_verb("hostaddr=%x\n", word);
    // A lookup result of four 255 bytes selects SOCKS4a; a failed lookup has already returned. The
    // value reads the same in either byte order, so word needs no conversion.
    const bool socks4a = word == 0xffffffffu;
    if (socks4a) {
        log_verb("use socks4a\n");
        // In SOCKS4a an address of the form 0.0.0.x, with x not zero, tells the proxy to resolve
        // the name sent after the user field.
        const uint8_t invalid_ip[4] = {0, 0, 0, 1};
        memcpy(ip, invalid_ip, 4);
    }
    // Version 4, command 1 (connect), then the port with its high byte first: 443 goes out as 1
    // and 187.
    std::string req = {4, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    req.append(reinterpret_cast<const char*>(ip), 4);
    req.append(p->user).push_back('\0');
    if (socks4a) req.append(host).push_back('\0');
    send_all(nc, req);
    uint8_t reply[8];
    const int r = net_read(nc, reply, 8);
    // Eight bytes are read although two are tested, so that none of the reply is left in front of
    // the target's data. Code 90 means granted.
    if (r != 8 || reply[0] != 0 || reply[1] != 90) {
        log_debug("ret=%d error\n", r);
        PROXY_ERR(errp, __func__, VERR_GENERAL, "proxy read return error");
        return -1;
    }
    return 0;
}

// Reply texts of SOCKS5 codes 1-8.
constexpr const char* kSocks5Replies[] = {
    "General SOCKS server failure!",      "Connection not allowed by ruleset!", "Network unreachable!",
    "Host unreachable!",                  "Connection refused!",                "TTL (packet time to live) expired!",
    "SOCKS Command not supported!",       "Address type not supported!",
};

// The address part of a SOCKS5 connect request for the host text.
std::string socks5_addr(const char* host) {
    // Text that is no numeric address goes out as type 3 with a length byte, which leaves the
    // lookup to the proxy: localhost becomes 3, 9 and its nine letters. The length must fit one
    // byte; proxy_sock5_init checks that first.
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    if (!colons_over_one(host) && os_ipaddr_ip_cstr_set(&a, host, OS_IPADDR_FAMILY_IPV4))
        return std::string(1, '\x01') + std::string(reinterpret_cast<const char*>(os_ipaddr_ipv4(&a)->addr), 4);
    if (colons_over_one(host) && os_ipaddr_ip_cstr_set(&a, host, OS_IPADDR_FAMILY_IPV6))
        return std::string(1, '\x04') + std::string(reinterpret_cast<const char*>(os_ipaddr_ipv6(&a)->addr), 16);
    return std::string(1, '\x03') + static_cast<char>(strlen(host)) + host;
}

// Reads and drops the bound address of a SOCKS5 reply of address type atyp.
bool socks5_skip_bound(net_ctx_t* nc, uint8_t atyp) {
    // The longest case is a name of 255 bytes plus 2 for the port, 257 in all.
    uint8_t buf[258];
    int want;
    if (atyp == 1) {
        want = 6;
    } else if (atyp == 4) {
        want = 18;
    } else if (atyp == 3) {
        if (net_read(nc, buf, 1) != 1) return false;
        want = buf[0] + 2;
    } else {
        return false;
    }
    return net_read(nc, buf, want) == want;
}

int proxy_sock5_init(net_ctx_t* nc, const char* host, int port, const proxy_conf_t* p, pl_err_t* errp) {
    log_verb("=>\n");
    const bool auth = p->user[0] != '\0';
    if (strlen(p->user) > 255 || strlen(p->password) > 255 || strlen(host) > 255) {
        PROXY_ERR(errp, __func__, VERR_INVALID_PARAMETER, "SOCKS5 user, password or host longer than 255 bytes");
        return -1;
    }
    // The greeting is version 5, the number of methods, then the methods: 0 for no authentication,
    // 2 for user and password. The explicit lengths are needed because the literals contain zero
    // bytes, where a plain conversion would stop.
    send_all(nc, auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3));
    uint8_t buf[4] = {};
    const int r = net_read(nc, buf, 2);
    // Only the methods offered are taken: 0, and 2 with a user.
    if (buf[1] != 0 && !(auth && buf[1] == 2)) buf[1] = 0xff;
    if (r != 2 || buf[0] != 5 || buf[1] == 0xff) {
        log_debug("nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", r, buf[0], buf[1]);
        PROXY_ERR(errp, __func__, VERR_INVALID_PARAMETER, "Proxy read return error");
        return -1;
    }
    // A proxy that picks method 0 although a user was offered skips this step.
    if (buf[1] == 2) {
        std::string req = {1, static_cast<char>(strlen(p->user))};
        req.append(p->user).push_back(static_cast<char>(strlen(p->password)));
        req.append(p->password);
        send_all(nc, req);
        std::fill(req.begin(), req.end(), '\0');
        if (net_read(nc, buf, 2) != 2 || buf[1] != 0) {
            PROXY_ERR(errp, __func__, VERR_INVALID_PARAMETER, "Proxy password or user name error");
            return -1;
        }
    }
    std::string req("\x05\x01\x00", 3);
    req += socks5_addr(host);
    req.push_back(static_cast<char>(port >> 8));
    req.push_back(static_cast<char>(port & 0xff));
    send_all(nc, req);
    memset(buf, 0, sizeof buf);
    const int got = net_read(nc, buf, 4);
    if (got == 4 && buf[0] == 5 && buf[1] == 0) {
        // The bound address is still to come after a success code; left unread, it would appear as
        // the target's first bytes.
        if (socks5_skip_bound(nc, buf[3])) return 0;
        PROXY_ERR(errp, __func__, VERR_GENERAL, "proxy bound address error: type %d", buf[3]);
        return -1;
    }
    const uint8_t code = got >= 2 ? buf[1] : 0;
    if (code >= 1 && code <= 8)
        PROXY_ERR(errp, __func__, VERR_GENERAL, "%s", kSocks5Replies[code - 1]);
    else
        PROXY_ERR(errp, __func__, VERR_GENERAL, "proxy unkown error: %d", code);
    return -1;
}

typedef int (*handshake_t)(net_ctx_t* nc, const char* host, int port, const proxy_conf_t* p, pl_err_t* errp);

// Handshakes by proxy id.
constexpr handshake_t kHandshakes[] = {nullptr, proxy_http_init, proxy_sock4_init, proxy_sock5_init};

}  // namespace

// Ids 1 to 3 have a routine; 0 finds the empty slot and ends as unsupported, like an id outside
// the table. The port limit matters to SOCKS, which has two bytes for it.
int proxy_handshake(net_ctx_t* nc, const char* host, int port, const proxy_conf_t* p, pl_err_t* errp) {
    const int id = p->id;
    const handshake_t handshake = id > 0 && id < static_cast<int>(std::size(kHandshakes)) ? kHandshakes[id] : nullptr;
    if (!handshake) {
        PL_ERR_SET(errp, VERR_GENERAL, "Unsupported proxy type=%d", id);
        return -1;
    }
    if (!host || port < 0 || port > 65535) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "invalid target");
        return -1;
    }
    return handshake(nc, host, port, p, errp);
}

os_socket_t proxy_tcp_connect(const char* host, int port, sock_connect_opt_t* opt, pl_err_t* errp) {
    log_verb("==>\n");
    const proxy_conf_t* p = &opt->proxy;
    const int id = opt->proxy.id;
    // sock_tcp_connect uses the proxy while the id is set and would lead back here; with 0 it
    // connects directly. The id is restored before proxy_handshake, which reads it through p.
    // Since opt changes during the call, no other thread may use it meanwhile.
    opt->proxy.id = 0;
    const os_socket_t s = sock_tcp_connect(p->ip, p->port, opt, errp);
    opt->proxy.id = id;
    if (!s) {
        log_debug("connect proxy server %s:%d failed\n", p->ip, p->port);
        return 0;
    }
    log_debug("connect proxy ip=%s port=%d ok!\n", p->ip, p->port);
    int r = -1;
    net_ctx_t* nc = static_cast<net_ctx_t*>(os_malloc0(sizeof(net_ctx_t)));
    if (!nc) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    } else {
        nc->type = NET_TCP_TYPE;
        nc->sock = s;
        nc->read_timeout = opt->connect_timeout;
        nc->stop = opt->stop;
        r = proxy_handshake(nc, host, port, p, errp);
        os_free(nc);
    }
    if (r == 0) return s;
    sock_tcp_close(s);
    return 0;
}
