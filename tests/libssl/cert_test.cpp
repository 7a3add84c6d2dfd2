// Key and certificate creation, checked by the openssl tool.
#include "libssl/cert.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "libpal/memory/mem_acct.h"
#include "libpal/os/file_test_util.h"
#include "libpal/os/posix/os_adapter.h"
#include "libpal/os/posix/net_namespace.h"
#include "ssl_test_util.h"
#include "support/log_capture.h"

namespace {

using file_test::tool;

// Makes RSA keys and self-signed certificates with the library and has the openssl program read
// them back, so encoding and content are judged by independent code. Most tests create a pair in a
// temporary directory, then inspect text output, file modes, directory contents and captured log
// messages; two read a shared pair. Counts are of matches that do not overlap, and the text
// searched for must not be empty, or the search would not advance. The year source is
// process-wide, so the test that replaces it restores the default before it ends.
int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) n++;
    return n;
}

// tm_year counts from 1900, so 124 means 2024. The year is taken in local time.
int this_year() {
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return tm.tm_year + 1900;
}

TEST(Cert, CertificateFields) {
    const auto& kp = ssl_test::key_pair();
    ASSERT_TRUE(kp.ok());
    const std::string text = tool("openssl x509 -noout -text -in " + kp.crt);
    // Validity runs from 1 January of the year of creation to 31 December ten years later: 2024
    // gives an end in 2034.
    const int y = this_year();
    for (const std::string& want :
         {std::string("Version: 3 (0x2)"), std::string("Serial Number: 1 (0x1)"),
          std::string("Signature Algorithm: sha256WithRSAEncryption"), std::string("Issuer: C = CN, O = kexor, CN = CA"),
          std::string("Subject: C = CN, O = kexor, CN = CA"), std::string("Public-Key: (2048 bit)"),
          std::string("Exponent: 65537 (0x10001)"), std::string("X509v3 Basic Constraints: \n                CA:FALSE"),
          std::string("X509v3 Subject Key Identifier"), std::string("X509v3 Authority Key Identifier"),
          "Not Before: Jan  1 00:00:00 " + std::to_string(y) + " GMT",
          "Not After : Dec 31 23:59:59 " + std::to_string(y + 10) + " GMT"})
        EXPECT_NE(std::string::npos, text.find(want)) << want << "\n" << text;
    // These three checks pin what must be absent: no key usage, no extension marked critical and
    // no Netscape extension.
    EXPECT_EQ(std::string::npos, text.find("Key Usage")) << text;
    EXPECT_EQ(std::string::npos, text.find("critical")) << text;
    EXPECT_EQ(std::string::npos, text.find("Netscape")) << text;
    // The file is the PEM block and nothing else.
    const std::string pem = file_test::read_file(kp.crt);
    EXPECT_EQ(0u, pem.find("-----BEGIN CERTIFICATE-----\n"));
    // The closing line is 25 characters and a newline, 26 bytes. As find returns the first match,
    // this proves both that nothing follows the block and that there is only one.
    EXPECT_EQ(pem.size() - 26, pem.find("-----END CERTIFICATE-----\n"));
    // The certificate is its own issuer, so it is given as the trusted file as well as the one to
    // verify.
    EXPECT_EQ(kp.crt + ": OK", tool("openssl verify -CAfile " + kp.crt + " " + kp.crt));
}

// The names a client may reach the host by, as openssl shows them: the
// host name, localhost and each interface address once; and the
// fingerprint as openssl prints it.
TEST(Cert, HostNamesAndFingerprint) {
    const auto& kp = ssl_test::key_pair();
    ASSERT_TRUE(kp.ok());
    const std::string text = tool("openssl x509 -noout -ext subjectAltName -in " + kp.crt);
    // The buffer starts zeroed and its last byte is withheld from gethostname, so the name is
    // terminated even if it is cut.
    char host[256] = "";
    ASSERT_EQ(0, gethostname(host, sizeof host - 1));
    std::vector<std::string> want = {"DNS:" + std::string(host)};
    // On a host that is itself called localhost the name must appear once, not twice.
    if (std::string(host) != "localhost") want.push_back("DNS:localhost");
    // The walk takes a plain function pointer, so the lambda captures nothing and reaches the list
    // through arg.
    os_adapter_walk_addrs(
        [](void* arg, int family, const void* addr) {
            // openssl writes IPv6 addresses as eight groups without leading zeros.
            char text[64];
            if (family == AF_INET) {
                inet_ntop(AF_INET, addr, text, sizeof text);
            } else {
                // inet_ntop would shorten runs of zeros, giving ::1 where openssl prints
                // 0:0:0:0:0:0:0:1. Each group joins two bytes, high one first: 0xfd and 0x00
                // become FD00.
                const auto* b = static_cast<const unsigned char*>(addr);
                snprintf(text, sizeof text, "%X:%X:%X:%X:%X:%X:%X:%X", b[0] << 8 | b[1], b[2] << 8 | b[3],
                         b[4] << 8 | b[5], b[6] << 8 | b[7], b[8] << 8 | b[9], b[10] << 8 | b[11], b[12] << 8 | b[13],
                         b[14] << 8 | b[15]);
            }
            auto* names = static_cast<std::vector<std::string>*>(arg);
            const std::string name = "IP Address:" + std::string(text);
            // An address met a second time is skipped, while the order of first appearance is
            // kept, because the complete list is compared as one string.
            if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
        },
        &want);
    std::string joined;
    for (const std::string& n : want) joined += (joined.empty() ? "" : ", ") + n;
    EXPECT_EQ("X509v3 Subject Alternative Name: \n    " + joined, text);
    // Without this, a walk that found no address could leave both sides equally empty of them and
    // still agree.
    EXPECT_NE(std::string::npos, joined.find("IP Address:127.0.0.1")) << joined;

    // A SHA-256 digest is 32 bytes: 64 hex digits, 31 colons and the final NUL make exactly 96.
    // The call with 95 below is therefore one byte short and must be refused.
    char fp[96];
    ASSERT_EQ(0, ssl_cert_file_fingerprint(kp.crt.c_str(), fp, sizeof fp));
    EXPECT_EQ(tool("openssl x509 -noout -fingerprint -sha256 -in " + kp.crt), "sha256 Fingerprint=" + std::string(fp));
    EXPECT_EQ(-1, ssl_cert_file_fingerprint(kp.crt.c_str(), fp, 95));
    EXPECT_EQ(-1, ssl_cert_file_fingerprint(kp.key.c_str(), fp, sizeof fp));  // DER key, no certificate
    EXPECT_EQ(-1, ssl_cert_file_fingerprint((kp.crt + ".none").c_str(), fp, sizeof fp));
}

// A host with some hundreds of addresses: every one is named, and the
// certificate is still made.
TEST(Cert, ManyAddressesAreAllNamed) {
    std::string setup = "ip link set lo up";
    // Chained with && so that one failing command fails the setup. The decimal number is used as
    // the text of a hex group, which still gives 300 distinct addresses; nodad skips duplicate
    // detection, so they are usable at once.
    for (int i = 1; i <= 300; ++i) setup += " && ip -6 addr add fd00::7:" + std::to_string(i) + "/128 dev lo nodad";
    file_test::TempDir dir;
    const std::string key = dir.file("k.der"), crt = dir.file("c.pem");
    // A value that neither success nor failure returns, so the check below also notices if the
    // function was not run.
    int rc = 99;
    const std::string why =
        run_in_net_namespace(setup, [&] { rc = ssl_create_key_x509_file(key.c_str(), crt.c_str()); });
    // A reason is returned when the setup could not be done here, for instance for lack of
    // privileges; that skips the test.
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(0, rc);
    const std::string text = tool("openssl x509 -noout -ext subjectAltName -in " + crt);
    EXPECT_EQ(300, count(text, "IP Address:FD00:0:0:0:0:0:7:")) << text;
    // The comma closes the last group and also requires that another name follows this address.
    EXPECT_EQ(1, count(text, "IP Address:FD00:0:0:0:0:0:7:300,")) << text;
    EXPECT_EQ(1, count(text, "IP Address:127.0.0.1")) << text;
}

TEST(Cert, KeyIsPkcs1DerMatchingTheCertificate) {
    const auto& kp = ssl_test::key_pair();
    ASSERT_TRUE(kp.ok());
    EXPECT_EQ("RSA key ok", tool("openssl rsa -inform DER -in " + kp.key + " -check -noout 2>&1"));
    // PKCS#1: one sequence of nine integers, no algorithm identifier.
    const std::string asn1 = tool("openssl asn1parse -inform DER -in " + kp.key);
    // The nine are the version, modulus, public and private exponent, two primes, two reduced
    // exponents and the coefficient.
    EXPECT_EQ(9, count(asn1, "prim: INTEGER")) << asn1;
    EXPECT_EQ(0, count(asn1, "OBJECT")) << asn1;
    // An equal modulus shows that the certificate carries the public half of this very key.
    EXPECT_EQ(tool("openssl x509 -noout -modulus -in " + kp.crt),
              tool("openssl rsa -inform DER -noout -modulus -in " + kp.key + " 2>/dev/null"));
    EXPECT_EQ(0600u, file_test::stat_of(kp.key).st_mode & 0777);
}

// Fixed years for the two limits tested: 2023 is refused as a wrong clock, and 2045 plus ten years
// crosses 2050.
int year_2023() { return 2023; }
int year_2045() { return 2045; }

TEST(Cert, YearsAndAnExistingKeyFile) {
    LogCapture log;
    file_test::TempDir dir;
    const std::string key = dir.file("k.der"), crt = dir.file("c.pem");
    // An old file with wider permissions stands at the key's name, so the test also shows that
    // content and mode are both replaced.
    ASSERT_TRUE(file_test::write_file(key, "old"));
    chmod(key.c_str(), 0644);

    ssl_cert_set_year_proc(year_2023);
    // The call fails on account of the year, yet the key has been written by then; only the
    // certificate is held back.
    EXPECT_EQ(-1, ssl_create_key_x509_file(key.c_str(), crt.c_str()));
    EXPECT_TRUE(log.contains("Please set the correct time for the system")) << log.text();
    // A 2048 bit key in this form takes well over 1000 bytes, against the three bytes of "old".
    EXPECT_GT(file_test::read_file(key).size(), 1000u);  // the key was written
    EXPECT_EQ(0600u, file_test::stat_of(key).st_mode & 0777);
    EXPECT_NE(0, file_test::run("test -e " + crt));

    // From 2050 on the dates are GeneralizedTime.
    ssl_cert_set_year_proc(year_2045);
    EXPECT_EQ(0, ssl_create_key_x509_file(key.c_str(), crt.c_str()));
    // Back to the real clock, as the replacement would otherwise hold for the tests that follow.
    ssl_cert_set_year_proc(nullptr);
    const std::string text = tool("openssl x509 -noout -dates -in " + crt);
    EXPECT_EQ("notBefore=Jan  1 00:00:00 2045 GMT\nnotAfter=Dec 31 23:59:59 2055 GMT", text);
    const std::string asn1 = tool("openssl asn1parse -in " + crt);
    // The start in 2045 still fits the two-digit year of UTCTime, which reaches 2049; the end in
    // 2055 does not, so there is one of each.
    EXPECT_EQ(1, count(asn1, "UTCTIME")) << asn1;
    EXPECT_EQ(1, count(asn1, "GENERALIZEDTIME")) << asn1;
}

// The real clock set back by faketime: the refusal, the key, no certificate.
TEST(Cert, FaketimeIn2023) {
    if (file_test::run("command -v faketime >/dev/null") != 0) GTEST_SKIP() << "faketime is not installed";
    // libfaketime looks its own symbols up (and so allocates) at its first
    // clock_gettime, which jemalloc calls while it holds its lock: the
    // probe would wait on itself. The sanitizer builds run this test.
    if (strcmp(mem_acct_counter(), "allocator") == 0)
        GTEST_SKIP() << "jemalloc serves this build's blocks, and libfaketime's first clock call allocates under its lock";
    file_test::TempDir dir;
    const std::string key = dir.file("k.der"), crt = dir.file("c.pem");
    std::string out;
    // faketime preloads its library ahead of the sanitizer's runtime, which would otherwise refuse
    // to start because of that order. Joining stderr to stdout puts the log message and the
    // printed rc into one text.
    const int rc = file_test::run("ASAN_OPTIONS=verify_asan_link_order=0 faketime '2023-06-01 12:00:00' " CERT_PROBE " " +
                                      key + " " + crt + " 2>&1",
                                  &out);
    EXPECT_EQ(1, rc) << out;
    EXPECT_NE(std::string::npos, out.find("Please set the correct time for the system")) << out;
    EXPECT_NE(std::string::npos, out.find("rc=-1")) << out;
    // The refused year must still leave a complete, usable key, not a partly written file.
    EXPECT_EQ("RSA key ok", tool("openssl rsa -inform DER -in " + key + " -check -noout 2>&1"));
    EXPECT_NE(0, file_test::run("test -e " + crt));
}

TEST(Cert, UnwritableFiles) {
    LogCapture log;
    file_test::TempDir dir;
    ASSERT_TRUE(file_test::write_file(dir.file("file"), "x"));
    // A path that goes through a regular file cannot be opened even by root, whereas a directory
    // without write permission would not stop root.
    const std::string under_file = dir.file("file") + "/k";
    EXPECT_EQ(-1, ssl_create_key_x509_file(under_file.c_str(), dir.file("c").c_str()));
    EXPECT_TRUE(log.contains("os_file_write_bin [" + under_file + "] error: ")) << log.text();
    // Both names are judged before anything is made: a certificate that
    // cannot be written leaves no key behind.
    EXPECT_EQ(-1, ssl_create_key_x509_file(dir.file("k").c_str(), under_file.c_str()));
    EXPECT_NE(0, file_test::run("test -e " + dir.file("k")));
}

// The key and the certificate are the daemon's own files: an entry at
// either name that is a link, another account's file or one others can
// write refuses the pair before anything is made, and what a link points
// at keeps its bytes; an own pair is replaced by new files renamed into
// place (new inodes), never written through the old ones.
TEST(Cert, NamesAreJudgedAsOwnFiles) {
    file_test::TempDir dir;
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(file_test::write_file(victim, "precious\n"));
    const std::string key = dir.file("k.der"), crt = dir.file("c.pem");
    // The plant functions are lambdas without captures, so they get the name to occupy and the
    // victim's path as arguments. The why text is the tail of the expected log message.
    struct Case {
        const char* name;
        // Giving a file to another account needs root; without it the case is left out and the
        // others still run.
        bool needs_root;
        void (*plant)(const std::string& at, const std::string& victim);
        const char* why;
    };
    const Case cases[] = {
        {"link", false, [](const std::string& at, const std::string& v) { ASSERT_EQ(0, symlink(v.c_str(), at.c_str())); },
         "is refused: it is a symbolic link"},
        {"dangling link", false,
         [](const std::string& at, const std::string& v) { ASSERT_EQ(0, symlink((v + ".new").c_str(), at.c_str())); },
         "is refused: it is a symbolic link"},
        {"open to all", false,
         [](const std::string& at, const std::string&) {
             ASSERT_TRUE(file_test::write_file(at, "theirs"));
             // Set explicitly, since the umask normally removes the write bits for others when a
             // file is created.
             ASSERT_EQ(0, chmod(at.c_str(), 0666));
         },
         "is refused: it is writable by every account (mode 0666)"},
        {"another's", true,
         [](const std::string& at, const std::string&) {
             ASSERT_TRUE(file_test::write_file(at, "theirs"));
             ASSERT_EQ(0, chown(at.c_str(), 65534, 65534));
         },
         "is refused: it is owned by uid 65534"},
    };
    for (const Case& c : cases) {
        if (c.needs_root && geteuid() != 0) continue;
        // Each entry is planted once at the key's name and once at the certificate's while the
        // other name is free, so both names have to be checked before the first write.
        for (const std::string& at : {key, crt}) {
            SCOPED_TRACE(std::string(c.name) + " at " + at);
            // A new capture for each pass, so a message from an earlier one cannot satisfy the
            // check.
            LogCapture log;
            c.plant(at, victim);
            EXPECT_EQ(-1, ssl_create_key_x509_file(key.c_str(), crt.c_str()));
            EXPECT_TRUE(log.contains("os_file_write_bin [" + at + "] error: [" + at + "] " + c.why)) << log.text();
            EXPECT_EQ("precious\n", file_test::read_file(victim));
            // Opening a dangling link for creation would make the file it points at, so that
            // target must still be missing.
            EXPECT_NE(0, file_test::run("test -e " + victim + ".new"));
            // Nothing was made at either name, nor beside them.
            EXPECT_EQ(0, unlink(at.c_str()));
            // The -A option lists hidden names as well, so a forgotten temporary file would show
            // up beside the victim.
            EXPECT_EQ("victim", tool("ls -A " + dir.path()));
        }
    }
    // An own pair: replaced by new files renamed into place.
    ASSERT_EQ(0, ssl_create_key_x509_file(key.c_str(), crt.c_str()));
    const struct stat old_key = file_test::stat_of(key), old_crt = file_test::stat_of(crt);
    ASSERT_EQ(0, ssl_create_key_x509_file(key.c_str(), crt.c_str()));
    // The old file still exists while its successor is written, so the two cannot share an inode
    // number; an equal one would mean writing in place.
    EXPECT_NE(old_key.st_ino, file_test::stat_of(key).st_ino);
    EXPECT_NE(old_crt.st_ino, file_test::stat_of(crt).st_ino);
    // The mask 07777 takes in the set-id and sticky bits too. The key is for its owner only, while
    // the certificate may be read by everyone.
    EXPECT_EQ(0600u, file_test::stat_of(key).st_mode & 07777);
    EXPECT_EQ(0644u, file_test::stat_of(crt).st_mode & 07777);
    EXPECT_EQ("c.pem\nk.der\nvictim", tool("ls -A " + dir.path()));
}

TEST(Cert, PemToDer) {
    struct Case {
        const char* name;
        std::string text;
        // Room offered to pem_to_der through len; it must not exceed the 16 bytes of the buffer
        // used in the loop.
        unsigned cap;
        int rc;
        std::string der;
    };
    // AAEC decodes to the bytes 0, 1, 2 and Aw== to 3. The expected strings are given a length
    // because they begin with a NUL. The last row needs four bytes where three are offered, and
    // fails.
    const Case cases[] = {
        {"plain", "-----BEGIN X-----\nAAEC\nAw==\n-----END X-----\n", 16, 0, std::string("\0\1\2\3", 4)},
        {"crlf", "junk\r\n-----BEGIN X-----\r\nAAEC\r\n-----END X-----\r\n", 16, 0, std::string("\0\1\2", 3)},
        {"no closing line", "-----BEGIN X-----\nAAEC\n", 16, -1, ""},
        {"no opening line", "AAEC\n-----END X-----\n", 16, -1, ""},
        {"empty body", "-----BEGIN X-----\n-----END X-----\n", 16, -1, ""},
        {"not base64", "-----BEGIN X-----\nAA*C\n-----END X-----\n", 16, -1, ""},
        {"does not fit", "-----BEGIN X-----\nAAECAw==\n-----END X-----\n", 3, -1, ""},
    };
    LogCapture quiet;
    for (const auto& c : cases) {
        unsigned char buf[16];
        // Goes in as the capacity and comes back as the number of bytes decoded, which is read
        // only after success.
        unsigned len = c.cap;
        EXPECT_EQ(c.rc, pem_to_der(c.text.c_str(), c.text.size(), buf, &len)) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(c.der, std::string(reinterpret_cast<char*>(buf), len)) << c.name;
        }
    }
}

TEST(Cert, DefaultRngFillsFromTheKernel) {
    // Both buffers start as zeros, so a generator that wrote nothing would leave them equal and
    // fail. Two real draws of 7 bytes agree with a chance of 1 in 2 to the 56th.
    unsigned char a[7] = {}, b[7] = {};
    EXPECT_EQ(0, ssl_default_rng(nullptr, a, sizeof a));
    EXPECT_EQ(0, ssl_default_rng(nullptr, b, sizeof b));
    EXPECT_NE(0, memcmp(a, b, sizeof a));
}

}  // namespace
