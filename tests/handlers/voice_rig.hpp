/*
 * Lets a test drive a dictation from hotkey press to pasted text inside one process. VoiceRig
 * starts the fake API, points the environment at it and installs the shell; a test then builds a
 * handler from services() and thread_func(). Sound goes from feed() through the stream the
 * recorder opened, the replies come from the fake, and the text is captured when the fake keyboard
 * presses the paste key. Workers share the rig's state under its mutex, so results are read after
 * join_workers(), which dictate() calls last. The shell and the account are installed globally,
 * and the destructor uninstalls them.
 */
#pragma once
// An in-process rig for the voice modes and the hotkey callbacks: the fake Mistral AI API,
// a microphone the test feeds, a recording clipboard/keyboard, a notice-recording shell, a
// private session state, history and LLM client, and an optional signed-in account.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/backend/account_services.hpp"
#include "core/voice/audio_recorder.hpp"
#include "core/voice/fake_desktop.hpp"
#include "core/session/history.hpp"
#include "core/llm/llm_client.hpp"
#include "core/llm/llm_provider.hpp"
#include "core/llm/mistral_api.hpp"
#include "core/voice/output.hpp"
#include "core/session/session_state.hpp"
#include "core/session/shell.hpp"
#include "core/voice/speech_to_text.hpp"
#include "fakes/fake_mistral.hpp"
#include "handlers/voice_modes.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace orbelo::test {

using Notice = std::pair<std::string, std::string>;
using Endpoint = FakeMistral::Endpoint;

// A microphone stream fed by hand.
class FedStream final : public AudioStream {
public:
    explicit FedStream(AudioBlockSink sink) : sink_(std::move(sink)) {}
    // Delivers one block of constant samples on the caller's thread, so the sink has run by the
    // time this returns. The sample count is truncated: 0.5 s gives half of AUDIO_SAMPLE_RATE, and
    // a duration shorter than one sample sends nothing.
    void feed_seconds(double seconds, std::int16_t value = 1200) {
        std::vector<std::int16_t> block(static_cast<std::size_t>(seconds * AUDIO_SAMPLE_RATE), value);
        if (!block.empty()) sink_(block.data(), block.size(), nullptr, std::chrono::steady_clock::now());
    }
    bool is_active() override { return true; }
    void close() override {}

private:
    AudioBlockSink sink_;
};

// `stream` is borrowed: the opener hands ownership of the stream to its caller, so feed through
// the pointer only while that stream is still held.
struct FedMicrophone {
    std::atomic<FedStream*> stream{nullptr};
    std::atomic<bool> refuse{false};
    // Runs while the stream opens (set before the take starts).
    std::function<void()> while_opening;
    // The returned function captures `this`, so the microphone must outlive whoever holds the
    // opener.
    AudioOpener opener() {
        return [this](AudioBlockSink sink) -> Result<std::unique_ptr<AudioStream>> {
            // Runs before `refuse` is read, so the hook can turn this same opening into a failure.
            // A refused opening leaves `stream` as it was.
            if (while_opening) while_opening();
            if (refuse) return fail(ErrorKind::unavailable, "Micro indisponible", "fake");
            auto s = std::make_unique<FedStream>(std::move(sink));
            stream = s.get();
            return std::unique_ptr<AudioStream>(std::move(s));
        };
    }
};

inline AudioRecorderLimits quick_recorder_limits() {
    AudioRecorderLimits l;
    l.open_timeout = std::chrono::seconds(5);
    l.open_retry_delay = std::chrono::milliseconds(1);
    l.probe_on_start = false;
    return l;
}

inline OutputTimings instant_output() {
    OutputTimings t;
    // Zeroes the listed delays through pointers, which must all have the same type for the braced
    // list to compile. A delay missing from the list keeps its default and would slow the tests.
    for (auto* ms : {&t.modifier_release_settle, &t.modifier_to_key_gap, &t.clipboard_write_settle_fallback,
                     &t.clipboard_verify_timeout, &t.clipboard_verify_poll, &t.paste_consume_delay,
                     &t.selection_key_pause, &t.selection_settle, &t.selection_copy_wait, &t.selection_copy_wait_mac})
        *ms = std::chrono::milliseconds(0);
    return t;
}

// Records every notice (from any thread); `on_notice` runs after recording, without a lock.
class NoticeShell final : public DesktopShell {
public:
    std::function<void(const Notice&)> on_notice;

    void notify(const std::string& title, const std::string& message, double, bool) override {
        {
            std::lock_guard lock(mutex_);
            notices_.emplace_back(title, message);
        }
        // The lock is already released here, so the callback may call notices(), last() or saw()
        // without deadlocking on the non-recursive mutex. The callback itself is read unlocked:
        // set it before other threads can notify.
        if (on_notice) on_notice({title, message});
    }
    void notify_stopped() override { ++stopped; }
    void beep(int, double) override { ++beeps; }
    Capsule& capsule() override { return capsule_; }
    bool check_accessibility_permissions() override { return true; }
    bool check_screen_recording_permission() override { return true; }
    std::string show_choice_popup(const std::string&, const std::vector<ChoiceOption>&, bool) override {
        return "cancel";
    }

    std::vector<Notice> notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    std::optional<Notice> last() const {
        std::lock_guard lock(mutex_);
        if (notices_.empty()) return std::nullopt;
        return notices_.back();
    }
    // Matches title and message exactly; a notice with the right title and another message does
    // not count.
    bool saw(const Notice& n) const {
        std::lock_guard lock(mutex_);
        for (const auto& x : notices_)
            if (x == n) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        notices_.clear();
    }

    std::atomic<int> stopped{0};
    std::atomic<int> beeps{0};

private:
    FakeCapsule capsule_;
    mutable std::mutex mutex_;
    std::vector<Notice> notices_;
};

// The hosted account: a signed-in user (or nobody) and the usage rows reported.
class RecordingAccount final : public AccountService {
public:
    // The user is fixed at construction, which is why current_user() reads it without the lock
    // that guards the events.
    explicit RecordingAccount(std::optional<User> user) : user_(std::move(user)) {}
    std::optional<User> current_user() override { return user_; }
    bool restore_session() override { return false; }
    void report_usage(const User&, const UsageEvent& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<UsageEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::optional<User> user_;
    mutable std::mutex mutex_;
    std::vector<UsageEvent> events_;
};

class VoiceRig {
public:
    VoiceRig() {
        // Must come first: the environment and the provider options below both take their address
        // from fake.url().
        fake.start();
        env.set("ORBELO_DATA_DIR", dir.path().string())
            .set(mistral::BASE_URL_ENV, fake.url())
            .set("MISTRAL_API_KEY", fake.api_key())
            .set("SUPABASE_URL", "")
            .set("SUPABASE_ANON_KEY", "");
        stt_timings() = SttTimings{std::chrono::milliseconds(1), std::chrono::seconds(10)};
        fake.set_transcription_text("Bonjour le monde");
        install_shell(shell);

        MistralProvider::Options o;
        o.base_url = fake.url();
        o.api_key = [] { return Result<std::string>(FAKE_MISTRAL_KEY); };
        // With a single attempt and a sleep that returns at once, a failing reply is not retried,
        // which keeps chat_calls() predictable.
        o.policy.max_attempts = 1;
        o.policy.sleep = [](std::chrono::milliseconds) {};
        llm = std::make_shared<LLMClient>(LLMClient::MODEL, std::make_unique<MistralProvider>(o));

        OutputOptions out;
        out.system = platform::System::linux;
        out.timings = instant_output();
        out.speak = [](const std::string&) { return Status{}; };
        output = std::make_unique<OutputModule>(clipboard, input, out);
        history = std::make_unique<History>(dir / "history.jsonl");

        // Plays the part of the focused application. Pressing "c" copies the selection to the
        // clipboard, or leaves the clipboard alone when nothing is selected; pressing "v" stores
        // the clipboard text as it is at that moment, so later clipboard changes do not alter what
        // pasted() returns.
        input.on_event = [this](const std::string& e) {
            if (e == "down:c") {
                std::lock_guard lock(mutex_);
                if (selection_) clipboard.set_text(*selection_);
            } else if (e == "down:v") {
                const std::string text = clipboard.text();
                std::lock_guard lock(mutex_);
                pasted_.push_back(text);
            }
        };
    }

    ~VoiceRig() {
        // Workers go first because they may still use the recorder, the output and the shell.
        // Destroying a std::thread that is still joinable would also terminate the process.
        join_workers();
        recorder.shutdown();
        install_shell(nullptr);
        install_account_service(nullptr);
    }

    // Hands out raw pointers into the rig, so the rig must outlive the handler. The LLM client is
    // captured by value: replacing `llm` later does not affect services already built, whereas
    // `vocabulary` is read at each call and later edits are seen.
    VoiceServices services() {
        VoiceServices s;
        s.state = &state;
        s.recorder = &recorder;
        s.output = output.get();
        s.history = history.get();
        auto client = llm;
        s.llm = [client] { return client; };
        s.custom_vocabulary = [this] { return vocabulary; };
        s.timings.hotkey_settle = std::chrono::milliseconds(0);
        s.timings.selection_settle = std::chrono::milliseconds(0);
        return s;
    }

    // Workers run on plain threads the rig joins.
    ThreadFunc thread_func() {
        return [this](std::function<void()> work, std::string name) {
            // Guards both lists, since a worker may itself start another one.
            std::lock_guard lock(mutex_);
            worker_names.push_back(name);
            workers_.emplace_back(std::move(work));
        };
    }
    void join_workers() {
        for (;;) {
            std::thread t;
            {
                // The lock covers only the removal, not the join: a worker that pastes, copies or
                // starts another worker needs this mutex and would deadlock. Looping until the
                // list is empty also picks up workers started meanwhile.
                std::lock_guard lock(mutex_);
                if (workers_.empty()) return;
                t = std::move(workers_.back());
                workers_.pop_back();
            }
            if (t.joinable()) t.join();
        }
    }

    // First press, `seconds` of sound, second press, then the worker's end.
    void dictate(VoiceHandler& handler, double seconds) {
        handler.on_hotkey();
        // A failed assertion leaves only this function: the second press is skipped and the
        // calling test carries on.
        ASSERT_TRUE(state.is_recording()) << "la première pression n'enregistre pas";
        feed(seconds);
        handler.on_hotkey();
        join_workers();
    }
    void feed(double seconds) {
        // Does nothing if no stream was ever opened, for example when the microphone refused the
        // first take.
        if (auto* s = mic.stream.load()) s->feed_seconds(seconds);
    }

    // Hosted mode with a signed-in user (or nobody).
    std::shared_ptr<RecordingAccount> hosted(std::optional<User> user = User{"u-1", "a@b.fr"}) {
        env.set("SUPABASE_URL", "http://127.0.0.1:9").set("SUPABASE_ANON_KEY", "anon-key");
        account = std::make_shared<RecordingAccount>(std::move(user));
        install_account_service(account);
        return account;
    }

    void select(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        selection_ = std::move(text);
    }
    std::vector<std::string> pasted() {
        std::lock_guard lock(mutex_);
        return pasted_;
    }
    // Gives a null Json both when no chat request arrived and when its body does not parse;
    // chat_calls() tells the two apart.
    Json last_chat_body() const {
        auto reqs = fake.requests_to(mistral::CHAT_PATH);
        if (reqs.empty()) return Json();
        auto body = parse_json(reqs.back().body);
        return body ? *body : Json();
    }
    std::size_t chat_calls() const { return fake.requests_to(mistral::CHAT_PATH).size(); }
    std::size_t stt_calls() const { return fake.requests_to(mistral::TRANSCRIPTIONS_PATH).size(); }

    TempDir dir;
    EnvGuard env;
    FakeMistral fake;
    std::shared_ptr<NoticeShell> shell = std::make_shared<NoticeShell>();
    std::shared_ptr<RecordingAccount> account;
    FakeClipboard clipboard;
    FakeInput input;
    FedMicrophone mic;
    // Declared after `mic`, so it is built from a live microphone and destroyed before it.
    AudioRecorder recorder{mic.opener(), quick_recorder_limits()};
    SessionState state;
    std::shared_ptr<LLMClient> llm;
    std::unique_ptr<OutputModule> output;
    std::unique_ptr<History> history;
    std::vector<std::string> vocabulary;
    std::vector<std::string> worker_names;

private:
    // Guards the selection, the pasted texts, the worker list and additions to `worker_names`.
    // That last one is public and read without the lock, so look at it once no worker can be
    // starting.
    std::mutex mutex_;
    std::optional<std::string> selection_;
    std::vector<std::string> pasted_;
    std::vector<std::thread> workers_;
};

}  // namespace orbelo::test
