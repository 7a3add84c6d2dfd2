/*
 * Turns a block address of a RAID set into the place that holds it: a member, a block on that
 * member, the mirror or parity members that go with it, and how many blocks from there on stay
 * consecutive. raid_map_block picks the arithmetic by level and keeps no state, so the answer
 * depends on the geometry and the address alone. It checks neither chunk nor member count before
 * dividing by them, so a geometry has to pass raid_geom_check first.
 */
#include "libraid/raid_map.h"

#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libraid/raid.h"

namespace {

// Run length where consecutive set blocks stay consecutive on one member; it says nothing of where
// the member ends.
constexpr uint64_t kEndless = UINT64_MAX;

struct stripe_pos {
    uint64_t stripe;  // s
    int d;            // data index in the stripe
    uint64_t mblock;  // member block
    uint64_t run;     // blocks left in the chunk
};

// Parity takes no set addresses, so only data members count in len. With c = 64 and 3 data
// members, block 300 is in stripe 1 (300 / 192), data index 1 (108 / 64), member block 64 + 44 =
// 108, with 20 blocks left in the chunk.
stripe_pos stripe_of(uint64_t b, uint32_t c, int data_disks) {
    const uint64_t len = uint64_t{c} * static_cast<uint64_t>(data_disks);
    const uint64_t s = b / len;
    const uint64_t off = b % c;
    return {s, static_cast<int>((b % len) / c), s * c + off, c - off};
}

int map_jbod(const raid_geom& g, uint64_t b, raid_loc* out) {
    uint64_t start = 0;
    for (int i = 0; i < g.n; ++i) {
        const uint64_t size = g.jbod_sizes[i];
        // start never exceeds b here, so the unsigned difference cannot wrap; a member of size 0
        // is passed over.
        if (b - start < size) {
            *out = {i, b - start, -1, -1, 0, size - (b - start)};
            return 0;
        }
        start += size;
    }
    return -1;
}

void map_raid0(const raid_geom& g, uint64_t b, raid_loc* out) {
    const uint64_t row = uint64_t{g.chunk} * static_cast<uint64_t>(g.n);
    const uint64_t o = b % row;
    *out = {static_cast<int>(o / g.chunk), (b / row) * g.chunk + o % g.chunk, -1, -1, 0, g.chunk - o % g.chunk};
}

// Layout 0 (this system's own sets): one block at a time over the pairs.
// md's near-2 layout: the same by chunk.
void map_raid10(const raid_geom& g, uint64_t b, raid_loc* out) {
    // Pairs are members 0 and 1, 2 and 3, and so on. Without chunks and with 4 members, block 5 is
    // block 2 of member 2, mirrored on 3. The next block is on another pair, hence a run of 1
    // unless there is just one pair.
    const uint64_t p = static_cast<uint64_t>(g.n / 2);
    if (g.layout == RAID10_LAYOUT_NEAR2) {
        const uint64_t v = b / g.chunk, off = b % g.chunk;
        const int m = static_cast<int>(2 * (v % p));
        *out = {m, (v / p) * g.chunk + off, m + 1, -1, 0, g.chunk - off};
        return;
    }
    const int m = static_cast<int>(2 * (b % p));
    *out = {m, b / p, m + 1, -1, 0, p == 1 ? kEndless : 1};
}

void map_raid45(const raid_geom& g, uint64_t b, raid_loc* out) {
    const int n = g.n;
    const stripe_pos sp = stripe_of(b, g.chunk, n - 1);
    const int r = static_cast<int>(sp.stripe % static_cast<uint64_t>(n));
    int parity = n - 1, data = sp.d;
    if (g.level == 5) {
        switch (g.layout) {
        // Layouts 0 and 1 keep data in member order and step over parity; 2 and 3 start just after
        // parity and wrap. With n = 4 and stripe 1, layout 0 has parity 2 and data on 0, 1, 3;
        // layout 2 has the same parity but data on 3, 0, 1.
        case 0: parity = n - 1 - r; data = sp.d + (sp.d >= parity ? 1 : 0); break;
        case 1: parity = r; data = sp.d + (sp.d >= parity ? 1 : 0); break;
        case 2: parity = n - 1 - r; data = (parity + 1 + sp.d) % n; break;
        case 3: parity = r; data = (parity + 1 + sp.d) % n; break;
        default: data = -1; break;
        }
    }
    *out = {data, sp.mblock, parity, -1, 0, sp.run};
}

// The power of the generator md gives a data member in Q: md walks the
// members from the one after Q (member 0 when Q is last) and gives the k-th
// data member it meets g^k.
int md_q_power(int n, int p, int q, int member) {
    const int d0 = q == n - 1 ? 0 : q + 1;
    const int pos = (member - d0 + n) % n;
    // P uses up no power, so members met after it move down one. With n = 5, q = 4 and p = 1,
    // member 2 is at position 2 but gets g^1.
    return pos - ((p - d0 + n) % n < pos ? 1 : 0);
}

void map_raid6(const raid_geom& g, uint64_t b, raid_loc* out) {
    const int n = g.n;
    const stripe_pos sp = stripe_of(b, g.chunk, n - 2);
    const int r = static_cast<int>(sp.stripe % static_cast<uint64_t>(n));
    const int r6 = static_cast<int>(sp.stripe % static_cast<uint64_t>(n - 1));
    const int d = sp.d;
    int p = 0, q = 0, data = -1;
    switch (g.layout) {
    case 0:
    case 1:
        p = g.layout == 0 ? n - 1 - r : r;
        // Q follows P, so with P on the last member it wraps to member 0 and data fills 1 to n -
        // 2.
        if (p == n - 1) {
            q = 0;
            data = d + 1;
        } else {
            q = p + 1;
            data = d < p ? d : d + 2;
        }
        break;
    case 2: p = n - 1 - r; q = (p + 1) % n; data = (p + 2 + d) % n; break;
    case 3: p = r; q = (p + 1) % n; data = (p + 2 + d) % n; break;
    // Layouts 16 to 19 keep Q on the last member and rotate P over the other n - 1, hence r6 in
    // place of r.
    case 16: p = n - 2 - r6; q = n - 1; data = d + (d >= p ? 1 : 0); break;
    case 17: p = r6; q = n - 1; data = d + (d >= p ? 1 : 0); break;
    case 18: p = n - 2 - r6; q = n - 1; data = (p + 1 + d) % (n - 1); break;
    case 19: p = r6; q = n - 1; data = (p + 1 + d) % (n - 1); break;
    default: p = n - 1 - r; q = (p + 1) % n; break;  // not a layout of the mapping: no data member
    }
    *out = {data, sp.mblock, p, q, data < 0 ? 0 : md_q_power(n, p, q, data), sp.run};
}

bool raid5_layout_known(int layout) { return layout >= 0 && layout <= 3; }

bool raid6_layout_known(int layout) { return (layout >= 0 && layout <= 3) || (layout >= 16 && layout <= 19); }

}  // namespace

bool raid_geom_chunked(const raid_geom& g) {
    return g.level == 0 || g.level == 4 || g.level == 5 || g.level == 6 ||
           (g.level == 10 && g.layout == RAID10_LAYOUT_NEAR2);
}

int raid_geom_check(const raid_geom& g, pl_err_t* errp) {
    const int l = g.level, n = g.n;
    if (l != RAID_LEVEL_JBOD && l != 0 && l != 1 && l != 4 && l != 5 && l != 6 && l != 10) {
        PL_ERR_SET(errp, VERR_GENERAL, "unknown raid level=%d", l);
        return -1;
    }
    if (n < 1 || n > RAID_MAX_DISKS) {
        PL_ERR_SET(errp, VERR_GENERAL, "max number of disks %d", RAID_MAX_DISKS);
        return -1;
    }
    if (l == 10 && n % 2) {
        PL_ERR_SET(errp, VERR_GENERAL, "RAID10 requires even disks");
        return -1;
    }
    const bool layout_ok = l == 5    ? raid5_layout_known(g.layout)
                           : l == 6  ? raid6_layout_known(g.layout)
                           : l == 10 ? g.layout == 0 || g.layout == RAID10_LAYOUT_NEAR2
                                     : true;
    if (!layout_ok) {
        if (l == 10) PL_ERR_SET(errp, VERR_NOT_SUPPORTED, "raid10 layout=0x%x not supported", static_cast<unsigned>(g.layout));
        else PL_ERR_SET(errp, VERR_NOT_SUPPORTED, "raid%d layout=%d not supported", l, g.layout);
        return -1;
    }
    // Leaves at least one data member, without which stripe_of would divide by zero.
    if ((l == 4 || l == 5 || l == 6) && n < (l == 6 ? 3 : 2)) {
        PL_ERR_SET(errp, VERR_GENERAL, "raid%d requires at least %d disks", l, l == 6 ? 3 : 2);
        return -1;
    }
    // Zero needs its own test, as it passes the bit test: 64 & 63 is 0, 96 & 95 is 64, but 0 & (0
    // - 1) is 0 too.
    if (raid_geom_chunked(g) && (g.chunk == 0 || g.chunk > RAID_CHUNK_MAX || (g.chunk & (g.chunk - 1)) != 0)) {
        PL_ERR_SET(errp, VERR_GENERAL, "invalid chunk=%u for raid%d: a power of two of 1 to %u blocks is needed",
                   g.chunk, l, RAID_CHUNK_MAX);
        return -1;
    }
    return 0;
}

// Returns -1 for an unknown level or a JBOD address past the last member; the other levels do not
// check the address against a size.
int raid_map_block(const raid_geom& g, uint64_t block, raid_loc* out) {
    switch (g.level) {
    case RAID_LEVEL_JBOD: return map_jbod(g, block, out);
    case 0: map_raid0(g, block, out); return 0;
    case 1: *out = {0, block, -1, -1, 0, kEndless}; return 0;
    case 10: map_raid10(g, block, out); return 0;
    case 4:
    case 5: map_raid45(g, block, out); return 0;
    case 6: map_raid6(g, block, out); return 0;
    default: return -1;
    }
}
