#define LOG_TAG "pal"
#include "libpal/os/posix/os_panic.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/thread_name.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/app.h"
#include "libpal/os/posix/os_eintr.h"

namespace {

constexpr int kCaught[] = {SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGUSR1};
constexpr size_t kDumpDirSize = 4096;
constexpr size_t kPatternSize = 1024;
constexpr size_t kDumpsKept = 10;
constexpr const char* kCorePatternDefault = "/proc/sys/kernel/core_pattern";
// What the dump set-up adds to the folder: every pattern of this form is
// one that a program of this platform wrote.
constexpr const char* kPatternTail = "/%e-%p-%t-%c.core";

// ---- crash state ----------------------------------------------------------
char g_dump_dir[kDumpDirSize];
std::atomic<int> g_dump_ready{0};
std::atomic<void (*)()> g_hook{nullptr};
std::string g_core_pattern_file = kCorePatternDefault;
// The host's pattern as the set-up found it, written back at the stop
// (os_panic_restore_core_pattern); g_core_found_set is false when there is
// nothing to write back. Set and read on the thread that starts and stops
// the program.
std::string g_core_found;
bool g_core_found_set = false;

// ---- hand-over from the handler to the signal thread ----------------------
// The pipe's ends; the write end is non-blocking, so a full pipe drops the
// signal instead of blocking the handler.
std::atomic<int> g_pipe_rd{-1};
std::atomic<int> g_pipe_wr{-1};
// Process whose signal thread reads the pipe (a forked child has none).
std::atomic<pid_t> g_thread_pid{0};
// Set while a stop signal is on its way or being handled.
std::atomic<int> g_stop_busy{0};
std::atomic<int> g_installed{0};
os_thread_t* g_thread = nullptr;
// Set by the signal thread once it waits for signals.
std::atomic<int> g_thread_waiting{0};

bool is_fault(int sig) {
    return sig == SIGILL || sig == SIGABRT || sig == SIGFPE || sig == SIGBUS || sig == SIGSEGV;
}

bool platform_ready() {
    return (std::atomic_ref<uint32_t>(g_app.flags).load(std::memory_order_acquire) & APP_FLAG_PLATFORM_READY) != 0;
}

const char* sig_text(int sig) {
    const char* d = sigdescr_np(sig);
    return d ? d : "Unknown signal";
}

// ---- async-signal-safe output ---------------------------------------------

// A line built in a fixed buffer, cut when full.
struct safe_line_t {
    char buf[1024];
    size_t len = 0;

    safe_line_t& s(const char* text) {
        if (!text) text = "(null)";
        while (*text && len < sizeof buf) buf[len++] = *text++;
        return *this;
    }
    safe_line_t& d(long v) {
        char digits[24];
        size_t n = 0;
        unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u && n < sizeof digits);
        if (v < 0 && len < sizeof buf) buf[len++] = '-';
        while (n && len < sizeof buf) buf[len++] = digits[--n];
        return *this;
    }
    void out() const {
        size_t done = 0;
        while (done < len) {
            const ssize_t n = write(STDERR_FILENO, buf + done, len - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
};

// Creates dir and its missing parents (async-signal-safe).
void mkdirs_safe(const char* dir) {
    char path[kDumpDirSize];
    size_t len = 0;
    while (dir[len] && len + 1 < sizeof path) {
        path[len] = dir[len];
        len++;
    }
    path[len] = '\0';
    for (size_t i = 1; i <= len; i++) {
        if (path[i] != '/' && path[i] != '\0') continue;
        const char keep = path[i];
        path[i] = '\0';
        if (mkdir(path, 0755) != 0 && errno != EEXIST) {
            const int e = errno;
            safe_line_t().s("mkdir [").s(path).s("] error: ").s(strerrordesc_np(e)).s("\n").out();
        }
        path[i] = keep;
    }
}

void set_default_action(int sig) {
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void fault(int sig) {
    set_default_action(sig);
    safe_line_t().s("signo=").d(sig).s(" [").s(sig_text(sig)).s("]\n").out();
    safe_line_t()
        .s("Info: os=")
        .s(g_app.os_name ? g_app.os_name : "linux")
        .s(" app_arch=")
        .s(g_app.arch_name ? g_app.arch_name : "")
        .s(" app_ver=")
        .s(g_app.app_ver)
        .s("\n")
        .out();
    if (auto hook = g_hook.load()) hook();
    if (!g_dump_ready.load(std::memory_order_acquire)) _exit(254);
    mkdirs_safe(g_dump_dir);
    // Pending until the handler returns: the process then ends by the
    // signal's default action, with its core file, whether the fault came
    // from an instruction or was sent from outside.
    raise(sig);
}

// ---- the signal thread ------------------------------------------------------

void dispatch(int sig) {
    log_verb("signo=%d [%s]\n", sig, sig_text(sig));
    const bool stop = os_is_stop_signal(sig);
    if (g_app.sig_proc && g_app.sig_proc(sig) == 0) {
        if (stop) g_stop_busy.store(0);
        return;
    }
    if (stop) {
        log_warn("signo=%d [%s] now exit!!", sig, sig_text(sig));
        _exit(253);
    }
    if (sig == SIGCHLD) {
        os_reap_children();
        return;
    }
    log_warn("signo=%d [%s] unprocessed\n", sig, sig_text(sig));
}

int sig_thread_main(void* arg) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    g_thread_waiting.store(1);
    g_thread_waiting.notify_all();
    for (;;) {
        uint8_t b = 0;
        const ssize_t n = read(fd, &b, 1);
        if (n == 1) {
            dispatch(b);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return 0;
    }
}

// Makes a fresh hand-over pipe; async-signal-safe (also run in a forked
// child).
void pipe_open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const int fl = fcntl(fds[1], F_GETFL);
    fcntl(fds[1], F_SETFL, fl | O_NONBLOCK);
    g_pipe_rd.store(fds[0]);
    g_pipe_wr.store(fds[1]);
}

// A forked child has no signal thread and shares the parent's pipe: give it
// a pipe of its own, read once a thread is started for it.
void at_fork_child() {
    const int rd = g_pipe_rd.exchange(-1);
    const int wr = g_pipe_wr.exchange(-1);
    if (rd >= 0) close(rd);
    if (wr >= 0) close(wr);
    g_thread_pid.store(0);
    g_thread = nullptr;
    // A stop the parent was handling is not the child's.
    g_stop_busy.store(0);
    pipe_open();
}

bool fd_is_fifo(int fd) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

int thread_start() {
    const pid_t self = getpid();
    if (g_thread_pid.load() == self) return 0;
    // Descriptors closed behind our back (a daemon closing everything):
    // start over with a new pipe.
    if (!fd_is_fifo(g_pipe_rd.load()) || !fd_is_fifo(g_pipe_wr.load())) {
        g_pipe_rd.store(-1);
        g_pipe_wr.store(-1);
        pipe_open();
    }
    const int rd = g_pipe_rd.load();
    if (rd < 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "pipe2 error: ");
        return -1;
    }
    // The registry counts its creator as the main thread: let the caller
    // create it, not the new thread.
    os_thread_name_init();
    g_thread_waiting.store(0);
    g_thread = os_thread_init("app_sig", sig_thread_main, reinterpret_cast<void*>(static_cast<intptr_t>(rd)), 0);
    if (!g_thread) return -1;
    // Return only once the thread is idle in its read: while it starts it
    // holds locks (the thread registry's, the allocator's), and a fork taken
    // then (a daemon forks right after this) would leave the child with
    // those locks held for ever.
    while (!g_thread_waiting.load()) g_thread_waiting.wait(0);
    g_thread_pid.store(self);
    return 0;
}

// Hands sig to the signal thread; false when there is no pipe or it is full.
bool hand_over(int sig) {
    const int wr = g_pipe_wr.load();
    if (wr < 0) return false;
    const auto b = static_cast<uint8_t>(sig);
    const int saved = errno;
    const ssize_t n = os_retry_eintr([&] { return write(wr, &b, 1); });
    errno = saved;
    return n == 1;
}

}  // namespace

const char* os_get_stack_str() { return nullptr; }

int os_is_stop_signal(int sig) { return sig == SIGTERM || sig == SIGINT || sig == SIGQUIT ? 1 : 0; }

void app_sig_handler(int sig) {
    if (is_fault(sig)) {
        fault(sig);
        return;
    }
    if (os_is_stop_signal(sig)) {
        // Before the platform start has finished: ignored.
        if (!platform_ready()) return;
        // A second stop while one is on its way or being handled.
        if (g_stop_busy.exchange(1)) return;
        if (!hand_over(sig)) {
            safe_line_t().s("signo=").d(sig).s(" [").s(sig_text(sig)).s("] now exit!!\n").out();
            _exit(253);
        }
        return;
    }
    hand_over(sig);
}

int os_panic_install_handlers() {
    if (!g_installed.exchange(1)) {
        pipe_open();
        pthread_atfork(nullptr, nullptr, at_fork_child);
        for (const int sig : kCaught) {
            struct sigaction sa = {};
            sa.sa_handler = app_sig_handler;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            sigaction(sig, &sa, nullptr);
        }
    }
    return thread_start();
}

void os_panic_set_hook(void (*fn)()) { g_hook.store(fn); }

void os_panic_set_core_pattern_file(const char* path) { g_core_pattern_file = path ? path : kCorePatternDefault; }

const char* os_panic_get_dump_dir() { return g_dump_dir; }

namespace {

// The core pattern file's text without its final line feed; false when it
// cannot be read (or memory runs out).
bool read_core_pattern(std::string* out) {
    const int fd = open(g_core_pattern_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n = 0;
    out->clear();
    try {
        while ((n = os_retry_eintr([&] { return read(fd, buf, sizeof buf); })) > 0 && out->size() < 65536)
            out->append(buf, static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        n = -1;
    }
    close(fd);
    if (n < 0) return false;
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
    return true;
}

// Writes text as the core pattern: true when the whole text was taken.
bool write_core_pattern(const std::string& text) {
    const int fd = open(g_core_pattern_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = os_retry_eintr([&] { return write(fd, text.data(), text.size()); });
    const int eno = errno;
    close(fd);
    errno = eno;
    return n == static_cast<ssize_t>(text.size());
}

}  // namespace

int os_panic_pattern_is_own(const char* pattern) {
    if (!pattern || pattern[0] != '/') return 0;
    const size_t n = strlen(pattern);
    const size_t tail = strlen(kPatternTail);
    return n > tail && strcmp(pattern + n - tail, kPatternTail) == 0 ? 1 : 0;
}

int os_panic_init_core_dump(const char* dir) {
    if (!dir || !*dir || dir[0] == '|' || strlen(dir) >= sizeof g_dump_dir) {
        log_error("invalid dump dir [%s]\n", dir ? dir : "(null)");
        return -1;
    }
    // The pattern is the whole host's: it is not pointed at a folder where
    // the kernel could write no dump.
    struct stat st {};
    if (const int eno = stat(dir, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR; eno != 0) {
        log_debug("dump dir [%s] cannot hold dumps (%s): core_pattern left as it is\n", dir, strerror(eno));
        return -1;
    }
    struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &rl) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "setrlimit error: ");
        return -1;
    }
    char pattern[kPatternSize];
    if (str_sprintf_s(pattern, sizeof pattern, "%s/%%e-%%p-%%t-%%c.core", dir) < 0) {
        log_error("invalid dump dir [%s]\n", dir);
        return -1;
    }
    // The handler reads the directory once the flag is set.
    if (!g_dump_ready.load(std::memory_order_acquire)) str_safecopy(g_dump_dir, sizeof g_dump_dir, dir);
    log_verb("buf=%s\n", pattern);
    // The host's pattern before ours, to be written back at the stop. One
    // of our own form is what a program of ours left that did not stop (a
    // kill -9, a crash) or one that runs: not the host's.
    std::string found;
    const bool have_found = read_core_pattern(&found);
    if (have_found && os_panic_pattern_is_own(found.c_str()) && !g_core_found_set)
        log_warn("kernel.core_pattern is [%s], a dump folder's pattern of this program (left by one that did not "
                 "stop, or set by one that runs): it is not taken for the host's setting, and the stop writes "
                 "nothing back\n",
                 found.c_str());
    if (!write_core_pattern(pattern)) {
        log2_at(LOG_DBG | LOG_ERRNO, "write /proc/sys/kernel/core_pattern error:");
    } else if (have_found && !os_panic_pattern_is_own(found.c_str()) && !g_core_found_set) {
        g_core_found.swap(found);
        g_core_found_set = true;
        log_info("kernel.core_pattern was [%s]: crash dumps of every process of this host go to [%s] until the "
                 "stop, which writes it back\n",
                 g_core_found.c_str(), dir);
    }
    g_dump_ready.store(1, std::memory_order_release);
    return 0;
}

int os_panic_restore_core_pattern() {
    if (!g_core_found_set) return 0;
    g_core_found_set = false;
    std::string now;
    // Changed meanwhile by someone else: theirs stays.
    if (read_core_pattern(&now) && !os_panic_pattern_is_own(now.c_str())) {
        log_info("kernel.core_pattern is [%s] now, not a dump folder's: left as it is\n", now.c_str());
        return 0;
    }
    if (!write_core_pattern(g_core_found)) {
        log2_at(LOG_WARN | LOG_ERRNO, "write [%s] back to /proc/sys/kernel/core_pattern error: ", g_core_found.c_str());
        return -1;
    }
    log_info("kernel.core_pattern written back: [%s]\n", g_core_found.c_str());
    return 0;
}

int os_panic_clean_dumps(const char* dir) {
    DIR* d = dir ? opendir(dir) : nullptr;
    if (!d) return -1;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        if (fnmatch("*.core", e->d_name, 0) != 0) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        names.emplace_back(e->d_name);
    }
    int deleted = 0;
    if (names.size() > kDumpsKept) {
        std::sort(names.begin(), names.end());
        for (size_t i = 0; i + kDumpsKept < names.size(); i++) {
            if (unlinkat(dirfd(d), names[i].c_str(), 0) == 0)
                deleted++;
            else
                log2_at(LOG_DBG | LOG_ERRNO, "unlink [%s/%s] error: ", dir, names[i].c_str());
        }
    }
    closedir(d);
    return deleted;
}

int os_painc_set_dump_dir(const char* dir, const char* app_name) {
    log_verb("[%s][%s]==>\n", dir ? dir : "(null)", app_name ? app_name : "(null)");
    if (!os_is_root()) return -1;
    if (dir && *dir) {
        os_panic_init_core_dump(dir);
        os_panic_clean_dumps(dir);
    }
    return 0;
}

int os_reap_children() {
    int ret;
    for (;;) {
        int status = 0;
        ret = waitpid(0, &status, WNOHANG);
        if (ret < 0 && errno == EINTR) continue;
        if (ret <= 0) break;
        os_waitpid_status_2_eno(ret, status, nullptr);
    }
    return ret;
}
