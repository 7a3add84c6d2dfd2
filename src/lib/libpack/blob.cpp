/*
 * Builds and reads messages of nested attributes, each a 4-byte big-endian word (flag, id and
 * length including the word) followed by a payload padded to 4 bytes. A message lies in one
 * growable buffer with its root at offset 0. After blob_buf_init, head marks the open container:
 * new attributes go at its end and extend its length, while blob_nest_start and blob_nest_end move
 * head down and back up. Growth can move the memory, so attribute pointers may go stale with the
 * next addition, and positions are kept as offsets. Reading goes through a bounded walk, which
 * blob_parse uses to fill a table by id.
 */
#include "libpack/blob.h"

#include <cstring>

#include "libpal/basic/pl_alloc.h"

namespace {

uint8_t* bytes(const blob_attr_t* attr) { return const_cast<uint8_t*>(attr->id_len); }

// Written byte by byte, so neither host byte order nor alignment matters: 0x0100000C is stored as
// 01 00 00 0C.
void store_word(blob_attr_t* attr, uint32_t v) {
    uint8_t* p = attr->id_len;
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
constexpr size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

size_t offset_of(const blob_buf_t* buf, const blob_attr_t* attr) {
    return static_cast<size_t>(bytes(attr) - static_cast<uint8_t*>(buf->buf));
}

blob_attr_t* attr_at(const blob_buf_t* buf, size_t offset) {
    return reinterpret_cast<blob_attr_t*>(static_cast<uint8_t*>(buf->buf) + offset);
}

// Default growth: ((missing / 256) + 1) x 256 more bytes, zero-filled.
bool default_grow(blob_buf_t* buf, size_t missing) {
    // 10 missing bytes add 256; exactly 256 add 512. buf stays unchanged if the allocation fails.
    const size_t delta = ((missing / 256) + 1) * 256;
    void* p = os_realloc(buf->buf, buf->buflen + delta);
    if (!p) return false;
    memset(static_cast<uint8_t*>(p) + buf->buflen, 0, delta);
    buf->buf = p;
    buf->buflen += delta;
    return true;
}

// Writes an unnamed attribute header with room for the payload at the
// offset, growing the memory first. The attribute and its padding must end
// within the largest raw length of the root, which begins at offset 0.
blob_attr_t* blob_add(blob_buf_t* buf, size_t offset, int id, size_t payload_len) {
    // Checked before the sum below, which a huge payload_len could otherwise overflow.
    if (payload_len > BLOB_ATTR_MAX_LEN - 4) return nullptr;
    const size_t end = offset + pad4(4 + payload_len);
    if (end > BLOB_ATTR_MAX_LEN) return nullptr;
    if (end > buf->buflen && !blob_buf_grow(buf, end - buf->buflen)) return nullptr;
    blob_attr_t* attr = attr_at(buf, offset);
    store_word(attr, ((static_cast<uint32_t>(id) << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK) |
                         static_cast<uint32_t>(payload_len + 4));
    // Zeroed padding matters because blob_attr_equal compares it too. The payload itself is not
    // cleared.
    blob_fill_pad(attr);
    return attr;
}

}  // namespace

uint32_t blob_id_len(const blob_attr_t* attr) {
    const uint8_t* p = attr->id_len;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool blob_is_named(const blob_attr_t* attr) { return (blob_id_len(attr) & BLOB_ATTR_NAMED) != 0; }

uint32_t blob_id(const blob_attr_t* attr) { return (blob_id_len(attr) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT; }

uint32_t blob_raw_len(const blob_attr_t* attr) { return blob_id_len(attr) & BLOB_ATTR_LEN_MASK; }

// Negative for a raw length below 4, so check the sign before using it as a size.
int32_t blob_len(const blob_attr_t* attr) { return static_cast<int32_t>(blob_raw_len(attr)) - 4; }

uint32_t blob_pad_len(const blob_attr_t* attr) { return static_cast<uint32_t>(pad4(blob_raw_len(attr))); }

void* blob_data(const blob_attr_t* attr) { return bytes(attr) + 4; }

// Does no bounds check; the caller must know that another attribute follows. blob_walk_next is the
// checked way.
blob_attr_t* blob_next(const blob_attr_t* attr) {
    return reinterpret_cast<blob_attr_t*>(bytes(attr) + blob_pad_len(attr));
}

void blob_set_raw_len(blob_attr_t* attr, uint32_t len) {
    store_word(attr, (blob_id_len(attr) & ~BLOB_ATTR_LEN_MASK) | (len & BLOB_ATTR_LEN_MASK));
}

void blob_fill_pad(blob_attr_t* attr) {
    const uint32_t raw = blob_raw_len(attr);
    memset(bytes(attr) + raw, 0, pad4(raw) - raw);
}

void blob_walk_init(blob_walk_t* walk, const void* data, size_t len) {
    walk->pos = static_cast<const uint8_t*>(data);
    walk->left = data ? len : 0;
}

blob_attr_t* blob_walk_next(blob_walk_t* walk) {
    if (walk->left < 4) return nullptr;
    const auto* attr = reinterpret_cast<const blob_attr_t*>(walk->pos);
    const uint32_t pad = blob_pad_len(attr);
    // A raw length of 0 would never advance the walk, and padding counts as well: 9 raw bytes need
    // 12 left. Setting left to 0 keeps later calls at NULL, so a malformed attribute looks like
    // the normal end.
    if (blob_raw_len(attr) < 4 || pad > walk->left) {
        walk->left = 0;
        return nullptr;
    }
    walk->pos += pad;
    walk->left -= pad;
    return const_cast<blob_attr_t*>(attr);
}

bool blob_buf_grow(blob_buf_t* buf, size_t missing) {
    const bool has_head = buf->head != nullptr;
    // head is kept as an offset because grow may move the block. A custom grow must preserve the
    // contents and add at least the missing bytes, as blob_add does not check again.
    const size_t head_off = has_head ? offset_of(buf, buf->head) : 0;
    if (!buf->grow(buf, missing)) return false;
    if (has_head) buf->head = attr_at(buf, head_off);
    return true;
}

int blob_buf_init(blob_buf_t* buf, int id) {
    if (!buf->grow) buf->grow = default_grow;
    // Cleared first so that growth does not rebase an old head, and so that blob_new refuses to
    // work if this call fails. Memory from an earlier message is reused.
    buf->head = nullptr;
    blob_attr_t* root = blob_add(buf, 0, id, 0);
    if (!root) return -1;
    buf->head = root;
    return 0;
}

void blob_buf_free(blob_buf_t* buf) {
    os_free(buf->buf);
    buf->buf = nullptr;
    buf->head = nullptr;
    buf->buflen = 0;
}

blob_attr_t* blob_new(blob_buf_t* buf, int id, size_t payload_len) {
    if (!buf->head) return nullptr;
    blob_attr_t* attr = blob_add(buf, offset_of(buf, buf->head) + blob_pad_len(buf->head), id, payload_len);
    if (!attr) return nullptr;
    // head is read again because blob_add may have moved it. A 5-byte payload takes 12 bytes, so
    // an empty root goes from 4 to 16. Outer containers are updated only by blob_nest_end.
    blob_set_raw_len(buf->head, blob_pad_len(buf->head) + blob_pad_len(attr));
    return attr;
}

blob_attr_t* blob_put(blob_buf_t* buf, int id, const void* data, size_t len) {
    blob_attr_t* attr = blob_new(buf, id, len);
    // Without data the space is still reserved, and the caller has to fill it.
    if (attr && data && len) memcpy(blob_data(attr), data, len);
    return attr;
}

blob_attr_t* blob_put_raw(blob_buf_t* buf, const void* attr, size_t len) {
    if (!attr || len < 4) return nullptr;
    blob_attr_t* out = blob_new(buf, 0, len - 4);
    // The copied header replaces the one blob_new wrote, so len must agree with the length stored
    // in attr.
    if (out) memcpy(out, attr, len);
    return out;
}

uintptr_t blob_nest_start(blob_buf_t* buf, int id) {
    if (!buf->head) return 0;
    const size_t parent = offset_of(buf, buf->head);
    blob_attr_t* attr = blob_new(buf, id, 0);
    if (!attr) return 0;
    buf->head = attr;
    // The bias keeps the cookie of a root at offset 0 apart from the 0 that means failure.
    return parent + BLOB_COOKIE_BIAS;
}

int blob_nest_end(blob_buf_t* buf, uintptr_t cookie) {
    if (!buf->head || cookie < BLOB_COOKIE_BIAS) return -1;
    const size_t parent_off = cookie - BLOB_COOKIE_BIAS;
    // The parent must lie before the open container, which rejects a cookie used twice. Close
    // nests innermost first.
    if (parent_off >= offset_of(buf, buf->head)) return -1;
    blob_attr_t* parent = attr_at(buf, parent_off);
    // The nest's own header was counted when it was opened, so only its payload is added: a root
    // of 8 with a nest of 16 becomes 8 + 12 = 20.
    const size_t len = blob_pad_len(parent) + static_cast<size_t>(blob_len(buf->head));
    if (len > BLOB_ATTR_MAX_LEN) return -1;
    blob_set_raw_len(parent, static_cast<uint32_t>(len));
    buf->head = parent;
    return 0;
}

bool blob_check_type(const void* data, size_t len, int type) {
    static constexpr size_t min_len[BLOB_ATTR_LAST] = {0, 0, 0, 1, 1, 2, 4, 8};
    if (type < 0 || type >= BLOB_ATTR_LAST || len < min_len[type]) return false;
    // Fixed-size types must match exactly. The string test reads data[len - 1], so its minimum has
    // to stay at least 1.
    if (type >= BLOB_ATTR_INT8) return len == min_len[type];
    if (type == BLOB_ATTR_STRING) return static_cast<const char*>(data)[len - 1] == '\0';
    return true;
}

// data, and info if given, must have max entries. The results point into attr's memory. Unknown
// ids and attributes that fail a check are skipped without an error.
int blob_parse(const blob_attr_t* attr, blob_attr_t** data, const blob_attr_info_t* info, int max) {
    if (max <= 0) return 0;
    memset(data, 0, sizeof(*data) * static_cast<size_t>(max));
    const int32_t len = blob_len(attr);
    blob_walk_t walk;
    blob_walk_init(&walk, blob_data(attr), len > 0 ? static_cast<size_t>(len) : 0);
    int found = 0;
    for (blob_attr_t* pos; (pos = blob_walk_next(&walk));) {
        const uint32_t id = blob_id(pos);
        if (id >= static_cast<uint32_t>(max)) continue;
        if (info) {
            const blob_attr_info_t& d = info[id];
            const auto plen = static_cast<size_t>(blob_len(pos));
            if (d.type < BLOB_ATTR_LAST && !blob_check_type(blob_data(pos), plen, static_cast<int>(d.type))) continue;
            if (d.minlen && plen < d.minlen) continue;
            if (d.maxlen && plen > d.maxlen) continue;
            if (d.validate && !d.validate(&d, pos)) continue;
        }
        // With a repeated id the last valid attribute wins, but the id is counted once.
        if (!data[id]) found++;
        data[id] = pos;
    }
    return found;
}

bool blob_attr_equal(const blob_attr_t* a1, const blob_attr_t* a2) {
    if (!a1 || !a2) return a1 == a2;
    const uint32_t len = blob_pad_len(a1);
    return len == blob_pad_len(a2) && memcmp(a1, a2, len) == 0;
}

// Copies the padding too, so attr must be readable up to its padded length. The caller owns the
// copy, which is NULL when allocation fails.
blob_attr_t* blob_memdup(const blob_attr_t* attr) {
    const uint32_t len = blob_pad_len(attr);
    void* p = os_malloc(len);
    if (p) memcpy(p, attr, len);
    return static_cast<blob_attr_t*>(p);
}
