#include "base/json.hpp"

#include <cmath>
#include <limits>

namespace orbelo {

namespace {

// Where a scan of JSON text stands: inside a string (its quotes and escapes included) or not.
class StringTracker {
public:
    // Whether `c`, the next character, belongs to a string.
    bool in_string(char c) {
        if (!in_string_) {
            in_string_ = c == '"';
            return in_string_;
        }
        if (escaped_)
            escaped_ = false;
        else if (c == '\\')
            escaped_ = true;
        else if (c == '"')
            in_string_ = false;
        return true;
    }

private:
    bool in_string_ = false;
    bool escaped_ = false;
};

}  // namespace

bool json_nesting_exceeds(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    StringTracker strings;
    for (const char c : text) {
        if (strings.in_string(c)) continue;
        switch (c) {
            case '[':
            case '{':
                if (++depth > max_depth) return true;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return false;
}

std::optional<std::size_t> json_object_end(std::string_view text, std::size_t open, std::size_t max_depth) {
    std::size_t depth = 0;
    StringTracker strings;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (strings.in_string(c)) continue;
        if (c == '{') {
            if (++depth > max_depth) return std::nullopt;
        } else if (c == '}' && depth > 0 && --depth == 0) {
            return i + 1;
        }
    }
    return std::nullopt;
}

Result<Json> parse_json(std::string_view text, std::size_t max_depth) {
    // The parser itself keeps its nesting on the heap, but the value it builds is copied,
    // dumped and compared by recursion: a deep one is refused before it exists.
    if (json_nesting_exceeds(text, max_depth))
        return fail(ErrorKind::parse,
                    "JSON invalide (imbrication trop profonde, " + std::to_string(max_depth) + " niveaux au plus)",
                    "nesting deeper than " + std::to_string(max_depth));
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        return fail(ErrorKind::parse, "JSON invalide (octet " + std::to_string(e.byte) + ")", e.what());
    } catch (const Json::exception& e) {
        // A number beyond a double (1e999999) is reported as out_of_range, not parse_error.
        return fail(ErrorKind::parse, "JSON invalide (nombre hors limites)", e.what());
    }
}

std::string dump_json(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {

const Json* find_member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::string json_string(const Json& obj, std::string_view key, std::string_view fallback) {
    const Json* v = find_member(obj, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::string(fallback);
}

bool json_bool(const Json& obj, std::string_view key, bool fallback) {
    const Json* v = find_member(obj, key);
    if (v && v->is_boolean()) return v->get<bool>();
    return fallback;
}

long long json_int(const Json& obj, std::string_view key, long long fallback) {
    const Json* v = find_member(obj, key);
    if (!v) return fallback;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<long long>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<unsigned long long>();
        return u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()) ? static_cast<long long>(u)
                                                                                           : fallback;
    }
    if (v->is_number_float()) {
        // A whole number written as 3.0 still counts; 2.5 or an out-of-range value does not.
        const double d = v->get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) {
            return static_cast<long long>(d);
        }
    }
    return fallback;
}

double json_number(const Json& obj, std::string_view key, double fallback) {
    const Json* v = find_member(obj, key);
    if (v && v->is_number()) return v->get<double>();
    return fallback;
}

}  // namespace orbelo
