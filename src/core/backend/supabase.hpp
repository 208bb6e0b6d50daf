#pragma once
// The hosted account backend (a Supabase project) over its REST interfaces: sign-in and
// account calls, table reads and writes with filters, remote procedures and object storage.
// Every call sends the client's key as "apikey" and, as bearer, the user's access token when
// one is given, else that key.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"

namespace orbelo {

struct SupabaseTimeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds read{15000};
    std::chrono::milliseconds write{10000};  // no separate knob in the HTTP client: bounds the
                                             // longest stall of an upload like read does
    std::chrono::milliseconds pool{5000};
};

struct AuthUser {
    std::string id;
    std::string email;
    Json raw = Json::object();
    static AuthUser from_json(const Json& j);
};

struct AuthSession {
    std::string access_token;
    std::string refresh_token;
    std::string token_type;
    long long expires_in = 0;
    long long expires_at = 0;  // seconds since the epoch; 0 when not sent
    AuthUser user;
    static AuthSession from_json(const Json& j);
};

class SupabaseClient;

// A table request: filters and ordering, then one of execute / insert / update / upsert /
// remove. Filter values are sent as PostgREST operators ("eq.x", "in.(a,b)").
class TableQuery {
public:
    TableQuery(const SupabaseClient& client, std::string table);

    TableQuery& select(std::string columns = "*");
    TableQuery& eq(const std::string& column, const std::string& value);
    TableQuery& neq(const std::string& column, const std::string& value);
    TableQuery& gt(const std::string& column, const std::string& value);
    TableQuery& gte(const std::string& column, const std::string& value);
    TableQuery& lt(const std::string& column, const std::string& value);
    TableQuery& lte(const std::string& column, const std::string& value);
    TableQuery& like(const std::string& column, const std::string& pattern);
    TableQuery& ilike(const std::string& column, const std::string& pattern);
    // value: "null", "true" or "false".
    TableQuery& is(const std::string& column, const std::string& value);
    TableQuery& in(const std::string& column, const std::vector<std::string>& values);
    // Negated filter: not_("template_id", "is", "null").
    TableQuery& not_(const std::string& column, const std::string& op, const std::string& value);
    TableQuery& order(const std::string& column, bool ascending = true);
    TableQuery& limit(long long n);
    TableQuery& offset(long long n);
    // Bearer for this request: the user's access token (empty: the client's key).
    TableQuery& auth(std::string access_token);

    // The selected rows (a JSON array): at most the server's row cap (1,000 by default).
    Result<Json> execute() const;
    // Every selected row, page after page of `page_size` from the query's own offset until a
    // page comes back empty; give an order on a unique column so that pages do not overlap.
    Result<Json> execute_all(long long page_size = 1000) const;
    // The exact number of rows the filters match, counted by the server (no rows sent).
    Result<long long> count_exact() const;
    // Rows as an object or an array; the stored rows come back.
    Result<Json> insert(const Json& rows) const;
    Result<Json> update(const Json& values) const;
    Result<Json> upsert(const Json& rows, const std::string& on_conflict = {}, bool ignore_duplicates = false) const;
    Result<Json> remove() const;

    // The query string built so far (for tests and logs).
    std::string query_string() const;

private:
    Result<Json> send(const std::string& method, const Json* body, const std::vector<std::string>& prefer,
                      const std::string& extra_query) const;
    const SupabaseClient& client_;
    std::string table_;
    std::string select_ = "*";
    std::vector<std::pair<std::string, std::string>> filters_;
    std::vector<std::string> order_;
    std::optional<long long> limit_, offset_;
    std::string token_;
};

class SupabaseClient {
public:
    SupabaseClient(std::string url, std::string api_key, SupabaseTimeouts timeouts = {});

    const std::string& url() const { return url_; }

    // ---- auth
    Result<AuthSession> sign_in_with_password(const std::string& email, const std::string& password) const;
    Result<AuthSession> refresh_session(const std::string& refresh_token) const;
    // PKCE: the code of the redirect and the verifier kept since the authorize step.
    Result<AuthSession> exchange_code_for_session(const std::string& auth_code, const std::string& code_verifier) const;
    Result<AuthUser> get_user(const std::string& access_token) const;
    // The answer as sent: a session when the project signs new users in at once, else the user.
    Result<Json> sign_up(const std::string& email, const std::string& password, const Json& data = Json::object(),
                         const std::string& redirect_to = {}) const;
    Status reset_password_for_email(const std::string& email, const std::string& redirect_to = {}) const;
    Status sign_out(const std::string& access_token) const;

    // ---- tables and procedures
    TableQuery from(std::string table) const { return TableQuery(*this, std::move(table)); }
    Result<Json> rpc(const std::string& function, const Json& args = Json::object(),
                     const std::string& access_token = {}) const;

    // ---- storage
    Result<std::string> download(const std::string& bucket, const std::string& path,
                                 const std::string& access_token = {}) const;
    Status upload(const std::string& bucket, const std::string& path, const std::string& bytes,
                  const std::string& content_type = "application/octet-stream", bool upsert = false,
                  const std::string& access_token = {}) const;
    Status remove_objects(const std::string& bucket, const std::vector<std::string>& paths,
                          const std::string& access_token = {}) const;
    // Entries under a prefix: [{name, id, metadata, ...}].
    Result<Json> list_objects(const std::string& bucket, const std::string& prefix = {},
                              const std::string& access_token = {}) const;

    // One request to a path of the project with the client's headers, whatever the status.
    Result<HttpResponse> send(HttpRequest request, const std::string& access_token) const;
    HttpRequest make_request(std::string method, const std::string& path_and_query) const;

private:
    Result<AuthSession> token_grant(const std::string& grant, const Json& body) const;
    std::string url_;
    std::string api_key_;
    SupabaseTimeouts timeouts_;
};

// The error of a failed answer: kind http_status (not_found for 404), message
// "Erreur du service de comptes ({status}): {message}".
Error supabase_status_error(const HttpResponse& response);

// ---- process-wide configuration -------------------------------------------------------------

struct SupabaseSettings {
    std::string url;
    std::string anon_key;
};

// SUPABASE_URL and SUPABASE_ANON_KEY when set (even to an empty value), else the built-in
// defaults (deployment values, blank in a build that has none: local mode).
SupabaseSettings supabase_settings();
bool is_supabase_configured();

// The shared clients, or nothing when not configured (the public key, then the service key
// with SUPABASE_URL only).
std::shared_ptr<const SupabaseClient> get_supabase();
std::shared_ptr<const SupabaseClient> get_supabase_admin();

}  // namespace orbelo
