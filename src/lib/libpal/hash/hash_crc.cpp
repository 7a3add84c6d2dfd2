// Table-driven CRCs. The tables are constant data computed by the compiler
// from each polynomial; nothing is built at run time. CRC-32 and CRC-32C
// take eight bytes a step through eight derived tables (slicing-by-8), which
// gives the same value as the byte-at-a-time step.
#define LOG_TAG "pal"
#include "liblog/liblog.h"

#include "libpal/hash/hash_crc.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "libpal/basic/pl_err.h"
#include "libpal/hash/hash_file.h"

namespace {

using Table8 = std::array<uint8_t, 256>;
using Table16 = std::array<uint16_t, 256>;
template <typename T>
using Table = std::array<T, 256>;
template <typename T>
using Slices = std::array<Table<T>, 8>;

// Bit-reversed form of a polynomial, for the reflected CRCs.
template <typename T>
constexpr T reflect(T poly) {
    // Bit i moves to bit width - 1 - i; in 8 bits, 0x07 would become 0xE0.
    T r = 0;
    for (unsigned i = 0; i < sizeof(T) * 8; ++i)
        if (poly & (T(1) << i)) r |= T(1) << (sizeof(T) * 8 - 1 - i);
    return r;
}

// Entry i: the register after shifting byte i through eight steps.
constexpr Table8 make_crc8_table(uint8_t poly) {
    Table8 t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint8_t c = static_cast<uint8_t>(i);
        // The polynomial is XORed in when a set bit leaves the top. Byte 1 reaches 0x80 after
        // seven shifts and the eighth gives 0x07, so entry 1 is the polynomial itself.
        for (int k = 0; k < 8; ++k) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ poly : c << 1);
        t[i] = c;
    }
    return t;
}

// Most-significant-bit-first entries with their two bytes exchanged, so the
// register can be held byte-swapped and stepped like a reflected CRC.
constexpr Table16 make_crc16_swapped_table(uint16_t poly) {
    Table16 t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ poly : c << 1);
        // For polynomial 0x8005, entry 1 is 0x8005 before the exchange and 0x0580 after it.
        t[i] = static_cast<uint16_t>((c << 8) | (c >> 8));
    }
    return t;
}

template <typename T>
constexpr Table<T> make_reflected_table(T poly) {
    // The register shifts right here, so the polynomial has to be mirrored as well. Entry 128
    // reaches 1 after seven shifts and becomes rpoly on the eighth.
    const T rpoly = reflect(poly);
    Table<T> t{};
    for (unsigned i = 0; i < 256; ++i) {
        T c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ rpoly : c >> 1;
        t[i] = c;
    }
    return t;
}

// s[0] is the byte table; s[k][i] is byte i followed by k zero bytes.
template <typename T>
constexpr Slices<T> make_slices(T poly) {
    Slices<T> s{};
    s[0] = make_reflected_table(poly);
    // Each table pushes one more zero byte through the byte step of s[0], so s[k - 1] must be
    // complete before s[k] is filled.
    for (unsigned k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i) s[k][i] = (s[k - 1][i] >> 8) ^ s[0][s[k - 1][i] & 0xff];
    return s;
}

constexpr Table8 kCrc8 = make_crc8_table(0x07);
constexpr Table16 kCrc16 = make_crc16_swapped_table(0x8005);
constexpr Slices<uint32_t> kCrc32 = make_slices<uint32_t>(0x04C11DB7u);
constexpr Slices<uint32_t> kCrc32c = make_slices<uint32_t>(0x1EDC6F41u);
constexpr Table<uint64_t> kCrc64 = make_reflected_table<uint64_t>(0xAD93D23594C935A9ull);

// Known table entries checked while compiling: a slip in reflect() or in the table builders that
// alters entry 1 stops the build instead of changing checksums.
static_assert(kCrc32[0][1] == 0x77073096u && kCrc32c[0][1] == 0xF26B8303u);
static_assert(kCrc64[1] == 0x7AD870C830358979ull);

// Reflected 32-bit CRC register update (no inversion here).
uint32_t crc32_reflected(const Slices<uint32_t>& s, const uint8_t* p, size_t len, uint32_t c) {
    // The sliced step needs the first input byte in the low bits of w, which a plain memcpy gives
    // on a little-endian host. Other hosts take the byte loop for the whole input and get the same
    // value.
    if constexpr (std::endian::native == std::endian::little) {
        for (; len >= 8; len -= 8, p += 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            // The 32-bit register overlaps the first four of the eight bytes; the upper half of w
            // stays pure input.
            w ^= c;
            // The first byte still has seven bytes behind it, so it uses s[7], while the last has
            // none and uses s[0]. CRC steps are linear under XOR, so the eight separate
            // contributions combine into the register that eight single steps would give.
            c = s[7][w & 0xff] ^ s[6][(w >> 8) & 0xff] ^ s[5][(w >> 16) & 0xff] ^ s[4][(w >> 24) & 0xff] ^
                s[3][(w >> 32) & 0xff] ^ s[2][(w >> 40) & 0xff] ^ s[1][(w >> 48) & 0xff] ^ s[0][w >> 56];
        }
    }
    // Finishes what the eight-byte steps left: 20 bytes take two of those steps and then four
    // rounds here.
    for (; len > 0; --len) c = s[0][(c ^ *p++) & 0xff] ^ (c >> 8);
    return c;
}

}  // namespace

// The register is a single byte, so the table entry replaces it completely and no shifted
// remainder has to be XORed in.
int hash_crc8(const void* data, size_t len, int crc) {
    PL_CHK_ASSERT(data, 0);
    const auto* p = static_cast<const uint8_t*>(data);
    uint8_t c = static_cast<uint8_t>(crc);
    while (len--) c = kCrc8[c ^ *p++];
    return c;
}

// With the register held byte-swapped, the next input byte meets its low half, as in a reflected
// CRC. The table entries are 16 bits wide, so r never grows past 0xffff. A length of 0 gives back
// the low 16 bits of crc.
uint32_t hash_crc16(const void* data, size_t len, uint32_t crc) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t r = crc & 0xffff;
    while (len--) r = kCrc16[(r ^ *p++) & 0xff] ^ (r >> 8);
    return r;
}

uint32_t hash_crc32(const void* data, size_t len, uint32_t crc) {
    // Inverting crc on the way in undoes the inversion of the previous result, which is what lets
    // calls be chained. A start of 0 becomes a register of all ones, and a length of 0 returns crc
    // unchanged.
    return ~crc32_reflected(kCrc32, static_cast<const uint8_t*>(data), len, ~crc);
}

uint32_t hash_crc32c_sw(const void* data, size_t len, uint32_t crc) {
    return ~crc32_reflected(kCrc32c, static_cast<const uint8_t*>(data), len, ~crc);
}

uint32_t hash_crc32c(const void* data, size_t len, uint32_t crc) {
    return hash_crc32c_sw(data, len, crc);
}

uint64_t hash_crc64(const void* data, size_t len, uint64_t crc) {
    // Without any inversion a register of 0 stays 0 over zero bytes, so starting from 0, leading
    // zero bytes do not alter the result.
    const auto* p = static_cast<const uint8_t*>(data);
    while (len--) crc = kCrc64[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc;
}

const char* hash_crc32_str(const void* data, size_t len) {
    static char buf[9];
    // Eight hex digits and the NUL fill the buffer exactly. "%x" drops leading zeros, so the text
    // can be shorter than eight digits.
    snprintf(buf, sizeof(buf), "%x", hash_crc32(data, len, 0));
    return buf;
}

int hash_crc32_file(const char* path, uint32_t* crc_out) {
    *crc_out = 0;
    // The lambda captures nothing, as it must convert to a plain function pointer; the running CRC
    // travels through arg instead. Each block continues from the value the previous one left in
    // *crc_out.
    return hash_file_read_blocks(
        path,
        [](void* crc, const void* data, size_t len) {
            auto* c = static_cast<uint32_t*>(crc);
            *c = hash_crc32(data, len, *c);
        },
        crc_out);
}

void hash_crc32c_test() {
    constexpr uint32_t kExpected = 0x86A072C0u;
    const char* input = "test";
    // The length 4 leaves out the terminating NUL.
    const uint32_t sw = hash_crc32c_sw(input, 4, 0);

    puts("Testing CRC32C Consistency:");
    printf("  Input: \"%s\"\n", input);
    printf("  Expected CRC32C: 0x%08X\n", kExpected);
    printf("  Software CRC32C: 0x%08X\n", sw);
    const bool sw_ok = sw == kExpected;
    if (sw_ok)
        puts("  [PASS] Software CRC matches expected.");
    else
        printf("  [FAIL] Software CRC mismatch! Expected 0x%08X, got 0x%08X\n", kExpected, sw);

    printf("  Hardware CRC32C: %s (Running Software Fallback)\n", "Not Available");
    const uint32_t fallback = sw;
    const bool fb_ok = fallback == kExpected;
    if (fb_ok)
        puts("  [PASS] Fallback CRC matches expected.");
    else
        printf("  [FAIL] Fallback CRC mismatch! Expected 0x%08X, got 0x%08X\n", kExpected, fallback);

    puts(sw_ok && fb_ok ? "  Overall Result: PASS" : "  Overall Result: FAIL");
    puts("");
}
