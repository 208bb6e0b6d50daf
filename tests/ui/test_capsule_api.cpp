// The capsule's local API client against fake local servers: port and token files are read
// again for every call.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/paths.hpp"
#include "fakes/fake_http.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "ui/capsule_api.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;

// Upper bound for a handler that waits to be released, so that a failing test ends instead of
// hanging.
constexpr auto WAIT_BOUND = 30s;

class CapsuleApiTest : public testing::Test {
protected:
    // The variable is set before the reset, so the paths worked out from then on lie in the
    // temporary directory.
    void SetUp() override {
        env_.set("ORBELO_DATA_DIR", dir_.path().string());
        reset_paths_for_tests();
    }
    void TearDown() override { reset_paths_for_tests(); }

    // Gives both list routes fixed bodies and answers a POST to whatever path under /api/ with
    // success. The handlers capture the bodies by copy because they run after this function has
    // returned.
    static void serve_lists(FakeHttpServer& server, const std::string& actions, const std::string& favourites) {
        server.server().Get("/api/ui/capsule-actions",
                            [actions](const auto&, auto& res) { res.set_content(actions, "application/json"); });
        server.server().Get("/api/agents/favorites",
                            [favourites](const auto&, auto& res) { res.set_content(favourites, "application/json"); });
        server.server().Post(R"(/api/.*)",
                             [](const auto&, auto& res) { res.set_content(R"({"ok":true})", "application/json"); });
    }

    test::EnvGuard env_;
    test::TempDir dir_;
};

TEST_F(CapsuleApiTest, ReadsPortAndTokenAgainForEveryCall) {
    FakeHttpServer first, second;
    serve_lists(first, R"({"ok":true,"actions":[{"id":"t","name":"Dictée","hotkey":"ctrl+1","kind":"transcription"}]})",
                R"({"agents":[]})");
    serve_lists(second, R"({"ok":true,"actions":[]})", R"({"agents":[]})");
    first.start();
    second.start();
    CapsuleApi api;  // default: the data directory's files

    // The newline here and the spaces around the token below are deliberate: the header expected
    // further down is the bare "jeton-un", so both files are read with the surrounding white space
    // removed.
    dir_.write(".orbelo_port", std::to_string(first.port()) + "\n");
    dir_.write(".orbelo_csrf", "  jeton-un \n");
    const auto actions = api.capsule_actions();
    // A fatal check, because the next line indexes the list.
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0], (CapsuleItem{"t", "Dictée", "ctrl+1", "transcription"}));
    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(first.requests()[0].header("X-Orbelo-Token"), "jeton-un");

    // The application restarted on another port with a new token.
    dir_.write(".orbelo_port", std::to_string(second.port()));
    // The same client object goes on being used; only the files change. The two calls that follow
    // must therefore reach the second server with the new token.
    dir_.write(".orbelo_csrf", "jeton-deux");
    EXPECT_TRUE(api.run_agent("agent-7"));
    EXPECT_TRUE(api.save_position(12, 40));
    ASSERT_EQ(second.requests().size(), 2u);
    const auto run = second.requests()[0];
    EXPECT_EQ(run.method, "POST");
    EXPECT_EQ(run.path, "/api/ui/agent-run");
    EXPECT_EQ(run.header("X-Orbelo-Token"), "jeton-deux");
    EXPECT_EQ(run.header("Content-Type"), "application/json");
    // Compared as parsed JSON, so the order of keys and the spacing of the body do not matter.
    EXPECT_EQ(parse_json(run.body).value(), (Json{{"agent_id", "agent-7"}}));
    EXPECT_EQ(parse_json(second.requests()[1].body).value(), (Json{{"x", 12}, {"y", 40}}));
    // Still the one request from before the change: neither POST went to the old port.
    EXPECT_EQ(first.requests().size(), 1u);
}

TEST_F(CapsuleApiTest, EveryActionPostsItsPath) {
    FakeHttpServer server;
    // The list bodies play no part here; what counts is the POST route that accepts the actions.
    serve_lists(server, "{}", "{}");
    server.start();
    dir_.write(".orbelo_port", std::to_string(server.port()));
    CapsuleApi api;
    EXPECT_TRUE(api.finish_recording());
    EXPECT_TRUE(api.stop());
    EXPECT_TRUE(api.raise());
    EXPECT_TRUE(api.quit());
    EXPECT_TRUE(api.restart());
    // Paths are gathered in order of arrival, so the comparison at the end checks the sequence of
    // calls as well as the addresses.
    std::vector<std::string> paths;
    for (const auto& r : server.requests()) {
        paths.push_back(r.path);
        EXPECT_EQ(r.header("X-Orbelo-Token"), "");  // no token file: no header
        EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/ui/finish-recording", "/api/ui/stop", "/api/ui/raise", "/api/quit",
                                               "/api/restart"}));
}

TEST_F(CapsuleApiTest, FailuresGiveEmptyListsAndFalse) {
    FakeHttpServer server;
    // The body holds a usable action, but the 500 status outweighs it and the list comes back
    // empty.
    server.server().Get("/api/ui/capsule-actions", [](const auto&, auto& res) {
        res.status = 500;
        res.set_content(R"({"ok":false,"actions":[{"id":"x"}]})", "application/json");
    });
    // A 200 answer whose "agents" is null instead of an array also counts as an empty list.
    server.server().Get("/api/agents/favorites",
                        [](const auto&, auto& res) { res.set_content(R"({"agents":null})", "application/json"); });
    server.server().Post("/api/ui/stop", [](const auto&, auto& res) {
        res.status = 401;
        res.set_content(R"({"error":"Token invalide"})", "application/json");
    });
    // For an action the status alone decides: a 2xx is a success even when the body is not JSON.
    server.server().Post("/api/ui/raise", [](const auto&, auto& res) {
        res.set_content("pas du json", "text/plain");  // still a 2xx
    });
    server.start();
    dir_.write(".orbelo_port", std::to_string(server.port()));
    CapsuleApi api;
    EXPECT_TRUE(api.capsule_actions().empty());
    EXPECT_TRUE(api.favorites().empty());
    EXPECT_FALSE(api.stop());
    EXPECT_TRUE(api.raise());
    EXPECT_FALSE(api.quit());  // 404

    server.stop();  // refused connections
    EXPECT_FALSE(api.restart());
    EXPECT_TRUE(api.capsule_actions().empty());
}

TEST_F(CapsuleApiTest, SlowAnswerIsAFailure) {
    FakeHttpServer server;
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    server.server().Post("/api/ui/stop", [&](const auto&, auto& res) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, WAIT_BOUND, [&] { return release; });
        res.set_content(R"({"ok":true})", "application/json");
    });
    server.start();
    dir_.write(".orbelo_port", std::to_string(server.port()));
    CapsuleApiTimeouts timeouts;
    // 200 ms against a handler that holds its answer for up to 30 s: the client's own limit is
    // what ends the call.
    timeouts.action = 200ms;
    CapsuleApi api({}, timeouts);
    EXPECT_FALSE(api.stop());
    {
        std::lock_guard lock(mutex);
        // Changed under the mutex that the waiting handler checks it with, so the wake-up cannot
        // be missed; the handler then ends at once instead of using up its 30 s.
        release = true;
    }
    cv.notify_all();
}

TEST_F(CapsuleApiTest, PortFallsBackTo5123AndFallbackAddressCarriesTheToken) {
    CapsuleApi api;
    // No port file exists yet, which gives the default just as the unusable contents below do.
    EXPECT_EQ(api.port(), CAPSULE_DEFAULT_PORT);
    // In turn: empty, not a number, above the highest port 65535, two numbers, negative.
    for (const char* bad : {"", "abc", "99999", "12 34", "-5"}) {
        dir_.write(".orbelo_port", bad);
        EXPECT_EQ(api.port(), CAPSULE_DEFAULT_PORT) << bad;
    }
    dir_.write(".orbelo_port", " 6001 \n");
    EXPECT_EQ(api.browser_fallback_url(), "http://127.0.0.1:6001/");
    dir_.write(".orbelo_csrf", "a+b/c d");
    // The token is percent-encoded for the query: "+" becomes %2B, "/" becomes %2F and the space
    // becomes %20.
    EXPECT_EQ(api.browser_fallback_url(), "http://127.0.0.1:6001/?token=a%2Bb%2Fc%20d");
    dir_.write(".orbelo_csrf", "   \n");
    // A token file holding only white space counts as having no token, not as an empty one.
    EXPECT_FALSE(api.token());
}

TEST_F(CapsuleApiTest, MenuListsMergeActionsAndFavourites) {
    FakeHttpServer server;
    serve_lists(server,
                R"({"ok":true,"actions":[{"id":"t","name":"Dictée","hotkey":"ctrl+1","kind":"transcription"},
                    {"id":"g","name":"Routeur","hotkey":"ctrl+2","kind":"global"}]})",
                R"({"agents":[{"id":"g","name":"Routeur","hotkey":"ctrl+2"},{"id":"f","name":"Favori","hotkey":""},
                    {"name":"sans id"}]})");
    server.start();
    dir_.write(".orbelo_port", std::to_string(server.port()));
    const MenuLists lists = fetch_menu_lists(CapsuleApi());
    EXPECT_EQ(lists.actions.size(), 2u);
    // Two actions and three favourites give three items: "g" is in both lists and is kept once,
    // the entry without an id is left out, and "f" is added at the end.
    ASSERT_EQ(lists.items.size(), 3u);
    // The merged "g" is the action's entry, since the favourite carries no kind.
    EXPECT_EQ(lists.items[1].kind, "global");
    EXPECT_EQ(lists.items[2].id, "f");
}

}  // namespace
}  // namespace orbelo
