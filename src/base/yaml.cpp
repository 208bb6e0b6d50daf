#include "base/yaml.hpp"

#include <yaml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/json.hpp"
#include "base/text.hpp"

namespace orbelo {

namespace {

// Scalar typing follows the YAML 1.1 implicit rules as PyYAML's safe loader applies them, so
// that files written by the earlier tools and by python3 read back to the same values.

constexpr std::string_view TAG_STR = "tag:yaml.org,2002:str";
constexpr std::string_view TAG_INT = "tag:yaml.org,2002:int";
constexpr std::string_view TAG_FLOAT = "tag:yaml.org,2002:float";
constexpr std::string_view TAG_BOOL = "tag:yaml.org,2002:bool";
constexpr std::string_view TAG_NULL = "tag:yaml.org,2002:null";
constexpr std::string_view TAG_MAP = "tag:yaml.org,2002:map";
constexpr std::string_view TAG_SEQ = "tag:yaml.org,2002:seq";
constexpr std::string_view TAG_TIMESTAMP = "tag:yaml.org,2002:timestamp";

// Aliases can make a small document expand into a huge value. Without aliases a document has
// fewer nodes than bytes, so the bound grows with the text; past it the document is refused.
constexpr std::size_t MIN_NODE_BUDGET = 100'000;
// Every YAML file is a stored one: the same room as the stored JSON files.
constexpr int MAX_DEPTH = static_cast<int>(MAX_STORED_JSON_DEPTH);

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view s, bool (*pred)(char)) {
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

bool is_null_plain(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_plain(std::string_view s) {
    for (std::string_view t : {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})
        if (s == t) return true;
    for (std::string_view f : {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})
        if (s == f) return false;
    return std::nullopt;
}

std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

// ":" [0-5]? [0-9], repeated at least once, covering all of s.
bool is_sexagesimal_tail(std::string_view s) {
    if (s.empty()) return false;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != ':') return false;
        ++i;
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i]) && i - start < 2) ++i;
        const std::size_t n = i - start;
        if (n == 0) return false;
        if (n == 2 && s[start] > '5') return false;
    }
    return true;
}

// Accumulates digits of `base`; nullopt on overflow of 64 unsigned bits.
std::optional<std::uint64_t> accumulate(std::string_view digits, unsigned base) {
    unsigned __int128 v = 0;
    for (char c : digits) {
        unsigned d = is_digit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        v = v * base + d;
        if (v > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
}

double accumulate_double(std::string_view digits, unsigned base) {
    double v = 0;
    for (char c : digits) v = v * base + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    return v;
}

Json signed_value(bool negative, std::optional<std::uint64_t> magnitude, double approx) {
    if (magnitude) {
        const std::uint64_t m = *magnitude;
        if (!negative) {
            if (m <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(m);
            return m;
        }
        if (m <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
            return static_cast<std::int64_t>(0 - m);
    }
    // Beyond 64 bits: the nearest double, the closest a Json number gets.
    return negative ? -approx : approx;
}

std::optional<Json> int_plain(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    std::string_view body = s;
    if (body[0] == '-' || body[0] == '+') {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    auto digits_of = [](std::string_view t, bool (*pred)(char)) { return !t.empty() && all_of(t, pred); };
    auto bin = [](char c) { return c == '0' || c == '1' || c == '_'; };
    auto oct = [](char c) { return (c >= '0' && c <= '7') || c == '_'; };
    auto hex = [](char c) { return is_hex(c) || c == '_'; };
    auto dec = [](char c) { return is_digit(c) || c == '_'; };

    unsigned base = 10;
    std::string digits;
    if (body.size() >= 2 && body.substr(0, 2) == "0b") {
        if (!digits_of(body.substr(2), bin)) return std::nullopt;
        base = 2;
        digits = without_underscores(body.substr(2));
    } else if (body.size() >= 2 && body.substr(0, 2) == "0x") {
        if (!digits_of(body.substr(2), hex)) return std::nullopt;
        base = 16;
        digits = without_underscores(body.substr(2));
    } else if (body == "0") {
        return Json(0);
    } else if (body[0] == '0') {
        if (!digits_of(body.substr(1), oct)) return std::nullopt;
        base = 8;
        digits = without_underscores(body);
    } else if (is_digit(body[0])) {
        const auto colon = body.find(':');
        const std::string_view head = body.substr(0, colon);
        if (!digits_of(head, dec)) return std::nullopt;
        if (colon != std::string_view::npos) {
            if (!is_sexagesimal_tail(body.substr(colon))) return std::nullopt;
            // Base 60: "1:30" is 90.
            unsigned __int128 v = 0;
            bool overflow = false;
            double approx = 0;
            std::string_view rest = body;
            while (!rest.empty()) {
                const auto next = rest.find(':');
                const std::string part = without_underscores(rest.substr(0, next));
                const double pd = accumulate_double(part, 10);
                approx = approx * 60 + pd;
                const auto pv = accumulate(part, 10);
                if (!pv) {
                    overflow = true;
                } else if (!overflow) {
                    v = v * 60 + *pv;
                    if (v > std::numeric_limits<std::uint64_t>::max()) overflow = true;
                }
                rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
            }
            std::optional<std::uint64_t> m;
            if (!overflow) m = static_cast<std::uint64_t>(v);
            return signed_value(negative, m, approx);
        }
        digits = without_underscores(body);
    } else {
        return std::nullopt;
    }
    if (digits.empty()) {
        // "0b_" passes the pattern but holds no digit.
        return std::nullopt;
    }
    return signed_value(negative, accumulate(digits, base), accumulate_double(digits, base));
}

// [eE][-+][0-9]+ covering all of s, or s empty.
bool is_exponent_or_empty(std::string_view s) {
    if (s.empty()) return true;
    return s.size() >= 3 && (s[0] == 'e' || s[0] == 'E') && (s[1] == '-' || s[1] == '+') &&
           all_of(s.substr(2), is_digit);
}

std::optional<double> to_double(std::string_view s) {
    double d = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return std::nullopt;
    if (r.ptr != s.data() + s.size()) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
        // Python's float() gives inf or 0.0 there.
        const auto e = s.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && s[e + 1] == '-';
        return tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return d;
}

std::optional<double> float_plain(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    std::string_view body = s;
    const bool has_sign = body[0] == '-' || body[0] == '+';
    if (has_sign) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (body == ".inf" || body == ".Inf" || body == ".INF") return sign * std::numeric_limits<double>::infinity();
    if (!has_sign && (body == ".nan" || body == ".NaN" || body == ".NAN"))
        return std::numeric_limits<double>::quiet_NaN();
    if (body.empty()) return std::nullopt;
    auto dec = [](char c) { return is_digit(c) || c == '_'; };

    if (body[0] == '.') {
        // \.[0-9][0-9_]*(exponent)?, no sign allowed.
        if (has_sign || body.size() < 2 || !is_digit(body[1])) return std::nullopt;
        std::size_t i = 2;
        while (i < body.size() && dec(body[i])) ++i;
        if (!is_exponent_or_empty(body.substr(i))) return std::nullopt;
        auto d = to_double(without_underscores(body));
        return d ? std::optional<double>(sign * *d) : std::nullopt;
    }
    if (!is_digit(body[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < body.size() && dec(body[i])) ++i;
    if (i < body.size() && body[i] == '.') {
        // [0-9][0-9_]*\.[0-9_]*(exponent)?
        std::size_t j = i + 1;
        while (j < body.size() && dec(body[j])) ++j;
        if (!is_exponent_or_empty(body.substr(j))) return std::nullopt;
        auto d = to_double(without_underscores(body));
        return d ? std::optional<double>(sign * *d) : std::nullopt;
    }
    if (i < body.size() && body[i] == ':') {
        // [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*: base 60 with a fraction on the last part.
        const auto dot = body.find('.', i);
        if (dot == std::string_view::npos) return std::nullopt;
        if (!is_sexagesimal_tail(body.substr(i, dot - i))) return std::nullopt;
        if (!all_of(body.substr(dot + 1), [](char c) { return is_digit(c) || c == '_'; })) return std::nullopt;
        double v = 0;
        std::string_view rest = body;
        while (!rest.empty()) {
            const auto next = rest.find(':');
            auto part = to_double(without_underscores(rest.substr(0, next)));
            if (!part) return std::nullopt;
            v = v * 60 + *part;
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
        }
        return sign * v;
    }
    return std::nullopt;
}

// PyYAML reads these as dates or date-times; they stay text here, but must be quoted on output.
bool is_timestamp_plain(std::string_view s) {
    auto digits = [&](std::size_t& i, std::size_t min, std::size_t max) {
        std::size_t n = 0;
        while (i < s.size() && is_digit(s[i]) && n < max) ++i, ++n;
        return n >= min;
    };
    auto lit = [&](std::size_t& i, char c) {
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    };
    std::size_t i = 0;
    if (!digits(i, 4, 4) || !lit(i, '-')) return false;
    const std::size_t month = i;
    if (!digits(i, 1, 2) || !lit(i, '-')) return false;
    const std::size_t day = i;
    if (!digits(i, 1, 2)) return false;
    if (i == s.size()) return day - month == 3 && i - day == 2;  // date alone: YYYY-MM-DD only
    if (s[i] == 'T' || s[i] == 't') {
        ++i;
    } else {
        std::size_t n = 0;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i, ++n;
        if (n == 0) return false;
    }
    if (!digits(i, 1, 2) || !lit(i, ':') || !digits(i, 2, 2) || !lit(i, ':') || !digits(i, 2, 2)) return false;
    if (lit(i, '.'))
        while (i < s.size() && is_digit(s[i])) ++i;
    if (i == s.size()) return true;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (lit(i, 'Z')) return i == s.size();
    if (!(lit(i, '-') || lit(i, '+')) || !digits(i, 1, 2)) return false;
    if (lit(i, ':') && !digits(i, 2, 2)) return false;
    return i == s.size();
}

// A number to YAML 1.2 readers (the core schema, with the underscores some of them allow):
// [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+, [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?.
// Null, booleans, infinities and NaN of that schema are all YAML 1.1 ones too.
bool yaml12_number(std::string_view s) {
    auto run = [&](std::size_t& i, bool (*first)(char), bool (*rest)(char)) {
        if (i >= s.size() || !first(s[i])) return false;
        ++i;
        while (i < s.size() && rest(s[i])) ++i;
        return true;
    };
    auto dec_rest = [](char c) { return is_digit(c) || c == '_'; };
    auto oct = [](char c) { return (c >= '0' && c <= '7') || c == '_'; };
    auto hex = [](char c) { return is_hex(c) || c == '_'; };
    std::size_t i = 2;
    if (s.size() > 2 && (s.substr(0, 2) == "0o" || s.substr(0, 2) == "0x"))
        return run(i, s[1] == 'o' ? +oct : +hex, s[1] == 'o' ? +oct : +hex) && i == s.size();
    i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!run(i, is_digit, dec_rest)) return false;
    } else {
        if (!run(i, is_digit, dec_rest)) return false;
        if (i < s.size() && s[i] == '.')
            for (++i; i < s.size() && dec_rest(s[i]);) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (!run(i, is_digit, is_digit)) return false;
    }
    return i == s.size();
}

// Any value a YAML 1.1 reader (PyYAML's implicit resolvers) or a YAML 1.2 one would give a
// plain scalar other than a string.
bool resolves_to_non_string(std::string_view s) {
    return is_null_plain(s) || bool_plain(s) || int_plain(s) || float_plain(s) || is_timestamp_plain(s) || s == "<<" ||
           s == "=" || yaml12_number(s);
}

// yaml-cpp decodes the escapes "\N" and "\_" to the lone bytes 0x85 and 0xA0 instead of the
// UTF-8 of U+0085 and U+00A0; those are put right, other invalid bytes become U+FFFD.
std::string clean_text(const std::string& s) {
    if (is_valid_utf8(s)) return s;
    std::string out;
    std::string invalid;  // a run of bad bytes, replaced as sanitize_utf8 does
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80                 ? 1
                              : c >= 0xC2 && c <= 0xDF ? 2
                              : c >= 0xE0 && c <= 0xEF ? 3
                              : c >= 0xF0 && c <= 0xF4 ? 4
                                                       : 0;
        if (n > 0 && i + n <= s.size() && is_valid_utf8(std::string_view(s).substr(i, n))) {
            out += sanitize_utf8(invalid);
            invalid.clear();
            out.append(s, i, n);
            i += n;
        } else if (c == 0x85 || c == 0xA0) {
            out += sanitize_utf8(invalid);
            invalid.clear();
            out += c == 0x85 ? "\xC2\x85" : "\xC2\xA0";
            ++i;
        } else {
            invalid += s[i++];
        }
    }
    return out + sanitize_utf8(invalid);
}

Error tag_error(const YAML::Node& node, const std::string& what) {
    const auto m = node.Mark();
    return Error(ErrorKind::parse,
                 "YAML invalide (ligne " + std::to_string(m.line + 1) + ", colonne " + std::to_string(m.column + 1) +
                     ") : " + what,
                 "tag " + node.Tag());
}

Result<Json> resolve_scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string text = clean_text(node.Scalar());
    if (tag == "!" || tag == TAG_STR || tag == TAG_TIMESTAMP) return Json(text);
    if (tag == "?") {
        if (is_null_plain(text)) return Json(nullptr);
        if (auto b = bool_plain(text)) return Json(*b);
        if (auto i = int_plain(text)) return *i;
        if (auto f = float_plain(text)) return Json(*f);
        return Json(text);
    }
    if (tag == TAG_INT) {
        if (auto i = int_plain(text)) return *i;
        return tl::unexpected(tag_error(node, "entier attendu"));
    }
    if (tag == TAG_FLOAT) {
        if (auto f = float_plain(text)) return Json(*f);
        if (auto i = int_plain(text)) return Json(i->get<double>());
        return tl::unexpected(tag_error(node, "nombre attendu"));
    }
    if (tag == TAG_BOOL) {
        if (auto b = bool_plain(text)) return Json(*b);
        return tl::unexpected(tag_error(node, "booléen attendu"));
    }
    if (tag == TAG_NULL) return Json(nullptr);
    return tl::unexpected(tag_error(node, "étiquette non prise en charge"));
}

struct Converter {
    std::size_t budget = MIN_NODE_BUDGET;
    std::size_t nodes = 0;

    Result<Json> convert(const YAML::Node& node, int depth) {
        if (++nodes > budget || depth > MAX_DEPTH) {
            return fail(ErrorKind::parse, "YAML invalide : document trop grand ou trop imbriqué",
                        "node or depth limit reached");
        }
        const std::string& tag = node.Tag();
        switch (node.Type()) {
            case YAML::NodeType::Undefined:
            case YAML::NodeType::Null: return Json(nullptr);
            case YAML::NodeType::Scalar: return resolve_scalar(node);
            case YAML::NodeType::Sequence: {
                if (tag != "?" && tag != "!" && tag != TAG_SEQ)
                    return tl::unexpected(tag_error(node, "étiquette non prise en charge"));
                Json out = Json::array();
                for (const auto& item : node) {
                    auto v = convert(item, depth + 1);
                    if (!v) return v;
                    out.push_back(std::move(*v));
                }
                return out;
            }
            case YAML::NodeType::Map: {
                if (tag != "?" && tag != "!" && tag != TAG_MAP)
                    return tl::unexpected(tag_error(node, "étiquette non prise en charge"));
                Json out = Json::object();
                for (const auto& kv : node) {
                    auto key = key_text(kv.first);
                    if (!key) return tl::unexpected(key.error());
                    if (out.contains(*key)) {
                        // A mapping's keys are unique: the file was written twice over, or
                        // by hand, and neither value can be taken for the right one.
                        return tl::unexpected(tag_error(kv.first, "clé en double « " + *key + " »"));
                    }
                    auto v = convert(kv.second, depth + 1);
                    if (!v) return v;
                    out[*key] = std::move(*v);
                }
                return out;
            }
        }
        return Json(nullptr);
    }

    // Keys are text: a plain key keeps its written form ("yes", "1"), a null key reads "null".
    Result<std::string> key_text(const YAML::Node& key) {
        ++nodes;
        if (key.IsNull()) return std::string("null");
        if (key.IsScalar()) return clean_text(key.Scalar());
        return tl::unexpected(tag_error(key, "clé composée non prise en charge"));
    }
};

// --- well-formedness ---

// yaml-cpp takes some broken documents for whole ones: a quoted scalar left open runs to the
// end of the stream, and a few indentation faults pass. libyaml, the reference reader, goes
// over the text first; a document it refuses is refused here too, with its place.
class EventCheck {
public:
    EventCheck() { ok_ = yaml_parser_initialize(&parser_) != 0; }
    ~EventCheck() {
        if (ok_) yaml_parser_delete(&parser_);
    }
    EventCheck(const EventCheck&) = delete;
    EventCheck& operator=(const EventCheck&) = delete;

    Status run(std::string_view text) {
        if (!ok_) return fail(ErrorKind::internal, "YAML invalide", "libyaml initialisation");
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        int depth = 0;
        for (;;) {
            yaml_event_t event;
            if (!yaml_parser_parse(&parser_, &event)) return parser_error();
            const yaml_event_type_t type = event.type;
            const auto mark = event.start_mark;
            yaml_event_delete(&event);
            if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
                if (++depth > MAX_DEPTH) {
                    return fail(ErrorKind::parse, "YAML invalide : document trop grand ou trop imbriqué",
                                "depth limit reached at line " + std::to_string(mark.line + 1));
                }
            } else if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) {
                --depth;
            } else if (type == YAML_STREAM_END_EVENT) {
                return {};
            }
        }
    }

private:
    Status parser_error() const {
        const auto& m = parser_.problem_mark;
        std::string detail = parser_.problem ? parser_.problem : "erreur de lecture";
        if (parser_.context) detail = std::string(parser_.context) + ": " + detail;
        return fail(
            ErrorKind::parse,
            "YAML invalide (ligne " + std::to_string(m.line + 1) + ", colonne " + std::to_string(m.column + 1) + ")",
            detail);
    }

    yaml_parser_t parser_{};
    bool ok_ = false;
};

// A multi-byte character whose last bytes are missing at the very end: the text was cut.
bool ends_inside_character(std::string_view s) {
    std::size_t back = 0;
    while (back < s.size() && back < 4 && (static_cast<unsigned char>(s[s.size() - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back == s.size()) return false;
    const auto lead = static_cast<unsigned char>(s[s.size() - 1 - back]);
    const std::size_t need = lead >= 0xF0 && lead <= 0xF4   ? 4
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                                                            : 0;
    return need > back + 1;
}

Status check_well_formed(std::string_view text) {
    if (ends_inside_character(text)) {
        return fail(ErrorKind::parse, "YAML invalide : le texte s'arrête au milieu d'un caractère",
                    "truncated UTF-8 sequence at the end");
    }
    EventCheck check;
    // Stray bytes elsewhere are read as U+FFFD, as the conversion reads them.
    if (!is_valid_utf8(text)) return check.run(sanitize_utf8(text));
    return check.run(text);
}

// --- output ---

// Decodes one code point of valid UTF-8 at s[i]; advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += n;
    return cp;
}

enum class Quoting { plain, single, double_quoted };

// Code points that go escaped inside double quotes: what PyYAML will not accept raw in a stream
// (C0 controls but tab and line feed, DEL, C1 controls, U+FFFE, U+FFFF) or takes for a line
// break (U+0085, U+2028, U+2029), the no-break space after C1 (as yaml-cpp always did) and the
// byte order mark.
bool needs_escape(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029 || cp == 0xFFFE ||
           cp == 0xFFFF;
}

// needs_escape over valid UTF-8, byte by byte: no code point is decoded.
bool any_escape(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return true;
            continue;
        }
        if (c == 0xC2 && i + 1 < n && p[i + 1] <= 0xA0) return true;  // U+0080 to U+00A0
        if (c == 0xE2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9))
            return true;  // U+2028, U+2029
        if (c == 0xEF && i + 2 < n &&
            ((p[i + 1] == 0xBB && p[i + 2] == 0xBF) || (p[i + 1] == 0xBF && p[i + 2] >= 0xBE)))
            return true;  // U+FEFF, U+FFFE, U+FFFF
    }
    return false;
}

// Text that starts with a letter (or any non-ASCII character) and is longer than every null
// and boolean word reads as a string to every reader: numbers, dates and the rest start
// otherwise.
bool plainly_text(std::string_view s) {
    if (s.empty()) return false;
    const auto c = static_cast<unsigned char>(s.front());
    return c >= 0x80 || (s.size() > 5 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')));
}

Quoting choose_quoting(std::string_view s) {
    if (any_escape(s)) return Quoting::double_quoted;
    if (s.empty() || (!plainly_text(s) && resolves_to_non_string(s))) return Quoting::single;
    constexpr std::string_view INDICATORS = "-?:,[]{}#&*!|>'\"%@` ";
    if (INDICATORS.find(s.front()) != std::string_view::npos) return Quoting::single;
    if (s.substr(0, 3) == "...") return Quoting::single;
    if (s.back() == ' ' || s.back() == ':') return Quoting::single;
    if (s.find(": ") != std::string_view::npos || s.find('#') != std::string_view::npos) return Quoting::single;
    return Quoting::plain;
}

void append_escape(std::string& out, char32_t cp) {
    static constexpr char HEX[] = "0123456789abcdef";
    switch (cp) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\t': out += "\\t"; return;
        case '\r': out += "\\r"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        default: break;
    }
    const int digits = cp <= 0xFF ? 2 : 4;
    out += digits == 2 ? "\\x" : "\\u";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(cp >> shift) & 0xF];
}

// A string scalar in the style its content calls for; `raw` may hold invalid UTF-8.
void append_string(std::string& out, const std::string& raw) {
    const std::string clean = is_valid_utf8(raw) ? std::string() : sanitize_utf8(raw);
    const std::string_view s = clean.empty() ? std::string_view(raw) : std::string_view(clean);
    switch (choose_quoting(s)) {
        case Quoting::plain: out += s; return;
        case Quoting::single:
            out += '\'';
            for (char c : s) {
                if (c == '\'') out += '\'';
                out += c;
            }
            out += '\'';
            return;
        case Quoting::double_quoted: {
            out += '"';
            std::size_t run = 0;
            for (std::size_t i = 0; i < s.size();) {
                const std::size_t at = i;
                const char32_t cp = next_code_point(s, i);
                if (cp != '"' && cp != '\\' && !needs_escape(cp)) continue;
                out.append(s.substr(run, at - run));
                append_escape(out, cp);
                run = i;
            }
            out.append(s.substr(run));
            out += '"';
            return;
        }
    }
}

// A float text PyYAML reads back as the same float: always a dot, a signed exponent.
std::string float_text(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    const auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = e == std::string::npos ? "" : s.substr(e);
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    return mantissa + exponent;
}

bool is_block(const Json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

// A key longer than this goes in the explicit form ("? key" then ": value"): readers refuse a
// longer implicit key.
constexpr std::size_t MAX_IMPLICIT_KEY_BYTES = 1024;

// Block-style YAML, two spaces per level, laid out as yaml-cpp's emitter lays it out: a
// mapping's entries and a sequence's items each start a line at the collection's column,
// except the first entry of a mapping that follows "- " (or a collection after an explicit
// key's ": ") on the same line; a sequence in a sequence starts on the next line; nested
// collections sit two columns further in; empty collections and scalars stay on their key's
// or item's line.
class YamlWriter {
public:
    explicit YamlWriter(std::string& out) : out(out) {}

    void document(const Json& v) {
        if (is_block(v))
            block(v, 0, false);
        else
            scalar_line(v);
    }

    // One item of a block sequence whose items start at `column`; without `indent_first` the
    // item continues the current line.
    void sequence_item(const Json& item, std::size_t column, bool indent_first = true) {
        if (indent_first) indent(column);
        if (is_block(item) && item.is_array()) {
            out += "-\n";  // a sequence in a sequence starts on the next line
            block(item, column + 2, false);
            return;
        }
        out += "- ";
        if (is_block(item))
            block(item, column + 2, true);
        else
            scalar_line(item);
    }

private:
    std::string& out;

    void indent(std::size_t column) { out.append(column, ' '); }

    void scalar(const Json& v) {
        switch (v.type()) {
            case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
            case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); break;
            case Json::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); break;
            case Json::value_t::number_float: out += float_text(v.get<double>()); break;
            case Json::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
            case Json::value_t::array: out += "[]"; break;
            case Json::value_t::object: out += "{}"; break;
            default: out += '~'; break;  // null, and what YAML cannot hold
        }
    }

    void scalar_line(const Json& v) {
        scalar(v);
        out += '\n';
    }

    // A non-empty collection at `column`; with `inline_first` its first line continues the
    // current one.
    void block(const Json& v, std::size_t column, bool inline_first) {
        bool first = true;
        if (v.is_array()) {
            for (const auto& item : v) {
                sequence_item(item, column, !(first && inline_first));
                first = false;
            }
            return;
        }
        for (const auto& [key, item] : v.items()) {
            if (!first || !inline_first) indent(column);
            first = false;
            if (key.size() > MAX_IMPLICIT_KEY_BYTES) {
                out += "? ";
                append_string(out, key);
                out += '\n';
                indent(column);
                out += ": ";
                if (is_block(item))
                    block(item, column + 2, true);
                else
                    scalar_line(item);
                continue;
            }
            append_string(out, key);
            out += ':';
            if (is_block(item)) {
                out += '\n';
                block(item, column + 2, false);
            } else {
                out += ' ';
                scalar_line(item);
            }
        }
    }
};

}  // namespace

Result<Json> parse_yaml(std::string_view text) {
    if (auto formed = check_well_formed(text); !formed) return tl::unexpected(formed.error());
    std::vector<YAML::Node> docs;
    try {
        docs = YAML::LoadAll(std::string(text));
    } catch (const YAML::Exception& e) {
        return fail(ErrorKind::parse,
                    "YAML invalide (ligne " + std::to_string(e.mark.line + 1) + ", colonne " +
                        std::to_string(e.mark.column + 1) + ")",
                    e.what());
    }
    if (docs.empty()) return Json(nullptr);
    if (docs.size() > 1) {
        return fail(ErrorKind::parse, "YAML invalide : un seul document attendu",
                    std::to_string(docs.size()) + " documents");
    }
    try {
        Converter converter;
        converter.budget = std::max(MIN_NODE_BUDGET, text.size() * 2);
        return converter.convert(docs.front(), 0);
    } catch (const YAML::Exception& e) {
        return fail(ErrorKind::parse, "YAML invalide", e.what());
    }
}

std::string dump_yaml(const Json& value) {
    std::string out;
    YamlWriter(out).document(value);
    return out;
}

void append_yaml_sequence_item(std::string& out, const Json& item, std::size_t column) {
    YamlWriter(out).sequence_item(item, column);
}

}  // namespace orbelo
