#include "libpack/lz4_stream.h"

#include <algorithm>
#include <cstring>

namespace {

// Where a run stands in the block.
enum : uint8_t {
    kToken,      // a sequence's token is next
    kLitMore,    // the literal count's extra bytes
    kLiterals,
    kOffLow,
    kOffHigh,
    kMatchMore,  // the match length's extra bytes
    kMatch,
    kWhole,
    kDamaged,
};

constexpr uint64_t kMinMatch = 4;

int damaged(lz4_stream* s, const char* why) {
    s->step = kDamaged;
    s->why = why;
    return -1;
}

// How a step ended.
enum class went { on, need_input, stop, whole, damaged };

went broke(lz4_stream* s, const char* why) {
    damaged(s, why);
    return went::damaged;
}

// When no more than half the room past the history is free (with a room
// of one byte: none), the window keeps only its last LZ4_STREAM_HISTORY
// bytes, at its start.
void slide(lz4_stream* s) {
    const size_t room = s->cap - LZ4_STREAM_HISTORY;
    if (s->len <= LZ4_STREAM_HISTORY || s->cap - s->len > room / 2) return;
    memmove(s->win, s->win + s->len - LZ4_STREAM_HISTORY, LZ4_STREAM_HISTORY);
    s->len = LZ4_STREAM_HISTORY;
}

// k bytes of the match at the window's end. A match nearer than its length
// repeats a period of `offset` bytes: one period is copied, then whole
// periods double what is there.
void copy_match(lz4_stream* s, size_t k) {
    uint8_t* d = s->win + s->len;
    const uint8_t* from = d - s->offset;
    if (s->offset >= k) {
        memcpy(d, from, k);
    } else {
        memcpy(d, from, s->offset);
        for (size_t done = s->offset; done < k;) {
            const size_t c = std::min(k - done, done);
            memcpy(d + done, d, c);
            done += c;
        }
    }
    s->len += k;
    s->out += k;
    s->run -= k;
}

// The byte-by-byte part of a block: tokens, length bytes, offsets.
struct bytes_in {
    lz4_stream* s;
    const uint8_t* p;
    size_t n;
    size_t i = 0;
    bool take(uint8_t* b) {
        if (i == n) return false;
        *b = p[i++];
        --s->in_left;
        return true;
    }
};

went literals(lz4_stream* s, bytes_in* r, uint64_t until) {
    if (s->run > s->in_left) return broke(s, "its literals run past its packed bytes");
    if (s->run > s->out_len - s->out) return broke(s, "it unpacks to more than its length");
    if (s->run == 0) {
        if (s->in_left != 0) {
            s->step = kOffLow;
            return went::on;
        }
        // The last sequence: literals alone.
        if (s->out != s->out_len) return broke(s, "it unpacks to fewer bytes than its length");
        s->step = kWhole;
        return went::whole;
    }
    if (s->out >= until || s->len == s->cap) return went::stop;
    if (r->i == r->n) return went::need_input;
    const size_t k = static_cast<size_t>(std::min<uint64_t>({s->run, r->n - r->i, until - s->out, s->cap - s->len}));
    memcpy(s->win + s->len, r->p + r->i, k);
    r->i += k;
    s->in_left -= k;
    s->len += k;
    s->out += k;
    s->run -= k;
    return went::on;
}

went match(lz4_stream* s, uint64_t until) {
    if (s->run > s->out_len - s->out) return broke(s, "it unpacks to more than its length");
    if (s->run == 0) {
        s->step = kToken;
        return went::on;
    }
    if (s->out >= until || s->len == s->cap) return went::stop;
    copy_match(s, static_cast<size_t>(std::min<uint64_t>({s->run, until - s->out, s->cap - s->len})));
    return went::on;
}

went one_step(lz4_stream* s, bytes_in* r, uint64_t until) {
    uint8_t b = 0;
    switch (s->step) {
    case kToken:
        if (!r->take(&b)) return went::need_input;
        s->token = b;
        s->run = b >> 4;
        s->step = s->run == 15 ? kLitMore : kLiterals;
        return went::on;
    case kLitMore:
    case kMatchMore:
        if (!r->take(&b)) return went::need_input;
        s->run += b;
        if (b != 255) s->step = s->step == kLitMore ? kLiterals : kMatch;
        return went::on;
    case kLiterals:
        return literals(s, r, until);
    case kOffLow:
        if (!r->take(&b)) return went::need_input;
        s->low = b;
        s->step = kOffHigh;
        return went::on;
    case kOffHigh:
        if (!r->take(&b)) return went::need_input;
        s->offset = s->low | uint32_t{b} << 8;
        if (s->offset == 0) return broke(s, "a match at offset 0");
        if (s->offset > s->out) return broke(s, "a match reaches before the block's start");
        s->run = (s->token & 15) + kMinMatch;
        s->step = (s->token & 15) == 15 ? kMatchMore : kMatch;
        return went::on;
    case kMatch:
        return match(s, until);
    case kWhole:
        return went::whole;
    default:
        return went::damaged;
    }
}

}  // namespace

void lz4_stream_start(lz4_stream* s, uint8_t* win, size_t cap, uint64_t packed, uint64_t unpacked) {
    *s = {};
    s->win = win;
    s->cap = cap;
    s->in_left = packed;
    s->out_len = unpacked;
    s->step = kToken;
}

int lz4_stream_run(lz4_stream* s, const uint8_t* in, size_t n, size_t* used, uint64_t until) {
    *used = 0;
    if (s->step == kDamaged) return -1;
    if (s->step == kWhole) return 1;
    if (s->cap <= LZ4_STREAM_HISTORY) return damaged(s, "the window is too small");
    bytes_in r{.s = s, .p = in, .n = static_cast<size_t>(std::min<uint64_t>(n, s->in_left))};
    until = std::min(until, s->out_len);
    slide(s);
    went w = went::on;
    while (w == went::on) w = one_step(s, &r, until);
    *used = r.i;
    switch (w) {
    case went::whole:
        return 1;
    case went::damaged:
        return -1;
    case went::need_input:
        // Every byte given is taken: the block goes on unless it has no
        // more.
        if (s->in_left == 0)
            return damaged(s, s->step == kToken ? "its packed bytes end after a match"
                                                : "its packed bytes end inside a sequence");
        return 0;
    default:
        return 0;
    }
}
