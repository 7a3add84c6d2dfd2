// Wraps a binary record in an envelope for one datagram and checks and reads such packets on the
// way back. Packing writes the head, the envelope fields, then host name and record, and finishes
// with length, CRC and RC4 in that order; receiving undoes it, and the envelope is read only after
// the packet check has passed. The RC4 flag and key are process-wide. Messages logged here carry
// the tag "bsv", which makes no record, so logging cannot feed the stream it reports on.
#define LOG_TAG "bsv"

#include "libbsv/bsv_net.h"

#include <cstring>
#include <mutex>

#include "libbsv/bsv_type.h"
#include "liblog/liblog.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/random.h"
#include "libpal/tframe/app.h"

namespace {

std::atomic<bool> g_udps{false};
std::mutex g_key_lock;
uint8_t g_key[BSV_NET_KEY_LEN];
bool g_key_set = false;

// Shifting out the low byte first gives little-endian bytes whatever the machine's order; 0x0102
// in two bytes becomes 02 01.
void put_le(uint8_t* p, uint64_t v, int bytes) {
    for (int k = 0; k < bytes; k++) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// Bytes 01 02 read as 258 when be is set and as 513 otherwise.
uint16_t get_u16(const uint8_t* p, bool be) {
    return be ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

// The application id, looked up by the application's name until it is
// known (a name without an id is looked up again at the next packet).
uint16_t app_id() {
    if (g_app.app_id == 0) g_app.app_id = static_cast<uint16_t>(bsv_app_id_get(g_app.app_name));
    return g_app.app_id;
}

}  // namespace

// A zero argument is ignored, so one stream cannot switch the layer off for another.
void bsv_net_set_udps(int on) {
    if (on) g_udps.store(true);
}

int bsv_net_get_udps() { return g_udps.load() ? 1 : 0; }

int bsv_net_set_key(const void* key, size_t len) {
    if (!key || len != BSV_NET_KEY_LEN) return -1;
    std::lock_guard<std::mutex> guard(g_key_lock);
    memcpy(g_key, key, BSV_NET_KEY_LEN);
    g_key_set = true;
    return 0;
}

int bsv_net_has_key() {
    std::lock_guard<std::mutex> guard(g_key_lock);
    return g_key_set ? 1 : 0;
}

// Packets of 4 bytes or fewer have nothing to encrypt and return 0 even without a key. Bytes 0 to
// 3 stay plain so that a receiver can read the magic and flags first.
int bsv_net_crypt(uint8_t* packet, size_t len) {
    if (!packet || len <= 4) return 0;
    rc4_state_t st;
    {
        std::lock_guard<std::mutex> guard(g_key_lock);
        if (!g_key_set) return -1;
        // The key schedule is built in a local state under the lock; the cipher can then run
        // unlocked, and a key change meanwhile does not affect this packet.
        rc4_init(&st, g_key, BSV_NET_KEY_LEN);
    }
    rc4_crypt(&st, packet + 4, packet + 4, len - 4);
    memset(&st, 0, sizeof st);
    return 0;
}

void bsv_net_set_head(uint8_t* packet, int type) {
    memcpy(packet, "bsv", 3);
    packet[3] = static_cast<uint8_t>(BSV_NET_FLAG_CRC | (g_udps.load() ? BSV_NET_FLAG_RC4 : 0));
    put_le(packet + 6, static_cast<uint16_t>(type), 2);
}

// Works from the packet's own flags byte, not the global flag, so a flag switched on after the
// head was written cannot leave the two disagreeing.
int bsv_net_finish(uint8_t* packet, size_t content_len) {
    const bool crc = packet[3] & BSV_NET_FLAG_CRC;
    if (content_len < 4 || content_len + (crc ? 1 : 0) > BSV_NET_PACKET_MAX) return -1;
    const size_t len = content_len + (crc ? 1 : 0);
    put_le(packet + 4, len, 2);
    // The length must already be in place because the CRC covers it. With content_len 100 the
    // length is 101, and the CRC of bytes 3 to 99 goes into byte 100.
    if (crc) packet[content_len] = static_cast<uint8_t>(hash_crc8(packet + 3, content_len - 3, 0));
    if ((packet[3] & BSV_NET_FLAG_RC4) && bsv_net_crypt(packet, len) != 0) return -1;
    return static_cast<int>(len);
}

int bsv_net_pack_log(uint8_t* packet, int type_id, const void* record, size_t len) {
    if (!packet || (!record && len)) return -1;
    bsv_net_set_head(packet, BSV_TYPE_NET);
    put_le(packet + 8, g_app.host_id, 8);
    put_le(packet + 16, g_app.boot_time, 8);
    put_le(packet + 24, static_cast<uint64_t>(g_app.start_time), 8);
    put_le(packet + 32, g_app.ver_id, 4);
    put_le(packet + 36, app_id(), 2);
    packet[38] = g_app.os_id;
    packet[39] = g_app.arch_id;
    put_le(packet + 40, static_cast<uint16_t>(type_id ? type_id : BSV_TYPE_LOG), 2);
    const char* host = g_app.host_name[0] ? g_app.host_name : "none";
    // The host name's length includes its terminating zero, which is what separates it from the
    // record.
    const mem_piece_t pieces[] = {{host, strnlen(host, sizeof g_app.host_name - 1) + 1}, {record, len}};
    const int64_t packed =
        mem_copy_bufs(packet + BSV_NET_HEAD_LEN, BSV_NET_PACKET_MAX - BSV_NET_HEAD_LEN - 1, pieces, 2);
    return bsv_net_finish(packet, BSV_NET_HEAD_LEN + static_cast<size_t>(packed));
}

// Decryption happens in place and the flag bit stays set, so a second call on the same RC4 packet
// would encrypt it again.
int bsv_parse_net_type(uint8_t* packet, size_t len) {
    if (!packet || len <= 15) {
        log_debug("len=%d error: len<16 \n", static_cast<int>(len));
        return -1;
    }
    if (memcmp(packet, "bsv", 3) != 0) {
        log_debug("magic 0x%x-0x%x-0x%x error\n", packet[0], packet[1], packet[2]);
        return -1;
    }
    const uint8_t flags = packet[3];
    if (flags >= 16) {
        log_debug("ver=%d not supportd\n", flags >> 4);
        return -1;
    }
    if ((flags & BSV_NET_FLAG_RC4) && bsv_net_crypt(packet, len) != 0) {
        log_debug("rc4 key not set\n");
        return -1;
    }
    // The CRC was taken over plain bytes, so this has to follow decryption. For len 101 it covers
    // 97 bytes from offset 3 and compares with byte 100.
    if ((flags & BSV_NET_FLAG_CRC) && hash_crc8(packet + 3, len - 4, 0) != packet[len - 1]) {
        log_debug("crc check failed\n");
        return -1;
    }
    const bool be = flags & BSV_NET_FLAG_BE;
    const uint16_t dlen = get_u16(packet + 4, be);
    if (dlen != len) {
        log_debug("len=%d dlen=%d endian=%d error: len!=dlen\n", static_cast<int>(len), dlen, be ? 1 : 0);
        return -1;
    }
    return get_u16(packet + 6, be);
}

int bsv_net_parse_head(const uint8_t* packet, size_t len, bsv_value_t* schema, bsv_net_head_t* head) {
    if (!packet || !schema || !head || len < 8) return -1;
    const size_t tail = (packet[3] & BSV_NET_FLAG_CRC) ? 1 : 0;
    if (len < 8 + tail) return -1;
    const uint8_t* env = packet + 8;
    const size_t env_len = len - 8 - tail;
    const int host_idx = 8;
    // Field 8 is the host name and field 9 the data, hence at least 10 fields; the envelope must
    // reach past the host name's offset.
    if (bsv_value_get_count(schema) < 10 || env_len <= static_cast<size_t>(schema->fields[host_idx].offset))
        return -1;
    head->sid = bsv_value_get_u64(schema, env, env_len, 0);
    head->bid = bsv_value_get_u64(schema, env, env_len, 1);
    head->stime = bsv_value_get_u64(schema, env, env_len, 2);
    head->ver_id = bsv_value_get_u32(schema, env, env_len, 3);
    head->app_id = bsv_value_get_u16(schema, env, env_len, 4);
    head->os_id = bsv_value_get_u8(schema, env, env_len, 5);
    head->arch_id = bsv_value_get_u8(schema, env, env_len, 6);
    head->type_id = bsv_value_get_u16(schema, env, env_len, 7);
    head->hostname = bsv_value_get_str(schema, env, env_len, host_idx);
    if (!head->hostname) return -1;
    // The record is located by pointer rather than read as a string field, since it may contain
    // zero bytes. It points into the packet, which must outlive head; data_len is 0 when nothing
    // follows the host name.
    head->data = reinterpret_cast<const uint8_t*>(head->hostname) + strlen(head->hostname) + 1;
    head->data_len = static_cast<size_t>(env + env_len - head->data);
    return 0;
}
