// Write caches over a device opened read-only through the block layer.
#define LOG_TAG "kxi"
#include "libkxi/fcache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "libblock/bd_ioctl.h"
#include "libblock/block.h"
#include "libblock/c_seek.h"
#include "libkxcli/kx_conf.h"
#include "libkxi/kxi.h"
#include "liblog/liblog.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_own_file.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/os/posix/os_writer.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/url_query.h"

// A file open for writing: its claim as the file's one writer.
struct fcache_writer {
    os_writer_t claim;
};

namespace {

constexpr char kMagicLittle[4] = {'K', 'X', 'I', '0'};
constexpr char kMagicBig[4] = {'K', 'X', 'I', '1'};
constexpr uint32_t kPiece = 1 << 20;  // most bytes of a copy assembled at once

// ---- byte order -------------------------------------------------------------------

uint64_t get_n(const uint8_t* p, int n, bool big) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t{p[big ? n - 1 - i : i]} << (8 * i);
    return v;
}

void put_n(uint8_t* p, int n, bool big, uint64_t v) {
    for (int i = 0; i < n; ++i) p[big ? n - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

bool is_big(const libfcache_head& h) { return memcmp(h.magic, kMagicBig, 4) == 0; }

// The header's bounds-checked reader; a read past the end is sticky.
struct head_cur {
    const uint8_t* p;
    size_t left;
    bool big;
    bool short_read;
};

uint64_t take(head_cur* c, int n) {
    if (c->short_read || c->left < static_cast<size_t>(n)) {
        c->short_read = true;
        return 0;
    }
    const uint64_t v = get_n(c->p, n, c->big);
    c->p += n;
    c->left -= static_cast<size_t>(n);
    return v;
}

bool valid_sector(uint32_t s) { return s >= 512 && s <= 4096 && (s & (s - 1)) == 0; }

// Records a failure in errp and gives -1.
#define RECORD(errp, code, ...) (PL_ERR_SET((errp), (code), __VA_ARGS__), -1)

// errno's code and text after a failed call on the cache file: "open %s
// failed [%s]", "read [%s] failed [%s]" and the like.
int record_errno(pl_err_t* errp, const char* what, const char* name) {
    const int eno = errno;
    char text[256];
    const bool opening = strcmp(what, "open") == 0;
    return RECORD(errp, os_verr_get(eno), opening ? "%s %s failed [%s]" : "%s [%s] failed [%s]", what, name,
                  os_errno_cstr(eno, text, sizeof text));
}

// Takes the file as its one writer: no other handle of this process and no
// other process may hold it (os_writer_take). 0, or -1 with -114.
int take_writer(libfcache_t* c) {
    auto w = std::make_unique<fcache_writer>();
    if (os_writer_take(os_file_fd(c->file), c->shown, &w->claim, c->errp) != 0) {
        if (c->errp->eno == VERR_SHARING_VIOLATION) log_error("[%s] is open for writing elsewhere\n", c->shown);
        return -1;
    }
    c->writer = std::move(w);
    return 0;
}

void drop_writer(libfcache_t* c) {
    if (!c->writer) return;
    os_writer_drop(&c->writer->claim);
    c->writer.reset();
}

// ---- paths ----------------------------------------------------------------------------

// The directory part of path with its trailing "/" ("" when it has none).
std::string dir_of(const char* path) {
    const char* name = path_get_name(path);
    return std::string(path, static_cast<size_t>(name - path));
}

// Texts of PL_URL_MAX or PL_PATH_MAX bytes live on the heap here: opens
// nest (an image over an image, a set over images) on threads with small
// stacks.
using text_buf = std::vector<char>;

std::string shown_url(const char* url) {
    text_buf safe(PL_URL_MAX);
    return url_safe_fmt(url, safe.data());
}

// The URL of the underlying device into url (PL_URL_MAX bytes). 0 or -1.
int underlying_url(const libfcache_open_args* a, char* url) {
    const char* raw = a->path ? a->path : "";
    constexpr int64_t kMax = PL_URL_MAX;
    int64_t n;
    if (a->desc_path) {
        const bool absolute = url_is_absolute(raw) != 0;
        n = snprintf(url, PL_URL_MAX, "%s%s", absolute ? "" : dir_of(a->desc_path).c_str(), raw);
        text_buf masked(PL_URL_MAX);
        log_debug("raw_file=[%s] param=[%s]\n", shown_url(raw).c_str(),
                  url_query_mask(a->desc_query ? a->desc_query : "", masked.data(), masked.size()));
        if (n >= 0 && n < kMax && a->desc_query && *a->desc_query && url_append_query(url, a->desc_query) != 0)
            n = -1;
    } else {
        n = snprintf(url, PL_URL_MAX, "%s", raw);
        url_del_query(url, "wcache");
    }
    if (n < 0 || n >= kMax) return RECORD(a->errp, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
    for (const char* key : {"flags", "sector_offset", "vol_idx"}) url_del_query(url, key);
    log_debug("url=[%s]\n", shown_url(url).c_str());
    return 0;
}

bool has_dotdot(const std::string& path) {
    for (size_t i = 0; i <= path.size();) {
        const size_t j = std::min(path.find('/', i), path.size());
        if (path.compare(i, j - i, "..") == 0) return true;
        i = j + 1;
    }
    return false;
}

// A caller with path rules: its paths are judged and used as judged.
bool confined(const libfcache_open_args* a) { return bd_check_has_rules(a->check); }

// The caller's user, NULL for none (the daemon's own opens).
const char* user_of(const libfcache_open_args* a) { return a->check ? a->check->user : nullptr; }

// The directory of relative "wcache" names, with a trailing "/": the
// caller's user's own directory of the cache directory, or the cache
// directory itself for a caller without a user. 0 or -1.
int wcache_dir(const libfcache_open_args* a, pl_err_t* errp, std::string* out) {
    text_buf dir(PL_PATH_MAX);
    if (const char* user = user_of(a)) {
        if (kx_conf_get_user_cache_dir(user, dir.data(), dir.size()) != 0)
            return RECORD(errp, VERR_FILENAME_TOO_LONG, "the user name does not fit a cache directory");
    } else {
        kx_conf_get_cache_dir(dir.data(), dir.size());
    }
    *out = dir.data();
    if (!out->empty() && out->back() != '/') *out += '/';
    return 0;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool is_file(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A user's own directory is taken only when it is marked as the user's
// (kx_conf_user_cache_marked), or when it is empty and is marked now: a
// directory of that name holding files without the mark was made by an
// older version, which kept every user's caches in the cache directory
// itself (a "wcache" name "alice/x.cache" of anyone made "alice/"), and
// none of its files may reach that user.
std::mutex own_lock;  // marks are read and written one at a time

// 1 when the directory (fd) lists nothing but "." and "..", 0 when it lists
// more, -1 with errno.
int dir_empty(int fd) {
    const int copy = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = copy < 0 ? nullptr : fdopendir(copy);
    if (!d) {
        if (copy >= 0) close(copy);
        return -1;
    }
    int empty = 1;
    errno = 0;
    while (const dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = 0;
            break;
        }
    }
    const int eno = empty == 1 ? errno : 0;
    closedir(d);
    errno = eno;
    return eno ? -1 : empty;
}

// The directory (fd; path for messages; top: the cache directory that
// holds it) is the user's: marked, or empty and marked now. A mark is taken
// only as the daemon's own (kx_conf_user_cache_marked) and made as such, in
// the cache directory top. 0, or -1 with errp filled.
int take_own_dir(int top, int fd, const std::string& path, pl_err_t* errp) {
    text_buf mark_path(PL_PATH_MAX);
    if (kx_conf_user_cache_mark(path.c_str(), mark_path.data(), mark_path.size()) != 0)
        return RECORD(errp, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
    const std::lock_guard<std::mutex> hold(own_lock);
    const int marked = kx_conf_user_cache_marked(path.c_str(), errp);
    if (marked < 0) {
        log_error("write cache folder mark: %s\n", errp ? pl_err_msg(errp) : mark_path.data());
        return -1;
    }
    if (marked == 1) return 0;
    const int empty = dir_empty(fd);
    if (empty < 0) return record_errno(errp, "opendir", path.c_str());
    struct stat st;
    if (empty == 0 || fstatat(top, os_own_name(mark_path.data()), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return RECORD(errp, VERR_ACCESS_DENIED,
                      "[%s] was not made as this user's cache directory (left by an older version?): "
                      "move its files out of the cache directory",
                      shown_url(path.c_str()).c_str());
    const std::string mark = path.substr(path.rfind('/') + 1) + "\n";
    const int w = os_own_file_openat(top, mark_path.data(), O_WRONLY | O_CREAT, 0600, errp);
    if (w < 0) return -1;
    const bool ok = write(w, mark.data(), mark.size()) == static_cast<ssize_t>(mark.size());
    const int eno = errno;
    close(w);
    if (ok) return 0;
    unlinkat(top, os_own_name(mark_path.data()), 0);
    errno = eno;
    return record_errno(errp, "write", mark_path.data());
}

// A folder of the cache (fd; path for messages) is the daemon's own: no
// other account may rename or plant the caches of another in it
// (os_own_check_fd: of this uid, not writable by group or others). 0, or
// -1 with errp filled (naming the folder and its owner) and logged.
int own_folder(int fd, const std::string& path, pl_err_t* errp) {
    if (os_own_check_fd(fd, path.c_str(), true, errp) == 0) return 0;
    log_error("write cache folder %s\n", errp ? pl_err_msg(errp) : path.c_str());
    return -1;
}

// A folder of the cache opened by the walk that judges every folder on its
// way (os_own_dir_open; made with mode when missing, 0: made nowhere), its
// refusal logged. The descriptor, or -1 with errp filled.
int judged_folder(const std::string& path, mode_t mode, pl_err_t* errp) {
    const int fd = os_own_dir_open(path.c_str(), mode, errp);
    if (fd < 0 && errp && errp->eno == VERR_ACCESS_DENIED) log_error("write cache folder %s\n", pl_err_msg(errp));
    return fd;
}

// The user's own directory (dir, with its trailing "/"), made when missing
// (the cache directory above it as needed) and kept private: every folder
// on the way to the cache directory is judged (judged_folder), the cache
// directory and the user's directory are the daemon's own (own_folder; the
// user's directory is never a link and is made and taken through the cache
// directory's descriptor), the user's of mode 0700 and marked as the
// user's (take_own_dir). 0, or -1 with errp filled.
int own_dir(const std::string& dir, pl_err_t* errp) {
    const std::string path = dir.substr(0, dir.size() - 1);
    std::string top = dir_of(path.c_str());
    if (top.size() > 1) top.pop_back();
    const int top_fd = judged_folder(top, 0755, errp);
    if (top_fd < 0) return errp && errp->eno == VERR_ACCESS_DENIED ? -1 : record_errno(errp, "open", top.c_str());
    const os_held_fd top_held(top_fd);
    if (own_folder(top_fd, top, errp) != 0) return -1;
    const char* name = os_own_name(path.c_str());
    if (mkdirat(top_fd, name, 0700) != 0 && errno != EEXIST) return record_errno(errp, "mkdir", path.c_str());
    const int fd = openat(top_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ELOOP && errno != ENOTDIR) return record_errno(errp, "open", path.c_str());
        return RECORD(errp, VERR_PATH_NOT_FOUND, "[%s] is not a directory", shown_url(path.c_str()).c_str());
    }
    const os_held_fd held(fd);
    struct stat st;
    int rc = own_folder(fd, path, errp);
    if (rc == 0) rc = take_own_dir(top_fd, fd, path, errp);
    if (rc == 0 && (fstat(fd, &st) != 0 || ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0)))
        rc = record_errno(errp, "chmod", path.c_str());
    return rc;
}

// dir (with its trailing "/") and a relative name, normalised, into out. 0,
// or -1 with errp filled when too long.
int join_normal(const std::string& dir, const std::string& name, std::string* out, pl_err_t* errp) {
    const std::string joined = dir + name;
    if (joined.size() >= PL_PATH_MAX)
        return RECORD(errp, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
    text_buf buf(PL_PATH_MAX);
    memcpy(buf.data(), joined.c_str(), joined.size() + 1);
    *out = path_normalize(buf.data());
    return 0;
}

// The path a relative name has in the cache directory itself, where caches
// lay before each user had a directory of its own. false when too long.
bool shared_cache(const std::string& name, std::string* out) {
    text_buf dir(PL_PATH_MAX);
    kx_conf_get_cache_dir(dir.data(), dir.size());
    std::string d = dir.data();
    if (!d.empty() && d.back() != '/') d += '/';
    return join_normal(d, name, out, nullptr) == 0;
}

// The cache file's path: the text (with %name% references, except under a
// caller's rules), the default name when empty, placed in the user's
// directory ("wcache" form; wcache_dir) or the description's directory
// when relative; the user's directory is made as it is taken (own_dir).
// A caller without rules keeps a cache of the name that the cache
// directory itself already holds (one made before caches were the users'
// own) where it lies, logged.
int cache_path(const libfcache_open_args* a, std::string* out) {
    const char* text = a->cache ? a->cache : "";
    const bool wcache_rules = confined(a) && !a->desc_path;
    text_buf mem(PL_PATH_MAX);
    char* buf = mem.data();
    if (wcache_rules) {
        if (str_safecopy(buf, PL_PATH_MAX, text) != 0)
            return RECORD(a->errp, VERR_INVALID_NAME, "%s", verr2str(VERR_INVALID_NAME));
        path_normalize(buf);
        if (path_is_absolute(buf) || has_dotdot(buf))
            return RECORD(a->errp, VERR_PERMISSION_DENIED,
                          "wcache [%s] must name a file inside the user's cache directory", buf);
    } else if (strlen(text) >= PL_PATH_MAX) {
        return RECORD(a->errp, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
    } else {
        str_expand_pct_vars_env_buf(text, buf, PL_PATH_MAX);
    }
    if (!buf[0]) {
        log_debug("cache_file= use default\n");
        if (kxi_get_cache_name(a->desc_path ? (a->path ? a->path : "") : (a->given ? a->given : ""), buf,
                               PL_PATH_MAX) != 0)
            return RECORD(a->errp, VERR_INVALID_NAME, "%s", verr2str(VERR_INVALID_NAME));
    }
    path_normalize(buf);
    log_debug("cache_file_2=[%s]\n", shown_url(buf).c_str());
    std::string path = buf;
    if (path_is_relative(buf)) {
        const std::string name = buf;
        std::string dir;
        bool own = false;  // in the user's own directory
        if (a->desc_path) {
            dir = dir_of(a->desc_path);
        } else if (wcache_dir(a, a->errp, &dir) != 0) {
            return -1;
        } else {
            log_debug("t_path=[%s]\n", shown_url(dir.c_str()).c_str());
            own = user_of(a) != nullptr;
        }
        if (join_normal(dir, name, &path, a->errp) != 0) return -1;
        std::string shared;
        if (own && !confined(a) && !exists(path) && shared_cache(name, &shared) && is_file(shared)) {
            log_warn("cache_file=[%s] kept in the shared cache directory; new caches go to [%s]\n",
                     shown_url(shared.c_str()).c_str(), shown_url(dir.c_str()).c_str());
            path = shared;
        } else if (own && own_dir(dir, a->errp) != 0) {
            return -1;
        }
    }
    *out = path;
    return 0;
}

// Under a caller's rules a "wcache" file must lie in the user's directory
// (wcache_dir): the real directory of what was judged (use) is that
// directory or below it. 0, or -1 with -10.
int inside_cache_dir(const libfcache_open_args* a, const char* use, pl_err_t* errp) {
    if (!confined(a) || a->desc_path) return 0;
    text_buf mem(3 * PL_PATH_MAX);
    char* dir = mem.data();
    char* real_dir = dir + PL_PATH_MAX;
    char* real_cache = real_dir + PL_PATH_MAX;
    std::string cache;
    str_safecopy(dir, PL_PATH_MAX, dir_of(use).c_str());
    if (wcache_dir(a, errp, &cache) != 0) return -1;
    if (dir[0] && path_realpath(dir, real_dir) && path_realpath(cache.c_str(), real_cache)) {
        const size_t n = strlen(real_cache);
        if (strncmp(real_dir, real_cache, n) == 0 && (real_dir[n] == '\0' || real_dir[n] == '/' || n == 1)) return 0;
    }
    return RECORD(errp, VERR_PERMISSION_DENIED, "the write cache must lie inside the user's cache directory");
}

// The description beside a "wcache" cache file, named as the cache path
// with its extension replaced by ".kxi"; its failures are only logged.
void write_beside(const libfcache_open_args* a, const std::string& cache) {
    std::string desc = cache;
    const char* ext = path_get_ext(cache.c_str());
    if (ext && *ext) desc.resize(desc.size() - strlen(ext) - 1);
    desc += ".kxi";
    if (desc == cache) {
        log_error("kxi_create_wcache_proj error: the cache file [%s] is named as its description\n",
                  shown_url(cache.c_str()).c_str());
        return;
    }
    text_buf raw_mem(PL_URL_MAX);
    char* raw = raw_mem.data();
    if (str_safecopy(raw, PL_URL_MAX, a->given ? a->given : "") != 0) {
        log_error("kxi_create_wcache_proj error: the path is too long\n");
        return;
    }
    // The layer's own query keys stay out (the cipher works above the image),
    // and so do the secrets (kxi_wcache_proj_text).
    for (const char* key : {"flags", "wcache", "alg", "key"}) url_del_query(raw, key);
    text_buf text(2 * PL_URL_MAX);
    auto err = std::make_unique<pl_err_t>();
    if (kxi_wcache_proj_text(raw, path_get_name(cache.c_str()), text.data(), text.size(), err.get()) != 0) {
        log_error("kxi_create_wcache_proj error: %s\n", pl_err_msg(err.get()));
        return;
    }
    auto judged = std::make_unique<bd_checked_path>();
    if (bd_check_local(a->check, desc.c_str(), RW | CREAT | BD_CHECK_NAME, judged.get(), err.get()) != 0 ||
        inside_cache_dir(a, judged->use, err.get()) != 0) {
        // A client's rules that refuse it say something of the request,
        // not of the daemon (the cache's own refusal answers the client).
        log2_at(confined(a) && err->eno == VERR_PERMISSION_DENIED ? LOG_WARN : LOG_ERR,
                "kxi_create_wcache_proj error: [%s] %s\n", shown_url(desc.c_str()).c_str(), pl_err_msg(err.get()));
        return;
    }
    if (kxi_write_proj_file(judged->use, text.data(), !confined(a)) != 0)
        log2_at(LOG_ERR | LOG_ERRNO, "kxi_create_wcache_proj error: [%s] ", shown_url(desc.c_str()).c_str());
}

// A description keeps no password (kxi_wcache_proj_text): when its device,
// named with a user but without one, does not open, the message says so and
// how to go on.
void explain_no_password(const libfcache_open_args* a) {
    if (!a->desc_path || !a->path) return;
    text_buf buf(PL_URL_PARSE_BUF);
    url_t u;
    if (url_parse(&u, buf.data(), buf.size(), a->path) != 0 || !url_is_net(&u) || !*u.user || *u.passwd) return;
    std::string text = pl_err_msg(a->errp);
    text += " (the description keeps no password: open the device by its URL with the password and wcache, "
            "or by a saved session of kx_client.ini)";
    PL_ERR_SET(a->errp, a->errp->eno ? a->errp->eno : VERR_PERMISSION_DENIED, "%s", text.c_str());
}

// ---- opening ------------------------------------------------------------------------

struct closer {
    void operator()(libfcache_t* c) const { libfcache_close(c); }
};
using fcache_ptr = std::unique_ptr<libfcache_t, closer>;

// The writer's cache file (judged: its path as the caller's rules judged
// it), made when missing (mode 0600) and taken only as the daemon's own, in
// its folder: every folder on the way is judged (os_own_dir_of; made as
// needed for a caller without rules, whose folders the judge did not make),
// and the file is made or taken through the folder's descriptor, never
// through a link, of this uid, not writable by group or others, with one
// name (os_own_file_openat), so that no planted entry has block copies
// written into another file. 0 or -1.
int open_own_cache_file(libfcache_t* c, const libfcache_open_args* a, const char* judged) {
    const int dir_fd = os_own_dir_of(judged, confined(a) ? 0 : 0755, c->errp);
    const os_held_fd held_dir(dir_fd);
    const os_held_fd fd(dir_fd < 0 ? -1 : os_own_file_openat(dir_fd, judged, O_RDWR | O_CREAT, 0600, c->errp));
    if (fd.fd < 0) {
        if (c->errp->eno == VERR_ACCESS_DENIED) log_error("write cache %s\n", pl_err_msg(c->errp));
        else log_error("os_file_open url=%s oflag=0x%x error: %s\n", c->shown, PL_O_RDWR, pl_err_msg(c->errp));
        return -1;
    }
    // The handle takes the very file that was judged.
    char via[64];
    snprintf(via, sizeof via, "/proc/self/fd/%d", fd.fd);
    c->file = os_file_open_posix(via, PL_O_RDWR, 0600 | OS_FILE_MODE_EXACT);
    return c->file ? 0 : record_errno(c->errp, "open", c->shown);
}

// The caller's rules refused the cache file at path (the judge's words in
// errp): what names that file is added, the key (wcache= of the URL, or
// cache_file= of the description) and, for a wcache name, the user's
// folder of the cache directory it lies in and the settings that place
// that directory, so that the rules can be made to admit it.
void name_refused_cache(const libfcache_open_args* a, const std::string& path) {
    if (!confined(a) || a->errp->eno != VERR_PERMISSION_DENIED) return;
    std::string text = pl_err_msg(a->errp);
    text += ": the write cache [" + shown_url(path.c_str()) + "] (";
    text += a->desc_path ? "cache_file=" : "wcache=";
    text += a->cache && *a->cache ? shown_url(a->cache) : std::string("(the default name)");
    std::string dir;
    if (a->desc_path) {
        text += " in [" + shown_url(a->desc_path) + "]) lies where your path rules must admit it";
    } else if (wcache_dir(a, nullptr, &dir) == 0) {
        text += ") lies in your folder [" + shown_url(dir.c_str()) +
                "] of the cache directory (cache_dir in kx_client.ini, or KX_CACHE; var/cache/ beside the "
                "executable by default), where your path rules must admit it";
    } else {
        text += ")";
    }
    PL_ERR_SET(a->errp, VERR_PERMISSION_DENIED, "%s", text.c_str());
}

// Opens the judged cache file: a writer as open_own_cache_file, a reader
// only an existing regular file (without it the reader goes on with the
// device alone). 0 or -1.
int open_cache_file(libfcache_t* c, const libfcache_open_args* a, const std::string& path) {
    const bool reader = c->read_only;
    auto held = std::make_unique<bd_checked_path>();
    bd_checked_path& judged = *held;
    const os_file_flag_t judge_flags = (reader ? RO : RW | CREAT) | BD_CHECK_NAME;
    if (bd_check_local(a->check, path.c_str(), judge_flags, &judged, c->errp) != 0) {
        if (reader && (c->errp->eno == VERR_FILE_NOT_FOUND || c->errp->eno == VERR_PATH_NOT_FOUND)) {
            pl_err_clear(c->errp);
            return 0;
        }
        name_refused_cache(a, path);
        return -1;
    }
    if (inside_cache_dir(a, judged.use, c->errp) != 0) return -1;
    log_debug("cache_file_real=[%s]\n", c->shown);
    if (!reader) {
        if (open_own_cache_file(c, a, judged.use) != 0) return -1;
    } else {
        const pl_oflag_t access = PL_O_RDONLY | PL_O_NONBLOCK | (confined(a) ? PL_O_NOFOLLOW : 0);
        c->file = os_file_open_posix(judged.use, access, 0600 | OS_FILE_MODE_EXACT);
        if (!c->file && errno == ENOENT) return 0;
        if (!c->file) {
            log2_at(LOG_ERR | LOG_ERRNO, "os_file_open url=%s oflag=0x%x error: ", c->shown, access);
            return record_errno(c->errp, "open", c->shown);
        }
    }
    struct stat st;
    if (fstat(os_file_fd(c->file), &st) != 0) return record_errno(c->errp, "stat", c->shown);
    if (!S_ISREG(st.st_mode)) return RECORD(c->errp, VERR_INVALID_PARAMETER, "[%s] is not a regular file", c->shown);
    if (!reader && take_writer(c) != 0) return -1;
    c->is_new = st.st_size == 0;
    c->file_end = static_cast<uint64_t>(st.st_size);
    return 0;
}

void new_head(libfcache_t* c, uint32_t sector, uint64_t size) {
    memcpy(c->head.magic, kMagicLittle, 4);
    c->head.major = 1;
    c->head.minor = 0;
    c->head.sector_size = sector;
    c->head.block_size = FCACHE_BLOCK_SIZE;
    c->head.size = size;
}

int read_head(libfcache_t* c, uint64_t dev_size) {
    uint8_t raw[FCACHE_HEAD_SIZE];
    const int64_t n = os_file_pread(c->file, raw, sizeof raw, 0);
    if (n < 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "os_file_pread url=%s error: ", c->shown);
        return record_errno(c->errp, "read", c->shown);
    }
    int swapped = 0;
    const int rc = fcache_head_decode(raw, static_cast<size_t>(n), &c->head, &swapped);
    if (rc == VERR_INVALID_MAGIC) {
        log_debug("endian=%d\n", -1);
        return RECORD(c->errp, rc, "[%s] invalid magic", c->shown);
    }
    if (rc != 0) return RECORD(c->errp, rc, "[%s] invalid head", c->shown);
    c->swapped = static_cast<uint8_t>(swapped);
    if (c->head.size != dev_size) return RECORD(c->errp, VERR_VERSION_MISMATCH, "[%s] mismatch file_size", c->shown);
    return 0;
}

// ---- the block map ------------------------------------------------------------------

// The memory a map page takes with its place in the table, and a memory
// cache's copy with its own.
constexpr uint64_t kPageCharge = sizeof(fcache_map_page) + 64;
constexpr uint64_t kCopyExtra = 64;

// Map entry j: a copy's file offset, 0 for none.
uint64_t entry_of(const libfcache_t* c, uint64_t j) {
    const auto it = c->pages.find(j / FCACHE_MAP_PAGE);
    return it == c->pages.end() ? 0 : it->second->e[j % FCACHE_MAP_PAGE];
}

int no_memory(pl_err_t* errp) { return RECORD(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY)); }

// The map page of block j, made (all entries 0, charged) when the map has
// none yet. NULL with errp filled.
fcache_map_page* page_for(libfcache_t* c, uint64_t j) {
    const uint64_t pg = j / FCACHE_MAP_PAGE;
    if (const auto it = c->pages.find(pg); it != c->pages.end()) return it->second.get();
    if (mem_charge_take(&c->mem, kPageCharge, c->errp) < 0) return nullptr;
    try {
        auto page = std::make_unique<fcache_map_page>();
        fcache_map_page* got = page.get();
        c->pages.emplace(pg, std::move(page));
        return got;
    } catch (const std::bad_alloc&) {
        mem_charge_give(&c->mem, kPageCharge);
        no_memory(c->errp);
        return nullptr;
    }
}

// Entries of the map read at once while an open checks it.
constexpr uint64_t kScanEntries = 1 << 16;

// [from, to) of the file's map region (entry boundaries) that may hold
// entries other than 0, from at on: its holes (never written, as the map
// of a new file is) read as zeros and are skipped. false when nothing is
// left.
bool next_map_data(int fd, uint64_t at, uint64_t map_end, uint64_t* from, uint64_t* to) {
    auto entry_floor = [](uint64_t off) { return FCACHE_HEAD_SIZE + (off - FCACHE_HEAD_SIZE) / 8 * 8; };
    const off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) return false;
    *from = data < 0 || static_cast<uint64_t>(data) <= at ? at : entry_floor(static_cast<uint64_t>(data));
    if (*from >= map_end) return false;
    const off_t hole = data < 0 ? -1 : lseek(fd, static_cast<off_t>(*from), SEEK_HOLE);
    *to = hole < 0 || static_cast<uint64_t>(hole) >= map_end
              ? map_end
              : std::max(*from + 8, entry_floor(static_cast<uint64_t>(hole) + 7));
    return true;
}

// The map of an existing file, checked whole (every entry 0 or a whole
// copy after the map inside the file); only the pages that hold a copy
// are kept.
int read_map(libfcache_t* c) {
    const uint64_t bs = c->head.block_size;
    const uint64_t map_end = FCACHE_HEAD_SIZE + 8 * c->count;
    const uint64_t file_size = c->file_end;
    if (map_end > file_size) return RECORD(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head_2", c->shown);
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[8 * kScanEntries]);
    if (!raw) return no_memory(c->errp);
    const int fd = os_file_fd(c->file);
    uint64_t from = 0, to = 0;
    for (uint64_t at = FCACHE_HEAD_SIZE; at < map_end && next_map_data(fd, at, map_end, &from, &to); at = to) {
        for (uint64_t off = from; off < to;) {
            const uint64_t want = std::min(to - off, 8 * kScanEntries);
            const int64_t n = os_file_pread(c->file, raw.get(), want, off);
            if (n < 0) return record_errno(c->errp, "read", c->shown);
            if (static_cast<uint64_t>(n) != want)
                return RECORD(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head_2", c->shown);
            const uint64_t first = (off - FCACHE_HEAD_SIZE) / 8;
            for (uint64_t i = 0; i < want / 8; ++i) {
                const uint64_t e = get_n(raw.get() + 8 * i, 8, c->swapped);
                if (e == 0) continue;
                const uint64_t j = first + i;
                if (e < map_end || (e - map_end) % bs != 0 || e > file_size || file_size - e < bs)
                    return RECORD(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid map entry %" PRIu64, c->shown, j);
                fcache_map_page* page = page_for(c, j);
                if (!page) return -1;
                page->e[j % FCACHE_MAP_PAGE] = e;
            }
            off += want;
        }
    }
    c->file_end = map_end + (file_size - map_end + bs - 1) / bs * bs;
    return 0;
}

// ---- transfers ----------------------------------------------------------------------

int check_range(libfcache_t* c, uint64_t off, size_t len, const char* func) {
    const uint64_t ss = c->head.sector_size;
    const uint64_t end = c->count * c->head.block_size;
    if (off % ss == 0 && len % ss == 0 && off <= end && len <= end - off) return 0;
    pl_err_set(c->errp, __FILE__, __LINE__, func, VERR_INVALID_PARAMETER, "offset=%" PRIu64 " len=%zu: %s", off, len,
               verr2str(VERR_INVALID_PARAMETER));
    return -1;
}

// len device bytes at off into dst; what lies past the device's end reads
// as zeros. 0, or -1 with the device's error.
int read_dev(libfcache_t* c, uint64_t off, uint8_t* dst, uint64_t len) {
    const uint64_t avail = off >= c->head.size ? 0 : std::min(len, c->head.size - off);
    for (uint64_t done = 0; done < avail;) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(avail - done, 1u << 30));
        const int n = bd_pread(c->dev, dst + done, want, off + done);
        done += want;
        if (n != static_cast<int>(want)) {
            bd_get_error(c->dev, c->errp);
            if (n >= 0 || c->errp->eno == 0)
                return RECORD(c->errp, VERR_DEV_IO_ERROR, "short device read at %" PRIu64, off + done - want);
            return -1;
        }
    }
    memset(dst + avail, 0, len - avail);
    return 0;
}

// Bytes [p, p + m) of block j's copy into out: the written data where it
// covers them (data holds the bytes [in_off, in_off + n) of the block),
// the device's bytes elsewhere.
int assemble(libfcache_t* c, uint64_t j, uint64_t p, uint64_t m, uint64_t in_off, uint64_t n, const uint8_t* data,
             uint8_t* out) {
    const uint64_t start = j * c->head.block_size;
    const uint64_t a = std::max(p, in_off), b = std::min(p + m, in_off + n);
    if (a >= b) return read_dev(c, start + p, out, m);
    memcpy(out + (a - p), data + (a - in_off), b - a);
    if (a > p && read_dev(c, start + p, out, a - p) != 0) return -1;
    return b < p + m ? read_dev(c, start + b, out + (b - p), p + m - b) : 0;
}

int disk_full(libfcache_t* c, const char* what) {
    log2_at(LOG_ERR | LOG_ERRNO, "%s error: ", what);
    return RECORD(c->errp, VERR_DISK_FULL, "[%s] %s", c->shown, verr2str(VERR_DISK_FULL));
}

int write_entry(libfcache_t* c, fcache_map_page* page, uint64_t j, uint64_t value) {
    uint8_t e[8];
    put_n(e, 8, c->swapped, value);
    if (os_file_pwrit(c->file, e, 8, FCACHE_HEAD_SIZE + 8 * j) != 8) return disk_full(c, "pwrit");
    page->e[j % FCACHE_MAP_PAGE] = value;
    return 0;
}

// The first write of a new file: header and an empty map.
int store_head(libfcache_t* c) {
    uint8_t raw[FCACHE_HEAD_SIZE];
    fcache_head_encode(c->head, raw);
    if (os_file_pwrit(c->file, raw, sizeof raw, 0) != static_cast<int64_t>(sizeof raw)) return disk_full(c, "pwrit");
    const uint64_t map_end = FCACHE_HEAD_SIZE + 8 * c->count;
    if (!os_file_ftruncate(c->file, map_end)) return disk_full(c, "ftruncate");
    c->file_end = map_end;
    c->is_new = 0;
    return 0;
}

// A memory cache's copy of block j with the written part in it, within
// FCACHE_MEMORY_MAX and charged.
int make_memory_copy(libfcache_t* c, uint64_t j, uint64_t in_off, uint64_t n, const uint8_t* data) {
    const uint64_t bs = c->head.block_size;
    if ((static_cast<uint64_t>(c->blocks.size()) + 1) * bs > FCACHE_MEMORY_MAX)
        return RECORD(c->errp, VERR_NO_MEMORY, "a write cache in memory holds at most %llu MiB",
                      mem_mib_down(FCACHE_MEMORY_MAX));
    if (mem_charge_take(&c->mem, bs + kCopyExtra, c->errp) < 0) return -1;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[bs]);
    if (!block) {
        log_error("malloc %d failed\n", static_cast<int>(bs));
        no_memory(c->errp);
    } else if (assemble(c, j, 0, bs, in_off, n, data, block.get()) == 0) {
        try {
            c->blocks.emplace(j, std::move(block));
            return 0;
        } catch (const std::bad_alloc&) {
            no_memory(c->errp);
        }
    }
    mem_charge_give(&c->mem, bs + kCopyExtra);
    return -1;
}

// The copy of block j made with the written part (in_off, n, data) in it.
int make_copy(libfcache_t* c, uint64_t j, uint64_t in_off, uint64_t n, const uint8_t* data) {
    const uint64_t bs = c->head.block_size;
    if (c->memory) return make_memory_copy(c, j, in_off, n, data);
    // The map page first: nothing is written for a copy the map could not
    // hold.
    fcache_map_page* page = page_for(c, j);
    if (!page) return -1;
    const uint64_t at = c->file_end;
    for (uint64_t p = 0; p < bs; p += c->buf_size) {
        const uint64_t m = std::min<uint64_t>(c->buf_size, bs - p);
        if (assemble(c, j, p, m, in_off, n, data, c->buf.get()) != 0) return -1;
        c->file_end = at + bs;  // the slot is taken once the file grows into it
        if (os_file_pwrit(c->file, c->buf.get(), m, at + p) != static_cast<int64_t>(m)) return disk_full(c, "pwrit");
    }
    return write_entry(c, page, j, at);
}

}  // namespace

// ---- header ---------------------------------------------------------------------------------

void fcache_head_encode(const libfcache_head& h, uint8_t out[FCACHE_HEAD_SIZE]) {
    const bool big = is_big(h);
    memcpy(out, h.magic, 4);
    put_n(out + 4, 2, big, h.major);
    put_n(out + 6, 2, big, h.minor);
    put_n(out + 8, 4, big, h.sector_size);
    put_n(out + 12, 4, big, h.block_size);
    put_n(out + 16, 8, big, h.size);
}

int fcache_head_decode(const uint8_t* p, size_t n, libfcache_head* h, int* swapped) {
    if (n < FCACHE_HEAD_SIZE) return VERR_INVALID_FILE_HEAD;
    const bool big = memcmp(p, kMagicBig, 4) == 0;
    if (!big && memcmp(p, kMagicLittle, 4) != 0) return VERR_INVALID_MAGIC;
    head_cur c = {p + 4, n - 4, big, false};
    memcpy(h->magic, p, 4);
    h->major = static_cast<uint16_t>(take(&c, 2));
    h->minor = static_cast<uint16_t>(take(&c, 2));
    h->sector_size = static_cast<uint32_t>(take(&c, 4));
    h->block_size = static_cast<uint32_t>(take(&c, 4));
    h->size = take(&c, 8);
    if (c.short_read || !valid_sector(h->sector_size) || h->block_size == 0 || h->block_size % h->sector_size != 0)
        return VERR_INVALID_FILE_HEAD;
    *swapped = big ? 1 : 0;
    return 0;
}

// ---- operations -------------------------------------------------------------------------------

libfcache_t* libfcache_open(const libfcache_open_args* a) {
    fcache_ptr c(new (std::nothrow) libfcache_t);
    if (!c) {
        RECORD(a->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    c->errp = a->errp;
    // A cache in memory grows the daemon by what is written (and read, with
    // the read cache): a caller's check judges it as memory.
    if (a->cache && strcmp(a->cache, "memory") == 0 &&
        bd_check_reach(a->check, nullptr, BD_REACH_MEMORY, a->path, a->flags, a->errp) != 0)
        return nullptr;
    c->read_only = !(a->flags & (WO | RW));
    const os_file_flag_t dev_flags = (a->flags & ~os_file_flag_t{0x3F}) | RO;
    text_buf url(PL_URL_MAX);
    if (underlying_url(a, url.data()) != 0) return nullptr;
    c->dev = bd_open3s(url.data(), dev_flags, a->stop, a->check, a->errp);
    if (!c->dev) {
        log_error("bd_open2s url=%s oflag=0x%x error: %s\n", shown_url(url.data()).c_str(), dev_flags,
                  pl_err_msg(a->errp));
        explain_no_password(a);
        return nullptr;
    }
    bd_dev_info info = {};
    if (bd_get_dev_info(c->dev, &info) != 0) {
        bd_get_error(c->dev, a->errp);
        return nullptr;
    }
    const char* cache = a->cache ? a->cache : "";
    log_debug("cache_file=[%s]\n", shown_url(cache).c_str());
    c->memory = strcmp(cache, "memory") == 0;
    snprintf(c->shown, sizeof c->shown, "%s", c->memory ? "memory" : shown_url(cache).c_str());
    if (!c->memory) {
        std::string path;
        if (cache_path(a, &path) != 0) return nullptr;
        snprintf(c->shown, sizeof c->shown, "%s", shown_url(path.c_str()).c_str());
        if (!a->desc_path) write_beside(a, path);
        if (open_cache_file(c.get(), a, path) != 0) return nullptr;
    }
    if (!c->file) c->is_new = 1;
    if (c->is_new) {
        new_head(c.get(), info.sector_size, info.size);
    } else if (read_head(c.get(), info.size) != 0) {
        return nullptr;
    }
    c->read_limit = a->read_limit;
    c->read_cache = c->read_only ? 0 : static_cast<uint8_t>(a->read_cache != 0);
    const uint64_t bs = c->head.block_size;
    c->count = c->head.size / bs + (c->head.size % bs ? 1 : 0);
    if (!c->is_new && c->count > (c->file_end - FCACHE_HEAD_SIZE) / 8) {
        RECORD(a->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head_2", c->shown);
        return nullptr;
    }
    c->mem = bd_mem_charge(a->check);
    if (!c->is_new && read_map(c.get()) != 0) return nullptr;
    if (c->file && !c->read_only) {
        c->buf_size = std::min<uint32_t>(c->head.block_size, kPiece);
        c->buf.reset(new (std::nothrow) uint8_t[c->buf_size]);
        if (!c->buf) {
            RECORD(a->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            return nullptr;
        }
    }
    log_debug("cache_read=%d block_size=%d\n", c->read_cache, static_cast<int>(c->head.block_size));
    return c.release();
}

int libfcache_close(libfcache_t* c) {
    if (!c) return 0;
    log_verb("==>\n");
    int rc = 0;
    if (c->dev && bd_close(c->dev) != 0) rc = -1;
    drop_writer(c);
    if (c->file && os_file_close(c->file) != 1) rc = -1;
    c->pages.clear();
    c->blocks.clear();
    mem_charge_give_all(&c->mem);
    delete c;
    return rc;
}

uint64_t libfcache_get_size(const libfcache_t* c) { return c->head.size; }

int libfcache_get_sector_size(const libfcache_t* c) { return static_cast<int>(c->head.sector_size); }

int64_t libfcache_pwrite(libfcache_t* c, const void* buf, size_t len, uint64_t off) {
    if (c->read_only || (!c->memory && !c->file))
        return RECORD(c->errp, VERR_WRITE_PROTECT, "[%s] is open read-only", c->shown);
    if (check_range(c, off, len, "libfcache_pwrite") != 0) return -1;
    if (c->is_new && c->file && len && store_head(c) != 0) return -1;
    const uint64_t bs = c->head.block_size;
    const auto* data = static_cast<const uint8_t*>(buf);
    for (uint64_t pos = off, left = len; left;) {
        const uint64_t j = pos / bs, in_off = pos % bs;
        const uint64_t n = std::min(bs - in_off, left);
        const auto copy = c->memory ? c->blocks.find(j) : c->blocks.end();
        const uint64_t at = c->memory ? 0 : entry_of(c, j);
        if (c->memory ? copy == c->blocks.end() : at == 0) {
            if (make_copy(c, j, in_off, n, data) != 0) return -1;
        } else if (c->memory) {
            memcpy(copy->second.get() + in_off, data, n);
        } else if (os_file_pwrit(c->file, data, n, at + in_off) != static_cast<int64_t>(n)) {
            return disk_full(c, "pwrit");
        }
        data += n;
        pos += n;
        left -= n;
    }
    return static_cast<int64_t>(len);
}

int64_t libfcache_pread(libfcache_t* c, void* buf, size_t len, uint64_t off) {
    if (check_range(c, off, len, "libfcache_pread") != 0) return -1;
    const uint64_t bs = c->head.block_size;
    auto* out = static_cast<uint8_t*>(buf);
    for (uint64_t pos = off, left = len; left;) {
        const uint64_t j = pos / bs, in_off = pos % bs;
        const uint64_t n = std::min(bs - in_off, left);
        const auto copy = c->memory ? c->blocks.find(j) : c->blocks.end();
        const uint64_t at = c->memory || !c->file ? 0 : entry_of(c, j);
        if (copy != c->blocks.end()) {
            memcpy(out, copy->second.get() + in_off, n);
        } else if (at) {
            const int64_t r = os_file_pread(c->file, out, n, at + in_off);
            if (r != static_cast<int64_t>(n)) {
                log2_at(LOG_ERR | LOG_ERRNO, "pread offset=%llilen=%d rlen=%d  error: ",
                        static_cast<long long>(at + in_off), static_cast<int>(n), static_cast<int>(r));
                return RECORD(c->errp, VERR_DEV_NO_DEVICE, "[%s] %s", c->shown, verr2str(VERR_DEV_NO_DEVICE));
            }
        } else {
            if (read_dev(c, pos, out, n) != 0) return -1;
            if (c->read_cache && (!c->read_limit || c->read_cached < c->read_limit)) {
                if (libfcache_pwrite(c, out, n, pos) == static_cast<int64_t>(n))
                    c->read_cached += n;
                else
                    log_error("caching the read at %" PRIu64 " failed: %s\n", pos, pl_err_msg(c->errp));
            }
        }
        out += n;
        pos += n;
        left -= n;
    }
    return static_cast<int64_t>(len);
}

int libfcache_sync(libfcache_t* c) {
    if (!c->file) return 0;
    if (os_file_fsync_status(c->file) == 0) return 0;
    return record_errno(c->errp, "fsync", c->shown);
}
