// Remote jobs on an open remote file: hashing, byte counts, pattern writes,
// chained reads and writes, and the per-file time-outs. Arguments travel as
// one text of TAB-separated fields, results as text or bytes.
#define LOG_TAG "sdcli"

#include <cstdarg>
#include <cstdio>

#include "libkxsd/sd_cli_comm.h"
#include "libkxsd/sd_client.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/value/str_num.h"
#include "liblog/liblog.h"

namespace {

// Algorithm bits every hashing server knows; higher ones need 1.6.3.
constexpr uint32_t kOldHashBits = 0x3FF;

constexpr blobmsg_policy_t kLenReply[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"len", BLOBMSG_TYPE_INT32}};

unsigned long long fd_of(const kxsd_cli_handle* f) { return static_cast<unsigned long long>(f->fd); }

// A job request whose output is a text: terminated within cap before the
// caller reads it. A missing buffer takes no output.
int job_text(kxsd_cli_handle* f, int cmd, const char* arg, char* out, int cap) {
    kxsd_cli_ctx* c = f->ctx;
    if (!out || cap <= 0) return cli_done(c, cli_ioctl2(c, f->fd, cmd, arg, -1, nullptr, 0, nullptr));
    return cli_done(c, cli_ioctl2_text(c, f->fd, cmd, arg, out, static_cast<size_t>(cap)));
}

// A job request with its argument text formatted here (in platform memory;
// without it the result is a memory error and nothing is sent), its text
// output as job_text.
int job(kxsd_cli_handle* f, int cmd, char* out, int cap, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
int job(kxsd_cli_handle* f, int cmd, char* out, int cap, const char* format, ...) {
    char* arg = nullptr;
    va_list ap;
    va_start(ap, format);
    const int n = os_vasprintf(&arg, format, ap);
    va_end(ap);
    if (n < 0) return cli_done(f->ctx, CLI_RET_NOMEM);
    const int r = job_text(f, cmd, arg, out, cap);
    os_free(arg);
    return r;
}

// The bytes a pattern write reports: decimal digits, at most len. False for
// any other text.
bool written_count(const char* text, uint32_t len, int64_t* out) {
    if (!text[0]) return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > len) return false;
    }
    *out = static_cast<int64_t>(v);
    return true;
}

// The binary output of a chained transfer: its length, or -1.
int chain(kxsd_cli_handle* f, int cmd, const void* list, int list_len, void* out, int cap) {
    int n = 0;
    if (kxsd_cli_ioctl2(f, cmd, list, list_len, out, cap, &n) != 0) return -1;
    return n;
}

}  // namespace

int kxsd_cli_hash_init(kxsd_cli_handle* f, uint32_t algs, uint32_t block, uint32_t worker, const char* saved) {
    kxsd_cli_ctx* c = f->ctx;
    if (!kxsd_cli_ver_at_least(c, CLI_VER_HASH) ||
        ((algs & ~kOldHashBits) && !kxsd_cli_ver_at_least(c, CLI_VER_HASH_BITS)))
        return cli_too_old(c);
    return job(f, CLI_IOCTL2_QHASH_INIT, nullptr, 0, "%llx\t%u\t%u\t%u\t%s", fd_of(f), algs, block, worker,
               saved ? saved : "");
}

int kxsd_cli_hash_cal(kxsd_cli_handle* f, int64_t offset, uint32_t len, char* out, int cap) {
    return job(f, CLI_IOCTL2_QHASH_CAL, out, cap, "%lld\t%u", static_cast<long long>(offset), len);
}

int kxsd_cli_hash_get(kxsd_cli_handle* f, uint32_t alg, void* out, int cap) {
    char arg[16];
    snprintf(arg, sizeof arg, "%u", alg);
    return kxsd_cli_ioctl2(f, CLI_IOCTL2_QHASH_GET, arg, -1, out, out ? cap : 0, nullptr);
}

int kxsd_cli_hash_get2(kxsd_cli_handle* f, char* out, int cap) {
    if (!kxsd_cli_ver_at_least(f->ctx, CLI_VER_HASH_GET2)) return cli_too_old(f->ctx);
    if (!out) return 0;
    return job_text(f, CLI_IOCTL2_QHASH_GET_PSTR, nullptr, out, cap);
}

int kxsd_cli_hash_max(kxsd_cli_handle* f, uint64_t* out) {
    if (!kxsd_cli_ver_at_least(f->ctx, CLI_VER_HASH_BITS)) {
        *out = kOldHashBits;
        return 0;
    }
    char text[256];
    if (job_text(f, CLI_IOCTL2_QHASH_MAX, nullptr, text, sizeof text) != 0) return -1;
    *out = str_ato64x(text);
    return 0;
}

int kxsd_cli_bcount_init(kxsd_cli_handle* f, int32_t word, uint32_t block, int32_t worker, const char* saved) {
    if (!kxsd_cli_ver_at_least(f->ctx, CLI_VER_PWRITEX2)) return cli_too_old(f->ctx);
    return job(f, CLI_IOCTL2_BCOUNT_INIT, nullptr, 0, "%llx\t%d\t%u\t%d\t%s", fd_of(f), word, block, worker,
               saved ? saved : "");
}

int kxsd_cli_bcount_cal(kxsd_cli_handle* f, int64_t offset, uint32_t len, char* out, int cap) {
    return job(f, CLI_IOCTL2_BCOUNT_CAL, out, cap, "%lld\t%u", static_cast<long long>(offset), len);
}

int kxsd_cli_pwritex_init(kxsd_cli_handle* f, uint32_t value, uint32_t block) {
    if (!kxsd_cli_ver_at_least(f->ctx, CLI_VER_PWRITEX2)) return 0;
    return job(f, CLI_IOCTL2_PWRITEX_INIT, nullptr, 0, "%llx\t%u\t%u", fd_of(f), value, block);
}

int64_t kxsd_cli_pwritex(kxsd_cli_handle* f, uint32_t value, uint32_t len, int64_t offset) {
    kxsd_cli_ctx* c = f->ctx;
    if (!kxsd_cli_ver_at_least(c, CLI_VER_PWRITEX)) return cli_too_old(c);
    if (f->wto_pending) {
        kxsd_cli_set_fd_write_timeout(f, c->write_timeout);
        f->wto_pending = 0;
    }
    // A count that is negative, passes the length or is no number answers
    // another request: refused as a bad reply.
    int64_t wrote = 0;
    if (kxsd_cli_ver_at_least(c, CLI_VER_PWRITEX2)) {
        char text[512];
        if (job(f, CLI_IOCTL2_PWRITEX_EXEC, text, sizeof text, "%lld\t%u", static_cast<long long>(offset), len) != 0)
            return -1;
        return written_count(text, len, &wrote) ? wrote : cli_done(c, CLI_RET_DATA);
    }
    int r = cli_begin(c);
    if (r == CLI_RET_OK && (blobmsg_add_u64(&c->req, "fd", static_cast<uint64_t>(f->fd)) != 0 ||
                            blobmsg_add_u32(&c->req, "mode", value) != 0 || blobmsg_add_u32(&c->req, "len", len) != 0 ||
                            blobmsg_add_u64(&c->req, "offset", static_cast<uint64_t>(offset)) != 0))
        r = CLI_RET_NOMEM;
    blob_attr_t* tb[3];
    if (r == CLI_RET_OK) r = cli_call(c, KXP_CMD_PWRITX, kLenReply, 3, tb);
    if (r == CLI_RET_OK && ((wrote = cli_i32(tb[2])) < 0 || static_cast<uint64_t>(wrote) > len)) r = CLI_RET_DATA;
    if (cli_done(c, r) != 0) return -1;
    return wrote;
}

int kxsd_cli_cpread_buf(kxsd_cli_handle* f, const void* list, int list_len, void* out, int cap) {
    return chain(f, CLI_IOCTL2_CHAIN_READ, list, list_len, out, cap);
}

int kxsd_cli_cpwrite_buf(kxsd_cli_handle* f, const void* list, int list_len, void* out, int cap) {
    return chain(f, CLI_IOCTL2_CHAIN_WRITE, list, list_len, out, cap);
}

namespace {

// A per-file time-out (ioctl 10100 or 10105); a failure is only logged here.
int set_fd_timeout(kxsd_cli_handle* f, int code, int ms, const char* what) {
    char text[32];
    snprintf(text, sizeof text, "%d", ms);
    const int r = kxsd_cli_ioctl(f, code, text, -1);
    if (r != 0) log_warn("warn: %s %s\n", what, kxsd_cli_get_last_error(f));
    return r;
}

}  // namespace

int kxsd_cli_set_fd_read_timeout(kxsd_cli_handle* f, int ms) {
    return set_fd_timeout(f, CLI_IOCTL_SET_READ_TIMEOUT, ms, "set_read_timeout");
}

int kxsd_cli_set_fd_write_timeout(kxsd_cli_handle* f, int ms) {
    return set_fd_timeout(f, CLI_IOCTL_SET_WRITE_TIMEOUT, ms, "set_write_timeout");
}
