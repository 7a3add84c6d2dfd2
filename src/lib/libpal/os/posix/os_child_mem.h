// Children whose memory counts to an account: an image's helper process
// holds memory for the user whose open started it. A watcher samples each
// child (os_child_mem_refresh): its own memory control group's usage when
// it has one, else its resident anonymous memory; and charges that to the
// account (mem_acct_charge_held) in place of what it charged at the last
// look, so that the user's bound and the daemon's figure take it in.
//
// A child may have had room reserved for it before it started (its bound,
// charged to the account by whoever granted it): the watch then charges
// only what the child holds beyond that reservation, so that the child
// counts once, as the larger of the two. What the children hold of their
// reservations (os_child_mem_covered) tells the reservations' unused part
// from the memory the kernel counts.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct mem_acct_t;
struct os_child_mem_t;

// Watches pid for acct (NULL: nobody's, counted in the process's figure
// only). group_dir: the directory of the child's own memory control group
// (v1 or v2, as v2 says), NULL when it has none. reserved: bytes charged to
// acct for the child already (its room; 0: none), beyond which the watch
// charges what it holds. Charges nothing until the first refresh. NULL
// when memory runs out.
os_child_mem_t* os_child_mem_watch(pid_t pid, mem_acct_t* acct, const char* group_dir, int v2, uint64_t reserved);
// The child's reservation is now reserved bytes (its bound was lowered;
// the caller gives the rest back): the watch charges beyond that from now.
void os_child_mem_set_reserved(os_child_mem_t* c, uint64_t reserved);
// Stops watching (NULL: nothing): what it charged goes back.
void os_child_mem_forget(os_child_mem_t* c);
// Samples every child watched and charges each one's account; the sum.
uint64_t os_child_mem_refresh();
// Samples one child and charges its account: what it holds now.
uint64_t os_child_mem_sample(os_child_mem_t* c);
// At the last refresh: every child's memory, and the memory and number of
// the children watched for acct (each counted as what it holds or its
// reservation, the larger).
uint64_t os_child_mem_total();
void os_child_mem_of(const mem_acct_t* acct, uint64_t* bytes, uint32_t* children);
// What the children hold of their reservations (each the smaller of the
// two), as last sampled.
uint64_t os_child_mem_covered();
