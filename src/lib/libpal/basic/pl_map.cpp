/*
 * Puts maps and sets behind one handle: operations look at the stored type and forward to a hash
 * table or an AVL tree. Maps and sets share the handle struct and the code that builds and
 * releases it, and a set flag from the calling function picks the matching back end. Keyed
 * operations hold the handle's mutex through MapGuard, while counts and walk steps run without it,
 * so a caller can keep one lock across several of them. A walk keeps its place in the caller's
 * record and is over when that record's key is NULL.
 */
#include "libpal/basic/pl_map.h"

#include <cstring>

#include "libpal/basic/pl_alloc.h"

namespace {

// Holds the handle's mutex, when it has one, for a scope.
class MapGuard {
public:
    // The pointer is NULL for a handle made without the lock option and is passed on as it is, so
    // callers need no branch of their own.
    explicit MapGuard(const pl_map_t* m) : mutex_(m->mutex) { mutex_lock(mutex_); }
    ~MapGuard() { mutex_unlock(mutex_); }
    MapGuard(const MapGuard&) = delete;
    MapGuard& operator=(const MapGuard&) = delete;

private:
    os_mutex_t* mutex_;
};

bool is_avl(const pl_map_t* m) { return m->type == PL_MAP_TYPE_AVL; }
dict_t* as_dict(const pl_map_t* m) { return static_cast<dict_t*>(m->backend); }
dict2_t* as_dict2(const pl_map_t* m) { return static_cast<dict2_t*>(m->backend); }
avl_t* as_avl(const pl_map_t* m) { return static_cast<avl_t*>(m->backend); }
avl_set_t* as_avl_set(const pl_map_t* m) { return static_cast<avl_set_t*>(m->backend); }

// The handle does not record whether it is a map or a set, so set must have the value used at
// creation; otherwise the pointer is cast to the wrong back-end type.
void release_backend(int32_t type, void* backend, bool set) {
    if (type == PL_MAP_TYPE_AVL) {
        if (set)
            avl_set_exit(static_cast<avl_set_t*>(backend));
        else
            avl_exit(static_cast<avl_t*>(backend));
    } else {
        if (set)
            dict2_exit(static_cast<dict2_t*>(backend));
        else
            dict_exit(static_cast<dict_t*>(backend));
    }
}

pl_map_t* handle_new(const pl_map_opt_t* opts, bool set) {
    static const pl_map_opt_t zero = {};
    const pl_map_opt_t* o = opts ? opts : &zero;
    int32_t type;
    void* backend;
    switch (o->type) {
    case PL_MAP_TYPE_DEFAULT:
    case PL_MAP_TYPE_HASH:
        // PL_MAP_TYPE_DEFAULT is stored as PL_MAP_TYPE_HASH, so later code has just two types to
        // tell apart.
        type = PL_MAP_TYPE_HASH;
        backend = set ? static_cast<void*>(dict2_new(o)) : static_cast<void*>(dict_new(o));
        break;
    case PL_MAP_TYPE_AVL:
        type = PL_MAP_TYPE_AVL;
        backend = set ? static_cast<void*>(avl_set_new(o)) : static_cast<void*>(avl_new(o));
        break;
    default:
        return nullptr;
    }
    if (!backend) return nullptr;
    auto* m = static_cast<pl_map_t*>(os_malloc0(sizeof(pl_map_t)));
    // The mutex is made last. When it or the handle fails, m ends up NULL and the one clean-up
    // branch below releases the back end that already exists.
    if (m && o->lock) {
        m->mutex = mutex_malloc();
        if (!m->mutex) {
            os_free(m);
            m = nullptr;
        }
    }
    if (!m) {
        release_backend(type, backend, set);
        return nullptr;
    }
    m->type = type;
    m->backend = backend;
    return m;
}

void handle_free(pl_map_t* m, bool set) {
    if (!m) return;
    release_backend(m->type, m->backend, set);
    mutex_free(m->mutex);
    os_free(m);
}

// Copies the back end's current entry into the record; 0 while there is
// one, -1 at the end.
int fill_from_avl(pl_map_iter_t* it, bool set) {
    const avl_iter_t& a = it->cursor.avl;
    it->key = a.key;
    if (set)
        it->count = avl_set_node_count(a.node);
    else
        it->value = a.value;
    // The key alone marks the end, so a map entry whose value is NULL does not stop the walk.
    return it->key ? 0 : -1;
}

int dict_step(pl_map_t* m, pl_map_iter_t* it, bool set) {
    // A negative position means the previous step used up the table. Clearing the record here
    // gives the caller a NULL key instead of the last entry again.
    if (it->cursor.pos < 0) {
        it->key = nullptr;
        it->value = nullptr;
        it->count = 0;
        return -1;
    }
    // The position is read before the call because the call's result overwrites it with the place
    // to resume from. A zeroed record therefore starts at slot 0.
    const int pos = static_cast<int>(it->cursor.pos);
    if (set)
        it->cursor.pos = dict2_iter(as_dict2(m), pos, &it->key, &it->count);
    else
        it->cursor.pos = dict_iter(as_dict(m), pos, &it->key, &it->value);
    return it->key ? 0 : -1;
}

}  // namespace

// ---- Maps ----

pl_map_t* pl_map_new(const pl_map_opt_t* opts) { return handle_new(opts, false); }

pl_map_t* pl_map_new_flags(pl_mode_t mode) {
    pl_map_opt_t o = {};
    o.mode = mode;
    return pl_map_new(&o);
}

void pl_map_free(pl_map_t* m) { handle_free(m, false); }

void pl_map_lock(pl_map_t* m) {
    if (m) mutex_lock(m->mutex);
}

void pl_map_unlock(pl_map_t* m) {
    if (m) mutex_unlock(m->mutex);
}

int pl_map_set(pl_map_t* m, const void* key, const void* value) {
    if (!m) return -1;
    MapGuard g(m);
    // The tree reports through a pointer or flag that is turned into 0 or -1 here; the hash
    // table's own result is returned unchanged.
    if (is_avl(m)) return avl_insert(as_avl(m), key, value) ? 0 : -1;
    return dict_set(as_dict(m), key, value);
}

int pl_map_del(pl_map_t* m, const void* key) {
    if (!m) return -1;
    MapGuard g(m);
    if (is_avl(m)) return avl_del(as_avl(m), key) ? 0 : -1;
    return dict_del(as_dict(m), key);
}

void* pl_map_get_nolock(pl_map_t* m, const void* key) {
    if (!m) return nullptr;
    if (is_avl(m)) return avl_get(as_avl(m), key);
    return dict_get(as_dict(m), key, nullptr);
}

void* pl_map_get(pl_map_t* m, const void* key) {
    if (!m) return nullptr;
    MapGuard g(m);
    // The mutex is not recursive, so the lookup under the guard has to be the variant that takes
    // no lock.
    return pl_map_get_nolock(m, key);
}

void* pl_map_get_def(pl_map_t* m, const void* key, void* def) {
    void* v = pl_map_get(m, key);
    // A key stored with a NULL value cannot be told from an absent one and gives def as well.
    return v ? v : def;
}

uint64_t pl_map_count(pl_map_t* m) {
    if (!m) return 0;
    return is_avl(m) ? avl_count(as_avl(m)) : dict_count(as_dict(m));
}

int pl_map_iter_first(pl_map_t* m, pl_map_iter_t* it, int dir) {
    if (!it) return -1;
    // Zeroing comes before the check of m, so even a NULL map leaves a record with a NULL key and
    // cursor position 0.
    memset(it, 0, sizeof *it);
    if (!m) return -1;
    if (is_avl(m)) {
        avl_iter_first(&it->cursor.avl, as_avl(m), dir);
        return fill_from_avl(it, false);
    }
    return dict_step(m, it, false);
}

int pl_map_iter_next(pl_map_t* m, pl_map_iter_t* it) {
    if (!m || !it) return -1;
    if (is_avl(m)) {
        avl_iter_next(&it->cursor.avl);
        return fill_from_avl(it, false);
    }
    return dict_step(m, it, false);
}

int pl_map_foreach(pl_map_t* m, pl_map_foreach_fn fn, void* user) {
    if (!m || !fn) return 0;
    // The walk functions do not lock, so this guard covers the whole loop, including the calls of
    // fn.
    MapGuard g(m);
    pl_map_iter_t it;
    for (int r = pl_map_iter_first(m, &it, 0); r == 0; r = pl_map_iter_next(m, &it)) fn(user, it.key, it.value);
    return 0;
}

int pl_map_get_at(pl_map_t* m, uint64_t n, void** key_out, void** value_out) {
    pl_map_iter_t it;
    uint64_t i = 0;
    // Walks from the first entry on each call, so the cost grows with n: n = 2 passes entries 0
    // and 1 and returns the third. On -1 the output pointers are not written.
    for (int r = pl_map_iter_first(m, &it, 0); r == 0; r = pl_map_iter_next(m, &it), i++) {
        if (i != n) continue;
        if (key_out) *key_out = it.key;
        if (value_out) *value_out = it.value;
        return 0;
    }
    return -1;
}

// ---- Sets ----

pl_set_t* pl_set_new(const pl_map_opt_t* opts) { return handle_new(opts, true); }

pl_set_t* pl_set_new_flags(pl_mode_t mode) {
    pl_map_opt_t o = {};
    o.mode = mode;
    return pl_set_new(&o);
}

void pl_set_free(pl_set_t* s) { handle_free(s, true); }

// pl_set_t is the same struct as pl_map_t, so the map's lock functions serve sets unchanged.
void pl_set_lock(pl_set_t* s) { pl_map_lock(s); }

void pl_set_unlock(pl_set_t* s) { pl_map_unlock(s); }

void* pl_set_add_get(pl_set_t* s, const void* key) {
    if (!s) return nullptr;
    MapGuard g(s);
    if (is_avl(s)) return avl_set_add_get(as_avl_set(s), key);
    return dict2_add_get(as_dict2(s), key);
}

int pl_set_add(pl_set_t* s, const void* key) {
    if (!s) return -1;
    MapGuard g(s);
    if (is_avl(s)) return avl_set_add(as_avl_set(s), key) ? 0 : -1;
    return dict2_add(as_dict2(s), key);
}

int pl_set_del(pl_set_t* s, const void* key) {
    if (!s) return -1;
    MapGuard g(s);
    if (is_avl(s)) return avl_set_del(as_avl_set(s), key) ? 0 : -1;
    return dict2_del(as_dict2(s), key);
}

int pl_set_dec(pl_set_t* s, const void* key) {
    if (!s) return -1;
    MapGuard g(s);
    if (is_avl(s)) return avl_set_dec(as_avl_set(s), key) ? 0 : -1;
    return dict2_dec(as_dict2(s), key);
}

void* pl_set_get(pl_set_t* s, const void* key) {
    if (!s) return nullptr;
    MapGuard g(s);
    if (is_avl(s)) return avl_set_get(as_avl_set(s), key);
    return dict2_get(as_dict2(s), key);
}

// Takes the lock through pl_set_get, so it must not be called while the same thread holds
// pl_set_lock.
int pl_set_exist(pl_set_t* s, const void* key) { return pl_set_get(s, key) ? 1 : 0; }

uint64_t pl_set_count(pl_set_t* s) {
    if (!s) return 0;
    return is_avl(s) ? avl_set_count(as_avl_set(s)) : dict2_count(as_dict2(s));
}

int pl_set_iter_first(pl_set_t* s, pl_map_iter_t* it, int dir) {
    if (!it) return -1;
    memset(it, 0, sizeof *it);
    if (!s) return -1;
    if (is_avl(s)) {
        avl_set_iter_first(&it->cursor.avl, as_avl_set(s), dir);
        // With set true the record receives the node's addition count, and value keeps the NULL
        // from the zeroing above.
        return fill_from_avl(it, true);
    }
    return dict_step(s, it, true);
}

int pl_set_iter_next(pl_set_t* s, pl_map_iter_t* it) {
    if (!s || !it) return -1;
    if (is_avl(s)) {
        avl_set_iter_next(&it->cursor.avl);
        return fill_from_avl(it, true);
    }
    return dict_step(s, it, true);
}
