#pragma once
// Fakes of the two identity providers the connectors sign in with. Google: the OAuth
// authorisation page (redirects at once with a code), the token endpoint checking PKCE S256 and
// the client secret, and the user-information endpoint. Microsoft identity platform, common
// tenant: the device-code endpoint, the token endpoint answering device-code polls from a
// script of outcomes, and the authorisation-code flow with PKCE (no client secret).
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "fakes/fake_http.hpp"

namespace orbelo::test {

class FakeGoogleIdentity {
public:
    FakeGoogleIdentity();
    // The server's threads end before the state they read.
    ~FakeGoogleIdentity() { http_.stop(); }
    void start() { http_.start(); }
    // Serves /o/oauth2/v2/auth, /token and /oauth2/v2/userinfo.
    std::string url() const { return http_.url(); }
    std::vector<RecordedRequest> requests() const { return http_.requests(); }

    std::string client_id = "google-client";
    std::string client_secret = "google-secret";
    std::string email = "ana@example.com";
    bool userinfo_available = true;
    // The token endpoint refuses every authorisation code (400 invalid_grant).
    std::atomic<bool> refuse_code_exchange{false};

private:
    FakeHttpServer http_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> challenges_;  // code -> challenge
    std::map<std::string, std::string> redirects_;   // code -> redirect_uri
    std::string issued_;
};

class FakeMicrosoftIdentity {
public:
    FakeMicrosoftIdentity();
    ~FakeMicrosoftIdentity() { http_.stop(); }
    void start() { http_.start(); }
    // The base address: the authority is url() + "/common/oauth2/v2.0".
    std::string url() const { return http_.url(); }
    std::vector<RecordedRequest> requests() const { return http_.requests(); }
    int token_polls() const;

    // Device code: what /devicecode answers, and the outcome of each poll in turn: "pending",
    // "slow_down", "declined", "expired" or "success" (the last one repeats).
    long long expires_in = 900;
    long long interval = 5;
    std::string user_code = "ABCD-EFGH";
    void script(std::deque<std::string> outcomes);
    // The token endpoint refuses every authorisation code (400 invalid_grant).
    std::atomic<bool> refuse_code_exchange{false};

private:
    FakeHttpServer http_;
    mutable std::mutex mutex_;
    std::deque<std::string> outcomes_{"pending"};
    int polls_ = 0;
    std::map<std::string, std::string> challenges_;
};

}  // namespace orbelo::test
