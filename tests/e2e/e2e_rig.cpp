/*
 * Puts a real program through whole dictations: speech is synthesised, pushed through a pipe into
 * a PulseAudio source, and the result is read back from the program's output, its history file,
 * its local API and a test window. Rig::start brings the parts up in dependency order, since the
 * program needs the service address, the source name and the data files when it is spawned. Two
 * background threads do the continuous work, one feeding sound in real time and one collecting
 * output lines, and each shares its state with callers under its object's mutex and condition
 * variable. Checks on output take a mark before they act and then wait for lines from that mark
 * on, so older lines cannot satisfy them.
 */
#include "e2e_rig.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "support/net_namespace.hpp"
#include "support/sanitizer_log.hpp"

namespace orbelo::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One write of the feeder: 20 ms, well under PIPE_BUF, so a write is whole or refused.
constexpr int CHUNKS_PER_SECOND = 50;
// The noise floor between takes: audible to the recorder's health checks, far below speech.
constexpr int NOISE_AMPLITUDE = 12;
constexpr auto POLL_PAUSE = 20ms;
// The recorder's time-out timer: its thread lives exactly while a take records.
constexpr const char* RECORDING_THREAD = "audio_timeout";

// A helper that could not be run yields a default ProcessResult, so callers deal with one plain
// value and no error to unpack.
ProcessResult run(std::vector<std::string> argv, const std::string& input = {}) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.env = current_environment();
    auto r = run_process(std::move(o), input, std::chrono::milliseconds(E2E_WAIT));
    return r ? *r : ProcessResult{};
}

// Each byte passes through unsigned char because plain char may be signed, and a byte of 0x80 or
// more would then spread ones into the upper bits. The bytes 80 3E 00 00 give 0x3E80, that is
// 16000. The caller must make sure that four bytes exist at this offset.
std::uint32_t le32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// fmt and data chunks of a RIFF/WAVE file; false when it is not 16-bit PCM.
bool parse_wav(const std::string& wav, int& rate, int& channels, std::string_view& data) {
    // Twelve bytes hold the RIFF tag, the overall size and the WAVE tag; the overall size is not
    // compared with the real length.
    if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return false;
    bool have_fmt = false;
    // Walks the chunks by their headers instead of assuming fixed offsets, so unknown chunks
    // between the format and the samples are stepped over. The loop needs a whole 8-byte chunk
    // header, which keeps the le32 below within the string.
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        const std::string id = wav.substr(at, 4);
        std::size_t size = le32(wav, at + 4);
        const std::size_t body = at + 8;
        // A streamed header leaves the data size open: the rest of the file.
        if (size > wav.size() - body) size = wav.size() - body;
        if (id == "fmt " && size >= 16) {
            // Format tag 1 is plain PCM, and offset 14 holds the bits per sample. The size check
            // above covers both reads.
            if (le16(wav, body) != 1 || le16(wav, body + 14) != 16) return false;
            channels = le16(wav, body + 2);
            rate = static_cast<int>(le32(wav, body + 4));
            have_fmt = true;
        } else if (id == "data") {
            // This is a view into the caller's string, not a copy, so that string must outlive it.
            data = std::string_view(wav).substr(body, size);
            // Samples that come before any format chunk are refused, as rate and channels would
            // not be known.
            return have_fmt;
        }
        // RIFF chunks are padded to an even length: a body at 20 with 5 bytes puts the next header
        // at 26. A position past the end stops the loop.
        at = body + size + (size & 1);
    }
    return false;
}

// Linear interpolation between the two nearest source samples. From 22050 to 44100 Hz, output 3
// falls at source position 1.5, so neighbours of 1000 and 2000 give 1500. The result lies between
// its neighbours and so fits 16 bits.
std::vector<std::int16_t> resample(const Clip& clip, int rate) {
    if (clip.rate == rate || clip.samples.empty()) return clip.samples;
    const std::size_t n = static_cast<std::size_t>(clip.seconds() * rate);
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double at = double(i) * clip.rate / rate;
        const std::size_t k = static_cast<std::size_t>(at);
        const double f = at - double(k);
        // Both indexes are clamped to the last sample, because the final outputs can ask for a
        // neighbour beyond the end.
        const double a = clip.samples[std::min(k, clip.samples.size() - 1)];
        const double b = clip.samples[std::min(k + 1, clip.samples.size() - 1)];
        out[i] = static_cast<std::int16_t>(std::lround(a + (b - a) * f));
    }
    return out;
}

std::string agents_yaml(const std::vector<Json>& extra) {
    Json list = Json::array({rig_agent("transcription", "Transcription", KEY_TRANSCRIPTION, "none"),
                             rig_agent("traduction-fr-en", "Traduction FR-EN", KEY_TRANSLATION, "fast"),
                             rig_agent("ghostwriter", "Ghostwriter", KEY_GHOSTWRITER, "fast"),
                             rig_agent("correction", "Correction", KEY_CORRECTION, "fast")});
    for (const auto& a : extra) list.push_back(a);
    Json doc = {{"agents", list}};
    return "# Orbelo Agents\n# Liste dynamique - agents ajoutés/modifiés via Admin UI\n\n" + dump_yaml(doc);
}

std::string settings_yaml(const std::string& history_output_mode, const std::string& project_router) {
    // No repeat or history key: only the agents' keys and Escape are bound.
    Json doc = {{"audio", {{"max_recording_seconds", 300}}},
                {"system_hotkeys",
                 {{"repeat", ""},
                  {"history", ""},
                  {"history_output_mode", history_output_mode},
                  {"escape", "escape"},
                  {"project_router", project_router},
                  {"enter_to_finish", false}}},
                {"permissions", {{"allow_screenshots", false}}},
                {"stt", {{"custom_vocabulary", Json::array()}}}};
    return "# Orbelo Settings\n" + dump_yaml(doc);
}

}  // namespace

// The entry is returned by value, so a test can change fields of it before passing it in
// Options::extra_agents.
Json rig_agent(const char* id, const char* name, const char* hotkey, const char* tier) {
    return Json{{"id", id},
                {"name", name},
                {"hotkey", hotkey},
                {"enabled", true},
                {"category", ""},
                {"mcps", Json::array()},
                {"system_prompt", ""},
                {"output_mode", "paste"},
                {"capture_selection", true},
                {"capture_screenshot", "never"},
                {"capture_window", true},
                {"is_chain", false},
                {"llm_tier", tier},
                {"write_mode", "none"}};
}

std::string e2e_missing_requirement() {
    if (const auto network = own_network_missing(); !network.empty())
        return "no network namespace of its own: " + network;
    if (!x_display_available()) return "no X display on DISPLAY";
    // Checked before pactl is run below, so that an absent program and a server that does not
    // answer give different reasons.
    for (const char* program : {"xdotool", "espeak-ng", "pactl"})
        if (!find_program(program)) return std::string(program) + " absent";
    if (run({"pactl", "info"}).exit_code != 0) return "no PulseAudio server answers";
    return {};
}

// ---- sound ---------------------------------------------------------------------------------

Clip speak_french(const std::string& sentence, const std::filesystem::path& work_dir) {
    // Numbers the files so that each call in this process writes its own; atomic so that this also
    // holds across threads.
    static std::atomic<int> counter{0};
    const auto path = work_dir / ("speech_" + std::to_string(counter++) + ".wav");
    if (run({"espeak-ng", "-v", "fr", "-w", path.string(), sentence}).exit_code != 0) return {};
    std::ifstream in(path, std::ios::binary);
    const std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int rate = 0, channels = 0;
    std::string_view data;
    // The loop below takes every two bytes as the next moment in time, which is true of a single
    // channel alone.
    if (!parse_wav(wav, rate, channels, data) || channels != 1) return {};
    Clip clip;
    clip.rate = rate;
    // An odd last byte is dropped: 5 bytes make 2 samples.
    clip.samples.resize(data.size() / 2);
    for (std::size_t i = 0; i < clip.samples.size(); ++i)
        clip.samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(data[2 * i]) |
                                                    static_cast<unsigned char>(data[2 * i + 1]) << 8);
    return clip;
}

// The amplitude of 8000 is well above LOUD_SAMPLE, so wav_facts can find where a tone starts and
// ends. The sine starts at zero, so the first loud frame comes slightly late: at 16000 Hz samples
// 1 and 2 are about 1375 and 2710, which makes it frame 2.
Clip tone(int rate, double seconds) {
    Clip clip;
    clip.rate = rate;
    clip.samples.resize(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < clip.samples.size(); ++i)
        clip.samples[i] = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440.0 * double(i) / rate)));
    return clip;
}

WavFacts wav_facts(const std::string& wav) {
    WavFacts facts;
    std::string_view data;
    // Zero rates or channel counts must stop here, as both are divisors below. Rate and channels
    // may already be filled in when this returns, so callers check valid first.
    if (!parse_wav(wav, facts.rate, facts.channels, data) || facts.rate <= 0 || facts.channels <= 0) return facts;
    facts.valid = true;
    // Bytes to samples, to frames, to seconds: 64000 bytes of stereo at 16000 Hz are 32000
    // samples, 16000 frames and 1 second.
    facts.seconds = double(data.size() / 2) / facts.channels / facts.rate;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto s = static_cast<std::int16_t>(static_cast<unsigned char>(data[i]) |
                                                 static_cast<unsigned char>(data[i + 1]) << 8);
        // Widened to int first, since the magnitude of -32768 does not fit 16 bits; the peak can
        // therefore be 32768.
        const int level = std::abs(static_cast<int>(s));
        facts.peak = std::max(facts.peak, level);
        if (level > LOUD_SAMPLE) {
            // Converts a byte offset into a frame index: in stereo, offset 10 is sample 5, which
            // belongs to frame 2.
            const long frame = static_cast<long>(i / 2) / facts.channels;
            if (facts.loud_first < 0) facts.loud_first = frame;
            facts.loud_last = frame;
        }
    }
    return facts;
}

// ---- microphone ----------------------------------------------------------------------------

std::unique_ptr<Microphone> Microphone::create(const std::filesystem::path& dir, int rate) {
    std::unique_ptr<Microphone> mic(new Microphone());
    mic->rate_ = rate;
    // The process id keeps the source names of test processes sharing one server apart.
    mic->name_ = "orbelo_e2e_mic_" + std::to_string(getpid());
    mic->fifo_ = dir / "mic.fifo";
    const auto loaded =
        run({"pactl", "load-module", "module-pipe-source", "source_name=" + mic->name_, "file=" + mic->fifo_.string(),
             "format=s16le", "rate=" + std::to_string(rate), "channels=1"});
    if (loaded.exit_code != 0) return nullptr;
    // pactl prints the index of the loaded module; the destructor needs it to unload the source.
    mic->module_id_ = loaded.stdout_text.substr(0, loaded.stdout_text.find('\n'));
    // The source holds the pipe open for reading, so this open does not wait. Non-blocking:
    // while no stream records, the pipe fills and the feeder's writes are dropped.
    mic->fd_ = ::open(mic->fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Dropping mic here runs its destructor, which unloads the module just loaded.
    if (mic->fd_ < 0) return nullptr;
    // Started last, because the feeder reads rate_ and fd_ without the lock. The raw pointer stays
    // good when the unique_ptr is moved, and the destructor joins the thread before the object
    // goes.
    mic->thread_ = std::thread([m = mic.get()] { m->feed(); });
    return mic;
}

Microphone::~Microphone() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    // The feeder must be finished before its descriptor is closed, or it could write to a closed
    // or reused one. The module is unloaded last, so the pipe keeps its reader for as long as the
    // feeder may write.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (!module_id_.empty()) run({"pactl", "unload-module", module_id_});
}

void Microphone::feed() {
    // At 22050 Hz a chunk is 441 samples, or 882 bytes.
    const std::size_t chunk = static_cast<std::size_t>(rate_ / CHUNKS_PER_SECOND);
    const auto period = std::chrono::microseconds(1000000 / CHUNKS_PER_SECOND);
    // The fixed seed gives the same sequence of noise values in each run.
    std::minstd_rand random(7);
    std::uniform_int_distribution<int> noise(-NOISE_AMPLITUDE, NOISE_AMPLITUDE);
    std::vector<std::int16_t> block;
    auto next = Clock::now();
    for (;;) {
        block.clear();
        {
            // The lock covers taking the samples but not the write, so play() and hold() are not
            // kept waiting by the pipe.
            std::unique_lock lock(mutex_);
            if (stop_) return;
            while (!queue_.empty() && block.size() < chunk) {
                block.push_back(queue_.front());
                queue_.pop_front();
            }
            // Noise fills what the clip leaves of a block. A clip of 1000 samples with chunks of
            // 441 goes out as 441, 441, then 118 followed by 323 of noise; while held, the last
            // block is just the 118.
            if (!held_)
                while (block.size() < chunk) block.push_back(static_cast<std::int16_t>(noise(random)));
        }
        if (!block.empty()) {
            const auto bytes = block.size() * sizeof(std::int16_t);
            // Refused when the pipe is full: nobody records, the sound is lost as in a room.
            [[maybe_unused]] const auto written = ::write(fd_, block.data(), bytes);
        }
        {
            std::lock_guard lock(mutex_);
            // Counted afresh after the write, so it includes samples that play() queued in the
            // meantime. Zero means that the block with the last queued sample has been through
            // write.
            unwritten_ = queue_.size();
            if (unwritten_ == 0) cv_.notify_all();
        }
        // Real time: one chunk per period, on absolute deadlines.
        next += period;
        std::this_thread::sleep_until(next);
        // Small delays are made up by sending the next chunks early. After more than ten periods
        // (200 ms) the schedule restarts from now, as catching up would send a long burst faster
        // than real time.
        if (Clock::now() > next + 10 * period) next = Clock::now();
    }
}

void Microphone::play(const Clip& clip) {
    const auto samples = resample(clip, rate_);
    // Queue and count change under one lock, so the feeder cannot see new samples without their
    // count.
    std::unique_lock lock(mutex_);
    queue_.insert(queue_.end(), samples.begin(), samples.end());
    unwritten_ += samples.size();
    // Done once the feeder has written the last sample (not merely taken it from the queue).
    const auto bound =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(clip.seconds())) +
        std::chrono::milliseconds(E2E_WAIT);
    // A block refused by a full pipe counts as written too, so playing while nobody records still
    // ends on time. Running into the bound looks the same to the caller as success.
    cv_.wait_for(lock, bound, [&] { return unwritten_ == 0 || stop_; });
}

// Takes effect with the next block the feeder builds; one already built still goes out.
void Microphone::hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
}

// ---- the program ---------------------------------------------------------------------------

std::unique_ptr<App> App::start(const Options& options, std::string& why) {
    Environment env = base_child_environment();
    env["ORBELO_DATA_DIR"] = options.data_dir.string();
    env["ORBELO_HEADLESS"] = "1";
    env["HOME"] = options.home.string();
    env["SUPABASE_URL"] = "";
    env["SUPABASE_ANON_KEY"] = "";
    env["ORBELO_MISTRAL_BASE_URL"] = options.mistral_url;
    env["MISTRAL_API_KEY"] = options.mistral_key;
    env["PULSE_SOURCE"] = options.pulse_source;
    // Passed on when set, so that the program reaches the same server as the rig's own pactl
    // calls.
    if (const char* server = std::getenv("PULSE_SERVER")) env["PULSE_SERVER"] = server;
    // Applied after the rig's own values, so a test's entries replace them.
    for (const auto& [name, value] : options.env) env[name] = value;
    const auto sanitizer_log = options.home.parent_path() / "sanitizer-report";
    log_sanitizer_reports_to(env, sanitizer_log);

    ProcessOptions po;
    po.argv = {ORBELO_EXECUTABLE};
    po.env = std::move(env);
    po.cwd = options.home;
    po.stdout_mode = OutputMode::capture;
    po.stderr_mode = OutputMode::capture;
    auto child = ChildProcess::spawn(std::move(po));
    if (!child) {
        why = "orbelo did not start: " + child.error().detail;
        return nullptr;
    }
    std::unique_ptr<App> app(new App());
    app->child_ = std::move(*child);
    app->sanitizer_log_ = sanitizer_log;
    // The reader must run before the wait below: it fills the lines searched there, and it empties
    // the pipes, which would block the program once full.
    app->reader_ = std::thread([a = app.get()] { a->read_output(); });
    // This wait also ends when the output does, so a program that dies while starting is reported
    // at once and not after the full bound.
    if (!app->wait_line("En attente de raccourcis...", 0)) {
        why = "orbelo never listened to its hotkeys; it printed:\n" + app->output_since(0);
        app->stop();
        return nullptr;
    }
    return app;
}

// Makes the exit checks run even when a test never calls stop(), and joins the reader, whose
// std::thread must not be destroyed while joinable.
App::~App() { stop(); }

void App::read_output() {
    int fds[2] = {child_->stdout_fd(), child_->stderr_fd()};
    bool open[2] = {fds[0] >= 0, fds[1] >= 0};
    char buffer[4096];
    while ((open[0] || open[1]) && !stop_reading_) {
        pollfd p[2];
        int slots[2];
        int count = 0;
        for (int i = 0; i < 2; ++i)
            if (open[i]) {
                // The poll array holds open streams without gaps, so each slot remembers its
                // stream: once stdout has closed, entry 0 is stderr.
                slots[count] = i;
                p[count++] = pollfd{fds[i], POLLIN, 0};
            }
        // The 100 ms limit lets the loop notice stop_reading_ even when nothing is printed. An
        // interrupted poll simply goes round again.
        if (::poll(p, static_cast<nfds_t>(count), 100) <= 0) continue;
        for (int k = 0; k < count; ++k) {
            // Any event leads to a read, a hang-up included; the read then returns 0 and closes
            // the stream below.
            if (!p[k].revents) continue;
            const int i = slots[k];
            const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
            if (n <= 0) {
                open[i] = false;
                continue;
            }
            std::lock_guard lock(mutex_);
            // Each stream has its own unfinished line, so pieces of stdout and stderr never join.
            // Reading "ab" and then "c\nd" stores the line "abc" and keeps "d".
            partial_[i].append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = partial_[i].find('\n')) != std::string::npos;) {
                lines_.push_back(partial_[i].substr(0, end));
                partial_[i].erase(0, end + 1);
            }
            cv_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    // Text without a final newline still becomes a line, which matters for a program that ends
    // abruptly.
    for (auto& rest : partial_)
        if (!rest.empty()) lines_.push_back(std::exchange(rest, {}));
    ended_ = true;
    cv_.notify_all();
}

std::size_t App::mark() {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::vector<std::string> App::lines_since(std::size_t from) {
    std::lock_guard lock(mutex_);
    // A mark equal to the number of lines is normal and means that nothing new was printed.
    if (from >= lines_.size()) return {};
    return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

std::string App::output_since(std::size_t from) {
    std::string out;
    for (const auto& line : lines_since(from)) out += line + "\n";
    return out;
}

std::optional<std::string> App::wait_line(const std::string& text, std::size_t from, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // The condition is tested before the first sleep, so a line that is already there is found at
    // once. The result is a copy, because lines_ can move its strings as it grows. Timeout and end
    // of output both return nothing.
    cv_.wait_for(lock, bound, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) {
                found = lines_[i];
                return true;
            }
        return ended_;
    });
    return found;
}

bool App::running() { return child_ && child_->running(); }

bool App::recording() {
    if (!child_) return false;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(child_->pid()) + "/task";
    // With the error code, a process that is already gone gives an empty listing, hence false.
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread that ends between the listing and this read yields no name and is passed over.
        // Linux keeps 15 characters of a thread name, so the 13 of RECORDING_THREAD compare whole.
        if (std::getline(comm, name) && name == RECORDING_THREAD) return true;
    }
    return false;
}

void App::stop() {
    // The destructor calls this again after an explicit stop; the flag keeps the checks below from
    // being made twice.
    if (!child_ || stopped_) return;
    stopped_ = true;
    // The reader is still running here, so the pipes keep being emptied while the program shuts
    // down. It is told to stop and joined afterwards, before the output is quoted.
    const ProcessResult end = child_->stop(std::chrono::milliseconds(E2E_WAIT));
    stop_reading_ = true;
    if (reader_.joinable()) reader_.join();
    // How the program ends is part of every check: stopped, it ends with 0, and its sanitizer
    // (in a sanitizer build) reported nothing.
    EXPECT_EQ(end.exit_code, 0) << "orbelo ended by signal " << end.term_signal << " when stopped; it printed:\n"
                                << output_since(0);
    const std::string reports = sanitizer_reports(sanitizer_log_);
    EXPECT_TRUE(reports.empty()) << "orbelo's sanitizer reported:\n" << reports;
}

// ---- the session ---------------------------------------------------------------------------

std::unique_ptr<Rig> Rig::start(std::string& why, Options options) {
    std::unique_ptr<Rig> rig(new Rig());
    rig->fake_.start();
    // Shows that speech works and tells its sample rate. Creating the microphone at that rate lets
    // speech at the same rate play without resampling.
    const Clip probe = speak_french("test", rig->work_.path());
    if (probe.samples.empty()) {
        why = "espeak-ng gave no speech";
        return nullptr;
    }
    rig->mic_ = Microphone::create(rig->work_.path(), probe.rate);
    if (!rig->mic_) {
        why = "PulseAudio refused the pipe source";
        return nullptr;
    }
    rig->data_dir_ = rig->work_.path() / "data";
    rig->work_.write("data/settings.yaml", settings_yaml(options.history_output_mode, options.project_router_key));
    if (!options.fresh_install) rig->work_.write("data/agents.yaml", agents_yaml(options.extra_agents));
    if (!options.mcps_yaml.empty()) rig->work_.write("data/mcps.yaml", options.mcps_yaml);
    // This is also the program's working directory, so it must exist before the program is
    // spawned.
    std::filesystem::create_directories(rig->work_.path() / "home");

    rig->window_ = TestWindow::start();
    if (!rig->window_) {
        why = "the test window did not start";
        return nullptr;
    }
    if (options.before_start) options.before_start();
    App::Options app;
    app.data_dir = rig->data_dir_;
    app.home = rig->work_.path() / "home";
    app.mistral_url = rig->fake_.url();
    app.mistral_key = rig->fake_.api_key();
    app.pulse_source = rig->mic_->source_name();
    app.env = options.env;
    rig->app_ = App::start(app, why);
    if (!rig->app_) return nullptr;
    // The program's own windows must not have taken the focus, and no key left down by an
    // earlier client may repeat into the window.
    release_held_keys();
    rig->window_->command("focus");
    return rig;
}

// A session whose start failed half-way passes here too; resetting an empty pointer does nothing.
// The fake service stops after the program that calls it, and work_, declared first, is destroyed
// last, after its users.
Rig::~Rig() {
    app_.reset();  // first: the program's stream reads the microphone to the end
    window_.reset();
    mic_.reset();
    fake_.stop();
}

bool Rig::press(const std::string& combo, Gap gap) {
    // The listener takes one key per debounce window, counted from when it took the last one:
    // the press waits that out, then goes once. Its dispatch line comes when it is taken.
    const std::string dispatched = "[HOTKEY] " + utf8_lower(combo);
    // If the last key was taken at 1000 ms, this one goes no earlier than 1800 ms. Before the
    // first press last_taken_ is still the clock's epoch, so there is normally no wait.
    if (gap == Gap::debounce) std::this_thread::sleep_until(last_taken_ + E2E_PRESS_GAP);
    // Taken before the key is sent; a later mark could miss a fast dispatch line, and an earlier
    // one could match a previous press of the same keys.
    const std::size_t from = app_->mark();
    last_press_ = Clock::now();
    if (run({"xdotool", "key", combo}).exit_code != 0) return false;
    if (!app_->wait_line(dispatched, from)) return false;
    // The program's window opened when it took the key, by now at the latest.
    last_taken_ = Clock::now();
    // Searched from the same mark as the dispatch line, so the order in which the two were printed
    // does not matter.
    return app_->wait_line("[DEBOUNCE]", from).has_value();
}

bool Rig::wait_window_text(const std::string& expected, std::string& seen, std::chrono::milliseconds bound) {
    return wait_until([&] { return (seen = window_->text()) == expected; }, bound, POLL_PAUSE);
}

std::vector<Json> Rig::history() {
    std::vector<Json> entries;
    std::ifstream in(data_dir_ / "history.jsonl");
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        auto parsed = parse_json(line);
        // A line that does not parse is left out, such as one caught while still being written; a
        // polling caller reads the whole file again at its next look.
        if (parsed) entries.push_back(*parsed);
    }
    return entries;
}

bool Rig::wait_history(std::size_t count, std::chrono::milliseconds bound) {
    // Counts from the start of the file, not from the call: with 2 entries present, waiting for
    // one more takes a count of 3.
    return wait_until([&] { return history().size() >= count; }, bound, POLL_PAUSE);
}

bool Rig::wait_recording(bool on, std::chrono::milliseconds bound) {
    return wait_until([&] { return app_->recording() == on; }, bound, POLL_PAUSE);
}

bool Rig::wait_idle(std::chrono::milliseconds bound) {
    // Port and token are read once, before polling, so a later change to these files is not
    // noticed during the wait.
    const auto port = read_text(data_dir_ / ".orbelo_port");
    const auto token = read_text(data_dir_ / ".orbelo_csrf");
    return wait_until(
        [&] {
            HttpRequest request;
            request.url = "http://127.0.0.1:" + port + "/api/status";
            request.headers = {{"X-Orbelo-Token", token}};
            auto reply = http_request(request);
            Json status;
            if (reply && reply->status == 200) status = parse_json(reply->body).value_or(Json());
            // A field that is absent counts as busy, and a failed request leaves status null, so
            // an incomplete answer means another look and never idle.
            return status.is_object() && status.value("processing", true) == false &&
                   status.value("recording", true) == false;
        },
        bound, POLL_PAUSE);
}

bool Rig::dictate(const std::string& combo, const Clip& speech) {
    // A press that lands while the previous action still finishes (its clipboard restored
    // after the paste) would be refused, as a user's would be: the take starts once the
    // program is idle, with one press.
    if (!wait_idle()) return false;
    // The clip must wait for the take to begin, or its first words would be played before anything
    // records them.
    if (!press(combo) || !wait_recording(true)) return false;
    mic_->play(speech);
    // The debounce gap applies here too: after a 300 ms clip this press still waits until 800 ms
    // have passed since the first was taken, so a short clip gives a take longer than itself.
    return press(combo);
}

std::optional<Json> Rig::api(const std::string& method, const std::string& path, const Json& body) {
    auto port = read_file(data_dir_ / ".orbelo_port");
    auto token = read_file(data_dir_ / ".orbelo_csrf");
    if (!port || !token) return std::nullopt;
    HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + trim(*port) + path;
    request.headers = {{"X-Orbelo-Token", trim(*token)}, {"Content-Type", "application/json"}};
    // A null body, the default, sends none, whereas an empty object is sent as one.
    if (!body.is_null()) request.body = body.dump();
    auto answer = http_request(request);
    if (!answer) return std::nullopt;
    // The HTTP status is not passed on, so an error reply comes back as its body. A body that is
    // not JSON becomes a null value, distinct from the empty optional above.
    return parse_json(answer->body).value_or(Json());
}

}  // namespace orbelo::test
