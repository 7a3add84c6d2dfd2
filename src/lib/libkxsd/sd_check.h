// What a session may do: the rights record of its user, the path rules that
// allow or deny paths, the server's read-only mode, and the transfer-rate
// limiter that slows a session down to its user's limits.
//
// Path rules judge the object a path leads to: the real path of the
// descriptor it resolves to, or of the directory that holds its last name
// (sd_path.h), which the operation then uses; a path that cannot be
// resolved is judged in its real form as far as it exists (as realpath),
// then the missing rest, which may hold no ".." (such a path is refused).
// File rules are
// "|"-separated glob patterns matched against the whole path; directory
// rules cover the directory itself and everything below it, by whole
// components (a rule /data covers /data and /data/x, not /database). Allow
// rules compare with case (a rule /srv/alice/ does not reach /srv/ALICE,
// another folder of the file system); deny rules ignore case, since they
// only narrow. Below the write-cache directory a user with rules reaches
// its own directory only (kx_conf_get_user_cache_dir), whatever its rules
// say: other users' caches and descriptions and what the cache directory
// itself holds stay out of reach. Users without rules are not restricted
// by path.
//
// Refusals: -113 "kxsd config is in read-only mode" or "Permission denied
// (blocked by config): write_enable=1 is not set for this user" for writes;
// -10 "Permission denied (blocked by config): lsblk_enable=1 ..." or
// "...: shell_enable=1 ..." for the device list and shells (a refusal by
// the configuration names the key that would allow it); -10 "Permission
// denied (blocked by rule)" for paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "libpal/basic/pl_err.h"
#include "libpal/os/os_file.h"

struct bd_path_check_t;
struct sd_ctx;
struct sd_path;
struct str_vector_t;

// Check flags of the path check.
enum : int {
    SD_CHECK_PATH = 0x1,    // always set by the callers
    SD_CHECK_WRITE = 0x2,   // write intent: the write check runs first
    SD_CHECK_NORMAL = 0x4,  // the path is already normal: not normalised in place
    SD_CHECK_DIR = 0x10,    // internal: the decision by directory rules
    SD_CHECK_LINK = 0x20,   // the operation acts on a link itself: only its parent is resolved
    SD_CHECK_CREATE = 0x40,    // followed when it exists, else the name is to be created
    SD_CHECK_PARENTS = 0x80,   // missing directories above the name are made (0755) once judged
    SD_CHECK_CONTENT = 0x100,  // the operation writes into or truncates what exists: sd_write_mode first
};

// One decision view: an include and an exclude list (own copies, no
// duplicates) and their flags (0x1 include list not empty, 0x2 exclude list
// not empty).
struct rule_view {
    str_vector_t* include;
    str_vector_t* exclude;
    uint32_t flags;
};

struct rule_set {
    rule_view file;  // glob patterns
    rule_view dir;   // directories, stored without trailing "/"
};

// The rights of a user (its data word in the user store).
struct sd_rights {
    rule_set* rules;  // none: no path rules
    uint8_t path_rule_debug_enable;
    uint8_t trace_file_access_enable;
    uint8_t write_enable;
    uint8_t lsblk_enable;
    uint8_t shell_enable;
    uint32_t upload_max_rate;    // bytes per second sent to the user; 0 = none
    uint32_t download_max_rate;  // bytes per second received from the user; 0 = none
    uint8_t keep;                // the main user's record: not released with the user store
};

// A rule set from the comma-separated allow and deny texts (NULL or empty
// adds nothing): each item has "\" turned into "/" and blanks trimmed; an
// item ending with "/" loses its trailing slashes and is a directory rule
// (so "/" alone is the empty directory rule, which covers every path), any
// other item a file rule. NULL without memory.
rule_set* rule_set_new(const char* allow, const char* deny);
void rule_set_free(rule_set* rules);
// "[<user>_file_include_rule]", "[<user>_file_exclude_rule]",
// "[<user>_dir_include_rule]", "[<user>_dir_exclude_rule]", each followed by
// "<i>=[<rule>]" lines and an empty line (os_malloc); NULL for no set.
char* rule_set_dump(const rule_set* rules, const char* user);
// Frees a rights record and its rule set.
void sd_rights_free(sd_rights* rights);

// 1 allowed, 0 refused (errp filled). Read-only mode refuses every write.
int check_write_allowed_2(sd_ctx* ctx, pl_err_t* errp);
// The same into the session's err, cleared first.
int check_write_allowed(sd_ctx* ctx);
// The path check: errp cleared; path normalised in place unless
// SD_CHECK_NORMAL; the write check with SD_CHECK_WRITE; then the user's
// rules judge the object the path resolves to, or the text the resolver
// leaves for what does not exist (sd_path_judge). 1 allowed, 0 refused.
// An operation that then uses the path resolves it with sd_path_resolve,
// which also gives the text to use.
int check_rule_allowed_2(sd_ctx* ctx, char* path, int flags, pl_err_t* errp);
int check_rule_allowed(sd_ctx* ctx, char* path, int flags);
// The rules' judgement of a path already in its real form (nothing is
// resolved): 1 allowed (also for a user without rules), 0 refused.
int check_rule_judge(sd_ctx* ctx, const char* real);
// check_rule_judge with the debug line of the user's rules ("[%s] Allow")
// and a refusal recorded in errp (-10).
int check_rule_real(sd_ctx* ctx, const char* real, pl_err_t* errp);
// Open forms: write intent when the open flags ask for more than reading
// (os_pf_is_write) or the Windows-style words mean writing
// (os_nt_access_is_write); SD_CHECK_CONTENT when the open, as the system
// takes its flags, can write into the file or truncates it; NAME_NO_FMT
// keeps the path as it is. The _flags forms give the check flags.
int check_open_flags(os_file_flag_t flags);
int check_wopen_flags(uint32_t access, uint32_t disposition, uint32_t flags_attrs);
int check_open_allowed(sd_ctx* ctx, char* path, os_file_flag_t flags, pl_err_t* errp);
int check_wopen_allowed(sd_ctx* ctx, char* path, uint32_t access, uint32_t disposition, uint32_t flags_attrs,
                        pl_err_t* errp);
// A refusal by the user's rights: code with "Permission denied (blocked
// by config): <keys> is not set for this user", keys naming what would
// allow it ("write_enable=1").
void sd_refuse_by_config(pl_err_t* errp, int code, const char* keys);
// 1 or 0; the session's err cleared first, the refusal recorded in it.
int check_lsblk_allowed(sd_ctx* ctx);
int check_shell_allowed(sd_ctx* ctx);
// 1 when the session's user has path rules.
int sd_has_rules(const sd_ctx* ctx);
// A device word of a SMART query (the check of smctl_device_check_t, arg
// the session): for a user with path rules it must lead to a block device
// that the rules admit (judged as an open judges its path), and smartctl
// gets that device's real path in its place (use, size bytes); anything
// else (a file, a character device, a folder, nothing) is refused with -10
// before smartctl runs: "Permission denied (blocked by rule)" for what the
// rules refuse, "smartctl device [%s] is not allowed" for the rest. A user
// without rules names what it likes. 0, or -1 with errp filled.
int check_smart_device(void* ctx, const char* word, char* use, size_t size, pl_err_t* errp);

// What a user with path rules makes and sets. Users without rules keep
// every mode and attribute name they give.
//
// Modes: no set-user-ID, set-group-ID or sticky bit (07000), and only
// regular files and directories are made. made is the file type of what
// is made with the mode (S_IFREG, S_IFDIR, S_IFIFO, ... as a mknod mode
// gives it), 0 for a new mode of something that exists. What is made gets
// *mode less those bits (and anything but the type and 0777); a change
// that asks for them, or a file type other than a regular file or a
// directory, is refused. 1 with *mode the mode to use, 0 refused with errp
// filled (-10 "Permission denied (blocked by rule)"; errp may be NULL).
// Every mode a client gives, for a create or a change, passes here.
int sd_mode_allowed(const sd_ctx* ctx, uint32_t made, uint32_t* mode, pl_err_t* errp);
// What a write leaves of the mode of an existing file (its st_mode): the
// kernel drops the set-user-ID bit, and the set-group-ID bit when the
// group may execute the file, on a write or truncation by a writer
// without CAP_FSETID, but the daemon writes as the super-user. So before a
// user with path rules writes into or truncates a regular file, its mode
// becomes what such a writer would leave. 1 with *mode the mode to set
// first; 0 when nothing changes (users without rules, other file types, no
// such bit). Every write into an existing file of a session passes here:
// at the open (SD_CHECK_CONTENT, applied through the judged descriptor,
// which also removes the file's capabilities as the kernel does for every
// writer), then at each write and truncation through the handle
// (vf_write_guard), whoever set the bits since.
int sd_write_mode(const sd_ctx* ctx, uint32_t* mode);
// The same for any writer without CAP_FSETID, whatever the session.
int sd_setid_drop(uint32_t* mode);
// Extended attributes: only "user." names may be set, removed or created
// with. 1 allowed, 0 refused with errp filled (-10 as above). Every
// request that writes an attribute passes here.
int sd_xattr_allowed(const sd_ctx* ctx, const char* name, pl_err_t* errp);
// A name list (path, kind, attribute name, NUL-separated, ended by an
// empty item) that is written: an attribute of it (kind "X") passes
// sd_xattr_allowed with its name (empty when there is none); a path alone
// and other kinds pass (their opens refuse them).
int sd_name_list_allowed(const sd_ctx* ctx, const char* list, pl_err_t* errp);
// The block layer's judge of every open of the session, nested opens
// included, carrying the session's user (whose own directory of the cache
// directory takes the write caches it makes): for a user with rules each
// driver chosen must reach local files only (or nothing), and each local
// path it reaches passes the open check; a user without rules is not
// judged. Either way the children its devices start and the tables its
// images keep count against the session's user (ctx_tasks_take,
// ctx_mem_take), and the connections the daemon's own
// client makes for it are marked with its id (sd_admit_who::own).
const bd_path_check_t* sd_bd_check(sd_ctx* ctx);

// The regular files a device open of a user with path rules writes into,
// gathered while the open runs on this thread: every local file that the
// block layer's check (sd_bd_check) admits with write access, at any depth
// (the members of a set, an image and its side file, a write cache), so
// that each write through the device first takes from them what a write
// takes from a file (vf_write_guard). A file that exists is kept by the
// descriptor that was judged; one the open makes, by its judged name once
// the open is over, when it is then a regular file of the daemon's own with
// one link (what the open's exclusive create leaves). Opens of users
// without rules are not judged and gather nothing.
class sd_write_gather {
  public:
    sd_write_gather();
    ~sd_write_gather();
    sd_write_gather(const sd_write_gather&) = delete;
    sd_write_gather& operator=(const sd_write_gather&) = delete;
    // Once the open succeeded: the files' descriptors (O_PATH), n of them
    // into *fds (os_malloc, the caller's to close and free; NULL for
    // none). 0, or -1 without memory (nothing given).
    int take(int** fds, uint32_t* n);
    // By the check: a judged local path (an sd_path) of an open with flags.
    static void note(os_file_flag_t flags, const sd_path& judged);

  private:
    std::vector<int> held_;                          // existing files (O_PATH, dup'ed)
    std::vector<std::pair<int, std::string>> made_;  // judged directory (O_PATH, dup'ed) and name
    sd_write_gather* outer_ = nullptr;
};

// The real form of path into out (size bytes; relative paths against the
// current directory): symbolic links followed as realpath does, dangling
// ones included, then the part that does not exist. link_itself: the last
// component is kept as it is and only its parent resolved. 0, or -1 for a
// ".." in the part that does not exist, a link loop, or a result too long.
int sd_path_real(const char* path, int link_itself, char* out, size_t size);

// 1 for a loopback address text (127.0.0.0/8, ::1, IPv4-mapped 127/8;
// brackets and a zone allowed), else 0.
int sd_ip_is_loopback(const char* ip);

// The limiter's clock (microseconds, monotonic) and pause; tests install
// their own. The pause waits up to ms and returns early when the session is
// asked to stop.
struct sd_speed_clock {
    uint64_t (*now_us)() = nullptr;
    void (*pause_ms)(sd_ctx* ctx, uint64_t ms) = nullptr;
};
// NULL restores the real clock.
void srv_speed_set_clock(const sd_speed_clock* clock);
// Called after a transfer of bytes (the packed size) in direction 1 (to the
// client, limit upload_max_rate) or 0 (from the client, download_max_rate):
// when the rate since the session's previous transfer reached the limit,
// pauses (factor - 1) times that interval, factor being rate / limit in
// whole numbers; a rate below twice the limit is not slowed, nor the first
// transfer of a session. Touches the session and records the transfer's
// end (after the pause).
void srv_speed_limit(sd_ctx* ctx, uint64_t bytes, int direction);
