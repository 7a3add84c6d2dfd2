// What the targets of the curl back end share: a device whose server is
// hostile opened and read, each read checked.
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

// What the inputs reached: devices opened, reads with data, reads up to
// the device's end, reads refused.
enum fuzz_curl_reach { FUZZ_CURL_OPENED, FUZZ_CURL_READ_DATA, FUZZ_CURL_READ_TO_END, FUZZ_CURL_READ_REFUSED,
                       FUZZ_CURL_REACH_COUNT };
inline constexpr const char* kFuzzCurlReachNames[] = {"open", "read with data", "read to the end", "read refused"};

// A read at the place and of the length the two bytes pick (at an offset,
// or at the position): it gives -1 or at most the bytes asked for, into a
// buffer of exactly that size, and none of the server's bytes past the size
// the device has (the rest of its last sector reads as zeros). Aborts with
// a line naming target when that breaks; counts what it reached.
inline void fuzz_curl_read(const char* target, bd_dev* dev, uint8_t place, uint8_t len_sel, unsigned* reach) {
    static constexpr uint32_t kLens[] = {512, 4096, 1, 1000, 70000, 513, 2048, 100};
    const uint64_t size = bd_size(dev);
    const uint64_t at = fuzz_pick_offset(place, size);
    const uint64_t off = at == UINT64_MAX ? bd_tell(dev) : at;
    const uint32_t len = kLens[len_sel & 7];
    std::vector<uint8_t> buf(len);
    const int n = at == UINT64_MAX ? bd_read(dev, buf.data(), len) : bd_pread(dev, buf.data(), len, off);
    if (n < 0) {
        ++reach[FUZZ_CURL_READ_REFUSED];
        return;
    }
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
    if (n > 0) ++reach[FUZZ_CURL_READ_DATA];
    if (size > 0 && n > 0 && off + static_cast<uint64_t>(n) >= size) ++reach[FUZZ_CURL_READ_TO_END];
}

// Opens url read-only and makes the reads that the pairs of bytes in
// selectors pick (reads pairs of them), each checked as fuzz_curl_read.
inline void fuzz_curl_device(const char* target, const std::string& url, const uint8_t* selectors, size_t reads,
                             unsigned* reach) {
    pl_err_t err{};
    bd_dev* dev = bd_open_errp(url.c_str(), RO, &err);
    if (!dev) return;
    ++reach[FUZZ_CURL_OPENED];
    for (size_t i = 0; i < reads; ++i) fuzz_curl_read(target, dev, selectors[2 * i], selectors[2 * i + 1], reach);
    bd_close(dev);
}
