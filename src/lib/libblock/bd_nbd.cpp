// The "nbd" back end: an export named by an "nbd://" URL, through the NBD
// client. Devices are fixed-size (kind 6) with 512-byte sectors.
//
// A server answers a write once it has it; it is on the server's disk once
// a flush answered. The close flushes (where the export offers it) and
// answers whether that flush answered, so a close that answers 0 left every
// write it followed on the server; a sync that failed makes the close fail
// too, since what that sync was for may be lost whatever a later flush
// says.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libnbd/nbdcli.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"

namespace {

struct bd_nbd_handle {
    nbdcli_ctx* cli;  // first, as every handle bd_nbd_read and its kin take
    bd_dev* dev;      // the device, whose record the close fills
    bool lost;        // a sync failed: lost_err says how, and the close fails
    pl_err_t lost_err;
};

nbdcli_ctx* cli_of(void* h) { return *static_cast<nbdcli_ctx**>(h); }

// bd_read_span for an export, which always has the size its server gave:
// an empty one has no bytes at all (the span takes a size of 0 as unknown).
uint32_t export_span(const bd_dev* dev, uint64_t off, uint32_t len, uint32_t* fetch) {
    *fetch = 0;
    return dev->size == 0 ? 0 : bd_read_span(dev, off, len, fetch);
}

int bdrv_nbd_probe(const char* path, os_file_flag_t, void*) {
    return strncasecmp(path, "nbd://", 6) == 0 ? 0 : -1;
}

void* bdrv_nbd_open(const char* url, bd_open_args* args) {
    bd_dev* dev = args->dev;
    nbdcli_ctx* cli = nbdcli_connect2(url, args->flags, args->stop, &dev->err);
    if (!cli) return nullptr;
    auto* h = static_cast<bd_nbd_handle*>(os_malloc0(sizeof(bd_nbd_handle)));
    if (!h) {
        PL_ERR_SET(&dev->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        nbdcli_close(cli);
        return nullptr;
    }
    h->cli = cli;
    h->dev = dev;
    bd_nbd_fill_dev(dev, cli);
    return h;
}

// Flushes, disconnects and frees: 0 once every write the device answered
// is on the server; -1 with the reason in the device's record.
int bdrv_nbd_close(void* h) {
    if (!h) return -1;
    auto* n = static_cast<bd_nbd_handle*>(h);
    int rc = nbdcli_close_errp(n->cli, &n->dev->err);
    if (rc == 0 && n->lost) {
        pl_err_copy(&n->dev->err, &n->lost_err);
        rc = -1;
    }
    os_free(h);
    return rc;
}

int bdrv_nbd_ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len) {
    if (code != BD_IOCTL_SYNC) return bd_nbd_ioctl(dev, h, code, buf, len);
    auto* n = static_cast<bd_nbd_handle*>(h);
    if (n->lost) {  // what it was to make durable stays in doubt
        pl_err_copy(&dev->err, &n->lost_err);
        return -1;
    }
    if (nbdcli_flush_errp(n->cli, &dev->err) == 0) return 0;
    pl_err_copy(&n->lost_err, &dev->err);
    n->lost = true;
    return -1;
}

constexpr bd_driver kNbdDriver = {
    .id = BD_DRV_NBD,
    .name = "nbd",
    .bdrv_probe = bdrv_nbd_probe,
    .bdrv_open = bdrv_nbd_open,
    .bdrv_close = bdrv_nbd_close,
    .bdrv_read = bd_nbd_read,
    .bdrv_write = bd_nbd_write,
    .bdrv_size = bd_nbd_size,
    .bdrv_ioctl = bdrv_nbd_ioctl,
    .reach = BD_REACH_NETWORK,
};

}  // namespace

void bd_nbd_fill_dev(bd_dev* dev, const nbdcli_ctx* cli) {
    if (dev->sector_size == 0) dev->sector_size = nbdcli_get_sector_size(cli);
    dev->size = nbdcli_get_size(cli);
    dev->kind = BD_KIND_BDEV;
}

// The layer moves whole sectors, and the last sector of an export whose
// size is not a whole number of them reaches past its end, where a server
// refuses every byte: only the bytes inside the export travel. A read gives
// zeros after the end; a write may carry there only those zeros (what the
// layer's read-modify-write of the last sector puts back), anything else
// past the end is refused before a byte is sent.
int bd_nbd_read(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len) {
    uint32_t fetch = 0;
    const uint32_t count = export_span(dev, off, len, &fetch);
    if (!count) return 0;
    if (fetch && nbdcli_read(cli_of(h), buf, fetch, off, &dev->err) < 0) return -1;
    return bd_read_span_done(static_cast<uint8_t*>(buf), fetch, count, fetch);
}

int bd_nbd_write(bd_dev* dev, void* h, uint64_t off, const void* buf, uint32_t len) {
    uint32_t fetch = 0;
    const uint32_t count = export_span(dev, off, len, &fetch);
    const auto* p = static_cast<const uint8_t*>(buf);
    if (count < len || std::any_of(p + fetch, p + len, [](uint8_t b) { return b != 0; })) {
        PL_ERR_SET(&dev->err, VERR_DISK_FULL, "write past the end of the export: offset=%llu len=%u size=%llu",
                   static_cast<unsigned long long>(off), len, static_cast<unsigned long long>(dev->size));
        return -1;
    }
    if (fetch && nbdcli_write(cli_of(h), buf, fetch, off, &dev->err) < 0) return -1;
    return static_cast<int>(len);
}

uint64_t bd_nbd_size(bd_dev*, void* h) { return nbdcli_get_size(cli_of(h)); }

int bd_nbd_ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len) {
    nbdcli_ctx* cli = cli_of(h);
    switch (code) {
    case BD_IOCTL_SYNC:
        return nbdcli_flush_errp(cli, &dev->err);
    case BD_IOCTL_TRUNCATE: {
        // An export has the size its server gives it: only that size is kept.
        uint64_t size = 0;
        if (buf) memcpy(&size, buf, sizeof size);
        if (buf && size == nbdcli_get_size(cli)) return 0;
        return bd_not_supported_ioctl(dev, h, code, buf, len);
    }
    case BD_IOCTL_GET_INFO:
        if (!buf) return bd_not_supported_ioctl(dev, h, code, buf, len);
        static_cast<os_file_info_t*>(buf)->type = dev->kind;
        static_cast<os_file_info_t*>(buf)->size = nbdcli_get_size(cli);
        return 0;
    default:
        return bd_not_supported_ioctl(dev, h, code, buf, len);
    }
}

const bd_driver* bdrv_nbd_init() { return &kNbdDriver; }
