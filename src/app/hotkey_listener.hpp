#pragma once
// Global hotkeys: key presses anywhere on the desktop become calls of the callbacks bound to
// combinations. HotkeyManager runs a keyboard hook in this process (Linux, Windows);
// SubprocessHotkeyManager (macOS) runs the hook in a worker child of this executable that
// reports combinations as JSON lines, and restarts it after a crash.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/threads.hpp"
#include "core/session/hotkey_combo.hpp"
#include "platform/keyboard_hook.hpp"

namespace orbelo {

class ChildProcess;

using HotkeyCallback = std::function<void()>;
using KeyTranslator = std::function<std::optional<std::string>(int vk)>;

struct HotkeyTimings {
    std::chrono::milliseconds debounce{500};       // per combination
    std::chrono::milliseconds double_escape{500};  // in-process; the worker uses 1 s
    std::size_t max_concurrent_callbacks = 5;      // Escape exempt
    std::chrono::milliseconds join_timeout{500};   // per callback thread at stop
    // Whether a key press of the hook is one this program sent (used up once answered).
    std::function<bool(int key_code)> synthetic_press;  // default: take_synthetic_key
    // The same for a press known by its key name only (the worker's combinations).
    std::function<bool(const std::string& key_name)> synthetic_key_name;  // take_synthetic_key_name
    // Monotonic milliseconds the debounce, the pause's deadline and the double Escape are read
    // from (default: monotonic_ms); tests move it by hand.
    std::function<double()> clock_ms;
};

// Bindings, pause, per-combination debounce, the cap on callback threads and the emergency
// callback: what both managers share.
class HotkeyListener {
public:
    explicit HotkeyListener(HotkeyTimings timings = {});
    virtual ~HotkeyListener();
    HotkeyListener(const HotkeyListener&) = delete;
    HotkeyListener& operator=(const HotkeyListener&) = delete;

    void register_hotkey(const std::string& hotkey, HotkeyCallback callback);
    void unregister_hotkey(const std::string& hotkey);
    // The callback bound to a combination (normalised first), for the agent triggers.
    std::optional<HotkeyCallback> find_callback(const std::string& hotkey) const;
    bool has_bindings() const;
    // ttl_s 0: until resume().
    virtual void pause(double ttl_s);
    void resume();
    bool is_paused() const;
    void set_emergency_callback(HotkeyCallback callback);

    // Listening; start does nothing while no binding exists.
    virtual Status start() = 0;
    virtual void stop() = 0;
    // Waits, at most `bound`, until keys reach the listener; true when they do. The in-process
    // hook listens once start has returned.
    virtual bool wait_ready(std::chrono::milliseconds bound) {
        (void)bound;
        return true;
    }
    virtual void refresh_enter_to_finish() {}
    // While the application is paused its combinations reach the other programs again.
    virtual void set_grabs_suspended(bool suspended) { (void)suspended; }

    // The dispatch of one combination: pause, binding, debounce, thread cap, then a thread
    // "hotkey_<combo>" runs the callback. True when a callback thread started.
    bool dispatch(const HotkeyCombo& combo);
    // Callback threads started and not yet finished.
    std::size_t live_callbacks();

protected:
    // Called after a binding changed, outside the listener's lock (the in-process manager
    // grabs and releases the combination there).
    virtual void binding_added(const HotkeyCombo& combo) { (void)combo; }
    virtual void binding_removed(const HotkeyCombo& combo) { (void)combo; }
    // After a pause ended, by resume() or by its deadline.
    virtual void resumed() {}
    std::vector<HotkeyCombo> bound_combos() const;
    void run_emergency();
    // Waits up to join_timeout for each listed callback thread (never the calling one), then
    // empties the list.
    void join_callbacks();

    HotkeyTimings timings_;
    bool verbose_drops_ = false;  // the macOS manager prints debounce and cap drops
    std::string callback_error_prefix_ = "Erreur dans callback ";

private:
    struct CallbackThread {
        std::thread::id id;
        Event done;
    };

    mutable std::mutex mutex_;  // bindings, dispatch times
    std::map<std::string, std::shared_ptr<HotkeyCallback>> bindings_;
    std::map<std::string, double> last_dispatch_ms_;
    std::shared_ptr<HotkeyCallback> emergency_;
    std::atomic<bool> paused_{false};
    std::optional<double> pause_deadline_ms_;

    std::mutex threads_mutex_;
    std::vector<std::shared_ptr<CallbackThread>> threads_;
};

// The name of a pressed key (step rules of the hook and the worker): "space", "enter",
// "tab"; with Ctrl, Alt or Cmd held, the layout translation of its key code first; then its
// own single character, lower-cased; then the translation. Nothing for unnamed keys.
std::optional<std::string> name_key(const platform::KeyEvent& event, bool command_modifier_held,
                                    const KeyTranslator& translate);

const char* modifier_name(platform::KeyKind kind);  // nullptr for non-modifiers

// Windows Enter filter rule: the setting on, a recording in progress, Enter (13) key-down
// (256) or system key-down (260).
bool enter_should_finish(int vk, int msg, bool enabled, bool is_recording);

// Told when a bound combination cannot be taken for this program alone (another program
// holds it, or no key types it): the combination and the French reason.
using GrabWarning = std::function<void(const HotkeyCombo& combo, const Error& why)>;

// In-process manager over a platform keyboard hook. Every bound combination but Escape is
// grabbed, so it reaches this program only; Escape and key releases stay observed.
class HotkeyManager final : public HotkeyListener {
public:
    using HookFactory = std::function<std::unique_ptr<platform::KeyboardHook>()>;
    explicit HotkeyManager(HookFactory hook_factory, HotkeyTimings timings = {}, KeyTranslator translate = {},
                           GrabWarning warn = {});
    ~HotkeyManager() override;

    Status start() override;
    // Safe from the emergency callback, which runs on the hook's thread.
    void stop() override;
    void pause(double ttl_s) override;
    void set_grabs_suspended(bool suspended) override;
    bool listening() const;

    // One key event of the hook (public for the hook and for tests).
    void handle_key(const platform::KeyEvent& event);
    // Presses ignored because the key was already held (keyboard auto-repeat).
    std::uint64_t ignored_repeats() const { return ignored_repeats_.load(); }

protected:
    void binding_added(const HotkeyCombo& combo) override;
    void binding_removed(const HotkeyCombo& combo) override;
    void resumed() override;

private:
    std::shared_ptr<platform::KeyboardHook> running_hook() const;
    void grab(platform::KeyboardHook& hook, const HotkeyCombo& combo);
    // Grabs are off while the key-capture pause or the application's pause lasts.
    void apply_suspension();
    std::atomic<bool> capture_paused_{false};
    std::atomic<bool> app_paused_{false};

    HookFactory hook_factory_;
    KeyTranslator translate_;
    GrabWarning warn_;
    mutable std::mutex hook_mutex_;
    std::shared_ptr<platform::KeyboardHook> hook_;
    std::mutex held_mutex_;
    std::map<int, platform::KeyKind> held_;
    double last_escape_ms_ = 0;
    std::atomic<std::uint64_t> ignored_repeats_{0};
};

// ---- macOS hotkey worker protocol ----

inline constexpr const char* HOTKEY_WORKER_MARKER = "--hotkey-worker";

struct WorkerMessage {
    enum class Kind { ready, emergency, combo } kind = Kind::ready;
    std::string combo;
};

// One JSON object and a line break: {"ready": true}, {"emergency": true}, {"combo": "..."}.
std::string encode_worker_message(const WorkerMessage& message);
// Trimmed and parsed; nothing for lines that are not JSON or carry nothing usable.
std::optional<WorkerMessage> parse_worker_line(const std::string& line);

// The worker's own key tracking: held keys, double Escape within 1 s, every combination
// with a modifier (bound or not).
class WorkerKeyState {
public:
    explicit WorkerKeyState(KeyTranslator translate,
                            std::chrono::milliseconds double_escape = std::chrono::milliseconds(1000));
    std::optional<WorkerMessage> on_event(const platform::KeyEvent& event, double now_ms);

private:
    KeyTranslator translate_;
    std::chrono::milliseconds double_escape_;
    std::map<int, platform::KeyKind> held_;
    double last_escape_ms_ = 0;
};

// The worker process body: primes the layout cache, reports the layout check on its error
// stream, runs the hook and writes one message per line on standard output until its
// standard input closes (the parent ended) or the hook fails. Returns the exit code.
int run_hotkey_worker(std::unique_ptr<platform::KeyboardHook> hook);

struct WorkerOptions {
    std::vector<std::string> argv;  // default: this executable with HOTKEY_WORKER_MARKER
    std::vector<std::chrono::milliseconds> restart_delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                          std::chrono::seconds(5)};
    std::chrono::milliseconds quick_crash_uptime{std::chrono::seconds(30)};
    int max_quick_crashes = 3;
    std::chrono::milliseconds terminate_wait{std::chrono::seconds(2)};
    std::chrono::milliseconds kill_wait{std::chrono::seconds(1)};
    // Tells the user the hotkeys are gone; false when that failed.
    std::function<bool(const std::string& title, const std::string& message)> notify_user;
    // Child-process registry (register_child_pid / unregister_child_pid by default).
    std::function<void(pid_t)> on_worker_started;
    std::function<void(pid_t)> on_worker_ended;
    // Observes each restart delay chosen.
    std::function<void(std::chrono::milliseconds)> on_restart_scheduled;
};

class SubprocessHotkeyManager final : public HotkeyListener {
public:
    explicit SubprocessHotkeyManager(WorkerOptions options = {}, HotkeyTimings timings = {});
    ~SubprocessHotkeyManager() override;

    Status start() override;
    // Safe from the emergency callback, which runs on the reader thread.
    void stop() override;
    // Until the worker has said it is ready.
    bool wait_ready(std::chrono::milliseconds bound) override;

    int crash_count() const;
    bool gave_up() const { return gave_up_.load(); }
    std::optional<pid_t> worker_pid() const;

private:
    Status start_worker();
    void reader_loop(std::shared_ptr<ChildProcess> child);
    void handle_message(const WorkerMessage& message);
    void handle_crash();
    void tell_user();

    WorkerOptions options_;
    mutable std::mutex worker_mutex_;  // child, crash count, last start
    std::shared_ptr<ChildProcess> child_;
    int crash_count_ = 0;
    double last_start_ms_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> gave_up_{false};
    Event stop_event_;
    Event ready_;
    std::mutex readers_mutex_;
    std::condition_variable readers_cv_;
    int active_readers_ = 0;
};

// The manager of this system (macOS: the worker; elsewhere the in-process hook).
HotkeyListener& get_hotkey_listener();

void register_hotkey(const std::string& hotkey, HotkeyCallback callback);
void unregister_hotkey(const std::string& hotkey);
Status start_listening();
void stop_listening();
void set_emergency_callback(HotkeyCallback callback);
void pause_listening(double ttl_s);
void resume_listening();
void refresh_enter_to_finish();
void set_hotkey_grabs_suspended(bool suspended);

}  // namespace orbelo
