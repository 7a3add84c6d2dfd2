// The server's rights file (named by `user_conf`): one section per user with
// password, path rules, switches and rate limits, loaded into the user
// store; every user's rules then judge a few paths, and the configuration
// dump lists them.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "libconf/conf.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_vector.h"
#include "libpwd/libpwd.h"

namespace {

// One file of the process, rewritten for every input.
const char* rights_path() {
    static const std::string path = fuzz_temp_path("kx_rights_fuzz", ".ini");
    return path.c_str();
}

void judge_users(sd_conf* conf, const std::string& text) {
    conf_t* f = conf_load_str(text.c_str(), 0);
    if (!f) return;
    static sd_ctx* ctx = static_cast<sd_ctx*>(calloc(1, sizeof(sd_ctx)));
    str_vector_t* users = conf_get_sections(f);
    for (uint32_t i = 0; users && i < users->count; ++i) {
        ctx->rights = static_cast<sd_rights*>(libpwd_get_user_data(conf->pwd, users->items[i]));
        for (const char* p : {"/", "/data", "/data/x.txt", "/srv/tmp/a.KEY", "/dev/sda1"}) check_rule_judge(ctx, p);
    }
    ctx->rights = nullptr;
    str_vector_free(users);
    conf_free(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_small_streams();
    if (size > 65536) return 0;
    const char* path = rights_path();
    FILE* out = fopen(path, "wb");
    if (!out) abort();
    fwrite(data, 1, size, out);
    fclose(out);

    sd_conf conf;
    kxsd_conf_init(&conf);
    conf.user = os_strdup("admin");
    conf.passwd = os_strdup("admin-pass");
    conf.permit_root_login = static_cast<uint8_t>(size & 1);
    if (kxsd_load_user_conf(&conf, path) == 0) {
        judge_users(&conf, std::string(reinterpret_cast<const char*>(data), size));
        if (char* dump = kxsd_conf_dump_of(&conf)) os_free(dump);
    }
    kxsd_conf_free(&conf);
    unlink(path);
    return 0;
}
