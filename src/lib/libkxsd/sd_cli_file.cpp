// Remote files and directories: opening and closing, transfers cut into
// pieces of the connection's block size and packed by its codec, handle
// control, status replies and directory listings.
#define LOG_TAG "sdcli"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "libkxsd/sd_cli_comm.h"
#include "libkxsd/sd_client.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_stat.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "libpal/value/tsv.h"
#include "liblog/liblog.h"

namespace {

// Each policy table fixes the meaning of the tb indexes: entry i of the table fills tb[i]. The
// first two entries have to stay errno and errno_str, because cli_blobmsg_parse treats those
// positions specially, so a request's own fields start at tb[2].
constexpr blobmsg_policy_t kErrno[] = {{"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}};
constexpr blobmsg_policy_t kFdReply[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"fd", BLOBMSG_TYPE_INT64}};
// The plain read takes its byte count from unpacking "data" and never looks at "len";
// kxsd_cli_preadz reads "len", since it may hand the data on still packed. Nothing here reads
// "flags".
constexpr blobmsg_policy_t kReadReply[] = {{"errno", BLOBMSG_TYPE_INT32},
                                           {"errno_str", BLOBMSG_TYPE_STRING},
                                           {"len", BLOBMSG_TYPE_INT32},
                                           {"flags", BLOBMSG_TYPE_INT32},
                                           {"data", BLOBMSG_TYPE_BINARY}};
constexpr blobmsg_policy_t kLenReply[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"len", BLOBMSG_TYPE_INT32}};
constexpr blobmsg_policy_t kSeekReply[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"offset", BLOBMSG_TYPE_INT64}};
constexpr blobmsg_policy_t kFinfoReply[] = {{"errno", BLOBMSG_TYPE_INT32},  {"errno_str", BLOBMSG_TYPE_STRING},
                                            {"type", BLOBMSG_TYPE_INT32},   {"len", BLOBMSG_TYPE_INT64},
                                            {"offset", BLOBMSG_TYPE_INT64}, {"sector_bytes", BLOBMSG_TYPE_INT32},
                                            {"info", BLOBMSG_TYPE_STRING}};
// The status reply: 10 fields, or all 19 with the second form.
constexpr blobmsg_policy_t kStatReply[] = {{"errno", BLOBMSG_TYPE_INT32},
                                           {"errno_str", BLOBMSG_TYPE_STRING},
                                           {"type", BLOBMSG_TYPE_INT32},
                                           {"attrib_mode", BLOBMSG_TYPE_INT32},
                                           {"uid", BLOBMSG_TYPE_INT32},
                                           {"gid", BLOBMSG_TYPE_INT32},
                                           {"len", BLOBMSG_TYPE_INT64},
                                           {"time_access", BLOBMSG_TYPE_INT64},
                                           {"time_write", BLOBMSG_TYPE_INT64},
                                           {"time_create", BLOBMSG_TYPE_INT64},
                                           {"time_access_ns", BLOBMSG_TYPE_INT32},
                                           {"time_write_ns", BLOBMSG_TYPE_INT32},
                                           {"time_create_ns", BLOBMSG_TYPE_INT32},
                                           {"st_nlink", BLOBMSG_TYPE_INT64},
                                           {"st_dev", BLOBMSG_TYPE_INT64},
                                           {"st_rdev", BLOBMSG_TYPE_INT64},
                                           {"st_ino", BLOBMSG_TYPE_INT64},
                                           {"st_blksize", BLOBMSG_TYPE_INT64},
                                           {"st_blocks", BLOBMSG_TYPE_INT64}};
// The same two numbers also count the columns of a listing row, with a different make-up. A status
// reply of 10 is the errno pair plus 8 values; a row of 10 is 8 numbers plus name and link.
// Likewise 19 is 2 + 17 in a reply and 17 + 2 in a row.
constexpr int kStatShort = 10;
constexpr int kStatLong = 19;
constexpr blobmsg_policy_t kReaddirReply[] = {{"errno", BLOBMSG_TYPE_INT32},
                                              {"errno_str", BLOBMSG_TYPE_STRING},
                                              {"len", BLOBMSG_TYPE_INT32},
                                              {"data", BLOBMSG_TYPE_BINARY}};

// Stands for "no offset given". An offset of all one bits passed by a caller therefore means the
// handle's current position, not a place in the file.
constexpr uint64_t kAtPosition = UINT64_MAX;
constexpr int kZzMax = 4096;

bool add_fd(kxsd_cli_ctx* c, int64_t fd) { return blobmsg_add_u64(&c->req, "fd", static_cast<uint64_t>(fd)) == 0; }

// The piece size: the measured block size (64 KiB before one is known).
uint32_t piece_size(const kxsd_cli_ctx* c) { return c->bs > 0 ? static_cast<uint32_t>(c->bs) : 0x10000u; }

// Builds the local handle before the open request goes out, so that the request can store the
// remote descriptor straight into f->fd. Zeroed memory gives position 0. The path copy is never
// NULL, a NULL path being kept as an empty text. Nothing is listed in c->files yet; finish_open
// does that.
kxsd_cli_handle* new_file(kxsd_cli_ctx* c, const char* path, int32_t mode) {
    auto* f = static_cast<kxsd_cli_handle*>(os_malloc0(sizeof(kxsd_cli_handle)));
    if (!f) return nullptr;
    f->kind = KXSD_CLI_KIND_FILE;
    f->ctx = c;
    f->path = os_strdup(path ? path : "");
    f->mode = mode;
    // Only connections to Windows servers owe the time-out requests. They are put off until the
    // first read or write of the handle instead of being sent with the open.
    f->rto_pending = f->wto_pending = c->is_windows;
    if (!f->path) {
        os_free(f);
        return nullptr;
    }
    return f;
}

// Records the open's result: the listed handle, or NULL (freed).
kxsd_cli_handle* finish_open(kxsd_cli_ctx* c, kxsd_cli_handle* f, int r) {
    // The handle joins the connection's list only after a successful open. A failure to list it
    // turns the result into CLI_RET_NOMEM, which is then recorded and frees the handle like a
    // failed open.
    if (r == CLI_RET_OK && ptr_vector_add(&c->files, f) != 0) r = CLI_RET_NOMEM;
    kxsd_cli_set_last_error(c, r);
    if (r == CLI_RET_OK) return f;
    cli_file_free(f);
    return nullptr;
}

// The request in c->req answered with "fd".
int call_fd(kxsd_cli_ctx* c, int code, int64_t* fd) {
    blob_attr_t* tb[3];
    const int r = cli_call(c, code, kFdReply, 3, tb);
    if (r == CLI_RET_DATA) log_error("parse data error\n");
    // The descriptor is written on success only; after a refusal or a bad reply the caller's value
    // is untouched.
    if (r == CLI_RET_OK) *fd = cli_i64(tb[2]);
    return r;
}

// A list of NUL-separated names ended by two NULs as the escaped text an
// open sends: CLI_RET_UNKNOWN for an empty list; CLI_RET_NAME_LONG when the
// list has no end within kZzMax * 2 bytes or its text passes kZzMax - 1
// characters (it is measured before it is written).
int escape_name_list(const char* list, char (&out)[kZzMax]) {
    // A NULL list counts as empty. The scan is bounded at 8192 bytes, so a list without its double
    // NUL is not followed further.
    const long n = list ? str_zz_len(list, kZzMax * 2) : 0;
    if (n == 0) return CLI_RET_UNKNOWN;
    // The test for a negative n comes first, as n is cast to an unsigned size right after. The + 2
    // takes in the two closing NULs. The call with a NULL output only measures, and its result
    // includes the terminator: 4096 still fits the buffer, 4097 does not.
    if (n < 0 || str_escape_tab_imp(list, static_cast<size_t>(n) + 2, nullptr, 0) > kZzMax) {
        log_error("the name list does not fit %d characters escaped\n", kZzMax - 1);
        return CLI_RET_NAME_LONG;
    }
    str_escape_tab_zz_buf(list, kZzMax * 2, out, sizeof out);
    return CLI_RET_OK;
}

int cli_open(kxsd_cli_ctx* c, const char* path, uint32_t flags, int64_t* fd) {
    log_verb("%s mode=%d\n", (flags & NAME_ZZ_END) ? "(name list)" : url_safe_text(path).text,
             static_cast<int32_t>(flags));
    // Declared outside the branch because path may point into it until the request has been built
    // below.
    char zz[kZzMax];
    if (flags & NAME_ZZ_END) {
        if (int r = escape_name_list(path, zz)) return r;
        path = zz;
    }
    if (int r = cli_begin(c)) return r;
    // The flags go through a signed 32-bit value, so bit 31 is extended into the upper half of the
    // 64-bit field: 0x80000001 travels as 0xFFFFFFFF80000001, while 0x00000001 stays as it is. A
    // direct cast to 64 bits would change what the server receives.
    if (blobmsg_add_string(&c->req, "path", path) != 0 ||
        blobmsg_add_u64(&c->req, "mode", static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(flags)))) != 0)
        return CLI_RET_NOMEM;
    return call_fd(c, KXP_CMD_OPEN, fd);
}

// Unlike cli_open, this form sends flag and mode as two separate 32-bit fields, without sign
// extension.
int cli_open2(kxsd_cli_ctx* c, const char* path, int32_t flag, int32_t mode, int64_t* fd) {
    if (int r = cli_begin(c)) return r;
    if (blobmsg_add_string(&c->req, "path", path) != 0 ||
        blobmsg_add_u32(&c->req, "flag", static_cast<uint32_t>(flag)) != 0 ||
        blobmsg_add_u32(&c->req, "mode", static_cast<uint32_t>(mode)) != 0)
        return CLI_RET_NOMEM;
    return call_fd(c, KXP_CMD_OPEN2, fd);
}

int cli_wopen(kxsd_cli_ctx* c, const char* path, uint32_t access, uint32_t share, uint32_t disposition,
              uint32_t attributes, int64_t* fd) {
    if (int r = cli_begin(c)) return r;
    // The field "sec_attrib" is always sent empty and "temp_handle" always as 0; neither can be
    // set by a caller.
    if (blobmsg_add_string(&c->req, "path", path) != 0 || blobmsg_add_u32(&c->req, "desire_access", access) != 0 ||
        blobmsg_add_u32(&c->req, "share_mode", share) != 0 || blobmsg_add_string(&c->req, "sec_attrib", "") != 0 ||
        blobmsg_add_u32(&c->req, "creat_disp", disposition) != 0 ||
        blobmsg_add_u32(&c->req, "flag_attrib", attributes) != 0 || blobmsg_add_u64(&c->req, "temp_handle", 0) != 0)
        return CLI_RET_NOMEM;
    return call_fd(c, KXP_CMD_WOPEN, fd);
}

// The request of a file operation with "fd" first; 0 or CLI_RET_NOMEM.
int begin_fd(kxsd_cli_ctx* c, int64_t fd) {
    // cli_begin restarts the shared request body c->req, so whatever was being built there is
    // lost. A request has to be built and sent before another one is begun on the same connection.
    if (int r = cli_begin(c)) return r;
    return add_fd(c, fd) ? CLI_RET_OK : CLI_RET_NOMEM;
}

// Sends the pending read time-out (connections to servers before 1.8.16
// on Windows): 0, or -1 with the flag left set.
int send_read_timeout(kxsd_cli_handle* f) {
    kxsd_cli_ctx* c = f->ctx;
    // Nothing is sent when the time-outs already went out at connect (has_gconf). The flag then
    // stays set, which is harmless because this test comes first on each read.
    if (!f->rto_pending || c->has_gconf) return 0;
    // The server is given 1000 less than the client's own read time-out. On failure the flag stays
    // set, so the read fails now and the next one tries again.
    if (kxsd_cli_set_fd_read_timeout(f, c->read_timeout - 1000) != 0) return -1;
    f->rto_pending = 0;
    return 0;
}

void send_write_timeout(kxsd_cli_handle* f) {
    if (!f->wto_pending) return;
    // The result is not looked at, and the flag is cleared either way: a write goes ahead even if
    // the server refused the time-out, and the request is not repeated.
    kxsd_cli_set_fd_write_timeout(f, f->ctx->write_timeout);
    f->wto_pending = 0;
}

// The position of a transfer at an offset: a seek first where the server
// has no positional requests. 0 or -1.
int place(kxsd_cli_handle* f, uint64_t offset) {
    // Without an offset nothing is sent, and the transfer continues where the server's own file
    // position stands.
    if (offset == kAtPosition) return 0;
    // The seek is an exchange of its own and restarts c->req, so this has to run before the
    // transfer's request is begun. With positional requests only f->pos is set, and that value
    // travels with each piece.
    if (!f->ctx->has_pread && kxsd_cli_lseek(f, static_cast<int64_t>(offset), 0) < 0) return -1;
    f->pos = offset;
    return 0;
}

// One "read" or "pread": the reply's fields in tb.
int read_request(kxsd_cli_ctx* c, const kxsd_cli_handle* f, bool at, uint32_t piece, blob_attr_t** tb) {
    if (int r = begin_fd(c, f->fd)) return r;
    // The offset sent is f->pos, not an argument. place must have set it for the first piece, and
    // transfer moves it on after each one.
    if (blobmsg_add_u32(&c->req, "len", piece) != 0 || (at && blobmsg_add_u64(&c->req, "offset", f->pos) != 0))
        return CLI_RET_NOMEM;
    const int r = cli_call(c, at ? KXP_CMD_PREAD : KXP_CMD_READ, kReadReply, 5, tb);
    if (r == CLI_RET_DATA) log_error("parse data error\n");
    return r;
}

int cli_read_imp(kxsd_cli_ctx* c, const kxsd_cli_handle* f, bool at, void* buf, uint32_t piece, uint32_t* n) {
    blob_attr_t* tb[5];
    if (int r = read_request(c, f, at, piece, tb)) return r;
    // The length of the packed data, not of the bytes read.
    const int32_t plen = blobmsg_data_len(tb[4]);
    *n = 0;
    // No data means zero bytes read. transfer sees this as a short piece and stops, which is how a
    // read at the end of the file ends.
    if (plen == 0) return CLI_RET_OK;
    // The output is limited to the piece asked for, so a reply that unpacks to more cannot run
    // past the caller's buffer.
    const int m = zcomp_unpack_ex(&c->pack, blobmsg_data(tb[4]), static_cast<size_t>(plen), buf, piece);
    if (m < 0) {
        log_debug("sdcomp_unpack pack_len=%d buf_len=%u ret=%d\n", plen, piece, m);
        return CLI_RET_UNPACK;
    }
    *n = static_cast<uint32_t>(m);
    return CLI_RET_OK;
}

// "write" or "pwrite" of one piece; packed is the piece's packed form when
// the caller has it (plen bytes), else the piece is packed here.
int cli_write_imp(kxsd_cli_ctx* c, const kxsd_cli_handle* f, bool at, const void* buf, uint32_t len, const void* packed,
                  uint32_t plen, uint32_t* n) {
    if (int r = begin_fd(c, f->fd)) return r;
    // The field "len" is the unpacked length in both cases; the packed size shows only in the size
    // of "data". The server's answer is compared with this unpacked length below.
    if (blobmsg_add_u32(&c->req, "flags", 0) != 0 || blobmsg_add_u32(&c->req, "len", len) != 0 ||
        (at && blobmsg_add_u64(&c->req, "offset", f->pos) != 0))
        return CLI_RET_NOMEM;
    if (packed) {
        // The caller's packed bytes go out unchanged, so they must have been packed with the codec
        // the connection uses now.
        if (blobmsg_add_field(&c->req, BLOBMSG_TYPE_BINARY, "data", packed, plen) != 0) return CLI_RET_NOMEM;
    } else if (int r = cli_add_packed(c, buf, len)) {
        return r;
    }
    blob_attr_t* tb[3];
    const int r = cli_call(c, at ? KXP_CMD_PWRITE : KXP_CMD_WRITE, kLenReply, 3, tb);
    if (r != CLI_RET_OK) return r;
    // More than was sent, or a negative count, is no answer to this request.
    const int32_t wrote = cli_i32(tb[2]);
    // transfer adds this count to the position and to its total. A reply of -1, taken as unsigned,
    // would move both by 4294967295.
    if (wrote < 0 || static_cast<uint32_t>(wrote) > len) return CLI_RET_DATA;
    *n = static_cast<uint32_t>(wrote);
    return r;
}

// Fills a status record from a status reply of 10 or 19 fields.
void stat_fill(blob_attr_t** tb, bool full, pl_stat_t* st) {
    st->type = static_cast<uint32_t>(cli_i32(tb[2]));
    st->attrib_mode = static_cast<uint32_t>(cli_i32(tb[3]));
    st->uid = static_cast<uint32_t>(cli_i32(tb[4]));
    st->gid = static_cast<uint32_t>(cli_i32(tb[5]));
    st->len = static_cast<uint64_t>(cli_i64(tb[6]));
    st->time_access = cli_i64(tb[7]);
    st->time_write = cli_i64(tb[8]);
    st->time_create = cli_i64(tb[9]);
    // In the short form only the first 10 entries of tb were filled, so the function has to return
    // before it reaches tb[10].
    if (!full) {
        st->time_access_ns = st->time_write_ns = st->time_create_ns = 0;
        return;
    }
    st->time_access_ns = static_cast<uint32_t>(cli_i32(tb[10]));
    st->time_write_ns = static_cast<uint32_t>(cli_i32(tb[11]));
    st->time_create_ns = static_cast<uint32_t>(cli_i32(tb[12]));
    st->st_nlink = static_cast<uint64_t>(cli_i64(tb[13]));
    st->st_dev = static_cast<uint64_t>(cli_i64(tb[14]));
    st->st_rdev = static_cast<uint64_t>(cli_i64(tb[15]));
    st->st_ino = static_cast<uint64_t>(cli_i64(tb[16]));
    st->st_blksize = cli_i64(tb[17]);
    st->st_blocks = static_cast<uint64_t>(cli_i64(tb[18]));
}

}  // namespace

// The caller has already begun the request and added its fields. The reply form follows has_stat2,
// so the request code must be chosen by the same flag, as cli_fstat does. With a short code and
// has_stat2 set, the missing fields would make a good reply count as CLI_RET_DATA.
int cli_stat_get(kxsd_cli_ctx* c, int code, pl_stat_t* st) {
    const bool full = c->has_stat2;
    blob_attr_t* tb[kStatLong];
    const int r = cli_call(c, code, kStatReply, full ? kStatLong : kStatShort, tb);
    if (r == CLI_RET_DATA)
        log_error("cli_blobmsg_parse ret=%d\n", r);
    else if (r != CLI_RET_OK && r != CLI_RET_SRV)
        log_debug("client_recv_response ret=%d\n", r);
    if (r == CLI_RET_OK) stat_fill(tb, full, st);
    return r;
}

namespace {

int cli_finfo(kxsd_cli_ctx* c, int64_t fd, os_file_info_t* info) {
    if (int r = begin_fd(c, fd)) return r;
    blob_attr_t* tb[7];
    const int r = cli_call(c, KXP_CMD_FINFO, kFinfoReply, 7, tb);
    if (r != CLI_RET_OK) return r;
    // Cleared only once the reply is good: a failed request leaves the caller's record as it was,
    // and a successful one leaves zeros in the fields the reply does not carry.
    memset(info, 0, sizeof *info);
    info->type = static_cast<uint32_t>(cli_i32(tb[2]));
    info->size = static_cast<uint64_t>(cli_i64(tb[3]));
    info->offset = static_cast<uint64_t>(cli_i64(tb[4]));
    info->sector_size = static_cast<uint32_t>(cli_i32(tb[5]));
    cli_text(tb[6], info->model, sizeof info->model);
    return r;
}

int cli_fstat(kxsd_cli_ctx* c, int64_t fd, pl_stat_t* st) {
    if (int r = begin_fd(c, fd)) return r;
    return cli_stat_get(c, c->has_stat2 ? KXP_CMD_FSTAT2 : KXP_CMD_FSTAT, st);
}

int cli_futime(kxsd_cli_ctx* c, int64_t fd, const os_file_times_t* t) {
    if (int r = begin_fd(c, fd)) return r;
    bool ok = blobmsg_add_u64(&c->req, "time_access", static_cast<uint64_t>(t->access_sec)) == 0 &&
              blobmsg_add_u64(&c->req, "time_write", static_cast<uint64_t>(t->write_sec)) == 0 &&
              blobmsg_add_u64(&c->req, "time_create", static_cast<uint64_t>(t->create_sec)) == 0;
    // The nanosecond fields go with the second request code chosen by the same flag below. Servers
    // without that form get whole seconds, and the fractions are dropped.
    if (c->has_stat2)
        ok = ok && blobmsg_add_u32(&c->req, "time_access_ns", static_cast<uint32_t>(t->access_nsec)) == 0 &&
             blobmsg_add_u32(&c->req, "time_write_ns", static_cast<uint32_t>(t->write_nsec)) == 0 &&
             blobmsg_add_u32(&c->req, "time_create_ns", static_cast<uint32_t>(t->create_nsec)) == 0;
    if (!ok) return CLI_RET_NOMEM;
    blob_attr_t* tb[2];
    return cli_call(c, c->has_stat2 ? KXP_CMD_FUTIME2 : KXP_CMD_FUTIME, kErrno, 2, tb);
}

int cli_flock(kxsd_cli_ctx* c, int64_t fd, const os_file_lock_t* lock) {
    if (int r = begin_fd(c, fd)) return r;
    if (blobmsg_add_u32(&c->req, "type", lock->mode) != 0 || blobmsg_add_u64(&c->req, "offset", lock->offset) != 0 ||
        blobmsg_add_u64(&c->req, "len", lock->length) != 0)
        return CLI_RET_NOMEM;
    blob_attr_t* tb[2];
    return cli_call(c, KXP_CMD_FLOCK, kErrno, 2, tb);
}

// ---- directories

// The listing buffer before a refill: at least the piece size now in
// force (its contents are not kept). False without memory.
bool dir_room(kxsd_cli_dir* d, uint32_t size) {
    // The buffer never shrinks: once grown it is kept for smaller piece sizes too, and
    // readdir_fill then asks for the larger size.
    if (d->buf && d->buf_size >= size) return true;
    auto* buf = static_cast<char*>(os_malloc(size));
    if (!buf) return false;
    // The old buffer is freed only after the new one is there, so a failed allocation leaves the
    // handle with a valid buffer.
    os_free(d->buf);
    d->buf = buf;
    d->buf_size = size;
    return true;
}

// One batch of rows into the listing buffer, asked for and unpacked within
// the buffer's size.
int readdir_fill(kxsd_cli_ctx* c, kxsd_cli_dir* d) {
    // The same number is the batch size asked for and the limit of the unpacking, which keeps a
    // batch within the buffer even if the server sends more.
    const uint32_t cap = d->buf_size;
    if (int r = begin_fd(c, d->fd)) return r;
    if (blobmsg_add_u32(&c->req, "len", cap) != 0) return CLI_RET_NOMEM;
    blob_attr_t* tb[4];
    // The long request returns rows of 19 columns, the short one rows of 10. kxsd_cli_readdir
    // passes the same has_stat2 to cli_parse_dirent, and the two have to agree.
    const int r = cli_call(c, c->has_stat2 ? KXP_CMD_READDIR2 : KXP_CMD_READDIR, kReaddirReply, 4, tb);
    if (r == CLI_RET_SRV) log_verb("ctx->last_error=%d\n", c->srv_errno);
    if (r != CLI_RET_OK) return r;
    const int32_t plen = blobmsg_data_len(tb[3]);
    const int m =
        plen ? zcomp_unpack_ex(&c->pack, blobmsg_data(tb[3]), static_cast<size_t>(plen), d->buf, cap) : 0;
    if (m < 0) {
        log_debug("sdcomp_unpack pack_len=%d buf_len=%u ret=%d\n", plen, cap, m);
        return CLI_RET_UNPACK;
    }
    // Set on success only. An empty reply gives 0, in which kxsd_cli_readdir finds no LF and
    // reports bad data: the end of a listing is an empty row, not an empty batch.
    d->len = m;
    return CLI_RET_OK;
}

}  // namespace

int cli_parse_dirent(os_dirent_t* e, bool full, char* line) {
    pl_stat_t& s = e->status;
    // The entry is reused for each row of a directory handle, so it is cleared first; otherwise a
    // row that fails to parse would leave the previous row's name and status behind.
    memset(&s, 0, sizeof s);
    e->name[0] = e->link[0] = '\0';
    uint32_t type = 0, mode = 0, uid = 0, gid = 0, ns[3] = {};
    uint64_t t[3] = {}, size = 0, more[6] = {};
    char* name = nullptr;
    char* link = nullptr;
    int n;
    if (full)
        n = str_scanf_sep_val(line, "\t", 0,
                              "u32|u32|u32|u32|u64|u64|u64|u64|u32|u32|u32|u64|u64|u64|u64|u64|u64|str|str", &type,
                              &mode, &uid, &gid, &t[0], &t[1], &t[2], &size, &ns[0], &ns[1], &ns[2], &more[0], &more[1],
                              &more[2], &more[3], &more[4], &more[5], &name, &link);
    else
        n = str_scanf_sep_val(line, "\t", 0, "u32|u32|u32|u32|u64|u64|u64|u64|str|str", &type, &mode, &uid, &gid, &t[0],
                              &t[1], &t[2], &size, &name, &link);
    // The count has to match exactly. name and link are the last two columns, so a shorter row
    // would leave them NULL for the strlen calls below.
    if (n != (full ? kStatLong : kStatShort)) return -1;
    s.type = type;
    s.attrib_mode = mode;
    s.uid = uid;
    s.gid = gid;
    // The columns are ordered differently from the fields of a status reply: here the three times
    // come before the size, there "len" comes before the times.
    s.time_access = static_cast<int64_t>(t[0]);
    s.time_write = static_cast<int64_t>(t[1]);
    s.time_create = static_cast<int64_t>(t[2]);
    s.len = size;
    // In the short form these and the values from st_nlink on keep their initial zeros, so the
    // whole status is defined either way.
    s.time_access_ns = ns[0];
    s.time_write_ns = ns[1];
    s.time_create_ns = ns[2];
    s.st_nlink = more[0];
    s.st_dev = more[1];
    s.st_rdev = more[2];
    s.st_ino = more[3];
    s.st_blksize = static_cast<int64_t>(more[4]);
    s.st_blocks = more[5];
    // The comparison is strict to leave room for the terminator. A name that does not fit leaves
    // the field empty instead of cut, so that no entry carries the name of some other file.
    if (strlen(name) < sizeof e->name) strcpy(e->name, name);
    if (strlen(link) < sizeof e->link) strcpy(e->link, link);
    return 0;
}

// ---- shared with the other requests

int cli_add_packed(kxsd_cli_ctx* c, const void* buf, uint32_t len) {
    // Room for the worst case is reserved inside the request, and the data is packed straight into
    // it without a buffer in between. A bound of 0 is handled like missing memory.
    const size_t bound = zcomp_bound(len);
    void* room = nullptr;
    blob_attr_t* attr = bound ? blobmsg_alloc_binary_buffer(&c->req, "data", bound, &room) : nullptr;
    if (!attr) return CLI_RET_NOMEM;
    const int p = zcomp_pack_ex(&c->pack, buf, len, room, bound);
    // An empty result is valid only for empty input. On this path the field is not completed, so
    // the caller has to give the request up, as cli_write_imp does; the next cli_begin starts
    // afresh.
    if (p < 0 || (p == 0 && len > 0)) return CLI_RET_UNPACK;
    // Completes the field with the real packed size p instead of the reserved bound.
    blobmsg_add_binary_buffer(&c->req, attr, static_cast<size_t>(p));
    return CLI_RET_OK;
}

// ---- shared with the connection's release

int cli_close_remote(kxsd_cli_ctx* c, int cmd, int64_t fd) {
    // Nothing here is specific to closing: it serves requests that carry only "fd" and return only
    // an errno, and kxsd_cli_fsync uses it with its own code.
    if (int r = begin_fd(c, fd)) return r;
    blob_attr_t* tb[2];
    return cli_call(c, cmd, kErrno, 2, tb);
}

void cli_file_free(kxsd_cli_handle* f) {
    if (!f) return;
    os_free(f->path);
    os_free(f);
}

void cli_dir_free(kxsd_cli_dir* d) {
    if (!d) return;
    os_free(d->buf);
    os_free(d);
}

// ---- files

kxsd_cli_handle* kxsd_cli_open(kxsd_cli_ctx* c, const char* path, uint32_t flags) {
    // Bits outside the public set are dropped silently, before the version checks and before
    // anything is sent or stored in the handle.
    flags &= OS_FILE_FLAGS_PUBLIC;
    // These two flags are checked here rather than left for the server to judge: an older server
    // never sees the request, and the caller gets the upgrade text as the last error.
    if (((flags & BAK_VSS) && !kxsd_cli_ver_at_least(c, CLI_VER_VSS)) ||
        ((flags & ARGS) && !kxsd_cli_ver_at_least(c, CLI_VER_ARGS))) {
        cli_too_old(c);
        return nullptr;
    }
    kxsd_cli_handle* f = new_file(c, path, static_cast<int32_t>(flags));
    if (!f) {
        kxsd_cli_set_last_error(c, CLI_RET_NOMEM);
        return nullptr;
    }
    // cli_open is an argument, so it runs to its end before finish_open starts, and f->fd is
    // already set when the handle is listed.
    return finish_open(c, f, cli_open(c, path, flags, &f->fd));
}

kxsd_cli_handle* kxsd_cli_open2(kxsd_cli_ctx* c, const char* path, int32_t flag, int32_t mode) {
    kxsd_cli_handle* f = new_file(c, path, mode);
    if (!f) {
        kxsd_cli_set_last_error(c, CLI_RET_NOMEM);
        return nullptr;
    }
    return finish_open(c, f, cli_open2(c, path, flag, mode, &f->fd));
}

// The unnamed pointer and the unnamed last argument are ignored; cli_wopen sends fixed empty
// values in their place.
kxsd_cli_handle* kxsd_cli_wopen(kxsd_cli_ctx* c, const char* path, uint32_t access, uint32_t share, const void*,
                                uint32_t disposition, uint32_t attributes, int64_t) {
    kxsd_cli_handle* f = new_file(c, path, 0);
    if (!f) {
        kxsd_cli_set_last_error(c, CLI_RET_NOMEM);
        return nullptr;
    }
    return finish_open(c, f, cli_wopen(c, path, access, share, disposition, attributes, &f->fd));
}

namespace {

// Sends the close (or the close with set-stat) when connected, then forgets
// the handle. A connection whose stream was dropped cannot reach the server:
// the file was not closed there (nor its data made to land), which the
// result says as a failed request does (-400).
int close_file(kxsd_cli_handle* f, const char* stat_text) {
    // Apart from NULL, the handle is gone after this call whatever the result. A caller that gets
    // a failure must neither use it again nor retry the close.
    if (!f) return -1;
    kxsd_cli_ctx* c = f->ctx;
    int res = 0;
    if (!c->net.sock)
        res = cli_fail(c, VERR_NET_ERROR, "the connection to the server is closed: [%s] was not closed there",
                       f->path ? f->path : "");
    else if (stat_text)
        res = kxsd_cli_ioctl(f, CLI_IOCTL_FSET_FILE_STAT_CLOSE, const_cast<char*>(stat_text), -1);
    else
        res = cli_done(c, cli_close_remote(c, KXP_CMD_CLOSE, f->fd));
    // Taken off the list before it is freed, so that the connection never lists a dead handle. The
    // path is still needed for the message above, so the free comes last.
    ptr_vector_remove(&c->files, f);
    cli_file_free(f);
    return res;
}

}  // namespace

int kxsd_cli_close(kxsd_cli_handle* f) { return close_file(f, nullptr); }

// A NULL text becomes an empty one, since close_file takes NULL to mean a plain close. The request
// with set-stat is therefore sent in either case.
int kxsd_cli_close2(kxsd_cli_handle* f, const char* stat_text) { return close_file(f, stat_text ? stat_text : ""); }

namespace {

// The pieces of a transfer at the handle's position (offset given: at that
// offset), each one request of one piece through `one`; stops at a short
// piece. The bytes moved, or -1.
template <class Piece>
int64_t transfer(kxsd_cli_handle* f, size_t len, uint64_t offset, Piece one) {
    kxsd_cli_ctx* c = f->ctx;
    if (place(f, offset) != 0) return -1;
    // Positional requests are used only when an offset was given and the server has them. In the
    // other cases the server's own position counts, which place has moved if needed.
    const bool at = offset != kAtPosition && c->has_pread;
    size_t done = 0;
    // The loop body runs at least once, so a transfer of length 0 still makes one request and
    // reports a bad handle or a lost connection. With no block size known, 150000 bytes go as
    // pieces of 65536, 65536 and 18928.
    do {
        const auto piece = static_cast<uint32_t>(std::min<size_t>(len - done, piece_size(c)));
        uint32_t n = 0;
        const int r = one(at, done, piece, &n);
        // Recorded for each piece, successes included, so a finished transfer leaves no older
        // error behind. A failure in a later piece returns -1 and not the bytes moved before it.
        kxsd_cli_set_last_error(c, r);
        if (r != CLI_RET_OK) return -1;
        f->pos += n;
        done += n;
        // A short piece ends the transfer without an error; the caller sees a total below len.
        // Going on would only repeat a request at the end of the file.
        if (n < piece) break;
    } while (done < len);
    return static_cast<int64_t>(done);
}

}  // namespace

int64_t kxsd_cli_pread(kxsd_cli_handle* f, void* buf, size_t len, uint64_t offset) {
    if (send_read_timeout(f) != 0) return -1;
    auto* p = static_cast<uint8_t*>(buf);
    const int64_t got = transfer(f, len, offset, [&](bool at, size_t done, uint32_t piece, uint32_t* n) {
        return cli_read_imp(f->ctx, f, at, p + done, piece, n);
    });
    // Trimmed after the last piece, since the packed reply lies in the receive buffer until it is
    // unpacked into buf. Trimming per piece would give up a large buffer between the pieces of one
    // call.
    cli_trim(f->ctx);
    return got;
}

int64_t kxsd_cli_pwrite(kxsd_cli_handle* f, const void* buf, size_t len, uint64_t offset) {
    send_write_timeout(f);
    const auto* p = static_cast<const uint8_t*>(buf);
    const int64_t put = transfer(f, len, offset, [&](bool at, size_t done, uint32_t piece, uint32_t* n) {
        return cli_write_imp(f->ctx, f, at, p + done, piece, nullptr, 0, n);
    });
    cli_trim(f->ctx);
    return put;
}

// Reads with a single request, never cut into pieces, and returns the unpacked byte count. *plen
// tells what buf holds: a number above 0 is the size of packed data, 0 means plain bytes. With len
// 65536, a reply packed to 20000 is copied as it is and *plen is 20000; one packed to 65600 does
// not fit, so it is unpacked into buf and *plen is 0.
int64_t kxsd_cli_preadz(kxsd_cli_handle* f, void* buf, uint32_t len, uint32_t* plen, uint64_t offset) {
    kxsd_cli_ctx* c = f->ctx;
    if (send_read_timeout(f) != 0 || place(f, offset) != 0) return -1;
    blob_attr_t* tb[5];
    int r = read_request(c, f, offset != kAtPosition && c->has_pread, len, tb);
    int32_t n = 0;
    if (r == CLI_RET_OK) {
        const auto packed = static_cast<uint32_t>(blobmsg_data_len(tb[4]));
        n = cli_i32(tb[2]);
        // The server's count is checked before use: it has to lie between 0 and len, and bytes
        // claimed without any data make a bad reply.
        if (n < 0 || static_cast<uint32_t>(n) > len || (n > 0 && packed == 0)) {
            r = CLI_RET_DATA;
        } else if (packed <= len) {
            memcpy(buf, blobmsg_data(tb[4]), packed);
            if (plen) *plen = packed;
        } else if (zcomp_unpack_ex(&c->pack, blobmsg_data(tb[4]), packed, buf, len) != n) {
            log_debug("pack_len=%u > len=%u and does not unpack to %d bytes\n", packed, len, n);
            r = CLI_RET_UNPACK;
        } else if (plen) {
            *plen = 0;
        }
    }
    kxsd_cli_set_last_error(c, r);
    cli_trim(c);
    return r == CLI_RET_OK ? n : -1;
}

// Sends one request, not cut into pieces. len is the size before packing and plen the size of the
// bytes at packed; the result counts unpacked bytes, so a complete write returns len.
int64_t kxsd_cli_pwritez(kxsd_cli_handle* f, const void* packed, uint32_t len, uint32_t plen, uint64_t offset) {
    kxsd_cli_ctx* c = f->ctx;
    send_write_timeout(f);
    if (place(f, offset) != 0) return -1;
    uint32_t n = 0;
    const int r = cli_write_imp(c, f, offset != kAtPosition && c->has_pread, nullptr, len, packed, plen, &n);
    kxsd_cli_set_last_error(c, r);
    cli_trim(c);
    return r == CLI_RET_OK ? static_cast<int64_t>(n) : -1;
}

int64_t kxsd_cli_lseek(kxsd_cli_handle* f, int64_t offset, int whence) {
    kxsd_cli_ctx* c = f->ctx;
    log_verb("offset=%llu mode=%d\n", static_cast<unsigned long long>(offset), whence);
    int r = begin_fd(c, f->fd);
    if (r == CLI_RET_OK && (blobmsg_add_u64(&c->req, "offset", static_cast<uint64_t>(offset)) != 0 ||
                            blobmsg_add_u64(&c->req, "mode", static_cast<uint64_t>(static_cast<int64_t>(whence))) != 0))
        r = CLI_RET_NOMEM;
    blob_attr_t* tb[3];
    if (r == CLI_RET_OK) r = cli_call(c, KXP_CMD_SEEK, kSeekReply, 3, tb);
    if (cli_done(c, r) != 0) return -1;
    const int64_t pos = cli_i64(tb[2]);
    // The position comes from the server's answer, not from offset: for a seek relative to the
    // current position or the end, the client cannot work it out itself.
    f->pos = static_cast<uint64_t>(pos);
    return pos;
}

int kxsd_cli_fsync(kxsd_cli_handle* f) { return cli_done(f->ctx, cli_close_remote(f->ctx, KXP_CMD_FSYNC, f->fd)); }

int kxsd_cli_ftruncate(kxsd_cli_handle* f, uint64_t len) {
    kxsd_cli_ctx* c = f->ctx;
    int r = begin_fd(c, f->fd);
    if (r == CLI_RET_OK && blobmsg_add_u64(&c->req, "len", len) != 0) r = CLI_RET_NOMEM;
    blob_attr_t* tb[2];
    if (r == CLI_RET_OK) r = cli_call(c, KXP_CMD_FTRUNCATE, kErrno, 2, tb);
    if (cli_done(c, r) != 0) return -1;
    // A seek by 0 from the current position changes nothing on the server but brings f->pos up to
    // date. If it fails the result is -1, although the file has already been cut.
    return kxsd_cli_lseek(f, 0, 1) < 0 ? -1 : 0;
}

int64_t kxsd_cli_fsize(kxsd_cli_handle* f) {
    os_file_info_t info;
    return kxsd_cli_ioctl(f, OS_FILE_GET_INFO, &info, sizeof info) == 0 ? static_cast<int64_t>(info.size) : -1;
}

// Asks the server for its offset and does not return the local f->pos, so each call costs an
// exchange.
int64_t kxsd_cli_ftell(kxsd_cli_handle* f) {
    os_file_info_t info;
    return kxsd_cli_ioctl(f, OS_FILE_GET_INFO, &info, sizeof info) == 0 ? static_cast<int64_t>(info.offset) : -1;
}

int kxsd_cli_fstat(kxsd_cli_handle* f, pl_stat_t* st) { return kxsd_cli_ioctl(f, OS_FILE_GET_STAT, st, sizeof *st); }

int kxsd_cli_futime(kxsd_cli_handle* f, const os_file_times_t* times) {
    // The cast only fits the shared signature; cli_futime reads the record and does not write to
    // it.
    return kxsd_cli_ioctl(f, OS_FILE_SET_TIMES, const_cast<os_file_times_t*>(times), sizeof *times);
}

int kxsd_cli_flock(kxsd_cli_handle* f, uint32_t type, uint64_t offset, uint64_t len) {
    os_file_lock_t lock{};
    lock.mode = type;
    lock.offset = offset;
    lock.length = len;
    return kxsd_cli_ioctl(f, OS_FILE_LOCK, &lock, sizeof lock);
}

const char* kxsd_cli_get_path(const kxsd_cli_handle* f) { return f ? f->path : nullptr; }

int kxsd_cli_ioctl(void* handle, int code, void* buf, int len) {
    int64_t fd = 0;
    kxsd_cli_ctx* c = cli_get_ctx(handle, &fd);
    if (!c) return -1;
    // These codes read or write a fixed record through buf. Their len is not checked, so the
    // caller has to pass a record of the matching type; only NULL is caught here.
    const bool record = code == OS_FILE_GET_INFO || code == OS_FILE_GET_ERR_TYPE || code == OS_FILE_GET_STAT ||
                        code == OS_FILE_SET_TIMES || code == OS_FILE_LOCK;
    if (record && !buf) {
        PL_ERR_SET(c->errp, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    int r;
    switch (code) {
    case OS_FILE_GET_INFO: r = cli_finfo(c, fd, static_cast<os_file_info_t*>(buf)); break;
    // Answered locally from the errno of the server's last refusal. It returns before cli_done,
    // which would replace the very error being asked about.
    case OS_FILE_GET_ERR_TYPE: {
        const int32_t v = os_err_class(c->os_type, c->srv_errno);
        memcpy(buf, &v, sizeof v);
        return 0;
    }
    case OS_FILE_GET_STAT: r = cli_fstat(c, fd, static_cast<pl_stat_t*>(buf)); break;
    case OS_FILE_SET_TIMES: r = cli_futime(c, fd, static_cast<const os_file_times_t*>(buf)); break;
    case OS_FILE_LOCK: r = cli_flock(c, fd, static_cast<const os_file_lock_t*>(buf)); break;
    default: r = cli_file_ioctl(c, fd, code, buf, len); break;
    }
    return cli_done(c, r);
}

namespace {

// The "ioctl" request in c->req.
int ioctl_request(kxsd_cli_ctx* c, int64_t fd, int code, const void* data, int* len) {
    // NULL data is settled first, so that a length of -1 never leads to strlen on NULL. With data,
    // -1 turns the text "abc" into 4 bytes, its NUL included. Other negative lengths are refused
    // before the request is begun. The result goes back through len, because cli_file_ioctl needs
    // the real size afterwards.
    if (!data) *len = 0;
    if (*len == -1) *len = static_cast<int>(strlen(static_cast<const char*>(data)) + 1);
    if (*len < 0) return CLI_RET_UNKNOWN;
    if (int r = begin_fd(c, fd)) return r;
    if (blobmsg_add_u32(&c->req, "cmd", static_cast<uint32_t>(code)) != 0 ||
        blobmsg_add_u32(&c->req, "len", static_cast<uint32_t>(*len)) != 0 ||
        blobmsg_add_field(&c->req, BLOBMSG_TYPE_BINARY, "data", data, static_cast<size_t>(*len)) != 0)
        return CLI_RET_NOMEM;
    return CLI_RET_OK;
}

}  // namespace

int cli_file_ioctl_send(kxsd_cli_ctx* c, int64_t fd, int code, const void* data, int len) {
    if (int r = ioctl_request(c, fd, code, data, &len)) return r;
    // The request buffer starts with the root attribute, whose own header gives the padded length
    // of the whole body.
    const auto* root = static_cast<const blob_attr_t*>(c->req.buf);
    return client_send_request(c, KXP_CMD_IOCTL, root, static_cast<int>(blob_pad_len(root)));
}

int cli_file_ioctl(kxsd_cli_ctx* c, int64_t fd, int code, const void* data, int len) {
    if (int r = ioctl_request(c, fd, code, data, &len)) return r;
    blob_attr_t* tb[2];
    const int r = cli_call(c, KXP_CMD_IOCTL, kErrno, 2, tb);
    // The local codec changes only after the server has accepted the new one; a refusal keeps the
    // old one, so both ends still agree.
    if (r != CLI_RET_OK || code != CLI_IOCTL_PACK) return r;
    // The codec the server took is the one of every later transfer.
    char name[ZCOMP_NAME_SIZE] = "";
    // The data need not end in a NUL, so it is copied, cut to the name size, into a zeroed buffer
    // that is terminated whatever len was.
    memcpy(name, data, std::min<size_t>(static_cast<size_t>(len), sizeof name - 1));
    if (strcmp(c->pack.name, name) != 0) str_safecopy(c->pack.name, sizeof c->pack.name, name);
    if (zcomp_open_ex(&c->pack) != 0) {
        log_debug("cli_ioctl_imp ret=%d\n", -1);
        return -1;
    }
    return r;
}

// ---- directories

kxsd_cli_dir* kxsd_cli_opendir2(kxsd_cli_ctx* c, const char* path, const char* pattern, int32_t flag) {
    // A server without "opendir2" has no field for the flag, so a non-zero flag is refused instead
    // of being dropped. A flag of 0 works with both request codes.
    if (flag != 0 && !c->has_opendir2) {
        kxsd_cli_set_last_error(c, CLI_RET_OLD_SERVER);
        return nullptr;
    }
    auto* d = static_cast<kxsd_cli_dir*>(os_malloc0(sizeof(kxsd_cli_dir)));
    if (!d) {
        kxsd_cli_set_last_error(c, CLI_RET_NOMEM);
        return nullptr;
    }
    d->kind = KXSD_CLI_KIND_DIR;
    d->ctx = c;
    // -1 means that no rows are buffered: the first kxsd_cli_readdir allocates the buffer and
    // fetches a batch.
    d->ridx = -1;
    int r = cli_begin(c);
    if (r == CLI_RET_OK && (blobmsg_add_string(&c->req, "path", path) != 0 ||
                            blobmsg_add_string(&c->req, "pattern", pattern ? pattern : "") != 0 ||
                            (c->has_opendir2 && blobmsg_add_u32(&c->req, "flag", static_cast<uint32_t>(flag)) != 0)))
        r = CLI_RET_NOMEM;
    blob_attr_t* tb[3];
    if (r == CLI_RET_OK) r = cli_call(c, c->has_opendir2 ? KXP_CMD_OPENDIR2 : KXP_CMD_OPENDIR, kFdReply, 3, tb);
    if (r == CLI_RET_DATA) log_error("[%s] error: parse data\n", url_safe_text(path).text);
    if (r == CLI_RET_OK) {
        d->fd = cli_i64(tb[2]);
        if (ptr_vector_add(&c->dirs, d) != 0) r = CLI_RET_NOMEM;
    }
    kxsd_cli_set_last_error(c, r);
    if (r == CLI_RET_OK) return d;
    cli_dir_free(d);
    return nullptr;
}

kxsd_cli_dir* kxsd_cli_opendir(kxsd_cli_ctx* c, const char* path) { return kxsd_cli_opendir2(c, path, nullptr, 0); }

// Returns the entry inside the handle, which the next call overwrites. NULL stands for both the
// end and a failure; the connection's last error tells them apart, being CLI_RET_OK at the end.
// One request brings a batch of rows, and the following calls take them from the buffer.
os_dirent_t* kxsd_cli_readdir(kxsd_cli_dir* d) {
    kxsd_cli_ctx* c = d->ctx;
    if (d->ridx == -1) {
        if (!dir_room(d, piece_size(c))) {
            kxsd_cli_set_last_error(c, CLI_RET_NOMEM);
            return nullptr;
        }
        const int r = readdir_fill(c, d);
        kxsd_cli_set_last_error(c, r);
        if (r != CLI_RET_OK) {
            // The listing is lost for this connection: later requests fail
            // at once and closing its handles sends nothing.
            cli_drop_stream(c);
            return nullptr;
        }
        d->ridx = 0;
    }
    const char* begin = d->buf + d->ridx;
    // The search is limited to the unpacked length, because the buffer has no terminator and may
    // hold remains of an earlier, longer batch behind it.
    const auto* nl = static_cast<const char*>(memchr(begin, '\n', static_cast<size_t>(d->len - d->ridx)));
    if (!nl) {
        log_error("error: info=[%.*s]\n", static_cast<int>(strnlen(begin, static_cast<size_t>(d->len - d->ridx))),
                  begin);
        kxsd_cli_set_last_error(c, CLI_RET_DATA);
        return nullptr;
    }
    // An empty row marks the end of the listing. ridx stays on it, so further calls report the end
    // again without asking the server.
    if (nl == begin) {
        kxsd_cli_set_last_error(c, CLI_RET_OK);
        return nullptr;
    }
    const auto at = static_cast<int32_t>(nl - d->buf);
    // Cuts the row in place, which turns it into the terminated text cli_parse_dirent expects.
    d->buf[at] = '\0';
    const int parsed = cli_parse_dirent(&d->entry, c->has_stat2, d->buf + d->ridx);
    // Moves on before the parse result is checked, so a bad row is skipped by the next call and
    // not met again. With 120 bytes in the buffer, an LF at 59 makes 60 the next row, while an LF
    // at 119 gives -1 and a refill. A NUL after the LF also ends the batch.
    d->ridx = at + 1 >= d->len || d->buf[at + 1] == '\0' ? -1 : at + 1;
    if (parsed != 0) {
        kxsd_cli_set_last_error(c, CLI_RET_DATA);
        return nullptr;
    }
    // Counts only the rows handed out; this is the position kxsd_cli_telldir returns and
    // kxsd_cli_seekdir sets.
    ++d->count;
    kxsd_cli_set_last_error(c, CLI_RET_OK);
    return &d->entry;
}

uint64_t kxsd_cli_telldir(const kxsd_cli_dir* d) { return d->count; }

int kxsd_cli_seekdir(kxsd_cli_dir* d, uint64_t pos) {
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64, pos);
    if (kxsd_cli_ioctl2(d, CLI_IOCTL2_SEEKDIR, text, -1, nullptr, 0, nullptr) != 0) return -1;
    d->count = pos;
    // The buffered rows belong to the old position and are dropped, so the next read fetches a
    // batch from the new one. This happens only after the server has accepted the seek; a failure
    // leaves the listing where it was.
    d->ridx = -1;
    return 0;
}

int kxsd_cli_closedir(kxsd_cli_dir* d) {
    if (!d) return -1;
    kxsd_cli_ctx* c = d->ctx;
    // Without a socket nothing is sent and the result is 0, unlike close_file, which reports an
    // error then. This is the usual way out after a failed refill, as kxsd_cli_readdir drops the
    // stream in that case.
    const int res = c->net.sock ? cli_done(c, cli_close_remote(c, KXP_CMD_CLOSEDIR, d->fd)) : 0;
    ptr_vector_remove(&c->dirs, d);
    cli_dir_free(d);
    return res;
}
