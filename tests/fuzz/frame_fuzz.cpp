// Request frames as a session reads them: input = one option byte (bit 0:
// the session is already logged in, bit 1: the client is not on loopback),
// then the bytes a client sends. Each frame is read by srv_recv_request
// from the connection, passes the one gate of the request loop, and is then
// served as the loop serves it: the login commands, "info", the status
// commands on paths and unknown codes run their handlers; "exit" and a
// refused uncertified request end the connection; every other command
// (statfs too, which walks every mount) has its body parsed against its
// field policy and each field read (its handlers would act on files).
//
// Property, after each frame: a session is logged in (certified, or a
// login answered 0) only by "init" with a known user's password (as typed
// or in its "{SHA}" form) or by "init3" with the answer to the challenge
// the last successful "init2" of the connection gave for that user, both
// computed here from the users' plain passwords. An "init3" whose "lkey" is
// kAnswerStandIn (40 bytes) gets that answer written over it before it is
// served, as a client computes it, so that the fuzzer reaches the login.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_support.h"
#include "libkxsd/sd_buf.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_server.h"
#include "libpack/blobmsg.h"
#include "libpwd/libpwd.h"

namespace {

constexpr int kMaxFrames = 64;  // replies stay within the socket's buffer
constexpr char kAnswerStandIn[] = "@answer@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@";
static_assert(sizeof kAnswerStandIn == 41, "an answer is 40 characters");

// The users of the server configuration and their plain passwords.
const char* password_of(const std::string& user) { return user == "admin" ? "admin-pass" : nullptr; }

void fail(const char* what, const std::string& detail) {
    fprintf(stderr, "frame_fuzz: %s: %s\n", what, detail.c_str());
    abort();
}

std::string sha1(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) != 1) abort();
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string hex(const std::string& bin) {
    std::string out;
    char t[3];
    for (unsigned char c : bin) {
        snprintf(t, sizeof t, "%02x", c);
        out += t;
    }
    return out;
}

// The "{SHA}" form of a password: Base64 of its SHA-1 digest.
std::string sha_form(const std::string& pwd) {
    const std::string d = sha1(pwd);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()));
    return "{SHA}" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
}

// What one connection's logins were given: the challenge of the last
// successful "init2" and its user, and the fields of the frame in hand.
struct login_state {
    std::string challenge_user, challenge;  // empty: no challenge to answer
    std::string user, secret;               // of the frame being served
};

login_state g_login;

// For the replay: logins granted and refused by kind (0 password, 1
// challenge answer).
unsigned g_granted[2], g_refused[2];

std::string field_text(const blob_attr_t* a) {
    return std::string(static_cast<const char*>(blobmsg_data(a)), strnlen(static_cast<const char*>(blobmsg_data(a)),
                                                                       static_cast<size_t>(blobmsg_data_len(a))));
}

// The expected answer to the connection's challenge, or empty.
std::string expected_answer() {
    const char* pwd = password_of(g_login.challenge_user);
    if (!pwd || g_login.challenge.empty()) return "";
    return hex(sha1(LIBPWD_KEY_PREFIX + g_login.challenge_user + pwd + g_login.challenge));
}

// Before a login frame is served: its fields kept (the handler wipes the
// secrets), the stand-in answer replaced.
void before_login(sd_ctx* ctx, int code) {
    g_login.user.clear();
    g_login.secret.clear();
    blob_attr_t* tb[2] = {};
    if (srv_parse_request(ctx, tb) != 0) return;
    if (code == 1 || code == 90) g_login.user = field_text(tb[0]);
    if (code == 1) g_login.secret = field_text(tb[1]);
    if (code != 91) return;
    auto* lkey = static_cast<char*>(blobmsg_data(tb[0]));
    const std::string answer = expected_answer();
    if (field_text(tb[0]) == kAnswerStandIn && answer.size() == 40) memcpy(lkey, answer.data(), 40);
    g_login.secret = field_text(tb[0]);
}

// The errno and a string field of the reply the handler sent.
int32_t reply_field(sd_ctx* ctx, const char* name, std::string* text) {
    const auto* root = static_cast<const blob_attr_t*>(ctx->reply.buf);
    if (!root) fail("a login without a reply", "");
    const blobmsg_policy_t policy[2] = {{"errno", BLOBMSG_TYPE_INT32}, {name, BLOBMSG_TYPE_STRING}};
    blob_attr_t* tb[2] = {};
    blobmsg_parse(policy, 2, tb, blob_data(root), static_cast<size_t>(blob_len(root)));
    if (!tb[0]) fail("a login reply without errno", "");
    if (text) *text = tb[1] ? field_text(tb[1]) : "";
    return static_cast<int32_t>(blobmsg_get_u32(tb[0]));
}

// After a frame: a login it gave was earned.
void after_frame(sd_ctx* ctx, int code, bool was_certified) {
    const bool login = code == 1 || code == 90 || code == 91;
    if (!login) {
        if (!was_certified && ctx->certified) fail("logged in by a request that is no login", std::to_string(code));
        return;
    }
    std::string cert;
    const int32_t eno = reply_field(ctx, code == 90 ? "cert" : "errno_str", &cert);
    if (code == 90) {
        g_login.challenge_user = eno == 0 ? g_login.user : "";
        g_login.challenge = eno == 0 ? cert : "";
        if (!was_certified && ctx->certified) fail("logged in by a challenge request", g_login.user);
        return;
    }
    if (eno != 0 && !(!was_certified && ctx->certified)) {
        ++g_refused[code == 91];
        return;
    }
    ++g_granted[code == 91];
    if (code == 1) {
        const char* pwd = password_of(g_login.user);
        if (!pwd || (g_login.secret != pwd && g_login.secret != sha_form(pwd)))
            fail("logged in with a wrong password", g_login.user + " / " + g_login.secret);
    } else {
        const std::string answer = expected_answer();
        if (answer.empty() || g_login.secret != answer)
            fail("logged in with a wrong challenge answer", g_login.challenge_user + " / " + g_login.secret);
    }
    if (!ctx->certified) fail("a login answered 0 but the session is not logged in", g_login.user);
}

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
bool serve_frame(sd_ctx* ctx) {
    int code = 0;
    if (srv_recv_request(ctx, &code) != SRV_RECV_OK) return false;
    const int64_t held = ctx->big_buf ? int64_t{ctx->big_size} : int64_t{ctx->recv_buf_size};
    if (ctx->recv_len < 4 || ctx->recv_len + 4 > held) abort();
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
    const bool was_certified = ctx->certified;
    if (code == 1 || code == 90 || code == 91) before_login(ctx, code);
    if (runs_handler(code)) {
        const uint64_t replies = ctx->reply_count;
        row->handler(ctx);
        if (ctx->reply_count != replies) after_frame(ctx, code, was_certified);
        else if (!was_certified && ctx->certified) fail("logged in without a reply", std::to_string(code));
    } else if (row->policy_len > 0) {
        blob_attr_t* tb[16] = {};
        if (row->policy_len > 16) abort();
        if (srv_parse_request(ctx, tb) == 0) read_fields(row, tb);
    }
    ctx->cmd = nullptr;
    return true;
}

// serve_frame, then what the request loop does at a request's end: the
// buffers lent for it go back.
bool serve(sd_ctx* ctx) {
    const bool more = serve_frame(ctx);
    srv_request_done(ctx);
    return more;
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
    g_login = {};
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
        ctx_login(ctx, "admin", nullptr, 0);
    }
    for (int i = 0; i < kMaxFrames && serve(ctx); ++i) {
    }
    ctx->nc.sock = 0;  // the peer closes its own descriptors
    return 0;
}

// After the seeds: both logins were granted and refused at least once.
extern "C" int fuzz_replay_done() {
    int missing = 0;
    const char* kinds[2] = {"password", "challenge"};
    for (int i = 0; i < 2; ++i) {
        if (g_granted[i] && g_refused[i]) continue;
        fprintf(stderr, "frame_fuzz: %s logins granted %u, refused %u times\n", kinds[i], g_granted[i], g_refused[i]);
        missing = 1;
    }
    return missing;
}
