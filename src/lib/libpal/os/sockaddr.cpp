// Conversion between os_ipaddr_t and the system's socket addresses.
#define LOG_TAG "pal"

#include "libpal/os/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "libpal/basic/pl_err.h"
#include "liblog/liblog.h"

namespace {

constexpr int kLenIn = sizeof(sockaddr_in);
constexpr int kLenIn6 = sizeof(sockaddr_in6);
constexpr int kLenUn = sizeof(sockaddr_un);
// Both conversions return these lengths as their result, so a platform with other structure sizes
// must fail to compile rather than break the promised 16, 28 and 110.
static_assert(kLenIn == 16 && kLenIn6 == 28 && kLenUn == 110);
static_assert(sizeof(sockaddr_storage) == OS_SOCKADDR_MAXN);

// The scope identifier travels only with link-local unicast and link-local
// multicast addresses.
uint32_t scope_of(const os_ipv6_t* v) {
    // The condition is the whole "or": fe80::1 with scope 3 gives 3, 2001:db8::1 with scope 3
    // gives 0.
    return os_ipv6_is_linklocal(v) || os_ipv6_is_mc_linklocal(v) ? v->scope_id : 0;
}

}  // namespace

int os_sockaddr_save(os_ipaddr_t* ipaddr, const struct sockaddr* saddr) {
    PL_CHK_ASSERT(ipaddr && saddr, 0);
    os_ipaddr_clear(ipaddr);
    switch (saddr->sa_family) {
    case AF_INET: {
        sockaddr_in in;
        // Copied into a local structure so that the caller's buffer needs no particular alignment;
        // it must still hold a whole sockaddr_in.
        memcpy(&in, saddr, sizeof in);
        os_ipaddr_bin_set(ipaddr, &in.sin_addr, 4, OS_IPADDR_FAMILY_IPV4);
        os_ipaddr_port_set(ipaddr, ntohs(in.sin_port));
        return kLenIn;
    }
    case AF_INET6: {
        sockaddr_in6 in6;
        memcpy(&in6, saddr, sizeof in6);
        os_ipv6_t v6{};
        memcpy(v6.addr, &in6.sin6_addr, 16);
        v6.scope_id = in6.sin6_scope_id;
        // scope_of looks at the address bytes, so they and the raw scope must be in place before
        // the scope is filtered.
        v6.scope_id = scope_of(&v6);
        os_ipaddr_ipv6_set(ipaddr, &v6);
        os_ipaddr_port_set(ipaddr, ntohs(in6.sin6_port));
        return kLenIn6;
    }
    case AF_UNIX: {
        const auto* addru = reinterpret_cast<const sockaddr_un*>(saddr);
        os_ipaddr_family_set(ipaddr, OS_IPADDR_FAMILY_UNIX);
        // A leading NUL marks an abstract name. The name is stored without that byte, up to its
        // next NUL, and the flag 1 records the kind.
        if (addru->sun_path[0] == '\0') {
            const size_t n = strnlen(addru->sun_path + 1, sizeof(addru->sun_path) - 1);
            // 107 bytes follow the marker; n equal to 107 means no NUL was found, so the longest
            // name accepted has 106 bytes.
            PL_CHK_ASSERT(n < sizeof(addru->sun_path) - 1, 0);
            char name[sizeof addru->sun_path];
            memcpy(name, addru->sun_path + 1, n);
            name[n] = '\0';
            os_ipaddr_unix_set_cstr(ipaddr, name, 1);
        } else {
            const size_t n = strnlen(addru->sun_path, sizeof(addru->sun_path));
            // A path that fills all 108 bytes has no terminator and is refused; 107 characters
            // still fit.
            PL_CHK_ASSERT(n < sizeof(addru->sun_path), 0);
            char name[sizeof addru->sun_path];
            memcpy(name, addru->sun_path, n);
            name[n] = '\0';
            os_ipaddr_unix_set_cstr(ipaddr, name, 0);
        }
        return kLenUn;
    }
    default:
        PL_ASSERT(0);
        return 0;
    }
}

int os_sockaddr_load(struct sockaddr* saddr, const os_ipaddr_t* ipaddr) {
    PL_CHK_ASSERT(saddr && ipaddr, 0);
    memset(saddr, 0, OS_SOCKADDR_MAXN);
    // For an empty address the family and port are still written while the address bytes stay
    // zero, which is the "any" address in IPv4 and IPv6.
    const bool value = !os_ipaddr_ip_is_empty(ipaddr);
    switch (os_ipaddr_family(ipaddr)) {
    case OS_IPADDR_FAMILY_IPV6: {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(os_ipaddr_port(ipaddr));
        if (value) {
            const os_ipv6_t* v6 = &ipaddr->value.ipv6;
            memcpy(&in6.sin6_addr, v6->addr, 16);
            in6.sin6_scope_id = scope_of(v6);
        }
        memcpy(saddr, &in6, sizeof in6);
        return kLenIn6;
    }
    case OS_IPADDR_FAMILY_IPV4: {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(os_ipaddr_port(ipaddr));
        if (value) memcpy(&in.sin_addr, ipaddr->value.ipv4.addr, 4);
        memcpy(saddr, &in, sizeof in);
        return kLenIn;
    }
    case OS_IPADDR_FAMILY_UNIX: {
        auto* addru = reinterpret_cast<sockaddr_un*>(saddr);
        addru->sun_family = AF_UNIX;
        const os_unixaddr_t* u = &ipaddr->value.unixaddr;
        const char* path = value ? u->path : "";
        const size_t n = strnlen(path, sizeof u->path);
        if (value && u->abstract) {
            // Byte 0 of sun_path keeps the zero from the memset as the abstract marker. The name
            // "abc" is placed from byte 1 on and gives the length 2 + 1 + 3 = 6.
            PL_CHK_ASSERT(n < sizeof(addru->sun_path) - 1, 0);
            memcpy(addru->sun_path + 1, path, n);
            // The kernel takes every byte within the length as part of an
            // abstract name: the length covers the name exactly.
            return static_cast<int>(offsetof(sockaddr_un, sun_path) + 1 + n);
        }
        // At most 107 bytes are copied, so the zeroed buffer always leaves a terminator after the
        // path.
        PL_CHK_ASSERT(n < sizeof(addru->sun_path), 0);
        memcpy(addru->sun_path, path, n);
        return kLenUn;
    }
    default:
        PL_ASSERT(0);
        return 0;
    }
}
