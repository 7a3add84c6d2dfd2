#define LOG_TAG "block2"
#include "libblock/bd_curl.h"

#include <curl/curl.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libnet/proxy_conf.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_scope.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_sock_owner.h"
#include "libpal/string/base64.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"
#include "libpal/string/url_query.h"

namespace {

// The protocols of the back end: libcurl's protocol bits, and the names its
// protocol lists take.
struct curl_proto {
    const char* prefix;
    int bit;
    bool secure;
};
constexpr curl_proto kProtos[] = {
    {"ftp://", CURLPROTO_FTP, false},  {"ftps://", CURLPROTO_FTPS, true}, {"http://", CURLPROTO_HTTP, false},
    {"https://", CURLPROTO_HTTPS, true}, {"scp://", CURLPROTO_SCP, true},  {"sftp://", CURLPROTO_SFTP, true},
};
constexpr const char* kProtoList = "http,https,ftp,ftps,scp,sftp";

// Query keys this back end reads, and those the block layer reads: none of
// them reaches an http server.
constexpr const char* kOwnKeys[] = {"proxy_url", "proxy",    "connect_timeout", "read_timeout", "username",
                                    "password",  "cookie",   "ftpport",         "debug",        "ssl_verify",
                                    "alg",       "key",      "flags",           "sector_size",  "vol_idx",
                                    "sector_offset", "write_timeout"};

constexpr const char* kCaBundle = "curl-ca-bundle.crt";

// libcurl's global state: started by the first open, released by the
// driver's exit (after which an open starts it again).
std::mutex g_start_lock;
bool g_started = false;

CURLcode start_libcurl() {
    std::lock_guard<std::mutex> guard(g_start_lock);
    if (g_started) return CURLE_OK;
    const CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    g_started = rc == CURLE_OK;
    return rc;
}

// What the body consumer does with the bytes of the current transfer.
enum class body_mode : uint8_t {
    head,   // a request without body: libcurl hands the lines it makes up for ftp and sftp (Content-Length) here
    probe,  // only the headers count: the first body bytes end the transfer
    read,   // copy into the read target
};

struct curl_handle {
    CURL* curl;
    uint8_t verify;  // peer and host checks of TLS
    proxy_conf_t proxy;
    int connect_timeout;
    int read_timeout;
    char* cookie;
    char* username;
    char* password;
    char* ftpport;
    int debug;
    uint8_t* buf;  // read target
    uint32_t len;
    uint32_t copied;
    uint64_t skip;  // body bytes still to discard
    int proto;      // CURLPROTO_*
    uint8_t secure;
    uint8_t ranges;  // reads ask for byte ranges
    // State of one transfer.
    body_mode mode;
    uint8_t checked;      // the first body bytes were judged
    uint8_t ended_by_us;  // the consumer had what it needed and ended the transfer
    uint8_t bad_range;    // a partial reply that does not start at the offset
    uint64_t offset;      // of the current read
    curl_probe_rec hdr;   // headers of the current transfer
    char url[PL_URL_MAX];  // the URL the transfers use
    uint64_t owner;        // the caller its connections are made for (bd_path_check_t::owner), 0 none
};

curl_handle* ch(void* h) { return static_cast<curl_handle*>(h); }

bool is_http(const curl_handle* h) { return h->proto == CURLPROTO_HTTP || h->proto == CURLPROTO_HTTPS; }

void* fail_open(bd_dev* dev, int eno, const char* text) {
    pl_err_set(&dev->err, __FILE__, __LINE__, "bdrv_curl_open", eno, "%s", text);
    return nullptr;
}

// ---- headers ---------------------------------------------------------------------------

// A decimal number of at most 18 digits after blanks; -1 for anything else.
int64_t parse_len(const char* p, const char** end) {
    while (*p == ' ' || *p == '\t') ++p;
    int64_t v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (++digits > 18) return -1;
        v = v * 10 + (*p - '0');
    }
    if (end) *end = p;
    return digits ? v : -1;
}

bool only_blanks(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    return *p == '\0';
}

// The value of a field named name (with its colon, ignoring case), or NULL.
const char* field(const char* line, const char* name) {
    const size_t n = strlen(name);
    return strncasecmp(line, name, n) == 0 ? line + n : nullptr;
}

// "bytes FIRST-LAST/TOTAL" or "bytes */TOTAL".
void parse_content_range(curl_probe_rec* rec, const char* v) {
    while (*v == ' ' || *v == '\t') ++v;
    if (strncasecmp(v, "bytes", 5) == 0) v += 5;
    const char* end = nullptr;
    const int64_t first = parse_len(v, &end);
    if (first >= 0 && *end == '-') rec->range_start = first;
    const char* slash = strchr(v, '/');
    if (!slash) return;
    const int64_t total = parse_len(slash + 1, &end);
    if (total >= 0) rec->total = total;
}

// ---- options ---------------------------------------------------------------------------

size_t on_header(char* p, size_t size, size_t n, void* ud) {
    curl_hdr_parse(&ch(ud)->hdr, p, size * n);
    return size * n;
}

// A partial reply must start at the offset asked for; a whole reply to a
// range request means the server ignores ranges: the body is the file from
// its start, so the offset is skipped, and later reads ask for no range.
bool judge_first_body(curl_handle* h) {
    if (h->mode != body_mode::read || !h->ranges || !is_http(h)) return true;
    long code = 0;
    curl_easy_getinfo(h->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code == 206) {
        if (h->hdr.range_start >= 0 && static_cast<uint64_t>(h->hdr.range_start) == h->offset) return true;
        h->bad_range = 1;
        return false;
    }
    log_debug("server ignores ranges (response_code=%ld): reading from the start\n", code);
    h->ranges = 0;
    h->skip = h->offset;
    return true;
}

size_t on_body(char* p, size_t size, size_t n, void* ud) {
    curl_handle* h = ch(ud);
    const size_t total = size * n;
    if (!h->checked) {
        h->checked = 1;
        if (!judge_first_body(h)) return 0;
    }
    if (h->mode == body_mode::head) {
        size_t at = 0;
        while (at < total) {
            const void* nl = memchr(p + at, '\n', total - at);
            const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - p) + 1 : total;
            curl_hdr_parse(&h->hdr, p + at, end - at);
            at = end;
        }
        return total;
    }
    if (h->mode == body_mode::probe) {
        h->ended_by_us = 1;
        return 0;
    }
    size_t at = 0;
    if (h->skip) {
        at = static_cast<size_t>(std::min<uint64_t>(h->skip, total));
        h->skip -= at;
    }
    const size_t room = h->len - h->copied;
    const size_t take = std::min(room, total - at);
    if (take) memcpy(h->buf + h->copied, p + at, take);
    h->copied += static_cast<uint32_t>(take);
    // A whole-file reply is not needed past the read target.
    if (h->copied == h->len && !h->ranges) {
        h->ended_by_us = 1;
        return 0;
    }
    return total;
}

// Verbose output of libcurl without credentials: the values of
// Authorization, Proxy-Authorization and Cookie headers and FTP's PASS.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void*) {
    if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
    const char* dir = type == CURLINFO_TEXT ? "*" : (type == CURLINFO_HEADER_IN ? "<" : ">");
    std::string text(data, size);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        for (const char* secret : {"authorization:", "proxy-authorization:", "cookie:", "set-cookie:", "pass "})
            if (strncasecmp(line.c_str(), secret, strlen(secret)) == 0)
                line = line.substr(0, strcspn(line.c_str(), ": ")) + (strchr(secret, ':') ? ": _" : " _");
        if (!line.empty()) log_debug("%s %s\n", dir, line.c_str());
        pos = eol + 1;
    }
    return 0;
}

// The directory of ~/.ssh of the user the daemon runs as: $HOME, else the
// password database.
bool known_hosts_path(char* out, size_t size) {
    const char* home = getenv("HOME");
    if (!home || !*home) {
        const passwd* pw = getpwuid(geteuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    return home && snprintf(out, size, "%s/.ssh/known_hosts", home) < static_cast<int>(size);
}

// Host keys: only a key that known_hosts holds for the host is accepted.
int on_host_key(CURL*, const curl_khkey*, const curl_khkey*, curl_khmatch match, void*) {
    if (match == CURLKHMATCH_OK) return CURLKHSTAT_FINE;
    log_error("ssh host key %s: refused\n", match == CURLKHMATCH_MISMATCH ? "changed" : "unknown");
    return CURLKHSTAT_REJECT;
}

// The certificate bundle beside the executable, when there is one.
void set_cainfo(CURL* c) {
    char dir[PL_PATH_MAX];
    char path[PL_PATH_MAX];
    if (os_exe_get_dir(dir, sizeof dir) < 0 || !path_join2(path, sizeof path, dir, kCaBundle)[0]) return;
    pl_stat_t st;
    if (os_stat(path, &st) != 0) return;
    const CURLcode rc = curl_easy_setopt(c, CURLOPT_CAINFO, path);
    log_debug("CURLOPT_CAINFO path=[%s] ret=%d\n", path, static_cast<int>(rc));
}

// The sockets of a caller's transfers are marked as made on its behalf
// (os_sock_own_mark) before they connect: a door of this daemon kept for
// root that they reach takes them for the caller's, not root's.
int on_socket(void* data, curl_socket_t fd, curlsocktype purpose) {
    const auto* h = static_cast<const curl_handle*>(data);
    if (purpose != CURLSOCKTYPE_IPCXN || os_sock_own_mark(fd, h->owner) == 0) return CURL_SOCKOPT_OK;
    log_error("the socket's owner cannot be recorded\n");
    return CURL_SOCKOPT_ERROR;
}

int on_close_socket(void*, curl_socket_t fd) {
    os_sock_own_forget(fd);
    return close(fd);
}

void curl_try_set_cainfo(curl_handle* h, CURL* c) {
    curl_easy_setopt(c, CURLOPT_URL, h->url);
    if (h->owner) {
        curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, on_socket);
        curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, h);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
    }
    if (h->secure) {
        curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_DEFAULT));
        set_cainfo(c);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, static_cast<long>(h->verify));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, h->verify ? 2L : 0L);
    }
    if (h->proto == CURLPROTO_SCP || h->proto == CURLPROTO_SFTP) {
        // libcurl checks host keys only against a list it is given: without
        // a home directory the list is empty, and every key is unknown.
        char kh[PL_PATH_MAX];
        if (!known_hosts_path(kh, sizeof kh)) snprintf(kh, sizeof kh, "%s", "/dev/null");
        curl_easy_setopt(c, CURLOPT_SSH_KNOWNHOSTS, kh);
        curl_easy_setopt(c, CURLOPT_SSH_KEYFUNCTION, on_host_key);
    }
    if (h->cookie) curl_easy_setopt(c, CURLOPT_COOKIE, h->cookie);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(h->connect_timeout));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(h->read_timeout));
    curl_easy_setopt(c, CURLOPT_AUTOREFERER, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, h);
    curl_easy_setopt(c, CURLOPT_PRIVATE, h);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, h);
    if (h->proto == CURLPROTO_FTP || h->proto == CURLPROTO_FTPS) {
        if (h->username && h->password) {
            std::string userpwd = std::string(h->username) + ":" + h->password;
            curl_easy_setopt(c, CURLOPT_USERPWD, userpwd.c_str());
            explicit_bzero(userpwd.data(), userpwd.size());
        }
        if (h->ftpport) curl_easy_setopt(c, CURLOPT_FTPPORT, h->ftpport);
    } else {
        if (h->username) curl_easy_setopt(c, CURLOPT_USERNAME, h->username);
        if (h->password) curl_easy_setopt(c, CURLOPT_PASSWORD, h->password);
    }
    if (h->proxy.ip[0]) {
        char proxy[sizeof h->proxy.ip + 16];
        snprintf(proxy, sizeof proxy, "%s:%d", h->proxy.ip, h->proxy.port);
        curl_easy_setopt(c, CURLOPT_PROXY, proxy);
        curl_easy_setopt(c, CURLOPT_PROXYTYPE, h->proxy.id == PROXY_SOCKS4   ? static_cast<long>(CURLPROXY_SOCKS4)
                                               : h->proxy.id == PROXY_SOCKS5 ? static_cast<long>(CURLPROXY_SOCKS5)
                                                                             : static_cast<long>(CURLPROXY_HTTP));
        if (h->proxy.user[0]) curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, h->proxy.user);
        if (h->proxy.password[0]) curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, h->proxy.password);
        if (h->secure) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, kProtoList);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, kProtoList);
    if (h->debug) {
        curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
        curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    }
}

// ---- transfers -------------------------------------------------------------------------

void start_transfer(curl_handle* h, body_mode mode) {
    curl_probe_reset(&h->hdr);
    h->mode = mode;
    h->checked = 0;
    h->ended_by_us = 0;
    h->bad_range = 0;
}

// The transfer's result: 0, or -1 with libcurl's text in err.
int perform(curl_handle* h, pl_err_t* err, const char* func) {
    const CURLcode rc = curl_easy_perform(h->curl);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && h->ended_by_us)) {
        curl_easy_getinfo(h->curl, CURLINFO_RESPONSE_CODE, &h->hdr.response_code);
        return 0;
    }
    if (h->bad_range) {
        pl_err_set(err, __FILE__, __LINE__, func, VERR_GENERAL, "range reply starts at %lld, not at %llu",
                   static_cast<long long>(h->hdr.range_start), static_cast<unsigned long long>(h->offset));
        return -1;
    }
    pl_err_set(err, __FILE__, __LINE__, func, VERR_GENERAL, "%s", curl_easy_strerror(rc));
    return -1;
}

int curl_probe_request_len(curl_handle* h, bd_dev* dev, bool head, const char* range) {
    pl_err_clear(&dev->err);
    start_transfer(h, head ? body_mode::head : body_mode::probe);
    curl_easy_setopt(h->curl, CURLOPT_NOBODY, head ? 1L : 0L);
    if (!head && is_http(h)) curl_easy_setopt(h->curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h->curl, CURLOPT_RANGE, head ? nullptr : range);
    if (perform(h, &dev->err, "curl_probe_request_len") < 0) {
        log_debug("probe error: %s\n", pl_err_msg(&dev->err));
        return -1;
    }
    // libcurl's own length where the protocol sent no header for it (sftp).
    curl_off_t cl = -1;
    if (head && h->hdr.content_length < 0 && curl_easy_getinfo(h->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) ==
                                                 CURLE_OK && cl >= 0)
        h->hdr.content_length = cl;
    return 0;
}

int64_t curl_get_len(curl_handle* h, bd_dev* dev) {
    h->ranges = 1;
    int64_t size = -1;
    int head_ok = 0, range_ok = 0;
    if (curl_probe_request_len(h, dev, true, nullptr) == 0) {
        head_ok = 1;
        log_debug("content_length=%lld\n", static_cast<long long>(h->hdr.content_length));
        if (h->hdr.content_length >= 0) size = h->hdr.content_length;
    }
    if (size < 0) {
        if (curl_probe_request_len(h, dev, false, "0-0") == 0) {
            const curl_probe_rec& r = h->hdr;
            log_debug("response_code=%d chunked=%d len=%lld\n", static_cast<int>(r.response_code), r.chunked,
                      static_cast<long long>(r.content_length));
            h->ranges = r.response_code == 206 || r.total >= 0;
            size = r.total >= 0 ? r.total : (!h->ranges ? std::max<int64_t>(r.content_length, 0) : 0);
            range_ok = 1;
        } else if (head_ok) {
            size = 0;
        } else {
            PL_ERR_SET(&dev->err, VERR_GENERAL, "Unknown file size");
        }
    }
    // scp transfers whole files only.
    if (h->proto == CURLPROTO_SCP) h->ranges = 0;
    log_debug("head_ok=%d range_ok=%d fsize=%lld\n", head_ok, range_ok, static_cast<long long>(size));
    return size;
}

// ---- open ------------------------------------------------------------------------------

void free_handle(curl_handle* h) {
    if (h->curl) curl_easy_cleanup(h->curl);
    for (char* s : {h->cookie, h->username, h->password, h->ftpport}) {
        if (s) explicit_bzero(s, strlen(s));
        os_free(s);
    }
    explicit_bzero(&h->proxy, sizeof h->proxy);
    os_free(h);
}

// Replaces *slot with a copy of value. 0, or -1 without memory.
int set_text(char** slot, const char* value) {
    char* copy = os_strdup(value);
    if (!copy) return -1;
    if (*slot) explicit_bzero(*slot, strlen(*slot));
    os_free(*slot);
    *slot = copy;
    return 0;
}

// The query keys of the back end; 0, or -1 with the device's error record.
int read_query(curl_handle* h, const char* url, bd_dev* dev) {
    const char* q = strchr(url, '?');
    if (!q) return 0;
    ++q;
    char v[PL_URL_MAX];
    auto get = [&](const char* key) {
        return str_get_key_val_unescape(q, "&", '=', KV_ESC_URL, key, v, sizeof v) == 0;
    };
    char proxy_url[PL_URL_MAX] = "";
    char proxy_name[257] = "";
    // A proxy setting that does not decode or does not fit is refused: the
    // transfers never go direct, or through another proxy, in its place.
    if (get("proxy_url") && v[0] && !str_base64_decode_buf(v, proxy_url, sizeof proxy_url)[0]) {
        explicit_bzero(v, sizeof v);
        return fail_open(dev, VERR_INVALID_PARAMETER, "proxy url invalid"), -1;
    }
    if (get("proxy")) {
        if (strlen(v) >= sizeof proxy_name) {
            explicit_bzero(proxy_url, sizeof proxy_url);
            return fail_open(dev, VERR_INVALID_PARAMETER, "proxy value too long"), -1;
        }
        memcpy(proxy_name, v, strlen(v));
    }
    if ((proxy_url[0] || proxy_name[0]) &&
        conf_proxy_get(proxy_url[0] ? proxy_url : nullptr, proxy_name[0] ? proxy_name : nullptr, &h->proxy,
                       &dev->err) < 0) {
        explicit_bzero(proxy_url, sizeof proxy_url);
        return -1;
    }
    explicit_bzero(proxy_url, sizeof proxy_url);
    if (get("connect_timeout")) h->connect_timeout = atoi(v) > 0 ? atoi(v) : 6;
    if (get("read_timeout")) h->read_timeout = atoi(v) > 0 ? atoi(v) : 15;
    for (auto [key, slot] : {std::pair{"username", &h->username}, std::pair{"password", &h->password},
                             std::pair{"cookie", &h->cookie}, std::pair{"ftpport", &h->ftpport}})
        if (get(key) && set_text(slot, v) < 0) {
            explicit_bzero(v, sizeof v);
            return fail_open(dev, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY)), -1;
        }
    if (get("debug")) h->debug = atoi(v);
    if (get("ssl_verify")) h->verify = strcmp(v, "0") != 0;
    explicit_bzero(v, sizeof v);
    return 0;
}

// The URL the transfers use: http and https keep the query without the keys
// of the back end and of the block layer; the other protocols lose it.
void transfer_url(curl_handle* h, const char* url) {
    snprintf(h->url, sizeof h->url, "%s", url);
    if (is_http(h)) {
        for (const char* key : kOwnKeys) url_del_query(h->url, key);
    } else if (char* q = strchr(h->url, '?')) {
        *q = '\0';
    }
}

// The user and password of the URL's authority.
int url_credentials(curl_handle* h, const char* url, bd_dev* dev) {
    url_t u;
    char buf[PL_URL_PARSE_BUF];
    int rc = 0;
    if (url_parse(&u, buf, sizeof buf, url) == 0) {
        if (u.user[0] && set_text(&h->username, u.user) < 0) rc = -1;
        if (u.passwd[0] && set_text(&h->password, u.passwd) < 0) rc = -1;
    }
    explicit_bzero(buf, sizeof buf);
    if (rc < 0) fail_open(dev, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    return rc;
}

int new_transfer(curl_handle* h, bd_dev* dev) {
    h->curl = curl_easy_init();
    if (!h->curl) return fail_open(dev, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY)), -1;
    curl_try_set_cainfo(h, h->curl);
    return 0;
}

int bdrv_curl_probe(const char* path, os_file_flag_t, void*) {
    for (const curl_proto& p : kProtos)
        if (strncasecmp(path, p.prefix, strlen(p.prefix)) == 0) return 0;
    return -1;
}

void* bdrv_curl_open(const char* url, bd_open_args* args) {
    bd_dev* dev = args->dev;
    if ((args->flags & (RO | WO | RW)) != RO) return fail_open(dev, VERR_GENERAL, "Only read-only operations are supported");
    if (const CURLcode rc = start_libcurl(); rc != CURLE_OK) return fail_open(dev, VERR_GENERAL, curl_easy_strerror(rc));
    auto* h = static_cast<curl_handle*>(os_malloc0(sizeof(curl_handle)));
    if (!h) return fail_open(dev, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
    // The handle and its transfers go on every way out but the last,
    // memory running out included.
    pl_scope_exit undo([h] { free_handle(h); });
    h->verify = 1;
    h->owner = args->check ? args->check->owner : 0;
    h->connect_timeout = url_get_query_int(url, "connect_timeout", 6);
    h->read_timeout = url_get_query_int(url, "read_timeout", 15);
    for (const curl_proto& p : kProtos)
        if (strncasecmp(url, p.prefix, strlen(p.prefix)) == 0) {
            h->proto = p.bit;
            h->secure = p.secure;
        }
    char safe[PL_URL_MAX];
    log_debug("open [%s]\n", url_safe_fmt(url, safe));
    if (url_credentials(h, url, dev) < 0 || read_query(h, url, dev) < 0) return nullptr;
    transfer_url(h, url);
    if (new_transfer(h, dev) < 0) return nullptr;
    const int64_t size = curl_get_len(h, dev);
    curl_easy_cleanup(h->curl);
    h->curl = nullptr;
    if (size < 0) return nullptr;
    pl_err_clear(&dev->err);
    if (new_transfer(h, dev) < 0) return nullptr;
    dev->size = static_cast<uint64_t>(size);
    dev->kind = BD_KIND_BDEV;
    undo.dismiss();
    return h;
}

int bdrv_curl_close(void* h) {
    free_handle(ch(h));
    return 0;
}

int url_read_file(bd_dev* dev, curl_handle* h, uint64_t off, uint8_t* buf, uint32_t len) {
    uint32_t fetch = len;
    const uint32_t n = bd_read_span(dev, off, len, &fetch);
    if (!n) return 0;
    h->buf = buf;
    h->len = fetch;
    h->copied = 0;
    h->offset = off;
    start_transfer(h, body_mode::read);
    char range[64];
    if (h->ranges) {
        snprintf(range, sizeof range, "%llu-%llu", static_cast<unsigned long long>(off),
                 static_cast<unsigned long long>(off + fetch - 1));
        curl_easy_setopt(h->curl, CURLOPT_RANGE, range);
        h->skip = 0;
    } else {
        curl_easy_setopt(h->curl, CURLOPT_RANGE, nullptr);
        h->skip = off;
    }
    if (perform(h, &dev->err, "url_read_file") < 0) return -1;
    return bd_read_span_done(buf, fetch, n, h->copied);
}

int bdrv_curl_read(bd_dev* dev, void* h, uint64_t off, void* buf, uint32_t len) {
    return url_read_file(dev, ch(h), off, static_cast<uint8_t*>(buf), len);
}

int bdrv_curl_write(bd_dev* dev, void*, uint64_t, const void*, uint32_t) {
    PL_ERR_SET(&dev->err, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return -1;
}

uint64_t bdrv_curl_size(bd_dev* dev, void*) { return dev->size; }

int bdrv_curl_ioctl(bd_dev* dev, void* h, int code, void* buf, uint32_t len) {
    if (code != BD_IOCTL_GET_INFO || !buf || len < sizeof(uint32_t)) return bd_not_supported_ioctl(dev, h, code, buf, len);
    const uint32_t kind = BD_KIND_BDEV;
    memcpy(buf, &kind, sizeof kind);
    return 0;
}

constexpr bd_driver kCurlDriver = {
    .id = BD_DRV_CURL,
    .name = "curl",
    .bdrv_probe = bdrv_curl_probe,
    .bdrv_open = bdrv_curl_open,
    .bdrv_close = bdrv_curl_close,
    .bdrv_read = bdrv_curl_read,
    .bdrv_write = bdrv_curl_write,
    .bdrv_size = bdrv_curl_size,
    .bdrv_ioctl = bdrv_curl_ioctl,
    .reach = BD_REACH_NETWORK,
};

}  // namespace

void curl_probe_reset(curl_probe_rec* rec) {
    rec->content_length = -1;
    rec->total = -1;
    rec->range_start = -1;
    rec->response_code = 0;
    rec->chunked = 0;
}

void curl_hdr_parse(curl_probe_rec* rec, const char* data, size_t len) {
    char line[512];
    const size_t n = std::min(len, sizeof line - 1);
    memcpy(line, data, n);
    line[n] = '\0';
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (strncmp(p, "HTTP/", 5) == 0) {
        curl_probe_reset(rec);
        const char* sp = strchr(p, ' ');
        const int64_t code = sp ? parse_len(sp, nullptr) : -1;
        if (code >= 0 && code < 1000) rec->response_code = static_cast<long>(code);
    } else if (const char* v = field(p, "Content-Length:")) {
        const char* end = nullptr;
        const int64_t cl = parse_len(v, &end);
        if (cl >= 0 && only_blanks(end)) rec->content_length = cl;
    } else if (const char* v = field(p, "Content-Range:")) {
        parse_content_range(rec, v);
    } else if (const char* v = field(p, "Transfer-Encoding:")) {
        if (strstr(v, "chunked") || strstr(v, "Chunked")) rec->chunked = 1;
    }
}

const bd_driver* bdrv_curl_init() { return &kCurlDriver; }

int bdrv_curl_exit() {
    std::lock_guard<std::mutex> guard(g_start_lock);
    if (!g_started) return 1;
    curl_global_cleanup();
    g_started = false;
    return 0;
}
