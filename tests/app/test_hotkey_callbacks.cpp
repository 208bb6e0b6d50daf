/*
 * Drives the hotkey control against a voice rig with a fake model, microphone, shell and
 * clipboard, checking what each key does to the recording and processing slot. Tests wrap an
 * action with gated() to exercise the debounce, pause and sign-in gates, or call on_escape(),
 * on_audio_timeout() and the others directly to skip them. The control, the voice handlers and the
 * test share one state, recorder and history through rig.services(), so a key pressed in one shows
 * in the others. Races are staged by hooks that press a key at a chosen notice, input event or
 * microphone opening, or by a barrier. Work handed to threads must be waited for before its
 * results are read.
 */
#include "app/hotkey_callbacks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "app/agent_hotkeys.hpp"
#include "core/llm/prompts.hpp"
#include "handlers/voice_rig.hpp"
#include "ui/notifications.hpp"
#include "support/wait.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;
using test::Endpoint;
using test::Notice;
using test::VoiceRig;

// Whether the capsule returns to rest by itself after this notice: a finished action, a
// failure or a warning, never working dots that stay until the next take.
bool rests_on_its_own(const Notice& n) {
    // A notice is a pair, title then text, and the route is worked out from both.
    const NotifyRoute route = notify_route(n.first, n.second);
    return route != NotifyRoute::processing && route != NotifyRoute::recording;
}

// The rig plus a control on it, with a clock the test moves and tracked threads of its own.
class CallbacksTest : public ::testing::Test {
protected:
    // The handlers start their workers through the rig, while the control starts its own in
    // `threads`. That makes two separate waits: rig.join_workers() for a handler's take,
    // wait_tracked() for a take ended by the recording cap.
    CallbacksTest() {
        transcription.set_thread_func(rig.thread_func());
        translation.set_thread_func(rig.thread_func());
        HotkeyControlServices s;
        s.voice = rig.services();
        s.clock_ms = [this] { return now.load(); };
        // Read through a callback at the time of use, under the same lock as the setter, so a
        // change of mode reaches a control that is already built.
        s.history_output_mode = [this] {
            std::lock_guard lock(mode_mutex);
            return history_mode;
        };
        s.transcription = &transcription;
        s.threads = &threads;
        control = std::make_unique<HotkeyControl>(std::move(s));
    }
    // Tracked threads may still use the control, the rig and the state, so they must end before
    // any member is destroyed. GoogleTest's fatal assertions belong in a void function and not in
    // a destructor, hence the helper.
    ~CallbacksTest() override { wait_tracked(); }

    // Each wait is bounded, so a stuck thread fails the test by name instead of hanging it. The
    // first failure returns from this helper only; the calling test goes on.
    void wait_tracked() {
        for (const auto& t : threads.snapshot()) ASSERT_TRUE(t.finished->wait_for(test::WAIT_BOUND)) << t.name;
    }
    void add_history(const std::string& mode, const std::string& input, const std::string& output,
                     Json metadata = Json::object()) {
        ASSERT_TRUE(rig.history->add(HistoryEntry::create(mode, input, output, 10, true, metadata)));
    }
    void set_history_mode(const std::string& mode) {
        std::lock_guard lock(mode_mutex);
        history_mode = mode;
    }

    // Declared first because the handlers below are initialised from its services; members are
    // destroyed in reverse order, so it also outlives them and the control.
    VoiceRig rig;
    TranscriptionHandler transcription{rig.services()};
    TranslationHandler translation{rig.services()};
    TrackedThreads threads;
    // Milliseconds, moved by the tests alone. `now = now + x` is a load followed by a store, so
    // just one thread at a time may advance it.
    std::atomic<double> now{100000};
    std::mutex mode_mutex;
    std::string history_mode = "paste";
    std::unique_ptr<HotkeyControl> control;
};

// The clock goes 100000 (a accepted), 100300 (b refused), 100400 (Escape), 100600 (b accepted).
// The callable returns whether its action ran, and a dropped key raises no notice.
TEST_F(CallbacksTest, GlobalDebounceDropsTheSecondKeyButNotEscape) {
    int a = 0, b = 0, escape = 0;
    auto key_a = control->gated([&] { ++a; }, "a");
    auto key_b = control->gated([&] { ++b; }, "b");
    auto esc = control->gated([&] { ++escape; }, "escape", true);

    EXPECT_TRUE(key_a());
    now = now + 300;
    EXPECT_FALSE(key_b());  // 300 ms after the first
    now = now + 100;
    EXPECT_TRUE(esc());  // Escape passes right after another key
    now = now + 200;
    // Also only 200 ms after Escape and 300 ms after the refused press. A 300 ms gap was too short
    // above, so passing here shows that neither of those restarted the window.
    EXPECT_TRUE(key_b());  // 600 ms after the last accepted key
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(escape, 1);
    EXPECT_TRUE(rig.shell->notices().empty());
}

TEST_F(CallbacksTest, PausedIgnoresEverythingButEscapeSilently) {
    transcription.on_hotkey();
    ASSERT_TRUE(rig.state.is_recording());
    // Set straight on the state, so the recording goes on; on_pause_resume() would have ended it,
    // leaving nothing for Escape to stop.
    rig.state.set_paused(true);
    int calls = 0;
    auto key = control->gated([&] { ++calls; }, "ctrl+shift+t");
    EXPECT_FALSE(key());
    EXPECT_EQ(calls, 0);
    // Drops the notices of the take's start, so the check below sees those of Escape alone.
    rig.shell->clear();

    auto esc = control->gated([&] { control->on_escape(); }, "escape", true);
    EXPECT_TRUE(esc());
    EXPECT_EQ(rig.state.state(), AppState::idle);
    EXPECT_FALSE(rig.recorder.is_recording());
    EXPECT_TRUE(rig.shell->notices().empty());
    EXPECT_EQ(rig.shell->stopped, 1);
}

TEST_F(CallbacksTest, SignedOutInHostedModeNeedsASignIn) {
    rig.hosted(std::nullopt);
    int calls = 0;
    EXPECT_FALSE(control->gated([&] { ++calls; }, "ctrl+shift+t")());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(rig.shell->notices(), (std::vector<Notice>{{"Orbelo", "Connexion requise"}}));
    // The refused key does not count for the debounce.
    rig.hosted();
    // The clock has not moved since the refusal: had the refused press stored its time, this one
    // would fall inside the window and be dropped.
    EXPECT_TRUE(control->gated([&] { ++calls; }, "ctrl+shift+t")());
    EXPECT_EQ(calls, 1);
}

// Two keys in the same instant: the test and the store of the last time are one step.
TEST_F(CallbacksTest, TwoKeysInTheSameInstantLetExactlyOneThrough) {
    std::atomic<int> passed{0};
    auto key = control->gated([&] { ++passed; }, "k");
    // The completion step runs once both threads have arrived and before either is released, so
    // both read the same time. It runs at both waits of a round, which moves the clock by 2000 ms
    // per round.
    std::barrier sync(2, [&]() noexcept {
        now = now + 1000;  // every round starts a fresh debounce window
    });
    constexpr int ROUNDS = 200;
    std::vector<int> per_round(ROUNDS, 0);
    std::mutex m;
    auto worker = [&] {
        for (int i = 0; i < ROUNDS; ++i) {
            sync.arrive_and_wait();
            if (key()) {
                // Both threads reach this in the same round only when the gate has failed; the
                // lock keeps that count at a true 2.
                std::lock_guard lock(m);
                ++per_round[i];
            }
            // Holds the faster thread until the other has tried its key. Without this wait the
            // clock could advance between the two presses, and both would rightly pass.
            sync.arrive_and_wait();
        }
    };
    std::thread t1(worker), t2(worker);
    t1.join();
    t2.join();
    // 2 would mean both keys read the old time before either stored its own, 0 that both were
    // dropped. Checked after the joins, since returning early with a joinable std::thread would
    // end the program.
    for (int i = 0; i < ROUNDS; ++i) ASSERT_EQ(per_round[i], 1) << "round " << i;
}

TEST_F(CallbacksTest, EscapeInItsFourStates) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::optional<Notice> notice;
        int stopped;
        bool cancel;
    };
    // The "désync" case starts the recorder behind the state's back: the state says idle while the
    // microphone records. Escape must stop it all the same, and it is the one case that tells the
    // user. Cancel is requested only where a run is processing.
    const Case cases[] = {
        {"idle", [] {}, std::nullopt, 0, false},
        {"recording", [&] { transcription.on_hotkey(); }, std::nullopt, 1, false},
        {"désync", [&] { ASSERT_TRUE(rig.recorder.start()); }, Notice{"⚠️ Reset", "Enregistrement arrêté (sync)"},
         0, false},
        {"processing", [&] { ASSERT_NE(rig.state.acquire_processing(), 0u); }, std::nullopt, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        // Setting up a case can raise notices and stop counts of its own; both are reset so that
        // the checks measure Escape alone.
        rig.shell->clear();
        rig.shell->stopped = 0;
        control->on_escape();
        EXPECT_EQ(rig.state.state(), AppState::idle);
        EXPECT_FALSE(rig.state.get_current_mode().has_value());
        EXPECT_FALSE(rig.recorder.is_recording());
        EXPECT_EQ(rig.shell->last(), c.notice);
        EXPECT_TRUE(!c.notice || rests_on_its_own(*c.notice));
        EXPECT_EQ(rig.shell->stopped, c.stopped);
        EXPECT_EQ(rig.state.is_cancel_requested(), c.cancel);
        // The processing case leaves the request standing, and it must not reach whatever runs
        // next on this state.
        rig.state.clear_cancel();
    }
}

// Escape while the take is transcribed: idle at once; the worker's end leaves the recording
// that started meanwhile as it is, and nothing is pasted or logged.
TEST_F(CallbacksTest, EscapeDuringProcessingFreesTheSlotAtOnce) {
    std::optional<AppState> after_escape;
    // The hook runs in the middle of the take's own processing, which puts Escape and the next
    // recording at an exact point without sleeps.
    rig.shell->on_notice = [&](const Notice& n) {
        if (n.second != "Transcription...") return;
        control->on_escape();
        after_escape = rig.state.state();
        // Acquiring returns a non-zero token on success, so this also proves that Escape had
        // really freed the slot.
        ASSERT_NE(rig.state.acquire_recording("ghostwriter"), 0u);
        rig.state.set_context("sélection suivante");
    };
    rig.dictate(translation, 1.0);

    EXPECT_EQ(after_escape, std::optional<AppState>(AppState::idle));
    EXPECT_TRUE(rig.state.is_recording());
    EXPECT_EQ(rig.state.get_current_mode(), std::optional<std::string>("ghostwriter"));
    // The old worker finishes after this context was set. Cleaning up without checking that the
    // slot is still its own would wipe the new take's mode and selection.
    EXPECT_EQ(rig.state.get_context(), std::optional<std::string>("sélection suivante"));
    EXPECT_EQ(rig.chat_calls(), 0u);
    EXPECT_TRUE(rig.pasted().empty());
    EXPECT_TRUE(rig.history->entries().empty());
}

TEST_F(CallbacksTest, RecordingTimeout) {
    struct Case {
        double seconds;
        std::optional<Notice> refusal;
    } cases[] = {
        {0.25, Notice{"⚠️ Timeout", "Pas assez d'audio"}},  // 0.3 s with the tail
        {1.0, std::nullopt},
    };
    // The refused take has to come first: the thread list, the pastes and the history all keep
    // what the successful take adds, and a finished thread stays listed until cleanup_finished().
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        translation.on_hotkey();  // whatever mode recorded, the take is a plain transcription
        ASSERT_TRUE(rig.state.is_recording());
        rig.feed(c.seconds);
        control->on_audio_timeout();
        wait_tracked();
        EXPECT_TRUE(rig.shell->saw({"Auto-stop", "Traitement automatique..."}));
        if (c.refusal) {
            EXPECT_EQ(rig.shell->last(), c.refusal);
            EXPECT_TRUE(threads.snapshot().empty());
        } else {
            const auto tracked = threads.snapshot();
            ASSERT_EQ(tracked.size(), 1u);
            EXPECT_EQ(tracked[0].name, "timeout_process");
            EXPECT_EQ(rig.pasted(), std::vector<std::string>{"Bonjour le monde"});
            // The take was begun by the translation key, so a chat call here would mean its mode
            // had survived the cap.
            EXPECT_EQ(rig.chat_calls(), 0u);
            ASSERT_EQ(rig.history->entries().size(), 1u);
            EXPECT_EQ(rig.history->entries()[0].mode, "transcription");
        }
        EXPECT_EQ(rig.state.state(), AppState::idle);
        EXPECT_FALSE(rig.recorder.is_recording());
    }
}

TEST_F(CallbacksTest, TimeoutDuringProcessingIsIgnored) {
    const StateToken busy = rig.state.acquire_processing();
    control->on_audio_timeout();
    // Comparing the token, not just the state, would also catch a slot that was released and then
    // taken by another run.
    EXPECT_TRUE(rig.state.is_processing_token_current(busy));
    EXPECT_TRUE(rig.shell->notices().empty());
    rig.state.release_processing(busy);
}

TEST(HotkeyCallbacks, HistoryKey) {
    struct Case {
        const char* mode;
        bool has_entry;
        std::vector<std::string> pasted;
        std::optional<Notice> notice;
    } cases[] = {
        {"clipboard", true, {}, std::nullopt},
        {"paste", true, {"ancienne sortie"}, std::nullopt},
        {"paste", false, {}, Notice{"⚠️ Historique", "Vide"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.has_entry ? " avec entrée" : " vide"));
        // A rig for each case, so that the "Vide" case starts from an empty history.
        VoiceRig local;
        HotkeyControlServices s;
        s.voice = local.services();
        const std::string mode = c.mode;
        s.history_output_mode = [mode] { return mode; };
        HotkeyControl own(std::move(s));
        if (c.has_entry) {
            ASSERT_TRUE(local.history->add(HistoryEntry::create("agent", "q", "ancienne sortie")));
        }
        // With a single entry stored, 1 reaches it.
        own.on_history(1);
        EXPECT_EQ(local.pasted(), c.pasted);
        EXPECT_EQ(local.shell->last(), c.notice);
        EXPECT_TRUE(!c.notice || rests_on_its_own(*c.notice));
    }
}

TEST(HotkeyCallbacks, RepeatLastAction) {
    struct Case {
        const char* mode;
        Json metadata;
        std::optional<std::pair<const char*, std::string>> chat;  // prompt id, user message
        std::string pasted;
    };
    // An agent's entry is pasted again as stored, without the model. The other modes send the
    // stored input anew: a translation sends "Bonjour" alone, while a ghost-writer entry puts the
    // context from its metadata ahead of the instructions.
    const Case cases[] = {
        {"agent", Json::object(), std::nullopt, "ancienne sortie"},
        {"traduction", Json::object(), std::pair{"traduction_en", std::string("Bonjour")}, "Nouvelle réponse"},
        {"ghostwriter", Json{{"context", "Le texte"}},
         std::pair{"ghostwriter_with_context", std::string("Texte source:\nLe texte\n\nInstructions: Bonjour")},
         "Nouvelle réponse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        VoiceRig local;
        auto account = local.hosted();
        HotkeyControlServices s;
        s.voice = local.services();
        HotkeyControl own(std::move(s));
        ASSERT_TRUE(
            local.history->add(HistoryEntry::create(c.mode, "Bonjour", "ancienne sortie", 5, true, c.metadata)));
        // Queued for the agent case too, where it must stay unused: the stored output is pasted
        // and no chat call is made.
        local.fake.push_chat_text("Nouvelle réponse", 4, 2);
        own.on_repeat_last();

        EXPECT_EQ(local.pasted(), std::vector<std::string>{c.pasted});
        EXPECT_EQ(local.shell->last(), (Notice{"✅ Repeat", "Collé!"}));
        EXPECT_TRUE(rests_on_its_own(*local.shell->last()));
        if (c.chat) {
            const Json body = local.last_chat_body();
            EXPECT_EQ(body["messages"][0]["content"], *get_prompt(c.chat->first));
            EXPECT_EQ(body["messages"][1]["content"], c.chat->second);
            EXPECT_TRUE(local.shell->saw({"Repeat", std::string("Re-traitement ") + c.mode + "..."}));
            const auto rows = account->events();
            // Exactly one usage row per repeated call, recorded under the original mode with the
            // repeat key as its source.
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].metric_type, "llm_tokens");
            EXPECT_EQ(rows[0].fields["source"], "repeat_hotkey");
            EXPECT_EQ(rows[0].fields["mode"], c.mode);
        } else {
            EXPECT_EQ(local.chat_calls(), 0u);
        }
        EXPECT_EQ(local.state.state(), AppState::idle);
    }
}

TEST_F(CallbacksTest, RepeatRefusalsAndFailure) {
    control->on_repeat_last();
    EXPECT_EQ(rig.shell->last(), (Notice{"⚠️ Repeat", "Historique vide"}));
    EXPECT_TRUE(rests_on_its_own(*rig.shell->last()));

    add_history("traduction", "Bonjour", "Hello");
    // The recording holds the slot. The entry just added rules out the empty-history refusal, so
    // silence below can come only from being busy.
    transcription.on_hotkey();  // busy: ignored
    rig.shell->clear();
    control->on_repeat_last();
    EXPECT_TRUE(rig.shell->notices().empty());
    // Frees the slot; otherwise the next repeat would be ignored as well and the failure path
    // never reached.
    control->on_escape();

    rig.fake.push_error(Endpoint::chat, 500, "panne");
    control->on_repeat_last();
    EXPECT_EQ(rig.shell->last(), (Notice{"❌ Repeat", "Erreur"}));
    EXPECT_TRUE(rests_on_its_own(*rig.shell->last()));
    EXPECT_TRUE(rig.pasted().empty());
    EXPECT_EQ(rig.state.state(), AppState::idle);
}

TEST_F(CallbacksTest, PauseStopsTheRecordingThenResumes) {
    transcription.on_hotkey();
    ASSERT_TRUE(rig.state.is_recording());
    control->on_pause_resume();
    EXPECT_TRUE(rig.state.is_paused());
    EXPECT_EQ(rig.state.state(), AppState::idle);
    EXPECT_FALSE(rig.recorder.is_recording());
    EXPECT_EQ(rig.shell->stopped, 1);
    const std::optional<Notice> paused = rig.shell->last();
    // Fatal, because the next line dereferences the optional.
    ASSERT_EQ(paused, (Notice{"✅ Pause", "Hotkeys désactivés (reprise depuis l'interface web)"}));
    EXPECT_TRUE(rests_on_its_own(*paused));
    control->on_pause_resume();
    EXPECT_FALSE(rig.state.is_paused());
    const std::optional<Notice> resumed = rig.shell->last();
    ASSERT_EQ(resumed, (Notice{"✅ Reprise", "Hotkeys actifs"}));
    EXPECT_TRUE(rests_on_its_own(*resumed));
}

// Escape or pause pressed while the microphone is still opening ends the take, whether a voice
// mode's key or an agent's key began it: the microphone that opens after them is stopped, not
// left recording while the program says idle.
TEST(HotkeyCallbacks, ATakeEndedWhileTheMicrophoneOpensIsNotRecorded) {
    for (const bool agent_key : {false, true})
        for (const bool by_pause : {false, true}) {
            SCOPED_TRACE(std::string(agent_key ? "touche d'agent, " : "mode vocal, ") + (by_pause ? "pause" : "Échap"));
            VoiceRig rig;
            TranscriptionHandler handler{rig.services()};
            HotkeyControlServices s;
            s.voice = rig.services();
            s.transcription = &handler;
            HotkeyControl control(std::move(s));
            Agent agent;
            agent.id = "voix";
            agent.name = "Agent vocal";
            agent.capture_screenshot = "never";
            const HotkeyAction agent_press = make_agent_handler_factory(rig.services())->make_voice_handler(agent);
            // Fires during the press below, while the microphone is being opened, so the take is
            // ended at that point in every combination.
            rig.mic.while_opening = [&] { by_pause ? control.on_pause_resume() : control.on_escape(); };
            agent_key ? agent_press() : handler.on_hotkey();
            EXPECT_EQ(rig.state.state(), AppState::idle);
            EXPECT_FALSE(rig.recorder.is_recording());
            EXPECT_NE(rig.mic.stream.load(), nullptr);  // it did open, after the take had ended
        }
}

// A ghost-writer take ended by Escape, by pause or by the recording cap takes its selection
// with it: the next take, with nothing selected, sends the instructions alone.
TEST_F(CallbacksTest, AnEndedGhostwriterTakeLeavesNoSelectionBehind) {
    // Each way of ending a take must leave the program ready for the next one, since the loop
    // dictates again at once.
    struct Case {
        const char* name;
        std::function<void()> end_take;
    } cases[] = {
        {"Échap", [&] { control->on_escape(); }},
        {"pause",
         [&] {
             control->on_pause_resume();
             // The second press lifts the pause; the first one had already ended the take.
             control->on_pause_resume();
         }},
        {"plafond",
         [&] {
             control->on_audio_timeout();
             // The capped take is transcribed on a tracked thread, which must finish before the
             // context is read and the next dictation starts.
             wait_tracked();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GhostwriterHandler ghostwriter(rig.services());
        ghostwriter.set_thread_func(rig.thread_func());
        rig.select("Ancienne sélection");
        ghostwriter.on_hotkey();
        // Confirms that the selection was held from the key press on; without it, the check after
        // the take would pass on a context that was never set.
        ASSERT_EQ(rig.state.get_context(), std::optional<std::string>("Ancienne sélection"));
        rig.feed(1.0);
        c.end_take();
        EXPECT_EQ(rig.state.get_context(), std::nullopt);

        rig.select(std::nullopt);
        rig.fake.push_chat_text("Texte rédigé.");
        now = now + 1000;
        rig.dictate(ghostwriter, 1.0);
        const Json body = rig.last_chat_body();
        ASSERT_EQ(body["messages"].size(), 2u);
        // A leftover selection would show here as the prompt with context, and in the user message
        // as a source text ahead of the instructions.
        EXPECT_EQ(body["messages"][0]["content"], *get_prompt("ghostwriter_simple"));
        EXPECT_EQ(body["messages"][1]["content"], "Bonjour le monde");
        EXPECT_EQ(rig.state.state(), AppState::idle);
    }
}

// Escape once the model has answered, or while the answer is being pasted, never pastes over
// the user's selection: neither when another run has taken the slot since (and cleared the
// cancel flag), nor once the paste has begun preparing the clipboard.
TEST_F(CallbacksTest, EscapeAfterTheAnswerNeverPastesOverTheSelection) {
    enum class When { before_answer_then_another_run, during_the_paste };
    struct Case {
        const char* name;
        bool voice;  // the ghost-writer (dictated instructions), else the correction
        When when;
    } cases[] = {
        {"rédaction, autre traitement", true, When::before_answer_then_another_run},
        {"rédaction, pendant le collage", true, When::during_the_paste},
        {"correction, autre traitement", false, When::before_answer_then_another_run},
        {"correction, pendant le collage", false, When::during_the_paste},
    };
    // Kept so that the hook can pass events on to the rig's own listener and so that it can be put
    // back after each case.
    const auto forward = rig.input.on_event;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.select("Texte de l'utilisateur");
        rig.fake.push_chat_text("Réponse du modèle");
        const std::size_t chats_before = rig.chat_calls();
        StateToken other = 0;
        std::atomic<bool> escaped{false};
        auto escape_once = [&] {
            // The hooks may fire more than once in a run; the exchange lets only the first one
            // press Escape.
            if (escaped.exchange(true)) return;
            control->on_escape();
            // Another run now owns the slot and the cancel flag no longer speaks for the old one,
            // which must therefore notice by its own token that it has lost its turn.
            if (c.when == When::before_answer_then_another_run) other = rig.state.acquire_processing();
        };
        rig.shell->on_notice = [&](const Notice& n) {
            if (c.when == When::before_answer_then_another_run && n.second == "Traitement...") escape_once();
        };
        // The chat count tells the paste's release_modifiers from one sent before the model was
        // called, which would place Escape too early.
        rig.input.on_event = [&](const std::string& e) {
            forward(e);
            // The paste's first step, once the model has answered.
            if (c.when == When::during_the_paste && e == "release_modifiers" && rig.chat_calls() > chats_before)
                escape_once();
        };
        const std::size_t pasted_before = rig.pasted().size();
        GhostwriterHandler ghostwriter(rig.services());
        ghostwriter.set_thread_func(rig.thread_func());
        CorrectionHandler correction(rig.services());
        now = now + 1000;
        if (c.voice)
            rig.dictate(ghostwriter, 1.0);
        else
            correction.on_hotkey();
        // Both hooks hold references to this iteration's locals and must be gone before these go
        // out of scope.
        rig.shell->on_notice = nullptr;
        rig.input.on_event = forward;

        // Guards against an empty pass: had the hook's notice or event never come, nothing would
        // have been tested. The chat count below likewise proves that there was an answer to hold
        // back.
        EXPECT_TRUE(escaped.load());
        EXPECT_EQ(rig.chat_calls(), chats_before + 1);
        EXPECT_EQ(rig.pasted().size(), pasted_before);
        EXPECT_NE(rig.clipboard.text(), "Réponse du modèle");
        EXPECT_FALSE(rig.shell->saw({"✅ Assistant", "Collé!"}));
        EXPECT_FALSE(rig.shell->saw({"✅ Correction", "Collé!"}));
        // Non-zero only where another run took the slot. The old run's end must leave that token
        // current, and the test then releases it itself.
        if (other) {
            EXPECT_TRUE(rig.state.is_processing_token_current(other));
            rig.state.release_processing(other);
        }
        EXPECT_EQ(rig.state.state(), AppState::idle);
        rig.state.clear_cancel();
        rig.shell->clear();
    }
}

// The recording cap of a take that the user has just stopped fires late: it leaves the next
// take recording, and the take it belonged to was processed once.
TEST_F(CallbacksTest, ALateRecordingCapLeavesTheNextTakeAlone) {
    auto press = control->gated([&] { transcription.on_hotkey(); }, "ctrl+shift+t");
    ASSERT_TRUE(press());
    ASSERT_TRUE(rig.state.is_recording());
    const AudioRecorder::TakeId first = rig.recorder.current_take();
    ASSERT_NE(first, 0u);
    rig.feed(1.0);
    // Enough to clear the debounce: without it, the press meant to stop the take would be dropped.
    now = now + 600;
    ASSERT_TRUE(press());  // stop: the take is transcribed and pasted
    // The first take's paste must be finished before the next take starts, so that what is found
    // later cannot be its late work.
    rig.join_workers();
    now = now + 600;
    ASSERT_TRUE(press());  // the next take
    ASSERT_TRUE(rig.state.is_recording());
    const StateToken next = rig.state.recording_token();
    rig.shell->clear();

    // Carries the id of the finished take. The recorder now has another one under way, and this
    // mismatch is what makes the call do nothing.
    control->on_audio_timeout(first);
    wait_tracked();
    EXPECT_TRUE(rig.state.is_recording());
    EXPECT_EQ(rig.state.recording_token(), next);
    EXPECT_TRUE(rig.recorder.is_recording());
    EXPECT_NE(rig.recorder.current_take(), first);
    EXPECT_EQ(rig.state.get_current_mode(), std::optional<std::string>("transcription"));
    EXPECT_TRUE(rig.shell->notices().empty());
    EXPECT_TRUE(threads.snapshot().empty());
    EXPECT_EQ(rig.pasted(), std::vector<std::string>{"Bonjour le monde"});

    // The cap of the take under way still ends it.
    rig.feed(1.0);
    control->on_audio_timeout(rig.recorder.current_take());
    wait_tracked();
    EXPECT_EQ(rig.state.state(), AppState::idle);
    EXPECT_FALSE(rig.recorder.is_recording());
    // One paste for each processed take: the first stopped by its key, the second by its own cap.
    EXPECT_EQ(rig.pasted().size(), 2u);
}

TEST(TrackedThreads, ListedUntilEndedThenWaitedForByShutdown) {
    TrackedThreads threads;
    // Keeps the first thread running until the test lets it go, while the second ends at once, so
    // the list holds one of each kind.
    Event go;
    threads.start([&] { go.wait_for(test::WAIT_BOUND); }, "traduction");
    threads.start([] {}, "transcription");
    // A copy: its `finished` events remain usable after cleanup_finished() has dropped entries
    // from the list itself.
    const auto listed = threads.snapshot();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "traduction");
    ASSERT_TRUE(listed[1].finished->wait_for(test::WAIT_BOUND));
    threads.cleanup_finished();
    ASSERT_EQ(threads.snapshot().size(), 1u);

    test::TempDir dir;
    Lifecycle::Options o;
    o.data_dir = dir.path();
    o.thread_join = 20ms;
    Lifecycle life(o);
    life.set_thread_tracking(threads.tracking());
    // Released and waited for before the shutdown, so the short join limit plays no part and the
    // count of threads left is 0.
    go.set();
    ASSERT_TRUE(listed[0].finished->wait_for(test::WAIT_BOUND));
    testing::internal::CaptureStdout();
    life.graceful_shutdown();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("✅ Shutdown complete (0 threads restants)"), std::string::npos) << out;
}

}  // namespace
}  // namespace orbelo
