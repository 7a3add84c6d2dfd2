// Shared by the fuzz targets that open images as block devices from a
// scratch directory: the descriptors open in this process, and a read
// checked against the device's end.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libblock/c_seek.h"
#include "fuzz/fuzz_support.h"

inline uint16_t fuzz_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t fuzz_le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A target's scratch directory, for the path check below: the target's
// name (for the line a broken check prints), the directory (made on first
// use) and whether paths must lie right in it (not below it).
struct fuzz_scratch {
    const char* target;
    const std::string& (*dir)();
    bool flat;
};

// path lies in the scratch directory (right in it when flat).
inline bool fuzz_in_scratch(const fuzz_scratch& s, const std::string& path) {
    const std::string& dir = s.dir();
    return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/' &&
           (!s.flat || path.find('/', dir.size() + 1) == std::string::npos);
}

// The path check of an open (arg: its fuzz_scratch): every local path the
// back ends open is judged here, and one outside the scratch directory ends
// the run.
inline int fuzz_judge_scratch(void* arg, const char* path, os_file_flag_t, char* use, os_file_flag_t*, void**,
                              pl_err_t* errp) {
    const auto* s = static_cast<const fuzz_scratch*>(arg);
    if (!fuzz_in_scratch(*s, path)) {
        fprintf(stderr, "%s: judged a path outside the scratch directory: %s\n", s->target, path);
        abort();
    }
    if (strlen(path) >= PL_PATH_MAX) {
        pl_err_set(errp, __FILE__, __LINE__, __func__, -1, "name too long");
        return -1;
    }
    strcpy(use, path);
    return 0;
}

// The descriptors open now.
inline std::set<int> fuzz_open_fds() {
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d) abort();
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = atoi(e->d_name);
        if (fd != own) fds.insert(fd);
    }
    closedir(d);
    return fds;
}

// What the descriptor fd leads to ("" when it is closed meanwhile).
inline std::string fuzz_fd_target(int fd) {
    char link[64], to[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, to, sizeof to - 1);
    return n > 0 ? std::string(to, static_cast<size_t>(n)) : std::string();
}

// A read of an input: offset (bit 31: counted back from 4096 bytes past the
// end) and length.
struct fuzz_read_op {
    uint32_t off;
    uint16_t len;
};

// One read at op (offset placed against size) of a device with sectors of
// ss bytes, checked: its count or -1, never more than asked, never past the
// sector that holds the end, and bytes past the end read as zeros. The
// bytes it gave (none on failure); a broken check ends the run with a line
// naming target.
inline std::vector<uint8_t> fuzz_checked_read(const char* target, bd_dev* dev, uint64_t size, uint32_t ss,
                                              const fuzz_read_op& op) {
    uint64_t off = op.off & 0x7FFFFFFF;
    if (op.off & 0x80000000) off = size + 4096 > off % 8192 ? size + 4096 - off % 8192 : 0;
    std::vector<uint8_t> buf(op.len, 0xA5);
    const int n = bd_pread(dev, buf.data(), op.len, off);
    fuzz_check_count(n, op.len);
    if (n <= 0) return {};
    const uint64_t end = (size + ss - 1) / ss * ss;
    if (off + static_cast<uint64_t>(n) > end) {
        fprintf(stderr, "%s: read past the sector of the end: %llu+%d size %llu\n", target,
                static_cast<unsigned long long>(off), n, static_cast<unsigned long long>(size));
        abort();
    }
    for (uint64_t at = std::max(off, size); at < off + static_cast<uint64_t>(n); ++at)
        if (buf[at - off] != 0) {
            fprintf(stderr, "%s: bytes past the end are not zeros at %llu\n", target, static_cast<unsigned long long>(at));
            abort();
        }
    buf.resize(static_cast<size_t>(n));
    return buf;
}
