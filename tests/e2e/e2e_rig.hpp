#pragma once
// The whole program on a virtual desktop: the real `orbelo` executable, headless and in local
// mode, on a fresh data directory, with the fake Mistral AI API as its outside service, a
// PulseAudio pipe source that the rig feeds as its microphone, and the Qt test window holding
// the keyboard focus. Keys are pressed with xdotool; speech comes from espeak-ng.
//
// The microphone is a pipe source so that the program hears exactly what the rig plays: a low
// noise floor between takes (a real microphone is never digitally silent), a clip in real
// time, or nothing at all while held, which makes the length of a take exact.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "fakes/fake_mistral.hpp"
#include "support/desktop.hpp"
#include "support/slowdown.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orbelo::test {

// Bound of every wait of the rig (start-up, a line, a paste, a history entry) in a plain build,
// as wait_until takes it, and as this build needs it (longer in a sanitizer build).
inline constexpr std::chrono::seconds E2E_WAIT_PLAIN{40};
inline constexpr std::chrono::seconds E2E_WAIT{E2E_WAIT_PLAIN * TEST_SLOWDOWN};
// How often a check's wait looks again: each look asks the X server or the program.
inline constexpr std::chrono::milliseconds E2E_PACE{50};

// Until `done()` holds, within the rig's bound.
template <class Done>
bool e2e_wait(Done&& done) {
    return wait_until(std::forward<Done>(done), E2E_WAIT_PLAIN, E2E_PACE);
}
// Between two key presses: the program accepts one hotkey per 500 ms across all keys.
inline constexpr std::chrono::milliseconds E2E_PRESS_GAP{800};
// Hotkeys of the built-in agents in the rig's agents.yaml.
inline constexpr const char* KEY_TRANSCRIPTION = "ctrl+shift+d";
inline constexpr const char* KEY_TRANSLATION = "ctrl+shift+e";
inline constexpr const char* KEY_GHOSTWRITER = "ctrl+shift+g";
inline constexpr const char* KEY_CORRECTION = "ctrl+shift+b";
// The transcription key of the packaged library.
inline constexpr const char* KEY_FRESH_TRANSCRIPTION = "ctrl+space";

// An agent entry of the rig's agents.yaml with its usual fields.
Json rig_agent(const char* id, const char* name, const char* hotkey, const char* tier);

// Why the rig cannot run here (a missing program or service), or empty.
std::string e2e_missing_requirement();

// Mono 16-bit samples at a rate.
struct Clip {
    int rate = 0;
    std::vector<std::int16_t> samples;
    double seconds() const { return rate ? double(samples.size()) / rate : 0.0; }
};
// French speech from espeak-ng; an empty clip on failure.
Clip speak_french(const std::string& sentence, const std::filesystem::path& work_dir);
// A 440 Hz tone.
Clip tone(int rate, double seconds);

// A PulseAudio pipe source fed by a thread of the rig.
class Microphone {
public:
    // Loads the source at the clip rate; nullptr when PulseAudio refuses it.
    static std::unique_ptr<Microphone> create(const std::filesystem::path& dir, int rate);
    ~Microphone();
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    const std::string& source_name() const { return name_; }
    int rate() const { return rate_; }
    // Plays the clip in real time and returns once the last sample is written.
    void play(const Clip& clip);
    // Held: nothing but what play() writes reaches the source (no noise floor).
    void hold(bool held);

private:
    Microphone() = default;
    void feed();

    std::string name_;
    std::string module_id_;
    std::filesystem::path fifo_;
    int rate_ = 0;
    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::int16_t> queue_;
    std::size_t unwritten_ = 0;  // queued samples plus those of the write under way
    bool held_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// The running program and everything it prints (standard output and error, line by line).
class App {
public:
    struct Options {
        std::filesystem::path data_dir;
        std::filesystem::path home;
        std::string mistral_url;
        std::string mistral_key;
        std::string pulse_source;
        std::vector<std::pair<std::string, std::string>> env;  // added to the program's
    };
    // Starts the program and waits until its hotkeys listen; nullptr (with the output so far
    // in `why`) when it does not get there.
    static std::unique_ptr<App> start(const Options& options, std::string& why);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Lines printed so far; a mark is an index into them.
    std::size_t mark();
    std::vector<std::string> lines_since(std::size_t from);
    std::string output_since(std::size_t from);
    // The first line from `from` on that contains `text`.
    std::optional<std::string> wait_line(const std::string& text, std::size_t from,
                                         std::chrono::milliseconds bound = E2E_WAIT);
    bool running();
    // Whether a take is recording now (seen from outside: the recorder's time-out timer
    // thread exists only then).
    bool recording();
    // SIGTERM, then SIGKILL after the bound; a failure of the case unless the program ended
    // with 0 and without a sanitizer report. Once.
    void stop();

private:
    App() = default;
    void read_output();

    std::unique_ptr<ChildProcess> child_;
    std::filesystem::path sanitizer_log_;
    bool stopped_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string partial_[2];
    std::atomic<bool> stop_reading_{false};
    bool ended_ = false;
    std::thread reader_;
};

// One e2e session: fake service, microphone, data directory, test window and program.
class Rig {
public:
    struct Options {
        std::string history_output_mode = "paste";
        // No agents.yaml prepared: the program installs its packaged library.
        bool fresh_install = false;
        // Runs before the program starts (a change of the desktop it must see from the start).
        std::function<void()> before_start;
        // Agents added after the built-in ones, and a connector file for the data directory.
        std::vector<Json> extra_agents;
        std::string mcps_yaml;
        // Further environment of the program (the base address of another fake service).
        std::vector<std::pair<std::string, std::string>> env;
        // The key of the scripted projects' voice route; empty: none.
        std::string project_router_key;
    };
    // Everything up and the focus in the test window; nullptr with `why` set otherwise.
    static std::unique_ptr<Rig> start(std::string& why, Options options);
    static std::unique_ptr<Rig> start(std::string& why) { return start(why, Options{}); }
    ~Rig();

    FakeMistral& fake() { return fake_; }
    Microphone& mic() { return *mic_; }
    TestWindow& window() { return *window_; }
    App& app() { return *app_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::filesystem::path& work_dir() const { return work_.path(); }
    // The program's HOME.
    std::filesystem::path home_dir() const { return work_.path() / "home"; }

    // Whether a press first waits out the program's global debounce (Escape passes it).
    enum class Gap { debounce, none };
    // Presses a combination with xdotool, once, and waits until the program's hotkey gate has
    // seen it. False when the key never reached the program.
    bool press(const std::string& combo, Gap gap = Gap::debounce);
    // The time just before the last press was sent.
    std::chrono::steady_clock::time_point last_press_time() const { return last_press_; }
    // The waits below take their bound for a plain build, as wait_until does.
    // Until the window's text is `expected`; its last text otherwise.
    bool wait_window_text(const std::string& expected, std::string& seen,
                          std::chrono::milliseconds bound = E2E_WAIT_PLAIN);
    // history.jsonl as entries, oldest first (empty when absent).
    std::vector<Json> history();
    // Until history.jsonl holds `count` entries.
    bool wait_history(std::size_t count, std::chrono::milliseconds bound = E2E_WAIT_PLAIN);
    // Until the program's recorder is (or is no longer) recording.
    bool wait_recording(bool on, std::chrono::milliseconds bound = E2E_WAIT_PLAIN);
    // Until the program neither records nor processes (GET /api/status).
    bool wait_idle(std::chrono::milliseconds bound = E2E_WAIT_PLAIN);
    // A whole dictation with one key, once the program is idle: press, recording on, speech,
    // press. False when a press was refused or the take never started.
    bool dictate(const std::string& combo, const Clip& speech);
    // One call of the program's local API with its token: the answer, or nothing when the
    // program could not be reached.
    std::optional<Json> api(const std::string& method, const std::string& path, const Json& body = nullptr);

private:
    Rig() = default;

    TempDir work_;
    FakeMistral fake_;
    std::filesystem::path data_dir_;
    std::unique_ptr<Microphone> mic_;
    std::unique_ptr<TestWindow> window_;
    std::unique_ptr<App> app_;
    std::chrono::steady_clock::time_point last_press_{};
    std::chrono::steady_clock::time_point last_taken_{};  // when the program took the last key
};

// The WAV of a transcription request: sample rate, duration and largest absolute sample.
struct WavFacts {
    bool valid = false;
    int rate = 0;
    int channels = 0;
    double seconds = 0;
    int peak = 0;
    // The first and last frames louder than LOUD_SAMPLE (a tone() is, the microphone's noise
    // floor is not); -1 when none is.
    long loud_first = -1, loud_last = -1;
};
inline constexpr int LOUD_SAMPLE = 2000;
WavFacts wav_facts(const std::string& wav);

}  // namespace orbelo::test
