/*
 * Keeps API keys and script secrets in a .env file and in a map in memory, together with the
 * registry of providers that says which variable holds which key. A lookup goes from a provider id
 * to its variable name, then to keys_, and last to the process environment. Saving or deleting a
 * key rewrites .env first and changes keys_ only if that write succeeded. Three locks split the
 * shared state: providers_mutex_ for the custom providers, env_file_mutex_ for reading and
 * rewriting .env, keys_mutex_ for the map; the file lock is taken before the map lock. The
 * provider list loads itself on first use, but values already in .env become visible to env() only
 * after load_env_file.
 */
#include "core/config/api_keys.hpp"

#include <stdlib.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/singleton.hpp"
#include "base/store_problems.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "core/llm/mistral_api.hpp"
#include "core/backend/supabase.hpp"

namespace orbelo {

namespace {

constexpr std::string_view PROVIDERS_HEADER = "# Orbelo - Providers API personnalisés\n\n";
constexpr std::size_t CONFIGURED_MIN_LENGTH = 11;  // more than 10 characters

std::shared_ptr<spdlog::logger> logger() { return get_logger("api_keys"); }

// Touches only a to z, so the result does not depend on the locale and the bytes of multi-byte
// UTF-8 characters pass through unchanged.
std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not matched again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // An empty search text matches at every position, and the loop below would not end.
    if (from.empty()) return;
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

// A variable that is set but empty counts as unset. Trailing slashes are dropped so that a caller
// can append a path such as "/v2" without getting a double slash.
std::string env_or(const char* name, const char* fallback) {
    const char* v = getenv(name);
    std::string url = (v && *v) ? std::string(v) : std::string(fallback);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Older .env files may be in a Windows code page: read as Latin-1 when not UTF-8.
std::string as_utf8(const std::string& raw) { return is_valid_utf8(raw) ? raw : latin1_to_utf8(raw); }

// Names the .env file never sets in the store and a user-added provider may not use.
bool is_reserved_name(std::string_view n) {
    if (is_child_control_env_var(n)) return true;
    static constexpr std::string_view prefixes[] = {"ORBELO_", "SUPABASE_",   "SENTRY_",    "LD_",          "PYTHON",
                                                    "SSL_",    "XDG_",        "LC_",        "DBUS_",        "GIT_",
                                                    "NODE_",   "NPM_CONFIG_", "MS365_MCP_", "GOOGLE_OAUTH_"};
    // Prefixes cover whole families: ORBELO_DATA_DIR is reserved through "ORBELO_". The comparison
    // is case-sensitive.
    for (auto p : prefixes)
        if (n.starts_with(p)) return true;
    static constexpr std::string_view names[] = {"PATH",
                                                 "HOME",
                                                 "USER",
                                                 "SHELL",
                                                 "LANG",
                                                 "LANGUAGE",
                                                 "TMPDIR",
                                                 "TEMP",
                                                 "TMP",
                                                 "DISPLAY",
                                                 "WAYLAND_DISPLAY",
                                                 "HTTP_PROXY",
                                                 "HTTPS_PROXY",
                                                 "FTP_PROXY",
                                                 "ALL_PROXY",
                                                 "NO_PROXY",
                                                 "REQUESTS_CA_BUNDLE",
                                                 "CURL_CA_BUNDLE",
                                                 "ADMIN_EMAILS",
                                                 "WORKER_WEBHOOK_BASE_URL",
                                                 "GOOGLE_USER_EMAIL",
                                                 "CAPSULE_DEBUG",
                                                 "MISTRAL_API_KEY",
                                                 "GLADIA_API_KEY"};
    // These match as whole names only: HOME is reserved by this list, HOME_TOKEN is not.
    for (auto name : names)
        if (n == name) return true;
    return false;
}

// The comment written above a script secret's line: this, then the secret's id.
constexpr const char* SCRIPT_SECRET_COMMENT = "Script secret: ";

// The name must open the line and be followed at once by '='. For the name ABC, "ABC=1" matches,
// while "ABCD=1", "ABC =1" and "#ABC=1" do not. The size test comes first and keeps the index in
// range.
bool line_sets(std::string_view line, const std::string& name) {
    return line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=';
}

// Lines with their line breaks.
std::vector<std::string> split_lines(const std::string& text) {
    // Joining the pieces gives back the text byte for byte, which is how the rewriting methods
    // leave other lines untouched. "A=1\nB=2" gives "A=1\n" and "B=2"; a final line break does not
    // produce an extra empty piece.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start + 1));
        start = nl + 1;
    }
    return lines;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Json APIProvider::to_json() const {
    // An absent test endpoint is written as null instead of being left out; from_json reads that
    // null back as absent.
    return Json{{"id", id},
                {"name", name},
                {"env_var", env_var},
                {"base_url", base_url},
                {"description", description},
                {"test_endpoint", test_endpoint ? Json(*test_endpoint) : Json(nullptr)},
                {"category", category},
                {"builtin", builtin}};
}

// Validates nothing: an entry without an id or a variable name still yields a provider. A test
// endpoint that is not a string is treated as absent.
APIProvider APIProvider::from_json(const Json& j) {
    APIProvider p;
    p.id = json_string(j, "id");
    p.name = json_string(j, "name");
    p.env_var = json_string(j, "env_var");
    p.base_url = json_string(j, "base_url");
    p.description = json_string(j, "description");
    if (j.is_object() && j.contains("test_endpoint") && j["test_endpoint"].is_string())
        p.test_endpoint = j["test_endpoint"].get<std::string>();
    p.category = json_string(j, "category", "other");
    p.builtin = json_bool(j, "builtin", false);
    return p;
}

std::string gladia_base_url() { return env_or(GLADIA_BASE_URL_ENV, GLADIA_DEFAULT_BASE_URL); }

// Built anew on each call, as the Gladia base URL follows an environment variable. The position in
// the list is also the order in which get_all_providers reports them.
std::vector<APIProvider> builtin_llm_providers() {
    return {
        APIProvider{"mistral", "Mistral AI", "MISTRAL_API_KEY", mistral::base_url() + "/v1", "STT Voxtral + LLM",
                    "/models", "llm", true},
        APIProvider{"gladia", "Gladia", "GLADIA_API_KEY", gladia_base_url() + "/v2",
                    "Transcription + séparation des voix (réunions)", std::nullopt, "stt", true},
    };
}

Json APIKeyStatus::to_json() const {
    return Json{{"id", id},
                {"name", name},
                {"description", description},
                {"env_var", env_var},
                {"configured", configured},
                {"masked", masked},
                {"builtin", builtin},
                {"required", required},
                {"used_by_mcps", used_by_mcps}};
}

// Both arrays are created up front, so an empty list is sent as [] and not as null.
Json APIKeyStatusList::to_json() const {
    Json j = {{"llm_providers", Json::array()}, {"other_keys", Json::array()}};
    for (const auto& s : llm_providers) j["llm_providers"].push_back(s.to_json());
    for (const auto& s : other_keys) j["other_keys"].push_back(s.to_json());
    return j;
}

Json StartupValidation::to_json() const { return Json{{"ok", ok}, {"missing", missing}, {"warnings", warnings}}; }

// The variable name goes into the detail as well as the sentence, because is_api_key_missing needs
// it to recognise the error.
Error api_key_missing_error(const std::string& env_var) {
    return Error(ErrorKind::invalid_input, "Clé API " + env_var + " non configurée. Ouvrez Paramètres > Connexions.",
                 env_var);
}

// The kind alone is not enough, as invalid_input is also used for bad variable names and values.
// The expected sentence is rebuilt from the detail and compared, so rewording
// api_key_missing_error keeps both in step, provided the detail stays the name used in the
// sentence.
bool is_api_key_missing(const Error& error) {
    return error.kind == ErrorKind::invalid_input && !error.detail.empty() &&
           error.message == api_key_missing_error(error.detail).message;
}

// A key under 8 bytes shows nothing of itself, since its last four would be more than half of it.
// "abcdefgh" becomes "****...efgh"; the output does not reveal the length of a longer key.
std::string mask_key(std::string_view key) {
    if (key.size() < 8) return "****";
    return "****..." + std::string(key.substr(key.size() - 4));
}

// A marker counts anywhere in the name. The name is upper-cased before the search, so a marker
// containing a lower-case ASCII letter would never match.
bool is_secret_name(std::string_view name) {
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (auto marker : SECRET_NAME_MARKERS)
        if (upper.find(marker) != std::string::npos) return true;
    return false;
}

// Gives the variable name for a secret id: "my-key" becomes "MY_KEY_API_KEY". Several ids can
// share one name, as "my key" gives the same result. An id without a single letter or digit gives
// an empty string, which callers must treat as an invalid id.
std::string script_secret_env_var(std::string_view secret_id) {
    // Upper case of each code point; letters and digits of any alphabet stay, the rest is "_".
    std::string out;
    // Works on code points and not bytes, so an accented letter is kept as one letter instead of
    // turning into several underscores. U+0000 is a control character and therefore ends up as
    // "_".
    for (char32_t c : utf8_code_points(secret_id, U'\0')) {
        const auto cp = static_cast<utf8proc_int32_t>(c);
        bool keep = false;
        {
            switch (utf8proc_category(cp)) {
                case UTF8PROC_CATEGORY_LU:
                case UTF8PROC_CATEGORY_LL:
                case UTF8PROC_CATEGORY_LT:
                case UTF8PROC_CATEGORY_LM:
                case UTF8PROC_CATEGORY_LO:
                case UTF8PROC_CATEGORY_ND:
                case UTF8PROC_CATEGORY_NL:
                case UTF8PROC_CATEGORY_NO: keep = true; break;
                default: break;
            }
        }
        if (!keep) {
            out.push_back('_');
            continue;
        }
        // Four bytes is the longest UTF-8 form of a code point. The encoder adds no terminating
        // zero, so the returned length decides how much is appended.
        utf8proc_uint8_t buf[4];
        const auto len = utf8proc_encode_char(utf8proc_toupper(cp), buf);
        out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
    }
    // Underscores are trimmed at both ends before the suffix is added: "-foo-" is "_FOO_" here and
    // ends as "FOO_API_KEY". If only underscores are left there is no usable name.
    const auto first = out.find_first_not_of('_');
    if (first == std::string::npos) return {};
    out = out.substr(first, out.find_last_not_of('_') - first + 1);
    return out + "_API_KEY";
}

// Compares exactly, so the caller has to pass the name in upper case already.
bool is_child_control_env_var(std::string_view upper_name) {
    for (auto name : CHILD_CONTROL_ENV_VARS)
        if (upper_name == name) return true;
    return false;
}

// Returns an empty string when the name is acceptable, otherwise the sentence to show. Lower case
// is refused and not converted, so callers trim and upper-case first.
std::string check_custom_env_var(std::string_view n) {
    // The length tests come before n[0], so an empty name never gets indexed. "AB" fails for its
    // length and "1AB" for its first character.
    bool shape = n.size() >= 3 && n.size() <= 64 && n[0] >= 'A' && n[0] <= 'Z';
    for (char c : n)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) shape = false;
    if (!shape)
        return "Nom de variable invalide : lettres majuscules, chiffres et _ (3 à 64 caractères, "
               "commençant par une lettre)";
    if (is_reserved_name(n)) return "Nom de variable réservé : " + std::string(n);
    return {};
}

std::string check_env_value(std::string_view value) {
    // A line break inside a value would start a new line in .env and could set another variable.
    // The explicit length 3 is needed because the set itself contains a zero byte, at which a
    // plain literal would end.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return "La valeur ne doit contenir ni retour à la ligne ni caractère nul";
    return {};
}

// ---------------------------------------------------------------------------------------------

ApiKeyManager::ApiKeyManager(fs::path env_file, fs::path providers_file)
    : ApiKeyManager(std::move(env_file), std::move(providers_file), Options{}) {}

ApiKeyManager::ApiKeyManager(fs::path env_file, fs::path providers_file, Options options)
    : env_file_(std::move(env_file)), providers_file_(std::move(providers_file)), options_(std::move(options)) {
    // get_all_status calls this function without testing it, so it must always hold something
    // callable.
    if (!options_.hosted_mode) options_.hosted_mode = [] { return is_supabase_configured(); };
}

// Returns true only when the file was read. An unreadable file is also logged and reported to the
// user; other states return false quietly. Loading adds to keys_ and does not clear it, and when a
// name appears twice the later line wins.
bool ApiKeyManager::load_env_file() {
    remove_stale_temp_files(env_file_);
    const StoreFileRead file = read_store_file(env_file_);
    if (file.state == StoreFileRead::State::unreadable) {
        logger()->error("{} illisible ({}) : clés API du fichier ignorées", env_file_.string(), file.error);
        report_unreadable_file(env_file_.string(), file.error,
                               "Orbelo fonctionne sans les clés API et les secrets qu'il contient, et n'y enregistre "
                               "rien tant qu'il ne peut pas être lu");
    }
    if (file.state != StoreFileRead::State::read) return false;
    const std::string text = as_utf8(file.text);
    // Held for the whole pass, so that another thread calling env() does not see a half-loaded
    // file.
    std::lock_guard lock(keys_mutex_);
    for (std::string line : split_lines(text)) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        // A line without '=' or with nothing before it sets no variable.
        if (eq == std::string::npos || eq == 0) continue;
        const std::string name = line.substr(0, eq);
        // A blank inside the name disqualifies the line: "export FOO=1" would give the name
        // "export FOO" and is skipped.
        if (name.find_first_of(" \t") != std::string::npos) continue;
        // The value is everything after the first '=', kept as written: "A=b=c" gives "b=c", and
        // quotes or spaces stay part of the value.
        const std::string value = line.substr(eq + 1);
        // The Google OAuth client of the user's own Cloud project is kept here too (the
        // Gmail sign-in reads it from the store); it never reaches the process environment.
        if (is_reserved_name(name) && name != "MISTRAL_API_KEY" && name != "GLADIA_API_KEY" &&
            name != "GOOGLE_OAUTH_CLIENT_ID" && name != "GOOGLE_OAUTH_CLIENT_SECRET") {
            logger()->warn(
                "Variable {} ignorée dans .env : elle ne se règle que dans l'environnement "
                "du processus",
                name);
            continue;
        }
        // env() looks in keys_ before the process environment, so storing the file's value here
        // would hide the one the process was started with.
        if (getenv(name.c_str())) continue;  // already set: the environment wins
        keys_[name] = value;
    }
    return true;
}

// Changes memory only: nothing is written to .env, so the value is gone at the next start. Until
// then it hides a process variable of the same name.
void ApiKeyManager::set_live_value(const std::string& name, const std::string& value) {
    std::lock_guard lock(keys_mutex_);
    keys_[name] = value;
}

// An entry in keys_ has two forms. With a value, it wins over the process environment; holding
// nullopt, it marks a variable deleted during this run and hides the process environment too. Only
// a name with no entry at all falls through to getenv. The result may be an empty string, which
// callers have to check for themselves.
std::optional<std::string> ApiKeyManager::env(const std::string& name) const {
    {
        std::lock_guard lock(keys_mutex_);
        auto it = keys_.find(name);
        if (it != keys_.end()) return it->second;
    }
    const char* v = getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

// ---- registry -------------------------------------------------------------------------------

void ApiKeyManager::ensure_loaded() {
    // Caller holds providers_mutex_.
    if (providers_loaded_) return;
    // Set before the file is read, so a damaged file is reported once and not again at each
    // lookup.
    providers_loaded_ = true;
    remove_stale_temp_files(providers_file_);
    std::error_code ec;
    // No file simply means that no custom provider was ever saved, which is not an error.
    if (!fs::exists(providers_file_, ec)) return;
    std::string problem;
    auto text = read_file(providers_file_);
    std::optional<Json> parsed;
    if (!text) {
        problem = "lecture impossible";
    } else if (auto doc = parse_yaml(*text); !doc) {
        problem = doc.error().message;
    } else if (!doc->is_null() && !doc->is_object()) {
        problem = "dictionnaire attendu";
    } else {
        parsed = std::move(*doc);
    }
    if (!problem.empty()) {
        logger()->error("Erreur chargement custom providers: {}", problem);
        // The next save writes the file anew: what the user had is kept beside it, and they
        // are told.
        const std::string name = providers_file_.filename().string();
        // A copy is attempted only if the bytes could be read and the content was the trouble.
        // With no copy, the message below asks the user not to modify the file.
        const std::string copy = text ? keep_unreadable_copy(providers_file_.string()) : std::string();
        report_store_problem(
            {name, providers_file_.string(), copy,
             "Le fichier " + name + " est illisible : Orbelo fonctionne sans vos fournisseurs personnalisés. " +
                 (copy.empty() ? std::string("Aucune copie n'a pu être faite : ne le modifiez pas. ")
                               : "Une copie est gardée dans " + copy + ". ") +
                 "Pour les retrouver, quittez Orbelo, corrigez le fichier (ou remettez la copie à sa place "
                 "sous le nom " +
                 name + "), puis relancez Orbelo."});
        return;
    }
    // YAML turns an empty or comment-only text into null; that counts as an empty list and not as
    // damage.
    if (parsed->is_null()) return;
    if (!parsed->contains("providers") || !(*parsed)["providers"].is_array()) return;
    for (const Json& item : (*parsed)["providers"]) {
        if (!item.is_object()) continue;
        APIProvider p = APIProvider::from_json(item);
        // Overrides whatever the file claims, so an entry cannot pass itself off as built in.
        p.builtin = false;
        custom_.push_back(std::move(p));
    }
}

// The caller holds providers_mutex_ and has called ensure_loaded. Built-in providers are searched
// first, so an entry in the file that uses the id "mistral" cannot replace the real one.
std::optional<APIProvider> ApiKeyManager::find_locked(const std::string& provider_id) const {
    for (auto& p : builtin_llm_providers())
        if (p.id == provider_id) return p;
    for (const auto& p : custom_)
        if (p.id == provider_id) return p;
    return std::nullopt;
}

// Returns copies, so the caller can go through them after the lock is released. Built-in providers
// come first, then the custom ones in the order of the file.
std::vector<APIProvider> ApiKeyManager::get_all_providers() {
    std::lock_guard lock(providers_mutex_);
    ensure_loaded();
    auto all = builtin_llm_providers();
    all.insert(all.end(), custom_.begin(), custom_.end());
    return all;
}

std::optional<APIProvider> ApiKeyManager::get_provider(const std::string& provider_id) {
    std::lock_guard lock(providers_mutex_);
    ensure_loaded();
    return find_locked(provider_id);
}

// Writes the whole list, not one entry. The caller holds providers_mutex_ and must have called
// ensure_loaded, otherwise the providers already in the file would be replaced by whatever custom_
// holds at that moment.
Status ApiKeyManager::write_providers_locked() {
    Json doc = {{"providers", Json::array()}};
    for (const auto& p : custom_) {
        // Keys in alphabetical order.
        Json entry = Json::object();
        entry["base_url"] = p.base_url;
        entry["builtin"] = false;
        entry["category"] = p.category;
        entry["description"] = p.description;
        entry["env_var"] = p.env_var;
        entry["id"] = p.id;
        entry["name"] = p.name;
        entry["test_endpoint"] = p.test_endpoint ? Json(*p.test_endpoint) : Json(nullptr);
        doc["providers"].push_back(entry);
    }
    (void)create_private_folders(providers_file_.parent_path());
    // The header is a YAML comment and is ignored on loading. The result of creating the folder is
    // not looked at: if the folder is still missing, this write fails and the caller gets that
    // error.
    return write_file_atomic(providers_file_, std::string(PROVIDERS_HEADER) + dump_yaml(doc));
}

// The id comes from the variable name: " my_service_token " is trimmed and upper-cased to
// MY_SERVICE_TOKEN, then gives "my-service". Registering a provider stores no key; that is the
// work of save_api_key.
Result<APIProvider> ApiKeyManager::add_custom_provider(const std::string& name, const std::string& env_var,
                                                       const std::string& description, const std::string& category) {
    const std::string upper = ascii_upper(trim(env_var));
    if (auto why = check_custom_env_var(upper); !why.empty()) return fail(ErrorKind::invalid_input, why, upper);
    std::string base = ascii_lower(upper);
    replace_all(base, "_api_key", "");
    replace_all(base, "_token", "");
    std::replace(base.begin(), base.end(), '_', '-');

    // Held from the choice of the id until the entry is saved, so two additions at once cannot
    // settle on the same id.
    std::lock_guard lock(providers_mutex_);
    ensure_loaded();
    std::string id = base;
    // Built-in and custom ids both count as taken. If "openai" exists, the next tries are
    // "openai-1", then "openai-2".
    for (int n = 1; find_locked(id) || id.empty(); ++n) id = base + "-" + std::to_string(n);
    APIProvider p{id, name, upper, "", description, std::nullopt, category.empty() ? "other" : category, false};
    custom_.push_back(p);
    if (auto written = write_providers_locked(); !written) {
        // The lock is still held, so the last element is the one just added and memory matches the
        // file again.
        custom_.pop_back();
        return tl::unexpected(written.error());
    }
    return p;
}

// Applies only the fields that are present as strings and ignores the rest. Built-in providers are
// not in custom_, so they come back as not found. The id stays the same even if the variable name
// changes, and a key stored under the former name is not moved.
Result<APIProvider> ApiKeyManager::update_custom_provider(const std::string& provider_id, const Json& fields) {
    std::lock_guard lock(providers_mutex_);
    ensure_loaded();
    auto it = std::find_if(custom_.begin(), custom_.end(), [&](const APIProvider& p) { return p.id == provider_id; });
    if (it == custom_.end()) return fail(ErrorKind::not_found, "Provider inconnu", provider_id);
    // Changes go to a copy, so a refused variable name leaves the stored provider untouched,
    // including fields handled before it.
    APIProvider updated = *it;
    if (fields.contains("name") && fields["name"].is_string()) updated.name = fields["name"];
    if (fields.contains("env_var") && fields["env_var"].is_string()) {
        const std::string upper = ascii_upper(trim(fields["env_var"].get<std::string>()));
        if (auto why = check_custom_env_var(upper); !why.empty()) return fail(ErrorKind::invalid_input, why, upper);
        updated.env_var = upper;
    }
    if (fields.contains("description") && fields["description"].is_string())
        updated.description = fields["description"];
    if (fields.contains("category") && fields["category"].is_string()) updated.category = fields["category"];
    // Kept to undo the change if the file cannot be written.
    const APIProvider previous = *it;
    *it = updated;
    if (auto written = write_providers_locked(); !written) {
        *it = previous;
        return tl::unexpected(written.error());
    }
    return updated;
}

// False means either an unknown id or a failed write; in both cases the list is as before. The
// provider's key in .env is not touched.
bool ApiKeyManager::delete_custom_provider(const std::string& provider_id) {
    std::lock_guard lock(providers_mutex_);
    ensure_loaded();
    auto it = std::find_if(custom_.begin(), custom_.end(), [&](const APIProvider& p) { return p.id == provider_id; });
    if (it == custom_.end()) return false;
    const APIProvider removed = *it;
    // erase returns the position that followed the removed entry, and inserting there restores the
    // order: from a, b, c without b it points at c, so b goes back between a and c.
    const auto pos = custom_.erase(it);
    if (!write_providers_locked()) {
        custom_.insert(pos, removed);
        return false;
    }
    return true;
}

// ---- keys -----------------------------------------------------------------------------------

std::optional<std::string> ApiKeyManager::get_api_key(const std::string& provider_id) {
    // The provider lock is released before env() takes the keys lock, so the two are not nested.
    // An unknown provider and an unset variable both give nullopt.
    auto p = get_provider(provider_id);
    if (!p) return std::nullopt;
    return env(p->env_var);
}

Result<std::string> ApiKeyManager::require_api_key(const std::string& provider_id) {
    auto p = get_provider(provider_id);
    // An unknown provider has no variable, so its id stands in the message instead.
    if (!p) return tl::unexpected(api_key_missing_error(provider_id));
    auto key = env(p->env_var);
    // A stored empty value counts as missing, so the caller never receives an empty key.
    if (!key || key->empty()) return tl::unexpected(api_key_missing_error(p->env_var));
    return *key;
}

// Judges by length alone and contacts nobody. A key of 10 bytes is not configured, one of 11 is,
// although require_api_key hands out any key that is not empty.
bool ApiKeyManager::is_configured(const std::string& provider_id) {
    auto key = get_api_key(provider_id);
    return key && key->size() >= CONFIGURED_MIN_LENGTH;
}

namespace {

// What a file that does not read holds is unknown: rewriting it would lose every other line.
tl::unexpected<Error> env_file_unreadable(const fs::path& file, const std::string& why) {
    return fail(ErrorKind::io, "Le fichier " + file.string() + " est illisible (" + why + ") ; il est gardé tel quel",
                "unreadable .env");
}

}  // namespace

// Replaces the variable's line where it stands, or appends a blank line, the comment and the new
// line at the end. The comment is used only when appending, so replacing a value leaves the lines
// above it alone.
Status ApiKeyManager::write_variable(const std::string& name, const std::string& value, const std::string& comment) {
    if (auto why = check_env_value(value); !why.empty()) return fail(ErrorKind::invalid_input, why, name);
    std::lock_guard lock(env_file_mutex_);
    // Read again on each save, so that lines changed by hand since the start are kept.
    const StoreFileRead file = read_store_file(env_file_);
    if (file.state == StoreFileRead::State::unreadable) return env_file_unreadable(env_file_, file.error);
    // A file in Latin-1 is therefore written back in UTF-8 as a whole, not with two encodings
    // mixed.
    const std::string text = as_utf8(file.text);
    std::string out;
    bool replaced = false;
    for (const std::string& line : split_lines(text)) {
        // No early exit: if the name occurs several times, each line gets the new value, so the
        // last one, which loading prefers, cannot bring back an old key.
        if (line_sets(line, name)) {
            out += name + "=" + value;
            // A last line without a line break stays without one. A replaced line ending in "\r\n"
            // ends in "\n" afterwards.
            if (!line.empty() && line.back() == '\n') out += '\n';
            replaced = true;
        } else {
            out += line;
        }
    }
    if (!replaced) {
        // Closes an unfinished last line; otherwise the next line break would only end it and
        // leave no blank line before the new entry.
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += '\n';
        if (!comment.empty()) out += "# " + comment + "\n";
        out += name + "=" + value + "\n";
    }
    (void)create_private_folders(env_file_.parent_path());
    // On failure the method leaves here and keys_ keeps the old value, matching the file.
    if (auto written = write_file_atomic(env_file_, out, FileMode::secret); !written) return written;
    std::lock_guard keys_lock(keys_mutex_);
    keys_[name] = value;
    return {};
}

// The comment argument must be the text write_variable was given, or a prefix ending in ": " that
// stands for any text after it. With an empty comment only the variable's own lines go.
Status ApiKeyManager::remove_variable(const std::string& name, std::string_view comment) {
    std::lock_guard lock(env_file_mutex_);
    const StoreFileRead file = read_store_file(env_file_);
    if (file.state == StoreFileRead::State::unreadable) return env_file_unreadable(env_file_, file.error);
    // If there was no file to read, none is created; the variable is still marked as deleted
    // below.
    if (file.state == StoreFileRead::State::read) {
        // The comment line written above the variable, and the blank line before it, go with
        // it: saving and deleting again and again leaves the file as it was.
        auto own_comment = [&comment](std::string_view line) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
            if (!line.starts_with("# ")) return false;
            line.remove_prefix(2);
            // "Script secret: " therefore matches "# Script secret: my-key", while a provider's
            // name must equal the whole comment.
            return comment.ends_with(": ") ? line.starts_with(comment) : line == comment;
        };
        auto blank = [](std::string_view line) { return line == "\n" || line == "\r\n"; };
        std::vector<std::string> kept;
        for (std::string& line : split_lines(as_utf8(file.text))) {
            if (!line_sets(line, name)) {
                kept.push_back(std::move(line));
                continue;
            }
            // kept.back() is the line directly above the variable. Anything other than the
            // expected comment belongs to the user and stays.
            if (comment.empty() || kept.empty() || !own_comment(kept.back())) continue;
            kept.pop_back();
            // Takes away one blank line only, the one write_variable put there when appending.
            if (!kept.empty() && blank(kept.back())) kept.pop_back();
        }
        std::string out;
        for (const auto& line : kept) out += line;
        if (auto written = write_file_atomic(env_file_, out, FileMode::secret); !written) return written;
    }
    std::lock_guard keys_lock(keys_mutex_);
    // Marked with nullopt and not erased: without an entry, env() would fall back to the process
    // environment and the deleted key could reappear.
    keys_[name] = std::nullopt;
    return {};
}

// Deletes .env and drops the values it named from memory. Returns false when the file cannot be
// read, in which case nothing changes. The names are gathered first because they cannot be known
// once the file is gone.
Result<bool> ApiKeyManager::forget_env_file() {
    std::lock_guard lock(env_file_mutex_);
    auto raw = read_file(env_file_);
    if (!raw) return false;
    std::vector<std::string> names;
    for (std::string line : split_lines(as_utf8(*raw))) {
        const auto eq = line.find('=');
        // Lines still carry their break, so a blank line is "\n" and drops out here for lack of
        // '='.
        if (line.empty() || line[0] == '#' || eq == std::string::npos || eq == 0) continue;
        std::string name = line.substr(0, eq);
        if (name.find_first_of(" \t") == std::string::npos) names.push_back(std::move(name));
    }
    std::error_code ec;
    std::filesystem::remove(env_file_, ec);
    if (ec) return fail(ErrorKind::io, "Suppression de .env impossible", ec.message());
    // Entries without a value mark deleted variables; they stay, so env() keeps hiding a process
    // variable of that name.
    std::lock_guard keys_lock(keys_mutex_);
    // Values the file gave; a variable the process environment set stays as it is.
    for (const auto& name : names)
        if (auto it = keys_.find(name); it != keys_.end() && it->second) keys_.erase(it);
    return true;
}

Status ApiKeyManager::save_api_key(const std::string& provider_id, const std::string& api_key) {
    auto p = get_provider(provider_id);
    if (!p) return fail(ErrorKind::not_found, "Provider inconnu", provider_id);
    // The provider's name becomes the comment above the line, and delete_api_key passes the same
    // name to find that comment again.
    return write_variable(p->env_var, api_key, p->name);
}

Status ApiKeyManager::delete_api_key(const std::string& provider_id) {
    auto p = get_provider(provider_id);
    if (!p) return fail(ErrorKind::not_found, "Provider inconnu", provider_id);
    return remove_variable(p->env_var, p->name);
}

void ApiKeyManager::set_connector_key_source(ConnectorKeySource source) {
    std::lock_guard lock(source_mutex_);
    options_.connector_keys = std::move(source);
}

// Builds the state of each provider for display, with keys only in masked form. Providers of
// category "llm" go to one list, all others to the second, so Gladia with its "stt" category
// appears among the other keys.
APIKeyStatusList ApiKeyManager::get_all_status() {
    const bool hosted = options_.hosted_mode();
    // The callback is copied under the lock and called outside it, so a slow one does not block
    // set_connector_key_source, and one that calls that method does not deadlock.
    ConnectorKeySource connector_keys;
    {
        std::lock_guard lock(source_mutex_);
        connector_keys = options_.connector_keys;
    }
    std::map<std::string, std::vector<std::string>> used_by;
    if (connector_keys) {
        try {
            for (const auto& [connector, key_id] : connector_keys()) used_by[key_id].push_back(connector);
        } catch (const std::exception& e) {
            logger()->warn("Connecteurs illisibles pour l'état des clés: {}", e.what());
            // Drops the part gathered before the exception, so an incomplete list of connectors is
            // not shown as the full one.
            used_by.clear();
        }
    }
    APIKeyStatusList list;
    for (const auto& p : get_all_providers()) {
        if (hosted && p.id == "mistral") continue;  // handed out by the hosted backend
        const std::string key = env(p.env_var).value_or("");
        APIKeyStatus s;
        s.id = p.id;
        s.name = p.name;
        s.description = p.description;
        s.env_var = p.env_var;
        // Same threshold as is_configured. A 5-byte key shows as "****" and yet as not configured,
        // while an absent key has an empty mask.
        s.configured = key.size() >= CONFIGURED_MIN_LENGTH;
        s.masked = key.empty() ? "" : mask_key(key);
        s.builtin = p.builtin;
        s.required = p.id == "mistral";
        if (auto it = used_by.find(p.id); it != used_by.end()) s.used_by_mcps = it->second;
        (p.category == "llm" ? list.llm_providers : list.other_keys).push_back(std::move(s));
    }
    return list;
}

// A key passed in is tried without being stored, so it can be checked before saving; if it is
// absent or empty, the stored one is used.
KeyTestResult ApiKeyManager::test_api_key(const std::string& provider_id, const std::optional<std::string>& api_key) {
    auto p = get_provider(provider_id);
    if (!p) return {false, "Provider inconnu"};
    std::string key = api_key.value_or("");
    if (key.empty()) key = env(p->env_var).value_or("");
    if (key.empty()) return {false, "Clé non configurée"};
    // Only Mistral is contacted. For any other provider, success means that a key is present, not
    // that the service accepted it.
    if (p->id != "mistral") return {true, "Clé configurée"};

    HttpRequest r;
    // The base URL already ends in "/v1", so the request goes to "/v1/models" on the configured
    // server.
    r.url = p->base_url + p->test_endpoint.value_or("/models");
    r.bearer = key;
    r.connect_timeout = options_.key_test_timeout;
    r.read_timeout = options_.key_test_timeout;
    // The connect and read limits apply to single phases; the total keeps a server that answers in
    // small pieces from stretching the test.
    r.total_timeout = options_.key_test_timeout;
    auto response = http_request(r);
    if (!response) {
        const Error& e = response.error();
        if (e.kind == ErrorKind::timeout) return {false, "Timeout - API non joignable"};
        // The French sentence; the transport's own line stays in the log.
        if (!e.detail.empty()) logger()->info("Test de clé {}: {}", provider_id, e.detail);
        // Without a message the detail is shown instead, so the user does not see an empty reason.
        const std::string text = e.message.empty() ? e.detail : e.message;
        if (e.kind == ErrorKind::network) return {false, "Erreur réseau: " + utf8_truncate(text, 50)};
        return {false, "Erreur: " + utf8_truncate(text, 50)};
    }
    if (response->status == 200) return {true, "Connexion réussie"};
    if (response->status == 401) return {false, "Clé invalide"};
    return {false, "Erreur " + std::to_string(response->status)};
}

// Sorts gaps into two levels: without a Mistral key the result is not ok, while the other gaps
// only produce warnings.
StartupValidation ApiKeyManager::validate_startup() {
    StartupValidation v;
    if (!is_configured("mistral")) v.missing.push_back("MISTRAL_API_KEY (requis pour STT et LLM)");
    for (const auto& p : get_all_providers()) {
        // Only category "other" is reported, which is what a custom provider gets when none is
        // given. Gladia is "stt", so its absence raises no warning.
        if (p.id == "mistral" || p.category != "other") continue;
        if (!is_configured(p.id)) v.warnings.push_back(p.env_var + " non configuré (" + p.description + ")");
    }
    v.ok = v.missing.empty();
    return v;
}

// ---- script secrets -------------------------------------------------------------------------

std::string ApiKeyManager::secret_target_var(const std::string& secret_id) {
    // A provider id leads to that provider's own variable, whatever its name; any other id gets a
    // derived one.
    if (auto p = get_provider(secret_id)) return p->env_var;
    return script_secret_env_var(secret_id);
}

// Tells whether a secret id would reach a provider's key, by id or by variable name. "GLADIA" is
// not a provider id, but it derives to GLADIA_API_KEY, which is Gladia's variable, so Gladia is
// returned.
std::optional<APIProvider> ApiKeyManager::secret_provider(const std::string& secret_id) {
    if (auto p = get_provider(secret_id)) return p;
    const std::string name = script_secret_env_var(secret_id);
    if (name.empty()) return std::nullopt;
    for (auto& p : get_all_providers())
        if (p.env_var == name) return p;
    return std::nullopt;
}

// Tries the provider's variable first, then the derived name. A custom provider "foo" stored under
// FOO_TOKEN is read there, and if that is empty, FOO_API_KEY is tried.
std::optional<std::string> ApiKeyManager::get_script_secret(const std::string& secret_id) {
    if (auto p = get_provider(secret_id)) {
        auto v = env(p->env_var);
        if (v && !v->empty()) return v;
    }
    const std::string name = script_secret_env_var(secret_id);
    if (name.empty()) return std::nullopt;
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// Reads the file itself and bypasses both keys_ and the process environment, so the answer is what
// .env holds right now.
std::optional<std::string> ApiKeyManager::env_file_value(const std::string& name) {
    std::lock_guard lock(env_file_mutex_);
    auto raw = read_file(env_file_);
    if (!raw) return std::nullopt;
    std::optional<std::string> value;
    for (std::string line : split_lines(as_utf8(*raw))) {
        if (!line_sets(line, name)) continue;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // The loop goes on after a match, so the last line wins, as in load_env_file.
        value = line.substr(name.size() + 1);
    }
    return value;
}

// With program_keys, a script gets whatever get_script_secret finds, provider keys included.
// Without it, only a secret stored in .env that belongs to no provider is handed over.
std::optional<std::string> ApiKeyManager::script_secret_for_run(const std::string& secret_id, bool program_keys) {
    if (program_keys) return get_script_secret(secret_id);
    if (secret_provider(secret_id)) return std::nullopt;
    const std::string name = script_secret_env_var(secret_id);
    if (name.empty()) return std::nullopt;
    {
        // Deleted here: gone, whatever the file still says.
        std::lock_guard lock(keys_mutex_);
        if (auto it = keys_.find(name); it != keys_.end() && !it->second) return std::nullopt;
    }
    // Not env(): that would also return a variable of the same name inherited from the process
    // environment.
    auto v = env_file_value(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

Status ApiKeyManager::save_script_secret(const std::string& secret_id, const std::string& value) {
    // Without this refusal, saving a script secret could overwrite a provider's key under the same
    // variable.
    if (secret_provider(secret_id)) return fail(ErrorKind::conflict, PROVIDER_SECRET_RESERVED, secret_id);
    // An empty value would read back as no secret at all, so it is refused instead of being
    // stored.
    if (value.empty()) return fail(ErrorKind::invalid_input, "Valeur vide", secret_id);
    const std::string name = secret_target_var(secret_id);
    if (name.empty()) return fail(ErrorKind::invalid_input, "Identifiant de secret invalide", secret_id);
    return write_variable(name, value, SCRIPT_SECRET_COMMENT + secret_id);
}

Status ApiKeyManager::delete_script_secret(const std::string& secret_id) {
    // Same check as on saving, so a provider's key cannot be deleted through the script secrets
    // either.
    if (secret_provider(secret_id)) return fail(ErrorKind::conflict, PROVIDER_SECRET_RESERVED, secret_id);
    const std::string name = secret_target_var(secret_id);
    if (name.empty()) return fail(ErrorKind::invalid_input, "Identifiant de secret invalide", secret_id);
    // Whatever spelling of the id saved it.
    return remove_variable(name, SCRIPT_SECRET_COMMENT);
}

// ---- process-wide ---------------------------------------------------------------------------

fs::path env_file_path() {
    // A run given its own data directory keeps its keys there, never in the checkout.
    const char* own = std::getenv("ORBELO_DATA_DIR");
    // An empty ORBELO_DATA_DIR counts as not set, so a run that is not packaged then uses the .env
    // in the project root.
    const bool data_dir = is_packaged() || (own && *own);
    return data_dir ? get_app_data_dir() / ".env" : project_root() / ".env";
}

// Supplies only the two paths. Constructing the manager reads nothing, so load_env_file still has
// to be called on it.
ApiKeyManager& get_api_key_manager() {
    return instance_from<ApiKeyManager>(
        [] { return std::make_tuple(env_file_path(), get_user_file_path("api_providers.yaml")); });
}

// These free functions forward to the shared manager and so see the same keys and providers as
// code that holds it directly.
std::vector<APIProvider> get_all_providers() { return get_api_key_manager().get_all_providers(); }
std::optional<APIProvider> get_provider(const std::string& id) { return get_api_key_manager().get_provider(id); }
std::optional<std::string> get_api_key(const std::string& id) { return get_api_key_manager().get_api_key(id); }
Result<std::string> require_api_key(const std::string& id) { return get_api_key_manager().require_api_key(id); }
bool is_configured(const std::string& id) { return get_api_key_manager().is_configured(id); }
StartupValidation validate_startup() { return get_api_key_manager().validate_startup(); }

}  // namespace orbelo
