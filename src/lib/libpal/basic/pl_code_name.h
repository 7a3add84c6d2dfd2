// {code, name} tables: names of the codes of many modules for log lines,
// status texts and dumps, and the lookups in both directions.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_code_name_t {
    int32_t code;
    const char* name;  // may be NULL in tables filled later
};

// Name of a code; never NULL: a miss gives "unkown(%d)" in a per-thread
// buffer that stays valid until the thread's next miss.
const char* pl_code_name_imp(int32_t code, const pl_code_name_t* table, size_t count, int sorted);
const char* pl_code_name(int32_t code, const pl_code_name_t* table, size_t count);
// Binary search: the table must be sorted by code (pl_code_name_sort).
const char* pl_code_name_sorted(int32_t code, const pl_code_name_t* table, size_t count);
void pl_code_name_sort(pl_code_name_t* table, size_t count);
int pl_code_name_set(int32_t code, pl_code_name_t* table, size_t count, const char* name);
int pl_name_code(const char* name, const pl_code_name_t* table, size_t count);
int pl_name_ptr_code(const char* name, const pl_code_name_t* table, size_t count);

// Operating systems and processor families of binary-record headers.
extern const pl_code_name_t g_os_id_names[];
extern const size_t g_os_id_count;
extern const pl_code_name_t g_arch_id_names[];
extern const size_t g_arch_id_count;

#define PL_COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))
