// Maps small integers to open file handles through a replaceable function table, and reads,
// writes, copies and space-checks whole files through stdio streams. pl_file_init must run first:
// it opens the three standard handles and puts them into an empty table. After that pl_open adds
// handles, and pl_read, pl_write and their kin look a handle up and pass it to g_ops. Handles
// opened while a replacement is installed are also listed in g_repl, so that removing the
// replacement can find and close them. The whole-file helpers do not use the descriptor tables or
// g_ops.
#define LOG_TAG "pal"
#include "libpal/os/os_fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_err.h"
#include "libpal/memory/slot_table.h"
#include "libpal/os/posix/os_dev_info.h"
#include "libpal/os/posix/os_file_posix.h"
#include "libpal/os/posix/os_stat.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/str_size.h"
#include "libpal/vfile/kxfile.h"

void* g_pl_stdin = nullptr;
void* g_pl_stdout = nullptr;
void* g_pl_stderr = nullptr;

namespace {

constexpr size_t kChunk = 4096;
constexpr size_t kPathSize = 4096;
// Goes through verr_2_posix wherever a number has no handle; callers see it as errno EBADF.
constexpr int kBadDescriptor = -4;

// ---- descriptor layer state ------------------------------------------------------

void* def_open(const char* name, os_file_flag_t flags) { return os_file_open(name, flags); }
// The casts in these adapters hold only for handles that def_open returned, since pl_file_ops_t
// passes a bare pointer.
int def_close(void* h) { return os_file_close_status(static_cast<os_file_t*>(h)); }
int64_t def_seek(void* h, int64_t off, int whence) { return os_file_seek(static_cast<os_file_t*>(h), off, whence); }
int64_t def_read(void* h, void* buf, size_t len) { return os_file_read(static_cast<os_file_t*>(h), buf, len); }
int64_t def_write(void* h, const void* buf, size_t len) {
    return os_file_write(static_cast<os_file_t*>(h), buf, len);
}
int64_t def_pread(void* h, void* buf, size_t len, uint64_t off) {
    return os_file_pread(static_cast<os_file_t*>(h), buf, len, off);
}
int64_t def_pwrit(void* h, const void* buf, size_t len, uint64_t off) {
    return os_file_pwrit(static_cast<os_file_t*>(h), buf, len, off);
}

// get_file stays empty because a default handle already is the os_file_t; std_file casts it
// instead of asking.
constexpr pl_file_ops_t kDefaultOps = {
    .open = def_open,
    .close = def_close,
    .reserved = nullptr,
    .seek = def_seek,
    .read = def_read,
    .write = def_write,
    .pread = def_pread,
    .pwrit = def_pwrit,
    .get_file = nullptr,
};

// A copy, so the table given to pl_file_set_ops need not outlive that call.
pl_file_ops_t g_ops = kDefaultOps;
bool g_replaced = false;     // g_ops holds a replacement
bool g_started = false;      // the tables exist
slot_table_t g_fds = {};     // descriptor number -> handle
slot_table_t g_repl = {};    // handles opened under the replacement
// Indexed by standard descriptor; meaningful only while g_std_redirected is set.
os_file_io_save_t g_std_saved[3] = {};
bool g_std_redirected = false;

// Serialises the operations that change several slots or the tables
// themselves; single slot reads and writes rely on the tables' own locks.
pthread_mutex_t g_layer_lock = PTHREAD_MUTEX_INITIALIZER;

// The mutex is not recursive: a function holding this guard must not call another that takes it.
// That is why close_handle, fd_handle, std_file and forget_std take no lock themselves.
class LayerGuard {
public:
    LayerGuard() { pthread_mutex_lock(&g_layer_lock); }
    ~LayerGuard() { pthread_mutex_unlock(&g_layer_lock); }
    LayerGuard(const LayerGuard&) = delete;
    LayerGuard& operator=(const LayerGuard&) = delete;
};

// Gives the address of the global, not its value, so that callers can compare or clear it. The
// globals themselves are not const, which makes the const_cast in forget_std and pl_file_exit
// valid.
void* const* std_handle_slot(int fd) {
    switch (fd) {
    case 0: return &g_pl_stdin;
    case 1: return &g_pl_stdout;
    case 2: return &g_pl_stderr;
    default: return nullptr;
    }
}

// One of the three standard handles: those are closed only when the layer
// stops (or their replacement goes), never through a descriptor number, so
// that g_pl_stdin and its kin never point at a released handle.
bool is_any_std(const void* h) { return h && (h == g_pl_stdin || h == g_pl_stdout || h == g_pl_stderr); }

// Without this, pl_file_exit would close the handle a second time through the global.
void forget_std(const void* h) {
    for (int fd = 0; fd < 3; fd++) {
        auto* slot = const_cast<void**>(std_handle_slot(fd));
        if (*slot == h) *slot = nullptr;
    }
}

// Closes a handle that left the descriptor table.
int close_handle(void* h) {
    // The handle must leave g_repl before it is closed, or pl_file_set_ops(NULL) would later close
    // it again.
    if (g_replaced) slot_table_remove(&g_repl, h);
    return g_ops.close(h);
}

void* fd_handle(int fd) {
    // The sign is checked before the cast, because -1 would turn into slot 4294967295.
    void* h = (g_started && fd >= 0) ? slot_table_get(&g_fds, static_cast<uint32_t>(fd)) : nullptr;
    if (!h) errno = verr_2_posix(kBadDescriptor);
    return h;
}

// Under a replacement the handle is opaque and must not be cast; without a get_file function the
// answer is NULL and a redirect is refused.
os_file_t* std_file(void* h) {
    if (!h) return nullptr;
    if (!g_replaced) return static_cast<os_file_t*>(h);
    return g_ops.get_file ? g_ops.get_file(h) : nullptr;
}

// ---- whole-file helpers --------------------------------------------------------------

class FileCloser {
public:
    explicit FileCloser(FILE* f) : f_(f) {}
    ~FileCloser() {
        if (f_) fclose(f_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    // Closes now: false when the close reported a failure (data not written).
    bool close() {
        FILE* f = f_;
        // Cleared before fclose so that the destructor does not close the stream again; fclose
        // releases it even when it reports a failure.
        f_ = nullptr;
        return f && fclose(f) == 0;
    }

private:
    FILE* f_;
};

int write_whole(const char* path, const void* data, size_t len, const char* mode) {
    if (!path || !data) {
        errno = EINVAL;
        return -1;
    }
    os_mkdirs_for_file(path);
    FILE* f = os_fopen(path, mode);
    if (!f) return -1;
    FileCloser closer(f);
    // Written as one item of len bytes, so a result of 1 means that all of it was accepted. With
    // len 0 the file has still been opened, and so emptied, but the result is -1.
    bool ok = len > 0 && fwrite(data, len, 1, f) == 1;
    // Buffered data may reach the disk only in this close, so a full disk can show up here after a
    // successful fwrite.
    if (!closer.close()) ok = false;
    return ok ? 0 : -1;
}

}  // namespace

// ---- descriptor layer ------------------------------------------------------------------

int pl_file_init() {
    LayerGuard guard;
    if (g_started) return 0;
    if (!g_replaced) g_ops = kDefaultOps;

    g_pl_stdin = g_ops.open("/dev/stdin", RO);
    PL_ASSERT(g_pl_stdin!=NULL);
    g_pl_stdout = g_ops.open("/dev/stdout", WO);
    PL_ASSERT(g_pl_stdout!=NULL);
    g_pl_stderr = g_ops.open("/dev/stderr", WO);
    PL_ASSERT(g_pl_stderr!=NULL);

    // The locked flag is set before slot_table_init, while no other call can reach the tables
    // because g_started is still false.
    g_fds = {};
    g_fds.locked = 1;
    g_repl = {};
    g_repl.locked = 1;
    PL_ASSERT(slot_table_init(&g_fds) == 0);
    PL_ASSERT(slot_table_init(&g_repl) == 0);
    // The table is empty and the handles go in by this order, which is what gives them the numbers
    // 0, 1 and 2.
    slot_table_add_list(&g_fds, g_pl_stdin, g_pl_stdout, g_pl_stderr, nullptr);
    if (g_replaced) slot_table_add_list(&g_repl, g_pl_stdin, g_pl_stdout, g_pl_stderr, nullptr);
    g_started = true;
    return 0;
}

int pl_file_exit() {
    LayerGuard guard;
    if (!g_started) return 0;
    // Standard handles are skipped here whatever number they hold. After pl_dup2(1, 5), slot 5
    // holds the handle of g_pl_stdout; closing it here and again in the loop below would release
    // it twice.
    for (uint32_t i = 0; i < g_fds.used; i++) {
        void* h = nullptr;
        slot_table_take(&g_fds, i, &h);
        if (h && !is_any_std(h)) g_ops.close(h);
    }
    // The standard handles last, also those that lost their numbers.
    for (int fd = 0; fd < 3; fd++) {
        auto* slot = const_cast<void**>(std_handle_slot(fd));
        if (*slot) g_ops.close(*slot);
        *slot = nullptr;
    }
    // g_ops and g_replaced are left alone, so a later pl_file_init opens through the same
    // functions again.
    slot_table_exit(&g_fds);
    slot_table_exit(&g_repl);
    g_started = false;
    g_std_redirected = false;
    return 0;
}

void pl_file_set_ops(const pl_file_ops_t* ops) {
    LayerGuard guard;
    // Handles already open are not added to g_repl; the NULL call closes only those opened while
    // g_replaced was set.
    if (ops) {
        g_ops = *ops;
        g_replaced = true;
        return;
    }
    if (g_replaced && g_started) {
        for (uint32_t i = 0; i < g_repl.used; i++) {
            void* h = nullptr;
            slot_table_take(&g_repl, i, &h);
            if (!h) continue;
            // Repeats until no number leads to the handle, so that none is left pointing at a
            // closed one.
            int64_t fd;
            while ((fd = slot_table_find(&g_fds, h)) >= 0) slot_table_remove_at(&g_fds, static_cast<uint32_t>(fd));
            forget_std(h);
            // Still the close of the replacement: the defaults may be installed only after this
            // loop, because they cannot handle what it opened.
            g_ops.close(h);
        }
    }
    g_ops = kDefaultOps;
    g_replaced = false;
}

int pl_open(const char* name, pl_oflag_t flags, int /*mode*/) {
    if (!name) {
        errno = EINVAL;
        return -1;
    }
    LayerGuard guard;
    if (!g_started) {
        errno = verr_2_posix(kBadDescriptor);
        return -1;
    }
    void* h = g_ops.open(name, os_pl_oflag2pf(flags));
    if (!h) return -1;
    uint32_t fd = 0;
    // When no number can be given, the handle would be unreachable, so it is closed here. errno is
    // set after that close, which may change it.
    if (slot_table_add2(&g_fds, h, &fd) != 0) {
        g_ops.close(h);
        errno = EMFILE;
        return -1;
    }
    // A number below 3 is free only after pl_close or pl_dup2 released it. The globals keep the
    // original handle, so the new one does not count as standard and pl_close really closes it.
    if (fd < 3) kxfile_set_std_handle(static_cast<int>(fd), h);
    if (g_replaced) slot_table_add(&g_repl, h);
    return static_cast<int>(fd);
}

void* pl_fd_get(int fd) { return fd_handle(fd); }

int pl_fd_find(const void* h) {
    if (!g_started || !h) return -1;
    return static_cast<int>(slot_table_find(&g_fds, h));
}

int pl_close(int fd) {
    LayerGuard guard;
    if (!g_started || fd < 0) return -1;
    void* h = nullptr;
    // Takes the handle out and frees the slot in one step, so a second pl_close of the same number
    // finds nothing to close.
    if (slot_table_take(&g_fds, static_cast<uint32_t>(fd), &h) != 0) return -1;
    // The number is free but a standard handle stays open: after pl_close(1), with 0 in use, the
    // next pl_open returns 1.
    if (!h || is_any_std(h)) return 0;
    return close_handle(h);
}

// The lookup and the transfer are separate steps without the layer lock, so the caller must keep
// fd open until the call returns; the other transfers below work the same way.
int64_t pl_read(int fd, void* buf, size_t len) {
    void* h = fd_handle(fd);
    return h ? g_ops.read(h, buf, len) : -1;
}

int64_t pl_write(int fd, const void* buf, size_t len) {
    void* h = fd_handle(fd);
    return h ? g_ops.write(h, buf, len) : -1;
}

int64_t pl_pread(int fd, void* buf, size_t len, uint64_t off) {
    void* h = fd_handle(fd);
    return h ? g_ops.pread(h, buf, len, off) : -1;
}

int64_t pl_pwrite(int fd, const void* buf, size_t len, uint64_t off) {
    void* h = fd_handle(fd);
    return h ? g_ops.pwrit(h, buf, len, off) : -1;
}

int64_t pl_lseek(int fd, int64_t off, int whence) {
    void* h = fd_handle(fd);
    return h ? g_ops.seek(h, off, whence) : -1;
}

int pl_dup2(int old_fd, int new_fd) {
    LayerGuard guard;
    void* h_old = fd_handle(old_fd);
    void* h_new = fd_handle(new_fd);
    if (!h_old || !h_new) return -1;
    // Tested after the lookups, so a number without a handle gives -1 even when both are equal.
    // Going on would store the handle and then free its only number.
    if (old_fd == new_fd) return new_fd;
    if (slot_table_set(&g_fds, static_cast<uint32_t>(new_fd), h_old) != 0) return -1;
    if (new_fd < 3) kxfile_set_std_handle(new_fd, h_old);
    // The new slot is set before the old one is freed, so the handle stays numbered throughout.
    // For pl_dup2(5, 1), slot 1 gets the handle of 5, the buffered standard stream 1 follows, and
    // 5 becomes free.
    slot_table_remove_at(&g_fds, static_cast<uint32_t>(old_fd));
    // When both numbers held the same handle it is still in use under new_fd and must stay open.
    if (h_new != h_old && !is_any_std(h_new)) close_handle(h_new);
    return new_fd;
}

int pl_access(const char* path, int mode) { return os_access(path, mode); }
int pl_unlink(const char* path) { return os_unlink(path); }
int pl_remove(const char* path) { return os_remove(path); }
int pl_rename(const char* from, const char* to) { return rename(from, to); }
int pl_link(const char* target, const char* path) { return link(target, path); }
int pl_symlink(const char* target, const char* path) { return symlink(target, path); }
int pl_mkdir(const char* path, uint32_t mode) { return os_mkdir_owner(path, mode, OS_NO_OWNER, OS_NO_OWNER); }
int pl_rmdir(const char* path) { return os_rmdir(path); }

void pl_file_std_redirect(os_fh_t in, os_file_read_fn in_read, os_fh_t out, os_file_writ_fn out_write,
                          os_fh_t err, os_file_writ_fn err_write) {
    LayerGuard guard;
    os_file_t* files[3] = {std_file(g_pl_stdin), std_file(g_pl_stdout), std_file(g_pl_stderr)};
    // All three are checked before the first swap, so the streams are redirected together or not
    // at all.
    if (!files[0] || !files[1] || !files[2]) {
        log_error("standard streams not available\n");
        return;
    }
    // Input swaps only its read function and the outputs only their write function. There is room
    // for one saved set, so pl_file_std_restore has to come before another redirect.
    os_file_swap_io(files[0], in, in_read, nullptr, &g_std_saved[0]);
    os_file_swap_io(files[1], out, nullptr, out_write, &g_std_saved[1]);
    os_file_swap_io(files[2], err, nullptr, err_write, &g_std_saved[2]);
    g_std_redirected = true;
}

void pl_file_std_restore() {
    LayerGuard guard;
    if (!g_std_redirected) return;
    os_file_t* files[3] = {std_file(g_pl_stdin), std_file(g_pl_stdout), std_file(g_pl_stderr)};
    // Each stream is tested alone, since pl_file_set_ops(NULL) may have closed a standard handle
    // in between.
    if (files[0]) os_file_swap_io(files[0], g_std_saved[0].handle, g_std_saved[0].read, nullptr, nullptr);
    if (files[1]) os_file_swap_io(files[1], g_std_saved[1].handle, nullptr, g_std_saved[1].writ, nullptr);
    if (files[2]) os_file_swap_io(files[2], g_std_saved[2].handle, nullptr, g_std_saved[2].writ, nullptr);
    g_std_redirected = false;
}

// Stricter than is_any_std: g_pl_stdin passed with descriptor 1 gives 0.
int pl_file_is_std(int fd, const void* h) {
    void* const* slot = std_handle_slot(fd);
    return slot && h && *slot == h ? 1 : 0;
}

// ---- whole-file helpers ----------------------------------------------------------------

char* os_cat(const char* path) {
    if (!path) return nullptr;
    FILE* f = os_fopen(path, "r");
    if (!f) return nullptr;
    FileCloser closer(f);
    str_buf_t* b = str_buf_new();
    if (!b) return nullptr;
    os_skip_bom(f);
    char chunk[kChunk + 1];
    for (;;) {
        const size_t n = fread(chunk, 1, kChunk, f);
        // Each chunk is terminated so that strlen can measure it: a chunk "ab", zero byte, "cd"
        // adds "ab", and reading goes on with the next chunk.
        chunk[n] = '\0';
        if (n > 0 && str_buf_append(b, chunk, strlen(chunk)) != 0) {
            str_buf_free(b);
            return nullptr;
        }
        if (n < kChunk) break;
    }
    return str_buf_detach(b);
}

void* os_cat_bin_imp(const char* path, int64_t limit, size_t* len_out, int terminate) {
    if (len_out) *len_out = 0;
    if (!path) return nullptr;
    FILE* f = os_fopen(path, "rb");
    if (!f) return nullptr;
    FileCloser closer(f);
    str_buf_t* b = str_buf_new();
    if (!b) return nullptr;
    char chunk[kChunk];
    uint64_t got = 0;
    while (limit < 0 || got < static_cast<uint64_t>(limit)) {
        // With a limit of 5000 the reads ask for 4096 and then 904 bytes; a negative limit asks
        // for full chunks until the file ends.
        const size_t want = limit < 0 ? kChunk : static_cast<size_t>(std::min<uint64_t>(kChunk, limit - got));
        const size_t n = fread(chunk, 1, want, f);
        if (n == 0) break;
        if (str_buf_append(b, chunk, n) != 0) {
            str_buf_free(b);
            return nullptr;
        }
        got += n;
        if (n < want) break;
    }
    // Appends the terminator of the empty literal, so even an empty file leaves one byte in the
    // buffer.
    if (terminate && str_buf_append(b, "", 1) != 0) {
        str_buf_free(b);
        return nullptr;
    }
    // Read before the detach, which hands the contents over to the caller.
    const size_t len = b->len;
    char* data = str_buf_detach(b);
    if (len_out && data) *len_out = len;
    return data;
}

void* os_cat_bin(const char* path, size_t* len_out) { return os_cat_bin_imp(path, -1, len_out, 0); }

char* os_cat_bin_str(const char* path) { return static_cast<char*>(os_cat_bin_imp(path, -1, nullptr, 1)); }

void* os_cat_bin_n(const char* path, int64_t limit, size_t* len_out) {
    return os_cat_bin_imp(path, limit, len_out, 0);
}

char* os_cat_bin_n_str(const char* path, int64_t limit) {
    return static_cast<char*>(os_cat_bin_imp(path, limit, nullptr, 1));
}

int os_file_write_str(const char* path, const char* text) {
    // A NULL text reaches write_whole as NULL data and is refused before the file is opened, so an
    // existing file keeps its contents.
    return write_whole(path, text, text ? strlen(text) : 0, "w");
}

int os_file_write_bin(const char* path, const void* buf, size_t len) { return write_whole(path, buf, len, "wb"); }

int os_file_copy(const char* src, const char* dst) {
    if (!src || !dst) {
        errno = EINVAL;
        return -1;
    }
    FILE* in = os_fopen(src, "rb");
    if (!in) return -1;
    FileCloser in_closer(in);

    char target[kPathSize];
    // Copying "a/b.txt" to "out/" writes "out/b.txt".
    if (path_has_sep_tail(dst)) {
        path_join(target, sizeof target, dst, path_get_name(src));
        if (target[0] == '\0') {
            errno = ENAMETOOLONG;
            return -1;
        }
    } else if (str_safecopy(target, sizeof target, dst) != 0) {
        return -1;
    }

    // Opening the source itself for writing would empty it.
    struct stat st_src;
    struct stat st_dst;
    // Device and inode are compared rather than names, which also catches hard links and symbolic
    // links to the source. When the target does not exist, stat fails and the copy goes ahead.
    if (fstat(fileno(in), &st_src) == 0 && stat(target, &st_dst) == 0 && st_src.st_dev == st_dst.st_dev &&
        st_src.st_ino == st_dst.st_ino) {
        errno = EINVAL;
        return -1;
    }

    os_mkdirs_for_file(target);
    FILE* out = os_fopen(target, "wb+");
    if (!out) return -1;
    FileCloser out_closer(out);
    char chunk[kChunk];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) {
        // A failure in the middle leaves the part already written in the target; both streams are
        // closed by their FileCloser.
        if (fwrite(chunk, 1, n, out) != n) return -1;
    }
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
    if (ferror(in)) return -1;
    return out_closer.close() ? 0 : -1;
}

int os_file_save_space_check(const char* path, uint64_t size) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // File lengths are signed 64-bit values, so a larger size could never be reached.
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return -1;
    }
    // A file created here remains after the check, with length 0.
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int result = 0;
    int eno = 0;
    struct stat st;
    struct statvfs vs;
    if (fstat(fd, &st) != 0 || fstatvfs(fd, &vs) != 0) {
        eno = errno;
        result = -1;
    } else if (size > static_cast<uint64_t>(st.st_size)) {
        // Only the growth has to fit: a 4000-byte file that is to reach 10000 bytes needs 6000. A
        // size at or below the current length passes without looking at the free space.
        const uint64_t need = size - static_cast<uint64_t>(st.st_size);
        const uint64_t room = static_cast<uint64_t>(vs.f_bavail) * static_cast<uint64_t>(vs.f_frsize);
        if (need > room) {
            log_debug("[%s] need=%llu free=%llu\n", path, static_cast<unsigned long long>(need),
                      static_cast<unsigned long long>(room));
            eno = ENOSPC;
            result = -1;
        }
    }
    close(fd);
    // close may change errno, so the value noted earlier is put back last.
    if (result != 0) errno = eno;
    return result;
}

int os_dir_space_check(const char* path, uint64_t size, char* msg) {
    if (!path) return -1;
    char dir[kPathSize];
    if (str_safecopy(dir, sizeof dir, path) != 0) return -1;
    path_get_dir(dir);
    // A plain file name has no directory part, so the current directory is queried.
    if (dir[0] == '\0') str_safecopy(dir, sizeof dir, ".");
    os_volume_info_t vi;
    if (get_popen_val(dir, &vi) != 0) return -1;
    // The whole size is compared with the free bytes; an existing file at path is not deducted,
    // unlike in os_file_save_space_check.
    if (vi.free_bytes >= size) return 0;
    if (msg) {
        char have[32];
        char need[32];
        str_human_size_buf(vi.free_bytes, 0, have, sizeof have);
        str_human_size_buf(size, 0, need, sizeof need);
        str_sprintf_s2(msg, OS_DIR_SPACE_MSG_SIZE, "%s free=[%s]  need=[%s] not enough space", dir, have, need);
    }
    return 1;
}

void os_skip_bom(FILE* f) {
    unsigned char head[3];
    const size_t n = fread(head, 1, sizeof head, f);
    if (n == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) return;
    // A file shorter than three bytes has set the end-of-file flag by now. The stream must be
    // seekable and stand at its start on entry, or its position is lost.
    clearerr(f);
    fseek(f, 0, SEEK_SET);
}

int os_write_bom(FILE* f) {
    static const unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
    return fwrite(kBom, 1, sizeof kBom, f) == sizeof kBom ? 1 : 0;
}

char* os_path_copy(const char* name, char* out, size_t size) {
    str_safecopy(out, size, name);
    return out;
}
