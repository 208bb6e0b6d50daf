/*
 * Fixes the order of version strings, which of them count as pre-releases, and which channel the
 * settings select; anything but a recognised channel gives "stable".
 */
#include <gtest/gtest.h>

#include "update/updater.hpp"
#include "update/version.hpp"

namespace orbelo::update {
namespace {

TEST(UpdateVersion, ComparesReleasesPreReleasesAndSuffixes) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Numbers compare as numbers, so 1.10.0 is above 1.9.9, and missing parts count as zero. Build
    // suffixes do not affect the order. Parts that are not ASCII digits read as zero, so "x.y"
    // equals 0.0.0.
    const Case cases[] = {
        {"1.2.0", "v1.3.0-mac", -1},
        {"1.3.0-beta.2", "1.3.0", -1},
        {"1.3.0", "1.3.0rc1", 1},
        {"1.2", "1.2.0", 0},
        {"1.10.0", "1.9.9", 1},
        {"1.0.0-alpha.2", "1.0.0b1", -1},
        {"1.0.0-rc.1", "1.0.0-rc.2", -1},
        {"1.0.0-beta", "1.0.0", 0},
        {"1.2.0-beta.1-mac-arm64", "1.2.0-beta.1", 0},
        {"1.2.0+build7", "1.2.0", 0},
        {"x.y", "0.0.0", 0},
        {"1.٣.0", "1.0.0", 0},
        {"2.0.0", "", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(strip_build_suffix("vv1.2.0-beta.1-MAC-arm64"), "1.2.0-beta.1");
}

TEST(UpdateVersion, PreReleaseTestAndChannel) {
    for (const char* v : {"1.0.0-beta.1", "1.0.0-rc.2", "1.0.0a1", "1.0.0RC3", "v2.0.0-alpha"})
        EXPECT_TRUE(is_prerelease(v)) << v;
    // The short form needs its number: 1.0.0a1 is a pre-release, 1.0.0a is not.
    for (const char* v : {"1.0.0", "1.0.0-mac", "1.0", "1.0.0a"}) EXPECT_FALSE(is_prerelease(v)) << v;
    // Case and outer spaces are forgiven, near matches are not.
    EXPECT_EQ(channel_from_settings(Json{{"update", {{"channel", "Beta "}}}}), "beta");
    EXPECT_EQ(channel_from_settings(Json{{"update", {{"channel", "betas"}}}}), "stable");
    EXPECT_EQ(channel_from_settings(Json{{"update", 3}}), "stable");
    EXPECT_EQ(channel_from_settings(Json()), "stable");
}

}  // namespace
}  // namespace orbelo::update
