/*
 * Checks how HotkeyRegistry binds utility and agent keys to a listener, follows agent changes, and
 * runs or refuses triggers, without a keyboard hook or a real debounce wait. The fixture builds
 * its settings and agent store from YAML in a temporary directory. A press goes from
 * RecordingListener through the HotkeyControl gate to a handler that writes its name into the
 * shared Calls log. Time comes from now_ms_, so two actions fall at the same instant unless
 * later() runs between them. Handlers started through trigger() run on another thread, so tests
 * must wait on the log before reading it.
 */
#include "app/hotkey_registration.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "agents/store/agent_manager.hpp"
#include "app/hotkey_callbacks.hpp"
#include "app/hotkey_listener.hpp"
#include "base/threads.hpp"
#include "core/session/session_state.hpp"
#include "core/config/settings.hpp"
#include "core/voice/fake_desktop.hpp"
#include "core/session/shell.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;

// Bindings as the real listener keeps them, without any keyboard hook.
class RecordingListener final : public HotkeyListener {
public:
    Status start() override {
        ++starts;
        return {};
    }
    void stop() override { ++stops; }
    // Runs what a press of the combination would run (on this thread); false when unbound.
    bool press(const std::string& combo) {
        // True means the combination is bound, not that its handler ran: a press the gate drops
        // still returns true. The callback finishes before this returns, so tests can read the log
        // at once.
        auto callback = find_callback(combo);
        if (!callback) return false;
        (*callback)();
        return true;
    }
    bool bound(const std::string& combo) const { return find_callback(combo).has_value(); }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

// What each handler did, in order, and on which thread.
struct Calls {
    // Both vectors grow under the same lock, so entries[i] and threads[i] describe the same call.
    // The thread name is read here because add() runs on the handler's own thread.
    void add(const std::string& what) {
        std::lock_guard lock(mutex);
        entries.push_back(what);
        threads.push_back(current_thread_name());
        happened.set();
    }
    // Returns a copy, so the caller can compare it while a handler thread is still adding. It
    // takes the mutex itself and must not be called by a thread that already holds it.
    std::vector<std::string> list() {
        std::lock_guard lock(mutex);
        return entries;
    }
    std::mutex mutex;
    std::vector<std::string> entries;
    std::vector<std::string> threads;
    Event happened;
};

// Stands in for the real agent handlers and logs "voice:<id>" or "quick:<id>", which shows which
// of the two kinds the registry asked for. The handlers capture this factory by pointer, so it
// must outlive them, and so must the Calls object.
class RecordingHandlers final : public AgentHandlerFactory {
public:
    explicit RecordingHandlers(Calls& calls) : calls_(calls) {}
    HotkeyAction make_voice_handler(const Agent& agent) override {
        // The id is copied into the handler because the Agent reference need not live until the
        // key is pressed.
        return [this, id = agent.id] { calls_.add("voice:" + id); };
    }
    HotkeyAction make_quick_action_handler(const Agent& agent) override {
        return [this, id = agent.id] { calls_.add("quick:" + id); };
    }

private:
    Calls& calls_;
};

// One agent for each path through registration: a built-in mode (transcription), a voice agent
// (voix), a quick action (notes), one without a key, one disabled and one archived. The tests name
// these ids and keys directly, so a change here must be carried into their expectations.
constexpr const char* AGENTS_YAML = R"(agents:
- id: transcription
  name: Transcription
  hotkey: ctrl+alt+t
  llm_tier: none
- id: voix
  name: Voix
  hotkey: ctrl+alt+v
- id: notes
  name: Notes
  hotkey: ctrl+shift+d
  requires_voice: false
- id: sans-touche
  name: Sans touche
  hotkey: ''
- id: eteint
  name: Eteint
  hotkey: ctrl+alt+x
  enabled: false
- id: archive
  name: Archive
  hotkey: ctrl+alt+y
  archived: true
)";

// The repeat key is quoted so that a blank one is still read as a string; a bare "repeat:" would
// be a YAML null. The history key is the same in every case, and the output mode decides whether
// it gets bound.
std::string settings_yaml(const std::string& repeat, const std::string& history_mode) {
    return "system_hotkeys:\n  repeat: '" + repeat +
           "'\n  history: ctrl+shift+h\n"
           "  history_output_mode: " +
           history_mode + "\n  escape: escape\n";
}

// Keeps the store off the network: a chat request fails as unavailable, and the key pool is empty.
AgentStoreOptions offline_store() {
    AgentStoreOptions options;
    options.chat = [](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
        return fail(ErrorKind::unavailable, "pas de modèle dans les tests");
    };
    options.pool_keys = [] { return std::vector<std::string>{}; };
    return options;
}

class RegistrationTest : public ::testing::Test {
protected:
    // The order matters: the environment is set before anything that might read it, agents.yaml is
    // written before the AgentManager opens it, and the registry comes last because it is given
    // the listener, store, settings and state.
    void SetUp() override {
        env_.set("ORBELO_DATA_DIR", dir_.path().string()).set("SUPABASE_URL", "").set("SUPABASE_ANON_KEY", "");
        use_settings("", "clipboard");
        dir_.write("agents.yaml", AGENTS_YAML);
        store_ = std::make_unique<AgentManager>(dir_ / "agents.yaml", offline_store());

        HotkeyControlServices services;
        services.voice.state = &state_;
        // The gate reads the fixture's clock instead of real time, so the debounce can be tested
        // without sleeping.
        services.clock_ms = [this] { return now_ms_.load(); };
        control_ = std::make_unique<HotkeyControl>(std::move(services));

        HotkeyRegistry::Options options;
        options.handlers = std::make_shared<RecordingHandlers>(calls_);
        registry_ = std::make_unique<HotkeyRegistry>(listener_, *store_, *settings_, state_, options);
    }

    // Replaces the SettingsManager and so destroys the one the current registry was built with. A
    // test that calls this must build a new registry before using it.
    void use_settings(const std::string& repeat, const std::string& history_mode) {
        dir_.write("settings.yaml", settings_yaml(repeat, history_mode));
        settings_ = std::make_unique<SettingsManager>(dir_ / "settings.yaml", dir_ / "no-defaults");
    }

    // Adapts HotkeyControl::gated to the wrapper type the registry expects. The bypass flag is
    // passed through unchanged; it is what lets Escape through a pause and the debounce.
    HotkeyWrapper gate() {
        return [this](HotkeyAction callback, std::string name, bool bypass) {
            return control_->gated(std::move(callback), std::move(name), bypass);
        };
    }

    BuiltinHandlers builtins() {
        // The state changes before the call is logged, so a test that has waited for the log entry
        // can check the new state without another wait.
        return {{"transcription", [this] {
                     // The built-in mode's own toggle: a second press ends the recording.
                     if (state_.is_recording()) state_.start_processing_from_recording();
                     calls_.add("builtin:transcription");
                 }}};
    }

    UtilityCallbacks utilities() {
        // The callbacks are matched by position: repeat, escape, history, project router. The
        // history callback logs its index as well, so the test can see which entry the key asks
        // for.
        return {[this] { calls_.add("repeat"); }, [this] { calls_.add("escape"); },
                [this](int index) { calls_.add("history:" + std::to_string(index)); },
                [this] { calls_.add("project_router"); }};
    }

    // Maps the mode "transcription" to the agent of the same id before registering. Its key
    // therefore runs the built-in handler and logs "builtin:transcription" instead of
    // "voice:transcription".
    RegisteredHotkeys register_everything() {
        registry_->set_builtin_mode_map({{"transcription", "transcription"}});
        return registry_->register_all(utilities(), gate(), builtins());
    }

    // Moves the clock past the global debounce.
    void later() { now_ms_ += 1000; }

    // Needed for handlers that run on another thread. Between checks it sleeps until a call is
    // logged, for 50 ms at most, so a signal cleared before it was noticed delays the next check
    // but cannot hang the wait.
    bool wait_for_calls(std::size_t count) {
        return test::wait_until([&] { return calls_.list().size() >= count; }, test::WAIT_BOUND,
                                [&] {
                                    calls_.happened.wait_for(50ms);
                                    calls_.happened.clear();
                                });
    }

    test::TempDir dir_;
    test::EnvGuard env_;
    std::unique_ptr<SettingsManager> settings_;
    std::unique_ptr<AgentManager> store_;
    SessionState state_;
    // Moves only through later(). A press at 10000 followed by another at 10000 is inside the
    // debounce; after later() the clock reads 11000 and the next press is accepted.
    std::atomic<double> now_ms_{10'000};
    std::unique_ptr<HotkeyControl> control_;
    RecordingListener listener_;
    Calls calls_;
    // Declared last so that it is destroyed first, while the listener, store, settings and state
    // it was given still exist.
    std::unique_ptr<HotkeyRegistry> registry_;
};

// ---- utility keys ----------------------------------------------------------------------------

struct UtilityCase {
    std::string repeat;
    std::string history_mode;
    bool repeat_bound;
    bool history_bound;
};

// GoogleTest finds this overload by argument type and uses it to print the parameter readably when
// a case fails.
void PrintTo(const UtilityCase& c, std::ostream* os) {
    *os << "repeat='" << c.repeat << "' history_output_mode=" << c.history_mode;
}

class UtilityKeysTest : public RegistrationTest, public ::testing::WithParamInterface<UtilityCase> {};

TEST_P(UtilityKeysTest, BindsOnlyTheConfiguredKeysAndAlwaysEscape) {
    const UtilityCase& c = GetParam();
    use_settings(c.repeat, c.history_mode);
    // Rebuilt because use_settings replaced the settings object. SetUp registered nothing, so the
    // keys found on the listener below come from this registry alone.
    registry_ = std::make_unique<HotkeyRegistry>(listener_, *store_, *settings_, state_);
    registry_->register_utilities(utilities(), gate());

    EXPECT_EQ(listener_.bound("ctrl+alt+r"), c.repeat_bound);
    EXPECT_EQ(listener_.bound("ctrl+shift+h"), c.history_bound);
    ASSERT_TRUE(listener_.bound("escape"));
    // Utility keys are not agent keys.
    EXPECT_TRUE(registry_->status().empty());
    if (c.history_bound) {
        ASSERT_TRUE(listener_.press("ctrl+shift+h"));
        EXPECT_EQ(calls_.list(), std::vector<std::string>{"history:1"});
    }
}

// The history key is bound for "paste" but not for "clipboard", and ctrl+alt+r is bound only in
// the case that configures it. Escape is expected in all three.
INSTANTIATE_TEST_SUITE_P(Settings, UtilityKeysTest,
                         ::testing::Values(UtilityCase{"", "clipboard", false, false},
                                           UtilityCase{"", "paste", false, true},
                                           UtilityCase{"ctrl+alt+r", "clipboard", true, false}));

TEST_F(RegistrationTest, EscapeBypassesPauseAndDebounceOtherKeysDoNot) {
    use_settings("ctrl+alt+r", "clipboard");
    registry_ = std::make_unique<HotkeyRegistry>(listener_, *store_, *settings_, state_);
    registry_->register_utilities(utilities(), gate());

    ASSERT_TRUE(listener_.press("ctrl+alt+r"));
    // Same instant: the global debounce drops the repeat, not Escape.
    ASSERT_TRUE(listener_.press("ctrl+alt+r"));
    ASSERT_TRUE(listener_.press("escape"));
    later();
    state_.set_paused(true);
    // The clock has already moved past the debounce, so the pause alone explains why this repeat
    // is dropped.
    ASSERT_TRUE(listener_.press("ctrl+alt+r"));
    ASSERT_TRUE(listener_.press("escape"));
    EXPECT_EQ(calls_.list(), (std::vector<std::string>{"repeat", "escape", "escape"}));
}

// ---- agent keys ------------------------------------------------------------------------------

TEST_F(RegistrationTest, BindsEnabledAgentsWithTheirHandlerKind) {
    RegisteredHotkeys result = register_everything();

    // A quick action gets the suffix "(Quick)" in its label. The comparison is ordered, so the
    // labels must come in the order of agents.yaml, without the agents that have no key, are
    // disabled or are archived.
    const std::vector<HotkeyLabel> expected = {
        {"ctrl+alt+t", "Transcription"}, {"ctrl+alt+v", "Voix"}, {"ctrl+shift+d", "Notes (Quick)"}};
    EXPECT_EQ(result.agents, expected);
    EXPECT_FALSE(listener_.bound("ctrl+alt+x"));  // disabled
    EXPECT_FALSE(listener_.bound("ctrl+alt+y"));  // archived
    const std::map<std::string, bool> status = {{"ctrl+alt+t", true}, {"ctrl+alt+v", true}, {"ctrl+shift+d", true}};
    EXPECT_EQ(registry_->status(), status);

    ASSERT_TRUE(listener_.press("ctrl+alt+t"));
    // The debounce is shared by all the agent keys: without this step the press of another key at
    // the same instant would be dropped too.
    later();
    ASSERT_TRUE(listener_.press("ctrl+alt+v"));
    later();
    ASSERT_TRUE(listener_.press("ctrl+shift+d"));
    EXPECT_EQ(calls_.list(), (std::vector<std::string>{"builtin:transcription", "voice:voix", "quick:notes"}));
}

TEST_F(RegistrationTest, KeyChangeUnbindsTheOldKeyAndBindsTheNewOne) {
    register_everything();
    // The test never calls the registry about the change: updating the store is enough to move the
    // binding.
    auto updated = store_->update_agent("voix", Json{{"hotkey", "ctrl+alt+w"}});
    ASSERT_TRUE(updated && *updated) << (updated ? "" : updated.error().message);

    EXPECT_FALSE(listener_.bound("ctrl+alt+v"));
    EXPECT_TRUE(listener_.bound("ctrl+alt+w"));
    // The status is keyed by the key as the agent holds it.
    const std::string held = store_->get_agent("voix")->hotkey;
    auto status = registry_->status();
    // The old key stays in the status map as false instead of being removed, so at() finds it.
    EXPECT_FALSE(status.at("ctrl+alt+v"));
    EXPECT_TRUE(status.at(held));
    ASSERT_TRUE(listener_.press("ctrl+alt+w"));
    EXPECT_EQ(calls_.list(), std::vector<std::string>{"voice:voix"});
}

TEST_F(RegistrationTest, SwitchingAnAgentOffUnbindsItsKeyAtOnce) {
    register_everything();
    ASSERT_TRUE(store_->update_agent("voix", Json{{"enabled", false}}));
    EXPECT_FALSE(listener_.bound("ctrl+alt+v"));
    EXPECT_FALSE(registry_->status().at("ctrl+alt+v"));
    EXPECT_FALSE(registry_->trigger(*store_->get_agent("voix")));

    ASSERT_TRUE(store_->update_agent("voix", Json{{"enabled", true}}));
    EXPECT_TRUE(listener_.bound("ctrl+alt+v"));
    EXPECT_TRUE(registry_->status().at("ctrl+alt+v"));
}

TEST_F(RegistrationTest, ArchiveAndDeleteUnbindRestoreBindsAgain) {
    register_everything();
    ASSERT_TRUE(store_->archive_agent("notes"));
    EXPECT_FALSE(listener_.bound("ctrl+shift+d"));
    ASSERT_TRUE(store_->restore_agent("notes"));
    EXPECT_TRUE(listener_.bound("ctrl+shift+d"));
    ASSERT_TRUE(store_->delete_agent("notes"));
    EXPECT_FALSE(listener_.bound("ctrl+shift+d"));
    EXPECT_FALSE(registry_->status().at("ctrl+shift+d"));
}

TEST_F(RegistrationTest, RegisterOfADisabledAgentDoesNothing) {
    register_everything();
    Agent off = *store_->get_agent("eteint");
    registry_->on_agent_hotkey_change("register", off);
    EXPECT_FALSE(listener_.bound("ctrl+alt+x"));
    // Unlike a key that was bound and then released, a key that was never bound has no entry at
    // all, not even a false one.
    EXPECT_EQ(registry_->status().count("ctrl+alt+x"), 0u);
}

// ---- triggers --------------------------------------------------------------------------------

TEST_F(RegistrationTest, TriggerRunsTheHandlerOnANewThread) {
    register_everything();
    EXPECT_TRUE(registry_->trigger(*store_->get_agent("voix")));
    ASSERT_TRUE(wait_for_calls(1));
    EXPECT_EQ(calls_.list(), std::vector<std::string>{"voice:voix"});
    // Taken only after list() has returned, since list() locks the same non-recursive mutex.
    std::lock_guard lock(calls_.mutex);
    EXPECT_EQ(calls_.threads.front(), "trigger_voix");
}

TEST_F(RegistrationTest, TriggerOfAnAgentWithoutBoundKeyIsRefused) {
    register_everything();
    EXPECT_FALSE(registry_->trigger(*store_->get_agent("sans-touche")));
    EXPECT_FALSE(registry_->trigger(*store_->get_agent("eteint")));
    EXPECT_FALSE(registry_->hotkey_callback(*store_->get_agent("eteint")).has_value());
    EXPECT_TRUE(registry_->hotkey_callback(*store_->get_agent("voix")).has_value());
}

enum class Drop { debounce, paused, signed_out };

class TriggerDropTest : public RegistrationTest, public ::testing::WithParamInterface<Drop> {};

TEST_P(TriggerDropTest, ReportsFalseWhenTheGateDropsIt) {
    register_everything();
    switch (GetParam()) {
        case Drop::debounce:
            // This press logs "quick:notes" at 10000, and the trigger of voix follows at the same
            // instant. It shows that a press of one agent's key also holds back the trigger of
            // another agent.
            ASSERT_TRUE(listener_.press("ctrl+shift+d"));  // accepted now; the trigger comes too soon
            break;
        case Drop::paused: state_.set_paused(true); break;
        // Setting both variables is enough to make the gate refuse here, as the test sets up no
        // user session.
        case Drop::signed_out: env_.set("SUPABASE_URL", "http://127.0.0.1:9").set("SUPABASE_ANON_KEY", "anon"); break;
    }
    // Counted after the switch because the debounce case has already logged one call.
    const std::size_t before = calls_.list().size();
    EXPECT_FALSE(registry_->trigger(*store_->get_agent("voix")));
    EXPECT_EQ(calls_.list().size(), before);
}

INSTANTIATE_TEST_SUITE_P(Gates, TriggerDropTest, ::testing::Values(Drop::debounce, Drop::paused, Drop::signed_out));

// ---- finishing the current recording ---------------------------------------------------------

TEST_F(RegistrationTest, FinishWithNothingRecording) {
    register_everything();
    EXPECT_EQ(registry_->finish_current_recording(),
              std::make_pair(false, std::string("Aucun enregistrement en cours")));
}

TEST_F(RegistrationTest, FinishOfABuiltinModeResolvesItsAgentAndStops) {
    register_everything();
    // A non-zero result means the recording was acquired; zero would leave the rest of the test
    // with nothing to finish.
    ASSERT_NE(state_.acquire_recording("transcription"), 0u);
    EXPECT_EQ(registry_->finish_current_recording(), std::make_pair(true, std::string("transcription")));
    ASSERT_TRUE(wait_for_calls(1));
    EXPECT_EQ(calls_.list(), std::vector<std::string>{"builtin:transcription"});
    EXPECT_EQ(state_.state(), AppState::processing);
}

TEST_F(RegistrationTest, FinishRightAfterThePressIsRefusedNotReportedAsDone) {
    register_everything();
    ASSERT_NE(state_.acquire_recording("agent_voix"), 0u);
    // Passing the gate at 10000 starts the debounce, so the finish at the same instant is refused.
    // After later() the same request succeeds and returns the agent id "voix", taken from the mode
    // "agent_voix".
    ASSERT_TRUE(control_->pass_gates("press"));  // the press that started the take
    auto refused = registry_->finish_current_recording();
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(refused.second, FINISH_REFUSED_MESSAGE);
    EXPECT_TRUE(calls_.list().empty());

    later();
    EXPECT_EQ(registry_->finish_current_recording(), std::make_pair(true, std::string("voix")));
    ASSERT_TRUE(wait_for_calls(1));
    EXPECT_EQ(calls_.list(), std::vector<std::string>{"voice:voix"});
}

struct FinishCase {
    std::string mode;  // empty: recording without a mode
    std::string message;
};

void PrintTo(const FinishCase& c, std::ostream* os) { *os << "mode '" << c.mode << "'"; }

class FinishRefusalTest : public RegistrationTest, public ::testing::WithParamInterface<FinishCase> {};

TEST_P(FinishRefusalTest, ExplainsWhyInFrench) {
    register_everything();
    ASSERT_NE(state_.acquire_recording(GetParam().mode), 0u);
    // Acquiring sets a mode string, so the mode is cleared here to reach the state "recording with
    // no mode", reported as "inconnu".
    if (GetParam().mode.empty()) state_.set_current_mode(std::nullopt);
    EXPECT_EQ(registry_->finish_current_recording(), std::make_pair(false, GetParam().message));
    EXPECT_TRUE(calls_.list().empty());
}

// A mode that is neither mapped nor prefixed with "agent_" is reported by name. A prefixed mode
// whose agent does not exist and one whose agent is disabled give the same message.
INSTANTIATE_TEST_SUITE_P(Modes, FinishRefusalTest,
                         ::testing::Values(FinishCase{"reunion", "Mode non terminable au clic: reunion"},
                                           FinishCase{"", "Mode non terminable au clic: inconnu"},
                                           FinishCase{"agent_inconnu", "Agent actif introuvable"},
                                           FinishCase{"agent_eteint", "Agent actif introuvable"}));

// ---- resolution helpers ----------------------------------------------------------------------

Agent with_tier(const std::string& id, const std::string& tier) {
    Agent agent;
    agent.id = id;
    agent.llm_tier = tier;
    return agent;
}

struct TranscriptionCase {
    std::vector<Agent> agents;
    std::string mic_mode;
    std::optional<std::string> expected;
};

void PrintTo(const TranscriptionCase& c, std::ostream* os) {
    *os << c.mic_mode << " over " << c.agents.size() << " agents";
}

class TranscriptionAgentTest : public ::testing::TestWithParam<TranscriptionCase> {};

TEST_P(TranscriptionAgentTest, PicksByMicrophoneMode) {
    auto found = resolve_transcription_agent(GetParam().agents, GetParam().mic_mode);
    ASSERT_EQ(found.has_value(), GetParam().expected.has_value());
    if (found) {
        EXPECT_EQ(found->id, *GetParam().expected);
    }
}

// "raw" looks for an agent with tier "none", so fast/none gives b. "corrected" looks for one that
// uses a model, so the third case passes over a and b and gives c. When nothing suits, as in the
// last two cases, the first agent is returned; an empty list gives no agent.
INSTANTIATE_TEST_SUITE_P(
    Table, TranscriptionAgentTest,
    ::testing::Values(TranscriptionCase{{}, "raw", std::nullopt},
                      TranscriptionCase{{with_tier("a", "fast"), with_tier("b", "none")}, "raw", "b"},
                      TranscriptionCase{
                          {with_tier("a", "none"), with_tier("b", ""), with_tier("c", "fast")}, "corrected", "c"},
                      TranscriptionCase{{with_tier("a", "none"), with_tier("b", "none")}, "corrected", "a"},
                      TranscriptionCase{{with_tier("a", "fast"), with_tier("b", "thinking")}, "raw", "a"}));

TEST_F(RegistrationTest, RecordingModeResolvesAgentOrBuiltin) {
    registry_->set_builtin_mode_map({{"traduction", "voix"}});
    EXPECT_EQ(registry_->resolve_recording_agent("agent_notes")->id, "notes");
    EXPECT_EQ(registry_->resolve_recording_agent("traduction")->id, "voix");
    // An agent with the id "transcription" exists, but a bare mode name is looked up in the map
    // alone, and this map holds just "traduction".
    EXPECT_FALSE(registry_->resolve_recording_agent("transcription").has_value());
    EXPECT_FALSE(registry_->resolve_recording_agent("agent_absent").has_value());
}

TEST(DefaultAgentHandlers, TellTheUserTheAgentCannotRunYet) {
    Agent agent;
    agent.id = "a";
    agent.name = "Agent A";
    auto shell = std::make_shared<test::FakeShell>();
    install_shell(shell);
    for (const auto& handler : {agent_handler_factory()->make_voice_handler(agent),
                                agent_handler_factory()->make_quick_action_handler(agent)}) {
        ASSERT_TRUE(handler);
        handler();
    }
    // The installed shell is global, so it is removed before the test ends. The local pointer
    // keeps the fake alive for the check below.
    install_shell(nullptr);
    const std::pair<std::string, std::string> notice{"⚠️ Agent A", "Agent indisponible dans cette version"};
    EXPECT_EQ(shell->notifications, (std::vector<std::pair<std::string, std::string>>{notice, notice}));
}

}  // namespace
}  // namespace orbelo
