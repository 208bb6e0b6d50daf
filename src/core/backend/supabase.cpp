/*
 * Builds HTTP requests for a Supabase project, sends them, and turns the answers into JSON, typed
 * values or errors. Client calls and table queries both go through make_request, which sets
 * address and timeouts, then SupabaseClient::send, which adds the credentials. That send hands
 * back any HTTP status, so the caller must check it, either through json_answer or with ok(). A
 * TableQuery gathers filters by chained calls, and nothing leaves until a final call such as
 * execute or insert. It holds its client by reference, so the client must outlive it. The two
 * shared clients at the end are created on first use, under one mutex.
 */
#include "core/backend/supabase.hpp"

#include <algorithm>
#include <charconv>

#include <stdlib.h>

#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"

// Deployment values of the maker's hosted project, given at build time; blank: local mode.
#ifndef ORBELO_SUPABASE_DEFAULT_URL
#define ORBELO_SUPABASE_DEFAULT_URL ""
#endif
#ifndef ORBELO_SUPABASE_DEFAULT_ANON_KEY
#define ORBELO_SUPABASE_DEFAULT_ANON_KEY ""
#endif

namespace orbelo {

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("supabase"); }

// A path segment (or several joined by "/"), each part encoded.
std::string encode_path(const std::string& path) {
    // Encodes segment by segment so that the slashes stay separators: for "a/b c", "a" and "b c"
    // are encoded apart and joined by a plain "/". Encoding the whole string at once would risk
    // turning the folders into one name.
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // With no slash left, npos as the length takes the rest of the string; otherwise the
        // length is the distance to the next slash.
        out += url_encode(path.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// A value inside in.(...): quoted when it holds a reserved character.
std::string list_value(const std::string& v) {
    // An empty value is quoted too. Besides being valid in the list, this gives it a visible form,
    // which in() relies on to place its commas.
    if (v.find_first_of(",()\"\\: ") == std::string::npos && !v.empty()) return v;
    std::string out = "\"";
    for (char c : v) {
        // Inside quotes only the quote and the backslash need escaping: a"b becomes "a\"b", while
        // a,b becomes "a,b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The auth, table and storage services name their error text differently, so the keys are tried in
// turn and the first non-empty one wins. "error" comes last because it often holds a short code
// where "error_description" holds the sentence.
std::string message_of(const Json& body) {
    for (const char* key : {"message", "msg", "error_description", "error"}) {
        std::string m = json_string(body, key);
        if (!m.empty()) return m;
    }
    return {};
}

// The status is tested before the body, so a failed answer becomes a status error even when its
// body is not JSON. A successful answer without a body gives JSON null rather than a parse error;
// callers that need an object or a list must handle that null.
Result<Json> json_answer(const HttpResponse& response) {
    if (!response.ok()) return tl::unexpected(supabase_status_error(response));
    if (response.body.empty()) return Json(nullptr);
    auto parsed = parse_json(response.body);
    if (!parsed) return fail(ErrorKind::parse, "Réponse invalide du service de comptes", parsed.error().detail);
    return *parsed;
}

// Tells an unset variable (nullopt) from one set to an empty value (an empty string).
// supabase_settings depends on the difference: an empty value still replaces the built-in default.
// The text is copied at once, as a later change to the environment may invalidate getenv's
// pointer.
std::optional<std::string> env_value(const char* name) {
    const char* v = getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

// Looks for a readable message in a JSON object body, and falls back to the start of the raw body
// when there is none, as with a proxy's HTML page. The body is sanitized before it is cut, so the
// cut works on valid UTF-8. The message keeps up to 200 units of the body, the detail up to 500.
Error supabase_status_error(const HttpResponse& response) {
    std::string message;
    if (auto parsed = parse_json(response.body); parsed && parsed->is_object()) message = message_of(*parsed);
    if (message.empty()) message = utf8_truncate(sanitize_utf8(response.body), 200);
    const std::string status = std::to_string(response.status);
    return Error(response.status == 404 ? ErrorKind::not_found : ErrorKind::http_status,
                 "Erreur du service de comptes (" + status + "): " + message,
                 "HTTP " + status + ": " + utf8_truncate(sanitize_utf8(response.body), 500));
}

// Does not fail on an unexpected shape: raw stays an empty object unless j is one. Callers detect
// a bad answer by the empty id, as get_user does.
AuthUser AuthUser::from_json(const Json& j) {
    AuthUser u;
    u.id = json_string(j, "id");
    u.email = json_string(j, "email");
    if (j.is_object()) u.raw = j;
    return u;
}

// Missing fields take defaults instead of raising an error, so a session is usable only if
// access_token is non-empty; token_grant makes that check. The user is filled only when the answer
// carries one.
AuthSession AuthSession::from_json(const Json& j) {
    AuthSession s;
    s.access_token = json_string(j, "access_token");
    s.refresh_token = json_string(j, "refresh_token");
    s.token_type = json_string(j, "token_type", "bearer");
    s.expires_in = json_int(j, "expires_in", 0);
    s.expires_at = json_int(j, "expires_at", 0);
    if (j.is_object() && j.contains("user")) s.user = AuthUser::from_json(j["user"]);
    return s;
}

// ---------------------------------------------------------------------------------------------

SupabaseClient::SupabaseClient(std::string url, std::string api_key, SupabaseTimeouts timeouts)
    : url_(std::move(url)), api_key_(std::move(api_key)), timeouts_(timeouts) {
    while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

// path_and_query must start with "/", since the constructor strips every trailing slash from the
// base address. The HTTP client has a single stall limit, so the larger of read and write is used:
// with the defaults, max(15000, 10000) gives 15000 ms.
HttpRequest SupabaseClient::make_request(std::string method, const std::string& path_and_query) const {
    HttpRequest r;
    r.method = std::move(method);
    r.url = url_ + path_and_query;
    r.connect_timeout = timeouts_.connect;
    r.read_timeout = std::max(timeouts_.read, timeouts_.write);
    return r;
}

// An error here means the exchange itself failed; a 4xx or 5xx answer is still a success of this
// call. The request is taken by value, so the added headers never touch the caller's copy.
Result<HttpResponse> SupabaseClient::send(HttpRequest request, const std::string& access_token) const {
    request.headers.emplace_back("apikey", api_key_);
    request.bearer = access_token.empty() ? api_key_ : access_token;
    return http_request(request);
}

// Shared path of password sign-in, refresh and code exchange, which differ only in grant name and
// body. No user token exists yet, so an empty one is passed and the client's key serves as bearer.
Result<AuthSession> SupabaseClient::token_grant(const std::string& grant, const Json& body) const {
    HttpRequest r = make_request("POST", "/auth/v1/token?grant_type=" + url_encode(grant));
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = dump_json(body, -1);
    auto response = send(std::move(r), {});
    if (!response) return tl::unexpected(response.error());
    auto answer = json_answer(*response);
    if (!answer) return tl::unexpected(answer.error());
    AuthSession s = AuthSession::from_json(*answer);
    // A 2xx answer without a token is refused here, so callers never receive a session they cannot
    // use.
    if (s.access_token.empty())
        return fail(ErrorKind::parse, "Réponse invalide du service de comptes", "no access_token");
    return s;
}

Result<AuthSession> SupabaseClient::sign_in_with_password(const std::string& email, const std::string& password) const {
    return token_grant("password", Json{{"email", email}, {"password", password}});
}

Result<AuthSession> SupabaseClient::refresh_session(const std::string& refresh_token) const {
    return token_grant("refresh_token", Json{{"refresh_token", refresh_token}});
}

Result<AuthSession> SupabaseClient::exchange_code_for_session(const std::string& auth_code,
                                                              const std::string& code_verifier) const {
    return token_grant("pkce", Json{{"auth_code", auth_code}, {"code_verifier", code_verifier}});
}

// The server identifies the user from the bearer token alone. An answer without an id is treated
// as invalid, so a successful result has a non-empty id.
Result<AuthUser> SupabaseClient::get_user(const std::string& access_token) const {
    auto response = send(make_request("GET", "/auth/v1/user"), access_token);
    if (!response) return tl::unexpected(response.error());
    auto answer = json_answer(*response);
    if (!answer) return tl::unexpected(answer.error());
    AuthUser u = AuthUser::from_json(*answer);
    if (u.id.empty()) return fail(ErrorKind::parse, "Réponse invalide du service de comptes", "user without id");
    return u;
}

// The answer is returned unparsed into a type because its shape depends on the project's settings.
// redirect_to is encoded since it is itself an address, whose "?" and "&" would otherwise mix with
// this query.
Result<Json> SupabaseClient::sign_up(const std::string& email, const std::string& password, const Json& data,
                                     const std::string& redirect_to) const {
    std::string path = "/auth/v1/signup";
    if (!redirect_to.empty()) path += "?redirect_to=" + url_encode(redirect_to);
    HttpRequest r = make_request("POST", path);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = dump_json(Json{{"email", email}, {"password", password}, {"data", data}}, -1);
    auto response = send(std::move(r), {});
    if (!response) return tl::unexpected(response.error());
    return json_answer(*response);
}

Status SupabaseClient::reset_password_for_email(const std::string& email, const std::string& redirect_to) const {
    std::string path = "/auth/v1/recover";
    if (!redirect_to.empty()) path += "?redirect_to=" + url_encode(redirect_to);
    HttpRequest r = make_request("POST", path);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = dump_json(Json{{"email", email}}, -1);
    auto response = send(std::move(r), {});
    if (!response) return tl::unexpected(response.error());
    if (!response->ok()) return tl::unexpected(supabase_status_error(*response));
    return {};
}

// scope=global asks the service to end the user's sessions on all devices, not just this one. Only
// the status decides success; the body is ignored.
Status SupabaseClient::sign_out(const std::string& access_token) const {
    auto response = send(make_request("POST", "/auth/v1/logout?scope=global"), access_token);
    if (!response) return tl::unexpected(response.error());
    if (!response->ok()) return tl::unexpected(supabase_status_error(*response));
    return {};
}

Result<Json> SupabaseClient::rpc(const std::string& function, const Json& args, const std::string& access_token) const {
    HttpRequest r = make_request("POST", "/rest/v1/rpc/" + url_encode(function));
    r.headers.emplace_back("Content-Type", "application/json");
    // The body carries the arguments by name, so a null is sent as {} to stand for a call without
    // arguments.
    r.body = dump_json(args.is_null() ? Json::object() : args, -1);
    auto response = send(std::move(r), access_token);
    if (!response) return tl::unexpected(response.error());
    return json_answer(*response);
}

// Returns the body untouched instead of going through json_answer, which would try to parse the
// stored file and reject anything that is not JSON.
Result<std::string> SupabaseClient::download(const std::string& bucket, const std::string& path,
                                             const std::string& access_token) const {
    auto response =
        send(make_request("GET", "/storage/v1/object/" + encode_path(bucket) + "/" + encode_path(path)), access_token);
    if (!response) return tl::unexpected(response.error());
    if (!response->ok()) return tl::unexpected(supabase_status_error(*response));
    return response->body;
}

Status SupabaseClient::upload(const std::string& bucket, const std::string& path, const std::string& bytes,
                              const std::string& content_type, bool upsert, const std::string& access_token) const {
    HttpRequest r = make_request("POST", "/storage/v1/object/" + encode_path(bucket) + "/" + encode_path(path));
    r.headers.emplace_back("Content-Type", content_type);
    // With "false" the service refuses to write over an existing object, and that refusal comes
    // back as a status error; with "true" it replaces the object.
    r.headers.emplace_back("x-upsert", upsert ? "true" : "false");
    r.body = bytes;
    auto response = send(std::move(r), access_token);
    if (!response) return tl::unexpected(response.error());
    if (!response->ok()) return tl::unexpected(supabase_status_error(*response));
    return {};
}

// The paths travel in the JSON body, so they are given as stored, without the encoding that
// download and upload apply to paths in the address.
Status SupabaseClient::remove_objects(const std::string& bucket, const std::vector<std::string>& paths,
                                      const std::string& access_token) const {
    HttpRequest r = make_request("DELETE", "/storage/v1/object/" + encode_path(bucket));
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = dump_json(Json{{"prefixes", paths}}, -1);
    auto response = send(std::move(r), access_token);
    if (!response) return tl::unexpected(response.error());
    if (!response->ok()) return tl::unexpected(supabase_status_error(*response));
    return {};
}

Result<Json> SupabaseClient::list_objects(const std::string& bucket, const std::string& prefix,
                                          const std::string& access_token) const {
    HttpRequest r = make_request("POST", "/storage/v1/object/list/" + encode_path(bucket));
    r.headers.emplace_back("Content-Type", "application/json");
    // Asks for the first 100 entries at most, sorted by name so that repeated calls give a stable
    // order.
    r.body = dump_json(
        Json{{"prefix", prefix}, {"limit", 100}, {"offset", 0}, {"sortBy", {{"column", "name"}, {"order", "asc"}}}},
        -1);
    auto response = send(std::move(r), access_token);
    if (!response) return tl::unexpected(response.error());
    return json_answer(*response);
}

// ---------------------------------------------------------------------------------------------

TableQuery::TableQuery(const SupabaseClient& client, std::string table) : client_(client), table_(std::move(table)) {}

TableQuery& TableQuery::select(std::string columns) {
    select_ = std::move(columns);
    return *this;
}
// Each filter is kept as a column and an operator with its value: eq("id", "7") stores ("id",
// "eq.7") and is sent as id=eq.7. Filters add up and the server requires all of them, so gte and
// lt on the same column make a range. Values are stored as given; query_string encodes them.
TableQuery& TableQuery::eq(const std::string& c, const std::string& v) {
    filters_.emplace_back(c, "eq." + v);
    return *this;
}
TableQuery& TableQuery::neq(const std::string& c, const std::string& v) {
    filters_.emplace_back(c, "neq." + v);
    return *this;
}
TableQuery& TableQuery::gt(const std::string& c, const std::string& v) {
    filters_.emplace_back(c, "gt." + v);
    return *this;
}
TableQuery& TableQuery::gte(const std::string& c, const std::string& v) {
    filters_.emplace_back(c, "gte." + v);
    return *this;
}
TableQuery& TableQuery::lt(const std::string& c, const std::string& v) {
    filters_.emplace_back(c, "lt." + v);
    return *this;
}
TableQuery& TableQuery::lte(const std::string& c, const std::string& v) {
    filters_.emplace_back(c, "lte." + v);
    return *this;
}
TableQuery& TableQuery::like(const std::string& c, const std::string& p) {
    filters_.emplace_back(c, "like." + p);
    return *this;
}
TableQuery& TableQuery::ilike(const std::string& c, const std::string& p) {
    filters_.emplace_back(c, "ilike." + p);
    return *this;
}
TableQuery& TableQuery::is(const std::string& c, const std::string& v) {
    filters_.emplace_back(c, "is." + v);
    return *this;
}
// The comma depends on the list already having text, which holds after an empty first value
// because list_value turns it into two quotes: {"", "a"} gives in.("",a). No values at all gives
// in.(), which matches no row.
TableQuery& TableQuery::in(const std::string& c, const std::vector<std::string>& values) {
    std::string list;
    for (const auto& v : values) list += (list.empty() ? "" : ",") + list_value(v);
    filters_.emplace_back(c, "in.(" + list + ")");
    return *this;
}
// Yields for example not.is.null. The value is not quoted or wrapped here, so with the "in"
// operator the caller must supply the parentheses and any quoting.
TableQuery& TableQuery::not_(const std::string& c, const std::string& op, const std::string& v) {
    filters_.emplace_back(c, "not." + op + "." + v);
    return *this;
}
// Calls accumulate, and their sequence is the sort priority: the second column only separates rows
// equal on the first.
TableQuery& TableQuery::order(const std::string& c, bool ascending) {
    order_.push_back(c + (ascending ? ".asc" : ".desc"));
    return *this;
}
// Replaces an earlier limit instead of adding to it, as offset does; execute_all counts on this to
// reuse one query for each page.
TableQuery& TableQuery::limit(long long n) {
    limit_ = n;
    return *this;
}
TableQuery& TableQuery::offset(long long n) {
    offset_ = n;
    return *this;
}
TableQuery& TableQuery::auth(std::string access_token) {
    token_ = std::move(access_token);
    return *this;
}

// Leaves out the selected columns, which execute and count_exact add themselves, so select() has
// no effect on writes. Unset parts are skipped, and an unfiltered query gives no parameters.
std::string TableQuery::query_string() const {
    std::vector<std::pair<std::string, std::string>> q;
    for (const auto& f : filters_) q.push_back(f);
    if (!order_.empty()) {
        std::string o;
        for (const auto& part : order_) o += (o.empty() ? "" : ",") + part;
        q.emplace_back("order", o);
    }
    if (limit_) q.emplace_back("limit", std::to_string(*limit_));
    if (offset_) q.emplace_back("offset", std::to_string(*offset_));
    return form_encode(q);
}

// Common path of reads and writes. The filters go into the address for writes as well, and they
// alone decide which rows update and remove touch: with none set, the request addresses the whole
// table.
Result<Json> TableQuery::send(const std::string& method, const Json* body, const std::vector<std::string>& prefer,
                              const std::string& extra_query) const {
    std::string query = query_string();
    if (!extra_query.empty()) query += (query.empty() ? "" : "&") + extra_query;
    HttpRequest r = client_.make_request(method, "/rest/v1/" + url_encode(table_) + (query.empty() ? "" : "?" + query));
    std::string pref;
    for (const auto& p : prefer) pref += (pref.empty() ? "" : ",") + p;
    if (!pref.empty()) r.headers.emplace_back("Prefer", pref);
    if (body) {
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = dump_json(*body, -1);
    }
    auto response = client_.send(std::move(r), token_);
    if (!response) return tl::unexpected(response.error());
    auto answer = json_answer(*response);
    // An empty body, or a JSON null, becomes an empty list so that callers can loop over the
    // result without a special case. Errors pass through unchanged.
    if (answer && answer->is_null()) return Json::array();
    return answer;
}

Result<Json> TableQuery::execute() const { return send("GET", nullptr, {}, form_encode({{"select", select_}})); }

// Works on a copy, so the query itself keeps its limit and offset. Its limit becomes the total
// wanted: 2500 with pages of 1000 asks for 1000, 1000, then 500, and stops when the next ask is 0.
// If any page fails, the rows already gathered are dropped and the error is returned.
Result<Json> TableQuery::execute_all(long long page_size) const {
    if (page_size < 1) page_size = 1;
    Json all = Json::array();
    TableQuery page = *this;
    long long offset = offset_.value_or(0);
    const std::optional<long long> wanted = limit_;
    while (true) {
        long long ask = page_size;
        if (wanted) ask = std::min(ask, *wanted - static_cast<long long>(all.size()));
        if (ask <= 0) break;
        page.limit(ask).offset(offset);
        auto rows = page.execute();
        if (!rows) return rows;
        if (!rows->is_array())
            return fail(ErrorKind::parse, "Réponse invalide du service de comptes", "rows: not a list");
        if (rows->empty()) break;
        // Moves on by the rows received, not the rows asked. If the server caps pages at 1000
        // while page_size is 5000, the next offset is still 1000 and no row is skipped. For the
        // same reason a short page does not end the loop; only an empty one does.
        offset += static_cast<long long>(rows->size());
        for (auto& row : *rows) all.push_back(std::move(row));
    }
    return all;
}

Result<long long> TableQuery::count_exact() const {
    // One row asked: the total comes back in Content-Range ("0-0/1234", "*/0").
    TableQuery one = *this;
    // The limit set on the copy keeps the answer small without changing the total, and ensures the
    // query string is never empty, so the "?" below can be written unconditionally.
    one.limit(1);
    std::string query = one.query_string();
    query += (query.empty() ? "" : "&") + form_encode({{"select", select_}});
    HttpRequest r = client_.make_request("GET", "/rest/v1/" + url_encode(table_) + "?" + query);
    r.headers.emplace_back("Prefer", "count=exact");
    auto response = client_.send(std::move(r), token_);
    if (!response) return tl::unexpected(response.error());
    if (!response->ok()) return tl::unexpected(supabase_status_error(*response));
    const std::string range = response->header("content-range");
    const auto slash = range.rfind('/');
    const std::string total = slash == std::string::npos ? std::string() : range.substr(slash + 1);
    long long n = -1;
    const auto* end = total.data() + total.size();
    auto [ptr, ec] = std::from_chars(total.data(), end, n);
    if (total.empty() || ec != std::errc() || ptr != end || n < 0)
        return fail(ErrorKind::parse, "Réponse invalide du service de comptes", "content-range: '" + range + "'");
    return n;
}

// return=representation makes the server send back the stored rows, including values it filled in
// itself such as defaults.
Result<Json> TableQuery::insert(const Json& rows) const { return send("POST", &rows, {"return=representation"}, {}); }

Result<Json> TableQuery::update(const Json& values) const {
    return send("PATCH", &values, {"return=representation"}, {});
}

// on_conflict names the unique columns that decide whether a row already exists; when empty, the
// server uses the primary key. Duplicates are either merged into the existing row or left alone.
Result<Json> TableQuery::upsert(const Json& rows, const std::string& on_conflict, bool ignore_duplicates) const {
    return send(
        "POST", &rows,
        {ignore_duplicates ? "resolution=ignore-duplicates" : "resolution=merge-duplicates", "return=representation"},
        on_conflict.empty() ? std::string() : form_encode({{"on_conflict", on_conflict}}));
}

Result<Json> TableQuery::remove() const { return send("DELETE", nullptr, {"return=representation"}, {}); }

// ---------------------------------------------------------------------------------------------

SupabaseSettings supabase_settings() {
    SupabaseSettings s;
    s.url = env_value("SUPABASE_URL").value_or(ORBELO_SUPABASE_DEFAULT_URL);
    s.anon_key = env_value("SUPABASE_ANON_KEY").value_or(ORBELO_SUPABASE_DEFAULT_ANON_KEY);
    return s;
}

// Must follow the same precedence as supabase_settings: a variable that is set wins even when
// empty, so setting either one to an empty value reports the backend as not configured.
bool is_supabase_configured() {
    // Asked at every request by the guard: the values are looked at where they are.
    auto set = [](const char* name, const char* fallback) {
        const char* v = ::getenv(name);
        return *(v ? v : fallback) != '\0';
    };
    return set("SUPABASE_URL", ORBELO_SUPABASE_DEFAULT_URL) &&
           set("SUPABASE_ANON_KEY", ORBELO_SUPABASE_DEFAULT_ANON_KEY);
}

namespace {

// Guards both pointers below, for the check as well as the creation, so concurrent first calls
// build a single client. Once returned, a client is used without the lock, which works because it
// is const and its methods change no member.
std::mutex g_clients_mutex;
std::shared_ptr<const SupabaseClient> g_client;
std::shared_ptr<const SupabaseClient> g_admin;

}  // namespace

// The first client built is kept for the rest of the process, so later changes to the environment
// do not reach it. A null result is not remembered: the next call reads the settings again.
// Callers must check for null.
std::shared_ptr<const SupabaseClient> get_supabase() {
    std::lock_guard lock(g_clients_mutex);
    if (g_client) return g_client;
    const auto s = supabase_settings();
    if (s.url.empty() || s.anon_key.empty()) {
        logger()->debug("Supabase non configuré");
        return nullptr;
    }
    try {
        g_client = std::make_shared<const SupabaseClient>(s.url, s.anon_key);
        logger()->info("Client Supabase créé");
    } catch (const std::exception& e) {
        logger()->error("Erreur Supabase: {}", e.what());
        return nullptr;
    }
    return g_client;
}

std::shared_ptr<const SupabaseClient> get_supabase_admin() {
    std::lock_guard lock(g_clients_mutex);
    if (g_admin) return g_admin;
    // Unlike the public client, this one takes no built-in address: both variables must be set and
    // non-empty. Its key is also the bearer whenever no user token is given, and a Supabase
    // service key bypasses row level security, so such calls see every user's rows.
    const std::string url = env_value("SUPABASE_URL").value_or("");
    const std::string key = env_value("SUPABASE_SERVICE_KEY").value_or("");
    if (url.empty() || key.empty()) {
        logger()->debug("Supabase service key non configurée");
        return nullptr;
    }
    try {
        g_admin = std::make_shared<const SupabaseClient>(url, key);
        logger()->info("Client Supabase admin créé");
    } catch (const std::exception& e) {
        logger()->error("Erreur Supabase admin: {}", e.what());
        return nullptr;
    }
    return g_admin;
}

}  // namespace orbelo
