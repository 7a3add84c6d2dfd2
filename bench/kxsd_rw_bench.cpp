// Transfers of the file RPC server on loopback beside the reference tools,
// in one run, each with the CPU time it took (client and server together).
//
// A minimal client of our own on libnet net handles and the pack codecs
// drives a server started in this process (the CPU of both is this
// process's); the reference tools run as child processes (their CPU is
// that of the children, counted once they are waited for).
//
//   BM_kxp_read/<codec>, BM_kxp_write/<codec>: 1 GiB in 2 MiB pread/pwrite
//     requests, one in flight, codec 0 "none" or 1 "lz4";
//     BM_kxp_write_inflight/<n>: the writes with n requests on their way
//     on the one connection (the server serves them in order);
//   BM_nbdcopy_read/<in flight>, BM_nbdcopy_write/<in flight>: nbdkit's
//     "file" plugin and nbdcopy over one connection, 2 MiB requests, 64 in
//     flight (nbdcopy's default) or 1 (every nbdkit figure has the start
//     and end of nbdkit and its client taken off: the same run on 64 KiB
//     files, "startup_ms");
//   BM_kxp_pread_4k: 4 KiB preads at random offsets, one in flight:
//     p50_us and p99_us; BM_kxp_read_ruled and BM_kxp_pread_4k_ruled: the
//     same for a user with path rules; BM_kxp_pwrite_4k and
//     BM_kxp_pwrite_4k_ruled: 4 KiB pwrites at random offsets of a 64 MiB
//     file in memory, one in flight (p50_us, p99_us), for the two users (a
//     user with rules has each write of a held handle guarded against
//     set-ID bits); BM_nbdcopy_4k: nbdcopy with 4 KiB requests, one
//     in flight (avg_us, the whole copy over its requests); BM_nbdsh_4k: a
//     pread loop in nbdsh (p50_us, p99_us, timed in Python);
//   BM_kxps_read: BM_kxp_read/none over TLS; BM_kxps_read_inflight/<n>:
//     the same with n requests on their way; BM_sftp_read/<buffer KiB>:
//     sftp "get" of the same file from an sshd of our own on a loopback
//     port (throw-away keys, aes128-gcm@openssh.com), 32 KiB (sftp's
//     default) or 256 KiB requests, 64 in flight.
//
//   BM_kxp_login_owner/<check>, BM_kxps_login_owner/<check>: connection,
//     empty login of protected mode and close, 2000 times (p50_us,
//     p99_us), with the owner of the peer's socket asked of the
//     kernel (1) or taken as the caller's own (0);
//     BM_kxp_pread_4k_owner/<check>: BM_kxp_pread_4k on such a session;
//     BM_tcp_peer_owner: the kernel's answer alone (p50_us, p99_us).
//
//   BM_cli_read/<codec>, BM_clis_read: the client library (kxsd_client)
//     reading the same 1 GiB with kxsd_cli_pread in its measured block
//     size, over kxp and over kxps; BM_dev_read/<codec>: the same reads
//     through the block layer, a device of the remote-disk back end opened
//     from a kxp:// URL (bd_pread); BM_nbdcopy_read_default: nbdcopy -C 1
//     with its own request size and 64 requests in flight; BM_cli_pread_4k: its 4 KiB random
//     reads (p50_us, p99_us) and BM_cli_probe: its round-trip probe
//     (ioctl 10002), the floor of any request; BM_cli_sha256: the
//     server's SHA-256 of the 1 GiB file through the client's hash job,
//     beside BM_openssl_sha256: openssl dgst -sha256 of the same file here
//     (SHA extensions like ours, its start-up taken off).
//
//   BM_daemon_read/<in flight>: the reads of BM_kxp_read/0 from a kxsd
//     started as a user runs it (its own directory and kxsd.ini), with 1
//     or 64 requests on their way, beside BM_nbdcopy_read with as many.
//
//   BM_sessions_hash/<worker>: 50 sessions hashing at once, the threads
//     their jobs add and the throughput of all (see below).
//
//   BM_qemu_open, BM_qemu_read: the qemu back end's open and sequential
//     read of a qcow2 image, beside BM_qemu_tcp_open and BM_qemu_tcp_read,
//     the same with its child on a loopback TCP port (see below).
//
// Each comparison prints a ratio line after the table: the tool's median
// time over ours (above 1: faster), wall and CPU.
//
// The data file is half random, half text (a disk's mix); every reader
// finds it in the page cache; writes go to a file in /dev/shm. Each case
// runs twice (the first run of a process also pays for its first touches).
// nbdcopy makes no block-status requests (--no-extents): our client makes
// none either.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_command.h"
#include "libblock/bd_drivers.h"
#include "libblock/block.h"
#include "libblock/c_seek.h"
#include "libblock/peers/peer_util.h"
#include "libkxcli/kx_conf.h"
#include "libkxsd/sd_client.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_server.h"
#include "libnet/libnet.h"
#include "libpack/blobmsg.h"
#include "libpack/zcomp.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/posix/os_sock_owner.h"
#include "libssl/polarssl.h"
#include "liblog/liblog.h"
#include "support/text_oracle.h"
#include "support/thread_probe.h"

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t kFileSize = 1024 * MiB;
constexpr uint32_t kRequest = 2 * MiB;
constexpr int kSmallCount = 20000;
constexpr uint64_t kSmallFile = 64 * MiB;

double cpu_secs(int who) { return bench_cpu_seconds(who); }

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string capture(const std::string& cmd) { return run_command(cmd, true).out; }

bool write_sample(const std::string& path, uint64_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(MiB / 16);
    std::string text;
    while (text.size() < MiB / 2) text += "kxsd sample record " + std::to_string(text.size()) + " of a disk image\n";
    for (uint64_t done = 0; done < size; done += MiB) {
        for (auto& w : block) w = rng();
        fwrite(block.data(), 1, MiB / 2, f);
        fwrite(text.data(), 1, MiB / 2, f);
    }
    return fclose(f) == 0;
}

// The files, the server and the throw-away keys, made once.
struct Setup {
    text_oracle::TempDir dir;
    std::string src, small, dst, small_dst, crt, key;
    uint32_t kxp = 0, kxps = 0;
    bool ok = false;
    std::string path(const char* name) const { return (dir.path() / name).string(); }
    Setup() {
        src = path("src.bin");
        small = path("small.bin");
        // Written files go to memory, so that no write-back of an earlier
        // run slows a later one.
        dst = "/dev/shm/kxsd_rw_bench_" + std::to_string(getpid()) + ".bin";
        small_dst = "/dev/shm/kxsd_rw_bench_" + std::to_string(getpid()) + "_small.bin";
        crt = path("crt.pem");
        key = path("key.der");
        if (!write_sample(src, kFileSize) || !write_sample(small, kSmallFile) || !write_sample(small_dst, kSmallFile))
            return;
        const std::string pem = path("key.pem");
        if (run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + pem + " -out " + crt +
                " -subj /CN=kxsd-bench -days 2 2>/dev/null >/dev/null") != 0 ||
            run("openssl rsa -in " + pem + " -outform DER -traditional -out " + key + " 2>/dev/null") != 0)
            return;
        const std::string users = path("users.ini"), main = path("kxsd.ini");
        // ruled: the same rights with path rules (its reads are judged at the
        // open), which admit the data files and the file of small writes.
        text_oracle::write_file(users, "[alice]\npasswd=pw\nwrite_enable=1\n[ruled]\npasswd=pw\nwrite_enable=1\n"
                                       "path_allow_rule=" + dir.path().string() + "/," + small_dst + "\n");
        text_oracle::write_file(main, "[kxsd]\nuser=admin\npasswd=adminpw\nuser_conf=" + users + "\n");
        log2_set_level_str(nullptr, "warn");
        bd_drivers_init(nullptr);  // the server's handle layer then finds every back end started
        // The client's settings of this run: its known-servers file records
        // this run's throw-away certificate.
        kx_set_conf_env(dir.path().c_str());
        libssl_init();
        libnet_init();
        libkxsd_init();
        kxsd_load_conf(main.c_str());
        sd_conf* c = &g_sd_conf;
        c->kxp_server_port = 1;
        c->kxps_server_port = 1;
        for (char** f : {&c->kxp_server_addr, &c->kxps_server_addr}) {
            os_free(*f);
            *f = os_strdup("127.0.0.1");
        }
        os_free(c->kxps_crt_file);
        os_free(c->kxps_key_file);
        c->kxps_crt_file = os_strdup(crt.c_str());
        c->kxps_key_file = os_strdup(key.c_str());
        kxsd_cli_init();
        if (kxsd_start_server() != 0) return;
        kxp = kxsd_server_port(0);
        kxps = kxsd_server_port(1);
        ok = kxp && kxps;
    }
    ~Setup() {
        unlink(dst.c_str());
        unlink(small_dst.c_str());
        kxsd_stop_server();
        libkxsd_exit();
        libnet_exit();
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// ---- the client

class Client {
public:
    ~Client() {
        if (nc_.sock || nc_.ssl) net_close(&nc_);
        blob_buf_free(&b_);
        if (codec_) zcomp_codec_close(codec_);
    }
    // Connects and logs in, then chooses the codec (codec NULL: the login alone).
    bool connect(uint32_t port, bool tls, const char* codec, const char* user = "alice", const char* passwd = "pw") {
        const std::string url = std::string(tls ? "kxps" : "kxp") + "://127.0.0.1:" + std::to_string(port);
        pl_err_t err{};
        if (net_open3(&nc_, url.c_str(), nullptr, &err) != 0) return false;
        begin();
        blobmsg_add_string(&b_, "user", user);
        blobmsg_add_string(&b_, "passwd", passwd);
        if (call(1) != 0) return false;
        if (!codec) return true;
        begin();
        blobmsg_add_u64(&b_, "fd", 0);
        blobmsg_add_u32(&b_, "cmd", 10001);
        blobmsg_add_u32(&b_, "len", 0);
        blobmsg_add_field(&b_, BLOBMSG_TYPE_BINARY, "data", codec, strlen(codec) + 1);
        codec_ = zcomp_codec_by_name(codec);
        return codec_ && call(20) == 0;
    }
    const char* cipher() const { return nc_.ssl ? SSL_get_cipher_name(static_cast<SSL*>(nc_.ssl)) : "none"; }
    uint64_t open(const std::string& path, int flag) {
        begin();
        blobmsg_add_string(&b_, "path", path.c_str());
        blobmsg_add_u32(&b_, "flag", static_cast<uint32_t>(flag));
        blobmsg_add_u32(&b_, "mode", 0644);
        return call(25) == 0 ? u64("fd") : 0;
    }
    // The unpacked bytes (into out when they were packed), or -1.
    int64_t pread(uint64_t fd, uint32_t len, uint64_t off, std::vector<uint8_t>* out) {
        return send_pread(fd, len, off) ? recv_pread(out) : -1;
    }
    // The request of pread alone: its reply is read by recv_pread, so that
    // several requests can be on their way on the connection.
    bool send_pread(uint64_t fd, uint32_t len, uint64_t off) {
        begin();
        blobmsg_add_u64(&b_, "fd", fd);
        blobmsg_add_u32(&b_, "len", len);
        blobmsg_add_u64(&b_, "offset", off);
        return send(29);
    }
    int64_t recv_pread(std::vector<uint8_t>* out) {
        if (recv() != 0) return -1;
        const blob_attr_t* data = find("data");
        const auto n = static_cast<int64_t>(static_cast<int32_t>(u64("len")));
        if (!data || n < 0) return -1;
        if (zcomp_codec_id(codec_) == ZCOMP_ID_NONE) return n;
        return zcomp_codec_decompress(codec_, blobmsg_data(data), static_cast<size_t>(blobmsg_data_len(data)),
                                      out->data(), out->size()) == n
                   ? n
                   : -1;
    }
    int64_t pwrite(uint64_t fd, const uint8_t* buf, uint32_t len, uint64_t off) {
        return send_pwrite(fd, buf, len, off) ? recv_len() : -1;
    }
    // The request of pwrite alone: its reply is read by recv_len, so that
    // several requests can be on their way on the connection.
    bool send_pwrite(uint64_t fd, const uint8_t* buf, uint32_t len, uint64_t off) {
        begin();
        blobmsg_add_u64(&b_, "fd", fd);
        blobmsg_add_u32(&b_, "flags", 0);
        blobmsg_add_u32(&b_, "len", len);
        blobmsg_add_u64(&b_, "offset", off);
        void* room = nullptr;
        blob_attr_t* attr = blobmsg_alloc_binary_buffer(&b_, "data", zcomp_bound(len), &room);
        const int packed = zcomp_codec_compress(codec_, buf, len, room, zcomp_bound(len));
        return attr && packed > 0 && blobmsg_add_binary_buffer(&b_, attr, static_cast<size_t>(packed)) == 0 && send(30);
    }
    // The count of the next write reply, or -1.
    int64_t recv_len() { return recv() == 0 ? static_cast<int32_t>(u64("len")) : -1; }

private:
    void begin() { blob_buf_init(&b_, BLOBMSG_TYPE_TABLE); }
    // Sends the request, reads the reply; its "errno".
    int call(int code) { return send(code) ? recv() : -1; }
    bool send(int code) {
        const auto* root = static_cast<const blob_attr_t*>(b_.buf);
        const uint8_t head[4] = {'K', 'X', 1, static_cast<uint8_t>(code)};
        const unsigned len = blob_pad_len(root);
        return net_write_all_bs(&nc_, head, 4, 4) >= 0 && net_write_all_bs(&nc_, root, len, len) >= 0;
    }
    // Reads the next reply; its "errno".
    int recv() {
        uint8_t rh[8];
        if (net_read_all_bs(&nc_, rh, 8, 8) < 0) return -1;
        const uint32_t word = (uint32_t{rh[4]} << 24) | (uint32_t{rh[5]} << 16) | (uint32_t{rh[6]} << 8) | rh[7];
        const uint32_t p = (((word & 0xFFFFFF) + 3) & ~3u);
        if (p < 4) return -1;
        if (reply_.size() < p) reply_.resize(p);
        memcpy(reply_.data(), rh + 4, 4);
        if (p > 4 && net_read_all_bs(&nc_, reply_.data() + 4, p - 4, p - 4) < 0) return -1;
        return static_cast<int32_t>(u64("errno"));
    }
    const blob_attr_t* find(const char* name) {
        const auto* root = reinterpret_cast<const blob_attr_t*>(reply_.data());
        blob_walk_t walk;
        blob_walk_init(&walk, blob_data(root), blob_raw_len(root) - 4);
        while (const blob_attr_t* a = blob_walk_next(&walk))
            if (strcmp(blobmsg_name(a), name) == 0) return a;
        return nullptr;
    }
    uint64_t u64(const char* name) {
        const blob_attr_t* a = find(name);
        if (!a) return static_cast<uint64_t>(-1);
        return blobmsg_type(a) == BLOBMSG_TYPE_INT64 ? blobmsg_get_u64(a) : blobmsg_get_u32(a);
    }

    net_ctx_t nc_{};
    blob_buf_t b_{};
    std::vector<uint8_t> reply_;
    zcomp_codec_inst_t* codec_ = nullptr;
};

const char* codec_name(int64_t id) { return id ? "lz4" : "none"; }

void report(benchmark::State& state, double secs, double cpu, uint64_t bytes) {
    state.SetIterationTime(secs);
    state.counters["MiB_per_s"] = static_cast<double>(bytes) / MiB / secs;
    state.counters["cpu_s"] = cpu;
}

bool ready(benchmark::State& state) {
    if (setup().ok) return true;
    state.SkipWithError("setup failed");
    return false;
}

// ---- our server

// Reads of the 1 GiB data file (open as fd on c) in 2 MiB requests,
// in_flight of them on their way at a time (the client sends the next ones
// before it reads a reply; the server serves them in order), once per
// iteration; cpu() gives the CPU seconds so far of the processes doing the
// work. With a comparison name, each run is our side of it.
template <class Cpu>
void read_runs(benchmark::State& state, Client& c, uint64_t fd, int in_flight, Cpu cpu,
               const std::string& comparison = "") {
    std::vector<uint8_t> out(kRequest);
    for (auto _ : state) {
        const double cpu0 = cpu();
        const auto t0 = std::chrono::steady_clock::now();
        int sent = 0;
        for (uint64_t off = 0; off < kFileSize; off += kRequest, ++sent) {
            if (sent >= in_flight && c.recv_pread(&out) != kRequest) return state.SkipWithError("pread failed");
            if (!c.send_pread(fd, kRequest, off)) return state.SkipWithError("pread failed");
        }
        for (int left = std::min(sent, in_flight); left > 0; --left)
            if (c.recv_pread(&out) != kRequest) return state.SkipWithError("pread failed");
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double used = cpu() - cpu0;
        report(state, secs, used, kFileSize);
        if (!comparison.empty()) bench_ratio_ours(comparison, secs, used);
    }
}

void kxp_read(benchmark::State& state, bool tls, const char* codec, const char* user = "alice", int in_flight = 1) {
    if (!ready(state)) return;
    Client c;
    if (!c.connect(tls ? setup().kxps : setup().kxp, tls, codec, user)) return state.SkipWithError("connect failed");
    read_runs(state, c, c.open(setup().src, 0), in_flight, [] { return cpu_secs(RUSAGE_SELF); });
    state.SetLabel(std::string(codec) + (tls ? std::string(" ") + c.cipher() : ""));
}

void BM_kxp_read(benchmark::State& state) { kxp_read(state, false, codec_name(state.range(0))); }
void BM_kxp_read_ruled(benchmark::State& state) { kxp_read(state, false, "none", "ruled"); }
void BM_kxps_read(benchmark::State& state) { kxp_read(state, true, "none"); }
void BM_kxps_read_inflight(benchmark::State& state) {
    kxp_read(state, true, "none", "alice", static_cast<int>(state.range(0)));
}

// Writes of 1 GiB read from the data file, with in_flight requests on
// their way at a time (the client sends the next ones before it reads a
// reply; the server serves them in order).
void kxp_write(benchmark::State& state, const char* codec, int in_flight) {
    if (!ready(state)) return;
    Client c;
    if (!c.connect(setup().kxp, false, codec)) return state.SkipWithError("connect failed");
    truncate(setup().dst.c_str(), 0);
    truncate(setup().dst.c_str(), static_cast<off_t>(kFileSize));
    const uint64_t fd = c.open(setup().dst, 2 | 4);
    FILE* src = fopen(setup().src.c_str(), "rb");
    std::vector<uint8_t> buf(kRequest);
    for (auto _ : state) {
        const double cpu0 = cpu_secs(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        int sent = 0;
        for (uint64_t off = 0; off < kFileSize; off += kRequest, ++sent) {
            if (sent >= in_flight && c.recv_len() != kRequest) return state.SkipWithError("pwrite failed");
            if (fread(buf.data(), 1, kRequest, src) != kRequest || !c.send_pwrite(fd, buf.data(), kRequest, off))
                return state.SkipWithError("pwrite failed");
        }
        for (int left = std::min(sent, in_flight); left > 0; --left)
            if (c.recv_len() != kRequest) return state.SkipWithError("pwrite failed");
        report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
               cpu_secs(RUSAGE_SELF) - cpu0, kFileSize);
    }
    fclose(src);
    state.SetLabel(codec);
}

void BM_kxp_write(benchmark::State& state) { kxp_write(state, codec_name(state.range(0)), 1); }
void BM_kxp_write_inflight(benchmark::State& state) { kxp_write(state, "none", static_cast<int>(state.range(0))); }

// Latencies of one call repeated count times: p50_us and p99_us.
template <class Call>
void latency(benchmark::State& state, Call call, int count = kSmallCount) {
    std::vector<double> lat(static_cast<size_t>(count));
    for (auto _ : state) {
        const double cpu0 = cpu_secs(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        for (auto& l : lat) {
            const auto a = std::chrono::steady_clock::now();
            if (!call()) return state.SkipWithError("request failed");
            l = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count();
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        state.counters["cpu_s"] = cpu_secs(RUSAGE_SELF) - cpu0;
    }
    std::sort(lat.begin(), lat.end());
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
}

void kxp_pread_4k(benchmark::State& state, const char* user, const char* passwd = "pw") {
    if (!ready(state)) return;
    Client c;
    if (!c.connect(setup().kxp, false, "none", user, passwd)) return state.SkipWithError("connect failed");
    const uint64_t fd = c.open(setup().src, 0);
    std::mt19937_64 rng(7);
    std::vector<uint8_t> out(4096);
    latency(state, [&] {
        const uint64_t off = (rng() % (kFileSize / 4096)) * 4096;
        return c.pread(fd, 4096, off, &out) == 4096;
    });
}

void BM_kxp_pread_4k(benchmark::State& state) { kxp_pread_4k(state, "alice"); }
void BM_kxp_pread_4k_ruled(benchmark::State& state) { kxp_pread_4k(state, "ruled"); }

void kxp_pwrite_4k(benchmark::State& state, const char* user) {
    if (!ready(state)) return;
    Client c;
    if (!c.connect(setup().kxp, false, "none", user)) return state.SkipWithError("connect failed");
    const uint64_t fd = c.open(setup().small_dst, 2);
    if (!fd) return state.SkipWithError("open failed");
    std::mt19937_64 rng(11);
    const std::vector<uint8_t> buf(4096, 0x5a);
    latency(state, [&] {
        const uint64_t off = (rng() % (kSmallFile / 4096)) * 4096;
        return c.pwrite(fd, buf.data(), 4096, off) == 4096;
    });
}

void BM_kxp_pwrite_4k(benchmark::State& state) { kxp_pwrite_4k(state, "alice"); }
void BM_kxp_pwrite_4k_ruled(benchmark::State& state) { kxp_pwrite_4k(state, "ruled"); }

// ---- logins of protected mode, with and without the peer-owner check

// The check's lookup without the kernel: the caller's own account.
int own_account(const os_ipaddr_t*, const os_ipaddr_t*, uint32_t* uid, pl_err_t*) {
    *uid = static_cast<uint32_t>(geteuid());
    return 0;
}

// While it lives, the bench's server is in protected mode (no user and
// passwd: the empty login of loopback, checked by the owner of the peer's
// socket), and with check 0 the owner comes from own_account instead of
// the kernel. The store of a configuration without credentials stands in
// for the bench's own; it is kept for the process, since sessions that
// end later still point to its rights.
class ProtectedMode {
public:
    explicit ProtectedMode(bool check) {
        static sd_conf* open = load();
        alt_ = open;
        swap();
        if (!check) os_tcp_owner_set_lookup(own_account);
    }
    ~ProtectedMode() {
        os_tcp_owner_set_lookup(nullptr);
        swap();
    }
    bool ok() const { return alt_ && g_sd_conf.pwd; }

private:
    static sd_conf* load() {
        const std::string path = setup().path("protected.ini");
        text_oracle::write_file(path, "[kxsd]\nuser=\npasswd=\npermit_root_login=1\n");
        auto* c = new sd_conf;
        kxsd_conf_init(c);
        return kxsd_load_conf_into(c, path.c_str()) == 0 ? c : nullptr;
    }
    void swap() {
        if (!alt_) return;
        kxsd_conf_cred_lock(&g_sd_conf);
        std::swap(g_sd_conf.pwd, alt_->pwd);
        std::swap(g_sd_conf.user, alt_->user);
        std::swap(g_sd_conf.passwd, alt_->passwd);
        kxsd_conf_cred_unlock(&g_sd_conf);
    }
    sd_conf* alt_ = nullptr;
};

constexpr int kLogins = 2000;

// Connection, empty login and close, kLogins times over kxp (or kxps):
// p50_us and p99_us of one.
void login_owner(benchmark::State& state, bool tls) {
    if (!ready(state)) return;
    const bool check = state.range(0) != 0;
    ProtectedMode pm(check);
    if (!pm.ok()) return state.SkipWithError("no protected configuration");
    latency(
        state,
        [&] {
            Client c;
            return c.connect(tls ? setup().kxps : setup().kxp, tls, nullptr, "", "");
        },
        kLogins);
    state.SetLabel(check ? "owner checked" : "owner not checked");
}

void BM_kxp_login_owner(benchmark::State& state) { login_owner(state, false); }
void BM_kxps_login_owner(benchmark::State& state) { login_owner(state, true); }

// The lookup alone: the owner of the peer of an accepted loopback
// connection, asked of the kernel (p50_us, p99_us).
void BM_tcp_peer_owner(benchmark::State& state) {
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int s = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? accept(l, nullptr, nullptr) : -1;
    if (s >= 0) {
        latency(state, [&] {
            uint32_t uid = 0;
            return os_tcp_peer_owner_uid(static_cast<os_socket_t>(s) + 1, &uid, nullptr) == 0;
        });
    } else {
        state.SkipWithError("no loopback connection");
    }
    for (int fd : {s, c, l})
        if (fd >= 0) close(fd);
}

// BM_kxp_pread_4k on a session of the empty login.
void BM_kxp_pread_4k_owner(benchmark::State& state) {
    const bool check = state.range(0) != 0;
    ProtectedMode pm(check);
    if (!pm.ok()) return state.SkipWithError("no protected configuration");
    kxp_pread_4k(state, "", "");
    state.SetLabel(check ? "owner checked" : "owner not checked");
}

// ---- the client library

// A client connection of the library to the bench's server with the data
// file open; released with it.
struct CliFile {
    pl_err_t err{};
    kxsd_cli_ctx* c = nullptr;
    kxsd_cli_handle* f = nullptr;
    CliFile(bool tls, const char* codec) {
        const std::string url = std::string(tls ? "kxps" : "kxp") + "://alice:pw@127.0.0.1:" +
                                std::to_string(tls ? setup().kxps : setup().kxp) + "?pack=" + codec;
        c = kxsd_cli_connect1(url.c_str(), &err);
        if (c) f = kxsd_cli_open(c, setup().src.c_str(), 0x1);
    }
    ~CliFile() {
        if (c) kxsd_cli_exit(c);
    }
};

void cli_read(benchmark::State& state, bool tls, const char* codec) {
    if (!ready(state)) return;
    CliFile cf(tls, codec);
    if (!cf.f) return state.SkipWithError("connect failed");
    std::vector<uint8_t> out(kRequest * 8);
    for (auto _ : state) {
        const double cpu0 = cpu_secs(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t off = 0; off < kFileSize; off += out.size())
            if (kxsd_cli_pread(cf.f, out.data(), out.size(), off) != static_cast<int64_t>(out.size()))
                return state.SkipWithError("pread failed");
        report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
               cpu_secs(RUSAGE_SELF) - cpu0, kFileSize);
    }
    state.counters["block_KiB"] = cf.c->bs / 1024.0;
    state.SetLabel(codec);
}

void BM_cli_read(benchmark::State& state) { cli_read(state, false, codec_name(state.range(0))); }

// The reads of BM_cli_read through a block device of the remote-disk back end.
void BM_dev_read(benchmark::State& state) {
    if (!ready(state)) return;
    const char* codec = codec_name(state.range(0));
    const std::string url = "kxp://alice:pw@127.0.0.1:" + std::to_string(setup().kxp) + setup().src + "?pack=" + codec;
    pl_err_t err{};
    bd_dev* dev = bd_open2s(url.c_str(), RO | BDEV, nullptr, &err);
    if (!dev) return state.SkipWithError(pl_err_msg(&err));
    std::vector<uint8_t> out(kRequest * 8);
    for (auto _ : state) {
        const double cpu0 = cpu_secs(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t off = 0; off < kFileSize; off += out.size())
            if (bd_pread(dev, out.data(), static_cast<uint32_t>(out.size()), off) != static_cast<int>(out.size())) {
                bd_close(dev);
                return state.SkipWithError("bd_pread failed");
            }
        report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
               cpu_secs(RUSAGE_SELF) - cpu0, kFileSize);
    }
    bd_close(dev);
    state.SetLabel(codec);
}
void BM_clis_read(benchmark::State& state) { cli_read(state, true, "none"); }

void BM_cli_pread_4k(benchmark::State& state) {
    if (!ready(state)) return;
    CliFile cf(false, "none");
    if (!cf.f) return state.SkipWithError("connect failed");
    std::mt19937_64 rng(7);
    std::vector<uint8_t> out(4096);
    latency(state, [&] {
        const uint64_t off = (rng() % (kFileSize / 4096)) * 4096;
        return kxsd_cli_pread(cf.f, out.data(), 4096, off) == 4096;
    });
}

void BM_cli_probe(benchmark::State& state) {
    if (!ready(state)) return;
    CliFile cf(false, "none");
    if (!cf.f) return state.SkipWithError("connect failed");
    latency(state, [&] { return kxsd_cli_rtt_probe(cf.c) == 0; });
}

constexpr const char* kSha256Comparison = "sha256_1GiB_server_job";

void BM_cli_sha256(benchmark::State& state) {
    if (!ready(state)) return;
    CliFile cf(false, "none");
    if (!cf.f) return state.SkipWithError("connect failed");
    std::string hex;
    for (auto _ : state) {
        const double cpu0 = cpu_secs(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        char text[4096];
        unsigned char md[32];
        // The server hashes at most 256 MiB per request.
        bool ok = kxsd_cli_hash_init(cf.f, 0x10, 1 << 20, 1, "") == 0;
        for (uint64_t off = 0; ok && off < kFileSize; off += 256 * MiB)
            ok = kxsd_cli_hash_cal(cf.f, static_cast<int64_t>(off), 256 * MiB, text, sizeof text) == 0;
        if (!ok || kxsd_cli_hash_get(cf.f, 0x10, md, sizeof md) != 0)
            return state.SkipWithError(kxsd_cli_get_last_error(cf.c));
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double used = cpu_secs(RUSAGE_SELF) - cpu0;
        report(state, secs, used, kFileSize);
        bench_ratio_ours(kSha256Comparison, secs, used);
        hex.clear();
        for (unsigned char b : md) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    }
    state.SetLabel(hex.substr(0, 16));
}

// openssl dgst -sha256 of the same file: like the server's job it uses the
// processor's SHA extensions where there are any (sha256sum never does).
// Its start-up (a run on an empty file) is taken off.
void BM_openssl_sha256(benchmark::State& state) {
    if (!ready(state)) return;
    const std::string empty = setup().path("empty");
    text_oracle::write_file(empty, "");
    const command_run startup = startup_run("openssl dgst -sha256 " + empty + " >/dev/null");
    std::string out;
    for (auto _ : state) {
        const command_run r = run_command("openssl dgst -sha256 " + setup().src, true);
        if (!r.ok || !startup.ok) return state.SkipWithError("openssl dgst failed");
        out = r.out;
        report(state, r.wall - startup.wall, r.cpu - startup.cpu, kFileSize);
        bench_ratio_peer(kSha256Comparison, "openssl dgst -sha256", r.wall - startup.wall, r.cpu - startup.cpu);
    }
    const size_t eq = out.rfind("= ");
    state.SetLabel(eq == std::string::npos ? out : out.substr(eq + 2, 16));
}

// ---- the qemu back end
//
// BM_qemu_open: the open and close of a qcow2 image (made from the data
// file by qemu-img convert, kept in /dev/shm) through the qemu back end, as a session opens
// it without path rules: qemu-img info of the image, the qemu-nbd child,
// its start-up wait, the connection and the NBD negotiation; 10 per run,
// ms_per_open. BM_qemu_read: the 1 GiB image read from start to end
// through the back end in 8 MiB requests, one in flight.
// BM_qemu_tcp_open and BM_qemu_tcp_read: the same work with the child on a
// loopback TCP port, done here by hand as the back end used to do it
// (qemu-img info, a free port, qemu-nbd -b 127.0.0.1 -p, the same start-up
// wait and connection retries, the nbd back end on "nbd://127.0.0.1:port");
// each is the peer of a ratio line.

constexpr int kQemuOpens = 10;
constexpr uint32_t kQemuRequest = 8 * MiB;
constexpr int kQemuStartWaitMs = 300;

// The qcow2 image, made once in memory (no disk under qemu-nbd) and removed
// at the end; "" when qemu-img or qemu-nbd is missing.
struct QemuImage {
    std::string path;
    QemuImage() {
        const std::string nbd = capture("command -v qemu-nbd");
        const std::string img = "/dev/shm/kxsd_rw_bench_" + std::to_string(getpid()) + ".qcow2";
        if (nbd.empty() || run("qemu-img convert -O qcow2 " + setup().src + " " + img + " 2>/dev/null") != 0) return;
        bdrv_qemu_set_tool(nbd.substr(0, nbd.find('\n')).c_str());
        path = img;
    }
    ~QemuImage() {
        if (!path.empty()) unlink(path.c_str());
    }
};

const std::string& qemu_image() {
    static const QemuImage image;
    return image.path;
}

// The child as the back end used to run it: qemu-nbd serving the image
// read-only on a free loopback port, past the start-up wait.
struct TcpChild {
    pid_t pid = -1;
    int port = 0;
    explicit TcpChild(const std::string& image) {
        port = free_port();
        const std::string p = std::to_string(port);
        pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execlp("qemu-nbd", "qemu-nbd", "-r", "-b", "127.0.0.1", "-p", p.c_str(), image.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(kQemuStartWaitMs)) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            usleep(1000);
        }
    }
    // Connects as the back end did: every 10 ms for up to 1 s.
    bd_dev* open_dev() const {
        if (pid < 0) return nullptr;
        const std::string url = "nbd://127.0.0.1:" + std::to_string(port);
        const auto t0 = std::chrono::steady_clock::now();
        for (;;) {
            pl_err_t err{};
            if (bd_dev* dev = bd_open2s(url.c_str(), RO, nullptr, &err)) return dev;
            if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(1)) return nullptr;
            usleep(10000);
        }
    }
    ~TcpChild() {
        if (pid > 0) waitpid(pid, nullptr, 0);  // qemu-nbd ends once its client has gone
    }
};

// The open as the back end used to do it; NULL on failure (err filled).
bd_dev* qemu_tcp_open(const std::string& image, std::unique_ptr<TcpChild>* child, pl_err_t* err) {
    if (run("qemu-img info --output=json '" + image + "' >/dev/null 2>&1") != 0) return nullptr;
    *child = std::make_unique<TcpChild>(image);
    bd_dev* dev = (*child)->open_dev();
    if (!dev) PL_ERR_SET(err, -1, "the child did not serve");
    return dev;
}

bd_dev* qemu_open(const std::string& image, std::unique_ptr<TcpChild>*, pl_err_t* err) {
    return bd_open2s(image.c_str(), RO | BDEV, nullptr, err);
}

using qemu_open_fn = bd_dev* (*)(const std::string& image, std::unique_ptr<TcpChild>* child, pl_err_t* err);

void qemu_opens(benchmark::State& state, qemu_open_fn open_fn, bool ours) {
    if (!ready(state)) return;
    const std::string& image = qemu_image();
    if (image.empty()) return state.SkipWithError("no qemu-img or qemu-nbd");
    for (auto _ : state) {
        const double cpu0 = cpu_secs(RUSAGE_SELF) + cpu_secs(RUSAGE_CHILDREN);
        const auto t0 = std::chrono::steady_clock::now();
        double closing = 0;
        for (int i = 0; i < kQemuOpens; ++i) {
            std::unique_ptr<TcpChild> child;
            pl_err_t err{};
            bd_dev* dev = open_fn(image, &child, &err);
            if (!dev) return state.SkipWithError(("open failed: " + std::string(pl_err_msg(&err))).c_str());
            const auto c0 = std::chrono::steady_clock::now();
            bd_close(dev);
            child.reset();  // the TCP form: its child's end
            closing += std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpu_secs(RUSAGE_SELF) + cpu_secs(RUSAGE_CHILDREN) - cpu0;
        state.SetIterationTime(secs);
        state.counters["ms_per_open"] = secs / kQemuOpens * 1e3;
        state.counters["ms_per_close"] = closing / kQemuOpens * 1e3;
        state.counters["cpu_s"] = cpu;
        if (ours) bench_ratio_ours("qemu_open_close_x10", secs, cpu);
        else bench_ratio_peer("qemu_open_close_x10", "qemu-nbd on a loopback TCP port", secs, cpu);
    }
}

void qemu_reads(benchmark::State& state, qemu_open_fn open_fn, bool ours) {
    if (!ready(state)) return;
    const std::string& image = qemu_image();
    if (image.empty()) return state.SkipWithError("no qemu-img or qemu-nbd");
    std::vector<uint8_t> out(kQemuRequest);
    for (auto _ : state) {
        std::unique_ptr<TcpChild> child;
        pl_err_t err{};
        bd_dev* dev = open_fn(image, &child, &err);
        if (!dev) return state.SkipWithError(("open failed: " + std::string(pl_err_msg(&err))).c_str());
        const double cpu0 = cpu_secs(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t off = 0; off < kFileSize; off += out.size())
            if (bd_pread(dev, out.data(), kQemuRequest, off) != static_cast<int>(kQemuRequest)) {
                bd_close(dev);
                return state.SkipWithError("bd_pread failed");
            }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpu_secs(RUSAGE_SELF) - cpu0;
        bd_close(dev);
        report(state, secs, cpu, kFileSize);
        if (ours) bench_ratio_ours("qemu_read_1GiB_8MiB", secs, cpu);
        else bench_ratio_peer("qemu_read_1GiB_8MiB", "qemu-nbd on a loopback TCP port", secs, cpu);
    }
}

void BM_qemu_open(benchmark::State& state) { qemu_opens(state, qemu_open, true); }
void BM_qemu_tcp_open(benchmark::State& state) { qemu_opens(state, qemu_tcp_open, false); }
void BM_qemu_read(benchmark::State& state) { qemu_reads(state, qemu_open, true); }
void BM_qemu_tcp_read(benchmark::State& state) { qemu_reads(state, qemu_tcp_open, false); }

// ---- many sessions hashing at once
//
// BM_sessions_hash/<worker>: 50 sessions of the client library, each on a
// thread of its own, hash the first 64 MiB of the data file at once (one
// SHA-256 job per session, 1 MiB blocks, the worker flag 0 or 1, one range);
// the server runs in this process, so threads_max is the most threads the
// process had meanwhile less the 50 client threads and those it had before
// (what the sessions' jobs added, their connection threads included).
// MiB_per_s is the hashing of all sessions together.

constexpr int kHashSessions = 50;
constexpr uint32_t kHashRange = 64 * MiB;

void BM_sessions_hash(benchmark::State& state) {
    if (!ready(state)) return;
    const auto worker = static_cast<uint32_t>(state.range(0));
    int added = 0;
    for (auto _ : state) {
        const int before = task_count();
        std::atomic<int> most{before}, failed{0};
        std::atomic<bool> stop{false};
        std::vector<std::string> digests(kHashSessions);
        std::thread sampler([&] {
            while (!stop) {
                most = std::max(most.load(), task_count());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::atomic<int> ready_count{0};
        std::atomic<bool> go{false};
        const double cpu0 = cpu_secs(RUSAGE_SELF);
        std::chrono::steady_clock::time_point t0;
        // Logged in one after another (the server admits few connections
        // before their login from one address), then hashing at once.
        std::vector<std::unique_ptr<CliFile>> files;
        for (int i = 0; i < kHashSessions; ++i) files.push_back(std::make_unique<CliFile>(false, "none"));
        std::vector<std::thread> sessions;
        for (int i = 0; i < kHashSessions; ++i) {
            sessions.emplace_back([&, i] {
                CliFile& cf = *files[static_cast<size_t>(i)];
                bool ok = cf.f && kxsd_cli_hash_init(cf.f, 0x10, 1 << 20, worker, "") == 0;
                ready_count++;
                while (!go) std::this_thread::yield();
                char text[4096];
                unsigned char md[32];
                ok = ok && kxsd_cli_hash_cal(cf.f, 0, kHashRange, text, sizeof text) == 0 &&
                     kxsd_cli_hash_get(cf.f, 0x10, md, sizeof md) == 0;
                if (!ok) failed++;
                else digests[static_cast<size_t>(i)].assign(reinterpret_cast<char*>(md), sizeof md);
            });
        }
        while (ready_count < kHashSessions) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        t0 = std::chrono::steady_clock::now();
        go = true;
        for (auto& t : sessions) t.join();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stop = true;
        sampler.join();
        files.clear();
        if (failed || std::count(digests.begin(), digests.end(), digests[0]) != kHashSessions)
            return state.SkipWithError("a session failed or hashed otherwise");
        report(state, secs, cpu_secs(RUSAGE_SELF) - cpu0, uint64_t{kHashRange} * kHashSessions);
        added = std::max(added, most.load() - before - kHashSessions - 1);  // the sampler too
    }
    state.counters["threads_max"] = added;
    state.SetLabel(worker ? "worker=1" : "worker=0");
}

// ---- a started daemon
//
// kxsd as a user runs it: the release build's executable copied into a
// directory of its own with its own kxsd.ini beside it (kxp and kxps on
// free loopback ports, the bench's users, key and certificate), started in
// the foreground with its console on a pipe and its output in kxsd.log
// there. BM_daemon_read/<in flight> reads the data file from it as
// BM_kxp_read/0 does from the server in this process, with 1 or 64
// requests on their way, beside BM_nbdcopy_read with as many; CPU is the
// client's and the daemon's (nbdcopy's: nbdcopy's and nbdkit's).

class StartedDaemon {
public:
    StartedDaemon() {
        if (!setup().ok) return;
        dir_ = setup().path("daemon");
        const std::string exe = dir_ + "/kxsd";
        port_ = static_cast<uint32_t>(free_port());
        auto tls_port = static_cast<uint32_t>(free_port());
        while (tls_port == port_) tls_port = static_cast<uint32_t>(free_port());
        if (mkdir(dir_.c_str(), 0700) != 0 || run("cp '" KXSD_BIN "' '" + exe + "'") != 0) return;
        text_oracle::write_file(dir_ + "/kxsd.ini",
                                "[kxsd]\nuser=admin\npasswd=adminpw\nuser_conf=" + setup().path("users.ini") +
                                    "\nkxp_server_addr=127.0.0.1\nkxp_server_port=" + std::to_string(port_) +
                                    "\nkxps_server_addr=127.0.0.1\nkxps_server_port=" + std::to_string(tls_port) +
                                    "\nkxps_crt_file=" + setup().crt + "\nkxps_key_file=" + setup().key + "\n");
        int console[2];
        if (pipe2(console, O_CLOEXEC) != 0) return;
        const int log = open((dir_ + "/kxsd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(console[0], 0);
            dup2(log, 1);
            dup2(log, 2);
            execl(exe.c_str(), exe.c_str(), "-q", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(console[0]);
        close(log);
        console_ = console[1];
        ok_ = pid_ > 0 && accepts();
    }
    ~StartedDaemon() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(console_);
    }
    bool ok() const { return ok_; }
    uint32_t port() const { return port_; }
    // The daemon's user and system seconds so far (all its threads).
    double cpu() const {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid_));
        FILE* f = fopen(path, "r");
        if (!f) return 0;
        char line[1024] = {};
        const bool got = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        const char* after = got ? strrchr(line, ')') : nullptr;  // past the command name
        unsigned long long utime = 0, stime = 0;
        if (!after || sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
            return 0;
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::string log() const { return text_oracle::read_file(dir_ + "/kxsd.log"); }

private:
    // Waits until the kxp port takes connections (30 s at most) while the
    // daemon runs.
    bool accepts() const {
        for (int i = 0; i < 150; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) != 0) return false;
            if (wait_port(static_cast<int>(port_), 200)) return true;
        }
        return false;
    }

    std::string dir_;
    pid_t pid_ = -1;
    int console_ = -1;
    uint32_t port_ = 0;
    bool ok_ = false;
};

StartedDaemon& started_daemon() {
    static StartedDaemon d;
    return d;
}

std::string daemon_read_comparison(int in_flight) {
    return "kxp_read_1GiB_2MiB_" + std::to_string(in_flight) + "_in_flight";
}

void BM_daemon_read(benchmark::State& state) {
    const int in_flight = static_cast<int>(state.range(0));
    if (!ready(state)) return;
    StartedDaemon& d = started_daemon();
    if (!d.ok()) return state.SkipWithError(("kxsd did not start: " + d.log()).c_str());
    Client c;
    if (!c.connect(d.port(), false, "none")) return state.SkipWithError("connect failed");
    read_runs(state, c, c.open(setup().src, 0), in_flight, [&d] { return cpu_secs(RUSAGE_SELF) + d.cpu(); },
              daemon_read_comparison(in_flight));
    state.SetLabel("none");
}

// ---- reference tools

std::string nbdkit_command(const std::string& file, const std::string& client) {
    return "nbdkit -i 127.0.0.1 -p " + std::to_string(free_port()) + " file file=" + file + " --run '" + client +
           "' >/dev/null 2>&1";
}

// What a run of nbdkit and its client costs besides the transfer: the same
// command on 64 KiB files in place of the data file, the small file and
// the written file (nbdkit's start and end, the client's start, connection
// and end, a request or a few), startup_run of it.
command_run nbdkit_startup(const std::string& file, std::string client) {
    const std::string tiny = setup().path("tiny.bin"), tiny_dst = setup().path("tiny_dst.bin");
    if (access(tiny.c_str(), F_OK) != 0) {
        std::string head(64 << 10, '\0');
        if (FILE* f = fopen(setup().src.c_str(), "rb")) {
            head.resize(fread(head.data(), 1, head.size(), f));
            fclose(f);
        }
        text_oracle::write_file(tiny, head);
        text_oracle::write_file(tiny_dst, std::string(64 << 10, '\0'));
    }
    for (const std::string* big : {&setup().src, &setup().small})
        for (size_t at; (at = client.find(*big)) != std::string::npos;) client.replace(at, big->size(), tiny);
    return startup_run(nbdkit_command(file == setup().dst ? tiny_dst : tiny, client));
}

// nbdkit's file plugin on a loopback port, running one client command
// ($uri its URI); wall and CPU time of both, their start-up and end
// (nbdkit_startup) taken off. With a comparison name, each run is the
// peer's side of it.
void nbdkit_run(benchmark::State& state, const std::string& file, const std::string& client, uint64_t bytes,
                const std::string& comparison = "") {
    if (!ready(state)) return;
    const std::string cmd = nbdkit_command(file, client);
    const command_run startup = nbdkit_startup(file, client);
    if (!startup.ok) return state.SkipWithError("nbdkit start-up run failed");
    for (auto _ : state) {
        const command_run r = run_command(cmd);
        if (!r.ok) return state.SkipWithError(("failed: " + cmd).c_str());
        const double secs = r.wall - startup.wall, cpu = r.cpu - startup.cpu;
        report(state, secs, cpu, bytes);
        if (!comparison.empty())
            bench_ratio_peer(comparison, "nbdkit file + " + client.substr(0, client.find(" \"$uri\"")), secs, cpu);
    }
    state.counters["startup_ms"] = startup.wall * 1e3;
}

// Without block-status requests: our client makes none either.
std::string nbdcopy(int64_t in_flight, uint32_t request) {
    return "nbdcopy -C 1 -R " + std::to_string(in_flight) + " --no-extents --request-size=" +
           std::to_string(request) + " ";
}

void BM_nbdcopy_read(benchmark::State& state) {
    nbdkit_run(state, setup().src, nbdcopy(state.range(0), kRequest) + "\"$uri\" null:", kFileSize,
               daemon_read_comparison(static_cast<int>(state.range(0))));
}

void BM_nbdcopy_read_default(benchmark::State& state) {
    nbdkit_run(state, setup().src, "nbdcopy -C 1 \"$uri\" null:", kFileSize);
}

void BM_nbdcopy_write(benchmark::State& state) {
    if (!ready(state)) return;
    text_oracle::write_file(setup().dst, "");  // made here when no write of ours ran before
    truncate(setup().dst.c_str(), static_cast<off_t>(kFileSize));
    nbdkit_run(state, setup().dst, nbdcopy(state.range(0), kRequest) + setup().src + " \"$uri\"", kFileSize);
}

void BM_nbdcopy_4k(benchmark::State& state) {
    nbdkit_run(state, setup().small, nbdcopy(1, 4096) + "\"$uri\" null:", kSmallFile);
    if (!state.counters.count("MiB_per_s")) return;
    state.counters["avg_us"] = 4096.0 / (state.counters["MiB_per_s"] * MiB) * 1e6;
}

void BM_nbdsh_4k(benchmark::State& state) {
    if (!ready(state)) return;
    const std::string script = "import random,time\n"
                               "n=" + std::to_string(kSmallCount) + "\n"
                               "size=h.get_size()\nlat=[]\nr=random.Random(7)\n"
                               "for i in range(n):\n"
                               "    off=r.randrange(size//4096)*4096\n"
                               "    t=time.perf_counter_ns()\n"
                               "    h.pread(4096,off)\n"
                               "    lat.append(time.perf_counter_ns()-t)\n"
                               "lat.sort()\nprint(lat[n//2]/1000.0, lat[n*99//100]/1000.0)\n";
    const std::string py = setup().path("loop.py");
    text_oracle::write_file(py, script);
    const std::string cmd = "nbdkit -i 127.0.0.1 -p " + std::to_string(free_port()) + " file file=" + setup().src +
                            " --run '/usr/bin/python3 -m nbd -u \"$uri\" -c \"exec(open(\\\"" + py + "\\\").read())\"'";
    double p50 = 0, p99 = 0;
    for (auto _ : state) {
        const double cpu0 = cpu_secs(RUSAGE_CHILDREN);
        const auto t0 = std::chrono::steady_clock::now();
        if (sscanf(capture(cmd).c_str(), "%lf %lf", &p50, &p99) != 2) return state.SkipWithError("nbdsh failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        state.counters["cpu_s"] = cpu_secs(RUSAGE_CHILDREN) - cpu0;
    }
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
}

// An sshd of our own (throw-away host and client keys) serving sftp on a
// loopback port; "get" of the data file to /dev/null. sshd is stopped and
// waited for after each run, so that its CPU counts.
void BM_sftp_read(benchmark::State& state) {
    if (!ready(state)) return;
    const std::string hk = setup().path("host_key"), id = setup().path("id"), conf = setup().path("sshd_config");
    if (access(hk.c_str(), F_OK) != 0 &&
        (run("ssh-keygen -q -t ed25519 -N '' -f " + hk) != 0 || run("ssh-keygen -q -t ed25519 -N '' -f " + id) != 0 ||
         run("cp " + id + ".pub " + setup().path("authorized_keys")) != 0))
        return state.SkipWithError("ssh-keygen failed");
    if (geteuid() == 0) run("mkdir -p /run/sshd");
    const auto port = static_cast<uint32_t>(free_port());
    text_oracle::write_file(conf, "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + hk +
                                      "\nAuthorizedKeysFile " + setup().path("authorized_keys") +
                                      "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                                      "StrictModes no\nPidFile none\nCiphers aes128-gcm@openssh.com\n"
                                      "Subsystem sftp internal-sftp\n");
    const passwd* pw = getpwuid(geteuid());
    const std::string batch = setup().path("batch");
    text_oracle::write_file(batch, "get " + setup().src + " /dev/null\n");
    const std::string cmd = "sftp -q -b " + batch + " -P " + std::to_string(port) + " -i " + id +
                            " -B " + std::to_string(state.range(0) * 1024) +
                            " -R 64 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
                            " -o Ciphers=aes128-gcm@openssh.com " + std::string(pw ? pw->pw_name : "root") +
                            "@127.0.0.1 >/dev/null 2>&1";
    for (auto _ : state) {
        const double cpu0 = cpu_secs(RUSAGE_CHILDREN);
        const pid_t sshd = fork();
        if (sshd == 0) {
            execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        usleep(300000);
        const auto t0 = std::chrono::steady_clock::now();
        const int r = run(cmd);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        usleep(100000);
        kill(sshd, SIGTERM);
        waitpid(sshd, nullptr, 0);
        if (r != 0) return state.SkipWithError(("failed: " + cmd).c_str());
        report(state, secs, cpu_secs(RUSAGE_CHILDREN) - cpu0, kFileSize);
    }
}

}  // namespace

#define KX_ONCE Iterations(1)->Repetitions(2)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_kxp_read)->Arg(0)->Arg(1)->KX_ONCE;
BENCHMARK(BM_kxp_read_ruled)->KX_ONCE;
BENCHMARK(BM_nbdcopy_read)->Arg(64)->Arg(1)->KX_ONCE;
BENCHMARK(BM_kxp_write)->Arg(0)->Arg(1)->KX_ONCE;
BENCHMARK(BM_kxp_write_inflight)->Arg(2)->Arg(4)->KX_ONCE;
BENCHMARK(BM_nbdcopy_write)->Arg(64)->Arg(1)->KX_ONCE;
BENCHMARK(BM_kxp_pread_4k)->KX_ONCE;
BENCHMARK(BM_kxp_pread_4k_ruled)->KX_ONCE;
BENCHMARK(BM_kxp_pwrite_4k)->KX_ONCE;
BENCHMARK(BM_kxp_pwrite_4k_ruled)->KX_ONCE;
BENCHMARK(BM_tcp_peer_owner)->KX_ONCE;
BENCHMARK(BM_kxp_login_owner)->Arg(0)->Arg(1)->KX_ONCE;
BENCHMARK(BM_kxps_login_owner)->Arg(0)->Arg(1)->KX_ONCE;
BENCHMARK(BM_kxp_pread_4k_owner)->Arg(0)->Arg(1)->KX_ONCE;
BENCHMARK(BM_nbdcopy_4k)->KX_ONCE;
BENCHMARK(BM_nbdsh_4k)->KX_ONCE;
BENCHMARK(BM_kxps_read)->KX_ONCE;
BENCHMARK(BM_kxps_read_inflight)->Arg(2)->KX_ONCE;
BENCHMARK(BM_sftp_read)->Arg(32)->Arg(256)->KX_ONCE;
BENCHMARK(BM_cli_read)->Arg(0)->Arg(1)->KX_ONCE;
BENCHMARK(BM_clis_read)->KX_ONCE;
BENCHMARK(BM_dev_read)->Arg(0)->Arg(1)->KX_ONCE;
BENCHMARK(BM_nbdcopy_read_default)->KX_ONCE;
BENCHMARK(BM_cli_pread_4k)->KX_ONCE;
BENCHMARK(BM_cli_probe)->KX_ONCE;
BENCHMARK(BM_cli_sha256)->KX_ONCE;
BENCHMARK(BM_openssl_sha256)->KX_ONCE;
BENCHMARK(BM_daemon_read)->Arg(1)->Arg(64)->KX_ONCE;
BENCHMARK(BM_sessions_hash)->Arg(1)->Arg(0)->KX_ONCE;
BENCHMARK(BM_qemu_open)->KX_ONCE;
BENCHMARK(BM_qemu_tcp_open)->KX_ONCE;
BENCHMARK(BM_qemu_read)->KX_ONCE;
BENCHMARK(BM_qemu_tcp_read)->KX_ONCE;

int main(int argc, char** argv) { return bench_main_with_ratios(argc, argv); }
