// 1 GiB of TLS over loopback through net handles (net_write_all on one
// thread into a tcps handle, net_read_all on the accepted side after the
// server handshake), against a socat OPENSSL pair moving 1 GiB with the same
// key and certificate in the same run. The ceiling is one core's AES-256-GCM
// (openssl speed -evp aes-256-gcm).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "libnet/libnet.h"
#include "libnet/net_mcat.h"
#include "libnet/sock_srv.h"
#include "libpal/os/posix/os_socket.h"
#include "libssl/cert.h"
#include "libssl/polarssl.h"

#include "net_pair.h"

namespace {

constexpr uint64_t kTotal = uint64_t{1} << 30;

// The key is made once in DER form for the TLS server and converted to PEM for socat, so both
// sides of the comparison use the same pair.
struct Files {
    std::string dir, key, crt, pem;
    Files() {
        // mkdtemp writes the name it picked into this array, so it has to be writable.
        char tmpl[] = "/tmp/kx_ssl_bench.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        key = dir + "/k.der", crt = dir + "/c.pem", pem = dir + "/k.pem";
        ssl_create_key_x509_file(key.c_str(), crt.c_str());
        std::system(("openssl rsa -inform DER -in " + key + " -out " + pem + " 2>/dev/null").c_str());
    }
    ~Files() { std::system(("rm -rf " + dir).c_str()); }
};

const Files& files() {
    // Built on the first call and shared by the benchmarks until the program exits.
    static const Files f;
    return f;
}

void tls_transfer(benchmark::State& state) {
    libssl_init();
    const unsigned bs = static_cast<unsigned>(state.range(0));
    ssl_srv_conf_t* conf = ssl_srv_conf_new(files().crt.c_str(), files().key.c_str());
    for (auto _ : state) {
        unsigned port = 0;
        // Port 0 lets the system choose; the number comes back in port and goes into the client's
        // URL.
        const os_socket_t l = sock_server2("127.0.0.1", 0, &port, 1, 0, 4);
        net_ctx_t client{}, server{};
        server.read_timeout = 15000;
        bool handshake = false;
        // Each side of a handshake waits for the other. net_open3 connects on the main thread, so
        // accepting and the server's half need a thread of their own.
        std::thread accepter([&] {
            while (!(server.sock = os_socket_accept(l, nullptr))) usleep(100);
            server.ssl = ssl_srv_new(conf, &server);
            handshake = server.ssl != nullptr;
        });
        pl_err_t err{};
        const std::string url = "tcps://127.0.0.1:" + std::to_string(port);
        const auto t0 = std::chrono::steady_clock::now();
        const int r = conf && l ? net_open3(&client, url.c_str(), nullptr, &err) : -1;
        // The thread writes server and handshake, so neither may be read before the join.
        accepter.join();
        if (r != 0 || !handshake) {
            state.SkipWithError("connect failed");
            return;
        }
        const bool ok = net_pair_move(&client, &server, bs, kTotal);
        // Counts the connect and handshake too, since t0 precedes net_open3, but not the closing
        // below.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        net_close(&client);
        net_close(&server);
        os_socket_exit(l);
        if (!ok) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    ssl_srv_conf_free(conf);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// socat OPENSSL-LISTEN into /dev/null, fed 1 GiB by a socat OPENSSL client;
// the time from the client's start to the listener's end.
void socat_tls(benchmark::State& state) {
    for (auto _ : state) {
        const int port = net_get_free_port("127.0.0.1");
        const std::string listen = "socat -u OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,cert=" +
                                   files().crt + ",key=" + files().pem + ",verify=0 OPEN:/dev/null";
        // 2097152 is 2 MiB, the same block size as the bs2m run.
        const std::string send = "head -c " + std::to_string(kTotal) + " /dev/zero | socat -u -b 2097152 - OPENSSL:127.0.0.1:" +
                                 std::to_string(port) + ",verify=0";
        // Polls up to 50 times, 0.05 s apart (about 2.5 s), for the listener to appear, then
        // stamps the start, so that its start-up isn't timed. The final wait holds the shell until
        // the listener in the background has ended.
        const std::string cmd = listen + " & for i in $(seq 50); do ss -ltn | grep -q :" + std::to_string(port) +
                                " && break; sleep 0.05; done; date +%s.%N > " + files().dir + "/t0; " + send + "; wait";
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("socat failed");
            return;
        }
        // The wall clock, because date stamped the start in seconds since the epoch; steady_clock
        // counts from another point.
        const auto end = std::chrono::system_clock::now();
        FILE* f = fopen((files().dir + "/t0").c_str(), "r");
        double t0 = 0;
        if (!f || fscanf(f, "%lf", &t0) != 1) t0 = 0;
        if (f) fclose(f);
        state.SetIterationTime(std::chrono::duration<double>(end.time_since_epoch()).count() - t0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Manual time takes the value given to SetIterationTime, which leaves out the listener setup. 64
// << 10 is a block size of 65536 bytes.
BENCHMARK(tls_transfer)->Name("tls_rw_all_1GiB_bs64k")->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(tls_transfer)->Name("tls_rw_all_1GiB_bs2m")->Arg(2 << 20)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(socat_tls)->Name("socat_openssl_1GiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
