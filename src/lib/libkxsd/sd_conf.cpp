// The server configuration record and its built-in defaults.
#include "libkxsd/sd_conf.h"

#include <cstring>
#include <initializer_list>

#include "libpal/basic/pl_alloc.h"

sd_conf g_sd_conf;

void kxsd_conf_init(sd_conf* conf) {
    memset(conf, 0, sizeof *conf);
    conf->kxp_server_port = 6688;
    conf->kxps_server_port = 6686;
    conf->read_timeout = 10000;
    conf->idle_session_timeout = 600000;
    conf->ctx_check_ms = 5000;
    conf->ctx_keep_ms = 60000;
    conf->login_wait_ms = 60000;
}

void kxsd_conf_free(sd_conf* conf) {
    for (char** text : {&conf->kxp_server_addr, &conf->kxps_server_addr, &conf->kxps_crt_file,
                        &conf->kxps_key_file, &conf->vdev_conf_file}) {
        os_free(*text);
        *text = nullptr;
    }
}
