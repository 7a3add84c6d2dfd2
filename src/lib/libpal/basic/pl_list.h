// Intrusive circular doubly linked lists. Records embed one list_node_t per
// list they can be on; the operations that hand out records take the byte
// offset of the node inside the record (offsetof(record, member)).
#pragma once

#include <cstddef>
#include <cstdint>

struct list_node_t {
    list_node_t* next;  // following node (the head after the last node)
    list_node_t* prev;  // preceding node (the head before the first node)
};

// A head is a node that belongs to no record; an empty list is a head
// linked to itself both ways.
typedef list_node_t list_head_t;

inline void list_head_init(list_head_t* h) { h->next = h->prev = h; }

inline int list_empty(const list_head_t* h) { return h->next == h ? 1 : 0; }

// Links n right after node p (h names the list and is not used).
inline void list_add_after(list_head_t* /*h*/, list_node_t* p, list_node_t* n) {
    n->next = p->next;
    n->prev = p;
    p->next->prev = n;
    p->next = n;
}

// Links n right before node p.
inline void list_add_before(list_head_t* /*h*/, list_node_t* p, list_node_t* n) {
    n->prev = p->prev;
    n->next = p;
    p->prev->next = n;
    p->prev = n;
}

// New first node.
inline void list_add(list_head_t* h, list_node_t* n) { list_add_after(h, h, n); }

// New last node.
inline void list_add_tail(list_head_t* h, list_node_t* n) { list_add_before(h, h, n); }

// Joins n's neighbours; n's own links are left as they were.
inline void list_del(list_node_t* n) {
    n->next->prev = n->prev;
    n->prev->next = n->next;
}

inline void list_del_init(list_node_t* n) {
    list_del(n);
    n->next = n->prev = n;
}

// Unlinks n from a list that must not be empty (the process stops when it is).
void list_del_from(list_head_t* h, list_node_t* n);

// nn takes old's place between old's neighbours; old is not changed.
inline void list_replace(list_node_t* old, list_node_t* nn) {
    nn->next = old->next;
    nn->prev = old->prev;
    nn->next->prev = nn;
    nn->prev->next = nn;
}

inline void* list_entry_of(const list_node_t* n, size_t off) {
    return const_cast<char*>(reinterpret_cast<const char*>(n)) - off;
}

inline list_node_t* list_node_of(const void* r, size_t off) {
    return reinterpret_cast<list_node_t*>(const_cast<char*>(static_cast<const char*>(r)) + off);
}

// NULL when n is the head h, else the record of n: the step of a walk, given
// the current record's next (or prev) node.
inline void* list_entry_or_null(const list_head_t* h, const list_node_t* n, size_t off) {
    return n == h ? nullptr : list_entry_of(n, off);
}

// Record of the first / last node, NULL when the list is empty.
inline void* list_top(const list_head_t* h, size_t off) { return list_entry_or_null(h, h->next, off); }
inline void* list_tail(const list_head_t* h, size_t off) { return list_entry_or_null(h, h->prev, off); }

// Unlinks the first node (its links are not reset) and returns its record,
// or NULL when the list is empty.
inline void* list_pop(list_head_t* h, size_t off) {
    if (list_empty(h)) return nullptr;
    list_node_t* n = h->next;
    list_del(n);
    return list_entry_of(n, off);
}

// Moves every node of from, in order, behind the last node of to; from is
// left empty.
inline void list_append_list(list_head_t* to, list_head_t* from) {
    if (list_empty(from)) return;
    list_node_t* first = from->next;
    list_node_t* last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
    to->prev = last;
    list_head_init(from);
}

// Moves every node of from, in order, in front of the first node of to; from
// is left empty.
inline void list_prepend_list(list_head_t* to, list_head_t* from) {
    if (list_empty(from)) return;
    list_node_t* first = from->next;
    list_node_t* last = from->prev;
    last->next = to->next;
    to->next->prev = last;
    first->prev = to;
    to->next = first;
    list_head_init(from);
}

// Walks the list from n and checks every prev link. Returns n when the list
// is sound. On damage: NULL when where is NULL; otherwise logs where and the
// damaged node and stops the process.
list_node_t* list_check_node(list_node_t* n, const char* where);

// list_check_node on the head.
list_head_t* list_check(list_head_t* h, const char* where);
