// The known-servers file: the first check of a server records its line
// (mode 0600, beside kx_client.ini), later checks match it or are refused
// naming the server, both fingerprints and the file; a server is keyed by
// its address, whatever the spelling; hand edits in either fingerprint form
// are read, lines that are no server are refused with their number; a file
// or lock that is not this user's own is refused; first checks at once from
// many threads each keep their line, and a lock held elsewhere is waited
// for a bounded time only.
#include "libkxcli/kx_known.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "libkxcli/kx_conf.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "support/flock_holder.h"
#include "support/text_oracle.h"

namespace {

using text_oracle::read_file;
using text_oracle::write_file;

struct Digest {
    unsigned char b[32];
};

// A digest of one repeated byte, and its text as the file holds it.
Digest digest(unsigned char v) {
    Digest d;
    memset(d.b, v, sizeof d.b);
    return d;
}
std::string fp(unsigned char v) {
    char pair[4];
    snprintf(pair, sizeof pair, "%02X", v);
    std::string out;
    for (int i = 0; i < 32; ++i) out += (i ? ":" : "") + std::string(pair);
    return out;
}

class KxKnown : public ::testing::Test {
protected:
    void SetUp() override { kx_set_conf_env(dir_.path().c_str()); }
    std::string file() const { return (dir_.path() / "kx_known_servers").string(); }
    std::string lock() const { return file() + ".lock"; }
    std::string msg() const { return pl_err_msg(&err_); }
    int check(const char* host, int port, unsigned char v) {
        err_ = {};
        const Digest d = digest(v);
        return kx_known_server_check(host, port, d.b, &err_);
    }
    // The server lines of the file, without comments.
    std::string servers() const {
        std::string out;
        const std::string all = read_file(file());
        for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
            if (all[at] != '#') out += all.substr(at, nl - at + 1);
        return out;
    }
    text_oracle::TempDir dir_;
    pl_err_t err_{};
};

TEST_F(KxKnown, FirstUseRecordsLaterUsesMatch) {
    char path[4096];
    ASSERT_EQ(kx_known_servers_path(path, sizeof path), 0);
    EXPECT_EQ(path, file());
    struct Case {
        const char* host;
        int port;
        unsigned char v;
        int result;
        const char* line;  // the line the file holds for the server afterwards
    } cases[] = {
        {"192.0.2.7", 6686, 0xA1, KX_KNOWN_ADDED, "192.0.2.7:6686"},
        {"192.0.2.7", 6686, 0xA1, KX_KNOWN_SAME, "192.0.2.7:6686"},
        {"192.0.2.7", 6687, 0xB2, KX_KNOWN_ADDED, "192.0.2.7:6687"},  // another port, another server
        {"Srv.Example", 6686, 0xC3, KX_KNOWN_ADDED, "srv.example:6686"},
        {"srv.EXAMPLE", 6686, 0xC3, KX_KNOWN_SAME, "srv.example:6686"},  // names without regard to case
        {"fd00::7", 6686, 0xD4, KX_KNOWN_ADDED, "[fd00::7]:6686"},
        {"fd00::7", 6686, 0xD4, KX_KNOWN_SAME, "[fd00::7]:6686"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.host) + " " + std::to_string(k.port));
        EXPECT_EQ(check(k.host, k.port, k.v), k.result) << pl_err_msg(&err_);
        EXPECT_NE(servers().find(std::string(k.line) + " " + fp(k.v) + "\n"), std::string::npos) << servers();
    }
    EXPECT_EQ(servers(), "192.0.2.7:6686 " + fp(0xA1) + "\n192.0.2.7:6687 " + fp(0xB2) + "\nsrv.example:6686 " +
                             fp(0xC3) + "\n[fd00::7]:6686 " + fp(0xD4) + "\n");
    struct stat st;
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(lock().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Nothing of the writing is left beside it but the writers' lock.
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) entries.push_back(e.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"kx_known_servers", "kx_known_servers.lock"}));
}

TEST_F(KxKnown, AnotherCertificateIsRefusedNamingBothAndTheFile) {
    ASSERT_EQ(check("192.0.2.7", 6686, 0xA1), KX_KNOWN_ADDED);
    const std::string before = read_file(file());
    EXPECT_EQ(check("192.0.2.7", 6686, 0x5E), -1);
    EXPECT_EQ(err_.eno, VERR_PERMISSION_DENIED);
    const std::string msg = pl_err_msg(&err_);
    for (const std::string& part : {std::string("192.0.2.7:6686"), fp(0xA1), fp(0x5E), file()})
        EXPECT_NE(msg.find(part), std::string::npos) << part << "\n" << msg;
    EXPECT_EQ(read_file(file()), before);  // refused, not recorded
    // Removing the line trusts the server again.
    write_file(file(), "# kept\n");
    EXPECT_EQ(check("192.0.2.7", 6686, 0x5E), KX_KNOWN_ADDED);
    EXPECT_EQ(read_file(file()), "# kept\n192.0.2.7:6686 " + fp(0x5E) + "\n");
}

TEST_F(KxKnown, HandEditsAreReadAndBadLinesRefused) {
    std::string plain = fp(0xA1);
    for (size_t at; (at = plain.find(':')) != std::string::npos;) plain.erase(at, 1);
    struct Case {
        std::string text;
        int result;
        const char* msg;
    } cases[] = {
        // sha256sum's form, lowercase, blanks and comments around.
        {"\n  # servers\n\t192.0.2.7:6686\t" + plain + "  \r\n", KX_KNOWN_SAME, nullptr},
        {"192.0.2.7:6686 " + std::string(fp(0xA1)).substr(0, 60) + "\n", -1, "line 1 is not a server"},
        {"# a\n192.0.2.7:6686\n", -1, "line 2 is not a server"},
        {"192.0.2.7:6686 " + fp(0xA1) + " trailing\n", -1, "line 1 is not a server"},
        // Two lines for one server: one that matches lets it through.
        {"192.0.2.7:6686 " + fp(0x11) + "\n192.0.2.7:6686 " + fp(0xA1) + "\n", KX_KNOWN_SAME, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        write_file(file(), k.text);
        EXPECT_EQ(check("192.0.2.7", 6686, 0xA1), k.result) << pl_err_msg(&err_);
        if (k.msg) {
            EXPECT_NE(std::string(pl_err_msg(&err_)).find(k.msg), std::string::npos) << pl_err_msg(&err_);
            EXPECT_NE(std::string(pl_err_msg(&err_)).find(file()), std::string::npos) << pl_err_msg(&err_);
            EXPECT_EQ(read_file(file()), k.text);
        }
    }
    // A host that would write a line of its own is not recorded.
    write_file(file(), "");
    for (const char* host : {"192.0.2.9 AB", "h\n192.0.2.7:6686", "h\x7f"}) {
        EXPECT_EQ(check(host, 6686, 0xA1), -1) << host;
        EXPECT_EQ(err_.eno, VERR_INVALID_NAME) << host;
    }
    EXPECT_EQ(read_file(file()), "");
    // A file that cannot be read is no empty list.
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
    EXPECT_EQ(check("192.0.2.7", 6686, 0xA1), -1);
    EXPECT_NE(msg().find("it is not a regular file"), std::string::npos) << msg();
}

// A server is its address, however the URL spells it: every form the
// resolver reads as 127.0.0.1 is the server recorded as 127.0.0.1, and is
// refused once that one showed another certificate; a name is the same
// name in any case. New lines hold the address's one form; lines of older
// files, which held the host as the URL wrote it, still match.
TEST_F(KxKnown, EverySpellingOfAnAddressIsOneServer) {
    ASSERT_EQ(check("127.0.0.1", 6686, 0xA1), KX_KNOWN_ADDED);
    ASSERT_EQ(check("fd00::7", 6686, 0xA1), KX_KNOWN_ADDED);
    ASSERT_EQ(check("localhost", 6686, 0xA1), KX_KNOWN_ADDED);
    const std::string before = read_file(file());
    struct Case {
        const char* host;
        const char* key;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:6686"},        {"127.1", "127.0.0.1:6686"},
        {"2130706433", "127.0.0.1:6686"},       {"0x7f.0.0.1", "127.0.0.1:6686"},
        {"0177.0.0.1", "127.0.0.1:6686"},       {"::ffff:127.0.0.1", "127.0.0.1:6686"},
        {"::ffff:7f00:1", "127.0.0.1:6686"},    {"0:0:0:0:0:ffff:7f00:0001", "127.0.0.1:6686"},
        {"FD00:0:0::7", "[fd00::7]:6686"},      {"fd00:0000::0007", "[fd00::7]:6686"},
        {"LOCALHOST", "localhost:6686"},        {"LocalHost", "localhost:6686"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.host);
        EXPECT_EQ(check(k.host, 6686, 0x5E), -1);
        EXPECT_EQ(err_.eno, VERR_PERMISSION_DENIED);
        EXPECT_NE(msg().find(std::string("kxps server ") + k.key + " showed"), std::string::npos) << msg();
        EXPECT_EQ(check(k.host, 6686, 0xA1), KX_KNOWN_SAME) << msg();
    }
    EXPECT_EQ(read_file(file()), before);
    // A new server is recorded by its address.
    EXPECT_EQ(check("2130706433", 7000, 0xB2), KX_KNOWN_ADDED);
    EXPECT_EQ(check("::ffff:7f00:1", 7001, 0xB2), KX_KNOWN_ADDED);
    EXPECT_EQ(check("FD00:0::7", 7002, 0xB2), KX_KNOWN_ADDED);
    const std::string added =
        "127.0.0.1:7000 " + fp(0xB2) + "\n127.0.0.1:7001 " + fp(0xB2) + "\n[fd00::7]:7002 " + fp(0xB2) + "\n";
    const std::string all = servers();
    EXPECT_EQ(all.substr(all.size() - std::min(all.size(), added.size())), added) << all;
    // Lines written before, with the host as the URL wrote it.
    write_file(file(), "127.1:6686 " + fp(0xA1) + "\n[FD00:0::7]:6686 " + fp(0xA1) + "\n[::ffff:192.0.2.9]:6686 " +
                           fp(0xA1) + "\nLOCALHOST:6686 " + fp(0xA1) + "\n");
    for (const char* host : {"127.0.0.1", "fd00::7", "192.0.2.9", "localhost"}) {
        EXPECT_EQ(check(host, 6686, 0xA1), KX_KNOWN_SAME) << host << " " << msg();
        EXPECT_EQ(check(host, 6686, 0x5E), -1) << host;
        EXPECT_EQ(check(host, 6687, 0xA1), KX_KNOWN_ADDED) << host << " " << msg();  // another port
    }
}

// A host longer than a DNS name is no server's: it is refused, and no line
// is written.
TEST_F(KxKnown, AHostLongerThanADnsNameIsRefused) {
    std::string longest;  // 253 characters, labels of 63
    for (int i = 0; i < 4; ++i) longest += (i ? "." : "") + std::string(i < 3 ? 63 : 61, 'a' + i);
    ASSERT_EQ(longest.size(), 253u);
    struct Case {
        std::string host;
        int result;
    } cases[] = {
        {"127.0.0." + std::string(3000, '0') + "1", -1},
        {longest + "x", -1},
        {std::string(4000, 'a'), -1},
        {longest, KX_KNOWN_ADDED},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.host.size());
        EXPECT_EQ(check(k.host.c_str(), 6686, 0xA1), k.result) << msg();
        if (k.result == -1) {
            EXPECT_EQ(err_.eno, VERR_INVALID_NAME);
            EXPECT_NE(msg().find(std::to_string(k.host.size()) + " characters long, longer than a DNS name (253)"),
                      std::string::npos)
                << msg();
            EXPECT_LT(msg().size(), 200u);
            EXPECT_FALSE(std::filesystem::exists(file()));
        }
    }
    EXPECT_EQ(servers(), longest + ":6686 " + fp(0xA1) + "\n");
}

// What another account may have put at the file's name or the lock's is
// not used: a link (its target is left as it was), a file another user
// owns, one that others may write, a folder. The message names the path
// and what is wrong with it.
TEST_F(KxKnown, AnEntryThatIsNotThisUsersOwnIsRefused) {
    text_oracle::TempDir elsewhere;
    const std::string target = (elsewhere.path() / "root-only").string();
    const std::string kept = "keep me\n";
    const std::string line = "192.0.2.7:6686 " + fp(0x5E) + "\n";
    struct Case {
        const char* what;
        bool at_lock;  // planted at the lock's name, else at the file's
        std::function<void(const std::string&)> plant;
        const char* why;
    } cases[] = {
        {"link", false, [&](const std::string& at) { std::filesystem::create_symlink(target, at); },
         "it is a symbolic link"},
        {"nobody's", false,
         [&](const std::string& at) {
             write_file(at, line);
             ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
         },
         "it is owned by uid 65534"},
        {"writable by all", false,
         [&](const std::string& at) {
             write_file(at, line);
             ASSERT_EQ(chmod(at.c_str(), 0666), 0);
         },
         "it is writable by every account"},
        {"folder", false, [](const std::string& at) { std::filesystem::create_directory(at); }, "not a regular file"},
        {"lock link", true, [&](const std::string& at) { std::filesystem::create_symlink(target, at); },
         "it is a symbolic link"},
        {"nobody's lock", true,
         [](const std::string& at) {
             write_file(at, "");
             ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
         },
         "it is owned by uid 65534"},
    };
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::filesystem::remove_all(file());
        std::filesystem::remove_all(lock());
        write_file(target, kept);
        ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        const std::string at = k.at_lock ? lock() : file();
        k.plant(at);
        EXPECT_EQ(check("192.0.2.7", 6686, 0xA1), -1);
        EXPECT_EQ(err_.eno, VERR_ACCESS_DENIED) << msg();
        EXPECT_NE(msg().find("[" + at + "]"), std::string::npos) << msg();
        EXPECT_NE(msg().find(k.why), std::string::npos) << msg();
        EXPECT_EQ(read_file(target), kept);
    }
    // A planted lock does not keep a recorded server from being checked:
    // reading takes no lock.
    write_file(file(), "192.0.2.7:6686 " + fp(0xA1) + "\n");
    EXPECT_EQ(check("192.0.2.7", 6686, 0xA1), KX_KNOWN_SAME) << msg();
}

// The writers' lock held by another process: a new server is refused after
// a bounded wait naming the lock, a recorded one is checked at once. A
// lock on the folder (which older versions took) stalls nothing.
TEST_F(KxKnown, ALockHeldElsewhereIsWaitedForBriefly) {
    ASSERT_EQ(check("192.0.2.7", 6686, 0xA1), KX_KNOWN_ADDED);
    {
        const auto holder = hold_flock(lock());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(check("192.0.2.7", 6687, 0xB2), -1);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(err_.eno, VERR_TIMEOUT) << msg();
        EXPECT_NE(msg().find("[" + lock() + "] is held locked by another process"), std::string::npos) << msg();
        EXPECT_GE(waited, std::chrono::seconds(4));
        EXPECT_LT(waited, std::chrono::seconds(60));
        EXPECT_EQ(check("192.0.2.7", 6686, 0xA1), KX_KNOWN_SAME) << msg();
    }
    const auto holder = hold_flock(dir_.path().string());
    auto added = std::async(std::launch::async, [this] { return check("192.0.2.7", 6687, 0xB2); });
    const bool done = added.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    holder->stop();  // lets a check that waits for the folder go on
    EXPECT_TRUE(done);
    EXPECT_EQ(added.get(), KX_KNOWN_ADDED) << msg();
}

// Sixteen threads, each the first to check its own server, twice: every
// line is there once, and the second round matches them all.
TEST_F(KxKnown, FirstChecksAtOnceKeepEveryLine) {
    constexpr int kThreads = 16;
    for (int round = 0; round < 2; ++round) {
        std::vector<int> results(kThreads, 99);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&results, i] {
                pl_err_t err{};
                const Digest d = digest(static_cast<unsigned char>(i));
                results[i] = kx_known_server_check("192.0.2.7", 7000 + i, d.b, &err);
            });
        for (auto& t : threads) t.join();
        for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], round == 0 ? KX_KNOWN_ADDED : KX_KNOWN_SAME) << i;
    }
    const std::string all = servers();
    for (int i = 0; i < kThreads; ++i) {
        const std::string line = "192.0.2.7:" + std::to_string(7000 + i) + " " + fp(static_cast<unsigned char>(i));
        const size_t at = all.find(line + "\n");
        EXPECT_NE(at, std::string::npos) << line;
        EXPECT_EQ(all.find(line + "\n", at + 1), std::string::npos) << line;
    }
}

}  // namespace
