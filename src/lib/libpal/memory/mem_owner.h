// Memory that owners (users, by name) hold of one kind, each within its
// book's bound: a charge that would take an owner past the bound is
// refused, and what is given back makes room again. Books live for the
// life of the process (objects may go back during its exit).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "libpal/memory/mem_charge.h"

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
