// The session's rsync context, reached through "ioctl2" 10150-10161:
// 10150 create it ("strong-sum length TAB buffer size"), 10151 let go of
// it; signatures (10152 open "path TAB block length", 10153 close, 10154
// read), deltas (10155 open "path", 10156 close, 10157 write signature
// bytes, 10158 read), patches (10159 open "path", 10160 close with an
// optional set-stat text, 10161 write delta bytes). An empty 10157 or
// 10161 ends its stream; 10154 and 10158 answer -52 while no output is
// ready and length 0 at the end.
//
// A session holds one reference to its context; "ioctl" 10202 borrows
// another session's (a reference of its own), so that two connections can
// work one job. Values are bounded: buffer size 1 to the ioctl2 output cap,
// strong-sum length 0 to 32, block length 1 to 16 MiB. Without a context
// 10151-10161 answer -4; sub-codes without output answer "olen" zeros.
#pragma once

#include <cstdint>

struct sd_ctx;
struct srv_ioctl2_req;

// The threads an rsync context keeps while it lives ("sig_cmder",
// "delta_cmder", "patch_cmder"), counted in its session's job threads.
inline constexpr int32_t SD_RSYNC_THREADS = 3;

enum : unsigned {
    KXSD_IOCTL2_RSYNC_INIT = 10150,
    KXSD_IOCTL2_RSYNC_EXIT = 10151,
    KXSD_IOCTL2_RSYNC_SIG_OPEN = 10152,
    KXSD_IOCTL2_RSYNC_SIG_CLOSE = 10153,
    KXSD_IOCTL2_RSYNC_SIG_READ = 10154,
    KXSD_IOCTL2_RSYNC_DELTA_OPEN = 10155,
    KXSD_IOCTL2_RSYNC_DELTA_CLOSE = 10156,
    KXSD_IOCTL2_RSYNC_DELTA_WRITE = 10157,
    KXSD_IOCTL2_RSYNC_DELTA_READ = 10158,
    KXSD_IOCTL2_RSYNC_PATCH_OPEN = 10159,
    KXSD_IOCTL2_RSYNC_PATCH_CLOSE = 10160,
    KXSD_IOCTL2_RSYNC_PATCH_WRITE = 10161,
};

int srv_rsync_init(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_rsync_exit(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_rsync_sig_open(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_rsync_sig_close(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_rsync_sig_read(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_rsync_delta_open(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_rsync_delta_close(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_rsync_delta_write(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_rsync_delta_read(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_rsync_patch_open(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_rsync_patch_close(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_rsync_patch_write(sd_ctx* ctx, srv_ioctl2_req* q);

// 10202 "rsync": ctx's slot takes a reference to other's context (none when
// other has none), letting go of its own. 0.
int sd_rsync_borrow(sd_ctx* ctx, sd_ctx* other);
// The session's end: its reference given back.
void sd_rsync_free(sd_ctx* ctx);
