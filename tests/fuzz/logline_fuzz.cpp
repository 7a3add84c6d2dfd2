// Client text on its way into the log: the input's bytes up to its first
// zero byte are a user name, the bytes after it (up to the next zero byte)
// a path, and both go through the lines that name them: a password login
// (unknown user, wrong password), a challenge for the user, a login from a
// locked-out address (the lockout's line), the login's own line at its
// door, and lines that show the path.
//
// Properties, for every line the logger writes (its outputs see the same
// line): it is one line, ending with its only line feed; it holds no other
// control byte (C0, DEL), no C1 control in UTF-8 and no byte outside
// well-formed UTF-8; and the login's line shows the user name in its
// escaped form.
//
// The replay of the seeds (fuzz_replay_done) checks that names with line
// feeds, terminal escapes, C1 controls and bytes outside UTF-8 were
// written, and that the lockout's line was reached.
#define LOG_TAG "fuzz"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libpal/string/str_escape.h"
#include "libpwd/libpwd.h"

namespace {

constexpr const char* kLockedIp = "10.9.9.9";

struct reach_t {
    unsigned line_feed, escape, c1, not_utf8, locked;
} g_reach{};

std::vector<std::string> g_lines;

void take(int, const char*, const char* line, int len) { g_lines.emplace_back(line, static_cast<size_t>(len)); }

[[noreturn]] void fail(const char* what, const std::string& line) {
    fprintf(stderr, "logline_fuzz: %s: [", what);
    for (unsigned char c : line.substr(0, 300)) fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
    fprintf(stderr, "]\n");
    abort();
}

// The length of the well-formed UTF-8 character at s[i] (0 when none), as
// RFC 3629 defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF.
size_t utf8_len(const std::string& s, size_t i) {
    const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned c = b(0);
    const auto tail = [&](size_t k) { return b(k) >= 0x80 && b(k) <= 0xbf; };
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c <= 0xdf) return tail(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        const unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
        return b(1) >= lo && b(1) <= hi && tail(2) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        const unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
        return b(1) >= lo && b(1) <= hi && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

void check_line(const std::string& line) {
    if (line.empty() || line.back() != '\n') fail("a line without its line feed", line);
    for (size_t i = 0; i + 1 < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) fail("a control byte in a line", line);
        const size_t n = utf8_len(line, i);
        if (n == 0) fail("a byte outside UTF-8 in a line", line);
        if (c == 0xc2 && static_cast<unsigned char>(line[i + 1]) < 0xa0) fail("a C1 control in a line", line);
        i += n;
    }
}

void note_reach(const std::string& text) {
    bool utf8 = true;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_len(text, i);
        if (n == 0) {
            utf8 = false;
            break;
        }
        if (n == 2 && static_cast<unsigned char>(text[i]) == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)
            g_reach.c1++;
        i += n;
    }
    if (!utf8) g_reach.not_utf8++;
    if (text.find('\n') != std::string::npos) g_reach.line_feed++;
    if (text.find('\x1b') != std::string::npos) g_reach.escape++;
}

libpwd_ctx_t* store(int fail_count) {
    libpwd_conf_t conf{};
    conf.user = "admin";
    conf.passwd = "adminpw";
    conf.login_fail_count = fail_count;
    conf.keep_recoverable = 1;
    libpwd_ctx_t* ctx = libpwd_init(&conf);
    if (!ctx) abort();
    return ctx;
}

libpwd_ctx_t* g_open = nullptr;    // no lockout
libpwd_ctx_t* g_locking = nullptr;  // one failure locks

void setup() {
    static const bool done = [] {
        log2_ctx_t* ctx = log2_get_ctx(nullptr);
        const int entered = log2_ctl_enter(ctx);
        ctx->hook = nullptr;
        ctx->console_on = 0;
        ctx->level = LOG_VERB;
        ctx->hook_info = take;
        ctx->hook_err = take;
        log2_ctl_leave(ctx, entered);
        g_open = store(0);
        g_locking = store(1);
        char err[LIBPWD_ERRTEXT_SIZE];
        libpwd_check_user_pwd(g_locking, kLockedIp, "admin", "wrong", err);  // locks the address
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    const std::string user = input.substr(0, cut);
    std::string path = cut == std::string::npos ? user : input.substr(cut + 1);
    path = path.substr(0, path.find('\0'));
    note_reach(user);
    note_reach(path);
    g_lines.clear();

    char err[LIBPWD_ERRTEXT_SIZE] = "";
    const int r = libpwd_check_user_pwd(g_open, "10.0.0.1", user.c_str(), "wrong", err);
    libpwd_log_login("kxp", "10.0.0.1", user.c_str(), r, err);
    // The client library's probe (":") is no login and has no line.
    const bool probe = user == ":";
    const size_t door = g_lines.size();
    char challenge[LIBPWD_CHALLENGE_SIZE];
    libpwd_user_get_cert_comm(g_open, "10.0.0.2", user.c_str(), challenge, sizeof challenge, nullptr, err);
    const size_t before_lock = g_lines.size();
    if (libpwd_check_user_pwd(g_locking, kLockedIp, user.c_str(), "adminpw", err) == 2 && g_lines.size() > before_lock)
        g_reach.locked++;
    log_info("open path=[%s] error: %s\n", path.c_str(), "No such file or directory");
    log2_puts(nullptr, LOG_DBG, "fuzz", __FILE__, __LINE__, __func__, path.c_str());

    for (const std::string& line : g_lines) check_line(line);
    if (probe) return 0;
    if (door == 0 || g_lines[door - 1].find("login failed: user=[") == std::string::npos)
        fail("no line of the login at its door", door ? g_lines[door - 1] : "");
    std::string shown(str_escape_ctl_len(user.data(), user.size()) + 1, '\0');
    shown.resize(str_escape_ctl(user.data(), user.size(), shown.data()));
    if (shown.size() < 4000 && g_lines[door - 1].find("user=[" + shown + "]") == std::string::npos)
        fail("the login's line does not show the escaped name", g_lines[door - 1]);
    return 0;
}

extern "C" int fuzz_replay_done() {
    const reach_t& r = g_reach;
    fprintf(stderr, "logline_fuzz: line feeds %u, escapes %u, C1 %u, not UTF-8 %u, locked %u\n", r.line_feed,
            r.escape, r.c1, r.not_utf8, r.locked);
    return r.line_feed && r.escape && r.c1 && r.not_utf8 && r.locked ? 0 : 1;
}
