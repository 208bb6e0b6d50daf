// The Word, PowerPoint and PDF exports and the template filling, read back through the OOXML
// layer (the checks with outside readers are in tests/peers/documents_readers.test.mjs).
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include "base/text.hpp"
#include "support/temp_dir.hpp"
#include "workspace/documents/exporters.hpp"
#include "workspace/documents/ooxml/docx.hpp"
#include "workspace/documents/ooxml/pptx.hpp"
#include "workspace/documents/placeholders.hpp"
#include "workspace/documents/template_fill.hpp"

namespace orbelo::documents {
namespace {

using orbelo::test::TempDir;

// A small PNG of w x h pixels.
std::string png(int w, int h) {
    // Three bytes per pixel, red, green and blue, all set to the same value, so the picture is a
    // plain grey.
    std::string rgb(static_cast<std::size_t>(w * h * 3), '\x80');
    std::string out;
    // stb takes a C function pointer, which a lambda without captures converts to, so the output
    // string travels through the context pointer. The last argument is the length of a row in
    // bytes, w * 3.
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
        &out, w, h, 3, rgb.data(), w * 3);
    return out;
}

// The id "a1" is the folder name used under "artifacts" in the image test. The format is left at
// its default, which the exports read as Markdown.
Artifact markdown(const std::string& title, const std::string& content) {
    Artifact a;
    a.id = "a1";
    a.title = title;
    a.content = content;
    return a;
}

// Counts the parts whose name starts with the folder, since rfind from position 0 matches there or
// nowhere. The bytes must open as a package, because the result is used without a check.
std::size_t media_count(const std::string& bytes, const char* folder) {
    auto pkg = ooxml::Package::open(bytes);
    std::size_t n = 0;
    for (const auto& name : pkg->names())
        if (name.rfind(folder, 0) == 0) ++n;
    return n;
}

// Relies on the export writing the title as the first shape of each slide; at(0) throws if a slide
// has no shape, so such a slide fails the test.
std::vector<std::string> slide_titles(const std::string& bytes) {
    auto deck = ooxml::Pptx::open(bytes);
    std::vector<std::string> out;
    for (std::size_t s = 0; s < deck->slide_count(); ++s) out.push_back(ooxml::Pptx::frame_text(deck->shapes(s).at(0)));
    return out;
}

// Headings of levels 1 and 2 open a slide, while level 3 stays in the body. "Un" has nothing under
// it before "Deux", so it gets no slide. Text before the first heading goes onto a slide named
// after the artifact, or "Document" without a title. A heading of spaces alone still opens a new
// slide, which takes the title before it: hence "A" twice.
TEST(PptxExport, SectionsFollowTheFirstTwoHeadingLevels) {
    struct Case {
        const char* title;
        const char* content;
        std::vector<std::string> slides;
    };
    const Case cases[] = {
        {"Rapport", "# Un\n## Deux\n\nTexte", {"Deux"}},
        {"Rapport", "Avant\n\n# Partie\n\nAprès", {"Rapport", "Partie"}},
        {"", "Rien que du texte\n\n### Sous-titre", {"Document"}},
        {"Rapport", "# A\n\ntexte\n\n#  \n\nsuite", {"A", "A"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(slide_titles(export_pptx(markdown(c.title, c.content))), c.slides) << c.content;

    // The separator row has two columns although the table has one, since a single column would
    // not be read as a table.
    auto deck = ooxml::Pptx::open(
        export_pptx(markdown("T", "# S\n\nUn **gras**\n\n- *a*\n- b\n\n```\nx = 1\ny\n```\n\n| h |\n|--|--|\n| 1 |")));
    ASSERT_TRUE(deck);
    auto shapes = deck->shapes(0);
    ASSERT_EQ(shapes.size(), 3u);  // title, body, table
    // Marks leave no asterisks behind, a list item gets its bullet as text, and the code block
    // stays one paragraph with a line break inside it.
    EXPECT_EQ(ooxml::Pptx::paragraph_texts(shapes[1]), (std::vector<std::string>{"Un gras", "• a", "• b", "x = 1\ny"}));
    EXPECT_TRUE(ooxml::Pptx::has_table(shapes[2]));
    EXPECT_EQ(ooxml::Pptx::table_cells(shapes[2]), (std::vector<std::vector<std::string>>{{"h"}, {"1"}}));
    auto pos = ooxml::Pptx::position(shapes[2]);
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->y, 4 * ooxml::EMU_PER_INCH);
}

// A text longer than its slide's body box goes on onto slides of the same title, each filled,
// none past its box: one line of 200,000 characters of words or of one word, many lines of code.
TEST(PptxExport, TextBeyondItsBoxFlowsOntoFurtherSlides) {
    // One word in seven is bold: i = 0 gives "gras0" and i = 1 gives "mot1". The text is plain
    // ASCII, so cutting it at 200,000 bytes cannot split a character, though it may split a word
    // or a mark.
    std::string words;
    for (int i = 0; words.size() < 200000; ++i) words += (i % 7 ? "mot" : "**gras**") + std::to_string(i) + " ";
    words.resize(200000);
    std::string code;
    for (int i = 0; i < 300; ++i) code += "ligne_" + std::to_string(i) + " = " + std::to_string(i * i) + "\n";
    // The expected text is built with inline_segments instead of by hand, so that a mark left
    // unpaired by the cut is read here by the same rules as inline text.
    std::string plain;
    for (const auto& seg : inline_segments(words)) plain += seg.text;
    // What a slide's body may hold: 18 lines of 62 characters of text, 27 lines of code.
    struct Case {
        const char* what;
        std::string content;
        std::string text;  // the slides' bodies joined
        // Picks the unit in which a slide is measured: lines for code, characters for text.
        bool code;
    };
    // The last newline of the code stands before the closing fence and is not part of the block's
    // text, so it is taken off the expected string.
    const Case cases[] = {
        {"a line of words", words, plain, false},
        {"one word", std::string(200000, 'x'), std::string(200000, 'x'), false},
        {"code", "```\n" + code + "```", code.substr(0, code.size() - 1), true},
    };
    for (const auto& c : cases) {
        auto deck = ooxml::Pptx::open(export_pptx(markdown("Rapport", c.content)));
        ASSERT_TRUE(deck) << c.what;
        ASSERT_GT(deck->slide_count(), 1u) << c.what;
        std::string joined;
        for (std::size_t s = 0; s < deck->slide_count(); ++s) {
            auto shapes = deck->shapes(s);
            // Two shapes, the title and the body: overflow must not add a second text box to a
            // slide.
            ASSERT_EQ(shapes.size(), 2u) << c.what;
            EXPECT_EQ(ooxml::Pptx::frame_text(shapes[0]), s == 0 ? "Rapport" : "Rapport (suite)") << c.what;
            const std::string body = ooxml::Pptx::frame_text(shapes[1]);
            // Code is counted in lines, one more than its newlines. Text is counted in characters
            // by utf8_length, not in bytes.
            const std::size_t held =
                c.code ? static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1 : utf8_length(body);
            // Text has room for 18 * 62 = 1116 characters, so the word of 200,000 letters needs at
            // least 180 slides.
            const std::size_t room = c.code ? 27 : 18 * 62;
            EXPECT_LE(held, room) << c.what << " slide " << s;
            // Only the last slide may be nearly empty. Any earlier one must pass three quarters of
            // its room: more than 837 characters of text, or more than 20 lines of code (27 * 3 /
            // 4 in whole numbers).
            if (s + 1 < deck->slide_count()) {
                EXPECT_GT(held, room * 3 / 4) << c.what << " slide " << s;
            }
            // Code is cut at a line end, and that newline is in neither slide's body, so it is put
            // back before joining. Text needs nothing put back: its slides joined as they are must
            // give the whole text, spaces included.
            if (s > 0 && c.code) joined += '\n';
            joined += body;
        }
        EXPECT_EQ(joined, c.text) << c.what;
    }
    // Marks stay on the runs they were on, on every slide.
    auto deck = ooxml::Pptx::open(export_pptx(markdown("Rapport", words)));
    auto last = deck->shapes(deck->slide_count() - 1)[1];
    bool bold = false;
    // The last slide is the furthest from the start of the text, so a bold run there that begins
    // with "gras" shows that the marks were carried through every cut before it.
    for (auto r : ooxml::Pptx::paragraphs(last).front().children("a:r"))
        bold = bold || (r.child("a:rPr").attribute("b").as_bool() &&
                        std::string_view(r.child("a:t").text().get()).substr(0, 4) == "gras");
    EXPECT_TRUE(bold);
}

// The artifact's title comes first in the "Title" style, and a level 5 heading is written as
// "Heading 4". The text between the two numbered lists makes them separate lists.
TEST(DocxExport, StylesRunsListsAndTables) {
    auto doc = ooxml::Docx::open(export_docx(
        markdown("Titre",
                 "# Un\n\n##### Cinq\n\nDu **gras**, de l'*italique*, 5 * 3.\n\n"
                 "1. a\n2. b\n\n- x\n\ntexte\n\n1. c\n\n| A | B | C |\n|---|---|\n| 1 | 2 | 3 |\n| 4 |\n")));
    ASSERT_TRUE(doc);
    std::vector<std::string> styles;
    for (const auto& p : doc->body_paragraphs()) styles.push_back(doc->style_name(p));
    EXPECT_EQ(styles, (std::vector<std::string>{"Title", "Heading 1", "Heading 4", "Normal", "List Number",
                                                "List Number", "List Bullet", "Normal", "List Number"}));
    auto paragraphs = doc->body_paragraphs();
    std::vector<std::string> runs;
    // Each run is written as its text with [b] or [i] after it, so one comparison checks where the
    // runs are cut as well as their format. The lone asterisk in "5 * 3." must stay in a plain
    // run.
    for (const auto& r : ooxml::Docx::runs(paragraphs[3]))
        runs.push_back(ooxml::Docx::run_text(r) + (r.child("w:rPr").child("w:b") ? "[b]" : "") +
                       (r.child("w:rPr").child("w:i") ? "[i]" : ""));
    EXPECT_EQ(runs, (std::vector<std::string>{"Du ", "gras[b]", ", de l'", "italique[i]", ", 5 * 3."}));
    // Each ordered list counts from 1: the two lists use two numbering instances.
    auto num = [&](std::size_t i) {
        return std::string(
            paragraphs[i].child("w:pPr").child("w:numPr").child("w:numId").attribute("w:val").as_string());
    };
    // Paragraphs 4 and 5 are "a" and "b" of the first list, 8 is "c" of the second and 6 is the
    // bullet. If 8 shared the instance of 4, "c" would be numbered 3 instead of 1.
    EXPECT_EQ(num(4), num(5));
    EXPECT_NE(num(4), num(8));
    EXPECT_FALSE(num(6).empty());
    auto tables = doc->body_tables();
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(std::string(tables[0].child("w:tblPr").child("w:tblStyle").attribute("w:val").as_string()), "TableGrid");
    // Every cell of the full rows holds a text, so that a cell lost anywhere shows; a short row
    // is padded to the widest one.
    std::vector<std::vector<std::string>> cells;
    for (const auto& row : ooxml::Docx::table_rows(tables[0])) {
        cells.emplace_back();
        for (const auto& cell : ooxml::Docx::row_cells(row)) cells.back().push_back(ooxml::Docx::cell_text(cell));
    }
    // The separator row declares two columns but the header has three cells, and the third column
    // must survive. The row holding only "4" gets two empty cells.
    EXPECT_EQ(cells, (std::vector<std::vector<std::string>>{{"A", "B", "C"}, {"1", "2", "3"}, {"4", "", ""}}));
}

TEST(ExportImages, ReadOnlyFromTheAllowedFolders) {
    TempDir dir;
    dir.write("artifacts/a1/images/logo.png", png(20, 10));
    dir.write("chat-uploads/photo.png", png(10, 10));
    const fs::path secret = dir.write("ailleurs/secret.png", png(5, 5));
    // The link lies inside an allowed folder while its target lies outside, so a test on the
    // link's own path would let it through.
    fs::create_symlink(secret, dir.path() / "artifacts/a1/images/lien.png");
    // Two folders are allowed; "ailleurs", beside them in the same temporary directory, is not.
    const ImageAccess access{{dir.path() / "artifacts/a1/images", dir.path() / "chat-uploads"}};
    struct Case {
        std::string path;
        bool read;
    };
    // A path may be relative, with or without its "images/" prefix, or absolute, provided the file
    // it leads to is in an allowed folder. Taken from artifacts/a1,
    // "images/../../../ailleurs/secret.png" leads to a file that does exist, so its refusal does
    // not come from a missing file. Web addresses, malformed base64 and an empty path give no
    // image either.
    const Case cases[] = {
        {"images/logo.png", true},
        {"logo.png", true},
        {(dir.path() / "artifacts/a1/images/logo.png").string(), true},
        {(dir.path() / "chat-uploads/photo.png").string(), true},
        {"data:image/png;base64," + std::string("iVBORw0KGgo="), true},
        {secret.string(), false},
        {"../../ailleurs/secret.png", false},
        {"images/../../../ailleurs/secret.png", false},
        {"lien.png", false},
        {"/etc/hostname", false},
        {"https://example.com/a.png", false},
        {"data:image/png;base64,@@@", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_block_image(c.path, access).has_value(), c.read) << c.path;

    // One of the three pictures is readable, so each export must hold exactly one media part, and
    // the two refused ones must not make the export fail.
    const std::string md = "![a](logo.png)\n\n![b](" + secret.string() + ")\n\n![c](https://example.com/x.png)";
    EXPECT_EQ(media_count(export_docx(markdown("T", md), std::nullopt, access), "word/media/"), 1u);
    EXPECT_EQ(media_count(export_pptx(markdown("T", md), std::nullopt, access), "ppt/media/"), 1u);
    // Without allowed folders no local file is read.
    EXPECT_EQ(media_count(export_docx(markdown("T", md)), "word/media/"), 0u);
}

// Checks the start and end markers of the file, not its layout. The contents are those that strain
// a layout: nothing at all, characters outside Latin script, a table of 200 rows, and words or
// code lines wider than a page.
TEST(PdfExport, AnyContentGivesAPdf) {
    std::string long_table = "| a | b |\n|---|---|\n";
    for (int i = 0; i < 200; ++i) long_table += "| ligne " + std::to_string(i) + " | " + std::string(300, 'x') + " |\n";
    const std::string contents[] = {"", "# Été — 12 € ✓ 日本\n\nmot" + std::string(500, 'y'), long_table,
                                    "```\n" + std::string(400, '=') + "\n```", "![x](data:image/png;base64,AAAA)",
                                    // One word of a hundred thousand letters is cut across lines.
                                    std::string(100000, 'w')};
    for (const auto& c : contents) {
        const std::string pdf = export_pdf(markdown("Titre", c));
        // The marker must stand at the very first byte, hence the search from position 0 compared
        // with 0.
        EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u) << c.substr(0, 40);
        EXPECT_NE(pdf.find("%%EOF"), std::string::npos);
    }
}

TEST(HtmlFill, ValuesEscapedTablesAndInlinedImages) {
    Template t;
    t.body = "<p>{{ nom }}|{{ absent }}|{{ lignes }}|{{ logo }}|{{ photo }}|{{ n }}</p>";
    // "photo" and "n" are left out on purpose: they are filled all the same, one from the images
    // and the other from the data.
    t.placeholders = {{"nom", "text"}, {"absent", "text"}, {"lignes", "table"}, {"logo", "image"}};
    const Json data = {{"nom", "<b>Léa</b>"}, {"n", 3}};
    // The type in the data address follows the file name, not the bytes: "Logo.JPG" gives
    // image/jpeg despite its capitals, and a name without an extension gives image/png although
    // its content reads "GIF".
    const FillImages images = {{"logo", "PNG", "Logo.JPG"}, {"photo", "GIF", "sans-extension"}};
    // "absent" is declared but has no value and becomes empty text. "lignes" has no value either,
    // but as a table it becomes a table without rows.
    EXPECT_EQ(apply_template_html(t, data, images),
              "<p>&lt;b&gt;Léa&lt;/b&gt;||<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\"></table>|"
              "<img src=\"data:image/jpeg;base64,UE5H\" alt=\"logo\" />|<img src=\"data:image/png;base64,R0lG\" "
              "alt=\"photo\" />|3</p>");
}

// Builds the template in memory and returns its bytes. Paragraph order matters, since the test
// that fills it reads the paragraphs by index.
std::string word_template() {
    auto doc = ooxml::Docx::blank();
    // One placeholder over three runs of different formatting.
    auto p = doc.add_paragraph();
    ooxml::RunFormat bold, italic;
    bold.bold = true;
    italic.italic = true;
    // The key is cut in the middle, "cli" in bold and "ent" in italic, so no single run holds the
    // whole placeholder.
    doc.add_run(p, "Client : {{ cli", bold);
    doc.add_run(p, "ent", italic);
    doc.add_run(p, " }} !");
    // A text and a picture placeholder share this paragraph, which the picture is expected to take
    // over whole, the name included.
    doc.add_run(doc.add_paragraph(), "{{ nom }} {{ logo }}");
    doc.add_run(doc.add_paragraph(), "{{ inconnu }} et {{ nom }}");
    doc.add_run(doc.add_paragraph(), "Reste {{ vide }}");
    auto table = doc.add_table(1, 1);
    doc.add_run(ooxml::Docx::cell(table, 0, 0), "{{ lignes }}");
    return *doc.save();
}

TEST(WordFill, SplitRunsImagesTablesAndUnknownKeys) {
    const Json data = {
        {"client", "Acme"}, {"nom", "Léa"}, {"lignes", Json::parse(R"([{"produit":"vis","qte":3},{"qte":5}])")}};
    const FillImages images = {{"logo", png(40, 20), "logo.png"}};
    const PlaceholderTypes types = {{"lignes", "table"}, {"logo", "image"}};
    auto doc = ooxml::Docx::open(fill_docx_bytes(word_template(), data, images, types));
    ASSERT_TRUE(doc);
    auto ps = doc->body_paragraphs();
    // The paragraph inside the table cell is not among the body paragraphs, so four are expected
    // and not five.
    ASSERT_EQ(ps.size(), 4u);
    // The value takes the format of the run where its placeholder begins; the text after the
    // placeholder stays in its own run.
    auto first_runs = ooxml::Docx::runs(ps[0]);
    EXPECT_EQ(ooxml::Docx::run_text(first_runs[0]), "Client : Acme");
    EXPECT_TRUE(first_runs[0].child("w:rPr").child("w:b"));
    // The italic run held only a piece of the key. It stays in place with no text, which keeps "
    // !" at index 2.
    EXPECT_EQ(ooxml::Docx::run_text(first_runs[1]), "");
    EXPECT_EQ(ooxml::Docx::run_text(first_runs[2]), " !");
    EXPECT_EQ(ooxml::Docx::paragraph_text(ps[0]), "Client : Acme !");
    // The picture alone, 4 inches wide.
    EXPECT_EQ(ooxml::Docx::paragraph_text(ps[1]), "");
    auto extent = ps[1].select_node(".//wp:extent").node();
    // The picture is 40 by 20 pixels, so at 4 inches wide it must be 4 * 20 / 40 = 2 inches high.
    EXPECT_EQ(extent.attribute("cx").as_llong(), 4 * ooxml::EMU_PER_INCH);
    EXPECT_EQ(extent.attribute("cy").as_llong(), 2 * ooxml::EMU_PER_INCH);
    // A key with no value keeps its placeholder as written, while the known key beside it is still
    // filled.
    EXPECT_EQ(ooxml::Docx::paragraph_text(ps[2]), "{{ inconnu }} et Léa");
    EXPECT_EQ(ooxml::Docx::paragraph_text(ps[3]), "Reste {{ vide }}");
    // The table went into the cell, after its emptied paragraph, and the cell still ends with one.
    auto cell = ooxml::Docx::row_cells(ooxml::Docx::table_rows(doc->body_tables()[0])[0])[0];
    auto inner = cell.child("w:tbl");
    ASSERT_TRUE(inner);
    EXPECT_STREQ(cell.last_child().name(), "w:p");
    std::vector<std::string> cells;
    for (const auto& row : ooxml::Docx::table_rows(inner))
        for (const auto& c : ooxml::Docx::row_cells(row)) cells.push_back(ooxml::Docx::cell_text(c));
    // The objects' keys make a header row. The second object has no "produit", so its first cell
    // is empty and 5 stays under "qte".
    EXPECT_EQ(cells, (std::vector<std::string>{"produit", "qte", "vis", "3", "", "5"}));

    // Bytes that are not a package must surface as an ExportError, so callers have one exception
    // type to handle.
    EXPECT_THROW(fill_docx_bytes("pas un docx", data, images, types), ExportError);
    try {
        fill_pptx_bytes("PK", data, images, types);
        FAIL();
    } catch (const ExportError& e) {
        // Only the start of the message is compared, as the rest depends on the reason given by
        // the reader.
        EXPECT_EQ(std::string(e.what()).rfind("Template .pptx illisible: ", 0), 0u);
    }
}

// A paragraph of the document from its XML (inside w:p), its prefixes those of the document.
pugi::xml_node paragraph_from(pugi::xml_node p, const char* inner) {
    pugi::xml_document frag;
    const std::string xml =
        std::string("<w:p xmlns:w=\"") + ooxml::ns::W + "\" xmlns:r=\"" + ooxml::ns::R + "\">" + inner + "</w:p>";
    EXPECT_TRUE(frag.load_string(xml.c_str()));
    for (auto c : frag.document_element().children()) p.append_copy(c);
    return p;
}

// A template whose body holds a hyperlink, a tracked insertion and a field beside placeholders,
// with a header and a footer holding placeholders of their own.
std::string word_template_with_stories() {
    // The body is written first and saved, then the archive is reopened at package level, where
    // parts can be added by name.
    auto doc = ooxml::Docx::blank();
    paragraph_from(doc.add_paragraph(),
                   "<w:r><w:t xml:space=\"preserve\">Voir </w:t></w:r>"
                   "<w:hyperlink r:id=\"rIdLien\"><w:r><w:t>le site</w:t></w:r></w:hyperlink>"
                   "<w:r><w:t xml:space=\"preserve\"> de {{ nom }}, </w:t></w:r>"
                   "<w:ins w:id=\"1\" w:author=\"A\"><w:r><w:t>ajout suivi</w:t></w:r></w:ins>"
                   "<w:r><w:t xml:space=\"preserve\"> puis {{ ville</w:t></w:r><w:r><w:t>}}.</w:t></w:r>");
    // A complete page-number field: begin, code, separator, shown text and end, one run each, and
    // the placeholder in a sixth run. The shown "1" is therefore run 3, counting from 0.
    paragraph_from(
        doc.add_paragraph(),
        "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r>"
        "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>1</w:t></w:r>"
        "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r><w:r><w:t xml:space=\"preserve\"> {{ nom }}</w:t></w:r>");
    auto pkg = ooxml::Package::open(*doc.save());
    const std::string w = ooxml::ns::W;
    // A new story takes three steps that must agree: the part itself, its content type, and a
    // relationship from the main document. The file name in the relationship is relative to the
    // "word" folder.
    pkg->set("word/header1.xml",
             "<w:hdr xmlns:w=\"" + w + "\"><w:p><w:r><w:t>En-tête {{ nom }}</w:t></w:r></w:p></w:hdr>");
    pkg->set("word/footer1.xml", "<w:ftr xmlns:w=\"" + w + "\"><w:p><w:r><w:t>{{ logo }}</w:t></w:r></w:p></w:ftr>");
    pkg->set_override_type("word/header1.xml",
                           "application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml");
    pkg->set_override_type("word/footer1.xml",
                           "application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml");
    // The existing relationships are read, extended and stored back, so those that the document
    // already had are kept.
    auto rels = pkg->relationships("word/document.xml");
    rels.add(ooxml::reltype::HEADER, "header1.xml");
    rels.add(ooxml::reltype::FOOTER, "footer1.xml");
    pkg->set_relationships("word/document.xml", rels);
    return *pkg->save();
}

TEST(WordFill, KeepsEveryTextOutsideItsPlaceholdersAndFillsHeadersAndFooters) {
    const std::string bytes = word_template_with_stories();
    std::vector<std::string> keys;
    for (const auto& p : detect_placeholders_docx(bytes)) keys.push_back(p.key);
    // "nom" stands in both body paragraphs and in the header but is listed once. The order is that
    // of first appearance, with the body ahead of the header and footer.
    EXPECT_EQ(keys, (std::vector<std::string>{"nom", "ville", "logo"}));

    const Json data = {{"nom", "Léa"}, {"ville", "Nantes"}};
    auto doc =
        ooxml::Docx::open(fill_docx_bytes(bytes, data, {{"logo", png(40, 20), "logo.png"}}, {{"logo", "image"}}));
    ASSERT_TRUE(doc);
    auto ps = doc->body_paragraphs();
    ASSERT_EQ(ps.size(), 2u);
    // The placeholder for "ville" is cut across two runs, and the full stop after it must survive.
    // The linked and inserted texts must keep their places in the sentence.
    EXPECT_EQ(ooxml::Docx::paragraph_text(ps[0]), "Voir le site de Léa, ajout suivi puis Nantes.");
    // Reading the link and the insertion on their own proves that the text is still inside these
    // elements and was not moved into ordinary runs.
    EXPECT_EQ(ooxml::Docx::paragraph_text(ps[0].child("w:hyperlink")), "le site");
    EXPECT_EQ(ooxml::Docx::paragraph_text(ps[0].child("w:ins")), "ajout suivi");
    // The field's code and shown text stay in their runs; the value goes after them.
    EXPECT_STREQ(ps[1].select_node(".//w:instrText").node().text().get(), "PAGE");
    EXPECT_EQ(ooxml::Docx::paragraph_text(ps[1]), "1 Léa");
    // The shown number must still be in run 3, between the field's separator and its end.
    EXPECT_EQ(ooxml::Docx::run_text(ooxml::Docx::runs(ps[1])[3]), "1");

    auto stories = doc->headers_footers();
    ASSERT_EQ(stories.size(), 2u);
    EXPECT_EQ(ooxml::Docx::paragraph_text(stories[0].child("w:p")), "En-tête Léa");
    // The footer's picture is a relationship of the footer's own part.
    auto blip = stories[1].select_node(".//a:blip").node();
    ASSERT_TRUE(blip);
    // This second fill gives no types at all, and the picture must still be placed. The id read
    // from the first result is looked up here, so both fills must number their relationships
    // alike.
    auto pkg = ooxml::Package::open(fill_docx_bytes(bytes, data, {{"logo", png(40, 20), "logo.png"}}, {}));
    const auto footer_rels = pkg->relationships("word/footer1.xml");
    const auto* rel = footer_rels.find(blip.attribute("r:embed").as_string());
    ASSERT_NE(rel, nullptr);
    // The target is written relative to the footer and is resolved to a full part name before the
    // lookup.
    EXPECT_TRUE(pkg->has(ooxml::resolve_target("word/footer1.xml", rel->target)));
}

// Every character XML 1.0 forbids, in exports and fills: the parts hold none of them, as
// references or as they are, and the text around them stays.
TEST(OoxmlText, OnlyCharactersXmlCanHold) {
    struct Case {
        std::string in, out;
    };
    // References to tab, newline and carriage return stay, as XML allows these three. A reference
    // without its semicolon is left alone here, and so is one whose ampersand is itself escaped,
    // since that is plain text.
    const Case cases[] = {
        {"a&#12;b&#01;c&#x1B;d", "abcd"},
        {"t&#09;n&#10;r&#13;", "t&#09;n&#10;r&#13;"},
        {std::string("a\x01"
                     "b\x1f"
                     "c\td\n"),
         "abc\td\n"},
        {"x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz"},
        {"\xC3(\xE2\x82", "\xEF\xBF\xBD(\xEF\xBF\xBD"},
        {"&#65;&amp;#12;&#;&#12", "&#65;&amp;#12;&#;&#12"},
        {"été 漢字 отчёт عربي 😀", "été 漢字 отчёт عربي 😀"},
    };
    for (const auto& c : cases) EXPECT_EQ(ooxml::xml_chars_only(c.in), c.out) << c.in;

    // Each control follows its number as a label (m1, byte 1, m2, byte 2), so that text lost
    // around a control shows up in the search for the labels.
    std::string controls;
    for (char c = 1; c < 0x20; ++c) controls += std::string("m") + std::to_string(static_cast<int>(c)) + c;
    const std::string text = "Début " + controls + " fin \xEF\xBF\xBF 漢字 😀";
    // Scans the raw bytes of a part for a control character, a numeric reference to one, or
    // U+FFFF. It works on the serialised XML, since a parser might already have hidden or refused
    // what is being looked for.
    auto forbidden = [](const std::string& xml) {
        for (std::size_t i = 0; i < xml.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(xml[i]);
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
            if (xml.compare(i, 2, "&#") == 0) {
                // Reading two characters on is valid even at the very end, where a std::string
                // yields a null character. The number starts one character later in the
                // hexadecimal form, and strtol stops by itself at the semicolon.
                const bool hex = xml[i + 2] == 'x';
                const long n = std::strtol(xml.c_str() + i + (hex ? 3 : 2), nullptr, hex ? 16 : 10);
                if (n < 0x20 && n != 9 && n != 10 && n != 13) return true;
            }
        }
        return xml.find("\xEF\xBF\xBF") != std::string::npos;
    };
    // The templates come from the exports themselves: a placeholder written in Markdown passes
    // through as ordinary text and can then be filled.
    const std::string docx_template = export_docx(markdown("T", "Valeur : {{ v }}"));
    const std::string pptx_template = export_pptx(markdown("T", "# Diapo\n\nValeur : {{ v }}"));
    // The same text goes into title, heading, paragraph and table cell for the two exports, and
    // through a single value for the two fills.
    const std::pair<const char*, std::string> files[] = {
        {"docx",
         export_docx(markdown("Titre " + text, "# " + text + "\n\n" + text + "\n\n| " + text + " |\n|---|\n| x |"))},
        {"pptx",
         export_pptx(markdown("Titre " + text, "# " + text + "\n\n" + text + "\n\n| " + text + " |\n|---|\n| x |"))},
        {"fill docx", fill_docx_bytes(docx_template, {{"v", text}}, {}, {})},
        {"fill pptx", fill_pptx_bytes(pptx_template, {{"v", text}}, {}, {})},
    };
    for (const auto& [name, bytes] : files) {
        auto pkg = ooxml::Package::open(bytes);
        ASSERT_TRUE(pkg) << name;
        std::string all;
        for (const auto& part : pkg->names()) {
            // Only XML and relationship parts are scanned; in binary parts such as pictures these
            // byte values are ordinary data.
            if (part.size() < 4 ||
                (part.compare(part.size() - 4, 4, ".xml") != 0 && part.compare(part.size() - 5, 5, ".rels") != 0))
                continue;
            EXPECT_FALSE(forbidden(*pkg->part(part))) << name << " " << part;
            // The parts are joined so that a piece of text may be found in any of them, whichever
            // part holds it.
            all += *pkg->part(part);
        }
        for (const char* piece : {"Début m1", "m12", "m31", " fin ", "漢字 😀"})
            EXPECT_NE(all.find(piece), std::string::npos) << name << " " << piece;
    }
    // A vertical tab and a form feed are line breaks of the Word run.
    auto doc = ooxml::Docx::open(fill_docx_bytes(docx_template, {{"v", "a\vb\fc"}}, {}, {}));
    EXPECT_EQ(ooxml::Docx::paragraph_text(doc->body_paragraphs().back()), "Valeur : a\nb\nc");
}

// Archives refused on what their directory declares, before anything is unpacked.
TEST(PackageLimits, DeclaredSizesAndRatiosBoundTheUnpacking) {
    // Starts from a valid exported document and adds the given parts, so that a refusal comes from
    // the added parts and not from a broken package. A part whose name already exists would be
    // replaced.
    auto archive = [](std::vector<std::pair<std::string, std::string>> parts) {
        auto pkg = ooxml::Package::open(export_docx(markdown("T", "x")));
        for (auto& [name, data] : parts) pkg->set(name, std::move(data));
        return *pkg->save();
    };
    const std::size_t MiB = 1024 * 1024;
    // A stored part whose size the central directory gives as 10 bytes.
    std::string lying = archive({{"word/media/x.png", std::string(1000, 'z')}});
    // Walks the central directory, whose entries start with this signature. In an entry the name
    // begins at byte 46 and the unpacked size takes four bytes at 24, low byte first, so 0a 00 00
    // 00 reads as 10 while the part really holds 1000. The replacement string needs its explicit
    // length because of its null bytes.
    for (std::size_t at = lying.find("PK\x01\x02"); at != std::string::npos; at = lying.find("PK\x01\x02", at + 4))
        if (lying.compare(at + 46, 16, "word/media/x.png") == 0)
            lying.replace(at + 24, 4, std::string("\x0a\0\0\0", 4));
    // Pictures are stored as they are: parts that unpack to their packed size.
    std::vector<std::pair<std::string, std::string>> stored;
    // The bound is inclusive, which gives one part of 1 MiB more than the limit: 33 for a limit of
    // 32, the figures in the expected message. Three of these parts open without trouble in
    // another case, so their all-zero content is not what gets the full set refused.
    for (std::size_t i = 0; i <= ooxml::UPLOAD_LIMITS.bytes / MiB; ++i)
        stored.push_back({"word/media/p" + std::to_string(i) + ".png", std::string(MiB, '\0')});
    std::vector<std::pair<std::string, std::string>> crowd;
    // One part more than the limit, before even counting those of the base document.
    for (std::size_t i = 0; i <= ooxml::UPLOAD_LIMITS.parts; ++i) crowd.push_back({"p/" + std::to_string(i), "x"});
    // Each refusal says why: the bound it passed.
    struct Case {
        const char* what;
        std::string bytes;
        std::string why;  // empty: the archive opens
    };
    // Half a MiB of zeros opens although it packs very small, while 2 MiB in one part is refused
    // by that part's ratio. Two parts of 1 MiB each pass on their own but are refused together by
    // the ratio of the whole archive.
    const Case cases[] = {
        {"a small bomb under the ratio-free size", archive({{"word/a.bin", std::string(MiB / 2, '\0')}}), ""},
        {"one part unpacking a thousand times", archive({{"word/a.bin", std::string(2 * MiB, '\0')}}),
         "partie « word/a.bin » compressée "},
        {"parts each ratio-free, together a bomb",
         archive({{"word/a.bin", std::string(MiB, 'a')}, {"word/b.bin", std::string(MiB, 'b')}}),
         "archive compressée "},
        {"stored parts", archive({stored[0], stored[1], stored[2]}), ""},
        {"over the unpacked total", archive(stored), "archive de 33 Mo une fois décompressée (32 Mo au plus)"},
        {"a directory that under-declares a size", lying,
         "partie « word/media/x.png » plus grande que l'archive ne le dit"},
        {"too many parts", archive(crowd), "parties refusée (5000 au plus)"},
        {"XML over its own limit",
         archive({{"word/x.xml",
                   [] {
                       // Digits that hardly deflate, so that the part stays under the ratio.
                       std::string text = "<w:t>";
                       // Each number is made from the one before: x = 1 gives 1664525 + 1013904223
                       // = 1015568748. The product wraps in 32 unsigned bits, which is well
                       // defined, so the text is the same on every run. The loop ends once the
                       // text has passed the limit.
                       for (std::uint32_t x = 1; text.size() <= ooxml::UPLOAD_LIMITS.xml_bytes;)
                           text += std::to_string(x = x * 1664525 + 1013904223);
                       return text + "</w:t>";
                   }()}}),
         "texte XML de 13 Mo une fois décompressé (12 Mo au plus)"},
        {"markup of more tags than a parse may hold",
         archive({{"word/x.xml",
                   [] {
                       // One element more than the limit is written. The multiplication scatters
                       // the numbers: i = 1 gives 7919, and i = 13 gives 102947 % 100003 = 2944.
                       std::string tags;
                       // Numbers that vary, so that the part stays under the ratio.
                       for (std::size_t i = 0; i <= ooxml::UPLOAD_LIMITS.xml_tags; ++i)
                           tags += "<a i=\"" + std::to_string(i * 7919 % 100003) + "\"/>";
                       return tags;
                   }()}}),
         "document trop complexe (plus de 300000 éléments)"},
    };
    for (const auto& c : cases) {
        auto opened = ooxml::Package::open(c.bytes);
        // An empty reason stands for an archive that must open, so this one line checks both
        // outcomes.
        EXPECT_EQ(opened.has_value(), c.why.empty()) << c.what;
        if (!opened) {
            // The reason is searched for inside the message, since some cases give only the part
            // of it that does not depend on packed sizes.
            EXPECT_NE(opened.error().message.find(c.why), std::string::npos)
                << c.what << ": " << opened.error().message;
        }
    }
}

TEST(PowerPointFill, FramesImagesTablesAndUntouchedTableCells) {
    // The slide gets three text frames and a table, in this order. The fill's own shapes come
    // after them, so the checks below find the originals at 0 to 3.
    ooxml::Pptx deck = ooxml::Pptx::blank();
    const auto s = deck.add_slide(6);
    const long long in = ooxml::EMU_PER_INCH;
    ooxml::Pptx::add_run(ooxml::Pptx::first_paragraph(deck.add_textbox(s, {in, in, 4 * in, in})),
                         "Bonjour {{ nom }}\n");
    ooxml::Pptx::add_run(ooxml::Pptx::first_paragraph(deck.add_textbox(s, {2 * in, 3 * in, 5 * in, in})), "{{ logo }}");
    ooxml::Pptx::add_run(ooxml::Pptx::first_paragraph(deck.add_textbox(s, {in, 5 * in, 6 * in, in})), "{{ lignes }}");
    auto table = deck.add_table(s, {0, 0, 2 * in, 0}, 1, 1, in);
    ooxml::Pptx::set_cell_text(table, 0, 0, "{{ nom }}");
    const std::string bytes = *deck.save();

    const Json data = {{"nom", "Léa"}, {"lignes", Json::parse(R"([["a","b"],["c"]])")}};
    // "logo" has no declared type: being among the images is enough to make it a picture.
    auto filled =
        ooxml::Pptx::open(fill_pptx_bytes(bytes, data, {{"logo", png(30, 15), "l.png"}}, {{"lignes", "table"}}));
    ASSERT_TRUE(filled);
    auto shapes = filled->shapes(0);
    // The four original shapes, then the picture and the new table.
    ASSERT_EQ(shapes.size(), 6u);
    // The frame's line break stays where it was.
    EXPECT_EQ(ooxml::Pptx::paragraph_texts(shapes[0]), (std::vector<std::string>{"Bonjour Léa\n"}));
    EXPECT_EQ(ooxml::Pptx::frame_text(shapes[1]), "");
    // The fill leaves the cells of an existing slide table as they are, even when the key has a
    // value.
    EXPECT_EQ(ooxml::Pptx::table_cells(shapes[3])[0][0], "{{ nom }}");
    auto picture = ooxml::Pptx::position(shapes[4]);
    ASSERT_TRUE(picture);
    // The picture takes the left edge and the width of the frame that held its placeholder. Its
    // height follows its own shape: 30 by 15 pixels at 5 inches wide gives 2.5 inches, not the
    // frame's 1 inch.
    EXPECT_EQ(picture->x, 2 * in);
    EXPECT_EQ(picture->cx, 5 * in);
    EXPECT_EQ(picture->cy, 5 * in / 2);
    ASSERT_TRUE(ooxml::Pptx::has_table(shapes[5]));
    // The row holding only "c" is padded to the width of the longest row.
    EXPECT_EQ(ooxml::Pptx::table_cells(shapes[5]), (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", ""}}));
    // Each row counts for 0.4 inch, so two rows make 0.8 inch. Multiplying before dividing keeps
    // the arithmetic in whole units.
    EXPECT_EQ(ooxml::Pptx::position(shapes[5])->cy, 2 * in * 4 / 10);
}

// Paragraphs of a shape from their XML (a:p elements), the prefixes those of the slide.
void set_paragraphs(pugi::xml_node shape, const std::string& inner) {
    auto body = shape.child("p:txBody");
    // The first remaining paragraph is looked up again on each turn, because a removed node can no
    // longer lead to its next sibling.
    for (auto p = body.child("a:p"); p; p = body.child("a:p")) body.remove_child(p);
    pugi::xml_document frag;
    const std::string xml = std::string("<p:txBody xmlns:a=\"") + ooxml::ns::A + "\" xmlns:r=\"" + ooxml::ns::R +
                            "\">" + inner + "</p:txBody>";
    // The fatal form of the check is possible here because the function returns void; a failed
    // parse must not go on to copy from an empty document.
    ASSERT_TRUE(frag.load_string(xml.c_str()));
    for (auto c : frag.document_element().children()) body.append_copy(c);
}

// Each run of a shape as text, size, weight, italic and link: "text|sz|b|i|rId".
std::vector<std::string> runs_of(const pugi::xml_node& shape) {
    std::vector<std::string> out;
    for (const auto& p : ooxml::Pptx::paragraphs(shape))
        for (auto r : p.children()) {
            if (std::string_view(r.name()) == "a:br") {
                out.push_back("<br>");
                continue;
            }
            // Other children, such as paragraph properties, are not text runs and are passed over.
            if (std::string_view(r.name()) != "a:r") continue;
            auto pr = r.child("a:rPr");
            out.push_back(std::string(r.child("a:t").text().get()) + "|" + pr.attribute("sz").as_string() + "|" +
                          pr.attribute("b").as_string() + "|" + pr.attribute("i").as_string() + "|" +
                          pr.child("a:hlinkClick").attribute("r:id").as_string());
        }
    return out;
}

TEST(PowerPointFill, KeepsEveryRunLinkSizeAndWeightOutsideItsPlaceholders) {
    ooxml::Pptx deck = ooxml::Pptx::blank();
    const auto s = deck.add_slide(6);
    const long long in = ooxml::EMU_PER_INCH;
    // A title in 30 pt bold holding a placeholder, as the export writes it.
    ooxml::TextFormat title_format;
    // Sizes are given in points here but stored in hundredths of a point, so 30 reads back as
    // 3000.
    title_format.bold = true;
    title_format.size_pt = 30;
    ooxml::Pptx::add_run(ooxml::Pptx::first_paragraph(deck.add_title(s, {in, 0, 8 * in, in})), "Devis {{ client }}",
                         title_format);
    // A link beside a placeholder split across runs of different formats, a paragraph with a
    // link and no placeholder, and a placeholder over a line break of its spaces.
    set_paragraphs(
        deck.add_textbox(s, {in, 2 * in, 8 * in, 3 * in}),
        "<a:p><a:r><a:rPr lang=\"fr-FR\"><a:hlinkClick r:id=\"rIdSite\"/></a:rPr><a:t>le site</a:t></a:r>"
        "<a:r><a:rPr lang=\"fr-FR\" b=\"1\"/><a:t xml:space=\"preserve\"> pour {{ cli</a:t></a:r>"
        "<a:r><a:rPr lang=\"fr-FR\" i=\"1\"/><a:t>ent }}, fin</a:t></a:r></a:p>"
        "<a:p><a:r><a:rPr lang=\"fr-FR\" sz=\"1400\"><a:hlinkClick r:id=\"rIdAide\"/></a:rPr><a:t>aide</a:t></a:r>"
        "</a:p>"
        "<a:p><a:r><a:rPr lang=\"fr-FR\" sz=\"2000\"/><a:t>Ville : {{</a:t></a:r><a:br><a:rPr lang=\"fr-FR\"/></a:br>"
        "<a:r><a:rPr lang=\"fr-FR\"/><a:t>ville }} ; {{ absent }}</a:t></a:r></a:p>");
    const std::string bytes = *deck.save();
    std::vector<std::string> keys;
    for (const auto& p : detect_placeholders_pptx(bytes)) keys.push_back(p.key);
    // The key "ville" is found although a line break stands between its opening braces and its
    // name.
    EXPECT_EQ(keys, (std::vector<std::string>{"client", "ville", "absent"}));

    // The value for "ville" holds a line break of its own, and "absent" is given no value.
    auto filled = ooxml::Pptx::open(fill_pptx_bytes(bytes, {{"client", "Acme"}, {"ville", "Nantes\nCentre"}}, {}, {}));
    ASSERT_TRUE(filled);
    auto shapes = filled->shapes(0);
    ASSERT_EQ(shapes.size(), 2u);
    // The value joins the run that held its placeholder, so the title keeps its size and weight.
    EXPECT_EQ(runs_of(shapes[0]), (std::vector<std::string>{"Devis Acme|3000|1||"}));
    // "Acme" takes the bold of the run where its placeholder began, and ", fin" keeps its italic.
    // The break inside the "ville" placeholder goes with it; the one listed comes from the value,
    // whose two lines both take size 2000. The text after the placeholder keeps its own run,
    // without a size.
    EXPECT_EQ(runs_of(shapes[1]),
              (std::vector<std::string>{"le site||||rIdSite", " pour Acme||1||", ", fin|||1|", "aide|1400|||rIdAide",
                                        "Ville : Nantes|2000|||", "<br>", "Centre|2000|||", " ; {{ absent }}||||"}));
    EXPECT_EQ(ooxml::Pptx::paragraph_texts(shapes[1]),
              (std::vector<std::string>{"le site pour Acme, fin", "aide", "Ville : Nantes\nCentre ; {{ absent }}"}));
}

// The preview goes through block lists: Word through docx_to_blocks and then HTML, PowerPoint
// through pptx_to_blocks.
TEST(Previews, WordAndPowerPointAsBlocks) {
    auto doc = ooxml::Docx::blank();
    doc.add_run(doc.add_paragraph("Title"), "Le titre");
    doc.add_run(doc.add_paragraph("Heading 3"), " Partie ");
    // An empty paragraph, which must give no block.
    doc.add_paragraph();
    doc.add_run(doc.add_paragraph(), "Texte");
    auto t = doc.add_table(2, 2);
    doc.add_run(ooxml::Docx::cell(t, 0, 0), "A");
    doc.add_run(ooxml::Docx::cell(t, 1, 1), "2");
    doc.add_run(doc.add_paragraph(), "Après le tableau");
    // The heading's outer spaces are trimmed and its level is kept. Tables come after all the
    // paragraphs, so "Après le tableau" is shown ahead of the table it follows in the document.
    EXPECT_EQ(blocks_to_html(docx_to_blocks(*doc.save())),
              "<h1>Le titre</h1>\n<h3>Partie</h3>\n<p>Texte</p>\n<p>Après le tableau</p>\n"
              "<table border=\"1\" cellspacing=\"0\" "
              "cellpadding=\"4\"><tr><td>A</td><td></td></tr><tr><td></td><td>2</td></tr></table>");
    // Unreadable bytes give an empty preview here, where the fills throw an ExportError.
    EXPECT_TRUE(docx_to_blocks("x").empty());

    // Slide titles come back as level 2 headings although they were level 1 in the Markdown. A
    // bullet comes back as a paragraph with its bullet character, since the slide holds it as
    // text.
    auto slides = pptx_to_blocks(export_pptx(markdown("T", "# Un\n\nA\n\n# Deux\n\n- b")));
    Json j = Json::array();
    for (const auto& b : slides) j.push_back(b.to_json());
    EXPECT_EQ(j, Json::parse(R"([{"type":"heading","level":2,"text":"Un"},{"type":"paragraph","text":"A"},
        {"type":"heading","level":2,"text":"Deux"},{"type":"paragraph","text":"• b"}])"));
}

}  // namespace
}  // namespace orbelo::documents
