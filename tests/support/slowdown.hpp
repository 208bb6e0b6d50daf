#pragma once
// How many times slower than a plain build the code under test runs: 1, or a sanitizer
// build's factor (the same as ORBELO_TEST_SLOWDOWN in the top CMakeLists.txt, which scales
// the CTest limits). A bound on a wait for the program is written for a plain build and
// multiplied by it.
namespace orbelo::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr int TEST_SLOWDOWN = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int TEST_SLOWDOWN = 3;
#else
inline constexpr int TEST_SLOWDOWN = 1;
#endif

}  // namespace orbelo::test
