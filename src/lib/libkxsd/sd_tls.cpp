// TLS of the kxps listener.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_tls.h"

#include <cstring>

#include "libkxsd/sd_ctx.h"
#include "libnet/libnet.h"
#include "libpal/os/posix/os_system.h"
#include "libssl/cert.h"
#include "libssl/polarssl.h"
#include "liblog/liblog.h"

namespace {

// Shared by every kxps session; made before the listener opens and freed
// after every session is gone.
ssl_srv_conf_t* g_srv_conf = nullptr;

}  // namespace

int srv_tls_init(const char* crt_file, const char* key_file) {
    log2_printf(nullptr, LOG_VERB, LOG_TAG, __FILE__, __LINE__, "kxps_ssl_init", "cert_file=[%s] key_file=[%s]\n",
                crt_file ? crt_file : "", key_file ? key_file : "");
    if (!crt_file || !*crt_file || !key_file || !*key_file) return -1;
    // Missing files are the state before the first "-s new_key_x509_file=1",
    // not a failure.
    const bool have_key = os_access(key_file, F_OK) == 0;
    if (!have_key || os_access(crt_file, F_OK) != 0) {
        log_notice("kxps not started: no %s [%s]; make the key and certificate with: kxsd -s new_key_x509_file=1\n",
                   have_key ? "certificate" : "key", have_key ? crt_file : key_file);
        return -1;
    }
    srv_tls_exit();
    char why[1024];
    g_srv_conf = ssl_srv_conf_new2(crt_file, key_file, why, sizeof why);
    if (!g_srv_conf) {
        // The server goes on without kxps; one line says so and why.
        log_error("kxps not served: certificate [%s], key [%s]: %s\n", crt_file, key_file, why);
        return -1;
    }
    // What clients record at their first connection, for the administrator
    // to compare (openssl x509 -noout -fingerprint -sha256 prints the same).
    char fp[96];
    if (ssl_cert_file_fingerprint(crt_file, fp, sizeof fp) == 0)
        log_notice("kxps certificate [%s] sha256 Fingerprint=%s\n", crt_file, fp);
    return 0;
}

void srv_tls_exit() {
    ssl_srv_conf_free(g_srv_conf);
    g_srv_conf = nullptr;
}

int srv_tls_accept(sd_ctx* ctx) {
    void* s = g_srv_conf ? ssl_srv_new(g_srv_conf, &ctx->nc) : nullptr;
    if (!s) return -1;
    ctx->nc.ssl = s;
    return 0;
}

void srv_nc_move(net_ctx_t* dst, net_ctx_t* src) {
    *dst = *src;
    memset(src, 0, sizeof *src);
}
