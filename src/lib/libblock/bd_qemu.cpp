#include <strings.h>

#include "libblock/bd_drivers.h"
#include "libpal/string/str_url.h"

namespace {

// Network storage and foreign image formats that qemu-nbd serves.
constexpr const char* kSchemes[] = {"ssh", "nfs", "gluster", "iscsi", "rbd"};
constexpr const char* kExtensions =
    "*.vmdk|*.qcow|*.qcow2|*.qed|*.vdi|*.vhd|*.vhdx|*.hds|*.cow|*.dmg|*.bochs|*.cloop|*.parallels";

int bdrv_qemu_probe(const char* path, os_file_flag_t flags, void*) {
    char proto[64];
    if ((flags & CREAT) || url_get_protocol(path, proto, sizeof proto) < 0) return -1;
    for (const char* s : kSchemes)
        if (strcasecmp(proto, s) == 0) return 0;
    return url_is_plain_path(path) ? bd_probe_file_pattern(path, kExtensions) : -1;
}

constexpr bd_driver k_driver = bd_stand_in(BD_DRV_QEMU, "qemu", bdrv_qemu_probe);

}  // namespace

const bd_driver* bdrv_qemu_init() { return &k_driver; }
