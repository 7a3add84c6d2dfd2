/*
 * Exercises the socket poller on real descriptors: a test makes a poller with a private pointer,
 * registers objects with an interest mask, calls the wait, and checks both its result and the
 * callbacks made. The callbacks find their recorder through that private pointer, so the recorder
 * has to outlive the poller. A wait gives the number of callbacks made, 0 after a time-out or a
 * plain wake-up, and -1 after a kill or a failure. Several tests rely on the order in which
 * sockets are created, because the poller walks its objects by descriptor number and new
 * descriptors take the lowest free one.
 */
#include "libpal/os/os_poller.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "liblog/liblog.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

// The process-wide logger is made before any test starts threads that log
// (its first creation is not meant to race with concurrent first use).
class LoggerFirst : public ::testing::Environment {
public:
    // GoogleTest runs this before the first test, and only the side effect counts: the returned
    // context is dropped.
    void SetUp() override { log2_get_ctx(nullptr); }
};
// Initialising this constant registers the environment before main runs the tests. GoogleTest
// takes ownership of the object, so nothing here deletes it.
const ::testing::Environment* const kLoggerFirst = ::testing::AddGlobalTestEnvironment(new LoggerFirst);

// A handle is the descriptor plus one, so descriptor 0 is handle 1 and handle 0 is free to mean
// "no socket". The raw number is needed for close and fcntl.
int fd_of(os_socket_t s) { return static_cast<int>(s - 1); }
os_socket_t handle_of(int fd) { return static_cast<os_socket_t>(fd) + 1; }
os_poller_object_t obj(os_socket_t h) { return os_poller_object_t{OS_POLLER_OBJECT_SOCKET, h}; }

// Ends the poller when its Poller goes out of scope. Locals are destroyed in reverse order, so a
// recorder or context declared before the poller is still alive while the poller shuts down.
struct PollerDeleter {
    void operator()(os_poller_t* p) const { os_poller_exit(p); }
};
using Poller = std::unique_ptr<os_poller_t, PollerDeleter>;

// Owns both ends of a connected pair. A zero slot means "nothing to close", so a test that closes
// an end by hand must also zero its slot, or the destructor closes that number again.
struct Pair {
    os_socket_t h[2] = {0, 0};
    // A fatal ASSERT cannot be used in a constructor, so a failed pair is only recorded and the
    // test runs on.
    Pair() { EXPECT_EQ(os_socket_pair(OS_SOCKET_TCP, h), 1); }
    ~Pair() { close_all(); }
    void close_all() {
        for (os_socket_t& s : h) {
            if (s) close(fd_of(s));
            // Zeroing makes a second call harmless: the destructor finds nothing left after an
            // explicit close_all.
            s = 0;
        }
    }
    // A copy would close the same numbers twice, and by then they might belong to other
    // descriptors.
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

// One callback as the poller made it.
struct Call {
    os_socket_t handle;
    uint8_t type;
    uint32_t events;
    void* user;
};

// Records every callback; the poller's private pointer leads to it.
struct Recorder {
    // Guards calls while a waiting thread records. The tests read calls without it, which is fine
    // only after the wait has returned or its thread has been joined.
    std::mutex mu;
    std::vector<Call> calls;
    // The poller takes a plain function pointer, so there is no this; the cast is valid only if
    // os_poller_init was given a Recorder.
    static int cb(os_poller_t* p, os_poller_object_t* o, uint32_t events, void* user) {
        auto* r = static_cast<Recorder*>(os_poller_priv(p));
        std::lock_guard<std::mutex> g(r->mu);
        // The object's fields are copied, so the record does not depend on how long the object
        // passed in lives.
        r->calls.push_back(Call{o->handle, o->type, events, user});
        return 0;
    }
};

// Lists the descriptors open right now; the difference between two such sets shows what was opened
// in between. The set is empty if the directory cannot be read.
std::set<int> open_fds() {
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return fds;
    // Reading the directory takes a descriptor too, which would show up in its own listing. Its
    // number is saved here because d can't be used after closedir.
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        // Skips "." and ".."; the other entries are decimal descriptor numbers.
        if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
    }
    closedir(d);
    fds.erase(own);
    return fds;
}

// Raises the soft descriptor limit to at least n when the hard limit allows.
bool fd_limit_at_least(rlim_t n) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_cur >= n) return true;
    // Only the soft limit can be raised freely, up to the hard one. The callers skip their test
    // when this gives false.
    if (rl.rlim_max < n) return false;
    // The raised limit is not put back, so it stays in force for the tests that run later in the
    // same process.
    rl.rlim_cur = n;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// A non-blocking loopback TCP connection attempt to a port nobody listens on:
// the socket ends up with a pending ECONNREFUSED.
os_socket_t refused_socket() {
    const os_socket_t probe = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET);
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    EXPECT_TRUE(os_ipaddr_set(&a, "127.0.0.1", 0, 1));
    EXPECT_EQ(os_socket_bind(probe, &a), 1);
    os_ipaddr_t bound;
    // The address the probe was really given is read back, because the connect below has to aim at
    // exactly that port.
    EXPECT_EQ(os_socket_local(probe, &bound), 1);
    os_socket_exit(probe);  // bound, never listened on, closed: the port refuses
    const os_socket_t s = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET);
    // The result is not checked, as the refusal is meant to be seen through the poller. The caller
    // owns the returned socket and must end it with os_socket_exit.
    os_socket_connect(s, &bound);
    return s;
}

}  // namespace

// Covers what needs no readiness: the private pointer, the type, the supported masks, and the
// calls that must be refused with 0 or -1 and a logged condition.
TEST(OsPollerTest, GenericPartAndRefusals) {
    int tag = 0;
    Poller p(os_poller_init(&tag));
    ASSERT_TRUE(p);
    EXPECT_EQ(os_poller_priv(p.get()), &tag);
    EXPECT_EQ(os_poller_type(p.get()), OS_POLLER_TYPE_SELECT);
    EXPECT_EQ(os_poller_support(p.get(), 0x23), 1);
    EXPECT_EQ(os_poller_support(p.get(), 0x1), 1);
    EXPECT_EQ(os_poller_support(p.get(), 0x10), 0);
    // The mask is judged as a whole: 0x1 alone is supported, but together with the unsupported
    // 0x10 the answer is 0.
    EXPECT_EQ(os_poller_support(p.get(), 0x11), 0);
    EXPECT_EQ(os_poller_attach(p.get()), 0);

    LogCapture cap;
    Pair s;
    // The handle is a good one, so the refusals that follow can only come from the object's type.
    const os_poller_object_t proc{OS_POLLER_OBJECT_PROC, s.h[0]};
    EXPECT_EQ(os_poller_insert(p.get(), &proc, OS_POLLER_READ, nullptr), 0);
    // The log carries the failed condition as source text, so rewording that check in the poller
    // breaks these expectations.
    EXPECT_TRUE(cap.contains("object->type != OS_POLLER_OBJECT_PROC"));
    EXPECT_EQ(os_poller_modify(p.get(), &proc, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(os_poller_remove(p.get(), &proc), 0);
    EXPECT_EQ(os_poller_insert(p.get(), nullptr, OS_POLLER_READ, nullptr), 0);
    EXPECT_TRUE(cap.contains("poller && poller->insert && object"));
    EXPECT_EQ(os_poller_insert(nullptr, &proc, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(os_poller_remove(p.get(), nullptr), 0);
    EXPECT_TRUE(cap.contains("poller && poller->remove && object"));
    EXPECT_EQ(os_poller_modify(p.get(), nullptr, 0, nullptr), 0);
    EXPECT_TRUE(cap.contains("poller && poller->modify && object"));
    EXPECT_EQ(os_poller_wait(p.get(), nullptr, 0), -1);
    EXPECT_TRUE(cap.contains("poller && poller->wait && func"));
    // Handle 0 stands for descriptor -1, so there is nothing to register.
    const os_poller_object_t none = obj(0);
    EXPECT_EQ(os_poller_insert(p.get(), &none, OS_POLLER_READ, nullptr), 0);  // no descriptor
    EXPECT_EQ(os_poller_exit(nullptr), 0);
}

TEST(OsPollerTest, TimeOutWithoutEvents) {
    Watchdog wd(10);
    Recorder rec;
    Poller p(os_poller_init(&rec));
    ASSERT_TRUE(p);
    Pair s;
    const os_poller_object_t o = obj(s.h[0]);
    ASSERT_EQ(os_poller_insert(p.get(), &o, OS_POLLER_READ, nullptr), 1);
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 0), 0);
    // A time-out of 0 looks once and returns, 20 really waits; both end with 0 and no callback,
    // since nobody has written to the pair.
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 20), 0);
    EXPECT_TRUE(rec.calls.empty());
}

// Each case: the interest registered, how the socket is made ready, the bits
// the callback must receive.
TEST(OsPollerTest, ReadyBitsFollowInterestAndCondition) {
    Watchdog wd(10);
    // The way a case brings its socket into the state to be reported.
    enum class Make { data, peer_closed, nothing, refused };
    struct Case {
        const char* name;
        uint32_t interest;
        Make make;
        uint32_t want;
    } cases[] = {
        {"data, read interest", OS_POLLER_READ, Make::data, OS_POLLER_READ},
        {"idle, write interest", OS_POLLER_WRITE, Make::nothing, OS_POLLER_WRITE},
        {"data, both", OS_POLLER_READ | OS_POLLER_WRITE, Make::data, OS_POLLER_READ | OS_POLLER_WRITE},
        {"peer closed, read interest", OS_POLLER_READ, Make::peer_closed, OS_POLLER_READ},
        {"refused connect, no interest", 0, Make::refused, OS_POLLER_ERROR},
        {"refused connect, read interest", OS_POLLER_READ, Make::refused, OS_POLLER_READ | OS_POLLER_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        Poller p(os_poller_init(&rec));
        ASSERT_TRUE(p);
        Pair pair;
        // Normally the first end of the pair is watched. The refused case puts its own socket
        // here, which the pair does not own, hence the separate variable and the os_socket_exit at
        // the end.
        os_socket_t watched = pair.h[0];
        os_socket_t refused = 0;
        if (c.make == Make::data) {
            ASSERT_EQ(os_socket_send(pair.h[1], "x", 1), 1);
        }
        // A closed peer leaves an end-of-file to read, and that counts as readable, so the wanted
        // bit is the ordinary read bit.
        if (c.make == Make::peer_closed) {
            close(fd_of(pair.h[1]));
            pair.h[1] = 0;
        }
        // The error bit comes without being asked for: interest 0 still gets it, and read interest
        // gets it on top of the read bit.
        if (c.make == Make::refused) watched = refused = refused_socket();
        int user = 0;
        const os_poller_object_t o = obj(watched);
        ASSERT_EQ(os_poller_insert(p.get(), &o, c.interest, &user), 1);
        // The result is the number of callbacks. The long time-out gives the connection attempt
        // time to be refused.
        ASSERT_EQ(os_poller_wait(p.get(), Recorder::cb, 2000), 1);
        ASSERT_EQ(rec.calls.size(), 1u);
        EXPECT_EQ(rec.calls[0].handle, watched);
        EXPECT_EQ(rec.calls[0].type, OS_POLLER_OBJECT_SOCKET);
        EXPECT_EQ(rec.calls[0].events, c.want);
        EXPECT_EQ(rec.calls[0].user, &user);
        // The socket is still registered when it is closed. That does no harm here because no
        // further wait follows before the poller goes away.
        if (refused) os_socket_exit(refused);
    }
}

// The byte is never read, so the silence of the second wait can only mean that the registration is
// gone.
TEST(OsPollerTest, OneShotObjectIsCalledOnceThenUnregistered) {
    Watchdog wd(10);
    Recorder rec;
    Poller p(os_poller_init(&rec));
    ASSERT_TRUE(p);
    Pair s;
    ASSERT_EQ(os_socket_send(s.h[1], "x", 1), 1);
    const os_poller_object_t o = obj(s.h[0]);
    ASSERT_EQ(os_poller_insert(p.get(), &o, OS_POLLER_READ | OS_POLLER_ONESHOT, nullptr), 1);
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 1000), 1);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].events, OS_POLLER_READ);  // 0x20 is not handed on
    // Still readable, but no longer registered.
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 30), 0);
    EXPECT_EQ(rec.calls.size(), 1u);
}

TEST(OsPollerTest, ModifyChangesInterestAndUserPointer) {
    Watchdog wd(10);
    Recorder rec;
    Poller p(os_poller_init(&rec));
    ASSERT_TRUE(p);
    Pair s;
    int a = 0, b = 0;
    const os_poller_object_t o = obj(s.h[0]);
    ASSERT_EQ(os_poller_insert(p.get(), &o, OS_POLLER_READ, &a), 1);
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 20), 0);  // idle: not readable
    // Modify replaces the interest instead of adding to it, and the user pointer with it. An idle
    // connected socket can be written to, so this wait ends at once with the write bit alone.
    ASSERT_EQ(os_poller_modify(p.get(), &o, OS_POLLER_WRITE, &b), 1);
    ASSERT_EQ(os_poller_wait(p.get(), Recorder::cb, 1000), 1);
    // Index 0 is the first callback of the whole test, as the earlier wait made none.
    EXPECT_EQ(rec.calls[0].events, OS_POLLER_WRITE);
    EXPECT_EQ(rec.calls[0].user, &b);
    ASSERT_EQ(os_poller_remove(p.get(), &o), 1);
    EXPECT_EQ(os_poller_remove(p.get(), &o), 1);  // not registered: no error
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 20), 0);
    // Modify registers an object that is missing.
    ASSERT_EQ(os_poller_modify(p.get(), &o, OS_POLLER_WRITE, &a), 1);
    ASSERT_EQ(os_poller_wait(p.get(), Recorder::cb, 1000), 1);
    EXPECT_EQ(rec.calls.back().user, &a);
}

// The poller holds at most 1024 objects, its wake-up socket included;
// registering a descriptor again only updates it. Registration does not
// touch the descriptor, so numbers of closed descriptors serve here, far
// above what a select set could hold.
TEST(OsPollerTest, CountsEachDescriptorOnceUpToTheLimit) {
    Poller p(os_poller_init());
    ASSERT_TRUE(p);
    const int base = 100000;
    const os_poller_object_t first = obj(handle_of(base));
    // 3000 repeats are far more than the limit of 1024, so the calls would start to fail if
    // repeats were counted.
    for (int i = 0; i < 3000; i++) ASSERT_EQ(os_poller_insert(p.get(), &first, OS_POLLER_READ, nullptr), 1);
    // Adds i = 1 to 1022. With the first descriptor and the wake-up socket that makes 1022 + 1 + 1
    // = 1024, a full poller.
    for (unsigned i = 1; i < OS_POLLER_MAX_OBJECTS - 1; i++) {
        const os_poller_object_t o = obj(handle_of(base + static_cast<int>(i)));
        ASSERT_EQ(os_poller_insert(p.get(), &o, OS_POLLER_READ, nullptr), 1) << i;
    }
    // 105000 lies outside the registered numbers 100000 to 101022, so it needs a slot of its own.
    const os_poller_object_t extra = obj(handle_of(base + 5000));
    EXPECT_EQ(os_poller_insert(p.get(), &extra, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(os_poller_modify(p.get(), &extra, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(os_poller_insert(p.get(), &first, OS_POLLER_WRITE, nullptr), 1);  // an update still fits
    ASSERT_EQ(os_poller_remove(p.get(), &first), 1);
    // The removal just above freed one slot, which the refused descriptor can now take.
    EXPECT_EQ(os_poller_insert(p.get(), &extra, OS_POLLER_READ, nullptr), 1);
    // Starts at 1 because the first descriptor is already removed. No wait is made in this test:
    // with unopened descriptors registered it would fail.
    for (unsigned i = 1; i < OS_POLLER_MAX_OBJECTS - 1; i++) {
        const os_poller_object_t o = obj(handle_of(base + static_cast<int>(i)));
        ASSERT_EQ(os_poller_remove(p.get(), &o), 1);
    }
    ASSERT_EQ(os_poller_remove(p.get(), &extra), 1);
}

TEST(OsPollerTest, DescriptorsAbove1024AreServed) {
    Watchdog wd(10);
    // F_DUPFD_CLOEXEC fails if the number asked for is not below the soft limit, so 2048 needs a
    // limit above it.
    if (!fd_limit_at_least(2100)) GTEST_SKIP() << "descriptor limit too low";
    Recorder rec;
    Poller p(os_poller_init(&rec));
    ASSERT_TRUE(p);
    Pair s;
    // Gives the lowest free number from 2048 up, so the result may be higher. The duplicate refers
    // to the same socket, and a byte sent to the other end makes it readable too.
    const int high = fcntl(fd_of(s.h[0]), F_DUPFD_CLOEXEC, 2048);
    ASSERT_GE(high, 2048);
    ASSERT_EQ(os_socket_send(s.h[1], "x", 1), 1);
    const os_poller_object_t o = obj(handle_of(high));
    ASSERT_EQ(os_poller_insert(p.get(), &o, OS_POLLER_READ, nullptr), 1);
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 1000), 1);
    ASSERT_EQ(rec.calls.size(), 1u);
    // The callback must name the handle that was registered, not the lower one for the same
    // socket.
    EXPECT_EQ(rec.calls[0].handle, handle_of(high));
    // The pair knows nothing of the duplicate, so it is closed by hand.
    close(high);
}

TEST(OsPollerTest, ClosedRegisteredDescriptorFailsTheWait) {
    Watchdog wd(10);
    Recorder rec;
    Poller p(os_poller_init(&rec));
    ASSERT_TRUE(p);
    Pair s;
    const os_poller_object_t o = obj(s.h[0]);
    ASSERT_EQ(os_poller_insert(p.get(), &o, OS_POLLER_READ, nullptr), 1);
    // Closed while still registered. The slot in the pair is left as it is until the removal below
    // has used the handle.
    close(fd_of(s.h[0]));
    // Cleared first, so that EBADF must have been set by the wait.
    errno = 0;
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 1000), -1);
    EXPECT_EQ(errno, EBADF);
    // Removal works for a descriptor that is already closed, and it makes the poller usable again:
    // the last wait gives 0, not -1.
    ASSERT_EQ(os_poller_remove(p.get(), &o), 1);
    s.h[0] = 0;
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 0), 0);
}

TEST(OsPollerTest, SpakAndKillEndAWaitingThread) {
    Watchdog wd(10);
    struct Case {
        // Both wake-up calls have the same signature, so one loop covers them; they differ only in
        // what the wait returns.
        int (*wake)(os_poller_t*);
        int want;
    } cases[] = {{os_poller_spak, 0}, {os_poller_kill, -1}};
    for (const Case& c : cases) {
        Recorder rec;
        Poller p(os_poller_init(&rec));
        ASSERT_TRUE(p);
        // 99 is a result neither case expects, so a thread that never stored one would be noticed.
        std::atomic<int> result{99};
        // A time-out of -1 waits without limit, so only the wake-up call can end this wait.
        std::thread waiter([&] { result = os_poller_wait(p.get(), Recorder::cb, -1); });
        // Makes it likely that the thread is already waiting when it is woken. For the kill this
        // is not essential, since a stop request sent earlier stays pending until a wait takes it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(c.wake(p.get()), 1);
        waiter.join();
        EXPECT_EQ(result.load(), c.want);
        EXPECT_TRUE(rec.calls.empty());
    }
}

// The walk goes in descriptor order: a stop request is acted on when the
// walk reaches the wake-up socket, after the objects with lower descriptors.
TEST(OsPollerTest, KillCallsBackWhatWasCollectedBeforeTheWakeUpSocket) {
    Watchdog wd(10);
    Pair low;  // made before the poller: lower descriptors than its pair
    Recorder rec;
    Poller p(os_poller_init(&rec));
    ASSERT_TRUE(p);
    // Made after the poller, so its descriptors normally lie above the wake-up socket, as those of
    // low lie below it.
    Pair high;
    ASSERT_EQ(os_socket_send(low.h[1], "x", 1), 1);
    ASSERT_EQ(os_socket_send(high.h[1], "x", 1), 1);
    const os_poller_object_t lo = obj(low.h[0]), hi = obj(high.h[0]);
    ASSERT_EQ(os_poller_insert(p.get(), &lo, OS_POLLER_READ, nullptr), 1);
    ASSERT_EQ(os_poller_insert(p.get(), &hi, OS_POLLER_READ, nullptr), 1);
    // Sent before the wait starts, so one pass finds both data sockets and the stop request ready
    // together.
    ASSERT_EQ(os_poller_kill(p.get()), 1);
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 1000), -1);
    // The wait returns -1 and yet has made one callback: the lower object was collected before the
    // walk met the stop request, the higher one was not.
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].handle, low.h[0]);
    // The stop request was consumed: the next wait serves both.
    rec.calls.clear();
    // Neither byte was read, so both sockets are still ready.
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 1000), 2);
}

TEST(OsPollerTest, BrokenWakeUpPairIsRebuilt) {
    Watchdog wd(10);
    // Taken before the poller exists, so that the difference below is exactly what the poller
    // opened.
    const std::set<int> before = open_fds();
    Recorder rec;
    Poller p(os_poller_init(&rec));
    ASSERT_TRUE(p);
    std::vector<int> made;
    for (int fd : open_fds())
        if (!before.count(fd)) made.push_back(fd);
    // Anything but two new descriptors ends the test here, since closing made[0] would then hit an
    // unknown one.
    ASSERT_EQ(made.size(), 2u);
    LogCapture cap;
    close(made[0]);  // the sending end
    // With its sending end closed, the wake-up socket reads as end-of-file (ret=0). The wait logs
    // that, replaces the pair and returns 0 like a plain wake-up.
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 1000), 0);
    EXPECT_TRUE(cap.contains("recv ret=0 error: "));
    // The new pair works.
    EXPECT_EQ(os_poller_spak(p.get()), 1);
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 1000), 0);
    // The kill is the stronger proof that the new pair works: its -1 cannot be mistaken for a
    // time-out, while the 0 after a spak can.
    EXPECT_EQ(os_poller_kill(p.get()), 1);
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 1000), -1);
    EXPECT_TRUE(rec.calls.empty());
}

// Callbacks run without the poller's lock: one may remove an object whose
// readiness was collected in the same pass, which is then not called back.
TEST(OsPollerTest, CallbackMayRemoveObjectsOfTheSamePass) {
    Watchdog wd(10);
    struct Ctx {
        os_poller_t* p = nullptr;
        os_socket_t victim = 0;
        std::vector<os_socket_t> seen;
    } ctx;
    // Without captures the lambda converts to the plain function pointer the poller wants, so its
    // context has to come through the private pointer.
    auto cb = [](os_poller_t* p, os_poller_object_t* o, uint32_t, void*) -> int {
        auto* c = static_cast<Ctx*>(os_poller_priv(p));
        c->seen.push_back(o->handle);
        const os_poller_object_t v = obj(c->victim);
        // Changing registrations from inside a callback would deadlock if the wait held a
        // non-recursive lock around the call.
        os_poller_remove(p, &v);
        // and register itself again for a write
        os_poller_modify(p, o, OS_POLLER_WRITE, nullptr);
        return 0;
    };
    Poller p(os_poller_init(&ctx));
    ASSERT_TRUE(p);
    Pair a, b;
    // Pair a is made first and has the lower descriptors, so it is called back first and b is the
    // one that gets removed.
    ctx.victim = b.h[0];
    ASSERT_EQ(os_socket_send(a.h[1], "x", 1), 1);
    ASSERT_EQ(os_socket_send(b.h[1], "x", 1), 1);
    const os_poller_object_t oa = obj(a.h[0]), ob = obj(b.h[0]);
    ASSERT_EQ(os_poller_insert(p.get(), &oa, OS_POLLER_READ, nullptr), 1);
    ASSERT_EQ(os_poller_insert(p.get(), &ob, OS_POLLER_READ, nullptr), 1);
    // Both were ready, but the result counts the callbacks really made, and the victim's was
    // dropped.
    EXPECT_EQ(os_poller_wait(p.get(), cb, 1000), 1);
    ASSERT_EQ(ctx.seen.size(), 1u);
    EXPECT_EQ(ctx.seen[0], a.h[0]);
}

// A condition that no interest bit reports (the peer of a socket registered
// without interest hung up) must not turn the wait into a busy loop.
TEST(OsPollerTest, UnreportedHangUpDoesNotEndTheWait) {
    Watchdog wd(10);
    Recorder rec;
    Poller p(os_poller_init(&rec));
    ASSERT_TRUE(p);
    Pair s;
    close(fd_of(s.h[1]));
    s.h[1] = 0;
    const os_poller_object_t o = obj(s.h[0]);
    ASSERT_EQ(os_poller_insert(p.get(), &o, 0, nullptr), 1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 50), 0);
    // The wait must last its 50 ms although the condition is there from the start; 5 ms are
    // allowed for rounding. The steady clock does not move when the system time is set.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
    EXPECT_TRUE(rec.calls.empty());
}

// At most 512 callbacks per pass; the others stay ready for the next pass.
TEST(OsPollerTest, AtMost512CallbacksPerPass) {
    Watchdog wd(20);
    const int n = 600;
    // 800 leaves room for the 600 event descriptors and those the process already has open.
    if (!fd_limit_at_least(n + 200)) GTEST_SKIP() << "descriptor limit too low";
    Recorder rec;
    Poller p(os_poller_init(&rec));
    ASSERT_TRUE(p);
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // always writable
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        const os_poller_object_t o = obj(handle_of(fd));
        // One-shot objects are gone once served, so the second pass can only see those left over
        // by the first.
        ASSERT_EQ(os_poller_insert(p.get(), &o, OS_POLLER_WRITE | OS_POLLER_ONESHOT, nullptr), 1);
    }
    LogCapture cap;
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 1000), static_cast<int>(OS_POLLER_MAX_EVENTS));
    EXPECT_TRUE(cap.contains("eventn < pl_arrayn(poller_events)"));
    // 600 - 512 = 88 objects are left for this pass.
    EXPECT_EQ(os_poller_wait(p.get(), Recorder::cb, 1000), n - static_cast<int>(OS_POLLER_MAX_EVENTS));
    std::set<os_socket_t> seen;
    for (const Call& c : rec.calls) seen.insert(c.handle);
    // 512 + 88 callbacks on 600 different handles means that no object was served twice or left
    // out.
    EXPECT_EQ(seen.size(), static_cast<size_t>(n));
    for (int fd : fds) close(fd);
}

// Other threads register objects while one thread waits, then wake it; every
// object is called back exactly once (one-shot) and the registered set stays
// consistent. Run under ThreadSanitizer too.
TEST(OsPollerTest, RegistrationsFromOtherThreadsWhileWaiting) {
    Watchdog wd(30);
    const int per_thread = 60;
    const int threads = 3;
    struct Ctx {
        std::mutex mu;
        // A multiset keeps repeats, so a one-shot object called back twice would show up in the
        // counts at the end.
        std::multiset<os_socket_t> called;
        std::atomic<int> count{0};
    } ctx;
    auto cb = [](os_poller_t* p, os_poller_object_t* o, uint32_t events, void*) -> int {
        auto* c = static_cast<Ctx*>(os_poller_priv(p));
        EXPECT_EQ(events, OS_POLLER_READ);
        std::lock_guard<std::mutex> g(c->mu);
        c->called.insert(o->handle);
        // Raised after the insert, and atomic because the main thread polls it without taking the
        // lock.
        c->count++;
        return 0;
    };
    Poller p(os_poller_init(&ctx));
    ASSERT_TRUE(p);
    std::vector<std::unique_ptr<Pair>> pairs;
    // Every pair is made and filled before a thread starts, so the threads only read this vector.
    for (int i = 0; i < per_thread * threads; i++) {
        pairs.push_back(std::make_unique<Pair>());
        ASSERT_EQ(os_socket_send(pairs.back()->h[1], "x", 1), 1);
    }
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        while (!stop) {
            // The time-out makes the thread look at stop again even without a wake-up; a negative
            // result, as after a kill, ends the loop as well.
            if (os_poller_wait(p.get(), cb, 100) < 0) break;
        }
    });
    std::vector<std::thread> adders;
    for (int t = 0; t < threads; t++) {
        adders.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++) {
                // Each adder has its own stretch of pairs: thread 1 takes 60 to 119, so no two
                // threads register the same descriptor.
                const os_poller_object_t o = obj(pairs[static_cast<size_t>(t * per_thread + i)]->h[0]);
                EXPECT_EQ(os_poller_insert(p.get(), &o, OS_POLLER_READ | OS_POLLER_ONESHOT, nullptr), 1);
                // a short-lived extra registration, removed again at once
                const os_poller_object_t x = obj(pairs[static_cast<size_t>(t * per_thread + i)]->h[1]);
                EXPECT_EQ(os_poller_insert(p.get(), &x, 0, nullptr), 1);
                EXPECT_EQ(os_poller_remove(p.get(), &x), 1);
                // Wakes the waiting thread so that its next round takes in the new object without
                // sitting out the 100 ms.
                os_poller_spak(p.get());
            }
        });
    }
    for (auto& a : adders) a.join();
    while (ctx.count.load() < per_thread * threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Set before the kill, so that the waiter finds it set whichever way its wait ends.
    stop = true;
    os_poller_kill(p.get());
    // The thread uses the poller, the context and stop, so it must be finished before they are
    // checked or destroyed.
    waiter.join();
    std::lock_guard<std::mutex> g(ctx.mu);
    EXPECT_EQ(ctx.called.size(), static_cast<size_t>(per_thread * threads));
    for (const auto& pr : pairs) EXPECT_EQ(ctx.called.count(pr->h[0]), 1u);
}
