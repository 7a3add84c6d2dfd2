// The server configuration from INI fixtures: defaults, floors and clamps,
// the rights file, the dump, and the stop on an invalid main password.
#include "libkxsd/sd_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "liblog/logfile.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/tframe/app.h"
#include "libpal/string/str_vector.h"
#include "libpwd/libpwd.h"
#include "support/death_test.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

using text_oracle::TempDir;
using text_oracle::write_file;

class ConfTest : public ::testing::Test {
protected:
    void SetUp() override { kxsd_conf_init(&conf_); }
    void TearDown() override { kxsd_conf_free(&conf_); }
    // Writes name with text (mode 0600) and gives its path.
    std::string file(const char* name, const std::string& text, mode_t mode = 0600) {
        const std::string p = (dir_.path() / name).string();
        write_file(p, text);
        chmod(p.c_str(), mode);
        return p;
    }
    int load(const std::string& main_text) {
        kxsd_conf_free(&conf_);
        kxsd_conf_init(&conf_);
        return kxsd_load_conf_into(&conf_, file("kxsd.ini", main_text).c_str());
    }
    // The start's check of kxsd.ini holding main, naming a rights file of
    // users when it is not empty.
    int check(std::string main, const std::string& users) {
        if (!users.empty()) main += "user_conf=" + file("users.ini", users) + "\n";
        return kxsd_check_conf(file("kxsd.ini", main).c_str());
    }
    const sd_rights* rights(const char* user) {
        return static_cast<const sd_rights*>(libpwd_get_user_data(conf_.pwd, user));
    }

    sd_conf conf_{};
    TempDir dir_;
};

TEST_F(ConfTest, KeysDefaultsFloorsAndClamps) {
    using Get = std::function<int64_t(const sd_conf&)>;
    const Get read_to = [](const sd_conf& c) { return c.read_timeout; };
    const Get idle = [](const sd_conf& c) { return c.idle_session_timeout; };
    const Get fails = [](const sd_conf& c) { return c.login_fail_count; };
    const Get wait = [](const sd_conf& c) { return c.login_fail_wait_m; };
    const Get up = [](const sd_conf& c) { return c.upload_max_rate; };
    const Get down = [](const sd_conf& c) { return c.download_max_rate; };
    const Get cap = [](const sd_conf& c) { return c.login_file_size; };
    const Get kxp = [](const sd_conf& c) { return c.kxp_server_port; };
    const Get root = [](const sd_conf& c) { return c.permit_root_login; };
    const Get per_ip = [](const sd_conf& c) { return c.max_unauth_per_ip; };
    const Get unauth = [](const sd_conf& c) { return c.max_unauth_clients; };
    const Get session_handles = [](const sd_conf& c) { return c.max_session_handles; };
    const Get user_handles = [](const sd_conf& c) { return c.max_user_handles; };
    const Get clients = [](const sd_conf& c) { return c.max_clients; };
    const Get user_sessions = [](const sd_conf& c) { return c.max_user_sessions; };
    const Get user_threads = [](const sd_conf& c) { return c.max_user_threads; };
    struct Case {
        const char* lines;  // after "[kxsd]"
        Get get;
        int64_t want;
    };
    const std::vector<Case> cases = {
        {"", read_to, 10000},
        {"read_timeout=1", read_to, 3000},
        {"read_timeout=20", read_to, 20000},
        {"read_timeout=-5", read_to, 3000},
        {"read_timeout=3000000", read_to, INT32_MAX},
        {"", idle, 600000},
        {"idle_session_timeout=0", idle, 3000},
        {"idle_session_timeout=-1", idle, -1},
        {"idle_session_timeout=2147484", idle, INT32_MAX},
        {"", fails, 5},
        {"[login]\nlogin_fail_count=-3", fails, 0},
        {"[login]\nlogin_fail_wait_m=0", wait, 1},
        {"", wait, 60},
        {"", up, 0},
        {"upload_max_rate=10M", up, 10 << 20},
        {"upload_max_rate=4G", up, UINT32_MAX},
        {"download_max_rate=1.5k", down, 1536},
        {"", cap, 0x200000},
        {"[login]\nlogin_file_size=1M", cap, 1 << 20},
        {"[login]\nlogin_file_size=8G", cap, INT32_MAX},
        // No cap is written as the log file's file_size writes it, or 0.
        {"[login]\nlogin_file_size=off", cap, 0},
        {"[login]\nlogin_file_size=0", cap, 0},
        {"", kxp, 0},
        {"kxp_server_port=7000", kxp, 7000},
        {"", root, 1},
        {"permit_root_login=no", root, 0},
        {"", per_ip, 32},
        {"max_unauth_per_ip=5", per_ip, 5},
        {"max_unauth_per_ip=0", per_ip, 0},
        {"max_unauth_per_ip=-4", per_ip, 0},
        {"", unauth, 256},
        {"max_unauth_clients=1000", unauth, 1000},
        {"max_unauth_clients=-1", unauth, 0},
        {"", session_handles, 1024},
        {"max_session_handles=10", session_handles, 10},
        {"max_session_handles=-1", session_handles, 0},
        {"", user_handles, 2048},
        {"max_user_handles=0", user_handles, 0},
        {"", clients, SD_MAX_CLIENTS_AUTO},
        {"max_clients=0", clients, 0},
        {"max_clients=40", clients, 40},
        {"", user_sessions, 16},
        {"max_user_sessions=4", user_sessions, 4},
        {"max_user_sessions=0", user_sessions, 0},
        {"", user_threads, 128},
        {"max_user_threads=20", user_threads, 20},
        {"max_user_threads=0", user_threads, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        ASSERT_EQ(load(std::string("[kxsd]\nuser=admin\npasswd=pw\n") + c.lines + "\n"), 0);
        EXPECT_EQ(c.get(conf_), c.want);
    }
    EXPECT_STREQ(conf_.kxps_crt_file, "kxsd.crt");
    EXPECT_STREQ(conf_.kxps_key_file, "kxsd.key");
}

TEST_F(ConfTest, WithoutAFileTheBuiltInDefaultsStayAndNoStoreExists) {
    EXPECT_EQ(kxsd_load_conf_into(&conf_, (dir_.path() / "missing.ini").string().c_str()), -1);
    EXPECT_EQ(conf_.kxp_server_port, 6688);
    EXPECT_EQ(conf_.kxps_server_port, 6686);
    EXPECT_EQ(conf_.read_timeout, 10000);
    EXPECT_EQ(conf_.idle_session_timeout, 600000);
    EXPECT_EQ(conf_.max_unauth_per_ip, 32);
    EXPECT_EQ(conf_.max_unauth_clients, 256);
    EXPECT_EQ(conf_.max_session_handles, 1024);
    EXPECT_EQ(conf_.max_user_handles, 2048);
    EXPECT_EQ(conf_.max_user_sessions, 16);
    EXPECT_EQ(conf_.max_user_threads, 128);
    EXPECT_EQ(conf_.max_clients, SD_MAX_CLIENTS_AUTO);
    EXPECT_EQ(conf_.pwd, nullptr);
}

TEST_F(ConfTest, RightsFileUsers) {
    LogCapture log;
    const std::string users = file("users.ini",
                                   "[carol]\npasswd=c1\n"
                                   "[dave]\npasswd=d1\nupload_max_rate=0\nwrite_enable=1\nlsblk_enable=yes\n"
                                   "path_allow_rule=/srv/\npath_deny_rule=*.key\n"
                                   "[bad user]\npasswd=secretpw\n"
                                   "[admin]\npasswd=other\n",
                                   0644);
    ASSERT_EQ(load("[kxsd]\nuser=admin\npasswd=adminpw\nupload_max_rate=1M\ndownload_max_rate=2M\nuser_conf=" +
                   users + "\n"),
              0);
    const sd_rights* carol = rights("carol");
    ASSERT_NE(carol, nullptr);
    EXPECT_EQ(carol->upload_max_rate, 1u << 20);
    EXPECT_EQ(carol->download_max_rate, 2u << 20);
    EXPECT_EQ(carol->write_enable, 0);
    EXPECT_EQ(carol->rules, nullptr);
    const sd_rights* dave = rights("dave");
    ASSERT_NE(dave, nullptr);
    EXPECT_EQ(dave->upload_max_rate, 0u);
    EXPECT_EQ(dave->download_max_rate, 2u << 20);
    EXPECT_EQ(dave->write_enable, 1);
    EXPECT_EQ(dave->lsblk_enable, 1);
    ASSERT_NE(dave->rules, nullptr);
    EXPECT_EQ(rights("admin"), &conf_.main_rights);
    EXPECT_EQ(conf_.main_rights.shell_enable, 1);
    EXPECT_EQ(libpwd_user_exists(conf_.pwd, "bad user"), 0);
    char msg[LIBPWD_ERRTEXT_SIZE];
    EXPECT_EQ(libpwd_check_user_pwd(conf_.pwd, "127.0.0.1", "admin", "adminpw", msg), 0) << "the main user stays";
    EXPECT_TRUE(log.contains(users + ": [bad user] is a user name with a character the user store refuses (none of ; "
                             "/ \\ \" ' ? : @ # or a blank) (line 10)"))
        << log.text();
    EXPECT_TRUE(log.contains(users + ": user [bad user] not loaded"));
    EXPECT_TRUE(log.contains("holds passwords and is readable by group or others"));
    EXPECT_FALSE(log.contains("secretpw"));
    EXPECT_FALSE(log.contains("adminpw"));

    char* dump = kxsd_conf_dump_of(&conf_);
    ASSERT_NE(dump, nullptr);
    const std::string text = dump;
    os_free(dump);
    EXPECT_NE(text.find("kxsd_login_user=admin\nkxsd_login_passwd=******\nkxsd_permit_root_login=1\n"), std::string::npos);
    EXPECT_NE(text.find("upload_max_rate=1048576\ndownload_max_rate=2097152\n"), std::string::npos);
    // max_clients left out: as many as the descriptors kept for logged-in
    // sessions.
    EXPECT_EQ(conf_.max_clients, SD_MAX_CLIENTS_AUTO);
    EXPECT_GE(sd_conf_max_clients(&conf_), 8);
    EXPECT_LE(sd_conf_max_clients(&conf_), 256);
    EXPECT_NE(text.find("kxsd_max_clients=" + std::to_string(sd_conf_max_clients(&conf_)) +
                        "\nkxsd_max_unauth_per_ip=32\nkxsd_max_unauth_clients=256\n"
                        "kxsd_max_session_handles=1024\nkxsd_max_user_handles=2048\n"
                        "kxsd_max_user_sessions=16\nkxsd_max_user_threads=128\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("[dave]\nlsblk_enable=[1]\nwrite_enable=[1]\nshell_enable=[0]\nupload_max_rate=[0]\n"
                        "download_max_rate=[2097152]\ntrace_file_access_enable=[0]\npath_rule_debug_enable=[0]\n"
                        "[dave_file_include_rule]\n\n[dave_file_exclude_rule]\n0=[*.key]\n\n"
                        "[dave_dir_include_rule]\n0=[/srv]\n\n[dave_dir_exclude_rule]\n\n\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("[admin]"), std::string::npos) << "the main user is not listed";
    EXPECT_EQ(text.find("adminpw"), std::string::npos);
    EXPECT_EQ(text.find("c1"), std::string::npos);
}

// A user whose section is not as written to be (an unknown key, a rule key
// without a rule, a rule that matches no path or only a path that is not
// real, a line that a plain read would join, drop or merge) is left out of
// the store, whoever loads the file; the check of the file counts each
// fault and names its line, and a rights file that cannot be read is named
// with the system's reason.
TEST_F(ConfTest, UsersThatWouldBeLessConfinedAreNotLoaded) {
    const std::string real = (dir_.path() / "real").string();
    const std::string link = (dir_.path() / "link").string();
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((real + "/private").c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    struct Case {
        std::string section;  // bob's keys after its password
        int faults;
        std::string said;  // in the log
    };
    const std::vector<Case> cases = {
        {"path_allow_rule=/srv/\npath_deny_rule=*.key, /srv/tmp/", 0, ""},
        {"path_deny_rule=*.key|/srv/tmp/", 1, "holds the rule [*.key|/srv/tmp/], which matches no path"},
        {"path_allow_rule=/", 0, ""},
        {"path_alow_rule=/srv/", 1, "unknown key bob:path_alow_rule of a user"},
        {"path_allow_rule=", 1, "bob:path_allow_rule=[] holds no rule"},
        {"path_allow_rule=/srv/\npath_deny_rule=", 1, "bob:path_deny_rule=[] holds no rule"},
        {"path_allow_rule=,", 1, "bob:path_allow_rule=[,] holds no rule"},
        {"path_allow_rule=srv/", 1, "holds the rule [srv/], which matches no path"},
        {"path_allow_rule=/srv/a|b.txt", 1, "holds the rule [/srv/a|b.txt], which matches no path"},
        {"path_allow_rule=/srv/a||*.txt", 1, "holds the rule [/srv/a||*.txt]"},
        {"path_deny_rule=key", 1, "holds the rule [key]"},
        {"path_allow_rule=\\srv\\, ?x, [ab]*", 0, ""},
        {"write_enabel=1\npath_allow_rule=", 2, "unknown key bob:write_enabel of a user"},
        // A folder rule written with backslashes ends in one: a plain read
        // would join the next line (here carol's header) to it.
        {"path_deny_rule=\\srv\\share\\private\\", 1,
         "bob:path_deny_rule ends in \"\\\" (a line of this file is never joined to the next) (line 3)"},
        {"path_deny_rule=\\srv\\share\\private\\\npath_allow_rule=/srv/share/", 1, "bob:path_deny_rule ends in"},
        {"path_allow_rule=/srv/\npath_deny_rule=\\srv\\share\\private\\\n", 1, "(line 4)"},
        {"path_allow_rule=/srv/\npath_deny_rule=\"\\srv\\share\\private\\\"", 0, ""},
        // Written twice, the plain read keeps the last line or merges.
        {"path_deny_rule=*.key\npath_deny_rule=/srv/share/private/", 1,
         "bob:path_deny_rule is written a second time, first at line 3: one line per key (line 4)"},
        {"path_allow_rule=/srv/\n[dave]\npasswd=pw\n[bob]\npath_deny_rule=*.key", 1,
         "[bob] is a section written a second time, first at line 1: one section per name (line 6)"},
        // A line without "=" is dropped by the plain read.
        {"path_deny_rule: *.key", 1, "bob:path_deny_rule holds no \"=\" (a setting is key=value) (line 3)"},
        // Folder rules meet only real paths, as written.
        {"path_allow_rule=/srv/\npath_deny_rule=/srv/*/private/", 1,
         "bob:path_deny_rule=[/srv/*/private/] holds the folder rule [/srv/*/private/], which holds a wildcard"},
        {"path_allow_rule=/srv/?/", 1, "holds the folder rule [/srv/?/], which holds a wildcard"},
        {"path_allow_rule=" + real + "/\npath_deny_rule=" + link + "/private/", 1,
         "which passes through the symbolic link [" + link + "] (to [" + real + "])"},
        {"path_allow_rule=" + real + "/\npath_deny_rule=" + link + "/private/*.key", 1,
         "passes through the symbolic link [" + link + "]"},
        {"path_allow_rule=" + real + "/../" + link.substr(link.rfind('/') + 1) + "/", 1,
         "which is no real path (it holds \"..\")"},
        {"path_allow_rule=" + real + "/\npath_deny_rule=" + real + "/private/, " + real + "/*/x/, " + real +
             "/new/sub/",
         1, "holds a wildcard"},
        {"path_allow_rule=" + real + "/\npath_deny_rule=" + real + "/private/, " + real + "/new/sub/", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        LogCapture log;
        const std::string users = file("users.ini", std::string("[bob]\npasswd=pw\n") + c.section +
                                                        "\n[carol]\npasswd=pw\npath_allow_rule=/srv/\n");
        const std::string main = file("kxsd.ini", "[kxsd]\nuser=admin\npasswd=a\nuser_conf=" + users + "\n");
        EXPECT_EQ(kxsd_check_conf(main.c_str()), c.faults);
        ASSERT_EQ(load("[kxsd]\nuser=admin\npasswd=a\nuser_conf=" + users + "\n"), 0);
        EXPECT_EQ(libpwd_user_exists(conf_.pwd, "bob") != 0, c.faults == 0);
        ASSERT_NE(rights("carol"), nullptr);
        EXPECT_NE(rights("carol")->rules, nullptr);
        if (c.faults) {
            EXPECT_TRUE(log.contains(c.said)) << log.text();
            EXPECT_TRUE(log.contains(users + ": user [bob] not loaded")) << log.text();
        }
    }
}

// The main user is the one account the rights file cannot confine: a
// section of that name ends the start and is not loaded, also when the
// main user is not admitted (it would then log in with the section's
// password as the main user's name, where the web console and the debug
// shell admit that name).
TEST_F(ConfTest, ARightsUserNamedAsTheMainUserIsRefused) {
    for (const char* permit : {"1", "0"}) {
        SCOPED_TRACE(permit);
        LogCapture log;
        const std::string users =
            file("users.ini", "[carol]\npasswd=pw\n\n[admin]\npasswd=other\npath_allow_rule=/srv/share/\n");
        const std::string text =
            std::string("[kxsd]\nuser=admin\npasswd=adminpw\npermit_root_login=") + permit + "\nuser_conf=" + users + "\n";
        const std::string main = file("kxsd.ini", text);
        EXPECT_EQ(kxsd_check_conf(main.c_str()), 1);
        EXPECT_TRUE(log.contains(users + ": [admin] names the main user of " + main +
                                 " (kxsd:user), whom a rights file cannot confine: give these rights to another name "
                                 "(line 4)"))
            << log.text();
        ASSERT_EQ(load(text), 0);
        char msg[LIBPWD_ERRTEXT_SIZE];
        EXPECT_NE(libpwd_check_user_pwd(conf_.pwd, "127.0.0.1", "admin", "other", msg), 0);
        EXPECT_EQ(rights("admin"), *permit == '1' ? &conf_.main_rights : nullptr);
        EXPECT_NE(rights("carol"), nullptr);
    }
    // In a main file that is its own rights file too.
    LogCapture log;
    const std::string main = (dir_.path() / "self.ini").string();
    file("self.ini", "[kxsd]\nuser=admin\npasswd=a\nuser_conf=" + main + "\n[admin]\npasswd=b\n");
    EXPECT_EQ(kxsd_check_conf(main.c_str()), 1);
    EXPECT_TRUE(log.contains(main + ": [admin] names the main user of " + main)) << log.text();
}

// kxsd.ini is read strictly too, every section of it: a line that a plain
// read joins, drops or merges could move a setting that protects out of
// its place (readonly: 1 left the server writable).
TEST_F(ConfTest, LinesOfTheMainFileThatDoNotMeanWhatTheySayAreCounted) {
    struct Case {
        const char* text;
        const char* said;
    } const cases[] = {
        {"[kxsd]\nreadonly: 1\n", ": kxsd:readonly holds no \"=\" (a setting is key=value) (line 2)"},
        {"[kxsd]\nreadonly=1\nreadonly=0\n", ": kxsd:readonly is written a second time, first at line 2"},
        {"[kxsd]\nkxp_server_port=0\n[login]\n[kxsd]\nreadonly=1\n", ": [kxsd] is a section written a second time"},
        {"[debug]\nshell_server_addr=127.0.0.1\\\n[kxsd]\nreadonly=1\n", ": debug:shell_server_addr ends in"},
        {"[kxsd] ; main\nreadonly=1\n", ": [kxsd] is a section header followed by other text (line 1)"},
        {"[debug]\nshell_server_port=0\nshell_server_port=6681\n", ": debug:shell_server_port is written a second"},
        {"[login]\nnote\n[kxsd]\nreadonly=1\n", ": login:note holds no \"=\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        const std::string main = file("kxsd.ini", c.text);
        EXPECT_EQ(kxsd_check_conf(main.c_str()), 1);
        EXPECT_TRUE(log.contains(main + c.said)) << log.text();
    }
    // A file as the starter one is written is read as it is.
    LogCapture log;
    const std::string main = file("kxsd.ini", "; kxsd configuration\n; more\n[kxsd]\nkxp_server_port=6688\nuser=\n"
                                              "passwd=\npermit_root_login=1\n");
    EXPECT_EQ(kxsd_check_conf(main.c_str()), 0) << log.text();
}

TEST_F(ConfTest, ARightsFileThatCannotBeReadIsNamedWithTheReason) {
    const std::string folder = (dir_.path() / "folder.ini").string();
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Case {
        std::string path;
        const char* why;
    };
    const std::vector<Case> cases = {
        {(dir_.path() / "none.ini").string(), "No such file or directory"},
        {folder, "Is a directory"},
        {file("users.conf", "[bob]\npasswd=pw\n"), "cannot be read as INI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char why[256];
        EXPECT_EQ(kxsd_conf_file_fault(c.path.c_str(), why, sizeof why), -1);
        EXPECT_EQ(std::string(why).find(c.why), 0u) << why;
        LogCapture log;
        const std::string main = file("kxsd.ini", "[kxsd]\nuser=admin\npasswd=a\nuser_conf=" + c.path + "\n");
        EXPECT_EQ(kxsd_check_conf(main.c_str()), 1);
        EXPECT_TRUE(log.contains(main + ": kxsd:user_conf=[" + c.path + "]: " + c.why)) << log.text();
        ASSERT_EQ(load("[kxsd]\nuser=admin\npasswd=a\nuser_conf=" + c.path + "\n"), 0);
        EXPECT_EQ(rights("admin"), &conf_.main_rights) << "the main user stays";
        EXPECT_TRUE(log.contains("load user conf [" + c.path + "] error: " + c.why)) << log.text();
    }
    char why[256];
    EXPECT_EQ(kxsd_conf_file_fault(file("ok.ini", "[bob]\npasswd=pw\n").c_str(), why, sizeof why), 0);
    EXPECT_STREQ(why, "");
}

TEST_F(ConfTest, ALockoutTurnedOffIsSaid) {
    for (const char* count : {"0", "-5"}) {
        SCOPED_TRACE(count);
        LogCapture log;
        ASSERT_EQ(load(std::string("[kxsd]\nuser=admin\npasswd=a\n[login]\nlogin_fail_count=") + count + "\n"), 0);
        EXPECT_EQ(conf_.login_fail_count, 0);
        EXPECT_TRUE(log.contains("login:login_fail_count=0: failed logins are not counted and no client is ever "
                                 "locked out"))
            << log.text();
    }
    LogCapture log;
    ASSERT_EQ(load("[kxsd]\nuser=admin\npasswd=a\n"), 0);
    EXPECT_FALSE(log.contains("login_fail_count=0"));
}

TEST_F(ConfTest, ReadOnlyAndTracingOverrideTheUsersRecords) {
    const std::string users = file("users.ini", "[dave]\npasswd=d1\nwrite_enable=1\n");
    ASSERT_EQ(load("[kxsd]\nuser=admin\npasswd=a\nreadonly=1\ntrace_file_access_enable=1\nuser_conf=" + users + "\n"), 0);
    EXPECT_EQ(rights("dave")->write_enable, 0);
    EXPECT_EQ(rights("dave")->trace_file_access_enable, 1);
    EXPECT_EQ(conf_.main_rights.write_enable, 0);
    EXPECT_EQ(kxsd_conf_readonly(&conf_), 1);
}

TEST_F(ConfTest, DumpQuotesTextsWithBlanks) {
    ASSERT_EQ(load("[kxsd]\nkxp_server_addr=\"127.0.0.1; ::1\"\n"), 0);
    char* dump = kxsd_conf_dump_of(&conf_);
    ASSERT_NE(dump, nullptr);
    EXPECT_NE(std::string(dump).find("kxp_server_addr='127.0.0.1; ::1'\n"), std::string::npos) << dump;
    EXPECT_NE(std::string(dump).find("kxsd_login_passwd=\n"), std::string::npos);
    os_free(dump);
}

// Sizes as the README gives them: k, K, M, G (and T, P) count in powers of
// 1024, kB, KB, MB, GB in powers of 1000, without regard to case; b is a
// block of 512 bytes; a fraction is taken; a three-letter unit ("KiB"),
// a sign and a blank before the number end the start.
TEST_F(ConfTest, SizeUnits) {
    const struct {
        const char* text;
        int64_t bytes;  // -1: refused
    } cases[] = {
        {"10MB", 10000000}, {"10M", 10485760}, {"10mb", 10000000}, {"10m", 10485760}, {"64k", 65536},
        {"64kB", 64000},    {"1G", 1073741824}, {"1.5k", 1536},     {"2b", 1024},     {"512", 512},
        {"10KiB", -1},      {"10MiB", -1},      {"-1k", -1},        {"1kBB", -1},     {"10 M", 10485760},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        const std::string text = std::string("[kxsd]\nupload_max_rate=") + c.text + "\n";
        EXPECT_EQ(kxsd_check_conf(file("kxsd.ini", text).c_str()), c.bytes < 0 ? 1 : 0) << log.text();
        if (c.bytes < 0) continue;
        ASSERT_EQ(load(text), 0);
        EXPECT_EQ(conf_.upload_max_rate, static_cast<uint32_t>(c.bytes));
    }
}

// The folder of the RAID claims is one for every daemon of the host: an
// absolute path, and a folder (or, where it is still to be made, the
// nearest folder above it) that the daemon's own files may lie in; the
// check makes nothing. The dump gives the folder the daemon uses.
TEST_F(ConfTest, TheRaidClaimFolderIsAbsoluteAndTheDaemonsOwn) {
    const std::string base = dir_.path().string();
    for (const char* sub : {"/nobody", "/open", "/sticky", "/real"}) ASSERT_EQ(mkdir((base + sub).c_str(), 0755), 0);
    ASSERT_EQ(chown((base + "/nobody").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((base + "/open").c_str(), 0777), 0);
    ASSERT_EQ(chmod((base + "/sticky").c_str(), 01777), 0);
    // A link on the way, as /var/run -> /run: the message names it and the
    // path to write.
    ASSERT_EQ(symlink("real", (base + "/run").c_str()), 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(base.c_str(), real), nullptr);
    const std::string to_write = "raid_claim_dir=" + std::string(real) + "/real/kxsd/raid";
    const std::string link_said = "[" + base + "/run] is a link to [real], and the daemon reaches its own files "
                                  "through no link: write the path it leads to, " + to_write;
    const std::string no_variables = "takes no variables: the daemon expands no $NAME, ${NAME} or ~ in it";
    const struct {
        std::string value;
        std::string said;  // the fault's words, empty: none
        std::string used;  // what the dump gives
    } cases[] = {
        {"", "", "/run/kxsd/raid"},
        {base + "/claims/raid", "", base + "/claims/raid"},
        {"var/lock/raid", "kxsd:raid_claim_dir=[var/lock/raid] is no absolute path", ""},
        {"${RUNTIME_DIRECTORY}/raid", "kxsd:raid_claim_dir=[${RUNTIME_DIRECTORY}/raid] " + no_variables, ""},
        {"$RUNTIME_DIRECTORY/raid", no_variables, ""},
        {"~/raid", no_variables, ""},
        {base + "/nobody/raid", "is owned by uid 65534", ""},
        {base + "/open", "writable by every account", ""},
        {base + "/sticky", "(mode 1777) is writable by other accounts", ""},
        {base + "/sticky/raid", "(mode 1777) is writable by other accounts", ""},
        {base + "/run/kxsd/raid", link_said, ""},
        {base + "/run", "[" + base + "/run] is a link to [real]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        LogCapture log;
        const std::string text = "[kxsd]\nraid_claim_dir=" + c.value + "\n";
        EXPECT_EQ(kxsd_check_conf(file("kxsd.ini", text).c_str()), c.said.empty() ? 0 : 1) << log.text();
        if (!c.said.empty()) {
            EXPECT_TRUE(log.contains(c.said)) << log.text();
            continue;
        }
        EXPECT_FALSE(std::filesystem::exists(base + "/claims")) << "the check makes nothing";
        ASSERT_EQ(load(text), 0);
        char* dump = kxsd_conf_dump_of(&conf_);
        ASSERT_NE(dump, nullptr);
        EXPECT_NE(std::string(dump).find("\nkxsd_raid_claim_dir=" + c.used + "\n"), std::string::npos) << dump;
        os_free(dump);
    }
}

// A value that other INI readers cut (at a ";" or "#" with no blank before
// it, after its closing quote) would leave a password, a rule or an address
// list shorter than written: each is a fault of the start, naming file,
// section, key and line, never the value, and saying how such a value is
// written: quoted, unless the key's value never holds the mark (a
// password, an address list), whose comment goes on a line of its own.
TEST_F(ConfTest, ValuesThatReadersCutAreFaults) {
    struct Case {
        std::string main;   // after "[kxsd]\nuser=admin\n"
        std::string users;  // the rights file, "" for none
        int faults;
        std::string said;
    };
    const std::string cut = " in its value, where a reader ends the value";
    const std::string own_line = "put the comment on a line of its own";
    const std::vector<Case> cases = {
        {"passwd=Pw#Admin-1x\n", "", 1, "kxsd.ini: kxsd:passwd holds \"#\"" + cut + ", and a password holds none of ; / "
         "\\ \" ' ? : @ # or a blank (the user store refuses them): " + own_line + " (line 3)"},
        {"passwd=\"ab\"cdefgh\n", "", 1, "kxsd.ini: kxsd:passwd has text after its closing quote"},
        {"kxp_server_addr=127.0.0.1;::1\n", "", 1, "kxsd.ini: kxsd:kxp_server_addr holds \";\"" + cut +
         ", and an address list holds none (addresses are separated by \",\"): " + own_line},
        {"passwd=pw\n", "[bob]\npasswd=x\npath_allow_rule=/srv/#pub/\n", 1,
         "users.ini: bob:path_allow_rule holds \"#\"" + cut + ": quote the value (\"...\") to keep it, or " + own_line +
         " (line 3)"},
        {"passwd=pw\n", "[bob]\npasswd=x\npath_deny_rule=*.pem;*.key\n", 1, "users.ini: bob:path_deny_rule holds \";\""},
        {"passwd=pw\n", "[bob]\npasswd=x\npath_deny_rule=\"*.key\", /srv/alice/private/\n", 1,
         "users.ini: bob:path_deny_rule has text after its closing quote, which a reader drops"},
        {"passwd=pw\n", "[bob]\npasswd=Pw;x\n", 1, "users.ini: bob:passwd holds \";\"" + cut + ", and a password"},
        {"readonly=1#x\n", "", 1, "kxsd.ini: kxsd:readonly holds \"#\"" + cut + ", and an on/off value holds none: "
         "write a blank before a comment (line 3)"},
        // Written so that every reader takes them whole.
        {"passwd=pw\n; the main password\nkxp_server_addr=127.0.0.1, ::1\nkxp_server_port=6688 # the plain port\n",
         "", 0, ""},
        {"passwd=pw\n", "[bob]\npasswd=x\npath_allow_rule=\"/srv/#pub/\"\npath_deny_rule=\"*.pem|*.key\" ; keys\n", 0,
         ""},
        // Quotes keep a ";" inside a name, but not between two rules: the
        // list is one rule that meets nothing.
        {"passwd=pw\n", "[bob]\npasswd=x\npath_allow_rule=\"/srv/#pub/\"\npath_deny_rule=\"*.pem;*.key\" ; keys\n", 1,
         "users.ini: bob:path_deny_rule=[*.pem;*.key] holds [*.pem;*.key], which this list takes as one rule, where "
         "other tools part the rules [*.pem] and [*.key] at \";\": separate rules with ',' (line 4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.main + c.users);
        LogCapture log;
        EXPECT_EQ(check("[kxsd]\nuser=admin\n" + c.main, c.users), c.faults) << log.text();
        if (c.faults) {
            EXPECT_TRUE(log.contains(c.said)) << log.text();
        }
        EXPECT_FALSE(log.contains("Admin-1x") || log.contains("cdefgh") || log.contains("Pw;x"));
    }
    // Read as the quotes say.
    const std::string users = file("users.ini", "[bob]\npasswd=x\npath_deny_rule=\"*.pem|*.key\" ; keys\n");
    ASSERT_EQ(load("[kxsd]\nuser=admin\npasswd=pw\nuser_conf=" + users + "\n"), 0);
    ASSERT_NE(rights("bob"), nullptr);
    ASSERT_NE(rights("bob")->rules, nullptr);
    EXPECT_STREQ(rights("bob")->rules->file.exclude->items[0], "*.pem|*.key");
}

// A comment after a blank on the line of a key whose value is a path, a
// rule, a password, a user name or a list is where readers part: this
// daemon would end the value there, Python's RawConfigParser reads on. A deny
// rule "/srv/share/Project #1/" would become "/srv/share/Project", which
// meets nothing, and "*.key ; *.pem" would deny keys alone: each such line
// is a fault of the start naming file, section, key and line and saying
// how to write it, and the loader leaves such a user out. After a number,
// a port, a size or an on/off word the comment stays a comment.
TEST_F(ConfTest, CommentsAfterValuesOfKeysReadWholeAreFaults) {
    const std::string after = " after a blank in its value, where a reader ends the value (a comment) and others read on";
    const std::string quote = ": quote the value (\"...\") to keep the ";
    const std::string own_line = "put the comment on a line of its own";
    const std::string bad = "none of ; / \\ \" ' ? : @ # or a blank (the user store refuses them): ";
    struct Case {
        std::string main;   // after "[kxsd]\n"
        std::string users;  // the rights file, "" for none
        std::string said;   // "" when the files are taken
    };
    const std::vector<Case> cases = {
        {"user=admin\npasswd=pw\n", "[bob]\npasswd=x\npath_deny_rule=/srv/share/Project #1/\n",
         "users.ini: bob:path_deny_rule holds \"#\"" + after + quote + "\"#\", or " + own_line + " (line 3)"},
        {"user=admin\npasswd=pw\n", "[bob]\npasswd=x\npath_deny_rule=*.key ; *.pem\n",
         "users.ini: bob:path_deny_rule holds \";\"" + after + ": separate rules with ',' (line 3)"},
        {"user=admin\npasswd=pw\n", "[bob]\npasswd=x\npath_deny_rule=/srv/a;b/\n",
         "users.ini: bob:path_deny_rule holds \";\" in its value, where a reader ends the value: quote the value"},
        {"user=admin\npasswd=pw\n", "[bob]\npasswd=x\npath_allow_rule=/srv/ # the share\n",
         "users.ini: bob:path_allow_rule holds \"#\"" + after},
        {"user=admin\npasswd=pw\n", "[bob]\npasswd=Bob-pw1 # bob's\n",
         "users.ini: bob:passwd holds \"#\"" + after + ", and a password holds " + bad + own_line + " (line 2)"},
        {"user=admin\npasswd=pw\n", "[bob]\npasswd= ; none yet\n",
         "users.ini: bob:passwd holds only a comment after \"=\", which other readers take as the value: " + own_line},
        {"user=admin # the main user\npasswd=pw\n", "",
         "kxsd.ini: kxsd:user holds \"#\"" + after + ", and a user name holds " + bad + own_line + " (line 2)"},
        {"user=admin\npasswd=Pw1 ; main\n", "", "kxsd.ini: kxsd:passwd holds \";\"" + after + ", and a password"},
        {"user=admin\npasswd=pw\nkxp_server_addr=127.0.0.1 # loopback\n", "",
         "kxsd.ini: kxsd:kxp_server_addr holds \"#\"" + after + ", and an address list holds none"},
        {"user=admin\npasswd=pw\nlsblk_blacklist=/dev/loop* ; loops\n", "",
         "kxsd.ini: kxsd:lsblk_blacklist holds \";\"" + after + quote},
        {"user=admin\npasswd=pw\n[debug]\npanic_dump_dir=/var/crash # the dumps\n", "",
         "kxsd.ini: debug:panic_dump_dir holds \"#\"" + after + quote},
        {"user=admin\npasswd=pw\n[debug]\nshell_server_addr=127.0.0.1 ; loopback\n", "",
         "kxsd.ini: debug:shell_server_addr holds \";\"" + after},
        {"user=admin\npasswd=pw\n[login]\nlogin_file=/var/log/kxsd-login.log # logins\n", "",
         "kxsd.ini: login:login_file holds \"#\"" + after},
        {"user=admin\npasswd=pw\n[log]\nfile=kxsd.log ; the log\n", "", "kxsd.ini: log:file holds \";\"" + after},
        // Numbers, ports, sizes, on/off words and the logger's words keep
        // their comments; quoted values and comments on lines of their own
        // are read as written.
        {"user=admin\npasswd=pw\nkxp_server_port=6688 ; the plain port\nreadonly=0 # writes allowed\n"
         "read_timeout=10 ; seconds\nupload_max_rate=10M # a cap\n[login]\nlogin_fail_count=5 ; tries\n"
         "[log]\nlevel=info ; enough\nfile_mode=a # appends\n", "", ""},
        {"user=admin\n# the main password\npasswd=pw\n",
         "[bob]\n; bob's password\npasswd=x\nwrite_enable=1 ; bob writes\n"
         "path_deny_rule=\"/srv/share/Project #1/\" ; the project\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.main + c.users);
        LogCapture log;
        EXPECT_EQ(check("[kxsd]\n" + c.main, c.users), c.said.empty() ? 0 : 1) << log.text();
        if (!c.said.empty()) {
            EXPECT_TRUE(log.contains(c.said)) << log.text();
        }
        EXPECT_FALSE(log.contains("Bob-pw1") || log.contains("Pw1"));
    }
    // The loader leaves out a user whose rule such a line would cut.
    const std::string users = file("users.ini", "[bob]\npasswd=x\npath_deny_rule=/srv/share/Project #1/\n"
                                                "[carol]\npasswd=y\npath_deny_rule=\"/srv/share/Project #1/\"\n");
    LogCapture log;
    ASSERT_EQ(load("[kxsd]\nuser=admin\npasswd=pw\nuser_conf=" + users + "\n"), 0);
    EXPECT_EQ(rights("bob"), nullptr);
    EXPECT_TRUE(log.contains("user [bob] not loaded")) << log.text();
    ASSERT_NE(rights("carol"), nullptr);
    ASSERT_NE(rights("carol")->rules, nullptr);
    EXPECT_STREQ(rights("carol")->rules->dir.exclude->items[0], "/srv/share/Project #1");
}

// Every on/off key of both files reads 0 and 1, yes and no, true and false,
// on and off, in any case; anything else stops the start ("write 0 or 1"),
// sshd's key-login words with a line of their own.
TEST_F(ConfTest, OnOffKeysTakeOneSetOfWords) {
    struct Case {
        const char* section;  // "kxsd", or "bob" of the rights file
        const char* key;
        const char* value;
        int want;  // the field, or -1: refused
    };
    const Case cases[] = {
        {"kxsd", "readonly", "yes", 1},       {"kxsd", "readonly", "On", 1},
        {"kxsd", "readonly", "FALSE", 0},     {"kxsd", "readonly", "2", -1},
        {"kxsd", "readonly", "-1", -1},       {"kxsd", "readonly", "", -1},
        {"kxsd", "permit_root_login", "no", 0}, {"kxsd", "permit_root_login", "bogus", -1},
        {"kxsd", "permit_root_login", "0x0", -1}, {"kxsd", "permit_root_login", "prohibit-password", -1},
        {"kxsd", "permit_root_login", "without-password", -1},
        {"kxsd", "trace_file_access_enable", "true", 1}, {"kxsd", "trace_file_access_enable", "enabled", -1},
        {"bob", "write_enable", "yes", 1},    {"bob", "write_enable", "enable", -1},
        {"bob", "write_enable", "2", -1},     {"bob", "write_enable", "Off", 0},
        {"bob", "shell_enable", "y", -1},     {"bob", "lsblk_enable", "TRUE", 1},
        {"bob", "path_rule_debug_enable", "on", 1}, {"bob", "trace_file_access_enable", "nope", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + ":" + c.key + "=" + c.value);
        LogCapture log;
        const bool main_key = strcmp(c.section, "kxsd") == 0;
        const std::string line = std::string(c.key) + "=" + c.value + "\n";
        const std::string users = file("users.ini", "[bob]\npasswd=x\n" + (main_key ? std::string() : line));
        const std::string text =
            "[kxsd]\nuser=admin\npasswd=pw\n" + (main_key ? line : std::string()) + "user_conf=" + users + "\n";
        EXPECT_EQ(kxsd_check_conf(file("kxsd.ini", text).c_str()), c.want < 0 ? 1 : 0) << log.text();
        if (c.want < 0) {
            const bool sshd = strstr(c.value, "password") != nullptr;
            EXPECT_TRUE(log.contains(std::string(c.section) + ":" + c.key + "=[" + c.value + "] " +
                                     (sshd ? "is sshd's setting for key logins: this daemon has no key logins, so "
                                             "write 0"
                                           : "is not 0 or 1: write 0 or 1")))
                << log.text();
            continue;
        }
        ASSERT_EQ(load(text), 0);
        if (main_key) {
            const int got = strcmp(c.key, "readonly") == 0            ? kxsd_conf_readonly(&conf_)
                            : strcmp(c.key, "permit_root_login") == 0 ? conf_.permit_root_login
                                                                      : conf_.trace_file_access_enable;
            EXPECT_EQ(got, c.want);
            continue;
        }
        const sd_rights* bob = rights("bob");
        ASSERT_NE(bob, nullptr);
        const std::string key = c.key;
        const int got = key == "write_enable"   ? bob->write_enable
                        : key == "lsblk_enable" ? bob->lsblk_enable
                        : key == "shell_enable" ? bob->shell_enable
                                                : bob->path_rule_debug_enable;
        EXPECT_EQ(got, c.want);
    }
    // Loaded without the start's check, a value that is no on/off value
    // takes the side that protects.
    ASSERT_EQ(load("[kxsd]\nuser=admin\npasswd=pw\npermit_root_login=prohibit-password\nreadonly=maybe\n"), 0);
    EXPECT_EQ(conf_.permit_root_login, 0);
    EXPECT_EQ(kxsd_conf_readonly(&conf_), 1);
}

// A misspelt key or section of kxsd.ini would leave a setting off where the
// file says it is on: each stops the start, naming the near known name.
TEST_F(ConfTest, UnknownKeysAndSectionsOfTheMainFileAreFaults) {
    struct Case {
        const char* text;
        const char* said;  // after "kxsd.ini: "
    } const cases[] = {
        {"[kxsd]\nread_only=1\n", "unknown key kxsd:read_only: no such setting (did you mean readonly?) (line 2)"},
        {"[kxsd]\nReadOnly=1\n", "unknown key kxsd:ReadOnly: no such setting (did you mean readonly?)"},
        {"[kxsd]\nkxp_sever_port=6688\n", "(did you mean kxp_server_port?)"},
        {"[kxsd]\nmax_client=4\n", "(did you mean max_clients?)"},
        {"[kxsd]\nlogin_fail_count=3\n",
         "unknown key kxsd:login_fail_count: no such setting (login_fail_count is a key of [login]) (line 2)"},
        {"[kxsd]\nbogus_thing=1\n", "unknown key kxsd:bogus_thing: no such setting (line 2)"},
        {"[Login]\nlogin_fail_count=3\n",
         "unknown section [Login]: no such section (the sections are [kxsd], [login], [debug] and [log]) (did you "
         "mean [login]?) (line 1)"},
        {"[KXSD]\nkxp_server_port=6688\n", "unknown section [KXSD]"},
        {"[kxds]\nkxp_server_port=6688\n", "(did you mean [kxsd]?)"},
        {"[log]\nlevle=dbg\n", "unknown key log:levle: no such setting (did you mean level?)"},
        {"stray=1\n[kxsd]\n", "key stray stands before the first section: a setting belongs in a section (line 1)"},
        {"readonly=1\n[kxsd]\n", "key readonly stands before the first section: a setting belongs in a section "
                                 "(readonly is a key of [kxsd]) (line 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        const std::string main = file("kxsd.ini", c.text);
        EXPECT_EQ(kxsd_check_conf(main.c_str()), 1);
        EXPECT_TRUE(log.contains(main + ": " + c.said) || log.contains(c.said)) << log.text();
    }
    // What the daemon writes itself is known: the starter file, and the
    // settings of the first login and of -s create_user_pwd.
    LogCapture log;
    const std::string main = file("kxsd.ini", "; starter\n[kxsd]\nkxp_server_port=6688\nkxps_server_port=6686\n"
                                              "kxps_crt_file=kxsd.crt\nkxps_key_file=kxsd.key\nuser=root\n"
                                              "passwd=Ab3dEf6hJk9mNp2q\npermit_root_login=1\nreadonly=1\n");
    EXPECT_EQ(kxsd_check_conf(main.c_str()), 0) << log.text();
}

// A user name or password the user store refuses stops the start, in both
// files, naming file, section, key and line; the password is never shown.
TEST_F(ConfTest, NamesAndPasswordsTheStoreRefusesAreFaults) {
    struct Case {
        std::string main;   // after "[kxsd]\n"
        std::string users;  // "" for none
        std::string said;
    };
    const std::vector<Case> cases = {
        {"user=ad:min\npasswd=pw\n", "",
         "kxsd.ini: kxsd:user=[ad:min] is a user name with a character the user store refuses (none of ; / \\ \" ' ? : "
         "@ # or a blank) (line 2)"},
        {"user=admin\npasswd=Zq\\bX\n", "",
         "kxsd.ini: kxsd:passwd holds a character the user store refuses in a password (none of ; / \\ \" ' ? : @ # "
         "or a blank) (line 3)"},
        // Quoted, a password is refused as such: Python's RawConfigParser
        // keeps the quotes in it, which the user store refuses.
        {"user=admin\npasswd=\"Zq bX\"\n", "",
         "kxsd.ini: kxsd:passwd is written in quotes, which Python's RawConfigParser keeps as part of the value; quotes "
         "serve to keep a \";\" or \"#\", and a password holds none of ; / \\ \" ' ? : @ # or a blank (the user store "
         "refuses them): write it without quotes (line 3)"},
        {"user=admin\npasswd=\"Pw#Admin\"\n", "", "kxsd.ini: kxsd:passwd is written in quotes"},
        {"user=\"admin\"\npasswd=pw\n", "", "kxsd.ini: kxsd:user is written in quotes"},
        {"user=admin\npasswd=pw\n", "[bob]\npasswd=\"b@dQpw\"\n", "users.ini: bob:passwd is written in quotes"},
        {"user=admin\npasswd=pw\n", "[bob]\npasswd=b@dQpw\n",
         "users.ini: bob:passwd holds a character the user store refuses in a password (none of ; / \\ \" ' ? : @ # or "
         "a blank) (line 2)"},
        {"user=admin\npasswd=pw\n", "[carol]\npasswd=c\n[bob/x]\npasswd=b\n",
         "users.ini: [bob/x] is a user name with a character the user store refuses (none of ; / \\ \" ' ? : @ # or a "
         "blank) (line 3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.main + c.users);
        LogCapture log;
        EXPECT_EQ(check("[kxsd]\n" + c.main, c.users), 1) << log.text();
        EXPECT_TRUE(log.contains(c.said)) << log.text();
        EXPECT_FALSE(log.contains("Zq bX") || log.contains("Zq\\bX") || log.contains("Pw#Admin") ||
                     log.contains("b@dQpw"))
            << log.text();
    }
}

// The Low items of a start: the time-out floor, a file rule that names a
// folder, the rights file named in the dump, address lists with blanks.
TEST_F(ConfTest, StartLinesTheRightsFileAndAddressLists) {
    for (const char* idle : {"0", "2", "3", ""}) {
        SCOPED_TRACE(idle);
        LogCapture log;
        const std::string text =
            std::string("[kxsd]\nuser=admin\npasswd=pw\n") + (*idle ? "idle_session_timeout=" + std::string(idle) : "");
        ASSERT_EQ(load(text + "\n"), 0);
        const bool floor = *idle && atoi(idle) < 3;
        EXPECT_EQ(conf_.idle_session_timeout, *idle ? 3000 : 600000);
        EXPECT_EQ(log.contains("kxsd.ini: kxsd:idle_session_timeout=" + std::string(idle) +
                               " is below the floor of 3 seconds: 3 seconds are used"),
                  floor)
            << log.text();
    }
    const std::string share = (dir_.path() / "share").string();
    ASSERT_EQ(mkdir(share.c_str(), 0700), 0);
    LogCapture log;
    const std::string users = file("users.ini", "[bob]\npasswd=x\npath_allow_rule=" + share + ", /srv/*.txt\n"
                                                "path_deny_rule=" + share + "/private/, " + share + "|*.key\n");
    // The rights file named as the daemon reads it, from its working
    // directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    const int loaded = load("[kxsd]\nuser=admin\npasswd=pw\nkxp_server_addr=127.0.0.1 , ::1\nuser_conf=users.ini\n"
                            "[debug]\nshell_server_addr= 127.0.0.1,::1\n");
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(loaded, 0);
    for (const char* key : {"path_allow_rule", "path_deny_rule"}) {
        const std::string rule = strcmp(key, "path_allow_rule") == 0 ? share : share + "|*.key";
        EXPECT_TRUE(log.contains(users + ": bob:" + key + " holds the file rule [" + rule + "], which names the folder [" +
                                 share + "]: it matches that one name, not what lies in it (a folder rule ends in \"/\": [" +
                                 share + "/]) (line " + (rule == share ? "3" : "4") + ")"))
            << log.text();
    }
    EXPECT_STREQ(conf_.kxp_server_addr, "127.0.0.1,::1");
    char* dump = kxsd_conf_dump_of(&conf_);
    ASSERT_NE(dump, nullptr);
    const std::string text = dump;
    os_free(dump);
    EXPECT_NE(text.find("kxsd_user_conf=" + users + "\n"), std::string::npos) << text;
    // Addresses: numeric, separated by ","; a host name is said to be none.
    struct Case {
        const char* list;
        const char* said;  // nullptr: taken
    } const cases[] = {
        {"127.0.0.1, ::1", nullptr},
        {"127.0.0.1,::1,127.0.0.2", nullptr},
        {"localhost", "holds [localhost], which is no numeric IPv4 or IPv6 address: host names are not looked up"},
        {"127.0.0.1, example.org", "holds [example.org], which is no numeric"},
        {"127.0.0.1 ::1", "holds [127.0.0.1 ::1]: separate addresses with \",\""},
        {"\"127.0.0.1,::1\"", "is written in quotes, which Python's RawConfigParser keeps as part of the value"},
        {"127.0.0.1,,::1", "holds an empty address"},
        // Items its listener could not bind side by side.
        {"0.0.0.0, 127.0.0.1", "holds [0.0.0.0] and [127.0.0.1], which meet: [0.0.0.0] takes every IPv4 address"},
        {"127.0.0.1,::1,127.0.0.1", "holds [127.0.0.1] twice"},
        {"::1, ::", "holds [::] and [::1], which meet: [::] takes every IPv6 address"},
        {"0:0::1, ::1", "holds [0:0::1] and [::1], one address written twice"},
        {"0.0.0.0,::", nullptr},
        // A link-local address is bound on the interface it names.
        {"fe80::1", "holds [fe80::1], a link-local address without the interface it is on (%ifname)"},
        {"fe80::1%kxnosuchif0", "holds [fe80::1%kxnosuchif0], whose interface [kxnosuchif0] this host does not have"},
        {"fe80::1%lo, fe80::1%1", "holds [fe80::1%lo] and [fe80::1%1], one address written twice"},
        {"fe80::1%lo, ::1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        LogCapture each;
        const std::string main = file("kxsd.ini", std::string("[kxsd]\nkxps_server_addr=") + c.list +
                                                      "\n[debug]\nhttp_server_addr=" + c.list + "\n");
        EXPECT_EQ(kxsd_check_conf(main.c_str()), c.said ? 2 : 0) << each.text();
        if (c.said) {
            EXPECT_TRUE(each.contains(main + ": kxsd:kxps_server_addr")) << each.text();
            EXPECT_TRUE(each.contains(c.said)) << each.text();
        }
    }
}

// Every line of a rights file means one thing to this daemon and to
// Python's RawConfigParser (RawConfigParser: values read raw, "%" itself), the
// reader of these files the README names, or the start ends naming the
// file, the section, the key and the line. The one difference the README
// gives, a pair of double quotes around a value (this file's own quoting,
// which configparser keeps), is taken off configparser's value here.
TEST_F(ConfTest, LinesMeanTheSameToConfigparserOrEndTheStart) {
    if (!text_oracle::tool_available("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    const std::string cr = "holds a carriage return (CR) inside its line, where other readers (editors, Python's "
                           "RawConfigParser) begin a new line: remove it, or end the line there with a line feed";
    const std::string together = "which this list takes as one rule, where other tools part the rules ";
    struct Case {
        std::string text;  // the rights file
        std::string said;  // "" when it is taken
    };
    const std::vector<Case> cases = {
        {"[bob]\npasswd=pw\npath_allow_rule=/srv/share/\npath_deny_rule=*.key, *.pem\n", ""},
        {"[bob]\r\npasswd=pw\r\npath_allow_rule=/srv/share/\r\n\r\n[carol]\r\npasswd=pw\r\npath_allow_rule=/srv/\r\n", ""},
        {"; users\n[bob]\n  # bob's rules\npasswd=pw\n\npath_allow_rule=/srv/share/\n", ""},
        {"[bob]\npasswd=pw\npath_allow_rule=\"/srv/#pub/\"\npath_deny_rule=\"/srv/#pub/Project #1/, *.key\"\n", ""},
        {"[bob]\npasswd=pw\npath_allow_rule=/srv/share/\npath_deny_rule=/srv/share/My Documents/, /srv/share/a:b/\n", ""},
        {"[bob]\npasswd=pw\npath_allow_rule=/srv/share/\npath_deny_rule=\"/srv/share/Old /Archive/\"\n", ""},
        {"[bob]\npasswd=p%w\npath_allow_rule=/srv/share/caf\xc3\xa9/\n", ""},
        {"[bob]\npasswd=pw\npath_allow_rule=/srv/share/100%%/\npath_deny_rule=/srv/share/%(home)s/, *%\n", ""},
        // A CR inside a line: configparser (and an editor) reads two lines.
        {"[bob]\npasswd=pw\npath_allow_rule=/srv/share/\npath_deny_rule=/srv/share/private/\rwrite_enable=0\n",
         "users.ini: bob:path_deny_rule " + cr + " (line 4)"},
        {"[bob]\npasswd=pw\n# old\rwrite_enable=1\npath_allow_rule=/srv/share/\n", "users.ini: [bob] " + cr + " (line 3)"},
        {"[bob]\npasswd=pw\npath_allow_rule=/srv/share/\x0b\n", "users.ini: bob:path_allow_rule holds the control "
         "character 0x0B, which other readers take otherwise: remove it (line 3)"},
        // Indented more than the key line above: more of its value, for
        // configparser. Indented throughout (as smb.conf and testparm
        // write), or less than the key above: read as written.
        {"[bob]\npasswd=pw\npath_allow_rule=/srv/share/\n  write_enable=1\n",
         "users.ini: bob:write_enable is indented more than the key line before it (path_allow_rule, line 3), where "
         "Python's RawConfigParser reads it as more of that key's value: indent it no more than that line (line 4)"},
        {"[bob]\npasswd=pw\npath_allow_rule=/srv/share/\n\n\t[carol]\npasswd=pw\npath_allow_rule=/srv/\n",
         "users.ini: [carol] is indented more than the key line before it (path_allow_rule, line 3)"},
        {"  [bob]\n  passwd=pw\n  path_allow_rule=/srv/share/\n\n  [carol]\n  passwd=pw\n  path_allow_rule=/srv/\n", ""},
        {"[bob]\n\tpasswd = pw\n\tpath_allow_rule = /srv/share/\n\t# carol's below\n[carol]\n\tpasswd = pw\n"
         "\tpath_allow_rule = /srv/\n", ""},
        {"[bob]\n    passwd=pw\n  path_allow_rule=/srv/share/\nwrite_enable=1\n", ""},
        // Kept by configparser: quotes, blanks inside the brackets;
        // dropped by it: a Unicode blank at an end.
        {"[bob]\npasswd=\"Bob-pw1\"\npath_allow_rule=/srv/share/\n", "users.ini: bob:passwd is written in quotes, which "
         "Python's RawConfigParser keeps as part of the value"},
        {"[bob]\npasswd=pw\npath_allow_rule='/srv/share/'\n", "users.ini: bob:path_allow_rule is written in single "
         "quotes, which other readers (git config, Python's RawConfigParser) keep as part of the value"},
        {"[ bob ]\npasswd=pw\npath_allow_rule=/srv/share/\n", "users.ini: [bob] is a section header with a blank "
         "inside its brackets, which other readers (Python's RawConfigParser) keep in the name: write [bob] (line 1)"},
        {"[bob]\npasswd=pw\npath_deny_rule=/srv/share/private/\xc2\xa0\npath_allow_rule=/srv/share/\n",
         "users.ini: bob:path_deny_rule has a Unicode blank (such as U+00A0) at an end of its value"},
        {"[DEFAULT]\npath_allow_rule=/srv/share/\n[bob]\npasswd=pw\n", "users.ini: [DEFAULT] is the section whose keys "
         "Python's RawConfigParser gives every other section, not a user: name the user otherwise (line 1)"},
        // Lists as other tools write them: one rule here.
        {"[bob]\npasswd=pw\npath_allow_rule=/srv/share/\npath_deny_rule=*.key *.pem\n",
         "users.ini: bob:path_deny_rule=[*.key *.pem] holds [*.key *.pem], " + together + "[*.key] and [*.pem] at "
         "blanks: separate rules with ',' (a name that holds a blank is written in quotes) (line 4)"},
        {"[bob]\npasswd=pw\npath_allow_rule=/srv/share/\npath_deny_rule=/srv/share/private/:/srv/share/bob/\n",
         "users.ini: bob:path_deny_rule=[/srv/share/private/:/srv/share/bob/] holds [/srv/share/private/:/srv/share/"
         "bob/], " + together + "[/srv/share/private/] and [/srv/share/bob/] at \":\": separate rules with ','"},
        {"[bob]\npasswd=pw\npath_allow_rule=/srv/share/\npath_deny_rule=\"*.key;*.pem; *.crt\"\n",
         "holds [*.key;*.pem; *.crt], " + together + "[*.key], [*.pem] and [*.crt] at \";\""},
        {"[bob]\npasswd=pw\npath_allow_rule=/srv/share/, /srv/a/ ?x\n", "holds [/srv/a/ ?x], " + together},
    };
    std::vector<std::string> files;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string sub = (dir_.path() / ("c" + std::to_string(i))).string();
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        files.push_back(sub + "/users.ini");
        write_file(files.back(), cases[i].text);
        chmod(files.back().c_str(), 0600);
    }
    // configparser's view: one "F" line per file, then "E" and the
    // section, the key and the value in hexadecimal, or "X" and the error.
    const std::string oracle =
        "import configparser, sys\n"
        "for path in sys.argv[1:]:\n"
        "    print('F')\n"
        "    p = configparser.RawConfigParser()\n"
        "    try:\n"
        "        p.read(path, encoding='utf-8')\n"
        "    except Exception as e:\n"
        "        print('X', type(e).__name__)\n"
        "        continue\n"
        "    h = lambda t: t.encode('utf-8', 'surrogateescape').hex() or '-'\n"
        "    for s in p.sections():\n"
        "        for k, v in p.items(s):\n"
        "            print('E', h(s), h(k), h(v))\n";
    std::string args;
    for (const std::string& f : files) args += " '" + f + "'";
    std::string out;
    ASSERT_EQ(text_oracle::run_python_status(oracle, "", &out, args), 0) << out;
    std::vector<std::map<std::string, std::string>> theirs;
    for (const std::string& line : text_oracle::split_lines(out)) {
        std::istringstream words(line);
        std::string kind, section, key, value;
        words >> kind >> section >> key >> value;
        if (kind == "F") theirs.emplace_back();
        auto unhex = [](const std::string& h) { return h == "-" ? std::string() : text_oracle::from_hex(h); };
        if (kind == "E" && !theirs.empty()) {
            std::string v = unhex(value);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            theirs.back()[unhex(section) + "\t" + unhex(key)] = v;
        }
        if (kind == "X" && !theirs.empty()) theirs.back()["error"] = section;
    }
    ASSERT_EQ(theirs.size(), cases.size()) << out;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.text);
        LogCapture log;
        const std::string main = (dir_.path() / ("c" + std::to_string(i)) / "kxsd.ini").string();
        write_file(main, "[kxsd]\nuser=admin\npasswd=adminpw\nuser_conf=" + files[i] + "\n");
        const int faults = kxsd_check_conf(main.c_str());
        if (!c.said.empty()) {
            EXPECT_GE(faults, 1);
            EXPECT_TRUE(log.contains(c.said)) << log.text();
            continue;
        }
        EXPECT_EQ(faults, 0) << log.text();
        // The daemon's reader gives configparser's sections, keys and values.
        std::map<std::string, std::string> ours;
        const conf_line_proc_t none = [](void*, int, const char*, const char*, const char*) {};
        conf_t* f = conf_load_strict(files[i].c_str(), none, nullptr);
        ASSERT_NE(f, nullptr);
        str_vector_t* sections = conf_get_sections(f);
        for (uint32_t j = 0; sections && j < sections->count; ++j) {
            str_vector_t* keys = conf_get_keys(f, sections->items[j]);
            for (uint32_t k = 0; keys && k < keys->count; ++k)
                ours[std::string(sections->items[j]) + "\t" + keys->items[k]] =
                    conf_get_string(f, sections->items[j], keys->items[k], "");
            str_vector_free(keys);
        }
        str_vector_free(sections);
        conf_free(f);
        EXPECT_EQ(ours, theirs[i]);
    }
}

// What the dump prints copies back: the time-outs in the seconds their
// keys read (read_timeout=25 printed 25000 under a key read as seconds),
// every text with its control characters escaped, and, in a check run
// (-p), the log settings as a start takes them from [log].
TEST_F(ConfTest, TheDumpCopiesBackAsTheStartTakesIt) {
    const std::string main = file("kx\rsd.ini", "[kxsd]\nuser=admin\npasswd=pw\nread_timeout=25\n"
                                                "idle_session_timeout=90\n[log]\nfile=kxsd.log\nfile_size=4k\n"
                                                "bsvlog=udps://127.0.0.1:9?key=000102030405060708090a0b0c0d0e0f\n");
    kxsd_conf_free(&conf_);
    kxsd_conf_init(&conf_);
    conf_.no_files = 1;
    ASSERT_EQ(kxsd_load_conf_into(&conf_, main.c_str()), 0);
    char* dump = kxsd_conf_dump_of(&conf_);
    ASSERT_NE(dump, nullptr);
    const std::string text = dump;
    os_free(dump);
    char log[4096];
    log_file_path_of("", "kxsd.log", log, sizeof log);
    for (const std::string& line :
         {"kxsd_conf_file=" + (dir_.path() / "kx\\rsd.ini").string(), std::string("kxsd_read_timeout=25"),
          std::string("idle_session_timeout=90"), std::string("log_file_enale_out=1"), "log_file_name=" + std::string(log),
          std::string("log_file_max_size=4096"), std::string("log_bsvlog_url=udps://127.0.0.1:9/?key=_")})
        EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find("0a0b0c"), std::string::npos) << "the stream's key stays hidden";
    // Copied back, the time-outs are the same.
    ASSERT_EQ(load("[kxsd]\nread_timeout=25\nidle_session_timeout=90\n"), 0);
    EXPECT_EQ(conf_.read_timeout, 25000);
    EXPECT_EQ(conf_.idle_session_timeout, 90000);
}

// -e reads only what reaches the running daemon: the main user and its
// password, the debug shell's port and the debug pipe's name (and
// permit_root_login, to say why a login was refused). A rights
// file being edited, or another key of kxsd.ini, stops none of its
// commands; a fault in the lines it reads is said as the start says it.
TEST_F(ConfTest, MinusEReadsOnlyWhatReachesTheDaemon) {
    const std::string users = file("users.ini", "[bob]\npasswd=pw\npath_allow_rule=/srv/ /x/\npath_deny_rule: *.key\n");
    const int saved_port = g_app_opt.dbg_port;
    struct Case {
        std::string text;  // kxsd.ini
        int faults;
        const char* said;
    } const cases[] = {
        {"[kxsd]\nuser=admin\npasswd=adminpw\nreadonly=maybe\nuser_conf=" + users + "\n[debug]\nshell_server_port=7001\n"
         "[log]\nlevel=loud\n", 0, nullptr},
        {"[kxsd]\nuser=admin\npasswd=\"adminpw\"\n[debug]\nshell_server_port=7001\n", 1,
         "kxsd.ini: kxsd:passwd is written in quotes"},
        {"[kxsd]\nuser=admin\npasswd=adminpw\n[debug]\nshell_server_port=70001\n", 1,
         "kxsd.ini: debug:shell_server_port=[70001] is not a port (0-65535) (line 5)"},
        {"[kxsd]\nuser=admin\npasswd=adminpw\n[debug]\n# port\rshell_server_port=7002\nshell_server_port=7001\n", 1,
         "kxsd.ini: [debug] holds a carriage return"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        g_app_opt.dbg_port = 6681;
        kxsd_conf_free(&conf_);
        kxsd_conf_init(&conf_);
        EXPECT_EQ(kxsd_load_remote_conf(&conf_, file("kxsd.ini", c.text).c_str()), c.faults) << log.text();
        if (c.said) {
            EXPECT_TRUE(log.contains(c.said)) << log.text();
        }
        if (c.faults == 0) {
            EXPECT_EQ(g_app_opt.dbg_port, 7001);
        }
        EXPECT_STREQ(conf_.user, "admin");
        EXPECT_EQ(conf_.pwd, nullptr) << "no user store, no rights file";
        EXPECT_FALSE(log.contains("users.ini")) << log.text();
    }
    g_app_opt.dbg_port = saved_port;
    // permit_root_login is read too, only to say why a login was refused:
    // its default 1 when absent or no switch, which stops nothing.
    const struct {
        const char* line;
        int permit;
    } permits[] = {{"", 1}, {"permit_root_login=1\n", 1}, {"permit_root_login=0\n", 0},
                   {"permit_root_login=no\n", 0}, {"permit_root_login=maybe\n", 1}};
    for (const auto& p : permits) {
        SCOPED_TRACE(p.line);
        LogCapture log;
        kxsd_conf_free(&conf_);
        kxsd_conf_init(&conf_);
        const std::string text = std::string("[kxsd]\nuser=admin\npasswd=adminpw\n") + p.line +
                                 "[debug]\nshell_server_port=7001\n";
        EXPECT_EQ(kxsd_load_remote_conf(&conf_, file("kxsd.ini", text).c_str()), 0) << log.text();
        EXPECT_EQ(conf_.permit_root_login, p.permit);
    }
    g_app_opt.dbg_port = saved_port;
}

// A debug pipe's name is one name, short enough for its files: the start,
// -p and -e (which reads the key to reach the daemon) refuse the same
// names, naming the key and the line.
TEST_F(ConfTest, DebugPipeNamesAreOneShortName) {
    struct Case {
        std::string name;
        const char* said;  // nullptr: taken
    } const cases[] = {
        {"kxsd", nullptr},
        {std::string(250, 'p'), nullptr},
        {"../x/pipe",
         "debug:debug_pipe_name=[../x/pipe] holds \"/\": a pipe name is one name such as kxsd, not a path"},
        {"a\\b", "holds \"\\\": a pipe name is one name"},
        {"..", "debug:debug_pipe_name=[..] is no name"},
        {std::string(251, 'p'), "is 251 characters long: a pipe name holds at most 250"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string main =
            file("kxsd.ini", "[kxsd]\nuser=admin\npasswd=pw\n[debug]\ndebug_pipe_name=" + c.name + "\n");
        {
            LogCapture log;
            EXPECT_EQ(kxsd_check_conf(main.c_str()), c.said ? 1 : 0) << log.text();
            if (c.said) {
                EXPECT_TRUE(log.contains(c.said)) << log.text();
                EXPECT_TRUE(log.contains("(line 5)")) << log.text();
            }
        }
        LogCapture log;
        sd_conf remote;
        kxsd_conf_init(&remote);
        EXPECT_EQ(kxsd_load_remote_conf(&remote, main.c_str()), c.said ? 1 : 0) << log.text();
        kxsd_conf_free(&remote);
    }
}

// -p names a listener's address that no interface of this host holds, as
// the start would find it binding; wildcards, the loopback's whole
// 127.0.0.0/8 and addresses of this host pass.
TEST_F(ConfTest, ListenerAddressesOfNoInterfaceAreNamed) {
    if (access("/proc/sys/net/ipv4/ip_nonlocal_bind", R_OK) == 0 &&
        text_oracle::read_file("/proc/sys/net/ipv4/ip_nonlocal_bind")[0] == '1')
        GTEST_SKIP() << "the kernel binds addresses of no interface here";
    struct Case {
        const char* list;
        int faults;
    } const cases[] = {
        {"127.0.0.1", 0}, {"127.0.0.2, 0.0.0.0", 0}, {"::", 0}, {"192.0.2.7", 1}, {"127.0.0.1,198.51.100.1,203.0.113.9", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        LogCapture log;
        ASSERT_EQ(load(std::string("[kxsd]\nkxp_server_port=6688\nkxp_server_addr=") + c.list + "\n"), 0);
        EXPECT_EQ(kxsd_conf_addr_faults(&conf_), c.faults) << log.text();
        if (c.faults) {
            EXPECT_TRUE(log.contains("kxsd.ini: kxsd:kxp_server_addr=[")) << log.text();
        }
        conf_.kxp_server_port = 0;  // a door that does not listen is not judged
        EXPECT_EQ(kxsd_conf_addr_faults(&conf_), 0);
    }
}

using ConfDeathTest = ThreadsafeDeathTest;

TEST_F(ConfDeathTest, AnInvalidMainPasswordStopsTheProcessWithoutShowingIt) {
    TempDir dir;
    const std::string p = (dir.path() / "kxsd.ini").string();
    write_file(p, "[kxsd]\nuser=admin\npasswd=\"a b\"\n");
    sd_conf conf;
    kxsd_conf_init(&conf);
    EXPECT_EXIT((log_to_stderr(), kxsd_load_conf_into(&conf, p.c_str())), ::testing::ExitedWithCode(1),
                "passwd=\\[\\*\\*\\*\\*\\*\\*\\] is invalid, Cannot use");
    write_file(p, "[kxsd]\nuser=ad:min\npasswd=x\n");
    EXPECT_EXIT((log_to_stderr(), kxsd_load_conf_into(&conf, p.c_str())), ::testing::ExitedWithCode(1),
                "User=\\[ad:min\\] is invalid, Cannot use");
    kxsd_conf_free(&conf);
}

}  // namespace
