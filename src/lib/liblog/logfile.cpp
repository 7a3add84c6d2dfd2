#define LOG_TAG "log"

#include "liblog/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsvf/pcap.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/basic/thread_name.h"
#include "libpal/env/os_env.h"
#include "libpal/os/os_time_str.h"
#include "libpal/os/posix/os_own_file.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/vfile/kxfile.h"

namespace {

constexpr size_t kHeadSize = 8192;

// The log file whose pcap writer the record file hook feeds.
std::atomic<log_file_t*> g_hooked_file{nullptr};
// Log files are the daemon's own: they may hold user names, paths and
// addresses.
constexpr mode_t kPrivateMode = 0600;
// A log's folder that was removed under the running daemon is made again
// with this mode.
constexpr mode_t kFolderMode = 0700;

bool ends_with(const char* text, const char* tail) {
    const size_t n = strlen(text), m = strlen(tail);
    return n >= m && strcmp(text + n - m, tail) == 0;
}

// Starts the cipher on f when the log file has a key (a cipher that does not
// start leaves the file plain). Returns f.
kxfile_t* with_cipher(const log_file_t* file, kxfile_t* f) {
    if (f && file && file->key[0]) kxfile_crypt_open(f, "", file->key);
    return f;
}

// A character device named as the log (/dev/null, a serial console) is
// written as it is: no other account can plant one, and there is no file
// to harm. Only the name itself is taken (no link followed), in the folder
// that was judged. The descriptor, or -1 when path names no character
// device.
int open_device(int dirfd, const char* path) {
    const int probe = openat(dirfd, os_own_name(path), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (probe < 0) return -1;
    struct stat st{};
    int fd = -1;
    if (fstat(probe, &st) == 0 && S_ISCHR(st.st_mode)) {
        char via[64];
        snprintf(via, sizeof via, "/proc/self/fd/%d", probe);
        fd = open(via, O_RDWR | O_APPEND | O_NOCTTY | O_CLOEXEC);
    }
    close(probe);
    return fd;
}

// Opens (creating) a log file for reading and appending, in its folder
// dirfd, as the daemon's own only (os_own_file_openat): a link, a file of
// another account, one that group or others can write and a second name of
// another file are refused, with the reason in errp (naming the path and
// the owner). A new file is made 0600, and the group and other read bits
// of an existing one are cleared. Every write lands at the end, whoever
// else writes to the file. The descriptor, or -1 with errno set.
int open_private(int dirfd, const char* path, pl_err_t* errp) {
    if (const int dev = open_device(dirfd, path); dev >= 0) return dev;
    const int fd = os_own_file_openat(dirfd, path, O_RDWR | O_CREAT | O_APPEND, kPrivateMode, errp);
    if (fd < 0) return -1;
    struct stat st{};
    if (fstat(fd, &st) == 0 && (st.st_mode & 077)) fchmod(fd, st.st_mode & 0700);
    return fd;
}

// Why an open of path failed, naming path: a refusal as not the daemon's
// own in the record's words (which may name a folder on the way, and then
// says what to do), else the system's reason eno. Allocates nothing.
void fill_why(char* why, size_t size, const char* path, const pl_err_t* err, int eno) {
    char shown[LOG_FILE_PATH_MAX + 2];
    str_safecopy_trunc(shown, sizeof shown, "[");
    str_safecat_trunc(shown, sizeof shown, path);
    str_safecat_trunc(shown, sizeof shown, "]");
    const bool refused = err->eno == VERR_ACCESS_DENIED && err->emsg[0];
    if (refused && strstr(err->emsg, shown)) {
        str_safecopy_trunc(why, size, err->emsg);
    } else {
        str_safecopy_trunc(why, size, shown);
        str_safecat_trunc(why, size, ": ");
        str_safecat_trunc(why, size, refused ? err->emsg : strerror(eno));
    }
    if (refused && strstr(err->emsg, "its folder ["))
        str_safecat_trunc(why, size,
                          " (another account could put a link or its own file in the log's place there): give the log "
                          "a folder of its own that only root (or the daemon's own account) may write, such as "
                          "/var/log/kxsd (mode 0755), and name it in the log's setting ([log] file_dir or file, -o; "
                          "[login] login_file)");
}

// The reason of an open that found no memory, naming path.
int short_of_memory(const char* path, char* why, size_t why_size) {
    if (why && why_size) snprintf(why, why_size, "[%s]: %s", path, strerror(ENOMEM));
    errno = ENOMEM;
    return -1;
}

// open_private in the folder *dirfd: the folder is walked and judged
// (os_own_dir_of) when *dirfd is -1, and again only when the folder was
// removed (os_own_dir_renew; a removed folder is made again, mode 0700);
// otherwise every open goes through the folder judged before, never
// through the path's folders again. Why it failed (a refusal of the file
// or a folder on its way, or the system's reason, naming the path) goes to
// why (why_size bytes; emptied first). The record lives on the heap: files
// are reopened from inside log calls, on any thread, and from under the
// locks of the loggers, so nothing leaves here by an exception: the walk
// and the checks build texts, and memory that runs out there fails the
// open (ENOMEM), keeping the folder held before.
int open_in_folder(int* dirfd, const char* path, char* why, size_t why_size) {
    if (why && why_size) why[0] = 0;
    std::unique_ptr<pl_err_t> err(new (std::nothrow) pl_err_t{});
    if (!err) return short_of_memory(path, why, why_size);
    try {
        *dirfd = os_own_dir_renew(*dirfd, path, err.get(), kFolderMode);
        const int fd = *dirfd < 0 ? -1 : open_private(*dirfd, path, err.get());
        if (fd < 0 && why && why_size) {
            const int eno = errno;
            fill_why(why, why_size, path, err.get(), eno);
            errno = eno;
        }
        return fd;
    } catch (...) {
        return short_of_memory(path, why, why_size);
    }
}

// The name path in the folder dirfd is the file open as fd (not removed,
// not renamed away with another file made in its place, as a rotation
// does).
bool names_open_file(int dirfd, const char* path, int fd) {
    struct stat named{};
    struct stat open{};
    return dirfd >= 0 && fd >= 0 && fstatat(dirfd, os_own_name(path), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(fd, &open) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// The path a log file name stands for: its ${NAME} variables expanded from
// the environment, then absolute as it is, else against the directory dir
// when one is set; a still relative path against the executable's
// directory.
void resolve_name(const char* dir, const char* name, char* path, size_t size) {
    char expanded[LOG_FILE_PATH_MAX];
    str_expand_vars_env_buf(name, expanded, sizeof expanded);
    if (path_is_absolute(expanded) || !dir[0])
        str_safecopy_trunc(path, size, expanded);
    else
        path_join(path, size, dir, expanded);
    if (!path_is_absolute(path)) {
        char exe_dir[LOG_FILE_PATH_MAX];
        char rel[LOG_FILE_PATH_MAX];
        str_safecopy_trunc(rel, sizeof rel, path);
        if (os_exe_get_dir(exe_dir, sizeof exe_dir) == 0) path_join(path, size, exe_dir, rel);
    }
}

// The directory a log directory setting stands for: absolute as given,
// relative ones beginning with "." against the current directory, other
// relative ones against the executable's directory ("" when there is none).
void resolve_dir(const char* dir, char* out, size_t size) {
    out[0] = 0;
    if (!dir) dir = "";
    if (path_is_absolute(dir)) {
        str_safecopy_trunc(out, size, dir);
    } else if (dir[0] == '.') {
        path_resolve(dir, nullptr, out, size);
    } else {
        char exe_dir[LOG_FILE_PATH_MAX];
        if (os_exe_get_dir(exe_dir, sizeof exe_dir) == 0) path_join(out, size, exe_dir, dir);
    }
}

// Lets the folder of a log file go.
void close_folder(int* dirfd) {
    if (*dirfd >= 0) close(*dirfd);
    *dirfd = -1;
}

// Opens the path of the log file, with its cipher. With truncate the file
// starts empty, unless another process holds it (a running daemon whose
// log this is, while a second start or a -e run logs beside it): its lines
// are kept and the new ones follow them. The lock taken for that lives as
// long as the descriptor. A refusal's reason goes into file->error.
kxfile_t* stream_open(log_file_t* file, const char* path, bool truncate) {
    const int fd = open_in_folder(&file->dirfd, path, file->error, sizeof file->error);
    if (fd < 0) return nullptr;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && truncate && ftruncate(fd, 0) != 0)
        log2_dbg_printf("ftruncate [%s] failed\n", path);
    kxfile_t* f = kxfile_fdopen(fd, "a+b");
    if (!f) {
        const int eno = errno;
        close(fd);
        errno = eno;
        return nullptr;
    }
    return with_cipher(file, f);
}

// The old stream is forgotten before the new one is opened: an open that
// fails (no memory, a refusal) leaves no stream, which the next line opens
// again, never a closed one.
int log_file_reopen(log_file_t* file) {
    if (kxfile_t* old = std::exchange(file->stream, nullptr)) kxclose(old);
    file->stream = stream_open(file, file->path, false);
    return file->stream ? 0 : -1;
}

// The log file's name in its folder still names the open file.
bool still_there(const log_file_t* file) {
    return file->stream && names_open_file(file->dirfd, file->path, kxfile_fileno(file->stream));
}

// Header and text once; 0, or -1 when the stream reports an error.
int write_line(kxfile_t* f, const char* head, size_t hlen, const char* text, size_t len) {
    bool ok = kxfile_write(head, 1, hlen, f) == hlen;
    if (len) ok = kxfile_write(text, 1, len, f) == len && ok;
    ok = kxfile_flush(f) == 0 && ok;
    return ok && !kxfile_error(f) ? 0 : -1;
}

// The head of a log file line: local time with microseconds, level
// prefix, process id, thread name and tag.
void make_head(char* head, size_t size, int level, const char* tag) {
    char stamp[64];
    char tname[256];
    os_get_time_str(OS_TIME_LAYOUT_DATE_TIME_US, stamp, sizeof stamp);
    os_thread_name_get(tname, sizeof tname);
    snprintf(head, size, "%s %-5s %d --- [%s] %s ", stamp, log_prefix_2_str(level), static_cast<int>(getpid()), tname,
             tag ? tag : "tag");
}

constexpr size_t kCopyChunk = 65536;

// Writes len bytes; false on a failure.
bool write_all(int fd, const char* data, size_t len) {
    while (len) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the bytes [from, to) of the file open as fd into a new file
// beside target in the folder dirfd (with fd's permission bits), which is
// then renamed over target there. 0, or -1 with errno and target
// untouched. Memory: one chunk, whatever the size.
int copy_into(int dirfd, int fd, const char* target, int64_t from, int64_t to) {
    char tmp[LOG_FILE_PATH_MAX];
    const int out = dirfd < 0 ? -1 : os_own_temp_openat(dirfd, target, kPrivateMode, tmp, sizeof tmp);
    if (out < 0) return -1;
    struct stat st{};
    if (fstat(fd, &st) == 0) fchmod(out, st.st_mode & 0700);
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kCopyChunk]);
    bool ok = buf != nullptr;
    int eno = ok ? 0 : ENOMEM;
    for (int64_t at = from; ok && at < to;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kCopyChunk), to - at));
        const ssize_t n = pread(fd, buf.get(), want, at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0 && write_all(out, buf.get(), static_cast<size_t>(n));
        if (!ok) eno = n == 0 ? EIO : errno;
        at += n > 0 ? n : 0;
    }
    if (close(out) != 0 && ok) {
        ok = false;
        eno = errno;
    }
    if (os_own_temp_end(dirfd, tmp, target, ok) != 0 && ok) {
        ok = false;
        eno = errno;
    }
    errno = eno;
    return ok ? 0 : -1;
}

// Where the kept part of a file open as fd begins, when the newest bytes
// from start on are kept: after the first line feed at or after start, or
// everything but the first byte when there is none before end. -1 when
// the file cannot be read.
int64_t kept_from(int fd, int64_t start, int64_t end) {
    char buf[4096];
    for (int64_t at = start; at < end;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(sizeof buf), end - at));
        const ssize_t n = pread(fd, buf, want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        if (const void* lf = memchr(buf, '\n', static_cast<size_t>(n)))
            return at + (static_cast<const char*>(lf) - buf) + 1;
        at += n;
    }
    return start < end ? start + 1 : end;
}

// What a cut did, for the line that says so.
struct cut_t {
    int64_t cut = 0;        // bytes that went from the file's start
    std::string old;        // "<path>.old" when they were to be kept
    std::string why_not;    // why they were not kept there ("" when they were)
};

// Whether "<path>.old" may be replaced: missing, or the daemon's own (no
// link, no file of another account, none that others can write, no second
// name); why not (naming it) into why.
bool old_usable(int dirfd, const std::string& old, std::string* why) {
    struct stat st{};
    if (fstatat(dirfd, os_own_name(old.c_str()), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return true;
    std::unique_ptr<pl_err_t> err(new (std::nothrow) pl_err_t{});
    if (!err) {
        *why = "[" + old + "]: " + strerror(ENOMEM);
        return false;
    }
    const int fd = os_own_file_openat(dirfd, old.c_str(), O_RDONLY, 0, err.get());
    if (fd >= 0) {
        close(fd);
        return true;
    }
    char text[LOG_FILE_PATH_MAX + 256];
    fill_why(text, sizeof text, old.c_str(), err.get(), errno);
    *why = text;
    return false;
}

// Cuts the file path, open as fd in its folder dirfd and pos bytes long,
// to its newest keep bytes from a line boundary on: they go to a new file
// renamed over path (a reader finds the old content or the new, never
// less). With keep_old, the bytes before them are first written to
// "<path>.old" the same way. 0, or -1 when nothing was cut (the file stays
// as it was).
int cut_file(int dirfd, int fd, const char* path, int64_t pos, int64_t keep, bool keep_old, cut_t* c) {
    if (dirfd < 0 || pos < keep || keep <= 0) return -1;
    const int64_t from = kept_from(fd, pos - keep, pos);
    if (from <= 0) return -1;
    c->cut = from;
    if (keep_old) {
        c->old = std::string(path) + ".old";
        if (old_usable(dirfd, c->old, &c->why_not) && copy_into(dirfd, fd, c->old.c_str(), 0, from) != 0)
            c->why_not = "[" + c->old + "]: " + strerror(errno);
    }
    return copy_into(dirfd, fd, path, from, pos);
}

// The text of the line that says what a cut did.
std::string cut_text(const char* what, int64_t cap, const cut_t& c, const char* key) {
    std::string text = std::string(what) + " reached its cap of " + std::to_string(cap) + " bytes: its oldest " +
                       std::to_string(c.cut) + " bytes were cut";
    if (c.old.empty())
        text += std::string(" (") + key + "=1 keeps them beside it)";
    else if (c.why_not.empty())
        text += " and kept in [" + c.old + "]";
    else
        text += ", not kept: " + c.why_not;
    return text + "\n";
}

// At the cap the log file keeps its newest half, and says so in a line.
// The stream is reopened on the cut file; a failure leaves the old file
// and stream as they were.
void log_file_trim(log_file_t* file, int64_t pos) try {
    cut_t c;
    if (cut_file(file->dirfd, kxfile_fileno(file->stream), file->path, pos, file->size / 2, file->keep_old != 0,
                 &c) != 0)
        return;
    if (log_file_reopen(file) != 0) {
        log2_dbg_printf("fopen [%s] failed\n", file->path);
        return;
    }
    const bool lost = !c.why_not.empty() || c.old.empty();
    char head[kHeadSize];
    make_head(head, sizeof head, lost ? LOG_WARN : LOG_INFO, LOG_TAG);
    const std::string text = std::string("log_file_trim(): ") + cut_text("the log file", file->size, c, "file_keep_old");
    write_line(file->stream, head, strlen(head), text.c_str(), text.size());
} catch (...) {
    // Memory short: the file stays as it is, and the next line tries again.
}

// Removes all but the n newest (in name order) regular files of the folder
// dirfd whose names match pattern, through that folder. Only the daemon's
// own files go: in a folder open to all (sticky, as /tmp) the files of
// other accounts that match are theirs. Memory that runs out on the way
// removes nothing more (the listing is closed).
void keep_newest(int dirfd, const char* pattern, int n) try {
    const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        if (fd >= 0) close(fd);
        return;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(d, closedir);
    std::vector<std::string> names;
    const uid_t me = geteuid();
    while (const dirent* e = readdir(d)) {
        struct stat st{};
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || !pl_glob_match_list(e->d_name, pattern) ||
            fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me)
            continue;
        names.emplace_back(e->d_name);
    }
    if (names.size() <= static_cast<size_t>(n)) return;
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i + static_cast<size_t>(n) < names.size(); ++i) unlinkat(dirfd, names[i].c_str(), 0);
} catch (...) {
    // Memory short: the files stay for the next start.
}

}  // namespace

void log_file_init(log_file_t* file) {
    memset(file, 0, sizeof *file);
    file->size = LOG_FILE_SIZE_DEFAULT;
    file->kind = LOG_FILE_KIND_TEXT;
    file->mode[0] = 'w';
    file->dirfd = -1;
}

int log_file_unset_var(const char* name, char* var, size_t size) {
    struct seen_t {
        std::string first;
        bool unset = false;
    } seen;
    char* expanded = str_expand_vars_imp(
        name ? name : "",
        [](const char* n, void* user) -> char* {
            char* v = os_getenv_dup(n);
            auto* s = static_cast<seen_t*>(user);
            if (!v && !s->unset) {
                s->unset = true;
                s->first = n;
            }
            return v ? v : os_strdup("");
        },
        &seen);
    os_free(expanded);
    if (var && size) str_safecopy_trunc(var, size, seen.first.c_str());
    return seen.unset ? 1 : 0;
}

int log_file_open(log_file_t* file, const char* name) try {
    PL_ASSERT(name!=NULL);
    log_file_close(file);
    char unset[256];
    if (log_file_unset_var(name, unset, sizeof unset)) {
        snprintf(file->error, sizeof file->error, "[%s]: names the environment variable %s, which is not set", name,
                 unset);
        log2_dbg_printf("log file [%s]: ${%s} is not set\n", name, unset);
        errno = EINVAL;
        return -1;
    }

    char path[LOG_FILE_PATH_MAX];
    str_expand_vars_glob_buf(name, file->pattern, sizeof file->pattern);
    resolve_name(file->dir, name, path, sizeof path);
    log2_dbg_printf("rname=[%s] rpath=[%s]\n", name, path);

    if (ends_with(path, ".pcap")) {
        // Binary log records, one pcap packet each, through the record file
        // hook; no text line is written into it.
        file->kind = LOG_FILE_KIND_PCAP;
        // Made private before the pcap writer opens it (which keeps the
        // mode of a file that exists, and refuses what is not the daemon's
        // own again); a refusal is the file's error.
        const int fd = open_in_folder(&file->dirfd, path, file->error, sizeof file->error);
        if (fd < 0) {
            const int eno = errno;
            log2_dbg_printf("bsvf_pcap_file [%s] err\n", path);
            errno = eno;
            return -1;
        }
        close(fd);
        const int type = bsv_reg_log_type();
        file->pcap = bsvf_pcap_create_at(file->dirfd, path, file->mode[0] == 'a' || file->keep_lines ? 1 : 0, type);
        if (!file->pcap) {
            const int eno = errno;
            log2_dbg_printf("bsvf_pcap_file [%s] err\n", path);
            errno = eno;
            return -1;
        }
        bsv_set_file_hook(log_file_callback, file);
        g_hooked_file.store(file);
        log2_dbg_printf("log_pcap=[%s]\n", path);
        str_safecopy_trunc(file->path, sizeof file->path, path);
        return 0;
    }
    file->kind = LOG_FILE_KIND_TEXT;
    file->stream = stream_open(file, path, file->mode[0] != 'a' && !file->keep_lines);
    if (!file->stream) {
        const int eno = errno;  // the reason, for the caller
        log2_dbg_printf("fopen [%s] failed\n", path);
        errno = eno;
        return -1;
    }
    log2_dbg_printf("ctx=%p log_txt=[%s]\n", static_cast<void*>(file), path);
    str_safecopy_trunc(file->path, sizeof file->path, path);
    return 0;
} catch (...) {
    // The name's texts found no memory (under the logger's lock): nothing
    // was opened yet.
    return short_of_memory(name, file->error, sizeof file->error);
}

int log_file_set_dir(log_file_t* file, const char* dir) {
    char out[LOG_FILE_PATH_MAX];
    resolve_dir(dir, out, sizeof out);
    // Made by the walk that judges its folders (os_own_dir_open): a folder
    // on the way that another account owns or can write makes nothing.
    if (out[0]) {
        std::unique_ptr<pl_err_t> err(new (std::nothrow) pl_err_t{});
        int fd = -1;
        try {
            fd = err ? os_own_dir_open(out, 0755, err.get()) : -1;
        } catch (...) {
            // Memory short on the walk: the open that follows makes it.
        }
        if (fd < 0) log2_dbg_printf("os_mkdirs %s failed\n", out);
        else close(fd);
    }
    str_safecopy_trunc(file->dir, sizeof file->dir, out);
    log2_dbg_printf("log_file_set_dir=[%s]\n", file->dir);
    return 0;
}

int log_file_set_mode(log_file_t* file, const char* mode) {
    if (!mode || (strcmp(mode, "a") != 0 && strcmp(mode, "w") != 0)) {
        log2_dbg_printf("mode %s err\n", mode ? mode : "(null)");
        return -1;
    }
    file->mode[0] = mode[0];
    file->mode[1] = 0;
    return 0;
}

int log_file_set_size(log_file_t* file, int32_t bytes) {
    file->size = bytes == LOG_FILE_SIZE_OFF ? LOG_FILE_SIZE_OFF : std::max(bytes, LOG_FILE_SIZE_MIN);
    return 0;
}

int log_file_set_keep_old(log_file_t* file, int on) {
    file->keep_old = on ? 1 : 0;
    return 0;
}

int log_file_set_max_num(log_file_t* file, int n) {
    if (n <= 1 || !file->dir[0] || !file->path[0] || !file->pattern[0] || file->dirfd < 0) return 0;
    keep_newest(file->dirfd, path_get_name(file->pattern), n);
    return 0;
}

int log_file_set_key(log_file_t* file, const char* key) {
    str_safecopy_trunc(file->key, sizeof file->key, key ? key : "");
    if (!file->stream) return -1;
    return kxfile_crypt_open(file->stream, "", file->key);
}

int log_file_write(log_file_t* file, int level, const char* tag, const char* text, int len) {
    if (!file->path[0] || file->kind == LOG_FILE_KIND_PCAP) return 0;
    if (!still_there(file)) {
        if (log_file_reopen(file) != 0) return -1;
    }
    const size_t n = len < 0 ? strlen(text) : static_cast<size_t>(len);

    char head[kHeadSize];
    make_head(head, sizeof head, level, tag);
    const size_t hlen = strlen(head);

    if (write_line(file->stream, head, hlen, text, n) != 0) {
        log2_dbg_printf("log_file_write: fwrite error\n");
        if (log_file_reopen(file) != 0) return -1;
        if (write_line(file->stream, head, hlen, text, n) != 0) {
            kxclose(file->stream);
            file->stream = nullptr;
            return -1;
        }
    }

    if (file->size <= LOG_FILE_SIZE_OFF || kxfile_seek(file->stream, 0, 2) != 0) return 0;
    const int64_t pos = kxfile_tell(file->stream);
    if (pos >= file->size) log_file_trim(file, pos);
    return 0;
}

int log_file_renew(log_file_t* file) {
    if (!file->path[0] || file->kind == LOG_FILE_KIND_PCAP) return 0;
    return log_file_reopen(file);
}

void log_file_path_of(const char* dir, const char* name, char* path, size_t size) {
    char resolved[LOG_FILE_PATH_MAX];
    resolve_dir(dir, resolved, sizeof resolved);
    resolve_name(dir && dir[0] ? resolved : "", name ? name : "", path, size);
}

int log_file_judge(const char* path, char* why, size_t why_size) {
    if (why && why_size) why[0] = 0;
    std::unique_ptr<pl_err_t> err(new (std::nothrow) pl_err_t{});
    if (!err) return short_of_memory(path, why, why_size);
    // The walk and the checks build texts: memory that runs out there
    // fails the check, and the descriptors held go with their scope.
    try {
        const os_held_fd dir(os_own_dir_of(path, 0, err.get()));
        os_held_fd file;
        bool usable = false;
        if (dir.fd >= 0) {
            struct stat st{};
            if (fstatat(dir.fd, os_own_name(path), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // A missing file is made by the open, when the folder takes it.
                usable = errno == ENOENT && faccessat(dir.fd, ".", W_OK, AT_EACCESS) == 0;
            } else if (S_ISCHR(st.st_mode)) {
                usable = true;  // written as it is (open_device)
            } else {
                // Judged as the open judges it, read-only: nothing is made,
                // emptied or changed.
                file.reset(os_own_file_openat(dir.fd, path, O_RDONLY, 0, err.get()));
                usable = file.fd >= 0;
            }
        }
        if (usable) return 0;
        const int eno = errno;
        if (why && why_size) fill_why(why, why_size, path, err.get(), eno);
        errno = eno;
        return -1;
    } catch (...) {
        return short_of_memory(path, why, why_size);
    }
}

void log_file_callback(uint32_t level, const void* record, size_t len, void* obj) {
    (void)level;
    auto* file = static_cast<log_file_t*>(obj);
    if (!file || !file->pcap) return;
    bsvf_pcap_write(file->pcap, record, len);
    bsvf_pcap_set_fsize(file->pcap, static_cast<uint64_t>(file->size));
    bsvf_pcap_flush(file->pcap);
}

int log_file_flush(log_file_t* file) {
    return file->stream ? kxfile_flush(file->stream) : 0;
}

int log_file_close(log_file_t* file) {
    if (file->stream) kxclose(file->stream);
    file->stream = nullptr;
    if (file->pcap) {
        // Clearing the hook waits for a record being written to the file.
        log_file_t* self = file;
        if (g_hooked_file.compare_exchange_strong(self, nullptr)) bsv_set_file_hook(nullptr, nullptr);
        bsvf_pcap_close(file->pcap);
        file->pcap = nullptr;
    }
    close_folder(&file->dirfd);
    file->path[0] = 0;
    return 0;
}

const char* log_file_get_name(const log_file_t* file) { return file->path; }

const char* log_file_get_error(const log_file_t* file) { return file->error; }

int32_t log_file_get_size(const log_file_t* file) { return file->size; }

int log_file_get_fd(const log_file_t* file) {
    return file->stream ? kxfile_fileno(file->stream) : -1;
}

// ---- simple text logger ------------------------------------------------------

namespace {

// Opens the login log in its folder (judged at the first open, kept; made
// again when it was removed). Why an open failed is kept in the handle for
// the caller to report once the handle's lock is released: nothing here
// logs while that lock is held.
FILE* text_open(log_text_file_t* h) {
    char why[sizeof h->why];
    const int fd = open_in_folder(&h->dirfd, h->name, why, sizeof why);
    if (fd < 0) {
        const int eno = errno;
        if (strcmp(why, h->why) != 0) {
            str_safecopy_trunc(h->why, sizeof h->why, why);
            h->why_new = 1;
        }
        errno = eno;
        return nullptr;
    }
    FILE* f = fdopen(fd, "a+");
    if (!f) {
        close(fd);
        return nullptr;
    }
    h->why[0] = 0;
    return f;
}

// A new stream on the name, in place of the one open, which is forgotten
// first: an open that fails leaves none (the next write tries again),
// never a closed one.
void text_reopen(log_text_file_t* h) {
    if (FILE* old = std::exchange(h->stream, nullptr)) fclose(old);
    h->stream = text_open(h);
}

int text_put(FILE* f, const char* data, size_t len) {
    if (len && fwrite(data, 1, len, f) != len) return -1;
    return fflush(f) == 0 && !ferror(f) ? 0 : -1;
}

// At the cap the login log keeps its newest half, and says so in a line
// (with the time prefix when its lines have one) in the log's own form.
void text_trim(log_text_file_t* h, long pos) try {
    cut_t c;
    if (cut_file(h->dirfd, fileno(h->stream), h->name, pos, h->size / 2, (h->flags & LOG_TEXT_FILE_KEEP_OLD) != 0,
                 &c) != 0)
        return;
    text_reopen(h);
    if (!h->stream) return;
    const bool lost = !c.why_not.empty() || c.old.empty();
    std::string line;
    if (h->flags & LOG_TEXT_FILE_TIME) {
        char stamp[128];
        os_get_time_str(OS_TIME_LAYOUT_DATE_TIME, stamp, sizeof stamp - 1);
        line = std::string(stamp) + " ";
    }
    line += std::string("\t") + (lost ? "warn" : "info") + "\t-\tlog\t" +
            cut_text("the login log", h->size, c, "login_file_keep_old");
    text_put(h->stream, line.data(), line.size());
    fseek(h->stream, 0, SEEK_END);
} catch (...) {
    // Memory short: as for the log file.
}

// Appends and applies the cap. Before each write the name is looked at as
// the main log's is: a file removed, or renamed away (with or without a
// new one made in its place), is left, and the name is opened (made) again
// through the folder judged at the open. While no stream can be opened
// each write tries again; the text is then dropped.
int text_raw_write(log_text_file_t* h, const char* data, size_t len) {
    if (!h->stream || !names_open_file(h->dirfd, h->name, fileno(h->stream))) text_reopen(h);
    if (!h->stream) return -1;
    if (text_put(h->stream, data, len) != 0) {
        text_reopen(h);
        if (!h->stream) return -1;
        if (text_put(h->stream, data, len) != 0) return -1;
    }
    if (h->size <= 0) return 0;
    if (fseek(h->stream, 0, SEEK_END) != 0) return 0;
    const long pos = ftell(h->stream);
    if (pos >= h->size) text_trim(h, pos);
    return 0;
}

// Logs why the login log could not be opened, once for each new reason;
// called with the handle's lock released.
void text_report(const char* why) {
    if (why[0]) log_error("login log %s\n", why);
}

}  // namespace

log_text_file_t* log_text_file_open(const char* path, const log_text_file_opt_t* opt) {
    if (!path) return nullptr;
    auto* h = static_cast<log_text_file_t*>(os_malloc0(sizeof(log_text_file_t)));
    if (!h) return nullptr;
    h->dirfd = -1;
    h->name = os_strdup(path);
    h->mutex = mutex_malloc();
    h->stream = h->name ? text_open(h) : nullptr;
    if (!h->name || !h->mutex || !h->stream) {
        text_report(h->why);
        if (h->stream) fclose(h->stream);
        close_folder(&h->dirfd);
        mutex_free(h->mutex);
        os_free(h->name);
        os_free(h);
        return nullptr;
    }
    if (opt) {
        h->size = opt->size;
        h->flags = opt->flags;
    }
    return h;
}

int log_text_file_printf(log_text_file_t* handle, const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    const size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    return log_text_file_write(handle, buf, len);
}

int log_text_file_write(log_text_file_t* handle, const char* text, size_t len) {
    if (!handle) return -1;
    char why[sizeof handle->why];
    why[0] = 0;
    mutex_lock(handle->mutex);
    // Every login waits for this lock: whatever goes wrong in here costs
    // this line, never the lock (a reopen that finds no memory leaves no
    // stream, and the next line tries the name again).
    try {
        if (handle->flags & LOG_TEXT_FILE_TIME) {
            char stamp[128];
            os_get_time_str(OS_TIME_LAYOUT_DATE_TIME, stamp, sizeof stamp - 1);
            str_safecat(stamp, sizeof stamp, " ");
            const size_t slen = strlen(stamp);
            // The stamp and the text as one write: a reopen between them
            // would split the line over two files.
            if (slen + len < 4096 + sizeof stamp) {
                char line[4096 + sizeof stamp];
                memcpy(line, stamp, slen);
                memcpy(line + slen, text, len);
                handle->result = text_raw_write(handle, line, slen + len);
            } else {
                text_raw_write(handle, stamp, slen);
                handle->result = text_raw_write(handle, text, len);
            }
        } else {
            handle->result = text_raw_write(handle, text, len);
        }
    } catch (...) {
        handle->result = -1;
    }
    if (handle->why_new) {
        str_safecopy_trunc(why, sizeof why, handle->why);
        handle->why_new = 0;
    }
    const int r = handle->result;
    mutex_unlock(handle->mutex);
    text_report(why);
    return r;
}

int log_text_file_reopen(log_text_file_t* handle) {
    if (!handle) return -1;
    char why[sizeof handle->why];
    why[0] = 0;
    mutex_lock(handle->mutex);
    int r = -1;
    try {
        text_reopen(handle);
        r = handle->stream ? 0 : -1;
    } catch (...) {
        // As in a write: the lock goes, and the next line tries again.
    }
    if (handle->why_new) {
        str_safecopy_trunc(why, sizeof why, handle->why);
        handle->why_new = 0;
    }
    mutex_unlock(handle->mutex);
    text_report(why);
    return r;
}

int log_text_file_close(log_text_file_t* handle) {
    if (!handle) return -1;
    if (handle->stream) fclose(handle->stream);
    close_folder(&handle->dirfd);
    mutex_free(handle->mutex);
    os_free(handle->name);
    os_free(handle);
    return 0;
}

int log_text_file_get_result(log_text_file_t* handle) { return handle ? handle->result : -1; }
