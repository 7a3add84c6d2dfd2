// Stack of strings; with PL_MODE_COPY_KEY (0x1) the stack holds its own
// copies, which pop hands to the caller (release with os_free).
#pragma once

#include <cstdint>

#include "libpal/basic/pl_mode.h"

struct str_stack_t {
    char** items;
    uint32_t count;
    uint32_t alloc;  // 64 at start, doubled when full
    pl_mode_t mode;
};

// Capacity 64, zeroed item array; 0, or -1 when it cannot be allocated.
int str_stack_init(str_stack_t* s, pl_mode_t mode);
// 0, or -1 when growth or the copy fails (the stack is unchanged).
int str_stack_push(str_stack_t* s, const char* str);
// The top string, NULL when empty.
char* str_stack_pop(str_stack_t* s);
// Frees owned strings and the item array.
void str_stack_destroy(str_stack_t* s);
