// Typed values: a value-type code (VALUE_TYPE_* of pl_sort.h) and a 64-bit
// value. The number scanner returns them and settable variables keep their
// storage in them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_sort.h"

struct value2_t {
    int32_t type;  // VALUE_TYPE_I32, _U32, _I64, _U64, _DOUBLE, _INT or _PINT
    union {        // 32-bit types use the first 4 bytes
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        double d;
        int* pint;  // VALUE_TYPE_PINT: the int the value lives in
    };
};

// VALUE_TYPE_INT: the value = str_atoi(text); VALUE_TYPE_PINT: the
// pointed-to int = str_atoi(text). 0, or -1 for other types (logged).
int value2_set_str(value2_t* v, const char* text);
// VALUE_TYPE_INT and _PINT: the int printed with "%d". 0, or -1 for other
// types or a buffer that is too small (logged).
int value2_get_str(const value2_t* v, char* buf, size_t size);

// Numeric types converted (32-bit signed sign-extended, unsigned
// zero-extended, double truncated); other types are logged with a stack
// dump and give all ones (u64, i64) or 0.0.
uint64_t value2_get_u64(const value2_t* v);
int64_t value2_get_i64(const value2_t* v);
double value2_get_double(const value2_t* v);

// Negates in place. Signed types and double: -2 when the value was already
// negative (left negated all the same), else 0. Unsigned types: negated
// modulo their width, 0. Other types: -1 (logged).
int value2_minus(value2_t* v);
