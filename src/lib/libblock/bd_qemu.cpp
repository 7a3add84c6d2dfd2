#include <strings.h>
#include <sys/stat.h>

#include <string>

#include "libblock/bd_drivers.h"
#include "libpal/env/os_env.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"

namespace {

// Network storage and foreign image formats that qemu-nbd serves.
constexpr const char* kSchemes[] = {"ssh", "nfs", "gluster", "iscsi", "rbd"};
constexpr const char* kExtensions =
    "*.vmdk|*.qcow|*.qcow2|*.qed|*.vdi|*.vhd|*.vhdx|*.hds|*.cow|*.dmg|*.bochs|*.cloop|*.parallels";

// qemu-nbd beside the executable, under the name the back end has always
// used ("tool\\qemu\\qemu-nbd", backslashes and all): without it the back end
// takes nothing, and these names fall to the other drivers.
bool tool_exists() {
    char dir[PL_PATH_MAX];
    if (os_exe_get_dir(dir, sizeof dir) < 0) return false;
    const std::string tool = std::string(dir) + "tool\\qemu\\qemu-nbd";
    struct stat st;
    return stat(tool.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int bdrv_qemu_probe(const char* path, os_file_flag_t flags, void*) {
    char proto[64];
    if (!tool_exists() || (flags & CREAT) || url_get_protocol(path, proto, sizeof proto) < 0) return -1;
    for (const char* s : kSchemes)
        if (strcasecmp(proto, s) == 0) return 0;
    return url_is_plain_path(path) ? bd_probe_file_pattern(path, kExtensions) : -1;
}

constexpr bd_driver k_driver = bd_stand_in(BD_DRV_QEMU, "qemu", bdrv_qemu_probe);

}  // namespace

const bd_driver* bdrv_qemu_init() { return &k_driver; }
