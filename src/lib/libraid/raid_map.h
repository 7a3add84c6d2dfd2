// Address mapping of the RAID levels (Linux md's algorithms).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libraid/raid_pq.h"  // the GF(2^8) arithmetic of the Q syndrome

struct pl_err_t;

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

// The largest chunk, in blocks: md counts a chunk's bytes in an int.
inline constexpr uint32_t RAID_CHUNK_MAX = 1u << 21;

// 0, or -1 for a block the level cannot place (a JBOD block past the last
// member, an unknown level). The geometry must have passed
// raid_geom_check.
int raid_map_block(const raid_geom& g, uint64_t block, raid_loc* out);
// The one judgement of a geometry, made when a set opens (and before
// superblocks are made): 0 when the mapping places every block of it (a
// known level; RAID 5 and 6 layouts of md that the mapping knows; an even
// member count and a layout of its own or md's near-2 for RAID 10; enough
// members for the parity levels; a chunk for the striped levels that is a
// power of two of at most RAID_CHUNK_MAX blocks). Else -1 with errp
// naming the field and its value. Reads, writes and the repair only ever
// see a geometry that passed it.
int raid_geom_check(const raid_geom& g, pl_err_t* errp);
// Whether the mapping goes by the chunk (RAID 0, 4, 5, 6, md's RAID 10).
bool raid_geom_chunked(const raid_geom& g);
