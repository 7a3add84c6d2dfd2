#define LOG_TAG "pal"
#include "libpal/os/posix/os_dev_info.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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
