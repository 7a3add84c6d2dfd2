// The client's configuration: the files it writes are read back by Python's
// configparser (as plain UTF-8, without a byte order mark), their
// modes by os.stat; saved-session references expand to the URLs the
// sessions name, and no log line holds a session's password.
#include "libkxcli/kx_conf.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_url.h"
#include "support/alloc_hooks.h"
#include "support/env_scope.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

using text_oracle::read_file;
using text_oracle::write_file;

constexpr const char* kPassword = "s3cr3t-Pw";

// Opens of one file of a folder, as inotify reports them.
class OpenWatch {
public:
    OpenWatch(const std::string& dir, const std::string& name) : name_(name) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0);
    }
    ~OpenWatch() { close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    // The opens since the last call (the events are queued by the open
    // itself, before it returns).
    int count() {
        int n = 0;
        alignas(inotify_event) char buf[4096];
        for (ssize_t got; (got = read(fd_, buf, sizeof buf)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len && name_ == e->name) n++;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return n;
    }

private:
    int fd_ = -1;
    std::string name_;
};

class KxConf : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        kx_set_conf_env(dir().c_str());
    }
    std::string dir() const { return dir_.path().string(); }
    std::string ini() const { return (dir_.path() / "kx_client.ini").string(); }
    // Python's reading of the client INI: "section.key=value" lines of the
    // sections asked for.
    std::string py_read(const std::string& expr) const {
        std::string out;
        EXPECT_TRUE(text_oracle::run_python("import configparser, os, stat\n"
                                            "c = configparser.ConfigParser(interpolation=None)\n"
                                            "c.read('" + ini() + "', encoding='utf-8')\n"
                                            "print((" + expr + "))\n",
                                            "", &out));
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::string mode() const { return py_read("oct(stat.S_IMODE(os.stat('" + ini() + "').st_mode))"); }
    // A session written with the library's own writer.
    static kx_conf_client_info_t kxp(const char* name, const char* host, const char* port, const char* user,
                                     const char* pwd) {
        kx_conf_client_info_t info{};
        info.prot = KX_CONF_PROT_KXP;
        strcpy(info.name, name);
        strcpy(info.host, host);
        strcpy(info.port, port);
        strcpy(info.user, user);
        strcpy(info.pwd, pwd);
        strcpy(info.bs, "2M");
        strcpy(info.fmod, "644");
        strcpy(info.dmod, "755");
        return info;
    }
    // The time-outs a device open adds to "/d".
    static std::string timeouts() {
        char url[PL_URL_MAX] = "/d";
        kx_conf_url_add_timeouts(url);
        return url;
    }
    // Whether ok() comes true within 10 s (asked every 10 ms).
    static bool eventually(const std::function<bool()>& ok) {
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
            if (ok()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string resolve(const std::string& path, pl_err_t* err = nullptr) const {
        pl_err_t local{};
        char out[PL_URL_MAX];
        const int r = kx_conf_resolve_url(path.c_str(), out, err ? err : &local);
        return r == 0 ? std::string(out) : "<" + std::to_string(r) + ">";
    }
    text_oracle::TempDir dir_;
};

// Choosing the folder writes nothing: a missing or empty file reads as the
// session "localhost" alone. A client program's first saved setting makes
// the file, private, with that session beside the setting.
TEST_F(KxConf, NothingIsWrittenUntilASettingIsSaved) {
    EXPECT_FALSE(std::filesystem::exists(ini()));
    EXPECT_EQ(resolve("///localhost/etc/hosts"), "/etc/hosts");
    write_file(ini(), "");
    EXPECT_EQ(resolve("///localhost/etc/hosts"), "/etc/hosts");
    EXPECT_EQ(read_file(ini()), "");
    std::filesystem::remove(ini());
    // The proxy file is named for the network layer.
    EXPECT_EQ(std::string(getenv("KX_PROXY_FILE")), dir() + "/kx_proxy.ini");
    ASSERT_EQ(kx_conf_set_int("read_timeout", 20), 0);
    EXPECT_EQ(py_read("c.sections(), c['session/localhost']['prot'], c['conf']['read_timeout']"),
              "(['session/localhost', 'conf'], 'loc', '20')");
    EXPECT_EQ(mode(), "0o600");
    EXPECT_NE(read_file(ini()).substr(0, 3), "\xEF\xBB\xBF");
    // An existing file is left as it is.
    write_file(ini(), "[conf]\nread_timeout=20\n");
    kx_set_conf_env(dir().c_str());
    EXPECT_EQ(read_file(ini()), "[conf]\nread_timeout=20\n");
    EXPECT_EQ(kx_conf_get_int("read_timeout"), 20);
}

// Device opens add the time-outs: the file is read once (inotify sees it
// opened), and again at the first use after it changed (in place to a text
// of the same length, replaced by a rename, removed). A read within 100 ms
// of the file's change is used once: the next use reads it again.
TEST_F(KxConf, TheFileIsReadOnceAndAgainWhenItChanges) {
    const auto with = [](int read_timeout) {
        return "/d?connect_timeout=6&read_timeout=" + std::to_string(read_timeout) + "&write_timeout=8";
    };
    OpenWatch opened(dir(), "kx_client.ini");
    write_file(ini(), "[conf]\nread_timeout=20\n");
    opened.count();
    EXPECT_EQ(timeouts(), with(20));
    EXPECT_EQ(opened.count(), 1);
    ASSERT_TRUE(eventually([&] {
        timeouts();
        return opened.count() == 0;
    }));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(timeouts(), with(20));
    EXPECT_EQ(opened.count(), 0);
    write_file(ini(), "[conf]\nread_timeout=30\n");
    opened.count();
    EXPECT_EQ(timeouts(), with(30));
    EXPECT_EQ(opened.count(), 1);
    ASSERT_TRUE(eventually([&] {
        timeouts();
        return opened.count() == 0;
    }));
    write_file(ini() + ".new", "[conf]\nread_timeout=40\n");
    std::filesystem::rename(ini() + ".new", ini());
    opened.count();
    EXPECT_EQ(timeouts(), with(40));
    EXPECT_EQ(opened.count(), 1);
    std::filesystem::remove(ini());
    EXPECT_EQ(timeouts(), with(15));
    EXPECT_EQ(resolve("///localhost/etc/hosts"), "/etc/hosts");
    EXPECT_EQ(opened.count(), 0);
}

// Allocations refused one after another while the file is read: a device
// open's time-outs are the file's or the defaults (one the URL cannot take
// then is left to the driver's default), a session's read fails with -8
// "conf_load [...] failed" or succeeds; the process lives on.
TEST_F(KxConf, RefusedAllocationsEndNoUseOfTheFile) {
    const std::string text = "[conf]\nread_timeout=20\n[session/srv]\nprot=kxp\nip=h\n";
    int defaults = 0;
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        write_file(ini(), text);  // changed: read at the next use
        alloc_hooks::FailAlloc hooks(nth);
        const std::string url = timeouts();
        const bool reached = alloc_hooks::detail::g_pass.load() < 0;
        hooks.disarm();
        const bool from_file = url.find("read_timeout=20") != std::string::npos;
        const bool fallback = url.find("read_timeout=15") != std::string::npos;
        EXPECT_TRUE(from_file || (reached && (fallback || url.find("read_timeout") == std::string::npos))) << url;
        defaults += fallback;
        if (!reached) break;
    }
    EXPECT_GT(defaults, 0);
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        write_file(ini(), text);
        kx_conf_client_info_t info{};
        pl_err_t err{};
        alloc_hooks::FailAlloc hooks(nth);
        const int r = kx_conf_client_get_info("srv", &info, &err);
        const bool reached = alloc_hooks::detail::g_pass.load() < 0;
        hooks.disarm();
        if (r != 0) {
            EXPECT_TRUE(reached);
            EXPECT_EQ(err.eno, VERR_NO_MEMORY);
            EXPECT_EQ(std::string(pl_err_msg(&err)), "conf_load [" + ini() + "] failed");
        } else {
            EXPECT_STREQ(info.host, "h");
        }
        if (!reached) break;
    }
}

TEST_F(KxConf, ReferencesExpandToTheirSessions) {
    kx_conf_client_info_t srv = kxp("srv", "fe80__1", "6688", "u", "p");
    ASSERT_EQ(kx_conf_client_set_info(&srv), 0);
    kx_conf_client_info_t def = kxp("def", "10.0.0.1", "KXP_DEF_PORT", "", "p");
    def.use_ssl = 1;
    ASSERT_EQ(kx_conf_client_set_info(&def), 0);
    kx_conf_client_info_t px = kxp("px", "h", "", "u", "");
    strcpy(px.proxy, "corp proxy");
    strcpy(px.cert_sha256, "ab:cd");
    ASSERT_EQ(kx_conf_client_set_info(&px), 0);
    kx_conf_client_info_t net{};
    net.prot = KX_CONF_PROT_NET;
    strcpy(net.name, "pipe");
    ASSERT_EQ(kx_conf_client_set_info(&net), 0);
    struct Case {
        const char* path;
        const char* url;
    } cases[] = {
        {"///localhost/etc/hosts", "/etc/hosts"},
        {"///localhost/d/f?sector_size=4096", "/d/f?sector_size=4096"},
        {"///srv/d/f?x=1", "kxp://u:p@[fe80::1]:6688/d/f?x=1"},
        {"///srv", "kxp://u:p@[fe80::1]:6688/"},
        {"///def/disk", "kxps://10.0.0.1/disk"},
        {"///px/a?vol_idx=1", "kxp://u@h/a?proxy=corp%20proxy&cert_sha256=ab:cd&vol_idx=1"},
        {"///pipe/x", "net://pipe/x"},
        {" \"\\\\\\srv\\d\" ", "kxp://u:p@[fe80::1]:6688/d"},
        {"/plain/path?x=1", "/plain/path?x=1"},
        {"  'C:\\dir\\f'  ", "C:/dir/f"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve(c.path), c.url) << c.path;
    char url[PL_URL_MAX] = "/etc/hosts";
    EXPECT_EQ(kx_conf_url_add_timeouts(url), 0);
    EXPECT_STREQ(url, "/etc/hosts?connect_timeout=6&read_timeout=15&write_timeout=8");
    // Python reads the sessions as written; the password is in plain text.
    EXPECT_EQ(py_read("[(k, c['session/srv'][k]) for k in ('prot', 'use_ssl', 'ip', 'port', 'user', 'pwd')]"),
              "[('prot', 'kxp'), ('use_ssl', '0'), ('ip', 'fe80__1'), ('port', '6688'), ('user', 'u'), ('pwd', 'p')]");
    EXPECT_EQ(py_read("c['session/pipe']['prot'], 'ip' in c['session/pipe']"), "('net', False)");
}

TEST_F(KxConf, SessionsThatCannotBeUsedAreRefused) {
    write_file(ini(), "[session/odd]\nprot=ftp\n[session/noip]\nprot=kxp\n");
    struct Case {
        const char* path;
        const char* msg;
    } cases[] = {
        {"///nope/x", "'nope' does not exist"},
        {"///odd/x", "Unsupported protocol [ftp]"},
        {"///noip/x", "Failed to get ip"},
    };
    for (const Case& c : cases) {
        pl_err_t err{};
        EXPECT_EQ(resolve(c.path, &err), "<-1>") << c.path;
        EXPECT_EQ(err.eno, VERR_GENERAL);
        EXPECT_STREQ(pl_err_msg(&err), c.msg);
    }
    // A missing file holds the session "localhost" alone; one that does not
    // load (a line too long) none.
    std::filesystem::remove(ini());
    pl_err_t err{};
    EXPECT_EQ(resolve("///srv/x", &err), "<-1>");
    EXPECT_STREQ(pl_err_msg(&err), "'srv' does not exist");
    write_file(ini(), "[session/srv]\nprot=" + std::string(1100, 'x') + "\n");
    EXPECT_EQ(resolve("///srv/x", &err), "<-1>");
    EXPECT_EQ(err.eno, VERR_GENERAL);
    EXPECT_EQ(std::string(pl_err_msg(&err)), "conf_load [" + ini() + "] failed");
}

// A login that a URL cannot carry would name another host or user: the
// expansion fails with -2 and the message names the field, never its value.
TEST_F(KxConf, LoginsAURLCannotCarryFailTheExpansion) {
    struct Case {
        const char* user;
        const char* pwd;
        const char* host;
        const char* port;
        const char* field;
    } cases[] = {
        {"a:b", "p", "h", "", "user"},       {"u", "p/evil.example", "h", "", "pwd"},
        {"u", "p?q", "h", "", "pwd"},        {"u", "p#q", "h", "", "pwd"},
        {"u\x01", "p", "h", "", "user"},     {"u", "a\\b", "h", "", "pwd"},
        {"u/x", "p", "h", "", "user"},       {"u", "p", "h@other", "", "ip"},
        {"u", "p", "h", "66/88", "port"},    {"u", "p", "h", "KXPS_DEF_PORTX", "port"},
        {"u", "p", "10.&.0.1", "", "ip"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        kx_conf_client_info_t info = kxp("bad", c.host, c.port, c.user, c.pwd);
        ASSERT_EQ(kx_conf_client_set_info(&info), 0);
        pl_err_t err{};
        EXPECT_EQ(resolve("///bad/x", &err), "<-1>") << c.user << " " << c.pwd;
        EXPECT_EQ(err.eno, VERR_INVALID_PARAMETER);
        EXPECT_EQ(std::string(pl_err_msg(&err)), std::string("session 'bad': its ") + c.field +
                                                      " cannot be written in a URL");
        char out[PL_URL_MAX] = "x";
        EXPECT_EQ(kx_conf_info_to_url(&info, out, sizeof out), -1);
        EXPECT_STREQ(out, "");
    }
    // An "@" in a password is carried: the authority ends at the last one.
    kx_conf_client_info_t at = kxp("at", "h", "", "u", "p@ss");
    ASSERT_EQ(kx_conf_client_set_info(&at), 0);
    EXPECT_EQ(resolve("///at/x"), "kxp://u:p@ss@h/x");
    EXPECT_EQ(log.text().find("p@ss"), std::string::npos);
    EXPECT_EQ(log.text().find("evil"), std::string::npos);
}

// The file is made private before a password goes into it, whatever mode
// it had; Python reads the password back.
TEST_F(KxConf, APasswordIsSavedOnlyIntoAPrivateFile) {
    write_file(ini(), "");
    ASSERT_EQ(chmod(ini().c_str(), 0644), 0);
    ASSERT_EQ(kx_conf_set_int("read_timeout", 30), 0);
    EXPECT_EQ(mode(), "0o644");
    LogCapture log;
    kx_conf_client_info_t info = kxp("srv", "127.0.0.1", "", "alice", kPassword);
    ASSERT_EQ(kx_conf_client_set_info(&info), 0);
    EXPECT_EQ(mode(), "0o600");
    EXPECT_EQ(py_read("c['session/srv']['pwd'], c['conf']['read_timeout']"), std::string("('") + kPassword + "', '30')");
    pl_err_t err{};
    char url[PL_URL_MAX];
    ASSERT_EQ(kx_conf_resolve_url("///srv/x", url, &err), 0);
    EXPECT_EQ(std::string(url), std::string("kxp://alice:") + kPassword + "@127.0.0.1/x");
    EXPECT_EQ(log.text().find(kPassword), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("kxp://alice@127.0.0.1/x"), std::string::npos) << log.text();
}

TEST_F(KxConf, SettingsAndTheCacheDirectory) {
    EnvScope cache("KX_CACHE", std::nullopt);
    EXPECT_EQ(kx_conf_get_int("connect_timeout"), 6);
    EXPECT_EQ(kx_conf_get_int("write_timeout"), 8);
    EXPECT_EQ(kx_conf_get_int("cache_dir"), 0);
    ASSERT_EQ(kx_conf_set_int("connect_timeout", 9), 0);
    ASSERT_EQ(kx_conf_set_str("cache_dir", "/var//tmp\\kx"), 0);
    EXPECT_EQ(kx_conf_get_int("connect_timeout"), 9);
    char text[4096];
    ASSERT_EQ(kx_conf_get_str("cache_dir", text, sizeof text), 0);
    EXPECT_STREQ(text, "/var/tmp/kx");  // KX_CACHE wins, as it was set; normalised
    ASSERT_EQ(kx_conf_get_cache_dir(text, sizeof text), 0);
    EXPECT_STREQ(text, "/var//tmp\\kx");
    unsetenv("KX_CACHE");
    ASSERT_EQ(kx_conf_get_str("cache_dir", text, sizeof text), 0);
    EXPECT_STREQ(text, "/var/tmp/kx");
    kx_set_conf_env(dir().c_str());
    EXPECT_STREQ(getenv("KX_CACHE"), "/var/tmp/kx");
    unsetenv("KX_CACHE");
    ASSERT_EQ(kx_conf_get_cache_dir(text, sizeof text), 0);
    EXPECT_TRUE(std::string(text).ends_with("/var/cache/")) << text;
    // The time-outs of the file; a key the URL has keeps its value.
    char url[PL_URL_MAX] = "kxp://h/x?read_timeout=3";
    kx_conf_url_add_timeouts(url);
    EXPECT_STREQ(url, "kxp://h/x?read_timeout=3&connect_timeout=9&write_timeout=8");
    EXPECT_EQ(py_read("dict(c['conf'])"), "{'connect_timeout': '9', 'cache_dir': '/var//tmp\\\\kx'}");
}

// Each daemon user has one component of its own below the cache directory,
// whatever its name holds; no two names share one.
TEST_F(KxConf, EachUserHasItsOwnCacheDirectory) {
    EnvScope cache("KX_CACHE", "/var/kx/");
    const struct {
        const char* user;
        const char* dir;
    } cases[] = {
        {"alice", "/var/kx/alice"},
        {"Al.ice_2-x", "/var/kx/Al.ice_2-x"},
        {"", "/var/kx/%"},
        {".", "/var/kx/%2E"},
        {"..", "/var/kx/%2E."},
        {"../root", "/var/kx/%2E.%2Froot"},
        {"a/b", "/var/kx/a%2Fb"},
        {"a%2Fb", "/var/kx/a%252Fb"},
        {"DOM\\u ser", "/var/kx/DOM%5Cu%20ser"},
        {"\xC3\xA9\n", "/var/kx/%C3%A9%0A"},
    };
    std::vector<std::string> seen;
    for (const auto& c : cases) {
        char dir[4096];
        ASSERT_EQ(kx_conf_get_user_cache_dir(c.user, dir, sizeof dir), 0) << c.user;
        EXPECT_STREQ(dir, c.dir) << c.user;
        seen.push_back(dir);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    // A component is at most 248 bytes (its mark is one too); a short
    // buffer is refused.
    char dir[4096];
    EXPECT_EQ(kx_conf_get_user_cache_dir(std::string(248, 'u').c_str(), dir, sizeof dir), 0);
    EXPECT_EQ(kx_conf_get_user_cache_dir(std::string(249, 'u').c_str(), dir, sizeof dir), -1);
    EXPECT_EQ(kx_conf_get_user_cache_dir(std::string(83, '/').c_str(), dir, sizeof dir), -1);
    EXPECT_STREQ(dir, "");
    EXPECT_EQ(kx_conf_get_user_cache_dir("alice", dir, 10), -1);
}

// A user's directory is the user's only when the mark beside it names it:
// no mark, another text, a link or an unreadable mark is not, and neither
// is a mark that is not the daemon's own (another account's, one that
// others can write, a second name), whatever it says.
TEST_F(KxConf, AUsersCacheDirectoryIsMarkedBesideIt) {
    char mark[4096];
    ASSERT_EQ(kx_conf_user_cache_mark("/var/kx/%2E.", mark, sizeof mark), 0);
    EXPECT_STREQ(mark, "/var/kx/.%2E..owner");
    ASSERT_EQ(kx_conf_user_cache_mark("/var/kx/alice/", mark, sizeof mark), 0);
    EXPECT_STREQ(mark, "/var/kx/.alice.owner");
    EXPECT_EQ(kx_conf_user_cache_mark("/var/kx/alice", mark, 12), -1);
    EXPECT_EQ(kx_conf_user_cache_mark("alice", mark, sizeof mark), -1);

    const std::string own = dir() + "/alice";
    const std::string at = dir() + "/.alice.owner";
    const struct {
        const char* text;  // nullptr: no mark
        int marked;
    } cases[] = {{nullptr, 0}, {"alice\n", 1}, {"alice", 0}, {"alice\nx", 0}, {"bob\n", 0}, {"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        std::filesystem::remove(at);
        if (c.text) write_file(at, c.text);
        EXPECT_EQ(kx_conf_user_cache_marked(own.c_str(), nullptr), c.marked);
    }
    const std::string elsewhere = dir() + "/elsewhere";
    const struct {
        const char* name;
        void (*plant)(const std::string& at, const std::string& elsewhere);
        const char* said;
        bool needs_root;
    } refused[] = {
        {"a link", [](const std::string& at, const std::string& e) { std::filesystem::create_symlink(e, at); },
         "it is a symbolic link", false},
        {"another account's mark",
         [](const std::string& at, const std::string&) {
             write_file(at, "alice\n");
             ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
         },
         "it is owned by uid 65534", true},
        {"a mark others can write",
         [](const std::string& at, const std::string&) {
             write_file(at, "alice\n");
             chmod(at.c_str(), 0666);
         },
         "it is writable by every account", false},
        {"a second name", [](const std::string& at, const std::string& e) { ASSERT_EQ(link(e.c_str(), at.c_str()), 0); },
         "it has another name", false},
    };
    write_file(elsewhere, "alice\n");
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        if (r.needs_root && geteuid() != 0) continue;
        std::filesystem::remove(at);
        r.plant(at, elsewhere);
        pl_err_t err{};
        EXPECT_EQ(kx_conf_user_cache_marked(own.c_str(), &err), -1);
        EXPECT_EQ(err.eno, VERR_ACCESS_DENIED);
        EXPECT_NE(std::string(err.emsg).find("[" + at + "] is refused: " + r.said), std::string::npos) << err.emsg;
    }
}

TEST_F(KxConf, SessionsAreListedCopiedAndRemoved) {
    write_file(ini(),
               "[session/localhost]\nprot=loc\n[session/network]\nprot=net\n[session/_Quick_Connection]\nprot=kxp\n"
               "ip=h\n[session/a]\nprot=kxp\nip=h\n[session/broken]\nprot=zz\n[conf]\nread_timeout=5\n");
    std::vector<std::string> seen;
    ASSERT_EQ(kx_conf_walk_item(
                  [](void* arg, const char* name, int prot) {
                      static_cast<std::vector<std::string>*>(arg)->push_back(std::string(name) + ":" +
                                                                             std::to_string(prot));
                  },
                  &seen),
              0);
    EXPECT_EQ(seen, (std::vector<std::string>{"localhost:2", "a:4"}));
    EXPECT_EQ(kx_conf_client_is_exist("a"), 1);
    ASSERT_EQ(kx_conf_client_copy_move("a", "b"), 0);
    EXPECT_EQ(kx_conf_client_is_exist("a"), 0);
    EXPECT_EQ(kx_conf_client_is_exist("b"), 1);
    ASSERT_EQ(kx_conf_client_del("b"), 0);
    EXPECT_EQ(kx_conf_client_is_exist("b"), 0);
    EXPECT_EQ(py_read("c.sections()"),
              "['session/localhost', 'session/network', 'session/_Quick_Connection', 'session/broken', 'conf']");
    kx_conf_client_info_t info{};
    pl_err_t err{};
    ASSERT_EQ(kx_conf_client_get_info("localhost", &info, &err), 0);
    EXPECT_EQ(info.prot, KX_CONF_PROT_LOC);
    char url[PL_URL_MAX] = "x";
    EXPECT_EQ(kx_conf_get_session_url("", url, &err), 0);
    EXPECT_STREQ(url, "");
    EXPECT_EQ(kx_conf_get_session_url("localhost", url, &err), 0);
    EXPECT_STREQ(url, "loc://");
    strcpy(url, "///localhost/tmp/x?a=1");
    EXPECT_EQ(kx_conf_resolve_url_inplace(url, &err), 0);
    EXPECT_STREQ(url, "/tmp/x?a=1");
}

}  // namespace
