#define LOG_TAG "pal"
#include "libpal/os/posix/os_dev_info.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"

namespace {

// First line of a small sysfs file, trimmed, into out (256 bytes); false
// when it cannot be read or is empty.
bool read_sysfs_line(const char* path, char* out, size_t size) {
    out[0] = '\0';
    FILE* f = fopen(path, "re");
    if (!f) return false;
    const bool got = fgets(out, static_cast<int>(size), f) != nullptr;
    fclose(f);
    if (!got) {
        out[0] = '\0';
        return false;
    }
    str_trim(out);
    return out[0] != '\0';
}

}  // namespace

int os_dev_get_model(int fd, char* out, int size, const char* name) {
    if (!out || size <= 0) return 0;
    if (name && (strcmp(name, "/dev/mem") == 0 || strcmp(name, "/dev/pmem") == 0 ||
                 strcmp(name, "/dev/ram") == 0)) {
        str_safecopy_trunc(out, static_cast<size_t>(size), "PhysicalMemory");
        return 0;
    }
    return os_dev_get_model_imp(fd, out, size, name);
}

int os_dev_get_model_imp(int fd, char* out, int size, const char* name) {
    if (!out || size <= 0 || out[0] != '\0') return 0;
    log_verb("fd=%d name=%s\n", fd, name ? name : "");
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;

    log_verb("read_device_sysfs_file ==>\n");
    char dir[128];
    str_sprintf_s2(dir, sizeof dir, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    char path[256];
    str_sprintf_s2(path, sizeof path, "%s/partition", dir);
    // A partition's device directory is its disk's.
    if (access(path, F_OK) == 0) str_safecat_trunc(dir, sizeof dir, "/..");

    char vendor[256];
    char model[256];
    str_sprintf_s2(path, sizeof path, "%s/device/vendor", dir);
    const bool has_vendor = read_sysfs_line(path, vendor, sizeof vendor);
    str_sprintf_s2(path, sizeof path, "%s/device/model", dir);
    const bool has_model = read_sysfs_line(path, model, sizeof model);
    if (!has_model) return 0;
    if (has_vendor) {
        str_sprintf_s2(out, static_cast<size_t>(size), "%s-%s", vendor, model);
    } else {
        str_safecopy_trunc(out, static_cast<size_t>(size), model);
    }
    return 0;
}

namespace {

// The deepest existing ancestor of path (path itself when it exists) into
// out: one trailing separator is removed, then components are cut while the
// path does not exist; "/" or "." when nothing is left. false when path does
// not fit.
bool existing_ancestor(const char* path, char* out, size_t size) {
    if (str_safecopy(out, size, path) != 0) return false;
    size_t len = strlen(out);
    if (len > 1 && out[len - 1] == '/') out[--len] = '\0';
    while (len > 0 && access(out, F_OK) != 0 && errno == ENOENT) {
        char* sep = strrchr(out, '/');
        if (!sep) {
            len = 0;
            break;
        }
        if (sep == out) {
            out[1] = '\0';
            return true;
        }
        *sep = '\0';
        len = static_cast<size_t>(sep - out);
    }
    if (len == 0) str_safecopy(out, size, path[0] == '/' ? "/" : ".");
    return true;
}

}  // namespace

int get_popen_val(const char* path, os_volume_info_t* info) {
    memset(info, 0, sizeof *info);
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    char dir[4096];
    if (!existing_ancestor(path, dir, sizeof dir)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct statfs st;
    if (statfs(dir, &st) != 0) return -1;
    const uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
    info->flags = 0;
    info->name_len = st.f_namelen ? static_cast<uint32_t>(st.f_namelen) : 255;
    info->avail_bytes = bsize * st.f_bavail;
    info->free_bytes = bsize * st.f_bfree;
    info->total_bytes = bsize * st.f_blocks;
    return 0;
}
