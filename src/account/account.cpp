/*
 * Signs users in against Supabase, keeps their session in memory and encrypted on disk, and uses
 * its token for service keys, usage rows, tickets, companies and data export. Password login, the
 * OAuth callback and session restoration all end in post_login, which stores the user, saves the
 * session and loads the keys. Token-bearing calls get their token from access_token, which first
 * refreshes a session close to expiry. user_lock_ guards the user and session, refresh_lock_
 * serialises refreshes, and pkce_lock_ guards the verifier shared by the two OAuth steps. Backend
 * failures mostly come back as a reply or a log line.
 */
#include "account/account.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>

#include <openssl/sha.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/installed_interfaces.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "core/config/api_keys.hpp"
#include "core/config/crypto.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("account"); }

const char* const NOT_CONFIGURED = "Supabase non configuré";

struct ServiceKey {
    const char* id;
    const char* env_var;
};
// Maps the ids returned by the backend to the variable each key is stored under. load_service_keys
// ignores an id that is not listed here.
constexpr ServiceKey SERVICE_KEY_ENV_MAP[] = {
    {"mistral", "MISTRAL_API_KEY"},
    {"google_oauth_client_id", "GOOGLE_OAUTH_CLIENT_ID"},
    {"google_oauth_client_secret", "GOOGLE_OAUTH_CLIENT_SECRET"},
};

// create_ticket treats these three lists differently: an unknown type rejects the ticket, an
// unknown priority becomes "normale", and an unknown solution type is stored as null.
const char* const TICKET_TYPES[] = {"bug", "besoin", "support", "prospect"};
const char* const TICKET_PRIORITIES[] = {"basse", "normale", "haute", "urgente"};
const char* const SOLUTION_TYPES[] = {"mcp", "agent", "groupe", "script", "indetermine"};

// The comparison is exact and case-sensitive, so "Bug" does not match "bug". The array length is
// deduced, so a list can grow without changes here.
template <std::size_t N>
bool one_of(const std::string& value, const char* const (&list)[N]) {
    for (const char* item : list)
        if (value == item) return true;
    return false;
}

// Gives an empty string for a non-object, a missing key or a non-string value, so callers can read
// backend rows and ticket fields without checking their shape first.
std::string text_field(const Json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// The French message of a failed sign-in, sign-up or reset call.
std::string sign_in_failure(const Error& error) {
    // Only connection failures get the fixed wording; any other error passes its own message on to
    // the user.
    if (error.kind == ErrorKind::network || error.kind == ErrorKind::timeout)
        return "Impossible de joindre le serveur. Vérifiez votre connexion internet.";
    return error.message;
}

// Whether the backend definitely refused (a 4xx answer), as opposed to being unreachable or
// failing on its side.
bool is_definite_refusal(const Error& error) {
    if (error.kind != ErrorKind::http_status && error.kind != ErrorKind::not_found) return false;
    // The decision rests on the detail text starting with the status: "HTTP 401" counts as a
    // refusal, "HTTP 503" does not. restore_session deletes the saved session on the strength of
    // this answer, so a change to that text format would affect it.
    return error.detail.rfind("HTTP 4", 0) == 0;
}

// The 32-byte digest encodes to 44 characters ending in one "=", and stripping it leaves the 43
// characters that a PKCE challenge has.
std::string sha256_base64url(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string out = base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest), true);
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::shared_ptr<AccountProvisioning> g_provisioning;
std::mutex g_provisioning_mutex;

// Default used until a provider is installed: it logs each request and does no work, and the
// template sync reports 0.
class LoggedProvisioning : public AccountProvisioning {
public:
    void install_starter_upgrade() override { logger()->info("Pack starter : aucun gestionnaire d'agents installé"); }
    void provision_client_pack(const std::string&, const std::string&) override {
        logger()->info("Provision pack client : aucun gestionnaire d'agents installé");
    }
    int sync_company_templates(const std::string&) override {
        logger()->info("Synchronisation des modèles : aucun gestionnaire d'agents installé");
        return 0;
    }
};

}  // namespace

// Passing null removes the current provider; the next get_account_provisioning call then creates
// the logging default again.
void install_account_provisioning(std::shared_ptr<AccountProvisioning> provisioning) {
    std::lock_guard lock(g_provisioning_mutex);
    note_interface_installed("account_provisioning", provisioning != nullptr);
    g_provisioning = std::move(provisioning);
}

// Returns a shared pointer by value, so a provider replaced during a call stays alive until that
// caller is done with it.
std::shared_ptr<AccountProvisioning> get_account_provisioning() {
    std::lock_guard lock(g_provisioning_mutex);
    if (!g_provisioning) g_provisioning = std::make_shared<LoggedProvisioning>();
    return g_provisioning;
}

// Fills each callback left unset with its real implementation, so the other methods can call them
// without testing for an empty function.
Account::Account(AccountOptions options) : options_(std::move(options)) {
    if (!options_.client) options_.client = [] { return get_supabase(); };
    if (!options_.admin_client) options_.admin_client = [] { return get_supabase_admin(); };
    if (!options_.encrypt) options_.encrypt = [](std::string_view t) { return orbelo::encrypt(t); };
    if (!options_.decrypt) options_.decrypt = [](std::string_view t) { return orbelo::decrypt(t); };
    if (!options_.set_service_key)
        options_.set_service_key = [](const std::string& var, const std::string& value) {
            get_api_key_manager().set_live_value(var, value);
        };
    if (!options_.now_s)
        options_.now_s = [] {
            return static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
        };
    if (!options_.start_provision)
        options_.start_provision = [](std::function<void()> fn) {
            start_detached(PROVISION_THREAD_NAME, std::move(fn));
        };
    if (options_.website_url.empty()) {
        const char* env = std::getenv("ORBELO_WEBSITE_URL");
        options_.website_url = env && *env ? env : WEBSITE_DEFAULT_URL;
    }
    while (!options_.website_url.empty() && options_.website_url.back() == '/') options_.website_url.pop_back();
}

std::optional<User> Account::current_user() {
    std::lock_guard lock(user_lock_);
    return user_;
}

// With no client configured this answers true although there is no user, so a true result does not
// guarantee that current_user holds a value.
bool Account::is_authenticated() {
    if (!options_.client()) return true;
    return current_user().has_value();
}

// Hands out a copy so that callers can encrypt or make network calls without holding user_lock_.
std::optional<Account::Session> Account::session_copy() {
    std::lock_guard lock(user_lock_);
    return session_;
}

// Common end of every successful sign-in. The user and session are set first because the steps
// after them read both, and the inner scope releases user_lock_ before those steps lock it again.
void Account::post_login(const AuthSession& session, Provision provision) {
    {
        std::lock_guard lock(user_lock_);
        user_ = User{session.user.id, session.user.email};
        long long expires_at = session.expires_at;
        // Derives the expiry when the backend sends only a lifetime: at time 1000 with expires_in
        // 3600 it becomes 4600. If both are absent it stays 0, which ensure_session reads as
        // unknown and does not refresh.
        if (expires_at == 0 && session.expires_in > 0) expires_at = options_.now_s() + session.expires_in;
        session_ = Session{session.access_token, session.refresh_token, expires_at};
    }
    save_session();
    load_service_keys();
    if (current_user()) {
        // A provider failure is only logged, since the user is already signed in by now.
        try {
            get_account_provisioning()->install_starter_upgrade();
        } catch (const std::exception& e) {
            logger()->warn("Echec install pack starter post-login: {}", e.what());
        }
    }
    if (provision == Provision::skip) return;
    // Copied because the task may still be running after the session object passed in is gone.
    std::string user_id = session.user.id;
    std::string token = session.access_token;
    try {
        options_.start_provision([user_id, token] {
            // The outer try covers only the launch, so errors raised while the task runs have to
            // be caught inside it.
            try {
                get_account_provisioning()->provision_client_pack(user_id, token);
            } catch (const std::exception& e) {
                logger()->warn("Echec provision pack client: {}", e.what());
            }
        });
    } catch (const std::exception& e) {
        logger()->warn("Echec lancement provision pack client: {}", e.what());
    }
}

// Does nothing without a client, and a failed or malformed answer leaves the keys already in place
// untouched.
void Account::load_service_keys() {
    auto client = options_.client();
    if (!client) return;
    std::string token = access_token();
    auto rows = client->rpc("get_desktop_service_keys", Json::object(), token);
    if (!rows) {
        logger()->warn("Impossible de charger les service keys: {}", rows.error().message);
        return;
    }
    if (!rows->is_array()) return;
    for (const auto& row : *rows) {
        std::string id = text_field(row, "id");
        std::string value = text_field(row, "key_value");
        // An empty value is skipped so that it cannot overwrite a key that is already set.
        if (value.empty()) continue;
        for (const auto& key : SERVICE_KEY_ENV_MAP) {
            if (id != key.id) continue;
            options_.set_service_key(key.env_var, value);
            logger()->info("Service key '{}' chargée", id);
        }
    }
}

// Saves only the two tokens, not the user or the expiry, which is why restore_session has to call
// the backend to rebuild the rest. A session with an empty access token is not written.
void Account::save_session() {
    if (!options_.client()) return;
    auto session = session_copy();
    if (!session || session->access_token.empty()) return;
    // One line, ", " between members and ": " after keys.
    std::string text = "{\"access_token\": " + Json(session->access_token).dump() +
                       ", \"refresh_token\": " + Json(session->refresh_token).dump() + "}";
    auto sealed = options_.encrypt(text);
    if (!sealed) {
        logger()->warn("Erreur save_session: {}", sealed.error().message);
        return;
    }
    (void)create_private_folders(options_.data_dir);
    // The atomic write keeps an interrupted save from leaving a half-written session. The result
    // of creating the folder is ignored because a missing folder makes this write fail and log.
    if (auto written = write_file_atomic(session_file(), *sealed, FileMode::secret); !written) {
        logger()->warn("Erreur save_session: {}", written.error().message);
        return;
    }
    logger()->debug("Session sauvegardée");
}

void Account::clear_saved_session() {
    std::error_code ec;
    if (!fs::exists(session_file(), ec)) return;
    // fs::remove also returns false, without an error, when the file vanished after the check
    // above; that case passes silently.
    if (fs::remove(session_file(), ec)) {
        logger()->debug("Session supprimée");
    } else if (ec) {
        logger()->warn("Erreur clear_saved_session: {}", ec.message());
    }
}

// Refreshes the session when it is near expiry. On failure the old session stays in place, so the
// caller goes on with the token it has.
void Account::ensure_session() {
    if (!current_user()) return;
    auto client = options_.client();
    if (!client) return;
    std::lock_guard refresh(refresh_lock_);
    // Read only after refresh_lock_ is held: a thread that waited here sees the new expiry and
    // returns, instead of spending the refresh token a second time.
    auto session = session_copy();
    if (!session || session->expires_at == 0) return;
    // The difference is negative for a token that has already expired, so expired and nearly
    // expired tokens both go on to the refresh.
    if (session->expires_at - options_.now_s() > SESSION_REFRESH_MARGIN_S) return;
    auto fresh = client->refresh_session(session->refresh_token);
    if (!fresh) {
        logger()->warn("ensure_session: refresh échoué: {}", fresh.error().message);
        return;
    }
    {
        std::lock_guard lock(user_lock_);
        long long expires_at = fresh->expires_at;
        if (expires_at == 0 && fresh->expires_in > 0) expires_at = options_.now_s() + fresh->expires_in;
        // If the answer carries no new refresh token, the previous one is kept, as an empty one
        // would make the next refresh impossible.
        session_ = Session{fresh->access_token,
                           fresh->refresh_token.empty() ? session->refresh_token : fresh->refresh_token, expires_at};
    }
    // Called after the inner scope has released user_lock_, because save_session takes it again to
    // copy the session.
    save_session();
    logger()->info("Session Supabase rafraîchie (token expiré/proche)");
}

// Gives an empty string when there is no session. After a failed refresh the returned token may
// already have expired, and the backend's answer decides.
std::string Account::access_token() {
    ensure_session();
    auto session = session_copy();
    return session ? session->access_token : std::string{};
}

// No state changes until the backend accepts the credentials; post_login then does all the
// storing.
AccountReply Account::login(const std::string& email, const std::string& password) {
    auto client = options_.client();
    if (!client) return {false, NOT_CONFIGURED};
    auto session = client->sign_in_with_password(email, password);
    if (!session) return {false, sign_in_failure(session.error())};
    post_login(*session, Provision::start);
    return {true, "Connecté"};
}

// Creates the account without signing in: no session is stored, and the user has to confirm by
// email and then log in.
AccountReply Account::register_user(const std::string& email, const std::string& password) {
    auto client = options_.client();
    if (!client) return {false, NOT_CONFIGURED};
    auto answer = client->sign_up(email, password, Json::object(), options_.website_url + "/confirmation-email/");
    if (!answer) return {false, sign_in_failure(answer.error())};
    return {true, "Vérifiez votre email"};
}

AccountReply Account::forgot_password(const std::string& email) {
    auto client = options_.client();
    if (!client) return {false, NOT_CONFIGURED};
    auto sent = client->reset_password_for_email(email, options_.website_url + "/reset-password");
    if (!sent) return {false, sign_in_failure(sent.error())};
    return {true, "Email de réinitialisation envoyé"};
}

// First step of the OAuth sign-in. On success the reply's message is the URL to open, not a text
// for the user. The provider must be "google" or "azure", compared exactly.
AccountReply Account::login_with_oauth(const std::string& provider, const std::string& redirect_url) {
    if (provider != "google" && provider != "azure") return {false, "Provider non supporté: " + provider};
    auto client = options_.client();
    if (!client) return {false, NOT_CONFIGURED};
    try {
        // 32 random bytes, URL-safe base64 without padding: 43 characters, as PKCE wants.
        std::string verifier = random_urlsafe_token(32);
        {
            std::lock_guard lock(pkce_lock_);
            // Kept for handle_oauth_callback, which must present the verifier matching the
            // challenge sent in the URL. Starting another sign-in replaces it, so only the latest
            // attempt can be completed.
            code_verifier_ = verifier;
        }
        // The redirect address is encoded so that its own "?" and "&" do not split this query.
        // Only the verifier's hash travels in the URL.
        std::string url = client->url() + "/auth/v1/authorize?provider=" + url_encode(provider) +
                          "&redirect_to=" + url_encode(redirect_url) +
                          "&code_challenge=" + url_encode(sha256_base64url(verifier)) +
                          "&code_challenge_method=s256&prompt=select_account";
        return {true, url};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

// Second step of the OAuth sign-in. The verifier is copied out so that pkce_lock_ is not held
// during the network call.
AccountReply Account::handle_oauth_callback(const std::string& code) {
    auto client = options_.client();
    if (!client) return {false, NOT_CONFIGURED};
    std::string verifier;
    {
        std::lock_guard lock(pkce_lock_);
        verifier = code_verifier_;
    }
    auto session = client->exchange_code_for_session(code, verifier);
    if (!session) return {false, session.error().message};
    {
        std::lock_guard lock(pkce_lock_);
        // Cleared only after a successful exchange, so a failed one leaves the verifier available
        // for another try.
        code_verifier_.clear();
    }
    // Unlike password login and restoration, this path does not start the client pack task.
    post_login(*session, Provision::skip);
    return {true, "Connecté"};
}

// The saved file goes first, so the session cannot be restored at the next start even if the
// sign-out call fails; that call's result is ignored.
void Account::logout() {
    clear_saved_session();
    auto session = session_copy();
    if (auto client = options_.client(); client && session && !session->access_token.empty())
        (void)client->sign_out(session->access_token);
    // Taken only now because session_copy locks the same mutex and the sign-out call may be slow.
    std::lock_guard lock(user_lock_);
    user_.reset();
    session_.reset();
}

// Returns true when a session is available, whether restored here or already in memory. A missing
// client, a missing file or a failed refresh gives false.
bool Account::restore_session() {
    auto client = options_.client();
    if (!client) return false;
    // One refresh at a time: the backend rotates refresh tokens, so a second caller that spent
    // the same one would be refused and sign the user out. A caller that waited here uses the
    // session the first one restored.
    std::lock_guard one_refresh(refresh_lock_);
    if (session_copy()) return true;
    remove_stale_temp_files(session_file());
    std::error_code ec;
    if (!fs::exists(session_file(), ec)) return false;
    auto raw = read_file(session_file());
    std::string plain = options_.decrypt(raw ? *raw : std::string{});
    auto parsed = parse_json(plain);
    if (!parsed) {
        logger()->warn("Session corrompue — JSON invalide (clé différente ?): {}", parsed.error().message);
        // A file that cannot be parsed would fail the same way at each start, so it is deleted and
        // the user signs in again.
        clear_saved_session();
        return false;
    }
    std::string access = text_field(*parsed, "access_token");
    std::string refresh = text_field(*parsed, "refresh_token");
    if (!parsed->is_object() || !parsed->contains("access_token") || !parsed->contains("refresh_token")) {
        logger()->warn("Session corrompue — clé manquante: {}",
                       parsed->is_object() && parsed->contains("access_token") ? "refresh_token" : "access_token");
        clear_saved_session();
        return false;
    }
    // The saved access token usually expired while the program was closed: the refresh grant
    // gives the user and a fresh session in one call.
    auto session = client->refresh_session(refresh);
    if (!session) {
        // Only a definite refusal deletes the saved session. A timeout or a server-side error
        // keeps the file, so a later call can try again and the user is not signed out by an
        // outage.
        if (is_definite_refusal(session.error())) {
            logger()->warn("Restauration session échouée (Supabase ou autre): {}", session.error().message);
            clear_saved_session();
        } else {
            logger()->warn("Restauration session reportée, session conservée: {}", session.error().message);
        }
        return false;
    }
    // refresh_lock_ is still held here, and post_login reaches ensure_session through
    // load_service_keys, which locks it again on the same thread; the mutex therefore has to be
    // recursive.
    post_login(*session, Provision::start);
    return true;
}

// The JSON half of the result is the record on success and a message string on failure. A query
// that fails leaves its default, null for the profile or an empty list for the metrics, and the
// export still reports success.
std::pair<bool, Json> Account::export_user_data(const std::string& user_id) {
    auto client = options_.client();
    if (!client) return {false, NOT_CONFIGURED};
    std::string token = access_token();
    Json record = {{"user_id", user_id}, {"profile", nullptr}, {"usage_metrics", Json::array()}};
    if (auto rows = client->from("profiles").select("*").eq("id", user_id).limit(1).auth(token).execute();
        rows && rows->is_array() && !rows->empty())
        record["profile"] = (*rows)[0];
    if (auto rows = client->from("usage_metrics").select("*").eq("user_id", user_id).auth(token).execute();
        rows && rows->is_array())
        record["usage_metrics"] = *rows;
    return {true, record};
}

// Needs the admin client, since it calls the admin endpoint instead of using the user's token.
// Local state is cleared only once the backend has confirmed the deletion.
AccountReply Account::delete_account(const std::string& user_id) {
    auto admin = options_.admin_client();
    if (!admin) return {false, "Service admin non configuré (SUPABASE_SERVICE_KEY manquante)"};
    // Encoding the id keeps it a single path segment even if it contains a slash.
    auto request = admin->make_request("DELETE", "/auth/v1/admin/users/" + url_encode(user_id));
    auto answer = admin->send(std::move(request), {});
    if (!answer) return {false, answer.error().message};
    // send reports a request that got no usable answer; an HTTP refusal still arrives as an
    // answer, so its status is checked separately.
    if (answer->status >= 300) return {false, supabase_status_error(*answer).message};
    clear_saved_session();
    std::lock_guard lock(user_lock_);
    user_.reset();
    session_.reset();
    return {true, "Compte supprimé"};
}

// Later writes win over earlier ones: agent details, model, fields, duration and success, then the
// event's metadata. A "success" entry in fields is thus overwritten by event.success, while one in
// metadata replaces it.
Json usage_metadata(const UsageEvent& event) {
    Json meta = Json::object();
    if (event.agent) {
        const auto& a = *event.agent;
        if (!a.agent_id.empty()) meta["agent_id"] = a.agent_id;
        std::string source = a.agent_source.empty() ? "user" : a.agent_source;
        meta["agent_source"] = source;
        // The name is sent only for library agents. For any other source, including the default
        // "user", it is left out.
        if (source == "library" && !a.agent_name.empty()) meta["agent_name"] = a.agent_name;
        if (!a.agent_category.empty()) meta["agent_category"] = a.agent_category;
        meta["orchestrator"] = a.orchestrator;
        meta["voice"] = a.voice;
        if (!a.llm_tier.empty()) meta["llm_tier"] = a.llm_tier;
    }
    if (event.model) meta["model"] = *event.model;
    if (event.fields.is_object())
        for (const auto& [k, v] : event.fields.items())
            if (!v.is_null()) meta[k] = v;
    if (event.duration_ms) meta["duration_ms"] = *event.duration_ms;
    meta["success"] = event.success;
    if (event.metadata.is_object())
        for (const auto& [k, v] : event.metadata.items()) meta[k] = v;
    return meta;
}

// Failures while building or sending the row are logged and not passed on, so losing a metric does
// not disturb the action being measured.
void Account::report_usage(const User& user, const UsageEvent& event) {
    auto client = options_.client();
    if (!client) return;
    try {
        Json row = {{"user_id", user.id},
                    {"metric_type", event.metric_type},
                    {"value", event.value},
                    {"metadata", usage_metadata(event)}};
        auto inserted = client->from("usage_metrics").auth(access_token()).insert(row);
        if (!inserted) logger()->error("Erreur track_usage: {}", inserted.error().message);
    } catch (const std::exception& e) {
        logger()->error("Erreur track_usage: {}", e.what());
    }
}

// An empty list can mean no companies, no client or a failed call; only the failed call is logged.
std::vector<Company> Account::list_companies() {
    std::vector<Company> out;
    auto client = options_.client();
    if (!client) return out;
    auto rows = client->rpc("list_companies_for_ticket", Json::object(), access_token());
    if (!rows) {
        logger()->warn("tickets.list_companies: {}", rows.error().message);
        return out;
    }
    if (!rows->is_array()) return out;
    for (const auto& row : *rows) {
        if (!row.is_object()) continue;
        Company c;
        auto id = row.value("id", Json());
        // Ids may be strings or numbers; dump turns 42 into "42", while a string is taken directly
        // because dump would add quotes around it.
        c.id = id.is_string() ? id.get<std::string>() : id.dump();
        c.name = row.value("name", Json());
        out.push_back(std::move(c));
    }
    return out;
}

// Validates the fields before any network call. On success the reply's message is the new ticket's
// id, otherwise the reason for the failure.
AccountReply Account::create_ticket(const Json& fields) {
    std::string title = trim(text_field(fields, "title"));
    if (title.empty()) return {false, "Titre manquant"};
    std::string type = text_field(fields, "type");
    if (!one_of(type, TICKET_TYPES)) return {false, "Type invalide : '" + type + "'"};
    std::string priority = text_field(fields, "priority");
    if (!one_of(priority, TICKET_PRIORITIES)) priority = "normale";
    auto client = options_.client();
    if (!client) return {false, NOT_CONFIGURED};
    auto user = current_user();
    if (!user) return {false, "Non authentifié"};

    Json company_id = nullptr, contact = nullptr;
    std::string company_name = trim(text_field(fields, "company_name"));
    if (!company_name.empty()) {
        // Case is ignored on both sides, so "ACME" finds "Acme", and the first match is taken.
        // Without a match, the typed name is kept in contact and company_id stays null, so the
        // ticket is still created.
        std::string wanted = casefold(company_name);
        for (const auto& c : list_companies()) {
            if (c.name.is_string() && casefold(c.name.get<std::string>()) == wanted) {
                company_id = c.id;
                break;
            }
        }
        if (company_id.is_null()) contact = {{"nom", company_name}};
    }
    std::string solution = text_field(fields, "suggested_solution_type");
    // Stores null instead of an empty string, so a blank optional field reads as absent.
    auto or_null = [](const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); };
    Json row = {
        {"company_id", company_id},
        {"contact", contact},
        {"type", type},
        {"source", "reunion"},
        {"priority", priority},
        {"title", title},
        {"summary", or_null(trim(text_field(fields, "summary")))},
        {"body", or_null(trim(text_field(fields, "body")))},
        {"suggested_solution", one_of(solution, SOLUTION_TYPES) ? Json{{"solution_type", solution}} : Json(nullptr)},
        {"created_by", user->email}};
    auto inserted = client->from("tickets").auth(access_token()).insert(row);
    if (!inserted) {
        logger()->warn("tickets.create_ticket: {}", inserted.error().message);
        return {false, "Création impossible : " + inserted.error().message};
    }
    // A call that succeeds but returns no row is treated as a refusal, since there is no id to
    // hand back.
    if (!inserted->is_array() || inserted->empty()) return {false, "Création refusée (droits insuffisants ?)"};
    auto id = (*inserted)[0].value("id", Json());
    return {true, id.is_string() ? id.get<std::string>() : id.dump()};
}

// Returns nothing when there is no user, client, admin client or membership row. At most one
// membership is read.
std::optional<Company> Account::company_of_current_user() {
    auto user = current_user();
    if (!user || !options_.client()) return std::nullopt;
    auto admin = options_.admin_client();
    if (!admin) {
        logger()->warn("api_get_company: {}", "Service admin non configuré");
        return std::nullopt;
    }
    // The query runs through the admin client without the user's token, so the filter on user_id
    // is what limits it to the signed-in user. "companies(name)" embeds the related row:
    // {"company_id": 7, "companies": {"name": "Acme"}} gives id "7" and name "Acme".
    auto rows =
        admin->from("company_members").select("company_id,companies(name)").eq("user_id", user->id).limit(1).execute();
    if (!rows) {
        logger()->warn("api_get_company: {}", rows.error().message);
        return std::nullopt;
    }
    if (!rows->is_array() || rows->empty()) return std::nullopt;
    const Json& row = (*rows)[0];
    Company c;
    auto id = row.value("company_id", Json());
    c.id = id.is_string() ? id.get<std::string>() : id.dump();
    auto rel = row.value("companies", Json());
    c.name = rel.is_object() ? rel.value("name", Json()) : Json(nullptr);
    return c;
}

// The single shared account is built on first use, and C++ makes that initialisation thread-safe.
// Only the data folder is set here; the constructor fills in the rest.
Account& get_account() {
    static Account account([] {
        AccountOptions options;
        options.data_dir = get_app_data_dir();
        return options;
    }());
    return account;
}

namespace {
// Looks the account up on each call instead of holding it, so installing this service does not yet
// build the account.
class AccountHandle : public AccountService {
public:
    std::optional<User> current_user() override { return get_account().current_user(); }
    bool restore_session() override { return get_account().restore_session(); }
    void report_usage(const User& u, const UsageEvent& e) override { get_account().report_usage(u, e); }
};
}  // namespace

void install_hosted_account() { install_account_service(std::make_shared<AccountHandle>()); }

}  // namespace orbelo
