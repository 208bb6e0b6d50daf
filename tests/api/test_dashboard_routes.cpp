// The dashboard and system route groups through the whole app over private stores, with
// the application's operations and the updater's installer recorded.
#include <httplib.h>

#include <thread>

#include "api/blueprints/dashboard.hpp"
#include "control_fixture.hpp"

namespace orbelo::api::test {
namespace {

using DashboardRoutesTest = ControlRoutesTest;

TEST_F(DashboardRoutesTest, StatusReportsStateAndStartsOneBackgroundCheck) {
    // A release host that holds every manifest request until released.
    httplib::Server host;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> hits{0};
    host.Get("/release-info.json", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        res.set_content(R"({"stable": {"version": "v9.0.0", "changelog": ["Nouveau"]}})", "application/json");
    });
    int port = host.bind_to_any_port("127.0.0.1");
    std::thread serve([&] { host.listen_after_bind(); });
    make_stores();
    dir.write("VERSION", "1.2.0\n");
    updater_options.base_url = "http://127.0.0.1:" + std::to_string(port);
    build();

    Json first = json_of(call("GET", "/api/status"));
    EXPECT_EQ(first["last_action"], nullptr);
    EXPECT_EQ(first["update_available"], false);
    EXPECT_EQ(first["update_version"], nullptr);
    EXPECT_EQ(first["version"], "1.2.0");
    EXPECT_EQ(first["mcps"], (Json{{"active", 1}, {"total", 3}}));
    std::vector<std::thread> many;
    for (int i = 0; i < 8; ++i) many.emplace_back([&] { call("GET", "/api/status"); });
    for (auto& t : many) t.join();
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    for (int i = 0; i < 400 && updater->background_check_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(updater->background_check_running());
    EXPECT_EQ(hits.load(), 1);
    Json after = json_of(call("GET", "/api/status"));
    EXPECT_EQ(after["update_available"], true);
    EXPECT_EQ(after["update_version"], "9.0.0");
    EXPECT_EQ(hits.load(), 1) << "a fresh cache starts no check";
    // A fresh cache answers the check route without the network; force asks again.
    EXPECT_EQ(json_of(call("GET", "/api/update/check"))["latest_version"], "9.0.0");
    EXPECT_EQ(hits.load(), 1);
    EXPECT_EQ(json_of(call("GET", "/api/update/check?force=1"))["update_available"], true);
    EXPECT_EQ(hits.load(), 2);
    EXPECT_EQ(updater->load_cache()["last_check_version"], "9.0.0");
    host.stop();
    serve.join();
}

TEST_F(DashboardRoutesTest, LogsHistoryStatsAndShortcuts) {
    make_stores();
    build();
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(history->add(HistoryEntry::create(i % 2 ? "transcription" : "ghost", "in", "sortie " + std::to_string(i))));
    ASSERT_TRUE(agents->create_agent("Transcription", {{"agent_id", "transcription"}, {"hotkey", "ctrl+shift+a"}}));
    Json list = json_of(call("GET", "/api/history"));
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list[0]["output_text"], "sortie 24");
    EXPECT_EQ(list[19]["output_text"], "sortie 5");
    std::string id = list[0]["id"];
    EXPECT_EQ(call("DELETE", "/api/history/" + id).status, 200);
    EXPECT_EQ(json_of(call("DELETE", "/api/history/" + id))["error"], "Entrée non trouvée");

    Json stats = json_of(call("GET", "/api/stats"));
    EXPECT_EQ(stats["total_actions"], 19);
    EXPECT_TRUE(stats["periods"].contains("last_30_days"));

    Json shortcuts = json_of(call("GET", "/api/shortcuts"));
    EXPECT_EQ(shortcuts["utilities"][0]["name"], "Répéter dernière action");
    ASSERT_EQ(shortcuts["agents"].size(), 1u);
    EXPECT_EQ(shortcuts["agents"][0]["icon"], "🎤");
    EXPECT_EQ(shortcuts["agents"][0]["use_count"], 10);
    // The utility keys are the bound ones: an empty repeat key, a history key bound only in
    // paste mode; double Escape relaunches.
    settings->update_system_hotkey("repeat", std::string("ctrl+alt+r"), std::nullopt);
    shortcuts = json_of(call("GET", "/api/shortcuts"));
    EXPECT_EQ(shortcuts["utilities"][0]["hotkey"], "ctrl+alt+r");
    EXPECT_EQ(shortcuts["utilities"][0]["label"], "Ctrl+Alt+R");
    EXPECT_EQ(shortcuts["utilities"][0]["enabled"], true);
    const auto keys = settings->system_hotkeys();
    EXPECT_EQ(shortcuts["utilities"][1]["hotkey"], keys.history);
    EXPECT_EQ(shortcuts["utilities"][1]["enabled"], keys.history_output_mode == "paste" && !keys.history.empty());
    settings->update_system_hotkey("history", std::string("ctrl+alt+h"), std::string("paste"));
    shortcuts = json_of(call("GET", "/api/shortcuts"));
    EXPECT_EQ(shortcuts["utilities"][1]["enabled"], true);
    EXPECT_EQ(shortcuts["system"][0]["label"], "Échap");
    EXPECT_EQ(shortcuts["system"][1]["name"], "Relancer l'app");

    EXPECT_LE(json_of(call("GET", "/api/logs?limit=900")).size(), 500u);
    EXPECT_LE(json_of(call("GET", "/api/logs")).size(), 200u);
    EXPECT_EQ(json_of(call("GET", "/api/logs?limit=0")), Json::array());
    for (const char* bad : {"abc", "1.5", "99999999999999", "-"}) {
        auto r = call("GET", std::string("/api/logs?limit=") + bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(json_of(r)["error"], "limit doit être un nombre entier") << bad;
    }
}

TEST_F(DashboardRoutesTest, PauseQuitRestartAndKillRunTheApplicationsOperations) {
    make_stores();
    build();
    EXPECT_EQ(json_of(call("POST", "/api/pause"))["paused"], true);
    EXPECT_EQ(json_of(call("POST", "/api/pause"))["paused"], false);
    EXPECT_EQ(json_of(call("POST", "/api/quit"))["message"], "Arrêt en cours...");
    EXPECT_EQ(json_of(call("POST", "/api/restart"))["message"], "Redémarrage en cours...");
    call("POST", "/api/kill");
    for (int i = 0; i < 400 && recorded().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto calls = recorded();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"kill", "quit", "restart"}));
    EXPECT_EQ(call("POST", "/api/quit", "", false).status, 403) << "a mutation without the header";
}

TEST_F(DashboardRoutesTest, DelegationPopupsAndHealth) {
    make_stores();
    build();
    EXPECT_EQ(json_of(call("GET", "/api/agent/delegation-status")), (Json{{"waiting", false}, {"question", ""}}));
    auto idle = send("POST", "/api/agent/resume", {{"text", "oui"}});
    EXPECT_EQ(idle.status, 400);
    EXPECT_EQ(json_of(idle)["error"], "Aucun agent en attente");
    session->set_delegation_question("Envoyer ?");
    session->start_waiting_for_human();
    EXPECT_EQ(json_of(call("GET", "/api/agent/delegation-status"))["question"], "Envoyer ?");
    EXPECT_EQ(send("POST", "/api/agent/resume", {{"text", "  oui "}}).status, 200);
    EXPECT_EQ(session->get_delegation_answer(), "oui");
    EXPECT_EQ(call("POST", "/api/agent/resume", "{\"text\": 3}").status, 400);

    session->push_popup({"p1", "Un", "<b>1</b>", "1"});
    session->push_popup({"p2", "Deux", "<b>2</b>", "2"});
    EXPECT_EQ(json_of(call("GET", "/api/ui/popup"))["id"], "p1");
    EXPECT_EQ(json_of(call("GET", "/api/ui/popup"))["id"], "p2");
    EXPECT_EQ(json_of(call("GET", "/api/ui/popup")), (Json{{"pending", false}}));

    input_devices = 0;
    build();
    Json health = json_of(call("GET", "/api/system-health", "", false));
    EXPECT_EQ(health["ok"], false);
    ASSERT_EQ(health["checks"].size(), 3u);
    EXPECT_EQ(health["checks"][1]["message"], "Aucun périphérique d'entrée détecté");
}

TEST_F(DashboardRoutesTest, ApplyUpdateRefusesWithoutUrlOrPackage) {
    make_stores();
    build();
    auto none = call("POST", "/api/update/apply");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(json_of(none)["message"], "URL de telechargement non disponible. Relancez la verification.");

    // A Linux build offered no package of its own refuses to install anything.
    updater->set_update_cache({{"update_available", true}, {"latest_version", "2.0.0"},
                               {"download_url", "https://example.invalid"}, {"package_available", false},
                               {"expected_sha256", nullptr}});
    build();
    EXPECT_EQ(json_of(call("POST", "/api/update/apply"))["message"], update::NO_PACKAGE_MESSAGE);
}

}  // namespace
}  // namespace orbelo::api::test
