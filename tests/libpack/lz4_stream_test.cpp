// LZ4 blocks made by liblz4 (fast and high-compression packers, whose long
// and overlapping matches the fast one rarely makes) unpacked a piece at a
// time, against the bytes packed; damaged blocks against liblz4's verdict.
#include "libpack/lz4_stream.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/pack_sample.h"

namespace {

std::string lz4_pack(const std::string& in, bool hc) {
    std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))), '\0');
    const int n = hc ? LZ4_compress_HC(in.data(), out.data(), static_cast<int>(in.size()), static_cast<int>(out.size()),
                                       LZ4HC_CLEVEL_MAX)
                     : LZ4_compress_default(in.data(), out.data(), static_cast<int>(in.size()),
                                            static_cast<int>(out.size()));
    EXPECT_GT(n, 0);
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
}

// liblz4's verdict on packed as a block of exactly len bytes.
bool lz4_takes(const std::string& packed, size_t len) {
    std::string out(len, '\0');
    return LZ4_decompress_safe(packed.data(), out.data(), static_cast<int>(packed.size()), static_cast<int>(len)) ==
           static_cast<int>(len);
}

// Bytes [from, to) of a block of `len` bytes packed as `packed`, unpacked
// with a window of `win` bytes from input pieces of `piece` bytes, the
// output asked in steps of `ask` bytes. rc: the last run's result (1 when
// the block came out whole).
struct unpacked {
    std::string bytes;
    int rc = 0;
    std::string why;
};

unpacked unpack(const std::string& packed, size_t len, size_t win, size_t piece, size_t ask, size_t from = 0,
                size_t to = SIZE_MAX) {
    to = std::min(to, len);
    std::vector<uint8_t> w(win);
    lz4_stream s;
    lz4_stream_start(&s, w.data(), w.size(), packed.size(), len);
    unpacked u;
    size_t at = 0;
    for (int guard = 0; guard < 100000000; ++guard) {
        const size_t n = std::min(piece, packed.size() - at);
        const uint64_t before = s.out;
        size_t used = 0;
        const uint64_t until = to - s.out > ask ? s.out + ask : to;
        u.rc = lz4_stream_run(&s, reinterpret_cast<const uint8_t*>(packed.data()) + at, n, &used, until);
        EXPECT_LE(used, n);
        at += used;
        // The bytes of this run are the last of the window.
        EXPECT_GE(s.len, s.out - before);
        const uint64_t lo = std::max<uint64_t>(before, from), hi = std::min<uint64_t>(s.out, to);
        if (lo < hi) u.bytes.append(reinterpret_cast<const char*>(w.data()) + (s.len - (s.out - lo)), hi - lo);
        if (u.rc != 0 || (s.out >= to && to < len)) break;
    }
    if (u.rc < 0) u.why = s.why;
    return u;
}

std::string zeros_then(size_t zeros, const std::string& tail) { return std::string(zeros, '\0') + tail; }

// Every sample, packed both ways, comes out whole and as packed whatever
// the pieces the input and the output come in, and so does a part of it.
TEST(Lz4Stream, UnpacksWhatLiblz4PackedInAnyPieces) {
    std::mt19937 rng(3);
    std::string noise(300000, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    std::string periods;
    for (size_t p = 1; p <= 9; ++p)
        for (size_t i = 0; i < 20000; ++i) periods += static_cast<char>('a' + i % p);
    const struct {
        const char* name;
        std::string data;
    } samples[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"twelve bytes", "abcdefghijkl"},
        {"text", pack_sample_text(400000)},
        {"short text", pack_sample_text(90000)},
        {"noise", noise},
        {"zeros", std::string(3 << 20, '\0')},
        {"periods of 1 to 9 bytes", periods},
        {"zeros then noise", zeros_then(200000, noise.substr(0, 70000))},
    };
    // A window of one byte past the history slides for every byte it
    // makes, and a byte a run is slow: those ways take the shorter samples.
    const struct {
        size_t win, piece, ask, longest;
    } ways[] = {
        {LZ4_STREAM_HISTORY + 1, 1, SIZE_MAX, 100000},
        {LZ4_STREAM_HISTORY + 4096, 7, 4099, SIZE_MAX},
        {1 << 20, 65536, SIZE_MAX, SIZE_MAX},
        {LZ4_STREAM_HISTORY + 256 * 1024, SIZE_MAX, 1, 100000},
    };
    for (const auto& sample : samples) {
        for (const bool hc : {false, true}) {
            const std::string packed = lz4_pack(sample.data, hc);
            ASSERT_TRUE(lz4_takes(packed, sample.data.size()));
            for (const auto& way : ways) {
                SCOPED_TRACE(std::string(sample.name) + (hc ? " hc" : " fast") + " win " + std::to_string(way.win) +
                             " piece " + std::to_string(way.piece) + " ask " + std::to_string(way.ask));
                if (sample.data.size() > way.longest) continue;
                const unpacked u = unpack(packed, sample.data.size(), way.win, way.piece, way.ask);
                EXPECT_EQ(u.rc, 1) << u.why;
                EXPECT_TRUE(u.bytes == sample.data);
                const size_t from = sample.data.size() / 3, to = sample.data.size() * 2 / 3;
                const unpacked part = unpack(packed, sample.data.size(), way.win, way.piece, way.ask, from, to);
                EXPECT_GE(part.rc, 0) << part.why;
                EXPECT_TRUE(part.bytes == sample.data.substr(from, to - from));
            }
        }
    }
}

// A block that cannot be one of its length: the run stops at the first
// byte that shows it, saying why; liblz4 refuses each as a block of that
// length too, all but offset 0, which it does not look for.
TEST(Lz4Stream, DamagedBlocksStopTheRun) {
    const std::string lits = "\xC0" "ABCDEFGHIJKL";  // twelve literals, then the end
    const struct {
        const char* name;
        std::string packed;
        size_t len;
        const char* why;
        bool lz4_too;
    } cases[] = {
        {"match at offset 0", std::string("\x14" "A\x00\x00", 4) + lits, 21, "offset 0", false},
        {"match before the start", std::string("\x14" "A\x02\x00", 4) + lits, 21, "before the block's start", true},
        {"ends after a match", std::string("\x50" "ABCDE\x01\x00", 8), 9, "end after a match", true},
        {"ends inside the offset", std::string("\x50" "ABCDE\x01", 7), 9, "end inside a sequence", true},
        {"ends inside a length", std::string("\xF0\xFF", 2), 300, "end inside a sequence", true},
        {"literals past the end", std::string("\x90" "ABCDE", 6), 9, "past its packed bytes", true},
        {"more than its length", lits, 11, "more than its length", true},
        {"fewer than its length", lits, 13, "fewer bytes than its length", true},
        {"long match past its length", std::string("\x1F" "A\x01\x00\xFF\x10", 6) + lits, 200,
         "more than its length", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lz4_takes(c.packed, c.len), !c.lz4_too);
        for (const size_t piece : {size_t{1}, SIZE_MAX}) {
            const unpacked u = unpack(c.packed, c.len, LZ4_STREAM_HISTORY + 64, piece, SIZE_MAX);
            EXPECT_EQ(u.rc, -1);
            EXPECT_NE(u.why.find(c.why), std::string::npos) << u.why;
        }
    }
}

}  // namespace
