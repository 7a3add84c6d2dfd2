// Wraps process-level system services: file locks, resource limits, shell commands, identity
// changes and key=value settings. Commands take one of two routes: os_system1 and os_system3 start
// a shell and wait for it here, while os_system_ex and the functions built on it leave the run and
// the captured output to popen2_run. A temporary os_priv_drop stores the ids in g_priv, which
// os_priv_restore reads back, so the two calls must be paired in that order. Settings are first
// parsed into pending values, then applied to their targets, then freed.
#define LOG_TAG "pal"
#include "libpal/os/posix/os_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/env/os_env_sys.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/os/posix/os_popen.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_safe.h"
#include "libpal/value/str_num.h"
#include "libpal/os/posix/os_eintr.h"

namespace {

// These are POSIX record locks, owned by the process: its threads do not exclude each other, and
// closing any descriptor of the file drops them. A len of 0 reaches to the end of the file,
// however far it grows.
int fd_range_lock(int fd, short type, int cmd, uint64_t start, uint64_t len) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(len);
    return os_retry_eintr([&] { return fcntl(fd, cmd, &fl); }) == -1 ? -1 : 0;
}

}  // namespace

// The low four bits choose the kind, 1 shared and anything else exclusive; bit 0x10 fails at once
// instead of waiting. So 0x11 tries a shared lock and 0 waits for an exclusive one. A shared lock
// needs a descriptor open for reading, an exclusive one for writing.
int os_fd_lock(int fd, unsigned flags, uint64_t start, uint64_t len) {
    const short type = (flags & 0xf) == 1 ? F_RDLCK : F_WRLCK;
    const int cmd = (flags & 0x10) ? F_SETLK : F_SETLKW;
    return fd_range_lock(fd, type, cmd, start, len);
}

int os_fd_unlock(int fd, unsigned /*flags*/, uint64_t start, uint64_t len) {
    return fd_range_lock(fd, F_UNLCK, F_SETLKW, start, len);
}

char* os_getcwd(char* buf, size_t size) {
    // With a null buffer the C library would allocate one itself, which callers would then have to
    // free.
    if (!buf || size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    char* r = getcwd(buf, size);
    // On failure, such as a buffer too small, the caller still has a terminated string.
    if (!r) buf[0] = '\0';
    return r;
}

int os_access(const char* path, int mode) { return access(path, mode); }

int os_chdir(const char* path) { return chdir(path); }

FILE* os_fopen(const char* path, const char* mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    // The mode with "e" (close-on-exec) added.
    char m[16];
    const size_t n = strlen(mode);
    // Room for the added letter and the terminator: at most 14 characters of mode fit, and "rb"
    // becomes "rbe".
    if (n + 2 > sizeof m) {
        errno = EINVAL;
        return nullptr;
    }
    memcpy(m, mode, n + 1);
    if (!strchr(m, 'e')) {
        m[n] = 'e';
        m[n + 1] = '\0';
    }
    return fopen(path, m);
}

FILE* os_fsopen(const char* path, const char* mode, int /*share*/) { return os_fopen(path, mode); }

// Computed anew from the current time less the uptime, both in whole seconds, so two calls may
// differ by a second. 0 means the uptime could not be read.
int64_t os_get_boot_time() {
    struct sysinfo si = {};
    if (sysinfo(&si) != 0) return 0;
    return os_time_sec() - static_cast<int64_t>(si.uptime);
}

char* os_get_host_name(char* buf, size_t size) {
    if (!buf || size == 0) return buf;
    struct utsname u;
    if (uname(&u) != 0) u.nodename[0] = '\0';
    str_safecopy_trunc(buf, size, u.nodename);
    // A Linux kernel whose name was never set reports "(none)"; that, an empty name and a failed
    // uname all end as "none".
    if (buf[0] == '\0' || strcmp(buf, "(none)") == 0) str_safecopy_trunc(buf, size, "none");
    return buf;
}

// Tries to lift both limits entirely, which needs privilege to raise the hard limit. If that is
// refused, the soft limit is raised to the present hard one, which an ordinary process may do:
// soft 1024 with hard 4096 becomes 4096. For RLIMIT_NOFILE the kernel can refuse infinity even to
// root, so the second step is a normal path.
int os_ulimit(int resource) {
    const auto res = static_cast<__rlimit_resource_t>(resource);
    struct rlimit rl = {};
    if (getrlimit(res, &rl) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "getrlimit [%d] error:", resource);
        return -1;
    }
    const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(res, &unlimited) == 0) return 0;
    log_verb("rlim.rlim_max=%lld\n", static_cast<long long>(rl.rlim_max));
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(res, &rl) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "setrlimit [%d] error:", resource);
        return -1;
    }
    return 0;
}

// Results of the single limits are ignored, so a refused one does not stop the start. The umask
// holds for the whole process: a file created with 0666 gets 0644.
int os_env_limits_init() {
    os_ulimit(RLIMIT_NOFILE);
    os_ulimit(RLIMIT_FSIZE);
    os_ulimit(RLIMIT_LOCKS);
    umask(022);
    return 0;
}

int os_ulimit_init() { return os_env_limits_init(); }

// Both pointers must be valid. The limit is written before the count is tried, so it may be set
// even when the result is -1. An unlimited soft limit reads as UINT64_MAX.
int os_fd_usage(uint64_t* used, uint64_t* limit) {
    struct rlimit rl = {};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    *limit = rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
    // Linux 6.2 and later give the count as the size of the directory, with
    // no descriptor taken; older kernels show 0 there, and the entries are
    // counted.
    struct stat st;
    if (stat("/proc/self/fd", &st) == 0 && st.st_size > 0) {
        *used = static_cast<uint64_t>(st.st_size);
        return 0;
    }
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    // With descriptors 0, 1 and 2 open, the listing itself adds 3, so n is 4 and the result is 3.
    uint64_t n = 0;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    *used = n > 0 ? n - 1 : 0;  // less the listing's own descriptor
    return 0;
}

// ---- system commands ------------------------------------------------------------

namespace {

std::string err_text(int e) {
    char buf[256];
    // The GNU strerror_r returns the text and may leave buf untouched, so the returned pointer is
    // what gets copied.
    return strerror_r(e, buf, sizeof buf);
}

// Starts "/bin/sh -c cmd" with envp (NULL: the process environment). The pid
// or -1 with errno.
pid_t start_shell(const char* cmd, char* const* envp) {
    // argv wants non-const pointers, hence local arrays for the fixed words; the null entry ends
    // the list.
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(cmd), nullptr};
    const os_exec_try_t way = {"/bin/sh", argv};
    return os_fork_exec(&way, 1, envp, nullptr, 127);
}

// waitpid repeated while interrupted; the raw status, or -1 with errno.
int wait_status(pid_t pid) {
    int status = 0;
    // If the process ignores SIGCHLD, the kernel reaps children itself and this fails with ECHILD,
    // so -1 does not prove that the command did not run.
    const pid_t r = os_retry_eintr([&] { return waitpid(pid, &status, 0); });
    // A raw status is not negative, so callers can take any value below 0 as failure.
    return r == pid ? status : -1;
}

}  // namespace

// Returns the raw wait status, not the exit code: a command that exits with 3 gives 0x300. Use
// os_system1_eno for a converted value.
int os_system1(const char* cmd) {
    if (!cmd) {
        errno = EINVAL;
        log2_at(LOG_ERR | LOG_ERRNO, "system [%s] error: ", "(null)");
        return -1;
    }
    const pid_t pid = start_shell(cmd, nullptr);
    const int status = pid < 0 ? -1 : wait_status(pid);
    if (status < 0) log2_at(LOG_ERR | LOG_ERRNO, "system [%s] error: ", cmd);
    return status;
}

int os_system1_eno(const char* cmd) {
    const int status = os_system1(cmd);
    // A failure is passed through unconverted, since -1 is not a wait status.
    return status < 0 ? status : os_waitpid_status_2_eno(0, status, nullptr);
}

int os_system_eno(const char* cmd) { return os_system1_eno(cmd); }

// Arguments enter the shell text as they are, so the caller must quote those holding blanks or
// shell characters.
int os_system_fmt(const char* fmt, ...) {
    char cmd[8192];
    va_list ap;
    va_start(ap, fmt);
    const int n = str_vsprintf_s(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    // A command that does not fit is refused, not cut, because the shell would run the shortened
    // text.
    if (n < 0 || static_cast<size_t>(n) >= sizeof cmd || !cmd[0]) return -1;
    return os_system_eno(cmd);
}

int os_system3(const char* cmd, const char* const* env, const void* /*reserved*/, int wait, pl_err_t* errp) {
    if (!cmd) {
        PL_ERR_SET(errp, os_verr_get(EINVAL), "invalid cmd");
        return -1;
    }
    char** envp = os_env_merge(env, OS_ENV_MERGE_PLAIN);
    if (!envp) {
        PL_ERR_SET(errp, -1, "build envp failed");
        return -1;
    }
    const pid_t pid = start_shell(cmd, envp);
    // Saved before os_free, which may change errno.
    const int fork_errno = errno;
    os_free(envp);
    if (pid < 0) {
        PL_ERR_SET2(errp, os_verr_get(fork_errno), err_text(fork_errno).c_str(), "fork failed");
        return -1;
    }
    // Without wait, 0 says only that the shell was started; its exit code is not reported
    // anywhere.
    if (!wait) return 0;
    const int status = wait_status(pid);
    if (status < 0) {
        const int e = errno;
        PL_ERR_SET2(errp, os_verr_get(e), err_text(e).c_str(), "waitpid failed");
        return -1;
    }
    // A shell ended by a signal also gives -1, but errp is not set in that case.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Text handed back through out and err belongs to the caller, to be released with os_free as
// os_system_buf and os_run_dbg do.
int os_system_ex(const char* cmd, const char* const* env, int mode, int32_t timeout_ms, char** out, char** err,
                 pl_err_t* errp) {
    int code = -1;
    if (popen2_run(cmd, env, mode, timeout_ms, out, err, &code, errp) != 0) return -1;
    return code;
}

int os_system(const char* cmd, int32_t timeout_ms, char** out, char** err) {
    return os_system_ex(cmd, nullptr, OS_POPEN_SHELL, timeout_ms, out, err, nullptr);
}

int os_system_buf(const char* cmd, int32_t timeout_ms, char* out, size_t out_size, char* err, size_t err_size) {
    // Emptied first, so both buffers hold valid strings even if the run fails or yields no text.
    if (out && out_size) out[0] = '\0';
    if (err && err_size) err[0] = '\0';
    char* o = nullptr;
    char* e = nullptr;
    const int code = os_system(cmd, timeout_ms, out ? &o : nullptr, err ? &e : nullptr);
    if (o && out_size) str_safecopy(out, out_size, o);
    if (e && err_size) str_safecopy(err, err_size, e);
    os_free(o);
    os_free(e);
    return code;
}

int os_run_dbg(const char* cmd, int32_t timeout_ms) {
    char* out = nullptr;
    char* err = nullptr;
    const int code = os_system(cmd, timeout_ms, &out, &err);
    log_debug("cmd=[%s] ret=%d\n", cmd ? cmd : "", code);
    if (out && *out) log_debug("info=[%s]\n", out);
    if (err && *err) log_debug("err=[%s]\n", err);
    os_free(out);
    os_free(err);
    return code;
}

// ---- process identity ------------------------------------------------------------

int os_is_root() { return geteuid() == 0 ? 1 : 0; }

namespace {

// The ids that os_priv_restore takes back.
struct SavedPriv {
    uid_t euid;
    gid_t egid;
    gid_t groups[32];
    int ngroups;
};
// A single slot without a lock: a second temporary drop overwrites the first, so drops do not
// nest.
SavedPriv g_priv;

// Ends the process, because going on with ids other than the expected ones would be worse than
// stopping.
[[noreturn]] void priv_fail(const char* what) {
    log2_at(LOG_CRIT | LOG_KEEP | LOG_ERRNO, "%s failed: ", what);
    abort();
}

}  // namespace

// Takes the process from its effective ids to its real ones. For a program set-user-ID root and
// started by user 1000, a temporary drop makes only the effective id 1000 and keeps 0 as the saved
// id, which restore relies on; a permanent one sets real, effective and saved ids to 1000.
void os_priv_drop(int permanently) {
    const uid_t ruid = getuid();
    const uid_t old_euid = geteuid();
    const gid_t rgid = getgid();
    const gid_t old_egid = getegid();
    if (!permanently) {
        g_priv.euid = old_euid;
        g_priv.egid = old_egid;
        const int n = getgroups(32, g_priv.groups);
        g_priv.ngroups = n < 0 ? 0 : n;
    }
    // Groups go first and the user id last: once the effective user is no longer root, the right
    // to change groups is gone. The list shrinks to the real group alone.
    if (old_euid == 0 && setgroups(1, &rgid) != 0) priv_fail("setgroups");
    if (old_egid != rgid && setregid(permanently ? rgid : static_cast<gid_t>(-1), rgid) != 0) priv_fail("setregid");
    if (old_euid != ruid && setreuid(permanently ? ruid : static_cast<uid_t>(-1), ruid) != 0) priv_fail("setreuid");
    if (permanently) {
        // Proof that the drop is final: taking an old id back has to fail, and success aborts.
        if (old_egid != rgid && setegid(old_egid) != -1) priv_fail("setegid (must be refused)");
        if (old_euid != ruid && seteuid(old_euid) != -1) priv_fail("seteuid (must be refused)");
    }
    if (getegid() != rgid || geteuid() != ruid) priv_fail("drop check");
}

// Valid only after a temporary drop, which fills g_priv. The order is the reverse of the drop: the
// user id comes first, because setting the group and the group list may need the root rights it
// brings back.
void os_priv_restore() {
    if (geteuid() != g_priv.euid && (seteuid(g_priv.euid) != 0 || geteuid() != g_priv.euid)) priv_fail("seteuid");
    if (getegid() != g_priv.egid && (setegid(g_priv.egid) != 0 || getegid() != g_priv.egid)) priv_fail("setegid");
    if (g_priv.euid == 0 && setgroups(static_cast<size_t>(g_priv.ngroups), g_priv.groups) != 0) priv_fail("setgroups");
}

// ---- setting lists (-s key=value) --------------------------------------------------

namespace {

// The table ends at the row with a null key, and a null table has no rows. Keys match without
// regard to case; the first match wins.
os_opt_kv_t* find_row(os_opt_kv_t* rows, const char* key) {
    for (os_opt_kv_t* r = rows; r && r->key; ++r)
        if (strcasecmp(r->key, key) == 0) return r;
    return nullptr;
}

// A whole decimal int: an optional sign, digits, nothing else.
bool int_text(const char* text) {
    const char* p = text;
    if (*p == '+' || *p == '-') p++;
    // strtol would skip leading blanks, so " 5" has to be refused here, as is a sign alone.
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    // strtol sets errno on overflow but does not clear it. The range test then catches what fits a
    // long but not an int, such as 2147483648 where long has 64 bits.
    errno = 0;
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    return errno == 0 && *end == 0 && v >= INT_MIN && v <= INT_MAX;
}

// A row without a target is accepted and ignored. A text target gets its own copy, so it stays
// valid after os_opt_kv_free releases the pending value.
void set_target(os_opt_kv_t* r, const char* value) {
    if (!r->target) return;
    if (r->type == OS_OPT_KV_INT)
        *static_cast<int*>(r->target) = str_atoi(value);
    else
        *static_cast<char**>(r->target) = os_strdup(value);
}

}  // namespace

// Checks one argument and keeps its value as pending; targets do not change until os_opt_kv_apply.
// The word "list" prints the keys and ends the process instead.
int os_opt_kv_get(os_opt_kv_t* rows, const char* arg) {
    if (!arg) arg = "";
    if (strcmp(arg, "list") == 0) {
        fputs("support the following key settings\n", stdout);
        for (os_opt_kv_t* r = rows; r && r->key; ++r) {
            if (r->desc && *r->desc) fprintf(stdout, "%-24s %s\n", r->key, r->desc);
            else fprintf(stdout, "%s\n", r->key);
        }
        fflush(stdout);
        os_exit(0);
    }
    const char* eq = strchr(arg, '=');
    // Splits at the first "=", so "a=b=c" is key "a" with value "b=c". Keys go up to 255
    // characters and values up to 4095.
    if (!eq || eq - arg >= 256 || strlen(eq + 1) >= 4096) {
        log_error("%s syntax error Example: k=v\n", arg);
        return -1;
    }
    const std::string key(arg, static_cast<size_t>(eq - arg));
    os_opt_kv_t* r = find_row(rows, key.c_str());
    if (!r) {
        log_error("unsupported key [%s]\n", key.c_str());
        return -1;
    }
    if (r->type == OS_OPT_KV_INT && !int_text(eq + 1)) {
        log_error("%s: value [%s] is not a decimal integer\n", r->key, eq + 1);
        return -1;
    }
    // Copied before the old value is freed, so a failed allocation keeps the earlier setting. When
    // a key is repeated, the last value wins.
    char* value = os_strdup(eq + 1);
    if (!value) return -1;
    os_free(r->pending);
    r->pending = value;
    return 0;
}

// Rows without a pending value keep what their target already holds. Pending values stay until
// os_opt_kv_free.
int os_opt_kv_apply(os_opt_kv_t* rows) {
    for (os_opt_kv_t* r = rows; r && r->key; ++r)
        if (r->pending) set_target(r, r->pending);
    return 0;
}

int os_opt_kv_free(os_opt_kv_t* rows) {
    for (os_opt_kv_t* r = rows; r && r->key; ++r) {
        os_free(r->pending);
        // Cleared so that a second call, or a later os_opt_kv_get, does not free it again.
        r->pending = nullptr;
    }
    return 0;
}

// Writes the target at once, past the pending step and its decimal check; a later os_opt_kv_apply
// overwrites it if the row has a pending value.
int os_opt_kv_set2(os_opt_kv_t* rows, const char* key, const char* value) {
    os_opt_kv_t* r = key ? find_row(rows, key) : nullptr;
    if (!r) {
        log_debug("unsupported key=[%s] val=[%s]\n", key ? key : "", value ? value : "");
        return -1;
    }
    set_target(r, value ? value : "");
    return 0;
}
