/*
 * Keeps a list of watched child processes and charges each one's memory to an account. A watch
 * joins the list with nothing charged; a refresh or a single sample then reads its usage and moves
 * the account by the difference from the last look, and forgetting the watch takes its charge
 * back. Each reading is split into the part inside the child's reservation and the part beyond it,
 * and only the latter is charged here. One mutex guards the list and the split.
 */
#include "libpal/os/posix/os_child_mem.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "libpal/basic/pl_alloc.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/posix/os_mem_use.h"

// Once sampled, charged + covered equals the last reading; both are 0 before that.
struct os_child_mem_t {
    os_child_mem_t* prev;
    os_child_mem_t* next;
    pid_t pid;
    mem_acct_t* acct;
    os_mem_bound_t group;  // the child's own group (usage_fd -1: none)
    uint64_t reserved;     // charged to acct for it by whoever reserved its room
    uint64_t charged;      // charged to acct at the last look: what it held beyond reserved
    uint64_t covered;      // what it held of reserved at the last look
};

namespace {

std::mutex g_mu;
os_child_mem_t* g_first = nullptr;
// Atomic, so that os_child_mem_total reads it without taking g_mu.
std::atomic<uint64_t> g_total{0};
uint64_t g_covered = 0;  // the watches' covered, summed (g_mu)

int open_in(const char* dir, const char* name) {
    const std::string path = std::string(dir) + "/" + name;
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

uint64_t sample(const os_child_mem_t* c) {
    uint64_t used = 0;
    if (c->group.usage_fd >= 0 && os_mem_bound_used(&c->group, 0, &used)) return used;
    return os_mem_anon(c->pid);
}

}  // namespace

os_child_mem_t* os_child_mem_watch(pid_t pid, mem_acct_t* acct, const char* group_dir, int v2, uint64_t reserved) {
    auto* c = static_cast<os_child_mem_t*>(os_malloc0(sizeof(os_child_mem_t)));
    if (!c) return nullptr;
    c->pid = pid;
    c->acct = acct;
    c->reserved = reserved;
    c->group.kind = OS_MEM_GROUP;
    c->group.v2 = v2 ? 1 : 0;
    // The zeroed allocation left 0 here, which sample and forget would take for an open
    // descriptor.
    c->group.usage_fd = c->group.stat_fd = -1;
    if (group_dir) {
        try {
            c->group.usage_fd = open_in(group_dir, v2 ? "memory.current" : "memory.usage_in_bytes");
            c->group.stat_fd = open_in(group_dir, "memory.stat");
        } catch (const std::bad_alloc&) {
            // Its resident memory is read instead.
        }
        // Both files or neither: one that opened alone, also when building the second path threw,
        // is closed, and sample falls back to the process's anonymous memory.
        if (c->group.usage_fd < 0 || c->group.stat_fd < 0) {
            if (c->group.usage_fd >= 0) close(c->group.usage_fd);
            if (c->group.stat_fd >= 0) close(c->group.stat_fd);
            c->group.usage_fd = c->group.stat_fd = -1;
        }
    }
    std::lock_guard<std::mutex> g(g_mu);
    c->next = g_first;
    if (g_first) g_first->prev = c;
    g_first = c;
    return c;
}

void os_child_mem_forget(os_child_mem_t* c) {
    if (!c) return;
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (c->prev)
            c->prev->next = c->next;
        else
            g_first = c->next;
        if (c->next) c->next->prev = c->prev;
        mem_acct_uncharge(c->acct, c->charged);
        g_total.fetch_sub(c->charged + c->covered, std::memory_order_relaxed);
        g_covered -= c->covered;
    }
    // Sampling reaches a watch through the list under g_mu, so once unlinked its descriptors can
    // be closed outside the lock.
    if (c->group.usage_fd >= 0) close(c->group.usage_fd);
    if (c->group.stat_fd >= 0) close(c->group.stat_fd);
    os_free(c);
}

namespace {

// Charges c's account what c holds beyond its reservation, in place of
// its last charge (g_mu held).
void charge_beyond(os_child_mem_t* c, uint64_t now) {
    // With 100 reserved, a reading of 130 gives beyond 30 and covered 100; a later 80 gives the 30
    // back and leaves covered 80.
    const uint64_t beyond = now > c->reserved ? now - c->reserved : 0;
    if (beyond > c->charged)
        mem_acct_charge_held(c->acct, beyond - c->charged);
    else
        mem_acct_uncharge(c->acct, c->charged - beyond);
    c->charged = beyond;
    const uint64_t covered = now < c->reserved ? now : c->reserved;
    g_covered = g_covered - c->covered + covered;
    c->covered = covered;
}

// Samples c and charges its account (g_mu held); what it holds.
uint64_t recharge(os_child_mem_t* c) {
    const uint64_t now = sample(c);
    charge_beyond(c, now);
    return now;
}

}  // namespace

uint64_t os_child_mem_refresh() {
    std::lock_guard<std::mutex> g(g_mu);
    uint64_t total = 0;
    for (os_child_mem_t* c = g_first; c; c = c->next) total += recharge(c);
    g_total.store(total, std::memory_order_relaxed);
    return total;
}

uint64_t os_child_mem_sample(os_child_mem_t* c) {
    if (!c) return 0;
    std::lock_guard<std::mutex> g(g_mu);
    return recharge(c);
}

void os_child_mem_set_reserved(os_child_mem_t* c, uint64_t reserved) {
    if (!c) return;
    std::lock_guard<std::mutex> g(g_mu);
    // The two parts add up to the last reading, so it is split anew without sampling: 30 + 100
    // with the reservation lowered to 60 becomes 70 + 60.
    const uint64_t held = c->charged + c->covered;  // as last sampled
    c->reserved = reserved;
    charge_beyond(c, held);
}

uint64_t os_child_mem_total() { return g_total.load(std::memory_order_relaxed); }

uint64_t os_child_mem_covered() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_covered;
}

void os_child_mem_of(const mem_acct_t* acct, uint64_t* bytes, uint32_t* children) {
    *bytes = 0;
    *children = 0;
    std::lock_guard<std::mutex> g(g_mu);
    // charged + reserved is the larger of reading and reservation: with 100 reserved, 130 held
    // counts 30 + 100, and 80 held counts 0 + 100.
    for (os_child_mem_t* c = g_first; c; c = c->next)
        if (c->acct == acct) {
            *bytes += c->charged + c->reserved;
            ++*children;
        }
}
