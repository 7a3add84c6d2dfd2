// Memory that owners (users, by name) hold of one kind, each within its
// book's bound: a charge that would take an owner past the bound is
// refused, and what is given back makes room again. Books live for the
// life of the process (objects may go back during its exit).
//
// A charge (mem_charge_t) is what one object holds of its caller's memory:
// a library charges what it keeps for the caller (an image's tables) as it
// grows, through the caller's hook, and the whole of it goes back when the
// object goes. A charge without a hook counts nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "libpal/basic/pl_err.h"

struct mem_owner_book {
    explicit mem_owner_book(uint64_t bound) : max(bound) {}
    const uint64_t max;
    std::mutex m;
    std::unordered_map<std::string, uint64_t> held;
};

// Charges more bytes to owner unless that takes the owner past the book's
// bound (*held, may be NULL: what the owner held before the charge). 0, or
// -8 (nothing charged).
int mem_owner_charge(mem_owner_book* b, const std::string& owner, uint64_t more, uint64_t* held);
// Gives back bytes charged to owner (at most what it holds).
void mem_owner_give(mem_owner_book* b, const std::string& owner, uint64_t bytes);
// What owner holds now (NULL: the empty name).
uint64_t mem_owner_held(mem_owner_book* b, const char* owner);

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
