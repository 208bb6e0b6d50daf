/*
 * Checks where the application looks for its data and which copy of a YAML file it loads. The
 * folder tests change environment variables through a guard, point them at temporary folders and
 * compare the resolved paths. The loading tests write a data copy, a defaults copy, both or
 * neither, then compare the parsed result with expected JSON. The last tests capture standard
 * output to check the read error message and how often it is repeated.
 */
#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using test::EnvGuard;
using test::TempDir;

TEST(DataDir, EnvironmentOverrideIsUsedAsGivenAndEmptyIsIgnored) {
    TempDir tmp;
    EnvGuard env;
    auto wanted = tmp / "nested" / "data";
    env.set("ORBELO_DATA_DIR", wanted.string());
    EXPECT_EQ(resolve_data_dir(), wanted);
    EXPECT_FALSE(std::filesystem::exists(wanted));  // resolving creates nothing
    // Unlike the resolver above, this call creates the folder, including the missing parent
    // "nested".
    EXPECT_EQ(get_app_data_dir(), wanted);
    EXPECT_TRUE(std::filesystem::is_directory(wanted));
    EXPECT_EQ(get_user_file_path("settings.yaml"), wanted / "settings.yaml");
    EXPECT_FALSE(std::filesystem::exists(wanted / "settings.yaml"));

    env.set("ORBELO_DATA_DIR", "");
    // A test binary runs from the build tree: a development run, data/ in the project tree.
    EXPECT_EQ(run_kind(), RunKind::development);
    EXPECT_EQ(resolve_data_dir(), project_root() / "data");
    EXPECT_EQ(project_root(), std::filesystem::path(ORBELO_SOURCE_DIR));
    EXPECT_EQ(defaults_dir(), project_root() / "defaults");
}

TEST(DataDir, PackagedRunUsesTheHomeFolder) {
    EnvGuard env;
    TempDir home;
    env.set("ORBELO_PACKAGED", "1").set("HOME", home.path().string()).unset("ORBELO_DATA_DIR");
    // The run kind is asked for again only after this reset, both here and once the variable is
    // removed below. Changes to ORBELO_DATA_DIR in the test above needed no reset.
    reset_paths_for_tests();
    EXPECT_EQ(run_kind(), RunKind::packaged);
    EXPECT_EQ(resolve_data_dir(), home.path() / ".local" / "share" / "Orbelo");
    EXPECT_EQ(crash_log_dir(), home.path() / ".orbelo");
    // Goes back to a development run before the test ends, so that a later test in the same
    // process does not start from the packaged state.
    env.unset("ORBELO_PACKAGED");
    reset_paths_for_tests();
    EXPECT_EQ(run_kind(), RunKind::development);
}

struct YamlCase {
    const char* name;
    const char* data_file;      // nullptr: absent
    const char* defaults_file;  // nullptr: absent
    const char* expected_json;
};

class LoadYamlWithDefaults : public ::testing::TestWithParam<YamlCase> {};

TEST_P(LoadYamlWithDefaults, PicksTheRightSource) {
    const auto& c = GetParam();
    TempDir data, defaults;
    // A null pointer writes no file, while "" writes an empty one. The two must stay distinct: an
    // absent data file falls back to the defaults, an empty one gives an empty map.
    if (c.data_file) data.write("settings.yaml", c.data_file);
    if (c.defaults_file) defaults.write("settings.yaml", c.defaults_file);
    Json got = load_yaml_with_defaults("settings.yaml", data.path(), defaults.path());
    EXPECT_EQ(got, Json::parse(c.expected_json)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadYamlWithDefaults,
    ::testing::Values(YamlCase{"data wins", "a: 1\n", "a: 2\n", R"({"a":1})"},
                      YamlCase{"defaults when data absent", nullptr, "a: 2\n", R"({"a":2})"},
                      YamlCase{"empty data file gives empty map, no fallback", "", "a: 2\n", "{}"},
                      YamlCase{"null document gives empty map", "~\n", "a: 2\n", "{}"},
                      YamlCase{"malformed data falls back", "a: [1, 2\n", "a: 2\n", R"({"a":2})"},
                      YamlCase{"both malformed give empty map", "a: [\n", "b: {\n", "{}"},
                      YamlCase{"neither gives empty map", nullptr, nullptr, "{}"},
                      YamlCase{"non-mapping top level returned as is", "- x\n- y\n", "a: 2\n", R"(["x","y"])"},
                      YamlCase{"unicode kept", "titre: \"Réglages é\"\n", nullptr, R"({"titre":"Réglages é"})"}),
    [](const auto& info) {
        // GoogleTest accepts only ASCII letters, digits and underscores here, so "data wins"
        // becomes "data_wins". Names must still differ after the replacement.
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(LoadYamlWithDefaultsMessage, ReadErrorIsPrintedWithItsPath) {
    TempDir data, defaults;
    auto bad = data.write("hotkeys.yaml", "a: [1\n");
    testing::internal::CaptureStdout();
    Json got = load_yaml_with_defaults("hotkeys.yaml", data.path(), defaults.path());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, Json::object());
    EXPECT_NE(out.find("[config_loader] Erreur lecture " + bad.string() + ": "), std::string::npos) << out;
}

// A file read on every request (the status line polls every 3 s) says it is broken once per
// state of the file, not at every read.
TEST(LoadYamlWithDefaultsMessage, ABrokenFileIsSaidOncePerChange) {
    TempDir data, defaults;
    const std::string line = "[config_loader] Erreur lecture " + (data / "settings.yaml").string() + ": ";
    // Reads the file the given number of times under one capture and counts the error lines
    // printed for this path. Searching on from at + 1 finds each occurrence once.
    auto count_after = [&](int reads) {
        testing::internal::CaptureStdout();
        for (int i = 0; i < reads; ++i) load_yaml_with_defaults("settings.yaml", data.path(), defaults.path());
        const std::string out = testing::internal::GetCapturedStdout();
        int n = 0;
        for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
        return n;
    };
    data.write("settings.yaml", "a: [1\n");
    EXPECT_EQ(count_after(20), 1) << "first reads of a broken file";
    EXPECT_EQ(count_after(20), 0) << "the same broken file again";
    // Still malformed, but with other content: this counts as a new state and is reported again.
    data.write("settings.yaml", "a: {1\nb: 2\n");
    EXPECT_EQ(count_after(20), 1) << "broken otherwise";
    data.write("settings.yaml", "a: 1\n");
    EXPECT_EQ(count_after(5), 0) << "mended";
    // The same text as the first broken version. It is reported anew because the good read in
    // between ended the earlier state; the removal below does the same.
    data.write("settings.yaml", "a: [1\n");
    EXPECT_EQ(count_after(5), 1) << "broken again after reading well";
    std::filesystem::remove(data / "settings.yaml");
    EXPECT_EQ(count_after(3), 0) << "removed";
    data.write("settings.yaml", "a: [1\n");
    EXPECT_EQ(count_after(3), 1) << "back after removal";
}

}  // namespace
}  // namespace orbelo
