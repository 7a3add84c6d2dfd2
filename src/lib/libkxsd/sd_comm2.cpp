// Listing records replayed on this machine, and the entry text of a path.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_comm2.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libkxsd/sd_check.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_path.h"
#include "libkxsd/sd_dir.h"
#include "libkxsd/sd_ioctl.h"
#include "libkxsd/sd_ioctl2.h"
#include "libkxsd/sd_vfile.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/value/tsv.h"
#include "librdir/misc.h"
#include "liblog/liblog.h"

namespace {

// Returns -1 so that a caller can record the failure in the session's err and leave in one
// statement.
int fail(sd_ctx* ctx, int code) {
    PL_ERR_SET(&ctx->err, code, "%s", verr2str(code));
    return -1;
}

// Counts the tabs plus one, so empty fields count too: "a", two tabs, "b" gives 3, and an empty
// text gives 1.
int fields_in(const char* text) {
    int n = 1;
    for (; *text; ++text) n += *text == '\t';
    return n;
}

// The name list of a create request: the path, or for zz the list decoded
// from its second escape level. The length of the path part, 0 when the
// list is empty or too long.
size_t name_list(const char* path, int zz, char* out, size_t size) {
    if (!zz) return rdir_split_name(out, size, path, strlen(path));
    std::string decoded(strlen(path) + 1, '\0');
    size_t n = 1;
    str_unescape_cstr_buf(path, decoded.data(), decoded.size(), &n);
    // The length is handed over instead of being measured again, because the decoded list holds
    // NULs between its parts and strlen would stop at the first. The last byte counted in n is the
    // terminator, hence n - 1.
    return rdir_split_name(out, size, decoded.data(), n ? n - 1 : 0);
}

// A relative link target made absolute from the directory the entry was
// reached through: that of the judged path, not the descriptor's text.
void own_link_dir(const sd_path& judged, os_dirent_t* ent) {
    // Without a directory descriptor the link stays as os_ldirent wrote it.
    if (judged.dir < 0) return;
    const char* use_cut = strrchr(judged.use, '/');
    const char* real_cut = strrchr(judged.real, '/');
    if (!use_cut || !real_cut) return;
    // Both prefixes keep their final "/". With use "/x/7/a", real "/srv/d/a" and link "/x/7/b",
    // from is "/x/7/", own starts as "/srv/d/" and the link becomes "/srv/d/b". A link that does
    // not begin with from is left alone.
    const std::string from(judged.use, static_cast<size_t>(use_cut - judged.use) + 1);
    if (strncmp(ent->link, from.c_str(), from.size()) != 0) return;
    std::string own(judged.real, static_cast<size_t>(real_cut - judged.real) + 1);
    own += ent->link + from.size();
    str_safecopy_trunc(ent->link, sizeof ent->link, own.c_str());
}

}  // namespace

uint32_t sd_stat_apply(const sd_ctx* ctx) {
    uint32_t special = S_ISUID | S_ISGID | S_ISVTX;
    // Asks with all three bits set and looks at what is left: one surviving bit is enough to turn
    // on OS_FSTAT_APPLY_SPECIAL, while the owner flag is set in any case.
    sd_mode_allowed(ctx, S_IFREG, &special, nullptr);
    return OS_FSTAT_APPLY_OWNER | (special ? OS_FSTAT_APPLY_SPECIAL : 0u);
}

int sd_scanf_file_set_stat(char* text, os_file_stat_t* rec) {
    // Exactly seven tabs are needed; otherwise nothing is parsed and rec is not touched.
    if (fields_in(text) != 8) return -1;
    int type = 0;
    uint32_t mode = 0, attr = 0, uid = 0, gid = 0;
    uint64_t ct = 0, mt = 0, at = 0;
    const int n = str_scanf_sep_val(text, "\t", 0, "int|x32|x32|x64|x64|x64|u32|u32", &type, &mode, &attr, &ct, &mt, &at,
                                    &uid, &gid);
    // rec is filled whatever n is, so the caller must compare the result with 8 before using it.
    rdir_stat_fill(rec, static_cast<uint32_t>(type), mode, attr, ct, mt, at, uid, gid);
    return n;
}

int srv_fset_file_stat(sd_ctx* ctx, uint64_t fd, uint32_t cmd, const char* text) {
    const uint64_t start = os_time_ms();
    if (!check_write_allowed(ctx)) return -1;
    // The scan splits its text in place; working on a copy keeps text whole for the trace line at
    // the end.
    std::string fields = text;
    os_file_stat_t rec{};
    const int n = sd_scanf_file_set_stat(fields.data(), &rec);
    if (n != 8) {
        log_warn("ret=%d error: ret!=8", n);
        return fail(ctx, VERR_INVALID_PARAMETER);
    }
    vf_t* h = vf_find(ctx, fd);
    int rc = 0;
    std::string path;
    if (cmd == KXSD_IOCTL_FSET_FILE_STAT) {
        if (vf_set_file_fstat(h, &rec, sd_stat_apply(ctx)) != 0) {
            vf_vperror(h, &ctx->err);
            rc = -1;
        }
    } else {
        // Applied through the open file before the close: never to whatever
        // the path names by then.
        const char* own = vf_get_fh_path(h);
        // Copied because the handle is closed before the trace line prints the path.
        path = own ? own : "";
        if (!h) return fail(ctx, VERR_INVALID_HANDLE);
        // A failed apply is kept aside in its own record, since the handle must still be closed
        // and the close may write ctx->err. It is copied over after a close that succeeded; if the
        // close fails, the close's error is the one reported.
        pl_err_t set_err{};
        if (vf_set_file_fstat(h, &rec, sd_stat_apply(ctx)) != 0) {
            vf_vperror(h, &set_err);
            rc = -1;
        }
        if (vf_close2(ctx, h, nullptr) != 0) return -1;  // the refusal or the close's failure is in ctx->err
        if (rc != 0) pl_err_copy(&ctx->err, &set_err);
    }
    char tt[32];
    // ctx->err must be final here, as level, code and text are taken from it. For
    // KXSD_IOCTL_FSET_FILE_STAT path was not filled, so its brackets are empty.
    log2_at(srv_trace_level(ctx, srv_fail_code(rc != 0, &ctx->err), start, tt, sizeof tt), "fd=0x%zx [%s] [%s] time=[%s] eno=%d%s\n",
            static_cast<size_t>(fd), url_safe_text(path.c_str()).text, text, tt, rc ? ctx->err.eno : 0,
            srv_who(ctx, rc).c_str());
    return rc;
}

int srv_create_file_stat_imp(sd_ctx* ctx, const char* text, int zz) {
    const uint64_t start = os_time_ms();
    // path and link point into this copy after the scan, and rec.link_target keeps one of them, so
    // fields must outlive the rdir_create_entry call.
    std::string fields = text;
    char *path = nullptr, *link = nullptr;
    int type = 0;
    uint32_t mode = 0, attr = 0, uid = 0, gid = 0;
    uint64_t ct = 0, mt = 0, at = 0;
    // A text with another field count is not scanned; the count itself becomes n, so that 7 fields
    // are logged as ret=7.
    const int n = fields_in(fields.c_str()) == 10
                      ? str_scanf_sep_val(fields.data(), "\t", 0, "estr|estr|int|x32|x32|x64|x64|x64|u32|u32", &path,
                                          &link, &type, &mode, &attr, &ct, &mt, &at, &uid, &gid)
                      : fields_in(fields.c_str());
    if (n != 10) {
        log_warn("ret=%d error: ret!=10", n);
        return fail(ctx, VERR_INVALID_PARAMETER);
    }
    os_file_stat_t rec{};
    rdir_stat_fill(&rec, static_cast<uint32_t>(type), mode, attr, ct, mt, at, uid, gid);
    rec.link_target = link;
    char list[PL_PATH_MAX + 1024];
    const size_t head = name_list(path, zz, list, sizeof list);
    if (head == 0) return fail(ctx, VERR_INVALID_NAME);
    sd_path judged;
    const int check = SD_CHECK_PATH | SD_CHECK_WRITE | SD_CHECK_NORMAL | SD_CHECK_LINK;
    // list is parted by NULs, so read as a C string it gives the path part alone; the other names
    // are judged further down.
    if (!sd_path_resolve(ctx, list, check, &judged, &ctx->err)) return -1;
    // For a link entry the target is judged as well as the place, a missing target as the empty
    // text.
    if ((rec.type & OS_FSTAT_T_LINK) && !sd_link_target_allowed(ctx, judged, link ? link : "", check, &ctx->err))
        return -1;
    // Rebuilds the list with the judged path in place of the client's, so that the entry is
    // created where the check looked. From "/a/f", "X", "user.k" head is 4, the tail starts at
    // list + 5, and the result is judged.use, "X", "user.k", each ended by a NUL, with one more
    // NUL closing the list.
    std::string target = judged.use;
    target.push_back('\0');
    for (const char* tail = list + head + 1; *tail; tail += strlen(tail) + 1) {
        target.append(tail);
        target.push_back('\0');
    }
    target.push_back('\0');
    // Must follow the rebuild and precede the creation: it judges the very list that
    // rdir_create_entry gets.
    if (!sd_name_list_allowed(ctx, target.c_str(), &ctx->err)) return -1;
    int rc = 0;
    if (rdir_create_entry(target.data(), &rec, sd_stat_apply(ctx)) != 0) {
        vf_record_errno(&ctx->err, "srv_create_file_stat");
        rc = -1;
    }
    char tt[32];
    // Shows the path as the client named it, up to the first NUL of list, not the resolved one.
    log2_at(srv_trace_level(ctx, srv_fail_code(rc != 0, &ctx->err), start, tt, sizeof tt), "[%s] type=0x%x time=[%s] eno=%d%s\n",
            url_safe_text(list).text,
            static_cast<unsigned>(type), tt, rc ? ctx->err.eno : 0, srv_who(ctx, rc).c_str());
    return rc;
}

int srv_file_ldirent(sd_ctx* ctx, srv_ioctl2_req* q) {
    const uint64_t start = os_time_ms();
    std::string text = srv_ioctl2_arg(q);
    char* path = nullptr;
    // Bits other than OS_DIR_ABS_LINK and OS_DIR_SUBDIR are masked off before os_ldirent, yet the
    // trace line shows the flags as sent.
    uint32_t flags = 0;
    const int n = fields_in(text.c_str()) == 2 ? str_scanf_sep_val(text.data(), "\t", 0, "estr|x32", &path, &flags)
                                               : fields_in(text.c_str());
    if (n != 2) {
        log_warn("ret=%d error: ret!=2", n);
        return srv_ioctl2_fail(ctx, q, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    }
    char p[PL_PATH_MAX];
    // A path that does not fit is refused, not cut, since a shortened path would name another
    // entry.
    if (str_safecopy(p, sizeof p, path) != 0)
        return srv_ioctl2_fail(ctx, q, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
    int rc = -1;
    os_dirent_t ent{};
    sd_path judged;
    if (!sd_path_resolve(ctx, p, SD_CHECK_PATH | SD_CHECK_NORMAL | SD_CHECK_LINK, &judged, &ctx->err)) {
        q->out_len = 0;
    } else if (os_ldirent(judged.use, flags & (OS_DIR_ABS_LINK | OS_DIR_SUBDIR), &ent) != 0) {
        vf_record_errno(&ctx->err, __func__);
        log2_at(srv_fail_level(ctx->err.eno), "os_ldirent [%s] error: %s\n", url_safe_text(p).text,
                pl_err_msg(&ctx->err));
        q->out_len = 0;
    } else {
        // Has to come before the row is formatted, which prints the link from ent.
        own_link_dir(judged, &ent);
        // Stays -1 when the request has no output buffer, so that case and a row that cannot be
        // written share the failure below.
        int len = -1;
        if (q->out) {
            q->out[0] = '\0';
            len = srv_file_row(&ent, 1, q->out, static_cast<size_t>(q->olen));
        }
        if (len < 0) {
            // Clears whatever part of a row was written before the failure.
            if (q->out) q->out[0] = '\0';
            srv_ioctl2_fail(ctx, q, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        } else {
            // The length sent includes the NUL: a row of 57 characters gives 58.
            q->out_len = len + 1;
            rc = 0;
        }
    }
    char tt[32];
    log2_at(srv_trace_level(ctx, srv_fail_code(rc != 0, &ctx->err), start, tt, sizeof tt), "[%s] flag=0x%x time=[%s] eno=%d%s\n",
            url_safe_text(p).text, flags, tt,
            rc ? ctx->err.eno : 0, srv_who(ctx, rc).c_str());
    return rc;
}
