// The in-process listener on a real X server: keys pressed with xdotool, the RECORD hook,
// the XKB naming and the dispatch rules together.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "app/hotkey_listener.hpp"
#include "base/process.hpp"
#include "base/threads.hpp"
#include "platform/input_x11.hpp"
#include "platform/synthetic_input.hpp"
#include "x11_test_server.hpp"
#include "support/prerequisite.hpp"
#include "support/wait.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace orbelo {
namespace {

using namespace std::chrono_literals;

// Counts the calls per combination and wakes waiters.
class ComboCalls {
public:
    HotkeyCallback make(const std::string& combo) {
        return [this, combo] {
            std::lock_guard lock(mutex_);
            ++counts_[combo];
            cv_.notify_all();
        };
    }
    bool wait_for(const std::string& combo, int count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, test::WAIT_BOUND, [&] { return counts_[combo] >= count; });
    }
    int count(const std::string& combo) {
        std::lock_guard lock(mutex_);
        return counts_[combo];
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, int> counts_;
};

class X11Listener : public ::testing::Test {
protected:
    void SetUp() override {
        ORBELO_REQUIRE_PREREQUISITE(find_program("xdotool").has_value(), "xdotool absent");
        server = test::X11TestServer::start();
        ORBELO_REQUIRE_PREREQUISITE(server != nullptr, "no X server could be started");
    }

    void start(HotkeyTimings timings = {}) {
        const std::string display = server->display();
        manager =
            std::make_unique<HotkeyManager>([display] { return platform::make_x11_keyboard_hook(display); }, timings);
        for (const char* combo : {"ctrl+shift+a", "ctrl+shift+b", "ctrl+shift+c", "escape", "ctrl+&"})
            if (!manager->find_callback(combo)) manager->register_hotkey(combo, calls.make(combo));
        auto started = manager->start();
        ASSERT_TRUE(started) << started.error().detail;
    }

    // Every event sent before it has been handled once the fence combination fires.
    void fence(int nth = 1) {
        ASSERT_TRUE(server->xdotool({"key", "ctrl+shift+b"}));
        ASSERT_TRUE(calls.wait_for("ctrl+shift+b", nth));
    }

    void TearDown() override {
        if (manager) manager->stop();
        manager.reset();
    }

    std::unique_ptr<test::X11TestServer> server;
    std::unique_ptr<HotkeyManager> manager;
    ComboCalls calls;
};

TEST_F(X11Listener, ChordFiresItsCallbackOnce) {
    start();
    ASSERT_TRUE(server->xdotool({"key", "ctrl+shift+a"}));
    ASSERT_TRUE(calls.wait_for("ctrl+shift+a", 1));
    // A letter alone and an unbound chord fire nothing.
    ASSERT_TRUE(server->xdotool({"key", "a", "ctrl+shift+z"}));
    fence();
    EXPECT_EQ(calls.count("ctrl+shift+a"), 1);
}

TEST_F(X11Listener, HeldKeyFiresOnce) {
    HotkeyTimings timings;
    timings.debounce = 0ms;  // only the held-key rule may stop the repeats
    start(timings);
    {
        Display* d = XOpenDisplay(server->display().c_str());
        ASSERT_TRUE(d);
        XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 100, 20);
        XSync(d, False);
        XCloseDisplay(d);
    }
    ASSERT_TRUE(server->xdotool({"keydown", "ctrl+shift+a"}));
    test::wait_until([&] { return manager->ignored_repeats() >= 3; }, test::WAIT_BOUND);
    ASSERT_TRUE(server->xdotool({"keyup", "ctrl+shift+a"}));
    ASSERT_GE(manager->ignored_repeats(), 3u) << "the server sent no auto-repeat";
    fence();
    EXPECT_EQ(calls.count("ctrl+shift+a"), 1);
}

TEST_F(X11Listener, PressesWithinTheDebounceFireOnce) {
    start();
    ASSERT_TRUE(server->xdotool({"key", "ctrl+shift+a", "sleep", "0.3", "key", "ctrl+shift+a"}));
    fence();
    EXPECT_EQ(calls.count("ctrl+shift+a"), 1);
    ASSERT_TRUE(server->xdotool({"key", "ctrl+shift+c", "sleep", "0.6", "key", "ctrl+shift+c"}));
    EXPECT_TRUE(calls.wait_for("ctrl+shift+c", 2));
}

TEST_F(X11Listener, SixthLiveCallbackIsDroppedWhileEscapePasses) {
    std::atomic<int> started{0}, finished{0};
    Event release;
    HotkeyTimings timings;
    manager = nullptr;
    const std::string display = server->display();
    timings.synthetic_press = [](int) { return false; };
    manager = std::make_unique<HotkeyManager>([display] { return platform::make_x11_keyboard_hook(display); }, timings);
    for (char c : std::string("adefgh")) {
        manager->register_hotkey(std::string("ctrl+shift+") + c, [&] {
            started.fetch_add(1);
            release.wait_for(test::WAIT_BOUND);
            finished.fetch_add(1);
        });
    }
    manager->register_hotkey("escape", calls.make("escape"));
    ASSERT_TRUE(manager->start());
    int expected = 0;
    for (char c : std::string("adefg")) {
        ASSERT_TRUE(server->xdotool({"key", std::string("ctrl+shift+") + c}));
        ++expected;
        test::wait_until([&] { return started.load() >= expected; }, test::WAIT_BOUND);
        ASSERT_EQ(started.load(), expected);
    }
    ASSERT_TRUE(server->xdotool({"key", "ctrl+shift+h", "Escape"}));
    ASSERT_TRUE(calls.wait_for("escape", 1));
    EXPECT_EQ(started.load(), 5);
    release.set();
    // The callbacks still touch this test's locals while they wake up.
    test::wait_until([&] { return finished.load() >= 5; }, test::WAIT_BOUND);
    EXPECT_EQ(finished.load(), 5);
}

TEST_F(X11Listener, DoubleEscapeRunsTheEmergencyCallbackWhichMayStopTheListener) {
    start();
    Event done;
    std::atomic<int> emergencies{0};
    manager->set_emergency_callback([&] {
        emergencies.fetch_add(1);
        manager->stop();  // on the hook's own thread
        done.set();
    });
    ASSERT_TRUE(server->xdotool({"key", "Escape", "Escape"}));
    ASSERT_TRUE(done.wait_for(test::WAIT_BOUND));
    EXPECT_EQ(emergencies.load(), 1);
    EXPECT_TRUE(calls.wait_for("escape", 1));
    EXPECT_EQ(calls.count("escape"), 1);
    EXPECT_FALSE(manager->listening());
    // It can listen again afterwards.
    ASSERT_TRUE(manager->start());
    fence();
}

TEST_F(X11Listener, AzertyKeysAreNamedByTheirCharacters) {
    ORBELO_REQUIRE_PREREQUISITE(find_program("setxkbmap").has_value(), "setxkbmap absent");
    start();
    ASSERT_TRUE(server->run({"setxkbmap", "fr"}));
    // Keycode 24 is the physical Q position, typing "a" on AZERTY; keycode 10 types "&".
    ASSERT_TRUE(server->xdotool({"key", "ctrl+shift+24"}));
    EXPECT_TRUE(calls.wait_for("ctrl+shift+a", 1));
    ASSERT_TRUE(server->xdotool({"key", "ctrl+10"}));
    EXPECT_TRUE(calls.wait_for("ctrl+&", 1));
}

// The program's own chord, sent through the XTest injector, comes back through RECORD and is
// dropped; the user's Escape right behind it, and the same chord pressed by the user, pass.
TEST_F(X11Listener, OnlyTheKeysThisProgramSendsAreDropped) {
    platform::clear_synthetic_keys();
    HotkeyTimings timings;
    timings.debounce = 0ms;
    start(timings);
    auto input = platform::make_x11_input(server->display());
    for (const char* key : {"ctrl", "shift", "a"}) ASSERT_TRUE(input->key_down(key));
    for (const char* key : {"a", "shift", "ctrl"}) ASSERT_TRUE(input->key_up(key));
    ASSERT_TRUE(server->xdotool({"key", "Escape"}));
    EXPECT_TRUE(calls.wait_for("escape", 1));
    fence();
    EXPECT_EQ(calls.count("ctrl+shift+a"), 0);
    ASSERT_TRUE(server->xdotool({"key", "ctrl+shift+a"}));
    EXPECT_TRUE(calls.wait_for("ctrl+shift+a", 1));
}

// A chord this program sends with its grabs lifted (a terminal's Control+Shift+C copy under
// the "Correction rapide" key) reaches the focused window although it is one of its hotkeys,
// and fires nothing; once sent, the grab is back and the user's own press fires the hotkey.
TEST_F(X11Listener, ChordSentWithTheGrabsLiftedReachesTheFocusedWindow) {
    platform::clear_synthetic_keys();
    HotkeyTimings timings;
    timings.debounce = 0ms;
    start(timings);
    Display* d = XOpenDisplay(server->display().c_str());
    ASSERT_NE(d, nullptr);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
    XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
    XMapWindow(d, w);
    XEvent event;
    XWindowEvent(d, w, StructureNotifyMask, &event);
    while (event.type != MapNotify) XWindowEvent(d, w, StructureNotifyMask, &event);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    const KeyCode c = XKeysymToKeycode(d, XK_c);
    auto pressed_in_window = [&](std::chrono::milliseconds bound) {
        return test::wait_until(
            [&] {
                while (XCheckWindowEvent(d, w, KeyPressMask, &event))
                    if (event.xkey.keycode == c &&
                        (event.xkey.state & (ControlMask | ShiftMask)) == (ControlMask | ShiftMask))
                        return true;
                return false;
            },
            bound);
    };

    auto input = platform::make_x11_input(server->display());
    {
        platform::GrabsLifted lifted;
        for (const char* key : {"ctrl", "shift", "c"}) ASSERT_TRUE(input->key_down(key));
        for (const char* key : {"c", "shift", "ctrl"}) ASSERT_TRUE(input->key_up(key));
    }
    EXPECT_TRUE(pressed_in_window(test::WAIT_BOUND)) << "the chord did not reach the window";
    fence();
    EXPECT_EQ(calls.count("ctrl+shift+c"), 0);

    ASSERT_TRUE(server->xdotool({"key", "ctrl+shift+c"}));
    EXPECT_TRUE(calls.wait_for("ctrl+shift+c", 1));
    fence(2);
    EXPECT_FALSE(pressed_in_window(0ms)) << "the grab was not taken back";
    XCloseDisplay(d);
}

}  // namespace
}  // namespace orbelo
