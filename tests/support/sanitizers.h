// Which sanitizer the tests are built with, read the same way for g++
// (__SANITIZE_*__) and clang (__has_feature).
#pragma once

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
