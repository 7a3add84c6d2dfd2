// Bounded text functions: copy, append and formatted print into buffers that
// travel with their size. Strict forms refuse a text that does not fit (the
// overflow is logged with a stack dump and the destination emptied); silent
// forms cut the text at the buffer's last byte.
#define LOG_TAG "pal"
#include "liblog/liblog.h"

#include "libpal/string/str_safe.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"

// Preconditions shared by the functions below; the condition texts are part
// of the fatal message.
#define STR_CHECK_DEST() PL_VALIDATE((dest) != NULL && (size) > 0)
#define STR_CHECK_SRC()                 \
    do {                                \
        if (src == NULL) dest[0] = '\0'; \
        PL_VALIDATE((src) != NULL);     \
    } while (0)

namespace {

constexpr size_t kHeadSize = 32;

// Strict overflow: log size, need and the head of the source (at most
// src_max bytes of it are read), dump the stack, empty dest.
int report_overflow(char* dest, size_t size, size_t need, const char* src, size_t src_max) {
    char head[kHeadSize];
    str_get_head(src, head, std::min(src_max, kHeadSize - 1) + 1);
    log_error("buf_size=%zu need_size=%zu head=[%s]\n", size, need, head);
    pl_dump_stack();
    dest[0] = '\0';
    errno = ERANGE;
    return ERANGE;
}

// Copy of the whole text src into dest. *len gets the length of the text
// left in dest.
int copy_text(char* dest, size_t size, const char* src, int strict, size_t* len) {
    for (size_t i = 0; i < size; ++i) {
        if ((dest[i] = src[i]) == '\0') {
            *len = i;
            return 0;
        }
    }
    if (!strict) {
        dest[size - 1] = '\0';
        *len = size - 1;
        return 0;
    }
    *len = 0;
    return report_overflow(dest, size, strlen(src) + 1, src, SIZE_MAX);
}

// Copy of exactly n bytes of src (NULs included) into dest, terminated.
int copy_bytes(char* dest, size_t size, const char* src, size_t n, int strict) {
    size_t i = 0;
    for (; i < n && i < size; ++i) dest[i] = src[i];
    if (i == n && i < size) {
        dest[i] = '\0';
        return 0;
    }
    if (!strict) {
        dest[size - 1] = '\0';
        return 0;
    }
    return report_overflow(dest, size, n + 1, src, n);
}

}  // namespace

char* str_get_head(const char* info, char* buf, size_t blen) {
    PL_ASSERT(info!=NULL);
    PL_ASSERT(buf!=NULL);
    PL_ASSERT(blen>0);
    size_t w = 0;
    for (size_t i = 0; i + 1 < blen && info[i] != '\0'; ++i) {
        if (info[i] != '\r' && info[i] != '\n') buf[w++] = info[i];
    }
    buf[w] = '\0';
    return buf;
}

int str_safecopy_imp(char* dest, size_t size, const char* src, long n, int strict) {
    if (src == dest) return 0;
    STR_CHECK_DEST();
    STR_CHECK_SRC();
    if (n < 0) {
        size_t len;
        return copy_text(dest, size, src, strict, &len);
    }
    return copy_bytes(dest, size, src, static_cast<size_t>(n), strict);
}

int str_safecat_imp(char* dest, size_t size, const char* src, long n, int strict) {
    STR_CHECK_DEST();
    STR_CHECK_SRC();
    const size_t len = strnlen(dest, size);
    if (len == size) {
        dest[0] = '\0';
        PL_VALIDATE(("String is not null terminated" && 0));
    }
    char* d = dest + len;
    const size_t room = size - len;

    if (n < 0) {
        for (size_t i = 0; i < room; ++i) {
            if ((d[i] = src[i]) == '\0') return 0;
        }
        if (!strict) {
            dest[size - 1] = '\0';
            return 0;
        }
        return report_overflow(dest, size, len + strlen(src) + 1, src, SIZE_MAX);
    }

    const size_t cnt = static_cast<size_t>(n);
    size_t i = 0;
    for (; i < cnt && room - i >= 2; ++i) d[i] = src[i];
    d[i] = '\0';
    if (i == cnt || !strict) return 0;
    return report_overflow(dest, size, len + cnt + 1, src, cnt);
}

int str_safecopy(char* dest, size_t size, const char* src) {
    return str_safecopy_imp(dest, size, src, -1, 1);
}

int str_safecopy_trunc(char* dest, size_t size, const char* src) {
    return str_safecopy_imp(dest, size, src, -1, 0);
}

int str_safecopy_n(char* dest, size_t size, const char* src, size_t n) {
    return str_safecopy_imp(dest, size, src, static_cast<long>(n), 1);
}

size_t str_safecopy_len(char* dest, const char* src, size_t size) {
    if (src == dest) return dest == NULL ? 0 : strnlen(dest, size);
    STR_CHECK_DEST();
    STR_CHECK_SRC();
    size_t len;
    copy_text(dest, size, src, 0, &len);
    return len;
}

int str_safecat(char* dest, size_t size, const char* src) {
    return str_safecat_imp(dest, size, src, -1, 1);
}

int str_safecat_trunc(char* dest, size_t size, const char* src) {
    return str_safecat_imp(dest, size, src, -1, 0);
}

int str_safecat_n(char* dest, size_t size, const char* src, size_t n) {
    return str_safecat_imp(dest, size, src, static_cast<long>(n), 1);
}

int str_safecat_chr(char* dest, size_t size, char c) {
    return str_safecat_imp(dest, size, &c, 1, 1);
}

int str_vsprintf_s_imp(char* dest, size_t size, const char* fmt, va_list ap, int strict) {
    // The print writes dest[0] even when nothing fits, so an empty buffer is
    // refused like in the named forms.
    STR_CHECK_DEST();
    const int r = os_vsnprintf(dest, size, fmt, ap);
    if (r < 0) {
        const int eno = errno;
        char etext[128];
        dest[0] = '\0';
        log_error("buf_size=%zu fmt=[%s] eno=[%d] [%s]\n", size, fmt, eno,
                  strerror_r(eno, etext, sizeof(etext)));
        pl_dump_stack();
        return r;
    }
    if (static_cast<size_t>(r) < size) return r;
    if (strict) {
        dest[0] = '\0';
        log_error("buf_size=%zu need_size=%zu fmt=[%s]\n", size, static_cast<size_t>(r) + 1, fmt);
        pl_dump_stack();
        return r;
    }
    dest[size - 1] = '\0';
    return static_cast<int>(size - 1);
}

int str_vsprintf_s(char* dest, size_t size, const char* fmt, va_list ap) {
    return str_vsprintf_s_imp(dest, size, fmt, ap, 1);
}

int str_vsprintf_s2(char* dest, size_t size, const char* fmt, va_list ap) {
    return str_vsprintf_s_imp(dest, size, fmt, ap, 0);
}

int str_sprintf_s(char* dest, size_t size, const char* fmt, ...) {
    STR_CHECK_DEST();
    va_list ap;
    va_start(ap, fmt);
    const int r = str_vsprintf_s_imp(dest, size, fmt, ap, 1);
    va_end(ap);
    return r;
}

int str_sprintf_s2(char* dest, size_t size, const char* fmt, ...) {
    STR_CHECK_DEST();
    va_list ap;
    va_start(ap, fmt);
    const int r = str_vsprintf_s_imp(dest, size, fmt, ap, 0);
    va_end(ap);
    return r;
}

int strcat_vprintf(char* dest, size_t size, const char* fmt, va_list ap, int strict) {
    // Bounded search: a text that already fills the buffer is not read past
    // its size.
    const size_t pos = strnlen(dest, size);
    if (pos >= size) return -1;
    const size_t room = size - pos;
    const int r = str_vsprintf_s_imp(dest + pos, room, fmt, ap, strict);
    if (r >= 0 && static_cast<size_t>(r) < room) return static_cast<int>(pos + r);
    return -1;
}

int strcat_printf(char* dest, size_t size, const char* fmt, ...) {
    STR_CHECK_DEST();
    va_list ap;
    va_start(ap, fmt);
    const int r = strcat_vprintf(dest, size, fmt, ap, 1);
    va_end(ap);
    return r;
}

int strcat_printf2(char* dest, size_t size, const char* fmt, ...) {
    STR_CHECK_DEST();
    va_list ap;
    va_start(ap, fmt);
    const int r = strcat_vprintf(dest, size, fmt, ap, 0);
    va_end(ap);
    return r;
}
