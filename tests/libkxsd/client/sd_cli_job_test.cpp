// Remote jobs: hashes and byte counts checked by Python's hashlib, pattern
// writes and chained transfers read back from the file, against our own
// server; the version gates against the stand-in server.
#include <cstring>
#include <filesystem>

#include "libkxsd/client/cli_peers.h"
#include "libkxsd/sd_cli_comm.h"
#include "libkxsd/sd_client.h"
#include "libpal/basic/verr.h"
#include "support/alloc_hooks.h"

using namespace cli_test;

namespace {

class ClientJobs : public ServerSuite<ClientJobs> {
protected:
    void SetUp() override {
        ServerSuite::SetUp();
        if (HasFatalFailure()) return;
        path_ = server_->dir() + "/job" + std::to_string(++n_);
        data_ = text_oracle::random_bytes(3 * 1024 * 1024 + 77, static_cast<unsigned>(n_));
        text_oracle::write_file(path_, data_);
        ASSERT_TRUE(c_.open(server_->url())) << c_.msg();
        f_ = kxsd_cli_open(c_.get(), path_.c_str(), RW);
        ASSERT_NE(f_, nullptr);
    }
    // Python's view of the file: the result of an expression over "d" (the
    // file's bytes).
    std::string py(const std::string& expr) const {
        std::string out;
        EXPECT_TRUE(text_oracle::run_python(
            "import hashlib, struct, collections\nd = open('" + path_ + "', 'rb').read()\nprint(" + expr + ")\n", "",
            &out));
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    static int n_;
    std::string path_, data_;
    Conn c_;
    kxsd_cli_handle* f_ = nullptr;
};
int ClientJobs::n_ = 0;

TEST_F(ClientJobs, HashesMatchHashlib) {
    struct Alg {
        uint32_t bit;
        const char* name;
        size_t len;
    } algs[] = {{0x1, "md5", 16}, {0x2, "sha1", 20}, {0x10, "sha256", 32}, {0x40, "sha512", 64}};
    ASSERT_EQ(kxsd_cli_hash_init(f_, 0x1 | 0x2 | 0x10 | 0x40, 1 << 20, 0, ""), 0) << kxsd_cli_get_last_error(f_);
    char text[4096];
    memset(text, 'z', sizeof text);
    ASSERT_EQ(kxsd_cli_hash_cal(f_, 0, static_cast<uint32_t>(data_.size()), text, sizeof text), 0)
        << kxsd_cli_get_last_error(f_);
    // The result text: one line per algorithm with its state.
    for (const Alg& a : algs) {
        SCOPED_TRACE(a.name);
        EXPECT_NE(strstr(text, (std::string(a.name) + " ").c_str()), nullptr) << text;
        const std::string want = py(std::string("hashlib.") + a.name + "(d).hexdigest()");
        unsigned char raw[64] = {};
        ASSERT_EQ(kxsd_cli_hash_get(f_, a.bit, raw, sizeof raw), 0) << kxsd_cli_get_last_error(f_);
        EXPECT_EQ(text_oracle::to_hex(std::string(reinterpret_cast<char*>(raw), a.len)), want);
    }
    // Our server refuses a buffer too small for the text; it stays a text.
    char small[8];
    memset(small, 'z', sizeof small);
    EXPECT_EQ(kxsd_cli_hash_cal(f_, 0, 100, small, sizeof small), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(f_), VERR_INVALID_PARAMETER);
    EXPECT_EQ(small[0], '\0');
    uint64_t bits = 0;
    ASSERT_EQ(kxsd_cli_hash_max(f_, &bits), 0);
    EXPECT_EQ(bits, 0x1FFFu);
}

TEST_F(ClientJobs, ByteCountsMatchPython) {
    ASSERT_EQ(kxsd_cli_bcount_init(f_, 0, 0, 0, ""), 0) << kxsd_cli_get_last_error(f_);
    char text[8192];
    ASSERT_EQ(kxsd_cli_bcount_cal(f_, 1000, 2000000, text, sizeof text), 0) << kxsd_cli_get_last_error(f_);
    EXPECT_EQ(text, py("(lambda n: ','.join('%x' % n[b] for b in range(256)))(collections.Counter(d[1000:2001000]))"));
}

TEST_F(ClientJobs, PatternWritesLandInTheFile) {
    ASSERT_EQ(kxsd_cli_pwritex_init(f_, 0xAB, 65536), 0) << kxsd_cli_get_last_error(f_);
    EXPECT_EQ(kxsd_cli_pwritex(f_, 0xAB, 300000, 4096), 300000) << kxsd_cli_get_last_error(f_);
    const std::string now = text_oracle::read_file(path_);
    EXPECT_EQ(now.substr(0, 4096), data_.substr(0, 4096));
    EXPECT_EQ(now.substr(4096, 300000), std::string(300000, '\xAB'));
    EXPECT_EQ(now.substr(304096), data_.substr(304096));
    ASSERT_EQ(kxsd_cli_pwritex_init(f_, 256, 65536), 0);
    EXPECT_EQ(kxsd_cli_pwritex(f_, 256, 100000, 0), 100000);
    EXPECT_NE(text_oracle::read_file(path_).substr(0, 100000), data_.substr(0, 100000));
}

// Chained writes, then reads of the same pieces; an output larger than the
// buffer is cut to it.
TEST_F(ClientJobs, ChainedTransfersPassTheirListsThrough) {
    const std::string list_w = text_oracle::from_hex(py(
        "(struct.pack('<Q', 5000) + struct.pack('<iI', 0, 4) + b'abcd' + struct.pack('<iI', 100, 3) + b'xyz').hex()"));
    char out[64];
    const int n = kxsd_cli_cpwrite_buf(f_, list_w.data(), static_cast<int>(list_w.size()), out, sizeof out);
    ASSERT_EQ(n, 8) << kxsd_cli_get_last_error(f_);
    int32_t counts[2];
    memcpy(counts, out, sizeof counts);
    EXPECT_EQ(counts[0], 4);
    EXPECT_EQ(counts[1], 3);
    const std::string now = text_oracle::read_file(path_);
    EXPECT_EQ(now.substr(5000, 4), "abcd");
    EXPECT_EQ(now.substr(5100, 3), "xyz");
    const std::string list_r = text_oracle::from_hex(
        py("(struct.pack('<Q', 5000) + struct.pack('<iI', 0, 4) + struct.pack('<iI', 100, 3)).hex()"));
    char back[64];
    ASSERT_EQ(kxsd_cli_cpread_buf(f_, list_r.data(), static_cast<int>(list_r.size()), back, sizeof back), 15);
    EXPECT_EQ(std::string(back, 15), std::string("\x04\0\0\0abcd\x03\0\0\0xyz", 15));
    // Our server refuses an output that does not fit.
    EXPECT_EQ(kxsd_cli_cpread_buf(f_, list_r.data(), static_cast<int>(list_r.size()), back, 6), -1);
    EXPECT_STREQ(kxsd_cli_get_last_error(f_), "Data may be incorrect");
}

// ---- the version gates, against the stand-in server

class ClientJobsStub : public ::testing::Test {
protected:
    // A connection to a stand-in of that version with one open file.
    void open(const std::string& ver, const std::string& more = {}) {
        stub_ = std::make_unique<StubServer>(R"({"file": 10, "ver": ")" + ver + "\"" + more + "}");
        ASSERT_TRUE(c_.open(stub_->url())) << c_.msg();
        f_ = kxsd_cli_open(c_.get(), "/f", RW);
        ASSERT_NE(f_, nullptr);
    }
    // The requests of sub-code sub seen up to a marker request (fsync).
    size_t sent(int sub) {
        EXPECT_EQ(kxsd_cli_fsync(f_), 0);
        const std::string seen = stub_->seen();
        const std::string needle = "\"cmd\": " + std::to_string(sub) + ",";
        size_t n = 0;
        for (size_t at = seen.find(needle); at != std::string::npos; at = seen.find(needle, at + 1)) ++n;
        return n;
    }
    std::unique_ptr<StubServer> stub_;
    Conn c_;
    kxsd_cli_handle* f_ = nullptr;
};

TEST_F(ClientJobsStub, HashJobsFollowTheirVersions) {
    open("1.6.2");
    EXPECT_EQ(kxsd_cli_hash_init(f_, 0x400, 0, 0, ""), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(f_), VERR_NOT_IMPLEMENTED);
    EXPECT_EQ(sent(10103), 0u);
    EXPECT_EQ(kxsd_cli_hash_init(f_, 0x3FF, 0, 0, "st"), 0);
    EXPECT_EQ(sent(10103), 1u);
    EXPECT_NE(stub_->seen().find(text_oracle::to_hex(std::string("7\t1023\t0\t0\tst") + '\0')), std::string::npos);
    uint64_t bits = 0;
    EXPECT_EQ(kxsd_cli_hash_max(f_, &bits), 0);
    EXPECT_EQ(bits, 1023u);
    EXPECT_EQ(sent(10110), 0u);
    EXPECT_EQ(kxsd_cli_hash_get2(f_, nullptr, 0), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(f_), VERR_NOT_IMPLEMENTED);
}

TEST_F(ClientJobsStub, HashOutputsOfNewerServers) {
    open(
        "1.6.8",
        R"(, "ioctl2_out": {"10110": "1fff"}, "ioctl2_hex": {"10113": "706d643520616263", "10114": "0400000061626364"})");
    EXPECT_EQ(kxsd_cli_hash_get2(f_, nullptr, 0), 0);
    EXPECT_EQ(sent(10113), 0u);
    uint64_t bits = 0;
    EXPECT_EQ(kxsd_cli_hash_max(f_, &bits), 0);
    EXPECT_EQ(bits, 0x1FFFu);
    // An output without its NUL, cut to the buffer, is terminated.
    char text[6];
    memset(text, 'z', sizeof text);
    EXPECT_EQ(kxsd_cli_hash_get2(f_, text, sizeof text), 0);
    EXPECT_STREQ(text, "pmd5 ");
    // A chained read whose output passes the capacity gives the capacity.
    char out[4];
    EXPECT_EQ(kxsd_cli_cpread_buf(f_, "12345678", 8, out, sizeof out), 4);
    EXPECT_EQ(std::string(out, 4), std::string("\x04\0\0\0", 4));
}

TEST_F(ClientJobsStub, PatternWritesOfOlderServers) {
    open("1.6.1");
    EXPECT_EQ(kxsd_cli_pwritex_init(f_, 7, 4096), 0);
    EXPECT_EQ(sent(10109), 0u);
    EXPECT_EQ(kxsd_cli_pwritex(f_, 7, 1000, 64), 1000);
    EXPECT_NE(stub_->seen().find(R"({"cmd": 50, "f": {"fd": 7, "mode": 7, "len": 1000, "offset": 64}})"),
              std::string::npos)
        << stub_->seen();
    EXPECT_EQ(kxsd_cli_bcount_init(f_, 0, 0, 0, ""), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(f_), VERR_NOT_IMPLEMENTED);

    open("1.5.1");
    EXPECT_EQ(kxsd_cli_pwritex(f_, 7, 1000, 64), -1);
    EXPECT_EQ(kxsd_cli_get_last_errno(f_), VERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kxsd_cli_hash_init(f_, 1, 0, 0, ""), -1);
    EXPECT_EQ(sent(50) + sent(10103), 0u);
}

// A pattern write's count is at most the length asked for: a negative, a
// larger or no number answers another request and is refused (result 2).
TEST_F(ClientJobsStub, PatternWriteCountsBeyondTheLengthAreRefused) {
    struct Case {
        const char* settings;
        int64_t want;
    } cases[] = {
        {R"({"file": 10, "ver": "1.6.1", "pwritx_len": -5})", -1},
        {R"({"file": 10, "ver": "1.6.1", "pwritx_len": 1001})", -1},
        {R"({"file": 10, "ver": "1.6.1", "pwritx_len": 600})", 600},
        {R"({"file": 10, "ver": "1.6.2", "ioctl2_out": {"10108": "-1"}})", -1},
        {R"({"file": 10, "ver": "1.6.2", "ioctl2_out": {"10108": "1001"}})", -1},
        {R"({"file": 10, "ver": "1.6.2", "ioctl2_out": {"10108": "12ab"}})", -1},
        {R"({"file": 10, "ver": "1.6.2", "ioctl2_out": {"10108": "1000"}})", 1000},
    };
    StubServer stub;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.settings);
        ASSERT_TRUE(stub.set(k.settings));
        Conn c(stub.url());
        ASSERT_TRUE(c) << c.msg();
        kxsd_cli_handle* f = kxsd_cli_open(c.get(), "/f", RW);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(kxsd_cli_pwritex(f, 7, 1000, 64), k.want);
        EXPECT_EQ(kxsd_cli_get_last_errno(f), k.want < 0 ? VERR_NET_PROTOCOL : 0) << kxsd_cli_get_last_error(f);
    }
}

// Without memory for its argument text a job is a memory error (result 5)
// and sends nothing.
TEST_F(ClientJobsStub, JobWithoutMemoryForItsArgumentSendsNothing) {
    open("1.8.16", R"(, "ioctl2_out": {"10104": "md5 1"})");
    char text[64] = "z";
    {
        alloc_hooks::FailAlloc first(1, alloc_hooks::Reallocs::let_through);
        EXPECT_EQ(kxsd_cli_hash_cal(f_, 0, 10, text, sizeof text), -1);
    }
    EXPECT_EQ(kxsd_cli_get_last_errno(f_), VERR_NO_MEMORY) << kxsd_cli_get_last_error(f_);
    EXPECT_EQ(sent(10104), 0u);
    EXPECT_EQ(kxsd_cli_hash_cal(f_, 0, 10, text, sizeof text), 0);
    EXPECT_STREQ(text, "md5 1");
    EXPECT_EQ(sent(10104), 1u);
}

}  // namespace
