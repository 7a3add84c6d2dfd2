// Provides file operation tables over plain descriptors: one for real files, one for each standard
// stream, and three for devices that exist only in code. A caller gets a handle from a table's
// init, create or open entry, passes it to the other entries of the same table and ends with exit.
// A handle is an encoded number, not a pointer to memory, so no state is kept besides what the
// kernel holds for the descriptor. Status functions give 1 or 0, while byte counts and positions
// use -1 for failure. The rest translates between several sets of open flags, writes buffers while
// turning zero runs into holes, and tests whether a location can hold sparse files.
#define LOG_TAG "pal"
#include "libpal/os/posix/os_file_posix.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/basic/pl_err.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/random.h"
#include "libpal/os/posix/os_stat.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_safe.h"
#include "libpal/os/posix/os_eintr.h"

namespace {

// Handles are the descriptor plus one, so descriptor 0 becomes handle 1 and NULL is left free to
// mean "no file". A NULL handle decodes to -1, which system calls refuse with EBADF.
int fd_of(os_fh_t h) { return static_cast<int>(reinterpret_cast<intptr_t>(h) - 1); }
os_fh_t handle_of(int fd) { return reinterpret_cast<os_fh_t>(static_cast<intptr_t>(fd) + 1); }
// The value equals the handle of descriptor 0, so a device handle must stay within the device
// tables: passed to a function that decodes it, it would act on standard input.
os_fh_t device_handle() { return reinterpret_cast<os_fh_t>(static_cast<intptr_t>(1)); }

// Read length, offset step and buffer alignment of the probes below; a descriptor opened with
// O_DIRECT needs all three aligned.
constexpr size_t kProbeBlock = 4096;
constexpr int kProbeBudget = 102401;
// The doubling of the size probe stops here: past it an offset plus a block
// could leave the range of off_t.
constexpr int64_t kProbeMaxOffset = int64_t{1} << 62;
// Zero runs are looked for in steps of this size, counted from the start of the buffer and not
// from the file offset. A chunk with a single non-zero byte is written as data in full.
constexpr size_t kSparseChunk = 65536;

// Descriptor position, restored when the scope ends.
class PositionGuard {
public:
    // On a pipe or terminal the seek fails and pos_ stays -1, which turns the destructor into a
    // no-op.
    explicit PositionGuard(int fd) : fd_(fd), pos_(lseek(fd, 0, SEEK_CUR)) {}
    ~PositionGuard() {
        if (pos_ >= 0) {
            // The guarded scope may end right after a failed call, and its errno must survive the
            // restoring seek.
            const int saved = errno;
            lseek(fd_, pos_, SEEK_SET);
            errno = saved;
        }
    }
    // A copy would restore the position a second time, possibly after the descriptor had been
    // moved on purpose.
    PositionGuard(const PositionGuard&) = delete;
    PositionGuard& operator=(const PositionGuard&) = delete;

private:
    int fd_;
    off_t pos_;
};

// A short read, end of file and an error all count as "not full", so a partial last block is
// treated like a missing one.
bool full_block_at(int fd, void* buf, int64_t off) {
    return pread(fd, buf, kProbeBlock, static_cast<off_t>(off)) == static_cast<ssize_t>(kProbeBlock);
}

// These four helpers repeat interrupted calls only. A short count goes back as it is, so a caller
// that needs all len bytes has to loop.
int64_t fd_read(int fd, void* buf, size_t len) {
    return os_retry_eintr([&] { return read(fd, buf, len); });
}
int64_t fd_write(int fd, const void* buf, size_t len) {
    return os_retry_eintr([&] { return write(fd, buf, len); });
}
int64_t fd_pread(int fd, void* buf, size_t len, uint64_t off) {
    return os_retry_eintr([&] { return pread(fd, buf, len, static_cast<off_t>(off)); });
}
int64_t fd_pwrite(int fd, const void* buf, size_t len, uint64_t off) {
    return os_retry_eintr([&] { return pwrite(fd, buf, len, static_cast<off_t>(off)); });
}

// Block device size: BLKGETSIZE64, else the BLKGETSIZE count of 512-byte
// units (with a readable logical sector size); 0 when neither answers.
int64_t block_device_size(int fd) {
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) return static_cast<int64_t>(bytes);
    int sector = 0;
    unsigned long count = 0;
    if (ioctl(fd, BLKSSZGET, &sector) != 0 || ioctl(fd, BLKGETSIZE, &count) != 0) return 0;
    // The kernel counts in 512-byte units whatever the logical sector size is, hence sector does
    // not enter the product: a count of 2048 gives 1048576 bytes.
    return static_cast<int64_t>(static_cast<uint64_t>(count) * 512u);
}

// Fills the device part of an information record (type 3, sector size 512).
int fill_device_info(void* rec, size_t size, int64_t pos, int64_t len) {
    // A larger record is accepted and only its first sizeof(os_file_info_t) bytes are written, so
    // size is a lower bound.
    if (!rec || size < sizeof(os_file_info_t)) {
        errno = EINVAL;
        return 0;
    }
    auto* info = static_cast<os_file_info_t*>(rec);
    memset(info, 0, sizeof *info);
    info->type = OS_FILE_TYPE_CHR;
    // Position and length may arrive as -1, for example from a pipe; cast straight to unsigned
    // they would turn into huge values.
    info->offset = pos > 0 ? static_cast<uint64_t>(pos) : 0;
    info->size = len > 0 ? static_cast<uint64_t>(len) : 0;
    info->sector_size = 512;
    return 1;
}

// Starts from fstat and falls back to the slower probes only where fstat has no useful answer. The
// offset is read last, which works because the probes put the position back.
int local_get_info(int fd, os_fh_t file, void* rec, size_t size) {
    if (!rec || size < sizeof(os_file_info_t)) {
        errno = EINVAL;
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    auto* info = static_cast<os_file_info_t*>(rec);
    memset(info, 0, sizeof *info);
    info->type = os_stat_type(st.st_mode);
    // Anything but a block device keeps 512. The read probe runs only when the device query fails
    // or reports 0, and if the probe finds nothing either, 512 is used after all.
    int sector = 512;
    if (S_ISBLK(st.st_mode) && ioctl(fd, BLKSSZGET, &sector) != 0) sector = 0;
    if (sector == 0) sector = os_local_file_sector_probe(file);
    info->sector_size = sector > 0 ? static_cast<uint32_t>(sector) : 512;
    int64_t len = st.st_size;
    // A zero length is not conclusive, since block devices report it too; the size function then
    // asks the device or probes by reading. A file that really is empty still ends up with 0.
    if (len == 0) len = os_local_file_size(file);
    info->size = len > 0 ? static_cast<uint64_t>(len) : 0;
    const off_t pos = lseek(fd, 0, SEEK_CUR);
    info->offset = pos > 0 ? static_cast<uint64_t>(pos) : 0;
    return 1;
}

int local_set_times(int fd, const void* rec, size_t size) {
    if (!rec || size < sizeof(os_file_times_t)) {
        errno = EINVAL;
        return 0;
    }
    const auto* t = static_cast<const os_file_times_t*>(rec);
    struct timespec ts[2];
    ts[0].tv_sec = t->access_sec;
    // Zero seconds mean "leave this time as it is" for futimens. The nanoseconds beside them are
    // then ignored, and the epoch itself cannot be requested.
    ts[0].tv_nsec = t->access_sec ? t->access_nsec : UTIME_OMIT;
    ts[1].tv_sec = t->write_sec;
    ts[1].tv_nsec = t->write_sec ? t->write_nsec : UTIME_OMIT;
    if (futimens(fd, ts) == 0) return 1;
    struct timeval tv[2];
    tv[0].tv_sec = t->access_sec;
    tv[0].tv_usec = t->access_nsec / 1000;
    tv[1].tv_sec = t->write_sec;
    tv[1].tv_usec = t->write_nsec / 1000;
    return futimes(fd, tv) == 0 ? 1 : 0;
}

int local_lock(int fd, const void* rec, size_t size) {
    if (!rec || size < sizeof(os_file_lock_t)) {
        errno = EINVAL;
        return 0;
    }
    const auto* l = static_cast<const os_file_lock_t*>(rec);
    // The lock helpers report success as 0 while the ioctl entry reports it as 1, so the result is
    // inverted below.
    const int r = l->mode == OS_FILE_LOCK_UNLOCK ? os_fd_unlock(fd, l->mode, l->offset, l->length)
                                                 : os_fd_lock(fd, l->mode, l->offset, l->length);
    return r == 0 ? 1 : 0;
}

int local_punch_hole(int fd, const void* rec) {
    if (!rec) {
        errno = EINVAL;
        return 0;
    }
    const auto* r = static_cast<const os_file_range_t*>(rec);
    // The kernel accepts PUNCH_HOLE only together with KEEP_SIZE. The range reads back as zeros
    // and the file length stays the same, even when the range reaches past the end.
    return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(r->offset),
                     static_cast<off_t>(r->length)) == 0
               ? 1
               : 0;
}

int local_get_stat(int fd, void* rec, size_t size) {
    if (!rec || size < sizeof(pl_stat_t)) {
        errno = EINVAL;
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    pl_stat_from_os(&st, static_cast<pl_stat_t*>(rec));
    return 1;
}

int local_chown(int fd, const void* rec, size_t size) {
    if (!rec || size < sizeof(os_file_owner_t)) {
        errno = EINVAL;
        return 0;
    }
    const auto* o = static_cast<const os_file_owner_t*>(rec);
    // An id of -1 tells fchown to leave that owner or group unchanged, so one of the two can be
    // set alone.
    return fchown(fd, o->uid, o->gid) == 0 ? 1 : 0;
}

// The error number is a parameter because errno may have changed by the time the class is
// computed; the standard streams and devices pass 0.
int set_err_class(void* rec, int eno) {
    if (!rec) {
        errno = EINVAL;
        return 0;
    }
    *static_cast<uint32_t*>(rec) = static_cast<uint32_t>(os_err_class(2, eno));
    return 1;
}

// Punching a hole failed because the file or its file system cannot.
bool hole_not_supported(int eno) {
    // For these errors the sparse writer falls back to writing the zeros out. Any other error
    // makes the whole write fail.
    return eno == EOPNOTSUPP || eno == ENOSYS || eno == ENODEV;
}

}  // namespace

// ---- the "file" table ---------------------------------------------------------------------

int os_pf2oflag(os_file_flag_t flags) {
    // The access bits are tested in the order RO, WO, RW and the first one found wins. With none
    // of them set the file is opened for reading only.
    int o = O_RDONLY;
    if (flags & RO) {
        o = O_RDONLY;
    } else if (flags & WO) {
        o = O_WRONLY;
    } else if (flags & RW) {
        o = O_RDWR;
    }
    if (flags & CREAT) o |= O_CREAT;
    if (flags & OS_FILE_FLAG_EXCL) o |= O_EXCL;
    if (flags & APPEND) o |= O_APPEND;
    if (flags & TRUNC) o |= O_TRUNC;
    if (flags & SYNC) o |= O_SYNC;
    if (flags & DIRECT) o |= O_DIRECT;
    // O_NONBLOCK keeps an open of a FIFO for reading from waiting until a writer appears, and it
    // stays in force for later reads and writes. O_CLOEXEC keeps the descriptor out of programs
    // started with exec.
    return o | O_LARGEFILE | O_NONBLOCK | O_CLOEXEC;
}

os_fh_t os_local_file_init(const char* path, os_file_flag_t flags) {
    PL_CHK_ASSERT(path, nullptr);
    // The permission bits matter only when a file is created, and the process umask still reduces
    // them.
    const int fd = open(path, os_pf2oflag(flags), (flags & CREAT) ? 0644 : 0);
    return fd < 0 ? nullptr : handle_of(fd);
}

os_fh_t os_local_file_create(const char* path, uint32_t access, uint32_t /*share*/, uint32_t disposition,
                             uint32_t /*attributes*/) {
    PL_CHK_ASSERT(path, nullptr);
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link also counts as existing. A name
    // that appears after this check is still refused, because this disposition adds the exclusive
    // flag and open then fails with EEXIST.
    if (disposition == OS_NT_CREATE_NEW && lstat(path, &st) == 0) {
        errno = EEXIST;
        return nullptr;
    }
    return os_local_file_init(path, os_nt_flag2pf(access, disposition));
}

os_fh_t os_local_file_open(const char* path, int oflags, int mode) {
    PL_CHK_ASSERT(path, nullptr);
    // oflags are native open flags and pass through with only O_CLOEXEC added. Unlike the init
    // entry, this one does not force non-blocking mode.
    const int fd = open(path, oflags | O_CLOEXEC, mode);
    return fd < 0 ? nullptr : handle_of(fd);
}

int os_local_file_exit(os_fh_t file) {
    PL_CHK_ASSERT(file, 0);
    // close must not go through the EINTR retry: Linux has already released the number by then,
    // and a second close could hit a descriptor that another thread has just opened.
    return close(fd_of(file)) == 0 ? 1 : 0;
}

int64_t os_local_file_read(os_fh_t file, void* data, size_t len) {
    PL_CHK_ASSERT(file && data, -1);
    return fd_read(fd_of(file), data, len);
}

int64_t os_local_file_writ(os_fh_t file, const void* data, size_t len) {
    PL_CHK_ASSERT(file && data, -1);
    return fd_write(fd_of(file), data, len);
}

// pread and pwrite take their offset from the call and leave the descriptor's position alone, so
// threads may share one handle here.
int64_t os_local_file_pread(os_fh_t file, void* buf, size_t len, uint64_t off) {
    PL_CHK_ASSERT(file, -1);
    return fd_pread(fd_of(file), buf, len, off);
}

// On Linux a descriptor opened with O_APPEND appends even here, whatever off says.
int64_t os_local_file_pwrit(os_fh_t file, const void* buf, size_t len, uint64_t off) {
    PL_CHK_ASSERT(file, -1);
    return fd_pwrite(fd_of(file), buf, len, off);
}

int64_t os_local_file_readv(os_fh_t file, const os_iovec_t* list, int size) {
    PL_CHK_ASSERT(file && list && size, -1);
    return readv(fd_of(file), list, size);
}

int64_t os_local_file_writv(os_fh_t file, const os_iovec_t* list, int size) {
    PL_CHK_ASSERT(file && list && size, -1);
    return writev(fd_of(file), list, size);
}

namespace {

// Vector I/O at an offset through the descriptor's position.
int64_t vector_at(int fd, const os_iovec_t* list, int count, uint64_t off, bool write) {
    // Seek, transfer and seek back are separate steps, so nobody else may use the descriptor's
    // position meanwhile. A descriptor that cannot seek fails right here, before any data moves.
    const off_t current = lseek(fd, 0, SEEK_CUR);
    PL_CHK_ASSERT(current >= 0, -1);
    const off_t want = static_cast<off_t>(off);
    const bool moved = want != current;
    if (moved && lseek(fd, want, SEEK_SET) != want) return -1;
    const ssize_t n = write ? writev(fd, list, count) : readv(fd, list, count);
    if (moved) {
        // The seek back must not replace the errno of a failed transfer.
        const int saved = errno;
        // A failed restore is reported as -1 although the data may already have been transferred.
        if (lseek(fd, current, SEEK_SET) != current) return -1;
        errno = saved;
    }
    return n;
}

}  // namespace

int64_t os_local_file_preadv(os_fh_t file, const os_iovec_t* list, int size, uint64_t off) {
    PL_CHK_ASSERT(file && list && size, -1);
    return vector_at(fd_of(file), list, size, off, false);
}

int64_t os_local_file_pwritv(os_fh_t file, const os_iovec_t* list, int size, uint64_t off) {
    PL_CHK_ASSERT(file && list && size, -1);
    return vector_at(fd_of(file), list, size, off, true);
}

int os_local_file_sync(os_fh_t file) { return fsync(fd_of(file)) == 0 ? 1 : 0; }

int os_local_file_truncate(os_fh_t file, uint64_t len) {
    // A len beyond the current end extends the file with zero bytes.
    return ftruncate(fd_of(file), static_cast<off_t>(len)) == 0 ? 1 : 0;
}

int64_t os_local_file_seek(os_fh_t file, int64_t off, int whence) {
    return lseek(fd_of(file), static_cast<off_t>(off), whence);
}

int64_t os_local_file_offset(os_fh_t file) { return lseek(fd_of(file), 0, SEEK_CUR); }

// Tries the cheapest source first: seeking to the end, then the device query or fstat, and finally
// reading blocks.
int64_t os_local_file_size(os_fh_t file) {
    const int fd = fd_of(file);
    off_t end;
    {
        // The inner scope puts the position back before the later steps run, and end keeps the
        // result.
        PositionGuard keep(fd);
        end = lseek(fd, 0, SEEK_END);
    }
    // Both 0 and -1 leave the question open, since some devices and special files cannot seek to
    // an end; any other value is final.
    if (end != 0 && end != -1) return end;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "fstat error: ");
        return -1;
    }
    if (S_ISBLK(st.st_mode)) return block_device_size(fd);
    if (st.st_size != 0) return st.st_size;
    return os_file_probe_size(fd);
}

// Finds the size by testing whether whole blocks can be read: doubling offsets until one fails,
// then a binary search between the last two. The result is a multiple of 4096 with a partial last
// block left out, so 14000 readable bytes give 12288.
int64_t os_file_probe_size(int fd) {
    alignas(kProbeBlock) unsigned char buf[kProbeBlock];
    PositionGuard keep(fd);
    int64_t low = 0;
    int64_t high = kProbeBlock;
    int budget = kProbeBudget;
    while (full_block_at(fd, buf, high)) {
        // A source without an end, such as /dev/zero, leaves here with 0. From 4096 to the offset
        // limit takes 50 doublings, so that limit is reached long before the budget.
        if (--budget == 0 || high >= kProbeMaxOffset) return 0;
        low = high;
        high *= 2;
    }
    // Blocks below low are known to be readable. With 12288 bytes the doubling stops at low 8192
    // and high 16384; mid 12288 fails, so high becomes 8192; mid 8192 succeeds, so low becomes
    // 12288 and the loop ends.
    while (high >= low) {
        // Rounding down to a block boundary keeps the reads aligned. Each turn moves low or high
        // past mid by a whole block, so the search cannot stall.
        const int64_t mid = ((low + high) / 2) & ~static_cast<int64_t>(kProbeBlock - 1);
        if (full_block_at(fd, buf, mid)) {
            low = mid + static_cast<int64_t>(kProbeBlock);
        } else if (mid <= 0) {
            break;
        } else {
            high = mid - static_cast<int64_t>(kProbeBlock);
        }
    }
    if (full_block_at(fd, buf, low)) low += static_cast<int64_t>(kProbeBlock);
    return low;
}

int os_local_file_sector_probe(os_fh_t file) {
    alignas(kProbeBlock) unsigned char buf[kProbeBlock];
    const int fd = fd_of(file);
    PositionGuard keep(fd);
    // The smallest power of two that can be read in full from offset 0 wins. With O_DIRECT a read
    // shorter than the device's sector is refused, which is what exposes the sector size. Content
    // shorter than 512 bytes gives 0.
    for (size_t unit = 512; unit <= kProbeBlock; unit *= 2) {
        if (pread(fd, buf, unit, 0) == static_cast<ssize_t>(unit)) return static_cast<int>(unit);
    }
    return 0;
}

int os_local_file_ioctl(os_fh_t file, int code, void* rec, size_t size) {
    PL_CHK_ASSERT(file, 0);
    // Taken before any other call, because OS_FILE_GET_ERR_TYPE classifies the error that the
    // caller's preceding operation left in errno.
    const int eno = errno;
    const int fd = fd_of(file);
    switch (code) {
    case OS_FILE_GET_INFO:
        return local_get_info(fd, file, rec, size);
    case OS_FILE_GET_ERR_TYPE:
        return set_err_class(rec, eno);
    case OS_FILE_GET_STAT:
        return local_get_stat(fd, rec, size);
    case OS_FILE_GET_SPARSE_RANGES:
        log_error("OS_FILE_GET_SPARSE_RANGES not imp!");
        return 0;
    case OS_FILE_IS_SPARSE:
        // Answers yes without looking at the file or filling rec; os_sparse_probe below makes a
        // real test.
        return 1;
    case OS_FILE_PUNCH_HOLE:
        return local_punch_hole(fd, rec);
    case OS_FILE_SET_TIMES:
        return local_set_times(fd, rec, size);
    case OS_FILE_LOCK:
        return local_lock(fd, rec, size);
    case OS_FILE_SET_READ_TIMEOUT:
    case OS_FILE_SET_WRITE_TIMEOUT:
        // Timeouts are accepted and have no effect on a plain descriptor.
        return 1;
    case OS_FILE_CHMOD:
        // Here rec is not a pointer to a record: the pointer value itself carries the permission
        // bits, and size is ignored.
        return fchmod(fd, static_cast<mode_t>(reinterpret_cast<uintptr_t>(rec))) == 0 ? 1 : 0;
    case OS_FILE_CHOWN:
        return local_chown(fd, rec, size);
    default:  // OS_FILE_SET_NAME, 11 and unknown codes
        errno = EPERM;
        return 0;
    }
}

// A null entry is an operation the table does not offer. Designated initializers must follow the
// member order of os_file_ops_t, so a new member has to be placed accordingly in each table.
os_file_ops_t g_os_local_file_ops = {
    .name = "file",
    .init = os_local_file_init,
    .create = os_local_file_create,
    .open = os_local_file_open,
    .open_attr = nullptr,
    .exit = os_local_file_exit,
    .read = os_local_file_read,
    .writ = os_local_file_writ,
    .pread = os_local_file_pread,
    .pwrit = os_local_file_pwrit,
    .readv = os_local_file_readv,
    .writv = os_local_file_writv,
    .preadv = os_local_file_preadv,
    .pwritv = os_local_file_pwritv,
    .sync = os_local_file_sync,
    .truncate = os_local_file_truncate,
    .seek = os_local_file_seek,
    .offset = os_local_file_offset,
    .size = os_local_file_size,
    .ioctl = os_local_file_ioctl,
};

// ---- standard streams ----------------------------------------------------------------------
// Handle values 1, 2, 3 (descriptors 0, 1, 2); the descriptors stay open.

namespace {

// Name and flags are ignored: the stream is used in whatever mode the process received it.
os_fh_t stdin_init(const char*, os_file_flag_t) { return handle_of(STDIN_FILENO); }
os_fh_t stdout_init(const char*, os_file_flag_t) { return handle_of(STDOUT_FILENO); }
os_fh_t stderr_init(const char*, os_file_flag_t) { return handle_of(STDERR_FILENO); }

// Closing would free descriptor 0, 1 or 2 for the next open, and output meant for a stream would
// then land in an unrelated file.
int std_exit(os_fh_t h) {
    PL_CHK_ASSERT(h, 0);
    return 1;
}
int64_t std_read(os_fh_t h, void* buf, size_t len) {
    PL_CHK_ASSERT(h, -1);
    return fd_read(fd_of(h), buf, len);
}
// Works only if the stream is redirected to something seekable; on a pipe the call fails with
// ESPIPE.
int64_t std_pread(os_fh_t h, void* buf, size_t len, uint64_t off) {
    PL_CHK_ASSERT(h, -1);
    return fd_pread(fd_of(h), buf, len, off);
}
int64_t std_writ(os_fh_t h, const void* buf, size_t len) {
    PL_CHK_ASSERT(h, -1);
    return fd_write(fd_of(h), buf, len);
}
int64_t std_pwrit(os_fh_t h, const void* buf, size_t len, uint64_t off) {
    PL_CHK_ASSERT(h, -1);
    return fd_pwrite(fd_of(h), buf, len, off);
}
int std_sync(os_fh_t h) {
    PL_CHK_ASSERT(h, 0);
    return fsync(fd_of(h)) == 0 ? 1 : 0;
}
int std_truncate(os_fh_t h, uint64_t len) {
    PL_CHK_ASSERT(h, 0);
    return ftruncate(fd_of(h), static_cast<off_t>(len)) == 0 ? 1 : 0;
}
int64_t std_seek(os_fh_t h, int64_t off, int whence) {
    PL_CHK_ASSERT(h, -1);
    return lseek(fd_of(h), static_cast<off_t>(off), whence);
}
int64_t std_offset(os_fh_t h) {
    PL_CHK_ASSERT(h, -1);
    return lseek(fd_of(h), 0, SEEK_CUR);
}
// Only a redirect to or from a regular file has a size. A pipe or terminal gives -1, which the
// information record turns into 0.
int64_t std_size(os_fh_t h) {
    PL_CHK_ASSERT(h, -1);
    struct stat st;
    if (fstat(fd_of(h), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}
int std_ioctl(os_fh_t h, int code, void* rec, size_t size) {
    PL_CHK_ASSERT(h, 0);
    // The record says character device even if the stream is redirected to a file, while offset
    // and size are then those of the file.
    if (code == OS_FILE_GET_INFO) return fill_device_info(rec, size, std_offset(h), std_size(h));
    if (code == OS_FILE_GET_ERR_TYPE) return set_err_class(rec, 0);
    return 0;
}

}  // namespace

// Input only: the write entries are null, and init is the one way to get a handle.
os_file_ops_t g_os_stdin_file_ops = {
    .name = "stdin",
    .init = stdin_init,
    .create = nullptr,
    .open = nullptr,
    .open_attr = nullptr,
    .exit = std_exit,
    .read = std_read,
    .writ = nullptr,
    .pread = std_pread,
    .pwrit = nullptr,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = std_sync,
    .truncate = std_truncate,
    .seek = std_seek,
    .offset = std_offset,
    .size = std_size,
    .ioctl = std_ioctl,
};

// The mirror image of the input table: write entries only, with the shared std_ functions for the
// rest. The standard error table differs from it just in name and init.
os_file_ops_t g_os_stdout_file_ops = {
    .name = "stdout",
    .init = stdout_init,
    .create = nullptr,
    .open = nullptr,
    .open_attr = nullptr,
    .exit = std_exit,
    .read = nullptr,
    .writ = std_writ,
    .pread = nullptr,
    .pwrit = std_pwrit,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = std_sync,
    .truncate = std_truncate,
    .seek = std_seek,
    .offset = std_offset,
    .size = std_size,
    .ioctl = std_ioctl,
};

os_file_ops_t g_os_stderr_file_ops = {
    .name = "stderr",
    .init = stderr_init,
    .create = nullptr,
    .open = nullptr,
    .open_attr = nullptr,
    .exit = std_exit,
    .read = nullptr,
    .writ = std_writ,
    .pread = nullptr,
    .pwrit = std_pwrit,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = std_sync,
    .truncate = std_truncate,
    .seek = std_seek,
    .offset = std_offset,
    .size = std_size,
    .ioctl = std_ioctl,
};

// ---- null, zero and random devices ---------------------------------------------------------
// Handle value 1; nothing behind it.

namespace {

// Each open yields the same value, so the devices cannot keep anything per handle; the functions
// below only check that it is not NULL.
os_fh_t dev_init(const char*, os_file_flag_t) { return device_handle(); }
int dev_exit(os_fh_t file) {
    PL_CHK_ASSERT(file, 0);
    return 1;
}
int dev_done(os_fh_t file) {
    PL_CHK_ASSERT(file, 0);
    return 1;
}
int dev_truncate(os_fh_t file, uint64_t) {
    PL_CHK_ASSERT(file, 0);
    return 1;
}
// The position is fixed at 0, so a seek succeeds whatever offset is asked for.
int64_t dev_seek(os_fh_t file, int64_t, int) {
    PL_CHK_ASSERT(file, -1);
    return 0;
}
int64_t dev_offset(os_fh_t file) {
    PL_CHK_ASSERT(file, -1);
    return 0;
}
int64_t dev_size(os_fh_t file) {
    // A NULL handle is logged but still answered with 0, unlike the neighbouring functions, which
    // return -1.
    if (!file) pl_chk_assert_log(__FILE__, __LINE__, __func__, "file");
    return 0;
}
int dev_ioctl(os_fh_t file, int code, void* rec, size_t size) {
    PL_CHK_ASSERT(file, 0);
    if (code == OS_FILE_GET_INFO) return fill_device_info(rec, size, 0, 0);
    if (code == OS_FILE_GET_ERR_TYPE) return set_err_class(rec, 0);
    return 0;
}

// Reports the whole length as written without reading data, so a caller's write loop ends after
// one turn.
int64_t null_writ(os_fh_t file, const void* data, size_t len) {
    PL_CHK_ASSERT(file && data, -1);
    return static_cast<int64_t>(len);
}
int64_t null_pwrit(os_fh_t file, const void* data, size_t len, uint64_t) {
    PL_CHK_ASSERT(file && data, -1);
    return static_cast<int64_t>(len);
}

int64_t zero_read(os_fh_t file, void* data, size_t len) {
    PL_CHK_ASSERT(file && data, -1);
    memset(data, 0, len);
    return static_cast<int64_t>(len);
}
int64_t zero_pread(os_fh_t file, void* data, size_t len, uint64_t) {
    PL_CHK_ASSERT(file && data, -1);
    memset(data, 0, len);
    return static_cast<int64_t>(len);
}

int64_t random_read(os_fh_t file, void* buf, size_t len) {
    PL_CHK_ASSERT(file && buf, -1);
    // The return value of memory_random is passed on unchanged as the byte count.
    return memory_random(buf, len);
}
int64_t random_pread(os_fh_t file, void* data, size_t len, uint64_t) {
    PL_CHK_ASSERT(file && data, -1);
    return memory_random(data, len);
}

}  // namespace

os_file_ops_t g_os_null_file_ops = {
    .name = "null",
    .init = dev_init,
    .create = nullptr,
    .open = nullptr,
    .open_attr = nullptr,
    .exit = dev_exit,
    .read = nullptr,
    .writ = null_writ,
    .pread = nullptr,
    .pwrit = null_pwrit,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = dev_done,
    .truncate = dev_truncate,
    .seek = dev_seek,
    .offset = dev_offset,
    .size = dev_size,
    .ioctl = dev_ioctl,
};

// Read side only. Unlike the null device, the zero and random tables offer neither sync nor
// truncate.
os_file_ops_t g_os_zero_file_ops = {
    .name = "zero",
    .init = dev_init,
    .create = nullptr,
    .open = nullptr,
    .open_attr = nullptr,
    .exit = dev_exit,
    .read = zero_read,
    .writ = nullptr,
    .pread = zero_pread,
    .pwrit = nullptr,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = nullptr,
    .truncate = nullptr,
    .seek = dev_seek,
    .offset = dev_offset,
    .size = dev_size,
    .ioctl = dev_ioctl,
};

os_file_ops_t g_os_random_file_ops = {
    .name = "random",
    .init = dev_init,
    .create = nullptr,
    .open = nullptr,
    .open_attr = nullptr,
    .exit = dev_exit,
    .read = random_read,
    .writ = nullptr,
    .pread = random_pread,
    .pwrit = nullptr,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = nullptr,
    .truncate = nullptr,
    .seek = dev_seek,
    .offset = dev_offset,
    .size = dev_size,
    .ioctl = dev_ioctl,
};

// The closing nullptr marks the end for code that walks the list without a count, so new tables go
// before it.
os_file_ops_t* const g_os_builtin_file_ops[] = {
    &g_os_local_file_ops, &g_os_stdin_file_ops, &g_os_stdout_file_ops, &g_os_stderr_file_ops,
    &g_os_null_file_ops,  &g_os_zero_file_ops,  &g_os_random_file_ops,  nullptr,
};

// ---- flags ------------------------------------------------------------------------------------

const pl_code_name_t g_os_file_flag_names[] = {
    {0x1, "RO"},          {0x2, "WO"},         {0x4, "RW"},          {0x8, "CREAT"},
    {0x10, "APPEND"},     {0x20, "TRUNC"},     {0x40, "DIRECT"},     {0x80, "POPEN"},
    {0x100, "SHREAD"},    {0x200, "SHWRIT"},   {0x400, "SHDEL"},     {0x800, "SYNC"},
    {0x1000, "SEQUENTIAL"}, {0x2000, "RANDOM_RW"}, {0x4000, "FORCE_SYNC"}, {0x8000, "BDEV"},
    {0x10000, "BAK_VSS"}, {0x20000, "SPARSE_W"}, {0x40000, "FORCE_OPEN"}, {0x80000, "NAME_ZZ_END"},
    {0x100000, "ARGS"},   {0x200000, "NAME_NO_FMT"},
};
const size_t g_os_file_flag_name_count = PL_COUNT_OF(g_os_file_flag_names);

// The text is cut up in place by strtok_r, so it must be writable and is not usable afterwards.
// Commas, dots and dashes all separate words, and letter case does not matter.
os_file_flag_t os_sflag2pf(char* text) {
    if (!text) return 0;
    os_file_flag_t access = 0;
    os_file_flag_t added = 0;
    char* save = nullptr;
    for (char* word = strtok_r(text, ",.-", &save); word; word = strtok_r(nullptr, ",.-", &save)) {
        // The access words replace each other, so the last one wins: "rw,readonly" gives RO. The
        // other words add up.
        if (strcasecmp(word, "rw") == 0) {
            access = RW;
        } else if (strcasecmp(word, "readonly") == 0) {
            access = RO;
        } else if (strcasecmp(word, "direct") == 0) {
            added |= DIRECT;
        } else if (strcasecmp(word, "sync") == 0) {
            added |= SYNC;
        } else if (strcasecmp(word, "sparse") == 0) {
            added |= SPARSE_W;
        } else if (strcasecmp(word, "vss") == 0) {
            added |= BAK_VSS;
        } else if (strcasecmp(word, "bdev") == 0) {
            added |= BDEV;
        } else {
            // An unknown word is logged and skipped, and the remaining words still count.
            log_warn("flags=[%s] not support\n", word);
        }
    }
    // Without an access word no access bit is set, which os_pf2oflag later treats as read-only.
    return added | access;
}

char* os_pf2sflag(os_file_flag_t flags, char* buf, size_t size) {
    if (!buf || size == 0) return buf;
    buf[0] = '\0';
    // Names come out in table order and bits without a row are left out: 0xc gives "RW|CREAT", and
    // 0 gives the empty text.
    for (const auto& row : g_os_file_flag_names) {
        if (!(flags & static_cast<uint32_t>(row.code))) continue;
        strcat_printf(buf, size, "%s%s", buf[0] ? "|" : "", row.name);
    }
    return buf;
}

os_file_flag_t os_pl_oflag2pf(pl_oflag_t flags) {
    // Indexed by the access bits, so the mask must not exceed 3. The fourth combination yields no
    // access bit at all.
    static constexpr os_file_flag_t kAccess[4] = {RO, WO, RW, 0};
    os_file_flag_t f = kAccess[flags & PL_O_ACCMODE];
    if (flags & PL_O_APPEND) f |= APPEND;
    if (flags & PL_O_CREAT) f |= CREAT;
    if (flags & PL_O_TRUNC) f |= TRUNC;
    if (flags & PL_O_DIRECT) f |= DIRECT;
    if (flags & PL_O_SYNC) f |= SYNC;
    if (flags & PL_O_EXCL) f |= OS_FILE_FLAG_EXCL;
    return f;
}

namespace {

struct oflag_row {
    pl_oflag_t portable;
    int native;
};

// Read in both directions by the two converters below, so one new row extends both. A native value
// may be 0, as O_LARGEFILE is in 64-bit glibc.
constexpr oflag_row kOflagRows[] = {
    {PL_O_CREAT, O_CREAT},         {PL_O_APPEND, O_APPEND},       {PL_O_TRUNC, O_TRUNC},
    {PL_O_DIRECT, O_DIRECT},       {PL_O_EXCL, O_EXCL},           {PL_O_NOFOLLOW, O_NOFOLLOW},
    {PL_O_NONBLOCK, O_NONBLOCK},   {PL_O_SYNC, O_SYNC},           {PL_O_DIRECTORY, O_DIRECTORY},
    {PL_O_CLOEXEC, O_CLOEXEC},     {PL_O_LARGEFILE, O_LARGEFILE},
};

// The kernel reports large-file descriptors with this bit even where the C
// library defines O_LARGEFILE as 0.
#if defined(__x86_64__) || defined(__i386__)
constexpr int kKernelLargeFile = 0100000;
#else
constexpr int kKernelLargeFile = O_LARGEFILE;
#endif

}  // namespace

int os_pl_oflag2oflag(pl_oflag_t flags) {
    // The fourth access combination falls back to read-only here, whereas os_pl_oflag2pf leaves
    // the access empty.
    static constexpr int kAccess[4] = {O_RDONLY, O_WRONLY, O_RDWR, O_RDONLY};
    int o = kAccess[flags & PL_O_ACCMODE];
    for (const auto& row : kOflagRows) {
        if (flags & row.portable) o |= row.native;
    }
    return o;
}

pl_oflag_t os_oflag2pl_oflag(int oflags) {
    pl_oflag_t f = PL_O_RDONLY;
    switch (oflags & O_ACCMODE) {
    case O_WRONLY:
        f = PL_O_WRONLY;
        break;
    case O_RDWR:
        f = PL_O_RDWR;
        break;
    default:
        break;
    }
    for (const auto& row : kOflagRows) {
        // O_SYNC consists of several bits, so the full match used for the other rows would miss a
        // descriptor that has only O_DSYNC.
        if (row.native == O_SYNC) continue;  // O_DSYNC and O_SYNC, below
        // Without the zero test a native value of 0 would match any input and report its portable
        // flag each time.
        if (row.native != 0 && (oflags & row.native) == row.native) f |= row.portable;
    }
    if (oflags & O_DSYNC) f |= PL_O_SYNC;  // O_SYNC includes the O_DSYNC bit
    if (oflags & kKernelLargeFile) f |= PL_O_LARGEFILE;
    return f;
}

os_file_flag_t os_nt_flag2pf(uint32_t access, uint32_t disposition) {
    os_file_flag_t f = 0;
    // Execute access counts as reading, as a POSIX open has no mode of its own for it here.
    const bool reads = access & (OS_NT_GENERIC_READ | OS_NT_GENERIC_EXECUTE);
    const bool writes = access & OS_NT_GENERIC_WRITE;
    if (reads) {
        f = writes ? RW : RO;
    } else if (writes) {
        f = WO;
    }
    // The disposition only adds bits: read and write access with OS_NT_CREATE_ALWAYS gives RW,
    // CREAT and TRUNC together. Opening an existing file adds nothing.
    switch (disposition) {
    case OS_NT_CREATE_NEW:
        f |= CREAT | OS_FILE_FLAG_EXCL;
        break;
    case OS_NT_CREATE_ALWAYS:
        f |= CREAT | TRUNC;
        break;
    case OS_NT_OPEN_ALWAYS:
        f |= CREAT;
        break;
    case OS_NT_TRUNCATE_EXISTING:
        f |= TRUNC;
        break;
    default:
        break;
    }
    return f;
}

int os_nt_access_is_write(uint32_t access, uint32_t disposition, uint32_t flags) {
    constexpr uint32_t kWriteMask = OS_NT_GENERIC_WRITE | OS_NT_GENERIC_ALL | OS_NT_WRITE_OWNER |
                                    OS_NT_WRITE_DAC | OS_NT_DELETE;
    // Pins the combined value, so a changed constant breaks the build and not the classification
    // at run time.
    static_assert(kWriteMask == 0x500d0000u);
    if (access & kWriteMask) return 1;
    // These dispositions can create or empty a file, so they count as writing even with read
    // access alone.
    if (disposition == OS_NT_CREATE_NEW || disposition == OS_NT_CREATE_ALWAYS ||
        disposition == OS_NT_OPEN_ALWAYS || disposition == OS_NT_TRUNCATE_EXISTING)
        return 1;
    return (flags & OS_NT_FLAG_DELETE_ON_CLOSE) ? 1 : 0;
}

// Looks at the low six bits, RO to TRUNC, and calls only a bare RO read-only. So 0x1 and 0x41
// (with DIRECT) give 0, while 0x9 (with CREAT) and 0 without any access bit give 1.
int os_pf_is_write(os_file_flag_t flags) { return (flags & 0x3f) == RO ? 0 : 1; }

// ---- sparse files ---------------------------------------------------------------------------

int64_t os_file_sparse_pwrit(os_file_t* ctx, os_file_pwrit_fn pwrit, os_fh_t h, const void* buf,
                             size_t len, uint64_t off) {
    // Splits the buffer into runs of zero and non-zero chunks, punching the former and writing the
    // latter. Punched bytes count as written, so a complete call returns len. ctx and h should
    // stand for the same file, since holes go through one and data through the other.
    PL_CHK_ASSERT(ctx && pwrit && (buf || len == 0), -1);
    const auto* bytes = static_cast<const unsigned char*>(buf);
    int64_t total = 0;
    bool short_write = false;

    // Writes or punches [start, end) of the buffer; false on failure.
    auto flush = [&](bool hole, size_t start, size_t end) -> bool {
        const size_t run = end - start;
        if (run == 0) return true;
        if (hole) {
            // The punch reports success as non-zero and must leave the cause in errno, since the
            // fallback below depends on it.
            if (os_file_punch_hole(ctx, 0, off + start, run)) {
                total += static_cast<int64_t>(run);
                return true;
            }
            if (!hole_not_supported(errno)) return false;
            // The run is all zeros: write it as it is.
        }
        const int64_t n = pwrit(h, bytes + start, run, off + start);
        // A hard failure makes the whole call return -1, even if earlier runs have already reached
        // the file.
        if (n < 0) return false;
        total += n;
        if (static_cast<size_t>(n) < run) short_write = true;
        return true;
    };

    size_t run_start = 0;
    bool run_hole = false;
    for (size_t pos = 0; pos < len;) {
        const size_t n = std::min(kSparseChunk, len - pos);
        const bool hole = mem_is_filled(bytes + pos, 0, n) != 0;
        // A run is flushed only when the kind changes. With 200000 bytes, the first 65536 data and
        // the rest zero, the change at 65536 flushes [0, 65536) as data, and the final flush
        // punches [65536, 200000). The position test keeps the first chunk from being compared
        // with the initial run_hole.
        if (pos > run_start && hole != run_hole) {
            if (!flush(run_hole, run_start, pos)) return -1;
            // Going on after a short write would leave a gap, and total would no longer describe
            // one contiguous prefix of the buffer.
            if (short_write) return total;
            run_start = pos;
        }
        run_hole = hole;
        pos += n;
    }
    // The last run has no change of kind after it and is flushed here. For len 0 the run is empty
    // and the result is 0.
    if (!flush(run_hole, run_start, len)) return -1;
    return total;
}

namespace {

// The probe file beside path; removed when the scope ends.
class ProbeFile {
public:
    ~ProbeFile() {
        if (fd_ >= 0) close(fd_);
        // name_ is set only after a successful create, so a file that this object did not make is
        // never removed.
        if (!name_.empty()) unlink(name_.c_str());
    }
    // Creates it exclusively under a new unguessable name; false on failure.
    bool create(const char* path) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            unsigned char id[8];
            if (pl_rand_bytes_kernel(id, sizeof id) != 0) return false;
            // Two hex digits per byte plus the terminator: 8 bytes make 16 digits in 17
            // characters. Each snprintf terminator is overwritten by the next pair.
            char suffix[2 * sizeof id + 1];
            for (size_t i = 0; i < sizeof id; ++i) snprintf(suffix + 2 * i, 3, "%02x", id[i]);
            std::string name = std::string(path) + ".~sparse-" + suffix;
            if (name.size() >= OS_FILE_NAME_MAX) {
                errno = ENAMETOOLONG;
                return false;
            }
            // O_EXCL refuses an existing name, symbolic links included, so the probe never opens
            // or truncates somebody else's file. Mode 0600 keeps it private to the owner.
            const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                fd_ = fd;
                name_ = std::move(name);
                return true;
            }
            // Only a name collision is worth another random name; other errors would come back on
            // each attempt.
            if (errno != EEXIST) return false;
        }
        return false;
    }
    int fd() const { return fd_; }
    const char* name() const { return name_.c_str(); }
    int close_fd() {
        const int r = close(fd_);
        // Reset even if close failed, because the number may already be reused and the destructor
        // must not close it again.
        fd_ = -1;
        return r;
    }

private:
    int fd_ = -1;
    std::string name_;
};

bool holds_holes(const struct stat& st) {
    // st_blocks counts 512-byte units whatever the file system's block size is. A file of 16385
    // bytes with 8 units occupies 4096 bytes and so has holes; an empty file does not.
    return static_cast<uint64_t>(st.st_blocks) * 512u < static_cast<uint64_t>(st.st_size);
}

}  // namespace

int os_sparse_probe(const char* path) {
    PL_CHK_ASSERT(path, -1);
    struct stat st;
    // An existing file with holes is proof enough and saves the probe. Otherwise path need not
    // exist, but its directory must allow creating a file.
    if (stat(path, &st) == 0 && holds_holes(st)) return 1;
    try {
        ProbeFile probe;
        if (!probe.create(path)) return -1;
        // Skipping 16384 bytes and writing one makes a file of 16385 bytes. Stored without holes
        // it would need at least 33 units of 512 bytes, so a smaller block count shows that the
        // gap was left out.
        if (lseek(probe.fd(), 0x4000, SEEK_SET) != 0x4000) return -1;
        if (write(probe.fd(), "x", 1) != 1) return -1;
        // Closing before the check lets a late write error surface as a failed probe.
        if (probe.close_fd() != 0) return -1;
        if (lstat(probe.name(), &st) != 0) return -1;
        return holds_holes(st) ? 1 : 0;
    } catch (...) {
        // The string operations may throw when memory runs out. The probe object has been
        // destroyed by then, so its file is already closed and removed.
        errno = ENOMEM;
        return -1;
    }
}

// A probe that failed counts as "not supported"; callers that need to tell the two apart use
// os_sparse_probe.
int os_is_sparse_supported(const char* path) { return os_sparse_probe(path) == 1 ? 1 : 0; }
