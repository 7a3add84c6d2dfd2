// Numbers from text: validating parsers, the general number scanner,
// version texts and the speed and count formatters.
#define LOG_TAG "pal"
#include "liblog/liblog.h"

#include "libpal/value/str_num.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "libpal/basic/pl_err.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/string/str_vector.h"

// Logs under the name of the public parser that was called.
#define NUM_LOG(level, func, ...) log2_printf(nullptr, (level), LOG_TAG, __FILE__, __LINE__, (func), __VA_ARGS__)

namespace {

constexpr size_t kParseArea = 4096;  // private copy of a validating parser
constexpr size_t kScanArea = 8192;   // private copy of the general scanner
constexpr size_t kTokenMax = 1023;   // longest number the scanner takes
constexpr int64_t kExpMax = 1000000; // binary exponents saturate here

// Strict copy of text into buf, trimmed; a text that does not fit (logged by
// the copy) leaves buf empty.
void copy_trimmed(char* buf, size_t size, const char* text) {
    if (str_safecopy(buf, size, text) != 0) buf[0] = '\0';
    str_trim(buf);
}

// Optional sign, then decimal digits; the value is accumulated towards its
// sign so that the type's minimum is reachable.
template <typename T>
T parse_signed(const char* text, const char* func) {
    if (!text) {
        NUM_LOG(LOG_WARN, func, "null str [%s]", "(null)");
        return 0;
    }
    char buf[kParseArea];
    copy_trimmed(buf, sizeof(buf), text);
    if (!buf[0]) {
        NUM_LOG(LOG_WARN, func, "null str [%s]", text);
        return 0;
    }
    const char* p = buf;
    const bool neg = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (!str_check_charset(p, STR_CHARSET_DIGIT)) {
        NUM_LOG(LOG_WARN, func, "illegal char [%s]", buf);
        return 0;
    }
    T v = 0;
    for (; *p; ++p) {
        const T d = static_cast<T>(*p - '0');
        const bool over = __builtin_mul_overflow(v, T{10}, &v) ||
                          (neg ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v));
        if (over) {
            NUM_LOG(LOG_ERR, func, "overflow [%s]", buf);
            pl_dump_stack();
            return 0;
        }
    }
    return v;
}

// Number of digits of the largest value of T in base: a non-zero digit at
// that position or beyond is over the limit on its own.
template <typename T>
constexpr unsigned digits_of_max(unsigned base) {
    unsigned n = 0;
    for (uint64_t m = std::numeric_limits<T>::max(); m; m /= base) ++n;
    return n;
}

template <typename T, unsigned Base>
T parse_unsigned(const char* s, const char* func) {
    PL_ASSERT(s!=NULL);
    char buf[kParseArea];
    copy_trimmed(buf, sizeof(buf), s);
    if (!str_check_charset(buf, Base == 16 ? STR_CHARSET_XDIGIT : STR_CHARSET_DIGIT)) {
        NUM_LOG(LOG_WARN, func, "illegal char [%s]", buf);
        return 0;
    }
    if (!buf[0]) {
        NUM_LOG(LOG_WARN, func, "null str [%s]", s);
        return 0;
    }
    if (Base == 16) str_tolower(buf);
    constexpr unsigned limit = digits_of_max<T>(Base);
    const size_t len = strlen(buf);
    for (size_t i = 0; i < len; ++i) {
        if (buf[i] != '0' && len - 1 - i >= limit) {
            NUM_LOG(LOG_ERR, func, "overlimit [%s]", buf);
            pl_dump_stack();
            return 0;
        }
    }
    uint64_t sum = 0;
    bool over = false;
    for (size_t i = 0; i < len && !over; ++i)
        over = __builtin_mul_overflow(sum, uint64_t{Base}, &sum) ||
               __builtin_add_overflow(sum, static_cast<uint64_t>(str_hex_value(buf[i])), &sum);
    if (over || sum > std::numeric_limits<T>::max()) {
        NUM_LOG(LOG_ERR, func, "overflow [%s]", buf);
        pl_dump_stack();
        return 0;
    }
    return static_cast<T>(sum);
}

value2_t number_error() {
    value2_t v{};
    v.type = VALUE_TYPE_U64;
    v.u64 = 0;
    return v;
}

value2_t number_double(double d) {
    value2_t v{};
    v.type = VALUE_TYPE_DOUBLE;
    v.d = d;
    return v;
}

// Value of a digit character in bases up to 16; 16 for anything else.
unsigned digit_value(char c) {
    const int v = str_hex_value(static_cast<unsigned char>(c));
    return v > 15 ? 16u : static_cast<unsigned>(v);
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }

// The token of the scanner: the characters of the number, at most kTokenMax.
struct token_t {
    std::string text;
    bool add(char c) {
        if (text.size() >= kTokenMax) return false;
        text.push_back(c);
        return true;
    }
};

// Mantissa of a binary floating-point literal. Digits that no longer fit in
// 64 bits are dropped: below the point they only scale the value (exponent),
// after it they are too small to count.
struct mantissa_t {
    uint64_t bits = 0;
    int64_t exp = 0;  // binary exponent of the lowest mantissa bit
    void push(unsigned digit, unsigned width, bool fraction) {
        if (bits >> (64 - width)) {
            if (!fraction) exp += width;
            return;
        }
        bits = bits << width | digit;
        if (fraction) exp -= width;
    }
};

int32_t type_of(uint64_t v) {
    const uint64_t hi = v >> 32;
    if (hi == 0) return v < 0x80000000u ? VALUE_TYPE_I32 : VALUE_TYPE_U32;
    return hi < 0x80000000u ? VALUE_TYPE_I64 : VALUE_TYPE_U64;
}

}  // namespace

int str_atoi(const char* text) { return parse_signed<int>(text, __func__); }
int64_t str_atoll(const char* text) { return parse_signed<int64_t>(text, __func__); }
uint64_t str_ato64u(const char* text) { return parse_unsigned<uint64_t, 10>(text, __func__); }
uint32_t str_ato32u(const char* text) { return parse_unsigned<uint32_t, 10>(text, __func__); }
uint16_t str_ato16u(const char* text) { return parse_unsigned<uint16_t, 10>(text, __func__); }
uint8_t str_ato8u(const char* text) { return parse_unsigned<uint8_t, 10>(text, __func__); }
uint64_t str_ato64x(const char* text) { return parse_unsigned<uint64_t, 16>(text, __func__); }
uint32_t str_ato32x(const char* text) { return parse_unsigned<uint32_t, 16>(text, __func__); }
uint16_t str_ato16x(const char* text) { return parse_unsigned<uint16_t, 16>(text, __func__); }
uint8_t str_ato8x(const char* text) { return parse_unsigned<uint8_t, 16>(text, __func__); }

value2_t str_parse_all_number_s(const char* text, int base, int log) {
    if (!text) return number_error();
    char buf[kScanArea];
    copy_trimmed(buf, sizeof(buf), text);
    return str_parse_all_number_imp(buf, base, log);
}

// A failure of the scan: logged when asked for, then the error result.
#define SCAN_FAIL(...)                                                                         \
    do {                                                                                       \
        if (log) {                                                                             \
            log2_printf(nullptr, LOG_ERR, LOG_TAG, __FILE__, __LINE__, __func__, __VA_ARGS__); \
            pl_dump_stack();                                                                   \
        }                                                                                      \
        return number_error();                                                                 \
    } while (0)

value2_t str_parse_all_number_imp(const char* text, int base, int log) {
    if (!text) return number_error();
    if (base == 0) {
        if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
            base = 16;
        else if (text[0] == '0' && (text[1] == 'b' || text[1] == 'B'))
            base = 2;
        else if (text[0] == '0')
            base = 8;
        else
            base = 10;
    }
    if (base < 2 || base > 16) return number_error();

    const char* p = text;
    const bool neg = *p == '-';
    if (neg) ++p;
    if (!*p) return number_error();

    token_t tok;
    bool decimal_float = *p == '.';
    if (!decimal_float) {
        // "0x" switches to base 16 and "0b" to base 2 whatever base was given;
        // in base 16 "0b" is two digits ("0bad" is a hex number).
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            p += 2;
        } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B') && base != 16) {
            base = 2;
            p += 2;
        }
        for (; digit_value(*p) < static_cast<unsigned>(base); ++p)
            if (!tok.add(*p)) SCAN_FAIL("[%s] number too long\n", text);
        decimal_float = base == 10 && (*p == '.' || *p == 'e' || *p == 'E');
    }

    if (decimal_float) {
        bool digits = !tok.text.empty();
        if (*p == '.') {
            if (!tok.add(*p++)) SCAN_FAIL("[%s] number too long\n", text);
            for (; is_dec(*p); ++p, digits = true)
                if (!tok.add(*p)) SCAN_FAIL("[%s] number too long\n", text);
        }
        if (!digits) return number_error();  // "." alone is no number
        if (*p == 'e' || *p == 'E') {
            if (!tok.add(*p++)) SCAN_FAIL("[%s] number too long\n", text);
            if ((*p == '+' || *p == '-') && !tok.add(*p++)) SCAN_FAIL("[%s] number too long\n", text);
            if (!is_dec(*p)) SCAN_FAIL("[%s] exponent digits\n", text);
            for (; is_dec(*p); ++p)
                if (!tok.add(*p)) SCAN_FAIL("[%s] number too long\n", text);
        }
        errno = 0;
        value2_t v = number_double(strtod(tok.text.c_str(), nullptr));
        if (neg) value2_minus(&v);
        return v;
    }

    if ((base == 16 || base == 2) && (*p == '.' || *p == 'p' || *p == 'P')) {
        const unsigned width = base == 16 ? 4 : 1;
        mantissa_t m;
        for (char c : tok.text) m.push(digit_value(c), width, false);
        if (*p == '.') {
            for (++p; *p && *p != 'p' && *p != 'P'; ++p) {
                const unsigned d = digit_value(*p);
                if (d >= static_cast<unsigned>(base)) SCAN_FAIL("[%s] invalid digit\n", text);
                if (!tok.add(*p)) SCAN_FAIL("[%s] number too long\n", text);
                m.push(d, width, true);
            }
        }
        if (*p != 'p' && *p != 'P') SCAN_FAIL("[%s] exponent\n", text);
        ++p;
        int64_t sign = 1;
        if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
        if (!is_dec(*p)) SCAN_FAIL("[%s] exponent digits\n", text);
        int64_t e = 0;
        for (; is_dec(*p); ++p)
            if (e < kExpMax) e = e * 10 + (*p - '0');
        value2_t v = number_double(std::ldexp(static_cast<double>(m.bits), static_cast<int>(sign * e + m.exp)));
        if (neg) value2_minus(&v);
        return v;
    }

    // Integer.
    if (tok.text.empty()) return number_error();
    const unsigned ibase = base == 10 && tok.text[0] == '0' ? 8u : static_cast<unsigned>(base);
    uint64_t acc = 0;
    bool over = false;
    for (char c : tok.text) {
        const unsigned d = digit_value(c);
        if (d >= ibase) SCAN_FAIL("[%s] invalid digit\n", text);
        over |= __builtin_mul_overflow(acc, uint64_t{ibase}, &acc);
        over |= __builtin_add_overflow(acc, uint64_t{d}, &acc);
    }
    if (over && log) {
        log_error("[%s] integer constant overflow", text);
        pl_dump_stack();
    }
    value2_t v{};
    v.type = type_of(acc);
    v.u64 = acc;

    // Suffixes U and L in any order and case.
    bool unsigned_suffix = false;
    int longs = 0;
    for (;; ++p) {
        if (*p == 'u' || *p == 'U') {
            if (unsigned_suffix) return number_error();
            unsigned_suffix = true;
            if (v.type == VALUE_TYPE_I32) v.type = VALUE_TYPE_U32;
            if (v.type == VALUE_TYPE_I64) v.type = VALUE_TYPE_U64;
        } else if (*p == 'l' || *p == 'L') {
            if (++longs == 3) return number_error();
            if (longs == 2 && v.type == VALUE_TYPE_I32) v.type = VALUE_TYPE_I64;
            if (longs == 2 && v.type == VALUE_TYPE_U32) v.type = VALUE_TYPE_U64;
        } else {
            break;
        }
    }

    if (neg) {
        // A negative number without "U" that does not fit a signed 32-bit
        // value is a signed 64-bit one: -3000000000 stays negative.
        if (v.type == VALUE_TYPE_U32 && !unsigned_suffix) v.type = VALUE_TYPE_I64;
        if (value2_minus(&v) == -2 && log) {
            log_error("overflow [%s]", text);
            pl_dump_stack();
        }
    }
    return v;
}

uint64_t str_to_u64(const char* text) {
    const value2_t v = str_parse_all_number_s(text, 10, 0);
    return value2_get_u64(&v);
}

int64_t str_to_i64(const char* text) {
    const value2_t v = str_parse_all_number_s(text, 10, 0);
    return value2_get_i64(&v);
}

double str_to_double(const char* text) {
    const value2_t v = str_parse_all_number_s(text, 10, 0);
    return value2_get_double(&v);
}

uint64_t str_hex_to_u64(const char* text) {
    const value2_t v = str_parse_all_number_s(text, 16, 0);
    return value2_get_u64(&v);
}

uint64_t str_version_to_u64(const char* text) {
    if (!text) return 0;
    str_vector_t parts;
    str_vector_init(&parts, 0);
    uint64_t r = 0;
    if (str_split(text, ".", &parts) == 0 && parts.count >= 1 && parts.count <= 4) {
        for (uint32_t i = 0; i < parts.count; ++i) {
            const int n = str_atoi(parts.items[i]);
            // A part outside its 16-bit field would spill into its neighbour.
            if (n < 0 || n > 0xffff || (i == 0 && n == 0)) {
                r = 0;
                break;
            }
            r |= static_cast<uint64_t>(n) << (48 - 16 * i);
        }
    }
    str_vector_destroy(&parts);
    return r;
}

int str_version_cmp(const char* a, const char* b) {
    const uint64_t va = str_version_to_u64(a);
    const uint64_t vb = str_version_to_u64(b);
    return va > vb ? 1 : va < vb ? -1 : 0;
}

char* str_speed_buf(double bytes_per_sec, char* buf, size_t size) {
    const double x = bytes_per_sec;
    if (x > 1073741824.0)
        str_sprintf_s(buf, size, "%0.3fGB/S", x / 1073741824.0);
    else if (x > 1048576.0)
        str_sprintf_s(buf, size, "%0.2fMB/S", x / 1048576.0);
    else if (x > 1024.0)
        str_sprintf_s(buf, size, "%0.1fKB/S", x / 1024.0);
    else
        str_sprintf_s(buf, size, "%0.0fB/S", x);
    return buf;
}

char* str_count_buf(uint64_t count, char* buf, size_t size) {
    const double n = static_cast<double>(count);
    if (count < 1000)
        str_sprintf_s(buf, size, "%d B", static_cast<int>(count));
    else if (count < 10000)
        str_sprintf_s(buf, size, "%0.2f Q", n / 1000);
    else if (count <= 99999999)
        str_sprintf_s(buf, size, "%0.2f W", n / 10000);
    else
        str_sprintf_s(buf, size, "%0.2f Y", n / 100000000);
    return buf;
}
