/*
 * Checks how a request is judged to need a screenshot, how the focused window is named and how the
 * screen is captured. The macOS functions run against shell scripts placed first on PATH, so those
 * tests need no Mac. The X11 tests need a real display: they publish window properties over their
 * own connection, flush them with XSync, and then ask the code what it sees. Both fixtures steer
 * the code through environment variables, PATH for the commands and ORBELO_DATA_DIR for the
 * settings.
 */
#include "core/voice/context_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/process.hpp"
#include "core/config/crypto.hpp"
#include "core/config/settings.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "support/prerequisite.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orbelo {
namespace {

using namespace std::chrono_literals;

// ÉCRAN in capitals counts as a visual word, while Écris, which shares its first three letters,
// does not. Empty text gives false.
TEST(ShouldCaptureScreenshot, VisualWordsAsSubstrings) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"Qu'est-ce qu'il y a à l'ÉCRAN ?", true},   {"Tu peux pouvoir m'aider", true},  // "voir" inside a word
        {"Clique sur le bouton rouge", true},        {"Take a screenshot", true},
        {"Écris un mail à Paul pour demain", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(should_capture_screenshot(c.text), c.expected) << c.text;
}

// ---- macOS paths on stand-in commands ---------------------------------------------------------

class MacCommands : public ::testing::Test {
protected:
    test::TempDir dir;
    test::EnvGuard env;
    void SetUp() override {
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        // The old PATH stays behind the temporary directory because the scripts themselves need
        // commands such as cat.
        env.set("PATH", dir.path().string() + ":" + path);
    }
    void script(const std::string& name, const std::string& body) {
        const auto p = dir.write(name, "#!/bin/sh\n" + body);
        // Without the execute bit the PATH search would pass over the script.
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
};

// The path holds an apostrophe, double quotes and a $(touch ...) substitution. If a shell ever
// expanded it, touch would create the marker file, so the absence of that file is the proof.
TEST_F(MacCommands, BundleNameFromAPathWithQuotesReachesNoShell) {
    const std::string marker = (dir / "pwned").string();
    const std::string bundle = "/Applications/O'Neil \"Notes\" $(touch " + marker + ").app";
    // The script prints the path with cat instead of holding it in its own text, where sh would
    // interpret the quotes. The trailing slash must be dropped: "X.app/" has to become
    // "X.app/Contents/Info".
    const auto answer = dir.write("bundle_path", bundle + "/\n");
    script("osascript",
           "case \"$2\" in\n"
           "  *'POSIX path'*) cat '" +
               answer.string() +
               "' ;;\n"
               "  *'first window'*) echo 'Rapport.txt' ;;\n"
               "  *) echo 'ProcessName' ;;\n"
               "esac\n");
    // Answers only when the whole path arrives as one argument.
    const auto expected = dir.write("expected", bundle + "/Contents/Info");
    script("defaults", "[ \"$1\" = read ] && [ \"$2\" = \"$(cat '" + expected.string() +
                           "')\" ] && [ \"$3\" = CFBundleName ] && echo 'Notes Pro' && exit 0\nexit 1\n");
    const auto [title, app] = mac_window_info();
    EXPECT_EQ(title, "Rapport.txt");
    EXPECT_EQ(app, "Notes Pro");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A failing title query gives an empty title and does not spoil the application name, which falls
// back to the process name once defaults fails.
TEST_F(MacCommands, ProcessNameWhenTheBundleHasNone) {
    script("osascript",
           "case \"$2\" in\n  *'POSIX path'*) echo '/Applications/X.app' ;;\n"
           "  *'first window'*) exit 1 ;;\n  *) echo 'Finder' ;;\nesac\n");
    script("defaults", "exit 1\n");
    const auto [title, app] = mac_window_info();
    EXPECT_EQ(title, "");
    EXPECT_EQ(app, "Finder");
}

TEST_F(MacCommands, ScreencaptureFileIsReadAndRemoved) {
    script("screencapture", "[ \"$1\" = -x ] || exit 1\nprintf 'PNGDATA' > \"$2\"\necho \"$2\" > " +
                                (dir / "shot_path").string() + "\n");
    EXPECT_EQ(mac_capture_screenshot_png(), "PNGDATA");
    std::string shot = test::read_text(dir / "shot_path");
    // echo ended the path with a newline. Left in place, it would name a file that never existed,
    // and the check below would pass whatever happened.
    shot.pop_back();
    EXPECT_FALSE(std::filesystem::exists(shot));
}

// ---- X11 ------------------------------------------------------------------------------------

class X11Context : public ::testing::Test {
protected:
    test::TempDir data;
    test::EnvGuard env;
    Display* d = nullptr;
    Window w = 0;

    void SetUp() override {
        d = XOpenDisplay(nullptr);
        ORBELO_REQUIRE_PREREQUISITE(d != nullptr, "no X display");
        env.set("ORBELO_DATA_DIR", data.path().string());
        // Must follow the change of ORBELO_DATA_DIR, so that settings come from this test's empty
        // directory and not from values loaded earlier.
        get_settings_manager().reload();
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped early, so d can still be null here. The window
        // goes before the connection that created it.
        if (!d) return;
        if (w) XDestroyWindow(d, w);
        XCloseDisplay(d);
    }
    void make_window(const std::string& title) {
        w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0);
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), title.size());
        // The first string is the instance, the second the class. The class, OrbeloTest, is what
        // the tests expect as the application name.
        XClassHint hint{const_cast<char*>("orbelo-test"), const_cast<char*>("OrbeloTest")};
        XSetClassHint(d, w, &hint);
        XMapWindow(d, w);
        // Waits until the server has handled the requests, since the code under test may read them
        // over another connection.
        XSync(d, False);
    }
    static ProcessResult run(std::vector<std::string> argv) {
        ProcessOptions o;
        o.argv = std::move(argv);
        o.env = current_environment();
        auto r = run_process(std::move(o), {}, 10s);
        return r ? *r : ProcessResult{};
    }
};

TEST_F(X11Context, FocusedWindowIsNamed) {
    make_window("Rapport trimestriel — Éditeur");
    // Without a window manager, activation falls back to the input focus.
    if (run({"xdotool", "windowactivate", "--sync", std::to_string(w)}).exit_code != 0) {
        ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", std::to_string(w)}).exit_code, 0);
    }
    const auto [title, app] = get_window_info();
    EXPECT_EQ(title, "Rapport trimestriel — Éditeur");
    EXPECT_EQ(app, "OrbeloTest");
}

TEST_F(X11Context, WindowManagerActiveWindowWins) {
    make_window("Fenêtre active");
    // Takes the input focus away from any particular window, so only the root window's property
    // can lead to the title.
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, so a 32-bit
    // integer would not do here.
    const long id = static_cast<long>(w);
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    XChangeProperty(d, DefaultRootWindow(d), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&id), 1);
    XSync(d, False);
    const auto [title, app] = get_window_info();
    // The root window outlives the test. Left there, the property would name a destroyed window to
    // whatever reads it next.
    XDeleteProperty(d, DefaultRootWindow(d), active);
    XSync(d, False);
    EXPECT_EQ(title, "Fenêtre active");
}

TEST_F(X11Context, ScreenshotIsTheWholeScreenOnlyWhenAllowed) {
    EXPECT_FALSE(is_screenshot_available());
    EXPECT_EQ(capture_screenshot(), "");
    ASSERT_TRUE(get_settings_manager().update_permissions(Json(true)));
    EXPECT_TRUE(is_screenshot_available());
    const std::string b64 = capture_screenshot();
    ASSERT_FALSE(b64.empty());
    EXPECT_EQ(b64.find('\n'), std::string::npos);
    const auto png = base64_decode(b64);
    ASSERT_TRUE(png);
    // A PNG opens with an 8-byte signature, then 8 bytes of chunk length and type, then width at
    // 16 and height at 20, which end at byte 24.
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(1, 3), "PNG");
    // Reads a big-endian number: 00 00 07 80 gives 7 * 256 + 128 = 1920. The casts keep bytes of
    // 0x80 and above from turning negative where char is signed.
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>((*png)[at]) << 24) | (static_cast<unsigned char>((*png)[at + 1]) << 16) |
               (static_cast<unsigned char>((*png)[at + 2]) << 8) | static_cast<unsigned char>((*png)[at + 3]);
    };
    EXPECT_EQ(be32(16), DisplayWidth(d, DefaultScreen(d)));
    EXPECT_EQ(be32(20), DisplayHeight(d, DefaultScreen(d)));

    const CapturedContext ctx = capture_context(true, false);
    EXPECT_EQ(ctx.screenshot_base64.empty(), false);
    EXPECT_EQ(ctx.selected_text, "");
    EXPECT_FALSE(ctx.error);
}

}  // namespace
}  // namespace orbelo
