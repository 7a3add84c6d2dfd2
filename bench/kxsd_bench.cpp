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
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench_command.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_server.h"
#include "libnet/libnet.h"
#include "libpal/basic/pl_alloc.h"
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
        text_oracle::write_file(users, "[alice]\npasswd=pw\n");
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

}  // namespace

BENCHMARK_MAIN();
