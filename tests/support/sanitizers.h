#pragma once
// Whether this build runs under AddressSanitizer: its allocator and shadow memory change
// what memory and time figures a test can expect.

namespace hotlaunch::testsupport {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace hotlaunch::testsupport
