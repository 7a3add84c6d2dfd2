/*
 * Looks up names by code and codes by name in caller-supplied tables, and defines two such tables.
 * A lookup by code first tries the row whose index equals the code, then searches, by halves in
 * sorted mode and row by row otherwise. Nothing here locks, so sorting or renaming must not
 * overlap with lookups on other threads.
 */
#include "libpal/basic/pl_code_name.h"

#include <cstring>

#include "libpal/basic/pl_sort.h"
#include "libpal/string/str_safe.h"

namespace {

int cmp_code(const void* a, const void* b) {
    int32_t x = static_cast<const pl_code_name_t*>(a)->code;
    int32_t y = static_cast<const pl_code_name_t*>(b)->code;
    // A plain x - y could overflow, e.g. INT32_MIN against 1.
    return (x > y) - (x < y);
}

// Find comparator: the code travels by value in the key pointer.
int cmp2_code(const void* key, const void* elem) {
    // Undoes the widening in pl_code_name_imp: -5 travels sign-extended and is cut back to -5. The
    // key must not be dereferenced.
    int32_t x = static_cast<int32_t>(reinterpret_cast<intptr_t>(key));
    int32_t y = static_cast<const pl_code_name_t*>(elem)->code;
    return (x > y) - (x < y);
}

}  // namespace

const char* pl_code_name_imp(int32_t code, const pl_code_name_t* table, size_t count, int sorted) {
    // The range checks come first, so a negative or too large code does not index the table.
    if (code >= 0 && static_cast<size_t>(code) < count && table[code].code == code) return table[code].name;
    ssize_t i = -1;
    if (sorted) {
        i = pl_bsearch(reinterpret_cast<const void*>(static_cast<intptr_t>(code)), table, count, sizeof *table,
                       cmp2_code);
    } else {
        for (size_t k = 0; k < count; k++)
            if (table[k].code == code) {
                i = static_cast<ssize_t>(k);
                break;
            }
    }
    if (i >= 0) return table[i].name;
    // One buffer per thread, so that two threads missing at once keep
    // their own text.
    thread_local char miss[32];
    str_sprintf_s(miss, sizeof miss, "unkown(%d)", code);
    return miss;
}

const char* pl_code_name(int32_t code, const pl_code_name_t* table, size_t count) {
    return pl_code_name_imp(code, table, count, 0);
}

const char* pl_code_name_sorted(int32_t code, const pl_code_name_t* table, size_t count) {
    return pl_code_name_imp(code, table, count, 1);
}

void pl_code_name_sort(pl_code_name_t* table, size_t count) { pl_qsort(table, count, sizeof *table, cmp_code); }

// Picks the same row as pl_code_name, even with duplicate codes. Only the pointer is stored, so
// the text must outlive its use.
int pl_code_name_set(int32_t code, pl_code_name_t* table, size_t count, const char* name) {
    if (code >= 0 && static_cast<size_t>(code) < count && table[code].code == code) {
        table[code].name = name;
        return 0;
    }
    for (size_t k = 0; k < count; k++)
        if (table[k].code == code) {
            table[k].name = name;
            return 0;
        }
    return -1;
}

int pl_name_code(const char* name, const pl_code_name_t* table, size_t count) {
    for (size_t k = 0; k < count; k++)
        if (table[k].name && name && strcmp(table[k].name, name) == 0) return table[k].code;
    return -1;
}

// Compares addresses, not text: an equal string stored elsewhere misses, and NULL finds the first
// row without a name.
int pl_name_ptr_code(const char* name, const pl_code_name_t* table, size_t count) {
    for (size_t k = 0; k < count; k++)
        if (table[k].name == name) return table[k].code;
    return -1;
}

// Codes start at 1, so code 2 meets 3 in row 2 and the scan then finds "linux" in row 1.
const pl_code_name_t g_os_id_names[] = {
    {1, "windows"}, {2, "linux"}, {3, "macosx"}, {4, "iphone"}, {5, "freebsd"},
};
const size_t g_os_id_count = PL_COUNT_OF(g_os_id_names);

const pl_code_name_t g_arch_id_names[] = {
    {1, "x86"},  {2, "x64"},          {10, "arm64"},       {12, "armv4tl"},
    {20, "mips"}, {24, "loongarch32"}, {25, "loongarch64"}, {27, "s390x"},
};
const size_t g_arch_id_count = PL_COUNT_OF(g_arch_id_names);
