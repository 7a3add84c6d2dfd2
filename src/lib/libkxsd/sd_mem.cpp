#define LOG_TAG "kxsd"
#include "libkxsd/sd_mem.h"

#include <atomic>
#include <cstdint>

#include "libkxsd/sd_admit.h"
#include "libkxsd/sd_conf.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/memory/mem_charge.h"
#include "libpal/string/str_safe.h"

namespace {

std::atomic<uint64_t> g_limit{0};
std::atomic<uint64_t> g_high{0};
char g_source[256] = "";  // written at the start, before any session

// An account whose user has no bound of her own still counts as confined
// (the ceiling holds her): the largest bound.
uint64_t bound_of(const sd_conf* conf) { return conf->max_user_mem ? conf->max_user_mem : UINT64_MAX; }

bool has_bound(const mem_acct_t* a) { return a && mem_acct_bound(a) != 0; }

void say_bound(const mem_acct_t* a, pl_err_t* errp) {
    PL_ERR_SET(errp, VERR_NO_MEMORY, "the work of user [%s] holds at most %llu MiB (max_user_mem): %llu MiB held",
               mem_acct_name(a), mem_mib_up(mem_acct_bound(a)), mem_mib_down(mem_acct_held(a)));
}

void say_high(pl_err_t* errp) {
    PL_ERR_SET(errp, VERR_NO_MEMORY,
               "the daemon holds %llu MiB, past %llu MiB, three quarters of its limit of %llu MiB (%s): new work "
               "of users without the administrator's rights waits until it holds less",
               mem_mib_down(mem_acct_total()), mem_mib_up(g_high.load()), mem_mib_up(g_limit.load()), g_source);
}

void say_ceiling(pl_err_t* errp) {
    PL_ERR_SET(errp, VERR_NO_MEMORY,
               "the daemon holds %llu MiB, near its limit of %llu MiB (%s): memory for users without the "
               "administrator's rights is refused from %llu MiB on",
               mem_mib_down(mem_acct_total()), mem_mib_up(g_limit.load()), g_source, mem_mib_up(mem_acct_ceiling()));
}

// Whether a's bound or the high mark stops new work (errp filled).
bool stopped(const mem_acct_t* a, pl_err_t* errp) {
    if (!has_bound(a)) return false;
    if (mem_acct_over(a, 0)) {
        say_bound(a, errp);
        return true;
    }
    const uint64_t high = g_high.load(std::memory_order_relaxed);
    if (high && mem_acct_total() >= high) {
        say_high(errp);
        return true;
    }
    return false;
}

}  // namespace

void sd_mem_start(const sd_conf* conf) {
    char source[sizeof g_source] = "";
    uint64_t limit = conf->max_mem;
    if (limit)
        str_safecopy(source, sizeof source, "max_mem");
    else
        limit = sd_admit_mem_limit(source, sizeof source);
    str_safecopy_trunc(g_source, sizeof g_source, source);
    g_limit.store(limit);
    g_high.store(limit / 4 * 3);
    mem_acct_set_ceiling(limit / 8 * 7);
    if (!limit) {
        log_warn("memory: no limit found (max_mem unset): only each user's bound (max_user_mem) holds\n");
        return;
    }
    char each[64] = "no bound";
    if (conf->max_user_mem) str_sprintf_s(each, sizeof each, "%llu MiB", mem_mib_up(conf->max_user_mem));
    log_info("memory: limit %llu MiB (%s); confined users' new work is refused from %llu MiB on, their "
             "allocations from %llu MiB on; one user's work holds at most %s (max_user_mem); counted by the %s\n",
             mem_mib_up(limit), source, mem_mib_up(g_high.load()), mem_mib_up(mem_acct_ceiling()), each,
             mem_acct_counter());
}

uint64_t sd_mem_limit() { return g_limit.load(); }
const char* sd_mem_limit_source() { return g_source; }
uint64_t sd_mem_high_mark() { return g_high.load(); }

mem_acct_t* sd_mem_account(const sd_conf* conf, const char* user) {
    mem_acct_t* a = mem_acct_of(user);
    if (a) mem_acct_set_bound(a, bound_of(conf));
    return a;
}

int sd_mem_room(const mem_acct_t* acct, pl_err_t* errp) { return stopped(acct, errp) ? 0 : 1; }

void sd_mem_refusal(const mem_acct_t* a, uint64_t refused_before, pl_err_t* errp) {
    if (!has_bound(a) || mem_acct_refused() == refused_before) return;
    const uint64_t ceiling = mem_acct_ceiling();
    if (ceiling && mem_acct_total() + (1u << 20) >= ceiling && !mem_acct_over(a, 0))
        say_ceiling(errp);
    else
        say_bound(a, errp);
}

bool sd_mem_past(const mem_acct_t* acct, pl_err_t* errp) { return stopped(acct, errp); }
