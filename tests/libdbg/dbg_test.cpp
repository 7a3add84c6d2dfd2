// The debug shell and web console units in-process: logins and protected
// mode, the command and log answers, the console's routes served over
// in-memory handles, and the pipe server with its client.
#define LOG_TAG "test"
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libdbg/dbg_admit.h"
#include "libdbg/dbg_auth.h"
#include "libdbg/dbgcli.h"
#include "libdbg/dbgsrv.h"
#include "libdbg/http.h"
#include "libdbg/http_cmd.h"
#include "libdbg/http_log.h"
#include "liblog/liblog.h"
#include "libnet/net_mcat.h"
#include "libnet/net_sock.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/thread_name.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/name_pipe_cli.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libpal/os/posix/os_sock_owner.h"
#include "libpal/os/posix/socket_test_util.h"
#include "libpal/string/str_buf.h"
#include "libpwd/libpwd.h"
#include "libkxsd/sd_conf.h"
#include "libsh/libsh.h"
#include "support/alloc_hooks.h"
#include "support/sanitizers.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"
#include "support/watchdog.h"

namespace {

// ---- logins -----------------------------------------------------------------------------------

TEST(DbgAuth, TextEqualAndCredentials) {
    EXPECT_TRUE(dbg_text_equal("abc", "abc"));
    EXPECT_TRUE(dbg_text_equal("", nullptr));
    EXPECT_FALSE(dbg_text_equal("abc", "abd"));
    EXPECT_FALSE(dbg_text_equal("abc", "abcd"));
    EXPECT_FALSE(dbg_text_equal("abcd", "abc"));
    dbg_auth_t a;
    LogCapture quiet;
    const struct {
        const char* user;
        const char* pwd;
        int creds;
    } settings[] = {{"", "", 0}, {"u", "", 0}, {"", "p", 0}, {"u", "p", 1}};
    for (const auto& s : settings) {
        dbg_auth_set(&a, nullptr, s.user, s.pwd);
        EXPECT_EQ(dbg_auth_has_creds(&a), s.creds) << s.user << "/" << s.pwd;
        // Loopback peers always; others only with credentials.
        EXPECT_EQ(dbg_peer_admitted(&a, "127.0.0.9", "t"), 1);
        EXPECT_EQ(dbg_peer_admitted(&a, "[::1]", "t"), 1);
        EXPECT_EQ(dbg_peer_admitted(&a, "10.1.2.3", "t"), s.creds);
        EXPECT_EQ(dbg_auth_check(&a, "10.1.2.3", s.user, s.pwd, nullptr), s.creds ? 0 : -1);
    }
    dbg_auth_set(&a, nullptr, "u", "p");
    EXPECT_EQ(dbg_auth_check(&a, "::1", "u", "px", nullptr), -1);
    EXPECT_EQ(dbg_auth_check(&a, "::1", "v", "p", nullptr), -1);
    dbg_auth_clear(&a);
    EXPECT_EQ(dbg_auth_has_creds(&a), 0);
}

TEST(DbgAuth, UserStoreLocksOutAnAddress) {
    LogCapture quiet;
    libpwd_conf_t pc{};
    pc.user = "admin";
    pc.passwd = "secret";
    pc.login_fail_count = 3;
    libpwd_ctx_t* store = libpwd_init(&pc);
    ASSERT_NE(store, nullptr);
    char err[4096];
    ASSERT_EQ(libpwd_add_user(store, "other", "otherpw", nullptr, err), 0);
    dbg_auth_t a;
    dbg_auth_set(&a, store, "admin", "secret");
    EXPECT_EQ(dbg_auth_check(&a, "10.0.0.1", "admin", "secret", nullptr), 0);
    // Another user of the store has no right here.
    EXPECT_EQ(dbg_auth_check(&a, "10.0.0.2", "other", "otherpw", nullptr), -1);
    for (int i = 0; i < 3; i++) EXPECT_EQ(dbg_auth_check(&a, "10.0.0.3", "admin", "bad", nullptr), -1);
    // Locked now, even with the right password, and told so; another
    // address is not.
    EXPECT_EQ(dbg_auth_check(&a, "10.0.0.3", "admin", "secret", err), 2);
    EXPECT_STREQ(err, "Login failed 3 times, Please try again in 60.00 minutes");
    EXPECT_EQ(dbg_auth_locked(&a, "10.0.0.3", err), 2);
    EXPECT_EQ(dbg_auth_locked(&a, "10.0.0.4", err), 0);
    EXPECT_EQ(dbg_auth_check(&a, "10.0.0.4", "admin", "secret", nullptr), 0);
    // Loopback peers by their account: one account's failures lock it alone.
    for (int i = 0; i < 3; i++) EXPECT_EQ(dbg_auth_check(&a, "127.0.0.1 uid=65534", "admin", "bad", nullptr), -1);
    EXPECT_EQ(dbg_auth_check(&a, "127.0.0.2 uid=65534", "admin", "secret", nullptr), 2);
    EXPECT_EQ(dbg_auth_check(&a, "127.0.0.1 uid=0", "admin", "secret", nullptr), 0);
    dbg_auth_clear(&a);
    libpwd_exit(store);
}

TEST(DbgAuth, LoginLines) {
    LogCapture quiet;
    debug_shell_server_set_auth(nullptr, "adm", "p w:d");
    const struct {
        const char* line;
        int result;
    } cases[] = {
        {"login adm p w:d", 0}, {"login adm p w:", -1}, {"login adm", -1}, {"login  adm p w:d", -1},
        {"LOGIN adm p w:d", -1}, {"help", -1},          {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(dbgsrv_login_line(c.line, "10.0.0.9"), c.result) << c.line;
    debug_shell_server_set_auth(nullptr, nullptr, nullptr);
    EXPECT_EQ(dbgsrv_login_line("login  ", "10.0.0.9"), -1);
}

// ---- command and log answers ------------------------------------------------------------------

std::string cmd_answer(const char* line) {
    str_buf_t* out = str_buf_new();
    http_exec_cmd_buf(line, out);
    std::string s = str_buf_cstr(out);
    str_buf_free(out);
    return s;
}

TEST(HttpCmd, AnswersAreWholeJson) {
    libsh_init(nullptr);
    LogCapture quiet;
    const std::string help = cmd_answer("help");
    EXPECT_EQ(help.rfind("[{\"resp\":\"", 0), 0u);
    EXPECT_NE(help.find("\\n"), std::string::npos);
    EXPECT_EQ(help.substr(help.size() - 3), "\"}]");
    // Two statements: the help text only once.
    EXPECT_EQ(cmd_answer("help;pwd").find(help.substr(10, 30)), 10u);
    // Each line ends with its end mark, so an assignment answers an empty text.
    EXPECT_EQ(cmd_answer("x9=1"), "[{\"resp\":\"\"}]");
    EXPECT_EQ(cmd_answer("set log.level dbg"), "[{\"resp\":\"\"}]");
    // A large output stays whole.
    for (int i = 0; i < 300; i++) cmd_answer(("v" + std::to_string(i) + "=" + std::string(60, 'q')).c_str());
    const std::string env = cmd_answer("env");
    EXPECT_GT(env.size(), 16384u);
    EXPECT_EQ(env.substr(env.size() - 3), "\"}]");
    char small[64];
    EXPECT_EQ(http_exec_cmd("env", small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

TEST(HttpLog, ReadsOnlyNewRecordsAsAnArray) {
    ASSERT_EQ(http_log_init(), 0);
    char answer[16384];
    http_log_read(nullptr, answer, sizeof answer);
    http_log_read(nullptr, answer, sizeof answer);
    EXPECT_STREQ(answer, "[]");
    log_error("web log line \"quoted\"\n");
    http_log_read(nullptr, answer, sizeof answer);
    const std::string a = answer;
    EXPECT_EQ(a.front(), '[');
    EXPECT_EQ(a.back(), ']');
    EXPECT_NE(a.find("web log line \\\"quoted\\\"\\n\",\"level\":\"error\"}"), std::string::npos) << a;
    // Many records in a small answer: still one whole array.
    for (int i = 0; i < 100; i++) log_error("filler %d %s\n", i, std::string(200, 'f').c_str());
    char small[2048];
    http_log_read(nullptr, small, sizeof small);
    EXPECT_EQ(small[0], '[');
    EXPECT_EQ(small[strlen(small) - 1], ']');
    http_log_exit();
}

// ---- the console's routes ------------------------------------------------------------------------

class Console : public ::testing::Test {
protected:
    static void SetUpTestSuite() { libsh_init(nullptr); }
    void start(const char* user, const char* pwd, const std::string& auth = "", libpwd_ctx_t* store = nullptr) {
        const debug_http_conf conf = {store, "T<i>", user, pwd, "kx>"};
        debug_http_server_set_conf(&conf);
        ASSERT_EQ(debug_http_server_prepare(), 0);
        started_ = true;
        const std::string page = get("/", auth);
        const size_t at = page.find("id=\"token\" value=\"");
        ASSERT_NE(at, std::string::npos) << page;
        token_ = page.substr(at + 18, 32);
    }
    void TearDown() override {
        if (started_) dbg_http_server_stop();
    }
    // The whole answer to a GET of target with extra header lines.
    std::string get(const std::string& target, const std::string& headers = "", const char* peer = "127.0.0.1") {
        const std::string raw = "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
        net_ctx_t nc{};
        nc.type = NET_MEM_TYPE;
        auto* m = net_mem_new();
        nc.sock = reinterpret_cast<intptr_t>(m);
        net_mem_write(&nc, raw.data(), static_cast<int>(raw.size()));
        last_code_ = debug_http_server_serve(&nc, peer);
        std::string out;
        if (m->pos == 0) out.assign(reinterpret_cast<const char*>(m->buf.data), m->buf.len);
        net_close(&nc);
        return out;
    }
    // Whether the head of an answer carries each header that keeps the
    // console out of other sites' frames and its types unguessed, once.
    static bool guarded(const std::string& answer) {
        const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
        for (const char* line : {"\r\nX-Frame-Options: DENY\r\n", "\r\nContent-Security-Policy: frame-ancestors 'none'\r\n",
                                 "\r\nX-Content-Type-Options: nosniff\r\n"}) {
            const size_t at = head.find(line);
            if (at == std::string::npos || head.find(line, at + 1) != std::string::npos) return false;
        }
        return true;
    }
    static std::string body(const std::string& answer) {
        const size_t at = answer.find("\r\n\r\n");
        return at == std::string::npos ? "" : answer.substr(at + 4);
    }
    std::string t() const { return "token=" + token_; }
    // The console of the user adm (password pw) through a user store that
    // locks a client after two failures and logs into login_file; NULL when
    // the store cannot be made.
    libpwd_ctx_t* start_with_store(const std::string& login_file) {
        libpwd_conf_t pc{};
        pc.user = "adm";
        pc.passwd = "pw";
        pc.login_file = login_file.c_str();
        pc.login_fail_count = 2;
        libpwd_ctx_t* store = libpwd_init(&pc);
        if (store) start("adm", "pw", kGoodAuth, store);
        return store;
    }
    void stop_with_store(libpwd_ctx_t* store) {
        dbg_http_server_stop();
        started_ = false;
        debug_http_server_set_auth(nullptr, nullptr, nullptr);
        libpwd_exit(store);
    }
    static constexpr const char* kGoodAuth = "Authorization: Basic YWRtOnB3\r\n";  // adm:pw

    bool started_ = false;
    std::string token_;
    int last_code_ = 0;
    LogCapture quiet_;
};

TEST_F(Console, RoutesTokenAndHost) {
    start("", "");
    EXPECT_EQ(token_.size(), 32u);
    EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The page: its variables win over the query's and are escaped.
    const std::string page = get("/?title=<script>alert(1)</script>&token_value=x");
    EXPECT_EQ(last_code_, 200);
    EXPECT_NE(page.find("<title>T&lt;i&gt;</title>"), std::string::npos);
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_NE(page.find("kx&gt;"), std::string::npos);
    EXPECT_NE(page.find("value=\"" + token_ + "\""), std::string::npos);
    // Routes behind the token; a token that differs in its last digit only.
    const std::string wrong = token_.substr(0, 31) + (token_.back() == '0' ? "1" : "0");
    const struct {
        std::string target;
        int code;
        const char* type;
        const char* body_start;
    } cases[] = {
        {"/cmd?command=pwd", 403, "text/plain", "Forbidden"},
        {"/cmd?command=pwd&token=" + wrong, 403, "text/plain", "Forbidden"},
        {"/cmd?command=pwd&" + t(), 200, "application/json", "[{\"resp\":\""},
        {"/cmd?command=x8%3D1&" + t(), 200, "application/json", "[{\"resp\":\"\"}]"},
        {"/log?" + t(), 200, "application/json", "["},
        {"/config?" + t(), 200, "application/json", "[{\"desc\""},
        {"/update?name=nope&value=1&" + t(), 200, "application/json", "{ \"success\" : false, \"msg\" : \"The set"},
        {"/update?name=log.level&value=dbg&" + t(), 200, "application/json", "{ \"success\" : true, \"msg\" : \"ok\" }"},
        {"/metrics?" + t(), 200, "text/plain", "#HELP xxxx \r\nTYPE xxx\r\ng_type=0"},
        {"/metrics", 403, "text/plain", "Forbidden"},
        {"/favicon.ico", 200, "image/png", "\x89PNG"},
        {"/nothing?" + t(), 404, "text/html", "<HTML>"},
    };
    for (const auto& c : cases) {
        const std::string out = get(c.target);
        EXPECT_EQ(last_code_, c.code) << c.target << "\n" << out;
        EXPECT_NE(out.find(std::string("Content-Type: ") + c.type), std::string::npos) << c.target;
        EXPECT_EQ(body(out).rfind(c.body_start, 0), 0u) << c.target << "\n" << out;
        EXPECT_TRUE(guarded(out)) << c.target << "\n" << out;
    }
    // DNS rebinding: without credentials only loopback host names.
    const struct {
        const char* host;
        int code;
    } hosts[] = {{"localhost", 200}, {"LOCALHOST:6680", 200}, {"127.0.0.1:1", 200}, {"[::1]:80", 200},
                 {"a.localhost", 200}, {"evil.example", 403},  {"127.0.0.1.evil.example", 403},
                 {"10.0.0.1", 403}};
    for (const auto& h : hosts) {
        get("/", std::string("Host: ") + h.host + "\r\n");
        EXPECT_EQ(last_code_, h.code) << h.host;
    }
}

char* status_of_the_application() { return os_strdup("{\"daemon\":{\"figure\":1},\"users\":[]}"); }
char* status_not_taken() { return nullptr; }

// The "status" route answers the application's JSON behind the token, "{}"
// without it or when it cannot be taken; the page offers it as its Memory
// tab.
TEST_F(Console, StatusRouteAnswersTheApplicationsJson) {
    start("", "");
    const struct {
        char* (*status)();
        std::string target;
        int code;
        const char* type;
        std::string body;
    } cases[] = {
        {nullptr, "/status?" + t(), 200, "application/json", "{}"},
        {status_of_the_application, "/status?" + t(), 200, "application/json",
         "{\"daemon\":{\"figure\":1},\"users\":[]}"},
        {status_not_taken, "/status?" + t(), 200, "application/json", "{}"},
        {status_of_the_application, "/status", 403, "text/plain", "Forbidden\n"},
    };
    for (const auto& c : cases) {
        debug_http_server_set_status(c.status);
        const std::string out = get(c.target);
        EXPECT_EQ(last_code_, c.code) << c.target << "\n" << out;
        EXPECT_NE(out.find(std::string("Content-Type: ") + c.type), std::string::npos) << out;
        EXPECT_EQ(body(out), c.body) << out;
    }
    debug_http_server_set_status(nullptr);
    const std::string page = get("/");
    EXPECT_NE(page.find("<button id=\"t_pmem\" data-page=\"pmem\">Memory</button>"), std::string::npos);
    EXPECT_NE(page.find("query(\"status\""), std::string::npos);
}

// Without credentials the Host check guards the token: a second Host
// behind a byte of 0x80 or more, a repeated Host or a folded one never gets
// past it.
TEST_F(Console, SmuggledHostsAreRefused) {
    start("", "");
    const struct {
        const char* what;
        std::string target;
        std::string headers;
        int code;
    } cases[] = {
        {"after a high byte", "/", "Host: evil.example\r\nX-A: a\x80Host: localhost\r\n", 403},
        {"after a high byte, cmd", "/cmd?command=pwd&" + t(), "Host: evil.example\r\nX-A: a\x80Host: localhost\r\n",
         403},
        {"high byte and LF", "/", "Host: evil.example\r\nX-A: a\x80\nHost: localhost\r\n", 400},
        {"second Host", "/", "Host: evil.example\r\nHost: localhost\r\n", 400},
        {"first Host smuggled", "/", "X-A: a\x80Host: localhost\r\nHost: evil.example\r\n", 403},
        {"folded Host", "/", "Host: evil.example\r\n Host: localhost\r\n", 400},
        {"bare CR", "/", "Host: evil.example\r\nX-A: a\rHost: localhost\r\n", 400},
        {"blank before colon", "/", "Host : localhost\r\nHost: evil.example\r\n", 400},
    };
    for (const auto& c : cases) {
        const std::string out = get(c.target, c.headers);
        EXPECT_EQ(last_code_, c.code) << c.what << "\n" << out;
        EXPECT_TRUE(guarded(out)) << c.what << "\n" << out;
        EXPECT_EQ(out.find(token_), std::string::npos) << c.what;
        EXPECT_EQ(out.find("resp"), std::string::npos) << c.what;
    }
    // A browser's request to the console on loopback is served.
    const std::string browser =
        "Host: localhost:6680\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0 Safari/537.36\r\nAccept: text/html,application/xhtml+xml,*/*;q=0.8\r\n"
        "Accept-Encoding: gzip, deflate, br\r\nAccept-Language: de-DE,de;q=0.9\r\nConnection: keep-alive\r\n"
        "Sec-Fetch-Site: none\r\nUpgrade-Insecure-Requests: 1\r\n";
    EXPECT_NE(get("/", browser).find(token_), std::string::npos);
    EXPECT_EQ(last_code_, 200);
    get("/cmd?command=pwd&" + t(), browser);
    EXPECT_EQ(last_code_, 200);
}

TEST_F(Console, BasicAuthentication) {
    const std::string good = "Authorization: Basic YWRtOnB3\r\n";  // adm:pw
    start("adm", "pw", good);
    const std::string bad = "Authorization: Basic YWRtOnB4\r\n";   // adm:px
    const std::string out = get("/cmd?command=pwd&" + t());
    EXPECT_EQ(last_code_, 401);
    EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"kexor\""), std::string::npos);
    EXPECT_TRUE(guarded(out)) << out;
    get("/cmd?command=pwd&" + t(), bad);
    EXPECT_EQ(last_code_, 401);
    get("/cmd?command=pwd&" + t(), good);
    EXPECT_EQ(last_code_, 200);
    get("/", good);
    EXPECT_EQ(last_code_, 200);
    get("/favicon.ico");
    EXPECT_EQ(last_code_, 200);
    // With credentials any Host is served (the login guards the console).
    get("/", good + "Host: console.example\r\n");
    EXPECT_EQ(last_code_, 200);
}

// A browser asks without credentials first and is answered 401: that is
// how Basic authentication starts, not a failed login. Only credentials
// that were sent and are wrong count against the address in the user store.
TEST_F(Console, OnlyWrongCredentialsCountAsFailedLogins) {
    text_oracle::TempDir dir;
    const std::string login_file = (dir.path() / "login.log").string();
    libpwd_ctx_t* store = start_with_store(login_file);
    ASSERT_NE(store, nullptr);
    const std::string good = kGoodAuth;
    const struct {
        const char* what;
        std::string headers;
        int code;
        int repeat;
    } cases[] = {
        {"no Authorization", "", 401, 10},
        {"another scheme", "Authorization: Bearer YWRtOnB3\r\n", 401, 3},
        {"Basic without a text", "Authorization: Basic\r\n", 401, 3},
        {"the right credentials", good, 200, 10},
        {"a wrong password", "Authorization: Basic YWRtOnB4\r\n", 401, 1},  // adm:px
        {"no Authorization after it", "", 401, 5},
        {"the right credentials after it", good, 200, 5},
    };
    for (const auto& c : cases)
        for (int i = 0; i < c.repeat; i++) {
            get("/cmd?command=pwd&" + t(), c.headers);
            EXPECT_EQ(last_code_, c.code) << c.what;
        }
    // One failure: the address is not locked (two would lock it).
    char err[4096] = "";
    EXPECT_EQ(libpwd_check_user_pwd(store, "127.0.0.1", "adm", "pw", err), 0) << err;
    const std::string log = text_oracle::read_file(login_file);
    size_t failures = 0;
    for (size_t at = log.find("login failed form"); at != std::string::npos; at = log.find("login failed form", at + 1))
        failures++;
    EXPECT_EQ(failures, 1u) << log;
    stop_with_store(store);
}

// A browser sends its credentials with every request (the Log View polls):
// the first is the login, with its one login log line; the requests of
// that session add none. Another peer, or another password, is a login of
// its own, and each failed login has its line.
TEST_F(Console, OneLoginLogLinePerBrowserSession) {
    text_oracle::TempDir dir;
    const std::string login_file = (dir.path() / "login.log").string();
    libpwd_ctx_t* store = start_with_store(login_file);  // its first request logs in
    ASSERT_NE(store, nullptr);
    for (int i = 0; i < 20; i++) {
        get("/log?" + t(), kGoodAuth);
        EXPECT_EQ(last_code_, 200);
        get("/cmd?command=pwd&" + t(), kGoodAuth);
        EXPECT_EQ(last_code_, 200);
    }
    get("/", kGoodAuth, "127.0.0.2");
    EXPECT_EQ(last_code_, 200);
    get("/", "Authorization: Basic YWRtOnB4\r\n");  // adm:px
    EXPECT_EQ(last_code_, 401);
    get("/", kGoodAuth);
    EXPECT_EQ(last_code_, 200);
    const auto lines = text_oracle::split_lines(text_oracle::read_file(login_file));
    ASSERT_EQ(lines.size(), 3u) << text_oracle::read_file(login_file);
    EXPECT_TRUE(lines[0].ends_with("\tinfo\tadm\tlogin\tlogin from 127.0.0.1")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("\tinfo\tadm\tlogin\tlogin from 127.0.0.2")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("\twarn\tadm\tlogin\tlogin failed form 127.0.0.1")) << lines[2];
    stop_with_store(store);
}

// A locked-out client is told so (429, the lockout and the minutes left),
// with credentials or without, instead of a 401 that makes a browser ask
// again; its attempts reach the login log.
TEST_F(Console, LockedOutClientIsToldAndNotAskedAgain) {
    text_oracle::TempDir dir;
    const std::string login_file = (dir.path() / "login.log").string();
    libpwd_ctx_t* store = start_with_store(login_file);
    ASSERT_NE(store, nullptr);
    const std::string good = kGoodAuth;
    const std::string bad = "Authorization: Basic YWRtOnB4\r\n";   // adm:px
    for (int i = 0; i < 2; i++) {
        get("/", bad);
        EXPECT_EQ(last_code_, 401);
    }
    for (const std::string& headers : {good, std::string()}) {
        const std::string out = get("/", headers);
        EXPECT_EQ(last_code_, 429) << out;
        EXPECT_EQ(out.find("WWW-Authenticate"), std::string::npos) << out;
        EXPECT_TRUE(guarded(out)) << out;
        EXPECT_NE(out.find("Content-Type: text/plain"), std::string::npos) << out;
        EXPECT_EQ(body(out).rfind("Locked out: Login failed 2 times, Please try again in ", 0), 0u) << out;
        EXPECT_NE(body(out).find(" minutes\n"), std::string::npos) << out;
    }
    // Another client is served.
    get("/", good, "127.0.0.2");
    EXPECT_EQ(last_code_, 200);
    stop_with_store(store);  // the counts of the last second are written
    // The attempts of one client within a second after its first are
    // summed into one line, which names what the last one said.
    const std::string log = text_oracle::read_file(login_file);
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        log, "\tadm\tlogin\tlogin failed form 127\\.0\\.0\\.1: [0-9]+ more failed logins in the last "))
        << log;
    EXPECT_NE(log.find("(the last: 127.0.0.1: locked out, Login failed 2 times"), std::string::npos) << log;
}

// ---- the pipe server and its client ----------------------------------------------------------------

class PipeShell : public ::testing::Test {
protected:
    void SetUp() override {
        libsh_init(nullptr);
        os_name_pipe_set_base(dir_.path().c_str());
        os_name_pipe_set_safe_base((dir_.path() / "safe").c_str());
    }
    void TearDown() override {
        os_name_pipe_set_base(nullptr);
        os_name_pipe_set_safe_base(nullptr);
    }
    text_oracle::TempDir dir_;
    LogCapture quiet_;
};

TEST_F(PipeShell, ClientsOneAfterAnotherAndTogether) {
    Watchdog dog(120);
    EXPECT_EQ(dbgsrv_open("pipe://./stdio"), nullptr);
    EXPECT_EQ(dbgsrv_open("ftp://./x"), nullptr);
    dbgsrv_t* srv = dbgsrv_open("pipe://./a/b");  // the name "ab"
    ASSERT_NE(srv, nullptr);
    char buf[256];
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(dbgcli_exec_cmd("pipe://./ab", ("echo round" + std::to_string(i)).c_str(), buf, sizeof buf), 6);
        EXPECT_STREQ(buf, ("round" + std::to_string(i)).c_str());
    }
    // Two clients at once: each gets its own replies.
    std::atomic<int> bad{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; c++) {
        clients.emplace_back([c, &bad] {
            for (int i = 0; i < 5; i++) {
                char out[256];
                const std::string word = "c" + std::to_string(c) + "_" + std::to_string(i);
                if (dbgcli_exec_cmd("pipe://./ab", ("echo " + word).c_str(), out, sizeof out) < 0 || word != out) bad++;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(bad.load(), 0);
    // A second server of the same pipe is refused; the first goes on.
    EXPECT_EQ(dbgsrv_open("pipe://./ab"), nullptr);
    EXPECT_EQ(dbgcli_exec_cmd("pipe://./ab", "echo still", buf, sizeof buf), 5);
    EXPECT_EQ(dbgsrv_close(srv), 0);
    // No server now: the client fails at once.
    EXPECT_EQ(dbgcli_exec_cmd("pipe://./ab", "pwd", buf, sizeof buf), -1);
    EXPECT_EQ(dbgcli_status(), DBGCLI_UNREACHED);
    EXPECT_EQ(dbgcli_exec_cmd("pipe://./none", "pwd", buf, sizeof buf), -1);
}

// The outcome of a command list: the first command that fails decides,
// and every command still runs.
TEST_F(PipeShell, StatusOfACommandList) {
    Watchdog dog(120);
    dbgsrv_t* srv = dbgsrv_open("pipe://./st");
    ASSERT_NE(srv, nullptr);
    std::string out;
    const struct {
        const char* cmds;
        int status;
        const char* printed;
    } cases[] = {
        {"echo a;pwd", DBGCLI_OK, "a\n"},
        {"echo a;no_such_cmd;echo b", DBGCLI_UNKNOWN_CMD, "a\ncommand not found: [no_such_cmd]"},
        {"unset;no_such_cmd", DBGCLI_CMD_FAILED, "unsetenv: Too few arguments"},
        {"set no.such 1", DBGCLI_UNKNOWN_CMD, "error: "},
        {"show no_such_item", DBGCLI_UNKNOWN_CMD, "error: The show variable 'no_such_item' does not exist"},
        {"x=1;echo $x", DBGCLI_OK, ""},
        // A ";" between quotes belongs to its command, as on the console.
        {"echo \"a;b\";echo c", DBGCLI_OK, "a;b\nc\n"},
        {"run \"echo x; echo y\"", DBGCLI_OK, "x\ny\n"},
        {"'echo q;r'", DBGCLI_OK, "q;r\n"},
        {"echo a;;  ;echo b", DBGCLI_OK, "a\nb\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_GE(dbgcli_exec_cmd("pipe://./st", c.cmds, nullptr, 0), 0) << c.cmds;
        out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(dbgcli_status(), c.status) << c.cmds;
        EXPECT_EQ(out.find(c.printed), 0u) << c.cmds << ": " << out;
        EXPECT_EQ(out.find('\x01'), std::string::npos) << out;  // the results are not printed
    }
    // The last command of the list ran too.
    testing::internal::CaptureStdout();
    dbgcli_exec_cmd("pipe://./st", "no_such_cmd;echo last_one", nullptr, 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("last_one\n"), std::string::npos) << out;
    EXPECT_EQ(dbgsrv_close(srv), 0);
}

// A list whose quote is not closed reaches no shell: nothing of it runs,
// and the piece that is not whole is named.
TEST_F(PipeShell, ListWithAnOpenQuoteIsRefusedWhole) {
    Watchdog dog(60);
    dbgsrv_t* srv = dbgsrv_open("pipe://./oq");
    ASSERT_NE(srv, nullptr);
    const struct {
        const char* cmds;
        const char* piece;
    } cases[] = {
        {"echo first;run \"sleep 1; echo x", "run \"sleep 1; echo x"},
        {"echo 'a;b';echo \"c", "echo \"c"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(dbgcli_exec_cmd("pipe://./oq", c.cmds, nullptr, 0), -1) << c.cmds;
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(dbgcli_status(), DBGCLI_BAD_LIST) << c.cmds;
        EXPECT_EQ(out, "") << c.cmds;
        EXPECT_EQ(err, "error: a quote is not closed in [" + std::string(c.piece) + "]: nothing was run\n");
    }
    // The shell is still there for the next list.
    char buf[64];
    EXPECT_EQ(dbgcli_exec_cmd("pipe://./oq", "echo next", buf, sizeof buf), 4);
    EXPECT_EQ(dbgsrv_close(srv), 0);
}

// A command that runs longer than the reply time-out is waited for: the
// client says that it still runs, and prints its reply when it comes.
TEST_F(PipeShell, ReplyOfACommandLongerThanTheTimeoutIsWaitedFor) {
    Watchdog dog(60);
    dbgsrv_t* srv = dbgsrv_open("pipe://./long");
    ASSERT_NE(srv, nullptr);
    dbgcli_set_timeout(200);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_GE(dbgcli_exec_cmd("pipe://./long", "run \"sleep 1; echo done\";echo after", nullptr, 0), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    dbgcli_set_timeout(0);
    EXPECT_EQ(dbgcli_status(), DBGCLI_OK) << err;
    EXPECT_EQ(out, "done\nafter\n");
    EXPECT_NE(err.find("note: [run \"sleep 1; echo done\"] still runs in the daemon after "), std::string::npos) << err;
    EXPECT_EQ(dbgsrv_close(srv), 0);
}

// A client that leaves lines behind its "quit" (in the same write, or
// written before it saw the hang-up): they are its own, and the next
// client's session never runs them nor sends it their replies.
TEST_F(PipeShell, LinesLeftByAClientDoNotRunForTheNext) {
    Watchdog dog(120);
    dbgsrv_t* srv = dbgsrv_open("pipe://./left");
    ASSERT_NE(srv, nullptr);
    const std::string lefts[] = {"quit\necho left1\necho left2\n", std::string("q\0echo left3\0", 14)};
    for (const std::string& bytes : lefts) {
        os_name_pipe_cli_t* ch = nullptr;
        while (!(ch = os_name_pipe_cli_connect("left"))) os_msleep(5);  // the server is between clients
        ASSERT_EQ(os_name_pipe_cli_write(ch, bytes.data(), bytes.size()), static_cast<int>(bytes.size()));
        os_name_pipe_cli_hangup(ch, -1);  // closes N_0, reads up to the server's hang-up
        char buf[256] = "";
        EXPECT_EQ(dbgcli_exec_cmd("pipe://./left", "echo mine", buf, sizeof buf), 4);
        EXPECT_STREQ(buf, "mine");
    }
    EXPECT_EQ(dbgsrv_close(srv), 0);
}

TEST_F(PipeShell, TcpServerAndClient) {
    Watchdog dog(60);
    uint32_t port = 0;
    dbgsrv_t* srv = dbgsrv_open_tcp("127.0.0.1", &port);
    ASSERT_NE(srv, nullptr);
    ASSERT_NE(port, 0u);
    char buf[256];
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(dbgcli_exec_cmd(url.c_str(), "echo hi", buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "hi");
    EXPECT_EQ(dbgsrv_close(srv), 0);
    EXPECT_EQ(dbgcli_exec_cmd(url.c_str(), "echo hi", buf, sizeof buf), -1);
}

// What a new connection to the loopback port answers to the lines, sent
// one after the other, each answer up to its zero byte; a server that
// closes the connection answers nothing more.
std::string talk(uint32_t port, const std::vector<std::string>& lines) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    bool open = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    for (const std::string& line : lines) {
        open = open && send(fd, line.c_str(), line.size() + 1, MSG_NOSIGNAL) == static_cast<ssize_t>(line.size() + 1);
        for (char c = 1; open && c != '\0';) {
            open = recv(fd, &c, 1, 0) == 1;
            if (open) out.push_back(c);
        }
    }
    close(fd);
    return out;
}

int lookup_fails(const os_ipaddr_t*, const os_ipaddr_t*, uint32_t*, pl_err_t* err) {
    PL_ERR_SET(err, VERR_NOT_FOUND, "no owner");
    return -1;
}

int lookup_nobody(const os_ipaddr_t*, const os_ipaddr_t*, uint32_t* uid, pl_err_t*) {
    *uid = 65534;
    return 0;
}

// A listener that is not the daemon's: it takes one connection and keeps
// what it receives, up to the first zero byte or the client's close; then
// it closes the connection.
struct FakeListener {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint32_t port = 0;
    std::string received;
    std::thread thread;
    FakeListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            const int c = accept(fd, nullptr, nullptr);
            char buf[256];
            for (ssize_t n; c >= 0 && received.find('\0') == std::string::npos &&
                            (n = recv(c, buf, sizeof buf, 0)) > 0;)
                received.append(buf, static_cast<size_t>(n));
            if (c >= 0) close(c);
        });
    }
    ~FakeListener() {
        if (thread.joinable()) thread.join();
        close(fd);
    }
};

// The client sends nothing, not even its login, to a port held by another
// account than root or the owner of its configuration file (here: this
// test's own account); a listener of that account gets the login.
TEST_F(PipeShell, ClientSendsNothingToAListenerOfAnotherAccount) {
    Watchdog dog(60);
    dbgcli_set_login("adm", "secret_pw");
    const struct {
        os_tcp_owner_fn lookup;
        std::string received;
        const char* told;
    } cases[] = {
        {lookup_nobody, "", " is held by uid 65534"},
        {lookup_fails, "", "cannot be found"},
        {nullptr, std::string("login adm secret_pw\0", 20), "no answer from the debug shell"},
    };
    for (const auto& c : cases) {
        FakeListener fake;
        ASSERT_NE(fake.port, 0u);
        os_tcp_owner_set_lookup(c.lookup);
        const std::string url = "tcp://127.0.0.1:" + std::to_string(fake.port);
        char buf[64] = "x";
        testing::internal::CaptureStderr();
        EXPECT_EQ(dbgcli_exec_cmd(url.c_str(), "echo hi", buf, sizeof buf), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        os_tcp_owner_set_lookup(nullptr);
        EXPECT_EQ(dbgcli_status(), DBGCLI_UNREACHED);
        EXPECT_NE(err.find(c.told), std::string::npos) << err;
        fake.thread.join();
        EXPECT_EQ(fake.received, c.received);
    }
    dbgcli_set_login(nullptr, nullptr);
}

TEST_F(PipeShell, TcpLoginsAndPeerOwners) {
    Watchdog dog(120);
    uint32_t port = 0;
    dbgsrv_t* srv = dbgsrv_open_tcp("127.0.0.1", &port);
    ASSERT_NE(srv, nullptr);
    const std::string hi("hi\r\n\0", 5), refused("login failed\0", 13);
    // Protected mode: the test's own account is served; another owner, or
    // none found, gets the refusal of a failed login and the close.
    const struct {
        os_tcp_owner_fn lookup;
        std::string answer;
    } owners[] = {{nullptr, hi + hi}, {lookup_nobody, refused}, {lookup_fails, refused}};
    for (const auto& o : owners) {
        os_tcp_owner_set_lookup(o.lookup);
        EXPECT_EQ(talk(port, {"echo hi", "echo hi"}), o.answer);
    }
    // With credentials the owner does not matter, and loopback peers log in
    // first: nothing runs before the login line.
    debug_shell_server_set_auth(nullptr, "adm", "pw");
    os_tcp_owner_set_lookup(lookup_nobody);
    EXPECT_EQ(talk(port, {"echo hi", "echo hi"}), refused);
    EXPECT_EQ(talk(port, {"login adm pw", "echo hi"}), std::string("login ok\0", 9) + hi);
    os_tcp_owner_set_lookup(nullptr);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    const struct {
        const char* user;
        const char* pwd;
        int result;
        const char* reply;
        int status;
    } clients[] = {
        {"adm", "pw", 2, "hi", DBGCLI_OK},
        {"adm", "px", -1, "", DBGCLI_LOGIN},
        {nullptr, nullptr, -1, "", DBGCLI_LOGIN},  // the greeting is taken for the login line
    };
    for (const auto& c : clients) {
        dbgcli_set_login(c.user, c.pwd);
        char buf[256] = "x";
        EXPECT_EQ(dbgcli_exec_cmd(url.c_str(), "echo hi", buf, sizeof buf), c.result) << (c.pwd ? c.pwd : "none");
        EXPECT_STREQ(buf, c.reply);
        EXPECT_EQ(dbgcli_status(), c.status) << (c.pwd ? c.pwd : "none");
    }
    dbgcli_set_login(nullptr, nullptr);
    debug_shell_server_set_auth(nullptr, nullptr, nullptr);
    EXPECT_EQ(dbgsrv_close(srv), 0);
}

// What a new connection to the loopback port answers to the bytes: with
// close_after, the client then closes its sending side and reads to the
// end; else it reads up to the first zero byte within wait_s seconds.
std::string talk_bytes(uint32_t port, const std::string& bytes, bool close_after, int wait_s) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{wait_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        if (close_after) shutdown(fd, SHUT_WR);
        char c;
        while (recv(fd, &c, 1, 0) == 1) {
            out.push_back(c);
            if (!close_after && c == '\0') break;
        }
    }
    close(fd);
    return out;
}

// Every login line gets its answer at once, also a line end alone (with a
// "\r" before it, which leaves an empty line): the client that closes its
// side after it, and the one that waits for the answer (well within the
// login's 10 s).
TEST_F(PipeShell, EveryLoginLineIsAnswered) {
    Watchdog dog(120);
    uint32_t port = 0;
    dbgsrv_t* srv = dbgsrv_open_tcp("127.0.0.1", &port);
    ASSERT_NE(srv, nullptr);
    debug_shell_server_set_auth(nullptr, "adm", "pw");
    const std::string refused("login failed\0", 13), ok("login ok\0", 9);
    const struct {
        std::string line;
        std::string answer;
    } cases[] = {
        {"\r\n", refused},
        {std::string("\r\0", 2), refused},
        {"\r\r\n", refused},
        {"\n", refused},
        {std::string("\0", 1), refused},
        {"login adm px\r\n", refused},
        {"login adm pw\r\n", ok},
    };
    for (const auto& c : cases) {
        for (const bool close_after : {true, false})
            EXPECT_EQ(talk_bytes(port, c.line, close_after, 5), c.answer)
                << text_oracle::to_hex(c.line) << " close_after=" << close_after;
    }
    debug_shell_server_set_auth(nullptr, nullptr, nullptr);
    EXPECT_EQ(dbgsrv_close(srv), 0);
}

int lookup_root(const os_ipaddr_t*, const os_ipaddr_t*, uint32_t* uid, pl_err_t*) {
    *uid = 0;
    return 0;
}

// A connection that the doors hold before its login is shut down when
// another connection takes its place (root's, at the other door), and only
// then; one that has passed its login is not held any more.
TEST(DbgAdmit, APlaceTakenShutsTheHeldConnectionDown) {
    sd_conf conf{};
    conf.max_unauth_clients = 1;
    dbg_admit_set_conf(&conf);
    sd_admit_reset(nullptr);
    const os_ipaddr_t peer = socket_test::addr_of("127.0.0.1", 1);
    socket_test::Sock held, held_client, other, other_client;
    ASSERT_TRUE(socket_test::loopback_pair(&held, &held_client));
    ASSERT_TRUE(socket_test::loopback_pair(&other, &other_client));
    net_ctx_t nc{};
    nc.type = NET_TCP_TYPE;
    nc.sock = held.h;
    const auto eof = [](const socket_test::Sock& s, int ms) {
        pollfd p = {static_cast<int>(s.h - 1), POLLIN, 0};
        char c;
        return poll(&p, 1, ms) == 1 && recv(p.fd, &c, 1, MSG_DONTWAIT) == 0;
    };
    os_tcp_owner_set_lookup(lookup_nobody);
    uint64_t first = 0, second = 0;
    ASSERT_EQ(dbg_admit_take(SD_ADMIT_DOOR_WEB, held.h, &peer, &first), 1);
    dbg_admit_hold(first, &nc, "127.0.0.1");
    EXPECT_EQ(dbg_admit_take(SD_ADMIT_DOOR_SHELL, other.h, &peer, &second), 0) << "the table is full";
    EXPECT_FALSE(eof(held_client, 0));
    os_tcp_owner_set_lookup(lookup_root);
    ASSERT_EQ(dbg_admit_take(SD_ADMIT_DOOR_SHELL, other.h, &peer, &second), 1);
    EXPECT_TRUE(eof(held_client, 10000)) << "root took its place";
    EXPECT_NE(net_req_stop_get(&nc), 0);
    dbg_admit_passed(first);  // given away already: nothing changes
    // Root's own login passes: its place is free, and a new connection of
    // nobody's is held again.
    dbg_admit_passed(second);
    os_tcp_owner_set_lookup(lookup_nobody);
    EXPECT_EQ(dbg_admit_take(SD_ADMIT_DOOR_WEB, other.h, &peer, &second), 1);
    dbg_admit_passed(second);
    os_tcp_owner_set_lookup(nullptr);
    dbg_admit_set_conf(nullptr);
    sd_admit_tick(1);
}

// Memory that runs out while a door admits a connection and holds it
// (each allocation refused in turn, C++ ones by std::bad_alloc) refuses
// that connection, or leaves it unheld, and nothing more: no exception
// leaves the door for the listener's thread, and a refused connection
// holds no place.
TEST(DbgAdmit, MemoryShortRefusesThatConnectionOnly) {
    sd_conf conf{};
    conf.max_unauth_clients = 4;
    dbg_admit_set_conf(&conf);
    const os_ipaddr_t peer = socket_test::addr_of("127.0.0.1", 1);
    socket_test::Sock held, held_client;
    ASSERT_TRUE(socket_test::loopback_pair(&held, &held_client));
    net_ctx_t nc{};
    nc.type = NET_TCP_TYPE;
    nc.sock = held.h;
    sd_admit_who nobody{};
    snprintf(nobody.key, sizeof nobody.key, "uid=65534");
    os_tcp_owner_set_lookup(lookup_nobody);
    bool refused = false;
    int last = -1;
    for (long n = 1; n <= 60; ++n) {
        sd_admit_reset(nullptr);
        uint64_t ticket = 0;
        bool thrown = false;
        {
            alloc_hooks::FailAlloc fail(n, alloc_hooks::Reallocs::counted, alloc_hooks::News::counted);
            try {
                last = dbg_admit_take(SD_ADMIT_DOOR_SHELL, held.h, &peer, &ticket);
                if (last == 1) dbg_admit_hold(ticket, &nc, "127.0.0.1");
            } catch (...) {
                thrown = true;
            }
        }
        EXPECT_FALSE(thrown) << "an exception left the door; the allocation refused: " << n;
        refused = refused || last == 0;
        uint32_t client = 0, net = 0, all = 0;
        sd_admit_held(&nobody, &client, &net, &all);
        EXPECT_EQ(all, last == 1 ? 1u : 0u) << "the allocation refused: " << n;
        if (last == 1) dbg_admit_passed(ticket);
    }
    EXPECT_TRUE(refused) << "no allocation of the admission was refused";
    EXPECT_EQ(last, 1) << "the admission needs more allocations than the sweep refused";
    os_tcp_owner_set_lookup(nullptr);
    dbg_admit_set_conf(nullptr);
    sd_admit_reset(nullptr);
    sd_admit_tick(1);
}

// A port that no socket holds now.
uint32_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint32_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// The whole answer of the web console on the loopback port to a GET of
// target, up to the server's close: "" when it closed without one.
std::string http_get(uint32_t port, const char* target) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string head = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);  // the server reads to the end before it closes
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// Memory that runs out while a door admits a connection, on the
// listener's thread, or while the connection's own thread serves it before
// its login (each allocation refused in turn, the C++ ones of that thread
// by std::bad_alloc) refuses that connection, which then counts no more:
// no exception ends a thread (which would end the process), the door
// answers the next connection, and the one place before login is free
// again.
TEST(DbgAdmit, MemoryShortAtADoorRefusesThatConnectionOnly) {
    Watchdog dog(240);
    sd_conf conf{};
    conf.max_unauth_clients = 1;
    dbg_admit_set_conf(&conf);
    os_tcp_owner_set_lookup(lookup_nobody);
    sd_admit_who nobody{};
    snprintf(nobody.key, sizeof nobody.key, "uid=65534");
    const auto places_free = [&] {
        uint32_t client = 0, net = 0, all = 0;
        for (int i = 0; i < 6000; ++i) {
            sd_admit_held(&nobody, &client, &net, &all);
            if (all == 0) return true;
            os_msleep(10);
        }
        return false;
    };
    const struct {
        bool web;
        const char* threads;  // whose C++ allocations are refused
    } cases[] = {
        {true, "listen"},
        {true, "http_cli"},
        {false, "listen"},
        {false, "netsh_srv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.web ? "the web console, " : "the debug shell, ") + c.threads);
        bool refused = false;
        bool reached_all = false;
        for (long n = 1; n <= 100 && !reached_all; ++n) {
            // A door opened afresh: its first connection finds its lists
            // empty.
            sd_admit_reset(nullptr);
            uint32_t port = 0;
            dbgsrv_t* shell = nullptr;
            if (c.web) {
                port = free_port();
                ASSERT_EQ(debug_http_server_init("127.0.0.1", static_cast<int>(port)), 0);
            } else {
                shell = dbgsrv_open_tcp("127.0.0.1", &port);
                ASSERT_NE(shell, nullptr);
            }
            // An answer: the console's 403 or the shell's "login failed"
            // (the peer's account, nobody, is not served); none when the
            // connection was refused.
            const auto ask = [&] { return c.web ? http_get(port, "/favicon.ico") : talk(port, {"echo hi"}); };
            {
                alloc_hooks::FailAlloc fail(n, alloc_hooks::Reallocs::counted);
                fail.count_news_of_threads(c.threads);
                ask();
                reached_all = !fail.refused();
            }
            refused = refused || !reached_all;
            EXPECT_TRUE(places_free()) << "a place is held; the allocation refused: " << n;
            EXPECT_NE(ask(), "") << "the allocation refused: " << n;
            EXPECT_TRUE(places_free());
            if (c.web) dbg_http_server_stop();
            else dbgsrv_close(shell);
        }
        EXPECT_TRUE(refused) << "no allocation was refused";
        EXPECT_TRUE(reached_all) << "the connection needs more allocations than the sweep refused";
    }
    os_tcp_owner_set_lookup(nullptr);
    dbg_admit_set_conf(nullptr);
    sd_admit_reset(nullptr);
    sd_admit_tick(1);
}

// ---- the doors under refused allocations ---------------------------------------------------

// Drops the logger's lines while it lives, through a hook that allocates
// nothing: the threads under test log what was refused to them.
class LogDropped {
public:
    LogDropped() {
        log2_ctx_t* ctx = log2_get_ctx(nullptr);
        const int entered = log2_ctl_enter(ctx);
        saved_info_ = ctx->hook_info;
        saved_err_ = ctx->hook_err;
        saved_console_ = ctx->console_on.load();
        ctx->hook_info = drop;
        ctx->hook_err = drop;
        ctx->console_on = 0;
        log2_ctl_leave(ctx, entered);
    }
    ~LogDropped() {
        log2_ctx_t* ctx = log2_get_ctx(nullptr);
        const int entered = log2_ctl_enter(ctx);
        ctx->hook_info = saved_info_;
        ctx->hook_err = saved_err_;
        ctx->console_on = saved_console_;
        log2_ctl_leave(ctx, entered);
    }
    LogDropped(const LogDropped&) = delete;
    LogDropped& operator=(const LogDropped&) = delete;

private:
    static void drop(int, const char*, const char*, int) {}
    log2_out_hook_t saved_info_ = nullptr;
    log2_out_hook_t saved_err_ = nullptr;
    uint8_t saved_console_ = 1;
};

// The process's malloc refuses one in kRefuseEvery allocations of the
// doors' own threads (every thread that registered a name: the listener,
// each connection's thread), by their code or any library they call, C++
// allocations included, while g_door_refusing is set. The tests' clients
// (threads without a registered name) are left alone.
constexpr unsigned kRefuseEvery = 20;
// What the process may hold afterwards over what it held before the load.
constexpr size_t kHeldSlack = 256 << 10;
std::atomic<bool> g_door_refusing{false};
std::atomic<uint64_t> g_door_refusals{0};
std::atomic<unsigned> g_door_seeds{1};

bool draw_in_doors() {
    if (!g_door_refusing.load(std::memory_order_relaxed)) return false;
    thread_local uint32_t draw = 0;
    if (draw == 0) draw = g_door_seeds.fetch_add(1) * 2654435761u | 1u;
    draw ^= draw << 13;
    draw ^= draw >> 17;
    draw ^= draw << 5;
    if (draw % kRefuseEvery != 0) return false;
    g_door_refusals.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Asked inside malloc on every thread, those in their start included: a
// thread draws once it has registered its name.
KX_TEST_NO_TSAN bool refuse_in_doors(size_t) { return os_thread_name_registered() && draw_in_doors(); }

int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

// One client's conversation at a door: sent as it stands, then read up to
// the server's close (want_close) or up to as many NUL-ended replies as
// replies. kAnswered when everything came, kClosed when the server closed
// first, kSilent when a reply did not come within 30 s and the connection
// stayed open.
enum class talk_end { answered, closed, silent };

talk_end converse(uint32_t port, const std::string& sent, int replies, std::string* got) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    got->clear();
    talk_end end = talk_end::closed;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size())) {
        if (replies == 0) shutdown(fd, SHUT_WR);  // an HTTP request: read up to the server's close
        for (;;) {
            char c;
            const ssize_t n = recv(fd, &c, 1, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                end = talk_end::silent;
                break;
            }
            if (n <= 0) {
                end = replies == 0 && !got->empty() ? talk_end::answered : talk_end::closed;
                break;
            }
            got->push_back(c);
            if (replies > 0 && c == '\0' && --replies == 0) {
                end = talk_end::answered;
                break;
            }
        }
    }
    close(fd);
    return end;
}

// The doors (the debug shell on TCP, the web console) while one in
// kRefuseEvery of their threads' allocations is refused at random and
// clients log in and ask, four at a time: every connection is answered or
// closed, none is left waiting; the door lives; once memory is served
// again its descriptors and what the process holds come back to where
// they were, and a login is served.
TEST(DbgDoors, RefusedAllocationsCostTheirConnectionsOnly) {
    Watchdog dog(300);
    libsh_init(nullptr);
    const std::string shell_login = std::string("login adm pw") + '\0' + "echo hi" + '\0';
    const std::string shell_answer = std::string("login ok\0hi\r\n\0", 14);
    const std::string web_login = "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YWRtOnB3\r\n\r\n";
    for (const bool web : {false, true}) {
        SCOPED_TRACE(web ? "the web console" : "the debug shell");
        LogDropped quiet;
        // Logins go through a user store with its failed-login table, as
        // the daemon's do.
        libpwd_conf_t pc{};
        pc.user = "adm";
        pc.passwd = "pw";
        pc.login_fail_count = 5;
        libpwd_ctx_t* store = libpwd_init(&pc);
        ASSERT_NE(store, nullptr);
        uint32_t port = 0;
        dbgsrv_t* shell = nullptr;
        if (web) {
            const debug_http_conf conf = {store, "T", "adm", "pw", "kx>"};
            debug_http_server_set_conf(&conf);
            port = free_port();
            ASSERT_EQ(debug_http_server_init("127.0.0.1", static_cast<int>(port)), 0);
        } else {
            debug_shell_server_set_auth(store, "adm", "pw");
            shell = dbgsrv_open_tcp("127.0.0.1", &port);
            ASSERT_NE(shell, nullptr);
        }
        const auto ask = [&](std::string* got) {
            return web ? converse(port, web_login, 0, got) : converse(port, shell_login, 2, got);
        };
        const auto served = [&](const std::string& got) {
            return web ? got.rfind("HTTP/1.1 200", 0) == 0 : got == shell_answer;
        };
        // The door's descriptors with no connection; what the first login
        // sets up for good is there before the count of the bytes held.
        const int fds0 = open_descriptors();
        std::string got;
        ASSERT_EQ(ask(&got), talk_end::answered);
        ASSERT_TRUE(served(got)) << got;
        const size_t held0 = allocated_now();
        mem_acct_set_refuser(refuse_in_doors);
        g_door_refusals = 0;
        g_door_refusing = true;
        std::atomic<int> silent{0}, answered{0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<std::thread> clients;
        for (int i = 0; i < 4; ++i)
            clients.emplace_back([&] {
                std::string out;
                while (std::chrono::steady_clock::now() < until) {
                    const talk_end end = ask(&out);
                    if (end == talk_end::silent) silent++;
                    if (end == talk_end::answered) answered++;
                }
            });
        for (std::thread& t : clients) t.join();
        g_door_refusing = false;
        mem_acct_set_refuser(nullptr);
        EXPECT_EQ(silent.load(), 0) << "connections left waiting";
        EXPECT_GT(g_door_refusals.load(), 0u) << "nothing was refused";
        EXPECT_GT(answered.load(), 0) << "nothing was served meanwhile";
        // The connections' threads end on their own after their clients.
        int fds = open_descriptors();
        for (int i = 0; i < 6000 && fds > fds0; ++i, fds = open_descriptors()) os_msleep(10);
        EXPECT_EQ(fds, fds0) << "descriptors left";
        size_t held = allocated_now();
        for (int i = 0; i < 6000 && held > held0 + kHeldSlack; ++i, held = allocated_now()) os_msleep(10);
        EXPECT_LE(held, held0 + kHeldSlack) << "bytes more held: " << held - held0;
        ASSERT_EQ(ask(&got), talk_end::answered);
        EXPECT_TRUE(served(got)) << got;
        if (web) {
            dbg_http_server_stop();
            debug_http_server_set_auth(nullptr, nullptr, nullptr);
        } else {
            EXPECT_EQ(dbgsrv_close(shell), 0);
            debug_shell_server_set_auth(nullptr, nullptr, nullptr);
        }
        libpwd_exit(store);
    }
}

// A door whose addresses reach beyond loopback is said in one warning line
// by the check of the settings (the start's and -p's alike, before the
// door listens), naming those addresses as written and the plain text; on
// loopback, or with the default (loopback) list, nothing. The listeners
// themselves say nothing of it, so that a start says it once.
TEST_F(PipeShell, DoorsBeyondLoopbackWarnOnce) {
    Watchdog dog(60);
    const struct {
        const char* addrs;
        const char* named;  // the addresses the line names, NULL: no line
    } cases[] = {
        {"", nullptr},
        {"127.0.0.1", nullptr},
        {"127.0.0.2,127.0.0.1", nullptr},
        {"0.0.0.0", "listens on 0.0.0.0, beyond this machine"},
        {"::1", nullptr},
        {"::", "listens on ::, beyond this machine"},
        {"127.0.0.1, 192.0.2.5, ::ffff:127.0.0.1, fe80::1%lo", "listens on 192.0.2.5, fe80::1%lo, beyond this machine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addrs);
        for (const auto& door : {std::pair<const char*, const char*>{"the debug shell", "debug:shell_server_addr"},
                                 {"the web console", "debug:http_server_addr"}}) {
            LogCapture log;
            dbg_admit_warn_network(c.addrs, door.first, door.second);
            EXPECT_EQ(log.count(std::string(door.first) + " listens on "), c.named ? 1u : 0u) << log.text();
            if (c.named) {
                EXPECT_TRUE(log.contains(std::string(door.first) + " " + c.named)) << log.text();
                const std::string plain = ": its login and commands cross the network in plain text; keep ";
                EXPECT_TRUE(log.contains(plain + door.second + " on 127.0.0.1")) << log.text();
            }
        }
    }
    LogCapture log;
    uint32_t port = 0;
    dbgsrv_t* srv = dbgsrv_open_tcp("0.0.0.0", &port);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(dbgsrv_close(srv), 0);
    ASSERT_EQ(debug_http_server_init("0.0.0.0", static_cast<int>(free_port())), 0) << log.text();
    dbg_http_server_stop();
    EXPECT_FALSE(log.contains("listens on")) << log.text();
}

}  // namespace
