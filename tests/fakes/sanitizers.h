#pragma once

// Which sanitizers this test binary was built with. gcc says so with
// __SANITIZE_ADDRESS__ only; clang with __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define PARLIX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PARLIX_TEST_ASAN 1
#endif
#endif

#if defined(__has_feature)
#if __has_feature(undefined_behavior_sanitizer)
#define PARLIX_TEST_UBSAN 1
#endif
#endif

namespace parlix {

#if defined(PARLIX_TEST_ASAN)
// AddressSanitizer's allocator stands in for the C library's: glibc's
// figures (mallinfo2) stay empty and its settings (mallopt) do nothing.
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(PARLIX_TEST_UBSAN)
inline constexpr bool kUndefinedBehaviorSanitizer = true;
#else
inline constexpr bool kUndefinedBehaviorSanitizer = false;
#endif

}  // namespace parlix
