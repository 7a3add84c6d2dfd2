// The session's listing and multi-file jobs, reached through "ioctl2":
// listings of a directory or a whole tree as records (10120 open, 10121
// close, 10122 list one more directory, 10123 the next chunk) and
// multi-file jobs (10130 open, 10131 close, 10132 the next results; 10133
// read, 10134 create entries, 10135 write, 10136 remove, 10138 clear the
// base directory, 10140 prepare a mirror, 10141 hard links).
//
// A session holds at most one job of each kind; a new open closes the old
// one, and the session's end closes both. Requests for a job that is not
// there answer -4; closes always succeed. Every path is checked under the
// session's rights and path rules: the listing's root and each directory
// listed later (which must lie under the root), each listed entry of a
// user with rules, and every path a multi-file command touches.
#pragma once

struct sd_ctx;
struct srv_ioctl2_req;

enum : unsigned {
    KXSD_IOCTL2_RDIR_OPEN = 10120,
    KXSD_IOCTL2_RDIR_CLOSE = 10121,
    KXSD_IOCTL2_RDIR_ENUM_DIR = 10122,
    KXSD_IOCTL2_RDIR_READ = 10123,
    KXSD_IOCTL2_MFILE_OPEN = 10130,
    KXSD_IOCTL2_MFILE_CLOSE = 10131,
    KXSD_IOCTL2_MFILE_GET_RET = 10132,
    KXSD_IOCTL2_MFILE_READ = 10133,
    KXSD_IOCTL2_MFILE_CREATE_DIR = 10134,
    KXSD_IOCTL2_MFILE_WRITE = 10135,
    KXSD_IOCTL2_MFILE_DEL = 10136,
    KXSD_IOCTL2_MFILE_DEL_DIR_FILES = 10138,
    KXSD_IOCTL2_MFILE_SYNC_INIT = 10140,
    KXSD_IOCTL2_MFILE_HARDLINK = 10141,
};

int srv_rdir_open(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_rdir_close(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_rdir_enum_dir(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_rdir_read_dlist(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_mfile_open(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_mfile_close(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_mfile_get_list_ret(sd_ctx* ctx, srv_ioctl2_req* q);
// 10133-10141: the command of the sub-code.
int srv_mfile_add_type_list(sd_ctx* ctx, srv_ioctl2_req* q);

// Closes both jobs of a session (its end).
void sd_rdir_free(sd_ctx* ctx);
