// Keeps keys in height-balanced trees, one set of templates serving both the map and the counting
// set. Insert and delete recurse through links, the addresses of the slots that point at a
// subtree, so a rotation can replace the subtree's top in place. On the way back up each level
// reports whether its height changed, and avl_rebalance is called only while it did. Walks keep
// unvisited ancestors in the caller's iterator, so the tree must not be changed between steps.
#define LOG_TAG "pal"
#include "libpal/basic/avl.h"

#include <cstring>
#include <type_traits>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"

namespace {

// The map tree and the set tree share their node handling; the set tree
// keeps a count in the value word and releases its keys in its callers.
template <class T>
constexpr bool is_set_tree = std::is_same_v<T, avl_set_t>;

// The count is stored in the pointer's own bits, not behind it, so a set node's value must never
// be dereferenced or freed.
uint32_t node_cnt(const avl_node_t* n) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(n->value)); }
void set_node_cnt(avl_node_t* n, uint32_t c) { n->value = reinterpret_cast<void*>(static_cast<uintptr_t>(c)); }

// The searched key is the first argument of cmp: a negative sign leads to child[0], a positive one
// to child[1]. Swapping the arguments would mirror the search.
template <class T>
int key_side(const T* t, const void* key, const avl_node_t* n) {
    return cmp_sign(t->cmp(key, n->key));
}

// A pool copy of a text, or the pointer itself without the copy bit. NULL
// stays NULL. false when the copy cannot be made.
bool pool_copy(mem_alloc_mgr_t* pool, bool copy, const void* s, void** out) {
    if (!copy || !s) {
        *out = const_cast<void*>(s);
        return true;
    }
    *out = mem_pool_mgr_strdup(pool, static_cast<const char*>(s));
    return *out != nullptr;
}

// The copied flag must match the one given to pool_copy; otherwise a pointer owned by the caller
// would be handed to the pool.
void pool_release(mem_alloc_mgr_t* pool, bool copied, void* p) {
    if (copied && p) mem_pool_mgr_free(pool, p);
}

// The first matching mode bit wins: a pool copy goes back to the pool even if PL_MODE_FREE_VAL is
// set too. With none of the bits the value stays the caller's.
void avl_free_value(avl_t* t, void* value) {
    if (!value) return;
    if (t->mode & PL_MODE_COPY_VAL)
        mem_pool_mgr_free(t->hpool, value);
    else if (t->mode & PL_MODE_FREE_VAL)
        os_free(value);
    else if ((t->mode & PL_MODE_FREE_VAL_FN) && t->value_free_fn)
        t->value_free_fn(t->value_free_ctx, value);
}

// Zeroed memory is already a valid leaf: no children, balance 0 and, in a set tree, a count of 0.
template <class T>
avl_node_t* mkNode(T* t) {
    auto* node = static_cast<avl_node_t*>(mem_slab_mgr_alloc0(t->hslab));
    PL_CHK_ASSERT(node != NULL, nullptr);
    return node;
}

template <class T>
avl_node_t* avl_find_node(T* t, avl_node_t* node, const void* key) {
    while (node) {
        int side = key_side(t, key, node);
        if (side == 0) return node;
        node = node->child[side > 0];
    }
    return nullptr;
}

// A fresh node for the key (and value): nullptr, the tree unchanged, when
// the node or a copy cannot be made.
template <class T>
avl_node_t* make_leaf(T* t, const void* key, const void* value) {
    avl_node_t* node = mkNode(t);
    if (!node) return nullptr;
    const bool copy_key = t->mode & PL_MODE_COPY_KEY;
    if (!pool_copy(t->hpool, copy_key, key, &node->key)) {
        log_error("key copy failed\n");
        mem_slab_mgr_free(t->hslab, node);
        return nullptr;
    }
    // A set node keeps its zero value word here; avl_set_add_get raises it to 1 once the node is
    // linked.
    if constexpr (!is_set_tree<T>) {
        if (!pool_copy(t->hpool, t->mode & PL_MODE_COPY_VAL, value, &node->value)) {
            log_error("value copy failed\n");
            pool_release(t->hpool, copy_key, node->key);
            mem_slab_mgr_free(t->hslab, node);
            return nullptr;
        }
    } else {
        (void)value;
    }
    return node;
}

// Map tree: the equal key's node takes the new key and value. Both copies
// are made first, so a failed copy leaves the node as it was.
void update_node(avl_t* t, avl_node_t* node, const void* key, const void* value) {
    const bool copy_key = t->mode & PL_MODE_COPY_KEY;
    const bool copy_val = t->mode & PL_MODE_COPY_VAL;
    void* nk = nullptr;
    void* nv = nullptr;
    if (!pool_copy(t->hpool, copy_key, key, &nk)) {
        log_error("key copy failed\n");
        return;
    }
    if (!pool_copy(t->hpool, copy_val, value, &nv)) {
        log_error("value copy failed\n");
        pool_release(t->hpool, copy_key, nk);
        return;
    }
    // The old key is released only after both copies exist, so key or value may point at the
    // node's own stored strings.
    pool_release(t->hpool, copy_key, node->key);
    node->key = nk;
    // The same pointer set again stays with the node.
    if (copy_val || node->value != value) avl_free_value(t, node->value);
    node->value = nv;
}

// Returns 1 when the subtree at link grew one level. *out receives the
// key's node (found or new), NULL when none could be made.
template <class T>
int avl_insert_node(T* t, avl_node_t** link, const void* key, const void* value, avl_node_t** out) {
    avl_node_t* node = *link;
    if (!node) {
        node = make_leaf(t, key, value);
        *out = node;
        // Returning 0 tells the levels above that nothing grew, so a failed allocation causes no
        // rebalancing.
        if (!node) return 0;
        *link = node;
        t->count++;
        return 1;
    }
    int side = key_side(t, key, node);
    if (side == 0) {
        if constexpr (!is_set_tree<T>) update_node(t, node, key, value);
        *out = node;
        return 0;
    }
    // A nonzero balance after growth means this subtree grew too. A node at 0 whose right side
    // grows becomes +1 and reports 1; one at -1 becomes 0 and absorbs the growth.
    if (avl_insert_node(t, &node->child[side > 0], key, value, out)) return avl_rebalance(link, side) != 0;
    return 0;
}

// Takes the last node along child[dir] out of the subtree at link; returns 1
// when the subtree became one level lower.
int avl_remove_extreme(avl_node_t** link, int dir, avl_node_t** out) {
    avl_node_t* node = *link;
    // Nothing lies further along dir, so this is the extreme node. Its other child, possibly NULL,
    // moves up into its slot.
    if (!node->child[dir]) {
        *out = node;
        *link = node->child[1 - dir];
        return 1;
    }
    if (!avl_remove_extreme(&node->child[dir], dir, out)) return 0;
    // A side that lost a level is treated as the opposite side having gained one, hence the
    // reversed sign. Here a resulting balance of 0 means the subtree became lower; +1 or -1 means
    // its height held.
    return avl_rebalance(link, dir == 0 ? 1 : -1) == 0;
}

// Returns 1 when the subtree at link became one level lower; *out receives
// the removed node. The map tree releases the key and value here; the set
// tree's callers do it.
template <class T>
int avl_delete_node(T* t, avl_node_t** link, const void* key, avl_node_t** out) {
    avl_node_t* node = *link;
    if (!node) return 0;
    int side = key_side(t, key, node);
    if (side != 0) {
        // If the left side (side -1) shrank, the call passes +1, as though the right had grown.
        if (avl_delete_node(t, &node->child[side > 0], key, out)) return avl_rebalance(link, -side) == 0;
        return 0;
    }
    *out = node;
    // From here on key is not read again, so the caller may pass the node's own stored key even
    // though it is released now.
    if constexpr (!is_set_tree<T>) {
        pool_release(t->hpool, t->mode & PL_MODE_COPY_KEY, node->key);
        node->key = nullptr;
        avl_free_value(t, node->value);
        node->value = nullptr;
        t->count--;
    }
    // With at most one child, that child or NULL takes the slot, which always lowers the subtree
    // by one level.
    if (!node->child[0] || !node->child[1]) {
        *link = node->child[0] ? node->child[0] : node->child[1];
        return 1;
    }
    // Two children: the in-order neighbour from the heavier side takes the
    // node's place, so no rotation is needed here.
    const int from = node->balance > 0 ? 1 : 0;
    avl_node_t* nb = nullptr;
    // From the right subtree this takes the leftmost node, from the left one the rightmost; either
    // keeps the key order when put in the node's place.
    const int lowered = avl_remove_extreme(&node->child[from], 1 - from, &nb);
    // The children are read only after the removal, which may have changed node->child[from]. If
    // nb was that child itself, copying earlier would make nb its own child.
    nb->child[0] = node->child[0];
    nb->child[1] = node->child[1];
    nb->balance = node->balance;
    *link = nb;
    if (!lowered) return 0;
    // The side that gave up nb lost a level. At +1 the right side shrinks and the balance becomes
    // 0, so the subtree is lower; at 0 the left side shrinks and it becomes +1, so the height
    // holds.
    nb->balance += from == 1 ? -1 : 1;
    return nb->balance == 0;
}

void iter_push(avl_iter_t* it, avl_node_t* n) {
    // A height-balanced tree 100 levels high needs more than 2^64 nodes, so the stack cannot fill
    // while the balances hold.
    PL_ASSERT(it->depth < AVL_ITER_STACK_MAX);
    it->stack[it->depth++] = n;
}

// Descends from n along child[dir], stacking every node but the last, which
// becomes current.
void iter_descend(avl_iter_t* it, avl_node_t* n) {
    while (n->child[it->dir]) {
        iter_push(it, n);
        n = n->child[it->dir];
    }
    it->node = n;
}

void iter_fill(avl_iter_t* it, bool set) {
    it->key = it->node ? it->node->key : nullptr;
    // A set node's value word is a count, so the iterator shows NULL; avl_set_node_count on
    // it->node reads the count.
    it->value = (it->node && !set) ? it->node->value : nullptr;
}

void iter_first(avl_iter_t* it, avl_node_t* root, int dir, bool set) {
    memset(it, 0, sizeof *it);
    it->dir = dir ? 1 : 0;
    if (root) iter_descend(it, root);
    iter_fill(it, set);
}

void iter_next(avl_iter_t* it, bool set) {
    avl_node_t* n = it->node;
    if (!n) return;
    // The next node is the first one of the subtree on the far side, or else the nearest stacked
    // ancestor. For root 2 with children 1 and 3, an ascending walk stacks 2 and starts at 1, pops
    // 2, then descends to 3. The current node must still exist when the step is made.
    if (n->child[1 - it->dir])
        iter_descend(it, n->child[1 - it->dir]);
    else
        it->node = it->depth > 0 ? it->stack[--it->depth] : nullptr;
    iter_fill(it, set);
}

template <class T>
void release_nodes(T* t, avl_node_t* n) {
    if (!n) return;
    // Both subtrees go first because the node holds the only links to them.
    release_nodes(t, n->child[0]);
    release_nodes(t, n->child[1]);
    mem_slab_mgr_free(t->hslab, n);
}

template <class T>
void tree_exit(T* t) {
    // Nodes return to the slab before it ends, and key copies go with the pool as a whole. The
    // tree comes last because it holds both manager pointers.
    release_nodes(t, t->root);
    mem_slab_mgr_exit(t->hslab);
    mem_pool_mgr_exit(t->hpool);
    os_free(t);
}

template <class T>
T* tree_new(const pl_map_opt_t* opts) {
    static const pl_map_opt_t zero = {};
    const pl_map_opt_t* o = opts ? opts : &zero;
    auto* avl = static_cast<T*>(os_malloc0(sizeof(T)));
    PL_CHK_ASSERT(avl != NULL, nullptr);
    avl->mode = o->mode;
    avl->cmp = o->cmp_fn ? o->cmp_fn : cmp_key_get_proc(o->mode, nullptr);
    if constexpr (!is_set_tree<T>) {
        avl->value_free_fn = o->value_free_fn;
        avl->value_free_ctx = o->value_free_ctx;
    }
    avl->hslab = mem_slab_mgr_init(o->slab_kind, o->allocator, sizeof(avl_node_t));
    // Each failure undoes just what was made before it, so a caller gets either a complete tree or
    // NULL.
    if (!(avl->hslab != NULL)) {
        pl_chk_assert_log(__FILE__, __LINE__, __func__, "avl->hslab != NULL");
        os_free(avl);
        return nullptr;
    }
    avl->hpool = mem_pool_mgr_init(o->pool_kind, o->allocator);
    if (!(avl->hpool != NULL)) {
        pl_chk_assert_log(__FILE__, __LINE__, __func__, "avl->hpool != NULL");
        mem_slab_mgr_exit(avl->hslab);
        os_free(avl);
        return nullptr;
    }
    return avl;
}

// Height of the subtree, or -1 when a balance is wrong somewhere in it.
int checked_height(avl_node_t* n, uint64_t* nodes) {
    if (!n) return 0;
    (*nodes)++;
    int l = checked_height(n->child[0], nodes);
    if (l < 0) return -1;
    int r = checked_height(n->child[1], nodes);
    if (r < 0) return -1;
    // The stored balance is compared with heights measured afresh from the leaves, an empty
    // subtree counting as 0. The -1 result passes up through all levels.
    if (n->balance != r - l || n->balance < -1 || n->balance > 1) return -1;
    return (l > r ? l : r) + 1;
}

template <class T>
int tree_check(T* t) {
    if (!t) return 0;
    uint64_t nodes = 0;
    if (checked_height(t->root, &nodes) < 0 || nodes != t->count) return 0;
    avl_iter_t it;
    // Only keys are compared, so the set form of the walk serves the map tree as well.
    iter_first(&it, t->root, 0, true);
    const void* prev = nullptr;
    bool have_prev = false;
    for (; it.node; iter_next(&it, true)) {
        // Equality fails as well, which catches duplicate keys.
        if (have_prev && t->cmp(prev, it.node->key) >= 0) return 0;
        prev = it.node->key;
        have_prev = true;
    }
    return 1;
}

}  // namespace

// Works for insert and delete alike, since only the height difference matters. Callers read the
// result differently: after an insert nonzero means the subtree grew, after a delete 0 means it
// shrank.
int avl_rebalance(avl_node_t** link, int a) {
    avl_node_t* node = *link;
    const int b = node->balance;
    // The grown side was not the heavier one, so no rotation is needed: 0 becomes a, and -a
    // becomes 0.
    if (b != a) {
        node->balance = b + a;
        return node->balance;
    }
    const int heavy = a > 0 ? 1 : 0;
    const int inner = 1 - heavy;
    avl_node_t* h = node->child[heavy];
    const int c = h->balance;
    // Single rotation: h rises and node takes over its inner subtree. With c equal to a both
    // balances become 0. With c at 0, which only a delete brings about, h ends at -a and node at
    // a, and the height stays as it was.
    if (c != -a) {
        node->child[heavy] = h->child[inner];
        h->child[inner] = node;
        h->balance = c - a;
        node->balance = a - c;
        *link = h;
        return h->balance;
    }
    // The heavy child leans inwards, so a single rotation would only move the excess to the other
    // side. Its inner child g rises above both instead, and they share g's subtrees.
    avl_node_t* g = h->child[inner];
    const int gb = g->balance;
    h->child[inner] = g->child[heavy];
    node->child[heavy] = g->child[inner];
    g->child[heavy] = h;
    g->child[inner] = node;
    // For a = +1 and g at +1, node receives g's shorter left subtree and ends at -1, while h ends
    // at 0. If g was at 0, both end at 0.
    node->balance = gb == a ? -a : 0;
    h->balance = gb == -a ? a : 0;
    g->balance = 0;
    *link = g;
    return 0;
}

// ---- Map tree ----

avl_t* avl_new(const pl_map_opt_t* opts) { return tree_new<avl_t>(opts); }

int avl_insert(avl_t* t, const void* key, const void* value) {
    if (!t) return 0;
    const uint64_t before = t->count;
    avl_node_t* node = nullptr;
    avl_insert_node(t, &t->root, key, value, &node);
    // The count is compared because node is also set when an existing key was merely updated.
    return t->count != before ? 1 : 0;
}

avl_node_t* avl_find(avl_t* t, const void* key) { return t ? avl_find_node(t, t->root, key) : nullptr; }

void* avl_get(avl_t* t, const void* key) {
    avl_node_t* n = avl_find(t, key);
    // NULL may mean a missing key or a stored NULL value; avl_find tells them apart.
    return n ? n->value : nullptr;
}

int avl_del(avl_t* t, const void* key) {
    if (!t) return 0;
    avl_node_t* node = nullptr;
    avl_delete_node(t, &t->root, key, &node);
    if (!node) return 0;
    // avl_delete_node only unlinks the node and releases its contents; its memory is returned
    // here.
    mem_slab_mgr_free(t->hslab, node);
    return 1;
}

uint64_t avl_count(const avl_t* t) { return t ? t->count : 0; }

void avl_iter_first(avl_iter_t* it, avl_t* t, int dir) { iter_first(it, t ? t->root : nullptr, dir, false); }

void avl_iter_next(avl_iter_t* it) { iter_next(it, false); }

void avl_exit(avl_t* t) {
    if (!t) return;
    avl_iter_t it;
    // Values may belong to os_free or a callback rather than the pool, so they are released one by
    // one while the nodes still exist to be walked.
    for (iter_first(&it, t->root, 0, false); it.node; iter_next(&it, false)) {
        avl_free_value(t, it.node->value);
        it.node->value = nullptr;
    }
    tree_exit(t);
}

int avl_check(avl_t* t) { return tree_check(t); }

// ---- Set tree ----

avl_set_t* avl_set_new(const pl_map_opt_t* opts) { return tree_new<avl_set_t>(opts); }

void* avl_set_add_get(avl_set_t* s, const void* key) {
    if (!s || !key) return nullptr;
    avl_node_t* node = nullptr;
    avl_insert_node(s, &s->root, key, nullptr, &node);
    if (!node) return nullptr;
    // A new node goes from 0 to 1, a known key one higher. The key stored by the first add stays,
    // whatever equal key is passed later.
    set_node_cnt(node, node_cnt(node) + 1);
    return node->key;
}

int avl_set_add(avl_set_t* s, const void* key) { return avl_set_add_get(s, key) ? 1 : 0; }

avl_node_t* avl_set_find(avl_set_t* s, const void* key) {
    return (s && key) ? avl_find_node(s, s->root, key) : nullptr;
}

void* avl_set_get(avl_set_t* s, const void* key) {
    avl_node_t* n = avl_set_find(s, key);
    return n ? n->key : nullptr;
}

int avl_set_del(avl_set_t* s, const void* key) {
    // This lookup guarantees that the deletion below sets node, which is then used without a
    // check.
    if (!avl_set_find(s, key)) return 0;
    avl_node_t* node = nullptr;
    avl_delete_node(s, &s->root, key, &node);
    // The key copy is released only after the search, which compares against it and may have been
    // given that very pointer.
    pool_release(s->hpool, s->mode & PL_MODE_COPY_KEY, node->key);
    mem_slab_mgr_free(s->hslab, node);
    s->count--;
    return 1;
}

int avl_set_dec(avl_set_t* s, const void* key) {
    avl_node_t* n = avl_set_find(s, key);
    if (!n) return 0;
    // A count of 3 drops to 2 and the node stays; at 1 the whole node is removed.
    if (node_cnt(n) != 1) {
        set_node_cnt(n, node_cnt(n) - 1);
        return 1;
    }
    return avl_set_del(s, key);
}

uint64_t avl_set_count(const avl_set_t* s) { return s ? s->count : 0; }

uint32_t avl_set_node_count(const avl_node_t* n) { return n ? node_cnt(n) : 0; }

void avl_set_iter_first(avl_iter_t* it, avl_set_t* s, int dir) { iter_first(it, s ? s->root : nullptr, dir, true); }

void avl_set_iter_next(avl_iter_t* it) { iter_next(it, true); }

void avl_set_exit(avl_set_t* s) {
    if (!s) return;
    tree_exit(s);
}

int avl_set_check(avl_set_t* s) { return tree_check(s); }
