/*
 * Plays both the authorization server and the protected MCP endpoint of an OAuth flow, so that a
 * client can be driven through it end to end. Registration hands out a client id, authorisation
 * stores a code with its challenge and client, the token exchange checks both and issues a bearer,
 * and `/mcp` accepts that bearer. The handlers share the maps and counters under one mutex, while
 * the public flags switch individual steps to refusal.
 */
#include "fakes/fake_oauth.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

namespace orbelo::test {

namespace {

// Turns a PKCE verifier into its S256 challenge: SHA-256, then base64 in the URL alphabet without
// padding. The 32 digest bytes encode to 44 characters ending in one `=`, so the result has 43;
// `out` also has room for the terminating NUL, which `n` doesn't count.
std::string s256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, sizeof digest);
    std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

}  // namespace

FakeOAuthServer::FakeOAuthServer() {
    auto& s = http_.server();
    s.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
        std::string auth = req.get_header_value("Authorization");
        std::lock_guard lock(mutex_);
        // A missing header or another scheme leaves this empty, and `issued_` never holds an empty
        // token, so the request gets the 401.
        const std::string bearer = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
        if (token_refused || !issued_.count(bearer)) {
            res.status = 401;
            res.set_header("WWW-Authenticate",
                           "Bearer resource_metadata=\"" + url() + "/.well-known/oauth-protected-resource\"");
            return;
        }
        // With exceptions off, a malformed body gives a discarded value, which is not an object
        // and so ends in the 202 below.
        auto msg = nlohmann::json::parse(req.body, nullptr, false);
        const std::string method = msg.is_object() ? msg.value("method", "") : "";
        if (!msg.is_object() || !msg.contains("id")) {  // a notification
            res.status = 202;
            return;
        }
        nlohmann::json result;
        if (method == "initialize") {
            result = {{"protocolVersion", "2025-06-18"},
                      {"capabilities", {{"tools", nlohmann::json::object()}}},
                      {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
            res.set_header("Mcp-Session-Id", "session-1");
        } else if (method == "tools/list") {
            result = {
                {"tools",
                 {{{"name", "whoami"}, {"description", "Names the client"}, {"inputSchema", {{"type", "object"}}}}}}};
        } else {
            // Any other method that carries an id succeeds with an empty result, not a JSON-RPC
            // error.
            result = nlohmann::json::object();
        }
        nlohmann::json answer = {{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}};
        res.set_content(answer.dump(), "application/json");
    });
    s.Get("/.well-known/oauth-protected-resource", [this](const httplib::Request&, httplib::Response& res) {
        nlohmann::json j = {{"resource", mcp_url()}, {"authorization_servers", {url() + "/auth"}}};
        res.set_content(j.dump(), "application/json");
    });
    // The issuer is `url()` + "/auth"; its path goes after the well-known segment, not before it.
    s.Get("/.well-known/oauth-authorization-server/auth", [this](const httplib::Request&, httplib::Response& res) {
        if (!metadata_available) {
            res.status = 404;
            return;
        }
        nlohmann::json j = {{"issuer", url() + "/auth"},
                            {"authorization_endpoint", url() + "/auth/authorize"},
                            {"token_endpoint", url() + "/auth/token"},
                            {"registration_endpoint", url() + "/auth/register"},
                            {"code_challenge_methods_supported", {"S256"}}};
        res.set_content(j.dump(), "application/json");
    });
    // Echoes the client's own metadata with an id added. Refused requests return before the
    // counter moves, so `registrations()` counts successes only and the first id is "client-1".
    auto reg = [this](const httplib::Request& req, httplib::Response& res) {
        auto j = nlohmann::json::parse(req.body, nullptr, false);
        if (registration_refused || !j.is_object() || !j.contains("redirect_uris")) {
            res.status = 400;
            return;
        }
        std::lock_guard lock(mutex_);
        ++registrations_;
        j["client_id"] = "client-" + std::to_string(registrations_);
        j["client_id_issued_at"] = 1700000000;
        res.status = 201;
        res.set_content(j.dump(), "application/json");
    };
    s.Post("/auth/register", reg);
    // The root paths share the handlers of the `/auth` ones, which serves a client that found no
    // metadata and uses default endpoints.
    s.Post("/register", reg);
    auto authorize = [this](const httplib::Request& req, httplib::Response& res) {
        std::string redirect = req.get_param_value("redirect_uri");
        std::string state = forged_state.empty() ? req.get_param_value("state") : forged_state;
        if (req.get_param_value("code_challenge_method") != "S256" || redirect.empty()) {
            res.status = 400;
            return;
        }
        // The state is percent-encoded so that it survives the query unchanged. The redirect URI
        // is extended with `?`, so it must not have a query already.
        std::string target = redirect + "?state=" + httplib::detail::encode_query_param(state);
        if (!consent_given) {
            target += "&error=access_denied";
        } else {
            std::lock_guard lock(mutex_);
            std::string code = "code-" + std::to_string(++codes_given_);
            // The exchange must later present the verifier behind this challenge and the same
            // client id.
            challenges_[code] = req.get_param_value("code_challenge");
            code_clients_[code] = req.get_param_value("client_id");
            target += "&code=" + code;
        }
        res.set_redirect(target);
    };
    s.Get("/auth/authorize", authorize);
    s.Get("/authorize", authorize);
    auto token = [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        std::string code = req.get_param_value("code");
        auto it = challenges_.find(code);
        // The order matters: the lookup result is tested before `it->second` is read, and
        // `code_clients_` is indexed only for a known code. Other grant types, refresh included,
        // are turned away here too.
        if (exchange_refused || req.get_param_value("grant_type") != "authorization_code" || it == challenges_.end() ||
            s256(req.get_param_value("code_verifier")) != it->second ||
            code_clients_[code] != req.get_param_value("client_id")) {
            res.status = 400;
            res.set_content(R"({"error":"invalid_grant"})", "application/json");
            return;
        }
        // A code works once, but a failed exchange returns earlier and leaves it usable. Code
        // "code-1" yields "access-code-1".
        challenges_.erase(it);
        issued_token_ = "access-" + code;
        issued_.insert(issued_token_);
        nlohmann::json j = {{"access_token", issued_token_},
                            {"token_type", "Bearer"},
                            {"refresh_token", "refresh-" + code},
                            {"expires_in", 3600}};
        res.set_content(j.dump(), "application/json");
    };
    s.Post("/auth/token", token);
    s.Post("/token", token);
}

int FakeOAuthServer::registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
}

}  // namespace orbelo::test
