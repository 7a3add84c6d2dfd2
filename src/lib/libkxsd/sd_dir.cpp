// The directory commands.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libkxsd/sd_buf.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_path.h"
#include "libkxsd/sd_ioctl2.h"
#include "libkxsd/sd_open.h"
#include "libkxsd/sd_vfile.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "liblog/liblog.h"

// Serves directory listings to a client in steps: an open request resolves the path for the
// session and replies with a handle id, then each read request packs one batch of tab-separated
// text rows, and a close request releases the handle. The position lives in the handle between
// requests, so batches continue where the previous one ended. An entry already read that did not
// fit stays in the directory object, flagged by held, and fill_batch, srv_dir_tell and
// srv_dir_seek must all agree on that flag. An empty row marks the end of the listing.
const blobmsg_policy_t g_srv_opendir_policy[2] = {{"path", BLOBMSG_TYPE_STRING}, {"pattern", BLOBMSG_TYPE_STRING}};
// The handlers read the parsed fields by position, so the order here must match the tb indexes:
// open_listing takes path from tb[0] and pattern from tb[1], and srv_opendir2 takes flag from
// tb[2].
const blobmsg_policy_t g_srv_opendir2_policy[3] = {
    {"path", BLOBMSG_TYPE_STRING}, {"pattern", BLOBMSG_TYPE_STRING}, {"flag", BLOBMSG_TYPE_INT32}};
// len bounds the unpacked text with its NUL, not the packed bytes that travel in the reply.
const blobmsg_policy_t g_srv_readdir_policy[2] = {{"fd", BLOBMSG_TYPE_INT64}, {"len", BLOBMSG_TYPE_INT32}};
const blobmsg_policy_t g_srv_closedir_policy[1] = {{"fd", BLOBMSG_TYPE_INT64}};

namespace {

// Room a further row is tried in: one more row only while more than this
// is free.
constexpr size_t kRowSlack = 640;
// The longest row: 17 numbers, the name, the target, the separators.
constexpr size_t kRowMax = 17 * 21 + OS_DIRENT_NAME_MAX + OS_DIRENT_LINK_MAX + 32;

// Appends the row of an entry to the text of used bytes in buf.
int append_row(const os_dirent_t* ent, int long_rows, char* buf, size_t size, size_t used) {
    const pl_stat_t& s = ent->status;
    char row[kRowMax];
    int n;
    if (long_rows)
        n = snprintf(row, sizeof row,
                     "%u\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%s\t%s\n",
                     s.type, s.attrib_mode, s.uid, s.gid, static_cast<unsigned long long>(s.time_access),
                     static_cast<unsigned long long>(s.time_write), static_cast<unsigned long long>(s.time_create),
                     static_cast<unsigned long long>(s.len), s.time_access_ns, s.time_write_ns, s.time_create_ns,
                     static_cast<unsigned long long>(s.st_nlink), static_cast<unsigned long long>(s.st_dev),
                     static_cast<unsigned long long>(s.st_rdev), static_cast<unsigned long long>(s.st_ino),
                     static_cast<unsigned long long>(s.st_blksize), static_cast<unsigned long long>(s.st_blocks),
                     ent->name, ent->link);
    else
        n = snprintf(row, sizeof row, "%u\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu\t%s\t%s\n", s.type, s.attrib_mode, s.uid,
                     s.gid, static_cast<unsigned long long>(s.time_access),
                     static_cast<unsigned long long>(s.time_write), static_cast<unsigned long long>(s.time_create),
                     static_cast<unsigned long long>(s.len), ent->name, ent->link);
    // The extra byte is for the NUL: with used 100 and a row of 60, size 161 is enough and 160 is
    // refused.
    if (n < 0 || static_cast<size_t>(n) >= sizeof row || used + static_cast<size_t>(n) + 1 > size) return -1;
    // The copy includes the NUL, which the next row overwrites, so the text is terminated after
    // every row.
    memcpy(buf + used, row, static_cast<size_t>(n) + 1);
    return static_cast<int>(used + static_cast<size_t>(n));
}

// Both open commands end here. A failed open is still logged and answered: the reply then carries
// the error code and message, with fd 0.
int open_listing(sd_ctx* ctx, blob_attr_t** tb, uint32_t flags, bool with_flags) {
    const uint64_t start = os_time_ms();
    pl_err_t err{};
    char path[PL_PATH_MAX];
    sd_path judged;
    const char* pattern = blobmsg_get_string(tb[1]);
    vf_t* h = nullptr;
    if (str_safecopy(path, sizeof path, blobmsg_get_string(tb[0])) != 0)
        PL_ERR_SET(&err, VERR_INVALID_NAME, "%s", verr2str(VERR_INVALID_NAME));
    else if (sd_path_resolve(ctx, path, SD_CHECK_PATH, &judged, &err))
        h = vf_opendir(ctx, judged.use, pattern, flags, &err);
    // The listing is named after the real directory that was judged, not
    // the descriptor's text it was opened through.
    if (h && judged.obj >= 0 && os_dir_set_path(vf_get_dir_handle(h), judged.real) != 0)
        log2_at(LOG_WARN | LOG_ERRNO, "os_dir_set_path [%s] error: ", url_safe_text(judged.real).text);
    const uint32_t fd = h ? h->id : 0;
    char tt[32];
    const int level = srv_trace_level_path(ctx, err.eno, start, tt, sizeof tt, path);
    if (with_flags)
        log2_at(level, "[%s] pattern=[%s] flag=0x%x fd=0x%zx time=[%s] eno=%d [%s]%s\n", url_safe_text(path).text,
                pattern, flags,
                static_cast<size_t>(fd), tt, err.eno, pl_err_msg(&err), srv_who(ctx, err.eno).c_str());
    else
        log2_at(level, "[%s] pattern=[%s] fd=0x%zx time=[%s] eno=%d [%s]%s\n", url_safe_text(path).text, pattern,
                static_cast<size_t>(fd),
                tt, err.eno, pl_err_msg(&err), srv_who(ctx, err.eno).c_str());
    if (srv_reply_code(ctx, err.eno, err.eno ? pl_err_msg(&err) : "") != 0 ||
        blobmsg_add_u64(&ctx->reply, "fd", fd) != 0)
        return SRV_HANDLER_UNANSWERED;
    return srv_reply_send(ctx);
}

int parse_logged(sd_ctx* ctx, blob_attr_t** tb) {
    const int r = srv_parse_request(ctx, tb);
    if (r != 0) log_warn("parse data error\n");
    return r;
}

// One batch of rows into text (len bytes): the text length, or -1 when not
// even the first row fits (it stays held).
int64_t fill_batch(vf_t* h, os_dir_t* d, int long_rows, char* text, size_t len) {
    text[0] = 0;
    size_t n = 0;
    for (;;) {
        // A held entry is still in d->ent, so it is used again; reading on here would drop it from
        // the listing.
        const os_dirent_t* e = h->held ? &d->ent : os_readdir(d);
        if (!e) {
            // A read error is only logged; the client receives the same end row as for a complete
            // listing.
            if (errno) log_error("[%s] readdir: %s\n", url_safe_text(os_dir_path(d)).text, strerror(errno));
            // The loop goes on after a row only with more than 640 bytes free, so this can fail
            // only for an empty batch with len 1, which returns -1.
            if (n + 2 > len) break;  // the end row waits for the next batch
            text[n++] = '\n';
            text[n] = 0;
            break;
        }
        const int r = append_row(e, long_rows, text, len, n);
        if (r < 0) {
            // The directory has already moved past this entry, so the flag is what keeps it for
            // the next call.
            h->held = 1;
            break;
        }
        h->held = 0;
        n = static_cast<size_t>(r);
        if (n + kRowSlack >= len) break;
    }
    // Zero length cannot mean the end of the listing, since the end row itself counts one byte.
    return n == 0 ? -1 : static_cast<int64_t>(n);
}

// The readdir reply: the text (with its NUL, text_len bytes) packed into
// "data".
int reply_rows(sd_ctx* ctx, const pl_err_t* err, const char* text, size_t text_len, int* packed_len = nullptr) {
    blob_attr_t* attr = nullptr;
    void* data = nullptr;
    const size_t bound = zcomp_bound(text_len);
    if (srv_reply_code(ctx, err->eno, err->eno ? pl_err_msg(err) : "") != 0 ||
        blobmsg_add_u32(&ctx->reply, "len", static_cast<uint32_t>(text_len)) != 0 ||
        !(attr = blobmsg_alloc_binary_buffer(&ctx->reply, "data", bound, &data))) {
        log_debug("blobmsg_alloc_binary_buffer failed\n");
        return SRV_HANDLER_UNANSWERED;
    }
    const int packed = zcomp_pack_ex(&ctx->pack, text, text_len, data, bound);
    if (packed < 0 || blobmsg_add_binary_buffer(&ctx->reply, attr, static_cast<size_t>(packed)) != 0) {
        log_debug("sdcomp_pack failed\n");
        return 7;
    }
    if (packed_len) *packed_len = packed;
    return srv_reply_send(ctx);
}

}  // namespace

// buf must already hold a NUL-terminated string, empty for the first row, because the row is
// appended at its end.
int srv_file_row(const os_dirent_t* ent, int long_rows, char* buf, size_t size) {
    return append_row(ent, long_rows, buf, size, strlen(buf));
}

int64_t srv_dir_tell(vf_t* h) {
    os_dir_t* d = vf_get_dir_handle(h);
    // A held entry has been read but not delivered, so it is subtracted: after five reads with the
    // fifth held, the position is 4.
    return d ? static_cast<int64_t>(os_telldir(d) - h->held) : -1;
}

int srv_dir_seek(vf_t* h, uint64_t index) {
    os_dir_t* d = vf_get_dir_handle(h);
    if (!d) return -1;
    // With the directory at 5 and a row held, seeking to 4 changes nothing and the next batch
    // starts with the held row.
    if (h->held && index + 1 == os_telldir(d)) return 0;  // the held row is that entry
    const int r = os_seekdir(d, index);
    // After a real move the held entry no longer belongs to the position and would be sent as a
    // stray row. A failed seek keeps it.
    if (r == 0) h->held = 0;
    return r;
}

int srv_opendir(sd_ctx* ctx) {
    blob_attr_t* tb[2];
    const int parsed = parse_logged(ctx, tb);
    return parsed != 0 ? parsed : open_listing(ctx, tb, 0, false);
}

int srv_opendir2(sd_ctx* ctx) {
    blob_attr_t* tb[3];
    const int parsed = parse_logged(ctx, tb);
    return parsed != 0 ? parsed : open_listing(ctx, tb, blobmsg_get_u32(tb[2]), true);
}

int srv_readdir3(sd_ctx* ctx, int long_rows) {
    const uint64_t start = os_time_ms();
    blob_attr_t* tb[2];
    const int parsed = srv_parse_request(ctx, tb);
    if (parsed != 0) {
        log_debug("blobmsg_parse failed\n");
        return parsed;
    }
    const uint64_t fd = blobmsg_get_u64(tb[0]);
    // A value of 2^31 or more turns negative in the cast and is refused by the range check below.
    const auto len = static_cast<int32_t>(blobmsg_get_u32(tb[1]));
    pl_err_t err{};
    if (len < 0 || len > SRV_IOCTL2_OLEN_MAX) {
        PL_ERR_SET(&err, VERR_INVALID_PARAMETER, "len=%d out of range", len);
        return reply_rows(ctx, &err, "", 0);
    }
    // len 0 passes the range check but gets no buffer; it is answered as too small further down,
    // after the handle has been checked.
    auto* text = static_cast<char*>(len ? srv_work_buf(ctx, static_cast<size_t>(len)) : nullptr);
    if (len && !text) {
        log_debug("sdcomp_alloc_align_pagesize failed\n");
        return SRV_HANDLER_UNANSWERED;
    }
    vf_t* h = vf_find_dir(ctx, fd);
    os_dir_t* d = vf_get_dir_handle(h);
    if (!d) {
        log_warn("invalid handle (0x%zx)\n", static_cast<size_t>(fd));
        PL_ERR_SET(&err, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
        return reply_rows(ctx, &err, "", 0);
    }
    const int64_t n = len ? fill_batch(h, d, long_rows, text, static_cast<size_t>(len)) : -1;
    // The entry that did not fit stays held, so the client can repeat the request with a larger
    // len and lose nothing.
    if (n < 0) {
        PL_ERR_SET(&err, VERR_INVALID_PARAMETER, "len=%d too small for the next row", len);
        return reply_rows(ctx, &err, "", 0);
    }
    // Counts the NUL as well: a batch holding only the end row has n 1 and is sent as 2 bytes.
    const size_t text_len = static_cast<size_t>(n) + 1;
    int packed = 0;
    const int r = reply_rows(ctx, &err, text, text_len, &packed);
    char tt[32];
    log2_at(srv_trace_level(ctx, 0, start, tt, sizeof tt), "[%s] fd=0x%zx len=%d r_len=%d p_len=%d time=[%s]\n",
            os_dir_path(d), static_cast<size_t>(fd), len, static_cast<int>(text_len), packed, tt);
    return r;
}

int srv_readdir_cmd(sd_ctx* ctx) { return srv_readdir3(ctx, 0); }
int srv_readdir2_cmd(sd_ctx* ctx) { return srv_readdir3(ctx, 1); }

int srv_closedir(sd_ctx* ctx) { return srv_close_handle(ctx, 1); }
