#pragma once

// Whether this build runs under AddressSanitizer, as g++ and clang tell it:
// bounds on memory and time that its redzones, quarantine and slowdown
// move are set from it, in that build only.

#if defined(__SANITIZE_ADDRESS__)
#define KVO_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVO_TEST_ADDRESS_SANITIZER 1
#endif
#endif

namespace kvo_testing {

#ifdef KVO_TEST_ADDRESS_SANITIZER
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif

}  // namespace kvo_testing
