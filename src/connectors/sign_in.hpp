#pragma once
// Sign-in of the mail and calendar connectors: the Microsoft 365 device code, the Gmail and
// Outlook browser flows with PKCE and a loopback receiver, the Google Workspace connector's own
// sign-in tool and the remote connectors' OAuth flow, with the poll of the polled flows.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace orbelo {

class MCPRegistry;
class MCPClient;
class OAuthFlows;

inline constexpr std::chrono::milliseconds SIGN_IN_HTTP_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds USERINFO_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds GMAIL_RECEIVER_TIMEOUT{180000};
inline constexpr std::chrono::milliseconds OUTLOOK_RECEIVER_TIMEOUT{300000};
inline constexpr int OUTLOOK_CALLBACK_PORT = 8400;
inline constexpr long long DEVICE_CODE_DEFAULT_EXPIRES_S = 900;
inline constexpr long long DEVICE_CODE_DEFAULT_INTERVAL_S = 5;
inline constexpr long long DEVICE_CODE_SLOW_DOWN_STEP_S = 5;

// Google addresses, each overridable from the process environment.
inline constexpr const char* GOOGLE_ACCOUNTS_DEFAULT_BASE_URL = "https://accounts.google.com";
inline constexpr const char* GOOGLE_ACCOUNTS_BASE_URL_ENV = "ORBELO_GOOGLE_ACCOUNTS_BASE_URL";
inline constexpr const char* GOOGLE_API_DEFAULT_BASE_URL = "https://www.googleapis.com";
inline constexpr const char* GOOGLE_API_BASE_URL_ENV = "ORBELO_GOOGLE_API_BASE_URL";
inline constexpr const char* GOOGLE_CONSOLE_CREDENTIALS_URL = "https://console.cloud.google.com/apis/credentials";
inline constexpr const char* MS_DEVICE_LOGIN_URL = "https://microsoft.com/devicelogin";
// The account the Google Workspace connector's sign-in tool is started for.
inline constexpr const char* GOOGLE_WORKSPACE_PLACEHOLDER_EMAIL = "user@orbelo.local";

std::string google_accounts_base_url();
std::string google_api_base_url();

struct SignInOptions {
    std::chrono::milliseconds http_timeout = SIGN_IN_HTTP_TIMEOUT;
    std::chrono::milliseconds userinfo_timeout = USERINFO_TIMEOUT;
    std::chrono::milliseconds gmail_timeout = GMAIL_RECEIVER_TIMEOUT;
    std::chrono::milliseconds outlook_timeout = OUTLOOK_RECEIVER_TIMEOUT;
    int outlook_port = OUTLOOK_CALLBACK_PORT;
    std::function<bool(const std::string&)> open_browser;  // default open_in_system_browser
    std::function<double()> now;                           // Unix seconds; default the clock
    // The Google OAuth client's id and secret by variable name: the key store (its .env file),
    // else the process environment. Default: the process-wide key store.
    std::function<std::optional<std::string>(const std::string&)> google_setting;
};

struct SignInAnswer {
    int status = 200;
    Json body;
};

class ConnectorSignIn {
public:
    ConnectorSignIn(SignInOptions options, std::function<MCPRegistry&()> registry, std::function<OAuthFlows&()> oauth,
                    std::function<std::shared_ptr<MCPClient>()> client, std::function<Json()> local_library);
    ~ConnectorSignIn();  // ends the receivers still waiting and joins their threads
    ConnectorSignIn(const ConnectorSignIn&) = delete;
    ConnectorSignIn& operator=(const ConnectorSignIn&) = delete;

    SignInAnswer start(const std::string& mcp_id);
    SignInAnswer poll(const std::string& mcp_id);

    struct Receiver;

private:
    struct DeviceFlow {
        std::string device_code;
        double expires_at = 0;
        long long interval = DEVICE_CODE_DEFAULT_INTERVAL_S;
        double next_poll_at = 0;
    };
    SignInAnswer start_device_code(const std::string& mcp_id);
    SignInAnswer start_gmail(const std::string& mcp_id);
    SignInAnswer start_outlook(const std::string& mcp_id);
    SignInAnswer start_google_workspace(const std::string& mcp_id);
    void spawn(std::function<void()> work);
    void open_and_wait(const std::shared_ptr<Receiver>& receiver, const std::string& auth_url, const char* provider,
                       std::chrono::milliseconds timeout);
    void enable_quietly(const std::string& mcp_id);

    SignInOptions options_;
    std::function<MCPRegistry&()> registry_;
    std::function<OAuthFlows&()> oauth_;
    std::function<std::shared_ptr<MCPClient>()> client_;
    std::function<Json()> local_library_;

    std::mutex mutex_;  // device_flows_, receivers_, threads_
    std::map<std::string, DeviceFlow> device_flows_;
    std::vector<std::shared_ptr<Receiver>> receivers_;
    std::vector<std::thread> threads_;
    std::condition_variable stop_;
    std::atomic<bool> stopping_{false};
};

}  // namespace orbelo
