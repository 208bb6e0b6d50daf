// The phone remote control over a recorded desktop: who may connect and when, what each event
// does (and what a replaced or refused session cannot do), dictation, the screen stream, the
// pairing token's life, the quick tunnel through a fake `cloudflared` on PATH, and the routes
// with the frame's guard.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb/stb_image.h>

#include "api/blueprints/telecommande.hpp"
#include "api/server.hpp"
#include "api/socketio/packet.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/session/session_state.hpp"
#include "support/env_guard.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orbelo::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// A ceiling for waits on other threads and processes. The waits end as soon as their condition
// holds, so only a failing test spends the whole time.
constexpr auto BOUND = 20s;

// One call received by the Recorder. A disconnection is stored as the event "<disconnect>" with
// null data, so its place among the emitted events can be checked in the same list.
struct Sent {
    std::string sid, event;
    Json data;
};

// Events to the phone and server-side disconnections, as the Socket.IO server would get them.
class Recorder final : public PhoneChannel {
public:
    // Stream frames arrive from another thread than the test's, hence the lock; the notification
    // wakes a test blocked in wait().
    bool emit(const std::string& sid, const std::string& event, Json data) override {
        std::lock_guard lock(mutex_);
        sent_.push_back({sid, event, std::move(data)});
        cv_.notify_all();
        return true;
    }
    bool disconnect(const std::string& sid) override {
        std::lock_guard lock(mutex_);
        sent_.push_back({sid, "<disconnect>", nullptr});
        cv_.notify_all();
        return true;
    }
    void keep_room_for(const std::string& address) override {
        std::lock_guard lock(mutex_);
        kept_.push_back(address);
    }
    std::vector<std::string> kept() {
        std::lock_guard lock(mutex_);
        return kept_;
    }
    // Returns a copy, so callers can walk the list without the lock while further events are being
    // added.
    std::vector<Sent> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Takes the lock only through sent(). Locking mutex_ here as well would deadlock, since
    // std::mutex is not recursive.
    std::vector<std::string> events_of(const std::string& sid) {
        std::vector<std::string> out;
        for (const auto& s : sent())
            if (s.sid == sid) out.push_back(s.event);
        return out;
    }
    // The first event of that name to sid, waiting for it.
    std::optional<Sent> wait(const std::string& sid, const std::string& event, std::size_t nth = 0) {
        std::unique_lock lock(mutex_);
        std::optional<Sent> found;
        // The predicate rescans the whole list at each wake-up, so events recorded before the call
        // count too. nth starts at 0: with nth = 1, "audio_mode" skips the one sent on connection
        // and returns the next. The match is copied under the lock, and a timeout leaves the
        // result empty.
        cv_.wait_for(lock, BOUND, [&] {
            std::size_t seen = 0;
            for (const auto& s : sent_)
                if (s.sid == sid && s.event == event && seen++ == nth) {
                    found = s;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Forgets past events, so the nth of a later wait() counts from zero again.
    void clear() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Sent> sent_;
    std::vector<std::string> kept_;
};

// What the desktop was asked to do.
struct Desktop {
    // The callbacks of deps_for take this mutex for the call list, the frame, the result callback,
    // the transcription data, usage, notices and the clock. It is not recursive: a test that holds
    // it while calling into the remote would deadlock as soon as one of those callbacks runs.
    std::mutex mutex;
    std::vector<std::string> calls;
    // The origin is not (0, 0) on purpose for the tap tests: a position computed without adding it
    // would come out 100 too far left and 50 too high.
    platform::ScreenRect rect{100, 50, 1280, 800};
    bool screen_ok = true;
    platform::RgbImage frame;
    bool trigger_ok = true;
    std::function<void(const std::string&)> result_callback;
    std::vector<Agent> agents;
    Result<std::string> transcription = std::string("Bonjour depuis le téléphone");
    std::vector<std::string> vocabulary;
    std::vector<UsageEvent> usage;
    std::vector<std::string> notices;
    std::string stt_file;
    std::optional<std::string> stt_bias;
    int transcriptions = 0;
    // A clock that stands still. It starts at the real time and moves only when a test adds to it,
    // so lifetimes of minutes are tested without waiting.
    Clock::time_point now = Clock::now();

    void record(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Clears the call list only. The transcription count, usage and notices carry on, and the
    // dictation test relies on their running totals.
    void forget() {
        std::lock_guard lock(mutex);
        calls.clear();
    }
};

// Makes short, stable text for the call list. std::to_string writes six decimals, so 10.7 gives
// "10.700000" and is cut to "10.7", while 3 gives "3.000000", then "3.", then "3". The decimal
// point stops the trimming, so the zero of 10 is kept.
std::string num(double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// Builds the remote's view of the desktop from the fields of d. The callbacks hold references, so
// both d and session must outlive every remote made with the result.
RemoteControlDeps deps_for(Desktop& d, SessionState& session) {
    RemoteControlDeps deps;
    deps.primary_screen = [&d]() -> Result<platform::ScreenRect> {
        if (!d.screen_ok) return fail(ErrorKind::unavailable, "pas d'écran");
        return d.rect;
    };
    // Returns a copy taken under the lock, because the stream thread asks for frames while the
    // test runs.
    deps.capture_screen = [&d]() -> Result<platform::RgbImage> {
        std::lock_guard lock(d.mutex);
        return d.frame;
    };
    deps.click_at = [&d](int x, int y) -> Status {
        d.record("click_at " + std::to_string(x) + " " + std::to_string(y));
        return {};
    };
    deps.move_relative = [&d](double dx, double dy) -> Status {
        d.record("move " + num(dx) + " " + num(dy));
        return {};
    };
    deps.click = [&d](const std::string& b) -> Status {
        d.record("click " + b);
        return {};
    };
    deps.scroll = [&d](double dy) -> Status {
        d.record("scroll " + num(dy));
        return {};
    };
    deps.key_press = [&d](const std::string& c) -> Status {
        d.record("key " + c);
        return {};
    };
    deps.paste_text = [&d](const std::string& t) {
        d.record("paste " + t);
        return true;
    };
    deps.set_result_callback = [&d](std::function<void(const std::string&)> cb) {
        std::lock_guard lock(d.mutex);
        d.result_callback = std::move(cb);
    };
    deps.clear_result_callback = [&d] {
        std::lock_guard lock(d.mutex);
        d.result_callback = nullptr;
    };
    deps.list_agents = [&d] { return d.agents; };
    // Finds archived agents as well, so turning one away is left to the remote and can be tested.
    deps.get_agent = [&d](const std::string& id) -> std::optional<Agent> {
        for (const auto& a : d.agents)
            if (a.id == id) return a;
        return std::nullopt;
    };
    // The attempt is recorded even when trigger_ok is false and the call reports failure.
    deps.trigger_agent = [&d](const Agent& a) {
        d.record("trigger " + a.id);
        return d.trigger_ok;
    };
    deps.session = [&session]() -> SessionState& { return session; };
    // The audio itself is ignored. What is kept is the file name and the vocabulary hint, and the
    // call counts even when the prepared answer is an error.
    deps.transcribe = [&d](const std::string&, const std::string& name, const std::optional<std::string>& bias) {
        std::lock_guard lock(d.mutex);
        ++d.transcriptions;
        d.stt_file = name;
        d.stt_bias = bias;
        return d.transcription;
    };
    deps.custom_vocabulary = [&d] { return d.vocabulary; };
    deps.track_usage = [&d](const UsageEvent& e) {
        std::lock_guard lock(d.mutex);
        d.usage.push_back(e);
    };
    deps.notify = [&d](const std::string& t, const std::string& m) {
        std::lock_guard lock(d.mutex);
        d.notices.push_back(t + " | " + m);
    };
    // Takes the mutex, so a test has to let go of it after moving the clock and before calling the
    // remote.
    deps.now = [&d] {
        std::lock_guard lock(d.mutex);
        return d.now;
    };
    return deps;
}

// The id serves as the name too, and its first letter ends the hotkey: "correcteur" gets
// "ctrl+alt+c".
Agent agent(const char* id, const char* tier, bool archived = false) {
    Agent a;
    a.id = id;
    a.name = id;
    a.llm_tier = tier;
    a.archived = archived;
    a.hotkey = std::string("ctrl+alt+") + id[0];
    return a;
}

// Three bytes per pixel, all equal to v. The cast comes first so the size is computed as size_t:
// 1280 x 800 x 3 = 3,072,000 bytes.
platform::RgbImage grey_frame(int w, int h, std::uint8_t v) {
    platform::RgbImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, v)};
    return img;
}

class RemoteControlTest : public ::testing::Test {
protected:
    void SetUp() override { make(); }
    // Replaces the current remote with a fresh one, switched off, over the same desktop, session
    // and recorder. The frame pause is overwritten whatever the caller passes, to keep streams
    // quick; port 5177 is the one the tests expect in addresses.
    void make(RemoteControlOptions options = {}) {
        options.frame_pause = 1ms;
        remote = std::make_shared<RemoteControl>(options, deps_for(desktop, session));
        remote->set_channel(phone, 5177);
    }
    // Switches on and connects a phone; its sid.
    std::string pair(const std::string& sid = "phone-1", const std::string& from = "198.18.0.7") {
        // toggle() flips the state, so calling it while the remote is on would switch it off. A
        // second pair() therefore joins with the token already in force.
        if (!remote->enabled()) remote->toggle();
        // The token is read after the switching on, because pairing_token() is empty while the
        // remote is off and must not be dereferenced then.
        sio::ConnectRequest r{sid, Json{{"token", *remote->pairing_token()}}, from};
        EXPECT_TRUE(remote->handle_connect(r).accepted);
        return sid;
    }
    // Null data sends the event with no argument at all, and anything else becomes its single
    // argument. An array is thus wrapped once more: ["right"] arrives as [["right"]], a payload of
    // the wrong type rather than a list of arguments.
    void event(const std::string& sid, const std::string& name, Json data = nullptr) {
        sio::EventCall call;
        call.sid = sid;
        call.event = name;
        call.args = data.is_null() ? Json::array() : Json::array({data});
        remote->handle_event(call);
    }
    // Polls instead of reading the state once, so a session still being released when its result
    // arrives does not fail the test.
    bool idle() {
        return orbelo::test::wait_until([&] { return session.state() == AppState::idle; }, BOUND);
    }
    // Until the stream thread has ended.
    bool stream_ended() {
        return orbelo::test::wait_until([&] { return !remote->streaming(); }, BOUND);
    }

    // Members are destroyed in reverse order, so desktop and session, declared before remote,
    // outlive the fixture's hold on it. The callbacks refer to both.
    Desktop desktop;
    SessionState session;
    std::shared_ptr<Recorder> phone = std::make_shared<Recorder>();
    std::shared_ptr<RemoteControl> remote;
};

TEST_F(RemoteControlTest, ConnectionsNeedTheRemoteOnAndItsCurrentToken) {
    auto verdict = [&](Json auth) { return remote->handle_connect({"s", std::move(auth), "198.18.0.9"}); };
    // Off, even the token that was current until then is refused.
    remote->toggle();
    // Copied before the second toggle, which leaves no token to read.
    const std::string before = *remote->pairing_token();
    remote->toggle();
    auto off = verdict(Json{{"token", before}});
    EXPECT_FALSE(off.accepted);
    EXPECT_EQ(off.data["reason"], "disabled");
    EXPECT_FALSE(remote->pairing_token());

    remote->toggle();
    const std::string token = *remote->pairing_token();
    EXPECT_EQ(token.size(), 22u);
    // These characters need no escaping in a query string, and the token is placed as it is in the
    // phone's address.
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The token must be a string under "token" in an object and match in full: 23 characters or
    // the first 21 are refused, as are a number, an array and the bare string. The reason is the
    // same for all of them, so it does not tell a missing token from a wrong one.
    for (const Json& auth :
         {Json(nullptr), Json::object(), Json{{"token", ""}}, Json{{"token", 42}}, Json{{"token", token + "x"}},
          Json{{"token", token.substr(0, 21)}}, Json::array({token}), Json(token)}) {
        auto v = verdict(auth);
        EXPECT_FALSE(v.accepted) << auth.dump();
        EXPECT_EQ(v.data["reason"], "expired") << auth.dump();
    }
    // A refusal sends nothing to the phone and does not count as a connection.
    EXPECT_TRUE(phone->sent().empty());
    EXPECT_FALSE(remote->status()["connected"].get<bool>());

    EXPECT_TRUE(verdict(Json{{"token", token}}).accepted);
    // The greeting comes first, then the audio source, which the phone needs in order to know
    // whether to record.
    EXPECT_EQ(phone->events_of("s"), (std::vector<std::string>{"connected", "audio_mode"}));
    EXPECT_EQ(phone->sent()[0].data, (Json{{"status", "ok"}}));
    EXPECT_EQ(phone->sent()[1].data, (Json{{"source", "mac"}}));
    EXPECT_TRUE(remote->status()["connected"].get<bool>());
    // The desktop is told, with the phone's address and never the token.
    ASSERT_EQ(desktop.notices.size(), 1u);
    EXPECT_NE(desktop.notices[0].find("198.18.0.9"), std::string::npos);
    EXPECT_EQ(desktop.notices[0].find(token), std::string::npos);

    // Off again: the phone is told, then let go; nothing connects any more.
    remote->toggle();
    EXPECT_EQ(phone->events_of("s"),
              (std::vector<std::string>{"connected", "audio_mode", "server_disabled", "<disconnect>"}));
    // The very token that was accepted a moment ago stops working with the switching off.
    EXPECT_FALSE(verdict(Json{{"token", token}}).accepted);
}

TEST_F(RemoteControlTest, EachSwitchingOnDrawsANewTokenAndTwoTogglesLeaveItOff) {
    EXPECT_EQ(remote->toggle(), (Json{{"enabled", true}, {"tunnel", false}}));
    const std::string first = *remote->pairing_token();
    EXPECT_EQ(remote->toggle(), (Json{{"enabled", false}, {"tunnel", false}}));
    EXPECT_FALSE(remote->enabled());
    Json off = remote->status();
    // While off there is neither token nor address to show, and both come back as null rather than
    // missing.
    EXPECT_TRUE(off["token"].is_null());
    EXPECT_TRUE(off["url"].is_null());
    remote->toggle();
    const std::string second = *remote->pairing_token();
    EXPECT_NE(first, second);
    // A token from the previous period is not revived by switching on again.
    EXPECT_FALSE(remote->token_matches(first));
    Json on = remote->status();
    EXPECT_EQ(on["token"], second);
    EXPECT_EQ(on["port"], 5177);
    // The address is put together from the ip in the same answer, the port given to set_channel
    // and the current token.
    EXPECT_EQ(on["url"], "http://" + on["ip"].get<std::string>() + ":5177/trackpad?token=" + second);
}

TEST_F(RemoteControlTest, TheTokenRunsOutOnlyWhileNoPhoneHoldsIt) {
    make(RemoteControlOptions{.token_lifetime = 10min});
    remote->toggle();
    const std::string first = *remote->pairing_token();
    // The lock ends with the lambda, before the remote next asks for the time through a callback
    // that takes the same mutex.
    auto advance = [&](std::chrono::milliseconds m) {
        std::lock_guard lock(desktop.mutex);
        desktop.now += m;
    };
    // Its last moment, then its tenth minute: gone.
    advance(10min - 1ms);
    // At 9 min 59.999 s the token is still the first one.
    EXPECT_EQ(*remote->pairing_token(), first);
    advance(1ms);
    // At exactly 10 minutes the limit is reached, and reading the token is enough to draw a new
    // one; no timer or toggle is involved.
    const std::string second = *remote->pairing_token();
    EXPECT_NE(second, first);
    EXPECT_FALSE(remote->handle_connect({"late", Json{{"token", first}}, "198.18.0.7"}).accepted);

    // A connected phone keeps it however long it stays; its time starts again when it leaves.
    ASSERT_TRUE(remote->handle_connect({"p", Json{{"token", second}}, "198.18.0.7"}).accepted);
    advance(60min);
    // An hour is six lifetimes, yet the token stays because a phone is connected.
    EXPECT_EQ(*remote->pairing_token(), second);
    remote->handle_disconnect("p");
    // The lifetime runs from the disconnection, not from the drawing: more than 69 minutes after
    // it was drawn, the token still lets the phone back in.
    advance(10min - 1ms);
    EXPECT_TRUE(remote->handle_connect({"back", Json{{"token", second}}, "198.18.0.7"}).accepted);
    remote->handle_disconnect("back");
    // The second departure started another ten minutes, and they are now used up.
    advance(10min);
    EXPECT_NE(*remote->pairing_token(), second);
}

TEST_F(RemoteControlTest, ASecondPhoneReplacesTheFirstWhoseEventsChangeNothing) {
    const std::string first = pair("phone-1");
    const std::string second = pair("phone-2", "198.18.0.8");
    // The first phone learns why before it is cut off; the other order would leave the message
    // without a connection to travel on.
    EXPECT_EQ(phone->events_of(first),
              (std::vector<std::string>{"connected", "audio_mode", "replaced", "<disconnect>"}));
    EXPECT_EQ(phone->events_of(second), (std::vector<std::string>{"connected", "audio_mode"}));

    // Late events of the replaced session, and any of a session never accepted.
    for (const std::string& sid : {first, std::string("stranger")}) {
        // The events are ones that would act on the desktop if they came from the current phone,
        // so an empty call list shows that the sid was checked before any of them ran.
        event(sid, "mouse_move", {{"dx", 5}, {"dy", 5}});
        event(sid, "tap_position", {{"x_ratio", 0.5}, {"y_ratio", 0.5}});
        event(sid, "key_press", {{"combo", "enter"}});
        event(sid, "paste_text", {{"text", "x"}});
        event(sid, "agent_run", {{"agent_id", "a"}});
        event(sid, "start_stream");
    }
    EXPECT_TRUE(desktop.recorded().empty());
    EXPECT_FALSE(remote->streaming());
    // The replaced session's disconnection does not forget the new phone.
    remote->handle_disconnect(first);
    EXPECT_TRUE(remote->status()["connected"].get<bool>());
    // Shows that the second phone still has control after the first one's late disconnection. A
    // click without a button is a left click.
    event(second, "mouse_click", Json::object());
    EXPECT_EQ(desktop.recorded(), (std::vector<std::string>{"click left"}));
}

TEST_F(RemoteControlTest, InputEventsReachTheDesktopAndBadValuesAreIgnored) {
    const std::string sid = pair();
    // One event and the exact calls it should cause; an empty list means that the desktop must not
    // be touched.
    struct Case {
        const char* event;
        Json data;
        std::vector<std::string> want;
    };
    // The primary screen is 1280 x 800 at (100, 50) of the desktop.
    const Case cases[] = {
        {"tap_position", {{"x_ratio", 1.0}, {"y_ratio", 1.0}}, {"click_at 1379 849"}},
        {"tap_position", {{"x_ratio", -0.5}, {"y_ratio", 0.25}}, {"click_at 100 250"}},
        {"tap_position", {{"x_ratio", 0.5}, {"y_ratio", 1e300}}, {"click_at 740 849"}},
        {"tap_position", Json::object(), {"click_at 100 50"}},
        {"tap_position", {{"x_ratio", "0.5"}, {"y_ratio", 0.5}}, {}},
        {"tap_position", nullptr, {}},
        {"tap_position", "0.5,0.5", {}},
        {"mouse_click", Json::array({"right"}), {}},
        {"mouse_move", {{"dx", 10.7}, {"dy", -3.2}}, {"move 10.7 -3.2"}},
        {"mouse_move", {{"dx", true}}, {}},
        {"mouse_click", {{"button", "right"}}, {"click right"}},
        {"mouse_click", {{"button", "double"}}, {"click double"}},
        {"mouse_click", Json::object(), {"click left"}},
        {"mouse_click", {{"button", 3}}, {"click left"}},
        {"mouse_scroll", {{"dy", 3}}, {"scroll 3"}},
        {"mouse_scroll", {{"dy", Json::array()}}, {}},
        {"key_press", {{"combo", "ctrl+shift+t"}}, {"key ctrl+shift+t"}},
        {"key_press", {{"combo", ""}}, {}},
        {"key_press", {{"combo", Json::object()}}, {}},
        {"agent_run", {{"agent_id", ""}}, {}},
        {"agent_run", {{"agent_id", "inconnu"}}, {}},
        {"nonexistent_event", {{"x", 1}}, {}},
    };
    // Taps scale the ratio by the size, limit it to the screen and add the origin. For x = 0.5,
    // 1280 x 0.5 = 640, plus 100 gives 740. For x = 1.0, 1280 is held to the last pixel, 1279,
    // which gives 1379. A ratio of -0.5 is held to 0, and 1e300 to the last row, 50 + 799 = 849.
    for (const auto& c : cases) {
        // Clearing the list for each case makes the comparison exact. A missing ratio counts as 0,
        // while one of the wrong type drops the whole tap; for clicks, a button of the wrong type
        // falls back to the left one.
        desktop.forget();
        event(sid, c.event, c.data);
        EXPECT_EQ(desktop.recorded(), c.want) << c.event << " " << c.data.dump();
    }
    // Without a readable screen a tap does nothing.
    desktop.screen_ok = false;
    desktop.forget();
    event(sid, "tap_position", {{"x_ratio", 0.5}, {"y_ratio", 0.5}});
    EXPECT_TRUE(desktop.recorded().empty());
}

TEST_F(RemoteControlTest, PasteKeepsTheFirstFiveThousandCharacters) {
    const std::string sid = pair();
    // "é" takes two bytes in UTF-8, so this is 6,000 characters in 12,000 bytes, and a limit
    // counted in bytes would give a different result from one counted in characters.
    std::string accents;
    for (int i = 0; i < 6000; ++i) accents += "é";
    event(sid, "paste_text", {{"text", accents}});
    // A number is pasted as its text. The empty string, null and the missing key that follow paste
    // nothing, which leaves two calls out of five events.
    event(sid, "paste_text", {{"text", 42}});
    event(sid, "paste_text", {{"text", ""}});
    event(sid, "paste_text", {{"text", nullptr}});
    event(sid, "paste_text", Json::object());
    auto calls = desktop.recorded();
    ASSERT_EQ(calls.size(), 2u);
    const std::string pasted = calls[0].substr(std::string("paste ").size());
    EXPECT_EQ(utf8_length(pasted), 5000u);
    EXPECT_EQ(pasted.size(), 10000u);  // never cut inside a character
    EXPECT_EQ(calls[1], "paste 42");
}

TEST_F(RemoteControlTest, AgentRunStartsTheAgentsKeyAndSendsTheNextResult) {
    // The order is chosen for the selection: the archived "brut" and "vieux" come first in their
    // tiers and must be passed over, and "vide", with an empty tier, stands before "correcteur"
    // and must not be taken for a correcting agent.
    desktop.agents = {agent("brut", "none", true), agent("vieux", "fast", true), agent("dictee", "none"),
                      agent("vide", ""), agent("correcteur", "fast")};
    const std::string sid = pair();
    ASSERT_TRUE(remote->set_mic_mode("corrected"));
    // "__transcription__" is no agent's id. The remote picks the agent from the mic mode:
    // "corrected" leads to "correcteur", and "raw" to "dictee", the first unarchived agent of tier
    // "none".
    event(sid, "agent_run", {{"agent_id", "__transcription__"}});
    ASSERT_TRUE(remote->set_mic_mode("raw"));
    event(sid, "agent_run", {{"agent_id", "__transcription__"}});
    event(sid, "agent_run", {{"agent_id", "vieux"}});  // archived
    EXPECT_EQ(desktop.recorded(), (std::vector<std::string>{"trigger correcteur", "trigger dictee"}));

    std::function<void(const std::string&)> cb;
    {
        // The callback is copied under the lock and called after it is released, since the remote
        // may use dependencies that take the same mutex.
        std::lock_guard lock(desktop.mutex);
        cb = desktop.result_callback;
    }
    ASSERT_TRUE(cb);
    cb("Texte corrigé");
    auto result = phone->wait(sid, "agent_result");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->data, (Json{{"text", "Texte corrigé"}}));

    // An agent without a bound key: no result is waited for.
    desktop.trigger_ok = false;
    // With the trigger failing, no callback may stay behind, or the result of some later,
    // unrelated run would be sent to the phone.
    event(sid, "agent_run", {{"agent_id", "dictee"}});
    // Locked only after the event has been handled, because the callbacks it runs take this mutex
    // themselves.
    std::lock_guard lock(desktop.mutex);
    EXPECT_FALSE(desktop.result_callback);
}

TEST_F(RemoteControlTest, PhoneDictationIsTranscribedPastedAndCountedWithItsRealDuration) {
    auto ffmpeg = find_program("ffmpeg");
    ORBELO_REQUIRE_PREREQUISITE(ffmpeg.has_value(), "ffmpeg missing");
    orbelo::test::TempDir dir;
    ProcessOptions po;
    // Makes a genuine three-second Opus recording, because the test checks a duration that has to
    // be worked out from the audio.
    po.argv = {ffmpeg->string(),
               "-loglevel",
               "error",
               "-f",
               "lavfi",
               "-i",
               "sine=frequency=440:duration=3",
               "-c:a",
               "libopus",
               (dir.path() / "take.webm").string()};
    auto made = run_process(po, {}, 60s);
    // Shows ffmpeg's own message if it ran and failed, or the launch error if it did not run.
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_text : made.error().detail);
    const std::string webm = *read_file(dir.path() / "take.webm");
    const std::string encoded = sio::base64_encode(webm);

    // The empty word must be dropped before joining: the hint is "Orbelo,Kadrel", without a
    // doubled comma.
    desktop.vocabulary = {"Orbelo", "", "Kadrel"};
    const std::string sid = pair();
    // Heard only while the phone is the audio source.
    event(sid, "audio_data", {{"data", encoded}, {"mime", "audio/webm"}});
    ASSERT_TRUE(remote->set_audio_source("phone"));
    // Index 1, because index 0 is the "audio_mode" sent when the phone connected.
    EXPECT_EQ(phone->wait(sid, "audio_mode", 1)->data, (Json{{"source", "phone"}}));
    event(sid, "audio_data", {{"data", "pas du base64!"}});
    event(sid, "audio_data", {{"data", ""}});
    // The leading space, the capitals and the codecs parameter must not hide the type: the file is
    // still named "phone.webm".
    event(sid, "audio_data", {{"data", encoded}, {"mime", " Audio/WebM;codecs=opus"}});
    // This waits for the first result ever sent, and its text is the good one. So the recording
    // sent while the computer was the source, the broken base64 and the empty data all went
    // without an answer.
    auto done = phone->wait(sid, "transcription_result");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->data, (Json{{"text", "Bonjour depuis le téléphone"}}));
    {
        std::lock_guard lock(desktop.mutex);
        EXPECT_EQ(desktop.transcriptions, 1);
        EXPECT_EQ(desktop.stt_file, "phone.webm");
        EXPECT_EQ(desktop.stt_bias, "Orbelo,Kadrel");
        ASSERT_EQ(desktop.usage.size(), 1u);
        EXPECT_EQ(desktop.usage[0].metric_type, "stt_minutes");
        // 3 s / 60 = 0.05 minutes. The comparison leaves room for rounding only, so an estimated
        // duration would not do.
        EXPECT_DOUBLE_EQ(desktop.usage[0].value, 0.05);  // 3 s of WebM, not 0
        EXPECT_EQ(desktop.usage[0].model, "voxtral-mini-latest");
        EXPECT_EQ(desktop.usage[0].fields["mode"], "phone");
    }
    EXPECT_EQ(desktop.recorded(), (std::vector<std::string>{"paste Bonjour depuis le téléphone"}));
    // The session has to be idle before the next recording, or that one would be answered with
    // "Traitement en cours".
    EXPECT_TRUE(idle());

    // The type sent, the transcription prepared, the answer the phone should get and the file name
    // handed to the transcription.
    struct Case {
        const char* mime;
        Result<std::string> text;
        Json want;
        const char* file;
    };
    // Longer than what the phone is shown: of these 150 characters, the answer keeps the first
    // 100.
    const std::string long_error(150, 'e');
    // The type decides the extension: mp4 gives .m4a, MPEG gives .mp3 despite its capitals, and a
    // type outside the known ones falls back to .webm. An empty text is a normal answer, but there
    // is nothing to paste.
    const Case cases[] = {
        {"audio/mp4", std::string(""), Json{{"text", ""}}, "phone.m4a"},
        {"audio/MPEG", fail(ErrorKind::network, long_error), Json{{"error", std::string(100, 'e')}}, "phone.mp3"},
        {"video/quicktime", std::string(""), Json{{"text", ""}}, "phone.webm"},
    };
    // Index 0 was the successful dictation. The three cases use 1 to 3, which leaves nth at 4 for
    // the busy answer further down.
    std::size_t nth = 1;
    for (const auto& c : cases) {
        // Written without the lock, which is possible only because the previous dictation has
        // finished and the next has not been sent.
        desktop.transcription = c.text;
        desktop.forget();
        event(sid, "audio_data", {{"data", encoded}, {"mime", c.mime}});
        auto r = phone->wait(sid, "transcription_result", nth++);
        ASSERT_TRUE(r) << c.mime;
        EXPECT_EQ(r->data, c.want) << c.mime;
        EXPECT_EQ(desktop.stt_file, c.file);
        EXPECT_TRUE(desktop.recorded().empty()) << c.mime;  // nothing pasted
        EXPECT_TRUE(idle()) << c.mime;
    }
    // Still the single entry of the first dictation: neither the empty texts nor the failure were
    // counted as usage.
    EXPECT_EQ(desktop.usage.size(), 1u);

    // While a voice run processes, the phone is told and nothing is transcribed.
    const StateToken busy = session.acquire_processing();
    ASSERT_TRUE(busy);
    event(sid, "audio_data", {{"data", encoded}});
    auto r = phone->wait(sid, "transcription_result", nth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, (Json{{"error", "Traitement en cours"}}));
    // One successful dictation and three cases make 4; the recording sent while the session was
    // busy did not reach the transcription.
    EXPECT_EQ(desktop.transcriptions, 4);
    session.release_processing(busy);
}

TEST_F(RemoteControlTest, StreamSendsSmallJpegFramesUntilStopped) {
    // Twice the width and height expected from the stream, so 1280 x 800 has to come out as 640 x
    // 400 with its proportions kept.
    desktop.frame = grey_frame(1280, 800, 90);
    const std::string sid = pair();
    event(sid, "start_stream");
    event(sid, "start_stream");  // one thread, not two
    // Waits for the third frame, which shows that the stream goes on by itself after the first.
    auto frame = phone->wait(sid, "screen_frame", 2);
    ASSERT_TRUE(frame);
    auto jpeg = sio::base64_decode(frame->data["data"].get<std::string>());
    ASSERT_TRUE(jpeg);
    int w = 0, h = 0, n = 0;
    // The last argument asks for three channels whatever the JPEG holds; n receives the number in
    // the file.
    unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(jpeg->data()),
                                                  static_cast<int>(jpeg->size()), &w, &h, &n, 3);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 400);
    // JPEG loses some precision, so the grey may differ a little from 90.
    EXPECT_NEAR(pixels[0], 90, 8);
    // The decoder allocates this buffer and leaves it to the caller to free.
    stbi_image_free(pixels);
    event(sid, "stop_stream");
    EXPECT_TRUE(stream_ended());

    // The phone leaving ends it too.
    phone->clear();
    event(sid, "start_stream");
    // The earlier stream had ended before the list was cleared, so this frame can only come from
    // the new one.
    ASSERT_TRUE(phone->wait(sid, "screen_frame"));
    remote->handle_disconnect(sid);
    EXPECT_TRUE(stream_ended());
}

TEST_F(RemoteControlTest, BlackFirstFrameEndsTheStreamWithOnePermissionError) {
    // Every pixel is zero. The remote takes such a first frame as a sign that it is not permitted
    // to capture the screen.
    desktop.frame = grey_frame(320, 200, 0);
    const std::string sid = pair();
    event(sid, "start_stream");
    auto error = phone->wait(sid, "stream_error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->data, (Json{{"reason", "permission"}}));
    // Counting waits for the end of the thread, or a second error or a late frame could arrive
    // after the list was read.
    EXPECT_TRUE(stream_ended());
    auto events = phone->events_of(sid);
    EXPECT_EQ(std::count(events.begin(), events.end(), "screen_frame"), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "stream_error"), 1);
}

// ---- tunnel ----------------------------------------------------------------------------------

class Tunnel : public RemoteControlTest {
protected:
    // A `cloudflared` on PATH that records its arguments and pid, prints `stderr_text` on its
    // standard error, then waits.
    void fake_cloudflared(const std::string& stderr_text) {
        // A directory of its own, so that only the fake is put in front of the programs on PATH.
        const auto bin = dir.path() / "bin";
        std::filesystem::create_directories(bin);
        (void)write_file_atomic(dir.path() / "stderr.txt", stderr_text);
        const auto script = bin / "cloudflared";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before it is run. "exec" lets sleep take over the shell's process, so the recorded pid
        // is the one to stop. "drained" is written after cat returns, which needs a reader once
        // the pipe is full.
        std::ofstream(script) << "#!/bin/sh\n"
                              << "echo \"$*\" > '" << (dir.path() / "args").string() << "'\n"
                              << "echo $$ > '" << (dir.path() / "pid").string() << "'\n"
                              << "cat '" << (dir.path() / "stderr.txt").string() << "' >&2\n"
                              << "echo done > '" << (dir.path() / "drained").string() << "'\n"
                              << "exec sleep 600\n";
        ::chmod(script.c_str(), 0755);
        // Placed first, so the fake is found before an installed cloudflared. The old PATH has to
        // follow it, because the script itself calls cat and sleep.
        env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    }
    // Gives an empty string while the script has not written the file yet, so it can be polled.
    // Trimming removes the newline added by echo.
    std::string file(const char* name) {
        auto text = read_file(dir.path() / name);
        return text ? trim(*text) : std::string();
    }
    bool until(const std::function<bool()>& check) { return orbelo::test::wait_until(check, BOUND); }
    orbelo::test::TempDir dir;
    orbelo::test::EnvGuard env;
};

TEST_F(Tunnel, ItsAddressLeadsThePhoneAddressAndGoesWithTheSwitchingOff) {
    // Lines that only look like it first; then far more log than a pipe holds.
    fake_cloudflared(
        "INF Requesting new quick Tunnel on trycloudflare.com...\n"
        "INF see https://developers.cloudflare.com/ and https://a.b.trycloudflare.com\n"
        "INF https://evil-trycloudflare.com https://x.trycloudflare.com.evil.example\n"
        "INF |  https://quick-fox-12.trycloudflare.com                                  |\n" +
        std::string(300000, 'x') + "\n");
    // toggle() returns with the address already known. Of the log above, only a host with a single
    // label before trycloudflare.com fits: "a.b." has two, "evil-trycloudflare.com" has no dot in
    // front of the name, and the next one goes on after it.
    Json on = remote->toggle();
    EXPECT_EQ(on, (Json{{"enabled", true}, {"tunnel", true}}));
    // No wait is needed: the script writes its arguments and pid before it prints the address that
    // toggle() was waiting for.
    EXPECT_EQ(file("args"), "tunnel --url http://localhost:5177");
    const std::string url = remote->status()["url"];
    // The public address is https and has no port, unlike the one on the local network.
    EXPECT_EQ(url, "https://quick-fox-12.trycloudflare.com/trackpad?token=" + *remote->pairing_token());
    EXPECT_EQ(remote->tunnel_host(), "quick-fox-12.trycloudflare.com");
    EXPECT_TRUE(remote->status()["tunnel"].get<bool>());
    // The rest of its output is read, so it never stalls on a full pipe.
    EXPECT_TRUE(until([&] { return file("drained") == "done"; }));

    const pid_t pid = std::stoi(file("pid"));
    remote->toggle();
    // Signal 0 sends nothing and only asks whether the process can be signalled. The end is polled
    // because a process takes a moment to disappear.
    EXPECT_TRUE(until([&] { return !process_exists(pid) || ::kill(pid, 0) != 0; }));
    EXPECT_FALSE(remote->tunnel_host());
    EXPECT_FALSE(remote->status()["tunnel"].get<bool>());
}

TEST_F(Tunnel, SilentOrMissingToolMeansTheLocalNetwork) {
    // A short wait, since this tool prints no address and toggle() would otherwise hold the test
    // for the normal time.
    make(RemoteControlOptions{.tunnel_wait = 200ms});
    fake_cloudflared("INF starting\n");
    EXPECT_EQ(remote->toggle(), (Json{{"enabled", true}, {"tunnel", false}}));
    EXPECT_EQ(remote->status()["url"].get<std::string>().rfind("http://", 0), 0u);
    // Left running until the switching off.
    const pid_t pid = std::stoi(file("pid"));
    // The silent tool is still running here, although the phone was given the local address.
    EXPECT_EQ(::kill(pid, 0), 0);
    remote->toggle();
    EXPECT_TRUE(until([&] { return ::kill(pid, 0) != 0; }));

    // A directory that does not exist, so no cloudflared is found. The remote must still switch
    // on.
    env.set("PATH", (dir.path() / "nowhere").string());
    EXPECT_EQ(remote->toggle(), (Json{{"enabled", true}, {"tunnel", false}}));
    EXPECT_FALSE(remote->tunnel_host());
}

// ---- routes with the frame -------------------------------------------------------------------

class Routes : public ::testing::Test {
protected:
    void SetUp() override {
        RemoteControlOptions options;
        options.frame_pause = 1ms;
        // Has to come before create_app, so that the application's remote is built on the recorded
        // desktop rather than the real one.
        set_remote_control_setup(options, deps_for(desktop, session));
        ServerConfig config;
        config.data_dir = dir.path();
        config.web_root = fs::path(ORBELO_SOURCE_DIR) / "src" / "api";
        config.local_token = token;
        app = create_app(config);
        remote = app->remote_control();
        ASSERT_TRUE(remote);
        // From here on, events go to the recorder, and addresses are built with the port that
        // call() uses in its Host header.
        remote->set_channel(phone, 5177);
    }
    // The setup is kept outside the fixture and its callbacks refer to this desktop and session,
    // so it has to be emptied before they are destroyed.
    void TearDown() override { set_remote_control_setup({}, {}); }

    // Hands a request straight to the application, with no socket. By default it comes from the
    // computer itself with the local token; the tests play the phone by giving another address and
    // no token.
    Response call(const std::string& method, const std::string& target, const std::string& body = {},
                  const std::string& from = "127.0.0.1", bool local_token = true) {
        Request r;
        r.method = method;
        // With no '?', find returns npos, so substr keeps the whole target as the path and the
        // query stays empty.
        auto q = target.find('?');
        r.path = target.substr(0, q);
        if (q != std::string::npos) r.query_string = target.substr(q + 1);
        r.remote_addr = from;
        r.headers = {{"host", "localhost:5177"}, {"content-type", "application/json"}};
        if (local_token) r.headers.push_back({"x-orbelo-token", token});
        auto data = std::make_shared<std::string>(body);
        auto pos = std::make_shared<std::size_t>(0);
        BodySource source;
        source.content_length = static_cast<long long>(data->size());
        // Delivers the body as a connection would: at most n bytes per call, then 0 once it is
        // used up. The text and position are shared pointers, so copies of this function go on
        // from the same place and stay valid on their own.
        source.read = [data, pos](char* buf, std::size_t n) -> long long {
            std::size_t k = std::min(n, data->size() - *pos);
            std::copy_n(data->data() + *pos, k, buf);
            *pos += k;
            return static_cast<long long>(k);
        };
        return app->handle(r, source);
    }
    // Parses without exceptions: an answer that is not JSON gives a discarded value, so the
    // comparison fails instead of the test aborting.
    static Json json(const Response& r) { return Json::parse(r.body, nullptr, false); }

    orbelo::test::TempDir dir;
    std::string token = random_hex_token(32);
    Desktop desktop;
    SessionState session;
    std::shared_ptr<Recorder> phone = std::make_shared<Recorder>();
    std::unique_ptr<App> app;
    std::shared_ptr<RemoteControl> remote;
};

TEST_F(Routes, PagesFollowTheSwitchAndTheToken) {
    // While the remote is off the reason is "disabled", whatever token the page was opened with.
    auto off = call("GET", "/trackpad?token=abc", {}, "198.18.0.7", false);
    EXPECT_EQ(off.status, 302);
    EXPECT_EQ(off.header("location"), "/connect?reason=disabled");
    ASSERT_EQ(call("POST", "/api/telecommande/toggle").status, 200);
    const std::string first = json(call("GET", "/api/telecommande/status"))["token"];
    // Off and on again, which makes the first token an old one.
    call("POST", "/api/telecommande/toggle");
    call("POST", "/api/telecommande/toggle");
    const std::string current = json(call("GET", "/api/telecommande/status"))["token"];
    // No token, the previous one and the current one with a character added all lead to the same
    // reason, "expired".
    for (const std::string& target :
         {std::string("/trackpad"), "/trackpad?token=" + first, "/trackpad?token=" + current + "x"}) {
        auto r = call("GET", target, {}, "198.18.0.7", false);
        EXPECT_EQ(r.status, 302) << target;
        EXPECT_EQ(r.header("location"), "/connect?reason=expired") << target;
    }
    // Only the page opened with the current token keeps session places for its address.
    EXPECT_EQ(phone->kept(), std::vector<std::string>{});
    auto page = call("GET", "/trackpad?token=" + current, {}, "198.18.0.7", false);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(phone->kept(), std::vector<std::string>{"198.18.0.7"});
    // The page carries the token in a meta tag, from which its script can take it for the
    // connection.
    EXPECT_NE(page.body.find("<meta name=\"pairing-token\" content=\"" + current + "\">"), std::string::npos);
    EXPECT_NE(page.body.find("data-platform=\"linux\""), std::string::npos);
    // The phone records dictation from this page, so its own origin may use the microphone; the
    // launcher below allows it to nobody.
    EXPECT_EQ(page.header("permissions-policy"), "microphone=(self), camera=(), geolocation=()");
    EXPECT_EQ(page.header("referrer-policy"), "no-referrer");  // the token never leaves in a Referer

    auto launcher = call("GET", "/connect", {}, "198.18.0.7", false);
    EXPECT_EQ(launcher.status, 200);
    EXPECT_NE(launcher.body.find("manifest"), std::string::npos);
    EXPECT_EQ(launcher.header("permissions-policy"), "microphone=(), camera=(), geolocation=()");
    auto worker = call("GET", "/sw.js", {}, "198.18.0.7", false);
    EXPECT_EQ(worker.status, 200);
    // Only the beginning is compared, so a charset may follow the type.
    EXPECT_EQ(worker.header("content-type").rfind("application/javascript", 0), 0u);
    EXPECT_EQ(worker.header("service-worker-allowed"), "/");
    EXPECT_NE(worker.body.find("addEventListener('fetch'"), std::string::npos);
}

TEST_F(Routes, ListReadsFromThePhoneNeedTheCurrentPairingToken) {
    // What the route itself answers is another group's business.
    app->router().before([](Request& r) -> std::optional<Response> {
        // Answers in place of the hotkeys route, so a 200 below means that the request got past
        // the token check, whatever the stores hold.
        if (r.path == "/api/hotkeys") return Response::json({{"reached", true}});
        return std::nullopt;
    });
    auto read = [&](const std::string& query) {
        return call("GET", "/api/hotkeys" + query, {}, "198.18.0.7", false).status;
    };
    EXPECT_EQ(read(""), 403);
    EXPECT_EQ(read("?token=" + token), 403);  // the local token is no key from the network
    call("POST", "/api/telecommande/toggle");
    const std::string pairing = *remote->pairing_token();
    EXPECT_EQ(read("?token=" + pairing), 200);
    // The token without its first character: a partial match is not enough.
    EXPECT_EQ(read("?token=" + pairing.substr(1)), 403);
    // The routes of the desktop stay closed to it.
    EXPECT_EQ(call("GET", "/api/telecommande/status?token=" + pairing, {}, "198.18.0.7", false).status, 403);
    call("POST", "/api/telecommande/toggle");
    // Switching off closes the lists as well, not only new connections.
    EXPECT_EQ(read("?token=" + pairing), 403);
}

TEST_F(Routes, QrCodeOptionsAndScreenInfo) {
    auto qr_off = call("GET", "/api/telecommande/qr");
    EXPECT_EQ(qr_off.status, 400);
    EXPECT_EQ(json(qr_off), (Json{{"error", "Telecommande desactivee"}}));
    auto png_off = call("GET", "/api/telecommande/qr.png");
    // The image route refuses in plain text, while the JSON route above wraps the same message in
    // an object.
    EXPECT_EQ(png_off.status, 400);
    EXPECT_EQ(png_off.body, "Telecommande desactivee");

    call("POST", "/api/telecommande/toggle");
    Json status = json(call("GET", "/api/telecommande/status"));
    Json qr = json(call("GET", "/api/telecommande/qr"));
    EXPECT_EQ(qr, (Json{{"qr_src", "/api/telecommande/qr.png"}, {"url", status["url"]}}));
    auto png = call("GET", "/api/telecommande/qr.png");
    ASSERT_EQ(png.status, 200);
    EXPECT_EQ(png.header("content-type"), "image/png");
    // Where zbarimg is installed, the picture is decoded and must give back the exact address.
    // Elsewhere the test goes on without this check.
    if (auto zbarimg = find_program("zbarimg")) {
        (void)write_file_atomic(dir.path() / "qr.png", png.body);
        ProcessOptions po;
        po.argv = {zbarimg->string(), "--quiet", "--raw", (dir.path() / "qr.png").string()};
        auto run = run_process(po, {}, 30s);
        ASSERT_TRUE(run);
        EXPECT_EQ(trim(run->stdout_text), status["url"].get<std::string>());
    }

    // A phone has to be connected for the changes of audio source below to be sent to someone.
    ASSERT_TRUE(remote->handle_connect({"p", Json{{"token", status["token"]}}, "198.18.0.7"}).accepted);
    // A null answer means that only the status is checked; it is used for bodies that cannot be
    // parsed.
    struct Case {
        const char* path;
        std::string body;
        int status;
        Json answer;
    };
    const Json bad_mode = {{"ok", false}, {"error", "Mode must be 'raw' or 'corrected'"}};
    const Json bad_source = {{"ok", false}, {"error", "source must be 'mac' or 'phone'"}};
    const Json bad_body = {{"ok", false}, {"error", "Corps JSON invalide"}};
    // An empty body, a JSON null, a missing key and a null value all choose the default, "raw" or
    // "mac". An empty string does not: it is a value outside the two allowed, like a number, a
    // list or a different case. Arrays and bare strings are refused as bodies before any key is
    // looked up.
    const Case cases[] = {
        {"/api/telecommande/mic-mode", "", 200, {{"ok", true}, {"mic_mode", "raw"}}},
        {"/api/telecommande/mic-mode", R"({"mode":"corrected"})", 200, {{"ok", true}, {"mic_mode", "corrected"}}},
        {"/api/telecommande/mic-mode", R"({"mode":null})", 200, {{"ok", true}, {"mic_mode", "raw"}}},
        {"/api/telecommande/mic-mode", R"({"mode":"CORRECTED"})", 400, bad_mode},
        {"/api/telecommande/mic-mode", R"({"mode":5})", 400, bad_mode},
        {"/api/telecommande/mic-mode", R"({"mode":"raw")", 400, nullptr},
        {"/api/telecommande/mic-mode", R"(["raw"])", 400, bad_body},
        {"/api/telecommande/mic-mode", R"("corrected")", 400, bad_body},
        {"/api/telecommande/mic-mode", "null", 200, {{"ok", true}, {"mic_mode", "raw"}}},
        {"/api/telecommande/mic-mode", R"({"mode":["corrected"]})", 400, bad_mode},
        {"/api/telecommande/mic-mode", R"({"mode":"raw\u0000"})", 400, bad_mode},
        {"/api/telecommande/mic-mode", R"({"mode":""})", 400, bad_mode},
        {"/api/telecommande/audio-source", R"({"source":"phone"})", 200, {{"ok", true}, {"audio_source", "phone"}}},
        {"/api/telecommande/audio-source", "{}", 200, {{"ok", true}, {"audio_source", "mac"}}},
        {"/api/telecommande/audio-source", R"({"source":"tablette"})", 400, bad_source},
        {"/api/telecommande/audio-source", R"({"source":{"a":1}})", 400, bad_source},
        {"/api/telecommande/audio-source", "\xff\xfe", 400, nullptr},
        {"/api/telecommande/audio-source", "[]", 400, bad_body},
        {"/api/telecommande/audio-source", R"({"source":true})", 400, bad_source},
        {"/api/telecommande/audio-source", R"({"source":null})", 200, {{"ok", true}, {"audio_source", "mac"}}},
        {"/api/telecommande/audio-source", R"({"source":")" + std::string(100000, 'p') + "\"}", 400, bad_source},
    };
    for (const auto& c : cases) {
        auto r = call("POST", c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 40);
        if (!c.answer.is_null()) {
            EXPECT_EQ(json(r), c.answer) << c.path << " " << c.body.substr(0, 40);
        }
    }
    // The last accepted request for each option chose its default, and the refused ones after it
    // changed nothing.
    EXPECT_EQ(remote->mic_mode(), "raw");
    EXPECT_EQ(remote->audio_source(), "mac");
    // Each change of the audio source reached the phone at once.
    std::vector<Json> modes;
    for (const auto& s : phone->sent())
        if (s.event == "audio_mode") modes.push_back(s.data["source"]);
    // One from the connection and one for each of the three accepted requests. The repeated "mac"
    // shows that choosing the source already in force is sent again, and the refused requests sent
    // nothing.
    EXPECT_EQ(modes, (std::vector<Json>{"mac", "phone", "mac", "mac"}));
    // The desktop page shows the choices in force.
    call("POST", "/api/telecommande/mic-mode", R"({"mode":"corrected"})");
    call("POST", "/api/telecommande/audio-source", R"({"source":"phone"})");
    // Values other than the defaults were set just before, so this answer cannot be right by
    // accident.
    Json chosen = json(call("GET", "/api/telecommande/status"));
    EXPECT_EQ(chosen["mic_mode"], "corrected");
    EXPECT_EQ(chosen["audio_source"], "phone");
    call("POST", "/api/telecommande/audio-source", R"({"source":"mac"})");

    // Only the size is given, without the screen's position on the desktop.
    EXPECT_EQ(json(call("GET", "/api/telecommande/screen-info")), (Json{{"width", 1280}, {"height", 800}}));
    desktop.screen_ok = false;
    // When the screen cannot be read, the route still answers, with 1920 x 1080 in place of an
    // error.
    EXPECT_EQ(json(call("GET", "/api/telecommande/screen-info")), (Json{{"width", 1920}, {"height", 1080}}));
    // The desktop's routes need the local token like every other.
    EXPECT_EQ(call("POST", "/api/telecommande/toggle", {}, "127.0.0.1", false).status, 403);
}

}  // namespace
}  // namespace orbelo::api
