// Connections before the login: their limits, the descriptor reserve and
// the count of refusals.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_admit.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "libkxsd/sd_conf.h"
#include "libpal/basic/os_time.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/posix/os_system.h"
#include "liblog/liblog.h"

namespace {

constexpr uint64_t kLogPeriodMs = 1000;
constexpr uint64_t kReserveShare = 16;
constexpr uint64_t kReserveMin = 8;
constexpr uint64_t kReserveMax = 256;

struct admit_state {
    std::mutex mu;
    std::unordered_map<std::string, uint32_t> by_addr;  // addresses with connections counted
    uint32_t all = 0;
    uint32_t refused[SD_ADMIT_FDS + 1] = {};  // by reason, since the last log line
    uint64_t first_refused_ms = 0;            // the first of them; 0 when none
};

admit_state g_admit;

// The key under which ip is counted: an IPv6 address by its /64.
std::string addr_key(const char* ip) {
    char group[OS_IPADDR_CSTR_MAXN];
    if (!ip) return "";
    return os_ip_cstr_group(ip, group, sizeof group) ? group : ip;
}

// Whether the process has more free descriptors than the reserve. A count
// that fails for want of a descriptor answers no.
bool fds_to_spare() {
    uint64_t used = 0;
    uint64_t limit = 0;
    if (os_fd_usage(&used, &limit) != 0) return false;
    return used < limit && limit - used > sd_admit_fd_reserve(limit);
}

// The line of the refusals counted, which are then forgotten (lock held).
void log_refused(uint64_t now) {
    const uint32_t* n = g_admit.refused;
    const uint32_t total = n[SD_ADMIT_PER_ADDR] + n[SD_ADMIT_ALL] + n[SD_ADMIT_FDS];
    if (total)
        log_warn("refused %u connections before login in the last %u ms (per address %u, in all %u, "
                 "descriptors %u)\n",
                 total, static_cast<unsigned>(now - g_admit.first_refused_ms), n[SD_ADMIT_PER_ADDR],
                 n[SD_ADMIT_ALL], n[SD_ADMIT_FDS]);
    std::fill(std::begin(g_admit.refused), std::end(g_admit.refused), 0u);
    g_admit.first_refused_ms = 0;
}

void tick_locked(uint64_t now, bool force) {
    if (g_admit.first_refused_ms && (force || now - g_admit.first_refused_ms >= kLogPeriodMs)) log_refused(now);
}

}  // namespace

uint64_t sd_admit_fd_reserve(uint64_t limit) { return std::clamp(limit / kReserveShare, kReserveMin, kReserveMax); }

int sd_admit_take(const sd_conf* conf, const char* ip) {
    const std::string addr = addr_key(ip);
    {
        std::lock_guard<std::mutex> g(g_admit.mu);
        const auto it = g_admit.by_addr.find(addr);
        const uint32_t held = it == g_admit.by_addr.end() ? 0 : it->second;
        if (conf->max_unauth_per_ip > 0 && held >= static_cast<uint32_t>(conf->max_unauth_per_ip))
            return SD_ADMIT_PER_ADDR;
        if (conf->max_unauth_clients > 0 && g_admit.all >= static_cast<uint32_t>(conf->max_unauth_clients))
            return SD_ADMIT_ALL;
    }
    // Only the listen thread admits: the counts can only have fallen since.
    if (!fds_to_spare()) return SD_ADMIT_FDS;
    std::lock_guard<std::mutex> g(g_admit.mu);
    g_admit.by_addr[addr]++;
    g_admit.all++;
    return SD_ADMIT_OK;
}

void sd_admit_release(const char* ip) {
    std::lock_guard<std::mutex> g(g_admit.mu);
    const auto it = g_admit.by_addr.find(addr_key(ip));
    if (it == g_admit.by_addr.end()) return;
    if (--it->second == 0) g_admit.by_addr.erase(it);
    g_admit.all--;
}

void sd_admit_refused(int why) {
    if (why < SD_ADMIT_PER_ADDR || why > SD_ADMIT_FDS) return;
    const uint64_t now = os_time_ms();
    std::lock_guard<std::mutex> g(g_admit.mu);
    if (!g_admit.first_refused_ms) g_admit.first_refused_ms = now;
    g_admit.refused[why]++;
    tick_locked(now, false);
}

void sd_admit_tick(int force) {
    const uint64_t now = os_time_ms();
    std::lock_guard<std::mutex> g(g_admit.mu);
    tick_locked(now, force != 0);
}

void sd_admit_reset() {
    std::lock_guard<std::mutex> g(g_admit.mu);
    g_admit.by_addr.clear();
    g_admit.all = 0;
    std::fill(std::begin(g_admit.refused), std::end(g_admit.refused), 0u);
    g_admit.first_refused_ms = 0;
}

void sd_admit_held(const char* ip, uint32_t* addr, uint32_t* all) {
    std::lock_guard<std::mutex> g(g_admit.mu);
    const auto it = g_admit.by_addr.find(addr_key(ip));
    *addr = it == g_admit.by_addr.end() ? 0 : it->second;
    *all = g_admit.all;
}
