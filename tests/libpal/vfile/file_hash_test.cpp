#include "libpal/vfile/file_hash.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/memory/mem_acct.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/tframe/thread_pool.h"
#include "support/death_test.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"
#include "support/watchdog.h"

namespace {

namespace fs = std::filesystem;
using text_oracle::to_hex;

constexpr size_t kBs = 0x10000;  // block size of most tests
constexpr uint32_t kWhole = FILE_HASH_CRC32C | FILE_HASH_MD5 | FILE_HASH_SHA1 | FILE_HASH_SHA256 |
                            FILE_HASH_SHA512 | FILE_HASH_SM3 | FILE_HASH_XXH3;

struct WholeAlgo {
    uint32_t bit;
    const char* name;
    const char* tool;  // prints "<hex> <name>" per file; NULL: CRC-32C through python
} const kWholeAlgos[] = {
    {FILE_HASH_CRC32C, "crc32c", nullptr},
    {FILE_HASH_MD5, "md5", "md5sum"},
    {FILE_HASH_SHA1, "sha1", "sha1sum"},
    {FILE_HASH_SHA256, "sha256", "sha256sum"},
    {FILE_HASH_SHA512, "sha512", "sha512sum"},
    {FILE_HASH_SM3, "sm3", "openssl dgst -sm3 -r"},
    {FILE_HASH_XXH3, "xxh3", "xxhsum -H2"},
};

struct PblockAlgo {
    uint32_t bit;
    const char* name;
    size_t digest;
} const kPblockAlgos[] = {
    {FILE_HASH_PMD5, "pmd5", 16},     {FILE_HASH_PSHA1, "psha1", 20}, {FILE_HASH_PSHA256, "psha256", 32},
    {FILE_HASH_PSHA512, "psha512", 64}, {FILE_HASH_PSM3, "psm3", 32},  {FILE_HASH_PXXH3, "pxxh3", 16},
};

std::string random_data(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

struct JobClose {
    void operator()(file_hash_t* j) const { file_hash_close(j); }
};
using Job = std::unique_ptr<file_hash_t, JobClose>;

struct FileClose {
    void operator()(os_file_t* f) const { os_file_close(f); }
};
using File = std::unique_ptr<os_file_t, FileClose>;

// A file of the test's temporary directory, open for reading.
class FileHashTest : public ::testing::Test {
protected:
    fs::path make(const std::string& name, const std::string& data) {
        const fs::path p = dir_.path() / name;
        text_oracle::write_file(p, data);
        return p;
    }
    os_file_t* open_ro(const fs::path& p) {
        files_.emplace_back(os_file_open(p.c_str(), RO));
        return files_.back().get();
    }
    file_hash_param_t param(os_file_t* f, uint32_t algo, uint64_t size, uint32_t blocks = 0) {
        file_hash_param_t p = {};
        p.algo = algo;
        p.handle = f;
        p.size = size;
        p.block_size = kBs;
        p.block_count = blocks;
        return p;
    }
    // Hashes [off, off + len) in ranges of at most range bytes.
    static void hash_ranges(file_hash_t* job, uint64_t off, uint64_t len, uint32_t range) {
        for (uint64_t done = 0; done < len;) {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(range, len - done));
            ASSERT_EQ(file_hash_cal(job, off + done, n), 0) << "at " << off + done;
            done += n;
        }
    }
    static std::string result_hex(file_hash_t* job, uint32_t bit, size_t size) {
        std::vector<uint8_t> out(size);
        if (file_hash_get_result(job, bit, out.data(), out.size()) != 0) return "(failed)";
        return to_hex(std::string(out.begin(), out.end()));
    }
    static std::string crc_hex(file_hash_t* job) {
        uint32_t crc = 0;
        if (file_hash_get_result(job, FILE_HASH_CRC32C, &crc, sizeof crc) != 0) return "(failed)";
        char buf[16];
        snprintf(buf, sizeof buf, "%08x", crc);
        return buf;
    }
    static std::string get_str(file_hash_t* job) {
        std::string out(16384, '\0');
        EXPECT_EQ(file_hash_get_str(job, out.data(), out.size()), 0);
        return out.c_str();
    }

    text_oracle::TempDir dir_;
    std::vector<File> files_;
    pl_err_t err_ = {};
};

// Whole-file digests of each file from the peer tools (CRC-32C from crcmod).
std::map<std::string, std::map<std::string, std::string>> oracle_whole(const std::vector<fs::path>& files) {
    std::map<std::string, std::map<std::string, std::string>> out;  // algo -> path -> hex
    std::string names;
    for (const auto& f : files) names += " '" + f.string() + "'";
    for (const auto& a : kWholeAlgos) {
        std::string text;
        if (a.tool) {
            EXPECT_TRUE(text_oracle::run_tool(std::string(a.tool) + names, "", &text)) << a.tool;
        } else {
            EXPECT_TRUE(text_oracle::run_python_status(
                            "import sys, crcmod.predefined\n"
                            "f = crcmod.predefined.mkCrcFun('crc-32c')\n"
                            "for p in sys.argv[1:]: print('%08x %s' % (f(open(p, 'rb').read()), p))\n",
                            "", &text, names) == 0);
        }
        std::istringstream s(text);
        std::string hex, path;
        while (s >> hex >> path) out[a.name][path[0] == '*' ? path.substr(1) : path] = hex;
    }
    return out;
}

// Per-block digests of [off, off + len) of a file in blocks of bs: for each
// per-block algorithm its "|"-joined list and the combined digest (CRC-8 of
// each position's 32-bit sum), from hashlib and xxhsum.
std::map<std::string, std::pair<std::string, std::string>> oracle_blocks(const fs::path& file, size_t bs,
                                                                         uint64_t off, uint64_t len) {
    static const char* script = R"(
import hashlib, os, struct, subprocess, sys, tempfile
import crcmod.predefined
crc8 = crcmod.predefined.mkCrcFun('crc-8')
path, bs, off, ln = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
with open(path, 'rb') as f:
    f.seek(off)
    data = f.read(ln)
blocks = [data[i:i + bs] for i in range(0, len(data), bs)]
def xxh3(blocks):
    with tempfile.TemporaryDirectory() as d:
        names = []
        for i, b in enumerate(blocks):
            p = os.path.join(d, 'b%d' % i)
            open(p, 'wb').write(b)
            names.append(p)
        out = subprocess.run(['xxhsum', '-H2'] + names, capture_output=True, text=True, check=True).stdout
        m = {l.split()[1]: l.split()[0] for l in out.splitlines()}
        return [m[p] for p in names]
lists = {'pmd5': [hashlib.md5(b).hexdigest() for b in blocks],
         'psha1': [hashlib.sha1(b).hexdigest() for b in blocks],
         'psha256': [hashlib.sha256(b).hexdigest() for b in blocks],
         'psha512': [hashlib.sha512(b).hexdigest() for b in blocks],
         'psm3': [hashlib.new('sm3', b).hexdigest() for b in blocks],
         'pxxh3': xxh3(blocks)}
for name, ds in lists.items():
    width = len(ds[0]) // 2
    sums = [0] * width
    for h in ds:
        for i, v in enumerate(bytes.fromhex(h)):
            sums[i] += v
    print(name, '|'.join(ds), ''.join('%02x' % crc8(struct.pack('=I', s & 0xffffffff)) for s in sums))
)";
    std::string text;
    EXPECT_EQ(text_oracle::run_python_status(script, "", &text,
                                             "'" + file.string() + "' " + std::to_string(bs) + " " +
                                                 std::to_string(off) + " " + std::to_string(len)),
              0);
    std::map<std::string, std::pair<std::string, std::string>> out;
    std::istringstream s(text);
    std::string name, list, combined;
    while (s >> name >> list >> combined) out[name] = {list, combined};
    return out;
}

// ---- whole-file algorithms against the peer tools -----------------------------------------

TEST_F(FileHashTest, WholeFileDigestsMatchTools) {
    struct Case {
        size_t size;
        uint64_t off, len;  // the range hashed (len ~0: to the end)
    } const cases[] = {
        {0, 0, 0},          {1, 0, ~0ull},       {kBs - 1, 0, ~0ull}, {kBs, 0, ~0ull},
        {kBs + 1, 0, ~0ull}, {3 * 1048576 + 17, 0, ~0ull}, {300000, 12345, 200000},
    };
    std::vector<fs::path> oracle_files;
    std::vector<std::string> data;
    for (size_t i = 0; i < std::size(cases); i++) {
        data.push_back(random_data(cases[i].size, static_cast<unsigned>(i + 1)));
        const auto& c = cases[i];
        const uint64_t len = std::min<uint64_t>(c.len, c.size - c.off);
        make("f" + std::to_string(i), data.back());
        oracle_files.push_back(make("r" + std::to_string(i), data.back().substr(c.off, len)));
    }
    const auto oracle = oracle_whole(oracle_files);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        const uint64_t len = std::min<uint64_t>(c.len, c.size - c.off);
        os_file_t* f = open_ro(dir_.path() / ("f" + std::to_string(i)));
        // Ranges of 1 MiB (16 blocks); the job is set up at open.
        auto p = param(f, kWhole, c.size, 16);
        Job job(file_hash_open(&p, &err_));
        ASSERT_TRUE(job) << pl_err_msg(&err_);
        hash_ranges(job.get(), c.off, len, 0x100000);
        const std::string path = oracle_files[i].string();
        EXPECT_EQ(crc_hex(job.get()), oracle.at("crc32c").at(path)) << "size " << c.size;
        for (const auto& a : kWholeAlgos) {
            if (a.bit == FILE_HASH_CRC32C) continue;
            const size_t dsize = oracle.at(a.name).at(path).size() / 2;
            EXPECT_EQ(result_hex(job.get(), a.bit, dsize), oracle.at(a.name).at(path)) << a.name << " size " << c.size;
        }
    }
}

// Ranges larger than the ring of blocks between the reader and the hashing
// threads: each slot is filled again only after every thread is past it,
// so the digests and the per-block list are those of the tools.
TEST_F(FileHashTest, RangesLargerThanTheBlockRing) {
    constexpr size_t kBig = 0x100000;  // 1 MiB blocks: a ring of 8
    const size_t size = 16 * kBig + 123;
    const fs::path file = make("f", random_data(size, 21));
    const auto whole = oracle_whole({file});
    const auto blocks = oracle_blocks(file, kBig, 0, 16 * kBig);
    auto p = param(open_ro(file), kWhole | FILE_HASH_PMD5, size, 16);
    p.block_size = kBig;
    Job job(file_hash_open(&p, &err_));
    ASSERT_TRUE(job) << pl_err_msg(&err_);
    ASSERT_EQ(file_hash_cal(job.get(), 0, 16 * kBig), 0) << pl_err_msg(&err_);
    char pstr[4096];
    ASSERT_EQ(file_hash_get_pstr(job.get(), pstr, sizeof pstr), 0);
    EXPECT_EQ(std::string(pstr), "pmd5 " + blocks.at("pmd5").first);
    ASSERT_EQ(file_hash_cal(job.get(), 16 * kBig, 123), 0) << pl_err_msg(&err_);
    EXPECT_EQ(crc_hex(job.get()), whole.at("crc32c").at(file.string()));
    for (const auto& a : kWholeAlgos) {
        if (a.bit == FILE_HASH_CRC32C) continue;
        const std::string& want = whole.at(a.name).at(file.string());
        EXPECT_EQ(result_hex(job.get(), a.bit, want.size() / 2), want) << a.name;
    }
}

// ---- blocks larger than a piece ---------------------------------------------------------

// What a job keeps of its source whatever block size it names: pieces of at
// most 2 MiB, read into at most 8 MiB of buffers.
constexpr size_t kPieceMost = 2u << 20;
constexpr size_t kRingMost = 8u << 20;

// A file read through the job's read function, noting the largest read and
// the buffers the reads go into (the bytes they cover together).
struct WatchedFile {
    os_file_t* f = nullptr;
    std::mutex mu;
    size_t largest = 0;
    std::map<uintptr_t, uintptr_t> spans;  // start -> end, disjoint

    void note(const void* buf, size_t len) {
        std::lock_guard<std::mutex> g(mu);
        largest = std::max(largest, len);
        uintptr_t b = reinterpret_cast<uintptr_t>(buf), e = b + len;
        auto it = spans.upper_bound(b);
        if (it != spans.begin() && std::prev(it)->second >= b) --it;
        while (it != spans.end() && it->first <= e) {
            b = std::min(b, it->first);
            e = std::max(e, it->second);
            it = spans.erase(it);
        }
        spans[b] = e;
    }
    size_t covered() {
        std::lock_guard<std::mutex> g(mu);
        size_t n = 0;
        for (const auto& [b, e] : spans) n += e - b;
        return n;
    }
};

int64_t watched_read(void* h, void* buf, size_t len, uint64_t off) {
    auto* w = static_cast<WatchedFile*>(h);
    w->note(buf, len);
    return os_file_pread(w->f, buf, len, off);
}

int watched_vperror(void*, pl_err_t* err) {
    PL_ERR_SET(err, os_verr_get(errno), "%s", "read failed");
    return 0;
}

// Blocks larger than a piece, in every mode: the whole-file digests are the
// tools', the per-block lists and sums those of hashlib and xxhsum over the
// whole blocks (the last one short), and no read asks for more than a piece
// nor goes outside 8 MiB of buffers.
TEST_F(FileHashTest, LargeBlocksAreReadInPieces) {
    Watchdog dog(120);
    const size_t bs = (5u << 20) + 1000;  // pieces of 2, 2 and 1 MiB + 1000 bytes
    const size_t size = 2 * bs + 12345;
    const fs::path file = make("f", random_data(size, 31));
    const auto whole = oracle_whole({file});
    const auto blocks = oracle_blocks(file, bs, 0, size);
    struct Case {
        const char* name;
        uint32_t algo;
        uint8_t pool_mode, parallel;
    } const cases[] = {
        {"sequential", kWhole | FILE_HASH_PBLOCK, 0, 0},
        {"sequential, helper readers", kWhole | FILE_HASH_PMD5 | FILE_HASH_PXXH3, 0, 1},
        {"pool, reads in turn", FILE_HASH_PBLOCK, 1, 0},
        {"pool, reads side by side", FILE_HASH_PBLOCK, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedFile w;
        w.f = open_ro(file);
        file_hash_param_t p = {};
        p.algo = c.algo;
        p.handle = &w;
        p.read = watched_read;
        p.vperror = watched_vperror;
        p.size = size;
        p.block_size = bs;
        p.pool_mode = c.pool_mode;
        p.parallel_read = c.parallel;
        Job job(file_hash_open(&p, &err_));
        ASSERT_TRUE(job) << pl_err_msg(&err_);
        // The range runs past the end inside the third block.
        ASSERT_EQ(file_hash_cal(job.get(), 0, static_cast<uint32_t>(3 * bs)), 0) << pl_err_msg(&err_);
        EXPECT_LE(w.largest, kPieceMost);
        EXPECT_LE(w.covered(), kRingMost);
        for (const auto& a : kWholeAlgos) {
            if (!(c.algo & a.bit)) continue;
            const std::string& want = whole.at(a.name).at(file.string());
            EXPECT_EQ(a.bit == FILE_HASH_CRC32C ? crc_hex(job.get()) : result_hex(job.get(), a.bit, want.size() / 2),
                      want)
                << a.name;
        }
        std::string pstr(1 << 16, '\0');
        ASSERT_EQ(file_hash_get_pstr(job.get(), pstr.data(), pstr.size()), 0);
        std::istringstream lines(pstr.c_str());
        for (const auto& a : kPblockAlgos) {
            if (!(c.algo & a.bit)) continue;
            std::string name, list;
            lines >> name >> list;
            EXPECT_EQ(name, a.name);
            EXPECT_EQ(list, blocks.at(a.name).first) << a.name;
            EXPECT_EQ(result_hex(job.get(), a.bit, a.digest), blocks.at(a.name).second) << a.name;
        }
    }
}

// The largest block (64 MiB) over a range of four: the job still keeps 8
// MiB of the source at most, and its digests are the tool's and the same
// in pool mode as in sequential mode; a range that starts at the end of
// the source fails with -110, a block cut by the end ends the range.
TEST_F(FileHashTest, LargestBlocksKeepTheRingOnly) {
    Watchdog dog(120);
    const size_t bs = FILE_HASH_MAX_BLOCK;
    const size_t size = 3 * bs + (1u << 20);  // sparse: read as zeros but for a few bytes
    const fs::path file = dir_.path() / "sparse";
    {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        for (uint64_t at : {uint64_t{0}, uint64_t{bs} - 1, uint64_t{bs} + 12345, uint64_t{size} - 2})
            ASSERT_EQ(pwrite(fd, "kx", 2, static_cast<off_t>(at)), 2);
        close(fd);
    }
    std::string tool;
    ASSERT_TRUE(text_oracle::run_tool("xxhsum -H2 '" + file.string() + "'", "", &tool));
    std::string lists[2];
    for (uint8_t pool_mode : {0, 1}) {
        SCOPED_TRACE(pool_mode ? "pool" : "sequential");
        WatchedFile w;
        w.f = open_ro(file);
        file_hash_param_t p = {};
        p.algo = pool_mode ? FILE_HASH_PXXH3 : FILE_HASH_XXH3 | FILE_HASH_PXXH3;
        p.handle = &w;
        p.read = watched_read;
        p.vperror = watched_vperror;
        p.size = size;
        p.block_size = bs;
        p.block_count = 4;
        p.pool_mode = pool_mode;
        Job job(file_hash_open(&p, &err_));
        ASSERT_TRUE(job) << pl_err_msg(&err_);
        ASSERT_EQ(file_hash_cal(job.get(), 0, static_cast<uint32_t>(4 * bs)), 0) << pl_err_msg(&err_);
        EXPECT_LE(w.largest, kPieceMost);
        EXPECT_LE(w.covered(), kRingMost);
        if (!pool_mode) {
            EXPECT_EQ(result_hex(job.get(), FILE_HASH_XXH3, 16), tool.substr(0, 32));
        }
        std::string pstr(4096, '\0');
        ASSERT_EQ(file_hash_get_pstr(job.get(), pstr.data(), pstr.size()), 0);
        lists[pool_mode] = pstr.c_str();
        EXPECT_EQ(std::count(lists[pool_mode].begin(), lists[pool_mode].end(), '|'), 3) << lists[pool_mode];
        err_ = {};
        EXPECT_EQ(file_hash_cal(job.get(), size, 10), -1);
        EXPECT_EQ(err_.eno, -110);
    }
    EXPECT_EQ(lists[0], lists[1]);
}

// Hashing in two jobs, the second opened with the first one's saved-state
// text (or given it through file_hash_set_ctx), gives the same digests as
// one job; a digest taken in between does not disturb the state.
TEST_F(FileHashTest, ResumedJobEqualsOneRun) {
    const size_t size = 5 * kBs + 999;
    const uint64_t half = 2 * kBs;
    const fs::path file = make("f", random_data(size, 7));
    os_file_t* f = open_ro(file);
    const uint32_t algo = kWhole | FILE_HASH_PSHA256 | FILE_HASH_PXXH3;

    auto p = param(f, algo, size, 4);
    Job one(file_hash_open(&p, &err_));
    ASSERT_TRUE(one);
    hash_ranges(one.get(), 0, size, 4 * kBs);

    Job first(file_hash_open(&p, &err_));
    ASSERT_TRUE(first);
    hash_ranges(first.get(), 0, half, 4 * kBs);
    const std::string saved = get_str(first.get());
    uint8_t mid[64];
    ASSERT_EQ(file_hash_get_result(first.get(), FILE_HASH_MD5, mid, sizeof mid), 0);

    auto p2 = p;
    p2.saved = saved.c_str();
    Job second(file_hash_open(&p2, &err_));
    ASSERT_TRUE(second) << pl_err_msg(&err_);
    hash_ranges(second.get(), half, size - half, 4 * kBs);

    // A set-up job given the text later.
    Job third(file_hash_open(&p, &err_));
    ASSERT_EQ(file_hash_set_ctx(third.get(), saved.c_str()), 0);
    hash_ranges(third.get(), half, size - half, 4 * kBs);

    // The first job goes on after its mid-way digest.
    hash_ranges(first.get(), half, size - half, 4 * kBs);

    for (file_hash_t* j : {second.get(), third.get(), first.get()}) {
        EXPECT_EQ(get_str(j), get_str(one.get()));
        for (uint32_t bit = 1; bit <= FILE_HASH_ALL; bit <<= 1) {
            if (!(algo & bit)) continue;
            EXPECT_EQ(result_hex(j, bit, 64), result_hex(one.get(), bit, 64)) << file_hash_flags_str(bit);
        }
    }
}

// ---- per-block algorithms against hashlib / xxhsum ----------------------------------------

TEST_F(FileHashTest, PerBlockDigestsIndependentOfWorkers) {
    Watchdog dog(60);
    const size_t size = 23 * kBs + 4321;  // the last block is short
    const fs::path file = make("f", random_data(size, 11));
    os_file_t* f = open_ro(file);
    const auto oracle = oracle_blocks(file, kBs, 0, size);
    ASSERT_EQ(oracle.size(), 6u);

    thread_pool_conf_t c1 = {1, "ft_pool1", nullptr}, c3 = {3, "ft_pool3", nullptr};
    thread_pool_t* pool1 = thread_pool_init(&c1);
    thread_pool_t* pool3 = thread_pool_init(&c3);
    ASSERT_TRUE(pool1 && pool3);
    struct Mode {
        uint8_t pool_mode;
        thread_pool_t* pool;
    } const modes[] = {{1, nullptr}, {1, pool1}, {1, pool3}, {0, nullptr}};
    for (const auto& m : modes) {
        auto p = param(f, FILE_HASH_PBLOCK, size, 0);
        p.pool_mode = m.pool_mode;
        p.pool = m.pool;
        Job job(file_hash_open(&p, &err_));
        ASSERT_TRUE(job);
        ASSERT_EQ(file_hash_cal(job.get(), 0, static_cast<uint32_t>(size)), 0) << pl_err_msg(&err_);
        EXPECT_EQ(job->shared != nullptr, m.pool_mode == 1);
        std::string pstr(1 << 20, '\0');
        ASSERT_EQ(file_hash_get_pstr(job.get(), pstr.data(), pstr.size()), 0);
        std::istringstream lines(pstr.c_str());
        for (const auto& a : kPblockAlgos) {
            std::string name, list;
            lines >> name >> list;
            EXPECT_EQ(name, a.name);
            EXPECT_EQ(list, oracle.at(a.name).first) << a.name;
            EXPECT_EQ(result_hex(job.get(), a.bit, a.digest), oracle.at(a.name).second) << a.name;
        }
        // The lists were cleared by the read.
        ASSERT_EQ(file_hash_get_pstr(job.get(), pstr.data(), pstr.size()), 0);
        EXPECT_EQ(std::string(pstr.c_str()), "pmd5 \npsha1 \npsha256 \npsha512 \npsm3 \npxxh3 ");
    }
    thread_ctx_exit(pool1);
    thread_ctx_exit(pool3);
}

// A later range's per-block lists restart at slot 0; the sums go on.
TEST_F(FileHashTest, PerBlockRangesAndResume) {
    const size_t size = 8 * kBs;
    const fs::path file = make("f", random_data(size, 3));
    os_file_t* f = open_ro(file);
    const auto whole = oracle_blocks(file, kBs, 0, size);
    const auto second = oracle_blocks(file, kBs, 4 * kBs, 4 * kBs);

    auto p = param(f, FILE_HASH_PMD5 | FILE_HASH_PSHA1, size, 4);
    p.pool_mode = 1;
    Job a(file_hash_open(&p, &err_));
    ASSERT_TRUE(a);
    ASSERT_EQ(file_hash_cal(a.get(), 0, 4 * kBs), 0);
    const std::string saved = get_str(a.get());
    auto p2 = p;
    p2.saved = saved.c_str();
    Job b(file_hash_open(&p2, &err_));
    ASSERT_TRUE(b);
    ASSERT_EQ(file_hash_cal(b.get(), 4 * kBs, 4 * kBs), 0);
    ASSERT_EQ(file_hash_cal(a.get(), 4 * kBs, 4 * kBs), 0);
    for (file_hash_t* j : {a.get(), b.get()}) {
        char pstr[4096];
        ASSERT_EQ(file_hash_get_pstr(j, pstr, sizeof pstr), 0);
        EXPECT_EQ(std::string(pstr),
                  "pmd5 " + second.at("pmd5").first + "\npsha1 " + second.at("psha1").first);
        EXPECT_EQ(result_hex(j, FILE_HASH_PMD5, 16), whole.at("pmd5").second);
        EXPECT_EQ(result_hex(j, FILE_HASH_PSHA1, 20), whole.at("psha1").second);
    }
    char small[40];
    ASSERT_EQ(file_hash_cal(a.get(), 0, 4 * kBs), 0);
    EXPECT_EQ(file_hash_get_pstr(a.get(), small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

// ---- ranges, set-up and their failures -------------------------------------------------------

TEST_F(FileHashTest, RangeEdges) {
    const size_t size = 3 * kBs;  // ends on a block boundary
    const fs::path even = make("even", random_data(size, 5));
    const fs::path odd = make("odd", random_data(size + 10, 5));
    for (uint8_t pool_mode : {0, 1}) {
        const uint32_t algo = pool_mode ? FILE_HASH_PMD5 : FILE_HASH_MD5;
        {
            // Past the end inside a block: fine.
            auto p = param(open_ro(odd), algo, 0, 4);
            p.pool_mode = pool_mode;
            Job job(file_hash_open(&p, &err_));
            EXPECT_EQ(file_hash_cal(job.get(), 0, 4 * kBs), 0);
        }
        auto p = param(open_ro(even), algo, 0, 4);
        p.pool_mode = pool_mode;
        Job job(file_hash_open(&p, &err_));
        ASSERT_TRUE(job);
        struct Case {
            uint64_t off;
            uint32_t len;
            int result, eno;
        } const cases[] = {
            {0, 4 * kBs, -1, -110},  // the next read after a whole last block gives 0
            {size, 10, -1, -110},    // starts at the end
            {0, 0, -1, -110},        // empty range
            {kBs, kBs, 0, 0},
        };
        for (const auto& c : cases) {
            err_ = {};
            EXPECT_EQ(file_hash_cal(job.get(), c.off, c.len), c.result) << c.off << "+" << c.len;
            EXPECT_EQ(err_.eno, c.eno);
            if (c.eno) {
                EXPECT_STREQ(pl_err_msg(&err_), "Reached the end of the file.");
            }
        }
    }
}

// Without a block count the first range decides the longest range,
// rounded up to whole blocks. In sequential mode a short block does not
// end the hashing: the next range goes on.
TEST_F(FileHashTest, FirstRangeDecidesLength) {
    const std::string data = random_data(3000, 9);
    const fs::path file = make("f", data);
    const fs::path part = make("part", data.substr(0, 2000));
    auto p = param(open_ro(file), FILE_HASH_SHA256 | FILE_HASH_PMD5, data.size(), 0);
    p.block_size = 1024;
    Job job(file_hash_open(&p, &err_));
    ASSERT_TRUE(job);
    char text[64];
    EXPECT_EQ(file_hash_get_str(job.get(), text, sizeof text), -1);  // not set up yet
    EXPECT_EQ(file_hash_get_result(job.get(), FILE_HASH_SHA256, text, sizeof text), -1);
    ASSERT_EQ(file_hash_cal(job.get(), 0, 1000), 0);
    EXPECT_EQ(job->max_len, 1024u);
    EXPECT_EQ(job->block_count, 1u);
    ASSERT_EQ(file_hash_cal(job.get(), 1000, 1000), 0);

    LogCapture cap;
    err_.eno = 12345;
    EXPECT_EQ(file_hash_cal(job.get(), 2000, 1025), -1);
    EXPECT_TRUE(cap.contains("len=1025 > max_len=1024\n"));
    EXPECT_EQ(err_.eno, 12345);

    std::string out;
    ASSERT_TRUE(text_oracle::run_tool("sha256sum '" + part.string() + "'", "", &out));
    EXPECT_EQ(result_hex(job.get(), FILE_HASH_SHA256, 32), out.substr(0, 64));
}

TEST_F(FileHashTest, OpenRefusals) {
    os_file_t* f = open_ro(make("f", "abc"));
    struct Case {
        uint32_t algo;
        uint64_t size;
        size_t block_size;
        uint32_t blocks;
        int eno;
        const char* log;
    } const cases[] = {
        {0x2000, 0, kBs, 0, -37, "flag=0x2000\n"},
        {0, 0, kBs, 0, -2, nullptr},
        {FILE_HASH_MD5, 1ull << 63, kBs, 0, -2, nullptr},
        {FILE_HASH_PMD5, 0, 0, 0, -2, nullptr},  // per-block digests need a block size
        {FILE_HASH_MD5, 0, FILE_HASH_MAX_BLOCK + 1, 0, -2, nullptr},
        {FILE_HASH_MD5, 0, kBs, 0x10000, -2, nullptr},                 // a 4 GiB range
        {FILE_HASH_PMD5, 0, 1, FILE_HASH_MAX_BLOCKS + 1, -2, nullptr},  // too many digest slots
    };
    for (const auto& c : cases) {
        LogCapture cap;
        auto p = param(f, c.algo, c.size, c.blocks);
        p.block_size = c.block_size;
        err_ = {};
        EXPECT_EQ(file_hash_open(&p, &err_), nullptr);
        EXPECT_EQ(err_.eno, c.eno) << std::hex << c.algo;
        if (c.log) {
            EXPECT_TRUE(cap.contains(c.log));
        }
    }
    // Without per-block digests a block size of 0 takes the default.
    auto p = param(f, FILE_HASH_MD5, 0, 0);
    p.block_size = 0;
    {
        Job whole(file_hash_open(&p, &err_));
        ASSERT_NE(whole.get(), nullptr) << err_.emsg;
        EXPECT_EQ(whole->block_size, FILE_HASH_DEFAULT_BLOCK);
    }
    // The first range is bounded as well.
    p = param(f, FILE_HASH_MD5, 0, 0);
    Job job(file_hash_open(&p, &err_));
    err_ = {};
    EXPECT_EQ(file_hash_cal(job.get(), 0, 0), -1);
    EXPECT_EQ(err_.eno, -2);
    EXPECT_EQ(file_hash_cal(job.get(), 0, 0x20000000), -1);
    EXPECT_EQ(err_.eno, -2);
    EXPECT_EQ(file_hash_cal(job.get(), 0, 3), 0);
}

// A saved state that its reader refuses fails the job instead of letting
// the algorithm start again from zero.
TEST_F(FileHashTest, RefusedSavedStates) {
    os_file_t* f = open_ro(make("f", "abc"));
    const std::string xxh_bad = "xxh3 " + std::string(1152, 'f');
    struct Case {
        uint32_t algo;
        std::string saved;
        const char* log;
    } const cases[] = {
        {FILE_HASH_MD5, "md5 1,2,3", "pl_md5_set_ctx [1,2,3] failed\n"},
        {FILE_HASH_CRC32C, "crc32c zz", "crc32c [zz] failed"},
        {FILE_HASH_CRC32C, "crc32c 123456789", "crc32c [123456789] failed"},
        {FILE_HASH_SHA512 | FILE_HASH_MD5, "sha512 0", "pl_sha512_set_ctx [0] failed"},
        {FILE_HASH_XXH3, xxh_bad, "pl_xxh3_128_set_ctx ["},
        {FILE_HASH_PMD5, "pmd5 1,2", "set_sum [1,2] failed"},
        {FILE_HASH_SM3, "sm3 " + std::string(5000, '1'), "pl_sm3_set_ctx ["},  // cut, then refused
    };
    for (const auto& c : cases) {
        LogCapture cap;
        auto p = param(f, c.algo, 3, 1);
        p.saved = c.saved.c_str();
        err_ = {};
        EXPECT_EQ(file_hash_open(&p, &err_), nullptr) << c.saved.substr(0, 20);
        EXPECT_EQ(err_.eno, -2);
        EXPECT_TRUE(cap.contains(c.log)) << c.log;
    }
    // Lines of unselected algorithms and unknown lines are ignored; an
    // algorithm without a line starts fresh.
    auto p = param(f, FILE_HASH_MD5, 3, 1);
    p.saved = "crc32c zz\nxmd5 1\nsha1 2";
    Job job(file_hash_open(&p, &err_));
    ASSERT_TRUE(job);
    ASSERT_EQ(file_hash_cal(job.get(), 0, 3), 0);
    EXPECT_EQ(result_hex(job.get(), FILE_HASH_MD5, 16), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(file_hash_set_ctx(job.get(), "md5 1,2"), -1);
}

TEST_F(FileHashTest, ResultsAndTexts) {
    const fs::path file = make("f", "abc");
    auto p = param(open_ro(file), FILE_HASH_CRC32C | FILE_HASH_MD5, 3, 1);
    Job job(file_hash_open(&p, &err_));
    ASSERT_EQ(file_hash_cal(job.get(), 0, 3), 0);
    const std::string text = get_str(job.get());
    // "crc32c" and 8 hex digits, "md5" and 70 comma-separated hex numbers.
    const auto nl = text.find('\n');
    ASSERT_EQ(nl, 15u) << text;
    EXPECT_EQ(text.substr(0, 7), "crc32c ");
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 7), nl);
    EXPECT_EQ(text.substr(nl + 1, 4), "md5 ");
    const std::string md5 = text.substr(nl + 5);
    EXPECT_EQ(md5.find_first_not_of("0123456789abcdef,"), std::string::npos) << md5;
    EXPECT_EQ(std::count(md5.begin(), md5.end(), ','), 69);
    EXPECT_NE(md5.back(), ',');
    EXPECT_EQ(crc_hex(job.get()), "364b3fb7");  // CRC-32C of "abc"

    uint8_t out[16];
    EXPECT_EQ(file_hash_get_result(job.get(), FILE_HASH_SHA1 | FILE_HASH_PMD5, out, sizeof out), -1);
    EXPECT_EQ(file_hash_get_result(job.get(), FILE_HASH_MD5, out, 15), -1);
    EXPECT_EQ(file_hash_get_result(job.get(), FILE_HASH_CRC32C, out, 3), -1);
    EXPECT_EQ(file_hash_get_result(job.get(), FILE_HASH_MD5 | FILE_HASH_SHA1, out, 16), 0);
    char small[20];
    EXPECT_EQ(file_hash_get_str(job.get(), small, sizeof small), -1);
    char pstr[8] = "x";
    EXPECT_EQ(file_hash_get_pstr(job.get(), pstr, sizeof pstr), 0);  // no per-block algorithm
    EXPECT_STREQ(pstr, "");

    EXPECT_EQ(file_hash_names_flags("md5,pxxh3,xyz"), 0x801);
    EXPECT_EQ(file_hash_names_flags("xyz"), -1);
    EXPECT_EQ(file_hash_names_flags(""), -1);
    EXPECT_EQ(file_hash_names_flags("MD5"), -1);
    EXPECT_STREQ(file_hash_flags_str(0x801), "md5|pxxh3");
    EXPECT_STREQ(file_hash_flags_str(0), "");
    EXPECT_STREQ(file_hash_flags_str(FILE_HASH_ALL),
                 "crc32c|md5|sha1|sha256|sha512|sm3|xxh3|pmd5|psha1|psha256|psha512|psm3|pxxh3");

    char line[] = "pmd5 aa|bb|\ncc\nsha1 x";
    str_vector_t v;
    str_vector_init(&v, 0);
    EXPECT_EQ(file_hash_line_split(line, &v), 0);
    ASSERT_EQ(v.count, 3u);
    EXPECT_STREQ(v.items[0], "aa");
    EXPECT_STREQ(v.items[1], "bb");
    EXPECT_STREQ(v.items[2], "");
    char none[] = "pmd5";
    EXPECT_EQ(file_hash_line_split(none, &v), -1);
    str_vector_destroy(&v);
}

// ---- read failures --------------------------------------------------------------------------

struct FailingSource {
    int calls = 0;
    int fail_at = 1;
    std::atomic<int> errors{0};
};

int64_t failing_read(void* h, void* buf, size_t len, uint64_t) {
    auto* s = static_cast<FailingSource*>(h);
    if (++s->calls > s->fail_at) return -1;
    memset(buf, 'x', len);
    return static_cast<int64_t>(len);
}

int failing_vperror(void* h, pl_err_t* err) {
    static_cast<FailingSource*>(h)->errors++;
    PL_ERR_SET(err, -252, "%s", "device gone");
    return 0;
}

TEST_F(FileHashTest, ReadFailures) {
    for (uint8_t pool_mode : {0, 1}) {
        FailingSource src;
        file_hash_param_t p = {};
        p.algo = pool_mode ? FILE_HASH_PSHA1 : FILE_HASH_SHA1;
        p.handle = &src;
        p.read = failing_read;
        p.vperror = failing_vperror;
        p.block_size = 4096;
        p.block_count = 8;
        p.cache_size = 4096;  // every block is one read
        p.pool_mode = pool_mode;
        Job job(file_hash_open(&p, &err_));
        ASSERT_TRUE(job);
        EXPECT_EQ(file_hash_cal(job.get(), 0, 8 * 4096), -1);
        EXPECT_EQ(src.errors, 1);
        EXPECT_EQ(err_.eno, -252);
        EXPECT_STREQ(pl_err_msg(&err_), "device gone");
    }
    // os_file_pread on a handle open for writing only: errno's code.
    const fs::path file = make("w", std::string(100, 'a'));
    File wf(os_file_open(file.c_str(), WO));
    ASSERT_TRUE(wf);
    auto p = param(wf.get(), FILE_HASH_MD5, 100, 1);
    Job job(file_hash_open(&p, &err_));
    err_ = {};
    EXPECT_EQ(file_hash_cal(job.get(), 0, 100), -1);
    EXPECT_EQ(err_.eno, os_verr_get(EBADF));
    EXPECT_NE(err_.eno, 0);
}

// ---- blocks read side by side -------------------------------------------------------------

// A source whose reads take a while, so that the lanes wait for blocks and
// helper readers join in; it counts the reads in flight and can fail from
// one block on or end early.
struct SlowSource {
    std::string data;
    std::chrono::milliseconds delay{5};
    std::thread::id quick{};          // a thread whose reads take quick_delay
    std::chrono::milliseconds quick_delay{0};
    uint64_t fail_from = UINT64_MAX;  // offset from which reads fail
    std::atomic<int> in_flight{0}, most{0}, errors{0};
};

int64_t slow_read(void* h, void* buf, size_t len, uint64_t off) {
    auto* s = static_cast<SlowSource*>(h);
    const int now = ++s->in_flight;
    for (int m = s->most.load(); now > m && !s->most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(std::this_thread::get_id() == s->quick ? s->quick_delay : s->delay);
    int64_t n = -1;
    if (off < s->fail_from) {
        n = off >= s->data.size() ? 0 : static_cast<int64_t>(std::min<size_t>(len, s->data.size() - off));
        if (n > 0) memcpy(buf, s->data.data() + off, static_cast<size_t>(n));
    }
    --s->in_flight;
    return n;
}

int slow_vperror(void* h, pl_err_t* err) {
    static_cast<SlowSource*>(h)->errors++;
    PL_ERR_SET(err, -252, "%s", "device gone");
    return 0;
}

// A job over a slow source in blocks of kBs read straight into the ring.
file_hash_param_t slow_param(SlowSource* src, uint32_t algo, uint32_t blocks, uint8_t parallel, thread_pool_t* pool) {
    file_hash_param_t p = {};
    p.algo = algo;
    p.handle = src;
    p.read = slow_read;
    p.vperror = slow_vperror;
    p.size = src->data.size();
    p.block_size = kBs;
    p.cache_size = kBs;
    p.block_count = blocks;
    p.parallel_read = parallel;
    p.pool = pool;
    return p;
}

// Blocks larger than a piece over a source that fails inside a block: the
// range fails with the source's error in every mode (the failed block's
// digests are not taken, nor those after it); one that ends inside a block
// ends the range there, with the digests of the blocks up to it.
TEST_F(FileHashTest, LargeBlocksThatFailOrEnd) {
    Watchdog dog(120);
    const size_t bs = (5u << 20) + 7;
    struct Case {
        const char* name;
        uint64_t fail_from;  // offset from which reads fail
        size_t size;
        int result, eno;
    } const cases[] = {
        {"fails in the second block", 7u << 20, 3 * bs, -1, -252},
        {"fails at the start of the second block", bs, 3 * bs, -1, -252},
        {"ends in the second block", UINT64_MAX, bs + 12345, 0, 0},
        {"ends with the second block", UINT64_MAX, 2 * bs, -1, -110},
    };
    struct Mode {
        uint32_t algo;
        uint8_t pool_mode, parallel;
    } const modes[] = {{FILE_HASH_MD5 | FILE_HASH_PSHA1, 0, 0}, {FILE_HASH_PSHA1, 1, 0}, {FILE_HASH_PSHA1, 1, 1}};
    for (const auto& c : cases) {
        std::string pstr[3];
        for (size_t m = 0; m < std::size(modes); m++) {
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(m));
            SlowSource src;
            src.delay = std::chrono::milliseconds(0);
            src.data = random_data(c.size, 41);
            src.fail_from = c.fail_from;
            file_hash_param_t p = {};
            p.algo = modes[m].algo;
            p.handle = &src;
            p.read = slow_read;
            p.vperror = slow_vperror;
            p.block_size = bs;
            p.block_count = 3;
            p.pool_mode = modes[m].pool_mode;
            p.parallel_read = modes[m].parallel;
            Job job(file_hash_open(&p, &err_));
            ASSERT_TRUE(job) << pl_err_msg(&err_);
            err_ = {};
            EXPECT_EQ(file_hash_cal(job.get(), 0, static_cast<uint32_t>(3 * bs)), c.result);
            EXPECT_EQ(err_.eno, c.eno) << pl_err_msg(&err_);
            if (c.eno == -252) {
                EXPECT_GE(src.errors, 1);
            }
            pstr[m].assign(4096, '\0');
            ASSERT_EQ(file_hash_get_pstr(job.get(), pstr[m].data(), pstr[m].size()), 0);
            pstr[m] = pstr[m].c_str();
        }
        // The per-block lists agree whatever the mode.
        const std::string psha1 = pstr[0].substr(pstr[0].find("psha1"));
        EXPECT_EQ(pstr[1], psha1) << c.name;
        EXPECT_EQ(pstr[2], psha1) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(std::count(psha1.begin(), psha1.end(), '|'), 1) << psha1;
        }
    }
}

// A source that allows it is read by the job's thread and helper readers
// at once; the digests, the end of a range inside a block, the end of the
// source on a block boundary (-110) and a failing block are as when one
// thread reads the blocks in order, and closing waits for the reads in
// flight.
TEST_F(FileHashTest, BlocksReadSideBySide) {
    Watchdog dog(120);
    thread_pool_conf_t conf = {4, "ft_read", nullptr};
    thread_pool_t* pool = thread_pool_init(&conf);
    ASSERT_TRUE(pool);
    const uint32_t blocks = 24;
    struct Case {
        const char* name;
        size_t size;
        uint64_t fail_from;
        uint8_t parallel;
        int result, eno;
    } const cases[] = {
        {"whole blocks", blocks * kBs, UINT64_MAX, 1, 0, 0},
        {"one reader", blocks * kBs, UINT64_MAX, 0, 0, 0},
        {"ends inside a block", 10 * kBs + 5, UINT64_MAX, 1, 0, 0},
        {"ends on a block boundary", 10 * kBs, UINT64_MAX, 1, -1, -110},
        {"block 7 fails", blocks * kBs, 7 * kBs, 1, -1, -252},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlowSource src;
        src.data = random_data(c.size, 31);
        src.fail_from = c.fail_from;
        auto p = slow_param(&src, FILE_HASH_MD5 | FILE_HASH_XXH3, blocks, c.parallel, pool);  // two lanes
        err_ = {};
        Job job(file_hash_open(&p, &err_));
        ASSERT_TRUE(job) << pl_err_msg(&err_);
        EXPECT_EQ(file_hash_cal(job.get(), 0, blocks * kBs), c.result) << pl_err_msg(&err_);
        EXPECT_EQ(err_.eno, c.eno);
        EXPECT_EQ(src.most.load() > 1, c.parallel == 1) << src.most.load() << " reads at once";
        if (c.result != 0) {
            EXPECT_EQ(src.errors.load() > 0, c.eno == -252);
            continue;
        }
        uint8_t md5[PL_MD5_DIGEST_SIZE], xxh3[PL_XXH3_128_DIGEST_SIZE];
        pl_md5(src.data.data(), src.data.size(), md5);
        pl_xxh3_128(src.data.data(), src.data.size(), xxh3);
        EXPECT_EQ(result_hex(job.get(), FILE_HASH_MD5, sizeof md5), to_hex(std::string(md5, md5 + sizeof md5)));
        EXPECT_EQ(result_hex(job.get(), FILE_HASH_XXH3, sizeof xxh3), to_hex(std::string(xxh3, xxh3 + sizeof xxh3)));
    }
    {
        // The range times out while helpers still read (the job's own
        // reads are quicker than the wait, theirs are not); the close waits
        // for their reads (the source goes right after it).
        auto src = std::make_unique<SlowSource>();
        src->data = random_data(blocks * kBs, 32);
        src->delay = std::chrono::milliseconds(300);
        src->quick = std::this_thread::get_id();
        src->quick_delay = std::chrono::milliseconds(5);
        auto p = slow_param(src.get(), FILE_HASH_XXH3, blocks, 1, pool);
        p.timeout_ms = 20;
        file_hash_t* job = file_hash_open(&p, &err_);
        ASSERT_TRUE(job);
        EXPECT_EQ(file_hash_cal(job, 0, blocks * kBs), -1);
        EXPECT_EQ(err_.eno, -40);
        EXPECT_GT(src->in_flight.load(), 0);
        EXPECT_EQ(file_hash_close(job), 0);
        EXPECT_EQ(src->in_flight.load(), 0);
        src.reset();
    }
    EXPECT_EQ(thread_pool_wait_idle(pool, -1), 0);
    thread_ctx_exit(pool);
}

// ---- time-outs and closing with work still queued ------------------------------------------

// The read function can hold up a worker of the pool with a gate task, so
// that the job's tasks queued behind it cannot finish within the wait.
struct GatedSource {
    std::string data;
    thread_pool_t* pool = nullptr;       // the pool to block; NULL: the job's own (set later)
    file_hash_t** job = nullptr;
    std::atomic<bool> open{false};
    std::atomic<bool> gated{false};
};

void gate_task(void* arg) {
    auto* s = static_cast<GatedSource*>(arg);
    while (!s->open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int64_t gated_read(void* h, void* buf, size_t len, uint64_t off) {
    auto* s = static_cast<GatedSource*>(h);
    if (!s->gated.exchange(true)) {
        thread_pool_t* pool = s->pool ? s->pool : (*s->job)->pool;
        // One gate per worker, so that every later task waits.
        for (uint32_t i = 0; i < thread_pool_get_count(pool); i++) thead_ctx_create(pool, gate_task, s);
    }
    if (off >= s->data.size()) return 0;
    const size_t n = std::min<size_t>(len, s->data.size() - off);
    memcpy(buf, s->data.data() + off, n);
    return static_cast<int64_t>(n);
}

// A job over a gated source in blocks of 4096 bytes that waits 20 ms.
file_hash_param_t gated_param(GatedSource* src, uint32_t algo, uint32_t blocks, uint8_t pool_mode,
                              thread_pool_t* pool) {
    file_hash_param_t p = {};
    p.algo = algo;
    p.handle = src;
    p.read = gated_read;
    p.vperror = failing_vperror;
    p.block_size = 4096;
    p.block_count = blocks;
    p.pool_mode = pool_mode;
    p.pool = pool;
    p.timeout_ms = 20;
    return p;
}

// Closes a job whose tasks wait behind the gates (close must not wait for
// them), then opens the gates and waits for the pool.
void close_behind_gates(file_hash_t* job, GatedSource* src, thread_pool_t* pool) {
    EXPECT_EQ(file_hash_close(job), 0);
    src->open = true;
    EXPECT_EQ(thread_pool_wait_idle(pool, -1), 0);
}

TEST_F(FileHashTest, TimeOutThenCloseOnCallerPool) {
    Watchdog dog(30);
    thread_pool_conf_t conf = {2, "ft_gate", nullptr};
    thread_pool_t* pool = thread_pool_init(&conf);
    ASSERT_TRUE(pool);
    GatedSource src;
    src.data = random_data(16 * 4096, 1);
    src.pool = pool;
    const file_hash_param_t p = gated_param(&src, FILE_HASH_PSHA256 | FILE_HASH_PMD5, 16, 1, pool);
    file_hash_t* job = file_hash_open(&p, &err_);
    ASSERT_TRUE(job);
    EXPECT_EQ(file_hash_cal(job, 0, 16 * 4096), -1);
    EXPECT_EQ(err_.eno, -40);
    EXPECT_STREQ(pl_err_msg(&err_), "Timeout.");
    // Results are refused while the job's tasks are still queued.
    char text[4096];
    EXPECT_EQ(file_hash_get_str(job, text, sizeof text), -1);
    err_ = {};
    EXPECT_EQ(file_hash_cal(job, 0, 4096), -1);
    EXPECT_EQ(err_.eno, -138);
    // Closing leaves the queued tasks to end on their own: they must not
    // touch the released job (AddressSanitizer watches).
    close_behind_gates(job, &src, pool);
    thread_ctx_exit(pool);
}

// Without a pool of the caller's, a job hashes on the shared pool. Its
// close waits for none of the pool's work: here every worker is held by a
// gate while the job's tasks wait behind them.
TEST_F(FileHashTest, TimeOutThenCloseOnTheSharedPool) {
    Watchdog dog(30);
    GatedSource src;
    src.data = random_data(64 * 4096, 2);
    file_hash_t* job = nullptr;
    src.job = &job;
    const file_hash_param_t p = gated_param(&src, FILE_HASH_PXXH3, 64, 1, nullptr);
    job = file_hash_open(&p, &err_);
    ASSERT_TRUE(job);
    thread_pool_t* shared = thread_pool_shared(THREAD_POOL_HASH);
    EXPECT_EQ(job->pool, shared);
    EXPECT_EQ(file_hash_cal(job, 0, 64 * 4096), -1);
    EXPECT_EQ(err_.eno, -40);
    close_behind_gates(job, &src, shared);
}

// The lanes of a sequential job are tasks too: queued behind the gates
// they time the range out, the job refuses its texts while they are
// pending, and its close does not wait for them; they end on their own
// once the gates open (AddressSanitizer watches the ring they hold).
TEST_F(FileHashTest, LanesQueuedBehindOthersWorkDoNotHoldTheClose) {
    Watchdog dog(30);
    thread_pool_conf_t conf = {2, "ft_lanes", nullptr};
    thread_pool_t* pool = thread_pool_init(&conf);
    ASSERT_TRUE(pool);
    GatedSource src;
    src.data = random_data(16 * 4096, 3);
    src.pool = pool;
    const file_hash_param_t p = gated_param(&src, FILE_HASH_MD5 | FILE_HASH_SHA1 | FILE_HASH_CRC32C, 16, 0, pool);
    file_hash_t* job = file_hash_open(&p, &err_);
    ASSERT_TRUE(job);
    ASSERT_TRUE(job->ring);
    EXPECT_EQ(file_hash_cal(job, 0, 16 * 4096), -1);
    EXPECT_EQ(err_.eno, -40);
    char text[4096];
    EXPECT_EQ(file_hash_get_str(job, text, sizeof text), -1);
    close_behind_gates(job, &src, pool);
    thread_ctx_exit(pool);
}

// A lane takes turns after a ring's worth of blocks, handing the rest of a
// long range on, only when another task waits for a worker: a task queued
// on the pool (of one worker) meanwhile runs before the range is done,
// although the source reads much faster than the lane hashes; alone on the
// pool the lane keeps its worker through the rest of the file once a first
// range has filled the ring (it was handed over at every ring's end, 5
// tasks for these 40 blocks).
TEST_F(FileHashTest, ALongRangeTakesTurnsOnlyWithWaitingTasks) {
    Watchdog dog(240);
    const size_t bs = 1 << 20, blocks = 48;
    const std::string data = random_data(bs * blocks, 13);
    const fs::path file = make("fair", data);
    const auto oracle = oracle_whole({file});
    for (const bool others : {true, false}) {
        SCOPED_TRACE(others ? "another task waits" : "alone on the pool");
        thread_pool_conf_t conf = {1, "ft_fair", nullptr};
        thread_pool_t* pool = thread_pool_init(&conf);
        ASSERT_TRUE(pool);
        struct Mem {
            const std::string* data;
            std::atomic<int> reads{0};
        } mem{&data};
        file_hash_param_t p = {};
        p.algo = FILE_HASH_SM3;  // one lane
        p.handle = &mem;
        p.read = [](void* h, void* buf, size_t len, uint64_t off) -> int64_t {
            auto* m = static_cast<Mem*>(h);
            m->reads++;
            const size_t n = std::min<size_t>(len, m->data->size() - off);
            memcpy(buf, m->data->data() + off, n);
            return static_cast<int64_t>(n);
        };
        p.vperror = failing_vperror;
        p.size = data.size();
        p.block_size = bs;
        p.block_count = blocks;
        p.pool = pool;
        file_hash_t* job = file_hash_open(&p, &err_);
        ASSERT_TRUE(job);
        std::atomic<bool> done{false};
        struct Probe {
            std::atomic<bool>* done;
            int seen = -1;
            static void task(void* arg) {
                auto* pr = static_cast<Probe*>(arg);
                pr->seen = pr->done->load() ? 1 : 0;
            }
        } probe{&done};
        // Alone: a first range the size of the ring, whose blocks are read
        // into fresh memory (slowly, so the lane may catch up and end);
        // then what the rest costs.
        const uint64_t first = others ? 0 : 8 * bs;
        ASSERT_TRUE(!first || file_hash_cal(job, 0, static_cast<uint32_t>(first)) == 0) << pl_err_msg(&err_);
        const uint64_t runs = thread_pool_run_count(pool);
        std::thread driver([&] {
            EXPECT_EQ(file_hash_cal(job, first, static_cast<uint32_t>(data.size() - first)), 0) << pl_err_msg(&err_);
            done = true;
        });
        if (others) {
            while (mem.reads < 12) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the ring is full
            ASSERT_EQ(thead_ctx_create(pool, Probe::task, &probe), 0);
        }
        driver.join();
        ASSERT_EQ(thread_pool_wait_idle(pool, -1), 0);
        if (others) {
            EXPECT_EQ(probe.seen, 0);
        } else {
            // At most a task for the second range (the lane waits only a
            // moment for the next block), and one for a rare catching-up.
            EXPECT_LE(thread_pool_run_count(pool) - runs, 2u);
        }
        EXPECT_EQ(result_hex(job, FILE_HASH_SM3, 32), oracle.at("sm3").at(file.string()));
        file_hash_close(job);
        thread_ctx_exit(pool);
    }
}

// A job driven from a worker of its own pool (one worker) runs its lanes
// and blocks in place rather than waiting on itself, and hashes right.
TEST_F(FileHashTest, JobOnAWorkerOfItsOwnPool) {
    Watchdog dog(60);
    const size_t size = 9 * kBs + 77;
    const fs::path file = make("inplace", random_data(size, 12));
    const auto oracle = oracle_whole({file});
    os_file_t* f = open_ro(file);
    thread_pool_conf_t conf = {1, "ft_self", nullptr};
    thread_pool_t* pool = thread_pool_init(&conf);
    ASSERT_TRUE(pool);
    struct Run {
        file_hash_param_t p{};
        pl_err_t err{};
        std::string md5, pmd5;
        int rc = -1;
        static void task(void* arg) {
            auto* r = static_cast<Run*>(arg);
            for (uint8_t pool_mode : {0, 1}) {
                r->p.algo = pool_mode ? FILE_HASH_PMD5 : FILE_HASH_MD5 | FILE_HASH_SHA256;
                r->p.pool_mode = pool_mode;
                file_hash_t* job = file_hash_open(&r->p, &r->err);
                r->rc = job ? file_hash_cal(job, 0, static_cast<uint32_t>(r->p.size)) : -1;
                if (job && r->rc == 0) (pool_mode ? r->pmd5 : r->md5) = result_hex(job, pool_mode ? FILE_HASH_PMD5 : FILE_HASH_MD5, 16);
                if (job) file_hash_close(job);
                if (r->rc != 0) return;
            }
        }
    } run;
    run.p = param(f, FILE_HASH_MD5, size, 0);
    run.p.pool = pool;
    ASSERT_EQ(thead_ctx_create(pool, Run::task, &run), 0);
    ASSERT_EQ(thread_pool_wait_idle(pool, -1), 0);
    EXPECT_EQ(run.rc, 0) << pl_err_msg(&run.err);
    EXPECT_EQ(run.md5, oracle.at("md5").at(file.string()));
    EXPECT_EQ(run.pmd5, oracle_blocks(file, kBs, 0, size).at("pmd5").second);
    thread_ctx_exit(pool);
}

// ---- the ring's memory ------------------------------------------------------------------

// A sequential job's ring is a mapping of its own, which no allocator sees:
// it counts to the account of the thread that sets the job up while the
// job lives, and a ring that account's bound refuses fails the set-up with
// -8 (the job is not served in a corner either).
TEST_F(FileHashTest, RingCountsToItsUserAndHerBoundRefusesIt) {
    constexpr uint64_t kMiB = 1u << 20;
    const uint32_t blocks = 256;  // a range of 16 MiB: a ring of 8 MiB
    const std::string data = random_data(blocks * kBs, 11);
    os_file_t* f = open_ro(make("ring", data));
    // The shared pool's workers are the process's, not the account's.
    ASSERT_NE(thread_pool_shared(THREAD_POOL_HASH), nullptr);
    mem_acct_t* user = mem_acct_of("file-hash-ring");
    ASSERT_NE(user, nullptr);
    const struct {
        uint64_t bound;
        bool opens;
    } cases[] = {{64 * kMiB, true}, {4 * kMiB, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound / kMiB);
        mem_acct_set_bound(user, c.bound);
        auto p = param(f, FILE_HASH_XXH3, data.size(), blocks);
        err_ = {};
        const mem_acct_scope work(user);
        Job job(file_hash_open(&p, &err_));
        if (!c.opens) {
            EXPECT_FALSE(job);
            EXPECT_EQ(err_.eno, -8);
            EXPECT_EQ(mem_acct_outside(user), 0u);
            continue;
        }
        ASSERT_TRUE(job) << pl_err_msg(&err_);
        EXPECT_GE(mem_acct_outside(user), FILE_HASH_RING_BYTES);
        EXPECT_GE(mem_acct_held(user), FILE_HASH_RING_BYTES);
        ASSERT_EQ(file_hash_cal(job.get(), 0, static_cast<uint32_t>(data.size())), 0) << pl_err_msg(&err_);
        job.reset();
        // The last of the job's tasks to let the ring go unmaps it.
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
             mem_acct_outside(user) != 0 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(mem_acct_outside(user), 0u) << "the ring's charge went back with it";
    }
    mem_acct_set_bound(user, 0);
}

// ---- programming errors ---------------------------------------------------------------------

using FileHashDeathTest = ThreadsafeDeathTest;

TEST_F(FileHashDeathTest, MissingArgumentsAndErrorCopy) {
    pl_err_t err = {};
    EXPECT_FATAL(file_hash_open(nullptr, &err), "param!=NULL");
    file_hash_param_t p = {};
    p.algo = FILE_HASH_MD5;
    p.block_size = 16;
    EXPECT_FATAL(file_hash_open(&p, nullptr), "errp!=NULL");
    EXPECT_FATAL(
        [&] {
            FailingSource src;
            src.fail_at = 0;
            p.handle = &src;
            p.read = failing_read;
            p.block_count = 1;
            file_hash_t* job = file_hash_open(&p, &err);
            file_hash_cal(job, 0, 16);
        }(),
        "ctx->vperror!=NULL");
}

}  // namespace
