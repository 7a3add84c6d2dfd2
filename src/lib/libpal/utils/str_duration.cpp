// Turns durations into readable text. The nanosecond and millisecond printers pick one unit by
// magnitude, while the others peel off the largest unit first and carry the remainder down to the
// next. Both printers of seconds first reject values that cannot be converted to a 64-bit integer,
// then split the whole part and add the fraction back to the seconds that are left.
#define LOG_TAG "pal"
#include "libpal/utils/str_duration.h"

#include <cmath>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr uint64_t kAllBits = ~0ULL;
// Seconds beyond this have no 64-bit integer part.
constexpr double kSecsMax = 9.2e18;

const char* plural(long long n) { return n >= 2 ? "s" : ""; }

// Converting NaN, an infinity or a value too large for long long is undefined, so this check has
// to precede the casts in both callers.
bool secs_printable(double secs) { return std::isfinite(secs) && std::fabs(secs) < kSecsMax; }

struct clock_parts_t {
    long long days, hours, minutes, rest;
};

// 93784 becomes 1 day, 2 hours, 3 minutes and a rest of 4. A negative t passes no test and stays
// whole in rest, which str_secs_clock relies on to recognize it.
clock_parts_t split_secs(long long t) {
    clock_parts_t p{0, 0, 0, t};
    if (p.rest >= 86400) {
        p.days = p.rest / 86400;
        p.rest %= 86400;
    }
    if (p.rest >= 3600) {
        p.hours = p.rest / 3600;
        p.rest %= 3600;
    }
    if (p.rest >= 60) {
        p.minutes = p.rest / 60;
        p.rest %= 60;
    }
    return p;
}

}  // namespace

// The value is scaled to the largest unit that it reaches: 1500 prints as "1.500 us". Seconds are
// the last unit, however large the value.
char* str_ns_cstr(uint64_t ns, char* out, size_t size) {
    if (ns == kAllBits)
        str_sprintf_s(out, size, "N/A");
    else if (ns < 1000)
        str_sprintf_s(out, size, "%u ns", static_cast<unsigned>(ns));
    else if (ns < 1000000)
        str_sprintf_s(out, size, "%0.3f us", static_cast<double>(ns) / 1000);
    else if (ns < 1000000000)
        str_sprintf_s(out, size, "%0.3f ms", static_cast<double>(ns) / 1000000);
    else
        str_sprintf_s(out, size, "%0.3f s", static_cast<double>(ns) / 1000000000);
    return out;
}

char* str_ms_cstr(uint64_t ms, char* out, size_t size) {
    if (ms == kAllBits)
        str_sprintf_s(out, size, "N/A");
    else if (ms <= 999)
        str_sprintf_s(out, size, "%u ms", static_cast<unsigned>(ms));
    else
        str_sprintf_s(out, size, "%0.3f s", static_cast<double>(ms) / 1000);
    return out;
}

char* str_secs_words(double secs, char* out, size_t size) {
    if (!secs_printable(secs)) {
        str_sprintf_s(out, size, "N/A");
        return out;
    }
    // The parts below are appended, so out must start as an empty string; it needs room for at
    // least one character.
    out[0] = '\0';
    if (secs < 0) {
        strcat_printf(out, size, "-");
        secs = -secs;
    }
    long long t = static_cast<long long>(secs);
    if (t >= 86400) {
        const long long days = t / 86400;
        strcat_printf(out, size, "%lld day%s ", days, plural(days));
        t %= 86400;
    }
    if (t >= 3600) {
        const long long hours = t / 3600;
        strcat_printf(out, size, "%lld hour%s ", hours, plural(hours));
        t %= 3600;
    }
    if (t >= 60) {
        const long long minutes = t / 60;
        strcat_printf(out, size, "%lld minute%s", minutes, plural(minutes));
        // Seconds are dropped once there are minutes: 7325 gives "2 hours 2 minutes" and its last
        // 5 seconds are not shown.
        return out;
    }
    // t is below 60 here, and the fraction comes from secs itself, since the integer steps above
    // lost it.
    const double v = static_cast<double>(t) + (secs - std::trunc(secs));
    strcat_printf(out, size, "%0.3f second%s", v, v > 1.0 ? "s" : "");
    return out;
}

char* str_secs_clock(double secs, char* out, size_t size) {
    if (!secs_printable(secs)) {
        str_sprintf_s(out, size, "N/A");
        return out;
    }
    const clock_parts_t p = split_secs(static_cast<long long>(secs));
    const double v = static_cast<double>(p.rest) + (secs - std::trunc(secs));
    int s = 0;
    char frac[32] = "";
    // For a negative input v is below 0, so s and frac keep their defaults and the text becomes
    // "00:00".
    if (v >= 0) {
        s = static_cast<int>(v);
        char num[64];
        str_sprintf_s(num, sizeof(num), "%.3f", v);
        // Keeps the decimals from the dot on, because the whole seconds are printed separately
        // with two digits: 4.5 gives s = 4 and ".500".
        if (const char* dot = strchr(num, '.')) str_safecopy(frac, sizeof(frac), dot);
    }
    if (p.days >= 1)
        str_sprintf_s(out, size, "%lld_%02lld:%02lld:%02d%s", p.days, p.hours, p.minutes, s, frac);
    else if (p.hours >= 1)
        str_sprintf_s(out, size, "%02lld:%02lld:%02d%s", p.hours, p.minutes, s, frac);
    else
        str_sprintf_s(out, size, "%02lld:%02d%s", p.minutes, s, frac);
    return out;
}

char* str_hours_words(uint64_t hours, char* out, size_t size) {
    out[0] = '\0';
    struct span_t {
        uint64_t hours;
        const char* word;
    };
    // The order matters, as each row divides what the previous one left. 8759 hours are short of a
    // year and give 12 months, 4 days and 23 hours.
    static constexpr span_t kSpans[] = {{8760, "year"}, {720, "month"}, {24, "day"}};
    uint64_t h = hours;
    for (const span_t& pc : kSpans) {
        const auto n = static_cast<long long>(h / pc.hours);
        h %= pc.hours;
        if (n != 0) strcat_printf(out, size, "%lld %s%s ", n, pc.word, plural(n));
    }
    const auto n = static_cast<long long>(h);
    // Printed even for 0, so that an input of 0 yields "0 hour " instead of an empty text.
    strcat_printf(out, size, "%lld hour%s ", n, plural(n));
    return out;
}
