#pragma once
// OAuth credentials of connectors, kept as files in the user's home directory: the Google
// credentials folder shared with the Google Workspace connector, the encrypted Microsoft 365
// token file and one encrypted token file per remote connector. Checks never touch the
// network; loads refresh a token that expires within TOKEN_EXPIRY_MARGIN. Checks and loads
// never fail: a missing, unreadable or unrefreshable token is nothing or false.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds TOKEN_EXPIRY_MARGIN{60};
inline constexpr std::chrono::milliseconds TOKEN_REFRESH_TIMEOUT{10000};

// Token endpoints: base addresses with an override read from the process environment.
inline constexpr const char* GOOGLE_OAUTH_DEFAULT_BASE_URL = "https://oauth2.googleapis.com";
inline constexpr const char* GOOGLE_OAUTH_BASE_URL_ENV = "ORBELO_GOOGLE_OAUTH_BASE_URL";
inline constexpr const char* MS_LOGIN_DEFAULT_BASE_URL = "https://login.microsoftonline.com";
inline constexpr const char* MS_LOGIN_BASE_URL_ENV = "ORBELO_MS_LOGIN_BASE_URL";
std::string google_token_url();  // <base>/token

// The built-in public client id registered with the Microsoft identity platform.
extern const char* const ORBELO_AZURE_PUBLIC_CLIENT_ID;
// MS365_MCP_CLIENT_ID of the environment at first use, else ORBELO_AZURE_PUBLIC_CLIENT_ID.
const std::string& ms365_client_id();
// <base>/common/oauth2/v2.0; its token endpoint is ms365_authority() + "/token".
std::string ms365_authority();
inline constexpr const char* MS365_SCOPES = "User.Read Mail.ReadWrite Calendars.ReadWrite offline_access";

// The home directory (HOME), worked out at each call.
fs::path home_dir();

// Google (gmail_auth)
fs::path google_credentials_dir();
// The first ".json" entry of the folder whose name does not contain "placeholder".
std::optional<fs::path> find_google_credentials_file();
bool has_valid_gmail_token();
std::optional<std::string> load_gmail_token();

// Microsoft 365 (ms365_auth)
fs::path ms365_token_path();
// token_data: a token-endpoint answer {access_token, refresh_token?, expires_in?}.
// A missing refresh token keeps the stored one.
Status store_ms365_token(const Json& token_data);
bool has_valid_ms365_token();
std::optional<std::string> load_ms365_token();

// Remote connectors (oauth_tokens)
fs::path token_dir();
// tokens/<id>.json; kind invalid_input for an id that is not a valid connector id.
Result<fs::path> _token_path(const std::string& mcp_id);
Result<fs::path> _client_path(const std::string& mcp_id);
// token_data: {access_token, refresh_token?, expires_in?, token_url?, scopes?}.
// A missing refresh token keeps the stored one.
Status store_token(const std::string& mcp_id, const Json& token_data);
std::optional<std::string> load_token(const std::string& mcp_id);
// When a token still believed valid was refused (a 401): refreshed at once, whatever its
// expiry. Nothing when it cannot be refreshed.
std::optional<std::string> refresh_token_now(const std::string& mcp_id);
// scheme://host[:port] of an address; empty when it has none.
std::string url_origin(const std::string& url);
// load_token for a connector at this address: nothing when the token was issued for another
// origin (the address moved), so a token never reaches a server it was not meant for.
// token_data's "origin" records it at store time; a refresh keeps it.
std::optional<std::string> load_token_for(const std::string& mcp_id, const std::string& url);
std::optional<std::string> refresh_token_now_for(const std::string& mcp_id, const std::string& url);
// True when a token file was deleted; the client registration file stays.
Result<bool> revoke_token(const std::string& mcp_id);
bool has_valid_token(const std::string& mcp_id);

}  // namespace orbelo
