// Open and close of files and devices.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_open.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "libkxsd/sd_check.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_path.h"
#include "libkxsd/sd_vfile.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_file_posix.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "liblog/liblog.h"

const blobmsg_policy_t g_srv_open_policy[2] = {{"path", BLOBMSG_TYPE_STRING}, {"mode", BLOBMSG_TYPE_INT64}};
const blobmsg_policy_t g_srv_open2_policy[3] = {
    {"path", BLOBMSG_TYPE_STRING}, {"flag", BLOBMSG_TYPE_INT32}, {"mode", BLOBMSG_TYPE_INT32}};
const blobmsg_policy_t g_srv_wopen_policy[7] = {
    {"path", BLOBMSG_TYPE_STRING},      {"desire_access", BLOBMSG_TYPE_INT32}, {"share_mode", BLOBMSG_TYPE_INT32},
    {"sec_attrib", BLOBMSG_TYPE_STRING}, {"creat_disp", BLOBMSG_TYPE_INT32},    {"flag_attrib", BLOBMSG_TYPE_INT32},
    {"temp_handle", BLOBMSG_TYPE_INT64}};
const blobmsg_policy_t g_srv_close_policy[1] = {{"fd", BLOBMSG_TYPE_INT64}};

namespace {

// The path of an open request and what travels beside it.
struct open_req {
    char path[PL_PATH_MAX] = "";  // checked (and normalised) in place
    bool zz = false;               // NAME_ZZ_END: the path is a NUL-separated list
    std::string tail;              // NAME_ZZ_END: the list's items after the path, NUL-separated
    std::string query;             // a device's URL query ("?...")
};

int parse(sd_ctx* ctx, blob_attr_t** tb) {
    const int r = srv_parse_request(ctx, tb);
    if (r != 0) log_warn("parse data error\n");
    return r;
}

// The flag word of "open" holds the protocol's flags only: a bit above
// them is a mark of the daemon's own (an exclusive create, a check that
// judges a name and not what it leads to) or nothing, and no request sets
// it. false with err filled.
bool public_flags(os_file_flag_t flags, pl_err_t* err) {
    const os_file_flag_t other = flags & ~OS_FILE_FLAGS_PUBLIC;
    if (other == 0) return true;
    PL_ERR_SET(err, VERR_INVALID_PARAMETER, "open flags 0x%x: 0x%x is no open flag", flags, other);
    return false;
}

bool set_path(open_req* q, const char* text, pl_err_t* err) {
    if (str_safecopy(q->path, sizeof q->path, text) == 0) return true;
    PL_ERR_SET(err, VERR_INVALID_NAME, "%s", verr2str(VERR_INVALID_NAME));
    return false;
}

// "open": the escapes of NAME_ZZ_END and the arguments of ARGS. false with
// err filled when the request names nothing to open.
bool read_open_path(const blob_attr_t* attr, os_file_flag_t flags, open_req* q, pl_err_t* err) {
    if (!set_path(q, blobmsg_get_string(attr), err)) return false;
    if (flags & NAME_ZZ_END) {
        // The tail is what the open will take of the list (os_file_name_items):
        // "path\0\0X\0name" is the path alone, judged and opened as such.
        q->zz = true;
        size_t n = 1;
        str_unescape_cstr(q->path, &n);
        std::string list(q->path, n - 1);
        list.append(2, '\0');
        const char* items[OS_FILE_NAME_ITEMS] = {};
        const int count = os_file_name_items(list.data(), items, nullptr);
        if (count < 0) {
            PL_ERR_SET(err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
            return false;
        }
        for (int i = 1; i < count; ++i) q->tail.append(i > 1 ? 1 : 0, '\0').append(items[i]);
    }
    if (!(flags & ARGS)) return true;
    const char* mark = strchr(q->path, '?');
    char type[4096] = "";
    if (str_get_key_val_unescape(mark ? mark + 1 : q->path, "&", '=', KV_ESC_URL, "type", type, sizeof type) != 0)
        type[0] = 0;
    if (strcmp(type, "app_log") != 0) {
        log_debug("path=[%s] type=[%s] not found", url_safe_text(q->path).text, type);
        PL_ERR_SET(err, VERR_NOT_FOUND, "%s", verr2str(VERR_NOT_FOUND));
        return false;
    }
    return set_path(q, log2_get_file_name(nullptr), err);
}

// A URL: a scheme's "://" before any query (the block layer resolves
// its form: quotes, blanks, backslashes).
bool names_url(const char* path) {
    std::string text(path);
    text.resize(std::min(text.find('?'), text.size()));
    return !url_is_plain_path(text.c_str());
}

// Names of in-memory objects of this process.
bool is_mem_name(const char* path) { return strncasecmp(path, "mem:/", 5) == 0; }

// How an open takes the last name of its path.
struct open_form {
    bool creates;       // the open may create the file
    bool no_follow;     // the open must not follow a last link
    bool no_fmt;        // NAME_NO_FMT: the name is not normalised
};

// What an open reaches once judged: the text to open and, for a user with
// rules, the judged descriptors behind it.
struct open_use {
    std::string text;   // the text to open (a name list for NAME_ZZ_END)
    std::string shown;  // the name the handle keeps (the prepared path)
    sd_path judged;     // users with rules: what text reaches
    bool attr = false;  // an extended attribute opened as a file
};

// The path check. Devices keep the client's text: the block layer judges
// in the session's name the driver it chooses for the text in its final
// form (whatever name form the client used: schemes, backslashes, quotes,
// blanks, saved sessions) and every local path that driver reaches
// (sd_bd_check), so a remote, child-process or memory back end is refused
// there, at the top of the open and below it alike. An OS file of a user
// with rules is prepared as the open would prepare it, then resolved once
// and opened through the judged descriptors.
bool check_path(sd_ctx* ctx, open_req* q, int check, bool device, const open_form& form, open_use* u,
                pl_err_t* err) {
    // A device named by a saved session: the block layer judges the path it
    // expands to by the session's rules; the write right is judged here.
    if (device && strncmp(q->path, "///", 3) == 0) {
        if ((check & SD_CHECK_WRITE) && !check_write_allowed_2(ctx, err)) return false;
        u->text = q->path;
        return true;
    }
    // A device URL keeps its form: a path normalisation would squeeze its
    // "//" ("kxp:/user:pw@host/x"), and a file driver would take it instead
    // of its scheme's.
    if (device && names_url(q->path)) check |= SD_CHECK_NORMAL;
    const bool rules = sd_has_rules(ctx);
    if (device && rules) {
        if (char* mark = strchr(q->path, '?')) {
            q->query = mark;
            *mark = 0;
        }
    }
    // The name as the open will take it: in-memory objects of this process
    // are no client's business, whatever form names them.
    char prepared[PL_PATH_MAX];
    os_file_name_prepare(q->path, form.no_fmt ? 1 : 0, prepared);
    if (is_mem_name(prepared)) {
        PL_ERR_SET(err, VERR_PERMISSION_DENIED, "%s", verr2str(VERR_PERMISSION_DENIED));
        return false;
    }
    if (device && rules) {
        // The block layer judges the driver and every path it reaches; the
        // text itself is no path to judge here (a URL, a name a description
        // holds): only the write right, on the text as the open takes it.
        if (!(check & SD_CHECK_NORMAL)) path_normalize(q->path);
        if ((check & SD_CHECK_WRITE) && !check_write_allowed_2(ctx, err)) return false;
        u->text = q->path;
        u->text += q->query;
    } else if (!rules) {
        if (!sd_path_judge(ctx, q->path, check, err)) return false;
        u->text = q->path;
        u->text += q->query;
    } else {
        // An attribute opened as a file is written, not the file that holds it.
        u->attr = !q->tail.empty();
        const int how = u->attr || form.no_follow ? SD_CHECK_LINK : form.creates ? SD_CHECK_CREATE : 0;
        const int flags = u->attr ? check & ~SD_CHECK_CONTENT : check;
        if (!sd_path_resolve(ctx, prepared, flags | SD_CHECK_NORMAL | how, &u->judged, err)) return false;
        u->text = u->judged.use;
        u->shown = prepared;
    }
    if (q->zz) {  // a list ends with an empty item: a second NUL, even when the path is all it holds
        u->text.push_back('\0');
        if (!q->tail.empty()) {
            u->text += q->tail;
            u->text.push_back('\0');  // the list's end, after the one c_str() adds
        }
        // An attribute opened for writing is set by the writes.
        if ((check & SD_CHECK_WRITE) && !sd_name_list_allowed(ctx, u->text.c_str(), err)) return false;
    }
    return true;
}

// A handle opened through judged descriptors is named after the client's
// path, and keeps the judged directory for its delete-on-close.
void set_origin(vf_t* h, const open_use& u) {
    if (!h || u.judged.dir < 0 || u.attr) return;
    if (os_file_t* f = vf_get_os_handle(h))
        if (os_file_set_origin(f, u.shown.c_str(), u.judged.dir, u.judged.name) != 0)
            log2_at(LOG_WARN | LOG_ERRNO, "os_file_set_origin [%s] error: ", u.shown.c_str());
}

// Opens through open_fn, once more when a name judged missing was made by
// someone else in the meantime (the exclusive create then fails); when it
// is made again before the second open, that open's failure (-105) is the
// answer.
template <typename Open>
vf_t* open_judged(sd_ctx* ctx, open_req* q, int check, bool device, const open_form& form, pl_err_t* err,
                  Open open_fn) {
    constexpr int kAttempts = 2;
    for (int attempt = 1;; ++attempt) {
        open_use u;
        if (!check_path(ctx, q, check, device, form, &u, err)) return nullptr;
        vf_t* h = open_fn(u.text, u.judged.created);
        if (h || !u.judged.created || err->eno != VERR_ALREADY_EXISTS || attempt == kAttempts) {
            set_origin(h, u);
            return h;
        }
        pl_err_clear(err);
    }
}

void apply_timeouts(const sd_ctx* ctx, vf_t* h) {
    if (!h) return;
    if (ctx->read_timeout_ms) vf_set_read_timeout(h, ctx->read_timeout_ms);
    if (ctx->write_timeout_ms) vf_set_write_timeout(h, ctx->write_timeout_ms);
}

// The trace level of an open of path.
int open_trace_level(const sd_ctx* ctx, const vf_t* h, const pl_err_t* err, uint64_t start, char* tt, size_t size,
                     const char* path) {
    return srv_trace_level_path(ctx, h ? 0 : (err->eno ? err->eno : VERR_GENERAL), start, tt, size, path);
}

int reply_open(sd_ctx* ctx, const vf_t* h, const pl_err_t* err) {
    if (srv_reply_errno(ctx, h ? nullptr : err) != 0 || blobmsg_add_u64(&ctx->reply, "fd", h ? h->id : 0) != 0)
        return SRV_HANDLER_UNANSWERED;
    return srv_reply_send(ctx);
}

}  // namespace

int srv_open(sd_ctx* ctx) {
    const uint64_t start = os_time_ms();
    blob_attr_t* tb[2];
    const int parsed = parse(ctx, tb);
    if (parsed != 0) return parsed;
    const uint64_t mode = blobmsg_get_u64(tb[1]);
    const auto flags = static_cast<os_file_flag_t>(static_cast<uint32_t>(mode));
    open_req q;
    pl_err_t err{};
    vf_t* h = nullptr;
    const open_form form = {.creates = (flags & CREAT) != 0, .no_follow = false, .no_fmt = (flags & NAME_NO_FMT) != 0};
    if (public_flags(flags, &err) && read_open_path(tb[0], flags, &q, &err))
        h = open_judged(ctx, &q, check_open_flags(flags), (flags & BDEV) && vf_block_mode(), form, &err,
                        [&](const std::string& use, bool created) {
                            return vf_open(ctx, use.c_str(), flags | (created ? OS_FILE_FLAG_EXCL : 0), &err);
                        });
    apply_timeouts(ctx, h);
    char tt[32], names[512], shown[PL_URL_MAX];
    log2_at(open_trace_level(ctx, h, &err, start, tt, sizeof tt, q.path),
            "[%s] flag=0x%llx [%s] fd=0x%zx time=[%s] eno=%d [%s]%s\n",
            url_safe_fmt(q.path, shown), static_cast<unsigned long long>(mode), os_pf2sflag(flags, names, sizeof names),
            static_cast<size_t>(h ? h->id : 0), tt, err.eno, h ? "" : pl_err_msg(&err), srv_who(ctx, !h).c_str());
    return reply_open(ctx, h, &err);
}

int srv_open2(sd_ctx* ctx) {
    const uint64_t start = os_time_ms();
    blob_attr_t* tb[3];
    const int parsed = parse(ctx, tb);
    if (parsed != 0) return parsed;
    const auto flag = static_cast<pl_oflag_t>(blobmsg_get_u32(tb[1]));
    const uint32_t mode = blobmsg_get_u32(tb[2]);
    // The mode of a file the open creates: its kind and permission bits;
    // the bits above them are the file layer's own marks for its callers.
    uint32_t made = mode & (S_IFMT | 07777);
    open_req q;
    pl_err_t err{};
    vf_t* h = nullptr;
    const open_form form = {.creates = (flag & PL_O_CREAT) != 0, .no_follow = (flag & PL_O_NOFOLLOW) != 0, .no_fmt = false};
    if (sd_mode_allowed(ctx, S_IFREG, &made, &err) && set_path(&q, blobmsg_get_string(tb[0]), &err))
        h = open_judged(ctx, &q, check_open_flags(os_pl_oflag2pf(flag)), false, form, &err,
                        [&](const std::string& use, bool created) {
                            return vf_open2(ctx, use.c_str(), flag | (created ? PL_O_EXCL : 0), static_cast<int>(made),
                                            &err);
                        });
    apply_timeouts(ctx, h);
    char tt[32], shown[PL_URL_MAX];
    log2_at(open_trace_level(ctx, h, &err, start, tt, sizeof tt, q.path),
            "[%s] flag=0x%x mode=0x%x fd=0x%zx time=[%s] eno=%d [%s]%s\n",
            url_safe_fmt(q.path, shown), static_cast<unsigned>(flag), static_cast<unsigned>(mode), static_cast<size_t>(h ? h->id : 0), tt,
            err.eno, h ? "" : pl_err_msg(&err), srv_who(ctx, !h).c_str());
    return reply_open(ctx, h, &err);
}

int srv_wopen(sd_ctx* ctx) {
    const uint64_t start = os_time_ms();
    blob_attr_t* tb[7];
    const int parsed = parse(ctx, tb);
    if (parsed != 0) return parsed;
    const uint32_t access = blobmsg_get_u32(tb[1]);
    const uint32_t share = blobmsg_get_u32(tb[2]);
    const uint32_t disposition = blobmsg_get_u32(tb[4]);
    const uint32_t attrs = blobmsg_get_u32(tb[5]);
    open_req q;
    pl_err_t err{};
    vf_t* h = nullptr;
    const bool creates = disposition == OS_NT_CREATE_NEW || disposition == OS_NT_CREATE_ALWAYS ||
                         disposition == OS_NT_OPEN_ALWAYS;
    const open_form form = {.creates = creates, .no_follow = false, .no_fmt = false};
    if (set_path(&q, blobmsg_get_string(tb[0]), &err))
        h = open_judged(ctx, &q, check_wopen_flags(access, disposition, attrs), false, form, &err,
                        [&](const std::string& use, bool created) {
                            return vf_wopen(ctx, use.c_str(), access, share, nullptr,
                                            created ? OS_NT_CREATE_NEW : disposition, attrs, &err);
                        });
    apply_timeouts(ctx, h);
    char tt[32], shown[PL_URL_MAX];
    log2_at(open_trace_level(ctx, h, &err, start, tt, sizeof tt, q.path),
            "[%s] access=0x%x sh_mode=0x%x creat=0x%x attrib=0x%x fd=0x%zx time=[%s] eno=%d [%s]%s\n",
            url_safe_fmt(q.path, shown), access,
            share, disposition, attrs, static_cast<size_t>(h ? h->id : 0), tt, err.eno, h ? "" : pl_err_msg(&err),
            srv_who(ctx, !h).c_str());
    return reply_open(ctx, h, &err);
}

int srv_close_handle(sd_ctx* ctx, int dir) {
    const uint64_t start = os_time_ms();
    blob_attr_t* tb[1];
    if (srv_parse_request(ctx, tb) != 0) return 2;
    const uint64_t fd = blobmsg_get_u64(tb[0]);
    char path[PL_PATH_MAX] = "";
    // A refused handle or a close whose data did not land: the session's err
    // says which, with the driver's code and text.
    const int closed = dir ? vf_closedir2(ctx, vf_find_dir(ctx, fd), path) : vf_close2(ctx, vf_find(ctx, fd), path);
    const int code = closed == 0 ? 0 : ctx->err.eno ? ctx->err.eno : VERR_INVALID_HANDLE;
    const char* text = closed == 0 ? verr2str(0) : ctx->err.eno ? pl_err_msg(&ctx->err) : verr2str(code);
    char tt[32];
    log2_at(srv_trace_level(ctx, code, start, tt, sizeof tt), "[%s] fd=0x%zx time=[%s] eno=%d [%s]\n", path,
            static_cast<size_t>(fd), tt, code, code ? text : "ok");
    if (srv_reply_code(ctx, code, text) != 0) return SRV_HANDLER_UNANSWERED;
    return srv_reply_send(ctx);
}

int srv_close(sd_ctx* ctx) { return srv_close_handle(ctx, 0); }
