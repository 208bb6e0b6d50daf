/*
 * Extracts the commented TOML header of a Python script, flattens it into one JSON object and
 * derives the user's warnings from that object. Parsing runs in stages: the source is sanitized,
 * block_text uncovers the TOML, toml++ parses it, node_to_json converts the tree, and a fixed set
 * of keys is copied out with defaults in place of wrong types. The readers and warning functions
 * work on that object rather than on the source, and they test its types again, so they also
 * accept an object with absent keys.
 */
#include "workspace/projects/script_metadata.hpp"

// toml++ in its header-only form: no shared library to load.
#include <toml++/toml.h>

#include <sstream>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "workspace/projects/pep440.hpp"

namespace orbelo::workspace {

namespace {

auto logger() { return get_logger("miniapp"); }

// Splits on line feeds and drops one carriage return before each, so a file with Windows line ends
// matches the same markers. A final line feed yields one more, empty line: "a\r\nb\n" gives "a",
// "b" and "". An empty text gives one empty line.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string line(text.substr(start, nl - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == text.size()) break;
        start = nl + 1;
    }
    return lines;
}

// An empty rest passes too. block_text uses this so that blanks may trail the opener while other
// text may not: "# /// scripts" opens nothing.
bool is_blank_rest(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\f' && c != '\v') return false;
    return true;
}

// The TOML text of the first "# /// script" block, or nothing.
std::optional<std::string> block_text(std::string_view source) {
    const auto lines = split_lines(source);
    const std::string_view opener = "# /// script";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with(opener) || !is_blank_rest(std::string_view(lines[i]).substr(opener.size()))) continue;
        // The block can reach only as far as the unbroken run of lines starting with "#". A blank
        // line or a line of code ends it, even if a closing marker follows later.
        std::size_t end = i + 1;
        while (end < lines.size() && lines[end].starts_with("#")) ++end;
        std::optional<std::size_t> closing;
        for (std::size_t k = i + 1; k < end; ++k)
            if (lines[k].starts_with("# ///")) closing = k;
        // An opener without a closing marker ends the search; no later block is tried.
        if (!closing) return std::nullopt;
        std::string toml_text;
        for (std::size_t k = i + 1; k < *closing; ++k) {
            std::string_view l = lines[k];
            // Each line here starts with "#", so removing one character is always possible. A bare
            // "#" becomes an empty TOML line.
            l.remove_prefix(l.starts_with("# ") ? 2 : 1);
            toml_text.append(l);
            toml_text += '\n';
        }
        return toml_text;
    }
    return std::nullopt;
}

// Each as_ call gives a null pointer unless the node has that type, so the chain acts as a switch
// on the type. Arrays and tables recurse. Dates and times have no JSON type and become the text
// toml++ prints for them.
Json node_to_json(const toml::node& n) {
    if (auto s = n.as_string()) return s->get();
    if (auto i = n.as_integer()) return i->get();
    if (auto f = n.as_floating_point()) return f->get();
    if (auto b = n.as_boolean()) return b->get();
    if (auto a = n.as_array()) {
        Json out = Json::array();
        for (const auto& item : *a) out.push_back(node_to_json(item));
        return out;
    }
    if (auto t = n.as_table()) {
        Json out = Json::object();
        for (const auto& [k, v] : *t) out[std::string(k.str())] = node_to_json(v);
        return out;
    }
    std::ostringstream os;
    if (auto d = n.as_date())
        os << d->get();
    else if (auto t = n.as_time())
        os << t->get();
    else if (auto dt = n.as_date_time())
        os << dt->get();
    if (!os.str().empty()) return os.str();
    return nullptr;
}

// Keeps the texts in their order and drops other elements: ["a", 3] becomes ["a"]. Anything but an
// array, null included, gives an empty array, so callers can pass a missing value.
Json texts_of(const Json& value) {
    Json out = Json::array();
    if (value.is_array())
        for (const auto& v : value)
            if (v.is_string()) out.push_back(v);
    return out;
}

// Lets llm_access be written in other types than a boolean. Numbers count when they are not zero,
// arrays and objects when they hold something, and null is false. A text is not read for its
// meaning: "false" counts as true.
bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// Integers are clamped before the narrowing to int, so 5000000000 becomes 1000000 and still
// exceeds the supported contract. A text counts only with one to seven digits, which std::stoi can
// neither reject nor overflow: "12" gives 12. The rest, such as "v2", "-1" or 1.5, falls back to
// 1.
int contract_of(const Json& v) {
    if (v.is_number_integer()) {
        const long long c = v.get<long long>();
        return c > 1000000 ? 1000000 : (c < -1000000 ? -1000000 : static_cast<int>(c));
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        const std::string s = trim(v.get<std::string>());
        if (!s.empty() && s.size() < 8 && s.find_first_not_of("0123456789") == std::string::npos) return std::stoi(s);
    }
    return 1;
}

std::string as_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

}  // namespace

// A block that parses gives an object with all its keys, even when the block says nothing. Only a
// missing or broken block gives an empty object, and that difference is what the empty() tests of
// the functions below rely on.
Json parse_pep723_metadata(std::string_view source) {
    const std::string text = sanitize_utf8(source);
    auto toml_text = block_text(text);
    if (!toml_text) return Json::object();
    Json root;
    try {
        // toml++ reports a syntax error by throwing, and one error discards the whole block, the
        // valid lines before it included.
        toml::table table = toml::parse(*toml_text);
        root = node_to_json(table);
    } catch (const std::exception& e) {
        logger()->warn("En-tête PEP 723 illisible, métadonnées du script ignorées: {}", e.what());
        return Json::object();
    }
    // Stays empty when tool or tool.orbelo is absent or not a table. The lookups below then fall
    // back to their defaults, while the top-level keys in root are still read.
    Json orbelo = Json::object();
    if (auto tool = root.find("tool"); tool != root.end() && tool->is_object())
        if (auto o = tool->find("orbelo"); o != tool->end() && o->is_object()) orbelo = *o;
    auto str_or_null = [](const Json& obj, const char* key) -> Json {
        auto it = obj.find(key);
        return it != obj.end() && it->is_string() ? *it : Json(nullptr);
    };
    // Numbers are kept beside texts because a version may be written without quotes, as in
    // tested-on = [3.11, "3.12"].
    Json tested = Json::array();
    if (auto it = orbelo.find("tested-on"); it != orbelo.end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_string() || v.is_number()) tested.push_back(v);
    // A blank version is stored as null, like a missing one. A real one keeps its spelling,
    // surrounding spaces included.
    Json version = nullptr;
    if (auto it = orbelo.find("version");
        it != orbelo.end() && it->is_string() && !trim(it->get<std::string>()).empty())
        version = *it;
    Json m = Json::object();
    m["stability"] = str_or_null(orbelo, "stability");
    m["requires_python"] = str_or_null(root, "requires-python");
    m["tested_on"] = tested;
    m["dependencies"] = texts_of(root.value("dependencies", Json()));
    m["description"] = str_or_null(orbelo, "description");
    // The contains test comes first because operator[] on an object that is not const would insert
    // the missing key.
    m["llm_access"] = orbelo.contains("llm_access") && truthy(orbelo["llm_access"]);
    m["modes"] = texts_of(orbelo.value("modes", Json()));
    m["secrets"] = texts_of(orbelo.value("secrets", Json()));
    m["version"] = version;
    m["changelog"] = texts_of(orbelo.value("changelog", Json()));
    m["contract"] = orbelo.contains("contract") ? contract_of(orbelo["contract"]) : 1;
    return m;
}

std::vector<std::string> metadata_texts(const Json& metadata, const char* key) {
    std::vector<std::string> out;
    if (!metadata.is_object()) return out;
    auto it = metadata.find(key);
    if (it == metadata.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// The const operator[] needs the key to exist, so the contains test has to stay in front of it.
bool metadata_llm_access(const Json& metadata) {
    return metadata.is_object() && metadata.contains("llm_access") && truthy(metadata["llm_access"]);
}

int metadata_contract(const Json& metadata) {
    if (!metadata.is_object() || !metadata.contains("contract")) return 1;
    return contract_of(metadata["contract"]);
}

// Any single operator counts as a bound, a lower one included: "requests>=2" gives no warning.
std::vector<std::string> unbounded_dependency_warnings(const std::vector<std::string>& dependencies) {
    static const char* const operators[] = {"==", ">=", "<=", "~=", "!=", "<", ">"};
    std::vector<std::string> out;
    for (const auto& dep : dependencies) {
        if (trim(dep).empty()) continue;
        // The environment marker is cut off first, since its own operators would pass for a bound:
        // "requests; python_version < '3.9'" is judged as "requests" and warned about.
        const std::string spec = dep.substr(0, dep.find(';'));
        bool bounded = false;
        for (const char* op : operators)
            if (spec.find(op) != std::string::npos) bounded = true;
        if (bounded) continue;
        const std::string t = trim(spec);
        // The name ends at extras, an operator or a blank, so "requests[socks]" is reported as
        // "requests".
        const std::string name = t.substr(0, t.find_first_of("[=<>!~; \t\r\n\f\v"));
        if (!name.empty()) out.push_back(name + " non borne — le script peut casser lors d'une future release.");
    }
    return out;
}

std::optional<std::string> check_version_regression(const Json& old_metadata, const Json& new_metadata,
                                                    bool source_changed) {
    // An empty old object means there was no usable block before, so there is nothing to compare
    // with.
    if (!source_changed || !old_metadata.is_object() || old_metadata.empty() || !new_metadata.is_object())
        return std::nullopt;
    auto version_of = [](const Json& m) -> std::optional<std::string> {
        auto it = m.find("version");
        if (it == m.end() || !it->is_string() || trim(it->get<std::string>()).empty()) return std::nullopt;
        return it->get<std::string>();
    };
    auto old_v = version_of(old_metadata), new_v = version_of(new_metadata);
    if (!old_v || !new_v) return std::nullopt;
    auto a = Pep440Version::parse(*old_v), b = Pep440Version::parse(*new_v);
    const std::string unchanged = "Version inchangee (" + *new_v + ") alors que le script a change.";
    // Without two readable versions there is no order, so only identical text warns: "beta" to
    // "beta" does, "beta" to "1.0" does not.
    if (!a || !b) return *old_v == *new_v ? std::optional<std::string>(unchanged) : std::nullopt;
    // The new version is compared with the old one, so a negative result is a step back, as from
    // 1.2 to 1.1.
    const int c = b->compare(*a);
    if (c < 0) return "La version recule (v" + *old_v + " -> v" + *new_v + ") alors que le script a change.";
    if (c == 0) return unchanged;
    return std::nullopt;
}

std::vector<std::string> metadata_warnings(const Json& metadata, const std::optional<std::string>& python_version) {
    std::vector<std::string> out;
    if (!metadata.is_object() || metadata.empty()) return out;
    std::optional<Pep440Version> current;
    // Stays empty when the interpreter's version is unknown or unreadable, and that turns off the
    // tested_on check further down. "3.11.7" gives "3.11".
    std::string major_minor;
    if (python_version) {
        current = Pep440Version::parse(*python_version);
        if (current && current->release.size() >= 2)
            major_minor = std::to_string(current->release[0]) + "." + std::to_string(current->release[1]);
    }
    if (auto rp = metadata.find("requires_python");
        rp != metadata.end() && rp->is_string() && !rp->get<std::string>().empty() && current) {
        std::string full = major_minor;
        // A missing patch number counts as 0, so "3.11" is tested against the range as "3.11.0".
        full += "." + std::to_string(current->release.size() > 2 ? current->release[2] : 0);
        auto inside = version_in_specifiers(full, rp->get<std::string>());
        // No answer from the range test gives no warning; only a definite "outside" does.
        if (inside && !*inside)
            out.push_back("Python " + full + " hors de la plage declaree (" + rp->get<std::string>() +
                          ") — le script peut ne pas fonctionner correctement.");
    }
    if (json_string(metadata, "stability") == "experimental")
        out.push_back("Ce script est marque 'experimental' — il peut changer ou contenir des bugs.");
    if (auto tested = metadata.find("tested_on");
        tested != metadata.end() && tested->is_array() && !tested->empty() && !major_minor.empty()) {
        bool matched = false;
        std::string entries;
        for (const auto& v : *tested) {
            const std::string t = as_text(v);
            // Compares by prefix, so an entry "3.11.4" covers an interpreter 3.11.7, whose
            // major_minor is "3.11".
            if (t.rfind(major_minor, 0) == 0) matched = true;
            entries += (entries.empty() ? "" : ", ") + t;
        }
        if (!matched)
            out.push_back("Ce script a ete teste sur Python " + entries + " (Python actuel : " + major_minor + ").");
    }
    for (auto& w : unbounded_dependency_warnings(metadata_texts(metadata, "dependencies"))) out.push_back(std::move(w));
    return out;
}

std::vector<std::string> metadata_warnings(const std::filesystem::path& script,
                                           const std::optional<std::string>& python_version) {
    auto bytes = read_file(script);
    if (!bytes) return {};
    return metadata_warnings(parse_pep723_metadata(*bytes), python_version);
}

}  // namespace orbelo::workspace
