// The portable network address: an IPv4 or IPv6 address or a local (unix)
// socket path, with a port. Setting it from text or bytes, conversion between
// IPv4 and IPv4-mapped IPv6, classification, comparison and text for logs.
//
// A missing address argument is a programming error: it is logged as a
// failed check and answered with a neutral result.
#pragma once

#include <cstddef>
#include <cstdint>

// Text buffer sizes, each including the terminating zero.
#define OS_IPADDR_CSTR_MAXN 80
#define OS_IPV4_CSTR_MAXN 16
#define OS_IPV6_CSTR_MAXN 60
#define OS_UNIXADDR_CSTR_MAXN 108

// Families (the low seven bits of the family byte).
enum : uint8_t {
    OS_IPADDR_FAMILY_NONE = 0,
    OS_IPADDR_FAMILY_IPV4 = 1,
    OS_IPADDR_FAMILY_IPV6 = 2,
    OS_IPADDR_FAMILY_UNIX = 3,
};
// Bit of the family byte: an address value is set.
#define OS_IPADDR_VALUE_SET 0x80
#define OS_IPADDR_FAMILY_MASK 0x7f

struct os_ipv4_t {
    uint8_t addr[4];  // network order: addr[0] is the first number of the dotted text
};

struct os_ipv6_t {
    uint32_t scope_id;  // host order
    uint8_t addr[16];   // network order
};

struct os_unixaddr_t {
    uint8_t abstract;  // non-zero: a name in the abstract namespace
    char path[108];    // zero-terminated, at most 107 characters
};

union os_ipaddr_value_t {
    os_ipv4_t ipv4;
    os_ipv6_t ipv6;
    os_unixaddr_t unixaddr;
};

struct os_ipaddr_t {
    uint8_t family;  // bits 0-6 family, bit 7 OS_IPADDR_VALUE_SET
    uint16_t port;   // host order; 0 for unix addresses
    os_ipaddr_value_t value;
};

// A value record with its family (1, 2 or 3), as taken by os_ipaddr_ip_set.
struct os_ip_t {
    uint8_t family;
    os_ipaddr_value_t value;
};

// ---- The whole address -------------------------------------------------

// Family 0, no value, port 0.
void os_ipaddr_clear(os_ipaddr_t* ipaddr);
// Copies src into dst. A source without value passes on only its family and
// port: the destination keeps its value where the new family can hold it
// (IPv4 becomes IPv4-mapped IPv6 and back) and loses it where it cannot.
void os_ipaddr_copy(os_ipaddr_t* dst, const os_ipaddr_t* src);
// Sets the port (0 for family 3), then the value as os_ipaddr_ip_cstr_set.
int os_ipaddr_set(os_ipaddr_t* ipaddr, const char* cstr, uint16_t port, int family);
// Parses the text by family: 1 IPv4, 2 IPv6, 3 unix path, any other IPv4
// and then IPv6. 1 and the value stored (port kept) on success; 0 and the
// address unchanged on failure. No text: the family is stored and the value
// cleared, 1. No address: the text is only validated. Neither: fatal.
int os_ipaddr_ip_cstr_set(os_ipaddr_t* ipaddr, const char* cstr, int family);
// Family 1 with 4 bytes or family 2 with 16 bytes (scope 0): 1; else 0.
// No bytes: as no text above. Neither address nor bytes: fatal.
int os_ipaddr_ip_bin_set(os_ipaddr_t* ipaddr, const void* bin, size_t len, int family);
int os_ipaddr_bin_set(os_ipaddr_t* ipaddr, const void* bin, size_t len, int family);
// A unix value from the path (at most 107 characters, else 0), port kept.
int os_ipaddr_unix_set_cstr(os_ipaddr_t* ipaddr, const char* path, int abstract);
// Copies a value record of family 1, 2 or 3; NULL clears the value flag.
void os_ipaddr_ip_set(os_ipaddr_t* ipaddr, const os_ip_t* ip);
// Family 1, 2 or 3 with that record and the value flag set; ipv4 NULL
// clears the flag.
void os_ipaddr_ipv4_set(os_ipaddr_t* ipaddr, const os_ipv4_t* ipv4);
void os_ipaddr_ipv6_set(os_ipaddr_t* ipaddr, const os_ipv6_t* ipv6);
void os_ipaddr_unix_set(os_ipaddr_t* ipaddr, const os_unixaddr_t* unixaddr);

// The IPv4 record (an IPv4-mapped IPv6 value is first turned into family 1
// in place), or NULL without value, for other IPv6 values and for unix.
os_ipv4_t* os_ipaddr_ipv4(os_ipaddr_t* ipaddr);
// The IPv6 record (an IPv4 value is first turned into its IPv4-mapped form in
// place, scope 0), or NULL without value and for unix.
os_ipv6_t* os_ipaddr_ipv6(os_ipaddr_t* ipaddr);
// The unix record when the value is a unix path, else NULL.
os_unixaddr_t* os_ipaddr_unix(os_ipaddr_t* ipaddr);

int os_ipaddr_family(const os_ipaddr_t* ipaddr);
uint16_t os_ipaddr_port(const os_ipaddr_t* ipaddr);
// Changes the family. An IPv4 value becomes IPv4-mapped IPv6 for family 2 and
// an IPv4-mapped IPv6 value becomes IPv4 for family 1; a value the new family
// cannot hold is cleared; family 0 clears the value. Between the unix family
// and an IP family it is refused (failed check, no change).
void os_ipaddr_family_set(os_ipaddr_t* ipaddr, int family);
void os_ipaddr_port_set(os_ipaddr_t* ipaddr, uint16_t port);
// Clears the value flag, keeping family and port.
void os_ipaddr_ip_clear(os_ipaddr_t* ipaddr);

// 1 when no value is set.
int os_ipaddr_ip_is_empty(const os_ipaddr_t* ipaddr);
int os_ipaddr_is_empty(const os_ipaddr_t* ipaddr);
// 1 without value or for the IPv4 or IPv6 any address; 0 for unix.
int os_ipaddr_ip_is_any(const os_ipaddr_t* ipaddr);
// The IPv4 (exactly 127.0.0.1) or IPv6 (::1) loopback test; 0 otherwise.
int os_ipaddr_ip_is_loopback(const os_ipaddr_t* ipaddr);
// 1 for a loopback address text (127.0.0.0/8, ::1, IPv4-mapped 127/8;
// brackets and a zone allowed), else 0. Allocates nothing.
int os_ip_cstr_is_loopback(const char* ip);
// The text under which per-address counts (failed logins, connections
// before login) hold the address text ip: an IPv6 address as its /64
// network ("2001:db8:1:2::/64"), since one holder of a network has all of
// its 2^64 addresses; an IPv4-mapped address as its IPv4 text; ::1, IPv4
// and any text that is no address unchanged (brackets and a zone are
// dropped from an address). out (OS_IPADDR_CSTR_MAXN bytes) receives it;
// returns out, or NULL when it does not fit.
char* os_ip_cstr_group(const char* ip, char* out, size_t size);
// The texts under which per-client counts hold the address text ip that
// stands for one peer: into addr the address itself in its canonical form
// (an IPv4-mapped address as its IPv4 text, brackets and zone dropped; a
// text that is no address unchanged), and into net the /64 network of an
// IPv6 address other than ::1 (os_ip_cstr_group), else the empty text.
// Each buffer holds OS_IPADDR_CSTR_MAXN bytes; 1, or 0 when a text does not
// fit (both are then empty).
int os_ip_cstr_client(const char* ip, char* addr, size_t addr_size, char* net, size_t net_size);
// The network of prefix length bits (1 to 128) of the IPv6 address text ip
// other than ::1 and IPv4-mapped ones, as "2001:db8:1::/48" (brackets and a
// zone allowed), into out (OS_IPADDR_CSTR_MAXN bytes); NULL and out empty
// for anything else.
char* os_ip_cstr_net(const char* ip, int bits, char* out, size_t size);
// Values equal (IPv4 against IPv4-mapped IPv6 included); ports not compared.
int os_ipaddr_ip_is_equal(const os_ipaddr_t* ipaddr, const os_ipaddr_t* other);
// Ports equal and values equal.
int os_ipaddr_is_equal(const os_ipaddr_t* ipaddr, const os_ipaddr_t* other);
// 1 and the IPv4 address when the IPv6 address is IPv4-mapped, else 0.
int os_ipaddr_ipv6_to_ipv4(const os_ipv6_t* ipv6, os_ipv4_t* ipv4);

// "a.b.c.d:port", "[xxxx:...:xxxx]:port", the unix path, or "0.0.0.0:port"
// without value. size at least OS_IPADDR_CSTR_MAXN (OS_UNIXADDR_CSTR_MAXN
// for a unix value), else NULL.
char* os_ipaddr_cstr(const os_ipaddr_t* ipaddr, char* cstr, size_t size);
// The value alone: "0.0.0.0" / "::" / "" without value.
char* os_ipaddr_ip_cstr(const os_ipaddr_t* ipaddr, char* cstr, size_t size);
// os_ipaddr_cstr without the port (the bracketed text for IPv6; the whole
// path for unix).
char* os_ipaddr_host_cstr(const os_ipaddr_t* ipaddr, char* cstr, size_t size);

int os_ipv4_cstr_is_valid(const char* cstr);
int os_ipv6_cstr_is_valid(const char* cstr);

// ---- IPv4 records -----------------------------------------------------
void os_ipv4_clear(os_ipv4_t* ipv4);
int os_ipv4_is_any(const os_ipv4_t* ipv4);
int os_ipv4_is_loopback(const os_ipv4_t* ipv4);  // exactly 127.0.0.1
int os_ipv4_is_equal(const os_ipv4_t* ipv4, const os_ipv4_t* other);
// "%u.%u.%u.%u" into at least OS_IPV4_CSTR_MAXN bytes, else NULL.
char* os_ipv4_cstr(const os_ipv4_t* ipv4, char* cstr, size_t size);
// Four decimal numbers below 256 separated by "."; an empty number counts as
// 0. 1, or 0 with the record unchanged.
int os_ipv4_cstr_set(os_ipv4_t* ipv4, const char* cstr);
// 1 when a and b agree in every bit of mask, 0 when not, -1 when one of the
// texts is no IPv4 address.
int os_ipv4_same_subnet(const char* a, const char* mask, const char* b);

// ---- IPv6 records -----------------------------------------------------
void os_ipv6_clear(os_ipv6_t* ipv6);
int os_ipv6_is_any(const os_ipv6_t* ipv6);           // ::
int os_ipv6_is_loopback(const os_ipv6_t* ipv6);      // ::1
int os_ipv6_is_linklocal(const os_ipv6_t* ipv6);     // fe80::/10
int os_ipv6_is_sitelocal(const os_ipv6_t* ipv6);     // fec0::/10
int os_ipv6_is_multicast(const os_ipv6_t* ipv6);     // ff00::/8
int os_ipv6_is_mc_linklocal(const os_ipv6_t* ipv6);  // multicast, link-local scope
// Address bytes equal, and the scopes too for link-local unicast and
// link-local multicast addresses.
int os_ipv6_is_equal(const os_ipv6_t* ipv6, const os_ipv6_t* other);
// All eight groups as four lowercase hex digits, "%scope" for link-local
// unicast and multicast; into at least OS_IPV6_CSTR_MAXN bytes, else NULL.
char* os_ipv6_cstr(const os_ipv6_t* ipv6, char* cstr, size_t size);
// 1, or 0 with the record unchanged.
int os_ipv6_cstr_set(os_ipv6_t* ipv6, const char* cstr);

// ---- Unix records -----------------------------------------------------
// Zeroes the path; the abstract flag stays.
void os_unixaddr_clear(os_unixaddr_t* unixaddr);
int os_unixaddr_is_abstract(const os_unixaddr_t* unixaddr);
// Paths equal; the abstract flags are not compared.
int os_unixaddr_is_equal(const os_unixaddr_t* unixaddr, const os_unixaddr_t* other);
// The path into at least OS_UNIXADDR_CSTR_MAXN bytes, else NULL.
char* os_unixaddr_cstr(const os_unixaddr_t* unixaddr, char* cstr, size_t size);
// Stores the flag and the path: 1 when the text has at most 107 characters,
// else 0 with the path cut.
int os_unixaddr_cstr_set(os_unixaddr_t* unixaddr, const char* cstr, int abstract);
