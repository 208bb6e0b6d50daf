#pragma once
// A fake remote MCP server protected by OAuth: a 401 with the protected-resource hint,
// authorization-server metadata, dynamic client registration, an authorisation page that
// redirects at once (consent given or refused), a token endpoint checking PKCE S256, and an
// MCP endpoint that serves a valid bearer: initialize (with a session id), the initialized
// notification and tools/list (one tool).
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "fakes/fake_http.hpp"

namespace orbelo::test {

class FakeOAuthServer {
public:
    FakeOAuthServer();
    // The server's threads end before the state they read.
    ~FakeOAuthServer() { http_.stop(); }
    void start() { http_.start(); }
    std::string url() const { return http_.url(); }
    std::string mcp_url() const { return url() + "/mcp"; }

    bool metadata_available = true;
    bool consent_given = true;
    // Answer the authorisation with this state instead of the one asked.
    std::string forged_state;
    bool registration_refused = false;  // 400 to the client registration
    bool exchange_refused = false;      // 400 to the code exchange
    bool token_refused = false;         // the MCP endpoint refuses even the tokens it issued

    int registrations() const;
    std::vector<RecordedRequest> requests() const { return http_.requests(); }

private:
    FakeHttpServer http_;
    mutable std::mutex mutex_;
    int registrations_ = 0;
    std::map<std::string, std::string> challenges_;  // code -> challenge
    std::map<std::string, std::string> code_clients_;
    std::string issued_token_;
    int codes_given_ = 0;           // never reused: an exchanged code leaves challenges_
    std::set<std::string> issued_;  // every access token handed out (two flows may hold one each)
};

}  // namespace orbelo::test
