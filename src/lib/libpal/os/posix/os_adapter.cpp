// Goes through the list that getifaddrs allocates in three ways: to pick one IPv4 address, to hand
// raw addresses to a callback and to print the entries. Each of the three functions fetches its
// own list through address_list, which logs a failure under the caller's name. The list is freed
// in one place after the loop, so an early return added inside a loop would leak it. No state is
// kept between calls.
#define LOG_TAG "pal"
#include "libpal/os/posix/os_adapter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/string/str_safe.h"

namespace {

// The numeric text of an IPv4 or IPv6 interface address into host
// (NI_MAXHOST); false (logged) when it cannot be made.
bool numeric_host(const struct sockaddr* addr, char* host, size_t size) {
    // Whatever is not AF_INET gets the IPv6 length, so callers must filter out other families
    // first.
    const socklen_t len = addr->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    const int rc = getnameinfo(addr, len, host, static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
        log_error("getnameinfo() failed: %s\n", gai_strerror(rc));
        return false;
    }
    return true;
}

const char* family_name(int family) {
    switch (family) {
    case AF_PACKET: return "AF_PACKET";
    case AF_INET: return "AF_INET";
    case AF_INET6: return "AF_INET6";
    default: return "???";
    }
}

// The interface address list into *list (freed with freeifaddrs): true,
// or false after logging "getifaddrs error: " under the caller's name.
bool address_list(const char* func, struct ifaddrs** list) {
    if (getifaddrs(list) == 0) return true;
    log2_at_func(LOG_ERR | LOG_ERRNO, func, "getifaddrs error: ");
    return false;
}

}  // namespace

int os_adapter_get_active_ip(char* out, size_t size) {
    if (out && size > 0) out[0] = '\0';
    struct ifaddrs* list = nullptr;
    if (!address_list(__func__, &list)) return -1;
    int result = -1;
    for (const struct ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so this test must come
        // before the family is read.
        if (!a->ifa_addr) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char host[NI_MAXHOST];
        if (!numeric_host(a->ifa_addr, host, sizeof host)) continue;
        struct in_addr v4;
        // inet_pton does the IPv4 filtering: text such as "fe80::1" is not dotted IPv4, gives 0,
        // and the loop goes on.
        if (strcmp(host, "127.0.0.1") == 0 || inet_pton(AF_INET, host, &v4) != 1) continue;
        // The first candidate decides; a buffer too small for it gives -1.
        if (out && str_safecopy(out, size, host) == 0) result = 0;
        break;
    }
    freeifaddrs(list);
    return result;
}

int os_adapter_walk_addrs(void (*fn)(void* arg, int family, const void* addr), void* arg) {
    struct ifaddrs* list = nullptr;
    if (!address_list(__func__, &list)) return -1;
    // The pointer given to fn points into the list and dies with freeifaddrs below, so fn must
    // copy what it wants to keep.
    for (const struct ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        if (a->ifa_addr->sa_family == AF_INET)
            fn(arg, AF_INET, &reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr)->sin_addr);
        else if (a->ifa_addr->sa_family == AF_INET6)
            fn(arg, AF_INET6, &reinterpret_cast<const struct sockaddr_in6*>(a->ifa_addr)->sin6_addr);
    }
    freeifaddrs(list);
    return 0;
}

int os_adapter_show() {
    struct ifaddrs* list = nullptr;
    if (!address_list(__func__, &list)) return -1;
    for (const struct ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        const int family = a->ifa_addr->sa_family;
        printf("%-8s %s (%d)\n", a->ifa_name ? a->ifa_name : "", family_name(family), family);
        // AF_PACKET entries stop here, since numeric_host can only size IPv4 and IPv6 addresses.
        if (family != AF_INET && family != AF_INET6) continue;
        char host[NI_MAXHOST];
        if (numeric_host(a->ifa_addr, host, sizeof host)) printf("\t\taddress: <%s>\n", host);
    }
    fflush(stdout);
    freeifaddrs(list);
    return 0;
}
