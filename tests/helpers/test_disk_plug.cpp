// A disk plug-in for the block layer's tests, loaded by path: it serves
// "<name>://image?size=N&fixed=F&ss=S&errno=E&sync_errno=E&fail_open=1" as a
// device over a memory buffer of N bytes (default 1 MiB), fixed-size when
// F is 1, with sector size S (default 512). Every read and write fails with
// errno E when it is given; a sync fails with its own errno; fail_open makes
// the open fail with a reason. An extensible device's buffer grows with
// writes beyond its end while its reported size stays.
//
// Built three times, each with its name (TPLUG_NAME, also its scheme): with
// every entry point, without kx_disk_plug_sync (TPLUG_NO_SYNC) and without
// kx_disk_plug_pwrite (TPLUG_NO_PWRITE). At
// its init it logs one line through the layer's callback with error number
// 2 appended.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libblock/kx_disk_plug.h"

#ifndef TPLUG_NAME
#define TPLUG_NAME "tplug"
#endif

namespace {

struct tplug {
    std::vector<unsigned char> data;
    unsigned long long size = 1 << 20;
    int fixed = 0;
    int sector = 512;
    int fail_errno = 0;
    int sync_errno = 0;
    int last_errno = 0;
};

// The number after "key=" in the path's query, or def.
long long query(const char* path, const char* key, long long def) {
    const char* q = strchr(path, '?');
    const std::string k = std::string(key) + "=";
    for (const char* p = q; p; p = strchr(p + 1, '&')) {
        if (strncmp(p + 1, k.c_str(), k.size()) == 0) return strtoll(p + 1 + k.size(), nullptr, 10);
    }
    return def;
}

}  // namespace

extern "C" {

const char* kx_disk_plug_name(void) { return TPLUG_NAME; }
const char* kx_disk_plug_version(void) { return "1.0"; }
const char* kx_disk_plug_support_exts(void) { return "*.tplug"; }
uint32_t kx_disk_plug_support_open(void) { return 0x5; }

void kx_disk_plug_init(const kx_disk_plug_init_t* init) {
    if (init && init->size >= sizeof(kx_disk_plug_init_t) && init->log)
        init->log(6 | 0x100, "tplug", __FILE__, __LINE__, __func__, 2, "tplug init: ");
}

int kx_disk_plug_probe(const char* path, uint32_t, void* plugin, void*) {
    static const std::string scheme = std::string(TPLUG_NAME) + "://";
    return plugin && strncmp(path, scheme.c_str(), scheme.size()) == 0 ? 0 : -1;
}

void* kx_disk_plug_open(const char* path, uint32_t, char* err, int err_size) {
    if (query(path, "fail_open", 0)) {
        snprintf(err, static_cast<size_t>(err_size), "%s cannot open %s", TPLUG_NAME, path);
        return nullptr;
    }
    auto* t = new tplug;
    t->size = static_cast<unsigned long long>(query(path, "size", 1 << 20));
    t->fixed = static_cast<int>(query(path, "fixed", 0));
    t->sector = static_cast<int>(query(path, "ss", 512));
    t->fail_errno = static_cast<int>(query(path, "errno", 0));
    t->sync_errno = static_cast<int>(query(path, "sync_errno", 0));
    t->data.assign(t->size, 0);
    return t;
}

void kx_disk_plug_close(void* h) { delete static_cast<tplug*>(h); }
int kx_disk_plug_last_errno(void* h) { return static_cast<tplug*>(h)->last_errno; }
uint64_t kx_disk_plug_fsize(void* h) { return static_cast<tplug*>(h)->size; }
int kx_disk_plug_sector_size(void* h) { return static_cast<tplug*>(h)->sector; }
int kx_disk_plug_is_fixed_size(void* h) { return static_cast<tplug*>(h)->fixed; }

int64_t kx_disk_plug_pread(void* h, void* buf, uint32_t len, uint64_t off) {
    auto* t = static_cast<tplug*>(h);
    if (t->fail_errno) {
        t->last_errno = t->fail_errno;
        return -1;
    }
    if (off >= t->data.size()) return 0;
    const uint64_t n = len < t->data.size() - off ? len : t->data.size() - off;
    memcpy(buf, t->data.data() + off, n);
    return static_cast<int64_t>(n);
}

#ifndef TPLUG_NO_PWRITE
int64_t kx_disk_plug_pwrite(void* h, const void* buf, uint32_t len, uint64_t off) {
    auto* t = static_cast<tplug*>(h);
    if (t->fail_errno) {
        t->last_errno = t->fail_errno;
        return -1;
    }
    if (off + len > t->data.size()) t->data.resize(off + len);
    memcpy(t->data.data() + off, buf, len);
    return len;
}
#endif

#ifndef TPLUG_NO_SYNC
int kx_disk_plug_sync(void* h) {
    auto* t = static_cast<tplug*>(h);
    if (!t->sync_errno) return 0;
    t->last_errno = t->sync_errno;
    return -1;
}
#endif

}  // extern "C"
