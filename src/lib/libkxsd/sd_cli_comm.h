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
};

// Request codes.
enum : int {
    KXP_CMD_INIT = 1,
    KXP_CMD_EXIT = 2,
    KXP_CMD_INFO = 4,
    KXP_CMD_STAT = 6,
    KXP_CMD_STAT2 = 7,
    KXP_CMD_IOCTL2 = 8,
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

// Sub-codes the client sends with "ioctl" (20) and "ioctl2" (8).
enum : int {
    CLI_IOCTL_PACK = 10001,
    CLI_IOCTL_ECHO = 10002,
    CLI_IOCTL_GCONF = 10003,
    CLI_IOCTL_FSET_FILE_STAT_CLOSE = 10043,
    CLI_IOCTL_SET_READ_TIMEOUT = 10100,
    CLI_IOCTL_SET_WRITE_TIMEOUT = 10105,
    CLI_IOCTL2_SET_DISPOSE = 101,
    CLI_IOCTL2_GET_CTX_ID = 102,
    CLI_IOCTL2_GET_LAST_CMD_IDX = 103,
    CLI_IOCTL2_ATTACH_CTX = 104,
    CLI_IOCTL2_ATTACH_CTX_REPLY = 105,
    CLI_IOCTL2_CTX_RUN_STATUS = 106,
    CLI_IOCTL2_CTX_REQ_STOP = 107,
    CLI_IOCTL2_SEEKDIR = 10050,
    CLI_IOCTL2_QHASH_INIT = 10103,
    CLI_IOCTL2_QHASH_CAL = 10104,
    CLI_IOCTL2_QHASH_GET = 10105,
    CLI_IOCTL2_BCOUNT_INIT = 10106,
    CLI_IOCTL2_BCOUNT_CAL = 10107,
    CLI_IOCTL2_PWRITEX_EXEC = 10108,
    CLI_IOCTL2_PWRITEX_INIT = 10109,
    CLI_IOCTL2_QHASH_MAX = 10110,
    CLI_IOCTL2_QHASH_GET_PSTR = 10113,
    CLI_IOCTL2_CHAIN_READ = 10114,
    CLI_IOCTL2_CHAIN_WRITE = 10115,
};

// The server versions from which requests and forms are there.
inline constexpr const char* CLI_VER_PWRITEX = "1.5.2";    // pattern writes ("pwritx")
inline constexpr const char* CLI_VER_STAT2 = "1.5.3";      // long status replies and listing rows
inline constexpr const char* CLI_VER_HASH = "1.5.9";       // hashing jobs
inline constexpr const char* CLI_VER_PWRITEX2 = "1.6.2";   // pattern writes by ioctl2, byte counts
inline constexpr const char* CLI_VER_HASH_BITS = "1.6.3";  // hash bits above 0x3FF, their query
inline constexpr const char* CLI_VER_PREAD = "1.6.4";      // "pread" and "pwrite"
inline constexpr const char* CLI_VER_VSS = "1.6.7";        // the open flag BAK_VSS
inline constexpr const char* CLI_VER_HASH_GET2 = "1.6.8";  // per-block hash lists
inline constexpr const char* CLI_VER_ARGS = "1.8.2";       // the open flag ARGS, the log path
inline constexpr const char* CLI_VER_OPENDIR2 = "1.8.5";   // "opendir2"
inline constexpr const char* CLI_VER_SHELL = "1.8.7";      // "allow_shell" in the info text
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
