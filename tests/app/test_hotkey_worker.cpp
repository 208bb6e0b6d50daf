// SubprocessHotkeyManager against a fake worker program (python3) that plays a script.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "app/hotkey_listener.hpp"
#include "base/threads.hpp"
#include "platform/synthetic_input.hpp"
#include "support/wait.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

const std::string FAKE_WORKER = std::string(ORBELO_SOURCE_DIR) + "/tests/app/fake_hotkey_worker.py";

// Collects what the manager reports through its hooks, which may run on the manager's threads; the
// mutex guards the vectors. The hooks hold a reference to it, so declare it before the manager and
// it will be destroyed after.
struct Recorder {
    std::mutex mutex;
    std::vector<milliseconds> delays;
    std::vector<std::string> notices;
    std::vector<pid_t> started, ended;
    Event notified;
    Event restart;
    Event ended_event;
};

// Each script step becomes one argument of the fake worker, which plays them in order. The hooks
// store their value before setting the event, so a test woken by the event finds the value once it
// has the lock.
WorkerOptions options_for(std::vector<std::string> script, Recorder& rec) {
    WorkerOptions o;
    o.argv = {"/usr/bin/python3", FAKE_WORKER};
    o.argv.insert(o.argv.end(), script.begin(), script.end());
    // Three different values, so that a test can tell from the recorded delay which step of the
    // schedule was used.
    o.restart_delays = {milliseconds(40), milliseconds(80), milliseconds(120)};
    o.terminate_wait = 2s;
    o.kill_wait = 1s;
    o.notify_user = [&rec](const std::string& title, const std::string& message) {
        std::lock_guard lock(rec.mutex);
        rec.notices.push_back(title + ": " + message);
        rec.notified.set();
        return true;
    };
    o.on_worker_started = [&rec](pid_t pid) {
        std::lock_guard lock(rec.mutex);
        rec.started.push_back(pid);
    };
    o.on_worker_ended = [&rec](pid_t pid) {
        std::lock_guard lock(rec.mutex);
        rec.ended.push_back(pid);
        rec.ended_event.set();
    };
    o.on_restart_scheduled = [&rec](milliseconds d) {
        std::lock_guard lock(rec.mutex);
        rec.delays.push_back(d);
        rec.restart.set();
    };
    return o;
}

TEST(SubprocessHotkeyManager, DispatchesBoundCombosAndSkipsJunk) {
    Recorder rec;
    std::atomic<int> a{0}, unbound{0};
    Event a_called;
    {
        // The script sends a line that is no message, a combination nobody registered, then
        // "shift+ctrl+a". The last one must reach the callback registered as "ctrl+shift+a", so
        // the order of the modifiers does not matter.
        SubprocessHotkeyManager manager(
            options_for({"ready", "junk", "combo=ctrl+shift+z", "combo=shift+ctrl+a", "wait"}, rec));
        manager.register_hotkey("ctrl+shift+a", [&] {
            a.fetch_add(1);
            a_called.set();
        });
        ASSERT_TRUE(manager.start());
        ASSERT_TRUE(a_called.wait_for(test::WAIT_BOUND));
        EXPECT_EQ(a.load(), 1);
        ASSERT_TRUE(manager.worker_pid());
        manager.stop();
        EXPECT_FALSE(manager.worker_pid());
    }
    std::lock_guard lock(rec.mutex);
    ASSERT_EQ(rec.started.size(), 1u);
    // The same single pid was started and ended, so stop() finished the worker and none was left
    // running or started again.
    EXPECT_EQ(rec.ended, rec.started);
    EXPECT_TRUE(rec.delays.empty());  // a stop is not a crash
    EXPECT_TRUE(rec.notices.empty());
}

// The worker reports combinations only: the program's own Command-V is known by its key's
// name and dropped once; the user's Command-V after it, Escape and double Escape pass.
TEST(SubprocessHotkeyManager, OnlyTheChordThisProgramSentIsDropped) {
    // The record of sent keys is shared by the whole process, so it is emptied before and after to
    // keep tests independent.
    platform::clear_synthetic_keys();
    platform::note_synthetic_key(55, true, "cmd");
    platform::note_synthetic_key(9, true, "v");
    Recorder rec;
    std::atomic<int> pastes{0}, escapes{0}, emergencies{0};
    Event done;
    {
        HotkeyTimings timings;
        // Without a debounce, the second cmd+v cannot be lost for coming too soon after the first.
        // The count of one paste below is then due to the synthetic key rule: the first is
        // dropped, the second passes.
        timings.debounce = 0ms;
        SubprocessHotkeyManager manager(options_for({"ready", "combo=cmd+v", "combo=escape", "emergency", "combo=cmd+v",
                                                     "combo=ctrl+shift+f", "wait"},
                                                    rec),
                                        timings);
        manager.register_hotkey("cmd+v", [&] { pastes.fetch_add(1); });
        // The last line: every combination before it has been dispatched.
        manager.register_hotkey("ctrl+shift+f", [&] { done.set(); });
        manager.register_hotkey("escape", [&] { escapes.fetch_add(1); });
        manager.set_emergency_callback([&] { emergencies.fetch_add(1); });
        ASSERT_TRUE(manager.start());
        ASSERT_TRUE(done.wait_for(test::WAIT_BOUND));
        manager.stop();  // joins the callback threads
    }
    EXPECT_EQ(pastes.load(), 1);
    // The emergency line runs its own callback and does not count as another Escape.
    EXPECT_EQ(escapes.load(), 1);
    EXPECT_EQ(emergencies.load(), 1);
    EXPECT_FALSE(platform::take_synthetic_key_name("v"));  // used up by the program's own chord
    platform::clear_synthetic_keys();
}

TEST(SubprocessHotkeyManager, ReadyOnlyOnceTheWorkerSaysSo) {
    Recorder rec;
    struct Case {
        std::vector<std::string> script;
        bool ready;
    } cases[] = {{{"ready", "wait"}, true}, {{"wait"}, false}};
    for (const auto& c : cases) {
        SubprocessHotkeyManager manager(options_for(c.script, rec));
        manager.register_hotkey("ctrl+shift+a", [] {});
        // start() succeeds for the silent worker as well: it reports that the worker was launched,
        // while wait_ready() reports that it answered.
        ASSERT_TRUE(manager.start());
        // The silent worker is given a short bound: it never answers.
        EXPECT_EQ(manager.wait_ready(c.ready ? test::WAIT_BOUND : 300ms), c.ready);
        manager.stop();
    }
}

// The worker exits at once and never says it is ready. The first crash schedules 40 ms, the second
// 80 ms, and the third gives up with one notice, which makes three starts and two delays. The 120
// ms step is not used on this path.
TEST(SubprocessHotkeyManager, QuickCrashesRestartAfterOneThenTwoDelaysThenGiveUp) {
    Recorder rec;
    SubprocessHotkeyManager manager(options_for({"exit=1"}, rec));
    manager.register_hotkey("ctrl+shift+a", [] {});
    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(rec.notified.wait_for(test::WAIT_BOUND));
    EXPECT_TRUE(manager.gave_up());
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.delays, (std::vector<milliseconds>{milliseconds(40), milliseconds(80)}));
    EXPECT_EQ(rec.started.size(), 3u);
    ASSERT_EQ(rec.notices.size(), 1u);
    EXPECT_EQ(rec.notices[0],
              "Hotkeys inactifs: Les raccourcis globaux ne répondent plus. Relancez Orbelo pour corriger.");
}

TEST(SubprocessHotkeyManager, ReadyResetsTheCountAndALongRunTakesTheLastDelay) {
    Recorder rec;
    auto options = options_for({"ready", "sleep=0.3", "exit=1"}, rec);
    // The worker lives for about 300 ms, longer than this 100 ms limit, so its exit is not a quick
    // crash. The restart takes the last delay, 120 ms, and the crash count stays at 0.
    options.quick_crash_uptime = 100ms;
    SubprocessHotkeyManager manager(options);
    manager.register_hotkey("ctrl+shift+a", [] {});
    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(rec.restart.wait_for(test::WAIT_BOUND));
    manager.stop();
    std::lock_guard lock(rec.mutex);
    // At least one, not exactly one: the restarted worker may crash again before stop() takes
    // effect.
    ASSERT_GE(rec.delays.size(), 1u);
    EXPECT_EQ(rec.delays[0], milliseconds(120));
    EXPECT_EQ(manager.crash_count(), 0);
}

TEST(SubprocessHotkeyManager, EmergencyCallbackMayStopTheManagerFromTheReader) {
    Recorder rec;
    SubprocessHotkeyManager manager(options_for({"ready", "emergency", "wait"}, rec));
    manager.register_hotkey("escape", [] {});
    Event done;
    manager.set_emergency_callback([&] {
        // The reader thread cannot join itself, so stop() must be able to return when called from
        // here.
        manager.stop();  // runs on the reader thread itself
        done.set();
    });
    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(done.wait_for(test::WAIT_BOUND));
    // The end of the worker is awaited separately, because the callback having returned from
    // stop() does not show that the end was reported.
    ASSERT_TRUE(rec.ended_event.wait_for(test::WAIT_BOUND));
    std::lock_guard lock(rec.mutex);
    EXPECT_TRUE(rec.delays.empty());
}

// With no combination registered there is nothing to listen for: start() still reports success,
// but no worker process exists.
TEST(SubprocessHotkeyManager, StartWithoutBindingStartsNothing) {
    Recorder rec;
    SubprocessHotkeyManager manager(options_for({"ready", "wait"}, rec));
    EXPECT_TRUE(manager.start());
    EXPECT_FALSE(manager.worker_pid());
}

}  // namespace
}  // namespace orbelo
