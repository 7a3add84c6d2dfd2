// Waits for child processes, acts on processes by id and reads facts about them from "/proc". Of
// the two timed waits, os_waitpid_timeout collects the child, while os_pid_end_wait only watches
// and leaves the status for the owner's later wait. The start time found by start_ticks feeds both
// os_pid_start_ms and os_pid_identity, and os_pid_running builds on the latter to tell a run from
// a later one with the same id. The searches by program and by port walk "/proc/" through
// each_pid. No state is kept between calls, so an answer is a snapshot that may be out of date
// once it is returned.
#define LOG_TAG "pal"
#include "libpal/os/posix/os_pid.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/env/os_env.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_safe.h"

namespace {

// The whole content of a small /proc file; false when it cannot be read.
// The descriptor is closed on every way out, a std::bad_alloc of the
// text's growth included.
bool read_proc_file(const char* path, std::string& out) {
    struct owned_fd {
        int fd;
        ~owned_fd() {
            if (fd >= 0) close(fd);
        }
    } const f{open(path, O_RDONLY | O_CLOEXEC)};
    // Nothing has been opened here, so the errno of open reaches the caller: start_ticks turns its
    // ENOENT into ESRCH.
    if (f.fd < 0) return false;
    char buf[4096];
    out.clear();
    for (;;) {
        const ssize_t n = read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Only a read of 0 bytes, the end of the file, counts as success; after an error, out may
        // hold part of the text.
        if (n <= 0) return n == 0;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > (1u << 20)) return false;  // no command line is that long
    }
}

// Picks the process entries of "/proc/" and the descriptor entries of an fd folder, leaving out
// "." and ".." and names such as "net". An empty text is no number.
bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Calls fn(pid text) for each process of "/proc/" until it gives true;
// false when "/proc/" cannot be listed.
template <typename Fn>
bool each_pid(Fn fn) {
    DIR* d = opendir("/proc/");
    if (!d) return false;
    // A true from fn only ends the walk early. The result still says no more than that the folder
    // could be listed, so fn has to keep what it found itself.
    while (dirent* e = readdir(d))
        if (all_digits(e->d_name) && fn(e->d_name)) break;
    closedir(d);
    return true;
}

// The inodes of the listening TCP sockets on port, from "/proc/net/tcp" and
// "/proc/net/tcp6" (rows: "sl: local remote st tx:rx tr:when retrnsmt uid
// timeout inode ...", the local address as hex address ":" hex port, st 0A
// for a listener).
std::vector<unsigned long> tcp_listen_inodes(int port) {
    std::vector<unsigned long> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE* f = fopen(table, "re");
        // A table that cannot be opened, as on a host without IPv6, is passed over and the other
        // one still counts.
        if (!f) continue;
        char line[512];
        while (fgets(line, sizeof line, f)) {
            char local[128];
            unsigned st = 0;
            unsigned long inode = 0;
            // The starred fields are read but not counted, so a full row gives 3. The heading row
            // has no number at its start, gives 0 and is skipped here.
            if (sscanf(line, " %*d: %127s %*s %x %*s %*s %*s %*u %*u %lu", local, &st, &inode) != 3) continue;
            const char* colon = strrchr(local, ':');
            // The port is the hex text after the colon: "0100007F:1F90" gives 0x1F90, which
            // matches port 8080. Inode 0 names no socket and is left out.
            if (colon && st == 0x0A && inode && strtol(colon + 1, nullptr, 16) == port) inodes.push_back(inode);
        }
        fclose(f);
    }
    return inodes;
}

// Whether one of the descriptors of the process (pid text) is one of the
// sockets; the descriptors of processes this one may not inspect are not
// seen.
bool holds_socket(const char* pid, const std::vector<unsigned long>& inodes) {
    char dir_path[64];
    str_sprintf_s(dir_path, sizeof dir_path, "/proc/%s/fd", pid);
    DIR* d = opendir(dir_path);
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        char link[96], target[64];
        str_sprintf_s(link, sizeof link, "%s/%s", dir_path, e->d_name);
        // readlink writes no terminating NUL, so one byte is kept back for the one added below.
        const ssize_t n = readlink(link, target, sizeof target - 1);
        unsigned long inode = 0;
        if (n <= 0) continue;
        target[n] = '\0';
        // The link of a socket descriptor reads "socket:[12345]", with the same inode number as
        // the TCP tables. Files and pipes do not match the pattern.
        if (sscanf(target, "socket:[%lu]", &inode) == 1 && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

// Exit codes and signal numbers share one range: an exit with code 9 and an end by SIGKILL both
// give 9. A caller that must tell them apart needs the status itself.
int os_waitpid_status_2_eno(pid_t pid, int status, const char* tag) {
    if (!tag) tag = "";
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        if (pid > 0) log_error("[%s] pid=%d killed by the %d signal", tag, static_cast<int>(pid), WTERMSIG(status));
        return WTERMSIG(status);
    }
    if (WIFSTOPPED(status)) {
        if (pid > 0) log_error("[%s] pid=%d stop by the %d signal", tag, static_cast<int>(pid), WSTOPSIG(status));
        return WSTOPSIG(status);
    }
    if (pid > 0) log_error("[%s] pid=%d wait_ret status=0x%x", tag, static_cast<int>(pid), static_cast<unsigned>(status));
    return -1;
}

bool os_pid_end_wait(pid_t pid, int32_t ms) {
    // WNOWAIT leaves the child waitable. While it still runs, waitid returns 0 and si_pid stays 0;
    // a failure, such as for a process that is no child, counts as ended.
    const auto ended = [pid] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
    };
    if (pid <= 0 || ended()) return true;
    if (ms <= 0) return false;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool done = false;
    for (const uint64_t end = os_time_ms() + static_cast<uint64_t>(std::max<int32_t>(ms, 0)); !done;) {
        const uint64_t now = os_time_ms();
        // This check also keeps the unsigned difference end - now from wrapping round below.
        if (now >= end) break;
        pollfd pf = {pidfd, POLLIN, 0};
        // The poll gets only the time left: with ms 250 and 100 ms gone it waits at most 150.
        // Without a pidfd, or when poll fails, the pause keeps the loop from spinning.
        if (pidfd < 0 || poll(&pf, 1, static_cast<int>(end - now)) < 0) os_msleep(10);
        // Looked at after each wait, a timed-out one too, so an end right at the limit is still
        // seen.
        done = ended();
    }
    if (pidfd >= 0) close(pidfd);
    return done;
}

int os_waitpid_timeout(pid_t pid, int32_t ms, int* code) {
    const uint64_t start = os_time_ms();
    // The child's end wakes the wait (a pidfd); a kernel without pidfds
    // has it looked for every 10 ms.
    const int pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    int rc = -2;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // Pid 0 keeps the conversion from logging; the caller gets only the code.
            if (code) *code = os_waitpid_status_2_eno(0, status, nullptr);
            rc = 0;
            break;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            rc = -1;
            break;
        }
        const auto spent = static_cast<int64_t>(os_time_ms() - start);
        // Tested after waitpid, so even ms 0 looks once. A negative ms other than -1 behaves like
        // 0.
        if (ms != -1 && spent >= ms) break;  // 0: only looked
        if (pidfd >= 0) {
            pollfd pf = {pidfd, POLLIN, 0};
            // The result of poll is not needed, since the next round asks waitpid again. The check
            // above makes the remainder positive: ms 1000 with 300 spent waits up to 700.
            poll(&pf, 1, ms == -1 ? -1 : static_cast<int>(ms - spent));
        } else {
            os_msleep(10);
        }
    }
    if (pidfd >= 0) close(pidfd);
    return rc;
}

pid_t os_getpid() { return getpid(); }

// The test for a positive pid matters: kill with 0 would signal the caller's whole process group,
// and with -1 every process it may signal.
int os_pid_kill9(pid_t pid) { return pid > 0 && kill(pid, SIGKILL) == 0 ? 1 : 0; }

int os_kill_children(pid_t pid) {
    char cmd[64];
    str_sprintf_s(cmd, sizeof cmd, "pgrep -P %u | xargs kill -TERM", static_cast<unsigned>(pid));
    os_system_eno(cmd);
    return 1;
}

int os_power_ctl(int what) {
    static const char* const cmds[] = {"halt", "poweroff", "reboot"};
    if (what < 0 || what > 2) return 0;
    return os_system_eno(cmds[what]) == 0 ? 1 : 0;
}

// A zombie keeps its folder until it is collected and so still gives 1, unlike in os_pid_running.
int os_pid_exists(pid_t pid) {
    char path[64];
    str_sprintf_s(path, sizeof path, "/proc/%u/", static_cast<unsigned>(pid));
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

namespace {

// The start of process pid in clock ticks after the boot (field 22 of
// "/proc/%u/stat"): 0, or -1 with errno (ESRCH when no such process runs).
int start_ticks(pid_t pid, unsigned long long* start) {
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    char path[64];
    str_sprintf_s(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
    std::string stat;
    if (!read_proc_file(path, stat)) {
        if (errno == ENOENT) errno = ESRCH;
        return -1;
    }
    // Fields after the command name, which may hold blanks and parentheses:
    // the state is field 3, the start time field 22.
    const size_t name_end = stat.rfind(')');
    // Searching for the last ")" steps over any in the name itself. The 19 starred items that
    // follow are fields 3 to 21, so the one value stored is field 22.
    if (name_end == std::string::npos ||
        sscanf(stat.c_str() + name_end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
               start) != 1) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int64_t clock_ms(clockid_t clock) {
    struct timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int os_pid_identity(pid_t pid, char* out, size_t size) {
    if (!out || size == 0) {
        errno = EINVAL;
        return -1;
    }
    out[0] = '\0';
    unsigned long long start = 0;
    if (start_ticks(pid, &start) != 0) return -1;
    std::string boot;
    if (!read_proc_file("/proc/sys/kernel/random/boot_id", boot)) return -1;
    std::string hex;
    // The dashes of the boot id are skipped and its first 8 hex digits kept, giving a text such as
    // "4242-987654-1a2b3c4d".
    for (char c : boot)
        if (isxdigit(static_cast<unsigned char>(c)) && hex.size() < 8) hex.push_back(c);
    const int n = snprintf(out, size, "%u-%llu-%s", static_cast<unsigned>(pid), start, hex.c_str());
    // A cut text could never match in os_pid_running, which compares the whole, so out is emptied
    // and the call fails.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// Whole seconds and the remaining ticks are converted apart, so that multiplying by 1000 cannot
// overflow on a large count: 12345 ticks at 100 per second give 123000 + 450 ms. The wall clock is
// read at the call, so setting it between two calls shifts the result.
int os_pid_start_ms(pid_t pid, int64_t* ms, int32_t* step_ms) {
    unsigned long long ticks = 0;
    if (!ms || start_ticks(pid, &ticks) != 0) return -1;
    const long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) {
        errno = EINVAL;
        return -1;
    }
    // The kernel counts the start from the boot, the time asleep included.
    const auto after_boot = static_cast<int64_t>(ticks / static_cast<unsigned long long>(hz) * 1000 +
                                                 ticks % static_cast<unsigned long long>(hz) * 1000 /
                                                     static_cast<unsigned long long>(hz));
    *ms = clock_ms(CLOCK_REALTIME) - (clock_ms(CLOCK_BOOTTIME) - after_boot);
    // Rounded up, so that the step is never shorter than a tick: 100 ticks per second give 10 ms,
    // 300 give 4.
    if (step_ms) *step_ms = static_cast<int32_t>((1000 + hz - 1) / hz);
    return 0;
}

int os_pid_running(pid_t pid, const char* identity) {
    char now[128];
    if (!identity || os_pid_identity(pid, now, sizeof now) != 0 || strcmp(now, identity) != 0) return 0;
    char path[64];
    str_sprintf_s(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
    std::string stat;
    if (!read_proc_file(path, stat)) return 0;
    // A process that has ended and waits for its parent's wait is a zombie
    // ("Z"), or about to go ("X"): it holds nothing any more.
    const size_t name_end = stat.rfind(')');
    // The state letter stands after ")" and one blank. A text too short to hold it counts as
    // ended.
    const char state = name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : 'X';
    return state == 'Z' || state == 'X' ? 0 : 1;
}

int os_pid_get_exe(pid_t pid, char* out, size_t size) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    char path[64];
    str_sprintf_s(path, sizeof path, "/proc/%u/exe", static_cast<unsigned>(pid));
    // A longer target is cut without an error, so a caller that needs the full path must give a
    // large enough buffer.
    const ssize_t n = readlink(path, out, size - 1);
    if (n < 0) {
        out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    return 0;
}

int os_pid_get_cmdline(pid_t pid, char* out, size_t size) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    char path[64];
    str_sprintf_s(path, sizeof path, "/proc/%u/cmdline", static_cast<unsigned>(pid));
    std::string raw;
    if (!read_proc_file(path, raw)) return -1;
    std::string line;
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t end = raw.find('\0', pos);
        // The last argument may lack its NUL; it then runs to the end of the text.
        if (end == std::string::npos) end = raw.size();
        const std::string arg = raw.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty()) line += ' ';
        // Only a blank, a TAB or a quote brings on the quoting. A backslash alone does not, so a\b
        // is copied as it is, while the argument a "b" becomes "a \"b\"".
        if (arg.find_first_of(" \t'\"") == std::string::npos) {
            line += arg;
            continue;
        }
        line += '"';
        for (char c : arg) {
            if (c == '"' || c == '\\') line += '\\';
            line += c;
        }
        line += '"';
    }
    return str_safecopy(out, size, line.c_str()) == 0 ? 0 : -1;
}

pl_int_array_t* os_pid_find_by_exe(const char* name) {
    if (!name) return nullptr;
    char prog[PATH_MAX];
    if (os_which(name, prog, sizeof prog) != 0) return nullptr;
    pl_int_array_t* pids = pl_int_array_new(0);
    if (!pids) return nullptr;
    const bool listed = each_pid([&](const char* pid) {
        char link[64];
        str_sprintf_s(link, sizeof link, "/proc/%s/exe", pid);
        char real[PATH_MAX];
        // A process whose link cannot be resolved, because it has ended meanwhile or may not be
        // inspected, is passed over.
        if (realpath(link, real) && strcmp(real, prog) == 0) pl_int_array_push(pids, atoi(pid));
        // False keeps the walk going, since all matches are wanted.
        return false;
    });
    if (!listed) {
        pl_int_array_free(pids);
        return nullptr;
    }
    return pids;
}

pid_t os_pid_find_by_tcp_listen(int port) {
    if (port <= 0 || port > 65535) return 0;
    const std::vector<unsigned long> inodes = tcp_listen_inodes(port);
    // Without a listener there is nothing to look for, which spares opening the descriptors of
    // every process.
    if (inodes.empty()) return 0;
    pid_t holder = 0;
    each_pid([&](const char* pid) {
        // A socket inherited through fork has several holders; the walk stops at the first one it
        // meets.
        if (!holds_socket(pid, inodes)) return false;
        holder = static_cast<pid_t>(atoi(pid));
        return true;
    });
    return holder;
}
