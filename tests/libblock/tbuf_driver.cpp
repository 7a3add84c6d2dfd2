/*
 * Puts two block drivers over one process-wide buffer: tbuf as a plain driver table, and ctab as a
 * plug-in table that the adapter wraps. A successful open of either replaces the shared state, so
 * there is one buffer and one call log at a time. Reads and writes of both schemes meet in
 * transfer(), which logs the call and then copies the bytes. Callbacks that need the state fetch
 * it through tbuf() and not through their handle. tbuf_setup() has to run before a URL of either
 * scheme is opened.
 */
#include "tbuf_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/c_plug.h"
#include "libpal/basic/verr.h"
#include "libpal/string/url_query.h"

namespace {

int probe(const char* path, os_file_flag_t, void*) { return strncmp(path, "tbuf://", 7) == 0 ? 0 : -1; }

void* open(const char* url, bd_open_args* args) {
    tbuf_state& s = tbuf();
    // This also clears the call log and short_call, so a test has to arm a short answer after the
    // open.
    s = tbuf_state{};
    s.url = url;
    s.data.assign(url_get_query_size(url, "size", 1 << 20), 0);
    bd_dev* dev = args->dev;
    dev->size = s.data.size();
    dev->kind = static_cast<uint32_t>(url_get_query_int(url, "kind", BD_KIND_DISK));
    // A sector size already present in the device wins over the URL's ss.
    if (dev->sector_size == 0) dev->sector_size = url_get_query_int(url, "ss", 512);
    return &s;
}

// "close_fail=1": the close fails and records nothing.
int close(void*) { return url_get_query_int(tbuf().url.c_str(), "close_fail", 0) ? -1 : 0; }

// Serves a transfer, clipped at the end of the buffer; the injected call
// moves one byte less.
int transfer(bool write, uint64_t off, uint32_t len, const void* in, void* out) {
    tbuf_state& s = tbuf();
    // The index is taken before the push, so short_call 0 hits the first transfer after the open.
    const size_t idx = s.calls.size();
    s.calls.push_back({write, off, len});
    // The call is already logged here, so one that starts past the end still takes an index. This
    // check also keeps the unsigned subtraction below from wrapping.
    if (off >= s.data.size()) return 0;
    uint64_t n = std::min<uint64_t>(len, s.data.size() - off);
    // A full 512-byte transfer answers 511 when picked, while one of length zero stays at zero.
    if (static_cast<int>(idx) == s.short_call && n) n--;
    if (write) memcpy(s.data.data() + off, in, n);
    else memcpy(out, s.data.data() + off, n);
    return static_cast<int>(n);
}

int read(bd_dev*, void*, uint64_t off, void* buf, uint32_t len) { return transfer(false, off, len, nullptr, buf); }

int write(bd_dev*, void*, uint64_t off, const void* buf, uint32_t len) {
    return transfer(true, off, len, buf, nullptr);
}

uint64_t size(bd_dev*, void*) { return tbuf().data.size(); }

int ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len) {
    if (code != BD_IOCTL_GET_INFO) return bd_not_supported_ioctl(dev, h, code, buf, len);
    os_file_info_t info = {};
    info.type = dev->kind;
    info.size = tbuf().data.size();
    memcpy(buf, &info, sizeof info);
    return 0;
}

constexpr bd_driver kTbuf = {
    .id = TBUF_ID,
    .name = "tbuf",
    .bdrv_probe = probe,
    .bdrv_open = open,
    .bdrv_close = close,
    .bdrv_read = read,
    .bdrv_write = write,
    .bdrv_size = size,
    .bdrv_ioctl = ioctl,
};

// "ctab": a built-in plug-in table over the same buffer, served by the
// plug-in adapter.
int ctab_probe(const char* path, os_file_flag_t, void*) { return strncmp(path, "ctab://", 7) == 0 ? 0 : -1; }

void* ctab_open(const char* path, os_file_flag_t, stop_ctl_t*, pl_err_t* errp, const char*, bd_open_args*) {
    if (url_get_query_int(path, "fail", 0)) {
        PL_ERR_SET(errp, VERR_FILE_NOT_FOUND, "ctab: no such image");
        return nullptr;
    }
    // The reset comes after the refusal, so an open with fail=1 leaves the earlier state as it
    // was.
    tbuf_state& s = tbuf();
    s = tbuf_state{};
    s.url = path;
    // ctab_close() is handed no error record, so it reports through this one, which must outlive
    // the device.
    s.errp = errp;
    s.data.assign(url_get_query_size(path, "size", 1 << 20), 0);
    return &s;
}

// "close_fail=1": the close records a full disk in the open's record and fails.
int ctab_close(void*) {
    tbuf_state& s = tbuf();
    if (!url_get_query_int(s.url.c_str(), "close_fail", 0)) return 0;
    PL_ERR_SET(s.errp, VERR_DISK_FULL, "ctab: the last blocks did not land");
    return -1;
}

void ctab_info(void*, char* text, int size, os_file_info_t*) { snprintf(text, static_cast<size_t>(size), "ctab model"); }

uint64_t ctab_size(void*) { return tbuf().data.size(); }

int ctab_sector_size(void*) { return url_get_query_int(tbuf().url.c_str(), "ss", 512); }

uint32_t ctab_kind(void*) { return static_cast<uint32_t>(url_get_query_int(tbuf().url.c_str(), "kind", BD_KIND_BDEV)); }

int64_t ctab_pread(void*, void* buf, uint32_t len, uint64_t off) { return transfer(false, off, len, nullptr, buf); }

int64_t ctab_pwrite(void*, const void* buf, uint32_t len, uint64_t off) { return transfer(true, off, len, buf, nullptr); }

// Not const, because the table and kCtab point at each other and tbuf_setup() fills in the driver
// pointer.
comm_plugin_ops g_ctab_ops = {
    .open = ctab_open,
    .close = ctab_close,
    .info = ctab_info,
    .size = ctab_size,
    .sector_size = ctab_sector_size,
    .kind = ctab_kind,
    .pread = ctab_pread,
    .pwrite = ctab_pwrite,
};

const bd_driver kCtab = comm_plugin_driver(CTAB_ID, "ctab", &g_ctab_ops, ctab_probe, BD_REACH_LOCAL);

}  // namespace

tbuf_state& tbuf() {
    static tbuf_state s;
    return s;
}

void tbuf_setup() {
    // The static initialiser runs once, and later calls do nothing. The driver pointer is set
    // before the registration that makes the table reachable.
    static const bool once = [] {
        bd_drivers_init(nullptr);
        g_ctab_ops.driver = &kCtab;
        return bd_register_driver(&kTbuf) == 0 && bd_register_driver(&kCtab) == 0;
    }();
    (void)once;
}
