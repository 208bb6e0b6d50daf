/*
 * Plays the sign-in side of two OAuth providers over HTTP, with handlers registered in the
 * constructors. An authorisation request stores its PKCE challenge under a new code and redirects
 * back with that code; the token request must then bring the verifier whose S256 hash equals the
 * stored challenge. A successful exchange erases the code, so it has to follow the authorisation
 * and works once per stored code. The Google side remembers the last access token for the
 * user-information request, while the Microsoft side also answers device-code polls from a queue
 * of outcomes. The mutex guards this state, since handlers run on server threads.
 */
#include "fakes/fake_identity.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

namespace orbelo::test {

namespace {

// Computes the S256 challenge of RFC 7636: the SHA-256 of the verifier in base64url without
// padding. The 32 digest bytes become 44 base64 characters ending in one '=', so the result has 43
// characters, even for an empty verifier.
std::string s256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // EVP_EncodeBlock writes 44 characters and a terminating NUL here, 45 bytes in all; the count
    // it returns leaves out the NUL.
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, sizeof digest);
    std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    // Standard base64 becomes the URL alphabet, as clients send their challenge; without this a
    // digest holding '+' or '/' would fail the comparison.
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// Builds the OAuth error shape. The description key is left out when empty, so a client sees it as
// absent, not blank. It returns void, which lets handlers end with a single return statement.
void json_error(httplib::Response& res, int status, const std::string& error, const std::string& description = {}) {
    nlohmann::json j = {{"error", error}};
    if (!description.empty()) j["error_description"] = description;
    res.status = status;
    res.set_content(j.dump(), "application/json");
}

// Appends to whatever query the redirect address already has: "/cb" gives
// "/cb?code=g-code-1&state=x", and "/cb?a=1" gives "/cb?a=1&code=g-code-1&state=x". Both values
// are percent-encoded, so a state holding '&' comes back whole.
std::string redirect_with(const std::string& redirect, const std::string& code, const std::string& state) {
    std::string sep = redirect.find('?') == std::string::npos ? "?" : "&";
    return redirect + sep + "code=" + httplib::detail::encode_query_param(code) +
           "&state=" + httplib::detail::encode_query_param(state);
}

}  // namespace

FakeGoogleIdentity::FakeGoogleIdentity() {
    auto& s = http_.server();
    s.Get("/o/oauth2/v2/auth", [this](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("client_id") != client_id || req.get_param_value("code_challenge_method") != "S256" ||
            req.get_param_value("response_type") != "code" || req.get_param_value("redirect_uri").empty()) {
            res.status = 400;
            return;
        }
        std::lock_guard lock(mutex_);
        std::string code = "g-code-" + std::to_string(challenges_.size() + 1);
        // A missing challenge is stored as empty text and cannot be matched later, because s256
        // gives 43 characters for whatever verifier arrives.
        challenges_[code] = req.get_param_value("code_challenge");
        redirects_[code] = req.get_param_value("redirect_uri");
        res.set_redirect(redirect_with(req.get_param_value("redirect_uri"), code, req.get_param_value("state")));
    });
    s.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        std::string code = req.get_param_value("code");
        auto it = challenges_.find(code);
        // The order of the tests matters: the iterator is checked against end() before it is read,
        // and redirects_[code] is reached only for a known code, so operator[] adds no entry here.
        if (refuse_code_exchange || req.get_param_value("grant_type") != "authorization_code" ||
            it == challenges_.end() || s256(req.get_param_value("code_verifier")) != it->second ||
            req.get_param_value("client_id") != client_id || req.get_param_value("client_secret") != client_secret ||
            redirects_[code] != req.get_param_value("redirect_uri"))
            return json_error(res, 400, "invalid_grant");
        // Erasing the challenge makes the code single-use: sending it again finds nothing and gets
        // invalid_grant.
        challenges_.erase(it);
        // One token is remembered at a time, so a later exchange replaces the one that userinfo
        // accepts.
        issued_ = "g-access-" + code;
        nlohmann::json j = {{"access_token", issued_},
                            {"refresh_token", "g-refresh-" + code},
                            {"expires_in", 3599},
                            {"token_type", "Bearer"}};
        res.set_content(j.dump(), "application/json");
    });
    s.Get("/oauth2/v2/userinfo", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        if (!userinfo_available) return json_error(res, 503, "unavailable");
        // Until an exchange has succeeded issued_ is empty, and the first test refuses the request
        // whatever its header says.
        if (issued_.empty() || req.get_header_value("Authorization") != "Bearer " + issued_)
            return json_error(res, 401, "invalid_token");
        res.set_content(nlohmann::json({{"id", "1"}, {"email", email}, {"verified_email", true}}).dump(),
                        "application/json");
    });
}

FakeMicrosoftIdentity::FakeMicrosoftIdentity() {
    auto& s = http_.server();
    const std::string base = "/common/oauth2/v2.0";
    s.Post(base + "/devicecode", [this](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("client_id").empty() || req.get_param_value("scope").empty())
            return json_error(res, 400, "invalid_request");
        nlohmann::json j = {{"device_code", "dev-code-1"},
                            {"user_code", user_code},
                            {"verification_uri", "https://microsoft.com/devicelogin"},
                            {"expires_in", expires_in},
                            {"interval", interval},
                            {"message", "To sign in, use a web browser"}};
        res.set_content(j.dump(), "application/json");
    });
    s.Get(base + "/authorize", [this](const httplib::Request& req, httplib::Response& res) {
        // Unlike the Google page, this one accepts whatever client_id and response_type it is
        // sent.
        if (req.get_param_value("code_challenge_method") != "S256" || req.get_param_value("redirect_uri").empty()) {
            res.status = 400;
            return;
        }
        std::lock_guard lock(mutex_);
        std::string code = "m-code-" + std::to_string(challenges_.size() + 1);
        challenges_[code] = req.get_param_value("code_challenge");
        res.set_redirect(redirect_with(req.get_param_value("redirect_uri"), code, req.get_param_value("state")));
    });
    s.Post(base + "/token", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        nlohmann::json ok = {{"access_token", "m-access"},
                             {"refresh_token", "m-refresh"},
                             {"expires_in", 3600},
                             {"token_type", "Bearer"}};
        std::string grant = req.get_param_value("grant_type");
        if (grant == "authorization_code") {
            auto it = challenges_.find(req.get_param_value("code"));
            // This flow is that of a public client: sending a client_secret is itself a reason for
            // refusal, even when the verifier is right.
            if (refuse_code_exchange || it == challenges_.end() ||
                s256(req.get_param_value("code_verifier")) != it->second || req.has_param("client_secret"))
                return json_error(res, 400, "invalid_grant");
            challenges_.erase(it);
            res.set_content(ok.dump(), "application/json");
            return;
        }
        if (grant != "urn:ietf:params:oauth:grant-type:device_code" ||
            req.get_param_value("device_code") != "dev-code-1")
            return json_error(res, 400, "invalid_grant", "Unknown device code");
        // Counts polls with the right grant type and device code; requests refused above are left
        // out of token_polls().
        ++polls_;
        std::string outcome = outcomes_.front();
        // The last outcome stays in the queue and repeats. With "pending" then "success", the
        // first poll is told to wait, and the second and later ones get tokens. front() relies on
        // the queue holding at least one entry.
        if (outcomes_.size() > 1) outcomes_.pop_front();
        if (outcome == "pending") return json_error(res, 400, "authorization_pending");
        if (outcome == "slow_down") return json_error(res, 400, "slow_down");
        if (outcome == "declined") return json_error(res, 400, "authorization_declined");
        if (outcome == "expired") return json_error(res, 400, "expired_token");
        if (outcome == "bad") return json_error(res, 400, "invalid_client", "AADSTS7000218: client invalide");
        // Reached by "success" and equally by a name none of the tests above knows, so a misspelt
        // outcome signs the client in.
        res.set_content(ok.dump(), "application/json");
    });
}

void FakeMicrosoftIdentity::script(std::deque<std::string> outcomes) {
    std::lock_guard lock(mutex_);
    outcomes_ = std::move(outcomes);
    // An empty script becomes an endless "pending", which keeps the queue non-empty for the token
    // handler.
    if (outcomes_.empty()) outcomes_.push_back("pending");
}

int FakeMicrosoftIdentity::token_polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
}

}  // namespace orbelo::test
