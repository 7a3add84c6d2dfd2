#define LOG_TAG "pal"
#include "libpal/os/posix/os_adapter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/string/str_safe.h"

int os_adapter_get_active_ip(char* out, size_t size) {
    if (out && size > 0) out[0] = '\0';
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "getifaddrs error: ");
        return -1;
    }
    int result = -1;
    for (const struct ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const socklen_t len = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
        char host[NI_MAXHOST];
        const int rc = getnameinfo(a->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
        if (rc != 0) {
            log_error("getnameinfo() failed: %s\n", gai_strerror(rc));
            continue;
        }
        struct in_addr v4;
        if (strcmp(host, "127.0.0.1") == 0 || inet_pton(AF_INET, host, &v4) != 1) continue;
        // The first candidate decides; a buffer too small for it gives -1.
        if (str_safecopy(out, size, host) == 0) result = 0;
        break;
    }
    freeifaddrs(list);
    return result;
}
