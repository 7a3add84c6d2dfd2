// Test helper: allocation hooks of the platform (pl_malloc_init) that refuse
// allocations on purpose, for the failure paths. The hooks are process-wide:
// an AllocHooks object installs them for its lifetime (refusing nothing
// until armed) and puts the plain C library functions back at its end. Its
// arming can change while the hooks stay installed, so that threads which
// allocate never see the hooks swapped under them.
//
// With News::counted the C++ allocations (operator new) of the thread that
// made the object draw from the same count: a refused one throws
// std::bad_alloc (the nothrow forms give NULL), as std::string and the
// containers do when memory is short. The test program then links
// support/alloc_new_hook.cpp, which holds the operator new of the program
// (an object asking for it in a program without it ends the program).
// count_news_of_threads adds the threads of a name (the listener's, a
// logger's connecting thread), whose work a test cannot run itself.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "libpal/basic/pl_alloc.h"

namespace alloc_hooks {

namespace detail {

enum Mode : int { kOff, kOnce, kFromThen };

inline std::atomic<int> g_mode{kOff};
// Allocations still let through before the first refused one.
inline std::atomic<long> g_pass{0};

// Set by support/alloc_new_hook.cpp when the program has its operator new.
inline std::atomic<bool> g_new_hook_linked{false};
// The calling thread's C++ allocations draw from the count.
inline thread_local bool t_news_counted = false;
// So do those of the threads whose registered name (os_thread_name_set)
// begins with this text (NULL: none); the generation tells a thread to
// look at its name again.
inline std::atomic<const char*> g_news_threads{nullptr};
inline std::atomic<unsigned> g_news_threads_gen{0};

inline bool refuse() {
    const int mode = g_mode.load();
    if (mode == kOff) return false;
    const long before = g_pass.fetch_sub(1);
    if (before > 0) return false;
    return before == 0 || mode == kFromThen;
}

inline void* hook_malloc(size_t size) { return refuse() ? nullptr : std::malloc(size); }
inline void* hook_realloc(void* p, size_t size) { return refuse() ? nullptr : std::realloc(p, size); }
inline void plain_free(void* p) { std::free(p); }
inline void* plain_malloc(size_t size) { return std::malloc(size); }
inline void* plain_realloc(void* p, size_t size) { return std::realloc(p, size); }

}  // namespace detail

// Whether reallocations count (and may be refused) like allocations.
enum class Reallocs { counted, let_through };
// Whether the C++ allocations of the thread that makes the hooks count (and
// may be refused) too.
enum class News { let_through, counted };

class AllocHooks {
public:
    explicit AllocHooks(Reallocs reallocs = Reallocs::counted, News news = News::let_through) {
        if (news == News::counted && !detail::g_new_hook_linked.load()) {
            fputs("alloc_hooks: News::counted needs support/alloc_new_hook.cpp in the test program\n", stderr);
            abort();
        }
        disarm();
        pl_malloc_init(detail::hook_malloc,
                       reallocs == Reallocs::counted ? detail::hook_realloc : detail::plain_realloc,
                       detail::plain_free);
        detail::t_news_counted = news == News::counted;
    }
    ~AllocHooks() {
        disarm();
        detail::t_news_counted = false;
        detail::g_news_threads.store(nullptr);
        detail::g_news_threads_gen.fetch_add(1);
        pl_malloc_init(detail::plain_malloc, detail::plain_realloc, detail::plain_free);
    }
    AllocHooks(const AllocHooks&) = delete;
    AllocHooks& operator=(const AllocHooks&) = delete;

    // Refuses the nth allocation from now (1 = the next) and no other.
    void fail_nth(long nth) { arm(detail::kOnce, nth - 1); }
    // Lets `allowed` more allocations through, then refuses every one.
    void limit(long allowed) { arm(detail::kFromThen, allowed); }
    // Refuses nothing from now on.
    void disarm() { detail::g_mode.store(detail::kOff); }
    // Whether the refusal armed has been made (an allocation was refused).
    bool refused() const { return detail::g_mode.load() != detail::kOff && detail::g_pass.load() < 0; }
    // The C++ allocations of the threads whose registered name begins with
    // prefix (a literal: "listen", "syslognet") draw from the count too,
    // whichever thread they run (support/alloc_new_hook.cpp).
    void count_news_of_threads(const char* prefix) {
        if (!detail::g_new_hook_linked.load()) {
            fputs("alloc_hooks: counted threads need support/alloc_new_hook.cpp in the test program\n", stderr);
            abort();
        }
        detail::g_news_threads.store(prefix);
        detail::g_news_threads_gen.fetch_add(1);
    }

private:
    static void arm(detail::Mode mode, long pass) {
        detail::g_mode.store(detail::kOff);
        detail::g_pass.store(pass);
        detail::g_mode.store(mode);
    }
};

// For one scope: the nth allocation from now fails, no other.
struct FailAlloc : AllocHooks {
    explicit FailAlloc(long nth, Reallocs reallocs = Reallocs::counted, News news = News::let_through)
        : AllocHooks(reallocs, news) {
        fail_nth(nth);
    }
};

// For one scope: `allowed` allocations succeed, every later one fails.
struct AllocLimit : AllocHooks {
    explicit AllocLimit(long allowed, Reallocs reallocs = Reallocs::counted, News news = News::let_through)
        : AllocHooks(reallocs, news) {
        limit(allowed);
    }
};

}  // namespace alloc_hooks
