// TLS of the kxps listener.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_tls.h"

#include <sys/stat.h>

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

// Whether an entry is at path; a link counts (it is judged, and refused,
// when the file is read).
bool entry_at(const char* path) {
    struct stat st{};
    return lstat(path, &st) == 0;
}

// The kxps files as the start takes them: 1 when neither is there (a
// notice), -1 when one of the two is missing or they do not load (one
// error line), 0 with the configuration in *out (NULL: only judged).
int load(const char* crt_file, const char* key_file, ssl_srv_conf_t** out) {
    if (!crt_file || !*crt_file || !key_file || !*key_file) {
        const bool crt = !crt_file || !*crt_file;
        log_error("kxps not served: %s is empty: name the %s (or set kxps_server_port=0)\n",
                  crt ? "kxps_crt_file" : "kxps_key_file", crt ? "certificate" : "key");
        return -1;
    }
    const bool have_key = entry_at(key_file), have_crt = entry_at(crt_file);
    // Neither file is the state before the first "-s new_key_x509_file=1",
    // not a failure.
    if (!have_key && !have_crt) {
        log_notice("kxps not started: no key [%s]; make the key and certificate with: kxsd -s new_key_x509_file=1\n",
                   key_file);
        return 1;
    }
    // One of the two alone is most often a name written wrong: a new pair
    // would replace a key clients have recorded, so it is asked for plainly.
    if (have_key != have_crt) {
        log_error("kxps not served: the %s [%s] is there, but there is no %s at %s [%s]: check that name (a new pair "
                  "in place of this %s, with a new fingerprint that clients who recorded the old one refuse: kxsd -s "
                  "new_key_x509_file=replace)\n",
                  have_key ? "key" : "certificate", have_key ? key_file : crt_file, have_key ? "certificate" : "key",
                  have_key ? "kxps_crt_file" : "kxps_key_file", have_key ? crt_file : key_file,
                  have_key ? "key" : "certificate");
        return -1;
    }
    char why[1024];
    ssl_srv_conf_t* conf = ssl_srv_conf_new2(crt_file, key_file, why, sizeof why);
    if (!conf) {
        // The server goes on without kxps; one line says so and why.
        log_error("kxps not served: certificate [%s], key [%s]: %s\n", crt_file, key_file, why);
        return -1;
    }
    if (out)
        *out = conf;
    else
        ssl_srv_conf_free(conf);
    return 0;
}

}  // namespace

int srv_tls_init(const char* crt_file, const char* key_file) {
    log2_printf(nullptr, LOG_VERB, LOG_TAG, __FILE__, __LINE__, "kxps_ssl_init", "cert_file=[%s] key_file=[%s]\n",
                crt_file ? crt_file : "", key_file ? key_file : "");
    srv_tls_exit();
    if (const int r = load(crt_file, key_file, &g_srv_conf); r != 0) return r;
    // What clients record at their first connection, for the administrator
    // to compare (openssl x509 -noout -fingerprint -sha256 prints the same).
    char fp[96];
    if (ssl_cert_file_fingerprint(crt_file, fp, sizeof fp) == 0)
        log_notice("kxps certificate [%s] sha256 Fingerprint=%s\n", crt_file, fp);
    return 0;
}

int srv_tls_check(const char* crt_file, const char* key_file) { return load(crt_file, key_file, nullptr); }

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
