#pragma once
// Open Packaging Conventions on libzip and pugixml: a package is a set of named parts in a zip
// archive, with [Content_Types].xml naming each part's type and _rels/*.rels files holding the
// relationships between parts.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "base/error.hpp"

namespace orbelo::documents::ooxml {

// Namespaces and relationship types used by the documents.
namespace ns {
inline constexpr const char* CONTENT_TYPES = "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr const char* RELATIONSHIPS = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr const char* R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char* A = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr const char* P = "http://schemas.openxmlformats.org/presentationml/2006/main";
inline constexpr const char* PIC = "http://schemas.openxmlformats.org/drawingml/2006/picture";
inline constexpr const char* WP = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
inline constexpr const char* TABLE_URI = "http://schemas.openxmlformats.org/drawingml/2006/table";
}  // namespace ns

namespace reltype {
inline constexpr const char* OFFICE_DOCUMENT =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
inline constexpr const char* IMAGE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";
inline constexpr const char* STYLES = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
inline constexpr const char* NUMBERING =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering";
inline constexpr const char* HEADER = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/header";
inline constexpr const char* FOOTER = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/footer";
inline constexpr const char* SLIDE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";
inline constexpr const char* SLIDE_LAYOUT =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout";
inline constexpr const char* SLIDE_MASTER =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideMaster";
}  // namespace reltype

// What an archive may unpack to (an uploaded file is outside input), checked on the sizes its
// directory declares before anything is unpacked, then on the bytes as they come.
struct UnpackLimits {
    std::size_t parts = 5000;
    std::size_t bytes = 32u * 1024 * 1024;  // every part, pictures included
    // The XML parts together: what is parsed, then held again as the text of the document
    // (filled, saved, read back for a preview).
    std::size_t xml_bytes = 12u * 1024 * 1024;
    // Tags ("<") in the XML parts together: a parsed document costs some 64 bytes a node
    // whatever its bytes, and "<a/>" is 4 bytes a node.
    std::size_t xml_tags = 300000;
    // Office files deflate their XML some 5 to 20 times; a part, or an archive, that unpacks
    // this many times its packed size or more is a bomb, once it is big enough to matter.
    std::uint64_t ratio = 100;
};
// For uploaded files and the templates made of them: a document of several hundred pages.
inline constexpr UnpackLimits UPLOAD_LIMITS{};
// For a file this program wrote from input it had bounded (a filled template read back).
// Its ratio is not checked: filled with repeated values, it may deflate a thousand times.
inline constexpr UnpackLimits OWN_FILE_LIMITS{5000, 256u * 1024 * 1024, 256u * 1024 * 1024,
                                              static_cast<std::size_t>(-1), static_cast<std::uint64_t>(-1)};
// Below this size a part or an archive is not checked for its ratio.
inline constexpr std::size_t RATIO_FREE_BYTES = 1024 * 1024;

// A picture ready for a document: PNG, JPEG or GIF bytes with their pixel size.
struct Picture {
    std::string bytes;
    std::string extension;  // "png", "jpeg" or "gif"
    int width_px = 0;
    int height_px = 0;
    std::string content_type() const { return "image/" + extension; }
};

inline constexpr long long EMU_PER_INCH = 914400;

struct Relationship {
    std::string id;
    std::string type;
    std::string target;
    bool external = false;
};

// One part's relationships (the content of its .rels part).
class Relationships {
public:
    static Relationships parse(std::string_view xml);
    std::string serialize() const;

    const std::vector<Relationship>& all() const { return rels_; }
    const Relationship* find(const std::string& id) const;
    // Adds an internal relationship and returns its new id ("rId<n>").
    std::string add(const std::string& type, const std::string& target);

private:
    std::vector<Relationship> rels_;
    std::unordered_map<std::string, std::size_t> index_;  // id -> position in rels_
    int next_ = 1;                                        // no "rId<n>" below it is free
};

class Package {
public:
    // Reads an archive; errors (parse): not a zip, no [Content_Types].xml, over the limits.
    static Result<Package> open(std::string_view bytes, const UnpackLimits& limits = UPLOAD_LIMITS);
    // The archive, [Content_Types].xml first; images are stored, XML deflated.
    Result<std::string> save() const;

    bool has(const std::string& name) const { return parts_.count(name) > 0; }
    // The part's bytes, or nullptr. [Content_Types].xml is only kept up to date by save().
    const std::string* part(const std::string& name) const;
    void set(const std::string& name, std::string data);
    // The part's bytes moved out, the part left empty until set again: for a part parsed in
    // place (load_xml_in_place) and written anew by every save, so that its bytes are held once.
    std::unique_ptr<std::string> take(const std::string& name);
    std::vector<std::string> names() const;

    // Content types: a Default for an extension, an Override for one part.
    void set_default_type(const std::string& extension, const std::string& content_type);
    void set_override_type(const std::string& part_name, const std::string& content_type);
    // The part of the main document (the officeDocument relationship of the package).
    std::string main_part() const;

    // The relationships of a part (empty when it has none).
    Relationships relationships(const std::string& part_name) const;
    void set_relationships(const std::string& part_name, const Relationships& rels);

    // A free part name "<prefix><n><suffix>" (n from 1).
    std::string free_name(const std::string& prefix, const std::string& suffix) const;

private:
    // [Content_Types].xml, parsed once when a type is first set and written back by save():
    // adding a part costs the same however many the package has.
    struct ContentTypes {
        pugi::xml_document doc;
        std::unordered_map<std::string, pugi::xml_node> overrides;  // by part name, "/" first
        std::unordered_map<std::string, bool> defaults;             // lower-case extensions
    };
    ContentTypes* content_types();

    std::map<std::string, std::string> parts_;
    std::vector<std::string> order_;  // archive order, kept when saving
    std::unique_ptr<ContentTypes> types_;
    // The next number free_name tries for a prefix and suffix (parts are never taken away).
    mutable std::map<std::string, int> next_free_;
};

// "word/_rels/document.xml.rels" for "word/document.xml".
std::string rels_name(const std::string& part_name);
// The part a relationship target names, relative to its source part ("word/media/a.png").
std::string resolve_target(const std::string& source_part, const std::string& target);
// The target that names `part_name` from `source_part` ("media/a.png", "../media/a.png").
std::string relative_target(const std::string& source_part, const std::string& part_name);

// A span [begin, end) of a paragraph's text (byte offsets into the text its runs give, in
// order) and its new text.
struct TextEdit {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
};
// The runs that spans replaced where they are change, each with its new text: an edit's text
// goes into the run in which its span begins, and the runs its span covers lose the covered
// text; the other runs keep theirs. `runs` are the texts of a paragraph's runs, in order; the
// edits are in order and do not overlap.
std::vector<std::pair<std::size_t, std::string>> edited_runs(const std::vector<std::string>& runs,
                                                             const std::vector<TextEdit>& edits);

// XML text of a document: declaration, UTF-8, no indentation, only characters XML 1.0 allows
// (see xml_chars_only): every part this code writes opens in any reader.
std::string xml_text(const pugi::xml_document& doc);
// Serialised XML with only what XML 1.0 allows: references to characters it forbids (the C0
// controls but tab, line feed and carriage return; U+FFFE, U+FFFF) and such characters written
// as they are dropped, bytes that are no UTF-8 replaced by U+FFFD.
std::string xml_chars_only(std::string text);
// Parses a part; errors (parse) carry the part name.
Status load_xml(pugi::xml_document& doc, const std::string* data, const std::string& part_name);
// Parses a part inside its own bytes, which must outlive the document and are changed by it.
Status load_xml_in_place(pugi::xml_document& doc, std::string* data, const std::string& part_name);

// Local name of a node ("p" for "w:p").
std::string_view local_name(const pugi::xml_node& node);

}  // namespace orbelo::documents::ooxml
