// The readiness poller against a plain epoll loop doing the same: N idle
// sockets (socket pairs, registered for reading) and one busy one.
//   - wake: one thread makes the busy socket readable and waits; the callback
//     takes the byte. Time per iteration = the cost of one wake.
//   - pingpong: a client thread sends one byte and waits for the answer; the
//     waiting thread is woken, takes the byte in its callback and answers.
//     Real time per iteration = round-trip latency; the counter
//     cpu_us_per_wake is the CPU time of the whole process per wake.
// And the worker pool's task rate with 1, 2 and 4 workers (trivial tasks,
// fed by one thread, waited for in batches).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "libpal/os/os_poller.h"
#include "libpal/tframe/thread_pool.h"

namespace {

int fd_of(os_socket_t s) { return static_cast<int>(s - 1); }

// Idle pairs and the busy pair, as raw descriptors.
struct Sockets {
    std::vector<int> idle;  // the watched end of each idle pair
    std::vector<int> idle_peer;
    int busy = -1;       // watched
    int busy_peer = -1;  // written by the client
    explicit Sockets(int n) {
        for (int i = 0; i < n; i++) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) abort();
            idle.push_back(sv[0]);
            idle_peer.push_back(sv[1]);
        }
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) abort();
        busy = sv[0];
        busy_peer = sv[1];
    }
    ~Sockets() {
        for (int fd : idle) close(fd);
        for (int fd : idle_peer) close(fd);
        close(busy);
        close(busy_peer);
    }
};

double process_cpu_us() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// ---- the poller ----

struct PollerLoop {
    Sockets socks;
    os_poller_t* poller;
    bool answer = false;  // the callback answers on the busy socket (ping-pong)

    explicit PollerLoop(int idle) : socks(idle), poller(os_poller_init(this)) {
        if (!poller) abort();
        for (int fd : socks.idle) {
            const os_poller_object_t o{OS_POLLER_OBJECT_SOCKET, static_cast<os_socket_t>(fd) + 1};
            os_poller_insert(poller, &o, OS_POLLER_READ, nullptr);
        }
        const os_poller_object_t o{OS_POLLER_OBJECT_SOCKET, static_cast<os_socket_t>(socks.busy) + 1};
        os_poller_insert(poller, &o, OS_POLLER_READ, nullptr);
    }
    ~PollerLoop() { os_poller_exit(poller); }

    static int cb(os_poller_t* p, os_poller_object_t* o, uint32_t, void*) {
        auto* self = static_cast<PollerLoop*>(os_poller_priv(p));
        char b;
        if (read(fd_of(o->handle), &b, 1) == 1 && self->answer) {
            if (write(fd_of(o->handle), &b, 1) != 1) abort();
        }
        return 0;
    }
    int wait_once(int ms) { return os_poller_wait(poller, cb, ms); }
};

// ---- the plain epoll loop ----

struct EpollLoop {
    Sockets socks;
    int ep;
    bool answer = false;

    explicit EpollLoop(int idle) : socks(idle), ep(epoll_create1(EPOLL_CLOEXEC)) {
        if (ep < 0) abort();
        auto add = [&](int fd) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) abort();
        };
        for (int fd : socks.idle) add(fd);
        add(socks.busy);
    }
    ~EpollLoop() { close(ep); }

    int wait_once(int ms) {
        epoll_event evs[64];
        const int n = epoll_wait(ep, evs, 64, ms);
        for (int i = 0; i < n; i++) {
            char b;
            if (read(evs[i].data.fd, &b, 1) == 1 && answer) {
                if (write(evs[i].data.fd, &b, 1) != 1) abort();
            }
        }
        return n;
    }
};

template <class Loop>
void BM_wake(benchmark::State& state) {
    Loop loop(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (write(loop.socks.busy_peer, "x", 1) != 1) abort();
        if (loop.wait_once(-1) != 1) abort();
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Loop>
void BM_pingpong(benchmark::State& state) {
    Loop loop(static_cast<int>(state.range(0)));
    loop.answer = true;
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        while (!stop.load(std::memory_order_relaxed)) loop.wait_once(100);
    });
    // The client blocks on its answer with poll, as any peer would.
    const double cpu0 = process_cpu_us();
    for (auto _ : state) {
        if (write(loop.socks.busy_peer, "x", 1) != 1) abort();
        char b;
        for (;;) {
            if (read(loop.socks.busy_peer, &b, 1) == 1) break;
            pollfd pf{loop.socks.busy_peer, POLLIN, 0};
            poll(&pf, 1, -1);
        }
    }
    const double cpu1 = process_cpu_us();
    stop = true;
    waiter.join();
    state.counters["cpu_us_per_wake"] = (cpu1 - cpu0) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_wake, PollerLoop)->ArgName("idle")->Arg(0)->Arg(1000);
BENCHMARK_TEMPLATE(BM_wake, EpollLoop)->ArgName("idle")->Arg(0)->Arg(1000);
BENCHMARK_TEMPLATE(BM_pingpong, PollerLoop)->ArgName("idle")->Arg(0)->Arg(1000)->UseRealTime();
BENCHMARK_TEMPLATE(BM_pingpong, EpollLoop)->ArgName("idle")->Arg(0)->Arg(1000)->UseRealTime();

// ---- the worker pool ----

constexpr int kTasks = 20000;  // tasks per iteration

void count_task(void* arg) { static_cast<std::atomic<int64_t>*>(arg)->fetch_add(1, std::memory_order_relaxed); }

void BM_pool_tasks(benchmark::State& state) {
    thread_pool_conf_t conf = {static_cast<uint32_t>(state.range(0)), "bench_pool", nullptr};
    thread_pool_t* pool = thread_pool_init(&conf);
    if (!pool) abort();
    std::atomic<int64_t> done{0};
    for (auto _ : state) {
        for (int i = 0; i < kTasks; i++) thead_ctx_create(pool, count_task, &done);
        thread_pool_wait_idle(pool, -1);
    }
    thread_ctx_exit(pool);
    if (done.load() != state.iterations() * kTasks) abort();
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_pool_tasks)->ArgName("workers")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // 2 x 1001 socket descriptors and the poller's own.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096 && rl.rlim_max >= 4096) {
        rl.rlim_cur = 4096;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
