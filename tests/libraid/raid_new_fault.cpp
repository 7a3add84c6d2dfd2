// The RAID tests' fault point in operator new: while
// raid_test::g_refuse_new is set, every operator new of the process fails
// (the throwing forms throw std::bad_alloc, the nothrow forms give NULL),
// as when memory has run out. Apart from the tests, so that no call site
// sees the replacements' bodies.
#include <atomic>
#include <cstdlib>
#include <new>

namespace raid_test {
std::atomic<bool> g_refuse_new{false};
}  // namespace raid_test

namespace {
void* plain_new(size_t n) {
    return raid_test::g_refuse_new.load(std::memory_order_relaxed) ? nullptr : std::malloc(n ? n : 1);
}
}  // namespace

void* operator new(size_t n) {
    if (void* p = plain_new(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    if (void* p = plain_new(n)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return plain_new(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return plain_new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
