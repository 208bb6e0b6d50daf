/*
 * Turns page source into a tree of nodes and renders that tree against JSON values, with a store
 * that finds the source on disk and keeps the parsed result. tokenize cuts the source into flat
 * tokens, Parser nests them into Node vectors, and a Template holds the tree as shared constant
 * data. render_nodes walks it, resolving names through a chain of Scope objects that gains one
 * link per nested loop. TemplateStore::render joins the two halves: it loads the template, merges
 * the caller's context over the globals and renders. One mutex guards folders, globals and cache;
 * it is held in short sections, not while files are read or parsed.
 */
#include "api/templates.hpp"

#include <variant>

#include "base/files.hpp"
#include "base/text.hpp"

namespace orbelo::api {

// One struct serves all five kinds, and `kind` decides which fields count: a for block keeps its
// list name in `content` and its loop variable in `var`. Parser builds the simple nodes by
// position (kind, content, then four empty fields), so a change to the field order here must be
// followed there.
struct Template::Node {
    enum Kind { text, value, raw, if_block, for_block } kind = text;
    std::string content;  // text, or the value's name
    // if: one branch per if/elif (condition, negated, body), then the else body.
    struct Branch {
        std::string name;
        bool negated = false;
        std::vector<Node> body;
    };
    std::vector<Branch> branches;
    std::vector<Node> else_body;
    // for: loop variable, list name, body.
    std::string var;
    std::vector<Node> body;
};

namespace {

using Node = Template::Node;

struct Token {
    enum Kind { text, expr, tag } kind;
    std::string content;
};

// Splits the source in one pass. "Hi {{ name }}!" opens at 3 and closes at 11, giving text "Hi ",
// expr "name" and, resuming at 13, text "!". Whitespace around a tag stays in the neighbouring
// text.
Result<std::vector<Token>> tokenize(std::string_view src) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < src.size()) {
        auto open = src.find('{', i);
        // A lone brace is ordinary text, as in CSS or JavaScript: only "{{", "{%" and "{#" open a
        // tag, so the search moves on past any other "{".
        while (open != std::string_view::npos && open + 1 < src.size() && src[open + 1] != '{' &&
               src[open + 1] != '%' && src[open + 1] != '#')
            open = src.find('{', open + 1);
        // No tag is left, or the last brace is the final character: the rest is text as it stands.
        if (open == std::string_view::npos || open + 1 >= src.size()) {
            out.push_back({Token::text, std::string(src.substr(i))});
            break;
        }
        if (open > i) out.push_back({Token::text, std::string(src.substr(i, open - i))});
        char kind = src[open + 1];
        std::string_view close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
        auto end = src.find(close, open + 2);
        if (end == std::string_view::npos)
            return fail(ErrorKind::parse, "Modele invalide", "unclosed tag at " + std::to_string(open));
        std::string inner = trim(src.substr(open + 2, end - open - 2));
        // A comment matches neither test, so it yields no token and vanishes from the output.
        if (kind == '{') out.push_back({Token::expr, inner});
        if (kind == '%') out.push_back({Token::tag, inner});
        i = end + 2;
    }
    return out;
}

// Accepts ASCII-style identifiers with dots for paths. The cast matters: std::isalnum is undefined
// for a negative char, which a UTF-8 byte can be.
bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
    return true;
}

// Splits on runs of blanks, so tags compare by word however they are spaced.
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Recursive descent over the tokens. Nested calls share `pos`, so when a block's body returns, the
// outer level resumes right after the closing tag. It refers to the token vector, which must
// outlive it.
struct Parser {
    const std::vector<Token>& tokens;
    std::size_t pos = 0;

    // Parses until one of the closing tags (returned in `closer`), or to the end when none.
    Result<std::vector<Node>> parse_until(const std::vector<std::string>& closers, std::string& closer) {
        std::vector<Node> nodes;
        while (pos < tokens.size()) {
            const Token& t = tokens[pos++];
            if (t.kind == Token::text) {
                nodes.push_back(Node{Node::text, t.content, {}, {}, {}, {}});
                continue;
            }
            if (t.kind == Token::expr) {
                std::string name = t.content;
                Node::Kind kind = Node::value;
                // Only the first bar splits, so "a|safe|x" asks for a filter named "safe|x" and is
                // refused.
                auto bar = name.find('|');
                if (bar != std::string::npos) {
                    std::string filter = trim(name.substr(bar + 1));
                    name = trim(name.substr(0, bar));
                    if (filter != "safe") return fail(ErrorKind::parse, "Modele invalide", "unknown filter " + filter);
                    kind = Node::raw;
                }
                if (!valid_name(name)) return fail(ErrorKind::parse, "Modele invalide", "bad expression " + name);
                nodes.push_back(Node{kind, name, {}, {}, {}, {}});
                continue;
            }
            auto w = words(t.content);
            if (w.empty()) return fail(ErrorKind::parse, "Modele invalide", "empty tag");
            // Closers are tested before block openers. The whole tag text is returned, since an
            // elif still carries its condition. A closer that the current block does not expect,
            // such as endif inside a for, falls through to "unknown tag".
            for (const auto& c : closers)
                if (w[0] == c) {
                    closer = t.content;
                    return nodes;
                }
            if (w[0] == "if") {
                Node node;
                node.kind = Node::if_block;
                std::string cond = t.content.substr(2);
                // One turn per if or elif. For "if a", "elif b", "else", "endif", the first turn
                // stores a and continues with " b" as the condition; the second stores b, then
                // reads the else body up to endif.
                for (;;) {
                    auto cw = words(cond);
                    Node::Branch branch;
                    if (cw.size() == 2 && cw[0] == "not") {
                        branch.negated = true;
                        branch.name = cw[1];
                    } else if (cw.size() == 1) {
                        branch.name = cw[0];
                    } else {
                        return fail(ErrorKind::parse, "Modele invalide", "bad condition " + cond);
                    }
                    if (!valid_name(branch.name))
                        return fail(ErrorKind::parse, "Modele invalide", "bad condition " + cond);
                    std::string end;
                    auto body = parse_until({"elif", "else", "endif"}, end);
                    if (!body) return tl::unexpected(body.error());
                    branch.body = std::move(*body);
                    node.branches.push_back(std::move(branch));
                    auto ew = words(end);
                    if (ew.empty()) return fail(ErrorKind::parse, "Modele invalide", "unclosed if");
                    if (ew[0] == "elif") {
                        cond = end.substr(4);
                        continue;
                    }
                    if (ew[0] == "else") {
                        std::string end2;
                        // Only endif may close an else body, so a second else or a later elif is
                        // an error.
                        auto else_body = parse_until({"endif"}, end2);
                        if (!else_body) return tl::unexpected(else_body.error());
                        if (end2.empty()) return fail(ErrorKind::parse, "Modele invalide", "unclosed if");
                        node.else_body = std::move(*else_body);
                    }
                    break;
                }
                nodes.push_back(std::move(node));
                continue;
            }
            if (w[0] == "for") {
                if (w.size() != 4 || w[2] != "in" || !valid_name(w[1]) || !valid_name(w[3]))
                    return fail(ErrorKind::parse, "Modele invalide", "bad loop " + t.content);
                Node node;
                node.kind = Node::for_block;
                node.var = w[1];
                node.content = w[3];
                std::string end;
                auto body = parse_until({"endfor"}, end);
                if (!body) return tl::unexpected(body.error());
                if (end.empty()) return fail(ErrorKind::parse, "Modele invalide", "unclosed for");
                node.body = std::move(*body);
                nodes.push_back(std::move(node));
                continue;
            }
            return fail(ErrorKind::parse, "Modele invalide", "unknown tag " + t.content);
        }
        // The tokens ran out inside a block. At the top level there are no closers, and reaching
        // the end is the normal way out.
        if (!closers.empty()) return fail(ErrorKind::parse, "Modele invalide", "missing " + closers.back());
        return nodes;
    }
};

// Scopes searched innermost first: loop variables, then the context.
struct Scope {
    // Both members point at data owned elsewhere, so a Scope must not outlive the values or the
    // parent it was built from.
    const Json& values;
    const Scope* parent;
};

// Resolves a dotted path: "user.email" finds `user` in the scopes, then `email` inside it, and
// "rows.0.id" indexes an array on the way. Returns null when a step is missing; the pointer is
// into the caller's JSON.
const Json* lookup(const Scope& scope, const std::string& name) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= name.size()) {
        auto dot = name.find('.', i);
        if (dot == std::string::npos) dot = name.size();
        parts.push_back(name.substr(i, dot - i));
        i = dot + 1;
    }
    const Json* cur = nullptr;
    // The nearest scope holding the first segment settles the search, even if the rest of the path
    // then fails there. A loop variable `user` thus hides the context's `user` completely.
    for (const Scope* s = &scope; s && !cur; s = s->parent)
        if (s->values.is_object()) {
            auto it = s->values.find(parts[0]);
            if (it != s->values.end()) cur = &*it;
        }
    for (std::size_t p = 1; cur && p < parts.size(); ++p) {
        if (cur->is_object()) {
            auto it = cur->find(parts[p]);
            cur = it == cur->end() ? nullptr : &*it;
        } else if (cur->is_array() && !parts[p].empty() &&
                   parts[p].find_first_not_of("0123456789") == std::string::npos) {
            std::size_t idx = std::stoul(parts[p]);
            cur = idx < cur->size() ? &(*cur)[idx] : nullptr;
        } else {
            cur = nullptr;
        }
    }
    return cur;
}

// Missing, null, false, zero, the empty string and empty arrays or objects count as false. The
// strings "0" and "false" are not empty, so they count as true.
bool truthy(const Json* v) {
    if (!v || v->is_null()) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_integer()) return v->get<long long>() != 0;
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_string()) return !v->get_ref<const std::string&>().empty();
    return !v->empty();
}

// Strings come out without JSON quotes; other non-null values are written as JSON text.
std::string as_text(const Json* v) {
    if (!v || v->is_null()) return {};
    if (v->is_string()) return v->get<std::string>();
    return dump_json(*v, -1);
}

void render_nodes(const std::vector<Node>& nodes, const Scope& scope, std::string& out) {
    for (const auto& n : nodes) {
        switch (n.kind) {
            case Node::text: out += n.content; break;
            case Node::value: out += html_escape(as_text(lookup(scope, n.content))); break;
            case Node::raw: out += as_text(lookup(scope, n.content)); break;
            case Node::if_block: {
                bool done = false;
                for (const auto& b : n.branches) {
                    bool t = truthy(lookup(scope, b.name));
                    // Comparing with `negated` covers both forms: a missing name gives false,
                    // which differs from true under "not", so "if not x" runs its body.
                    if (t != b.negated) {
                        render_nodes(b.body, scope, out);
                        done = true;
                        break;
                    }
                }
                if (!done) render_nodes(n.else_body, scope, out);
                break;
            }
            case Node::for_block: {
                const Json* list = lookup(scope, n.content);
                // A missing list or a value that is not an array renders nothing; the break leaves
                // the switch and the following nodes still render.
                if (!list || !list->is_array()) break;
                for (const auto& item : *list) {
                    // Each item gets a fresh one-key object, alive until its body is rendered,
                    // because `inner` only refers to it.
                    Json vars = Json::object();
                    vars[n.var] = item;
                    Scope inner{vars, &scope};
                    render_nodes(n.body, inner, out);
                }
                break;
            }
        }
    }
}

}  // namespace

Result<Template> Template::parse(std::string_view source) {
    auto tokens = tokenize(source);
    if (!tokens) return tl::unexpected(tokens.error());
    Parser parser{*tokens};
    std::string closer;
    auto nodes = parser.parse_until({}, closer);
    if (!nodes) return tl::unexpected(nodes.error());
    Template t;
    // Copies of a Template share this tree, which is constant, so handing one out of the cache
    // does not copy the nodes.
    t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(*nodes));
    return t;
}

std::string Template::render(const Json& context) const {
    std::string out;
    // A default-constructed Template has no tree and renders as an empty string.
    if (!nodes_) return out;
    Scope scope{context, nullptr};
    render_nodes(*nodes_, scope, out);
    return out;
}

TemplateStore::TemplateStore(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {}

void TemplateStore::add_folder(std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    folders_.push_back(std::move(folder));
}

void TemplateStore::set_globals(Json globals) {
    std::lock_guard lock(mutex_);
    globals_ = std::move(globals);
}

Json TemplateStore::globals() const {
    std::lock_guard lock(mutex_);
    return globals_;
}

// The first folder with a readable file wins, so folder order decides overrides. A parse error is
// returned at once, without trying the folders after it.
Result<Template> TemplateStore::load(const std::string& name) const {
    std::filesystem::path rel(name);
    if (name.empty() || rel.is_absolute()) return fail(ErrorKind::not_found, "Modele introuvable", name);
    // Compared component by component: "v3/../x.html" is refused, while "a..b.html" is an ordinary
    // name.
    for (const auto& part : rel)
        if (part == "..") return fail(ErrorKind::not_found, "Modele introuvable", name);
    std::vector<std::filesystem::path> folders;
    {
        std::lock_guard lock(mutex_);
        // Works on a copy so that disk access below runs without the lock.
        folders = folders_;
    }
    for (const auto& folder : folders) {
        auto path = folder / rel;
        std::error_code ec;
        auto mtime = std::filesystem::last_write_time(path, ec);
        if (ec) continue;
        {
            std::lock_guard lock(mutex_);
            // The path is compared too: if a file of that name appears in an earlier folder, the
            // entry from the later one no longer matches.
            for (const auto& [key, cached] : cache_)
                if (key == name && cached.path == path && cached.mtime == mtime) return cached.tmpl;
        }
        auto text = read_file(path);
        if (!text) continue;
        auto tmpl = Template::parse(*text);
        if (!tmpl) return tl::unexpected(tmpl.error());
        std::lock_guard lock(mutex_);
        // Keeps one entry per name. The time stored was read before the text, so a write in
        // between shows up as a changed time on the next load.
        std::erase_if(cache_, [&](const auto& e) { return e.first == name; });
        cache_.push_back({name, Cached{path, mtime, *tmpl}});
        return *tmpl;
    }
    return fail(ErrorKind::not_found, "Modele introuvable", name);
}

Result<std::string> TemplateStore::render(const std::string& name, const Json& context) const {
    auto tmpl = load(name);
    if (!tmpl) return tl::unexpected(tmpl.error());
    // A private copy: the context's keys overwrite it without touching the shared globals. A
    // context that is not an object adds nothing.
    Json values = globals();
    if (context.is_object())
        for (auto it = context.begin(); it != context.end(); ++it) values[it.key()] = it.value();
    return tmpl->render(values);
}

}  // namespace orbelo::api
