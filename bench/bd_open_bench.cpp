// Device opens per second: bd_open2s and bd_close of a 1 MiB plain file
// opened as a device (BDEV), once per iteration, with the client settings
// folder (KX_ENV_CONF_DIR, the benchmark's own directory) holding a
// kx_client.ini of a few sessions, as a daemon's usually does. Every open
// adds the client's time-outs from that file.
//
// The time of an open of a qcow2 image (the qemu back end: qemu-img info,
// the qemu-nbd child's start under its own id when run as root, the
// connection) and its close, read-only (0), or writable with a 4 KiB
// write that the close flushes (1). Skipped without qemu-nbd beside the
// benchmark (tool/qemu, as the build links it).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libblock/block.h"
#include "libblock/c_seek.h"

#include "bench_command.h"
#include "bench_file.h"

namespace {

std::string g_file;
std::string g_qcow2;  // empty without qemu-img

bool write_text(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool make_file() {
    const std::string dir = g_file.substr(0, g_file.rfind('/'));
    std::string ini = "[conf]\nconnect_timeout=6\nread_timeout=15\nwrite_timeout=8\n[session/localhost]\nprot=loc\n";
    for (int i = 0; i < 8; ++i)
        ini += "[session/srv" + std::to_string(i) + "]\nprot=kxp\nip=10.0.0." + std::to_string(i) +
               "\nport=6688\nuser=u\npwd=p\nbs=2M\nfmod=644\ndmod=755\n";
    if (!write_text(dir + "/kx_client.ini", ini)) return false;
    if (setenv("KX_ENV_CONF_DIR", dir.c_str(), 1) != 0) return false;
    if (run_command("qemu-img create -q -f qcow2 '" + dir + "/disk.qcow2' 16M").ok) g_qcow2 = dir + "/disk.qcow2";
    return write_text(g_file, std::string(1 << 20, 'k'));
}

void BM_OpenClose(benchmark::State& state) {
    bd_drivers_init(nullptr);
    for (auto _ : state) {
        bd_dev* dev = bd_open(g_file.c_str(), RO | BDEV, nullptr);
        if (!dev) {
            state.SkipWithError("bd_open failed");
            break;
        }
        bd_close(dev);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_OpenClose)->Name("bd_open_close_file_as_device")->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_OpenCloseQcow2(benchmark::State& state) {
    bd_drivers_init(nullptr);
    const bool write = state.range(0) != 0;
    if (g_qcow2.empty() || access(bdrv_qemu_tool(), X_OK) != 0) {
        state.SkipWithError("qemu-img or the qemu-nbd beside the benchmark is missing");
        return;
    }
    std::vector<char> block(4096, 'q');
    for (auto _ : state) {
        bd_dev* dev = bd_open(g_qcow2.c_str(), (write ? RW : RO) | BDEV, nullptr);
        if (!dev) {
            state.SkipWithError("bd_open of the qcow2 image failed");
            break;
        }
        if (write && bd_pwrite(dev, block.data(), static_cast<uint32_t>(block.size()), 1 << 20) < 0) {
            state.SkipWithError("bd_pwrite failed");
            bd_close(dev);
            break;
        }
        if (bd_close(dev) != 0) {
            state.SkipWithError("bd_close failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_OpenCloseQcow2)
    ->Name("bd_open_close_qcow2")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench_main_with_file(argc, argv, "kx_bd_open_bench", "dev.img", &g_file, make_file);
}
