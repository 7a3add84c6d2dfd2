// Proxy resolution (proxy URL, proxy file entry, "http_proxy") and the
// proxy file.
#include "libnet/proxy_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/file_test_util.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "support/env_scope.h"
#include "support/log_capture.h"

namespace {

class ProxyConf : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_.file("kx_proxy.ini");
        file_test::write_file(file_,
                              "[p_http]\nproto=http\nip=proxy.example\nport=3128\nuser=alice\npwd=616263\n"
                              "[p_socks4]\nproto=socks4\nip=10.1.2.3\nport=1080\nuser=\npwd=\n"
                              "[p_odd]\nproto=socks5\nip=h\nport=1\nuser=u\npwd=61626\n"
                              "[p_nothex]\nproto=socks5\nip=h\nport=1\nuser=u\npwd=zz\n"
                              "[p_ftp]\nproto=ftp\nip=h\nport=1\n"
                              "[p_noport]\nproto=http\nip=h\n");
    }
    file_test::TempDir dir_;
    std::string file_;
    LogCapture log_;
};

TEST_F(ProxyConf, Resolution) {
    struct {
        const char* proxy_url;
        const char* name;
        std::optional<std::string> env_file;
        std::optional<std::string> http_proxy;
        int rc;
        int eno;
        const char* msg;
        int id;
        const char* ip;
        int port;
        const char* user;
        const char* password;
    } cases[] = {
        {"", "", std::nullopt, std::nullopt, 1, 0, "", 0, "", 0, "", ""},
        {"", "", std::nullopt, "", 1, 0, "", 0, "", 0, "", ""},
        {"socks5://10.0.0.1", "", std::nullopt, std::nullopt, -1, -2, "proxy port is empty", 0, "", 0, "", ""},
        {"http://:80", "", std::nullopt, std::nullopt, -1, -2, "proxy ip is empty", 0, "", 0, "", ""},
        {"socks4://u:p@10.0.0.1:1080", "n", std::nullopt, "http://h:1", 0, 0, "", 2, "10.0.0.1", 1080, "u", "p"},
        {"not a url", "", std::nullopt, std::nullopt, -1, -2, "proxy url [not a url] invalid", 0, "", 0, "", ""},
        {"", "", std::nullopt, "https://p:1", -1, -2, "proxy protocol [https] Unsupported\n", 0, "", 0, "", ""},
        {"", "", std::nullopt, "http://bob:pw@cache.local:3128/", 0, 0, "", 1, "cache.local", 3128, "bob", "pw"},
        {"", "p_http", std::nullopt, std::nullopt, -1, -2, "%KX_ENV_PROXY_FILE% Is NULL", 0, "", 0, "", ""},
        {"", "p_http", "F", "http://h:1", 0, 0, "", 1, "proxy.example", 3128, "alice", "abc"},
        {"", "p_socks4", "F", std::nullopt, 0, 0, "", 2, "10.1.2.3", 1080, "", ""},
        {"", "missing", "F", std::nullopt, -1, -2, "proxy name [missing] does not exist", 0, "", 0, "", ""},
        {"", "p_odd", "F", std::nullopt, -1, -2, "proxy pwd [5 digits] invalid", 0, "", 0, "", ""},
        {"", "p_nothex", "F", std::nullopt, -1, -2, "proxy pwd [2 digits] invalid", 0, "", 0, "", ""},
        {"", "p_ftp", "F", std::nullopt, -1, -2, "proxy protocol [ftp] Unsupported\n", 0, "", 0, "", ""},
        {"", "p_noport", "F", std::nullopt, -1, -2, "proxy port is empty", 0, "", 0, "", ""},
        // A host is a name or an address: brackets hold an address, and a
        // backslash or blank in them names nothing.
        {"socks5://[2001:db8::1]:1080", "", std::nullopt, std::nullopt, 0, 0, "", 3, "2001:db8::1", 1080, "", ""},
        {"socks5://[2001:db8\\\\ ]:1080", "", std::nullopt, std::nullopt, -1, -2,
         "proxy ip [2001:db8// ] is not a host name or address", 0, "", 0, "", ""},
        {"", "", std::nullopt, "http://[a\tb]:8080", -1, -2, "proxy ip [a?b] is not a host name or address", 0, "",
         0, "", ""},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> env_file = c.env_file ? std::optional<std::string>(file_) : std::nullopt;
        EnvScope f(KX_PROXY_FILE_ENV, env_file);
        EnvScope h("http_proxy", c.http_proxy);
        proxy_conf_t p{};
        pl_err_t err{};
        EXPECT_EQ(c.rc, conf_proxy_get(c.proxy_url, c.name, &p, &err)) << c.proxy_url << c.name;
        EXPECT_EQ(c.eno, err.eno) << c.proxy_url << c.name;
        EXPECT_STREQ(c.msg, err.emsg) << c.proxy_url << c.name;
        EXPECT_EQ(c.id, p.id);
        EXPECT_STREQ(c.ip, p.ip);
        EXPECT_EQ(c.port, p.port);
        EXPECT_STREQ(c.user, p.user);
        EXPECT_STREQ(c.password, p.password);
    }
    EXPECT_FALSE(log_.contains("abc@")) << log_.text();
}

// An entry whose port no connect could use, whose host names nothing, or
// whose password a NUL byte would cut short, is refused rather than taken
// in part.
TEST_F(ProxyConf, EntryTakenWholeOrRefused) {
    const std::string file = dir_.file("odd.ini");
    file_test::write_file(file,
                          "[big]\nproto=socks4\nip=h\nport=70000\n"
                          "[neg]\nproto=http\nip=h\nport=-1\n"
                          "[text]\nproto=http\nip=h\nport=80abc\n"
                          "[zeros]\nproto=http\nip=h\nport=0008080\n"
                          "[top]\nproto=socks5\nip=h\nport=65535\n"
                          "[nul]\nproto=http\nip=h\nport=80\nuser=u\npwd=610062\n"
                          "[path]\nproto=http\nip=h/x\nport=80\n");
    EnvScope f(KX_PROXY_FILE_ENV, file);
    const struct {
        const char* name;
        int rc;
        const char* msg;
        int id;
        int port;
    } cases[] = {
        {"big", -1, "proxy port [70000] invalid", 0, 0},   {"neg", -1, "proxy port [-1] invalid", 0, 0},
        {"text", -1, "proxy port [80abc] invalid", 0, 0},  {"zeros", 0, "", PROXY_HTTP, 8080},
        {"top", 0, "", PROXY_SOCKS5, 65535},                {"nul", -1, "proxy pwd [6 digits] invalid", 0, 0},
        {"path", -1, "proxy ip [h/x] is not a host name or address", 0, 0},
    };
    for (const auto& c : cases) {
        proxy_conf_t p{};
        pl_err_t err{};
        EXPECT_EQ(c.rc, conf_proxy_get(nullptr, c.name, &p, &err)) << c.name;
        EXPECT_STREQ(c.msg, err.emsg) << c.name;
        EXPECT_EQ(c.rc == 0 ? 0 : VERR_INVALID_PARAMETER, err.eno) << c.name;
        EXPECT_EQ(c.port, p.port) << c.name;
        EXPECT_EQ(c.id, p.id) << c.name;
    }
}

TEST_F(ProxyConf, LoadGivesTheUrlText) {
    proxy_conf_t p{};
    char url[PL_URL_MAX];
    ASSERT_EQ(0, conf_proxy_load(file_.c_str(), "p_http", &p, url, nullptr));
    EXPECT_STREQ("http://alice:abc@proxy.example:3128", url);
    EXPECT_STREQ("http", p.proto);
    ASSERT_EQ(0, conf_proxy_load(file_.c_str(), "p_socks4", &p, url, nullptr));
    EXPECT_STREQ("socks4://10.1.2.3:1080", url);
    pl_err_t err{};
    EXPECT_EQ(-1, conf_proxy_load(dir_.file("none.ini").c_str(), "x", &p, url, &err));
    EXPECT_EQ(0, strncmp("conf_load [", err.emsg, 11));
}

TEST_F(ProxyConf, SaveCreatesAPrivateFile) {
    const std::string path = dir_.file("new_proxy.ini");
    proxy_conf_t p{};
    p.id = PROXY_SOCKS5;
    snprintf(p.ip, sizeof p.ip, "127.0.0.1");
    p.port = 1081;
    snprintf(p.user, sizeof p.user, "bob");
    snprintf(p.password, sizeof p.password, "P\xe4ss");
    ASSERT_EQ(0, conf_proxy_save(path.c_str(), "mine", &p));
    EXPECT_EQ(0600u, file_test::stat_of(path).st_mode & 07777);
    const std::string text = file_test::read_file(path);
    EXPECT_NE(std::string::npos, text.find("pwd")) << text;
    EXPECT_NE(std::string::npos, text.find("50e47373")) << text;
    EXPECT_EQ(std::string::npos, text.find("P\xe4ss"));
    proxy_conf_t back{};
    ASSERT_EQ(0, conf_proxy_load(path.c_str(), "mine", &back, nullptr, nullptr));
    EXPECT_EQ(PROXY_SOCKS5, back.id);
    EXPECT_STREQ("socks5", back.proto);
    EXPECT_STREQ("P\xe4ss", back.password);
    EXPECT_EQ(1081, back.port);
    // An existing file keeps its mode.
    chmod(file_.c_str(), 0640);
    ASSERT_EQ(0, conf_proxy_save(file_.c_str(), "mine", &p));
    EXPECT_EQ(0640u, file_test::stat_of(file_).st_mode & 07777);
    // A password whose hex text is over 255 characters is refused.
    memset(p.password, 'x', 128);
    p.password[128] = '\0';
    EXPECT_EQ(-1, conf_proxy_save(path.c_str(), "long", &p));
}

TEST_F(ProxyConf, EntriesOfTheProcessFile) {
    EnvScope f(KX_PROXY_FILE_ENV, file_);
    str_vector_t* v = conf_proxy_list();
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(6u, v->count);
    str_vector_free(v);
    char name[256];
    EXPECT_EQ(0, conf_proxy_name_at(2, name));
    EXPECT_STREQ("p_socks4", name);
    EXPECT_EQ(-1, conf_proxy_name_at(0, name));
    EXPECT_STREQ("", name);
    EXPECT_EQ(-1, conf_proxy_name_at(7, name));
    char url[PL_URL_MAX];
    EXPECT_EQ(0, conf_proxy_load_name("p_socks4", url));
    EXPECT_STREQ("socks4://10.1.2.3:1080", url);
    proxy_conf_t p{};
    EXPECT_EQ(0, conf_proxy_load_at(1, url, &p));
    EXPECT_STREQ("proxy.example", p.ip);
    EXPECT_EQ(0, conf_proxy_rename_save("p_socks4", "renamed", &p));
    EXPECT_EQ(-1, conf_proxy_load_name("p_socks4", url));
    EXPECT_EQ(0, conf_proxy_load_name("renamed", url));
    EXPECT_STREQ("http://alice:abc@proxy.example:3128", url);
    EnvScope none(KX_PROXY_FILE_ENV, std::nullopt);
    EXPECT_EQ(nullptr, conf_proxy_list());
}

TEST(ProxyConfIds, Names) {
    pl_err_t err{};
    EXPECT_EQ(1, conf_proxy_2_id("http", &err));
    EXPECT_EQ(2, conf_proxy_2_id("socks4", &err));
    EXPECT_EQ(3, conf_proxy_2_id("socks5", &err));
    EXPECT_EQ(-1, conf_proxy_2_id("HTTP", &err));
    EXPECT_STREQ("proxy protocol [HTTP] Unsupported\n", err.emsg);
    EXPECT_EQ(-1, conf_proxy_2_id("socks", nullptr));
}

}  // namespace
