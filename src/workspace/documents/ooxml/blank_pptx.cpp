// The default blank presentation of the exports: 4:3 (10 x 7.5 inches), one theme, one master
// and seven layouts (title, title and content, section header, two contents, comparison, title
// only, blank), built here from their placeholder geometry.
#include <string>
#include <vector>

#include "workspace/documents/ooxml/pptx.hpp"

namespace orbelo::documents::ooxml {

namespace {

// The trailing newline is part of the constant, and the parts built here put it before their root
// element, because an XML declaration is only valid at the very start of a part.
constexpr const char* XML_HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
// The leading space lets these declarations be glued straight after an element name, as in
// p:sldMaster followed by NS_APR. The r prefix must be among them because the master and the
// presentation point to other parts through r:id.
constexpr const char* NS_APR =
    " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
    " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
    " xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";

constexpr long long IN = EMU_PER_INCH;
constexpr long long SLIDE_W = 10 * IN;
// The product comes before the division so that integer arithmetic keeps the half inch: 15 * IN /
// 2 is 7.5 inches, while 15 / 2 * IN would be 7. The fractions of an inch below are written the
// same way.
constexpr long long SLIDE_H = 15 * IN / 2;

// One placeholder of the master or of a layout. The tables below fill it by position, so a new
// field belongs at the end with a default, as size has; inserted earlier, it would shift the
// values of the existing entries.
struct Ph {
    const char* type;  // "title", "ctrTitle", "subTitle", "body", "dt", "ftr", "sldNum"
    // With -1 the idx attribute is left out altogether, which is how the titles are written. The
    // others carry a number that differs within their layout, so that two bodies of one slide can
    // be told apart.
    int idx;           // -1: none
    const char* name;
    const char* prompt;
    Rect at;                     // cx 0: inherited from the master
    const char* size = nullptr;  // "half", "quarter"
};

// The type goes into the type attribute of the layout part and the name into its cSld element. An
// empty placeholder list is valid and gives a layout with only the root group.
struct Layout {
    const char* type;
    const char* name;
    std::vector<Ph> placeholders;
};

const Rect TITLE_AREA{IN / 2, 3 * IN / 10, 9 * IN, 5 * IN / 4};
const Rect BODY_AREA{IN / 2, 7 * IN / 4, 9 * IN, 5 * IN};

std::string xfrm(const Rect& r) {
    return "<a:xfrm><a:off x=\"" + std::to_string(r.x) + "\" y=\"" + std::to_string(r.y) + "\"/><a:ext cx=\"" +
           std::to_string(r.cx) + "\" cy=\"" + std::to_string(r.cy) + "\"/></a:xfrm>";
}

// Writes one shape. The name and the prompt go in without escaping, so they must already be valid
// XML text: an ampersand, a quote or an angle bracket in the tables would break the part.
std::string placeholder_shape(const Ph& ph, unsigned id, bool master) {
    std::string ph_tag = "<p:ph";
    // A layout leaves the type out for a body, and the format then takes the default, obj, which
    // accepts text, pictures, tables or charts. So "Contenu 2" is written with idx 1 alone, while
    // the body of the master keeps its type next to its idx.
    if (std::string(ph.type) != "body" || master) ph_tag += std::string(" type=\"") + ph.type + "\"";
    if (ph.size) ph_tag += std::string(" sz=\"") + ph.size + "\"";
    if (ph.idx >= 0) ph_tag += " idx=\"" + std::to_string(ph.idx) + "\"";
    ph_tag += "/>";
    std::string sp = "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"" + ph.name +
                     "\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr><p:nvPr>" + ph_tag + "</p:nvPr></p:nvSpPr>";
    // An empty spPr makes the placeholder take the position of its counterpart on the master. The
    // test looks at cx alone, so a box given here needs a width other than zero.
    sp += ph.at.cx ? "<p:spPr>" + xfrm(ph.at) + "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr>"
                   : std::string("<p:spPr/>");
    sp += "<p:txBody><a:bodyPr";
    // Only the master sets the vertical centring of the title; the titles of the layouts inherit
    // it.
    if (master && std::string(ph.type) == "title") sp += " anchor=\"ctr\"";
    sp += "/><a:lstStyle/><a:p><a:r><a:rPr lang=\"fr-FR\"/><a:t>";
    sp += ph.prompt;
    sp += "</a:t></a:r></a:p></p:txBody></p:sp>";
    return sp;
}

// Wraps the placeholders in the root group that each slide-like part must have. Its zero offsets
// and extents mean that the shapes inside are neither moved nor scaled.
std::string tree(const std::vector<Ph>& placeholders, bool master) {
    std::string out =
        "<p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
        "<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" y=\"0\"/>"
        "<a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr>";
    // Id 1 belongs to the root group, and ids must not repeat within a part, so the shapes count
    // from 2: the five placeholders of the comparison layout get 2 to 6.
    unsigned id = 2;
    for (const auto& ph : placeholders) out += placeholder_shape(ph, id++, master);
    return out + "</p:spTree>";
}

const char* const TITLE_PROMPT = "Cliquez pour modifier le style du titre";
const char* const TEXT_PROMPT = "Cliquez pour modifier les styles du texte";

// The order here is a contract: the first entry becomes slideLayout1.xml and rId1 of the master,
// and so on. The count of seven is repeated in the loops of master_xml() and content_types(), so
// adding or removing an entry means changing both.
std::vector<Layout> layouts() {
    const long long half_w = 44 * IN / 10;
    // The columns are 4.4 inches wide with a gap of 0.2: the left one runs from 0.5 to 4.9 and the
    // right one from 5.1 to 9.5, which is also the right edge of BODY_AREA.
    const long long right_x = IN / 2 + half_w + IN / 5;
    // Boxes are given only where a layout departs from the master. In the section header the text
    // sits above the title, from 3.2 to 4.8 inches, and the title follows from 4.8 to 6.3. In the
    // comparison the column headings end at 2.35 and the contents start at 2.4.
    return {
        {"title",
         "Diapositive de titre",
         {{"ctrTitle", -1, "Titre 1", TITLE_PROMPT, {3 * IN / 4, 23 * IN / 10, 17 * IN / 2, 8 * IN / 5}},
          {"subTitle",
           1,
           "Sous-titre 2",
           "Cliquez pour modifier le style des sous-titres",
           {3 * IN / 2, 43 * IN / 10, 7 * IN, 17 * IN / 10}}}},
        {"obj",
         "Titre et contenu",
         {{"title", -1, "Titre 1", TITLE_PROMPT, {}}, {"body", 1, "Contenu 2", TEXT_PROMPT, {}}}},
        {"secHead",
         "En-tête de section",
         {{"title", -1, "Titre 1", TITLE_PROMPT, {4 * IN / 5, 24 * IN / 5, 17 * IN / 2, 3 * IN / 2}},
          {"body", 1, "Texte 2", TEXT_PROMPT, {4 * IN / 5, 32 * IN / 10, 17 * IN / 2, 8 * IN / 5}}}},
        {"twoObj",
         "Deux contenus",
         {{"title", -1, "Titre 1", TITLE_PROMPT, {}},
          {"body", 1, "Contenu 2", TEXT_PROMPT, {IN / 2, 7 * IN / 4, half_w, 5 * IN}, "half"},
          {"body", 2, "Contenu 3", TEXT_PROMPT, {right_x, 7 * IN / 4, half_w, 5 * IN}, "half"}}},
        {"twoTxTwoObj",
         "Comparaison",
         {{"title", -1, "Titre 1", TITLE_PROMPT, {}},
          {"body", 1, "Texte 2", TEXT_PROMPT, {IN / 2, 33 * IN / 20, half_w, 7 * IN / 10}},
          {"body", 2, "Contenu 3", TEXT_PROMPT, {IN / 2, 12 * IN / 5, half_w, 43 * IN / 10}, "half"},
          {"body", 3, "Texte 4", TEXT_PROMPT, {right_x, 33 * IN / 20, half_w, 7 * IN / 10}},
          {"body", 4, "Contenu 5", TEXT_PROMPT, {right_x, 12 * IN / 5, half_w, 43 * IN / 10}, "half"}}},
        {"titleOnly", "Titre seul", {{"title", -1, "Titre 1", TITLE_PROMPT, {}}}},
        {"blank", "Vide", {}},
    };
}

// Builds the style of one text level, counted from 1. The indent is where the text starts, and the
// bullet hangs a quarter inch to its left, so a bulleted level needs at least IN / 4: level 2 has
// its text at 0.625 inch and its bullet at 0.375.
std::string level_style(int level, int size_pt, bool bullet, long long indent) {
    std::string l = std::to_string(level);
    std::string out = "<a:lvl" + l + "pPr marL=\"" + std::to_string(indent) + "\" indent=\"-" +
                      std::to_string(bullet ? IN / 4 : 0) +
                      "\" algn=\"l\" rtl=\"0\" eaLnBrk=\"1\" latinLnBrk=\"0\" hangingPunct=\"1\">";
    // Percentages are in thousandths, so 20000 is 20 % of the line. The spacing, the bullet and
    // the run properties must follow each other in this order, which the schema fixes.
    out += "<a:spcBef><a:spcPct val=\"20000\"/></a:spcBef>";
    out += bullet ? "<a:buFont typeface=\"Arial\"/><a:buChar char=\"&#8226;\"/>" : "<a:buNone/>";
    // Font sizes are in hundredths of a point: 24 becomes 2400. The +mn names refer to the minor
    // fonts of the theme, so changing the font there changes the text everywhere.
    out += "<a:defRPr sz=\"" + std::to_string(size_pt * 100) +
           "\" kern=\"1200\"><a:solidFill><a:schemeClr val=\"tx1\"/></a:solidFill><a:latin typeface=\"+mn-lt\"/>"
           "<a:ea typeface=\"+mn-ea\"/><a:cs typeface=\"+mn-cs\"/></a:defRPr></a:lvl" +
           l + "pPr>";
    return out;
}

// Builds the slide master. Its children must come in the order used here: the shapes, the colour
// map, the list of layouts, then the text styles.
std::string master_xml() {
    std::vector<Ph> phs = {{"title", -1, "Titre 1", TITLE_PROMPT, TITLE_AREA},
                           {"body", 1, "Texte 2", TEXT_PROMPT, BODY_AREA}};
    std::string x = std::string(XML_HEAD) + "<p:sldMaster" + NS_APR +
                    "><p:cSld><p:bg><p:bgRef idx=\"1001\">"
                    "<a:schemeClr val=\"bg1\"/></p:bgRef></p:bg>" +
                    tree(phs, true) + "</p:cSld>";
    // Ties the colour names used by shapes to those of the theme: tx1 becomes dk1 and bg1 becomes
    // lt1. The titles, drawn in tx2, therefore take the dk2 colour of theme_xml().
    x += "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" "
         "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
         "folHlink=\"folHlink\"/>";
    x += "<p:sldLayoutIdLst>";
    // Layout ids share one range with the master id, 2147483648 in the presentation part, so they
    // start one above it and end at 2147483655. They exceed a 32-bit int, hence the long long. The
    // rId numbers hold only because the relationships of the master list the layouts first.
    for (int i = 0; i < 7; ++i)
        x += "<p:sldLayoutId id=\"" + std::to_string(2147483649LL + i) + "\" r:id=\"rId" + std::to_string(i + 1) +
             "\"/>";
    x += "</p:sldLayoutIdLst><p:txStyles><p:titleStyle><a:lvl1pPr algn=\"l\" rtl=\"0\" eaLnBrk=\"1\" "
         "latinLnBrk=\"0\" hangingPunct=\"1\"><a:spcBef><a:spcPct val=\"0\"/></a:spcBef><a:buNone/><a:defRPr "
         "sz=\"3600\" b=\"1\" kern=\"1200\"><a:solidFill><a:schemeClr val=\"tx2\"/></a:solidFill><a:latin "
         "typeface=\"+mj-lt\"/><a:ea typeface=\"+mj-ea\"/><a:cs typeface=\"+mj-cs\"/></a:defRPr></a:lvl1pPr>"
         "</p:titleStyle><p:bodyStyle>";
    x += level_style(1, 24, true, IN / 4) + level_style(2, 20, true, 5 * IN / 8) + level_style(3, 18, true, IN);
    x += "</p:bodyStyle><p:otherStyle><a:defPPr><a:defRPr lang=\"fr-FR\"/></a:defPPr>" + level_style(1, 18, false, 0) +
         "</p:otherStyle></p:txStyles></p:sldMaster>";
    return x;
}

// The layout takes its colours through the map of the master, and preserve keeps it in the file
// even when no slide uses it.
std::string layout_xml(const Layout& l) {
    return std::string(XML_HEAD) + "<p:sldLayout" + NS_APR + " type=\"" + l.type + "\" preserve=\"1\"><p:cSld name=\"" +
           l.name + "\">" + tree(l.placeholders, false) +
           "</p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>";
}

// Numbers the relationships by position, from rId1. Parts that quote an rId depend on the order of
// the entries, so new ones go at the end.
std::string rels(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string x = std::string(XML_HEAD) +
                    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    int n = 1;
    for (const auto& [type, target] : entries)
        x += "<Relationship Id=\"rId" + std::to_string(n++) + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>";
    return x + "</Relationships>";
}

// Given phClr, the fill takes the colour of whichever shape refers to the style; any other name is
// a fixed scheme colour.
std::string solid(const char* scheme) {
    return std::string("<a:solidFill><a:schemeClr val=\"") + scheme + "\"/></a:solidFill>";
}

std::string theme_xml() {
    std::string x =
        std::string(XML_HEAD) +
        "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" name=\"Orbelo\">"
        "<a:themeElements><a:clrScheme name=\"Orbelo\">"
        "<a:dk1><a:srgbClr val=\"1F2937\"/></a:dk1><a:lt1><a:srgbClr val=\"FFFFFF\"/></a:lt1>"
        "<a:dk2><a:srgbClr val=\"1E3A5F\"/></a:dk2><a:lt2><a:srgbClr val=\"F3F4F6\"/></a:lt2>"
        "<a:accent1><a:srgbClr val=\"F97316\"/></a:accent1><a:accent2><a:srgbClr val=\"2563EB\"/></a:accent2>"
        "<a:accent3><a:srgbClr val=\"059669\"/></a:accent3><a:accent4><a:srgbClr val=\"7C3AED\"/></a:accent4>"
        "<a:accent5><a:srgbClr val=\"DC2626\"/></a:accent5><a:accent6><a:srgbClr val=\"0891B2\"/></a:accent6>"
        "<a:hlink><a:srgbClr val=\"2563EB\"/></a:hlink><a:folHlink><a:srgbClr val=\"7C3AED\"/></a:folHlink>"
        "</a:clrScheme><a:fontScheme name=\"Orbelo\">"
        "<a:majorFont><a:latin typeface=\"Calibri\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:majorFont>"
        "<a:minorFont><a:latin typeface=\"Calibri\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:minorFont>"
        "</a:fontScheme><a:fmtScheme name=\"Orbelo\"><a:fillStyleLst>";
    // The format scheme needs at least three entries in each of its lists, for fills, lines,
    // effects and backgrounds, so the same plain fill is repeated.
    x += solid("phClr") + solid("phClr") + solid("phClr");
    x += "</a:fillStyleLst><a:lnStyleLst>";
    // Widths are in EMU, 12700 to the point: 0.75, 1.5 and 2.25 points.
    for (int w : {9525, 19050, 28575})
        x += "<a:ln w=\"" + std::to_string(w) + "\" cap=\"flat\" cmpd=\"sng\" algn=\"ctr\">" + solid("phClr") +
             "<a:prstDash val=\"solid\"/></a:ln>";
    x += "</a:lnStyleLst><a:effectStyleLst>";
    for (int i = 0; i < 3; ++i) x += "<a:effectStyle><a:effectLst/></a:effectStyle>";
    // The master background refers to index 1001, which is the first entry of this list, and its
    // bg1 colour replaces phClr there: the slides are white.
    x += "</a:effectStyleLst><a:bgFillStyleLst>" + solid("phClr") + solid("phClr") + solid("phClr") +
         "</a:bgFillStyleLst></a:fmtScheme></a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/></a:theme>";
    return x;
}

std::string content_types() {
    std::string x =
        std::string(XML_HEAD) +
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
    // Part names are absolute in this file, so the slash is added here, while the package names
    // its parts without one. A part without an override would count as plain application/xml and
    // not be recognised.
    auto over = [&](const std::string& part, const std::string& type) {
        x += "<Override PartName=\"/" + part + "\" ContentType=\"" + type + "\"/>";
    };
    const std::string pml = "application/vnd.openxmlformats-officedocument.presentationml.";
    over("ppt/presentation.xml", pml + "presentation.main+xml");
    over("ppt/slideMasters/slideMaster1.xml", pml + "slideMaster+xml");
    for (int i = 1; i <= 7; ++i)
        over("ppt/slideLayouts/slideLayout" + std::to_string(i) + ".xml", pml + "slideLayout+xml");
    over("ppt/theme/theme1.xml", "application/vnd.openxmlformats-officedocument.theme+xml");
    over("ppt/presProps.xml", pml + "presProps+xml");
    over("ppt/viewProps.xml", pml + "viewProps+xml");
    over("ppt/tableStyles.xml", pml + "tableStyles+xml");
    over("docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
    over("docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml");
    return x + "</Types>";
}

}  // namespace

// Assembles the package from nothing at each call. It contains no slide: the presentation part has
// no slide list, and slides are for the caller to add.
Package blank_pptx_package() {
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    Package pkg;
    pkg.set("[Content_Types].xml", content_types());
    pkg.set("_rels/.rels",
            rels({{reltype::OFFICE_DOCUMENT, "ppt/presentation.xml"},
                  {"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
                   "docProps/core.xml"},
                  {rel + "extended-properties", "docProps/app.xml"}}));
    // The notes page swaps the two slide dimensions, which makes it portrait: 7.5 by 10 inches.
    pkg.set("ppt/presentation.xml",
            std::string(XML_HEAD) + "<p:presentation" + NS_APR +
                " saveSubsetFonts=\"1\"><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/>"
                "</p:sldMasterIdLst><p:sldSz cx=\"" +
                std::to_string(SLIDE_W) + "\" cy=\"" + std::to_string(SLIDE_H) +
                "\" type=\"screen4x3\"/><p:notesSz cx=\"" + std::to_string(SLIDE_H) + "\" cy=\"" +
                std::to_string(SLIDE_W) + "\"/></p:presentation>");
    // The master must stay first, since the presentation part names it as rId1. The other entries
    // are not quoted by id there, so their order is free.
    pkg.set("ppt/_rels/presentation.xml.rels", rels({{reltype::SLIDE_MASTER, "slideMasters/slideMaster1.xml"},
                                                     {rel + "theme", "theme/theme1.xml"},
                                                     {rel + "presProps", "presProps.xml"},
                                                     {rel + "viewProps", "viewProps.xml"},
                                                     {rel + "tableStyles", "tableStyles.xml"}}));
    pkg.set("ppt/slideMasters/slideMaster1.xml", master_xml());
    std::vector<std::pair<std::string, std::string>> master_rels;
    int n = 1;
    // One pass writes each layout, its link back to the master and the link from the master to it,
    // so the file number and the rId stay in step: the third layout is slideLayout3.xml and rId3.
    for (const auto& l : layouts()) {
        const std::string name = "slideLayout" + std::to_string(n++) + ".xml";
        pkg.set("ppt/slideLayouts/" + name, layout_xml(l));
        pkg.set("ppt/slideLayouts/_rels/" + name + ".rels",
                rels({{reltype::SLIDE_MASTER, "../slideMasters/slideMaster1.xml"}}));
        master_rels.emplace_back(reltype::SLIDE_LAYOUT, "../slideLayouts/" + name);
    }
    // Added after the layouts, the theme becomes rId8; put before them it would shift the ids that
    // master_xml() has written.
    master_rels.emplace_back(rel + "theme", "../theme/theme1.xml");
    pkg.set("ppt/slideMasters/_rels/slideMaster1.xml.rels", rels(master_rels));
    pkg.set("ppt/theme/theme1.xml", theme_xml());
    pkg.set("ppt/presProps.xml", std::string(XML_HEAD) + "<p:presentationPr" + NS_APR + "/>");
    pkg.set("ppt/viewProps.xml", std::string(XML_HEAD) + "<p:viewPr" + NS_APR +
                                     "><p:normalViewPr><p:restoredLeft sz=\"15620\"/><p:restoredTop sz=\"94660\"/>"
                                     "</p:normalViewPr><p:gridSpacing cx=\"72008\" cy=\"72008\"/></p:viewPr>");
    pkg.set("ppt/tableStyles.xml",
            std::string(XML_HEAD) +
                "<a:tblStyleLst xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                "def=\"{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}\"/>");
    // No creation or modification date is written, so the parts do not differ from one call to the
    // next.
    pkg.set(
        "docProps/core.xml",
        std::string(XML_HEAD) +
            "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:creator>Orbelo</dc:creator></"
            "cp:coreProperties>");
    pkg.set("docProps/app.xml",
            std::string(XML_HEAD) +
                "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
                "<Application>Orbelo</Application></Properties>");
    return pkg;
}

}  // namespace orbelo::documents::ooxml
