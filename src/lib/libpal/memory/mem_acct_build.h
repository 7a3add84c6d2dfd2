// Whether a sanitizer's allocator serves this build's blocks (the units of
// mem_acct.h then count through its hooks).
#pragma once

// The build says it (its units of the count are compiled without the
// sanitizer's checks, which hides it from the compiler); otherwise the
// compiler tells.
#if defined(MEM_ACCT_SANITIZER)
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MEM_ACCT_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MEM_ACCT_SANITIZER 1
#endif
#endif
#ifndef MEM_ACCT_SANITIZER
#define MEM_ACCT_SANITIZER 0
#endif
