/*
 * Exercises a small packing layer from the codec table up: codecs looked up by name or id, a
 * context opened on one of them, data packed and unpacked, and the context closed. A test usually
 * fills a context with a name or id, opens it, and only then packs or unpacks. zcomp_unpack2_ex
 * hands out the context's own work buffer, so the tests read the result but do not free it, and
 * closing the context releases it. The last test trades files with a Python script to compare with
 * another LZ4 implementation.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "libpack/zcomp.h"
#include "support/pack_sample.h"
#include "support/text_oracle.h"

namespace {

// A pack context closed at the end of the test.
struct Ctx {
    zcomp_ctx_t z{};
    explicit Ctx(const char* name, uint32_t id = 0) {
        snprintf(z.name, sizeof z.name, "%s", name);
        z.id = id;
    }
    // Runs after a failed open too, so closing has to cope with a context that holds no codec
    // instance.
    ~Ctx() { zcomp_close_ex(&z); }
};

// The seed is fixed, so each call returns the same bytes and a shorter string is a prefix of a
// longer one. Tests that need this noise to be refused as a packed block therefore behave the same
// on each run.
std::string random_bytes(size_t n) {
    std::mt19937_64 rng(11);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

std::string pack(zcomp_ctx_t* z, const std::string& in) {
    std::string out(zcomp_bound(in.size()), '\0');
    const int n = zcomp_pack_ex(z, in.data(), in.size(), out.data(), out.size());
    EXPECT_GE(n, 0);
    // A negative n cast to size_t would ask for an enormous string, so a failed pack yields an
    // empty one.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The expected values follow n + n / 255 + 16: 255 gives 255 + 1 + 16 = 272. One byte above
// 0x7E000000, the largest input LZ4 accepts, the bound becomes 0.
TEST(Zcomp, Bound) {
    EXPECT_EQ(zcomp_init(), 0);
    EXPECT_EQ(zcomp_bound(0), 16u);
    EXPECT_EQ(zcomp_bound(255), 272u);
    EXPECT_EQ(zcomp_bound(0x7E000000), 2122219150u);
    EXPECT_EQ(zcomp_bound(0x7E000001), 0u);
}

TEST(Zcomp, RegistryRowsAreCompleteAndDistinct) {
    std::set<std::string> names;
    std::set<uint32_t> ids;
    // The table ends with a null pointer, not with a count. insert().second is false for a
    // duplicate, which is how two rows sharing a name or an id are caught.
    for (const zcomp_codec_t* const* c = g_zcomp_codecs; *c; ++c) {
        const zcomp_codec_t& codec = **c;
        SCOPED_TRACE(codec.name);
        EXPECT_TRUE(codec.create && codec.destroy && codec.compress && codec.decompress && codec.max_unpacked);
        EXPECT_TRUE(names.insert(codec.name).second);
        EXPECT_TRUE(ids.insert(codec.id).second);
        zcomp_codec_inst_t* by_name = zcomp_codec_by_name(codec.name);
        zcomp_codec_inst_t* by_id = zcomp_codec_by_id(codec.id, "opts");
        ASSERT_TRUE(by_name && by_id);
        EXPECT_EQ(zcomp_codec_id(by_name), codec.id);
        EXPECT_EQ(by_id->codec, &codec);
        zcomp_codec_close(by_name);
        zcomp_codec_close(by_id);
    }
    EXPECT_EQ(names, (std::set<std::string>{"none", "lz4"}));
    EXPECT_EQ(ids, (std::set<uint32_t>{0, 1}));
}

TEST(Zcomp, OpenByNameOrId) {
    struct Case {
        const char* name;
        uint32_t id;
        int ret;
        uint32_t id_after;
    };
    // A name that is not empty decides and the id is rewritten to match: "none" with id 1 ends
    // with id 0. The id counts only when the name is empty. "LZ4" fails because case matters, and
    // it does not fall back to its valid id 1; a failed open leaves the id as it was.
    static const Case cases[] = {
        {"lz4", 0, 0, 1}, {"", 0, 0, 0}, {"", 1, 0, 1}, {"none", 1, 0, 0}, {"LZ4", 1, -1, 1}, {"", 2, -1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.id));
        Ctx ctx(c.name, c.id);
        EXPECT_EQ(zcomp_open_ex(&ctx.z), c.ret);
        EXPECT_EQ(ctx.z.id, c.id_after);
        EXPECT_EQ(ctx.z.inst != nullptr, c.ret == 0);
        char dst[64];
        if (c.ret) {
            EXPECT_EQ(zcomp_pack_ex(&ctx.z, "abc", 3, dst, sizeof dst), -1);
            EXPECT_EQ(zcomp_unpack_ex(&ctx.z, "abc", 3, dst, sizeof dst), -1);
        }
    }
}

TEST(Zcomp, NameFieldWithoutNulIsBounded) {
    Ctx ctx("");
    // Fills the whole array, leaving no terminator, so the lookup has to stop at the size of the
    // field.
    memset(ctx.z.name, 'x', sizeof ctx.z.name);
    EXPECT_EQ(zcomp_open_ex(&ctx.z), -1);
}

TEST(Zcomp, NoneCopiesExactly) {
    Ctx ctx("none");
    ASSERT_EQ(zcomp_open_ex(&ctx.z), 0);
    const std::string data = random_bytes(1000);
    std::string out(1000, '\0');
    EXPECT_EQ(zcomp_pack_ex(&ctx.z, data.data(), 1000, out.data(), 1000), 1000);
    EXPECT_EQ(out, data);
    // Storing needs as much room as the input: 1000 bytes do not fit in 999, and the call fails
    // instead of cutting the copy short.
    EXPECT_EQ(zcomp_pack_ex(&ctx.z, data.data(), 1000, out.data(), 999), -1);
    void* back = nullptr;
    ASSERT_EQ(zcomp_unpack2_ex(&ctx.z, out.data(), 1000, &back, 1000), 0);
    EXPECT_EQ(memcmp(back, data.data(), 1000), 0);
}

TEST(Zcomp, CheckedUnpackWantsExactlyTheExpectedLength) {
    Ctx ctx("lz4");
    ASSERT_EQ(zcomp_open_ex(&ctx.z), 0);
    const std::string packed = pack(&ctx.z, pack_sample_text(4095));
    void* out = nullptr;
    // The block is intact and gives 4095 bytes, yet expecting 4096 fails: coming out short is as
    // much an error as not fitting, which the 4094 case below covers.
    EXPECT_EQ(zcomp_unpack2_ex(&ctx.z, packed.data(), packed.size(), &out, 4096), -1);
    EXPECT_EQ(out, ctx.z.work);  // handed out all the same
    EXPECT_EQ(zcomp_unpack2_ex(&ctx.z, packed.data(), packed.size(), &out, 4094), -1);
    EXPECT_EQ(zcomp_unpack2_ex(&ctx.z, packed.data(), packed.size(), &out, 4095), 0);
    EXPECT_EQ(std::string(static_cast<char*>(out), 4095), pack_sample_text(4095));
}

TEST(Zcomp, ImpossibleExpectedLengthsAreRefusedBeforeAllocating) {
    struct Case {
        const char* codec;
        size_t packed;
        size_t expected;
    };
    // In turn: 25517 bytes expected from 100 packed ones, one byte over the overall limit, and a
    // plain copy that would have to grow from 100 to 101.
    static const Case cases[] = {
        {"lz4", 100, 255 * 100 + 17},
        {"lz4", 1 << 20, ZCOMP_UNPACK_MAX + 1},
        {"none", 100, 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        Ctx ctx(c.codec);
        ASSERT_EQ(zcomp_open_ex(&ctx.z), 0);
        const std::string in(c.packed, '\0');
        void* out = nullptr;
        EXPECT_EQ(zcomp_unpack2_ex(&ctx.z, in.data(), in.size(), &out, c.expected), -1);
        // A work buffer that is still null shows that the length was refused before any memory was
        // taken for it.
        EXPECT_EQ(ctx.z.work, nullptr);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(Zcomp, CorruptInputFails) {
    Ctx ctx("lz4");
    ASSERT_EQ(zcomp_open_ex(&ctx.z), 0);
    const std::string data = pack_sample_text(10000);
    const std::string packed = pack(&ctx.z, data);
    std::string out(data.size(), '\0');
    struct Case {
        const char* what;
        std::string input;
    };
    // The second input has one literal, then a match at offset 0xFFFF, 65535 bytes back when only
    // one byte exists. Its literal is split because "\x1fa" would read the 'a' as another hex
    // digit.
    const Case cases[] = {
        {"truncated", packed.substr(0, packed.size() / 2)},
        {"offset before the start", std::string("\x1f" "a" "\xff\xff", 4)},
        {"garbage", random_bytes(512)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_LT(zcomp_unpack_ex(&ctx.z, c.input.data(), c.input.size(), out.data(), out.size()), 0);
    }
    // A destination one byte short is refused too.
    EXPECT_LT(zcomp_unpack_ex(&ctx.z, packed.data(), packed.size(), out.data(), out.size() - 1), 0);
}

TEST(Zcomp, WorkBufferIsAlignedReusedAndOnlyGrows) {
    Ctx ctx("none");
    auto* a = static_cast<uint8_t*>(zcomp_alloc_align_pagesize(&ctx.z, 10000));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4096, 0u);
    // Dirties the buffer so that the next, smaller request shows two things: the same memory comes
    // back, and it has been cleared. The recorded size stays 10000, not 100.
    a[0] = 0x55;
    EXPECT_EQ(zcomp_alloc_align_pagesize(&ctx.z, 100), a);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(ctx.z.work_size, 10000u);
    auto* b = static_cast<uint8_t*>(zcomp_alloc_align_pagesize(&ctx.z, 20000));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ctx.z.work_size, 20000u);
    Ctx empty("none");
    // A request for zero bytes still gives a buffer with at least one readable byte, so null can
    // only mean failure.
    auto* z = static_cast<uint8_t*>(zcomp_alloc_align_pagesize(&empty.z, 0));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z[0], 0);
}

TEST(Zcomp, CloseKeepsNameAndIdForReopening) {
    Ctx ctx("lz4");
    ASSERT_EQ(zcomp_open_ex(&ctx.z), 0);
    ASSERT_NE(zcomp_alloc_align_pagesize(&ctx.z, 100), nullptr);
    EXPECT_EQ(zcomp_close_ex(&ctx.z), 0);
    EXPECT_EQ(ctx.z.inst, nullptr);
    EXPECT_EQ(ctx.z.work, nullptr);
    EXPECT_STREQ(ctx.z.name, "lz4");
    EXPECT_EQ(ctx.z.id, 1u);
    EXPECT_EQ(zcomp_open_ex(&ctx.z), 0);
    EXPECT_EQ(zcomp_open_ex(&ctx.z), 0);  // reopening closes first
}

// python3-lz4's block format both ways: what we pack it unpacks, and what it
// packs (fast mode, acceleration 17, no size prefix) we unpack.
TEST(ZcompOracle, Lz4BlocksAgreeWithPythonLz4) {
    const std::vector<std::string> inputs = {"", "a", pack_sample_text(255), pack_sample_text(2 << 20), random_bytes(65536)};
    text_oracle::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    Ctx ctx("lz4");
    ASSERT_EQ(zcomp_open_ex(&ctx.z), 0);
    for (size_t i = 0; i < inputs.size(); ++i) {
        text_oracle::write_file(dir.path() / (std::to_string(i) + ".raw"), inputs[i]);
        text_oracle::write_file(dir.path() / (std::to_string(i) + ".ours"), pack(&ctx.z, inputs[i]));
    }
    static const char kScript[] = R"(
import sys, lz4.block
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    raw = open('%s/%d.raw' % (d, i), 'rb').read()
    ours = open('%s/%d.ours' % (d, i), 'rb').read()
    back = lz4.block.decompress(ours, uncompressed_size=len(raw))
    print('ok' if back == raw else 'bad %d' % i)
    open('%s/%d.theirs' % (d, i), 'wb').write(
        lz4.block.compress(raw, mode='fast', acceleration=17, store_size=False))
)";
    std::string args = dir.path().string();
    // Quotes the directory for the command line and adds the number of inputs, giving the form
    // '<dir>' 5. The script finds its files by index, so the .raw and .ours files must be written
    // before it runs.
    args.insert(0, 1, '\'').append("' ").append(std::to_string(inputs.size()));
    std::string out;
    ASSERT_EQ(text_oracle::run_python_status(kScript, "", &out, args), 0);
    // One "ok" line for each of the five inputs; adding an input means adding a line here.
    EXPECT_EQ(out, std::string("ok\nok\nok\nok\nok\n"));
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i].size());
        const std::string theirs = text_oracle::read_file(dir.path() / (std::to_string(i) + ".theirs"));
        void* back = nullptr;
        // The blocks carry no length of their own, so the original size has to be supplied.
        ASSERT_EQ(zcomp_unpack2_ex(&ctx.z, theirs.data(), theirs.size(), &back, inputs[i].size()), 0);
        EXPECT_EQ(std::string(static_cast<char*>(back), inputs[i].size()), inputs[i]);
    }
}

}  // namespace
