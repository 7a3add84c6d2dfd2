// Helpers of the file handle tests: a temporary directory, shell commands
// with their output, whole-file reads and writes, and a loop device.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/text_oracle.h"

namespace file_test {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kx_file_test.XXXXXX";
        const char* p = mkdtemp(tmpl);
        path_ = p ? p : "";
    }
    ~TempDir() {
        if (!path_.empty())
            nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
                 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; its exit status (-1 when it could not run), its
// standard output into out when given.
inline int run(const std::string& cmd, std::string* out = nullptr) { return text_oracle::run_status(cmd, {}, out); }

// The output of a command that must succeed, without its trailing line feeds.
inline std::string tool(const std::string& cmd) {
    std::string out;
    EXPECT_EQ(run(cmd, &out), 0) << cmd;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

using text_oracle::read_file;

inline bool write_file(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

inline struct stat stat_of(const std::string& path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return st;
}

// Bytes from a fixed pseudo-random sequence, never a whole zero chunk.
inline std::string pattern(size_t len, unsigned seed = 1) {
    std::string s(len, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < len; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>((x >> 16) | 1);
    }
    return s;
}

// A loop device over an image file; detached when the object ends.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image) {
        std::string out;
        if (run("losetup -f --show '" + image + "' 2>/dev/null", &out) == 0) {
            while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
            dev_ = out;
        }
    }
    ~LoopDevice() {
        if (!dev_.empty()) run("losetup -d '" + dev_ + "' 2>/dev/null");
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool ok() const { return !dev_.empty(); }
    const std::string& dev() const { return dev_; }

private:
    std::string dev_;
};

// Allocated ranges of a file as {offset, length} pairs through SEEK_DATA and
// SEEK_HOLE.
inline std::vector<std::pair<off_t, off_t>> data_ranges(const std::string& path) {
    std::vector<std::pair<off_t, off_t>> ranges;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ranges;
    off_t pos = 0;
    for (;;) {
        const off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0) break;
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) break;
        ranges.emplace_back(data, hole - data);
        pos = hole;
    }
    close(fd);
    return ranges;
}

}  // namespace file_test
