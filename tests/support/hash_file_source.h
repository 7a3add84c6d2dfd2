// Test helpers for the file forms of checksums and digests: files in a
// temporary directory (text_oracle::TempDir), a FIFO fed in small pieces by a thread (so that the
// reader sees short reads and an empty pipe), and a registered device whose
// reads follow a script (so that a read can fail after earlier data).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/os/os_file.h"
#include "support/text_oracle.h"

namespace hash_file_source {

inline std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

using text_oracle::TempDir;

inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& data) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A FIFO at path, opened for writing before the reader comes (read-write,
// which never blocks), and fed by a thread in pieces of 1 to a few hundred
// bytes with a short pause after each; the write end is closed after the
// last piece, which ends the reader's file. A writer that finds the pipe
// full for two seconds gives up, so a failing reader cannot hang the test.
class FifoFeeder {
public:
    FifoFeeder(const std::filesystem::path& path, std::vector<uint8_t> data) : data_(std::move(data)) {
        if (mkfifo(path.c_str(), 0600) != 0) return;
        fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        ok_ = true;
        thread_ = std::thread([this] { feed(); });
    }
    ~FifoFeeder() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    FifoFeeder(const FifoFeeder&) = delete;
    FifoFeeder& operator=(const FifoFeeder&) = delete;

    bool ok() const { return ok_; }

private:
    void feed() {
        size_t pos = 0;
        for (size_t i = 0; pos < data_.size(); ++i) {
            const size_t piece = std::min<size_t>(1 + (i * 97) % 300, data_.size() - pos);
            const ssize_t n = write(fd_, data_.data() + pos, piece);
            if (n < 0) {
                pollfd p = {fd_, POLLOUT, 0};
                if (errno == EAGAIN && poll(&p, 1, 2000) > 0) continue;
                break;
            }
            pos += static_cast<size_t>(n);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        close(fd_);
        fd_ = -1;
    }

    std::vector<uint8_t> data_;
    int fd_ = -1;
    bool ok_ = false;
    std::thread thread_;
};

// Names starting with "hash-script:" open a device whose reads follow the
// script: a step n >= 0 returns the next n bytes of the data, a step -1
// fails with EIO; past the last step a read returns 0. One script per
// process, set before the open.
struct ReadScript {
    std::vector<uint8_t> data;
    std::vector<int> steps;
    size_t next_step = 0;
    size_t pos = 0;
};

inline ReadScript& read_script() {
    static ReadScript s;
    return s;
}

// Registers the device once per process; false when every matcher slot was
// already taken.
inline bool register_script_device() {
    static const bool registered = [] {
        static os_file_ops_t ops = {};
        ops.name = "hash-script";
        ops.init = [](const char*, os_file_flag_t) -> os_fh_t { return &read_script(); };
        ops.exit = [](os_fh_t) { return 1; };
        ops.read = [](os_fh_t h, void* buf, size_t len) -> int64_t {
            auto* s = static_cast<ReadScript*>(h);
            if (s->next_step >= s->steps.size()) return 0;
            const int step = s->steps[s->next_step++];
            if (step < 0) {
                errno = EIO;
                return -1;
            }
            const size_t n = std::min({static_cast<size_t>(step), len, s->data.size() - s->pos});
            memcpy(buf, s->data.data() + s->pos, n);
            s->pos += n;
            return static_cast<int64_t>(n);
        };
        const os_vdev_match_t m = {"hash-script",
                                   [](const char* name) -> const os_file_ops_t* {
                                       return strncmp(name, "hash-script:", 12) == 0 ? &ops : nullptr;
                                   },
                                   {nullptr, nullptr}};
        return os_file_register_vdev(&m) == 0;
    }();
    return registered;
}

inline void set_read_script(std::vector<uint8_t> data, std::vector<int> steps) {
    read_script() = ReadScript{std::move(data), std::move(steps), 0, 0};
}

}  // namespace hash_file_source
