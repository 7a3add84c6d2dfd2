// The file RPC client: one connection (kxsd_cli_ctx) to another kxsd
// server over kxp or kxps, its login, the remote files and directories
// opened on it (kxsd_cli_handle, kxsd_cli_dir) and the jobs the server runs
// on them.
//
// Every client handle begins with a kind word: 0 connection, 1 remote file,
// 2 remote directory. Calls that take "any handle" find the connection
// behind it (cli_get_ctx).
//
// Results: 0, a count or a handle on success, -1 or NULL on failure. The
// detail is in the caller's error record that the connection keeps for its
// whole life (errp of the connect): the server's "errno" and "errno_str",
// or the translation of the exchange's result code (sd_cli_comm.h).
//
// A connection and its handles are used by one thread at a time; nothing
// is locked. Another thread may only ask a pending call to stop
// (kxsd_cli_req_stop, or the caller's stop control).
//
// Connection URLs: "kxp://[user:passwd@]host[:port][/...][?query]" and
// "kxps://..." (TLS); default ports 6688 and 6686. Query keys:
//   connect_timeout  seconds, 1-600, default 6
//   read_timeout     seconds, 2-600, default 15
//   write_timeout    seconds, 2-600, default 8
//   pack             pack codec of bulk data, default "lz4"
//   cert_sha256      kxps only: the SHA-256 of the server's certificate
//                    (64 hex digits, colons and case ignored); another
//                    certificate fails the connect with -10 before any
//                    request is sent
//   sha_login        1: a first-version server may be sent the password's
//                    "{SHA}" form over plain kxp (otherwise only over kxps)
// A kxps connection checks its server before it sends anything, and fails
// with -10 and a message naming the server and why when the check fails:
// against cert_sha256 when the URL gives it (both fingerprints named);
// else against the CA file that "ca_file" of kx_client.ini's section
// "conf" names (a chain to one of its certificates that names the URL's
// host, OpenSSL's check of a TLS server); else against the known-servers
// file (kx_known.h), which records the server's certificate at the first
// connection to its host and port, and which later connections must match
// (both fingerprints and the file named). A reconnect checks again.
// Passwords and session keys are never logged and are wiped on release.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnet/libnet.h"
#include "libpack/blob.h"
#include "libpack/zcomp.h"
#include "libpal/basic/pl_array.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/string/str_url.h"

struct pl_err_t;
struct pl_stat_t;
struct os_file_info_t;
struct os_file_times_t;
struct os_file_lock_t;

// Handle kinds.
enum : int32_t {
    KXSD_CLI_KIND_CTX = 0,
    KXSD_CLI_KIND_FILE = 1,
    KXSD_CLI_KIND_DIR = 2,
};

// Default ports.
inline constexpr int KXSD_CLI_KXP_PORT = 6688;
inline constexpr int KXSD_CLI_KXPS_PORT = 6686;

// Fault modes (for tests of the recovery).
enum : int32_t {
    KXSD_CLI_FAULT_NONE = 0,
    KXSD_CLI_FAULT_RECV = 1,  // every receive fails as a network error, without reading
    KXSD_CLI_FAULT_SEND = 2,  // every request is counted but not written
};

inline constexpr size_t KXSD_CLI_KEY_SIZE = 41;
inline constexpr size_t KXSD_CLI_TEXT_SIZE = 4096;
inline constexpr size_t KXSD_CLI_VER_SIZE = 32;

struct kxsd_cli_ctx {
    int32_t kind;                         // KXSD_CLI_KIND_CTX
    net_ctx_t net;                        // the connection; "connected" while net.sock is set
    uint8_t reply_ver;                    // version byte of the first reply frame (0 until then)
    char session_key[KXSD_CLI_KEY_SIZE];  // the answer of the last challenge login
    char url[PL_URL_MAX];                 // the URL with its port filled in, for the reconnect
    char log_file[KXSD_CLI_TEXT_SIZE];    // the server's "log_file" info value
    char* host;
    int32_t port;
    int32_t read_timeout;   // ms
    int32_t write_timeout;  // ms
    pl_err_t* errp;         // the caller's error record, the last error of everything here
    char* user;             // login credentials, kept for the reconnect
    char* passwd;
    int32_t os_type;    // "os_type" of the last "init" reply
    int32_t srv_errno;  // "errno" and "errno_str" of the last refusal
    char srv_error[KXSD_CLI_TEXT_SIZE];
    blob_buf_t req;                   // the request being built, reused
    uint8_t* recv_buf;                // the last reply body (head word first)
    int32_t recv_size;                // its capacity; only grows
    int32_t bs;                       // transfer piece size
    zcomp_ctx_t pack;                 // the agreed pack codec
    char srv_ver[KXSD_CLI_VER_SIZE];  // the "ver" info value
    uint8_t allow_shell;
    uint8_t has_args;
    uint8_t has_stat2;
    uint8_t has_pread;
    uint8_t has_opendir2;
    uint8_t has_gconf;
    uint8_t is_windows;
    uint8_t fixing;       // a recovery is running
    uint8_t fix_failed;   // final: every exchange gives 3
    int32_t last_cmd;     // code of the last request sent
    uint64_t send_count;  // requests sent, for the recovery
    uint64_t session_id;  // the server session kept for the recovery
    ptr_vector_t files;   // open kxsd_cli_handle
    ptr_vector_t dirs;    // open kxsd_cli_dir
    int32_t fault_mode;   // KXSD_CLI_FAULT_*
    uint8_t resume;       // recovery after a broken connection is on
    // Set at connect from the URL and the client's settings.
    uint8_t has_pin;      // cert_sha256 given
    uint8_t sha_login;    // sha_login=1
    uint8_t pin[32];      // the expected certificate digest
    char* ca_file;        // without a pin: the CA file of the client's settings, or NULL
    uint8_t check_known;  // without a pin and a CA file: the known-servers file checks the server
    uint64_t own_token;   // non-zero: every connection is made on behalf of this token (kxsd_cli_connect_for)
};

// A remote file.
struct kxsd_cli_handle {
    int32_t kind;  // KXSD_CLI_KIND_FILE
    kxsd_cli_ctx* ctx;
    char* path;           // as the caller gave it
    int32_t mode;         // open flags, the mode of "open2", 0 for "wopen"
    int64_t fd;           // the server's handle value
    uint64_t pos;         // the client's idea of the current offset
    uint8_t rto_pending;  // the read time-out still has to be sent for this file
    uint8_t wto_pending;  // the same for the write time-out
};

// A remote directory listing.
struct kxsd_cli_dir {
    int32_t kind;  // KXSD_CLI_KIND_DIR
    kxsd_cli_ctx* ctx;
    int64_t fd;
    char* buf;          // listing text, made at the first refill, larger at a refill after the block size grew
    uint32_t buf_size;  // its bytes: every refill asks for and unpacks at most these
    int32_t ridx;       // next row; -1: refill
    int32_t len;        // unpacked length of the last refill
    os_dirent_t entry;  // the entry last returned
    uint64_t count;     // entries returned
};

// ---- library, connections, login -------------------------------------------------

int kxsd_cli_init();
void kxsd_cli_uninit();

// Connects to url (and logs in with the URL's user and password when
// login is set): the connection, or NULL with the reason in errp (which
// must be given). work is a PL_URL_PARSE_BUF-byte scratch buffer. With
// login KXSD_CLI_CONNECT_ONLY nothing is sent: the connection (TLS
// included) is open, no login, no info, no codec; its server is checked
// only against a cert_sha256 pin (the known-servers file is neither read
// nor written by such a probe).
// own_token: non-zero when the connection is made on behalf of another
// (a session of the daemon this client runs in): its sockets, the
// reconnects' too, are marked with it (os_sock_own_mark), so that a
// listener of the same process that accepts them counts them as that
// other's and not as the account the process runs as.
inline constexpr int KXSD_CLI_CONNECT_ONLY = -1;
kxsd_cli_ctx* kxsd_cli_connect3_imp(const char* url, stop_ctl_t* stop, int login, char* work, pl_err_t* errp,
                                    uint64_t own_token = 0);
kxsd_cli_ctx* kxsd_cli_connect(const char* url, stop_ctl_t* stop, pl_err_t* errp);
kxsd_cli_ctx* kxsd_cli_connect_for(const char* url, stop_ctl_t* stop, uint64_t own_token, pl_err_t* errp);
kxsd_cli_ctx* kxsd_cli_connect1(const char* url, pl_err_t* errp);
kxsd_cli_ctx* kxsd_cli_connect_nologin(const char* url, pl_err_t* errp);
kxsd_cli_ctx* kxsd_cli_connect_imp(const char* url, stop_ctl_t* stop, int login, pl_err_t* errp,
                                   uint64_t own_token = 0);

// Whether a kxsd server answers at url: a connection (with the URL's
// time-outs) and the login probe of the user ":", which a server refuses
// without counting a failure or logging it. 1 when a login reply came
// (accepted or refused); 0 when the connection, the TLS handshake or the
// exchange failed (nothing listens, or the peer does not speak the
// protocol). The connection is closed without "exit", which an
// uncertified session may not send.
int kxsd_cli_probe(const char* url);

// The login (probe, then the password or challenge login): a result code.
// Without a password only the empty login (no user either) is tried, and
// only at a server on a loopback address; otherwise CLI_RET_NO_PASSWD and
// nothing is sent after the probe. A connect or reconnect whose login is
// refused records -10 with a message naming the server, the user and the
// server's own text, and logs it.
int kxsd_cli_login(kxsd_cli_ctx* c, const char* user, const char* passwd);
int cli_init1(kxsd_cli_ctx* c, const char* user, const char* passwd);
int cli_init2(kxsd_cli_ctx* c, const char* user, const char* passwd);
int cli_init3(kxsd_cli_ctx* c);
// The info text into buf (terminated within size): a result code.
int cli_info(kxsd_cli_ctx* c, char* buf, size_t size);
int kxsd_cli_get_info(kxsd_cli_ctx* c, char* buf, size_t size);

// Releases the connection, closing its files and directories and sending
// "exit" first when tell is 1 and it is connected.
int kxsd_cli_exit_imp(kxsd_cli_ctx* c, int tell);
int kxsd_cli_exit(kxsd_cli_ctx* c);
int kxsd_cli_exit_local(kxsd_cli_ctx* c);

int kxsd_cli_get_os_type(kxsd_cli_ctx* c, int32_t* out);
const char* kxsd_cli_log_path(kxsd_cli_ctx* c);
int kxsd_cli_get_block_size(const kxsd_cli_handle* f);
int kxsd_cli_is_windows(const kxsd_cli_ctx* c);
int kxsd_cli_allow_shell(const void* handle);
int kxsd_cli_has_args(const void* handle);
void kxsd_cli_clear_stop(kxsd_cli_ctx* c);
int kxsd_cli_req_stop(kxsd_cli_ctx* c);
// The round-trip probe of the block size measurement (ioctl 10002).
int kxsd_cli_rtt_probe(void* c);
// 1 when the server's version is at least ver.
int kxsd_cli_ver_at_least(const kxsd_cli_ctx* c, const char* ver);

// ---- last error ------------------------------------------------------------------

const char* kxsd_cli_get_last_error(const void* handle);
int kxsd_cli_get_last_errno(const void* handle);
int kxsd_cli_set_last_errno(const void* handle, int code);
void kxsd_cli_copy_error(const void* handle, pl_err_t* out);

// ---- recovery ----------------------------------------------------------------------

int kxsd_cli_enable_resume(kxsd_cli_ctx* c);
int kxsd_cli_disable_resume(kxsd_cli_ctx* c);
int kxsd_cli_set_fault_mode(kxsd_cli_ctx* c, int mode);
int kxsd_cli_reconnect(kxsd_cli_ctx* c);

// ---- extended request (ioctl2) on any handle --------------------------------------

// The output (at most cap bytes) into out (may be NULL), its length in
// *count (may be NULL): 0 or -1.
int kxsd_cli_ioctl2(void* handle, int cmd, const void* arg, int arg_len, void* out, int cap, int* count);
// The same, *out pointing at the output inside the receive buffer (valid
// until the next request).
int kxsd_cli_ioctl2_ref(void* handle, int cmd, const void* arg, int arg_len, const void** out, int cap, int* count);

// ---- remote files --------------------------------------------------------------------

// flags: the protocol's open flags (OS_FILE_FLAGS_PUBLIC); the caller's own
// marks above them are not sent.
kxsd_cli_handle* kxsd_cli_open(kxsd_cli_ctx* c, const char* path, uint32_t flags);
kxsd_cli_handle* kxsd_cli_open2(kxsd_cli_ctx* c, const char* path, int32_t flag, int32_t mode);
kxsd_cli_handle* kxsd_cli_wopen(kxsd_cli_ctx* c, const char* path, uint32_t access, uint32_t share,
                                const void* security, uint32_t disposition, uint32_t attributes, int64_t templ);
int kxsd_cli_close(kxsd_cli_handle* f);
// Closes the file, then applies the set-stat text to its path (ioctl 10043).
int kxsd_cli_close2(kxsd_cli_handle* f, const char* stat_text);

// offset (uint64_t)-1: the current position. Bytes moved, or -1.
int64_t kxsd_cli_pread(kxsd_cli_handle* f, void* buf, size_t len, uint64_t offset);
int64_t kxsd_cli_pwrite(kxsd_cli_handle* f, const void* buf, size_t len, uint64_t offset);
// One piece of at most len bytes in its packed form: buf holds len bytes.
// The server's packed bytes are copied as they came when they fit into
// buf (their length in *plen); a packed form longer than len (data that
// does not pack) is unpacked into buf instead, and *plen is 0: the bytes
// are plain. The logical length, or -1.
int64_t kxsd_cli_preadz(kxsd_cli_handle* f, void* buf, uint32_t len, uint32_t* plen, uint64_t offset);
int64_t kxsd_cli_pwritez(kxsd_cli_handle* f, const void* packed, uint32_t len, uint32_t plen, uint64_t offset);

int64_t kxsd_cli_lseek(kxsd_cli_handle* f, int64_t offset, int whence);
int kxsd_cli_fsync(kxsd_cli_handle* f);
int kxsd_cli_ftruncate(kxsd_cli_handle* f, uint64_t len);
int64_t kxsd_cli_fsize(kxsd_cli_handle* f);
int64_t kxsd_cli_ftell(kxsd_cli_handle* f);
int kxsd_cli_fstat(kxsd_cli_handle* f, pl_stat_t* st);
int kxsd_cli_futime(kxsd_cli_handle* f, const os_file_times_t* times);
int kxsd_cli_flock(kxsd_cli_handle* f, uint32_t type, uint64_t offset, uint64_t len);
const char* kxsd_cli_get_path(const kxsd_cli_handle* f);

// Control codes 0-7 as the operating-system layer's file controls (0 file
// information, 1 error class, 2 status, 6 times, 7 lock); others travel as
// the server's "ioctl" with buf as its data (len -1: a text with its NUL).
int kxsd_cli_ioctl(void* handle, int code, void* buf, int len);

// ---- remote directories ----------------------------------------------------------

kxsd_cli_dir* kxsd_cli_opendir2(kxsd_cli_ctx* c, const char* path, const char* pattern, int32_t flag);
kxsd_cli_dir* kxsd_cli_opendir(kxsd_cli_ctx* c, const char* path);
// The next entry (valid until the next call), or NULL at the end (last
// error 0) or on failure.
os_dirent_t* kxsd_cli_readdir(kxsd_cli_dir* d);
uint64_t kxsd_cli_telldir(const kxsd_cli_dir* d);
int kxsd_cli_seekdir(kxsd_cli_dir* d, uint64_t pos);
int kxsd_cli_closedir(kxsd_cli_dir* d);

// ---- remote jobs --------------------------------------------------------------------

int kxsd_cli_hash_init(kxsd_cli_handle* f, uint32_t algs, uint32_t block, uint32_t worker, const char* saved);
int kxsd_cli_hash_cal(kxsd_cli_handle* f, int64_t offset, uint32_t len, char* out, int cap);
int kxsd_cli_hash_get(kxsd_cli_handle* f, uint32_t alg, void* out, int cap);
int kxsd_cli_hash_get2(kxsd_cli_handle* f, char* out, int cap);
int kxsd_cli_hash_max(kxsd_cli_handle* f, uint64_t* out);
int kxsd_cli_bcount_init(kxsd_cli_handle* f, int32_t word, uint32_t block, int32_t worker, const char* saved);
int kxsd_cli_bcount_cal(kxsd_cli_handle* f, int64_t offset, uint32_t len, char* out, int cap);
int kxsd_cli_pwritex_init(kxsd_cli_handle* f, uint32_t value, uint32_t block);
int64_t kxsd_cli_pwritex(kxsd_cli_handle* f, uint32_t value, uint32_t len, int64_t offset);
int kxsd_cli_cpread_buf(kxsd_cli_handle* f, const void* list, int list_len, void* out, int cap);
int kxsd_cli_cpwrite_buf(kxsd_cli_handle* f, const void* list, int list_len, void* out, int cap);
int kxsd_cli_set_fd_read_timeout(kxsd_cli_handle* f, int ms);
int kxsd_cli_set_fd_write_timeout(kxsd_cli_handle* f, int ms);

// ---- other requests ------------------------------------------------------------------
//
// Thin wrappers, one request each: 0 on success, -1 on failure (or a count,
// where said) with the result in the connection's error record. Calls on a
// connection act on paths of the server; calls on a file on its handle.
// Nothing is sent when the server's version lacks the request (-12), when
// an argument text does not fit its buffer (-120), or when a text field
// that the server splits at TAB holds one (-2): the server would act on
// another path. Texts of the server (statvfs, umask, CRC-32, directories,
// link targets, the block device report) are cut to the caller's buffer
// and terminated.

// The caller's record of a file's status for the set-stat and create texts.
struct kxsd_cli_set_stat {
    const char* link = nullptr;  // link target, used only when creating
    int32_t type = 0;      // pl_stat_t type code
    uint32_t mode = 0;
    uint32_t attrib = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t atime = 0;
    uint64_t mtime = 0;
    uint64_t ctime = 0;
};

// The volume record of kxsd_cli_statfs.
struct kxsd_cli_vol_info {
    int32_t flags = 0;
    int32_t name_len = 0;
    uint64_t avail_bytes = 0;
    uint64_t free_bytes = 0;
    uint64_t total_bytes = 0;
    char fs_name[16] = "";
    char vol_name[256] = "";
};

// A directory-listing job (kxsd_cli_rdir_open).
struct kxsd_cli_rdir_param {
    uint32_t flag = 0;         // bit 0x200 tree mode, 0x10 hashes (1.8.8), ...
    int32_t read_timeout = 0;  // ms
    int32_t hash_size_limit = 0;
    const char* hash_alg = nullptr;  // "crc32c", "crc32c_s", "md5", "xxh3" or NULL
    const char* fil = nullptr;       // file include, file exclude, directory include and
    const char* fel = nullptr;       // exclude rules ("|"-separated patterns, rules
    const char* dil = nullptr;       // TAB-separated); NULL for none
    const char* del = nullptr;
    const char* rule5 = nullptr;
};

// A multi-file job (kxsd_cli_mfile_open).
struct kxsd_cli_mfile_param {
    int32_t buf_size = 0;
    int32_t timeout_ms = 0;
    int32_t remove_flag = 0;
    uint32_t uid = 0;  // (uint32_t)-1: leave as created
    uint32_t gid = 0;
    uint32_t file_mode = 0;
    uint32_t dir_mode = 0;
};

// Paths ("ioctl" on the connection).
int kxsd_cli_mkdir(kxsd_cli_ctx* c, const char* path);
int kxsd_cli_mkdirs(kxsd_cli_ctx* c, const char* path);
int kxsd_cli_rmdir(kxsd_cli_ctx* c, const char* path);
int kxsd_cli_remove(kxsd_cli_ctx* c, const char* path);
int kxsd_cli_rmdir2(kxsd_cli_ctx* c, const char* path, int flag);   // 1.7.8
int kxsd_cli_remove2(kxsd_cli_ctx* c, const char* path, int flag);  // 1.7.8
int kxsd_cli_rename(kxsd_cli_ctx* c, const char* old_path, const char* new_path, uint32_t replace);
int kxsd_cli_set_attrib(kxsd_cli_ctx* c, const char* path, uint32_t attrib);
int kxsd_cli_access(kxsd_cli_ctx* c, const char* path, uint32_t mode);
int kxsd_cli_mkdir2(kxsd_cli_ctx* c, const char* path, uint32_t mode);
int kxsd_cli_mknod(kxsd_cli_ctx* c, const char* path, uint32_t mode, uint64_t dev);
int kxsd_cli_mkfifo(kxsd_cli_ctx* c, const char* path, uint32_t mode);
// A hard link new_name to the existing path.
int kxsd_cli_link(kxsd_cli_ctx* c, const char* existing, const char* new_name);
// A symbolic link at link_path holding target.
int kxsd_cli_symlink(kxsd_cli_ctx* c, const char* target, const char* link_path);
int kxsd_cli_chmod(kxsd_cli_ctx* c, const char* path, uint32_t mode);
int kxsd_cli_lchmod(kxsd_cli_ctx* c, const char* path, uint32_t mode);
int kxsd_cli_chown(kxsd_cli_ctx* c, const char* path, uint32_t uid, uint32_t gid);
int kxsd_cli_lchown(kxsd_cli_ctx* c, const char* path, uint32_t uid, uint32_t gid);
int kxsd_cli_utime2(kxsd_cli_ctx* c, const char* path, const os_file_times_t* times);
int kxsd_cli_lutime2(kxsd_cli_ctx* c, const char* path, const os_file_times_t* times);
int kxsd_cli_truncate(kxsd_cli_ctx* c, const char* path, int64_t len);
int kxsd_cli_set_file_stat(kxsd_cli_ctx* c, const char* path, const kxsd_cli_set_stat* st);
int kxsd_cli_create_file_stat(kxsd_cli_ctx* c, const char* path, const kxsd_cli_set_stat* st);
// names: NUL-separated, ended by two NULs; an empty list gives result 9
// without a request.
int kxsd_cli_create_file_stat_zz(kxsd_cli_ctx* c, const char* names, const kxsd_cli_set_stat* st);
int kxsd_cli_srv_update(kxsd_cli_ctx* c, int force);
// Links the job of kind ("rsync") of another connection to this one's session.
int kxsd_cli_link_ctx_item(kxsd_cli_ctx* c, kxsd_cli_ctx* other, const char* kind);

// Open files ("ioctl" on the handle).
int kxsd_cli_set_name(kxsd_cli_handle* f, const char* name, uint32_t flag);
int kxsd_cli_fchmod(kxsd_cli_handle* f, uint32_t mode);
int kxsd_cli_fchown(kxsd_cli_handle* f, uint32_t uid, uint32_t gid);
int kxsd_cli_fclose_del(kxsd_cli_handle* f, uint32_t flag);
int kxsd_cli_fset_file_stat(kxsd_cli_handle* f, const kxsd_cli_set_stat* st);

// Extended requests ("ioctl2").
// The server's configuration lines into buf: their count of bytes, or -1.
int kxsd_cli_conf_get(kxsd_cli_ctx* c, char* buf, int cap);
// First-run credentials ("user", "passwd", encrypted with the session key)
// and "readonly=1". Credentials go only after a challenge login and only
// over kxps or to a loopback server; otherwise, or a password without a
// user, -10 and nothing is sent. The text is never logged.
int kxsd_cli_conf_set(void* handle, const char* text);
// *out 1 when the server is read-only (0 below 1.6.1).
int kxsd_cli_srv_readonly(void* handle, int* out);
// The id of a user or group ("uid", "gid") as text.
int kxsd_cli_var_get(kxsd_cli_ctx* c, const char* kind, const char* name, char* buf, int cap);
// Block size, fragment size, blocks, free, available, inodes, free,
// available, file-system id, flags, longest name.
int kxsd_cli_statvfs(kxsd_cli_ctx* c, const char* path, uint64_t out[11]);
// Count forms: the bytes stored in buf (texts: at most cap - 1, terminated).
int kxsd_cli_readlink(kxsd_cli_ctx* c, const char* path, char* buf, int cap);
int kxsd_cli_llsxattr(kxsd_cli_ctx* c, const char* path, char* buf, int cap);
int kxsd_cli_lgetxattr(kxsd_cli_ctx* c, const char* path, const char* name, void* buf, int cap);
int kxsd_cli_lrmxattr(kxsd_cli_ctx* c, const char* path, const char* name);
int kxsd_cli_ldirent(kxsd_cli_ctx* c, const char* path, uint32_t flags, os_dirent_t* entry);
// dir (cap bytes) holds the current directory and receives the new one.
int kxsd_cli_cdir(kxsd_cli_ctx* c, char* dir, int cap, const char* new_dir);
int kxsd_cli_realpath(kxsd_cli_ctx* c, const char* cur_dir, const char* name, char* buf, int cap);
int kxsd_cli_umask(kxsd_cli_ctx* c, uint32_t mask, uint32_t* old_mask);
int kxsd_cli_get_crc32(kxsd_cli_ctx* c, const char* path, uint32_t* out);
int kxsd_cli_smart_scan(kxsd_cli_ctx* c, char* buf, int cap);
int kxsd_cli_smart_info(kxsd_cli_ctx* c, const char* dev, char* buf, int cap);
int kxsd_cli_smart_test(kxsd_cli_ctx* c, const char* dev, const char* type, char* buf, int cap);
int kxsd_cli_smart_abort(kxsd_cli_ctx* c, const char* dev, char* buf, int cap);
int kxsd_cli_run_shell_cmd(kxsd_cli_ctx* c, const char* cmdline, char* buf, int cap);
// buf: KXSD_CLI_TEXT_SIZE bytes. 1.6.7.
int kxsd_cli_vss_mount(void* handle, const char* path, char* buf);
int kxsd_cli_vss_umount(kxsd_cli_ctx* c);
int kxsd_cli_rdir_open(kxsd_cli_ctx* c, const char* root, const kxsd_cli_rdir_param* p);  // 1.8.5
int kxsd_cli_rdir_close(kxsd_cli_ctx* c);
int kxsd_cli_rdir_enum_dir(kxsd_cli_ctx* c, const char* path);
int kxsd_cli_rdir_read_dlist(kxsd_cli_ctx* c, char* buf, int cap);  // count
int kxsd_cli_mfile_open(kxsd_cli_ctx* c, const kxsd_cli_mfile_param* p);
int kxsd_cli_mfile_close(kxsd_cli_ctx* c);
int kxsd_cli_mfile_get_list_ret(kxsd_cli_ctx* c, char* buf, int cap, const char* text);  // count
// A list of one command (base NULL: the previous command's base).
int kxsd_cli_mfile_add_list(kxsd_cli_ctx* c, int sub, const char* base, const char* list);
int kxsd_cli_mfile_read_file_list(kxsd_cli_ctx* c, const char* base, const char* list);
int kxsd_cli_mfile_create_dir_list(kxsd_cli_ctx* c, const char* base, const char* list);
int kxsd_cli_mfile_write_file_list(kxsd_cli_ctx* c, const char* base, const char* list);
int kxsd_cli_mfile_del_file_list(kxsd_cli_ctx* c, const char* base, const char* list);
int kxsd_cli_mfile_init_sync_list(kxsd_cli_ctx* c, const char* base, const char* list);
int kxsd_cli_mfile_create_hardlink_list(kxsd_cli_ctx* c, const char* base, const char* list);
int kxsd_cli_mfile_del_dir_files(kxsd_cli_ctx* c, const char* base);

// Plain requests.
// The server's block device report into buf (size bytes, terminated).
int kxsd_cli_lsblk(kxsd_cli_ctx* c, char* buf, size_t size);
int kxsd_cli_statfs(kxsd_cli_ctx* c, const char* path, kxsd_cli_vol_info* out);
int kxsd_cli_stat(kxsd_cli_ctx* c, const char* path, pl_stat_t* st);
// "lstat2" whatever the version (19 fields expected only from 1.5.3).
int kxsd_cli_lstat(kxsd_cli_ctx* c, const char* path, pl_stat_t* st);
int kxsd_cli_lsetxattr(void* handle, const char* path, const char* name, const void* value, int len, int flags);

// A remote shell (1.8.7, the user's shell right): the connection's net
// handle, on which the caller runs the shell protocol; the connection
// serves no further requests. NULL on failure (the connection stays
// usable).
net_ctx_t* kxsd_cli_shell_loop(void* handle, const char* user, const char* second, const char* shell,
                               const char* wdir, int use_term, const char* command);
