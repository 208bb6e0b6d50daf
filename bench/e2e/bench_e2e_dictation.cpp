// Dictation latency of the whole program: from the second key press of a take to the paste
// chord seen in the test window, less the fake speech service's own answer time (from the
// request's headers read to its answer: the fake's reading of the upload included) and the fixed
// waits on that road (the voice key's settle pause, the recorder's tail capture, the paste's
// modifier settle and its Control-to-V gap). Median and worst over the takes.
//
// The key press is the moment the X server reports the combination's last key down, seen
// through RECORD as the program's own hook sees it. The press tool's start-up and its pause
// between the keys of a chord (xdotool: 6 ms after each key event) come before that and are
// not the program's; they are shown apart, with the latency counted from the tool's start as
// this bench counted it once.
//
//   scripts/test-env.sh build/<preset>/bench/e2e/bench_e2e_dictation [takes]
//
// With "first-sample", the start of a take instead: a 440 Hz tone starts 150 ms after the key
// press (as seen on the X server) and lasts 600 ms; the WAV sent to the speech service shows
// where the capture began (the tone's onset in it) and whether the tone is whole. Per take:
// the time from the press to the first captured sample, and the tone's missing start if any.
//
//   scripts/test-env.sh build/<preset>/bench/e2e/bench_e2e_dictation first-sample [takes]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/voice/audio_recorder.hpp"
#include "core/voice/output.hpp"
#include "e2e_rig.hpp"
#include "handlers/voice_modes.hpp"
#include "support/net_namespace.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
#undef Status

using namespace orbelo;
using namespace orbelo::test;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

// Key presses as the X server reports them, each with the moment it arrived here.
class KeyPressClock {
public:
    ~KeyPressClock() {
        if (thread_.joinable()) {
            XRecordDisableContext(control_, context_);
            XSync(control_, False);
            thread_.join();
        }
        if (context_) XRecordFreeContext(control_, context_);
        if (data_) XCloseDisplay(data_);
        if (control_) XCloseDisplay(control_);
    }

    // Listening once this returns true.
    bool start(std::string& why) {
        control_ = XOpenDisplay(nullptr);
        data_ = XOpenDisplay(nullptr);
        int major = 0, minor = 0;
        if (!control_ || !data_ || !XRecordQueryVersion(control_, &major, &minor)) {
            why = "no X display with RECORD";
            return false;
        }
        XRecordRange* range = XRecordAllocRange();
        range->device_events.first = KeyPress;
        range->device_events.last = KeyPress;
        XRecordClientSpec clients = XRecordAllClients;
        context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
        XFree(range);
        XSync(control_, False);
        if (!context_) {
            why = "XRecordCreateContext failed";
            return false;
        }
        auto started = started_.get_future();
        thread_ = std::thread([this] {
            XRecordEnableContext(data_, context_, &KeyPressClock::on_data, reinterpret_cast<XPointer>(this));
        });
        if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            why = "RECORD did not start";
            return false;
        }
        return true;
    }

    int keycode(const std::string& key) const { return XKeysymToKeycode(control_, XStringToKeysym(key.c_str())); }

    // The first press of `keycode` that arrived at `from` or later, waiting up to `bound`.
    std::optional<Clock::time_point> press_after(int keycode, Clock::time_point from, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        std::optional<Clock::time_point> found;
        cv_.wait_for(lock, bound, [&] {
            for (const auto& [code, at] : presses_)
                if (code == keycode && at >= from) {
                    found = at;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    static void on_data(XPointer self_ptr, XRecordInterceptData* data) {
        auto* self = reinterpret_cast<KeyPressClock*>(self_ptr);
        const auto now = Clock::now();
        if (data->category == XRecordStartOfData && !self->started_set_) {
            self->started_set_ = true;
            self->started_.set_value();
        } else if (data->category == XRecordFromServer && data->data_len > 0 && (data->data[0] & 0x7F) == KeyPress) {
            std::lock_guard lock(self->mutex_);
            self->presses_.emplace_back(data->data[1], now);
            if (self->presses_.size() > 256) self->presses_.pop_front();
            self->cv_.notify_all();
        }
        XRecordFreeData(data);
    }

    Display* control_ = nullptr;
    Display* data_ = nullptr;
    XRecordContext context_ = 0;
    std::thread thread_;
    std::promise<void> started_;
    bool started_set_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<int, Clock::time_point>> presses_;
};

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int first_sample(Rig& rig, KeyPressClock& keys, int takes);

int main(int argc, char** argv) {
    const bool first = argc > 1 && std::string(argv[1]) == "first-sample";
    const int takes_arg = first ? 2 : 1;
    const int takes = argc > takes_arg ? std::max(1, std::atoi(argv[takes_arg])) : (first ? 10 : 20);
    // Before any thread or child exists, as in the e2e checks: the program and the fake
    // service get a network of their own.
    std::string refused;
    enter_own_network(refused);
    if (auto missing = e2e_missing_requirement(); !missing.empty()) {
        std::fprintf(stderr, "bench_e2e_dictation: %s\n", missing.c_str());
        return 2;
    }
    std::string why;
    auto rig = Rig::start(why);
    if (!rig) {
        std::fprintf(stderr, "bench_e2e_dictation: %s\n", why.c_str());
        return 1;
    }
    KeyPressClock keys;
    if (!keys.start(why)) {
        std::fprintf(stderr, "bench_e2e_dictation: %s\n", why.c_str());
        return 1;
    }
    if (first) return first_sample(*rig, keys, takes);
    // The combination's last key: its press completes the chord.
    const std::string combo = KEY_TRANSCRIPTION;
    const int last_key = keys.keycode(combo.substr(combo.rfind('+') + 1));
    const std::string text = "Mesure de latence.";
    const Clip speech = speak_french(text, rig->work_dir());
    rig->fake().set_transcription_text(text);

    const Ms fixed_waits = Ms(VOICE_HOTKEY_SETTLE) + Ms(AudioRecorderLimits{}.tail_capture) +
                           Ms(OutputTimings{}.modifier_release_settle) + Ms(OutputTimings{}.modifier_to_key_gap);
    std::printf(
        "take  press→paste  service  latency  | tool start→press  latency from it"
        " (ms; fixed waits %.0f ms removed)\n",
        fixed_waits.count());
    std::vector<double> latencies, tool_latencies, tool_starts;
    for (int i = 0; i < takes; ++i) {
        rig->window().set_text("");
        rig->window().clear_events();
        const std::size_t entries = rig->history().size();
        const std::size_t served = rig->fake().served(FakeMistral::Endpoint::transcriptions).size();
        if (!rig->dictate(KEY_TRANSCRIPTION, speech)) {
            std::fprintf(stderr, "take %d: a key press was refused\n%s", i + 1, rig->app().output_since(0).c_str());
            return 1;
        }
        const auto tool_started = rig->last_press_time();
        const auto key_down = keys.press_after(last_key, tool_started, std::chrono::milliseconds(E2E_WAIT));
        if (!key_down) {
            std::fprintf(stderr, "take %d: the key press was not seen on the X server\n", i + 1);
            return 1;
        }
        const auto pressed = *key_down;
        auto chord = rig->window().wait_event(
            [](const Json& e) {
                if (e.value("event", "") != "key_press" || e.value("key", "") != "v") return false;
                for (const auto& m : e.value("modifiers", Json::array()))
                    if (m == "ctrl") return true;
                return false;
            },
            std::chrono::milliseconds(E2E_WAIT));
        const auto pasted = Clock::now();
        if (!chord || !rig->wait_history(entries + 1)) {
            std::fprintf(stderr, "take %d: no paste\n%s", i + 1, rig->app().output_since(0).c_str());
            return 1;
        }
        const auto requests = rig->fake().served(FakeMistral::Endpoint::transcriptions);
        if (requests.size() != served + 1 || !requests.back().answered) {
            std::fprintf(stderr, "take %d: expected one transcription request\n", i + 1);
            return 1;
        }
        // The fake reads and parses the upload itself (test code, built without optimisation).
        const Ms service = *requests.back().answered - requests.back().received;
        const Ms total = pasted - pressed;
        const double latency = (total - service - fixed_waits).count();
        const Ms tool_start = pressed - tool_started;
        latencies.push_back(latency);
        tool_starts.push_back(tool_start.count());
        tool_latencies.push_back(latency + tool_start.count());
        std::printf("%4d  %11.1f  %7.1f  %7.1f  | %16.1f  %15.1f\n", i + 1, total.count(), service.count(), latency,
                    tool_start.count(), latency + tool_start.count());
    }
    std::printf(
        "takes %zu  median %.1f ms  worst %.1f ms  | from the tool's start: median %.1f ms"
        " (its start-up and key pauses %.1f ms)\n",
        latencies.size(), median_of(latencies), *std::max_element(latencies.begin(), latencies.end()),
        median_of(tool_latencies), median_of(tool_starts));
    return 0;
}

int first_sample(Rig& rig, KeyPressClock& keys, int takes) {
    using namespace std::chrono_literals;
    const std::string combo = KEY_TRANSCRIPTION;
    const int last_key = keys.keycode(combo.substr(combo.rfind('+') + 1));
    constexpr auto TONE_AFTER = 150ms;
    constexpr double TONE_S = 0.6;
    const Clip beep = tone(rig.mic().rate(), TONE_S);
    rig.fake().set_transcription_text("Mesure du début de la prise.");
    std::printf("take  press→first sample  tone in the WAV  missing start  (ms)\n");
    std::vector<double> firsts;
    int clipped = 0, failed = 0;
    // One take: its row's figures, or why it has none.
    struct Row {
        double first_ms = 0, tone_ms = 0, missing_ms = 0;
        std::string failure;
    };
    auto one_take = [&] {
        Row row;
        const std::size_t served = rig.fake().served(FakeMistral::Endpoint::transcriptions).size();
        const std::size_t entries = rig.history().size();
        const auto before = Clock::now();
        // The tone goes out 150 ms after the press reaches the X server.
        std::thread player([&] {
            auto pressed = keys.press_after(last_key, before, std::chrono::milliseconds(E2E_WAIT));
            if (!pressed) return;
            std::this_thread::sleep_until(*pressed + TONE_AFTER);
            rig.mic().play(beep);
        });
        const bool started = rig.press(combo) && rig.wait_recording(true);
        player.join();
        if (!started) {
            row.failure = "the take did not start";
            return row;
        }
        std::this_thread::sleep_for(200ms);
        if (!rig.press(combo) || !rig.wait_history(entries + 1)) {
            row.failure = "the take did not end";
            return row;
        }
        const auto forms = rig.fake().transcription_forms();
        if (forms.size() != served + 1) {
            row.failure = "expected one transcription request";
            return row;
        }
        auto file = forms.back().find("file");
        const WavFacts wav = file == forms.back().end() ? WavFacts{} : wav_facts(file->second.content);
        if (!wav.valid) {
            row.failure = "no WAV";
            return row;
        }
        // The tone is far above the rig's noise floor.
        if (wav.loud_first < 0) {
            row.failure =
                "the tone is not in the WAV (" + std::to_string(std::lround(1000 * wav.seconds)) + " ms long)";
            return row;
        }
        row.tone_ms = 1000.0 * double(wav.loud_last - wav.loud_first + 1) / wav.rate;
        // Before the onset the capture heard the noise floor: it began that long before the tone.
        const double lead_ms = 1000.0 * double(wav.loud_first) / wav.rate;
        row.missing_ms = std::max(0.0, TONE_S * 1000.0 - row.tone_ms - 2.3);  // 440 Hz: a zero crossing apart
        // A whole tone: the capture began before it, by the lead. A clipped one: the capture began
        // that much into it (what it heard before the rest of the tone is the stream's start-up).
        row.first_ms = row.missing_ms <= 0 ? Ms(TONE_AFTER).count() - lead_ms : Ms(TONE_AFTER).count() + row.missing_ms;
        return row;
    };
    for (int i = 1; i <= takes; ++i) {
        if (!rig.wait_idle()) {
            // A take left under way (or processing) would refuse every later press.
            std::printf("%4d  the program did not come back to idle: no later take\n", i);
            failed += takes - i + 1;
            break;
        }
        const Row row = one_take();
        if (!row.failure.empty()) {
            ++failed;
            std::printf("%4d  %s\n", i, row.failure.c_str());
            std::fprintf(stderr, "take %d: %s; the program printed:\n%s", i, row.failure.c_str(),
                         rig.app().output_since(0).c_str());
            continue;
        }
        if (row.missing_ms > 0) ++clipped;
        firsts.push_back(row.first_ms);
        std::printf("%4d  %18.1f  %15.1f  %13.1f\n", i, row.first_ms, row.tone_ms, row.missing_ms);
    }
    if (!firsts.empty())
        std::printf("takes %zu  press→first sample median %.1f ms  worst %.1f ms  tone clipped in %d of %zu",
                    firsts.size(), median_of(firsts), *std::max_element(firsts.begin(), firsts.end()), clipped,
                    firsts.size());
    std::printf("%stakes without figures %d of %d\n", firsts.empty() ? "" : "  ", failed, takes);
    return failed == 0 ? 0 : 1;
}
