// The client's request exchange: one request frame out, one reply frame in,
// the reply's fields checked against the request's reply policy, and the
// outcome as a small result code that becomes the connection's last error.
// With resume on, a broken exchange reconnects, re-attaches the server
// session and delivers the interrupted request's reply as if nothing
// happened.
//
// Pattern of a request function:
//     if (int r = cli_begin(c)) return r;
//     ok = blobmsg_add_u64(&c->req, "fd", fd) == 0 && ...;
//     r = ok ? cli_call(c, code, policy, n, tb) : CLI_RET_NOMEM;
// then read the reply's fields from tb when r is 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libkxsd/sd_client.h"
#include "libpack/blobmsg.h"

// Result codes of an exchange.
enum : int {
    CLI_RET_OK = 0,
    CLI_RET_NET = 1,      // network error
    CLI_RET_DATA = 2,     // bad reply (head, fields)
    CLI_RET_TIMEOUT = 3,  // no reply within the read time-out
    CLI_RET_SRV = 4,      // the server refused: its errno and text are kept
    CLI_RET_NOMEM = 5,
    CLI_RET_STOP = 6,
    CLI_RET_UNPACK = 7,       // packed data that does not unpack
    CLI_RET_LEN = 8,          // short frame
    CLI_RET_UNKNOWN = 9,      // e.g. an empty name list
    CLI_RET_OLD_SERVER = 10,  // not offered by the server's version
    CLI_RET_INSECURE = 11,    // the password would travel in a form a listener could replay
    CLI_RET_NAME_LONG = 12,   // a name list too long for its request; nothing sent
    CLI_RET_NO_PASSWD = 13,   // the server wants a login and the URL gives no password: none tried
};

// Request codes.
enum : int {
    KXP_CMD_INIT = 1,
    KXP_CMD_EXIT = 2,
    KXP_CMD_LSBLK = 3,
    KXP_CMD_INFO = 4,
    KXP_CMD_STATFS = 5,
    KXP_CMD_STAT = 6,
    KXP_CMD_STAT2 = 7,
    KXP_CMD_IOCTL2 = 8,
    KXP_CMD_LSETXATTR = 9,
    KXP_CMD_OPEN = 10,
    KXP_CMD_CLOSE = 11,
    KXP_CMD_READ = 12,
    KXP_CMD_WRITE = 13,
    KXP_CMD_FSYNC = 14,
    KXP_CMD_SEEK = 15,
    KXP_CMD_FTRUNCATE = 16,
    KXP_CMD_FINFO = 19,
    KXP_CMD_IOCTL = 20,
    KXP_CMD_FSTAT = 21,
    KXP_CMD_FUTIME = 22,
    KXP_CMD_FLOCK = 23,
    KXP_CMD_WOPEN = 24,
    KXP_CMD_OPEN2 = 25,
    KXP_CMD_FSTAT2 = 26,
    KXP_CMD_FUTIME2 = 27,
    KXP_CMD_LSTAT2 = 28,
    KXP_CMD_PREAD = 29,
    KXP_CMD_PWRITE = 30,
    KXP_CMD_OPENDIR = 41,
    KXP_CMD_READDIR = 42,
    KXP_CMD_CLOSEDIR = 43,
    KXP_CMD_READDIR2 = 44,
    KXP_CMD_OPENDIR2 = 45,
    KXP_CMD_PWRITX = 50,
    KXP_CMD_INIT2 = 90,
    KXP_CMD_INIT3 = 91,
};

// Sub-codes the client sends with "ioctl" (20). Some numbers are also
// "ioctl2" sub-codes of another meaning (10100, 10101, 10103, ...).
enum : int {
    CLI_IOCTL_PACK = 10001,
    CLI_IOCTL_ECHO = 10002,
    CLI_IOCTL_GCONF = 10003,
    CLI_IOCTL_MKDIR = 10013,
    CLI_IOCTL_RMDIR = 10014,
    CLI_IOCTL_REMOVE = 10015,
    CLI_IOCTL_RENAME = 10016,
    CLI_IOCTL_SET_ATTRIB = 10018,
    CLI_IOCTL_ACCESS = 10019,
    CLI_IOCTL_MKDIR2 = 10020,
    CLI_IOCTL_MKNOD = 10021,
    CLI_IOCTL_MKFIFO = 10022,
    CLI_IOCTL_LINK = 10023,
    CLI_IOCTL_SYMLINK = 10024,
    CLI_IOCTL_CHMOD = 10025,
    CLI_IOCTL_LCHMOD = 10026,
    CLI_IOCTL_CHOWN = 10027,
    CLI_IOCTL_LCHOWN = 10028,
    CLI_IOCTL_UTIME = 10029,
    CLI_IOCTL_LUTIME = 10030,
    CLI_IOCTL_TRUNCATE = 10035,
    CLI_IOCTL_RMDIR2 = 10036,
    CLI_IOCTL_REMOVE2 = 10037,
    CLI_IOCTL_SET_FILE_STAT = 10038,
    CLI_IOCTL_FSET_FILE_STAT = 10039,
    CLI_IOCTL_CREATE_FILE_STAT = 10040,
    CLI_IOCTL_CREATE_FILE_STAT_ZZ = 10041,
    CLI_IOCTL_MKDIRS = 10042,
    CLI_IOCTL_FSET_FILE_STAT_CLOSE = 10043,
    CLI_IOCTL_SET_READ_TIMEOUT = 10100,
    CLI_IOCTL_SET_NAME = 10101,
    CLI_IOCTL_FCHMOD = 10102,
    CLI_IOCTL_FCHOWN = 10103,
    CLI_IOCTL_FCLOSE_DEL = 10104,
    CLI_IOCTL_SET_WRITE_TIMEOUT = 10105,
    CLI_IOCTL_UPDATE = 10200,
    CLI_IOCTL_SHELL = 10201,
    CLI_IOCTL_LINK_CTX_ITEM = 10202,
};

// Sub-codes the client sends with "ioctl2" (8).
enum : int {
    CLI_IOCTL2_CONF_GET = 10,
    CLI_IOCTL2_CONF_SET = 11,
    CLI_IOCTL2_VAR_GET = 12,
    CLI_IOCTL2_SET_DISPOSE = 101,
    CLI_IOCTL2_GET_CTX_ID = 102,
    CLI_IOCTL2_GET_LAST_CMD_IDX = 103,
    CLI_IOCTL2_ATTACH_CTX = 104,
    CLI_IOCTL2_ATTACH_CTX_REPLY = 105,
    CLI_IOCTL2_CTX_RUN_STATUS = 106,
    CLI_IOCTL2_CTX_REQ_STOP = 107,
    CLI_IOCTL2_STATVFS = 10001,
    CLI_IOCTL2_READLINK = 10002,
    CLI_IOCTL2_LLSXATTR = 10003,
    CLI_IOCTL2_LGETXATTR = 10004,
    CLI_IOCTL2_LRMXATTR = 10005,
    CLI_IOCTL2_LDIRENT = 10006,
    CLI_IOCTL2_CDIR = 10007,
    CLI_IOCTL2_REALPATH = 10008,
    CLI_IOCTL2_UMASK = 10009,
    CLI_IOCTL2_GET_CRC32 = 10010,
    CLI_IOCTL2_SEEKDIR = 10050,
    CLI_IOCTL2_SMART = 10100,
    CLI_IOCTL2_SHELL_CMD = 10101,
    CLI_IOCTL2_QHASH_INIT = 10103,
    CLI_IOCTL2_QHASH_CAL = 10104,
    CLI_IOCTL2_QHASH_GET = 10105,
    CLI_IOCTL2_BCOUNT_INIT = 10106,
    CLI_IOCTL2_BCOUNT_CAL = 10107,
    CLI_IOCTL2_PWRITEX_EXEC = 10108,
    CLI_IOCTL2_PWRITEX_INIT = 10109,
    CLI_IOCTL2_QHASH_MAX = 10110,
    CLI_IOCTL2_VSS_MOUNT = 10111,
    CLI_IOCTL2_VSS_UMOUNT = 10112,
    CLI_IOCTL2_QHASH_GET_PSTR = 10113,
    CLI_IOCTL2_CHAIN_READ = 10114,
    CLI_IOCTL2_CHAIN_WRITE = 10115,
    CLI_IOCTL2_RDIR_OPEN = 10120,
    CLI_IOCTL2_RDIR_CLOSE = 10121,
    CLI_IOCTL2_RDIR_ENUM_DIR = 10122,
    CLI_IOCTL2_RDIR_READ_DLIST = 10123,
    CLI_IOCTL2_MFILE_OPEN = 10130,
    CLI_IOCTL2_MFILE_CLOSE = 10131,
    CLI_IOCTL2_MFILE_GET_LIST_RET = 10132,
    CLI_IOCTL2_MFILE_READ_FILE_LIST = 10133,
    CLI_IOCTL2_MFILE_CREATE_DIR_LIST = 10134,
    CLI_IOCTL2_MFILE_WRITE_FILE_LIST = 10135,
    CLI_IOCTL2_MFILE_DEL_FILE_LIST = 10136,
    CLI_IOCTL2_MFILE_DEL_DIR_FILES = 10138,
    CLI_IOCTL2_MFILE_INIT_SYNC_LIST = 10140,
    CLI_IOCTL2_MFILE_CREATE_HARDLINK_LIST = 10141,
};

// The server versions from which requests and forms are there.
inline constexpr const char* CLI_VER_PWRITEX = "1.5.2";    // pattern writes ("pwritx")
inline constexpr const char* CLI_VER_STAT2 = "1.5.3";      // long status replies and listing rows
inline constexpr const char* CLI_VER_HASH = "1.5.9";       // hashing jobs
inline constexpr const char* CLI_VER_READONLY = "1.6.1";   // the read-only right query
inline constexpr const char* CLI_VER_PWRITEX2 = "1.6.2";   // pattern writes by ioctl2, byte counts
inline constexpr const char* CLI_VER_HASH_BITS = "1.6.3";  // hash bits above 0x3FF, their query
inline constexpr const char* CLI_VER_PREAD = "1.6.4";      // "pread" and "pwrite"
inline constexpr const char* CLI_VER_VSS = "1.6.7";        // the open flag BAK_VSS, shadow-copy mounts
inline constexpr const char* CLI_VER_HASH_GET2 = "1.6.8";  // per-block hash lists
inline constexpr const char* CLI_VER_RM2 = "1.7.8";        // "remove2" and "rmdir2"
inline constexpr const char* CLI_VER_ARGS = "1.8.2";       // the open flag ARGS, the log path
inline constexpr const char* CLI_VER_OPENDIR2 = "1.8.5";   // "opendir2", directory-listing jobs
inline constexpr const char* CLI_VER_SHELL = "1.8.7";      // "allow_shell" in the info text, remote shells
inline constexpr const char* CLI_VER_RDIR_HASH = "1.8.8";  // listing jobs with flag bit 0x10
inline constexpr const char* CLI_VER_GCONF = "1.8.16";     // time-outs sent once at connect

// Text of requests a server's version does not offer.
inline constexpr const char* CLI_UPGRADE_TEXT = "not supported, please upgrade kxsd to the latest version";

// The connection behind any handle, the remote descriptor of a file or
// directory into *fd (when given; untouched for a connection). NULL for
// NULL or an unknown kind (logged).
kxsd_cli_ctx* cli_get_ctx(const void* handle, int64_t* fd);

// Writes one request frame of the padded body (len bytes): 0, or 3 after a
// failed recovery. A failed write shows in the following receive.
int client_send_request(kxsd_cli_ctx* c, int code, const void* body, int len);
// Reads one reply frame into the receive buffer (head word first): its
// padded length in *len, and a result code.
int client_recv_response_imp(kxsd_cli_ctx* c, int* len);
// The same, with the recovery when resume is on.
int client_recv_response(kxsd_cli_ctx* c, int* len);
// Picks the reply's fields: policy[0] "errno", policy[1] "errno_str", then
// the request's own. 0, or -1 when "errno" or "errno_str" is missing or a
// successful reply lacks one of its fields.
int cli_blobmsg_parse(const blobmsg_policy_t* policy, int count, blob_attr_t** tb, const void* body, int len);
const char* client_ret_str(int code);
// Records a result code in the connection's error record.
void kxsd_cli_set_last_error(kxsd_cli_ctx* c, int code);

// Restarts the request body; 0 or CLI_RET_NOMEM.
int cli_begin(kxsd_cli_ctx* c);
// Sends the body built in c->req, reads the reply and checks it against
// the policy (errno and errno_str first); a refusal keeps the server's
// errno and text (CLI_RET_SRV). tb receives count entries.
int cli_call(kxsd_cli_ctx* c, int code, const blobmsg_policy_t* policy, int count, blob_attr_t** tb);
// Records the result and maps it to 0 / -1.
int cli_done(kxsd_cli_ctx* c, int r);
// Records error -12 with CLI_UPGRADE_TEXT; -1.
int cli_too_old(kxsd_cli_ctx* c);

// Values of picked fields (their types were checked).
int32_t cli_i32(const blob_attr_t* a);
int64_t cli_i64(const blob_attr_t* a);
// A string field copied into out (size bytes, cut and terminated).
void cli_text(const blob_attr_t* a, char* out, size_t size);

// The extended request: result code; the output copied into out (at most
// cap bytes) or pointed at (ref), its length in *count.
int cli_ioctl2(kxsd_cli_ctx* c, int64_t fd, int cmd, const void* arg, int arg_len, void* out, int cap, int* count);
int cli_ioctl2_ref(kxsd_cli_ctx* c, int64_t fd, int cmd, const void* arg, int arg_len, const void** out, int cap,
                   int* count);
// The same as a text: the output terminated within size (at most size - 1
// bytes of it kept) before anyone reads it.
int cli_ioctl2_text(kxsd_cli_ctx* c, int64_t fd, int cmd, const char* arg, char* out, size_t size);
// The "ioctl" request: a result code. len -1: data is a text sent with its NUL.
int cli_file_ioctl(kxsd_cli_ctx* c, int64_t fd, int code, const void* data, int len);

// A connection holds no large buffer between calls: the receive or request
// buffer of a transfer larger than CLI_KEEP_BUF_SIZE goes once the call
// that needed it is over (its data copied out), so that an idle remote
// disk holds its small buffers alone, however large its last transfer. A
// large receive buffer is lent by the store the server's sessions share
// (sd_buf.h) and goes back there, so that a stream of large reads
// allocates nothing per call.
inline constexpr size_t CLI_KEEP_BUF_SIZE = 64 * 1024;
void cli_trim(kxsd_cli_ctx* c);
// Frees the receive buffer, whichever way it was had.
void cli_recv_free(kxsd_cli_ctx* c);
// Closes the socket of a connection whose stream can no longer be trusted
// (a reply half read, or none where one was due): later requests fail at
// once instead of reading a late reply as their own.
void cli_drop_stream(kxsd_cli_ctx* c);

// Closes a remote file (KXP_CMD_CLOSE) or directory (KXP_CMD_CLOSEDIR) by
// its descriptor: a result code.
int cli_close_remote(kxsd_cli_ctx* c, int cmd, int64_t fd);
// Frees a handle's memory (it is no longer listed).
void cli_file_free(kxsd_cli_handle* f);
void cli_dir_free(kxsd_cli_dir* d);

// The status request built in c->req ("stat", "stat2", "lstat2", "fstat",
// "fstat2") and its reply of 19 fields (10 without has_stat2) into st.
int cli_stat_get(kxsd_cli_ctx* c, int code, pl_stat_t* st);
// One listing row (cut at its LF) into the entry: 10 fields, or 19 in the
// long form. 0 or -1.
int cli_parse_dirent(os_dirent_t* e, bool full, char* line);
// The field "data" of len bytes packed by the connection's codec, added to
// the request being built (as write data travels). A result code.
int cli_add_packed(kxsd_cli_ctx* c, const void* buf, uint32_t len);
// Sends the "ioctl" request and reads no reply: the server takes the
// connection over (remote shells). A result code.
int cli_file_ioctl_send(kxsd_cli_ctx* c, int64_t fd, int code, const void* data, int len);
// Records code and a message in the connection's error record; -1.
int cli_fail(kxsd_cli_ctx* c, int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
