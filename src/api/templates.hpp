#pragma once
// Page templates with escape-by-default output.
//   {{ name }}  {{ user.email }}   the value, HTML-escaped
//   {{ name|safe }}                the value as is (only for markup the program built itself)
//   {% if name %} {% elif other %} {% else %} {% endif %}   ("not name" is accepted)
//   {% for item in list %} ... {% endfor %}
//   {# comment #}
// Values come from a JSON object; a missing name renders as nothing and counts as false.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orbelo::api {

class Template {
public:
    static Result<Template> parse(std::string_view source);
    std::string render(const Json& context) const;

    struct Node;

private:
    std::shared_ptr<const std::vector<Node>> nodes_;
};

// Templates looked up by name ("v3/login.html") in an ordered list of folders; a name that
// leaves its folder is refused. Parsed templates are kept until their file changes.
class TemplateStore {
public:
    explicit TemplateStore(std::vector<std::filesystem::path> folders = {});
    void add_folder(std::filesystem::path folder);
    // Renders with the globals, then the context (the context wins on a shared name).
    Result<std::string> render(const std::string& name, const Json& context) const;
    void set_globals(Json globals);
    Json globals() const;

private:
    struct Cached {
        std::filesystem::path path;
        std::filesystem::file_time_type mtime;
        Template tmpl;
    };
    Result<Template> load(const std::string& name) const;
    std::vector<std::filesystem::path> folders_;
    Json globals_ = Json::object();
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::string, Cached>> cache_;
};

}  // namespace orbelo::api
