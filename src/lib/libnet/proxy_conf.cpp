// Proxy resolution and the proxy file.
#define LOG_TAG "net"

#include "libnet/proxy_conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "libconf/conf.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "liblog/liblog.h"

namespace {

// Protocol names by id.
constexpr const char* kProtoNames[] = {nullptr, "http", "socks4", "socks5"};

// Copies src into out (size bytes); false when it does not fit.
bool copy_text(char* out, size_t size, const char* src) {
    const size_t n = strlen(src);
    // The NUL needs room too: a field of 4096 bytes takes at most 4095 characters. A text that
    // does not fit leaves out untouched.
    if (n >= size) return false;
    memcpy(out, src, n + 1);
    return true;
}

// A text that can name a host: no blank or control byte, and none of the
// bytes that end a host in a URL or stand around one (slash, backslash,
// "@", "?", "#", brackets). A URL's brackets take any text and its
// backslashes read as slashes, so "[2001:db8\\ ]" would give the host
// "2001:db8// ", which names nothing.
bool host_text_ok(const char* host) {
    // Read as unsigned, so bytes from 0x80 up, as in UTF-8 names, pass; as signed values they
    // would be negative and count as control bytes.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(host); *p; ++p)
        if (*p <= ' ' || *p == 0x7f || strchr("/\\@?#[]", *p)) return false;
    return true;
}

// The host, port, user and password of a proxy given as protocol and fields.
int fill_proxy(const char* proto, const char* host, int port, const char* user, const char* password,
               proxy_conf_t* out, pl_err_t* errp) {
    // Every check comes before the first write to out, so a refused proxy leaves it unchanged, and
    // the copies at the end cannot fail for length.
    const int id = conf_proxy_2_id(proto, errp);
    if (id < 0) return -1;
    if (!host[0]) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "proxy ip is empty");
        return -1;
    }
    if (!host_text_ok(host)) {
        // Control bytes are shown as "?", so that a refused host cannot break up the message that
        // quotes it.
        std::string shown = host;
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = '?';
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "proxy ip [%s] is not a host name or address", shown.c_str());
        return -1;
    }
    // Port 0 stands for a missing port: parse_entry_port gives it for an entry without one, and
    // the entry is refused here, when it is to be used, not when it is loaded.
    if (port == 0) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "proxy port is empty");
        return -1;
    }
    if (strlen(host) >= sizeof out->ip || strlen(user) >= sizeof out->user ||
        strlen(password) >= sizeof out->password) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "proxy field too long");
        return -1;
    }
    // Only id, ip, port, user and password are set; proto keeps whatever out held.
    out->id = id;
    copy_text(out->ip, sizeof out->ip, host);
    out->port = port;
    copy_text(out->user, sizeof out->user, user);
    copy_text(out->password, sizeof out->password, password);
    return 0;
}

int fill_from_url(const char* text, const char* what, proxy_conf_t* out, pl_err_t* errp) {
    char buf[PL_URL_PARSE_BUF];
    url_t u;
    // A text that parses but is only a path names no proxy and is refused as well. The message
    // quotes the URL's safe form, since the text may hold a password.
    if (url_parse(&u, buf, sizeof buf, text) != 0 || url_is_plain_path(text)) {
        char safe[PL_URL_MAX];
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "%s [%s] invalid", what, url_safe_fmt(text, safe));
        return -1;
    }
    return fill_proxy(u.protocol, u.host, u.port, u.user, u.passwd, out, errp);
}

// The entry's port text: decimal digits of at most 65535, none meaning no
// port (0). False for anything else, which names no port a connect could
// use.
bool parse_entry_port(const char* text, int* port) {
    *port = 0;
    const size_t n = strlen(text);
    if (n == 0) return true;
    // strtol alone would accept a sign, leading blanks or trailing text, as in "+80", " 80" or
    // "80x".
    if (strspn(text, "0123456789") != n) return false;
    // Leading zeros do not count towards the length: "000443" has three of them and three digits
    // left, giving 443. With at most five digits left strtol cannot overflow, and a value such as
    // 70000 is refused after it.
    const size_t lead = std::min(strspn(text, "0"), n);
    if (n - lead > 5) return false;
    const long v = lead == n ? 0 : strtol(text + lead, nullptr, 10);
    if (v > 65535) return false;
    *port = static_cast<int>(v);
    return true;
}

const char* proxy_file() {
    const char* f = getenv(KX_PROXY_FILE_ENV);
    return f && *f ? f : nullptr;
}

// Creates a missing file readable by its owner only.
void create_private(const char* file) {
    // O_EXCL leaves an existing file and its mode alone. The open then fails, which is the usual
    // case, so the failure is not reported here; the load that follows in the callers deals with a
    // file that cannot be used.
    const int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) close(fd);
}

}  // namespace

char* conf_proxy_name_safe(const char* name, char* out, size_t size) {
    if (!out || size == 0) return out;
    out[0] = '\0';
    if (!name) return out;
    // The last "@" counts, because a password may hold one: "u:p@ss@host" is shown as "***@host".
    const char* at = strrchr(name, '@');
    if (!at) {
        str_safecopy_trunc(out, size, name);
        return out;
    }
    // "scheme://": a URL, which its safe form shows without the password.
    const char* slashes = strstr(name, "://");
    if (slashes && slashes < at && slashes > name &&
        strspn(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
            static_cast<size_t>(slashes - name)) {
        char safe[PL_URL_MAX];
        url_safe_fmt(name, safe);
        // A URL that cannot be parsed comes back as an error text; such a name falls through to
        // the "***" form.
        if (safe[0] && !strstr(safe, "url parser error")) {
            str_safecopy_trunc(out, size, safe);
            return out;
        }
    }
    snprintf(out, size, "***%s", at);
    return out;
}

int conf_proxy_2_id(const char* proto, pl_err_t* errp) {
    // Starts at PROXY_HTTP because entry 0 of the table is NULL, which strcmp must not get.
    for (int id = PROXY_HTTP; id <= PROXY_SOCKS5; id++)
        if (proto && strcmp(proto, kProtoNames[id]) == 0) return id;
    PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "proxy protocol [%s] Unsupported\n", proto ? proto : "(null)");
    return -1;
}

int conf_proxy_get(const char* proxy_url, const char* proxy_name, proxy_conf_t* out, pl_err_t* errp) {
    char safe[PL_URL_MAX];
    // The first source that is given decides. When it is invalid the call fails; it does not go on
    // to the next source, so a mistyped proxy does not turn into another route or a direct
    // connection.
    if (proxy_url && *proxy_url) return fill_from_url(proxy_url, "proxy url", out, errp);
    if (proxy_name && *proxy_name) {
        const char* file = proxy_file();
        if (!file) {
            PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "%%KX_ENV_PROXY_FILE%% Is NULL");
            return -1;
        }
        proxy_conf_t p;
        char url[PL_URL_MAX];
        // The URL text is wanted only for the log line below; the result is filled from the fields
        // of p.
        if (conf_proxy_load(file, proxy_name, &p, url, errp) != 0) return -1;
        char shown[PROXY_NAME_SHOWN];
        log_debug("use proxy=%s [%s]\n", conf_proxy_name_safe(proxy_name, shown, sizeof shown),
                  url_safe_fmt(url, safe));
        // Applies the checks the load leaves out: an empty ip, a host text that names nothing and
        // port 0 load without complaint but fail here.
        const int r = fill_proxy(p.proto, p.ip, p.port, p.user, p.password, out, errp);
        memset(&p, 0, sizeof p);
        return r;
    }
    const char* env = getenv("http_proxy");
    if (!env || !*env) return 1;
    log_debug("use http_proxy=%s\n", url_safe_fmt(env, safe));
    return fill_from_url(env, "env url", out, errp);
}

int conf_proxy_load(const char* file, const char* name, proxy_conf_t* out, char* url, pl_err_t* errp) {
    conf_t* c = file && name ? conf_load(file) : nullptr;
    if (!c) {
        // Memory that ran out is no fault of the file.
        const int code = file && name && errno == ENOMEM ? VERR_NO_MEMORY : VERR_INVALID_PARAMETER;
        PL_ERR_SET(errp, code, "conf_load [%s] failed", file ? file : "(null)");
        return -1;
    }
    // The result stays -1 until the last branch. The entry is built in p and copied out only
    // there, so a failure leaves both out and url as they were.
    int r = -1;
    proxy_conf_t p{};
    const char* proto = conf_get_string(c, name, "proto", "");
    const char* pwd = conf_get_string(c, name, "pwd", "");
    char shown[PROXY_NAME_SHOWN];
    conf_proxy_name_safe(name, shown, sizeof shown);
    // The conditions of this chain also fill p, one field after another, and the first that fails
    // ends it. The section is tested first, since a missing one reads as empty values and would be
    // reported as an unknown protocol. The password text has at most 255 digits, so 127 bytes.
    // "70770071" decodes to four bytes with a NUL as the third; the length seen is 2, and 2 * 2 is
    // not 8, so it is refused.
    if (!conf_has_section(c, name)) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "proxy name [%s] does not exist", shown);
    } else if ((p.id = conf_proxy_2_id(proto, errp)) < 0) {
        // an unknown protocol (recorded)
    } else if (!copy_text(p.proto, sizeof p.proto, proto) ||
               !copy_text(p.ip, sizeof p.ip, conf_get_string(c, name, "ip", "")) ||
               !copy_text(p.user, sizeof p.user, conf_get_string(c, name, "user", ""))) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "proxy [%s] field too long", shown);
    } else if (strlen(pwd) > 255 || str_hex_decode_bin(pwd, 1, p.password, sizeof p.password) < 0 ||
               strlen(p.password) * 2 != strlen(pwd)) {
        // A NUL byte would cut the password short: it is refused like any
        // other text that is no password.
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "proxy pwd [%zu digits] invalid", strlen(pwd));
    } else if (!parse_entry_port(conf_get_string(c, name, "port", ""), &p.port)) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "proxy port [%s] invalid", conf_get_string(c, name, "port", ""));
    } else {
        if (url) {
            std::string text = std::string(p.proto) + "://";
            // The login goes into the URL only when user and password are both set; a user alone
            // is found in out but not in the text.
            if (p.user[0] && p.password[0]) text += std::string(p.user) + ":" + p.password + "@";
            text += std::string(p.ip) + ":" + std::to_string(p.port);
            // A URL that does not fit leaves url empty while the call still returns 0, so a caller
            // that needs the text has to test for "".
            if (!copy_text(url, PL_URL_MAX, text.c_str())) url[0] = '\0';
            std::fill(text.begin(), text.end(), '\0');
        }
        *out = p;
        r = 0;
    }
    memset(&p, 0, sizeof p);
    conf_free(c);
    return r;
}

int conf_proxy_save(const char* file, const char* name, const proxy_conf_t* p) {
    if (!file || !name || !p) return -1;
    // Has to come before conf_create_load, so that a new file already exists with mode 0600 when
    // the password is written to it.
    create_private(file);
    conf_t* c = conf_create_load(file);
    if (!c) {
        log_error("conf_create_load %s failed\n", file);
        return -1;
    }
    // Room for 127 password bytes as 254 digits and the NUL, in step with the 255 digits
    // conf_proxy_load accepts.
    char pwd[256];
    if (str_bin_encode_hex(p->password, -1, pwd, sizeof pwd) < 0) {
        log_error("encode data failed\n");
        conf_free(c);
        return -1;
    }
    const char* proto = p->id >= PROXY_HTTP && p->id <= PROXY_SOCKS5 ? kProtoNames[p->id] : "unkown";
    // The single "|" runs all five setters even after one fails. Any non-zero result makes r
    // non-zero, and then conf_save is not called.
    int r = conf_set_string(c, name, "proto", proto) | conf_set_string(c, name, "ip", p->ip) |
            conf_set_int(c, name, "port", p->port) | conf_set_string(c, name, "user", p->user) |
            conf_set_string(c, name, "pwd", pwd);
    memset(pwd, 0, sizeof pwd);
    if (r == 0) r = conf_save(c);
    conf_free(c);
    return r;
}

str_vector_t* conf_proxy_list() {
    const char* file = proxy_file();
    conf_t* c = file ? conf_load(file) : nullptr;
    if (!c) return nullptr;
    str_vector_t* v = conf_get_sections(c);
    conf_free(c);
    return v;
}

int conf_proxy_name_at(int index, char* out) {
    out[0] = '\0';
    // An index of 0 or less loads nothing. The file is read anew on each call, so an index is good
    // only as long as the sections do not change.
    str_vector_t* v = index > 0 ? conf_proxy_list() : nullptr;
    int r = -1;
    if (v && static_cast<size_t>(index) <= v->count) {
        snprintf(out, 256, "%s", v->items[index - 1]);
        r = 0;
    }
    str_vector_free(v);
    return r;
}

int conf_proxy_load_name(const char* name, char* url) {
    // Only a place to load into: the caller gets the URL text alone. A missing proxy file reaches
    // conf_proxy_load as NULL and gives -1.
    proxy_conf_t p;
    const int r = conf_proxy_load(proxy_file(), name, &p, url, nullptr);
    memset(&p, 0, sizeof p);
    return r;
}

int conf_proxy_load_at(int index, char* url, proxy_conf_t* out) {
    char name[256];
    // The file is read once for the name and again for the entry, so both steps see it as it is at
    // that moment.
    if (conf_proxy_name_at(index, name) != 0) return -1;
    return conf_proxy_load(proxy_file(), name, out, url, nullptr);
}

int conf_proxy_rename_save(const char* old_name, const char* new_name, const proxy_conf_t* p) {
    const char* file = proxy_file();
    if (!file || !new_name) return -1;
    if (old_name && *old_name && strcmp(old_name, new_name) != 0) {
        create_private(file);
        conf_t* c = conf_create_load(file);
        if (!c) return -1;
        // The result is not looked at: without a section old_name, p is still saved under new_name
        // below.
        conf_rename_section(c, old_name, new_name);
        // The rename must reach the file here, because conf_proxy_save loads the file afresh. If
        // that later save fails, the section stays renamed with its old values.
        const int r = conf_save(c);
        conf_free(c);
        if (r != 0) return r;
    }
    return conf_proxy_save(file, new_name, p);
}
