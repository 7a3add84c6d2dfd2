// The daemon's main program: the application descriptor, the command line,
// the one-shot actions, the instance check and the start and stop of the
// servers.
#define LOG_TAG "main"

#include "kxsd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libconf/conf.h"
#include "libdbg/bsv_pipe.h"
#include "libdbg/dbg_admit.h"
#include "libdbg/dbgcli.h"
#include "libdbg/dbgsrv.h"
#include "libdbg/http.h"
#include "libkxcli/kx_conf.h"
#include "libkxsd/sd_admit.h"
#include "libkxsd/sd_client.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_server.h"
#include "libkxsd/sd_status.h"
#include "libkxsd/sd_tls.h"
#include "libnet/libnet.h"
#include "libnet/sock_cli.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/pl_init.h"
#include "libpal/basic/os_time.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_env_sys.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/os/posix/os_panic.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_passwd.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/tframe/app.h"
#include "libpal/utils/pl_getopt.h"
#include "libpwd/ipcheck.h"
#include "libpwd/libpwd.h"
#include "libraid/raid_claim.h"
#include "libsh/libsh.h"
#include "libsh/libsh_line.h"
#include "libsh/libsh_loop.h"
#include "libssl/cert.h"
#include "libssl/polarssl.h"
#include "libupdate/update.h"
#include "liblog/liblog.h"
#include "liblog/logctl.h"

namespace {

constexpr const char* kVersion = "1.8.16.2";
constexpr uint32_t kVersionId = 0x1081002;
constexpr const char* kOptions = "c:o:n:l:dqptiue:vhs:wx:";
constexpr const char* kUsage =
    "Usage: kxsd [opt] [arguments] ...\n\t-c [config_file]  set config file\n\t-p check the config as the start "
    "does and print it (status 2 and what cannot be used on a refusal)\n\t-t check the config as -p does and "
    "print only its warnings and errors, as sshd -t (same status)\n\t-s "
    "[list|key=val] Set configuration options\n\t-e [\"cmd;...\"] execute string 'cmd' in the running "
    "instance\n\t-x [\"cmd;...\"] execute string 'cmd' in a console shell of this process, then exit\n\t-v show "
    "version\n\t-q Do not display the startup banner and copyright message\n\t-d Run as a daemon: returns once it "
    "serves (status 0), or with status 1 and the reason when it cannot\n\t-o [log_file]     set output "
    "log file\n\t-n [syslog_url]   send the log to syslog: udp://host:514 or tcp://host:port\n\t-l [log_level]    "
    "set log level: verb, dbg, info, noti, warn, err, crit\n\t-h display this help (also --help; --version is "
    "-v)\n";
constexpr int kInstanceProbeMs = 1000;
constexpr size_t kPasswdSize = 17;  // 16 characters
// At the stop, the time the commands of "run" have to end on SIGTERM.
constexpr int kRunStopGraceMs = 2000;

// The starter configuration's note on the empty login, which
// create_user_pwd takes out once it has set user and passwd.
#define KX_STARTER_LOGIN_NOTE                                                   \
    "; Until user and passwd are set (\"kxsd -s create_user_pwd=1\", or by a\n" \
    "; client of the local machine), only an empty login from the local\n"      \
    "; machine, by root or the daemon's own user, is admitted (also on the\n"    \
    "; debug shell and the web console)."
constexpr const char* kStarterLoginNote = KX_STARTER_LOGIN_NOTE;

// The starter configuration written beside the executable at the first
// start: the keys of [kxsd] it runs with, and the other sections with
// their most used keys, commented out.
constexpr const char* kStarterConf =
    "; kxsd configuration, written at the first start.\n"
    KX_STARTER_LOGIN_NOTE "\n"
    "; The kxps listener starts once kxsd.crt and kxsd.key exist\n"
    "; (\"kxsd -s new_key_x509_file=1\").\n"
    "[kxsd]\n"
    "kxp_server_port=6688\n"
    "kxps_server_port=6686\n"
    "kxps_crt_file=kxsd.crt\n"
    "kxps_key_file=kxsd.key\n"
    "user=\n"
    "passwd=\n"
    "permit_root_login=1\n"
    "\n"
    "; The sections below are off: to use one, take the \"; \" off its header\n"
    "; and off the keys you set (README: \"The settings of kxsd.ini\").\n"
    ";\n"
    "; The login log and the lockout of failed logins.\n"
    "; [login]\n"
    "; login_file=kxsd-login.log\n"
    "; login_fail_count=5\n"
    "; login_fail_wait_m=60\n"
    ";\n"
    "; The debug shell (kxsd -e: the stop, the log rotation) and the web\n"
    "; console. A pipe asks no login; the ports listen on 127.0.0.1.\n"
    "; [debug]\n"
    "; debug_pipe_name=kxsd\n"
    "; shell_server_port=6681\n"
    "; http_server_port=6680\n"
    ";\n"
    "; The log file beside the executable (the console alone without it).\n"
    "; [log]\n"
    "; file=kxsd.log\n"
    "; file_mode=a\n"
    "; level=info\n";
#undef KX_STARTER_LOGIN_NOTE

std::atomic<int> g_stop_once{0};
bool g_conf_given = false;
// The -c text as given (the frame falls back to the default name when it
// is missing).
std::string g_conf_arg;
// Ctrl-C was typed at the console prompt: the exit status is 1.
std::atomic<bool> g_interrupted{false};

// The value of -s new_key_x509_file: a number (0: nothing; any other: a
// new pair, refused when only one of the two files is there) or "replace"
// (a new pair whatever is there).
char* g_new_key_text = nullptr;
constexpr const char* kNewKeyReplace = "replace";

// The -s settings; "-s list" prints each with what it does.
os_opt_kv_t g_settings[] = {
    {"kxp_server_port", &g_sd_conf.kxp_server_port, OS_OPT_KV_INT, nullptr,
     "port of the kxp listener for this run (0: none)"},
    {"kxps_server_port", &g_sd_conf.kxps_server_port, OS_OPT_KV_INT, nullptr,
     "port of the kxps listener for this run (0: none)"},
    {"http_server_port", &g_app_opt.web_port, OS_OPT_KV_INT, nullptr, "port of the web console for this run (0: none)"},
    {"debug_server_port", &g_app_opt.dbg_port, OS_OPT_KV_INT, nullptr, "port of the debug shell for this run (0: none)"},
    {"trace_file_access", &g_sd_conf.trace_file_access_enable, OS_OPT_KV_INT, nullptr,
     "1: log every request of every user at debug level"},
    {"new_key_x509_file", &g_new_key_text, OS_OPT_KV_STR, nullptr,
     "1: make the kxps key and certificate (kxps_key_file, kxps_crt_file), then exit; a key or certificate found "
     "without the other is kept (a name written wrong?): replace makes a new pair in its place"},
    {"create_user_pwd", &g_sd_conf.create_user_pwd, OS_OPT_KV_INT, nullptr,
     "1: write user root and a new random password into kxsd.ini, then exit"},
    {"show_app_info", &g_update_opt.show_app_info, OS_OPT_KV_INT, nullptr,
     "1: print the platform and the architecture, then exit"},
    {"update_check_url", &g_update_opt.update_check_url, OS_OPT_KV_STR, nullptr,
     "URL of an INI text with update:ver: exit 2 when that version is newer, 0 when not, 1 on failure"},
    {"update_stability_minute", &g_update_opt.update_stability_minute, OS_OPT_KV_INT, nullptr,
     "kept for older scripts; no effect"},
    {"if", &g_update_opt.if_url, OS_OPT_KV_STR, nullptr, "URL: with of=FILE, fetch it into FILE, then exit (0 or 1)"},
    {"of", &g_update_opt.of_file, OS_OPT_KV_STR, nullptr, "FILE: where if=URL is fetched to"},
    {"new_wconf", &g_update_opt.new_wconf, OS_OPT_KV_STR, nullptr,
     "INI file: with old_rconf=FILE, take into it the values of the keys both hold, then exit"},
    {"old_rconf", &g_update_opt.old_rconf, OS_OPT_KV_STR, nullptr, "INI file: the values new_wconf takes"},
    {"conf_file", &g_update_opt.conf_file, OS_OPT_KV_STR, nullptr,
     "INI file: with conf_get_key=SECTION:KEY, print that value, then exit"},
    {"conf_get_key", &g_update_opt.conf_get_key, OS_OPT_KV_STR, nullptr, "SECTION:KEY: the value conf_file prints"},
    {"ver_cmp1", &g_update_opt.ver_cmp1, OS_OPT_KV_STR, nullptr,
     "version: with ver_cmp2, exit 1 when ver_cmp1 is the newer, else 0"},
    {"ver_cmp2", &g_update_opt.ver_cmp2, OS_OPT_KV_STR, nullptr, "version: compared with ver_cmp1"},
    {"kill_all", &g_update_opt.kill_all, OS_OPT_KV_STR, nullptr,
     "program: kill (SIGKILL) every other running copy of it, then exit (1: one survived, 2: no such program)"},
    {"daemon_close_all_fd", &daemon_close_all_fd, OS_OPT_KV_INT, nullptr,
     "1: with -d, close every descriptor above 2 when detaching"},
    {nullptr, nullptr, 0, nullptr},
};

void set_text(char** field, const char* value) {
    os_free(*field);
    *field = os_strdup(value);
}

// Exit status of a command line that cannot be used (an unknown option or
// -s key, a missing argument, a malformed value, a configuration file that
// is not there, cannot be read or holds a value that cannot be used):
// nothing is started.
constexpr int kUsageError = 2;

// The -s settings of the listeners' ports.
constexpr const char* kPortSettings[] = {"kxp_server_port", "kxps_server_port", "http_server_port",
                                         "debug_server_port"};

// The pending value of a -s port setting is a port.
bool setting_port_ok() {
    for (const char* setting : kPortSettings) {
        for (const os_opt_kv_t* r = g_settings; r->key; ++r) {
            if (strcmp(r->key, setting) != 0 || !r->pending || kxsd_port_text(r->pending)) continue;
            log_error("%s: value [%s] is not a port (0-65535)\n", r->key, r->pending);
            return false;
        }
    }
    return true;
}

// A -s setting other than those that shape a run of the daemon asks for a
// one-shot action (a key, a password, an update step): it may log, but the
// log of the daemon that wrote the file keeps its lines (the file is
// appended to whatever file_mode says).
bool is_one_shot(const char* setting) {
    static constexpr const char* kRunSettings[] = {"kxp_server_port",   "kxps_server_port", "http_server_port",
                                                   "debug_server_port", "trace_file_access", "daemon_close_all_fd"};
    const char* eq = strchr(setting, '=');
    const std::string key(setting, eq ? static_cast<size_t>(eq - setting) : strlen(setting));
    for (const char* run : kRunSettings)
        if (key == run) return false;
    return true;
}

// The pending value of -s new_key_x509_file is a whole number or
// "replace".
bool setting_new_key_ok() {
    for (const os_opt_kv_t* r = g_settings; r->key; ++r) {
        if (strcmp(r->key, "new_key_x509_file") != 0 || !r->pending) continue;
        const char* v = r->pending;
        const char* digits = v + (*v == '-' || *v == '+' ? 1 : 0);
        if (strcasecmp(v, kNewKeyReplace) == 0 || (*digits && strspn(digits, "0123456789") == strlen(digits) &&
                                                   strlen(digits) < 10))
            return true;
        log_error("%s: value [%s] is not 1 (a new key and certificate) or %s (a new pair in place of what is "
                  "there)\n",
                  r->key, v, kNewKeyReplace);
        return false;
    }
    return true;
}

// The long forms GNU tools share.
constexpr pl_option_t kLongOptions[] = {
    {"help", PL_NO_ARGUMENT, nullptr, 'h'},
    {"version", PL_NO_ARGUMENT, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

// -h: the banner and the usage on standard output, status 0. A usage
// error: the usage on standard error (after the parser's or the settings'
// own message), status 2.
[[noreturn]] void usage(int status) {
    if (status == 0) {
        app_baner();
        printf("%s", kUsage);
    } else {
        fprintf(stderr, "%s", kUsage);
    }
    os_std_flush();
    os_exit(status);
}

bool stop_asked() { return app_stopping() != 0; }

// The main user's credentials, copied under their lock (the caller wipes
// the password).
void main_credentials(std::string* user, std::string* passwd) {
    kxsd_conf_cred_lock(&g_sd_conf);
    *user = g_sd_conf.user ? g_sd_conf.user : "";
    *passwd = g_sd_conf.passwd ? g_sd_conf.passwd : "";
    kxsd_conf_cred_unlock(&g_sd_conf);
}

std::string shown_path(const char* path);

// A wall-clock time in ms as local time text.
std::string local_time_text(int64_t ms) {
    const auto t = static_cast<time_t>(ms / 1000);
    struct tm tm{};
    char text[32] = "";
    if (localtime_r(&t, &tm)) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// What -e says when the debug shell at port refused the main user's login
// (dbgcli_hint_fn), from what it knows: permit_root_login of the file (0
// turns the main user's logins off everywhere), whether the file changed
// after the daemon that holds the port started (a daemon reads user and
// passwd at its start only, so a password written since, as -s
// create_user_pwd=1 writes one, is not its own yet), and the debug pipe,
// which asks no login: set in the file, -e came to the port because the
// pipe was not where it looks.
void login_refused_hint(int port, char* out, size_t size) {
    const std::string file = shown_path(g_sd_conf.conf_file ? g_sd_conf.conf_file : "");
    const std::string pipe = g_app_opt.dbg_pipe_name ? g_app_opt.dbg_pipe_name : "";
    const std::string unseen_pipe =
        "its debug pipe [" + pipe + "] (debug:debug_pipe_name), which asks no login, is not where this process "
        "looks for it: run kxsd -e as the daemon's account, and for a daemon whose /tmp is its own (systemd's "
        "PrivateTmp=yes) put the pipe in a folder both see (root's /run/kx_pipe_0 mounted at its /tmp/kx_pipe_0)";
    std::string text;
    if (!g_sd_conf.permit_root_login) {
        text = "permit_root_login=0 in [" + file + "] turns off the main user's logins, the debug shell's too; " +
               (pipe.empty() ? "give the daemon a debug pipe (debug:debug_pipe_name, which asks no login; run kxsd "
                               "-e as the daemon's account), restart it, and kxsd -e (the stop, the log rotation) "
                               "goes through the pipe"
                             : unseen_pipe);
        str_safecopy_trunc(out, size, text.c_str());
        return;
    }
    std::string user, passwd;
    main_credentials(&user, &passwd);
    const bool creds = !user.empty() && !passwd.empty();
    str_wipe(passwd.data());
    const pid_t pid = port > 0 ? os_pid_find_by_tcp_listen(port) : 0;
    const std::string daemon =
        "the daemon that holds the port" + (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string());
    int64_t started = 0;
    int32_t step = 0;
    struct stat st;
    const bool newer = pid > 0 && os_pid_start_ms(pid, &started, &step) == 0 && g_sd_conf.conf_file &&
                       stat(g_sd_conf.conf_file, &st) == 0 &&
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000 > started + step;
    if (newer) {
        text = "[" + file + "] changed at " + local_time_text(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000) +
               ", after " + daemon + " started at " + local_time_text(started) +
               ": a daemon reads user and passwd at its start only, so a password written since (as kxsd -s "
               "create_user_pwd=1 writes one) is not its own yet";
    } else {
        text = daemon + " does not take " +
               (creds ? "user [" + user + "] with the passwd of [" + file + "]"
                      : "the empty login of [" + file + "], which sets no user and passwd") +
               ": a daemon reads user and passwd at its start only, from the configuration file it was started "
               "with";
    }
    text += "; restart the daemon (systemctl restart, or SIGTERM" +
            (pid > 0 ? " to pid " + std::to_string(pid) : std::string()) + " and a new start) so that it reads them "
            "again";
    text += pipe.empty() ? ", and give it a debug pipe too (debug:debug_pipe_name), which asks no login, so that "
                           "kxsd -e reaches it whatever the password"
                         : "; or else " + unseen_pipe;
    str_safecopy_trunc(out, size, text.c_str());
}

// -e: the commands run in the running instance, over TCP after a login
// with the credentials of the configuration file when it sets them; the
// process ends with the run's outcome (dbgcli.h: 0, or 1 to 6).
int remote_cmds(const char* pipe_name, int port, const char* cmds) {
    std::string user, passwd;
    main_credentials(&user, &passwd);
    dbgcli_set_login(user.c_str(), passwd.c_str());
    str_wipe(passwd.data());
    dbgcli_set_login_hint(login_refused_hint);
    debug_shell_connet_cmd(pipe_name, port, cmds);
    dbgcli_set_login(nullptr, nullptr);
    dbgcli_set_login_hint(nullptr);
    os_std_flush();
    os_exit(dbgcli_status());
}

// Says what holds a port a door of this daemon wants: one that answers
// the instance probe's connection but not as a kxsd instance (setting
// NULL; the listener's start then reports the port taken), or one a debug
// door could not bind (setting: the door's port setting; said only when a
// process other than this one is found listening there).
void note_port_holder(int port, const char* setting) {
    const pid_t pid = os_pid_find_by_tcp_listen(port);
    if (pid == getpid()) return;
    char exe[APP_PATH_SIZE] = "";
    if (pid > 0 && os_pid_get_exe(pid, exe, sizeof exe) != 0) str_safecopy(exe, sizeof exe, "?");
    if (pid > 0 && setting)
        log_warn("port %d is held by pid %d [%s], not by this kxsd (%s)\n", port, static_cast<int>(pid), exe,
                 setting);
    else if (pid > 0)
        log_warn("port %d is held by pid %d [%s], which does not answer as a kxsd instance\n", port,
                 static_cast<int>(pid), exe);
    else if (!setting)
        log_warn("port %d is held by a program that does not answer as a kxsd instance\n", port);
}

// Says why the debug pipe cannot be served: another process serves it
// (named as a port's holder is), or the line before says why.
void note_pipe_holder(const char* name) {
    const pid_t pid = os_name_pipe_server_pid(name);
    char exe[APP_PATH_SIZE] = "";
    if (pid > 0 && pid != getpid() && os_pid_get_exe(pid, exe, sizeof exe) != 0) str_safecopy(exe, sizeof exe, "?");
    if (pid > 0 && pid != getpid())
        log_error("debug pipe [%s] is held by pid %d [%s], not by this kxsd (debug:debug_pipe_name): give this daemon "
                  "a pipe name of its own\n",
                  name, static_cast<int>(pid), exe);
    else
        log_error("debug pipe [%s] cannot be served (debug:debug_pipe_name): the line above says why\n", name);
}

dbgsrv_t* g_pipe_srv = nullptr;
bool g_web_started = false;

// The web console and the debug shell check logins against the daemon's
// main user, through its user store (and its lockout); again when a client
// has set the credentials.
void debug_logins_set() {
    std::string user, passwd;
    main_credentials(&user, &passwd);
    debug_http_server_set_auth(g_sd_conf.pwd, user.c_str(), passwd.c_str());
    debug_shell_server_set_auth(g_sd_conf.pwd, user.c_str(), passwd.c_str());
    str_wipe(passwd.data());
}

// The web console and the debug shell count their connections before the
// login with kxp's (one share per client for every door; a connection may
// take the place of another door's, which that door closes). A listener
// that cannot be bound ends the start (false), as kxp's does; its line has
// named the address, the port and the reason. So does a debug pipe that
// cannot be made (another daemon serves it: its line names that one).
bool debug_servers_start() {
    sd_admit_reset(&g_sd_conf);
    sd_admit_set_closer(SD_ADMIT_DOOR_KXP, ctx_evict_unauth);
    dbg_admit_set_conf(&g_sd_conf);
    const debug_http_conf web = {g_sd_conf.pwd, "KXSD Web Debug Tool", nullptr, nullptr, "kxsd>"};
    debug_http_server_set_conf(&web);
    debug_http_server_set_status(sd_status_show_json);
    debug_logins_set();
    debug_bsv_pipe_srv_init("kxsd");
    // A port another program holds is named, as kxp's is.
    if (g_app_opt.web_port) {
        if (debug_http_server_init(g_app_opt.web_addr, g_app_opt.web_port) != 0) {
            note_port_holder(g_app_opt.web_port, "debug:http_server_port");
            log_error("debug_http_server_init failed\n");
            return false;
        }
        g_web_started = true;
    }
    if (g_app_opt.dbg_port && debug_shell_server_init(g_app_opt.dbg_addr, g_app_opt.dbg_port) != 0) {
        note_port_holder(g_app_opt.dbg_port, "debug:shell_server_port");
        log_error("debug_shell_server_init failed\n");
        return false;
    }
    // A pipe that cannot be made (another daemon serves it: the line
    // above names it) ends the start too, as a port does.
    if (g_app_opt.dbg_pipe_name && *g_app_opt.dbg_pipe_name) {
        const std::string url = std::string("pipe://./") + g_app_opt.dbg_pipe_name;
        g_pipe_srv = dbgsrv_open(url.c_str());
        if (!g_pipe_srv) {
            note_pipe_holder(g_app_opt.dbg_pipe_name);
            return false;
        }
    }
    return true;
}

void debug_servers_stop() {
    if (g_pipe_srv) dbgsrv_close(g_pipe_srv);
    g_pipe_srv = nullptr;
    debug_shell_server_exit();
    if (g_web_started) dbg_http_server_stop();
    g_web_started = false;
    debug_bsv_pipe_srv_exit();
}

int console_cmds(const char* cmds) { return libsh_stdio_loop_cmds(cmds); }

// A file as the daemon reads it: a relative name from the executable's
// directory, the working directory by now.
std::string shown_path(const char* path) {
    char cwd[APP_PATH_SIZE];
    if (path_is_absolute(path) || !getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

// -s create_user_pwd: user "root" and a new password in the configuration
// file, which must exist (a new one would have no listeners); the file is
// made private first, and only the two lines change (its comments, byte
// order mark and line ends stay). The password is not shown: it is read
// from the file. What it replaced is said, with the file.
[[noreturn]] void create_user_pwd() {
    const char* path = g_sd_conf.conf_file;
    conf_t* f = path ? conf_load(path) : nullptr;
    if (!f) {
        log_error("conf_load [%s] failed\n", path ? path : "");
        os_exit(1);
    }
    const std::string old_user = conf_get_string_path(f, "kxsd:user", "");
    conf_free(f);
    const std::string shown = shown_path(path);
    char pwd[kPasswdSize];
    str_rand_passwd(pwd, sizeof pwd, nullptr, 1 | 2 | 4);
    int status = 1;
    if (!pwd[0]) {
        log_error("str_rand_passwd failed\n");
    } else if (chmod(path, 0600) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "chmod 0600 [%s] err: ", path);
    } else if (const conf_edit_t edits[] = {{nullptr, nullptr, kStarterLoginNote},
                                             {"kxsd", "user", "root"},
                                             {"kxsd", "passwd", pwd}};
               conf_file_set_strings(path, edits, std::size(edits)) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "save conf failed [%s] err: ", path);
    } else {
        if (old_user.empty())
            log_info("set user [root] and a new password in [%s]\n", shown.c_str());
        else if (old_user == "root")
            log_info("replaced the password of user [root] in [%s]\n", shown.c_str());
        else
            log_info("replaced user [%s] and its password with user [root] and a new password in [%s]\n",
                     old_user.c_str(), shown.c_str());
        status = 0;
    }
    str_wipe(pwd);
    os_exit(status);
}

// Whether an entry is at path; a link counts (the creation refuses it).
bool entry_at(const char* path) {
    struct stat st{};
    return lstat(path, &st) == 0;
}

// -s new_key_x509_file: a new key and certificate under the configured
// names; what it wrote and what it replaced is said. A key without its
// certificate (or a certificate without its key) is most often a name
// written wrong: it is kept, and said so, unless the value is "replace".
[[noreturn]] void new_key_x509_file(bool replace) {
    const char* key = g_sd_conf.kxps_key_file ? g_sd_conf.kxps_key_file : "kxsd.key";
    const char* crt = g_sd_conf.kxps_crt_file ? g_sd_conf.kxps_crt_file : "kxsd.crt";
    const bool have_key = entry_at(key), have_crt = entry_at(crt);
    if (have_key != have_crt && !replace) {
        const char* found = have_key ? "key" : "certificate";
        const char* missing = have_key ? "certificate" : "key";
        log_error("new_key_x509_file: found the %s [%s] but no %s at the configured name %s=[%s]; nothing written: a "
                  "new pair would replace this %s and its fingerprint, which clients that recorded it then refuse. "
                  "Check %s for a name written wrong; to make a new pair in its place, run: kxsd -s "
                  "new_key_x509_file=%s\n",
                  found, shown_path(have_key ? key : crt).c_str(), missing,
                  have_key ? "kxps_crt_file" : "kxps_key_file", shown_path(have_key ? crt : key).c_str(), found,
                  have_key ? "kxps_crt_file" : "kxps_key_file", kNewKeyReplace);
        os_exit(1);
    }
    const char* key_done = have_key ? "replaced" : "wrote";
    const char* crt_done = have_crt ? "replaced" : "wrote";
    if (ssl_create_key_x509_file(key, crt) != 0) {
        log_error("ssl_create_key_x509_file [%s] [%s] failed\n", key, crt);
        os_exit(1);
    }
    log_info("Certificate creation completed: %s the key [%s], %s the certificate [%s]\n", key_done,
             shown_path(key).c_str(), crt_done, shown_path(crt).c_str());
    // The fingerprint clients record at their first connection, as openssl
    // x509 -noout -fingerprint -sha256 prints it.
    char fp[96];
    if (ssl_cert_file_fingerprint(crt, fp, sizeof fp) == 0) printf("sha256 Fingerprint=%s\n", fp);
    os_std_flush();
    os_exit(0);
}

bool readable(const char* path) { return path && *path && os_access(path, R_OK) == 0; }

[[noreturn]] void conf_unusable(const char* path, const char* why) {
    fprintf(stderr, "kxsd: configuration file [%s]: %s\n", shown_path(path).c_str(), why);
    os_std_flush();
    os_exit(kUsageError);
}

// A configuration file named with -c must be there, and any that is there
// must be a file the daemon can read as INI: the start does not go on with
// the built-in settings in place of the ones the administrator wrote.
void check_conf_file(const char* path, bool given) {
    struct stat st;
    if (!given && stat(path, &st) != 0 && errno == ENOENT) return;  // the starter one is made
    char why[256];
    if (kxsd_conf_file_fault(path, why, sizeof why) != 0) conf_unusable(path, why);
}

// ---- doors on one port ------------------------------------------------------------

// A door of this daemon that listens on a TCP port, as the settings give
// it after -s.
struct door {
    const char* name;
    const char* key;       // the setting of its port
    int port;
    const char* addrs;     // as written; empty: its default
    const char* fallback;  // what an empty list stands for
};

// An address a listener binds: its family, its bytes, and whether it is
// the family's wildcard.
struct bound_addr {
    int family;
    unsigned char bytes[16];
    bool any;
};

std::vector<bound_addr> bound_addrs(const char* list) {
    std::vector<bound_addr> out;
    for (const std::string& item : str_items(list, ",;")) {
        if (item.empty()) continue;
        bound_addr a{};
        if (inet_pton(AF_INET, item.c_str(), a.bytes) == 1) {
            a.family = AF_INET;
            a.any = memcmp(a.bytes, "\0\0\0\0", 4) == 0;
        } else if (inet_pton(AF_INET6, item.c_str(), a.bytes) == 1) {
            a.family = AF_INET6;
            static const unsigned char zero[16] = {};
            a.any = memcmp(a.bytes, zero, 16) == 0;
        } else {
            continue;  // the file's check has named it
        }
        out.push_back(a);
    }
    return out;
}

// Whether two doors' listeners would take the same address and port: one
// family's wildcard meets every address of that family (each IPv6 socket
// is IPv6 only).
bool doors_meet(const door& a, const door& b) {
    if (a.port == 0 || a.port != b.port) return false;
    for (const bound_addr& x : bound_addrs(a.addrs && *a.addrs ? a.addrs : a.fallback))
        for (const bound_addr& y : bound_addrs(b.addrs && *b.addrs ? b.addrs : b.fallback))
            if (x.family == y.family && (x.any || y.any || memcmp(x.bytes, y.bytes, 16) == 0)) return true;
    return false;
}

std::string door_where(const door& d) {
    if (d.addrs && *d.addrs) return "on " + std::string(d.addrs);
    return strcmp(d.fallback, "0.0.0.0,::") == 0 ? "on every address" : "on " + std::string(d.fallback);
}

// Two doors given one port (and a shared address) cannot both listen: one
// error line per pair, naming both doors and their settings. The number of
// such pairs.
int door_clashes() {
    const sd_conf& c = g_sd_conf;
    const door doors[] = {
        {"kxp", "kxsd:kxp_server_port", c.kxp_server_port, c.kxp_server_addr, "0.0.0.0,::"},
        {"kxps", "kxsd:kxps_server_port", c.kxps_server_port, c.kxps_server_addr, "0.0.0.0,::"},
        {"the debug shell", "debug:shell_server_port", g_app_opt.dbg_port, g_app_opt.dbg_addr, "127.0.0.1"},
        {"the web console", "debug:http_server_port", g_app_opt.web_port, g_app_opt.web_addr, "127.0.0.1"},
    };
    int bad = 0;
    for (size_t i = 0; i < std::size(doors); ++i) {
        for (size_t j = i + 1; j < std::size(doors); ++j) {
            const door& a = doors[i];
            const door& b = doors[j];
            if (!doors_meet(a, b)) continue;
            log_error("port %d is given to two doors: %s (%s, %s) and %s (%s, %s); only one of them can listen "
                      "there: give each door its own port\n",
                      a.port, a.name, a.key, door_where(a).c_str(), b.name, b.key, door_where(b).c_str());
            ++bad;
        }
    }
    return bad;
}

[[noreturn]] void settings_unusable(const char* path, int bad) {
    fprintf(stderr, "kxsd: configuration file [%s]: %d setting%s cannot be used; %s\n", shown_path(path).c_str(),
            bad, bad == 1 ? "" : "s", app_refusal_end());
    os_std_flush();
    os_exit(kUsageError);
}

// The qemu back end's children, as the start finds them: without a
// qemu-nbd (tool/ beside the executable, or Debian's) the images it serves
// are read, where they are read at all, in the daemon's own process, which
// one line says; with one, the temporary folder where their sockets are
// made (for a moment, in a private folder) must be one that no other
// account can change, as the daemon's own folders are: one that is not is
// a setting that cannot be used (1), named with its fix.
int qemu_children_fault() {
    char tool[APP_PATH_SIZE];
    if (bdrv_qemu_find_tool(tool, sizeof tool) != 0) {
        log_warn("no qemu-nbd beside the executable [%s] nor at [/usr/bin/qemu-nbd]: qcow, qcow2, vmdk, vhd and vhdx "
                 "images are read in the daemon's own process by libqcow, libvmdk and libvhdi (no child, no "
                 "child id, no seccomp filter, no Landlock), vdi images by its own reader, and qed, hds, cow, dmg, "
                 "bochs, cloop and parallels images do not open: copy tool/ with the executable, or install "
                 "qemu-utils, to read them in children of their own\n",
                 tool);
        return 0;
    }
    char dir[APP_PATH_SIZE];
    const char* var = nullptr;
    pl_err_t err{};
    const int fd = os_temp_dir_open(dir, sizeof dir, &var, &err);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    const std::string named = var ? std::string(var) + "=[" + dir + "]"
                                  : std::string("the temporary folder [") + dir + "] (TMPDIR, TMP and TEMP unset)";
    log_error("%s cannot be used: the qemu-nbd children's sockets are made there (each for a moment, in a private "
              "folder): %s: point %s at a folder of root or of this daemon's account that no other account may "
              "write, or a sticky one such as /tmp%s\n",
              named.c_str(), pl_err_msg(&err), var ? var : "TMPDIR", var ? ", or unset it" : "");
    return 1;
}

// The judge of the settings as the start takes them, once the files were
// read (and judged line by line as they were: kxsd_check_conf,
// kxsd_load_conf) and the -s settings applied: what a start says of them
// before anything listens, and what -p says with the same lines. Refusals
// (two doors on one port) are error lines, counted; warnings (a debug door
// beyond this machine, no client listener) leave the status as it is.
// check (-p) judges too what a start finds only when it tries: addresses
// that no interface of this host holds, and kxps files it cannot use.
int settings_judge(bool check) {
    const sd_conf& c = g_sd_conf;
    int bad = door_clashes();
    // kxps: 0 served, 1 not (no key and no certificate: a notice), -1
    // cannot serve. A start judges only whether the files are there: it
    // loads them when kxps starts, and says then what keeps it from
    // serving.
    int tls = 0;
    if (c.kxps_server_port && check)
        tls = srv_tls_check(c.kxps_crt_file, c.kxps_key_file);
    else if (c.kxps_server_port)
        tls = entry_at(c.kxps_crt_file ? c.kxps_crt_file : "") || entry_at(c.kxps_key_file ? c.kxps_key_file : "")
                  ? 0
                  : 1;
    if (check) bad += kxsd_conf_addr_faults(&c) + (tls < 0 ? 1 : 0);
    bad += qemu_children_fault();
    if (g_app_opt.dbg_port) dbg_admit_warn_network(g_app_opt.dbg_addr, "the debug shell", "debug:shell_server_addr");
    if (g_app_opt.web_port) dbg_admit_warn_network(g_app_opt.web_addr, "the web console", "debug:http_server_addr");
    if (!c.kxp_server_port && (!c.kxps_server_port || tls != 0)) kxsd_no_listener_warn(&c);
    return bad;
}

// Ctrl-C at the console prompt: the stop that SIGINT asks for, with exit
// status 1.
void console_interrupt() {
    g_interrupted.store(true);
    log_info("Ctrl-C at the console\n");
    app_sig_proc(SIGINT);
}

}  // namespace

// ---- the frame's callbacks ----------------------------------------------------------

int app_opt_parse(int argc, char** argv) {
    pl_getopt_state_t st;
    pl_getopt_state_init(&st);
    for (int c; (c = pl_getopt_long_r(&st, argc, argv, kOptions, kLongOptions, nullptr)) != -1;) {
        switch (c) {
        case 'c':
            set_text(&g_app_opt.conf_path, st.optarg);
            g_conf_arg = st.optarg;
            g_conf_given = true;
            break;
        case 'o': set_text(&g_app_opt.log_file, st.optarg); break;
        case 'n': {  // judged as [log] syslog= is
            char why[256];
            if (log2_conf_value_fault("syslog", st.optarg, why, sizeof why) != 0) {
                fprintf(stderr, "kxsd: -n %s: %s\n", st.optarg, why);
                usage(kUsageError);
            }
            set_text(&g_app_opt.syslog_url, st.optarg);
            break;
        }
        case 'l':  // an unknown level name is a usage error
            if (log_level_find(st.optarg) < 0) {
                fprintf(stderr, "kxsd: -l %s: not a level (%s)\n", st.optarg, log_level_names_text());
                usage(kUsageError);
            }
            set_text(&g_app_opt.log_level, st.optarg);
            break;
        case 'd': g_app_opt.daemon = 1; break;
        case 'q': g_app_opt.quiet = 1; break;
        case 'p': g_app_opt.dump_conf = 1; break;
        case 't':  // -p that prints only what is wrong
            g_app_opt.dump_conf = 1;
            g_app_opt.dump_quiet = 1;
            break;
        case 'e': set_text(&g_app_opt.remote_cmds, st.optarg); break;
        case 'x': g_app_opt.console_cmds = st.optarg; break;
        case 's':
            if (os_opt_kv_get(g_app_opt.kv, st.optarg) != 0 || !setting_port_ok() || !setting_new_key_ok())
                usage(kUsageError);
            if (is_one_shot(st.optarg)) g_app_opt.log_append = 1;
            break;
        case 'v':
            printf("%s\n", kVersion);
            os_std_flush();
            os_exit(0);
        case 'h': usage(0);
        case '?':  // the parser has said why
        case ':': usage(kUsageError);
        default:  // -i, -u, -w: letters without a meaning
            fprintf(stderr, "kxsd: unsupported option -- '%c'\n", c);
            usage(kUsageError);
        }
    }
    if (st.optind < argc) {
        fprintf(stderr, "kxsd: unexpected argument '%s'\n", argv[st.optind]);
        usage(kUsageError);
    }
    return 0;
}

int app_conf_load(const char* path) {
    std::string use = g_conf_given ? g_conf_arg : path ? path : "";
    check_conf_file(use.c_str(), g_conf_given);
    // A check (-p, -e) makes no file: no starter configuration, no login log.
    g_sd_conf.no_files = app_check_run() ? 1 : 0;
    // -e reads only what reaches the running daemon: a rights file or a
    // setting being edited stops none of its commands (exit among them).
    if (g_app_opt.remote_cmds) {
        if (const int bad = kxsd_load_remote_conf(&g_sd_conf, use.c_str()); bad > 0)
            settings_unusable(use.c_str(), bad);
        return 0;
    }
    if (!g_conf_given && os_access(use.c_str(), F_OK) != 0) {
        // No file beside the executable: the starter one.
        char dir[APP_PATH_SIZE] = "";
        char full[APP_PATH_SIZE];
        os_exe_get_dir(dir, sizeof dir);
        path_join2(full, sizeof full, dir, g_app.app_conf_file);
        if (g_app_opt.dump_conf) {
            // -p judges what a start would write and run with, and writes
            // nothing.
            log_notice("no configuration file [%s] yet: a start writes the starter one there and runs with it (kxp "
                       "on port 6688, kxps on 6686 once kxsd.crt and kxsd.key exist, no user or password: only an "
                       "empty login from this machine); kxsd -p judges those settings and writes nothing\n",
                       full);
            return kxsd_load_conf_text(&g_sd_conf, full, kStarterConf);
        }
        if (app_write_starter_conf(full) >= 0) {
            use = full;
            set_text(&g_app_opt.conf_path, full);
            // Judged as any other: a folder others could change refuses it.
            check_conf_file(full, true);
        }
    }
    // Settings that cannot be used end the start: the file's own lines say
    // which.
    if (const int bad = kxsd_check_conf(use.c_str()); bad > 0) settings_unusable(use.c_str(), bad);
    const int rc = kxsd_load_conf(use.c_str());
    // A login log the start could not open ends it, as a log file does
    // (-p says so too); -e, which only asks a running instance, leaves it.
    if (g_sd_conf.login_file_error[0] && !g_app_opt.remote_cmds) {
        fprintf(stderr, "kxsd: login log %s; %s\n", g_sd_conf.login_file_error, app_refusal_end());
        os_std_flush();
        os_exit(kUsageError);
    }
    return rc;
}

// -p: the settings judged as the start judges them (settings_judge, with
// what the start finds only when it tries): a refusal ends the check as
// the file's faults do, each named in its own error line; the warnings are
// the start's.
char* app_get_conf_dump() {
    if (const int bad = settings_judge(true); bad > 0)
        settings_unusable(g_sd_conf.conf_file ? g_sd_conf.conf_file : "", bad);
    return kxsd_conf_dump();
}

int kxsd_app_opt_set() {
    if (g_sd_conf.create_user_pwd) create_user_pwd();
    if (g_new_key_text && strcasecmp(g_new_key_text, kNewKeyReplace) == 0)
        g_sd_conf.new_key_x509_file = 2;
    else if (g_new_key_text)
        g_sd_conf.new_key_x509_file = atoi(g_new_key_text) != 0 ? 1 : 0;
    if (g_sd_conf.new_key_x509_file) new_key_x509_file(g_sd_conf.new_key_x509_file == 2);
    update_opt_exec(kVersion);
    // What the start says of the settings, before anything listens; a
    // refusal ends it.
    if (const int bad = settings_judge(false); bad > 0)
        settings_unusable(g_sd_conf.conf_file ? g_sd_conf.conf_file : "", bad);
    return 0;
}

// The listener that will start: kxps when its port, certificate and key
// are there, else kxp. A connection alone does not make an instance: one
// answers the login probe. Any other holder of the port is named, and the
// start goes on to the listener, which reports the port taken.
int app_check_instance() {
    const sd_conf& c = g_sd_conf;
    const bool tls = c.kxps_server_port && readable(c.kxps_crt_file) && readable(c.kxps_key_file);
    const int port = tls ? c.kxps_server_port : c.kxp_server_port;
    if (port == 0) return 0;
    sock_connect_opt_t opt{};
    opt.connect_timeout = kInstanceProbeMs;
    pl_err_t err{};
    const os_socket_t sock = sock_tcp_connect("127.0.0.1", port, &opt, &err);
    log_verb("sock_connect 127.0.0.1:%d sock=%p\n", port, reinterpret_cast<void*>(sock));
    if (!sock) return 0;
    sock_tcp_close(sock);
    char url[64];
    snprintf(url, sizeof url, "%s://127.0.0.1:%d?connect_timeout=1&read_timeout=2", tls ? "kxps" : "kxp", port);
    if (!kxsd_cli_probe(url)) {
        note_port_holder(port, nullptr);
        return 0;
    }
    log_error("Can only run one instance, bind port=%d failed\n", port);
    return -1;
}

int kxsd_logs_reopen(const char* why) {
    // A rotation renamed the logs (and may have made new files in their
    // place): both are opened again by their names. A rotation is routine:
    // info.
    int rc = log2_reopen(nullptr);
    if (g_sd_conf.pwd && g_sd_conf.pwd->hipchk && g_sd_conf.pwd->hipchk->login_log &&
        log_text_file_reopen(g_sd_conf.pwd->hipchk->login_log) != 0)
        rc = -1;
    log_info("%s: the log files were opened again\n", why);
    return rc;
}

int app_sig_proc(int sig) {
    if (sig == SIGHUP) {
        kxsd_logs_reopen("SIGHUP");
        log_info("SIGHUP: kxsd reads its configuration and the rights file at start only; restart it to apply "
                 "changes\n");
        return 0;
    }
    if (!os_is_stop_signal(sig)) return -1;
    app_request_stop();
    return 0;
}

int app_lib_init() {
    pl_init();
    // SIGHUP reaches app_sig_proc, which says that nothing is read again.
    struct sigaction hup = {};
    hup.sa_handler = app_sig_handler;
    sigemptyset(&hup.sa_mask);
    hup.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &hup, nullptr);
    libssl_init();
    libnet_init();
    const libsh_init_args sh = {"kxsd>"};
    libsh_init(&sh);
    app_dbg_init();
    bd_set_driver_list(g_bd_builtin_drivers, g_bd_builtin_driver_count);
    libkxsd_init();
    g_sd_conf.version = kVersion;
    g_sd_conf.shell_cmd_proc = libsh_exec_cmd;
    g_sd_conf.cred_changed_proc = [](sd_conf*) { debug_logins_set(); };
    return 0;
}

int app_lib_exit() {
    log_verb("==>\n");
    libsh_exit();
    libkxsd_exit();
    libnet_exit();
    bd_exit();
    // The RAID claims kept for sets opened again at once go with the daemon.
    raid_claim_set_linger(0);
    return 0;
}

// ---- servers ----------------------------------------------------------------------

int app_start_server() {
    log_verb("==>\n");
    // The client settings' folder is chosen (which sets the environment
    // that children inherit) before a thread of the debug interfaces can
    // start a command: the environment is never changed beside a reader.
    kx_conf_init();
    if (!debug_servers_start() || kxsd_start_server() != 0) {
        // A daemon's starter ends with 1: the lines above said why.
        app_daemon_ready(1);
        return -1;
    }
    // Every door is bound and kxps is decided: the daemon serves.
    app_daemon_ready(0);
    if (g_app_opt.daemon) {
        log_debug("run_as_daemon loop...\n");
        while (!stop_asked()) os_sleep(1);
    } else {
        libsh_line_set_interrupt(console_interrupt);
        libsh_stdio_loop();
        libsh_line_set_interrupt(nullptr);
    }
    log_verb("<==\n");
    return 0;
}

int app_stop_server() {
    if (g_stop_once.exchange(1) != 0) return 0;
    log_verb("==>\n");
    // The commands "run" started go first, so that no session or shell
    // thread is left waiting for one, and none is left to init.
    libsh_run_stop_all(kRunStopGraceMs, 1);
    kxsd_stop_server();
    debug_servers_stop();
    app_set_stopped();
    return 0;
}

void app_request_stop() {
    log_info("stop requested\n");
    // A command of "run" may hold the thread that would stop the rest (the
    // console's, when it runs one): it ends now.
    libsh_run_stop_all(kRunStopGraceMs, 1);
    app_set_stopped();
}

int app_write_starter_conf(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return 1;
        log2_at(LOG_ERR | LOG_ERRNO, "create [%s] err: ", path);
        return -1;
    }
    const size_t n = strlen(kStarterConf);
    const bool ok = write(fd, kStarterConf, n) == static_cast<ssize_t>(n);
    if (!ok) log2_at(LOG_ERR | LOG_ERRNO, "write [%s] err: ", path);
    close(fd);
    if (!ok) {
        unlink(path);
        return -1;
    }
    log_info("wrote the starter configuration [%s]\n", path);
    return 0;
}

// ---- main ---------------------------------------------------------------------------

int main(int argc, char** argv) {
    g_app.app_name = "kxsd";
    g_app.app_ver = kVersion;
    g_app.ver_id = kVersionId;
    g_app.app_ver_date = "2026-8-29";
    g_app.app_desc = "KXSD File RPC Service";
    g_app.app_baner2 = "File and disk access over kxp and kxps";
    g_app.app_conf_file = "kxsd.ini";
    g_app.shell_stdio_loop = console_cmds;
    g_app.shell_connet_cmd = remote_cmds;
    g_app.opt_parse_proc = app_opt_parse;
    g_app.conf_load_proc = app_conf_load;
    g_app.conf_dump_proc = app_get_conf_dump;
    g_app.opt_set_proc = kxsd_app_opt_set;
    g_app.check_instance_proc = app_check_instance;
    g_app.sig_proc = app_sig_proc;
    g_app.lib_init_proc = app_lib_init;
    g_app.lib_exit_proc = app_lib_exit;
    g_app_opt.chdir_exe = 1;
    g_app_opt.need_root = 1;
    g_app_opt.kv = g_settings;
    g_app_opt.dbg_port = 6681;
    g_app_opt.web_port = 6680;
    // With -d, app_start_server says when the daemon serves.
    g_app_opt.report_start = 1;

    app_opt_init(argc, argv);
    const int ret = app_start_server();
    app_stop_server();
    // A server that could not start (a port in use, an address that cannot
    // be bound) ends with status 1, as a failed start does by convention;
    // so does a stop by Ctrl-C at the console prompt.
    const int status = ret == 0 && !g_interrupted.load() ? 0 : 1;
    // The servers and sessions have ended: the log says so last.
    log_info("kxsd %s stopped (exit status %d)\n", kVersion, status);
    app_exit();
    return status;
}
