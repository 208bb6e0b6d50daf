// The artifact markup parser: the same events whatever the cut of the stream, the tags' edge
// cases, and the split of a complete text.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "workspace/chat/artifact_parser.hpp"

namespace orbelo::workspace::chat {
namespace {

using Kind = ParserEvent::Kind;

// Builds an event by position: kind, text, title, type, language. Only the fields that belong to
// the kind are filled, and the others stay empty.
ParserEvent T(std::string text) { return {Kind::text, std::move(text), {}, {}, {}}; }
ParserEvent D(std::string text) { return {Kind::artifact_delta, std::move(text), {}, {}, {}}; }
// The defaults are what a bare opening tag yields for type and language, so S("Artefact") stands
// for a tag with no attributes at all.
ParserEvent S(std::string title, std::string atype = "markdown", std::string lang = "") {
    return {Kind::artifact_start, {}, std::move(title), std::move(atype), std::move(lang)};
}
ParserEvent E() { return {Kind::artifact_end, {}, {}, {}, {}}; }

// Prints only the fields that matter for each kind, so two lists compare as plain strings and a
// failure shows both sequences in readable form. The brackets keep piece boundaries visible: T[a]
// T[b] differs from T[ab].
std::string show(const std::vector<ParserEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        switch (e.kind) {
            case Kind::text: out += "T[" + e.text + "] "; break;
            case Kind::artifact_delta: out += "D[" + e.text + "] "; break;
            case Kind::artifact_start: out += "S[" + e.title + "|" + e.atype + "|" + e.lang + "] "; break;
            case Kind::artifact_end: out += "E "; break;
        }
    }
    return out;
}

// Neighbouring pieces of the same kind joined: what a reader of the events sees.
std::vector<ParserEvent> joined(const std::vector<ParserEvent>& events) {
    std::vector<ParserEvent> out;
    for (const auto& e : events) {
        // Start and end events are never merged, so two documents in a row stay two. Text on
        // either side of a document stays apart too, because only the last event kept is looked
        // at.
        if (!out.empty() && (e.kind == Kind::text || e.kind == Kind::artifact_delta) && out.back().kind == e.kind)
            out.back().text += e.text;
        else
            out.push_back(e);
    }
    return out;
}

// Runs one answer through a fresh parser, feeding the pieces in order and then flushing once. The
// events come back as emitted; callers that don't care about piece boundaries pass them to
// joined().
std::vector<ParserEvent> parse(const std::vector<std::string>& pieces) {
    ArtifactStreamParser p;
    std::vector<ParserEvent> out;
    for (const auto& piece : pieces)
        for (auto& e : p.feed(piece)) out.push_back(std::move(e));
    // The flush releases whatever was held back as a possible tag and ends a document still open.
    // Without it, "fin <" would lose its last character.
    for (auto& e : p.flush()) out.push_back(std::move(e));
    // Checked for every input, including those that stop inside a document.
    EXPECT_FALSE(p.in_artifact());
    return out;
}

TEST(ArtifactStreamParser, EverySplitOffsetGivesTheSameEvents) {
    // Pieces of the answer; `true` marks the tags, which are the only characters not given back.
    const std::vector<std::pair<bool, std::string>> parts{
        {false, "Voici le devis élaboré 😀 <b>gras</b> < et <orbelo:artifac sans fin\n"},
        {true, "<orbelo:artifact title=\" Devis n°1 \" type=\"HTML\" lang=\"fr\" title=\"Devis final\">"},
        {false, "\n<p>Prix : 12 €</p> </orbelo:artifac <ORBELO:ARTIFACT> reste du corps\n"},
        {true, "</orbelo:artifact>"},
        {false, " entre les deux "},
        {true, "<ORBELO:ARTIFACT TYPE=\"CODE\" lang=python>"},
        {false, "print('é')</ORBELO:ARTIFACT> toujours du code"},
        {true, "</orbelo:artifact>"},
        {true, "<orbelo:artifact>"},
        {true, "</orbelo:artifact>"},
        {false, "fin"},
        {true, "<orbelo:artifact\ntitle=\"Notes\"\n>"},
        {false, "non fermé… <orbelo:artifact"},
    };
    // kept is built from the parts not marked as tags, without the parser, so it can serve as an
    // independent reference for the rebuilt text.
    std::string text, kept;
    for (const auto& [tag, s] : parts) {
        text += s;
        if (!tag) kept += s;
    }
    const std::vector<ParserEvent> whole = joined(parse({text}));
    // Of two title attributes the last wins, and its value is trimmed; HTML and CODE come out in
    // lower case. The unquoted lang=python is ignored, a missing title becomes "Artefact", and an
    // empty document gives no body event. The last document has no closing tag, so its E comes
    // from the flush.
    ASSERT_EQ(show(whole),
              "T[Voici le devis élaboré 😀 <b>gras</b> < et <orbelo:artifac sans fin\n] "
              "S[Devis final|html|fr] "
              "D[\n<p>Prix : 12 €</p> </orbelo:artifac <ORBELO:ARTIFACT> reste du corps\n] E "
              "T[ entre les deux ] S[Artefact|code|] "
              "D[print('é')</ORBELO:ARTIFACT> toujours du code] E "
              "S[Artefact|markdown|] E T[fin] S[Notes|markdown|] D[non fermé… <orbelo:artifact] E ");

    // Every character comes out once: the pieces of text and bodies give the input without tags.
    std::string rebuilt;
    for (const auto& e : whole) rebuilt += e.text;
    EXPECT_EQ(rebuilt, kept);

    // Both ends are included, so the first and last rounds also feed an empty piece. Cuts are byte
    // offsets and therefore also fall inside accented letters and the emoji.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        const auto events = parse({text.substr(0, cut), text.substr(cut)});
        // Must look at the events before they are joined: joining would put the two halves of a
        // split character back together and hide the cut.
        for (const auto& e : events) ASSERT_TRUE(is_valid_utf8(e.text)) << "coupe " << cut << ": " << show(events);
        ASSERT_EQ(show(joined(events)), show(whole)) << "coupe " << cut;
    }
    // One byte at a time.
    std::vector<std::string> bytes;
    // Here a tag is spread over dozens of feeds, so the parser must keep its held tail across many
    // calls, not just one.
    for (char c : text) bytes.emplace_back(1, c);
    EXPECT_EQ(show(joined(parse(bytes))), show(whole));
}

TEST(ArtifactStreamParser, TagEdgeCases) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<ParserEvent> expected;  // as emitted, pieces not joined
    };
    // Piece boundaries count here, so the table fixes what is held back and when it is released.
    // For "a <" then "b", the first feed gives "a " and keeps "<", which may open a tag; the
    // second gives "<b". Likewise "caf\xC3" gives "caf" and keeps the lead byte until \xA9
    // completes the é. In the "artifacts" row, the text from "<" on comes out only with the second
    // piece, in one event with " z ".
    const Case cases[] = {
        {"tag cut inside its name",
         {"Avant <orbelo:arti", "fact title=\"A\">corps</orbelo:artifact>"},
         {T("Avant "), S("A"), D("corps"), E()}},
        {"lone < held until the next piece", {"a <", "b"}, {T("a "), T("<b")}},
        {"closing tag cut inside a document",
         {"<orbelo:artifact>x</orbelo:arti", "fact>y"},
         {S("Artefact"), D("x"), E(), T("y")}},
        {"held tail emitted at flush",
         {"<orbelo:artifact>x</orbelo:art"},
         {S("Artefact"), D("x"), D("</orbelo:art"), E()}},
        {"lone < at flush", {"fin <"}, {T("fin "), T("<")}},
        {"capitals open, closing in capitals is body",
         {"<ORBELO:Artifact TYPE=\"TEXT\">a</ORBELO:ARTIFACT>b</orbelo:artifact>"},
         {S("Artefact", "text"), D("a</ORBELO:ARTIFACT>b"), E()}},
        {"name followed by a word character is no tag",
         {"x <orbelo:artifacts y", " z <orbelo:artifact>c</orbelo:artifact>"},
         {T("x "), T("<orbelo:artifacts y z "), S("Artefact"), D("c"), E()}},
        {"name followed by an accented letter is no tag", {"<orbelo:artifacté>"}, {T("<orbelo:artifacté>")}},
        {"name followed by an underscore or a digit is no tag", {"<orbelo:artifact_1>"}, {T("<orbelo:artifact_1>")}},
        {"unknown type, blank title", {"<orbelo:artifact type=\"pdf\" title=\"  \">x"}, {S("Artefact"), D("x"), E()}},
        {"> inside a value ends the tag", {"<orbelo:artifact title=\"a>b\">c"}, {S("Artefact"), D("b\">c"), E()}},
        {"single quotes and bare values are no attributes",
         {"<orbelo:artifact title='Un' type=html lang = \"js\">"},
         {S("Artefact", "markdown", "js"), E()}},
        {"an attribute inside a longer name still counts (as a word scan finds it)",
         {"<orbelo:artifact data-title=\"Vu\">"},
         {S("Vu"), E()}},
        {"two documents in one piece",
         {"<orbelo:artifact title=\"1\">a</orbelo:artifact> et <orbelo:artifact title=\"2\">b</orbelo:artifact>"},
         {S("1"), D("a"), E(), T(" et "), S("2"), D("b"), E()}},
        {"empty body", {"<orbelo:artifact></orbelo:artifact>"}, {S("Artefact"), E()}},
        {"stream ending inside a document", {"<orbelo:artifact>corps"}, {S("Artefact"), D("corps"), E()}},
        {"empty pieces change nothing", {"", "a", "", ""}, {T("a")}},
        {"UTF-8 sequence cut between pieces", {"caf\xC3", "\xA9 noir"}, {T("caf"), T("\xC3\xA9 noir")}},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the label tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(show(parse(c.pieces)), show(c.expected)) << c.what;

    ArtifactStreamParser p;
    // With nothing fed, the flush must not produce an end event, since no document was opened.
    EXPECT_TRUE(p.feed("").empty());
    EXPECT_TRUE(p.flush().empty());
    // The start event comes as soon as the tag's ">" is read, without waiting for any body.
    EXPECT_EQ(show(p.feed("<orbelo:artifact>")), show({S("Artefact")}));
    EXPECT_TRUE(p.in_artifact());
    // The events returned are dropped on purpose; only the state left behind matters for the next
    // two checks.
    p.flush();
    EXPECT_FALSE(p.in_artifact());
    EXPECT_EQ(show(p.feed("texte")), show({T("texte")}));  // as new after flush
}

TEST(SplitArtifacts, ConversationalTextAndBlocks) {
    auto s = split_artifacts(
        "Voici le texte.\n<orbelo:artifact title=\"Lettre\" type=\"html\">\n<p>Bonjour</p>\n\n"
        "</orbelo:artifact>\nEt la suite.");
    // The newline before the tag and the one after the closing tag both remain, which makes the
    // blank line.
    EXPECT_EQ(s.text, "Voici le texte.\n\nEt la suite.");
    // Stops the test if the count is wrong, because the next line indexes the first block.
    ASSERT_EQ(s.blocks.size(), 1u);
    // The parentheses are needed: the macro would otherwise split its arguments at the commas
    // inside the braces.
    EXPECT_EQ(s.blocks[0], (ArtifactBlock{"Lettre", "html", "", "<p>Bonjour</p>"}));

    struct Case {
        const char* text;
        const char* conversational;
        std::vector<ArtifactBlock> blocks;
    };
    // The outer text is trimmed of Unicode spaces as well, such as U+00A0 and U+2003. A body loses
    // only its newlines at both ends: "\n\n x \n" becomes " x ". Removing a block leaves the
    // spaces around it, hence the two in "a  b". An unclosed document runs to the end of the text,
    // while an opening tag without its ">" stays ordinary text.
    const Case cases[] = {
        {"", "", {}},
        {"  \u00a0 Rien d'autre\u2003 ", "Rien d'autre", {}},
        {"a <orbelo:artifact type=\"CODE\" lang=\" py \">\n\n x \n</orbelo:artifact> b <orbelo:artifact>non fermé\n",
         "a  b",
         {{"Artefact", "code", "py", " x "}, {"Artefact", "markdown", "", "non fermé"}}},
        {"<orbelo:artifacts> reste", "<orbelo:artifacts> reste", {}},
        {"x<orbelo:artifact title=\"T\"", "x<orbelo:artifact title=\"T\"", {}},
        {"<orbelo:artifact>a</ORBELO:ARTIFACT>b</orbelo:artifact>c",
         "c",
         {{"Artefact", "markdown", "", "a</ORBELO:ARTIFACT>b"}}},
    };
    for (const auto& c : cases) {
        auto r = split_artifacts(c.text);
        EXPECT_EQ(r.text, c.conversational) << c.text;
        EXPECT_EQ(r.blocks, c.blocks) << c.text;
        // strip_artifacts must agree with the text half of split_artifacts on every row.
        EXPECT_EQ(strip_artifacts(c.text), c.conversational);
    }
}

}  // namespace
}  // namespace orbelo::workspace::chat
