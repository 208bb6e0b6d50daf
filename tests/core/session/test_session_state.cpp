/*
 * Drives SessionState through idle, recording and processing and checks the tokens that guard each
 * change. A table of short scripts covers the plain transitions, and separate tests cover racing
 * threads, the watchdog, waiting for a human answer and the popup queue. The fixture installs a
 * RecordingShell before each test, and the watchdog's notification arrives there. Tests wait on
 * its event instead of sleeping. The duration given to SessionState is the watchdog's timeout:
 * long where it must stay out of the way, 100 ms where it must act.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>
#include <vector>

#include "core/session/session_state.hpp"
#include "core/session/shell.hpp"
#include "support/wait.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;

// Records notifications so the watchdog's message can be checked.
class RecordingShell : public DesktopShell {
public:
    // Stores the note before setting the event, so a test woken by noted finds it in the list.
    // Readers of notes must take the same mutex.
    void notify(const std::string& title, const std::string& message, double, bool) override {
        std::lock_guard lock(mutex);
        notes.emplace_back(title, message);
        noted.set();
    }
    void notify_stopped() override {}
    void beep(int, double) override {}
    Capsule& capsule() override { return console_shell()->capsule(); }
    bool check_accessibility_permissions() override { return true; }
    bool check_screen_recording_permission() override { return true; }
    std::string show_choice_popup(const std::string&, const std::vector<ChoiceOption>&, bool) override {
        return "cancel";
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> notes;
    // Nothing in this class clears it, so once set it stays set for the rest of the test.
    Event noted;
};

// GoogleTest builds a new fixture for each test, so notes never carry over. TearDown runs after
// the test body has ended, when its local SessionState is already destroyed and can no longer use
// the shell.
class SessionStateTest : public ::testing::Test {
protected:
    void SetUp() override { install_shell(shell_); }
    void TearDown() override { install_shell(nullptr); }
    std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
};

// Each step: an operation, whether it must succeed, and the state after it.
enum class Op {
    acquire_recording,
    release_recording_current,
    // Stale means the token held before the latest acquire, so it needs two granted acquires
    // earlier in the script.
    release_recording_stale,
    start_from_recording,
    acquire_processing,
    release_processing_current,
    release_processing_stale,
    // Releases without passing a token, which skips the check for a current one.
    release_processing_any,
    set_recording_false,
    soft_reset,
};
// Operations that return nothing count as succeeding, even when they are ignored. For them only
// the state in "after" tells what happened.
struct Step {
    Op op;
    bool succeeds;
    AppState after;
};
struct TransitionCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::vector<Step> steps;
};

class Transitions : public SessionStateTest, public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(Transitions, FollowTheTable) {
    SessionState s(10s);
    // 0 stands for no token. It is also what a refused acquire returns.
    StateToken rec = 0, proc = 0, old_rec = 0, old_proc = 0;
    int i = 0;
    for (const auto& step : GetParam().steps) {
        bool ok = true;
        switch (step.op) {
            case Op::acquire_recording:
                old_rec = rec;
                rec = s.acquire_recording("transcription");
                ok = rec != 0;
                // A refused acquire leaves the earlier holder in place, so its token is put back
                // and a later "current" step still releases the right one.
                if (!ok) rec = old_rec;
                break;
            case Op::release_recording_current: ok = s.release_recording(rec); break;
            case Op::release_recording_stale: ok = s.release_recording(old_rec); break;
            case Op::start_from_recording:
                old_proc = proc;
                proc = s.start_processing_from_recording();
                ok = proc != 0;
                if (!ok) proc = old_proc;
                break;
            case Op::acquire_processing:
                old_proc = proc;
                proc = s.acquire_processing();
                ok = proc != 0;
                if (!ok) proc = old_proc;
                break;
            case Op::release_processing_current: s.release_processing(proc); break;
            case Op::release_processing_stale: s.release_processing(old_proc); break;
            case Op::release_processing_any: s.release_processing(); break;
            case Op::set_recording_false: s.set_recording(false); break;
            case Op::soft_reset: s.soft_reset(); break;
        }
        // A failed expectation does not stop the loop, so the case name and step number tell which
        // row went wrong first.
        EXPECT_EQ(ok, step.succeeds) << GetParam().name << " step " << i;
        EXPECT_EQ(s.state(), step.after) << GetParam().name << " step " << i;
        ++i;
    }
}

using enum Op;
constexpr auto I = AppState::idle;
constexpr auto R = AppState::recording;
constexpr auto P = AppState::processing;

// In stale_recording_after_escape the first acquire gives a token, set_recording(false) returns to
// idle, and the second acquire gives a newer one. Releasing the first is refused and the state
// stays recording; releasing the second ends it. The processing case runs the same way after a
// soft reset, but its stale release reports nothing, so its row says true with the state
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, Transitions,
    ::testing::Values(
        TransitionCase{
            "voice_road",
            {{acquire_recording, true, R}, {start_from_recording, true, P}, {release_processing_current, true, I}}},
        TransitionCase{"second_recording_refused", {{acquire_recording, true, R}, {acquire_recording, false, R}}},
        TransitionCase{"processing_refuses_recording_and_processing",
                       {{acquire_processing, true, P}, {acquire_recording, false, P}, {acquire_processing, false, P}}},
        TransitionCase{"start_from_idle_refused", {{start_from_recording, false, I}}},
        TransitionCase{"release_recording_when_idle", {{release_recording_current, false, I}}},
        TransitionCase{"stale_recording_after_escape",
                       {{acquire_recording, true, R},
                        {set_recording_false, true, I},
                        {acquire_recording, true, R},
                        {release_recording_stale, false, R},
                        {release_recording_current, true, I}}},
        TransitionCase{"stale_processing_release_ignored",
                       {{acquire_processing, true, P},
                        {soft_reset, true, I},
                        {acquire_processing, true, P},
                        {release_processing_stale, true, P},
                        {release_processing_current, true, I}}},
        TransitionCase{"release_without_token_is_unconditional",
                       {{acquire_processing, true, P}, {release_processing_any, true, I}}},
        TransitionCase{"set_recording_false_from_processing",
                       {{acquire_processing, true, P}, {set_recording_false, true, I}}},
        TransitionCase{"soft_reset_from_recording", {{acquire_recording, true, R}, {soft_reset, true, I}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Recording and processing each count from 1: the first of each gets 1, and the second processing
// gets 2. A newer processing makes the older token stale.
TEST_F(SessionStateTest, TokensCountSeparatelyAndAreNeverZero) {
    SessionState s(10s);
    StateToken r1 = s.acquire_recording("a");
    StateToken p1 = s.start_processing_from_recording();
    s.release_processing(p1);
    StateToken p2 = s.acquire_processing();
    EXPECT_EQ(r1, 1u);
    EXPECT_EQ(p1, 1u);
    EXPECT_EQ(p2, 2u);
    EXPECT_TRUE(s.is_processing_token_current(p2));
    EXPECT_FALSE(s.is_processing_token_current(p1));
}

TEST_F(SessionStateTest, ModeAndCancelFollowTheTransitions) {
    SessionState s(10s);
    auto r = s.acquire_recording("agent_ab12cd34");
    EXPECT_EQ(s.get_current_mode(), "agent_ab12cd34");
    EXPECT_TRUE(s.check_recording_token(r));
    // Raised while still recording, to show that starting the processing wipes it along with the
    // mode.
    s.request_cancel();
    s.start_processing_from_recording();
    EXPECT_FALSE(s.is_cancel_requested());  // every new processing clears it
    EXPECT_FALSE(s.get_current_mode().has_value());
    s.set_context("sélection");
    s.request_cancel();
    // A soft reset drops both the pending cancel and the context, so neither leaks into the next
    // session.
    s.soft_reset();
    EXPECT_FALSE(s.is_cancel_requested());
    EXPECT_FALSE(s.get_context().has_value());
}

// The outcome depends on thread timing, so the race is repeated on a new state each round.
TEST_F(SessionStateTest, TwoAcquiresAtOnceGiveOneToken) {
    for (int round = 0; round < 50; ++round) {
        SessionState s(10s);
        // Holds both threads until each is ready, so that their acquires come as close together as
        // possible.
        std::barrier start(2);
        std::atomic<int> winners{0};
        auto contend = [&] {
            start.arrive_and_wait();
            if (s.acquire_recording("transcription")) ++winners;
        };
        std::thread a(contend), b(contend);
        // Both threads use locals of this round, so they must be joined before the assertion can
        // leave the function.
        a.join();
        b.join();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
    }
}

TEST_F(SessionStateTest, WatchdogForcesIdleAndTheStaleReleaseIsIgnored) {
    SessionState s(100ms);
    // Atomic because the hook may run on another thread than the one reading the count.
    std::atomic<int> stops{0};
    s.set_recorder_stop_hook([&] { ++stops; });
    StateToken stuck = s.acquire_processing();
    // The checks below do not wait any further, so the forced idle, the cancel request and the
    // recorder stop must all be done before the notification goes out.
    ASSERT_TRUE(shell_->noted.wait_for(10s));
    EXPECT_EQ(s.state(), AppState::idle);
    EXPECT_TRUE(s.is_cancel_requested());
    EXPECT_FALSE(s.is_processing_token_current(stuck));
    EXPECT_EQ(stops.load(), 1);
    {
        std::lock_guard lock(shell_->mutex);
        // Must be an assertion that stops the test, since the next lines index the first note.
        ASSERT_EQ(shell_->notes.size(), 1u);
        EXPECT_EQ(shell_->notes[0].first, "⚠️ Orbelo");
        EXPECT_EQ(shell_->notes[0].second, "Traitement bloqué — reset automatique");
    }
    // A new processing starts; the stuck worker's late release must not end it.
    StateToken next = s.acquire_processing();
    ASSERT_NE(next, 0u);
    s.release_processing(stuck);
    EXPECT_TRUE(s.processing());
    EXPECT_TRUE(s.is_processing_token_current(next));
    s.release_processing(next);
    EXPECT_EQ(s.state(), AppState::idle);
}

TEST_F(SessionStateTest, ReleasedWatchdogStaysSilent) {
    SessionState s(100ms);
    StateToken first = s.acquire_processing();
    s.release_processing(first);
    // The released processing's watchdog ends without acting.
    ASSERT_TRUE(test::wait_until([&] { return s.watchdogs_running() == 0; }));
    // Means something only after the wait above: with no watchdog left running, none can still
    // send a late notification.
    EXPECT_FALSE(shell_->noted.is_set());
    StateToken second = s.acquire_processing();
    EXPECT_TRUE(s.is_processing_token_current(second));
    ASSERT_TRUE(shell_->noted.wait_for(10s));  // the second one's own watchdog
    EXPECT_EQ(s.state(), AppState::idle);
}

// At exit the watchdog of a processing still under way is woken and joined, not left to its
// timeout; the processing goes on and ends as usual, and no later one starts a watchdog.
TEST_F(SessionStateTest, StoppedWatchdogsAreJoinedAndNoneStartsAfter) {
    // An hour is far longer than the test may take, so the watchdog can only end by being woken.
    SessionState s(std::chrono::hours(1));
    StateToken running = s.acquire_processing();
    ASSERT_EQ(s.watchdogs_running(), 1u);
    s.stop_watchdogs();
    // Read without waiting: the watchdog must be gone by the time stop_watchdogs returns.
    EXPECT_EQ(s.watchdogs_running(), 0u);
    EXPECT_TRUE(s.is_processing_token_current(running));
    s.release_processing(running);
    EXPECT_EQ(s.state(), AppState::idle);
    StateToken late = s.acquire_processing();
    // The processing is still granted after the stop; it merely runs without a watchdog.
    EXPECT_NE(late, 0u);
    EXPECT_EQ(s.watchdogs_running(), 0u);
    EXPECT_FALSE(shell_->noted.is_set());
}
TEST_F(SessionStateTest, HumanWait) {
    SessionState s(10s);
    s.start_waiting_for_human();
    EXPECT_TRUE(s.is_waiting_for_human());
    // Nobody signals, so the wait gives up after 50 ms and returns false.
    EXPECT_FALSE(s.wait_for_human_signal(50ms));

    // Starting again opens a new wait after the one that timed out.
    s.start_waiting_for_human();
    s.signal_human_done("oui");  // before the wait: the wait returns at once
    EXPECT_TRUE(s.wait_for_human_signal(10s));
    EXPECT_FALSE(s.is_waiting_for_human());
    EXPECT_EQ(s.get_delegation_answer(), "oui");

    // Called before the thread exists, so its signal cannot arrive ahead of the start.
    s.start_waiting_for_human();
    std::thread answer([&] { s.signal_human_done("non"); });
    EXPECT_TRUE(s.wait_for_human_signal());
    // A thread must be joined before it is destroyed, or the program terminates.
    answer.join();
    EXPECT_EQ(s.get_delegation_answer(), "non");
}

// Popping an empty queue gives no value and no error. The pops further down dereference the result
// directly, which holds because two popups were pushed.
TEST_F(SessionStateTest, PopupQueueIsFifo) {
    SessionState s(10s);
    EXPECT_FALSE(s.pop_popup().has_value());
    EXPECT_FALSE(s.has_popup());
    s.push_popup({"1", "a", "", ""});
    s.push_popup({"2", "b", "", ""});
    EXPECT_TRUE(s.has_popup());
    EXPECT_EQ(s.pop_popup()->id, "1");
    EXPECT_EQ(s.pop_popup()->id, "2");
    EXPECT_FALSE(s.has_popup());
}

// Both calls must return the same object, so the addresses are compared.
TEST_F(SessionStateTest, ProcessWideInstance) { EXPECT_EQ(&get_session_state(), &get_session_state()); }

}  // namespace
}  // namespace orbelo
