// Client connections: the library start, connecting and logging in, the
// server's info text and capabilities, and releasing a connection.
#define LOG_TAG "sdcli"

#include "libkxsd/sd_client.h"

#include <cstdio>
#include <cstring>

#include "libkxcli/kx_conf.h"
#include "libkxcli/kx_known.h"
#include "libkxsd/sd_cli_comm.h"
#include "libnet/net_mcat.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_scope.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/posix/os_socket.h"
#include "libpal/string/str_hex_bin.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/string/url_query.h"
#include "libpal/utils/var_check.h"
#include "libpal/value/str_num.h"
#include "libpwd/libpwd.h"
#include "libssl/polarssl.h"
#include "liblog/liblog.h"

namespace {

// A flag, not a count: a second kxsd_cli_init does nothing, and one kxsd_cli_uninit ends the start
// however many init calls came before it.
int g_started = 0;

// The order of entries is the order of the parsed attributes: cli_init1 reads os_type as tb[2]. An
// entry added or moved here changes those indexes, the size of tb and the count given to cli_call.
// The same holds for the tables below, where cert is tb[3] and info is tb[2].
constexpr blobmsg_policy_t kInitReply[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"os_type", BLOBMSG_TYPE_INT32}};
constexpr blobmsg_policy_t kInit2Reply[] = {{"errno", BLOBMSG_TYPE_INT32},
                                            {"errno_str", BLOBMSG_TYPE_STRING},
                                            {"ver", BLOBMSG_TYPE_INT32},
                                            {"cert", BLOBMSG_TYPE_STRING}};
constexpr blobmsg_policy_t kErrnoReply[] = {{"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}};
constexpr blobmsg_policy_t kInfoReply[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"info", BLOBMSG_TYPE_STRING}};

// 2 MiB (2097152 bytes), handed to net_open3 as the buffer size of a new connection.
constexpr int kRecvBufSize = 0x200000;

// The bytes of the request body, which held a credential, set to zero.
void wipe_request(kxsd_cli_ctx* c) {
    // The whole buffer is cleared, not just the part the last message filled. explicit_bzero is
    // used because a plain memset of memory that is about to be freed may be optimised away.
    if (c->req.buf) explicit_bzero(c->req.buf, c->req.buflen);
}

void wipe_free(char** text) {
    str_wipe(*text);
    os_free(*text);
    *text = nullptr;
}

// The login requests' log lines under their own names.
void log_login(const char* func, int r) {
    // A server's refusal is not logged here, as log_in reports it with the host and the user.
    // CLI_RET_DATA gets its own text because there a reply did arrive but could not be parsed.
    if (r == CLI_RET_OK || r == CLI_RET_SRV) return;
    if (r == CLI_RET_DATA)
        log2_at_func(LOG_VERB, func, "blobmsg_parse ret=%d\n", r);
    else
        log2_at_func(LOG_VERB, func, "client_recv_response ret=%d error: %s\n", r, client_ret_str(r));
}

// The server's certificate against the pin, in constant time.
int check_pin(kxsd_cli_ctx* c, const uint8_t got[32]) {
    uint8_t diff = 0;
    // Every byte is visited and the differences are ORed together, so the time taken does not tell
    // where the first mismatch lies. diff stays 0 only if all 32 bytes are equal.
    for (size_t i = 0; i < sizeof c->pin; ++i) diff |= static_cast<uint8_t>(got[i] ^ c->pin[i]);
    if (diff == 0) return 0;
    // 32 bytes make 64 hex digits and 31 colons, 95 characters, so 96 holds the text and its NUL
    // exactly.
    char want_fp[96], got_fp[96];
    str_bin_to_hex_colons(c->pin, sizeof c->pin, want_fp, sizeof want_fp);
    str_bin_to_hex_colons(got, 32, got_fp, sizeof got_fp);
    log_warn("ip=%s port=%d: the server's certificate does not match cert_sha256\n", c->host, c->port);
    PL_ERR_SET(c->errp, VERR_PERMISSION_DENIED,
               "the certificate of kxps server %s port %d does not match cert_sha256: cert_sha256 "
               "Fingerprint=%s, shown sha256 Fingerprint=%s",
               c->host, c->port, want_fp, got_fp);
    return -1;
}

// The server's certificate against the CA file: a chain to one of its
// certificates that names the host the URL names.
int check_ca(kxsd_cli_ctx* c) {
    char why[1024];
    if (ssl_peer_verify(&c->net, c->ca_file, c->host, why, sizeof why) == 0) return 0;
    log_warn("ip=%s port=%d: the server's certificate fails the check against the CA file [%s]: %s\n", c->host,
             c->port, c->ca_file, why);
    PL_ERR_SET(c->errp, VERR_PERMISSION_DENIED,
               "the certificate of kxps server %s port %d fails the check against the CA file [%s]: %s", c->host,
               c->port, c->ca_file, why);
    return -1;
}

// Whether a kxps connection reached the server it names, before anything
// is sent: the pin of the URL, else the CA file of the client's settings,
// else the certificate the known-servers file recorded at the first
// connection (recorded now when there was none). 0, or -1 with the reason.
int check_server(kxsd_cli_ctx* c) {
    // A plain kxp connection has no certificate and passes here. So does a kxps connection with
    // none of the three sources set, which is how a bare probe without a pin gets through.
    if (!c->net.ssl || !(c->has_pin || c->ca_file || c->check_known)) return 0;
    uint8_t got[32];
    // Fetched before a source is chosen, so a server that shows no certificate is refused under
    // the CA file too, though check_ca does not use the hash.
    if (ssl_peer_cert_sha256(&c->net, got) != 0) {
        PL_ERR_SET(c->errp, VERR_PERMISSION_DENIED, "kxps server %s port %d sent no certificate to check", c->host,
                   c->port);
        return -1;
    }
    if (c->has_pin) return check_pin(c, got);
    if (c->ca_file) return check_ca(c);
    // Only a negative result is a refusal; zero and positive results both let the connection go
    // on.
    return kx_known_server_check(c->host, c->port, got, c->errp) < 0 ? -1 : 0;
}

// The connection record and what it holds, freed; nothing is sent.
void release(kxsd_cli_ctx* c) {
    // Also runs on a half-built record from a failed connect, hence the test for an open socket.
    // The files and dirs vectors are dropped further down without freeing the handles in them, so
    // kxsd_cli_exit_imp has to empty both first; during a connect they are still empty.
    if (c->net.sock) net_close(&c->net);
    zcomp_close_ex(&c->pack);
    // Must come before blob_buf_free, while the buffer can still be reached.
    wipe_request(c);
    blob_buf_free(&c->req);
    cli_recv_free(c);
    os_free(c->host);
    os_free(c->ca_file);
    wipe_free(&c->user);
    wipe_free(&c->passwd);
    explicit_bzero(c->session_key, sizeof c->session_key);
    // The URL text is kept for reconnects and can carry the user and password, so it is wiped like
    // the credentials themselves.
    explicit_bzero(c->url, sizeof c->url);
    ptr_vector_exit(&c->files);
    ptr_vector_exit(&c->dirs);
    os_free(c);
}

// A time-out of the URL in seconds, checked against its range.
int url_seconds(const char* url, const char* key, const char* name, int def, int min) {
    // key is the query parameter in the URL, name is what the range check calls the value; the two
    // differ for connect_timeout, checked as conn_timeout. The upper limit is 600 for each
    // time-out, so the later conversion to milliseconds gives at most 600000.
    return var_int_check(url_get_query_int(url, key, def), name, min, 600, def);
}

// Whether the connection's peer is on a loopback address.
bool peer_on_loopback(const kxsd_cli_ctx* c) {
    os_ipaddr_t peer;
    os_ipaddr_clear(&peer);
    char text[OS_IPADDR_CSTR_MAXN] = "";
    // The address comes from the connected socket, not from the host in the URL. Any step that
    // fails gives false, so a peer that cannot be determined counts as remote.
    return c->net.sock && os_socket_peer(static_cast<os_socket_t>(c->net.sock), &peer) &&
           os_ipaddr_ip_cstr(&peer, text, sizeof text) && os_ip_cstr_is_loopback(text);
}

// The login of a connect or reconnect: 0, or -1 with the reason recorded.
// A refusal is the other server's, so its message names that server and
// the user, and it is logged.
int log_in(kxsd_cli_ctx* c) {
    const int r = kxsd_cli_login(c, c->user, c->passwd);
    if (r == CLI_RET_OK) return 0;
    log_verb("cli_init ret=%d\n", r);
    kxsd_cli_set_last_error(c, r);
    // For other failures the last error recorded just above is enough. Only a refusal, or a login
    // that was not tried for want of a password, gets the longer message below.
    if (r != CLI_RET_SRV && r != CLI_RET_NO_PASSWD) return -1;
    const char* scheme = c->net.ssl ? "kxps" : "kxp";
    // A login refused by a limit of the server's (its sessions, threads)
    // may pass later: it keeps the server's code.
    if (r == CLI_RET_SRV)
        PL_ERR_SET(c->errp, c->srv_errno == VERR_TRY_AGAIN ? VERR_TRY_AGAIN : VERR_PERMISSION_DENIED,
                   "%s server %s port %d refused the login of user [%s]: %s", scheme, c->host, c->port, c->user,
                   c->srv_error);
    else
        PL_ERR_SET(c->errp, VERR_PERMISSION_DENIED,
                   "%s server %s port %d wants a login, and the URL gives user [%s] no password: no login was tried",
                   scheme, c->host, c->port, c->user);
    log_warn("%s\n", pl_err_msg(c->errp));
    return -1;
}

// Steps 8 to 13 of a connect on the open connection: 0, or -1 with the
// reason recorded.
int settle(kxsd_cli_ctx* c, int login) {
    if (login && log_in(c) != 0) return -1;
    char info[KXSD_CLI_TEXT_SIZE];
    if (kxsd_cli_get_info(c, info, sizeof info) != 0) return -1;
    char plat[64] = "", shell[16] = "";
    // ver has to be read before the capability flags are set: kxsd_cli_ver_at_least compares
    // against c->srv_ver, which is empty until this line.
    str_get_key_val_unescape(info, "\n", '=', KV_ESC_QUOTED, "ver", c->srv_ver, sizeof c->srv_ver);
    str_get_key_val_unescape(info, "\n", '=', KV_ESC_QUOTED, "plat", plat, sizeof plat);
    str_get_key_val_unescape(info, "\n", '=', KV_ESC_QUOTED, "log_file", c->log_file, sizeof c->log_file);
    str_get_key_val_unescape(info, "\n", '=', KV_ESC_QUOTED, "allow_shell", shell, sizeof shell);
    // Both conditions are needed: a server new enough to know the setting, and one that reports it
    // as exactly "1".
    c->allow_shell = kxsd_cli_ver_at_least(c, CLI_VER_SHELL) && strcmp(shell, "1") == 0;
    c->has_stat2 = kxsd_cli_ver_at_least(c, CLI_VER_STAT2);
    c->has_pread = kxsd_cli_ver_at_least(c, CLI_VER_PREAD);
    c->has_args = kxsd_cli_ver_at_least(c, CLI_VER_ARGS);
    c->has_opendir2 = kxsd_cli_ver_at_least(c, CLI_VER_OPENDIR2);
    c->has_gconf = kxsd_cli_ver_at_least(c, CLI_VER_GCONF);
    c->is_windows = strcmp(plat, "windows") == 0;

    char codec[ZCOMP_NAME_SIZE];
    str_safecopy(codec, sizeof codec, c->pack.name);
    // The length includes the terminating NUL, so "lz4" is passed as 4 bytes.
    if (kxsd_cli_ioctl(c, CLI_IOCTL_PACK, codec, static_cast<int>(strlen(codec) + 1)) != 0) return -1;
    if (c->has_gconf) {
        char text[128] = "";
        // The server is given one second less than this side waits: the default read time-out of
        // 15 s is sent as 14, the default write time-out of 8 s as 7. The minimum of 2 s for both
        // keeps the sent value at 1 or more.
        str_set_key_val_line_printf(text, sizeof text, "read_timeout", "%d", c->read_timeout / 1000 - 1);
        str_set_key_val_line_printf(text, sizeof text, "write_timeout", "%d", c->write_timeout / 1000 - 1);
        if (kxsd_cli_ioctl(c, CLI_IOCTL_GCONF, text, static_cast<int>(strlen(text) + 1)) != 0) return -1;
    }
    double rtt = 0;
    // Has to follow the login and the settings above, since the probe sends echo requests over
    // this same connection. The result becomes the block size that kxsd_cli_get_block_size
    // reports, and a failed measurement fails the connect.
    const int bs = net_measure_rtt_bs(kxsd_cli_rtt_probe, c, &rtt);
    if (bs < 0) return -1;
    c->bs = bs;
    log_verb("net_measure_rtt_bs=%d rtt_ms=%0.2f\n", bs, rtt);
    return 0;
}

}  // namespace

int kxsd_cli_init() {
    log_verb("==>\n");
    if (g_started) return 0;
    g_started = 1;
    zcomp_init();
    return 0;
}

void kxsd_cli_uninit() {
    if (!g_started) return;
    g_started = 0;
    libnet_exit();
}

// Builds a connection in a fixed order: parse and check the URL, fill the record, open the socket,
// check the server, then settle. login 0 skips only the login, while KXSD_CLI_CONNECT_ONLY stops
// after the server check. work must hold PL_URL_PARSE_BUF bytes and belongs to the caller. Returns
// null with the reason in errp, or a record the caller must release.
kxsd_cli_ctx* kxsd_cli_connect3_imp(const char* url, stop_ctl_t* stop, int login, char* work, pl_err_t* errp,
                                    uint64_t own_token) {
    PL_ASSERT(errp != nullptr);
    url_t u;
    if (!url || !work || url_parse(&u, work, PL_URL_PARSE_BUF, url) != 0) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "%s", "");
        return nullptr;
    }
    const bool tls = strcmp(u.protocol, "kxps") == 0;
    if (u.port == 0) u.port = static_cast<uint16_t>(tls ? KXSD_CLI_KXPS_PORT : KXSD_CLI_KXP_PORT);
    const int cto = url_seconds(url, "connect_timeout", "conn_timeout", 6, 1);
    const int rto = url_seconds(url, "read_timeout", "read_timeout", 15, 2);
    const int wto = url_seconds(url, "write_timeout", "write_timeout", 8, 2);
    char pin_text[256];
    uint8_t pin[32] = {};
    // A value too long for the text is no pin either: never connect unpinned.
    if (url_get_query(url, "cert_sha256", "", pin_text, sizeof pin_text) != 0 ||
        (pin_text[0] && !str_hex_to_bin_colons(pin_text, pin, sizeof pin))) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "cert_sha256 must be 64 hexadecimal digits");
        return nullptr;
    }
    // A plain connection shows no certificate to compare, so a pin there is refused instead of
    // being ignored.
    if (pin_text[0] && !tls) {
        PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "cert_sha256 needs a kxps connection");
        return nullptr;
    }
    // Zeroed, because release may run before the fields are filled: a net.sock of 0 means there is
    // no connection to close.
    auto* c = static_cast<kxsd_cli_ctx*>(os_malloc0(sizeof(kxsd_cli_ctx)));
    if (!c) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    // The record and its connection go on every way out but the one that
    // hands them over, memory running out included.
    pl_scope_exit undo([c] { release(c); });
    c->kind = KXSD_CLI_KIND_CTX;
    // The pointer is kept, not only used during the connect: kxsd_cli_reconnect writes its reasons
    // there as well, so errp must stay valid for as long as the record does.
    c->errp = errp;
    c->own_token = own_token;
    // has_pin decides whether the pin counts; without one c->pin is 32 zero bytes and must not be
    // compared.
    c->has_pin = pin_text[0] != '\0';
    memcpy(c->pin, pin, sizeof pin);
    // Without a pin a connection that logs in checks its server by the
    // client's settings; the bare probe of a listener only by a pin.
    char ca_file[PL_PATH_MAX] = "";
    if (tls && !c->has_pin && login != KXSD_CLI_CONNECT_ONLY) {
        kx_conf_init();
        kx_conf_get_str("ca_file", ca_file, sizeof ca_file);
        // With no CA file set, the known-servers file takes over. Both choices are stored in the
        // record, so a reconnect checks the server by the same rule as the first connect.
        c->check_known = !ca_file[0];
    }
    c->sha_login = url_get_query_int(url, "sha_login", 0) == 1;
    c->net.read_timeout = rto * 1000;
    c->net.stop = stop;
    url_to_str(&u, c->url, sizeof c->url);
    c->host = os_strdup(u.host);
    c->port = u.port;
    c->read_timeout = rto * 1000;
    c->write_timeout = wto * 1000;
    c->user = os_strdup(u.user);
    c->passwd = os_strdup(u.passwd);
    if (ca_file[0]) c->ca_file = os_strdup(ca_file);
    // work held the parsed URL, password included. What is needed from u has been copied by now,
    // and u must not be read after this line.
    explicit_bzero(work, PL_URL_PARSE_BUF);
    if (!c->host || !c->user || !c->passwd || (ca_file[0] && !c->ca_file) || ptr_vector_init(&c->files, 0) != 0 ||
        ptr_vector_init(&c->dirs, 0) != 0) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    sock_connect_opt_t opt{};
    opt.connect_timeout = cto * 1000;
    opt.buf_size = kRecvBufSize;
    opt.stop = stop;
    opt.own_token = own_token;
    if (net_open3(&c->net, c->url, &opt, errp) != 0) {
        log_verb("connect ip=%s port=%d failed\n", c->host, c->port);
        return nullptr;
    }
    char codec[64];
    // Taken from url itself, which is still whole after work was wiped.
    url_get_query(url, "pack", "lz4", codec, sizeof codec);
    str_safecopy_trunc(c->pack.name, sizeof c->pack.name, codec);
    // The order matters: the server is checked before settle sends the login, so no credential
    // goes to a server that failed the check.
    if (check_server(c) != 0 || (login != KXSD_CLI_CONNECT_ONLY && settle(c, login) != 0)) return nullptr;
    log_verb("ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s]\n", c->host, c->port,
             c->read_timeout, c->write_timeout, c->bs, c->pack.name);
    // From here the caller owns the record and ends it with kxsd_cli_exit or kxsd_cli_exit_local.
    undo.dismiss();
    return c;
}

kxsd_cli_ctx* kxsd_cli_connect_imp(const char* url, stop_ctl_t* stop, int login, pl_err_t* errp, uint64_t own_token) {
    auto* work = static_cast<char*>(os_malloc(PL_URL_PARSE_BUF));
    if (!work) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    kxsd_cli_ctx* c = kxsd_cli_connect3_imp(url, stop, login, work, errp, own_token);
    // Wiped again here because the early returns, such as the one for a bad cert_sha256, leave
    // before the inner wipe.
    explicit_bzero(work, PL_URL_PARSE_BUF);
    os_free(work);
    return c;
}

kxsd_cli_ctx* kxsd_cli_connect(const char* url, stop_ctl_t* stop, pl_err_t* errp) {
    return kxsd_cli_connect_imp(url, stop, 1, errp);
}
kxsd_cli_ctx* kxsd_cli_connect_for(const char* url, stop_ctl_t* stop, uint64_t own_token, pl_err_t* errp) {
    return kxsd_cli_connect_imp(url, stop, 1, errp, own_token);
}
kxsd_cli_ctx* kxsd_cli_connect1(const char* url, pl_err_t* errp) { return kxsd_cli_connect_imp(url, nullptr, 1, errp); }
kxsd_cli_ctx* kxsd_cli_connect_nologin(const char* url, pl_err_t* errp) {
    return kxsd_cli_connect_imp(url, nullptr, 0, errp);
}

// Returns 1 if a server that speaks the protocol answers, otherwise 0. A refusal counts as an
// answer, since the empty login sent here is only meant to draw a reply.
int kxsd_cli_probe(const char* url) {
    pl_err_t err{};
    kxsd_cli_ctx* c = kxsd_cli_connect_imp(url, nullptr, KXSD_CLI_CONNECT_ONLY, &err);
    if (!c) return 0;
    const int r = cli_init1(c, ":", "");
    kxsd_cli_exit_local(c);
    return r == CLI_RET_OK || r == CLI_RET_SRV ? 1 : 0;
}

int kxsd_cli_reconnect(kxsd_cli_ctx* c) {
    if (c->net.sock) net_close(&c->net);
    // Cleared because other code takes these fields as the state of the connection: a nonzero sock
    // means open, and a set ssl means that check_server has a certificate to check.
    c->net.sock = 0;
    c->net.ssl = nullptr;
    net_reset_state(&c->net);
    sock_connect_opt_t opt{};
    opt.connect_timeout = url_seconds(c->url, "connect_timeout", "conn_timeout", 6, 1) * 1000;
    opt.stop = c->net.stop;
    opt.own_token = c->own_token;
    if (net_open3(&c->net, c->url, c->own_token ? &opt : nullptr, c->errp) != 0) return -1;
    if (check_server(c) != 0) {
        net_close(&c->net);
        return -1;
    }
    // Only the login is repeated. The server version, the capability flags and the block size keep
    // the values settle found at the first connect.
    return log_in(c);
}

// ---- login

int kxsd_cli_login(kxsd_cli_ctx* c, const char* user, const char* passwd) {
    // The first request carries the user ":" and an empty password, to learn what the server
    // wants. If it is accepted, no further login is needed. Only a refusal with server errno 1
    // leads on to the real login; any other result is returned as it is.
    const int probe = cli_init1(c, ":", "");
    if (probe != CLI_RET_SRV || c->srv_errno != 1) return probe;
    // A login without a password is served from this host only, and there
    // only the empty login of a server without credentials: a user named
    // without a password (a write cache's description keeps none) is no
    // login to try, and would only count as a failed one.
    if (!passwd || !*passwd) {
        // User "bob" without a password ends here wherever the server is. An empty user with an
        // empty password goes on only if the peer is on a loopback address.
        if ((user && *user) || !peer_on_loopback(c)) return CLI_RET_NO_PASSWD;
    }
    // Servers other than first-version ones get the challenge exchange, in which the password
    // itself is not sent.
    if (c->reply_ver != 1) return cli_init2(c, user, passwd);
    // A first-version server takes only the password's "{SHA}" form, which
    // it accepts as the password itself: it goes out only where a
    // listener cannot read it, or when the URL asks for it.
    if (!c->net.ssl && !c->sha_login) return CLI_RET_INSECURE;
    return cli_init1(c, user, passwd);
}

int cli_init1(kxsd_cli_ctx* c, const char* user, const char* passwd) {
    char sha[64];
    libpwd_pwd_2_sha(passwd, sha, sizeof sha);
    int r = cli_begin(c);
    if (r == CLI_RET_OK)
        r = blobmsg_add_string(&c->req, "user", user) == 0 && blobmsg_add_string(&c->req, "passwd", sha) == 0
                ? CLI_RET_OK
                : CLI_RET_NOMEM;
    // The hash is as good as the password to a first-version server, so the local copy is cleared
    // here and the one in the request after the call, whether or not the call worked.
    explicit_bzero(sha, sizeof sha);
    blob_attr_t* tb[3] = {};
    if (r == CLI_RET_OK) r = cli_call(c, KXP_CMD_INIT, kInitReply, 3, tb);
    wipe_request(c);
    // Taken from a refusal too, so the opening probe of a login already yields the OS type when
    // the server turns it down.
    if ((r == CLI_RET_OK || r == CLI_RET_SRV) && tb[2]) c->os_type = cli_i32(tb[2]);
    log_login("cli_init1", r);
    return r;
}

// The first half of the challenge login: it sends the user and takes the challenge from the
// reply's "cert" text. The key built from user, password and challenge is stored in
// c->session_key, which cli_init3 sends as "lkey" to finish the login. A failure in this half
// returns before a key is built.
int cli_init2(kxsd_cli_ctx* c, const char* user, const char* passwd) {
    int r = cli_begin(c);
    if (r == CLI_RET_OK)
        r = blobmsg_add_string(&c->req, "user", user) == 0 && blobmsg_add_u32(&c->req, "ver", 1) == 0 ? CLI_RET_OK
                                                                                                      : CLI_RET_NOMEM;
    blob_attr_t* tb[4] = {};
    if (r == CLI_RET_OK) r = cli_call(c, KXP_CMD_INIT2, kInit2Reply, 4, tb);
    log_login("cli_init2", r);
    if (r != CLI_RET_OK) return r;
    char challenge[LIBPWD_CHALLENGE_SIZE];
    cli_text(tb[3], challenge, sizeof challenge);
    libpwd_build_key(user, passwd, challenge, c->session_key, sizeof c->session_key);
    return cli_init3(c);
}

int cli_init3(kxsd_cli_ctx* c) {
    int r = cli_begin(c);
    if (r == CLI_RET_OK) r = blobmsg_add_string(&c->req, "lkey", c->session_key) == 0 ? CLI_RET_OK : CLI_RET_NOMEM;
    blob_attr_t* tb[2] = {};
    if (r == CLI_RET_OK) r = cli_call(c, KXP_CMD_INIT3, kErrnoReply, 2, tb);
    wipe_request(c);
    log_login("cli_init3", r);
    return r;
}

int cli_info(kxsd_cli_ctx* c, char* buf, size_t size) {
    // buf is emptied before anything is sent, so after a failure the caller finds an empty string;
    // that needs room for at least the NUL.
    if (size == 0) return CLI_RET_UNKNOWN;
    buf[0] = '\0';
    int r = cli_begin(c);
    if (r == CLI_RET_OK) r = blobmsg_add_string(&c->req, "param", "") == 0 ? CLI_RET_OK : CLI_RET_NOMEM;
    blob_attr_t* tb[3] = {};
    if (r == CLI_RET_OK) r = cli_call(c, KXP_CMD_INFO, kInfoReply, 3, tb);
    if (r == CLI_RET_OK)
        cli_text(tb[2], buf, size);
    else if (r != CLI_RET_SRV)
        log_debug("client_recv_response ret=%d\n", r);
    return r;
}

int kxsd_cli_get_info(kxsd_cli_ctx* c, char* buf, size_t size) { return cli_done(c, cli_info(c, buf, size)); }

// ---- release

int kxsd_cli_exit_imp(kxsd_cli_ctx* c, int tell) {
    if (!c) return -1;
    log_verb("==>\n");
    const bool talk = tell == 1;
    while (c->files.count) {
        auto* f = static_cast<kxsd_cli_handle*>(ptr_vector_get(&c->files, c->files.count - 1));
        // The socket is tested anew for each handle. A failed remote close is recorded but does
        // not stop the loop, so the local side is freed in any case.
        if (talk && c->net.sock) kxsd_cli_set_last_error(c, cli_close_remote(c, KXP_CMD_CLOSE, f->fd));
        // Taken from the end, so no other entries have to move, and removed before it is freed, so
        // the vector never holds a dead handle.
        ptr_vector_remove_at(&c->files, c->files.count - 1);
        cli_file_free(f);
    }
    while (c->dirs.count) {
        auto* d = static_cast<kxsd_cli_dir*>(ptr_vector_get(&c->dirs, c->dirs.count - 1));
        if (talk && c->net.sock) kxsd_cli_set_last_error(c, cli_close_remote(c, KXP_CMD_CLOSEDIR, d->fd));
        ptr_vector_remove_at(&c->dirs, c->dirs.count - 1);
        cli_dir_free(d);
    }
    int r = 0;
    if (talk && c->net.sock && cli_begin(c) == CLI_RET_OK) {
        const auto* root = static_cast<const blob_attr_t*>(c->req.buf);
        // Sent without reading a reply, as the connection is closed right after.
        r = client_send_request(c, KXP_CMD_EXIT, root, static_cast<int>(blob_pad_len(root)));
    }
    release(c);
    log_verb("<==\n");
    return r;
}

int kxsd_cli_exit(kxsd_cli_ctx* c) { return kxsd_cli_exit_imp(c, 1); }
int kxsd_cli_exit_local(kxsd_cli_ctx* c) { return kxsd_cli_exit_imp(c, 0); }

// ---- accessors

int kxsd_cli_get_os_type(kxsd_cli_ctx* c, int32_t* out) {
    *out = c->os_type;
    return 0;
}

// Null for a server older than CLI_VER_ARGS. Otherwise the text lies inside the record and is gone
// once the connection is released.
const char* kxsd_cli_log_path(kxsd_cli_ctx* c) {
    if (!kxsd_cli_ver_at_least(c, CLI_VER_ARGS)) {
        cli_too_old(c);
        return nullptr;
    }
    return c->log_file;
}

int kxsd_cli_get_block_size(const kxsd_cli_handle* f) { return f && f->ctx ? f->ctx->bs : -1; }

int kxsd_cli_is_windows(const kxsd_cli_ctx* c) { return c->is_windows; }

int kxsd_cli_allow_shell(const void* handle) {
    // handle is turned into its connection by cli_get_ctx; if that finds none, the answer is 0,
    // the same as for a server that does not allow it.
    const kxsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
    return c ? c->allow_shell : 0;
}

int kxsd_cli_has_args(const void* handle) {
    const kxsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
    return c ? c->has_args : 0;
}

// Later reconnects are affected too, since they take their stop control from c->net.stop.
void kxsd_cli_clear_stop(kxsd_cli_ctx* c) { c->net.stop = nullptr; }

int kxsd_cli_req_stop(kxsd_cli_ctx* c) {
    net_stop(&c->net);
    return 0;
}

int kxsd_cli_rtt_probe(void* arg) {
    auto* c = static_cast<kxsd_cli_ctx*>(arg);
    if (kxsd_cli_ioctl(c, CLI_IOCTL_ECHO, nullptr, 0) == 0) return 0;
    // A server that answers "unsupported" has still made the round trip, which is all the
    // measurement needs, so only other errors count as a failure.
    return strstr(kxsd_cli_get_last_error(c), "unsupported") ? 0 : -1;
}

// Meaningful only once settle has stored the server's version.
int kxsd_cli_ver_at_least(const kxsd_cli_ctx* c, const char* ver) { return str_version_cmp(c->srv_ver, ver) >= 0; }
