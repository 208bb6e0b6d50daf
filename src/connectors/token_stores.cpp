/*
 * Reads, refreshes and writes OAuth tokens kept as JSON files under the home directory: one Google
 * credentials file, one Microsoft 365 file and one file per remote connector. The has_valid checks
 * only look at the stored fields, without lock, decryption or network. The loads take the file's
 * lock, return the stored access token while more than the margin remains, and otherwise post a
 * refresh request and give out the new token only once it is written back. Microsoft 365 and
 * connector refreshes are written through the same store functions as a first sign-in, which lock
 * the file again, hence the recursive mutexes.
 */
#include "connectors/token_stores.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "connectors/mcp_config.hpp"
#include "core/config/crypto.hpp"

namespace orbelo {

// FIXME: fill in the application id once the public client is registered.
const char* const ORBELO_AZURE_PUBLIC_CLIENT_ID = "";

namespace {

// An unset and an empty variable both give the fallback. Trailing slashes go, because callers
// append a path that begins with one: "base//" becomes "base", then "base/token".
std::string env_base(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    std::string url = (v && *v) ? std::string(v) : std::string(fallback);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Wall-clock seconds since the epoch, the unit of the stored expires_at. A steady clock would not
// do: its values mean nothing to a later run that reads the file.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The margin (60 s) as a double, to be subtracted from expires_at without conversions.
constexpr double MARGIN_S = static_cast<double>(TOKEN_EXPIRY_MARGIN.count());

// One writer at a time per token file (a refresh holds it from the read to the write).
std::recursive_mutex& file_lock(const fs::path& path) {
    // Guards the map only and is released on return; the caller then locks the mutex it was given,
    // so waiting for one file does not block the others.
    static std::mutex guard;
    // Entries are never erased, so a returned reference stays valid as long as the map. The locks
    // order the threads of this process, not other processes.
    static std::map<std::string, std::unique_ptr<std::recursive_mutex>> locks;
    std::lock_guard lock(guard);
    // The path is normalised as text so that "a/./b" and "a/b" share one mutex; the disk is not
    // consulted.
    auto& slot = locks[path.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    return *slot;
}

// A missing or unreadable file, broken JSON and JSON that is not an object all give nothing. A
// caller that must tell "absent" from "corrupt" has to test for the file itself, as
// load_token_impl does.
std::optional<Json> read_json_object(const fs::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return *parsed;
}

// The error_code overload keeps a file system error from throwing; it reads as false.
bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Keeps the detail of the underlying error but puts the user-facing message in front of it.
Status ensure_dir(const fs::path& dir) {
    if (auto made = create_private_folders(dir); !made)
        return fail(ErrorKind::io, "Impossible de créer le dossier des jetons", made.error().detail);
    return {};
}

// The stored texts (still encrypted) are tested, not decrypted.
bool offline_valid(const Json& j) {
    std::string access = json_string(j, "access_token");
    std::string refresh = json_string(j, "refresh_token");
    double expires_at = json_number(j, "expires_at", 0);
    // With expires_at 1000, the access token alone is enough before 940. From then on a load has
    // to refresh, so a refresh token must be there too. A missing expires_at counts as 0, that is,
    // as expired.
    if (now_seconds() < expires_at - MARGIN_S) return !access.empty();
    return !access.empty() && !refresh.empty();
}

// Access and refresh tokens encrypted, expires_at = now + expires_in. A missing refresh
// token keeps `previous_refresh` (already encrypted).
Result<Json> encrypted_token_map(const Json& token_data, const std::string& previous_refresh) {
    std::string access = json_string(token_data, "access_token");
    if (access.empty()) return fail(ErrorKind::invalid_input, "Jeton d'accès manquant", "no access_token");
    auto enc_access = encrypt(access);
    if (!enc_access) return tl::unexpected(enc_access.error());
    std::string refresh = json_string(token_data, "refresh_token");
    // Copied as it is, since it comes encrypted from the old file; encrypting it again would leave
    // a value that one decryption does not open.
    std::string enc_refresh = previous_refresh;
    if (!refresh.empty()) {
        auto r = encrypt(refresh);
        if (!r) return tl::unexpected(r.error());
        enc_refresh = *r;
    }
    // The answer gives a lifetime in seconds, the file an absolute time. Stored at 1000 without
    // expires_in, the token gets expires_at 4600, and loads refresh it from 4540 on.
    double expires_in = json_number(token_data, "expires_in", 3600);
    // Built from nothing: other fields of token_data or of the old file are dropped unless the
    // caller adds them afterwards, as store_token does.
    Json out = Json::object();
    out["access_token"] = *enc_access;
    out["refresh_token"] = enc_refresh;
    out["expires_at"] = now_seconds() + expires_in;
    return out;
}

// The has_valid checks read without the lock, so they depend on this write being atomic: a plain
// overwrite could show them half a file.
Status write_token_file(const fs::path& path, const Json& content) {
    if (auto st = ensure_dir(path.parent_path()); !st) return st;
    return write_file_atomic(path, dump_json(content, -1), FileMode::secret);
}

// A transport failure comes back as an error, an HTTP error status as a normal response, so
// callers test both the result and ok().
Result<HttpResponse> post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields) {
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    req.body = form_encode(fields);
    // The total limit caps the whole exchange at 10 seconds. The loads call this while holding the
    // file's lock, so it also bounds how long other threads wait for that token.
    req.connect_timeout = TOKEN_REFRESH_TIMEOUT;
    req.read_timeout = TOKEN_REFRESH_TIMEOUT;
    req.total_timeout = TOKEN_REFRESH_TIMEOUT;
    return http_request(req);
}

// The decrypted value of a stored token; a clear one is used as it is.
std::string reveal(const std::string& stored, bool* was_clear = nullptr) {
    // An empty value is "no token", not a clear one, so the flag is left alone. The flag is only
    // ever raised, never reset: the caller must start it at false.
    if (stored.empty()) return {};
    if (is_encrypted(stored)) return decrypt(stored);
    if (was_clear) *was_clear = true;
    return stored;
}

}  // namespace

// The environment is read again at each call, unlike ms365_client_id, which keeps its first
// answer.
std::string google_token_url() { return env_base(GOOGLE_OAUTH_BASE_URL_ENV, GOOGLE_OAUTH_DEFAULT_BASE_URL) + "/token"; }

const std::string& ms365_client_id() {
    // Initialised once, even with several threads arriving together, and never changed, so the
    // returned reference stays valid and later changes of the variable have no effect.
    static const std::string id = [] {
        const char* v = std::getenv("MS365_MCP_CLIENT_ID");
        return (v && *v) ? std::string(v) : std::string(ORBELO_AZURE_PUBLIC_CLIENT_ID);
    }();
    return id;
}

std::string ms365_authority() {
    return env_base(MS_LOGIN_BASE_URL_ENV, MS_LOGIN_DEFAULT_BASE_URL) + "/common/oauth2/v2.0";
}

// Without HOME the token folders end up under the current directory.
fs::path home_dir() {
    const char* h = std::getenv("HOME");
    return (h && *h) ? fs::path(h) : fs::path(".");
}

// ---------------------------------------------------------------- Google

fs::path google_credentials_dir() { return home_dir() / ".google_workspace_mcp" / "credentials"; }

std::optional<fs::path> find_google_credentials_file() {
    std::error_code ec;
    fs::path dir = google_credentials_dir();
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    std::vector<fs::path> entries;
    // With the error_code overloads an unreadable folder ends the loop instead of throwing; the
    // entries collected so far are still considered.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    // Directory order is unspecified. Sorting makes the choice the same at each call, so the
    // check, the load and the rewrite after a refresh agree on one file: of "b.json" and "a.json",
    // "a.json" wins.
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
        std::string name = p.filename().string();
        // The length is tested first because size() - 5 would wrap around for a shorter name and
        // make compare throw. The match is case-sensitive.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        if (name.find("placeholder") != std::string::npos) continue;
        return p;
    }
    return std::nullopt;
}

bool has_valid_gmail_token() {
    auto file = find_google_credentials_file();
    if (!file) return false;
    auto j = read_json_object(*file);
    // Google's file names the access token "token", not "access_token" as the other stores do.
    if (!j || json_string(*j, "token").empty()) return false;
    if (auto expiry = parse_iso(json_string(*j, "expiry")))
        if (*expiry > std::chrono::system_clock::now()) return true;
    // An expired, missing or unreadable expiry is not final: a refresh token can still yield a new
    // access token.
    return !json_string(*j, "refresh_token").empty();
}

std::optional<std::string> load_gmail_token() {
    auto file = find_google_credentials_file();
    if (!file) return std::nullopt;
    // Held from the read to the write. A second thread that finds the token expiring waits here,
    // then reads the refreshed file and needs no request of its own.
    std::lock_guard lock(file_lock(*file));
    // Done under the lock, since a thread holding it may have a temporary file in use.
    remove_stale_temp_files(*file);
    auto j = read_json_object(*file);
    if (!j) return std::nullopt;
    std::string token = json_string(*j, "token");
    if (token.empty()) return std::nullopt;
    // At 12:00:00 an expiry of 12:01:30 returns the stored token, one of 12:00:45 goes on to the
    // refresh. So does an expiry that cannot be parsed.
    if (auto expiry = parse_iso(json_string(*j, "expiry")))
        if (*expiry > std::chrono::system_clock::now() + TOKEN_EXPIRY_MARGIN) return token;

    std::string refresh = json_string(*j, "refresh_token");
    std::string client_id = json_string(*j, "client_id");
    std::string client_secret = json_string(*j, "client_secret");
    // The refresh request takes the client id and secret from the same file; if one of them is
    // missing nothing is sent and nothing is logged.
    if (refresh.empty() || client_id.empty() || client_secret.empty()) return std::nullopt;

    auto log = get_logger("gmail_auth");
    auto resp = post_form(google_token_url(), {{"grant_type", "refresh_token"},
                                               {"client_id", client_id},
                                               {"client_secret", client_secret},
                                               {"refresh_token", refresh}});
    // Each failing branch below leaves its reason here and falls through to the single warning at
    // the end; only full success returns earlier.
    std::string why;
    if (!resp) {
        why = resp.error().detail.empty() ? resp.error().message : resp.error().detail;
    } else if (!resp->ok()) {
        why = "HTTP (" + std::to_string(resp->status) + ")";
    } else {
        auto answer = parse_json(resp->body);
        std::string access = answer && answer->is_object() ? json_string(*answer, "access_token") : std::string();
        if (access.empty()) {
            why = "réponse sans access_token";
        } else {
            double expires_in = json_number(*answer, "expires_in", 3600);
            auto expiry =
                std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                       std::chrono::duration<double>(expires_in));
            (*j)["token"] = access;
            (*j)["expiry"] = iso_utc(expiry);
            // Only "token" and "expiry" were replaced in the parsed object, so the refresh token,
            // the client fields and whatever else the file held are written back unchanged. If the
            // write fails, the new token is not returned either.
            auto st = write_file_atomic(*file, dump_json(*j, 2), FileMode::secret);
            if (st) return access;
            why = st.error().detail.empty() ? st.error().message : st.error().detail;
        }
    }
    log->warn("Gmail token refresh failed: {}", why);
    return std::nullopt;
}

// ---------------------------------------------------------------- Microsoft 365

fs::path ms365_token_path() { return home_dir() / ".orbelo" / "ms365_token.json"; }

Status store_ms365_token(const Json& token_data) {
    fs::path path = ms365_token_path();
    // load_ms365_token calls this with the same lock already held; a plain mutex would deadlock
    // here.
    std::lock_guard lock(file_lock(path));
    std::string previous;
    // Taken as stored, not decrypted, because encrypted_token_map expects the previous refresh
    // token in its encrypted form.
    if (auto old = read_json_object(path)) previous = json_string(*old, "refresh_token");
    auto content = encrypted_token_map(token_data, previous);
    if (!content) return tl::unexpected(content.error());
    if (auto st = write_token_file(path, *content); !st) return st;
    get_logger("ms365_auth")->info("MS365 token stored encrypted ({})", path.string());
    return {};
}

bool has_valid_ms365_token() {
    auto j = read_json_object(ms365_token_path());
    return j && offline_valid(*j);
}

std::optional<std::string> load_ms365_token() {
    fs::path path = ms365_token_path();
    std::lock_guard lock(file_lock(path));
    remove_stale_temp_files(path);
    auto j = read_json_object(path);
    if (!j) return std::nullopt;
    auto log = get_logger("ms365_auth");
    // Only the access token is checked for being clear, so a load warns at most once.
    bool clear = false;
    std::string access = reveal(json_string(*j, "access_token"), &clear);
    if (clear) log->warn("Unencrypted MS365 token detected — re-authenticate to encrypt");
    std::string refresh = reveal(json_string(*j, "refresh_token"));
    double expires_at = json_number(*j, "expires_at", 0);
    // An access token that comes out empty also leads to the refresh, whatever its expiry.
    if (!access.empty() && now_seconds() < expires_at - MARGIN_S) return access;
    if (refresh.empty()) return std::nullopt;

    // No client secret is sent: a public client is known by its id alone.
    auto resp = post_form(ms365_authority() + "/token", {{"grant_type", "refresh_token"},
                                                         {"client_id", ms365_client_id()},
                                                         {"refresh_token", refresh},
                                                         {"scope", MS365_SCOPES}});
    if (resp && resp->ok()) {
        auto answer = parse_json(resp->body);
        if (answer && answer->is_object() && !json_string(*answer, "access_token").empty()) {
            // The token is handed out only after it is stored. A failed store falls through to the
            // warning, like a failed request or an answer without access_token.
            if (store_ms365_token(*answer)) return json_string(*answer, "access_token");
        }
    }
    log->warn("MS365 token refresh failed");
    return std::nullopt;
}

// ---------------------------------------------------------------- remote connectors

fs::path token_dir() { return home_dir() / ".orbelo" / "tokens"; }

// The id becomes part of a file name, so it is checked before a path is built. The connector
// functions that take an id get their path here and give up on an error.
Result<fs::path> _token_path(const std::string& mcp_id) {
    if (!is_valid_connector_id(mcp_id))
        return fail(ErrorKind::invalid_input, "Identifiant de connecteur invalide", mcp_id);
    return token_dir() / (mcp_id + ".json");
}

Result<fs::path> _client_path(const std::string& mcp_id) {
    if (!is_valid_connector_id(mcp_id))
        return fail(ErrorKind::invalid_input, "Identifiant de connecteur invalide", mcp_id);
    return token_dir() / (mcp_id + "_client.json");
}

Status store_token(const std::string& mcp_id, const Json& token_data) {
    auto path = _token_path(mcp_id);
    if (!path) return tl::unexpected(path.error());
    std::lock_guard lock(file_lock(*path));
    // Read before the new content replaces it: the old refresh token, scopes and origin fill the
    // gaps of token_data. token_url is not carried over and must come with each call.
    auto old = read_json_object(*path);
    std::string previous = old ? json_string(*old, "refresh_token") : std::string();
    auto content = encrypted_token_map(token_data, previous);
    if (!content) return tl::unexpected(content.error());
    (*content)["token_url"] = json_string(token_data, "token_url");
    std::string scopes = json_string(token_data, "scopes");
    // Token endpoints answer with the standard "scope", while callers and the file use "scopes";
    // both are accepted, "scopes" first.
    if (scopes.empty()) scopes = json_string(token_data, "scope");
    if (scopes.empty() && old) scopes = json_string(*old, "scopes");
    (*content)["scopes"] = scopes;
    std::string origin = json_string(token_data, "origin");
    if (origin.empty() && old) origin = json_string(*old, "origin");
    if (!origin.empty()) (*content)["origin"] = origin;
    if (auto st = write_token_file(*path, *content); !st) return st;
    get_logger("oauth_tokens")->info("OAuth token stored for {} ({})", mcp_id, path->string());
    return {};
}

bool has_valid_token(const std::string& mcp_id) {
    auto path = _token_path(mcp_id);
    if (!path) return false;
    auto j = read_json_object(*path);
    return j && offline_valid(*j);
}

namespace {

std::optional<std::string> load_token_impl(const std::string& mcp_id, bool force_refresh) {
    auto path = _token_path(mcp_id);
    if (!path) return std::nullopt;
    auto log = get_logger("oauth_tokens");
    std::lock_guard lock(file_lock(*path));
    remove_stale_temp_files(*path);
    // Tells a connector that never signed in, which is silent, from a file that exists but cannot
    // be read as an object, which is logged as corrupt.
    if (!file_exists(*path)) return std::nullopt;
    auto j = read_json_object(*path);
    if (!j) {
        log->warn("Token corrompu pour {}", mcp_id);
        return std::nullopt;
    }
    std::string access = reveal(json_string(*j, "access_token"));
    // Without a readable access token even a forced refresh stops here, before the refresh token
    // is looked at.
    if (access.empty()) return std::nullopt;
    // With expires_at 5000 the stored token is returned until 4940. force_refresh skips this test
    // only; the requirements below still hold.
    if (!force_refresh && now_seconds() < json_number(*j, "expires_at", 0) - MARGIN_S) return access;

    std::string refresh = reveal(json_string(*j, "refresh_token"));
    std::string token_url = json_string(*j, "token_url");
    if (refresh.empty() || token_url.empty()) {
        log->warn("Token expire pour {}, pas de refresh possible ({} manquant)", mcp_id,
                  refresh.empty() ? "refresh_token" : "token_url");
        return std::nullopt;
    }

    // A public client names itself (RFC 6749 3.2.1); its registration is beside the token.
    std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "refresh_token"},
                                                             {"refresh_token", refresh}};
    // A missing registration file or an empty client_id is no error: the request then goes out
    // without the field.
    if (auto cp = _client_path(mcp_id))
        if (auto client = read_json_object(*cp))
            if (std::string id = json_string(*client, "client_id"); !id.empty()) form.emplace_back("client_id", id);
    auto resp = post_form(token_url, form);
    // HTTP errors are logged with their status here. The else branch takes both transport failures
    // and successful answers, whose body may still be unusable.
    if (resp && !resp->ok()) {
        log->warn("Token refresh HTTP {} pour {} ({})", resp->status, mcp_id, token_url);
    } else {
        std::string why;
        if (!resp) {
            why = resp.error().detail.empty() ? resp.error().message : resp.error().detail;
        } else {
            auto answer = parse_json(resp->body);
            if (!answer || !answer->is_object() || json_string(*answer, "access_token").empty()) {
                why = "réponse sans access_token";
            } else {
                // The answer does not have to contain the token endpoint, and store_token reads it
                // from its argument only. Without this copy the next refresh would stop for want
                // of token_url.
                Json data = *answer;
                data["token_url"] = token_url;
                // Takes the lock this function already holds, and keeps the old refresh token when
                // the answer brings no new one.
                auto st = store_token(mcp_id, data);
                if (st) {
                    log->info("Token refreshed for {}", mcp_id);
                    log->info("Token {} rafraichi automatiquement", mcp_id);
                    return json_string(*answer, "access_token");
                }
                why = st.error().detail.empty() ? st.error().message : st.error().detail;
            }
        }
        log->warn("Token refresh failed for {}: {}", mcp_id, why);
    }
    // Reached by each failure after the request, as a second line after the one giving the cause.
    log->warn("Refresh token echoue pour {} — reconnexion manuelle requise", mcp_id);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> load_token(const std::string& mcp_id) { return load_token_impl(mcp_id, false); }

std::optional<std::string> refresh_token_now(const std::string& mcp_id) { return load_token_impl(mcp_id, true); }

std::string url_origin(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

std::optional<std::string> load_token_for(const std::string& mcp_id, const std::string& url) {
    auto path = _token_path(mcp_id);
    if (!path) return std::nullopt;
    // An unreadable file is not judged here; load_token below meets it again and reports it.
    if (auto j = read_json_object(*path)) {
        std::string origin = json_string(*j, "origin");
        // Compared as plain text, so an origin given at store time must have the exact form
        // url_origin produces. A file without an origin skips the comparison.
        if (!origin.empty() && origin != url_origin(url)) {
            get_logger("oauth_tokens")
                ->warn("Jeton de {} emis pour {}, non envoye a {}: reconnexion requise", mcp_id, origin,
                       url_origin(url));
            return std::nullopt;
        }
    }
    return load_token(mcp_id);
}

std::optional<std::string> refresh_token_now_for(const std::string& mcp_id, const std::string& url) {
    auto path = _token_path(mcp_id);
    if (!path) return std::nullopt;
    if (auto j = read_json_object(*path)) {
        std::string origin = json_string(*j, "origin");
        // The same origin test as load_token_for, but without a log line.
        if (!origin.empty() && origin != url_origin(url)) return std::nullopt;
    }
    return refresh_token_now(mcp_id);
}

Result<bool> revoke_token(const std::string& mcp_id) {
    auto path = _token_path(mcp_id);
    if (!path) return tl::unexpected(path.error());
    // Waits for a refresh in progress, which could otherwise write the file back just after it was
    // deleted.
    std::lock_guard lock(file_lock(*path));
    std::error_code ec;
    // Nothing to delete is false, not an error, so revoking twice is harmless.
    if (!fs::exists(*path, ec)) return false;
    if (!fs::remove(*path, ec) || ec)
        return fail(ErrorKind::io, "Impossible de supprimer le jeton", path->string() + ": " + ec.message());
    get_logger("oauth_tokens")->info("Token revoked for {}", mcp_id);
    return true;
}

}  // namespace orbelo
