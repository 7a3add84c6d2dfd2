// The kxps servers a client knows.
#define LOG_TAG "kxcli"

#include "libkxcli/kx_known.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "libkxcli/kx_conf.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/string/str_hex_bin.h"
#include "libpal/string/str_safe.h"
#include "liblog/liblog.h"

namespace {

constexpr size_t kPathSize = 4096;
constexpr size_t kFpText = 96;               // "AB:...:CD" and a NUL
constexpr off_t kMaxFile = 4 * 1024 * 1024;  // some 30000 servers
constexpr const char* kHead =
    "# kxps servers this client knows: host:port and the SHA-256 fingerprint of the certificate it showed\n"
    "# at the first connection (openssl x509 -noout -fingerprint -sha256). Remove a server's line when its\n"
    "# certificate was replaced on purpose.\n";

// The exclusive lock of the directory, released at the end of the scope.
class dir_lock {
public:
    explicit dir_lock(const char* dir) : fd_(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            close(fd_);
            fd_ = -1;
        }
    }
    ~dir_lock() {
        if (fd_ >= 0) close(fd_);  // releases the lock
    }
    dir_lock(const dir_lock&) = delete;
    dir_lock& operator=(const dir_lock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

// "host:port", the host in lowercase, an IPv6 address in brackets.
std::string server_key(const char* host, int port) {
    std::string h = host;
    for (char& c : h) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return h + ":" + std::to_string(port);
}

// The whole file into text (empty when it does not exist): 0, or -1 with
// errp filled.
int read_known(const char* path, std::string* text, pl_err_t* errp) {
    text->clear();
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        PL_ERR_SET(errp, VERR_GENERAL, "known servers file [%s] cannot be read: %s", path, strerror(errno));
        return -1;
    }
    struct stat st;
    const char* why = nullptr;
    if (fstat(fd, &st) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_size > kMaxFile)
        why = "larger than 4 MiB";
    char buf[8192];
    for (ssize_t n; !why && (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = strerror(errno);
        else if (text->size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxFile)) why = "larger than 4 MiB";
        else text->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (!why) return 0;
    PL_ERR_SET(errp, VERR_GENERAL, "known servers file [%s] cannot be read: %s", path, why);
    return -1;
}

// The fingerprints recorded for key: -1 with errp filled for a line that
// does not read, else 0 with *found set and the first recorded digest in
// want; *same when one of them is got.
int find_server(const std::string& text, const char* path, const std::string& key, const unsigned char got[32],
                bool* found, bool* same, unsigned char want[32], pl_err_t* errp) {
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
        const std::string_view name = line.substr(0, blank);
        if (name.size() != key.size() || strncasecmp(name.data(), key.data(), key.size()) != 0) continue;
        if (!*found) memcpy(want, digest, sizeof digest);
        *found = true;
        if (memcmp(digest, got, sizeof digest) == 0) *same = true;
    }
    return 0;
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
    char dir[kPathSize], path[kPathSize];
    if (!host || !sha256 || kx_conf_get_dir(dir, sizeof dir) != 0 || kx_known_servers_path(path, sizeof path) != 0) {
        PL_ERR_SET(errp, VERR_GENERAL, "%s", "no client configuration directory for the known servers file");
        return -1;
    }
    // A line holds one name: a blank or a control byte in a host (the
    // brackets of an IPv6 URL let any through) could write another line.
    for (const char* p = host; *p; ++p)
        if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f) {
            PL_ERR_SET(errp, VERR_INVALID_NAME, "kxps server host [%s] cannot be recorded in [%s]", host, path);
            return -1;
        }
    const dir_lock lock(dir);
    if (!lock.held()) {
        PL_ERR_SET(errp, VERR_GENERAL, "known servers file [%s]: the directory cannot be locked: %s", path,
                   strerror(errno));
        return -1;
    }
    std::string text;
    if (read_known(path, &text, errp) != 0) return -1;
    const std::string key = server_key(host, port);
    bool found = false, same = false;
    unsigned char want[32];
    if (find_server(text, path, key, sha256, &found, &same, want, errp) != 0) return -1;
    char got_fp[kFpText], want_fp[kFpText];
    str_bin_to_hex_colons(sha256, 32, got_fp, sizeof got_fp);
    if (same) return KX_KNOWN_SAME;
    if (found) {
        str_bin_to_hex_colons(want, sizeof want, want_fp, sizeof want_fp);
        log_warn("kxps server %s showed another certificate than the one recorded in [%s]\n", key.c_str(), path);
        PL_ERR_SET(errp, VERR_PERMISSION_DENIED,
                   "kxps server %s showed a certificate other than the one recorded for it: recorded sha256 "
                   "Fingerprint=%s, shown sha256 Fingerprint=%s. Someone may be between this client and the "
                   "server; if the server's certificate was replaced on purpose, remove the line of %s from [%s]",
                   key.c_str(), want_fp, got_fp, key.c_str(), path);
        return -1;
    }
    if (write_known(path, text, key + " " + got_fp + "\n", errp) != 0) return -1;
    log_notice("kxps server %s is new: its certificate (sha256 Fingerprint=%s) is recorded in [%s]\n", key.c_str(),
               got_fp, path);
    return KX_KNOWN_ADDED;
}
