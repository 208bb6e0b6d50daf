#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

#include "base/error.hpp"
#include "base/process.hpp"
#include "launcher/launcher.hpp"
#include "base/json.hpp"
#include "support/deep_json.hpp"
#include "support/read_only_dir.hpp"
#include "support/temp_dir.hpp"
#include "ui/capsule_client.hpp"

namespace orbelo {
namespace {

using launcher::Role;
using namespace std::chrono_literals;

struct RoleCase {
    std::vector<std::string> args;
    Role role;
};

TEST(Launcher, SelectsTheRoleInOrder) {
    const std::vector<RoleCase> cases = {
        {{}, Role::application},
        {{"--capsule-process"}, Role::capsule},
        {{"foo", "bar", "--capsule-process"}, Role::capsule},
        {{"-m", "orbelo_system_mcp"}, Role::system_mcp},
        {{"-m", "orbelo_kadrel_mcp", "--x"}, Role::kadrel_mcp},
        {{"-m", "orbelo_system_mcp", "--capsule-process"}, Role::capsule},
        {{"x", "-m", "orbelo_system_mcp"}, Role::application},
        {{"-m"}, Role::application},
        {{"-m", "other_mcp"}, Role::application},
        {{"--verbose"}, Role::application},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(launcher::select_role(c.args), c.role) << joined;
    }
}

// The real executable: the role decides the exit code. The data directory is a plain file
// here: the application role refuses to start, the others never look at it; none of them
// writes a crash log.
struct ExecCase {
    std::vector<std::string> args;
    int exit_code;
    bool refused;
};

TEST(Launcher, RealExecutableTakesTheRightRoleAndExitCode) {
    const std::vector<ExecCase> cases = {
        {{}, 1, true},
        {{"--verbose"}, 1, true},
        {{"x", "-m", "orbelo_system_mcp"}, 1, true},
        // Without a screen the capsule says it has no window, and no crash log is written.
        {{"--capsule-process"}, CAPSULE_EXIT_NO_WINDOW, false},
        {{"a", "--capsule-process"}, CAPSULE_EXIT_NO_WINDOW, false},
        {{"-m", "orbelo_system_mcp"}, 0, false},
        {{"-m", "orbelo_kadrel_mcp", "--flag"}, 0, false},
    };
    for (const auto& c : cases) {
        test::TempDir home;
        auto not_a_dir = home.write("data-file", "x");
        ProcessOptions opt;
        opt.argv = {ORBELO_EXECUTABLE};
        opt.argv.insert(opt.argv.end(), c.args.begin(), c.args.end());
        auto env = base_child_environment();
        env["HOME"] = home.path().string();
        env["ORBELO_DATA_DIR"] = not_a_dir.string();
        env["ORBELO_HEADLESS"] = "1";
        env.erase("DISPLAY");  // the capsule role must not need a screen to end
        opt.env = env;
        auto result = run_process(opt, "", 60s);
        ASSERT_TRUE(result) << result.error().message;
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(result->exit_code, c.exit_code) << joined << result->stderr_text;
        EXPECT_EQ(result->stdout_text.find("Orbelo ne démarre pas. ") != std::string::npos, c.refused)
            << joined << result->stdout_text;
        EXPECT_FALSE(std::filesystem::exists(home.path() / ".orbelo" / "crash.log")) << joined;
    }
}

// A data folder that cannot be made (`ORBELO_DATA_DIR` naming a missing folder under a folder
// that refuses it, or with a file in its way), as root and as an ordinary account: the start
// stops with the French refusal naming the folder and why, the exit code of the other refused
// starts, and no crash log.
TEST(Launcher, AnUncreatableDataFolderRefusesTheStartWithoutACrashLog) {
    enum class Parent { read_only, another_accounts, file };
    struct Case {
        const char* name;
        bool as_nobody;
        Parent parent;
        const char* reason;
    };
    const Case cases[] = {
        {"read-only mount, as root", false, Parent::read_only, "le dossier est en lecture seule"},
        {"a file in the way, as root", false, Parent::file, "un fichier occupe sa place"},
        {"read-only folder, as nobody", true, Parent::read_only, "accès refusé"},
        {"another account's folder, as nobody", true, Parent::another_accounts, "accès refusé"},
        {"a file in the way, as nobody", true, Parent::file, "un fichier occupe sa place"},
    };
    if (::geteuid() != 0) GTEST_SKIP() << "the rows switch between root and another account";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        namespace fs = std::filesystem;
        // Reachable by the other account; its home is its own, so a crash log could be written.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        const fs::path home = dir / "home";
        const fs::path parent = dir / "parent";
        fs::create_directories(home);
        if (c.parent == Parent::file)
            dir.write("parent", "pas un dossier");
        else
            fs::create_directories(parent);
        if (c.as_nobody) {
            ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
            if (c.parent == Parent::read_only) {
                ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
                fs::permissions(parent, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                                            fs::perms::others_exec);
            } else if (c.parent == Parent::another_accounts) {
                fs::permissions(parent, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
            }
        }
        const fs::path data = parent / "Orbelo";
        ProcessOptions opt;
        if (c.as_nobody) opt.argv = {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
        opt.argv.push_back(ORBELO_EXECUTABLE);
        auto env = base_child_environment();
        env["HOME"] = home.string();
        env["ORBELO_DATA_DIR"] = data.string();
        env["ORBELO_HEADLESS"] = "1";
        opt.env = env;
        Result<ProcessResult> result = fail(ErrorKind::internal, "not run");
        // Root is not stopped by modes: the parent is bound read-only for the thread that starts
        // the program, whose child inherits the view.
        std::thread([&] {
            std::unique_ptr<test::ReadOnlyFolder> read_only;
            if (c.parent == Parent::read_only && !c.as_nobody) {
                read_only = std::make_unique<test::ReadOnlyFolder>(parent);
                ASSERT_TRUE(read_only->ok()) << read_only->problem();
            }
            result = run_process(opt, "", 60s);
        }).join();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->exit_code, 1) << result->stdout_text << result->stderr_text;
        const fs::path blocked = c.parent == Parent::file ? parent : data;
        EXPECT_NE(result->stdout_text.find("Orbelo ne démarre pas. Impossible de créer le dossier " + blocked.string() +
                                           " : " + c.reason),
                  std::string::npos)
            << result->stdout_text;
        EXPECT_EQ(result->stderr_text.find("Erreur fatale"), std::string::npos) << result->stderr_text;
        EXPECT_FALSE(fs::exists(home / ".orbelo" / "crash.log"));
        EXPECT_FALSE(fs::exists(data));
    }
}

// The application role's ending: a requested exit leaves with its code; any other failure is
// said, leaves with 1 and writes the crash log (replacing an earlier one) in the home folder.
TEST(Launcher, OnlyAnUnhandledFailureOfTheApplicationWritesTheCrashLog) {
    test::TempDir home;
    ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
    const auto log = home / ".orbelo" / "crash.log";
    struct Case {
        const char* name;
        std::function<int()> entry;
        int exit_code;
        bool crash_log;
    };
    const Case cases[] = {
        {"normal end", [] { return 0; }, 0, false},
        {"requested exit", []() -> int { throw ExitRequest{3}; }, 3, false},
        {"failure", []() -> int { throw std::runtime_error("boom"); }, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home / ".orbelo");
        testing::internal::CaptureStderr();
        EXPECT_EQ(launcher::run_application_role(c.entry), c.exit_code);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(std::filesystem::exists(log), c.crash_log) << err;
        if (!c.crash_log) continue;
        EXPECT_NE(err.find("❌ [MAIN] Erreur fatale au démarrage: std::runtime_error: boom"), std::string::npos) << err;
        EXPECT_NE(err.find("Journal de plantage: " + log.string()), std::string::npos) << err;
        const std::string text = test::read_text(log);
        EXPECT_EQ(text.rfind("Orbelo crash at startup\n", 0), 0u) << text;
        EXPECT_NE(text.find("\nPlatform: linux\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nFrozen: False\n\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nstd::runtime_error: boom\n"), std::string::npos) << text;
    }
}

// Both own MCP servers on their real standard input: one JSON-RPC line nested 50,000 levels,
// then the shared deep documents, each as a tool argument, get a parse error each; malformed
// and truncated lines get their JSON-RPC errors; and the server still answers the requests that
// follow them.
TEST(Launcher, OwnMcpServersAnswerDeepAndMalformedLines) {
    struct Server {
        const char* module;
        const char* call;  // a tools/call line up to the argument that gets the deep value
        std::size_t tools;
    } servers[] = {
        {"orbelo_system_mcp",
         R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"open_path","arguments":{"target":)", 6},
        {"orbelo_kadrel_mcp",
         R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"configure_mcp","arguments":{"mcp_id":"m","values":)",
         50},
    };
    for (const auto& server : servers) {
        test::TempDir home;
        const std::string call = server.call;
        struct Line {
            std::string text;
            int code;  // the JSON-RPC error code of its answer
            Json id;
        };
        std::vector<Line> lines = {{call + test::nested_arrays(50'000) + "}}}", -32700, nullptr}};
        for (const auto& deep : test::deep_json_cases(call, "}}}")) lines.push_back({deep.text, -32700, nullptr});
        lines.push_back({"pas du JSON", -32700, nullptr});
        lines.push_back({R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":)", -32700, nullptr});
        lines.push_back({R"({"jsonrpc":"2.0","id":13})", -32600, 13});
        lines.push_back({R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"arguments":{}}})", -32602, 14});
        std::string input;
        for (const auto& line : lines) input += line.text + "\n";
        input += R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})"
                 "\n";

        ProcessOptions opt;
        opt.argv = {ORBELO_EXECUTABLE, "-m", server.module};
        auto env = base_child_environment();
        env["HOME"] = home.path().string();
        env["ORBELO_DATA_DIR"] = home.path().string();
        opt.env = env;
        auto result = run_process(opt, input, 60s);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->exit_code, 0) << server.module << result->stderr_text;

        std::vector<Json> answers;
        std::size_t start = 0;
        for (std::size_t nl; (nl = result->stdout_text.find('\n', start)) != std::string::npos; start = nl + 1)
            answers.push_back(parse_json(result->stdout_text.substr(start, nl - start)).value_or(Json()));
        ASSERT_EQ(answers.size(), lines.size() + 1) << server.module << result->stdout_text.substr(0, 2000);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(answers[i]["error"]["code"], lines[i].code) << server.module << " " << i;
            EXPECT_EQ(answers[i]["id"], lines[i].id) << server.module << " " << i;
        }
        EXPECT_EQ(answers.back()["id"], 8);
        EXPECT_EQ(answers.back()["result"]["tools"].size(), server.tools) << server.module;
    }
}

TEST(Launcher, CrashReportLines) {
    std::string text = launcher::crash_report("std::runtime_error: boom");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Orbelo crash at startup");
    EXPECT_FALSE(lines[1].empty());
    EXPECT_EQ(lines[2], "Platform: linux");
    EXPECT_EQ(lines[3], "Frozen: False");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines.back(), "std::runtime_error: boom");
}

}  // namespace
}  // namespace orbelo
