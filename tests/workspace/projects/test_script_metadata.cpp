// The inline metadata block of a script, PEP 440 versions and specifiers, and the warnings
// the user gets about a script's declared metadata.
#include "workspace/projects/script_metadata.hpp"

#include <gtest/gtest.h>

#include "workspace/projects/pep440.hpp"

using namespace orbelo;
using namespace orbelo::workspace;

namespace {

const char* const FULL_BLOCK = R"(#!/usr/bin/env python3
# /// script
# requires-python = ">=3.10"
# dependencies = ["requests>=2.31", "rich", 4]
#
# [tool.orbelo]
# stability = "experimental"
# tested-on = [3.12, "3.13"]
# description = "Météo du jour"
# llm_access = true
# modes = ["miniapp", "webhook", 7]
# secrets = ["open-weather"]
# version = "1.2.0"
# changelog = ["Première version"]
# contract = 1
# ///
import requests
)";

TEST(Pep723, FullBlockIsReadIntoTheMetadata) {
    Json m = parse_pep723_metadata(FULL_BLOCK);
    EXPECT_EQ(m["requires_python"], ">=3.10");
    EXPECT_EQ(m["dependencies"], Json::parse(R"(["requests>=2.31", "rich"])"));
    EXPECT_EQ(m["stability"], "experimental");
    EXPECT_EQ(m["tested_on"], Json::parse(R"([3.12, "3.13"])"));
    EXPECT_EQ(m["description"], "Météo du jour");
    EXPECT_EQ(m["llm_access"], true);
    EXPECT_EQ(m["modes"], Json::parse(R"(["miniapp", "webhook"])"));
    EXPECT_EQ(m["secrets"], Json::parse(R"(["open-weather"])"));
    EXPECT_EQ(m["version"], "1.2.0");
    EXPECT_EQ(m["changelog"], Json::parse(R"(["Première version"])"));
    EXPECT_EQ(m["contract"], 1);
}

struct BlockCase {
    const char* name;
    std::string source;
    Json expected;  // the keys checked; an empty object: no metadata at all
};

class Pep723Blocks : public testing::TestWithParam<BlockCase> {};

TEST_P(Pep723Blocks, AreFoundOrNot) {
    const auto& c = GetParam();
    Json m = parse_pep723_metadata(c.source);
    if (c.expected.empty()) {
        EXPECT_TRUE(m.empty()) << m.dump();
        return;
    }
    for (const auto& [k, v] : c.expected.items()) EXPECT_EQ(m[k], v) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pep723Blocks,
    testing::Values(
        BlockCase{"no_block", "print('x')\n", Json::object()},
        BlockCase{"unclosed", "# /// script\n# dependencies = []\nprint(1)\n", Json::object()},
        BlockCase{"bad_toml", "# /// script\n# dependencies = [\n# ///\n", Json::object()},
        BlockCase{"empty_block", "# /// script\n# ///\n",
                  Json{{"contract", 1}, {"llm_access", false}, {"version", nullptr}}},
        BlockCase{"hash_without_space", "# /// script\n#dependencies = [\"a\"]\n# ///\n",
                  Json{{"dependencies", {"a"}}}},
        BlockCase{"crlf_and_trailing_blank", "# /// script  \r\n# requires-python = \">=3\"\r\n# ///\r\n",
                  Json{{"requires_python", ">=3"}}},
        BlockCase{"last_closing_line_counts", "# /// script\n# requires-python = \"\"\"a\n# /// b\"\"\"\n# ///\n",
                  Json{{"requires_python", "a\n/// b"}}},
        BlockCase{"first_block_only",
                  "# /// script\n# requires-python = \"1\"\n# ///\nx = 1\n# /// script\n# "
                  "requires-python = \"2\"\n# ///\n",
                  Json{{"requires_python", "1"}}},
        BlockCase{"contract_two", "# /// script\n# [tool.orbelo]\n# contract = 2\n# ///\n", Json{{"contract", 2}}},
        BlockCase{"contract_not_integer", "# /// script\n# [tool.orbelo]\n# contract = \"deux\"\n# ///\n",
                  Json{{"contract", 1}}},
        BlockCase{"tool_not_a_table", "# /// script\n# tool = 3\n# ///\n", Json{{"modes", Json::array()}}},
        BlockCase{"blank_version", "# /// script\n# [tool.orbelo]\n# version = \"  \"\n# ///\n",
                  Json{{"version", nullptr}}},
        BlockCase{"invalid_utf8", "# /// script\n# [tool.orbelo]\n# description = \"caf\xe9\"\n# ///\n",
                  Json{{"description", "caf\xef\xbf\xbd"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SpecCase {
    const char* version;
    const char* specifiers;
    std::optional<bool> inside;
};

class Pep440Specifiers : public testing::TestWithParam<SpecCase> {};

TEST_P(Pep440Specifiers, Contain) {
    const auto& c = GetParam();
    EXPECT_EQ(version_in_specifiers(c.version, c.specifiers), c.inside) << c.version << " in " << c.specifiers;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pep440Specifiers,
    testing::Values(SpecCase{"3.11.7", ">=3.10", true}, SpecCase{"3.11.7", ">=3.12", false},
                    SpecCase{"3.11.7", ">=3.9,<3.12", true}, SpecCase{"3.11.7", ">=3.9, <3.11", false},
                    SpecCase{"3.11.7", "==3.11.*", true}, SpecCase{"3.11.7", "==3.1.*", false},
                    SpecCase{"3.11.7", "!=3.11.*", false}, SpecCase{"3.11.0", "==3.11", true},
                    SpecCase{"3.11.7", "~=3.10", true}, SpecCase{"3.11.7", "~=3.11.8", false},
                    SpecCase{"4.0.0", "~=3.10", false}, SpecCase{"3.11.7", "<=3.11.7", true},
                    SpecCase{"3.11.7", ">3.11.7", false}, SpecCase{"3.12.0rc1", "<3.12", false},
                    SpecCase{"3.12.0rc1", ">=3.12.0a1", true}, SpecCase{"1.0.post1", ">1.0", false},
                    SpecCase{"3.11.7", "===3.11.7", true}, SpecCase{"3.11.7", "3.11", std::nullopt},
                    SpecCase{"3.11.7", ">=trois", std::nullopt}, SpecCase{"3.11.7", ">=3.10,", std::nullopt},
                    SpecCase{"3.11.7", "~=3", std::nullopt}, SpecCase{"3.11.7", "", std::nullopt}));

TEST(Pep440, VersionsAreNormalisedAndOrdered) {
    auto v = [](const char* t) {
        auto p = Pep440Version::parse(t);
        EXPECT_TRUE(p) << t;
        return p ? *p : Pep440Version{};
    };
    // Each is below the next.
    const char* ordered[] = {"1.0.dev0", "1.0a1", "1.0b2", "1.0rc1", "1.0", "1.0+local", "1.0.post1", "1.1", "1!0.5"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i)
        EXPECT_LT(v(ordered[i]).compare(v(ordered[i + 1])), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(v("1.0").compare(v("1.0.0")), 0);
    EXPECT_EQ(v("V1.0-ALPHA.1").compare(v("1.0a1")), 0);
    EXPECT_EQ(v("1.0-1").compare(v("1.0.post1")), 0);
    EXPECT_EQ(v("1.0.c1").compare(v("1.0rc1")), 0);
    for (const char* bad : {"", "abc", "1.", "1..0", "1.0+", "1.0 beta 2", "1.0+a..b"})
        EXPECT_FALSE(Pep440Version::parse(bad)) << bad;
}

TEST(MetadataWarnings, DeclaredMetadataAgainstTheInterpreter) {
    auto warnings = metadata_warnings(parse_pep723_metadata(FULL_BLOCK), std::string("3.11.7"));
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "Ce script est marque 'experimental' — il peut changer ou contenir des bugs.");
    EXPECT_EQ(warnings[1], "Ce script a ete teste sur Python 3.12, 3.13 (Python actuel : 3.11).");
    EXPECT_EQ(warnings[2], "rich non borne — le script peut casser lors d'une future release.");

    Json old_python = parse_pep723_metadata("# /// script\n# requires-python = \">=3.12\"\n# ///\n");
    EXPECT_EQ(metadata_warnings(old_python, std::string("3.11.7")),
              std::vector<std::string>{"Python 3.11.7 hors de la plage declaree (>=3.12) — le script peut ne pas "
                                       "fonctionner correctement."});
    EXPECT_TRUE(metadata_warnings(old_python, std::nullopt).empty());
    Json unreadable = parse_pep723_metadata("# /// script\n# requires-python = \"recent\"\n# ///\n");
    EXPECT_TRUE(metadata_warnings(unreadable, std::string("3.11.7")).empty());
    Json tested_here = parse_pep723_metadata("# /// script\n# [tool.orbelo]\n# tested-on = [\"3.11.2\"]\n# ///\n");
    EXPECT_TRUE(metadata_warnings(tested_here, std::string("3.11.7")).empty());
    EXPECT_TRUE(metadata_warnings(Json::object(), std::string("3.11.7")).empty());
}

TEST(MetadataWarnings, UnboundedDependencies) {
    EXPECT_EQ(unbounded_dependency_warnings({"requests", "requests>=2", "pkg ; python_version<'3.13'", "  ",
                                             "rich[jupyter]", "numpy~=1.26", "httpx !=0.1", "pandas==2.*"}),
              (std::vector<std::string>{"requests non borne — le script peut casser lors d'une future release.",
                                        "pkg non borne — le script peut casser lors d'une future release.",
                                        "rich non borne — le script peut casser lors d'une future release."}));
}

TEST(MetadataWarnings, VersionRegressionOfAChangedScript) {
    auto meta = [](const char* version) { return Json{{"version", version}, {"contract", 1}}; };
    EXPECT_EQ(check_version_regression(meta("1.2.0"), meta("1.1.0"), true),
              "La version recule (v1.2.0 -> v1.1.0) alors que le script a change.");
    EXPECT_EQ(check_version_regression(meta("1.2.0"), meta("1.2"), true),
              "Version inchangee (1.2) alors que le script a change.");
    EXPECT_EQ(check_version_regression(meta("beta"), meta("beta"), true),
              "Version inchangee (beta) alors que le script a change.");
    EXPECT_FALSE(check_version_regression(meta("beta"), meta("gamma"), true));
    EXPECT_FALSE(check_version_regression(meta("1.2.0"), meta("1.1.0"), false));
    EXPECT_FALSE(check_version_regression(meta("1.2.0"), meta("1.3.0"), true));
    EXPECT_FALSE(check_version_regression(Json::object(), meta("1.0"), true));
    EXPECT_FALSE(check_version_regression(meta("1.0"), Json{{"version", nullptr}}, true));
}

}  // namespace
