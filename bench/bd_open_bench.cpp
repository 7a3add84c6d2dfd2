// Device opens per second: bd_open2s and bd_close of a 1 MiB plain file
// opened as a device (BDEV), once per iteration, with the client settings
// folder (KX_ENV_CONF_DIR, the benchmark's own directory) holding a
// kx_client.ini of a few sessions, as a daemon's usually does. Every open
// adds the client's time-outs from that file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libblock/block.h"

#include "bench_file.h"

namespace {

std::string g_file;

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

}  // namespace

int main(int argc, char** argv) {
    return bench_main_with_file(argc, argv, "kx_bd_open_bench", "dev.img", &g_file, make_file);
}
