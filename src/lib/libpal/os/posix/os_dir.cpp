/*
 * Reads directories entry by entry, walks trees through a visitor callback and removes whole
 * trees. A listing is opened once in os_opendir_imp, and os_readdir then reaches its entries
 * through that descriptor, reusing a single entry record, so a caller copies what it needs before
 * the next read. The sorted walk collects each directory into kept entries, sorts them, visits
 * them and queues the subdirectories; the plain walk visits entries as they come and uses a stack.
 * Tree removal works on relative paths below one root descriptor, first emptying directories of
 * files and then removing them children first. Failures are reported through errno, which is why
 * many exits save it around cleanup calls.
 */
#include "libpal/os/posix/os_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/queue.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_stack.h"
#include "libpal/string/str_vector.h"
#include "libpal/vfile/mfile_hash.h"

#define LOG_TAG "pal"
#include "liblog/liblog.h"

namespace {

// Capacity of the path buffers, terminator included: the length checks refuse a text of exactly
// this many characters.
constexpr size_t kPathMax = PL_PATH_MAX;

bool is_dot(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

// dir joined with name into out (kPathMax bytes); false when it does not
// fit. An empty dir gives name alone.
bool join(const char* dir, const char* name, char* out) {
    if (!*dir) {
        if (strlen(name) >= kPathMax) return false;
        strcpy(out, name);
        return true;
    }
    // The sum counts the separator, and the >= leaves room for the terminator: "ab" and "c" need 2
    // + 1 + 1 = 4 characters plus the closing NUL.
    const size_t dl = strlen(dir);
    if (dl + 1 + strlen(name) >= kPathMax) return false;
    path_join2(out, kPathMax, dir, name);
    return *out != '\0';
}

// The target of the link at path into out (OS_DIRENT_LINK_MAX bytes); with
// abs a relative target is joined to dir. out stays empty when the link
// cannot be read (or the joined target does not fit).
void read_link(const char* path, const char* dir, bool abs, char* out) {
    char target[OS_DIRENT_LINK_MAX];
    // readlink does not terminate what it writes, so one byte is held back for the NUL set below.
    // A longer target arrives cut to the buffer.
    const ssize_t n = readlink(path, target, sizeof target - 1);
    out[0] = '\0';
    if (n < 0) return;
    target[n] = '\0';
    if (abs && target[0] != '/') {
        char joined[kPathMax];
        if (join(dir, target, joined)) str_safecopy_trunc(out, OS_DIRENT_LINK_MAX, joined);
        return;
    }
    memcpy(out, target, static_cast<size_t>(n) + 1);
}

// The directory part of path (up to and including the last "/").
std::string dir_of(const char* path) {
    // The slash is kept: "/a/b" gives "/a/" and "b" gives an empty string, which join treats as no
    // directory at all.
    const char* slash = strrchr(path, '/');
    return slash ? std::string(path, static_cast<size_t>(slash - path) + 1) : std::string();
}

void mark_subdir(const char* path, uint32_t* type) {
    // Three-way answer: negative is a failure that is only logged, 1 sets the flag, and anything
    // else leaves the type as it was. An unreadable subdirectory therefore does not fail the
    // listing.
    const int r = os_dir_is_has_subdir(path);
    if (r < 0)
        log2_at(LOG_DBG | LOG_ERRNO, "os_dir_is_has_subdir [%s] err: ", path);
    else if (r == 1)
        *type |= PL_FTYPE_F_HAS_SUBDIR;
}

// Prepares an entry record for reuse. The attribute text is the one heap-owned member here, so it
// has to be freed before the record is overwritten.
void clear_texts(os_dirent_t* e) {
    os_free(e->xattr);
    e->xattr = nullptr;
    e->link[0] = '\0';
    e->hash[0] = '\0';
}

// The attribute text of the entry at path (the name itself, a link not
// followed): one line "%s\tX\t%lld" per attribute (name, value size), with
// OS_DIR_HASH a tab and the value's hash text, then "\n". The entry's
// previous text (NULL or owned) is released. 0, or -1 when the attribute
// names cannot be listed.
int xattr_text(const char* path, uint32_t flags, mfile_hash_t* ctx, os_dirent_t* ent) {
    os_free(ent->xattr);
    ent->xattr = nullptr;
    // First call asks only for the size, the second fetches the names. If the list grows in
    // between, the second call fails and so does the function; if it shrinks, got bounds the loop.
    const int64_t size = os_llistxattr(path, nullptr, 0);
    if (size < 0) return -1;
    if (size == 0) return 0;
    std::vector<char> list(static_cast<size_t>(size) + 1, '\0');
    const int64_t got = os_llistxattr(path, list.data(), static_cast<size_t>(size));
    if (got < 0) return -1;

    std::string text;
    // The names lie one after another, each ended by a NUL. For "user.a" and "user.bc" got is 15:
    // the first has length 6 and moves i to 7, the second has length 7 and moves i to 15, which
    // ends the loop.
    for (size_t i = 0; i < static_cast<size_t>(got);) {
        const char* name = list.data() + i;
        const size_t len = strnlen(name, static_cast<size_t>(got) - i);
        i += len + 1;
        if (len == 0) continue;
        const int64_t vsize = os_lgetxattr(path, name, nullptr, 0);
        // An attribute that cannot be sized, for example because it was removed since the listing,
        // is left out without failing the rest.
        if (vsize < 0) continue;
        char line[512];
        str_sprintf_s2(line, sizeof line, "\t%s\t%lld", "X", static_cast<long long>(vsize));
        text.append(name, len);
        text += line;
        // The tab is written even when ctx is NULL or the hash text stays empty, so with
        // OS_DIR_HASH each line has the same number of columns.
        if (flags & OS_DIR_HASH) {
            char h[OS_DIRENT_HASH_MAX] = "";
            if (ctx) mfile_hash_xattr(ctx, path, name, vsize, h, sizeof h);
            text += '\t';
            text += h;
        }
        text += '\n';
    }
    if (text.empty()) return 0;
    ent->xattr = os_strndup(text.data(), text.size());
    return 0;
}

// The hash of a regular entry of a listing (OS_DIR_HASH): from the file the
// listing's directory holds under name now, opened without following a
// link, and only while it is the file whose status st was read.
void hash_entry(os_dir_t* d, const char* name, const struct stat& st, os_dirent_t* e) {
    if (!(d->flags & OS_DIR_HASH) || !d->hash || pl_ftype_code9(e->status.type) != PL_FTYPE_FILE) return;
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the status was
    // read; O_NOFOLLOW refuses a link put there. The device and inode comparison below catches any
    // other replacement.
    const int fd = openat(d->fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat now;
    if (fd < 0 || fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        const int eno = fd < 0 ? errno : ENOENT;  // not the entry that was read
        if (fd >= 0) close(fd);
        // A failure is stored in the hash text itself as "E=" and the mapped error number, so the
        // entry is still delivered and the listing goes on.
        str_sprintf_s2(e->hash, sizeof e->hash, "E=%d", os_verr_get(eno));
        return;
    }
    char opened[64];
    // The hash function takes a path, so it gets the one that leads to the already checked
    // descriptor; using the name again could reach a different file. The descriptor must stay open
    // until the hash is finished.
    snprintf(opened, sizeof opened, "/proc/self/fd/%d", fd);
    mfile_hash_file(d->hash, opened, static_cast<int64_t>(e->status.len), e->hash, sizeof e->hash);
    close(fd);
}

}  // namespace

// ---- listings -----------------------------------------------------------------------

os_dir_t* os_opendir_imp(const os_dir_opt_t* opt) {
    // Builds a listing from its options. A non-negative dir_fd says which directory to read, and
    // the path then serves only as text; otherwise the path is opened. The caller keeps ownership
    // of dir_fd and releases the result with os_closedir.
    if (!opt || !opt->path) {
        errno = EINVAL;
        return nullptr;
    }
    mfile_hash_t* hash = nullptr;
    if (opt->flags & OS_DIR_HASH) {
        hash = mfile_hash_init(opt->hash_algo, opt->hash_size);
        if (!hash) {
            errno = EINVAL;
            return nullptr;
        }
    }
    auto* d = static_cast<os_dir_t*>(os_malloc0(sizeof(os_dir_t)));
    if (!d) {
        mfile_hash_free(hash);
        errno = ENOMEM;
        return nullptr;
    }
    // The record starts zeroed, and 0 is a valid descriptor number. Without -1 here, an early
    // failure would make the cleanup close descriptor 0.
    d->fd = -1;
    d->hash = hash;

    // Undoes whatever has been set up so far and returns NULL. errno is saved first because the
    // close and free calls may change it, and the caller needs the original cause.
    auto fail = [d]() -> os_dir_t* {
        const int eno = errno;
        if (d->dir) closedir(d->dir);
        if (d->fd >= 0) close(d->fd);
        mfile_hash_free(d->hash);
        os_free(d->pattern);
        os_free(d->path);
        os_free(d);
        errno = eno;
        return nullptr;
    };

    char path[kPathMax];
    if (strlen(opt->path) >= kPathMax) {
        errno = ENAMETOOLONG;
        return fail();
    }
    strcpy(path, opt->path);
    struct stat lst;
    // For a directory given through a link, the stored path becomes the link's target, made
    // absolute or joined to the link's own directory. This affects only the text that os_dir_path
    // reports and that relative link targets are joined to; the open below still uses the given
    // path.
    if (opt->dir_fd < 0 && lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char target[OS_DIRENT_LINK_MAX];
        read_link(path, dir_of(path).c_str(), true, target);
        if (target[0]) strcpy(path, target);
    }

    // The directory is opened once; everything after reaches it and its
    // entries through that descriptor, never through the path again. A
    // given descriptor is opened anew: the listing reads from the start
    // with a position of its own.
    struct stat st;
    d->fd = opt->dir_fd >= 0 ? openat(opt->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : open(opt->path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d->fd < 0 || fstat(d->fd, &st) != 0) return fail();
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate goes
    // to the stream, while d->fd remains for openat and the /proc/self/fd paths; os_closedir
    // closes both.
    const int listed = fcntl(d->fd, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return fail();
    d->dir = fdopendir(listed);
    if (!d->dir) {
        close(listed);
        return fail();
    }

    if (opt->pattern && *opt->pattern && !(d->pattern = os_strdup(opt->pattern))) return fail();
    if (!(d->path = os_strdup(path))) return fail();
    // Kept so that os_readdir can recognise a subdirectory on another device as a mount point.
    d->root_dev = st.st_dev;
    d->flags = opt->flags;
    d->index = 0;
    return d;
}

os_dir_t* os_opendir(const char* path) { return os_opendir_pattern(path, nullptr, 0); }

os_dir_t* os_opendir_match(const char* path, const char* pattern) { return os_opendir_pattern(path, pattern, 0); }

os_dir_t* os_opendir_pattern(const char* path, const char* pattern, uint32_t flags) {
    const os_dir_opt_t opt{flags, path, pattern, nullptr, 0};
    return os_opendir_imp(&opt);
}

os_dir_t* os_opendir_hash(const char* path, const char* pattern, const char* algo, uint32_t hash_size,
                          uint32_t flags) {
    const os_dir_opt_t opt{flags, path, pattern, algo, hash_size};
    return os_opendir_imp(&opt);
}

// Returns the next entry that passes the pattern and the directory selection, or NULL with errno 0
// at the end and nonzero on failure. The entry belongs to the listing and is valid until the next
// os_readdir or os_closedir. "." and ".." are not dropped here; the walks skip them themselves.
os_dirent_t* os_readdir(os_dir_t* d) {
    if (!d || !d->dir) {
        errno = EINVAL;
        return nullptr;
    }
    os_dirent_t* e = &d->ent;
    clear_texts(e);
    for (;;) {
        errno = 0;  // also clears what a dropped entry left, so errno at the end tells end from failure
        const struct dirent* de = readdir(d->dir);
        if (!de) return nullptr;
        // Counted before the pattern and selection tests, so the position covers entries the
        // caller never sees. os_seekdir depends on this, since it skips with plain readdir calls.
        ++d->index;
        if (d->pattern && !pl_glob_match_list(de->d_name, d->pattern)) continue;

        // Wipes the old pointer along with the rest, which leaks nothing only because clear_texts
        // has already released the attribute text.
        memset(e, 0, sizeof *e);
        str_safecopy(e->name, sizeof e->name, de->d_name);
        char full[kPathMax];  // the entry reached through the listing's descriptor
        if (snprintf(full, sizeof full, "/proc/self/fd/%d/%s", d->fd, de->d_name) >= static_cast<int>(sizeof full))
            return e;
        struct stat st;
        // An entry that vanished or cannot be examined is still returned, with its name and a
        // zeroed status, and without passing the directory selection.
        if (lstat(full, &st) != 0) return e;

        uint32_t type = os_stat_type(st.st_mode);
        if (S_ISLNK(st.st_mode)) {
            read_link(full, d->path, (d->flags & OS_DIR_ABS_LINK) != 0, e->link);
            struct stat target;
            // A link that resolves takes the type of its target, and a dangling one keeps its own
            // type. The other status figures still describe the link, because they are filled from
            // the lstat result.
            if (stat(full, &target) == 0) type = os_stat_type(target.st_mode);
            type |= PL_FTYPE_F_LINK;
        }

        // Each flag filters only when it stands alone. With both set, select equals neither
        // constant and nothing is dropped.
        const uint32_t select = d->flags & (OS_DIR_NO_DIR | OS_DIR_DIR_ONLY);
        const bool is_dir = pl_ftype_code8(type) == PL_FTYPE_DIR;
        if ((select == OS_DIR_NO_DIR && is_dir) || (select == OS_DIR_DIR_ONLY && !is_dir)) {
            clear_texts(e);
            continue;
        }

        if (S_ISDIR(st.st_mode)) {
            // A directory on a different device than the listed one is a mount point; it is marked
            // with the link flag and the link text ".".
            if ((d->flags & OS_DIR_MOUNT) && st.st_dev != d->root_dev) {
                type |= PL_FTYPE_F_LINK;
                str_safecopy(e->link, sizeof e->link, ".");
            }
            if (d->flags & OS_DIR_SUBDIR) mark_subdir(full, &type);
        } else if (static_cast<uint64_t>(st.st_blocks) * 512u < static_cast<uint64_t>(st.st_size)) {
            type |= PL_FTYPE_F_SPARSE;
        }

        pl_stat_from_os(&st, &e->status);
        // Has to come after pl_stat_from_os, so that the type worked out above, with its link and
        // sparse flags, is the one that remains. hash_entry then reads both type and length from
        // this status.
        e->status.type = type;
        if (d->flags & (OS_DIR_XATTR | OS_DIR_HASH)) {
            hash_entry(d, de->d_name, st, e);
            xattr_text(full, d->flags, d->hash, e);
        }
        return e;
    }
}

uint64_t os_telldir(const os_dir_t* d) { return d ? d->index : 0; }

// Moves to a position obtained from os_telldir. A directory stream cannot jump to a count, so
// going forward from 3 to 7 reads and discards 4 entries, while going back from 7 to 3 rewinds and
// discards 3.
int os_seekdir(os_dir_t* d, uint64_t index) {
    if (!d || !d->dir) {
        errno = EINVAL;
        return -1;
    }
    errno = 0;
    if (index == d->index) return 0;
    uint64_t skip;
    if (index > d->index) {
        skip = index - d->index;
    } else {
        rewinddir(d->dir);
        skip = index;
    }
    while (skip > 0 && readdir(d->dir)) --skip;
    d->index = index;
    return 0;
}

int os_closedir(os_dir_t* d) {
    if (!d) {
        errno = EINVAL;
        return -1;
    }
    // The current entry's attribute text is owned by the listing, so an entry returned earlier
    // must not be used after this call.
    os_free(d->ent.xattr);
    if (d->fd >= 0) close(d->fd);
    if (d->dir) closedir(d->dir);
    mfile_hash_free(d->hash);
    os_free(d->pattern);
    os_free(d->path);
    os_free(d);
    return 0;
}

const char* os_dir_path(const os_dir_t* d) { return d ? d->path : nullptr; }

// Replaces only the text of the path; the listing keeps reading the directory it has open. Later
// relative link targets are joined to the new text when OS_DIR_ABS_LINK is set. The copy is made
// before the old text is freed, so a failure leaves the listing unchanged.
int os_dir_set_path(os_dir_t* d, const char* path) {
    char* copy = d && path ? os_strdup(path) : nullptr;
    if (!copy) {
        errno = d && path ? ENOMEM : EINVAL;
        return -1;
    }
    os_free(d->path);
    d->path = copy;
    return 0;
}

// Fills the hash and attribute text of an entry the caller already holds. ent->status must be set
// beforehand, because its type decides whether the file is hashed and its length is passed on;
// ent->xattr must be NULL or an owned text, since it is freed.
int os_dirent_xattr_text(const char* path, uint32_t flags, mfile_hash_t* ctx, os_dirent_t* ent) {
    if (!path || !ent) {
        errno = EINVAL;
        return -1;
    }
    if ((flags & OS_DIR_HASH) && ctx && pl_ftype_code9(ent->status.type) == PL_FTYPE_FILE)
        mfile_hash_file(ctx, path, static_cast<int64_t>(ent->status.len), ent->hash, sizeof ent->hash);
    return xattr_text(path, flags, ctx, ent);
}

// Fills an entry for a single path without opening a listing. ent->xattr is not touched, so
// whatever it held remains the caller's responsibility.
int os_ldirent(const char* path, uint32_t flags, os_dirent_t* ent) {
    if (!path || !ent) {
        errno = EINVAL;
        return -1;
    }
    ent->link[0] = '\0';
    ent->hash[0] = '\0';
    ent->name[0] = '\0';
    char p[kPathMax];
    if (str_safecopy(p, sizeof p, path) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // With a trailing slash, lstat would follow a link to a directory and describe the target
    // instead of the link; the last component would also be empty.
    path_del_sep_tail(p);
    if (os_lstat(p, &ent->status) != 0) return -1;
    str_safecopy(ent->name, sizeof ent->name, path_get_name(static_cast<const char*>(p)));
    if (ent->status.type & PL_FTYPE_F_LINK)
        read_link(p, dir_of(p).c_str(), (flags & OS_DIR_ABS_LINK) != 0, ent->link);
    if (pl_ftype_code9(ent->status.type) == PL_FTYPE_DIR && (flags & OS_DIR_SUBDIR))
        mark_subdir(p, &ent->status.type);
    return 0;
}

// Age is judged by the sorted order of the names, not by timestamps, so this suits files whose
// names sort by creation, such as numbered or dated ones. Names that do not match the pattern are
// neither counted nor removed.
int os_dir_keep_newest(const char* dir, const char* pattern, int count) {
    if (!dir || count < 0) {
        errno = EINVAL;
        return -1;
    }
    os_dir_t* d = os_opendir_match(dir, pattern);
    if (!d) return -1;
    str_vector_t names;
    // The vector needs its own copies of the names, because os_readdir overwrites the single entry
    // record at each call.
    str_vector_init(&names, PL_MODE_COPY_KEY);
    while (const os_dirent_t* e = os_readdir(d))
        if (pl_ftype_code8(e->status.type) == PL_FTYPE_FILE) str_vector_push_back(&names, e->name);
    os_closedir(d);

    if (names.count > static_cast<uint32_t>(count)) {
        str_vector_sort(&names);
        // The front of the sorted list goes: with 5 names and a count of 2, drop is 3 and items 0
        // to 2 are removed. The enclosing test keeps this unsigned subtraction from wrapping.
        const uint32_t drop = names.count - static_cast<uint32_t>(count);
        for (uint32_t i = 0; i < drop; ++i) {
            char full[kPathMax];
            if (join(dir, names.items[i], full)) os_remove(full);
        }
    }
    str_vector_destroy(&names);
    return 0;
}

// ---- walks ----------------------------------------------------------------------------

namespace {

// One entry of a directory kept for the sorted walk, compact: the texts at
// their own length.
struct KeptEntry {
    pl_stat_t status;
    char* xattr;  // owned
    std::string link;
    std::string name;
    std::string hash;
};

void keep(std::vector<KeptEntry>* v, os_dirent_t* e) {
    // The pointer is cleared only after push_back has succeeded. If push_back throws, the entry
    // still owns the text and closing the listing frees it.
    v->push_back(KeptEntry{e->status, e->xattr, e->link, e->name, e->hash});
    e->xattr = nullptr;  // the kept copy owns it now
}

// Visits one kept entry through a full entry record; releases its
// attribute text afterwards.
int visit_kept(KeptEntry* k, os_dirent_t* rec, const char* dir, os_dir_visit_fn visitor, void* user) {
    // rec only borrows the attribute text. If the visitor throws, the kept entry still owns it and
    // walk_hold releases it; rec itself is freed without touching its xattr. A visitor must copy
    // anything it wants to keep.
    rec->status = k->status;
    rec->xattr = k->xattr;
    str_safecopy_trunc(rec->link, sizeof rec->link, k->link.c_str());
    str_safecopy_trunc(rec->name, sizeof rec->name, k->name.c_str());
    str_safecopy_trunc(rec->hash, sizeof rec->hash, k->hash.c_str());
    const int r = visitor(dir, OS_DIR_EV_ENTRY, 0, rec, user);
    os_free(k->xattr);
    k->xattr = nullptr;
    rec->xattr = nullptr;
    return r;
}

// KeptEntry has no destructor for its raw pointer, so clearing the vector alone would leak the
// texts. Entries already visited hold NULL here.
void release_kept(std::vector<KeptEntry>* v) {
    for (KeptEntry& k : *v) os_free(k.xattr);
    v->clear();
}

void free_queued_path(void*, void* item) { os_free(item); }

// One directory of a sorted walk opened as a listing: by its path, or
// below the walk's root descriptor. NULL with errno.
os_dir_t* open_walked(int root_fd, const char* root, const char* path, uint32_t flags, const char* algo,
                      uint32_t hash_size) {
    if (root_fd < 0) return os_opendir_hash(path, nullptr, algo, hash_size, flags);
    const int fd = os_openat_dir_below(root_fd, root, path);
    if (fd < 0) return nullptr;
    os_dir_opt_t opt{flags, path, nullptr, algo, hash_size};
    opt.dir_fd = fd;
    os_dir_t* d = os_opendir_imp(&opt);
    // os_opendir_imp opens the directory anew, so this descriptor is closed on success and failure
    // alike, with errno carried across the close.
    const int eno = errno;
    close(fd);
    errno = eno;
    return d;
}

int sorted_walk(int root_fd, const char* root, uint32_t flags, const char* algo, uint32_t hash_size,
                os_dir_visit_fn visitor, void* user, const int* stop);

}  // namespace

int os_lsdir_iterative_sort(const char* root, uint32_t flags, const char* algo, uint32_t hash_size,
                            os_dir_visit_fn visitor, void* user) {
    return sorted_walk(-1, root, flags, algo, hash_size, visitor, user, nullptr);
}

int os_lsdir_iterative_sort_stop(const char* root, uint32_t flags, const char* algo, uint32_t hash_size,
                                 os_dir_visit_fn visitor, void* user, const int* stop) {
    return sorted_walk(-1, root, flags, algo, hash_size, visitor, user, stop);
}

int os_lsdir_iterative_sort_at(int root_fd, const char* root, uint32_t flags, const char* algo, uint32_t hash_size,
                               os_dir_visit_fn visitor, void* user, const int* stop) {
    // A negative descriptor tells sorted_walk to open by path, so it is turned away here;
    // otherwise the walk would run without being held below the root descriptor.
    if (root_fd < 0) return 0;
    return sorted_walk(root_fd, root, flags, algo, hash_size, visitor, user, stop);
}

namespace {

// What a sorted walk holds, given back on every way out: a visitor's
// std::bad_alloc (or a sort's or a kept entry's) passes through the walk
// with the open listing, the queue of paths and the kept attribute texts
// closed and freed.
struct walk_hold {
    queue_t* q = nullptr;
    os_dirent_t* rec = nullptr;
    os_dir_t* d = nullptr;
    char* path = nullptr;
    std::vector<KeptEntry> dirs;
    std::vector<KeptEntry> others;

    walk_hold() = default;
    walk_hold(const walk_hold&) = delete;
    walk_hold& operator=(const walk_hold&) = delete;
    ~walk_hold() {
        end_dir();
        release_kept(&dirs);
        release_kept(&others);
        os_free(rec);
        if (q) queue_close(q);
    }
    // The directory just walked closed and its path freed.
    void end_dir() {
        // Clearing both members makes a second call harmless, which matters because the destructor
        // calls this again after the loop already has.
        if (d) os_closedir(d);
        d = nullptr;
        os_free(path);
        path = nullptr;
    }
};

// Walks the tree one directory at a time: ENTER, its directories by name, its other entries by
// name, LEAVE, and DONE once at the end. Subdirectories are queued, so their contents come only
// after the current directory is finished. Once stop is seen set, LEAVE and DONE are withheld and
// VERR_STOPPED is returned.
int sorted_walk(int root_fd, const char* root, uint32_t flags, const char* algo, uint32_t hash_size,
                os_dir_visit_fn visitor, void* user, const int* stop) {
    if (!root || !visitor) return 0;
    walk_hold h;
    queue_opt_t qo{};
    qo.free = free_queued_path;
    h.q = queue_create(&qo);
    if (!h.q) return 0;
    uint64_t dropped = 0;
    char* first = os_strdup(root);
    if (!first || queue_push(h.q, first) != 0) os_free(first);

    h.rec = static_cast<os_dirent_t*>(os_malloc0(sizeof(os_dirent_t)));
    if (!h.rec) return 0;
    // Compares bytes, not numbers or locale order: "B" comes before "a", and "a10" before "a2".
    auto by_name = [](const KeptEntry& a, const KeptEntry& b) { return strcmp(a.name.c_str(), b.name.c_str()) < 0; };
    auto stopped = [stop] { return stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0; };

    bool halted = false;
    while (!halted) {
        if (stopped()) {
            halted = true;
            break;
        }
        h.path = static_cast<char*>(queue_pop(h.q));
        if (!h.path) break;
        const char* path = h.path;
        h.d = open_walked(root_fd, root, path, flags, algo, hash_size);
        // The visitor is given the opened listing, or NULL, before the result is examined. Its own
        // calls may change errno, so the cause of a failed open is saved and put back.
        const int open_eno = errno;
        visitor(path, OS_DIR_EV_ENTER, 0, h.d, user);
        errno = open_eno;
        if (!h.d) {
            const int eno = errno;
            log2_at(LOG_ERR | LOG_ERRNO, "opendir [%s] eno=%u err: ", path, static_cast<unsigned>(eno));
            visitor(path, OS_DIR_EV_OPEN_ERR, os_verr_get(eno), nullptr, user);
            h.end_dir();
            continue;
        }
        release_kept(&h.dirs);
        release_kept(&h.others);
        while (!(halted = stopped())) {
            os_dirent_t* e = os_readdir(h.d);
            if (!e) break;
            if (is_dot(e->name)) continue;
            keep(pl_ftype_code9(e->status.type) == PL_FTYPE_DIR ? &h.dirs : &h.others, e);
        }
        // Must be read straight after the loop: os_readdir leaves 0 at the end of the directory
        // and an error on failure, and the sorting and visiting below could overwrite it. The
        // value is delivered with LEAVE.
        const int end = os_verr_get(errno);
        std::stable_sort(h.dirs.begin(), h.dirs.end(), by_name);
        std::stable_sort(h.others.begin(), h.others.end(), by_name);

        // halted is tested first, so a stop once seen remains in force even if the flag is cleared
        // later.
        for (size_t i = 0; i < h.dirs.size() && !halted && !(halted = stopped()); ++i) {
            KeptEntry& k = h.dirs[i];
            // OS_DIR_SKIP keeps the directory out of the queue, so nothing below it is visited.
            if (visit_kept(&k, h.rec, path, visitor, user) == OS_DIR_SKIP) continue;
            char sub[kPathMax];
            if (!join(path, k.name.c_str(), sub)) {
                log_warn("drop_long_dir=[%s/%s]", path, k.name.c_str());
                // Directories whose joined path is too long are counted, and the total goes to the
                // visitor with DONE as a pointer to this local, valid only during that call.
                ++dropped;
                continue;
            }
            char* copy = os_strdup(sub);
            if (!copy || queue_push(h.q, copy) != 0) os_free(copy);
        }
        for (size_t i = 0; i < h.others.size() && !halted && !(halted = stopped()); ++i)
            visit_kept(&h.others[i], h.rec, path, visitor, user);

        if (!halted) visitor(path, OS_DIR_EV_LEAVE, end, nullptr, user);
        h.end_dir();
    }
    if (!halted) visitor(nullptr, OS_DIR_EV_DONE, 0, &dropped, user);
    return halted ? VERR_STOPPED : 0;
}

}  // namespace

// Walks without sorting or a stop flag. Entries are visited in the order the system returns them,
// and the subdirectories are pushed meanwhile, so the one pushed last is walked next. A directory
// that cannot be opened gets ENTER and OPEN_ERR but no LEAVE.
int os_lsdir_iterative(const char* root, os_dir_visit_fn visitor, void* user) {
    if (!root || !visitor) return 0;
    str_stack_t stack;
    if (str_stack_init(&stack, PL_MODE_COPY_KEY) != 0) return 0;
    str_stack_push(&stack, root);
    while (char* path = str_stack_pop(&stack)) {
        visitor(path, OS_DIR_EV_ENTER, 0, nullptr, user);
        os_dir_t* d = os_opendir(path);
        if (!d) {
            visitor(path, OS_DIR_EV_OPEN_ERR, os_verr_get(errno), nullptr, user);
            os_free(path);
            continue;
        }
        while (os_dirent_t* e = os_readdir(d)) {
            if (is_dot(e->name)) continue;
            const int r = visitor(path, OS_DIR_EV_ENTRY, 0, e, user);
            if (r == OS_DIR_SKIP || pl_ftype_code9(e->status.type) != PL_FTYPE_DIR) continue;
            char sub[kPathMax];
            if (join(path, e->name, sub)) str_stack_push(&stack, sub);
        }
        const int end = os_verr_get(errno);
        visitor(path, OS_DIR_EV_LEAVE, end, nullptr, user);
        os_closedir(d);
        os_free(path);
    }
    str_stack_destroy(&stack);
    return 0;
}

// ---- tree removal -----------------------------------------------------------------------

int os_openat_dir_nofollow(int dir_fd, const char* rel) {
    if (dir_fd < 0 || !rel) {
        errno = EINVAL;
        return -1;
    }
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Working on a duplicate lets the loop close each level as it moves on without ever closing
    // the caller's descriptor.
    int cur = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (cur < 0) return -1;
    const char* p = rel;
    while (*p) {
        const char* slash = strchr(p, '/');
        const size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
        // Empty components are passed over, so "a//b" opens "a" and then "b", and a leading slash
        // does not leave dir_fd.
        if (len > 0) {
            const std::string comp(p, len);
            const int next = openat(cur, comp.c_str(), kFlags);
            const int eno = errno;
            close(cur);
            if (next < 0) {
                errno = eno;
                return -1;
            }
            cur = next;
        }
        p += len;
        if (*p == '/') ++p;
    }
    return cur;
}

// Turns a path that starts with the text of root into one relative to root_fd. Paths outside the
// root, or with a ".." component, fail with EXDEV.
int os_openat_dir_below(int root_fd, const char* root, const char* path) {
    if (!root || !path) {
        errno = EINVAL;
        return -1;
    }
    size_t n = strlen(root);
    while (n > 1 && root[n - 1] == '/') --n;
    if (n == 1 && root[0] == '/') n = 0;  // below "/": every absolute path
    // The character after the prefix must end the path or be a slash. With root "/srv/" n is 4:
    // "/srv/a" passes, while "/srvx" matches the four characters but is refused for its "x".
    if (strncmp(path, root, n) != 0 || (path[n] != '\0' && path[n] != '/')) {
        errno = EXDEV;
        return -1;
    }
    const char* rel = path + n;
    while (*rel == '/') ++rel;
    for (const char* p = rel; *p;) {  // ".." would climb out of the root
        const size_t len = strcspn(p, "/");
        if (len == 2 && p[0] == '.' && p[1] == '.') {
            errno = EXDEV;
            return -1;
        }
        p += len;
        while (*p == '/') ++p;
    }
    return os_openat_dir_nofollow(root_fd, rel);
}

namespace {

// Closes its descriptor at the end of the scope; a negative value holds nothing. It must not be
// copied, as both copies would close the same number.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) close(fd);
    }
};

// Lists the directory rel below root_fd: entries that are not directories
// are unlinked, directories are added to work (as relative paths). False
// with errno at the first failure.
bool empty_files(int root_fd, const std::string& root, const std::string& rel, std::vector<std::string>* work) {
    const int fd = os_openat_dir_nofollow(root_fd, rel.c_str());
    if (fd < 0) return false;
    // On success the stream owns fd, which stays usable for the calls below until closedir; only
    // the failure path closes it directly.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        const int eno = errno;
        close(fd);
        errno = eno;
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        const struct dirent* de = readdir(dir);
        if (!de) {
            ok = errno == 0;
            break;
        }
        if (is_dot(de->d_name)) continue;
        const std::string child = rel.empty() ? std::string(de->d_name) : rel + "/" + de->d_name;
        if (root.size() + 1 + child.size() >= kPathMax) {
            errno = ENAMETOOLONG;
            ok = false;
            break;
        }
        struct stat st;
        // The status is that of the name itself, so a link to a directory is unlinked like a file
        // and its target is never entered.
        if (fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            work->push_back(child);
        } else if (unlinkat(fd, de->d_name, 0) != 0) {
            ok = false;
            break;
        }
    }
    const int eno = errno;
    closedir(dir);
    errno = eno;
    return ok;
}

// Removes the empty directory rel (not the root) below root_fd.
bool remove_subdir(int root_fd, const std::string& rel) {
    // "a/b/c" splits into parent "a/b" and name "c"; a plain "c" has an empty parent, which opens
    // the root itself. The parent is reached afresh without following links.
    const size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    FdGuard pfd{os_openat_dir_nofollow(root_fd, parent.c_str())};
    if (pfd.fd < 0) return false;
    return unlinkat(pfd.fd, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

// Works in two passes: files are unlinked while all directories are collected, then the
// directories are removed. It stops at the first failure with errno set, and what was deleted by
// then stays deleted. A root that is itself a link is refused by O_NOFOLLOW.
int os_rmdir_recursive_imp(const char* root) {
    if (!root || !*root) {
        errno = EINVAL;
        return -1;
    }
    FdGuard rfd{open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (rfd.fd < 0) return -1;
    const std::string root_s(root);

    std::vector<std::string> work{std::string()};
    std::vector<std::string> removal;
    while (!work.empty()) {
        // Moved out before the pop, because empty_files adds to the same vector and a reference
        // into it would not survive.
        std::string rel = std::move(work.back());
        work.pop_back();
        if (!empty_files(rfd.fd, root_s, rel, &work)) return -1;
        removal.push_back(std::move(rel));
    }
    // Every directory was added after its parent: the reverse order removes
    // children first. The root (first added) goes last, by its path.
    while (removal.size() > 1) {
        if (!remove_subdir(rfd.fd, removal.back())) return -1;
        removal.pop_back();
    }
    return os_rmdir2(root);
}

int os_rmdir_recursive(const char* path, uint32_t, uint32_t) { return os_rmdir_recursive_imp(path); }
