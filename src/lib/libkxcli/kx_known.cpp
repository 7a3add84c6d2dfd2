// The kxps servers a client knows.
#define LOG_TAG "kxcli"

#include "libkxcli/kx_known.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "libkxcli/kx_conf.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_own_file.h"
#include "libpal/string/str_hex_bin.h"
#include "libpal/string/str_safe.h"
#include "liblog/liblog.h"

namespace {

constexpr size_t kPathSize = 4096;
constexpr size_t kFpText = 96;               // "AB:...:CD" and a NUL
constexpr off_t kMaxFile = 4 * 1024 * 1024;  // some 30000 servers
constexpr size_t kHostMax = 253;             // the longest DNS name
constexpr int kLockWaitMs = 5000;            // writers hold the lock for one read and one write
constexpr int kUnknown = 2;                  // lookup: the server has no line
constexpr const char* kLockEnd = ".lock";
constexpr const char* kHead =
    "# kxps servers this client knows: host:port and the SHA-256 fingerprint of the certificate it showed\n"
    "# at the first connection (openssl x509 -noout -fingerprint -sha256). Remove a server's line when its\n"
    "# certificate was replaced on purpose.\n";

// A descriptor closed at the end of the scope (a lock taken on it goes
// with it).
class own_fd {
public:
    explicit own_fd(int fd) : fd_(fd) {}
    ~own_fd() {
        if (fd_ >= 0) close(fd_);
    }
    own_fd(const own_fd&) = delete;
    own_fd& operator=(const own_fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The text of the IP address host names, in the one form each address has
// (every spelling the resolver takes as a number: 127.1, 2130706433,
// 0x7f.0.0.1, ::ffff:127.0.0.1 are 127.0.0.1): an IPv4-mapped IPv6 address
// as its IPv4 address, an IPv6 address in brackets with "%" and the scope
// number when it has one. Empty for a name. The resolver is asked only
// for what inet_pton does not read and a number could be (a file may hold
// thousands of lines to key).
std::string address_text(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    uint32_t scope = 0;
    bool is_v4 = inet_pton(AF_INET, host.c_str(), &v4) == 1;
    if (!is_v4 && inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
        const bool letters = host.find_first_not_of("0123456789abcdefABCDEFxX.:") != std::string::npos;
        if (letters && host.find('%') == std::string::npos) return {};  // no number has other letters
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
        is_v4 = res->ai_family == AF_INET;
        if (is_v4) {
            v4 = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
        } else {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(res->ai_addr);
            v6 = in6->sin6_addr;
            scope = in6->sin6_scope_id;
        }
        freeaddrinfo(res);
    }
    if (!is_v4 && IN6_IS_ADDR_V4MAPPED(&v6)) {
        memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        is_v4 = true;
    }
    char text[INET6_ADDRSTRLEN];
    if (is_v4) return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "";
    if (!inet_ntop(AF_INET6, &v6, text, sizeof text)) return {};
    return std::string("[") + text + (scope ? "%" + std::to_string(scope) : "") + "]";
}

// "host:port" as the file keys a server: an IP address by its address
// (address_text), a name in lowercase (in brackets when it holds ":").
std::string server_key(const std::string& host, int port) {
    std::string h = address_text(host);
    if (h.empty()) {
        h = host;
        for (char& c : h) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (h.find(':') != std::string::npos) h = "[" + h + "]";
    }
    return h + ":" + std::to_string(port);
}

// A host that a line can hold: no blank or control byte (it would write
// another line), at most the length of a DNS name.
bool host_ok(std::string_view host) {
    if (host.empty() || host.size() > kHostMax) return false;
    for (const char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    return true;
}

// The key of a line's first field, "host:port" or "[IPv6]:port" in any
// spelling of the host (lines written before addresses were keyed by their
// value hold the host as the URL wrote it); empty when the field names no
// server, or a port other than port (only those need the key).
std::string line_key(std::string_view field, int port) {
    const size_t colon = field.rfind(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view digits = field.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(digits)) != port)
        return {};
    std::string_view host = field.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return {};  // an IPv6 address is written in brackets
    }
    if (!host_ok(host)) return {};
    return server_key(std::string(host), port);
}

// The whole file into text (empty when it does not exist): 0, or -1 with
// errp filled. The file is taken only when it is this user's own, private
// to writing, of one name and no link (os_own_file_open).
int read_known(const char* path, std::string* text, pl_err_t* errp) {
    text->clear();
    pl_err_t own{};
    const own_fd fd(os_own_file_open(path, O_RDONLY, 0, &own));
    if (fd.get() < 0) {
        if (errno == ENOENT) return 0;
        PL_ERR_SET(errp, own.eno ? own.eno : VERR_GENERAL, "known servers file: %s", pl_err_msg(&own));
        return -1;
    }
    struct stat st;
    const char* why = nullptr;
    if (fstat(fd.get(), &st) != 0)
        why = strerror(errno);
    else if (st.st_size > kMaxFile)
        why = "larger than 4 MiB";
    char buf[8192];
    for (ssize_t n; !why && (n = read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = strerror(errno);
        else if (text->size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxFile)) why = "larger than 4 MiB";
        else text->append(buf, static_cast<size_t>(n));
    }
    if (!why) return 0;
    PL_ERR_SET(errp, VERR_GENERAL, "known servers file [%s] cannot be read: %s", path, why);
    return -1;
}

// The fingerprints recorded for key: -1 with errp filled for a line that
// does not read, else 0 with *found set and the first recorded digest in
// want; *same when one of them is got.
int find_server(const std::string& text, const char* path, const std::string& key, int port,
                const unsigned char got[32], bool* found, bool* same, unsigned char want[32], pl_err_t* errp) {
    *found = *same = false;
    size_t line_no = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string::npos ? text.size() : nl;
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++line_no;
        while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        while (!line.empty() && isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        const size_t blank = line.find_first_of(" \t");
        std::string fp(blank == std::string_view::npos ? std::string_view() : line.substr(blank));
        fp.erase(0, fp.find_first_not_of(" \t"));
        unsigned char digest[32];
        if (blank == std::string_view::npos || !str_hex_to_bin_colons(fp.c_str(), digest, sizeof digest)) {
            PL_ERR_SET(errp, VERR_GENERAL,
                       "known servers file [%s] line %zu is not a server and the SHA-256 of its certificate", path,
                       line_no);
            return -1;
        }
        if (line_key(line.substr(0, blank), port) != key) continue;
        if (!*found) memcpy(want, digest, sizeof digest);
        *found = true;
        if (memcmp(digest, got, sizeof digest) == 0) *same = true;
    }
    return 0;
}

// The server against the file: KX_KNOWN_SAME; kUnknown with the file's
// text in text when it has no line; -1 with errp filled when the file
// cannot be used or records another certificate.
int lookup(const char* path, const std::string& key, int port, const unsigned char got[32], std::string* text,
           pl_err_t* errp) {
    if (read_known(path, text, errp) != 0) return -1;
    bool found = false, same = false;
    unsigned char want[32];
    if (find_server(*text, path, key, port, got, &found, &same, want, errp) != 0) return -1;
    if (same) return KX_KNOWN_SAME;
    if (!found) return kUnknown;
    char got_fp[kFpText], want_fp[kFpText];
    str_bin_to_hex_colons(got, 32, got_fp, sizeof got_fp);
    str_bin_to_hex_colons(want, sizeof want, want_fp, sizeof want_fp);
    log_warn("kxps server %s showed another certificate than the one recorded in [%s]\n", key.c_str(), path);
    PL_ERR_SET(errp, VERR_PERMISSION_DENIED,
               "kxps server %s showed a certificate other than the one recorded for it: recorded sha256 "
               "Fingerprint=%s, shown sha256 Fingerprint=%s. Someone may be between this client and the "
               "server; if the server's certificate was replaced on purpose, remove the line of %s from [%s]",
               key.c_str(), want_fp, got_fp, key.c_str(), path);
    return -1;
}

// text with the line added, as the new file: a new file of mode 0600 in the
// directory, renamed over the old one. 0, or -1 with errp filled.
int write_known(const char* path, std::string text, const std::string& line, pl_err_t* errp) {
    if (text.empty()) text = kHead;
    if (text.back() != '\n') text += '\n';
    text += line;
    char tmp[kPathSize];
    os_file_t* f = os_file_open_unique_mode(path, 0600, tmp, sizeof tmp);
    bool ok = f && os_file_chmod(f, 0600) &&  // whatever the umask left
              os_file_pwrit_full(f, text.data(), text.size(), 0) == static_cast<int64_t>(text.size()) &&
              os_file_fsync_status(f) == 0;
    const int eno = errno;
    if (f && os_file_close_status(f) != 0) ok = false;
    if (ok && os_rename(tmp, path) == 0) {
        os_sync_dir_of(path);
        return 0;
    }
    const char* why = strerror(ok ? errno : eno);
    if (f) os_unlink(tmp);
    PL_ERR_SET(errp, VERR_GENERAL, "known servers file [%s] cannot be written: %s", path, why);
    return -1;
}

}  // namespace

int kx_known_servers_path(char* buf, size_t size) {
    if (!buf || size == 0) return -1;
    char dir[kPathSize];
    if (kx_conf_get_dir(dir, sizeof dir) != 0) {
        buf[0] = '\0';
        return -1;
    }
    std::string path = dir;
    if (path.back() != '/') path += '/';
    path += KX_KNOWN_SERVERS;
    if (str_safecopy(buf, size, path.c_str()) == 0) return 0;
    buf[0] = '\0';
    return -1;
}

int kx_known_server_check(const char* host, int port, const unsigned char sha256[32], pl_err_t* errp) {
    char path[kPathSize];
    if (!host || !sha256 || kx_known_servers_path(path, sizeof path) != 0) {
        PL_ERR_SET(errp, VERR_GENERAL, "%s", "no client configuration directory for the known servers file");
        return -1;
    }
    const std::string_view name(host);
    if (!host_ok(name)) {
        if (name.size() > kHostMax)
            PL_ERR_SET(errp, VERR_INVALID_NAME,
                       "kxps server host [%.40s...] is %zu characters long, longer than a DNS name (%zu)", host,
                       name.size(), kHostMax);
        else
            PL_ERR_SET(errp, VERR_INVALID_NAME, "kxps server host [%s] cannot be recorded in [%s]", host, path);
        return -1;
    }
    const std::string key = server_key(host, port);
    std::string text;
    int r = lookup(path, key, port, sha256, &text, errp);
    if (r != kUnknown) return r;
    // A new server: its line is added under the writers' lock, after a
    // second look (another writer may have added it meanwhile). Readers
    // take no lock: the file is only ever replaced whole.
    const std::string lock_path = std::string(path) + kLockEnd;
    pl_err_t own{};
    const own_fd lock(os_own_file_open(lock_path.c_str(), O_RDWR | O_CREAT, 0600, &own));
    if (lock.get() < 0 || os_own_lock(lock.get(), LOCK_EX, kLockWaitMs, lock_path.c_str(), &own) != 0) {
        log_warn("kxps server %s is not recorded in [%s]: %s\n", key.c_str(), path, pl_err_msg(&own));
        PL_ERR_SET(errp, own.eno, "kxps server %s is not recorded in [%s]: %s", key.c_str(), path, pl_err_msg(&own));
        return -1;
    }
    r = lookup(path, key, port, sha256, &text, errp);
    if (r != kUnknown) return r;
    char got_fp[kFpText];
    str_bin_to_hex_colons(sha256, 32, got_fp, sizeof got_fp);
    if (write_known(path, text, key + " " + got_fp + "\n", errp) != 0) return -1;
    log_notice("kxps server %s is new: its certificate (sha256 Fingerprint=%s) is recorded in [%s]\n", key.c_str(),
               got_fp, path);
    return KX_KNOWN_ADDED;
}
