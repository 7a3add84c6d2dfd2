// Percent, backslash, JSON, CSV, echo escapes and inert text.
#define LOG_TAG "pal"
#include "liblog/liblog.h"

#include "libpal/string/str_escape.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/string/str_vector.h"

namespace {

// Indexed by one nibble at a time, the high one first, so byte 0x2F gives "2F".
constexpr char kHexUpper[] = "0123456789ABCDEF";

// The value of one hex digit in either case, or -1. The terminator also gives -1, so a caller that
// looks ahead digit by digit stops at the end of the text without a separate check.
constexpr int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes an int so that the -1 which next_byte returns at the end of the input can be tested
// directly and counts as no octal digit.
constexpr bool is_octal(int c) { return c >= '0' && c <= '7'; }

// ---- percent escapes --------------------------------------------------------

struct ByteSet {
    // Byte c is bit c & 31 of word c >> 5: eight words of 32 bits cover all 256 byte values.
    uint32_t w[8];
};

// Builds the set bit by bit in a constant expression. For example '%' is 0x25, so it sets bit 5 of
// word 1 (0x25 >> 5 = 1, 0x25 & 31 = 5).
constexpr ByteSet make_url_args_set() {
    ByteSet s{};
    auto add = [&s](unsigned c) { s.w[c >> 5] |= 1u << (c & 31); };
    for (unsigned c = 0; c <= 0x20; ++c) add(c);
    // An unsigned counter is needed here: an unsigned char could never exceed 0xFF, and the loop
    // would not end.
    for (unsigned c = 0x7F; c <= 0xFF; ++c) add(c);
    for (unsigned char c : {'#', '%', '&', '+', ';', '=', '?'}) add(c);
    return s;
}

constexpr ByteSet kUrlArgsSet = make_url_args_set();

// The unsigned char parameter keeps the word index within 0 to 7; a plain char holding a byte
// above 0x7F could turn into a negative index.
inline bool in_set(const uint32_t* set, unsigned char c) { return (set[c >> 5] >> (c & 31)) & 1u; }

// The percent decoder shared by the URI and URL-argument rules. The input is
// the text with its terminator; the output never grows beyond it.
int unescape_percent(const char* text, char* out, size_t bsize, bool uri) {
    if (!out) return -1;
    if (bsize > 0) out[0] = '\0';
    if (!text) return -1;
    // The terminator is counted, so it passes through the state machine like any other byte and
    // the output gets its own terminator from it. The size check is made against the undecoded
    // length, hence "%41" asks for 4 bytes although its result needs only 2.
    const size_t len = strlen(text) + 1;
    PL_CHK_ASSERT(len<=bsize, -1);

    // The state after the bytes read so far: outside an escape, just after "%", or after "%" and
    // one hex digit kept in high.
    enum class State { plain, percent, one_digit } state = State::plain;
    int high = 0;
    size_t o = 0;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (state) {
        case State::plain:
            if (c == '%') {
                state = State::percent;
                break;
            }
            out[o++] = static_cast<char>(c);
            if (uri && c == '?') {
                // At most i + 1 bytes have been written by now and the input's terminator is still
                // to come, so o is below len and this write stays inside out.
                out[o] = '\0';
                return 0;
            }
            break;
        case State::percent:
            if (hex_value(c) >= 0) {
                high = hex_value(c);
                state = State::one_digit;
                break;
            }
            // This byte is copied without being looked at again, so a second "%" here is literal:
            // "%%41" gives "%41", not "%A". A terminator arriving here is copied too and ends the
            // output.
            out[o++] = static_cast<char>(c);  // the "%" is dropped
            state = State::plain;
            if (uri && c == '?') {
                out[o] = '\0';
                return 0;
            }
            break;
        case State::one_digit: {
            state = State::plain;
            const int low = hex_value(c);
            if (low < 0) {
                // "%", the first digit and this byte are dropped; the
                // terminator still ends the output.
                if (c == '\0') out[o++] = '\0';
                break;
            }
            // Both digits are joined: for "%3F" high is 3 and low is 15, which gives 0x3F, a "?".
            // With uri set, that decoded "?" ends the output just as a literal one does.
            const char b = static_cast<char>(high << 4 | low);
            out[o++] = b;
            if (uri && b == '?') {
                out[o] = '\0';
                return 0;
            }
            break;
        }
        }
    }
    return 0;
}

// ---- bounded escaping --------------------------------------------------------

// Writes the escape of one byte into piece (at most 7 bytes, not terminated)
// and returns its length; next is the byte after it, -1 at the end.
using escape_fn = size_t (*)(unsigned char c, int next, char* piece);

// Only the NUL case looks at next. The bytes 00 31 become "\0001", which reads back as NUL and
// "1", while a short "\01" would read back as the single byte 1.
size_t escape_tab_chr(unsigned char c, int next, char* piece) {
    char e = 0;
    switch (c) {
    case 0x00:
        // Before an octal digit a short \0 would be read back together with
        // that digit: the full three digits keep it apart.
        if (is_octal(next)) {
            memcpy(piece, "\\000", 4);
            return 4;
        }
        e = '0';
        break;
    case 0x08: e = 'b'; break;
    case 0x09: e = 't'; break;
    case 0x0A: e = 'n'; break;
    case 0x0C: e = 'f'; break;
    case 0x0D: e = 'r'; break;
    case '\\': e = '\\'; break;
    default:
        piece[0] = static_cast<char>(c);
        return 1;
    }
    piece[0] = '\\';
    piece[1] = e;
    return 2;
}

size_t escape_json_chr(unsigned char c, int, char* piece) {
    char e = 0;
    switch (c) {
    case 0x08: e = 'b'; break;
    case 0x09: e = 't'; break;
    case 0x0A: e = 'n'; break;
    case 0x0C: e = 'f'; break;
    case 0x0D: e = 'r'; break;
    case '"': e = '"'; break;
    case '\\': e = '\\'; break;
    default:
        if (c < 0x20) {
            memcpy(piece, "\\u00", 4);
            piece[4] = kHexUpper[c >> 4];
            piece[5] = kHexUpper[c & 0xF];
            return 6;
        }
        piece[0] = static_cast<char>(c);
        return 1;
    }
    piece[0] = '\\';
    piece[1] = e;
    return 2;
}

// The byte after in[i] as 0 to 255, or -1 when in[i] is the last one. Reading through unsigned
// char keeps a 0xFF byte distinct from that -1.
inline int next_byte(const unsigned char* in, size_t len, size_t i) { return i + 1 < len ? in[i + 1] : -1; }

// Measuring (out NULL: escaped length + 1), unbounded (size 0) and bounded
// escaping. The bounded mode fails like a strict append of the piece that
// does not fit: that append logs the overflow and empties out.
size_t escape_imp(escape_fn fn, const void* bytes, size_t len, char* out, size_t size) {
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    char piece[8];
    if (!out) {
        size_t need = 1;
        // Measuring runs the same escape function with the same look-ahead as writing, so the two
        // passes agree on the length byte for byte.
        for (size_t i = 0; i < len; ++i) need += fn(in[i], next_byte(in, len, i), piece);
        return need;
    }
    size_t pos = 0;
    if (size == 0) {
        // The piece is written straight into the output. This relies on the escape functions
        // storing no more bytes than the length they return, as the buffer may be sized exactly.
        for (size_t i = 0; i < len; ++i) pos += fn(in[i], next_byte(in, len, i), out + pos);
        out[pos] = '\0';
        return pos;
    }
    out[0] = '\0';
    for (size_t i = 0; i < len; ++i) {
        const size_t k = fn(in[i], next_byte(in, len, i), piece);
        // The 1 is room for the terminator. With size 4, "ab" and a TAB need 2 + 2 + 1 = 5 bytes,
        // so the TAB is the piece that fails. Up to that point pos + 1 <= size holds, which makes
        // the terminator write below valid.
        if (pos + k + 1 > size) {
            out[pos] = '\0';
            // The escape functions do not terminate their piece, but the append takes a C string.
            // A piece has at most six bytes here, so the terminator fits into piece.
            piece[k] = '\0';
            str_safecat(out, size, piece);
            out[0] = '\0';
            return 0;
        }
        memcpy(out + pos, piece, k);
        pos += k;
    }
    out[pos] = '\0';
    return pos;
}

// Measures first, then writes in the unbounded mode into a block of exactly that size. The input
// must not change between the two passes, since the second one checks no bounds.
char* escape_alloc(escape_fn fn, const void* bytes, size_t len) {
    if (!bytes || len == 0) return os_strdup_empty();
    const size_t need = escape_imp(fn, bytes, len, nullptr, 0);
    char* out = static_cast<char*>(os_malloc(need));
    if (out) escape_imp(fn, bytes, len, out, 0);
    return out;
}

void log_unknown_escape(unsigned char c) {
    // Only visible ASCII is logged as itself; blanks, control bytes, the terminator and bytes
    // above 0x7E are logged in hex.
    if (c >= 0x21 && c <= 0x7E)
        log_error("unknown escape sequence: '\\%c'\n", c);
    else
        log_error("unknown escape sequence: '\\x%x'", c);
    pl_dump_stack();
}

}  // namespace

// The compile-time set copied into the plain array that the header exports, so callers can pass it
// as the set argument of str_escape_uri_imp.
const uint32_t str_url_args_escape_set[8] = {
    kUrlArgsSet.w[0], kUrlArgsSet.w[1], kUrlArgsSet.w[2], kUrlArgsSet.w[3],
    kUrlArgsSet.w[4], kUrlArgsSet.w[5], kUrlArgsSet.w[6], kUrlArgsSet.w[7],
};

// ---- percent escapes --------------------------------------------------------

size_t str_escape_uri_imp(char* out, const void* bytes, size_t len, const uint32_t* set) {
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    if (!out) {
        // The count starts at 1 for the terminator, while the writing pass below returns the
        // length without it. For "a b" and the URL-argument set this gives 1 + 1 + 3 + 1 = 6, and
        // writing "a%20b" returns 5.
        size_t need = 1;
        for (size_t i = 0; i < len; ++i) need += in_set(set, in[i]) ? 3 : 1;
        return need;
    }
    size_t o = 0;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = in[i];
        if (in_set(set, c)) {
            out[o++] = '%';
            out[o++] = kHexUpper[c >> 4];
            out[o++] = kHexUpper[c & 0xF];
        } else {
            out[o++] = static_cast<char>(c);
        }
    }
    out[o] = '\0';
    return o;
}

int str_escape_url_args(const char* text, char* out, size_t size) {
    if (!out) return -1;
    if (size > 0) out[0] = '\0';
    if (!text) text = "";
    const size_t len = strlen(text);
    // The measure includes the terminator, so it is compared with size directly. The writing pass
    // takes no size, which makes this check its only bound.
    const size_t rlen = str_escape_uri_imp(nullptr, text, len, str_url_args_escape_set);
    const size_t bsize = size;
    PL_CHK_ASSERT(rlen<=bsize, -1);
    str_escape_uri_imp(out, text, len, str_url_args_escape_set);
    return 0;
}

char* str_escape_url_args_alloc(const char* text) {
    if (!text) text = "";
    const size_t len = strlen(text);
    const size_t need = str_escape_uri_imp(nullptr, text, len, str_url_args_escape_set);
    char* out = static_cast<char*>(os_malloc0(need));
    if (out) str_escape_uri_imp(out, text, len, str_url_args_escape_set);
    return out;
}

int str_unescape_uri(const char* text, char* out, size_t size) {
    return unescape_percent(text, out, size, true);
}

int str_unescape_url_args(const char* text, char* out, size_t size) {
    return unescape_percent(text, out, size, false);
}

// ---- backslash escapes ------------------------------------------------------

int str_unescape_get_chr(const char** cursor) {
    if (!cursor || !*cursor) return -1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(*cursor);
    if (*p == '\0') return -1;
    if (*p != '\\') {
        *cursor = reinterpret_cast<const char*>(p + 1);
        // Returned from an unsigned char, so bytes from 0x80 up are positive and cannot be
        // mistaken for the -1 that ends the text.
        return *p;
    }
    ++p;
    const unsigned char c = *p;
    int value = 0;
    switch (c) {
    case 'a': value = 7; break;
    case 'b': value = 8; break;
    case 't': value = 9; break;
    case 'n': value = 10; break;
    case 'v': value = 11; break;
    case 'f': value = 12; break;
    case 'r': value = 13; break;
    case 'e': value = 27; break;
    case '\\':
    case '"':
    case '\'':
    case '?': value = c; break;
    case 'x':
    case 'u':
    case 'U': {
        // The digits have no limit, so v keeps the low 32 bits, and the mask then clears the sign
        // bit to keep the result from looking like the end of the text. "\x4142" gives 0x4142, of
        // which callers that store a char keep 0x42. Hex digits that directly follow an escape
        // always become part of it.
        uint32_t v = 0;
        while (hex_value(p[1]) >= 0) v = v * 16 + static_cast<uint32_t>(hex_value(*++p));
        value = static_cast<int>(v & INT_MAX);
        break;
    }
    case '\0':
        // A backslash that ends the text: the text ends here, the backslash
        // leaves no trace.
        log_unknown_escape(c);
        *cursor = reinterpret_cast<const char*>(p);
        // The cursor now rests on the terminator, so a further call returns -1 again without
        // reading past the text.
        return -1;
    default:
        if (is_octal(c)) {
            value = c - '0';
            // The first digit is already in value, so at most two more are taken: "\1012" gives 65
            // and leaves the "2". "\777" gives 511, which becomes 0xFF once stored as a byte.
            for (int n = 1; n < 3 && is_octal(p[1]); ++n) value = value * 8 + (*++p - '0');
            break;
        }
        log_unknown_escape(c);
        value = c;
        break;
    }
    *cursor = reinterpret_cast<const char*>(p + 1);
    return value;
}

char* str_unescape_cstr_buf(const char* text, char* out, size_t size, size_t* out_len) {
    if (out_len) *out_len = 1;
    if (!out) return out;
    size_t pos = 0;
    // A size of 0 counts as not fitting even for an empty text, because there is no room for the
    // terminator.
    bool fits = size > 0;
    if (text && fits) {
        int v;
        // A decoded NUL has the value 0 and does not end the loop, so the result can hold NULs
        // inside; *out_len is then the way to learn its real length.
        while ((v = str_unescape_get_chr(&text)) >= 0) {
            // One byte stays reserved for the terminator: with size 4 three values are stored and
            // a fourth one fails.
            if (pos + 1 >= size) {
                fits = false;
                break;
            }
            out[pos++] = static_cast<char>(v);
        }
    }
    if (!fits) {
        log_error("blen=%d error: too small", static_cast<int>(size > INT_MAX ? INT_MAX : size));
        pl_dump_stack();
        if (size > 0) out[0] = '\0';
        return out;
    }
    out[pos] = '\0';
    if (out_len) *out_len = pos + 1;
    return out;
}

char* str_unescape_cstr_alloc(const char* text, size_t* out_len) {
    if (out_len) *out_len = 1;
    if (!text) return nullptr;
    str_buf_t* b = str_buf_new();
    if (!b) return nullptr;
    int v;
    while ((v = str_unescape_get_chr(&text)) >= 0) {
        if (str_buf_append_chr(b, static_cast<char>(v)) != 0) {
            str_buf_free(b);
            return nullptr;
        }
    }
    // The length is read before the detach because b must not be used after its text has been
    // handed over.
    const size_t len = b->len;
    char* result = str_buf_detach(b);
    // *out_len keeps its initial 1 when the detach yields NULL, so a length above 1 always comes
    // with a result.
    if (result && out_len) *out_len = len + 1;
    return result;
}

char* str_unescape_cstr(char* text, size_t* out_len) { return str_unescape_cstr_move(text, text, out_len); }

char* str_unescape_cstr_move(const char* text, char* out, size_t* out_len) {
    if (out_len) *out_len = 1;
    if (!text || !out) return out;
    // Every value takes at least one input byte, so writing never overtakes
    // reading. The runs between escapes move as a whole.
    const char* r = text;
    size_t w = 0;
    for (;;) {
        const char* bs = strchr(r, '\\');
        const size_t run = bs ? static_cast<size_t>(bs - r) : strlen(r);
        // Decoding in place moves nothing until the first escape has shortened the text; from then
        // on each run slides down. The regions can overlap, which is why memmove is needed. For
        // "a\tb" the "a" stays, the TAB lands on the backslash and the "b" moves down by one.
        if (out + w != r) memmove(out + w, r, run);
        w += run;
        r += run;
        // r is at the backslash here, and the call moves it past the whole escape. No backslash
        // left, or one that ends the text, gives -1; the run before it has already been moved, so
        // only the terminator remains to be written.
        const int v = bs ? str_unescape_get_chr(&r) : -1;
        if (v < 0) break;
        out[w++] = static_cast<char>(v);
    }
    out[w] = '\0';
    if (out_len) *out_len = w + 1;
    return out;
}

// The quotes are removed after decoding, from the decoded copy. A NULL from the decoder, for an
// empty result as well as for missing memory, is returned as it is.
char* str_unquote_cstr(const char* text) {
    char* s = str_unescape_cstr_alloc(text, nullptr);
    if (s) str_del_enclosing(s, '"', '"');
    return s;
}

size_t str_escape_tab_imp(const void* bytes, size_t len, char* out, size_t size) {
    return escape_imp(escape_tab_chr, bytes, len, out, size);
}

char* str_escape_tab_buf(const char* text, char* dst, size_t size) {
    PL_ASSERT(dst!=NULL);
    if (size == 0) return dst;
    dst[0] = '\0';
    // An empty text returns early with dst already emptied. Size 0 must be caught before this,
    // since str_escape_tab_imp would take it as a request to write without bounds.
    if (!text || !*text) return dst;
    str_escape_tab_imp(text, strlen(text), dst, size);
    return dst;
}

char* str_escape_tab_alloc_n(const void* bytes, size_t len) { return escape_alloc(escape_tab_chr, bytes, len); }

// The length is 0 for a NULL text, so strlen is not called on it, and escape_alloc then gives a
// new empty text.
char* str_escape_tab_alloc(const char* text) { return str_escape_tab_alloc_n(text, text ? strlen(text) : 0); }

char* str_escape_tab_zz_buf(const char* list, size_t limit, char* out, size_t size) {
    if (!out || size == 0) return out;
    out[0] = '\0';
    const long n = list ? str_zz_len(list, limit) : 0;
    if (n > 0) {
        // The 2 adds the terminators of the last item and of the list. The items "a" and "b" are
        // the five bytes a, NUL, b, NUL, NUL and give "a\0b\0\0". An item that starts with an
        // octal digit gets "\000" before it.
        str_escape_tab_imp(list, static_cast<size_t>(n) + 2, out, size);
        return out;
    }
    if (n < 0) {
        // The list may have no terminator within its bytes: print no more
        // than the limit.
        const size_t shown = limit == 0 || limit > INT_MAX ? INT_MAX : limit;
        log_error("[%.*s] error: not zz end", static_cast<int>(shown), list);
        pl_dump_stack();
    }
    // An empty list and one without its end both arrive here. The doubled backslashes make this
    // four visible characters, not two NUL bytes.
    str_safecopy(out, size, "\\0\\0");
    return out;
}

// ---- JSON and CSV -------------------------------------------------------------

size_t str_escape_json_imp(const void* bytes, size_t len, char* out, size_t size) {
    return escape_imp(escape_json_chr, bytes, len, out, size);
}

char* str_escape_json(const char* text, char* dst, size_t size) {
    PL_ASSERT(dst!=NULL);
    if (size == 0) return dst;
    dst[0] = '\0';
    if (!text || !*text) return dst;
    str_escape_json_imp(text, strlen(text), dst, size);
    return dst;
}

char* str_escape_json_alloc(const char* text) {
    return escape_alloc(escape_json_chr, text, text ? strlen(text) : 0);
}

// The text is written first and wrapped afterwards, because the comma is looked for in the escaped
// form. Size 0 selects the unbounded mode, so the caller must have provided the room.
char* str_escape_csv_imp(const char* text, size_t len, char* out, size_t escaped_len) {
    str_escape_json_imp(text, len, out, 0);
    if (memchr(out, ',', escaped_len) && out[0] != '"') {
        // Shifts the text by one for the opening quote. The terminator is not moved but written
        // anew: "a,b" has escaped_len 3, the closing quote goes to index 4 and the terminator to
        // index 5, six bytes in all.
        memmove(out + 1, out, escaped_len);
        out[0] = '"';
        out[escaped_len + 1] = '"';
        out[escaped_len + 2] = '\0';
    }
    return out;
}

char* str_escape_csv(const char* text, char* dst, size_t size) {
    PL_ASSERT(dst!=NULL);
    if (!text || !*text) {
        if (size > 0) dst[0] = '\0';
        return dst;
    }
    const size_t len = strlen(text);
    const size_t nsize = str_escape_json_imp(text, len, nullptr, 0);
    const size_t dsize = size;
    // nsize already counts the terminator, so the 2 stands for the pair of quotes. The room is
    // asked for before it is known whether the text holds a comma.
    PL_CHK_ASSERT(dsize >= (nsize + 2), dst);
    return str_escape_csv_imp(text, len, dst, nsize - 1);
}

char* str_escape_csv_alloc(const char* text) {
    if (!text || !*text) return os_strdup_empty();
    const size_t len = strlen(text);
    // Minus 1 turns the measured size into a length; the 3 added below is for two quotes and the
    // terminator.
    const size_t escaped_len = str_escape_json_imp(text, len, nullptr, 0) - 1;
    char* out = static_cast<char*>(os_malloc(escaped_len + 3));
    if (out) str_escape_csv_imp(text, len, out, escaped_len);
    return out;
}

// ---- inert text ----------------------------------------------------------------

namespace {

// The length of the well-formed UTF-8 character of at least two bytes that
// begins in[0..left), or 0 when none does there.
size_t utf8_seq_len(const unsigned char* in, size_t left) {
    const unsigned char c = in[0];
    size_t n;
    // The default bounds fit any continuation byte. E0 and F0 raise the lower one, which rejects
    // overlong forms: E0 80 80 gives 0 although every byte has a valid shape. C0 and C1 could only
    // begin overlong forms and fall through to 0, as do lone continuation bytes and F5 to FF.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c == 0xED) n = 3, hi = 0x9F;  // no surrogates
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c == 0xF4) n = 4, hi = 0x8F;  // nothing above U+10FFFF
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else return 0;
    // left is tested first, so a sequence cut off by the end of the input gives 0 before a missing
    // byte is read.
    if (left < n || in[1] < lo || in[1] > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if (in[i] < 0x80 || in[i] > 0xBF) return 0;
    return n;
}

// Walks bytes[0..len): runs that pass unchanged go to keep(begin, n), each
// byte to escape to esc(byte).
template <typename Keep, typename Esc>
void ctl_walk(const unsigned char* in, size_t len, Keep keep, Esc esc) {
    // Each round hands over the bytes from i to run unchanged, then escapes the character at run.
    // At least one byte is consumed there, so the loop ends on any input.
    size_t i = 0;
    while (i < len) {
        size_t run = i;
        for (;;) {
            while (run < len && in[run] >= 0x20 && in[run] < 0x7F) ++run;
            // A byte below 0x80 that stopped the scan is a control byte and ends the run. Any
            // other one is tried as UTF-8 and, when acceptable, joins the run, so mixed text still
            // goes to keep in one piece.
            if (run == len || in[run] < 0x80) break;
            const size_t n = utf8_seq_len(in + run, len - run);
            // U+0080-U+009F: C2 80 to C2 9F.
            if (n == 0 || (in[run] == 0xC2 && in[run + 1] < 0xA0)) break;
            run += n;
        }
        if (run > i) keep(in + i, run - i);
        if (run == len) return;
        // The length is taken again because a C1 control and a malformed byte both end up here. C2
        // 85 is well formed and has both bytes escaped, as "\xc2\x85". A malformed byte counts as
        // 1, so scanning resumes at the very next byte and a valid character after it is kept.
        const size_t n = in[run] >= 0x80 ? std::max<size_t>(utf8_seq_len(in + run, len - run), 1) : 1;
        for (size_t k = 0; k < n; ++k) esc(in[run + k]);
        i = run + n;
    }
}

// Writes two or four bytes and no terminator; the measuring and the writing pass both call it, so
// their lengths agree. The callers' buffers need four bytes for one input byte at worst.
size_t ctl_piece(unsigned char c, char* piece) {
    piece[0] = '\\';
    switch (c) {
    case '\n': piece[1] = 'n'; return 2;
    case '\r': piece[1] = 'r'; return 2;
    case '\t': piece[1] = 't'; return 2;
    default:
        piece[1] = 'x';
        piece[2] = "0123456789abcdef"[c >> 4];
        piece[3] = "0123456789abcdef"[c & 0xF];
        return 4;
    }
}

}  // namespace

// Runs the same walk as str_escape_ctl but only adds up lengths; the terminator is not counted, so
// a buffer needs one byte more.
size_t str_escape_ctl_len(const void* bytes, size_t len) {
    size_t n = 0;
    char piece[4];
    ctl_walk(static_cast<const unsigned char*>(bytes), len, [&](const unsigned char*, size_t k) { n += k; },
             [&](unsigned char c) { n += ctl_piece(c, piece); });
    return n;
}

size_t str_escape_ctl(const void* bytes, size_t len, char* out) {
    size_t pos = 0;
    ctl_walk(
        static_cast<const unsigned char*>(bytes), len,
        [&](const unsigned char* p, size_t k) {
            memcpy(out + pos, p, k);
            pos += k;
        },
        [&](unsigned char c) { pos += ctl_piece(c, out + pos); });
    out[pos] = '\0';
    return pos;
}

std::string str_escape_ctl_str(const char* text) {
    if (!text) return {};
    const size_t len = strlen(text);
    // The string is created at its final length, and the terminator that str_escape_ctl writes
    // falls on the string's own terminating position. Storing a NUL there is allowed.
    std::string out(str_escape_ctl_len(text, len), '\0');
    out.resize(str_escape_ctl(text, len, out.data()));
    return out;
}

// ---- echo escapes -------------------------------------------------------------

int str_echo_unescape_chr(const char** cursor) {
    // The cursor is neither checked for NULL nor moved until a case has matched, so the default
    // case leaves the character to the caller as ordinary text.
    const char* p = *cursor;
    if (is_octal(p[0])) {
        int value = p[0] - '0';
        int n = 1;
        for (; n < 3 && is_octal(p[n]); ++n) {
            const int next = value * 8 + (p[n] - '0');
            // Tested before the digit is accepted. For "400" the value after two digits is 32, and
            // 32 * 8 + 0 = 256 is too large, so 32 is returned with the cursor on the last "0";
            // "377" gives 255 and is taken whole.
            if (next > 255) break;
            value = next;
        }
        *cursor = p + n;
        return value;
    }
    int value;
    switch (p[0]) {
    case 'a': value = 7; break;
    case 'b': value = 8; break;
    case 'f': value = 12; break;
    case 'n': value = 10; break;
    case 'r': value = 13; break;
    case 't': value = 9; break;
    case 'v': value = 11; break;
    case '\\': value = '\\'; break;
    default: return '\\';
    }
    *cursor = p + 1;
    return value;
}
