// Directory listings and walks: a listing yields one entry record per raw
// directory entry ("." and ".." included) with the entry's status (links not
// followed), link target, optional extended-attribute text and optional
// content hash, filtered by a name pattern list and by kind; seekable by
// entry index. On top of it: one entry record for one path, the clean-up
// that keeps only the newest files of a directory, a breadth-first sorted
// walk, a depth-first walk and the removal of a directory tree.
//
// A listing and its entry record belong to one thread at a time; the walks
// keep all their state locally.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>

#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_stat.h"

struct mfile_hash_t;

// Listing flags.
constexpr uint32_t OS_DIR_ABS_LINK = 0x2;     // relative link targets joined to the link's directory
constexpr uint32_t OS_DIR_XATTR = 0x4;        // extended-attribute text per entry
constexpr uint32_t OS_DIR_SUBDIR = 0x20;      // mark directories that hold a subdirectory (0x1000)
constexpr uint32_t OS_DIR_HASH = 0x40;        // hash text per regular file and attribute value
constexpr uint32_t OS_DIR_NO_DIR = 0x100;     // alone: only entries that are not directories
constexpr uint32_t OS_DIR_DIR_ONLY = 0x200;   // alone: only directories; with 0x100: every entry
constexpr uint32_t OS_DIR_MOUNT = 0x10000;    // a directory on another device: mark 0x100, link "."

// Sizes of the text fields of an entry.
inline constexpr size_t OS_DIRENT_LINK_MAX = 4096;
inline constexpr size_t OS_DIRENT_NAME_MAX = 512;
inline constexpr size_t OS_DIRENT_HASH_MAX = 64;

// The type word of an entry: the type code (1 directory, 2 regular file, 3
// character device, FIFO or socket, 5 block device, 258 symbolic link) in
// its low 9 bits, plus PL_FTYPE_F_LINK for a symbolic link (whose code is
// then that of its target: a link to a directory reads 0x101, a link to
// anything else or a dangling link 0x102), PL_FTYPE_F_SPARSE and
// PL_FTYPE_F_HAS_SUBDIR.
struct os_dirent_t {
    pl_stat_t status;
    char* xattr;                      // owned attribute text or NULL
    char link[OS_DIRENT_LINK_MAX];    // link target, "" when none
    char name[OS_DIRENT_NAME_MAX];
    char hash[OS_DIRENT_HASH_MAX];    // hash text, "" when none
};

// The two readings of a type word (pl_ftype_code8 / pl_ftype_code9 of
// os_file_stat.h): the low byte tells what an entry leads to, so a link to a
// directory counts as a directory in the kind filters and the keep-newest
// clean-up; the low 9 bits tell what the entry is, so a link to a directory
// is not descended into by the walks and is unlinked by the tree removal.

// Options of os_opendir_imp.
struct os_dir_opt_t {
    uint32_t flags;
    const char* path;       // the directory; with dir_fd only its name (what os_dir_path shows)
    const char* pattern;    // "|"-separated wildcards, NULL or "" for all
    const char* hash_algo;  // used with OS_DIR_HASH
    uint32_t hash_size;     // largest content that is hashed
    int dir_fd = -1;        // an open directory to list instead of path (the caller keeps it)
};

// An open listing.
struct os_dir_t {
    DIR* dir;
    uint32_t flags;
    int fd;                 // the directory, held open for the listing's lifetime
    char* pattern;          // owned copy or NULL
    os_dirent_t ent;        // the current entry
    char* path;             // owned copy of the resolved path
    uint64_t root_dev;      // device of the listed directory
    uint64_t index;         // raw entries read so far (dropped ones included)
    mfile_hash_t* hash;     // with OS_DIR_HASH
};

// Opens a listing. A path that is a symbolic link is replaced by its target
// (a relative target joined to the link's directory) in the listing's path;
// the directory is opened once (with dir_fd: opened anew from that
// descriptor, path naming it as it is) and every entry is read through it.
// A hash comes from the regular file the directory holds under the entry's
// name, opened without following a link and only while it is the entry
// that was read (else the hash text is the error's, "E=%d"). NULL with
// errno on failure; an unknown hash algorithm with OS_DIR_HASH fails the
// open.
os_dir_t* os_opendir_imp(const os_dir_opt_t* opt);
os_dir_t* os_opendir(const char* path);
os_dir_t* os_opendir_match(const char* path, const char* pattern);
os_dir_t* os_opendir_pattern(const char* path, const char* pattern, uint32_t flags);
os_dir_t* os_opendir_hash(const char* path, const char* pattern, const char* algo, uint32_t hash_size,
                          uint32_t flags);

// The next entry, or NULL at the end (errno 0) or on a read error (errno
// set). The entry lives in the listing until the next call or the close. An
// entry whose status cannot be read comes back with its name only.
os_dirent_t* os_readdir(os_dir_t* d);
// Raw entries read so far.
uint64_t os_telldir(const os_dir_t* d);
// Moves to a raw entry index (forward by reading, backward by rewinding the
// open directory); the index becomes the requested one even past the end.
// 0 (-1 with EINVAL for no listing).
int os_seekdir(os_dir_t* d, uint64_t index);
// Releases everything; 0 (NULL: -1).
int os_closedir(os_dir_t* d);
const char* os_dir_path(const os_dir_t* d);
// Renames the listing's path (what os_dir_path shows and what relative
// link targets are joined to with OS_DIR_ABS_LINK); the listing itself
// stays on the directory it opened. 0, or -1 with errno.
int os_dir_set_path(os_dir_t* d, const char* path);

// Fills the entry's hash text (OS_DIR_HASH, regular files, when ctx is
// given) and its attribute text: one line "%s\tX\t%lld" per attribute (name,
// value size), with OS_DIR_HASH a tab and the value's hash text, then "\n".
// The entry's previous attribute text (NULL or owned) is released. 0, or -1
// when the attribute names cannot be listed.
int os_dirent_xattr_text(const char* path, uint32_t flags, mfile_hash_t* ctx, os_dirent_t* ent);

// One entry record for one path (one trailing separator removed; a final
// link not followed): status, name (last component), link target
// (OS_DIR_ABS_LINK applies), has-subdirectory mark (OS_DIR_SUBDIR). The
// caller's xattr field is left alone. 0, or -1 with errno when the status
// cannot be read.
int os_ldirent(const char* path, uint32_t flags, os_dirent_t* ent);

// Removes all but the count last (in byte order) names of the regular files
// (links to files included) of a directory that match the pattern list.
// Removal failures are ignored. 0, or -1 when the directory cannot be listed
// or count is negative.
int os_dir_keep_newest(const char* dir, const char* pattern, int count);

// Walk events.
enum : int {
    OS_DIR_EV_ENTER = 0,    // a directory is entered (value 0; sorted walks: data the open listing, NULL
                            // when it could not be opened)
    OS_DIR_EV_OPEN_ERR = 1, // a directory could not be opened (value: portable code)
    OS_DIR_EV_ENTRY = 2,    // one entry (data: the os_dirent_t)
    OS_DIR_EV_LEAVE = 3,    // a directory is finished (value: portable code of the end, 0 normal)
    OS_DIR_EV_DONE = 4,     // the sorted walk is finished (dir NULL, data: uint64_t dropped count)
};

// Result of a visitor for a directory entry: do not descend into it.
inline constexpr int OS_DIR_SKIP = -3;

typedef int (*os_dir_visit_fn)(const char* dir, int event, int value, void* data, void* user);

// Breadth-first walk: for each directory (in the order they were reported)
// event 0, then its subdirectories (type code 1) in name order, then every
// other entry in name order, each with event 2, then event 3; finally event
// 4. Entries come from os_opendir_hash(dir, NULL, algo, hash_size, flags).
// Joined paths longer than 4095 bytes are dropped with a warning and
// counted. Returns 0.
int os_lsdir_iterative_sort(const char* root, uint32_t flags, const char* algo, uint32_t hash_size,
                            os_dir_visit_fn visitor, void* user);
// The same walk that ends early once the word at stop (read atomically; NULL:
// never) is non-zero: it is looked at before each directory and between
// entries, while they are read (and hashed) and while they are visited.
// A stopped walk reports no further event, event 4 included, and gives -70
// (VERR_STOPPED); a finished one gives 0.
int os_lsdir_iterative_sort_stop(const char* root, uint32_t flags, const char* algo, uint32_t hash_size,
                                 os_dir_visit_fn visitor, void* user, const int* stop);

// The same walk of a tree whose root directory is open as root_fd and named
// root: every directory below it is opened through root_fd, component by
// component, never following a symbolic link (one swapped in for a
// directory during the walk gives OS_DIR_EV_OPEN_ERR); the paths reported
// are joined to root as in the other walks.
int os_lsdir_iterative_sort_at(int root_fd, const char* root, uint32_t flags, const char* algo, uint32_t hash_size,
                               os_dir_visit_fn visitor, void* user, const int* stop);

// Depth-first walk in directory order with events 0 to 3 (plain listings).
// Returns 0.
int os_lsdir_iterative(const char* root, os_dir_visit_fn visitor, void* user);

// Removes a directory tree: everything that is not a directory (links to
// directories included) is unlinked, then the directories, children before
// parents. Every directory is opened below the root's descriptor without
// following any symbolic link, so a link (also one put in place of a
// directory during the walk) is removed itself and never followed; a root
// that is a symbolic link is refused. Stops at the first failure (errno
// set), leaving what it has not removed: 0 or -1.
int os_rmdir_recursive_imp(const char* root);
// The public form; arg and flags are not used.
int os_rmdir_recursive(const char* path, uint32_t arg, uint32_t flags);

// Opens the directory rel (components separated by "/", "" for dir_fd
// itself) below dir_fd, refusing every symbolic link on the way (ELOOP or
// ENOTDIR). A new close-on-exec descriptor, or -1 with errno.
int os_openat_dir_nofollow(int dir_fd, const char* rel);
// The same for path, a text that is root (the name of root_fd) or lies
// below it by whole components: its rest is opened below root_fd. -1 with
// EXDEV for a path that does not lie below root or climbs out with "..".
int os_openat_dir_below(int root_fd, const char* root, const char* path);
