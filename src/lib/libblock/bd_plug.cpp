// Turns a shared library into a driver record the block layer can use. libplugin_init opens the
// library, has resolve_all fill the function slots of a disk_plugin, then builds a bd_driver
// around that record. The same disk_plugin travels as the driver's opaque pointer:
// bdrv_plugin_probe receives it to reach the library's own probe, and libplugin_exit frees it
// together with the driver.
#define LOG_TAG "block2"
#include "libblock/bd_plug.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "libblock/c_plug.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/env/os_env.h"

namespace {

// The entry points after kx_disk_plug_name, in the order they are resolved.
struct entry_point {
    const char* symbol;
    size_t offset;  // of its slot in disk_plugin
};

// Row order matters: resolve_all calls init as soon as its row is resolved, so the rows above it
// are looked up before the library is initialised and the rows below it afterwards.
constexpr entry_point kEntryPoints[] = {
    {"kx_disk_plug_version", offsetof(disk_plugin, kx_disk_plug_version)},
    {"kx_disk_plug_support_exts", offsetof(disk_plugin, kx_disk_plug_support_exts)},
    {"kx_disk_plug_support_open", offsetof(disk_plugin, kx_disk_plug_support_open)},
    {"kx_disk_plug_init", offsetof(disk_plugin, kx_disk_plug_init)},
    {"kx_disk_plug_probe", offsetof(disk_plugin, kx_disk_plug_probe)},
    {"kx_disk_plug_open", offsetof(disk_plugin, kx_disk_plug_open)},
    {"kx_disk_plug_close", offsetof(disk_plugin, kx_disk_plug_close)},
    {"kx_disk_plug_last_errno", offsetof(disk_plugin, kx_disk_plug_last_errno)},
    {"kx_disk_plug_fsize", offsetof(disk_plugin, kx_disk_plug_fsize)},
    {"kx_disk_plug_sector_size", offsetof(disk_plugin, kx_disk_plug_sector_size)},
    {"kx_disk_plug_is_fixed_size", offsetof(disk_plugin, kx_disk_plug_is_fixed_size)},
    {"kx_disk_plug_pread", offsetof(disk_plugin, kx_disk_plug_pread)},
    {"kx_disk_plug_pwrite", offsetof(disk_plugin, kx_disk_plug_pwrite)},
};

// Has static storage, so the pointer handed to a library's init stays valid after that call
// returns.
const kx_disk_plug_init_t kInit = {sizeof(kx_disk_plug_init_t), log2_plug_printf};

// Resolves one entry point into its slot; false when the library lacks it.
bool resolve(void* lib, disk_plugin* plug, const char* symbol, size_t offset) {
    void* sym = os_dlsym(lib, symbol);
    if (!sym) return false;
    // The slots have differing function pointer types, so the address is copied as raw bytes to
    // the slot's offset. This relies on a function pointer being as wide as void*, as POSIX dlsym
    // does.
    memcpy(reinterpret_cast<char*>(plug) + offset, &sym, sizeof sym);
    return true;
}

// Resolves every entry point, calling init as soon as it is known. false
// (logged) at the first required one missing.
bool resolve_all(void* lib, disk_plugin* plug, const char* path) {
    if (!resolve(lib, plug, "kx_disk_plug_name", offsetof(disk_plugin, kx_disk_plug_name))) {
        log_debug("os_dlsym [%s] kx_disk_plug_name failed\n", path);
        return false;
    }
    plug->name = plug->kx_disk_plug_name();
    for (const entry_point& e : kEntryPoints) {
        if (!resolve(lib, plug, e.symbol, e.offset)) {
            log_debug("os_dlsym %s failed\n", e.symbol);
            return false;
        }
        if (e.offset == offsetof(disk_plugin, kx_disk_plug_init)) plug->kx_disk_plug_init(&kInit);
    }
    // A miss here leaves the slot as os_malloc0 left it, and the load still succeeds.
    if (!resolve(lib, plug, "kx_disk_plug_sync", offsetof(disk_plugin, kx_disk_plug_sync)))
        log_debug("os_dlsym kx_disk_plug_sync failed\n");
    return true;
}

}  // namespace

bd_driver* libplugin_init(const char* path) {
    auto* plug = static_cast<disk_plugin*>(os_malloc0(sizeof(disk_plugin)));
    if (!plug) return nullptr;
    void* lib = os_dlopen2(path);
    if (!lib) {
        const char* why = os_dlerror();
        log_debug("os_dlopen2 [%s] error: %s\n", path, why ? why : "");
        os_free(plug);
        return nullptr;
    }
    void* mem = nullptr;
    // The driver's memory is requested last, so whichever step fails, there is no driver block to
    // release here.
    if (!resolve_all(lib, plug, path) || !(plug->path = os_strdup(path)) ||
        !(mem = os_malloc(sizeof(bd_driver)))) {
        os_free(plug->path);
        os_free(plug);
        return nullptr;
    }
    plug->flavour = COMM_PLUGIN_LOADED;
    // A plug-in opens what it is given by its own means: nothing it reaches
    // is judged.
    auto* drv =
        new (mem) bd_driver(comm_plugin_driver(BD_DRV_PLUGIN, plug->name, plug, bdrv_plugin_probe, BD_REACH_PROCESS));
    drv->extensions = plug->kx_disk_plug_support_exts();
    drv->open_modes = plug->kx_disk_plug_support_open();
    return drv;
}

void libplugin_exit(bd_driver* drv) {
    if (!drv) return;
    auto* plug = static_cast<disk_plugin*>(drv->opaque);
    if (plug) os_free(plug->path);
    os_free(plug);
    // The driver was built by placement new in os_malloc memory, so it goes back through os_free,
    // not delete.
    os_free(drv);
}

int bdrv_plugin_probe(const char* path, os_file_flag_t flags, void* plugin) {
    auto* plug = static_cast<disk_plugin*>(plugin);
    const int rc = plug->kx_disk_plug_probe(path, flags, plug, nullptr);
    // The flag lives in the plug-in's record and a refusal leaves it alone: probes answering -1,
    // 0, 0 log at the second only.
    if (rc == 0 && !plug->used) {
        log2_at(LOG_DBG | LOG_BSV, "use plugin [%s] [%s]\n", plug->path, plug->name);
        plug->used = 1;
    }
    return rc;
}
