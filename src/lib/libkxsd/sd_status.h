// Who holds the daemon's memory, as the administrator sees it (the shell's
// "show users", the web console's "status" route): for the daemon, the
// figure its limit judges (the larger of the kernel's figure and the
// allocator's count, sd_mem.h), both of them, what the users' accounts hold
// together and the rest (the daemon's own work and the administrator's
// sessions), what the kernel counts past the count once the daemon gave
// back what it could (memory held by no account), its limit with where it
// comes from, and the marks; for each user's account that has sessions or
// image children, or holds what its line shows (a tenth of a MiB), what it
// holds (and of it, what lies outside the allocator: thread stacks,
// mappings, image children), its bound (none for a name whose sessions are
// all the administrator's, root's or the configuration owner's on this
// machine, whose work counts to no account), its sessions (the kept ones
// among them), their threads and its image children with their memory.
//
// The names are a client's (the user she logged in as): they are shown in
// their inert form (str_escape_ctl), as the session dump shows them, so
// that none drives the terminal that shows it or passes for a line of its
// own; in JSON that form is JSON-escaped once more.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/memory/mem_acct.h"

struct sd_status_user {
    char name[MEM_ACCT_NAME_MAX];
    uint64_t held;          // the account's bytes (mem_acct_held), charges included
    uint64_t outside;       // of them, outside the allocator (mem_acct_outside)
    uint64_t bound;         // 0: none (no bound, or the administrator's sessions)
    uint32_t sessions;      // its sessions, kept ones included (ctx_acct_use)
    uint32_t kept;
    uint32_t threads;
    uint32_t children;      // its image children watched (os_child_mem_of)
    uint64_t children_mem;  // their memory at the last look
};

struct sd_status_t {
    uint64_t figure;     // what the limit judges (mem_acct_figure, looked at afresh)
    uint64_t kernel;     // the kernel's figure (mem_acct_kernel; 0: none read)
    uint64_t allocator;  // the allocator's count with the charges (mem_acct_total)
    const char* counter;  // how blocks are counted (mem_acct_counter)
    uint64_t users;      // what the listed accounts hold together
    uint64_t own;        // the count less that: the daemon's own work and the administrator's sessions
    uint64_t unheld;     // the kernel's figure less the count, after a give-back (sd_mem_unheld)
    uint64_t limit;      // 0: none
    char source[320];    // where the limit comes from (sd_mem_limit_source)
    uint64_t high_mark;  // confined users' new work stops (sd_mem_high_mark)
    uint64_t ceiling;    // confined users' allocations stop (mem_acct_ceiling)
    sd_status_user* users_list;  // os_malloc; the most held first
    uint32_t count;
};

// The figures now, every account that holds memory or has a session or
// an image child listed: 0, or -1 when memory runs out (nothing held).
// sd_status_free gives back what it took.
int sd_status_take(sd_status_t* st);
void sd_status_free(sd_status_t* st);

// The status as lines (os_malloc; NULL when memory runs out):
//   memory: figure=...MiB kernel=...MiB allocator=...MiB users=...MiB own=...MiB unheld=...MiB
//   memory: limit=...MiB source=[...] high_mark=...MiB ceiling=...MiB
//   user=[name] held=...MiB outside=...MiB bound=...MiB sessions=N kept=N threads=N children=N children_mem=...MiB
// one line per account ("no user's work holds memory" when none), sizes
// in MiB with one decimal, "none" for a limit or a bound not set.
char* sd_status_text(const sd_status_t* st);
// The same as one JSON object (os_malloc; NULL when memory runs out):
// {"daemon":{"figure","kernel","allocator","counter","users","own","unheld",
// "limit","limit_source","high_mark","ceiling"},"users":[{"name","held","outside",
// "bound","sessions","kept","threads","children","children_mem"},...]},
// sizes in bytes (0: none).
char* sd_status_json(const sd_status_t* st);

// Taken and written at once: the show item and the web console's route.
// NULL when memory runs out.
char* sd_status_show();
char* sd_status_show_json();
