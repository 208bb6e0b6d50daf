// The interface's pages and their small JSON routes through the whole app: every page with
// its template, the academy and its usage row, the lessons' hotkeys, the updates badge, the
// administrators' statistics against the fake hosted backend, the retired profile routes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "api/blueprints/pages.hpp"
#include "api/blueprints/ui_routes.hpp"
#include "base/files.hpp"
#include "control_fixture.hpp"
#include "fakes/fake_supabase.hpp"

namespace orbelo::api {
namespace {

using namespace std::chrono;

// Fixture for the interface's routes. A test may seed the fake backend first, then calls start(),
// which makes the stores, installs a context of test hooks and builds the app. The fake does not
// start on its own: tests that need answers from it call fake.start().
class UiRoutesTest : public test::ControlRoutesTest {
protected:
    void TearDown() override {
        // The context is installed through a free function and its hooks capture this fixture by
        // pointer, so it is emptied before the fixture goes away. A hook left behind would point
        // at a dead object in the next test.
        set_ui_routes_context({});
        // Environment variables belong to the whole process, so an administrators' list set by one
        // test would otherwise still be there for the next.
        unsetenv("ADMIN_EMAILS");
        ControlRoutesTest::TearDown();
    }
    // The app with recorded usage rows, the fake backend as the hosted client.
    void start(bool hosted) {
        make_stores(hosted);
        UiRoutesContext ctx;
        ctx.track_usage = [this](const UsageEvent& e) { usage.push_back(e); };
        // The client is made anew on each call, so the fake's URL is read when a route needs it
        // and not when start() runs.
        ctx.client = [this]() -> std::shared_ptr<const SupabaseClient> {
            return std::make_shared<SupabaseClient>(fake.url(), fake.service_key());
        };
        ctx.access_token = [] { return std::string(); };
        ctx.miniapp_enabled = [] { return false; };
        ctx.now = [] { return NOW; };
        set_ui_routes_context(ctx);
        build();
    }
    // A fixed clock, 16 December 2026 at 14:00, keeps the expected counts the same whatever day
    // the tests run. Counting back from it, 7 days reach 9 December and 30 days reach 16 November;
    // the seeded rows are dated around these limits.
    static inline const system_clock::time_point NOW = sys_days{2026y / 12 / 16} + hours(14);

    orbelo::test::FakeSupabase fake;
    // Filled by the track_usage hook in the order the routes report events, so tests can check
    // both how many there were and which came first.
    std::vector<UsageEvent> usage;
};

TEST_F(UiRoutesTest, EveryPageRendersItsTemplate) {
    start(false);
    struct Case {
        const char* path;
        const char* shows;  // a mark of the page's own template
    };
    // Several addresses share a mark on purpose: /v3 is the agents page, and lesson 08 is lesson
    // 8, so a leading zero is accepted. The data-v2 attribute tells the /v2 pages from their /v3
    // namesakes.
    const Case pages[] = {
        {"/v3", "id=\"agents-body\""},
        {"/v3/agents", "id=\"agents-body\""},
        {"/v3/hotkeys", "id=\"pool-body\""},
        {"/v3/memory", "data-page=\"memory\""},
        {"/v3/connections", "data-page=\"connections\""},
        {"/v3/settings", "id=\"vocab-words\""},
        {"/v3/help", "id=\"health-list\""},
        {"/v3/history", "id=\"history-list\""},
        {"/v3/telecommande", "data-page=\"telecommande\""},
        {"/v3/academy", "id=\"lesson-list\""},
        {"/v3/lesson/1", "data-key=\"transcription\""},
        {"/v3/lesson/4", "data-key=\"redacteur\""},
        {"/v3/lesson/8", "data-key=\"router_global\""},
        {"/v3/lesson/08", "data-key=\"router_global\""},
        {"/v2", "data-page=\"agents\" data-v2"},
        {"/v2/agents", "data-page=\"agents\" data-v2"},
        {"/v2/hotkeys", "data-page=\"hotkeys\" data-v2"},
        {"/v2/memory", "data-page=\"memory\" data-v2"},
        {"/v2/connections", "data-page=\"connections\" data-v2"},
        {"/v2/settings", "data-page=\"settings\" data-v2"},
        {"/v2/help", "data-page=\"help\" data-v2"},
    };
    for (const auto& c : pages) {
        auto r = call("GET", c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_NE(r.body.find(c.shows), std::string::npos) << c.path;
        EXPECT_NE(r.body.find(token), std::string::npos) << c.path << ": the page globals";
    }
    // Only the help page of a hosted program offers the statistics.
    EXPECT_EQ(call("GET", "/v3/help").body.find("btn-stats"), std::string::npos);

    // Lessons run from 1 to 8. Besides the numbers just outside, this covers signs, trailing
    // letters, a missing number and one too large for a 32-bit integer; each must give a plain 404
    // and not be cut down to a valid lesson.
    for (const char* path : {"/v3/lesson/0", "/v3/lesson/9", "/v3/lesson/-1", "/v3/lesson/+3", "/v3/lesson/3x",
                             "/v3/lesson/", "/v3/lesson/99999999999"})
        EXPECT_EQ(call("GET", path).status, 404) << path;
    const std::pair<const char*, const char*> redirects[] = {{"/v3/onboarding", "/v3/academy"},
                                                             {"/profiles", "/v3/agents"}};
    for (const auto& [from, to] : redirects) {
        auto r = call("GET", from);
        EXPECT_EQ(r.status, 302) << from;
        EXPECT_EQ(r.header("Location"), to) << from;
    }
}

// Each file's text names its folder, so the body shows which copy was served. help.html exists in
// the application's folder and in the v2 one, memory.html in the v2 and v3 ones.
TEST_F(UiRoutesTest, ApplicationTemplatesComeBeforeTheGroupsFolders) {
    start(false);
    fs::path root = dir / "web";
    for (const char* sub : {"templates", "templates_v2", "templates_v3/v3"}) fs::create_directories(root / sub);
    ASSERT_TRUE(write_file_atomic(root / "templates" / "help.html", "own help"));
    ASSERT_TRUE(write_file_atomic(root / "templates_v2" / "help.html", "v2 help"));
    ASSERT_TRUE(write_file_atomic(root / "templates_v2" / "memory.html", "v2 memory"));
    ASSERT_TRUE(write_file_atomic(root / "templates_v3" / "v3" / "memory.html", "v3 memory"));
    // This app replaces the one start() built and reads its templates from the temporary folder,
    // while the context installed by start() stays in force.
    ServerConfig config;
    config.data_dir = dir.path();
    config.web_root = root;
    config.local_token = token;
    config.backend_configured = [] { return false; };
    app = create_app(config);
    EXPECT_EQ(call("GET", "/v2/help").body, "own help");
    // The application's folder has no memory.html, so the search goes on to the v2 folder; the v3
    // copy must not be taken for a /v2 page.
    EXPECT_EQ(call("GET", "/v2/memory").body, "v2 memory");
    // A missing template is the server's internal error.
    auto missing = call("GET", "/v2/settings");
    EXPECT_EQ(missing.status, 500);
}

TEST_F(UiRoutesTest, LessonsCompleteOnceWithOneUsageRow) {
    start(true);
    auto first = call("POST", "/api/academy/complete/3");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(json_of(first), (Json{{"ok", true}, {"changed", true}}));
    // Repeating a completion is still a success; "changed" tells the caller that nothing new was
    // stored, and no second usage row is written.
    EXPECT_EQ(json_of(call("POST", "/api/academy/complete/3")), (Json{{"ok", true}, {"changed", false}}));
    // An assertion and not an expectation, because the lines below index into the vector.
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].metric_type, "academy_lesson_completed");
    EXPECT_EQ(usage[0].value, 3);

    // Out of range, signed, not a number, or a decimal. The API answers 400 with an error code
    // where the lesson page answers 404, and none of these may add to the progress or the usage
    // rows checked below.
    for (const char* bad : {"0", "9", "-1", "x", "3.0"}) {
        auto r = call("POST", std::string("/api/academy/complete/") + bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(json_of(r), (Json{{"ok", false}, {"error", "invalid_lesson"}})) << bad;
    }

    // The onboarding marks lesson 1; completing it afterwards changes nothing.
    EXPECT_EQ(json_of(call("POST", "/api/onboarding/complete")), (Json{{"ok", true}, {"changed", true}}));
    EXPECT_EQ(json_of(call("POST", "/api/onboarding/complete")), (Json{{"ok", true}, {"changed", false}}));
    EXPECT_EQ(json_of(call("POST", "/api/academy/complete/1"))["changed"], false);
    // One row for lesson 3 and one for lesson 1 through the onboarding; the repeats and the
    // refused numbers added none.
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[1].value, 1);

    auto progress = json_of(call("GET", "/api/academy/progress"));
    // Lessons 3 and 1. The map lists the unfinished lessons too, as false, under string keys
    // because JSON objects have no numeric ones.
    EXPECT_EQ(progress["completed"], 2);
    EXPECT_EQ(progress["total"], 8);
    EXPECT_EQ(progress["progress"].size(), 8u);
    EXPECT_EQ(progress["progress"]["1"], true);
    EXPECT_EQ(progress["progress"]["3"], true);
    EXPECT_EQ(progress["progress"]["8"], false);
    // Kept in settings.yaml.
    SettingsManager again(dir / "settings.yaml", dir / "no-defaults");
    // A second manager reads the file afresh, so this proves the progress reached the disk and not
    // just the app's memory.
    EXPECT_EQ(again.get_academy_progress()[3], true);
    // The lesson page says it is done.
    EXPECT_NE(call("GET", "/v3/lesson/3").body.find("✅ Leçon terminée"), std::string::npos);

    // Usage rows that fail never reach the route.
    UiRoutesContext failing;
    failing.track_usage = [](const UsageEvent&) { throw std::runtime_error("réseau"); };
    // The app is not built again, so the throwing hook comes into play through the routes looking
    // up the context at request time. Lesson 5 is still open, which makes the completion a real
    // change that reports usage.
    set_ui_routes_context(failing);
    EXPECT_EQ(json_of(call("POST", "/api/academy/complete/5")), (Json{{"ok", true}, {"changed", true}}));
}

// Calls academy_hotkeys directly on lists made by hand, then checks once through the route that
// the result comes from the stored agents.
TEST_F(UiRoutesTest, LessonHotkeysFollowTheCandidatesInOrder) {
    auto agent = [](std::string id, std::string name, std::string library_id = {}, std::string hotkey = {}) {
        Agent a;
        a.id = std::move(id);
        a.name = std::move(name);
        a.library_id = std::move(library_id);
        a.hotkey = std::move(hotkey);
        return a;
    };
    // The order matters: the agent named "Assistant" has no hotkey and stands before the one
    // linked to assistant_router, which has one.
    std::vector<Agent> list = {agent("mon-redacteur", "Rédacteur", "ghostwriter", "ctrl+alt+r"),
                               agent("assistant-2", "Assistant", "other"),
                               agent("assistant-1", "Routeur", "assistant_router", "ctrl+alt+a"),
                               agent("transcription", "Dictée", "", "ctrl+alt+d")};
    list[1].output_mode = "";
    Json keys = academy_hotkeys(list);
    EXPECT_EQ(
        keys["redacteur"],
        (Json{{"id", "mon-redacteur"}, {"hotkey", "ctrl+alt+r"}, {"name", "Rédacteur"}, {"output_mode", "capsule"}}));
    // The name "Assistant" comes before the library id.
    EXPECT_EQ(keys["assistant"]["id"], "assistant-2");
    // The chosen agent is kept even without a hotkey; the lookup does not move on to the next
    // candidate to find one.
    EXPECT_EQ(keys["assistant"]["hotkey"], "");
    EXPECT_EQ(keys["transcription"]["hotkey"], "ctrl+alt+d");
    // A lesson key with no matching agent is left out altogether, not set to null.
    EXPECT_FALSE(keys.contains("correction"));
    // An agent whose own id is the first candidate wins over a library link.
    list.push_back(agent("ghostwriter", "Plume"));
    // The new agent is last in the list and still wins, so the order of the candidates decides
    // before the order of the agents.
    EXPECT_EQ(academy_hotkeys(list)["redacteur"]["id"], "ghostwriter");
    EXPECT_EQ(academy_hotkeys({}), Json::object());

    // Written before start(), so that the agent is already on disk when the stores are made.
    ASSERT_TRUE(write_file_atomic(dir / "agents.yaml",
                                  "agents:\n  - id: correction-quick\n    name: Correction\n    hotkey: ctrl+alt+c\n"));
    start(false);
    auto r = json_of(call("GET", "/api/academy/hotkeys"));
    EXPECT_EQ(r["hotkeys"]["correction"]["hotkey"], "ctrl+alt+c");
}

// Rows as the hosted backend keeps them: more than one capped read holds.
void seed_backend(orbelo::test::FakeSupabase& fake) {
    using J = orbelo::test::SupabaseJson;
    J profiles = J::array();
    // 1,203 profiles, of which the last 153 (1050 to 1202) were created on 12 December, inside the
    // 7 days before NOW.
    for (int i = 0; i < 1203; ++i)
        profiles.push_back({{"id", "u" + std::to_string(i)},
                            {"created_at", i < 1050 ? "2026-01-05T09:00:00+00:00" : "2026-12-12T09:00:00+00:00"}});
    fake.set_rows("profiles", profiles);
    J metrics = J::array();
    int id = 0;
    // Appends one usage row with the next id, so ids follow the order of the calls.
    auto add = [&](const std::string& user, const J& type, double value, const std::string& at) {
        J row = {{"id", ++id}, {"user_id", user}, {"value", value}, {"recorded_at", at}};
        // A null type leaves the column out of the row; the statistics are expected to count such
        // rows as "unknown".
        if (!type.is_null()) row["metric_type"] = type;
        metrics.push_back(row);
    };
    // Old rows first: a read of the first 1,000 rows sees none of the last 30 days.
    for (int i = 0; i < 1100; ++i) add("u" + std::to_string(i % 7), "agent_execution", 1, "2026-03-01T10:00:00+00:00");
    // 450 rows of 2 make 900 minutes. Users u0 to u299 give the 300 active users; 200 rows fall on
    // 1 December and 250 on 15 December.
    for (int i = 0; i < 450; ++i)
        add("u" + std::to_string(i % 300), "stt_minutes", 2,
            i < 200 ? "2026-12-01T08:00:00+00:00" : "2026-12-15T08:00:00+00:00");
    // 40 rows of 50,000 make 2,000,000 tokens, from users already counted above. The fractional
    // seconds check that such a timestamp still lands on its day.
    for (int i = 0; i < 40; ++i)
        add("u" + std::to_string(i % 5), "llm_tokens", 50000, "2026-12-15T09:30:00.123456+00:00");
    for (int i = 0; i < 3; ++i) add("u1", nullptr, 1, "2026-12-15T10:00:00+00:00");
    // a_type and b_type tie with the three rows without a type, to test how the top five settles
    // equal counts.
    for (int i = 0; i < 3; ++i) add("u1", "a_type", 1, "2026-12-16T10:00:00+00:00");
    for (int i = 0; i < 3; ++i) add("u1", "b_type", 1, "2026-12-16T10:00:00+00:00");
    add("u2", "c_type", 1, "2026-12-16T10:00:00+00:00");
    fake.set_rows("usage_metrics", metrics);
}

TEST_F(UiRoutesTest, StatisticsCountEveryRowOnTheServer) {
    seed_backend(fake);
    fake.start();
    SupabaseClient client(fake.url(), fake.service_key());
    auto stats = monitoring_stats(client, "", NOW, MonitoringRates{});
    // The result holds either the statistics or an error, so it must be checked before it is
    // dereferenced.
    ASSERT_TRUE(stats) << stats.error().detail;
    const Json& s = *stats;
    EXPECT_EQ(s["configured"], true);
    EXPECT_EQ(s["users"], (Json{{"total", 1203}, {"active_30d", 300}, {"new_7d", 153}}));
    // Counted over all rows, since the March ones lead. Of the three types with 3 rows, those seen
    // first stay: "unknown" comes before a_type, which alphabetical order would reverse, and
    // b_type falls outside the five.
    EXPECT_EQ(s["top_features"], (Json::array({{{"feature", "agent_execution"}, {"count", 1100}},
                                               {{"feature", "stt_minutes"}, {"count", 450}},
                                               {{"feature", "llm_tokens"}, {"count", 40}},
                                               {{"feature", "unknown"}, {"count", 3}},
                                               {{"feature", "a_type"}, {"count", 3}}})));
    // Unlike the top features, this keeps to the recent window: March is absent, and days without
    // rows are not filled in. 15 December is 250 + 40 + 3 = 293, 16 December 3 + 3 + 1 = 7.
    EXPECT_EQ(s["daily_volume"], (Json::array({{{"date", "2026-12-01"}, {"count", 200}},
                                               {{"date", "2026-12-15"}, {"count", 293}},
                                               {{"date", "2026-12-16"}, {"count", 7}}})));
    // 900 minutes at 0.003 and 2,000,000 tokens at 0.75 per million.
    EXPECT_DOUBLE_EQ(s["business"]["total_cost_usd"].get<double>(), 4.2);
    // No view in this backend: each is an empty list.
    ASSERT_EQ(s["analytics"].size(), 6u);
    for (const auto& [k, v] : s["analytics"].items()) EXPECT_EQ(v, Json::array()) << k;
    // Counted on the server: no read asked for the profiles themselves.
    for (const auto& r : fake.requests()) {
        if (r.path != "/rest/v1/profiles") continue;
        // This header asks the backend for the exact total beside the answer, so the figure does
        // not depend on how many rows one read may return.
        EXPECT_EQ(r.header("Prefer"), "count=exact");
    }

    // A cost view with rows wins; a view read whole past the cap.
    using J = orbelo::test::SupabaseJson;
    // The rows are summed: 1.23456, nothing for the row without the column, and 0.5 from a numeric
    // string give 1.73456, rounded to 1.7346. This replaces the 4.2 worked out from usage.
    fake.set_rows(
        "v_business_stats",
        J::array({{{"total_api_cost_usd_30d", 1.23456}}, {{"other", 1}}, {{"total_api_cost_usd_30d", "0.5"}}}));
    J daily = J::array();
    for (int i = 0; i < 1500; ++i) daily.push_back({{"day", i}});
    fake.set_rows("v_daily_stats", daily);
    stats = monitoring_stats(client, "", NOW, MonitoringRates{});
    ASSERT_TRUE(stats);
    EXPECT_DOUBLE_EQ((*stats)["business"]["total_cost_usd"].get<double>(), 1.7346);
    EXPECT_EQ((*stats)["analytics"]["daily_stats"].size(), 1500u);

    // Without any usage row.
    fake.set_rows("usage_metrics", J::array());
    // The cost view is emptied as well; otherwise its sum would still win and hide the result for
    // no usage.
    fake.set_rows("v_business_stats", J::array());
    stats = monitoring_stats(client, "", NOW, MonitoringRates{0.01, 1});
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["users"]["active_30d"], 0);
    EXPECT_EQ((*stats)["top_features"], Json::array());
    EXPECT_EQ((*stats)["daily_volume"], Json::array());
    EXPECT_EQ((*stats)["business"]["total_cost_usd"], 0);
}

TEST_F(UiRoutesTest, StatisticsRouteAnswersAdministratorsOnly) {
    // First without a hosted backend: the route says so before any question of administrators
    // arises.
    start(false);
    EXPECT_EQ(json_of(call("GET", "/api/monitoring/stats")), (Json{{"configured", false}}));

    seed_backend(fake);
    fake.start();
    start(true);
    // The button appears before this test names any administrator, so it grants nothing; the route
    // makes its own check.
    EXPECT_NE(call("GET", "/v3/help").body.find("btn-stats"), std::string::npos);
    // ana@example.com is signed in.
    for (const char* list : {"", "bob@example.com", "bob@example.com, ana@example.com"}) {
        // The final 1 overwrites the value of the previous round. The app is not rebuilt, so the
        // list has to be read at request time.
        setenv("ADMIN_EMAILS", list, 1);
        auto r = call("GET", "/api/monitoring/stats");
        EXPECT_EQ(r.status, 403) << list;
        EXPECT_EQ(json_of(r), (Json{{"error", "Admin access required"}})) << list;
    }
    // The entries of the last refused list in the other order: the signed-in user now comes first,
    // with no space before the entry.
    setenv("ADMIN_EMAILS", "ana@example.com, bob@example.com", 1);
    auto ok = call("GET", "/api/monitoring/stats");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(json_of(ok)["users"]["total"], 1203);
    EXPECT_EQ(json_of(ok)["sentry_dsn_configured"], false);

    // The caller is still an administrator here, so the request gets past that check and fails on
    // the backend. The answer carries a general message and not the cause.
    fake.stop();
    auto down = call("GET", "/api/monitoring/stats");
    EXPECT_EQ(down.status, 500);
    EXPECT_EQ(json_of(down), (Json{{"configured", true}, {"error", "Monitoring error"}}));
}

TEST_F(UiRoutesTest, UpdatesBadgeAndRetiredProfiles) {
    start(false);
    // The total is compared with the sum of the three parts and not with a fixed number, so the
    // test does not depend on how many agents the scan finds.
    auto sum = [](const Json& b) {
        return b["agents"]["count"].get<int>() + b["mcps"]["count"].get<int>() + b["projects"]["count"].get<int>();
    };
    auto badge = json_of(call("GET", "/api/updates-summary"));
    EXPECT_EQ(badge["total"], sum(badge));
    EXPECT_EQ(badge["projects"], (Json{{"count", 0}, {"items", Json::array()}})) << "the mini-app feature is off";
    // Kept as the scan's own part, to which the installed entries are expected to be appended.
    const Json before = badge["agents"]["items"];

    // Entries the start-up installed from the library count as new, after the scan's; a failing
    // source is empty and the others stand.
    ASSERT_TRUE(write_file_atomic(agents->review_path(),
                                  R"({"auto_installed": [{"name": "Traducteur"}, {"library_id": "resume"}, {}]})"));
    UiRoutesContext failing;
    // The return type must be written out: with nothing but a throw in the body, it would be
    // deduced as void.
    failing.catalog = []() -> ConnectorCatalog& { throw std::runtime_error("catalogue"); };
    // The new context replaces the old one whole, so this hook has to be given again.
    failing.miniapp_enabled = [] { return false; };
    set_ui_routes_context(failing);
    badge = json_of(call("GET", "/api/updates-summary"));
    Json expected = before;
    // One name for each entry of the review file: its name, else its library_id, else "?" for the
    // empty one.
    for (const char* name : {"Traducteur", "resume", "?"}) expected.push_back({{"name", name}, {"kind", "new"}});
    EXPECT_EQ(badge["agents"]["items"], expected);
    EXPECT_EQ(badge["mcps"], (Json{{"count", 0}, {"items", Json::array()}}));
    EXPECT_EQ(badge["total"], sum(badge));

    // The old list still answers, with an empty object, while the calls below that change, read or
    // activate a profile get 410. No profile p1 was ever created, so the answer does not depend on
    // the id.
    EXPECT_EQ(json_of(call("GET", "/api/profiles")), Json::object());
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"POST", "/api/profiles"},
                                                          {"GET", "/api/profiles/p1"},
                                                          {"POST", "/api/profiles/p1/activate"},
                                                          {"PUT", "/api/profiles/p1"},
                                                          {"DELETE", "/api/profiles/anything"}}) {
        auto r = call(method, path, "{}");
        EXPECT_EQ(r.status, 410) << method << " " << path;
        EXPECT_EQ(json_of(r), (Json{{"error", "Profiles deprecated. Use /api/agents"}})) << path;
    }
}

}  // namespace
}  // namespace orbelo::api
