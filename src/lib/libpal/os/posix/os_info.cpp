// Answers who and where the process is, from uname, two release files and the user and group
// databases. Architecture and distribution are computed into caller-given text by one function and
// kept in static storage by a second that wraps it, so later calls skip the look-up. The id
// functions use the reentrant database calls, whose entries point into a local buffer; only
// numbers leave it, and os_account_get adds a heap-allocated group list that the caller must
// release.
#define LOG_TAG "pal"
#include "libpal/os/posix/os_info.h"

#include <grp.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/posix/os_sys_root.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"

namespace {

constexpr size_t kArchSize = 16;
constexpr size_t kDistributionSize = 64;
// Release files are a line or two; more than this is not read.
constexpr size_t kReleaseFileMax = 16384;

// The bytes a reentrant database look-up asks for, bounded.
size_t lookup_buffer_size(int name) {
    // sysconf gives -1 when the system names no size; that, and any answer of 1 MiB or more,
    // becomes 16384.
    const long n = sysconf(name);
    return n > 0 && n < (1 << 20) ? static_cast<size_t>(n) : 16384;
}

}  // namespace

int os_get_info(char* out, size_t size) {
    if (!out || size == 0) return -1;
    out[0] = '\0';
    struct utsname u;
    if (uname(&u) != 0) {
        log2_at(LOG_DBG | LOG_ERRNO, "uname error: ");
        return -1;
    }
    // A line that does not fit is refused (out left empty), not cut.
    const int n = str_sprintf_s(out, size, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release, u.version,
                                u.machine, "");
    return n >= 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

char* os_arch_from_machine(const char* machine, char* out, size_t size) {
    if (!out || size == 0) return out;
    if (!machine) machine = "";
    // The length is tested first, so index 3 is inside the text. "i686" becomes "x86", while
    // "x86_64" is copied as it stands.
    if (strlen(machine) == 4 && machine[0] == 'i' && machine[3] == '6')
        str_safecopy_trunc(out, size, "x86");
    else
        str_safecopy_trunc(out, size, machine);
    return out;
}

const char* os_get_arch() {
    static std::mutex mutex;
    static char arch[kArchSize];
    static bool kept = false;
    // Held through the whole computation, so two first callers cannot write arch together. Once
    // kept is set the text no longer changes, and the returned pointer can be read without the
    // lock.
    std::lock_guard<std::mutex> g(mutex);
    if (kept) return arch;
    struct utsname u;
    if (uname(&u) != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "uname error: ");
        return "unkown";
    }
    os_arch_from_machine(u.machine, arch, sizeof arch);
    kept = true;
    return arch;
}

char* os_read_distribution(char* out, size_t size) {
    if (!out || size == 0) return out;
    out[0] = '\0';
    std::vector<char> text(kReleaseFileMax);
    if (os_sys_read_text("/etc/lsb-release", text.data(), text.size()) >= 0) {
        std::string_view rest(text.data());
        while (!rest.empty()) {
            const size_t lf = rest.find('\n');
            const std::string_view line = rest.substr(0, lf);
            // A last line without a line feed leaves rest empty, which ends the loop.
            rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
            const size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            // Copied because the trimming works in place on NUL-ended text, which a view into the
            // middle of the file is not. The string's own size may be stale afterwards, hence
            // strcmp on c_str().
            std::string key(line.substr(0, eq));
            str_trim(key.data());
            if (strcmp(key.c_str(), "DISTRIB_DESCRIPTION") != 0) continue;
            std::string value(line.substr(eq + 1));
            str_trim(value.data());
            str_trim_quote_chars(value.data());
            str_safecopy_trunc(out, size, value.c_str());
            // The first matching line decides, even when its value is empty.
            return out;
        }
    }
    // Also reached when the first file was read but held no DISTRIB_DESCRIPTION line.
    if (os_sys_read_text("/etc/redhat-release", text.data(), text.size()) >= 0) {
        str_trim(text.data());
        str_safecopy_trunc(out, size, text.data());
        return out;
    }
    str_safecopy_trunc(out, size, "unkown linux");
    return out;
}

const char* os_get_distribution() {
    static char name[kDistributionSize];
    static std::once_flag once;
    // Should the vector's allocation throw, call_once leaves the flag unset and the next call
    // tries again.
    std::call_once(once, [] { os_read_distribution(name, sizeof name); });
    return name;
}

namespace {

// The user's database entry: true with uid and gid.
bool find_user(const char* user, uint32_t* uid, uint32_t* gid) {
    std::vector<char> buf(lookup_buffer_size(_SC_GETPW_R_SIZE_MAX));
    struct passwd pw;
    struct passwd* found = nullptr;
    // ERANGE means the entry did not fit. From 16384 bytes the buffer doubles at most six times,
    // to 1 MiB; an entry still too large then counts as not found.
    while (getpwnam_r(user, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!found) return false;
    *uid = found->pw_uid;
    *gid = found->pw_gid;
    return true;
}

}  // namespace

int64_t os_get_uid_by_name(const char* user) {
    uint32_t uid = 0, gid = 0;
    // The wider signed type keeps -1 apart from every 32-bit id.
    return user && find_user(user, &uid, &gid) ? static_cast<int64_t>(uid) : -1;
}

int os_account_get(const char* user, os_account_t* out) {
    *out = {};
    uint32_t uid = 0, gid = 0;
    if (!user || !find_user(user, &uid, &gid)) {
        errno = ENOENT;
        return -1;
    }
    std::vector<gid_t> groups(16);
    for (;;) {
        int n = static_cast<int>(groups.size());
        // With too small an array the call returns -1 and puts the needed count in n: for 40
        // groups the first round fails with n = 40, and the second fits.
        if (getgrouplist(user, gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<size_t>(n));
            break;
        }
        // A count that did not grow would repeat the same call forever, and one above 65536 is not
        // allocated.
        if (n <= static_cast<int>(groups.size()) || n > (1 << 16)) {
            errno = ENOMEM;
            return -1;
        }
        groups.resize(static_cast<size_t>(n));
    }
    // The extra element keeps the requested size above zero even for an empty list.
    auto* list = static_cast<uint32_t*>(os_malloc((groups.size() + 1) * sizeof(uint32_t)));
    if (!list) {
        errno = ENOMEM;
        return -1;
    }
    for (size_t i = 0; i < groups.size(); ++i) list[i] = groups[i];
    *out = {uid, gid, list, static_cast<int>(groups.size())};
    return 0;
}

void os_account_free(os_account_t* account) {
    if (!account) return;
    os_free(account->groups);
    *account = {};
}

int64_t os_get_gid_by_name(const char* group) {
    if (!group) return -1;
    std::vector<char> buf(lookup_buffer_size(_SC_GETGR_R_SIZE_MAX));
    struct group gr;
    struct group* found = nullptr;
    // Grows as in find_user; the group's member names share this buffer, so a large group needs
    // the room although only its id is used.
    while (getgrnam_r(group, &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return found ? static_cast<int64_t>(found->gr_gid) : -1;
}
