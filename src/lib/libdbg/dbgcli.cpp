#define LOG_TAG "dbg"
#include "libdbg/dbgcli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libnet/libnet.h"
#include "libnet/net_mcat.h"
#include "libnet/sock_cli.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/name_pipe_cli.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/app.h"
#include "libsh/libsh_line.h"

namespace {

constexpr int kDefaultTimeoutMs = 60000;
constexpr int kConnectMs = 2000;
constexpr int kSockBuf = 10240;
constexpr int kInputSize = 16384;
constexpr size_t kPiece = 4096;
constexpr int kLoginMs = 10000;

// The login sent first over TCP when both are set (dbgcli_set_login).
std::string g_login_user;
std::string g_login_passwd;

void wipe(std::string* s) {
    str_wipe(s->data());
    s->clear();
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

// Reads one reply up to its zero byte, printing it as it comes (or keeping
// it for the caller's buffer). carry holds bytes that came after an earlier
// reply's zero byte. The reply's length; -2 on a time-out before anything
// came; -1 on a failed read, a close, or a reply cut by a time-out.
long read_reply(net_ctx_t* nc, dbgcli_req_t* req, std::string* carry, std::string* kept) {
    long total = 0;
    bool held_lf = false;  // a "\n" not printed yet: the reply's last one is dropped
    const auto emit = [&](const char* p, size_t n) {
        std::string piece;
        if (held_lf) piece.push_back('\n');
        piece.append(p, n);
        held_lf = !piece.empty() && piece.back() == '\n';
        if (held_lf) piece.pop_back();
        if (req->buf) kept->append(piece);
        else if (!piece.empty()) req->output(piece.data(), piece.size(), 0);
    };
    char chunk[kPiece];
    bool any = false;
    for (;;) {
        std::string data;
        if (!carry->empty()) {
            data.swap(*carry);
        } else {
            const int n = net_read_wait_first(nc, chunk, sizeof chunk, 0);
            if (n < 0) return -1;
            if (n == 0) {
                if (nc->peer_closed || any) return -1;
                return nc->err.eno == VERR_STOPPED ? -1 : -2;
            }
            data.assign(chunk, static_cast<size_t>(n));
        }
        any = true;
        const size_t nul = data.find('\0');
        std::string text = data.substr(0, nul);
        std::string clean;
        for (char c : text)
            if (c != '\r') clean.push_back(c);
        total += static_cast<long>(clean.size());
        emit(clean.data(), clean.size());
        if (nul != std::string::npos) {
            carry->assign(data, nul + 1, std::string::npos);
            return total - (held_lf ? 1 : 0);
        }
    }
}

// The next text to send: the next field of the list, or a typed line. 1
// with text, 0 at the end.
int next_text(dbgcli_req_t* req, size_t* pos, std::string* text, bool interactive) {
    if (!interactive) {
        const std::string list = req->cmds;
        if (*pos > list.size()) return 0;
        const size_t end = std::min(list.find(';', *pos), list.size());
        *text = list.substr(*pos, end - *pos);
        *pos = end + 1;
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

// The login line, when credentials are set: true when there are none or
// the server answered "login ok".
bool tcp_login(net_ctx_t* nc, const char* host, int port) {
    if (g_login_user.empty() || g_login_passwd.empty()) return true;
    std::string line = "login " + g_login_user + " " + g_login_passwd;
    const bool sent = net_write_all_bs(nc, line.c_str(), static_cast<unsigned>(line.size() + 1), 65536) >= 0;
    wipe(&line);
    std::string carry, answer;
    dbgcli_req_t req{};
    char unused[1];
    req.buf = unused;  // the answer is kept, not printed
    nc->read_timeout = kLoginMs;
    if (sent && read_reply(nc, &req, &carry, &answer) >= 0 && answer == "login ok") return true;
    log_error("login to %s:%d failed [%s]\n", host, port, answer.c_str());
    fprintf(stderr, "error: the debug shell at %s:%d refused the login\n", host, port);
    return false;
}

}  // namespace

void dbgcli_set_login(const char* user, const char* passwd) {
    wipe(&g_login_user);
    wipe(&g_login_passwd);
    g_login_user = user ? user : "";
    g_login_passwd = passwd ? passwd : "";
}

int debug_shell_exec_loop(net_ctx_t* nc, dbgcli_req_t* req) {
    if (!req->output) req->output = stdout_piece;
    if (!req->input) req->input = editor_input;
    const bool interactive = !req->cmds || strcmp(req->cmds, "sh") == 0;
    long result = 0;
    size_t pos = 0;
    std::string carry;
    std::string text;
    for (;;) {
        req->state = 1;
        if (!next_text(req, &pos, &text, interactive)) {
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
            result = -1;
            break;
        }
        req->state = 2;
        nc->read_timeout = req->timeout_ms > 0 ? req->timeout_ms : kDefaultTimeoutMs;
        std::string kept;
        const long n = read_reply(nc, req, &carry, &kept);
        log_verb("ret=%ld\n", n);
        if (n == -2) {
            log_error("read command returns timeout\n");
            continue;
        }
        if (n < 0) {
            log_debug("read command returns error\n");
            result = -1;
            break;
        }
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

int dbgcli_exec_cmd(const char* url, const char* cmds, char* buf, size_t size) {
    std::string ubuf(PL_URL_PARSE_BUF, '\0');
    url_t u;
    if (!url || url_parse(&u, ubuf.data(), ubuf.size(), url) != 0) {
        log_error("url_parse error\n");
        return -1;
    }
    dbgcli_req_t req{};
    snprintf(req.prompt, sizeof req.prompt, "%s>", g_app.app_name ? g_app.app_name : "");
    req.cmds = cmds;
    req.line_edit = 1;
    req.buf = buf;
    req.size = size;
    if (buf && size) buf[0] = '\0';
    net_ctx_t nc{};
    if (strcmp(u.protocol, "tcp") == 0) {
        const int port = url_get_port(&u);
        log_verb("ip=%s port=%d cmd=[%s]\n", u.host, port, cmds ? cmds : "");
        sock_connect_opt_t opt{};
        opt.connect_timeout = kConnectMs;
        opt.buf_size = kSockBuf;
        pl_err_t err{};
        const os_socket_t sock = sock_tcp_connect(u.host, port, &opt, &err);
        if (!sock) {
            log_error("sock_connect %s:%u error: %s\n", u.host, static_cast<unsigned>(port), pl_err_msg(&err));
            fprintf(stderr, "error: cannot connect to the debug shell at %s:%d: %s\n", u.host, port, pl_err_msg(&err));
            return -1;
        }
        nc.type = NET_TCP_TYPE;
        nc.sock = sock;
        const int r = tcp_login(&nc, u.host, port) ? debug_shell_exec_loop(&nc, &req) : -1;
        net_close(&nc);
        return r;
    }
    if (strcmp(u.protocol, "pipe") != 0) {
        log_error("not supprot [%s]", u.protocol);
        return -1;
    }
    std::string name;
    for (const char* p = u.path; *p; p++)
        if (*p != '/' && *p != '\\') name.push_back(*p);
    os_name_pipe_cli_t* ch = os_name_pipe_cli_connect(name.c_str());
    if (!ch) {
        log2_at(LOG_ERR | LOG_ERRNO, "os_name_pipe_cli_open [%s] error: ", name.c_str());
        fprintf(stderr, "error: no debug shell holds the pipe [%s]: %s\n", name.c_str(),
                strerror(errno == ENXIO ? ENXIO : errno));
        return -1;
    }
    nc.type = NET_PIPE_CLI_TYPE;
    nc.sock = reinterpret_cast<intptr_t>(ch);
    const int r = debug_shell_exec_loop(&nc, &req);
    os_name_pipe_cli_hangup(ch, kDefaultTimeoutMs);
    return r;
}

int debug_shell_connet_cmd(const char* pipe_name, int port, const char* cmds) {
    char url[PL_URL_MAX];
    if (pipe_name && *pipe_name) {
        snprintf(url, sizeof url, "pipe://./%s", pipe_name);
    } else if (port) {
        snprintf(url, sizeof url, "tcp://127.0.0.1:%d", port);
    } else {
        fprintf(stderr, "error: No debugging interface defined\n");
        return -1;
    }
    return dbgcli_exec_cmd(url, cmds, nullptr, 0);
}
