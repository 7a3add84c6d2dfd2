#define LOG_TAG "pal"
#include "libpal/tframe/app.h"

#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "liblog/logctl.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/pl_init.h"
#include "libpal/basic/thread_name.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_env_sys.h"
#include "libpal/os/os_localtime.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/os/posix/os_own_file.h"
#include "libpal/os/posix/os_panic.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/url_query.h"

app_t g_app = {};
app_opt_t g_app_opt = {};

namespace {

constexpr size_t kBanerSize = 256;
constexpr size_t kDumpDirSize = 8192;

// The configuration file by its real path (app_conf_ident), and as it was
// named, absolute but with its links kept (app_conf_named), set once by
// app_opt_set before any other thread runs.
char g_conf_ident[APP_PATH_SIZE] = "";
char g_conf_named[APP_PATH_SIZE] = "";

void free_text(char*& p) {
    os_free(p);
    p = nullptr;
}

// Secret-bearing settings of "-s": their values never reach a log line.
bool setting_is_secret(const std::string& key) {
    if (url_query_key_is_secret(key.c_str())) return true;
    std::string k;
    for (const char c : key) k += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return k.find("pwd") != std::string::npos || k.find("passwd") != std::string::npos ||
           k.find("password") != std::string::npos;
}

// A text for logs: one holding "://" shown through url_safe_fmt.
std::string safe_value(const char* text) {
    if (!strstr(text, "://")) return text;
    std::vector<char> out(PL_URL_MAX);
    url_safe_fmt(text, out.data());
    return out.data();
}

// A "-s" argument: key=value with a secret value hidden, a URL value made
// safe.
std::string safe_setting(const char* arg) {
    const char* eq = strchr(arg, '=');
    if (!eq) return safe_value(arg);
    const std::string key(arg, static_cast<size_t>(eq - arg));
    return key + "=" + (setting_is_secret(key) ? std::string("_") : safe_value(eq + 1));
}

std::once_flag g_stop_once;
int g_stop_fd = -1;

void signal_stop_fd(int fd) {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}

// "-o" names a file that cannot be opened (a missing directory, no right to
// write, a file that is not the daemon's own): nothing starts without the
// log the administrator asked for.
[[noreturn]] void log_file_unusable(const char* exe_dir) {
    const int eno = errno;
    const char* app = g_app.app_name ? g_app.app_name : "";
    const log2_ctx_t* ctx = log2_get_ctx(nullptr);
    if (ctx && *log_file_get_error(&ctx->file)) {
        // The refusal names the path and its owner.
        fprintf(stderr, "%s: log file %s\n", app, log_file_get_error(&ctx->file));
        fflush(stderr);
        os_exit(2);
    }
    const char* name = g_app_opt.log_file;
    char shown[APP_PATH_SIZE];
    if (path_is_absolute(name)) str_safecopy_trunc(shown, sizeof shown, name);
    else path_join2(shown, sizeof shown, exe_dir, name);
    fprintf(stderr, "%s: log file [%s]: %s\n", app, shown, strerror(eno));
    fflush(stderr);
    os_exit(2);
}

// The log file named in the configuration (or by -o, for -p) cannot be
// opened: why names the file and gives the reason.
[[noreturn]] void log_file_refused(const char* why) {
    const char* app = g_app.app_name ? g_app.app_name : "";
    fprintf(stderr, "%s: log file %s; %s\n", app, why, app_refusal_end());
    fflush(stderr);
    os_exit(2);
}

// The configuration file decides who logs in, what each user may do and
// where the log goes: one that an account other than root and this
// program's could write (the file, or a folder on its way:
// os_own_conf_judge) ends the start before anything reads it, and a check
// (-p) with it. A file that is not there, or cannot be looked at, is the
// program's to judge.
void judge_conf_file(const char* path) {
    struct stat st{};
    if (!path || lstat(path, &st) != 0) return;
    auto err = std::make_unique<pl_err_t>();
    if (os_own_conf_judge(path, err.get()) == 0 || err->eno != VERR_ACCESS_DENIED) return;
    char cwd[APP_PATH_SIZE] = "";
    const bool relative = !path_is_absolute(path) && getcwd(cwd, sizeof cwd);
    fprintf(stderr, "%s: configuration file [%s%s%s]: %s; %s\n", g_app.app_name ? g_app.app_name : "",
            relative ? cwd : "", relative ? "/" : "", path, pl_err_msg(err.get()), app_refusal_end());
    fflush(stderr);
    os_exit(2);
}

// Before it detaches (-d): a program whose log has no output but the
// console it leaves says so, once, on standard error, and how to set one.
void warn_no_log_output() {
    log2_info_t info{};
    log2_get_info(nullptr, &info);
    // A file that is set but could not be opened was named with its reason
    // when the start tried it: it is set.
    if (info.file_on || (info.syslog_on && info.syslog_url[0]) || info.bsvlog_url[0]) return;
    const char* app = g_app.app_name ? g_app.app_name : "";
    fprintf(stderr, "%s: -d: no log output is set, so nothing of what it logs is kept once it runs as a daemon; set "
            "file= (or syslog=) in the [log] section of [%s], or give -o FILE (or -n URL)\n", app,
            g_app_opt.conf_path ? g_app_opt.conf_path : "");
    fflush(stderr);
}

// The start of a program that root usually runs, as another account: it
// works as that account, which the line names.
void note_not_root() {
    const uid_t uid = geteuid();
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    const bool named = getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found;
    log_notice("%s runs as uid %u%s%s%s, not as root: it reaches only the files, devices and ports this account may "
               "use, and what it starts runs as this account\n",
               g_app.app_name ? g_app.app_name : "", static_cast<unsigned>(uid), named ? " (" : "",
               named ? found->pw_name : "", named ? ")" : "");
}

}  // namespace

int app_check_run() { return g_app_opt.dump_conf || g_app_opt.remote_cmds ? 1 : 0; }

const char* app_refusal_end() {
    static char check[128];
    if (g_app_opt.dump_conf) {
        snprintf(check, sizeof check, "%s would not start with it", g_app.app_name ? g_app.app_name : "it");
        return check;
    }
    return g_app_opt.remote_cmds ? "nothing was sent" : "nothing started";
}

int app_stop_fd() {
    std::call_once(g_stop_once, [] {
        g_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (g_stop_fd >= 0 && app_stopping()) signal_stop_fd(g_stop_fd);
    });
    return g_stop_fd;
}

char* app_conf_ident(char* out, size_t size) {
    if (!out || !size) return out;
    out[0] = '\0';
    if (g_conf_ident[0]) str_safecopy_trunc(out, size, g_conf_ident);
    return out;
}

char* app_conf_named(char* out, size_t size) {
    if (!out || !size) return out;
    out[0] = '\0';
    if (g_conf_named[0]) str_safecopy_trunc(out, size, g_conf_named);
    return out;
}

int app_stopping() { return std::atomic_ref<int>(g_app.stopped).load(std::memory_order_acquire) != 0; }

void app_set_stopped() {
    std::atomic_ref<int>(g_app.stopped).store(1, std::memory_order_release);
    const int fd = app_stop_fd();
    if (fd >= 0) signal_stop_fd(fd);
}

char* app_cmdline_safe(int argc, char** argv, char* out, size_t size) {
    if (!out || size == 0) return out;
    out[0] = '\0';
    if (!argv || argc <= 0) return out;
    std::vector<std::string> shown;
    bool setting_next = false;
    for (int i = 0; i < argc && argv[i]; i++) {
        const char* a = argv[i];
        if (setting_next) {
            shown.push_back(safe_setting(a));
            setting_next = false;
        } else if (strcmp(a, "-s") == 0) {
            shown.emplace_back(a);
            setting_next = true;
        } else if (strncmp(a, "-s", 2) == 0) {
            shown.push_back("-s" + safe_setting(a + 2));
        } else {
            shown.push_back(safe_value(a));
        }
    }
    std::vector<char*> ptrs;
    for (auto& s : shown) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    os_cmdline_text(static_cast<int>(shown.size()), ptrs.data(), out, size);
    return out;
}

void app_baner() {
    char baner[kBanerSize];
    str_sprintf_s(baner, sizeof baner, "%s-%s-%s v%s (%s) - %s", g_app.app_name, g_app.os_name ? g_app.os_name : "",
                  g_app.arch_name ? g_app.arch_name : "", g_app.app_ver, g_app.app_ver_date, g_app.app_desc);
    if (g_app_opt.daemon || g_app_opt.log_baner) {
        log_debug("%s\n", baner);
        if (g_app_opt.log_cmdline)
            log2_at(LOG_DBG | LOG_BSV, "cmdline=[%s] mode=[%s] os=[%s]\n", g_app.app_cmdline,
                    g_app_opt.daemon ? "Daemon" : "App", os_get_info_cstr());
    }
    // A quiet check (-t) prints what is wrong and nothing else, as sshd -t
    // does: no banner either.
    if (!g_app_opt.quiet && !(g_app_opt.dump_conf && g_app_opt.dump_quiet)) {
        fprintf(stderr, "%s\n", baner);
        if (g_app.app_baner2) fprintf(stderr, "%s\n", g_app.app_baner2);
        fflush(stderr);
    }
}

int app_opt_set() {
    log_verb("==>");
    PL_ASSERT(g_app.app_name!=NULL);
    PL_ASSERT(g_app.app_desc!=NULL);
    PL_ASSERT(g_app.app_ver!=NULL);
    PL_ASSERT(g_app.app_ver_date!=NULL);

    char exe_dir[APP_PATH_SIZE] = "";
    os_exe_get_dir(exe_dir, sizeof exe_dir);
    if (g_app_opt.chdir_exe && os_chdir(exe_dir) != 0) log2_at(LOG_ERR | LOG_ERRNO, "os_chdir(%s) error: ", exe_dir);

    if (!g_app_opt.conf_path) {
        PL_ASSERT(g_app.app_conf_file!=NULL);
        char path[APP_PATH_SIZE];
        path_join2(path, sizeof path, exe_dir, g_app.app_conf_file);
        g_app_opt.conf_path = os_strdup(path);
    }
    // Taken now: the working directory may change while the program runs.
    char real[PL_PATH_MAX];
    str_safecopy_trunc(g_conf_ident, sizeof g_conf_ident,
                       path_realpath(g_app_opt.conf_path, real) ? real : g_app_opt.conf_path);
    // A release layout names the file through a link (current/kxsd.ini):
    // the name stays the same when the link moves to the next release.
    if (path_is_absolute(g_app_opt.conf_path) || !getcwd(real, sizeof real))
        str_safecopy_trunc(g_conf_named, sizeof g_conf_named, g_app_opt.conf_path);
    else
        path_join2(g_conf_named, sizeof g_conf_named, real, g_app_opt.conf_path);
    // The debug pipe's place of its own (for an account without a runtime
    // directory): beside the configuration, for the daemon and -e alike.
    if (const char* slash = strrchr(g_conf_ident, '/'); slash && g_conf_ident[0] == '/') {
        const std::string dir(g_conf_ident, slash == g_conf_ident ? 1 : static_cast<size_t>(slash - g_conf_ident));
        os_name_pipe_set_own_base(dir.c_str());
    }

    judge_conf_file(g_app_opt.conf_path);
    // Syslog messages carry the application's name.
    if (g_app.app_name) log_net_set_ident(g_app.app_name);
    // A log file that a start could not open ends the start (and -p says
    // so), as one given with -o does, which takes its place.
    if (!g_app_opt.remote_cmds) {
        char why[APP_PATH_SIZE];
        if (g_app_opt.log_file) {
            char full[APP_PATH_SIZE];
            log_file_path_of("", g_app_opt.log_file, full, sizeof full);
            if (g_app_opt.dump_conf && log_file_judge(full, why, sizeof why) != 0) log_file_refused(why);
        } else if (log2_conf_file_fault(g_app_opt.conf_path, nullptr, why, sizeof why) != 0) {
            log_file_refused(why);
        }
    }
    if (app_check_run()) {
        // Level and line flags only: the check writes no file.
        log2_init_file_console(g_app_opt.conf_path, nullptr);
    } else {
        if (g_app_opt.log_append) log2_keep_file_lines(nullptr);
        log2_init_file(g_app_opt.conf_path, nullptr);
        if (g_app_opt.log_file) {
            if (log2_ioctl(nullptr, LOG2_IOCTL_FILE, g_app_opt.log_file) != 0) log_file_unusable(exe_dir);
            log2_ioctl(nullptr, LOG2_IOCTL_FILE_ON, 1);
        }
    }
    if (g_app_opt.syslog_url && !app_check_run()) {
        log2_ioctl(nullptr, LOG2_IOCTL_SYSLOG, g_app_opt.syslog_url);
        log2_ioctl(nullptr, LOG2_IOCTL_SYSLOG_ON, 1);
    }
    if (g_app_opt.log_level) log2_set_level_str(nullptr, g_app_opt.log_level);
    // A daemon's start shows on the terminal what goes wrong: warnings and
    // errors (its log holds the rest); so does a quiet check, as sshd -t
    // does, before a start.
    if (g_app_opt.daemon || (g_app_opt.dump_conf && g_app_opt.dump_quiet)) {
        const char* shown = g_app_opt.log_level && log_level_2_int(g_app_opt.log_level) < static_cast<int>(LOG_WARN)
                                ? g_app_opt.log_level
                                : log_level_2_str(LOG_WARN);
        log2_ioctl(nullptr, LOG2_IOCTL_CONSOLE_LEVEL, shown);
    }

    if (os_access(g_app_opt.conf_path, F_OK) != 0 && g_app.app_conf_file) {
        log_verb("Load default %s\n", g_app.app_conf_file);
        os_free(g_app_opt.conf_path);
        g_app_opt.conf_path = os_strdup(g_app.app_conf_file);
    }
    if (g_app.conf_load_proc) g_app.conf_load_proc(g_app_opt.conf_path);
    if (g_app_opt.kv) {
        os_opt_kv_apply(g_app_opt.kv);
        os_opt_kv_free(g_app_opt.kv);
    }

    app_baner();

    if (g_app_opt.dump_conf) {
        if (g_app.conf_dump_proc) {
            // Judged all the same (a refusal ends it with its status); a
            // quiet check prints none of the settings.
            char* text = g_app.conf_dump_proc();
            if (!g_app_opt.dump_quiet) printf("%s", text ? text : "");
            fflush(stdout);
            os_free(text);
        } else {
            log_error("g_app.conf_dump_proc = NULL!\n");
        }
        os_exit(0);
    }
    if (g_app_opt.console_cmds) {
        PL_ASSERT(g_app.shell_stdio_loop!=NULL);
        g_app.shell_stdio_loop(g_app_opt.console_cmds);
        os_exit(0);
    }
    if (g_app_opt.remote_cmds) {
        if (os_getenv_int("KX_LOG_SH") == 0) log2_ioctl(nullptr, LOG2_IOCTL_CONSOLE_ON, 0);
        PL_ASSERT(g_app.shell_connet_cmd!=NULL);
        g_app.shell_connet_cmd(g_app_opt.dbg_pipe_name, g_app_opt.dbg_port, g_app_opt.remote_cmds);
        os_exit(0);
    }

    if (g_app.opt_set_proc) g_app.opt_set_proc();
    if (g_app.check_instance_proc && g_app.check_instance_proc() < 0) os_exit(1);
    // A program of root's may run as another account (a service account):
    // what that changes is said, and the start goes on.
    if (g_app_opt.need_root && !os_is_root()) note_not_root();

    if (g_app_opt.dump_dir && g_app_opt.dump_dir[0] && !path_is_absolute(g_app_opt.dump_dir)) {
        char dir[kDumpDirSize];
        path_join2(dir, sizeof dir, exe_dir, g_app_opt.dump_dir);
        os_free(g_app_opt.dump_dir);
        g_app_opt.dump_dir = os_strdup(dir);
    }
    os_painc_set_dump_dir(g_app_opt.dump_dir, g_app.app_name);

    if (g_app_opt.daemon) {
        warn_no_log_output();
        // The starting process waits for the daemon's start to end
        // (app_daemon_ready): what the daemon's console shows until then
        // reaches its terminal, and its status tells whether the daemon
        // serves.
        if (os_daemonize_wait(g_app.app_name) != 0) {
            fprintf(stderr, "%s: -d: cannot detach: %s\n", g_app.app_name, strerror(errno));
            fflush(stderr);
            os_exit(1);
        }
        os_thread_name_set("main");
        // A forked process keeps no threads: the signal thread again.
        os_panic_install_handlers();
        // A program that does not say when it serves is taken to serve
        // once detached.
        if (!g_app_opt.report_start) app_daemon_ready(0);
    }
    return 0;
}

void app_daemon_ready(int status) {
    if (!g_app_opt.daemon) return;
    log2_ioctl(nullptr, LOG2_IOCTL_CONSOLE_ON, 0);
    os_daemon_ready(status);
}

int app_opt_init(int argc, char** argv) {
    log_verb("==>");
    if (g_app.pre_init_proc) g_app.pre_init_proc();
    pl_init();
    os_thread_name_set("main");
    // The stop event exists before any thread waits on it.
    app_stop_fd();

    os_systime_t t = {};
    os_get_local_systime(&t);
    os_setenv_fmt("proc_start_time", "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    os_setenv_fmt("pid", "%u", static_cast<unsigned>(getpid()));

    if (g_app.lib_init_proc) g_app.lib_init_proc();

    os_get_exe_path(g_app.app_path, sizeof g_app.app_path);
    if (argv) app_cmdline_safe(argc, argv, g_app.app_cmdline, sizeof g_app.app_cmdline);

    if (g_app.opt_parse_proc) {
        g_app.opt_parse_proc(argc, argv);
        app_opt_set();
    }
    log_verb("<==");
    return 0;
}

void app_exit() {
    // The host's crash dump pattern as the start found it.
    os_panic_restore_core_pattern();
    if (auto fn = g_app.lib_exit_proc) {
        g_app.lib_exit_proc = nullptr;
        fn();
    }
    free_text(g_app_opt.conf_path);
    free_text(g_app_opt.log_level);
    free_text(g_app_opt.log_file);
    free_text(g_app_opt.syslog_url);
    free_text(g_app_opt.remote_cmds);
    free_text(g_app_opt.dbg_addr);
    free_text(g_app_opt.dbg_pipe_name);
    free_text(g_app_opt.web_addr);
    free_text(g_app_opt.dump_dir);
    g_app_opt = {};
    os_thread_name_del();
    pl_exit();
}
