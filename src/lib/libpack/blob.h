// Blob attributes: the type-length-value encoding of every RPC body, the
// growable buffer in which a body is built, and the plain (unnamed) parse.
//
// An attribute is a 32-bit big-endian header word (bit 31 named flag, bits
// 24-30 type id, bits 0-23 raw length = 4 + payload length), its payload and
// zero pad bytes up to a multiple of 4. Attributes inside a parent follow
// each other at their padded lengths. The same bytes serve on the wire and
// in memory; header words are read and written byte by byte, so no alignment
// is assumed.
#pragma once

#include <cstddef>
#include <cstdint>

// An attribute is addressed by a pointer to its first byte.
struct blob_attr_t {
    uint8_t id_len[4];
};

enum : uint32_t {
    BLOB_ATTR_NAMED = 0x80000000u,   // named flag of the header word
    BLOB_ATTR_ID_MASK = 0x7f000000u,
    BLOB_ATTR_ID_SHIFT = 24,
    BLOB_ATTR_LEN_MASK = 0x00ffffffu,
    BLOB_ATTR_MAX_LEN = 0x00ffffffu,  // largest raw length of any attribute
    BLOB_COOKIE_BIAS = 0x01234567u,   // added to a head's offset to make a nest cookie
};

// Plain payload types of blob_check_type and blob_parse.
enum : int {
    BLOB_ATTR_UNSPEC = 0,
    BLOB_ATTR_NESTED = 1,
    BLOB_ATTR_BINARY = 2,
    BLOB_ATTR_STRING = 3,
    BLOB_ATTR_INT8 = 4,
    BLOB_ATTR_INT16 = 5,
    BLOB_ATTR_INT32 = 6,
    BLOB_ATTR_INT64 = 7,
    BLOB_ATTR_LAST = 8,  // this and above: invalid, or "no check" in blob_attr_info_t
};

// ---- reading an attribute ----------------------------------------------------

uint32_t blob_id_len(const blob_attr_t* attr);  // the header word
bool blob_is_named(const blob_attr_t* attr);
uint32_t blob_id(const blob_attr_t* attr);       // bits 24-30
uint32_t blob_raw_len(const blob_attr_t* attr);  // bits 0-23
// Raw length - 4; negative for a raw length below 4 (never past a walk).
int32_t blob_len(const blob_attr_t* attr);
uint32_t blob_pad_len(const blob_attr_t* attr);  // raw length rounded up to 4
void* blob_data(const blob_attr_t* attr);         // the payload, right after the header
// The attribute after this one (at its padded length).
blob_attr_t* blob_next(const blob_attr_t* attr);
// Sets bits 0-23 of the header word, keeping the flag and the id.
void blob_set_raw_len(blob_attr_t* attr, uint32_t len);
// Writes zeros from the end of the raw length to the padded length.
void blob_fill_pad(blob_attr_t* attr);

// Walk of a sequence of attributes, bounded by the bytes given: each step
// gives the next attribute whose header lies within the bytes left, whose
// raw length is at least 4 and whose padded length fits what is left; the
// walk ends silently at the first one that breaks these bounds.
struct blob_walk_t {
    const uint8_t* pos;
    size_t left;
};
void blob_walk_init(blob_walk_t* walk, const void* data, size_t len);
// The next attribute, or NULL at the end.
blob_attr_t* blob_walk_next(blob_walk_t* walk);

// ---- building ------------------------------------------------------------------

struct blob_buf_t;
// Growth function: makes room for at least `missing` more bytes; true on
// success (buf and buflen updated).
typedef bool (*blob_grow_fn)(blob_buf_t* buf, size_t missing);

// Owned by its user and zero-filled before first use.
struct blob_buf_t {
    blob_attr_t* head;  // the attribute now being filled: the root or the innermost open nest
    blob_grow_fn grow;  // set to the default by blob_buf_init when empty
    size_t buflen;      // bytes of memory held
    void* buf;          // from os_realloc; the root starts at its first byte
};

// Sets the default growth when none is set, restarts at the first byte of
// the memory already held (kept, not cleared) and writes a root of the
// given id with raw length 4. 0, or -1 when memory could not be had.
int blob_buf_init(blob_buf_t* buf, int id);
// Releases the memory; buflen becomes 0.
void blob_buf_free(blob_buf_t* buf);
// Grows the memory by at least `missing` bytes through the buffer's growth
// function and moves the head with it; false (nothing changed) on failure.
bool blob_buf_grow(blob_buf_t* buf, size_t missing);

// Every adding operation appends at the end of the head and counts the new
// attribute's padded length in the head. It fails (NULL, -1 or 0 as stated),
// leaving the buffer as it was, when memory cannot be had or when the body
// would grow past the largest raw length (0xFFFFFF) of its root.

// An unnamed attribute with room for the payload (not cleared); NULL on failure.
blob_attr_t* blob_new(blob_buf_t* buf, int id, size_t payload_len);
// blob_new and a copy of the data (nothing copied for NULL data).
blob_attr_t* blob_put(blob_buf_t* buf, int id, const void* data, size_t len);
// A copy of a ready attribute of len bytes (at least 4); the head grows by
// len padded to 4. NULL for a shorter length or no data.
blob_attr_t* blob_put_raw(blob_buf_t* buf, const void* attr, size_t len);
// Appends an empty attribute and makes it the head. Returns the cookie of
// the previous head (never 0), or 0 when nothing could be appended.
uintptr_t blob_nest_start(blob_buf_t* buf, int id);
// Closes the head opened with the cookie: the parent counts the closed
// attribute whole and becomes the head again. 0, or -1 for a cookie that
// names no open parent or a parent that would pass the largest raw length
// (nothing changed).
int blob_nest_end(blob_buf_t* buf, uintptr_t cookie);

// ---- plain parse -------------------------------------------------------------

// Per plain type id: type to check (BLOB_ATTR_LAST or more: none), minimum
// and maximum payload length (0: none), validation function (may be NULL).
struct blob_attr_info_t {
    unsigned int type = BLOB_ATTR_LAST;
    unsigned int minlen = 0;
    unsigned int maxlen = 0;
    bool (*validate)(const blob_attr_info_t* info, const blob_attr_t* attr) = nullptr;
};

// True when len bytes of payload fit the plain type: minimum lengths 0, 0,
// 0, 1, 1, 2, 4, 8; the integer types exactly their width, the string type
// ending in a NUL; type 8 and above are invalid.
bool blob_check_type(const void* data, size_t len, int type);
// Clears data[0..max), walks the payload of the nested attribute and stores
// each attribute under its id (ids of max and above skipped; with info,
// attributes failing their description skipped; a later one replaces an
// earlier one). Returns the number of distinct ids found.
int blob_parse(const blob_attr_t* attr, blob_attr_t** data, const blob_attr_info_t* info, int max);

// True when both are NULL, or both have the same padded length and equal
// bytes over it.
bool blob_attr_equal(const blob_attr_t* a1, const blob_attr_t* a2);
// A copy of the attribute's padded length (os_malloc); NULL on failure.
blob_attr_t* blob_memdup(const blob_attr_t* attr);
