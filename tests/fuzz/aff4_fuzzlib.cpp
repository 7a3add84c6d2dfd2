// A stand-in for the outside AFF4 library, built as "libaff4.dll" and
// linked into the aff4 fuzz target (so that the back end's dlopen finds it
// loaded). The real library is not on this system: what the back end makes
// of a library's answers is what the target checks. Each "image" is a
// container this stand-in reads:
//   bytes 0-7   the object size (LE64) it reports
//   byte 8      non-zero: the open fails with this errno (and the result
//               of byte 9's low bits: -1, -2, INT_MIN or -1000)
//   byte 9      how reads answer: 0 the data, 1 more than asked (nothing
//               written past the length), 2 a failure with errno byte 10,
//               3 half of it, 4 nothing, 5 INT64_MAX, 6 the data up to the
//               object size and nothing after, 7 a failure without errno
//   byte 10     errno of failing reads
//   then the data, repeated to fill the object (zeros when there is none)
// A handle holds the container's descriptor, as a library's would.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace {

struct object {
    int fd = -1;
    uint64_t size = 0;
    uint8_t mode = 0, read_errno = 0;
    std::vector<uint8_t> data;
};

std::map<int, object>& objects() {
    static std::map<int, object> m;
    return m;
}

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

}  // namespace

extern "C" {

// Handles open now (the target's check that every open was closed).
__attribute__((visibility("default"))) int aff4_fuzz_open_handles() { return static_cast<int>(objects().size()); }

__attribute__((visibility("default"))) const char* AFF4_version() { return "fuzz-stand-in"; }

__attribute__((visibility("default"))) void AFF4_init() {}

__attribute__((visibility("default"))) int AFF4_open(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    uint8_t head[11] = {};
    const ssize_t n = pread(fd, head, sizeof head, 0);
    if (n < static_cast<ssize_t>(sizeof head) || head[8]) {
        close(fd);
        errno = n < static_cast<ssize_t>(sizeof head) ? EINVAL : head[8];
        static const int kFails[] = {-1, -2, INT_MIN, -1000};
        return kFails[head[9] & 3];
    }
    object o;
    o.fd = fd;
    o.size = le64(head);
    o.mode = head[9] & 7;
    o.read_errno = head[10];
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end > 11) {
        o.data.resize(static_cast<size_t>(end - 11));
        if (pread(fd, o.data.data(), o.data.size(), 11) != static_cast<ssize_t>(o.data.size())) o.data.clear();
    }
    objects()[fd] = std::move(o);
    return fd;
}

__attribute__((visibility("default"))) void AFF4_close(int h) {
    auto it = objects().find(h);
    if (it == objects().end()) return;
    close(it->second.fd);
    objects().erase(it);
}

__attribute__((visibility("default"))) uint64_t AFF4_object_size(int h) {
    auto it = objects().find(h);
    return it == objects().end() ? 0 : it->second.size;
}

__attribute__((visibility("default"))) int64_t AFF4_read(int h, uint64_t off, void* buf, size_t len) {
    auto it = objects().find(h);
    if (it == objects().end()) {
        errno = EBADF;
        return -1;
    }
    const object& o = it->second;
    auto* out = static_cast<uint8_t*>(buf);
    size_t fill = len;
    if (o.mode == 6) fill = off >= o.size ? 0 : static_cast<size_t>(std::min<uint64_t>(len, o.size - off));
    for (size_t i = 0; i < fill; ++i) out[i] = o.data.empty() ? 0 : o.data[(off + i) % o.data.size()];
    switch (o.mode) {
    case 1: return static_cast<int64_t>(len) + 4096;
    case 2: errno = o.read_errno; return -1;
    case 3: return static_cast<int64_t>(len / 2);
    case 4: return 0;
    case 5: return INT64_MAX;
    case 6: return static_cast<int64_t>(fill);
    case 7: errno = 0; return -5;
    default: return static_cast<int64_t>(len);
    }
}
}
