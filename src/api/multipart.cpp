#include "api/multipart.hpp"

#include <cctype>

namespace orbelo::api {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim_view(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The parameters after the first ';' of a header value: name (lower case) to value, quoted
// strings unquoted.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::size_t eq = value.find('=', i);
        std::size_t semi = value.find(';', i);
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            i = semi;
            continue;
        }
        std::string name = lower(trim_view(value.substr(i, eq - i)));
        std::size_t j = eq + 1;
        while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
        std::string v;
        if (j < value.size() && value[j] == '"') {
            ++j;
            while (j < value.size() && value[j] != '"') {
                if (value[j] == '\\' && j + 1 < value.size()) ++j;
                v += value[j++];
            }
            i = value.find(';', j);
        } else {
            std::size_t end = value.find(';', j);
            v = std::string(trim_view(value.substr(j, end == std::string_view::npos ? end : end - j)));
            i = end;
        }
        out.emplace_back(std::move(name), std::move(v));
    }
    return out;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    std::size_t semi = content_type.find(';');
    if (lower(trim_view(content_type.substr(0, semi))) != "multipart/form-data") return std::nullopt;
    for (auto& [name, value] : header_params(content_type))
        if (name == "boundary" && !value.empty()) return value;
    return std::nullopt;
}

Result<std::vector<FormPart>> parse_multipart(std::string_view body, const std::string& boundary) {
    auto bad = [](const char* detail) {
        return fail(ErrorKind::invalid_input, "Formulaire multipart invalide", detail);
    };
    if (boundary.empty() || boundary.size() > 70) return bad("boundary");
    const std::string delimiter = "--" + boundary;
    // The first delimiter opens the body (a preamble before it is ignored).
    std::size_t pos;
    if (body.substr(0, delimiter.size()) == delimiter) {
        pos = delimiter.size();
    } else {
        pos = body.find("\r\n" + delimiter);
        if (pos == std::string_view::npos) return bad("no delimiter");
        pos += 2 + delimiter.size();
    }
    const std::string next = "\r\n" + delimiter;
    std::vector<FormPart> parts;
    for (;;) {
        if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
        // Transport padding, then the line break that ends the delimiter line.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) != "\r\n") return bad("delimiter line");
        pos += 2;
        std::size_t head_end = body.find("\r\n\r\n", pos);
        std::size_t data_start;
        std::string_view head;
        if (body.substr(pos, 2) == "\r\n") {  // a part without headers
            head = {};
            data_start = pos + 2;
        } else {
            if (head_end == std::string_view::npos) return bad("part head");
            head = body.substr(pos, head_end - pos);
            data_start = head_end + 4;
        }
        std::size_t data_end = body.find(next, data_start);
        if (data_end == std::string_view::npos) return bad("no closing delimiter");
        FormPart part;
        bool named = false;
        std::size_t line_start = 0;
        while (line_start <= head.size()) {
            std::size_t line_end = head.find("\r\n", line_start);
            std::string_view line =
                head.substr(line_start, line_end == std::string_view::npos ? line_end : line_end - line_start);
            std::size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name = lower(trim_view(line.substr(0, colon)));
                std::string_view value = trim_view(line.substr(colon + 1));
                if (name == "content-disposition") {
                    if (lower(trim_view(value.substr(0, value.find(';')))) != "form-data")
                        return bad("disposition");
                    for (auto& [k, v] : header_params(value)) {
                        if (k == "name") {
                            part.name = v;
                            named = true;
                        } else if (k == "filename") {
                            part.filename = v;
                        }
                    }
                } else if (name == "content-type") {
                    part.content_type = std::string(value);
                }
            }
            if (line_end == std::string_view::npos) break;
            line_start = line_end + 2;
        }
        if (!named) return bad("part name");
        part.data = body.substr(data_start, data_end - data_start);
        parts.push_back(std::move(part));
        pos = data_end + next.size();
    }
}

}  // namespace orbelo::api
