// Collects interface hardware addresses as numbers in two independent ways: from the address files
// under /sys/class/net, and by ioctl calls on the kernel's interface table. Both turn six bytes
// into a number with os_mac_to_u64 and drop small values through kMinAddress. The caller owns the
// returned list, and an interface that cannot be read is skipped without failing the whole call.
#define LOG_TAG "pal"
#include "libpal/os/os_mac.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/os/posix/os_sys_root.h"
#include "libpal/string/str_safe.h"

namespace {

// An address must be above this to be listed, so one whose first three bytes are zero is dropped:
// 00:00:00:12:34:56 is 0x123456, while 00:00:01:00:00:00 is 0x1000000 and passes.
constexpr uint64_t kMinAddress = 0xFFFFFF;
// Interface records asked of SIOCGIFCONF.
constexpr int kMaxInterfaces = 16;

// The first line of the address file of interface name; false when it
// cannot be read.
bool read_address(const char* name, char* out, size_t size) {
    // The 64 extra bytes hold the fixed parts of the path and the terminator; the length check
    // below keeps the name within the rest.
    char path[NAME_MAX + 64];
    if (strlen(name) > NAME_MAX) return false;
    str_sprintf_s(path, sizeof path, "/sys/class/net/%s/address", name);
    return os_sys_read_line(path, out, size) == 0;
}

}  // namespace

uint64_t os_mac_to_u64(const void* bytes, unsigned n) {
    if (n < 6 || n > 8) return 0;
    const auto* b = static_cast<const unsigned char*>(bytes);
    uint64_t v = 0;
    // Each step moves the earlier bytes up by eight bits, so 00:11:22 grows from 0x00 to 0x11 to
    // 0x1122. Eight bytes fill the 64 bits exactly.
    for (unsigned i = 0; i < n; i++) v = (v << 8) | b[i];
    return v;
}

void os_mac_parse(const char* text, unsigned char out[6]) {
    memset(out, 0, 6);
    if (!text) return;
    unsigned v[6] = {};
    const int n = sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    // Only matched fields are copied: "00:11" gives n = 2 and leaves four zero bytes. Empty text
    // gives a negative n, so the loop does not run.
    for (int i = 0; i < n && i < 6; i++) out[i] = static_cast<unsigned char>(v[i]);
}

pl_u64_array_t* os_mac_list_sys() {
    char dir_path[4096 + 32];
    if (os_sys_path(dir_path, sizeof dir_path, "/sys/class/net") != 0) return nullptr;
    DIR* dir = opendir(dir_path);
    if (!dir) return nullptr;
    pl_u64_array_t* list = pl_u64_array_new(8);
    if (!list) {
        closedir(dir);
        return nullptr;
    }
    while (const struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        char text[64];
        if (!read_address(e->d_name, text, sizeof text)) continue;
        unsigned char bytes[6];
        os_mac_parse(text, bytes);
        const uint64_t v = os_mac_to_u64(bytes, sizeof bytes);
        // Text that did not parse at all has become 0 and is dropped here, so no separate parse
        // check is needed.
        if (v > kMinAddress) pl_u64_array_push(list, v);
    }
    closedir(dir);
    return list;
}

pl_u64_array_t* os_mac_get_all2() {
    // No data is sent on this socket; it only serves as the descriptor for the interface ioctls.
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        log2_at(LOG_VERB | LOG_ERRNO, "socket error: ");
        return nullptr;
    }
    struct ifreq records[kMaxInterfaces];
    memset(records, 0, sizeof records);
    struct ifconf conf = {};
    // ifc_len goes in as the buffer size and comes back as the number of bytes filled, from which
    // the record count is derived.
    conf.ifc_len = sizeof records;
    conf.ifc_req = records;
    if (ioctl(sock, SIOCGIFCONF, &conf) < 0) {
        log2_at(LOG_VERB | LOG_ERRNO, "ioctl: SIOCGIFCONF error: ");
        close(sock);
        return nullptr;
    }
    if (conf.ifc_len < static_cast<int>(sizeof(struct ifreq))) {
        close(sock);
        return nullptr;
    }
    pl_u64_array_t* list = pl_u64_array_new(8);
    if (!list) {
        close(sock);
        return nullptr;
    }
    int count = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
    if (count > kMaxInterfaces) count = kMaxInterfaces;
    log_verb("interface num is intrface=%d\n", count);
    while (count-- > 0) {
        // Work on a copy, because the ioctls below write their answers into the request. Flags,
        // address and hardware address share one union while the name stays, so each answer must
        // be used before the next call overwrites it.
        struct ifreq req = records[count];
        // The kernel terminates the name; a record is never trusted to.
        req.ifr_name[IFNAMSIZ - 1] = '\0';
        char name[IFNAMSIZ];
        memcpy(name, req.ifr_name, sizeof name);
        log_verb("net device %s\n", name);
        if (ioctl(sock, SIOCGIFFLAGS, &req) < 0) {
            log2_at(LOG_VERB | LOG_ERRNO, "ioctl %s SIOCGIFFLAGS error: ", name);
            continue;
        }
        if (!(req.ifr_flags & IFF_UP)) {
            log_verb("interface status is DOWN\n");
            continue;
        }
        log_verb("interface status is UP\n");
        if (ioctl(sock, SIOCGIFADDR, &req) < 0) {
            log2_at(LOG_VERB | LOG_ERRNO, "ioctl %s SIOCGIFADDR error: ", name);
            continue;
        }
        // Starts empty so that the log line below has valid text even if the conversion fails.
        char ip[INET_ADDRSTRLEN] = "";
        const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&req.ifr_addr);
        inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
        log_verb("ip=%s\n", ip);
        if (ioctl(sock, SIOCGIFHWADDR, &req) < 0) {
            log2_at(LOG_VERB | LOG_ERRNO, "ioctl %s SIOCGIFHWADDR error: ", name);
            continue;
        }
        const auto* hw = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
        log_verb("%02x:%02x:%02x:%02x:%02x:%02x\n", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
        const uint64_t v = os_mac_to_u64(hw, 6);
        if (v > kMinAddress) pl_u64_array_push(list, v);
    }
    close(sock);
    return list;
}
