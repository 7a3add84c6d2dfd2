// Growable text buffer and the ring of latest whole lines.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Growable text, always NUL-terminated; everything behind the text up to
// alloc is zero after growth.
struct str_buf_t {
    char* data;
    uint32_t len;    // bytes in use, without the NUL
    uint32_t alloc;  // bytes allocated
};

str_buf_t* str_buf_new();
void str_buf_free(str_buf_t* b);
void str_buf_free_wipe(str_buf_t* b);
char* str_buf_detach(str_buf_t* b);
char* str_buf_detach_cstr(str_buf_t* b);
void str_buf_clear(str_buf_t* b);
const char* str_buf_cstr(const str_buf_t* b);
int str_buf_append(str_buf_t* b, const void* p, size_t n);
int str_buf_append_str(str_buf_t* b, const char* s);
int str_buf_append_chr(str_buf_t* b, char c);
int str_buf_append_chr_once(str_buf_t* b, char c);
int str_buf_vprintf(str_buf_t* b, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int str_buf_printf(str_buf_t* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void str_buf_del_last(str_buf_t* b);
void str_buf_del_tail(str_buf_t* b, size_t n);
// Replaces every occurrence of from by to; 0, or -1 when the new text cannot
// be built (the buffer is then unchanged).
int str_buf_relace(str_buf_t* b, const char* from, const char* to);

// Latest whole LF-separated lines in a caller buffer; the text is always
// NUL-terminated.
struct str_line_ring_t {
    char* buffer;
    uint32_t size;  // capacity in bytes
    uint32_t used;  // bytes of text held, without the NUL
};

void str_line_ring_init(str_line_ring_t* r, char* buffer, uint32_t size);
void str_line_ring_add(str_line_ring_t* r, const char* text);
