// Named blob attributes (the fields of an RPC body) and their parse against
// a field policy.
//
// A named attribute has the named flag set and its payload begins with a
// name header: a 16-bit big-endian name length N, the N name bytes, a NUL
// and zeros up to (N + 6) & ~3 bytes; the value data follows. Values are
// copied as given: callers store integers big-endian before adding them and
// turn them back after reading. A body is one unnamed root table (id 2)
// whose payload is the sequence of named fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpack/blob.h"

// Message types (the type id of a named attribute).
enum : int {
    BLOBMSG_TYPE_UNSPEC = 0,
    BLOBMSG_TYPE_ARRAY = 1,
    BLOBMSG_TYPE_TABLE = 2,
    BLOBMSG_TYPE_BINARY = 3,
    BLOBMSG_TYPE_STRING = 4,
    BLOBMSG_TYPE_INT64 = 5,
    BLOBMSG_TYPE_INT32 = 6,
    BLOBMSG_TYPE_INT16 = 7,
    BLOBMSG_TYPE_INT8 = 8,
    BLOBMSG_TYPE_LAST = 8,
};

enum : size_t {
    BLOBMSG_NAME_MAX = 0xffff,  // longest name
};

// One field of a policy: name and message type (0: any type).
struct blobmsg_policy_t {
    const char* name;
    int type;
};

// Name header length of a name of n bytes: n + 3 rounded up to 4.
constexpr size_t blobmsg_hdrlen(size_t n) { return (n + 6) & ~size_t{3}; }

// These read a named attribute that passed blobmsg_check_attr (an unnamed
// one: the payload itself).
uint16_t blobmsg_namelen(const blob_attr_t* attr);
const char* blobmsg_name(const blob_attr_t* attr);
void* blobmsg_data(const blob_attr_t* attr);
int32_t blobmsg_data_len(const blob_attr_t* attr);
int blobmsg_type(const blob_attr_t* attr);

// ---- building ----------------------------------------------------------------

// A named attribute with room for the value (not cleared), the value
// pointer in *data; NULL name = empty name. NULL on failure, also for a
// name of more than BLOBMSG_NAME_MAX bytes.
blob_attr_t* blobmsg_new(blob_buf_t* buf, int type, const char* name, size_t payload_len, void** data);
// blobmsg_new and a copy of the value; 0 or -1.
int blobmsg_add_field(blob_buf_t* buf, int type, const char* name, const void* data, size_t len);
// A named array (array non-zero) or table that becomes the head; the cookie
// of the previous head, or 0 on failure. Closed with blob_nest_end.
uintptr_t blobmsg_open_nested(blob_buf_t* buf, const char* name, int array);
// A named binary attribute of maxlen bytes; the attribute (the value
// pointer in *data), or NULL.
blob_attr_t* blobmsg_alloc_binary_buffer(blob_buf_t* buf, const char* name, size_t maxlen, void** data);
// The same, giving only the value pointer (NULL on failure).
void* blobmsg_alloc_binary_buffer2(blob_buf_t* buf, const char* name, size_t maxlen);
// Shrinks the reserved binary, which must be the last attribute of the
// head, to `used` bytes and lowers the head by the difference of the padded
// lengths. 0, or -1 (nothing changed) when used exceeds the reservation or
// the attribute is not the head's last.
int blobmsg_add_binary_buffer(blob_buf_t* buf, blob_attr_t* attr, size_t used);
// Reserves a named string of up to maxlen bytes (NUL included) after the
// head without counting it yet; its text pointer, or NULL.
void* blobmsg_alloc_string_buffer(blob_buf_t* buf, const char* name, size_t maxlen);
// Makes room for a longer text in the reserved string; its text pointer,
// or NULL when memory cannot be had.
void* blobmsg_realloc_string_buffer(blob_buf_t* buf, size_t maxlen);
// Counts the reserved string with its text and NUL. 0, or -1 (nothing
// changed) when the text has no NUL within the memory or the body would
// pass the largest raw length.
int blobmsg_add_string_buffer(blob_buf_t* buf);
// Adds a named string holding the formatted text; nothing when it cannot.
void blobmsg_printf(blob_buf_t* buf, const char* name, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Typed fields, integers big-endian, strings with their NUL; 0 or -1.
int blobmsg_add_u32(blob_buf_t* buf, const char* name, uint32_t value);
int blobmsg_add_u64(blob_buf_t* buf, const char* name, uint64_t value);
int blobmsg_add_string(blob_buf_t* buf, const char* name, const char* text);

// ---- parsing -------------------------------------------------------------------

// True when the attribute is a well-formed named attribute: a name header
// within its payload, a name of at least one byte when name is set, a NUL
// after the name, type id 0-8, and value data fitting the type. An attribute
// without the named flag never passes with name set; without it, its whole
// payload (its value data) must fit the type.
bool blobmsg_check_attr(const blob_attr_t* attr, bool name);
// Picks the fields of a table payload (data, len) by policy name and type
// into tb[0..count). -1 when any entry was not found, else 0; the first
// well-formed of two equal names wins.
int blobmsg_parse(const blobmsg_policy_t* policy, int count, blob_attr_t** tb, const void* data, size_t len);
// The same walk; 0, or -1 at once when a candidate (type and name length
// matching an entry) is malformed. Entries not found stay NULL.
int blobmsg_parse_imp(const blobmsg_policy_t* policy, int count, blob_attr_t** tb, const void* data, size_t len);
// Picks attributes by position (type 0 fits all); 0, or -1 for a malformed one.
int blobmsg_parse_array(const blobmsg_policy_t* policy, int count, blob_attr_t** tb, const void* data,
                        size_t len);
// The value of a field that passed blobmsg_parse with that type (int32,
// int64, string).
uint32_t blobmsg_get_u32(const blob_attr_t* attr);
uint64_t blobmsg_get_u64(const blob_attr_t* attr);
const char* blobmsg_get_string(const blob_attr_t* attr);
// True for NULL, or for a well-formed array or table whose every element
// has the given type and is well formed (names required in a table).
bool blobmsg_check_array(const blob_attr_t* attr, int type);
