#include <gtest/gtest.h>

#include "base/process.hpp"
#include "launcher/launcher.hpp"
#include "base/json.hpp"
#include "support/deep_json.hpp"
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

// The real executable: the role decides the exit code, and only the application role writes
// the crash log when its start-up fails (the data directory is a plain file here).
struct ExecCase {
    std::vector<std::string> args;
    int exit_code;
    bool crash_log;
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
        auto log = home.path() / ".orbelo" / "crash.log";
        EXPECT_EQ(std::filesystem::exists(log), c.crash_log) << joined;
        if (c.crash_log && std::filesystem::exists(log)) {
            std::string text = test::read_text(log);
            EXPECT_EQ(text.rfind("Orbelo crash at startup\n", 0), 0u) << text;
            EXPECT_NE(text.find("\nPlatform: linux\n"), std::string::npos) << text;
            EXPECT_NE(text.find("\nFrozen: False\n\n"), std::string::npos) << text;
        }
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
            answers.push_back(parse_json_or_discarded(result->stdout_text.substr(start, nl - start)));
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
