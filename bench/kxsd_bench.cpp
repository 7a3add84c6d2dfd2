// The server's transfer-rate limiter and its logins.
//
// BM_speed_limit/<MiB/s>: transfers of a sixteenth of the limit (a copy),
// each followed by the limiter of a session whose user has that upload
// limit, for about two seconds (the first transfer of a session is never
// slowed); "MiB_per_s" is the achieved rate and "of_limit" its ratio to the
// limit. BM_pv_limit/<MiB/s> moves the same bytes through `pv -L` (the
// reference tool of rate limiting); its bytes_per_second is pv's rate.
//
// BM_login_password and BM_login_challenge: logins per second against a
// server started in this process on loopback, each a new connection ("init",
// or "init2" and "init3"), closed after the answer.
//
// The session's jobs over one connection to that server, on a warm 1 GiB
// file, beside the reference tools on the same file in the same run:
// BM_qhash/<bits> hashes it with one algorithm (or all thirteen, 0x1fff)
// in 256 MiB ranges (ioctl2 10103, 10104), BM_tool/<n> runs xxh128sum,
// md5sum, openssl dgst -sha256, openssl dgst -sha1, sha512sum or openssl
// dgst -sm3 on it (for SHA-1 and SHA-256 openssl, which like the server
// uses the processor's SHA extensions where there are any; the coreutils
// tools never do), its start-up (a run on an empty file) taken off; each
// algorithm of both prints a ratio line after the table, the tool's time
// over the job's (above 1: faster). BM_qhash's "pool_tasks" counts the
// tasks the shared hashing pool ran for the file: the hand-overs of its
// ranges to the pool's workers and back. BM_bcount counts its byte values (10106,
// 10107). BM_chain_read reads 1000 ranges of 4 KiB in one chained request
// (10114), BM_pread_each the same ranges with one "pread" each.
// BM_readdir2 lists a directory of 100,000 entries in long rows (8 MiB
// batches), BM_find_printf lists it with find -printf.
//
// Listing jobs and multi-file jobs on a tree of 100 directories of 1000
// files of 100 bytes: BM_rdir_tree/<hash> lists it as records in tree mode
// (ioctl2 10120, 10123 with 8 MiB replies; 1: with XXH3 hashes of every
// file), BM_find_tree/<hash> runs find -printf with the same fields, or
// find -type f -exec xxh128sum {} +. BM_mfile_copy reads 10,000 files of
// 4 KiB through a multi-file job (10133, lists of 1000 lines) and writes
// them into a new directory (10135, Base64 lines), all over kxp loopback,
// its client keeping its buffers from list to list and posting the next
// lists before it collects the results queued ahead of them (every write
// result is checked); BM_tar_socat copies the same files with tar c | socat
// over TCP loopback | tar x. Both make one untimed copy first.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_command.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_server.h"
#include "libnet/libnet.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/base64.h"
#include "libpal/tframe/thread_pool.h"
#include "libpack/blobmsg.h"
#include "libpwd/libpwd.h"
#include "liblog/liblog.h"
#include "support/text_oracle.h"

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr double kRunSecs = 2.0;

void BM_speed_limit(benchmark::State& state) {
    const auto limit = static_cast<uint32_t>(state.range(0) * MiB);
    sd_conf conf;
    kxsd_conf_init(&conf);
    ctx_init(&conf);
    sd_ctx* ctx = malloc_ctx();
    sd_rights rights{};
    rights.upload_max_rate = limit;
    ctx->rights = &rights;
    const uint64_t total = static_cast<uint64_t>(kRunSecs * limit);
    const size_t chunk = limit / 16;
    std::vector<char> src(chunk, 'x'), dst(chunk);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t done = 0; done < total; done += chunk) {
            memcpy(dst.data(), src.data(), chunk);
            benchmark::DoNotOptimize(dst.data());
            srv_speed_limit(ctx, chunk, 1);
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        state.counters["MiB_per_s"] = static_cast<double>(total) / MiB / secs;
        state.counters["of_limit"] = static_cast<double>(total) / secs / limit;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    ctx_exit();
    kxsd_conf_free(&conf);
}

void BM_pv_limit(benchmark::State& state) {
    const uint64_t limit = static_cast<uint64_t>(state.range(0)) * MiB;
    const uint64_t total = static_cast<uint64_t>(kRunSecs * static_cast<double>(limit));
    timed_command(state,
                  "head -c " + std::to_string(total) + " /dev/zero | pv -q -L " + std::to_string(state.range(0)) +
                      "m > /dev/null",
                  total);
}

BENCHMARK(BM_speed_limit)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pv_limit)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- logins

struct Server {
    text_oracle::TempDir dir;
    uint32_t port = 0;
    Server() {
        const std::string users = (dir.path() / "users.ini").string();
        const std::string main = (dir.path() / "kxsd.ini").string();
        text_oracle::write_file(users, "[alice]\npasswd=pw\nwrite_enable=1\n");
        text_oracle::write_file(main, "[kxsd]\nuser=admin\npasswd=adminpw\nkxp_server_port=0\nuser_conf=" + users +
                                          "\n[login]\nlogin_fail_count=0\n");
        log2_set_level_str(nullptr, "warn");
        libnet_init();
        libkxsd_init();
        kxsd_load_conf(main.c_str());
        g_sd_conf.kxp_server_port = 1;
        g_sd_conf.kxps_server_port = 0;
        os_free(g_sd_conf.kxp_server_addr);
        g_sd_conf.kxp_server_addr = os_strdup("127.0.0.1");
        if (kxsd_start_server() == 0) port = kxsd_server_port(0);
    }
    ~Server() {
        kxsd_stop_server();
        libkxsd_exit();
        libnet_exit();
    }
};

Server& server() {
    static Server s;
    return s;
}

// One request frame of a body of string fields (and int32 "ver").
std::string request(int code, const std::vector<std::pair<const char*, std::string>>& strings, bool ver = false) {
    blob_buf_t b{};
    blob_buf_init(&b, BLOBMSG_TYPE_TABLE);
    for (const auto& [name, value] : strings) blobmsg_add_string(&b, name, value.c_str());
    if (ver) blobmsg_add_u32(&b, "ver", 1);
    const auto* root = static_cast<const blob_attr_t*>(b.buf);
    std::string out = std::string("KX\x01", 3) + static_cast<char>(code);
    out.append(static_cast<const char*>(b.buf), blob_pad_len(root));
    blob_buf_free(&b);
    return out;
}

bool read_all(int fd, char* p, size_t n) {
    while (n) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Sends the frame and reads the reply's body (its root attribute).
std::string round_trip(int fd, const std::string& frame) {
    if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return {};
    char head[8];
    if (!read_all(fd, head, sizeof head)) return {};
    const uint32_t l = ntohl(*reinterpret_cast<const uint32_t*>(head + 4)) & 0xFFFFFF;
    std::string body(4 + ((l + 3) & ~3u) - 4, '\0');
    memcpy(body.data(), head + 4, 4);
    if (!read_all(fd, body.data() + 4, body.size() - 4)) return {};
    return body;
}

// The int32 or string field of a reply body.
const blob_attr_t* field(const std::string& body, const char* name, int type) {
    static blob_attr_t* tb[1];
    const blobmsg_policy_t policy[1] = {{name, type}};
    const auto* root = reinterpret_cast<const blob_attr_t*>(body.data());
    if (body.size() < 4 || blobmsg_parse(policy, 1, tb, blob_data(root), blob_raw_len(root) - 4) != 0) return nullptr;
    return tb[0];
}

int connect_to(uint32_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool login_ok(const std::string& body) {
    const blob_attr_t* e = field(body, "errno", BLOBMSG_TYPE_INT32);
    return e && blobmsg_get_u32(e) == 0;
}

void BM_login_password(benchmark::State& state) {
    const uint32_t port = server().port;
    const std::string init = request(1, {{"user", "alice"}, {"passwd", "pw"}});
    for (auto _ : state) {
        const int fd = connect_to(port);
        const bool ok = fd >= 0 && login_ok(round_trip(fd, init));
        if (fd >= 0) close(fd);
        if (!ok) {
            state.SkipWithError("login failed");
            return;
        }
    }
    state.counters["logins_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_login_challenge(benchmark::State& state) {
    const uint32_t port = server().port;
    const std::string init2 = request(90, {{"user", "alice"}}, true);
    for (auto _ : state) {
        const int fd = connect_to(port);
        bool ok = false;
        if (fd >= 0) {
            const std::string reply = round_trip(fd, init2);
            const blob_attr_t* cert = field(reply, "cert", BLOBMSG_TYPE_STRING);
            if (cert) {
                char key[LIBPWD_KEY_SIZE];
                libpwd_build_key("alice", "pw", blobmsg_get_string(cert), key, sizeof key);
                ok = login_ok(round_trip(fd, request(91, {{"lkey", key}})));
            }
            close(fd);
        }
        if (!ok) {
            state.SkipWithError("login failed");
            return;
        }
    }
    state.counters["logins_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_login_password)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_login_challenge)->MinTime(1.0)->UseRealTime();

// ---- the session's jobs and listings

constexpr uint64_t kBigFile = uint64_t{1} << 30;
constexpr uint32_t kRange = 256 << 20;

// A request field: int32, int64, string or binary.
struct Field {
    const char* name;
    int type;
    uint64_t number = 0;
    std::string bytes = {};
};

std::string frame(int code, const std::vector<Field>& fields) {
    blob_buf_t b{};
    blob_buf_init(&b, BLOBMSG_TYPE_TABLE);
    for (const Field& f : fields) {
        if (f.type == BLOBMSG_TYPE_INT32) blobmsg_add_u32(&b, f.name, static_cast<uint32_t>(f.number));
        if (f.type == BLOBMSG_TYPE_INT64) blobmsg_add_u64(&b, f.name, f.number);
        if (f.type == BLOBMSG_TYPE_STRING) blobmsg_add_string(&b, f.name, f.bytes.c_str());
        if (f.type == BLOBMSG_TYPE_BINARY) blobmsg_add_field(&b, BLOBMSG_TYPE_BINARY, f.name, f.bytes.data(), f.bytes.size());
    }
    const auto* root = static_cast<const blob_attr_t*>(b.buf);
    std::string out = std::string("KX\x01", 3) + static_cast<char>(code);
    out.append(static_cast<const char*>(b.buf), blob_pad_len(root));
    blob_buf_free(&b);
    return out;
}

int32_t errno_of(const std::string& body) {
    const blob_attr_t* e = field(body, "errno", BLOBMSG_TYPE_INT32);
    return e ? static_cast<int32_t>(blobmsg_get_u32(e)) : -999;
}

std::string ioctl2(int fd, uint64_t handle, uint32_t cmd, const std::string& text, int32_t olen) {
    return round_trip(fd, frame(8, {{"fd", BLOBMSG_TYPE_INT64, handle},
                                    {"cmd", BLOBMSG_TYPE_INT32, cmd},
                                    {"data", BLOBMSG_TYPE_BINARY, 0, text + std::string(1, '\0')},
                                    {"olen", BLOBMSG_TYPE_INT32, static_cast<uint32_t>(olen)}}));
}

// One logged-in connection that agreed on the "none" codec (when the server
// serves the codec request), and the files the benchmarks read.
struct Bench {
    int fd = -1;
    bool codec = false;
    std::string file;
    std::string dir;
    Bench() {
        file = (server().dir.path() / "big.bin").string();
        dir = (server().dir.path() / "many").string();
        text_oracle::write_file(server().dir.path() / "make.sh",
                                "head -c " + std::to_string(kBigFile) + " /dev/urandom > " + file + " && mkdir " +
                                    dir + " && cd " + dir + " && seq -f 'entry_%06g' 100000 | xargs touch");
        if (std::system(("sh " + (server().dir.path() / "make.sh").string()).c_str()) != 0) return;
        if (std::system(("cat " + file + " > /dev/null").c_str()) != 0) return;
        // As for the trees: the file's write-back is not charged to the
        // first benchmark that reads it.
        sync();
        fd = connect_to(server().port);
        if (fd < 0 || !login_ok(round_trip(fd, request(1, {{"user", "alice"}, {"passwd", "pw"}})))) return;
        codec = errno_of(round_trip(fd, frame(20, {{"fd", BLOBMSG_TYPE_INT64}, {"cmd", BLOBMSG_TYPE_INT32, 10001},
                                                   {"len", BLOBMSG_TYPE_INT32},
                                                   {"data", BLOBMSG_TYPE_BINARY, 0, std::string("none", 5)}}))) == 0;
    }
    uint64_t open(const std::string& path) {
        const std::string r = round_trip(fd, frame(10, {{"path", BLOBMSG_TYPE_STRING, 0, path},
                                                        {"mode", BLOBMSG_TYPE_INT64, 1}}));
        const blob_attr_t* h = field(r, "fd", BLOBMSG_TYPE_INT64);
        return errno_of(r) == 0 && h ? blobmsg_get_u64(h) : 0;
    }
    void close_handle(uint64_t h) { round_trip(fd, frame(11, {{"fd", BLOBMSG_TYPE_INT64, h}})); }
};

Bench& bench() {
    static Bench b;
    return b;
}

// Runs ranges of the whole file through an opened job; false on a failure.
bool whole_file(int fd, uint32_t cmd) {
    for (uint64_t off = 0; off < kBigFile; off += kRange)
        if (errno_of(ioctl2(fd, 0, cmd, std::to_string(off) + "\t" + std::to_string(kRange), 1 << 20)) != 0)
            return false;
    return true;
}

// The tools of BM_tool, and the algorithm bit of the job that does the same.
struct HashTool {
    const char* cmd;
    int64_t bits;
};
constexpr HashTool kTools[] = {{"xxh128sum", 0x400},          {"md5sum", 0x1},     {"openssl dgst -sha256", 0x10},
                               {"openssl dgst -sha1", 0x2},   {"sha512sum", 0x40}, {"openssl dgst -sm3", 0x100}};

// The comparison of a job's algorithm bits with its tool ("" when none).
std::string hash_comparison(int64_t bits) {
    char name[64];
    snprintf(name, sizeof name, "qhash_1GiB_bits_0x%llx", static_cast<unsigned long long>(bits));
    for (const HashTool& t : kTools)
        if (t.bits == bits) return name;
    return "";
}

void BM_qhash(benchmark::State& state) {
    Bench& b = bench();
    const uint64_t h = b.open(b.file);
    char arg[128];
    snprintf(arg, sizeof arg, "%llx\t%lld\t%d\t1\t", static_cast<unsigned long long>(h),
             static_cast<long long>(state.range(0)), 1 << 20);
    const std::string comparison = hash_comparison(state.range(0));
    // The server's jobs run on the process's shared pool: the tasks it runs
    // are what handing the ranges to it costs.
    thread_pool_t* pool = thread_pool_shared(THREAD_POOL_HASH);
    for (auto _ : state) {
        const double cpu0 = bench_cpu_seconds(RUSAGE_SELF);
        const uint64_t runs0 = thread_pool_run_count(pool);
        const auto t0 = std::chrono::steady_clock::now();
        if (!h || errno_of(ioctl2(b.fd, 0, 10103, arg, 0)) != 0 || !whole_file(b.fd, 10104)) {
            state.SkipWithError("hash request failed");
            break;
        }
        if (!comparison.empty())
            bench_ratio_ours(comparison, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                             bench_cpu_seconds(RUSAGE_SELF) - cpu0);
        state.counters["pool_tasks"] = static_cast<double>(thread_pool_run_count(pool) - runs0);
    }
    b.close_handle(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}

// Hashing with the largest blocks (64 MiB), on the pool (worker flag 1):
// whole-file algorithms read the blocks in pieces through the ring, per-block
// ones hash each block in pieces on a task of its own. Args: the algorithm
// bits, the block size in MiB.
void BM_qhash_block(benchmark::State& state) {
    Bench& b = bench();
    const uint64_t h = b.open(b.file);
    char arg[128];
    snprintf(arg, sizeof arg, "%llx\t%lld\t%lld\t1\t", static_cast<unsigned long long>(h),
             static_cast<long long>(state.range(0)), static_cast<long long>(state.range(1) << 20));
    for (auto _ : state) {
        if (!h || errno_of(ioctl2(b.fd, 0, 10103, arg, 0)) != 0 || !whole_file(b.fd, 10104)) {
            state.SkipWithError("hash request failed");
            break;
        }
    }
    b.close_handle(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}

void BM_tool(benchmark::State& state) {
    const HashTool& t = kTools[state.range(0)];
    const std::string empty = (server().dir.path() / "empty").string();
    text_oracle::write_file(empty, "");
    timed_command(state, std::string(t.cmd) + " " + bench().file + " > /dev/null 2>&1", kBigFile,
                  hash_comparison(t.bits).c_str(), t.cmd, std::string(t.cmd) + " " + empty + " > /dev/null 2>&1");
}

void BM_bcount(benchmark::State& state) {
    Bench& b = bench();
    const uint64_t h = b.open(b.file);
    char arg[128];
    snprintf(arg, sizeof arg, "%llx\t0\t0\t1\t", static_cast<unsigned long long>(h));
    for (auto _ : state) {
        if (!h || errno_of(ioctl2(b.fd, 0, 10106, arg, 0)) != 0 || !whole_file(b.fd, 10107)) {
            state.SkipWithError("count request failed");
            break;
        }
    }
    b.close_handle(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}

// 1000 offsets of 4 KiB ranges spread over the file.
std::vector<uint64_t> chain_offsets() {
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < 1000; ++i) out.push_back((i * 7919 % 100000) * 8192);
    return out;
}

void BM_chain_read(benchmark::State& state) {
    Bench& b = bench();
    const uint64_t h = b.open(b.file);
    std::string list(8, '\0');  // base offset 0
    for (uint64_t off : chain_offsets()) {
        const uint32_t entry[2] = {static_cast<uint32_t>(off), 4096};
        list.append(reinterpret_cast<const char*>(entry), sizeof entry);
    }
    const std::string req = frame(8, {{"fd", BLOBMSG_TYPE_INT64, h}, {"cmd", BLOBMSG_TYPE_INT32, 10114},
                                      {"data", BLOBMSG_TYPE_BINARY, 0, list},
                                      {"olen", BLOBMSG_TYPE_INT32, 1000 * 4100}});
    for (auto _ : state)
        if (!h || errno_of(round_trip(b.fd, req)) != 0) {
            state.SkipWithError("chained read failed");
            break;
        }
    b.close_handle(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1000 * 4096));
}

void BM_pread_each(benchmark::State& state) {
    Bench& b = bench();
    const uint64_t h = b.open(b.file);
    std::vector<std::string> reqs;
    for (uint64_t off : chain_offsets())
        reqs.push_back(frame(29, {{"fd", BLOBMSG_TYPE_INT64, h}, {"len", BLOBMSG_TYPE_INT32, 4096},
                                  {"offset", BLOBMSG_TYPE_INT64, off}}));
    for (auto _ : state) {
        bool ok = h && b.codec;
        for (size_t i = 0; ok && i < reqs.size(); ++i) ok = errno_of(round_trip(b.fd, reqs[i])) == 0;
        if (!ok) {
            state.SkipWithError("pread is not served or failed");
            break;
        }
    }
    b.close_handle(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1000 * 4096));
}

void BM_readdir2(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        const std::string r = round_trip(b.fd, frame(41, {{"path", BLOBMSG_TYPE_STRING, 0, b.dir},
                                                          {"pattern", BLOBMSG_TYPE_STRING, 0, ""}}));
        const blob_attr_t* h = field(r, "fd", BLOBMSG_TYPE_INT64);
        bool ok = b.codec && h && blobmsg_get_u64(h), done = false;
        const std::string next = frame(44, {{"fd", BLOBMSG_TYPE_INT64, ok ? blobmsg_get_u64(h) : 0},
                                            {"len", BLOBMSG_TYPE_INT32, 8 << 20}});
        while (ok && !done) {
            const std::string rows = round_trip(b.fd, next);
            const blob_attr_t* len = field(rows, "len", BLOBMSG_TYPE_INT32);
            ok = errno_of(rows) == 0 && len;
            done = ok && blobmsg_get_u32(len) <= 2;
        }
        if (!ok) {
            state.SkipWithError("the listing failed or the codec request is not served");
            break;
        }
        round_trip(b.fd, frame(43, {{"fd", BLOBMSG_TYPE_INT64, blobmsg_get_u64(h)}}));
    }
    state.counters["entries_per_s"] = benchmark::Counter(100000.0 * static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}

void BM_find_printf(benchmark::State& state) {
    timed_command(state,
                  "find " + bench().dir + " -maxdepth 1 -printf '%y\t%m\t%U\t%G\t%A@\t%T@\t%C@\t%s\t%n\t%D\t%i\t%b\t%f\t%l\n'"
                  " > /dev/null",
                  0);
    state.counters["entries_per_s"] = benchmark::Counter(100000.0 * static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}

BENCHMARK(BM_qhash)->Arg(0x1)->Arg(0x2)->Arg(0x10)->Arg(0x40)->Arg(0x100)->Arg(0x400)->Arg(0x1000)->Arg(0x1fff)
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qhash_block)
    ->Args({0x1, 64})->Args({0x400, 64})->Args({0x1fff, 64})->Args({0x4, 64})->Args({0x20, 64})->Args({0x800, 64})
    ->Args({0x20, 4})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tool)->DenseRange(0, 5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bcount)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chain_read)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_pread_each)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_readdir2)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_printf)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- listing and multi-file jobs

// The reply's "data" bytes.
std::string data_of(const std::string& body) {
    const blob_attr_t* d = field(body, "data", BLOBMSG_TYPE_BINARY);
    return d ? std::string(static_cast<const char*>(blobmsg_data(d)), blobmsg_data_len(d)) : std::string();
}

struct Trees {
    std::string tree;   // 100 x 1000 files of 100 bytes
    std::string small;  // 10,000 files of 4 KiB
    bool ok = false;
    Trees() {
        const auto root = server().dir.path();
        tree = (root / "tree").string();
        small = (root / "small").string();
        std::string block(4096, 'x');
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + (i * 7) % 26);
        ok = std::filesystem::create_directories(small);
        for (int d = 0; ok && d < 100; ++d) {
            const std::string dir = tree + "/d" + std::to_string(d);
            ok = std::filesystem::create_directories(dir);
            for (int f = 0; ok && f < 1000; ++f)
                text_oracle::write_file(dir + "/f" + std::to_string(f), block.substr(static_cast<size_t>(f % 50), 100));
        }
        for (int f = 0; ok && f < 10000; ++f) text_oracle::write_file(small + "/f" + std::to_string(f), block);
        // The write-back of what was just made is not charged to the first
        // benchmark that runs.
        sync();
    }
};

Trees& trees() {
    static Trees t;
    return t;
}

void BM_rdir_tree(benchmark::State& state) {
    Bench& b = bench();
    Trees& t = trees();
    const bool hash = state.range(0) != 0;
    const std::string open = t.tree + "\t" + (hash ? "210" : "200") + "\t5000\t\t\t\t\t\t" + (hash ? "xxh3" : "") +
                             "\t" + std::to_string(1 << 20);
    for (auto _ : state) {
        bool ok = t.ok && errno_of(ioctl2(b.fd, 0, 10120, open, 0)) == 0;
        std::string tail;
        while (ok) {
            const std::string body = ioctl2(b.fd, 0, 10123, "", 8 << 20);
            const std::string chunk = data_of(body);
            ok = errno_of(body) == 0 && !chunk.empty();
            tail = (tail + chunk).substr(tail.size() + chunk.size() >= 2 ? tail.size() + chunk.size() - 2 : 0);
            if (tail == "\r\r") break;
        }
        ioctl2(b.fd, 0, 10121, "", 0);
        if (!ok) {
            state.SkipWithError("the listing failed");
            break;
        }
    }
    state.counters["entries_per_s"] = benchmark::Counter(100100.0 * static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}

void BM_find_tree(benchmark::State& state) {
    const std::string tree = trees().tree;
    timed_command(state,
                  state.range(0) ? "find " + tree + " -type f -exec xxh128sum {} + > /dev/null"
                                 : "find " + tree + " -printf '%P\t%l\t%Y\t%m\t%s\t%C@\t%T@\t%A@\t%U\t%G\t%n\t%i\t%D\n'"
                                   " > /dev/null",
                  0);
    state.counters["entries_per_s"] = benchmark::Counter(100100.0 * static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}

// The multi-file client keeps its buffers from request to request, as a
// client that mirrors many files would (fresh megabytes for every list
// would measure the allocator, not the copy): the request is built in one
// blob buffer, the "data" field written in place, and every reply is read
// into one string.
struct MfileClient {
    int fd = -1;
    blob_buf_t b{};
    std::string body;
    ~MfileClient() { blob_buf_free(&b); }

    // Sends ioctl2 cmd with data head + list (and its NUL), reads the reply.
    bool call(uint32_t cmd, const std::string& head, const std::string& list, int32_t olen) {
        blob_buf_init(&b, BLOBMSG_TYPE_TABLE);
        blobmsg_add_u64(&b, "fd", 0);
        blobmsg_add_u32(&b, "cmd", cmd);
        void* room = nullptr;
        const size_t n = head.size() + list.size() + 1;
        blob_attr_t* attr = blobmsg_alloc_binary_buffer(&b, "data", n, &room);
        if (!attr) return false;
        memcpy(room, head.data(), head.size());
        memcpy(static_cast<char*>(room) + head.size(), list.data(), list.size());
        static_cast<char*>(room)[n - 1] = '\0';
        blobmsg_add_binary_buffer(&b, attr, n);
        blobmsg_add_u32(&b, "olen", static_cast<uint32_t>(olen));
        const auto* root = static_cast<const blob_attr_t*>(b.buf);
        const char kHead[4] = {'K', 'X', 1, 8};
        const size_t len = blob_pad_len(root);
        if (write(fd, kHead, 4) != 4 || write(fd, b.buf, len) != static_cast<ssize_t>(len)) return false;
        char rh[8];
        if (!read_all(fd, rh, sizeof rh)) return false;
        const uint32_t l = ntohl(*reinterpret_cast<const uint32_t*>(rh + 4)) & 0xFFFFFF;
        body.resize(4 + ((l + 3) & ~3u) - 4);
        memcpy(body.data(), rh + 4, 4);
        return read_all(fd, body.data() + 4, body.size() - 4) && errno_of(body) == 0;
    }
    // The reply's "data".
    std::string_view data() const {
        const blob_attr_t* d = field(body, "data", BLOBMSG_TYPE_BINARY);
        return d ? std::string_view(static_cast<const char*>(blobmsg_data(d)), blobmsg_data_len(d)) : std::string_view();
    }
    // Collects the results of one command into out: n read records, or n
    // result lines of a write list. A reply may run on into the results of
    // the next command posted (after a command's end record was taken
    // alone): those stay in rest for the next call.
    std::string rest;
    bool collect(size_t n, bool records, std::string* out) {
        size_t have = 0, pos = 0;
        out->swap(rest);
        rest.clear();
        for (;;) {
            if (records) {
                while (pos + 4 <= out->size() && have < n) {
                    const uint32_t len = ntohl(*reinterpret_cast<const uint32_t*>(out->data() + pos)) & 0x3fffffff;
                    if (pos + 4 + len > out->size()) break;
                    pos += 4 + len;
                    ++have;
                }
            } else {
                for (size_t lf; have < n && (lf = out->find('\n', pos)) != std::string::npos; pos = lf + 1) ++have;
            }
            if (have == n) break;
            if (!call(10132, "", "", 8 << 20) || data().empty()) return false;
            out->append(data());
        }
        rest.assign(*out, pos);
        out->resize(pos);
        return true;
    }
};

// The client keeps the job busy: it posts the read of list k + 2 and the
// write of list k before it collects what is queued ahead of them, so that
// the server reads and writes while the client encodes. Commands run one
// at a time in the order posted; the client takes their results in that
// order (reads of k, then writes of k - 2 ... as they were posted).
void BM_mfile_copy(benchmark::State& state) {
    Bench& b = bench();
    Trees& t = trees();
    MfileClient c;
    c.fd = b.fd;
    int round = 0;
    constexpr int kLists = 10, kLines = 1000;
    std::string list, results, writes;
    char b64[8192];
    std::string written;  // the results of a write list of files of 4 KiB
    for (int i = 0; i < kLines; ++i) written += "0\t4096\n";
    const std::string owner = "\t" + std::to_string(getuid()) + "\t" + std::to_string(getgid()) + "\t";
    const auto copy = [&](const std::string& dst) {
        bool ok = t.ok && c.call(10130, std::to_string(8 << 20) + "\t5000", "", 0);
        c.rest.clear();
        const auto post_read = [&](int k) {
            list.clear();
            for (int f = k * kLines; f < (k + 1) * kLines; ++f) {
                if (f > k * kLines) list += '\n';
                list.append("f").append(std::to_string(f)).append("\t4096");
            }
            return c.call(10133, t.small + "\t", list, 0);
        };
        ok = ok && post_read(0) && post_read(1);
        for (int k = 0; ok && k < kLists; ++k) {
            if (k >= 2) ok = c.collect(kLines, false, &results) && results == written;
            ok = ok && c.collect(kLines, true, &results);
            writes.clear();
            for (size_t pos = 0, f = static_cast<size_t>(k * kLines); ok && pos < results.size(); ++f) {
                const uint32_t len = ntohl(*reinterpret_cast<const uint32_t*>(results.data() + pos)) & 0x3fffffff;
                ok = str_base64_encode(results.data() + pos + 4, len, b64, sizeof b64) >= 0;
                if (!writes.empty()) writes += '\n';
                writes.append("f").append(std::to_string(f)).append("\t\t2\t1a4\t80\t0\t0\t0").append(owner).append(b64);
                pos += 4 + len;
            }
            ok = ok && c.call(10135, dst + "\t", writes, 0);
            if (k + 2 < kLists) ok = ok && post_read(k + 2);
        }
        for (int k = std::max(kLists - 2, 0); ok && k < kLists; ++k) ok = c.collect(kLines, false, &results) && results == written;
        c.call(10131, "", "", 0);
        return ok;
    };
    // One untimed copy first: the first touch of the connection's and the
    // server's buffers is not part of a copy (BM_tar_socat does the same).
    bool ok = copy((server().dir.path() / "copy_warm").string());
    for (auto _ : state) {
        if (!ok || !(ok = copy((server().dir.path() / ("copy" + std::to_string(round++))).string()))) {
            state.SkipWithError("the copy failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10000 * 4096);
    state.counters["files_per_s"] = benchmark::Counter(10000.0 * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

void BM_tar_socat(benchmark::State& state) {
    Trees& t = trees();
    const std::string port = std::to_string(20000 + static_cast<int>(getpid() % 20000));
    int round = 0;
    const auto command = [&](const std::string& dst) {
        return "mkdir " + dst + " && (socat -u TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr EXEC:'tar x -C " + dst +
               "' & tar c -C " + t.small + " . | socat -u - TCP:127.0.0.1:" + port + ",retry=500,interval=0.01; wait)";
    };
    const bool warm = t.ok && std::system(command((server().dir.path() / "tarcopy_warm").string()).c_str()) == 0;
    for (auto _ : state) {
        const std::string cmd = command((server().dir.path() / ("tarcopy" + std::to_string(round++))).string());
        const auto t0 = std::chrono::steady_clock::now();
        if (!warm || std::system(cmd.c_str()) != 0) {
            state.SkipWithError("tar | socat failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10000 * 4096);
    state.counters["files_per_s"] = benchmark::Counter(10000.0 * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

BENCHMARK(BM_rdir_tree)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_tree)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mfile_copy)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tar_socat)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_main_with_ratios(argc, argv); }
