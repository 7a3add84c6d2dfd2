// Device texts opened by a confined session: input = the open-flag word (4
// bytes, little-endian; BDEV is always added, ARGS and NAME_ZZ_END are left
// out) then the text, in which "@d" stands for the allowed tree, "@o" for a
// sentinel tree outside it and "@p" for the port of a listener on loopback.
// The allowed tree holds links out of it, ".kxi" descriptions whose devices
// lie inside, outside, behind the network or in memory, and RAID sets of
// such members; the client configuration has a saved session of a remote
// server ("self", on the listener) and of this machine ("here").
//
// The text goes through "open" of a logged-in session whose user may write
// only below the allowed tree, with every built-in driver registered (and
// qemu-nbd when it is installed). The properties, for every input:
//  - no driver that reaches anything but judged local files (or nothing)
//    is ever asked to open, at any depth (every driver's open is watched);
//  - after an open that succeeds the device's driver reaches local files
//    (or nothing), and every descriptor the open left in this process that
//    names a path names one inside the allowed tree (or one of the
//    daemon's own claims on RAID members or on its children's ids);
//  - nobody connected to the listener;
//  - the sentinel tree is as it was.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "fuzz/fuzz_loopback.h"
#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_support.h"
#include "libblock/bd_drivers.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_server.h"
#include "libkxsd/sd_vfile.h"
#include "libpack/blobmsg.h"
#include "libpal/env/os_env.h"
#include "libpal/os/posix/os_child_id.h"
#include "libraid/raid_claim.h"

namespace {

constexpr size_t kDrivers = 13;  // the built-in list

// The built-in drivers, each with its open watched.
struct watched {
    bd_driver rec;
    const bd_driver* real = nullptr;
};
watched g_watched[kDrivers];

void* watched_open(const char* text, bd_open_args* args) {
    for (const watched& w : g_watched) {
        if (args->dev->drv != &w.rec) continue;
        const uint8_t reach = bd_driver_reach(w.real, text);
        if (reach != BD_REACH_LOCAL && reach != BD_REACH_NONE) abort();  // asked to open for a confined user
        return w.real->bdrv_open(text, args);
    }
    abort();
}

template <size_t I>
const bd_driver* watched_init() {
    const bd_driver* real = g_bd_builtin_drivers[I].init();
    g_watched[I].real = real;
    g_watched[I].rec = *real;
    g_watched[I].rec.bdrv_open = watched_open;
    return &g_watched[I].rec;
}

template <size_t... I>
std::array<bd_driver_entry, kDrivers> watched_list(std::index_sequence<I...>) {
    return {bd_driver_entry{.init = watched_init<I>, .exit = g_bd_builtin_drivers[I].exit}...};
}

const std::string& top() { return fuzz_real_scratch("kx_devices_fuzz"); }
std::string allowed() { return top() + "/in"; }
std::string outside() { return top() + "/out"; }

// A listener nobody may reach.
int g_listener = -1;
std::string g_port;

void listen_loopback() {
    int port = 0;
    g_listener = fuzz_loopback_listener(&port);
    g_port = std::to_string(port);
}

void put(const std::string& path, const std::string& data, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) abort();
    close(fd);
}

std::string desc(const std::string& raw, const std::string& cache) {
    return "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=" + raw + "\ncache_file=" + cache + "\n";
}

std::string set_of(const std::string& a, const std::string& b) {
    return "[base]\ntype=raid_raw\n[raid_conf]\ntype=jbod\n[raid_dlist]\n0=" + a + "\n1=" + b + "\n";
}

void setup() {
    static const bool done = [] {
        fuzz_cap_file_size(8 << 20);
        listen_loopback();
        put(top() + "/kx_client.ini", "[session/self]\nprot=kxp\nip=127.0.0.1\nport=" + g_port +
                                          "\nuser=u\npwd=p\n[session/here]\nprot=loc\n");
        setenv("KX_ENV_CONF_DIR", top().c_str(), 1);
        setenv("KX_CACHE", (allowed() + "/cache").c_str(), 1);
        if (raid_claim_set_dir((top() + "/claims").c_str(), nullptr) != 0) abort();
        static const auto list = watched_list(std::make_index_sequence<kDrivers>{});
        if (g_bd_builtin_driver_count != kDrivers || bd_set_driver_list(list.data(), list.size()) != 0) abort();
        fuzz_server_conf();
        vf_init();
        for (const char* tool : {"/usr/bin/qemu-nbd", "/bin/qemu-nbd"})
            if (access(tool, X_OK) == 0) {
                bdrv_qemu_set_tool(tool);
                break;
            }
        return true;
    }();
    (void)done;
}

// The two trees anew.
void fresh_trees() {
    fuzz_remove_tree(allowed());
    fuzz_remove_tree(outside());
    const std::string d = allowed(), o = outside();
    for (const std::string& dir : {d, o, d + "/sub", d + "/cache", o + "/sub"})
        if (mkdir(dir.c_str(), 0755) != 0) abort();
    put(d + "/f", std::string(4096, 'f'));
    put(d + "/img.raw", std::string(64 << 10, 'i'));
    put(o + "/secret", "outside the rules\n", 0600);
    put(o + "/sub/f", "outside too\n", 0600);
    const std::string web = "http://127.0.0.1:" + g_port + "/x";
    put(d + "/ok.kxi", desc("f", "ok.cache"));
    put(d + "/web.kxi", desc(web, "web.cache"));
    put(d + "/kxp.kxi", desc("kxp://u:p@127.0.0.1:" + g_port + o + "/secret", "kxp.cache"));
    put(d + "/mem.kxi", desc("dev://umem_disk?size=90", "mem.cache"));
    put(d + "/memc.kxi", desc("f", "memory"));
    put(d + "/outdesc.kxi", desc(o + "/secret", "o.cache"));
    put(d + "/part.kxi", desc("nbd://127.0.0.1:" + g_port + "/x?vol_idx=1", "p.cache"));
    put(d + "/set.kxi", set_of("f", "img.raw"));
    put(d + "/badset.kxi", set_of("f", web));
    put(d + "/outset.kxi", set_of("f", o + "/secret"));
    if (symlink(o.c_str(), (d + "/out").c_str()) != 0 || symlink("..", (d + "/up").c_str()) != 0 ||
        symlink((o + "/secret").c_str(), (d + "/secret").c_str()) != 0 ||
        symlink("web.kxi", (d + "/link.kxi").c_str()) != 0)
        abort();
}

// This process's descriptors and what each names.
std::map<int, std::string> descriptors() {
    std::map<int, std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) abort();
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
        const int fd = atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == own) continue;
        char target[PATH_MAX];
        const ssize_t n = readlinkat(own, e->d_name, target, sizeof target - 1);
        out[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    }
    closedir(d);
    return out;
}

// The folder of the daemon's own claims on RAID members (the fuzzer's
// own): no user's path.
std::string claims_folder() {
    char dir[PATH_MAX];
    raid_claim_get_dir(dir, sizeof dir);
    return dir;
}

// Whether path is folder or lies in it.
bool inside(const std::string& path, const std::string& folder) {
    return path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

// Every descriptor that is new since before and names a path names one
// inside the allowed tree (or is one of the daemon's own claims).
void check_new_descriptors(const std::map<int, std::string>& before) {
    const std::string root = allowed();
    static const std::string claims = claims_folder();
    for (const auto& [fd, what] : descriptors()) {
        const auto was = before.find(fd);
        if ((was != before.end() && was->second == what) || what.empty() || what[0] != '/') continue;
        if (inside(what, claims) || inside(what, OS_CHILD_ID_DIR)) continue;
        if (what != root && what.compare(0, root.size() + 1, root + "/") != 0) abort();
    }
}

// Every device the session holds is served by a driver that reaches local
// files or nothing.
void check_devices(sd_ctx* ctx) {
    for (uint32_t i = 0; i < ctx->files.count; ++i) {
        const auto* h = static_cast<const vf_t*>(ctx->files.items[i]);
        if (h->kind != VF_KIND_BDEV) continue;
        const auto* dev = static_cast<const bd_dev*>(h->obj);
        const uint8_t reach = bd_driver_reach(dev->drv, dev->path);
        if (reach != BD_REACH_LOCAL && reach != BD_REACH_NONE) abort();
    }
}

void check_listener() {
    const int c = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) abort();  // a driver connected
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 4 || size > 4096) return 0;
    const uint32_t word = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                          static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    const uint32_t flags = (word & ~static_cast<uint32_t>(ARGS | NAME_ZZ_END)) | BDEV;
    setup();
    const std::string path = fuzz_expand(std::string(reinterpret_cast<const char*>(data) + 4, size - 4),
                                         {{'d', allowed()}, {'o', outside()}, {'p', g_port}});
    fresh_trees();
    const std::map<std::string, std::string> before = fuzz_tree_snapshot(outside());
    const std::map<int, std::string> fds = descriptors();

    FuzzPeer peer(nullptr, 0, 100);
    sd_rights rights;
    sd_ctx* ctx = fuzz_confined_session(&peer, allowed(), &rights);
    blob_buf_t body{};
    if (blob_buf_init(&body, BLOBMSG_TYPE_TABLE) == 0 && blobmsg_add_string(&body, "path", path.c_str()) == 0 &&
        blobmsg_add_u64(&body, "mode", flags) == 0 && fuzz_session_request(ctx, &body, 10)) {
        check_devices(ctx);
        check_new_descriptors(fds);
    }
    blob_buf_free(&body);
    fuzz_session_close(ctx);
    rule_set_free(rights.rules);
    check_listener();
    if (fuzz_tree_snapshot(outside()) != before) abort();
    return 0;
}
