/*
 * Turns a digest context's numbers into comma-separated hexadecimal text and back. Writer appends
 * at a running position and ends every number with a comma, so finish() has to come last to drop
 * the final comma and add the NUL. Reader checks the count of numbers first, then moves through
 * the text one take() at a time. Its first failure sticks, so a caller can read everything and
 * test ok() once.
 */
#include "libpal/hash/digest_text.h"

namespace digest_text {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void Writer::put(uint64_t v) {
    char tmp[16];
    size_t n = 0;
    // Digits appear lowest first and are copied out in reverse; the do loop makes 0 print as one
    // digit.
    do {
        tmp[n++] = kDigits[v & 0xf];
        v >>= 4;
    } while (v != 0);
    while (n > 0) out_[pos_++] = tmp[--n];
    out_[pos_++] = ',';
}

void Writer::put_bytes(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] >= 0x10) out_[pos_++] = kDigits[p[i] >> 4];
        out_[pos_++] = kDigits[p[i] & 0xf];
        out_[pos_++] = ',';
    }
}

size_t Writer::finish() {
    if (pos_ > 0) --pos_;  // the last comma
    out_[pos_] = '\0';
    return pos_;
}

Reader::Reader(const char* text, size_t count) {
    if (text == nullptr || count == 0) return;
    size_t numbers = 1;
    for (const char* s = text; *s != '\0'; ++s)
        if (*s == ',') ++numbers;
    p_ = text;
    ok_ = numbers == count;
}

uint64_t Reader::take(unsigned bits) {
    if (!ok_) return 0;
    const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    uint64_t v = 0;
    const char* s = p_;
    for (; *s != ',' && *s != '\0'; ++s) {
        const int d = hex_value(*s);
        // Tested before the shift so that v cannot overflow: for 8 bits the limit is 15, so "1ff"
        // fails at its third digit, when v is 31.
        if (d < 0 || v > (max >> 4)) {
            ok_ = false;
            return 0;
        }
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    if (s == p_ || v > max) {
        ok_ = false;
        return 0;
    }
    p_ = *s == ',' ? s + 1 : s;
    return v;
}

void Reader::take_bytes(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(take(8));
}

bool can_write(const void* ctx, char* out, size_t out_size, size_t need) {
    if (ctx != nullptr && out != nullptr && out_size >= need) return true;
    if (out != nullptr && out_size > 0) out[0] = '\0';
    return false;
}

}  // namespace digest_text
