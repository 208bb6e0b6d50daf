#pragma once
// How many times slower than a plain build the code under test runs (base/build_slowdown.hpp).
// A bound on a wait for the program is written for a plain build and multiplied by it.
#include "base/build_slowdown.hpp"

namespace orbelo::test {

inline constexpr int TEST_SLOWDOWN = BUILD_SLOWDOWN;

}  // namespace orbelo::test
