// The server configuration record: one process-wide instance that the
// listeners, the session pool, the request loop and the checks read.
// libkxsd_init sets the built-in defaults; kxsd_load_conf fills it from
// "kxsd.ini" and the rights file before the server starts.
//
// While connections run only two things change: the read-only flag (one
// word, atomic access) and the main user's credentials (sub-code 11 of
// ioctl2), which are replaced under the credentials lock that the
// configuration dump and the web console's authentication take too. The
// main user's rights record belongs to the record, not to the user store,
// so sessions that point to it keep it when the main user is replaced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libkxsd/sd_check.h"
#include "libpal/basic/os_lock.h"

struct libpwd_ctx_t;
struct sd_ctx;

// max_clients when the file does not set it: as many sessions as the
// descriptors kept for the sessions logged in (sd_admit_fd_reserve).
inline constexpr int32_t SD_MAX_CLIENTS_AUTO = -1;

struct sd_conf {
    const char* section;            // "kxsd" once a file was read, else NULL
    const char* version;            // the server's version text ("info")
    char* conf_file;                // path of the configuration file (os_malloc)
    char* user_conf;                // the rights file read (its full path), NULL for none
    int32_t kxp_server_port;        // plain listener port, 0 = none
    char* kxp_server_addr;          // its addresses (os_malloc), NULL or "" = all
    int32_t kxps_server_port;       // TLS listener port, 0 = none
    char* kxps_server_addr;
    char* kxps_crt_file;            // certificate (PEM); NULL = no TLS listener
    char* kxps_key_file;            // key; NULL = no TLS listener
    int32_t new_key_x509_file;      // one-shot action flags of the command line
    int32_t create_user_pwd;
    char* vdev_conf_file;           // virtual test devices, NULL = none
    int32_t read_timeout;           // ms of every read and write of a connection
    int32_t max_clients;            // logged-in sessions at most, kept ones included; 0 = no limit;
                                    // SD_MAX_CLIENTS_AUTO: sd_conf_max_clients
    int32_t max_unauth_per_ip;      // connections not yet logged in from one address at most; 0 = no limit
    int32_t max_unauth_clients;     // connections not yet logged in from all addresses at most; 0 = no limit
    int32_t max_session_handles;    // files, devices and listings one session holds open at most; 0 = no limit
    int32_t max_user_handles;       // the same for all the sessions of one user together; 0 = no limit
    int32_t max_user_sessions;      // sessions of one user at most, kept ones included; 0 = no limit
    int32_t max_user_threads;       // threads of one user's sessions and their jobs at most; 0 = no limit
    uint64_t max_user_mem;          // bytes one user's work holds at most (sd_mem.h); 0 = no limit
    uint64_t max_mem;               // the daemon's limit (sd_mem.h); 0 = the tightest the system sets
    uint32_t child_id_first;        // the ids the super-user's qemu children run under (os_child_id),
    uint32_t child_id_last;         // first to last; by default OS_CHILD_ID_FIRST-OS_CHILD_ID_LAST
    int32_t idle_session_timeout;   // ms without a request that end a connection; 0 or negative = none
    uint32_t upload_max_rate;       // default limits, bytes per second; 0 = none
    uint32_t download_max_rate;
    int32_t trace_file_access_enable;
    char* user;                     // the main user and password (credentials lock)
    char* passwd;
    uint8_t permit_root_login;      // admit the main user
    char* login_file;               // login log of the user store
    int32_t login_file_size;
    uint8_t login_file_keep_old;    // a cut of the login log keeps what goes in "<login_file>.old"
    char login_file_error[1024];    // why the login log cannot be opened (naming it); "" when it can
    uint8_t no_files;               // a check run (-p, -e): the login log is judged, never opened or made
    int32_t login_fail_count;       // failures before the lockout; 0 = none
    int32_t login_fail_wait_m;
    char* lsblk_blacklist;
    char* raid_claim_dir;           // the folder of the RAID claims between daemons, NULL = the host's (RAID_CLAIM_DIR)
    libpwd_ctx_t* pwd;              // the user store; NULL without a configuration file
    int32_t readonly;               // read-only mode (atomic access)
    // The shell-command hook: runs a command line, output into out.
    int (*shell_cmd_proc)(const char* cmdline, char* out, size_t size);
    // Told after the main user's credentials were replaced (sub-code 11),
    // outside the credentials lock; NULL for none.
    void (*cred_changed_proc)(sd_conf* conf);
    sd_rights main_rights;          // the main user's rights
    os_mutex_t cred_lock;           // guards user and passwd while sessions run
    // Timings of the session pool, fixed by the protocol (not read from a
    // file; tests shorten them).
    uint32_t ctx_check_ms;          // period of the kept-session check, 5000
    uint32_t ctx_keep_ms;           // idle time after which a kept session is freed, 60000
    uint32_t login_wait_ms;         // time from accept within which a client must log in, 60000
    uint32_t first_frame_ms;        // time from accept within which its first request must come, 10000; 0 = none
};

extern sd_conf g_sd_conf;

// Built-in defaults: ports 6688 and 6686, read time-out 10000 ms, idle
// time-out 600000 ms, lockout after 5 failures for 60 minutes, at most 32
// connections before login per address and 256 in all, at most 1024 open
// handles per session and 2048 per user, at most 16 sessions and 128
// threads per user, max_clients sized to the descriptor reserve
// (SD_MAX_CLIENTS_AUTO), the pool timings above; everything else zero or
// unset, no user store.
void kxsd_conf_init(sd_conf* conf);
// The logged-in sessions max_clients allows: its value, or for
// SD_MAX_CLIENTS_AUTO the descriptor reserve under the process's present
// limit (sd_admit_fd_reserve: 8 to 256); 0 = no limit.
int32_t sd_conf_max_clients(const sd_conf* conf);
// Releases the record's texts (the password wiped first), the user store
// with every rights record, and unsets them.
void kxsd_conf_free(sd_conf* conf);

// Reads "kxsd.ini" (section "kxsd", and "login:" and "debug:" keys; the
// debug keys go to the start-up options) into the global record, then the
// rights file it names; the folder of the RAID claims is the file's
// (raid_claim_dir, else the host's). -1 (logged "load [%s] error\n") when
// the file does not load: the defaults stay and no user store exists. An
// invalid main user or password ends the process. What the start says of
// the settings it reads is said in warning lines naming the file and the
// key: a time-out below its floor, login_fail_count=0, permit_root_login=0,
// a user without a password, a vdev_conf_file that cannot be read, a
// panic_dump_dir that cannot hold dumps (or any while not root), and of
// the rights file's users (kxsd_load_user_conf).
int kxsd_load_conf(const char* path);
// The same into any record (tests).
int kxsd_load_conf_into(sd_conf* conf, const char* path);
// The same from a text in place of the file at path (the starter
// configuration a start would write there): nothing is read or written at
// path. -1 when the text does not parse.
int kxsd_load_conf_text(sd_conf* conf, const char* path, const char* text);
// What -e reads to reach the running daemon, and nothing else: the main
// user and password (its login on the debug shell's port) into conf, the
// debug shell's port and the debug pipe's name into the start-up options;
// and permit_root_login into conf, only to say why the port refused a
// login (a value that is no switch reads as its default, 1, and is not
// judged). The rights file and every other setting are left alone, so
// that a file being edited stops none of -e's commands. The lines of the
// other keys read, and the lines of [kxsd] and [debug] that name no key,
// are judged as the start judges them: each fault an error line (naming
// file, key and line); gives their count (0 also when the file does not
// load: the defaults stay).
int kxsd_load_remote_conf(sd_conf* conf, const char* path);
// The check of a configuration file before it is loaded, and of the rights
// file it names. Both are read strictly (conf_load_strict), as the loader
// reads them. Errors, one line each naming file, section, key (and value,
// never a password's) and the line: a line of either file that the strict
// read refuses (a CR inside a line or another control character, a line
// ending in a backslash, an indented section header or key line, a line
// without "=", a key or section written twice, a broken section header or
// one with blanks inside its brackets, a value in single quotes, or in
// double quotes where the key's value never holds ";" or "#" (a name, a
// password, a number, an address list), a value that other readers cut at
// a ";" or "#" or after its closing quote, and a comment on the line of a
// key whose value is read whole: a path, a rule, a user name, a password,
// a list; after a number, a size or an on/off value a comment stays one);
// a section of the
// main file other than "kxsd", "login", "debug" and "log" (every section of
// a rights file is a user, and so is every other section of a main file
// that names itself as rights file), a key that its section does not hold
// and a key before the first section, each with the near known name when
// there is one; a number, port or size text that does not parse; a
// negative number where the key counts or measures something (time-outs,
// limits, login_fail_count, ...); an on/off value other than 0, 1, yes, no,
// true, false, on and off (any case); a cap (login_file_size) that is
// neither a size nor off; an address list item that is no numeric address
// (separated by ","), a link-local one without the interface it is on
// ("%ifname") or naming one this host lacks, and two items that meet (one
// address twice, a family's wildcard beside an address of that family),
// which the listener could not both bind; a debug pipe name that holds
// "/" or "\", is "." or "..", or is longer than OS_NAME_PIPE_NAME_MAX; a
// user name or password with a
// character the user store refuses (STR_NAME_BAD_CHARS), in either file;
// and in a user's section a path rule key that holds no rule, a rule that
// matches no path, rules run together (an item of the list that blanks,
// ":" or ";" part into pieces that would each be a rule; the blanks of a
// quoted value are a name's), a folder rule with a wildcard, a rule whose
// folders pass through a symbolic link (or hold "." or ".."), a user named
// as the main user, and a user named DEFAULT (configparser's section of
// defaults); device patterns of lsblk_blacklist run together likewise; a
// raid_claim_dir that is no absolute path, or names a folder (or the
// nearest folder above it that exists) that the daemon's own files may
// not lie in (another account's, writable by others, a link of another
// account on the way). A rights file that is missing, a directory,
// unreadable or no INI file is an error too, with the system's reason. So
// is, for a daemon of the super-user, a children's id range
// (kxsd:child_id_range, else its default, also when the file does not
// load) that an account or group of the host uses (os_child_id_users), or
// that a subordinate range of /etc/subuid or /etc/subgid meets
// (os_child_id_subordinates), naming them and the owners. Gives the count
// of errors: 0 when the file may be loaded, also when it does not load
// (the loader says so).
int kxsd_check_conf(const char* path);
// The check above of a rights file alone, as the start checks the file
// that kxsd:user_conf of main_file (whose kxsd:user is main_user) names:
// the errors logged, their count given.
int kxsd_check_user_conf(const char* main_file, const char* main_user, const char* path);
// Why path cannot be read as a configuration file: the system's reason
// ("No such file or directory", "Is a directory", "Permission denied"),
// a refusal naming the file (or the folder on its way), its owner and its
// mode when an account other than root and the daemon's own owns it or
// may write it (os_own_conf_judge: "[path] is refused: it is owned by uid
// 46001, not by root (mode 0600); ..."), or that it is no INI file, into
// why (size bytes). 0 when it can be read (strictly: a line too long for
// the plain read is left to the check, which names it), -1.
int kxsd_conf_file_fault(const char* path, char* why, size_t size);
// The check (-p) of the listeners' addresses after the settings: each
// address of a door that listens (kxp, kxps, the debug shell, the web
// console) that no interface of this host holds (getifaddrs), so that its
// listener could not bind it, is an error line naming the file, the key
// and the line. Wildcards, any of 127.0.0.0/8 on the loopback, and any
// address where the kernel binds addresses of no interface
// (ip_nonlocal_bind) pass. Gives their count.
int kxsd_conf_addr_faults(const sd_conf* conf);
// 1 when text is a port: decimal digits, blanks around them allowed, from 0
// (no listener) to 65535.
int kxsd_port_text(const char* text);
// Creates the user store and reads the rights file (NULL or "" for none),
// strictly. A user whose section the check above refuses (its lines or
// its keys) is left out (logged); a file rule that names an existing
// folder, a user without path rules, and a user with path rules and
// shell_enable=1 (its shell commands reach what the daemon's account
// reaches) are said in warning lines; -1
// (logged with the reason) when the rights file cannot be read, whose users
// then do not exist.
int kxsd_load_user_conf(sd_conf* conf, const char* path);
// At server start: user and passwd exist as texts (empty when unset), the
// virtual test devices are loaded and the device report's skip patterns
// set when the configuration names them.
int kxsd_conf_apply(sd_conf* conf);
// The configuration as key=value lines (kxsd_user_conf names the rights
// file read), the logger's status, then every user of the rights file
// (os_malloc; the caller frees it). The password shows as "******", the
// time-outs in the seconds their keys read (a line copies back as the same
// value), every text with its control characters escaped. In a check run
// (no_files) the logger's lines are those a start takes from [log] and the
// command line, which the check does not open.
char* kxsd_conf_dump();
char* kxsd_conf_dump_of(sd_conf* conf);

// A time-out of seconds in milliseconds, bounded as the file's time-outs
// are (at least 3000 ms).
int32_t kxsd_conf_timeout_ms(uint64_t seconds);

// The credentials lock (readers of user and passwd while sessions run).
void kxsd_conf_cred_lock(sd_conf* conf);
void kxsd_conf_cred_unlock(sd_conf* conf);
// 1 while the server is read-only.
int kxsd_conf_readonly(const sd_conf* conf);

// ioctl2 10: "allow_add_user=%d\n" "allow_set_readonly=%d" into out (*size
// bytes; becomes the text length with its NUL). -1 (-2 recorded) when it
// does not fit.
int srv_conf_get(sd_ctx* ctx, char* out, int32_t* size);
// ioctl2 11: the first setting of the main user's credentials (encrypted
// with the session's challenge answer) and the switch to read-only mode,
// for the main user's session only (else -10). 0 when everything asked
// holds, or -1 with the failure in the session's err: an unknown setting,
// a readonly value other than 0 or 1, or user and passwd not given
// together (-2); credentials that are already set, or readonly=0 on a
// read-only server (-10, the message says to change kxsd.ini); a name or
// password the store refuses (-1). New credentials are saved in the file
// (made 0600) before they take effect: a save that fails answers its code
// (-152 for a full disk) and the login stays as it was. Read-only mode
// takes effect at once and stays on also when its save fails (answered).
int srv_conf_set(sd_ctx* ctx, const char* text, int32_t* size);
// The request's work: 0 or the failure's code, its message in errtext
// (LIBPWD_ERRTEXT_SIZE bytes).
int sd_conf_set(sd_ctx* ctx, const char* key, const char* text, char* errtext);
