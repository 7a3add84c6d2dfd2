// 1 GiB over loopback through net handles (net_write_all on one thread,
// net_read_all on another) in pieces of 64 KiB and 2 MiB, against iperf3
// moving 1 GiB over loopback in the same run.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libnet/libnet.h"
#include "libnet/sock_srv.h"
#include "libpal/os/posix/os_socket.h"

#include "bench_command.h"
#include "net_pair.h"

namespace {

// A multiple of both piece sizes used below (16384 pieces of 64 KiB, 512 of 2 MiB), so the loops
// of net_pair_move, which step by whole pieces, end exactly at this total.
constexpr uint64_t kTotal = uint64_t{1} << 30;

void net_transfer(benchmark::State& state) {
    const unsigned bs = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        unsigned port = 0;
        // Port 0 lets the system pick a free port, which comes back in port and goes into the URL.
        const os_socket_t l = sock_server2("127.0.0.1", 0, &port, 1, 0, 4);
        net_ctx_t client{}, server{};
        pl_err_t err{};
        const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
        // The clock starts before the connect, so the connect, the accept and the start of the
        // writer thread count in the iteration's time.
        const auto t0 = std::chrono::steady_clock::now();
        if (!l || net_open3(&client, url.c_str(), nullptr, &err) != 0) {
            state.SkipWithError("connect failed");
            return;
        }
        while (!(server.sock = os_socket_accept(l, nullptr))) usleep(100);
        server.read_timeout = 15000;
        const bool ok = net_pair_move(&client, &server, bs, kTotal);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        net_close(&client);
        net_close(&server);
        os_socket_exit(l);
        // Checked only after both handles and the listener are closed, so a failed transfer leaves
        // none of them open.
        if (!ok) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void iperf3(benchmark::State& state) {
    const std::string pid_file = "/tmp/kx_net_bench_iperf3.pid";
    // Gives 15201 to 16200 by process id (4321 gives 15522), so that two runs at once rarely meet
    // on one port.
    const int port = 15201 + static_cast<int>(getpid() % 1000);
    const std::string start = "iperf3 -s -D -p " + std::to_string(port) + " -I " + pid_file + " --logfile /dev/null";
    if (std::system(start.c_str()) != 0) {
        state.SkipWithError("iperf3 server did not start");
        return;
    }
    // With -D the start command returns while the server goes on in the background; this gives it
    // 300 ms to begin listening.
    usleep(300000);
    timed_command(state, "iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -n 1G > /dev/null", kTotal);
    std::ifstream f(pid_file);
    pid_t pid = 0;
    // A pid file that can't be read leaves pid at 0, and kill with 0 would signal this process's
    // own group, hence the test for a positive value.
    if (f >> pid && pid > 0) kill(pid, SIGTERM);
    unlink(pid_file.c_str());
}

BENCHMARK(net_transfer)->Name("net_rw_all_1GiB_bs64k")->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(net_transfer)->Name("net_rw_all_1GiB_bs2m")->Arg(2 << 20)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(iperf3)->Name("iperf3_1GiB")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
