// Base64 in the standard and the URL-safe alphabet. Encoded values may be
// passwords: failures of the buffer forms are logged with lengths only.
#define LOG_TAG "pal"
#include "liblog/liblog.h"

#include "libpal/string/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdPad = '=';
constexpr char kUrlPad = ',';

// Six-bit value of a character of either alphabet, -1 for any other byte.
constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> t{};
    // Zero cannot mark a bad byte, because it is the value of "A".
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(kStdAlphabet[i])] = static_cast<int8_t>(i);
        // The alphabets differ in their last two characters only, so this adds "-" as 62 and "_"
        // as 63 and repeats the other entries.
        t[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<int8_t>(i);
    }
    return t;
}

constexpr std::array<int8_t, 256> kDecode = make_decode_table();

// The bits a character adds to a group of four at each place, kBadGroup
// for a character outside both alphabets.
constexpr uint32_t kBadGroup = 0x80000000u;
// Place 0 is shifted by 18 bits and place 3 by 0, so "B" (value 1) adds 0x40000 at place 0. Four
// characters fill 24 bits at most and never reach the kBadGroup bit.
constexpr std::array<std::array<uint32_t, 256>, 4> make_group_tables() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int place = 0; place < 4; ++place)
        for (int c = 0; c < 256; ++c)
            t[place][c] = kDecode[c] < 0 ? kBadGroup : static_cast<uint32_t>(kDecode[c]) << (6 * (3 - place));
    return t;
}

constexpr std::array<std::array<uint32_t, 256>, 4> kGroup = make_group_tables();

void log_buf_failure(const char* what, size_t in_len, size_t out_size) {
    log_error("%s in_len=%zu out_size=%zu failed", what, in_len, out_size);
    pl_dump_stack();
}

char* encode_alloc(const void* bytes, size_t n, int url_safe) {
    if (!bytes || n >= UINT32_MAX / 4) {
        // The NULL output makes the encoder's own check fail, so the refusal is reported in one
        // place.
        str_base64_encode_imp(bytes, n, nullptr, 0, url_safe);  // logs the refusal
        return nullptr;
    }
    // Five bytes need (5 + 2) / 3 * 4 + 1 = 9 bytes: two groups and the terminator.
    const size_t size = PL_BASE64_ENCODE_LEN(n);
    char* out = static_cast<char*>(os_malloc0(size));
    if (!out) return nullptr;
    if (str_base64_encode_imp(bytes, n, out, size, url_safe) < 0) {
        os_free(out);
        return nullptr;
    }
    return out;
}

}  // namespace

int str_base64_encode_imp(const void* ib, size_t in, char* ob, size_t on, int url_safe) {
    // The limit on in is tested before the size is computed, so the sum in the macro cannot wrap.
    // It also keeps the result within an int: the longest encoding has 1431655764 characters.
    PL_CHK_ASSERT(ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in)), -1);
    const char* alphabet = url_safe ? kUrlAlphabet : kStdAlphabet;
    const char pad = url_safe ? kUrlPad : kStdPad;
    const unsigned char* p = static_cast<const unsigned char*>(ib);
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= in; i += 3) {
        // Three bytes become one 24-bit number, cut into four six-bit indexes. "Man" is 0x4D616E,
        // which splits into 19, 22, 5 and 46 and gives "TWFu".
        const uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
        ob[o++] = alphabet[v >> 18];
        ob[o++] = alphabet[(v >> 12) & 0x3F];
        ob[o++] = alphabet[(v >> 6) & 0x3F];
        ob[o++] = alphabet[v & 0x3F];
    }
    // One or two bytes are left over. The missing ones count as zero bits and pads fill the group:
    // "M" gives "TQ==" and "Ma" gives "TWE=", with "," as the pad in the URL-safe form.
    if (i < in) {
        const bool two = in - i == 2;
        const uint32_t v = uint32_t{p[i]} << 16 | (two ? uint32_t{p[i + 1]} << 8 : 0);
        ob[o++] = alphabet[v >> 18];
        ob[o++] = alphabet[(v >> 12) & 0x3F];
        ob[o++] = two ? alphabet[(v >> 6) & 0x3F] : pad;
        ob[o++] = pad;
    }
    ob[o] = '\0';
    return static_cast<int>(o);
}

int str_base64_encode(const void* ib, size_t in, char* ob, size_t on) {
    return str_base64_encode_imp(ib, in, ob, on, 0);
}

int str_base64_encode_url(const void* ib, size_t in, char* ob, size_t on) {
    return str_base64_encode_imp(ib, in, ob, on, 1);
}

char* str_base64_encode_buf_imp(const char* text, char* out, size_t size, int url_safe) {
    // This write comes before text is read, so text and out must not overlap.
    if (out && size > 0) out[0] = '\0';
    // Counting the NUL means that even an empty text encodes one byte, as "AA==". A NULL text goes
    // on with length 0 and is refused by the encoder.
    const size_t in = text ? strlen(text) + 1 : 0;
    if (str_base64_encode_imp(text, in, out, size, url_safe) < 0) {
        log_buf_failure("str_base64_encode", in, size);
        if (out && size > 0) out[0] = '\0';
    }
    return out;
}

char* str_base64_encode_buf(const char* text, char* out, size_t size) {
    return str_base64_encode_buf_imp(text, out, size, 0);
}

char* str_base64_encode_url_buf(const char* text, char* out, size_t size) {
    return str_base64_encode_buf_imp(text, out, size, 1);
}

char* str_base64_encode_alloc(const void* bytes, size_t n) { return encode_alloc(bytes, n, 0); }

char* str_base64_encode_url_alloc(const void* bytes, size_t n) { return encode_alloc(bytes, n, 1); }

// Despite its name it does not append: earlier contents of out are dropped. Unlike the buf forms
// it leaves the NUL of text out of the encoding.
void str_base64_encode_cat(const char* text, char* out, size_t size) {
    if (!out || size == 0) return;
    out[0] = '\0';
    if (!text) return;
    const size_t n = strlen(text);
    // These are the encoder's own conditions, tested first so that a text that does not fit is
    // logged with the size it needs. The call at the end therefore ignores the result.
    if (n >= UINT32_MAX / 4 || size < PL_BASE64_ENCODE_LEN(n)) {
        // The overflow of the group that does not fit, without its text.
        const size_t need = n >= UINT32_MAX / 4 ? SIZE_MAX : PL_BASE64_ENCODE_LEN(n);
        log_error("buf_size=%zu need_size=%zu\n", size, need);
        pl_dump_stack();
        return;
    }
    str_base64_encode_imp(text, n, out, size, 0);
}

long str_base64_decode(const char* ib, void* ob, size_t on) {
    PL_CHK_ASSERT(ib && ob, -1);
    unsigned char* out = static_cast<unsigned char*>(ob);
    size_t n = 0;
    uint32_t acc = 0;
    int k = 0;  // characters of the current group
    const auto* p = reinterpret_cast<const unsigned char*>(ib);
    // Whole groups of four valid characters while three bytes fit, without
    // a branch per character; the end, a pad, a bad character or a short
    // output goes the careful way below.
    const size_t len = strlen(ib);
    for (const unsigned char* end = p + len; end - p >= 4 && n + 3 <= on; p += 4) {
        // The four lookups are joined with OR, so a single test of the top bit finds a bad
        // character at any place. "TWFu" gives 0x4D616E, the bytes of "Man".
        const uint32_t g = kGroup[0][p[0]] | kGroup[1][p[1]] | kGroup[2][p[2]] | kGroup[3][p[3]];
        // p still points at the start of this group and nothing of it is written, so the loop
        // below reads it again from its first character. A pad ends up here too, as it is in
        // neither alphabet.
        if (g & kBadGroup) break;
        out[n] = static_cast<unsigned char>(g >> 16);
        out[n + 1] = static_cast<unsigned char>(g >> 8);
        out[n + 2] = static_cast<unsigned char>(g);
        n += 3;
    }
    // Goes on from p and n as the fast loop left them and stops at the terminator, so it needs no
    // length.
    for (;; ++p) {
        const unsigned char c = *p;
        if (c == '\0' || c == '=' || c == ',') break;
        const int v = kDecode[c];
        if (v < 0) {
            // The text may be a secret: where, never what.
            const auto offset = static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(ib));
            log_error("invalid chr offset=%zu len=%zu\n", offset, strlen(ib));
            pl_dump_stack();
            // Bytes decoded before the bad character stay in ob; a caller must not use them after
            // -1.
            return -1;
        }
        acc = acc << 6 | static_cast<uint32_t>(v);
        ++k;
        // One character carries only six bits, so the first byte comes with the second character.
        if (k == 1) continue;
        if (n >= on) return -1;
        // The shift is 4, 2 and 0 for the second, third and fourth character and drops bits that
        // belong to the next byte. For "TQ" acc is 19 * 64 + 16 = 0x4D0, and shifted by 4 it is
        // 0x4D, "M".
        out[n++] = static_cast<unsigned char>(acc >> (2 * (4 - k)));
        if (k == 4) {
            k = 0;
            acc = 0;
        }
    }
    return static_cast<long>(n);
}

void* str_base64_decode_alloc(const char* ib, size_t* on) {
    PL_ASSERT(ib!=NULL);
    PL_ASSERT(on!=NULL);
    const size_t len = strlen(ib);
    // Decoding never yields more bytes than it reads characters, so len is enough. An empty input
    // still asks for one byte, because a request for zero may return NULL and look like a failure.
    void* out = os_malloc(len > 0 ? len : 1);
    if (!out) return nullptr;
    const long n = str_base64_decode(ib, out, len);
    // *on is left untouched on this path.
    if (n < 0) {
        os_free(out);
        return nullptr;
    }
    *on = static_cast<size_t>(n);
    return out;
}

char* str_base64_decode_buf(const char* text, char* out, size_t size) {
    if (out && size > 0) out[0] = '\0';
    const long n = str_base64_decode(text, out, size);
    // A failed decode counts as no bytes, which keeps -1 from turning into a huge size.
    const size_t got = n < 0 ? 0 : static_cast<size_t>(n);
    // The result is used as a text: it needs a terminator, its own or one
    // added right after its bytes.
    const bool terminated = n >= 0 && (got < size || (got > 0 && out[got - 1] == '\0'));
    if (!terminated) {
        log_buf_failure("str_base64_decode", text ? strlen(text) : 0, size);
        if (out && size > 0) out[0] = '\0';
        return out;
    }
    // With got equal to size the last byte is already the NUL. For a size of 4, the decoded "abc"
    // with its NUL fits, while four bytes "abcd" were refused above.
    if (got < size) out[got] = '\0';
    return out;
}
