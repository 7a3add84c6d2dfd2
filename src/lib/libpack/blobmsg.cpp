/*
 * Builds and reads the named fields of a message body held in a blob buffer. New fields start in
 * blobmsg_new, which appends to the buffer's current head and writes the name header; the other
 * builders copy a value in, make the field the new head, or hand out room to be filled and settled
 * by a second call. Growth can move the memory, so pointers into the buffer hold only until the
 * next call that may grow it. Parsing walks caller-owned bytes, checks candidates with
 * blobmsg_check_attr and stores pointers into those bytes without copying, so the bytes must
 * outlive the results. The getters check nothing themselves.
 */
#include "libpack/blobmsg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

uint8_t* payload(const blob_attr_t* attr) { return static_cast<uint8_t*>(blob_data(attr)); }

// An offset stays valid when growth moves the memory, which a pointer does not.
size_t offset_of(const blob_buf_t* buf, const void* p) {
    return static_cast<size_t>(static_cast<const uint8_t*>(p) - static_cast<const uint8_t*>(buf->buf));
}

// Plain type by which the value of a message type is checked; -1: none.
int plain_type(uint32_t type) {
    // Indexed by message type 0 to 8. The integer widths run downwards here but upwards in the
    // plain types, so the two numberings cannot be used for each other. Arrays and tables give -1
    // because their elements need a walk of their own.
    static constexpr int map[BLOBMSG_TYPE_LAST + 1] = {
        BLOB_ATTR_BINARY, -1, -1, BLOB_ATTR_BINARY, BLOB_ATTR_STRING,
        BLOB_ATTR_INT64, BLOB_ATTR_INT32, BLOB_ATTR_INT16, BLOB_ATTR_INT8,
    };
    return type <= BLOBMSG_TYPE_LAST ? map[type] : -1;
}

// Name length of an attribute of a walk for matching: -1 when its payload
// is too short to hold one (it then matches no policy entry).
int match_namelen(const blob_attr_t* attr) { return blob_len(attr) >= 2 ? blobmsg_namelen(attr) : -1; }

// Policy name lengths, kept as one byte each (a name of 256 bytes or more
// never matches); the first ones are cached for the walk.
class policy_lens {
public:
    policy_lens(const blobmsg_policy_t* policy, int count) : policy_(policy) {
        for (int i = 0; i < count && i < kCached; ++i)
            lens_[i] = policy[i].name ? static_cast<uint8_t>(strlen(policy[i].name)) : 0;
    }
    int operator[](int i) const {
        // Past the cache the name is measured on each call and must not be NULL; blobmsg_parse_imp
        // skips unnamed entries before it asks.
        return i < kCached ? lens_[i] : static_cast<uint8_t>(strlen(policy_[i].name));
    }

private:
    static constexpr int kCached = 32;
    const blobmsg_policy_t* policy_;
    uint8_t lens_[kCached] = {};
};

void clear_results(blob_attr_t** tb, int count) {
    // A negative count cast to size_t would become a huge length, hence the test.
    if (count > 0) memset(tb, 0, sizeof(*tb) * static_cast<size_t>(count));
}

// The reserved string after the head (not counted in it).
blob_attr_t* reserved_string(const blob_buf_t* buf) { return blob_next(buf->head); }

}  // namespace

uint16_t blobmsg_namelen(const blob_attr_t* attr) {
    const uint8_t* p = payload(attr);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

const char* blobmsg_name(const blob_attr_t* attr) { return reinterpret_cast<const char*>(payload(attr) + 2); }

void* blobmsg_data(const blob_attr_t* attr) {
    uint8_t* p = payload(attr);
    return blob_is_named(attr) ? p + blobmsg_hdrlen(blobmsg_namelen(attr)) : p;
}

// The payload length less the name header. A string "abc" named "id" has a header of (2 + 6) & ~3
// = 8 and a payload of 12, which leaves 4: the text and its NUL.
int32_t blobmsg_data_len(const blob_attr_t* attr) {
    return blob_len(attr) - static_cast<int32_t>(static_cast<uint8_t*>(blobmsg_data(attr)) - payload(attr));
}

int blobmsg_type(const blob_attr_t* attr) { return static_cast<int>(blob_id(attr)); }

// ---- building ----------------------------------------------------------------

blob_attr_t* blobmsg_new(blob_buf_t* buf, int type, const char* name, size_t payload_len, void** data) {
    if (!name) name = "";
    const size_t namelen = strlen(name);
    // Bounding both parts first keeps the sum passed to blob_new from wrapping; blob_new then
    // applies the limit for the whole body.
    if (namelen > BLOBMSG_NAME_MAX || payload_len > BLOB_ATTR_MAX_LEN) return nullptr;
    const size_t hdrlen = blobmsg_hdrlen(namelen);
    blob_attr_t* attr = blob_new(buf, type, hdrlen + payload_len);
    if (!attr) return nullptr;
    // The header word is big-endian, so its bit 31 is the top bit of the first byte; type id and
    // length stay as blob_new wrote them.
    attr->id_len[0] |= 0x80;  // named flag
    uint8_t* p = payload(attr);
    p[0] = static_cast<uint8_t>(namelen >> 8);
    p[1] = static_cast<uint8_t>(namelen);
    memcpy(p + 2, name, namelen);
    // Clears 1 to 4 bytes, so the name always gets its NUL: a 1-byte name has a header of 4 and
    // one zero, a 2-byte name a header of 8 and four.
    memset(p + 2 + namelen, 0, hdrlen - 2 - namelen);
    if (data) *data = p + hdrlen;
    return attr;
}

int blobmsg_add_field(blob_buf_t* buf, int type, const char* name, const void* data, size_t len) {
    void* value = nullptr;
    if (!blobmsg_new(buf, type, name, len, &value)) return -1;
    if (data && len) memcpy(value, data, len);
    return 0;
}

uintptr_t blobmsg_open_nested(blob_buf_t* buf, const char* name, int array) {
    if (!buf->head) return 0;
    // Taken before blobmsg_new, which may move the memory and would leave a saved head pointer
    // stale.
    const size_t parent = offset_of(buf, buf->head);
    blob_attr_t* attr = blobmsg_new(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, nullptr);
    if (!attr) return 0;
    // The parent counts only the child's 4-byte header until it is closed.
    blob_set_raw_len(buf->head, blob_pad_len(buf->head) - static_cast<uint32_t>(blobmsg_hdrlen(blobmsg_namelen(attr))));
    // From here on, added fields go into the child. With the name "a" in a fresh root, the root's
    // length went from 4 to 12 and back to 8, while the child itself holds 8.
    buf->head = attr;
    // The bias keeps the cookie of a root at offset 0 from being 0, which means failure.
    return parent + BLOB_COOKIE_BIAS;
}

blob_attr_t* blobmsg_alloc_binary_buffer(blob_buf_t* buf, const char* name, size_t maxlen, void** data) {
    return blobmsg_new(buf, BLOBMSG_TYPE_BINARY, name, maxlen, data);
}

void* blobmsg_alloc_binary_buffer2(blob_buf_t* buf, const char* name, size_t maxlen) {
    void* data = nullptr;
    return blobmsg_alloc_binary_buffer(buf, name, maxlen, &data) ? data : nullptr;
}

int blobmsg_add_binary_buffer(blob_buf_t* buf, blob_attr_t* attr, size_t used) {
    if (!attr || !buf->head) return -1;
    // Must be read before the raw length is changed, since the head is lowered by the difference.
    // With a 4-byte name header, 10 bytes reserved and 5 used, the padded length falls from 20 to
    // 16 and the head loses 4.
    const uint32_t old_pad = blob_pad_len(attr);
    if (blob_next(attr) != blob_next(buf->head)) return -1;  // not the head's last attribute
    const size_t hdrlen = blobmsg_hdrlen(blobmsg_namelen(attr));
    if (used > static_cast<size_t>(blob_len(attr)) - hdrlen) return -1;
    blob_set_raw_len(attr, static_cast<uint32_t>(4 + hdrlen + used));
    blob_fill_pad(attr);
    blob_set_raw_len(buf->head, blob_raw_len(buf->head) - (old_pad - blob_pad_len(attr)));
    return 0;
}

void* blobmsg_alloc_string_buffer(blob_buf_t* buf, const char* name, size_t maxlen) {
    void* data = nullptr;
    blob_attr_t* attr = blobmsg_new(buf, BLOBMSG_TYPE_STRING, name, maxlen, &data);
    if (!attr) return nullptr;
    // Takes the reservation back out of the head; the memory stays held. Anything appended to the
    // head before blobmsg_add_string_buffer would be written over the reserved string.
    blob_set_raw_len(buf->head, blob_pad_len(buf->head) - blob_pad_len(attr));
    // The attribute now ends after its name header, so blob_next of it is the start of the text.
    // The two calls below find the text this way, without a stored pointer.
    blob_set_raw_len(attr, blob_raw_len(attr) - static_cast<uint32_t>(maxlen));
    return data;
}

void* blobmsg_realloc_string_buffer(blob_buf_t* buf, size_t maxlen) {
    if (!buf->head) return nullptr;
    const size_t text = offset_of(buf, blob_next(reserved_string(buf)));
    if (maxlen > BLOB_ATTR_MAX_LEN) return nullptr;
    // Only the shortfall is requested. The result is then built from buf->buf again, as growth may
    // have moved it, so text pointers handed out earlier must be dropped.
    if (text + maxlen > buf->buflen && !blob_buf_grow(buf, text + maxlen - buf->buflen)) return nullptr;
    return static_cast<uint8_t*>(buf->buf) + text;
}

// Call only after blobmsg_alloc_string_buffer, because the attribute header is read from the bytes
// just past the head.
int blobmsg_add_string_buffer(blob_buf_t* buf) {
    if (!buf->head) return -1;
    blob_attr_t* attr = reserved_string(buf);
    const size_t text = offset_of(buf, blob_next(attr));
    if (text >= buf->buflen) return -1;
    const char* p = static_cast<const char*>(buf->buf) + text;
    const size_t len = strnlen(p, buf->buflen - text);
    if (len == buf->buflen - text) return -1;  // no NUL within the memory
    // The raw length so far covers the header word and name header. For the name "s" and the text
    // "hello" it goes from 8 to 8 + 5 + 1 = 14, and the head grows by the padded 16.
    const size_t raw = blob_raw_len(attr) + len + 1;
    const size_t end = offset_of(buf, attr) + ((raw + 3) & ~size_t{3});
    // The end is measured from the start of the memory, so it bounds the whole root and not just
    // the innermost nest. The pad bytes must also lie within the memory, because blob_fill_pad
    // writes them.
    if (end > BLOB_ATTR_MAX_LEN || end > buf->buflen) return -1;
    blob_set_raw_len(attr, static_cast<uint32_t>(raw));
    blob_fill_pad(attr);
    blob_set_raw_len(buf->head, blob_raw_len(buf->head) + blob_pad_len(attr));
    return 0;
}

void blobmsg_printf(blob_buf_t* buf, const char* name, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The measuring pass uses up ap, so the writing pass needs its own copy.
    va_copy(ap2, ap);
    const int len = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    char* text = len < 0 ? nullptr : static_cast<char*>(blobmsg_alloc_string_buffer(buf, name, static_cast<size_t>(len) + 1));
    if (text) {
        vsnprintf(text, static_cast<size_t>(len) + 1, fmt, ap2);
        blobmsg_add_string_buffer(buf);
    }
    va_end(ap2);
}

int blobmsg_add_u32(blob_buf_t* buf, const char* name, uint32_t value) {
    const uint8_t be[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                           static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, be, sizeof be);
}

int blobmsg_add_u64(blob_buf_t* buf, const char* name, uint64_t value) {
    uint8_t be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, be, sizeof be);
}

int blobmsg_add_string(blob_buf_t* buf, const char* name, const char* text) {
    // An empty text still stores one byte, its NUL, which the string check requires.
    if (!text) text = "";
    return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, text, strlen(text) + 1);
}

// ---- parsing -------------------------------------------------------------------

uint32_t blobmsg_get_u32(const blob_attr_t* attr) {
    // Reads four bytes without looking at the length, so the field must already have passed the
    // check as an int32. Going byte by byte needs no alignment and does not depend on the host's
    // byte order.
    const auto* p = static_cast<const uint8_t*>(blobmsg_data(attr));
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t blobmsg_get_u64(const blob_attr_t* attr) {
    const auto* p = static_cast<const uint8_t*>(blobmsg_data(attr));
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

const char* blobmsg_get_string(const blob_attr_t* attr) { return static_cast<const char*>(blobmsg_data(attr)); }

bool blobmsg_check_attr(const blob_attr_t* attr, bool name) {
    const int32_t len = blob_len(attr);
    // Without the named flag the value is the whole payload (blobmsg_data):
    // that is what is checked, and such an attribute has no name to match.
    if (!blob_is_named(attr)) {
        const int type = plain_type(blob_id(attr));
        return !name && len >= 0 && blob_id(attr) <= BLOBMSG_TYPE_LAST &&
               (type < 0 || blob_check_type(payload(attr), static_cast<size_t>(len), type));
    }
    if (len < 2) return false;
    const uint16_t namelen = blobmsg_namelen(attr);
    if (name && namelen == 0) return false;
    const size_t hdrlen = blobmsg_hdrlen(namelen);
    // Both bounds must hold before the NUL is read. The padded header has to fit as well: a 2-byte
    // name and its NUL end at byte 5, but a payload under 8 bytes is refused.
    if (namelen > len - 2 || hdrlen > static_cast<size_t>(len)) return false;
    if (payload(attr)[2 + namelen] != 0) return false;
    const uint32_t id = blob_id(attr);
    if (id > BLOBMSG_TYPE_LAST) return false;
    const int type = plain_type(id);
    // An array or table passes on its name header alone; its elements are looked at only by a
    // further parse or by blobmsg_check_array.
    return type < 0 || blob_check_type(payload(attr) + hdrlen, static_cast<size_t>(len) - hdrlen, type);
}

int blobmsg_parse_imp(const blobmsg_policy_t* policy, int count, blob_attr_t** tb, const void* data, size_t len) {
    clear_results(tb, count);
    const policy_lens lens(policy, count);
    blob_walk_t walk;
    blob_walk_init(&walk, data, len);
    for (blob_attr_t* attr; (attr = blob_walk_next(&walk));) {
        const int namelen = match_namelen(attr);
        const auto id = static_cast<int>(blob_id(attr));
        bool checked = false;  // the check does not depend on the entry: once per attribute
        for (int i = 0; i < count; ++i) {
            const blobmsg_policy_t& p = policy[i];
            if (!p.name) continue;
            if (p.type != BLOBMSG_TYPE_UNSPEC && p.type != id) continue;
            if (namelen != lens[i]) continue;
            // Done before strcmp, which relies on the NUL confirmed here. On -1, entries found
            // earlier stay in tb.
            if (!checked && !blobmsg_check_attr(attr, true)) return -1;
            checked = true;
            // The loop does not stop at a match, so one attribute can fill several entries that
            // fit it.
            if (!tb[i] && strcmp(blobmsg_name(attr), p.name) == 0) tb[i] = attr;
        }
    }
    return 0;
}

int blobmsg_parse(const blobmsg_policy_t* policy, int count, blob_attr_t** tb, const void* data, size_t len) {
    // The walk's result is not used; what counts is whether each entry was filled. A malformed
    // candidate met after the last entry was found still gives 0, an entry without a name always
    // gives -1, and found fields stay in tb either way.
    blobmsg_parse_imp(policy, count, tb, data, len);
    for (int i = 0; i < count; ++i)
        if (!tb[i]) return -1;
    return 0;
}

int blobmsg_parse_array(const blobmsg_policy_t* policy, int count, blob_attr_t** tb, const void* data,
                        size_t len) {
    clear_results(tb, count);
    blob_walk_t walk;
    blob_walk_init(&walk, data, len);
    int i = 0;
    for (blob_attr_t* attr; i < count && (attr = blob_walk_next(&walk));) {
        // A skipped attribute does not use up the entry. With the policy int32, string and the
        // elements string, int32, string, the first string is passed over and the other two are
        // stored.
        if (policy[i].type != BLOBMSG_TYPE_UNSPEC && blob_id(attr) != static_cast<uint32_t>(policy[i].type)) continue;
        if (!blobmsg_check_attr(attr, false)) return -1;
        tb[i++] = attr;
    }
    // Also reached when the elements run out early, with the remaining entries NULL, so callers
    // must test them.
    return 0;
}

bool blobmsg_check_array(const blob_attr_t* attr, int type) {
    if (!attr) return true;
    const uint32_t id = blob_id(attr);
    if (id != BLOBMSG_TYPE_ARRAY && id != BLOBMSG_TYPE_TABLE) return false;
    // Must precede the walk: it guarantees that the value length is not negative before the cast
    // to size_t.
    if (!blobmsg_check_attr(attr, false)) return false;
    const bool names = id == BLOBMSG_TYPE_TABLE;
    blob_walk_t walk;
    blob_walk_init(&walk, blobmsg_data(attr), static_cast<size_t>(blobmsg_data_len(attr)));
    for (blob_attr_t* elem; (elem = blob_walk_next(&walk));)
        if (blob_id(elem) != static_cast<uint32_t>(type) || !blobmsg_check_attr(elem, names)) return false;
    // An empty array or table passes too. Only one level is walked, so elements that are
    // themselves arrays or tables need their own call.
    return true;
}
