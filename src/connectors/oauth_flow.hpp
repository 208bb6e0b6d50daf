#pragma once
// Sign-in of remote connectors with OAuth: discovery of the authorization server (the
// protected-resource hint of the server's 401, then the origin's metadata), dynamic client
// registration, the browser authorisation with PKCE S256, the loopback callback on
// OAUTH_CALLBACK_PORT, the code exchange and the token kept by the token store. Each flow runs
// on a thread of its own; the connectors page starts one with start_auth and polls poll_auth.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

struct mg_context;
struct mg_connection;

namespace orbelo {

inline constexpr int OAUTH_CALLBACK_PORT = 19284;
inline constexpr std::chrono::seconds OAUTH_CALLBACK_TIMEOUT{300};
inline constexpr std::chrono::seconds OAUTH_DISCOVERY_TIMEOUT{10};
inline constexpr std::chrono::seconds OAUTH_HTTP_TIMEOUT{30};

std::string oauth_callback_url(int port = OAUTH_CALLBACK_PORT);  // http://localhost:<port>/callback

// PKCE (RFC 7636): a 43-character verifier and its S256 challenge; base64url without padding.
std::string pkce_verifier();
std::string pkce_challenge_s256(const std::string& verifier);
// 32 random bytes, base64url.
std::string oauth_random_state();
// The resource_metadata parameter of a WWW-Authenticate header; empty when absent.
std::string resource_metadata_hint(const std::string& www_authenticate);

struct OAuthServerMetadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string registration_endpoint;
    std::vector<std::string> scopes_supported;
};

struct OAuthFlowOptions {
    int callback_port = OAUTH_CALLBACK_PORT;
    std::chrono::milliseconds callback_timeout = OAUTH_CALLBACK_TIMEOUT;
    std::chrono::milliseconds discovery_timeout = OAUTH_DISCOVERY_TIMEOUT;
    std::chrono::milliseconds http_timeout = OAUTH_HTTP_TIMEOUT;
    // Default: the system browser.
    std::function<bool(const std::string&)> open_browser;
};

class OAuthFlows {
public:
    explicit OAuthFlows(OAuthFlowOptions options = {});
    ~OAuthFlows();  // fails the flows still waiting and joins their threads
    OAuthFlows(const OAuthFlows&) = delete;
    OAuthFlows& operator=(const OAuthFlows&) = delete;

    // {ok false, error} when a flow of this id is running; else {ok true, poll true, instructions}.
    Json start_auth(const std::string& mcp_id, const std::string& server_url);
    // {status "pending"} | {status "success", message} | {status "error", message}. A finished
    // flow's result is answered once, then the stored token answers.
    Json poll_auth(const std::string& mcp_id);

    struct Flow;

private:
    void run_flow(std::shared_ptr<Flow> flow);
    Result<std::string> authorize(Flow& flow);
    Status await_browser_callback(Flow& flow, const std::string& auth_url);
    Status ensure_callback_server();
    void release_callback_server();
    static int on_callback(mg_connection* conn, void* self);
    void finish(Flow& flow, bool success, std::string text);

    OAuthFlowOptions options_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<Flow>> flows_;  // by connector id
    std::map<std::string, std::weak_ptr<Flow>> by_state_;
    std::vector<std::thread> threads_;
    std::mutex server_life_;  // starts and stops of the callback server, one at a time
    mg_context* callback_ = nullptr;
    int waiting_ = 0;
    bool stopping_ = false;
};

OAuthFlows& get_oauth_flows();
Json start_auth(const std::string& mcp_id, const std::string& server_url);
Json poll_auth(const std::string& mcp_id);

}  // namespace orbelo
