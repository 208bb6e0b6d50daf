#pragma once
// How many times slower than a plain build this build runs: 1, or a sanitizer build's factor
// (the same as ORBELO_TEST_SLOWDOWN in the top CMakeLists.txt, which scales the CTest limits).
// A bound written for a plain build and meant to hold under a sanitizer is multiplied by it.
namespace orbelo {

#if defined(__SANITIZE_THREAD__)
inline constexpr int BUILD_SLOWDOWN = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int BUILD_SLOWDOWN = 3;
#else
inline constexpr int BUILD_SLOWDOWN = 1;
#endif

}  // namespace orbelo
