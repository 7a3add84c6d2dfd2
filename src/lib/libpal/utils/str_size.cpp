#define LOG_TAG "pal"
#include "libpal/utils/str_size.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/string/str_safe.h"

const size_suffix_t g_size_suffix_tab[] = {
    {"c", 1ULL},
    {"w", 2ULL},
    {"b", 512ULL},
    {"kB", 1000ULL},
    {"kD", 1000ULL},
    {"k", 1024ULL},
    {"KB", 1000ULL},
    {"KD", 1000ULL},
    {"K", 1024ULL},
    {"MB", 1000000ULL},
    {"MD", 1000000ULL},
    {"M", 1048576ULL},
    {"GB", 1000000000ULL},
    {"GD", 1000000000ULL},
    {"G", 1073741824ULL},
    {"TB", 1000000000000ULL},
    {"T", 1099511627776ULL},
    {"PB", 1000000000000000ULL},
    {"P", 1125899906842624ULL},
    {"", 0},
};

namespace {

constexpr size_t kSizeTextMax = 256;
constexpr size_t kHumanArea = 32;
// 2^64 as a double: the first value that no longer fits.
constexpr double kTwoPow64 = 18446744073709551616.0;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_refused_first(char c) { return c == '+' || c == '-' || c == ' ' || (c >= '\t' && c <= '\r'); }

// Multiplies v by the factor of every suffix row matched in turn; false when
// a part of the suffix matches no row.
bool apply_suffix(const char* suffix, const size_suffix_t* tab, double* v) {
    const char* s = suffix;
    while (*s) {
        const size_suffix_t* hit = nullptr;
        for (const size_suffix_t* row = tab; row->name && row->name[0]; ++row) {
            if (strncasecmp(s, row->name, strlen(row->name)) == 0) {
                hit = row;
                break;
            }
        }
        if (!hit) return false;
        *v *= static_cast<double>(hit->factor);
        s += strlen(hit->name);
    }
    return true;
}

// The number before the suffix is whole: what the C library reads of it is
// all of it (blanks before the suffix aside), and it is decimal.
bool whole_number(const char* number) {
    std::string n = number;
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.pop_back();
    if (n.empty() || strspn(n.c_str(), "0123456789.eE+-") != n.size()) return false;
    char* end = nullptr;
    strtod(n.c_str(), &end);
    return end && *end == '\0';
}

// The value of text, or false for a refused text; strict also refuses a
// number that is not whole.
bool parse_size(const char* text, const size_suffix_t* tab, bool strict, uint64_t* out) {
    *out = 0;
    if (!text || !tab || is_refused_first(text[0])) return false;
    const size_t len = strnlen(text, kSizeTextMax + 1);
    if (len == 0 || len > kSizeTextMax) return false;

    size_t letters = 0;
    while (letters < len && letters < 3 && is_ascii_alpha(text[len - 1 - letters])) ++letters;
    if (letters == 3 || letters == len) return false;

    char number[kSizeTextMax + 1];
    memcpy(number, text, len - letters);
    number[len - letters] = '\0';
    if (strict && !whole_number(number)) return false;
    double v = atof(number);
    if (!apply_suffix(text + len - letters, tab, &v)) return false;

    // atof also reads "inf", "nan" and huge exponents: such values have no
    // 64-bit form and are refused instead of converted.
    if (!std::isfinite(v) || v < 0 || v >= kTwoPow64) {
        log_error("size [%s] out of range\n", text);
        return false;
    }
    *out = static_cast<uint64_t>(v);
    return true;
}

}  // namespace

uint64_t str_parse_size_tab(const char* text, const size_suffix_t* tab) {
    uint64_t v = 0;
    parse_size(text, tab, false, &v);
    return v;
}

uint64_t str_parse_size(const char* text) { return str_parse_size_tab(text, g_size_suffix_tab); }

int str_parse_size_strict(const char* text, uint64_t* out) {
    uint64_t v = 0;
    const bool ok = parse_size(text, g_size_suffix_tab, true, &v);
    if (out) *out = v;
    return ok ? 0 : -1;
}

char* str_human_size_buf(uint64_t value, uint32_t unit, char* out, size_t out_size) {
    if (value == 0) {
        str_sprintf_s(out, out_size, "0");
        return out;
    }
    if (unit != 0) {
        // (value + unit / 2) / unit without the sum's wrap-around near 2^64.
        const uint64_t q = value / unit + (value % unit + unit / 2) / unit;
        str_sprintf_s(out, out_size, "%llu", static_cast<unsigned long long>(q));
        return out;
    }
    if (value < 1024) {
        str_sprintf_s(out, out_size, "%llu", static_cast<unsigned long long>(value));
        return out;
    }
    static constexpr char kLetters[] = "KMGTPEZY";
    uint64_t r = 0;
    int steps = 0;
    while (value >= 1024 && steps < 8) {
        r = value & 1023;
        value >>= 10;
        ++steps;
    }
    const char letter = kLetters[steps - 1];
    const unsigned f = static_cast<unsigned>((r * 10 + 512) / 1024);
    const auto v = static_cast<unsigned long long>(value);
    if (f == 10)
        str_sprintf_s(out, out_size, "%llu%c", v + 1, letter);
    else if (f == 0)
        str_sprintf_s(out, out_size, "%llu%c", v, letter);
    else
        str_sprintf_s(out, out_size, "%llu.%u%c", v, f, letter);
    return out;
}

const char* str_human_size(uint64_t value, uint32_t unit) {
    thread_local char buf[21];
    return str_human_size_buf(value, unit, buf, sizeof(buf));
}

char* str_human_size_parse_buf(const char* text, char* out, size_t out_size) {
    char tmp[kHumanArea];
    str_human_size_buf(str_parse_size(text), 0, tmp, sizeof(tmp));
    str_safecopy(out, out_size, tmp);
    return out;
}

char* str_human_size_parse(char* text, size_t size) { return str_human_size_parse_buf(text, text, size); }
