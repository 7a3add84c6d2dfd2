/*
 * Converts text between Unicode encodings one code point at a time, and maps character-set names
 * to code page numbers. In str_charset_conv, read_char decodes and checks a character, write_size
 * tells its length in the target, and write_char stores it once the room is known to suffice. The
 * string wrappers reach that loop through convert_all, which accepts a result only if the whole
 * input was used up. They pass the terminator as part of the input, so a successful conversion is
 * terminated without a separate step.
 */
#include "libpal/string/str_charset.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

bool is_surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }
bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Result of reading one character: its code point and length, or an error
// number.
struct Read {
    uint32_t cp = 0;
    size_t len = 0;
    int err = 0;
};

// Puts the unit together from single bytes, so neither the alignment of p nor the host byte order
// matters.
uint16_t get_unit(const unsigned char* p, bool little) {
    return little ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

Read read_utf16(const unsigned char* p, size_t left, bool little) {
    if (left < 2) return {0, 0, EINVAL};
    const uint32_t u = get_unit(p, little);
    if (u >= 0xDC00 && u <= 0xDFFF) return {0, 0, EILSEQ};  // a low surrogate first
    if (u >= 0xD800 && u <= 0xDBFF) {
        if (left < 4) return {0, 0, EINVAL};
        const uint32_t lo = get_unit(p + 2, little);
        if (lo < 0xDC00 || lo > 0xDFFF) return {0, 0, EILSEQ};
        // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        return {0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00), 4, 0};
    }
    return {u, 2, 0};
}

// Does no range check of its own; read_char refuses surrogates and values above 0x10FFFF
// afterwards.
Read read_utf32(const unsigned char* p, size_t left) {
    if (left < 4) return {0, 0, EINVAL};
    uint32_t cp;
    memcpy(&cp, p, 4);
    return {cp, 4, 0};
}

// Length of a UTF-8 sequence by its lead byte; 0 for a byte that cannot
// lead (a continuation byte, FE, FF).
size_t utf8_length(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    if ((b & 0xFC) == 0xF8) return 5;
    if ((b & 0xFE) == 0xFC) return 6;
    return 0;
}

// Needs left to be at least 1. The length test comes before p[1] and p[2] are looked at, so the
// later checks stay inside the input. A sequence cut short gives EINVAL, a malformed one that is
// complete gives EILSEQ.
Read read_utf8(const unsigned char* p, size_t left) {
    const unsigned char b0 = p[0];
    const size_t n = utf8_length(b0);
    if (n == 1) return {b0, 1, 0};
    if (n == 0 || left < n) return {0, 0, EINVAL};  // a byte that cannot lead counts as longer than any input
    if (n >= 5) return {0, 0, EILSEQ};
    const unsigned char b1 = p[1];
    if ((b0 == 0xC0 || b0 == 0xC1) && is_cont(b1)) return {0, 0, EILSEQ};       // overlong
    if (b0 == 0xE0 && b1 >= 0x80 && b1 <= 0x9F) return {0, 0, EILSEQ};          // overlong
    if (b0 == 0xF0 && b1 >= 0x80 && b1 <= 0x8F) return {0, 0, EILSEQ};          // overlong
    if (b0 == 0xED && b1 >= 0xA0 && b1 <= 0xBF) return {0, 0, EILSEQ};          // encoded surrogate
    if (b0 == 0xEF && b1 == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return {0, 0, EILSEQ};  // U+FFFE, U+FFFF
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2
    // 82 AC starts as 2, becomes 0x82 and then 0x20AC.
    uint32_t cp = b0 & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        if (!is_cont(p[i])) return {0, 0, EILSEQ};
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    return {cp, n, 0};
}

Read read_char(int from, const unsigned char* p, size_t left) {
    Read r;
    switch (from) {
    case PL_CS_UTF16BE: r = read_utf16(p, left, false); break;
    case PL_CS_UTF16LE: r = read_utf16(p, left, true); break;
    case PL_CS_UTF32: r = read_utf32(p, left); break;
    case PL_CS_UTF8: r = read_utf8(p, left); break;
    case PL_CS_ASCII: r = p[0] < 0x80 ? Read{p[0], 1, 0} : Read{0, 0, EILSEQ}; break;
    default: return {0, 0, EBADF};
    }
    // Catches what the decoders let through: surrogates and too large values in UTF-32, and UTF-8
    // such as F4 90 80 80, which decodes to 0x110000.
    if (r.err == 0 && (is_surrogate(r.cp) || r.cp > kMaxCodePoint)) r.err = EILSEQ;
    return r;
}

// write_size and write_char treat an unlisted target as UTF-8, so this test has to come before
// them. ASCII is absent because it can only be a source.
bool target_known(int to) {
    return to == PL_CS_UTF16BE || to == PL_CS_UTF16LE || to == PL_CS_UTF32 || to == PL_CS_UTF8;
}

// Bytes that cp takes in the target encoding.
size_t write_size(int to, uint32_t cp) {
    switch (to) {
    case PL_CS_UTF16BE:
    case PL_CS_UTF16LE: return cp < 0x10000 ? 2 : 4;
    case PL_CS_UTF32: return 4;
    default: return static_cast<size_t>(utf8_encode(nullptr, cp));
    }
}

void write_char(int to, uint32_t cp, char* out) {
    switch (to) {
    case PL_CS_UTF16BE:
    case PL_CS_UTF16LE:
        if (cp < 0x10000) {
            utf16_put_unit(out, static_cast<uint16_t>(cp), to);
        } else {
            // 0x1F600 splits into D83D and DE00. The low half can use cp directly, since
            // subtracting 0x10000 leaves the lowest ten bits unchanged.
            utf16_put_unit(out, static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)), to);
            utf16_put_unit(out + 2, static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)), to);
        }
        break;
    case PL_CS_UTF32: memcpy(out, &cp, 4); break;
    default: utf8_encode(out, cp); break;
    }
}

// Runs a whole conversion; true when all input was converted.
bool convert_all(int from, int to, const void* in, size_t in_bytes, void* out, size_t* out_bytes) {
    const char* ip = static_cast<const char*>(in);
    size_t il = in_bytes;
    char* op = static_cast<char*>(out);
    size_t ol = out ? *out_bytes : 0;
    const int64_t n = str_charset_conv(from, to, &ip, &il, out ? &op : nullptr, out ? &ol : nullptr);
    // An incomplete character at the end still returns a count of 0 or more, and only the input
    // left over reveals it.
    if (n < 0 || il != 0) return false;
    *out_bytes = static_cast<size_t>(n);
    return true;
}

}  // namespace

int64_t str_charset_conv(int from, int to, const char** in, size_t* in_left, char** out, size_t* out_left) {
    if (!in || !*in || !in_left || *in_left == 0) return 0;
    // Counting runs the same decoding and checks and also advances *in and *in_left, so a caller
    // that converts afterwards must start again from its own copies.
    const bool counting = !out || !*out;
    int64_t produced = 0;
    while (*in_left > 0) {
        const Read r = read_char(from, reinterpret_cast<const unsigned char*>(*in), *in_left);
        if (r.err == EINVAL) {
            errno = EINVAL;
            return produced;
        }
        if (r.err) {
            errno = r.err;
            return -1;
        }
        // Tested after the read, so faulty input is reported ahead of an unknown target, and empty
        // input succeeds with either.
        if (!target_known(to)) {
            errno = EBADF;
            return -1;
        }
        const size_t w = write_size(to, r.cp);
        if (!counting) {
            // Room is checked for the whole character before a byte is written, so the output
            // never ends within a character.
            if (!out_left || *out_left < w) {
                errno = E2BIG;
                return -1;
            }
            write_char(to, r.cp, *out);
            *out += w;
            *out_left -= w;
        }
        *in += r.len;
        *in_left -= r.len;
        produced += static_cast<int64_t>(w);
    }
    return produced;
}

// Writes no terminator, and out needs room for up to 4 bytes. Surrogates are not refused here;
// str_charset_conv filters them out before it gets this far.
int utf8_encode(char* out, uint32_t cp) {
    unsigned char b[4];
    int n;
    if (cp < 0x80) {
        b[0] = static_cast<unsigned char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        b[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        b[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 3;
    } else if (cp < 0x110000) {
        b[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
        b[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        b[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 4;
    } else {
        b[0] = '?';
        n = 1;
    }
    if (out) memcpy(out, b, static_cast<size_t>(n));
    return n;
}

void utf16_put_unit(char* out, uint16_t unit, int order) {
    const auto hi = static_cast<char>(unit >> 8);
    const auto lo = static_cast<char>(unit & 0xFF);
    if (order & 1) {
        out[0] = lo;
        out[1] = hi;
    } else {
        out[0] = hi;
        out[1] = lo;
    }
}

// A failed conversion may have written part of the text: the output is left
// empty rather than holding a piece without its terminator.
char* str_utf16_to_utf8(const uint16_t* text, char* out, size_t size) {
    if (!text || !out) return nullptr;
    size_t room = size;
    if (!convert_all(PL_CS_UTF16LE, PL_CS_UTF8, text, (str_wlen(text) + 1) * 2, out, &room)) {
        if (size > 0) out[0] = '\0';
        return nullptr;
    }
    return out;
}

// Gives callers that ignore errors a terminated string: with null or invalid text, or too little
// room, out is empty.
char* str_utf16_to_utf8_buf(const uint16_t* text, char* out, size_t size) {
    if (!out || size == 0) return out;
    out[0] = '\0';
    str_utf16_to_utf8(text, out, size);
    return out;
}

int64_t str_utf16_to_utf8_len(const uint16_t* text) {
    if (!text) return -1;
    size_t n = 0;
    if (!convert_all(PL_CS_UTF16LE, PL_CS_UTF8, text, (str_wlen(text) + 1) * 2, nullptr, &n)) return -1;
    return static_cast<int64_t>(n);
}

int str_utf16_to_utf8_size(char* out, size_t* size, const uint16_t* text) {
    if (!size || !text) return 0;
    // Works on a copy, so *size keeps the caller's value after a failure and also after a
    // successful conversion into out.
    size_t n = *size;
    if (!convert_all(PL_CS_UTF16LE, PL_CS_UTF8, text, (str_wlen(text) + 1) * 2, out, &n)) {
        if (out && *size > 0) out[0] = '\0';
        return 0;
    }
    if (!out) *size = n;
    return 1;
}

uint16_t* str_utf8_to_utf16(const char* text, uint16_t* out, size_t size) {
    if (!text || !out) return nullptr;
    size_t room = size;
    // The size counts bytes, not units: "ab" needs 6, two for each letter and two for the
    // terminator.
    if (!convert_all(PL_CS_UTF8, PL_CS_UTF16LE, text, strlen(text) + 1, out, &room)) {
        // A terminator is written only if a whole 16-bit unit fits.
        if (size >= sizeof(uint16_t)) out[0] = 0;
        return nullptr;
    }
    return out;
}

uint16_t* str_utf8_to_utf16_buf(const char* text, uint16_t* out, size_t size) {
    if (!out) return out;
    memset(out, 0, size < 4 ? size : 4);
    str_utf8_to_utf16(text, out, size);
    return out;
}

int64_t str_utf8_to_utf16_len(const char* text) {
    if (!text) return -1;
    size_t n = 0;
    if (!convert_all(PL_CS_UTF8, PL_CS_UTF16LE, text, strlen(text) + 1, nullptr, &n)) return -1;
    return static_cast<int64_t>(n);
}

size_t str_wlen(const uint16_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

uint16_t* str_wcpy(uint16_t* dst, const uint16_t* src) {
    // memmove lets the two strings overlap, for example when text is shifted within one buffer.
    memmove(dst, src, (str_wlen(src) + 1) * sizeof(uint16_t));
    return dst;
}

uint16_t* str_wcat(uint16_t* dst, const uint16_t* src) {
    str_wcpy(dst + str_wlen(dst), src);
    return dst;
}

char* str_iconv_to_utf8(int, const char*) { return nullptr; }

int str_charset_codepage(const char* name) {
    if (!name || !*name) return 0;
    struct Row {
        const char* name;
        int page;
    };
    static constexpr Row kRows[] = {
        {"gbk", 936},          {"gb2312", 936},        {"gb_2312-80", 936},   {"cp936", 936},
        {"ms936", 936},        {"gb18030", 54936},     {"cp54936", 54936},    {"big5", 950},
        {"big-5", 950},        {"cp950", 950},         {"shift_jis", 932},    {"sjis", 932},
        {"ms_kanji", 932},     {"cp932", 932},         {"euc-jp", 20932},     {"cp20932", 20932},
        {"euc-kr", 949},       {"cp949", 949},         {"ks_c_5601-1987", 949}, {"windows-1252", 1252},
        {"cp1252", 1252},      {"windows-1251", 1251}, {"cp1251", 1251},
    };
    // The whole name must match, so "gbk2" finds nothing here.
    for (const Row& r : kRows)
        if (strcasecmp(name, r.name) == 0) return r.page;

    static constexpr char kIso[] = "iso-8859-";
    constexpr size_t kIsoLen = sizeof kIso - 1;
    if (strncasecmp(name, kIso, kIsoLen) == 0) {
        const char* d = name + kIsoLen;
        int n = 0;
        size_t digits = 0;
        // Stopping after three digits keeps n small; a fourth digit then fails the end-of-name
        // test below. "ISO-8859-15" gives 28605, while "iso-8859-17" and "iso-8859-1x" fall
        // through to 0.
        for (; *d >= '0' && *d <= '9' && digits < 3; ++d, ++digits) n = n * 10 + (*d - '0');
        if (digits > 0 && *d == '\0' && n >= 1 && n <= 16) return 28590 + n;
    }
    return 0;
}

int str_charset_stub() { return 0; }
