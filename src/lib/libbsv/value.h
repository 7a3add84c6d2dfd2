// Record schemas: the layout of a flat binary record written as a schema
// string such as
//   "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str"
// Groups are separated by ","; a group is a name, "-", and a type word: "u8",
// "u16", "u32", "u64" (one field at the running offset, packed without
// alignment) or "str" (one or more "|"-separated names of NUL-terminated
// strings that follow one another after the fixed part).
//
// A schema object reads fields by index or name from any record of its type,
// in the schema's byte order. It remembers the string offsets of the record
// read last, so one schema object serves one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_sort.h"  // VALUE_TYPE_*

struct str_map_t;
struct qexpr_var_t;

inline constexpr size_t BSV_VALUE_NAME_MAX = 32;    // field name, terminator included
inline constexpr size_t BSV_VALUE_GROUP_MAX = 256;  // one schema group, terminator included

struct bsv_value_field_t {
    char name[BSV_VALUE_NAME_MAX];
    int32_t type;    // VALUE_TYPE_U8, _U16, _U32, _U64 or _STRING
    int32_t size;    // bytes; -1 for strings
    int32_t offset;  // -1 for a string after the first until a record was read
};

struct bsv_value_t {
    const uint8_t* last;        // the record most recently read for a string field
    const char* schema;         // the caller's schema text (not copied)
    int32_t count;              // fields
    int32_t first_str;          // index of the first string field, -1 when none
    int32_t order;              // 0 machine order, 1 byte-swapped
    bsv_value_field_t* fields;  // count records, schema order
    str_map_t* names;           // field name -> index + 1, sorted
};

// A field's value as a variable: its type code and its 64-bit value (the
// integer, or the address of the string).
struct bsv_value_var_t {
    int32_t type;
    uint64_t value;
};

// A record seen through its schema, for bsv_value_var_get.
struct bsv_value_ctx_t {
    bsv_value_t* schema;
    const void* record;
    size_t len;
};

// Parses text; with a NULL schema it only counts. The field count, or -1
// (logged) for a group without "-", an unknown type word or a group of 256
// characters or more.
int value_get_info(bsv_value_t* schema, const char* text);

// A schema object for text (which must outlive it) and byte order; NULL when
// the text does not parse or memory runs out.
bsv_value_t* bsv_value_init(const char* text, int order);
// Frees the object; NULL is a fatal assertion.
int bsv_value_exit(bsv_value_t* schema);
int bsv_value_get_count(bsv_value_t* schema);
// The field's name; NULL for an index past the fields.
const char* bsv_value_get_name(bsv_value_t* schema, int index);

// The integer of an integer field, or the address of a string field inside
// the record. Every read stays inside the record's len bytes: a field that
// does not lie inside it, or a string that does not end inside it, gives 0.
// An index past the fields is a checked assertion (0).
uint64_t bsv_value_get(bsv_value_t* schema, const void* record, size_t len, int index);
// The same cut to a width; on a string field a checked assertion (0).
uint8_t bsv_value_get_u8(bsv_value_t* schema, const void* record, size_t len, int index);
uint16_t bsv_value_get_u16(bsv_value_t* schema, const void* record, size_t len, int index);
uint32_t bsv_value_get_u32(bsv_value_t* schema, const void* record, size_t len, int index);
uint64_t bsv_value_get_u64(bsv_value_t* schema, const void* record, size_t len, int index);
// The string's address; on an integer field a checked assertion (NULL).
const char* bsv_value_get_str(bsv_value_t* schema, const void* record, size_t len, int index);

// 0 with the field's type and value, or -1 when the schema has no such field.
int bsv_value_get_by_name(bsv_value_t* schema, const void* record, size_t len, const char* name,
                          bsv_value_var_t* result);
// The variable resolver of the record filters (a qexpr_getter_t): the field
// of that name of the record in user, a bsv_value_ctx_t. 0, or -1 when the
// schema has no such field.
int bsv_value_var_get(const char* name, qexpr_var_t* var, void* user);
// Clears the value word of a resolved variable. 0.
int bsv_value_var_end(qexpr_var_t* var);
