// The request boundary of a session: buffers lent to a large request and
// given back once it is answered (counted to the borrower while lent), a
// session kept without its connection that keeps no large buffer, and a
// handler that runs out of memory.
#include "libkxsd/sd_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "libkxsd/pool_session.h"
#include "libkxsd/sd_buf.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_mem.h"
#include "libpack/blobmsg.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_acct.h"

namespace {

int g_runs = 0;

// Takes a large work buffer, then runs out of memory.
int out_of_memory(sd_ctx* ctx) {
    ++g_runs;
    EXPECT_NE(srv_work_buf(ctx, 4 * size_t{SD_BUF_NORMAL}), nullptr);
    throw std::bad_alloc();
}

int answers(sd_ctx* ctx) {
    ++g_runs;
    return srv_send_error(ctx, 0, "");
}

// Grows the reply by g_grow bytes (as a read reserves its data), then
// answers with none of them (as a short read does): the reply keeps its
// size between requests.
size_t g_grow = 0;
int grows(sd_ctx* ctx) {
    ++g_runs;
    void* data = nullptr;
    blob_attr_t* attr = nullptr;
    if (srv_reply_code(ctx, 0, "") != 0 || !(attr = blobmsg_alloc_binary_buffer(&ctx->reply, "data", g_grow, &data)))
        return SRV_HANDLER_UNANSWERED;
    blobmsg_add_binary_buffer(&ctx->reply, attr, 0);
    return srv_reply_send(ctx);
}

// The allocation layer's blocks, refused on the threads that ask for it.
thread_local bool t_refuse_all = false;
void* refusing_malloc(size_t size) { return t_refuse_all ? nullptr : std::malloc(size); }
void* refusing_realloc(void* block, size_t size) { return t_refuse_all ? nullptr : std::realloc(block, size); }
void plain_free(void* block) { std::free(block); }

struct reply_t {
    int32_t errno_ = 1;
    std::string text;
};

class ServeTest : public PoolSessionTest {
protected:
    void SetUp() override {
        PoolSessionTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_), 0);
        ctx_->nc.type = NET_TCP_TYPE;
        ctx_->nc.sock = fd_[0] + 1;  // a socket handle is the descriptor plus one
        ctx_->nc.read_timeout = 5000;
        ctx_->certified = 1;
        g_runs = 0;
    }
    void TearDown() override {
        close(fd_[1]);
        PoolSessionTest::TearDown();
    }

    // Everything of n bytes the session sent.
    std::vector<uint8_t> take(size_t n) {
        std::vector<uint8_t> out(n);
        for (size_t got = 0; got < n;) {
            const ssize_t r = read(fd_[1], out.data() + got, n - got);
            if (r <= 0) return {};
            got += static_cast<size_t>(r);
        }
        return out;
    }
    // The next reply frame's "errno" and "errno_str".
    reply_t reply() {
        reply_t r;
        const std::vector<uint8_t> head = take(8);
        if (head.size() != 8 || head[0] != 'K' || head[1] != 'X') return r;
        const uint32_t word = (uint32_t{head[4]} << 24) | (uint32_t{head[5]} << 16) | (uint32_t{head[6]} << 8) | head[7];
        const size_t pad = (((word & 0xFFFFFF) + 3) & ~3u);
        if (pad < 4) return r;
        // The root attribute whole, its head word first, in one buffer of
        // its padded length.
        std::vector<uint8_t> root(pad);
        memcpy(root.data(), head.data() + 4, 4);
        const std::vector<uint8_t> rest = take(pad - 4);
        if (rest.size() != pad - 4) return r;
        if (!rest.empty()) memcpy(root.data() + 4, rest.data(), rest.size());
        static const blobmsg_policy_t policy[2] = {{"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}};
        blob_attr_t* tb[2] = {};
        const auto* attr = reinterpret_cast<const blob_attr_t*>(root.data());
        if (blobmsg_parse(policy, 2, tb, blob_data(attr), blob_len(attr)) != 0 || !tb[0] || !tb[1]) return r;
        r.errno_ = static_cast<int32_t>(blobmsg_get_u32(tb[0]));
        r.text = blobmsg_get_string(tb[1]);
        return r;
    }
    // Sends a request frame of code 4 whose body carries size bytes more.
    void send_frame(size_t size) {
        blob_buf_t b{};
        ASSERT_EQ(blob_buf_init(&b, BLOBMSG_TYPE_TABLE), 0);
        std::vector<uint8_t> pad(size);
        ASSERT_EQ(blobmsg_add_field(&b, BLOBMSG_TYPE_BINARY, "pad", pad.data(), pad.size()), 0);
        const auto* root = static_cast<const blob_attr_t*>(b.buf);
        std::vector<uint8_t> frame = {'K', 'X', 1, 4};
        const auto* p = reinterpret_cast<const uint8_t*>(root);
        frame.insert(frame.end(), p, p + blob_pad_len(root));
        blob_buf_free(&b);
        std::thread writer([&] {
            for (size_t done = 0; done < frame.size();) {
                const ssize_t n = write(fd_[1], frame.data() + done, frame.size() - done);
                if (n <= 0) return;
                done += static_cast<size_t>(n);
            }
        });
        int code = 0;
        EXPECT_EQ(srv_recv_request(ctx_, &code), SRV_RECV_OK);
        EXPECT_EQ(code, 4);
        writer.join();
    }

    int fd_[2] = {-1, -1};
};

TEST_F(ServeTest, HandlerOutOfMemoryIsAnsweredAndTheSessionServesOn) {
    const srv_cmd_row oom{.name = "oom", .code = 200, .handler = out_of_memory};
    const srv_cmd_row ok{.name = "ok", .code = 201, .handler = answers};
    EXPECT_EQ(srv_call_handler(ctx_, &oom), VERR_NO_MEMORY);
    const reply_t r = reply();
    EXPECT_EQ(r.errno_, VERR_NO_MEMORY);
    // No bound refused it: the system did, and the answer says so.
    EXPECT_EQ(r.text.rfind("memory ran out: the system refused it, the daemon holds ", 0), 0u) << r.text;
    EXPECT_LE(ctx_->pack.work_size, size_t{SD_BUF_NORMAL}) << "the work buffer lent to the request went back";
    EXPECT_EQ(srv_call_handler(ctx_, &ok), 0);
    EXPECT_EQ(reply().errno_, 0);
    EXPECT_EQ(g_runs, 2);
}

// A login takes what the session made before it for no one (its receive
// buffer, the login's reply) to its user, and what its requests grow
// afterwards (a read's reply, kept between requests) counts to her; past
// her bound a request whose answer would grow is answered -8, naming her
// and the bound. A session whose blocks her bound refuses at its login
// gives them back.
TEST_F(ServeTest, LoginTakesTheSessionsMemoryToItsUser) {
    constexpr uint64_t kMiB = 1u << 20;
    const srv_cmd_row grow{.name = "grow", .code = 202, .handler = grows};
    // Before the login: a body and an answer, the daemon's own.
    ctx_->certified = 0;
    send_frame(1000);
    ASSERT_EQ(srv_send_error(ctx_, 1, "Wrong user or password"), 0);
    EXPECT_EQ(reply().errno_, 1);
    ASSERT_TRUE(ctx_->recv_buf && ctx_->reply.buf);
    conf_.max_user_mem = 64 * kMiB;
    ASSERT_EQ(ctx_login(ctx_, "serve-login-user", nullptr, 0), 0);
    mem_acct_t* user = ctx_mem_acct(ctx_);
    ASSERT_NE(user, nullptr);
    const uint64_t before = mem_acct_held(user);
    ctx_take_account(ctx_);
    EXPECT_GE(mem_acct_held(user) - before, static_cast<uint64_t>(ctx_->recv_buf_size) + ctx_->reply.buflen);

    const mem_acct_scope work(user);
    g_grow = 4 * kMiB;
    EXPECT_EQ(srv_call_handler(ctx_, &grow), 0);
    EXPECT_EQ(reply().errno_, 0);
    EXPECT_GE(ctx_->reply.buflen, g_grow);
    EXPECT_GE(mem_acct_held(user) - before, g_grow) << "the reply kept after the request is hers";

    mem_acct_set_bound(user, mem_acct_held(user) + kMiB);
    g_grow = 8 * kMiB;
    EXPECT_EQ(srv_call_handler(ctx_, &grow), VERR_NO_MEMORY);
    const reply_t r = reply();
    EXPECT_EQ(r.errno_, VERR_NO_MEMORY);
    EXPECT_NE(r.text.find("user [serve-login-user] holds at most"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("(max_user_mem)"), std::string::npos) << r.text;

    // Another session, made for no one, logs in with no room left.
    sd_ctx* s = malloc_ctx();
    ASSERT_NE(s, nullptr);
    s->conf = &conf_;
    {
        const mem_acct_scope daemon(nullptr);
        ASSERT_EQ(blob_buf_init(&s->reply, BLOBMSG_TYPE_TABLE), 0);
        s->recv_buf = static_cast<uint8_t*>(os_malloc(4096));
        s->recv_buf_size = 4096;
    }
    ASSERT_EQ(ctx_login(s, "serve-login-user", nullptr, 0), 0);
    mem_acct_set_bound(user, mem_acct_held(user));
    ctx_take_account(s);
    EXPECT_EQ(s->reply.buf, nullptr) << "given back";
    EXPECT_EQ(s->recv_buf, nullptr) << "given back";
    EXPECT_EQ(ctx_free_fix(s), 0);
    mem_acct_set_bound(user, 64 * kMiB);
}

// A request refused for memory is always answered: a body for which no
// buffer can be had is read and dropped, so that the stream stays in step,
// and answered -8 naming the user and the bound; when not even the answer's
// reply can be had, the answer goes from the session's reserve.
TEST_F(ServeTest, RefusalsAreAnsweredWithoutMemory) {
    mem_acct_t* user = sd_mem_account(&conf_, "serve-refused-user");
    ASSERT_NE(user, nullptr);
    ctx_->acct = user;
    // A request whose body her bound leaves no room for.
    blob_buf_t b{};
    ASSERT_EQ(blob_buf_init(&b, BLOBMSG_TYPE_TABLE), 0);
    std::vector<uint8_t> pad(1000, 7);
    ASSERT_EQ(blobmsg_add_field(&b, BLOBMSG_TYPE_BINARY, "pad", pad.data(), pad.size()), 0);
    std::vector<uint8_t> frame = {'K', 'X', 1, 13};
    frame.insert(frame.end(), static_cast<const uint8_t*>(b.buf),
                 static_cast<const uint8_t*>(b.buf) + blob_pad_len(static_cast<const blob_attr_t*>(b.buf)));
    blob_buf_free(&b);
    ASSERT_EQ(write(fd_[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    pl_malloc_init(refusing_malloc, refusing_realloc, plain_free);
    mem_acct_set_bound(user, mem_acct_held(user) + 1);
    int code = 0;
    int recv = 0;
    int sent = 0;
    {
        const mem_acct_scope work(user);
        recv = srv_recv_request(ctx_, &code);
        blob_buf_free(&ctx_->reply);
        t_refuse_all = true;
        sent = srv_send_refusal(ctx_, srv_cmd_find(code), VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
        t_refuse_all = false;
    }
    EXPECT_EQ(recv, SRV_RECV_REFUSED);
    EXPECT_EQ(code, 13);
    EXPECT_EQ(ctx_->recv_buf, nullptr);
    EXPECT_EQ(sent, 0);
    const reply_t r = reply();
    EXPECT_EQ(r.errno_, VERR_NO_MEMORY);
    EXPECT_NE(r.text.find("user [serve-refused-user] holds at most"), std::string::npos) << r.text;
    EXPECT_EQ(srv_last_reply(ctx_), reinterpret_cast<const blob_attr_t*>(ctx_->refusal)) << "what a resend sends";
    // The stream is in step: the next request is read whole.
    mem_acct_set_bound(user, 0);
    send_frame(1000);
}

TEST_F(ServeTest, LargeBodiesBorrowTheirBufferForTheRequestOnly) {
    const srv_cmd_row ok{.name = "ok", .code = 201, .handler = answers};
    // Small and large bodies, in turn: the session's own buffer stays at
    // its normal size, and a large body's buffer goes back after it.
    for (const size_t size : {size_t{1000}, size_t{3} << 20, size_t{1000}, size_t{15} << 20}) {
        send_frame(size);
        const bool large = size + 64 > SD_RECV_BUF_SIZE;
        EXPECT_EQ(ctx_->big_buf != nullptr, large) << size;
        EXPECT_EQ(ctx_->recv_buf_size, int32_t{SD_RECV_BUF_SIZE}) << size;
        EXPECT_EQ(srv_call_handler(ctx_, &ok), 0);
        EXPECT_EQ(reply().errno_, 0);
        EXPECT_EQ(ctx_->big_buf, nullptr) << size;
    }
    EXPECT_LE(srv_buf_stored(), size_t{SD_BUF_STORE_MAX});
}

TEST_F(ServeTest, KeptSessionKeepsNoLargeBuffer) {
    // Its last reply stays, byte for byte, in a buffer of its own size.
    for (const size_t reply : {size_t{100}, size_t{2} << 20}) {
        sd_ctx* s = malloc_ctx();
        ASSERT_NE(s, nullptr);
        s->conf = &conf_;
        s->certified = 1;
        ASSERT_NE(srv_work_buf(s, size_t{3} << 20), nullptr);
        srv_request_done(s);
        ASSERT_NE(srv_work_buf(s, 4096), nullptr);
        ASSERT_EQ(blob_buf_init(&s->reply, BLOBMSG_TYPE_TABLE), 0);
        std::vector<uint8_t> data(reply);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
        ASSERT_EQ(blobmsg_add_field(&s->reply, BLOBMSG_TYPE_BINARY, "data", data.data(), data.size()), 0);
        const auto* before = static_cast<const blob_attr_t*>(s->reply.buf);
        const std::vector<uint8_t> sent(reinterpret_cast<const uint8_t*>(before),
                                        reinterpret_cast<const uint8_t*>(before) + blob_pad_len(before));
        ctx_set_dispose(s, 0);
        EXPECT_EQ(ctx_free_fix(s), -1) << "kept";
        EXPECT_EQ(s->recv_buf, nullptr);
        EXPECT_EQ(s->pack.work, nullptr);
        ASSERT_NE(s->reply.buf, nullptr) << reply;
        EXPECT_EQ(s->reply.buflen, sent.size()) << reply;
        const auto* kept = static_cast<const uint8_t*>(s->reply.buf);
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), kept)) << reply;
    }
}

// A stored buffer is the daemon's while it waits in the store and its
// borrower's while it is lent, whoever made it: a borrower whose bound it
// would pass is refused, and the buffer stays stored for the next.
TEST(BufStoreTest, StoredBufferMovesToItsBorrowerAndBack) {
    srv_buf_trim(1);
    mem_acct_t* maker = mem_acct_of("buf-store-maker");
    mem_acct_t* borrower = mem_acct_of("buf-store-borrower");
    ASSERT_TRUE(maker && borrower);
    const size_t want = 4 * size_t{SD_BUF_GRAIN};
    size_t size = 0;
    void* buf = nullptr;
    {
        const mem_acct_scope work(maker);
        buf = srv_buf_lend(want, &size);
    }
    ASSERT_NE(buf, nullptr);
    EXPECT_GE(mem_acct_held(maker), size);
    srv_buf_give(buf, size);
    EXPECT_EQ(srv_buf_stored(), size);
    EXPECT_LT(mem_acct_held(maker), size) << "stored, it is no longer its maker's";

    const struct {
        uint64_t bound;
        bool lent;
    } cases[] = {{size / 2, false}, {2 * size, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        mem_acct_set_bound(borrower, c.bound);
        size_t got = 0;
        void* again = nullptr;
        {
            const mem_acct_scope work(borrower);
            again = srv_buf_lend(want, &got);
        }
        if (!c.lent) {
            EXPECT_EQ(again, nullptr);
            EXPECT_EQ(srv_buf_stored(), size) << "refused, it stays stored";
            EXPECT_LT(mem_acct_held(borrower), size);
            continue;
        }
        ASSERT_EQ(again, buf) << "the stored one is lent";
        EXPECT_EQ(srv_buf_stored(), 0u);
        EXPECT_GE(mem_acct_held(borrower), size);
        EXPECT_LT(mem_acct_held(maker), size);
        srv_buf_give(again, got);
        EXPECT_LT(mem_acct_held(borrower), size) << "given back, it is no longer its borrower's";
    }
    mem_acct_set_bound(borrower, 0);
    srv_buf_trim(1);
}

}  // namespace
