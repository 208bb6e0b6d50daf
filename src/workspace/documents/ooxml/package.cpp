/*
 * Reads a zip-based office package into a map of part names to bytes, and writes that map back as
 * a zip. Package::open checks the declared sizes of the directory, then unpacks and keeps the part
 * bytes in memory, so the input is not needed afterwards. Callers look parts up, parse them with
 * the XML helpers, follow relationships from one part to another and put changed parts back with
 * set(); nothing reaches an archive until save(). Content types are held apart as a lazily parsed
 * tree, which replaces the stored bytes of that part once it exists. The libzip calls go through a
 * function table loaded on first use, so open() and save() test that it loaded before anything
 * else.
 */
#include "workspace/documents/ooxml/package.hpp"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "base/shared_library.hpp"
#include "base/text.hpp"

namespace orbelo::documents::ooxml {

namespace {

// Opened at the first document read or written: libzip (with bzip2 and zlib under it) is not
// loaded at start-up.
// clang-format off
#define ORBELO_LIBZIP_FUNCTIONS(F)                                                          \
    F(zip_discard) F(zip_source_free) F(zip_error_strerror) F(zip_error_fini)              \
    F(zip_error_init) F(zip_source_buffer_create) F(zip_open_from_source)                  \
    F(zip_get_num_entries) F(zip_stat_init) F(zip_stat_index) F(zip_fopen_index)           \
    F(zip_fread) F(zip_fclose) F(zip_source_keep) F(zip_source_buffer) F(zip_strerror)     \
    F(zip_file_add) F(zip_set_file_compression) F(zip_close) F(zip_source_open) \
    F(zip_source_read) F(zip_source_close)
// clang-format on

struct LibZip {
    // One member for each name in the list above. The same list drives the binding in
    // loaded_libzip(), so a libzip function newly used in this file has to be added there, and is
    // then both declared and bound.
    ORBELO_LIBZIP_FUNCTIONS(ORBELO_LIBRARY_FUNCTION)
};

// Either api is set and the table is complete, or api is null and failure holds the reason that
// archives_unavailable() passes on.
struct LoadedLibZip {
    const LibZip* api = nullptr;
    std::string failure;
};

// The static is initialised once, even when several threads arrive together, and its result is
// kept for the life of the process. A failed load is therefore remembered too: later calls return
// the same failure without trying again.
const LoadedLibZip& loaded_libzip() {
    static const LoadedLibZip loaded = [] {
        LoadedLibZip out;
        void* library = open_shared_library(ORBELO_LIBZIP_SONAME, &out.failure);
        if (!library) return out;
        auto* api = new LibZip();
        bool ok = true;
#define ORBELO_BIND_LIBZIP(fn) ORBELO_BIND_LIBRARY_FUNCTION(library, *api, ok, fn)
        ORBELO_LIBZIP_FUNCTIONS(ORBELO_BIND_LIBZIP)
#undef ORBELO_BIND_LIBZIP
        if (ok) {
            out.api = api;
        } else {
            out.failure = std::string(ORBELO_LIBZIP_SONAME) + ": fonction absente";
            // A table with a missing function is not published, since a caller checks only api and
            // not the separate functions.
            delete api;
        }
        return out;
    }();
    return loaded;
}

// Only once loaded_libzip() has it.
const LibZip& libzip() { return *loaded_libzip().api; }

Error archives_unavailable() {
    return Error{ErrorKind::unavailable, "archives indisponibles", loaded_libzip().failure};
}

constexpr const char* CONTENT_TYPES_PART = "[Content_Types].xml";

// Closes an archive without writing it. That suits an archive opened for reading and a save given
// up half-way; after a successful zip_close the handle must be released instead, because the
// archive is already gone.
struct ZipCloser {
    void operator()(zip_t* z) const { libzip().zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// Gives up one reference to a source. It may only own a reference that no archive will consume.
struct SourceFree {
    void operator()(zip_source_t* s) const { libzip().zip_source_free(s); }
};
using SourceHandle = std::unique_ptr<zip_source_t, SourceFree>;

// Takes the message and finishes the error object, so it is called once per error. The text is
// copied first because libzip may keep it inside the object that zip_error_fini clears.
std::string zip_message(zip_error_t* error) {
    std::string m = libzip().zip_error_strerror(error);
    libzip().zip_error_fini(error);
    return m;
}

// Pictures are already compressed: deflating them again costs time and gains nothing.
bool store_uncompressed(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* ext : {".png", ".jpg", ".jpeg", ".gif", ".webp"})
        if (lower.ends_with(ext)) return true;
    return false;
}

// The parts an open document parses.
bool is_xml_part(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.ends_with(".xml") || lower.ends_with(".rels");
}

// Splits on slashes and resolves the path as it goes: "a//./b/../c" gives a, c. A ".." with
// nothing left to remove is dropped, so "../../x" gives just x and a result does not climb above
// the package root.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(path);
    while (std::getline(in, piece, '/')) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(piece);
    }
    return out;
}

std::string join_path(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// The part name up to its last slash, without it: "word/document.xml" gives "word". A part at the
// root gives an empty string, which callers test before adding a slash.
std::string folder_of(const std::string& part) {
    auto slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash);
}

}  // namespace

// Lets callers match elements whatever prefix the file binds: "w:p" and "p" both give "p". The
// view points into the node's own name, so it must not outlive the node or a renaming of it.
std::string_view local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

namespace {

// A size for a refusal: "12 Mo", "300 ko", rounded up.
std::string megabytes(std::uint64_t bytes) {
    // Adding one less than the unit before dividing rounds up, so a size just over its bound does
    // not read as equal to it: 100 MiB plus one byte shows as "101 Mo" against "100 Mo au plus".
    constexpr std::uint64_t KIB = 1024, MIB = 1024 * 1024;
    if (bytes < MIB) return std::to_string((bytes + KIB - 1) / KIB) + " ko";
    return std::to_string((bytes + MIB - 1) / MIB) + " Mo";
}

struct StringWriter final : pugi::xml_writer {
    std::string out;
    void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

std::string xml_chars_only(std::string text) { return markup_chars_only(std::move(text), Markup::xml); }

// Returns the index and new text of the runs that edits touch; the others are left out. Edits must
// be in order and not overlap, with offsets counted over the runs joined together. With runs
// "Hello " and "world" and the edit 3 to 8 becoming "p", run 0 becomes "Help" and run 1 becomes
// "rld".
std::vector<std::pair<std::size_t, std::string>> edited_runs(const std::vector<std::string>& runs,
                                                             const std::vector<TextEdit>& edits) {
    std::vector<std::pair<std::size_t, std::string>> out;
    std::size_t e = 0;
    std::size_t run_begin = 0;
    for (std::size_t r = 0; r < runs.size() && e < edits.size(); ++r) {
        const std::string& text = runs[r];
        const std::size_t run_end = run_begin + text.size();
        std::string changed_text;
        bool changed = false;
        std::size_t pos = run_begin;  // text of the run before it is in `changed_text` already
        // The comparison is strict, so an insertion exactly on the boundary between two non-empty
        // runs goes to the start of the second, not the end of the first.
        while (e < edits.size() && edits[e].begin < run_end) {
            const TextEdit& edit = edits[e];
            // False when the edit began in an earlier run. Its new text was written there, so this
            // run only loses the covered characters.
            if (edit.begin >= pos) {
                changed_text.append(text, pos - run_begin, edit.begin - pos);
                changed_text += edit.text;
            }
            changed = true;
            // The index e is not advanced here, so the next run meets the same edit again. An edit
            // that ends exactly at run_end is finished and does not touch the next run.
            if (edit.end > run_end) {  // goes on in the next runs
                pos = run_end;
                break;
            }
            pos = std::max(pos, edit.end);
            ++e;
        }
        if (changed) {
            if (pos < run_end) changed_text.append(text, pos - run_begin, std::string::npos);
            out.emplace_back(r, std::move(changed_text));
        }
        run_begin = run_end;
    }
    return out;
}

std::string xml_text(const pugi::xml_document& doc) {
    StringWriter writer;
    writer.out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    // The declaration is already in writer.out, so pugixml is told not to add one. Raw format adds
    // no indentation or line breaks, which could otherwise become part of the document's text.
    doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return xml_chars_only(std::move(writer.out));
}

Status load_xml(pugi::xml_document& doc, const std::string* data, const std::string& part_name) {
    if (!data) return fail(ErrorKind::parse, "partie manquante: " + part_name);
    // By default pugixml drops text made only of white space. The extra flag keeps it when it is
    // the sole child of its element, so a run holding a single space, as in <w:t> </w:t>, does not
    // lose it.
    auto parsed = doc.load_buffer(data->data(), data->size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                                  pugi::encoding_auto);
    if (!parsed) return fail(ErrorKind::parse, "XML invalide dans " + part_name + ": " + parsed.description());
    return {};
}

// Like load_xml, but pugixml parses inside the string itself and its nodes point into those
// characters. The string is altered by the parse and must stay alive, unmoved and unmodified for
// as long as doc is used.
Status load_xml_in_place(pugi::xml_document& doc, std::string* data, const std::string& part_name) {
    if (!data || data->empty()) return fail(ErrorKind::parse, "partie manquante: " + part_name);
    auto parsed = doc.load_buffer_inplace(data->data(), data->size(),
                                          pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_auto);
    if (!parsed) return fail(ErrorKind::parse, "XML invalide dans " + part_name + ": " + parsed.description());
    return {};
}

// Relationships

Relationships Relationships::parse(std::string_view xml) {
    Relationships out;
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) return out;
    for (auto rel : doc.document_element().children()) {
        if (local_name(rel) != "Relationship") continue;
        Relationship r;
        r.id = rel.attribute("Id").as_string();
        r.type = rel.attribute("Type").as_string();
        r.target = rel.attribute("Target").as_string();
        r.external = std::string_view(rel.attribute("TargetMode").as_string()) == "External";
        if (r.id.empty()) continue;
        // Runs before the push_back, so rels_.size() is the position the entry is about to take.
        // With a repeated id, emplace keeps the first one: find() returns that, while the list
        // still holds both.
        out.index_.emplace(r.id, out.rels_.size());
        out.rels_.push_back(std::move(r));
    }
    return out;
}

std::string Relationships::serialize() const {
    pugi::xml_document doc;
    auto root = doc.append_child("Relationships");
    root.append_attribute("xmlns") = ns::RELATIONSHIPS;
    for (const auto& r : rels_) {
        auto node = root.append_child("Relationship");
        node.append_attribute("Id") = r.id.c_str();
        node.append_attribute("Type") = r.type.c_str();
        node.append_attribute("Target") = r.target.c_str();
        if (r.external) node.append_attribute("TargetMode") = "External";
    }
    return xml_text(doc);
}

const Relationship* Relationships::find(const std::string& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &rels_[it->second];
}

// Starts past the number of entries and past the last number given, then skips ids in use. With
// rId1, rId2 and rId4 present and next_ at most 4, it tries rId4, finds it taken and returns rId5.
// The new relationship is always internal.
std::string Relationships::add(const std::string& type, const std::string& target) {
    int n = std::max(next_, static_cast<int>(rels_.size()) + 1);
    while (find("rId" + std::to_string(n))) ++n;
    next_ = n + 1;
    std::string id = "rId" + std::to_string(n);
    index_.emplace(id, rels_.size());
    rels_.push_back({id, type, target, false});
    return id;
}

// Package

Result<Package> Package::open(std::string_view bytes, const UnpackLimits& limits) {
    if (!loaded_libzip().api) return tl::unexpected(archives_unavailable());
    zip_error_t error;
    libzip().zip_error_init(&error);
    // The 0 means libzip does not take ownership of the bytes. They are read in place, so they
    // must stay valid until the archive is closed at the end of this function.
    zip_source_t* raw = libzip().zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!raw) return fail(ErrorKind::parse, "archive illisible: " + zip_message(&error));
    zip_t* archive = libzip().zip_open_from_source(raw, ZIP_RDONLY, &error);
    if (!archive) {
        // A failed open leaves the source with the caller, while a successful one hands it to the
        // archive. Freeing it is therefore right only on this path.
        libzip().zip_source_free(raw);
        return fail(ErrorKind::parse, "ce n'est pas une archive zip valide (" + zip_message(&error) + ")");
    }
    libzip().zip_error_fini(&error);
    ZipHandle zip(archive);
    const zip_int64_t count = libzip().zip_get_num_entries(archive, 0);
    if (count < 0) return fail(ErrorKind::parse, "archive illisible: répertoire illisible");
    if (static_cast<std::size_t>(count) > limits.parts)
        return fail(ErrorKind::parse, "archive de " + std::to_string(count) + " parties refusée (" +
                                          std::to_string(limits.parts) + " au plus)");
    // Each refusal names its bound, so that the user knows what to change in the file.
    auto too_big = [](const std::string& what, std::uint64_t size, std::uint64_t limit, const char* unpacked) {
        return fail(ErrorKind::parse,
                    what + " de " + megabytes(size) + " " + unpacked + " (" + megabytes(limit) + " au plus)");
    };
    auto part_named = [](const std::string& name) { return "partie « " + utf8_truncate(name, 80) + " »"; };
    auto too_packed = [&](const std::string& what, std::uint64_t ratio) {
        return fail(ErrorKind::parse, what + " compressée " + std::to_string(ratio) + " fois, " +
                                          std::to_string(limits.ratio) +
                                          " fois au plus : archive refusée comme bombe de décompression");
    };

    // The directory first: sizes and ratios as declared, before a byte is unpacked.
    struct Entry {
        zip_uint64_t index;
        std::string name;
        std::size_t size;
    };
    std::vector<Entry> entries;
    std::uint64_t declared = 0, packed = 0, declared_xml = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        libzip().zip_stat_init(&st);
        if (libzip().zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !st.name)
            return fail(ErrorKind::parse, "entrée illisible dans l'archive");
        std::string name = st.name;
        if (name.empty() || name.back() == '/') continue;  // a folder entry
        if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE))
            return fail(ErrorKind::parse, "taille inconnue: " + name);
        // Checked before the addition below. As the running total is also held within
        // limits.bytes, adding one more size cannot bring it past twice that bound.
        if (st.size > limits.bytes) return too_big(part_named(name), st.size, limits.bytes, "une fois décompressée");
        declared += st.size;
        packed += st.comp_size;
        if (is_xml_part(name)) declared_xml += st.size;
        if (declared > limits.bytes) return too_big("archive", declared, limits.bytes, "une fois décompressée");
        if (declared_xml > limits.xml_bytes)
            return too_big("texte XML", declared_xml, limits.xml_bytes, "une fois décompressé");
        // The divisor is at least 1, so an entry declared as packed to zero bytes does not divide
        // by zero. The division drops the remainder: 1,000,000 bytes from 10,001 count as 99
        // times. Entries up to RATIO_FREE_BYTES are exempt, as small repetitive parts can pack
        // very tightly.
        if (const std::uint64_t ratio = st.size / std::max<std::uint64_t>(st.comp_size, 1);
            st.size > RATIO_FREE_BYTES && ratio >= limits.ratio)
            return too_packed(part_named(name), ratio);
        entries.push_back({static_cast<zip_uint64_t>(i), std::move(name), static_cast<std::size_t>(st.size)});
    }
    // Repeats the ratio test on the totals, which catches many entries that each stay under the
    // exempt size but together unpack to far more than they occupy.
    if (const std::uint64_t ratio = declared / std::max<std::uint64_t>(packed, 1);
        declared > RATIO_FREE_BYTES && ratio >= limits.ratio)
        return too_packed("archive", ratio);

    // Then each entry as a stream, never past its declared size: a directory that lies about a
    // size is caught at the first byte over it.
    Package pkg;
    char buffer[64 * 1024];
    // Counts across all the XML parts, not per part. Each "<" counts, so an element with a closing
    // tag adds two; this bounds the work of the parser before it builds any tree.
    std::size_t tags = 0;
    for (auto& e : entries) {
        zip_file_t* file = libzip().zip_fopen_index(archive, e.index, 0);
        if (!file) return fail(ErrorKind::parse, "entrée illisible: " + e.name);
        const bool xml = is_xml_part(e.name);
        std::string data;
        data.reserve(e.size);
        zip_int64_t got = 0;
        while ((got = libzip().zip_fread(file, buffer, sizeof buffer)) > 0) {
            // Leaves the loop before the surplus is stored, with got still positive. That is how
            // the tests after the loop tell an oversized entry from a normal end, where got is 0.
            if (data.size() + static_cast<std::size_t>(got) > e.size) break;
            if (xml) {
                tags += static_cast<std::size_t>(std::count(buffer, buffer + got, '<'));
                if (tags > limits.xml_tags) break;
            }
            data.append(buffer, static_cast<std::size_t>(got));
        }
        libzip().zip_fclose(file);
        // Must come before the test on got: stopping for too many tags also leaves got positive
        // and would be reported as a wrong size.
        if (tags > limits.xml_tags)
            return fail(ErrorKind::parse,
                        "document trop complexe (plus de " + std::to_string(limits.xml_tags) + " éléments)");
        if (got > 0) return fail(ErrorKind::parse, part_named(e.name) + " plus grande que l'archive ne le dit");
        if (got < 0 || data.size() != e.size) return fail(ErrorKind::parse, "entrée tronquée: " + e.name);
        std::string name = std::move(e.name);
        // Part names are kept without a leading slash, the form resolve_target() returns. If two
        // entries end up with the same name, the later bytes win but the place in the order is
        // that of the first.
        if (name.front() == '/') name.erase(0, 1);
        if (!pkg.parts_.count(name)) pkg.order_.push_back(name);
        pkg.parts_[name] = std::move(data);
    }
    if (!pkg.has(CONTENT_TYPES_PART)) return fail(ErrorKind::parse, "[Content_Types].xml manquant");
    return pkg;
}

Result<std::string> Package::save() const {
    if (!loaded_libzip().api) return tl::unexpected(archives_unavailable());
    zip_error_t error;
    libzip().zip_error_init(&error);
    zip_source_t* out = libzip().zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!out) return fail(ErrorKind::internal, "archive impossible", zip_message(&error));
    zip_t* archive = libzip().zip_open_from_source(out, ZIP_TRUNCATE, &error);
    if (!archive) {
        libzip().zip_source_free(out);
        return fail(ErrorKind::internal, "archive impossible", zip_message(&error));
    }
    libzip().zip_error_fini(&error);
    // The buffer source outlives the archive: its bytes are read back after zip_close.
    libzip().zip_source_keep(out);
    // Declared before the archive handle and so destroyed after it. On an early return the archive
    // is discarded first, then this reference to the output is dropped.
    SourceHandle out_handle(out);
    ZipHandle zip(archive);

    std::vector<std::string> names = {CONTENT_TYPES_PART};
    for (const auto& n : order_)
        if (n != CONTENT_TYPES_PART) names.push_back(n);
    // Must live until zip_close: libzip does not copy the buffers given to zip_source_buffer and
    // compresses them only on closing. The same holds for the strings in parts_, which nothing
    // here changes meanwhile.
    const std::string types_text = types_ ? xml_text(types_->doc) : std::string();
    for (const auto& name : names) {
        // The parsed tree wins over the stored bytes, as it may carry added types. Without a tree
        // the part must be in parts_, since at() throws for an unknown name.
        const std::string& data = types_ && name == CONTENT_TYPES_PART ? types_text : parts_.at(name);
        zip_source_t* src = libzip().zip_source_buffer(archive, data.data(), data.size(), 0);
        if (!src) return fail(ErrorKind::internal, "archive impossible", libzip().zip_strerror(archive));
        zip_int64_t index = libzip().zip_file_add(archive, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // The archive owns the source only once zip_file_add succeeds, so a refused one is
            // freed here.
            libzip().zip_source_free(src);
            return fail(ErrorKind::internal, "archive impossible", libzip().zip_strerror(archive));
        }
        libzip().zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                          store_uncompressed(name) ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 6);
    }
    // The actual compression and writing happen here. On failure the archive stays open, so its
    // message can be read and the handle discards it; on success it no longer exists, hence the
    // release that follows.
    if (libzip().zip_close(zip.get()) != 0)
        return fail(ErrorKind::internal, "archive impossible", libzip().zip_strerror(zip.get()));
    (void)zip.release();

    if (libzip().zip_source_open(out) != 0) return fail(ErrorKind::internal, "archive illisible après écriture");
    std::string bytes;
    char buffer[65536];
    zip_int64_t n;
    while ((n = libzip().zip_source_read(out, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(n));
    libzip().zip_source_close(out);
    if (n < 0) return fail(ErrorKind::internal, "archive illisible après écriture");
    return bytes;
}

const std::string* Package::part(const std::string& name) const {
    auto it = parts_.find(name);
    return it == parts_.end() ? nullptr : &it->second;
}

// New bytes for the content types drop the parsed tree, which would otherwise hide them at save().
// A replaced part keeps its position in the order.
void Package::set(const std::string& name, std::string data) {
    if (name == CONTENT_TYPES_PART) types_.reset();
    if (!parts_.count(name)) order_.push_back(name);
    parts_[name] = std::move(data);
}

// Moves the bytes out without a copy, for parsing in place. The heap-held string keeps its
// characters at the same address when its owner moves. The name stays registered with no
// dependable content, so set() must supply the part again before it is read or saved.
std::unique_ptr<std::string> Package::take(const std::string& name) {
    auto it = parts_.find(name);
    if (it == parts_.end()) return nullptr;
    return std::make_unique<std::string>(std::move(it->second));
}

std::vector<std::string> Package::names() const { return order_; }

// Parses the part on first use and returns null if it is absent or invalid. The overrides map
// holds node handles into the tree, so both live in one heap object and are dropped together.
Package::ContentTypes* Package::content_types() {
    if (types_) return types_.get();
    auto types = std::make_unique<ContentTypes>();
    if (!load_xml(types->doc, part(CONTENT_TYPES_PART), CONTENT_TYPES_PART)) return nullptr;
    for (auto node : types->doc.document_element().children()) {
        if (local_name(node) == "Default") {
            std::string ext = node.attribute("Extension").as_string();
            std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
            types->defaults.emplace(ext, true);
        } else if (local_name(node) == "Override") {
            types->overrides.emplace(node.attribute("PartName").as_string(), node);
        }
    }
    types_ = std::move(types);
    return types_.get();
}

void Package::set_default_type(const std::string& extension, const std::string& content_type) {
    ContentTypes* types = content_types();
    // An extension already declared keeps its type. The keys read from the file are lower-cased
    // but this argument is used as given, so pass it in lower case.
    if (!types || types->defaults.count(extension)) return;
    auto node = types->doc.document_element().prepend_child("Default");
    node.append_attribute("Extension") = extension.c_str();
    node.append_attribute("ContentType") = content_type.c_str();
    types->defaults.emplace(extension, true);
}

void Package::set_override_type(const std::string& part_name, const std::string& content_type) {
    ContentTypes* types = content_types();
    if (!types) return;
    const std::string full = "/" + part_name;
    // Changes the existing entry rather than adding a second one for the same part. Keys carry the
    // leading slash that part names lack here: "word/header1.xml" is looked up as
    // "/word/header1.xml".
    if (auto it = types->overrides.find(full); it != types->overrides.end()) {
        it->second.attribute("ContentType").set_value(content_type.c_str());
        return;
    }
    auto node = types->doc.document_element().append_child("Override");
    node.append_attribute("PartName") = full.c_str();
    node.append_attribute("ContentType") = content_type.c_str();
    types->overrides.emplace(full, node);
}

// Takes the first internal relationship of the office document type from the package's own
// relationships, and returns an empty string when there is none.
std::string Package::main_part() const {
    const Relationships rels = relationships("");
    for (const auto& r : rels.all())
        if (r.type == reltype::OFFICE_DOCUMENT && !r.external) return resolve_target("", r.target);
    return {};
}

Relationships Package::relationships(const std::string& part_name) const {
    const std::string* data = part(rels_name(part_name));
    return data ? Relationships::parse(*data) : Relationships{};
}

void Package::set_relationships(const std::string& part_name, const Relationships& rels) {
    set(rels_name(part_name), rels.serialize());
}

std::string Package::free_name(const std::string& prefix, const std::string& suffix) const {
    // The line feed keeps the two halves of the key apart, so "a" with "bc" and "ab" with "c" have
    // separate counters. A new counter starts at 0, which the loop raises to 1.
    int& next = next_free_[prefix + '\n' + suffix];
    for (int n = std::max(next, 1);; ++n) {
        std::string name = prefix + std::to_string(n) + suffix;
        if (!has(name)) {
            next = n;  // taken by the caller, or still free next time
            return name;
        }
    }
}

// Relationships sit in a _rels folder beside their part: "word/document.xml" gives
// "word/_rels/document.xml.rels". The empty name stands for the package itself.
std::string rels_name(const std::string& part_name) {
    if (part_name.empty()) return "_rels/.rels";
    std::string folder = folder_of(part_name);
    std::string file = part_name.substr(folder.empty() ? 0 : folder.size() + 1);
    return (folder.empty() ? std::string() : folder + "/") + "_rels/" + file + ".rels";
}

// A target with a leading slash starts from the package root; others start from the source part's
// folder. From "word/document.xml", "media/a.png" gives "word/media/a.png" and "../x.xml" gives
// "x.xml".
std::string resolve_target(const std::string& source_part, const std::string& target) {
    if (!target.empty() && target.front() == '/') return join_path(split_path(target));
    std::string base = folder_of(source_part);
    return join_path(split_path(base.empty() ? target : base + "/" + target));
}

// The inverse of resolve_target() for normal part names. The shared folders are skipped, with one
// "../" for each remaining source folder: from "word/document.xml", "word/media/a.png" gives
// "media/a.png" and "docProps/core.xml" gives "../docProps/core.xml". The last piece of the target
// is never counted as shared, so the file name is always written.
std::string relative_target(const std::string& source_part, const std::string& part_name) {
    auto from = split_path(folder_of(source_part));
    auto to = split_path(part_name);
    std::size_t common = 0;
    while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
    std::string out;
    for (std::size_t i = common; i < from.size(); ++i) out += "../";
    for (std::size_t i = common; i < to.size(); ++i) {
        out += to[i];
        if (i + 1 < to.size()) out += '/';
    }
    return out;
}

}  // namespace orbelo::documents::ooxml
