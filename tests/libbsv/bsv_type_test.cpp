/*
 * Checks that the type numbers tested lead to their schema and byte order, and ids to their names.
 * A value opened from a type carries both the field table and the order, and the caller gives it
 * back with bsv_value_exit. An unknown type gives NULL, or 0 when the byte order is asked for. The
 * last test runs the application ids both ways, from number to name and back.
 */
#include "libbsv/bsv_type.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/log_capture.h"

TEST(BsvType, SchemasAndByteOrders) {
    struct Case {
        int type;
        int order;
        int fields;
    } const cases[] = {{1, 0, 11}, {2, 1, 11}, {3, 0, 13}, {5, 0, 10}, {6, 1, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(bsv_type_get_os_endian(c.type), c.order);
        bsv_value_t* v = bsv_type_open_value(c.type);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(bsv_value_get_count(v), c.fields);
        EXPECT_EQ(v->order, c.order);
        bsv_value_exit(v);
    }
    // The envelope's host name follows its fixed part of 34 bytes.
    bsv_value_t* net = bsv_type_open_value(BSV_TYPE_NET);
    EXPECT_EQ(net->fields[8].offset, 34);
    bsv_value_exit(net);
}

TEST(BsvType, UnknownTypes) {
    LogCapture cap;
    EXPECT_EQ(bsv_type_open_value(4), nullptr);
    EXPECT_TRUE(cap.contains("type=4 error: not found"));
    cap.clear();
    // 0 is also the order of known types such as 1, so only the log line tells the two apart.
    EXPECT_EQ(bsv_type_get_os_endian(16), 0);
    EXPECT_TRUE(cap.contains("type=16 error: not found"));
    EXPECT_EQ(bsv_type_get_schema(0), nullptr);
}

TEST(BsvType, IdTables) {
    EXPECT_EQ(bsv_app_id_get("kxsd"), 1);
    EXPECT_EQ(bsv_app_id_get(""), 0);
    EXPECT_EQ(bsv_app_id_get(nullptr), 0);
    EXPECT_EQ(bsv_app_id_get("other"), 0);
    EXPECT_EQ(bsv_type_names_init(), 0);
    struct Case {
        const char* (*fn)(const char*);
        const char* id;
        const char* name;
    } const cases[] = {
        {bsv_app_id_2_str, "1", "kxsd"},      {bsv_app_id_2_str, "13", "unkown(13)"},
        {bsv_os_id_2_str, "2", "linux"},      {bsv_os_id_2_str, "5", "freebsd"},
        {bsv_arch_id_2_str, "10", "arm64"},   {bsv_arch_id_2_str, "21", "unkown(21)"},
        {bsv_arch_id_2_str, "27", "s390x"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.fn(c.id), c.name) << c.id;
    for (int id = 1; id <= 12; id++) {
        const char* name = bsv_app_id_2_str(std::to_string(id).c_str());
        // The prefix must be spelled as the tables print it, or an id without a name would pass
        // here.
        EXPECT_EQ(strncmp(name, "unkown", 6) == 0, false) << id;
        EXPECT_EQ(bsv_app_id_get(name), id);
    }
}
