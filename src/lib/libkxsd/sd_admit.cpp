// Connections before the login: their shares, the places they give to
// clients holding fewer, the descriptor reserve and the count of refusals.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_admit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libkxsd/sd_conf.h"
#include "libpal/basic/os_time.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/posix/os_cgroup.h"
#include "libpal/os/posix/os_mem_use.h"
#include "libpal/os/posix/os_sock_owner.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_safe.h"
#include "liblog/liblog.h"

namespace {

constexpr uint64_t kLogPeriodMs = 1000;
constexpr uint64_t kReserveShare = 16;
constexpr uint64_t kReserveMin = 8;
constexpr uint64_t kReserveMax = 256;

// The connections of one client, oldest (lowest ticket) first.
struct client_rec {
    std::set<uint64_t> tickets;
    std::string net;  // its /64, or empty
    bool admin = false;
};

// The connections of one /64 and its clients.
struct net_rec {
    std::set<uint64_t> tickets;
    std::set<std::string> clients;
};

// A connection counted: its client and its door.
struct conn_rec {
    std::string client;
    int door = SD_ADMIT_DOOR_KXP;
};

struct admit_state {
    std::mutex mu;
    std::map<uint64_t, conn_rec> conns;  // ticket -> connection
    std::unordered_map<std::string, client_rec> clients;
    std::unordered_map<std::string, net_rec> nets;
    uint64_t next_ticket = 1;
    uint32_t refused[SD_ADMIT_REASONS] = {};  // by reason, since the last log line
    uint32_t evicted = 0;                     // places given, since the last log line
    uint64_t first_ms = 0;                    // the first of them; 0 when none
    bool has_owner = false;                   // the configuration file's owner is known
    uint32_t owner_uid = 0;
    std::atomic<sd_admit_close_proc_t> closers[SD_ADMIT_DOORS] = {};
};

admit_state g_admit;

// The client of the table that holds the most connections among those
// accepted by the filter, the oldest first connection deciding a tie; NULL
// when none is accepted.
template <typename Rec, typename Filter>
const typename Rec::value_type* most_held(const Rec& recs, Filter accept) {
    const typename Rec::value_type* best = nullptr;
    for (const auto& r : recs) {
        if (r.second.tickets.empty() || !accept(r)) continue;
        if (!best || r.second.tickets.size() > best->second.tickets.size() ||
            (r.second.tickets.size() == best->second.tickets.size() &&
             *r.second.tickets.begin() < *best->second.tickets.begin()))
            best = &r;
    }
    return best;
}

// The address of the /64 that holds the most of it, the oldest first
// connection deciding a tie (lock held).
const client_rec* most_of_net(const net_rec& n) {
    const client_rec* best = nullptr;
    for (const std::string& c : n.clients) {
        const client_rec& r = g_admit.clients.at(c);
        if (!best || r.tickets.size() > best->tickets.size() ||
            (r.tickets.size() == best->tickets.size() && *r.tickets.begin() < *best->tickets.begin()))
            best = &r;
    }
    return best;
}

size_t held_by(const std::string& client) {
    const auto it = g_admit.clients.find(client);
    return it == g_admit.clients.end() ? 0 : it->second.tickets.size();
}

// Whether who may have a place (lock held): SD_ADMIT_OK with *victim 0, or
// the ticket whose place it takes; otherwise the reason.
int decide(const sd_conf* conf, const sd_admit_who& who, uint64_t* victim) {
    *victim = 0;
    const uint64_t share = static_cast<uint64_t>(std::max(conf->max_unauth_per_ip, 0));
    const uint64_t total = static_cast<uint64_t>(std::max(conf->max_unauth_clients, 0));
    const size_t held = held_by(who.key);
    if (share && held >= share) return SD_ADMIT_PER_CLIENT;
    if (who.net[0] && share) {
        const auto n = g_admit.nets.find(who.net);
        if (n != g_admit.nets.end() && n->second.tickets.size() >= share * SD_ADMIT_NET_SHARES) {
            const client_rec* best = most_of_net(n->second);
            if (!best || best->tickets.size() <= held) return SD_ADMIT_PER_NET;
            *victim = *best->tickets.begin();
            return SD_ADMIT_OK;  // the /64's count, and so the table's, stays
        }
    }
    if (!total || g_admit.conns.size() < total) return SD_ADMIT_OK;
    // The newcomer's holder: its /64, else itself. It takes the place of the
    // holder with the most of those not the administrator's; the
    // administrator takes such a place whatever it holds, and another
    // administrator's only from one that holds more.
    const std::string own = who.net[0] ? who.net : who.key;
    const auto own_net = g_admit.nets.find(own);
    const size_t own_held = !who.net[0] ? held : own_net == g_admit.nets.end() ? 0 : own_net->second.tickets.size();
    const auto other = [&](bool admin) {
        const auto* client = most_held(g_admit.clients, [&](const auto& r) {
            return r.second.net.empty() && r.first != own && r.second.admin == admin;
        });
        const auto* net = admin ? nullptr : most_held(g_admit.nets, [&](const auto& r) { return r.first != own; });
        const size_t client_n = client ? client->second.tickets.size() : 0;
        const size_t net_n = net ? net->second.tickets.size() : 0;
        if (net && (net_n > client_n || (net_n == client_n && *net->second.tickets.begin() < *client->second.tickets.begin())))
            return std::make_pair(net_n, *most_of_net(net->second)->tickets.begin());
        return std::make_pair(client_n, client ? *client->second.tickets.begin() : uint64_t{0});
    };
    const auto [most, oldest] = other(false);
    if (most && (who.admin || most > own_held)) {
        *victim = oldest;
        return SD_ADMIT_OK;
    }
    if (!who.admin) return SD_ADMIT_ALL;
    const auto [admin_most, admin_oldest] = other(true);
    if (admin_most <= own_held) return SD_ADMIT_ALL;
    *victim = admin_oldest;
    return SD_ADMIT_OK;
}

// Stops counting a connection (lock held): its door, or -1 when it was not
// counted. Also takes back a count that stopped half-way (count): whatever
// of the ticket the tables hold goes, and a client or a /64 left without
// connections goes with it. Allocates nothing.
int forget(uint64_t ticket) {
    const auto it = g_admit.conns.find(ticket);
    if (it == g_admit.conns.end()) return -1;
    const int door = it->second.door;
    const auto c = g_admit.clients.find(it->second.client);
    if (c != g_admit.clients.end()) {
        c->second.tickets.erase(ticket);
        if (!c->second.net.empty()) {
            const auto n = g_admit.nets.find(c->second.net);
            if (n != g_admit.nets.end()) {
                n->second.tickets.erase(ticket);
                if (c->second.tickets.empty()) n->second.clients.erase(c->first);
                if (n->second.tickets.empty()) g_admit.nets.erase(n);
            }
        }
        if (c->second.tickets.empty()) g_admit.clients.erase(c);
    }
    g_admit.conns.erase(it);
    return door;
}

// Counts a new connection (lock held). Its records take memory: when an
// allocation fails on the way, what was counted of it is taken back
// before the exception goes on, so that a connection refused for want of
// memory holds no place.
uint64_t count(int door, const sd_admit_who& who) {
    const uint64_t ticket = g_admit.next_ticket++;
    try {
        g_admit.conns.emplace(ticket, conn_rec{who.key, door});
        client_rec& c = g_admit.clients[who.key];
        c.tickets.insert(ticket);
        c.net = who.net;
        c.admin = who.admin != 0;
        if (who.net[0]) {
            net_rec& n = g_admit.nets[who.net];
            n.tickets.insert(ticket);
            n.clients.insert(who.key);
        }
    } catch (...) {
        forget(ticket);
        throw;
    }
    return ticket;
}

void note(uint64_t now) {
    if (!g_admit.first_ms) g_admit.first_ms = now;
}

// The lines of the refusals and places given, which are then forgotten
// (lock held).
void log_counts(uint64_t now) {
    const uint32_t* n = g_admit.refused;
    const uint32_t total =
        n[SD_ADMIT_PER_CLIENT] + n[SD_ADMIT_PER_NET] + n[SD_ADMIT_ALL] + n[SD_ADMIT_FDS] + n[SD_ADMIT_THREADS];
    const unsigned spent = static_cast<unsigned>(now - g_admit.first_ms);
    if (total) {
        // Refusals for want of tasks are named only when there were some.
        char threads[32] = "";
        if (n[SD_ADMIT_THREADS]) snprintf(threads, sizeof threads, ", threads %u", n[SD_ADMIT_THREADS]);
        log_warn("refused %u connections before login in the last %u ms (per client %u, per /64 %u, in all %u, "
                 "descriptors %u%s)\n",
                 total, spent, n[SD_ADMIT_PER_CLIENT], n[SD_ADMIT_PER_NET], n[SD_ADMIT_ALL], n[SD_ADMIT_FDS], threads);
    }
    if (g_admit.evicted)
        log_warn("closed %u connections before login in the last %u ms for clients holding fewer\n", g_admit.evicted,
                 spent);
    std::fill(std::begin(g_admit.refused), std::end(g_admit.refused), 0u);
    g_admit.evicted = 0;
    g_admit.first_ms = 0;
}

// Takes the tighter of two limits: what is left of it, and the limit.
void tighter(uint64_t left, uint64_t limit, uint64_t* best_left, uint64_t* best_limit) {
    if (left < *best_left) {
        *best_left = left;
        *best_limit = limit;
    }
}

// Where the daemon's tasks are counted, found once: the system's limit and
// the pids groups that hold the daemon (its own and those above it).
struct task_files {
    std::mutex mu;
    bool known = false;
    uint64_t system_most = 0;         // the least of pid_max and threads-max; 0 unknown
    std::vector<std::string> groups;  // directories with pids.max and pids.current
};

task_files g_tasks;

// Fills g_tasks (its lock held). The groups' texts take memory: they are
// found aside and g_tasks is marked known only once they are in, so that a
// look that runs out of memory (std::bad_alloc, to the caller) leaves
// g_tasks as it was, unknown until a look finds them.
void find_task_files() {
    uint64_t pid_max = 0;
    uint64_t threads_max = 0;
    const uint64_t system_most = os_read_count("/proc/sys/kernel/pid_max", &pid_max) &&
                                         os_read_count("/proc/sys/kernel/threads-max", &threads_max)
                                     ? std::min(pid_max, threads_max)
                                     : 0;
    std::vector<std::string> groups = os_cgroup_dirs("pids", {"pids.max", "pids.current"});
    g_tasks.system_most = system_most;
    g_tasks.groups.swap(groups);
    g_tasks.known = true;
}

void tick_locked(uint64_t now, bool force) {
    if (g_admit.first_ms && (force || now - g_admit.first_ms >= kLogPeriodMs)) log_counts(now);
}

}  // namespace

uint64_t sd_admit_mem_limit(char* source, size_t size) {
    os_mem_bounds_t bounds{};
    os_mem_bounds_find(&bounds);
    const uint64_t limit = os_mem_bounds_tightest(&bounds, source, size);
    os_mem_bounds_close(&bounds);
    return limit;
}

uint64_t sd_admit_fd_reserve(uint64_t limit) { return std::clamp(limit / kReserveShare, kReserveMin, kReserveMax); }

int sd_admit_fds_spare(int admin) {
    uint64_t used = 0;
    uint64_t limit = 0;
    if (os_fd_usage(&used, &limit) != 0) return 0;
    const uint64_t keep = sd_admit_fd_reserve(limit) * (admin ? 1 : 2);
    return used < limit && limit - used > keep ? 1 : 0;
}

int sd_admit_tasks(uint64_t* left, uint64_t* limit) {
    *left = UINT64_MAX;
    *limit = UINT64_MAX;
    std::lock_guard<std::mutex> g(g_tasks.mu);
    if (!g_tasks.known) find_task_files();
    char load[128];
    // "0.20 0.18 0.12 1/80 11206": 80 tasks exist.
    const char* slash = g_tasks.system_most && os_read_line("/proc/loadavg", load, sizeof load) ? strchr(load, '/') : nullptr;
    if (slash) {
        const uint64_t now = strtoull(slash + 1, nullptr, 10);
        tighter(now < g_tasks.system_most ? g_tasks.system_most - now : 0, g_tasks.system_most, left, limit);
    }
    for (const std::string& dir : g_tasks.groups) {
        uint64_t most = 0;
        uint64_t now = 0;
        if (os_read_count((dir + "/pids.max").c_str(), &most) && os_read_count((dir + "/pids.current").c_str(), &now))  // "max": no limit
            tighter(now < most ? most - now : 0, most, left, limit);
    }
    return *limit == UINT64_MAX ? -1 : 0;
}

int sd_admit_threads_spare(int admin, uint64_t n) {
    uint64_t left = 0;
    uint64_t limit = 0;
    if (sd_admit_tasks(&left, &limit) != 0) return 1;
    return left >= sd_admit_fd_reserve(limit) * (admin ? 1 : 2) + n ? 1 : 0;
}

void sd_admit_who_of(os_socket_t sock, const char* ip, sd_admit_who* who) {
    *who = {};
    who->uid = OS_UID_UNKNOWN;
    if (!ip) ip = "";
    uint32_t uid = OS_UID_UNKNOWN;
    uint64_t own = 0;
    if (os_tcp_peer_account(sock, ip, &uid, &own)) {
        who->uid = uid;
        // Our own socket: the daemon's account made it for a session, whose
        // client the connection counts as (the caller's).
        who->own = uid == static_cast<uint32_t>(geteuid()) ? own : 0;
        if (uid == OS_UID_UNKNOWN)
            snprintf(who->key, sizeof who->key, "uid=unknown");
        else
            snprintf(who->key, sizeof who->key, "uid=%u", uid);
        std::lock_guard<std::mutex> g(g_admit.mu);
        who->admin = uid == 0 || (g_admit.has_owner && uid == g_admit.owner_uid) ? 1 : 0;
        return;
    }
    if (!os_ip_cstr_client(ip, who->key, sizeof who->key, who->net, sizeof who->net))
        str_safecopy_trunc(who->key, sizeof who->key, ip);
}

char* sd_admit_login_id(const sd_admit_who* who, const char* ip, char* out, size_t size) {
    if (!ip) ip = "";
    if (strncmp(who->key, "uid=", 4) == 0)
        snprintf(out, size, "%s %s", ip, who->key);
    else
        snprintf(out, size, "%s", ip);
    return out;
}

int sd_admit_take(const sd_conf* conf, const sd_admit_who* who, uint64_t* ticket, uint64_t* evicted) {
    return sd_admit_take_at(SD_ADMIT_DOOR_KXP, conf, who, ticket, evicted);
}

int sd_admit_take_at(int door, const sd_conf* conf, const sd_admit_who* who, uint64_t* ticket, uint64_t* evicted) {
    *ticket = 0;
    *evicted = 0;
    if (door < 0 || door >= SD_ADMIT_DOORS) door = SD_ADMIT_DOOR_KXP;
    uint64_t victim = 0;
    {
        std::lock_guard<std::mutex> g(g_admit.mu);
        const int why = decide(conf, *who, &victim);
        if (why != SD_ADMIT_OK) return why;
    }
    // Only the listen thread admits: since the decision connections could
    // only have left, and a victim that left has given its place already.
    if (!sd_admit_fds_spare(who->admin)) return SD_ADMIT_FDS;
    if (!sd_admit_threads_spare(who->admin)) return SD_ADMIT_THREADS;
    sd_admit_close_proc_t closer = nullptr;
    {
        std::lock_guard<std::mutex> g(g_admit.mu);
        // Counted first: a count that runs out of memory (it throws with
        // nothing counted) leaves the victim its place.
        const uint64_t mine = count(door, *who);
        const int victim_door = victim ? forget(victim) : -1;
        if (victim_door >= 0) {
            closer = g_admit.closers[victim_door].load();
            if (!closer) *evicted = victim;
            g_admit.evicted++;
            note(os_time_ms());
        }
        *ticket = mine;
    }
    if (closer) closer(victim);
    return SD_ADMIT_OK;
}

void sd_admit_set_closer(int door, sd_admit_close_proc_t proc) {
    if (door >= 0 && door < SD_ADMIT_DOORS) g_admit.closers[door].store(proc);
}

void sd_admit_release(uint64_t ticket) {
    if (!ticket) return;
    std::lock_guard<std::mutex> g(g_admit.mu);
    forget(ticket);
}

void sd_admit_refused(int why) {
    if (why < SD_ADMIT_PER_CLIENT || why >= SD_ADMIT_REASONS) return;
    const uint64_t now = os_time_ms();
    std::lock_guard<std::mutex> g(g_admit.mu);
    note(now);
    g_admit.refused[why]++;
    tick_locked(now, false);
}

void sd_admit_tick(int force) {
    const uint64_t now = os_time_ms();
    std::lock_guard<std::mutex> g(g_admit.mu);
    tick_locked(now, force != 0);
}

void sd_admit_reset(const sd_conf* conf) {
    {
        std::lock_guard<std::mutex> g(g_tasks.mu);
        find_task_files();
    }
    struct stat st {};
    const bool owner = conf && conf->conf_file && stat(conf->conf_file, &st) == 0;
    std::lock_guard<std::mutex> g(g_admit.mu);
    g_admit.conns.clear();
    g_admit.clients.clear();
    g_admit.nets.clear();
    std::fill(std::begin(g_admit.refused), std::end(g_admit.refused), 0u);
    g_admit.evicted = 0;
    g_admit.first_ms = 0;
    g_admit.has_owner = owner;
    g_admit.owner_uid = owner ? static_cast<uint32_t>(st.st_uid) : 0;
}

void sd_admit_held(const sd_admit_who* who, uint32_t* client, uint32_t* net, uint32_t* all) {
    std::lock_guard<std::mutex> g(g_admit.mu);
    *client = static_cast<uint32_t>(held_by(who->key));
    const auto n = who->net[0] ? g_admit.nets.find(who->net) : g_admit.nets.end();
    *net = n == g_admit.nets.end() ? 0 : static_cast<uint32_t>(n->second.tickets.size());
    *all = static_cast<uint32_t>(g_admit.conns.size());
}

char* sd_admit_threads_words(char* out, size_t size) {
    uint64_t left = 0;
    uint64_t limit = 0;
    sd_admit_tasks(&left, &limit);
    snprintf(out, size,
             "too many threads: the daemon may start %llu more of its %llu tasks, and keeps the last %llu for logins",
             static_cast<unsigned long long>(left), static_cast<unsigned long long>(limit),
             static_cast<unsigned long long>(2 * sd_admit_fd_reserve(limit)));
    return out;
}
