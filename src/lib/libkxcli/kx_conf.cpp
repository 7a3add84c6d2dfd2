// The client's configuration files and saved sessions.
#define LOG_TAG "kxcli"

#include "libkxcli/kx_conf.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "libconf/conf.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/os/posix/os_own_file.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/url_query.h"
#include "liblog/liblog.h"

namespace {

constexpr size_t kPathSize = 4096;
constexpr size_t kNameMax = 255;  // bytes of one path component
constexpr const char* kMarkEnd = ".owner";  // a user directory's mark: "." + its name + this
constexpr const char* kClientIni = "kx_client.ini";
constexpr const char* kProxyIni = "kx_proxy.ini";
constexpr const char* kConf = "conf";
constexpr const char* kCacheDir = "cache_dir";
constexpr const char* kEnvConfDir = "KX_ENV_CONF_DIR";
constexpr const char* kEnvProxyFile = "KX_PROXY_FILE";
constexpr const char* kEnvCache = "KX_CACHE";
// The user settings of the graphical client.
constexpr const char* kGuiSettings = "kx_gui_user.ini";
constexpr const char* kDefPorts[] = {"KXP_DEF_PORT", "KXPS_DEF_PORT"};

// The configuration files (empty until a directory is chosen).
char g_client_ini[kPathSize];
char g_proxy_ini[kPathSize];

struct timeout_row {
    const char* name;
    int def;
};
constexpr timeout_row kTimeouts[] = {{"connect_timeout", 6}, {"read_timeout", 15}, {"write_timeout", 8}};

// A loaded INI, freed at the end of the scope.
struct ini {
    conf_t* c = nullptr;
    ini() = default;
    explicit ini(conf_t* conf) : c(conf) {}
    ini(const ini&) = delete;
    ini& operator=(const ini&) = delete;
    ~ini() {
        if (c) conf_free(c);
    }
    explicit operator bool() const { return c != nullptr; }
};

std::string join(const char* dir, const char* name) {
    std::string out = dir;
    if (!out.empty() && out.back() != '/') out += '/';
    return out + name;
}

void set_path(char* dst, const std::string& path) {
    if (str_safecopy(dst, kPathSize, path.c_str()) != 0) dst[0] = '\0';
}

bool is_regular(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool missing_or_empty(const char* path) {
    struct stat st;
    return stat(path, &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0);
}

// ---- the client INI as last read

// What a missing or empty client INI stands for: this machine as the
// session "localhost". Nothing writes it for that (the file is made only
// when a client program saves a setting or a session).
constexpr const char* kDefaultClientIni = "[session/localhost]\nprot=loc\n";

// A file's content as far as stat tells: rewritten in place or replaced (a
// save renames a new file over it), a file differs in one of these.
struct file_id {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const file_id& o) const {
        const auto same = [](const timespec& a, const timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) &&
               same(ctime, o.ctime);
    }
};

// A change right after a read may leave the file's timestamps as the read
// saw them: file systems keep them to a clock tick (a few ms), some to the
// second or two. A read that close to the file's last change is used once,
// and the file is read again at its next use.
constexpr int64_t kSettleNs = 100'000'000;
constexpr int64_t kSettleSecondsNs = 2'100'000'000;  // timestamps without nanoseconds

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Whether a read at now can be trusted until the file's identity changes.
bool settled(const file_id& id, const timespec& now) {
    if (!id.exists) return true;
    const int64_t margin = id.mtime.tv_nsec == 0 && id.ctime.tv_nsec == 0 ? kSettleSecondsNs : kSettleNs;
    return ns_of(now) - std::max(ns_of(id.mtime), ns_of(id.ctime)) >= margin;
}

// The client INI as last read: every device open adds the time-outs it
// sets, so the file is read once and again only when it changed, not at
// every open.
struct client_cache {
    std::mutex mu;
    char path[kPathSize] = "";      // the file read (the folder may be chosen again)
    file_id id;                     // the file as it was when read
    std::shared_ptr<conf_t> conf;   // what it held; none when it could not be read
    bool valid = false;             // path, id and conf belong together
    bool settled = false;           // read well after the file's last change
};

client_cache g_cache;

file_id id_of(const char* path) {
    file_id id;
    struct stat st;
    if (stat(path, &st) != 0) return id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}

// Reads the client INI (the default text for a missing or empty file). NULL
// when it does not load, with errno ENOMEM when memory ran out.
std::shared_ptr<conf_t> read_client(const char* path, const file_id& id) {
    conf_t* c = !id.exists || id.size == 0 ? conf_load_str(kDefaultClientIni, CONF_TYPE_INI) : conf_load(path);
    if (!c) return nullptr;
    try {
        return std::shared_ptr<conf_t>(c, conf_free);
    } catch (const std::bad_alloc&) {  // the handle was freed
        errno = ENOMEM;
        return nullptr;
    }
}

// The client INI as last read, read again first when the file changed
// since (or the last read was too close to its change to tell). A missing
// or empty file reads as kDefaultClientIni. NULL when no folder is chosen
// or the file does not load (errno ENOMEM when memory ran out: not kept, so
// the next use reads it again). Throws nothing.
std::shared_ptr<conf_t> client_conf() {
    errno = 0;
    if (!g_client_ini[0]) return nullptr;
    const file_id id = id_of(g_client_ini);
    std::lock_guard<std::mutex> g(g_cache.mu);
    if (g_cache.valid && g_cache.settled && g_cache.id == id && strcmp(g_cache.path, g_client_ini) == 0)
        return g_cache.conf;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::shared_ptr<conf_t> c = read_client(g_client_ini, id);
    if (!c && errno == ENOMEM) return nullptr;
    g_cache.conf = c;
    g_cache.id = id;
    str_safecopy_trunc(g_cache.path, sizeof g_cache.path, g_client_ini);
    g_cache.valid = true;
    g_cache.settled = settled(id, now);
    return c;
}

// After a write of the library's own: the next use reads the file again.
void client_changed() {
    std::lock_guard<std::mutex> g(g_cache.mu);
    g_cache.valid = false;
}

// The client INI to change, created first when missing: a new file is
// private to its owner, as it may come to hold passwords. A missing or
// empty file starts as kDefaultClientIni.
conf_t* load_create_client() {
    if (!g_client_ini[0]) return nullptr;
    const bool fresh = missing_or_empty(g_client_ini);
    const int fd = open(g_client_ini, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) close(fd);
    conf_t* c = conf_create_load(g_client_ini);
    if (!c) log_debug("conf_create_load [%s] fail\n", g_client_ini);
    if (c && fresh && conf_set_string(c, "session/localhost", "prot", "loc") != 0) {
        conf_free(c);
        return nullptr;
    }
    return c;
}

// Saves the client INI; one that is to hold a password is made private to
// its owner first (the save keeps the file's mode), or not saved at all.
int save_client(conf_t* c, bool secret) {
    if (secret && chmod(g_client_ini, 0600) != 0) {
        log_error("chmod 0600 [%s] failed: %s\n", g_client_ini, strerror(errno));
        return -1;
    }
    const int r = conf_save(c);
    client_changed();
    if (r != 0) {
        log_error("conf_save [%s] failed\n", g_client_ini);
        return -1;
    }
    return 0;
}

std::string section_of(const char* name) { return std::string("session/") + name; }

void copy_field(char* dst, size_t size, const char* src) { str_safecopy_trunc(dst, size, src ? src : ""); }

bool try_dir(const char* dir) {
    if (!dir || !*dir) return false;
    if (!is_regular(join(dir, kClientIni).c_str())) return false;
    kx_set_conf_env(dir);
    return true;
}

// ---- URLs of sessions

// A user or password that a URL carries as it stands: the parser ends the
// authority at "/", "?" or "#", the normaliser turns backslashes into "/".
bool login_text_ok(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7f || *p == '/' || *p == '?' || *p == '#' || *p == '\\') return false;
    return true;
}

// A host that a URL carries as it stands: the parser also ends a host at
// "&" and a blank, and "@" or brackets would move or end it.
bool host_ok(const char* host) {
    if (!login_text_ok(host)) return false;
    return strpbrk(host, "@[]& ") == nullptr;
}

bool is_default_port(const char* port) {
    if (!*port) return true;
    for (const char* d : kDefPorts)
        if (strcmp(port, d) == 0) return true;
    return false;
}

bool port_ok(const char* port) {
    if (is_default_port(port)) return true;
    const size_t n = strlen(port);
    return n > 0 && n <= 5 && strspn(port, "0123456789") == n && atoi(port) <= 65535;
}

// The URL of a record into out (PL_URL_MAX bytes). 0 or -1; *why names the
// field a URL cannot carry.
int info_url(const kx_conf_client_info_t* info, char* out, const char** why) {
    out[0] = '\0';
    *why = "";
    std::string url;
    switch (info->prot) {
    case KX_CONF_PROT_LOC: url = "loc://"; break;
    case KX_CONF_PROT_NET: url = std::string("net://") + info->name; break;
    case KX_CONF_PROT_KXP: {
        if (strchr(info->user, ':') || !login_text_ok(info->user)) *why = "user";
        else if (!login_text_ok(info->pwd)) *why = "pwd";
        else if (!host_ok(info->host)) *why = "ip";
        else if (!port_ok(info->port)) *why = "port";
        if (**why) return -1;
        url = info->use_ssl ? "kxps://" : "kxp://";
        if (info->user[0]) {
            url += info->user;
            if (info->pwd[0]) (url += ':') += info->pwd;
            url += '@';
        }
        std::string host = info->host;
        for (char& ch : host)
            if (ch == '_') ch = ':';
        url += host.find(':') != std::string::npos ? "[" + host + "]" : host;
        if (!is_default_port(info->port)) (url += ':') += info->port;
        break;
    }
    default: return 0;
    }
    if (url.size() >= PL_URL_MAX) return -1;
    memcpy(out, url.c_str(), url.size() + 1);
    explicit_bzero(url.data(), url.size());
    if (info->prot == KX_CONF_PROT_KXP) {
        if (info->proxy[0] && url_set_query_esc(out, "proxy", info->proxy) != 0) return -1;
        if (info->cert_sha256[0] && url_set_query_esc(out, "cert_sha256", info->cert_sha256) != 0) return -1;
    }
    return 0;
}

void wipe_info(kx_conf_client_info_t* info) { explicit_bzero(info, sizeof *info); }

}  // namespace

// ---- the directory ---------------------------------------------------------------------

int kx_conf_init() {
    if (g_client_ini[0]) return 0;
    // A folder named by the environment is the settings folder whatever it
    // holds (its known-servers file, its proxies), made private with its
    // missing parents when missing: settings meant for it are never looked
    // for elsewhere.
    const char* env = os_getenv(kEnvConfDir);
    if (env && *env) {
        pl_err_t err{};
        struct stat st{};
        const bool was = lstat(env, &st) == 0;
        const int fd = os_own_dir_open(env, 0700, &err);
        if (fd >= 0) close(fd);
        if (fd >= 0 && !was) log_info("client settings folder [%s] made\n", env);
        if (fd < 0) log_warn("client settings folder [%s] cannot be used: %s\n", env, pl_err_msg(&err));
        kx_set_conf_env(env);
        return 0;
    }
    char dir[kPathSize];
    if (getcwd(dir, sizeof dir) && try_dir(dir)) return 0;
    if (os_exe_get_dir(dir, sizeof dir) != 0) return 0;
    if (!try_dir(dir)) kx_set_conf_env(dir);
    return 0;
}

int kx_conf_get_dir(char* buf, size_t size) {
    if (!buf || size == 0) return -1;
    buf[0] = '\0';
    if (!g_client_ini[0]) kx_conf_init();
    std::string dir = g_client_ini;
    if (dir.size() < strlen(kClientIni)) return -1;  // none could be chosen
    dir.erase(dir.size() - strlen(kClientIni));      // the path ends in the name (join)
    if (dir.empty()) dir = ".";
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (str_safecopy(buf, size, dir.c_str()) == 0) return 0;
    buf[0] = '\0';
    return -1;
}

int kx_set_conf_env(const char* dir) {
    if (!dir) return 0;
    set_path(g_client_ini, join(dir, kClientIni));
    set_path(g_proxy_ini, join(dir, kProxyIni));
    os_setenv(kEnvProxyFile, g_proxy_ini, 1);
    char cache[kPathSize];
    kx_conf_get_str(kCacheDir, cache, sizeof cache);
    if (cache[0]) os_setenv(kEnvCache, cache, 1);
    log_verb("conf_session_file=[%s]\n", g_client_ini);
    log_verb("conf_proxy_file=[%s]\n", g_proxy_ini);
    log_verb("conf_wcache_dir=[%s]\n", cache);
    return 0;
}

int kx_conf_set_path(const char* dir) {
    const char* env = os_getenv(kEnvConfDir);
    if (env && *env) {
        log_debug("use env_conf_dir=[%s]\n", env);
        dir = env;
    }
    if (!dir) return -1;
    log_debug("path=[%s] epath=[%s]\n", dir, env ? env : "");
    // A directory of the graphical client keeps its own session file.
    if (!is_regular(join(dir, kGuiSettings).c_str())) set_path(g_client_ini, join(dir, kClientIni));
    set_path(g_proxy_ini, join(dir, kProxyIni));
    os_setenv(kEnvProxyFile, g_proxy_ini, 1);
    char cache[kPathSize];
    kx_conf_get_str(kCacheDir, cache, sizeof cache);
    os_setenv(kEnvCache, cache, 1);
    log_debug("conf_client=[%s] conf_proxy=[%s]\n", g_client_ini, g_proxy_ini);
    return 0;
}

// ---- settings --------------------------------------------------------------------------

int kx_conf_get_int(const char* name) {
    for (const timeout_row& t : kTimeouts) {
        if (!name || strcmp(name, t.name) != 0) continue;
        const std::shared_ptr<conf_t> c = client_conf();
        return c ? conf_get_int(c.get(), kConf, t.name, t.def) : t.def;
    }
    return 0;
}

int kx_conf_get_str(const char* name, char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    if (!name) return 0;
    const char* env = strcmp(name, kCacheDir) == 0 ? os_getenv(kEnvCache) : nullptr;
    if (env && *env) {
        str_safecopy(buf, size, env);
    } else if (const std::shared_ptr<conf_t> c = client_conf()) {
        str_safecopy(buf, size, conf_get_string(c.get(), kConf, name, ""));
    }
    path_normalize(buf);
    return 0;
}

int kx_conf_set_int(const char* name, int value) { return kx_conf_set_str(name, std::to_string(value).c_str()); }

int kx_conf_set_str(const char* name, const char* value) {
    if (!name || !value) return -1;
    ini c(load_create_client());
    if (!c) return -1;
    if (conf_set_string(c.c, kConf, name, value) != 0 || save_client(c.c, false) != 0) return -1;
    if (strcmp(name, kCacheDir) == 0) os_setenv(kEnvCache, value, 1);
    return 0;
}

int kx_conf_get_cache_dir(char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    const char* env = os_getenv(kEnvCache);
    if (env && *env) {
        str_safecopy(buf, size, env);
        return 0;
    }
    char dir[kPathSize];
    if (os_exe_get_dir(dir, sizeof dir) != 0) return 0;
    str_safecopy(buf, size, join(dir, "var/cache/").c_str());
    return 0;
}

int kx_conf_get_user_cache_dir(const char* user, char* buf, size_t size) {
    if (!buf || size == 0) return -1;
    buf[0] = '\0';
    std::string name;
    for (const char* p = user ? user : ""; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (alnum || c == '_' || c == '-' || (c == '.' && p != user)) {
            name += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            name += hex;
        }
    }
    if (name.empty()) name = "%";
    if (name.size() + 1 + strlen(kMarkEnd) > kNameMax) return -1;
    char dir[kPathSize];
    kx_conf_get_cache_dir(dir, sizeof dir);
    if (str_safecopy(buf, size, join(dir, name.c_str()).c_str()) == 0) return 0;
    buf[0] = '\0';
    return -1;
}

int kx_conf_user_cache_mark(const char* dir, char* buf, size_t size) {
    if (!buf || size == 0) return -1;
    buf[0] = '\0';
    std::string path = dir ? dir : "";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return -1;
    path.insert(slash + 1, ".");
    path += kMarkEnd;
    if (str_safecopy(buf, size, path.c_str()) == 0) return 0;
    buf[0] = '\0';
    return -1;
}

int kx_conf_user_cache_marked(const char* dir, pl_err_t* errp) {
    char mark[kPathSize];
    if (kx_conf_user_cache_mark(dir, mark, sizeof mark) != 0) {
        PL_ERR_SET(errp, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
        errno = ENAMETOOLONG;
        return -1;
    }
    std::string want = dir;
    while (want.size() > 1 && want.back() == '/') want.pop_back();
    want = want.substr(want.rfind('/') + 1) + "\n";
    // Only a mark of the daemon's own counts: one planted by another
    // account would hand it the directory.
    const int fd = os_own_file_open(mark, O_RDONLY, 0, errp);
    if (fd < 0) {
        if (errno != ENOENT) return -1;
        if (errp) pl_err_clear(errp);
        return 0;
    }
    char text[kNameMax + 2];
    const ssize_t n = read(fd, text, sizeof text);
    const int eno = errno;
    close(fd);
    if (n < 0) {
        PL_ERR_SET(errp, os_verr_get(eno), "read [%s] failed [%s]", mark, strerror(eno));
        errno = eno;
        return -1;
    }
    return static_cast<size_t>(n) == want.size() && memcmp(text, want.data(), want.size()) == 0 ? 1 : 0;
}

int kx_conf_url_add_timeouts(char* url) {
    if (!url) return 0;
    const std::shared_ptr<conf_t> c = client_conf();
    for (const timeout_row& t : kTimeouts)
        url_set_query_int(url, t.name, c ? conf_get_int(c.get(), kConf, t.name, t.def) : t.def, set_not_exist);
    return 0;
}

// ---- sessions --------------------------------------------------------------------------

int kx_conf_client_get_info(const char* name, kx_conf_client_info_t* info, pl_err_t* errp) {
    memset(info, 0, sizeof *info);
    const std::shared_ptr<conf_t> held = client_conf();
    if (!held) {
        PL_ERR_SET(errp, errno == ENOMEM ? VERR_NO_MEMORY : VERR_GENERAL, "conf_load [%s] failed", g_client_ini);
        return -1;
    }
    conf_t* const c = held.get();
    if (!name) name = "";
    copy_field(info->name, sizeof info->name, name);
    const std::string sec = section_of(name);
    const char* prot = conf_get_string(c, sec.c_str(), "prot", nullptr);
    if (!prot) {
        PL_ERR_SET(errp, VERR_GENERAL, "'%s' does not exist", name);
        return -1;
    }
    if (strcmp(prot, "net") == 0 || strcmp(prot, "loc") == 0) {
        info->prot = prot[0] == 'n' ? KX_CONF_PROT_NET : KX_CONF_PROT_LOC;
        return 0;
    }
    if (strcmp(prot, "kxp") != 0) {
        PL_ERR_SET(errp, VERR_GENERAL, "Unsupported protocol [%s]", prot);
        return -1;
    }
    info->prot = KX_CONF_PROT_KXP;
    const char* ip = conf_get_string(c, sec.c_str(), "ip", nullptr);
    if (!ip) {
        PL_ERR_SET(errp, VERR_GENERAL, "Failed to get ip");
        return -1;
    }
    // The texts that name the server and the login are taken whole or not
    // at all: a shorter host or password is another one.
    const char* too_long = nullptr;
    auto get = [&](const char* key, const char* def, char* dst, size_t size, bool whole) {
        const char* v = key ? conf_get_string(c, sec.c_str(), key, def) : def;
        if (whole && strlen(v) >= size && !too_long) too_long = key ? key : "ip";
        copy_field(dst, size, v);
    };
    get(nullptr, ip, info->host, sizeof info->host, true);
    info->use_ssl = conf_get_int(c, sec.c_str(), "use_ssl", 0) != 0;
    get("port", "", info->port, sizeof info->port, true);
    get("user", "", info->user, sizeof info->user, true);
    get("pwd", "", info->pwd, sizeof info->pwd, true);
    get("bs", "2M", info->bs, sizeof info->bs, false);
    get("fmod", "644", info->fmod, sizeof info->fmod, false);
    get("dmod", "755", info->dmod, sizeof info->dmod, false);
    get("proxy", "", info->proxy, sizeof info->proxy, true);
    get("cert_sha256", "", info->cert_sha256, sizeof info->cert_sha256, true);
    if (too_long) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "session '%s': its %s is too long", info->name, too_long);
        explicit_bzero(info, sizeof *info);
        return -1;
    }
    return 0;
}

int kx_conf_client_set_info(const kx_conf_client_info_t* info) {
    if (!info) return -1;
    ini c(load_create_client());
    if (!c) return -1;
    const std::string sec = section_of(info->name);
    const char* s = sec.c_str();
    bool ok = true;
    auto set = [&](const char* key, const char* value) { ok = conf_set_string(c.c, s, key, value) == 0 && ok; };
    if (info->prot == KX_CONF_PROT_KXP) {
        set("prot", "kxp");
        set("use_ssl", info->use_ssl ? "1" : "0");
        set("ip", info->host);
        set("port", info->port);
        set("user", info->user);
        set("pwd", info->pwd);
        set("bs", info->bs);
        set("fmod", info->fmod);
        set("dmod", info->dmod);
        set("proxy", info->proxy);
        if (info->cert_sha256[0])
            set("cert_sha256", info->cert_sha256);
        else if (conf_has_key(c.c, s, "cert_sha256"))
            conf_unset_key(c.c, s, "cert_sha256");
    } else if (info->prot == KX_CONF_PROT_NET) {
        set("prot", "net");
    } else {
        log_error("cc->prot=%d error\n", info->prot);
    }
    const bool secret = info->prot == KX_CONF_PROT_KXP && info->pwd[0];
    if (save_client(c.c, secret) != 0) return -1;
    return ok ? 0 : -1;
}

int kx_conf_client_is_exist(const char* name) {
    const std::shared_ptr<conf_t> c = client_conf();
    return c && name && conf_has_section(c.get(), section_of(name).c_str()) ? 1 : 0;
}

int kx_conf_client_del(const char* name) {
    ini c(load_create_client());
    if (!c || !name) {
        log_debug("conf_load [%s] failed\n", g_client_ini);
        return -1;
    }
    conf_unset_section(c.c, section_of(name).c_str());
    return save_client(c.c, false);
}

int kx_conf_client_copy_move(const char* old_name, const char* new_name) {
    ini c(load_create_client());
    if (!c || !old_name || !new_name) {
        log_debug("conf_load [%s] failed\n", g_client_ini);
        return -1;
    }
    if (conf_rename_section(c.c, section_of(old_name).c_str(), section_of(new_name).c_str()) != 0) return -1;
    return save_client(c.c, false);
}

int kx_conf_walk_item(void (*fn)(void* arg, const char* name, int prot), void* arg) {
    str_vector_t* names = nullptr;
    {
        const std::shared_ptr<conf_t> c = client_conf();
        if (!c) {
            log_debug("conf_load [%s] failed\n", g_client_ini);
            return -1;
        }
        names = conf_get_sections_glob(c.get(), "session/*");
    }
    if (!names) return 0;
    for (uint32_t i = 0; i < names->count; ++i) {
        const char* name = names->items[i] + strlen("session/");
        if (strcmp(name, "network") == 0 || strcmp(name, "_Quick_Connection") == 0) continue;
        kx_conf_client_info_t info;
        pl_err_t err{};
        if (kx_conf_client_get_info(name, &info, &err) == 0 && fn) fn(arg, name, info.prot);
        wipe_info(&info);
    }
    str_vector_free(names);
    return 0;
}

int kx_conf_info_to_url(const kx_conf_client_info_t* info, char* out, size_t size) {
    if (!info || !out || size == 0) return -1;
    out[0] = '\0';
    char url[PL_URL_MAX];
    const char* why = "";
    const int r = info_url(info, url, &why);
    const bool fits = r == 0 && str_safecopy(out, size, url) == 0;
    explicit_bzero(url, sizeof url);
    if (!fits) out[0] = '\0';
    return fits ? 0 : -1;
}

int kx_conf_session_url(const char* name, char* out, pl_err_t* errp) {
    if (out) out[0] = '\0';
    kx_conf_client_info_t info;
    if (kx_conf_client_get_info(name, &info, errp) != 0) {
        wipe_info(&info);
        return -1;
    }
    char url[PL_URL_MAX];
    const char* why = "";
    int r = info_url(&info, url, &why);
    if (r != 0 && *why)
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "session '%s': its %s cannot be written in a URL", info.name, why);
    else if (r != 0)
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "session '%s': its URL is too long", info.name);
    if (r == 0 && out) memcpy(out, url, strlen(url) + 1);
    explicit_bzero(url, sizeof url);
    wipe_info(&info);
    return r;
}

int kx_conf_get_session_url(const char* name, char* out, pl_err_t* errp) {
    if (!name || !*name) {
        if (out) out[0] = '\0';
        return 0;
    }
    return kx_conf_session_url(name, out, errp);
}

int kx_conf_resolve_url(const char* path, char* out, pl_err_t* errp) {
    out[0] = '\0';
    if (!path || strlen(path) >= PL_URL_MAX) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "path is too long");
        return -1;
    }
    char text[PL_URL_MAX];
    memcpy(text, path, strlen(path) + 1);
    url_str_normalize(text);
    if (strncmp(text, "///", 3) != 0) {
        memcpy(out, text, strlen(text) + 1);
        return 0;
    }
    char name[PL_URL_MAX], rest[PL_URL_MAX];
    if (url_split_name(text, name, sizeof name, rest, sizeof rest, 1) != 0) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "path is too long");
        return -1;
    }
    if (kx_conf_session_url(name, out, errp) != 0) return -1;
    if (strncasecmp(out, "loc://", 6) == 0) out[0] = '\0';
    if (char* q = strchr(rest, '?')) {
        *q = '\0';
        if (q[1] && url_append_query(out, q + 1) != 0) {
            PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "path is too long");
            explicit_bzero(out, PL_URL_MAX);
            out[0] = '\0';
            return -1;
        }
    }
    if (url_append_path(out, rest) != 0) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "path is too long");
        explicit_bzero(out, PL_URL_MAX);
        out[0] = '\0';
        return -1;
    }
    url_str_normalize(out);
    char safe_in[PL_URL_MAX], safe_out[PL_URL_MAX];
    log_verb("[%s] -> [%s]\n", url_safe_fmt(text, safe_in), url_safe_fmt(out, safe_out));
    return 0;
}

int kx_conf_resolve_url_inplace(char* url, pl_err_t* errp) {
    char out[PL_URL_MAX];
    const int r = kx_conf_resolve_url(url, out, errp);
    if (r == 0) memcpy(url, out, strlen(out) + 1);
    explicit_bzero(out, sizeof out);
    return r;
}
