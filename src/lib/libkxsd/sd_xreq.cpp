// Sub-codes of "ioctl2" without a job: ids, path utilities, listing
// positions and shell commands.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_xreq.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "libkxsd/sd_check.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_path.h"
#include "libkxsd/sd_dir.h"
#include "libkxsd/sd_ioctl2.h"
#include "libkxsd/sd_vfile.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_env_sys.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/os/posix/os_dev_info.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/value/str_num.h"
#include "libpal/value/tsv.h"
#include "libsmctl/smctl.h"
#include "liblog/liblog.h"

namespace {

// Answers small requests that finish within the call: each handler takes its text argument from
// the request, leaves its output and length in q, and puts failures in the session's err. The file
// and attribute handlers have the client's path judged first and then act on judged.use, not on
// the text received; the two directory resolvers judge the path they produced. Listing handlers
// work on a directory handle of the session instead. Trace lines are written after the work,
// because their level depends on the result, the session's err and the time taken.
constexpr const char* kNoShell = "shell_cmd_proc == NULL error";
constexpr int kNoData = -304;  // the attribute does not exist (ENODATA)

// A session without a configuration of its own falls back to the global one, so the result is
// never NULL.
const sd_conf* conf_of(const sd_ctx* ctx) { return ctx->conf ? ctx->conf : &g_sd_conf; }

// The system error of a failed call, into the session's err; -1.
int sys_fail(sd_ctx* ctx, srv_ioctl2_req* q, const char* func) {
    // Reads errno, so it has to follow the failed call directly, before anything else can change
    // it. Clearing out_len keeps a half-filled buffer out of the answer.
    vf_record_errno(&ctx->err, func);
    q->out_len = 0;
    return -1;
}

int bad_arg(sd_ctx* ctx, srv_ioctl2_req* q) {
    return srv_ioctl2_fail(ctx, q, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
}

// "a TAB b" split at the first TAB; false without one.
bool split_tab(const std::string& arg, std::string* a, std::string* b) {
    // Only the first TAB counts: "a TAB b TAB c" gives "a" and "b TAB c". Either part may be
    // empty, and without a TAB both outputs stay as they were.
    const size_t tab = arg.find('\t');
    if (tab == std::string::npos) return false;
    *a = arg.substr(0, tab);
    *b = arg.substr(tab + 1);
    return true;
}

// A text result that was made in a local buffer: copied with its NUL, or
// -2 when the output buffer is too small for it.
int out_copy(sd_ctx* ctx, srv_ioctl2_req* q, const char* text) { return srv_ioctl2_text(ctx, q, "%s", text); }

// The trace line of a path utility, at its level; quiet codes (not
// supported, no such attribute) log at error level only while tracing.
int trace_level(const sd_ctx* ctx, int rc, uint64_t start, char* tt, size_t size, bool quiet_missing = false,
                const char* path = nullptr) {
    // Besides choosing the level this fills tt with the elapsed time, so it has to run before the
    // line that prints tt.
    const int failed = srv_fail_code(rc != 0, &ctx->err);
    const int level = srv_trace_level_raw(ctx, failed, start, tt, size);
    const int code = ctx->err.eno;
    // A file system without attributes and an attribute that is not there are ordinary answers to
    // an attribute query. The client still gets the failure; only the log line drops to verbose,
    // unless the session is being traced.
    if (rc != 0 && quiet_missing && (code == VERR_NOT_SUPPORTED || code == kNoData) && !srv_tracing(ctx))
        return LOG_VERB;
    return srv_line_level(ctx, failed, level, path);
}

const char* eno_text(int rc) { return rc == 0 ? "ok" : strerror(errno); }

bool is_hex(const std::string& text) {
    // At most eight digits, so the value fits 32 bits. The digit test also refuses a sign, a blank
    // or an "0x" prefix, which strtoul would accept.
    if (text.empty() || text.size() > 8) return false;
    return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// 10003 and 10004: the list or value, or the size it needs with "olen" 0.
int xattr_read(sd_ctx* ctx, srv_ioctl2_req* q, bool value) {
    const uint64_t start = os_time_ms();
    const std::string arg = srv_ioctl2_arg(q);
    std::string path = arg, name;
    // Only the value form splits its argument. For the list form the whole text is the path, so a
    // TAB in a file name is kept.
    if (value && !split_tab(arg, &path, &name)) return bad_arg(ctx, q);
    sd_path judged;
    int rc = -1;
    // SD_CHECK_LINK accompanies the calls that act on a link itself rather than on its target,
    // here and in the readlink and attribute removal handlers.
    if (srv_ioctl2_path(ctx, q, path, SD_CHECK_PATH | SD_CHECK_LINK, &judged)) {
        const size_t size = static_cast<size_t>(q->olen);
        const int64_t n = value ? os_lgetxattr(judged.use, name.c_str(), q->out, size) : os_llistxattr(judged.use, q->out, size);
        // The upper bound also keeps the count within the 32-bit out_len it is cast to below.
        if (n < 0 || n > SRV_IOCTL2_OLEN_MAX) {
            sys_fail(ctx, q, value ? "srv_lgetxattr" : "srv_llsxattr");
        } else {
            // The result is raw bytes, not text: no NUL is added, and out_len is exactly the count
            // the system gave.
            q->out_len = static_cast<int32_t>(n);
            rc = 0;
        }
    }
    char tt[32];
    const int level = trace_level(ctx, rc, start, tt, sizeof tt, true, path.c_str());
    if (value)
        log2_at(level, "[%s] attr=[%s] time=[%s] eno=%d [%s]%s\n", url_safe_text(path.c_str()).text, name.c_str(), tt,
                errno, eno_text(rc), srv_who(ctx, rc).c_str());
    else
        log2_at(level, "[%s] time=[%s] eno=%d [%s]%s\n", url_safe_text(path.c_str()).text, tt, errno, eno_text(rc),
                srv_who(ctx, rc).c_str());
    return rc;
}

// 10007 and 10008: the client's directory and a name, resolved.
int resolve(sd_ctx* ctx, srv_ioctl2_req* q, bool change) {
    const uint64_t start = os_time_ms();
    std::string cur, name;
    if (!split_tab(srv_ioctl2_arg(q), &cur, &name)) return bad_arg(ctx, q);
    char out[PL_PATH_MAX] = "";
    int rc = -1;
    if (change) {
        // os_chdir_mt works in place: out goes in holding the client's current directory and comes
        // back holding the new one. A current directory too long for the buffer is refused before
        // that.
        if (str_safecopy(out, sizeof out, cur.c_str()) != 0)
            srv_ioctl2_fail(ctx, q, VERR_INVALID_NAME, "%s", verr2str(VERR_INVALID_NAME));
        else if (os_chdir_mt(out, sizeof out, name.c_str()) != 0)
            sys_fail(ctx, q, "srv_cdir_mt");
        else
            rc = 0;
    } else {
        // Success is read from the buffer alone, which is why out starts empty: if it is still
        // empty afterwards, the name could not be resolved.
        realpath_mt(cur.c_str(), name.c_str(), out, sizeof out);
        rc = out[0] ? 0 : srv_ioctl2_fail(ctx, q, VERR_INVALID_NAME, "%s", verr2str(VERR_INVALID_NAME));
    }
    // The rules apply to the resolved path, not to its parts: "/data/a" with "../b" is judged as
    // "/data/b". This comes before the copy, so a refused path never reaches the output buffer.
    if (rc == 0 && !check_rule_allowed_2(ctx, out, SD_CHECK_PATH | SD_CHECK_NORMAL, &ctx->err)) rc = -1;
    if (rc == 0) rc = out_copy(ctx, q, out);
    if (rc != 0) q->out_len = 0;
    char tt[32];
    log2_at(trace_level(ctx, rc, start, tt, sizeof tt, false, rc == 0 ? nullptr : out[0] ? out : name.c_str()),
            "[%s] [%s] o=[%s] time=[%s] eno=%d [%s]%s\n", cur.c_str(),
            name.c_str(), rc == 0 ? out : "", tt, errno, eno_text(rc), srv_who(ctx, rc).c_str());
    return rc;
}

// The listing of "fd" (the session's err holds -4 when there is none).
vf_t* listing(sd_ctx* ctx, const srv_ioctl2_req* q) {
    vf_t* h = vf_find_dir(ctx, q->fd);
    // One call covers both cases: a value the session does not hold arrives as NULL, and
    // vf_get_dir_handle2 then records -4 in the session's err.
    return vf_get_dir_handle2(ctx, h) ? h : nullptr;
}

}  // namespace

int srv_var_get(sd_ctx* ctx, srv_ioctl2_req* q) {
    std::string arg = srv_ioctl2_arg(q);
    // The scanner gets a scratch copy it may cut up, and kind and name are set from it; arg stays
    // whole for the error message. "uid TAB root" gives kind "uid" and name "root".
    std::string text = arg;
    char* kind = nullptr;
    char* name = nullptr;
    if (str_scanf_sep_val(text.data(), "\t", 0, "str|str", &kind, &name) != 2)
        return srv_ioctl2_fail(ctx, q, VERR_INVALID_PARAMETER, "var=[%s] invalid", arg.c_str());
    if (strcmp(kind, "uid") == 0 || strcmp(kind, "gid") == 0) {
        const bool uid = kind[0] == 'u';
        // 64 bits leave room for every unsigned 32-bit id beside a negative failure: 4294967294
        // stays positive here and prints correctly with %u.
        const int64_t id = uid ? os_get_uid_by_name(name) : os_get_gid_by_name(name);
        if (id < 0) return srv_ioctl2_fail(ctx, q, VERR_NOT_FOUND, "%s=[%s] not find", kind, name);
        return srv_ioctl2_text(ctx, q, "%u", static_cast<unsigned>(id));
    }
    // A known kind with nothing to look up: any name gets "not found", while an unknown kind gets
    // "not supported".
    if (strcmp(kind, "type") == 0) return srv_ioctl2_fail(ctx, q, VERR_NOT_FOUND, "var=[%s] not find", name);
    return srv_ioctl2_fail(ctx, q, VERR_NOT_SUPPORTED, "var=[%s] unsupported", kind);
}

int srv_statvfs(sd_ctx* ctx, srv_ioctl2_req* q) {
    const uint64_t start = os_time_ms();
    const std::string path = srv_ioctl2_arg(q);
    sd_path judged;
    int rc = -1;
    os_statvfs_t v{};
    if (srv_ioctl2_path(ctx, q, path, SD_CHECK_PATH, &judged)) {
        if (os_statvfs(judged.use, &v) != 0)
            sys_fail(ctx, q, __func__);
        else
            rc = srv_ioctl2_text(ctx, q, "%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu",
                                 static_cast<unsigned long long>(v.bsize), static_cast<unsigned long long>(v.frsize),
                                 static_cast<unsigned long long>(v.blocks), static_cast<unsigned long long>(v.bfree),
                                 static_cast<unsigned long long>(v.bavail), static_cast<unsigned long long>(v.files),
                                 static_cast<unsigned long long>(v.ffree), static_cast<unsigned long long>(v.favail),
                                 static_cast<unsigned long long>(v.fsid), static_cast<unsigned long long>(v.flag),
                                 static_cast<unsigned long long>(v.namemax));
    }
    char tt[32];
    log2_at(trace_level(ctx, rc, start, tt, sizeof tt, false, path.c_str()), "path=[%s] time=[%s] eno=%d [%s]%s\n",
            path.c_str(), tt, errno, eno_text(rc), srv_who(ctx, rc).c_str());
    return rc;
}

int srv_readlink(sd_ctx* ctx, srv_ioctl2_req* q) {
    const uint64_t start = os_time_ms();
    const std::string path = srv_ioctl2_arg(q);
    sd_path judged;
    // The initialiser zeroes the whole array, so the trace line prints an empty target when the
    // link is refused or cannot be read.
    char target[PL_PATH_MAX] = "";
    int rc = -1;
    if (srv_ioctl2_path(ctx, q, path, SD_CHECK_PATH | SD_CHECK_LINK, &judged)) {
        const int n = os_readlink(judged.use, target, sizeof target);
        if (n < 0) {
            sys_fail(ctx, q, __func__);
        } else if ((rc = out_copy(ctx, q, target)) == 0) {
            // Replaces the length set by the text copy: "../lib" answers 6.
            q->out_len = n;  // the target without its NUL
        }
    }
    char tt[32];
    log2_at(trace_level(ctx, rc, start, tt, sizeof tt, false, path.c_str()), "[%s] o=[%s] time=[%s] eno=%d [%s]%s\n",
            path.c_str(), target, tt, errno, eno_text(rc), srv_who(ctx, rc).c_str());
    return rc;
}

int srv_llsxattr(sd_ctx* ctx, srv_ioctl2_req* q) { return xattr_read(ctx, q, false); }
int srv_lgetxattr(sd_ctx* ctx, srv_ioctl2_req* q) { return xattr_read(ctx, q, true); }

int srv_lrmxattr(sd_ctx* ctx, srv_ioctl2_req* q) {
    const uint64_t start = os_time_ms();
    std::string path, name;
    if (!split_tab(srv_ioctl2_arg(q), &path, &name)) return bad_arg(ctx, q);
    sd_path judged;
    int rc = -1;
    // Removal needs two permissions, in this order: the path with write access, then the
    // attribute's name. Whichever refuses leaves its reason in the session's err, and rc stays -1.
    if (srv_ioctl2_path(ctx, q, path, SD_CHECK_PATH | SD_CHECK_WRITE | SD_CHECK_LINK, &judged) &&
        sd_xattr_allowed(ctx, name.c_str(), &ctx->err)) {
        if (os_lremovexattr(judged.use, name.c_str()) != 0)
            sys_fail(ctx, q, __func__);
        else
            rc = 0;
    }
    q->out_len = 0;
    char tt[32];
    log2_at(trace_level(ctx, rc, start, tt, sizeof tt, false, path.c_str()),
            "[%s] attr=[%s] time=[%s] eno=%d [%s]%s\n", path.c_str(), name.c_str(), tt, errno, eno_text(rc),
            srv_who(ctx, rc).c_str());
    return rc;
}

int srv_cdir_mt(sd_ctx* ctx, srv_ioctl2_req* q) { return resolve(ctx, q, true); }
int srv_realpath_mt(sd_ctx* ctx, srv_ioctl2_req* q) { return resolve(ctx, q, false); }

int srv_umask(sd_ctx* ctx, srv_ioctl2_req* q) {
    // Changing the mask counts as a write, so the right is checked before the argument is even
    // parsed.
    if (!check_write_allowed(ctx)) {
        q->out_len = 0;
        return -1;
    }
    const std::string arg = srv_ioctl2_arg(q);
    if (!is_hex(arg)) return srv_ioctl2_fail(ctx, q, VERR_INVALID_PARAMETER, "umask [%s] is not hexadecimal", arg.c_str());
    // The text is hexadecimal although masks are usually written in octal: "12" is 0x12, which is
    // octal 022. Bits above 0777 are dropped silently, so "fff" sets 0777.
    const uint32_t mask = static_cast<uint32_t>(strtoul(arg.c_str(), nullptr, 16)) & 0777;
    const uint32_t old = os_umask(mask);  // the session's own mask (ctx_own_fs)
    ctx_set_fs(ctx, -1, static_cast<int32_t>(mask));
    log_debug("umask 0x%x o=0x%x", mask, old);
    // The answer is the previous mask, also in hexadecimal, so a client can send it back unchanged
    // to restore it.
    return srv_ioctl2_text(ctx, q, "%x", old);
}

int srv_get_crc32(sd_ctx* ctx, srv_ioctl2_req* q) {
    const uint64_t start = os_time_ms();
    const std::string path = srv_ioctl2_arg(q);
    sd_path judged;
    uint32_t crc = 0;
    int rc = -1;
    if (srv_ioctl2_path(ctx, q, path, SD_CHECK_PATH, &judged)) {
        if (hash_crc32_file(judged.use, &crc) != 0)
            sys_fail(ctx, q, __func__);
        else
            rc = srv_ioctl2_text(ctx, q, "%x", crc);
    }
    char tt[32];
    log2_at(trace_level(ctx, rc, start, tt, sizeof tt, false, path.c_str()), "[%s] o=[%x] time=[%s] eno=%d [%s]%s\n",
            path.c_str(), crc, tt, errno, eno_text(rc), srv_who(ctx, rc).c_str());
    return rc;
}

int srv_seekdir(sd_ctx* ctx, srv_ioctl2_req* q) {
    const uint64_t start = os_time_ms();
    q->out_len = 0;
    vf_t* h = listing(ctx, q);
    const uint64_t index = str_ato64u(srv_ioctl2_arg(q).c_str());
    int rc = -1;
    // sys_fail runs only when the seek itself failed. With no listing, rc stays -1 and the -4
    // recorded by listing() must not be overwritten by an unrelated errno.
    if (h && (rc = srv_dir_seek(h, index)) != 0) sys_fail(ctx, q, __func__);
    char tt[32];
    log2_at(trace_level(ctx, rc, start, tt, sizeof tt), "fd=0x%zx off=%lld time=[%s] eno=%d [%s]\n",
            static_cast<size_t>(q->fd), static_cast<long long>(index), tt, errno, eno_text(rc));
    return rc;
}

int srv_telldir(sd_ctx* ctx, srv_ioctl2_req* q) {
    const uint64_t start = os_time_ms();
    vf_t* h = listing(ctx, q);
    if (!h) {
        q->out_len = 0;
        return -1;
    }
    const int64_t index = srv_dir_tell(h);
    char tt[32];
    log2_at(trace_level(ctx, index < 0, start, tt, sizeof tt), "fd=0x%zx time=[%s] off=%lld\n",
            static_cast<size_t>(q->fd), tt, static_cast<long long>(index));
    if (index < 0) return sys_fail(ctx, q, __func__);
    // Sent in decimal, the form srv_seekdir parses, so a client can return to this position later.
    return srv_ioctl2_text(ctx, q, "%llu", static_cast<unsigned long long>(index));
}

int srv_smctl_run_cmd(sd_ctx* ctx, srv_ioctl2_req* q) {
    const std::string args = srv_ioctl2_arg(q);
    // Either right is enough: the command is refused only when both are missing.
    if (!check_lsblk_allowed(ctx) && !check_shell_allowed(ctx)) {
        sd_refuse_by_config(&ctx->err, VERR_PERMISSION_DENIED, "lsblk_enable=1 or shell_enable=1");
        q->out_len = 0;
        return -1;
    }
    int writes = 0;
    // The argument check also reports through writes whether the command would change something.
    // Only then is the write right needed, so a session without it can still run queries.
    if (smctl_args_check(args.c_str(), &writes, &ctx->err) != 0 || (writes && !check_write_allowed(ctx))) {
        q->out_len = 0;
        return -1;
    }
    if (!q->out) return bad_arg(ctx, q);
    // The session travels as the callback's argument, so the runner can have a device judged by
    // this session's rules.
    const smctl_device_check_t devices = {.check = check_smart_device, .arg = ctx};
    return smctl_run_cmd2(args.c_str(), &devices, q->out, &q->out_len, &ctx->err);
}

int srv_run_shell_cmd(sd_ctx* ctx, srv_ioctl2_req* q) {
    const uint64_t start = os_time_ms();
    const std::string line = srv_ioctl2_arg(q);
    auto* hook = conf_of(ctx)->shell_cmd_proc;
    int rc = 0;
    if (!hook) {
        // The reason goes into the output as well as into err, because this handler keeps its
        // output on failure: the 28 characters plus NUL give an out_len of 29, if the buffer holds
        // them.
        if (q->out) str_safecopy_imp(q->out, static_cast<size_t>(q->olen), kNoShell, -1, 0);
        PL_ERR_SET(&ctx->err, VERR_NOT_IMPLEMENTED, "%s", kNoShell);
        rc = -1;
    } else if (!check_shell_allowed(ctx)) {
        // Emptied so that the strlen below does not measure leftover bytes.
        if (q->out) q->out[0] = 0;
        rc = -1;
    } else if (!q->out) {
        return srv_ioctl2_fail(ctx, q, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    } else {
        const int r = hook(line.c_str(), q->out, static_cast<size_t>(q->olen));
        // Only a negative value is a failure and becomes the error code; zero and positive values
        // both leave rc at 0.
        if (r < 0) {
            PL_ERR_SET(&ctx->err, r, "%s", verr2str(r));
            rc = -1;
        }
    }
    // Relies on olen being at least 1 whenever there is a buffer. With olen 4096 byte 4095 becomes
    // NUL, so strlen stops inside the buffer and out_len is at most 4096.
    if (q->out) q->out[q->olen - 1] = 0;  // the hook's text, cut at the buffer
    q->out_len = static_cast<int32_t>(q->out ? strlen(q->out) : 0) + 1;
    char tt[32];
    log2_at(trace_level(ctx, rc, start, tt, sizeof tt), "[%s] time=[%s] ret=%d%s\n", line.c_str(), tt, rc,
            srv_who(ctx, rc).c_str());
    return rc;
}
