// One object's charge against its caller's memory: a library charges what
// it keeps for the caller (an image's tables) as it grows, through the
// caller's hook, and the whole of it goes back when the object goes. A
// charge without a hook counts nothing. (The caller's side: mem_owner.h.)
#pragma once

#include <cstdint>

#include "libpal/basic/pl_err.h"

// One object's charge: take reserves n more bytes for it (0, or -1 with
// errp filled: -8, naming the bound), give hands n back.
struct mem_charge_t {
    int (*take)(void* arg, uint64_t n, pl_err_t* errp) = nullptr;
    void (*give)(void* arg, uint64_t n) = nullptr;
    void* arg = nullptr;
    uint64_t held = 0;  // taken and not given back
};
// n more bytes (no hook: 0, nothing counted). 0, or -1 with errp filled.
int mem_charge_take(mem_charge_t* c, uint64_t n, pl_err_t* errp);
// Gives back n bytes of what it holds (at most all of it).
void mem_charge_give(mem_charge_t* c, uint64_t n);
// Gives back all it holds.
void mem_charge_give_all(mem_charge_t* c);
// n bytes in MiB, rounded up (a size) or down (what is held).
unsigned long long mem_mib_up(uint64_t n);
unsigned long long mem_mib_down(uint64_t n);
