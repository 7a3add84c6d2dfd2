/*
 * Passes reservations to the caller's hooks and keeps the balance in held, which grows only after
 * take succeeds and caps what is given back.
 */
#include "libpal/memory/mem_charge.h"

#include <algorithm>

int mem_charge_take(mem_charge_t* c, uint64_t n, pl_err_t* errp) {
    if (!c || !c->take || n == 0) return 0;
    if (c->take(c->arg, n, errp) != 0) return -1;
    c->held += n;
    return 0;
}

void mem_charge_give(mem_charge_t* c, uint64_t n) {
    if (!c) return;
    n = std::min(n, c->held);
    if (n == 0) return;
    c->held -= n;
    if (c->give) c->give(c->arg, n);
}

void mem_charge_give_all(mem_charge_t* c) {
    if (c) mem_charge_give(c, c->held);
}

// One byte over 1 MiB gives 2 here and 1 from mem_mib_down.
unsigned long long mem_mib_up(uint64_t n) { return static_cast<unsigned long long>((n >> 20) + ((n & 0xFFFFF) != 0)); }
unsigned long long mem_mib_down(uint64_t n) { return static_cast<unsigned long long>(n >> 20); }
