// The session's jobs over its handles, reached through "ioctl2": quick
// hashing (10103 open, 10104 hash a range, 10105 one raw digest, 10110 the
// algorithm mask, 10113 the per-block lists), byte counting (10106, 10107),
// pattern writes (10109 prepare, 10108 write a range; over a file handle
// with the session's pattern block px, which "pwritx" shares) and chained transfers
// of many ranges in one request (10114 read, 10115 write).
//
// A session holds at most one job of each kind, bound to one of its file or
// device handles (named by its wire value, looked up only in the session's
// own lists). A new open replaces the old job; closing the handle drops the
// jobs bound to it; the session's end frees them all. A request for a job
// that is not there answers -4 "no job". Writing sub-codes (10108, 10109,
// 10115) need the write right.
#pragma once

#include <cstdint>

struct sd_ctx;
struct srv_ioctl2_req;
struct vf_t;

int srv_qhash_init(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_qhash_cal(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_qhash_get(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_qhash_max(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_qhash_get_pstr(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_bcount_init(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_bcount_cal(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_pwritex_init(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_pwritex_exec(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_chain_read(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_chain_write(sd_ctx* ctx, srv_ioctl2_req* q);

// Drops every job bound to a handle that is being closed.
void sd_job_drop_handle(sd_ctx* ctx, const vf_t* h);
// Frees every job (their tasks on the shared pool end on their own).
void sd_job_free(sd_ctx* ctx);
