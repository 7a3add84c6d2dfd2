// Children whose memory counts to an account: an image's helper process
// holds memory for the user whose open started it. A watcher samples each
// child (os_child_mem_refresh): its own memory control group's usage when
// it has one, else its resident anonymous memory; and charges that to the
// account (mem_acct_charge_held) in place of what it charged at the last
// look, so that the user's bound and the daemon's figure take it in.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct mem_acct_t;
struct os_child_mem_t;

// Watches pid for acct (NULL: nobody's, counted in the process's figure
// only). group_dir: the directory of the child's own memory control group
// (v1 or v2, as v2 says), NULL when it has none. Charges nothing until the
// first refresh. NULL when memory runs out.
os_child_mem_t* os_child_mem_watch(pid_t pid, mem_acct_t* acct, const char* group_dir, int v2);
// Stops watching (NULL: nothing): what it charged goes back.
void os_child_mem_forget(os_child_mem_t* c);
// Samples every child watched and charges each one's account; the sum.
uint64_t os_child_mem_refresh();
// Samples one child and charges its account: what it holds now.
uint64_t os_child_mem_sample(os_child_mem_t* c);
// At the last refresh: every child's memory, and the memory and number of
// the children watched for acct.
uint64_t os_child_mem_total();
void os_child_mem_of(const mem_acct_t* acct, uint64_t* bytes, uint32_t* children);
