// Whether the build runs under AddressSanitizer or ThreadSanitizer: such builds
// run several times slower and keep a heap of their own, so tests shorten their
// runs, widen their time bounds or skip measuring memory.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define PV_TESTING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PV_TESTING_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define PV_TESTING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PV_TESTING_ASAN 1
#endif
#endif

namespace pv::testing {

#if defined(PV_TESTING_TSAN)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#if defined(PV_TESTING_ASAN)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif

inline constexpr bool kSanitized = kThreadSanitized || kAddressSanitized;
// The time bounds of tests scale by this.
inline constexpr int kSlowdown = kThreadSanitized ? 10 : kAddressSanitized ? 4 : 1;

}  // namespace pv::testing

#undef PV_TESTING_TSAN
#undef PV_TESTING_ASAN
