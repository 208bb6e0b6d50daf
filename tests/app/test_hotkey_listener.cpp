#include "app/hotkey_listener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "base/threads.hpp"
#include "platform/synthetic_input.hpp"
#include "support/wait.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;
using platform::KeyEvent;
using platform::KeyKind;

// What a fake hook was asked to grab: the combinations held, and whether they are suspended.
struct GrabLog {
    std::set<std::string> held;
    std::set<std::string> refused;  // another program holds these
    bool suspended = false;
};

// A hook driven by the test: start keeps the handler, the test feeds events.
class FakeHook final : public platform::KeyboardHook {
public:
    explicit FakeHook(bool fail_start = false, std::shared_ptr<GrabLog> grabs = nullptr)
        : fail_(fail_start), grabs_(std::move(grabs)) {}
    Status start(platform::KeyHandler) override {
        if (fail_) return fail(ErrorKind::unavailable, "Pas de clavier", "fake");
        running_ = true;
        return {};
    }
    void stop() override { running_ = false; }
    bool running() const override { return running_; }
    Status grab(const std::string& combo) override {
        if (!grabs_) return KeyboardHook::grab(combo);
        if (grabs_->refused.count(combo)) return fail(ErrorKind::conflict, "déjà réservé", combo);
        grabs_->held.insert(combo);
        return {};
    }
    void release(const std::string& combo) override {
        if (grabs_) grabs_->held.erase(combo);
    }
    void suspend_grabs(bool suspended) override {
        if (grabs_) grabs_->suspended = suspended;
    }

private:
    bool fail_;
    std::shared_ptr<GrabLog> grabs_;
    bool running_ = false;
};

KeyEvent key(int id, KeyKind kind, std::string text = {}, bool press = true) {
    KeyEvent e;
    e.press = press;
    e.key_id = id;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

const KeyEvent CTRL = key(37, KeyKind::ctrl);
const KeyEvent SHIFT = key(50, KeyKind::shift);
const KeyEvent ESC = key(9, KeyKind::escape);
KeyEvent letter(char c, bool press = true) { return key(100 + c, KeyKind::character, std::string(1, c), press); }
KeyEvent release(const KeyEvent& e) {
    KeyEvent r = e;
    r.press = false;
    return r;
}

// Counts calls of a callback and lets a test wait for them.
struct Counter {
    std::atomic<int> calls{0};
    Event called;
    HotkeyCallback callback() {
        return [this] {
            calls.fetch_add(1);
            called.set();
        };
    }
};

struct ManagerFixture : ::testing::Test {
    HotkeyTimings timings;
    // The listener's clock, where a case moves it by hand.
    std::atomic<double> now_ms{1000};
    void clock_by_hand() {
        timings.clock_ms = [this] { return now_ms.load(); };
    }
    std::unique_ptr<HotkeyManager> manager;
    void SetUp() override { platform::clear_synthetic_keys(); }
    void TearDown() override { platform::clear_synthetic_keys(); }
    void make() {
        manager = std::make_unique<HotkeyManager>([] { return std::make_unique<FakeHook>(); }, timings);
    }
    void chord(std::initializer_list<KeyEvent> keys) {
        for (const auto& k : keys) manager->handle_key(k);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) manager->handle_key(release(*it));
    }
};

TEST(KeyNaming, Rules) {
    const KeyTranslator azerty = [](int vk) -> std::optional<std::string> {
        if (vk == 0) return "q";
        if (vk == 18) return "&";
        return std::nullopt;
    };
    struct Case {
        const char* name;
        KeyEvent event;
        bool command;
        std::optional<std::string> expected;
    };
    KeyEvent mac_a = key(0, KeyKind::character, "\x11");
    mac_a.vk = 0;
    KeyEvent mac_a_plain = key(0, KeyKind::character, "A");
    mac_a_plain.vk = 0;
    KeyEvent unknown = key(5, KeyKind::other);
    unknown.vk = 300;
    const Case cases[] = {
        {"space", key(65, KeyKind::space, " "), true, "space"},
        {"enter", key(36, KeyKind::enter), false, "enter"},
        {"tab", key(23, KeyKind::tab), true, "tab"},
        {"layout first with ctrl", mac_a, true, "q"},
        {"own text without ctrl", mac_a_plain, false, "a"},
        {"layout when text is control", key(18, KeyKind::character, "\x01"), false, std::nullopt},
        {"modifier has no name", CTRL, true, std::nullopt},
        {"no text, no vk", key(70, KeyKind::other), true, std::nullopt},
        {"unknown vk", unknown, true, std::nullopt},
        {"accented", key(19, KeyKind::character, "É"), true, "é"},
    };
    for (const auto& c : cases) EXPECT_EQ(name_key(c.event, c.command, azerty), c.expected) << c.name;
}

TEST(KeyNaming, EnterFilterRule) {
    EXPECT_TRUE(enter_should_finish(13, 256, true, true));
    EXPECT_TRUE(enter_should_finish(13, 260, true, true));
    EXPECT_FALSE(enter_should_finish(13, 257, true, true));
    EXPECT_FALSE(enter_should_finish(13, 256, false, true));
    EXPECT_FALSE(enter_should_finish(13, 256, true, false));
    EXPECT_FALSE(enter_should_finish(14, 256, true, true));
}

TEST_F(ManagerFixture, CombinationsNeedAModifierAndABinding) {
    make();
    Counter a, esc;
    manager->register_hotkey("Shift+Ctrl+A", a.callback());
    manager->register_hotkey("escape", esc.callback());
    chord({letter('a')});
    chord({CTRL, letter('b')});
    chord({CTRL, SHIFT, letter('a')});
    ASSERT_TRUE(a.called.wait_for(test::WAIT_BOUND));
    chord({ESC});
    ASSERT_TRUE(esc.called.wait_for(test::WAIT_BOUND));
    EXPECT_EQ(a.calls, 1);
    EXPECT_TRUE(manager->find_callback(" CTRL+SHIFT+A "));
    manager->unregister_hotkey("ctrl+shift+a");
    EXPECT_FALSE(manager->find_callback("ctrl+shift+a"));
}

TEST_F(ManagerFixture, HeldKeyAndQuickRepeatsDispatchOnce) {
    make();
    Counter a, b;
    manager->register_hotkey("ctrl+a", a.callback());
    manager->register_hotkey("ctrl+b", b.callback());
    manager->handle_key(CTRL);
    for (int i = 0; i < 5; ++i) manager->handle_key(letter('a'));  // auto-repeat
    manager->handle_key(letter('a', false));
    manager->handle_key(letter('a'));  // again within the debounce
    manager->handle_key(letter('a', false));
    manager->handle_key(letter('b'));
    ASSERT_TRUE(b.called.wait_for(test::WAIT_BOUND));
    ASSERT_TRUE(a.called.wait_for(test::WAIT_BOUND));
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(manager->ignored_repeats(), 4u);
}

TEST_F(ManagerFixture, DebounceIsPerCombination) {
    timings.debounce = 30ms;
    clock_by_hand();
    make();
    Counter a, b;
    manager->register_hotkey("ctrl+a", a.callback());
    manager->register_hotkey("ctrl+b", b.callback());
    chord({CTRL, letter('a')});
    ASSERT_TRUE(a.called.wait_for(test::WAIT_BOUND));
    // Within the debounce of ctrl+a, another combination goes through.
    chord({CTRL, letter('b')});
    ASSERT_TRUE(b.called.wait_for(test::WAIT_BOUND));
    now_ms = now_ms + 60;  // longer than the debounce
    a.called.clear();
    chord({CTRL, letter('a')});
    ASSERT_TRUE(a.called.wait_for(test::WAIT_BOUND));
    EXPECT_EQ(a.calls, 2);
}

TEST_F(ManagerFixture, DoubleEscapeRunsTheEmergencyCallback) {
    make();
    Counter esc, emergency;
    manager->register_hotkey("escape", esc.callback());
    manager->set_emergency_callback(emergency.callback());
    chord({ESC});
    chord({ESC});
    EXPECT_EQ(emergency.calls, 1);  // on the hook's thread: already done
    ASSERT_TRUE(esc.called.wait_for(test::WAIT_BOUND));
    EXPECT_EQ(esc.calls, 1);
    chord({ESC});  // a third press starts a new pair
    EXPECT_EQ(emergency.calls, 1);
}

TEST_F(ManagerFixture, SixthLiveCallbackIsDroppedButEscapePasses) {
    make();
    Event release_all;
    std::atomic<int> started{0};
    for (char c : std::string("abcdef")) {
        manager->register_hotkey(std::string("ctrl+") + c, [&] {
            started.fetch_add(1);
            release_all.wait_for(test::WAIT_BOUND);
        });
    }
    Counter esc;
    manager->register_hotkey("escape", esc.callback());
    for (char c : std::string("abcde")) chord({CTRL, letter(c)});
    EXPECT_EQ(manager->live_callbacks(), 5u);
    chord({CTRL, letter('f')});
    chord({ESC});
    ASSERT_TRUE(esc.called.wait_for(test::WAIT_BOUND));
    release_all.set();
    manager->stop();
    EXPECT_EQ(started.load(), 5);
}

TEST_F(ManagerFixture, PauseDropsUntilResumeOrDeadline) {
    timings.debounce = 0ms;
    clock_by_hand();
    make();
    Counter a;
    manager->register_hotkey("ctrl+a", a.callback());
    manager->pause(0);
    chord({CTRL, letter('a')});
    EXPECT_EQ(manager->live_callbacks(), 0u);
    manager->resume();
    chord({CTRL, letter('a')});
    ASSERT_TRUE(a.called.wait_for(test::WAIT_BOUND));

    // A pause whose time has run out resumes at the next combination.
    manager->pause(0.001);
    now_ms = now_ms + 20;
    EXPECT_TRUE(manager->is_paused());
    a.called.clear();
    chord({CTRL, letter('a')});
    ASSERT_TRUE(a.called.wait_for(test::WAIT_BOUND));
    EXPECT_FALSE(manager->is_paused());
}

// While the program pastes, only the events it sent itself are dropped: the user's own keys
// pass, Escape and double Escape above all, and so does the same chord pressed by the user
// once the program's events have come back, or once their notes are too old.
TEST_F(ManagerFixture, OnlyTheKeysThisProgramSentAreDropped) {
    auto note_paste_chord = [] {
        platform::note_synthetic_key(CTRL.key_id, true, "ctrl");
        platform::note_synthetic_key(letter('v').key_id, true, "v");
        platform::note_synthetic_key(letter('v').key_id, false, "v");
        platform::note_synthetic_key(CTRL.key_id, false, "ctrl");
    };
    struct Case {
        const char* name;
        std::chrono::milliseconds window;
        std::vector<std::vector<KeyEvent>> chords;  // what the hook reports, after the notes
        std::map<std::string, int> calls;
        int emergencies;
    } cases[] = {
        {"le collage lui-même", platform::SYNTHETIC_KEY_WINDOW, {{CTRL, letter('v')}}, {{"ctrl+v", 0}}, 0},
        {"Échap pendant le collage", platform::SYNTHETIC_KEY_WINDOW, {{ESC}}, {{"escape", 1}}, 0},
        {"double Échap pendant le collage", platform::SYNTHETIC_KEY_WINDOW, {{ESC}, {ESC}}, {{"escape", 1}}, 1},
        {"raccourci de l'utilisateur pendant le collage",
         platform::SYNTHETIC_KEY_WINDOW,
         {{CTRL, letter('a')}},
         {{"ctrl+a", 1}},
         0},
        {"le même raccourci, après le collage",
         platform::SYNTHETIC_KEY_WINDOW,
         {{CTRL, letter('v')}, {CTRL, letter('v')}},
         {{"ctrl+v", 1}},
         0},
        {"notes trop anciennes", 0ms, {{CTRL, letter('v')}}, {{"ctrl+v", 1}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::clear_synthetic_keys();
        timings.debounce = 0ms;
        const auto window = c.window;
        timings.synthetic_press = [window](int code) { return platform::take_synthetic_key(code, true, window); };
        make();
        std::map<std::string, std::unique_ptr<Counter>> counters;
        for (const auto& [combo, _] : c.calls) {
            counters[combo] = std::make_unique<Counter>();
            manager->register_hotkey(combo, counters[combo]->callback());
        }
        Counter emergency;
        manager->set_emergency_callback(emergency.callback());
        note_paste_chord();
        for (const auto& keys : c.chords) {
            for (const auto& k : keys) manager->handle_key(k);
            for (auto it = keys.rbegin(); it != keys.rend(); ++it) manager->handle_key(release(*it));
        }
        for (const auto& [combo, expected] : c.calls) {
            if (expected > 0) {
                ASSERT_TRUE(counters[combo]->called.wait_for(test::WAIT_BOUND)) << combo;
            }
        }
        manager->stop();  // joins the callback threads
        for (const auto& [combo, expected] : c.calls) EXPECT_EQ(counters[combo]->calls, expected) << combo;
        EXPECT_EQ(emergency.calls, c.emergencies);
    }
}

TEST_F(ManagerFixture, CallbackErrorEndsOnlyItsThread) {
    make();
    Counter b;
    manager->register_hotkey("ctrl+a", [] { throw std::runtime_error("échec"); });
    manager->register_hotkey("ctrl+b", b.callback());
    chord({CTRL, letter('a')});
    chord({CTRL, letter('b')});
    ASSERT_TRUE(b.called.wait_for(test::WAIT_BOUND));
}

// Every bound combination but Escape is grabbed (so it reaches no other program), released
// when unbound, given back while a key capture or the application's pause lasts; one that
// another program holds is told once with its label.
TEST(HotkeyManagerGrabs, FollowTheBindings) {
    auto grabs = std::make_shared<GrabLog>();
    grabs->refused = {"ctrl+shift+x"};
    std::vector<std::string> warned;
    HotkeyManager m(
        [grabs] { return std::make_unique<FakeHook>(false, grabs); }, {}, {},
        [&](const HotkeyCombo& combo, const Error& why) { warned.push_back(combo + ": " + to_string(why.kind)); });
    m.register_hotkey("escape", [] {});
    m.register_hotkey("Shift+Ctrl+C", [] {});
    EXPECT_TRUE(grabs->held.empty()) << "nothing is taken before the listener starts";
    ASSERT_TRUE(m.start());
    EXPECT_EQ(grabs->held, (std::set<std::string>{"ctrl+shift+c"})) << "Escape stays observed";

    m.register_hotkey("ctrl+alt+k", [] {});
    m.register_hotkey("ctrl+shift+x", [] {});
    EXPECT_EQ(grabs->held, (std::set<std::string>{"alt+ctrl+k", "ctrl+shift+c"}));
    EXPECT_EQ(warned, (std::vector<std::string>{"ctrl+shift+x: conflict"}));
    m.unregister_hotkey("ctrl+alt+k");
    EXPECT_EQ(grabs->held, (std::set<std::string>{"ctrl+shift+c"}));

    m.pause(120);
    EXPECT_TRUE(grabs->suspended) << "the key-capture dialog must receive the combination";
    m.resume();
    EXPECT_FALSE(grabs->suspended);
    m.set_grabs_suspended(true);
    m.pause(0);
    m.resume();
    EXPECT_TRUE(grabs->suspended) << "the application's pause still lasts";
    m.set_grabs_suspended(false);
    EXPECT_FALSE(grabs->suspended);
    m.stop();
}

TEST(HotkeyManagerStart, NeedsABindingAndReportsHookFailure) {
    int made = 0;
    HotkeyManager idle([&] {
        ++made;
        return std::make_unique<FakeHook>();
    });
    EXPECT_TRUE(idle.start());
    EXPECT_EQ(made, 0);
    idle.register_hotkey("ctrl+a", [] {});
    EXPECT_TRUE(idle.start());
    EXPECT_TRUE(idle.listening());
    idle.stop();
    EXPECT_FALSE(idle.listening());

    HotkeyManager broken([] { return std::make_unique<FakeHook>(true); });
    broken.register_hotkey("ctrl+a", [] {});
    EXPECT_FALSE(broken.start());
    EXPECT_FALSE(broken.listening());
}

TEST(WorkerProtocol, MessagesRoundTrip) {
    EXPECT_EQ(encode_worker_message({WorkerMessage::Kind::ready, {}}), "{\"ready\":true}\n");
    EXPECT_EQ(encode_worker_message({WorkerMessage::Kind::emergency, {}}), "{\"emergency\":true}\n");
    EXPECT_EQ(encode_worker_message({WorkerMessage::Kind::combo, "ctrl+é"}), "{\"combo\":\"ctrl+é\"}\n");
    struct Case {
        const char* line;
        std::optional<WorkerMessage::Kind> kind;
        std::string combo;
    };
    const Case cases[] = {
        {"  {\"ready\": true}\r", WorkerMessage::Kind::ready, ""},
        {"{\"emergency\": true}", WorkerMessage::Kind::emergency, ""},
        {"{\"combo\": \"ctrl+shift+a\"}", WorkerMessage::Kind::combo, "ctrl+shift+a"},
        {"{\"combo\": \"\"}", std::nullopt, ""},
        {"{\"ready\": false}", std::nullopt, ""},
        {"{\"combo\": 3}", std::nullopt, ""},
        {"[HOTKEY-WORKER] trace", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto m = parse_worker_line(c.line);
        ASSERT_EQ(m.has_value(), c.kind.has_value()) << c.line;
        if (m) {
            EXPECT_EQ(m->kind, *c.kind) << c.line;
            EXPECT_EQ(m->combo, c.combo) << c.line;
        }
    }
}

TEST(WorkerProtocol, WorkerKeyState) {
    WorkerKeyState state([](int) { return std::nullopt; });
    double t = 1000;
    auto on = [&](const KeyEvent& e) { return state.on_event(e, t); };
    EXPECT_FALSE(on(letter('a')));  // no modifier
    on(letter('a', false));
    EXPECT_FALSE(on(CTRL));
    EXPECT_FALSE(on(SHIFT));
    auto combo = on(letter('x'));
    ASSERT_TRUE(combo);
    EXPECT_EQ(combo->combo, "ctrl+shift+x");  // sent bound or not
    EXPECT_FALSE(on(letter('x')));            // held
    on(letter('x', false));
    on(release(SHIFT));
    on(release(CTRL));

    auto first = on(ESC);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->combo, "escape");
    on(release(ESC));
    t += 800;  // within 1 s in the worker
    auto second = on(ESC);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, WorkerMessage::Kind::emergency);
    on(release(ESC));
    t += 1500;
    EXPECT_EQ(on(ESC)->combo, "escape");
}

}  // namespace
}  // namespace orbelo
