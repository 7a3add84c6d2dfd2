#define LOG_TAG "pal"
#include "libpal/os/posix/os_child_id.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/random.h"
#include "libpal/os/posix/os_own_file.h"
#include "libpal/os/posix/os_verr.h"

namespace {

constexpr uint32_t kShortMinusOne = 65535;
constexpr size_t kStatusMax = 1u << 20;  // a status text read at most (its groups line included)

// A running process that uses an id of the range, as a take sees it.
struct id_user {
    pid_t pid;
    std::string name;
    const char* kind;  // "uid", "gid" or "group"
    uint32_t id;
};

// The range, the claims' folder, where the next id is looked for, and the
// processes of the range without a claim that a warning has named (those
// still running at the last take).
struct id_state {
    std::mutex mu;
    uint32_t first = OS_CHILD_ID_FIRST;
    uint32_t last = OS_CHILD_ID_LAST;
    int dir = -1;
    uint64_t cursor = 0;
    bool cursor_set = false;
    std::set<pid_t> named;
};

id_state& state() {
    static auto* s = new id_state;  // kept to the process's end: a closing device may give an id back then
    return *s;
}

// A decimal number with blanks around it, at most OS_CHILD_ID_MAX.
bool id_text(const char* b, const char* e, uint32_t* out) {
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
    if (b == e || e - b > 10) return false;
    uint64_t v = 0;
    for (const char* p = b; p < e; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (v > OS_CHILD_ID_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

const char* range_fault(uint32_t first, uint32_t last) {
    if (first == 0) return "0 is root's id";
    if (first > last) return "its first id is above its last";
    if (first <= kShortMinusOne && kShortMinusOne <= last) return "it holds 65535, the 16-bit -1";
    return nullptr;
}

// The ids one running process uses: its name and the numbers of its "Uid",
// "Gid" and "Groups" lines, each with the kind said ("uid", "gid",
// "group").
struct proc_ids {
    std::string name;
    std::vector<std::pair<const char*, uint32_t>> ids;
};

// The numbers after "\n<field>:" in a status text.
void field_ids(const std::string& text, const char* field, const char* kind, proc_ids* out) {
    const std::string key = std::string("\n") + field + ":";
    const size_t at = text.find(key);
    if (at == std::string::npos) return;
    const char* p = text.c_str() + at + key.size();
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p < '0' || *p > '9') return;
        char* end = nullptr;
        const unsigned long v = strtoul(p, &end, 10);
        out->ids.emplace_back(kind, static_cast<uint32_t>(v));
        p = end;
    }
}

// Whether a status text holds its "Groups" line whole (the last of the
// lines read here).
bool has_groups(const std::string& text) {
    const size_t at = text.find("\nGroups:");
    return at != std::string::npos && text.find('\n', at + 1) != std::string::npos;
}

// Reads the status text of the process named entry in /proc (proc_fd)
// into text (kept between calls), up to its "Groups" line: false when it
// is gone or unreadable.
bool read_status(int proc_fd, const char* entry, std::string* text) {
    char path[64];
    snprintf(path, sizeof path, "%s/status", entry);
    const int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text->clear();
    char buf[4096];
    ssize_t n = 0;
    while (text->size() < kStatusMax && (n = read(fd, buf, sizeof buf)) > 0) {
        text->append(buf, static_cast<size_t>(n));
        if (has_groups(*text)) break;
    }
    close(fd);
    return n >= 0 && !text->empty();
}

// Calls each(pid, ids) for every running process that uses an id of
// first-last. 0, or -1 with errno when /proc cannot be listed. May throw
// bad_alloc.
template <class Each>
int scan_processes(uint32_t first, uint32_t last, Each each) {
    const os_held_fd proc_fd(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc_fd.fd < 0) return -1;
    os_held_fd list_fd(fcntl(proc_fd.fd, F_DUPFD_CLOEXEC, 0));
    const std::unique_ptr<DIR, int (*)(DIR*)> list(list_fd.fd >= 0 ? fdopendir(list_fd.fd) : nullptr, closedir);
    if (!list) return -1;
    list_fd.release();  // the listing's now
    std::string text;
    text.reserve(4096);
    proc_ids p;
    while (const dirent* e = readdir(list.get())) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9' || !read_status(proc_fd.fd, e->d_name, &text)) continue;
        // One that has ended (a zombie its parent has not reaped) uses no id.
        const size_t state = text.find("\nState:");
        const size_t letter = state == std::string::npos ? state : text.find_first_not_of(" \t", state + 7);
        if (letter != std::string::npos && (text[letter] == 'Z' || text[letter] == 'X')) continue;
        p.ids.clear();
        field_ids(text, "Uid", "uid", &p);
        field_ids(text, "Gid", "gid", &p);
        field_ids(text, "Groups", "group", &p);
        const auto in_range = [&](const auto& k) { return k.second >= first && k.second <= last; };
        if (std::none_of(p.ids.begin(), p.ids.end(), in_range)) continue;
        const size_t nl = text.find('\n');
        p.name = text.compare(0, 5, "Name:") == 0 ? text.substr(5, nl == std::string::npos ? std::string::npos : nl - 5)
                                                  : std::string();
        p.name.erase(0, p.name.find_first_not_of(" \t"));
        each(static_cast<pid_t>(atoi(e->d_name)), p);
    }
    return 0;
}

// The ids of first-last that running processes use: each use (a process
// and one id of it) into users. 0, or -1 with errp filled. May throw
// bad_alloc.
int used_ids(uint32_t first, uint32_t last, std::vector<id_user>* users, pl_err_t* errp) {
    const int rc = scan_processes(first, last, [&](pid_t pid, const proc_ids& p) {
        for (const auto& k : p.ids)
            if (k.second >= first && k.second <= last) users->push_back({pid, p.name, k.first, k.second});
    });
    if (rc != 0) {
        const int eno = errno;
        PL_ERR_SET(errp, os_verr_get(eno), "the running processes (/proc) cannot be read: %s", strerror(eno));
        return -1;
    }
    return 0;
}

void id_name(uint32_t id, char (&name)[16]) { snprintf(name, sizeof name, "%u", id); }

// The claim of id in the folder dir: its descriptor, locked; -1 when
// another holder has it (or the name is no claim file); -2 with errno on
// a failure of the system.
int claim(int dir, uint32_t id) {
    char name[16];
    id_name(id, name);
    for (int round = 0; round < 4; ++round) {
        const int fd = openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0) return errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == EWOULDBLOCK ? -1 : -2;
        struct stat st{}, at{};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            close(fd);
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int eno = errno;
            close(fd);
            errno = eno;
            return eno == EWOULDBLOCK ? -1 : -2;
        }
        // Its last holder may have removed the name between the open and
        // the lock: the claim must be the one the name shows.
        if (fstatat(dir, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino)
            return fd;
        close(fd);
    }
    return -1;
}

// Whether a live claim holds id in the folder dir (-1: none).
bool claimed(int dir, uint32_t id) {
    if (dir < 0) return false;
    char name[16];
    id_name(id, name);
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// The claims' folder of s, opened (made when missing) and judged again
// when it was removed meanwhile. -1 with errp filled.
int claims_dir(id_state& s, pl_err_t* errp) {
    struct stat st{};
    if (s.dir >= 0 && fstat(s.dir, &st) == 0 && st.st_nlink > 0) return s.dir;
    if (s.dir >= 0) close(s.dir);
    s.dir = os_own_dir_open(OS_CHILD_ID_DIR, 0700, errp);
    return s.dir;
}

}  // namespace

int os_child_id_parse(const char* text, uint32_t* first, uint32_t* last, char* why, size_t size) {
    const char* dash = text ? strchr(text, '-') : nullptr;
    uint32_t a = 0, b = 0;
    const char* fault = nullptr;
    if (!dash || !id_text(text, dash, &a) || !id_text(dash + 1, dash + strlen(dash), &b))
        fault = "write its first and its last id, from 1 to 2147483646, as 2000000000-2000065535";
    else
        fault = range_fault(a, b);
    if (fault) {
        if (size) snprintf(why, size, "%s", fault);
        return -1;
    }
    *first = a;
    *last = b;
    if (size) why[0] = '\0';
    return 0;
}

int os_child_id_set_range(uint32_t first, uint32_t last) {
    if (last > OS_CHILD_ID_MAX || range_fault(first, last)) return -1;
    id_state& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.first = first;
    s.last = last;
    s.cursor_set = false;
    return 0;
}

void os_child_id_get_range(uint32_t* first, uint32_t* last) {
    id_state& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    *first = s.first;
    *last = s.last;
}

namespace {

// The take under the state's lock: out filled from the free ids of
// first-last that users do not use; strays: the uses of users that no
// live claim accounts for and no warning has named yet. 0, or -1 with errp
// filled. May throw bad_alloc.
int take_locked(id_state& s, uint32_t first, uint32_t last, const std::vector<id_user>& users, os_child_id_t* out,
                std::vector<id_user>* strays, pl_err_t* errp) {
    if (s.first != first || s.last != last) {  // changed meanwhile: the next take uses it
        PL_ERR_SET(errp, VERR_TRY_AGAIN, "the children's id range changed: try again");
        return -1;
    }
    const int dir = claims_dir(s, errp);
    if (dir < 0) return -1;
    std::vector<uint32_t> used;
    std::set<pid_t> named;
    for (const id_user& u : users) {
        used.push_back(u.id);
        // A process a live claim accounts for is a child of a process that
        // shares the range (another daemon); any other is a stray, named
        // once (by the first of its ids found).
        if (claimed(dir, u.id) || !named.insert(u.pid).second) continue;
        if (!s.named.count(u.pid)) strays->push_back(u);
    }
    s.named.swap(named);  // those that went are forgotten
    std::sort(used.begin(), used.end());
    const uint64_t count = uint64_t{last} - first + 1;
    if (!s.cursor_set) {
        uint32_t r = 0;
        if (pl_rand_bytes_kernel(&r, sizeof r) != 0) r = static_cast<uint32_t>(getpid());
        s.cursor = r % count;
        s.cursor_set = true;
    }
    for (uint64_t n = 0; n < count; ++n) {
        const uint32_t id = static_cast<uint32_t>(first + (s.cursor + n) % count);
        if (std::binary_search(used.begin(), used.end(), id)) continue;
        const int fd = claim(dir, id);
        if (fd == -2) {
            const int eno = errno;
            PL_ERR_SET(errp, os_verr_get(eno), "claim of id %u in [%s]: %s", id, OS_CHILD_ID_DIR, strerror(eno));
            return -1;
        }
        if (fd < 0) continue;
        s.cursor = (s.cursor + n + 1) % count;
        out->id = id;
        out->fd = fd;
        return 0;
    }
    PL_ERR_SET(errp, VERR_TRY_AGAIN,
               "no id of the children's range %u-%u is free: each is held by a child or used by a process "
               "(child_id_range sets the range)",
               first, last);
    return -1;
}

}  // namespace

int os_child_id_take(os_child_id_t* out, pl_err_t* errp) {
    *out = {};
    uint32_t first = 0, last = 0;
    os_child_id_get_range(&first, &last);
    std::vector<id_user> strays;
    int rc = -1;
    try {
        std::vector<id_user> users;
        if (used_ids(first, last, &users, errp) != 0) return -1;
        id_state& s = state();
        std::lock_guard<std::mutex> g(s.mu);
        rc = take_locked(s, first, last, users, out, &strays, errp);
    } catch (const std::bad_alloc&) {
        if (out->fd >= 0) close(out->fd);
        *out = {};
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    // Named once each, outside the lock.
    for (const id_user& u : strays)
        log_warn("process %d [%s] runs under %s %u of the children's id range %u-%u, which no child's claim holds: "
                 "that id is skipped while it runs\n",
                 static_cast<int>(u.pid), u.name.c_str(), u.kind, u.id, first, last);
    return rc;
}

void os_child_id_give(os_child_id_t* id) {
    if (!id || id->fd < 0) return;
    {
        id_state& s = state();
        std::lock_guard<std::mutex> g(s.mu);
        char name[16];
        id_name(id->id, name);
        struct stat mine{}, at{};
        if (s.dir >= 0 && fstat(id->fd, &mine) == 0 && fstatat(s.dir, name, &at, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_dev == at.st_dev && mine.st_ino == at.st_ino)
            unlinkat(s.dir, name, 0);
    }
    close(id->fd);
    *id = {};
}

int os_child_id_sweep() {
    id_state& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    pl_err_t err{};
    const os_held_fd dir(os_own_dir_open(OS_CHILD_ID_DIR, 0, &err));
    if (dir.fd < 0) return 0;
    os_held_fd list_fd(fcntl(dir.fd, F_DUPFD_CLOEXEC, 0));
    const std::unique_ptr<DIR, int (*)(DIR*)> list(list_fd.fd >= 0 ? fdopendir(list_fd.fd) : nullptr, closedir);
    if (!list) return 0;
    list_fd.release();
    int removed = 0;
    while (const dirent* e = readdir(list.get())) {
        const char* name = e->d_name;
        if (!*name || strspn(name, "0123456789") != strlen(name)) continue;
        const os_held_fd fd(openat(dir.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st{}, at{};
        if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd.fd, LOCK_EX | LOCK_NB) != 0)
            continue;
        if (fstatat(dir.fd, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino &&
            unlinkat(dir.fd, name, 0) == 0)
            ++removed;
    }
    return removed;
}

int os_child_id_users(uint32_t first, uint32_t last, std::vector<std::string>* out, size_t max) {
    int found = 0;
    auto note = [&](std::string text) {
        ++found;
        if (out->size() < max) out->push_back(std::move(text));
    };
    auto in = [&](uint32_t id) { return id >= first && id <= last; };
    try {
        setpwent();
        while (const passwd* pw = getpwent()) {
            const std::string account = "account [" + std::string(pw->pw_name) + "] (";
            if (in(pw->pw_uid))
                note(account + "uid " + std::to_string(pw->pw_uid) + ")");
            else if (in(pw->pw_gid))
                note(account + "gid " + std::to_string(pw->pw_gid) + ")");
        }
        endpwent();
        setgrent();
        while (const group* gr = getgrent())
            if (in(gr->gr_gid))
                note("group [" + std::string(gr->gr_name) + "] (gid " + std::to_string(gr->gr_gid) + ")");
        endgrent();
    } catch (const std::bad_alloc&) {
        endpwent();
        endgrent();
        out->push_back(verr2str(VERR_NO_MEMORY));
        return -1;
    }
    return found;
}

namespace {

// The subordinate id files (os_child_id_set_sub_files); empty: the default.
std::string g_subuid;
std::string g_subgid;

// A number of a subordinate range as the shadow tools read it (strtoul
// with base 0 over the whole field): blanks before it, a sign ("-" takes
// it from 2^64), "0x" hexadecimal, a leading 0 octal; nothing may follow
// it, and one past 2^64 - 1 is no number.
bool sub_number(const std::string& text, uint64_t* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || errno == ERANGE) return false;
    *out = value;
    return true;
}

// A line of a subordinate id file as the shadow tools split it: the owner,
// the first id and the count are its first three fields, none empty; the
// third ends at a colon, if any, and what follows is not read. False when
// the line has fewer fields.
bool sub_fields(const std::string& line, std::string* owner, std::string* start, std::string* count) {
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (a == 0 || b == std::string::npos) return false;
    *owner = line.substr(0, a);
    *start = line.substr(a + 1, b - a - 1);
    *count = line.substr(b + 1, line.find(':', b + 1) - b - 1);
    return true;
}

// The ranges of one subordinate id file (ids: "uids" or "gids") that meet
// first-last, noted through note. The lines are read as the shadow tools
// read them (newuidmap, newgidmap, getsubids): a range holds the ids from
// its first one to first + count - 1, both taken modulo 2^64 as those
// tools add them, so a count of 0 from 0 holds every id and one that
// wraps past 2^64 holds none. 0, or -1 with why when the file cannot be
// read (a missing one holds none).
int sub_ranges(const std::string& path, const char* ids, uint32_t first, uint32_t last,
               const std::function<void(std::string)>& note, std::string* why) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) {
        if (errno == ENOENT) return 0;
        *why = path + ": " + strerror(errno);
        return -1;
    }
    const std::unique_ptr<FILE, int (*)(FILE*)> held(f, fclose);
    // getline's buffer, freed on every way out.
    struct line_buf {
        char* p = nullptr;
        size_t cap = 0;
        ~line_buf() { free(p); }
    } buf;
    int number = 0;
    ssize_t n;
    while ((n = getline(&buf.p, &buf.cap, f)) >= 0) {
        ++number;
        // The tools read a line as a C string: a zero byte ends it.
        std::string line(buf.p, strnlen(buf.p, static_cast<size_t>(n)));
        // A CR before the line end is taken off too, which the tools do
        // not (they read no number there): such a file is judged as if it
        // had plain line ends, on the safe side.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const size_t lead = line.find_first_not_of(" \t");
        if (lead == std::string::npos || line[lead] == '#') continue;
        std::string owner, start_text, count_text;
        uint64_t start = 0, count = 0;
        if (!sub_fields(line, &owner, &start_text, &count_text) || !sub_number(start_text, &start) ||
            !sub_number(count_text, &count)) {
            log_warn("%s (line %d): [%s] is no subordinate range (owner:first:count), skipped\n", path.c_str(),
                     number, line.c_str());
            continue;
        }
        const uint64_t end = start + count - 1;  // modulo 2^64, as the tools add
        if (end < start) {
            log_warn("%s (line %d): [%s] holds no ids (first + count - 1 comes before first), skipped\n",
                     path.c_str(), number, line.c_str());
            continue;
        }
        if (start > last || end < first) continue;
        note(path + " gives [" + owner + "] the " + ids + " " + std::to_string(start) + "-" + std::to_string(end));
    }
    if (ferror(f)) {
        *why = path + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

}  // namespace

int os_child_id_subordinates(uint32_t first, uint32_t last, std::vector<std::string>* out, size_t max) {
    int found = 0;
    const std::function<void(std::string)> note = [&](std::string text) {
        ++found;
        if (out->size() < max) out->push_back(std::move(text));
    };
    try {
        std::string why;
        if (sub_ranges(g_subuid.empty() ? OS_CHILD_ID_SUBUID : g_subuid, "uids", first, last, note, &why) != 0 ||
            sub_ranges(g_subgid.empty() ? OS_CHILD_ID_SUBGID : g_subgid, "gids", first, last, note, &why) != 0) {
            out->push_back(why);
            return -1;
        }
    } catch (const std::bad_alloc&) {
        out->push_back(verr2str(VERR_NO_MEMORY));
        return -1;
    }
    return found;
}

void os_child_id_set_sub_files(const char* subuid, const char* subgid) {
    g_subuid = subuid ? subuid : "";
    g_subgid = subgid ? subgid : "";
}
