#pragma once
// Everything handed back to the user's desktop: a paste into the focused application through
// the clipboard, a copy, an answer card on the capsule (a notification when it is down), speech,
// the capture of the current selection, and the phone remote's key and pointer events.
//
// One lock serialises every use of the clipboard. A paste never waits for it (a second paste
// fails at once); a copy and a selection capture wait their turn, so a copy made while a paste
// runs lands after that paste has put the user's clipboard back.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/clipboard.hpp"
#include "platform/front_window.hpp"
#include "platform/input.hpp"
#include "platform/system.hpp"

namespace orbelo {

inline constexpr const char* OUTPUT_MODE_PASTE = "paste";
inline constexpr const char* OUTPUT_MODE_CAPSULE = "capsule";

struct OutputTimings {
    using ms = std::chrono::milliseconds;
    ms modifier_release_settle{200};          // after releasing the hotkey's modifiers
    ms modifier_to_key_gap{80};               // Control down .. V down
    ms clipboard_write_settle_fallback{150};  // when the new content could not be confirmed
    ms clipboard_verify_timeout{300};
    ms clipboard_verify_poll{20};
    ms paste_consume_delay{300};  // after the chord, before the clipboard is restored
    ms selection_key_pause{100};  // after each modifier release of a selection capture
    ms selection_settle{350};
    ms selection_copy_wait{400};
    ms selection_copy_wait_mac{200};
    // Bound for a copy or a capture waiting behind a paste.
    ms clipboard_lock_wait{10000};
};

using NotifyFn = std::function<void(const std::string& title, const std::string& message)>;
using ResultCallback = std::function<void(const std::string& text)>;
// Reads a text aloud and returns when done.
using SpeakFn = std::function<Status(const std::string& text)>;

struct OutputOptions {
    platform::System system = platform::current_system();
    OutputTimings timings;
    SpeakFn speak;  // absent: the system's speech program
    // The focused window, whose WM_CLASS picks the paste chord and the way its selection is
    // read on Linux (absent: the windowing system's).
    std::function<platform::FrontWindow()> front_window;
};

class OutputModule {
public:
    OutputModule(platform::Clipboard& clipboard, platform::InputInjector& input, OutputOptions options = {});

    // True when the paste chord was sent; false for an empty text, while another paste runs,
    // when `cancelled` answers true just before the chord, or on any failure. `delay_s` is
    // accepted and ignored.
    bool paste_text(const std::string& text, std::optional<double> delay_s = {},
                    const std::function<bool()>& cancelled = {});
    // As paste_text, but a paste already running is waited for (up to the clipboard's lock
    // wait) instead of dropping this text: for texts nobody can press again, such as a phone's
    // dictation.
    bool paste_text_after_current(const std::string& text);
    // Puts a non-empty text on the clipboard; an empty text does nothing.
    Status copy_to_clipboard(const std::string& text);
    // The focused application's selection, or the empty text. On Linux terminals copy on
    // Control+Shift+C, and xterm and its kin have their selection read with no key at all.
    std::string get_selected_text();
    // Copies the answer, then shows it on the capsule, else notifies. Returns the copy's status.
    Status show_popup(const std::string& text, const std::string& title = "Orbelo",
                      const std::optional<std::string>& footer = {});
    // Reads the text aloud on a thread of its own.
    void speak_text(const std::string& text);
    // Delivers a result: "paste" pastes (a copy and a notice when that fails); any other mode
    // shows it on the capsule. The installed result callback then receives it, once.
    void handle_output(const std::string& text, const std::string& mode = OUTPUT_MODE_CAPSULE,
                       const NotifyFn& notify_fn = {}, bool tts_enabled = false,
                       const std::optional<std::string>& footer = {});
    void set_result_callback(ResultCallback callback);
    void clear_result_callback();
    // Hands a result delivered another way to the installed result callback, once.
    void notify_result(const std::string& text);

    // The phone remote's events, at the current pointer position.
    Status move_relative(double dx, double dy);
    // "right": a right click; "double": a double click; anything else a left click.
    Status click(const std::string& button);
    // Positive dy (fingers moving down) scrolls the content down.
    Status scroll(double dy);
    // One key or a "+"-joined chord: "Combo vide" / "Combo invalide: '<combo>'" on bad input.
    Status key_press(const std::string& combo);

    // How many callers wait for the clipboard another one holds.
    std::size_t clipboard_waiters() const { return clipboard_mutex_.waiters(); }

private:
    // A lock taken with a bound, made of a mutex, a flag and a condition variable:
    // std::timed_mutex takes its bounded lock through pthread_mutex_clocklock, a call
    // ThreadSanitizer does not see, so it would report every unlock of ours.
    class TimedMutex {
    public:
        void lock();
        bool try_lock();
        bool try_lock_for(std::chrono::milliseconds bound);
        void unlock();
        std::size_t waiters() const;

    private:
        mutable std::mutex mutex_;
        std::condition_variable freed_;
        bool held_ = false;
        std::size_t waiters_ = 0;
    };
    using Lock = std::unique_lock<TimedMutex>;
    bool paste_locked(const std::string& text, const std::function<bool()>& cancelled);
    Status copy_locked(const std::string& text);
    platform::FrontWindow focused_window() const;
    std::optional<Lock> wait_clipboard(const char* who);

    platform::Clipboard& clipboard_;
    platform::InputInjector& input_;
    OutputOptions options_;
    TimedMutex clipboard_mutex_;
    std::mutex callback_mutex_;
    ResultCallback result_callback_;
};

// The process-wide module over the system clipboard and injector.
OutputModule& get_output();

bool paste_text(const std::string& text, std::optional<double> delay_s = {});
Status copy_to_clipboard(const std::string& text);
std::string get_selected_text();
Status show_popup(const std::string& text, const std::string& title = "Orbelo",
                  const std::optional<std::string>& footer = {});
void speak_text(const std::string& text);
void handle_output(const std::string& text, const std::string& mode = OUTPUT_MODE_CAPSULE,
                   const NotifyFn& notify_fn = {}, bool tts_enabled = false,
                   const std::optional<std::string>& footer = {});
void set_result_callback(ResultCallback callback);
void clear_result_callback();
Status move_relative(double dx, double dy);
Status click(const std::string& button);
Status scroll(double dy);
Status key_press(const std::string& combo);

}  // namespace orbelo
