#define LOG_TAG "pal"
#include "libpal/os/posix/os_popen.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/posix/os_landlock.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/os/posix/os_seccomp.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_expand.h"
#include "libpal/os/posix/os_eintr.h"

namespace {

// glibc keeps its two internal signals (32 and 33) out of sigaction, and its
// posix_spawn leaves them ignored in the programs it starts (make, for one):
// a child asked for default actions gets theirs through the system call.
void default_action_raw(int sig) {
    struct {
        void* handler;  // SIG_DFL
        unsigned long flags;
        void* restorer;
        unsigned long mask;
    } const action = {};
    syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof action.mask);
}

std::string err_text(int e) {
    char buf[256];
    return strerror_r(e, buf, sizeof buf);
}

void record(pl_err_t* errp, int e, const char* what) {
    PL_ERR_SET2(errp, os_verr_get(e), err_text(e).c_str(), "%s", what);
}

// Moves a descriptor above the standard ones (a parent started with some of
// them closed gets its pipes there), keeping it close-on-exec.
bool fd_above_std(int& fd) {
    if (fd > 2) return true;
    const int n = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (n < 0) return false;
    close(fd);
    fd = n;
    return true;
}

bool make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    if (fd_above_std(fds[0]) && fd_above_std(fds[1])) return true;
    const int e = errno;
    close(fds[0]);
    close(fds[1]);
    errno = e;
    return false;
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

size_t key_len(const char* entry) {
    const char* eq = strchr(entry, '=');
    return eq ? static_cast<size_t>(eq - entry) : strlen(entry);
}

bool same_key(const char* a, const char* b) {
    const size_t n = key_len(a);
    return n == key_len(b) && memcmp(a, b, n) == 0;
}

// The value of name in a NULL-terminated environment list, NULL when unset.
const char* env_value(char* const* envp, const char* name) {
    const size_t n = strlen(name);
    for (; envp && *envp; ++envp)
        if (strncmp(*envp, name, n) == 0 && (*envp)[n] == '=') return *envp + n + 1;
    return nullptr;
}

// The paths execvp would try for word along the PATH of envp.
std::vector<std::string> path_candidates(const char* word, char* const* envp) {
    if (strchr(word, '/') || !*word) return {word};
    const char* path = env_value(envp, "PATH");
    if (!path) path = "/bin:/usr/bin";
    std::vector<std::string> out;
    for (const char* p = path;;) {
        const char* end = strchr(p, ':');
        const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n > 0) out.push_back(std::string(p, n) + "/" + word);
        if (!end) break;
        p = end + 1;
    }
    return out;
}

// What a reader kept of its stream: the text (os_malloc, NUL-terminated;
// NULL when nothing was kept) and whether memory ran out on the way (the
// text then holds what was read before).
struct read_result {
    char* text = nullptr;
    bool short_of_memory = false;
};

// Reads fd to its end (or until stop_fd, when given, becomes readable); keeps
// at most OS_POPEN_READ_MAX bytes. Every allocation is checked: when one is
// refused, what was read so far is kept and the rest read and dropped, so
// that the child never blocks on a full pipe. Nothing here throws.
read_result read_fd(int fd, int stop_fd) {
    read_result r;
    if (fd < 0) return r;
    size_t len = 0, cap = 0;
    bool dropped = false;
    char chunk[4096];
    for (;;) {
        if (stop_fd >= 0) {
            pollfd pf[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            const int n = poll(pf, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || pf[1].revents) break;
        }
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const size_t room = OS_POPEN_READ_MAX - len;
        size_t keep = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
        if (keep && !r.short_of_memory && len + keep + 1 > cap) {
            size_t want = cap ? cap : 4096;
            while (want < len + keep + 1) want *= 2;
            if (want > OS_POPEN_READ_MAX + 1) want = OS_POPEN_READ_MAX + 1;
            char* grown = static_cast<char*>(os_realloc(r.text, want));
            if (grown) {
                r.text = grown;
                cap = want;
            } else {
                r.short_of_memory = true;
                log_warn("out of memory: output beyond %zu bytes dropped", len);
            }
        }
        if (r.short_of_memory) keep = 0;
        if (keep) {
            memcpy(r.text + len, chunk, keep);
            len += keep;
            r.text[len] = '\0';
        }
        if (keep < static_cast<size_t>(n) && !dropped && !r.short_of_memory) {
            dropped = true;
            log_warn("output beyond %zu bytes dropped", OS_POPEN_READ_MAX);
        }
    }
    if (len == 0) {
        os_free(r.text);
        r.text = nullptr;
    }
    return r;
}

// os_popen_read_out and its kin: the text, or NULL (errno ENOMEM when
// memory ran out: nothing is handed over then).
char* read_all(int fd) {
    read_result r = read_fd(fd, -1);
    if (r.short_of_memory) {
        os_free(r.text);
        errno = ENOMEM;
        return nullptr;
    }
    return r.text;
}

// Collects the child's end, waiting up to ms; a child still running then is
// killed and reaped (exit code -1). The exit code.
int end_run(popen_t* p, int32_t ms) {
    if (p->done) return p->exit_code;
    int code = -1;
    const int r = os_waitpid_timeout(p->pid, ms, &code);
    if (r == -2) {
        kill(p->pid, SIGKILL);
        int status;
        os_retry_eintr([&] { return waitpid(p->pid, &status, 0); });
        code = -1;
    } else if (r != 0) {
        code = -1;  // nothing of ours to wait for (reaped elsewhere): never signal that pid
    }
    p->done = 1;
    p->exit_code = code;
    return code;
}

void free_run(popen_t* p) {
    close_fd(p->fd);
    close_fd(p->efd);
    os_free(p->cmd);
    os_free(p);
}

}  // namespace

// ---- starting children ---------------------------------------------------------

namespace {

// What one fork needs, all of it made before the fork: the child only
// reads it (its own copy of the memory).
struct fork_job {
    const os_exec_try_t* tries;
    int ntries;
    char* const* envp;
    const int* fds;
    int fail_status;
    const os_exec_opt_t* opt;
    int max_fd;
    const sock_fprog* no_setid;
    sigset_t none;
    struct sigaction dfl;
    pid_t parent;     // this process: the child ends when its parent is another by its last step
    int cwd = -1;     // the caller's working directory (a session thread has its own), -1: the spawner's
    int umask = -1;   // the caller's file-mode mask, -1: the spawner's
    pid_t pid = -1;   // the result
    int err = 0;      // errno of a failed fork
    char oom_text[16] = "";  // opt's oom_score_adj in decimal
    size_t oom_len = 0;
};

// The file-mode mask of the calling thread (a session thread has its own),
// read from the system (setting it to read it would change it for a moment
// for every thread that shares it); -1 when it cannot be read.
int caller_umask() {
    const int fd = open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* at = strstr(text, "\nUmask:");
    if (!at) return -1;
    char* end = nullptr;
    const long mask = strtol(at + 8, &end, 8);
    return end != at + 8 && mask >= 0 && mask <= 0777 ? static_cast<int>(mask) : -1;
}

// The decimal text of v into out (at least 12 bytes), NUL-ended: for the
// child, where no formatting function may run.
void pid_digits(pid_t v, char* out) {
    char rev[12];
    int n = 0;
    auto u = static_cast<unsigned>(v);
    do {
        rev[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u && n < 11);
    for (int i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
    out[n] = '\0';
}

// The child's part of a fork: sets itself up as j asks and executes.
// Async-signal-safe calls only.
[[noreturn]] void run_child(const fork_job& j) {
    const os_exec_opt_t* opt = j.opt;
    const auto fail = [&j](int e) { _exit(j.fail_status >= 0 ? j.fail_status : e); };
    if (opt->signals_default) {
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, &j.dfl, nullptr) != 0) default_action_raw(sig);
    } else {
        sigaction(SIGPIPE, &j.dfl, nullptr);
    }
    sigprocmask(SIG_SETMASK, &j.none, nullptr);
    // Its memory group first: what it allocates from here on is the
    // group's. Then its weight for the kernel's out-of-memory choice and
    // its limit, while it still may write its own files.
    if (opt->group_fd >= 0 && write(opt->group_fd, "0", 1) != 1) fail(errno ? errno : EIO);
    if (opt->set_oom_score_adj) {
        const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        if (fd < 0) fail(errno);
        if (write(fd, j.oom_text, j.oom_len) != static_cast<ssize_t>(j.oom_len)) fail(errno ? errno : EIO);
        close(fd);
    }
    if (opt->limit_resource >= 0) {
        const struct rlimit lim = {static_cast<rlim_t>(opt->limit_bytes), static_cast<rlim_t>(opt->limit_bytes)};
        if (setrlimit(static_cast<__rlimit_resource_t>(opt->limit_resource), &lim) != 0) fail(errno);
    }
    // The caller's directory and mask, as a fork of its own thread would
    // have had them.
    if (j.cwd >= 0) (void)!fchdir(j.cwd);
    if (j.umask >= 0) umask(static_cast<mode_t>(j.umask));
    if (opt->new_session && setsid() < 0) fail(errno);
    for (int i = 0; j.fds && i < 3; ++i) {
        if (j.fds[i] < 0) continue;
        if (j.fds[i] == i ? fcntl(i, F_SETFD, 0) != 0 : dup2(j.fds[i], i) != i) fail(errno);
    }
    if (opt->ctty && ioctl(0, TIOCSCTTY, 0) != 0) fail(errno);
    if (opt->landlock_fd >= 0 && (opt->landlock_fd < 3 || os_landlock_restrict_self(opt->landlock_fd) != 0))
        fail(errno ? errno : EBADF);
    // Passed descriptors move to 3, 4, ... through copies above all of them
    // and their places, so that none overwrites another before it moved.
    // The program's descriptor follows them (closed at its execution).
    const int npass = opt->pass_fds ? opt->npass_fds : 0;
    if (npass < 0 || npass > OS_EXEC_PASS_FDS_MAX) fail(EINVAL);
    const int prog = opt->exec_fd >= 0 ? 3 + npass : -1;
    int copies[OS_EXEC_PASS_FDS_MAX + 1];
    int above = 3 + npass + 1;
    for (int i = 0; i < npass; ++i) above = opt->pass_fds[i] >= above ? opt->pass_fds[i] + 1 : above;
    above = opt->exec_fd >= above ? opt->exec_fd + 1 : above;
    for (int i = 0; i < npass; ++i)
        if (opt->pass_fds[i] < 3 || (copies[i] = fcntl(opt->pass_fds[i], F_DUPFD, above)) < 0) fail(EBADF);
    if (prog >= 0 && (copies[npass] = fcntl(opt->exec_fd, F_DUPFD, above)) < 0) fail(EBADF);
    for (int i = 0; i < npass; ++i)
        if (dup2(copies[i], 3 + i) != 3 + i) fail(errno);
    if (prog >= 0 && dup3(copies[npass], prog, O_CLOEXEC) != prog) fail(errno);
    const int kept = prog >= 0 ? prog + 1 : 3 + npass;
    if (close_range(static_cast<unsigned>(kept), ~0U, 0) != 0)
        for (int fd = kept; fd < j.max_fd; ++fd) close(fd);
    if (opt->wdir) (void)!chdir(opt->wdir);
    const uint64_t keep = opt->drop_caps ? opt->keep_caps : 0;
    if (opt->drop_caps)
        for (int cap = 0; cap < 64; ++cap)
            if (!(keep >> cap & 1) && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) fail(errno);
    // The kept capabilities outlive the change of uid (which would clear
    // the permitted set).
    if (keep && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) fail(errno);
    if (opt->set_ids) {
        if (setgroups(static_cast<size_t>(opt->ngroups), reinterpret_cast<const gid_t*>(opt->groups)) != 0) fail(errno);
        if (setgid(opt->gid) != 0) fail(errno);
        if (setuid(opt->uid) != 0) fail(errno);
    }
    if (opt->drop_caps) {
        __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
        for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
            const auto word = static_cast<uint32_t>(keep >> (32 * i));
            sets[i] = {word, word, word};  // effective, permitted, inheritable
        }
        if (syscall(SYS_capset, &head, sets) != 0 || prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0)
            fail(errno);
        for (int cap = 0; cap < 64; ++cap)
            if ((keep >> cap & 1) && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) fail(errno);
        if (keep && prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) fail(errno);
    }
    if (opt->no_new_privs && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(errno);
    if (opt->no_setid_files && os_seccomp_apply(j.no_setid) != 0) fail(errno);
    if (opt->pid_text) pid_digits(getpid(), opt->pid_text);
    // Last, once no change of ids can clear it: the child ends with this
    // process. Its parent may have ended before the signal was set: then
    // the child is another's already, and ends now.
    if (!opt->outlive_parent && (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != j.parent))
        _exit(j.fail_status >= 0 ? j.fail_status : ESRCH);
    int err = ENOENT;
    bool refused = false;
    int first = 0;
    if (prog >= 0 && j.ntries > 0) {
        syscall(SYS_execveat, prog, "", j.tries[0].argv, j.envp, AT_EMPTY_PATH);
        // A script is run by an interpreter that opens it by a name: a
        // program the descriptor cannot run that way (ENOENT) goes by path.
        err = errno;
        refused = err == EACCES;
        if (err != ENOENT) first = j.ntries;
    }
    for (int i = first; i < j.ntries; ++i) {
        execve(j.tries[i].path, j.tries[i].argv, j.envp);
        err = errno;
        refused = refused || err == EACCES;
    }
    _exit(j.fail_status >= 0 ? j.fail_status : (refused ? EACCES : err));
}

// The thread that forks every child (see os_fork_exec), started at the
// first fork of a process and kept to its end. A caller hands it one job
// at a time and waits for the pid. It blocks every signal (the child sets
// its own mask).
struct spawner_t {
    pid_t owner;                 // the process it serves (a fork of it, os_daemonize, needs its own)
    spawner_t* before;           // the one of the process this one was forked from, kept reachable
    std::mutex one;              // one job at a time
    std::mutex mu;
    std::condition_variable cv;
    fork_job* job = nullptr;     // handed over, cleared once forked
    explicit spawner_t(spawner_t* b) : owner(getpid()), before(b) {}
};

int spawner_run(void* arg) {
    auto* s = static_cast<spawner_t*>(arg);
    // A directory and mask of its own: never those of the session thread
    // that started it (each child takes its caller's).
    (void)unshare(CLONE_FS);
    for (;;) {
        std::unique_lock<std::mutex> g(s->mu);
        s->cv.wait(g, [s] { return s->job != nullptr; });
        fork_job* j = s->job;
        j->pid = fork();
        if (j->pid == 0) run_child(*j);
        j->err = errno;
        s->job = nullptr;
        s->cv.notify_all();
    }
    return 0;
}

std::atomic<spawner_t*> g_spawner{nullptr};
std::mutex g_spawner_start;

// The spawner of this process, started when it has none. NULL with errno
// when its thread cannot be started.
spawner_t* spawner() {
    spawner_t* s = g_spawner.load(std::memory_order_acquire);
    if (s && s->owner == getpid()) return s;
    std::lock_guard<std::mutex> g(g_spawner_start);
    s = g_spawner.load(std::memory_order_acquire);
    if (s && s->owner == getpid()) return s;
    // The process's own thread, whoever forks first: no user's account has
    // its records, its stack or what it allocates.
    const mem_acct_scope none(nullptr);
    auto* fresh = new (std::nothrow) spawner_t(s);
    if (!fresh) {
        errno = ENOMEM;
        return nullptr;
    }
    // Started with every signal blocked, which it keeps: stop signals and
    // the like go to the threads that wait for them. It is the process's
    // own, whichever user's work forked first: its stack counts to nobody.
    const mem_acct_scope own(nullptr);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    os_thread_t* t = os_thread_init("spawner", spawner_run, fresh, 0);
    const int eno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!t) {
        delete fresh;
        errno = eno ? eno : EAGAIN;
        return nullptr;
    }
    os_thread_release(t);  // it runs to the process's end
    g_spawner.store(fresh, std::memory_order_release);
    return fresh;
}

}  // namespace

pid_t os_fork_exec(const os_exec_try_t* tries, int ntries, char* const* envp, const int fds[3], int fail_status) {
    return os_fork_exec2(tries, ntries, envp, fds, fail_status, nullptr);
}

pid_t os_fork_exec2(const os_exec_try_t* tries, int ntries, char* const* envp, const int fds[3], int fail_status,
                    const os_exec_opt_t* opt) {
    static_assert(sizeof(gid_t) == sizeof(uint32_t));
    static const os_exec_opt_t kPlain;
    // Everything the child uses is ready before the fork.
    fork_job j{};
    j.tries = tries;
    j.ntries = ntries;
    j.envp = envp ? envp : environ;
    j.fds = fds;
    j.fail_status = fail_status;
    j.opt = opt ? opt : &kPlain;
    j.max_fd = 65536;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (1u << 20))
        j.max_fd = static_cast<int>(rl.rlim_cur);
    sigemptyset(&j.none);
    j.dfl.sa_handler = SIG_DFL;
    sigemptyset(&j.dfl.sa_mask);
    j.no_setid = j.opt->no_setid_files ? os_seccomp_no_setid() : nullptr;
    if (j.opt->set_oom_score_adj) {
        const int n = snprintf(j.oom_text, sizeof j.oom_text, "%d", j.opt->oom_score_adj);
        j.oom_len = n > 0 && static_cast<size_t>(n) < sizeof j.oom_text ? static_cast<size_t>(n) : 0;
    }
    j.parent = getpid();
    j.umask = caller_umask();
    spawner_t* s = spawner();
    if (!s) return -1;
    j.cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    {
        std::lock_guard<std::mutex> one(s->one);
        std::unique_lock<std::mutex> g(s->mu);
        s->job = &j;
        s->cv.notify_all();
        s->cv.wait(g, [s] { return s->job == nullptr; });
    }
    if (j.cwd >= 0) close(j.cwd);
    if (j.pid < 0) errno = j.err;
    return j.pid;
}

char** os_env_merge(const char* const* env, int how) try {
    std::vector<const char*> given;
    for (const char* const* e = env; e && *e; ++e) {
        if (how == OS_ENV_MERGE_SETENV) {
            const char* eq = strchr(*e, '=');
            if (!eq || eq == *e || eq - *e >= 4096) continue;
            for (auto it = given.begin(); it != given.end(); ++it)
                if (same_key(*it, *e)) {
                    given.erase(it);
                    break;
                }
        }
        given.push_back(*e);
    }
    std::vector<const char*> all;
    for (char** e = environ; e && *e; ++e) {
        bool overridden = false;
        for (const char* g : given) overridden = overridden || same_key(*e, g);
        if (!overridden) all.push_back(*e);
    }
    all.insert(all.end(), given.begin(), given.end());
    auto** list = static_cast<char**>(os_malloc((all.size() + 1) * sizeof(char*)));
    if (!list) return nullptr;
    for (size_t i = 0; i < all.size(); ++i) list[i] = const_cast<char*>(all[i]);
    list[all.size()] = nullptr;
    return list;
} catch (const std::bad_alloc&) {
    return nullptr;
}

// ---- pipe runs ------------------------------------------------------------------

popen_t* os_popen(const char* cmd, const char* type) { return os_popen_check(OS_POPEN_SHELL, cmd, type, nullptr, nullptr); }

popen_t* os_popen_ex(const char* cmd, const char* type, const char* const* env, int mode, pl_err_t* errp) {
    return os_popen_check(mode, cmd, type, env, errp);
}

namespace {

// Checks type; true for "r" or "w", else errp and errno say why.
bool valid_type(const char* type, pl_err_t* errp) {
    if (type && (strcmp(type, "r") == 0 || strcmp(type, "w") == 0)) return true;
    PL_ERR_SET2(errp, os_verr_get(EINVAL), err_text(EINVAL).c_str(), "invalid type: %s", type ? type : "(null)");
    errno = EINVAL;
    return false;
}

// A new run record holding a copy of text as its command, or NULL (errp
// filled).
popen_t* new_run(const char* text, pl_err_t* errp) {
    auto* p = static_cast<popen_t*>(os_malloc0(sizeof(popen_t)));
    char* copy = p ? os_strdup(text) : nullptr;
    if (!copy) {
        record(errp, ENOMEM, "malloc popen_t failed");
        os_free(p);
        errno = ENOMEM;
        return nullptr;
    }
    p->cmd = copy;
    p->fd = p->efd = -1;
    p->exit_code = -1;
    return p;
}

// Makes the pipes and forks the child that tries each way in turn. The run
// on success; NULL (p freed, errp and errno set) otherwise.
popen_t* spawn(popen_t* p, const std::vector<os_exec_try_t>& tries, char* const* envp, bool reading,
               pl_err_t* errp, const os_exec_opt_t* opt = nullptr) {
    int pfd[2], efd[2];
    int e = 0;
    const char* what = nullptr;
    pid_t pid = -1;
    if (!make_pipe(pfd)) {
        e = errno;
        what = "pipe(pfd) failed";
    } else if (!make_pipe(efd)) {
        e = errno;
        what = "pipe(efd) failed";
        close(pfd[0]);
        close(pfd[1]);
    } else {
        const int fds[3] = {reading ? -1 : pfd[0], reading ? pfd[1] : -1, efd[1]};
        pid = os_fork_exec2(tries.data(), static_cast<int>(tries.size()), envp, fds, -1, opt);
        e = errno;
        close(reading ? pfd[1] : pfd[0]);
        close(efd[1]);
        if (pid < 0) {
            what = "fork failed";
            close(reading ? pfd[0] : pfd[1]);
            close(efd[0]);
        }
    }
    if (what) {
        record(errp, e, what);
        free_run(p);
        errno = e;
        return nullptr;
    }
    p->pid = pid;
    p->fd = reading ? pfd[0] : pfd[1];
    p->efd = efd[0];
    return p;
}

// The words joined by blanks: the command text of an argument-vector run,
// for its log lines.
std::string joined(const char* const* argv) {
    std::string text;
    for (; *argv; ++argv) (text += *argv) += ' ';
    if (!text.empty()) text.pop_back();
    return text;
}

}  // namespace

namespace {

// What a start holds until its child runs: freed on every way out that
// does not hand the run over.
struct start_parts {
    char** envp = nullptr;
    char** words = nullptr;
    popen_t* p = nullptr;
    start_parts() = default;
    start_parts(const start_parts&) = delete;
    start_parts& operator=(const start_parts&) = delete;
    ~start_parts() {
        if (p) free_run(p);
        os_free(words);
        os_free(envp);
    }
};

popen_t* out_of_memory(pl_err_t* errp) {
    record(errp, ENOMEM, "out of memory");
    errno = ENOMEM;
    return nullptr;
}

}  // namespace

popen_t* os_popen_check(int mode, const char* cmd, const char* type, const char* const* env, pl_err_t* errp) try {
    if (!valid_type(type, errp)) return nullptr;
    if (!cmd) {
        PL_ERR_SET2(errp, os_verr_get(EINVAL), err_text(EINVAL).c_str(), "invalid cmd");
        errno = EINVAL;
        return nullptr;
    }

    // The child's environment, programs and arguments.
    start_parts parts;
    parts.envp = os_env_merge(env, OS_ENV_MERGE_SETENV);
    if (!parts.envp) {
        record(errp, ENOMEM, "build envp failed");
        errno = ENOMEM;
        return nullptr;
    }
    parts.p = new_run(cmd, errp);
    if (!parts.p) return nullptr;

    char sh[] = "sh";
    char dash_c[] = "-c";
    char* sh_argv[] = {sh, dash_c, parts.p->cmd, nullptr};
    std::vector<std::string> paths;
    std::vector<os_exec_try_t> tries;
    bool shell_found = false;
    if (mode & OS_POPEN_SHELL) {
        const char* shell = env_value(parts.envp, "SHELL");
        if (shell && *shell) paths.emplace_back(shell);
        paths.emplace_back("/bin/sh");
        paths.emplace_back("/system/bin/sh");
        for (const auto& s : paths) shell_found = shell_found || access(s.c_str(), X_OK) == 0;
    }
    const size_t shells = paths.size();
    if (!shell_found) {
        int n = 0;
        parts.words = str_cmdline_to_argv_glob(cmd, &n);
        if (!parts.words) {
            record(errp, ENOMEM, "build argv failed");
            errno = ENOMEM;
            return nullptr;
        }
        for (auto& c : path_candidates(parts.words[0], parts.envp)) paths.push_back(std::move(c));
    }
    for (size_t i = 0; i < paths.size(); ++i) tries.push_back({paths[i].c_str(), i < shells ? sh_argv : parts.words});
    os_exec_opt_t opt;
    opt.outlive_parent = (mode & OS_POPEN_OUTLIVE) ? 1 : 0;
    return spawn(std::exchange(parts.p, nullptr), tries, parts.envp, type[0] == 'r', errp, &opt);
} catch (const std::bad_alloc&) {
    return out_of_memory(errp);
}

namespace {

// os_popen_argv whose child is set up with opt besides its pipes.
popen_t* popen_argv_opt(const char* const* argv, const char* type, const char* const* env, const os_exec_opt_t* opt,
                        pl_err_t* errp) try {
    if (!valid_type(type, errp)) return nullptr;
    if (!argv || !argv[0] || !argv[0][0]) {
        PL_ERR_SET2(errp, os_verr_get(EINVAL), err_text(EINVAL).c_str(), "invalid argv");
        errno = EINVAL;
        return nullptr;
    }
    start_parts parts;
    parts.envp = os_env_merge(env, OS_ENV_MERGE_SETENV);
    if (!parts.envp) {
        record(errp, ENOMEM, "build envp failed");
        errno = ENOMEM;
        return nullptr;
    }
    parts.p = new_run(joined(argv).c_str(), errp);
    if (!parts.p) return nullptr;
    const std::vector<std::string> paths = path_candidates(argv[0], parts.envp);
    std::vector<os_exec_try_t> tries;
    for (const auto& path : paths) tries.push_back({path.c_str(), const_cast<char* const*>(argv)});
    return spawn(std::exchange(parts.p, nullptr), tries, parts.envp, type[0] == 'r', errp, opt);
} catch (const std::bad_alloc&) {
    return out_of_memory(errp);
}

}  // namespace

popen_t* os_popen_argv(const char* const* argv, const char* type, const char* const* env, pl_err_t* errp) {
    return popen_argv_opt(argv, type, env, nullptr, errp);
}

char* os_popen_read_out(popen_t* p) { return p ? read_all(p->fd) : nullptr; }

char* os_popen_read_err(popen_t* p) { return p ? read_all(p->efd) : nullptr; }

int os_perrno_wait(popen_t* p, int* code, int32_t ms) {
    if (!p) return -1;
    if (!p->done) {
        int c = -1;
        if (os_waitpid_timeout(p->pid, ms, &c) != 0) return -1;
        p->done = 1;
        p->exit_code = c;
    }
    if (code) *code = p->exit_code;
    return 0;
}

int os_pclose(popen_t* p) {
    if (!p) return -1;
    close_fd(p->fd);
    close_fd(p->efd);
    const int code = end_run(p, 1000);
    free_run(p);
    return code;
}

// ---- runs with captured output ------------------------------------------------------

namespace {

// A reader keeps what it read; one that ran out of memory says so in
// short_of_memory before it publishes its text.
void reader(popen2_t* p, int fd, std::atomic<char*>* text) {
    const read_result r = read_fd(fd, p->stop_fd);
    if (r.short_of_memory) p->short_of_memory.store(1, std::memory_order_relaxed);
    text->store(r.text, std::memory_order_release);
}

int reader_out(void* arg) {
    auto* p = static_cast<popen2_t*>(arg);
    reader(p, p->run->fd, &p->out);
    return 0;
}

int reader_err(void* arg) {
    auto* p = static_cast<popen2_t*>(arg);
    reader(p, p->run->efd, &p->err);
    return 0;
}

// Gives a reader 200 ms to reach the end of its pipe, then stops it.
void join_reader(popen2_t* p, os_thread_t*& t) {
    if (!t) return;
    if (os_thread_wait(t, 200, nullptr) == -2) {
        const uint64_t one = 1;
        if (write(p->stop_fd, &one, sizeof one) < 0) log_error("stop readers of cmd=[%s] failed", p->run->cmd);
        os_thread_wait(t, -1, nullptr);
    }
    os_thread_release(t);
    t = nullptr;
}

// Ends the child and the readers; closes and frees the run. The run's exit
// code.
int popen2_finish(popen2_t* p) {
    int code = -1;
    if (p->run) {
        end_run(p->run, 1000);
        join_reader(p, p->out_thread);
        join_reader(p, p->err_thread);
        code = os_pclose(p->run);
        p->run = nullptr;
    }
    return code;
}

void popen2_free(popen2_t* p) {
    os_free(p->out.exchange(nullptr));
    os_free(p->err.exchange(nullptr));
    if (p->stop_fd >= 0) close(p->stop_fd);
    p->~popen2_t();
    os_free(p);
}

}  // namespace

namespace {

// Starts the readers of a run that start() begins and waits up to
// timeout_ms for its end. NULL when the run cannot be started (errp filled).
template <typename Start>
popen2_t* popen2_imp(Start start, int32_t timeout_ms, pl_err_t* errp) {
    void* mem = os_malloc0(sizeof(popen2_t));
    if (!mem) {
        record(errp, ENOMEM, "malloc popen2_t failed");
        return nullptr;
    }
    auto* p = new (mem) popen2_t{};
    p->exit = -1;
    p->stop_fd = eventfd(0, EFD_CLOEXEC);
    if (p->stop_fd < 0) {
        record(errp, errno, "eventfd failed");
        popen2_free(p);
        return nullptr;
    }
    try {
        p->run = start();
    } catch (const std::bad_alloc&) {
        record(errp, ENOMEM, "out of memory");
    }
    if (!p->run) {
        popen2_free(p);
        return nullptr;
    }
    errno = 0;
    p->out_thread = os_thread_init("popen_stdout", reader_out, p, 0);
    p->err_thread = p->out_thread ? os_thread_init("popen_stderr", reader_err, p, 0) : nullptr;
    if (!p->out_thread || !p->err_thread) {
        record(errp, errno ? errno : EAGAIN, "os_thread_init failed");
        popen2_finish(p);
        popen2_free(p);
        return nullptr;
    }
    int code = -1;
    if (os_perrno_wait(p->run, &code, timeout_ms) == 0)
        p->exit = code;
    else
        log_verb("os_perrno_wait cmd=[%s] failed", p->run->cmd);
    return p;
}

// Ends a run that popen2_imp started, hands its texts over and frees it:
// the exit code of the close. *short_of_memory (may be NULL): whether a
// reader ran out of memory (its text holds what it read before).
int popen2_end(popen2_t* p, char** out, char** err, bool* short_of_memory = nullptr) {
    const int code = popen2_finish(p);
    if (out) *out = p->out.exchange(nullptr, std::memory_order_acquire);
    if (err) *err = p->err.exchange(nullptr, std::memory_order_acquire);
    if (short_of_memory) *short_of_memory = p->short_of_memory.load(std::memory_order_relaxed) != 0;
    popen2_free(p);
    return code;
}

// Ends a run that popen2_imp started and hands its results over; a reader
// that ran out of memory makes it -1 with -8 in errp, nothing handed over.
int popen2_hand_over(popen2_t* p, char** out, char** err, int* exit, pl_err_t* errp) {
    if (exit) *exit = -1;
    if (!p) return -1;
    const int code = p->exit;
    char* o = nullptr;
    char* e = nullptr;
    bool short_of_memory = false;
    char cmd[256];
    snprintf(cmd, sizeof cmd, "%s", p->run && p->run->cmd ? p->run->cmd : "");
    popen2_end(p, &o, &e, &short_of_memory);
    if (short_of_memory) {
        os_free(o);
        os_free(e);
        PL_ERR_SET(errp, VERR_NO_MEMORY, "out of memory reading the output of cmd=[%s]", cmd);
        return -1;
    }
    if (out) *out = o;
    else os_free(o);
    if (err) *err = e;
    else os_free(e);
    if (exit) *exit = code;
    return 0;
}

}  // namespace

popen2_t* popen2(const char* cmd, const char* /*type*/, const char* const* env, int mode, int32_t timeout_ms,
                 pl_err_t* errp) {
    return popen2_imp([&] { return os_popen_check(mode, cmd, "r", env, errp); }, timeout_ms, errp);
}

int popen2_get_ret(const popen2_t* p) { return p ? p->exit : -1; }

const char* popen2_get_out(const popen2_t* p) { return p ? p->out.load(std::memory_order_acquire) : nullptr; }

const char* popen2_get_err(const popen2_t* p) { return p ? p->err.load(std::memory_order_acquire) : nullptr; }

int popen2_close(popen2_t* p) { return popen2_close2(p, nullptr, nullptr); }

int popen2_close2(popen2_t* p, char** out, char** err) { return popen2_close3(p, out, err, nullptr); }

int popen2_close3(popen2_t* p, char** out, char** err, int* eno) {
    if (out) *out = nullptr;
    if (err) *err = nullptr;
    if (eno) *eno = 0;
    bool short_of_memory = false;
    const int code = p ? popen2_end(p, out, err, &short_of_memory) : -1;
    if (eno && short_of_memory) *eno = VERR_NO_MEMORY;
    return code;
}

popen2_t* popen2_argv(const char* const* argv, const char* const* env, int32_t timeout_ms, pl_err_t* errp) {
    return popen2_imp([&] { return os_popen_argv(argv, "r", env, errp); }, timeout_ms, errp);
}

popen2_t* popen2_argv_opt(const char* const* argv, const char* const* env, const os_exec_opt_t* opt,
                          int32_t timeout_ms, pl_err_t* errp) {
    if (opt && opt->pass_fds && (opt->npass_fds < 0 || opt->npass_fds > OS_EXEC_PASS_FDS_MAX)) {
        record(errp, EINVAL, "too many descriptors to pass");
        return nullptr;
    }
    return popen2_imp([&] { return popen_argv_opt(argv, "r", env, opt, errp); }, timeout_ms, errp);
}

int popen2_wait(popen2_t* p, int32_t ms) {
    if (!p || !p->run) return -1;
    int code = -1;
    if (os_perrno_wait(p->run, &code, ms) != 0) return -1;
    p->exit = code;
    return code;
}

int popen2_run(const char* cmd, const char* const* env, int mode, int32_t timeout_ms, char** out, char** err,
               int* exit, pl_err_t* errp) {
    if (out) *out = nullptr;
    if (err) *err = nullptr;
    return popen2_hand_over(popen2(cmd, "r", env, mode, timeout_ms, errp), out, err, exit, errp);
}

int popen2_run_argv_opt(const char* const* argv, const char* const* env, const os_exec_opt_t* opt,
                        int32_t timeout_ms, char** out, char** err, int* exit, pl_err_t* errp) {
    if (out) *out = nullptr;
    if (err) *err = nullptr;
    return popen2_hand_over(popen2_argv_opt(argv, env, opt, timeout_ms, errp), out, err, exit, errp);
}

int popen2_run_argv(const char* const* argv, const char* const* env, int32_t timeout_ms, char** out, char** err,
                    int* exit, pl_err_t* errp) {
    if (out) *out = nullptr;
    if (err) *err = nullptr;
    return popen2_hand_over(popen2_argv(argv, env, timeout_ms, errp), out, err, exit, errp);
}
