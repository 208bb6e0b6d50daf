// The real executable in local mode, headless, on a temporary data directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "base/process.hpp"
#include "support/net_namespace.hpp"
#include "support/raw_http.hpp"
#include "support/sanitizer_log.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orbelo {
namespace {

// A start's bound for a plain build (what wait_until takes), and as this build needs it.
constexpr std::chrono::milliseconds START_WAIT = std::chrono::seconds(30);
constexpr auto START_BOUND = orbelo::test::scaled(START_WAIT);
constexpr auto EXIT_BOUND = orbelo::test::scaled(std::chrono::seconds(30));

std::string read_or_empty(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return {};
    return test::read_text(p);
}

class AppProcess : public ::testing::Test {
protected:
    void SetUp() override { ORBELO_REQUIRE_OWN_NETWORK(); }
    // Whatever the case did, no instance it started had a sanitizer report.
    void TearDown() override {
        const std::string reports = test::sanitizer_reports(sanitizer_log());
        EXPECT_TRUE(reports.empty()) << reports;
    }
    std::filesystem::path sanitizer_log() const { return data.path() / "sanitizer-report"; }

    Environment env() const {
        Environment e = base_child_environment();
        // Off the shared display: these instances must not hear the desktop tests' hotkeys
        // nor paste into their windows.
        e.erase("DISPLAY");
        e["ORBELO_DATA_DIR"] = (data.path() / "data").string();
        e["ORBELO_HEADLESS"] = "1";
        e["HOME"] = home.path().string();
        e["SUPABASE_URL"] = "";
        e["SUPABASE_ANON_KEY"] = "";
        test::log_sanitizer_reports_to(e, sanitizer_log());
        return e;
    }
    std::filesystem::path dir() const { return data.path() / "data"; }

    std::unique_ptr<ChildProcess> launch(std::vector<std::string> args = {},
                                         std::optional<Environment> e = std::nullopt) {
        ProcessOptions po;
        po.argv = {ORBELO_EXECUTABLE};
        po.argv.insert(po.argv.end(), args.begin(), args.end());
        po.env = e ? *e : env();
        po.cwd = home.path();
        po.stderr_mode = OutputMode::capture;
        auto child = ChildProcess::spawn(po);
        EXPECT_TRUE(child);
        return child ? std::move(*child) : nullptr;
    }

    // Waits until the port file exists and the server behind it answers as this instance:
    // other instances (other tests) run on neighbouring ports with tokens of their own.
    int wait_ready(ChildProcess& child) {
        int ready = 0;
        test::wait_until(
            [&] {
                if (!child.running()) return true;
                std::string port = read_or_empty(dir() / ".orbelo_port");
                std::string token = read_or_empty(dir() / ".orbelo_csrf");
                if (port.empty() || token.empty()) return false;
                auto status = test::raw_http("127.0.0.1", std::stoi(port),
                                             "GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\n"
                                             "Connection: close\r\n\r\n");
                auto guarded = test::raw_http("127.0.0.1", std::stoi(port),
                                              "GET /api/status HTTP/1.1\r\nHost: localhost\r\n"
                                              "X-Orbelo-Token: " +
                                                  token + "\r\nConnection: close\r\n\r\n");
                if (status && status->status == 200 && guarded && guarded->status != 403) ready = std::stoi(port);
                return ready != 0;
            },
            START_WAIT);
        return ready;
    }

    // SIGTERM: a running instance ends with 0 within the bound.
    ProcessResult stop(ChildProcess& child) {
        child.terminate();
        auto result = child.wait(EXIT_BOUND);
        EXPECT_TRUE(result && result->exit_code == 0) << (result ? result->stderr_text : "still running");
        if (!result) return child.stop(std::chrono::milliseconds(100));
        return *result;
    }

    test::TempDir data, home;
};

// The shared objects mapped into a running process whose path holds one of the names.
std::vector<std::string> mapped(pid_t pid, std::initializer_list<const char*> names) {
    std::vector<std::string> found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
        for (const char* name : names)
            if (line.find(name) != std::string::npos) found.push_back(line.substr(line.find('/')));
    return found;
}

mode_t file_mode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(AppProcess, RunFilesAppearWithTheirModesAndThePortAnswers) {
    auto app = launch();
    ASSERT_TRUE(app);
    int port = wait_ready(*app);
    ASSERT_GT(port, 0);
    EXPECT_EQ(read_or_empty(dir() / ".tarnwick.pid"), std::to_string(app->pid()));
    EXPECT_TRUE(std::filesystem::exists(dir() / ".orbelo.lock"));
    std::string token = read_or_empty(dir() / ".orbelo_csrf");
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(file_mode(dir() / ".orbelo_csrf"), 0600u);
    // A new session secret is written once the server answers.
    test::wait_until([&] { return std::filesystem::exists(dir() / ".orbelo_session_secret"); });
    EXPECT_EQ(file_mode(dir() / ".orbelo_session_secret"), 0600u);
    EXPECT_EQ(file_mode(dir() / ".orbelo_port"), 0600u);
    auto status = test::raw_http("127.0.0.1", port,
                                 "GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(parse_json(status->body).value_or(Json()),
              Json({{"configured", false}, {"authenticated", false}, {"mode", "local"}}));
    // Local mode: the token alone opens the API.
    auto guarded = test::raw_http(
        "127.0.0.1", port,
        "GET /api/status HTTP/1.1\r\nHost: localhost\r\nX-Orbelo-Token: " + token + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(guarded);
    EXPECT_EQ(guarded->status, 200);
    EXPECT_EQ(parse_json(guarded->body).value_or(Json())["paused"], false);
    // Windows are a module of their own: a start without one never loads Qt or Tk. Nor the
    // libraries of documents, mail bodies, answers and QR codes, opened at their first use.
    // (The microphone's are loaded: its stream opens at start-up, so that the first take hears
    // what follows its press.)
    EXPECT_EQ(mapped(app->pid(), {"libQt6", "libtk8", "liborbelo_gui", "libzip", "libhpdf", "libcmark", "libgumbo",
                                  "libqrencode", "libstb", "libtomlplusplus"}),
              std::vector<std::string>{});
    stop(*app);
}

// A fresh data directory gets the packaged library once: the next start writes no agents.yaml.
TEST_F(AppProcess, FreshDataDirectoryGetsTheLibraryOnce) {
    namespace fs = std::filesystem;
    const auto file = dir() / "agents.yaml";
    const auto review = dir() / "library_review.json";
    // The store loads after the server answers: the first start writes agents.yaml, a later
    // one the review file.
    auto wait_written = [&](const fs::path& path, std::optional<fs::file_time_type> older_than) {
        return test::wait_until(
            [&] {
                std::error_code ec;
                return fs::exists(path, ec) && (!older_than || fs::last_write_time(path, ec) != *older_than);
            },
            START_WAIT);
    };
    auto app = launch();
    ASSERT_TRUE(app);
    ASSERT_GT(wait_ready(*app), 0);
    ASSERT_TRUE(wait_written(file, std::nullopt));
    stop(*app);
    ASSERT_TRUE(fs::exists(file));

    ProcessOptions po;
    po.argv = {"python3", "-c",
               "import json,sys,yaml; d=yaml.safe_load(open(sys.argv[1],encoding='utf-8'));"
               "print(json.dumps({a['id']: a.get('hotkey','') for a in d['agents']}))",
               file.string()};
    auto py = run_process(std::move(po), "", std::chrono::seconds(30));
    ASSERT_TRUE(py && py->exit_code == 0) << (py ? py->stderr_text : "");
    const Json keys = parse_json(py->stdout_text).value_or(Json());
    for (const char* id : {"transcription", "correction-quick", "traduction-selection", "ghostwriter", "correction",
                           "traduction-fr-en", "recherche-web", "email-synthese", "email-recherche", "email-brouillon",
                           "resume-selection", "question-rapide", "email", "assistant_router", "global-router"})
        EXPECT_TRUE(keys.contains(id)) << id << " in " << keys.dump();
    EXPECT_EQ(keys.value("transcription", ""), "ctrl+space");
    EXPECT_EQ(keys.value("correction-quick", ""), "ctrl+shift+c");
    EXPECT_EQ(keys.value("traduction-selection", ""), "ctrl+shift+t");
    EXPECT_EQ(keys.value("global-router", ""), "ctrl+g");

    const std::string before = read_or_empty(file);
    const auto stamp = std::filesystem::last_write_time(file);
    std::optional<fs::file_time_type> reviewed;
    if (fs::exists(review)) reviewed = fs::last_write_time(review);
    auto again = launch();
    ASSERT_TRUE(again);
    ASSERT_GT(wait_ready(*again), 0);
    ASSERT_TRUE(wait_written(review, reviewed));
    stop(*again);
    EXPECT_EQ(read_or_empty(file), before);
    EXPECT_EQ(std::filesystem::last_write_time(file), stamp);
}

TEST_F(AppProcess, SecondStartIsRefusedAndLeavesTheFirstAlone) {
    auto first = launch();
    ASSERT_TRUE(first);
    int port = wait_ready(*first);
    ASSERT_GT(port, 0);
    std::vector<std::string> names = {".tarnwick.pid", ".orbelo_port", ".orbelo_csrf", ".orbelo.lock"};
    std::vector<std::string> before;
    std::vector<std::filesystem::file_time_type> times;
    for (auto& n : names) {
        before.push_back(read_or_empty(dir() / n));
        times.push_back(std::filesystem::last_write_time(dir() / n));
    }
    auto second = launch();
    ASSERT_TRUE(second);
    auto out = second->read_all_stdout();
    auto result = second->wait(EXIT_BOUND);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 1);
    EXPECT_NE(out.find("Orbelo deja lance (PID " + std::to_string(first->pid()) + ")"), std::string::npos) << out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(read_or_empty(dir() / names[i]), before[i]) << names[i];
        EXPECT_EQ(std::filesystem::last_write_time(dir() / names[i]), times[i]) << names[i];
    }
    EXPECT_TRUE(first->running());
    EXPECT_GT(wait_ready(*first), 0);
    stop(*first);
}

TEST_F(AppProcess, OwnOrphanIsEndedAndForeignProcessSpared) {
    std::filesystem::create_directories(dir());
    // A process of this executable that lives on its own: the development watchdog role,
    // watching this test.
    auto own = launch({"--watchdog-process", std::to_string(getpid())});
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->read_line(START_BOUND));  // its start line: it now runs our program
    ProcessOptions po;
    po.argv = {"sleep", "600"};
    auto foreign = ChildProcess::spawn(po);
    ASSERT_TRUE(foreign);
    std::ofstream(dir() / ".orbelo_children.json") << "[" << own->pid() << ", " << (*foreign)->pid() << "]";

    auto app = launch();
    ASSERT_TRUE(app);
    ASSERT_GT(wait_ready(*app), 0);
    auto ended = own->wait(EXIT_BOUND);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->term_signal, SIGTERM);
    EXPECT_TRUE((*foreign)->running());
    std::string registry = read_or_empty(dir() / ".orbelo_children.json");
    EXPECT_EQ(registry.find(std::to_string((*foreign)->pid())), std::string::npos) << registry;
    EXPECT_EQ(registry.find(std::to_string(own->pid())), std::string::npos) << registry;
    stop(*app);
}

TEST_F(AppProcess, TerminationSignalEndsTheProcessWithCodeZero) {
    auto app = launch();
    ASSERT_TRUE(app);
    ASSERT_GT(wait_ready(*app), 0);
    // The development watchdog process is registered as a child (it starts once the server
    // answers).
    std::string registry;
    Json ids = Json::array();
    test::wait_until(
        [&] {
            registry = read_or_empty(dir() / ".orbelo_children.json");
            ids = parse_json(registry).value_or(Json::array());
            if (!ids.is_array()) ids = Json::array();
            return ids.size() == 1;
        },
        std::chrono::seconds(30));
    ASSERT_EQ(ids.size(), 1u) << registry;
    pid_t watchdog = ids[0].get<pid_t>();
    app->terminate();
    auto result = app->wait(EXIT_BOUND);
    ASSERT_TRUE(result) << "no exit after SIGTERM";
    EXPECT_EQ(result->exit_code, 0);
    std::string out = app->read_all_stdout();
    EXPECT_NE(out.find("⏹️  Signal 15 reçu — arrêt propre"), std::string::npos) << out;
    // The clean-up ended the watchdog process.
    EXPECT_TRUE(test::wait_until([&] {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(watchdog) + "/exe", ec).empty();
    }));
}

// "true" is not headless: the window step runs, and on a machine without a display it falls
// back to the browser.
TEST_F(AppProcess, HeadlessMustBeExactlyOneElseTheBrowserOpens) {
    // A stand-in xdg-open records the address it was given.
    auto bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    auto record = home.path() / "opened.txt";
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\n";
    }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    Environment e = env();
    e["ORBELO_HEADLESS"] = "true";
    e["DISPLAY"] = "";
    e["PATH"] = bin.string() + ":" + e["PATH"];
    auto app = launch({}, e);
    ASSERT_TRUE(app);
    int port = wait_ready(*app);
    ASSERT_GT(port, 0);
    std::string opened;
    test::wait_until([&] { return !(opened = read_or_empty(record)).empty(); });
    const std::string token = read_or_empty(dir() / ".orbelo_csrf");
    const std::string link = "http://localhost:" + std::to_string(port) + "/?token=" + token;
    EXPECT_EQ(opened, link);
    // The log keeps the notice but never the link, which carries the token.
    auto logs = test::raw_http("127.0.0.1", port,
                               "GET /api/logs?limit=500 HTTP/1.1\r\nHost: localhost\r\nX-Orbelo-Token: " + token +
                                   "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->status, 200);
    EXPECT_EQ(logs->body.find(token), std::string::npos) << logs->body;
    stop(*app);
    std::string out = app->read_all_stdout();
    EXPECT_NE(out.find("❌ Erreur interface native: unavailable: aucun écran disponible (DISPLAY)"), std::string::npos)
        << out;
    // Where no browser shows up, the terminal gives the way in: the sign-in link, not the bare
    // address (which answers "Accès refusé").
    const auto at = out.find("⚠️  Interface native indisponible — ouverture dans le navigateur\n");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("Lien de connexion : " + link + "\n", at), std::string::npos) << out;
}

// Start-up's .env: read by the key store's rules only (keys never reach the environment, the
// program's own settings are ignored there with a warning), then the missing-key check.
TEST_F(AppProcess, DotEnvGivesOnlyKeysAndAMissingMistralKeyIsReported) {
    const std::string missing = "⚠️  MISTRAL_API_KEY (requis pour STT et LLM)";
    struct Case {
        std::string name;
        std::optional<std::string> dotenv;
        bool warned_missing;
        std::vector<std::string> ignored;
    };
    const std::vector<Case> cases = {
        {"no .env", std::nullopt, true, {}},
        {"the key in .env", "# clés\nMISTRAL_API_KEY=sk-dotenv-0123456789\n", false, {}},
        {"the program's settings in .env",
         "MISTRAL_API_KEY=sk-dotenv-0123456789\nSUPABASE_URL=http://127.0.0.1:9\n"
         "SUPABASE_ANON_KEY=anon\nORBELO_MISTRAL_BASE_URL=http://127.0.0.1:9\n",
         false,
         {"SUPABASE_URL", "SUPABASE_ANON_KEY", "ORBELO_MISTRAL_BASE_URL"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir());
        std::filesystem::create_directories(dir());
        if (c.dotenv) std::ofstream(dir() / ".env") << *c.dotenv;
        // A packaged run reads the data directory's .env; the hosted backend is left to it.
        Environment e = env();
        e["ORBELO_PACKAGED"] = "1";
        e.erase("SUPABASE_URL");
        e.erase("SUPABASE_ANON_KEY");
        auto app = launch({}, e);
        ASSERT_TRUE(app);
        int port = wait_ready(*app);
        ASSERT_GT(port, 0);
        auto status = test::raw_http("127.0.0.1", port,
                                     "GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\n"
                                     "Connection: close\r\n\r\n");
        ASSERT_TRUE(status);
        EXPECT_EQ(parse_json(status->body).value_or(Json()).value("mode", ""), "local");
        stop(*app);
        const std::string out = app->read_all_stdout();
        const std::string err = app->read_all_stderr();
        EXPECT_EQ(out.find(missing) != std::string::npos, c.warned_missing) << out;
        for (const auto& name : c.ignored)
            EXPECT_NE(err.find("Variable " + name + " ignorée dans .env"), std::string::npos) << err;
    }
}

// Every store file that cannot be read is named on the home page as soon as it answers, and in
// the start-up notice; each file stays as it was.
// A fresh data directory, under the loosest umask and the usual one, holds nothing another
// account can read: the folders are 0700 and the files 0600, the starter pack included.
TEST_F(AppProcess, AFreshDataDirectoryIsTheUsersAloneWhateverTheUmask) {
    for (mode_t mask : {mode_t(0), mode_t(022)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        std::filesystem::remove_all(dir());
        const mode_t before = ::umask(mask);
        auto app = launch();
        ::umask(before);
        ASSERT_TRUE(app);
        ASSERT_GT(wait_ready(*app), 0);
        // The agents of the starter pack are the last thing a first start writes.
        test::wait_until([&] { return std::filesystem::exists(dir() / "agents.yaml"); }, START_WAIT);
        stop(*app);
        EXPECT_EQ(file_mode(dir()), 0700u);
        int files = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir())) {
            if (e.is_symlink()) continue;
            if (e.is_directory()) {
                EXPECT_EQ(file_mode(e.path()), 0700u) << e.path();
            } else {
                ++files;
                EXPECT_EQ(file_mode(e.path()) & 077, 0u) << e.path();
            }
        }
        EXPECT_GT(files, 3);
    }
}

TEST_F(AppProcess, UnreadableStoreFilesAreNamedAtStartUp) {
    struct Case {
        std::string file, content;
    };
    const std::vector<Case> cases = {
        {"settings.yaml", "audio: {max_recording_seconds: 30\n"},
        {"agents.yaml", "agents:\n  - id: mine\n    system_prompt: \"cut short\n"},
        {"mcps.yaml", "mcps:\n  - {id: mine, name: Mine, command: npx\n"},
        {"mcps.yaml", "mcps: 7\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + ": " + c.content);
        std::filesystem::remove_all(dir());
        std::filesystem::create_directories(dir());
        std::ofstream(dir() / c.file) << c.content;
        auto app = launch();
        ASSERT_TRUE(app);
        int port = wait_ready(*app);
        ASSERT_GT(port, 0);
        auto problems = test::raw_http("127.0.0.1", port,
                                       "GET /api/store-problems HTTP/1.1\r\nHost: localhost\r\nX-Orbelo-Token: " +
                                           read_or_empty(dir() / ".orbelo_csrf") + "\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(problems);
        const Json answer = parse_json(problems->body).value_or(Json::object());
        std::vector<std::string> named;
        for (const auto& p : answer.value("problems", Json::array())) named.push_back(p.value("file", ""));
        EXPECT_EQ(named, std::vector<std::string>{c.file}) << problems->body;
        // The notice follows the wiring the answer waited for.
        bool noticed = false;
        const auto until = std::chrono::steady_clock::now() + START_BOUND;
        while (!noticed && std::chrono::steady_clock::now() < until) {
            auto line = app->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(START_BOUND));
            if (!line) break;
            noticed = line->find("Fichier " + c.file + " illisible") != std::string::npos;
        }
        EXPECT_TRUE(noticed);
        stop(*app);
        EXPECT_EQ(read_or_empty(dir() / c.file), c.content);
    }
}

// A FIFO or a socket at a store's name, one store at a time: the start waits on none of them (a
// FIFO opened for reading waits for a writer), serves within its usual bound, and names it on the
// home page; it stays as it was, where it was or, for the children registry the program
// rewrites, set aside beside it.
TEST_F(AppProcess, StoreNamesThatAreNoPlainFilesAreNamedAndNeverWaitedOn) {
    const std::vector<std::string> stores = {"settings.yaml",
                                             "mcps.yaml",
                                             ".env",
                                             "profiles.yaml",
                                             ".orbelo_session_secret",
                                             "library_cache.json",
                                             ".orbelo_children.json",
                                             "agents.yaml",
                                             "history.jsonl",
                                             "memory.jsonl",
                                             "api_providers.yaml",
                                             "chat/0b5e4c52-7d0e-4a8e-9d6c-3f1a2b4c5d6e.json"};
    for (const char* kind : {"fifo", "socket"}) {
        const auto type =
            std::string(kind) == "fifo" ? std::filesystem::file_type::fifo : std::filesystem::file_type::socket;
        for (const auto& name : stores) {
            SCOPED_TRACE(std::string(kind) + " at " + name);
            std::filesystem::remove_all(dir());
            std::filesystem::create_directories(dir() / "chat");
            const auto path = dir() / name;
            ASSERT_TRUE(type == std::filesystem::file_type::fifo ? ::mkfifo(path.c_str(), 0600) == 0
                                                                 : test::bind_socket(path));
            auto app = launch();
            ASSERT_TRUE(app);
            const int port = wait_ready(*app);
            ASSERT_GT(port, 0) << "no answer: the start waits on it";
            auto problems = test::raw_http("127.0.0.1", port,
                                           "GET /api/store-problems HTTP/1.1\r\nHost: localhost\r\nX-Orbelo-Token: " +
                                               read_or_empty(dir() / ".orbelo_csrf") + "\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(problems);
            std::vector<std::string> named;
            for (const auto& p : parse_json(problems->body).value_or(Json::object()).value("problems", Json::array()))
                named.push_back(p.value("file", ""));
            EXPECT_EQ(named, std::vector<std::string>{name}) << problems->body;
            stop(*app);
            if (name != ".orbelo_children.json") {
                EXPECT_EQ(std::filesystem::symlink_status(path).type(), type);
                continue;
            }
            int set_aside = 0;
            for (const auto& e : std::filesystem::directory_iterator(dir()))
                if (e.path().filename().string().rfind(".orbelo_children.json.illisible-", 0) == 0)
                    set_aside += e.symlink_status().type() == type;
            EXPECT_EQ(set_aside, 1);
        }
    }
}

TEST_F(AppProcess, WatchdogProcessArguments) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string text;
    };
    std::vector<Case> cases = {
        {{"--watchdog-process"}, 1, "Usage"},
        {{"--watchdog-process", "abc"}, 1, "PID invalide: abc"},
        {{"--watchdog-process", "3999991"}, 1, "Process 3999991 n'existe pas"},
    };
    for (const auto& c : cases) {
        auto child = launch(c.args);
        ASSERT_TRUE(child);
        std::string out = child->read_all_stdout();
        auto result = child->wait(EXIT_BOUND);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->exit_code, c.code) << c.args.back();
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
    // Watching a process that then ends.
    ProcessOptions po;
    po.argv = {"sleep", "600"};
    auto watched = ChildProcess::spawn(po);
    ASSERT_TRUE(watched);
    auto dog = launch({"--watchdog-process", std::to_string((*watched)->pid())});
    ASSERT_TRUE(dog);
    auto first_line = dog->read_line(START_BOUND);
    ASSERT_TRUE(first_line);
    EXPECT_NE(first_line->find("surveille PID " + std::to_string((*watched)->pid())), std::string::npos);
    (*watched)->stop(std::chrono::milliseconds(100));
    auto result = dog->wait(EXIT_BOUND);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0);
}

}  // namespace
}  // namespace orbelo
