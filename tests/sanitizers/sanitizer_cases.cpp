// The suppression files against our own code and the libraries' own. Faults of ours made where
// our code runs under an outside library (a Qt timer callback, a PortAudio stream callback): the
// sanitizer builds must report each of them with the suppression files in force (a suppression
// by the library's module would hide them, since our frames pass through it); CTest passes such
// a case when the report names the faulty function. And the libraries alone (a window with its
// fonts on the X server, a timer, an audio stream), which must leave no report.
//   orbelo_sanitizer_cases leak-in-qt-callback | race-in-qt-callback | leak-in-audio-callback |
//                          race-in-audio-callback | libraries-alone
#include <portaudio.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Written by two threads without a lock: the race the ThreadSanitizer cases make. The flags
// are relaxed atomics, which order nothing for the sanitizer.
int shared_value = 0;
std::atomic<bool> written_off_callback{false};
std::atomic<bool> callback_done{false};

[[gnu::noinline]] void deliberate_leak_in_qt_callback() {
    auto* lost = new char[64];
    std::memset(lost, 1, 64);
    std::printf("%d\n", lost[63]);
}

[[gnu::noinline]] void deliberate_race_in_qt_callback() { shared_value += 1; }

[[gnu::noinline]] void deliberate_leak_in_audio_callback() {
    auto* lost = new char[64];
    std::memset(lost, 1, 64);
    shared_value = lost[63];
}

[[gnu::noinline]] void deliberate_race_in_audio_callback() { shared_value += 2; }

[[gnu::noinline]] void write_off_callback() {
    shared_value = 7;
    written_off_callback.store(true, std::memory_order_relaxed);
}

// The callback waits (relaxed) for the other thread's write, then writes: the two writes have
// no order the sanitizer can see, whatever the timing.
bool wait_relaxed(const std::atomic<bool>& flag) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!flag.load(std::memory_order_relaxed))
        if (std::chrono::steady_clock::now() > end) return false;
    return true;
}

int qt_case(int argc, char** argv, bool leak) {
    QCoreApplication app(argc, argv);
    std::thread other;
    if (!leak) other = std::thread(write_off_callback);
    QTimer::singleShot(0, &app, [&] {
        if (leak)
            deliberate_leak_in_qt_callback();
        else if (wait_relaxed(written_off_callback))
            deliberate_race_in_qt_callback();
        app.quit();
    });
    const int rc = app.exec();
    if (other.joinable()) other.join();
    return rc;
}

// What each audio case does in the callback.
enum class AudioFault { none, leak, race };

int audio_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                   PaStreamCallbackFlags, void* user) {
    std::memset(output, 0, frames * sizeof(float));
    const AudioFault fault = *static_cast<AudioFault*>(user);
    if (callback_done.load(std::memory_order_relaxed)) return paContinue;
    if (fault == AudioFault::none) {
        callback_done.store(true, std::memory_order_relaxed);
    } else if (fault == AudioFault::leak) {
        deliberate_leak_in_audio_callback();
        callback_done.store(true, std::memory_order_relaxed);
    } else if (written_off_callback.load(std::memory_order_relaxed)) {
        deliberate_race_in_audio_callback();
        callback_done.store(true, std::memory_order_relaxed);
    }
    return paContinue;
}

int audio_case(AudioFault fault) {
    if (Pa_Initialize() != paNoError) {
        std::fprintf(stderr, "PortAudio did not start\n");
        return 2;
    }
    PaStream* stream = nullptr;
    if (Pa_OpenDefaultStream(&stream, 0, 1, paFloat32, 16000, 256, audio_callback, &fault) != paNoError ||
        Pa_StartStream(stream) != paNoError) {
        std::fprintf(stderr, "no audio output stream\n");
        return 2;
    }
    if (fault == AudioFault::race) write_off_callback();
    const bool called = wait_relaxed(callback_done);
    // PortAudio stays initialised to the end, as in the program: its sound plugins stay loaded.
    Pa_StopStream(stream);
    Pa_CloseStream(stream);
    if (!called) std::fprintf(stderr, "the audio callback never ran\n");
    return called ? 0 : 2;
}

// A window with a text (fonts, the X connection, the input method), a timer, then an audio
// stream: what the libraries keep or do on their own threads, with nothing of ours at fault.
int libraries_alone(int argc, char** argv) {
    int rc = 0;
    {
        QApplication app(argc, argv);
        QLabel label(QStringLiteral("Fenêtre de contrôle"));
        label.show();
        QTimer::singleShot(200, &app, [&] { app.quit(); });
        rc = app.exec();
    }
    return rc != 0 ? rc : audio_case(AudioFault::none);
}

}  // namespace

// The case's desktop (X server, sound server) as orbelo_test_desktop names it: without it the
// case is skipped (exit 77), and fails under CI, where the machine is meant to have it.
int missing_prerequisite(const char* variable) {
    const char* ci = std::getenv("CI");
    std::fprintf(stderr, "prérequis absent : %s n'est pas défini (pas de bureau virtuel)\n", variable);
    return ci && *ci ? 1 : 77;
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool audio = mode.find("audio") != std::string::npos;
    const char* needed = audio ? "PULSE_SERVER" : "DISPLAY";
    if (const char* value = std::getenv(needed); !value || !*value) return missing_prerequisite(needed);
    if (mode == "leak-in-qt-callback") return qt_case(argc, argv, true);
    if (mode == "race-in-qt-callback") return qt_case(argc, argv, false);
    if (mode == "leak-in-audio-callback") return audio_case(AudioFault::leak);
    if (mode == "race-in-audio-callback") return audio_case(AudioFault::race);
    if (mode == "libraries-alone") return libraries_alone(argc, argv);
    std::fprintf(stderr,
                 "usage: %s leak-in-qt-callback|race-in-qt-callback|leak-in-audio-callback|"
                 "race-in-audio-callback|libraries-alone\n",
                 argv[0]);
    return 2;
}
