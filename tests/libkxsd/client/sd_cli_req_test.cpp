// The other requests: each wrapper against our own server, its effect seen
// by Python (os.stat, os.readlink, os.getxattr, zlib); the argument texts
// byte for byte, the version gates and the refusals that send nothing
// against the stand-in server; first-run credentials end to end; saved
// sessions naming a server whose rules judge the expanded path.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "libkxcli/kx_conf.h"
#include "libkxsd/client/cli_peers.h"
#include "libkxsd/sd_cli_comm.h"
#include "libkxsd/sd_client.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_stat.h"
#include "libpal/string/str_url.h"
#include "support/log_capture.h"

using namespace cli_test;

namespace {

// Python's answer to an expression (os, stat, zlib imported).
std::string py(const std::string& expr) {
    std::string out;
    EXPECT_TRUE(text_oracle::run_python("import os, stat, zlib\nprint((" + expr + "))\n", "", &out)) << expr;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string q(const std::string& s) { return "'" + s + "'"; }

// A text with the NUL it is sent with.
std::string z(const std::string& s) { return s + std::string(1, '\0'); }

const kxsd_cli_set_stat kNoStat{};

class ClientReq : public ServerSuite<ClientReq> {
protected:
    void SetUp() override {
        ServerSuite::SetUp();
        if (HasFatalFailure()) return;
        dir_ = server_->dir() + "/r" + std::to_string(++n_);
        std::filesystem::create_directories(dir_);
        ASSERT_TRUE(c_.open(server_->url())) << c_.msg();
    }
    std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
    static int n_;
    std::string dir_;
    Conn c_;
};
int ClientReq::n_ = 0;

// One row per path wrapper: the call, then its effect as Python sees it.
TEST_F(ClientReq, PathOperationsTakeEffect) {
    kxsd_cli_ctx* c = c_.get();
    text_oracle::write_file(at("f"), "0123456789");
    os_file_times_t t{};
    t.access_sec = 1000000000;
    t.access_nsec = 5;
    t.write_sec = 1200000000;
    t.write_nsec = 600;
    struct Row {
        const char* name;
        std::function<int()> call;
        std::string expr, want;
    } rows[] = {
        {"mkdir", [&] { return kxsd_cli_mkdir(c, at("d").c_str()); }, "os.path.isdir(" + q(at("d")) + ")", "True"},
        {"mkdirs", [&] { return kxsd_cli_mkdirs(c, at("a/b/c").c_str()); }, "os.path.isdir(" + q(at("a/b/c")) + ")",
         "True"},
        {"mkdir2", [&] { return kxsd_cli_mkdir2(c, at("m").c_str(), 0700); },
         "oct(stat.S_IMODE(os.stat(" + q(at("m")) + ").st_mode))", "0o700"},
        {"rmdir", [&] { return kxsd_cli_rmdir(c, at("d").c_str()); }, "os.path.exists(" + q(at("d")) + ")", "False"},
        {"rename", [&] { return kxsd_cli_rename(c, at("f").c_str(), at("g").c_str(), 0); },
         "os.path.exists(" + q(at("f")) + "), open(" + q(at("g")) + ").read()", "(False, '0123456789')"},
        {"chmod", [&] { return kxsd_cli_chmod(c, at("g").c_str(), 0640); },
         "oct(stat.S_IMODE(os.stat(" + q(at("g")) + ").st_mode))", "0o640"},
        {"link", [&] { return kxsd_cli_link(c, at("g").c_str(), at("h").c_str()); },
         "os.stat(" + q(at("h")) + ").st_ino == os.stat(" + q(at("g")) + ").st_ino", "True"},
        {"symlink", [&] { return kxsd_cli_symlink(c, "g", at("s").c_str()); }, "os.readlink(" + q(at("s")) + ")", "g"},
        {"utime2", [&] { return kxsd_cli_utime2(c, at("g").c_str(), &t); },
         "os.stat(" + q(at("g")) + ").st_atime_ns, os.stat(" + q(at("g")) + ").st_mtime_ns",
         "(1000000000000000005, 1200000000000000600)"},
        {"lutime2", [&] { return kxsd_cli_lutime2(c, at("s").c_str(), &t); },
         "os.lstat(" + q(at("s")) + ").st_mtime_ns, os.stat(" + q(at("s")) + ").st_mtime_ns",
         "(1200000000000000600, 1200000000000000600)"},
        {"truncate", [&] { return kxsd_cli_truncate(c, at("g").c_str(), 12345); },
         "os.path.getsize(" + q(at("g")) + ")", "12345"},
        {"mkfifo", [&] { return kxsd_cli_mkfifo(c, at("p").c_str(), 0600); },
         "stat.S_ISFIFO(os.stat(" + q(at("p")) + ").st_mode)", "True"},
        {"mknod", [&] { return kxsd_cli_mknod(c, at("n").c_str(), S_IFIFO | 0644, 0); },
         "stat.S_ISFIFO(os.stat(" + q(at("n")) + ").st_mode)", "True"},
        {"access", [&] { return kxsd_cli_access(c, at("g").c_str(), 4); }, "1", "1"},
        {"chown", [&] { return kxsd_cli_chown(c, at("g").c_str(), getuid(), getgid()); },
         "os.stat(" + q(at("g")) + ").st_uid == os.getuid()", "True"},
        {"lchown", [&] { return kxsd_cli_lchown(c, at("s").c_str(), getuid(), getgid()); }, "1", "1"},
        {"remove", [&] { return kxsd_cli_remove(c, at("h").c_str()); }, "os.path.exists(" + q(at("h")) + ")", "False"},
        {"remove2", [&] { return kxsd_cli_remove2(c, at("n").c_str(), 0); }, "os.path.exists(" + q(at("n")) + ")",
         "False"},
        {"rmdir2", [&] { return kxsd_cli_rmdir2(c, at("m").c_str(), 0); }, "os.path.exists(" + q(at("m")) + ")",
         "False"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.call(), 0) << kxsd_cli_get_last_error(c);
        EXPECT_EQ(kxsd_cli_get_last_errno(c), 0);
        EXPECT_EQ(py(r.expr), r.want);
    }
    // The server's refusal comes back with its code and text.
    EXPECT_EQ(kxsd_cli_access(c, at("missing").c_str(), 4), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(c), -102);
    EXPECT_EQ(kxsd_cli_rmdir(c, at("a").c_str()), -1);
    EXPECT_NE(kxsd_cli_get_last_errno(c), 0);
}

TEST_F(ClientReq, SetStatAndCreateFromStat) {
    kxsd_cli_ctx* c = c_.get();
    text_oracle::write_file(at("x"), "x");
    kxsd_cli_set_stat st{};
    st.type = 2;
    st.mode = 0100600;
    st.attrib = 0x80;
    st.uid = getuid();
    st.gid = getgid();
    st.atime = 1500000000;
    st.mtime = 1400000000;
    st.ctime = 1300000000;
    // Our server sets the status of open files only.
    EXPECT_EQ(kxsd_cli_set_file_stat(c, at("x").c_str(), &st), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(c), VERR_NOT_SUPPORTED);
    // A name with a TAB and a line feed travels escaped.
    ASSERT_EQ(kxsd_cli_create_file_stat(c, at("new\tname\n").c_str(), &st), 0) << kxsd_cli_get_last_error(c);
    EXPECT_EQ(py("os.path.isfile(" + q(at("new\\tname\\n")) + ")"), "True");
    kxsd_cli_set_stat ln = st;
    ln.type = 0x102;
    ln.link = "x";
    ln.mode = 0120777;
    ASSERT_EQ(kxsd_cli_create_file_stat(c, at("lnk").c_str(), &ln), 0) << kxsd_cli_get_last_error(c);
    EXPECT_EQ(py("os.readlink(" + q(at("lnk")) + ")"), "x");
    // The set-stat text on an open file.
    kxsd_cli_handle* f = kxsd_cli_open(c, at("x").c_str(), RW);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kxsd_cli_fset_file_stat(f, &st), 0) << kxsd_cli_get_last_error(f);
    EXPECT_EQ(py("oct(stat.S_IMODE(os.stat(" + q(at("x")) + ").st_mode)), int(os.stat(" + q(at("x")) +
                 ").st_mtime)"),
              "('0o600', 1400000000)");
    EXPECT_EQ(kxsd_cli_fchmod(f, 0604), 0) << kxsd_cli_get_last_error(f);
    EXPECT_EQ(kxsd_cli_fchown(f, getuid(), getgid()), 0) << kxsd_cli_get_last_error(f);
    EXPECT_EQ(py("oct(stat.S_IMODE(os.stat(" + q(at("x")) + ").st_mode))"), "0o604");
    EXPECT_EQ(kxsd_cli_close(f), 0);
}

TEST_F(ClientReq, ExtendedRequestsAnswerAsPythonSees) {
    kxsd_cli_ctx* c = c_.get();
    text_oracle::write_file(at("g"), text_oracle::random_bytes(100000, 3));
    ASSERT_EQ(symlink("g", at("s").c_str()), 0);
    // statvfs: the values that do not move.
    uint64_t v[11] = {};
    ASSERT_EQ(kxsd_cli_statvfs(c, dir_.c_str(), v), 0) << kxsd_cli_get_last_error(c);
    EXPECT_EQ(std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) + " " +
                  std::to_string(v[5]) + " " + std::to_string(v[10]),
              py("' '.join(str(x) for x in (lambda s: (s.f_bsize, s.f_frsize, s.f_blocks, s.f_files, "
                 "s.f_namemax))(os.statvfs(" + q(dir_) + ")))"));
    // readlink: the target, cut to the buffer and terminated.
    char text[4096];
    EXPECT_EQ(kxsd_cli_readlink(c, at("s").c_str(), text, sizeof text), 1);
    EXPECT_STREQ(text, "g");
    // CRC-32 against zlib.
    uint32_t crc = 0;
    ASSERT_EQ(kxsd_cli_get_crc32(c, at("g").c_str(), &crc), 0) << kxsd_cli_get_last_error(c);
    EXPECT_EQ(std::to_string(crc), py("zlib.crc32(open(" + q(at("g")) + ", 'rb').read())"));
    // umask: the previous mask comes back.
    uint32_t old = 0, back = 0;
    ASSERT_EQ(kxsd_cli_umask(c, 0027, &old), 0);
    ASSERT_EQ(kxsd_cli_umask(c, old, &back), 0);
    EXPECT_EQ(back, 0027u);
    // The caller's current directory.
    char cwd[4096] = "/";
    ASSERT_EQ(kxsd_cli_cdir(c, cwd, sizeof cwd, dir_.c_str()), 0) << kxsd_cli_get_last_error(c);
    EXPECT_EQ(std::string(cwd), dir_ + "/");
    ASSERT_EQ(kxsd_cli_realpath(c, cwd, "g", text, sizeof text), 0);
    EXPECT_EQ(std::string(text), at("g"));
    // Ids of accounts.
    ASSERT_EQ(kxsd_cli_var_get(c, "uid", "root", text, sizeof text), 0);
    EXPECT_STREQ(text, "0");
    EXPECT_EQ(kxsd_cli_var_get(c, "nokind", "root", text, sizeof text), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(c), VERR_NOT_SUPPORTED);
    // One directory entry of a path.
    os_dirent_t e{};
    ASSERT_EQ(kxsd_cli_ldirent(c, at("g").c_str(), 0, &e), 0) << kxsd_cli_get_last_error(c);
    EXPECT_STREQ(e.name, "g");
    EXPECT_EQ(e.status.len, 100000u);
    EXPECT_EQ(std::to_string(e.status.st_ino), py("os.stat(" + q(at("g")) + ").st_ino"));
    // The plain status requests.
    pl_stat_t st{};
    ASSERT_EQ(kxsd_cli_stat(c, at("s").c_str(), &st), 0);
    EXPECT_EQ(st.len, 100000u);
    ASSERT_EQ(kxsd_cli_lstat(c, at("s").c_str(), &st), 0);
    EXPECT_EQ(std::to_string(st.st_ino), py("os.lstat(" + q(at("s")) + ").st_ino"));
    kxsd_cli_vol_info vol{};
    ASSERT_EQ(kxsd_cli_statfs(c, dir_.c_str(), &vol), 0) << kxsd_cli_get_last_error(c);
    EXPECT_EQ(std::to_string(vol.total_bytes), py("(lambda s: s.f_blocks * s.f_frsize)(os.statvfs(" + q(dir_) + "))"));
    // The configuration lines and the read-only right.
    EXPECT_GT(kxsd_cli_conf_get(c, text, sizeof text), 0);
    EXPECT_EQ(std::string(text).rfind("allow_add_user=0\nallow_set_readonly=1", 0), 0u) << text;
    int ro = -1;
    ASSERT_EQ(kxsd_cli_srv_readonly(c, &ro), 0);
    EXPECT_EQ(ro, 0);
    // What this server does not offer or allow.
    EXPECT_EQ(kxsd_cli_vss_mount(c, "C:\\", text), -1);
    EXPECT_STREQ(kxsd_cli_get_last_error(c), "unsupported commands, please upgrade kxsd to the latest version");
    EXPECT_EQ(kxsd_cli_run_shell_cmd(c, "echo hi", text, sizeof text), -1);
    EXPECT_EQ(kxsd_cli_lsblk(c, text, sizeof text), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(c), VERR_PERMISSION_DENIED);
    Conn admin(server_->url(false, "", "admin:adminpw"));
    ASSERT_TRUE(admin) << admin.msg();
    std::string report(1 << 20, '\0');
    ASSERT_EQ(kxsd_cli_lsblk(admin.get(), report.data(), report.size()), 0) << kxsd_cli_get_last_error(admin.get());
}

// Extended attributes of the link itself; skipped where the file system
// keeps no user attributes.
TEST_F(ClientReq, ExtendedAttributesRoundTrip) {
    kxsd_cli_ctx* c = c_.get();
    text_oracle::write_file(at("x"), "x");
    if (py("(lambda: (os.setxattr(" + q(at("x")) + ", 'user.probe', b'1'), 'ok')[1])()") != "ok")
        GTEST_SKIP() << "no user attributes here";
    const char value[] = {'v', '\0', 'x', '\n'};
    ASSERT_EQ(kxsd_cli_lsetxattr(c, at("x").c_str(), "user.k", value, sizeof value, 0), 0)
        << kxsd_cli_get_last_error(c);
    EXPECT_EQ(py("os.getxattr(" + q(at("x")) + ", 'user.k')"), "b'v\\x00x\\n'");
    char buf[256];
    const int n = kxsd_cli_lgetxattr(c, at("x").c_str(), "user.k", buf, sizeof buf);
    ASSERT_EQ(n, 4) << kxsd_cli_get_last_error(c);
    EXPECT_EQ(std::string(buf, 4), std::string(value, 4));
    const int m = kxsd_cli_llsxattr(c, at("x").c_str(), buf, sizeof buf);
    ASSERT_GT(m, 0);
    EXPECT_NE(std::string(buf, static_cast<size_t>(m)).find(std::string("user.k\0", 7)), std::string::npos);
    ASSERT_EQ(kxsd_cli_lrmxattr(c, at("x").c_str(), "user.k"), 0);
    EXPECT_EQ(py("'user.k' in os.listxattr(" + q(at("x")) + ")"), "False");
    EXPECT_EQ(kxsd_cli_lgetxattr(c, at("x").c_str(), "user.k", buf, sizeof buf), -1);
}

TEST_F(ClientReq, ListingAndMultiFileJobs) {
    kxsd_cli_ctx* c = c_.get();
    std::filesystem::create_directories(at("tree/sub"));
    text_oracle::write_file(at("tree/one"), "1");
    text_oracle::write_file(at("tree/sub/two"), "22");
    kxsd_cli_rdir_param p{};
    p.flag = 0x200;
    ASSERT_EQ(kxsd_cli_rdir_open(c, at("tree").c_str(), &p), 0) << kxsd_cli_get_last_error(c);
    std::string listing;
    std::vector<char> chunk(1 << 16);
    ASSERT_TRUE(wait_for([&] {
        const int n = kxsd_cli_rdir_read_dlist(c, chunk.data(), static_cast<int>(chunk.size()));
        if (n > 0) listing.append(chunk.data(), static_cast<size_t>(n));
        return n < 0 || listing.ends_with("\r\r");
    })) << listing;
    EXPECT_NE(listing.find("one\t"), std::string::npos) << listing;
    EXPECT_NE(listing.find("two\t"), std::string::npos) << listing;
    EXPECT_EQ(kxsd_cli_rdir_close(c), 0);

    kxsd_cli_mfile_param m{.buf_size = 1 << 16, .timeout_ms = 3000, .remove_flag = 1, .uid = 0xFFFFFFFFu,
                           .gid = 0xFFFFFFFFu, .file_mode = 0644, .dir_mode = 0755};
    ASSERT_EQ(kxsd_cli_mfile_open(c, &m), 0) << kxsd_cli_get_last_error(c);
    ASSERT_EQ(kxsd_cli_mfile_del_file_list(c, at("tree").c_str(), "one\nmissing"), 0) << kxsd_cli_get_last_error(c);
    std::string results;
    ASSERT_TRUE(wait_for([&] {
        const int n = kxsd_cli_mfile_get_list_ret(c, chunk.data(), static_cast<int>(chunk.size()), "texts");
        if (n > 0) results.append(chunk.data(), static_cast<size_t>(n));
        return n < 0 || std::count(results.begin(), results.end(), '\t') >= 2;
    })) << results;
    EXPECT_EQ(results.substr(0, results.find('\n')), "0\t-102\t");
    EXPECT_FALSE(std::filesystem::exists(at("tree/one")));
    EXPECT_EQ(kxsd_cli_mfile_add_list(c, 10139, nullptr, "x"), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(c), VERR_INVALID_PARAMETER);
    EXPECT_EQ(kxsd_cli_mfile_close(c), 0);
}

// A fresh server (no main user yet): a challenge login, the credentials
// sent encrypted, then only they log in; the test password appears in no
// log line of either side.
TEST(ClientReqFirstRun, CredentialsSetOnceOverAChallengeLogin) {
    constexpr const char* kPw = "Fr3sh-s3cret";
    RealServer server({}, kDefaultUsers, "user=\npasswd=\n");
    ASSERT_TRUE(server.ok()) << server.log();
    LogCapture log;
    {
        Conn c("kxp://127.0.0.1:" + std::to_string(server.port()));
        ASSERT_TRUE(c) << c.msg();
        ASSERT_NE(c->session_key[0], '\0');
        // A password without a user is refused here, sending nothing.
        EXPECT_EQ(kxsd_cli_conf_set(c.get(), (std::string("passwd=") + kPw).c_str()), -1);
        EXPECT_EQ(kxsd_cli_get_last_errno(c.get()), VERR_PERMISSION_DENIED);
        ASSERT_EQ(kxsd_cli_conf_set(c.get(), (std::string("user=root2\npasswd=") + kPw).c_str()), 0)
            << kxsd_cli_get_last_error(c.get());
    }
    Conn good("kxp://root2:" + std::string(kPw) + "@127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(good) << good.msg();
    Conn old("kxp://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(old);
    EXPECT_EQ(py("oct(stat.S_IMODE(os.stat(" + q(server.conf()) + ").st_mode))"), "0o600");
    EXPECT_EQ(log.text().find(kPw), std::string::npos);
    EXPECT_TRUE(server.wait_log("srv_conf_set"));
    EXPECT_EQ(server.log().find(kPw), std::string::npos);
}

// ---- against the stand-in server: texts byte for byte, gates, refusals

class ClientReqStub : public ::testing::Test {
protected:
    void open(const std::string& ver, const std::string& more = {}) {
        stub_ = std::make_unique<StubServer>(R"({"file": 10, "ver": ")" + ver + "\"" + more + "}");
        ASSERT_TRUE(stub_->ok());
        ASSERT_TRUE(c_.open(stub_->url())) << c_.msg();
    }
    // The "data" of the requests of a code seen since the last call (after
    // an info request, so that every earlier one is reported).
    std::vector<std::string> datas(int code) {
        char info[KXSD_CLI_TEXT_SIZE];
        EXPECT_EQ(kxsd_cli_get_info(c_.get(), info, sizeof info), 0);
        const std::string seen = stub_->seen().substr(from_);
        from_ += seen.size();
        std::vector<std::string> out;
        const std::string head = "{\"cmd\": " + std::to_string(code) + ", ";
        for (const std::string& line : text_oracle::split_lines(seen)) {
            if (line.rfind(head, 0) != 0) continue;
            const size_t d = line.find("\"data\": \"");
            if (d == std::string::npos) continue;
            const size_t end = line.find('"', d + 9);
            out.push_back(text_oracle::from_hex(line.substr(d + 9, end - d - 9)));
        }
        return out;
    }
    std::unique_ptr<StubServer> stub_;
    Conn c_;
    size_t from_ = 0;
};

TEST_F(ClientReqStub, ArgumentTextsByteForByte) {
    open("1.8.16.2");
    kxsd_cli_ctx* c = c_.get();
    datas(20);
    os_file_times_t t{.access_sec = 1, .access_nsec = 4, .write_sec = 2, .write_nsec = 5, .create_sec = 3,
                      .create_nsec = 6};
    kxsd_cli_set_stat st{.link = "t\tl", .type = 2, .mode = 0100644, .attrib = 0x80, .uid = 7, .gid = 8,
                         .atime = 0x30, .mtime = 0x20, .ctime = 0x10};
    ASSERT_EQ(kxsd_cli_link(c, "/existing", "/new"), 0);
    ASSERT_EQ(kxsd_cli_symlink(c, "target", "/link"), 0);
    ASSERT_EQ(kxsd_cli_utime2(c, "/p", &t), 0);
    ASSERT_EQ(kxsd_cli_rename(c, "/a", "/b", 1), 0);
    ASSERT_EQ(kxsd_cli_mknod(c, "/n", 0x1000, 0x10000000000ull), 0);
    ASSERT_EQ(kxsd_cli_truncate(c, "/t", -1), 0);
    ASSERT_EQ(kxsd_cli_set_file_stat(c, "/a\tb\\c", &st), 0);
    ASSERT_EQ(kxsd_cli_create_file_stat(c, "/n\n", &st), 0);
    ASSERT_EQ(kxsd_cli_create_file_stat_zz(c, std::string("x\0y\0\0", 5).c_str(), &st), 0);
    ASSERT_EQ(kxsd_cli_srv_update(c, 1), 0);
    ASSERT_EQ(kxsd_cli_srv_update(c, 0), 0);
    const std::string set_stat = "2\t81a4\t80\t10\t20\t30\t7\t8";
    const std::vector<std::string> want = {
        z("/new\t/existing"),
        z("/link\ttarget"),
        z("/p\t1\t2\t3\t4\t5\t6"),
        z("/a\t/b\t1"),
        z("/n\t4096\t1099511627776"),
        z("/t\t-1"),
        z("/a\\tb\\\\c\t" + set_stat),
        z("/n\\n\tt\\tl\t" + set_stat),
        z("x\\\\0y\\\\0\\\\0\tt\\tl\t" + set_stat),
        z("force"),
        "",
    };
    EXPECT_EQ(datas(20), want);
    // Extended requests with their texts.
    char text[64];
    ASSERT_EQ(kxsd_cli_var_get(c, "uid", "root", text, sizeof text), 0);
    ASSERT_EQ(kxsd_cli_cdir(c, strcpy(text, "/cur/"), sizeof text, "sub dir"), 0);
    ASSERT_EQ(kxsd_cli_lgetxattr(c, "/p", "user.a\tb", text, sizeof text), 0);
    kxsd_cli_rdir_param p{.flag = 0x210, .read_timeout = 3000, .hash_size_limit = 100, .hash_alg = "md5",
                          .fil = "*.c\t*.h", .fel = nullptr, .dil = "a\\b", .del = nullptr, .rule5 = nullptr};
    ASSERT_EQ(kxsd_cli_rdir_open(c, "/r\too", &p), 0);
    ASSERT_EQ(kxsd_cli_mfile_del_file_list(c, "/b\tx", "n1\nn2"), 0);
    ASSERT_EQ(kxsd_cli_mfile_read_file_list(c, nullptr, "n\t3"), 0);
    ASSERT_EQ(kxsd_cli_smart_test(c, "/dev/sda", "short", text, sizeof text), 0);
    kxsd_cli_mfile_param m{.buf_size = 4096, .timeout_ms = 100, .remove_flag = 1, .uid = 0xFFFFFFFFu, .gid = 5,
                           .file_mode = 0644, .dir_mode = 0755};
    ASSERT_EQ(kxsd_cli_mfile_open(c, &m), 0);
    const std::vector<std::string> want2 = {
        z("uid\troot"),
        z("/cur/\tsub dir"),
        z("/p\tuser.a\tb"),
        z("/r\\too\t210\t3000\t*.c\\t*.h\t\ta\\\\b\t\t\tmd5\t100"),
        z("/b\\tx\tn1\\nn2"),
        z("\tn\\t3"),
        z("-t force -t short /dev/sda"),
        z("4096\t100\t1\tffffffff\t5\t1a4\t1ed"),
    };
    EXPECT_EQ(datas(8), want2);
}

// Refusals before anything is sent: version gates, a TAB where the server
// splits, a text too long, an empty name list, an unknown list command.
TEST_F(ClientReqStub, RefusalsSendNothing) {
    struct Case {
        const char* ver;
        std::function<int(kxsd_cli_ctx*)> call;
        int eno;
    } cases[] = {
        {"1.7.7", [](kxsd_cli_ctx* c) { return kxsd_cli_remove2(c, "/x", 0); }, VERR_NOT_IMPLEMENTED},
        {"1.7.7", [](kxsd_cli_ctx* c) { return kxsd_cli_rmdir2(c, "/x", 1); }, VERR_NOT_IMPLEMENTED},
        {"1.6.0", [](kxsd_cli_ctx* c) {
             char b[4096];
             return kxsd_cli_vss_mount(c, "C:\\", b);
         }, VERR_NOT_IMPLEMENTED},
        {"1.8.4", [](kxsd_cli_ctx* c) {
             kxsd_cli_rdir_param p{};
             return kxsd_cli_rdir_open(c, "/", &p);
         }, VERR_NOT_IMPLEMENTED},
        {"1.8.6", [](kxsd_cli_ctx* c) {
             kxsd_cli_rdir_param p{.flag = 0x10};
             return kxsd_cli_rdir_open(c, "/", &p);
         }, VERR_NOT_IMPLEMENTED},
        {"1.8.16.2", [](kxsd_cli_ctx* c) { return kxsd_cli_mkdir(c, "/a\tb"); }, VERR_INVALID_PARAMETER},
        {"1.8.16.2", [](kxsd_cli_ctx* c) { return kxsd_cli_rename(c, "/a", "/b\tc", 0); }, VERR_INVALID_PARAMETER},
        {"1.8.16.2", [](kxsd_cli_ctx* c) { return kxsd_cli_mkdir(c, std::string(5000, 'a').c_str()); },
         VERR_FILENAME_TOO_LONG},
        {"1.8.16.2", [](kxsd_cli_ctx* c) { return kxsd_cli_set_file_stat(c, std::string(5000, '\t').c_str(),
                                                                         &kNoStat); },
         VERR_FILENAME_TOO_LONG},
        {"1.8.16.2", [](kxsd_cli_ctx* c) { return kxsd_cli_create_file_stat_zz(c, "\0\0", &kNoStat); },
         VERR_GENERAL},
        {"1.8.16.2", [](kxsd_cli_ctx* c) { return kxsd_cli_mfile_add_list(c, 10137, "/", "x"); },
         VERR_INVALID_PARAMETER},
        {"1.8.16.2", [](kxsd_cli_ctx* c) { return kxsd_cli_conf_set(c, std::string(8182, 'x').c_str()); },
         VERR_FILENAME_TOO_LONG},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ver);
        open(k.ver);
        datas(20);
        datas(8);
        EXPECT_EQ(k.call(c_.get()), -1);
        EXPECT_EQ(kxsd_cli_get_last_errno(c_.get()), k.eno) << kxsd_cli_get_last_error(c_.get());
        const std::string seen = stub_->seen().substr(from_);
        EXPECT_EQ(seen.find("\"cmd\": 20,"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("\"cmd\": 8,"), std::string::npos) << seen;
        c_.close();
        from_ = 0;
    }
    // From 1.7.8 on the same call is sent.
    open("1.7.8");
    datas(20);
    ASSERT_EQ(kxsd_cli_remove2(c_.get(), "/x", 1), 0) << kxsd_cli_get_last_error(c_.get());
    EXPECT_EQ(datas(20), std::vector<std::string>{z("/x\t1")});
}

TEST_F(ClientReqStub, RepliesAreCutAndVersionsChooseTheForms) {
    open("1.5.2", R"(, "ioctl2_hex": {"10002": "6162636465", "10001": "31093209330a"})");
    kxsd_cli_ctx* c = c_.get();
    datas(8);
    // lstat2 whatever the version; 10 fields from a server before 1.5.3.
    pl_stat_t st;
    memset(&st, 0x5A, sizeof st);
    ASSERT_EQ(kxsd_cli_lstat(c, "/l", &st), 0) << kxsd_cli_get_last_error(c);
    EXPECT_EQ(st.len, 4096u);
    EXPECT_EQ(st.time_write, 200);
    EXPECT_EQ(st.time_write_ns, 0u);
    EXPECT_EQ(stub_->count(28), 1u);
    ASSERT_EQ(kxsd_cli_stat(c, "/l", &st), 0);
    EXPECT_EQ(stub_->count(6), 1u);
    // A link target without its NUL, cut to the buffer and terminated.
    char small[3];
    EXPECT_EQ(kxsd_cli_readlink(c, "/l", small, sizeof small), 2);
    EXPECT_STREQ(small, "ab");
    uint64_t v[11];
    EXPECT_EQ(kxsd_cli_statvfs(c, "/", v), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(c), -466);
    // The read-only query is not sent below 1.6.1.
    datas(8);
    int ro = -1;
    EXPECT_EQ(kxsd_cli_srv_readonly(c, &ro), 0);
    EXPECT_EQ(ro, 0);
    EXPECT_TRUE(datas(8).empty());
    c_.close();
    open("1.6.1", R"(, "ioctl2_out": {"10": "allow_add_user=0\nallow_set_readonly=0"})");
    EXPECT_EQ(kxsd_cli_srv_readonly(c_.get(), &ro), 0);
    EXPECT_EQ(ro, 1);
    // The volume record and the block device report.
    kxsd_cli_vol_info vol{};
    ASSERT_EQ(kxsd_cli_statfs(c_.get(), "/", &vol), 0);
    EXPECT_EQ(vol.total_bytes, 4ull << 30);
    EXPECT_STREQ(vol.fs_name, "ext4");
    char report[8];
    ASSERT_EQ(kxsd_cli_lsblk(c_.get(), report, sizeof report), 0);
    EXPECT_STREQ(report, "NAME SI");
}

TEST_F(ClientReqStub, RemoteShellsFollowVersionAndRight) {
    open("1.8.6");
    EXPECT_EQ(kxsd_cli_shell_loop(c_.get(), "u", nullptr, "/bin/sh", "/", 0, "ls"), nullptr);
    EXPECT_EQ(kxsd_cli_get_last_errno(c_.get()), VERR_NOT_IMPLEMENTED);
    c_.close();
    open("1.8.7", R"(, "allow_shell": 0)");
    datas(20);
    EXPECT_EQ(kxsd_cli_shell_loop(c_.get(), "u", nullptr, "/bin/sh", "/", 0, "ls"), nullptr);
    EXPECT_EQ(kxsd_cli_get_last_errno(c_.get()), VERR_PERMISSION_DENIED);
    EXPECT_STREQ(kxsd_cli_get_last_error(c_.get()), "Permission denied (blocked by rule)");
    EXPECT_TRUE(datas(20).empty());  // nothing sent, and the connection still answers
    c_.close();
    open("1.8.7");
    net_ctx_t* net = kxsd_cli_shell_loop(c_.get(), "u", "", "/bin/sh", "/w", 1, "echo a\tb\n");
    ASSERT_EQ(net, &c_->net);
    const std::string seen = stub_->requests("\"cmd\": 10201");
    EXPECT_NE(seen.find(text_oracle::to_hex(z("u\t\t/bin/sh\t/w\t1\techo a\\tb\\n"))), std::string::npos)
        << seen;
}

// The settings text: credentials only after a challenge login, encrypted
// with its key (checked with the tests' own RC4 and Base64).
TEST_F(ClientReqStub, SettingsCarryCredentialsOnlyEncrypted) {
    // A first-version server: a password login, no session key.
    stub_ = std::make_unique<StubServer>(R"({"reply_version": 1})");
    ASSERT_TRUE(stub_->ok());
    ASSERT_TRUE(c_.open(stub_->url("sha_login=1"))) << c_.msg();
    kxsd_cli_ctx* c = c_.get();
    EXPECT_EQ(c->session_key[0], '\0');
    EXPECT_EQ(kxsd_cli_conf_set(c, "user=a\npasswd=b"), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(c), VERR_PERMISSION_DENIED);
    ASSERT_EQ(kxsd_cli_conf_set(c, "readonly=1"), 0);
    EXPECT_EQ(datas(8), (std::vector<std::string>{std::string("readonly=1\0", 11)}));
    c_.close();
    from_ = 0;
    open("1.8.16.2");
    c = c_.get();
    ASSERT_NE(c->session_key[0], '\0');
    ASSERT_EQ(kxsd_cli_conf_set(c, "user=root2\r\npasswd=p4ss\nreadonly=0"), 0) << kxsd_cli_get_last_error(c);
    const std::vector<std::string> got = datas(8);
    ASSERT_EQ(got.size(), 1u);
    std::string want;
    ASSERT_TRUE(text_oracle::run_python(
        "import sys; sys.path.insert(0, '" KX_PYTHON_DIR "')\nimport kxclient\nk = '" + std::string(c->session_key) +
            "'\nprint('user=%s\\npasswd=%s\\nreadonly=0' % (kxclient.encrypt_setting('root2', k), "
            "kxclient.encrypt_setting('p4ss', k)), end='')\n",
        "", &want));
    EXPECT_EQ(got[0], want + std::string(1, '\0'));
    EXPECT_EQ(got[0].find("p4ss"), std::string::npos);
}

// ---- saved sessions naming our server

// A reference to a saved session opens the path on the server it names,
// logged in with the saved credentials; the server's rules for that user
// judge the expanded path.
TEST(ClientReqSaved, ReferencesOpenOnTheNamedServerUnderItsRules) {
    text_oracle::TempDir conf;
    text_oracle::TempDir data;
    const std::string allowed = data.path().string();
    text_oracle::write_file(allowed + "/ok.txt", "saved session data");
    RealServer server({}, "[ruled]\npasswd=pw\npath_allow_rule=" + allowed + "/\n");
    ASSERT_TRUE(server.ok()) << server.log();
    kx_set_conf_env(conf.path().string().c_str());
    kx_conf_client_info_t info{};
    info.prot = KX_CONF_PROT_KXP;
    strcpy(info.name, "srv");
    strcpy(info.host, "127.0.0.1");
    strcpy(info.port, std::to_string(server.port()).c_str());
    strcpy(info.user, "ruled");
    strcpy(info.pwd, "pw");
    ASSERT_EQ(kx_conf_client_set_info(&info), 0);
    auto open_ref = [&](const std::string& ref, std::string* content) {
        pl_err_t err{};
        char url[PL_URL_MAX], root[PL_URL_MAX], path[PL_URL_MAX];
        EXPECT_EQ(kx_conf_resolve_url(ref.c_str(), url, &err), 0) << pl_err_msg(&err);
        EXPECT_EQ(url_split_root(url, root, sizeof root, path, sizeof path), 0) << url;
        Conn c(root);
        EXPECT_TRUE(c) << c.msg();
        if (!c) return 1;
        kxsd_cli_handle* f = kxsd_cli_open(c.get(), path, RO);
        if (!f) return kxsd_cli_get_last_errno(c.get());
        content->assign(64, '\0');
        content->resize(static_cast<size_t>(std::max<int64_t>(0, kxsd_cli_pread(f, content->data(), 64, 0))));
        return 0;
    };
    std::string content;
    EXPECT_EQ(open_ref("///srv" + allowed + "/ok.txt", &content), 0);
    EXPECT_EQ(content, "saved session data");
    EXPECT_EQ(open_ref("///srv/etc/hosts", &content), VERR_PERMISSION_DENIED);
    EXPECT_EQ(open_ref("///srv" + allowed + "/../" + std::filesystem::path(allowed).filename().string() + "x/y",
                       &content),
              VERR_PERMISSION_DENIED);
    EXPECT_EQ(server.log().find("ruled:pw"), std::string::npos);
}

}  // namespace
