/*
 * Reads, edits and writes PowerPoint decks by working directly on the XML trees of the
 * presentation part and of each slide. load() follows the slide list and the relationships to fill
 * slides_ and layouts_ and sets the counters for new ids; an opened file and the blank deck both
 * go through it. The editing methods take a slide index or a node handed out by an earlier call
 * and change the live documents, while the package holds only media, types and reserved names. The
 * edited XML and relationships reach the package in save(), so slide parts read from it before
 * then are empty or stale.
 */
#include "workspace/documents/ooxml/pptx.hpp"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace orbelo::documents::ooxml {

namespace {

constexpr const char* SLIDE_TYPE = "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";
// PowerPoint's built-in "Medium Style 2 - Accent 1" table style.
constexpr const char* TABLE_STYLE_ID = "{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}";

// Compares the name with its prefix, so "p:sp" matches only files that bind the usual prefixes;
// load() checks the binding of "p" for the presentation part. A null node has an empty name and
// matches nothing here.
bool is(const pugi::xml_node& n, const char* qualified) { return std::strcmp(n.name(), qualified) == 0; }

// The shape tree also holds its own properties (p:nvGrpSpPr, p:grpSpPr), which are not shapes;
// naming the accepted elements keeps them out of the shape list.
bool is_shape(const pugi::xml_node& n) {
    return is(n, "p:sp") || is(n, "p:graphicFrame") || is(n, "p:pic") || is(n, "p:grpSp") || is(n, "p:cxnSp") ||
           is(n, "mc:AlternateContent");
}

bool is_text_run(const pugi::xml_node& n) { return is(n, "a:r") || is(n, "a:fld"); }

// The pieces of a paragraph's text: its runs and fields, and its line breaks ("\n").
std::vector<pugi::xml_node> text_pieces(const pugi::xml_node& p) {
    std::vector<pugi::xml_node> out;
    // Paragraph properties (a:pPr, a:endParaRPr) hold no text and are left out, so that positions
    // in this list match the texts given to edited_runs.
    for (auto c : p.children())
        if (is_text_run(c) || is(c, "a:br")) out.push_back(c);
    return out;
}

// A break counts as exactly one byte, which keeps the offsets of a TextEdit in step with what
// paragraph_text returns.
std::string piece_text(const pugi::xml_node& piece) {
    return is(piece, "a:br") ? std::string("\n") : std::string(piece.child("a:t").text().get());
}

// Sets a run's text after its properties. A line feed inside it is a line break of the
// paragraph, the text after it a run of the same properties; so are a vertical tab and a form
// feed (pasted line and page breaks), which XML cannot hold.
void set_run_text(pugi::xml_node paragraph, pugi::xml_node run, const std::string& text) {
    for (auto t = run.child("a:t"); t; t = run.child("a:t")) run.remove_child(t);
    // The handle stays valid while siblings are inserted, so each break and each following run
    // copies the same original properties.
    const pugi::xml_node pr = run.child("a:rPr");
    std::size_t start = 0;
    for (;;) {
        // Traced on "a\nb": the run keeps "a", a break goes after it, then a new run gets "b".
        // Text that ends in a line feed leaves a last run with empty text.
        auto lf = text.find_first_of("\n\v\f", start);
        std::string piece = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        run.append_child("a:t").text().set(piece.c_str());
        if (lf == std::string::npos) break;
        // Inserted right after the current run and not at the paragraph's end, so that runs
        // already following it stay behind the new text.
        auto br = paragraph.insert_child_after("a:br", run);
        if (pr) br.append_copy(pr);
        auto next = paragraph.insert_child_after("a:r", br);
        if (pr) next.append_copy(pr);
        run = next;
        start = lf + 1;
    }
}

// Replaces every paragraph of a text body with one per line of the text. The formatting of the old
// runs is lost: new ones get the default format of add_run. Vertical tabs and form feeds do not
// split here, but become line breaks inside their paragraph.
void fill_text_body(pugi::xml_node body, const std::string& text) {
    // The first paragraph's own properties (alignment, level) carry over to the new ones.
    pugi::xml_document keep;
    auto first_ppr = body.child("a:p").child("a:pPr");
    // Copied into a document of its own, because removing the paragraph below destroys the node it
    // came from.
    if (first_ppr) keep.append_copy(first_ppr);
    for (auto p = body.child("a:p"); p;) {
        // Fetched before the removal, after which p can no longer lead to its sibling.
        auto next = p.next_sibling("a:p");
        body.remove_child(p);
        p = next;
    }
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    // getline gives no last empty line: "a\n" yields only "a", and this adds the second, empty
    // paragraph. Empty text yields no line at all, and the added one keeps the body with the one
    // paragraph its schema requires.
    if (lines.empty() || (!text.empty() && text.back() == '\n')) lines.push_back("");
    for (const auto& l : lines) {
        auto p = body.append_child("a:p");
        if (keep.first_child()) p.append_copy(keep.first_child());
        if (!l.empty()) Pptx::add_run(p, l);
    }
}

// The element's own name varies (p:xfrm in a graphic frame, a:xfrm elsewhere), but its children
// are in the "a" namespace either way, with the offset before the extent.
pugi::xml_node append_xfrm(pugi::xml_node parent, const char* name, const Rect& at) {
    auto xfrm = parent.append_child(name);
    auto off = xfrm.append_child("a:off");
    off.append_attribute("x") = at.x;
    off.append_attribute("y") = at.y;
    auto ext = xfrm.append_child("a:ext");
    ext.append_attribute("cx") = at.cx;
    ext.append_attribute("cy") = at.cy;
    return xfrm;
}

void append_cnvpr(pugi::xml_node parent, unsigned id, const std::string& name) {
    auto c = parent.append_child("p:cNvPr");
    c.append_attribute("id") = id;
    c.append_attribute("name") = name.c_str();
}

// The shape tree is itself a group and already uses id 1. The namespace "r" is declared here so
// that add_picture can write r:embed on a new slide, as load() ensures for slides read from a
// file.
constexpr const char* EMPTY_SLIDE = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>)";

}  // namespace

Result<Pptx> Pptx::open(std::string_view bytes, const UnpackLimits& limits) {
    auto pkg = Package::open(bytes, limits);
    if (!pkg) return tl::unexpected(pkg.error());
    Pptx deck;
    // Moved in before load(), which reads all its parts through package_.
    deck.package_ = std::move(*pkg);
    if (auto loaded = deck.load(); !loaded) return tl::unexpected(loaded.error());
    return deck;
}

Pptx Pptx::blank() {
    Pptx deck;
    deck.package_ = blank_pptx_package();
    (void)deck.load();
    return deck;
}

// Meant for a fresh object: it appends to slides_ and layouts_ without clearing them. A bad slide
// fails the whole load, while a missing master or layout only leaves layouts_ shorter or empty.
Status Pptx::load() {
    presentation_part_ = package_.main_part();
    if (presentation_part_.empty()) return fail(ErrorKind::parse, "présentation principale introuvable");
    if (auto r = load_xml(presentation_, package_.part(presentation_part_), presentation_part_); !r) return r;
    auto root = presentation_.document_element();
    // All later lookups use the literal prefix "p:", so a root that binds it to another namespace,
    // or uses another prefix, is refused here.
    if (!is(root, "p:presentation") || std::string_view(root.attribute("xmlns:p").as_string()) != ns::P)
        return fail(ErrorKind::parse, "ce n'est pas une présentation PowerPoint");
    presentation_rels_ = package_.relationships(presentation_part_);
    // add_slide writes r:id attributes, which would be invalid XML names without this declaration.
    if (!root.attribute("xmlns:r")) root.append_attribute("xmlns:r") = ns::R;
    for (auto id : root.child("p:sldIdLst").children("p:sldId")) {
        // Keeps the counter above every id in use: with ids 256 and 260, the next slide gets 261.
        next_slide_id_ = std::max(next_slide_id_, id.attribute("id").as_uint() + 1);
        // The slide order is that of this list, whatever the part names: slide3.xml may well come
        // first.
        const Relationship* rel = presentation_rels_.find(id.attribute("r:id").as_string());
        if (!rel || rel->external) return fail(ErrorKind::parse, "diapositive sans partie");
        auto slide = std::make_unique<Slide>();
        slide->part = resolve_target(presentation_part_, rel->target);
        // Written anew by every save: its bytes are not kept twice.
        slide->source = package_.take(slide->part);
        // The parsed document points into the bytes that slide->source owns, so both live in the
        // same Slide and the string must not be changed or freed while the document is in use.
        if (auto r = load_xml_in_place(slide->xml, slide->source.get(), slide->part); !r) return r;
        if (!slide->xml.document_element().child("p:cSld").child("p:spTree"))
            return fail(ErrorKind::parse, "diapositive sans arbre de formes: " + slide->part);
        slide->rels = package_.relationships(slide->part);
        if (auto sroot = slide->xml.document_element(); !sroot.attribute("xmlns:r"))
            sroot.append_attribute("xmlns:r") = ns::R;
        // Searches the whole slide, shapes nested in groups included, since ids must be unique
        // across it: with 1, 2 and 7 in use, the next is 8.
        for (auto c : slide->xml.select_nodes("//p:cNvPr"))
            slide->next_id = std::max(slide->next_id, c.node().attribute("id").as_uint() + 1);
        slides_.push_back(std::move(slide));
    }
    // The first master's layouts, in its order.
    auto master_id = root.child("p:sldMasterIdLst").child("p:sldMasterId");
    if (const Relationship* rel = presentation_rels_.find(master_id.attribute("r:id").as_string())) {
        const std::string master = resolve_target(presentation_part_, rel->target);
        pugi::xml_document mdoc;
        if (load_xml(mdoc, package_.part(master), master)) {
            Relationships mrels = package_.relationships(master);
            // The position in this list is the layout_index that add_slide takes, so skipping a
            // layout without a relationship shifts the ones after it.
            for (auto l : mdoc.document_element().child("p:sldLayoutIdLst").children("p:sldLayoutId"))
                if (const Relationship* lr = mrels.find(l.attribute("r:id").as_string()))
                    layouts_.push_back(resolve_target(master, lr->target));
        }
    }
    return {};
}

// Writes the live documents out without consuming them, so the deck can be edited further and
// saved again. Slides made by add_slide get their content in the package here.
Result<std::string> Pptx::save() {
    package_.set(presentation_part_, xml_text(presentation_));
    package_.set_relationships(presentation_part_, presentation_rels_);
    for (const auto& s : slides_) {
        package_.set(s->part, xml_text(s->xml));
        package_.set_relationships(s->part, s->rels);
    }
    return package_.save();
}

pugi::xml_node Pptx::tree(std::size_t slide) const {
    // at() throws on an index out of range. The tree itself exists for every slide: load() refuses
    // a slide without one and EMPTY_SLIDE contains one.
    return slides_.at(slide)->xml.document_element().child("p:cSld").child("p:spTree");
}

// Lists the top level only, in drawing order from back to front; the shapes inside a group are not
// returned, just the group.
std::vector<pugi::xml_node> Pptx::shapes(std::size_t slide) const {
    std::vector<pugi::xml_node> out;
    for (auto c : tree(slide).children())
        if (is_shape(c)) out.push_back(c);
    return out;
}

bool Pptx::has_text_frame(const pugi::xml_node& shape) { return is(shape, "p:sp"); }

// A shape without a p:txBody, such as a picture or a table frame, gives an empty list: looking up
// children of a null node is harmless in pugixml.
std::vector<pugi::xml_node> Pptx::paragraphs(const pugi::xml_node& shape) {
    std::vector<pugi::xml_node> out;
    for (auto p : shape.child("p:txBody").children("a:p")) out.push_back(p);
    return out;
}

// Joins the same pieces that replace_text works on, so byte offsets found in this string can be
// used directly in its edits.
std::string Pptx::paragraph_text(const pugi::xml_node& paragraph) {
    std::string out;
    for (const auto& piece : text_pieces(paragraph)) out += piece_text(piece);
    return out;
}

std::vector<std::string> Pptx::paragraph_texts(const pugi::xml_node& shape) {
    std::vector<std::string> out;
    for (auto p : shape.child("p:txBody").children("a:p")) out.push_back(paragraph_text(p));
    return out;
}

std::string Pptx::frame_text(const pugi::xml_node& shape) {
    std::string out;
    bool first = true;
    for (const auto& t : paragraph_texts(shape)) {
        // A flag rather than a test for empty output, so that a leading empty paragraph still
        // counts: "" and "a" give "\na". Paragraph ends and line breaks look alike in the result.
        if (!first) out += '\n';
        out += t;
        first = false;
    }
    return out;
}

void Pptx::set_frame_text(pugi::xml_node shape, const std::string& text) {
    auto body = shape.child("p:txBody");
    if (!body) {
        // The schema wants the body properties and list style before the paragraphs that
        // fill_text_body appends.
        body = shape.append_child("p:txBody");
        body.append_child("a:bodyPr");
        body.append_child("a:lstStyle");
    }
    fill_text_body(body, text);
}

// Replaces spans that may cross runs while each run keeps its formatting. With runs "ab{{n" and
// "}}c", replacing [2, 7) by "Z" leaves "abZ" and "c".
void Pptx::replace_text(pugi::xml_node paragraph, const std::vector<TextEdit>& edits) {
    if (edits.empty()) return;
    const auto pieces = text_pieces(paragraph);
    std::vector<std::string> texts;
    texts.reserve(pieces.size());
    for (const auto& p : pieces) texts.push_back(piece_text(p));
    // The indexes refer to the pieces collected above. Nodes that set_run_text adds are not in
    // that list, and the handles of the other pieces stay valid.
    for (auto& [index, text] : edited_runs(texts, edits)) {
        pugi::xml_node piece = pieces[index];
        if (!is(piece, "a:br")) {
            set_run_text(paragraph, piece, text);
            continue;
        }
        // A line break inside a placeholder's spaces goes with it; one where a value begins
        // becomes a run of the break's properties.
        if (!text.empty()) {
            // The new run is placed before the break, which is still needed as an anchor and for
            // its properties; it is removed only afterwards.
            auto run = paragraph.insert_child_before("a:r", piece);
            if (auto pr = piece.child("a:rPr")) run.append_copy(pr);
            set_run_text(paragraph, run, text);
        }
        paragraph.remove_child(piece);
    }
}

// The transform sits in a different place for frames, groups and other shapes. A placeholder may
// have none and inherit its position from the layout, which gives nullopt rather than a zero
// rectangle.
std::optional<Rect> Pptx::position(const pugi::xml_node& shape) {
    pugi::xml_node xfrm = is(shape, "p:graphicFrame") ? shape.child("p:xfrm")
                          : is(shape, "p:grpSp")      ? shape.child("p:grpSpPr").child("a:xfrm")
                                                      : shape.child("p:spPr").child("a:xfrm");
    auto off = xfrm.child("a:off");
    auto ext = xfrm.child("a:ext");
    if (!off || !ext) return std::nullopt;
    return Rect{off.attribute("x").as_llong(), off.attribute("y").as_llong(), ext.attribute("cx").as_llong(),
                ext.attribute("cy").as_llong()};
}

// Charts and other objects use graphic frames too, so the element name alone does not prove a
// table.
bool Pptx::has_table(const pugi::xml_node& shape) {
    return is(shape, "p:graphicFrame") && shape.child("a:graphic").child("a:graphicData").child("a:tbl");
}

// Returns one text per a:tc, with paragraphs joined by line feeds. Cells covered by a merge have
// their own a:tc as well, so column positions match those of set_cell_text.
std::vector<std::vector<std::string>> Pptx::table_cells(const pugi::xml_node& shape) {
    std::vector<std::vector<std::string>> out;
    auto tbl = shape.child("a:graphic").child("a:graphicData").child("a:tbl");
    for (auto tr : tbl.children("a:tr")) {
        std::vector<std::string> row;
        for (auto tc : tr.children("a:tc")) {
            std::string text;
            bool first = true;
            for (auto p : tc.child("a:txBody").children("a:p")) {
                if (!first) text += '\n';
                text += paragraph_text(p);
                first = false;
            }
            row.push_back(std::move(text));
        }
        out.push_back(std::move(row));
    }
    return out;
}

std::size_t Pptx::add_slide(std::size_t layout_index) {
    auto slide = std::make_unique<Slide>();
    slide->part = package_.free_name("ppt/slides/slide", ".xml");
    slide->xml.load_string(EMPTY_SLIDE);
    // An index past the end is not an error: the slide is then added without a layout
    // relationship.
    if (layout_index < layouts_.size())
        slide->rels.add(reltype::SLIDE_LAYOUT, relative_target(slide->part, layouts_[layout_index]));
    package_.set(slide->part, "");  // reserves the name
    package_.set_override_type(slide->part, SLIDE_TYPE);
    const std::string rid = presentation_rels_.add(reltype::SLIDE, relative_target(presentation_part_, slide->part));
    auto root = presentation_.document_element();
    auto list = root.child("p:sldIdLst");
    if (!list) {
        auto masters = root.child("p:sldMasterIdLst");
        auto notes = root.child("p:notesMasterIdLst");
        auto handout = root.child("p:handoutMasterIdLst");
        // The schema fixes the order masters, notes masters, handout masters, slides; the list
        // therefore goes after the last of these present, or first when there is none.
        auto after = handout ? handout : notes ? notes : masters;
        list = after ? root.insert_child_after("p:sldIdLst", after) : root.prepend_child("p:sldIdLst");
    }
    auto entry = list.append_child("p:sldId");
    entry.append_attribute("id") = next_slide_id_++;
    // Ties the entry to the relationship added above; load() follows the same id to find the
    // slide's part.
    entry.append_attribute("r:id") = rid.c_str();
    slides_.push_back(std::move(slide));
    return slides_.size() - 1;
}

// The box comes with one empty paragraph. Fill it through first_paragraph; starting with
// add_paragraph leaves a blank line on top.
pugi::xml_node Pptx::add_textbox(std::size_t slide, const Rect& at, bool word_wrap) {
    const unsigned id = take_id(slide);
    auto sp = tree(slide).append_child("p:sp");
    auto nv = sp.append_child("p:nvSpPr");
    append_cnvpr(nv, id, "Zone de texte " + std::to_string(id));
    nv.append_child("p:cNvSpPr").append_attribute("txBox") = 1;
    nv.append_child("p:nvPr");
    auto pr = sp.append_child("p:spPr");
    append_xfrm(pr, "a:xfrm", at);
    auto geom = pr.append_child("a:prstGeom");
    geom.append_attribute("prst") = "rect";
    geom.append_child("a:avLst");
    pr.append_child("a:noFill");
    auto body = sp.append_child("p:txBody");
    auto bpr = body.append_child("a:bodyPr");
    bpr.append_attribute("wrap") = word_wrap ? "square" : "none";
    bpr.append_attribute("rtlCol") = 0;
    body.append_child("a:lstStyle");
    body.append_child("a:p");
    return sp;
}

pugi::xml_node Pptx::add_title(std::size_t slide, const Rect& at) {
    const unsigned id = take_id(slide);
    auto sp = tree(slide).append_child("p:sp");
    auto nv = sp.append_child("p:nvSpPr");
    append_cnvpr(nv, id, "Titre " + std::to_string(id));
    nv.append_child("p:cNvSpPr").append_child("a:spLocks").append_attribute("noGrp") = 1;
    // The placeholder type makes PowerPoint treat the shape as the slide's title, and lets it take
    // its formatting from the layout; hence no geometry or fill is written below.
    nv.append_child("p:nvPr").append_child("p:ph").append_attribute("type") = "title";
    auto pr = sp.append_child("p:spPr");
    append_xfrm(pr, "a:xfrm", at);
    auto body = sp.append_child("p:txBody");
    auto bpr = body.append_child("a:bodyPr");
    bpr.append_attribute("wrap") = "square";
    bpr.append_attribute("anchor") = "t";
    body.append_child("a:lstStyle");
    body.append_child("a:p");
    return sp;
}

pugi::xml_node Pptx::first_paragraph(pugi::xml_node shape) {
    auto body = shape.child("p:txBody");
    auto p = body.child("a:p");
    // Creates the paragraph if the body has none, so a caller gets a usable node for any shape
    // with a text body.
    return p ? p : body.append_child("a:p");
}

pugi::xml_node Pptx::add_paragraph(pugi::xml_node shape) { return shape.child("p:txBody").append_child("a:p"); }

void Pptx::add_run(pugi::xml_node paragraph, const std::string& text, const TextFormat& format) {
    // Runs go before the paragraph's closing properties.
    auto end = paragraph.child("a:endParaRPr");
    auto run = end ? paragraph.insert_child_before("a:r", end) : paragraph.append_child("a:r");
    auto pr = run.append_child("a:rPr");
    pr.append_attribute("lang") = "fr-FR";
    // Sizes are in hundredths of a point: 12 pt is written as 1200. A size of 0 writes nothing,
    // and the run inherits its size.
    if (format.size_pt > 0) pr.append_attribute("sz") = format.size_pt * 100;
    if (format.bold) pr.append_attribute("b") = 1;
    if (format.italic) pr.append_attribute("i") = 1;
    pr.append_attribute("dirty") = 0;
    if (!format.font.empty()) pr.append_child("a:latin").append_attribute("typeface") = format.font.c_str();
    // Must come after the properties are complete, because a text with line breaks copies them to
    // each further run.
    set_run_text(paragraph, run, text);
}

pugi::xml_node Pptx::add_table(std::size_t slide, const Rect& at, std::size_t rows, std::size_t columns,
                               long long row_height) {
    const unsigned id = take_id(slide);
    auto frame = tree(slide).append_child("p:graphicFrame");
    auto nv = frame.append_child("p:nvGraphicFramePr");
    append_cnvpr(nv, id, "Tableau " + std::to_string(id));
    nv.append_child("p:cNvGraphicFramePr").append_child("a:graphicFrameLocks").append_attribute("noGrp") = 1;
    nv.append_child("p:nvPr");
    // The frame's height is the sum of the rows and at.cy is ignored: 4 rows of 370000 give
    // 1480000.
    append_xfrm(frame, "p:xfrm", Rect{at.x, at.y, at.cx, row_height * static_cast<long long>(rows)});
    auto data = frame.append_child("a:graphic").append_child("a:graphicData");
    data.append_attribute("uri") = ns::TABLE_URI;
    auto tbl = data.append_child("a:tbl");
    auto tpr = tbl.append_child("a:tblPr");
    tpr.append_attribute("firstRow") = 1;
    tpr.append_attribute("bandRow") = 1;
    tpr.append_child("a:tableStyleId").text().set(TABLE_STYLE_ID);
    auto grid = tbl.append_child("a:tblGrid");
    // Integer division drops the remainder, so the columns may fall a few units short of the
    // frame: a width of 1000 over 3 columns gives 333 each, 999 in all. With no columns, the test
    // avoids a division by zero.
    const long long col = columns ? at.cx / static_cast<long long>(columns) : at.cx;
    for (std::size_t c = 0; c < columns; ++c) grid.append_child("a:gridCol").append_attribute("w") = col;
    for (std::size_t r = 0; r < rows; ++r) {
        auto tr = tbl.append_child("a:tr");
        tr.append_attribute("h") = row_height;
        for (std::size_t c = 0; c < columns; ++c) {
            auto tc = tr.append_child("a:tc");
            auto body = tc.append_child("a:txBody");
            body.append_child("a:bodyPr");
            body.append_child("a:lstStyle");
            // Each cell needs at least one paragraph, even when empty; fill_text_body later
            // replaces it.
            body.append_child("a:p");
            tc.append_child("a:tcPr");
        }
    }
    return frame;
}

// A row or column outside the table changes nothing. Each call walks from the first row, so
// set_cell_texts is the better choice for filling a whole table.
void Pptx::set_cell_text(pugi::xml_node table_shape, std::size_t row, std::size_t column, const std::string& text) {
    auto tbl = table_shape.child("a:graphic").child("a:graphicData").child("a:tbl");
    std::size_t r = 0;
    for (auto tr : tbl.children("a:tr")) {
        if (r++ != row) continue;
        std::size_t c = 0;
        for (auto tc : tr.children("a:tc")) {
            if (c++ != column) continue;
            fill_text_body(tc.child("a:txBody"), text);
            return;
        }
    }
}

void Pptx::set_cell_texts(pugi::xml_node table_shape, const std::vector<std::vector<std::string>>& rows) {
    auto tbl = table_shape.child("a:graphic").child("a:graphicData").child("a:tbl");
    auto row = rows.begin();
    // Walks table and texts side by side in one pass and stops at the shorter of the two: surplus
    // texts are dropped, and cells without a text keep their content.
    for (auto tr = tbl.child("a:tr"); tr && row != rows.end(); tr = tr.next_sibling("a:tr"), ++row) {
        auto text = row->begin();
        for (auto tc = tr.child("a:tc"); tc && text != row->end(); tc = tc.next_sibling("a:tc"), ++text)
            fill_text_body(tc.child("a:txBody"), *text);
    }
}

Status Pptx::add_picture(std::size_t slide, const Picture& picture, long long x, long long y, long long width) {
    if (picture.width_px <= 0 || picture.height_px <= 0) return fail(ErrorKind::invalid_input, "image sans dimensions");
    // Looked up before the package is touched, so a bad index throws without leaving an unused
    // picture behind.
    Slide& s = *slides_.at(slide);
    // Keeps the aspect ratio. Multiplying first avoids losing it to integer division: a 1600 by
    // 900 picture at width 9144000 gets height 5143500, where 900 / 1600 alone would be 0.
    const long long height = width * picture.height_px / picture.width_px;
    const std::string media = package_.free_name("ppt/media/image", "." + picture.extension);
    package_.set(media, picture.bytes);
    package_.set_default_type(picture.extension, picture.content_type());
    // The relationship belongs to the slide and not to the presentation, so its target is relative
    // to the slide's part, as in "../media/image1.png". Each call stores its own copy of the
    // bytes, even for the same picture.
    const std::string rid = s.rels.add(reltype::IMAGE, relative_target(s.part, media));
    const unsigned id = take_id(slide);
    auto pic = tree(slide).append_child("p:pic");
    auto nv = pic.append_child("p:nvPicPr");
    append_cnvpr(nv, id, "Image " + std::to_string(id));
    nv.append_child("p:cNvPicPr").append_child("a:picLocks").append_attribute("noChangeAspect") = 1;
    nv.append_child("p:nvPr");
    auto fill = pic.append_child("p:blipFill");
    fill.append_child("a:blip").append_attribute("r:embed") = rid.c_str();
    fill.append_child("a:stretch").append_child("a:fillRect");
    auto pr = pic.append_child("p:spPr");
    append_xfrm(pr, "a:xfrm", Rect{x, y, width, height});
    auto geom = pr.append_child("a:prstGeom");
    geom.append_attribute("prst") = "rect";
    geom.append_child("a:avLst");
    return {};
}

}  // namespace orbelo::documents::ooxml
