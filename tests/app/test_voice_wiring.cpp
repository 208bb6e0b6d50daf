#include "app/voice_wiring.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "api/blueprints/app_services.hpp"
#include "app/control_wiring.hpp"
#include "app/hotkey_listener.hpp"
#include "app/hotkey_registration.hpp"
#include "base/wiring_gate.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- run_applescript against a fake osascript on PATH -----------------------------------------

struct ScriptCase {
    std::string name;
    std::string fake_body;  // the fake osascript's shell body; empty: no osascript at all
    std::string script;
    std::string expected;  // exact answer, or the prefix when `prefix_only`
    bool prefix_only = false;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class AppleScriptTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(AppleScriptTest, AnswersWithTextAndNeverThrows) {
    const ScriptCase& c = GetParam();
    test::TempDir bin;
    if (!c.fake_body.empty()) {
        fs::path fake = bin.write("osascript", "#!/bin/sh\n" + c.fake_body + "\n");
        fs::permissions(fake, fs::perms::owner_all);
    }
    // Only the fake's folder and the basic tools it uses.
    test::EnvGuard env;
    env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
    if (c.fake_body.empty()) env.set("PATH", bin.path().string());

    // A short limit stands in for the 30 s one.
    const std::string answer = run_applescript(c.script, 300ms);
    if (c.prefix_only)
        EXPECT_EQ(answer.rfind(c.expected, 0), 0u) << answer;
    else
        EXPECT_EQ(answer, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, AppleScriptTest,
                         ::testing::Values(
                             // The script reaches osascript on its standard input, untouched by any shell.
                             ScriptCase{"stdin", "printf '  got:'; cat; printf '\\n\\n'",
                                        "tell app \"Finder\" to say \"$(touch /tmp/x)\" & 'q'",
                                        "got:tell app \"Finder\" to say \"$(touch /tmp/x)\" & 'q'"},
                             ScriptCase{"failure", "cat >/dev/null; echo 'syntax error: 42' >&2; echo partial; exit 1",
                                        "x", "Error: syntax error: 42"},
                             ScriptCase{"timeout", "exec sleep 30", "delay 60", "Error: Script timeout"},
                             ScriptCase{"missing", "", "return 1", "Error: ", true}),
                         [](const auto& info) { return info.param.name; });

// ---- start_hotkeys_listener ---------------------------------------------------------------------

class CountingListener final : public HotkeyListener {
public:
    Status start() override {
        ++starts;
        return {};
    }
    void stop() override {}
    bool wait_ready(std::chrono::milliseconds bound) override {
        waited_for = bound;
        return true;
    }
    std::atomic<int> starts{0};
    std::optional<std::chrono::milliseconds> waited_for;
};

// The listener starts once per process: one case covers the first and the later calls.
TEST(StartHotkeysListener, StartsOnceAndSurvivesAFailingUpdateChecker) {
    CountingListener listener;
    std::atomic<int> update_starts{0};
    install_update_scheduler([&]() -> Status {
        ++update_starts;
        throw std::runtime_error("manifest absent");
    });
    EXPECT_FALSE(hotkeys_listening());

    listener.register_hotkey("ctrl+alt+r", [] {});
    ::testing::internal::CaptureStdout();
    EXPECT_NO_THROW(start_hotkeys_listener(listener, 1234ms));
    EXPECT_NO_THROW(start_hotkeys_listener(listener, 1234ms));
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(listener.starts, 1);
    EXPECT_EQ(listener.waited_for, 1234ms);  // on the listener's readiness, not a fixed sleep
    EXPECT_EQ(update_starts, 1);
    EXPECT_TRUE(hotkeys_listening());
    EXPECT_NE(out.find("En attente de raccourcis..."), std::string::npos);
    EXPECT_NE(out.find("[main] start_update_scheduler failed: manifest absent"), std::string::npos);
    install_update_scheduler({});
}

// Start-up serves before it wires the hotkeys: a capsule's question sent meanwhile (which
// agent the current recording belongs to) waits for the wiring and gets the answer it gets
// after it, not the "none" of a half-wired registry.
TEST(ControlDuringWiring, AnsweredAsOnceWired) {
    test::TempDir data, home;
    data.write("agents.yaml", "agents:\n- id: transcription\n  name: Transcription\n");
    test::EnvGuard env;
    env.set("ORBELO_DATA_DIR", data.path().string()).set("HOME", home.path().string());
    install_app_control();
    const api::AppControl control = api::api_services().control;

    begin_wiring();
    auto asked = std::async(std::launch::async, [&] { return control.recording_agent("transcription-mode"); });
    ASSERT_TRUE(test::wait_until([] { return wiring_waiters() > 0; }));
    ASSERT_EQ(wiring_waiters(), 1);
    // What the wiring sets up: the built-in modes and the agents they belong to.
    set_builtin_mode_map({{"transcription-mode", "transcription"}});
    end_wiring();
    ASSERT_EQ(asked.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(asked.get(), std::optional<std::string>("transcription"));
    // Outside start-up nothing waits.
    EXPECT_TRUE(await_wiring(0ms));
    EXPECT_EQ(control.recording_agent("unknown-mode"), std::nullopt);
}

}  // namespace
}  // namespace orbelo
