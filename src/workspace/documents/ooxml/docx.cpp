/*
 * Opens a Word package, lets callers read and edit its text as live XML nodes, and writes it back.
 * Opening and creating both end in load(), which parses the main part and follows its
 * relationships to the styles, the numbering, the headers and the footers. The nodes handed out
 * point into trees owned by the Docx, so they are usable only while it lives, and editing one
 * edits the document. Style names go through an index built on first use. Edits to the trees reach
 * the package only in save(), whereas add_picture() stores the image bytes there at once.
 */
#include "workspace/documents/ooxml/docx.hpp"

#include <algorithm>
#include <cstring>

namespace orbelo::documents::ooxml {

namespace {

// Works byte by byte, so accented letters in UTF-8 are not matched across case. The unsigned char
// parameter matters: tolower is undefined for the negative values a plain char can hold.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Word stores the built-in style names in lower case ("heading 1"); readers show them
// capitalised, as python-docx and Word's own interface do.
std::string display_style_name(const std::string& stored) {
    static const char* const BUILT_IN[] = {
        "Normal",
        "Title",
        "Subtitle",
        "Heading 1",
        "Heading 2",
        "Heading 3",
        "Heading 4",
        "Heading 5",
        "Heading 6",
        "Heading 7",
        "Heading 8",
        "Heading 9",
        "Caption",
        "Header",
        "Footer",
        "List Bullet",
        "List Number",
        "List Paragraph",
        "Table Grid",
        "Quote",
        "Body Text",
        "Normal Table",
        "Default Paragraph Font",
    };
    // Both sides are lowered, so "heading 1" and "HEADING 1" both give "Heading 1". A name outside
    // the table comes back exactly as stored.
    const std::string l = lower(stored);
    for (const char* name : BUILT_IN)
        if (l == lower(name)) return name;
    return stored;
}

// Compares the name with its prefix, which is why load() insists on the w prefix. A null node has
// an empty name in pugixml, so it simply does not match.
bool is(const pugi::xml_node& n, const char* qualified) { return std::strcmp(n.name(), qualified) == 0; }

// Gathers runs in reading order, going down only into the wrappers listed. Deleted runs (w:del)
// and the source of a move (w:moveFrom) are not entered, so removed text is not read and moved
// text counts once. Nothing inside a run is searched, so the text of a drawing stays out.
void collect_runs(const pugi::xml_node& node, std::vector<pugi::xml_node>& out) {
    for (auto child : node.children()) {
        if (is(child, "w:r")) {
            out.push_back(child);
        } else if (is(child, "w:hyperlink") || is(child, "w:ins") || is(child, "w:smartTag") || is(child, "w:sdt") ||
                   is(child, "w:sdtContent") || is(child, "w:fldSimple") || is(child, "w:customXml") ||
                   is(child, "w:moveTo") || is(child, "w:dir") || is(child, "w:bdo")) {
            collect_runs(child, out);
        }
    }
}

// Empties a run of its text, keeping its properties.
void clear_run_text(pugi::xml_node run) {
    for (auto child = run.first_child(); child;) {
        // Read before the removal, which destroys the child and its link to the next one.
        auto next = child.next_sibling();
        if (is(child, "w:t") || is(child, "w:tab") || is(child, "w:br") || is(child, "w:cr") ||
            is(child, "w:noBreakHyphen") || is(child, "w:softHyphen"))
            run.remove_child(child);
        child = next;
    }
}

// Writes text into a run: line feeds as breaks, tabs as tabs. A vertical tab and a form feed
// (line and page breaks of pasted text, which XML cannot hold) are breaks too.
void append_run_text(pugi::xml_node run, const std::string& text) {
    // Start of the text not yet written. For "a", tab, "b" the loop writes "a", a tab element,
    // then "b" after the loop. Two separators in a row leave nothing between them, and an empty
    // text adds no element at all.
    std::size_t start = 0;
    auto flush = [&](std::size_t end) {
        if (end <= start) return;
        auto t = run.append_child("w:t");
        // Without this attribute Word drops the spaces at either end of the text, which would join
        // words split between two runs.
        t.append_attribute("xml:space") = "preserve";
        t.text().set(text.substr(start, end - start).c_str());
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\t' || text[i] == '\v' || text[i] == '\f') {
            flush(i);
            run.append_child(text[i] == '\t' ? "w:tab" : "w:br");
            start = i + 1;
        }
    }
    flush(text.size());
}

// Prepends because the properties of a paragraph must be its first child. An existing child is
// returned where it stands.
pugi::xml_node child_or_prepend(pugi::xml_node parent, const char* name) {
    auto c = parent.child(name);
    return c ? c : parent.prepend_child(name);
}

// Reuses the attribute when there is one, since a second attribute of the same name would make the
// XML invalid.
void set_val(pugi::xml_node node, const std::string& value) {
    auto a = node.attribute("w:val");
    if (!a) a = node.append_attribute("w:val");
    a.set_value(value.c_str());
}

}  // namespace

// Hands back a document only once load() has succeeded, so the other methods can count on a main
// part with a body. The first error met is returned as it is.
Result<Docx> Docx::open(std::string_view bytes, const UnpackLimits& limits) {
    auto pkg = Package::open(bytes, limits);
    if (!pkg) return tl::unexpected(pkg.error());
    Docx doc;
    doc.package_ = std::move(*pkg);
    if (auto loaded = doc.load(); !loaded) return tl::unexpected(loaded.error());
    return doc;
}

Docx Docx::blank() {
    Docx doc;
    doc.package_ = blank_docx_package();
    // The blank document is our own: loading it cannot fail.
    (void)doc.load();
    return doc;
}

Status Docx::load() {
    document_part_ = package_.main_part();
    if (document_part_.empty()) return fail(ErrorKind::parse, "document principal introuvable");
    // Written anew by every save: its bytes are not kept twice.
    document_source_ = package_.take(document_part_);
    if (auto r = load_xml_in_place(document_, document_source_.get(), document_part_); !r) return r;
    auto root = document_.document_element();
    // Both the prefix and its namespace are checked, because the lookups that follow use literal
    // names such as w:p.
    if (!is(root, "w:document") || std::string_view(root.attribute("xmlns:w").as_string()) != ns::W)
        return fail(ErrorKind::parse, "ce n'est pas un document Word");
    if (!body()) return fail(ErrorKind::parse, "corps du document manquant");
    document_rels_ = package_.relationships(document_part_);
    for (const auto& r : document_rels_.all()) {
        // The target of an external relationship is an address and not a part of the package.
        if (r.external) continue;
        if (r.type == reltype::STYLES) styles_part_ = resolve_target(document_part_, r.target);
        if (r.type == reltype::NUMBERING) numbering_part_ = resolve_target(document_part_, r.target);
    }
    for (const auto& r : document_rels_.all()) {
        if (r.external || (r.type != reltype::HEADER && r.type != reltype::FOOTER)) continue;
        // Held by pointer so that the tree of a story keeps its address when the vector grows;
        // add_picture() compares a paragraph with it.
        auto story = std::make_unique<Story>();
        story->part = resolve_target(document_part_, r.target);
        // A header listed twice is one part.
        bool known = story->part == document_part_;
        // Starts from the test against the main part, so a relationship pointing back to the
        // document itself is skipped like a duplicate.
        for (const auto& s : stories_) known = known || s->part == story->part;
        if (known) continue;
        // One that does not read is left as it is: the document still opens.
        if (!load_xml(story->xml, package_.part(story->part), story->part)) continue;
        auto top = story->xml.document_element();
        if (!is(top, "w:hdr") && !is(top, "w:ftr")) continue;
        // Pictures added to a header use these two prefixes, which must be declared on its own
        // root: the declarations of the main document do not reach another part.
        for (auto [prefix, uri] : {std::pair{"xmlns:r", ns::R}, std::pair{"xmlns:wp", ns::WP}})
            if (!top.attribute(prefix)) top.append_attribute(prefix) = uri;
        story->rels = package_.relationships(story->part);
        // One counter serves the body, the headers and the footers: if the highest id found is 7,
        // the next picture gets 8.
        for (auto node : story->xml.select_nodes("//wp:docPr"))
            next_drawing_id_ = std::max(next_drawing_id_, node.node().attribute("id").as_uint() + 1);
        // Reached only by stories that were read and recognised, so save() does not rewrite a part
        // that was skipped above.
        stories_.push_back(std::move(story));
    }
    // Styles and numbering are optional: a document without them still reads.
    if (!styles_part_.empty() && !load_xml(styles_, package_.part(styles_part_), styles_part_)) styles_.reset();
    // After a failed parse the tree is emptied, and style_numbering() then sees no root and
    // reports no numbering.
    if (!numbering_part_.empty() && !load_xml(numbering_, package_.part(numbering_part_), numbering_part_))
        numbering_.reset();
    // Drawing ids must stay unique in the document.
    for (auto node : document_.select_nodes("//wp:docPr")) {
        // A missing or unreadable id counts as 0, which leaves the counter at 1 or more.
        unsigned id = node.node().attribute("id").as_uint();
        next_drawing_id_ = std::max(next_drawing_id_, id + 1);
    }
    // New elements use these prefixes.
    for (auto [prefix, uri] : {std::pair{"xmlns:r", ns::R}, std::pair{"xmlns:wp", ns::WP}})
        if (!root.attribute(prefix)) root.append_attribute(prefix) = uri;
    return {};
}

// Searched again at each call instead of being stored. load() refuses a document without a body,
// so it is found as long as nobody removes it.
pugi::xml_node Docx::body() const { return document_.document_element().child("w:body"); }

// Writes the trees back into the package, then packs it. The main part and the stories are written
// each time, the numbering and the relationships of a story only when flagged as changed. The
// style tree is not written, so an edit made to it would be lost.
Result<std::string> Docx::save() {
    package_.set(document_part_, xml_text(document_));
    package_.set_relationships(document_part_, document_rels_);
    if (numbering_changed_ && !numbering_part_.empty()) package_.set(numbering_part_, xml_text(numbering_));
    for (const auto& story : stories_) {
        package_.set(story->part, xml_text(story->xml));
        if (story->rels_changed) package_.set_relationships(story->part, story->rels);
    }
    return package_.save();
}

// Root nodes in the order of the relationships, which need not be the order of the pages or
// sections.
std::vector<pugi::xml_node> Docx::headers_footers() const {
    std::vector<pugi::xml_node> out;
    for (const auto& s : stories_) out.push_back(s->xml.document_element());
    return out;
}

// Direct children only: a paragraph inside a table or a content control of the container is not
// listed. The other listings of paragraphs, tables and rows work the same way.
std::vector<pugi::xml_node> Docx::child_paragraphs(const pugi::xml_node& container) {
    std::vector<pugi::xml_node> out;
    for (auto c : container.children("w:p")) out.push_back(c);
    return out;
}

std::vector<pugi::xml_node> Docx::child_tables(const pugi::xml_node& container) {
    std::vector<pugi::xml_node> out;
    for (auto c : container.children("w:tbl")) out.push_back(c);
    return out;
}

std::vector<pugi::xml_node> Docx::body_paragraphs() const {
    std::vector<pugi::xml_node> out;
    for (auto c : body().children("w:p")) out.push_back(c);
    return out;
}

std::vector<pugi::xml_node> Docx::body_tables() const {
    std::vector<pugi::xml_node> out;
    for (auto c : body().children("w:tbl")) out.push_back(c);
    return out;
}

std::vector<pugi::xml_node> Docx::table_rows(const pugi::xml_node& table) {
    std::vector<pugi::xml_node> out;
    for (auto c : table.children("w:tr")) out.push_back(c);
    return out;
}

// Cells wrapped in a content control are listed at their place in the row. A merged cell counts
// once, so in a table of three columns a row whose first cell spans two gives two entries, and an
// index here is not always a visual column.
std::vector<pugi::xml_node> Docx::row_cells(const pugi::xml_node& row) {
    std::vector<pugi::xml_node> out;
    for (auto c : row.children()) {
        if (is(c, "w:tc"))
            out.push_back(c);
        else if (is(c, "w:sdt"))
            for (auto tc : c.child("w:sdtContent").children("w:tc")) out.push_back(tc);
    }
    return out;
}

std::vector<pugi::xml_node> Docx::cell_paragraphs(const pugi::xml_node& cell) {
    std::vector<pugi::xml_node> out;
    for (auto c : cell.children("w:p")) out.push_back(c);
    return out;
}

std::string Docx::cell_text(const pugi::xml_node& cell) {
    std::string out;
    // A flag instead of a test for empty output, so that an empty first paragraph still counts: an
    // empty paragraph followed by "a" gives a line feed and then "a".
    bool first = true;
    for (const auto& p : cell_paragraphs(cell)) {
        if (!first) out += '\n';
        out += paragraph_text(p);
        first = false;
    }
    return out;
}

std::vector<pugi::xml_node> Docx::runs(const pugi::xml_node& paragraph) {
    std::vector<pugi::xml_node> out;
    collect_runs(paragraph, out);
    return out;
}

// The reverse of append_run_text(), except that vertical tabs and form feeds come back as line
// feeds, since they were stored as breaks. Elements not listed, such as drawings and soft hyphens,
// add nothing.
std::string Docx::run_text(const pugi::xml_node& run) {
    std::string out;
    for (auto c : run.children()) {
        if (is(c, "w:t"))
            out += c.text().get();
        else if (is(c, "w:tab"))
            out += '\t';
        else if (is(c, "w:br") || is(c, "w:cr"))
            out += '\n';
        else if (is(c, "w:noBreakHyphen"))
            out += '-';
    }
    return out;
}

std::string Docx::paragraph_text(const pugi::xml_node& paragraph) {
    std::string out;
    for (const auto& r : runs(paragraph)) out += run_text(r);
    return out;
}

// The whole text goes into the first run and takes its formatting; the other runs stay, emptied.
// If the first run lies inside a hyperlink, the text becomes part of that link. A paragraph
// without runs gets a new, unformatted one.
void Docx::set_paragraph_text(pugi::xml_node paragraph, const std::string& text) {
    auto all = runs(paragraph);
    if (all.empty()) {
        auto r = paragraph.append_child("w:r");
        append_run_text(r, text);
        return;
    }
    for (auto& r : all) clear_run_text(r);
    append_run_text(all.front(), text);
}

void Docx::replace_text(pugi::xml_node paragraph, const std::vector<TextEdit>& edits) {
    if (edits.empty()) return;
    const auto all = runs(paragraph);
    // Kept parallel to the runs, empty ones included, because edited_runs() answers with positions
    // in this list.
    std::vector<std::string> texts;
    texts.reserve(all.size());
    for (const auto& r : all) texts.push_back(run_text(r));
    // Only the runs returned are rewritten, each in place and with its own properties, so the
    // formatting of the rest of the paragraph is untouched.
    for (auto& [index, text] : edited_runs(texts, edits)) {
        clear_run_text(all[index]);
        append_run_text(all[index], text);
    }
}

// Fills the two maps once: lower-case name to id, and id to node. The flag is never cleared here,
// so a style added to the tree afterwards would not be found.
void Docx::index_styles() const {
    if (styles_indexed_) return;
    styles_indexed_ = true;
    bool have_default = false;
    for (auto s : styles_.document_element().children("w:style")) {
        const std::string id = s.attribute("w:styleId").as_string();
        const std::string name = s.child("w:name").attribute("w:val").as_string();
        // The first of a name or id wins, as a search from the start would find it.
        style_ids_.emplace(lower(name), id);
        style_nodes_.emplace(id, s);
        // Character and table styles have defaults of their own, so the type is checked along with
        // the default mark.
        if (!have_default && std::string_view(s.attribute("w:type").as_string()) == "paragraph" &&
            s.attribute("w:default").as_bool()) {
            default_paragraph_style_ = display_style_name(name);
            have_default = true;
        }
    }
    // Also covers a document whose styles are absent or could not be read.
    if (!have_default) default_paragraph_style_ = "Normal";
}

// A paragraph without a style gets the default one. Otherwise the id leads to the name: "Titre1"
// stored with the name "heading 1" gives "Heading 1". A style without a name, or an id that no
// style defines, is shown by its id.
std::string Docx::style_name(const pugi::xml_node& paragraph) const {
    std::string id = paragraph.child("w:pPr").child("w:pStyle").attribute("w:val").as_string();
    index_styles();
    if (id.empty()) return default_paragraph_style_;
    auto it = style_nodes_.find(id);
    if (it != style_nodes_.end()) {
        std::string name = it->second.child("w:name").attribute("w:val").as_string();
        return display_style_name(name.empty() ? id : name);
    }
    return display_style_name(id);
}

// Finds a style by name in any case, so "Heading 1" matches the stored "heading 1" and gives
// whatever id this document uses for it, which varies with the language of Word. Unknown names
// give nothing, and callers then leave the style out.
std::optional<std::string> Docx::style_id(const std::string& name) const {
    index_styles();
    auto it = style_ids_.find(lower(name));
    if (it == style_ids_.end()) return std::nullopt;
    return it->second;
}

pugi::xml_node Docx::append_to_body(const char* name) {
    // The section properties close the body; checking its last child keeps each addition
    // constant in time, where a search of the children would grow with the document.
    auto b = body();
    auto last = b.last_child();
    if (last && is(last, "w:sectPr")) return b.insert_child_before(name, last);
    // For a body where something follows the section properties; only then is the search needed.
    if (auto sect = b.child("w:sectPr")) return b.insert_child_before(name, sect);
    return b.append_child(name);
}

// A style the document does not have is passed over without an error: the paragraph is added with
// no properties and shows in the default style.
pugi::xml_node Docx::add_paragraph(const std::string& style) {
    auto p = append_to_body("w:p");
    if (!style.empty())
        if (auto id = style_id(style)) set_val(p.append_child("w:pPr").append_child("w:pStyle"), *id);
    return p;
}

pugi::xml_node Docx::add_run(pugi::xml_node paragraph, const std::string& text, const RunFormat& format) {
    auto r = paragraph.append_child("w:r");
    // The properties element is made only when there is something to put in it, and before the
    // text, as it must come first in the run. Its children follow the order of the schema: fonts,
    // bold, italic, sizes.
    if (format.bold || format.italic || !format.font.empty() || format.half_points > 0) {
        auto pr = r.append_child("w:rPr");
        if (!format.font.empty()) {
            auto f = pr.append_child("w:rFonts");
            // Word picks a font by the script of each character, so the same one is set for all
            // four groups.
            for (const char* a : {"w:ascii", "w:hAnsi", "w:cs", "w:eastAsia"})
                f.append_attribute(a) = format.font.c_str();
        }
        if (format.bold) pr.append_child("w:b");
        if (format.italic) pr.append_child("w:i");
        // Sizes are in half points: 24 means 12 points. Zero or less leaves the size to the style.
        if (format.half_points > 0) {
            set_val(pr.append_child("w:sz"), std::to_string(format.half_points));
            set_val(pr.append_child("w:szCs"), std::to_string(format.half_points));
        }
    }
    append_run_text(r, text);
    return r;
}

std::optional<int> Docx::style_numbering(const std::string& style) const {
    auto id = style_id(style);
    if (!id || !numbering_.document_element()) return std::nullopt;
    auto it = style_nodes_.find(*id);
    if (it == style_nodes_.end()) return std::nullopt;
    // Only the numbering written in the style itself is read, not one inherited from the style it
    // is based on. A numId of 0 means no numbering in Word, hence the test for a positive number.
    int num = it->second.child("w:pPr").child("w:numPr").child("w:numId").attribute("w:val").as_int(0);
    if (num > 0) return num;
    return std::nullopt;
}

// Makes a list start again at 1 by adding a numbering instance that shares the abstract definition
// of the one the style uses, so the look stays the same. The caller gives the returned id to
// set_numbering() for each paragraph of the new list.
std::optional<int> Docx::restart_numbering(const std::string& style) {
    auto styled = style_numbering(style);
    if (!styled) return std::nullopt;
    const int num_id = *styled;
    auto root = numbering_.document_element();
    std::string abstract_id;
    // The instance a style names is one of the document's own, among the first ones; the
    // highest id is found once, then counted on.
    const bool know_max = max_num_id_ >= 0;
    // If the ids go up to 5 and the style uses 3, the first call scans them all and adds 6; the
    // next one stops at 3 and adds 7.
    int max_id = know_max ? max_num_id_ : 0;
    for (auto n : root.children("w:num")) {
        int nid = n.attribute("w:numId").as_int();
        if (!know_max) max_id = std::max(max_id, nid);
        if (nid == num_id) {
            abstract_id = n.child("w:abstractNumId").attribute("w:val").as_string();
            // Only possible once the highest id is known: the first call has to see every
            // instance.
            if (know_max) break;
        }
    }
    if (abstract_id.empty()) return std::nullopt;
    max_num_id_ = max_id + 1;
    auto num = root.append_child("w:num");
    num.append_attribute("w:numId") = max_id + 1;
    set_val(num.append_child("w:abstractNumId"), abstract_id);
    // Only the first level is restarted by this override.
    auto over = num.append_child("w:lvlOverride");
    over.append_attribute("w:ilvl") = 0;
    set_val(over.append_child("w:startOverride"), "1");
    // Tells save() to write the numbering part; without it the new ids would point to nothing in
    // the saved file.
    numbering_changed_ = true;
    return max_id + 1;
}

// Puts the paragraph in a list at a level counted from 0, creating the properties it lacks.
void Docx::set_numbering(pugi::xml_node paragraph, int num_id, int level) {
    auto ppr = child_or_prepend(paragraph, "w:pPr");
    auto numpr = ppr.child("w:numPr");
    if (!numpr) {
        auto style = ppr.child("w:pStyle");
        // The style reference must stay first among the paragraph properties, so the numbering
        // goes after it.
        numpr = style ? ppr.insert_child_after("w:numPr", style) : ppr.prepend_child("w:numPr");
    }
    // Clearing first means a second call replaces the level and the instance instead of adding
    // them twice.
    numpr.remove_children();
    set_val(numpr.append_child("w:ilvl"), std::to_string(level));
    set_val(numpr.append_child("w:numId"), std::to_string(num_id));
}

// With a null node the table goes to the end of the body, before the section properties. Otherwise
// it becomes the next sibling of that node, in whatever container holds it. An unknown style is
// left out.
pugi::xml_node Docx::add_table(std::size_t rows, std::size_t columns, const std::string& style, pugi::xml_node after) {
    pugi::xml_node table = after ? after.parent().insert_child_after("w:tbl", after) : append_to_body("w:tbl");
    auto pr = table.append_child("w:tblPr");
    if (!style.empty())
        if (auto id = style_id(style)) set_val(pr.append_child("w:tblStyle"), *id);
    auto width = pr.append_child("w:tblW");
    // The pct type counts in fiftieths of a percent, so 5000 is the full width.
    width.append_attribute("w:w") = 5000;
    width.append_attribute("w:type") = "pct";
    set_val(pr.append_child("w:tblLook"), "04A0");
    // Columns share the text width of an A4 page with 2.5 cm margins (9070 twentieths of a point).
    const std::size_t col_width = columns ? 9070 / columns : 9070;
    auto grid = table.append_child("w:tblGrid");
    // The division is whole: three columns get 3023 each, 9069 in total. The same width is
    // repeated in each cell below, so the grid and the cells agree.
    for (std::size_t c = 0; c < columns; ++c) grid.append_child("w:gridCol").append_attribute("w:w") = col_width;
    for (std::size_t r = 0; r < rows; ++r) {
        auto tr = table.append_child("w:tr");
        for (std::size_t c = 0; c < columns; ++c) {
            auto tc = tr.append_child("w:tc");
            auto w = tc.append_child("w:tcPr").append_child("w:tcW");
            w.append_attribute("w:w") = col_width;
            w.append_attribute("w:type") = "dxa";
            // Word requires a paragraph in every cell, even an empty one.
            tc.append_child("w:p");
        }
    }
    return table;
}

// Returns the first paragraph of the cell, ready to be written to, not the cell itself, and adds
// one if there is none. Out of range gives a null node. The rows are listed anew at each call, so
// cell_grid() suits a loop over a whole table better.
pugi::xml_node Docx::cell(const pugi::xml_node& table, std::size_t row, std::size_t column) {
    auto rows = table_rows(table);
    if (row >= rows.size()) return {};
    auto cells = row_cells(rows[row]);
    if (column >= cells.size()) return {};
    auto p = cells[column].child("w:p");
    return p ? p : cells[column].append_child("w:p");
}

// Collects in one pass what cell() finds one at a time. Lines can differ in length when rows have
// merged or missing cells.
std::vector<std::vector<pugi::xml_node>> Docx::cell_grid(const pugi::xml_node& table) {
    std::vector<std::vector<pugi::xml_node>> grid;
    for (auto row : table.children("w:tr")) {
        std::vector<pugi::xml_node> line;
        for (auto c : row_cells(row)) {
            auto p = c.child("w:p");
            line.push_back(p ? p : c.append_child("w:p"));
        }
        grid.push_back(std::move(line));
    }
    return grid;
}

Status Docx::add_picture(pugi::xml_node paragraph, const Picture& picture, long long width_emu) {
    // Also protects the division below from a height or width of zero.
    if (picture.width_px <= 0 || picture.height_px <= 0) return fail(ErrorKind::invalid_input, "image sans dimensions");
    // Keeps the proportions, multiplying first so as not to lose the fraction: 1200 by 800 pixels
    // at a width of 5486400 gives a height of 3657600.
    const long long height_emu = width_emu * picture.height_px / picture.width_px;
    const std::string media = package_.free_name("word/media/image", "." + picture.extension);
    package_.set(media, picture.bytes);
    package_.set_default_type(picture.extension, picture.content_type());
    // Relationship ids belong to one part, so the image must be registered with the part that
    // holds the paragraph. The main document is assumed unless the root of the paragraph is the
    // tree of a header or footer.
    Relationships* rels = &document_rels_;
    const std::string* part = &document_part_;
    for (const auto& s : stories_)
        if (paragraph.root() == s->xml) {
            rels = &s->rels;
            part = &s->part;
            // Without this flag save() would write the header but not the relationship its picture
            // refers to.
            s->rels_changed = true;
        }
    const std::string rid = rels->add(reltype::IMAGE, relative_target(*part, media));
    const unsigned id = next_drawing_id_++;
    const std::string file = media.substr(media.rfind('/') + 1);

    auto run = paragraph.append_child("w:r");
    auto inline_node = run.append_child("w:drawing").append_child("wp:inline");
    for (const char* d : {"distT", "distB", "distL", "distR"}) inline_node.append_attribute(d) = 0;
    auto extent = inline_node.append_child("wp:extent");
    // The size is written twice, here for the space kept in the line and in a:ext for the picture
    // itself. The two must stay equal.
    extent.append_attribute("cx") = width_emu;
    extent.append_attribute("cy") = height_emu;
    auto doc_pr = inline_node.append_child("wp:docPr");
    doc_pr.append_attribute("id") = id;
    doc_pr.append_attribute("name") = ("Image " + std::to_string(id)).c_str();
    auto locks = inline_node.append_child("wp:cNvGraphicFramePr").append_child("a:graphicFrameLocks");
    // The a and pic prefixes are declared where they are used, whereas r and wp are counted on
    // from the root, where load() makes sure of them.
    locks.append_attribute("xmlns:a") = ns::A;
    locks.append_attribute("noChangeAspect") = 1;
    auto graphic = inline_node.append_child("a:graphic");
    graphic.append_attribute("xmlns:a") = ns::A;
    auto data = graphic.append_child("a:graphicData");
    data.append_attribute("uri") = ns::PIC;
    auto pic = data.append_child("pic:pic");
    pic.append_attribute("xmlns:pic") = ns::PIC;
    auto nv = pic.append_child("pic:nvPicPr");
    auto cnv = nv.append_child("pic:cNvPr");
    cnv.append_attribute("id") = 0;
    cnv.append_attribute("name") = file.c_str();
    nv.append_child("pic:cNvPicPr");
    auto fill = pic.append_child("pic:blipFill");
    // The only link from the drawing to the image bytes: the id is looked up in the relationships
    // chosen above.
    fill.append_child("a:blip").append_attribute("r:embed") = rid.c_str();
    fill.append_child("a:stretch").append_child("a:fillRect");
    auto sp = pic.append_child("pic:spPr");
    auto xfrm = sp.append_child("a:xfrm");
    auto off = xfrm.append_child("a:off");
    off.append_attribute("x") = 0;
    off.append_attribute("y") = 0;
    auto ext = xfrm.append_child("a:ext");
    ext.append_attribute("cx") = width_emu;
    ext.append_attribute("cy") = height_emu;
    auto geom = sp.append_child("a:prstGeom");
    geom.append_attribute("prst") = "rect";
    geom.append_child("a:avLst");
    return {};
}

}  // namespace orbelo::documents::ooxml
