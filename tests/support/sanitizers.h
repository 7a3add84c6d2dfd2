// Which sanitizer the tests are built with, read the same way for g++
// (__SANITIZE_*__) and clang (__has_feature), and what the allocator holds
// by its own count.
#pragma once

#include <cstddef>

#include "libpal/memory/mem_acct.h"

#if defined(__SANITIZE_ADDRESS__)
#define KX_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define KX_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KX_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define KX_TEST_TSAN 1
#endif
#endif

// A function that ThreadSanitizer leaves unchecked: a hook that malloc asks
// (mem_acct_set_refuser) runs on every thread, also while a thread's start
// in the C library and that checker's runtime is under way, where the
// checker has no state for the thread yet and faults in any function it
// checks. Such a hook asks os_thread_name_registered (itself unchecked)
// before it calls anything else.
#define KX_TEST_NO_TSAN __attribute__((no_sanitize("thread")))

#if defined(KX_TEST_ASAN) || defined(KX_TEST_TSAN)
// The sanitizer runtime's count (its allocator_interface.h, which g++ 12
// does not ship).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the allocator has handed out and not had back: the sanitizer's
// count under AddressSanitizer and ThreadSanitizer, else the malloc
// family's (no sanitizer's own memory enters it).
inline size_t allocated_now() {
#if defined(KX_TEST_ASAN) || defined(KX_TEST_TSAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mem_acct_blocks();
#endif
}
