// A path that a session names, resolved once and judged where it is used.
//
// For a user with path rules the object, or the directory that holds its
// last name, is opened (O_PATH, no magic links followed) and the real path
// of that very descriptor is judged against the rules. The operation then
// reaches exactly the judged object through `use`, a text that passes
// through the held descriptor: "/proc/self/fd/N" for the object itself and
// "/proc/self/fd/N/name" for a name in a judged directory (its own link
// rules apply to the last name only). A link swapped in or a rename after
// the judgement can no longer send the operation elsewhere.
//
// For a user without rules nothing is opened and `use` is the path itself.
//
// A path that cannot be resolved is still judged in the form the resolver
// left (sd_path_real): a refusal wins over "not found", so that nothing
// outside the rules can be probed for existence.
#pragma once

#include <sys/stat.h>

#include <climits>
#include <cstddef>

#include "libkxsd/sd_check.h"
#include "libpal/basic/pl_err.h"
#include "libpal/string/str_path.h"

struct sd_ctx;

struct sd_path {
    int dir = -1;               // the directory that holds name (O_PATH), or -1
    int obj = -1;               // the object itself (O_PATH), or -1
    bool created = false;       // SD_CHECK_CREATE: the name does not exist yet
    char name[NAME_MAX + 1] = "";
    char use[PL_PATH_MAX] = "";   // the text the operation is to use
    char real[PL_PATH_MAX] = "";  // what was judged (users with rules)

    sd_path() = default;
    sd_path(const sd_path&) = delete;
    sd_path& operator=(const sd_path&) = delete;
    ~sd_path() { reset(); }
    // Closes what is held and empties the record.
    void reset();
    // Hands the held descriptors over to the caller (they are not closed).
    void release();
};

// Resolves and judges path for ctx: errp cleared; path normalised in place
// unless SD_CHECK_NORMAL; the write check with SD_CHECK_WRITE; then the
// rules of the user. The last name is followed and must exist, unless
// SD_CHECK_LINK (the name itself: links are not followed, the name need
// not exist) or SD_CHECK_CREATE. With SD_CHECK_CONTENT an existing regular
// file there gets the mode sd_write_mode leaves and loses its
// "security.capability" attribute, through the judged descriptor (users
// with rules). 1 with out ready; 0 with errp filled (-10 for a refusal,
// else the system's error of the resolution or of the mode change).
int sd_path_resolve(sd_ctx* ctx, char* path, int flags, sd_path* out, pl_err_t* errp);

// A symbolic link's target judged where the link made at the judged path
// link will point: an absolute target as it is, a relative one from the
// link's real directory, both with the check flags (write intent). A
// relative target may not hold a ".." component: it then leads below the
// link's own directory wherever the link and the directories above it are
// moved, and an absolute one leads to the same path from anywhere. Later
// uses of the link judge what it resolves to anyway. 1 allowed (also for a
// user without rules), 0 refused with errp filled.
int sd_link_target_allowed(sd_ctx* ctx, const sd_path& link, const char* target, int flags, pl_err_t* errp);

// A symbolic link that an operation puts at the judged name to (a rename, a
// hard link) from the name at (a text the system resolves, such as a use
// text): its target must pass sd_link_target_allowed from to's place. 1
// when at names no link (or nothing) or the target passes, and for a user
// without rules; 0 refused with errp filled. Called before the operation
// with the source, and after it with to's own text, which sees a link
// swapped in meanwhile.
int sd_placed_link_allowed(sd_ctx* ctx, const char* at, const sd_path& to, int flags, pl_err_t* errp);

// The judgement alone, for a path that is not used here (a link's target,
// a device the block layer opens and judges again): what cannot be resolved
// is judged as a text and allowed unless the rules refuse it. 1 or 0.
int sd_path_judge(sd_ctx* ctx, char* path, int flags, pl_err_t* errp);

// What a write by a user with path rules takes away first from the regular
// file behind fd (any descriptor of it, O_PATH included; st its fstat):
// the set-ID bits sd_setid_drop names and its "security.capability"
// attribute, through fd's /proc/self/fd link, never by name; shown names
// the file in the log. Other file types are left as
// they are. 1 (also when nothing was to go), 0 with errp filled (the
// system's error of the change).
int sd_drop_privs(int fd, const struct stat& st, const char* shown, pl_err_t* errp);

// The real path of a descriptor (its /proc/self/fd link) into out: 0, or
// -1 for an object without a path (deleted, or not in this file system
// tree).
int sd_fd_real(int fd, char* out, size_t size);

// "/proc/self/fd/N" or "/proc/self/fd/N/name" into out (PL_PATH_MAX).
void sd_fd_text(int fd, const char* name, char* out);

// Opens (openat2, O_PATH) the path relative to at, following links but
// never a magic link; -1 with errno.
int sd_open_path(int at, const char* path, int flags);
