// Request frames as a session reads them: input = one option byte (bit 0:
// the session is already logged in, bit 1: the client is not on loopback),
// then the bytes a client sends. Each frame is read by srv_recv_request
// from the connection, passes the one gate of the request loop, and is then
// served as the loop serves it: the login commands, "info", the status
// commands on paths and unknown codes run their handlers; "exit" and a
// refused uncertified request end the connection; every other command
// (statfs too, which walks every mount) has its body parsed against its
// field policy and each field read (its handlers would act on files).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_support.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_server.h"
#include "libpack/blobmsg.h"
#include "libpwd/libpwd.h"

namespace {

constexpr int kMaxFrames = 64;  // replies stay within the socket's buffer

bool runs_handler(int code) {
    switch (code) {
    case 1: case 90: case 91:        // logins
    case 4:                          // info
    case 6: case 7: case 28:         // stat, stat2, lstat2: read-only
        return true;
    default:
        return false;
    }
}

void read_fields(const srv_cmd_row* row, blob_attr_t** tb) {
    for (int i = 0; i < row->policy_len; ++i) {
        const blob_attr_t* a = tb[i];
        if (!a) abort();  // every field is required
        switch (row->policy[i].type) {
        case BLOBMSG_TYPE_STRING: (void)strlen(blobmsg_get_string(a)); break;
        case BLOBMSG_TYPE_INT32: (void)blobmsg_get_u32(a); break;
        case BLOBMSG_TYPE_INT64: (void)blobmsg_get_u64(a); break;
        default: {
            const auto* p = static_cast<const uint8_t*>(blobmsg_data(a));
            const int32_t n = blobmsg_data_len(a);
            if (n < 0) abort();
            if (n > 0) (void)(p[0] + p[n - 1]);
        }
        }
    }
}

// One frame served; false ends the connection.
bool serve(sd_ctx* ctx) {
    int code = 0;
    if (srv_recv_request(ctx, &code) != SRV_RECV_OK) return false;
    if (ctx->recv_len < 4 || ctx->recv_len + 4 > ctx->recv_buf_size) abort();
    const srv_cmd_row* row = srv_cmd_find(code);
    switch (srv_cmd_permitted(ctx, row)) {
    case SRV_CMD_NEED_LOGIN: return false;
    case SRV_CMD_REFUSED: return true;
    default: break;
    }
    if (!row) {
        srv_send_error(ctx, 1, "unsupported commands, please upgrade kxsd to the latest version");
        return true;
    }
    if (code == 2) return false;
    ctx->cmd = row;
    if (runs_handler(code)) {
        row->handler(ctx);
    } else if (row->policy_len > 0) {
        blob_attr_t* tb[16] = {};
        if (row->policy_len > 16) abort();
        if (srv_parse_request(ctx, tb) == 0) read_fields(row, tb);
    }
    ctx->cmd = nullptr;
    return true;
}

// One session serves every input, as a connection's session serves its
// requests: its buffers are made once (a logged-in session's receive
// buffer is 1 MiB). Each input starts it as a new connection: not logged
// in, no challenge, no error, a fresh connection.
sd_ctx* session(FuzzPeer* peer, const char* ip) {
    static sd_ctx* ctx = nullptr;
    if (!ctx) ctx = fuzz_session_open(peer, ip);
    ctx->nc = *peer->nc();
    strcpy(ctx->ip, ip);
    ctx->certified = 0;
    ctx->rights = nullptr;
    ctx->user[0] = ctx->login_user[0] = ctx->login_key[0] = 0;
    pl_err_clear(&ctx->err);
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 1 || size > FuzzPeer::max_input) return 0;
    FuzzPeer peer(data + 1, size - 1, 100);
    sd_ctx* ctx = session(&peer, (data[0] & 2) ? "192.0.2.7" : "127.0.0.1");
    if (data[0] & 1) {
        ctx->rights = static_cast<sd_rights*>(libpwd_get_user_data(ctx->conf->pwd, "admin"));
        ctx_login(ctx, "admin");
    }
    for (int i = 0; i < kMaxFrames && serve(ctx); ++i) {
    }
    ctx->nc.sock = 0;  // the peer closes its own descriptors
    return 0;
}
