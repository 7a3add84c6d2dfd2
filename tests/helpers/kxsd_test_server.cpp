// The file RPC server in a small program of its own, started by the server
// tests and driven by their Python client. It serves until SIGTERM or
// SIGINT, then stops the server and exits 0 (a sanitizer's report at exit
// makes the status non-zero, which the tests check).
//
// Once listening it prints "kxp=<port> kxps=<port>\n" on standard output
// (0 for a listener not started); the log goes to standard error.
//
// Options (times in ms):
//   -p port   kxp port (1: one the system chooses; 0: no kxp listener)
//   -P port   kxps port (1: one the system chooses), with -c and -k
//   -c file   certificate     -k file   key
//   -a addrs  listener addresses (default 127.0.0.1)
//   -m n      max_clients     -r ms     read time-out
//   -i ms     idle time-out   -t ms     kept-session check period
//   -K ms     kept-session life   -L ms time to log in
//
// Until the login commands are built, code 1 ("init": "user", "passwd")
// is a stand-in login: any password but "wrong" certifies the session as
// that user; "wrong" answers errno 1 "Wrong user or password".
#define LOG_TAG "test"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libblock/block.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_server.h"
#include "libnet/libnet.h"
#include "libssl/polarssl.h"
#include "libpal/basic/pl_alloc.h"
#include "liblog/liblog.h"

namespace {

constexpr blobmsg_policy_t kInitPolicy[] = {{"user", BLOBMSG_TYPE_STRING}, {"passwd", BLOBMSG_TYPE_STRING}};

int test_init(sd_ctx* ctx) {
    blob_attr_t* tb[2];
    if (srv_parse_request(ctx, tb) != 0) return 2;
    const bool ok = strcmp(blobmsg_get_string(tb[1]), "wrong") != 0;
    if (ok) ctx_login(ctx, blobmsg_get_string(tb[0]));
    if (srv_reply_code(ctx, ok ? 0 : 1, ok ? "" : "Wrong user or password") != 0 ||
        blobmsg_add_u32(&ctx->reply, "os_type", 2) != 0)
        return 5;
    return srv_reply_send(ctx);
}

constexpr srv_cmd_row kTestRows[] = {
    {.name = "init", .code = 1, .handler = test_init, .policy = kInitPolicy, .policy_len = 2, .pre_login = true},
    {.code = -1},
};

char* dup_arg(const char* text) { return os_strdup(text); }

}  // namespace

int main(int argc, char** argv) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    libssl_init();
    libnet_init();
    libkxsd_init();
    sd_conf* conf = &g_sd_conf;
    conf->kxp_server_port = 1;
    conf->kxps_server_port = 0;
    conf->kxp_server_addr = dup_arg("127.0.0.1");
    conf->kxps_server_addr = dup_arg("127.0.0.1");
    for (int c; (c = getopt(argc, argv, "p:P:c:k:a:m:r:i:t:K:L:")) != -1;) {
        switch (c) {
        case 'p': conf->kxp_server_port = atoi(optarg); break;
        case 'P': conf->kxps_server_port = atoi(optarg); break;
        case 'c': conf->kxps_crt_file = dup_arg(optarg); break;
        case 'k': conf->kxps_key_file = dup_arg(optarg); break;
        case 'a':
            os_free(conf->kxp_server_addr);
            os_free(conf->kxps_server_addr);
            conf->kxp_server_addr = dup_arg(optarg);
            conf->kxps_server_addr = dup_arg(optarg);
            break;
        case 'm': conf->max_clients = atoi(optarg); break;
        case 'r': conf->read_timeout = atoi(optarg); break;
        case 'i': conf->idle_session_timeout = atoi(optarg); break;
        case 't': conf->ctx_check_ms = static_cast<uint32_t>(atoi(optarg)); break;
        case 'K': conf->ctx_keep_ms = static_cast<uint32_t>(atoi(optarg)); break;
        case 'L': conf->login_wait_ms = static_cast<uint32_t>(atoi(optarg)); break;
        default: return 2;
        }
    }
    srv_cmd_set_extra(kTestRows);
    int status = 0;
    if (kxsd_start_server() != 0) {
        status = 1;
    } else {
        printf("kxp=%u kxps=%u\n", kxsd_server_port(0), kxsd_server_port(1));
        fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
        log_info("signal %d: stopping\n", sig);
    }
    kxsd_stop_server();
    libkxsd_exit();
    libnet_exit();
    bd_exit();
    return status;
}
