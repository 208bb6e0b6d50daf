/*
 * Checks how OAuth tokens are stored, judged valid offline and refreshed for remote connectors,
 * Microsoft 365 and Gmail. The fixture points HOME at a temporary directory and both provider base
 * URLs at a local HTTP server, so a test plants a token file, sets the server's answer, calls a
 * load function, then looks at the returned token, the recorded requests and the file left on
 * disk. Request lists add up on the shared server until cleared, so tests that count requests more
 * than once clear them in between. A second server that rotates refresh tokens serves the test
 * with two threads.
 */
#include "connectors/token_stores.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/time.hpp"
#include "connector_test_env.hpp"
#include "core/config/crypto.hpp"
#include "fakes/fake_http.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using test::EnvGuard;
using test::FakeHttpServer;
using test::TempDir;

// Wall-clock seconds since the epoch, the unit in which the token files written here hold
// expires_at.
double now_s() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Gives 0 when the file cannot be read by stat, so a missing file fails a comparison with 0600
// instead of passing unnoticed. The mask drops the file type bits that st_mode also carries.
unsigned file_mode(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Decodes a form-encoded request body. If a key is repeated, the last value overwrites the earlier
// ones. The parser lives in httplib's internal detail namespace, so an upgrade of that library may
// change it.
std::map<std::string, std::string> form_fields(const std::string& body) {
    std::map<std::string, std::string> out;
    httplib::Params params;
    httplib::detail::parse_query_text(body, params);
    for (const auto& [k, v] : params) out[k] = v;
    return out;
}

// A token endpoint answering what the test sets.
struct FakeTokenServer {
    // Declared first and so destroyed last, after the mutex and the answer. The destructor
    // therefore has to stop it explicitly, or a handler could still run on members that are gone.
    FakeHttpServer http;
    // Guards status and body, which the test thread writes while server threads read them.
    std::mutex mutex;
    int status = 200;
    std::string body = R"({"access_token":"new-access","expires_in":3600})";

    // The same answer is served on both paths: /token for remote connectors and Google, the longer
    // one for Microsoft 365. The handler keeps a pointer to this object, so the object must stay
    // where it was built.
    FakeTokenServer() {
        auto handler = [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.status = status;
            res.set_content(body, "application/json");
        };
        http.server().Post("/token", handler);
        http.server().Post("/common/oauth2/v2.0/token", handler);
        http.start();
    }
    // The server's threads end before the answer they read.
    ~FakeTokenServer() { http.stop(); }
    // Both values change under one lock, so a request never sees the new status with the old body.
    void answer(int s, std::string b) {
        std::lock_guard lock(mutex);
        status = s;
        body = std::move(b);
    }
    std::string token_url() const { return http.url() + "/token"; }
};

class TokenStoreTest : public ::testing::Test {
protected:
    TempDir home;
    EnvGuard env;
    FakeTokenServer server;

    // The environment must be set before any store function runs: HOME decides where the files
    // land, and the two base URLs send the Google and Microsoft refreshes to the local server.
    void SetUp() override {
        test::shared_data_dir();
        env.set("HOME", home.path().string());
        env.set(GOOGLE_OAUTH_BASE_URL_ENV, server.http.url());
        env.set(MS_LOGIN_BASE_URL_ENV, server.http.url());
    }

    std::string enc(const std::string& s) {
        auto e = encrypt(s);
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. On failure
        // the test is marked failed and goes on with an empty string.
        EXPECT_TRUE(e.has_value());
        return e.value_or("");
    }

    // Writes the token file directly instead of through store_token, so a test can leave out the
    // refresh token or the token_url and choose any expiry. An expires_in of -100 gives an
    // expires_at 100 seconds in the past. An empty refresh token is written as an empty field, not
    // as encrypted empty text.
    void write_remote(const std::string& id, double expires_in, const std::string& refresh,
                      const std::string& token_url) {
        Json j = {{"access_token", enc("old-access")},
                  {"refresh_token", refresh.empty() ? "" : enc(refresh)},
                  {"expires_at", now_s() + expires_in},
                  {"token_url", token_url},
                  {"scopes", "read"}};
        home.write(".orbelo/tokens/" + id + ".json", j.dump());
    }

    Json read_json(const fs::path& p) { return Json::parse(test::read_text(p)); }
};

TEST_F(TokenStoreTest, RemoteTokenExpiryCases) {
    struct Case {
        const char* name;
        double expires_in;
        const char* refresh;
        bool has_url;
        int status;
        std::optional<std::string> expected;
        std::size_t requests;
    };
    // With 30 seconds left the token has not expired, yet it is refreshed: loading keeps a margin
    // before expiry. Once expired, a refresh needs both a refresh token and a token_url; if either
    // is missing, nothing is returned and no request is sent.
    const std::vector<Case> cases = {
        {"fresh", 3600, "r", true, 200, "old-access", 0},
        {"fresh without refresh", 3600, "", false, 200, "old-access", 0},
        {"inside margin", 30, "r", true, 200, "new-access", 1},
        {"expired", -100, "r", true, 200, "new-access", 1},
        {"expired without refresh", -100, "", true, 200, std::nullopt, 0},
        {"expired without token_url", -100, "r", false, 200, std::nullopt, 0},
        {"server refuses", -100, "r", true, 400, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server outlives each case, so earlier requests would otherwise count towards this
        // one.
        server.http.clear_requests();
        // The successful answer has no expires_in, so a refresh must also work without one.
        server.answer(c.status, c.status == 200 ? R"({"access_token":"new-access"})" : R"({"error":"invalid_grant"})");
        write_remote("remote-x", c.expires_in, c.refresh, c.has_url ? server.token_url() : "");
        std::string before = test::read_text(home / ".orbelo/tokens/remote-x.json");
        EXPECT_EQ(load_token("remote-x"), c.expected);
        auto reqs = server.http.requests();
        ASSERT_EQ(reqs.size(), c.requests);
        if (!reqs.empty()) {
            auto f = form_fields(reqs[0].body);
            EXPECT_EQ(f["grant_type"], "refresh_token");
            // The file holds this value encrypted; the server must receive it in clear.
            EXPECT_EQ(f["refresh_token"], c.refresh);
            // The token file written here names no client, so none may be sent.
            EXPECT_EQ(f.count("client_id"), 0u);
            EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
        }
        // Leaves out only the two cases that refresh successfully. In the others the file must
        // stay byte for byte the same, so a refused refresh does not lose the stored refresh
        // token.
        if (c.status != 200 || !c.expected || c.requests == 0) {
            EXPECT_EQ(test::read_text(home / ".orbelo/tokens/remote-x.json"), before);
        }
    }
}

// The server's answer brings only an access token and a lifetime, so the other fields must be
// carried over from the old file.
TEST_F(TokenStoreTest, RefreshWithoutNewRefreshTokenKeepsTheOldOne) {
    write_remote("remote-x", -100, "keep-me", server.token_url());
    server.answer(200, R"({"access_token":"new-access","expires_in":120})");
    ASSERT_EQ(load_token("remote-x"), "new-access");
    Json stored = read_json(home / ".orbelo/tokens/remote-x.json");
    EXPECT_EQ(decrypt(stored["refresh_token"].get<std::string>()), "keep-me");
    EXPECT_EQ(stored["token_url"], server.token_url());
    EXPECT_EQ(stored["scopes"], "read");
    // The lifetime is relative and the stored value absolute. The tolerance of 30 seconds covers
    // the time between the refresh and this check.
    EXPECT_NEAR(stored["expires_at"].get<double>(), now_s() + 120, 30);
    // Within the margin again? 120 s is outside it: no second request.
    server.http.clear_requests();
    EXPECT_EQ(load_token("remote-x"), "new-access");
    EXPECT_TRUE(server.http.requests().empty());
}

// A token endpoint that rotates refresh tokens: each grant spends the one it was given.
struct RotatingTokenServer {
    FakeHttpServer http;
    std::mutex mutex;
    // The one refresh token accepted at the moment. A test may reset it, but must hold the mutex
    // to do so.
    std::string current = "r0";
    int issued = 0;

    RotatingTokenServer() {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            // Comparing and replacing happen under one lock, so two requests carrying r0 cannot
            // both succeed. The first gets access-1 and r1; the second finds r1 in place and gets
            // a 400.
            if (form_fields(req.body)["refresh_token"] != current) {
                res.status = 400;
                res.set_content(R"({"error":"invalid_grant"})", "application/json");
                return;
            }
            ++issued;
            current = "r" + std::to_string(issued);
            res.set_content(Json{{"access_token", "access-" + std::to_string(issued)},
                                 {"refresh_token", current},
                                 {"expires_in", 3600}}
                                .dump(),
                            "application/json");
        };
        http.server().Post("/token", handler);
        http.server().Post("/common/oauth2/v2.0/token", handler);
        http.start();
    }
    // Stops the handlers before the mutex and strings they use are destroyed.
    ~RotatingTokenServer() { http.stop(); }
};

TEST_F(TokenStoreTest, TwoThreadsRefreshingOneTokenFileSpendItsRefreshTokenOnce) {
    RotatingTokenServer rotating;
    // Replaces the fixture's Microsoft address. The remote connector needs no such change, as its
    // token_url is written into its file.
    env.set(MS_LOGIN_BASE_URL_ENV, rotating.http.url());
    const std::vector<std::pair<const char*, std::function<std::optional<std::string>()>>> stores = {
        {"remote connector", [] { return load_token("remote-x"); }},
        {"ms365", [] { return load_ms365_token(); }},
    };
    for (const auto& [name, load] : stores) {
        SCOPED_TRACE(name);
        {
            std::lock_guard lock(rotating.mutex);
            // Only the accepted token goes back to r0. The issued counter goes on, so if the first
            // store got access-1, the second gets access-2.
            rotating.current = "r0";
        }
        // Both files are rewritten in each pass, though only the store under test is loaded.
        write_remote("remote-x", -100, "r0", rotating.http.url() + "/token");
        ASSERT_TRUE(store_ms365_token(Json{{"access_token", "old"}, {"refresh_token", "r0"}, {"expires_in", -100}}));
        rotating.http.clear_requests();
        // A starting gate: each thread counts itself in and spins until the other has arrived, so
        // the two loads overlap as far as possible.
        std::atomic<int> ready{0};
        std::optional<std::string> results[2];
        // The init capture gives the lambda its own copy of load, since not every compiler lets a
        // lambda capture a structured binding directly. Each thread writes only its own slot of
        // results, which is read after the joins, so no lock is needed.
        auto run = [&, load = load](int i) {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            results[i] = load();
        };
        std::thread a(run, 0), b(run, 1);
        a.join();
        b.join();
        // The thread that comes second must pick up the token the first one saved. Sending r0
        // again would show here as a second request.
        EXPECT_EQ(rotating.http.requests().size(), 1u);
        // Checked before the comparison, because two empty results would also be equal.
        ASSERT_TRUE(results[0]);
        EXPECT_EQ(results[0], results[1]);
        // The rotated refresh token is the one kept for the next refresh.
        EXPECT_EQ(load(), results[0]);
    }
}

TEST_F(TokenStoreTest, StoredTokensAreEncryptedAndOwnerOnly) {
    // No expires_in is given, and the token must still count as valid and load without a refresh.
    ASSERT_TRUE(store_token("remote-x", Json{{"access_token", "clear-access"},
                                             {"refresh_token", "clear-refresh"},
                                             {"token_url", "https://as.example/token"},
                                             {"scopes", "a b"}}));
    fs::path p = home / ".orbelo/tokens/remote-x.json";
    std::string text = test::read_text(p);
    EXPECT_EQ(text.find("clear-access"), std::string::npos);
    EXPECT_EQ(text.find("clear-refresh"), std::string::npos);
    EXPECT_EQ(file_mode(p), 0600u);
    EXPECT_TRUE(has_valid_token("remote-x"));
    EXPECT_EQ(load_token("remote-x"), "clear-access");

    // Stands for the client registration kept beside the token. Revoking must remove the token
    // file and leave this one.
    home.write(".orbelo/tokens/remote-x_client.json", "{}");
    EXPECT_EQ(revoke_token("remote-x"), true);
    // Revoking again is not an error: the call succeeds and reports that there was nothing to
    // remove.
    EXPECT_EQ(revoke_token("remote-x"), false);
    EXPECT_TRUE(fs::exists(home / ".orbelo/tokens/remote-x_client.json"));
    EXPECT_FALSE(has_valid_token("remote-x"));
}

// Storing and revoking must return an error, which differs from revoke's plain false for an absent
// token. From .orbelo/tokens, the id ../../evil would resolve to evil.json directly in HOME, the
// path checked at the end.
TEST_F(TokenStoreTest, UnsafeConnectorIdsNeverReachTheFileSystem) {
    for (const char* id : {"../../evil", "..", "a/b", ""}) {
        EXPECT_FALSE(store_token(id, Json{{"access_token", "x"}}).has_value()) << id;
        EXPECT_FALSE(load_token(id)) << id;
        EXPECT_FALSE(revoke_token(id).has_value()) << id;
    }
    EXPECT_FALSE(fs::exists(home / "evil.json"));
}

TEST_F(TokenStoreTest, OfflineChecks) {
    struct Case {
        const char* name;
        double expires_in;
        bool access, refresh;
        bool valid;
    };
    // With 30 seconds left, the access token counts only if a refresh token can renew it. A
    // refresh token alone, without an access token, is not enough here, even with an hour left.
    for (const auto& c : std::vector<Case>{{"fresh", 3600, true, false, true},
                                           {"30 s with refresh", 30, true, true, true},
                                           {"30 s without refresh", 30, true, false, false},
                                           {"no access", 3600, false, true, false}}) {
        Json j = {{"access_token", c.access ? "gAAAAAx" : ""},
                  {"refresh_token", c.refresh ? "gAAAAAy" : ""},
                  {"expires_at", now_s() + c.expires_in}};
        home.write(".orbelo/ms365_token.json", j.dump());
        home.write(".orbelo/tokens/t.json", j.dump());
        EXPECT_EQ(has_valid_ms365_token(), c.valid) << c.name;
        EXPECT_EQ(has_valid_token("t"), c.valid) << c.name;
    }
    // A damaged file and an absent one both read as having no token, rather than throwing.
    home.write(".orbelo/tokens/t.json", "{not json");
    EXPECT_FALSE(has_valid_token("t"));
    EXPECT_FALSE(load_token("t"));
    EXPECT_FALSE(has_valid_token("absent"));
}

TEST_F(TokenStoreTest, Ms365RefreshesNearExpiry) {
    // Storing takes a lifetime relative to now. Thirty seconds is inside the refresh margin, so
    // the token is valid offline but renewed on load.
    ASSERT_TRUE(store_ms365_token(Json{{"access_token", "a1"}, {"refresh_token", "r1"}, {"expires_in", 30}}));
    fs::path p = home / ".orbelo/ms365_token.json";
    EXPECT_EQ(file_mode(p), 0600u);
    EXPECT_TRUE(has_valid_ms365_token());

    server.answer(200, R"({"access_token":"a2","expires_in":3600})");
    EXPECT_EQ(load_ms365_token(), "a2");
    auto reqs = server.http.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/common/oauth2/v2.0/token");
    auto f = form_fields(reqs[0].body);
    EXPECT_EQ(f["grant_type"], "refresh_token");
    EXPECT_EQ(f["refresh_token"], "r1");
    // Unlike the remote connector's request above, this one carries a scope and a client id.
    EXPECT_EQ(f["scope"], MS365_SCOPES);
    EXPECT_EQ(f["client_id"], ms365_client_id());
    Json stored = read_json(p);
    EXPECT_EQ(decrypt(stored["refresh_token"].get<std::string>()), "r1");  // kept

    // The renewed token has an hour left and was saved, so the second load must be answered from
    // the file alone.
    server.http.clear_requests();
    EXPECT_EQ(load_ms365_token(), "a2");
    EXPECT_TRUE(server.http.requests().empty());
}

TEST_F(TokenStoreTest, Ms365FailedRefreshGivesNothingAndKeepsTheFile) {
    // Already expired, so there is no old token to fall back on when the refresh fails. The
    // unchanged file keeps r1 for a later attempt.
    ASSERT_TRUE(store_ms365_token(Json{{"access_token", "a1"}, {"refresh_token", "r1"}, {"expires_in", -10}}));
    std::string before = test::read_text(home / ".orbelo/ms365_token.json");
    server.answer(500, "{}");
    EXPECT_FALSE(load_ms365_token());
    EXPECT_EQ(test::read_text(home / ".orbelo/ms365_token.json"), before);
    // A token stored in clear is still used (older files), never refreshed while fresh.
    home.write(".orbelo/ms365_token.json",
               Json{{"access_token", "clear"}, {"refresh_token", ""}, {"expires_at", now_s() + 999}}.dump());
    EXPECT_EQ(load_ms365_token(), "clear");
}

class GoogleTokenTest : public TokenStoreTest {
protected:
    // Google credentials have another shape: tokens in clear, the expiry as ISO text, and client
    // details in the same file. The token_uri names the public endpoint, but the base URL set by
    // the fixture takes precedence, so requests reach the local server.
    fs::path write_google(const std::string& name, double expires_in, bool secret) {
        Json j = {{"token", "g-old"},
                  {"refresh_token", "g-refresh"},
                  {"token_uri", "https://oauth2.googleapis.com/token"},
                  {"client_id", "cid"},
                  {"scopes", {"https://mail.google.com/"}},
                  {"expiry",
                   iso_utc(std::chrono::system_clock::now() + std::chrono::seconds(static_cast<long>(expires_in)))}};
        // Left out on request, which makes a refresh impossible.
        if (secret) j["client_secret"] = "csecret";
        return home.write(".google_workspace_mcp/credentials/" + name, j.dump(2));
    }
};

TEST_F(GoogleTokenTest, ThirtySecondsLeftIsValidOfflineButRefreshedOnLoad) {
    fs::path p = write_google("me@example.com.json", 30, true);
    EXPECT_TRUE(has_valid_gmail_token());
    server.answer(200, R"({"access_token":"g-new","expires_in":3599})");
    EXPECT_EQ(load_gmail_token(), "g-new");
    auto reqs = server.http.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/token");
    auto f = form_fields(reqs[0].body);
    EXPECT_EQ(f["client_id"], "cid");
    EXPECT_EQ(f["client_secret"], "csecret");
    EXPECT_EQ(f["refresh_token"], "g-refresh");
    Json stored = read_json(p);
    EXPECT_EQ(stored["token"], "g-new");
    // The answer has no refresh token, so the old one and the client details must survive the
    // rewrite.
    EXPECT_EQ(stored["refresh_token"], "g-refresh");
    EXPECT_EQ(stored["client_id"], "cid");
    auto expiry = parse_iso(stored["expiry"].get<std::string>());
    ASSERT_TRUE(expiry);
    // The new lifetime of 3599 seconds is almost an hour, so 30 minutes tells it clearly from the
    // old expiry 30 seconds away.
    EXPECT_GT(*expiry, std::chrono::system_clock::now() + std::chrono::minutes(30));
    EXPECT_EQ(file_mode(p), 0600u);
}

TEST_F(GoogleTokenTest, NoUsableCredentials) {
    // An access token with neither an expiry nor a refresh token does not count as a credential.
    home.write(".google_workspace_mcp/credentials/placeholder.json", R"({"token":"x"})");
    EXPECT_FALSE(has_valid_gmail_token());
    EXPECT_FALSE(load_gmail_token());

    // Written beside the placeholder, which must not hide it. Without a client secret the load
    // gives nothing and sends no request, although the offline check, which looks at less, still
    // says yes.
    write_google("me.json", -100, /*secret=*/false);
    EXPECT_TRUE(has_valid_gmail_token());  // a refresh token is there
    EXPECT_FALSE(load_gmail_token());
    EXPECT_TRUE(server.http.requests().empty());
}

}  // namespace
}  // namespace orbelo
