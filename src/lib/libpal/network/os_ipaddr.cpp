// The portable network address and its text forms.
#define LOG_TAG "pal"

#include "libpal/network/os_ipaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/basic/pl_err.h"
#include "libpal/value/str_num.h"
#include "liblog/liblog.h"

namespace {

// Converts network addresses between text, raw bytes and a tagged record, and compares and
// classifies them. The record's family byte holds both the family and a flag that says whether the
// value is filled, so an address can have a family and a port but no value. Text for a record goes
// through the parsers here, which build into locals before the record is changed. IPv4 and
// IPv4-mapped IPv6 count as two forms of one address, and some accessors rewrite the record from
// one to the other. The os_ip_cstr functions at the end work from text to text with inet_pton and
// inet_ntop and use no record.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int fam(const os_ipaddr_t* a) { return a->family & OS_IPADDR_FAMILY_MASK; }
bool has_value(const os_ipaddr_t* a) { return (a->family & OS_IPADDR_VALUE_SET) != 0; }
// Replaces both parts of the byte at once; the mask keeps stray bits in family from setting the
// value flag.
void set_family(os_ipaddr_t* a, int family, bool value) {
    a->family = static_cast<uint8_t>((family & OS_IPADDR_FAMILY_MASK) | (value ? OS_IPADDR_VALUE_SET : 0));
}

// Mapped addresses are ::ffff:0:0/96: ten zero bytes, then ff ff, with the IPv4 address in the
// last four bytes.
bool is_mapped(const uint8_t addr[16]) { return memcmp(addr, kMappedPrefix, sizeof kMappedPrefix) == 0; }

// The scope identifier matters only for link-local unicast and multicast.
bool scoped(const os_ipv6_t* v) { return os_ipv6_is_linklocal(v) || os_ipv6_is_mc_linklocal(v); }

// IPv4 value to its IPv4-mapped IPv6 form, in place.
void ipv4_to_mapped(os_ipaddr_t* a) {
    os_ipv6_t v6{};
    memcpy(v6.addr, kMappedPrefix, sizeof kMappedPrefix);
    memcpy(v6.addr + 12, a->value.ipv4.addr, 4);
    a->value.ipv6 = v6;
    set_family(a, OS_IPADDR_FAMILY_IPV6, true);
}

// IPv4-mapped IPv6 value to IPv4, in place.
void mapped_to_ipv4(os_ipaddr_t* a) {
    // Copied out first for the same reason as in ipv4_to_mapped; the scope identifier is not
    // carried over.
    os_ipv4_t v4;
    memcpy(v4.addr, a->value.ipv6.addr + 12, 4);
    a->value.ipv4 = v4;
    set_family(a, OS_IPADDR_FAMILY_IPV4, true);
}

bool is_ip_family(int f) { return f == OS_IPADDR_FAMILY_IPV4 || f == OS_IPADDR_FAMILY_IPV6; }

// Moves the address to another family. A value that the new family can hold
// is converted (IPv4 <-> IPv4-mapped IPv6); any other value is dropped, so
// that no family ever reads the bytes of another as its own.
void change_family(os_ipaddr_t* a, int family) {
    const int cur = fam(a);
    if (family == 0) {
        set_family(a, 0, false);
    } else if (!has_value(a) || cur == family) {
        // With no value only the tag changes; with the same family the value and its flag stay as
        // they are.
        set_family(a, family, has_value(a));
    } else if (cur == OS_IPADDR_FAMILY_IPV4 && family == OS_IPADDR_FAMILY_IPV6) {
        ipv4_to_mapped(a);
    } else if (cur == OS_IPADDR_FAMILY_IPV6 && family == OS_IPADDR_FAMILY_IPV4 && is_mapped(a->value.ipv6.addr)) {
        mapped_to_ipv4(a);
    } else {
        // For example 2001:db8::1 moved to IPv4 leaves an IPv4 record without a value.
        set_family(a, family, false);
    }
}

// Collects one decimal number in v and stores it at each dot and at the end of the text. On
// failure out may already hold some of the bytes ("1.2.3.x" writes three), so callers pass a local
// and copy it only on success.
bool parse_ipv4(const char* s, uint8_t out[4]) {
    int n = 0;
    unsigned v = 0;
    for (const char* p = s;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            v = v * 10 + static_cast<unsigned>(c - '0');
            // Tested after every digit, so v is at most 255 before the next multiplication and
            // cannot overflow however long the text is.
            if (v > 255) return false;
        } else if (c == '.' || c == '\0') {
            // A fifth number is refused here, before it would be written past out[3].
            if (n >= 4) return false;
            out[n++] = static_cast<uint8_t>(v);
            v = 0;
            if (c == '\0') break;
        } else {
            return false;
        }
    }
    // Fewer than four numbers fail: "1.2.3" ends with n at 3.
    return n == 4;
}

// The -1 also covers the terminator, ':' and '%', which is how parse_ipv6_groups notices the end
// of a run of digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Groups separated by ":", one "::" standing for one or more zero groups,
// an optional "%scope" at the end.
bool parse_ipv6_groups(const char* s, uint8_t addr[16], uint32_t* scope) {
    uint16_t groups[8] = {};
    int ng = 0;
    int gap = -1;          // group index where "::" stands
    bool after_gap = false;  // the last token was "::"
    unsigned value = 0;
    int digits = 0;
    const char* p = s;
    // A text may start with "::" but not with a single colon.
    if (p[0] == ':' && p[1] != ':') return false;
    for (;;) {
        const char c = *p;
        const int d = hex_digit(c);
        if (d >= 0) {
            value = value * 16 + static_cast<unsigned>(d);
            // Checked per digit: value is at most 0xffff before the next multiplication, so it
            // cannot overflow.
            if (value >= 0x10000) return false;
            ++digits;
            after_gap = false;
            ++p;
            continue;
        }
        if (c == ':' && p[1] == ':') {
            // Refuses a second "::", whose share of the zero groups would be ambiguous, and also
            // ":::".
            if (gap >= 0 || p[2] == ':') return false;
            // Finishes the group in front of the gap: in "fe80::1" it stores fe80 and the gap
            // lands at index 1. In "::1" there is no such group and the gap is at 0.
            if (digits > 0) {
                if (ng == 8) return false;
                groups[ng++] = static_cast<uint16_t>(value);
            }
            gap = ng;
            after_gap = true;
            value = 0;
            digits = 0;
            p += 2;
            continue;
        }
        if (c == ':') {
            // A single colon must follow a group, and a ninth group would not fit the array.
            if (digits == 0 || ng == 8) return false;
            groups[ng++] = static_cast<uint16_t>(value);
            value = 0;
            digits = 0;
            ++p;
            continue;
        }
        // A dot ends up here and is refused; the dotted IPv4 tails are handled by parse_ipv6
        // before it calls this function.
        if (c != '\0' && c != '%') return false;
        if (digits > 0) {
            if (ng == 8) return false;
            groups[ng++] = static_cast<uint16_t>(value);
        } else if (!after_gap) {
            return false;
        }
        break;
    }
    if (gap < 0) {
        if (ng != 8) return false;
    } else {
        // Number of zero groups the gap stands for. Eight written groups plus "::" leave none and
        // are refused.
        const int fill = 8 - ng;
        if (fill < 1) return false;
        // Shifts the groups behind the gap to the end, then zeroes the hole. For "fe80::1", ng is
        // 2, gap 1 and fill 6: the 1 moves from index 1 to 7 and indexes 1 to 6 become zero. The
        // two ranges can overlap, hence memmove.
        memmove(groups + gap + fill, groups + gap, sizeof(uint16_t) * static_cast<size_t>(ng - gap));
        for (int i = 0; i < fill; ++i) groups[gap + i] = 0;
    }
    uint32_t sc = 0;
    if (*p == '%') {
        const char* rest = p + 1;
        if (!*rest) return false;
        // A zone given as a name, such as "%eth0", is accepted but leaves the scope at 0; only a
        // number is stored.
        if (all_digits(rest)) sc = static_cast<uint32_t>(str_atoi(rest));
    }
    for (int i = 0; i < 8; ++i) {
        // The high byte goes first, which is network order: 0xfe80 becomes fe 80.
        addr[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        addr[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xff);
    }
    *scope = sc;
    return true;
}

// Parses into v; on failure v is unchanged. The IPv4 forms "::ffff:a.b.c.d"
// and "::a.b.c.d" leave the scope as it was.
bool parse_ipv6(os_ipv6_t* v, const char* s) {
    uint8_t v4[4];
    // The dotted forms are tried first, since the group parser takes no dots. When the tail is not
    // a full IPv4 address, as in "::ffff:0102:0304" or "::1", control falls through to the group
    // parser.
    if (strncasecmp(s, "::ffff:", 7) == 0 && parse_ipv4(s + 7, v4)) {
        memcpy(v->addr, kMappedPrefix, sizeof kMappedPrefix);
        memcpy(v->addr + 12, v4, 4);
        return true;
    }
    if (strncmp(s, "::", 2) == 0 && parse_ipv4(s + 2, v4)) {
        // This form has twelve zero bytes and no ff ff, so is_mapped does not match it and it
        // stays IPv6 in conversions.
        memset(v->addr, 0, 12);
        memcpy(v->addr + 12, v4, 4);
        return true;
    }
    uint8_t addr[16];
    uint32_t scope = 0;
    if (!parse_ipv6_groups(s, addr, &scope)) return false;
    memcpy(v->addr, addr, sizeof addr);
    v->scope_id = scope;
    return true;
}

}  // namespace

// ---- The whole address -------------------------------------------------

void os_ipaddr_clear(os_ipaddr_t* ipaddr) {
    PL_CHK_ASSERT(ipaddr, );
    memset(ipaddr, 0, sizeof *ipaddr);
}

// A source with a value replaces the destination. A source without one passes on only its port and
// family, so the destination can keep its own value.
void os_ipaddr_copy(os_ipaddr_t* dst, const os_ipaddr_t* src) {
    PL_CHK_ASSERT(dst && src, );
    if (dst == src) return;
    if (!has_value(src)) {
        dst->port = src->port;
        change_family(dst, fam(src));
    } else if (fam(src) == OS_IPADDR_FAMILY_IPV4) {
        dst->family = src->family;
        dst->port = src->port;
        dst->value.ipv4 = src->value.ipv4;
    } else {
        *dst = *src;
    }
}

// Sets address and port together or not at all: the work is done on a copy, so a text that fails
// to parse leaves the old port in place too. A null cstr succeeds and yields a record with family
// and port but no value.
int os_ipaddr_set(os_ipaddr_t* ipaddr, const char* cstr, uint16_t port, int family) {
    PL_CHK_ASSERT(ipaddr, 0);
    os_ipaddr_t tmp = *ipaddr;
    // Unix addresses have no port, so the argument is ignored for them.
    tmp.port = family == OS_IPADDR_FAMILY_UNIX ? 0 : port;
    if (!os_ipaddr_ip_cstr_set(&tmp, cstr, family)) return 0;
    *ipaddr = tmp;
    return 1;
}

// Leaves the port alone. With a null ipaddr it only tells whether the text is valid for the
// family.
int os_ipaddr_ip_cstr_set(os_ipaddr_t* ipaddr, const char* cstr, int family) {
    PL_ASSERT(ipaddr || cstr);
    if (!cstr) {
        set_family(ipaddr, family, false);
        return 1;
    }
    os_ipaddr_value_t v{};
    int got = 0;
    switch (family) {
    case OS_IPADDR_FAMILY_IPV6:
        if (parse_ipv6(&v.ipv6, cstr)) got = OS_IPADDR_FAMILY_IPV6;
        break;
    case OS_IPADDR_FAMILY_UNIX:
        // The path must fit with its terminator; the length is tested here because the result of
        // os_unixaddr_cstr_set is not looked at.
        if (strlen(cstr) < sizeof v.unixaddr.path) {
            os_unixaddr_cstr_set(&v.unixaddr, cstr, 0);
            got = OS_IPADDR_FAMILY_UNIX;
        }
        break;
    case OS_IPADDR_FAMILY_IPV4:
        if (parse_ipv4(cstr, v.ipv4.addr)) got = OS_IPADDR_FAMILY_IPV4;
        break;
    default:
        // With no particular family asked for, the text decides it, IPv4 first. Bytes left by a
        // failed IPv4 attempt do no harm, as a successful IPv6 parse writes all sixteen address
        // bytes.
        if (parse_ipv4(cstr, v.ipv4.addr))
            got = OS_IPADDR_FAMILY_IPV4;
        else if (parse_ipv6(&v.ipv6, cstr))
            got = OS_IPADDR_FAMILY_IPV6;
        break;
    }
    if (!got) return 0;
    if (ipaddr) {
        ipaddr->value = v;
        set_family(ipaddr, got, true);
    }
    return 1;
}

// Takes the address bytes in network order. The length must match the family, 4 for IPv4 and 16
// for IPv6; any other pair returns 0 and changes nothing. A null bin sets the family and drops the
// value, and a null ipaddr makes the call a pure check.
int os_ipaddr_ip_bin_set(os_ipaddr_t* ipaddr, const void* bin, size_t len, int family) {
    PL_ASSERT(ipaddr || bin);
    if (!bin) {
        set_family(ipaddr, family, false);
        return 1;
    }
    if (family == OS_IPADDR_FAMILY_IPV4 && len == 4) {
        if (ipaddr) {
            memcpy(ipaddr->value.ipv4.addr, bin, 4);
            set_family(ipaddr, family, true);
        }
        return 1;
    }
    if (family == OS_IPADDR_FAMILY_IPV6 && len == 16) {
        if (ipaddr) {
            // Raw bytes carry no scope, so one left from an earlier address must not survive.
            ipaddr->value.ipv6.scope_id = 0;
            memcpy(ipaddr->value.ipv6.addr, bin, 16);
            set_family(ipaddr, family, true);
        }
        return 1;
    }
    return 0;
}

int os_ipaddr_bin_set(os_ipaddr_t* ipaddr, const void* bin, size_t len, int family) {
    return os_ipaddr_ip_bin_set(ipaddr, bin, len, family);
}

// A path that does not fit returns 0 with the record unchanged, because the path is first built in
// a local. The port is not touched.
int os_ipaddr_unix_set_cstr(os_ipaddr_t* ipaddr, const char* path, int abstract) {
    PL_CHK_ASSERT(ipaddr && path, 0);
    os_unixaddr_t u{};
    if (!os_unixaddr_cstr_set(&u, path, abstract)) return 0;
    ipaddr->value.unixaddr = u;
    set_family(ipaddr, OS_IPADDR_FAMILY_UNIX, true);
    return 1;
}

// Copies the address and takes over its family while the port stays. A null ip drops the value but
// keeps the family; an unknown family changes nothing.
void os_ipaddr_ip_set(os_ipaddr_t* ipaddr, const os_ip_t* ip) {
    PL_CHK_ASSERT(ipaddr, );
    if (!ip) {
        ipaddr->family &= OS_IPADDR_FAMILY_MASK;
        return;
    }
    switch (ip->family) {
    case OS_IPADDR_FAMILY_IPV4: os_ipaddr_ipv4_set(ipaddr, &ip->value.ipv4); break;
    case OS_IPADDR_FAMILY_IPV6: os_ipaddr_ipv6_set(ipaddr, &ip->value.ipv6); break;
    case OS_IPADDR_FAMILY_UNIX: os_ipaddr_unix_set(ipaddr, &ip->value.unixaddr); break;
    default: PL_CHK_ASSERT(ip->family >= 1 && ip->family <= 3, );
    }
}

void os_ipaddr_ipv4_set(os_ipaddr_t* ipaddr, const os_ipv4_t* ipv4) {
    PL_CHK_ASSERT(ipaddr, );
    if (!ipv4) {
        ipaddr->family &= OS_IPADDR_FAMILY_MASK;
        return;
    }
    ipaddr->value.ipv4 = *ipv4;
    set_family(ipaddr, OS_IPADDR_FAMILY_IPV4, true);
}

// A null ipv6 is refused by the check, whereas os_ipaddr_ipv4_set takes null as a request to drop
// the value.
void os_ipaddr_ipv6_set(os_ipaddr_t* ipaddr, const os_ipv6_t* ipv6) {
    PL_CHK_ASSERT(ipaddr && ipv6, );
    ipaddr->value.ipv6 = *ipv6;
    set_family(ipaddr, OS_IPADDR_FAMILY_IPV6, true);
}

void os_ipaddr_unix_set(os_ipaddr_t* ipaddr, const os_unixaddr_t* unixaddr) {
    PL_CHK_ASSERT(ipaddr && unixaddr, );
    ipaddr->value.unixaddr = *unixaddr;
    // The source path may fill its whole array, so the last byte is forced to a terminator.
    ipaddr->value.unixaddr.path[sizeof ipaddr->value.unixaddr.path - 1] = '\0';
    set_family(ipaddr, OS_IPADDR_FAMILY_UNIX, true);
}

os_ipv4_t* os_ipaddr_ipv4(os_ipaddr_t* ipaddr) {
    PL_CHK_ASSERT(ipaddr, nullptr);
    if (!has_value(ipaddr)) return nullptr;
    if (fam(ipaddr) == OS_IPADDR_FAMILY_IPV6) {
        if (!is_mapped(ipaddr->value.ipv6.addr)) return nullptr;
        mapped_to_ipv4(ipaddr);
    }
    return fam(ipaddr) == OS_IPADDR_FAMILY_IPV4 ? &ipaddr->value.ipv4 : nullptr;
}

// The counterpart of os_ipaddr_ipv4: an IPv4 value is always convertible, so only an empty or a
// Unix record gives NULL. Callers that must keep the IPv4 form should work on a copy.
os_ipv6_t* os_ipaddr_ipv6(os_ipaddr_t* ipaddr) {
    PL_CHK_ASSERT(ipaddr, nullptr);
    if (!has_value(ipaddr)) return nullptr;
    if (fam(ipaddr) == OS_IPADDR_FAMILY_IPV4) ipv4_to_mapped(ipaddr);
    return fam(ipaddr) == OS_IPADDR_FAMILY_IPV6 ? &ipaddr->value.ipv6 : nullptr;
}

os_unixaddr_t* os_ipaddr_unix(os_ipaddr_t* ipaddr) {
    PL_CHK_ASSERT(ipaddr, nullptr);
    return has_value(ipaddr) && fam(ipaddr) == OS_IPADDR_FAMILY_UNIX ? &ipaddr->value.unixaddr : nullptr;
}

// The family is reported even when the record has no value.
int os_ipaddr_family(const os_ipaddr_t* ipaddr) {
    PL_CHK_ASSERT(ipaddr, 0);
    return fam(ipaddr);
}

uint16_t os_ipaddr_port(const os_ipaddr_t* ipaddr) {
    PL_CHK_ASSERT(ipaddr, 0);
    return ipaddr->port;
}

void os_ipaddr_family_set(os_ipaddr_t* ipaddr, int family) {
    PL_CHK_ASSERT(ipaddr, );
    const int cur = fam(ipaddr);
    // Switching directly between Unix and IP is refused. Family 0 counts as neither, so setting it
    // first, which drops the value, allows the switch.
    const bool misuse = (cur == OS_IPADDR_FAMILY_UNIX && is_ip_family(family)) ||
                        (is_ip_family(cur) && family == OS_IPADDR_FAMILY_UNIX);
    PL_CHK_ASSERT(!misuse, );
    change_family(ipaddr, family);
}

void os_ipaddr_port_set(os_ipaddr_t* ipaddr, uint16_t port) {
    PL_CHK_ASSERT(ipaddr, );
    ipaddr->port = port;
}

// Only the flag is cleared. Family and port stay, and the old value bytes are ignored from then
// on.
void os_ipaddr_ip_clear(os_ipaddr_t* ipaddr) {
    PL_CHK_ASSERT(ipaddr, );
    ipaddr->family &= OS_IPADDR_FAMILY_MASK;
}

int os_ipaddr_ip_is_empty(const os_ipaddr_t* ipaddr) {
    PL_CHK_ASSERT(ipaddr, 1);
    return has_value(ipaddr) ? 0 : 1;
}

// A port alone does not count: a record with port 80 and no value is empty.
int os_ipaddr_is_empty(const os_ipaddr_t* ipaddr) {
    PL_CHK_ASSERT(ipaddr, 1);
    return has_value(ipaddr) ? 0 : 1;
}

int os_ipaddr_ip_is_any(const os_ipaddr_t* ipaddr) {
    PL_CHK_ASSERT(ipaddr, 1);
    if (!has_value(ipaddr)) return 1;
    switch (fam(ipaddr)) {
    case OS_IPADDR_FAMILY_IPV4: return os_ipv4_is_any(&ipaddr->value.ipv4);
    case OS_IPADDR_FAMILY_IPV6: return os_ipv6_is_any(&ipaddr->value.ipv6);
    default: return 0;
    }
}

int os_ipaddr_ip_is_loopback(const os_ipaddr_t* ipaddr) {
    PL_CHK_ASSERT(ipaddr, 1);
    if (!has_value(ipaddr)) return 0;
    switch (fam(ipaddr)) {
    case OS_IPADDR_FAMILY_IPV4: return os_ipv4_is_loopback(&ipaddr->value.ipv4);
    case OS_IPADDR_FAMILY_IPV6: return os_ipv6_is_loopback(&ipaddr->value.ipv6);
    default: return 0;
    }
}

int os_ipaddr_ip_is_equal(const os_ipaddr_t* ipaddr, const os_ipaddr_t* other) {
    PL_CHK_ASSERT(ipaddr && other, 0);
    const bool a = has_value(ipaddr), b = has_value(other);
    // Two records without a value are equal whatever their families; one with a value never equals
    // one without.
    if (!a || !b) return a == b ? 1 : 0;
    const int fa = fam(ipaddr), fb = fam(other);
    if (fa == fb) {
        switch (fa) {
        case OS_IPADDR_FAMILY_IPV4: return os_ipv4_is_equal(&ipaddr->value.ipv4, &other->value.ipv4);
        case OS_IPADDR_FAMILY_IPV6: return os_ipv6_is_equal(&ipaddr->value.ipv6, &other->value.ipv6);
        case OS_IPADDR_FAMILY_UNIX: return os_unixaddr_is_equal(&ipaddr->value.unixaddr, &other->value.unixaddr);
        default: return 0;
        }
    }
    // The families differ here. This sorts the pair as if one side were IPv4, and the next check
    // rejects pairs that involve Unix or another family.
    const os_ipaddr_t* v4 = fa == OS_IPADDR_FAMILY_IPV4 ? ipaddr : other;
    const os_ipaddr_t* v6 = fa == OS_IPADDR_FAMILY_IPV4 ? other : ipaddr;
    if (fam(v4) != OS_IPADDR_FAMILY_IPV4 || fam(v6) != OS_IPADDR_FAMILY_IPV6) return 0;
    os_ipv4_t mapped;
    return os_ipaddr_ipv6_to_ipv4(&v6->value.ipv6, &mapped) && os_ipv4_is_equal(&mapped, &v4->value.ipv4);
}

int os_ipaddr_is_equal(const os_ipaddr_t* ipaddr, const os_ipaddr_t* other) {
    PL_CHK_ASSERT(ipaddr && other, 0);
    return ipaddr->port == other->port && os_ipaddr_ip_is_equal(ipaddr, other);
}

// Returns 0 and leaves ipv4 unwritten unless the address is mapped.
int os_ipaddr_ipv6_to_ipv4(const os_ipv6_t* ipv6, os_ipv4_t* ipv4) {
    PL_ASSERT(ipv6 && ipv4);
    if (!is_mapped(ipv6->addr)) return 0;
    memcpy(ipv4->addr, ipv6->addr + 12, 4);
    return 1;
}

char* os_ipaddr_cstr(const os_ipaddr_t* ipaddr, char* cstr, size_t size) {
    PL_CHK_ASSERT(ipaddr, nullptr);
    PL_CHK_ASSERT(cstr && size >= OS_IPADDR_CSTR_MAXN, nullptr);
    if (!has_value(ipaddr)) {
        snprintf(cstr, size, "0.0.0.0:%u", ipaddr->port);
        return cstr;
    }
    char ip[OS_IPV6_CSTR_MAXN];
    switch (fam(ipaddr)) {
    case OS_IPADDR_FAMILY_UNIX:
        PL_CHK_ASSERT(size >= OS_UNIXADDR_CSTR_MAXN, nullptr);
        return os_unixaddr_cstr(&ipaddr->value.unixaddr, cstr, size);
    case OS_IPADDR_FAMILY_IPV4:
        os_ipv4_cstr(&ipaddr->value.ipv4, ip, sizeof ip);
        snprintf(cstr, size, "%s%s%s:%u", "", ip, "", ipaddr->port);
        return cstr;
    case OS_IPADDR_FAMILY_IPV6:
        os_ipv6_cstr(&ipaddr->value.ipv6, ip, sizeof ip);
        snprintf(cstr, size, "%s%s%s:%u", "[", ip, "]", ipaddr->port);
        return cstr;
    default:
        snprintf(cstr, size, "0.0.0.0:%u", ipaddr->port);
        return cstr;
    }
}

char* os_ipaddr_ip_cstr(const os_ipaddr_t* ipaddr, char* cstr, size_t size) {
    PL_CHK_ASSERT(ipaddr, nullptr);
    PL_CHK_ASSERT(cstr, nullptr);
    const bool v = has_value(ipaddr);
    switch (fam(ipaddr)) {
    case OS_IPADDR_FAMILY_IPV6:
        if (v) return os_ipv6_cstr(&ipaddr->value.ipv6, cstr, size);
        PL_CHK_ASSERT(size >= OS_IPV6_CSTR_MAXN, nullptr);
        snprintf(cstr, size, "::");
        return cstr;
    case OS_IPADDR_FAMILY_UNIX:
        if (v) return os_unixaddr_cstr(&ipaddr->value.unixaddr, cstr, size);
        PL_CHK_ASSERT(size >= OS_UNIXADDR_CSTR_MAXN, nullptr);
        cstr[0] = '\0';
        return cstr;
    default:
        if (v && fam(ipaddr) == OS_IPADDR_FAMILY_IPV4) return os_ipv4_cstr(&ipaddr->value.ipv4, cstr, size);
        PL_CHK_ASSERT(size >= OS_IPV4_CSTR_MAXN, nullptr);
        snprintf(cstr, size, "0.0.0.0");
        return cstr;
    }
}

char* os_ipaddr_host_cstr(const os_ipaddr_t* ipaddr, char* cstr, size_t size) {
    if (!os_ipaddr_cstr(ipaddr, cstr, size)) return nullptr;
    if (has_value(ipaddr) && fam(ipaddr) == OS_IPADDR_FAMILY_UNIX) return cstr;  // no port to cut
    char* colon = strrchr(cstr, ':');
    if (colon) *colon = '\0';
    return cstr;
}

int os_ipv4_cstr_is_valid(const char* cstr) {
    PL_CHK_ASSERT(cstr, 0);
    uint8_t v4[4];
    return parse_ipv4(cstr, v4) ? 1 : 0;
}

int os_ipv6_cstr_is_valid(const char* cstr) {
    PL_CHK_ASSERT(cstr, 0);
    os_ipv6_t v{};
    return parse_ipv6(&v, cstr) ? 1 : 0;
}

// ---- IPv4 records -----------------------------------------------------

void os_ipv4_clear(os_ipv4_t* ipv4) {
    PL_CHK_ASSERT(ipv4, );
    memset(ipv4, 0, sizeof *ipv4);
}

int os_ipv4_is_any(const os_ipv4_t* ipv4) {
    PL_CHK_ASSERT(ipv4, 0);
    return ipv4->addr[0] == 0 && ipv4->addr[1] == 0 && ipv4->addr[2] == 0 && ipv4->addr[3] == 0;
}

int os_ipv4_is_loopback(const os_ipv4_t* ipv4) {
    PL_CHK_ASSERT(ipv4, 0);
    return ipv4->addr[0] == 127 && ipv4->addr[1] == 0 && ipv4->addr[2] == 0 && ipv4->addr[3] == 1;
}

int os_ipv4_is_equal(const os_ipv4_t* ipv4, const os_ipv4_t* other) {
    PL_CHK_ASSERT(ipv4 && other, 0);
    return memcmp(ipv4->addr, other->addr, 4) == 0;
}

char* os_ipv4_cstr(const os_ipv4_t* ipv4, char* cstr, size_t size) {
    PL_CHK_ASSERT(ipv4, nullptr);
    PL_CHK_ASSERT(cstr && size >= OS_IPV4_CSTR_MAXN, nullptr);
    snprintf(cstr, size, "%u.%u.%u.%u", ipv4->addr[0], ipv4->addr[1], ipv4->addr[2], ipv4->addr[3]);
    return cstr;
}

int os_ipv4_cstr_set(os_ipv4_t* ipv4, const char* cstr) {
    PL_CHK_ASSERT(ipv4 && cstr, 0);
    uint8_t v4[4];
    // Parsed into a local, because parse_ipv4 may write some bytes before it fails.
    if (!parse_ipv4(cstr, v4)) return 0;
    memcpy(ipv4->addr, v4, 4);
    return 1;
}

int os_ipv4_same_subnet(const char* a, const char* mask, const char* b) {
    PL_CHK_ASSERT(a && mask && b, -1);
    uint8_t va[4], vm[4], vb[4];
    if (!parse_ipv4(a, va) || !parse_ipv4(mask, vm) || !parse_ipv4(b, vb)) return -1;
    for (int i = 0; i < 4; ++i)
        if ((va[i] & vm[i]) != (vb[i] & vm[i])) return 0;
    return 1;
}

// ---- IPv6 records -----------------------------------------------------

void os_ipv6_clear(os_ipv6_t* ipv6) {
    PL_CHK_ASSERT(ipv6, );
    memset(ipv6, 0, sizeof *ipv6);
}

int os_ipv6_is_any(const os_ipv6_t* ipv6) {
    PL_CHK_ASSERT(ipv6, 0);
    static const uint8_t zero[16] = {};
    return memcmp(ipv6->addr, zero, 16) == 0;
}

int os_ipv6_is_loopback(const os_ipv6_t* ipv6) {
    PL_CHK_ASSERT(ipv6, 0);
    static const uint8_t zero[15] = {};
    return memcmp(ipv6->addr, zero, 15) == 0 && ipv6->addr[15] == 1;
}

int os_ipv6_is_linklocal(const os_ipv6_t* ipv6) {
    PL_CHK_ASSERT(ipv6, 0);
    // Matches fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf pass.
    return ipv6->addr[0] == 0xfe && (ipv6->addr[1] & 0xc0) == 0x80;
}

int os_ipv6_is_sitelocal(const os_ipv6_t* ipv6) {
    PL_CHK_ASSERT(ipv6, 0);
    // Matches fec0::/10, that is fec0 to feff.
    return ipv6->addr[0] == 0xfe && (ipv6->addr[1] & 0xc0) == 0xc0;
}

int os_ipv6_is_multicast(const os_ipv6_t* ipv6) {
    PL_CHK_ASSERT(ipv6, 0);
    return ipv6->addr[0] == 0xff;
}

int os_ipv6_is_mc_linklocal(const os_ipv6_t* ipv6) {
    PL_CHK_ASSERT(ipv6, 0);
    // The low four bits of the second byte are the multicast scope, 2 being link-local. The upper
    // four are flags and are ignored, so ff02::1 and ff12::1 both match.
    return ipv6->addr[0] == 0xff && (ipv6->addr[1] & 0x0f) == 0x02;
}

int os_ipv6_is_equal(const os_ipv6_t* ipv6, const os_ipv6_t* other) {
    PL_CHK_ASSERT(ipv6 && other, 0);
    if (memcmp(ipv6->addr, other->addr, 16) != 0) return 0;
    // Testing one side is enough, since the address bytes are already known to be equal. For other
    // addresses a differing scope is ignored.
    if (scoped(ipv6) && ipv6->scope_id != other->scope_id) return 0;
    return 1;
}

char* os_ipv6_cstr(const os_ipv6_t* ipv6, char* cstr, size_t size) {
    PL_CHK_ASSERT(ipv6, nullptr);
    PL_CHK_ASSERT(cstr && size >= OS_IPV6_CSTR_MAXN, nullptr);
    unsigned g[8];
    // Joins each pair of bytes, high byte first, into one group.
    for (int i = 0; i < 8; ++i) g[i] = (unsigned{ipv6->addr[2 * i]} << 8) | ipv6->addr[2 * i + 1];
    // Room for '%', the ten digits of the largest 32-bit number and the terminator.
    char scope[16] = "";
    if (scoped(ipv6)) snprintf(scope, sizeof scope, "%%%u", ipv6->scope_id);
    // All eight groups are written with four digits and no "::", so ::1 prints as seven groups of
    // 0000 and then 0001. The inet_ntop text used further down is the short form, so the two must
    // not be compared as strings.
    snprintf(cstr, size, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x%s", g[0], g[1], g[2], g[3], g[4], g[5], g[6],
             g[7], scope);
    return cstr;
}

int os_ipv6_cstr_set(os_ipv6_t* ipv6, const char* cstr) {
    PL_CHK_ASSERT(ipv6 && cstr, 0);
    return parse_ipv6(ipv6, cstr) ? 1 : 0;
}

// ---- Unix records -----------------------------------------------------

void os_unixaddr_clear(os_unixaddr_t* unixaddr) {
    PL_CHK_ASSERT(unixaddr, );
    // Clears only the path; the abstract flag keeps its setting.
    memset(unixaddr->path, 0, sizeof unixaddr->path);
}

int os_unixaddr_is_abstract(const os_unixaddr_t* unixaddr) {
    PL_CHK_ASSERT(unixaddr, 0);
    return unixaddr->abstract ? 1 : 0;
}

int os_unixaddr_is_equal(const os_unixaddr_t* unixaddr, const os_unixaddr_t* other) {
    PL_CHK_ASSERT(unixaddr && other, 0);
    return strncmp(unixaddr->path, other->path, sizeof unixaddr->path) == 0;
}

char* os_unixaddr_cstr(const os_unixaddr_t* unixaddr, char* cstr, size_t size) {
    PL_CHK_ASSERT(unixaddr, nullptr);
    PL_CHK_ASSERT(cstr && size >= OS_UNIXADDR_CSTR_MAXN, nullptr);
    // The precision bounds the read, so a path without a terminator is not overrun.
    snprintf(cstr, size, "%.*s", static_cast<int>(sizeof unixaddr->path - 1), unixaddr->path);
    return cstr;
}

// Stores the path and returns 1 if it fitted. A path that is too long is still stored, cut to the
// array size less one, and the result is 0.
int os_unixaddr_cstr_set(os_unixaddr_t* unixaddr, const char* cstr, int abstract) {
    PL_CHK_ASSERT(unixaddr && cstr, 0);
    unixaddr->abstract = abstract ? 1 : 0;
    // Reads no further than the array size; a result equal to that size means that no terminator
    // was found in that span.
    const size_t n = strnlen(cstr, sizeof unixaddr->path);
    const size_t keep = n < sizeof unixaddr->path ? n : sizeof unixaddr->path - 1;
    // Clearing the whole array terminates the path and removes the tail of a longer earlier one.
    memset(unixaddr->path, 0, sizeof unixaddr->path);
    memcpy(unixaddr->path, cstr, keep);
    return n < sizeof unixaddr->path ? 1 : 0;
}

namespace {

// The address of a text without brackets and zone; false when the brackets
// are not closed.
bool bare_ip(const char* ip, std::string* text) {
    *text = ip;
    // Takes what stands between the brackets and ignores what follows, so "[fe80::1%eth0]:80" ends
    // as "fe80::1" once the zone is cut too.
    if (!text->empty() && text->front() == '[') {
        const size_t end = text->find(']');
        if (end == std::string::npos) return false;
        *text = text->substr(1, end - 1);
    }
    *text = text->substr(0, text->find('%'));
    return true;
}

// The /bits network of an IPv6 address as text.
std::string net_of(in6_addr v6, int bits) {
    for (int i = 0; i < 16; ++i) {
        // Bits of byte i that belong to the network, from 0 to 8. With bits 60, byte 7 keeps 4:
        // 0xff00 >> 4 is 0x0ff0, whose low byte f0 is the mask. A keep of 8 gives ff, and 0 gives
        // 00.
        const int keep = std::clamp(bits - i * 8, 0, 8);
        v6.s6_addr[i] &= static_cast<uint8_t>(0xff00u >> keep);
    }
    char buf[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    // With 64 bits, 2001:db8:1:2::5 becomes "2001:db8:1:2::/64".
    return std::string(buf) + "/" + std::to_string(bits);
}

}  // namespace

int os_ip_cstr_is_loopback(const char* ip) {
    // Allocates nothing: the doors judge a new peer by it on the listener's
    // thread, holding its connection. A text too long for the buffer is no
    // address.
    if (!ip) return 0;
    const char* from = ip;
    size_t len = strlen(ip);
    if (*from == '[') {
        const char* end = strchr(from, ']');
        if (!end) return 0;
        ++from;
        len = static_cast<size_t>(end - from);
    }
    // Cuts at the zone if there is one; the smaller length keeps the end inside the brackets.
    len = std::min(len, strcspn(from, "%"));
    char text[INET6_ADDRSTRLEN + 1];
    // Equality is refused as well, because the terminator needs the last byte.
    if (len >= sizeof text) return 0;
    memcpy(text, from, len);
    text[len] = '\0';
    in_addr v4{};
    // Converted to host order first, so the shift leaves the first octet.
    if (inet_pton(AF_INET, text, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text, &v6) != 1) return 0;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return 1;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Gives a key under which related addresses fall together: the /64 network for an ordinary IPv6
// address, "::1" for loopback and plain IPv4 text for a mapped address. Text that does not parse
// as IPv6, plain IPv4 included, is its own group and is copied as given.
char* os_ip_cstr_group(const char* ip, char* out, size_t size) {
    PL_CHK_ASSERT(ip && out && size, nullptr);
    std::string text;
    in6_addr v6{};
    std::string group = ip;
    if (bare_ip(ip, &text) && inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        char buf[INET6_ADDRSTRLEN] = "";
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
            group = buf;
        } else if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            group = "::1";
        } else {
            group = net_of(v6, 64);
        }
    }
    // Returns NULL rather than a cut text, with out unwritten.
    if (group.size() >= size) return nullptr;
    memcpy(out, group.c_str(), group.size() + 1);
    return out;
}

// Splits a client address into one normalised spelling in addr and, for an IPv6 address that is
// neither mapped nor loopback, its /64 in net. For others net is the empty string. Text that is no
// address goes to addr unchanged.
int os_ip_cstr_client(const char* ip, char* addr, size_t addr_size, char* net, size_t net_size) {
    PL_CHK_ASSERT(ip && addr && addr_size && net && net_size, 0);
    addr[0] = 0;
    net[0] = 0;
    std::string text;
    std::string one = ip;
    std::string group;
    in_addr v4{};
    in6_addr v6{};
    char buf[INET6_ADDRSTRLEN] = "";
    if (bare_ip(ip, &text)) {
        if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
            one = inet_ntop(AF_INET, &v4, buf, sizeof buf);
        } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
            if (IN6_IS_ADDR_V4MAPPED(&v6)) {
                one = inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
            } else {
                // Printing the parsed address gives different spellings one form: "2001:DB8:0::1"
                // becomes "2001:db8::1".
                one = inet_ntop(AF_INET6, &v6, buf, sizeof buf);
                char g[OS_IPADDR_CSTR_MAXN];
                if (!IN6_IS_ADDR_LOOPBACK(&v6) && os_ip_cstr_group(one.c_str(), g, sizeof g)) group = g;
            }
        }
    }
    // Both sizes are tested before either copy, so a failure leaves both outputs empty instead of
    // filling just one.
    if (one.size() >= addr_size || group.size() >= net_size) return 0;
    memcpy(addr, one.c_str(), one.size() + 1);
    memcpy(net, group.c_str(), group.size() + 1);
    return 1;
}

// Like the IPv6 case of os_ip_cstr_group, but with a chosen prefix length: 2001:db8:1:2::5 with 48
// gives "2001:db8:1::/48". IPv4, mapped and loopback addresses have no such network and give NULL.
char* os_ip_cstr_net(const char* ip, int bits, char* out, size_t size) {
    PL_CHK_ASSERT(ip && out && size, nullptr);
    // Leaves out as an empty string on the failure returns below.
    out[0] = 0;
    std::string text;
    in6_addr v6{};
    if (bits < 1 || bits > 128 || !bare_ip(ip, &text) || inet_pton(AF_INET6, text.c_str(), &v6) != 1 ||
        IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6))
        return nullptr;
    const std::string net = net_of(v6, bits);
    if (net.size() >= size) return nullptr;
    memcpy(out, net.c_str(), net.size() + 1);
    return out;
}
