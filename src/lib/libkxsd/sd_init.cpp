// Logins, info and exit.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_init.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libkxsd/sd_check.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/os/posix/os_sock_owner.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpwd/ipcheck.h"
#include "libpwd/libpwd.h"
#include "liblog/liblog.h"

const blobmsg_policy_t g_srv_init_policy[2] = {{"user", BLOBMSG_TYPE_STRING}, {"passwd", BLOBMSG_TYPE_STRING}};
const blobmsg_policy_t g_srv_init2_policy[2] = {{"user", BLOBMSG_TYPE_STRING}, {"ver", BLOBMSG_TYPE_INT32}};
const blobmsg_policy_t g_srv_init3_policy[1] = {{"lkey", BLOBMSG_TYPE_STRING}};

namespace {

constexpr const char* kWrongLogin = "Wrong user or password";

sd_conf* conf_of(sd_ctx* ctx) { return ctx->conf ? ctx->conf : &g_sd_conf; }

int parse(sd_ctx* ctx, blob_attr_t** tb) {
    const int r = srv_parse_request(ctx, tb);
    if (r != 0) log_debug("blobmsg_parse failed ret=%d\n", r);
    return r;
}

// Overwrites a received secret in the receive buffer.
void wipe_field(blob_attr_t* attr) { memset(blobmsg_data(attr), 0, static_cast<size_t>(blobmsg_data_len(attr))); }

const char* door(const sd_ctx* ctx) { return ctx->is_tls ? "kxps" : "kxp"; }

// Whether the peer of a loopback connection is the super-user or the
// daemon's own user; a refusal is logged with the owner found (the line
// names the door and the account without a password). A connection of the
// daemon's own client is judged by the client of the session it was made
// for.
bool peer_is_own(sd_ctx* ctx, const char* user) {
    std::string what = door(ctx);
    what += *user ? std::string(" login of [") + user + "] without passwd" : " login without user and passwd";
    if (!ctx->own_client)
        return os_tcp_peer_is_own_logged(static_cast<os_socket_t>(ctx->nc.sock), what.c_str(), ctx->ip) != 0;
    const uint32_t uid = ctx->who.uid;
    if (uid == 0 || uid == static_cast<uint32_t>(geteuid())) return true;
    log_warn("%s: peer [%s] is this daemon's own client, for a session of [%s] (%s): refused\n", what.c_str(), ctx->ip,
             ctx->as_ip, ctx->who.key);
    return false;
}

// The reason the gate refused a login with, for its line; "logged" when
// the refusal has a line of its own already.
struct gate_why {
    std::string text;
    bool logged = false;
};

// The one line of the login (libpwd_log_login): the reason of a refusal
// that the gate found, else the store's message.
void log_login(sd_ctx* ctx, const std::string& id, const char* user, int ret, const char* msg,
               const gate_why& why = {}) {
    if (!why.logged) libpwd_log_login(door(ctx), id.c_str(), user, ret, why.text.empty() ? msg : why.text.c_str());
}

// The client's login id, under which the failed-login table counts it: its
// address, with its account on loopback (ipcheck.h).
std::string login_id(sd_ctx* ctx) {
    char id[OS_LOGIN_ID_SIZE];
    return ctx_login_id(ctx, id, sizeof id);
}

// A password is never empty for a login from the network: an account
// without one (the main user of a fresh installation, whose name and
// password are empty, or any user whose passwd is empty) logs in from a
// loopback address only, and there only as the super-user or the daemon's
// own user (the owner of the peer's socket). 0 when the login may go on;
// otherwise the refusal with its text: 1 (counted for a peer that is not
// on loopback; another local account refused by the owner check is no
// failed login), 2 for a locked client; *why holds the reason to log.
int gate_login(sd_ctx* ctx, const std::string& id, const char* user, char* msg, gate_why* why) {
    sd_conf* conf = conf_of(ctx);
    if (!conf->pwd) {
        snprintf(msg, LIBPWD_ERRTEXT_SIZE, "%s", kWrongLogin);
        return 1;
    }
    if (!libpwd_user_has_no_pwd(conf->pwd, user)) return 0;
    if (sd_ip_is_loopback(ctx->own_client ? ctx->as_ip : ctx->ip)) {
        if (peer_is_own(ctx, user)) return 0;
        why->logged = true;
        snprintf(msg, LIBPWD_ERRTEXT_SIZE, "%s", kWrongLogin);
        return 1;
    }
    ipcheck_t* table = conf->pwd->hipchk;
    if (ipcheck_check(table, id.c_str(), msg) == 2) {
        ipcheck_login_locked(table, id.c_str(), user, msg);
        return 2;
    }
    why->text = *user ? std::string("user [") + user + "] has no passwd: it logs in from loopback only"
                      : "the main user without credentials logs in from loopback only";
    ipcheck_login_fail(table, id.c_str(), user);
    snprintf(msg, LIBPWD_ERRTEXT_SIZE, "%s", kWrongLogin);
    return 1;
}

// The wait of a login whose user name is slowed (libpwd_login_pace); false
// when the client left meanwhile, and the login is dropped unanswered.
bool paced(sd_ctx* ctx, const std::string& id, const char* user) {
    return libpwd_login_pace(conf_of(ctx)->pwd, id.c_str(), user, static_cast<intptr_t>(ctx->nc.sock)) == 0;
}

// A successful login as user: 0, or the refusal by a limit of the
// sessions (max_clients, max_user_sessions, max_user_threads), with its
// text in msg; the session then keeps the rights it had.
int certify(sd_ctx* ctx, const char* user, char* msg) {
    auto* rights = static_cast<sd_rights*>(libpwd_get_user_data(conf_of(ctx)->pwd, user));
    return ctx_login_as(ctx, user, rights, msg, LIBPWD_ERRTEXT_SIZE) == 0 ? 0 : VERR_TRY_AGAIN;
}

int reply_login(sd_ctx* ctx, int ret, const char* msg) { return srv_reply_code(ctx, ret, ret ? msg : ""); }

}  // namespace

int srv_init(sd_ctx* ctx) {
    blob_attr_t* tb[2];
    if (parse(ctx, tb) != 0) return 2;
    const std::string user = blobmsg_get_string(tb[0]);
    char msg[LIBPWD_ERRTEXT_SIZE] = "";
    const std::string id = login_id(ctx);
    gate_why why;
    int ret = gate_login(ctx, id, user.c_str(), msg, &why);
    if (ret == 0 && !paced(ctx, id, user.c_str())) {
        wipe_field(tb[1]);
        return 0;
    }
    if (ret == 0) ret = libpwd_check_user_pwd(conf_of(ctx)->pwd, id.c_str(), user.c_str(), blobmsg_get_string(tb[1]), msg);
    wipe_field(tb[1]);
    log_login(ctx, id, user.c_str(), ret, msg, why);
    if (ret == 0) {
        log_debug("kxsd init request ok\n");
        str_wipe(ctx->login_key);
        ret = certify(ctx, user.c_str(), msg);
    }
    if (reply_login(ctx, ret, msg) != 0 || blobmsg_add_u32(&ctx->reply, "os_type", 2) != 0) return SRV_HANDLER_UNANSWERED;
    return srv_reply_send(ctx);
}

int srv_init2(sd_ctx* ctx) {
    blob_attr_t* tb[2];
    if (parse(ctx, tb) != 0) return 2;
    const char* user = blobmsg_get_string(tb[0]);
    const bool fits = str_safecopy(ctx->login_user, sizeof ctx->login_user, user) == 0;
    if (!fits) ctx->login_user[0] = 0;
    str_wipe(ctx->login_key);
    char msg[LIBPWD_ERRTEXT_SIZE] = "";
    char cert[LIBPWD_CHALLENGE_SIZE] = "";
    const std::string id = login_id(ctx);
    gate_why why;
    int ret = gate_login(ctx, id, user, msg, &why);
    if (ret == 0)
        ret = libpwd_user_get_cert2(conf_of(ctx)->pwd, id.c_str(), user, cert, sizeof cert, ctx->login_key,
                                    sizeof ctx->login_key, msg);
    if (ret == 0 && !fits) ret = 1;  // a name too long for the session cannot log in
    if (ret != 0) {
        str_wipe(ctx->login_key);
        cert[0] = 0;
        if (!*msg) snprintf(msg, sizeof msg, "%s", kWrongLogin);
        // A challenge handed out is no login yet: its answer is.
        log_login(ctx, id, user, ret, msg, why);
    }
    blob_buf_t* b = &ctx->reply;
    if (blob_buf_init(b, BLOBMSG_TYPE_TABLE) != 0 || blobmsg_add_u32(b, "ver", blobmsg_get_u32(tb[1])) != 0 ||
        blobmsg_add_u32(b, "errno", static_cast<uint32_t>(ret)) != 0 || blobmsg_add_string(b, "cert", cert) != 0 ||
        blobmsg_add_string(b, "errno_str", ret ? msg : "") != 0)
        return SRV_HANDLER_UNANSWERED;
    return srv_reply_send(ctx);
}

int srv_init3(sd_ctx* ctx) {
    blob_attr_t* tb[1];
    if (parse(ctx, tb) != 0) return 2;
    char msg[LIBPWD_ERRTEXT_SIZE] = "";
    sd_conf* conf = conf_of(ctx);
    const char* lkey = blobmsg_get_string(tb[0]);
    // Without a challenge the expected answer is empty, which matches
    // nothing; the store still answers a locked address first.
    int ret = 1;
    const std::string id = login_id(ctx);
    if (conf->pwd && !paced(ctx, id, ctx->login_user)) {
        wipe_field(tb[0]);
        return 0;
    }
    if (!conf->pwd)
        snprintf(msg, sizeof msg, "%s", kWrongLogin);
    else
        ret = libpwd_check_key(conf->pwd, id.c_str(), ctx->login_user, lkey, ctx->login_key, msg);
    wipe_field(tb[0]);
    log_login(ctx, id, ctx->login_user, ret, msg);
    if (ret == 0) ret = certify(ctx, ctx->login_user, msg);
    if (reply_login(ctx, ret, msg) != 0) return SRV_HANDLER_UNANSWERED;
    return srv_reply_send(ctx);
}

int srv_info(sd_ctx* ctx) {
    const sd_conf* conf = conf_of(ctx);
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    const int readonly = check_write_allowed(ctx) ? 0 : 1;
    const int lsblk = check_lsblk_allowed(ctx);
    const int shell = check_shell_allowed(ctx);
    const bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    char text[8192];
    snprintf(text, sizeof text,
             "ver=[%s]\nplat=[%s]\narch=[%s]\nbit=[%d]\norder=[%s]\nhostname=[%s]\nlog_file=[%s]\nis_root=[%d]\n"
             "readonly=[%d]\nallow_lsblk=[%d]\nallow_shell=[%d]\n",
             conf->version ? conf->version : "", "linux", os_get_arch(), static_cast<int>(sizeof(void*) * 8),
             little ? "little" : "big", host, log2_get_file_name(nullptr), geteuid() == 0 ? 1 : 0, readonly, lsblk,
             shell);
    if (srv_reply_code(ctx, 0, "") != 0 || blobmsg_add_string(&ctx->reply, "info", text) != 0) return SRV_HANDLER_UNANSWERED;
    return srv_reply_send(ctx);
}

int srv_exit(sd_ctx*) {
    log_verb("==>\n");
    return 0;
}
