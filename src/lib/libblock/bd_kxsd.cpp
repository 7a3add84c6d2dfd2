// The "kxsd" back end: a file, disk or image on another kxsd server, named
// by a "kxp://" or "kxps://" URL, as a device. One client connection and one
// remote file per device; transfers (plain and stored-form), the size and the
// block control codes become client calls, and hashing, byte counts, pattern
// writes and chained transfers run on the remote server.
//
// The driver keeps the position: the layer passes -1 for the file's own
// position and moves it with the position codes. A device opens no local
// path, so a caller's path check has nothing to judge here (a saved-session
// reference is judged by the layer before the open).
//
// Calls on one device must not overlap: its connection carries one request
// at a time. Two devices never share a connection.
//
// The connection is made on behalf of the caller whose check carries an
// owner (a session of this daemon): its socket is marked with it, so that
// when the URL leads back to this daemon the session the connection opens
// there counts as the caller's, not as the account the daemon runs as.
#define LOG_TAG "block2"
#include <algorithm>
#include <climits>
#include <cstring>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/bd_job.h"
#include "libblock/c_seek.h"
#include "libkxsd/sd_client.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_scope.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_url.h"
#include "libpal/string/url_query.h"

namespace {

constexpr size_t kPathMax = 4096;  // the path part on the server, at most 4095 characters
constexpr uint64_t kPos = UINT64_MAX;

struct kxsd_dev {
    kxsd_cli_ctx* cli;
    kxsd_cli_handle* file;
    os_file_info_t info;  // the server's record at open (type and info text)
};

kxsd_dev* dev_of(void* h) { return static_cast<kxsd_dev*>(h); }
kxsd_cli_handle* file_of(void* h) { return dev_of(h)->file; }

int fail(bd_dev* dev, int eno) {
    pl_err_set(&dev->err, __FILE__, __LINE__, "bdrv_kxsd_ioctl", eno, "%s", verr2str(eno));
    return -1;
}

// A client count as a driver result: -1 stays -1.
int count(int64_t n) { return n < 0 ? -1 : static_cast<int>(n); }

int zero_or_fail(int rc) { return rc < 0 ? -1 : 0; }

// A record length or capacity as the client's int; false when it does not fit.
bool fits_int(uint64_t n) { return n <= static_cast<uint64_t>(INT_MAX); }

template <class T>
T record(const void* buf) {
    T v;
    memcpy(&v, buf, sizeof v);
    return v;
}

template <class T>
int put(void* buf, T v) {
    memcpy(buf, &v, sizeof v);
    return 0;
}

int bdrv_kxsd_probe(const char* path, os_file_flag_t, void*) {
    return strncmp(path, "kxp://", 6) == 0 || strncmp(path, "kxps://", 7) == 0 ? 0 : 1;
}

// The server's record of the opened file; the device takes its size, kind
// and (when it has none) sector size. A sector size the layer cannot work
// with is no device.
int take_info(bd_dev* dev, kxsd_dev* d) {
    if (kxsd_cli_ioctl(d->file, OS_FILE_GET_INFO, &d->info, sizeof d->info) != 0) {
        log_debug("kxsd_cli_ioctl get_info error: %s\n", kxsd_cli_get_last_error(d->cli));
        return -1;
    }
    if (!bd_is_valid_sector_size(static_cast<int>(d->info.sector_size))) {
        log_debug("sector_bytes=%u error\n", d->info.sector_size);
        PL_ERR_SET(&dev->err, VERR_NET_PROTOCOL, "the server's sector size %u is not one of %s",
                   d->info.sector_size, bd_sector_size_list());
        return -1;
    }
    if (dev->sector_size == 0) dev->sector_size = static_cast<int32_t>(d->info.sector_size);
    dev->size = d->info.size;
    dev->kind = d->info.type & 0xff;
    dev->drv_keeps_pos = 1;
    dev->zpack = d->cli->pack.id;
    return 0;
}

void* bdrv_kxsd_open(const char* url, bd_open_args* args) {
    bd_dev* dev = args->dev;
    char safe[PL_URL_MAX];
    url_safe_fmt(url, safe);
    // The layer took "write_timeout" out of the URL; the connection needs it.
    char conn_url[PL_URL_MAX];
    if (strlen(url) >= sizeof conn_url) {
        PL_ERR_SET(&dev->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    memcpy(conn_url, url, strlen(url) + 1);
    url_set_query_int(conn_url, "write_timeout", args->write_timeout, set_not_exist);
    auto* d = static_cast<kxsd_dev*>(os_malloc0(sizeof(kxsd_dev)));
    if (!d) {
        PL_ERR_SET(&dev->err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    // A server that is this daemon itself counts the connection as the
    // caller's (the check's owner), not as the account the daemon runs as.
    // Whatever fails from here (memory too), nothing stays open on either
    // side; the connection tells the server. The reason stays the
    // device's: the release's own requests would overwrite it.
    pl_scope_exit undo([&] {
        pl_err_t reason;
        pl_err_copy(&reason, &dev->err);
        if (d->file) kxsd_cli_close(d->file);
        if (d->cli) kxsd_cli_exit(d->cli);
        os_free(d);
        pl_err_copy(&dev->err, &reason);
    });
    d->cli = kxsd_cli_connect_for(conn_url, args->stop, args->check ? args->check->owner : 0, &dev->err);
    explicit_bzero(conn_url, sizeof conn_url);
    if (!d->cli) {
        log_debug("kxsd_cli_connect [%s] failed\n", safe);
        return nullptr;
    }
    char path[kPathMax];
    if (url_get_path(url, path, sizeof path) != 0) {
        log_debug("url_get_path [%s] failed\n", safe);
        PL_ERR_SET(&dev->err, VERR_INVALID_NAME, "%s", verr2str(VERR_INVALID_NAME));
    } else if (!(d->file = kxsd_cli_open(d->cli, path, args->flags))) {
        log_debug("kxsd_cli_open [%s] oflag=0x%x error: %s\n", safe, static_cast<unsigned>(args->flags),
                  kxsd_cli_get_last_error(d->cli));
    } else if (take_info(dev, d) == 0) {
        undo.dismiss();
        return d;
    }
    return nullptr;
}

// The server's answer to the close is the device's (the connection records
// it in the device's error record): its failure stays there past the
// connection's end.
int bdrv_kxsd_close(void* h) {
    kxsd_dev* d = dev_of(h);
    const int rc = kxsd_cli_close(d->file) < 0 ? -1 : 0;
    pl_err_t* errp = d->cli->errp;
    pl_err_t reason;
    pl_err_copy(&reason, errp);
    kxsd_cli_exit(d->cli);
    if (rc < 0) pl_err_copy(errp, &reason);
    os_free(d);
    return rc;
}

int bdrv_kxsd_read(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len) {
    if (!fits_int(len)) return fail(dev, VERR_INVALID_PARAMETER);
    return count(kxsd_cli_pread(file_of(h), buf, len, off));
}

int bdrv_kxsd_write(bd_dev* dev, void* h, uint64_t off, const void* buf, uint32_t len) {
    if (!fits_int(len)) return fail(dev, VERR_INVALID_PARAMETER);
    return count(kxsd_cli_pwrite(file_of(h), buf, len, off));
}

// arg: out u32 packed length (may be NULL; 0: the bytes came plain). buf
// holds len bytes: a packed form longer than that arrives unpacked.
int bdrv_kxsd_readz(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len, void* arg) {
    if (!fits_int(len)) return fail(dev, VERR_INVALID_PARAMETER);
    uint32_t plen = 0;
    const int64_t n = kxsd_cli_preadz(file_of(h), buf, len, &plen, off);
    if (n >= 0 && arg) put(arg, plen);
    return count(n);
}

// arg: in u32 packed length; NULL or 0: the bytes are not packed.
int bdrv_kxsd_writez(bd_dev* dev, void* h, uint64_t off, const void* buf, uint32_t len, void* arg) {
    const uint32_t plen = arg ? record<uint32_t>(arg) : 0;
    if (plen == 0) return bdrv_kxsd_write(dev, h, off, buf, len);
    if (!fits_int(len)) return fail(dev, VERR_INVALID_PARAMETER);
    return count(kxsd_cli_pwritez(file_of(h), buf, len, plen, off));
}

uint64_t bdrv_kxsd_size(bd_dev*, void* h) { return static_cast<uint64_t>(kxsd_cli_fsize(file_of(h))); }

// ---- control codes

int seek_to(kxsd_cli_handle* f, uint64_t pos) { return kxsd_cli_lseek(f, static_cast<int64_t>(pos), 0) < 0 ? -1 : 0; }

int seek(kxsd_cli_handle* f, void* buf) {
    auto rec = record<bd_seek_rec>(buf);
    const int64_t r = kxsd_cli_lseek(f, static_cast<int64_t>(rec.offset), static_cast<int>(rec.whence));
    if (r < 0) return -1;
    rec.result = static_cast<uint64_t>(r);
    return put(buf, rec);
}

int chain(bd_dev* dev, kxsd_cli_handle* f, int code, const void* buf) {
    const auto rec = record<bd_chain_rec>(buf);
    if (!fits_int(rec.list_len)) return fail(dev, VERR_INVALID_PARAMETER);
    const int cap = static_cast<int>(std::min<uint64_t>(rec.out_size, INT_MAX));
    const int list_len = static_cast<int>(rec.list_len);
    return code == BD_IOCTL_CPREAD_BUF ? kxsd_cli_cpread_buf(f, rec.list, list_len, rec.out, cap)
                                       : kxsd_cli_cpwrite_buf(f, rec.list, list_len, rec.out, cap);
}

// The offset is window-relative: the server writes at the device offset,
// and never past the end of a partition window.
int pattern_write(bd_dev* dev, kxsd_cli_handle* f, const void* buf) {
    const auto rec = record<bd_pwritex_rec>(buf);
    uint32_t len = rec.len;
    if (rec.offset == kPos || !fits_int(len)) return fail(dev, VERR_INVALID_PARAMETER);
    if (dev->vol_idx) {
        if (rec.offset > dev->vol_size) return fail(dev, VERR_EOF);
        len = static_cast<uint32_t>(std::min<uint64_t>(len, dev->vol_size - rec.offset));
    }
    const uint64_t abs = bd_to_abs_offset(dev, rec.offset);
    if (abs > static_cast<uint64_t>(INT64_MAX)) return fail(dev, VERR_INVALID_PARAMETER);
    return count(kxsd_cli_pwritex(f, rec.word, len, static_cast<int64_t>(abs)));
}

int hash_open(bd_dev* dev, kxsd_cli_handle* f, const void* buf) {
    const auto* req = static_cast<const bd_hash_req*>(buf);
    if (!memchr(req->text, 0, sizeof req->text)) return fail(dev, VERR_INVALID_PARAMETER);
    return zero_or_fail(kxsd_cli_hash_init(f, req->algo, req->block_len, req->parallel, req->text));
}

int count_open(bd_dev* dev, kxsd_cli_handle* f, const void* buf) {
    const auto* req = static_cast<const bd_count_req*>(buf);
    if (!memchr(req->text, 0, sizeof req->text)) return fail(dev, VERR_INVALID_PARAMETER);
    return zero_or_fail(kxsd_cli_bcount_init(f, static_cast<int32_t>(req->word), req->block_len,
                                             static_cast<int32_t>(req->parallel), req->text));
}

int range_job(bd_dev* dev, kxsd_cli_handle* f, int code, const void* buf) {
    const auto rec = record<bd_job_cal_rec>(buf);
    if (rec.offset > static_cast<uint64_t>(INT64_MAX)) return fail(dev, VERR_INVALID_PARAMETER);
    const auto off = static_cast<int64_t>(rec.offset);
    const int cap = static_cast<int>(std::min<uint32_t>(rec.size, INT_MAX));
    return zero_or_fail(code == BD_IOCTL_HASH_CAL ? kxsd_cli_hash_cal(f, off, rec.len, rec.out, cap)
                                                  : kxsd_cli_bcount_cal(f, off, rec.len, rec.out, cap));
}

int hash_result(kxsd_cli_handle* f, int code, const void* buf) {
    const auto rec = record<bd_hash_get_rec>(buf);
    const int cap = static_cast<int>(std::min<uint32_t>(rec.size, INT_MAX));
    if (code == BD_IOCTL_HASH_GET) return zero_or_fail(kxsd_cli_hash_get(f, rec.algo, rec.out, cap));
    return zero_or_fail(kxsd_cli_hash_get2(f, static_cast<char*>(rec.out), cap));
}

// Type and info text from the record kept at open; size and offset from the
// server now (one "finfo" answers both).
int get_info(bd_dev* dev, kxsd_dev* d, void* buf, uint32_t len) {
    if (len < sizeof(os_file_info_t)) return fail(dev, VERR_INVALID_PARAMETER);
    os_file_info_t now;
    if (kxsd_cli_ioctl(d->file, OS_FILE_GET_INFO, &now, sizeof now) != 0) return -1;
    os_file_info_t info = d->info;
    info.size = now.size;
    info.offset = now.offset;
    return put(buf, info);
}

int hash_max(kxsd_cli_handle* f, void* buf) {
    uint64_t mask = 0;
    if (kxsd_cli_hash_max(f, &mask) != 0) return -1;
    return put(buf, mask);
}

// The codes this driver serves; all but sync and finish read or write a
// record (code 24's output buffer may be none, not its record).
constexpr int kServed[] = {BD_IOCTL_SYNC,         BD_IOCTL_SET_OFFSET,  BD_IOCTL_SEEK,        BD_IOCTL_TRUNCATE,
                           BD_IOCTL_FINISH,       BD_IOCTL_GET_BLOCK_LEN, BD_IOCTL_HAS_ARGS,  BD_IOCTL_CPREAD_BUF,
                           BD_IOCTL_CPWRITE_BUF,  BD_IOCTL_PWRITEX,     BD_IOCTL_HASH_OPEN,   BD_IOCTL_HASH_CAL,
                           BD_IOCTL_HASH_GET,     BD_IOCTL_HASH_CLOSE,  BD_IOCTL_COUNT_OPEN,  BD_IOCTL_COUNT_CAL,
                           BD_IOCTL_PWRITEX_INIT, BD_IOCTL_HASH_MAX,    BD_IOCTL_GET_INFO,    BD_IOCTL_SET_READ_TIMEOUT,
                           BD_IOCTL_SET_WRITE_TIMEOUT};

bool takes_record(int code) {
    return code != BD_IOCTL_SYNC && code != BD_IOCTL_FINISH && std::ranges::find(kServed, code) != std::end(kServed);
}

int bdrv_kxsd_ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len) {
    kxsd_cli_handle* f = file_of(h);
    if (takes_record(code) && !buf) return fail(dev, VERR_INVALID_PARAMETER);
    switch (code) {
    case BD_IOCTL_SYNC:
        return zero_or_fail(kxsd_cli_fsync(f));
    case BD_IOCTL_SET_OFFSET:
        return seek_to(f, record<uint64_t>(buf));
    case BD_IOCTL_SEEK:
        return seek(f, buf);
    case BD_IOCTL_TRUNCATE:
        return zero_or_fail(kxsd_cli_ftruncate(f, record<uint64_t>(buf)));
    case BD_IOCTL_FINISH:
        return 0;
    case BD_IOCTL_GET_BLOCK_LEN:
        return put(buf, static_cast<int32_t>(kxsd_cli_get_block_size(f)));
    case BD_IOCTL_HAS_ARGS:
        return put(buf, static_cast<int32_t>(kxsd_cli_has_args(f)));
    case BD_IOCTL_CPREAD_BUF:
    case BD_IOCTL_CPWRITE_BUF:
        return chain(dev, f, code, buf);
    case BD_IOCTL_PWRITEX:
        return pattern_write(dev, f, buf);
    case BD_IOCTL_HASH_OPEN:
        return hash_open(dev, f, buf);
    case BD_IOCTL_HASH_CAL:
    case BD_IOCTL_COUNT_CAL:
        return range_job(dev, f, code, buf);
    case BD_IOCTL_HASH_GET:
    case BD_IOCTL_HASH_CLOSE:
        return hash_result(f, code, buf);
    case BD_IOCTL_COUNT_OPEN:
        return count_open(dev, f, buf);
    case BD_IOCTL_PWRITEX_INIT: {
        const auto rec = record<bd_pwritex_init_rec>(buf);
        return zero_or_fail(kxsd_cli_pwritex_init(f, rec.value, rec.block_len));
    }
    case BD_IOCTL_HASH_MAX:
        return hash_max(f, buf);
    case BD_IOCTL_GET_INFO:
        return get_info(dev, dev_of(h), buf, len);
    case BD_IOCTL_SET_READ_TIMEOUT:  // a session's time-outs reach the remote file
        return zero_or_fail(kxsd_cli_set_fd_read_timeout(f, static_cast<int>(record<uint32_t>(buf))));
    case BD_IOCTL_SET_WRITE_TIMEOUT:
        return zero_or_fail(kxsd_cli_set_fd_write_timeout(f, static_cast<int>(record<uint32_t>(buf))));
    default:
        fail(dev, VERR_NOT_SUPPORTED);
        log_error("invliad cmd_code=%d\n", code);
        return -1;
    }
}

constexpr bd_driver k_driver = {
    .id = BD_DRV_KXSD,
    .name = "kxsd",
    .bdrv_probe = bdrv_kxsd_probe,
    .bdrv_open = bdrv_kxsd_open,
    .bdrv_close = bdrv_kxsd_close,
    .bdrv_read = bdrv_kxsd_read,
    .bdrv_readz = bdrv_kxsd_readz,
    .bdrv_write = bdrv_kxsd_write,
    .bdrv_writez = bdrv_kxsd_writez,
    .bdrv_size = bdrv_kxsd_size,
    .bdrv_ioctl = bdrv_kxsd_ioctl,
    .reach = BD_REACH_NETWORK,
};

}  // namespace

const bd_driver* bdrv_kxsd_init() {
    kxsd_cli_init();
    return &k_driver;
}

int bdrv_kxsd_exit() {
    kxsd_cli_uninit();
    return 0;
}
