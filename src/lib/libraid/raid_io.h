// What the units of the library share of a set's member transfers: a list
// of transfers made together (the reads and writes of requests, and the
// repair of a set's redundancy), and the members of a parity stripe.
#pragma once

#include <cstdint>

#include "libraid/raid.h"
#include "libraid/raid_pool.h"

// One member transfer of a list.
struct member_op {
    int idx;  // member index
    uint64_t block;
    uint32_t count;
    uint8_t* buf;
    bool write;
};

// Work made in the same run as a batch's transfers (the rebuilds of a
// read, the repair's check of the band read before): `items` more items,
// handed out after every member's transfers (so an item may wait for
// transfers: they are all under way), and, when ended is set, a call as
// each transfer ends (ok) or is given up. early[i] (early may be NULL):
// transfer i goes before its member's others. When the transfers go one
// after another, the items are made after them, and only when all succeed.
struct batch_beside {
    int items;
    void (*item)(void* arg, int i);
    void (*ended)(void* arg, int op, bool ok);
    void* arg;
    const bool* early;
};

// The member transfers of ops, each member's in list order, the members side
// by side when the list is large. Reads (all false) end at the first
// failure; with all, every transfer is made but those of a member that has
// failed, and every failure fails its member as it would alone, the first
// one being the error. With beside (at most RAID_MAX_DISKS transfers), its
// items are made too. 0 or -1 with the set's error record filled.
int raid_member_transfers(raid_ctx* set, const member_op* ops, int n, bool all, const batch_beside* beside = nullptr);
// The process's threads for the set's work on its members side by side
// (libraid/raid_pool.h); NULL when it has none.
raid_pool* raid_set_pool(raid_ctx* set);
// The threads that work one of the set's runs at most (the caller's
// included): no more than its members.
int raid_set_lanes(const raid_ctx* set);
// The member indexes without a working member.
int count_failed(const raid_ctx* set);

// The members of one stripe of a RAID 4, 5 or 6 set, by data index.
struct stripe_map {
    uint64_t first;              // set block of the stripe's first data block
    uint64_t row0;               // member block of the stripe's first row
    int dd;                      // data members
    int member[RAID_MAX_DISKS];  // -1: the layout has no place for it
    int slot_of[RAID_MAX_DISKS]; // data index -> vector index (RAID 6: its power of g in Q)
    int p, q;                    // q -1 for RAID 4 and 5
};

int data_disks(const raid_ctx* set);
void map_stripe(const raid_ctx* set, uint64_t s, stripe_map* sm);
