// Socket owners through NETLINK_SOCK_DIAG.
#define LOG_TAG "pal"

#include "libpal/os/posix/os_sock_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "libpal/basic/verr.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/posix/os_verr.h"
#include "liblog/liblog.h"

namespace {

constexpr int kAnswerMs = 1000;
constexpr uint32_t kSeq = 1;
// An exact lookup's answer is one inet_diag_msg with a few small
// attributes (no extensions are asked for); a cut one finds no owner. The
// buffer stays small: connection threads are new and their stack pages too.
constexpr size_t kAnswerSize = 1024;

std::atomic<os_tcp_owner_fn> g_lookup{nullptr};

constexpr const char* kOwnClient = "is this process's own client, connecting on another's behalf";

// The sockets of this process marked with a token, by inode.
struct own_marks {
    std::mutex mu;
    std::unordered_map<uint64_t, uint64_t> tokens;
    std::atomic<size_t> count{0};  // read without the lock: most processes mark nothing
};

own_marks& marks() {
    static own_marks* m = new own_marks;  // kept to the process's end: sockets close in exit handlers
    return *m;
}

bool inode_of(int fd, uint64_t* ino) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    *ino = static_cast<uint64_t>(st.st_ino);
    return true;
}

struct diag_request {
    nlmsghdr head;
    inet_diag_req_v2 req;
};

// A closing guard for the netlink descriptor.
struct nl_fd {
    int fd;
    ~nl_fd() {
        if (fd >= 0) close(fd);
    }
};

std::string tuple_text(const os_ipaddr_t* local, const os_ipaddr_t* remote) {
    char a[OS_IPADDR_CSTR_MAXN] = "";
    char b[OS_IPADDR_CSTR_MAXN] = "";
    os_ipaddr_cstr(local, a, sizeof a);
    os_ipaddr_cstr(remote, b, sizeof b);
    return std::string(a) + " -> " + b;
}

// The request for the tuple: IPv4 when both addresses are IPv4 or
// IPv4-mapped, IPv6 when both are IPv6. false for anything else.
bool fill_request(const os_ipaddr_t* local, const os_ipaddr_t* remote, diag_request* r) {
    os_ipaddr_t l = *local;
    os_ipaddr_t p = *remote;
    inet_diag_sockid* id = &r->req.id;
    const os_ipv4_t* l4 = os_ipaddr_ipv4(&l);
    const os_ipv4_t* p4 = os_ipaddr_ipv4(&p);
    if (l4 && p4) {
        r->req.sdiag_family = AF_INET;
        memcpy(id->idiag_src, l4->addr, 4);
        memcpy(id->idiag_dst, p4->addr, 4);
    } else {
        l = *local;
        p = *remote;
        const os_ipv6_t* l6 = os_ipaddr_family(&l) == OS_IPADDR_FAMILY_IPV6 ? os_ipaddr_ipv6(&l) : nullptr;
        const os_ipv6_t* p6 = os_ipaddr_family(&p) == OS_IPADDR_FAMILY_IPV6 ? os_ipaddr_ipv6(&p) : nullptr;
        if (!l6 || !p6) return false;
        r->req.sdiag_family = AF_INET6;
        memcpy(id->idiag_src, l6->addr, 16);
        memcpy(id->idiag_dst, p6->addr, 16);
    }
    r->head.nlmsg_len = sizeof *r;
    r->head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r->head.nlmsg_flags = NLM_F_REQUEST;
    r->head.nlmsg_seq = kSeq;
    r->req.sdiag_protocol = IPPROTO_TCP;
    r->req.idiag_states = ~0u;
    id->idiag_sport = htons(os_ipaddr_port(local));
    id->idiag_dport = htons(os_ipaddr_port(remote));
    id->idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id->idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return true;
}

// Whether a socket in the state has a connection: the other end of one we
// accepted is past its handshake. A socket still connecting may only carry
// the tuple of another's connection (a local account can bind any address
// with IP_FREEBIND and aim at our port), and a listener is the kernel's
// fallback for a tuple nobody has.
bool synchronized(uint8_t state) {
    switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
        return true;
    default:
        return false;
    }
}

// The answer's owner: 0, 1 for no held socket of the tuple, -1 with the
// system's error in *eno. An exact lookup of the kernel falls back to a
// listener of the port when no connection has the tuple, and reports
// orphaned and TIME-WAIT sockets with inode 0: only a connection with both
// ports and a holder counts.
int read_answer(int fd, const diag_request& q, uint32_t* uid, uint64_t* ino, int* eno) {
    alignas(nlmsghdr) char buf[kAnswerSize];
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
        *eno = errno;
        return -1;
    }
    if (from.nl_pid != 0) return 1;  // only the kernel answers
    for (size_t at = 0, left = static_cast<size_t>(n); left >= sizeof(nlmsghdr);) {
        auto* h = reinterpret_cast<nlmsghdr*>(buf + at);
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) return 1;
        const size_t step = std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
        at += step;
        left -= step;
        if (h->nlmsg_seq != kSeq) continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return 1;
            const int e = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
            if (e == 0) continue;
            if (e == ENOENT) return 1;
            *eno = e;
            return -1;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->id.idiag_sport != q.req.id.idiag_sport || m->id.idiag_dport != q.req.id.idiag_dport ||
            !synchronized(m->idiag_state) || m->idiag_inode == 0)
            return 1;
        *uid = m->idiag_uid;
        if (ino) *ino = m->idiag_inode;
        return 0;
    }
    return 1;
}

// The owner of the socket of the tuple, and its inode (ino may be NULL).
int kernel_lookup_ino(const os_ipaddr_t* local, const os_ipaddr_t* remote, uint32_t* uid, uint64_t* ino,
                      pl_err_t* err) {
    diag_request q{};
    if (!local || !remote || !fill_request(local, remote, &q)) {
        PL_ERR_SET(err, VERR_INVALID_PARAMETER, "no TCP four-tuple of one IP family");
        return -1;
    }
    nl_fd s{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (s.fd < 0) {
        PL_ERR_SET(err, os_verr_get(errno), "socket(NETLINK_SOCK_DIAG): %s", strerror(errno));
        return -1;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(s.fd, &q, sizeof q, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        PL_ERR_SET(err, os_verr_get(errno), "sock_diag request: %s", strerror(errno));
        return -1;
    }
    pollfd p = {s.fd, POLLIN, 0};
    int ready;
    do ready = poll(&p, 1, kAnswerMs);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        PL_ERR_SET(err, VERR_TIMEOUT, "no sock_diag answer for %s", tuple_text(local, remote).c_str());
        return -1;
    }
    int eno = 0;
    const int r = read_answer(s.fd, q, uid, ino, &eno);
    if (r < 0) PL_ERR_SET(err, os_verr_get(eno), "sock_diag answer: %s", strerror(eno));
    if (r > 0)
        PL_ERR_SET(err, VERR_NOT_FOUND, "no socket held by a process has %s", tuple_text(local, remote).c_str());
    return r == 0 ? 0 : -1;
}

int kernel_lookup(const os_ipaddr_t* local, const os_ipaddr_t* remote, uint32_t* uid, pl_err_t* err) {
    return kernel_lookup_ino(local, remote, uid, nullptr, err);
}

// os_tcp_peer_owner_uid with the inode of the peer's socket (0 when the
// lookup in use does not give it).
int peer_owner(os_socket_t sock, uint32_t* uid, uint64_t* ino, pl_err_t* err) {
    *uid = OS_UID_UNKNOWN;
    *ino = 0;
    os_ipaddr_t ours, peer;
    os_ipaddr_clear(&ours);
    os_ipaddr_clear(&peer);
    if (!sock || !os_socket_local(sock, &ours) || !os_socket_peer(sock, &peer)) {
        PL_ERR_SET(err, sock ? os_verr_get(errno) : VERR_INVALID_HANDLE, "not a connected socket");
        return -1;
    }
    const os_tcp_owner_fn fn = g_lookup.load();
    pl_err_t why{};
    if ((fn ? fn(&peer, &ours, uid, &why) : kernel_lookup_ino(&peer, &ours, uid, ino, &why)) == 0) return 0;
    *uid = OS_UID_UNKNOWN;
    *ino = 0;
    char c;
    if (why.eno == VERR_NOT_FOUND && recv(os_socket_get_fd(sock), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
        PL_ERR_SET(&why, VERR_NET_RESET, "the peer has closed the connection");
    pl_err_copy(err, &why);
    return -1;
}

}  // namespace

int os_tcp_owner_uid(const os_ipaddr_t* local, const os_ipaddr_t* remote, uint32_t* uid, pl_err_t* err) {
    *uid = OS_UID_UNKNOWN;
    return kernel_lookup(local, remote, uid, err);
}

int os_tcp_peer_owner_uid(os_socket_t sock, uint32_t* uid, pl_err_t* err) {
    uint64_t ino = 0;
    return peer_owner(sock, uid, &ino, err);
}

int os_tcp_peer_is_own(os_socket_t sock, uint32_t* uid, pl_err_t* err) {
    uint64_t ino = 0;
    if (peer_owner(sock, uid, &ino, err) != 0) return 0;
    // One of our own sockets made for another: that other's, not ours.
    if (ino && os_sock_own_token(ino)) {
        PL_ERR_SET(err, VERR_PERMISSION_DENIED, "%s", kOwnClient);
        return 0;
    }
    return *uid == 0 || *uid == static_cast<uint32_t>(geteuid()) ? 1 : 0;
}

int os_tcp_peer_is_own_logged(os_socket_t sock, const char* what, const char* ip) {
    uint32_t uid = OS_UID_UNKNOWN;
    pl_err_t err{};
    if (os_tcp_peer_is_own(sock, &uid, &err)) return 1;
    // A daemon of root names root once.
    const unsigned self = static_cast<unsigned>(geteuid());
    const std::string served = self == 0 ? "only root is served" : "only root and uid " + std::to_string(self) + " are served";
    if (uid != OS_UID_UNKNOWN && err.eno == VERR_PERMISSION_DENIED)
        log_warn("%s: peer [%s] %s: refused\n", what, ip ? ip : "", kOwnClient);
    else if (uid != OS_UID_UNKNOWN)
        log_warn("%s: peer [%s] uid=%u refused: %s\n", what, ip ? ip : "", uid, served.c_str());
    else
        log2_at(err.eno == VERR_NET_RESET ? LOG_DBG : LOG_WARN, "%s: peer [%s] uid=unknown (%s) refused: %s\n", what,
                ip ? ip : "", pl_err_msg(&err), served.c_str());
    return 0;
}

int os_tcp_peer_account(os_socket_t sock, const char* ip, uint32_t* uid, uint64_t* token) {
    pl_err_t err{};
    uint64_t ino = 0;
    if (token) *token = 0;
    if (peer_owner(sock, uid, &ino, &err) == 0) {
        if (token && ino) *token = os_sock_own_token(ino);
        return 1;
    }
    *uid = OS_UID_UNKNOWN;
    return os_ip_cstr_is_loopback(ip ? ip : "") ? 1 : 0;
}

int os_sock_own_mark(int fd, uint64_t token) {
    uint64_t ino = 0;
    if (!token || !inode_of(fd, &ino)) return -1;
    own_marks& m = marks();
    try {
        std::lock_guard<std::mutex> g(m.mu);
        m.tokens[ino] = token;
        m.count.store(m.tokens.size());
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

void os_sock_own_forget(int fd) {
    own_marks& m = marks();
    uint64_t ino = 0;
    if (m.count.load() == 0 || !inode_of(fd, &ino)) return;
    std::lock_guard<std::mutex> g(m.mu);
    m.tokens.erase(ino);
    m.count.store(m.tokens.size());
}

uint64_t os_sock_own_token(uint64_t ino) {
    own_marks& m = marks();
    std::lock_guard<std::mutex> g(m.mu);
    if (m.tokens.empty()) return 0;
    const auto it = m.tokens.find(ino);
    return it == m.tokens.end() ? 0 : it->second;
}

char* os_tcp_peer_login_id(os_socket_t sock, const char* ip, char* out, size_t size) {
    if (!ip) ip = "";
    uint32_t uid = OS_UID_UNKNOWN;
    if (!os_tcp_peer_account(sock, ip, &uid))
        snprintf(out, size, "%s", ip);
    else if (uid != OS_UID_UNKNOWN)
        snprintf(out, size, "%s uid=%u", ip, uid);
    else
        snprintf(out, size, "%s uid=unknown", ip);
    return out;
}

void os_tcp_owner_set_lookup(os_tcp_owner_fn fn) { g_lookup.store(fn); }
