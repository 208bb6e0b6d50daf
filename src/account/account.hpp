#pragma once
// The hosted account of this process: who is signed in, the backend session kept encrypted in
// `.session`, sign-in by password or OAuth (PKCE), sign-out, sign-up, password reset, the
// service keys handed out after sign-in, data export, account deletion, usage rows and tickets.
// Installed behind the core's account services at start-up when a backend is configured.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/backend/account_services.hpp"
#include "core/backend/supabase.hpp"

namespace orbelo {

namespace fs = std::filesystem;

inline constexpr long long SESSION_REFRESH_MARGIN_S = 120;
inline constexpr const char* SESSION_FILENAME = ".session";
inline constexpr const char* PROVISION_THREAD_NAME = "provision-client-pack";
// Pages of the public web site the sign-up and reset e-mails lead to; ORBELO_WEBSITE_URL
// overrides the address (process environment).
inline constexpr const char* WEBSITE_DEFAULT_URL = "https://orbelo.app";

struct AccountReply {
    bool ok = false;
    std::string message;
};

// The agents subsystem's part of the sign-in: the starter pack, the assigned templates.
// Without an installed implementation every call logs and does nothing.
class AccountProvisioning {
public:
    virtual ~AccountProvisioning() = default;
    virtual void install_starter_upgrade() = 0;
    virtual void provision_client_pack(const std::string& user_id, const std::string& access_token) = 0;
    // How many templates were installed.
    virtual int sync_company_templates(const std::string& access_token) = 0;
};
void install_account_provisioning(std::shared_ptr<AccountProvisioning> provisioning);
std::shared_ptr<AccountProvisioning> get_account_provisioning();

struct AccountOptions {
    fs::path data_dir;
    std::function<std::shared_ptr<const SupabaseClient>()> client;        // default get_supabase
    std::function<std::shared_ptr<const SupabaseClient>()> admin_client;  // default get_supabase_admin
    std::function<Result<std::string>(std::string_view)> encrypt;         // default orbelo::encrypt
    std::function<std::string(std::string_view)> decrypt;                 // default orbelo::decrypt
    // Where a service key goes: the in-process key store (never the process environment).
    std::function<void(const std::string& env_var, const std::string& value)> set_service_key;
    std::function<long long()> now_s;  // seconds since the epoch
    // Runs the provisioning on its own thread (tests may run it inline).
    std::function<void(std::function<void()>)> start_provision;
    std::string website_url;  // default: ORBELO_WEBSITE_URL or WEBSITE_DEFAULT_URL
};

struct Company {
    std::string id;
    Json name;  // text or null
};

class Account : public AccountService {
public:
    explicit Account(AccountOptions options);

    // AccountService
    std::optional<User> current_user() override;
    bool restore_session() override;
    void report_usage(const User& user, const UsageEvent& event) override;

    AccountReply login(const std::string& email, const std::string& password);
    // ok: the authorization address to open in the system browser.
    AccountReply login_with_oauth(const std::string& provider, const std::string& redirect_url);
    AccountReply handle_oauth_callback(const std::string& code);
    void logout();
    AccountReply register_user(const std::string& email, const std::string& password);
    AccountReply forgot_password(const std::string& email);
    // ok: the record; else the message.
    std::pair<bool, Json> export_user_data(const std::string& user_id);
    AccountReply delete_account(const std::string& user_id);

    void save_session();
    void clear_saved_session();
    // Refreshes the session when its access token expires within the margin.
    void ensure_session();
    // The current access token, refreshed first when it is about to expire; empty when none.
    std::string access_token();
    bool is_authenticated();

    std::vector<Company> list_companies();
    // ok: the new ticket's id.
    AccountReply create_ticket(const Json& fields);
    std::optional<Company> company_of_current_user();

    fs::path session_file() const { return options_.data_dir / SESSION_FILENAME; }

private:
    struct Session {
        std::string access_token;
        std::string refresh_token;
        long long expires_at = 0;
    };
    enum class Provision { start, skip };
    void post_login(const AuthSession& session, Provision provision);
    void load_service_keys();
    std::optional<Session> session_copy();

    AccountOptions options_;
    std::recursive_mutex user_lock_;
    std::optional<User> user_;
    std::optional<Session> session_;     // under user_lock_
    std::recursive_mutex refresh_lock_;  // one refresh at a time; restore_session re-enters it
    std::mutex pkce_lock_;
    std::string code_verifier_;
};

// The usage row's metadata for an event.
Json usage_metadata(const UsageEvent& event);

// The process-wide account (data directory, shared clients); installed behind the core's
// account services by install_hosted_account().
Account& get_account();
void install_hosted_account();

}  // namespace orbelo
