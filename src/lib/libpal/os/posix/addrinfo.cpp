// Forward and reverse name resolution.
#define LOG_TAG "pal"

#include "libpal/os/posix/addrinfo.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "libpal/basic/pl_err.h"
#include "libpal/os/sockaddr.h"
#include "liblog/liblog.h"

// The record is read before it is written: its family and port shape the query, and a failed
// lookup leaves it as it was.
int os_addrinfo_addr(const char* name, os_ipaddr_t* addr) {
    PL_CHK_ASSERT(name && addr, 0);
    addrinfo hints{};
    switch (os_ipaddr_family(addr)) {
    case OS_IPADDR_FAMILY_IPV4: hints.ai_family = AF_INET; break;
    case OS_IPADDR_FAMILY_IPV6: hints.ai_family = AF_INET6; break;
    default: hints.ai_family = AF_UNSPEC; break;
    }
    // One socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    const uint16_t port = os_ipaddr_port(addr);
    // Given as the service, the port comes back inside the resolved address and so survives the
    // overwrite.
    if (port) snprintf(service, sizeof service, "%u", port);
    addrinfo* res = nullptr;
    if (getaddrinfo(name, port ? service : nullptr, &hints, &res) != 0 || !res) return 0;
    int ok = 0;
    // Only the first result is considered; the resolver's order decides.
    if (res->ai_addr && (res->ai_addr->sa_family == AF_INET || res->ai_addr->sa_family == AF_INET6))
        ok = os_sockaddr_save(addr, res->ai_addr) > 0 ? 1 : 0;
    freeaddrinfo(res);
    return ok;
}

char* os_addrinfo_name(const os_ipaddr_t* addr, char* name, int maxn) {
    PL_CHK_ASSERT(addr && name && maxn, nullptr);
    sockaddr_storage ss;
    const int saddrlen = os_sockaddr_load(reinterpret_cast<sockaddr*>(&ss), addr);
    PL_CHK_ASSERT(saddrlen, nullptr);
    // NI_NAMEREQD turns an address without a name into an error instead of its digits.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), static_cast<socklen_t>(saddrlen), name,
                    static_cast<socklen_t>(maxn), nullptr, 0, NI_NAMEREQD) != 0)
        return nullptr;
    return name;
}
