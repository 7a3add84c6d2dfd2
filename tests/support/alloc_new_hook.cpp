// The operator new of a test program whose tests refuse C++ allocations
// through alloc_hooks (News::counted): a thread that armed the hooks so, or
// one of the threads named to them (count_news_of_threads), has its
// allocations drawn from their count, a refused one throwing
// std::bad_alloc (the nothrow forms give NULL); every other allocation is
// the C library's, which the sanitizers watch as before. The aligned forms
// stay the library's own.
#include <cstdlib>
#include <cstring>
#include <new>

#include "libpal/basic/thread_name.h"
#include "support/alloc_hooks.h"

namespace {

// Whether the calling thread's C++ allocations count: its own arming, or
// its name (read once per arming: naming a thread allocates nothing).
bool thread_counted() {
    namespace d = alloc_hooks::detail;
    if (d::t_news_counted) return true;
    const char* prefix = d::g_news_threads.load();
    if (!prefix) return false;
    thread_local unsigned seen = 0;
    thread_local bool named = false;
    const unsigned gen = d::g_news_threads_gen.load();
    if (seen != gen) {
        char name[300] = "";
        os_thread_name_get(name, sizeof name);
        named = strncmp(name, prefix, strlen(prefix)) == 0;
        seen = gen;
    }
    return named;
}

void* counted_block(size_t size) {
    if (thread_counted() && alloc_hooks::detail::refuse()) return nullptr;
    return std::malloc(size ? size : 1);
}

void* counted_or_throw(size_t size) {
    if (void* p = counted_block(size)) return p;
    throw std::bad_alloc();
}

const bool g_linked = [] {
    alloc_hooks::detail::g_new_hook_linked.store(true);
    return true;
}();

}  // namespace

void* operator new(size_t size) { return counted_or_throw(size); }
void* operator new[](size_t size) { return counted_or_throw(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_block(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_block(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
