/*
 * Keeps one byte count per owner name, with each lookup and change made under the book's mutex; an
 * owner whose count falls to zero loses its entry.
 */
#include "libpal/memory/mem_owner.h"

#include <algorithm>
#include <new>

#include "libpal/basic/verr.h"

int mem_owner_charge(mem_owner_book* b, const std::string& owner, uint64_t more, uint64_t* held) {
    std::lock_guard<std::mutex> g(b->m);
    try {
        uint64_t& now = b->held[owner];
        if (held) *held = now;
        // Compares with the room left, so the sum cannot wrap: with max 100 and 80 held, 21 is
        // refused since 21 > 20.
        if (more > b->max - std::min(now, b->max)) {
            // The lookup above inserts missing owners, so a refused newcomer must be removed
            // again.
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
