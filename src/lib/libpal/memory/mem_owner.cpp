#include "libpal/memory/mem_owner.h"

#include <algorithm>
#include <new>

#include "libpal/basic/verr.h"

int mem_owner_charge(mem_owner_book* b, const std::string& owner, uint64_t more, uint64_t* held) {
    std::lock_guard<std::mutex> g(b->m);
    try {
        uint64_t& now = b->held[owner];
        if (held) *held = now;
        if (more > b->max - std::min(now, b->max)) {
            if (now == 0) b->held.erase(owner);
            return VERR_NO_MEMORY;
        }
        now += more;
        return 0;
    } catch (const std::bad_alloc&) {
        return VERR_NO_MEMORY;
    }
}

void mem_owner_give(mem_owner_book* b, const std::string& owner, uint64_t bytes) {
    std::lock_guard<std::mutex> g(b->m);
    const auto it = b->held.find(owner);
    if (it == b->held.end()) return;
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) b->held.erase(it);
}

uint64_t mem_owner_held(mem_owner_book* b, const char* owner) {
    std::lock_guard<std::mutex> g(b->m);
    try {
        const auto it = b->held.find(owner ? owner : "");
        return it == b->held.end() ? 0 : it->second;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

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

unsigned long long mem_mib_up(uint64_t n) { return static_cast<unsigned long long>((n >> 20) + ((n & 0xFFFFF) != 0)); }
unsigned long long mem_mib_down(uint64_t n) { return static_cast<unsigned long long>(n >> 20); }
