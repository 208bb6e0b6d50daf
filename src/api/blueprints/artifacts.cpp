/*
 * Serves the artifact and template routes: parsing and checking what a request carries, calling
 * the stores, and answering with JSON or a file download. A request first meets the feature flag,
 * then a parser that yields checked fields or a refusal, then a store opened on the data directory
 * for that request. Refusals keep their own text, while failed creates and updates go through
 * write_failed. Handlers share no state between requests; what links an artifact to a filled Word
 * or PowerPoint file is the artifact's id, under which the store keeps that file.
 */
#include "api/blueprints/artifacts.hpp"

#include <algorithm>

#include <utf8proc.h>

#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/multipart.hpp"
#include "api/responses.hpp"
#include "api/server.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "workspace/documents/exporters.hpp"
#include "workspace/documents/ooxml/docx.hpp"
#include "workspace/documents/ooxml/pptx.hpp"
#include "workspace/documents/stores.hpp"
#include "workspace/documents/template_fill.hpp"

namespace orbelo::api {

namespace docs = orbelo::documents;

namespace {

constexpr std::size_t MAX_TITLE = 300;
// 5 x 1024 x 1024, compared with a count of characters in content_of and with a count of bytes in
// preview_html.
constexpr std::size_t MAX_CONTENT = 5242880;
constexpr std::size_t MAX_TEMPLATE_NAME = 200;
// 10 x 1024 x 1024 bytes, applied to one template file or to one image of a fill.
constexpr std::size_t MAX_UPLOAD = 10485760;
constexpr std::size_t MAX_STEM = 60;
// Bodies: a content of 5 M characters may take 4 bytes each and JSON escapes; a fill may carry
// several images of up to 10 MB.
constexpr std::size_t MAX_ARTIFACT_BODY = 32u * 1024 * 1024;
// The extra 256 KB hold the form's boundaries, headers and name field; without them a file of
// exactly MAX_UPLOAD bytes would exceed the body cap although its own size is accepted.
constexpr std::size_t MAX_TEMPLATE_BODY = MAX_UPLOAD + 256 * 1024;
// Six images of 10 MB take 60 MB and leave 4 MB for the data and the form's own text.
constexpr std::size_t MAX_APPLY_BODY = 64u * 1024 * 1024;

constexpr const char* NOT_FOUND = "Artefact introuvable";
constexpr const char* TEMPLATE_NOT_FOUND = "Template introuvable";
constexpr const char* WRITE_FAILED = "Enregistrement impossible sur le disque";

auto logger() { return get_logger("api.artifacts"); }

// The feature flag, read at every request: off, the group answers as if it were not there.
void require_enabled(const fs::path& data_dir) {
    // Thrown, not returned, so a route needs no branch of its own: nothing after this call runs
    // while the feature is off.
    if (!docs::is_artifacts_enabled(data_dir)) throw HttpError(404, "Route introuvable");
}

Response write_failed(const Error& e) {
    // The store's message and detail are logged first because the reply below may replace them
    // with the general text.
    logger()->error("artefacts: {} ({})", e.message, e.detail);
    // A folder of the store replaced by a link is refused and said so; any other failure is
    // the disk's, whatever the store's own words for it.
    return error_reply(e.kind == ErrorKind::conflict ? e : Error(ErrorKind::io, WRITE_FAILED));
}

// Trimming comes before the tests, so a title of spaces counts as missing and spaces around a
// 300-character title do not make it too long. A value that is not text gets the same refusal as
// an empty one.
Result<std::string> title_of(const Json& value) {
    if (!value.is_string()) return refused("Titre requis");
    std::string title = trim(value.get<std::string>());
    if (title.empty()) return refused("Titre requis");
    // Counted in characters, not bytes: 300 times "é" is 600 bytes and passes.
    if (utf8_length(title) > MAX_TITLE) return refused("Titre trop long (max 300 caracteres)");
    if (auto e = check_control_characters(title, "Titre")) return refused(*e);
    return title;
}

// Null and "" mean Markdown.
Result<std::string> format_of(const Json& value) {
    // is_string is tested ahead of each get, so a number or a list reaches the refusal instead of
    // a string conversion.
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return std::string("markdown");
    if (!value.is_string() || !docs::is_artifact_format(value.get<std::string>()))
        return refused("Format invalide (html/markdown)");
    return value.get<std::string>();
}

// What null content means: no text yet for a creation, an error for an edit, where it would
// otherwise wipe what is stored.
enum class NullContent { empty, refused };

// Unlike a title, the text is returned as sent, without trimming, since its white space can carry
// meaning in Markdown.
Result<std::string> content_of(const Json& value, NullContent null) {
    if (value.is_null() && null == NullContent::empty) return std::string();
    if (!value.is_string()) return refused("content doit etre une chaine");
    std::string content = value.get<std::string>();
    if (utf8_length(content) > MAX_CONTENT) return refused("Contenu trop volumineux (max 5 Mo)");
    return content;
}

Result<std::string> export_format_of(const std::string& format) {
    if (!docs::is_export_format(format)) return refused("Format d'export invalide (pdf/docx/pptx/html)");
    return format;
}

std::string lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a byte of 0x80 or more becomes where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Python-like truth of a JSON value: null, false, 0, "" and empty containers are false.
bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

}  // namespace

Result<NewArtifact> parse_new_artifact(const Json& body) {
    NewArtifact out;
    // The fields are checked in the order title, format, content, and the first failure answers,
    // so a body with several errors reports just one.
    auto title = title_of(member(body, "title"));
    if (!title) return tl::unexpected(title.error());
    out.title = std::move(*title);
    auto format = format_of(member(body, "format"));
    if (!format) return tl::unexpected(format.error());
    out.format = std::move(*format);
    Json raw_content = member(body, "content");
    // Text of length zero and null end the same way, as an empty string, because content_of is
    // called with NullContent::empty.
    if (raw_content.is_string() && raw_content.get<std::string>().empty()) raw_content = nullptr;
    auto content = content_of(raw_content, NullContent::empty);
    if (!content) return tl::unexpected(content.error());
    out.content = std::move(*content);
    // A source is not a reason to refuse: an unknown type becomes "manual", a ref that is not text
    // becomes null, and a source that is not an object leaves the defaults of NewArtifact.
    if (const Json s = member(body, "source"); s.is_object()) {
        const std::string type = json_string(s, "type");
        out.source.type = docs::is_source_type(type) ? type : "manual";
        // s is const, so [] cannot add a missing key; contains has to be tested first.
        out.source.ref = s.contains("ref") && s["ref"].is_string() ? s["ref"] : Json(nullptr);
    }
    return out;
}

Result<ArtifactEdit> parse_artifact_edit(const Json& body) {
    // Fields the body does not hold stay as ArtifactEdit initialises them and reach the store's
    // update in that state; those it holds pass the same checks as at creation, except that null
    // content is refused.
    ArtifactEdit out;
    if (has_field(body, "title")) {
        auto title = title_of(body["title"]);
        if (!title) return tl::unexpected(title.error());
        out.title = std::move(*title);
    }
    if (has_field(body, "content")) {
        auto content = content_of(body["content"], NullContent::refused);
        if (!content) return tl::unexpected(content.error());
        out.content = std::move(*content);
    }
    if (has_field(body, "format")) {
        auto format = format_of(body["format"]);
        if (!format) return tl::unexpected(format.error());
        out.format = std::move(*format);
    }
    return out;
}

Result<ArtifactExport> parse_artifact_export(const Json& body) {
    const Json format = member(body, "format");
    auto checked = export_format_of(format.is_string() ? format.get<std::string>() : "");
    if (!checked) return tl::unexpected(checked.error());
    return ArtifactExport{std::move(*checked)};
}

Result<TemplatePromotion> parse_template_promotion(const Json& body) {
    const Json value = member(body, "name");
    // A name that is not text is read as "", so it gets the "required" refusal below rather than
    // one of its own.
    const std::string name = value.is_string() ? trim(value.get<std::string>()) : "";
    if (name.empty()) return refused("Nom du template requis");
    if (utf8_length(name) > MAX_TEMPLATE_NAME) return refused("Nom trop long (max 200 caracteres)");
    if (auto e = check_control_characters(name, "Nom")) return refused(*e);
    return TemplatePromotion{name};
}

Result<TemplateFill> parse_template_fill(const Json& body) {
    TemplateFill out;
    // Data that is not an object is dropped in favour of the default, so this parser has no
    // refusal to give. The data field of a form is treated more strictly in read_fill_request.
    if (const Json data = member(body, "data"); data.is_object()) out.data = data;
    return out;
}

// Builds a lower-case ASCII name for the download. "Été 2024 : Bilan!" becomes "-t-2024-Bilan-" in
// the loop, each run of other bytes giving one dash, then "t-2024-bilan" once the ends are
// stripped and the case lowered.
std::string export_file_stem(const std::string& title) {
    std::string out;
    bool dash = false;
    for (char c : trim(title)) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (keep) {
            out.push_back(c);
            // A dash of the title itself also resets the flag, so it does not merge with its
            // neighbours: "a - b" gives "a---b".
            dash = false;
        } else if (!dash) {
            out.push_back('-');
            dash = true;
        }
    }
    auto b = out.find_first_not_of('-');
    out = b == std::string::npos ? std::string() : out.substr(b, out.find_last_not_of('-') - b + 1);
    // What is left is ASCII, one byte per character, so cutting at 60 bytes cannot split a
    // character.
    out = lower(out).substr(0, MAX_STEM);
    // A title with no ASCII letter, digit or underscore, such as "漢字", leaves nothing and takes
    // this fixed name.
    return out.empty() ? "document" : out;
}

namespace {

void append_utf8(std::string& out, char32_t c) {
    // Four bytes is the longest UTF-8 form of a code point. The max below keeps a negative count
    // from becoming a huge size_t.
    utf8proc_uint8_t bytes[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(std::max<utf8proc_ssize_t>(n, 0)));
}

// Letters, marks and digits of any script.
bool is_word_character(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO: return true;
        default: return false;
    }
}

}  // namespace

// Makes a name fit for storage out of one sent by a client. "../Été (1).pdf" becomes ".. Ete
// (1).pdf" after the first loop, ".._Ete_1.pdf" after the second and "Ete_1.pdf" once its ends are
// stripped. The result can be empty, and callers have to provide for that.
std::string secure_filename(const std::string& name) {
    // Each character: ASCII as it is (separators as spaces); one whose compatibility form holds
    // ASCII gives that ASCII ("é" -> "e", "ﬁ" -> "fi", a no-break space -> " "); any other
    // letter, mark or digit stays ("漢字", "отчёт"), but a mark after ASCII goes with the accent
    // it is; the rest (symbols, controls, format characters such as direction overrides) goes.
    std::string kept;
    // Starts true so that a combining mark at the very beginning, with no letter to belong to, is
    // dropped like one after ASCII.
    bool after_ascii = true;
    // The replacement character is a symbol, so it fails the word test below and leaves no trace
    // in the name.
    for (char32_t c : utf8_code_points(sanitize_utf8(name), U'\uFFFD')) {
        if (c < 0x80) {
            kept.push_back(c == '/' || c == '\\' ? ' ' : static_cast<char>(c));
            after_ascii = true;
            continue;
        }
        std::string one;
        append_utf8(one, c);
        std::string ascii;
        // A compatibility form can hold a separator of its own: U+2100 decomposes to "a/c". Turned
        // into a space it ends as "a_c", where the ASCII filter further down would have joined it
        // into "ac".
        for (char d : nfkd(one))
            if (static_cast<unsigned char>(d) < 0x80) ascii.push_back(d == '/' || d == '\\' ? ' ' : d);
        if (!ascii.empty()) {
            kept += ascii;
            after_ascii = true;
            continue;
        }
        const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
        const bool mark =
            category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC || category == UTF8PROC_CATEGORY_ME;
        // "e" followed by U+0301 gives plain "e", the same as the single character "é"; after a
        // kept Cyrillic or other non-ASCII letter the mark stays, being part of how it is written.
        if (!is_word_character(c) || (mark && after_ascii)) continue;
        kept += one;
        after_ascii = false;
    }
    // White space runs become one "_", then any other ASCII outside the safe set goes.
    std::string joined;
    bool in_space = false;
    for (char c : trim(kept)) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            if (!in_space) joined.push_back('_');
            in_space = true;
            continue;
        }
        // Reset even when the character is then dropped, so "a ( b" gives "a__b", with two
        // underscores.
        in_space = false;
        // Bytes from 0x80 up belong to characters the first loop chose to keep; letting them all
        // through keeps their sequences whole.
        const bool safe = static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (safe) joined.push_back(c);
    }
    // Stripping dots and underscores at both ends turns ".htaccess" into "htaccess" and leaves
    // nothing of "..", so the result is neither a hidden file nor a parent folder.
    auto b = joined.find_first_not_of("._");
    if (b == std::string::npos) return {};
    std::string out = joined.substr(b, joined.find_last_not_of("._") - b + 1);
    // A stem of which nothing stays ("📄.pdf") still leaves a name read by its extension.
    const std::string original = trim(name);
    const auto dot = original.rfind('.');
    // Applies when the last dot was stripped as a leading one although something stood before it
    // in the name received. "📄.pdf" is reduced to "pdf" and becomes "fichier.pdf"; a bare ".pdf"
    // had nothing before its dot and stays "pdf".
    if (out.find('.') == std::string::npos && joined.rfind('.') < b && dot != std::string::npos &&
        original.find_first_not_of("._ ") < dot)
        out = "fichier." + out;
    return fit_file_name(out);
}

// Shortens a name to a number of bytes at the expense of its stem. With a limit of 20, 26 letters
// followed by ".pdf" keep 16 letters and the 4 bytes of the extension.
std::string fit_file_name(const std::string& name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return name;
    // The first `n` bytes, backed off to the start of a character.
    auto cut = [](std::string_view s, std::size_t n) {
        // s[n] is the first byte left out: if it continues a character (bits 10xxxxxx), the cut
        // would fall inside it. "aé" cut at 2 bytes backs off to 1 and gives "a". When the whole
        // text fits, s[n] is not read.
        n = std::min(n, s.size());
        while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
        return std::string(s.substr(0, n));
    };
    const auto dot = name.rfind('.');
    // A leading dot, or a tail of half the limit or more, is not taken for an extension. The
    // second test also keeps max_bytes - ext.size() below from wrapping around.
    if (dot == std::string::npos || dot == 0 || name.size() - dot >= max_bytes / 2) return cut(name, max_bytes);
    const std::string ext = name.substr(dot);
    return cut(std::string_view(name).substr(0, dot), max_bytes - ext.size()) + ext;
}

namespace {

// What follows the last dot, lower-cased so that "Plan.DOCX" matches "docx"; "a.tar.gz" gives "gz"
// and a name without a dot gives "".
std::string extension_of(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : lower(name.substr(dot + 1));
}

std::string without_extension(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// The file name goes between quotes without escaping, so it must hold no quote or line break.
// Names built from export_file_stem and a checked format meet this.
Response file_response(std::string bytes, const std::string& mime, const std::string& filename) {
    Response r = Response::text(std::move(bytes), 200, mime);
    r.set_header("Content-Disposition", "attachment; filename=\"" + filename + "\"");
    return r;
}

// Where the images of an artifact may be read from.
docs::ImageAccess image_access(const docs::LocalArtifactStore& store, const fs::path& data_dir, const std::string& id) {
    return docs::ImageAccess{{store.images_dir(id), data_dir / docs::CHAT_UPLOADS_DIR}};
}

// The parts of a form, nothing for a body that is no form; a form that does not parse is
// refused as such.
Result<std::optional<std::vector<FormPart>>> form_parts(const Request& req) {
    auto boundary = multipart_boundary(req.header("content-type"));
    if (!boundary) return std::optional<std::vector<FormPart>>();
    auto parts = parse_multipart(req.body, *boundary);
    if (!parts) {
        logger()->warn("formulaire refusé: {} ({})", parts.error().message, parts.error().detail);
        return tl::unexpected(parts.error());
    }
    return std::optional<std::vector<FormPart>>(std::move(*parts));
}

// Finds the first text field of that name. Parts with a file name are passed over, so an upload is
// not read as a text field. The pointer leads into `parts`, which has to outlive it.
const FormPart* field(const std::vector<FormPart>& parts, const std::string& name) {
    for (const auto& p : parts)
        if (p.name == name && !p.filename) return &p;
    return nullptr;
}

// `format` is an export format: it is checked before the artifact is looked up.
Response export_response(const fs::path& data_dir, const std::string& id, const std::string& format) {
    auto store = docs::artifact_store_in(data_dir);
    auto artifact = store.get(id);
    if (!artifact) return fail_json(NOT_FOUND, 404);
    const std::string stem = export_file_stem(artifact->title);
    // A filled Word or PowerPoint file is handed out as it was filled.
    std::optional<fs::path> rendered = format == "docx"   ? store.rendered_docx_path(id)
                                       : format == "pptx" ? store.rendered_pptx_path(id)
                                                          : std::nullopt;
    // Both steps must succeed: with no filled file, or one that cannot be read, the export is made
    // from the stored content below.
    if (rendered)
        if (auto bytes = read_file(*rendered))
            return file_response(std::move(*bytes), *docs::export_mime_type(format), stem + "." + format);
    try {
        auto file = docs::export_artifact(*artifact, format, std::nullopt, image_access(store, data_dir, id));
        return file_response(std::move(file.bytes), file.mime_type, stem + "." + format);
    } catch (const docs::ExportError& e) {
        logger()->warn("export {} artefact {}: {}", format, id, e.what());
        // The exporter's own message is the text answered, as a 400, as well as the one logged.
        return fail_json(e.what(), 400);
    }
}

// An uploaded template file, checked: its safe name, extension, bytes and the template's name.
struct TemplateUpload {
    std::string filename;
    std::string extension;
    std::string bytes;
    // Trimmed and at most MAX_TEMPLATE_NAME characters; taken from the form, else from the file's
    // stem, else "Template".
    std::string name;
};

// The checks go from cheap to costly: presence, extension, size, name, and last the opening of the
// archive, so a wrong type or an oversized file is refused before a reader works on it.
Result<TemplateUpload> read_template_upload(const Request& req) {
    auto form = form_parts(req);
    if (!form) return tl::unexpected(form.error());
    const auto& parts = *form;
    const FormPart* file = nullptr;
    if (parts)
        for (const auto& p : *parts)
            if (p.name == "file") {
                file = &p;
                break;
            }
    if (!file) return refused("Aucun fichier");
    TemplateUpload out;
    // A part without a file name gives "", hence no extension, and is refused by the type check
    // below. The extension is read from the cleaned and shortened name, so it is the one the
    // stored name really has.
    out.filename = fit_file_name(secure_filename(file->filename.value_or("")), MAX_STORED_FILE_NAME_BYTES);
    out.extension = extension_of(out.filename);
    const std::string& ext = out.extension;
    if (ext != "docx" && ext != "pptx" && ext != "html" && ext != "htm")
        return refused("Seuls .docx, .pptx et .html sont acceptes");
    if (file->data.size() > MAX_UPLOAD) return refused("Fichier trop volumineux (max 10 Mo)");
    if (file->data.empty()) return refused("Fichier vide");

    // parts holds a value at this point, since `file` could not have been found otherwise.
    if (const FormPart* n = field(*parts, "name")) out.name = trim(sanitize_utf8(n->data));
    if (auto e = check_control_characters(out.name, "Nom")) return refused(*e);
    // The fallback needs no control-character check: secure_filename has already dropped such
    // characters from the file name.
    if (out.name.empty()) out.name = without_extension(out.filename);
    if (out.name.empty()) out.name = "Template";
    // An overlong name is cut here, where a promotion refuses it. The trim removes a space the cut
    // may leave at the end.
    out.name = trim(utf8_truncate(out.name, MAX_TEMPLATE_NAME));

    out.bytes = std::string(file->data);
    // A file no reader can open would make a template that never fills; the refusal says why
    // (not an archive, too many parts, a part too large, a bomb's ratio).
    const Status readable = ext == "docx"   ? docs::ooxml::Docx::open(out.bytes).map([](auto&&) {})
                            : ext == "pptx" ? docs::ooxml::Pptx::open(out.bytes).map([](auto&&) {})
                                            : Status{};
    // HTML files are not opened, so `readable` is a success for them. For the two archive types,
    // map has discarded the opened document and kept the reader's error.
    if (!readable) return refused("Fichier ." + ext + " illisible : " + readable.error().message);
    return out;
}

// What a fill is made of, from a form (its `data` field as JSON text, `title`, image files) or
// from a JSON body.
struct FillRequest {
    Json data = Json::object();
    std::string title;
    docs::FillImages images;
};

// Takes the data from the form's data field or, when the body is no form, from its JSON. A form
// with no data field, or an empty one, keeps the empty object, so a fill may consist of images and
// a title alone.
Result<FillRequest> read_fill_request(const Request& req, const docs::Template& tmpl) {
    auto read = form_parts(req);
    if (!read) return tl::unexpected(read.error());
    const auto& parts = *read;
    // An empty list for a body that is no form, so the field lookups and the image loop need no
    // special case. It must live as long as the reference below.
    std::vector<FormPart> none;
    const std::vector<FormPart>& form = parts ? *parts : none;
    FillRequest out;
    const FormPart* data_field = field(form, "data");
    if (data_field && !data_field->data.empty()) {
        auto parsed = parse_json(data_field->data);
        if (!parsed) return refused("Champ data: JSON invalide");
        // null, false, 0 and an empty list count as no data and become {}; a list such as [1] or a
        // number such as 5 is kept here and refused by the object test below.
        out.data = truthy(*parsed) ? *parsed : Json::object();
    } else if (!parts) {
        auto fill = parse_template_fill(req.json_lenient());
        if (!fill) return tl::unexpected(fill.error());
        out.data = std::move(fill->data);
    }
    if (!out.data.is_object()) return refused("data doit etre un objet");

    // The first source that offers a title wins: the data, then the form's own title field, then
    // the template's name.
    if (out.data.contains("title") && truthy(out.data["title"]))
        out.title = docs::value_text(out.data["title"]);
    else if (const FormPart* t = field(form, "title"); t && !t->data.empty())
        out.title = sanitize_utf8(t->data);
    else
        out.title = tmpl.name;
    // The inner trim keeps leading spaces from using up the 300 characters; the outer one removes
    // a space left at the cut.
    out.title = trim(utf8_truncate(trim(out.title), MAX_TITLE));
    if (auto e = check_control_characters(out.title, "Titre")) return refused(*e);

    for (const auto& p : form) {
        // Parts without a file name are text fields, already read above. The part name "file" is
        // the one template uploads use and is not an image here.
        if (!p.filename || p.name == "file") continue;
        if (p.data.size() > MAX_UPLOAD) return refused("Image '" + p.name + "' trop volumineuse (max 10 Mo)");
        // Browsers send an empty part for a file input left blank, so it is skipped rather than
        // refused.
        if (p.data.empty()) continue;
        std::string name = secure_filename(*p.filename);
        // The part's name is the key the fill gets the image under. The file name falls back on it
        // when nothing of the sent one survives: a part "logo" gives "logo.png".
        out.images.push_back({p.name, std::string(p.data), name.empty() ? p.name + ".png" : name});
    }
    return out;
}

// The preview of a filled file within the content limit of an artifact: its blocks in order, as
// many whole ones as fit (the filled file itself, handed out on export, keeps everything).
std::string preview_html(const docs::Blocks& blocks) {
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::string piece = docs::blocks_to_html(docs::Blocks{blocks[i]});
        // The 1 stands for the line break between blocks. Stopping ahead of a block that does not
        // fit, instead of cutting the text, avoids ending inside a tag; a first block over the
        // limit leaves the preview empty.
        if (out.size() + 1 + piece.size() > MAX_CONTENT) {
            logger()->warn("aperçu du modèle rempli coupé après {} blocs sur {}", i, blocks.size());
            break;
        }
        if (i > 0) out += '\n';
        out += piece;
    }
    return out;
}

// A new artifact from the template: a Word or PowerPoint template is filled inside its own file,
// kept beside the artifact, which holds its preview.
Response fill_template(const fs::path& data_dir, docs::LocalTemplateStore& templates, const docs::Template& tmpl,
                       const FillRequest& fill) {
    const auto types = docs::placeholder_types(tmpl);
    auto artifacts = docs::artifact_store_in(data_dir);
    try {
        if (tmpl.kind == "docx" || tmpl.kind == "pptx") {
            const bool word = tmpl.kind == "docx";
            auto path = word ? templates.get_docx_path(tmpl.id) : templates.get_pptx_path(tmpl.id);
            auto bytes = path ? read_file(*path) : std::nullopt;
            // Covers both a template whose file path is unknown and a file that cannot be read.
            if (!bytes)
                return fail_json(
                    word ? "Fichier .docx du template introuvable" : "Fichier .pptx du template introuvable", 404);
            const std::string filled = word ? docs::fill_docx_bytes(*bytes, fill.data, fill.images, types)
                                            : docs::fill_pptx_bytes(*bytes, fill.data, fill.images, types);
            // Made from the filled bytes, not from the template, so the preview shows the values
            // that were put in.
            const std::string preview =
                preview_html(word ? docs::docx_to_blocks(filled) : docs::pptx_to_blocks(filled));
            // Created before the file is saved because the file is stored under the new artifact's
            // id; the failure branch below undoes the creation.
            auto created = artifacts.create(fill.title, preview, "html", docs::ArtifactSource{}, tmpl.id);
            if (!created) return write_failed(created.error());
            auto saved = word ? artifacts.save_rendered_docx(created->id, filled)
                              : artifacts.save_rendered_pptx(created->id, filled);
            if (!saved) {
                // Without its filled file the artifact would export a different document.
                artifacts.remove(created->id);
                return fail_json(WRITE_FAILED, 500);
            }
            return ok_json({{"artifact", created->to_json()}});
        }
        // Other kinds have no file of their own to fill: the resulting HTML is the artifact's
        // whole content, and its exports are made from it.
        auto created = artifacts.create(fill.title, docs::apply_template_html(tmpl, fill.data, fill.images), "html",
                                        docs::ArtifactSource{}, tmpl.id);
        if (!created) return write_failed(created.error());
        return ok_json({{"artifact", created->to_json()}});
    } catch (const docs::ExportError& e) {
        // Exceptions other than ExportError are not handled here and pass on to the caller.
        logger()->warn("apply template {}: {}", tmpl.id, e.what());
        return fail_json(e.what(), 400);
    }
}

Response handle_list_artifacts(const fs::path& data_dir, Request&) {
    Json list = Json::array();
    for (const auto& art : docs::artifact_store_in(data_dir).list()) list.push_back(art.to_json());
    return ok_json({{"artifacts", list}});
}

Response handle_create_artifact(const fs::path& data_dir, Request& req) {
    auto made = parse_new_artifact(req.json_lenient());
    if (!made) return error_reply(made.error());
    auto created = docs::artifact_store_in(data_dir).create(made->title, made->content, made->format, made->source);
    if (!created) return write_failed(created.error());
    return ok_json({{"artifact", created->to_json()}});
}

Response handle_get_artifact(const fs::path& data_dir, Request& req) {
    auto art = docs::artifact_store_in(data_dir).get(req.param("artifact_id"));
    if (!art) return fail_json(NOT_FOUND, 404);
    return ok_json({{"artifact", art->to_json()}});
}

Response handle_update_artifact(const fs::path& data_dir, Request& req) {
    auto edit = parse_artifact_edit(req.json_lenient());
    if (!edit) return error_reply(edit.error());
    auto updated =
        docs::artifact_store_in(data_dir).update(req.param("artifact_id"), edit->title, edit->content, edit->format);
    // Two levels to tell apart: an error means the write failed, while a success holding nothing
    // means that no artifact has this id.
    if (!updated) return write_failed(updated.error());
    if (!*updated) return fail_json(NOT_FOUND, 404);
    return ok_json({{"artifact", (*updated)->to_json()}});
}

Response handle_delete_artifact(const fs::path& data_dir, Request& req) {
    if (!docs::artifact_store_in(data_dir).remove(req.param("artifact_id"))) return fail_json(NOT_FOUND, 404);
    return ok_json();
}

Response handle_export_artifact(const fs::path& data_dir, Request& req) {
    auto wanted = parse_artifact_export(req.json_lenient());
    if (!wanted) return error_reply(wanted.error());
    return export_response(data_dir, req.param("artifact_id"), wanted->format);
}

Response handle_export_artifact_as(const fs::path& data_dir, Request& req) {
    auto format = export_format_of(req.param("fmt"));
    // Checked ahead of the lookup, so a bad format on an unknown id answers with the format
    // refusal and not with 404.
    if (!format) return error_reply(format.error());
    return export_response(data_dir, req.param("artifact_id"), *format);
}

Response handle_promote_template(const fs::path& data_dir, Request& req) {
    auto promotion = parse_template_promotion(req.json_lenient());
    if (!promotion) return error_reply(promotion.error());
    auto art = docs::artifact_store_in(data_dir).get(req.param("artifact_id"));
    if (!art) return fail_json(NOT_FOUND, 404);
    // An HTML artifact becomes the template as it is; other formats are first turned into blocks
    // and then into HTML.
    const std::string html = art->format == "html" ? art->content : docs::blocks_to_html(docs::content_to_blocks(*art));
    auto created = docs::template_store_in(data_dir).create_html(promotion->name, html);
    if (!created) return write_failed(created.error());
    return ok_json({{"template", created->to_json()}});
}

Response handle_list_templates(const fs::path& data_dir, Request&) {
    Json list = Json::array();
    for (const auto& t : docs::template_store_in(data_dir).list()) list.push_back(t.to_json());
    return ok_json({{"templates", list}});
}

Response handle_import_template(const fs::path& data_dir, Request& req) {
    auto upload = read_template_upload(req);
    if (!upload) {
        logger()->warn("modèle refusé: {}", upload.error().message);
        return error_reply(upload.error());
    }
    auto store = docs::template_store_in(data_dir);
    const std::string& ext = upload->extension;
    // "htm" takes the last branch together with "html". Bytes that are not valid UTF-8 are read as
    // Latin-1, in which each byte is a character: a lone 0xE9 becomes "é".
    auto created = ext == "docx" ? store.create_docx(upload->name, upload->bytes, upload->filename)
                   : ext == "pptx"
                       ? store.create_pptx(upload->name, upload->bytes, upload->filename)
                       : store.create_html(upload->name, is_valid_utf8(upload->bytes) ? upload->bytes
                                                                                      : latin1_to_utf8(upload->bytes));
    if (!created) return write_failed(created.error());
    return ok_json({{"template", created->to_json()}});
}

Response handle_delete_template(const fs::path& data_dir, Request& req) {
    if (!docs::template_store_in(data_dir).remove(req.param("template_id"))) return fail_json(TEMPLATE_NOT_FOUND, 404);
    return ok_json();
}

Response handle_apply_template(const fs::path& data_dir, Request& req) {
    auto templates = docs::template_store_in(data_dir);
    // Looked up before the body is read, because the template's name is the last choice for the
    // title. An unknown id therefore answers 404 whatever the body holds.
    auto tmpl = templates.get(req.param("template_id"));
    if (!tmpl) return fail_json(TEMPLATE_NOT_FOUND, 404);
    auto fill = read_fill_request(req, *tmpl);
    if (!fill) {
        logger()->warn("apply template {}: {}", tmpl->id, fill.error().message);
        return error_reply(fill.error());
    }
    return fill_template(data_dir, templates, *tmpl, *fill);
}

// A handler of the group behind the feature flag.
Handler gated(const fs::path& data_dir, Response (*handler)(const fs::path&, Request&)) {
    // data_dir is captured by value because the handler outlives the registration. The flag is
    // tested at each request, so switching the feature on or off needs no new registration.
    return [data_dir, handler](Request& req) {
        require_enabled(data_dir);
        return handler(data_dir, req);
    };
}

RouteOptions body_cap(std::size_t max_body, const char* too_large, int status) {
    RouteOptions o;
    o.max_body = max_body;
    // The text is captured as a pointer, so it has to live as long as the routes; the callers pass
    // string literals.
    o.too_large = [too_large, status] { return fail_json(too_large, status); };
    return o;
}

}  // namespace

void register_artifacts_routes(App& app) {
    Router& r = app.router();
    App* a = &app;
    // Copied once, at registration: a later change of the configuration's folder does not reach
    // these routes.
    const fs::path data_dir = app.config().data_dir;
    const RouteOptions artifact_body = body_cap(MAX_ARTIFACT_BODY, "Contenu trop volumineux (max 5 Mo)", 413);

    // Calls the flag check itself because the page needs the App, which a gated handler is not
    // given.
    r.get("/v3/artifacts", [a, data_dir](Request&) {
        require_enabled(data_dir);
        return render_page(*a, "artifacts");
    });
    r.get("/api/artifacts", gated(data_dir, handle_list_artifacts));
    r.post("/api/artifacts", gated(data_dir, handle_create_artifact), artifact_body);
    // Fixed paths before the artifact ids (literal segments win anyway).
    r.get("/api/artifacts/templates", gated(data_dir, handle_list_templates));
    // The cap answers with the same text as the file size check in read_template_upload, and with
    // 400, so a client sees one refusal whichever limit is met first.
    r.post("/api/artifacts/templates", gated(data_dir, handle_import_template),
           body_cap(MAX_TEMPLATE_BODY, "Fichier trop volumineux (max 10 Mo)", 400));
    r.del("/api/artifacts/templates/<template_id>", gated(data_dir, handle_delete_template));
    r.post("/api/artifacts/templates/<template_id>/apply", gated(data_dir, handle_apply_template),
           body_cap(MAX_APPLY_BODY, "Envoi trop volumineux (max 64 Mo)", 413));
    r.get("/api/artifacts/<artifact_id>", gated(data_dir, handle_get_artifact));
    r.patch("/api/artifacts/<artifact_id>", gated(data_dir, handle_update_artifact), artifact_body);
    r.del("/api/artifacts/<artifact_id>", gated(data_dir, handle_delete_artifact));
    // The export routes differ in where the format comes from, the body here and the path below;
    // both end in export_response.
    r.post("/api/artifacts/<artifact_id>/export", gated(data_dir, handle_export_artifact));
    r.get("/api/artifacts/<artifact_id>/export/<fmt>", gated(data_dir, handle_export_artifact_as));
    r.post("/api/artifacts/<artifact_id>/promote-template", gated(data_dir, handle_promote_template));
}

}  // namespace orbelo::api
