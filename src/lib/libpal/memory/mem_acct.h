// The memory each user's work holds, counted where it is allocated.
//
// An account (one a user) owns every block that a thread bound to it
// (mem_acct_bind) allocates, whether our code or a library the thread calls
// asks for it (libewf, libvmdk, json-c, OpenSSL, the C++ containers), until
// the block is freed, by whichever thread. A thread that os_thread_init
// starts works for the account its creator worked for, so a session's jobs,
// readers and clients count as the session's user's without any site
// remembering to charge them.
//
// An account with a bound refuses a block that would take it past the
// bound: malloc gives NULL with errno ENOMEM, operator new throws
// std::bad_alloc, as when memory runs out. Every account with a bound also
// refuses once the process's counted memory would pass the ceiling
// (mem_acct_set_ceiling), so that the work of users the daemon confines
// stops before the kernel's limit, while the unbounded (the administrator's
// work, the daemon's own threads) goes on.
//
// How blocks are counted (mem_acct_counter): in a plain build this unit's
// malloc family (over jemalloc's, which it asks for each block) serves the
// whole process and puts a 16-byte head before each block with its size
// and owner; under a
// sanitizer, whose allocator serves the blocks, the sanitizer reports each
// block's birth and end (its malloc and free hooks) and the owners of the
// counted ones are kept in a table of our own, while this unit's malloc
// family only refuses before it hands on to the sanitizer's. (The
// sanitizers' operator new does not pass through malloc: under them a C++
// allocation is counted but never refused; ThreadSanitizer reports no
// aligned block, which it then leaves uncounted.)
//
// Memory held outside the malloc family counts too (mem_acct_charge): a
// thread's stack, a mapping, a child's memory, charged to the account whose
// work holds it. And the process's figure that the limits judge is the
// larger of what is counted here and what the kernel counts
// (mem_acct_set_kernel), which takes in what no allocator sees (memory
// freed but kept by the allocator, the kernel's own for the process): at
// the limit (mem_acct_set_limit) every account's growth is refused, the
// daemon's own threads' and the unbounded accounts' too, so that the kernel
// never has to end the process.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_acct_t;

// Accounts a process can have (one per user name), and the longest name.
inline constexpr uint32_t MEM_ACCT_MAX = 4096;
inline constexpr size_t MEM_ACCT_NAME_MAX = 64;

// The account of name, made on its first use and kept for the life of the
// process. NULL for an empty or NULL name, a name of MEM_ACCT_NAME_MAX
// bytes or more, or a full table.
mem_acct_t* mem_acct_of(const char* name);
const char* mem_acct_name(const mem_acct_t* a);

// Its bound in bytes (0: none).
void mem_acct_set_bound(mem_acct_t* a, uint64_t bound);
uint64_t mem_acct_bound(const mem_acct_t* a);
// The bytes of its live blocks (NULL: 0).
uint64_t mem_acct_held(const mem_acct_t* a);
// Whether more bytes would take it past its bound (NULL or no bound: false).
bool mem_acct_over(const mem_acct_t* a, uint64_t more);

// The calling thread's account (NULL: its blocks count to nobody).
mem_acct_t* mem_acct_current();
// Makes a (NULL: nobody) the calling thread's account; gives the one it
// replaced.
mem_acct_t* mem_acct_bind(mem_acct_t* a);

// Binds an account for a scope and puts the previous one back at its end.
class mem_acct_scope {
public:
    explicit mem_acct_scope(mem_acct_t* a) : prev_(mem_acct_bind(a)) {}
    ~mem_acct_scope() { mem_acct_bind(prev_); }
    mem_acct_scope(const mem_acct_scope&) = delete;
    mem_acct_scope& operator=(const mem_acct_scope&) = delete;

private:
    mem_acct_t* prev_;
};

// A scope whose allocations the calling thread makes are counted as ever
// but never refused, neither for a bound, the ceiling nor a test's hook:
// for the calls into a library that ends the process when its malloc gives
// NULL (librsync's allocator aborts), where a refusal made on purpose would
// end the daemon rather than the request. What the scope allocates still
// counts, so the next request of a user past her bound is refused. Scopes
// nest.
void mem_acct_serve_begin();
void mem_acct_serve_end();

class mem_acct_served {
public:
    mem_acct_served() { mem_acct_serve_begin(); }
    ~mem_acct_served() { mem_acct_serve_end(); }
    mem_acct_served(const mem_acct_served&) = delete;
    mem_acct_served& operator=(const mem_acct_served&) = delete;
};

// Allocations refused to the calling thread so far (for a bound, the
// ceiling, the limit, or by a test's hook, mem_acct_set_refuser): a caller
// that compares the figure before and after a step tells a refusal from the
// step's other failures.
uint64_t mem_acct_refused();

// What refused the calling thread's last refused allocation: the line its
// block would have passed.
enum : int {
    MEM_ACCT_BY_NONE = 0,     // nothing refused yet
    MEM_ACCT_BY_BOUND = 1,    // its account's bound
    MEM_ACCT_BY_CEILING = 2,  // the ceiling of the accounts with a bound
    MEM_ACCT_BY_LIMIT = 3,    // the limit of everyone
    MEM_ACCT_BY_HOOK = 4,     // a test's hook (mem_acct_set_refuser)
};
int mem_acct_refused_by();

// The bytes of every live block of the process and every charge, counted
// to an account or not.
uint64_t mem_acct_total();
// The ceiling (0: none) above which accounts with a bound are refused.
void mem_acct_set_ceiling(uint64_t bytes);
uint64_t mem_acct_ceiling();
// The limit (0: none) above which every account is refused, the unbounded
// ones and the daemon's own (nobody's) included; mem_acct_served scopes
// excepted.
void mem_acct_set_limit(uint64_t bytes);
uint64_t mem_acct_limit();

// What the kernel counts of the process now (set by a watcher, which reads
// it from the system): from then on the process's figure is the counted
// total or, when larger, this figure plus what the count grew by since.
void mem_acct_set_kernel(uint64_t bytes);
// The last figure set (0: none), and the process's figure that the ceiling
// and the limit judge: max(total, kernel figure), kept current by the count.
uint64_t mem_acct_kernel();
uint64_t mem_acct_figure();

// Memory held outside the malloc family for a (NULL: nobody, the daemon's
// own): a thread's stack, a mapping, a child's memory. mem_acct_charge
// judges n bytes as an allocation of a's (its bound, the ceiling, the
// limit; not the test's hook): true when they are counted, false (nothing
// counted, a refusal noted) when they would pass. mem_acct_charge_held
// counts bytes that are held already (a child's memory as the kernel
// reports it), never refused. mem_acct_uncharge gives bytes back.
bool mem_acct_charge(mem_acct_t* a, uint64_t n);
void mem_acct_charge_held(mem_acct_t* a, uint64_t n);
void mem_acct_uncharge(mem_acct_t* a, uint64_t n);
// Of a's held bytes, those charged outside the malloc family.
uint64_t mem_acct_outside(const mem_acct_t* a);

// Makes the live block p of the malloc family to's (NULL: nobody's), as if
// to had allocated it: false, nothing changed, when to has a bound the
// block would take it past. NULL p: true.
bool mem_acct_adopt(void* p, mem_acct_t* to);

// Accounts made so far (index 1 on; 0 is nobody's): for a walk over them
// (mem_acct_at gives NULL past the last).
uint32_t mem_acct_count();
mem_acct_t* mem_acct_at(uint32_t index);

// The bytes of the live blocks of the malloc family, their heads included,
// counted to an account or not (no charge): the sanitizer's count under a
// sanitizer.
uint64_t mem_acct_blocks();

// The allocator under the count (jemalloc in a plain build) keeps a page
// freed for the next block a while, and gives it back to the system once it
// stayed unused for about ten seconds: as it serves, and on mem_acct_decay
// while the process is idle. One arena, and no address
// space kept once pages went back, so that what the process maps follows
// what it holds (under an address-space limit too); blocks of 32 MiB or
// more are mapped afresh and given back at their free. Called once at the
// process's start, mem_acct_tune keeps the allocator's own threads stopped
// (the decay is driven from the process's own threads); nothing under a
// sanitizer.
void mem_acct_tune();
// Gives back to the system at once every free page the allocator keeps,
// and the calling thread's cache of small blocks; under a sanitizer, what
// its allocator can (AddressSanitizer's freed blocks held in quarantine).
void mem_acct_trim();
// Gives back the free pages the allocator has kept past their decay time:
// for a watcher to call about once a second. Nothing under a sanitizer.
void mem_acct_decay();
// What the allocator holds resident (its blocks, its own tables and the
// free pages it keeps) and, of that, the free pages it keeps, which
// mem_acct_trim would give back: 0 and 0 under a sanitizer, whose
// allocator does not tell. Either pointer may be NULL.
void mem_acct_allocator_stats(uint64_t* resident, uint64_t* free_kept);
// How blocks are counted here: "allocator" or "sanitizer".
const char* mem_acct_counter();

// A test's hook: asked (with the size) before every allocation that goes
// through the malloc family, it refuses the allocation by answering true
// (counted as a refusal, mem_acct_refused).
// NULL removes it. It is asked on every thread, also in a thread's start
// and end in the C library and a sanitizer's runtime, where a refusal ends
// the process and ThreadSanitizer has no state for the thread (any function
// it checks faults there): a hook refuses only once the thread has begun
// its own work (os_thread_name_registered), which it asks first in a
// function that checker leaves unchecked.
void mem_acct_set_refuser(bool (*refuse)(size_t size));

// The malloc family's side of the count (mem_acct_malloc.cpp): not for
// other callers.
namespace mem_acct_detail {
// The calling thread's account as an index (0: nobody).
uint32_t current_index();
// Counts bytes to account index (0: nobody) unless they would pass its
// bound, the ceiling (an account with a bound) or the limit: true when
// counted.
bool take(uint32_t index, uint64_t bytes);
void give(uint32_t index, uint64_t bytes);
// Whether bytes more, with the account at index holding held_after, pass
// its bound, the ceiling (an account with a bound) or the limit (anyone);
// pending: bytes not in the process's count yet.
bool passes(uint32_t index, uint64_t bytes, uint64_t held_after, uint64_t pending);
// Moves bytes of a live block from account from to account to, unless
// they would take to past its bound: true when moved.
bool move(uint32_t from, uint32_t to, uint64_t bytes);
// The index of an account (NULL: 0).
uint32_t index_of(const mem_acct_t* a);
// Under a sanitizer: whether the calling thread's account (or the test's
// hook) refuses bytes more; nothing is counted.
bool refuses(uint64_t bytes);
// Whether the test's hook refuses this allocation.
bool test_refuses(size_t bytes);
// Notes a refusal of the calling thread's.
void note_refusal();
// What mem_acct_counter says (defined beside the malloc family, which every
// program that counts thus links).
extern const char* const kCounter;
// Gives the blocks the calling thread's cache keeps back to the allocator
// (in a plain build; nothing under a sanitizer).
void flush_cache();
}  // namespace mem_acct_detail
