// The read commands: "read" (12) at the handle's position, which it
// advances, and "pread" (29) at an explicit offset. The reply carries
// "errno", "errno_str", "len" (bytes read, 0 after a failure), "flags" (0)
// and "data", the bytes packed with the session's codec.
//
// A "len" outside 0..SRV_XFER_MAX answers -2 with "len" 0 and an empty
// "data". The bytes sent pass the user's upload limit after the reply.
#pragma once

#include <cstdint>

#include "libpack/blobmsg.h"

struct sd_ctx;

// Largest "len" of one read or write: its packed bound and the frame's
// fields stay below the largest body.
inline constexpr int32_t SRV_XFER_MAX = 0x800000;

extern const blobmsg_policy_t g_srv_read_policy[2];   // "fd" int64, "len" int32
extern const blobmsg_policy_t g_srv_pread_policy[3];  // the same and "offset" int64

// 0 or the send result after a reply; without one the parse result
// (negative), 5 without a buffer, 7 when packing failed (also when the
// session has no codec yet).
int srv_read_cmd(sd_ctx* ctx);
int srv_pread_cmd(sd_ctx* ctx);
int srv_read_imp(sd_ctx* ctx, const blobmsg_policy_t* policy, int count, int with_offset);
