/*
 * Emulates the Supabase auth, PostgREST and storage HTTP endpoints in memory, with tables held as
 * JSON arrays and tokens, codes and objects in maps. The constructor registers the handlers, and a
 * test then fills in state and calls start(). A typical handler passes the request to caller(),
 * which checks the keys and finds the user, then works on the shared maps under mutex_. Methods
 * ending in _locked expect the mutex to be held already, while the public setters and getters take
 * it themselves and so must not be called with it held. Table requests also go through row
 * visibility, filters and column projection.
 */
#include "fakes/fake_supabase.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <ctime>

namespace orbelo::test {

namespace {

using J = SupabaseJson;

void send_json(httplib::Response& res, int status, const J& body) {
    res.status = status;
    // The replace handler turns invalid UTF-8 into U+FFFD. The default handler would throw when
    // request bytes that are not UTF-8 are echoed back.
    res.set_content(body.dump(-1, ' ', false, J::error_handler_t::replace), "application/json");
}

// Returns nullopt for malformed text. The text "null" is valid JSON and gives a filled optional,
// so callers also test for an object or array.
std::optional<J> json_of(const std::string& text) {
    try {
        return J::parse(text);
    } catch (...) {
        return std::nullopt;
    }
}

// Base64url without padding, as JWT parts and PKCE challenges use it.
std::string b64url(const std::string& bytes) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes. A 32-byte digest needs 4 * 11 + 1 = 45.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // n leaves out the NUL. For 32 bytes it is 44, and dropping the single '=' below leaves 43
    // characters.
    out.resize(static_cast<std::size_t>(n));
    for (char& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// Formats UTC. A time_t holds whole seconds, so the fraction is literal zeros.
std::string iso(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
    return buf;
}

// Puts n, padded to twelve digits, in the last group: 7 gives
// 00000000-0000-4000-8000-000000000007. Ids are unique as long as callers take n from counter_.
std::string fake_uuid(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

// Auth errors carry the HTTP status again as a number in "code". Route handlers return void, so
// they cast away the empty string returned here.
std::string auth_error(httplib::Response& res, int status, const std::string& code, const std::string& msg) {
    send_json(res, status, J{{"code", status}, {"error_code", code}, {"msg", msg}});
    return {};
}

// In table errors "code" is a PostgREST or Postgres code string, separate from the HTTP status.
void rest_error(httplib::Response& res, int status, const std::string& code, const std::string& message,
                const J& details = nullptr) {
    send_json(res, status, J{{"code", code}, {"details", details}, {"hint", nullptr}, {"message", message}});
}

// Storage errors repeat the status as a string in the body.
void storage_error(httplib::Response& res, int status, const std::string& error, const std::string& message) {
    send_json(res, status, J{{"statusCode", std::to_string(status)}, {"error", error}, {"message", message}});
}

// Gives an empty string when the header is missing or uses another scheme, and caller() treats
// that as no token.
std::string bearer_of(const httplib::Request& req) {
    const std::string h = req.get_header_value("Authorization");
    if (h.rfind("Bearer ", 0) == 0) return h.substr(7);
    return {};
}

// ---- PostgREST filters ----------------------------------------------------------------------

std::string text_of(const J& v) {
    // Strings are returned without JSON quotes so that they compare equal to raw query text.
    // Numbers and nested values use their JSON form, so 3 becomes "3".
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_null()) return "null";
    return v.dump();
}

// Accepts a string only if all of it is a number: "12" gives 12 and "12abc" gives nullopt. stod
// throws on empty or out-of-range text, which also ends as nullopt.
std::optional<double> number_of(const std::string& s) {
    try {
        std::size_t used = 0;
        const double d = std::stod(s, &used);
        if (used == s.size()) return d;
    } catch (...) {
    }
    return std::nullopt;
}

// Three-way comparison that returns -1, 0 or 1. The stored type decides how: the number 10 against
// "9" gives 1, while the string "10" against "9" compares as text and gives -1. A number against
// non-numeric text also falls back to text.
int compare(const J& v, const std::string& arg) {
    if (v.is_number()) {
        if (auto n = number_of(arg)) {
            const double d = v.get<double>();
            return d < *n ? -1 : (d > *n ? 1 : 0);
        }
    }
    const std::string t = text_of(v);
    return t < arg ? -1 : (t > arg ? 1 : 0);
}

std::string lower(std::string s) {
    // The unsigned char cast is required, since tolower is undefined for negative char values such
    // as UTF-8 bytes on platforms with signed char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Matches in one pass and remembers only the latest wildcard. For "abcd" against "a%d", the
// wildcard first matches nothing, then grows over "b" and "c" until "d" fits.
bool like_match(const std::string& text, const std::string& pattern) {
    // % or * any run, _ one character.
    std::size_t t = 0, p = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '_' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && (pattern[p] == '%' || pattern[p] == '*')) {
            // star is the wildcard's place in the pattern, and mark is the text position where its
            // run currently ends.
            star = p++;
            mark = t;
        } else if (star != std::string::npos) {
            // On a mismatch the last wildcard takes in one more character and matching resumes
            // right after it in the pattern.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && (pattern[p] == '%' || pattern[p] == '*')) ++p;
    // The text is used up here, so the match holds only if nothing but wildcards was left in the
    // pattern.
    return p == pattern.size();
}

// Splits the argument of an "in" filter. ("a,b",c) gives a,b and c, because a comma inside quotes
// does not separate items.
std::vector<std::string> parse_list(const std::string& arg) {
    std::vector<std::string> out;
    std::string body = arg;
    if (body.size() >= 2 && body.front() == '(' && body.back() == ')') body = body.substr(1, body.size() - 2);
    std::string cur;
    bool quoted = false, was_quoted = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (quoted) {
            // Inside quotes a backslash makes the next character literal, so an item can contain a
            // quote.
            if (c == '\\' && i + 1 < body.size())
                cur += body[++i];
            else if (c == '"')
                quoted = false;
            else
                cur += c;
        } else if (c == '"') {
            quoted = was_quoted = true;
        } else if (c == ',') {
            out.push_back(cur);
            cur.clear();
            was_quoted = false;
        } else {
            cur += c;
        }
    }
    // Adds the last item, which no comma follows. "()" gives an empty list, while a quoted empty
    // string sets was_quoted and gives one empty item.
    if (!cur.empty() || was_quoted || !out.empty()) out.push_back(cur);
    return out;
}

// Evaluates one filter of the form [not.]operator.argument on a row. "not.in.(1,2)" becomes
// negate, "in" and "(1,2)". An unknown operator leaves ok false.
bool match(const J& row, const std::string& column, const std::string& expr) {
    std::string e = expr;
    bool negate = false;
    if (e.rfind("not.", 0) == 0) {
        negate = true;
        e = e.substr(4);
    }
    const auto dot = e.find('.');
    const std::string op = e.substr(0, dot);
    // Only the first dot separates, so "eq.1.5" keeps the argument "1.5".
    const std::string arg = dot == std::string::npos ? "" : e.substr(dot + 1);
    // A column missing from the row is handled like a null one.
    const J v = row.contains(column) ? row[column] : J(nullptr);
    bool ok = false;
    // "is" comes before the null branch below because it is the test that can hold for a null
    // value.
    if (op == "is") {
        if (arg == "null")
            ok = v.is_null();
        else if (arg == "true")
            ok = v.is_boolean() && v.get<bool>();
        else if (arg == "false")
            ok = v.is_boolean() && !v.get<bool>();
    } else if (op == "in") {
        if (!v.is_null())
            for (const auto& item : parse_list(arg))
                if (compare(v, item) == 0) ok = true;
    } else if (v.is_null()) {
        ok = false;  // SQL comparisons with null are never true
    } else if (op == "eq")
        ok = compare(v, arg) == 0;
    else if (op == "neq")
        ok = compare(v, arg) != 0;
    else if (op == "gt")
        ok = compare(v, arg) > 0;
    else if (op == "gte")
        ok = compare(v, arg) >= 0;
    else if (op == "lt")
        ok = compare(v, arg) < 0;
    else if (op == "lte")
        ok = compare(v, arg) <= 0;
    else if (op == "like")
        ok = like_match(text_of(v), arg);
    else if (op == "ilike")
        ok = like_match(lower(text_of(v)), lower(arg));
    return negate ? !ok : ok;
}

// Parameters that steer the request. filters_of() reads every other query parameter as a column
// filter.
const std::set<std::string> RESERVED_PARAMS = {"select", "order", "limit", "offset", "on_conflict", "columns"};

// A repeated parameter keeps all its values, so age=gte.18&age=lt.65 yields two filters on one
// column.
std::vector<std::pair<std::string, std::string>> filters_of(const httplib::Request& req) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : req.params)
        if (!RESERVED_PARAMS.count(k)) out.emplace_back(k, v);
    return out;
}

// Filters are joined with AND. An empty list matches every row, so a PATCH or DELETE without
// filters acts on all rows the caller can see.
bool matches_all(const J& row, const std::vector<std::pair<std::string, std::string>>& filters) {
    for (const auto& [c, e] : filters)
        if (!match(row, c, e)) return false;
    return true;
}

// Top-level comma split that respects parentheses.
std::vector<std::string> split_select(const std::string& s) {
    // Also used for order and on_conflict lists. "id, lib(a,b)" gives "id" and "lib(a,b)", with
    // spaces dropped along the way.
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    for (char c : s) {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
        } else if (c != ' ') {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Sorts in place by an order list such as "created_at.desc,id". An empty order leaves the rows in
// stored order.
void sort_rows(J& rows, const std::string& order) {
    if (order.empty() || !rows.is_array()) return;
    // Each pair is a column and whether it ascends. The example above gives {created_at, false}
    // and {id, true}.
    std::vector<std::pair<std::string, bool>> keys;
    for (const auto& part : split_select(order)) {
        auto dot = part.find('.');
        const std::string col = part.substr(0, dot);
        const bool desc = part.find(".desc") != std::string::npos;
        keys.emplace_back(col, !desc);
    }
    std::vector<J> list(rows.begin(), rows.end());
    // A stable sort keeps rows that tie on every key in their stored order, so pages stay
    // repeatable.
    std::stable_sort(list.begin(), list.end(), [&](const J& a, const J& b) {
        for (const auto& [col, asc] : keys) {
            const J va = a.contains(col) ? a[col] : J(nullptr);
            const J vb = b.contains(col) ? b[col] : J(nullptr);
            // Equal values must move on to the next key here. In a descending sort the negated
            // result below would otherwise claim that each comes before the other.
            if (va == vb) continue;
            if (va.is_null()) return !asc;  // nulls last when ascending
            // The mirror of the case above. Descending order puts nulls first, which is also the
            // Postgres default.
            if (vb.is_null()) return asc;
            bool less;
            if (va.is_number() && vb.is_number())
                less = va.get<double>() < vb.get<double>();
            else
                less = text_of(va) < text_of(vb);
            return asc ? less : !less;
        }
        return false;
    });
    rows = J(list);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

FakeSupabase::FakeSupabase(std::string anon_key, std::string service_key)
    : anon_key_(std::move(anon_key)), service_key_(std::move(service_key)) {
    // The handlers registered here capture this, so the object must stay at the same address while
    // the server can run.
    routes();
    table_routes();
    storage_routes();
}

// Stopping first keeps handlers from running while the maps they use are being destroyed.
FakeSupabase::~FakeSupabase() { stop(); }
void FakeSupabase::start() { http_.start(); }
void FakeSupabase::stop() { http_.stop(); }

// Adding an email that already exists returns its id and leaves the stored password and metadata
// unchanged.
std::string FakeSupabase::add_user(const std::string& email, const std::string& password, const J& metadata) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, u] : users_)
        if (u.email == email) return id;
    // counter_ also numbers sessions, authorization codes, generated row ids and stored objects,
    // so ids have gaps but do not repeat.
    const std::string id = fake_uuid(counter_++);
    users_[id] = User{id, email, password, metadata.is_object() ? metadata : J::object()};
    return id;
}

// Returns a copy, so the caller can use it after the lock is released.
std::optional<FakeSupabase::User> FakeSupabase::user_by_email(const std::string& email) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, u] : users_)
        if (u.email == email) return u;
    return std::nullopt;
}

// The PKCE S256 transform: SHA-256 of the verifier in unpadded base64url, always 43 characters.
std::string FakeSupabase::s256_challenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return b64url(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

// Chooses who is signed in by the next visits to /auth/v1/authorize. While the email is empty,
// that route answers 400.
void FakeSupabase::set_authorize_user(const std::string& email) {
    std::lock_guard lock(mutex_);
    authorize_email_ = email;
}

// Registers a code for the pkce grant. An email without a user is ignored, so redeeming that code
// later gives flow_state_not_found.
void FakeSupabase::add_auth_code(const std::string& code, const std::string& email, const std::string& code_challenge) {
    // The lookup takes mutex_ itself, so it has to finish before the lock below.
    auto user = user_by_email(email);
    if (!user) return;
    std::lock_guard lock(mutex_);
    codes_[code] = Code{user->id, code_challenge};
}

// Reads nothing but its argument, so it can be called with or without the mutex.
J FakeSupabase::user_json(const User& u) const {
    // This constant is 2025-01-01T00:00:00Z, which keeps the creation dates the same in every run.
    const std::string created = iso(1735689600);
    return J{{"id", u.id},
             {"aud", "authenticated"},
             {"role", "authenticated"},
             {"email", u.email},
             {"email_confirmed_at", created},
             {"phone", ""},
             {"confirmed_at", created},
             {"last_sign_in_at", iso(std::time(nullptr))},
             {"app_metadata", {{"provider", "email"}, {"providers", J::array({"email"})}}},
             {"user_metadata", u.user_metadata},
             {"identities", J::array()},
             {"created_at", created},
             {"updated_at", created},
             {"is_anonymous", false}};
}

// Sets the clock used for iat, exp and expires_at in new sessions. Zero goes back to the real
// clock.
void FakeSupabase::set_now(long long seconds) {
    std::lock_guard lock(mutex_);
    now_s_ = seconds;
}

// Creates and registers a session; the caller must hold mutex_. Existing sessions of the user stay
// valid. Expiry is only reported to the client: caller() accepts a token for as long as it is in
// access_tokens_.
J FakeSupabase::session_for_locked(const User& u) {
    const long long now = now_s_ ? now_s_ : static_cast<long long>(std::time(nullptr));
    // One number ties the pair together: with n = 5 the session id ends in 000000000005 and the
    // refresh token is refresh-5.
    const int n = counter_++;
    const std::string session_id = fake_uuid(n);
    const J header = {{"alg", "HS256"}, {"typ", "JWT"}};
    const J claims = {{"aud", "authenticated"},
                      {"exp", static_cast<long long>(now) + 3600},
                      {"iat", static_cast<long long>(now)},
                      {"sub", u.id},
                      {"email", u.email},
                      {"role", "authenticated"},
                      {"session_id", session_id}};
    // The signature must cover exactly this text, the two encoded parts joined by a dot.
    const std::string signing_input = b64url(header.dump()) + "." + b64url(claims.dump());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    static const std::string SECRET = "fake-jwt-secret";
    HMAC(EVP_sha256(), SECRET.data(), static_cast<int>(SECRET.size()),
         reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &mac_len);
    // The session_id claim differs for each session, so two sign-ins by one user within the same
    // second still get different tokens.
    const std::string access = signing_input + "." + b64url(std::string(reinterpret_cast<char*>(mac), mac_len));
    const std::string refresh = "refresh-" + std::to_string(n);
    // Both maps lead from token to user id. caller() looks up the complete string here and does
    // not recompute the signature.
    access_tokens_[access] = u.id;
    refresh_tokens_[refresh] = u.id;
    return J{{"access_token", access},   {"token_type", "bearer"},
             {"expires_in", 3600},       {"expires_at", static_cast<long long>(now) + 3600},
             {"refresh_token", refresh}, {"user", user_json(u)}};
}

// Signs a user in without a request. An unknown email gives JSON null.
J FakeSupabase::issue_session(const std::string& email) {
    auto user = user_by_email(email);
    if (!user) return nullptr;
    std::lock_guard lock(mutex_);
    return session_for_locked(*user);
}

// Makes later requests with this token fail while its refresh token keeps working, so a test can
// force a client to refresh. An unknown token changes nothing.
void FakeSupabase::revoke_access_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    access_tokens_.erase(token);
}

// Addresses appear in the order they were requested, repeats included.
std::vector<std::string> FakeSupabase::recovery_emails() const {
    std::lock_guard lock(mutex_);
    return recoveries_;
}

// Replaces the whole table, or creates it. The REST routes answer 404 for a table that was never
// set. Anything but an array stores an empty table.
void FakeSupabase::set_rows(const std::string& table, const J& rows) {
    std::lock_guard lock(mutex_);
    tables_[table] = rows.is_array() ? rows : J::array();
}

// Returns a copy of every row without visibility rules. An unknown table gives an empty array
// here, not an error.
J FakeSupabase::rows(const std::string& table) const {
    std::lock_guard lock(mutex_);
    auto it = tables_.find(table);
    return it == tables_.end() ? J::array() : it->second;
}

// The key defaults to "id". It decides what counts as a duplicate on insert when on_conflict is
// absent, and how child rows find their parent in row_visible_locked().
void FakeSupabase::set_primary_key(const std::string& table, const std::string& column) {
    std::lock_guard lock(mutex_);
    primary_keys_[table] = column;
}

// From now on only the user whose id is in this column, or the service key, can reach a row. This
// rule is checked before one set by set_user_scoped_through().
void FakeSupabase::set_user_scoped(const std::string& table, const std::string& column) {
    std::lock_guard lock(mutex_);
    user_scoped_[table] = column;
}

// For child tables without a user column: a row is visible when the parent row that its column
// points to is visible.
void FakeSupabase::set_user_scoped_through(const std::string& table, const std::string& column,
                                           const std::string& parent) {
    std::lock_guard lock(mutex_);
    scoped_through_[table] = ScopeThrough{column, parent};
}

// An insert fills these columns when the row does not contain them. A column sent as null counts
// as present and stays null.
void FakeSupabase::set_timestamp_defaults(const std::string& table, const std::vector<std::string>& columns) {
    std::lock_guard lock(mutex_);
    timestamp_defaults_[table] = columns;
}

// Lets a select on table embed target, matching column to target_column. There is one relation per
// pair of tables, so a second call replaces the first.
void FakeSupabase::add_relation(const std::string& table, const std::string& target, const std::string& column,
                                const std::string& target_column) {
    std::lock_guard lock(mutex_);
    relations_[table][target] = Relation{column, target_column};
}

// The handler runs without mutex_ held, so it may call methods that lock, such as rows() or
// set_rows().
void FakeSupabase::set_rpc(const std::string& name, RpcHandler handler) {
    std::lock_guard lock(mutex_);
    rpcs_[name] = std::move(handler);
}

void FakeSupabase::create_bucket(const std::string& bucket) {
    std::lock_guard lock(mutex_);
    // Indexing creates an empty bucket if there is none and leaves the contents of an existing one
    // alone.
    buckets_[bucket];
}

// Gives nullopt both for an unknown bucket and for an unknown path.
std::optional<std::string> FakeSupabase::object(const std::string& bucket, const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto b = buckets_.find(bucket);
    if (b == buckets_.end()) return std::nullopt;
    auto o = b->second.find(path);
    if (o == b->second.end()) return std::nullopt;
    return o->second.bytes;
}

// Creates the bucket if needed, whereas an HTTP upload to a missing bucket gets 404. Writing to an
// existing path replaces the object and gives it a new id.
void FakeSupabase::put_object(const std::string& bucket, const std::string& path, const std::string& bytes,
                              const std::string& content_type) {
    std::lock_guard lock(mutex_);
    buckets_[bucket][path] = StoredObject{bytes, content_type, fake_uuid(counter_++), iso(std::time(nullptr))};
}

// Identifies who sent a request: anonymous, service or a user. On failure the error response is
// already written and ok is false, so the handler only has to return. It locks mutex_ for the
// token lookup and must be called before the handler takes it.
FakeSupabase::Caller FakeSupabase::caller(const httplib::Request& req, httplib::Response& res, bool need_user) const {
    Caller c;
    const std::string apikey = req.get_header_value("apikey");
    if (apikey != anon_key_ && apikey != service_key_) {
        send_json(res, 401,
                  J{{"message", "Invalid API key"},
                    {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
        return c;
    }
    const std::string bearer = bearer_of(req);
    // Supabase clients send the anon key as the bearer token while nobody is signed in, so it
    // counts as anonymous, just like no token.
    if (bearer.empty() || bearer == anon_key_) {
        if (need_user) {
            auth_error(res, 401, "no_authorization", "This endpoint requires a valid Bearer token");
            return c;
        }
        c.ok = true;
        return c;
    }
    if (bearer == service_key_) {
        // The service caller has no user_id, so handlers that need a real user must check for that
        // themselves.
        c.ok = c.service = true;
        return c;
    }
    std::lock_guard lock(mutex_);
    auto it = access_tokens_.find(bearer);
    if (it == access_tokens_.end()) {
        // Clients see different errors by area: auth routes answer 403 bad_jwt, while table and
        // storage routes answer 401 PGRST301.
        if (need_user || req.path.rfind("/auth/", 0) == 0)
            auth_error(res, 403, "bad_jwt", "invalid JWT: unable to parse or verify signature");
        else
            rest_error(res, 401, "PGRST301", "JWT expired");
        return c;
    }
    c.ok = true;
    c.user_id = it->second;
    return c;
}

void FakeSupabase::routes() {
    auto& s = http_.server();

    // Handles the three grants: password, refresh_token and pkce. Each successful one ends in
    // session_for_locked().
    s.Post("/auth/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
        if (!caller(req, res, false).ok) return;
        const std::string grant = req.get_param_value("grant_type");
        auto body = json_of(req.body);
        if (!body || !body->is_object())
            return (void)auth_error(res, 400, "validation_failed", "Could not parse request body as JSON");
        // Held for the whole grant, so two simultaneous requests cannot both redeem the same
        // refresh token or code. This is also why issue_session(), which locks, is not used here.
        std::lock_guard lock(mutex_);
        if (grant == "password") {
            const std::string email = body->value("email", "");
            const std::string password = body->value("password", "");
            for (const auto& [id, u] : users_)
                if (u.email == email && u.password == password) return send_json(res, 200, session_for_locked(u));
            return (void)auth_error(res, 400, "invalid_credentials", "Invalid login credentials");
        }
        if (grant == "refresh_token") {
            const std::string token = body->value("refresh_token", "");
            auto it = refresh_tokens_.find(token);
            if (it == refresh_tokens_.end())
                return (void)auth_error(res, 400, "refresh_token_not_found",
                                        "Invalid Refresh Token: Refresh Token Not Found");
            // Copied before the erase, which invalidates the iterator.
            const std::string user_id = it->second;
            refresh_tokens_.erase(it);  // rotated
            // at() finds the user because no code here removes entries from users_.
            return send_json(res, 200, session_for_locked(users_.at(user_id)));
        }
        if (grant == "pkce") {
            const std::string code = body->value("auth_code", "");
            const std::string verifier = body->value("code_verifier", "");
            auto it = codes_.find(code);
            // A missing verifier gets the same answer as an unknown code.
            if (it == codes_.end() || verifier.empty())
                return (void)auth_error(res, 404, "flow_state_not_found",
                                        "invalid flow state, no valid flow state found");
            // A mismatch returns before the erase below, so the code can still be redeemed with
            // the right verifier.
            if (s256_challenge(verifier) != it->second.challenge)
                return (void)auth_error(res, 403, "bad_code_verifier",
                                        "code challenge does not match previously saved code verifier");
            const std::string user_id = it->second.user_id;
            codes_.erase(it);
            return send_json(res, 200, session_for_locked(users_.at(user_id)));
        }
        auth_error(res, 400, "unsupported_grant_type", "unsupported_grant_type");
    });

    // Stands in for the provider's login page by redirecting at once with a code for
    // authorize_email_. It is opened by browser navigation, which cannot add an apikey header, so
    // caller() is not used.
    s.Get("/auth/v1/authorize", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string provider = req.get_param_value("provider");
        const std::string redirect = req.get_param_value("redirect_to");
        const std::string challenge = req.get_param_value("code_challenge");
        std::string email;
        {
            std::lock_guard lock(mutex_);
            email = authorize_email_;
        }
        if (provider.empty() || redirect.empty() || challenge.empty() || email.empty())
            return (void)auth_error(res, 400, "validation_failed", "Unsupported provider or missing redirect");
        std::string code;
        {
            std::lock_guard lock(mutex_);
            code = "code-" + std::to_string(counter_++);
        }
        // Called with the lock released, since add_auth_code() takes it again.
        add_auth_code(code, email, challenge);
        res.status = 302;
        res.set_header("Location", redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "code=" + code);
    });

    s.Get("/auth/v1/user", [this](const httplib::Request& req, httplib::Response& res) {
        const Caller c = caller(req, res, true);
        if (!c.ok) return;
        // The service key passes caller() but belongs to no user, so it is turned away here before
        // the lookup.
        if (c.user_id.empty()) return (void)auth_error(res, 403, "bad_jwt", "invalid claim: missing sub claim");
        std::lock_guard lock(mutex_);
        send_json(res, 200, user_json(users_.at(c.user_id)));
    });

    // Creates the user and signs them in with no confirmation step. The "data" object of the body
    // becomes the user's metadata.
    s.Post("/auth/v1/signup", [this](const httplib::Request& req, httplib::Response& res) {
        if (!caller(req, res, false).ok) return;
        auto body = json_of(req.body);
        if (!body || !body->is_object())
            return (void)auth_error(res, 400, "validation_failed", "Could not parse request body as JSON");
        const std::string email = body->value("email", "");
        const std::string password = body->value("password", "");
        if (email.find('@') == std::string::npos)
            return (void)auth_error(res, 400, "validation_failed", "Unable to validate email address: invalid format");
        if (password.size() < 6)
            return (void)auth_error(res, 422, "weak_password", "Password should be at least 6 characters.");
        // No lock is held in this handler, because this lookup, add_user() and issue_session()
        // each take it.
        if (user_by_email(email)) return (void)auth_error(res, 422, "user_already_exists", "User already registered");
        add_user(email, password, body->value("data", J::object()));
        send_json(res, 200, issue_session(email));
    });

    s.Post("/auth/v1/recover", [this](const httplib::Request& req, httplib::Response& res) {
        if (!caller(req, res, false).ok) return;
        auto body = json_of(req.body);
        const std::string email = body && body->is_object() ? body->value("email", "") : "";
        if (email.empty())
            return (void)auth_error(res, 422, "validation_failed", "Password recovery requires an email");
        {
            std::lock_guard lock(mutex_);
            // No mail is sent; tests read the address through recovery_emails(). Unknown addresses
            // are recorded and answered like known ones.
            recoveries_.push_back(email);
        }
        send_json(res, 200, J::object());
    });

    s.Post("/auth/v1/logout", [this](const httplib::Request& req, httplib::Response& res) {
        const Caller c = caller(req, res, true);
        if (!c.ok) return;
        std::lock_guard lock(mutex_);
        // Ends all sessions of the user, not just the one that sent the request. erase() returns
        // the next iterator, which keeps the loop valid. The service key has an empty user_id and
        // removes nothing.
        for (auto* tokens : {&access_tokens_, &refresh_tokens_})
            for (auto it = tokens->begin(); it != tokens->end();)
                it = it->second == c.user_id ? tokens->erase(it) : std::next(it);
        res.status = 204;
    });
}

// Plays the part of row-level security for reads, updates and deletes, and for inserts into child
// tables. A table with no rule is open to every caller. mutex_ must be held.
bool FakeSupabase::row_visible_locked(const std::string& table, const J& row, const Caller& who) const {
    if (who.service) return true;
    if (auto scoped = user_scoped_.find(table); scoped != user_scoped_.end())
        return !who.user_id.empty() && row.contains(scoped->second) && text_of(row[scoped->second]) == who.user_id;
    // Child table: find the parent row the column points to and apply the parent's own rule. A
    // missing parent table or row hides the child.
    if (auto through = scoped_through_.find(table); through != scoped_through_.end()) {
        const auto& [column, parent] = through->second;
        auto parents = tables_.find(parent);
        if (who.user_id.empty() || !row.contains(column) || parents == tables_.end()) return false;
        auto pk_it = primary_keys_.find(parent);
        const std::string pk = pk_it == primary_keys_.end() ? "id" : pk_it->second;
        // The recursion lets a grandchild depend on a child and so on up to a user-scoped table.
        // The chain of parents must therefore not form a loop.
        for (const auto& p : parents->second)
            if (p.contains(pk) && text_of(p[pk]) == text_of(row[column])) return row_visible_locked(parent, p, who);
        return false;
    }
    return true;
}

// Returns the current time in microseconds, but always later than the previous result, so rows
// sorted by such a column keep their insertion order. mutex_ must be held.
std::string FakeSupabase::next_timestamp_locked() {
    const long long now_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Two calls within the same microsecond x give x and x + 1.
    last_timestamp_us_ = std::max(now_us, last_timestamp_us_ + 1);
    const std::time_t secs = static_cast<std::time_t>(last_timestamp_us_ / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[64];
    // The remainder is padded to six digits, so 42 microseconds prints as .000042. Without the
    // padding it would read as a larger fraction.
    std::snprintf(out, sizeof out, "%s.%06lld+00:00", buf, last_timestamp_us_ % 1000000);
    return out;
}

// at() throws for an unknown table, so handlers call known() first.
J FakeSupabase::visible_rows_locked(const std::string& table, const Caller& who) const {
    const J& all = tables_.at(table);
    J out = J::array();
    for (const auto& row : all)
        if (row_visible_locked(table, row, who)) out.push_back(row);
    return out;
}

// Registers the PostgREST-style routes. The helper lambdas are locals of this method, so the
// handlers capture them by copy and can use them after it returns.
void FakeSupabase::table_routes() {
    auto& s = http_.server();

    // Projection of one row by a select list, with many-to-one embeddings.
    auto project = [this](const std::string& table, const J& row, const std::string& select, auto& self) -> J {
        if (select.empty() || select == "*") return row;
        J out = J::object();
        // Items are applied from left to right, so a later one overwrites an earlier one with the
        // same output name.
        for (std::string item : split_select(select)) {
            if (item == "*") {
                for (auto it = row.begin(); it != row.end(); ++it) out[it.key()] = it.value();
                continue;
            }
            const auto paren = item.find('(');
            if (paren == std::string::npos) {
                // "title:name" outputs the column name under the key title.
                const auto colon = item.find(':');
                const std::string alias = colon == std::string::npos ? item : item.substr(0, colon);
                const std::string col = colon == std::string::npos ? item : item.substr(colon + 1);
                // A selected column that the row lacks comes out as null.
                out[alias] = row.contains(col) ? row[col] : J(nullptr);
                continue;
            }
            std::string target = item.substr(0, paren);
            // The text between the parentheses, relying on ')' being the last character. For
            // library_templates(id,name) the parenthesis is at 17 and the size is 26, so 7
            // characters remain: id,name.
            const std::string inner = item.substr(paren + 1, item.size() - paren - 2);
            // A hint such as !inner is cut off, since relations_ and tables_ are keyed by the bare
            // name. It has no other effect.
            if (auto bang = target.find('!'); bang != std::string::npos) target = target.substr(0, bang);
            // Stays null when there is no relation, no target table or no matching row.
            J embedded = nullptr;
            auto rel_table = relations_.find(table);
            if (rel_table != relations_.end()) {
                auto rel = rel_table->second.find(target);
                auto rows = tables_.find(target);
                if (rel != rel_table->second.end() && rows != tables_.end() && row.contains(rel->second.column))
                    for (const auto& candidate : rows->second)
                        if (candidate.contains(rel->second.target_column) &&
                            text_of(candidate[rel->second.target_column]) == text_of(row[rel->second.column])) {
                            // A lambda cannot refer to itself by name, so it receives itself as
                            // self and can project nested embeddings. Only the first match is
                            // used, which makes each embedding a single object.
                            embedded = self(target, candidate, inner, self);
                            break;
                        }
            }
            out[target] = embedded;
        }
        return out;
    };

    // Writes the 404 itself, so a handler just returns on false. mutex_ must be held.
    auto known = [this](const std::string& table, httplib::Response& res) {
        if (tables_.count(table)) return true;
        rest_error(res, 404, "PGRST205", "Could not find the table 'public." + table + "' in the schema cache");
        return false;
    };

    // Shared ending of the table routes. Without a representation the body is empty and 200
    // becomes 204, while 201 stays 201.
    auto reply_rows = [](const httplib::Request& req, httplib::Response& res, int status, J rows, bool representation) {
        if (!representation) {
            res.status = status == 200 ? 204 : status;
            return;
        }
        // With this Accept header the client wants a bare object, so exactly one row is required.
        // Zero rows or several give 406.
        if (req.get_header_value("Accept") == "application/vnd.pgrst.object+json") {
            if (rows.size() != 1)
                return rest_error(res, 406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                                  "The result contains " + std::to_string(rows.size()) + " rows");
            return send_json(res, status, rows[0]);
        }
        send_json(res, status, rows);
    };

    // Reading goes in a fixed order: visibility, filters, sort, paging, projection.
    s.Get(R"(/rest/v1/([A-Za-z0-9_]+))", [=, this](const httplib::Request& req, httplib::Response& res) {
        const Caller c = caller(req, res, false);
        if (!c.ok) return;
        const std::string table = req.matches[1];
        std::lock_guard lock(mutex_);
        if (!known(table, res)) return;
        const auto filters = filters_of(req);
        J rows = J::array();
        for (const auto& row : visible_rows_locked(table, c))
            if (matches_all(row, filters)) rows.push_back(row);
        // Sorted before projection, so a request may order by a column that it does not select.
        sort_rows(rows, req.get_param_value("order"));
        const long long offset = req.has_param("offset") ? std::stoll(req.get_param_value("offset")) : 0;
        // -1 stands for no limit.
        long long limit = req.has_param("limit") ? std::stoll(req.get_param_value("limit")) : -1;
        // The server's row cap applies whatever the request asks.
        if (max_rows_ >= 0 && (limit < 0 || limit > max_rows_)) limit = max_rows_;
        J page = J::array();
        // With five rows, offset 2 and limit 2, this returns the rows at indexes 2 and 3, and the
        // range below reads 2-3/5.
        for (long long i = offset; i < static_cast<long long>(rows.size()); ++i) {
            if (limit >= 0 && static_cast<long long>(page.size()) >= limit) break;
            page.push_back(project(table, rows[static_cast<std::size_t>(i)], req.get_param_value("select"), project));
        }
        if (req.get_header_value("Prefer").find("count=exact") != std::string::npos) {
            const std::string total = std::to_string(rows.size());
            res.set_header("Content-Range", page.empty()
                                                ? "*/" + total
                                                : std::to_string(offset) + "-" +
                                                      std::to_string(offset + static_cast<long long>(page.size()) - 1) +
                                                      "/" + total);
        }
        reply_rows(req, res, 200, page, true);
    });

    // Inserts one row or several. The Prefer header decides whether a duplicate is merged, skipped
    // or refused with 409.
    s.Post(R"(/rest/v1/([A-Za-z0-9_]+))", [=, this](const httplib::Request& req, httplib::Response& res) {
        const Caller c = caller(req, res, false);
        if (!c.ok) return;
        const std::string table = req.matches[1];
        auto body = json_of(req.body);
        if (!body || !(body->is_object() || body->is_array()))
            return rest_error(res, 400, "PGRST102", "Empty or invalid json");
        // A single object is wrapped in an array so that one loop handles both forms.
        const J input = body->is_array() ? *body : J::array({*body});
        const std::string prefer = req.get_header_value("Prefer");
        const bool representation = prefer.find("return=representation") != std::string::npos;
        const bool merge = prefer.find("resolution=merge-duplicates") != std::string::npos;
        const bool ignore = prefer.find("resolution=ignore-duplicates") != std::string::npos;
        std::lock_guard lock(mutex_);
        if (!known(table, res)) return;
        auto pk_it = primary_keys_.find(table);
        // The columns that decide whether two rows are the same: those named in on_conflict, or
        // else the primary key.
        std::vector<std::string> conflict_cols;
        if (req.has_param("on_conflict"))
            conflict_cols = split_select(req.get_param_value("on_conflict"));
        else
            conflict_cols = {pk_it == primary_keys_.end() ? "id" : pk_it->second};
        auto scoped = user_scoped_.find(table);
        J& stored = tables_[table];
        J out = J::array();
        for (J row : input) {
            if (!row.is_object()) return rest_error(res, 400, "PGRST102", "All object keys must match");
            // A signed-in user may only insert rows that carry their own id. Anonymous callers get
            // 401 and other users 403.
            if (scoped != user_scoped_.end() && !c.service) {
                if (c.user_id.empty() || !row.contains(scoped->second) || text_of(row[scoped->second]) != c.user_id)
                    return rest_error(res, c.user_id.empty() ? 401 : 403, "42501",
                                      "new row violates row-level security policy for table \"" + table + "\"");
            }
            // The new row is not stored yet, but its parent is, so the visibility check can
            // already follow the row's column to it.
            if (scoped_through_.count(table) && !row_visible_locked(table, row, c))
                return rest_error(res, c.user_id.empty() ? 401 : 403, "42501",
                                  "new row violates row-level security policy for table \"" + table + "\"");
            // Generates an id before the duplicate search below, which needs the column to be
            // present.
            if (conflict_cols.size() == 1 && conflict_cols[0] == "id" && !row.contains("id"))
                row["id"] = fake_uuid(counter_++);
            if (auto defaults = timestamp_defaults_.find(table); defaults != timestamp_defaults_.end())
                for (const auto& col : defaults->second)
                    if (!row.contains(col)) row[col] = next_timestamp_locked();
            // Points into stored. It stays valid because the only push_back into stored is in the
            // branch where nothing was found.
            J* existing = nullptr;
            for (auto& r : stored) {
                bool same = true;
                // All conflict columns must exist in both rows and match as text, so the number 1
                // and the string "1" count as the same key.
                for (const auto& col : conflict_cols)
                    if (!r.contains(col) || !row.contains(col) || text_of(r[col]) != text_of(row[col])) same = false;
                if (same) {
                    existing = &r;
                    break;
                }
            }
            if (existing) {
                // A skipped duplicate does not appear in the returned rows either.
                if (ignore) continue;
                if (!merge) {
                    return rest_error(res, 409, "23505",
                                      "duplicate key value violates unique constraint \"" + table + "_pkey\"",
                                      "Key already exists.");
                }
                // Stored columns that are absent from the row keep their values.
                for (auto it = row.begin(); it != row.end(); ++it) (*existing)[it.key()] = it.value();
                out.push_back(project(table, *existing, req.get_param_value("select"), project));
            } else {
                stored.push_back(row);
                out.push_back(project(table, row, req.get_param_value("select"), project));
            }
        }
        reply_rows(req, res, 201, out, representation);
    });

    // Applies the body's columns to each visible row that passes the filters.
    s.Patch(R"(/rest/v1/([A-Za-z0-9_]+))", [=, this](const httplib::Request& req, httplib::Response& res) {
        const Caller c = caller(req, res, false);
        if (!c.ok) return;
        const std::string table = req.matches[1];
        auto body = json_of(req.body);
        if (!body || !body->is_object()) return rest_error(res, 400, "PGRST102", "Empty or invalid json");
        const bool representation = req.get_header_value("Prefer").find("return=representation") != std::string::npos;
        std::lock_guard lock(mutex_);
        if (!known(table, res)) return;
        const auto filters = filters_of(req);
        J out = J::array();
        // The reference matters: the assignments below have to change the stored row, not a copy.
        for (auto& row : tables_[table]) {
            // A row the caller may not see is passed over without an error, so updating someone
            // else's row gives an empty result.
            if (!row_visible_locked(table, row, c)) continue;
            if (!matches_all(row, filters)) continue;
            for (auto it = body->begin(); it != body->end(); ++it) row[it.key()] = it.value();
            out.push_back(project(table, row, req.get_param_value("select"), project));
        }
        reply_rows(req, res, 200, out, representation);
    });

    // Splits the table into rows to keep and rows to return as deleted. Rows the caller cannot see
    // go to the kept side even when they match the filters.
    s.Delete(R"(/rest/v1/([A-Za-z0-9_]+))", [=, this](const httplib::Request& req, httplib::Response& res) {
        const Caller c = caller(req, res, false);
        if (!c.ok) return;
        const std::string table = req.matches[1];
        const bool representation = req.get_header_value("Prefer").find("return=representation") != std::string::npos;
        std::lock_guard lock(mutex_);
        if (!known(table, res)) return;
        const auto filters = filters_of(req);
        J kept = J::array(), out = J::array();
        for (const auto& row : tables_[table]) {
            const bool mine = row_visible_locked(table, row, c);
            if (mine && matches_all(row, filters))
                out.push_back(row);
            else
                kept.push_back(row);
        }
        // The kept rows stay in order, and a table emptied this way is still known to later
        // requests.
        tables_[table] = kept;
        reply_rows(req, res, 200, out, representation);
    });

    // The table pattern above does not allow a slash, so it cannot capture rpc/name and this route
    // receives it.
    s.Post(R"(/rest/v1/rpc/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const Caller c = caller(req, res, false);
        if (!c.ok) return;
        const std::string name = req.matches[1];
        // An empty body means a call without arguments and becomes {}.
        auto args = req.body.empty() ? std::optional<J>(J::object()) : json_of(req.body);
        if (!args) return rest_error(res, 400, "PGRST102", "Empty or invalid json");
        RpcHandler handler;
        {
            std::lock_guard lock(mutex_);
            auto it = rpcs_.find(name);
            if (it == rpcs_.end())
                return rest_error(
                    res, 404, "PGRST202",
                    "Could not find the function public." + name + " without parameters in the schema cache");
            // Copied under the lock and run after it is released, so the handler can call locking
            // methods without a deadlock.
            handler = it->second;
        }
        send_json(res, 200, handler(*args, c.user_id, c.service));
    });
}

void FakeSupabase::storage_routes() {
    auto& s = http_.server();

    // Must be registered before the upload route, because handlers are tried in order and the
    // upload pattern would take this path as an object in a bucket named "list".
    s.Post(R"(/storage/v1/object/list/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        if (!caller(req, res, false).ok) return;
        const std::string bucket = req.matches[1];
        auto body = json_of(req.body);
        std::string prefix = body && body->is_object() ? body->value("prefix", "") : "";
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        std::lock_guard lock(mutex_);
        auto b = buckets_.find(bucket);
        if (b == buckets_.end()) return storage_error(res, 404, "Bucket not found", "Bucket not found");
        J out = J::array();
        // Files in one subfolder all report the same folder name, and the set reduces them to one
        // entry.
        std::set<std::string> folders;
        // Trailing slashes were trimmed above and one is added back, so "lib" and "lib/" list the
        // same folder and "library/x" is not included.
        const std::string base = prefix.empty() ? "" : prefix + "/";
        for (const auto& [path, o] : b->second) {
            if (path.rfind(base, 0) != 0) continue;
            const std::string rest = path.substr(base.size());
            const auto slash = rest.find('/');
            // Lists a single level. With base "lib/", the object lib/a/b.txt leaves "a/b.txt" and
            // is reported as folder "a".
            if (slash != std::string::npos) {
                folders.insert(rest.substr(0, slash));
                continue;
            }
            out.push_back({{"name", rest},
                           {"id", o.id},
                           {"updated_at", o.created_at},
                           {"created_at", o.created_at},
                           {"last_accessed_at", o.created_at},
                           {"metadata", {{"size", o.bytes.size()}, {"mimetype", o.content_type}}}});
        }
        // Folders are not stored objects, so their null id is what distinguishes them from files.
        // They come after the files.
        for (const auto& f : folders)
            out.push_back({{"name", f},
                           {"id", nullptr},
                           {"updated_at", nullptr},
                           {"created_at", nullptr},
                           {"last_accessed_at", nullptr},
                           {"metadata", nullptr}});
        send_json(res, 200, out);
    });

    // Builds the handler for both upload routes: POST refuses an existing path unless x-upsert is
    // "true", while PUT always overwrites.
    auto upload = [this](bool update) {
        return [this, update](const httplib::Request& req, httplib::Response& res) {
            if (!caller(req, res, false).ok) return;
            const std::string bucket = req.matches[1];
            const std::string path = req.matches[2];
            std::string bytes = req.body;
            std::string type = req.get_header_value("Content-Type");
            // In a form upload the file is the part not named cacheControl or metadata. Any other
            // request is stored with its raw body and Content-Type header.
            if (req.is_multipart_form_data()) {
                bytes.clear();
                for (const auto& [name, file] : req.files)
                    if (name != "cacheControl" && name != "metadata") {
                        bytes = file.content;
                        type = file.content_type;
                    }
            }
            const bool upsert = update || req.get_header_value("x-upsert") == "true";
            std::lock_guard lock(mutex_);
            auto b = buckets_.find(bucket);
            if (b == buckets_.end()) return storage_error(res, 404, "Bucket not found", "Bucket not found");
            if (b->second.count(path) && !upsert)
                return storage_error(res, 409, "Duplicate", "The resource already exists");
            auto& o = b->second[path];
            // Every write gets a new id and time, including one that overwrites.
            o = StoredObject{bytes, type.empty() ? "application/octet-stream" : type, fake_uuid(counter_++),
                             iso(std::time(nullptr))};
            send_json(res, 200, J{{"Key", bucket + "/" + path}, {"Id", o.id}});
        };
    };
    // The bucket ends at the first slash and the rest is the path: scripts/a/b.txt is object
    // a/b.txt in bucket scripts.
    s.Post(R"(/storage/v1/object/([^/]+)/(.+))", upload(false));
    s.Put(R"(/storage/v1/object/([^/]+)/(.+))", upload(true));

    // The optional authenticated/ or public/ part is a non-capturing group, so the bucket is still
    // matches[1] and the path matches[2].
    s.Get(R"(/storage/v1/object/(?:authenticated/|public/)?([^/]+)/(.+))",
          [this](const httplib::Request& req, httplib::Response& res) {
              if (!caller(req, res, false).ok) return;
              const std::string bucket = req.matches[1];
              const std::string path = req.matches[2];
              std::lock_guard lock(mutex_);
              auto b = buckets_.find(bucket);
              if (b == buckets_.end()) return storage_error(res, 404, "Bucket not found", "Bucket not found");
              auto o = b->second.find(path);
              if (o == b->second.end()) return storage_error(res, 404, "not_found", "Object not found");
              res.status = 200;
              res.set_content(o->second.bytes, o->second.content_type.c_str());
          });

    s.Delete(R"(/storage/v1/object/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        if (!caller(req, res, false).ok) return;
        const std::string bucket = req.matches[1];
        auto body = json_of(req.body);
        if (!body || !body->is_object() || !body->contains("prefixes") || !(*body)["prefixes"].is_array())
            return storage_error(res, 400, "Invalid request", "prefixes is required");
        std::lock_guard lock(mutex_);
        auto b = buckets_.find(bucket);
        if (b == buckets_.end()) return storage_error(res, 404, "Bucket not found", "Bucket not found");
        J out = J::array();
        // Despite the field name, each entry is compared as a complete path. Paths that do not
        // exist are skipped, so the reply lists only what was removed.
        for (const auto& p : (*body)["prefixes"]) {
            if (!p.is_string()) continue;
            auto o = b->second.find(p.get<std::string>());
            if (o == b->second.end()) continue;
            // The entry is built before the erase, which destroys the object that o refers to.
            out.push_back({{"name", o->first},
                           {"bucket_id", bucket},
                           {"id", o->second.id},
                           {"created_at", o->second.created_at},
                           {"updated_at", o->second.created_at},
                           {"last_accessed_at", o->second.created_at},
                           {"metadata", {{"size", o->second.bytes.size()}, {"mimetype", o->second.content_type}}}});
            b->second.erase(o);
        }
        send_json(res, 200, out);
    });
}

// Gives test programs in other languages the setters that C++ tests call directly. These routes
// skip the apikey check, and main registers them before start().
void FakeSupabase::enable_control_routes() {
    auto& s = http_.server();
    s.Post("/__fake/users", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = json_of(req.body);
        if (!body || !body->is_object()) return send_json(res, 400, J{{"error", "json"}});
        // Posting a known email returns the existing id with 200, so a test can repeat this step.
        const std::string id = add_user(body->value("email", ""), body->value("password", ""));
        send_json(res, 200, J{{"id", id}});
    });
    s.Post(R"(/__fake/rows/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = json_of(req.body);
        if (!body || !body->is_array()) return send_json(res, 400, J{{"error", "json"}});
        set_rows(req.matches[1], *body);
        send_json(res, 200, J{{"ok", true}});
    });
    // Plants a code for the pkce grant without a visit to /auth/v1/authorize. The user has to
    // exist beforehand.
    s.Post("/__fake/codes", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = json_of(req.body);
        if (!body || !body->is_object()) return send_json(res, 400, J{{"error", "json"}});
        add_auth_code(body->value("code", ""), body->value("email", ""), body->value("code_challenge", ""));
        send_json(res, 200, J{{"ok", true}});
    });
    s.Post("/__fake/authorize", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = json_of(req.body);
        // An assignment has type int, and the cast makes this return void so that the handler's
        // deduced return type is void.
        if (!body || !body->is_object()) return (void)(res.status = 400);
        set_authorize_user(body->value("email", ""));
        send_json(res, 200, J{{"ok", true}});
    });
    s.Post("/__fake/user_scoped", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = json_of(req.body);
        if (!body || !body->is_object()) return send_json(res, 400, J{{"error", "json"}});
        set_user_scoped(body->value("table", ""), body->value("column", ""));
        send_json(res, 200, J{{"ok", true}});
    });
    s.Post("/__fake/relations", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = json_of(req.body);
        if (!body || !body->is_object()) return send_json(res, 400, J{{"error", "json"}});
        // target_column may be left out and then defaults to "id".
        add_relation(body->value("table", ""), body->value("target", ""), body->value("column", ""),
                     body->value("target_column", "id"));
        send_json(res, 200, J{{"ok", true}});
    });
    s.Post("/__fake/buckets", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = json_of(req.body);
        if (!body || !body->is_object()) return send_json(res, 400, J{{"error", "json"}});
        create_bucket(body->value("name", ""));
        send_json(res, 200, J{{"ok", true}});
    });
    // Returns the stored rows as they are, without visibility rules or paging, so a test can check
    // what a write really did. An unknown table gives [].
    s.Get(R"(/__fake/rows/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
        res.set_content(rows(req.matches[1]).dump(), "application/json");
    });
    s.Get("/__fake/requests", [this](const httplib::Request&, httplib::Response& res) {
        J list = J::array();
        for (const auto& r : http_.requests()) {
            // Leaves out the control calls, so the list shows only the traffic of the client under
            // test.
            if (r.path.rfind("/__fake/", 0) == 0) continue;
            J query = J::object();
            // Each name has one entry in the object. If a parameter is repeated, the last value
            // remains.
            for (const auto& [k, v] : r.query) query[k] = v;
            list.push_back({{"method", r.method}, {"path", r.path}, {"query", query}, {"body", r.body}});
        }
        send_json(res, 200, list);
    });
}

}  // namespace orbelo::test
