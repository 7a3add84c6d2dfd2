// Remote shell sessions over a file RPC connection.
#define LOG_TAG "nc_srv"

#include "libnc/nc_srv.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libnet/libnet.h"
#include "libnet/net_sock.h"
#include "libpal/basic/os_time.h"
#include "libpal/env/os_env.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/os/posix/os_popen.h"
#include "libpal/os/posix/os_socket.h"
#include "libpal/os/posix/os_stat.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/str_path.h"
#include "liblog/liblog.h"

namespace {

constexpr int kOutBlock = 4096;
constexpr int kSliceMs = 300;
constexpr int kWaitStepMs = 20;
constexpr int kCloseWaitMs = 500;
// How long the exit message waits for the output relays to reach the end
// of their pipes (a background child may hold them open).
constexpr int kDrainWaitMs = 2000;
constexpr size_t kLineSize = 4096;
constexpr uint32_t kExecTail = 65;
constexpr char kExitLine[] = "\nexit\n";

const char* const kStatusFailed[2] = {"sh_spawn_session failed", "pty_spawn_session failed"};

std::atomic<libnc_spawn_fn> g_spawn{os_fork_exec2};

}  // namespace

// One output relay: a descriptor of the shell and the message type its
// bytes go out as.
struct nc_relay_t {
    nc_pty_t* s;
    int fd;
    int type;
    const char* end_text;  // logged with the error text of a failed read
};

struct nc_pty_t {
    net_ctx_t* nc = nullptr;
    std::atomic<int> exited{0};
    nc_write_cb_t write_cb = nullptr;
    void* write_arg = nullptr;
    std::mutex lock;               // one message at a time; every TLS read too
    std::vector<uint8_t> in_buf;   // client payloads, up to NC_IN_BUF_MAX
    int use_pty = 0;
    int tls = 0;
    std::string shell, wdir, user, cmd;
    pid_t pid = -1;                // the shell (and its process group); -1 none
    int stdin_fd = -1;             // pseudo-terminal master, or the stdin pipe's write end
    int slave_fd = -1;             // the terminal's slave side, for window sizes
    int stdout_fd = -1, stderr_fd = -1;
    int stop_fd = -1;              // event that ends the session threads
    std::atomic<int> relays{0};    // output relays still reading
    os_thread_t* reader = nullptr;
    os_thread_t* err_reader = nullptr;
    os_thread_t* waiter = nullptr;
    nc_relay_t out{}, err{};
    char r_shell[kLineSize] = "";
    char wdir_path[kLineSize] = "";
};

namespace {

std::string text_of(const char* s) { return s ? s : ""; }

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// A descriptor moved above the standard ones (the child's 0-2 come from
// it), close-on-exec.
bool above_std(int& fd) {
    if (fd > 2) return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
    const int n = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (n < 0) return false;
    close(fd);
    fd = n;
    return true;
}

bool set_nonblock(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

uint32_t get_le32(const uint8_t* b) {
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

void put_le32(uint8_t* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool stop_signalled(const nc_pty_t* s, int ms) {
    pollfd p = {s->stop_fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// ---- the child's command line --------------------------------------------------

bool is_any(const char* name, const char* a, const char* b) { return strcmp(name, a) == 0 || strcmp(name, b) == 0; }

// The argument vector of the shell by mode, program name and command, and
// its text for the log (r_shell).
std::vector<std::string> shell_argv(nc_pty_t* s, const std::string& prog) {
    char base[kLineSize];
    path_get_name_no_ext(prog.c_str(), base, sizeof base);
    log_debug("prog=[%s]", base);
    const bool has_cmd = !s->cmd.empty();
    std::vector<std::string> argv{prog};
    if (s->use_pty) {
        if (is_any(base, "bash", "sh")) argv.push_back("-i");
    } else if (is_any(base, "powershell", "pwsh")) {
        if (has_cmd)
            argv.insert(argv.end(), {"-NoProfile", "-Command", s->cmd});
        else
            argv.insert(argv.end(), {"-NoLogo", "-NoProfile", "-NoExit"});
    } else if (has_cmd) {
        if (!is_any(base, "bash", "sh")) log_debug("shell default [-c]");
        argv.insert(argv.end(), {"-c", s->cmd});
    } else if (strcmp(base, "bash") == 0) {
        argv.insert(argv.end(), {"--noediting", "-i"});
    } else if (strcmp(base, "sh") == 0) {
        argv.push_back("-i");  // a POSIX sh (dash) has no --noediting
    }
    std::string line;
    for (const std::string& a : argv) {
        const bool quote = &a == &argv.back() && has_cmd && !s->use_pty;
        line += (line.empty() ? "" : " ") + (quote ? "\"" + a + "\"" : a);
    }
    snprintf(s->r_shell, sizeof s->r_shell, "%s", line.c_str());
    log_debug("r_shell=[%s]", s->r_shell);
    return argv;
}

// The working directory when it names one; else none (logged).
const char* shell_wdir(nc_pty_t* s) {
    if (s->wdir.empty()) return nullptr;
    path_dir_form(s->wdir.c_str(), s->wdir_path, sizeof s->wdir_path);
    if (s->wdir_path[0] && os_is_dir(s->wdir_path)) return s->wdir_path;
    log_error("wdir=[%s] [%s] error: dir does not exist", s->wdir.c_str(), s->wdir_path);
    return nullptr;
}

// Forks the shell with fds as its 0-2: everything is prepared here, the
// child only applies it. A program that cannot run, an unknown account or
// a failed id change end the child with 127. The pid, or -1.
pid_t spawn_shell(nc_pty_t* s, const int fds[3]) {
    std::string prog = s->shell.empty() ? "sh" : s->shell;
    path_normalize(prog.data());
    prog.resize(strlen(prog.c_str()));
    const std::vector<std::string> words = shell_argv(s, prog);
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    char path[kLineSize];
    int ways = 1;
    if (prog.find('/') != std::string::npos)
        snprintf(path, sizeof path, "%s", prog.c_str());
    else if (os_which(prog.c_str(), path, sizeof path) != 0)
        ways = 0;  // not found: the child ends with 127, as a failed execvp
    const os_exec_try_t way = {path, argv.data()};

    os_exec_opt_t opt;
    opt.new_session = 1;
    opt.ctty = s->use_pty ? 1 : 0;
    opt.signals_default = 1;
    opt.wdir = shell_wdir(s);
    os_account_t account{};
    if (!s->user.empty()) {
        if (os_account_get(s->user.c_str(), &account) != 0) {
            log2_at(LOG_ERR | LOG_ERRNO, "getpwnam [%s] err: ", s->user.c_str());
            ways = 0;
        } else if (account.uid != geteuid() || account.gid != getegid()) {
            opt.set_ids = 1;
            opt.uid = account.uid;
            opt.gid = account.gid;
            opt.groups = account.groups;
            opt.ngroups = account.ngroups;
        }
    }
    log_debug("user_name=[%s]\n", s->user.c_str());
    const pid_t pid = g_spawn.load()(&way, ways, nullptr, fds, 127, &opt);
    const int e = errno;
    os_account_free(&account);
    errno = e;
    return pid;
}

// ---- spawning ----------------------------------------------------------------------

bool pty_spawn_session(nc_pty_t* s) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "pl_openpty err: ");
        return false;
    }
    if (!above_std(master) || !above_std(slave) || !set_nonblock(master)) {
        log2_at(LOG_ERR | LOG_ERRNO, "pl_openpty err: ");
        close(master);
        close(slave);
        return false;
    }
    const int fds[3] = {slave, slave, slave};
    s->pid = spawn_shell(s, fds);
    if (s->pid < 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "fork err: ");
        close(master);
        close(slave);
        return false;
    }
    s->stdin_fd = master;
    s->slave_fd = slave;
    return true;
}

bool sh_spawn_session(nc_pty_t* s) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    bool ok = true;
    for (int* p : {in, out, err}) {
        if (!ok) break;
        ok = pipe2(p, O_CLOEXEC) == 0 && above_std(p[0]) && above_std(p[1]);
    }
    ok = ok && set_nonblock(in[1]);
    if (ok) {
        const int fds[3] = {in[0], out[1], err[1]};
        s->pid = spawn_shell(s, fds);
        ok = s->pid > 0;
    }
    if (!ok) log2_at(LOG_ERR | LOG_ERRNO, "pipe/fork err: ");
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    if (!ok) {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        return false;
    }
    s->stdin_fd = in[1];
    s->stdout_fd = out[0];
    s->stderr_fd = err[0];
    return true;
}

// ---- the session threads -----------------------------------------------------------

// Output of the shell to the client, one frame per read.
int relay_proc(void* arg) {
    auto* r = static_cast<nc_relay_t*>(arg);
    nc_pty_t* s = r->s;
    log_verb("==>");
    char buf[kOutBlock];
    for (;;) {
        pollfd p[2] = {{r->fd, POLLIN, 0}, {s->stop_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        const ssize_t n = read(r->fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            log2_at(LOG_ERR | LOG_ERRNO, "%s", r->end_text);
            break;
        }
        if (n == 0) {
            log_debug("read ret=0 break");
            break;
        }
        if (nc_send(s, r->type, buf, static_cast<int>(n)) != 0) break;
    }
    s->relays.fetch_sub(1);
    log_verb("<==");
    return 0;
}

// A wait status from what waitid reports.
int status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
    return (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
}

// Pipes mode: the shell's end as a type-2 message, once its output has
// been relayed. The shell stays unreaped (its pid keeps naming its process
// group) until the close.
int sh_wait_thread(void* arg) {
    auto* s = static_cast<nc_pty_t*>(arg);
    siginfo_t info;
    for (;;) {
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            log2_at(LOG_ERR | LOG_ERRNO, "waitpid pid=%d err: ", static_cast<int>(s->pid));
            return 0;
        }
        if (info.si_pid == s->pid) break;
        if (stop_signalled(s, kWaitStepMs)) return 0;
    }
    const int eno = os_waitpid_status_2_eno(s->pid, status_of(info), "sh");
    for (int waited = 0; s->relays.load() > 0 && waited < kDrainWaitMs; waited += kWaitStepMs)
        if (stop_signalled(s, kWaitStepMs)) return 0;
    log_debug("eno=%d (0x%x)", eno, static_cast<unsigned>(eno));
    char text[16];
    snprintf(text, sizeof text, "%x", static_cast<unsigned>(eno));
    nc_send(s, NC_TYPE_EXIT, text, -1);
    s->exited = 1;
    return 0;
}

bool start_thread(os_thread_t** t, const char* name, os_thread_func_t fn, void* arg) {
    *t = os_thread_init(name, fn, arg, 0);
    if (!*t) log_error("os_thread_init error: %s\n", name);
    return *t != nullptr;
}

bool start_relay(nc_pty_t* s, nc_relay_t* r, os_thread_t** t, const char* name, int fd, int type, const char* end) {
    *r = {s, fd, type, end};
    s->relays.fetch_add(1);
    if (start_thread(t, name, relay_proc, r)) return true;
    s->relays.fetch_sub(1);
    return false;
}

bool start_threads(nc_pty_t* s) {
    if (s->use_pty) return start_relay(s, &s->out, &s->reader, "pty_reader", s->stdin_fd, NC_TYPE_STDOUT, "read err: ");
    return start_relay(s, &s->out, &s->reader, "sh_stdout", s->stdout_fd, NC_TYPE_STDOUT, "read err: ") &&
           start_relay(s, &s->err, &s->err_reader, "sh_stderr", s->stderr_fd, NC_TYPE_STDERR, "err: ") &&
           start_thread(&s->waiter, "sh_wait", sh_wait_thread, s);
}

void join(os_thread_t*& t) {
    if (!t) return;
    os_thread_wait(t, -1, nullptr);
    os_thread_release(t);
    t = nullptr;
}

// Whether the shell (pid) ended within ms.
bool ended_within(pid_t pid, int ms) {
    for (int waited = 0;; waited += kWaitStepMs) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        const int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r != 0 && errno != EINTR) return true;  // nothing left to wait for
        if (r == 0 && info.si_pid == pid) return true;
        if (waited >= ms) return false;
        os_msleep(kWaitStepMs);
    }
}

// ---- the connection ------------------------------------------------------------------

// The connection's socket readable within a slice: 1, 0 not yet, -1 when
// the server stops the connection or the wait fails.
int wait_readable(nc_pty_t* s) {
    if (net_req_stop_get(s->nc)) return -1;
    pollfd p = {os_socket_get_fd(s->nc->sock), POLLIN, 0};
    const int r = poll(&p, 1, kSliceMs);
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r > 0 ? 1 : 0;
}

// Bytes of the connection into p: what a TLS session holds first (0 when
// none), else what the socket has. > 0 bytes, 0 none yet, -1 at the end or
// on a failure. Plain sockets are read here directly, so that the reader
// never touches the handle's records that the senders write; TLS reads
// hold the lock, and one byte takes in the record that arrived.
int take_some(nc_pty_t* s, char* p, int n, bool readable) {
    if (!s->tls) {
        if (!readable) return 0;
        const ssize_t r = recv(os_socket_get_fd(s->nc->sock), p, static_cast<size_t>(n), MSG_DONTWAIT);
        if (r > 0) return static_cast<int>(r);
        return r < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    }
    std::lock_guard<std::mutex> g(s->lock);
    const int pending = net_pending(s->nc);
    if (pending > 0) return net_read(s->nc, p, std::min(pending, n));
    return readable ? net_read(s->nc, p, 1) : 0;
}

// Up to n bytes as net_read gives them: all n, fewer once the read
// time-out passed without a byte, -1 on a failure or at the end. The wait
// for the socket holds no lock.
int conn_read(nc_pty_t* s, void* buf, int n) {
    auto* p = static_cast<char*>(buf);
    int got = 0;
    uint64_t t0 = os_time_ms();
    while (got < n) {
        int r = take_some(s, p + got, n - got, false);
        if (r == 0) {
            const int w = wait_readable(s);
            if (w > 0) r = take_some(s, p + got, n - got, true);
            if (w < 0) r = -1;
        }
        if (r < 0) return got ? got : -1;
        if (r > 0) {
            got += r;
            t0 = os_time_ms();
            continue;
        }
        const int limit = s->nc->read_timeout;
        if (limit >= 0 && os_time_ms() - t0 >= static_cast<uint64_t>(limit)) break;
    }
    return got;
}

bool read_exact(nc_pty_t* s, void* buf, uint32_t n) {
    return n == 0 || conn_read(s, buf, static_cast<int>(n)) == static_cast<int>(n);
}

bool read_u32(nc_pty_t* s, uint32_t* v) {
    uint8_t b[4];
    if (!read_exact(s, b, 4)) return false;
    *v = get_le32(b);
    return true;
}

// A payload of len bytes into in_buf with room for extra more. False ends
// the session.
bool read_payload(nc_pty_t* s, uint32_t len, uint32_t extra) {
    if (len > NC_IN_BUF_MAX - extra) {
        log_error("len=%u error: too big", len);
        return false;
    }
    if (s->in_buf.size() < len + extra) s->in_buf.resize(len + extra);
    return read_exact(s, s->in_buf.data(), len);
}

// Legacy raw mode: the first byte, then single bytes until the client
// pauses or a write fails. False when the write failed.
bool raw_mode(nc_pty_t* s, uint8_t first) {
    if (libnc_pty_write(s, &first, 1) != 1) return false;
    for (uint8_t b; conn_read(s, &b, 1) == 1;)
        if (libnc_pty_write(s, &b, 1) != 1) return false;
    return true;
}

// One client frame after its type byte. False ends the session.
bool serve_frame(nc_pty_t* s, uint8_t type) {
    uint32_t len = 0;
    switch (type) {
    case NC_TYPE_STDIN:
        if (!read_u32(s, &len)) return false;
        if (len == 0) return true;
        return read_payload(s, len, 0) && libnc_pty_write(s, s->in_buf.data(), static_cast<int>(len)) >= 0;
    case NC_TYPE_RESIZE: {
        uint8_t size[8];
        if (!read_u32(s, &len) || !read_exact(s, size, sizeof size)) return false;
        libnc_pty_resize(s, get_le32(size), get_le32(size + 4));
        return true;
    }
    case NC_TYPE_EXEC_CLOSE:
        if (!read_u32(s, &len)) return false;
        if (len == 0) return true;
        if (!read_payload(s, len, kExecTail)) return false;
        memcpy(s->in_buf.data() + len, kExitLine, sizeof kExitLine - 1);
        return libnc_pty_write(s, s->in_buf.data(), static_cast<int>(len + sizeof kExitLine - 1)) >= 0;
    case NC_TYPE_HEARTBEAT:
        return true;
    default:
        raw_mode(s, type);
        return true;
    }
}

}  // namespace

// ---- interfaces ---------------------------------------------------------------------

nc_pty_t* libnc_pty_open(const libnc_start_t* start) {
    auto* s = new nc_pty_t;
    s->nc = start->nc;
    s->tls = start->nc && start->nc->ssl ? 1 : 0;
    s->write_cb = start->write_cb;
    s->write_arg = start->write_arg;
    s->use_pty = start->use_pty ? 1 : 0;
    s->shell = text_of(start->shell);
    s->wdir = text_of(start->wdir);
    s->user = text_of(start->user);
    s->cmd = text_of(start->cmd);
    s->in_buf.resize(kOutBlock);
    log2_at_func(LOG_DBG, "libnc_pty_open", "user=[%s] shell=[%s] wdir=[%s] cmd=[%s] use_pty=%d", s->user.c_str(),
                 s->shell.c_str(), s->wdir.c_str(), s->cmd.c_str(), s->use_pty);
    if (start->denied) {
        nc_send(s, NC_TYPE_STATUS, start->denied_text ? start->denied_text : "Shell execution is denied.", -1);
        delete s;
        return nullptr;
    }
    s->stop_fd = eventfd(0, EFD_CLOEXEC);
    const bool spawned = s->stop_fd >= 0 && (s->use_pty ? pty_spawn_session(s) : sh_spawn_session(s));
    if (!spawned || !start_threads(s)) {
        nc_send(s, NC_TYPE_STATUS, kStatusFailed[s->use_pty], -1);
        libnc_pty_close(s);
        return nullptr;
    }
    nc_send(s, NC_TYPE_STATUS, "OK", -1);
    return s;
}

int socket_reader_proc(nc_pty_t* s) {
    log_verb("==>");
    for (;;) {
        uint8_t type = 0;
        const int r = conn_read(s, &type, 1);
        if (r < 0) {
            log_debug("net_read failed");
            break;
        }
        if (r == 0) continue;
        if (!serve_frame(s, type)) break;
    }
    if (s->use_pty) {
        log_debug("pty req exit...");
        libnc_pty_write(s, kExitLine, sizeof kExitLine - 1);
    }
    libnc_pty_close(s);
    log_verb("<==");
    return 0;
}

int libnc_srv_run(const libnc_start_t* start) {
    nc_pty_t* s = libnc_pty_open(start);
    if (!s) return -1;
    return socket_reader_proc(s);
}

int libnc_pty_resize(nc_pty_t* s, uint32_t cols, uint32_t rows) {
    log2_at_func(LOG_DBG, "libnc_pty_resize", "cols=%u rows=%u", cols, rows);
    const int fd = s->slave_fd >= 0 ? s->slave_fd : s->stdin_fd;
    if (fd < 0) return -1;
    log2_at_func(LOG_DBG, "libnc_pty_resize", "fd=%d cols=%u rows=%u", fd, cols, rows);
    struct winsize ws = {};
    ws.ws_row = static_cast<unsigned short>(std::min<uint32_t>(rows, 0xffff));
    ws.ws_col = static_cast<unsigned short>(std::min<uint32_t>(cols, 0xffff));
    if (ioctl(fd, TIOCSWINSZ, &ws) != 0) {
        log2_at_func(LOG_ERR | LOG_ERRNO, "libnc_pty_resize", "ioctl TIOCSWINSZ err: ");
        return -1;
    }
    if (s->pid > 0) {
        log2_at_func(LOG_DBG, "libnc_pty_resize", "child=%d SIGWINCH", static_cast<int>(s->pid));
        kill(s->pid, SIGWINCH);
    }
    return 0;
}

int libnc_pty_write(nc_pty_t* s, const void* data, int len) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (int done = 0; done < len;) {
        const ssize_t n = write(s->stdin_fd, p + done, static_cast<size_t>(len - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            log2_at_func(LOG_ERR | LOG_ERRNO, "pty_write_stdin", "write err: ");
            return -1;
        }
        // The shell's input is full: wait for room, or for the client or
        // the server to end the connection.
        pollfd p2[2] = {{s->stdin_fd, POLLOUT, 0}, {os_socket_get_fd(s->nc->sock), POLLRDHUP, 0}};
        if (poll(p2, 2, kSliceMs) < 0 && errno != EINTR) return -1;
        if (net_req_stop_get(s->nc) || (p2[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) return -1;
    }
    return len;
}

void libnc_pty_close(nc_pty_t* s) {
    if (!s) return;
    log2_at_func(LOG_VERB, "pty_close_session", "==>");
    if (s->stop_fd >= 0) {
        const uint64_t one = 1;
        (void)!write(s->stop_fd, &one, sizeof one);
    }
    join(s->reader);
    join(s->err_reader);
    join(s->waiter);
    for (int* fd : {&s->stdin_fd, &s->stdout_fd, &s->stderr_fd, &s->slave_fd, &s->stop_fd}) close_fd(*fd);
    if (s->pid > 0) {
        log2_at_func(LOG_DBG, "pty_close_session", "os_waitpid.");
        kill(-s->pid, SIGTERM);
        if (!ended_within(s->pid, kCloseWaitMs)) {
            log2_at_func(LOG_DBG, "pty_close_session", "os_kill_tree child=%d", static_cast<int>(s->pid));
            kill(-s->pid, SIGKILL);
        }
        int status = 0;
        while (waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
        }
        s->pid = -1;
    }
    delete s;
}

int nc_send(nc_pty_t* s, int type, const void* data, int len) {
    if (len == -1) len = static_cast<int>(strlen(static_cast<const char*>(data)) + 1);
    std::lock_guard<std::mutex> g(s->lock);
    if (!s->write_cb) return nc_send_frame(s->nc, type, data, len);
    if (type == NC_TYPE_STATUS && strcmp(static_cast<const char*>(data), "OK") == 0) return 0;
    return s->write_cb(s->write_arg, type, data, type == NC_TYPE_EXIT ? 0 : len);
}

int nc_send_frame(net_ctx_t* nc, int type, const void* data, int len) {
    if (!nc || len < 0) return -1;
    uint8_t head[5] = {static_cast<uint8_t>(type)};
    put_le32(head + 1, static_cast<uint32_t>(len));
    if (net_write(nc, head, sizeof head) != static_cast<int>(sizeof head)) return -1;
    return len == 0 || net_write(nc, data, len) == len ? 0 : -1;
}

void libnc_set_spawn(libnc_spawn_fn fn) { g_spawn.store(fn ? fn : os_fork_exec2); }

int nc_send_resize(net_ctx_t* nc, uint32_t cols, uint32_t rows) {
    uint8_t size[8];
    put_le32(size, cols);
    put_le32(size + 4, rows);
    return nc_send_frame(nc, NC_TYPE_RESIZE, size, sizeof size);
}
