/*
 * Checks how a schema text becomes a table of fields and how the getters read a record through
 * that table. Schema parses the text and frees the result; log_record builds a record that the
 * tests take apart by index, by name and through the expression callback. Offsets up to the first
 * string follow from the schema alone, while later strings have to be found in the record at hand.
 * The getters are given the record's size with its data, and a read that does not fit ends in 0 or
 * NULL.
 */
#include "libbsv/value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libbsv/bsv_type.h"
#include "libpal/qexpr/qexpr.h"
#include "support/log_capture.h"

namespace {

// A log record laid out by hand: fixed part, then the six strings.
std::string log_record(uint8_t level, const std::string& msg) {
    // 8 + 4 + 4 + 4 + 1 = 21 bytes, with the level last at offset 20; the strings follow directly.
    std::string r(21, '\0');
    const uint64_t sec = 1700000000;
    const uint32_t usec = 123456, pid = 42, tid = 43;
    memcpy(&r[0], &sec, 8);
    memcpy(&r[8], &usec, 4);
    memcpy(&r[12], &pid, 4);
    memcpy(&r[16], &tid, 4);
    r[20] = static_cast<char>(level);
    for (const std::string& s : {std::string("sdsrv"), std::string("main_1"), std::string("a.cpp"),
                                 std::string("12"), std::string("fn"), msg})
        r += s + '\0';
    return r;
}

struct Schema {
    bsv_value_t* v;
    explicit Schema(const char* text, int order = 0) : v(bsv_value_init(text, order)) {}
    ~Schema() {
        // A refused schema leaves v NULL, and then there is nothing to free.
        if (v) bsv_value_exit(v);
    }
};

}  // namespace

TEST(BsvValue, FieldsArePackedWithoutAlignment) {
    Schema s("a-u8,b-u32,c-u16,d-u64,x|y-str");
    ASSERT_NE(s.v, nullptr);
    ASSERT_EQ(bsv_value_get_count(s.v), 6);
    // Each offset is the sum of the sizes before it: 1, then 1 + 4 = 5, 5 + 2 = 7 and 7 + 8 = 15.
    // The group x|y makes two string fields; y has -1 because its start depends on the length of x
    // in a record.
    const int offsets[] = {0, 1, 5, 7, 15, -1};
    const int types[] = {VALUE_TYPE_U8, VALUE_TYPE_U32, VALUE_TYPE_U16, VALUE_TYPE_U64, VALUE_TYPE_STRING,
                         VALUE_TYPE_STRING};
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ(s.v->fields[k].offset, offsets[k]) << k;
        EXPECT_EQ(s.v->fields[k].type, types[k]) << k;
    }
    EXPECT_STREQ(bsv_value_get_name(s.v, 3), "d");
    EXPECT_EQ(bsv_value_get_name(s.v, 6), nullptr);
    EXPECT_EQ(value_get_info(nullptr, "a-u8,b-u32,c-u16,d-u64,x|y-str"), 6);
}

TEST(BsvValue, BadSchemasAreRefused) {
    LogCapture cap;
    struct Case {
        const char* text;
        const char* message;
    } const cases[] = {
        {"a-u8,b-i32", "type=[i32] error"},
        {"a-u8,bu32", "buf=[bu32] info=[a-u8,bu32] error"},
        {"a-u8,,b-u8", "buf=[] info=[a-u8,,b-u8] error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Without this the general "value_get_info failed" line of the case before would satisfy
        // the check below.
        cap.clear();
        EXPECT_EQ(bsv_value_init(c.text, 0), nullptr);
        EXPECT_TRUE(cap.contains(c.message)) << cap.text();
        EXPECT_TRUE(cap.contains("value_get_info failed")) << cap.text();
    }
    const std::string long_group = std::string(300, 'n') + "-u8";
    EXPECT_EQ(value_get_info(nullptr, long_group.c_str()), -1);
}

TEST(BsvValue, LogRecordFieldsByIndexAndName) {
    Schema s(BSV_SCHEMA_LOG);
    ASSERT_NE(s.v, nullptr);
    ASSERT_EQ(bsv_value_get_count(s.v), 11);
    const std::string r = log_record(7, "hello");
    EXPECT_EQ(bsv_value_get_u64(s.v, r.data(), r.size(), 0), 1700000000u);
    EXPECT_EQ(bsv_value_get_u32(s.v, r.data(), r.size(), 1), 123456u);
    EXPECT_STREQ(bsv_value_get_str(s.v, r.data(), r.size(), 10), "hello");
    EXPECT_STREQ(bsv_value_get_str(s.v, r.data(), r.size(), 7), "a.cpp");
    // Reading field 10 stored the place found for it in the field table: 21 fixed bytes plus the
    // five strings before it, each with its terminator, make 46.
    EXPECT_EQ(s.v->fields[10].offset, 21 + 6 + 7 + 6 + 3 + 3);
    // A narrower getter gives the low bits of a wider field.
    EXPECT_EQ(bsv_value_get_u8(s.v, r.data(), r.size(), 0), static_cast<uint8_t>(1700000000u));

    bsv_value_var_t v{};
    ASSERT_EQ(bsv_value_get_by_name(s.v, r.data(), r.size(), "level", &v), 0);
    EXPECT_EQ(v.type, VALUE_TYPE_U8);
    EXPECT_EQ(v.value, 7u);
    EXPECT_EQ(bsv_value_get_by_name(s.v, r.data(), r.size(), "nosuch", &v), -1);

    qexpr_var_t q{};
    bsv_value_ctx_t ctx{s.v, r.data(), r.size()};
    ASSERT_EQ(bsv_value_var_get("tag", &q, &ctx), 0);
    EXPECT_EQ(q.type, VALUE_TYPE_STRING);
    EXPECT_STREQ(q.value.str, "sdsrv");
    // The string has to be compared before this call, which clears the value.
    EXPECT_EQ(bsv_value_var_end(&q), 0);
    EXPECT_EQ(q.value.u64, 0u);
}

TEST(BsvValue, SwappedByteOrder) {
    Schema s("a-u16,b-u32,c-u64", 1);
    // The fields lie at 0, 2 and 6 with the high byte first, so 01 02 reads as 0x0102.
    const uint8_t rec[] = {0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(bsv_value_get(s.v, rec, sizeof rec, 0), 0x0102u);
    EXPECT_EQ(bsv_value_get(s.v, rec, sizeof rec, 1), 0x01020304u);
    EXPECT_EQ(bsv_value_get(s.v, rec, sizeof rec, 2), 0x0102030405060708u);
}

TEST(BsvValue, ReadsStayInsideTheRecord) {
    LogCapture cap;
    Schema s(BSV_SCHEMA_LOG);
    std::string r = log_record(3, "tail");
    // The last string loses its terminator: it does not end inside the record.
    const size_t cut = r.size() - 1;
    // The terminator still stands in memory at r[cut], so NULL here shows that the search stops at
    // the size given and not at the first zero byte.
    EXPECT_EQ(bsv_value_get_str(s.v, r.data(), cut, 10), nullptr);
    EXPECT_STREQ(bsv_value_get_str(s.v, r.data(), cut, 9), "fn");
    // A record shorter than the fixed part gives 0 for the fields past it.
    EXPECT_EQ(bsv_value_get(s.v, r.data(), 10, 1), 0u);
    // Ten bytes hold the whole of field 0 (bytes 0 to 7) but only two of the four bytes of field 1
    // (8 to 11).
    EXPECT_EQ(bsv_value_get(s.v, r.data(), 10, 0), 1700000000u);

    // Index 11 is one past the last field, 10 is a string read as a number, and 4 is a number read
    // as a string.
    struct Case {
        int index;
        bool str;
        const char* message;
    } const cases[] = {
        {11, false, "expr[idx < ctx->count_idx]: chk_assert failed"},
        {10, false, "expr[ctx->val[idx].type!=VALUE_TYPE_STRING]: chk_assert failed"},
        {4, true, "expr[ctx->val[idx].type==VALUE_TYPE_STRING]: chk_assert failed"},
    };
    for (const auto& c : cases) {
        cap.clear();
        if (c.str)
            EXPECT_EQ(bsv_value_get_str(s.v, r.data(), r.size(), c.index), nullptr);
        else
            EXPECT_EQ(bsv_value_get_u32(s.v, r.data(), r.size(), c.index), 0u);
        EXPECT_TRUE(cap.contains(c.message)) << cap.text();
    }
    // bsv_value_get reports the bad index in a text without spaces around the "<", unlike the u32
    // getter above, so the two messages cannot stand in for each other.
    cap.clear();
    EXPECT_EQ(bsv_value_get(s.v, r.data(), r.size(), 11), 0u);
    EXPECT_TRUE(cap.contains("expr[idx<ctx->count_idx]: chk_assert failed")) << cap.text();
}
