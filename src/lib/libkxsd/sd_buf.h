// Large buffers lent to one request at a time.
//
// A session keeps buffers of the normal size only (SD_BUF_NORMAL): a
// request whose body, work or output is larger borrows a buffer here for
// that request and gives it back once it is answered (srv_request_done),
// and a session kept for re-attach keeps no buffer beyond its last reply,
// held at its own size (srv_bufs_release; a reply is at most 8 MiB). What is given back stays in a
// store shared by every session, at most SD_BUF_STORE_MAX bytes, so that a
// stream of large requests allocates nothing per request; the check timer
// frees what was not used since its last round.
//
// Every buffer is page-aligned (os_malloc_align); the pack context's work
// buffer is such a buffer too.
#pragma once

#include <cstddef>
#include <cstdint>

struct sd_ctx;

enum : uint32_t {
    SD_BUF_NORMAL = 0x100010,          // a session's own buffers: the receive buffer's size
    SD_BUF_GRAIN = 0x100000,           // lent sizes are multiples of this
    SD_BUF_STORE_MAX = 64 * 0x100000,  // bytes the store keeps at most
};

// A page-aligned buffer of at least want bytes (*size: its size), from the
// store or new; NULL without memory. While lent it counts to the account
// the calling thread works for (mem_acct.h), whoever made it: a stored
// buffer that would take that account past its bound is refused (NULL, the
// refusal noted in the thread's count), and stays stored.
void* srv_buf_lend(size_t want, size_t* size);
// Gives a buffer of srv_buf_lend (or any os_malloc_align block of size
// bytes) back: the store keeps it when it has room, the daemon's own (no
// user's) while it is stored, else it is freed. NULL is allowed.
void srv_buf_give(void* buf, size_t size);
// Frees the store's buffers that were not lent since the last call (all of
// them when all is set). The check timer calls it every round.
void srv_buf_trim(int all);
// Bytes the store holds now.
size_t srv_buf_stored();

// The pack context's work buffer of at least size bytes, as
// zcomp_alloc_align_pagesize gives it; above the normal size it is lent
// for this request. NULL without memory.
void* srv_work_buf(sd_ctx* ctx, size_t size);
// The end of a request (its reply sent, or none): the buffers lent for it
// go back.
void srv_request_done(sd_ctx* ctx);
// The session is kept without its connection: its receive and work buffers
// go, and its last reply stays in a buffer of its own size, to be sent
// again on a resend, counted to the session's user as before.
void srv_bufs_release(sd_ctx* ctx);
