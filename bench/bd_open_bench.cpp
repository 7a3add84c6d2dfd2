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
//
// An open as a session does it, beside qemu-nbd's own start: the open, the
// first 4 KiB read and the close of a 64 MiB qcow2 image (0) and of a
// 64 MiB VMDK (1) through the block layer (bd_open2s, bd_pread, bd_close),
// and qemu-nbd's own start-to-greeting time for the same image (its start
// with a listening socket handed to it, as systemd's activation does, on
// which a connection waits, to the 8 bytes of its greeting). The ratio
// line compares the medians (the greeting's over the open's: the goal is
// an open within 1.5 times qemu-nbd's own start, a ratio of 0.67 or more).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libblock/block.h"
#include "libblock/c_seek.h"
#include "libpal/basic/pl_err.h"

#include "bench_command.h"
#include "bench_file.h"
#include "bench_ratio.h"

namespace {

std::string g_file;
std::string g_qcow2;  // empty without qemu-img

// The 64 MiB images of the open-read-close benchmark, with qemu's name of
// each format; empty without qemu-img.
struct bench_image {
    const char* format;
    std::string path;
};
bench_image g_images[] = {{"qcow2", ""}, {"vmdk", ""}};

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
    for (bench_image& img : g_images) {
        const std::string path = dir + "/open64." + img.format;
        if (run_command(std::string("qemu-img create -q -f ") + img.format + " '" + path + "' 64M").ok &&
            run_command(std::string("qemu-io -f ") + img.format + " -c 'write -q -P 0x5a 0 64k' '" + path +
                        "' >/dev/null")
                .ok)
            img.path = path;
    }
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

// The image of the state's argument, or NULL (the state skipped) without
// qemu-img or the qemu-nbd beside the benchmark.
const bench_image* ready_image(benchmark::State& state) {
    bd_drivers_init(nullptr);
    const bench_image& img = g_images[state.range(0)];
    if (img.path.empty() || access(bdrv_qemu_tool(), X_OK) != 0) {
        state.SkipWithError("qemu-img or the qemu-nbd beside the benchmark is missing");
        return nullptr;
    }
    return &img;
}

void BM_OpenReadClose(benchmark::State& state) {
    const bench_image* image = ready_image(state);
    if (!image) return;
    const bench_image& img = *image;
    const std::string name = std::string("open_read_close_64MiB_") + img.format;
    std::vector<char> block(4096);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        pl_err_t err{};
        bd_dev* dev = bd_open2s(img.path.c_str(), RO | BDEV, nullptr, &err);
        if (!dev) {
            state.SkipWithError(err.emsg);
            break;
        }
        const bool read = bd_pread(dev, block.data(), static_cast<uint32_t>(block.size()), 0) == 4096;
        const bool closed = bd_close(dev) == 0;
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!read || !closed || block[0] != 0x5a) {
            state.SkipWithError("the read or the close failed");
            break;
        }
        bench_ratio_ours(name, secs);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_OpenReadClose)
    ->Name("bd_open_read_close_64MiB")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0)
    ->UseRealTime();

// The decimal text of v into out (12 bytes), for a child after its fork.
void pid_text(pid_t v, char* out) {
    char rev[12];
    int n = 0;
    auto u = static_cast<unsigned>(v);
    do {
        rev[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u && n < 11);
    for (int i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
    out[n] = '\0';
}

// qemu-nbd's start-to-greeting time for img in seconds, or -1: a listening
// socket (abstract name) with our connection queued on it, handed to it as
// its descriptor 3; from its fork to the greeting's 8 bytes.
double greeting_seconds(const bench_image& img) {
    static int n = 0;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const int len = snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "kx-bench-%d-%d", static_cast<int>(getpid()), n++);
    const socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
    const int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int cfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0 || cfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&a), alen) != 0 || listen(lfd, 1) != 0 ||
        connect(cfd, reinterpret_cast<sockaddr*>(&a), alen) != 0) {
        if (lfd >= 0) close(lfd);
        if (cfd >= 0) close(cfd);
        return -1;
    }
    const std::string tool = bdrv_qemu_tool();
    const std::string format = img.format;
    char* argv[] = {const_cast<char*>("qemu-nbd"), const_cast<char*>("-r"), const_cast<char*>("-f"),
                    const_cast<char*>(format.c_str()), const_cast<char*>(img.path.c_str()), nullptr};
    char fds[] = "LISTEN_FDS=1";
    char pid_env[32] = "LISTEN_PID=";
    char* envp[] = {fds, pid_env, nullptr};
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        pid_text(getpid(), pid_env + 11);
        if (dup2(lfd, 3) != 3) _exit(126);
        execve(tool.c_str(), argv, envp);
        _exit(127);
    }
    close(lfd);
    char greeting[8];
    size_t got = 0;
    while (pid > 0 && got < sizeof greeting) {
        const ssize_t r = read(cfd, greeting + got, sizeof greeting - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(cfd);
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    return got == sizeof greeting && memcmp(greeting, "NBDMAGIC", 8) == 0 ? secs : -1;
}

void BM_QemuNbdGreeting(benchmark::State& state) {
    const bench_image* image = ready_image(state);
    if (!image) return;
    const bench_image& img = *image;
    const std::string name = std::string("open_read_close_64MiB_") + img.format;
    for (auto _ : state) {
        const double secs = greeting_seconds(img);
        if (secs < 0) {
            state.SkipWithError("qemu-nbd gave no greeting");
            break;
        }
        bench_ratio_peer(name, "qemu-nbd start to greeting", secs);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_QemuNbdGreeting)
    ->Name("qemu_nbd_start_to_greeting_64MiB")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench_main_with_file(argc, argv, "kx_bd_open_bench", "dev.img", &g_file, make_file);
}
