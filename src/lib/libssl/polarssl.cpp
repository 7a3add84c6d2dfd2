// TLS client and server glue over net handles.
#define LOG_TAG "sslcli"

#include "libssl/polarssl.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "libnet/libnet.h"
#include "libnet/net_sock.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/posix/os_socket.h"
#include "libpal/os/posix/os_verr.h"
#include "libssl/cert.h"
#include "liblog/liblog.h"

namespace {

std::mutex g_mu;
ssl_cli_conf_t* g_cli = nullptr;  // the process-wide client configuration

// The library's queued errors as one text (at most 511 characters).
void err_text(char* out, size_t size) {
    out[0] = '\0';
    size_t used = 0;
    for (unsigned long e; (e = ERR_get_error()) != 0 && used + 2 < size;) {
        if (used) out[used++] = ' ';
        ERR_error_string_n(e, out + used, size - used);
        used = strlen(out);
    }
    if (!used) snprintf(out, size, "%s", "no library error");
}

// ---- the transport: a BIO over the handle's socket transfers ----------------------

// What a session's BIO moves bytes through: the handle the session is used
// through (a session record copied into another handle follows it), and the
// time by which the operation under way ends (0: none). Each socket transfer
// waits up to the handle's time-out, and the library asks again as long as
// bytes come, so without the deadline a peer sending a byte now and then
// would stretch a handshake or a record far past that time-out.
//
// Reads take what the socket has, up to what the library asks: with its
// read-ahead on, the library asks for a whole buffer and parses the records
// it got, so a stream of records costs one receive per buffer, not two per
// record (header, then body). While a write transfer is under way the
// records are gathered (out) and sent together when the gathering is full
// and when the transfer ends, one send per buffer instead of one per
// record. Outside a write transfer (handshake, alerts) records go out as
// they are written.
struct bio_state {
    net_ctx_t* nc = nullptr;
    uint64_t deadline = 0;
    bool no_wait = false;   // reads give only what the library already holds
    bool gather = false;    // a write transfer is under way
    char* out = nullptr;    // records gathered and not sent yet
    size_t out_len = 0;
    size_t out_cap = 0;
};

// The server's suites: TLS 1.3's AEAD suites, and for TLS 1.2 those with
// an ECDHE key exchange and an AEAD cipher (no static RSA, no CBC).
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The read-ahead buffer of a session and the most records gathered for one
// send: an eighth of a 2 MiB frame.
constexpr long kReadAhead = 256 * 1024;
constexpr size_t kGatherMax = 256 * 1024;

bio_state* state_of(BIO* b) { return static_cast<bio_state*>(BIO_get_data(b)); }

// A time-out with nothing moved asks the library to retry; the peer's
// close is the end (read) or an error (write); failures are errors.
int moved(BIO* b, net_ctx_t* nc, int r, bool reading) {
    if (r > 0) return r;
    if (r == 0 && !nc->peer_closed) {
        reading ? BIO_set_retry_read(b) : BIO_set_retry_write(b);
        return -1;
    }
    return r == 0 && reading ? 0 : -1;
}

// The time-out of the next socket transfer: the handle's, cut to what is
// left before the deadline; false once the deadline has passed. The handle
// is not written: the shell relay's reader reads its time-out meanwhile.
bool transfer_timeout(const bio_state* st, int* timeout) {
    *timeout = st->nc->read_timeout;
    if (!st->deadline) return true;
    const uint64_t now = os_time_ms();
    if (now >= st->deadline) return false;
    const uint64_t left = st->deadline - now;
    if (*timeout < 0 || left < static_cast<uint64_t>(*timeout)) *timeout = static_cast<int>(left);
    return true;
}

int bio_read(BIO* b, char* buf, int n) {
    BIO_clear_retry_flags(b);
    const bio_state* st = state_of(b);
    if (!st || !st->nc || n <= 0) return 0;
    if (st->no_wait) {
        BIO_set_retry_read(b);
        return -1;
    }
    int timeout = 0;
    const int r = transfer_timeout(st, &timeout) ? net_sock_read_some_within(st->nc, buf, n, timeout) : 0;
    return moved(b, st->nc, r, true);
}

int send_now(BIO* b, const bio_state* st, const char* buf, int n) {
    int timeout = 0;
    const int r = transfer_timeout(st, &timeout) ? net_sock_write_within(st->nc, buf, n, timeout) : 0;
    return moved(b, st->nc, r, false);
}

// Sends the gathered records: 1 when all went, else what send_now gave
// (the rest stays gathered, in order).
int send_gathered(BIO* b, bio_state* st) {
    size_t sent = 0;
    int r = 1;
    while (sent < st->out_len) {
        r = send_now(b, st, st->out + sent, static_cast<int>(st->out_len - sent));
        if (r <= 0) break;
        sent += static_cast<size_t>(r);
        r = 1;
    }
    memmove(st->out, st->out + sent, st->out_len - sent);
    st->out_len -= sent;
    return r;
}

// Room for n more gathered bytes (n <= kGatherMax - out_len).
bool gather_room(bio_state* st, size_t n) {
    if (st->out_len + n <= st->out_cap) return true;
    const size_t cap = std::min(kGatherMax, std::max(st->out_len + n, 2 * st->out_cap));
    auto* p = static_cast<char*>(os_realloc(st->out, cap));
    if (!p) return false;
    st->out = p;
    st->out_cap = cap;
    return true;
}

int bio_write(BIO* b, const char* buf, int n) {
    BIO_clear_retry_flags(b);
    bio_state* st = state_of(b);
    if (!st || !st->nc || n <= 0) return -1;
    const auto len = static_cast<size_t>(n);
    if (st->out_len && (!st->gather || st->out_len + len > kGatherMax)) {
        const int r = send_gathered(b, st);
        if (r <= 0) return r;
    }
    if (st->gather && len < kGatherMax && gather_room(st, len)) {
        memcpy(st->out + st->out_len, buf, len);
        st->out_len += len;
        return n;
    }
    return send_now(b, st, buf, n);
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
    if (cmd == BIO_CTRL_WPENDING) return static_cast<long>(state_of(b)->out_len);
    if (cmd != BIO_CTRL_FLUSH) return 0;
    BIO_clear_retry_flags(b);
    return state_of(b)->out_len ? send_gathered(b, state_of(b)) : 1;
}

int bio_create(BIO* b) {
    auto* st = new (std::nothrow) bio_state;
    if (!st) return 0;
    BIO_set_data(b, st);
    BIO_set_init(b, 1);
    return 1;
}

int bio_destroy(BIO* b) {
    if (bio_state* st = state_of(b)) os_free(st->out);
    delete state_of(b);
    BIO_set_data(b, nullptr);
    return 1;
}

BIO_METHOD* net_bio_method() {
    static BIO_METHOD* const m = [] {
        BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "net_ctx");
        if (b) {
            BIO_meth_set_read(b, bio_read);
            BIO_meth_set_write(b, bio_write);
            BIO_meth_set_ctrl(b, bio_ctrl);
            BIO_meth_set_create(b, bio_create);
            BIO_meth_set_destroy(b, bio_destroy);
        }
        return b;
    }();
    return m;
}

// The session's transport is the handle it is used through: a session
// record copied into another handle (a re-attached connection) follows it.
void bind_handle(SSL* s, net_ctx_t* nc) { state_of(SSL_get_rbio(s))->nc = nc; }

// The operation under way on a session ends within its handle's time-out
// from now (a time-out of 0 or below: each transfer's own limit holds).
class op_deadline {
public:
    op_deadline(SSL* s, const net_ctx_t* nc) : st_(state_of(SSL_get_rbio(s))) {
        st_->deadline = nc->read_timeout > 0 ? os_time_ms() + static_cast<uint64_t>(nc->read_timeout) : 0;
    }
    ~op_deadline() { st_->deadline = 0; }
    op_deadline(const op_deadline&) = delete;
    op_deadline& operator=(const op_deadline&) = delete;

private:
    bio_state* st_;
};

// Records written while it lives are gathered (for a write transfer) and
// sent by send(); whatever is left is sent when it ends.
class gathering {
public:
    gathering(SSL* s, bool on) : b_(SSL_get_wbio(s)), st_(state_of(b_)), on_(on) { st_->gather = on; }
    ~gathering() {
        st_->gather = false;
        if (on_ && st_->out_len) send();
    }
    // False when the connection failed (the end or an error).
    bool send() const {
        if (!st_->out_len) return true;
        BIO_clear_retry_flags(b_);
        const int r = send_gathered(b_, st_);
        return r > 0 || BIO_should_retry(b_);
    }
    gathering(const gathering&) = delete;
    gathering& operator=(const gathering&) = delete;

private:
    BIO* b_;
    bio_state* st_;
    bool on_;
};

SSL* session_new(SSL_CTX* ctx, net_ctx_t* nc) {
    BIO_METHOD* m = net_bio_method();
    SSL* s = m ? SSL_new(ctx) : nullptr;
    BIO* b = s ? BIO_new(m) : nullptr;
    if (!b) {
        SSL_free(s);
        return nullptr;
    }
    SSL_set_bio(s, b, b);
    bind_handle(s, nc);
    return s;
}

// Settings of every context: no verification of the peer, reads ahead into
// a buffer of kReadAhead bytes, writes that may end early and resume
// elsewhere.
SSL_CTX* ctx_new(const SSL_METHOD* method) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx) return nullptr;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadAhead);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

// The context a client handshake uses, with a reference of its own (the
// process-wide configuration may be freed meanwhile); NULL when none can
// be made.
SSL_CTX* client_ctx(ssl_cli_conf_t* conf, const char* cipher) {
    std::lock_guard<std::mutex> g(g_mu);
    if (!conf) {
        if (!g_cli) g_cli = ssl_cli_conf_new();
        conf = g_cli;
    }
    if (!conf) return nullptr;
    SSL_CTX* ctx = conf->ctx;
    if (cipher && strcasecmp(cipher, "aes_256_ecb") == 0) {
        ctx = conf->ctx_aes256;
        log_debug("force_ciphersuite=%d", 0x35);
    }
    SSL_CTX_up_ref(ctx);
    return ctx;
}

bool want_io(int e) { return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE; }

bool timed_out(const net_ctx_t* nc, uint64_t t0) {
    return nc->read_timeout >= 0 && os_time_ms() - t0 >= static_cast<uint64_t>(nc->read_timeout);
}

// n bytes through the session, or fewer once the handle's read_timeout
// has passed; -1 when the end or an error came before any byte moved.
int tls_transfer(net_ctx_t* nc, char* p, int n, bool writing) {
    auto* s = static_cast<SSL*>(nc->ssl);
    if (!s || n < 0 || (!p && n)) return -1;
    bind_handle(s, nc);
    const op_deadline deadline(s, nc);
    const gathering gather(s, writing);
    const uint64_t t0 = os_time_ms();
    int done = 0;
    ERR_clear_error();  // a failure's cause is then the library's own
    while (done < n) {
        const int r = writing ? SSL_write(s, p + done, n - done) : SSL_read(s, p + done, n - done);
        if (r > 0) {
            done += r;
        } else if (const int e = SSL_get_error(s, r); !want_io(e)) {
            log_verb("%s = %d\n", writing ? "SSL_write" : "SSL_read", e);
            return done > 0 ? done : -1;  // the bytes moved before the end are kept
        } else {
            ERR_clear_error();
        }
        if (done < n && timed_out(nc, t0)) break;
    }
    // The gathered records go out now. Their bytes count as written: they
    // stand in the stream in order, and a send that timed out leaves the
    // rest for the next write (as a record the library holds would be).
    if (writing && !gather.send() && done == 0) return -1;
    return done;
}

// The TLS hook of net handles.
int hook_connect(net_ctx_t* nc) {
    int err = VERR_GENERAL;
    SSL* s = ssl_cli_connect2(nullptr, nc, nullptr, 0, &err);
    if (!s) return err;
    nc->ssl = s;
    return 0;
}

int hook_free(net_ctx_t* nc) {
    auto* s = static_cast<SSL*>(nc->ssl);
    if (s) {
        bind_handle(s, nc);
        ssl_context_free(s);
    }
    return 0;
}

// What a read gives at once: the rest of the record in hand, else the
// complete records read ahead, which are opened here without waiting for
// the socket (an incomplete one waits for its rest: 0).
int hook_pending(net_ctx_t* nc) {
    auto* s = static_cast<SSL*>(nc->ssl);
    const int n = SSL_pending(s);
    if (n > 0 || !SSL_has_pending(s)) return n;
    bind_handle(s, nc);
    bio_state* st = state_of(SSL_get_rbio(s));
    st->no_wait = true;
    char c;
    ERR_clear_error();
    SSL_peek(s, &c, 1);
    ERR_clear_error();
    st->no_wait = false;
    return SSL_pending(s);
}

const net_tls_ops_t kTlsOps = {
    .init = libssl_init,
    .exit = libssl_exit,
    .cli_connect = hook_connect,
    .free = hook_free,
    .pending = hook_pending,
};

}  // namespace

int libssl_init() {
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (!g_cli && !(g_cli = ssl_cli_conf_new())) log_error("ssl_cli_conf_new failed\n");
    }
    net_tls_set_ops(&kTlsOps);
    return 0;
}

int libssl_exit() {
    std::lock_guard<std::mutex> g(g_mu);
    ssl_cli_conf_free(g_cli);
    g_cli = nullptr;
    return 0;
}

ssl_cli_conf_t* ssl_cli_conf_new() {
    log_verb("==>");
    auto* conf = static_cast<ssl_cli_conf_t*>(os_malloc0(sizeof(ssl_cli_conf_t)));
    if (!conf) return nullptr;
    conf->ctx = ctx_new(TLS_client_method());
    conf->ctx_aes256 = ctx_new(TLS_client_method());
    if (!conf->ctx || !conf->ctx_aes256) {
        log_error("SSL_CTX_new failed");
        ssl_cli_conf_free(conf);
        return nullptr;
    }
    if (SSL_CTX_set_cipher_list(conf->ctx_aes256, "AES256-SHA") != 1 ||
        SSL_CTX_set_max_proto_version(conf->ctx_aes256, TLS1_2_VERSION) != 1) {
        log_error("SSL_CTX_set_cipher_list failed");
        ssl_cli_conf_free(conf);
        return nullptr;
    }
    return conf;
}

int ssl_cli_conf_free(ssl_cli_conf_t* conf) {
    if (!conf) return 0;
    SSL_CTX_free(conf->ctx);
    SSL_CTX_free(conf->ctx_aes256);
    os_free(conf);
    return 0;
}

SSL* ssl_cli_connect2(ssl_cli_conf_t* conf, net_ctx_t* nc, const char* cipher, int /*timeout*/, int* err) {
    if (err) *err = VERR_GENERAL;
    if (!nc) return nullptr;
    SSL_CTX* ctx = client_ctx(conf, cipher);
    if (!ctx) return nullptr;
    SSL* s = session_new(ctx, nc);
    SSL_CTX_free(ctx);
    if (!s) {
        log_error("SSL_new failed");
        return nullptr;
    }
    pl_err_clear(&nc->err);
    ERR_clear_error();
    const int r = [&] {
        const op_deadline deadline(s, nc);
        return SSL_connect(s);
    }();
    if (r == 1) {
        net_sock_set_ssl_proc(nc, ssl_recv_proc, ssl_send_proc);
        return s;
    }
    const int e = SSL_get_error(s, r);
    // The peer closed (or reset) the connection, or nothing came within the
    // read time-out: the caller may connect once more.
    const bool closed = nc->peer_closed || want_io(e) || nc->err.eno == os_verr_get(ECONNRESET);
    if (err) *err = closed ? VERR_TRY_AGAIN : VERR_GENERAL;
    char text[512];
    err_text(text, sizeof text);
    log_debug("SSL_do_handshake eno=%d err=[%s]", e, text);
    SSL_free(s);
    return nullptr;
}

SSL* ssl_cli_connect(ssl_cli_conf_t* conf, net_ctx_t* nc, const char* cipher, int timeout) {
    return ssl_cli_connect2(conf, nc, cipher, timeout, nullptr);
}

namespace {

// No passphrase: an encrypted key is refused instead of asking the terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio mem_bio(const std::string& data) { return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free); }

// The private key of a file's bytes, DER or PEM, or NULL.
EVP_PKEY* read_key(const std::string& data) {
    Bio bio = mem_bio(data);
    if (!bio) return nullptr;
    if (EVP_PKEY* key = d2i_PrivateKey_bio(bio.get(), nullptr)) return key;
    bio = mem_bio(data);
    return bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr;
}

// Whether a file's bytes hold a PEM certificate (one given as the key, say).
bool holds_certificate(const std::string& data) {
    Bio bio = mem_bio(data);
    X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr) : nullptr;
    X509_free(cert);
    return cert != nullptr;
}

// The certificate of a file's bytes and the chain after it, into ctx (as
// SSL_CTX_use_certificate_chain_file takes a file): true, or false with
// the library's errors queued.
bool use_chain(SSL_CTX* ctx, const std::string& data) {
    Bio bio = mem_bio(data);
    std::unique_ptr<X509, decltype(&X509_free)> first(
        bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, no_passphrase, nullptr) : nullptr, X509_free);
    if (!first || SSL_CTX_use_certificate(ctx, first.get()) != 1 || SSL_CTX_clear_chain_certs(ctx) != 1) return false;
    while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
            X509_free(ca);
            return false;
        }
    }
    // The end of the file ends the chain; any other error is the file's.
    const unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) ERR_clear_error();
    return ERR_peek_error() == 0;
}

// A private key the daemon serves is its own and secret: the file belongs
// to this uid (ssl_own_file_read has judged that) and neither its group
// nor others may read or write it, as sshd takes its host keys. "" when
// so, else the reason naming the file.
std::string key_mode_fault(const char* key_file, const struct stat& st) {
    if ((st.st_mode & 077) == 0) return "";
    char text[512];
    snprintf(text, sizeof text,
             "[%s] is refused: it holds a private key that %s can %s (mode %04o); as sshd with its host keys, kxps "
             "takes a key only its owner can read: chmod 600 it, or make a new pair",
             key_file, (st.st_mode & 07) ? "every account" : "its group",
             (st.st_mode & 022) ? "read or write" : "read", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

// The certificate and key of a server context, each read as a file of
// the daemon's own (ssl_own_file_read); on failure the library's line at
// level (as ssl_srv_conf_new names the call) and the reason in why.
bool load_own_cert(SSL_CTX* ctx, const char* crt_file, const char* key_file, int level, char* why, size_t size) {
    char text[512];
    // The key first: it is the secret, and the file to name when both are
    // another's.
    struct wiped {
        std::string* s;
        ~wiped() { OPENSSL_cleanse(s->data(), s->size()); }
    };
    std::string key_data;
    const wiped guard{&key_data};
    struct stat key_st{};
    if (ssl_own_file_read(key_file, kOwnFileMax, &key_data, &key_st, text, sizeof text) != 0) {
        log2_at(level, "SSL_CTX_use_PrivateKey_file %s failed", key_file ? key_file : "");
        snprintf(why, size, "the key cannot be read: %s", text);
        return false;
    }
    std::string data;
    struct stat st{};
    if (ssl_own_file_read(crt_file, kOwnFileMax, &data, &st, text, sizeof text) != 0) {
        log2_at(level, "SSL_CTX_use_certificate_chain_file %s failed", crt_file ? crt_file : "");
        snprintf(why, size, "the certificate cannot be read: %s", text);
        return false;
    }
    ERR_clear_error();
    if (!use_chain(ctx, data)) {
        err_text(text, sizeof text);
        log2_at(level, "SSL_CTX_use_certificate_chain_file %s failed", crt_file);
        snprintf(why, size, "the certificate cannot be read as PEM: %s", text);
        return false;
    }
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(read_key(key_data), EVP_PKEY_free);
    if (!key) {
        err_text(text, sizeof text);
        log2_at(level, "SSL_CTX_use_PrivateKey_file %s failed", key_file);
        if (holds_certificate(key_data))
            snprintf(why, size, "%s", "the key file holds a certificate, not a private key");
        else
            snprintf(why, size, "the key file holds no private key that can be read (DER or PEM, no passphrase): %s",
                     text);
        return false;
    }
    if (const std::string fault = key_mode_fault(key_file, key_st); !fault.empty()) {
        log2_at(level, "SSL_CTX_use_PrivateKey_file %s refused", key_file);
        snprintf(why, size, "%s", fault.c_str());
        return false;
    }
    ERR_clear_error();
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        err_text(text, sizeof text);
        log2_at(level, "SSL_CTX_use_PrivateKey_file %s failed", key_file);
        snprintf(why, size, "the key does not match the certificate (%s)", text);
        return false;
    }
    return true;
}

}  // namespace

ssl_srv_conf_t* ssl_srv_conf_new2(const char* crt_file, const char* key_file, char* why, size_t size) {
    log_verb("==>");
    char own[1024];
    if (!why || !size) {
        why = own;
        size = sizeof own;
    }
    why[0] = '\0';
    // Lines for a caller that tells the reason itself are details: its one
    // line says what failed and why.
    const int level = why == own ? LOG_ERR : LOG_VERB;
    SSL_CTX* ctx = ctx_new(TLS_server_method());
    if (!ctx) {
        log_error("SSL_CTX_new failed");
        snprintf(why, size, "%s", "SSL_CTX_new failed");
        return nullptr;
    }
    SSL_CTX_set_num_tickets(ctx, 0);  // no resumption: the handshake is the whole of it
    // Bulk data: AES-128-GCM first (AES-NI makes it the fastest of the
    // suites), whatever order the client lists them in. TLS 1.2 only with
    // an ephemeral key exchange and an AEAD cipher, as TLS 1.3 has them.
    ERR_clear_error();
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1 && SSL_CTX_set_cipher_list(ctx, kTls12Suites) == 1;
    if (!ok) {
        log_error("SSL_CTX_set_cipher_list failed");
        snprintf(why, size, "%s", "SSL_CTX_set_cipher_list failed");
    }
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    ok = ok && load_own_cert(ctx, crt_file, key_file, level, why, size);
    auto* conf = ok ? static_cast<ssl_srv_conf_t*>(os_malloc0(sizeof(ssl_srv_conf_t))) : nullptr;
    if (!conf) {
        if (ok) snprintf(why, size, "%s", "no memory");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    conf->ctx = ctx;
    return conf;
}

ssl_srv_conf_t* ssl_srv_conf_new(const char* crt_file, const char* key_file) {
    return ssl_srv_conf_new2(crt_file, key_file, nullptr, 0);
}

int ssl_srv_conf_free(ssl_srv_conf_t* conf) {
    if (!conf) return 0;
    SSL_CTX_free(conf->ctx);
    os_free(conf);
    return 0;
}

SSL* ssl_srv_new(ssl_srv_conf_t* conf, net_ctx_t* nc) {
    if (!conf || !nc) return nullptr;
    SSL* s = session_new(conf->ctx, nc);
    if (!s) {
        log_error("SSL_new returned %d", 0);
        return nullptr;
    }
    const uint64_t t0 = os_time_ms();
    for (;;) {
        ERR_clear_error();
        const int r = [&] {
            const op_deadline deadline(s, nc);
            return SSL_accept(s);
        }();
        if (r == 1) break;
        const int e = SSL_get_error(s, r);
        if (!want_io(e) || nc->peer_closed || net_req_stop_get(nc) || timed_out(nc, t0)) {
            // A client that hangs up before or during the handshake (a port
            // probe, a second start asking whether we run) is routine; one
            // that speaks something else or stays silent is the client's
            // failure, not the server's.
            const bool gone = nc->peer_closed || net_req_stop_get(nc) || e == SSL_ERROR_ZERO_RETURN ||
                              (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && !timed_out(nc, t0));
            char text[512];
            err_text(text, sizeof text);
            char peer[OS_IPADDR_CSTR_MAXN] = "";
            os_ipaddr_t addr{};
            if (!nc->sock || !os_socket_peer(static_cast<os_socket_t>(nc->sock), &addr) ||
                !os_ipaddr_cstr(&addr, peer, sizeof peer))
                snprintf(peer, sizeof peer, "%s", "gone");
            log2_at(gone ? LOG_DBG : LOG_WARN, "SSL_do_handshake eno=%d err=[%s] peer=[%s]", e, text, peer);
            SSL_free(s);
            return nullptr;
        }
    }
    log_verb("Proto=[%s] Cipher=[%s]", SSL_get_version(s), SSL_get_cipher_name(s));
    net_sock_set_ssl_proc(nc, ssl_recv_proc, ssl_send_proc);
    return s;
}

int ssl_peer_cert_sha256(const net_ctx_t* nc, unsigned char out[32]) {
    if (!nc || !nc->ssl) return -1;
    X509* cert = SSL_get0_peer_certificate(static_cast<SSL*>(nc->ssl));
    unsigned int n = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), out, &n) != 1 || n != 32) return -1;
    return 0;
}

int ssl_peer_verify(const net_ctx_t* nc, const char* ca_file, const char* host, char* why, size_t size) {
    auto* s = nc ? static_cast<SSL*>(nc->ssl) : nullptr;
    X509* cert = s ? SSL_get0_peer_certificate(s) : nullptr;
    if (!cert) {
        snprintf(why, size, "%s", "the server sent no certificate");
        return -1;
    }
    ERR_clear_error();
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    if (!store || !ca_file || X509_STORE_load_file(store.get(), ca_file) != 1) {
        char text[512];
        err_text(text, sizeof text);
        snprintf(why, size, "the CA file [%s] cannot be read: %s", ca_file ? ca_file : "", text);
        return -1;
    }
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, SSL_get_peer_cert_chain(s)) != 1 ||
        X509_STORE_CTX_set_default(ctx.get(), "ssl_server") != 1) {
        snprintf(why, size, "%s", "X509_STORE_CTX_init failed");
        return -1;
    }
    // An address names the server by an IP entry, anything else by a DNS
    // entry (no partial wildcards, as curl has it).
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!host || !*host ||
        (X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1 && X509_VERIFY_PARAM_set1_host(param, host, 0) != 1)) {
        snprintf(why, size, "no host name to check [%s]", host ? host : "");
        return -1;
    }
    ERR_clear_error();
    if (X509_verify_cert(ctx.get()) == 1) return 0;
    const int e = X509_STORE_CTX_get_error(ctx.get());
    snprintf(why, size, "%s (verify error %d)", X509_verify_cert_error_string(e), e);
    ERR_clear_error();
    return -1;
}

int ssl_context_free(SSL* session) {
    if (!session) return 0;
    ERR_clear_error();
    SSL_shutdown(session);  // sends the closing alert; the peer's is not awaited
    SSL_free(session);
    ERR_clear_error();
    return 0;
}

int ssl_free(SSL* session) { return ssl_context_free(session); }

int ssl_recv_proc(net_ctx_t* nc, void* buf, int n) { return tls_transfer(nc, static_cast<char*>(buf), n, false); }

int ssl_send_proc(net_ctx_t* nc, const void* buf, int n) {
    return tls_transfer(nc, static_cast<char*>(const_cast<void*>(buf)), n, true);
}
