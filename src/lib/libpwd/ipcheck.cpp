#define LOG_TAG "pwd"
#include "libpwd/ipcheck.h"

#include <algorithm>
#include <climits>
#include <compare>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "liblog/logsum.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/hash/hash_func.h"
#include "libpal/memory/random.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"

namespace {

// One login log line: "\t<level>\t<user>\tlogin\t<what> <address>\n". The
// user name comes from the peer, logged in or not: it is written in the
// logger's inert form (str_escape_ctl: controls, C1 controls and bytes that
// are no UTF-8 escaped), so that no name can forge a line or a field of its
// own, nor drive the terminal of whoever reads the file.
void login_line(ipcheck_t* t, const char* level, const char* what, const char* user, const char* ip) {
    if (!t->login_log) return;
    const std::string name = str_escape_ctl_str(user);
    log_text_file_printf(t->login_log, "\t%s\t%s\tlogin\t%s %s\n", level, name.c_str(), what, ip);
}

// A failure line, summed per client (the table's key of id): written when
// the summer says so, counted otherwise.
void fail_line(ipcheck_t* t, const char* id, const char* user, const char* what) {
    if (!t->login_log) return;
    char key[IPCHECK_KEY_SIZE];
    ipcheck_key(id, key, sizeof key);
    // The note: the user name, a TAB, what the line would have said.
    std::string note = str_escape_ctl_str(user);
    note += '\t';
    note += what;
    if (!log_sum_take(t->fail_sum, key, note.c_str())) return;
    login_line(t, "warn", "login failed form", user, what);
}

// The summary of a client's failure lines, in the login log's form, with
// the user name and what the last one would have said.
void fail_summary(void* arg, const log_sum_line_t* s) {
    auto* t = static_cast<ipcheck_t*>(arg);
    const std::string note = s->note;
    const size_t tab = note.find('\t');
    const std::string name = note.substr(0, tab);
    const std::string last = tab == std::string::npos ? "" : note.substr(tab + 1);
    if (s->count == 1) {  // the one line as it would have been written, late
        log_text_file_printf(t->login_log, "\twarn\t%s\tlogin\tlogin failed form %s\n", name.c_str(), last.c_str());
        return;
    }
    const std::string who = s->key[0] ? s->key : std::to_string(s->keys) + " other clients";
    log_text_file_printf(t->login_log,
                         "\twarn\t%s\tlogin\tlogin failed form %s: %u more failed logins in the last %u ms, not "
                         "written one by one (the last: %s)\n",
                         name.c_str(), who.c_str(), s->count, s->span_ms, last.c_str());
}

uint64_t table_clock(void* arg) { return static_cast<ipcheck_t*>(arg)->now_ms(); }

// The key of a login id, the /64 whose entry counts for it when it has
// none of its own, and the /56 and /48 whose counts it adds to (empty for
// other clients), on the stack.
struct table_key {
    char text[IPCHECK_KEY_SIZE];
    char net[OS_IPADDR_CSTR_MAXN];
    char wide[2][OS_IPADDR_CSTR_MAXN];  // the /56, the /48
    explicit table_key(const char* ip) {
        ipcheck_key(ip, text, sizeof text);
        char addr[OS_IPADDR_CSTR_MAXN];
        const bool local = strncmp(text, "local ", 6) == 0;
        if (local || !os_ip_cstr_client(text, addr, sizeof addr, net, sizeof net)) net[0] = 0;
        for (int i = 0; i < 2; ++i)
            if (local || !os_ip_cstr_net(text, kWideBits[i], wide[i], sizeof wide[i])) wide[i][0] = 0;
    }
    static constexpr int kWideBits[2] = {56, 48};
};

// The failures (x login_fail_count) that lock each of a key's wide networks.
constexpr int32_t kWideClients[2] = {IPCHECK_NET56_CLIENTS, IPCHECK_NET48_CLIENTS};

uint64_t wait_ms(const ipcheck_t* t) { return static_cast<uint64_t>(t->login_fail_wait_m) * 60000u; }

// A count of many clients' failures, in 64 bits (the settings are 32-bit).
int64_t budget(const ipcheck_t* t, int32_t clients) {
    return static_cast<int64_t>(t->login_fail_count) * clients;
}

bool admin_key(const ipcheck_t* t, const char* key) {
    return strcmp(key, "local uid=0") == 0 || strcmp(key, ("local uid=" + std::to_string(t->admin_uid)).c_str()) == 0;
}

ipcheck_entry_t* map_get(pl_map_t* map, const char* key) {
    return static_cast<ipcheck_entry_t*>(pl_map_get_nolock(map, key));
}

ipcheck_entry_t* entry_get(ipcheck_t* t, const char* key) { return map_get(t->table, key); }

bool locked_now(const ipcheck_t* t, const ipcheck_entry_t* e, uint64_t now) {
    return e->fail_count >= t->login_fail_count && now < e->locked_until_ms;
}

// An entry's place in the order in which a full table drops entries: the
// lowest rank goes first; a negative class is never dropped.
struct rank_t {
    int cls;
    uint64_t age;
    auto operator<=>(const rank_t&) const = default;
};

// Drops every entry of map holding the lowest rank, through del. The lock
// is held.
template <class Rank, class Del>
void drop_lowest(pl_map_t* map, Rank rank, Del del) {
    std::vector<std::pair<std::string, rank_t>> ranked;
    pl_map_iter_t it{};
    for (int r = pl_map_iter_first(map, &it, 0); r == 0; r = pl_map_iter_next(map, &it)) {
        const rank_t k = rank(static_cast<const ipcheck_entry_t*>(it.value));
        if (k.cls >= 0) ranked.emplace_back(static_cast<const char*>(it.key), k);
    }
    if (ranked.empty()) return;
    const rank_t lowest = std::min_element(ranked.begin(), ranked.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; })->second;
    for (const auto& [key, k] : ranked)
        if (k == lowest) del(key.c_str());
}

// A new entry under key in map (after an eviction when it is full); NULL
// when the map cannot take it. The lock is held.
ipcheck_entry_t* map_add(ipcheck_t* t, pl_map_t* map, const char* key, uint64_t now) {
    if (pl_map_count(map) >= static_cast<uint64_t>(t->max_ip_count)) {
        if (map == t->table) {
            ipcheck_evict_oldest(t);
        } else {
            // A network's lock, and a name past its budget, outlast the rest.
            const int64_t name_budget = budget(t, IPCHECK_NAME_CLIENTS);
            drop_lowest(
                map,
                [&](const ipcheck_entry_t* e) {
                    if (map == t->names) return rank_t{e->fail_count >= name_budget ? 1 : 0, e->last_fail_ms};
                    return now < e->locked_until_ms ? rank_t{1, e->locked_until_ms} : rank_t{0, e->last_fail_ms};
                },
                [&](const char* key) { pl_map_del(map, key); });
        }
    }
    auto* e = static_cast<ipcheck_entry_t*>(os_calloc(1, sizeof(ipcheck_entry_t)));
    if (!e) return nullptr;
    e->first_seen_ms = now;
    // A table that could not grow after the key went in keeps it all the
    // same (pl_map_set gives -1): the entry is the table's then.
    if (pl_map_set(map, key, e) != 0 && map_get(map, key) != e) {
        os_free(e);
        return nullptr;
    }
    return e;
}

ipcheck_entry_t* entry_add(ipcheck_t* t, const char* key, uint64_t now) { return map_add(t, t->table, key, now); }

// The /64 under net (its entry n) tracks one address fewer, and goes once
// it tracks none and holds no failures of its own. The lock is held.
void net_untrack(ipcheck_t* t, const char* net, ipcheck_entry_t* n) {
    if (n->addr_count > 0) n->addr_count--;
    if (n->addr_count == 0 && n->fail_count == 0) pl_map_del(t->table, net);
}

// Removes the entry under key, and an address from its /64's count. The
// lock is held.
void entry_del(ipcheck_t* t, const char* key) {
    const table_key k(key);
    if (pl_map_del(t->table, k.text) != 0 || !k.net[0]) return;
    if (ipcheck_entry_t* n = entry_get(t, k.net)) net_untrack(t, k.net, n);
}

// The entry that counts for a client, and its key: its own; for an IPv6
// address without one while its /64 tracks IPCHECK_NET_ADDRS_MAX addresses
// apart, the /64's. With add, a missing one is made (the /64's count of
// addresses raised); else NULL. The lock is held.
ipcheck_entry_t* client_entry(ipcheck_t* t, const table_key& k, uint64_t now, bool add, const char** key) {
    *key = k.text;
    if (ipcheck_entry_t* e = entry_get(t, k.text)) return e;
    ipcheck_entry_t* n = k.net[0] ? entry_get(t, k.net) : nullptr;
    if (n && n->addr_count >= IPCHECK_NET_ADDRS_MAX) {
        *key = k.net;
        return n;
    }
    if (!add) return nullptr;
    if (k.net[0] && !n && !(n = entry_add(t, k.net, now))) return nullptr;
    // Counted before the address is added, so that an eviction to make
    // room for it keeps the /64.
    if (n) n->addr_count++;
    ipcheck_entry_t* e = entry_add(t, k.text, now);
    if (!e && n) net_untrack(t, k.net, n);
    return e;
}

uint64_t name_hash(const ipcheck_t* t, const char* user) {
    if (!user) user = "";
    return hash_siphash_key(user, strlen(user), t->name_key);
}

std::string name_key(uint64_t hash) {
    char text[24];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// A failure counted for a network's or a name's entry, whose count covers
// the lock time from its first failure: an older count starts again (a
// lock in force stays). The count it reached.
int32_t count_wide(ipcheck_entry_t* e, uint64_t now, uint64_t window) {
    if (now >= e->locked_until_ms && (e->fail_count == 0 || now - e->first_seen_ms >= window)) {
        e->fail_count = 0;
        e->first_seen_ms = now;
    }
    e->last_fail_ms = now;
    if (e->fail_count < INT32_MAX) e->fail_count++;
    return e->fail_count;
}

// The entry whose lock keeps the client out now: its own, its /56's or its
// /48's; NULL when none. The lock is held.
const ipcheck_entry_t* lock_in_force(ipcheck_t* t, const table_key& k, uint64_t now) {
    const char* at = nullptr;
    if (const ipcheck_entry_t* e = client_entry(t, k, now, false, &at); e && locked_now(t, e, now)) return e;
    for (const char* wide : k.wide)
        if (const ipcheck_entry_t* n = wide[0] ? map_get(t->nets, wide) : nullptr; n && now < n->locked_until_ms)
            return n;
    return nullptr;
}

// The failures of user in the entry; NULL when it has none there.
ipcheck_name_fail_t* name_find(ipcheck_entry_t* e, uint64_t hash) {
    for (int32_t i = 0; i < e->name_count; ++i)
        if (e->names[i].name_hash == hash) return &e->names[i];
    return nullptr;
}

// A failure of the name: counted for the address and, while there is room,
// for the name.
void count_failure(ipcheck_entry_t* e, uint64_t hash) {
    if (e->fail_count < INT32_MAX) e->fail_count++;
    ipcheck_name_fail_t* n = name_find(e, hash);
    if (!n && e->name_count < IPCHECK_NAMES_MAX) {
        n = &e->names[e->name_count++];
        *n = {hash, 0};
    }
    if (n && n->fail_count < INT32_MAX) n->fail_count++;
}

// Takes the failures of the name off the address's count. Whether the
// address may be forgotten: no failures of other names remain.
bool clear_failures(ipcheck_entry_t* e, uint64_t hash) {
    if (ipcheck_name_fail_t* n = name_find(e, hash)) {
        e->fail_count = std::max(0, e->fail_count - n->fail_count);
        *n = e->names[--e->name_count];
        e->names[e->name_count] = {};
    }
    return e->fail_count == 0;
}

void reset_failures(ipcheck_entry_t* e) {
    e->fail_count = 0;
    e->name_count = 0;
    std::fill(std::begin(e->names), std::end(e->names), ipcheck_name_fail_t{});
}

}  // namespace

ipcheck_t* ipcheck_init(const libpwd_conf_t* conf) {
    auto* t = static_cast<ipcheck_t*>(os_malloc0(sizeof(ipcheck_t)));
    if (!t) return nullptr;
    t->now_ms = os_time_ms;
    t->max_ip_count = conf->max_ip_count > 0 ? conf->max_ip_count : IPCHECK_MAX_IP_DEFAULT;
    t->login_fail_count = conf->login_fail_count > 0 ? conf->login_fail_count : 0;
    t->login_fail_wait_m = conf->login_fail_wait_m > 0 ? conf->login_fail_wait_m : IPCHECK_WAIT_M_DEFAULT;
    if (pl_rand_bytes_kernel(t->name_key, sizeof t->name_key) != 0) {
        os_free(t);
        return nullptr;
    }
    if (conf->login_file && conf->login_file[0]) {
        const log_text_file_opt_t opt = {conf->login_file_size > 0 ? conf->login_file_size : 0,
                                         LOG_TEXT_FILE_TIME |
                                             (conf->login_file_keep_old ? LOG_TEXT_FILE_KEEP_OLD : 0u)};
        t->login_log = log_text_file_open(conf->login_file, &opt);
        if (t->login_log && !(t->fail_sum = log_sum_new(fail_summary, t, table_clock))) {
            ipcheck_exit(t);
            return nullptr;
        }
    }
    t->admin_uid = conf->admin_uid;
    if (!t->login_fail_count) {
        log_debug("login_fail_count=0 stop ipcheck!\n");
        return t;
    }
    pl_map_opt_t opts{};
    opts.type = PL_MAP_TYPE_HASH;
    opts.mode = PL_MODE_COPY_KEY | PL_MODE_FREE_VAL;
    t->table = pl_map_new(&opts);
    t->nets = pl_map_new(&opts);
    t->names = pl_map_new(&opts);
    t->lock = mutex_malloc();
    if (!t->table || !t->nets || !t->names || !t->lock) {
        ipcheck_exit(t);
        return nullptr;
    }
    return t;
}

void ipcheck_exit(ipcheck_t* t) {
    if (!t) return;
    log_sum_free(t->fail_sum);  // its last counts, into the login log
    log_text_file_close(t->login_log);
    pl_map_free(t->table);
    pl_map_free(t->nets);
    pl_map_free(t->names);
    mutex_free(t->lock);
    os_free(t);
}

void ipcheck_key(const char* ip, char* out, size_t size) {
    const std::string id = ip ? ip : "";
    const size_t blank = id.find(' ');
    if (blank != std::string::npos) {
        str_safecopy_trunc(out, size, ("local" + id.substr(blank)).c_str());
        return;
    }
    char addr[OS_IPADDR_CSTR_MAXN];
    char net[OS_IPADDR_CSTR_MAXN];
    str_safecopy_trunc(out, size, os_ip_cstr_client(id.c_str(), addr, sizeof addr, net, sizeof net) ? addr : id.c_str());
}

int ipcheck_check(ipcheck_t* t, const char* ip, char* errtext) {
    if (!t->login_fail_count) return 0;
    const table_key key(ip);
    if (admin_key(t, key.text)) return 0;
    os_mutex_guard guard(t->lock);
    const uint64_t now = t->now_ms();
    if (const ipcheck_entry_t* e = lock_in_force(t, key, now)) {
        if (errtext)
            snprintf(errtext, LIBPWD_ERRTEXT_SIZE, "Login failed %d times, Please try again in %0.2f minutes",
                     e->fail_count, static_cast<double>(e->locked_until_ms - now) / 60000.0);
        return 2;
    }
    // An IPv6 address is tracked from its first failure on, so that the
    // places of its /64 go to addresses that failed.
    const char* at = nullptr;
    ipcheck_entry_t* e = client_entry(t, key, now, !key.net[0], &at);
    if (e && e->fail_count >= t->login_fail_count) reset_failures(e);  // its lock has ended
    return 0;
}

uint32_t ipcheck_login_delay_ms(ipcheck_t* t, const char* ip, const char* user) {
    if (!t->login_fail_count) return 0;
    const table_key key(ip);
    if (admin_key(t, key.text)) return 0;
    const std::string name = name_key(name_hash(t, user));
    os_mutex_guard guard(t->lock);
    const uint64_t now = t->now_ms();
    const ipcheck_entry_t* e = map_get(t->names, name.c_str());
    const int64_t limit = budget(t, IPCHECK_NAME_CLIENTS);
    if (!e || e->fail_count < limit || now - e->first_seen_ms >= wait_ms(t) || lock_in_force(t, key, now)) return 0;
    const int64_t steps = 1 + (e->fail_count - limit) / t->login_fail_count;
    return static_cast<uint32_t>(std::min<int64_t>(IPCHECK_NAME_DELAY_MAX_MS, steps * IPCHECK_NAME_DELAY_MS));
}

int ipcheck_login_refused(ipcheck_t* t, const char* ip, const char* user, const char* reason) {
    const std::string what = std::string(ip ? ip : "") + ": " + (reason ? reason : "");
    fail_line(t, ip ? ip : "", user, what.c_str());
    return 0;
}

int ipcheck_login_locked(ipcheck_t* t, const char* ip, const char* user, const char* reason) {
    return ipcheck_login_refused(t, ip, user, (std::string("locked out, ") + (reason ? reason : "")).c_str());
}

int ipcheck_login_ok(ipcheck_t* t, const char* ip, const char* user) {
    if (!ip) ip = "";
    login_line(t, "info", "login from", user, ip);
    if (!t->login_fail_count) return 0;
    const uint64_t hash = name_hash(t, user);
    const table_key key(ip);
    if (admin_key(t, key.text)) return 0;
    os_mutex_guard guard(t->lock);
    const char* at = nullptr;
    ipcheck_entry_t* e = client_entry(t, key, t->now_ms(), false, &at);
    if (!e) return 0;
    // A success that raced with the failure that locked the client leaves
    // the lock as it is.
    if (locked_now(t, e, t->now_ms())) return 0;
    // A /64 that counts for its addresses stays while it tracks them.
    if (clear_failures(e, hash) && e->addr_count == 0) entry_del(t, at);
    return 0;
}

int ipcheck_login_fail(ipcheck_t* t, const char* ip, const char* user) {
    if (!ip) ip = "";
    fail_line(t, ip, user, ip);
    if (!t->login_fail_count) return 0;
    const uint64_t hash = name_hash(t, user);
    const table_key key(ip);
    if (admin_key(t, key.text)) return 0;
    std::vector<std::string> notes;  // logged once the lock is released
    {
        os_mutex_guard guard(t->lock);
        const uint64_t now = t->now_ms();
        const char* at = nullptr;
        if (ipcheck_entry_t* e = client_entry(t, key, now, true, &at)) {
            e->last_fail_ms = now;
            count_failure(e, hash);
            if (e->fail_count >= t->login_fail_count) e->locked_until_ms = now + wait_ms(t);
        }
        for (int i = 0; i < 2; ++i) {
            ipcheck_entry_t* n = key.wide[i][0] ? map_get(t->nets, key.wide[i]) : nullptr;
            if (key.wide[i][0] && !n) n = map_add(t, t->nets, key.wide[i], now);
            if (!n || now < n->locked_until_ms) continue;
            if (count_wide(n, now, wait_ms(t)) >= budget(t, kWideClients[i])) {
                n->locked_until_ms = now + wait_ms(t);
                notes.push_back("network " + std::string(key.wide[i]) + ": " + std::to_string(n->fail_count) +
                                " failed logins within " + std::to_string(t->login_fail_wait_m) +
                                " minutes: every address in it is locked out for " +
                                std::to_string(t->login_fail_wait_m) + " minutes");
            }
        }
        const std::string name = name_key(hash);
        ipcheck_entry_t* n = map_get(t->names, name.c_str());
        if (!n) n = map_add(t, t->names, name.c_str(), now);
        if (n && count_wide(n, now, wait_ms(t)) == budget(t, IPCHECK_NAME_CLIENTS))
            notes.push_back("user [" + std::string(user ? user : "") + "]: " + std::to_string(n->fail_count) +
                            " failed logins from every client within " + std::to_string(t->login_fail_wait_m) +
                            " minutes: its logins are slowed from now on");
    }
    for (const std::string& note : notes) log_warn("%s\n", note.c_str());
    return 0;
}

void ipcheck_evict_oldest(ipcheck_t* t) {
    // A lock in force outlives every entry without one: filling the table
    // with new addresses must not set a locked client free. Among the locked
    // (when nothing else is left) the lock that ends first goes. A /64 that
    // tracks addresses apart is kept: its count holds for them.
    const uint64_t now = t->now_ms();
    drop_lowest(
        t->table,
        [&](const ipcheck_entry_t* e) {
            if (e->addr_count > 0) return rank_t{-1, 0};
            return locked_now(t, e, now) ? rank_t{1, e->locked_until_ms} : rank_t{0, e->last_fail_ms};
        },
        [&](const char* key) { entry_del(t, key); });
}
