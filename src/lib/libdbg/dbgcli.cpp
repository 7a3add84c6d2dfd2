#define LOG_TAG "dbg"
#include "libdbg/dbgcli.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libnet/libnet.h"
#include "libnet/net_mcat.h"
#include "libnet/sock_cli.h"
#include "libdbg/dbgsrv.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_sock_owner.h"
#include "libpal/os/posix/name_pipe_cli.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/app.h"
#include "libsh/libsh.h"
#include "libsh/libsh_line.h"
#include "libsh/libsh_loop.h"

namespace {

constexpr int kDefaultTimeoutMs = 60000;
constexpr int kConnectMs = 2000;
constexpr int kSockBuf = 10240;
constexpr int kInputSize = 16384;
constexpr size_t kPiece = 4096;
constexpr int kLoginMs = 10000;
// The listener's end of a new connection has a holder once the listener
// has taken it (accept); until then the lookup finds none.
constexpr uint64_t kOwnerWaitMs = 5000;
constexpr int kOwnerSliceMs = 20;
// A wait for a reply looks at the stop of this program (Ctrl-C) this often.
constexpr int kReplySliceMs = 500;
// read_reply's and read_some's result when this program is stopping.
constexpr long kStopped = -3;

// The login sent first over TCP when both are set (dbgcli_set_login).
std::string g_login_user;
std::string g_login_passwd;
// Why a refused login may have been refused, and what to do (dbgcli_set_login_hint).
std::atomic<dbgcli_hint_fn> g_login_hint{nullptr};
constexpr size_t kHintSize = 4096;
// The outcome of the latest run (runs of several threads share it).
std::atomic<int> g_status{DBGCLI_OK};
// How long a run that stopped the daemon ("exit") waits for its end.
constexpr uint64_t kStopWaitMs = 60000;
constexpr int kStopSliceMs = 20;

// The daemon a run reached (its process id and os_pid_identity; 0 and ""
// when it cannot be found), and whether it was told to stop.
struct peer_t {
    pid_t pid = 0;
    std::string identity;
    bool stopped = false;
};

// The peer found by its process id (0: not found).
void peer_found(peer_t* peer, pid_t pid) {
    char identity[128];
    peer->pid = pid > 0 && os_pid_identity(pid, identity, sizeof identity) == 0 ? pid : 0;
    peer->identity = peer->pid ? identity : "";
}
// The reply time-out of the runs (dbgcli_set_timeout), 0 for the default.
std::atomic<int> g_timeout_ms{0};

void wipe(std::string* s) {
    str_wipe(s->data());
    s->clear();
}

// A failure of the run: the first one is its outcome.
void fail(int status) {
    int ok = DBGCLI_OK;
    g_status.compare_exchange_strong(ok, status);
}

int stdout_piece(const char* text, size_t len, int last) {
    if (len) fwrite(text, 1, len, stdout);
    if (last) fputc('\n', stdout);
    fflush(stdout);
    return 0;
}

// A typed line: the line editor on a terminal; Ctrl-G reads again, the end
// of input or a stop ends the session.
int editor_input(const char* prompt, char* buf, int size) {
    if (app_stopping()) return -1;
    if (libsh_line_read(prompt, buf, static_cast<size_t>(size), 0)) return static_cast<int>(strlen(buf));
    return libsh_line_cancelled() ? 0 : -1;
}

void tell(const char* fmt, const char* arg) {
    fprintf(stderr, fmt, arg);
    fflush(stderr);
}

// The result at the end of a reply with statuses: "\x01" and a decimal
// number; false when tail is not that.
bool parse_status(const std::string& tail, int* result) {
    if (tail.size() < 2 || tail[0] != LIBSH_STATUS_MARK) return false;
    char* end = nullptr;
    errno = 0;
    const long v = strtol(tail.c_str() + 1, &end, 10);
    if (errno || *end || v < INT_MIN || v > INT_MAX) return false;
    *result = static_cast<int>(v);
    return true;
}

// The next bytes of a reply into buf (at most size): their count; 0 when
// nothing came within the handle's read time-out; -1 on a failed read or a
// close; kStopped once this program is stopping (Ctrl-C), which the wait
// looks at every kReplySliceMs. A command (what) whose shell ends every
// reply with its result (statuses) always gets its reply, however long it
// runs: the wait then goes on past the time-out, and says on standard error
// that the command still runs at the time-out and at each doubling of it.
int read_some(net_ctx_t* nc, const dbgcli_req_t* req, const char* what, char* buf, int size) {
    const int limit = nc->read_timeout > 0 ? nc->read_timeout : kDefaultTimeoutMs;
    const bool patient = what && req->statuses;
    const uint64_t start = os_time_ms();
    uint64_t until = start + static_cast<uint64_t>(limit);
    int r = 0;
    for (;;) {
        if (app_stopping()) {
            r = static_cast<int>(kStopped);
            break;
        }
        const uint64_t now = os_time_ms();
        if (now >= until) {
            if (!patient) break;
            fprintf(stderr, "note: [%s] still runs in the daemon after %llu s; waiting for its end (Ctrl-C stops "
                    "waiting; the command then runs on in the daemon, its output unseen)\n", what,
                    static_cast<unsigned long long>((now - start) / 1000));
            fflush(stderr);
            until = start + 2 * (until - start);
            continue;
        }
        nc->read_timeout = static_cast<int>(std::min<uint64_t>(kReplySliceMs, until - now));
        r = net_read_wait_first(nc, buf, size, 0);
        if (r != 0 || nc->peer_closed || nc->err.eno == VERR_STOPPED) {
            if (r == 0) r = -1;
            break;
        }
    }
    nc->read_timeout = limit;
    return r;
}

// Reads one reply up to its zero byte, printing it as it comes (or keeping
// it for the caller's buffer). carry holds bytes that came after an earlier
// reply's zero byte. With statuses, the reply's end from its last status
// mark on is held back and gives *result, and a reply ends only with its
// status: a zero byte without one (a command that ended its output early,
// as the crash tests of "call" do) is read over, so that a shell that dies
// then is a closed connection. what: the command the reply answers (waited
// for as read_some says), or NULL. The reply's length; -2 on a time-out
// before anything came; -1 on a failed read, a close, or a reply cut by a
// time-out; kStopped once this program is stopping.
long read_reply(net_ctx_t* nc, dbgcli_req_t* req, const char* what, std::string* carry, std::string* kept,
                int* result) {
    long total = 0;
    bool held_lf = false;  // a "\n" not printed yet: the reply's last one is dropped
    std::string tail;      // from the last status mark on
    const auto emit = [&](const std::string& text) {
        std::string piece;
        if (held_lf) piece.push_back('\n');
        piece += text;
        total += static_cast<long>(text.size());
        held_lf = !piece.empty() && piece.back() == '\n';
        if (held_lf) piece.pop_back();
        if (req->buf) kept->append(piece);
        else if (!piece.empty()) req->output(piece.data(), piece.size(), 0);
    };
    const auto take = [&](const std::string& text) {
        if (!req->statuses) return emit(text);
        tail += text;
        const size_t mark = tail.rfind(LIBSH_STATUS_MARK);
        const size_t out = mark == std::string::npos ? tail.size() : mark;
        emit(tail.substr(0, out));
        tail.erase(0, out);
    };
    char chunk[kPiece];
    bool any = false;
    for (;;) {
        std::string data;
        if (!carry->empty()) {
            data.swap(*carry);
        } else {
            const int n = read_some(nc, req, what, chunk, sizeof chunk);
            if (n < 0) return n == kStopped ? kStopped : -1;
            if (n == 0) return any ? -1 : -2;
            data.assign(chunk, static_cast<size_t>(n));
        }
        any = true;
        const size_t nul = data.find('\0');
        std::string clean;
        for (char c : data.substr(0, nul))
            if (c != '\r') clean.push_back(c);
        take(clean);
        if (nul != std::string::npos) {
            const bool ended = !tail.empty() && parse_status(tail, result);
            if (!tail.empty() && !ended) emit(tail);
            tail.clear();
            carry->assign(data, nul + 1, std::string::npos);
            if (ended || !req->statuses) return total - (held_lf ? 1 : 0);
        }
    }
}

// The commands of a list, split at ";" as the shell splits a line ("\""
// and "'" quote, and a ";" between quotes is part of the command), each
// keeping its quotes so that the shell reads it as it would in the whole
// line; blank ones are dropped. False when a quote is not closed: refused
// then holds the piece that is not whole, from the ";" before its quote on.
bool split_list(const char* list, std::vector<std::string>* cmds, std::string* refused) {
    cmds->clear();
    str_vector_t v;
    str_vector_init(&v, 0);
    const bool ok = str_split_quoted(list, ";", "\"'", &v) == 0;
    for (uint32_t i = 0; ok && i < v.count; i++) {
        std::string cmd = v.items[i];
        str_trim(cmd.data());
        cmd.resize(strlen(cmd.c_str()));
        if (!cmd.empty()) cmds->push_back(cmd);
    }
    str_vector_destroy(&v);
    if (ok) return true;
    size_t start = 0;
    bool open = false;
    for (size_t i = 0; list[i]; i++) {
        if (list[i] == '"' || list[i] == '\'') open = !open;
        else if (list[i] == ';' && !open) start = i + 1;
    }
    *refused = list + start;
    return false;
}

// A list that cannot be split is refused whole, naming its piece.
void refuse_list(const std::string& refused) {
    log_error("a quote is not closed in [%s]\n", refused.c_str());
    tell("error: a quote is not closed in [%s]: nothing was run\n", refused.c_str());
    fail(DBGCLI_BAD_LIST);
}

// The next text to send: the next command of the list, or a typed line. 1
// with text, 0 at the end.
int next_text(dbgcli_req_t* req, const std::vector<std::string>& cmds, size_t* pos, std::string* text,
              bool interactive) {
    if (!interactive) {
        if (*pos >= cmds.size()) return 0;
        *text = cmds[(*pos)++];
        return 1;
    }
    std::string buf(kInputSize, '\0');
    for (;;) {
        const int n = req->input(req->prompt, buf.data(), kInputSize);
        if (n < 0) return 0;
        if (n > 0) break;
    }
    *text = buf.c_str();
    return 1;
}

// One line sent and its reply kept (not printed), within kLoginMs: true
// with the reply, false (told) when the exchange broke.
bool ask(net_ctx_t* nc, const std::string& where, const std::string& line, std::string* carry,
         std::string* answer) {
    dbgcli_req_t req{};
    char unused[1];
    req.buf = unused;
    nc->read_timeout = kLoginMs;
    int result = 0;
    if (net_write_all_bs(nc, line.c_str(), static_cast<unsigned>(line.size() + 1), 65536) >= 0 &&
        read_reply(nc, &req, nullptr, carry, answer, &result) >= 0)
        return true;
    log_error("no answer from %s\n", where.c_str());
    tell("error: no answer from the debug shell at %s\n", where.c_str());
    fail(DBGCLI_UNREACHED);
    return false;
}

// A refused login at port (0: a pipe), told with the lockout when the
// answer names it, else with what the hint says.
void login_refused(const std::string& where, int port, const std::string& answer) {
    log_error("login to %s failed [%s]\n", where.c_str(), answer.c_str());
    const size_t prefix = strlen(DBGSRV_LOCKED_REPLY);
    if (answer.compare(0, prefix, DBGSRV_LOCKED_REPLY) == 0) {
        fprintf(stderr, "error: the debug shell at %s refused the login: locked out (%s)\n", where.c_str(),
                answer.c_str() + prefix);
        fail(DBGCLI_LOCKED);
    } else {
        std::string hint(kHintSize, '\0');
        if (const dbgcli_hint_fn fn = g_login_hint.load()) fn(port, hint.data(), hint.size());
        hint.resize(strnlen(hint.data(), hint.size()));
        fprintf(stderr, "error: the debug shell at %s refused the login%s%s\n", where.c_str(), hint.empty() ? "" : ": ",
                hint.c_str());
        fail(DBGCLI_LOGIN);
    }
    fflush(stderr);
}

// The login line, when credentials are set: true when there are none or
// the server answered "login ok".
bool tcp_login(net_ctx_t* nc, const std::string& where, int port, std::string* carry) {
    if (g_login_user.empty() || g_login_passwd.empty()) return true;
    std::string line = "login " + g_login_user + " " + g_login_passwd;
    std::string answer;
    const bool answered = ask(nc, where, line, carry, &answer);
    wipe(&line);
    if (!answered) return false;
    if (answer == "login ok") return true;
    login_refused(where, port, answer);
    return false;
}

// Greets the shell (LIBSH_HELLO): true to go on, with statuses when the
// shell answers the greeting (an older one takes it for an unknown command
// and runs without them). False (told) when the shell refuses (it wants a
// login, or this account is not served), belongs to the daemon of another
// configuration file, or does not answer.
bool greet(net_ctx_t* nc, dbgcli_req_t* req, const std::string& where, int port, std::string* carry) {
    std::string answer;
    if (!ask(nc, where, LIBSH_HELLO, carry, &answer)) return false;
    if (answer.compare(0, 12, "login failed") == 0) {
        login_refused(where, port, answer);
        return false;
    }
    // LIBSH_HELLO, then a blank and the configuration file when there is one.
    const std::string head = LIBSH_HELLO;
    if (answer.compare(0, head.size(), head) != 0 || (answer.size() > head.size() && answer[head.size()] != ' '))
        return true;
    // The daemon's file by its real path, then (a TAB before it) as it was
    // named when that differs: either names the client's own, so that
    // the daemon started through a release link (current/kxsd.ini) is
    // reached through that link once it has moved to the next release.
    const std::string rest = answer.size() > head.size() ? answer.substr(head.size() + 1) : "";
    const size_t tab = rest.find('\t');
    const std::string theirs = rest.substr(0, tab);
    const std::string theirs_named = tab == std::string::npos ? "" : rest.substr(tab + 1);
    char ours[APP_PATH_SIZE];
    char ours_named[APP_PATH_SIZE];
    app_conf_ident(ours, sizeof ours);
    app_conf_named(ours_named, sizeof ours_named);
    const bool same = theirs == ours || (!theirs_named.empty() && theirs_named == ours_named);
    if (*ours && !theirs.empty() && !same) {
        log_error("%s belongs to [%s], not to [%s]\n", where.c_str(), theirs.c_str(), ours);
        fprintf(stderr, "error: the debug shell at %s belongs to the daemon of [%s], not to the one of [%s]: "
                "nothing was run\n", where.c_str(), theirs.c_str(), ours);
        fflush(stderr);
        fail(DBGCLI_UNREACHED);
        return false;
    }
    req->statuses = 1;
    return true;
}

// The account trusted besides the super-user with the login: the owner of
// the configuration file, or this process's own without one; its text for
// the messages.
uint32_t trusted_uid(std::string* what) {
    struct stat st;
    const char* conf = g_app_opt.conf_path;
    if (conf && *conf && stat(conf, &st) == 0) {
        *what = "the owner of " + std::string(conf);
        return st.st_uid;
    }
    *what = "this account";
    return static_cast<uint32_t>(geteuid());
}

std::string account_name(uint32_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return std::string(" (") + found->pw_name + ")";
    return "";
}

// Whether the listener's end of the connection belongs to the super-user
// or to the trusted account, as the kernel tells; otherwise told, and
// nothing may be sent.
bool listener_trusted(os_socket_t sock, const std::string& where) {
    std::string trusted_what;
    const uint32_t trusted = trusted_uid(&trusted_what);
    uint32_t uid = OS_UID_UNKNOWN;
    pl_err_t err{};
    const uint64_t end = os_time_ms() + kOwnerWaitMs;
    int r;
    while ((r = os_tcp_peer_owner_uid(sock, &uid, &err)) != 0 && err.eno == VERR_NOT_FOUND && os_time_ms() < end)
        os_msleep(kOwnerSliceMs);
    if (r == 0 && (uid == 0 || uid == trusted)) return true;
    fail(DBGCLI_UNREACHED);
    if (r != 0) {
        log_error("the owner of %s is unknown: %s\n", where.c_str(), pl_err_msg(&err));
        fprintf(stderr, "error: the owner of the debug shell port %s cannot be found (%s): nothing was sent\n",
                where.c_str(), pl_err_msg(&err));
    } else {
        log_error("%s is held by uid %u, not by root or uid %u\n", where.c_str(), uid, trusted);
        fprintf(stderr, "error: the debug shell port %s is held by uid %u%s, not by root or uid %u (%s): nothing "
                "was sent\n", where.c_str(), uid, account_name(uid).c_str(), trusted, trusted_what.c_str());
    }
    fflush(stderr);
    return false;
}

}  // namespace

void dbgcli_set_timeout(int ms) { g_timeout_ms = ms > 0 ? ms : 0; }

void dbgcli_set_login_hint(dbgcli_hint_fn hint) { g_login_hint.store(hint); }

void dbgcli_set_login(const char* user, const char* passwd) {
    wipe(&g_login_user);
    wipe(&g_login_passwd);
    g_login_user = user ? user : "";
    g_login_passwd = passwd ? passwd : "";
}

namespace {

// The run's peer, which the loop marks when a command stops the daemon;
// NULL for a loop without one (each run has its own, on its thread).
thread_local peer_t* t_peer = nullptr;

// Whether the command stops the daemon: "exit", itself or through an alias
// (the shell's "e"), as the daemon's shell reads its first word.
bool stops_daemon(const std::string& cmd) {
    std::string word = cmd.substr(0, cmd.find_first_of(" \t"));
    if (char* alias = alias_get(word.c_str())) {
        const std::string value = alias;
        os_free(alias);
        word = value.substr(0, value.find_first_of(" \t"));
    }
    return word == "exit";
}

// After a run that stopped the daemon: the run ends once the daemon's
// process has ended, so that a start that follows finds its ports, its
// pipe and its instance free; at most kStopWaitMs, past which it says that
// the daemon still stops and how to wait for it (DBGCLI_STOPPING). A stop
// of this program (Ctrl-C) ends the wait (DBGCLI_UNREACHED).
void wait_for_end(const peer_t& peer) {
    if (!peer.stopped) return;
    if (!peer.pid) {
        tell("%s", "note: the daemon stops; its process was not found (another account's), so this did not wait "
                   "for its end\n");
        return;
    }
    const uint64_t end = os_time_ms() + kStopWaitMs;
    while (os_pid_running(peer.pid, peer.identity.c_str())) {
        if (app_stopping()) {
            fprintf(stderr, "error: stopped waiting for the end of the daemon (pid %d), which still stops\n",
                    static_cast<int>(peer.pid));
            fflush(stderr);
            fail(DBGCLI_UNREACHED);
            return;
        }
        if (os_time_ms() >= end) {
            log_error("the daemon (pid %d) still runs %llu s after exit\n", static_cast<int>(peer.pid),
                      static_cast<unsigned long long>(kStopWaitMs / 1000));
            fprintf(stderr, "error: the daemon (pid %d) still stops %llu s after exit; wait for its end before a "
                    "new start: while kill -0 %d 2>/dev/null; do sleep 1; done\n", static_cast<int>(peer.pid),
                    static_cast<unsigned long long>(kStopWaitMs / 1000), static_cast<int>(peer.pid));
            fflush(stderr);
            fail(DBGCLI_STOPPING);
            return;
        }
        os_msleep(kStopSliceMs);
    }
    log_verb("the daemon (pid %d) has ended\n", static_cast<int>(peer.pid));
}

}  // namespace

int debug_shell_exec_loop(net_ctx_t* nc, dbgcli_req_t* req) {
    if (!req->output) req->output = stdout_piece;
    if (!req->input) req->input = editor_input;
    const bool interactive = !req->cmds || strcmp(req->cmds, "sh") == 0;
    std::vector<std::string> cmds;
    std::string refused;
    if (!interactive && !split_list(req->cmds, &cmds, &refused)) {
        refuse_list(refused);
        return -1;
    }
    long result = 0;
    size_t pos = 0;
    std::string carry;
    std::string text;
    for (;;) {
        req->state = 1;
        if (!next_text(req, cmds, &pos, &text, interactive)) {
            result = 0;
            break;
        }
        std::string t = text;
        str_trim(t.data());
        t.resize(strlen(t.c_str()));
        if (t == "quit" || t == "q") break;
        if (net_write_all_bs(nc, t.c_str(), static_cast<unsigned>(t.size() + 1), 65536) < 0) {
            log_error("error: execution command failed\n");
            tell("%s", "error: execution command failed\n");
            fail(DBGCLI_UNREACHED);
            result = -1;
            break;
        }
        req->state = 2;
        nc->read_timeout = req->timeout_ms > 0 ? req->timeout_ms : kDefaultTimeoutMs;
        std::string kept;
        int status = 0;
        const long n = read_reply(nc, req, t.c_str(), &carry, &kept, &status);
        log_verb("ret=%ld\n", n);
        if (n == kStopped) {
            log_debug("stopped waiting for a reply\n");
            tell("error: stopped waiting for the reply to [%s]; the command runs on in the daemon\n", t.c_str());
            fail(DBGCLI_UNREACHED);
            result = -1;
            break;
        }
        if (n == -2) {
            log_error("read command returns timeout\n");
            tell("error: no reply to [%s] in time\n", t.c_str());
            if (!interactive) fail(DBGCLI_UNREACHED);
            continue;
        }
        if (n < 0) {
            log_debug("read command returns error\n");
            tell("error: the connection ended before the reply to [%s]\n", t.c_str());
            fail(DBGCLI_UNREACHED);
            result = -1;
            break;
        }
        if (status != 0 && !interactive) fail(status == VERR_NOT_IMPLEMENTED ? DBGCLI_UNKNOWN_CMD : DBGCLI_CMD_FAILED);
        if (status == 0 && t_peer && stops_daemon(t)) t_peer->stopped = true;
        result = n;
        if (req->buf) {
            if (str_safecopy(req->buf, req->size, kept.c_str()) != 0) result = -1;
            break;
        }
        if (n > 0) req->output("", 0, 1);
    }
    req->state = 0;
    return static_cast<int>(result);
}

namespace {

// The run's request for url's commands (dbgcli_exec_cmd).
void fill_request(dbgcli_req_t* req, const char* cmds, char* buf, size_t size) {
    snprintf(req->prompt, sizeof req->prompt, "%s>", g_app.app_name ? g_app.app_name : "");
    req->cmds = cmds;
    req->timeout_ms = g_timeout_ms.load();
    req->line_edit = 1;
    req->buf = buf;
    req->size = size;
    if (buf && size) buf[0] = '\0';
}

// The run over TCP at host:port. before: a line told ahead of the
// connection's failure (why another way was not taken), or empty.
int exec_tcp(const char* host, int port, dbgcli_req_t* req, const std::string& before) {
    log_verb("ip=%s port=%d cmd=[%s]\n", host, port, req->cmds ? req->cmds : "");
    sock_connect_opt_t opt{};
    opt.connect_timeout = kConnectMs;
    opt.buf_size = kSockBuf;
    pl_err_t err{};
    const os_socket_t sock = sock_tcp_connect(host, port, &opt, &err);
    if (!sock) {
        log_error("sock_connect %s:%u error: %s\n", host, static_cast<unsigned>(port), pl_err_msg(&err));
        if (!before.empty()) tell("%s", before.c_str());
        fprintf(stderr, "error: cannot connect to the debug shell at %s:%d: %s\n", host, port, pl_err_msg(&err));
        fail(DBGCLI_UNREACHED);
        return -1;
    }
    net_ctx_t nc{};
    nc.type = NET_TCP_TYPE;
    nc.sock = sock;
    const std::string where = std::string(host) + ":" + std::to_string(port);
    std::string carry;
    const bool ready = listener_trusted(sock, where) && tcp_login(&nc, where, port, &carry) &&
                       greet(&nc, req, where, port, &carry);
    peer_t peer;
    if (ready) peer_found(&peer, os_pid_find_by_tcp_listen(port));
    t_peer = &peer;
    // What came after the greeting's answer stays for the loop.
    const int r = ready && carry.empty() ? debug_shell_exec_loop(&nc, req) : -1;
    t_peer = nullptr;
    if (ready && !carry.empty()) fail(DBGCLI_UNREACHED);
    net_close(&nc);
    wait_for_end(peer);
    return r;
}

// The result of exec_pipe when the pipe is not there and the caller has
// another way (pipe_absence::quiet): nothing was told.
constexpr int kPipeAbsent = -2;

// Whether a client's failed connect (errno e) found no pipe at all: none
// made where it is looked for (a daemon whose /tmp is not this process's,
// as systemd's PrivateTmp gives it), or none that a server holds.
bool pipe_absent(int e) { return e == ENOENT || e == ENXIO; }

// What a run through a pipe does when the pipe is not there: tell it, tell
// it with what serves a daemon whose /tmp is its own (the -e action of a
// daemon without a debug shell port), or give kPipeAbsent quietly (the
// caller tries the port).
enum class pipe_absence { told, told_port_missing, quiet };

// The run through the pipe of name; a pipe that is not there as absence
// says (its reason in *why).
int exec_pipe(const std::string& name, dbgcli_req_t* req, pipe_absence absence, std::string* why) {
    os_name_pipe_cli_t* ch = os_name_pipe_cli_connect(name.c_str());
    if (!ch) {
        const int e = errno;
        if (absence == pipe_absence::quiet && pipe_absent(e)) {
            *why = strerror(e);
            log_debug("no debug shell holds the pipe [%s] here: %s\n", name.c_str(), why->c_str());
            return kPipeAbsent;
        }
        log2_at(LOG_ERR | LOG_ERRNO, "os_name_pipe_cli_open [%s] error: ", name.c_str());
        fprintf(stderr, "error: no debug shell holds the pipe [%s]: %s%s\n", name.c_str(), strerror(e),
                absence == pipe_absence::told_port_missing && pipe_absent(e)
                    ? " (a daemon whose /tmp is its own, as systemd's PrivateTmp=yes gives it, keeps its pipe out "
                      "of this process's sight: give it debug:shell_server_port too, which kxsd -e then reaches on "
                      "127.0.0.1)"
                    : "");
        fflush(stderr);
        fail(DBGCLI_UNREACHED);
        return -1;
    }
    net_ctx_t nc{};
    nc.type = NET_PIPE_CLI_TYPE;
    nc.sock = reinterpret_cast<intptr_t>(ch);
    std::string carry;
    const bool ready = greet(&nc, req, "pipe [" + name + "]", 0, &carry);
    peer_t peer;
    if (ready) peer_found(&peer, os_name_pipe_server_pid(name.c_str()));
    t_peer = &peer;
    const int r = ready && carry.empty() ? debug_shell_exec_loop(&nc, req) : -1;
    t_peer = nullptr;
    if (ready && !carry.empty()) fail(DBGCLI_UNREACHED);
    // The pipe is left only once the daemon has hung up, so that a reply
    // of this client never reaches the next one.
    if (app_stopping())
        tell("%s", "note: waiting (60 s at the most) for the daemon to end the command and free the pipe\n");
    os_name_pipe_cli_hangup(ch, kDefaultTimeoutMs);
    wait_for_end(peer);
    return r;
}

// The pipe name of a "pipe" URL's path: its "\\" and "/" left out.
std::string pipe_name_of(const char* path) {
    std::string name;
    for (const char* p = path; *p; p++)
        if (*p != '/' && *p != '\\') name.push_back(*p);
    return name;
}

// A list that cannot be split reaches no shell: false (told).
bool list_splits(const char* cmds) {
    std::vector<std::string> checked;
    std::string refused;
    if (!cmds || strcmp(cmds, "sh") == 0 || split_list(cmds, &checked, &refused)) return true;
    refuse_list(refused);
    return false;
}

}  // namespace

int dbgcli_exec_cmd(const char* url, const char* cmds, char* buf, size_t size) {
    g_status = DBGCLI_OK;
    std::string ubuf(PL_URL_PARSE_BUF, '\0');
    url_t u;
    if (!url || url_parse(&u, ubuf.data(), ubuf.size(), url) != 0) {
        log_error("url_parse error\n");
        fail(DBGCLI_UNREACHED);
        return -1;
    }
    if (!list_splits(cmds)) return -1;
    dbgcli_req_t req{};
    fill_request(&req, cmds, buf, size);
    if (strcmp(u.protocol, "tcp") == 0) return exec_tcp(u.host, url_get_port(&u), &req, "");
    if (strcmp(u.protocol, "pipe") != 0) {
        log_error("not supprot [%s]", u.protocol);
        fail(DBGCLI_UNREACHED);
        return -1;
    }
    std::string unused;
    return exec_pipe(pipe_name_of(u.path), &req, pipe_absence::told, &unused);
}

int debug_shell_connet_cmd(const char* pipe_name, int port, const char* cmds) {
    if (pipe_name && *pipe_name) {
        // The pipe first; where this process does not see it (the daemon's
        // /tmp is its own) or no daemon holds it, the debug shell's port.
        g_status = DBGCLI_OK;
        if (!list_splits(cmds)) return -1;
        dbgcli_req_t req{};
        fill_request(&req, cmds, nullptr, 0);
        std::string why;
        const int r = exec_pipe(pipe_name, &req, port ? pipe_absence::quiet : pipe_absence::told_port_missing, &why);
        if (r != kPipeAbsent) return r;
        log_debug("the pipe [%s] is not there (%s): trying the debug shell port 127.0.0.1:%d\n", pipe_name,
                  why.c_str(), port);
        const std::string before = "error: no debug shell holds the pipe [" + std::string(pipe_name) + "]: " + why +
                                   "; nor does the debug shell's port answer:\n";
        return exec_tcp("127.0.0.1", port, &req, before);
    }
    if (port) {
        char url[PL_URL_MAX];
        snprintf(url, sizeof url, "tcp://127.0.0.1:%d", port);
        return dbgcli_exec_cmd(url, cmds, nullptr, 0);
    }
    g_status = DBGCLI_NO_DOOR;
    const char* conf = g_app_opt.conf_path;
    fprintf(stderr, "error: No debugging interface defined: set debug:shell_server_port or "
            "debug:debug_pipe_name in [%s] (and start the daemon with it)\n", conf ? conf : "kxsd.ini");
    return -1;
}

int dbgcli_status() { return g_status.load(); }
