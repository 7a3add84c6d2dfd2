// Serves the driver slots of a bd_driver by calling a table of plain handle functions, picking one
// of two table layouts by the int at the table's start. An open wraps the table's handle and the
// table pointer in a plug_handle, which the later slots get back as their void* h. The open also
// stores the size in the device record, where it bounds reads and fixed-size writes and answers
// the size slot. Transfers and syncs go through table_call and, when negative, on to fail; the two
// share the device's error code to settle which error the caller sees.
#define LOG_TAG "block2"
#include "libblock/c_plug.h"

#include <algorithm>
#include <cstring>

#include "libblock/bd_ioctl.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_scope.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_verr.h"

namespace {

constexpr int kErrTextSize = 4096;

// The adapter's handle.
struct plug_handle {
    // Owned by the adapter: comm_plugin_close closes it through the table.
    void* h;            // the table's handle
    // Decides whether writes are cut at the device size.
    uint32_t kind;      // 6 fixed, 2 extensible, or the table's kind
    // Borrowed from the driver record and not released at close, so the table must outlive the
    // handle.
    const void* table;  // comm_plugin_ops or disk_plugin
};

plug_handle* ph(void* h) { return static_cast<plug_handle*>(h); }

// Reads the flavour before the table's type is known, so flavour must stay the first member of
// both structs.
bool builtin(const void* table) {
    int flavour;
    memcpy(&flavour, table, sizeof flavour);
    return flavour == COMM_PLUGIN_BUILTIN;
}

const comm_plugin_ops* ops_of(const plug_handle* a) { return static_cast<const comm_plugin_ops*>(a->table); }
const disk_plugin* plug_of(const plug_handle* a) { return static_cast<const disk_plugin*>(a->table); }

// A failed transfer or sync: a plug-in's last error number as its portable
// code; a built-in table's own record (see table_call), else a general
// failure.
int fail(bd_dev* dev, const plug_handle* a, const char* func) {
    // Relies on table_call having zeroed the code just before the call; without that, an old error
    // would pass for this one.
    if (builtin(a->table) && dev->err.eno != 0) return -1;
    int code = VERR_GENERAL;
    if (!builtin(a->table)) code = os_verr_get(plug_of(a)->kx_disk_plug_last_errno(a->h));
    pl_err_set(&dev->err, __FILE__, __LINE__, func, code, "%s", verr2str(code));
    return -1;
}

// A call of a built-in table, which records its failures in the device's
// record: the code is cleared first so that a failure shows whether the
// table recorded one; after a success the record's code is as it was.
template <typename F>
int64_t table_call(bd_dev* dev, const plug_handle* a, F call) {
    if (!builtin(a->table)) return call();
    const int before = dev->err.eno;
    dev->err.eno = 0;
    const int64_t r = call();
    // With an earlier code of -5, a success that records nothing gets -5 back. A failure that
    // records nothing leaves 0, which fail turns into VERR_GENERAL.
    if (r >= 0 && dev->err.eno == 0) dev->err.eno = before;
    return r;
}

int close_table_handle(const void* table, void* h) {
    if (builtin(table)) return static_cast<const comm_plugin_ops*>(table)->close(h) < 0 ? -1 : 0;
    static_cast<const disk_plugin*>(table)->kx_disk_plug_close(h);
    return 0;
}

void* open_table_handle(const char* path, bd_open_args* args) {
    bd_dev* dev = args->dev;
    if (builtin(args->opaque)) {
        const auto* ops = static_cast<const comm_plugin_ops*>(args->opaque);
        return ops->open(path, args->flags, args->stop, &dev->err, args->path, args);
    }
    const auto* plug = static_cast<const disk_plugin*>(args->opaque);
    char text[kErrTextSize] = {};
    void* h = plug->kx_disk_plug_open(path, args->flags, text, kErrTextSize);
    // The plug-in is given the whole buffer, so the last byte is forced to end the text whatever
    // it wrote.
    text[kErrTextSize - 1] = '\0';
    if (!h) pl_err_set(&dev->err, __FILE__, __LINE__, "comm_plugin_open", VERR_GENERAL, "%s", text);
    return h;
}

}  // namespace

void* comm_plugin_open(const char* path, bd_open_args* args) {
    bd_dev* dev = args->dev;
    void* h = open_table_handle(path, args);
    if (!h) return nullptr;
    // The table's handle is closed on every way out but the last.
    pl_scope_exit undo([&] { close_table_handle(args->opaque, h); });
    auto* a = static_cast<plug_handle*>(os_malloc0(sizeof(plug_handle)));
    if (!a) {
        pl_err_set(&dev->err, __FILE__, __LINE__, "comm_plugin_open", VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    // Covers the table calls below, should one throw, and any early return added before the
    // dismissals.
    pl_scope_exit free_adapter([a] { os_free(a); });
    a->h = h;
    a->table = args->opaque;
    int sector;
    if (builtin(a->table)) {
        const comm_plugin_ops* ops = ops_of(a);
        a->kind = BD_KIND_BDEV;
        if (ops->kind) dev->kind = a->kind = ops->kind(h);
        dev->size = ops->size(h);
        sector = ops->sector_size(h);
    } else {
        const disk_plugin* plug = plug_of(a);
        a->kind = BD_KIND_FILE;
        if (plug->kx_disk_plug_is_fixed_size && plug->kx_disk_plug_is_fixed_size(h))
            dev->kind = a->kind = BD_KIND_BDEV;
        dev->size = plug->kx_disk_plug_fsize(h);
        sector = plug->kx_disk_plug_sector_size(h);
    }
    dev->sector_size = sector > 0 ? sector : 512;
    free_adapter.dismiss();
    undo.dismiss();
    return a;
}

int comm_plugin_close(void* h) {
    // The result is taken first because the adapter is freed next, even when the close failed; a
    // failed close cannot be repeated on h.
    const int rc = close_table_handle(ph(h)->table, ph(h)->h);
    os_free(h);
    return rc;
}

int comm_plugin_read(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len) {
    const plug_handle* a = ph(h);
    // Also keeps the subtraction below from wrapping when off lies past the end.
    if (off >= dev->size) return 0;
    // The minimum is taken in 64 bits before narrowing, so a remainder of 4 GiB is not cut to 0.
    // With size 1000, off 900 and len 512, n is 100.
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(len, dev->size - off));
    const int64_t r = table_call(dev, a, [&] {
        return builtin(a->table) ? ops_of(a)->pread(a->h, buf, n, off) : plug_of(a)->kx_disk_plug_pread(a->h, buf, n, off);
    });
    return r < 0 ? fail(dev, a, "comm_plugin_read") : static_cast<int>(r);
}

int comm_plugin_write(bd_dev* dev, void* h, uint64_t off, const void* buf, uint32_t len) {
    const plug_handle* a = ph(h);
    // Other kinds skip the clipping and pass the full length on, even past dev->size.
    if (a->kind == BD_KIND_BDEV) {
        if (off > dev->size) {
            log_error("roffset=%ld > fsize=%ld\n", static_cast<long>(off), static_cast<long>(dev->size));
            return 0;
        }
        len = static_cast<uint32_t>(std::min<uint64_t>(len, dev->size - off));
        // A write starting exactly at the end gets here with len 0 and returns without a log line
        // or a table call.
        if (!len) return 0;
    }
    const int64_t r = table_call(dev, a, [&] {
        return builtin(a->table) ? ops_of(a)->pwrite(a->h, buf, len, off)
                                 : plug_of(a)->kx_disk_plug_pwrite(a->h, buf, len, off);
    });
    return r < 0 ? fail(dev, a, "comm_plugin_write") : static_cast<int>(r);
}

uint64_t comm_plugin_get_size(bd_dev* dev, void*) { return dev->size; }

void* comm_plugin_handle(void* h) { return ph(h)->h; }

int comm_plugin_ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len) {
    const plug_handle* a = ph(h);
    if (code == BD_IOCTL_GET_INFO) {
        if (!buf || len < sizeof(os_file_info_t)) {
            pl_err_set(&dev->err, __FILE__, __LINE__, "comm_plugin_ioctl", VERR_INVALID_PARAMETER, "%s",
                       verr2str(VERR_INVALID_PARAMETER));
            return -1;
        }
        auto* info = static_cast<os_file_info_t*>(buf);
        info->type = a->kind;
        if (builtin(a->table)) {
            // Cleared first so that a table without an info function yields an empty model text.
            memset(info->model, 0, sizeof info->model);
            if (ops_of(a)->info) ops_of(a)->info(a->h, info->model, sizeof info->model, info);
            info->model[sizeof info->model - 1] = '\0';
        }
        return 0;
    }
    if (code == BD_IOCTL_SYNC) {
        const auto sync = builtin(a->table) ? ops_of(a)->sync : plug_of(a)->kx_disk_plug_sync;
        if (!sync) return bd_not_supported_ioctl(dev, h, code, buf, len);
        return table_call(dev, a, [&] { return int64_t{sync(a->h)}; }) < 0 ? fail(dev, a, "comm_plugin_ioctl") : 0;
    }
    return bd_not_supported_ioctl(dev, h, code, buf, len);
}
