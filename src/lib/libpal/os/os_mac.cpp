#include "libpal/os/os_mac.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>

#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr uint64_t kMinAddress = 0xFFFFFF;

// The first line of the address file of interface name; false when it
// cannot be read.
bool read_address(const char* name, char* out, size_t size) {
    char path[512];  // a directory entry name has at most 255 bytes
    str_sprintf_s2(path, sizeof path, "/sys/class/net/%s/address", name);
    FILE* f = os_fopen(path, "r");
    if (!f) return false;
    const bool got = fgets(out, static_cast<int>(size), f) != nullptr;
    fclose(f);
    return got;
}

}  // namespace

uint64_t os_mac_to_u64(const void* bytes, unsigned n) {
    if (n < 6 || n > 8) return 0;
    const auto* b = static_cast<const unsigned char*>(bytes);
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) v = (v << 8) | b[i];
    return v;
}

void os_mac_parse(const char* text, unsigned char out[6]) {
    memset(out, 0, 6);
    unsigned v[6] = {};
    const int n = sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    for (int i = 0; i < n && i < 6; i++) out[i] = static_cast<unsigned char>(v[i]);
}

pl_u64_array_t* os_mac_list_sys() {
    DIR* dir = opendir("/sys/class/net");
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
        if (v > kMinAddress) pl_u64_array_push(list, v);
    }
    closedir(dir);
    return list;
}
