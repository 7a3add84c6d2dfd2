// Bytes as hexadecimal text and back, and hex search patterns.
#include "libpal/string/str_hex.h"

#include <climits>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_text.h"

namespace {

constexpr char kDigits[] = "0123456789abcdef";
// Lies outside the digit values 0 to 15, so one comparison tells a bad character from a digit.
constexpr int kBad = 255;

}  // namespace

int str_hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return kBad;
}

ssize_t str_bin_encode_hex(const void* data, ssize_t len, char* out, size_t size) {
    // Only -1 asks for strlen, and a NULL data then counts as empty text. Other negative lengths
    // are refused below.
    if (len == -1) len = data ? static_cast<ssize_t>(strlen(static_cast<const char*>(data))) : 0;
    // The upper limit keeps 2 * len + 1 within ssize_t, so the size computed next cannot overflow.
    if (len < 0 || len > (SSIZE_MAX - 1) / 2 || (len > 0 && !data)) return -1;
    const size_t need = 2 * static_cast<size_t>(len) + 1;
    if (!out) return static_cast<ssize_t>(need);
    if (size < need) return -1;
    const auto* p = static_cast<const unsigned char*>(data);
    for (ssize_t i = 0; i < len; ++i) {
        // The high nibble goes first: byte 0x4f is written as "4" and then "f".
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 0xf];
    }
    out[2 * len] = '\0';
    return 2 * len;
}

// Runs the encoder twice, first with no output to learn the size and then to fill a block of
// exactly that size.
char* str_bin_encode_hex_alloc(const void* data, ssize_t len) {
    const ssize_t need = str_bin_encode_hex(data, len, nullptr, 0);
    if (need < 0) return nullptr;
    char* out = static_cast<char*>(os_malloc(static_cast<size_t>(need)));
    if (!out) return nullptr;
    if (str_bin_encode_hex(data, len, out, static_cast<size_t>(need)) < 0) {
        os_free(out);
        return nullptr;
    }
    return out;
}

char* str_hex_encode_str(const char* s) { return str_bin_encode_hex_alloc(s, -1); }

ssize_t str_hex_decode_bin(const char* text, int terminate, void* out, size_t size) {
    if (!text) return -1;
    const size_t n = strlen(text);
    if (n % 2) return -1;
    const size_t need = n / 2 + (terminate ? 1 : 0);
    // The size query looks at the length alone. Bad digits show up only when decoding into a
    // buffer, so callers must check the second call as well.
    if (!out) return static_cast<ssize_t>(need);
    if (size < need) return -1;
    auto* p = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < n / 2; ++i) {
        const int hi = str_hex_value(static_cast<unsigned char>(text[2 * i]));
        const int lo = str_hex_value(static_cast<unsigned char>(text[2 * i + 1]));
        if (hi == kBad || lo == kBad) return -1;
        // "4f" gives 4 << 4 | 15, which is 79.
        p[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    // The added NUL is not part of the returned count.
    if (terminate) p[n / 2] = 0;
    return static_cast<ssize_t>(n / 2);
}

uint8_t* str_hex_decode_alloc(const char* text, size_t* len_out) {
    const ssize_t need = str_hex_decode_bin(text, 0, nullptr, 0);
    if (need < 0) return nullptr;
    // One byte more keeps an empty result a real block.
    auto* out = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(need) + 1));
    if (!out) return nullptr;
    const ssize_t n = str_hex_decode_bin(text, 0, out, static_cast<size_t>(need) + 1);
    if (n < 0) {
        os_free(out);
        return nullptr;
    }
    if (len_out) *len_out = static_cast<size_t>(n);
    return out;
}

// The caller's text stays changed after the call, even when decoding fails, so it must be
// writable.
uint8_t* str_hex_decode_alloc_blank(char* text, size_t* len_out) {
    if (!text) return nullptr;
    str_del_chars(text, " \t\r\n");
    return str_hex_decode_alloc(text, len_out);
}

// The length is not handed back, so a decoded zero byte looks like the end of the text: "4100"
// reads as "A".
char* str_hex_decode_cstr(const char* text) {
    const ssize_t need = str_hex_decode_bin(text, 1, nullptr, 0);
    if (need < 0) return nullptr;
    char* out = static_cast<char*>(os_malloc(static_cast<size_t>(need)));
    if (!out) return nullptr;
    if (str_hex_decode_bin(text, 1, out, static_cast<size_t>(need)) < 0) {
        os_free(out);
        return nullptr;
    }
    return out;
}

char* str_hex_decode_swap_digits(const char* text, int keep) {
    char* out = str_hex_decode_cstr(text);
    if (!out) return nullptr;
    // Taken from the input rather than from strlen(out), which would stop at a decoded zero byte.
    const size_t n = strlen(text) / 2;
    if (n == 0 || n % 2) {
        os_free(out);
        return nullptr;
    }
    // With keep set, only the length has been checked and the decoded bytes may be anything.
    if (keep) return out;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // An even n guarantees that i + 1 is inside the text. For example "32313433" decodes to
    // "2143", and swapping each pair gives "1234".
    for (size_t i = 0; i < n; i += 2) {
        if (!digit(out[i]) || !digit(out[i + 1])) {
            os_free(out);
            return nullptr;
        }
        const char c = out[i];
        out[i] = out[i + 1];
        out[i + 1] = c;
    }
    return out;
}

// Without both bytes and mask it only checks and counts, which str_hex_pattern_alloc uses to size
// its arrays. When filling, both must have room for that count, as no size is passed in.
ssize_t str_hex_pattern_parse(const char* text, uint8_t* bytes, char* mask) {
    if (!text) return -1;
    const bool fill = bytes && mask;
    ssize_t count = 0;
    for (const char* p = text; *p;) {
        if (*p == '?') {
            // "??" is one wildcard byte, as is a "?" on its own.
            if (fill) {
                bytes[count] = 0;
                mask[count] = '?';
            }
            ++count;
            p += p[1] == '?' ? 2 : 1;
            continue;
        }
        // A pair of digits, nothing between them.
        const int hi = str_hex_value(static_cast<unsigned char>(p[0]));
        if (hi == kBad) return -1;
        // If the text ends after one digit, p[1] is the NUL, which is no digit, so the parse fails
        // before p could step past the end.
        const int lo = str_hex_value(static_cast<unsigned char>(p[1]));
        if (lo == kBad) return -1;
        if (fill) {
            bytes[count] = static_cast<uint8_t>(hi << 4 | lo);
            mask[count] = '_';
        }
        ++count;
        p += 2;
    }
    return count;
}

ssize_t str_hex_pattern_alloc(const char* text, uint8_t** bytes, size_t* count, char** mask) {
    const ssize_t n = str_hex_pattern_parse(text, nullptr, nullptr);
    // Zero for an empty pattern and -1 for a malformed one both leave the caller's pointers and
    // count untouched.
    if (n < 1) return n;
    auto* b = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(n)));
    char* m = static_cast<char*>(os_malloc(static_cast<size_t>(n)));
    // Either allocation may have failed alone, so both pointers are released.
    if (!b || !m) {
        os_free(b);
        os_free(m);
        return -1;
    }
    // The same text already passed the counting run, so this run yields the same n and its result
    // needs no check.
    str_hex_pattern_parse(text, b, m);
    *bytes = b;
    *mask = m;
    *count = static_cast<size_t>(n);
    return n;
}
