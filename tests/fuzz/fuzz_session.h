// A server session for the targets that feed the request loop: the server
// configuration (main user "admin", password "admin-pass", no lock-out), the
// session pool, and one session per input whose connection is a FuzzPeer.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_net.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_server.h"
#include "libpack/blobmsg.h"
#include "libpal/basic/pl_alloc.h"

inline sd_conf* fuzz_server_conf() {
    static sd_conf* conf = [] {
        auto* c = new sd_conf{};
        kxsd_conf_init(c);
        c->user = os_strdup("admin");
        c->passwd = os_strdup("admin-pass");
        c->permit_root_login = 1;
        c->login_fail_count = 1 << 30;  // a locked address would hide the login paths
        kxsd_load_user_conf(c, nullptr);
        ctx_init(c);
        return c;
    }();
    return conf;
}

// The process-wide server configuration (g_sd_conf) and session pool, for
// targets that connect through the listeners' accept procedure
// (accept_proc), which reads that record and runs the real connection
// threads: the main user as above, the users of the rights file at
// rights_path (read once; NULL for none). A target uses this or
// fuzz_server_conf, never both: the pool is one.
inline sd_conf* fuzz_listener_conf(const char* rights_path) {
    static sd_conf* conf = [rights_path] {
        sd_conf* c = &g_sd_conf;
        kxsd_conf_init(c);
        c->user = os_strdup("admin");
        c->passwd = os_strdup("admin-pass");
        c->permit_root_login = 1;
        c->login_fail_count = 1 << 30;
        kxsd_load_user_conf(c, rights_path);
        ctx_init(c);
        return c;
    }();
    return conf;
}

// A new session from ip on the peer's connection.
inline sd_ctx* fuzz_session_open(FuzzPeer* peer, const char* ip) {
    sd_conf* conf = fuzz_server_conf();  // the pool first
    sd_ctx* ctx = malloc_ctx();
    if (!ctx) abort();
    ctx->conf = conf;
    strcpy(ctx->ip, ip);
    ctx->nc = *peer->nc();
    return ctx;
}

// A logged-in session of a user whose path rules allow root and what lies
// below it, and who may write there; rights is the caller's, its rules
// freed with rule_set_free after the session.
inline sd_ctx* fuzz_confined_session(FuzzPeer* peer, const std::string& root, sd_rights* rights) {
    sd_ctx* ctx = fuzz_session_open(peer, "127.0.0.1");
    *rights = {};
    rights->rules = rule_set_new((root + "/").c_str(), "");
    rights->write_enable = 1;
    ctx->rights = rights;
    ctx_login(ctx, "admin", nullptr, 0);
    return ctx;
}

// A logged-in session of user kept without a connection, as a client's
// session that asked to be kept stays after its connection broke: a
// re-attach may take it. rights is the caller's. Freed with
// fuzz_session_close.
inline sd_ctx* fuzz_kept_session(const char* user, sd_rights* rights) {
    fuzz_server_conf();  // the pool first
    sd_ctx* ctx = malloc_ctx();
    if (!ctx) abort();
    strcpy(ctx->ip, "127.0.0.1");
    ctx->rights = rights;
    ctx_login(ctx, user, nullptr, 0);
    ctx_set_dispose(ctx, 0);
    return ctx;
}

// Frees the session; the peer closes its own descriptors.
inline void fuzz_session_close(sd_ctx* ctx) {
    ctx->nc.sock = 0;
    ctx_set_dispose(ctx, 1);
    ctx_free_fix(ctx);
}

// Puts a request body into the session's receive buffer, sized for it as
// the request loop sizes it from a frame head (a new session has none):
// false without memory.
inline bool fuzz_session_load(sd_ctx* ctx, const blob_buf_t* body) {
    const auto* root = static_cast<const blob_attr_t*>(body->buf);
    const size_t len = blob_pad_len(root);
    if (len + 4 > static_cast<size_t>(ctx->recv_buf_size)) {
        os_free(ctx->recv_buf);
        ctx->recv_buf = static_cast<uint8_t*>(os_malloc(len + 4));
        ctx->recv_buf_size = ctx->recv_buf ? static_cast<int32_t>(len + 4) : 0;
    }
    if (!ctx->recv_buf) return false;
    memcpy(ctx->recv_buf, root, len);
    ctx->recv_len = static_cast<int32_t>(len);
    return true;
}

// Runs the handler of code on the request body as the request loop does:
// the body loaded as above, the command set for the call, the handler's
// result in *result when asked for. false when no buffer could be had.
inline bool fuzz_session_request(sd_ctx* ctx, const blob_buf_t* body, int code, int* result = nullptr) {
    if (!fuzz_session_load(ctx, body)) return false;
    ctx->cmd = srv_cmd_find(code);
    const int r = ctx->cmd->handler(ctx);
    ctx->cmd = nullptr;
    if (result) *result = r;
    return true;
}

// The body of an "ioctl" (code 20) or "ioctl2" (code 8) request: the
// handle, the sub-command, the argument of len bytes and, for ioctl2, the
// output size. false without memory.
inline bool fuzz_ioctl_body(blob_buf_t* b, int code, uint32_t cmd, uint64_t fd, const char* data, size_t len,
                            int32_t olen) {
    if (blob_buf_init(b, BLOBMSG_TYPE_TABLE) != 0 || blobmsg_add_u64(b, "fd", fd) != 0 ||
        blobmsg_add_u32(b, "cmd", cmd) != 0)
        return false;
    if (code == 20)
        return blobmsg_add_u32(b, "len", static_cast<uint32_t>(olen)) == 0 &&
               blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "data", data, len) == 0;
    return blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "data", data, len) == 0 &&
           blobmsg_add_u32(b, "olen", static_cast<uint32_t>(olen)) == 0;
}

// The reply a handler sent, when the session sent one since it had sent
// count_before: "errno" and "errno_str" (complete when both came), and
// "fd" and "data" when present.
struct fuzz_reply {
    bool sent = false;
    bool complete = false;
    int32_t eno = 0;
    uint64_t fd = 0;
    std::string data;
};

inline fuzz_reply fuzz_read_reply(sd_ctx* ctx, uint64_t count_before) {
    fuzz_reply r;
    const auto* root = static_cast<const blob_attr_t*>(ctx->reply.buf);
    if (__atomic_load_n(&ctx->reply_count, __ATOMIC_RELAXED) == count_before || !root) return r;
    static const blobmsg_policy_t policy[4] = {{"errno", BLOBMSG_TYPE_INT32},
                                               {"errno_str", BLOBMSG_TYPE_STRING},
                                               {"fd", BLOBMSG_TYPE_INT64},
                                               {"data", BLOBMSG_TYPE_BINARY}};
    blob_attr_t* tb[4] = {};
    blobmsg_parse(policy, 4, tb, blob_data(root), static_cast<size_t>(blob_len(root)));
    r.sent = true;
    r.complete = tb[0] && tb[1];
    if (tb[0]) r.eno = static_cast<int32_t>(blobmsg_get_u32(tb[0]));
    if (tb[2]) r.fd = blobmsg_get_u64(tb[2]);
    if (tb[3])
        r.data.assign(static_cast<const char*>(blobmsg_data(tb[3])), static_cast<size_t>(blobmsg_data_len(tb[3])));
    return r;
}
