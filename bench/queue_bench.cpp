// Records between two threads: queue_t (a copied record per pointer) and
// qbuf_t against a pipe doing the same transfer, with the same record sizes
// and the same buffering in bytes (a pipe's default 64 KiB). And rbuf_write
// against a stalled reader: the ring stays full and drops its oldest record
// on every write, yet the per-write latency stays that of a write into a
// ring that a reader drains.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/queue.h"
#include "libpal/memory/qbuf.h"
#include "libpal/memory/rbuf.h"

namespace {

constexpr size_t kBuffered = 64 * 1024;  // bytes in flight at most (range 1 may raise it)
constexpr int kBatch = 20000;            // records per benchmark iteration

void set_rates(benchmark::State& state, size_t size) {
    const int64_t items = state.iterations() * kBatch;
    state.SetItemsProcessed(items);
    state.SetBytesProcessed(items * static_cast<int64_t>(size));
}

// The consumer counts what it received; the producer finishes an iteration
// when everything it sent has arrived.
void wait_received(const std::atomic<int64_t>& received, int64_t sent) {
    while (received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
}

// ---- queue_t: the producer copies each record into a new block, the
// consumer copies it out and frees the block.
void BM_queue(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const size_t buffered = static_cast<size_t>(state.range(1));
    queue_opt_t opt = {};
    opt.max = static_cast<int32_t>(buffered / size);
    queue_t* q = queue_create(&opt);
    std::vector<uint8_t> src(size, 0x5a);
    std::atomic<int64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        std::vector<uint8_t> dst(size);
        while (!stop.load(std::memory_order_relaxed)) {
            void* rec = queue_pop_wait(q, 10);
            if (!rec) continue;
            memcpy(dst.data(), rec, size);
            benchmark::DoNotOptimize(dst.data());
            os_free(rec);
            received.fetch_add(1, std::memory_order_release);
        }
    });
    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            void* rec = os_malloc(size);
            memcpy(rec, src.data(), size);
            while (queue_push_wait(q, rec, 10) != 0) {
            }
        }
        sent += kBatch;
        wait_received(received, sent);
    }
    stop = true;
    consumer.join();
    queue_close(q);
    set_rates(state, size);
}

// ---- qbuf_t: writes are refused at once over the byte limit, so the
// producer yields and retries. The reader takes one record per call, or
// (batch) as many as fit in 64 KiB.
template <bool Batch>
void BM_qbuf(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const size_t buffered = static_cast<size_t>(state.range(1));
    qbuf_t* h = qbuf_init(buffered);
    std::vector<uint8_t> src(size, 0x5a);
    std::atomic<int64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        std::vector<uint8_t> dst(Batch ? buffered : size);
        while (!stop.load(std::memory_order_relaxed)) {
            int64_t n = Batch ? qbuf_mread_wait2(h, dst.data(), dst.size(), 10)
                              : qbuf_read_wait(h, dst.data(), dst.size(), 10);
            benchmark::DoNotOptimize(dst.data());
            if (n > 0) received.fetch_add(n / static_cast<int64_t>(size), std::memory_order_release);
        }
    });
    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            while (qbuf_write(h, src.data(), size) != 0) std::this_thread::yield();
        }
        sent += kBatch;
        wait_received(received, sent);
    }
    stop = true;
    consumer.join();
    qbuf_exit(h);
    set_rates(state, size);
}

// ---- pipe: blocking write of each record; the reader reads one record per
// call, or (batch) up to 64 KiB.
template <bool Batch>
void BM_pipe(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const size_t buffered = static_cast<size_t>(state.range(1));
    int fds[2];
    if (pipe(fds) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    if (buffered != kBuffered && fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(buffered)) < 0) {
        close(fds[0]);
        close(fds[1]);
        state.SkipWithError("F_SETPIPE_SZ failed");
        return;
    }
    std::vector<uint8_t> src(size, 0x5a);
    std::atomic<int64_t> received{0};
    std::thread consumer([&] {
        std::vector<uint8_t> dst(Batch ? buffered : size);
        int64_t bytes = 0;
        for (;;) {
            ssize_t n = read(fds[0], dst.data(), dst.size());
            if (n <= 0) break;
            benchmark::DoNotOptimize(dst.data());
            bytes += n;
            received.store(bytes / static_cast<int64_t>(size), std::memory_order_release);
        }
    });
    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            size_t off = 0;
            while (off < size) {
                ssize_t n = write(fds[1], src.data() + off, size - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
        }
        sent += kBatch;
        wait_received(received, sent);
    }
    close(fds[1]);
    consumer.join();
    close(fds[0]);
    set_rates(state, size);
}

// ---- rbuf_write latency. Each write is timed on its own; the counters give
// the median, the 99th percentile and the maximum, and the 99th percentile of
// the first and of the last tenth of the run (flat when the two agree).
// drained: a reader empties the ring all the time; stalled: nobody reads, so
// after the first fill every write drops the oldest record.
template <bool Stalled>
void BM_rbuf_write(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    rbuf_t* h = rbuf_init(kBuffered * 4, size);
    std::vector<uint8_t> src(size, 0x5a);
    std::atomic<bool> stop{false};
    std::thread reader;
    if (!Stalled) {
        reader = std::thread([&] {
            std::vector<uint8_t> dst(kBuffered * 4);
            while (!stop.load(std::memory_order_relaxed)) {
                benchmark::DoNotOptimize(rbuf_mread_wait(h, dst.data(), dst.size(), 10));
            }
        });
    }
    std::vector<uint32_t> ns;
    ns.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        rbuf_write(h, src.data(), size);
        auto t1 = std::chrono::steady_clock::now();
        ns.push_back(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    }
    stop = true;
    if (reader.joinable()) reader.join();
    rbuf_stat_t st = {};
    rbuf_get_stat(h, &st);
    rbuf_exit(h);

    auto pct = [](std::vector<uint32_t> v, double p) -> double {
        if (v.empty()) return 0;
        size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
        return v[k];
    };
    const size_t tenth = ns.size() / 10;
    std::vector<uint32_t> first(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(tenth));
    std::vector<uint32_t> last(ns.end() - static_cast<std::ptrdiff_t>(tenth), ns.end());
    state.counters["p50_ns"] = pct(ns, 0.50);
    state.counters["p99_ns"] = pct(ns, 0.99);
    state.counters["max_ns"] = ns.empty() ? 0 : *std::max_element(ns.begin(), ns.end());
    state.counters["p99_first10%_ns"] = pct(first, 0.99);
    state.counters["p99_last10%_ns"] = pct(last, 0.99);
    state.counters["dropped"] = static_cast<double>(st.drop_count);
    state.counters["written"] = static_cast<double>(st.write_count);
    state.SetItemsProcessed(state.iterations());
}

// Arguments: record size, bytes in flight (a pipe's default, and 1 MiB).
void transfer_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"rec", "buf"});
    for (int64_t buf : {int64_t{kBuffered}, int64_t{1} << 20}) {
        for (int64_t rec : {64, 4096}) b->Args({rec, buf});
    }
    b->UseRealTime();
}

BENCHMARK(BM_queue)->Name("queue_t")->Apply(transfer_args);
BENCHMARK_TEMPLATE(BM_qbuf, false)->Name("qbuf_t/one")->Apply(transfer_args);
BENCHMARK_TEMPLATE(BM_qbuf, true)->Name("qbuf_t/batch")->Apply(transfer_args);
BENCHMARK_TEMPLATE(BM_pipe, false)->Name("pipe/one")->Apply(transfer_args);
BENCHMARK_TEMPLATE(BM_pipe, true)->Name("pipe/batch")->Apply(transfer_args);
BENCHMARK_TEMPLATE(BM_rbuf_write, false)->Name("rbuf_write/drained")->Arg(64)->Arg(4096)->Iterations(2000000);
BENCHMARK_TEMPLATE(BM_rbuf_write, true)->Name("rbuf_write/stalled")->Arg(64)->Arg(4096)->Iterations(2000000);

}  // namespace

BENCHMARK_MAIN();
