/*
 * Checks the settings window's logic without opening one: how an answer to the close question
 * becomes a choice, how the free functions reach the installed host, and when the web view is
 * refused to root. A recording host stands in for the window, and its lists are read once the
 * calls are over. It is installed as a plain pointer to a local, so the test installs nullptr
 * before that local goes out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <fstream>

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "ui/settings_window.hpp"

using namespace orbelo;

namespace {

class RecordingHost final : public SettingsWindowHost {
public:
    void show(const std::optional<std::string>& url, std::chrono::milliseconds wait) override {
        // A call without an address is stored as a marker, so the lists still hold one entry per
        // call, in order.
        shows.push_back(url.value_or("<none>"));
        waits.push_back(wait);
    }
    void close() override { ++closes; }
    void load(const std::string& url) override { loads.push_back(url); }

    std::vector<std::string> shows;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<std::string> loads;
    int closes = 0;
};

}  // namespace

TEST(SettingsWindowClose, OnlyQuitQuitsEveryOtherAnswerHides) {
    // Only the exact answer quits: "Quit" with a capital and "custom: quit" both keep the program
    // in the background.
    const std::pair<const char*, CloseChoice> cases[] = {
        {"quit", CloseChoice::quit},   {"background", CloseChoice::background},   {"cancel", CloseChoice::background},
        {"", CloseChoice::background}, {"custom: quit", CloseChoice::background}, {"Quit", CloseChoice::background},
    };
    for (const auto& [answer, choice] : cases) {
        SCOPED_TRACE(answer);
        EXPECT_EQ(close_choice_for(answer), choice);
    }
    const auto options = close_question_options();
    // Stops the test here on a wrong size, since the lines below index both entries.
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0].id, "quit");
    EXPECT_EQ(options[0].label, "Quitter Orbelo");
    EXPECT_EQ(options[1].id, "background");
    EXPECT_EQ(options[1].label, "Garder en arrière-plan");
    EXPECT_EQ(std::string(CLOSE_QUESTION),
              "Fermer la fenêtre Orbelo ?\n\n« Garder en arrière-plan » conserve la capsule et les "
              "raccourcis actifs.\n« Quitter Orbelo » ferme tout.");
}

// One case: request_close turns the interception off for the rest of the process.
TEST(SettingsWindowCalls, ReachTheInstalledWindowAndNothingWithoutOne) {
    test::TempDir data;
    test::EnvGuard env;
    env.set("ORBELO_DATA_DIR", data.path().string());
    // The temporary stream is closed at the end of this statement, so the port is on disk before
    // navigate needs it.
    std::ofstream(data.path() / ".orbelo_port") << "5234";
    show_window();
    show_window("http://localhost:1/?token=x");
    navigate("/v3/settings");
    EXPECT_TRUE(close_interception());

    RecordingHost host;
    install_settings_window(&host);
    show_window();
    show_window("http://localhost:5123/?token=t");
    // No leading slash here, yet the address expected below has exactly one between port and path:
    // 5234 from the port file, then /v3/settings.
    navigate("v3/settings");
    install_settings_window(nullptr);
    // With the host removed this call must leave no trace; otherwise shows would hold three
    // entries, not two.
    show_window();

    ASSERT_EQ(host.shows.size(), 2u);
    EXPECT_EQ(host.shows[0], "<none>");
    EXPECT_EQ(host.shows[1], "http://localhost:5123/?token=t");
    for (auto w : host.waits) EXPECT_EQ(w, SHOW_WINDOW_PAGE_WAIT);
    ASSERT_EQ(host.loads.size(), 1u);
    EXPECT_EQ(host.loads[0], "http://localhost:5234/v3/settings");

    install_settings_window(&host);
    request_close();
    install_settings_window(nullptr);
    EXPECT_EQ(host.closes, 1);
    EXPECT_FALSE(close_interception());
}

// Run as root, Chromium's sandbox ends the whole process unless it is turned off: the window
// is refused up front and the browser takes its place.
TEST(SettingsWindowSandbox, RootNeedsTheSandboxTurnedOff) {
    struct Case {
        unsigned uid;
        const char* disable;  // QTWEBENGINE_DISABLE_SANDBOX
        const char* flags;    // QTWEBENGINE_CHROMIUM_FLAGS
        bool refused;
    };
    const Case cases[] = {
        {0, nullptr, nullptr, true},     {0, nullptr, "--disable-gpu", true},
        {0, "1", nullptr, false},        {0, nullptr, "--disable-gpu --no-sandbox", false},
        {1000, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        // Stands in for the environment: nullptr means the variable is unset.
        auto env = [&](const char* name) -> const char* {
            if (std::string(name) == "QTWEBENGINE_DISABLE_SANDBOX") return c.disable;
            if (std::string(name) == "QTWEBENGINE_CHROMIUM_FLAGS") return c.flags;
            return nullptr;
        };
        const std::string why = webview_sandbox_refusal(c.uid, env);
        // An empty reason means the window is allowed. Root with only --disable-gpu is still
        // refused; adding --no-sandbox lifts it.
        EXPECT_EQ(!why.empty(), c.refused) << c.uid << " " << (c.flags ? c.flags : "-");
        if (c.refused) {
            EXPECT_NE(why.find("QTWEBENGINE_DISABLE_SANDBOX=1"), std::string::npos);
        }
    }
}
