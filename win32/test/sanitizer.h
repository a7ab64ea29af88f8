// Tells a test whether the build runs under a sanitizer, for the few tests
// whose subject the sanitizer's run time replaces (the allocator's answer to
// an impossible size, for one). Such a test skips itself with its reason:
//
//   if (win32::test::kSanitizerAllocator)
//     GTEST_SKIP() << "the sanitizer's allocator ends the process instead";
#ifndef WIN32_TEST_SANITIZER_H_
#define WIN32_TEST_SANITIZER_H_

namespace win32::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Both replace malloc and operator new with their own allocator, which ends
// the process on an impossible size (rather than returning null or calling
// the new handler).
inline constexpr bool kSanitizerAllocator =
    kAddressSanitizer || kThreadSanitizer;

}  // namespace win32::test

#endif  // WIN32_TEST_SANITIZER_H_
