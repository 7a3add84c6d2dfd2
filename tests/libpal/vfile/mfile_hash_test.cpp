/*
 * Hashes files, extended attributes and a filled buffer through the mfile_hash calls, and compares
 * the hex text with fixed values or with what outside tools print for the same bytes. Most tests
 * write files into a temporary directory, make a context from an algorithm name and a size limit,
 * and hash through it; mfile_hash_path works from an algorithm number without a context. An
 * outcome has two parts, return code and text: 0 with a hash, 0 with the text untouched when the
 * context calls have nothing to hash, or -1. The tools must be installed, since their output is
 * the expected value.
 */
#include "libpal/vfile/mfile_hash.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "libpal/os/file_test_util.h"
#include "support/log_capture.h"

namespace {

using file_test::run;
using file_test::TempDir;

// unique_ptr skips its deleter for a null pointer, so a failed init never reaches mfile_hash_free
// from here; the null case has its own call in the first test.
struct CtxFree {
    void operator()(mfile_hash_t* c) const { mfile_hash_free(c); }
};
using Ctx = std::unique_ptr<mfile_hash_t, CtxFree>;

// md5sum prints the hash, blanks and the path, so the cut at the first blank drops the path. Text
// without a separator comes back whole, because substr accepts npos as a length.
std::string first_word(const std::string& s) { return s.substr(0, s.find_first_of(" \n")); }

// What the peer tools say of a file: md5sum, xxhsum -H2 (XXH128) and
// Python's crcmod (CRC-32C).
std::string tool_hash(int algo, const std::string& path) {
    // The path stands between single quotes in each command, so it must hold none itself.
    std::string out;
    switch (algo) {
    case MFILE_HASH_MD5: run("md5sum '" + path + "' 2>/dev/null", &out); break;
    case MFILE_HASH_XXH3: run("xxhsum -H2 '" + path + "' 2>/dev/null", &out); break;
    // Every number other than MD5 and XXH3 lands here and yields a CRC-32C. The %08x keeps leading
    // zeros, so the text is always eight digits long.
    default:
        run("/usr/bin/python3 -c \"import sys, crcmod.predefined as p; "
            "print('%08x' % p.mkCrcFun('crc-32c')(open(sys.argv[1], 'rb').read()))\" '" + path + "'",
            &out);
        break;
    }
    return first_word(out);
}

// Gives back the text whatever the outcome: the hash, an "E=" code, or an empty string when the
// call wrote nothing. The 64 bytes have room for the longest hash, 32 hex digits and the
// terminator.
std::string hash_file(mfile_hash_t* ctx, const std::string& path, int64_t size, int* rc = nullptr) {
    char text[64] = "";
    const int r = mfile_hash_file(ctx, path.c_str(), size, text, sizeof text);
    if (rc) *rc = r;
    return text;
}

TEST(MfileHash, InitNamesAndCheckValue) {
    {
        LogCapture cap;
        // Names are matched by case: CRC32C is refused, while crc32c is accepted below.
        EXPECT_EQ(mfile_hash_init("CRC32C", 100), nullptr);
        EXPECT_TRUE(cap.contains("invalid algo=[CRC32C]"));
        EXPECT_EQ(mfile_hash_init("sha1", 100), nullptr);
        EXPECT_TRUE(cap.contains("invalid algo=[sha1]"));
    }
    TempDir dir;
    const std::string f = dir.file("check");
    ASSERT_TRUE(file_test::write_file(f, "123456789"));
    for (const char* name : {"crc32c", "crc32c_s"}) {
        Ctx ctx(mfile_hash_init(name, 100));
        ASSERT_TRUE(ctx) << name;
        // The buffer starts at 4096 bytes although the limit is 100, so the limit does not set the
        // first allocation.
        EXPECT_EQ(ctx->buf.alloc, 4096u);
        EXPECT_EQ(hash_file(ctx.get(), f, 9), "e3069283") << name;
    }
    mfile_hash_free(nullptr);
}

TEST(MfileHash, FilesAgreeWithPeerTools) {
    TempDir dir;
    // Sizes around the read piece (64 KiB) and the first buffer (4 KiB).
    const size_t sizes[] = {1, 9, 4095, 4097, 65536, 65537, 300001};
    for (const char* name : {"crc32c", "crc32c_s", "md5", "xxh3"}) {
        // The limit of 1048576 lies above the largest size, 300001, so no file is passed over. One
        // context hashes all seven files, so bytes left from one would spoil the next hash.
        Ctx ctx(mfile_hash_init(name, 1 << 20));
        ASSERT_TRUE(ctx);
        // crc32c_s keeps an algorithm number of its own, but its text must equal the plain
        // CRC-32C.
        const int tool_algo = ctx->algo == MFILE_HASH_CRC32C_S ? MFILE_HASH_CRC32C : ctx->algo;
        for (size_t size : sizes) {
            const std::string f = dir.file("f" + std::to_string(size));
            ASSERT_TRUE(file_test::write_file(f, file_test::pattern(size, static_cast<unsigned>(size))));
            // Starts at 1, so the 0 expected below must come from the call.
            int rc = 1;
            EXPECT_EQ(hash_file(ctx.get(), f, static_cast<int64_t>(size), &rc), tool_hash(tool_algo, f))
                << name << " size " << size;
            EXPECT_EQ(rc, 0);
        }
        // The buffer stays one read piece long, whatever the file size.
        EXPECT_LE(ctx->buf.alloc, 64u * 1024u);
    }
}

// Listed names are this system's: a backslash is part of the name.
TEST(MfileHash, NamesWithBackslashes) {
    TempDir dir;
    const std::string f = dir.file("back\\slash");
    ASSERT_TRUE(file_test::write_file(f, "123456789"));
    Ctx ctx(mfile_hash_init("crc32c", 100));
    EXPECT_EQ(hash_file(ctx.get(), f, 9), "e3069283");
    char text[64] = "";
    EXPECT_EQ(mfile_hash_path(f.c_str(), MFILE_HASH_CRC32C, text, sizeof text), 0);
    EXPECT_STREQ(text, "e3069283");
}

TEST(MfileHash, SizeLimitAndGivenSize) {
    TempDir dir;
    const std::string f = dir.file("data");
    const std::string data = file_test::pattern(1000);
    ASSERT_TRUE(file_test::write_file(f, data));
    const std::string head = dir.file("head");
    ASSERT_TRUE(file_test::write_file(head, data.substr(0, 600)));

    Ctx at(mfile_hash_init("md5", 1000));
    EXPECT_EQ(hash_file(at.get(), f, 1000), tool_hash(MFILE_HASH_MD5, f));  // exactly the limit

    // One byte over the limit still returns 0, so a caller can tell a passed-over file only by its
    // unchanged text; "keep" would show any write.
    Ctx below(mfile_hash_init("md5", 999));
    char text[64] = "keep";
    EXPECT_EQ(mfile_hash_file(below.get(), f.c_str(), 1000, text, sizeof text), 0);
    EXPECT_STREQ(text, "keep");  // above the limit: no text

    // Only the given size is read; a file shorter than said is hashed as it is.
    EXPECT_EQ(hash_file(at.get(), f, 600), tool_hash(MFILE_HASH_MD5, head));
    Ctx big(mfile_hash_init("md5", 1 << 20));
    // The said 500000 is within the limit of 1048576, so the result turns on the 1000 bytes really
    // there.
    EXPECT_EQ(hash_file(big.get(), f, 500000), tool_hash(MFILE_HASH_MD5, f));

    // A limit from the upper half of the 32-bit range is a large limit.
    Ctx huge(mfile_hash_init("md5", 0xFFFFFFFFu));
    // Taken as a signed 32-bit number the limit would be -1, and 1000 bytes would count as above
    // it.
    EXPECT_EQ(hash_file(huge.get(), f, 1000), tool_hash(MFILE_HASH_MD5, f));
}

TEST(MfileHash, EmptyAndUnreadableFiles) {
    TempDir dir;
    const std::string empty = dir.file("empty");
    ASSERT_TRUE(file_test::write_file(empty, ""));
    Ctx ctx(mfile_hash_init("md5", 100));
    char text[64] = "keep";
    EXPECT_EQ(mfile_hash_file(ctx.get(), empty.c_str(), 0, text, sizeof text), 0);
    EXPECT_STREQ(text, "keep");
    EXPECT_EQ(mfile_hash_file(ctx.get(), empty.c_str(), 10, text, sizeof text), 0);  // shrank to nothing
    EXPECT_STREQ(text, "keep");

    int rc = 0;
    EXPECT_EQ(hash_file(ctx.get(), dir.file("missing"), 10, &rc), "E=-102");
    EXPECT_EQ(rc, -1);
    // A directory opens but cannot be read.
    const std::string e = hash_file(ctx.get(), dir.path(), 10, &rc);
    // rfind from position 0 matches only at the start, so this pins the "E=" prefix and leaves the
    // number open.
    EXPECT_EQ(e.rfind("E=", 0), 0u) << e;
    EXPECT_EQ(rc, -1);

    // A short text gets the hash cut to its size.
    const std::string f = dir.file("f");
    ASSERT_TRUE(file_test::write_file(f, "123456789"));
    Ctx crc(mfile_hash_init("crc32c", 100));
    // Room for four digits and the terminator: "e3069283" becomes "e306". The array is not
    // initialised, so the call itself must end the text.
    char small[5];
    EXPECT_EQ(mfile_hash_file(crc.get(), f.c_str(), 9, small, sizeof small), 0);
    EXPECT_STREQ(small, "e306");
}

TEST(MfileHash, AttributeValues) {
    TempDir dir;
    const std::string f = dir.file("f");
    ASSERT_TRUE(file_test::write_file(f, "x"));
    const std::string value = "attribute value";
    // Not every file system takes user attributes, so a refusal here skips the test instead of
    // failing it.
    if (lsetxattr(f.c_str(), "user.k", value.data(), value.size(), 0) != 0)
        GTEST_SKIP() << "no user attributes here";
    ASSERT_EQ(lsetxattr(f.c_str(), "user.empty", "", 0, 0), 0);
    // md5sum reads files, not attributes, so the same 15 bytes also go into a plain file.
    const std::string plain = dir.file("plain");
    ASSERT_TRUE(file_test::write_file(plain, value));

    Ctx ctx(mfile_hash_init("md5", 100));
    char text[64] = "";
    EXPECT_EQ(mfile_hash_xattr(ctx.get(), f.c_str(), "user.k", static_cast<int64_t>(value.size()), text, sizeof text),
              0);
    EXPECT_EQ(text, tool_hash(MFILE_HASH_MD5, plain));

    strcpy(text, "keep");
    EXPECT_EQ(mfile_hash_xattr(ctx.get(), f.c_str(), "user.empty", 0, text, sizeof text), 0);
    EXPECT_STREQ(text, "keep");
    // The value has only 15 bytes; it is the size passed in, 101, that is held against the limit
    // of 100.
    EXPECT_EQ(mfile_hash_xattr(ctx.get(), f.c_str(), "user.k", 101, text, sizeof text), 0);  // above the limit
    EXPECT_STREQ(text, "keep");
    EXPECT_EQ(mfile_hash_xattr(ctx.get(), f.c_str(), "user.none", 10, text, sizeof text), -1);
    EXPECT_STREQ(text, "E=-304");  // ENODATA
    // A size smaller than the value cannot hold it.
    EXPECT_EQ(mfile_hash_xattr(ctx.get(), f.c_str(), "user.k", 3, text, sizeof text), -1);
    // This differs from files, where a smaller size hashes just the leading bytes.
    EXPECT_EQ(std::string(text).rfind("E=", 0), 0u);
}

TEST(MfileHash, BufferText) {
    Ctx ctx(mfile_hash_init("crc32c", 100));
    // Fills the context's own buffer directly, so mfile_hash_text is checked without any file
    // being read.
    ASSERT_EQ(mem_buf_append(&ctx->buf, "123456789", 9), 0);
    char text[64];
    EXPECT_EQ(mfile_hash_text(ctx.get(), text, sizeof text), 0);
    EXPECT_STREQ(text, "e3069283");
    // Set after init, so the text call must check the number itself. The context is still freed
    // with this number in it.
    ctx->algo = 7;
    EXPECT_EQ(mfile_hash_text(ctx.get(), text, sizeof text), -1);
}

TEST(MfileHash, WholeFileByPath) {
    TempDir dir;
    const std::string f = dir.file("big");
    // The size makes two full reads and a last one of 1 MiB + 3 bytes.
    ASSERT_TRUE(file_test::write_file(f, file_test::pattern(5 * 1024 * 1024 + 3)));  // several 2 MiB reads
    for (int algo : {MFILE_HASH_CRC32C, MFILE_HASH_MD5, MFILE_HASH_XXH3}) {
        char text[64] = "";
        EXPECT_EQ(mfile_hash_path(f.c_str(), algo, text, sizeof text), 0);
        EXPECT_EQ(text, tool_hash(algo, f)) << algo;
    }
    char text[64];
    // The call by path refuses the _s variant, which a context accepts.
    EXPECT_EQ(mfile_hash_path(f.c_str(), MFILE_HASH_CRC32C_S, text, sizeof text), -1);
    EXPECT_EQ(mfile_hash_path(dir.file("missing").c_str(), MFILE_HASH_MD5, text, sizeof text), -1);
    EXPECT_EQ(mfile_hash_path(dir.path().c_str(), MFILE_HASH_MD5, text, sizeof text), -1);  // read fails

    const std::string empty = dir.file("empty");
    ASSERT_TRUE(file_test::write_file(empty, ""));
    // An empty file gets the MD5 of zero bytes here, whereas mfile_hash_file leaves the text
    // alone.
    EXPECT_EQ(mfile_hash_path(empty.c_str(), MFILE_HASH_MD5, text, sizeof text), 0);
    EXPECT_STREQ(text, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MfileHash, Compare) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    // 1 means equal, 0 different and -1 not comparable. Two equal error texts give -1, not 1, so
    // two failed hashes never pass as a match; an error on one side only gives 0.
    const Case cases[] = {
        {"e3069283", "e3069283", 1}, {"e3069283", "e3069284", 0}, {"E=-102", "E=-102", -1},
        {"E=-102", "e3069283", 0},   {"e3069283", "E=-102", 0},   {"", "e3069283", -1},
        {nullptr, "a", -1},          {"a", nullptr, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(mfile_hash_cmp(c.a, c.b), c.want);
}

}  // namespace
