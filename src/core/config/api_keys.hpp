#pragma once
// API keys of outside services and secrets of the user's scripts: the provider registry
// (built-in entries plus the user's, kept in api_providers.yaml) and the key store, an
// in-process map persisted as NAME=value lines of the .env file.
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo {

namespace fs = std::filesystem;

struct APIProvider {
    std::string id;
    std::string name;
    std::string env_var;
    std::string base_url;
    std::string description;
    std::optional<std::string> test_endpoint;
    std::string category = "other";  // "llm", "stt" or "other"
    bool builtin = false;

    Json to_json() const;                         // the eight keys
    static APIProvider from_json(const Json& j);  // missing keys take their defaults
    bool operator==(const APIProvider&) const = default;
};

// The Gladia API's base address; ORBELO_GLADIA_BASE_URL overrides it (process environment).
inline constexpr const char* GLADIA_DEFAULT_BASE_URL = "https://api.gladia.io";
inline constexpr const char* GLADIA_BASE_URL_ENV = "ORBELO_GLADIA_BASE_URL";
std::string gladia_base_url();

// "mistral" then "gladia", with the current base addresses.
std::vector<APIProvider> builtin_llm_providers();

struct APIKeyStatus {
    std::string id;
    std::string name;
    std::string description;
    std::string env_var;
    bool configured = false;
    std::string masked;
    bool builtin = false;
    bool required = false;
    std::vector<std::string> used_by_mcps;
    Json to_json() const;
};

struct APIKeyStatusList {
    std::vector<APIKeyStatus> llm_providers;
    std::vector<APIKeyStatus> other_keys;
    Json to_json() const;
};

struct KeyTestResult {
    bool ok = false;
    std::string message;
};

struct StartupValidation {
    bool ok = true;
    std::vector<std::string> missing;
    std::vector<std::string> warnings;
    Json to_json() const;
};

// "Clé API {env_var} non configurée. Ouvrez Paramètres > Connexions." (kind invalid_input,
// detail = the variable name).
Error api_key_missing_error(const std::string& env_var);
// Whether an error is that one.
bool is_api_key_missing(const Error& error);

// "****" for a missing key or one shorter than 8 characters, else "****..." + last 4.
std::string mask_key(std::string_view key);

// The one rule by which a variable, parameter, flag or field name is taken for a secret's:
// its upper-case form holds one of these markers.
inline constexpr std::array<std::string_view, 12> SECRET_NAME_MARKERS = {
    "KEY", "TOKEN", "SECRET", "PASSWORD", "PASS", "PASSWD", "CREDENTIAL", "PRIVATE", "AUTH", "COOKIE", "DSN", "FERNET"};
bool is_secret_name(std::string_view name);

// What a project's secret row answers for a provider's key.
inline constexpr const char* PROVIDER_SECRET_RESERVED = "Clé réservée à Orbelo : réglez-la dans Réglages › Clés API";

// Script secret id -> "<ID>_API_KEY": upper case, every character that is not a letter or a
// digit (any alphabet) replaced by "_", surrounding "_" removed; empty when nothing remains.
std::string script_secret_env_var(std::string_view secret_id);

// Name rules for the variable of a user-added provider: ^[A-Z][A-Z0-9_]{2,63}$ and none the
// program or the system relies on. Empty when acceptable, else the French reason.
std::string check_custom_env_var(std::string_view upper_name);

// Variables that change how a started program finds, loads or runs its code. The .env file
// never sets them and a user-supplied connector may not either (compared in upper case).
inline constexpr std::array<std::string_view, 14> CHILD_CONTROL_ENV_VARS = {"HOME",
                                                                            "PATH",
                                                                            "USER",
                                                                            "SHELL",
                                                                            "LD_PRELOAD",
                                                                            "PYTHONPATH",
                                                                            "LD_LIBRARY_PATH",
                                                                            "DYLD_LIBRARY_PATH",
                                                                            "NODE_OPTIONS",
                                                                            "PYTHONSTARTUP",
                                                                            "PYTHONHOME",
                                                                            "LD_AUDIT",
                                                                            "DYLD_INSERT_LIBRARIES",
                                                                            "BASH_ENV"};
bool is_child_control_env_var(std::string_view upper_name);

// A value fit for one .env line (no CR, LF or NUL); else the French reason.
std::string check_env_value(std::string_view value);

inline constexpr std::chrono::milliseconds KEY_TEST_TIMEOUT{10000};

// Which enabled connector needs which provider's key: (connector name, provider id).
using ConnectorKeySource = std::function<std::vector<std::pair<std::string, std::string>>()>;

class ApiKeyManager {
public:
    struct Options {
        std::function<bool()> hosted_mode;  // default: is_supabase_configured()
        ConnectorKeySource connector_keys;  // default: none
        std::chrono::milliseconds key_test_timeout = KEY_TEST_TIMEOUT;
    };

    ApiKeyManager(fs::path env_file, fs::path providers_file);
    ApiKeyManager(fs::path env_file, fs::path providers_file, Options options);

    // Start-up: the .env variables join the live store; a variable already set in the
    // process environment keeps its value. Names of the program's own settings (ORBELO_*,
    // SUPABASE_*, ...) are not taken from the file: each is logged as ignored. False when the
    // file does not exist.
    bool load_env_file();

    // Which enabled connector needs which key, for the status list (installed at start-up,
    // the registry being above this area).
    void set_connector_key_source(ConnectorKeySource source);

    // The live value of a variable: the store, else the process environment. Nothing when
    // unset or deleted.
    std::optional<std::string> env(const std::string& name) const;

    // Registry.
    std::vector<APIProvider> get_all_providers();
    std::optional<APIProvider> get_provider(const std::string& provider_id);
    Result<APIProvider> add_custom_provider(const std::string& name, const std::string& env_var,
                                            const std::string& description = {}, const std::string& category = "other");
    // Fields among name, env_var, description, category. Kind not_found for an unknown or
    // built-in id.
    Result<APIProvider> update_custom_provider(const std::string& provider_id, const Json& fields);
    bool delete_custom_provider(const std::string& provider_id);

    // Keys.
    std::optional<std::string> get_api_key(const std::string& provider_id);
    Result<std::string> require_api_key(const std::string& provider_id);
    bool is_configured(const std::string& provider_id);
    // Kind not_found for an unknown provider, invalid_input for a value that cannot be one
    // .env line, io when the file cannot be written.
    Status save_api_key(const std::string& provider_id, const std::string& api_key);
    Status delete_api_key(const std::string& provider_id);
    // A value for this run only (service keys handed out by the hosted backend): kept in the
    // live store, never written to .env nor to the process environment.
    void set_live_value(const std::string& name, const std::string& value);
    APIKeyStatusList get_all_status();
    KeyTestResult test_api_key(const std::string& provider_id,
                               const std::optional<std::string>& api_key = std::nullopt);
    StartupValidation validate_startup();

    // Deletes the .env file; every variable it set is forgotten by the live store and the
    // process environment. False when there was no file.
    Result<bool> forget_env_file();

    // Script secrets.
    std::optional<std::string> get_script_secret(const std::string& secret_id);
    // The provider whose key a script secret reads: the provider of that id, else the one
    // whose variable is the secret's own ("Mistral" reads MISTRAL_API_KEY); none otherwise.
    std::optional<APIProvider> secret_provider(const std::string& secret_id);
    // The value a script receives for a secret it declares. With `program_keys` (the model
    // access the user agreed to) that of get_script_secret. Without it, only a value entered
    // for scripts: the one the .env file holds for the secret's own variable; a provider's key
    // (any spelling of its id) and a value that only the process environment holds (exported
    // in the shell that started the program) are the program's and never come.
    std::optional<std::string> script_secret_for_run(const std::string& secret_id, bool program_keys);
    // Both refuse a provider's key in any spelling (kind conflict, PROVIDER_SECRET_RESERVED):
    // a project's secret never sets nor deletes the program's own keys.
    Status save_script_secret(const std::string& secret_id, const std::string& value);
    Status delete_script_secret(const std::string& secret_id);

    const fs::path& env_file() const { return env_file_; }
    const fs::path& providers_file() const { return providers_file_; }

private:
    void ensure_loaded();
    Status write_providers_locked();
    Status write_variable(const std::string& name, const std::string& value, const std::string& comment);
    // Also drops the comment line written above the variable: "# <comment>", or with a comment
    // ending in ": ", any comment line that starts so.
    Status remove_variable(const std::string& name, std::string_view comment);
    std::optional<APIProvider> find_locked(const std::string& provider_id) const;
    std::string secret_target_var(const std::string& secret_id);
    // The value the .env file holds for a variable (its last line), or nothing.
    std::optional<std::string> env_file_value(const std::string& name);

    fs::path env_file_;
    fs::path providers_file_;
    Options options_;

    std::mutex source_mutex_;        // options_.connector_keys
    mutable std::mutex keys_mutex_;  // the live store
    // A value, or nothing for a variable deleted here (then the environment is not asked).
    std::map<std::string, std::optional<std::string>> keys_;

    std::mutex env_file_mutex_;  // one .env rewrite at a time
    mutable std::mutex providers_mutex_;
    bool providers_loaded_ = false;
    std::vector<APIProvider> custom_;
};

// The process-wide manager: the data directory's .env (packaged) or the project tree's
// (development), and the data directory's api_providers.yaml.
ApiKeyManager& get_api_key_manager();
fs::path env_file_path();

std::vector<APIProvider> get_all_providers();
std::optional<APIProvider> get_provider(const std::string& provider_id);
std::optional<std::string> get_api_key(const std::string& provider_id);
Result<std::string> require_api_key(const std::string& provider_id);
bool is_configured(const std::string& provider_id);
StartupValidation validate_startup();

}  // namespace orbelo
