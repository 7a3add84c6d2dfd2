#define LOG_TAG "kxsd"
#include "libkxsd/sd_mem.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libkxsd/sd_conf.h"
#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/memory/mem_charge.h"
#include "libpal/os/posix/os_child_mem.h"
#include "libpal/os/posix/os_mem_use.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/string/str_safe.h"

namespace {

// How often the watcher looks, and how soon an admission looks again.
constexpr int kWatchMs = 100;
constexpr uint64_t kFreshMs = 5;
// The allocator gives back the free pages it kept past their decay time
// once a second (it does so itself only while it serves), and every free
// page it keeps when the kernel's figure runs this far ahead of the count
// (at least kTrimMin), at most once a second.
constexpr uint64_t kDecayEveryMs = 1000;
constexpr uint64_t kTrimMin = 32ull << 20;
constexpr uint64_t kTrimEveryMs = 1000;
// Before a refusal made on the kernel's figure, what the daemon can give
// back goes back and the kernel is read again: at most once in this long,
// whoever asks (the others take its result).
constexpr uint64_t kGiveBackEveryMs = 100;

// What the start found and the watcher reads; never destroyed (the watcher
// may still run while the process ends).
struct mem_state {
    std::mutex look;  // one look at the kernel at a time; guards bounds, system and the give-backs
    os_mem_bounds_t bounds{};
    uint64_t system = 0;  // the tightest bound the system sets, at the last look (0: none)
    std::atomic<uint64_t> last_ms{0};
    uint64_t last_decay_ms = 0;
    uint64_t last_trim_ms = 0;
    uint64_t last_give_ms = 0;
    bool given = false;  // a give-back was made
    std::mutex mu;  // the watcher's life
    std::condition_variable wake;
    os_thread_t* watcher = nullptr;
    bool stop = false;
    int level = 0;  // 0: below the high mark, 1: past it, 2: at the limit (for the lines)
};
mem_state& g = *new mem_state;

std::atomic<uint64_t> g_limit{0};
std::atomic<uint64_t> g_high{0};
std::atomic<uint64_t> g_pinned{0};
std::atomic<uint64_t> g_pinned_after{0};  // the pinned figure once the daemon gave back (0: the same)
std::atomic<uint64_t> g_max_mem{0};        // max_mem as the start found it (0: unset)
// Where the limit comes from, in words: written at the start and when the
// limit follows the system's bounds, read in copies.
std::mutex g_source_mu;
char g_source[320] = "";

struct source_text {
    char text[sizeof g_source];
    source_text() {
        std::lock_guard<std::mutex> l(g_source_mu);
        memcpy(text, g_source, sizeof text);
    }
};

void set_source(const char* text) {
    std::lock_guard<std::mutex> l(g_source_mu);
    str_safecopy_trunc(g_source, sizeof g_source, text);
}
// Bytes of writes into memory-backed files under way (g.look held to
// change it): their pages are in no figure yet.
uint64_t g_writing = 0;
// The rooms reserved for children (sd_mem_child_room), and the lock that
// makes each grant see the ones before it.
std::atomic<uint64_t> g_reserved{0};
std::mutex g_grant;

// An account whose user has no bound of her own still counts as confined
// (the marks hold her): the largest bound.
uint64_t bound_of(const sd_conf* conf) { return conf->max_user_mem ? conf->max_user_mem : UINT64_MAX; }

bool has_bound(const mem_acct_t* a) { return a && mem_acct_bound(a) != 0; }

// Root's and the configuration owner's sessions count to no account, as the
// daemon's own threads do.
const char* who(const mem_acct_t* a) { return a ? mem_acct_name(a) : "the administrator's or the daemon's own work"; }

void say_bound(const mem_acct_t* a, pl_err_t* errp) {
    PL_ERR_SET(errp, VERR_NO_MEMORY, "the work of user [%s] holds at most %llu MiB (max_user_mem): %llu MiB held",
               mem_acct_name(a), mem_mib_up(mem_acct_bound(a)), mem_mib_down(mem_acct_held(a)));
}

void say_high(const mem_acct_t* a, pl_err_t* errp) {
    const source_text source;
    PL_ERR_SET(errp, VERR_NO_MEMORY,
               "new work of user [%s] waits: the daemon holds %llu MiB, past %llu MiB, three quarters of its limit "
               "of %llu MiB (%s), where the new work of users without the administrator's rights stops",
               mem_acct_name(a), mem_mib_down(mem_acct_figure()), mem_mib_up(g_high.load()), mem_mib_up(g_limit.load()),
               source.text);
}

void say_ceiling(const mem_acct_t* a, pl_err_t* errp) {
    const source_text source;
    PL_ERR_SET(errp, VERR_NO_MEMORY,
               "memory for user [%s] is refused: the daemon holds %llu MiB, past %llu MiB, seven eighths of its "
               "limit of %llu MiB (%s), where memory for users without the administrator's rights stops",
               mem_acct_name(a), mem_mib_down(mem_acct_figure()), mem_mib_up(mem_acct_ceiling()),
               mem_mib_up(g_limit.load()), source.text);
}

void say_limit(const mem_acct_t* a, pl_err_t* errp) {
    const source_text source;
    PL_ERR_SET(errp, VERR_NO_MEMORY,
               "memory for %s%s%s is refused: the daemon holds %llu MiB, at its limit of %llu MiB (%s), where "
               "everyone's memory stops",
               a ? "user [" : "", who(a), a ? "]" : "", mem_mib_down(mem_acct_figure()), mem_mib_up(g_limit.load()),
               source.text);
}

bool at_limit(uint64_t figure) {
    const uint64_t limit = g_limit.load(std::memory_order_relaxed);
    return limit && figure >= limit;
}

uint64_t given_back(uint64_t figure, uint64_t line);

// Whether a's bound, the high mark or the limit stops new work (errp
// filled). A mark the kernel's figure passes while the count stays below
// it refuses only what is left once the daemon gave back what it could.
bool stopped(const mem_acct_t* a, pl_err_t* errp) {
    uint64_t figure = sd_mem_refresh();
    if (has_bound(a)) {
        if (mem_acct_over(a, 0)) {
            say_bound(a, errp);
            return true;
        }
        const uint64_t high = g_high.load(std::memory_order_relaxed);
        figure = given_back(figure, high);
        if (high && figure >= high) {
            say_high(a, errp);
            return true;
        }
    }
    figure = given_back(figure, g_limit.load(std::memory_order_relaxed));
    if (at_limit(figure)) {
        say_limit(a, errp);
        return true;
    }
    return false;
}

// The lines of the marks: once as the figure passes one, once as it comes
// back under the high mark.
void note_level(uint64_t figure) {
    const uint64_t high = g_high.load(std::memory_order_relaxed);
    const int level = at_limit(figure) ? 2 : high && figure >= high ? 1 : 0;
    if (level == g.level) return;
    const int was = g.level;
    g.level = level;
    const source_text source;
    if (level == 2)
        log_warn("memory: the daemon holds %llu MiB (the kernel counts %llu MiB, the allocator %llu MiB), at its limit "
                 "of %llu MiB (%s): everyone's growth is refused\n",
                 mem_mib_down(figure), mem_mib_down(mem_acct_kernel()), mem_mib_down(mem_acct_total()),
                 mem_mib_up(g_limit.load()), source.text);
    else if (level == 1 && was == 0)
        log_warn("memory: the daemon holds %llu MiB (the kernel counts %llu MiB, the allocator %llu MiB), past %llu MiB, "
                 "three quarters of its limit of %llu MiB (%s): new work of users without the administrator's rights "
                 "is refused\n",
                 mem_mib_down(figure), mem_mib_down(mem_acct_kernel()), mem_mib_down(mem_acct_total()),
                 mem_mib_up(high), mem_mib_up(g_limit.load()), source.text);
    else if (level == 0)
        log_info("memory: the daemon holds %llu MiB, below %llu MiB again: new work is served\n", mem_mib_down(figure),
                 mem_mib_up(high));
}

// A look at the kernel (g.look held): its figure and the children's,
// given to the allocator; the allocator's free pages given back as they
// decay, and all of them when the figure runs far ahead of the count.
uint64_t look_locked(uint64_t now) {
    if (now - g.last_decay_ms >= kDecayEveryMs) {
        g.last_decay_ms = now;
        mem_acct_decay();
    }
    const uint64_t limit = g_limit.load(std::memory_order_relaxed);
    const uint64_t children = os_child_mem_refresh();
    const uint64_t pinned = g_pinned.load(std::memory_order_relaxed);
    // The children's memory is in what the kernel counts (their groups are
    // the daemon's, or their samples are added); what their reservations
    // may still take is not, and the figure must hold it too.
    const uint64_t reserved = g_reserved.load(std::memory_order_relaxed);
    const uint64_t covered = os_child_mem_covered();
    const uint64_t unused = reserved > covered ? reserved - covered : 0;
    uint64_t kernel = (pinned ? pinned : os_mem_figure(&g.bounds, limit, children)) + unused;
    mem_acct_set_kernel(kernel);
    const uint64_t total = mem_acct_total();
    const uint64_t trim_at = limit / 16 > kTrimMin ? limit / 16 : kTrimMin;
    if (!pinned && kernel > total + trim_at && now - g.last_trim_ms >= kTrimEveryMs) {
        g.last_trim_ms = now;
        mem_acct_trim();
        kernel = os_mem_figure(&g.bounds, limit, children) + unused;
        mem_acct_set_kernel(kernel);
    }
    g.last_ms.store(now, std::memory_order_release);
    return mem_acct_figure();
}

// Gives back what the daemon can (the allocator's free memory) and looks
// at the kernel again: the figure after it. At most once in
// kGiveBackEveryMs: one that asks sooner waits for the give-back under way
// and takes its result.
uint64_t give_back() {
    std::lock_guard<std::mutex> look(g.look);
    const uint64_t now = os_time_ms();
    if (g.given && now - g.last_give_ms < kGiveBackEveryMs) return mem_acct_figure();
    g.given = true;
    g.last_give_ms = now;
    if (g_pinned.load(std::memory_order_relaxed)) {
        if (const uint64_t after = g_pinned_after.load(std::memory_order_relaxed)) g_pinned.store(after);
    } else {
        mem_acct_trim();
    }
    return look_locked(now);
}

// The figure to judge against line: figure as it is, unless it is the
// kernel's figure that reaches line while the count stays below it; then
// the figure after a give-back.
uint64_t given_back(uint64_t figure, uint64_t line) {
    if (!line || figure < line || mem_acct_total() >= line) return figure;
    return give_back();
}

// The limit and the marks for limit (0: none), where it comes from in
// source.
void set_limit(uint64_t limit, const char* source) {
    set_source(source);
    g_limit.store(limit);
    g_high.store(limit / 4 * 3);
    mem_acct_set_ceiling(limit / 8 * 7);
    mem_acct_set_limit(limit);
}

// The system's bounds read again (g.look held): when the tightest one has
// changed (a service manager or a container changed the memory group's
// limit, prlimit the address-space limit), the limit and the marks follow
// it, said in one line.
void follow_locked() {
    if (!os_mem_bounds_reread(&g.bounds)) return;
    char what[sizeof g.bounds.bound[0].what] = "";
    const uint64_t system = os_mem_bounds_tightest(&g.bounds, what, sizeof what);
    if (system == g.system) return;
    const uint64_t was_system = g.system;
    g.system = system;
    const uint64_t was = g_limit.load();
    char source[sizeof g_source] = "";
    const uint64_t limit = sd_mem_limit_for(g_max_mem.load(), system, what, source, sizeof source);
    set_limit(limit, source);
    char bound[64] = "none";
    if (system) str_sprintf_s(bound, sizeof bound, "%llu MiB", mem_mib_down(system));
    char before[64] = "none";
    if (was_system) str_sprintf_s(before, sizeof before, "%llu MiB", mem_mib_down(was_system));
    if (!limit) {
        log_warn("memory: the system's bound is now none (was %s): the daemon has no limit now, only each user's "
                 "bound (max_user_mem) holds\n",
                 before);
        return;
    }
    char had[64] = "none";
    if (was) str_sprintf_s(had, sizeof had, "%llu MiB", mem_mib_up(was));
    const char* format =
        "memory: the system's bound is now %s (was %s): the daemon's limit follows, %llu MiB (%s; was %s); confined "
        "users' new work is refused from %llu MiB on, their allocations from %llu MiB on, everyone's at the limit\n";
    if (was && limit >= was)
        log_info(format, bound, before, mem_mib_up(limit), source, had, mem_mib_up(g_high.load()),
                 mem_mib_up(mem_acct_ceiling()));
    else
        log_warn(format, bound, before, mem_mib_up(limit), source, had, mem_mib_up(g_high.load()),
                 mem_mib_up(mem_acct_ceiling()));
}

int watch(void*) {
    std::unique_lock<std::mutex> l(g.mu);
    while (!g.stop) {
        l.unlock();
        uint64_t figure = 0;
        {
            std::lock_guard<std::mutex> look(g.look);
            follow_locked();
            figure = look_locked(os_time_ms());
        }
        // Memory held by no account that takes the kernel's figure past the
        // high mark goes back now, so that the allocator's own refusals
        // (which judge the last figure) judge what is left.
        figure = given_back(figure, g_high.load(std::memory_order_relaxed));
        {
            std::lock_guard<std::mutex> look(g.look);
            note_level(figure);
        }
        l.lock();
        g.wake.wait_for(l, std::chrono::milliseconds(kWatchMs), [] { return g.stop; });
    }
    return 0;
}

void start_watcher() {
    std::lock_guard<std::mutex> l(g.mu);
    if (g.watcher) return;
    g.stop = false;
    // The daemon's own thread, whoever starts the server.
    const mem_acct_scope own(nullptr);
    g.watcher = os_thread_init("mem_watch", watch, nullptr, 0);
    if (!g.watcher) log_warn("memory: the watcher could not start: the figure is looked at by each admission only\n");
}

}  // namespace

uint64_t sd_mem_limit_of(const sd_conf* conf, char* source, size_t size) {
    os_mem_bounds_t bounds{};
    os_mem_bounds_find(&bounds);
    char what[sizeof bounds.bound[0].what] = "";
    const uint64_t system = os_mem_bounds_tightest(&bounds, what, sizeof what);
    os_mem_bounds_close(&bounds);
    if (conf->max_mem) {
        str_safecopy_trunc(source, size, "max_mem");
        return conf->max_mem;
    }
    if (!system) {
        str_safecopy_trunc(source, size, "none found");
        return 0;
    }
    str_sprintf_s(source, size, "15/16 of %s", what);
    return system / 16 * 15;
}

int sd_mem_judge(const sd_conf* conf, char* why, char* warn, size_t size) {
    why[0] = warn[0] = 0;
    os_mem_bounds_t bounds{};
    os_mem_bounds_find(&bounds);
    char what[sizeof bounds.bound[0].what] = "";
    const uint64_t system = os_mem_bounds_tightest(&bounds, what, sizeof what);
    os_mem_bounds_close(&bounds);
    if (conf->max_mem && conf->max_mem < SD_MEM_MIN) {
        str_sprintf_s(why, size,
                      "max_mem=%llu bytes is below %llu MiB, too little for the daemon to serve anyone: set it to "
                      "%lluM or more (with a unit: max_mem=512M), or leave it unset to take 15/16 of what the system "
                      "sets",
                      static_cast<unsigned long long>(conf->max_mem), mem_mib_up(SD_MEM_MIN), mem_mib_up(SD_MEM_MIN));
        return 1;
    }
    if (conf->max_mem && system && conf->max_mem > system) {
        str_sprintf_s(why, size,
                      "max_mem=%llu MiB is above %s, %llu MiB: the kernel would end the daemon before it reached its "
                      "limit; set max_mem to %lluM or less, or leave it unset to take 15/16 of it",
                      mem_mib_up(conf->max_mem), what, mem_mib_down(system), mem_mib_down(system));
        return 1;
    }
    if (conf->max_user_mem && conf->max_user_mem < SD_USER_MEM_MIN) {
        str_sprintf_s(why, size,
                      "max_user_mem=%llu bytes is below %llu MiB, too little for one session of a user to serve its "
                      "largest request (a packed write of 8 MiB beside its unpacked bytes and the session's last "
                      "reply of 8 MiB, its receive buffer and its thread's stack: some 26 MiB, and room for her "
                      "handles): set it to %lluM or more (with a unit: max_user_mem=256M), or to 0 for no bound of "
                      "her own",
                      static_cast<unsigned long long>(conf->max_user_mem), mem_mib_up(SD_USER_MEM_MIN),
                      mem_mib_up(SD_USER_MEM_MIN));
        return 1;
    }
    char source[sizeof g_source] = "";
    const uint64_t limit = sd_mem_limit_of(conf, source, sizeof source);
    if (conf->max_user_mem && limit && conf->max_user_mem > limit)
        str_sprintf_s(warn, size,
                      "max_user_mem=%llu MiB is above the daemon's limit of %llu MiB (%s): one user's work is stopped "
                      "by the limit's marks first (from %llu MiB on)",
                      mem_mib_up(conf->max_user_mem), mem_mib_down(limit), source, mem_mib_up(limit / 4 * 3));
    return 0;
}

uint64_t sd_mem_user_default(const sd_conf* conf) {
    char source[sizeof g_source] = "";
    const uint64_t limit = sd_mem_limit_of(conf, source, sizeof source);
    return limit && limit < SD_USER_MEM_DEFAULT ? limit : SD_USER_MEM_DEFAULT;
}

uint64_t sd_mem_limit_for(uint64_t max_mem, uint64_t system, const char* what, char* source, size_t size) {
    if (max_mem && (!system || max_mem <= system)) {
        str_safecopy_trunc(source, size, "max_mem");
        return max_mem;
    }
    if (!system) {
        str_safecopy_trunc(source, size, "none found");
        return 0;
    }
    if (max_mem)
        str_sprintf_s(source, size, "15/16 of %s, which max_mem=%llu MiB is above", what, mem_mib_up(max_mem));
    else
        str_sprintf_s(source, size, "15/16 of %s", what);
    return system / 16 * 15;
}

void sd_mem_start(const sd_conf* conf) {
    char source[sizeof g_source] = "";
    const uint64_t limit = sd_mem_limit_of(conf, source, sizeof source);
    g_max_mem.store(conf->max_mem);
    {
        std::lock_guard<std::mutex> look(g.look);
        os_mem_bounds_close(&g.bounds);
        os_mem_bounds_find(&g.bounds);
        g.system = os_mem_bounds_tightest(&g.bounds, nullptr, 0);
        g.level = 0;
    }
    set_limit(limit, source);
    sd_mem_refresh();
    start_watcher();
    if (!limit) {
        log_warn("memory: no limit found (max_mem unset, and the system sets none): only each user's bound "
                 "(max_user_mem) holds\n");
        return;
    }
    char each[64] = "no bound of its own (the marks hold it)";
    if (conf->max_user_mem) str_sprintf_s(each, sizeof each, "at most %llu MiB", mem_mib_up(conf->max_user_mem));
    log_info("memory: limit %llu MiB (%s), judged on the kernel's figure (now %llu MiB) or the allocator's count (%s, "
             "now %llu MiB), whichever is larger; confined users' new work is refused from %llu MiB on, their "
             "allocations from %llu MiB on, everyone's at the limit; one user's work holds %s (max_user_mem)\n",
             mem_mib_up(limit), source, mem_mib_down(mem_acct_kernel()), mem_acct_counter(),
             mem_mib_down(mem_acct_total()), mem_mib_up(g_high.load()), mem_mib_up(mem_acct_ceiling()), each);
}

void sd_mem_stop() {
    os_thread_t* t = nullptr;
    {
        std::lock_guard<std::mutex> l(g.mu);
        g.stop = true;
        t = g.watcher;
        g.watcher = nullptr;
    }
    g.wake.notify_all();
    if (t) os_thread_wait_kill_exit(t, 2000, nullptr);
}

uint64_t sd_mem_limit() { return g_limit.load(); }
void sd_mem_limit_source(char* out, size_t size) {
    const source_text source;
    str_safecopy_trunc(out, size, source.text);
}
uint64_t sd_mem_high_mark() { return g_high.load(); }

uint64_t sd_mem_refresh() {
    const uint64_t now = os_time_ms();
    if (now - g.last_ms.load(std::memory_order_acquire) < kFreshMs) return mem_acct_figure();
    std::unique_lock<std::mutex> look(g.look, std::try_to_lock);
    // Another thread looks now: its figure serves.
    if (!look.owns_lock()) return mem_acct_figure();
    return look_locked(now);
}

uint64_t sd_mem_unheld() {
    give_back();
    const uint64_t kernel = mem_acct_kernel(), total = mem_acct_total();
    return kernel > total ? kernel - total : 0;
}

void sd_mem_pin_kernel(uint64_t bytes, uint64_t given_back) {
    g_pinned.store(bytes);
    g_pinned_after.store(given_back);
    std::lock_guard<std::mutex> look(g.look);
    g.given = false;
    look_locked(os_time_ms());
}

mem_acct_t* sd_mem_account(const sd_conf* conf, const char* user) {
    mem_acct_t* a = mem_acct_of(user);
    if (a) mem_acct_set_bound(a, bound_of(conf));
    return a;
}

int sd_mem_room(const mem_acct_t* acct, pl_err_t* errp) { return stopped(acct, errp) ? 0 : 1; }

int sd_mem_child_room(mem_acct_t* a, uint64_t floor, uint64_t* room, char* why, size_t size, pl_err_t* errp) {
    *room = UINT64_MAX;
    str_safecopy_trunc(why, size, "no bound");
    // One grant at a time: each sees what those before it reserved.
    std::lock_guard<std::mutex> grant(g_grant);
    if (stopped(a, errp)) return 0;
    const uint64_t limit = g_limit.load(std::memory_order_relaxed);
    // A confined account stops at the high mark, anyone else at the limit.
    const uint64_t mark = has_bound(a) ? g_high.load(std::memory_order_relaxed) : limit;
    const uint64_t figure = given_back(mem_acct_figure(), mark > floor ? mark - floor + 1 : 0);
    const source_text source;
    if (has_bound(a)) {
        const uint64_t bound = mem_acct_bound(a), held = mem_acct_held(a);
        *room = bound > held ? bound - held : 0;
        str_sprintf_s(why, size, "the work of user [%s] holds at most %llu MiB (max_user_mem): %llu MiB held",
                      mem_acct_name(a), mem_mib_up(bound), mem_mib_down(held));
    }
    if (mark && (mark > figure ? mark - figure : 0) < *room) {
        *room = mark > figure ? mark - figure : 0;
        if (has_bound(a))
            str_sprintf_s(why, size,
                          "the daemon holds %llu MiB of the %llu MiB, three quarters of its limit of %llu MiB (%s), "
                          "up to which the new work of users without the administrator's rights goes",
                          mem_mib_down(figure), mem_mib_up(mark), mem_mib_up(limit), source.text);
        else
            str_sprintf_s(why, size, "the daemon holds %llu MiB of its limit of %llu MiB (%s)", mem_mib_down(figure),
                          mem_mib_up(limit), source.text);
    }
    if (*room == UINT64_MAX) return 1;
    if (*room < floor) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "an image child of %s%s%s needs at least %llu MiB, %llu MiB are left: %s",
                   a ? "user [" : "", who(a), a ? "]" : "", mem_mib_up(floor), mem_mib_down(*room), why);
        return 0;
    }
    // Half of what is left, so that the next child has room too.
    if (*room / 2 >= floor) {
        char left[320];
        str_safecopy_trunc(left, sizeof left, why);
        str_sprintf_s2(why, size, "half of the %llu MiB left for image children (%s)", mem_mib_down(*room), left);
        *room /= 2;
    }
    mem_acct_charge_held(a, *room);
    g_reserved.fetch_add(*room, std::memory_order_relaxed);
    return 1;
}

void sd_mem_child_release(mem_acct_t* a, uint64_t bytes) {
    if (!bytes) return;
    mem_acct_uncharge(a, bytes);
    g_reserved.fetch_sub(bytes, std::memory_order_relaxed);
}

uint64_t sd_mem_children_reserved() { return g_reserved.load(std::memory_order_relaxed); }

void sd_mem_refusal(const mem_acct_t* a, uint64_t refused_before, pl_err_t* errp) {
    if (mem_acct_refused() == refused_before) return;
    // The allocator keeps which line the refused block would have passed;
    // a test's hook leaves the step's own words.
    switch (mem_acct_refused_by()) {
    case MEM_ACCT_BY_BOUND:
        say_bound(a, errp);
        break;
    case MEM_ACCT_BY_CEILING:
        say_ceiling(a, errp);
        break;
    case MEM_ACCT_BY_LIMIT:
        say_limit(a, errp);
        break;
    default:
        break;
    }
}

void sd_mem_words(const mem_acct_t* a, uint64_t refused_before, const char* text, pl_err_t* errp) {
    pl_err_t words{};
    sd_mem_refusal(a, refused_before, &words);
    if (!words.eno && text && *text && strcmp(text, verr2str(VERR_NO_MEMORY)) != 0)
        PL_ERR_SET(&words, VERR_NO_MEMORY, "%s", text);
    if (!words.eno) {
        char whose[MEM_ACCT_NAME_MAX + 32] = "memory";
        if (a) snprintf(whose, sizeof whose, "memory for user [%s]", mem_acct_name(a));
        const uint64_t limit = g_limit.load(std::memory_order_relaxed);
        const source_text source;
        if (limit)
            PL_ERR_SET(&words, VERR_NO_MEMORY,
                       "%s ran out: the system refused it, the daemon holds %llu MiB of its limit of %llu MiB (%s)",
                       whose, mem_mib_down(mem_acct_figure()), mem_mib_up(limit), source.text);
        else
            PL_ERR_SET(&words, VERR_NO_MEMORY, "%s ran out: the system refused it, the daemon holds %llu MiB (no limit)",
                       whose, mem_mib_down(mem_acct_figure()));
    }
    *errp = words;
}

bool sd_mem_past(const mem_acct_t* acct, pl_err_t* errp) { return stopped(acct, errp); }

bool sd_mem_backed_fd(int fd) {
    struct statfs st {};
    if (fd < 0 || fstatfs(fd, &st) != 0) return false;
    return st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC;
}

int sd_mem_write_room(uint64_t bytes, pl_err_t* errp) {
    const mem_acct_t* a = mem_acct_current();
    const uint64_t limit = g_limit.load(std::memory_order_relaxed);
    // A confined account stops at the ceiling, anyone else at the limit.
    const uint64_t mark = has_bound(a) ? mem_acct_ceiling() : limit;
    if (!mark) return 1;
    // A fresh look, under the lock that the writes under way change their
    // count under: a write done before it is in the kernel's figure, one
    // not done yet in the count. Where the kernel's figure is what passes
    // the mark, the daemon gives back what it can and looks once more.
    uint64_t figure = 0;
    for (bool again = true;; again = false) {
        {
            std::lock_guard<std::mutex> look(g.look);
            figure = look_locked(os_time_ms()) + g_writing;
            if (figure + bytes <= mark) {
                g_writing += bytes;
                return 1;
            }
        }
        if (!again || mem_acct_kernel() <= mem_acct_total()) break;
        give_back();
    }
    const source_text source;
    if (has_bound(a))
        PL_ERR_SET(errp, VERR_DISK_FULL,
                   "a write of user [%s] into a file held in memory (a tmpfs) is refused: the daemon holds %llu MiB, "
                   "and %llu MiB more would pass %llu MiB, seven eighths of its limit of %llu MiB (%s), where memory "
                   "for users without the administrator's rights stops",
                   mem_acct_name(a), mem_mib_down(figure), mem_mib_up(bytes), mem_mib_up(mark), mem_mib_up(limit),
                   source.text);
    else
        PL_ERR_SET(errp, VERR_DISK_FULL,
                   "a write of %s%s%s into a file held in memory (a tmpfs) is refused: the daemon holds %llu MiB, and "
                   "%llu MiB more would pass its limit of %llu MiB (%s), where everyone's memory stops",
                   a ? "user [" : "", who(a), a ? "]" : "", mem_mib_down(figure), mem_mib_up(bytes),
                   mem_mib_up(limit), source.text);
    return 0;
}

void sd_mem_write_done(uint64_t bytes) {
    std::lock_guard<std::mutex> look(g.look);
    g_writing -= bytes < g_writing ? bytes : g_writing;
}

int sd_mem_file_write_room(int fd, uint64_t bytes) {
    if (!bytes || !sd_mem_backed_fd(fd)) return 0;
    pl_err_t err{};
    if (!sd_mem_write_room(bytes, &err)) {
        log_warn("%s\n", pl_err_msg(&err));
        return VERR_DISK_FULL;
    }
    sd_mem_write_done(bytes);
    return 0;
}
