// The server configuration: defaults, "kxsd.ini" and the rights file, the
// dump, and the run-time changes of ioctl2 10 and 11.
#define LOG_TAG "sdsrv"

#include "libkxsd/sd_conf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "libconf/conf.h"
#include "libconf/ini/iniparser.h"
#include "liblog/logctl.h"
#include "liblog/logfile.h"
#include "libkxsd/sd_admit.h"
#include "libkxsd/sd_mem.h"
#include "libkxsd/sd_ctx.h"
#include "liblsblk/lsblk.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libpal/os/posix/os_child_id.h"
#include "libpal/os/posix/os_own_file.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/app.h"
#include "libpal/utils/str_size.h"
#include "libpal/value/str_num.h"
#include "libpwd/libpwd.h"
#include "libraid/raid_claim.h"
#include "libvdev/vdev.h"
#include "liblog/liblog.h"

sd_conf g_sd_conf;

namespace {

constexpr const char* kSection = "kxsd";
constexpr const char* kHidden = "******";
constexpr int32_t kTimeoutFloorMs = 3000;
constexpr size_t kCredMax = 4096;
constexpr int32_t kUnauthPerIp = 32;
constexpr int32_t kUnauthClients = 256;
constexpr int32_t kSessionHandles = 1024;
constexpr int32_t kUserHandles = 2048;
constexpr int32_t kUserSessions = 16;
constexpr int32_t kUserThreads = 128;
constexpr uint64_t kUserMem = SD_USER_MEM_DEFAULT;

// A text field replaced by a copy of value (NULL unsets it).
void set_text(char** field, const char* value) {
    os_free(*field);
    *field = value ? os_strdup(value) : nullptr;
}

void free_secret(char** field) {
    if (*field) str_wipe(*field);
    os_free(*field);
    *field = nullptr;
}

const char* text_or_empty(const char* s) { return s ? s : ""; }

// Seconds from the file as milliseconds, at most INT32_MAX; below the floor
// the floor, except a negative idle value, which stays "no limit".
int32_t ms_of_seconds(int seconds, bool negative_is_none) {
    const int64_t ms = static_cast<int64_t>(seconds) * 1000;
    if (ms < 0 && negative_is_none) return -1;
    return static_cast<int32_t>(std::clamp<int64_t>(ms, kTimeoutFloorMs, INT32_MAX));
}

// A time-out of the file below the floor of 3 s is raised to it: said in
// one line, naming the file and the key (a negative value is refused by
// the start's check).
void note_floor(const char* path, const char* key, int seconds) {
    if (seconds >= 0 && static_cast<int64_t>(seconds) * 1000 < kTimeoutFloorMs)
        log_warn("%s: %s:%s=%d is below the floor of %d seconds: %d seconds are used\n", path, kSection, key, seconds,
                 kTimeoutFloorMs / 1000, kTimeoutFloorMs / 1000);
}

struct strict_file;

// The record filled from the main file f (read from path; sf its strict
// read, which knows the lines, or NULL), then the rights file it names.
int load_record(sd_conf* conf, const char* path, conf_t* f, const strict_file* sf);

// A name of the file as the daemon reads it: a relative one from the
// working directory (the executable's).
std::string shown_path(const std::string& name) {
    char cwd[PL_PATH_MAX];
    if (name.empty() || name[0] == '/' || !getcwd(cwd, sizeof cwd)) return name;
    return std::string(cwd) + "/" + name;
}

// A size text as a rate or a cap, at most max.
uint64_t size_of(const char* text, uint64_t max) { return std::min<uint64_t>(str_parse_size(text), max); }

uint32_t rate_of(conf_t* f, const char* section, const char* key, uint32_t absent) {
    const char* text = conf_get_string(f, section, key, CONF_NOT_EXIST_VAL);
    return strcmp(text, CONF_NOT_EXIST_VAL) == 0 ? absent : static_cast<uint32_t>(size_of(text, UINT32_MAX));
}

// An on/off key (conf_switch_value): absent when the file leaves it out;
// unusable, the side that protects, when it holds no on/off value (in a
// file the start's check did not judge).
int flag_of(conf_t* f, const char* section, const char* key, int absent = 0, int unusable = 0) {
    const char* text = conf_get_string(f, section, key, CONF_NOT_EXIST_VAL);
    if (text && strcmp(text, CONF_NOT_EXIST_VAL) == 0) return absent;
    const int on = conf_switch_value(text);
    return on < 0 ? unusable : on;
}

// A file holding passwords that others may read.
void warn_if_readable(const char* path) {
    struct stat st;
    if (stat(path, &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
        log_warn("[%s] holds passwords and is readable by group or others (mode %o)\n", path,
                 static_cast<unsigned>(st.st_mode & 0777));
}

// The user store's release of a data word: the main user's record stays
// with the configuration.
void free_rights(void* data) {
    auto* rights = static_cast<sd_rights*>(data);
    if (rights && !rights->keep) sd_rights_free(rights);
}

// An account without a password logs in from loopback only (sd_init.h):
// the start says so, naming the file and the section.
void warn_no_password(const char* file, const char* section, const char* user) {
    const unsigned self = static_cast<unsigned>(geteuid());
    const std::string who = self == 0 ? "root" : "root or uid " + std::to_string(self);
    log_warn("%s [%s]: user [%s] has no passwd: it logs in only from loopback, and there only as %s\n", file, section,
             user, who.c_str());
}

// A user of the rights file without path rules reaches every file and
// device the daemon's account reaches: the start says so in one line,
// naming the file and the section, as for a user without a password.
void warn_no_rule(const char* file, const char* user, bool writes) {
    const unsigned self = static_cast<unsigned>(geteuid());
    const std::string who = self == 0 ? "root" : "uid " + std::to_string(self);
    log_warn("%s [%s]: user [%s] has no path_allow_rule or path_deny_rule: it reaches every file and device that "
             "%s reaches, %s; give it a path_allow_rule to confine it\n",
             file, user, user, who.c_str(), writes ? "reading and writing them (write_enable=1)" : "reading them");
}

// A user with path rules and shell_enable=1: its shell commands and remote
// shells run as the daemon's account, which no path rule binds. The start
// says so in one line, naming the file and the section.
void warn_shell_past_rules(const char* file, const char* user) {
    const unsigned self = static_cast<unsigned>(geteuid());
    const std::string who = self == 0 ? "root" : "uid " + std::to_string(self);
    log_warn("%s [%s]: user [%s] has path rules and shell_enable=1: its shell commands and remote shells run as %s "
             "and reach every file and device %s reaches, whatever its rules say; leave shell_enable out to keep it "
             "to its rules\n",
             file, user, user, who.c_str(), who.c_str());
}

// A virtual test device file that cannot be read loads no device: the
// start says so, naming the file, the key and the reason.
void note_vdev_conf(const char* file, const char* vdev) {
    if (!vdev || !*vdev) return;
    struct stat st;
    const int fd = open(vdev, O_RDONLY | O_CLOEXEC);
    const int eno = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (fd >= 0) close(fd);
    if (eno != 0)
        log_warn("%s: %s:vdev_conf_file=[%s] cannot be read (%s): no virtual test device is loaded\n", file,
                 kSection, shown_path(vdev).c_str(), strerror(eno));
}

// A crash dump folder that the start cannot use: one that is not there
// (or no folder), or any while the daemon does not run as root, who alone
// sets where the kernel writes dumps. The start says so, naming the key.
void note_dump_dir(const char* file, const char* dir) {
    if (!dir || !*dir) return;
    if (geteuid() != 0) {
        log_warn("%s: debug:panic_dump_dir=[%s] is not used: only root sets where the kernel writes crash dumps "
                 "(kxsd runs as uid %u)\n",
                 file, dir, static_cast<unsigned>(geteuid()));
        return;
    }
    struct stat st;
    const int eno = stat(dir, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (eno != 0)
        log_warn("%s: debug:panic_dump_dir=[%s] cannot hold crash dumps (%s): the kernel writes none there; make the "
                 "folder (mode 0700)\n",
                 file, shown_path(dir).c_str(), strerror(eno));
}

void fill_main_rights(sd_conf* conf) {
    sd_rights* r = &conf->main_rights;
    *r = {};
    r->keep = 1;
    r->trace_file_access_enable = conf->trace_file_access_enable ? 1 : 0;
    r->write_enable = conf->readonly ? 0 : 1;
    r->lsblk_enable = 1;
    r->shell_enable = 1;
    r->upload_max_rate = conf->upload_max_rate;
    r->download_max_rate = conf->download_max_rate;
}

// A user of the rights file; a section the store refuses is skipped (logged).
void load_user(sd_conf* conf, conf_t* f, const char* user) {
    auto* r = static_cast<sd_rights*>(os_malloc0(sizeof(sd_rights)));
    if (!r) return;
    r->path_rule_debug_enable = static_cast<uint8_t>(flag_of(f, user, "path_rule_debug_enable"));
    const char* allow = conf_get_string(f, user, "path_allow_rule", "");
    const char* deny = conf_get_string(f, user, "path_deny_rule", "");
    r->rules = rule_set_new(allow, deny);
    if (!r->rules && (*allow || *deny)) {  // a user whose rules are not there is not loaded
        log_error("[%s] user=[%s] not loaded: no memory for its rules\n", text_or_empty(conf->section), user);
        os_free(r);
        return;
    }
    if (r->rules && !r->rules->file.flags && !r->rules->dir.flags) {
        rule_set_free(r->rules);
        r->rules = nullptr;
    }
    r->lsblk_enable = static_cast<uint8_t>(flag_of(f, user, "lsblk_enable"));
    r->shell_enable = static_cast<uint8_t>(flag_of(f, user, "shell_enable"));
    r->write_enable = static_cast<uint8_t>(conf->readonly ? 0 : flag_of(f, user, "write_enable"));
    r->trace_file_access_enable =
        static_cast<uint8_t>(conf->trace_file_access_enable ? 1 : flag_of(f, user, "trace_file_access_enable"));
    r->upload_max_rate = rate_of(f, user, "upload_max_rate", conf->upload_max_rate);
    r->download_max_rate = rate_of(f, user, "download_max_rate", conf->download_max_rate);
    char errtext[LIBPWD_ERRTEXT_SIZE] = "";
    if (libpwd_add_user(conf->pwd, user, conf_get_string(f, user, "passwd", ""), r, errtext) != 0) {
        log_warn("[%s] user=[%s] pwd=[%s] err: %s", text_or_empty(conf->section), user, kHidden, errtext);
        sd_rights_free(r);
    }
}

struct user_row {
    std::string name;
    const sd_rights* rights;
};

void collect_user(void* arg, const char* user, void* data) {
    static_cast<std::vector<user_row>*>(arg)->push_back({user, static_cast<const sd_rights*>(data)});
}

// A text of the dump: its control characters escaped (str_escape_ctl), so
// that no value shows on a terminal as another line or a command, then in
// single quotes when it holds a blank or ";".
std::string quoted(const char* s) {
    char out[4096];
    return str_quote_sq_if_blank(str_escape_ctl_str(text_or_empty(s)).c_str(), out, sizeof out);
}

// Lines of another unit's text for the dump, each escaped as quoted()
// escapes (its line feeds stay).
std::string escaped_lines(const char* text) {
    std::string out;
    for (const char* p = text; *p;) {
        const size_t n = strcspn(p, "\n");
        out += str_escape_ctl_str(std::string(p, n).c_str());
        if (p[n]) out += '\n';
        p += n + (p[n] ? 1 : 0);
    }
    return out;
}

void line(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void line(std::string* out, const char* fmt, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    *out += buf;
}

// A time-out as its key reads it, in whole seconds, so that a dump line
// copies back to the same value (-1, none, stays).
int32_t seconds_of(int32_t ms) { return ms < 0 ? -1 : ms / 1000; }

// The logger's lines (log2_get_info_str) as a start takes the settings. A
// check run (-p) has applied only the level, the line flags and the cap of
// [log]: the outputs are those that the section and the command line (-o,
// -n, -d) give a start, which opens the file and the streams named there.
std::string log_lines_as_started(const sd_conf* conf) {
    auto* info = static_cast<log2_info_t*>(os_malloc(sizeof(log2_info_t)));
    if (!info) return "";
    log2_get_info(nullptr, info);
    conf_t* f = conf->conf_file && *conf->conf_file ? conf_load(conf->conf_file) : nullptr;
    auto get = [&](const char* key) { return std::string(f ? conf_get_string(f, "log", key, "") : ""); };
    const std::string file = g_app_opt.log_file && *g_app_opt.log_file ? g_app_opt.log_file : get("file");
    char path[LOG_FILE_PATH_MAX] = "";
    if (!file.empty()) log_file_path_of(get("file_dir").c_str(), file.c_str(), path, sizeof path);
    // The cap as a start takes it from [log]: "off" as 0, one below the
    // floor not at all.
    const int32_t size = log2_file_size_taken(get("file_size").c_str(), info->file_size);
    const std::string syslog = g_app_opt.syslog_url && *g_app_opt.syslog_url ? g_app_opt.syslog_url : get("syslog");
    // As the logger keeps them: the record stream's URL in its safe form
    // (its key hidden), a syslog URL as written unless it holds a secret.
    const std::string bsvlog = get("bsvlog");
    const int keep_old = conf_switch_value(get("file_keep_old").c_str()) == 1 ? 1 : 0;
    const std::string mode = get("file_mode") == "a" ? "a" : "w";
    conf_free(f);
    std::string out;
    line(&out, "log_level=%s\nlog_shell_enale_out=%d\nlog_file_enale_out=%d\nlog_file_name=%s\n",
         log_level_2_str(info->level), g_app_opt.daemon ? 0 : info->console_on, path[0] ? 1 : 0,
         quoted(path).c_str());
    line(&out, "log_file_max_size=%d\nlog_syslog_enale_out=%d\nlog_syslog_url=%s\nlog_bsvlog_url=%s\n", size,
         syslog.empty() ? 0 : 1,
         quoted(log_syslog_url_shown(syslog.c_str()).c_str()).c_str(),
         quoted(url_safe_text(bsvlog.c_str()).text).c_str());
    line(&out, "log_file_keep_old=%d\n", keep_old);
    line(&out, "log_file_mode=%s\n", mode.c_str());
    os_free(info);
    return out;
}

// ---- ioctl2 11

// The value of key in the settings text (CR or LF between items), "" when
// absent.
std::string setting(const char* text, const char* key) {
    char value[kCredMax] = "";
    if (str_get_key_val(text, "\r\n", '=', key, value, sizeof value) != 0) value[0] = 0;
    std::string out = value;
    explicit_bzero(value, sizeof value);
    return out;
}

// A secret text kept in a buffer that is wiped when it goes.
struct secret {
    char text[kCredMax] = "";
    ~secret() { explicit_bzero(text, sizeof text); }
};

bool allow_add_user(const sd_conf* conf) {
    return conf->permit_root_login && !*text_or_empty(conf->user) && !*text_or_empty(conf->passwd);
}

// The items of a settings text (CR or LF between them) whose key is not
// one of the request's, joined with ","; "" when there are none.
std::string unknown_settings(const char* text) {
    std::string out;
    for (const char* p = text; *p;) {
        const size_t n = strcspn(p, "\r\n");
        std::string item(p, n);
        p += n + (p[n] ? 1 : 0);
        std::string key = item.substr(0, item.find('='));
        str_trim(key.data());
        key.resize(strlen(key.c_str()));
        if (item.find_first_not_of(" \t") == std::string::npos || key == "user" || key == "passwd" ||
            key == "readonly")
            continue;
        out += (out.empty() ? "" : ",") + key;
    }
    return out;
}

bool has_setting(const char* text, const char* key) {
    return str_get_key_val(text, "\r\n", '=', key, nullptr, 0) == 0;
}

// The failure of a request step: its code, its message in errtext.
int refuse(char* errtext, int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int refuse(char* errtext, int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(errtext, LIBPWD_ERRTEXT_SIZE, fmt, ap);
    va_end(ap);
    return code;
}

// Settings written into the configuration file, which is made private
// first; only their lines change (conf_file_set_strings: comments, the byte
// order mark and line ends stay), and the file is replaced whole or stays as
// it was. 0, or the portable code of the failure with its reason in why.
int save_settings(const sd_conf* conf, std::initializer_list<conf_edit_t> items, std::string* why) {
    const char* file = conf->conf_file ? conf->conf_file : "";
    if (chmod(file, 0600) != 0 && errno != ENOENT) log_warn("chmod 0600 [%s] failed: %s\n", file, strerror(errno));
    errno = 0;
    if (conf_file_set_strings(file, items.begin(), items.size()) == 0) return 0;
    const int eno = errno ? errno : EIO;
    if (eno == EINVAL) {
        *why = "a line of it does not read as written";
        log_error("save conf failed [%s]: %s\n", file, why->c_str());
        return VERR_INVALID_PARAMETER;
    }
    *why = strerror(eno);
    if (eno == ENOENT || eno == EACCES || eno == EISDIR)
        log_error("load conf failed [%s]\n", why->c_str());
    else
        log_error("save conf failed [%s]: %s\n", file, why->c_str());
    return os_verr_get(eno) < 0 ? os_verr_get(eno) : VERR_GENERAL;
}

// Step 1, under the credentials lock: the new main user, saved in the file
// before the store and the record take it. 1 done, or a failure code with
// errtext; the login stays as it was after any failure.
int set_credentials(sd_conf* conf, const char* key, const char* text, char* errtext) {
    if (!allow_add_user(conf))
        return refuse(errtext, VERR_PERMISSION_DENIED,
                      "user and passwd are already set (allow_add_user=0): change them in kxsd.ini and restart kxsd");
    std::string user_b64 = setting(text, "user");
    std::string pwd_b64 = setting(text, "passwd");
    if (user_b64.empty() || pwd_b64.empty())
        return refuse(errtext, VERR_INVALID_PARAMETER, "user and passwd are set together: both are needed");
    secret user, pwd;
    // An undecodable text or an empty key gives the empty name, which is refused.
    if (!key || libpwd_decrypt_text(user_b64.c_str(), key, user.text, sizeof user.text) != 0) user.text[0] = 0;
    if (!key || libpwd_decrypt_text(pwd_b64.c_str(), key, pwd.text, sizeof pwd.text) != 0) pwd.text[0] = 0;
    if (!*user.text || !str_is_valid_name(user.text))
        return refuse(errtext, VERR_GENERAL, "user is invalid, Cannot use [%s]", LIBPWD_FORBIDDEN_CHARS);
    if (!*pwd.text || !str_is_valid_name(pwd.text))
        return refuse(errtext, VERR_GENERAL, "passwd is invalid, Cannot use [%s]", LIBPWD_FORBIDDEN_CHARS);
    // kxsd.ini holds no control character (its start refuses one): the
    // next start would end on the file these credentials are saved in.
    for (const char* text : {user.text, pwd.text})
        if (!iniparser_chars_ok(text))
            return refuse(errtext, VERR_INVALID_PARAMETER,
                          "%s holds a control character, which kxsd.ini cannot hold: the login stays as it was",
                          text == user.text ? "user" : "passwd");
    if (libpwd_user_exists(conf->pwd, user.text))
        return refuse(errtext, VERR_GENERAL, "User [%s] already exists", user.text);
    std::string why;
    if (const int r = save_settings(conf, {{kSection, "user", user.text}, {kSection, "passwd", pwd.text}}, &why); r != 0)
        return refuse(errtext, r, "kxsd.ini cannot be saved (%s): the login stays as it was", why.c_str());
    if (libpwd_add_user(conf->pwd, user.text, pwd.text, &conf->main_rights, errtext) != 0) {
        // The file goes back to the login that still holds.
        save_settings(conf, {{kSection, "user", ""}, {kSection, "passwd", ""}}, &why);
        return VERR_GENERAL;
    }
    libpwd_del_user(conf->pwd, text_or_empty(conf->user));
    set_text(&conf->user, user.text);
    free_secret(&conf->passwd);
    conf->passwd = os_strdup(pwd.text);
    return 1;
}

// The keys a settings text names, for the trace (never the values).
std::string setting_keys(const char* text) {
    std::string keys;
    for (const char* k : {"user", "passwd", "readonly"})
        if (str_get_key_val(text, "\r\n", '=', k, nullptr, 0) == 0) keys += keys.empty() ? k : std::string(",") + k;
    return keys;
}

// ---- the check of a file

// What a key's value must be for the check of a file: a boolean is an
// on/off value (conf_switch_value); a count is a number that counts or
// measures something (a time, a limit), never below 0.
// A log key's value is judged by the logger (log2_conf_value_fault).
// name and secret: a user name and a password, which the user store takes
// without the characters of STR_NAME_BAD_CHARS (a secret is never shown);
// addrs: listener addresses, numeric, separated by ",".
// devices: patterns of block device paths, separated by "," (or "|").
// cap: a size, or "off" for no cap. pipe: a debug pipe's name.
// ids: a range of ids, "first-last" (os_child_id_parse).
// folder: an absolute path of a folder the daemon makes its own files in.
enum class key_kind : uint8_t { text, boolean, count, port, size, cap, rule, devices, log, addrs, name, secret, pipe, ids,
                                folder };

struct conf_key {
    const char* name;
    key_kind kind = key_kind::text;
    bool empty_ok = false;  // an empty value means none or unset
    const char* unit = nullptr;  // of a count that is a time: what its number counts
};

// Every key of the daemon's own sections: "kxsd", "login" and "debug" as
// kxsd_load_conf reads them, and "log", which the logger reads.
constexpr conf_key kKxsdKeys[] = {
    {"kxp_server_port", key_kind::port, true},
    {"kxp_server_addr", key_kind::addrs, true},
    {"kxps_server_port", key_kind::port, true},
    {"kxps_server_addr", key_kind::addrs, true},
    {"kxps_crt_file"},
    {"kxps_key_file"},
    {"lsblk_blacklist", key_kind::devices},
    {"vdev_conf_file"},
    {"raid_claim_dir", key_kind::folder, true},
    {"read_timeout", key_kind::count, false, "seconds"},
    {"max_clients", key_kind::count},
    {"max_unauth_per_ip", key_kind::count},
    {"max_unauth_clients", key_kind::count},
    {"max_session_handles", key_kind::count},
    {"max_user_handles", key_kind::count},
    {"max_user_sessions", key_kind::count},
    {"max_user_threads", key_kind::count},
    {"max_user_mem", key_kind::size},
    {"max_mem", key_kind::size},
    {"idle_session_timeout", key_kind::count, false, "seconds"},
    {"user", key_kind::name, true},
    {"passwd", key_kind::secret, true},
    {"permit_root_login", key_kind::boolean},
    {"readonly", key_kind::boolean},
    {"trace_file_access_enable", key_kind::boolean},
    {"upload_max_rate", key_kind::size},
    {"download_max_rate", key_kind::size},
    {"user_conf"},
    {"child_id_range", key_kind::ids},
};
constexpr conf_key kLoginKeys[] = {
    {"login_file"},
    {"login_file_size", key_kind::cap},
    {"login_file_keep_old", key_kind::boolean},
    {"login_fail_count", key_kind::count},
    {"login_fail_wait_m", key_kind::count, false, "minutes"},
};
constexpr conf_key kDebugKeys[] = {
    {"shell_server_port", key_kind::port, true},
    {"shell_server_addr", key_kind::addrs, true},
    {"debug_pipe_name", key_kind::pipe, true},
    {"http_server_port", key_kind::port, true},
    {"http_server_addr", key_kind::addrs, true},
    {"panic_dump_dir"},
};
// The logger takes an empty value as unset.
constexpr conf_key kLogKeys[] = {
    {"debug", key_kind::boolean, true},
    {"level", key_kind::log, true},
    {"flags", key_kind::log, true},
    {"syslog", key_kind::log, true},
    {"bsvlog", key_kind::log, true},
    {"file_dir"},
    {"file_mode", key_kind::log, true},
    {"file"},
    {"max_num_file", key_kind::count, true},
    {"key", key_kind::log, true},
    {"file_size", key_kind::log, true},  // a size, or off
    {"file_keep_old", key_kind::boolean, true},
};
// A user's section of the rights file.
constexpr conf_key kUserKeys[] = {
    {"passwd", key_kind::secret, true},
    {"path_rule_debug_enable", key_kind::boolean},
    {"path_allow_rule", key_kind::rule},
    {"path_deny_rule", key_kind::rule},
    {"lsblk_enable", key_kind::boolean},
    {"shell_enable", key_kind::boolean},
    {"write_enable", key_kind::boolean},
    {"trace_file_access_enable", key_kind::boolean},
    {"upload_max_rate", key_kind::size},
    {"download_max_rate", key_kind::size},
};

struct conf_section_keys {
    const char* name;
    std::span<const conf_key> keys;
};
constexpr conf_section_keys kOwnSections[] = {
    {kSection, kKxsdKeys}, {"login", kLoginKeys}, {"debug", kDebugKeys}, {"log", kLogKeys}};

bool own_section(const char* name) {
    return std::any_of(std::begin(kOwnSections), std::end(kOwnSections),
                       [&](const conf_section_keys& s) { return strcmp(s.name, name) == 0; });
}

// A decimal int32 with an optional sign, blanks around it allowed: what
// conf_get_int reads without a complaint.
bool number_text(const char* text, long long* value) {
    while (*text == ' ' || *text == '\t') ++text;
    std::string t = text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    const size_t sign = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (t.size() == sign || t.find_first_not_of("0123456789", sign) != std::string::npos) return false;
    errno = 0;
    *value = strtoll(t.c_str(), nullptr, 10);
    return errno == 0 && *value >= INT32_MIN && *value <= INT32_MAX;
}

// Why the folder part of a rule names no real path, "" when it may. The
// rules judge real paths (links followed, no "." or ".."), so a rule whose
// way passes through a symbolic link, or holds ".", ".." or an empty name,
// meets no path. What does not exist yet is not judged.
std::string real_path_fault(const std::string& rule, const std::string& dir) {
    std::string at;
    for (size_t i = 1; i <= dir.size();) {
        const size_t j = std::min(dir.find('/', i), dir.size());
        const std::string name = dir.substr(i, j - i);
        if (name.empty() || name == "." || name == "..")
            return "holds the rule [" + rule + "], which is no real path (it holds \"" + (name.empty() ? "//" : name) +
                   "\"): paths are judged in their real form, so it meets none";
        at += "/" + name;
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) return "";
        if (S_ISLNK(st.st_mode)) {
            char target[PL_PATH_MAX] = "";
            char* real = realpath(at.c_str(), nullptr);
            if (real) {
                str_safecopy(target, sizeof target, real);
                free(real);
            } else if (const ssize_t n = readlink(at.c_str(), target, sizeof target - 1); n >= 0) {
                target[n] = '\0';
            }
            return "holds the rule [" + rule + "], which passes through the symbolic link [" + at + "] (to [" +
                   target + "]): paths are judged in their real form, so it meets none; write the real path";
        }
        i = j + 1;
    }
    return "";
}

// Why a folder rule (stored without its trailing "/") cannot confine as
// written, "" when it can: it is compared as a prefix of real paths.
std::string folder_rule_fault(const char* dir) {
    const std::string rule = std::string(dir) + "/";
    if (strpbrk(dir, "*?["))
        return "holds the folder rule [" + rule + "], which holds a wildcard (*, ? or [): a folder rule is compared "
               "as written, so it meets no path (a wildcard belongs in a file rule such as [" + rule + "*])";
    return real_path_fault(rule, dir);
}

// The same for each absolute pattern of a file rule: the folders before
// its first wildcard, or the whole path when it has none.
std::string file_rule_fault(const std::string& rule) {
    for (size_t at = 0; at < rule.size();) {
        const size_t bar = std::min(rule.find('|', at), rule.size());
        const std::string pattern = rule.substr(at, bar - at);
        if (!pattern.empty() && pattern[0] == '/') {
            const size_t glob = pattern.find_first_of("*?[");
            const std::string literal =
                glob == std::string::npos ? pattern : pattern.substr(0, pattern.rfind('/', glob));
            if (std::string why = real_path_fault(rule, literal); !why.empty()) return why;
        }
        at = bar + 1;
    }
    return "";
}

// The items of a list parted by any of seps, each without the blanks
// around it; empty ones dropped.
std::vector<std::string> list_items(const std::string& list, const char* seps) {
    std::vector<std::string> items;
    for (size_t at = 0; at <= list.size();) {
        const size_t end = std::min(list.find_first_of(seps, at), list.size());
        const std::string item = list.substr(at, end - at);
        const size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
        if (b != std::string::npos) items.push_back(item.substr(b, e - b + 1));
        at = end + 1;
    }
    return items;
}

// What would be a rule (or a device pattern) on its own: an absolute path
// (a backslash is a "/") or a pattern beginning with "*", "?" or "[".
bool reads_as_rule(const std::string& piece) { return !piece.empty() && strchr("/\\*?[", piece[0]); }

// Why a list (its items parted by item_seps) runs several rules together
// in one item, "" when it does not: an item that ";", ":" or blanks part
// into pieces that would each be a rule (one, several: "rule", "rules") is
// one rule here, which meets nothing as meant, where other tools write a
// list so (rsyncd parts at blanks, PATH-like lists at ":"). A quoted value
// keeps its blanks where a name may hold one (names_hold_blanks: a
// folder's, not a device's); ";" and ":" part it all the same.
// only_semicolon: only the ";" is looked at.
std::string run_together_fault(const std::string& list, const char* item_seps, bool quoted, bool names_hold_blanks,
                               const char* one, const char* several, bool only_semicolon = false) {
    static constexpr struct {
        const char* seps;
        const char* name;
    } kParts[] = {{";", "\";\""}, {":", "\":\""}, {" \t", "blanks"}};
    for (const std::string& item : list_items(list, item_seps)) {
        for (const auto& part : kParts) {
            const bool blanks = part.seps[0] == ' ';
            if ((blanks && quoted && names_hold_blanks) || (only_semicolon && part.seps[0] != ';')) continue;
            const std::vector<std::string> pieces = list_items(item, part.seps);
            if (pieces.size() < 2 || !std::all_of(pieces.begin(), pieces.end(), reads_as_rule)) continue;
            std::string named;
            for (size_t i = 0; i < pieces.size(); ++i)
                named += (i == 0 ? "" : i + 1 == pieces.size() ? " and " : ", ") + ("[" + pieces[i] + "]");
            return "holds [" + item + "], which this list takes as one " + one + ", where other tools part the " +
                   several + " " + named + " at " + part.name + ": separate " + several + " with ','" +
                   (blanks && names_hold_blanks ? " (a name that holds a blank is written in quotes)" : "");
        }
    }
    return "";
}

// Why a rule list cannot confine as written, "" when it can. Rules are
// separated by "," alone: an item that reads as several rules run together
// (run_together_fault) is refused. The rules judge absolute real paths: a directory rule (ending in "/") is an
// absolute path ("/" alone covers every path), and each "|"-separated
// pattern of a file rule begins with "/" or a wildcard. A key whose value
// holds no rule at all is refused too: a misspelt or emptied rule would
// leave the user unconfined. So is a rule that could only meet a path that
// is not real: a folder rule with a wildcard, a rule through a link.
std::string rule_fault(const char* text, bool quoted) {
    if (std::string why = run_together_fault(text, ",", quoted, true, "rule", "rules"); !why.empty()) return why;
    rule_set* rules = rule_set_new(text, nullptr);
    if (!rules) return "cannot be read (no memory)";
    std::string bad;
    for (uint32_t i = 0; i < rules->dir.include->count && bad.empty(); ++i) {
        const char* rule = rules->dir.include->items[i];
        if (*rule && *rule != '/') bad = std::string(rule) + "/";
    }
    for (uint32_t i = 0; i < rules->file.include->count && bad.empty(); ++i) {
        const std::string rule = rules->file.include->items[i];
        for (size_t at = 0; at <= rule.size() && bad.empty();) {
            const size_t bar = std::min(rule.find('|', at), rule.size());
            if (bar == at || !strchr("/*?[", rule[at])) bad = rule;
            at = bar + 1;
        }
    }
    std::string unreal;
    for (uint32_t i = 0; i < rules->dir.include->count && bad.empty() && unreal.empty(); ++i)
        unreal = folder_rule_fault(rules->dir.include->items[i]);
    for (uint32_t i = 0; i < rules->file.include->count && bad.empty() && unreal.empty(); ++i)
        unreal = file_rule_fault(rules->file.include->items[i]);
    const bool none = !rules->dir.include->count && !rules->file.include->count;
    rule_set_free(rules);
    if (none) return "holds no rule (leave the key out for none)";
    if (!bad.empty())
        return "holds the rule [" + bad + "], which matches no path: a folder rule is an absolute path ending in \"/\", "
               "a file rule an absolute path or a pattern beginning with \"*\", \"?\" or \"[\"";
    return unreal;
}

// The characters the user store refuses in names and passwords, as a
// sentence says them.
constexpr const char* kBadNameChars = "; / \\ \" ' ? : @ # or a blank";

// The items of an address list: split at ",", blanks around each dropped.
std::vector<std::string> address_items(const char* list) { return str_items(list, ","); }

// An address of a listener's list as the listener binds it: the family,
// the bytes, and for a link-local IPv6 address the interface its "%"
// names (a number, or a name the listener looks up).
struct listen_addr {
    std::string text;  // as written
    int family = 0;    // OS_IPADDR_FAMILY_IPV4 or OS_IPADDR_FAMILY_IPV6
    uint8_t bytes[16] = {};
    bool any = false;         // the family's wildcard
    bool link_local = false;  // fe80::/10
    std::string zone;         // what follows "%", "" for none
    unsigned scope = 0;       // the interface's index, 0 for none known
};

// The item parsed, false when it is no numeric address.
bool listen_addr_of(const std::string& item, listen_addr* out) {
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    if (!os_ipaddr_ip_cstr_set(&a, item.c_str(), 0)) return false;
    out->text = item;
    out->family = os_ipaddr_family(&a);
    out->any = os_ipaddr_ip_is_any(&a) != 0;
    if (out->family == OS_IPADDR_FAMILY_IPV4) {
        memcpy(out->bytes, os_ipaddr_ipv4(&a)->addr, 4);
        return true;
    }
    const os_ipv6_t* v6 = os_ipaddr_ipv6(&a);
    memcpy(out->bytes, v6->addr, 16);
    out->link_local = os_ipv6_is_linklocal(v6) != 0;
    if (const size_t pct = item.find('%'); pct != std::string::npos) out->zone = item.substr(pct + 1);
    if (out->zone.empty()) return true;
    if (out->zone.find_first_not_of("0123456789") != std::string::npos) {
        out->scope = if_nametoindex(out->zone.c_str());
        return true;
    }
    const unsigned long index = strtoul(out->zone.c_str(), nullptr, 10);
    char name[IF_NAMESIZE];
    const bool known = index <= UINT_MAX && if_indextoname(static_cast<unsigned>(index), name);
    out->scope = known ? static_cast<unsigned>(index) : 0;
    return true;
}

// The interface of this host that holds the IPv6 address, "" when none
// does.
std::string interface_of(const uint8_t bytes[16]) {
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) != 0) return "";
    std::string name;
    for (const ifaddrs* i = ifs; i && name.empty(); i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET6 &&
            memcmp(reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr, bytes, 16) == 0)
            name = i->ifa_name;
    freeifaddrs(ifs);
    return name;
}

// Why the listener cannot bind the link-local address as written, "" when
// it can: without the interface it is on (the kernel refuses the bind with
// "Invalid argument"), or naming an interface this host does not have.
std::string link_local_fault(const listen_addr& a) {
    if (!a.link_local || a.scope != 0) return "";
    if (!a.zone.empty())
        return "holds [" + a.text + "], whose interface [" + a.zone + "] this host does not have (ip link lists "
               "its interfaces)";
    const std::string on = interface_of(a.bytes);
    return "holds [" + a.text + "], a link-local address without the interface it is on (%ifname): the listener "
           "cannot bind it so; write it as [" + a.text + "%" + (on.empty() ? "ifname" : on) + "]";
}

// Why two addresses of one list cannot both be bound on the port, "" when
// they can: the same address twice, or a family's wildcard beside another
// address of that family (the wildcard takes them all, and each IPv6
// socket is IPv6 only).
std::string overlap_fault(const listen_addr& a, const listen_addr& b) {
    if (a.family != b.family) return "";
    if (!a.any && !b.any) {
        const size_t len = a.family == OS_IPADDR_FAMILY_IPV4 ? 4 : 16;
        if (memcmp(a.bytes, b.bytes, len) != 0 || (a.link_local && a.scope != b.scope)) return "";
        return a.text == b.text ? "holds [" + a.text + "] twice: its listener cannot bind one address twice; "
                                  "write it once"
                                : "holds [" + a.text + "] and [" + b.text + "], one address written twice: its "
                                  "listener cannot bind it twice; write it once";
    }
    const listen_addr& wild = a.any ? a : b;
    const listen_addr& other = a.any ? b : a;
    const char* family = a.family == OS_IPADDR_FAMILY_IPV4 ? "IPv4" : "IPv6";
    if (other.any)
        return "holds [" + a.text + "] and [" + b.text + "], the " + family + " wildcard twice: its listener cannot "
               "bind it twice; write it once";
    return "holds [" + wild.text + "] and [" + other.text + "], which meet: [" + wild.text + "] takes every " +
           family + " address of this host, [" + other.text + "] among them, so its listener cannot bind [" +
           other.text + "] beside it; keep one of the two";
}

// Why an address list cannot be bound as written, "" when it can: each
// item is a numeric IPv4 or IPv6 address of this host's forms (host names
// are not looked up), a link-local one with the interface it is on, at
// most SOCK_SERVER_MAX of them, no two of which meet (overlap_fault).
std::string addresses_fault(const char* list) {
    const std::vector<std::string> items = address_items(list);
    if (items.size() > static_cast<size_t>(SOCK_SERVER_MAX))
        return "holds more than " + std::to_string(SOCK_SERVER_MAX) + " addresses";
    std::vector<listen_addr> addrs;
    for (const std::string& item : items) {
        if (item.empty()) return "holds an empty address (separate addresses with one \",\")";
        if (item.find_first_of("; \t") != std::string::npos)
            return "holds [" + item + "]: separate addresses with \",\" (127.0.0.1, ::1)";
        listen_addr a;
        if (!listen_addr_of(item, &a))
            return "holds [" + item + "], which is no numeric IPv4 or IPv6 address: host names are not looked up "
                   "(write 127.0.0.1, ::1 or another address of this host)";
        if (std::string why = link_local_fault(a); !why.empty()) return why;
        addrs.push_back(a);
    }
    for (size_t i = 0; i < addrs.size(); ++i)
        for (size_t j = i + 1; j < addrs.size(); ++j)
            if (std::string why = overlap_fault(addrs[i], addrs[j]); !why.empty()) return why;
    return "";
}

// The list as the listeners take it: the items joined by "," alone.
std::string addresses_of(const char* list) {
    std::string out;
    if (!list || !*list) return out;
    for (const std::string& item : address_items(list)) out += (out.empty() ? "" : ",") + item;
    return out;
}

// Whether the kernel lets a socket bind an address of the family that no
// interface holds (net.ipv4.ip_nonlocal_bind, net.ipv6.ip_nonlocal_bind).
bool binds_nonlocal(int family) {
    const char* knob = family == AF_INET ? "/proc/sys/net/ipv4/ip_nonlocal_bind" : "/proc/sys/net/ipv6/ip_nonlocal_bind";
    char text[8] = "";
    const int fd = open(knob, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 && text[0] == '1';
}

// Whether a listener of this host can bind the numeric address: a
// wildcard, an address an interface holds (any of 127.0.0.0/8 where the
// loopback holds 127.0.0.1/8), any address where the kernel binds those
// of no interface, and an IPv6 one on a host without IPv6 (whose listener
// skips the family). Text that is no numeric address is judged elsewhere.
bool host_address(const std::string& text, const ifaddrs* ifs) {
    unsigned char want[16] = {};
    const int family = inet_pton(AF_INET, text.c_str(), want) == 1    ? AF_INET
                       : inet_pton(AF_INET6, text.c_str(), want) == 1 ? AF_INET6
                                                                      : 0;
    static const unsigned char zero[16] = {};
    const size_t len = family == AF_INET ? 4 : 16;
    if (!family || memcmp(want, zero, len) == 0 || binds_nonlocal(family)) return true;
    if (family == AF_INET6) {
        const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return errno == EAFNOSUPPORT;
        close(probe);
    }
    for (const ifaddrs* i = ifs; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != family) continue;
        const auto* have = family == AF_INET
                               ? reinterpret_cast<const unsigned char*>(
                                     &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                               : reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr;
        if (memcmp(have, want, len) == 0) return true;
        if (family != AF_INET || !(i->ifa_flags & IFF_LOOPBACK) || !i->ifa_netmask) continue;
        const auto* mask =
            reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr);
        bool inside = true;
        for (size_t b = 0; b < 4; ++b) inside = inside && (have[b] & mask[b]) == (want[b] & mask[b]);
        if (inside) return true;
    }
    return false;
}

// Why a debug pipe's name cannot be served as written, "" when it can: it
// is one name, not a path (its pipes are made in the daemon's own pipe
// folder), short enough for the files made of it.
std::string pipe_name_fault(const char* name) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return "is no name: a pipe name is one name such as kxsd (its pipes are made in the daemon's pipe folder, "
               "/tmp/kx_pipe_<uid>)";
    if (const char* sep = strpbrk(name, "/\\"))
        return std::string("holds \"") + *sep + "\": a pipe name is one name such as kxsd, not a path (its pipes are "
               "made in the daemon's pipe folder, /tmp/kx_pipe_<uid>)";
    if (const size_t n = strlen(name); n > OS_NAME_PIPE_NAME_MAX)
        return "is " + std::to_string(n) + " characters long: a pipe name holds at most " +
               std::to_string(OS_NAME_PIPE_NAME_MAX) + " (its files are <name>_0, <name>_1, <name>.lock and "
               "<name>.pid)";
    return "";
}

// The first symbolic link on the way of the absolute path value (value
// itself included), as "[link] is a link to [target]", and the path that
// value names without links (its part that exists resolved, the rest as
// written); false when no link is on its way.
bool link_on_way(const std::string& value, std::string* link, std::string* resolved) {
    for (size_t end = value.find('/', 1);; end = value.find('/', end + 1)) {
        const std::string part = value.substr(0, end);
        struct stat st {};
        if (lstat(part.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) {
            char target[PL_PATH_MAX];
            const ssize_t n = readlink(part.c_str(), target, sizeof target - 1);
            *link = "[" + part + "] is a link to [" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "]";
            break;
        }
        if (end == std::string::npos) return false;
    }
    std::string at = value;
    std::string rest;
    for (struct stat st {}; at.size() > 1 && stat(at.c_str(), &st) != 0 && errno == ENOENT;) {
        const size_t slash = std::max<size_t>(at.find_last_of('/'), 1);
        rest = at.substr(slash) + rest;
        at.erase(slash);
    }
    char real[PL_PATH_MAX];
    if (!realpath(at.c_str(), real)) return false;
    *resolved = std::string(real) + (strcmp(real, "/") == 0 && !rest.empty() ? rest.substr(1) : rest);
    return true;
}

// Why a folder of the daemon's own files cannot be the one written, "" when
// it can: an absolute path, and the folder (or, where it is still to be
// made, the nearest folder above it that exists) one that the daemon's own
// files may lie in (os_own_dir_open judges it; nothing is made).
std::string own_folder_fault(const char* value) {
    const std::string use = std::string("write an absolute path, or leave the key out for ") + RAID_CLAIM_DIR;
    // A variable of a unit file or a shell (${RUNTIME_DIRECTORY}/raid,
    // ~/raid) is text here, never expanded.
    if (value[0] != '/' && (strchr(value, '$') || value[0] == '~'))
        return std::string("takes no variables: the daemon expands no $NAME, ${NAME} or ~ in it, as a unit file or "
                           "a shell would; the RAID claims lie in one folder for every daemon of the host (") +
               use + ")";
    if (value[0] != '/')
        return "is no absolute path: the RAID claims lie in one folder for every daemon of the host, whatever folder "
               "each runs from (" + use + ")";
    if (strlen(value) >= PL_PATH_MAX) return "is longer than a path may be";
    std::string at = value;
    for (struct stat st {}; at.size() > 1 && stat(at.c_str(), &st) != 0 && errno == ENOENT;)
        at.erase(std::max<size_t>(at.find_last_of('/'), 1));
    auto err = std::make_unique<pl_err_t>();
    const int fd = os_own_dir_open(at.c_str(), 0, err.get());
    // The daemon reaches its own files through no link (/var/run is one to
    // /run on most hosts): the path the links lead to is the one to write.
    std::string link, resolved;
    if (fd < 0 && strstr(pl_err_msg(err.get()), "is a symbolic link") && link_on_way(value, &link, &resolved))
        return std::string("cannot hold the daemon's own files: ") + pl_err_msg(err.get()) + "; " + link +
               ", and the daemon reaches its own files through no link: write the path it leads to, raid_claim_dir=" +
               resolved;
    if (fd < 0) return std::string("cannot hold the daemon's own files: ") + pl_err_msg(err.get());
    struct stat st {};
    const bool shared = fstat(fd, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    close(fd);
    // A folder others may make files in, sticky or not (/tmp), would let
    // them take a claim's name before the daemon does.
    if (shared) {
        char mode[16];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "cannot hold the daemon's own files: [" + at + "] (mode " + mode +
               ") is writable by other accounts, who could make a file at a claim's name first (choose a folder "
               "only root can write, as /run is)";
    }
    return "";
}

// Why an on/off value is not one, "" when it is.
std::string switch_fault(const conf_key& key, const char* value) {
    if (conf_switch_value(value) >= 0) return "";
    if (strcmp(key.name, "permit_root_login") == 0 &&
        (strcasecmp(value, "prohibit-password") == 0 || strcasecmp(value, "without-password") == 0 ||
         strcasecmp(value, "forced-commands-only") == 0))
        return "is sshd's setting for key logins: this daemon has no key logins, so write 0 (the main user logs in "
               "nowhere) or 1";
    return "is not 0 or 1: write 0 or 1 (yes, no, true, false, on and off are read too, in any case)";
}

// What a count that is not a number is written as: for a time, what its
// number counts, and that it takes no unit (read_timeout=30s: "30"; the
// number is shown when its unit is the key's own).
std::string unit_advice(const conf_key& key, const char* value) {
    if (!key.unit) return " (a count, written without a unit)";
    std::string text = value + strspn(value, " \t");
    text.erase(text.find_last_not_of(" \t") + 1);
    const size_t end = text.find_first_not_of("0123456789");
    const std::string unit = end == std::string::npos ? "" : text.substr(end);
    const bool own_unit = end > 0 && !unit.empty() && strncasecmp(key.unit, unit.c_str(), unit.size()) == 0;
    return std::string(": ") + key.name + " counts " + key.unit + ", written as a number alone, without a unit" +
           (own_unit ? " (" + std::string(key.name) + "=" + text.substr(0, end) + ")" : "");
}

// Why value (quoted: written in quotes) cannot be the key's, "" when it
// can.
std::string value_fault(const conf_key& key, const char* value, bool quoted) {
    if (!*value && key.empty_ok) return "";
    long long n = 0;
    switch (key.kind) {
    case key_kind::boolean: return switch_fault(key, value);
    case key_kind::addrs: return addresses_fault(value);
    case key_kind::name:
        return str_is_valid_name(value) ? ""
                                        : std::string("is a user name with a character the user store refuses (none "
                                                      "of ") + kBadNameChars + ")";
    case key_kind::secret:
        return str_is_valid_name(value) ? ""
                                        : std::string("holds a character the user store refuses in a password (none "
                                                      "of ") + kBadNameChars + ")";
    case key_kind::count:
        if (!number_text(value, &n)) return "is not a number" + unit_advice(key, value);
        return n < 0 ? "is negative (a count or a time: 0 or more)" : "";
    case key_kind::port: return kxsd_port_text(value) ? "" : "is not a port (0-65535)";
    case key_kind::size:
        return str_parse_size_strict(value, nullptr) == 0 ? ""
                                                           : "is not a size (a number, optionally with a unit: 512, 64k, 2M)";
    case key_kind::cap:
        return strcasecmp(value, "off") == 0 || str_parse_size_strict(value, nullptr) == 0
                   ? ""
                   : "is not a size (a number, optionally with a unit: 512, 64k, 2M) nor off (no cap)";
    case key_kind::pipe: return pipe_name_fault(value);
    case key_kind::rule: return rule_fault(value, quoted);
    case key_kind::ids: {
        uint32_t first = 0, last = 0;
        char why[256];
        if (os_child_id_parse(value, &first, &last, why, sizeof why) == 0) return "";
        return std::string("is not a range of ids: ") + why;
    }
    case key_kind::folder: return own_folder_fault(value);
    // A device's path holds no blank: quotes excuse none there.
    case key_kind::devices: return run_together_fault(value, ",|", quoted, false, "pattern", "patterns");
    case key_kind::log: {
        char why[256];
        return log2_conf_value_fault(key.name, value, why, sizeof why) == 0 ? "" : why;
    }
    default: return "";
    }
}

// Why a value of kind never holds a ";" or "#" (quoted or not), as the
// refusal of one says it; NULL when quotes keep one.
const char* never_holds_mark(const conf_key& key) {
    switch (key.kind) {
    case key_kind::boolean: return "an on/off value holds none";
    case key_kind::count: return "a number holds none";
    case key_kind::port: return "a port holds none";
    case key_kind::size:
    case key_kind::cap: return "a size holds none";
    case key_kind::ids: return "a range of ids holds none";
    case key_kind::addrs: return "an address list holds none (addresses are separated by \",\")";
    case key_kind::name:
        return "a user name holds none of ; / \\ \" ' ? : @ # or a blank (the user store refuses them)";
    case key_kind::secret:
        return "a password holds none of ; / \\ \" ' ? : @ # or a blank (the user store refuses them)";
    case key_kind::log:
        return strcmp(key.name, "syslog") == 0 || strcmp(key.name, "bsvlog") == 0 ? nullptr
                                                                                   : "this setting's value holds none";
    default: return nullptr;
    }
}

// How the strict read takes a ";" or "#" in the key's unquoted value. A
// comment after a number, a port, a size, an on/off value or a word of
// the logger stays a comment: no reader takes the whole line as such a
// value. Every other value (a path, a rule, a user name, a password, a
// list, a URL) is read whole: a comment after it on its line ends the
// start, since a reader that reads on would take another value than this
// daemon (a deny rule "/srv/Project #1/" cut to "/srv/Project").
conf_mark_rule_t mark_rule_of(const conf_key& key) {
    const bool word = key.kind == key_kind::boolean || key.kind == key_kind::count || key.kind == key_kind::port ||
                      key.kind == key_kind::size || key.kind == key_kind::cap || key.kind == key_kind::ids ||
                      (key.kind == key_kind::log && never_holds_mark(key) && strcmp(key.name, "key") != 0);
    return {word ? 0 : 1, never_holds_mark(key)};
}

// A value as a fault line shows it: never the log file's key, and a log
// URL without its secrets.
std::string shown_value(const conf_key& key, const char* value) {
    if (key.kind != key_kind::log) return value;
    if (strcmp(key.name, "key") == 0) return "(set)";
    if (strcmp(key.name, "syslog") == 0 || strcmp(key.name, "bsvlog") == 0) return url_safe_text(value).text;
    return value;
}

// A file that protects (kxsd.ini, the rights file) read strictly: the
// handle, where each section and key stands, and the lines the reader
// refused (conf_load_strict).
struct strict_file {
    struct refused_line {
        int line;
        std::string section;
        std::string key;  // "" for a line that names none
        std::string why;
    };
    std::string path;
    bool users_only;  // a rights file: every section is a user
    conf_t* conf = nullptr;
    std::map<std::string, int> lines;  // "section" or "section<TAB>key": its first line
    std::set<std::string> quoted;      // "section<TAB>key" whose value its line writes in quotes
    std::vector<refused_line> faults;

    // users_only: a rights file, else a main file, whose sections but the
    // daemon's own are users (when it is its own rights file).
    strict_file(const char* file, bool users) : path(text_or_empty(file)), users_only(users) {
        if (file && *file) conf = conf_load_strict(file, note, this, mark);
    }
    ~strict_file() { conf_free(conf); }
    strict_file(const strict_file&) = delete;
    strict_file& operator=(const strict_file&) = delete;

    static void note(void* arg, int line, const char* section, const char* key, const char* why) {
        auto* self = static_cast<strict_file*>(arg);
        if (why) {
            self->faults.push_back({line, section, text_or_empty(key), why});
            return;
        }
        self->lines.emplace(key ? std::string(section) + '\t' + key : std::string(section), line);
    }
    // The key's rule for ";" and "#" (mark_rule_of); a key that its section
    // does not hold is refused as such, its comment left alone. A ";" that
    // parts the rules (or device patterns) of a list is advised as such.
    // Told every key line's value as written: whether it is quoted is kept.
    static conf_mark_rule_t mark(void* arg, const char* section, const char* key, const char* value, int quote) {
        auto* self = static_cast<strict_file*>(arg);
        if (quote) self->quoted.insert(std::string(section) + '\t' + key);
        std::span<const conf_key> keys = kUserKeys;
        for (const conf_section_keys& own : kOwnSections)
            if (!self->users_only && strcmp(own.name, section) == 0) keys = own.keys;
        for (const conf_key& k : keys) {
            if (strcmp(k.name, key) != 0) continue;
            conf_mark_rule_t rule = mark_rule_of(k);
            const bool rules = k.kind == key_kind::rule;
            if ((rules || k.kind == key_kind::devices) && !quote &&
                !run_together_fault(value, rules ? "," : ",|", false, rules, "", "", true).empty())
                rule.advice = rules ? "separate rules with ','" : "separate patterns with ','";
            return rule;
        }
        return {0, nullptr};
    }
    bool is_quoted(const char* section, const char* key) const {
        return quoted.count(std::string(section) + '\t' + key) > 0;
    }
    // The line where the section (key NULL) or its key stands, 0 unknown.
    int line_of(const char* section, const char* key = nullptr) const {
        const auto at = lines.find(key ? std::string(section) + '\t' + key : std::string(section));
        return at == lines.end() ? 0 : at->second;
    }
};

// One error line of a file's check: what is wrong, then the line.
void file_error(const std::string& file, int line, const std::string& what) {
    if (line > 0)
        log_error("%s: %s (line %d)\n", file.c_str(), what.c_str(), line);
    else
        log_error("%s: %s\n", file.c_str(), what.c_str());
}

// The port of a door from the file: absent, absent; written empty, 0 (no
// listener), said in one warning that names the key (the number reader
// would say only that its text is empty).
int port_in(conf_t* f, const char* path, int line, const char* section, const char* key, int absent) {
    const char* v = conf_get_string(f, section, key, CONF_NOT_EXIST_VAL);
    if (strcmp(v, CONF_NOT_EXIST_VAL) == 0) return absent;
    if (v[strspn(v, " \t")] != '\0') return conf_get_int(f, section, key, absent);
    log_warn("%s: %s:%s is empty, where a port number is read: taken as 0, no listener (write the port, or 0 for "
             "none)%s\n",
             path, section, key, line > 0 ? (" (line " + std::to_string(line) + ")").c_str() : "");
    return 0;
}
int port_of(const strict_file& sf, const char* section, const char* key, int absent) {
    return port_in(sf.conf, sf.path.c_str(), sf.line_of(section, key), section, key, absent);
}

// Lines the reader refused, in the section (NULL: the whole file): one
// error line each, naming the section and the key the line sets; counted.
int reader_faults(const strict_file& sf, const char* section) {
    int bad = 0;
    for (const strict_file::refused_line& r : sf.faults) {
        if (section && r.section != section) continue;
        std::string where = r.key.empty() ? "[" + r.section + "]" : r.section.empty() ? r.key : r.section + ":" + r.key;
        if (r.key.empty() && r.section.empty()) where = "a line before the first section";
        file_error(sf.path, r.line, where + " " + r.why);
        ++bad;
    }
    return bad;
}

// A name as a loose comparison takes it: lower case, without "_" and "-".
std::string loose(const char* name) {
    std::string out;
    for (const char* p = name; *p; ++p)
        if (*p != '_' && *p != '-') out += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return out;
}

// Whether a and b differ by one letter: one changed, added or left out, or
// two neighbours swapped.
bool one_letter_apart(const std::string& a, const std::string& b) {
    const std::string& l = a.size() >= b.size() ? a : b;
    const std::string& r = a.size() >= b.size() ? b : a;
    if (l.size() - r.size() > 1) return false;
    size_t i = 0;
    while (i < r.size() && l[i] == r[i]) ++i;
    if (l.size() != r.size()) return l.compare(i + 1, std::string::npos, r, i) == 0;
    if (i == l.size()) return false;  // the same
    if (l.compare(i + 1, std::string::npos, r, i + 1) == 0) return true;
    return i + 1 < l.size() && l[i] == r[i + 1] && l[i + 1] == r[i] && l.compare(i + 2, std::string::npos, r, i + 2) == 0;
}

// Whether written is a near form of the known name: another case, "_" or
// "-" added or left out, or one letter apart.
bool near_name(const char* written, const char* known) {
    const std::string w = loose(written), k = loose(known);
    return w == k || one_letter_apart(w, k);
}

// What a file's reader says of a name it does not know: the near known
// key of the section, else the section of the daemon's own where the key
// belongs, or "".
std::string key_hint(const char* section, const char* name, std::span<const conf_key> keys) {
    for (const conf_key& k : keys)
        if (near_name(name, k.name)) return std::string(" (did you mean ") + k.name + "?)";
    for (const conf_section_keys& own : kOwnSections)
        for (const conf_key& k : own.keys)
            if (strcmp(own.name, section) != 0 && near_name(name, k.name))
                return std::string(" (") + k.name + " is a key of [" + own.name + "])";
    return "";
}

// The keys of one section against keys: a value that cannot be its key's
// is an error, counted in bad (the value shown, but never a password's), and
// so is a key the section does not hold: a misspelt setting would be off
// where the file says it is on. A user's section says so of the user.
void check_section(const strict_file& sf, const char* section, std::span<const conf_key> keys, bool user,
                   int* bad) {
    const char* file = sf.path.c_str();
    str_vector_t* names = conf_get_keys(sf.conf, section);
    if (!names) return;
    for (uint32_t i = 0; i < names->count; ++i) {
        const char* name = names->items[i];
        const auto row = std::find_if(keys.begin(), keys.end(), [&](const conf_key& k) { return strcmp(k.name, name) == 0; });
        const int line = sf.line_of(section, name);
        if (row == keys.end()) {
            file_error(file, line, std::string("unknown key ") + section + ":" + name +
                                       (user ? " of a user: the user is not loaded as written" : ": no such setting") +
                                       key_hint(user ? "" : section, name, keys));
            ++*bad;
            continue;
        }
        // A value that only lines the reader refused give is not judged
        // again.
        if (line == 0) continue;
        const char* value = conf_get_string(sf.conf, section, name, "");
        if (const std::string why = value_fault(*row, value ? value : "", sf.is_quoted(section, name)); !why.empty()) {
            const std::string shown =
                row->kind == key_kind::secret ? "" : "=[" + shown_value(*row, value ? value : "") + "]";
            file_error(file, line, std::string(section) + ":" + name + shown + " " + why);
            ++*bad;
        }
    }
    str_vector_free(names);
}

// The faults of a user's section of the rights file (logged), the lines
// the reader refused aside. A user named as the main user (main_user, of
// main_file) is one: the store holds one account per name, and that one
// is the main user's, who may do everything.
int user_faults(const strict_file& sf, const char* user, const char* main_user, const char* main_file) {
    int bad = 0;
    if (strcmp(user, "DEFAULT") == 0) {
        file_error(sf.path, sf.line_of(user),
                   "[DEFAULT] is the section whose keys Python's RawConfigParser gives every other section, not a "
                   "user: name the user otherwise");
        ++bad;
    }
    if (!str_is_valid_name(user)) {
        file_error(sf.path, sf.line_of(user),
                   "[" + std::string(user) + "] is a user name with a character the user store refuses (none of " +
                       kBadNameChars + ")");
        ++bad;
    }
    check_section(sf, user, kUserKeys, true, &bad);
    if (main_user && *main_user && strcmp(user, main_user) == 0) {
        file_error(sf.path, sf.line_of(user),
                   "[" + std::string(user) + "] names the main user of " + text_or_empty(main_file) +
                       " (kxsd:user), whom a rights file cannot confine: give these rights to another name");
        ++bad;
    }
    return bad;
}

// A file rule that names an existing folder (written without its trailing
// "/") matches that one name, not what lies in the folder: one warning line
// per such pattern; the rule stays as written.
void note_folder_file_rules(const strict_file& sf, const char* user) {
    for (const char* key : {"path_allow_rule", "path_deny_rule"}) {
        rule_set* rules = rule_set_new(conf_get_string(sf.conf, user, key, ""), nullptr);
        for (uint32_t i = 0; rules && i < rules->file.include->count; ++i) {
            const std::string rule = rules->file.include->items[i];
            for (size_t at = 0; at <= rule.size();) {
                const size_t bar = std::min(rule.find('|', at), rule.size());
                const std::string pattern = rule.substr(at, bar - at);
                at = bar + 1;
                struct stat st;
                if (pattern.empty() || pattern[0] != '/' || pattern.find_first_of("*?[") != std::string::npos ||
                    stat(pattern.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                    continue;
                log_warn("%s: %s:%s holds the file rule [%s], which names the folder [%s]: it matches that one name, "
                         "not what lies in it (a folder rule ends in \"/\": [%s/]) (line %d)\n",
                         sf.path.c_str(), user, key, rule.c_str(), pattern.c_str(), pattern.c_str(),
                         sf.line_of(user, key));
            }
        }
        rule_set_free(rules);
    }
}

// Keys before the first section header belong to no section: nothing
// reads them, so each is an error, counted in bad.
void check_sectionless(const strict_file& sf, int* bad) {
    str_vector_t* names = conf_get_keys(sf.conf, "");
    if (!names) return;
    for (uint32_t i = 0; i < names->count; ++i) {
        const char* name = names->items[i];
        file_error(sf.path, sf.line_of("", name),
                   std::string("key ") + name + " stands before the first section: a setting belongs in a section" +
                       key_hint("", name, {}));
        ++*bad;
    }
    str_vector_free(names);
}

bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The rights file named by the main file: it must be a file the daemon
// reads as INI, every line of it must mean what it says, and every section
// of it is a user.
void check_rights(const char* main_file, const char* main_user, const char* file, int* bad) {
    char why[256];
    if (kxsd_conf_file_fault(file, why, sizeof why) != 0) {
        char cwd[PL_PATH_MAX] = "";
        const bool relative = file[0] != '/' && getcwd(cwd, sizeof cwd);
        log_error("%s: %s:user_conf=[%s]%s%s%s: %s\n", main_file, kSection, file, relative ? " (read from " : "",
                  relative ? cwd : "", relative ? ")" : "", why);
        ++*bad;
        return;
    }
    const strict_file sf(shown_path(file).c_str(), true);
    if (!sf.conf) return;
    *bad += reader_faults(sf, nullptr);
    check_sectionless(sf, bad);
    if (str_vector_t* users = conf_get_sections(sf.conf)) {
        for (uint32_t i = 0; i < users->count; ++i) *bad += user_faults(sf, users->items[i], main_user, main_file);
        str_vector_free(users);
    }
}

// A section of the main file that is none of the daemon's own (and no
// user's): nothing reads it, so it is an error, with the near own section
// when there is one ([Login], [KXSD]). 1, the count of the error.
int unknown_section(const strict_file& sf, const char* name) {
    std::string hint;
    for (const conf_section_keys& own : kOwnSections)
        if (hint.empty() && near_name(name, own.name)) hint = std::string(" (did you mean [") + own.name + "]?)";
    file_error(sf.path, sf.line_of(name),
               std::string("unknown section [") + name + "]: no such section (the sections are [kxsd], [login], "
                                                         "[debug] and [log])" + hint);
    return 1;
}

// Users of the children's range shown in its error line at most.
constexpr size_t kIdUsersShown = 8;

// The texts of a list of users of the children's range (at most
// kIdUsersShown of found), joined for an error line.
std::string id_users_text(const std::vector<std::string>& users, int found) {
    std::string who;
    for (const std::string& u : users) who += (who.empty() ? "" : ", ") + u;
    if (found > static_cast<int>(users.size())) who += " and " + std::to_string(found - users.size()) + " more";
    return who;
}

// The children's id range (kxsd:child_id_range, else its default) must be
// the daemon's alone: each account and group of the host whose id lies in
// it (os_child_id_users) is named in one error line, and each subordinate
// range of /etc/subuid and /etc/subgid that meets it, with its owner
// (os_child_id_subordinates: the owner's processes may run under those ids
// in a user namespace), in another. A running process under an id of the
// range ends nothing: a child's take skips that id and names the process.
// A daemon that is not the super-user gives its children no id (they run
// as it does): the range is not judged. The count of the lines (0 when the
// range may be used; a value that is no range has its own error line).
int child_id_faults(const strict_file& sf) {
    if (geteuid() != 0) return 0;
    const char* text = sf.conf ? conf_get_string(sf.conf, kSection, "child_id_range", CONF_NOT_EXIST_VAL)
                               : CONF_NOT_EXIST_VAL;
    const bool given = strcmp(text, CONF_NOT_EXIST_VAL) != 0;
    uint32_t first = OS_CHILD_ID_FIRST, last = OS_CHILD_ID_LAST;
    char why[256];
    if (given && os_child_id_parse(text, &first, &last, why, sizeof why) != 0) return 0;
    const std::string range = std::string(kSection) + ":child_id_range=[" + std::to_string(first) + "-" +
                              std::to_string(last) + "]" + (given ? "" : " (the default)");
    const int line = sf.line_of(kSection, "child_id_range");
    int bad = 0;
    std::vector<std::string> users;
    if (const int found = os_child_id_users(first, last, &users, kIdUsersShown); found != 0) {
        const std::string who = id_users_text(users, found);
        file_error(sf.path, line,
                   found < 0 ? range + " cannot be judged: " + who
                             : range + " holds ids in use: " + who +
                                   ": each qemu child runs under an id of this range that no account or group may "
                                   "have (choose a range that none uses)");
        ++bad;
    }
    std::vector<std::string> subs;
    if (const int found = os_child_id_subordinates(first, last, &subs, kIdUsersShown); found != 0) {
        const std::string who = id_users_text(subs, found);
        file_error(sf.path, line,
                   found < 0 ? range + " cannot be judged against the subordinate ids of user namespaces: " + who
                             : range + " meets subordinate ids of user namespaces: " + who +
                                   ": their owners may run processes under those ids in a user namespace, and so "
                                   "signal or trace a qemu child that has one (choose a range that no subordinate "
                                   "range of " + OS_CHILD_ID_SUBUID + " or " + OS_CHILD_ID_SUBGID + " meets)");
        ++bad;
    }
    return bad;
}

}  // namespace

void kxsd_conf_init(sd_conf* conf) {
    memset(static_cast<void*>(conf), 0, sizeof *conf);
    mutex_init(&conf->cred_lock);
    conf->version = "1.8.16.2";
    conf->kxp_server_port = 6688;
    conf->kxps_server_port = 6686;
    conf->read_timeout = 10000;
    conf->idle_session_timeout = 600000;
    conf->login_fail_count = 5;
    conf->login_fail_wait_m = 60;
    conf->max_unauth_per_ip = kUnauthPerIp;
    conf->max_unauth_clients = kUnauthClients;
    conf->max_session_handles = kSessionHandles;
    conf->max_user_handles = kUserHandles;
    conf->max_clients = SD_MAX_CLIENTS_AUTO;
    conf->max_user_sessions = kUserSessions;
    conf->max_user_threads = kUserThreads;
    conf->max_user_mem = kUserMem;
    conf->child_id_first = OS_CHILD_ID_FIRST;
    conf->child_id_last = OS_CHILD_ID_LAST;
    conf->ctx_check_ms = 5000;
    conf->ctx_keep_ms = 60000;
    conf->login_wait_ms = 60000;
    conf->first_frame_ms = 10000;
}

int32_t sd_conf_max_clients(const sd_conf* conf) {
    if (conf->max_clients != SD_MAX_CLIENTS_AUTO) return std::max(conf->max_clients, 0);
    uint64_t used = 0;
    uint64_t limit = 0;
    if (os_fd_usage(&used, &limit) != 0) limit = 0;
    return static_cast<int32_t>(sd_admit_fd_reserve(limit));
}

void kxsd_conf_free(sd_conf* conf) {
    if (conf->pwd) {
        libpwd_exit(conf->pwd);
        conf->pwd = nullptr;
    }
    free_secret(&conf->passwd);
    for (char** text : {&conf->conf_file, &conf->user_conf, &conf->kxp_server_addr, &conf->kxps_server_addr, &conf->kxps_crt_file,
                        &conf->kxps_key_file, &conf->vdev_conf_file, &conf->user, &conf->login_file,
                        &conf->lsblk_blacklist, &conf->raid_claim_dir}) {
        os_free(*text);
        *text = nullptr;
    }
    conf->main_rights = {};
}

int kxsd_load_conf(const char* path) {
    const int rc = kxsd_load_conf_into(&g_sd_conf, path);
    // The start's check refused a folder that cannot be used.
    if (auto err = std::make_unique<pl_err_t>(); raid_claim_set_dir(g_sd_conf.raid_claim_dir, err.get()) != 0)
        log_error("%s: raid_claim_dir: %s\n", text_or_empty(path), pl_err_msg(err.get()));
    return rc;
}

int kxsd_load_conf_into(sd_conf* conf, const char* path) {
    set_text(&conf->conf_file, path);
    // Read as the start's check judged it (kxsd_check_conf).
    const strict_file sf(path, false);
    if (!sf.conf) {
        log_debug("load [%s] error\n", text_or_empty(path));
        return -1;
    }
    return load_record(conf, path, sf.conf, &sf);
}

int kxsd_load_conf_text(sd_conf* conf, const char* path, const char* text) {
    set_text(&conf->conf_file, path);
    conf_t* f = text ? conf_load_str(text, CONF_TYPE_INI) : nullptr;
    if (!f) {
        log_debug("load [%s] error\n", text_or_empty(path));
        return -1;
    }
    const int rc = load_record(conf, path, f, nullptr);
    conf_free(f);
    return rc;
}

namespace {

int load_record(sd_conf* conf, const char* path, conf_t* f, const strict_file* sf) {
    conf->section = kSection;
    auto text = [&](const char* key, const char* def) { return conf_get_string(f, kSection, key, def); };
    auto integer = [&](const char* key, int def) { return conf_get_int(f, kSection, key, def); };
    auto port = [&](const char* section, const char* key) {
        return port_in(f, path, sf ? sf->line_of(section, key) : 0, section, key, 0);
    };
    conf->kxp_server_port = port(kSection, "kxp_server_port");
    set_text(&conf->kxp_server_addr, addresses_of(text("kxp_server_addr", "")).c_str());
    conf->kxps_server_port = port(kSection, "kxps_server_port");
    set_text(&conf->kxps_server_addr, addresses_of(text("kxps_server_addr", "")).c_str());
    set_text(&conf->kxps_crt_file, text("kxps_crt_file", "kxsd.crt"));
    set_text(&conf->kxps_key_file, text("kxps_key_file", "kxsd.key"));
    set_text(&conf->lsblk_blacklist, text("lsblk_blacklist", ""));
    set_text(&conf->vdev_conf_file, text("vdev_conf_file", ""));
    set_text(&conf->raid_claim_dir, text("raid_claim_dir", ""));
    conf->read_timeout = ms_of_seconds(integer("read_timeout", 10), false);
    note_floor(path, "read_timeout", integer("read_timeout", 10));
    conf->max_clients = integer("max_clients", SD_MAX_CLIENTS_AUTO);
    conf->max_unauth_per_ip = std::max(integer("max_unauth_per_ip", kUnauthPerIp), 0);
    conf->max_unauth_clients = std::max(integer("max_unauth_clients", kUnauthClients), 0);
    conf->max_session_handles = std::max(integer("max_session_handles", kSessionHandles), 0);
    conf->max_user_handles = std::max(integer("max_user_handles", kUserHandles), 0);
    conf->max_user_sessions = std::max(integer("max_user_sessions", kUserSessions), 0);
    conf->max_user_threads = std::max(integer("max_user_threads", kUserThreads), 0);
    conf->max_mem = size_of(text("max_mem", "0"), UINT64_MAX);
    // Unwritten, a user's bound is 1 GiB or the daemon's limit, the lower.
    const char* user_mem = text("max_user_mem", nullptr);
    conf->max_user_mem = user_mem ? size_of(user_mem, UINT64_MAX) : sd_mem_user_default(conf);
    conf->idle_session_timeout = ms_of_seconds(integer("idle_session_timeout", 600), true);
    note_floor(path, "idle_session_timeout", integer("idle_session_timeout", 600));
    set_text(&conf->user, text("user", ""));
    free_secret(&conf->passwd);
    conf->passwd = os_strdup(text("passwd", ""));
    conf->permit_root_login = static_cast<uint8_t>(flag_of(f, kSection, "permit_root_login", 1, 0));
    conf->readonly = flag_of(f, kSection, "readonly", 0, 1);
    conf->trace_file_access_enable = flag_of(f, kSection, "trace_file_access_enable");
    conf->upload_max_rate = static_cast<uint32_t>(size_of(text("upload_max_rate", "0"), UINT32_MAX));
    conf->download_max_rate = static_cast<uint32_t>(size_of(text("download_max_rate", "0"), UINT32_MAX));
    const char* ids = text("child_id_range", CONF_NOT_EXIST_VAL);
    char ids_why[256];
    if (strcmp(ids, CONF_NOT_EXIST_VAL) == 0 ||
        os_child_id_parse(ids, &conf->child_id_first, &conf->child_id_last, ids_why, sizeof ids_why) != 0) {
        conf->child_id_first = OS_CHILD_ID_FIRST;
        conf->child_id_last = OS_CHILD_ID_LAST;
    }
    const std::string user_conf = text("user_conf", "");
    set_text(&conf->user_conf, user_conf.empty() ? nullptr : shown_path(user_conf).c_str());
    set_text(&conf->login_file, conf_get_string_path(f, "login:login_file", ""));
    const char* cap = conf_get_string_path(f, "login:login_file_size", CONF_NOT_EXIST_VAL);
    // "off", as the log file's file_size says it, is no cap, as 0 is.
    conf->login_file_size = static_cast<int32_t>(strcmp(cap, CONF_NOT_EXIST_VAL) == 0 ? 0x200000
                                                 : strcasecmp(cap, "off") == 0      ? 0
                                                                                    : size_of(cap, INT32_MAX));
    conf->login_file_keep_old = static_cast<uint8_t>(flag_of(f, "login", "login_file_keep_old"));
    conf->login_fail_count = std::max(conf_get_int_path(f, "login:login_fail_count", 5), 0);
    conf->login_fail_wait_m = std::max(conf_get_int_path(f, "login:login_fail_wait_m", 60), 1);
    if (conf->login_fail_count == 0)
        log_warn("%s: login:login_fail_count=0: failed logins are not counted and no client is ever locked out\n",
                 path);
    g_app_opt.dbg_port = port("debug", "shell_server_port");
    set_text(&g_app_opt.dbg_addr, addresses_of(conf_get_string_path(f, "debug:shell_server_addr", "")).c_str());
    set_text(&g_app_opt.dbg_pipe_name, conf_get_string_path(f, "debug:debug_pipe_name", ""));
    g_app_opt.web_port = port("debug", "http_server_port");
    set_text(&g_app_opt.web_addr, addresses_of(conf_get_string_path(f, "debug:http_server_addr", "")).c_str());
    set_text(&g_app_opt.dump_dir, conf_get_string_path(f, "debug:panic_dump_dir", ""));

    if (!str_is_valid_name(conf->user))
        log2_at(LOG_CRIT, "User=[%s] is invalid, Cannot use [%s]\n", conf->user, STR_NAME_BAD_CHARS);
    if (!str_is_valid_name(conf->passwd))
        log2_at(LOG_CRIT, "passwd=[%s] is invalid, Cannot use [%s]\n", kHidden, STR_NAME_BAD_CHARS);
    if (*conf->passwd) warn_if_readable(path);
    // With the main user's credentials set, the debug shell's port asks
    // for its login: kxsd -e reaches the daemon only through a pipe then.
    const bool pipe_only = g_app_opt.dbg_port && !*text_or_empty(g_app_opt.dbg_pipe_name) && *conf->user &&
                           *conf->passwd;
    if (!conf->permit_root_login)
        log_warn("%s [%s]: permit_root_login=0: the main user %s is not admitted: its logins are refused at kxp, "
                 "kxps, the debug shell's port and the web console%s\n",
                 path, kSection, *conf->user ? ("[" + std::string(conf->user) + "]").c_str() : "without user and passwd",
                 pipe_only ? "; kxsd -e (the stop, the log rotation) is refused there too: set debug:debug_pipe_name, "
                             "a pipe that asks no login, for it"
                           : "");
    else if (*conf->user && !*conf->passwd)
        warn_no_password(path, kSection, conf->user);
    else if (!*conf->user && *conf->passwd)
        log_warn("%s [%s]: passwd is set but user is empty: the main user is the empty name with this password at "
                 "kxp and kxps, and the debug shell and the web console ask no login (loopback only, and there only "
                 "root or the daemon's own account); set user too (kxsd -s create_user_pwd=1 sets both)\n",
                 path, kSection);
    note_vdev_conf(path, conf->vdev_conf_file);
    note_dump_dir(path, g_app_opt.dump_dir);
    kxsd_load_user_conf(conf, conf->user_conf);
    return 0;
}

}  // namespace

int kxsd_load_user_conf(sd_conf* conf, const char* path) {
    libpwd_conf_t pc{};
    pc.user = text_or_empty(conf->user);
    pc.passwd = text_or_empty(conf->passwd);
    // A login log that cannot be opened is named with its reason (the start
    // ends on it); a check run judges it and makes nothing.
    conf->login_file_error[0] = 0;
    const bool login_log = conf->login_file && *conf->login_file &&
                           log_file_judge(conf->login_file, conf->login_file_error,
                                          sizeof conf->login_file_error) == 0;
    if (conf->login_file_error[0] && conf->pwd) log_error("login log %s\n", conf->login_file_error);
    pc.login_file = login_log && !conf->no_files ? conf->login_file : nullptr;
    pc.login_file_size = conf->login_file_size;
    pc.login_file_keep_old = conf->login_file_keep_old;
    pc.login_fail_count = conf->login_fail_count;
    pc.login_fail_wait_m = conf->login_fail_wait_m;
    pc.no_initial_user = conf->permit_root_login ? 0 : 1;
    // The configuration's owner can read every password: never locked out here.
    if (struct stat st; conf->conf_file && stat(conf->conf_file, &st) == 0)
        pc.admin_uid = static_cast<uint32_t>(st.st_uid);
    pc.keep_recoverable = 1;
    pc.free_user_data = free_rights;
    if (conf->pwd) libpwd_exit(conf->pwd);
    conf->pwd = libpwd_init(&pc);
    if (!conf->pwd) {
        log_error("libpwd_init failed\n");
        return -1;
    }
    if (conf->permit_root_login) {
        fill_main_rights(conf);
        libpwd_set_user_data(conf->pwd, pc.user, &conf->main_rights);
    }
    if (!path || !*path) return 0;
    char why[256] = "";
    // A main file that is its own rights file: its own sections are no users.
    const bool main_here = conf->conf_file && same_file(path, conf->conf_file);
    const strict_file sf(kxsd_conf_file_fault(path, why, sizeof why) == 0 ? path : nullptr, !main_here);
    conf_t* f = sf.conf;
    if (!f) {
        log_error("load user conf [%s] error: %s\n", path, why);
        return -1;
    }
    bool secrets = false;
    if (str_vector_t* users = conf_get_sections(f)) {
        for (uint32_t i = 0; i < users->count; ++i) {
            const char* user = users->items[i];
            if (main_here && own_section(user)) continue;
            // A user whose section is not as the rights file allows is left
            // out: it would be less confined than written (the daemon's start
            // has refused such a file already).
            if (reader_faults(sf, user) + user_faults(sf, user, conf->user, conf->conf_file) > 0) {
                log_error("%s: user [%s] not loaded\n", path, user);
                continue;
            }
            load_user(conf, f, user);
            note_folder_file_rules(sf, user);
            const bool no_passwd = !*conf_get_string(f, user, "passwd", "");
            secrets = secrets || !no_passwd;
            if (no_passwd && libpwd_user_exists(conf->pwd, user)) warn_no_password(path, user, user);
            const bool rules = *conf_get_string(f, user, "path_allow_rule", "") ||
                               *conf_get_string(f, user, "path_deny_rule", "");
            if (!libpwd_user_exists(conf->pwd, user)) continue;
            if (!rules)
                warn_no_rule(path, user, flag_of(f, user, "write_enable") && !conf->readonly);
            else if (flag_of(f, user, "shell_enable"))
                warn_shell_past_rules(path, user);
        }
        str_vector_free(users);
    }
    if (secrets) warn_if_readable(path);
    return 0;
}

int kxsd_conf_apply(sd_conf* conf) {
    kxsd_conf_cred_lock(conf);
    if (!conf->user) conf->user = os_strdup("");
    if (!conf->passwd) conf->passwd = os_strdup("");
    kxsd_conf_cred_unlock(conf);
    if (conf->vdev_conf_file && *conf->vdev_conf_file) vdev_init(conf->vdev_conf_file);
    if (conf->lsblk_blacklist && *conf->lsblk_blacklist) lsblk_set_filter(conf->lsblk_blacklist);
    os_child_id_set_range(conf->child_id_first, conf->child_id_last);
    return 0;
}

void kxsd_conf_cred_lock(sd_conf* conf) { mutex_lock(&conf->cred_lock); }
void kxsd_conf_cred_unlock(sd_conf* conf) { mutex_unlock(&conf->cred_lock); }

int kxsd_conf_readonly(const sd_conf* conf) { return __atomic_load_n(&conf->readonly, __ATOMIC_RELAXED) ? 1 : 0; }

char* kxsd_conf_dump() { return kxsd_conf_dump_of(&g_sd_conf); }

char* kxsd_conf_dump_of(sd_conf* conf) {
    std::string out;
    kxsd_conf_cred_lock(conf);
    // User names may come from a client (the first login's settings): shown
    // in their inert form (str_escape_ctl), as every name a client gave.
    const std::string user = quoted(conf->user);
    const bool has_pwd = conf->passwd && *conf->passwd;
    kxsd_conf_cred_unlock(conf);
    line(&out, "kxsd_conf_file=%s\n", quoted(conf->conf_file).c_str());
    line(&out, "kxsd_user_conf=%s\n", quoted(conf->user_conf).c_str());
    line(&out, "kxp_server_port=%d\n", conf->kxp_server_port);
    line(&out, "kxp_server_addr=%s\n", quoted(conf->kxp_server_addr).c_str());
    line(&out, "kxps_server_port=%d\n", conf->kxps_server_port);
    line(&out, "kxps_server_addr=%s\n", quoted(conf->kxps_server_addr).c_str());
    line(&out, "kxps_key_file=%s\n", quoted(conf->kxps_key_file).c_str());
    line(&out, "kxps_crt_file=%s\n", quoted(conf->kxps_crt_file).c_str());
    line(&out, "kxsd_login_user=%s\n", user.c_str());
    line(&out, "kxsd_login_passwd=%s\n", has_pwd ? kHidden : "");
    line(&out, "kxsd_permit_root_login=%d\n", conf->permit_root_login);
    line(&out, "kxsd_login_file=%s\n", quoted(conf->login_file).c_str());
    line(&out, "kxsd_login_file_size=%d\n", conf->login_file_size);
    line(&out, "kxsd_login_file_keep_old=%d\n", conf->login_file_keep_old ? 1 : 0);
    line(&out, "kxsd_login_fail_count=%d\n", conf->login_fail_count);
    line(&out, "kxsd_login_fail_wait_m=%d\n", conf->login_fail_wait_m);
    line(&out, "kxsd_file_readonly=%d\n", kxsd_conf_readonly(conf));
    line(&out, "kxsd_read_timeout=%d\n", seconds_of(conf->read_timeout));
    line(&out, "kxsd_max_clients=%d\n", sd_conf_max_clients(conf));
    line(&out, "kxsd_max_unauth_per_ip=%d\n", conf->max_unauth_per_ip);
    line(&out, "kxsd_max_unauth_clients=%d\n", conf->max_unauth_clients);
    line(&out, "kxsd_max_session_handles=%d\n", conf->max_session_handles);
    line(&out, "kxsd_max_user_handles=%d\n", conf->max_user_handles);
    line(&out, "kxsd_max_user_sessions=%d\n", conf->max_user_sessions);
    line(&out, "kxsd_max_user_threads=%d\n", conf->max_user_threads);
    line(&out, "kxsd_max_user_mem=%llu\n", static_cast<unsigned long long>(conf->max_user_mem));
    {
        char source[320] = "";
        const uint64_t limit = sd_mem_limit_of(conf, source, sizeof source);
        line(&out, "kxsd_max_mem=%llu (%s)\n", static_cast<unsigned long long>(limit), source);
    }
    line(&out, "child_id_range=%u-%u\n", conf->child_id_first, conf->child_id_last);
    line(&out, "idle_session_timeout=%d\n", seconds_of(conf->idle_session_timeout));
    line(&out, "upload_max_rate=%u\n", conf->upload_max_rate);
    line(&out, "download_max_rate=%u\n", conf->download_max_rate);
    line(&out, "kxsd_lsblk_blacklist=%s\n", quoted(conf->lsblk_blacklist).c_str());
    line(&out, "vdev_conf_file=%s\n", quoted(conf->vdev_conf_file).c_str());
    line(&out, "kxsd_raid_claim_dir=%s\n",
         quoted(conf->raid_claim_dir && *conf->raid_claim_dir ? conf->raid_claim_dir : RAID_CLAIM_DIR).c_str());
    line(&out, "trace_file_access=%d\n", conf->trace_file_access_enable);
    line(&out, "http_server_port=%d\n", g_app_opt.web_port);
    line(&out, "http_server_addr=%s\n", quoted(g_app_opt.web_addr).c_str());
    line(&out, "debug_server_port=%d\n", g_app_opt.dbg_port);
    line(&out, "debug_server_addr=%s\n", quoted(g_app_opt.dbg_addr).c_str());
    line(&out, "panic_dump_dir=%s\n", quoted(g_app_opt.dump_dir).c_str());
    if (conf->no_files) {
        out += log_lines_as_started(conf);
    } else if (char* log = log2_get_info_str(nullptr)) {
        out += escaped_lines(log);
        os_free(log);
        line(&out, "log_file_keep_old=%d\n", log2_get_file_keep_old(nullptr));
        line(&out, "log_file_mode=%s\n", log2_get_file_mode(nullptr));
    }
    std::vector<user_row> users;
    if (conf->pwd) libpwd_walk_users(conf->pwd, collect_user, &users);
    std::sort(users.begin(), users.end(), [](const user_row& a, const user_row& b) { return a.name < b.name; });
    for (const user_row& u : users) {
        const sd_rights* r = u.rights;
        if (!r || r->keep) continue;
        const std::string name = str_escape_ctl_str(u.name.c_str());
        line(&out, "[%s]\n", name.c_str());
        line(&out, "lsblk_enable=[%d]\nwrite_enable=[%d]\nshell_enable=[%d]\n", r->lsblk_enable, r->write_enable,
             r->shell_enable);
        line(&out, "upload_max_rate=[%u]\ndownload_max_rate=[%u]\n", r->upload_max_rate, r->download_max_rate);
        line(&out, "trace_file_access_enable=[%d]\npath_rule_debug_enable=[%d]\n", r->trace_file_access_enable,
             r->path_rule_debug_enable);
        if (char* rules = rule_set_dump(r->rules, name.c_str())) {
            out += escaped_lines(rules);
            os_free(rules);
        }
        out += "\n";
    }
    return os_strdup(out.c_str());
}

int srv_conf_get(sd_ctx* ctx, char* out, int32_t* size) {
    sd_conf* conf = ctx->conf ? ctx->conf : &g_sd_conf;
    kxsd_conf_cred_lock(conf);
    const int add = allow_add_user(conf) ? 1 : 0;
    kxsd_conf_cred_unlock(conf);
    char text[64];
    const int n = snprintf(text, sizeof text, "allow_add_user=%d\nallow_set_readonly=%d", add,
                           kxsd_conf_readonly(conf) ? 0 : 1);
    log2_at(log_level_by_ret(conf->trace_file_access_enable, 0, LOG_DBG, LOG_VERB), "[%s]", text);
    if (!out || n + 1 > *size) {
        PL_ERR_SET(&ctx->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        *size = 0;
        return -1;
    }
    memcpy(out, text, static_cast<size_t>(n) + 1);
    *size = n + 1;
    return 0;
}

int sd_conf_set(sd_ctx* ctx, const char* key, const char* text, char* errtext) {
    sd_conf* conf = ctx->conf ? ctx->conf : &g_sd_conf;
    if (!conf->pwd || ctx->rights != &conf->main_rights)
        return refuse(errtext, VERR_PERMISSION_DENIED,
                      "Permission denied (blocked by config): only the main user (user of [kxsd]) changes these "
                      "settings");
    if (const std::string unknown = unknown_settings(text); !unknown.empty())
        return refuse(errtext, VERR_INVALID_PARAMETER, "unknown setting [%s]: the settings are user, passwd and readonly",
                      unknown.c_str());
    const bool ro_asked = has_setting(text, "readonly");
    const std::string ro_value = setting(text, "readonly");
    if (ro_asked && ro_value != "0" && ro_value != "1")
        return refuse(errtext, VERR_INVALID_PARAMETER, "readonly=[%s]: 0 or 1", ro_value.c_str());
    if (ro_asked && ro_value == "0" && kxsd_conf_readonly(conf))
        return refuse(errtext, VERR_PERMISSION_DENIED,
                      "the server is read-only (allow_set_readonly=0): set readonly=0 in kxsd.ini and restart kxsd");
    const bool cred_asked = has_setting(text, "user") || has_setting(text, "passwd");
    if (cred_asked) {
        kxsd_conf_cred_lock(conf);
        const int cred = set_credentials(conf, key, text, errtext);
        kxsd_conf_cred_unlock(conf);
        if (cred < 0) return cred;
        str_wipe(ctx->login_key);  // the answer has served its one purpose
        kxsd_conf_cred_lock(conf);
        const std::string now_user = text_or_empty(conf->user);
        kxsd_conf_cred_unlock(conf);
        log_notice("user [%s] from [%s] set the main user's credentials: user [%s] (login settings request)\n",
                   ctx->user, ctx->ip, now_user.c_str());
        if (conf->cred_changed_proc) conf->cred_changed_proc(conf);
    }
    if (ro_value == "1") {
        // Read-only mode protects: it holds at once, also when the file
        // cannot keep it.
        int32_t expected = 0;
        if (__atomic_compare_exchange_n(&conf->readonly, &expected, 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            log_notice("user [%s] from [%s] switched the server to read-only mode (login settings request)\n",
                       ctx->user, ctx->ip);
            std::string why;
            if (const int r = save_settings(conf, {{kSection, "readonly", "1"}}, &why); r != 0)
                return refuse(errtext, r, "%sread-only mode is on until kxsd stops: kxsd.ini cannot be saved (%s)",
                              cred_asked ? "the login is set; " : "", why.c_str());
        }
    }
    return 0;
}

int srv_conf_set(sd_ctx* ctx, const char* text, int32_t* size) {
    char errtext[LIBPWD_ERRTEXT_SIZE] = "";
    const int ret = sd_conf_set(ctx, ctx->login_key, text, errtext);
    const sd_conf* conf = ctx->conf ? ctx->conf : &g_sd_conf;
    log2_at(log_level_by_ret(conf->trace_file_access_enable, ret != 0, LOG_DBG, LOG_VERB), "[%s] [%s] ret=%d\n",
            setting_keys(text).c_str(), errtext, ret);
    if (ret == 0) return 0;
    PL_ERR_SET(&ctx->err, ret, "%s", errtext);
    *size = 0;
    return -1;
}

int32_t kxsd_conf_timeout_ms(uint64_t seconds) {
    return ms_of_seconds(static_cast<int>(std::min<uint64_t>(seconds, INT32_MAX)), false);
}

int kxsd_load_remote_conf(sd_conf* conf, const char* path) {
    // The keys -e reads.
    static constexpr struct {
        const char* section;
        const char* name;
    } kNeeded[] = {{kSection, "user"}, {kSection, "passwd"}, {"debug", "shell_server_port"}, {"debug", "debug_pipe_name"}};
    set_text(&conf->conf_file, path);
    // Read only to say why a login at the debug shell's port was refused:
    // a value that is no switch is taken as the default, blamed for nothing
    // and stopping nothing.
    conf->permit_root_login = 1;
    const strict_file sf(path, false);
    if (!sf.conf) return 0;  // the defaults reach the daemon, if any
    auto needed = [](const std::string& section, const std::string& key) {
        return std::any_of(std::begin(kNeeded), std::end(kNeeded),
                           [&](const auto& n) { return section == n.section && key == n.name; });
    };
    int bad = 0;
    // The lines of [kxsd] and [debug] that name no key (a section header, a
    // comment) may hide one of them: refused with the keys' own lines.
    for (const strict_file::refused_line& r : sf.faults) {
        const bool read_here = r.section.empty() || r.section == kSection || r.section == "debug";
        if (!read_here || (!r.key.empty() && !needed(r.section, r.key))) continue;
        const std::string where = r.key.empty() ? "[" + r.section + "]" : r.section + ":" + r.key;
        file_error(sf.path, r.line, where + " " + r.why);
        ++bad;
    }
    for (const auto& n : kNeeded) {
        const int line = sf.line_of(n.section, n.name);
        if (line == 0) continue;
        const conf_section_keys* own = std::find_if(std::begin(kOwnSections), std::end(kOwnSections),
                                                    [&](const conf_section_keys& o) { return strcmp(o.name, n.section) == 0; });
        const conf_key* row = &*std::find_if(own->keys.begin(), own->keys.end(),
                                             [&](const conf_key& k) { return strcmp(k.name, n.name) == 0; });
        const char* value = conf_get_string(sf.conf, n.section, n.name, "");
        if (const std::string why = value_fault(*row, value, sf.is_quoted(n.section, n.name)); !why.empty()) {
            const std::string shown = row->kind == key_kind::secret ? "" : "=[" + std::string(value) + "]";
            file_error(sf.path, line, std::string(n.section) + ":" + n.name + shown + " " + why);
            ++bad;
        }
    }
    conf->section = kSection;
    set_text(&conf->user, conf_get_string(sf.conf, kSection, "user", ""));
    free_secret(&conf->passwd);
    conf->passwd = os_strdup(conf_get_string(sf.conf, kSection, "passwd", ""));
    conf->permit_root_login = static_cast<uint8_t>(flag_of(sf.conf, kSection, "permit_root_login", 1, 1));
    g_app_opt.dbg_port = port_of(sf, "debug", "shell_server_port", 0);
    set_text(&g_app_opt.dbg_pipe_name, conf_get_string_path(sf.conf, "debug:debug_pipe_name", ""));
    return bad;
}

int kxsd_conf_addr_faults(const sd_conf* conf) {
    struct door {
        const char* section;
        const char* key;
        int port;
        const char* addrs;
        const char* empty;  // what an empty list binds
    } const doors[] = {
        {kSection, "kxp_server_addr", conf->kxp_server_port, conf->kxp_server_addr, "every address"},
        {kSection, "kxps_server_addr", conf->kxps_server_port, conf->kxps_server_addr, "every address"},
        {"debug", "shell_server_addr", g_app_opt.dbg_port, g_app_opt.dbg_addr, "127.0.0.1"},
        {"debug", "http_server_addr", g_app_opt.web_port, g_app_opt.web_addr, "127.0.0.1"},
    };
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) != 0) {
        log_warn("getifaddrs failed: %s: the listeners' addresses are not judged\n", strerror(errno));
        return 0;
    }
    const strict_file sf(conf->conf_file, false);
    const std::string file = text_or_empty(conf->conf_file);
    int bad = 0;
    for (const door& d : doors) {
        if (!d.port || !d.addrs || !*d.addrs) continue;
        for (const std::string& item : address_items(d.addrs)) {
            if (host_address(item, ifs)) continue;
            file_error(file, sf.line_of(d.section, d.key),
                       std::string(d.section) + ":" + d.key + "=[" + d.addrs + "] holds [" + item +
                           "], which is no address of this host: its listener cannot bind it (write an address an "
                           "interface of this host holds, or leave the key empty for " + d.empty + ")");
            ++bad;
        }
    }
    freeifaddrs(ifs);
    return bad;
}

int kxsd_port_text(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    const size_t digits = strspn(text, "0123456789");
    long value = 0;
    for (size_t i = 0; i < digits && value <= 65535; ++i) value = value * 10 + (text[i] - '0');
    const char* rest = text + digits;
    while (*rest == ' ' || *rest == '\t') ++rest;
    return digits > 0 && *rest == '\0' && value <= 65535 ? 1 : 0;
}

namespace {

// The memory settings against what the system sets (sd_mem_judge): a
// fault is an error line, a doubt a warning.
int mem_faults(const strict_file& sf) {
    sd_conf conf{};
    const char* user_mem = nullptr;
    if (sf.conf) {
        conf.max_mem = size_of(conf_get_string(sf.conf, kSection, "max_mem", "0"), UINT64_MAX);
        user_mem = conf_get_string(sf.conf, kSection, "max_user_mem", nullptr);
    }
    conf.max_user_mem = user_mem ? size_of(user_mem, UINT64_MAX) : sd_mem_user_default(&conf);
    char why[1024];
    char warn[1024];
    if (sd_mem_judge(&conf, why, warn, sizeof why)) {
        const char* key = strncmp(why, "max_user_mem", 12) == 0 ? "max_user_mem" : "max_mem";
        file_error(sf.path, sf.line_of(kSection, key), std::string(kSection) + ":" + why);
        return 1;
    }
    if (warn[0]) {
        const int line = sf.line_of(kSection, "max_user_mem");
        log_warn("%s: %s:%s%s\n", sf.path.c_str(), kSection, warn,
                 line > 0 ? (" (line " + std::to_string(line) + ")").c_str() : "");
    }
    return 0;
}

}  // namespace

int kxsd_check_conf(const char* path) {
    const strict_file sf(path, false);
    conf_t* f = sf.conf;
    // The loader says why the file does not load; the defaults are judged.
    if (!f) return child_id_faults(sf) + mem_faults(sf);

    // Every line of the file must mean what it says: a line the plain
    // reader joins, drops or merges can move a setting out of its section.
    int bad = reader_faults(sf, nullptr);
    check_sectionless(sf, &bad);
    // The rights file may be this file: its other sections are then users.
    const std::string rights = conf_get_string(f, kSection, "user_conf", "");
    const std::string main_user = conf_get_string(f, kSection, "user", "");
    const bool users_here = !rights.empty() && same_file(rights.c_str(), path);
    if (str_vector_t* sections = conf_get_sections(f)) {
        for (uint32_t i = 0; i < sections->count; ++i) {
            const char* name = sections->items[i];
            const auto own = std::find_if(std::begin(kOwnSections), std::end(kOwnSections),
                                          [&](const conf_section_keys& s) { return strcmp(s.name, name) == 0; });
            if (own != std::end(kOwnSections))
                check_section(sf, name, own->keys, false, &bad);
            else if (users_here)
                bad += user_faults(sf, name, main_user.c_str(), path);
            else
                bad += unknown_section(sf, name);
        }
        str_vector_free(sections);
    }
    if (!rights.empty() && !users_here) check_rights(path, main_user.c_str(), rights.c_str(), &bad);
    return bad + child_id_faults(sf) + mem_faults(sf);
}

int kxsd_check_user_conf(const char* main_file, const char* main_user, const char* path) {
    int bad = 0;
    check_rights(text_or_empty(main_file), text_or_empty(main_user), text_or_empty(path), &bad);
    return bad;
}

int kxsd_conf_file_fault(const char* path, char* why, size_t size) {
    struct stat st;
    int eno = 0;
    if (!path || !*path) eno = ENOENT;
    else if (stat(path, &st) != 0) eno = errno;
    else if (S_ISDIR(st.st_mode)) eno = EISDIR;
    if (eno != 0) {
        snprintf(why, size, "%s", strerror(eno));
        return -1;
    }
    // What another account could write would decide who logs in and what
    // each user may do: such a file, or one in a folder another account
    // could change, is refused (the daemon's own files are judged so too).
    if (auto err = std::make_unique<pl_err_t>(); os_own_conf_judge(path, err.get()) != 0) {
        snprintf(why, size, "%s", pl_err_msg(err.get()));
        return -1;
    }
    if (const int fd = open(path, O_RDONLY | O_CLOEXEC); fd < 0) {
        snprintf(why, size, "%s", strerror(errno));
        return -1;
    } else {
        close(fd);
    }
    conf_t* f = conf_load(path);
    if (!f) {
        // A line the plain read cannot take (one too long) is left to the
        // check, which names it with its line and key.
        const conf_line_proc_t none = [](void*, int, const char*, const char*, const char*) {};
        f = conf_load_strict(path, none, nullptr);
    }
    if (!f) {
        snprintf(why, size, "cannot be read as INI (the name ends in .ini, .kxi, .inf or .cfg)");
        return -1;
    }
    conf_free(f);
    if (size) why[0] = '\0';
    return 0;
}
