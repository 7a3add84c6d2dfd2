// The debug shell servers at their doors: a client connects, sends the
// input and closes its sending side, then reads the reply until the server
// ends the connection. The first byte chooses the door:
// - 'A': the TCP server (on 127.0.0.1, a port the system picks) with user
//   "admin" and password "adminpw" set, so the first line must log in;
// - 'N': the TCP server without credentials (protected mode: the client's
//   socket is the daemon's user's, so it is served);
// - 'P': the named-pipe server (its channel under a scratch directory).
// The shell's commands that reach outside the process are stand-ins that
// print their arguments and count their calls (fuzz_shell.h).
//
// Properties:
// - with credentials, unless the first line (up to "\n" or a zero byte, one
//   "\r" before it dropped) is "login admin adminpw", no command runs and
//   the reply is "login failed" and its zero byte (or, when the server's
//   close reset the connection or the client closed its side before its
//   line end, the part of it that arrived); when it is,
//   the reply begins with "login ok" and its zero byte;
// - every reply is well-formed: each "\n" of the output goes as "\r\n", and
//   it holds no more zero bytes (one per line run) than the input has lines.
//
// The replay of the seeds (fuzz_replay_done) checks that both logins were
// answered, and that lines ran at each door.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_shell.h"
#include "fuzz/fuzz_support.h"
#include "libdbg/dbgsrv.h"
#include "libpal/basic/os_time.h"
#include "libpal/os/posix/name_pipe_cli.h"
#include "libpal/os/posix/name_pipe_srv.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;
constexpr const char* kPipeName = "kx_dbgsh_fuzz";
constexpr const char* kLogin = "login admin adminpw";
constexpr int kExchangeMs = 30000;
constexpr int kPipePauseMs = 25;  // far beyond any reply: a hang is a finding

struct reach_t {
    unsigned login_ok, login_failed, lines_tcp, lines_pipe;
} g_reach{};

std::string g_out;  // the reply of the input, shown when a property fails

void fail(const char* what) {
    fprintf(stderr, "dbgsh_fuzz: %s; reply %zu bytes [", what, g_out.size());
    for (char c : g_out.substr(0, 200)) fprintf(stderr, isprint(static_cast<unsigned char>(c)) ? "%c" : "\\x%02x", static_cast<unsigned char>(c));
    fprintf(stderr, "]\n");
    abort();
}

const std::string& scratch() {
    static const std::string dir = fuzz_make_scratch("kx_dbgsh_fuzz");
    return dir;
}

dbgsrv_t* g_tcp = nullptr;
dbgsrv_t* g_pipe = nullptr;

void stop_servers() {
    dbgsrv_close(g_tcp);
    dbgsrv_close(g_pipe);
    os_name_pipe_set_base(nullptr);
    fuzz_remove_tree(scratch());
}

bool ready() {
    static const bool done = [] {
        signal(SIGPIPE, SIG_IGN);
        fuzz_shell_reset();
        os_name_pipe_set_base(scratch().c_str());
        uint32_t port = 0;
        g_tcp = dbgsrv_open_tcp("127.0.0.1", &port);
        g_pipe = dbgsrv_open((std::string("pipe://./") + kPipeName).c_str());
        atexit(stop_servers);
        return g_tcp && g_pipe;
    }();
    return done;
}

// Writes in to wfd (closed once all is written or the peer is gone) while
// reading rfd to its end; *reset when the reading ended in an error.
std::string exchange(int wfd, int rfd, const std::string& in, bool* reset, void (*close_w)(int*)) {
    std::string out;
    size_t sent = 0;
    *reset = false;
    if (in.empty()) close_w(&wfd);
    const uint64_t deadline = os_time_ms() + kExchangeMs;
    for (;;) {
        if (os_time_ms() > deadline) fail("the server never ended the connection");
        pollfd p[2] = {{rfd, POLLIN, 0}, {wfd, POLLOUT, 0}};
        if (poll(p, wfd >= 0 ? 2 : 1, 1000) < 0 && errno != EINTR) fail("poll failed");
        if (wfd >= 0 && p[1].revents) {
            const ssize_t n = write(wfd, in.data() + sent, in.size() - sent);
            if (n > 0) sent += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == in.size()) close_w(&wfd);
        }
        if (p[0].revents) {
            char buf[4096];
            const ssize_t n = read(rfd, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                *reset = n < 0;
                break;
            }
        }
    }
    if (wfd >= 0) close_w(&wfd);
    return out;
}

void shut_socket(int* fd) {
    shutdown(*fd, SHUT_WR);
    *fd = -1;
}

void close_fd(int* fd) {
    close(*fd);
    *fd = -1;
}

std::string over_tcp(const std::string& in, bool* reset) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(g_tcp->port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("no connection");
    const std::string out = exchange(fd, fd, in, reset, shut_socket);
    close(fd);
    return out;
}

std::string over_pipe(const std::string& in, bool* reset) {
    os_name_pipe_cli_t* ch = nullptr;
    // Between clients the server waits while the channel's lock is held (by
    // the client it hung up on, it takes it), for up to a second: a pause
    // lets it see the last client gone first, which only saves time.
    os_msleep(kPipePauseMs);
    for (const uint64_t deadline = os_time_ms() + 30000; !(ch = os_name_pipe_cli_connect(kPipeName)) && os_time_ms() < deadline;)
        os_msleep(5);
    if (!ch) fail("no pipe connection");
    const std::string out = exchange(ch->fd_out, ch->fd_in, in, reset, close_fd);
    ch->fd_out = 0;  // closed by the exchange
    os_name_pipe_cli_close(ch);
    return out;
}

// The first line of the input: up to "\n" or a zero byte, one "\r" before
// it dropped; false when the input has no line end.
bool first_line(const std::string& in, std::string* line) {
    const size_t end = in.find_first_of(std::string("\n\0", 2));
    if (end == std::string::npos) return false;
    *line = in.substr(0, end);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

void check_form(const std::string& in, const std::string& out) {
    for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at + 1))
        if (at == 0 || out[at - 1] != '\r') fail("a line end of the output without its \\r");
    size_t lines = 1;
    for (char c : in) lines += c == '\n' || c == '\0';
    size_t zeros = 0;
    for (char c : out) zeros += c == '\0';
    if (zeros > lines) fail("more line runs than lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 1 || size > kMaxInput || !ready()) return 0;
    const char door = static_cast<char>(data[0]);
    if (door != 'A' && door != 'N' && door != 'P') return 0;
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    fuzz_shell_reset();
    const bool creds = door == 'A';
    debug_shell_server_set_auth(nullptr, creds ? "admin" : "", creds ? "adminpw" : "");
    g_fuzz_shell_stand_in_calls = 0;
    bool reset = false;
    g_out.clear();
    std::string out = door == 'P' ? over_pipe(in, &reset) : over_tcp(in, &reset);
    g_out = out;
    if (creds) {
        static const std::string kFailed("login failed\0", 13), kOk("login ok\0", 9);
        std::string line;
        const bool has_line = first_line(in, &line);
        if (out.starts_with(kOk)) {
            if (has_line && line != kLogin) fail("a wrong login was admitted");
            g_reach.login_ok++;
            out.erase(0, kOk.size());
        } else {
            if (has_line && line == kLogin) fail("the right login was refused");
            // A client that closed its side before its line end reads nothing:
            // the server writes nothing after it has seen the close.
            if (reset || !has_line ? !kFailed.starts_with(out) : out != kFailed)
                fail("a refused login got more or less than its answer");
            if (g_fuzz_shell_stand_in_calls != 0) fail("a command ran before the login");
            g_reach.login_failed++;
            return 0;
        }
    }
    check_form(in, out);
    if (out.find('\0') != std::string::npos) (door == 'P' ? g_reach.lines_pipe : g_reach.lines_tcp)++;
    return 0;
}

// After the seeds: both logins answered, lines run over TCP and the pipe.
extern "C" int fuzz_replay_done() {
    const reach_t& r = g_reach;
    fprintf(stderr, "dbgsh_fuzz: login ok %u failed %u, lines tcp %u pipe %u\n", r.login_ok, r.login_failed,
            r.lines_tcp, r.lines_pipe);
    return r.login_ok && r.login_failed && r.lines_tcp && r.lines_pipe ? 0 : 1;
}
