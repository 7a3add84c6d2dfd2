// The read loop shared by the file forms of the CRCs and digests.
#include "libpal/hash/hash_file.h"

#include <poll.h>

#include <cerrno>
#include <memory>

#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_eintr.h"

namespace {

struct FileCloser {
    void operator()(os_file_t* f) const {
        const int saved = errno;
        os_file_close(f);
        errno = saved;
    }
};
struct BufferFree {
    void operator()(void* p) const { os_free(p); }
};

// Local files are opened non-blocking: a FIFO or a pipe whose writer has not
// caught up answers EAGAIN, which means "not yet", not a failure.
bool wait_readable(os_file_t* f) {
    const int fd = os_file_fd(f);
    if (fd < 0) return false;
    pollfd p = {fd, POLLIN, 0};
    return os_retry_eintr([&] { return poll(&p, 1, -1); }) > 0;
}

}  // namespace

int hash_file_read_blocks(const char* path, hash_file_block_fn fn, void* arg) {
    std::unique_ptr<os_file_t, FileCloser> file(os_file_open(path, RO | POPEN | SEQUENTIAL));
    if (!file) return -1;
    std::unique_ptr<void, BufferFree> buf(os_malloc(HASH_FILE_BLOCK_SIZE));
    if (!buf) {
        errno = ENOMEM;
        return -1;
    }
    for (;;) {
        const int64_t n = os_file_read(file.get(), buf.get(), HASH_FILE_BLOCK_SIZE);
        if (n == 0) return 0;
        if (n < 0) {
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_readable(file.get())) continue;
            return -1;
        }
        fn(arg, buf.get(), static_cast<size_t>(n));
    }
}
