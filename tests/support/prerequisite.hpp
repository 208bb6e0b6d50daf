#pragma once
// A case that needs something of the machine (an X display, a sound server, a program): where
// it is missing the case is skipped, and CTest reports it skipped, never passed. Under CI (the
// CI variable set) the machine is meant to have everything, so a missing prerequisite fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace orbelo::test {

inline bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci && *ci;
}

}  // namespace orbelo::test

// Usable wherever GTEST_SKIP is (a test body, SetUp); returns from it when `ok` is false.
#define ORBELO_REQUIRE_PREREQUISITE(ok, what)                          \
    if (!(ok)) {                                                       \
        const std::string orbelo_missing_ = (what);                    \
        if (::orbelo::test::under_ci()) {                              \
            FAIL() << "prérequis absent sous CI: " << orbelo_missing_; \
        } else {                                                       \
            GTEST_SKIP() << orbelo_missing_;                           \
        }                                                              \
    }
