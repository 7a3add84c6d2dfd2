/*
 * Last-in, first-out array of string pointers; bit PL_MODE_COPY_KEY of mode decides whether push
 * stores a copy or the caller's own pointer. Init sets the fields that push, pop and destroy rely
 * on, so it must run first.
 */
#include "libpal/string/str_stack.h"

#include <cstring>

#include "libpal/basic/pl_alloc.h"

namespace {

constexpr uint32_t kFirstAlloc = 64;

bool owns(const str_stack_t* s) { return (s->mode & PL_MODE_COPY_KEY) != 0; }

}  // namespace

int str_stack_init(str_stack_t* s, pl_mode_t mode) {
    s->count = 0;
    s->alloc = 0;
    s->mode = mode;
    s->items = static_cast<char**>(os_calloc(kFirstAlloc, sizeof(char*)));
    if (!s->items) return -1;
    s->alloc = kFirstAlloc;
    return 0;
}

int str_stack_push(str_stack_t* s, const char* str) {
    if (s->count >= s->alloc) {
        // Widened to 64 bits so that doubling 2^31 gives 2^32 and is refused, not wrapped to 0.
        uint64_t na = s->alloc ? uint64_t{s->alloc} * 2 : kFirstAlloc;
        if (na > UINT32_MAX) return -1;
        void* p = os_realloc_clear(s->items, size_t{s->alloc} * sizeof(char*), static_cast<size_t>(na) * sizeof(char*));
        if (!p) return -1;
        s->items = static_cast<char**>(p);
        s->alloc = static_cast<uint32_t>(na);
    }
    char* item = owns(s) ? os_strdup(str) : const_cast<char*>(str);
    // A null item is an error only when str was not null.
    if (!item && str) return -1;
    s->items[s->count++] = item;
    return 0;
}

char* str_stack_pop(str_stack_t* s) {
    if (s->count == 0) return nullptr;
    char* top = s->items[--s->count];
    // Popped strings lie beyond count, so destroy leaves them alone.
    s->items[s->count] = nullptr;
    return top;
}

void str_stack_destroy(str_stack_t* s) {
    if (owns(s))
        for (uint32_t i = 0; i < s->count; i++) os_free(s->items[i]);
    os_free(s->items);
    s->items = nullptr;
    s->count = 0;
    s->alloc = 0;
}
