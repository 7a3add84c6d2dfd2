// Address mapping of the RAID levels (Linux md's algorithms).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libraid/raid_pq.h"  // the GF(2^8) arithmetic of the Q syndrome

// What the mapping needs of a set.
struct raid_geom {
    int level;
    int layout;
    int n;                        // member count
    uint32_t chunk;               // blocks
    const uint64_t* jbod_sizes;   // JBOD: n member sizes in blocks
};

// Where one set block lies.
struct raid_loc {
    int member;       // -1: the layout has no place for it
    uint64_t mblock;  // member block, before any data offset
    int parity;       // parity member (RAID 10: the mirror); -1 when none
    int q;            // Q member; -1 when none
    int qk;           // RAID 6: the power of the generator of the data member in Q
    uint64_t run;     // blocks from this one on that stay on this member in order
};

// 0, or -1 for a block the level cannot place (a JBOD block past the last
// member, an unknown level). The geometry must have passed
// raid_geom_check.
int raid_map_block(const raid_geom& g, uint64_t block, raid_loc* out);
// 0 when the mapping can run on the geometry: a chunk for the striped
// levels, enough members for the parity levels.
int raid_geom_check(const raid_geom& g);

// RAID 5 and RAID 6 layouts the mapping knows.
bool raid5_layout_known(int layout);
bool raid6_layout_known(int layout);
