// Request code 8, "ioctl2": one request carries a sub-code, a handle, an
// argument block and the size of the output the client accepts; the reply
// carries "errno", "errno_str" and the output bytes as "data".
//
// Sub-codes are rows of a table {code, name, routine}; a routine gets the
// session and the request, writes its output into req->out (req->olen
// bytes) and sets req->out_len, and gives 0 or a negative value with the
// failure in the session's err.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "libpack/blobmsg.h"

struct sd_ctx;
struct sd_path;

// Sub-codes of ioctl2 (apart from those of the ioctl request): the login
// settings (10, 11), ids (12), session control (101-107), path utilities
// (10001-10010), listing positions (10050, 10051), shell commands (10101),
// and the session's jobs (10103-10115).
enum kxsd_ioctl2_code : uint32_t {
    KXSD_IOCTL2_CONF_GET = 10,
    KXSD_IOCTL2_CONF_SET = 11,
    KXSD_IOCTL2_VAR_GET = 12,
    KXSD_IOCTL2_SET_DISPOSE = 101,
    KXSD_IOCTL2_GET_CTX_ID = 102,
    KXSD_IOCTL2_GET_LAST_CMD_IDX = 103,
    KXSD_IOCTL2_ATTACH_CTX = 104,
    KXSD_IOCTL2_ATTACH_CTX_REPLY = 105,
    KXSD_IOCTL2_CTX_RUN_STATUS = 106,
    KXSD_IOCTL2_CTX_REQ_STOP = 107,
    KXSD_IOCTL2_STATVFS = 10001,
    KXSD_IOCTL2_READLINK = 10002,
    KXSD_IOCTL2_LLSXATTR = 10003,
    KXSD_IOCTL2_LGETXATTR = 10004,
    KXSD_IOCTL2_LRMXATTR = 10005,
    KXSD_IOCTL2_LDIRENT = 10006,
    KXSD_IOCTL2_CDIR_MT = 10007,
    KXSD_IOCTL2_REALPATH_MT = 10008,
    KXSD_IOCTL2_UMASK = 10009,
    KXSD_IOCTL2_GET_CRC32 = 10010,
    KXSD_IOCTL2_SEEKDIR = 10050,
    KXSD_IOCTL2_TELLDIR = 10051,
    KXSD_IOCTL2_SMCTL = 10100,
    KXSD_IOCTL2_SHELL_CMD = 10101,
    KXSD_IOCTL2_QHASH_INIT = 10103,
    KXSD_IOCTL2_QHASH_CAL = 10104,
    KXSD_IOCTL2_QHASH_GET = 10105,
    KXSD_IOCTL2_BCOUNT_INIT = 10106,
    KXSD_IOCTL2_BCOUNT_CAL = 10107,
    KXSD_IOCTL2_PWRITEX_EXEC = 10108,
    KXSD_IOCTL2_PWRITEX_INIT = 10109,
    KXSD_IOCTL2_QHASH_MAX = 10110,
    KXSD_IOCTL2_QHASH_GET_PSTR = 10113,
    KXSD_IOCTL2_CHAIN_READ = 10114,
    KXSD_IOCTL2_CHAIN_WRITE = 10115,
};

// Largest "olen": a reply must fit one blob attribute.
inline constexpr int32_t SRV_IOCTL2_OLEN_MAX = 0x800000;

struct srv_ioctl2_req {
    uint32_t fd;          // low 32 bits of "fd"
    uint32_t cmd;         // the sub-code
    const uint8_t* data;  // the argument block
    size_t data_len;
    char* out;            // the output buffer, NULL when olen is 0
    int32_t olen;         // its size
    int32_t out_len;      // bytes of output (starts as olen)
    struct sd_ctx* attach;  // set by 104 and 105: the kept session reserved for the hand-over
};

struct srv_ioctl2_row {
    uint32_t code = 0;
    const char* name = nullptr;
    int (*proc)(sd_ctx* ctx, srv_ioctl2_req* req) = nullptr;
};

// Helpers of the routines. Each records in the session's err and gives -1
// (output length 0), or gives 0.
//   srv_ioctl2_fail: the code and the formatted text.
//   srv_ioctl2_text: text output with its NUL; -2 when the output buffer
//                    (none included) is too small for it.
//   srv_ioctl2_arg:  the argument text (up to its NUL or the field's end).
//   srv_ioctl2_zero: the output is the whole buffer, zeros where the
//                    routine wrote nothing (from `from` on).
int srv_ioctl2_fail(sd_ctx* ctx, srv_ioctl2_req* q, int code, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int srv_ioctl2_text(sd_ctx* ctx, srv_ioctl2_req* q, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
std::string srv_ioctl2_arg(const srv_ioctl2_req* q);
//   srv_ioctl2_arg_in_place: the same text where it lies in the session's
//                    request buffer, for a routine that decodes a large
//                    argument in place instead of copying it; NULL when
//                    the field holds no NUL (srv_ioctl2_arg serves then).
char* srv_ioctl2_arg_in_place(srv_ioctl2_req* q);
int srv_ioctl2_zero(srv_ioctl2_req* q, size_t from);
//   srv_ioctl2_path: a path of an argument resolved and judged
//                    (sd_path_resolve with flags) into judged, whose use
//                    text the routine works on. false with the refusal
//                    recorded.
bool srv_ioctl2_path(sd_ctx* ctx, srv_ioctl2_req* q, const std::string& text, int flags, sd_path* judged);

// Fields of code 8: "fd" int64, "cmd" int32, "data" binary, "olen" int32.
extern const blobmsg_policy_t g_srv_ioctl2_policy[4];

// The handler of code 8.
int srv_ioctl2(sd_ctx* ctx);
