// Unlinks a node from a list that must hold one, and verifies a ring by following next while
// comparing each prev with the node just left; damage comes back as nullptr or, given a where
// text, goes through corrupt to a fatal stop.
#define LOG_TAG "pal"
#include "libpal/basic/pl_list.h"

#include "liblog/liblog.h"
#include "libpal/basic/pl_err.h"

namespace {

// Reports a broken prev link and stops the process as a failed assertion does.
[[noreturn]] void corrupt(const char* where, const list_node_t* node, uint32_t count,
                          const list_node_t* start) {
    log_error("%s: prev corrupt in node %p (%u) of %p\n", where, static_cast<const void*>(node), count,
              static_cast<const void*>(start));
    os_assert_fatal();
}

}  // namespace

void list_del_from(list_head_t* h, list_node_t* n) {
    PL_ASSERT(!list_empty(h));
    list_del(n);
}

list_node_t* list_check_node(list_node_t* n, const char* where) {
    list_node_t* p = n;
    uint32_t count = 1;
    for (list_node_t* m = n->next; m != n; m = m->next, count++) {
        if (m->prev != p) {
            if (!where) return nullptr;
            corrupt(where, m, count, n);
        }
        p = m;
    }
    // The loop stops on reaching n again without checking it, so n's own prev is compared here and
    // reported as position 0.
    if (n->prev != p) {
        if (!where) return nullptr;
        corrupt(where, n, 0, n);
    }
    return n;
}

list_head_t* list_check(list_head_t* h, const char* where) { return list_check_node(h, where); }
