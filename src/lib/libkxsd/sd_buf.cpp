// Large buffers lent to one request at a time (the store they go back to
// is in sd_buf_store.cpp).
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_buf.h"


#include "libkxsd/sd_ctx.h"
#include "libpack/blob.h"
#include "libpack/zcomp.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/memory/mem_acct.h"
#include "liblog/liblog.h"

void* srv_work_buf(sd_ctx* ctx, size_t size) {
    zcomp_ctx_t* pack = &ctx->pack;
    if (size > SD_BUF_NORMAL && pack->work_size < size) {
        size_t got = 0;
        void* p = srv_buf_lend(size, &got);
        if (!p) return nullptr;
        srv_buf_give(pack->work, pack->work_size);
        pack->work = p;
        pack->work_size = got;
    }
    return zcomp_alloc_align_pagesize(pack, size);
}

namespace {

// Gives a buffer of srv_buf_lend (or any os_malloc_align block) back and
// forgets it.
template <typename Ptr, typename Size>
void give_back(Ptr*& buf, Size& size) {
    srv_buf_give(buf, size);
    buf = nullptr;
    size = 0;
}

}  // namespace

void srv_request_done(sd_ctx* ctx) {
    if (ctx->big_buf) give_back(ctx->big_buf, ctx->big_size);
    if (ctx->pack.work_size > SD_BUF_NORMAL) give_back(ctx->pack.work, ctx->pack.work_size);
}

void srv_bufs_release(sd_ctx* ctx) {
    srv_request_done(ctx);
    os_free(ctx->recv_buf);
    ctx->recv_buf = nullptr;
    ctx->recv_buf_size = 0;
    give_back(ctx->pack.work, ctx->pack.work_size);
    // The last reply stays for a resend (ioctl2 105 answers it byte for
    // byte), in a buffer of its own size.
    const auto* root = static_cast<const blob_attr_t*>(ctx->reply.buf);
    if (!root) return;
    const size_t len = blob_pad_len(root);
    if (len >= ctx->reply.buflen) return;
    const size_t head = ctx->reply.head ? static_cast<size_t>(reinterpret_cast<const uint8_t*>(ctx->reply.head) -
                                                              static_cast<const uint8_t*>(ctx->reply.buf))
                                        : 0;
    if (head >= len) return;
    // Fitted for the account the reply counts to, whichever thread ends the
    // connection: it stays its user's while the session keeps it.
    const mem_acct_scope hers(ctx_mem_acct(ctx));
    if (void* fit = os_realloc(ctx->reply.buf, len)) {
        ctx->reply.buf = fit;
        if (ctx->reply.head) ctx->reply.head = reinterpret_cast<blob_attr_t*>(static_cast<uint8_t*>(fit) + head);
        ctx->reply.buflen = len;
    }
}
