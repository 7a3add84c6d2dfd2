#define LOG_TAG "pwd"
#include "libpwd/ipcheck.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/hash/hash_func.h"
#include "libpal/memory/random.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/string/str_safe.h"

namespace {

// The user name as written to the login log: control characters become
// "?", so that no name can forge a line of its own.
std::string log_name(const char* user) {
    std::string s = user ? user : "";
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return s;
}

// One login log line: "\t<level>\t<user>\tlogin\t<what> <address>\n".
void login_line(ipcheck_t* t, const char* level, const char* what, const char* user, const char* ip) {
    if (t->login_log) log_text_file_printf(t->login_log, "\t%s\t%s\tlogin\t%s %s\n", level, log_name(user).c_str(), what, ip);
}

// The key of a login id and the /64 whose entry counts for it when it has
// none of its own (empty for other clients), on the stack.
struct table_key {
    char text[IPCHECK_KEY_SIZE];
    char net[OS_IPADDR_CSTR_MAXN];
    explicit table_key(const char* ip) {
        ipcheck_key(ip, text, sizeof text);
        char addr[OS_IPADDR_CSTR_MAXN];
        if (strncmp(text, "local ", 6) == 0 || !os_ip_cstr_client(text, addr, sizeof addr, net, sizeof net))
            net[0] = 0;
    }
};

ipcheck_entry_t* entry_get(ipcheck_t* t, const char* key) {
    return static_cast<ipcheck_entry_t*>(pl_map_get_nolock(t->table, key));
}

bool locked_now(const ipcheck_t* t, const ipcheck_entry_t* e, uint64_t now) {
    return e->fail_count >= t->login_fail_count && now < e->locked_until_ms;
}

// A new entry under key (after an eviction when the table is full); NULL
// when the table cannot take it. The lock is held.
ipcheck_entry_t* entry_add(ipcheck_t* t, const char* key, uint64_t now) {
    if (pl_map_count(t->table) >= static_cast<uint64_t>(t->max_ip_count)) ipcheck_evict_oldest(t);
    auto* e = static_cast<ipcheck_entry_t*>(safe_calloc(1, sizeof(ipcheck_entry_t)));
    e->first_seen_ms = now;
    if (pl_map_set(t->table, key, e) != 0) {
        os_free(e);
        return nullptr;
    }
    return e;
}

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
        const log_text_file_opt_t opt = {conf->login_file_size > 0 ? conf->login_file_size : 0, LOG_TEXT_FILE_TIME};
        t->login_log = log_text_file_open(conf->login_file, &opt);
    }
    if (!t->login_fail_count) {
        log_warn("login_fail_count=0 stop ipcheck!\n");
        return t;
    }
    pl_map_opt_t opts{};
    opts.type = PL_MAP_TYPE_HASH;
    opts.mode = PL_MODE_COPY_KEY | PL_MODE_FREE_VAL;
    t->table = pl_map_new(&opts);
    t->lock = mutex_malloc();
    if (!t->table || !t->lock) {
        ipcheck_exit(t);
        return nullptr;
    }
    return t;
}

void ipcheck_exit(ipcheck_t* t) {
    if (!t) return;
    log_text_file_close(t->login_log);
    pl_map_free(t->table);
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
    os_mutex_guard guard(t->lock);
    const uint64_t now = t->now_ms();
    // An IPv6 address is tracked from its first failure on, so that the
    // places of its /64 go to addresses that failed.
    const char* at = nullptr;
    ipcheck_entry_t* e = client_entry(t, key, now, !key.net[0], &at);
    if (!e || e->fail_count < t->login_fail_count) return 0;
    if (now < e->locked_until_ms) {
        if (errtext)
            snprintf(errtext, LIBPWD_ERRTEXT_SIZE, "Login failed %d times, Please try again in %0.2f minutes",
                     e->fail_count, static_cast<double>(e->locked_until_ms - now) / 60000.0);
        return 2;
    }
    reset_failures(e);
    return 0;
}

int ipcheck_login_locked(ipcheck_t* t, const char* ip, const char* user, const char* reason) {
    const std::string what = std::string(ip ? ip : "") + ": locked out, " + (reason ? reason : "");
    login_line(t, "warn", "login failed form", user, what.c_str());
    return 0;
}

int ipcheck_login_ok(ipcheck_t* t, const char* ip, const char* user) {
    if (!ip) ip = "";
    login_line(t, "info", "login from", user, ip);
    if (!t->login_fail_count) return 0;
    const uint64_t hash = name_hash(t, user);
    const table_key key(ip);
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
    login_line(t, "warn", "login failed form", user, ip);
    if (!t->login_fail_count) return 0;
    const uint64_t hash = name_hash(t, user);
    const table_key key(ip);
    os_mutex_guard guard(t->lock);
    const uint64_t now = t->now_ms();
    const char* at = nullptr;
    ipcheck_entry_t* e = client_entry(t, key, now, true, &at);
    if (!e) return 0;
    e->last_fail_ms = now;
    count_failure(e, hash);
    if (e->fail_count >= t->login_fail_count)
        e->locked_until_ms = now + static_cast<uint64_t>(t->login_fail_wait_m) * 60000u;
    return 0;
}

void ipcheck_evict_oldest(ipcheck_t* t) {
    // A lock in force outlives every entry without one: filling the table
    // with new addresses must not set a locked client free. Among the locked
    // (when nothing else is left) the lock that ends first goes. A /64 that
    // tracks addresses apart is kept: its count holds for them.
    const uint64_t now = t->now_ms();
    std::vector<std::pair<std::string, const ipcheck_entry_t*>> candidates;
    pl_map_iter_t it{};
    for (int r = pl_map_iter_first(t->table, &it, 0); r == 0; r = pl_map_iter_next(t->table, &it)) {
        const auto* e = static_cast<const ipcheck_entry_t*>(it.value);
        if (e->addr_count == 0) candidates.emplace_back(static_cast<const char*>(it.key), e);
    }
    const bool any_unlocked = std::any_of(candidates.begin(), candidates.end(),
                                          [&](const auto& c) { return !locked_now(t, c.second, now); });
    const auto age = [&](const ipcheck_entry_t* e) -> uint64_t {
        if (any_unlocked) return locked_now(t, e, now) ? UINT64_MAX : e->last_fail_ms;
        return e->locked_until_ms;
    };
    uint64_t oldest = UINT64_MAX;
    for (const auto& c : candidates) oldest = std::min(oldest, age(c.second));
    std::vector<std::string> victims;
    for (const auto& c : candidates)
        if (age(c.second) == oldest && (!any_unlocked || !locked_now(t, c.second, now))) victims.push_back(c.first);
    for (const std::string& key : victims) entry_del(t, key.c_str());
}
