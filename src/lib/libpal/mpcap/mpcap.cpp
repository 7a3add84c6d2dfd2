#define LOG_TAG "bsv"

#include "libpal/mpcap/mpcap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_own_file.h"
#include "libpal/string/str_path.h"

namespace {

constexpr uint32_t kMagic = 0xa1b2c3d4;

// Stores v at p in the file's byte order: little-endian, or big-endian when
// swap is set (the platform is little-endian).
void put_u32(uint8_t* p, uint32_t v, bool swap) {
    for (int k = 0; k < 4; k++) p[k] = static_cast<uint8_t>(v >> (swap ? 24 - 8 * k : 8 * k));
}
void put_u16(uint8_t* p, uint16_t v, bool swap) {
    p[swap ? 1 : 0] = static_cast<uint8_t>(v);
    p[swap ? 0 : 1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get_u32(const uint8_t* p, bool swap) {
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) v |= static_cast<uint32_t>(p[k]) << (swap ? 24 - 8 * k : 8 * k);
    return v;
}

pcap_dumper_t* dump_new(pcap_hdr_t* hdr, int dirfd, const char* path) {
    auto* d = static_cast<pcap_dumper_t*>(os_malloc0(sizeof(pcap_dumper_t)));
    if (!d) return nullptr;
    d->hdr = hdr;
    d->name = os_strdup(path);
    d->dirfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (!d->name || d->dirfd < 0) {
        if (d->dirfd >= 0) close(d->dirfd);
        os_free(d->name);
        os_free(d);
        return nullptr;
    }
    return d;
}

void dump_free(pcap_dumper_t* d) {
    if (d->fp) fclose(d->fp);
    close(d->dirfd);
    os_free(d->name);
    os_free(d);
}

// Writes the global header; false when the stream refused it.
bool write_file_hdr(pcap_dumper_t* d) {
    return fwrite(d->hdr->bytes, 1, PCAP_FILE_HDR_LEN, d->fp) == PCAP_FILE_HDR_LEN;
}

// Reads the whole file behind fp (size bytes) into a new allocation.
uint8_t* read_whole(FILE* fp, uint64_t size) {
    auto* buf = static_cast<uint8_t*>(os_malloc(size ? size : 1));
    if (!buf) return nullptr;
    const int fd = fileno(fp);
    uint64_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, buf + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            os_free(buf);
            return nullptr;
        }
        got += static_cast<uint64_t>(n);
    }
    return buf;
}

// The first record boundary at or past half, after at least one record; a
// record header that would reach past size ends the walk where it starts.
uint64_t cut_offset(const uint8_t* data, uint64_t size, uint64_t half, bool swap) {
    uint64_t b = PCAP_FILE_HDR_LEN;
    while (b + PCAP_REC_HDR_LEN <= size) {
        b += PCAP_REC_HDR_LEN + get_u32(data + b + 8, swap);
        if (b >= half) break;
    }
    return b;
}

// Writes the header and the tail from cut into a new file beside the
// dump's, in the folder judged at the open, and renames it over the dump's
// file there; the new stream (positioned at its end), or NULL with the old
// file untouched.
FILE* replace_file(pcap_dumper_t* d, const uint8_t* data, uint64_t size, uint64_t cut) {
    char tmp[PL_PATH_MAX];
    const int fd = os_own_temp_openat(d->dirfd, d->name, 0600, tmp, sizeof tmp);
    if (fd < 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "fopen error: ");
        return nullptr;
    }
    struct stat st;
    if (fstat(fileno(d->fp), &st) == 0) (void)fchmod(fd, st.st_mode & 07777);
    FILE* fp = fdopen(fd, "wb+");
    if (!fp) {
        log2_at(LOG_ERR | LOG_ERRNO, "fopen error: ");
        close(fd);
        os_own_temp_end(d->dirfd, tmp, d->name, false);
        return nullptr;
    }
    const size_t tail = static_cast<size_t>(size - cut);
    const bool written = fwrite(data, 1, PCAP_FILE_HDR_LEN, fp) == PCAP_FILE_HDR_LEN &&
                         fwrite(data + cut, 1, tail, fp) == tail && fflush(fp) == 0;
    if (os_own_temp_end(d->dirfd, tmp, d->name, written) != 0 || !written) {
        log2_at(LOG_ERR | LOG_ERRNO, "write error: ");
        fclose(fp);
        return nullptr;
    }
    return fp;
}

// The stream of a dump file in the folder dirfd, opened as the daemon's
// own only (os_own_file_openat: no link, no file of another account or one
// that others can write, no second name; made 0600), for reading too (the
// size cap reads the file back): emptied, or kept and appended to. A
// refusal is logged with its reason, which names the path and the owner.
// NULL with errno set.
FILE* own_stream(int dirfd, const char* path, bool append) {
    const int flags = O_RDWR | O_CREAT | (append ? O_APPEND : O_TRUNC);
    std::unique_ptr<pl_err_t> err(new (std::nothrow) pl_err_t{});
    const int fd = os_own_file_openat(dirfd, path, flags, 0600, err.get());
    if (fd < 0) {
        const int eno = errno;
        if (err && err->eno == VERR_ACCESS_DENIED) log_error("%s\n", err->emsg);
        errno = eno;
        return nullptr;
    }
    FILE* fp = fdopen(fd, append ? "ab+" : "rb+");
    if (!fp) {
        const int eno = errno;
        close(fd);
        errno = eno;
    }
    return fp;
}

// The folder of path, walked and judged (os_own_dir_of); a refusal is
// logged with its reason. The descriptor, or -1 with errno set.
int own_folder(const char* path) {
    std::unique_ptr<pl_err_t> err(new (std::nothrow) pl_err_t{});
    if (!err) {
        errno = ENOMEM;
        return -1;
    }
    const int fd = os_own_dir_of(path, 0, err.get());
    if (fd < 0 && err->eno == VERR_ACCESS_DENIED) {
        const int eno = errno;
        log_error("%s\n", err->emsg);
        errno = eno;
    }
    return fd;
}

}  // namespace

pcap_hdr_t* pcap_open_dead(int linktype, int snaplen, int order) {
    auto* h = static_cast<pcap_hdr_t*>(os_malloc0(sizeof(pcap_hdr_t)));
    if (!h) return nullptr;
    const bool swap = order == 1;
    put_u32(h->bytes + 0, kMagic, swap);
    put_u16(h->bytes + 4, 2, swap);
    put_u16(h->bytes + 6, 4, swap);
    put_u32(h->bytes + 8, 0, swap);
    put_u32(h->bytes + 12, 0, swap);
    put_u32(h->bytes + 16, static_cast<uint32_t>(snaplen), swap);
    put_u32(h->bytes + 20, static_cast<uint32_t>(linktype), swap);
    h->swap = swap ? 1 : 0;
    return h;
}

void pcap_close(pcap_hdr_t* hdr) { os_free(hdr); }

pcap_dumper_t* pcap_dump_open_at(pcap_hdr_t* hdr, int dirfd, const char* path, int append) {
    if (!hdr || !path || dirfd < 0) return nullptr;
    pcap_dumper_t* d = dump_new(hdr, dirfd, path);
    if (!d) return nullptr;
    d->fp = own_stream(d->dirfd, path, append != 0);
    if (!d->fp) {
        dump_free(d);
        return nullptr;
    }
    if (!append || (fseeko(d->fp, 0, SEEK_END) == 0 && ftello(d->fp) == 0)) write_file_hdr(d);
    return d;
}

namespace {

// pcap_dump_open_at in path's folder, walked and judged here (own_folder).
pcap_dumper_t* open_in_folder_of(pcap_hdr_t* hdr, const char* path, int append) {
    if (!hdr || !path) return nullptr;
    const os_held_fd dirfd(own_folder(path));
    return dirfd.fd < 0 ? nullptr : pcap_dump_open_at(hdr, dirfd.fd, path, append);
}

}  // namespace

pcap_dumper_t* pcap_dump_open(pcap_hdr_t* hdr, const char* path) { return open_in_folder_of(hdr, path, 0); }

pcap_dumper_t* pcap_dump_open_append(pcap_hdr_t* hdr, const char* path) { return open_in_folder_of(hdr, path, 1); }

void pcap_dump(pcap_dumper_t* d, const pcap_rec_hdr_t* rec, const void* data) {
    if (!d || !rec || !d->fp) return;
    const bool swap = d->hdr->swap != 0;
    uint8_t h[PCAP_REC_HDR_LEN];
    put_u32(h + 0, rec->ts_sec, swap);
    put_u32(h + 4, rec->ts_usec, swap);
    put_u32(h + 8, rec->incl_len, swap);
    put_u32(h + 12, rec->orig_len, swap);
    fwrite(h, 1, sizeof h, d->fp);
    if (rec->incl_len && data) fwrite(data, 1, rec->incl_len, d->fp);
}

int pcap_dump_flush(pcap_dumper_t* d) {
    if (!d || !d->fp) return EOF;
    return fflush(d->fp);
}

int pcap_dump_fsync(pcap_dumper_t* /*d*/) { return -1; }

int pcap_dump_break(pcap_dumper_t* /*d*/) { return -1; }

void pcap_dump_close(pcap_dumper_t* d) {
    if (d) dump_free(d);
}

void pcap_dump_set_fsize(pcap_dumper_t* d, uint64_t fsize) {
    if (!d || !d->fp) return;
    if (fseeko(d->fp, 0, SEEK_END) != 0 || ftello(d->fp) < 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "ftell error: ");
        return;
    }
    const uint64_t size = static_cast<uint64_t>(ftello(d->fp));
    if (size < fsize) return;
    if (fflush(d->fp) != 0) return;
    uint8_t* data = read_whole(d->fp, size);
    if (!data) return;
    const uint64_t cut = cut_offset(data, size, fsize / 2, d->hdr->swap != 0);
    if (cut > size || size < PCAP_FILE_HDR_LEN) {
        log_error("file error offset=%d fsize=%d\n", static_cast<int>(cut), static_cast<int>(size));
        os_free(data);
        return;
    }
    FILE* fp = replace_file(d, data, size, cut);
    os_free(data);
    if (!fp) return;
    fclose(d->fp);
    d->fp = fp;
}
