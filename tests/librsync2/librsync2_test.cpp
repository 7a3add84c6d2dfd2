// The streamed signature's header check, the suggested block length, and
// deltas whose copies leave the basis.
#include "librsync2/librsync2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> header(uint32_t magic, uint32_t block_len, uint32_t strong_len) {
    std::vector<uint8_t> out;
    for (uint32_t v : {magic, block_len, strong_len})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    return out;
}

TEST(Rsync2SigHeader, RangesAndPartialHeaders) {
    struct Case {
        std::vector<uint8_t> bytes;
        size_t len;  // bytes offered
        int want;
    };
    const uint32_t blake2 = 0x72730147, md4 = 0x72730136;
    const Case cases[] = {
        {header(blake2, 2048, 8), 12, 0},
        {header(md4, 1, 0), 12, 0},
        {header(0x72730137, 16u << 20, 32), 12, 0},
        {header(0x72730146, 700, 16), 12, 0},
        {header(blake2, 2048, 8), 0, 1},
        {header(blake2, 2048, 8), 4, 1},
        {header(blake2, 2048, 8), 11, 1},
        {header(0x72730148, 2048, 8), 4, -2},  // unknown magic, told by its 4 bytes
        {header(blake2, 0, 8), 8, -2},
        {header(blake2, (16u << 20) + 1, 8), 8, -2},
        {header(blake2, 0xffffffffu, 8), 12, -2},
        {header(blake2, 2048, 33), 12, -2},
        {header(blake2, 2048, 0xffffffffu), 12, -2},
    };
    for (const Case& c : cases) {
        rsync2_sig_header_t h{};
        EXPECT_EQ(rsync2_sig_header_parse(c.bytes.data(), c.len, &h), c.want) << c.len;
        if (c.want == 0) {
            EXPECT_EQ(header(h.magic, h.block_len, h.strong_len), c.bytes);
        }
    }
    EXPECT_EQ(rsync2_sig_header_parse(nullptr, 12, nullptr), 1);
}

TEST(Rsync2BlockLen, SquareRootWithAFloor) {
    const std::pair<uint64_t, uint32_t> cases[] = {
        {0, 700}, {490000, 700}, {1000000, 999}, {1ull << 30, 32767}, {1ull << 40, 1048574},
    };
    for (const auto& [size, want] : cases) EXPECT_EQ(rsync2_block_len(size), want) << size;
}

// Files in memory for the jobs.
struct MemFile {
    std::vector<uint8_t> bytes;
};

int64_t mem_read(void*, void*, size_t) { return 0; }
int64_t mem_pread(void* f, void* buf, size_t len, uint64_t off) {
    const auto& b = static_cast<MemFile*>(f)->bytes;
    if (off >= b.size() || len == 0) return 0;
    const size_t n = std::min<uint64_t>(len, b.size() - off);
    memcpy(buf, b.data() + off, n);
    return static_cast<int64_t>(n);
}
int64_t mem_write(void* f, const void* buf, size_t len, uint64_t off) {
    auto& b = static_cast<MemFile*>(f)->bytes;
    if (off + len > b.size()) b.resize(off + len);
    if (len) memcpy(b.data() + off, buf, len);
    return static_cast<int64_t>(len);
}
int mem_close(void*) { return 0; }
int mem_chmod(void*, uint32_t) { return 0; }
int mem_vperror(void*, pl_err_t*) { return 0; }

// A delta of one copy (position and length one byte each) is applied to a
// basis of 100 bytes; a copy that reaches past the basis's end is refused
// at once (it used to keep the patch thread asking for ever) and leaves
// neither a temporary file nor a target.
TEST(Rsync2Patch, CopiesPastTheBasisEndAreRefused) {
    struct Case {
        uint8_t pos, len;
        bool ok;
    };
    const Case cases[] = {{10, 10, true}, {0, 100, true}, {95, 10, false}, {100, 1, false}, {200, 10, false}};
    char dir_t[] = "/tmp/rsync2_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir_t), nullptr);
    const std::string dir = dir_t, target = dir + "/target", tmp = dir + "/target_tmp";
    rsync2_conf_t conf;
    conf.bs = 4096;
    conf.read_func = mem_read;
    conf.pread_func = mem_pread;
    conf.write_func = mem_write;
    conf.close_func = mem_close;
    conf.vperror_func = mem_vperror;
    conf.chmod_func = mem_chmod;
    rsync2_t* ctx = rsync_sig_init(&conf);
    ASSERT_NE(ctx, nullptr);
    MemFile basis;
    for (int i = 0; i < 100; ++i) basis.bytes.push_back(static_cast<uint8_t>(i * 7));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "+" + std::to_string(c.len));
        close(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        MemFile out;
        const uint8_t delta[] = {'r', 's', 0x02, 0x36, 0x45, c.pos, c.len, 0x00};
        ASSERT_EQ(rsync2_patch_open(ctx, &basis, &out, target.c_str(), tmp.c_str(), -1), 0);
        EXPECT_EQ(rsync2_patch_write(ctx, delta, sizeof delta), static_cast<int64_t>(sizeof delta));
        EXPECT_EQ(rsync2_patch_write(ctx, nullptr, 0), 0);
        const int r = rsync2_patch_close(ctx, nullptr, 0, 0600);
        if (c.ok) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(out.bytes, std::vector<uint8_t>(basis.bytes.begin() + c.pos, basis.bytes.begin() + c.pos + c.len));
            EXPECT_EQ(access(target.c_str(), F_OK), 0);
        } else {
            EXPECT_LT(r, 0);
            EXPECT_NE(r, -40);  // refused, not a thread that stays busy
            EXPECT_NE(access(target.c_str(), F_OK), 0);
        }
        EXPECT_NE(access(tmp.c_str(), F_OK), 0);
        unlink(target.c_str());
    }
    rsync2_free(ctx);
    rmdir(dir.c_str());
}

}  // namespace
