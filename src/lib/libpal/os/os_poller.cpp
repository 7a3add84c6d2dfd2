// Readiness poller with a poll(2) back end.
//
// The registered objects live in one list sorted by descriptor, guarded by
// the back end's mutex. Each pass of a wait copies the list into a pollfd
// array under the lock, polls without it, and walks the results in
// descriptor order. Before each callback the object is looked up again under
// the lock, so an object removed in the meantime (by another thread or by an
// earlier callback of the same pass) is not called back with a stale user
// pointer; the callback itself runs without the lock.
//
// Ready bits follow what a select set would report: a read interest is met by
// data, a hang-up or an error; a write interest by room or an error; a
// pending error (POLLERR with SO_ERROR not 0) adds 0x200, also for an object
// registered without interest bits.
#define LOG_TAG "pal"

#include "libpal/os/os_poller.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <new>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_err.h"

namespace {

struct entry_t {
    int fd;
    uint32_t events;
    void* user;
};

struct ready_t {
    int fd;
    uint32_t events;
};

struct select_poller_t : os_poller_t {
    std::mutex mu;
    os_socket_t pair[2] = {0, 0};  // sending end, receiving end; guarded by mu
    std::vector<entry_t> list;     // sorted by fd, one entry per fd; guarded by mu

    // Scratch of the waiting thread.
    std::vector<pollfd> pfds;
    std::vector<uint32_t> interest;
    std::vector<ready_t> ready;
    std::vector<int> muted;
};

select_poller_t* self(os_poller_t* p) { return static_cast<select_poller_t*>(p); }

int fd_of(os_socket_t h) { return static_cast<int>(h - 1); }
os_socket_t handle_of(int fd) { return static_cast<os_socket_t>(fd) + 1; }
bool valid_handle(os_socket_t h) { return h > 0 && h - 1 <= INT_MAX; }

std::vector<entry_t>::iterator find_entry(select_poller_t* p, int fd) {
    auto it = std::lower_bound(p->list.begin(), p->list.end(), fd,
                               [](const entry_t& e, int key) { return e.fd < key; });
    return (it != p->list.end() && it->fd == fd) ? it : p->list.end();
}

// Sets the entry of fd (added in order when missing). Caller holds the lock.
// False when the list is full.
bool set_entry(select_poller_t* p, int fd, uint32_t events, void* user) {
    auto it = std::lower_bound(p->list.begin(), p->list.end(), fd,
                               [](const entry_t& e, int key) { return e.fd < key; });
    if (it != p->list.end() && it->fd == fd) {
        it->events = events;
        it->user = user;
        return true;
    }
    if (p->list.size() >= OS_POLLER_MAX_OBJECTS) return false;
    p->list.insert(it, entry_t{fd, events, user});  // capacity reserved at creation: no allocation
    return true;
}

void remove_entry(select_poller_t* p, int fd) {
    auto it = find_entry(p, fd);
    if (it != p->list.end()) p->list.erase(it);
}

int select_insert(os_poller_t* base, const os_poller_object_t* object, uint32_t events, void* user) {
    select_poller_t* p = self(base);
    if (!valid_handle(object->handle)) return 0;
    std::lock_guard<std::mutex> g(p->mu);
    return set_entry(p, fd_of(object->handle), events, user) ? 1 : 0;
}

int select_modify(os_poller_t* base, const os_poller_object_t* object, uint32_t events, void* user) {
    return select_insert(base, object, events, user);
}

int select_remove(os_poller_t* base, const os_poller_object_t* object) {
    select_poller_t* p = self(base);
    if (!valid_handle(object->handle)) return 0;
    std::lock_guard<std::mutex> g(p->mu);
    remove_entry(p, fd_of(object->handle));
    return 1;
}

int send_byte(select_poller_t* p, char byte) {
    std::lock_guard<std::mutex> g(p->mu);
    if (!p->pair[0]) return 0;
    return os_socket_send(p->pair[0], &byte, 1) == 1 ? 1 : 0;
}

int select_spak(os_poller_t* base) { return send_byte(self(base), 'p'); }
int select_kill(os_poller_t* base) { return send_byte(self(base), 'k'); }

// Makes the wake-up pair and registers its receiving end. Caller holds the
// lock (or owns the poller alone).
bool make_pair(select_poller_t* p) {
    if (!os_socket_pair(OS_SOCKET_TCP, p->pair)) {
        log2_at(LOG_ERR | LOG_ERRNO, "os_socket_pair error: ");
        p->pair[0] = p->pair[1] = 0;
        return false;
    }
    if (!set_entry(p, fd_of(p->pair[1]), OS_POLLER_READ, nullptr)) {
        errno = ENOSPC;
        log2_at(LOG_ERR | LOG_ERRNO, "os_poller_select_insert error: ");
        os_socket_exit(p->pair[0]);
        os_socket_exit(p->pair[1]);
        p->pair[0] = p->pair[1] = 0;
        return false;
    }
    return true;
}

// Replaces a broken wake-up pair. rx_open is false when the receiving end is
// no open descriptor any more (its number may already belong to someone
// else, so it is not closed again).
bool reset_pair(select_poller_t* p, bool rx_open) {
    std::lock_guard<std::mutex> g(p->mu);
    if (p->pair[1]) {
        remove_entry(p, fd_of(p->pair[1]));
        if (rx_open) os_socket_exit(p->pair[1]);
    }
    if (p->pair[0]) os_socket_exit(p->pair[0]);
    p->pair[0] = p->pair[1] = 0;
    return make_pair(p);
}

// Copies the registered objects into the pollfd array, leaving out the
// descriptors muted for this call.
void build_poll_set(select_poller_t* p) {
    p->pfds.clear();
    p->interest.clear();
    std::lock_guard<std::mutex> g(p->mu);
    for (const entry_t& e : p->list) {
        if (!p->muted.empty() && std::find(p->muted.begin(), p->muted.end(), e.fd) != p->muted.end()) continue;
        pollfd f{};
        f.fd = e.fd;
        if (e.events & OS_POLLER_READ) f.events |= POLLIN;
        if (e.events & OS_POLLER_WRITE) f.events |= POLLOUT;
        p->pfds.push_back(f);
        p->interest.push_back(e.events);
    }
}

uint32_t ready_bits(const pollfd& f, uint32_t interest) {
    uint32_t bits = 0;
    if ((interest & OS_POLLER_READ) && (f.revents & (POLLIN | POLLHUP | POLLERR))) bits |= OS_POLLER_READ;
    if ((interest & OS_POLLER_WRITE) && (f.revents & (POLLOUT | POLLERR))) bits |= OS_POLLER_WRITE;
    if (f.revents & POLLERR) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(f.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) bits |= OS_POLLER_ERROR;
    }
    return bits;
}

enum class wake_t { none, woken, stop, reset };

// Reads one byte of the wake-up socket.
wake_t read_wake(select_poller_t* p, const pollfd& f) {
    if (!(f.revents & POLLNVAL)) {
        char byte = 0;
        const int r = os_socket_recv(p->pair[1], &byte, 1);
        if (r == 1) return byte == 'k' ? wake_t::stop : wake_t::woken;
        log2_at(LOG_ERR | LOG_ERRNO, "recv ret=%d error: ", r);
    } else {
        errno = EBADF;
        log2_at(LOG_ERR | LOG_ERRNO, "recv ret=%d error: ", -1);
    }
    return reset_pair(p, !(f.revents & POLLNVAL)) ? wake_t::reset : wake_t::stop;
}

int select_wait(os_poller_t* base, os_poller_cb_t cb, int32_t ms) {
    select_poller_t* p = self(base);
    const uint64_t start = os_time_ms();
    p->muted.clear();
    for (;;) {
        int timeout = -1;
        if (ms >= 0) {
            const uint64_t elapsed = os_time_ms() - start;
            if (elapsed >= static_cast<uint64_t>(ms)) return 0;
            timeout = static_cast<int>(static_cast<uint64_t>(ms) - elapsed);
        }
        build_poll_set(p);
        // A first look without waiting: when something is ready already the
        // kernel then skips queueing the thread on every descriptor.
        int n = poll(p->pfds.data(), p->pfds.size(), 0);
        if (n == 0 && timeout != 0) n = poll(p->pfds.data(), p->pfds.size(), timeout);
        if (n == 0) return 0;
        if (n < 0) return errno == EINTR ? 0 : -1;

        const int wake_fd = p->pair[1] ? fd_of(p->pair[1]) : -1;  // only this thread changes it
        bool stop = false;
        bool woken = false;
        bool overflow = false;
        p->ready.clear();
        for (size_t i = 0; i < p->pfds.size(); i++) {
            const pollfd& f = p->pfds[i];
            if (!f.revents) continue;
            if (f.fd == wake_fd) {
                const wake_t w = read_wake(p, f);
                if (w == wake_t::reset) return 0;
                if (w == wake_t::stop) {
                    stop = true;
                    break;
                }
                woken = true;
                continue;
            }
            if (f.revents & POLLNVAL) {  // a registered descriptor was closed: as select's EBADF
                errno = EBADF;
                return -1;
            }
            const uint32_t bits = ready_bits(f, p->interest[i]);
            if (!bits) {
                // A condition that no bit reports (a hang-up without read
                // interest) would end every poll at once: leave the
                // descriptor out for the rest of this call.
                p->muted.push_back(f.fd);
                continue;
            }
            if (p->ready.size() >= OS_POLLER_MAX_EVENTS) {
                if (!overflow) pl_chk_assert_log(__FILE__, __LINE__, __func__, "eventn < pl_arrayn(poller_events)");
                overflow = true;
                continue;
            }
            p->ready.push_back(ready_t{f.fd, bits});
        }

        int called = 0;
        for (const ready_t& r : p->ready) {
            void* user = nullptr;
            {
                std::lock_guard<std::mutex> g(p->mu);
                auto it = find_entry(p, r.fd);
                if (it == p->list.end()) continue;  // removed since the poll
                user = it->user;
                if (it->events & OS_POLLER_ONESHOT) p->list.erase(it);
            }
            os_poller_object_t object{OS_POLLER_OBJECT_SOCKET, handle_of(r.fd)};
            cb(base, &object, r.events, user);
            called++;
        }
        if (stop) return -1;
        if (called) return called;
        if (woken) return 0;
    }
}

int select_exit(os_poller_t* base) {
    select_poller_t* p = self(base);
    if (p->pair[0]) os_socket_exit(p->pair[0]);
    if (p->pair[1]) os_socket_exit(p->pair[1]);
    delete p;
    return 0;
}

}  // namespace

os_poller_t* os_poller_select_init() {
    auto* p = new (std::nothrow) select_poller_t();
    if (!p) return nullptr;
    p->priv = nullptr;
    p->type = OS_POLLER_TYPE_SELECT;
    p->support = OS_POLLER_SELECT_SUPPORT;
    p->exit = select_exit;
    p->kill = select_kill;
    p->spak = select_spak;
    p->wait = select_wait;
    p->insert = select_insert;
    p->remove = select_remove;
    p->modify = select_modify;
    p->attach = nullptr;
    try {
        p->list.reserve(OS_POLLER_MAX_OBJECTS);
        p->pfds.reserve(OS_POLLER_MAX_OBJECTS);
        p->interest.reserve(OS_POLLER_MAX_OBJECTS);
        p->ready.reserve(OS_POLLER_MAX_EVENTS);
    } catch (const std::bad_alloc&) {
        pl_chk_assert_log(__FILE__, __LINE__, __func__, "poller->list");
        delete p;
        return nullptr;
    }
    if (!make_pair(p)) {
        delete p;
        return nullptr;
    }
    return p;
}

os_poller_t* os_poller_init(void* priv) {
    os_poller_t* p = os_poller_select_init();
    if (p) p->priv = priv;
    return p;
}

void* os_poller_priv(os_poller_t* p) { return p ? p->priv : nullptr; }

uint16_t os_poller_type(os_poller_t* p) { return p ? p->type : 0; }

int os_poller_support(os_poller_t* p, uint32_t events) {
    PL_CHK_ASSERT(p, 0);
    return (p->support & events) == events ? 1 : 0;
}

int os_poller_insert(os_poller_t* poller, const os_poller_object_t* object, uint32_t events, void* user) {
    PL_CHK_ASSERT(poller && poller->insert && object, 0);
    PL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
    return poller->insert(poller, object, events, user);
}

int os_poller_remove(os_poller_t* poller, const os_poller_object_t* object) {
    PL_CHK_ASSERT(poller && poller->remove && object, 0);
    PL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
    return poller->remove(poller, object);
}

int os_poller_modify(os_poller_t* poller, const os_poller_object_t* object, uint32_t events, void* user) {
    PL_CHK_ASSERT(poller && poller->modify && object, 0);
    PL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
    return poller->modify(poller, object, events, user);
}

int os_poller_wait(os_poller_t* poller, os_poller_cb_t func, int32_t ms) {
    PL_CHK_ASSERT(poller && poller->wait && func, -1);
    return poller->wait(poller, func, ms);
}

int os_poller_spak(os_poller_t* p) { return (p && p->spak) ? p->spak(p) : 0; }

int os_poller_kill(os_poller_t* p) { return (p && p->kill) ? p->kill(p) : 0; }

int os_poller_attach(os_poller_t* p) {
    if (p && p->attach) p->attach(p);
    return 0;
}

int os_poller_exit(os_poller_t* p) {
    if (!p) return 0;
    os_poller_kill(p);
    PL_CHK_ASSERT(p->exit, -1);
    return p->exit(p);
}
