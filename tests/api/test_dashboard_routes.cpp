// The dashboard and system route groups through the whole app over private stores, with
// the application's operations and the updater's installer recorded.
#include <httplib.h>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "api/blueprints/dashboard.hpp"
#include "base/process.hpp"
#include "control_fixture.hpp"
#include "support/prerequisite.hpp"
#include "support/serve_http.hpp"

namespace orbelo::api::test {
namespace {

using DashboardRoutesTest = ControlRoutesTest;

// The manifest request stays held while status is called nine times, then is let go. This shows
// that status answers without waiting for the host and that the calls share a single request.
TEST_F(DashboardRoutesTest, StatusReportsStateAndStartsOneBackgroundCheck) {
    // A release host that holds every manifest request until released.
    httplib::Server host;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Atomic because the handler counts on the server's threads while the test reads the count
    // from its own.
    std::atomic<int> hits{0};
    host.Get("/release-info.json", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        std::unique_lock lock(m);
        // The flag is tested under the lock, so a request arriving after the release passes
        // straight through. The 20 second bound lets the handler end even when the release does
        // not come.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        res.set_content(R"({"stable": {"version": "v9.0.0", "changelog": ["Nouveau"]}})", "application/json");
    });
    int port = host.bind_to_any_port("127.0.0.1");
    std::thread serve = orbelo::test::serve_in_background(host);
    make_stores();
    dir.write("VERSION", "1.2.0\n");
    // The port is known only after binding, so the address is filled in here, before build() sets
    // up the app that will use it.
    updater_options.base_url = "http://127.0.0.1:" + std::to_string(port);
    build();

    // The host is still holding the manifest, so this answer can only describe the state before
    // the check: no update and a null version.
    Json first = json_of(call("GET", "/api/status"));
    EXPECT_EQ(first["last_action"], nullptr);
    EXPECT_EQ(first["update_available"], false);
    EXPECT_EQ(first["update_version"], nullptr);
    EXPECT_EQ(first["version"], "1.2.0");
    EXPECT_EQ(first["mcps"], (Json{{"active", 1}, {"total", 3}}));
    std::vector<std::thread> many;
    // These eight calls overlap the held check. Their responses are ignored; what counts is that
    // hits is still 1 once the check has ended.
    for (int i = 0; i < 8; ++i) many.emplace_back([&] { call("GET", "/api/status"); });
    for (auto& t : many) t.join();
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The cache is filled by the background check, so the count and the update fields are read
    // only after it has stopped running.
    EXPECT_TRUE(orbelo::test::wait_until([&] { return !updater->background_check_running(); }));
    EXPECT_EQ(hits.load(), 1);
    const Response raw = call("GET", "/api/status");
    // The body is parsed and written out again, so the comparison below fails on any difference in
    // spacing, escaping or key order, even if the values agree.
    Json after = json_of(raw);
    // Written as text: byte for byte what the serialiser writes for the same object.
    EXPECT_EQ(raw.body, dump_json(after, -1) + "\n");
    EXPECT_EQ(raw.header("Content-Type"), "application/json");
    EXPECT_EQ(after["update_available"], true);
    EXPECT_EQ(after["update_version"], "9.0.0");
    EXPECT_EQ(hits.load(), 1) << "a fresh cache starts no check";
    // A fresh cache answers the check route without the network; force asks again.
    EXPECT_EQ(json_of(call("GET", "/api/update/check"))["latest_version"], "9.0.0");
    EXPECT_EQ(hits.load(), 1);
    // The release flag is still set, so this forced request gets its manifest at once and brings
    // the count from 1 to 2.
    EXPECT_EQ(json_of(call("GET", "/api/update/check?force=1"))["update_available"], true);
    EXPECT_EQ(hits.load(), 2);
    EXPECT_EQ(updater->load_cache()["last_check_version"], "9.0.0");
    // The handler holds references to m, cv, release and hits, so the server has to be stopped and
    // its thread joined before they go out of scope. Returning earlier would also destroy a
    // joinable std::thread, which terminates the process.
    host.stop();
    serve.join();
}

TEST_F(DashboardRoutesTest, StatusTextsAreWrittenAsTheSerialiserWritesThem) {
    make_stores();
    // The samples cover a quote, a backslash, a letter outside ASCII, a tab, DEL and a control
    // character. In the last one the hex escape ends at the x, which is no hex digit, leaving two
    // characters.
    const std::string versions[] = {"1.2.0", "2.0 \"beta\"", "C:\\v1", "1.0-é", "a\tb", "v\x7f", "\x01x"};
    for (const auto& version : versions) {
        SCOPED_TRACE(version);
        dir.write("VERSION", version + "\n");
        // Dropping the updater before build() keeps the previous round's one, with its version,
        // from serving this round.
        drop_updater();
        build();
        const Response raw = call("GET", "/api/status");
        const Json status = json_of(raw);
        // The first check shows that the text survives escaping and that the file's final newline
        // is not part of the version; the second fixes the exact escapes used.
        EXPECT_EQ(status["version"], version);
        EXPECT_EQ(raw.body, dump_json(status, -1) + "\n");
    }
}

TEST_F(DashboardRoutesTest, LogsHistoryStatsAndShortcuts) {
    make_stores();
    build();
    // Odd numbers are stored as transcription and even ones as ghost. The counts further down rest
    // on the newest twenty entries, 5 to 24.
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(
            history->add(HistoryEntry::create(i % 2 ? "transcription" : "ghost", "in", "sortie " + std::to_string(i))));
    // The agent is created after the entries and still names them below, so the name is looked up
    // when the history is read and not stored with the entry.
    ASSERT_TRUE(agents->create_agent("Transcription", {{"agent_id", "transcription"}, {"hotkey", "ctrl+shift+a"}}));
    Json list = json_of(call("GET", "/api/history"));
    ASSERT_EQ(list.size(), 20u);
    // Newest first: index 0 holds entry 24 and index 19 holds entry 5.
    EXPECT_EQ(list[0]["output_text"], "sortie 24");
    EXPECT_EQ(list[19]["output_text"], "sortie 5");
    // Each entry names the agent that ran when it still exists: an agent's run is kept under
    // its id, here also a built-in mode's name.
    EXPECT_FALSE(list[0].contains("agent_name")) << list[0].dump();
    // Index 1 is entry 23, an odd one, so it ran as transcription and matches the agent's id.
    // Entry 24 ran as ghost, for which no agent was created.
    EXPECT_EQ(list[1]["mode"], "transcription");
    EXPECT_EQ(list[1]["agent_name"], "Transcription");
    std::string id = list[0]["id"];
    EXPECT_EQ(call("DELETE", "/api/history/" + id).status, 200);
    // Deleting the same id again finds nothing and gives an error, so a repeated delete is not
    // reported as a success.
    EXPECT_EQ(json_of(call("DELETE", "/api/history/" + id))["error"], "Entrée non trouvée");

    Json stats = json_of(call("GET", "/api/stats"));
    // Twenty entries were kept and one has just been deleted.
    EXPECT_EQ(stats["total_actions"], 19);
    EXPECT_TRUE(stats["periods"].contains("last_30_days"));

    Json shortcuts = json_of(call("GET", "/api/shortcuts"));
    EXPECT_EQ(shortcuts["utilities"][0]["name"], "Répéter dernière action");
    ASSERT_EQ(shortcuts["agents"].size(), 1u);
    EXPECT_EQ(shortcuts["agents"][0]["icon"], "🎤");
    // The odd entries from 5 to 23 make ten. The deleted entry 24 was a ghost run, so it does not
    // lower this count.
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
    // The expected value is worked out from the current settings, so this line holds whatever the
    // default history key and output mode are.
    EXPECT_EQ(shortcuts["utilities"][1]["enabled"], keys.history_output_mode == "paste" && !keys.history.empty());
    settings->update_system_hotkey("history", std::string("ctrl+alt+h"), std::string("paste"));
    shortcuts = json_of(call("GET", "/api/shortcuts"));
    EXPECT_EQ(shortcuts["utilities"][1]["enabled"], true);
    EXPECT_EQ(shortcuts["system"][0]["label"], "Échap");
    EXPECT_EQ(shortcuts["system"][1]["name"], "Relancer l'app");

    // Only upper bounds are checked, because the number of log lines present depends on what has
    // run: a limit of 900 is cut to 500, and no limit means at most 200.
    EXPECT_LE(json_of(call("GET", "/api/logs?limit=900")).size(), 500u);
    EXPECT_LE(json_of(call("GET", "/api/logs")).size(), 200u);
    // Zero is a valid limit that yields an empty list; it does not fall back to the default.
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
    // The same route pauses and resumes: the first call reports true, the next one false.
    EXPECT_EQ(json_of(call("POST", "/api/pause"))["paused"], true);
    EXPECT_EQ(json_of(call("POST", "/api/pause"))["paused"], false);
    EXPECT_EQ(json_of(call("POST", "/api/quit"))["message"], "Arrêt en cours...");
    EXPECT_EQ(json_of(call("POST", "/api/restart"))["message"], "Redémarrage en cours...");
    call("POST", "/api/kill");
    // Waits for the three records, as an operation may be recorded after its response has
    // returned. The result is not checked here because the comparison below fails if a record is
    // absent.
    orbelo::test::wait_until([&] { return recorded().size() >= 3; });
    auto calls = recorded();
    // Sorting makes the comparison independent of the order in which the operations were recorded.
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
    // The answer is sent with spaces around it and is stored trimmed, as the next line shows.
    EXPECT_EQ(send("POST", "/api/agent/resume", {{"text", "  oui "}}).status, 200);
    EXPECT_EQ(session->get_delegation_answer(), "oui");
    // A 400 alone could also mean that no agent is waiting, since the answer above ended the wait.
    // ResumeRefusesABadBodyWhateverTheAgentsState checks the body to tell the two apart.
    EXPECT_EQ(call("POST", "/api/agent/resume", "{\"text\": 3}").status, 400);

    session->push_popup({"p1", "Un", "<b>1</b>", "1"});
    session->push_popup({"p2", "Deux", "<b>2</b>", "2"});
    // Reading a popup removes it: they come out in the order pushed, and the third read finds the
    // queue empty.
    EXPECT_EQ(json_of(call("GET", "/api/ui/popup"))["id"], "p1");
    EXPECT_EQ(json_of(call("GET", "/api/ui/popup"))["id"], "p2");
    EXPECT_EQ(json_of(call("GET", "/api/ui/popup")), (Json{{"pending", false}}));

    input_devices = 0;
    build();
    // The last argument leaves out the header that mutations need, so this also shows that the
    // health route answers without it.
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
    updater->set_update_cache({{"update_available", true},
                               {"latest_version", "2.0.0"},
                               {"download_url", "https://example.invalid"},
                               {"package_available", false},
                               {"expected_sha256", nullptr}});
    // A second apply to the same app could be answered by the route's own limit, seen as a 429
    // further down, so the app is built again first. The cache set above must outlast the rebuild
    // for the package refusal to be reached.
    build();
    EXPECT_EQ(json_of(call("POST", "/api/update/apply"))["message"], update::NO_PACKAGE_MESSAGE);
}

// Runs git in `cwd`; false when it fails.
bool git(const fs::path& cwd, std::vector<std::string> args) {
    ProcessOptions o;
    // Identity and default branch are passed on the command line, so commits work on a machine
    // with no git configuration. The -c options must precede the subcommand, which is why args is
    // appended after them.
    o.argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "init.defaultBranch=main"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd;
    auto r = run_process(std::move(o), {}, std::chrono::seconds(30));
    return r && r->exit_code == 0;
}

TEST_F(DashboardRoutesTest, ApplyRunsOnItsOwnThreadAndASecondOneWhileItRunsIs409) {
    ORBELO_REQUIRE_PREREQUISITE(find_program("git").has_value(), "git");
    const std::string running = "Mise a jour deja en cours";
    // Until the status route's update progress satisfies `done` (false after a generous bound).
    auto wait_for_apply = [this](Json& last, const std::function<bool(const Json&)>& done) {
        return orbelo::test::wait_until(
            [&] {
                // The latest progress is kept in the caller's variable, so a failed wait can print
                // what the route last reported.
                last = json_of(call("GET", "/api/status"))["update_apply"];
                return done(last);
            },
            std::chrono::seconds(30));
    };
    {
        SCOPED_TRACE("from the sources: pull and build on their own thread");
        make_stores();
        const fs::path origin = dir.path() / "origin.git", work = dir.path() / "work";
        ASSERT_TRUE(git(dir.path(), {"init", "-q", "-b", "main", work.string()}));
        // The empty commit gives main something to point at; the bare clone made next then has a
        // branch for work to fetch and pull from.
        ASSERT_TRUE(git(work, {"commit", "-q", "--allow-empty", "-m", "init"}));
        ASSERT_TRUE(git(dir.path(), {"clone", "-q", "--bare", work.string(), origin.string()}));
        ASSERT_TRUE(git(work, {"remote", "add", "origin", origin.string()}));
        ASSERT_TRUE(git(work, {"fetch", "-q", "origin"}));
        // The stand-in build waits until the test lets it end.
        const fs::path gate = dir.path() / "gate";
        // Opening a FIFO for reading blocks until something opens it for writing, so the build
        // command below hangs in cat until the test writes to the gate.
        ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        updater_options.development = true;
        updater_options.root = work;
        updater_options.build_command = {"sh", "-c", "cat '" + gate.string() + "' > /dev/null"};
        updater_options.build_timeout = std::chrono::seconds(60);  // never reached unless the route blocks
        build();
        // The build cannot have finished, because nobody has opened the gate yet. A 200 here
        // therefore means the route started the work and returned.
        auto first = call("POST", "/api/update/apply");
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(json_of(first)["success"], true);
        Json progress;
        // Waits for the build step itself before the second apply, so the 409 is surely met while
        // the first is running. The is_object test comes first because the progress may not be an
        // object yet, and value() needs one.
        ASSERT_TRUE(wait_for_apply(progress, [](const Json& p) {
            return p.is_object() && p.value("message", "") == "Compilation…";
        })) << progress;
        EXPECT_EQ(progress["running"], true);
        auto second = call("POST", "/api/update/apply");
        EXPECT_EQ(second.status, 409);
        EXPECT_EQ(json_of(second), (Json{{"success", false}, {"message", running}}));
        {
            // Opening the gate for writing unblocks cat, and closing it at the end of this scope
            // gives cat its end of file, so the build command exits with success.
            std::ofstream release(gate);
            release << "fini\n";
        }
        // A missing running field counts as still running, so an incomplete report cannot end the
        // wait early.
        ASSERT_TRUE(wait_for_apply(progress, [](const Json& p) { return !p.value("running", true); })) << progress;
        EXPECT_EQ(progress, (Json{{"running", false},
                                  {"success", true},
                                  {"message", "Mise à jour téléchargée! Cliquez sur 'Relancer' pour appliquer."}}));
        // Nothing runs now: the route's own limit answers again.
        EXPECT_EQ(call("POST", "/api/update/apply").status, 429);
    }
    {
        SCOPED_TRACE("a package being installed");
        drop_updater();
        make_stores();
        std::mutex m;
        std::condition_variable cv;
        // Both flags are guarded by m: installing tells the test that the installer has been
        // entered, and release tells the installer that it may return.
        bool installing = false, release = false;
        install_update = [&](const std::string&, const std::optional<std::string>&) {
            std::unique_lock lock(m);
            installing = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
            // The installer reports a failure with its own message, which has to come back as the
            // first apply's 400 below.
            return std::pair<bool, std::string>{false, "Signature du paquet invalide"};
        };
        build();
        updater->set_update_cache({{"update_available", true},
                                   {"latest_version", "2.0.0"},
                                   {"download_url", "https://example.invalid/orbelo.deb"},
                                   {"package_available", true},
                                   {"expected_sha256", nullptr}});
        Response first;
        // Unlike the build from the sources, this apply does not answer until the installer
        // returns, so it needs its own thread to leave the test free to send the second one.
        std::thread applying([&] { first = call("POST", "/api/update/apply"); });
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return installing; }));
        }
        auto second = call("POST", "/api/update/apply");
        EXPECT_EQ(second.status, 409);
        EXPECT_EQ(json_of(second), (Json{{"success", false}, {"message", running}}));
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        // The thread writes first, so it may be read only after this join.
        applying.join();
        EXPECT_EQ(first.status, 400);
        EXPECT_EQ(json_of(first)["message"], "Signature du paquet invalide");
        // The recorded installer captures this block's mutex, condition variable and flags by
        // reference, so it is removed before they are destroyed.
        install_update = nullptr;
    }
}

TEST(DashboardQueries, LogsLimitIsAWholeNumber) {
    const std::string bad = "limit doit être un nombre entier";
    struct Case {
        std::optional<std::string> text;
        int limit;  // when error is empty
        std::string error;
    };
    // Outer spaces, a minus sign and leading zeros are accepted. The bound is on digits and not on
    // what an int holds: 1000000000 would fit in 32 bits but has ten digits and is refused. The
    // last row gives its length explicitly, so the NUL after the 5 is part of the text.
    const Case cases[] = {
        {std::nullopt, LOGS_DEFAULT_LIMIT, ""},
        {"50", 50, ""},
        {" 7 ", 7, ""},
        {"0", 0, ""},
        {"-3", -3, ""},
        {"007", 7, ""},
        {"999999999", 999999999, ""},
        {"1000000000", 0, bad},  // ten digits: beyond what is read
        {"99999999999999", 0, bad},
        {"", 0, bad},
        {"   ", 0, bad},
        {"-", 0, bad},
        {"+5", 0, bad},
        {"--5", 0, bad},
        {"5-", 0, bad},
        {"1.5", 0, bad},
        {"1e3", 0, bad},
        {"abc", 0, bad},
        {"0x10", 0, bad},
        {"5 5", 0, bad},
        {std::string("5\0", 2), 0, bad},
    };
    for (const auto& c : cases) {
        // Quotes around the text let a failure message tell an empty limit from an absent one.
        const std::string row = c.text ? "\"" + *c.text + "\"" : "absent";
        auto got = parse_logs_limit(c.text);
        if (c.error.empty()) {
            // ASSERT stops here on an error, so the next line does not read a value that is not
            // there.
            ASSERT_TRUE(got) << row;
            EXPECT_EQ(*got, c.limit) << row;
        } else {
            ASSERT_FALSE(got) << row;
            EXPECT_EQ(got.error().kind, ErrorKind::invalid_input) << row;
            EXPECT_EQ(got.error().message, c.error) << row;
        }
    }
}

TEST(DashboardBodies, ResumeTakesAnOptionalText) {
    const std::string long_text(100000, 'x');
    struct Case {
        const char* row;
        Json body;
        std::string text;
        bool refused = false;
    };
    // Only a text that is present, not null and not a string is refused. A missing or null text,
    // and a body that is not an object, all count as an empty answer.
    const Case cases[] = {
        {"a text, trimmed", {{"text", "  oui \n"}}, "oui"},
        {"lines inside are kept", {{"text", "oui\nmerci"}}, "oui\nmerci"},
        {"a long text is taken whole", {{"text", long_text}}, long_text},
        {"empty text", {{"text", ""}}, ""},
        {"spaces only", {{"text", " \t "}}, ""},
        {"text absent", Json::object(), ""},
        {"text null", {{"text", nullptr}}, ""},
        {"other keys ignored", {{"answer", "non"}}, ""},
        {"no body", nullptr, ""},
        {"a list body", Json::array({"oui"}), ""},
        {"a text body", "oui", ""},
        {"text a number", {{"text", 3}}, "", true},
        {"text a boolean", {{"text", true}}, "", true},
        {"text a list", {{"text", {"oui"}}}, "", true},
        {"text an object", {{"text", {{"a", 1}}}}, "", true},
    };
    for (const auto& c : cases) {
        auto got = parse_resume(c.body);
        if (!c.refused) {
            ASSERT_TRUE(got) << c.row;
            EXPECT_EQ(got->text, c.text) << c.row;
        } else {
            ASSERT_FALSE(got) << c.row;
            EXPECT_EQ(got.error().kind, ErrorKind::invalid_input) << c.row;
            EXPECT_EQ(got.error().message, INVALID_FIELD_MESSAGE) << c.row;
        }
    }
}

// A text of the wrong kind is refused before the route looks for a waiting agent, and a
// refused answer never reaches it.
TEST_F(DashboardRoutesTest, ResumeRefusesABadBodyWhateverTheAgentsState) {
    make_stores();
    build();
    const std::string wrong_kind = "{\"ok\":false,\"error\":\"Requête invalide: champ de type inattendu\"}\n";
    // No agent is waiting yet, so getting the field error in place of the missing agent's one
    // shows that the body is checked first.
    EXPECT_EQ(call("POST", "/api/agent/resume", "{\"text\": [1]}").body, wrong_kind);
    // JSON cut off in the middle has its own message, distinct from that of a field of the wrong
    // kind.
    auto unreadable = call("POST", "/api/agent/resume", "{\"text\":");
    EXPECT_EQ(unreadable.status, 400);
    EXPECT_EQ(json_of(unreadable)["error"], "Corps JSON invalide");
    session->set_delegation_question("Envoyer ?");
    session->start_waiting_for_human();
    auto refused = call("POST", "/api/agent/resume", "{\"text\": 3}");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, wrong_kind);
    // The refusal must leave the wait untouched, so that a correct answer can still be given, as
    // the next call does.
    EXPECT_TRUE(session->is_waiting_for_human());
    // With an agent waiting, an empty body is a valid answer: it ends the wait and stores an empty
    // text.
    EXPECT_EQ(call("POST", "/api/agent/resume", "").status, 200);
    EXPECT_FALSE(session->is_waiting_for_human());
    EXPECT_EQ(session->get_delegation_answer(), "");
}

}  // namespace
}  // namespace orbelo::api::test
