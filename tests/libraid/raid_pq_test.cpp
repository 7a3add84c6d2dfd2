// Parity, syndromes and rebuilds (ISA-L's vector code with the word-by-word
// edges) against the Python reference: the reference lays out members for
// RAID 5 in every md layout and RAID 6 in every layout, and every stripe's
// vectors, cut at odd starts and lengths and placed at odd addresses (all at
// one offset within 32 bytes, or each at its own), must give the reference's
// P and Q and rebuild every vector or pair of vectors it loses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "libraid/raid.h"
#include "libraid/raid_map.h"
#include "libraid/raid_pq.h"
#include "raid_support.h"

namespace {

using namespace raid_test;

constexpr uint32_t kChunk = 4096;

struct layout_case {
    int level;
    int layout;
    int n;
};

const layout_case kLayouts[] = {
    {5, 0, 4}, {5, 1, 5}, {5, 2, 3}, {5, 3, 6},  {6, 0, 5},  {6, 1, 4},
    {6, 2, 6}, {6, 3, 5}, {6, 16, 5}, {6, 17, 4}, {6, 18, 6}, {6, 19, 7},
};

// A part of every chunk of a stripe, and where the test puts its copies: at
// `shift` bytes past a 64-byte boundary, or (mixed) each vector at its own
// offset.
struct piece {
    size_t off;
    size_t len;
    size_t shift;
    bool mixed;
};

const piece kPieces[] = {
    {0, kChunk, 0, false},   {0, kChunk, 16, false},  {1, 1, 5, false},       {3, 31, 1, false},
    {7, 33, 31, false},      {64, 63, 16, false},     {5, 1000, 3, false},    {100, 3001, 0, true},
    {17, kChunk - 17, 9, true}, {511, 2049, 33, false}, {0, 200, 0, true},
};

// Vectors of one test: copies at chosen addresses, kept alive together.
class Vectors {
public:
    Vectors(size_t count, size_t len) : store_(count, std::string(len + 128, '\0')) {}
    uint8_t* at(size_t i, size_t shift) {
        auto* base = reinterpret_cast<uint8_t*>(store_[i].data());
        const auto mis = reinterpret_cast<uintptr_t>(base) & 63;
        return base + ((64 - mis) & 63) + shift;
    }

private:
    std::vector<std::string> store_;
};

// One stripe as the reference laid it out: the data chunks in the order of
// their powers of g in Q (RAID 5: data order), then P, then Q.
struct stripe {
    std::vector<std::string> vec;
    int k;
    bool q;
};

class RaidPq : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer_.started()); }

    // The stripes of a set laid out by the reference, each member holding one
    // chunk of n stripes (every rotation of the parity).
    std::vector<stripe> stripes(const layout_case& c) {
        const uint64_t member_bytes = uint64_t{kChunk} * static_cast<uint64_t>(c.n);
        char cmd[256];
        snprintf(cmd, sizeof cmd, "build %s %d %d %d %u %llu raw %d", dir_.path().c_str(), c.level, c.layout, c.n,
                 kChunk, static_cast<unsigned long long>(member_bytes), c.n * 100 + c.layout);
        EXPECT_EQ(peer_.ask(cmd).substr(0, 3), "ok ");
        std::vector<std::string> members;
        for (int i = 0; i < c.n; ++i) members.push_back(read_file(dir_.path() / ("m" + std::to_string(i) + ".img")));
        const int dd = c.n - (c.level == 6 ? 2 : 1);
        const raid_geom g = {c.level, c.layout, c.n, kChunk / RAID_BLOCK, nullptr};
        std::vector<stripe> out;
        for (int s = 0; s < c.n; ++s) {
            stripe st{std::vector<std::string>(static_cast<size_t>(dd + (c.level == 6 ? 2 : 1))), dd, c.level == 6};
            for (int d = 0; d < dd; ++d) {
                raid_loc loc{};
                EXPECT_EQ(raid_map_block(g, (uint64_t{static_cast<unsigned>(s)} * dd + d) * (kChunk / RAID_BLOCK), &loc), 0);
                const auto chunk = [&](int m) { return members[static_cast<size_t>(m)].substr(size_t{kChunk} * s, kChunk); };
                st.vec[static_cast<size_t>(c.level == 6 ? loc.qk : d)] = chunk(loc.member);
                st.vec[static_cast<size_t>(dd)] = chunk(loc.parity);
                if (c.level == 6) st.vec[static_cast<size_t>(dd + 1)] = chunk(loc.q);
            }
            out.push_back(st);
        }
        return out;
    }

    // Copies of a stripe's vectors cut to a piece; `drop` vectors are left
    // filled with a pattern.
    std::vector<uint8_t*> place(Vectors* v, const stripe& st, const piece& pc, const std::vector<int>& drop = {}) {
        std::vector<uint8_t*> out;
        for (size_t i = 0; i < st.vec.size(); ++i) {
            uint8_t* p = v->at(i, pc.mixed ? (pc.shift + 7 * i) % 64 : pc.shift);
            if (std::find(drop.begin(), drop.end(), static_cast<int>(i)) != drop.end())
                memset(p, 0xa5, pc.len);
            else
                memcpy(p, st.vec[i].data() + pc.off, pc.len);
            out.push_back(p);
        }
        return out;
    }

    static std::string bytes(const uint8_t* p, size_t len) { return std::string(reinterpret_cast<const char*>(p), len); }

    RefPeer peer_;
    TempDir dir_;
    EnvScope env_;
};

TEST_F(RaidPq, ParityAndSyndromeOfEveryLayout) {
    for (const layout_case& c : kLayouts) {
        for (const stripe& st : stripes(c)) {
            for (const piece& pc : kPieces) {
                SCOPED_TRACE("level=" + std::to_string(c.level) + " layout=" + std::to_string(c.layout) +
                             " off=" + std::to_string(pc.off) + " len=" + std::to_string(pc.len) +
                             " shift=" + std::to_string(pc.shift) + (pc.mixed ? " mixed" : ""));
                Vectors v(st.vec.size(), pc.len);
                const int k = st.k;
                std::vector<uint8_t*> vec = place(&v, st, pc, st.q ? std::vector<int>{k, k + 1} : std::vector<int>{k});
                raid_pq_gen(vec.data(), k, vec[static_cast<size_t>(k)], st.q ? vec[static_cast<size_t>(k) + 1] : nullptr,
                            pc.len);
                EXPECT_EQ(bytes(vec[static_cast<size_t>(k)], pc.len), st.vec[static_cast<size_t>(k)].substr(pc.off, pc.len));
                if (st.q) {
                    EXPECT_EQ(bytes(vec[static_cast<size_t>(k) + 1], pc.len),
                              st.vec[static_cast<size_t>(k) + 1].substr(pc.off, pc.len));
                }
            }
        }
    }
}

// The check of P reads the reference's stripes as holding wherever every
// vector lies on a 32-byte boundary and the length is a multiple of 32
// (elsewhere it cannot tell, and says so), and never with one byte of P, or
// of the data, changed.
TEST_F(RaidPq, CheckOfParity) {
    for (const layout_case& c : kLayouts) {
        if (c.level == 6) continue;
        for (const stripe& st : stripes(c)) {
            for (const piece& pc : kPieces) {
                SCOPED_TRACE("layout=" + std::to_string(c.layout) + " off=" + std::to_string(pc.off) +
                             " len=" + std::to_string(pc.len) + " shift=" + std::to_string(pc.shift) +
                             (pc.mixed ? " mixed" : ""));
                Vectors v(st.vec.size(), pc.len);
                std::vector<uint8_t*> vec = place(&v, st, pc);
                const auto k = static_cast<size_t>(st.k);
                const bool aligned = !pc.mixed && pc.shift % 32 == 0 && pc.len % 32 == 0;
                EXPECT_EQ(raid_pq_xor_holds(vec.data(), st.k, vec[k], pc.len), aligned);
                for (size_t torn : {k, size_t{0}}) {
                    vec[torn][pc.len - 1] ^= 1;
                    EXPECT_FALSE(raid_pq_xor_holds(vec.data(), st.k, vec[k], pc.len)) << "vector " << torn;
                    vec[torn][pc.len - 1] ^= 1;
                }
            }
        }
    }
}

// Every vector alone and, on RAID 6, every pair: P alone, Q alone, a data
// vector (from P, Q not given), two data vectors, data and P, data and Q,
// P and Q.
TEST_F(RaidPq, RebuildsOfEveryLossAgreeWithTheReference) {
    for (const layout_case& c : kLayouts) {
        const std::vector<stripe> all = stripes(c);
        for (size_t s = 0; s < all.size(); ++s) {
            const stripe& st = all[s];
            const int nv = static_cast<int>(st.vec.size());
            std::vector<std::vector<int>> losses;
            for (int a = 0; a < nv; ++a) {
                losses.push_back({a});
                if (st.q)
                    for (int b = a + 1; b < nv; ++b) losses.push_back({a, b});
            }
            for (const std::vector<int>& lost : losses) {
                const piece& pc = kPieces[(s + lost.size() + static_cast<size_t>(lost[0])) % std::size(kPieces)];
                std::string what = "level=" + std::to_string(c.level) + " layout=" + std::to_string(c.layout) +
                                   " stripe=" + std::to_string(s) + " len=" + std::to_string(pc.len) + " lost";
                for (int i : lost) what += " " + std::to_string(i);
                SCOPED_TRACE(what);
                Vectors v(st.vec.size(), pc.len);
                std::vector<uint8_t*> vec = place(&v, st, pc, lost);
                // A single data vector is rebuilt without Q.
                const bool no_q = st.q && lost.size() == 1 && lost[0] < st.k;
                if (no_q) vec[static_cast<size_t>(st.k) + 1] = nullptr;
                ASSERT_EQ(raid_pq_rebuild(st.k, st.q, vec.data(), lost.data(), static_cast<int>(lost.size()), pc.len),
                          0);
                for (int i : lost)
                    EXPECT_EQ(bytes(vec[static_cast<size_t>(i)], pc.len), st.vec[static_cast<size_t>(i)].substr(pc.off, pc.len))
                        << "vector " << i;
            }
        }
    }
}

// What cannot be rebuilt is refused and nothing is written: three losses, a
// wanted vector without a buffer, RAID 5 with two losses, data without P on
// RAID 5.
TEST_F(RaidPq, RebuildsThatCannotBeDone) {
    const std::vector<stripe> all = stripes({6, 2, 6});
    const stripe& st = all[1];
    Vectors v(st.vec.size(), 100);
    const piece pc{0, 100, 0, false};
    std::vector<uint8_t*> vec = place(&v, st, pc, {0, 1});
    const int two[] = {0, 1}, three[] = {0, 1, 2}, bad[] = {9};
    vec[2] = nullptr;  // a third loss
    EXPECT_EQ(raid_pq_rebuild(st.k, true, vec.data(), two, 2, 100), -1);
    EXPECT_EQ(raid_pq_rebuild(st.k, true, vec.data(), three, 3, 100), -1);
    EXPECT_EQ(raid_pq_rebuild(st.k, true, vec.data(), bad, 1, 100), -1);
    EXPECT_EQ(bytes(vec[0], 100), std::string(100, '\xa5'));
    // RAID 5 view of the same vectors (data and P): one loss at most.
    vec = place(&v, st, pc, {0, 1});
    EXPECT_EQ(raid_pq_rebuild(st.k, false, vec.data(), two, 2, 100), -1);
    vec[static_cast<size_t>(st.k)] = nullptr;  // no P
    EXPECT_EQ(raid_pq_rebuild(st.k, false, vec.data(), two, 1, 100), -1);
    EXPECT_EQ(bytes(vec[0], 100), std::string(100, '\xa5'));
}

// The parity after some data vectors change, from the old parity, the old
// and the new data, equals the parity of the new data.
TEST_F(RaidPq, UpdatesOfChangedVectors) {
    for (const layout_case& c : {layout_case{5, 3, 6}, layout_case{6, 0, 7}, layout_case{6, 18, 6}}) {
        const std::vector<stripe> all = stripes(c);
        for (size_t s = 0; s < all.size(); ++s) {
            const stripe& st = all[s];
            const piece& pc = kPieces[s % std::size(kPieces)];
            SCOPED_TRACE("level=" + std::to_string(c.level) + " stripe=" + std::to_string(s) +
                         " len=" + std::to_string(pc.len));
            Vectors v(st.vec.size() * 2 + 2, pc.len);
            std::vector<uint8_t*> vec = place(&v, st, pc);
            // Data vectors 0, 2, 3 ... (every other but the first) get new bytes.
            std::vector<const uint8_t*> old, neu;
            std::vector<int> power;
            std::vector<std::string> fresh;
            for (int j = 0; j < st.k; j += (j == 0 ? 2 : 1)) {
                fresh.push_back(random_bytes(pc.len, static_cast<uint32_t>(s * 31 + static_cast<size_t>(j))));
                old.push_back(vec[static_cast<size_t>(j)]);
                power.push_back(j);
            }
            for (size_t i = 0; i < fresh.size(); ++i) {
                uint8_t* p = v.at(st.vec.size() + i, (pc.shift + 3 * i) % 64);
                memcpy(p, fresh[i].data(), pc.len);
                neu.push_back(p);
            }
            const size_t np = st.vec.size() - static_cast<size_t>(st.k);
            uint8_t* p_out = v.at(2 * st.vec.size(), pc.shift);
            uint8_t* q_out = v.at(2 * st.vec.size() + 1, pc.mixed ? 5 : pc.shift);
            raid_pq_update(vec[static_cast<size_t>(st.k)], np == 2 ? vec[static_cast<size_t>(st.k) + 1] : nullptr,
                           static_cast<int>(old.size()), old.data(), neu.data(), power.data(), p_out,
                           np == 2 ? q_out : nullptr, pc.len);
            // The parity of the new data, word by word (every vector at its own offset).
            std::vector<std::string> data;
            for (int j = 0; j < st.k; ++j) data.push_back(bytes(vec[static_cast<size_t>(j)], pc.len));
            for (size_t i = 0; i < fresh.size(); ++i) data[static_cast<size_t>(power[i])] = fresh[i];
            std::string want_p(pc.len, '\0'), want_q(pc.len, '\0');
            for (int j = 0; j < st.k; ++j) {
                const auto* d = reinterpret_cast<const uint8_t*>(data[static_cast<size_t>(j)].data());
                raid_xor(reinterpret_cast<uint8_t*>(want_p.data()), d, pc.len);
                gf_mul_xor(reinterpret_cast<uint8_t*>(want_q.data()), d, pc.len, gf_pow2(j));
            }
            EXPECT_EQ(bytes(p_out, pc.len), want_p);
            if (np == 2) {
                EXPECT_EQ(bytes(q_out, pc.len), want_q);
            }
        }
    }
}

}  // namespace
