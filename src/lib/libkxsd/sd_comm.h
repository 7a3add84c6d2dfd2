// Request and reply frames of the file RPC protocol (kxp_frame) and the
// reply builder every handler uses.
//
// A frame is "K", "X", a version byte, a command code byte (replies: 2 and
// 0xFF), then one blob attribute (the body's root table) whose 24-bit
// length L includes its head word, padded with zeros to P = L rounded up to
// 4; the frame is 4 + P bytes. A body is refused when P is below 4, above
// KXP_FRAME_MAX, or above KXP_LOGIN_FRAME_MAX before the login.
//
// Every reply is a table that begins with "errno" (int32) and "errno_str"
// (string, empty on success), then the command's results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "libpack/blob.h"
#include "libpack/blobmsg.h"

struct sd_ctx;
struct pl_err_t;
struct net_ctx_t;
struct srv_cmd_row;

enum : uint32_t {
    KXP_FRAME_HEAD = 8,
    KXP_FRAME_MAX = 0x1000000,      // largest body: the padded 24-bit length
    KXP_LOGIN_FRAME_MAX = 0x10000,  // largest body before the login
    KXP_REPLY_VERSION = 2,
    KXP_REPLY_CODE = 0xFF,
};

// Results of srv_recv_request.
enum : int {
    SRV_RECV_OK = 0,
    SRV_RECV_NET = 1,      // the read failed, was stopped or the connection closed
    SRV_RECV_MAGIC = 2,    // neither "K" nor "X" in place
    SRV_RECV_TIMEOUT = 3,  // nothing within the read time-out
    SRV_RECV_NOMEM = 5,    // (not given: a body no buffer can be had for is SRV_RECV_REFUSED)
    SRV_RECV_REFUSED = 6,  // no buffer could be had for the body: it was read and dropped, to be answered -8
    SRV_RECV_LENGTH = 8,   // short head or body, or a length outside the limits
};

// Reads one request into the session's receive buffer (head word first,
// recv_len = P) and gives its command code. A body for which no buffer can
// be had (the user's bound, the daemon's ceiling or limit refused it) is
// read and dropped: SRV_RECV_REFUSED with its code, for the caller to
// answer -8 (srv_send_refusal), so that the stream stays in step.
int srv_recv_request(sd_ctx* ctx, int* code);
// Writes one reply frame of the blob (len: its padded length, at least 4),
// counting it in ctx->reply_count first. 0; 1 a write failed; 8 len < 4.
int kxsd_send_request(sd_ctx* ctx, const void* blob, int len);
// The same on the connection of another record (the hand-over of a
// re-attach), still counted in ctx.
int kxsd_send_request_on(sd_ctx* ctx, net_ctx_t* nc, const void* blob, int len);

// What a handler returns when it could not build its answer (no memory for
// the reply or its work area) and sent nothing: srv_call_handler answers
// -8 in its place.
inline constexpr int SRV_HANDLER_UNANSWERED = 5;

// Starts the session's reply: "errno" and "errno_str". err NULL means
// success (0 and ""); otherwise the record's code and message, logged first
// with the command's name (a record holding 0 answers -1). 0, or -1 when
// the reply could not be built.
int srv_reply_errno(sd_ctx* ctx, const pl_err_t* err);
// The same with a code and text of the command's own (the login results).
// A -8 names the user and what refused it (sd_mem_words: her bound, the
// daemon's ceiling or limit, a mark) in place of generic words, and is
// said in one warning line that names the command, the user and the peer
// (summed with the user's other failed requests, srv_line_level); a
// request's line says it once however many times its answer is built.
int srv_reply_code(sd_ctx* ctx, int code, const char* text);
// Sends the session's reply; the result of kxsd_send_request.
int srv_reply_send(sd_ctx* ctx);
// The error reply: "errno" and "errno_str" only, sent.
int srv_send_error(sd_ctx* ctx, int code, const char* text);
// The answer of a request that could not be served for want of memory (or
// of any refusal with code): the error reply, with "len" 0 for a row whose
// replies report a count (row may be NULL). A -8 names the user and the
// bound, mark or limit that refused (sd_mem_words). It is built in the
// session's reply when that can be had, else in the session's reserve
// (sd_ctx::refusal, its text cut to fit), which needs no memory at all, and
// sent without any allocation of the send being refused: a refusal is
// always an answer. The result of kxsd_send_request, or -1 when not even
// the reserve could hold it.
int srv_send_refusal(sd_ctx* ctx, const srv_cmd_row* row, int code, const char* text);
// The answer of a connection refused before it has a session or a thread
// (at accept, for want of a task): the error reply with code and text
// (cut to fit), built on the caller's stack, with no allocation, and
// written on the plain socket fd in one send that never waits (a new
// socket's buffer holds it), so that the listener's thread can send it
// before it closes the connection. 0 once written whole, else -1.
int srv_refuse_connection(int fd, int code, const char* text);
// The session's last reply as it was sent (its reply, or the reserve when
// a refusal went from there): what a resend writes again. NULL: none.
const blob_attr_t* srv_last_reply(const sd_ctx* ctx);

// Matches the received body against the field policy of the command being
// served (every field required). 0, or -1.
int srv_parse_request(sd_ctx* ctx, blob_attr_t** tb);

// The trace line of a request that started at start (os_time_ms): its level
// and its time text ("%u ms", "%0.3f s" from one second on, "N/A" without
// tracing). code is 0 when the request did not fail, else the failure's
// portable code (srv_fail_code). A failure the client caused
// (srv_client_fault: a refusal by rights or rules, a wrong handle or
// argument, a name that does not fit) logs at warning level, any other at
// error level, but a refusal for memory (-8), which its answer's own
// warning line names (srv_reply_code), at verbose level; a success with
// file-access tracing at debug level, or at warning level from 3000 ms on;
// else at verbose level. A failure's line goes through srv_line_level.
int srv_trace_level(const sd_ctx* ctx, int code, uint64_t start, char* time_text, size_t size);
// The same without srv_line_level, for callers that change the level
// further and then pass it there themselves.
int srv_trace_level_raw(const sd_ctx* ctx, int code, uint64_t start, char* time_text, size_t size);
// The level at which the line of a request that failed with code (0: did
// not fail) is written: level, or LOG_VERB when it is one of the failures
// that a user (before a login: a peer) repeats within a second, which are
// summed into one line a second with their count ("user=[bob]: N more
// failed requests in the last M ms (the last: [path] from peer=[...]), not
// logged one by one"; logsum.h), naming the path of the last one when it
// named one (path, as its line shows it; NULL: none). Only lines at warning
// or error level are summed.
int srv_line_level(const sd_ctx* ctx, int code, int level, const char* path = nullptr);
// The summer of srv_line_level: made by the server's start, freed (its
// counts written) by its exit.
void srv_refusal_sum_init();
void srv_refusal_sum_exit();
// The same for requests on paths (opens, status, listings): a failure with
// code -114 or -104 to -102 (busy, bad name, missing path or file) logs at
// warning level only while tracing, else at verbose level; path is the one
// the request names, for the summary of srv_line_level.
int srv_trace_level_path(const sd_ctx* ctx, int code, uint64_t start, char* time_text, size_t size,
                         const char* path = nullptr);
// 1 when code tells a failure that the client's request caused rather than
// the daemon: refusals by the user's rights, rules or read-only mode, a
// wrong handle, argument or call order, a request the server does not
// serve, a path or name that is missing, exists, does not fit or is busy,
// a file it names as an image that is none (bad magic, head or data), and
// a refusal by a limit the request would pass (-52: threads, tasks, a
// child's id, a lock another holds; -106: handles, descriptors).
int srv_client_fault(int code);
// The level of a line that reports a failure with code: warning for a
// client's fault (srv_client_fault), else error.
int srv_fail_level(int code);
// 0 when failed is false, else err's code, or VERR_GENERAL (-1) when err
// holds none.
int srv_fail_code(bool failed, const pl_err_t* err);
// 1 while the session's file-access tracing is on.
int srv_tracing(const sd_ctx* ctx);
// What a request's line adds when it tells a failure (code not 0), so that
// a refusal names whom it refused: " user=[%s] peer=[%s]", the session's
// user (in its inert form, str_escape_ctl; empty before a login) and its
// client's address. "" for a success.
std::string srv_who(const sd_ctx* ctx, int code);
