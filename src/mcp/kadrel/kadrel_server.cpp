/*
 * Turns a tool call into requests to the application's local HTTP API and gives the JSON reply
 * back as text. KadrelServer::call looks the tool up, checks the arguments against its schema, and
 * lets answer either run a composed method or build one request from the table entry. LocalApi
 * sends it, finding port and token through environment variables or run files, and reads them
 * again when the application seems to have restarted. Failures travel as ordinary {ok: false,
 * error} objects, so they take the same way back as replies. Calls share the endpoint and the
 * compact_ flag without a lock, so they must run one at a time.
 */
#include "mcp/kadrel/kadrel_server.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "mcp/jsonrpc.hpp"

namespace orbelo::kadrel_mcp {

namespace {

constexpr const char* PORT_FILE = ".orbelo_port";
constexpr const char* TOKEN_FILE = ".orbelo_csrf";
constexpr const char* TOKEN_HEADER = "X-Orbelo-Token";
constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10000};

// A variable set to an empty string counts as unset, so an empty ORBELO_PORT or ORBELO_CSRF_TOKEN
// still lets the run files decide. The value is copied because the buffer getenv returns may
// change when the environment does.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Accepts digits only, after trimming, so a file holding "5123" and a newline gives 5123, while
// "+80", "80a" and "70000" give nothing.
std::optional<int> parse_port(std::string_view text) {
    std::string t(trim(text));
    // The length limit comes before stoi on purpose: five digits make at most 99999, which fits an
    // int, so the conversion below can't throw.
    if (t.empty() || t.size() > 5) return std::nullopt;
    if (!std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    int port = std::stoi(t);
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

// libcurl's "could not resolve" and "could not connect": nothing was sent.
bool is_connect_failure(const Error& e) {
    // Depends on the wording of the error detail, so a change to how the HTTP client formats it
    // would silently turn off the retry in LocalApi::call. The space and parenthesis after the
    // digit keep code 7 from matching longer codes such as 77.
    return e.kind == ErrorKind::network &&
           (e.detail.find(": curl 7 (") != std::string::npos || e.detail.find(": curl 6 (") != std::string::npos);
}

// Status 403 alone is not enough, because the API may refuse a request for reasons a new token
// wouldn't cure. The texts must match the application's own messages: the first may appear
// anywhere in the error, the second must be the whole of it.
bool is_token_refusal(long status, const Json& body) {
    if (status != 403 || !body.is_object()) return false;
    std::string error = json_string(body, "error");
    return error.find("Token invalide") != std::string::npos || error == "Acces refuse";
}

// The nested braces become a JSON object, not an array, because each inner pair starts with a
// string.
Json api_error(const std::string& text) { return {{"ok", false}, {"error", text}}; }

}  // namespace

// ------------------------------------------------------------------ discovery

std::vector<fs::path> run_file_folders() {
    if (data_dir_given()) return {resolve_data_dir()};
    std::vector<fs::path> folders = {per_system_data_dir()};
    // The project tree is searched only in a development run, and last, so a port file in the
    // per-system folder wins over it.
    if (run_kind() == RunKind::development) folders.push_back(project_root() / "data");
    return folders;
}

// Reads the environment and the files afresh at each call and keeps nothing, which is what lets
// LocalApi compare an old endpoint with a new one.
ApiEndpoint discover_endpoint(const std::vector<fs::path>& folders) {
    ApiEndpoint e;
    std::optional<fs::path> port_folder;
    std::optional<int> env_port;
    if (auto v = env_text("ORBELO_PORT")) env_port = parse_port(*v);
    // An ORBELO_PORT that is not a valid port is passed over, and the files are searched as if it
    // were unset.
    if (env_port) {
        e.port = *env_port;
    } else {
        for (const auto& f : folders) {
            auto text = read_file(f / PORT_FILE);
            auto port = text ? parse_port(*text) : std::nullopt;
            // A missing file and an unreadable number are treated alike: the next folder gets its
            // turn. If no folder has a port, e.port keeps DEFAULT_PORT.
            if (!port) continue;
            e.port = *port;
            port_folder = f;
            break;
        }
    }
    if (auto v = env_text("ORBELO_CSRF_TOKEN")) {
        e.token = *v;
        return e;
    }
    // The token of the program whose port was found; never one from another data directory.
    std::vector<fs::path> token_folders = port_folder ? std::vector<fs::path>{*port_folder} : folders;
    // Suppose folder A has only a token and folder B has port 5200: B is then the only folder
    // searched, and if it has no token file the token stays empty. With the port taken from
    // ORBELO_PORT or the default, all folders are searched in order. The first file that can be
    // read ends the search, even when it is blank.
    for (const auto& f : token_folders) {
        if (auto text = read_file(f / TOKEN_FILE)) {
            e.token = std::string(trim(*text));
            break;
        }
    }
    return e;
}

// The reason is a French sentence ending, which fill_path puts after the argument's name. Bytes
// are read as unsigned so that UTF-8 bytes from 0x80 up are not negative and mistaken for control
// characters.
std::optional<std::string> unsafe_segment_reason(std::string_view id) {
    if (id.empty()) return "vide";
    for (unsigned char c : id) {
        if (c == '/' || c == '\\') return "contient une barre oblique";
        if (c < 0x20 || c == 0x7F) return "contient un caractere de controle";
    }
    // This one test covers "." and ".." as well as trailing dots: "v1.2" passes, "v1." does not.
    if (id.back() == '.') return "finit par un point";
    return std::nullopt;
}

std::string encode_segment(std::string_view id) { return url_encode(id); }

// ------------------------------------------------------------------ local API

struct LocalApi::Sent {
    // The kind decides whether a resend is allowed. With refused, no connection was made, so
    // nothing can have been done. With failed, such as a timeout, the API may already have acted,
    // so call never repeats it. An answered request has a status, even if its body could not be
    // decoded.
    enum class Kind { answered, refused, failed } kind = Kind::failed;
    long status = 0;
    Json body;  // answered: the decoded reply, or the error object of an unreadable one
};

LocalApi::LocalApi(LocalApiOptions options) : options_(std::move(options)) {
    // Only the port is kept here; the token is left empty until the first call reads it.
    endpoint_.port = discover_endpoint(options_.folders).port;
}

LocalApi::Sent LocalApi::send(const std::string& method, const std::string& path, const std::optional<Json>& data) {
    HttpRequest req;
    req.method = method;
    req.url = "http://" + options_.host + ":" + std::to_string(endpoint_.port) + path;
    // Without a token the header is left out rather than sent empty.
    if (!endpoint_.token.empty()) req.headers.emplace_back(TOKEN_HEADER, endpoint_.token);
    if (data) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = dump_json(*data, -1);
    }
    // Keeps the connection limit within the overall one: the default 30 s timeout gives 10 s to
    // connect, a 5 s timeout gives 5 s.
    req.connect_timeout = std::min(CONNECT_TIMEOUT, options_.timeout);
    req.read_timeout = options_.timeout;
    req.total_timeout = options_.timeout;

    std::string body;
    bool too_large = false;
    auto r = http_stream(req, [&](std::string_view chunk) {
        // Tested before the append, so the buffer never grows past the limit. Returning false
        // stops the transfer, and the flag is looked at first below, so the user reads about the
        // size and not about an interrupted transfer.
        if (body.size() + chunk.size() > mcp::MCP_MAX_MESSAGE_BYTES) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    });
    Sent s;
    if (!r) {
        if (too_large)
            s.body = api_error("Erreur API: reponse trop volumineuse");
        else if (r.error().kind == ErrorKind::timeout)
            s.body = api_error(TIMEOUT_TEXT);
        else if (is_connect_failure(r.error()))
            s.kind = Sent::Kind::refused;
        else
            s.body = api_error("Erreur API: " + r.error().message);
        return s;
    }
    s.kind = Sent::Kind::answered;
    s.status = r->status;
    auto parsed = parse_json(body);
    // The status is not judged here: a 404 with a JSON body goes back as that body. A reply that
    // isn't JSON becomes an error object but still counts as answered.
    s.body = parsed ? std::move(*parsed) : api_error("Erreur API: " + parsed.error().message);
    return s;
}

Json LocalApi::call(const std::string& method, const std::string& path, const std::optional<Json>& data) {
    // Reads the token late, so an application that wrote its token file after this server started
    // is still recognised. The port found by the constructor is kept here; if it is out of date,
    // the refused connection below corrects it.
    if (!token_read_) {
        endpoint_.token = discover_endpoint(options_.folders).token;
        token_read_ = true;
    }
    Sent s = send(method, path, data);
    const bool refused = s.kind == Sent::Kind::refused;
    if (refused || (s.kind == Sent::Kind::answered && is_token_refusal(s.status, s.body))) {
        // The application may have restarted with a new token, maybe on another port: nothing
        // was done by the refused request, so it is sent again once the run files tell more.
        ApiEndpoint fresh = discover_endpoint(options_.folders);
        // After a refused connection only another port is worth a second try, since a new token
        // can't open a closed port. After a token refusal there must be a token, and the port or
        // token must differ, or the same refusal would come back.
        bool worth_retrying = refused ? fresh.port != endpoint_.port : !fresh.token.empty() && fresh != endpoint_;
        // Stored even without a resend, so the next call starts from the latest run files. There
        // is at most one resend per call, so this can't loop.
        endpoint_ = fresh;
        if (worth_retrying) s = send(method, path, data);
    }
    if (s.kind == Sent::Kind::refused) return api_error(NOT_RUNNING_TEXT);
    return std::move(s.body);
}

// ------------------------------------------------------------------ arguments

namespace {

// The labels carry their article because they complete the sentence "'x' doit etre ...".
const char* type_label(const std::string& type) {
    static const std::map<std::string, const char*> labels = {{"string", "un texte"},   {"boolean", "un booleen"},
                                                              {"integer", "un entier"}, {"number", "un nombre"},
                                                              {"object", "un objet"},   {"array", "une liste"}};
    auto it = labels.find(type);
    return it == labels.end() ? "d'un autre type" : it->second;
}

bool has_type(const Json& v, const std::string& type) {
    if (type == "string") return v.is_string();
    if (type == "boolean") return v.is_boolean();
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "number") return v.is_number();
    // JSON Schema counts 2.0 as an integer, so a float without a fraction passes and 2.5 does not.
    // whole_numbers_as_integers converts the accepted ones later.
    if (type == "integer") {
        if (v.is_number_integer()) return true;
        if (!v.is_number_float()) return false;
        double d = v.get<double>();
        return std::isfinite(d) && d == std::trunc(d);
    }
    // A type name not listed above puts no limit on the value.
    return true;
}

// Declared early because check_object and check_value call each other to follow nested schemas.
std::optional<std::string> check_value(const Json& schema, const Json& v, const std::string& where);

// Required names are checked before any value, so a missing argument is reported ahead of a wrong
// one. Required means present: a null satisfies it and is then judged by its type. Arguments that
// the schema doesn't list are not refused.
std::optional<std::string> check_object(const Json& schema, const Json& v, const std::string& prefix) {
    if (auto req = schema.find("required"); req != schema.end())
        for (const auto& name : *req)
            if (!v.contains(name.get<std::string>())) return "'" + prefix + name.get<std::string>() + "' est requis";
    if (auto props = schema.find("properties"); props != schema.end())
        for (auto it = props->begin(); it != props->end(); ++it)
            if (auto arg = v.find(it.key()); arg != v.end())
                if (auto fault = check_value(it.value(), *arg, prefix + it.key())) return fault;
    return std::nullopt;
}

// Stops at the first fault and names its place through `where`, which grows on the way down:
// "agents", then "agents[0]", then "agents[0].name". The type is tested first, so the range and
// size tests below see a value of the declared kind.
std::optional<std::string> check_value(const Json& schema, const Json& v, const std::string& where) {
    std::string type = json_string(schema, "type");
    if (!type.empty() && !has_type(v, type)) return "'" + where + "' doit etre " + type_label(type);
    if (auto e = schema.find("enum"); e != schema.end() && std::find(e->begin(), e->end(), v) == e->end()) {
        std::string allowed;
        // The message reads each permitted value as a string, so an enum in a tool schema must
        // hold strings only; get would throw on a number.
        for (const auto& a : *e) allowed += (allowed.empty() ? "" : ", ") + a.get<std::string>();
        return "'" + where + "' doit valoir " + allowed;
    }
    if (v.is_number()) {
        // Both bounds are inclusive: with a minimum of 1 and a maximum of 6, the values 1 and 6
        // pass and 0 and 7 fail.
        if (auto m = schema.find("minimum"); m != schema.end() && v.get<double>() < m->get<double>())
            return "'" + where + "' doit etre au moins " + m->dump();
        if (auto m = schema.find("maximum"); m != schema.end() && v.get<double>() > m->get<double>())
            return "'" + where + "' doit etre au plus " + m->dump();
    }
    if (v.is_array()) {
        if (auto m = schema.find("maxItems"); m != schema.end() && v.size() > m->get<std::size_t>())
            return "'" + where + "' accepte au plus " + m->dump() + " elements";
        if (auto items = schema.find("items"); items != schema.end())
            for (std::size_t i = 0; i < v.size(); ++i)
                if (auto fault = check_value(*items, v[i], where + "[" + std::to_string(i) + "]")) return fault;
    }
    // An object schema with neither list is free-form, and its content is not examined.
    if (v.is_object() && (schema.contains("properties") || schema.contains("required")))
        return check_object(schema, v, where + ".");
    return std::nullopt;
}

// A whole number written with a fraction (2.0) passes the schema's "integer" as JSON Schema
// reads it; the local API takes integers only, so it is sent as the integer it is.
void whole_numbers_as_integers(const Json& schema, Json& v) {
    if (!schema.is_object()) return;
    if (json_string(schema, "type") == "integer" && v.is_number_float()) {
        const double d = v.get<double>();
        // The bound lies just under 2^53, about 9.007e15, up to which a double holds each whole
        // number exactly, so the cast neither overflows nor changes the value. A larger number
        // stays a float.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) v = static_cast<long long>(d);
        return;
    }
    if (v.is_array()) {
        if (auto items = schema.find("items"); items != schema.end())
            for (auto& item : v) whole_numbers_as_integers(*items, item);
        return;
    }
    if (v.is_object())
        if (auto props = schema.find("properties"); props != schema.end() && props->is_object())
            for (auto it = props->begin(); it != props->end(); ++it)
                if (auto arg = v.find(it.key()); arg != v.end()) whole_numbers_as_integers(it.value(), *arg);
}

}  // namespace

// The object test must come first, because check_object looks arguments up by key. The empty
// prefix makes top-level names appear bare in messages.
std::optional<std::string> check_arguments(const Json& schema, const Json& arguments) {
    if (!arguments.is_object()) return "les arguments doivent former un objet";
    return check_object(schema, arguments, "");
}

// ------------------------------------------------------------------ tools

std::vector<mcp::ServerTool> kadrel_tools() {
    std::vector<mcp::ServerTool> out;
    // Each schema is JSON text in the table, and parse throws on a mistake, so a malformed schema
    // shows up when the server starts and not when the tool is first called.
    for (const auto& t : tool_table()) out.push_back({t.name, t.description, Json::parse(t.schema)});
    return out;
}

KadrelServer::KadrelServer(LocalApi& api) : api_(api) {
    // Stores pointers to the table's entries, so the vector behind tool_table must stay alive and
    // unchanged for as long as this server exists.
    for (const auto& t : tool_table()) tools_.emplace_back(&t, Json::parse(t.schema));
}

namespace {

// "{x}" in a path template becomes the argument x as one segment; the first id the local
// server could not keep in its segment stops the request.
std::optional<std::string> fill_path(const std::string& tmpl, const Json& args, std::string& out) {
    // On a fault `out` is left half built, so callers must use it only when nothing is returned.
    // With "/a/{id}/b" and the id "x y" the result is "/a/x%20y/b".
    out.clear();
    for (std::size_t i = 0; i < tmpl.size();) {
        if (tmpl[i] != '{') {
            out += tmpl[i++];
            continue;
        }
        std::size_t end = tmpl.find('}', i);
        // Each opening brace in a template must have its closing one, because the result of find
        // is used without a test.
        std::string name = tmpl.substr(i + 1, end - i - 1);
        std::string value = json_string(args, name);
        // Refuses before encoding, because the local server decodes the path before routing and an
        // encoded slash would still split the segment.
        if (auto reason = unsafe_segment_reason(value)) return "Identifiant invalide (" + name + ") : " + *reason + ".";
        out += encode_segment(value);
        i = end + 1;
    }
    return std::nullopt;
}

// Gives the names between braces in order, so "/a/{id}/b/{n}" yields "id" and "n". answer uses
// them to keep path arguments out of a `rest` body.
std::vector<std::string> path_arguments(const std::string& tmpl) {
    std::vector<std::string> names;
    for (std::size_t i = tmpl.find('{'); i != std::string::npos; i = tmpl.find('{', i + 1))
        names.push_back(tmpl.substr(i + 1, tmpl.find('}', i) - i - 1));
    return names;
}

}  // namespace

// Expects arguments that call has already checked and converted. A composed method takes over
// entirely, so the table's path, body and shape are not used for it.
Json KadrelServer::answer(const ToolDef& tool, const Json& args) {
    if (tool.composed) return (this->*tool.composed)(args);
    std::string path;
    if (auto fault = fill_path(tool.path, args, path)) return api_error(*fault);
    if (tool.flag_query) {
        std::string spec = tool.flag_query;
        auto eq = spec.find('=');
        // The flag is added only when true; an absent or false argument leaves the query out. A
        // spec of "k=a" with a true gives "?k=true".
        if (json_bool(args, spec.substr(eq + 1), false)) path += "?" + spec.substr(0, eq) + "=true";
    }
    std::optional<Json> body;
    switch (tool.body) {
        case BodyKind::none: break;
        case BodyKind::rest: {
            body = args;
            // The body starts as a copy, so erasing the path arguments leaves args untouched.
            // Arguments unknown to the schema are passed on with the rest.
            for (const auto& name : path_arguments(tool.path)) body->erase(name);
            break;
        }
        case BodyKind::fields: {
            body = Json::object();
            for (const auto& f : tool.fields) {
                // Presence decides, not value: an explicit null or false is sent as given and does
                // not bring in the fallback. The fallback is JSON text, so a string there needs
                // its own quotes.
                if (auto it = args.find(f.argument); it != args.end())
                    (*body)[f.key] = *it;
                else if (f.fallback)
                    (*body)[f.key] = Json::parse(f.fallback);
            }
            break;
        }
        // An absent argument gives an empty object, so the request still has a JSON body.
        case BodyKind::argument: body = args.value(tool.body_argument, Json::object()); break;
    }
    Json reply = api_.call(tool.method, path, body);
    // The shape function also receives error replies, since nothing here separates them, so it
    // must cope with {ok: false, error}.
    return tool.shape ? tool.shape(std::move(reply)) : reply;
}

Json KadrelServer::call(const std::string& name, const Json& arguments) {
    auto it = std::find_if(tools_.begin(), tools_.end(), [&](const auto& t) { return name == t.first->name; });
    if (it == tools_.end()) return mcp::text_result(dump_json(api_error("Unknown tool: " + name), 2));
    // The check runs on the arguments as received; only then is a copy converted, so that 2.0
    // reaches the API as 2. This order matters because the conversion follows the schema and
    // trusts the types it finds.
    if (auto fault = check_arguments(it->second, arguments))
        return mcp::text_result("Arguments invalides pour " + name + " : " + *fault, true);
    Json args = arguments;
    whole_numbers_as_integers(it->second, args);
    // Must be cleared before each answer: it belongs to the server object, and a compact listing
    // would otherwise leave the next tool's reply without indentation. It is read again only once
    // the answer is ready.
    compact_ = false;
    Json value;
    try {
        value = answer(*it->first, args);
    } catch (const std::exception& e) {
        value = api_error(std::string("Erreur interne: ") + e.what());
    }
    return mcp::text_result(dump_json(value, compact_ ? -1 : 2));
}

// The order of the locals matters: server holds a reference to api, and the handler given to frame
// holds one to server, so each must outlive the next, and they are destroyed in reverse.
// Descriptors 0 and 1 carry the protocol, so other code in this role must not print to standard
// output, where stray text would break the client's message stream.
int run_kadrel_mcp(const std::vector<std::string>&) {
    LocalApi api;
    KadrelServer server(api);
    mcp::McpServer frame({SERVER_NAME, SERVER_VERSION, kadrel_instructions()}, kadrel_tools(),
                         [&server](const std::string& name, const Json& args) { return server.call(name, args); });
    return frame.serve(0, 1);
}

}  // namespace orbelo::kadrel_mcp
