/*
 * Delivers text to the desktop by pasting, copying, popup or speech, reads the current selection,
 * and sends mouse and key events. Pasting, copying and reading the selection take turns on one
 * clipboard lock, because a paste or a selection read borrows the clipboard for several steps and
 * pauses. The methods ending in "_locked" expect that lock to be held already. Failures come back
 * as a false, an empty text or a Status, and speech, which runs on its own thread, reports them on
 * the console. The free functions at the end forward to one shared module, so their callers share
 * its lock and its pending result callback.
 */
#include "core/voice/output.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "base/console.hpp"
#include "base/log.hpp"
#include "base/singleton.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "core/session/shell.hpp"
#include "platform/speech.hpp"
#include "platform/synthetic_input.hpp"

namespace orbelo {

namespace {

constexpr std::size_t SPOKEN_MAX_CHARS = 500;
constexpr std::size_t CONSOLE_PREVIEW_CHARS = 30;
constexpr std::size_t FALLBACK_LINE_CHARS = 80;

// Applied to each part of a combo before the macOS table is consulted, so that table needs only
// the names on the right.
const std::map<std::string, std::string> KEY_ALIASES = {
    {"cmd", "command"},
    {"return", "enter"},
    {"esc", "escape"},
};

// Looked up with the whole combo, after aliases and without spaces. The match is exact, order
// included: "ctrl+shift+left" is translated, "shift+ctrl+left" is sent as it stands.
const std::map<std::string, std::string> MAC_COMBO_MAP = {
    {"ctrl+c", "command+c"},
    {"ctrl+v", "command+v"},
    {"ctrl+z", "command+z"},
    {"ctrl+x", "command+x"},
    {"ctrl+a", "command+a"},
    {"ctrl+shift+left", "alt+shift+left"},
    {"ctrl+shift+right", "alt+shift+right"},
    {"alt+tab", "command+tab"},
    {"home", "command+left"},
    {"end", "command+right"},
    {"shift+home", "command+shift+left"},
    {"shift+end", "command+shift+right"},
};

std::shared_ptr<spdlog::logger> logger() { return get_logger("output"); }

// A timing of zero or less means no pause at all.
void sleep_for(std::chrono::milliseconds duration) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

// Parts are trimmed and empty ones dropped: "ctrl + c" gives "ctrl" and "c", while "ctrl++" gives
// only "ctrl", so the plus sign cannot itself be named as a key.
std::vector<std::string> split_combo(const std::string& combo) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t plus = combo.find('+', start);
        std::string part = trim(combo.substr(start, plus == std::string::npos ? plus : plus - start));
        if (!part.empty()) parts.push_back(std::move(part));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    return parts;
}

// Rebuilds a combo in one spelling, without spaces or empty parts, fit for a table lookup.
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "+") + part;
    return out;
}

// Presses the keys in order and releases them in reverse; a key that went down always goes up.
Status press_chord(platform::InputInjector& input, const std::vector<std::string>& keys) {
    // Holds only the keys whose press succeeded, so a press that fails midway releases the earlier
    // keys and not the failed one.
    std::vector<std::string> down;
    Status result;
    for (const auto& key : keys) {
        result = input.key_down(key);
        if (!result) break;
        down.push_back(key);
    }
    for (auto it = down.rbegin(); it != down.rend(); ++it) {
        Status up = input.key_up(*it);
        // The first error wins: a release error is reported only when nothing failed before it,
        // and the remaining keys are still released.
        if (result && !up) result = up;
    }
    return result;
}

// The method matters only off macOS. The primary selection has no chord, and get_selected_text
// returns before coming here in that case.
std::vector<std::string> copy_chord(bool mac, platform::CopyMethod method) {
    if (mac) return {"command", "c"};
    if (method == platform::CopyMethod::control_shift_c) return {"ctrl", "shift", "c"};
    return {"ctrl", "c"};
}

Result<int> whole_pixels(double value) {
    // Tested before the conversion, since turning a NaN into an int is undefined and clamping
    // would let it through.
    if (!std::isfinite(value)) return fail(ErrorKind::invalid_input, "Valeur de déplacement invalide", "not finite");
    // Truncated toward zero, kept inside what the event layer can carry.
    constexpr double LIMIT = 1'000'000;
    // 2.9 gives 2, -2.9 gives -2, and 5000000 gives 1000000.
    return static_cast<int>(std::trunc(std::clamp(value, -LIMIT, LIMIT)));
}

std::string preview(const std::string& text) { return utf8_truncate(text, CONSOLE_PREVIEW_CHARS) + "..."; }

}  // namespace

OutputModule::OutputModule(platform::Clipboard& clipboard, platform::InputInjector& input, OutputOptions options)
    : clipboard_(clipboard), input_(input), options_(std::move(options)) {
    // The default speaker captures the system by value rather than this module, because it is
    // called from a detached thread.
    if (!options_.speak) {
        platform::System system = options_.system;
        options_.speak = [system](const std::string& text) { return platform::speak(text, system); };
    }
}

// The real lock is the held_ flag; mutex_ guards it and the waiter count, and is released while
// waiting. The holder therefore keeps held_ true for a long paste without blocking try_lock or
// waiters().
void OutputModule::TimedMutex::lock() {
    std::unique_lock guard(mutex_);
    ++waiters_;
    freed_.wait(guard, [this] { return !held_; });
    --waiters_;
    held_ = true;
}

bool OutputModule::TimedMutex::try_lock() {
    std::lock_guard guard(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
}

// The predicate is tested again at the end of the wait, so a lock freed just at the bound is still
// taken. The count goes down on both outcomes, or waiters() would drift upward after each timeout.
bool OutputModule::TimedMutex::try_lock_for(std::chrono::milliseconds bound) {
    std::unique_lock guard(mutex_);
    ++waiters_;
    const bool freed = freed_.wait_for(guard, bound, [this] { return !held_; });
    --waiters_;
    if (!freed) return false;
    held_ = true;
    return true;
}

// Counts the callers blocked in lock() or try_lock_for(). One that finds the lock free raises and
// lowers the count under the same guard, so it is not seen here.
std::size_t OutputModule::TimedMutex::waiters() const {
    std::lock_guard guard(mutex_);
    return waiters_;
}

void OutputModule::TimedMutex::unlock() {
    {
        std::lock_guard guard(mutex_);
        held_ = false;
    }
    // Sent after the guard is gone, so the woken thread does not run straight into a held mutex_.
    // Waking one is enough, as only one can take the lock.
    freed_.notify_one();
}

// Gives up after clipboard_lock_wait, so a stuck clipboard user cannot block the caller forever.
// On success the lock moves to the caller and is released when the returned value is destroyed.
std::optional<OutputModule::Lock> OutputModule::wait_clipboard(const char* who) {
    Lock lock(clipboard_mutex_, std::defer_lock);
    if (!lock.try_lock_for(options_.timings.clipboard_lock_wait)) {
        logger()->warn("[{}] presse-papier occupé trop longtemps, abandon", who);
        return std::nullopt;
    }
    return lock;
}

// A paste that finds the clipboard busy is dropped at once, not queued. The unnamed delay has no
// effect: the pauses come from the options.
bool OutputModule::paste_text(const std::string& text, std::optional<double>, const std::function<bool()>& cancelled) {
    if (text.empty()) return false;
    Lock lock(clipboard_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        console_line("[paste_text] IGNORÉ - paste déjà en cours");
        return false;
    }
    try {
        return paste_locked(text, cancelled);
    } catch (const std::exception& e) {
        logger()->error("[paste_text] échec: {}", e.what());
        return false;
    }
}

// Unlike paste_text, waits its turn behind a clipboard operation under way, up to the lock's
// bound, and cannot be cancelled.
bool OutputModule::paste_text_after_current(const std::string& text) {
    if (text.empty()) return false;
    auto lock = wait_clipboard("paste_text");
    if (!lock) return false;
    try {
        return paste_locked(text, {});
    } catch (const std::exception& e) {
        logger()->error("[paste_text] échec: {}", e.what());
        return false;
    }
}

// Needs the clipboard lock held. The order is: save the clipboard, free the modifiers, write the
// text, wait until it reads back, send the chord, then restore. True means that the chord was
// sent, not that the application accepted the text.
bool OutputModule::paste_locked(const std::string& text, const std::function<bool()>& cancelled) {
    const OutputTimings& t = options_.timings;
    std::optional<platform::ClipboardContents> saved;
    if (auto snapshot = clipboard_.snapshot())
        saved = std::move(*snapshot);
    else
        logger()->warn("[paste_text] presse-papier illisible, rien à restaurer: {}", snapshot.error().detail);
    auto put_back = [&] {
        if (!saved) return;
        if (auto restored = clipboard_.restore(*saved); !restored)
            logger()->warn("[paste_text] restauration du presse-papier échouée: {}", restored.error().detail);
    };

    // A modifier still held by the user would join the paste chord and change its meaning. The
    // clipboard is untouched so far, so a failure here has nothing to restore.
    if (auto released = input_.release_modifiers(); !released) {
        logger()->error("[paste_text] relâchement des modificateurs impossible: {}", released.error().detail);
        return false;
    }
    sleep_for(t.modifier_release_settle);

    if (auto written = clipboard_.write_text(text); !written) {
        logger()->error("[paste_text] écriture du presse-papier impossible: {}", written.error().detail);
        return false;
    }
    // Polls until the clipboard returns exactly this text. The deadline is tested after a read, so
    // even a zero timeout reads once. Running out of time does not stop the paste; it only adds
    // the fallback pause.
    bool confirmed = false;
    const auto deadline = std::chrono::steady_clock::now() + t.clipboard_verify_timeout;
    for (;;) {
        auto current = clipboard_.read_text();
        if (current && *current && **current == text) {
            confirmed = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        sleep_for(t.clipboard_verify_poll);
    }
    if (!confirmed) sleep_for(t.clipboard_write_settle_fallback);

    // The user cancelled while the clipboard was being prepared: nothing lands in the
    // application, and its clipboard comes back.
    if (cancelled && cancelled()) {
        console_line("[paste_text] annulé avant le collage");
        put_back();
        return false;
    }
    // On X11 the focused window says how it pastes: terminals read Control+V as a character,
    // and xterm and its kin paste only the primary selection, which then gets the text too.
    platform::PasteChord chord = platform::PasteChord::control_v;
    if (options_.system == platform::System::linux) {
        const platform::FrontWindow front = focused_window();
        chord = platform::paste_chord_for(front.app_name, front.instance);
    }
    if (chord == platform::PasteChord::shift_insert)
        if (auto primary = clipboard_.write_primary(text); !primary) {
            logger()->error("[paste_text] sélection primaire impossible: {}", primary.error().detail);
            put_back();
            return false;
        }
    Status sent;
    {
        // The guard lives only in this block, so its effect covers the keystrokes and not the
        // pause that follows.
        platform::GrabsLifted lifted;
        sent = input_.paste_with(chord, t.modifier_to_key_gap);
    }
    if (!sent) {
        logger()->error("[paste_text] raccourci de collage impossible: {}", sent.error().detail);
        // The text never reached the application: the user's clipboard comes back all the same.
        put_back();
        return false;
    }
    // The application fetches the clipboard some time after receiving the keys. Restoring it
    // sooner could make it paste the user's old content.
    sleep_for(t.paste_consume_delay);
    put_back();
    return true;
}

// An empty text counts as success and leaves the clipboard as it was. Otherwise this waits for the
// lock, and the timeout error means that nothing was written.
Status OutputModule::copy_to_clipboard(const std::string& text) {
    if (text.empty()) return {};
    auto lock = wait_clipboard("clipboard");
    if (!lock) return fail(ErrorKind::timeout, "Presse-papier occupé", "clipboard lock not obtained");
    return copy_locked(text);
}

// Needs the clipboard lock held and must not take it again: the lock is not recursive, so a second
// attempt by the same thread would wait on itself.
Status OutputModule::copy_locked(const std::string& text) {
    auto written = clipboard_.write_text(text);
    if (!written) {
        logger()->error("[clipboard] copie impossible: {}", written.error().detail);
        return written;
    }
    console_line("📋 [clipboard] Copié: " + preview(text));
    return {};
}

// A front_window function given in the options replaces the platform query.
platform::FrontWindow OutputModule::focused_window() const {
    return options_.front_window ? options_.front_window() : platform::front_window();
}

// Usually copies the selection with a key chord, reads the clipboard, then restores it. An empty
// result can mean no selection, a busy clipboard or a failure; only the log tells them apart.
std::string OutputModule::get_selected_text() {
    auto lock = wait_clipboard("get_selected_text");
    if (!lock) return {};
    const OutputTimings& t = options_.timings;
    const bool mac = options_.system == platform::System::macos;
    // On X11 the focused window says how its selection is copied: Control+C interrupts the
    // program in a terminal, and in xterm and its kin every Control chord reaches the program.
    platform::CopyMethod method = platform::CopyMethod::control_c;
    if (options_.system == platform::System::linux) {
        const platform::FrontWindow front = focused_window();
        method = platform::copy_method_for(front.app_name, front.instance);
    }
    try {
        if (method == platform::CopyMethod::primary_selection) {
            // Their selection is the primary one: read as it is, no key sent, the clipboard untouched.
            auto primary = clipboard_.read_primary();
            if (!primary) {
                logger()->warn("[get_selected_text] sélection primaire illisible: {}", primary.error().detail);
                return {};
            }
            return primary->value_or(std::string());
        }
        if (auto released = input_.release_modifiers(); !released)
            logger()->warn("[get_selected_text] relâchement des modificateurs: {}", released.error().detail);
        // The same pause as one after each of the four releases.
        sleep_for(4 * t.selection_key_pause);
        sleep_for(t.selection_settle);

        // The clipboard is saved, then cleared, so text found after the chord comes from the copy.
        // Without the clearing, old content would pass for a selection when nothing is selected.
        platform::ClipboardContents saved;
        if (auto snapshot = clipboard_.snapshot()) saved = std::move(*snapshot);
        if (auto cleared = clipboard_.clear(); !cleared)
            logger()->warn("Failed to clear clipboard: {}", cleared.error().detail);

        Status copied;
        {
            platform::GrabsLifted lifted;
            copied = press_chord(input_, copy_chord(mac, method));
        }
        if (!copied) logger()->warn("[get_selected_text] raccourci de copie impossible: {}", copied.error().detail);

        const auto wait = mac ? t.selection_copy_wait_mac : t.selection_copy_wait;
        // A failed read and a clipboard without text both become the empty text; the two
        // dereferences go through the result, then the optional in it.
        auto read = [&]() -> std::string {
            auto text = clipboard_.read_text();
            return text && *text ? **text : std::string();
        };
        std::string selected;
        // A second wait and read catch an application slow to copy. With nothing selected, both
        // waits are spent before the empty answer.
        if (copied) {
            sleep_for(wait);
            selected = read();
            if (selected.empty()) {
                sleep_for(wait);
                selected = read();
            }
        }
        if (auto restored = clipboard_.restore(saved); !restored)
            logger()->warn("[get_selected_text] restauration du presse-papier échouée: {}", restored.error().detail);
        return selected;
    } catch (const std::exception& e) {
        logger()->error("[get_selected_text] échec: {}", e.what());
        return {};
    }
}

// The Status returned is that of the clipboard copy, not of the display. The copy happens first,
// so the text can still be pasted by hand when the popup cannot be shown.
Status OutputModule::show_popup(const std::string& text, const std::string& title,
                                const std::optional<std::string>& footer) {
    if (text.empty()) return {};
    Status copied = copy_to_clipboard(text);
    // The footer is shown in italics below a blank line but is not part of the copied text: "Hi"
    // with footer "src" displays as "Hi\n\n*src*".
    const std::string displayed = footer && !footer->empty() ? text + "\n\n*" + *footer + "*" : text;
    bool delivered = false;
    try {
        delivered = get_capsule_client().show_response(title, displayed);
    } catch (const std::exception& e) {
        logger()->warn("[show_popup] capsule: {}", e.what());
    }
    // Both a false and an exception from the capsule client lead to the notification below.
    if (delivered) return copied;
    try {
        std::string message = "Réponse copiée dans le presse-papier (capsule indisponible)";
        const std::string trimmed = trim(text);
        if (!trimmed.empty()) {
            // Trimming first keeps a leading blank line from being chosen. Without a line break,
            // find returns npos and the whole text is taken before the cut.
            std::string first_line = trimmed.substr(0, trimmed.find('\n'));
            if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
            message += " — " + utf8_truncate(first_line, FALLBACK_LINE_CHARS);
        }
        notify(title.empty() ? "Orbelo" : title, message);
    } catch (const std::exception& e) {
        logger()->error("[show_popup] notification impossible: {}", e.what());
    }
    return copied;
}

// Returns without waiting for the speech; the text is cut to SPOKEN_MAX_CHARS before it is handed
// over.
void OutputModule::speak_text(const std::string& text) {
    if (text.empty()) return;
    std::string spoken = utf8_truncate(text, SPOKEN_MAX_CHARS);
    console_line("🔊 [TTS] Lecture: " + preview(spoken));
    // The thread gets its own copies of the speaker and the text, so it uses nothing of the module
    // once started.
    start_detached("tts", [speak = options_.speak, spoken = std::move(spoken)] {
        Status result;
        try {
            result = speak(spoken);
        } catch (const std::exception& e) {
            // An exception becomes a Status, so both kinds of failure end in the same console
            // line.
            result = fail(ErrorKind::internal, e.what());
        }
        if (!result)
            console_line("❌ TTS error: " + result.error().message +
                         (result.error().detail.empty() ? "" : " (" + result.error().detail + ")"));
    });
}

// Any mode other than paste shows the popup, and only that branch speaks. An empty text does
// nothing and leaves the result callback waiting.
void OutputModule::handle_output(const std::string& text, const std::string& mode, const NotifyFn& notify_fn,
                                 bool tts_enabled, const std::optional<std::string>& footer) {
    if (text.empty()) return;
    if (mode == OUTPUT_MODE_PASTE) {
        if (!paste_text(text)) {
            // paste_text has released any lock it took by now, so this can take it. If the paste
            // was dropped because another was running, the copy waits for that one to finish.
            copy_to_clipboard(text);
            if (notify_fn) notify_fn("⚠️ Paste échoué", "Copié dans le presse-papier");
        }
    } else {
        show_popup(text, "Orbelo", footer);
        if (tts_enabled) speak_text(text);
    }
    // Reached whether or not the delivery succeeded: the callback receives the text, not the
    // outcome.
    notify_result(text);
}

// The callback serves one result: swapping it out under the lock means two simultaneous results
// cannot both call it. It runs after the lock is released, so it may register a new callback
// without blocking on itself.
void OutputModule::notify_result(const std::string& text) {
    ResultCallback callback;
    {
        std::lock_guard lock(callback_mutex_);
        callback.swap(result_callback_);
    }
    if (callback) {
        try {
            callback(text);
        } catch (const std::exception& e) {
            logger()->debug("result callback failed: {}", e.what());
        } catch (...) {
            logger()->debug("result callback failed: {}", current_exception_text());
        }
    }
}

// Replaces a callback still waiting, which is then not called for later results.
void OutputModule::set_result_callback(ResultCallback callback) {
    std::lock_guard lock(callback_mutex_);
    result_callback_ = std::move(callback);
}

void OutputModule::clear_result_callback() {
    std::lock_guard lock(callback_mutex_);
    result_callback_ = nullptr;
}

// Both values are checked before any event is sent, so an invalid dy does not leave a move along x
// alone. Fractions are dropped, not carried to the next call: 0.4 moves nothing.
Status OutputModule::move_relative(double dx, double dy) {
    auto x = whole_pixels(dx);
    if (!x) return tl::unexpected(x.error());
    auto y = whole_pixels(dy);
    if (!y) return tl::unexpected(y.error());
    return input_.move_relative(*x, *y);
}

// An unknown button name gives a left click. A double click is two full press and release pairs
// without a pause, and the second is skipped if the first fails.
Status OutputModule::click(const std::string& button) {
    auto one = [this](platform::MouseButton which) -> Status {
        if (auto down = input_.button(which, true); !down) return down;
        return input_.button(which, false);
    };
    if (button == "right") return one(platform::MouseButton::right);
    if (button == "double") {
        if (auto first = one(platform::MouseButton::left); !first) return first;
        return one(platform::MouseButton::left);
    }
    return one(platform::MouseButton::left);
}

// The sign is flipped for the input layer: dy = 3.7 sends -3. Values under one step, such as 0.5,
// truncate to 0 and succeed without an event.
Status OutputModule::scroll(double dy) {
    auto clicks = whole_pixels(-dy);
    if (!clicks) return tl::unexpected(clicks.error());
    if (*clicks == 0) return {};
    return input_.scroll(*clicks);
}

// Splits the combo, applies aliases, translates it on macOS, then presses the result. "ctrl + c"
// becomes "ctrl" and "c", and on macOS "command" and "c".
Status OutputModule::key_press(const std::string& combo) {
    if (combo.empty()) return fail(ErrorKind::invalid_input, "Combo vide", "empty combo");
    std::vector<std::string> parts = split_combo(combo);
    for (auto& part : parts)
        if (auto alias = KEY_ALIASES.find(part); alias != KEY_ALIASES.end()) part = alias->second;
    // Catches a combo that is not empty but holds no key, such as " + ".
    if (parts.empty()) return fail(ErrorKind::invalid_input, "Combo invalide: '" + combo + "'", "no key in combo");
    if (options_.system == platform::System::macos) {
        if (auto mapped = MAC_COMBO_MAP.find(join(parts)); mapped != MAC_COMBO_MAP.end())
            parts = split_combo(mapped->second);
    }
    return press_chord(input_, parts);
}

namespace {

// Gives the module its constructor arguments, so that the holder can be built without any. The
// options keep their defaults, apart from the speaker the constructor fills in.
struct ProcessOutput {
    OutputModule module{platform::get_clipboard(), platform::get_input()};
};

}  // namespace

OutputModule& get_output() { return instance<ProcessOutput>().module; }

// The delay is passed on, but the method ignores it.
bool paste_text(const std::string& text, std::optional<double> delay_s) {
    return get_output().paste_text(text, delay_s);
}
Status copy_to_clipboard(const std::string& text) { return get_output().copy_to_clipboard(text); }
std::string get_selected_text() { return get_output().get_selected_text(); }
Status show_popup(const std::string& text, const std::string& title, const std::optional<std::string>& footer) {
    return get_output().show_popup(text, title, footer);
}
void speak_text(const std::string& text) { get_output().speak_text(text); }
void handle_output(const std::string& text, const std::string& mode, const NotifyFn& notify_fn, bool tts_enabled,
                   const std::optional<std::string>& footer) {
    get_output().handle_output(text, mode, notify_fn, tts_enabled, footer);
}
void set_result_callback(ResultCallback callback) { get_output().set_result_callback(std::move(callback)); }
void clear_result_callback() { get_output().clear_result_callback(); }
Status move_relative(double dx, double dy) { return get_output().move_relative(dx, dy); }
Status click(const std::string& button) { return get_output().click(button); }
Status scroll(double dy) { return get_output().scroll(dy); }
Status key_press(const std::string& combo) { return get_output().key_press(combo); }

}  // namespace orbelo
