/*
 * Checks the CRC functions in three ways: against fixed check values, against edge inputs such as
 * empty or null data and wide starts, and against Python's crcmod on random data. The kCrcs table
 * gives the in-memory functions one signature, so the HashCrcOracle test can run the same whole,
 * continued and split checks on each row. Its fixture writes random bytes to a temporary file,
 * lets a Python script compute the expected values from that file, and then hashes the same bytes
 * from memory. The HashCrcFile tests cover hash_crc32_file with regular files, a FIFO, paths that
 * fail, and a scripted device whose read fails midway. Tests that need crcmod or a device slot
 * skip when it is not available.
 */
#include "libpal/hash/hash_crc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/hash/hash_file.h"
#include "support/hash_file_source.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"
#include "support/watchdog.h"

namespace {

// Keeps only the low 16 bits and exchanges their two bytes, so 0xE8FE becomes 0xFEE8. Applying it
// twice gives back any 16-bit value, so it converts in both directions.
uint32_t swap16(uint32_t v) { return ((v & 0xff) << 8) | ((v >> 8) & 0xff); }

// Each CRC seen in its published form: standard start value in, standard
// result out (CRC-16 is held byte-swapped by the platform).
struct Crc {
    const char* name;
    // All ones over the CRC's width; it cuts the shared 64-bit kStart down to a start value this
    // CRC can hold.
    uint64_t mask;
    uint64_t (*fn)(const void* data, size_t len, uint64_t start);
};

// The names must equal those printed by the script in run_crcmod, because the expected values are
// looked up by name.
const Crc kCrcs[] = {
    {"crc8", 0xff,
     [](const void* d, size_t n, uint64_t s) -> uint64_t { return static_cast<uint64_t>(hash_crc8(d, n, static_cast<int>(s))); }},
    {"crc16", 0xffff,
     [](const void* d, size_t n, uint64_t s) -> uint64_t {
         // The start is swapped on the way in as well as the result on the way out, so a result
         // can be passed back as the next start, as the split check does.
         return swap16(hash_crc16(d, n, swap16(static_cast<uint32_t>(s))));
     }},
    {"crc32", 0xffffffff,
     [](const void* d, size_t n, uint64_t s) -> uint64_t { return hash_crc32(d, n, static_cast<uint32_t>(s)); }},
    {"crc32c", 0xffffffff,
     [](const void* d, size_t n, uint64_t s) -> uint64_t { return hash_crc32c(d, n, static_cast<uint32_t>(s)); }},
    {"crc64", ~0ull, [](const void* d, size_t n, uint64_t s) -> uint64_t { return hash_crc64(d, n, s); }},
};

// These calls bypass kCrcs, so the crc16 value here is the byte-swapped one: 0xE8FE, where the
// table's wrapper would give 0xFEE8.
TEST(HashCrc, CheckValues) {
    const char* digits = "123456789";
    struct {
        const char* name;
        uint64_t got;
        uint64_t want;
    } cases[] = {
        {"crc8", static_cast<uint64_t>(hash_crc8(digits, 9, 0)), 0xF4},
        {"crc16", hash_crc16(digits, 9, 0), 0xE8FE},
        {"crc32", hash_crc32(digits, 9, 0), 0xCBF43926},
        {"crc32c", hash_crc32c(digits, 9, 0), 0xE3069283},
        {"crc32c_sw", hash_crc32c_sw(digits, 9, 0), 0xE3069283},
        {"crc64", hash_crc64(digits, 9, 0), 0xE9C6D914C4B8D9CAull},
        {"crc32c test", hash_crc32c("test", 4, 0), 0x86A072C0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(HashCrc, EmptyInputGivesStartMaskedToWidth) {
    const uint8_t byte = 0;
    // This call gets a real address while the others take null, since hash_crc8 checks its data
    // pointer. Only the low byte of 0x1a5 survives, giving 0xa5.
    EXPECT_EQ(hash_crc8(&byte, 0, 0x1a5), 0xa5);
    EXPECT_EQ(hash_crc16(nullptr, 0, 0x12345678u), 0x5678u);
    EXPECT_EQ(hash_crc32(nullptr, 0, 0xdeadbeefu), 0xdeadbeefu);
    EXPECT_EQ(hash_crc32c(nullptr, 0, 0xdeadbeefu), 0xdeadbeefu);
    EXPECT_EQ(hash_crc64(nullptr, 0, 0x0123456789abcdefull), 0x0123456789abcdefull);
}

// A start value outside 0-255 is cut to its low byte instead of indexing
// past the table.
TEST(HashCrc, Crc8WideStartUsesLowByte) {
    const char* digits = "123456789";
    EXPECT_EQ(hash_crc8(digits, 9, 0x7700), hash_crc8(digits, 9, 0));
    // The low byte of -1 is 0xff, so a negative start behaves like 0xff.
    EXPECT_EQ(hash_crc8(digits, 9, -1), hash_crc8(digits, 9, 0xff));
}

TEST(HashCrc, Crc8NullDataIsRefused) {
    LogCapture cap;
    // The refusal returns 0, not the start value 0x33. The capture has to exist before this call
    // to see the logged message.
    EXPECT_EQ(hash_crc8(nullptr, 4, 0x33), 0);
    EXPECT_TRUE(cap.contains("expr[data]: chk_assert failed"));
}

TEST(HashCrc, Crc32Str) {
    EXPECT_STREQ(hash_crc32_str("123456789", 9), "cbf43926");
    EXPECT_STREQ(hash_crc32_str("", 0), "0");
    // An input whose CRC has a leading zero nibble prints fewer digits.
    for (uint32_t i = 0;; ++i) {
        const uint32_t crc = hash_crc32(&i, sizeof(i), 0);
        // A value below 0x10000000 has at most seven hex digits. About one CRC in sixteen
        // qualifies, so the search ends after a few values of i.
        if (crc >= 0x10000000u) continue;
        char want[16];
        snprintf(want, sizeof(want), "%x", crc);
        EXPECT_LT(strlen(want), 8u);
        EXPECT_STREQ(hash_crc32_str(&i, sizeof(i)), want);
        break;
    }
}

TEST(HashCrc, SelfTestPrintsPass) {
    testing::internal::CaptureStdout();
    hash_crc32c_test();
    const std::string out = testing::internal::GetCapturedStdout();
    // The whole text is matched, including the line saying that hardware CRC is not available, so
    // any change in wording or in the path taken fails here.
    EXPECT_EQ(out,
              "Testing CRC32C Consistency:\n"
              "  Input: \"test\"\n"
              "  Expected CRC32C: 0x86A072C0\n"
              "  Software CRC32C: 0x86A072C0\n"
              "  [PASS] Software CRC matches expected.\n"
              "  Hardware CRC32C: Not Available (Running Software Fallback)\n"
              "  [PASS] Fallback CRC matches expected.\n"
              "  Overall Result: PASS\n"
              "\n");
}

// Random data compared with Python's crcmod, for every CRC: whole prefixes
// from the standard start, prefixes from a caller-given start, and prefixes
// computed in two calls at several split points.
class HashCrcOracle : public testing::Test {
protected:
    // The largest size must stay last, because SetUp sizes the buffer from the final element and
    // every other size is a prefix of it.
    static constexpr size_t kSizes[] = {0, 1, 7, 8, 9, 4095, 4096, 4097, (1u << 20) + 5};
    static constexpr uint64_t kStart = 0x5aa5c33c96699669ull;

    void SetUp() override {
        // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
        std::mt19937_64 rng(20240611);
        data_.resize(kSizes[std::size(kSizes) - 1]);
        for (auto& b : data_) b = static_cast<uint8_t>(rng());
        path_ = testing::TempDir() + "hash_crc_oracle_XXXXXX";
        // mkstemp replaces the XXXXXX in place, so path_ then holds the real name that the script
        // reads and TearDown removes.
        int fd = mkstemp(path_.data());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data_.data(), data_.size()), static_cast<ssize_t>(data_.size()));
        close(fd);
    }
    void TearDown() override { unlink(path_.c_str()); }

    // name -> size -> {from the standard start, from kStart}
    bool run_crcmod(std::map<std::string, std::map<size_t, std::pair<uint64_t, uint64_t>>>& out) {
        // Prints one line per CRC and size: name, size, CRC from the standard start, CRC from the
        // masked kStart. Exit status 77 is reserved for a missing crcmod, so the caller can tell
        // that from a real failure.
        static const char* script =
            "import sys\n"
            "try:\n"
            "    import crcmod, crcmod.predefined\n"
            "except ImportError:\n"
            "    sys.exit(77)\n"
            "fns = [('crc8', crcmod.mkCrcFun(0x107, initCrc=0, rev=False, xorOut=0), 0xff),\n"
            "       ('crc16', crcmod.mkCrcFun(0x18005, initCrc=0, rev=False, xorOut=0), 0xffff),\n"
            "       ('crc32', crcmod.predefined.mkPredefinedCrcFun('crc-32'), 0xffffffff),\n"
            "       ('crc32c', crcmod.predefined.mkPredefinedCrcFun('crc-32c'), 0xffffffff),\n"
            "       ('crc64', crcmod.mkCrcFun(0x1AD93D23594C935A9, initCrc=0, rev=True, xorOut=0),\n"
            "        (1 << 64) - 1)]\n"
            "data = open(sys.argv[1], 'rb').read()\n"
            "sizes = [int(x) for x in sys.argv[2].split(',')]\n"
            "start = int(sys.argv[3], 16)\n"
            "for name, f, mask in fns:\n"
            "    for n in sizes:\n"
            "        print(name, n, '%x' % f(data[:n]), '%x' % f(data[:n], start & mask))\n";
        std::string sizes;
        for (size_t n : kSizes) sizes += (sizes.empty() ? "" : ",") + std::to_string(n);
        char start[32];
        snprintf(start, sizeof(start), "%" PRIx64, kStart);
        std::string text;
        // The arguments are joined by spaces in the order the script reads them, so path_ must not
        // contain a space.
        status_ = text_oracle::run_python_status(script, "", &text, path_ + " " + sizes + " " + start);
        for (const std::string& line : text_oracle::split_lines(text)) {
            char name[16];
            size_t n;
            uint64_t whole, cont;
            // Lines that do not yield all four fields are dropped; the test notices the gap
            // through its count of sizes. The limit of 15 characters leaves room for the
            // terminator in name.
            if (sscanf(line.c_str(), "%15s %zu %" SCNx64 " %" SCNx64, name, &n, &whole, &cont) == 4)
                out[name][n] = {whole, cont};
        }
        return status_ == 0;
    }

    std::vector<uint8_t> data_;
    std::string path_;
    int status_ = -1;
};

TEST_F(HashCrcOracle, MatchesCrcmod) {
    std::map<std::string, std::map<size_t, std::pair<uint64_t, uint64_t>>> want;
    if (!run_crcmod(want)) {
        // 77 comes from the script's import check and 127 is the shell's status for a command not
        // found. Any other nonzero status is a failure, not a skip.
        if (status_ == 77 || status_ == 127) GTEST_SKIP() << "python3 crcmod is not installed";
        FAIL() << "crcmod oracle failed, status " << status_;
    }
    for (const Crc& c : kCrcs) {
        // Indexing a map creates missing entries, so an absent CRC would read as zeros below;
        // checking the count first stops that.
        ASSERT_EQ(want[c.name].size(), std::size(kSizes)) << c.name;
        for (size_t n : kSizes) {
            const auto [whole, cont] = want[c.name][n];
            const uint8_t* d = data_.data();
            EXPECT_EQ(c.fn(d, n, 0), whole) << c.name << " size " << n;
            EXPECT_EQ(c.fn(d, n, kStart & c.mask), cont) << c.name << " size " << n << " from start";
            // For n = 0, n - 1 wraps to the largest size_t and is dropped by the cut > n test,
            // leaving only the cut at 0. For n = 7 the cuts used are 1, 3, 3 and 6.
            for (size_t cut : {size_t{1}, size_t{3}, size_t{8}, n / 2, n - 1}) {
                if (cut > n) continue;
                // The CRC of the first cut bytes becomes the start for the rest, which must equal
                // the CRC of all n bytes in one call.
                EXPECT_EQ(c.fn(d + cut, n - cut, c.fn(d, cut, 0)), whole)
                    << c.name << " size " << n << " split at " << cut;
            }
        }
    }
}

// ---- the file form ---------------------------------------------------------------

// Files around the read block size and of a few MiB, against crcmod.
TEST(HashCrcFile, MatchesCrcmod) {
    namespace hfs = hash_file_source;
    const size_t sizes[] = {0, 1, HASH_FILE_BLOCK_SIZE - 1, HASH_FILE_BLOCK_SIZE, HASH_FILE_BLOCK_SIZE + 1,
                            5 * (size_t{1} << 20) + 3};
    hfs::TempDir dir;
    std::vector<std::vector<uint8_t>> data;
    std::string args;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        data.push_back(hfs::random_bytes(sizes[i], static_cast<unsigned>(i) + 11));
        const auto file = dir.path() / std::to_string(i);
        hfs::write_file(file, data.back());
        args += " " + file.string();
    }
    std::string out;
    // Results come back in argument order, one per line, and are matched to the files by position
    // alone. A failed run or empty output skips the test.
    if (!text_oracle::run_tool("/usr/bin/python3 -c 'import sys, crcmod.predefined as p\n"
                               "f = p.mkPredefinedCrcFun(\"crc-32\")\n"
                               "for n in sys.argv[1:]: print(\"%x\" % f(open(n, \"rb\").read()))'" +
                                   args + " 2>/dev/null",
                               "", &out) ||
        out.empty())
        GTEST_SKIP() << "python3 crcmod is not installed";
    std::istringstream lines(out);
    for (size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE("size " + std::to_string(sizes[i]));
        uint32_t want = 0;
        ASSERT_TRUE(lines >> std::hex >> want);
        // Starts as a nonzero pattern so that the empty file, whose CRC is 0, passes only if the
        // function really stores its result.
        uint32_t crc = 0xdeadbeef;
        EXPECT_EQ(hash_crc32_file((dir.path() / std::to_string(i)).c_str(), &crc), 0);
        EXPECT_EQ(crc, want);
    }
}

// A FIFO delivers a little at a time and is sometimes empty: the CRC still
// covers everything written up to the writer's close.
TEST(HashCrcFile, FifoFedInSmallPieces) {
    namespace hfs = hash_file_source;
    // Declared first and therefore destroyed last, so it is still in place while the feeder is
    // torn down.
    Watchdog dog(20);
    hfs::TempDir dir;
    const auto data = hfs::random_bytes(48 * 1024, 5);
    const auto fifo = dir.path() / "fifo";
    hfs::FifoFeeder feeder(fifo, data);
    ASSERT_TRUE(feeder.ok());
    uint32_t crc = 0;
    EXPECT_EQ(hash_crc32_file(fifo.c_str(), &crc), 0);
    EXPECT_EQ(crc, hash_crc32(data.data(), data.size(), 0));
}

TEST(HashCrcFile, OpenOrFirstReadFails) {
    hash_file_source::TempDir dir;
    const std::string missing = (dir.path() / "missing").string();
    const std::string directory = dir.path().string();
    // The missing path fails at open, while a directory can be opened for reading on Linux but
    // fails at the first read. Both must return -1 and replace 0x1234 with 0, the CRC of no data.
    for (const std::string& path : {missing, directory}) {
        SCOPED_TRACE(path);
        uint32_t crc = 0x1234;
        EXPECT_EQ(hash_crc32_file(path.c_str(), &crc), -1);
        EXPECT_EQ(crc, 0u);
    }
}

// A read failing after earlier data fails the whole file; the value left
// covers the blocks read before the failure.
TEST(HashCrcFile, ReadFailureKeepsEarlierBlocks) {
    namespace hfs = hash_file_source;
    if (!hfs::register_script_device()) GTEST_SKIP() << "no free device slot in this process";
    const auto data = hfs::random_bytes(64, 9);
    // The reads deliver 5, 1 and 3 bytes, then -1 makes one fail, so the 20 is not reached. The
    // CRC left behind covers 5 + 1 + 3 = 9 bytes.
    hfs::set_read_script(data, {5, 1, 3, -1, 20});
    uint32_t crc = 0;
    // Cleared so that the EIO checked below must have been set during the call.
    errno = 0;
    EXPECT_EQ(hash_crc32_file("hash-script:crc", &crc), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(crc, hash_crc32(data.data(), 9, 0));
}

}  // namespace
