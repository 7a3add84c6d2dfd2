// TLS of the kxps listener.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_tls.h"

#include <cstring>

#include "libkxsd/sd_ctx.h"
#include "libnet/libnet.h"
#include "liblog/liblog.h"

namespace {

void log_files(const char* crt_file, const char* key_file) {
    log2_at(LOG_VERB, "cert_file=[%s] key_file=[%s]\n", crt_file ? crt_file : "", key_file ? key_file : "");
}

}  // namespace

int srv_tls_init(const char* crt_file, const char* key_file) {
    log_files(crt_file, key_file);
    if (!crt_file || !*crt_file || !key_file || !*key_file) return -1;
    log_error("TLS is not available: no kxps listener\n");
    return -1;
}

void srv_tls_exit() {}

int srv_tls_accept(sd_ctx*) { return -1; }

void srv_nc_move(net_ctx_t* dst, net_ctx_t* src) {
    *dst = *src;
    memset(src, 0, sizeof *src);
}
