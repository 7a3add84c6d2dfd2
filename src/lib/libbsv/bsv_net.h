// Packets of the network record stream: a binary record wrapped in an
// envelope that names the host, the application and its version, sent as one
// UDP datagram of at most 1472 bytes.
//
//   offset  size  field
//   0       3     "bsv"
//   3       1     flags: bit 0 integers big-endian (never set here), bit 1 a
//                 CRC-8 byte ends the packet (always set here), bit 2 RC4
//                 layer; bits 4-7 version 0
//   4       2     packet length, CRC byte included
//   6       2     packet type, 5 (the envelope schema, BSV_TYPE_NET)
//   8       8     sid: host identifier (MAC address of the first interface)
//   16      8     bid: boot time, seconds since the epoch
//   24      8     stime: wall-clock seconds of the platform start
//   32      4     ver_id: numeric version of the application
//   36      2     app_id: application id (bsv_app_id_get)
//   38      1     os_id
//   39      1     arch_id
//   40      2     type_id: type of the carried record, 1 for a log record
//   42      n     host name with its terminating zero
//   42+n    m     the record (host name and record together cut at 1429 bytes)
//   42+n+m  1     CRC-8 (hash_crc8: poly 0x07, start 0) of bytes 3 .. 42+n+m-1
// Integers are little-endian.
//
// RC4 layer: with the process-wide RC4 flag set, the bytes from offset 4 to
// the end are encrypted with RC4 after the CRC was computed over the plain
// bytes; the key schedule restarts for every packet, so every packet uses the
// same keystream. The key is configured (bsv_net_set_key), never built into
// the program. This layer only obscures the packets from a casual look: a
// fixed keystream reused for every packet gives no confidentiality and no
// integrity against anyone who sees a few packets or knows their layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libbsv/value.h"

inline constexpr size_t BSV_NET_PACKET_MAX = 1472;
inline constexpr size_t BSV_NET_HEAD_LEN = 42;
inline constexpr size_t BSV_NET_KEY_LEN = 16;

enum : uint8_t {
    BSV_NET_FLAG_BE = 0x1,
    BSV_NET_FLAG_CRC = 0x2,
    BSV_NET_FLAG_RC4 = 0x4,
};

// A type-5 packet's envelope as bsv_net_parse_head reads it.
struct bsv_net_head_t {
    uint64_t sid;
    uint64_t bid;
    uint64_t stime;
    uint32_t ver_id;
    uint16_t app_id;
    uint8_t os_id;
    uint8_t arch_id;
    uint16_t type_id;
    const char* hostname;  // inside the packet
    const uint8_t* data;   // the record, inside the packet
    size_t data_len;
};

// Builds the packet around a record into packet (BSV_NET_PACKET_MAX bytes);
// type_id 0 means the log record type (1). The packet length, or -1.
int bsv_net_pack_log(uint8_t* packet, int type_id, const void* record, size_t len);
// Writes "bsv", the flags byte (2, or 6 with the RC4 flag) and the type.
void bsv_net_set_head(uint8_t* packet, int type);
// Length field, CRC and RC4 layer over a packet of content_len bytes before
// its CRC. The packet length, or -1 when it would exceed BSV_NET_PACKET_MAX.
int bsv_net_finish(uint8_t* packet, size_t content_len);
// The RC4 layer in place over bytes 4 .. len-1 (both directions). -1 when no
// key is set (nothing changed), else 0.
int bsv_net_crypt(uint8_t* packet, size_t len);

// The process-wide RC4 flag: set by the first "udps" stream, never cleared.
void bsv_net_set_udps(int on);
int bsv_net_get_udps();
// The process-wide RC4 key: BSV_NET_KEY_LEN bytes. 0, or -1 for another
// length (key unchanged).
int bsv_net_set_key(const void* key, size_t len);
// 1 when a key has been set.
int bsv_net_has_key();

// Checks a received packet (removing its RC4 layer in place): the packet
// type, or -1 (logged) for a short packet, a bad magic, an unknown version,
// an RC4 packet without a key, a CRC mismatch or a wrong length field.
int bsv_parse_net_type(uint8_t* packet, size_t len);
// Reads a checked type-5 packet's envelope through the type-5 schema. 0, or
// -1 when the envelope does not lie inside the packet.
int bsv_net_parse_head(const uint8_t* packet, size_t len, bsv_value_t* schema, bsv_net_head_t* head);
