// The claims between daemons on the local member files of RAID sets: the
// one place where a set speaks to the other daemons of the host.
#define LOG_TAG "raid"
#include "libraid/raid_claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "liblog/liblog.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/posix/os_own_file.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_path.h"
#include "libraid/raid.h"

// One claim of this process: the descriptor of its file, the file's
// identity, and the opens of this process that hold it (guarded by the
// registry's lock). A claim no open holds any more is kept a moment
// (idle: its descriptor, no lock) for the next open of its member.
struct raid_claim {
    char name[48] = "";
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int opens = 0;
    int writers = 0;
    std::chrono::steady_clock::time_point idle_since{};
};

namespace {

using steady = std::chrono::steady_clock;

// The bytes whose read locks say that a set holds the member open, and
// open for writing; the last holder's exclusive lock covers both.
constexpr off_t kClaimOpen = 0;
constexpr off_t kClaimWriter = 1;
constexpr off_t kClaimBytes = 2;
// How long a taker waits for another daemon that holds a claim's file
// under its exclusive lock (only while it removes it: a few system calls).
constexpr auto kLockWait = std::chrono::seconds(2);
constexpr auto kLockPause = std::chrono::milliseconds(1);
// How long a claim that no open of this process holds keeps its file (with
// no lock: it holds nothing back from anyone) before it goes, and how many
// are kept: a set opened again at once (a client that opens and closes it
// for each piece of work) neither makes nor removes a file per member.
constexpr unsigned kLingerMs = 1000;
constexpr size_t kIdleMost = 32;

struct claim_registry {
    std::mutex lock;
    int dir = -1;                  // the folder, judged once (walked again when its path names another)
    char path[PL_PATH_MAX] = "";   // its path
    std::map<std::string, raid_claim*, std::less<>> by_name;
    // The idle claims, the longest idle first; the thread that lets them
    // go when their time is up runs while there are any.
    raid_claim* idle[kIdleMost + 1] = {};
    size_t idle_count = 0;
    std::chrono::milliseconds linger{kLingerMs};
    std::condition_variable idle_cv;
    bool sweeping = false;
    pid_t sweeper_of = 0;  // the process whose thread it is (a forked child has none)

    claim_registry() { snprintf(path, sizeof path, "%s", RAID_CLAIM_DIR); }
};

claim_registry& claims() {
    static auto* r = new claim_registry;  // outlives every set
    return *r;
}

bool ofd_lock(int fd, short type, off_t at, off_t len = 1) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = len;
    return fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// Whether another open file (another process's claim) holds a lock on the
// byte at.
bool locked_elsewhere(int fd, off_t at) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

// The claim file's name of a member file.
void claim_name(const raid_member_id& id, char* out, size_t size) {
    if (id.bdev) snprintf(out, size, "bdev-%" PRIx64, id.dev);
    else snprintf(out, size, "%" PRIx64 "-%" PRIx64, id.dev, id.ino);
}

bool same_file(const struct stat& a, dev_t dev, ino_t ino) { return a.st_dev == dev && a.st_ino == ino; }

// Whether the file (dev, ino) is the one at name in the folder at the
// folder's path: the file the other daemons open. Under the registry's
// lock.
bool named_at_path(const claim_registry& r, const char* name, dev_t dev, ino_t ino) {
    char path[PL_PATH_MAX + 64];
    snprintf(path, sizeof path, "%s/%s", r.path, name);
    struct stat st {};
    return fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, dev, ino);
}

// Whether the folder held is still the one at its path. Under the
// registry's lock.
bool dir_named(const claim_registry& r) {
    struct stat held {}, named {};
    return r.dir >= 0 && fstat(r.dir, &held) == 0 && stat(r.path, &named) == 0 &&
           same_file(named, held.st_dev, held.st_ino);
}

// The folder of the claims: the one held, else walked (made when missing)
// and judged. again: the one held is no longer the one at its path (removed
// or replaced): walked afresh. Under the registry's lock. Its descriptor,
// or -1 with err filled. May throw std::bad_alloc.
int claims_dir(claim_registry& r, bool again, pl_err_t* err) {
    if (r.dir >= 0 && !again) return r.dir;
    if (r.dir >= 0) {
        log_warn("the folder of the RAID claims [%s] was removed or replaced: made again\n", r.path);
        close(r.dir);
        r.dir = -1;
    }
    r.dir = os_own_dir_open(r.path, 0700, err);
    return r.dir;
}

// The claim file at name, opened (made when missing) as the daemon's own
// and locked (open, and open for writing when writer) while it is the one
// at its name in the folder at the folder's path (the folder walked again
// when it is no longer there): another daemon that removes it holds it
// under an exclusive lock meanwhile, which is waited for a little. Its
// descriptor, its identity in *ids, or -1 with err filled. May throw
// std::bad_alloc.
int lock_file(claim_registry& r, const char* name, bool writer, struct stat* ids, pl_err_t* err) {
    char path[PL_PATH_MAX + 64];
    snprintf(path, sizeof path, "%s/%s", r.path, name);
    const auto until = steady::now() + kLockWait;
    for (bool again = false;;) {
        const int dir = claims_dir(r, again, err);
        if (dir < 0) return -1;
        // Made, or taken as it is when it passes the checks of the
        // daemon's own files.
        os_held_fd fd(os_own_file_openat(dir, path, O_RDWR | O_CREAT, 0600, err));
        if (fd.fd < 0 && dir_named(r)) return -1;
        // Both bytes at once for a writer (they are adjacent).
        const bool locked = fd.fd >= 0 && ofd_lock(fd.fd, F_RDLCK, kClaimOpen, writer ? kClaimBytes : 1);
        const int eno = locked || fd.fd < 0 ? ENOENT : errno;
        if (locked && fstat(fd.fd, ids) == 0 && named_at_path(r, name, ids->st_dev, ids->st_ino)) return fd.release();
        if (steady::now() >= until) {
            char buf[256];
            PL_ERR_SET(err, os_verr_get(eno), "[%s] cannot be locked: %s", path, os_errno_cstr(eno, buf, sizeof buf));
            return -1;
        }
        // The folder gone: made again; the file removed meanwhile: made
        // again at once; held by its remover: a moment later.
        again = !dir_named(r);
        if (fd.fd >= 0 && !locked) std::this_thread::sleep_for(kLockPause);
    }
}

// The claim forgotten: its descriptor (its locks) closed, its entry and
// memory gone; its file stays. Under the registry's lock.
void forget(claim_registry& r, raid_claim* c) {
    close(c->fd);
    if (auto it = r.by_name.find(std::string_view(c->name)); it != r.by_name.end() && it->second == c)
        r.by_name.erase(it);
    delete c;
}

// The claim let go by this process: its file goes unless another process
// holds it (its read locks refuse the exclusive lock, which takes the
// place of this process's own), or it is no longer the one at its name. A
// taker that opened it before it went finds it unnamed once it has its
// lock, and makes a new one. Under the registry's lock.
void let_go(claim_registry& r, raid_claim* c) {
    struct stat st {};
    if (ofd_lock(c->fd, F_WRLCK, 0, kClaimBytes) && r.dir >= 0 &&
        fstatat(r.dir, c->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, c->dev, c->ino))
        unlinkat(r.dir, c->name, 0);
    forget(r, c);
}

// Takes c off the idle list. Under the registry's lock.
void idle_out(claim_registry& r, raid_claim* c) {
    for (size_t i = 0; i < r.idle_count; ++i) {
        if (r.idle[i] != c) continue;
        std::copy(r.idle + i + 1, r.idle + r.idle_count, r.idle + i);
        r.idle[--r.idle_count] = nullptr;
        return;
    }
}

// Lets go of the idle claims whose time is up (all of them with all), the
// longest idle first. Under the registry's lock.
void let_go_idle(claim_registry& r, bool all) {
    const auto now = steady::now();
    while (r.idle_count > 0 && (all || now - r.idle[0]->idle_since >= r.linger)) {
        raid_claim* c = r.idle[0];
        idle_out(r, c);
        let_go(r, c);
    }
}

// The thread that lets idle claims go when their time is up; it ends when
// none is left. One for the process at a time.
int sweep(void* arg) {
    auto* r = static_cast<claim_registry*>(arg);
    std::unique_lock<std::mutex> g(r->lock);
    while (r->idle_count > 0) {
        let_go_idle(*r, false);
        if (r->idle_count > 0) r->idle_cv.wait_until(g, r->idle[0]->idle_since + r->linger);
    }
    r->sweeping = false;
    return 0;
}

// The last holder of this process let go of c: kept idle for the next
// open of its member (its locks dropped), or let go at once when claims
// are not kept or no thread can let it go later. Allocates nothing but
// the thread. Under the registry's lock.
void idle_in(claim_registry& r, raid_claim* c) {
    if (r.sweeping && r.sweeper_of != getpid()) r.sweeping = false;
    if (r.linger.count() > 0 && !r.sweeping) {
        // The process's own thread, whichever set's close starts it: no
        // user's account has its stack or what it frees.
        const mem_acct_scope none(nullptr);
        if (os_thread_t* t = os_thread_init("raid_claim", sweep, &r, 0)) {
            os_thread_release(t);
            r.sweeping = true;
            r.sweeper_of = getpid();
        }
    }
    if (r.linger.count() <= 0 || !r.sweeping) {
        let_go(r, c);
        return;
    }
    ofd_lock(c->fd, F_UNLCK, 0, kClaimBytes);
    c->idle_since = steady::now();
    r.idle[r.idle_count++] = c;
    if (r.idle_count > kIdleMost) {
        raid_claim* oldest = r.idle[0];
        idle_out(r, oldest);
        let_go(r, oldest);
    }
    // The thread waits for the longest kept one, which this one does not
    // change: it is not woken.
}

// An idle claim taken up again by an open (a writable one when write): its
// locks taken again while its file is still the one at its name. false
// when another daemon removed it meanwhile (or holds it to remove it): c
// is forgotten then, to be made afresh. Under the registry's lock.
bool wake(claim_registry& r, raid_claim* c, bool write) {
    idle_out(r, c);
    if (ofd_lock(c->fd, F_RDLCK, kClaimOpen, write ? kClaimBytes : 1) && named_at_path(r, c->name, c->dev, c->ino))
        return true;
    forget(r, c);
    return false;
}

raid_claim* take(claim_registry& r, const raid_member_id& id, bool write, pl_err_t* err) {
    char name[48];
    claim_name(id, name, sizeof name);
    raid_claim* c = nullptr;
    if (auto it = r.by_name.find(std::string_view(name)); it != r.by_name.end()) c = it->second;
    if (c && c->opens == 0) {
        if (!wake(r, c, write)) c = nullptr;
    } else if (c && !named_at_path(r, c->name, c->dev, c->ino)) {
        // Removed, renamed or replaced while held (the file or its
        // folder): another daemon would make a new file and find no lock
        // on it. Made again (the locks of this process's holders taken on
        // the file now at the name) before this open trusts it; the old
        // one goes with its descriptor.
        struct stat ids {};
        const int fd = lock_file(r, c->name, write || c->writers > 0, &ids, err);
        if (fd < 0) return nullptr;
        close(c->fd);
        c->fd = fd;
        c->dev = ids.st_dev;
        c->ino = ids.st_ino;
        log_warn("the RAID claim [%s/%s] was removed or replaced while held: made again\n", r.path, c->name);
    } else if (c && write && c->writers == 0 && !ofd_lock(c->fd, F_RDLCK, kClaimWriter)) {
        // No other daemon holds the file exclusively while this one holds
        // its first byte: not expected.
        const int eno = errno;
        char buf[256];
        PL_ERR_SET(err, os_verr_get(eno), "[%s/%s] cannot be locked: %s", r.path, c->name,
                   os_errno_cstr(eno, buf, sizeof buf));
        return nullptr;
    }
    struct stat ids {};
    if (!c) {
        // What it takes in memory first: a file is made only for a claim
        // that is kept.
        auto owned = std::make_unique<raid_claim>();
        snprintf(owned->name, sizeof owned->name, "%s", name);
        const auto slot = r.by_name.emplace(name, owned.get()).first;
        int fd = -1;
        try {
            fd = lock_file(r, name, write, &ids, err);
        } catch (const std::bad_alloc&) {
            r.by_name.erase(slot);
            throw;
        }
        if (fd < 0) {
            r.by_name.erase(slot);
            return nullptr;
        }
        owned->fd = fd;
        owned->dev = ids.st_dev;
        owned->ino = ids.st_ino;
        c = owned.release();
    }
    ++c->opens;
    if (write) ++c->writers;
    return c;
}

}  // namespace

int raid_claim_set_dir(const char* path, pl_err_t* errp) {
    const char* use = path && *path ? path : RAID_CLAIM_DIR;
    if (use[0] != '/' || strlen(use) >= PL_PATH_MAX) {
        PL_ERR_SET(errp, VERR_INVALID_PARAMETER,
                   "[%s] is no absolute path of at most %zu bytes: the claims of RAID sets between daemons lie in one "
                   "folder for the whole host", use, PL_PATH_MAX - 1);
        return -1;
    }
    claim_registry& r = claims();
    std::lock_guard<std::mutex> g(r.lock);
    if (strcmp(r.path, use) == 0) return 0;
    let_go_idle(r, true);
    snprintf(r.path, sizeof r.path, "%s", use);
    if (r.dir >= 0) close(r.dir);
    r.dir = -1;
    return 0;
}

void raid_claim_get_dir(char* out, size_t size) {
    claim_registry& r = claims();
    std::lock_guard<std::mutex> g(r.lock);
    snprintf(out, size, "%s", r.path);
}

raid_claim* raid_claim_take(const raid_member_id* id, bool write, pl_err_t* errp) {
    claim_registry& r = claims();
    std::lock_guard<std::mutex> g(r.lock);
    try {
        return take(r, *id, write, errp);
    } catch (const std::bad_alloc&) {
        PL_ERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
}

void raid_claim_release(raid_claim* c, bool write) {
    claim_registry& r = claims();
    std::lock_guard<std::mutex> g(r.lock);
    --c->opens;
    if (write) --c->writers;
    if (c->opens > 0) {
        if (write && c->writers == 0) ofd_lock(c->fd, F_UNLCK, kClaimWriter);
        return;
    }
    idle_in(r, c);
}

void raid_claim_set_linger(unsigned ms) {
    claim_registry& r = claims();
    std::lock_guard<std::mutex> g(r.lock);
    r.linger = std::chrono::milliseconds(ms);
    if (ms == 0) let_go_idle(r, true);
    r.idle_cv.notify_one();
}

bool raid_claim_refused(raid_claim* c, bool write) {
    claim_registry& r = claims();
    std::lock_guard<std::mutex> g(r.lock);
    return locked_elsewhere(c->fd, write ? kClaimOpen : kClaimWriter);
}

bool raid_claim_named(raid_claim* c) {
    claim_registry& r = claims();
    std::lock_guard<std::mutex> g(r.lock);
    return named_at_path(r, c->name, c->dev, c->ino);
}

void raid_claim_path(raid_claim* c, char* out, size_t size) {
    claim_registry& r = claims();
    std::lock_guard<std::mutex> g(r.lock);
    snprintf(out, size, "%s/%s", r.path, c->name);
}
