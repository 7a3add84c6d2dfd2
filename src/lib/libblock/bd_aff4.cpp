// The aff4 back end: local ".aff4" images read through an outside AFF4
// library, "libaff4.dll", loaded by the dynamic loader's search path (never
// the working directory) at the first open of the process. Its six AFF4_
// entry points are resolved once, under a once-guard, and the outcome is
// kept: a library that is missing or lacks an entry point makes every open
// fail with "libaff4 init failed". Devices are read-only and fixed-size.
#define LOG_TAG "block2"
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <mutex>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "liblog/liblog.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"

namespace {

constexpr size_t kPathMax = 4096;
constexpr os_file_flag_t kAccess = RO | WO | RW;

struct aff4_lib {
    const char* (*version)() = nullptr;
    void (*init)() = nullptr;
    int (*open)(const char* path) = nullptr;
    void (*close)(int h) = nullptr;
    uint64_t (*object_size)(int h) = nullptr;
    int64_t (*read)(int h, uint64_t off, void* buf, size_t len) = nullptr;
};

enum { kNotLoaded = 0, kLoaded = 1, kFailed = 2 };

aff4_lib g_lib;
int g_state = kNotLoaded;
std::once_flag g_once;

// A device: the library's handle and the judged name it was opened by.
struct aff4_dev {
    int h = -1;
    bd_checked_path image;
};

template <typename Fn>
bool resolve(void* lib, const char* name, Fn* out) {
    void* sym = os_dlsym(lib, name);
    if (sym) memcpy(out, &sym, sizeof sym);
    return sym != nullptr;
}

// Loads the library and resolves its entry points; the state it leaves
// holds for the life of the process.
void libaff4_init() {
    log_verb("==>\n");
    g_state = kFailed;
    void* lib = os_dlopen2("libaff4.dll");
    if (!lib) {
        const char* why = os_dlerror();
        log_error("os_dlopen2 libaff4.dll error: %s\n", why ? why : "");
        return;
    }
    if (!resolve(lib, "AFF4_version", &g_lib.version)) {
        log_debug("os_dlsym AFF4_version failed\n");
        return;
    }
    log_debug("aff4_version=[%s]\n", g_lib.version());
    if (!resolve(lib, "AFF4_init", &g_lib.init)) {
        log_debug("os_dlsym AFF4_init failed\n");
        return;
    }
    g_lib.init();
    if (!resolve(lib, "AFF4_open", &g_lib.open) || !resolve(lib, "AFF4_close", &g_lib.close) ||
        !resolve(lib, "AFF4_object_size", &g_lib.object_size) || !resolve(lib, "AFF4_read", &g_lib.read)) {
        log_debug("os_dlsym AFF4_open AFF4_close AFF4_object_size AFF4_read failed\n");
        return;
    }
    log_verb("<==\n");
    g_state = kLoaded;
}

int errno_fail(bd_dev* dev) { return OS_VERR_RECORD_ERRNO(&dev->err, VERR_DEV_IO_ERROR); }

int bdrv_aff4_probe(const char* path, os_file_flag_t, void*) { return bd_probe_file_pattern(path, "*.aff4"); }

void* bdrv_aff4_open(const char* url, bd_open_args* args) {
    bd_dev* dev = args->dev;
    log_verb("==>\n");
    if ((args->flags & kAccess) != RO) {
        PL_ERR_SET(&dev->err, VERR_GENERAL, "Only read-only operations are supported");
        return nullptr;
    }
    std::call_once(g_once, libaff4_init);
    if (g_state != kLoaded) {
        PL_ERR_SET(&dev->err, VERR_GENERAL, "libaff4 init failed\n");
        return nullptr;
    }
    char path[kPathMax];
    if (url_get_proto_class(url) != 1 || url_get_path(url, path, sizeof path) < 0) return nullptr;
    path_normalize(path);
    auto d = std::unique_ptr<aff4_dev>(new (std::nothrow) aff4_dev);
    if (!d) {
        PL_ERR_SET(&dev->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    if (bd_check_local(args->check, path, args->flags, &d->image, &dev->err) != 0) return nullptr;
    errno = 0;
    d->h = g_lib.open(d->image.use);
    log_debug("open [%s] h=%d errno=%d\n", d->image.use, d->h, errno);
    if (d->h < 0) {
        errno_fail(dev);
        return nullptr;
    }
    // Offsets are signed 64-bit numbers further on (and all bits set names
    // the current position): a larger object is refused.
    const uint64_t size = g_lib.object_size(d->h);
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        PL_ERR_SET(&dev->err, VERR_INVALID_FILE_DATA, "[%s]: object size %" PRIu64 " too large", path, size);
        g_lib.close(d->h);
        return nullptr;
    }
    dev->size = size;
    dev->kind = BD_KIND_BDEV;
    return d.release();
}

int bdrv_aff4_close(void* h) {
    auto* d = static_cast<aff4_dev*>(h);
    g_lib.close(d->h);
    delete d;
    return 0;
}

int bdrv_aff4_read(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len) {
    uint32_t fetch;
    const uint32_t count = bd_read_span(dev, off, len, &fetch);
    if (!count || off >= dev->size) return 0;  // an empty object included
    errno = 0;
    const int64_t got = g_lib.read(static_cast<aff4_dev*>(h)->h, off, buf, fetch);
    if (got < 0) return errno_fail(dev);
    return bd_read_span_done(static_cast<uint8_t*>(buf), fetch, count, static_cast<uint32_t>(got));
}

constexpr bd_driver k_driver = {
    .id = BD_DRV_AFF4,
    .name = "aff4",
    .bdrv_probe = bdrv_aff4_probe,
    .bdrv_open = bdrv_aff4_open,
    .bdrv_close = bdrv_aff4_close,
    .bdrv_read = bdrv_aff4_read,
    .bdrv_size = bd_dev_size,
    .bdrv_ioctl = bd_kind_ioctl,
    .reach = BD_REACH_LOCAL,
};

}  // namespace

const bd_driver* bdrv_aff4_init() { return &k_driver; }
