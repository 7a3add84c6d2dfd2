// Commands on an open file or device handle that move no data: "seek"
// (15), "fsync" (14), "ftruncate" (16), "flock" (23), "futime" (22) and
// "futime2" (27). Replies: "errno", "errno_str" and, for "seek", "offset"
// (the new position, -1 after a failure).
//
// "fsync", "ftruncate", "futime" and "futime2" change the file: their rows
// carry the write policy. Block devices seek only from the start and have
// no locks or times (-37).
//
// "flock" takes the operating system's record locks, which belong to the
// daemon process: locks taken through different sessions on one file do
// not exclude each other, and closing any descriptor of a file (a "close"
// of another session's handle on the same file too) releases every lock
// the process holds on it. A lock request without 0x10 waits until the
// range is free, retrying in short steps, and ends with -70 when the
// session is asked to stop.
#pragma once

#include "libpack/blobmsg.h"

struct sd_ctx;

extern const blobmsg_policy_t g_srv_seek_policy[3];      // "fd", "offset", "mode" (int64 each)
extern const blobmsg_policy_t g_srv_fsync_policy[1];     // "fd"
extern const blobmsg_policy_t g_srv_ftruncate_policy[2]; // "fd", "len" int64
extern const blobmsg_policy_t g_srv_flock_policy[4];     // "fd", "type" int32, "offset", "len" int64
// "fd", "time_access", "time_write", "time_create" (int64), then for
// "futime2" "time_access_ns", "time_write_ns", "time_create_ns" (int32).
extern const blobmsg_policy_t g_srv_futime_policy[7];

// 0 or the send result after a reply; the parse result (negative) without
// one.
int srv_seek(sd_ctx* ctx);
int srv_fsync(sd_ctx* ctx);
int srv_ftruncate(sd_ctx* ctx);
int srv_flock(sd_ctx* ctx);
int srv_futime_cmd(sd_ctx* ctx);
int srv_futime2_cmd(sd_ctx* ctx);
int srv_futime3(sd_ctx* ctx, int with_ns);
