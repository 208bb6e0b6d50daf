#pragma once
// A fake of the hosted backend (a Supabase project) on FakeHttpServer, in memory: auth
// (password, refresh and PKCE grants, current user, sign-up, recovery, sign-out), tables with
// the PostgREST filters, ordering and writes this program uses, remote procedures and object
// storage. Keys and user tokens are checked; every request is recorded.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http.hpp"

namespace orbelo::test {

using SupabaseJson = nlohmann::ordered_json;

inline constexpr const char* FAKE_SUPABASE_ANON_KEY = "fake-anon-key";
inline constexpr const char* FAKE_SUPABASE_SERVICE_KEY = "fake-service-key";

class FakeSupabase {
public:
    struct User {
        std::string id;
        std::string email;
        std::string password;
        SupabaseJson user_metadata = SupabaseJson::object();
    };
    // fn(arguments, signed-in user id or empty, service key used) -> answer.
    using RpcHandler = std::function<SupabaseJson(const SupabaseJson&, const std::string&, bool)>;

    FakeSupabase(std::string anon_key = FAKE_SUPABASE_ANON_KEY, std::string service_key = FAKE_SUPABASE_SERVICE_KEY);
    ~FakeSupabase();
    FakeSupabase(const FakeSupabase&) = delete;
    FakeSupabase& operator=(const FakeSupabase&) = delete;

    void start();
    void stop();
    std::string url() const { return http_.url(); }
    int port() const { return http_.port(); }
    const std::string& anon_key() const { return anon_key_; }
    const std::string& service_key() const { return service_key_; }

    std::vector<RecordedRequest> requests() const { return http_.requests(); }
    void clear_requests() { http_.clear_requests(); }

    // Users and tokens.
    std::string add_user(const std::string& email, const std::string& password,
                         const SupabaseJson& metadata = SupabaseJson::object());
    std::optional<User> user_by_email(const std::string& email) const;
    // A PKCE code for a user, redeemable once with the verifier whose S256 challenge is given.
    void add_auth_code(const std::string& code, const std::string& email, const std::string& code_challenge);
    static std::string s256_challenge(const std::string& verifier);
    // GET /auth/v1/authorize signs this user in at once (no identity provider page): a code
    // bound to the request's code_challenge, then 302 to redirect_to?code=<code>.
    void set_authorize_user(const std::string& email);
    // The clock of issued sessions (iat, exp, expires_at) in seconds since the epoch; 0, the
    // default, follows the system clock.
    void set_now(long long seconds);
    // A session for a user as the token grant gives it.
    SupabaseJson issue_session(const std::string& email);
    void revoke_access_token(const std::string& token);
    std::vector<std::string> recovery_emails() const;

    // Tables. Rows of a user-scoped table are seen by a user token only where `column`
    // equals the user's id; the service key sees everything; the public key alone sees none.
    void set_rows(const std::string& table, const SupabaseJson& rows);
    SupabaseJson rows(const std::string& table) const;
    void set_primary_key(const std::string& table, const std::string& column);  // default "id"
    void set_user_scoped(const std::string& table, const std::string& column);
    // Rows of `table` are seen (and written) by a user token only where `column` names the id
    // of a `parent` row that this user sees, as access rules through a foreign key do.
    void set_user_scoped_through(const std::string& table, const std::string& column, const std::string& parent);
    // Columns that an insert fills with the current time (ISO 8601, UTC, microseconds; strictly
    // increasing) when the row lacks them, as column defaults of now() do.
    void set_timestamp_defaults(const std::string& table, const std::vector<std::string>& columns);
    // Many-to-one embedding: select=...,target(*) on `table` joins target.target_column =
    // table.column.
    void add_relation(const std::string& table, const std::string& target, const std::string& column,
                      const std::string& target_column = "id");

    void set_rpc(const std::string& name, RpcHandler handler);
    // The most rows one read answers, as the hosted service's cap (1,000 by default); -1: none.
    void set_max_rows(long long n) {
        std::lock_guard lock(mutex_);
        max_rows_ = n;
    }

    // Storage.
    void create_bucket(const std::string& bucket);
    std::optional<std::string> object(const std::string& bucket, const std::string& path) const;
    void put_object(const std::string& bucket, const std::string& path, const std::string& bytes,
                    const std::string& content_type = "application/octet-stream");

    // Control routes under /__fake/ for tests in other languages: POST /__fake/users
    // {email, password}, POST /__fake/rows/<table> [rows], POST /__fake/codes
    // {code, email, code_challenge}, POST /__fake/authorize {email}, POST /__fake/user_scoped {table, column},
    // POST /__fake/relations {table, target, column, target_column}, GET /__fake/rows/<table>,
    // GET /__fake/requests.
    void enable_control_routes();

private:
    struct Caller {
        bool ok = false;
        bool service = false;
        std::string user_id;  // signed-in user, when the bearer is a user token
    };
    struct StoredObject {
        std::string bytes;
        std::string content_type;
        std::string id;
        std::string created_at;
    };
    Caller caller(const httplib::Request& req, httplib::Response& res, bool need_user) const;
    SupabaseJson session_for_locked(const User& user);
    SupabaseJson user_json(const User& user) const;
    void routes();
    void table_routes();
    void storage_routes();
    SupabaseJson visible_rows_locked(const std::string& table, const Caller& who) const;
    bool row_visible_locked(const std::string& table, const SupabaseJson& row, const Caller& who) const;
    std::string next_timestamp_locked();

    std::string anon_key_, service_key_;
    FakeHttpServer http_;
    mutable std::mutex mutex_;
    std::map<std::string, User> users_;                  // by id
    std::map<std::string, std::string> access_tokens_;   // token -> user id
    std::map<std::string, std::string> refresh_tokens_;  // token -> user id
    struct Code {
        std::string user_id;
        std::string challenge;
    };
    std::map<std::string, Code> codes_;
    std::vector<std::string> recoveries_;
    std::string authorize_email_;
    std::map<std::string, SupabaseJson> tables_;
    std::map<std::string, std::string> primary_keys_;
    std::map<std::string, std::string> user_scoped_;
    struct ScopeThrough {
        std::string column, parent;
    };
    std::map<std::string, ScopeThrough> scoped_through_;
    std::map<std::string, std::vector<std::string>> timestamp_defaults_;
    long long last_timestamp_us_ = 0;  // under mutex_
    long long max_rows_ = 1000;        // under mutex_
    struct Relation {
        std::string column, target_column;
    };
    std::map<std::string, std::map<std::string, Relation>> relations_;  // table -> target
    std::map<std::string, RpcHandler> rpcs_;
    std::map<std::string, std::map<std::string, StoredObject>> buckets_;
    int counter_ = 1;
    long long now_s_ = 0;  // under mutex_
};

}  // namespace orbelo::test
