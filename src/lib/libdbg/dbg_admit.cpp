#define LOG_TAG "dbg"
#include "libdbg/dbg_admit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "libkxsd/sd_conf.h"
#include "liblog/liblog.h"
#include "libnet/libnet.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/string/str_text.h"

namespace {

// Without the daemon's record: every share 0, no limit.
const sd_conf kNoShares{};
std::atomic<const sd_conf*> g_conf{nullptr};

const sd_conf* conf_now() {
    const sd_conf* c = g_conf.load();
    return c ? c : &kNoShares;
}

// The connections of both doors before their login, by ticket.
struct held_t {
    net_ctx_t* nc;
    std::string peer;
};
std::mutex g_held_mu;
std::map<uint64_t, held_t> g_held;

// The closer of both doors: the connection whose place another took.
void close_held(uint64_t ticket) {
    std::lock_guard<std::mutex> g(g_held_mu);
    const auto it = g_held.find(ticket);
    if (it == g_held.end()) return;
    log_debug("[%s] gives its place before login\n", it->second.peer.c_str());
    net_stop(it->second.nc);
    net_shutdown(it->second.nc, 2);
    g_held.erase(it);
}

}  // namespace

void dbg_admit_set_conf(const sd_conf* conf) { g_conf.store(conf); }

int dbg_admit_take(int door, os_socket_t sock, const os_ipaddr_t* peer, uint64_t* ticket) {
    char ip[OS_IPADDR_CSTR_MAXN] = "";
    if (!peer || !os_ipaddr_ip_cstr(peer, ip, sizeof ip)) ip[0] = '\0';
    sd_admit_who who;
    uint64_t evicted = 0;
    int why = SD_ADMIT_OK;
    *ticket = 0;
    try {
        sd_admit_who_of(sock, ip, &who);
        sd_admit_set_closer(door, close_held);  // the door's connections are held here
        why = sd_admit_take_at(door, conf_now(), &who, ticket, &evicted);
    } catch (const std::bad_alloc&) {
        // The listen thread serves every door: memory short refuses this
        // connection only, which holds no place (sd_admit_take_at).
        log_error("[%s] out of memory: the connection is closed\n", ip);
        return 0;
    }
    if (why != SD_ADMIT_OK) {
        sd_admit_refused(why);
        return 0;
    }
    return 1;
}

void dbg_admit_hold(uint64_t ticket, net_ctx_t* nc, const char* peer) {
    if (!ticket || !nc) return;
    try {
        std::lock_guard<std::mutex> g(g_held_mu);
        g_held[ticket] = {nc, peer ? peer : ""};
    } catch (const std::bad_alloc&) {
        // Memory short: the connection goes on unheld, counted until its
        // login passes; a newcomer that takes its place leaves it open.
    }
}

void dbg_admit_passed(uint64_t ticket) {
    if (!ticket) return;
    {
        std::lock_guard<std::mutex> g(g_held_mu);
        g_held.erase(ticket);
    }
    sd_admit_release(ticket);
}

void dbg_admit_refused_fds(void*) { sd_admit_refused(SD_ADMIT_FDS); }

void dbg_admit_warn_network(const char* addrs, const char* what, const char* key) {
    std::string open;
    for (const std::string& item : str_items(addrs, ",;")) {
        if (item.empty()) continue;
        // Text that is no address is the file check's to name.
        os_ipaddr_t a;
        os_ipaddr_clear(&a);
        if (!os_ipaddr_ip_cstr_set(&a, item.c_str(), 0) || os_ip_cstr_is_loopback(item.c_str())) continue;
        if (!open.empty()) open += ", ";
        open += item;
    }
    if (open.empty()) return;
    log_warn("%s listens on %s, beyond this machine: its login and commands cross the network in plain text; "
             "keep %s on 127.0.0.1 and reach it through an SSH tunnel\n",
             what, open.c_str(), key);
}
