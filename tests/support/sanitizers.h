#pragma once

// Which sanitizer a test is built with, for the tests that give a sanitizer's slower run more
// time, skip what its runtime cannot run, or know what it replaces. g++ says so with macros
// (__SANITIZE_ADDRESS__, __SANITIZE_THREAD__), clang++ only through __has_feature; this header
// asks both, once, and says it twice: as macros, for a test that compiles code only under one
// sanitizer, and as constants, for the others. LeakSanitizer runs as part of AddressSanitizer.

#if defined(__SANITIZE_ADDRESS__)
#define THREADMANAGER_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define THREADMANAGER_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define THREADMANAGER_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define THREADMANAGER_TEST_TSAN 1
#endif
#endif

// MemorySanitizer exists in clang++ only.
#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#define THREADMANAGER_TEST_MSAN 1
#endif
#endif

namespace sanitizers {

#if defined(THREADMANAGER_TEST_ASAN)
inline constexpr bool kAddress = true;
#else
inline constexpr bool kAddress = false;
#endif

#if defined(THREADMANAGER_TEST_TSAN)
inline constexpr bool kThread = true;
#else
inline constexpr bool kThread = false;
#endif

#if defined(THREADMANAGER_TEST_MSAN)
inline constexpr bool kMemory = true;
#else
inline constexpr bool kMemory = false;
#endif

}  // namespace sanitizers
