// One LZ4 block (the format of the "lz4" codec) unpacked a piece at a time:
// its packed bytes are taken as the caller reads them, in pieces of any
// size, and its output comes out into a window the caller owns, which keeps
// the last 64 KiB unpacked (all a match may copy from) and what the latest
// run made. So a block of any length unpacks within that window and the
// caller's input buffer, and a read of part of it stops where the part
// ends and may go on from there later.
//
// A run stops at the first byte that cannot be part of a block of the
// length given: a match at offset 0 or before the block's start, more
// output than the length, packed bytes that end inside a sequence or after
// a match. Whatever liblz4 unpacks to exactly the length given, this
// unpacks to the same bytes, offset 0 aside (liblz4 does not look for it).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t LZ4_STREAM_HISTORY = 65536;  // what the window keeps of earlier output

struct lz4_stream {
    uint8_t* win = nullptr;     // the caller's window
    size_t cap = 0;             // its size: more than LZ4_STREAM_HISTORY
    size_t len = 0;             // output bytes it holds: those of [out - len, out)
    uint64_t out = 0;           // bytes unpacked so far
    uint64_t out_len = 0;       // the block's unpacked length
    uint64_t in_left = 0;       // packed bytes not taken yet
    const char* why = nullptr;  // what was wrong, after -1
    // The sequence being read (the unit's own steps).
    uint8_t step = 0;
    uint8_t token = 0;
    uint8_t low = 0;            // the offset's low byte, while its high one is awaited
    uint32_t offset = 0;
    uint64_t run = 0;           // literals or match bytes still to come
};

// Starts the block: packed bytes of it, unpacking to `unpacked` bytes, into
// the window of cap bytes at win (cap above LZ4_STREAM_HISTORY).
void lz4_stream_start(lz4_stream* s, uint8_t* win, size_t cap, uint64_t packed, uint64_t unpacked);
// Takes packed bytes from the n at in (*used: how many; those past the
// block's packed length are not looked at) and unpacks until the output
// reaches `until` (at most the block's length), the window is full, or the
// bytes given are all taken. The bytes this run made are the last ones of
// the window (s->out grew by their count); a run first drops what is older
// than the last LZ4_STREAM_HISTORY bytes when no more than half the room
// past them is free.
// 1 when the block is whole (every packed byte taken, out the length), 0
// when it goes on, -1 when it is damaged (s->why; later runs give -1).
int lz4_stream_run(lz4_stream* s, const uint8_t* in, size_t n, size_t* used, uint64_t until);
