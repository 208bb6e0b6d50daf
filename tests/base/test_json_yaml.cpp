/*
 * Tests JSON and YAML reading and writing, both on fixed expectations and against python3 as an
 * outside reference. Data for python goes into files of a TempDir, and its answer comes back on
 * standard output, usually as JSON that parse_json reads, so a parse_json failure also shows up in
 * the YAML comparisons. The writing tests share tricky_value, a document of strings, keys, numbers
 * and nesting that are easy to misread, which is dumped, read back and compared. The python-based
 * tests need /usr/bin/python3 with PyYAML, and one of them ruamel.yaml too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/yaml.hpp"
#include "support/deep_json.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using test::TempDir;

// Runs python3 with a script and one file argument; returns its standard output.
std::string run_python(const std::string& script, const fs::path& file) {
    // The shell sees the script inside double quotes and the path inside single quotes. Scripts
    // therefore use single quotes for their own strings, and a double quote inside one has to
    // reach the shell as \". The path must hold no single quote.
    const std::string cmd = std::string("/usr/bin/python3 -c \"") + script + "\" '" + file.string() + "'";
    // Mode "r" captures standard output only. A python traceback goes to the test's own error
    // stream and is not part of the returned text.
    FILE* p = ::popen(cmd.c_str(), "r");
    // Failures are returned as text starting with '<', which is not JSON, so a caller that parses
    // the result fails and prints the reason.
    if (!p) return "<popen failed>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the child to end and gives its wait status, not the bare exit code: on
    // Linux an exit code of 1 appears here as 256.
    const int status = ::pclose(p);
    if (status != 0) out = "<python failed: " + std::to_string(status) + "> " + out;
    return out;
}

// What python3's yaml.safe_load reads from a file, as JSON.
Json python_load(const fs::path& file) {
    const std::string out = run_python(
        "import yaml,json,sys; print(json.dumps(yaml.safe_load(open(sys.argv[1],encoding='utf-8')), "
        "ensure_ascii=False))",
        file);
    auto parsed = parse_json(out);
    EXPECT_TRUE(parsed) << out;
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // above and a placeholder string is returned. It differs from what callers expect, and the
    // empty result is never dereferenced.
    return parsed ? *parsed : Json("<unparsable python output>");
}

// What a YAML 1.2 reader (ruamel.yaml, core schema) reads from a file, as JSON.
Json yaml12_load(const fs::path& file) {
    // pure=True keeps ruamel.yaml on its own Python reader, which follows YAML 1.2; its C-based
    // reader follows YAML 1.1 and would give the same typing as PyYAML.
    const std::string out = run_python(
        "import json,sys; from ruamel.yaml import YAML; "
        "v=YAML(typ='safe',pure=True).load(open(sys.argv[1],encoding='utf-8')); "
        "print(json.dumps(v, ensure_ascii=False))",
        file);
    auto parsed = parse_json(out);
    EXPECT_TRUE(parsed) << out;
    return parsed ? *parsed : Json("<unparsable python output>");
}

// --- JSON ---

TEST(Json, ParsesAndReportsMalformedTextAsParseError) {
    auto ok = parse_json(R"({"b": 1, "a": [true, null, "é"]})");
    ASSERT_TRUE(ok);
    // "b" is written first and sorts last, so finding it at the beginning shows that objects keep
    // insertion order.
    EXPECT_EQ(ok->begin().key(), "b");
    EXPECT_EQ((*ok)["a"][2], "é");

    // Besides broken syntax, the list holds a raw 0xFF byte, which is not UTF-8, a second value
    // after the first, and numbers beyond the range of a double (about 1.8e308), which must be
    // errors and not infinities.
    for (const char* bad :
         {"", "{", "{\"a\": }", "[1,]", "{\"a\": \"\xff\"}", "1 2", "{\"email\":1e999999}", "[1e999999]", "-1e400"}) {
        auto r = parse_json(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, ErrorKind::parse);
        EXPECT_NE(r.error().message.find("JSON invalide"), std::string::npos);
    }
}

TEST(Json, NestingPastTheBoundIsRefusedBeforeAnyValueIsBuilt) {
    for (const auto& c : test::deep_json_cases()) {
        auto r = parse_json(c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, ErrorKind::parse) << c.name;
        // The message is checked as well as the kind, so that a refusal for some other syntax
        // error does not pass for the depth check.
        EXPECT_NE(r.error().message.find("imbrication trop profonde"), std::string::npos) << c.name;
    }
    // At the bound itself a value is read, copied and written back.
    auto at_bound = parse_json(test::nested_arrays(MAX_JSON_DEPTH));
    ASSERT_TRUE(at_bound);
    Json copy = *at_bound;
    // An indent of -1 gives the compact form, which for nested arrays is the very text that was
    // parsed.
    EXPECT_EQ(dump_json(copy, -1), test::nested_arrays(MAX_JSON_DEPTH));
    // Brackets in strings, escaped quotes included, are text.
    const std::string brackets = "[\"\\\"" + std::string(100'000, '[') + "\"]";
    // The string begins with an escaped quote. A depth count that took it for the end of the
    // string would see 100,000 opening brackets and refuse the text.
    EXPECT_TRUE(parse_json(brackets));
    // Stored files are read with room above what outside input may hold.
    const std::string stored = test::nested_arrays(MAX_JSON_DEPTH + 4);
    EXPECT_FALSE(parse_json(stored));
    EXPECT_TRUE(parse_json(stored, MAX_STORED_JSON_DEPTH));
    // The bound is inclusive: one level more than MAX_STORED_JSON_DEPTH is refused even when that
    // larger limit is passed.
    EXPECT_FALSE(parse_json(test::nested_arrays(MAX_STORED_JSON_DEPTH + 1), MAX_STORED_JSON_DEPTH));
}

// The expected end is the index just past the closing brace. In "Voici {"a": {"b": 1}} fin" the
// object opens at 6 and is 15 bytes long, which gives 21. In the second case the braces at 7 and
// 10 are inside a string, so the object closes at 12 and the end is 13.
TEST(Json, ObjectEndSkipsBracesInStringsAndStopsPastTheBound) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t open;
        std::optional<std::size_t> end;
    };
    // This is one level too deep. Dropping its first and last character leaves exactly
    // MAX_JSON_DEPTH pairs, whose end is the length of the whole text.
    const std::string deep = std::string(MAX_JSON_DEPTH + 1, '{') + std::string(MAX_JSON_DEPTH + 1, '}');
    const std::vector<Case> cases{
        {"amid words", "Voici {\"a\": {\"b\": 1}} fin", 6, 21},
        {"braces and escaped quotes in strings", R"({"t": "}\"{"} x)", 0, 13},
        {"not closed", R"({"a": {"b": 1})", 0, std::nullopt},
        {"deeper than the bound", deep, 0, std::nullopt},
        {"at the bound", deep.substr(1, deep.size() - 2), 0, deep.size() - 2},
    };
    for (const auto& c : cases) EXPECT_EQ(json_object_end(c.text, c.open), c.end) << c.name;
}

TEST(Json, DumpKeepsOrderAndNonAsciiAndReplacesInvalidUtf8) {
    Json v = Json::object();
    v["zèbre"] = "café 😀";
    v["a"] = Json::array({1, 2});
    EXPECT_EQ(dump_json(v), "{\n  \"zèbre\": \"café 😀\",\n  \"a\": [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(dump_json(v, -1), R"({"zèbre":"café 😀","a":[1,2]})");

    // The literal is split after \xff because a hex escape takes as many hex digits as follow it,
    // and the b would be read as one of them.
    Json bad = Json::object({{"k", std::string("a\xff"
                                               "b\xe2\x82")}});
    const std::string out = dump_json(bad, -1);
    // The lone 0xFF becomes one U+FFFD, and so does the cut sequence E2 82: one replacement for
    // the unfinished character, not one per byte.
    EXPECT_EQ(out,
              "{\"k\":\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\"}");
    // parse_json refuses invalid UTF-8, so reading the output back shows that the replacement
    // happened on writing.
    EXPECT_TRUE(parse_json(out));
}

// The direct writer gives dump_json's bytes for every kind of string, and numbers that read
// back the same.
TEST(Json, DirectWriterMatchesDump) {
    // The last entries are broken UTF-8: a stray byte, sequences cut after one and two bytes, an
    // encoded surrogate (ED A0 80 is U+D800) and a code point above U+10FFFF (F4 90 80 80). The
    // final string has an explicit length because the NUL inside would otherwise end it.
    std::vector<std::string> strings = {"",
                                        "plain",
                                        "quote \" and \\ back",
                                        "/slash",
                                        "tab\tnl\ncr\r",
                                        "\b\f",
                                        "del\x7f",
                                        "é à ç 😀",
                                        "\u2028\u2029",
                                        "ok\xff",
                                        "\xc3",
                                        "\xe2\x82",
                                        "\xed\xa0\x80",
                                        "\xf4\x90\x80\x80",
                                        std::string("nul\0x", 5)};
    for (int c = 0; c < 0x80; ++c) strings.push_back(std::string("<") + static_cast<char>(c) + ">");
    for (const auto& s : strings) {
        // The buffer starts with a bracket to check that the writer appends to what is there and
        // does not overwrite it.
        std::string out = "[";
        append_json_string(out, s);
        EXPECT_EQ(out, "[" + dump_json(Json(s), -1)) << s;
    }
    const double inf = std::numeric_limits<double>::infinity();
    // The values include the smallest subnormal, the largest double and a whole number above the
    // 64-bit integer range, where a shortened or integer form would lose the value.
    for (double d : {0.0, -0.0, 1.0, -2.5, 0.1, 1e300, 1e-7, 123456789012345680000.0, 5e-324,
                     std::numeric_limits<double>::max(), -0.0123291015625}) {
        std::string out;
        append_json_number(out, d);
        auto back = parse_json(out);
        ASSERT_TRUE(back) << out;
        // A whole value such as 1.0 has to be written so that it is read back as a float; a bare 1
        // would come back as an integer.
        EXPECT_TRUE(back->is_number_float()) << out;
        EXPECT_EQ(back->get<double>(), d) << out;
    }
    // JSON has no form for infinities or NaN, so they are written as null and do not survive a
    // round trip.
    for (double d : {inf, -inf, std::nan("")}) {
        std::string out;
        append_json_number(out, d);
        EXPECT_EQ(out, "null");
    }
}

TEST(Json, TolerantReads) {
    const Json obj = Json::parse(R"({"s": "x", "n": 3, "f": 2.5, "whole": 4.0, "b": true,
                                     "null": null, "big": 18446744073709551615})");
    EXPECT_EQ(json_string(obj, "s"), "x");
    // A value of the wrong type counts as missing: the number 3 is not turned into "3", the
    // default is returned.
    EXPECT_EQ(json_string(obj, "n", "def"), "def");
    EXPECT_EQ(json_string(obj, "missing", "def"), "def");
    EXPECT_EQ(json_string(Json::array({1}), "s", "def"), "def");

    EXPECT_TRUE(json_bool(obj, "b", false));
    EXPECT_FALSE(json_bool(obj, "n", false));  // a number is not a boolean
    EXPECT_TRUE(json_bool(obj, "null", true));

    EXPECT_EQ(json_int(obj, "n", -1), 3);
    // 4.0 is accepted as an integer because it has no fraction, while 2.5 below gives the default
    // instead of being cut to 2.
    EXPECT_EQ(json_int(obj, "whole", -1), 4);
    EXPECT_EQ(json_int(obj, "f", -1), -1);
    EXPECT_EQ(json_int(obj, "b", -1), -1);
    EXPECT_EQ(json_int(obj, "s", -1), -1);
    EXPECT_EQ(json_int(obj, "big", -1), -1);

    EXPECT_DOUBLE_EQ(json_number(obj, "f", 0), 2.5);
    EXPECT_DOUBLE_EQ(json_number(obj, "n", 0), 3.0);
    EXPECT_DOUBLE_EQ(json_number(obj, "b", 7), 7.0);
    // The container itself may be something other than an object; the lookup then gives the
    // default too.
    EXPECT_DOUBLE_EQ(json_number(Json(nullptr), "f", 7), 7.0);
}

// --- YAML reading ---

struct ScalarCase {
    const char* yaml;  // the value written after "v: "
    Json expected;
};

// Typing follows YAML 1.1 as PyYAML applies it. Words count in lower case, capitalised or upper
// case only, so "oN" and "tRUE" stay text, as do "y" and "n". A date is the exception to the
// comparison: safe_load makes a date object of it, which JSON cannot hold, so text is expected.
TEST(YamlParse, PlainScalarsAreTypedAsPythonSafeLoadDoes) {
    const double inf = std::numeric_limits<double>::infinity();
    // A leading 0 means octal: 012 is 10, while 08 has no octal reading and stays text. Colons
    // mean base 60: 1:30 is 60 + 30 = 90 and 190:20:30 is 684000 + 1200 + 30 = 685230, but 1:70
    // stays text because 70 is above 59. Underscores are dropped, so 1_0.2_5 is 10.25. An exponent
    // needs both a dot and a sign: 1.0e+5 is a number, 1e5 and 1.0e5 are text.
    const std::vector<ScalarCase> cases = {
        {"", nullptr},
        {"~", nullptr},
        {"null", nullptr},
        {"Null", nullptr},
        {"NULL", nullptr},
        {"nUll", "nUll"},
        {"true", true},
        {"True", true},
        {"TRUE", true},
        {"yes", true},
        {"Yes", true},
        {"on", true},
        {"ON", true},
        {"false", false},
        {"no", false},
        {"NO", false},
        {"off", false},
        {"Off", false},
        {"oN", "oN"},
        {"y", "y"},
        {"n", "n"},
        {"tRUE", "tRUE"},
        {"0", 0},
        {"-0", 0},
        {"+12", 12},
        {"-17", -17},
        {"1_000", 1000},
        {"0x1F", 31},
        {"-0x_1f", -31},
        {"0b101", 5},
        {"012", 10},
        {"0_7", 7},
        {"08", "08"},
        {"0o17", "0o17"},
        {"1:30", 90},
        {"-1:30", -90},
        {"190:20:30", 685230},
        {"1:70", "1:70"},
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
        {"18446744073709551615", 18446744073709551615ULL},
        {"1.5", 1.5},
        {"-2.", -2.0},
        {".5", 0.5},
        {"1_0.2_5", 10.25},
        {"1.0e+5", 1.0e5},
        {"1.5E-3", 1.5e-3},
        {"1e5", "1e5"},
        {"1.0e5", "1.0e5"},
        {"-1:30.5", -90.5},
        {".inf", inf},
        {"-.Inf", -inf},
        {"+.INF", inf},
        {".", "."},
        {"1.2.3", "1.2.3"},
        {"2026-01-15", "2026-01-15"},
        {"12:30:00", 45000},
        {"hello world", "hello world"},
        {"café", "café"},
        {"a:b", "a:b"},
        {"0b_", "0b_"},
    };
    for (const auto& c : cases) {
        auto r = parse_yaml(std::string("v: ") + c.yaml + "\n");
        // The streamed part of an assertion is evaluated only when it fails, so error() is not
        // called on a result that holds a value.
        ASSERT_TRUE(r) << c.yaml << ": " << r.error().detail;
        const Json& got = (*r)["v"];
        EXPECT_EQ(got, c.expected) << "v: " << c.yaml << " gave " << got.dump();
        // Json compares numbers by value, so 1 equals 1.0. The type check is what tells integers,
        // unsigned integers and floats apart.
        EXPECT_EQ(got.type(), c.expected.type()) << "v: " << c.yaml << " gave " << got.dump();
    }
    // NaN does not equal itself, so it cannot be a row of the table and needs isnan.
    auto nan = parse_yaml("v: .NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan((*nan)["v"].get<double>()));
}

TEST(YamlParse, QuotedAndTaggedScalarsKeepTheirType) {
    // A literal block (|) keeps its line breaks and a folded one (>) turns them into spaces; both
    // keep the final newline. The bare tag "!" makes 12 a string, as !!str does for 42, and a
    // doubled '' inside single quotes stands for one quote.
    auto r = parse_yaml(
        "a: 'true'\nb: \"123\"\nc: ''\nd: \"~\"\ne: |\n  line 1\n  line 2\nf: >\n  folded\n  text\n"
        "g: !!str 42\nh: !!int \"42\"\ni: !!float 1\nj: ! 12\nk: 'l''a'\n");
    ASSERT_TRUE(r) << r.error().detail;
    const Json expected = Json::parse(R"({"a": "true", "b": "123", "c": "", "d": "~",
        "e": "line 1\nline 2\n", "f": "folded text\n", "g": "42", "h": 42, "i": 1.0, "j": "12",
        "k": "l'a"})");
    EXPECT_EQ(*r, expected);
    // The comparison above would accept the integer 1 for 1.0, so the effect of !!float is checked
    // on its own.
    EXPECT_TRUE((*r)["i"].is_number_float());
}

TEST(YamlParse, EscapesAndInvalidBytesGiveValidUtf8) {
    // \x85 in YAML names the code point U+0085, not a raw byte, so it reads the same as \N. In the
    // plain text 0xFF, the unfinished C3 and the lone E9 bytes each become one U+FFFD, in keys as
    // well as in values.
    auto r = parse_yaml("a: \"n\\Nb\\_c\\Ld\\Pe\\x85\"\nb: caf\xC3\xA9 \xFF\xC3\n\xE9t\xE9: x\n");
    ASSERT_TRUE(r) << r.error().detail;
    const Json expected = Json::object(
        {{"a", "n\u0085b\u00a0c\u2028d\u2029e\u0085"}, {"b", "café \uFFFD\uFFFD"}, {"\uFFFDt\uFFFD", "x"}});
    EXPECT_EQ(*r, expected);
}

TEST(YamlParse, StructureKeyOrderAndKeys) {
    // Keys are kept as text: "yes" and 123 are not typed as they would be in value position, and
    // the null key ~ becomes "null". The alias is expanded into a full copy of the anchored
    // mapping.
    auto r = parse_yaml(
        "# Orbelo Settings\n\nzeta: 1\nalpha:\n  - x\n  - {b: 2, a: 1}\n  - []\nyes: key as text\n"
        "123: numeric key\n~: null key\nbase: &b\n  k: v\ncopy: *b\n");
    ASSERT_TRUE(r) << r.error().detail;
    const Json expected = Json::parse(R"({"zeta": 1, "alpha": ["x", {"b": 2, "a": 1}, []],
        "yes": "key as text", "123": "numeric key", "null": "null key", "base": {"k": "v"},
        "copy": {"k": "v"}})");
    EXPECT_EQ(*r, expected);  // ordered comparison: key order matters
}

TEST(YamlParse, EmptyDocumentsAreNull) {
    // A document without content is a success holding null, not an error, so a caller that expects
    // an object has to check for it.
    for (const char* text : {"", "\n", "# only a comment\n", "---\n", "--- ~\n"}) {
        auto r = parse_yaml(text);
        ASSERT_TRUE(r) << text;
        EXPECT_TRUE(r->is_null()) << text;
    }
}

TEST(YamlParse, ErrorsAreParseErrorsInFrench) {
    // Besides bad syntax, these are documents that a YAML parser may accept but that have no
    // single JSON value here: an unknown tag, a list as a key, a second document. A repeated key
    // is refused even when both values are equal.
    const char* bad[] = {
        "a: [1, 2\n", "a: 1\n b: 2\n  - c\n", "key: value\n- item\n", "a: !!python/object:os.system x\n",
        "a: !!int abc\n", "? [1, 2]\n: complex key\n", "--- 1\n--- 2\n",
        // What yaml-cpp alone takes for whole: a quoted text left open up to the end.
        "a: \"open\nb: 1\n", "a: 'open\nb: 1\n", "a: x\n\"b\n",
        "a:\n\tb: 1\n",         // tab in indentation
        "a:\n  b: 1\n c: 2\n",  // bad indentation
        "a: 1\nb: 2\na: 3\n",   // a key twice
        "a:\n  k: 1\n  k: 1\n",
        "a: caf\xC3",  // cut inside a character
    };
    // A save cut short, padded with zeros by the file system.
    EXPECT_FALSE(parse_yaml(std::string("a: 1\n\0\0\0", 8)));
    for (const char* text : bad) {
        auto r = parse_yaml(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().kind, ErrorKind::parse) << text;
        // rfind with position 0 can only match at the start, so this checks that the message
        // begins with the prefix.
        EXPECT_EQ(r.error().message.rfind("YAML invalide", 0), 0u) << r.error().message;
    }
    auto r = parse_yaml("a: 1\nb: [x\n");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("ligne"), std::string::npos) << r.error().message;
}

// A store file as the program and earlier tools write it: double-quoted prompts with escapes
// and line breaks, single quotes, a literal block, flow lists, non-ASCII text.
constexpr const char* STORE_LIKE_YAML =
    "# Orbelo Agents\n"
    "# Liste dynamique - agents ajoutés/modifiés via Admin UI\n"
    "\n"
    "agents:\n"
    "- id: traduction-selection\n"
    "  name: Traduction de la sélection\n"
    "  system_prompt: \"Traduis le texte sélectionné en anglais.\\nGarde la mise en forme \\\"telle\n"
    "    quelle\\\" et les noms propres.\\tRéponds sans préambule.\"\n"
    "  hotkey: ctrl+shift+t\n"
    "  mcps: [memory, 'fichiers locaux']\n"
    "  step_timeout: 60\n"
    "  enabled: true\n"
    "- id: correction\n"
    "  name: 'L''œil du correcteur'\n"
    "  system_prompt: |\n"
    "    Corrige l'orthographe.\n"
    "    Ne change pas le sens.\n"
    "  routing_keywords:\n"
    "  - orthographe\n"
    "  - grammaire\n"
    "  permissions: {write: false, read: true}\n"
    "- id: resume\n"
    "  name: Résumé\n"
    "  system_prompt: \"Résume en trois points.\"\n"
    "  max_retries: 1\n";

// Every cut of `text` at a line end and at each character inside its quoted texts, alone and
// followed by what another writer left after the cut (the text from a later line on).
std::vector<std::string> cut_variants(const std::string& text) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') cuts.push_back(i + 1);
    // Holds the quote character of the text being scanned, or 0 outside quoted text.
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A quote opens a text only after a space or a bracket, so the apostrophe in
        // "l'orthographe" is not taken for an opening one.
        if (quote == 0 && (c == '"' || c == '\'') && i > 0 && (text[i - 1] == ' ' || text[i - 1] == '[')) {
            quote = c;
        } else if (quote != 0) {
            // Cutting at i keeps the bytes before this character. UTF-8 continuation bytes
            // (10xxxxxx) are passed over, because python opens the files as UTF-8 and a cut inside
            // a character would fail on decoding, not on YAML.
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) cuts.push_back(i);  // character starts only
            // The character after a backslash is stepped over, so an escaped quote does not end
            // the text.
            if (c == '\\' && quote == '"')
                ++i;
            else if (c == quote)
                quote = 0;
        }
    }
    std::vector<std::size_t> line_starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && i + 1 < text.size()) line_starts.push_back(i + 1);
    std::vector<std::string> out;
    // With "a\nb\nc\n" the line starts are 2 and 4. A cut at 1 gives "a", and also "a" + "\n" +
    // "c\n", since the second line start after it is 4. A cut at 2 has only one line start after
    // it and gives the short text alone.
    for (std::size_t cut : cuts) {
        out.push_back(text.substr(0, cut));
        // The text from the second line start after the cut: a copy that went on elsewhere.
        auto later = std::upper_bound(line_starts.begin(), line_starts.end(), cut);
        if (later != line_starts.end() && ++later != line_starts.end())
            out.push_back(text.substr(0, cut) + "\n" + text.substr(*later));
    }
    return out;
}

// A YAML file cut short, or cut and followed by other text, is either read exactly as PyYAML
// reads it or refused: never taken for another document.
TEST(YamlParse, CutDocumentsReadAsPythonReadsThemOrAreRefused) {
    TempDir dir;
    const std::vector<std::string> cases = cut_variants(STORE_LIKE_YAML);
    // Guards against a change to the sample or to the scanner that leaves few cuts, with which the
    // loop below would pass while checking little.
    ASSERT_GT(cases.size(), 100u);
    // The files are numbered from 0 in the order of the cases. The script counts them and opens
    // them by number, so its line i belongs to cases[i] whatever order the directory lists them
    // in.
    for (std::size_t i = 0; i < cases.size(); ++i)
        ASSERT_TRUE(write_file_atomic(dir / ("case-" + std::to_string(i) + ".yaml"), cases[i]));
    // One python3 run for every case: a JSON line each, the value or the error.
    const std::string out = run_python(
        "import yaml,json,sys,os\n"
        "d=sys.argv[1]; n=len([f for f in os.listdir(d) if f.startswith('case-')])\n"
        "for i in range(n):\n"
        "  try:\n"
        "    v=yaml.safe_load(open(os.path.join(d,'case-%d.yaml'%i),encoding='utf-8'))\n"
        "    print(json.dumps({'ok':v},ensure_ascii=False))\n"
        "  except Exception as e:\n"
        "    print(json.dumps({'error':str(e).splitlines()[0]}))\n",
        dir.path());
    std::vector<Json> reference;
    std::size_t start = 0;
    // json.dumps escapes line breaks inside strings, so a newline in the output always ends a
    // record. For a last line without one, end is npos and substr takes the rest.
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        auto line = parse_json(out.substr(start, end - start));
        ASSERT_TRUE(line) << out.substr(start, end - start);
        reference.push_back(*line);
        start = end == std::string::npos ? out.size() : end + 1;
    }
    // Must hold before the loop below, which pairs the two lists by index.
    ASSERT_EQ(reference.size(), cases.size()) << out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i) + ":\n" + cases[i]);
        auto own = parse_yaml(cases[i]);
        if (reference[i].contains("error")) {
            // own->dump() runs only when this expectation fails, which is when own holds a value.
            EXPECT_FALSE(own) << "PyYAML refuses it: " << reference[i]["error"] << "\nread as " << own->dump();
            continue;
        }
        // A duplicate key is the one accepted reason to refuse what PyYAML reads. It does occur:
        // after the cut behind "enabled: true", the text goes on at the second agent's
        // system_prompt, which gives the first agent that key twice.
        if (!own) {
            // PyYAML keeps the last of two equal keys; this reader refuses the mapping.
            EXPECT_NE(own.error().message.find("clé en double"), std::string::npos) << own.error().message;
            continue;
        }
        EXPECT_EQ(*own, reference[i]["ok"]);
    }
}

TEST(YamlParse, AliasExpansionBombIsRefused) {
    std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    // prev stays one letter behind c, so each line lists the previous anchor ten times. The line
    // for a holds 10 values, b 100, and j would expand to 10^10 from ten short lines.
    for (char c = 'b'; c <= 'j'; ++c, ++prev) {
        text += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + prev;
        text += "]\n";
    }
    auto r = parse_yaml(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::parse);

    // The alias points into the list that is still being defined, so expanding it would never end.
    auto self = parse_yaml("a: &a [x, *a]\n");
    EXPECT_FALSE(self);

    // A large document without aliases stays within the bound.
    std::string large = "[1";
    for (int i = 0; i < 150'000; ++i) large += ",1";
    auto big = parse_yaml(large + "]");
    ASSERT_TRUE(big) << big.error().detail;
    EXPECT_EQ(big->size(), 150'001u);
}

// --- YAML writing ---

TEST(YamlDump, BlockStyleWithUnicodeAndEmptyContainers) {
    const Json v = Json::parse(R"({"nom": "Élève studieux", "vide": {}, "liste": [], "n": 3,
        "f": 1.0, "b": false, "z": null, "sous": {"items": ["un", {"k": "v", "e": []}]}})");
    // Empty containers are written in flow form because block style has no way to show them. 1.0
    // keeps its ".0" so that it reads back as a float, and null is written as ~.
    EXPECT_EQ(dump_yaml(v),
              "nom: Élève studieux\n"
              "vide: {}\n"
              "liste: []\n"
              "n: 3\n"
              "f: 1.0\n"
              "b: false\n"
              "z: ~\n"
              "sous:\n"
              "  items:\n"
              "    - un\n"
              "    - k: v\n"
              "      e: []\n");
    EXPECT_EQ(dump_yaml(Json::object()), "{}\n");
    EXPECT_EQ(dump_yaml(Json::array()), "[]\n");
    // The string needs quotes because a plain true would be read back as a boolean.
    EXPECT_EQ(dump_yaml(Json("true")), "'true'\n");
    EXPECT_EQ(dump_yaml(Json("plain")), "plain\n");
}

// n counts copies, not bytes: repeat("é", 600) is 1200 bytes long in UTF-8.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Strings that would change if written carelessly: words and numbers that YAML types, dates, outer
// spaces, indicator characters, document markers, line breaks, control characters and Unicode
// breaks. The long ones lie on both sides of the 1024 bound for plain keys; 600 "é" are under it
// in characters but over it in bytes. tricky_value also uses the entries as keys, where a repeated
// one would collapse into a single key.
std::vector<std::string> tricky_strings() {
    return {
        "true",
        "True",
        "yes",
        "No",
        "on",
        "OFF",
        "y",
        "n",
        "null",
        "Null",
        "~",
        "",
        "123",
        "-17",
        "+1",
        "0",
        "-0",
        "00",
        "0x1F",
        "0o17",
        "012",
        "08",
        "0b101",
        "1_000",
        "1__0",
        "1:30",
        "12:30:00",
        "1.5",
        "1e5",
        "1.0e+5",
        ".inf",
        "-.inf",
        ".nan",
        ".NaN",
        ".5",
        "1.",
        "2026-01-15",
        "2026-01-15 10:30:00",
        "2026-1-5T1:00:00Z",
        "2026-01-15T10:30:00.5+01:00",
        " lead",
        "trail ",
        "  ",
        "a: b",
        "a #b",
        "a#b",
        "#x",
        "- x",
        "-x",
        "-",
        "? q",
        "?",
        ":x",
        "x:",
        "[a]",
        "]",
        "{a}",
        "}",
        "a, b",
        ",",
        "&anchor",
        "*alias",
        "!tag",
        "|x",
        ">x",
        "'sq'",
        "it's",
        "\"dq\"",
        "say \"hi\"",
        "%p",
        "@a",
        "`b",
        "...",
        "---",
        "--- x",
        "<<",
        "=",
        "multi\nline",
        "trailing newline\n",
        "\nleading newline",
        "two\n\nblank",
        "tab\there",
        "\ttab first",
        "cr\r\nlf",
        "back\\slash",
        "café crème",
        "emoji 😀",
        "l'apostrophe",
        "http://x:8080/a?b=c#frag",
        "C:\\chemin\\fichier",
        "ctrl\x01x",
        std::string("nul\0x", 5),
        "del\x7fx",
        "ls\u2028ps\u2029",
        "nel\u0085x",
        "nbsp\u00a0x",
        "bom\ufeffx",
        "Élève: oui",
        "a very long line " + std::string(2000, 'x'),
        // Numbers to YAML 1.2 only: exponents without a dot, 0o octals, decimals with a
        // leading zero (generated ids among them), a signed fraction without integer part.
        "1e3",
        "1E-7",
        "1e+5",
        "-2e10",
        "0o7",
        "0o1_7",
        "089",
        "08929292",
        "-012",
        "+089",
        "-.5",
        "+.5e3",
        "1_0e3",
        "0x",
        "0o",
        "1e",
        "e3",
        "1.e3",
        ".e3",
        // Noncharacters PyYAML refuses raw; keys at and over the implicit key bound, in bytes.
        "\uffff\ufffe",
        "fin \uffff",
        std::string(1024, 'k'),
        std::string(1025, 'l'),
        repeat("é", 600),
    };
}

Json tricky_value() {
    Json v = Json::object();
    Json strings = Json::array();
    for (const auto& s : tricky_strings()) strings.push_back(s);
    v["strings"] = strings;
    Json keyed = Json::object();
    int i = 0;
    // The value is the position in the list, so keys that were swapped or merged on the way show
    // up as wrong numbers.
    for (const auto& s : tricky_strings()) keyed[s] = i++;
    v["keys"] = keyed;
    // Holds both ends of the signed 64-bit range, the unsigned maximum, whole floats that must
    // stay floats, and exponents in both directions.
    v["numbers"] = Json::array({0, -5, 9223372036854775807LL, std::numeric_limits<long long>::min(),
                                18446744073709551615ULL, 1.5, 1.0, -2.0, 0.1, 1e300, 1e-7, -3.25e-12, 123456789.125});
    v["others"] = Json::array({true, false, nullptr, Json::object(), Json::array()});
    v["nested"] = Json::parse(R"({"a": [{"b": [[], [1, [2, {}]]], "c": {"d": {"e": "f"}}}],
                                  "liste de cartes": [{"x": 1, "y": 2}, {"x": 3}],
                                  "profond": [[[["a", {"k": [1, {"z": []}]}]]], {"m": {"n": [{"o": {"p": "q"}}]}}]})");
    // Values of explicit (long) keys, of every shape.
    Json long_keys = Json::object();
    // At 1100 bytes these keys are above the bound for a key on a plain "key: value" line, so they
    // need the explicit "? key" form. A different letter keeps each one distinct within its
    // mapping.
    long_keys[std::string(1100, 'm')] = Json::parse(R"({"a": 1, "b": [1, [2]]})");
    long_keys[std::string(1100, 's')] = Json::parse(R"([[1, 2], {"c": "d"}])");
    long_keys[std::string(1100, 'x')] = "scalaire";
    long_keys[std::string(1100, 'v')] = Json::object();
    v["cles longues"] = Json::array({long_keys, Json::object({{std::string(1100, 'w'), nullptr}})});
    return v;
}

TEST(YamlDump, PythonReadsBackExactlyWhatWasWritten) {
    TempDir dir;
    const Json value = tricky_value();
    const std::string text = dump_yaml(value);
    const fs::path file = dir / "tricky.yaml";
    ASSERT_TRUE(write_file_atomic(file, text));

    const Json back = python_load(file);
    ASSERT_TRUE(back.is_object()) << back.dump();
    // Sections are compared one at a time, and lists item by item, so that a failure names the
    // entry. The size check comes first because the items are then read by index.
    for (const auto& [key, item] : value.items()) {
        ASSERT_TRUE(back.contains(key)) << key;
        if (item.is_array()) {
            ASSERT_EQ(back[key].size(), item.size()) << key;
            for (size_t i = 0; i < item.size(); ++i)
                EXPECT_EQ(back[key][i], item[i]) << key << "[" << i << "] written as:\n" << text;
        }
        EXPECT_EQ(back[key], item) << key;
    }
    EXPECT_TRUE(back == value);  // key order included

    // And the bridge itself reads its own output back the same.
    auto own = parse_yaml(text);
    ASSERT_TRUE(own) << own.error().detail;
    EXPECT_TRUE(*own == value);
}

// A YAML 1.2 reader takes every string back as a string: no two keys collide there either.
TEST(YamlDump, Yaml12ReadersReadBackEveryString) {
    TempDir dir;
    // The two YAML versions type different strings: 012 is octal 10 in YAML 1.1 and decimal 12 in
    // 1.2, and 1e3 is text in 1.1 but a number in 1.2. A string has to be quoted if either reader
    // would type it.
    const Json value = tricky_value();
    const std::string text = dump_yaml(value);
    const fs::path file = dir / "tricky.yaml";
    ASSERT_TRUE(write_file_atomic(file, text));
    const Json back = yaml12_load(file);
    ASSERT_TRUE(back.is_object()) << back.dump();
    for (const char* key : {"strings", "keys"}) {
        ASSERT_TRUE(back.contains(key)) << key;
        // Two keys read as the same value would leave fewer entries, so the count alone shows a
        // collision. It also keeps the index loop below within bounds.
        ASSERT_EQ(back[key].size(), value[key].size()) << key;
    }
    for (std::size_t i = 0; i < value["strings"].size(); ++i)
        EXPECT_EQ(back["strings"][i], value["strings"][i]) << i << " written as:\n" << text;
    EXPECT_EQ(back["keys"], value["keys"]);
    EXPECT_EQ(back["numbers"], value["numbers"]);
}

TEST(YamlDump, TopLevelScalarsAndSpecialFloatsReadBack) {
    TempDir dir;
    // As a whole document a string has no key in front of it, so texts such as "---" or "# x"
    // stand where a document marker or a comment could begin.
    for (const auto& s : tricky_strings()) {
        const std::string text = dump_yaml(Json(s));
        auto own = parse_yaml(text);
        ASSERT_TRUE(own) << text;
        EXPECT_EQ(*own, Json(s)) << text;
    }
    // Each python check starts a process, so only a handful of strings go through it; the loop
    // above covers the full list with parse_yaml.
    for (const char* s : {"---", "...", "true", "", "a: b", "multi\nline"}) {
        const fs::path file = dir / "scalar.yaml";
        ASSERT_TRUE(write_file_atomic(file, dump_yaml(Json(s))));
        EXPECT_EQ(python_load(file), Json(s)) << s;
    }

    const double inf = std::numeric_limits<double>::infinity();
    const Json specials = Json::array({inf, -inf, std::nan("")});
    const std::string text = dump_yaml(specials);
    auto own = parse_yaml(text);
    ASSERT_TRUE(own) << text;
    EXPECT_EQ((*own)[0], inf);
    EXPECT_EQ((*own)[1], -inf);
    EXPECT_TRUE(std::isnan((*own)[2].get<double>()));
    const fs::path file = dir / "specials.yaml";
    ASSERT_TRUE(write_file_atomic(file, text));
    // Python prints the list itself here, because json.dumps would write Infinity and NaN, which
    // JSON does not allow.
    EXPECT_EQ(run_python("import yaml,sys; print(yaml.safe_load(open(sys.argv[1])))", file), "[inf, -inf, nan]\n");
}

TEST(YamlDump, InvalidUtf8IsReplaced) {
    // Both the key and the value are broken: a stray byte in one, a character cut after two of its
    // three bytes in the other. Each gives a single U+FFFD.
    const Json v = Json::object({{std::string("k\xff"), std::string("v\xe2\x82")}});
    auto back = parse_yaml(dump_yaml(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Json::object({{"k\xEF\xBF\xBD", "v\xEF\xBF\xBD"}}));
}

TEST(YamlParse, ReadsWhatPythonSafeDumpWrites) {
    TempDir dir;
    Json value = tricky_value();
    // The value reaches python as JSON, safe_dump turns it into YAML on standard output, and
    // parse_yaml must give back the value it started from.
    const fs::path in = dir / "value.json";
    ASSERT_TRUE(write_file_atomic(in, dump_json(value)));
    // PyYAML writes U+0085, U+2028 and U+2029 raw in quoted text when allow_unicode is set, and
    // reads them as line breaks (YAML 1.1); YAML 1.2 and yaml-cpp take them as plain characters,
    // so only the escaped forms are compared (dump_yaml always escapes them).
    Json unicode_value = value;
    // The pointers lead into unicode_value, so assigning the filtered part replaces it in place
    // and leaves value whole for the other runs.
    for (auto* part : {&unicode_value["strings"], &unicode_value["keys"]}) {
        Json kept = part->is_array() ? Json::array() : Json::object();
        for (const auto& [k, item] : part->items()) {
            // items() on an array gives the index as its key, so the text is the item for the list
            // and the key for the object.
            const std::string text = part->is_array() ? item.get<std::string>() : k;
            // U+2029 needs no search of its own: the one string that holds it also holds U+2028.
            const bool line_break =
                text.find("\u2028") != std::string::npos || text.find("\u0085") != std::string::npos;
            if (line_break) continue;
            if (part->is_array())
                kept.push_back(item);
            else
                kept[k] = item;
        }
        *part = kept;
    }
    const fs::path unicode_in = dir / "unicode.json";
    ASSERT_TRUE(write_file_atomic(unicode_in, dump_json(unicode_value)));

    // expected and file belong together: the file must hold the JSON of that same value.
    struct Run {
        const char* options;
        const Json* expected;
        const fs::path* file;
    };
    // default_flow_style=None writes the innermost collections in flow form and the rest as
    // blocks. The backslash in the last run is for the shell, and python receives '"'. That style
    // double-quotes scalars, so numbers arrive as tagged text such as !!int "0", and it escapes
    // the Unicode line breaks even with allow_unicode, which is why the full value can be
    // compared.
    for (const Run& run : {Run{"allow_unicode=True, sort_keys=False", &unicode_value, &unicode_in},
                           Run{"allow_unicode=False, sort_keys=False, default_flow_style=None", &value, &in},
                           Run{"allow_unicode=True, sort_keys=False, default_style='\\\"'", &value, &in}}) {
        const char* options = run.options;
        const std::string yaml =
            run_python(std::string("import yaml,json,sys; sys.stdout.write(yaml.safe_dump(json.load(open(sys.argv[1], "
                                   "encoding='utf-8')), ") +
                           options + "))",
                       *run.file);
        auto back = parse_yaml(yaml);
        ASSERT_TRUE(back) << options << ": " << back.error().detail << "\n" << yaml;
        EXPECT_EQ(*back, *run.expected) << options << "\n" << yaml;
    }
}

}  // namespace
}  // namespace orbelo
