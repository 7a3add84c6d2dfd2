// A stand-in for an outside AFF4 library, built as "libaff4.dll" for the
// aff4 back end's tests: the six AFF4_ entry points over a raw file (the
// "image" is its bytes), failures with errno set. A file that begins with
// "size:" and a decimal number reports that number as its object size (and
// still reads its own bytes).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {

const char* AFF4_version() { return "stub-1.0"; }

void AFF4_init() {}

int AFF4_open(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

void AFF4_close(int h) { close(h); }

uint64_t AFF4_object_size(int h) {
    char head[32] = {};
    if (pread(h, head, sizeof head - 1, 0) > 5 && strncmp(head, "size:", 5) == 0) return strtoull(head + 5, nullptr, 10);
    struct stat st;
    return fstat(h, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

int64_t AFF4_read(int h, uint64_t off, void* buf, size_t len) { return pread(h, buf, len, static_cast<off_t>(off)); }
}
