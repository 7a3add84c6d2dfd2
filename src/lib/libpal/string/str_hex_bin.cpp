// Byte buffers as hexadecimal text and back.
#include "libpal/string/str_hex_bin.h"

#include <array>
#include <cctype>

#include "libpal/value/str_num.h"

namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// Built at compile time, so concurrent first calls need no initialisation.
constexpr std::array<int8_t, 256> make_digit_table() {
    std::array<int8_t, 256> t{};
    // Zero is a valid digit value, so the entries start at -1 to mark characters that are not
    // digits.
    for (auto& v : t) v = -1;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
    return t;
}

constexpr std::array<int8_t, 256> kDigit = make_digit_table();

// The cast keeps the index within 0 to 255 where char is signed and a byte above 127 would be
// negative.
inline int digit(char c) { return kDigit[static_cast<unsigned char>(c)]; }

// The byte of two hex digits, -1 when either is not one.
inline int pair_value(const char* p) {
    const int hi = digit(p[0]);
    const int lo = digit(p[1]);
    return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

inline bool is_skipped(char c) { return c == ' ' || c == '-' || c == '.' || c == ':' || c == '_'; }

inline bool is_xdigit(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

int str_bin_to_hex(const void* bytes, size_t n, char* out, size_t size) {
    if (!out) return 0;
    // The limit on n is tested before the size, so that 2 * n + 1 cannot wrap round and pass as
    // small.
    if ((n > 0 && !bytes) || n > (SIZE_MAX - 1) / 2 || size < 2 * n + 1) {
        if (size > 0) out[0] = '\0';
        return 0;
    }
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kHexLower[p[i] >> 4];
        out[2 * i + 1] = kHexLower[p[i] & 0xF];
    }
    out[2 * n] = '\0';
    return 1;
}

int str_bin_to_hex_colons(const void* bytes, size_t n, char* out, size_t size) {
    if (!out) return 0;
    // 3 * n bytes are enough with the NUL, because the last pair needs no colon: two bytes give
    // "AB:0C", 5 characters plus the terminator.
    if (n == 0 || !bytes || n > SIZE_MAX / 3 || size < 3 * n) {
        if (size > 0) out[0] = '\0';
        return 0;
    }
    constexpr char kHexUpper[] = "0123456789ABCDEF";
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < n; ++i) {
        out[3 * i] = kHexUpper[p[i] >> 4];
        out[3 * i + 1] = kHexUpper[p[i] & 0xF];
        out[3 * i + 2] = ':';
    }
    // Overwrites the colon the loop put after the last pair.
    out[3 * n - 1] = '\0';
    return 1;
}

// Works digit by digit rather than in pairs, so a colon may even split a pair: "A:B" gives 0xAB.
int str_hex_to_bin_colons(const char* text, void* out, size_t n) {
    if (!text || !out) return 0;
    unsigned char* o = static_cast<unsigned char*>(out);
    size_t digits = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == ':') continue;
        const int v = digit(*p);
        // The digit limit is checked before writing, which keeps digits / 2 below n.
        if (v < 0 || digits >= 2 * n) return 0;
        // An even digit sets the whole byte, clearing what out held before, and the odd one fills
        // in the low nibble.
        o[digits / 2] = static_cast<unsigned char>(digits % 2 ? (o[digits / 2] | v) : (v << 4));
        ++digits;
    }
    return digits == 2 * n ? 1 : 0;
}

int str_hex_to_bin(const char* text, size_t len, void* out, size_t out_size, size_t* count) {
    if (!text || !out) return 0;
    unsigned char* o = static_cast<unsigned char*>(out);
    size_t n = 0;
    // i grows by two only when at least two characters remain, so it never exceeds len and the
    // unsigned subtraction cannot wrap.
    for (size_t i = 0; len - i >= 2; i += 2) {
        if (n >= out_size) return 0;
        const int v = pair_value(text + i);
        if (v < 0) return 0;
        o[n++] = static_cast<unsigned char>(v);
    }
    // Reached for an odd length too: "ABC" stores one byte, sets *count to 1 and still returns 0.
    // The early failures leave *count unset.
    if (count) *count = n;
    return len % 2 == 0 ? 1 : 0;
}

long str_hex_to_bin_skip(const char* text, size_t len, void* out, size_t out_size) {
    // An early refusal based on three characters per byte: "AB:0C" has 5 / 3 = 1, so out_size must
    // be at least 2. Unseparated pairs need more room than this, so the loop checks out_size
    // again.
    if (!text || !out || len < 2 || len / 3 >= out_size) return -1;
    unsigned char* o = static_cast<unsigned char*>(out);
    size_t n = 0;
    size_t i = 0;
    for (;;) {
        while (i < len && is_skipped(text[i])) ++i;
        // Ends the loop at the end of the text or at a single leftover character, which is not
        // examined.
        if (len - i < 2) break;
        const int v = pair_value(text + i);
        if (v < 0 || n >= out_size) return -1;
        o[n++] = static_cast<unsigned char>(v);
        i += 2;
    }
    return static_cast<long>(n);
}

int str_hex_to_bin_sep(const char* text, char sep, void* out) {
    if (!text || !out) return 0;
    unsigned char* o = static_cast<unsigned char*>(out);
    const char* p = text;
    while (*p) {
        // p[1] is read only after p[0] was found to be a digit (not the end).
        if (!is_xdigit(p[0]) || !is_xdigit(p[1])) return 1;
        const char pair[3] = {p[0], p[1], '\0'};
        *o++ = str_ato8x(pair);
        p += 2;
        if (sep && *p) {
            // Tested only when text follows the pair, so the last pair needs no separator. With
            // sep 0, pairs simply follow one another.
            if (*p != sep) return 1;
            ++p;
            if (!*p) return 1;  // a separator must be followed by a pair
        }
    }
    return 0;
}

int str_hex_digit_value(uint8_t* value, int c) {
    const int v = digit(static_cast<char>(c));
    // The range check stops a larger int from passing by its low byte: 304 would become 48, the
    // code of "0". Negative values down to -128 are let through as signed chars and come out as
    // non-digits. *value is untouched on failure.
    if (!value || v < 0 || c < -128 || c > 255) return 0;
    *value = static_cast<uint8_t>(v);
    return 1;
}

int str_hex_digit_table(int c) {
    // Same range rule as in str_hex_digit_value, with -1 as the answer for values outside it.
    if (c < -128 || c > 255) return -1;
    return digit(static_cast<char>(c));
}
