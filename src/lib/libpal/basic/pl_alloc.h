// Allocation layer of the platform: every block handed across an interface
// comes from these functions and goes back through os_free.
#pragma once

#include <cstdarg>
#include <cstddef>

// Replaceable allocation hooks.
typedef void* (*pl_malloc_fn)(size_t size);
typedef void* (*pl_realloc_fn)(void* block, size_t size);
typedef void (*pl_free_fn)(void* block);

// Allocator of os_vasprintf_imp, called as fn(ctx, size) (a pool allocator
// receives its pool as ctx).
typedef void* (*pl_alloc_ctx_fn)(void* ctx, size_t size);

void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f);

// A failure gives NULL and leaves errno ENOMEM, whichever hook refused.
void* os_malloc(size_t size);
void* os_malloc0(size_t size);
void* os_calloc(size_t count, size_t size);
void* os_realloc(void* block, size_t size);
void* os_realloc0(void* block, size_t size);
void* os_realloc_clear(void* block, size_t old_size, size_t new_size);
void os_free(void* block);

void* os_memdup(const void* src, size_t len);
char* os_strdup(const char* text);
size_t os_strnlen(const char* text, size_t n);
char* os_strndup(const char* text, size_t n);
char* os_strdup_empty();

int os_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int os_vasprintf_imp(char** out, const char* fmt, va_list ap, pl_alloc_ctx_fn allocator, void* ctx)
    __attribute__((format(printf, 2, 0)));
int os_vasprintf(char** out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int os_asprintf(char** out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void* os_malloc_align(size_t size, size_t align);
void* os_malloc_align0(size_t size, size_t align);
void os_free_align(void* p);
// The block an aligned block lives in (what os_free_align frees; NULL for
// NULL): the block to name where its owner changes (mem_acct_adopt).
void* os_align_block(void* p);

// These end the process (crit log, exit status 1) instead of failing.
void* safe_malloc(size_t size);
void* safe_calloc(size_t count, size_t size);
void* safe_realloc(void* block, size_t size);
char* safe_strdup(const char* text);
int safe_vasprintf(char** out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int safe_asprintf(char** out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
