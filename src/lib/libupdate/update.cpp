// One-shot actions of the daemon's command line.
#define LOG_TAG "update"

#include "libupdate/update.h"

#include <cstdio>
#include <cstring>

#include "libconf/conf.h"
#include "libnet/net_mcat.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_array.h"
#include "libpal/env/os_env_sys.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/app.h"
#include "libpal/value/str_num.h"
#include "liblog/liblog.h"

// Zero-initialised, so an action whose fields the command line leaves alone stays off.
update_opt_t g_update_opt = {};

namespace {

// An empty text counts as unset, just like NULL.
bool set(const char* text) { return text && *text; }

[[noreturn]] void done(int status) {
    // Flushed before os_exit, so that what an action printed or logged does not depend on how
    // os_exit treats buffered output.
    os_std_flush();
    os_exit(status);
}

[[noreturn]] void show_app_info() {
    printf("plat=%s\n", g_app.os_name ? g_app.os_name : "linux");
    printf("arch=%s\n", g_app.arch_name ? g_app.arch_name : "");
    done(0);
}

// A path that is not in the file prints an empty line and still exits with 0; only a file that
// fails to load gives 1.
[[noreturn]] void print_key(const char* file, const char* path) {
    conf_t* f = conf_load(file);
    if (!f) {
        log_error("conf_load [%s] failed\n", file);
        done(1);
    }
    printf("%s\n", conf_get_string_path(f, path, ""));
    // Freed only after the printf, since the printed text may belong to the configuration.
    conf_free(f);
    done(0);
}

[[noreturn]] void kill_others(const char* program) {
    pl_int_array_t* pids = os_pid_find_by_exe(program);
    if (!pids) {
        log_error("os_pid_find_by_exe [%s] failed\n", program);
        done(2);
    }
    const pid_t self = os_getpid();
    int status = 0;
    for (uint32_t i = 0; i < pids->count; ++i) {
        const pid_t pid = pids->data[i];
        // The search by program also finds this process when it runs the same one; killing itself
        // would end the loop early.
        if (pid == self) continue;
        const bool killed = os_pid_kill9(pid) != 0;
        log_info("kill pid=%d %s\n", static_cast<int>(pid), killed ? "ok" : "failed");
        // One failure sets the status but does not stop the loop, so the remaining processes still
        // get their kill.
        if (!killed) status = 1;
    }
    pl_int_array_free(pids);
    done(status);
}

}  // namespace

// Each helper called here ends the process, so at most one action runs per start. A pair with only
// one half set is passed over and the next action is tried.
int update_opt_exec(const char* own_ver) {
    const update_opt_t& o = g_update_opt;
    if (o.show_app_info) show_app_info();
    if (set(o.if_url) && set(o.of_file))
        done(http_bcat_file(o.if_url, o.of_file, UPDATE_FETCH_MS, nullptr, UPDATE_FILE_MAX) >= 0 ? 0 : 1);
    if (set(o.new_wconf) && set(o.old_rconf)) done(conf_merge_file(o.new_wconf, o.old_rconf) == 0 ? 0 : 1);
    if (set(o.update_check_url)) done(update_check(o.update_check_url, own_ver));
    if (set(o.conf_file) && set(o.conf_get_key)) print_key(o.conf_file, o.conf_get_key);
    if (set(o.ver_cmp1) && set(o.ver_cmp2)) done(str_version_cmp(o.ver_cmp1, o.ver_cmp2) > 0 ? 1 : 0);
    if (set(o.kill_all)) kill_others(o.kill_all);
    return 0;
}

int update_check(const char* url, const char* own_ver) {
    char ver[32];
    if (update_get_new_ver(url, UPDATE_FETCH_MS, ver, sizeof ver) != 0) return 1;
    log_info("ver=[%s] own=[%s]\n", ver, own_ver);
    // With "1.3" published and "1.2" running the comparison is positive and gives 2; equal or
    // older gives 0.
    return str_version_cmp(ver, own_ver) > 0 ? 2 : 0;
}

int update_get_new_ver(const char* url, int ms, char* out, size_t size) {
    // Emptied first, so a caller that ignores the status still finds a terminated text after a
    // failed fetch or parse.
    if (out && size) out[0] = '\0';
    int len = 0;
    char* text = http_bcat(url, &len, ms, nullptr, UPDATE_TEXT_MAX);
    if (!text) {
        log_error("get [%s] failed", url);
        return 1;
    }
    conf_t* f = conf_load_str(text, 0);
    os_free(text);
    if (!f) {
        log_error("conf_load failed");
        return 1;
    }
    const char* ver = conf_get_string_path(f, "update:ver", "");
    // A missing key and an empty value both read as "" here, and both count as failure.
    const int r = *ver ? 0 : 1;
    if (r != 0)
        log_error("conf_get ver failed");
    else
        str_safecopy_trunc(out, size, ver);
    // ver points to text obtained from f, so the copy into out has to come before this.
    conf_free(f);
    return r;
}
