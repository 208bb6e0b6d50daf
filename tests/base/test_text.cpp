/*
 * Runs the UTF-8, case, trimming, escaping and random-token helpers over inputs with known
 * results. Broken UTF-8 gets the closest look, since the helpers count it differently: a sequence
 * cut short is one replacement character when sanitized, yet one unit per byte when measured,
 * truncated or turned into code points. The table loops print the input of a failing row. The
 * tests share no state that changes, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace orbelo {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

struct Utf8Case {
    std::string input;
    bool valid;
    std::string sanitized;
    std::size_t length;
};

TEST(Text, ValidationSanitizingAndLength) {
    // Some literals are split after a \x escape because the escape takes every hex digit that
    // follows, so the letter b after \xFF would become part of the number. For a cut sequence the
    // last two columns differ: x plus three emoji bytes sanitizes to x and one replacement, but
    // its length is 1 + 3 = 4.
    const std::vector<Utf8Case> cases = {
        {"", true, "", 0},
        {"abc", true, "abc", 3},
        {"Élève à l'école", true, "Élève à l'école", 15},
        {"😀 ok", true, "😀 ok", 4},
        {"e\xCC\x81", true, "e\xCC\x81", 2},  // e + combining acute
        {std::string("a\0b", 3), true, std::string("a\0b", 3), 3},
        {"a\xFF"
         "b",
         false, "a" + FFFD + "b", 3},             // byte never valid
        {"\x80", false, FFFD, 1},                 // lone continuation byte
        {"caf\xC3", false, "caf" + FFFD, 4},      // cut after the lead byte
        {"x\xF0\x9F\x98", false, "x" + FFFD, 4},  // emoji cut after 3 of 4 bytes
        {"\xE2\x82"
         "A",
         false, FFFD + "A", 3},                                     // cut sequence, then ASCII
        {"\xC0\xAF", false, FFFD + FFFD, 2},                        // overlong "/"
        {"\xED\xA0\x80", false, FFFD + FFFD + FFFD, 3},             // UTF-16 surrogate
        {"\xF4\x90\x80\x80", false, FFFD + FFFD + FFFD + FFFD, 4},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
        EXPECT_EQ(sanitize_utf8(c.input), c.sanitized) << c.input;
        EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.input))) << c.input;
        EXPECT_EQ(utf8_length(c.input), c.length) << c.input;
    }
}

TEST(Text, TruncateNeverCutsInsideACodePoint) {
    struct Case {
        std::string input;
        std::size_t max;
        std::string expected;
    };
    // The limit counts code points, not bytes: "Élève" cut at 3 keeps "Élè", which is 5 bytes. In
    // the last row a and b use two units and the first byte of the cut emoji uses the third.
    const std::vector<Case> cases = {
        {"Élève", 0, ""},
        {"Élève", 1, "É"},
        {"Élève", 3, "Élè"},
        {"Élève", 10, "Élève"},
        {"😀😀😀", 2, "😀😀"},
        {"a\xFF"
         "bc",
         2, "a\xFF"},  // an invalid byte counts as one
        {"ab\xF0\x9F", 3, "ab\xF0"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_truncate(c.input, c.max), c.expected) << c.input;
}

TEST(Text, NormalisationAndCase) {
    struct Case {
        std::string input, nfkd, casefold, lower, folded;
    };
    // The rows show where the four functions part. For "Straße", casefold gives "strasse" while
    // utf8_lower keeps the ß. fold_accents also drops combining marks, but Œ has no decomposition
    // and so becomes œ, not oe. A Σ at the end of a word becomes σ like the others, so the result
    // does not depend on its place.
    const std::vector<Case> cases = {
        {"Élève", "E\xCC\x81le\xCC\x80ve", "élève", "élève", "eleve"},
        {"ÇA CRÈVE",
         "C\xCC\xA7"
         "A CRE\xCC\x80VE",
         "ça crève", "ça crève", "ca creve"},
        {"Straße", "Straße", "strasse", "straße", "strasse"},
        {"ﬁ ½ ①",
         "fi 1\xE2\x81\x84"
         "2 1",
         "fi ½ ①", "ﬁ ½ ①",
         "fi 1\xE2\x81\x84"
         "2 1"},
        {"e\xCC\x81t\xC3\xA9", "e\xCC\x81te\xCC\x81", "e\xCC\x81t\xC3\xA9", "e\xCC\x81t\xC3\xA9", "ete"},
        {"Œuvre 😀", "Œuvre 😀", "œuvre 😀", "œuvre 😀", "œuvre 😀"},
        {"ΣΊΣΥΦΟΣ", "ΣΙ\xCC\x81ΣΥΦΟΣ", "σίσυφοσ", "σίσυφοσ", "σισυφοσ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nfkd(c.input), c.nfkd) << c.input;
        EXPECT_EQ(casefold(c.input), c.casefold) << c.input;
        EXPECT_EQ(utf8_lower(c.input), c.lower) << c.input;
        EXPECT_EQ(fold_accents(c.input), c.folded) << c.input;
    }
    // Invalid bytes do not make the result empty or invalid.
    EXPECT_EQ(fold_accents("É\xFF"), "e" + FFFD);
    EXPECT_EQ(casefold("A\xC3"), "a" + FFFD);
}

// Folding into a buffer gives what casefold gives, for every code point at once and for
// text that is not valid UTF-8.
TEST(Text, CasefoldAppendMatchesCasefold) {
    std::string all;
    for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        // Surrogates have no valid UTF-8 form; their bytes would be handled as invalid input, not
        // as code points.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (cp < 0x80) {
            all += static_cast<char>(cp);
        } else if (cp < 0x800) {
            // Two-byte form, as for U+00E9: 0xE9 >> 6 is 3, which gives 0xC3, and the low six
            // bits, 0x29, give 0xA9.
            all += static_cast<char>(0xC0 | (cp >> 6));
            all += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            all += static_cast<char>(0xE0 | (cp >> 12));
            all += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            all += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            all += static_cast<char>(0xF0 | (cp >> 18));
            all += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            all += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            all += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // The buffer starts with text to show that folding adds after it and leaves it as it was.
    std::string folded = "déjà: ";
    casefold_append(folded, all);
    EXPECT_EQ(folded, "déjà: " + casefold(all));
    for (const std::string& s : {std::string("Straße ÉTÉ ǅ ΣΑΣ ﬁ K"), std::string("ok\xff\xc3"), std::string()}) {
        std::string out;
        casefold_append(out, s);
        EXPECT_EQ(out, casefold(s)) << s;
    }
}

TEST(Text, TrimRemovesAsciiWhiteSpaceOnly) {
    EXPECT_EQ(trim("  \t\n bonjour le monde \r\n"), "bonjour le monde");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("\u00a0x\u00a0"), "\u00a0x\u00a0");  // no-break spaces stay
    EXPECT_EQ(trim_view("\f\v x \v"), "x");
}

TEST(Encoding, ConstantTimeEqualsComparesWholeTextsOfEveryLength) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // The shorter text is tried on either side, and the NUL row differs only after the zero byte,
    // so a comparison that stopped at a NUL or at the shorter length would fail here.
    const std::vector<Case> cases{
        {"jeton-secret", "jeton-secret", true},
        {"jeton-secret", "jeton-secreT", false},
        {"jeton", "jeton-secret", false},  // a prefix
        {"jeton-secret", "jeton", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},  // past a NUL
        {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Encoding, RandomIdsHaveTheirFormAndDiffer) {
    const std::string uuid = new_uuid4();
    ASSERT_EQ(uuid.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[i], '-') << uuid;
    // In a UUID, position 14 holds the version digit and position 19 the variant, whose top two
    // bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    EXPECT_NE(new_uuid4(), uuid);
    const std::string hex = random_hex_token(4);
    // The argument counts random bytes, and each is written as two hex digits: 4 bytes give 8
    // characters.
    EXPECT_EQ(hex.size(), 8u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    EXPECT_EQ(secure_random_bytes(300).size(), 300u);
}

TEST(Text, HtmlEscapeWritesQuotesInTheStyleAsked) {
    const std::string text = "<a href=\"x\">l'&</a>";
    EXPECT_EQ(html_escape(text), "&lt;a href=&#34;x&#34;&gt;l&#39;&amp;&lt;/a&gt;");
    EXPECT_EQ(html_escape(text, QuoteEntities::named), "&lt;a href=&quot;x&quot;&gt;l&#x27;&amp;&lt;/a&gt;");
    EXPECT_EQ(html_escape("été ✓"), "été ✓");
}

TEST(Text, CodePointsAndLatin1) {
    // A stray continuation byte and a sequence cut short each give the stand-in, once per byte.
    EXPECT_EQ(utf8_code_points("a\xC3\xA9\x80\xF0\x9F\x98\x80\xE2\x82", U'?'), std::u32string(U"a\u00e9?\U0001F600??"));
    EXPECT_EQ(utf8_code_points("", U'?'), std::u32string());
    EXPECT_EQ(latin1_to_utf8("caf\xE9 \xFF\x7F"), "caf\u00e9 \u00ff\x7f");
}

}  // namespace
}  // namespace orbelo

TEST(Text, StepTellsWholeCutAndInvalidSequences) {
    using orbelo::Utf8Step;
    using K = Utf8Step::Kind;
    struct Case {
        std::string text;
        std::size_t pos;
        K kind;
        char32_t value;
        std::size_t length;
    };
    // A cut sequence takes all the bytes left, as more input could still complete it. An invalid
    // one takes a single byte, so after the E2 of the broken euro sign decoding resumes at 82, not
    // at x.
    const Case cases[] = {
        {"a", 0, K::whole, U'a', 1},
        {"é", 0, K::whole, U'é', 2},
        {"x€", 1, K::whole, U'€', 3},
        {"\xF0\x9F\x98\x80", 0, K::whole, 0x1F600, 4},
        {"\xE2\x82", 0, K::cut, 0xFFFD, 2},  // the end cuts the euro sign
        {"\xF0\x9F\x98", 0, K::cut, 0xFFFD, 3},
        {"\xC3", 0, K::cut, 0xFFFD, 1},
        {"\xE2\x82x", 0, K::invalid, 0xFFFD, 1},  // broken, not cut
        {"\xFF", 0, K::invalid, 0xFFFD, 1},
        {"\x80", 0, K::invalid, 0xFFFD, 1},
        {"\xED\xA0\x80", 0, K::invalid, 0xFFFD, 1},  // a surrogate
    };
    for (const auto& c : cases) {
        const Utf8Step s = orbelo::utf8_step(c.text, c.pos);
        EXPECT_EQ(s.kind, c.kind) << c.text;
        EXPECT_EQ(s.value, c.value) << c.text;
        EXPECT_EQ(s.length, c.length) << c.text;
    }
}
