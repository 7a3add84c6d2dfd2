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

#include "libpack/blobmsg.h"

struct sd_ctx;

// Sub-codes of ioctl2 (apart from those of the ioctl request).
enum kxsd_ioctl2_code : uint32_t {
    KXSD_IOCTL2_SET_DISPOSE = 101,
    KXSD_IOCTL2_GET_CTX_ID = 102,
    KXSD_IOCTL2_GET_LAST_CMD_IDX = 103,
    KXSD_IOCTL2_ATTACH_CTX = 104,
    KXSD_IOCTL2_ATTACH_CTX_REPLY = 105,
    KXSD_IOCTL2_CTX_RUN_STATUS = 106,
    KXSD_IOCTL2_CTX_REQ_STOP = 107,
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

// Fields of code 8: "fd" int64, "cmd" int32, "data" binary, "olen" int32.
extern const blobmsg_policy_t g_srv_ioctl2_policy[4];

// The handler of code 8.
int srv_ioctl2(sd_ctx* ctx);
