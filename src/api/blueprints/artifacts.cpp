#include "api/blueprints/artifacts.hpp"

#include <algorithm>

#include <utf8proc.h>

#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/multipart.hpp"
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
constexpr std::size_t MAX_CONTENT = 5242880;
constexpr std::size_t MAX_TEMPLATE_NAME = 200;
constexpr std::size_t MAX_UPLOAD = 10485760;
constexpr std::size_t MAX_STEM = 60;
// Bodies: a content of 5 M characters may take 4 bytes each and JSON escapes; a fill may carry
// several images of up to 10 MB.
constexpr std::size_t MAX_ARTIFACT_BODY = 32u * 1024 * 1024;
constexpr std::size_t MAX_TEMPLATE_BODY = MAX_UPLOAD + 256 * 1024;
constexpr std::size_t MAX_APPLY_BODY = 64u * 1024 * 1024;

constexpr const char* NOT_FOUND = "Artefact introuvable";
constexpr const char* TEMPLATE_NOT_FOUND = "Template introuvable";
constexpr const char* WRITE_FAILED = "Enregistrement impossible sur le disque";

auto logger() { return get_logger("api.artifacts"); }

// The feature flag, read at every request: off, the group answers as if it were not there.
void require_enabled(const fs::path& data_dir) {
    if (!docs::is_artifacts_enabled(data_dir)) throw HttpError(404, "Route introuvable");
}

Response write_failed(const Error& e) {
    logger()->error("artefacts: {} ({})", e.message, e.detail);
    // A folder of the store replaced by a link: refused, and said so.
    if (e.kind == ErrorKind::conflict) return fail_json(e.message, 409);
    return fail_json(WRITE_FAILED, 500);
}

// A JSON body read leniently: anything but an object counts as an empty object.
Json lenient_object(const Request& req) {
    Json j = req.json_lenient();
    return j.is_object() ? j : Json::object();
}

std::optional<std::string> check_title(const Json& value, std::string& out) {
    if (!value.is_string()) return "Titre requis";
    out = trim(value.get<std::string>());
    if (out.empty()) return "Titre requis";
    if (utf8_length(out) > MAX_TITLE) return "Titre trop long (max 300 caracteres)";
    return check_control_characters(out, "Titre");
}

std::optional<std::string> check_format(const Json& value, std::string& out) {
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) {
        out = "markdown";
        return std::nullopt;
    }
    if (!value.is_string() || !docs::is_artifact_format(value.get<std::string>()))
        return "Format invalide (html/markdown)";
    out = value.get<std::string>();
    return std::nullopt;
}

std::optional<std::string> check_content(const Json& value, bool null_is_empty, std::string& out) {
    if (value.is_null() && null_is_empty) {
        out.clear();
        return std::nullopt;
    }
    if (!value.is_string()) return "content doit etre une chaine";
    out = value.get<std::string>();
    if (utf8_length(out) > MAX_CONTENT) return "Contenu trop volumineux (max 5 Mo)";
    return std::nullopt;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string extension_of(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : lower(name.substr(dot + 1));
}

std::string without_extension(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

Response file_response(std::string bytes, const std::string& mime, const std::string& filename) {
    Response r = Response::text(std::move(bytes), 200, mime);
    r.set_header("Content-Disposition", "attachment; filename=\"" + filename + "\"");
    return r;
}

// Where the images of an artifact may be read from.
docs::ImageAccess image_access(const docs::LocalArtifactStore& store, const fs::path& data_dir, const std::string& id) {
    return docs::ImageAccess{{store.images_dir(id), data_dir / docs::CHAT_UPLOADS_DIR}};
}

std::optional<std::vector<FormPart>> form_parts(const Request& req) {
    auto boundary = multipart_boundary(req.header("content-type"));
    if (!boundary) return std::nullopt;
    auto parts = parse_multipart(req.body, *boundary);
    if (!parts) return std::nullopt;
    return std::move(*parts);
}

const FormPart* field(const std::vector<FormPart>& parts, const std::string& name) {
    for (const auto& p : parts)
        if (p.name == name && !p.filename) return &p;
    return nullptr;
}

// Python-like truth of a JSON value: null, false, 0, "" and empty containers are false.
bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

Response export_response(const fs::path& data_dir, const std::string& id, const std::string& format) {
    if (!docs::is_export_format(format)) return fail_json("Format d'export invalide (pdf/docx/pptx/html)", 400);
    auto store = docs::artifact_store_in(data_dir);
    auto artifact = store.get(id);
    if (!artifact) return fail_json(NOT_FOUND, 404);
    const std::string stem = export_file_stem(artifact->title);
    // A filled Word or PowerPoint file is handed out as it was filled.
    std::optional<fs::path> rendered = format == "docx"   ? store.rendered_docx_path(id)
                                       : format == "pptx" ? store.rendered_pptx_path(id)
                                                          : std::nullopt;
    if (rendered)
        if (auto bytes = read_file(*rendered))
            return file_response(std::move(*bytes), *docs::export_mime_type(format), stem + "." + format);
    try {
        auto file = docs::export_artifact(*artifact, format, std::nullopt, image_access(store, data_dir, id));
        return file_response(std::move(file.bytes), file.mime_type, stem + "." + format);
    } catch (const docs::ExportError& e) {
        logger()->warn("export {} artefact {}: {}", format, id, e.what());
        return fail_json(e.what(), 400);
    }
}

Response import_template(const fs::path& data_dir, const Request& req) {
    auto parts = form_parts(req);
    const FormPart* file = nullptr;
    if (parts)
        for (const auto& p : *parts)
            if (p.name == "file") {
                file = &p;
                break;
            }
    if (!file) return fail_json("Aucun fichier", 400);
    const std::string safe = fit_file_name(secure_filename(file->filename.value_or("")), MAX_STORED_FILE_NAME_BYTES);
    const std::string ext = extension_of(safe);
    if (ext != "docx" && ext != "pptx" && ext != "html" && ext != "htm")
        return fail_json("Seuls .docx, .pptx et .html sont acceptes", 400);
    if (file->data.size() > MAX_UPLOAD) return fail_json("Fichier trop volumineux (max 10 Mo)", 400);
    if (file->data.empty()) return fail_json("Fichier vide", 400);

    std::string name;
    if (const FormPart* n = field(*parts, "name")) name = trim(sanitize_utf8(n->data));
    if (auto e = check_control_characters(name, "Nom")) return fail_json(*e, 400);
    if (name.empty()) name = without_extension(safe);
    if (name.empty()) name = "Template";
    name = trim(utf8_truncate(name, MAX_TEMPLATE_NAME));

    auto store = docs::template_store_in(data_dir);
    const std::string bytes(file->data);
    Result<docs::Template> created = fail(ErrorKind::internal, "");
    if (ext == "html" || ext == "htm") {
        created = store.create_html(name, is_valid_utf8(bytes) ? bytes : latin1_to_utf8(bytes));
    } else {
        // A file no reader can open would make a template that never fills.
        const bool readable =
            ext == "docx" ? docs::ooxml::Docx::open(bytes).has_value() : docs::ooxml::Pptx::open(bytes).has_value();
        if (!readable) return fail_json("Fichier ." + ext + " illisible", 400);
        created = ext == "docx" ? store.create_docx(name, bytes, safe) : store.create_pptx(name, bytes, safe);
    }
    if (!created) return write_failed(created.error());
    return ok_json({{"template", created->to_json()}});
}

// The preview of a filled file within the content limit of an artifact: its blocks in order, as
// many whole ones as fit (the filled file itself, handed out on export, keeps everything).
std::string preview_html(const docs::Blocks& blocks) {
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::string piece = docs::blocks_to_html(docs::Blocks{blocks[i]});
        if (out.size() + 1 + piece.size() > MAX_CONTENT) {
            logger()->warn("aperçu du modèle rempli coupé après {} blocs sur {}", i, blocks.size());
            break;
        }
        if (i > 0) out += '\n';
        out += piece;
    }
    return out;
}

Response apply_template(const fs::path& data_dir, const std::string& template_id, const Request& req) {
    auto templates = docs::template_store_in(data_dir);
    auto tmpl = templates.get(template_id);
    if (!tmpl) return fail_json(TEMPLATE_NOT_FOUND, 404);

    auto parts = form_parts(req);
    std::vector<FormPart> none;
    const std::vector<FormPart>& form = parts ? *parts : none;
    Json data;
    const FormPart* data_field = field(form, "data");
    if (data_field && !data_field->data.empty()) {
        auto parsed = parse_json(data_field->data);
        if (!parsed) return fail_json("Champ data: JSON invalide", 400);
        data = truthy(*parsed) ? *parsed : Json::object();
    } else {
        Json body = parts ? Json::object() : lenient_object(req);
        data = body.contains("data") && body["data"].is_object() ? body["data"] : Json::object();
    }
    if (!data.is_object()) return fail_json("data doit etre un objet", 400);

    std::string title;
    if (data.contains("title") && truthy(data["title"]))
        title = docs::value_text(data["title"]);
    else if (const FormPart* t = field(form, "title"); t && !t->data.empty())
        title = sanitize_utf8(t->data);
    else
        title = tmpl->name;
    title = trim(utf8_truncate(trim(title), MAX_TITLE));
    if (auto e = check_control_characters(title, "Titre")) return fail_json(*e, 400);

    docs::FillImages images;
    for (const auto& p : form) {
        if (!p.filename || p.name == "file") continue;
        if (p.data.size() > MAX_UPLOAD) return fail_json("Image '" + p.name + "' trop volumineuse (max 10 Mo)", 400);
        if (p.data.empty()) continue;
        std::string name = secure_filename(*p.filename);
        images.push_back({p.name, std::string(p.data), name.empty() ? p.name + ".png" : name});
    }

    const auto types = docs::placeholder_types(*tmpl);
    auto artifacts = docs::artifact_store_in(data_dir);
    try {
        if (tmpl->kind == "docx" || tmpl->kind == "pptx") {
            const bool word = tmpl->kind == "docx";
            auto path = word ? templates.get_docx_path(template_id) : templates.get_pptx_path(template_id);
            auto bytes = path ? read_file(*path) : std::nullopt;
            if (!bytes)
                return fail_json(
                    word ? "Fichier .docx du template introuvable" : "Fichier .pptx du template introuvable", 404);
            const std::string filled = word ? docs::fill_docx_bytes(*bytes, data, images, types)
                                            : docs::fill_pptx_bytes(*bytes, data, images, types);
            const std::string preview =
                preview_html(word ? docs::docx_to_blocks(filled) : docs::pptx_to_blocks(filled));
            auto created = artifacts.create(title, preview, "html", docs::ArtifactSource{}, tmpl->id);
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
        auto created = artifacts.create(title, docs::apply_template_html(*tmpl, data, images), "html",
                                        docs::ArtifactSource{}, tmpl->id);
        if (!created) return write_failed(created.error());
        return ok_json({{"artifact", created->to_json()}});
    } catch (const docs::ExportError& e) {
        logger()->warn("apply template {}: {}", template_id, e.what());
        return fail_json(e.what(), 400);
    }
}

}  // namespace

std::string export_file_stem(const std::string& title) {
    std::string out;
    bool dash = false;
    for (char c : trim(title)) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (keep) {
            out.push_back(c);
            dash = false;
        } else if (!dash) {
            out.push_back('-');
            dash = true;
        }
    }
    auto b = out.find_first_not_of('-');
    out = b == std::string::npos ? std::string() : out.substr(b, out.find_last_not_of('-') - b + 1);
    out = lower(out).substr(0, MAX_STEM);
    return out.empty() ? "document" : out;
}

namespace {

void append_utf8(std::string& out, char32_t c) {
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

std::string secure_filename(const std::string& name) {
    // Each character: ASCII as it is (separators as spaces); one whose compatibility form holds
    // ASCII gives that ASCII ("é" -> "e", "ﬁ" -> "fi", a no-break space -> " "); any other
    // letter, mark or digit stays ("漢字", "отчёт"), but a mark after ASCII goes with the accent
    // it is; the rest (symbols, controls, format characters such as direction overrides) goes.
    std::string kept;
    bool after_ascii = true;
    for (char32_t c : utf8_code_points(sanitize_utf8(name), U'\uFFFD')) {
        if (c < 0x80) {
            kept.push_back(c == '/' || c == '\\' ? ' ' : static_cast<char>(c));
            after_ascii = true;
            continue;
        }
        std::string one;
        append_utf8(one, c);
        std::string ascii;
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
        in_space = false;
        const bool safe = static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (safe) joined.push_back(c);
    }
    auto b = joined.find_first_not_of("._");
    if (b == std::string::npos) return {};
    std::string out = joined.substr(b, joined.find_last_not_of("._") - b + 1);
    // A stem of which nothing stays ("📄.pdf") still leaves a name read by its extension.
    const std::string original = trim(name);
    const auto dot = original.rfind('.');
    if (out.find('.') == std::string::npos && joined.rfind('.') < b && dot != std::string::npos &&
        original.find_first_not_of("._ ") < dot)
        out = "fichier." + out;
    return fit_file_name(out);
}

std::string fit_file_name(const std::string& name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return name;
    // The first `n` bytes, backed off to the start of a character.
    auto cut = [](std::string_view s, std::size_t n) {
        n = std::min(n, s.size());
        while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
        return std::string(s.substr(0, n));
    };
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot >= max_bytes / 2) return cut(name, max_bytes);
    const std::string ext = name.substr(dot);
    return cut(std::string_view(name).substr(0, dot), max_bytes - ext.size()) + ext;
}

void register_artifacts_routes(App& app) {
    Router& r = app.router();
    App* a = &app;
    const fs::path data_dir = app.config().data_dir;

    r.get("/v3/artifacts", [a, data_dir](Request&) {
        require_enabled(data_dir);
        return render_page(*a, "artifacts");
    });

    r.get("/api/artifacts", [data_dir](Request&) {
        require_enabled(data_dir);
        Json list = Json::array();
        for (const auto& art : docs::artifact_store_in(data_dir).list()) list.push_back(art.to_json());
        return ok_json({{"artifacts", list}});
    });

    RouteOptions artifact_body;
    artifact_body.max_body = MAX_ARTIFACT_BODY;
    artifact_body.too_large = [] { return fail_json("Contenu trop volumineux (max 5 Mo)", 413); };

    r.post(
        "/api/artifacts",
        [data_dir](Request& req) {
            require_enabled(data_dir);
            Json body = lenient_object(req);
            std::string title, format, content;
            if (auto e = check_title(body.value("title", Json()), title)) return fail_json(*e, 400);
            if (auto e = check_format(body.value("format", Json()), format)) return fail_json(*e, 400);
            Json raw_content = body.value("content", Json());
            if (raw_content.is_string() && raw_content.get<std::string>().empty()) raw_content = nullptr;
            if (auto e = check_content(raw_content, true, content)) return fail_json(*e, 400);
            docs::ArtifactSource source;
            if (body.contains("source") && body["source"].is_object()) {
                const Json& s = body["source"];
                std::string type = json_string(s, "type");
                source.type = docs::is_source_type(type) ? type : "manual";
                source.ref = s.contains("ref") && s["ref"].is_string() ? s["ref"] : Json(nullptr);
            }
            auto created = docs::artifact_store_in(data_dir).create(title, content, format, source);
            if (!created) return write_failed(created.error());
            return ok_json({{"artifact", created->to_json()}});
        },
        artifact_body);

    // Fixed paths before the artifact ids (literal segments win anyway).
    r.get("/api/artifacts/templates", [data_dir](Request&) {
        require_enabled(data_dir);
        Json list = Json::array();
        for (const auto& t : docs::template_store_in(data_dir).list()) list.push_back(t.to_json());
        return ok_json({{"templates", list}});
    });

    RouteOptions template_body;
    template_body.max_body = MAX_TEMPLATE_BODY;
    template_body.too_large = [] { return fail_json("Fichier trop volumineux (max 10 Mo)", 400); };
    r.post(
        "/api/artifacts/templates",
        [data_dir](Request& req) {
            require_enabled(data_dir);
            return import_template(data_dir, req);
        },
        template_body);

    r.del("/api/artifacts/templates/<template_id>", [data_dir](Request& req) {
        require_enabled(data_dir);
        if (!docs::template_store_in(data_dir).remove(req.param("template_id")))
            return fail_json(TEMPLATE_NOT_FOUND, 404);
        return ok_json();
    });

    RouteOptions apply_body;
    apply_body.max_body = MAX_APPLY_BODY;
    apply_body.too_large = [] { return fail_json("Envoi trop volumineux (max 64 Mo)", 413); };
    r.post(
        "/api/artifacts/templates/<template_id>/apply",
        [data_dir](Request& req) {
            require_enabled(data_dir);
            return apply_template(data_dir, req.param("template_id"), req);
        },
        apply_body);

    r.get("/api/artifacts/<artifact_id>", [data_dir](Request& req) {
        require_enabled(data_dir);
        auto art = docs::artifact_store_in(data_dir).get(req.param("artifact_id"));
        if (!art) return fail_json(NOT_FOUND, 404);
        return ok_json({{"artifact", art->to_json()}});
    });

    r.patch(
        "/api/artifacts/<artifact_id>",
        [data_dir](Request& req) {
            require_enabled(data_dir);
            Json body = lenient_object(req);
            std::optional<std::string> title, content, format;
            if (body.contains("title")) {
                std::string t;
                if (auto e = check_title(body["title"], t)) return fail_json(*e, 400);
                title = t;
            }
            if (body.contains("content")) {
                std::string c;
                if (auto e = check_content(body["content"], false, c)) return fail_json(*e, 400);
                content = c;
            }
            if (body.contains("format")) {
                std::string f;
                if (auto e = check_format(body["format"], f)) return fail_json(*e, 400);
                format = f;
            }
            auto updated = docs::artifact_store_in(data_dir).update(req.param("artifact_id"), title, content, format);
            if (!updated) return write_failed(updated.error());
            if (!*updated) return fail_json(NOT_FOUND, 404);
            return ok_json({{"artifact", (*updated)->to_json()}});
        },
        artifact_body);

    r.del("/api/artifacts/<artifact_id>", [data_dir](Request& req) {
        require_enabled(data_dir);
        if (!docs::artifact_store_in(data_dir).remove(req.param("artifact_id"))) return fail_json(NOT_FOUND, 404);
        return ok_json();
    });

    r.post("/api/artifacts/<artifact_id>/export", [data_dir](Request& req) {
        require_enabled(data_dir);
        Json body = lenient_object(req);
        const std::string format =
            body.contains("format") && body["format"].is_string() ? body["format"].get<std::string>() : "";
        return export_response(data_dir, req.param("artifact_id"), format);
    });

    r.get("/api/artifacts/<artifact_id>/export/<fmt>", [data_dir](Request& req) {
        require_enabled(data_dir);
        return export_response(data_dir, req.param("artifact_id"), req.param("fmt"));
    });

    r.post("/api/artifacts/<artifact_id>/promote-template", [data_dir](Request& req) {
        require_enabled(data_dir);
        Json body = lenient_object(req);
        const std::string name =
            body.contains("name") && body["name"].is_string() ? trim(body["name"].get<std::string>()) : "";
        if (name.empty()) return fail_json("Nom du template requis", 400);
        if (utf8_length(name) > MAX_TEMPLATE_NAME) return fail_json("Nom trop long (max 200 caracteres)", 400);
        if (auto e = check_control_characters(name, "Nom")) return fail_json(*e, 400);
        auto art = docs::artifact_store_in(data_dir).get(req.param("artifact_id"));
        if (!art) return fail_json(NOT_FOUND, 404);
        const std::string html =
            art->format == "html" ? art->content : docs::blocks_to_html(docs::content_to_blocks(*art));
        auto created = docs::template_store_in(data_dir).create_html(name, html);
        if (!created) return write_failed(created.error());
        return ok_json({{"template", created->to_json()}});
    });
}

}  // namespace orbelo::api
