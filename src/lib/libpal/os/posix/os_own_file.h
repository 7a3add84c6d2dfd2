// Files and folders the daemon makes or writes for itself (its log files,
// the login log, pcap logs, state files, write-cache folders and their
// marks, the known-servers file and its lock), which may lie in a folder
// that other accounts can write (/tmp, a shared folder, a ${VAR} there).
//
// Every such open goes through here: no symbolic link is followed at the
// last component, a new entry is made with O_EXCL, and an existing one is
// taken only when it is of the expected kind, owned by this process's
// effective uid, not writable by group or others and (files) not a second
// name of another file (a hard link planted by another account). Anything
// else is refused with a message naming the path and its owner. The checks
// are made on the opened descriptor, so a name swapped meanwhile cannot
// slip through.
//
// The folder that holds such a file is opened once, by a walk from "/" (a
// relative path: from the current directory's real path) down, one
// component at a time without following a link, and every folder on the
// way is judged: it belongs to root or to this uid, and neither its group
// nor others can write it unless it is sticky (as /tmp, mode 1777: there
// nobody renames or removes an entry not their own, and what lies below is
// judged in turn). A symbolic link on the way refuses the path (naming the
// link and its owner), as does anything else, naming the folder and its
// owner, as sshd's StrictModes does for its files; only the files the
// program reads as its settings (os_own_conf_judge) are reached through
// root's links on the way. The folder's descriptor is then kept: every
// later make, trim, rename and reopen of the files in it goes through that
// descriptor (the *at calls below), never through the path text again.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

struct pl_err_t;

// Opens the file path with flags (O_RDONLY, O_WRONLY or O_RDWR, and any of
// O_CREAT, O_TRUNC, O_APPEND; O_NOFOLLOW and O_CLOEXEC are always added)
// in its folder, which is walked and judged first (os_own_dir_of). With
// O_CREAT a missing file is made with mode; O_TRUNC empties it only after
// it passed the checks. A FIFO or device at the name is refused without
// blocking. The descriptor, or -1 with errp filled (VERR_ACCESS_DENIED for
// an entry or a folder refused as another's; the system's reason
// otherwise) and errno set.
int os_own_file_open(const char* path, int flags, mode_t mode, pl_err_t* errp);

// os_own_file_open of the last component of path, in the folder dirfd
// (which was opened as path's folder by os_own_dir_open or os_own_dir_of);
// path itself only names the file in messages.
int os_own_file_openat(int dirfd, const char* path, int flags, mode_t mode, pl_err_t* errp);

// Opens the folder path by the walk above, judging every folder on the way
// and the folder itself. With a mode other than 0, missing folders (the
// last and those above it) are made with it. The descriptor (O_RDONLY |
// O_DIRECTORY, or O_PATH when the folder cannot be read), or -1 with errp
// filled and errno set: a refusal (VERR_ACCESS_DENIED) reads "[path] is
// refused: it is owned by uid 65534 (nobody), not by root or this daemon's
// uid 0 (root)", or "... its folder [/srv/x] is writable by every account
// (mode 0777), owned by uid 0 (root)" for a folder above it.
int os_own_dir_open(const char* path, mode_t mode, pl_err_t* errp);

// The folder that holds the file path (path without its last component),
// opened as os_own_dir_open opens it (with mode, missing folders are made);
// a refusal names the file ("[path] is refused: its folder [...] ...").
// The descriptor or -1.
int os_own_dir_of(const char* path, mode_t mode, pl_err_t* errp);

// dirfd when the folder it holds still exists; when it was removed (or
// dirfd is -1), the folder of the file path is walked and judged afresh
// (os_own_dir_of) and dirfd is closed: the new descriptor, or -1 with errp
// filled. With remake other than 0, a folder that was removed (dirfd held
// it) is made again with that mode, as are missing folders above it; one
// never held (dirfd -1) is not made. An exception out of the walk
// (std::bad_alloc) leaves dirfd open: the caller's descriptor stays valid.
int os_own_dir_renew(int dirfd, const char* path, pl_err_t* errp, mode_t remake = 0);

// A new file in the folder dirfd beside the file path, for a content that
// is to replace it: named after path's last component and a random tail,
// made with O_EXCL, without following a link, with mode. Its name goes to
// tmp (size bytes). The descriptor, or -1 with errno set.
int os_own_temp_openat(int dirfd, const char* path, mode_t mode, char* tmp, size_t size);
// Ends such a file: with keep, renames tmp over path's last component in
// dirfd (0, or -1 with errno and tmp removed); without, removes tmp (0).
int os_own_temp_end(int dirfd, const char* tmp, const char* path, bool keep);

// The last component of a file's path: the name the *at calls above take
// in its folder.
const char* os_own_name(const char* path);

// The checks above on an open descriptor: 0 when it is a regular file
// (dir false) or a folder (dir true) owned by this uid, not writable by
// group or others and, for a file, with one name. -1 with errp filled
// (VERR_ACCESS_DENIED, naming path and owner) otherwise. Allocates
// nothing, so throws nothing: the caller that holds fd closes it.
int os_own_check_fd(int fd, const char* path, bool dir, pl_err_t* errp);

// A file the program reads as its own settings (its configuration, the
// users and rights it admits), which decides what every account may do
// through it: judged as sshd's StrictModes judges such files. Every folder
// on its way is walked and judged as os_own_dir_of judges it, but for the
// symbolic links on the way: one that root or this uid owns, in a folder
// judged so, is followed (no other account made it or can change it), and
// its target is walked and judged the same way (at most 40 such links); a
// link another account owns refuses the file, naming the link, its folder
// and its owner ("[path] is refused: [/opt/kxsd/current] on its way is a
// symbolic link in the folder [/opt/kxsd], owned by uid 46001, not by
// root"). A symbolic link at its name is followed only when root or this
// uid owns it, its target judged the same way (at most 8 links); the file
// itself must be a regular file owned by root or this uid that neither its
// group nor others may write. 0, or -1 with errp filled and errno set: a refusal
// (VERR_ACCESS_DENIED) names the file, its owner and its mode ("[path] is
// refused: it is owned by uid 46001, not by root (mode 0600)", "[path] is
// refused: it is writable by every account (mode 0666), owned by uid 0
// (root)", or a folder on its way as above); the system's reason when it
// cannot be looked at (a name that is not there) or is a folder.
int os_own_conf_judge(const char* path, pl_err_t* errp);

// Takes flock(op) (LOCK_SH or LOCK_EX) on fd, waiting at most timeout_ms
// for another holder. 0; -2 with errp filled (VERR_TIMEOUT, naming path)
// when the wait ran out; -1 with errp filled on any other failure.
int os_own_lock(int fd, int op, int timeout_ms, const char* path, pl_err_t* errp);

// A descriptor closed at the end of its scope (-1: none).
struct os_held_fd {
    int fd = -1;
    os_held_fd() = default;
    explicit os_held_fd(int f) : fd(f) {}
    os_held_fd(const os_held_fd&) = delete;
    os_held_fd& operator=(const os_held_fd&) = delete;
    ~os_held_fd() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0) close(fd);
        fd = f;
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};
