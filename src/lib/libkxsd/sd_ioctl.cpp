// Request code 20, "ioctl", and its sub-commands.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_ioctl.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libkxsd/sd_check.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_comm2.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_path.h"
#include "libkxsd/sd_rsync.h"
#include "libkxsd/sd_vfile.h"
#include "libnc/nc_srv.h"
#include "libpack/zcomp.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_stat.h"
#include "libpal/os/posix/os_popen.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/value/tsv.h"
#include "liblog/liblog.h"

const blobmsg_policy_t g_srv_ioctl_policy[4] = {
    {"fd", BLOBMSG_TYPE_INT64}, {"cmd", BLOBMSG_TYPE_INT32}, {"len", BLOBMSG_TYPE_INT32}, {"data", BLOBMSG_TYPE_BINARY}};

namespace {

constexpr const char* kUnsupported = "unsupported commands, please upgrade kxsd to the latest version";

std::atomic<int> g_update_running{0};

// What a sub-command's mode is given to: a new mode of what exists, a
// directory, a FIFO, or the node its file type bits name.
enum class mode_of : uint8_t { none, changed, dir, fifo, node };

// One request: the handle value and the argument text, an own NUL-ended
// copy of "data" up to its first NUL.
struct ioctl_req {
    uint64_t fd;
    uint32_t cmd;
    std::string text;
};

// The split arguments of a path sub-command.
struct path_args {
    char path[PL_PATH_MAX];   // the first path, as the client gave it (normalised)
    char path2[PL_PATH_MAX];  // a second path, or a link's target text
    sd_path p1, p2;           // the paths judged: their use texts are what the operation uses
    uint64_t n[6];
};

struct ioctl_row {
    uint32_t code = 0;
    const char* name = nullptr;
    int (*proc)(sd_ctx* ctx, ioctl_req* q) = nullptr;  // a sub-command of its own
    // Path sub-commands (no proc): the fields after the path, one letter
    // each ('p' a second path, 't' a link target, 'u' a 32-bit and 'U' a
    // 64-bit number); the check flags of each path; the system call (0, or
    // -1 with errno).
    const char* args = "";
    int check = 0;
    int (*op)(const path_args* a) = nullptr;
    // The trace line: the text between two paths, the format of n[0] and
    // n[1] (as unsigned long long), no line at all.
    const char* join = nullptr;
    const char* values = "";
    bool quiet = false;
    bool t1 = false;     // a missing TAB logs "find 1t error" (else "error param")
    mode_of mode = mode_of::none;  // what n[0], a mode, is given to
    // The object of one path gets the other as a name (1 the first to the
    // second, 2 the second to the first): a link there is judged from there.
    uint8_t places = 0;
};

const sd_path& placed_from(const ioctl_row* row, const path_args* a) { return row->places == 1 ? a->p1 : a->p2; }
const sd_path& placed_to(const ioctl_row* row, const path_args* a) { return row->places == 1 ? a->p2 : a->p1; }

// After the operation: what now has the new name (a link swapped in under
// the old one since the check) is judged there too. A link refused there
// goes back to the old name or, when that is taken, away (a link holds no
// data).
bool placed_link_kept(sd_ctx* ctx, const ioctl_row* row, const path_args* a) {
    const sd_path& to = placed_to(row, a);
    if (sd_placed_link_allowed(ctx, to.use, to, row->check, &ctx->err)) return true;
    if (renameat2(AT_FDCWD, to.use, AT_FDCWD, placed_from(row, a).use, RENAME_NOREPLACE) != 0 && unlink(to.use) != 0)
        log2_at(LOG_ERR | LOG_ERRNO, "[%s] refused link not removed: ", to.use);
    return false;
}

int fail(sd_ctx* ctx, int code, const char* text) {
    PL_ERR_SET(&ctx->err, code, "%s", text);
    return -1;
}
int invalid(sd_ctx* ctx) { return fail(ctx, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER)); }

// A decimal number of at most max; false for anything else.
bool read_num(const char* text, uint64_t max, uint64_t* out) {
    const size_t n = strlen(text);
    if (n == 0 || n > 20 || strspn(text, "0123456789") != n) return false;
    errno = 0;
    const unsigned long long v = strtoull(text, nullptr, 10);
    if (errno != 0 || v > max) return false;
    *out = v;
    return true;
}

// The next TAB-separated field of *rest (NULL when none is left).
char* next_field(char** rest) {
    if (!*rest) return nullptr;
    char* field = *rest;
    char* tab = strchr(field, '\t');
    if (tab) *tab = 0;
    *rest = tab ? tab + 1 : nullptr;
    return field;
}

bool copy_path(sd_ctx* ctx, char* dst, const char* src) {
    if (str_safecopy(dst, PL_PATH_MAX, src) == 0) return true;
    fail(ctx, VERR_INVALID_NAME, verr2str(VERR_INVALID_NAME));
    return false;
}

// The mode *n as the session may give it (sd_mode_allowed): what it is
// used for, false with the refusal in the session's err.
bool mode_allowed(sd_ctx* ctx, mode_of what, uint64_t* n) {
    uint32_t mode = static_cast<uint32_t>(*n);
    uint32_t made = 0;
    switch (what) {
    case mode_of::none: return true;
    case mode_of::changed: break;
    case mode_of::dir: made = S_IFDIR; break;
    case mode_of::fifo: made = S_IFIFO; break;
    case mode_of::node: made = (mode & S_IFMT) ? mode & S_IFMT : S_IFREG; break;
    }
    if (!sd_mode_allowed(ctx, made, &mode, &ctx->err)) return false;
    *n = mode;
    return true;
}

// Splits and checks the arguments of a path sub-command.
bool path_prepare(sd_ctx* ctx, const ioctl_row* row, char* text, path_args* a) {
    char* rest = text;
    const char* path = next_field(&rest);
    if (row->args[0] && !rest) {
        if (row->t1)
            log2_at_func(LOG_WARN, row->name, "buf=[%s] find 1t error\n", url_safe_text(text).text);
        else
            log2_at_func(LOG_WARN, row->name, "buf=[%s] error param\n", url_safe_text(text).text);
        invalid(ctx);
        return false;
    }
    if (!copy_path(ctx, a->path, path)) return false;
    int numbers = 0;
    for (const char* k = row->args; *k; ++k) {
        const char* field = next_field(&rest);
        if (!field) {
            if (*k == 'p') log2_at_func(LOG_WARN, row->name, "find 2t error\n");
            invalid(ctx);
            return false;
        }
        if (*k == 'p' || *k == 't') {
            if (!copy_path(ctx, a->path2, field)) return false;
        } else if (!read_num(field, *k == 'u' ? UINT32_MAX : UINT64_MAX, &a->n[numbers++])) {
            log2_at_func(LOG_WARN, row->name, "[%s] error: not a number [%s]\n", url_safe_text(path).text, field);
            invalid(ctx);
            return false;
        }
    }
    if (!mode_allowed(ctx, row->mode, &a->n[0])) return false;
    const bool two = strchr(row->args, 'p') != nullptr;
    if (!sd_path_resolve(ctx, a->path, row->check, &a->p1, &ctx->err)) return false;
    if (two && !sd_path_resolve(ctx, a->path2, row->check, &a->p2, &ctx->err)) return false;
    if (strchr(row->args, 't') && !sd_link_target_allowed(ctx, a->p1, path_normalize(a->path2), row->check, &ctx->err))
        return false;
    if (row->places &&
        !sd_placed_link_allowed(ctx, placed_from(row, a).use, placed_to(row, a), row->check, &ctx->err))
        return false;
    return true;
}

int path_cmd(sd_ctx* ctx, const ioctl_row* row, ioctl_req* q) {
    const uint64_t start = os_time_ms();
    path_args a{};
    char* text = q->text.data();
    std::string shown = text;
    int r = path_prepare(ctx, row, text, &a) ? 0 : -1;
    if (r == 0 && row->op(&a) != 0) {
        vf_record_errno(&ctx->err, row->name);
        r = -1;
    }
    if (r == 0 && row->places && !placed_link_kept(ctx, row, &a)) r = -1;
    if (r == 0 && row->code == KXSD_IOCTL_CHDIR)  // kept for a connection that re-attaches
        ctx_set_fs(ctx, open(".", O_PATH | O_DIRECTORY | O_CLOEXEC), -1);
    if (row->quiet) return r;
    char values[96];
    snprintf(values, sizeof values, row->values, static_cast<unsigned long long>(a.n[0]),
             static_cast<unsigned long long>(a.n[1]));
    char tt[32];
    log2_at_func(srv_trace_level(ctx, srv_fail_code(r != 0, &ctx->err), start, tt, sizeof tt), row->name,
                 "[%s]%s%s%s%s%s time=[%s] eno=%d [%s]%s\n", url_safe_text(a.path[0] ? a.path : shown.c_str()).text,
                 row->join ? row->join : "", row->join ? "[" : "", row->join ? url_safe_text(a.path2).text : "",
                 row->join ? "]" : "",
                 values, tt, r ? ctx->err.eno : 0, r ? pl_err_msg(&ctx->err) : "ok", srv_who(ctx, r).c_str());
    return r;
}

// ---- session settings

// An unknown name keeps the codec that is open.
int pack_cmd(sd_ctx* ctx, ioctl_req* q) {
    const char* name = q->text.c_str();
    bool known = false;
    for (const zcomp_codec_t* const* c = g_zcomp_codecs; *c; ++c) known = known || strcmp((*c)->name, name) == 0;
    int r = -1;
    if (known && strlen(name) < sizeof ctx->pack.name) {
        str_safecopy(ctx->pack.name, sizeof ctx->pack.name, name);
        r = zcomp_open_ex(&ctx->pack);
    }
    if (r != 0) {
        log_warn("[%s] ret=%d\n", name, r);
        return fail(ctx, VERR_NOT_SUPPORTED, verr2str(VERR_NOT_SUPPORTED));
    }
    log2_at(ctx->conf && ctx->conf->trace_file_access_enable ? LOG_DBG : LOG_VERB, "[%s] ret=%d\n", name, r);
    return 0;
}

int echo_cmd(sd_ctx*, ioctl_req*) { return 0; }

// Lines of name=value: read_timeout and write_timeout in seconds. Every
// value is checked before any is set.
int gconf_cmd(sd_ctx* ctx, ioctl_req* q) {
    log_debug("[%s]", q->text.c_str());
    str_map_t* map = str_get_key_val_map(q->text.c_str(), "\n", "=", KV_ESC_NONE);
    if (!map) return invalid(ctx);
    int32_t* slot[2] = {nullptr, nullptr};
    int32_t ms[2] = {0, 0};
    int r = 0;
    for (uint32_t i = 0; i < map->count && r == 0; ++i) {
        const char* key = str_map_get_key(map, i);
        const auto* val = static_cast<const char*>(str_map_get_val(map, i));
        const int k = strcmp(key, "read_timeout") == 0 ? 0 : strcmp(key, "write_timeout") == 0 ? 1 : -1;
        uint64_t seconds = 0;
        if (k < 0) {
            log_warn("unsupported key: %s", key);
        } else if (!read_num(val ? val : "", UINT64_MAX, &seconds)) {
            r = invalid(ctx);
        } else {
            slot[k] = k == 0 ? &ctx->read_timeout_ms : &ctx->write_timeout_ms;
            ms[k] = kxsd_conf_timeout_ms(seconds);
            log_debug("%s_ms=%d [%s]", k == 0 ? "read_timeout" : "write_timeout", ms[k], val);
        }
    }
    str_map_free(map);
    for (int k = 0; k < 2 && r == 0; ++k)
        if (slot[k]) *slot[k] = ms[k];
    return r;
}

// The directory is not sent: this reply carries no data.
int getcwd_cmd(sd_ctx*, ioctl_req*) { return 0; }

int not_supported(sd_ctx* ctx, ioctl_req*) { return fail(ctx, VERR_NOT_SUPPORTED, verr2str(VERR_NOT_SUPPORTED)); }

int fset_file_stat_cmd(sd_ctx* ctx, ioctl_req* q) { return srv_fset_file_stat(ctx, q->fd, q->cmd, q->text.c_str()); }
int create_file_stat_cmd(sd_ctx* ctx, ioctl_req* q) {
    return srv_create_file_stat_imp(ctx, q->text.c_str(), q->cmd == KXSD_IOCTL_CREATE_FILE_STAT_ZZ);
}

int set_file_stat_cmd(sd_ctx* ctx, ioctl_req* q) {
    log_warn("noimpl\n");
    return not_supported(ctx, q);
}

// ---- handle sub-commands

// The handle's time-outs.
int timeout_cmd(sd_ctx* ctx, ioctl_req* q, int is_read) {
    uint64_t ms = 0;
    if (!read_num(q->text.c_str(), INT32_MAX, &ms)) return invalid(ctx);
    vf_t* h = vf_find(ctx, q->fd);
    const int r = is_read ? vf_set_read_timeout(h, static_cast<int>(ms)) : vf_set_write_timeout(h, static_cast<int>(ms));
    if (r < 0) {
        vf_vperror(h, &ctx->err);
        return -1;
    }
    log2_at_func(LOG_VERB, is_read ? "srv_set_read_timeout" : "srv_set_write_timeout",
                 "[%s] fd=0x%zx timeout_ms=%u time=[N/A] ok\n", vf_get_path(h), static_cast<size_t>(q->fd),
                 static_cast<unsigned>(ms));
    return 0;
}
int read_timeout_cmd(sd_ctx* ctx, ioctl_req* q) { return timeout_cmd(ctx, q, 1); }
int write_timeout_cmd(sd_ctx* ctx, ioctl_req* q) { return timeout_cmd(ctx, q, 0); }

// The OS file of "fd" after the write check and the numbers of the text
// (count of them, 32-bit each); NULL with the failure recorded.
os_file_t* fh_prepare(sd_ctx* ctx, ioctl_req* q, const char* args, uint64_t* n, char** text) {
    if (!check_write_allowed(ctx)) return nullptr;
    char* rest = q->text.data();
    if (text) {
        *text = next_field(&rest);
        if (!rest) {
            log_warn("buf=[%s] find 1t error\n", *text);
            invalid(ctx);
            return nullptr;
        }
    }
    for (int i = 0; args[i]; ++i) {
        const char* field = next_field(&rest);
        if (!field || !read_num(field, UINT32_MAX, &n[i])) {
            invalid(ctx);
            return nullptr;
        }
    }
    return vf_get_os_handle2(ctx, vf_find(ctx, q->fd));
}

// The trace line and result of an OS-file control (ok: its result).
int fh_finish(sd_ctx* ctx, ioctl_req* q, const char* func, int ok, uint64_t start, const char* values) {
    if (!ok) vf_record_errno(&ctx->err, func);
    char tt[32];
    log2_at_func(srv_trace_level(ctx, srv_fail_code(!ok, &ctx->err), start, tt, sizeof tt), func, "[%s] fd=0x%zx %s time=[%s] eno=%d [%s]%s\n",
                 vf_get_path(vf_find(ctx, q->fd)), static_cast<size_t>(q->fd), values, tt, ok ? 0 : ctx->err.eno,
                 ok ? "ok" : pl_err_msg(&ctx->err), srv_who(ctx, !ok).c_str());
    return ok ? 0 : -1;
}

int set_name_cmd(sd_ctx* ctx, ioctl_req* q) {
    const uint64_t start = os_time_ms();
    uint64_t n[1] = {0};
    char* name = nullptr;
    os_file_t* f = fh_prepare(ctx, q, "u", n, &name);
    if (!f) return -1;
    char path[PL_PATH_MAX];
    sd_path judged;
    if (!copy_path(ctx, path, name) ||
        !sd_path_resolve(ctx, path, SD_CHECK_PATH | SD_CHECK_WRITE | SD_CHECK_LINK, &judged, &ctx->err))
        return -1;
    const std::string values = "name=[" + std::string(path) + "]";
    return fh_finish(ctx, q, "srv_set_name", os_file_set_name(f, judged.use, static_cast<uint32_t>(n[0])), start,
                     values.c_str());
}

int fchmod_cmd(sd_ctx* ctx, ioctl_req* q) {
    const uint64_t start = os_time_ms();
    uint64_t n[1] = {0};
    os_file_t* f = fh_prepare(ctx, q, "u", n, nullptr);
    if (!f || !mode_allowed(ctx, mode_of::changed, &n[0])) return -1;
    char values[32];
    snprintf(values, sizeof values, "mode=%u", static_cast<unsigned>(n[0]));
    return fh_finish(ctx, q, "srv_fchmod", os_file_chmod(f, static_cast<uint32_t>(n[0])), start, values);
}

int fchown_cmd(sd_ctx* ctx, ioctl_req* q) {
    const uint64_t start = os_time_ms();
    uint64_t n[2] = {0, 0};
    os_file_t* f = fh_prepare(ctx, q, "uu", n, nullptr);
    if (!f) return -1;
    char values[48];
    snprintf(values, sizeof values, "owner=%u group=%u", static_cast<unsigned>(n[0]), static_cast<unsigned>(n[1]));
    return fh_finish(ctx, q, "srv_fchown",
                     os_file_chown(f, static_cast<uint32_t>(n[0]), static_cast<uint32_t>(n[1])), start, values);
}

int fclose_del_cmd(sd_ctx* ctx, ioctl_req* q) {
    const uint64_t start = os_time_ms();
    uint64_t n[1] = {0};
    os_file_t* f = fh_prepare(ctx, q, "u", n, nullptr);
    if (!f) return -1;
    const unsigned flag = (n[0] & 0xFF) ? 1 : 0;
    // The close of an attribute's handle then removes the attribute.
    if (flag && os_file_is_attr(f) && !sd_name_list_allowed(ctx, f->name, &ctx->err)) return -1;
    char values[32];
    snprintf(values, sizeof values, "close_del=%u", flag);
    return fh_finish(ctx, q, "srv_fclose_del", os_file_set_delete_on_close(f, static_cast<int>(flag)), start, values);
}

// ---- the update run, session links

// The shell right, or the main user.
int update_cmd(sd_ctx* ctx, ioctl_req* q) {
    const bool main_user = ctx->conf && ctx->rights == &ctx->conf->main_rights;
    if (!check_shell_allowed(ctx) && !main_user) return -1;
    pl_err_clear(&ctx->err);
    return kxsd_srv_update(q->text.c_str());
}

// The connection goes to a remote shell session until it ends; no reply.
// Fields: user, a text not read, shell, working directory, pseudo-terminal
// (decimal, non-zero: yes), command (backslash escapes).
int shell_cmd(sd_ctx* ctx, ioctl_req* q) {
    ctx->shell_mode = 1;
    libnc_start_t start;
    start.nc = &ctx->nc;
    start.denied = check_shell_allowed(ctx) ? 0 : 1;
    std::string text = q->text;
    char* unused = nullptr;
    char* user = nullptr;
    char* shell = nullptr;
    char* wdir = nullptr;
    char* cmd = nullptr;
    str_scanf_sep_val(text.data(), "\t", 0, "str|str|str|str|int|estr", &user, &unused, &shell, &wdir,
                      &start.use_pty, &cmd);
    start.user = user;
    start.shell = shell;
    start.wdir = wdir;
    start.cmd = cmd;
    // Its threads: the reader of a pseudo-terminal, or those of two pipes
    // and the wait for the child.
    const int32_t threads = start.use_pty ? 1 : 3;
    std::string why;
    if (!start.denied) {
        if (ctx_thread_room(ctx, threads, &ctx->err)) {
            ctx->shell_threads = threads;
            ctx_jobs_changed(ctx);
        } else {
            log_warn("ip=[%s] %s\n", ctx->ip, pl_err_msg(&ctx->err));
            why = pl_err_msg(&ctx->err);
            start.denied = 1;
            start.denied_text = why.c_str();
        }
    }
    libnc_srv_run(&start);
    if (ctx->shell_threads) {
        ctx->shell_threads = 0;
        ctx_jobs_changed(ctx);
    }
    return 0;
}

int link_ctx_item_cmd(sd_ctx* ctx, ioctl_req* q) {
    char* rest = q->text.data();
    const char* id_text = next_field(&rest);
    const char* kind = rest ? rest : "";
    uint64_t id = 0;
    if (!read_num(id_text, UINT64_MAX, &id)) {
        log_warn("error: invalid ctx=[%s]\n", id_text);
        return invalid(ctx);
    }
    sd_ctx* other = ctx_lookup(ctx, id, nullptr);
    if (!other) return -1;
    const bool rsync = strcmp(kind, "rsync") == 0;
    if (rsync) sd_rsync_borrow(ctx, other);
    ctx_unpin(ctx, other);
    if (rsync) return 0;
    log_warn("invalid cmd=[%s]", kind);
    return fail(ctx, VERR_NOT_SUPPORTED, kUnsupported);
}

// ---- the table

constexpr int R = SD_CHECK_PATH;
constexpr int W = SD_CHECK_PATH | SD_CHECK_WRITE;
constexpr int WL = W | SD_CHECK_LINK;

os_file_times_t times_of(const path_args* a) {
    os_file_times_t t{};
    t.access_sec = static_cast<int64_t>(a->n[0]);
    t.write_sec = static_cast<int64_t>(a->n[1]);
    t.create_sec = static_cast<int64_t>(a->n[2]);
    t.access_nsec = static_cast<int64_t>(a->n[3]);
    t.write_nsec = static_cast<int64_t>(a->n[4]);
    t.create_nsec = static_cast<int64_t>(a->n[5]);
    return t;
}

uint32_t u32(uint64_t v) { return static_cast<uint32_t>(v); }

constexpr ioctl_row kRows[] = {
    {.code = KXSD_IOCTL_PACK, .name = "srv_pack", .proc = pack_cmd},
    {.code = KXSD_IOCTL_ECHO, .name = "srv_echo", .proc = echo_cmd},
    {.code = KXSD_IOCTL_GCONF, .name = "srv_gconf", .proc = gconf_cmd},
    {.code = KXSD_IOCTL_GETCWD, .name = "srv_getcwd", .proc = getcwd_cmd},
    {.code = KXSD_IOCTL_CHDIR, .name = "srv_chdir", .check = R,
     .op = [](const path_args* a) { return os_chdir(a->p1.use); }, .quiet = true},
    {.code = KXSD_IOCTL_TOUCH, .name = "srv_touch", .check = WL | SD_CHECK_PARENTS, .op = [](const path_args* a) { return os_touch(a->p1.use); }},
    {.code = KXSD_IOCTL_MKDIR, .name = "srv_mkdir", .check = WL,
     .op = [](const path_args* a) { return os_mkdir_default(a->p1.use); }},
    {.code = KXSD_IOCTL_RMDIR, .name = "srv_rmdir", .check = WL, .op = [](const path_args* a) { return os_rmdir(a->p1.use); }},
    {.code = KXSD_IOCTL_REMOVE, .name = "srv_remove", .check = WL,
     .op = [](const path_args* a) { return os_remove(a->p1.use); }},
    {.code = KXSD_IOCTL_RENAME, .name = "srv_rename", .args = "pu", .check = WL,
     .op = [](const path_args* a) { return os_rename2(a->p1.use, a->p2.use, static_cast<int>(a->n[0] & 0xFF)); },
     .join = " -> ", .values = " replace_if_exist=%llu", .t1 = true, .places = 1},
    {.code = KXSD_IOCTL_SET_ATTRIB, .name = "srv_set_attrib", .args = "u", .check = W,
     .op = [](const path_args* a) { return os_set_attrib(a->p1.use, u32(a->n[0])); }, .values = " attrb=0x%llx"},
    {.code = KXSD_IOCTL_ACCESS, .name = "srv_access", .args = "u", .check = R,
     .op = [](const path_args* a) { return os_access(a->p1.use, static_cast<int>(a->n[0])); }, .values = " mode=0x%llx"},
    {.code = KXSD_IOCTL_MKDIR2, .name = "srv_mkdir2", .args = "u", .check = WL,
     .op = [](const path_args* a) { return os_mkdir(a->p1.use, u32(a->n[0])); }, .values = " mode=0x%llx",
     .mode = mode_of::dir},
    {.code = KXSD_IOCTL_MKNOD, .name = "srv_mknod", .args = "uu", .check = WL,
     .op = [](const path_args* a) { return os_mknod(a->p1.use, u32(a->n[0]), a->n[1]); },
     .values = " mode=0x%llx dev=0x%llx", .mode = mode_of::node},
    {.code = KXSD_IOCTL_MKFIFO, .name = "srv_mkfifo", .args = "u", .check = WL,
     .op = [](const path_args* a) { return os_mkfifo(a->p1.use, u32(a->n[0])); }, .values = " mode=0x%llx",
     .mode = mode_of::fifo},
    {.code = KXSD_IOCTL_LINK, .name = "srv_link", .args = "p", .check = WL,
     .op = [](const path_args* a) { return os_link(a->p2.use, a->p1.use); }, .join = "->", .places = 2},
    {.code = KXSD_IOCTL_SYMLINK, .name = "srv_symlink", .args = "t", .check = WL,
     .op = [](const path_args* a) { return os_symlink(a->path2, a->p1.use); }, .join = "->"},
    {.code = KXSD_IOCTL_CHMOD, .name = "srv_chmod", .args = "u", .check = W,
     .op = [](const path_args* a) { return os_chmod(a->p1.use, u32(a->n[0])); }, .values = " mode=0x%llx",
     .mode = mode_of::changed},
    {.code = KXSD_IOCTL_LCHMOD, .name = "srv_lchmod", .args = "u", .check = WL,
     .op = [](const path_args* a) { return os_lchmod(a->p1.use, u32(a->n[0])); }, .values = " mode=0x%llx",
     .mode = mode_of::changed},
    {.code = KXSD_IOCTL_CHOWN, .name = "srv_chown", .args = "uu", .check = W,
     .op = [](const path_args* a) { return os_chown(a->p1.use, u32(a->n[0]), u32(a->n[1])); },
     .values = " owner=%llu group=%llu"},
    {.code = KXSD_IOCTL_LCHOWN, .name = "srv_lchown", .args = "uu", .check = WL,
     .op = [](const path_args* a) { return os_lchown(a->p1.use, u32(a->n[0]), u32(a->n[1])); },
     .values = " owner=%llu group=%llu"},
    {.code = KXSD_IOCTL_UTIME, .name = "srv_utime", .args = "UUUuuu", .check = W,
     .op = [](const path_args* a) {
         const os_file_times_t t = times_of(a);
         return os_utime(a->p1.use, &t);
     }},
    {.code = KXSD_IOCTL_LUTIME, .name = "srv_lutime", .args = "UUUuuu", .check = WL,
     .op = [](const path_args* a) {
         const os_file_times_t t = times_of(a);
         return os_lutime(a->p1.use, &t);
     }},
    {.code = KXSD_IOCTL_TRUNCATE, .name = "srv_truncate", .args = "U", .check = W | SD_CHECK_CONTENT,
     .op = [](const path_args* a) { return os_truncate(a->p1.use, a->n[0]); }, .values = " len=%llu"},
    {.code = KXSD_IOCTL_RMDIR2, .name = "srv_rmdir2", .args = "u", .check = WL,
     .op = [](const path_args* a) { return os_rmdir(a->p1.use); }, .t1 = true},
    {.code = KXSD_IOCTL_REMOVE2, .name = "srv_remove2", .args = "u", .check = WL,
     .op = [](const path_args* a) { return os_remove(a->p1.use); }, .t1 = true},
    {.code = KXSD_IOCTL_SET_FILE_STAT, .name = "srv_set_file_stat", .proc = set_file_stat_cmd},
    {.code = KXSD_IOCTL_FSET_FILE_STAT, .name = "srv_fset_file_stat", .proc = fset_file_stat_cmd},
    {.code = KXSD_IOCTL_CREATE_FILE_STAT, .name = "srv_create_file_stat", .proc = create_file_stat_cmd},
    {.code = KXSD_IOCTL_CREATE_FILE_STAT_ZZ, .name = "srv_create_file_stat_zz", .proc = create_file_stat_cmd},
    {.code = KXSD_IOCTL_MKDIRS, .name = "srv_mkdirs", .check = WL | SD_CHECK_PARENTS,
     .op = [](const path_args* a) { return os_mkdirs(a->p1.use); }},
    {.code = KXSD_IOCTL_FSET_FILE_STAT_CLOSE, .name = "srv_fset_file_stat", .proc = fset_file_stat_cmd},
    {.code = KXSD_IOCTL_SET_READ_TIMEOUT, .name = "srv_set_read_timeout", .proc = read_timeout_cmd},
    {.code = KXSD_IOCTL_SET_NAME, .name = "srv_set_name", .proc = set_name_cmd},
    {.code = KXSD_IOCTL_FCHMOD, .name = "srv_fchmod", .proc = fchmod_cmd},
    {.code = KXSD_IOCTL_FCHOWN, .name = "srv_fchown", .proc = fchown_cmd},
    {.code = KXSD_IOCTL_FCLOSE_DEL, .name = "srv_fclose_del", .proc = fclose_del_cmd},
    {.code = KXSD_IOCTL_SET_WRITE_TIMEOUT, .name = "srv_set_write_timeout", .proc = write_timeout_cmd},
    {.code = KXSD_IOCTL_UPDATE, .name = "kxsd_srv_update", .proc = update_cmd},
    {.code = KXSD_IOCTL_SHELL, .name = "srv_shell", .proc = shell_cmd},
    {.code = KXSD_IOCTL_LINK_CTX_ITEM, .name = "kxsd_srv_link_ctx_item", .proc = link_ctx_item_cmd},
};

int run(sd_ctx* ctx, ioctl_req* q) {
    for (const ioctl_row& row : kRows) {
        if (row.code != q->cmd) continue;
        pl_err_clear(&ctx->err);
        return row.proc ? row.proc(ctx, q) : path_cmd(ctx, &row, q);
    }
    log2_at_func(LOG_WARN, "srv_ioctl1", "cmd=%d error: unsupported command\n", static_cast<int>(q->cmd));
    return fail(ctx, VERR_NOT_SUPPORTED, kUnsupported);
}

// The run changes directory: its own, not that of the session that
// started it.
int update_thread_proc(void* arg) {
    if (unshare(CLONE_FS) != 0) log2_at(LOG_WARN | LOG_ERRNO, "unshare(CLONE_FS) error: ");
    return kxsd_update_thread(arg ? "force" : nullptr);
}

}  // namespace

int srv_ioctl(sd_ctx* ctx) {
    blob_attr_t* tb[4];
    const int parsed = srv_parse_request(ctx, tb);
    if (parsed != 0) {
        log_warn("blobmsg_parse ret=%d\n", parsed);
        return parsed;
    }
    ioctl_req q{};
    q.fd = blobmsg_get_u64(tb[0]);
    q.cmd = blobmsg_get_u32(tb[1]);
    const auto* data = static_cast<const char*>(blobmsg_data(tb[3]));
    q.text.assign(data, strnlen(data, static_cast<size_t>(blobmsg_data_len(tb[3]))));
    const int r = run(ctx, &q);
    if (ctx->shell_mode) return 0;  // the connection was a remote shell's
    if (srv_reply_errno(ctx, r == 0 ? nullptr : &ctx->err) != 0) return SRV_HANDLER_UNANSWERED;
    return srv_reply_send(ctx);
}

int kxsd_srv_update(const char* text) {
    int expected = 0;
    if (!g_update_running.compare_exchange_strong(expected, 1)) {
        log_debug("Upgrade in progress. Please wait...");
        return 0;
    }
    log_debug("cmd=[%s]", text ? text : "");
    const bool force = text && *text;
    os_thread_t* t = os_thread_init("update", update_thread_proc, force ? reinterpret_cast<void*>(1) : nullptr, 0);
    if (!t) {
        log_error("os_thread_init error: update\n");
        g_update_running = 0;
        return 0;
    }
    os_thread_release(t);
    return 0;
}

// The flag was set by the starter, so that a second request never starts a
// second run.
int kxsd_update_thread(const char* text) {
    g_update_running = 1;
    log_verb("==>");
    if (os_chdir_exe_dir() != 0) log_error("os_chdir_exe_dir error\n");
    const char* cmd = text ? "sh ./kxsd-update.sh -f" : "sh ./kxsd-update.sh";
    log_debug("[%s]", cmd);
    char* out = nullptr;
    char* err = nullptr;
    pl_err_t e{};
    // The script replaces and restarts the daemon: it runs on when the
    // daemon it ends is gone.
    const int code = os_system_ex(cmd, nullptr, OS_POPEN_OUTLIVE, -1, &out, &err, &e);
    log_debug("cmd=[%s] ret=%d\n", cmd, code);
    if (out && *out) log_debug("info=[%s]\n", out);
    if (err && *err) log_debug("err=[%s]\n", err);
    os_free(out);
    os_free(err);
    log_verb("<==");
    g_update_running = 0;
    return 0;
}

int kxsd_update_running() { return g_update_running.load(); }
