// The known-servers file: the first check of a server records its line
// (mode 0600, beside kx_client.ini), later checks match it or are refused
// naming the server, both fingerprints and the file; hand edits in either
// fingerprint form are read, lines that are no server are refused with
// their number, and first checks at once from many threads each keep their
// line.
#include "libkxcli/kx_known.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libkxcli/kx_conf.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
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
    // Nothing of the writing is left beside it.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) entries += e.path() != file();
    EXPECT_EQ(entries, 1u);  // kx_client.ini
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
    EXPECT_NE(std::string(pl_err_msg(&err_)).find("cannot be read"), std::string::npos) << pl_err_msg(&err_);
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
