#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/raw_http.hpp"
#include "support/serve_http.hpp"
#include "ui/tray.hpp"

using namespace orbelo;

TEST(TrayState, StatusAnswersChooseColourAndPauseLabel) {
    struct Case {
        const char* status;
        TrayColour colour;
        bool paused;
    };
    const Case cases[] = {
        {R"({"paused":false,"recording":false,"processing":false})", TrayColour::blue, false},
        {R"({"recording":true})", TrayColour::red, false},
        {R"({"processing":true})", TrayColour::yellow, false},
        {R"({"recording":true,"processing":true})", TrayColour::red, false},
        {R"({"paused":true,"recording":true})", TrayColour::gray, true},
        {R"({})", TrayColour::blue, false},
        // Wrong types count as absent, never as true.
        {R"({"paused":"yes","recording":1})", TrayColour::blue, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto state = tray_state_from_status(Json::parse(c.status));
        ASSERT_TRUE(state);
        EXPECT_EQ(state->colour, c.colour);
        EXPECT_EQ(state->paused, c.paused);
    }
    for (const char* bad : {"[]", "null", "\"ok\"", "3"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(tray_state_from_status(Json::parse(bad)));
    }
    EXPECT_STREQ(tray_pause_label(false), "Pause");
    EXPECT_STREQ(tray_pause_label(true), "Reprendre");
}

TEST(TrayState, ColoursOfTheCircle) {
    auto same = [](Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; };
    EXPECT_TRUE(same(tray_rgb(TrayColour::blue), {66, 133, 244}));
    EXPECT_TRUE(same(tray_rgb(TrayColour::red), {234, 67, 53}));
    EXPECT_TRUE(same(tray_rgb(TrayColour::yellow), {251, 188, 5}));
    EXPECT_TRUE(same(tray_rgb(TrayColour::gray), {128, 128, 128}));
}

TEST(TrayRun, WithoutAWindowTheTrayReportsItCannotStart) {
    auto status = run_tray({});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ErrorKind::unavailable);
}

// One poll against a status route that answers late, wrongly or not at all. A status slower
// than a second still counts: with a tighter bound the icon would stay on its last colour for
// as long as the server answers that slowly (as under a sanitizer, or on a loaded machine).
TEST(TrayPoll, EveryAnswerOfTheStatusRouteOrNone) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::chrono::milliseconds delay;
        std::optional<TrayColour> colour;
    };
    const Case cases[] = {
        {"recording, answered in 1.2 s", 200, R"({"recording":true})", std::chrono::milliseconds(1200),
         TrayColour::red},
        {"paused", 200, R"({"paused":true})", std::chrono::milliseconds(0), TrayColour::gray},
        {"server error", 500, R"({"error":"x"})", std::chrono::milliseconds(0), std::nullopt},
        {"not JSON", 200, "<html>", std::chrono::milliseconds(0), std::nullopt},
        {"truncated JSON", 200, R"({"recording":tr)", std::chrono::milliseconds(0), std::nullopt},
        {"a list", 200, "[true]", std::chrono::milliseconds(0), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Server server;
        std::string token_seen;
        server.Get("/api/status", [&](const httplib::Request& req, httplib::Response& res) {
            token_seen = req.get_header_value("X-Orbelo-Token");
            std::this_thread::sleep_for(c.delay);  // the server's own pace, the case under test
            res.status = c.status;
            res.set_content(c.body, "application/json");
        });
        const int port = server.bind_to_any_port("127.0.0.1");
        // Bound and listening already: a connection waits in the backlog until accepted.
        std::thread serving = orbelo::test::serve_in_background(server);
        TrayOptions o;
        o.port = [port] { return port; };
        o.token = [] { return std::string("jeton-local"); };
        auto state = tray_poll_status(o);
        server.stop();
        serving.join();
        EXPECT_EQ(token_seen, "jeton-local");
        ASSERT_EQ(state.has_value(), c.colour.has_value());
        if (state) {
            EXPECT_EQ(state->colour, *c.colour);
        }
    }
    // A server that drops the connection: nothing.
    orbelo::test::ClosingListener closed;
    TrayOptions o;
    o.port = [&] { return closed.port(); };
    EXPECT_FALSE(tray_poll_status(o));
}
