// The block model: Markdown and HTML read into blocks, inline marks, and blocks written back as
// HTML fragments and pages.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "workspace/documents/blocks.hpp"
#include "workspace/documents/exporters.hpp"

namespace orbelo::documents {
namespace {

// Turns a block list into one compact JSON string through each block's to_json, so that a test
// compares a whole result, order and fields included, in a single string comparison.
std::string dump(const Blocks& blocks) {
    // Starting from an explicit array makes an empty block list dump as [], which the empty-input
    // cases expect; a default Json value would dump as null.
    Json j = Json::array();
    for (const auto& b : blocks) j.push_back(b.to_json());
    return j.dump();
}

// A heading needs its hash signs at the start of the line, a space after them, and fewer than
// seven: "#Titre", seven hashes and an indented hash each fail, so those three lines join with
// single spaces into one paragraph. List items and images may be indented. The one-column table
// stays a paragraph because its separator row has a single column. A blank line, or a change
// between numbers and bullets, ends a list.
TEST(MarkdownBlocks, LineRules) {
    struct Case {
        const char* markdown;
        const char* blocks;  // JSON
    };
    const Case cases[] = {
        {"# Titre\n\nUn texte",
         R"([{"type":"heading","level":1,"text":"Titre"},{"type":"paragraph","text":"Un texte"}])"},
        {"#Titre\n####### sept\n  # indenté", R"([{"type":"paragraph","text":"#Titre ####### sept # indenté"}])"},
        {"ligne un\r\n  ligne deux  ", R"([{"type":"paragraph","text":"ligne un ligne deux"}])"},
        {"avant\n```python\nx = 1\n\n  y\n```\naprès",
         R"([{"type":"paragraph","text":"avant"},{"type":"code","text":"x = 1\n\n  y"},{"type":"paragraph","text":"après"}])"},
        {"```\nouvert\n# pas un titre", R"([{"type":"code","text":"ouvert\n# pas un titre"}])"},
        {"| A | B |\n|---|:--:|\n| 1 | 2 |\n|3|\n\nfin",
         R"([{"type":"table","header":["A","B"],"rows":[["1","2"],["3"]]},{"type":"paragraph","text":"fin"}])"},
        {"| A |\n|---|\n| 1 |", R"([{"type":"paragraph","text":"| A | |---| | 1 |"}])"},
        {"1) un\n2. deux\n- trois\n  * quatre\n+ cinq\ntexte",
         R"([{"type":"list","ordered":true,"items":["un","deux"]},{"type":"list","ordered":false,"items":["trois","quatre","cinq"]},{"type":"paragraph","text":"texte"}])"},
        {"- a\n\n- b",
         R"([{"type":"list","ordered":false,"items":["a"]},{"type":"list","ordered":false,"items":["b"]}])"},
        {"  ![Le logo](images/logo.png)  \n![a](b) suite",
         R"([{"type":"image","path":"images/logo.png","alt":"Le logo"},{"type":"paragraph","text":"![a](b) suite"}])"},
        {"", "[]"},
    };
    // The expected JSON is parsed and dumped again, so both sides get the same spacing and escapes
    // and the literals above may be written in any layout. The input is printed on failure to name
    // the case.
    for (const auto& c : cases)
        EXPECT_EQ(dump(markdown_to_blocks(c.markdown)), Json::parse(c.blocks).dump()) << c.markdown;
}

// Bold and italic elements come out as Markdown asterisks. The first table row becomes the header
// whether its cells are td or th. An image inside a paragraph becomes a block of its own placed
// before that paragraph, and the text on either side of it joins without a space.
TEST(HtmlBlocks, ScannerRules) {
    struct Case {
        const char* html;
        const char* blocks;
    };
    // In the span case, colspan 2 puts an empty cell after "Total" so that "C" stays third, and
    // rowspan 2 puts an empty cell at the start of the next row, giving "", "e", "f". A table of
    // one row has a header and an empty list of rows.
    const Case cases[] = {
        {"<p>Un <b>mot</b> et <em>un autre</em></p>", R"([{"type":"paragraph","text":"Un **mot** et *un autre*"}])"},
        // Marks stay against their words, so that they read back as marks.
        {"<p>Un<strong> mot </strong>ici<i></i></p>", R"([{"type":"paragraph","text":"Un **mot** ici"}])"},
        {"<div>seul texte &amp; entité&nbsp;!</div>", R"([{"type":"paragraph","text":"seul texte & entité\u00a0!"}])"},
        // Text outside the elements the model names is never dropped: it makes paragraphs.
        {"<div>gardé<p>aussi</p>et <b>ceci</b></div><section>encore</section><x-carte>inconnu</x-carte>",
         R"([{"type":"paragraph","text":"gardé"},{"type":"paragraph","text":"aussi"},{"type":"paragraph","text":"et **ceci**"},{"type":"paragraph","text":"encore"},{"type":"paragraph","text":"inconnu"}])"},
        {"<div><b>tout gras</b></div><blockquote>cité <span>en ligne</span></blockquote>",
         R"([{"type":"paragraph","text":"**tout gras**"},{"type":"paragraph","text":"cité en ligne"}])"},
        {"<h2>Titre</h2><ul><li>a</li><li></li><li>b<br>c</li></ul><ol><li>un</li></ol>",
         R"([{"type":"heading","level":2,"text":"Titre"},{"type":"list","ordered":false,"items":["a","b c"]},{"type":"list","ordered":true,"items":["un"]}])"},
        {"<table><tr><td>A</td><td>B</td></tr><tr><th>1</th><td>2</td></tr></table>",
         R"([{"type":"table","header":["A","B"],"rows":[["1","2"]]}])"},
        {"<p>avant<img src=\"data:image/png;base64,AA==\" alt=\"x\">après</p>",
         R"([{"type":"image","path":"data:image/png;base64,AA==","alt":"x"},{"type":"paragraph","text":"avantaprès"}])"},
        {"<html><head><style>p{color:red}</style><title>t</title></head><body><div>Bonjour</div></body></html>",
         R"([{"type":"paragraph","text":"Bonjour"}])"},
        // Nested lists join the flat list, the outer item's text first and after.
        {"<ul><li>a<ul><li>b</li></ul></li></ul>", R"([{"type":"list","ordered":false,"items":["a","b"]}])"},
        {"<ol><li>un</li><li>deux<ul><li>x</li><li>y</li></ul>suite</li><li>trois</li></ol>",
         R"([{"type":"list","ordered":true,"items":["un","deux","x","y","suite","trois"]}])"},
        {"<ul><li><p>para</p><p>graphe</p></li></ul>", R"([{"type":"list","ordered":false,"items":["para graphe"]}])"},
        // Code keeps its lines and spaces, and no marks.
        {"<pre><code>int  x = 1;\n  <b>retour</b> x;\n</code></pre><p>après</p>",
         R"([{"type":"code","text":"int  x = 1;\n  retour x;"},{"type":"paragraph","text":"après"}])"},
        {"<pre>a<br>b</pre>", R"([{"type":"code","text":"a\nb"}])"},
        // Spans keep the later cells in their columns; what a cell holds stays in it.
        {"<table><tr><th colspan=\"2\">Total</th><th>C</th></tr><tr><td rowspan=\"2\">a</td><td>b</td><td>c</td></tr>"
         "<tr><td>e</td><td>f</td></tr></table>",
         R"([{"type":"table","header":["Total","","C"],"rows":[["a","b","c"],["","e","f"]]}])"},
        {"<table><tr><td><p>un</p><ul><li>x</li><li>y</li></ul></td><td><table><tr><td>in</td><td>terne</td></tr></"
         "table></td></tr></table>",
         R"([{"type":"table","header":["un x y","in terne"],"rows":[]}])"},
        {"<p>non fermé <b>gras", R"([{"type":"paragraph","text":"non fermé **gras**"}])"},
        {"<script>alert(1)</script>", "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump(html_to_blocks(c.html)), Json::parse(c.blocks).dump()) << c.html;

    // Markup nested past what the parser takes in reasonable time is read as its text.
    std::string deep;
    // Each turn opens two elements and none is closed, so the text below sits 40,000 levels deep.
    for (int i = 0; i < 20000; ++i) deep += "<div><b>";
    deep += "fond &amp; <!-- x --> &#233;t&#xE9;<script>cache()</script>";
    // The ampersand entity is decoded, the comment goes but leaves the space on each side of it,
    // 233 and hex E9 both give é, and the script's content is dropped. No asterisks appear
    // although the text sits inside b elements: this reading makes no marks.
    EXPECT_EQ(dump(html_to_blocks(deep)), Json::parse(R"([{"type":"paragraph","text":"fond &  été"}])").dump());
}

// strip_marks and blocks_to_html must agree on which asterisks are marks: the first removes the
// paired ones, the second turns them into elements, and both leave the rest as text.
TEST(InlineMarks, PairedMarksOnlyAndLoneAsterisksKept) {
    struct Case {
        const char* text;
        const char* plain;
        const char* html;
    };
    // In the case of two asterisks, "a" and one asterisk, the opening double mark finds no double
    // mark to close it. Its first asterisk stays as text and its second pairs with the last one,
    // so only "a" is italic. Asterisks with a space on each side do not pair.
    const Case cases[] = {
        {"un **gras** et *italique*", "un gras et italique", "un <strong>gras</strong> et <em>italique</em>"},
        {"5 * 3 = 15", "5 * 3 = 15", "5 * 3 = 15"},
        {"2 * 3 * 4", "2 * 3 * 4", "2 * 3 * 4"},
        {"note* et **", "note* et **", "note* et **"},
        {"***", "***", "***"},
        {"**a*", "*a", "*<em>a</em>"},
        {"<b>*x*</b> & 'q'", "<b>x</b> & 'q'", "&lt;b&gt;<em>x</em>&lt;/b&gt; &amp; &#x27;q&#x27;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_marks(c.text), c.plain) << c.text;
        EXPECT_EQ(blocks_to_html({Block::paragraph(c.text)}), std::string("<p>") + c.html + "</p>") << c.text;
    }
}

TEST(BlocksToHtml, EachBlockAndTables) {
    // Level 9 must come out as h6, the deepest heading HTML has, and the quote and angle brackets
    // in the image's path and alt text must be escaped to stay inside their attributes.
    Blocks blocks = {Block::heading(9, "Haut"), Block::list(true, {"a", "**b**"}),
                     Block::table({"A", "B"}, {{"1"}, {"2", "3"}}), Block::image("x\".png", "<alt>"),
                     Block::code("a < b\n  c")};
    // Blocks are joined by one newline, with none after the last. The row holding only "1" is
    // written short, not padded to the header's width.
    EXPECT_EQ(blocks_to_html(blocks),
              "<h6>Haut</h6>\n<ol><li>a</li><li><strong>b</strong></li></ol>\n"
              "<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\"><tr><td>A</td><td>B</td></tr><tr><td>1</td></tr>"
              "<tr><td>2</td><td>3</td></tr></table>\n<img src=\"x&quot;.png\" alt=\"&lt;alt&gt;\" />\n"
              "<pre><code>a &lt; b\n  c</code></pre>");

    // For a list of objects, the first object's keys are the columns. The second row has no "nom",
    // so that cell is empty; its "ville" is not among the columns, so it is left out; true is
    // written "oui".
    EXPECT_EQ(render_table_html(Json::parse(R"([{"nom":"Léa","age":30},{"age":true,"ville":"Lyon"}])")),
              "<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\"><tr><th>nom</th><th>age</th></tr>"
              "<tr><td>Léa</td><td>30</td></tr><tr><td></td><td>oui</td></tr></table>");
    // Without objects there is no header row: an array gives one cell per element, a lone value a
    // row of one cell, and null a row with one empty cell.
    EXPECT_EQ(render_table_html(Json::parse(R"([["a", 1.5], "seul", null])")),
              "<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\"><tr><td>a</td><td>1.5</td></tr>"
              "<tr><td>seul</td></tr><tr><td></td></tr></table>");
    EXPECT_EQ(render_table_html(Json::array()), "<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\"></table>");
}

// The characters an HTML page cannot hold (the C0 controls but its spaces, DEL, the C1
// controls, noncharacters), written or referenced, are dropped from both kinds of page; the
// text around them, and what HTML holds, stay.
TEST(HtmlExport, OnlyCharactersHtmlCanHold) {
    // These are std::string because one input holds a NUL byte, where a plain C string would end.
    struct Case {
        std::string in, out;
    };
    // The length 9 counts a, 01, b, 1f, c, 7f, d, NUL and e. That literal is cut after its hex
    // escapes because a following b, c or d would be read as one more hex digit.
    const Case cases[] = {
        {std::string("a\x01"
                     "b\x1f"
                     "c\x7f"
                     "d\0e",
                     9),
         "abcde"},
        {"t\tn\nf\fr\r.", "t\tn\nf\fr\r."},
        {"c1 \xC2\x80\xC2\x9F fin", "c1  fin"},
        {"nc \xEF\xB7\x90\xEF\xBF\xBE\xF0\x9F\xBF\xBF fin", "nc  fin"},
        {"&#1;&#x1B;&#0000000001;&#127;&#x9D;&#0;x", "x"},
        // Without its ";" a reference still counts in HTML.
        {"&#1 a&#x7fz", " az"},
        // What HTML reads as a Windows-1252 character, as U+FFFD, or as text stays.
        {"&#128;&#x92;&#xD800;&#1114112;&#9;&#65;&amp;#1;&#;&#x;",
         "&#128;&#x92;&#xD800;&#1114112;&#9;&#65;&amp;#1;&#;&#x;"},
        {"\xC3(\xE2\x82", "\xEF\xBF\xBD(\xEF\xBF\xBD"},
        {"été 漢字 عربي 😀 \xEF\xBF\xBD", "été 漢字 عربي 😀 \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(markup_chars_only(c.in, Markup::html), c.out) << c.in;

    // Each control follows a label with its own number (m1, byte 1, m2, byte 2 and so on up to
    // 31), so the checks can tell a dropped control from lost text.
    std::string controls;
    for (int c = 1; c < 0x20; ++c) controls += "m" + std::to_string(c) + static_cast<char>(c);
    controls += "\x7f\xC2\x85";
    // The page is decoded to code points before the test: U+0085 takes two bytes in UTF-8, and the
    // second byte of an ordinary letter such as É also falls between 80 and 9F.
    auto forbidden = [](const std::string& page) {
        for (char32_t c : utf8_code_points(page, U'\uFFFD'))
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || (c >= 0x7F && c <= 0x9F)) return true;
        return page.find("&#1;") != std::string::npos;
    };
    Artifact md;
    md.title = "Titre " + controls;
    md.content = "# " + controls + "\n\nTexte " + controls + " &#1; fin";
    // The copy is made once the title is set, so both artifacts carry the same control characters
    // in their titles; format and content are then replaced.
    Artifact html = md;
    html.format = "html";
    html.content = "<html><head></head><body><p>" + controls + "&#1; fin</p></body></html>";
    for (const Artifact& a : {md, html}) {
        const std::string page = export_html(a);
        EXPECT_FALSE(forbidden(page)) << a.format;
        // The piece "m11m12" is found only if byte 11, which stood between the two labels, was
        // dropped and both labels were kept.
        for (const char* piece : {"m1", "m11m12", "m31", " fin"})
            EXPECT_NE(page.find(piece), std::string::npos) << piece;
    }
}

TEST(HtmlExport, PageWrappingAndCharset) {
    Artifact md;
    md.content = "# <Titre>";
    // With no title set, the page is called "Document".
    const std::string page = export_html(md);
    EXPECT_EQ(page,
              "<!DOCTYPE html>\n<html lang=\"fr\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" "
              "content=\"width=device-width, initial-scale=1.0\">\n<title>Document</title>\n</head>\n<body>\n"
              "<h1>&lt;Titre&gt;</h1>\n</body>\n</html>\n");
    Artifact full;
    full.format = "html";
    // The head tag is recognised in mixed case and with attributes, and the charset goes right
    // after it, ahead of the existing title.
    full.content = "<HTML><Head lang=\"fr\"><title>x</title></head><body>é</body></html>";
    EXPECT_EQ(export_html(full),
              "<HTML><Head lang=\"fr\"><meta charset=\"utf-8\"><title>x</title></head><body>é</body></html>");
    // A page that already declares a charset, even another one, comes back unchanged.
    full.content = "<html><head><meta charset=\"latin1\"></head></html>";
    EXPECT_EQ(export_html(full), full.content);
    // "header" begins with the same letters as "head" but must not be taken for it, so nothing is
    // inserted.
    full.content = "<html><header>sans tête</header></html>";
    EXPECT_EQ(export_html(full), full.content);
    full.title = "T & co";
    // HTML content with no html element of its own is wrapped in the same kind of page as
    // Markdown, its markup left as it is and the title escaped.
    full.content = "<p>fragment</p>";
    EXPECT_NE(export_html(full).find("<title>T &amp; co</title>\n</head>\n<body>\n<p>fragment</p>\n"),
              std::string::npos);
    EXPECT_THROW(export_artifact(full, "odt"), ExportError);
    // The check above proves that the call throws; this second call is there to read the message.
    try {
        export_artifact(full, "odt");
    } catch (const ExportError& e) {
        EXPECT_STREQ(e.what(), "Format d'export inconnu: odt");
    }
}

}  // namespace
}  // namespace orbelo::documents
