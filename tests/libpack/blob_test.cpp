/*
 * Checks the building, size limits and parsing of attribute bodies by comparing bytes, lengths and
 * return codes with figures worked out by hand. Most tests build into a Buf, whose root attribute
 * heads the whole body, append fields through add_i32, add_str or the library calls, and then hand
 * the root's payload to a parser. Malformed bodies are spelled out with be32 and literal strings
 * instead and placed in GuardedBytes, so that a read past their end crashes the test. A raw length
 * counts the 4-byte header but not the padding to a multiple of four, which is why raw and padded
 * lengths are expected separately.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpack/blobmsg.h"
#include "libpal/basic/pl_alloc.h"

namespace {

// A blob buffer released at the end of the test.
struct Buf {
    // Zeroed first because blob_buf_init keeps memory that the struct already holds.
    blob_buf_t b{};
    Buf() { EXPECT_EQ(blob_buf_init(&b, BLOBMSG_TYPE_TABLE), 0); }
    ~Buf() { blob_buf_free(&b); }
    // Fetched anew on each call, since an append that grows the buffer can move it. A pointer kept
    // from before such an append must not be used after it.
    blob_attr_t* root() const { return static_cast<blob_attr_t*>(b.buf); }
    // Returns a copy, so a body taken before a call can be compared with the one after it.
    std::string body() const { return {static_cast<const char*>(b.buf), blob_pad_len(root())}; }
    const void* fields() const { return blob_data(root()); }
    size_t fields_len() const { return static_cast<size_t>(blob_len(root())); }
};

// Big-endian, as in attribute headers. There the top bit is the named flag, the next 7 bits are
// the type and the low 24 bits the raw length: 0x86000010 is a named int32 (type 6) of 16 bytes.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The name may be null, which is how the tests append array elements. A failed ASSERT leaves just
// this helper, not the test that called it.
void add_i32(blob_buf_t* b, const char* name, uint32_t v) {
    const std::string bytes = be32(v);
    ASSERT_EQ(blobmsg_add_field(b, BLOBMSG_TYPE_INT32, name, bytes.data(), 4), 0);
}

// The NUL is part of the payload, so an empty text still adds one byte.
void add_str(blob_buf_t* b, const char* name, const char* text) {
    ASSERT_EQ(blobmsg_add_field(b, BLOBMSG_TYPE_STRING, name, text, strlen(text) + 1), 0);
}

// Static, because a policy table keeps the c_str() pointer; a string returned by value would be
// gone before the parse used it.
const std::string& name300() {
    static const std::string name = "a" + std::string(299, 'x');
    return name;
}

// Reads up to the NUL, so it is meant for fields that a parse has already accepted as strings.
std::string field_text(const blob_attr_t* a) { return static_cast<const char*>(blobmsg_data(a)); }

// Needs a payload of at least four bytes. Each byte is widened before its shift, since a promoted
// int could not hold 0x80 << 24.
uint32_t field_u32(const blob_attr_t* a) {
    const auto* p = static_cast<const uint8_t*>(blobmsg_data(a));
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Bytes placed so that they end at the first byte of an inaccessible page:
// any read past them faults, with or without the address sanitizer.
class GuardedBytes {
public:
    // The bytes must fit in one page. Their end is what gets aligned, not their start: with
    // 4096-byte pages an 8-byte body begins at offset 4088. A read before the start still lands in
    // the readable page and is not caught.
    explicit GuardedBytes(const std::string& bytes) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mem_ = static_cast<uint8_t*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(mem_, MAP_FAILED);
        // The second page loses all access, so the first byte past the data faults.
        EXPECT_EQ(mprotect(mem_ + page_, page_, PROT_NONE), 0);
        data_ = mem_ + page_ - bytes.size();
        memcpy(data_, bytes.data(), bytes.size());
        len_ = bytes.size();
    }
    ~GuardedBytes() { munmap(mem_, 2 * page_); }
    const uint8_t* data() const { return data_; }
    size_t size() const { return len_; }

private:
    uint8_t* mem_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t page_ = 0;
    size_t len_ = 0;
};

// ---- the documented layouts ------------------------------------------------------

TEST(BlobLayout, ErrorReplyMatchesTheDocumentedBytes) {
    static const char kText[] = "unsupported commands, please upgrade kxsd to the latest version";
    Buf b;
    add_i32(&b.b, "errno", 1);
    add_str(&b.b, "errno_str", kText);
    // 0x64 is the whole body: 4 + 16 + 80 = 100. "errno" takes 4 + 8 + 4 bytes, its name header
    // being a 2-byte length, 5 letters and a NUL. "errno_str" takes 4 + 12 + 64, the text being 63
    // letters and a NUL. The "\11" is octal for the name length 9.
    const std::string expected = be32(0x02000064) + be32(0x86000010) + std::string("\0\5errno\0", 8) + be32(1) +
                                 be32(0x84000050) + std::string("\0\11errno_str\0", 12) + kText + std::string(1, '\0');
    ASSERT_EQ(expected.size(), 100u);
    EXPECT_EQ(b.body(), expected);
}

TEST(BlobLayout, DocumentedFieldLengths) {
    Buf b;
    add_i32(&b.b, "errno", 0);
    EXPECT_EQ(blob_raw_len(b.root()), 20u);  // the body of that one field is 20 bytes
    const auto* errno_field = static_cast<const blob_attr_t*>(b.fields());
    EXPECT_EQ(blob_raw_len(errno_field), 16u);
    add_str(&b.b, "errno_str", "");
    // errno_field is still valid here: the body is 40 bytes after the second append, well within
    // the first 256, so the buffer has not moved.
    const blob_attr_t* str = blob_next(errno_field);
    // 4 for the header, 12 for the name header and 1 for the NUL of the empty text.
    EXPECT_EQ(blob_raw_len(str), 17u);
    EXPECT_EQ(blob_pad_len(str), 20u);
    EXPECT_EQ(b.body().substr(20 + 17, 3), std::string(3, '\0'));  // pad bytes written as zeros
    // An empty name still costs its 2-byte length and NUL, 3 bytes padded to 4; five letters give
    // exactly 8.
    EXPECT_EQ(blobmsg_hdrlen(0), 4u);
    EXPECT_EQ(blobmsg_hdrlen(5), 8u);
}

// ---- building ----------------------------------------------------------------------

TEST(BlobBuild, FirstAppendAllocates256AndInitKeepsTheMemory) {
    blob_buf_t b{};
    ASSERT_EQ(blob_buf_init(&b, BLOBMSG_TYPE_TABLE), 0);
    EXPECT_EQ(b.buflen, 256u);
    ASSERT_NE(blobmsg_alloc_binary_buffer2(&b, "data", 5000), nullptr);
    const size_t grown = b.buflen;
    void* const mem = b.buf;
    // The 5016 is 4 (root) + 4 (header) + 8 (name) + 5000. 4760 / 256 is 18 in whole numbers, and
    // the 19 steps of 256 added to the first 256 make 5120.
    EXPECT_EQ(grown, 5120u);  // 256 + ((5016 - 256) / 256 + 1) x 256
    // A second init drops the contents but not the allocation: the root is back to its bare 4-byte
    // header.
    ASSERT_EQ(blob_buf_init(&b, BLOBMSG_TYPE_TABLE), 0);
    EXPECT_EQ(b.buf, mem);
    EXPECT_EQ(b.buflen, grown);
    EXPECT_EQ(blob_raw_len(static_cast<blob_attr_t*>(b.buf)), 4u);
    blob_buf_free(&b);
    EXPECT_EQ(b.buflen, 0u);
}

TEST(BlobBuild, CookieSurvivesGrowthAndNestingCountsChildren) {
    Buf b;
    // Nests are named by cookie because the 3000-byte element below outgrows the first 256 bytes,
    // and a pointer to "outer" could then point at released memory.
    const uintptr_t outer = blobmsg_open_nested(&b.b, "outer", 0);
    ASSERT_NE(outer, 0u);
    add_i32(&b.b, "a", 7);
    const uintptr_t inner = blobmsg_open_nested(&b.b, "list", 1);
    ASSERT_NE(inner, 0u);
    const std::string big(3000, 'x');
    ASSERT_EQ(blobmsg_add_field(&b.b, BLOBMSG_TYPE_BINARY, nullptr, big.data(), big.size()), 0);
    add_i32(&b.b, nullptr, 9);
    EXPECT_GT(b.b.buflen, 256u);
    // The inner nest has to end first; each end hands head back to the parent, so after the outer
    // one it is the root again.
    ASSERT_EQ(blob_nest_end(&b.b, inner), 0);
    ASSERT_EQ(blob_nest_end(&b.b, outer), 0);
    EXPECT_EQ(b.b.head, b.root());
    // root(4) + outer: 4 + 8 (name) + a(12) + list: 4 + 8 + binary(4 + 4 + 3000) + int(4 + 4 + 4)
    EXPECT_EQ(blob_raw_len(b.root()), 4u + 12 + 12 + 12 + 3008 + 12);

    static const blobmsg_policy_t policy[] = {{"outer", BLOBMSG_TYPE_TABLE}};
    blob_attr_t* tb[1];
    ASSERT_EQ(blobmsg_parse(policy, 1, tb, b.fields(), b.fields_len()), 0);
    EXPECT_TRUE(blobmsg_check_array(tb[0], BLOBMSG_TYPE_UNSPEC) == false);  // "a" is int32
    static const blobmsg_policy_t inner_policy[] = {{"a", BLOBMSG_TYPE_INT32}, {"list", BLOBMSG_TYPE_ARRAY}};
    blob_attr_t* in[2];
    ASSERT_EQ(blobmsg_parse(inner_policy, 2, in, blobmsg_data(tb[0]), static_cast<size_t>(blobmsg_data_len(tb[0]))), 0);
    EXPECT_EQ(field_u32(in[0]), 7u);
    EXPECT_FALSE(blobmsg_check_array(in[1], BLOBMSG_TYPE_BINARY));  // mixed element types
    static const blobmsg_policy_t by_pos[] = {{nullptr, BLOBMSG_TYPE_BINARY}, {nullptr, BLOBMSG_TYPE_INT32}};
    blob_attr_t* el[2];
    // The policy entries have no names, so elements are matched by position: the first must be the
    // binary, the second the int32.
    ASSERT_EQ(blobmsg_parse_array(by_pos, 2, el, blobmsg_data(in[1]), static_cast<size_t>(blobmsg_data_len(in[1]))), 0);
    ASSERT_NE(el[0], nullptr);
    EXPECT_EQ(blobmsg_data_len(el[0]), 3000);
    EXPECT_EQ(field_u32(el[1]), 9u);
}

TEST(BlobBuild, CheckArrayOfOneType) {
    Buf b;
    const uintptr_t c = blobmsg_open_nested(&b.b, "ids", 1);
    for (uint32_t v : {1u, 2u, 3u}) add_i32(&b.b, nullptr, v);
    ASSERT_EQ(blob_nest_end(&b.b, c), 0);
    // "ids" is the first and sole field, so the root's payload starts with it.
    auto* ids = static_cast<blob_attr_t*>(const_cast<void*>(b.fields()));
    EXPECT_TRUE(blobmsg_check_array(ids, BLOBMSG_TYPE_INT32));
    EXPECT_FALSE(blobmsg_check_array(ids, BLOBMSG_TYPE_INT16));
    // A null attribute passes, so a true result does not mean that there is an array to read.
    EXPECT_TRUE(blobmsg_check_array(nullptr, BLOBMSG_TYPE_INT32));
}

TEST(BlobBuild, ShrunkBinaryLowersTheRootByThePaddedDifference) {
    Buf b;
    add_i32(&b.b, "len", 3);
    void* data = nullptr;
    blob_attr_t* a = blobmsg_alloc_binary_buffer(&b.b, "data", 1000, &data);
    ASSERT_NE(a, nullptr);
    // 4 + 16 for "len" + 1012 for "data" = 1032. Shrinking to 3 bytes leaves "data" at 15 raw and
    // 16 padded, so the root drops by 996 to 36.
    const uint32_t root_before = blob_raw_len(b.root());
    const uint32_t pad_before = blob_pad_len(a);
    // Fills the reservation with non-zero bytes, so that the pad byte checked below is zero just
    // because the shrink cleared it.
    memset(data, 0xAB, 1000);
    // A refused size must leave the body as it was, so that the valid call after it can still
    // succeed.
    EXPECT_EQ(blobmsg_add_binary_buffer(&b.b, a, 1001), -1);  // above the reservation
    EXPECT_EQ(blob_raw_len(b.root()), root_before);
    ASSERT_EQ(blobmsg_add_binary_buffer(&b.b, a, 3), 0);
    EXPECT_EQ(blob_raw_len(a), 4u + 8 + 3);
    EXPECT_EQ(blob_raw_len(b.root()), root_before - (pad_before - blob_pad_len(a)));
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(a)[4 + 8 + 3], 0);  // pad byte cleared
    EXPECT_EQ(blobmsg_data_len(a), 3);
}

TEST(BlobBuild, ShrinkRefusesAnAttributeThatIsNotTheLast) {
    Buf b;
    blob_attr_t* a = blobmsg_alloc_binary_buffer(&b.b, "data", 16, nullptr);
    add_i32(&b.b, "after", 1);
    const std::string before = b.body();
    // Shrinking pulls the end of the root back, which would cut into "after" if it were allowed
    // here.
    EXPECT_EQ(blobmsg_add_binary_buffer(&b.b, a, 2), -1);
    EXPECT_EQ(b.body(), before);
}

TEST(BlobBuild, ReservedStringGrowsAndIsCountedWhenAdded) {
    Buf b;
    add_i32(&b.b, "errno", 0);
    char* text = static_cast<char*>(blobmsg_alloc_string_buffer(&b.b, "info", 8));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(blob_raw_len(b.root()), 20u);  // not counted yet
    // The returned pointer replaces the old one, which may be left dangling when the buffer grows.
    text = static_cast<char*>(blobmsg_realloc_string_buffer(&b.b, 6000));  // forces growth
    ASSERT_NE(text, nullptr);
    std::string line(5000, 'l');
    // 5000 letters and the NUL take 5001 of the 6000 bytes reserved. The add call below finds the
    // end of the text by that NUL and then counts the string in the root.
    memcpy(text, line.c_str(), line.size() + 1);
    ASSERT_EQ(blobmsg_add_string_buffer(&b.b), 0);
    blobmsg_printf(&b.b, "msg", "%s=%d", "n", 42);
    static const blobmsg_policy_t policy[] = {{"info", BLOBMSG_TYPE_STRING}, {"msg", BLOBMSG_TYPE_STRING}};
    blob_attr_t* tb[2];
    ASSERT_EQ(blobmsg_parse(policy, 2, tb, b.fields(), b.fields_len()), 0);
    EXPECT_EQ(field_text(tb[0]), line);
    EXPECT_EQ(field_text(tb[1]), "n=42");
}

TEST(BlobBuild, PutRawCopiesAReadyAttribute) {
    Buf src;
    add_str(&src.b, "name", "value");
    const auto* field = static_cast<const blob_attr_t*>(src.fields());
    Buf dst;
    // Three bytes cannot hold even the 4-byte header, so nothing is copied.
    EXPECT_EQ(blob_put_raw(&dst.b, field, 3), nullptr);
    // The raw length leaves out the padding (18 bytes here, 20 padded), yet the bodies compare
    // equal because the copy is padded again in dst.
    blob_attr_t* copy = blob_put_raw(&dst.b, field, blob_raw_len(field));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(blob_attr_equal(copy, field));
    EXPECT_EQ(dst.body(), src.body());
    // The duplicate is memory of its own that the caller releases with os_free, whereas the copy
    // above belongs to the buffer of dst.
    blob_attr_t* dup = blob_memdup(field);
    EXPECT_TRUE(blob_attr_equal(dup, field));
    os_free(dup);
    EXPECT_TRUE(blob_attr_equal(nullptr, nullptr));
    EXPECT_FALSE(blob_attr_equal(field, nullptr));
}

// ---- size limits ---------------------------------------------------------------------

TEST(BlobLimits, AppendsStopAtTheLargestRawLength) {
    Buf b;
    // root header 4 + attribute header 4 + payload, padded, at most 0xFFFFFF.
    EXPECT_EQ(blob_new(&b.b, 3, 0xFFFFF5), nullptr);
    EXPECT_EQ(blob_raw_len(b.root()), 4u);
    // One byte more would bring the sum to 0xFFFFFD, which pads to 0x1000000 and no longer fits
    // the 24-bit length. 0xFFFFF4 ends exactly at 0xFFFFFC.
    ASSERT_NE(blob_new(&b.b, 3, 0xFFFFF4), nullptr);
    EXPECT_EQ(blob_raw_len(b.root()), 0xFFFFFCu);
    const size_t len = b.b.buflen;
    // Three bytes remain below the limit, less than a header. Each way of appending has to fail
    // without changing the root's length or growing the memory.
    EXPECT_EQ(blob_new(&b.b, 3, 0), nullptr);
    EXPECT_EQ(blobmsg_add_field(&b.b, BLOBMSG_TYPE_INT8, "x", "\1", 1), -1);
    EXPECT_EQ(blob_nest_start(&b.b, 2), 0u);
    EXPECT_EQ(blobmsg_alloc_string_buffer(&b.b, "s", 1), nullptr);
    EXPECT_EQ(blob_raw_len(b.root()), 0xFFFFFCu);
    EXPECT_EQ(b.b.buflen, len);
}

TEST(BlobLimits, ChildrenOfAnOpenNestCountTowardsTheRoot) {
    Buf b;
    const uintptr_t c = blob_nest_start(&b.b, 1);
    ASSERT_NE(c, 0u);
    ASSERT_NE(blob_new(&b.b, 3, 0xFFFFF0), nullptr);  // 4 + 4 + 4 + 0xFFFFF0 = 0xFFFFFC
    // Refused while the nest is still open, so the limit is enforced at each append and not first
    // when the nest ends.
    EXPECT_EQ(blob_new(&b.b, 3, 0), nullptr);
    ASSERT_EQ(blob_nest_end(&b.b, c), 0);
    EXPECT_EQ(blob_raw_len(b.root()), 0xFFFFFCu);
}

TEST(BlobLimits, LongNamesAndBadCookies) {
    Buf b;
    // The longest name fills the 2-byte length field, as the 0xFFFF below shows.
    const std::string longest(BLOBMSG_NAME_MAX, 'n');
    const std::string too_long(BLOBMSG_NAME_MAX + 1, 'n');
    EXPECT_EQ(blobmsg_add_field(&b.b, BLOBMSG_TYPE_INT8, too_long.c_str(), "\1", 1), -1);
    EXPECT_EQ(blob_raw_len(b.root()), 4u);
    ASSERT_EQ(blobmsg_add_field(&b.b, BLOBMSG_TYPE_INT8, longest.c_str(), "\1", 1), 0);
    EXPECT_EQ(blobmsg_namelen(static_cast<const blob_attr_t*>(b.fields())), 0xFFFF);
    // Zero is what a failed start returns, so passing it straight on to the end is refused.
    EXPECT_EQ(blob_nest_end(&b.b, 0), -1);
    // A cookie far above the bias is refused too; the body here is just some 65 KB long.
    EXPECT_EQ(blob_nest_end(&b.b, BLOB_COOKIE_BIAS + 1000000), -1);
}

TEST(BlobLimits, StringAddWithoutItsNulIsRefused) {
    blob_buf_t b{};
    ASSERT_EQ(blob_buf_init(&b, 2), 0);
    char* text = static_cast<char*>(blobmsg_alloc_string_buffer(&b, "s", 4));
    ASSERT_NE(text, nullptr);
    const size_t text_off = static_cast<size_t>(text - static_cast<char*>(b.buf));
    // Fills up to buflen, not just the 4 bytes asked for, because a stray zero anywhere in the
    // rest of the memory could pass for the NUL.
    memset(text, 'x', b.buflen - text_off);  // no NUL up to the end of the memory
    EXPECT_EQ(blobmsg_add_string_buffer(&b), -1);
    // The reservation was not counted yet, so after the refusal the body is still an empty root.
    EXPECT_EQ(blob_raw_len(static_cast<blob_attr_t*>(b.buf)), 4u);
    blob_buf_free(&b);
}

// ---- parsing ------------------------------------------------------------------------

TEST(BlobParse, PolicyCases) {
    struct Case {
        const char* what;
        void (*build)(blob_buf_t*);
        blobmsg_policy_t policy[2];
        // Returns 0 when each policy entry was found and -1 otherwise, so an absent field is
        // enough to fail it.
        int parse;      // blobmsg_parse
        // Tolerates absent fields and returns -1 for a malformed field that matches an entry by
        // name. The 5-byte int32 named "ii" matches none, so its case expects 0.
        int imp;        // blobmsg_parse_imp
        int found[2];   // 1: result set (parse_imp)
    };
    // In the policies 6 is int32, 4 is string and 0 accepts any type. Entries may repeat a name:
    // with {"a", 6} and {"a", 4} a string "a" fills just the second slot.
    const Case cases[] = {
        {"empty table", [](blob_buf_t*) {}, {{"a", 6}, {"b", 4}}, -1, 0, {0, 0}},
        {"type differs: absent", [](blob_buf_t* b) { add_str(b, "a", "x"); }, {{"a", 6}, {"a", 4}}, -1, 0, {0, 1}},
        {"type 0 matches any", [](blob_buf_t* b) { add_i32(b, "a", 1); }, {{"a", 0}, {"a", 6}}, 0, 0, {1, 1}},
        {"empty string is malformed",
         [](blob_buf_t* b) { blobmsg_add_field(b, BLOBMSG_TYPE_STRING, "s", nullptr, 0); }, {{"s", 4}, {"t", 4}}, -1,
         -1, {0, 0}},
        {"string without NUL", [](blob_buf_t* b) { blobmsg_add_field(b, BLOBMSG_TYPE_STRING, "s", "ab", 2); },
         {{"s", 4}, {"x", 4}}, -1, -1, {0, 0}},
        {"int32 of 3 bytes", [](blob_buf_t* b) { blobmsg_add_field(b, BLOBMSG_TYPE_INT32, "i", "abc", 3); },
         {{"i", 6}, {"j", 6}}, -1, -1, {0, 0}},
        {"int32 of 5 bytes, other name length", [](blob_buf_t* b) { blobmsg_add_field(b, 6, "ii", "abcde", 5); },
         {{"i", 6}, {"j", 6}}, -1, 0, {0, 0}},
        {"late malformed duplicate still ends the parse",
         [](blob_buf_t* b) {
             // The first "a" fills its slot, but the walk goes on, so the 2-byte second one still
             // makes the result -1.
             add_i32(b, "a", 1);
             blobmsg_add_field(b, 6, "a", "ab", 2);
         },
         {{"a", 6}, {"b", 6}}, -1, -1, {1, 0}},
        {"300-byte name never matches, even an equal one",
         [](blob_buf_t* b) { add_i32(b, name300().c_str(), 1); }, {{name300().c_str(), 6}, {"a", 0}}, -1, 0,
         {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Buf b;
        c.build(&b.b);
        blob_attr_t* tb[2];
        EXPECT_EQ(blobmsg_parse(c.policy, 2, tb, b.fields(), b.fields_len()), c.parse);
        // Runs second on purpose: both calls write tb, and the slots checked below are those of
        // this one. After a -1 they are not compared.
        EXPECT_EQ(blobmsg_parse_imp(c.policy, 2, tb, b.fields(), b.fields_len()), c.imp);
        for (int i = 0; i < 2 && c.imp == 0; ++i) EXPECT_EQ(tb[i] != nullptr, c.found[i] == 1) << i;
    }
}

TEST(BlobParse, FirstOfTwoFieldsIsReturned) {
    Buf b;
    add_i32(&b.b, "a", 1);
    add_i32(&b.b, "a", 2);
    static const blobmsg_policy_t policy[] = {{"a", BLOBMSG_TYPE_INT32}};
    blob_attr_t* tb[1];
    ASSERT_EQ(blobmsg_parse(policy, 1, tb, b.fields(), b.fields_len()), 0);
    // The first match keeps the slot; blob_parse, tested further down, lets the last one win.
    EXPECT_EQ(field_u32(tb[0]), 1u);
}

TEST(BlobParse, OversizedAttributeEndsTheWalkSilently) {
    Buf b;
    add_i32(&b.b, "a", 5);
    add_i32(&b.b, "b", 6);
    std::string body = b.body();
    // "b" now claims 64 bytes, more than are left.
    body[4 + 12 + 3] = 64;
    static const blobmsg_policy_t policy[] = {{"a", BLOBMSG_TYPE_INT32}, {"b", BLOBMSG_TYPE_INT32}};
    blob_attr_t* tb[2];
    // Skips the 4-byte root header. "b" begins at 4 + 12 = 16 and the low byte of its length is at
    // 19, changed above from 12 to 64. The result is 0, not -1: the walk stops there and "b"
    // counts as absent.
    EXPECT_EQ(blobmsg_parse_imp(policy, 2, tb, body.data() + 4, body.size() - 4), 0);
    EXPECT_NE(tb[0], nullptr);
    EXPECT_EQ(tb[1], nullptr);
}

TEST(BlobParse, PlainParseWithDescriptions) {
    Buf b;
    blob_put(&b.b, BLOB_ATTR_INT32, "\0\0\0\1", 4);
    blob_put(&b.b, BLOB_ATTR_STRING, "no-nul", 6);  // fails its type
    blob_put(&b.b, BLOB_ATTR_BINARY, "0123456789", 10);  // longer than its maximum
    blob_put(&b.b, BLOB_ATTR_INT32, "\0\0\0\2", 4);  // replaces the first
    blob_put(&b.b, 9, "x", 1);  // id not below the count
    blob_attr_info_t info[8];
    info[BLOB_ATTR_INT32].type = BLOB_ATTR_INT32;
    info[BLOB_ATTR_STRING].type = BLOB_ATTR_STRING;
    info[BLOB_ATTR_BINARY].maxlen = 8;
    blob_attr_t* tb[8];
    // Counts filled slots, not attributes: the two int32 share one, and the string, the long
    // binary and id 9 are skipped.
    EXPECT_EQ(blob_parse(b.root(), tb, info, 8), 1);
    ASSERT_NE(tb[BLOB_ATTR_INT32], nullptr);
    EXPECT_EQ(static_cast<const uint8_t*>(blob_data(tb[BLOB_ATTR_INT32]))[3], 2);
    // Without descriptions neither type nor maximum is checked, so the string and the binary count
    // as well. Id 9 is still out of range.
    EXPECT_EQ(blob_parse(b.root(), tb, nullptr, 8), 3);
}

TEST(BlobParse, CheckTypeTable) {
    struct Case {
        const char* data;
        size_t len;
        int type;
        bool ok;
    };
    // Binary and unspecified data may have any length, a string must end in a NUL, and integers
    // need their exact width. Types outside the table, 8 and -1, are refused.
    static const Case cases[] = {
        {"", 0, BLOB_ATTR_UNSPEC, true},   {"", 0, BLOB_ATTR_BINARY, true},  {"", 0, BLOB_ATTR_STRING, false},
        {"a", 1, BLOB_ATTR_STRING, false}, {"a\0", 2, BLOB_ATTR_STRING, true}, {"a", 1, BLOB_ATTR_INT8, true},
        {"ab", 2, BLOB_ATTR_INT8, false},  {"ab", 2, BLOB_ATTR_INT16, true}, {"abcd", 4, BLOB_ATTR_INT32, true},
        {"abc", 3, BLOB_ATTR_INT32, false}, {"abcdefgh", 8, BLOB_ATTR_INT64, true},
        {"abcdefghi", 9, BLOB_ATTR_INT64, false}, {"", 0, 8, false}, {"", 0, -1, false},
    };
    for (const Case& c : cases) EXPECT_EQ(blob_check_type(c.data, c.len, c.type), c.ok) << c.type << " " << c.len;
}

// ---- crafted bodies --------------------------------------------------------------------

// Each body ends at an inaccessible page; every parse must stay inside it.
TEST(BlobCrafted, ParsesNeverReadPastTheBody) {
    struct Case {
        const char* what;
        std::string body;  // the root's payload
        int imp;           // blobmsg_parse_imp with the policy below
    };
    const std::string a = be32(0x8600000c) + std::string("\0\1a\0", 4) + be32(1);  // int32 "a"
    // A 0 is expected where the walk ends early or no policy name matches; -1 where the broken
    // field bears a policy name. In the row with raw length 7, "a" fills the payload and leaves no
    // room for its NUL.
    const Case cases[] = {
        {"two bytes left", std::string("\x86\x00", 2), 0},
        {"raw length 1", be32(0x86000001), 0},
        {"raw length 3", a + be32(0x86000003), 0},
        {"raw length 4, no name header", a + be32(0x80000004), 0},
        {"raw length 5, one byte of name header", be32(0x80000005) + std::string("\0\0\0", 3), 0},
        {"name reaching the end (N = blob_len - 2)", be32(0x84000008) + std::string("\0\2bb", 4), 0},
        {"name of the policy reaching the end", be32(0x86000007) + std::string("\0\1a", 3) + std::string(1, '\0'), -1},
        {"name length 0xFFFF", be32(0x86000008) + std::string("\xff\xff\0\0", 4), 0},
        {"string without NUL at the end", be32(0x8400000a) + std::string("\0\1s\0xy", 6) + std::string(2, '\0'), -1},
        {"length past the end", a + be32(0x86000100), 0},
    };
    // No body holds all three names, so blobmsg_parse below has to return -1 each time.
    static const blobmsg_policy_t policy[] = {{"a", 0}, {"s", BLOBMSG_TYPE_STRING}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GuardedBytes g(c.body);
        blob_attr_t* tb[3];
        EXPECT_EQ(blobmsg_parse_imp(policy, 3, tb, g.data(), g.size()), c.imp);
        EXPECT_EQ(blobmsg_parse(policy, 3, tb, g.data(), g.size()), -1);
        // The results of this call and of those below are not compared; what matters is that none
        // of them touches the guard page.
        blobmsg_parse_array(policy, 3, tb, g.data(), g.size());
        blob_walk_t walk;
        blob_walk_init(&walk, g.data(), g.size());
        for (blob_attr_t* at; (at = blob_walk_next(&walk));) {
            blobmsg_check_attr(at, true);
            blobmsg_check_attr(at, false);
        }
        // The same bytes as the elements of a named table and of a plain
        // nest: the array check and the plain parse walk them too.
        const auto len = static_cast<uint32_t>(c.body.size());
        // The 8 is the table's own header plus the 4-byte name header of an empty name; the
        // crafted body follows as its elements.
        GuardedBytes table(be32(0x82000008u + len) + std::string(4, '\0') + c.body);
        blobmsg_check_array(reinterpret_cast<const blob_attr_t*>(table.data()), BLOBMSG_TYPE_INT32);
        // Without a name there is just the 4-byte header in front of the body.
        GuardedBytes nest(be32(0x01000004u + len) + c.body);
        blob_attr_t* plain[8];
        blob_parse(reinterpret_cast<const blob_attr_t*>(nest.data()), plain, nullptr, 8);
    }
}

TEST(BlobCrafted, MalformedNameHeadersFailTheCheck) {
    struct Case {
        const char* what;
        std::string attr;
        bool named_ok;
    };
    // The strings include the pad bytes, so the padded attribute ends right at the guard page: the
    // well formed one is 9 bytes raw and 12 in memory.
    const Case cases[] = {
        {"payload below 2", be32(0x86000005) + std::string(3, '\0'), false},
        {"name length beyond the payload", be32(0x86000008) + std::string("\0\5ab", 4), false},
        {"name header beyond the payload", be32(0x83000008) + std::string("\0\2bb", 4), false},
        {"no NUL after the name", be32(0x83000008) + std::string("\0\1bb", 4), false},
        {"type above 8", be32(0x89000008) + std::string("\0\1b\0", 4), false},
        {"empty name", be32(0x83000008) + std::string(4, '\0'), false},
        {"well formed binary", be32(0x83000009) + std::string("\0\1b\0z", 5) + std::string(3, '\0'), true},
        // A name header without the named flag: the value a handler reads
        // (blobmsg_data) is the whole payload, not what follows the name.
        {"named flag clear", be32(0x0600000c) + std::string("\0\1a\0", 4) + be32(7), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GuardedBytes g(c.attr);
        // Passing true demands a usable name, which is why the empty one is refused as well.
        EXPECT_EQ(blobmsg_check_attr(reinterpret_cast<const blob_attr_t*>(g.data()), true), c.named_ok);
    }
}

// Without the named flag an attribute's value is its payload: the check
// without a name looks at those bytes, and a table field must be named.
TEST(BlobCrafted, UnnamedAttributesAreCheckedAsTheirPayload) {
    struct Case {
        const char* what;
        std::string attr;
        bool ok;
    };
    // The int32 behind a name header fails because its payload is all 8 bytes, not 4. The string
    // has a raw length of 7, so its value is "ab" with the NUL, and the last zero is padding.
    const Case cases[] = {
        {"int32 of 4 bytes", be32(0x06000008) + be32(7), true},
        {"int32 behind a name header", be32(0x0600000c) + std::string("\0\1a\0", 4) + be32(7), false},
        {"string with its NUL", be32(0x04000007) + std::string("ab\0\0", 4), true},
        {"type above 8", be32(0x09000008) + be32(7), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GuardedBytes g(c.attr);
        const auto* a = reinterpret_cast<const blob_attr_t*>(g.data());
        EXPECT_EQ(blobmsg_check_attr(a, false), c.ok);
        // With the flag clear the named check fails whatever the payload holds, even for the rows
        // that pass above.
        EXPECT_FALSE(blobmsg_check_attr(a, true));
    }
    // The field "a" of a body whose only attribute lacks the named flag is
    // not there, and the malformed candidate ends the walk.
    static const blobmsg_policy_t policy[] = {{"a", BLOBMSG_TYPE_INT32}};
    GuardedBytes body(be32(0x0600000c) + std::string("\0\1a\0", 4) + be32(7));
    blob_attr_t* tb[1];
    // -1 and not 0: the bytes still spell the name "a", so the field is a candidate that fails its
    // check and not merely an absent one.
    EXPECT_EQ(blobmsg_parse_imp(policy, 1, tb, body.data(), body.size()), -1);
    EXPECT_EQ(blobmsg_parse(policy, 1, tb, body.data(), body.size()), -1);
}

}  // namespace
