// What the targets of the curl back end share: the check of a read of a
// device whose server is hostile.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_loopback.h"
#include "fuzz/fuzz_support.h"
#include "libblock/block.h"
#include "libblock/c_seek.h"

// What a read gave: refused, some data, data up to the device's end.
enum fuzz_read_seen { FUZZ_READ_REFUSED, FUZZ_READ_DATA, FUZZ_READ_TO_END, FUZZ_READ_EMPTY };

// A read at the place and of the length the two bytes pick (at an offset,
// or at the position): it gives -1 or at most the bytes asked for, into a
// buffer of exactly that size, and none of the server's bytes past the size
// the device has (the rest of its last sector reads as zeros). Aborts with
// a line naming target when that breaks.
inline fuzz_read_seen fuzz_curl_read(const char* target, bd_dev* dev, uint8_t place, uint8_t len_sel) {
    static constexpr uint32_t kLens[] = {512, 4096, 1, 1000, 70000, 513, 2048, 100};
    const uint64_t size = bd_size(dev);
    const uint64_t at = fuzz_pick_offset(place, size);
    const uint64_t off = at == UINT64_MAX ? bd_tell(dev) : at;
    const uint32_t len = kLens[len_sel & 7];
    std::vector<uint8_t> buf(len);
    const int n = at == UINT64_MAX ? bd_read(dev, buf.data(), len) : bd_pread(dev, buf.data(), len, off);
    if (n < 0) return FUZZ_READ_REFUSED;
    if (static_cast<uint32_t>(n) > len) {
        fprintf(stderr, "%s: a read of %u bytes at %llu gave %d\n", target, len, static_cast<unsigned long long>(off),
                n);
        abort();
    }
    for (uint64_t i = size > off ? size - off : 0; size > 0 && i < static_cast<uint64_t>(n); ++i)
        if (buf[i] != 0) {
            fprintf(stderr, "%s: a read at %llu gave data at %llu, past the device's %llu bytes\n", target,
                    static_cast<unsigned long long>(off), static_cast<unsigned long long>(off + i),
                    static_cast<unsigned long long>(size));
            abort();
        }
    if (n == 0) return FUZZ_READ_EMPTY;
    return size > 0 && off + static_cast<uint64_t>(n) >= size ? FUZZ_READ_TO_END : FUZZ_READ_DATA;
}
