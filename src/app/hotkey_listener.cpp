/*
 * Turns key presses into callbacks bound to combinations, seen either by a keyboard hook in this
 * process or by a worker process that sends JSON lines. Both managers end in the shared dispatch,
 * which applies pause, per-combination debounce and a thread limit, then runs the callback on a
 * detached thread. Double Escape goes round all that to the emergency callback. Bindings must
 * exist before start, which otherwise does nothing. Separate locks guard bindings, callback
 * threads, held keys, the hook, the worker and its readers; outside code such as callbacks and
 * warnings runs with none of them held.
 */
#include "app/hotkey_listener.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/console.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/session/children.hpp"
#include "core/session/keyboard_layouts.hpp"
#include "core/session/shell.hpp"
#include "platform/synthetic_input.hpp"

namespace orbelo {

namespace {

using platform::KeyEvent;
using platform::KeyKind;

std::shared_ptr<spdlog::logger> logger() { return get_logger("hotkeys"); }

// Goes to stderr, also in the worker, where stdout carries only protocol lines.
void print_error(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// Shift is left out on purpose: it changes the case or symbol of a key but still yields usable
// text, whereas these three make name_key try the layout translation first.
bool is_command_modifier(KeyKind kind) { return kind == KeyKind::ctrl || kind == KeyKind::alt || kind == KeyKind::cmd; }

// Modifier names of the held keys other than `except`.
std::vector<std::string> held_modifiers(const std::map<int, KeyKind>& held, int except, bool& command_held) {
    // Names follow the order of the key ids and are not deduplicated here: two held Ctrl keys with
    // separate ids give "ctrl" twice.
    std::vector<std::string> names;
    command_held = false;
    for (const auto& [key, kind] : held) {
        if (key == except) continue;
        if (const char* name = modifier_name(kind)) {
            names.emplace_back(name);
            command_held = command_held || is_command_modifier(kind);
        }
    }
    return names;
}

// True on a thread that runs reader_loop. stop() may be called from there through the emergency
// callback, and must then not wait for its own thread to end.
thread_local bool on_reader_thread = false;

}  // namespace

// ---------------------------------------------------------------------------------------------
// HotkeyListener

HotkeyListener::HotkeyListener(HotkeyTimings timings) : timings_(std::move(timings)) {
    // Only empty hooks are filled, so a caller can supply its own clock or its own test for keys
    // the program sent.
    if (!timings_.synthetic_press)
        timings_.synthetic_press = [](int code) { return platform::take_synthetic_key(code, true); };
    if (!timings_.synthetic_key_name)
        timings_.synthetic_key_name = [](const std::string& name) { return platform::take_synthetic_key_name(name); };
    if (!timings_.clock_ms) timings_.clock_ms = [] { return monotonic_ms(); };
}

HotkeyListener::~HotkeyListener() = default;

void HotkeyListener::register_hotkey(const std::string& hotkey, HotkeyCallback callback) {
    // Bindings are stored under the normalized spelling, and dispatch, lookup and removal
    // normalize too, so different spellings of one combination meet at the same entry.
    const HotkeyCombo combo = normalize_hotkey(hotkey);
    {
        std::lock_guard lock(mutex_);
        if (bindings_.count(combo)) logger()->warn("[HOTKEY] Overwriting existing binding: {}", combo);
        // Held by shared pointer: dispatch copies the pointer, so a callback already running
        // outlives its own unbinding or replacement.
        bindings_[combo] = std::make_shared<HotkeyCallback>(std::move(callback));
    }
    // Called after mutex_ is released. HotkeyManager takes hook_mutex_ in this call, while its
    // start() takes hook_mutex_ first and then mutex_; calling it under the lock would reverse
    // that order and could deadlock.
    binding_added(combo);
}

void HotkeyListener::unregister_hotkey(const std::string& hotkey) {
    const HotkeyCombo combo = normalize_hotkey(hotkey);
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        removed = bindings_.erase(combo) > 0;
    }
    if (removed) binding_removed(combo);
}

std::vector<HotkeyCombo> HotkeyListener::bound_combos() const {
    std::lock_guard lock(mutex_);
    std::vector<HotkeyCombo> out;
    for (const auto& [combo, cb] : bindings_) out.push_back(combo);
    return out;
}

std::optional<HotkeyCallback> HotkeyListener::find_callback(const std::string& hotkey) const {
    const HotkeyCombo combo = normalize_hotkey(hotkey);
    std::lock_guard lock(mutex_);
    auto it = bindings_.find(combo);
    if (it == bindings_.end()) return std::nullopt;
    // Hands out a copy, which stays usable after the binding is gone. Running it directly skips
    // pause, debounce and the thread limit.
    return *it->second;
}

bool HotkeyListener::has_bindings() const {
    std::lock_guard lock(mutex_);
    return !bindings_.empty();
}

void HotkeyListener::pause(double ttl_s) {
    std::lock_guard lock(mutex_);
    paused_ = true;
    // Zero or a negative value pauses until resume(). A positive one sets a deadline on the
    // listener's clock, for example 30 gives now + 30000 ms. No timer runs: the next dispatch
    // compares the deadline.
    if (ttl_s > 0)
        pause_deadline_ms_ = timings_.clock_ms() + ttl_s * 1000.0;
    else
        pause_deadline_ms_.reset();
}

void HotkeyListener::resume() {
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
        pause_deadline_ms_.reset();
    }
    // Told even when nothing was paused, and outside the lock because the derived class takes its
    // own locks here.
    resumed();
}

bool HotkeyListener::is_paused() const { return paused_.load(); }

void HotkeyListener::set_emergency_callback(HotkeyCallback callback) {
    std::lock_guard lock(mutex_);
    // An empty function is stored as null, which run_emergency takes as "nothing to do".
    emergency_ = callback ? std::make_shared<HotkeyCallback>(std::move(callback)) : nullptr;
}

// Returns true only when a callback thread was started; a paused listener, an unbound combination,
// the debounce and the thread limit all give false. It does not wait for the callback, whose
// outcome is not reported here.
bool HotkeyListener::dispatch(const HotkeyCombo& raw_combo) {
    const HotkeyCombo combo = normalize_hotkey(raw_combo);
    const double now = timings_.clock_ms();
    std::shared_ptr<HotkeyCallback> callback;
    bool resumed_now = false;
    // A pause ended by its deadline is told on every way out of this call.
    struct ResumeNotice {
        // Declared before both lock guards, so it is destroyed after them: resumed() runs with
        // neither mutex_ nor threads_mutex_ held, also on the early returns.
        HotkeyListener* self;
        bool& flag;
        ~ResumeNotice() {
            if (flag) self->resumed();
        }
    } notice{this, resumed_now};
    {
        std::lock_guard lock(mutex_);
        if (paused_) {
            // An expired pause ends here and the same press goes on to be handled, so the first
            // combination after the deadline is not lost.
            if (pause_deadline_ms_ && now >= *pause_deadline_ms_) {
                paused_ = false;
                pause_deadline_ms_.reset();
                resumed_now = true;
            } else {
                return false;
            }
        }
        auto it = bindings_.find(combo);
        if (it == bindings_.end()) return false;
        callback = it->second;
        auto last = last_dispatch_ms_.find(combo);
        // Measured per combination from the last accepted press; a dropped press does not move the
        // mark. With a debounce of 300 ms, presses at 0, 200 and 400 ms give accepted, dropped,
        // accepted, since 400 is compared with 0.
        if (last != last_dispatch_ms_.end() && now - last->second < static_cast<double>(timings_.debounce.count())) {
            if (verbose_drops_)
                console_line(fmt::format("[HOTKEY] {} DEBOUNCE ({}ms < {}ms)", combo,
                                         static_cast<long long>(now - last->second), timings_.debounce.count()));
            return false;
        }
        // Recorded before the thread limit is tested, so a press refused by that limit also starts
        // a debounce period.
        last_dispatch_ms_[combo] = now;
    }
    console_line("[HOTKEY] " + combo);

    std::lock_guard lock(threads_mutex_);
    // Ended threads are dropped only here and in join_callbacks. Doing it first means that the
    // limit below counts running callbacks alone.
    threads_.erase(std::remove_if(threads_.begin(), threads_.end(), [](const auto& t) { return t->done.is_set(); }),
                   threads_.end());
    // Escape is exempt: it must still get through when every slot is taken by a callback that
    // hangs or runs long.
    if (combo != ESCAPE_COMBO && threads_.size() >= timings_.max_concurrent_callbacks) {
        if (verbose_drops_)
            console_line(fmt::format("[HOTKEY] {} BLOQUÉ: {} threads actifs (max={})", combo, threads_.size(),
                                     timings_.max_concurrent_callbacks));
        return false;
    }
    // Shared between the list and the thread. The thread can set `done` even after join_callbacks
    // has taken the record out of the list.
    auto record = std::make_shared<CallbackThread>();
    // Copied so that the thread needs nothing from the listener itself: a callback that outlasts
    // the bounded wait of join_callbacks may finish after the listener is gone.
    const std::string prefix = callback_error_prefix_;
    std::thread thread([record, callback, combo, prefix] {
        set_thread_name("hotkey_" + combo);
        // An exception that left a thread function would end the whole process, so each one is
        // printed and swallowed, and `done` is set in either case.
        try {
            (*callback)();
        } catch (const std::exception& e) {
            print_error(prefix + combo + ": " + e.what());
        } catch (...) {
            print_error(prefix + combo + ": erreur inconnue");
        }
        record->done.set();
    });
    // Read before detach(), after which the thread object no longer has an id. join_callbacks
    // needs it to recognise its own thread.
    record->id = thread.get_id();
    thread.detach();
    // threads_mutex_ has been held since before the thread started, so join_callbacks cannot run
    // between the start and this entry and miss it.
    threads_.push_back(std::move(record));
    return true;
}

std::size_t HotkeyListener::live_callbacks() {
    std::lock_guard lock(threads_mutex_);
    return static_cast<std::size_t>(
        std::count_if(threads_.begin(), threads_.end(), [](const auto& t) { return !t->done.is_set(); }));
}

// Runs the callback on the calling thread, the hook's or the reader's, without pause, debounce or
// thread limit, so it works even when normal dispatch is blocked. The lock is released first,
// which lets the callback replace itself or stop the listener.
void HotkeyListener::run_emergency() {
    std::shared_ptr<HotkeyCallback> callback;
    {
        std::lock_guard lock(mutex_);
        callback = emergency_;
    }
    if (!callback) return;
    try {
        (*callback)();
    } catch (const std::exception& e) {
        print_error(std::string("Erreur emergency callback: ") + e.what());
    } catch (...) {
        print_error("Erreur emergency callback: erreur inconnue");
    }
}

void HotkeyListener::join_callbacks() {
    std::vector<std::shared_ptr<CallbackThread>> threads;
    {
        std::lock_guard lock(threads_mutex_);
        // Takes the whole list at once, so that nobody who needs threads_mutex_ has to wait while
        // the threads finish.
        threads.swap(threads_);
    }
    const auto self = std::this_thread::get_id();
    for (const auto& t : threads) {
        // A callback that stops the listener would otherwise wait for itself. The bound applies to
        // each thread in turn: three stuck callbacks can take three times join_timeout. After it
        // they are left running, not killed.
        if (t->id != self) t->done.wait_for(timings_.join_timeout);
    }
}

// ---------------------------------------------------------------------------------------------
// Key naming

const char* modifier_name(KeyKind kind) {
    // The null result for other kinds also serves callers as the test "is this a modifier?".
    switch (kind) {
        case KeyKind::ctrl: return "ctrl";
        case KeyKind::shift: return "shift";
        case KeyKind::alt: return "alt";
        case KeyKind::cmd: return "cmd";
        default: return nullptr;
    }
}

// Names the main key of a combination; nothing for Escape, for modifiers and for keys that neither
// text nor layout resolves. The order of the attempts matters: fixed names, layout translation
// under a command modifier, the event's text, then the translation as last resort.
std::optional<std::string> name_key(const KeyEvent& event, bool command_modifier_held, const KeyTranslator& translate) {
    switch (event.kind) {
        case KeyKind::space: return std::string("space");
        case KeyKind::enter: return std::string("enter");
        case KeyKind::tab: return std::string("tab");
        case KeyKind::escape:
        case KeyKind::ctrl:
        case KeyKind::shift:
        case KeyKind::alt:
        case KeyKind::cmd: return std::nullopt;
        default: break;
    }
    // With Ctrl, Alt or Cmd the text the system attaches is a control character or the
    // QWERTY character of the position: the layout translation comes first.
    if (command_modifier_held && event.vk && translate) {
        if (auto c = translate(*event.vk)) return c;
    }
    // Accepts exactly one character that is neither a control character nor DEL. The cast matters
    // for non-ASCII text: the first byte of "é" is 195, but would be negative as a signed char and
    // fail the test.
    if (!event.text.empty() && utf8_length(event.text) == 1 && static_cast<unsigned char>(event.text[0]) >= 32 &&
        event.text[0] != 127) {
        // Lower case makes Shift irrelevant to the name: "A" typed with Shift becomes "a", and
        // Shift is reported among the modifiers instead.
        return utf8_lower(event.text);
    }
    // Reached when the text was empty or unusable, which includes presses without a command
    // modifier that skipped the first translation.
    if (event.vk && translate) {
        if (auto c = translate(*event.vk)) return c;
    }
    if (event.vk)
        logger()->debug("[HOTKEY] Unresolved VK code: {}", *event.vk);
    else
        logger()->debug("[HOTKEY] Key with no char and no vk: {}", event.key_id);
    return std::nullopt;
}

bool enter_should_finish(int vk, int msg, bool enabled, bool is_recording) {
    return enabled && is_recording && vk == 13 && (msg == 256 || msg == 260);
}

// ---------------------------------------------------------------------------------------------
// HotkeyManager

HotkeyManager::HotkeyManager(HookFactory hook_factory, HotkeyTimings timings, KeyTranslator translate, GrabWarning warn)
    : HotkeyListener(std::move(timings)),
      hook_factory_(std::move(hook_factory)),
      translate_(std::move(translate)),
      warn_(std::move(warn)) {
    if (!translate_) translate_ = [](int vk) { return vk_to_char(vk); };
    // grab() calls this for refused combinations except those of kind `unavailable`, which it only
    // logs. A conflict gets its own wording; other errors show their own message.
    if (!warn_)
        warn_ = [](const HotkeyCombo& combo, const Error& why) {
            const std::string label = hotkey_label(combo);
            const std::string text = why.kind == ErrorKind::conflict
                                         ? label + " est déjà réservé par un autre programme : il le reçoit aussi."
                                         : label + " : " + why.message + ".";
            console_line("⚠️  [HOTKEY] " + text);
            notify("⚠️ Raccourci " + label, text);
        };
}

// Must happen in this destructor: the hook calls handle_key on this object, so it has to stop
// while the members of the derived class still exist.
HotkeyManager::~HotkeyManager() { stop(); }

Status HotkeyManager::start() {
    std::shared_ptr<platform::KeyboardHook> started;
    {
        std::lock_guard lock(hook_mutex_);
        // Without bindings this succeeds and starts no hook. A later registration does not start
        // one either, so start() has to be called again after the first binding.
        if (!has_bindings()) return {};
        if (hook_ && hook_->running()) return {};
        hook_ = hook_factory_ ? std::shared_ptr<platform::KeyboardHook>(hook_factory_())
                              : std::shared_ptr<platform::KeyboardHook>(platform::make_unsupported_keyboard_hook());
        Status status = hook_->start([this](const KeyEvent& event) { handle_key(event); });
        if (!status) {
            print_error("[HOTKEYS] Erreur demarrage listener: " + status.error().message + " (" +
                        status.error().detail + ")");
            // A hook that failed to start is dropped, so the next start() builds a fresh one.
            hook_.reset();
            return status;
        }
        started = hook_;
    }
    // Picks up a pause made before the hook existed. Grabs are suspended before the combinations
    // are added, so that none is taken from other programs in between.
    capture_paused_ = is_paused();
    if (capture_paused_ || app_paused_) started->suspend_grabs(true);
    // Done after hook_mutex_ is released, on this function's own reference: a refused grab calls
    // warn_, which is outside code.
    for (const auto& combo : bound_combos()) grab(*started, combo);
    return {};
}

void HotkeyManager::apply_suspension() {
    // Two independent reasons can suspend the grabs, the capture pause and the application's own.
    // They come back only when both are off; with no running hook, start() applies the flags
    // later.
    if (auto hook = running_hook()) hook->suspend_grabs(capture_paused_ || app_paused_);
}

void HotkeyManager::set_grabs_suspended(bool suspended) {
    app_paused_ = suspended;
    apply_suspension();
}

std::shared_ptr<platform::KeyboardHook> HotkeyManager::running_hook() const {
    std::lock_guard lock(hook_mutex_);
    // Returns a shared owner, so the hook object stays alive for the caller even if stop() drops
    // it on another thread meanwhile.
    if (hook_ && hook_->running()) return hook_;
    return nullptr;
}

void HotkeyManager::grab(platform::KeyboardHook& hook, const HotkeyCombo& combo) {
    // Escape stays observed: the focused application keeps it.
    if (combo == ESCAPE_COMBO) return;
    Status st = hook.grab(combo);
    if (st) return;
    // Logged at debug level without telling the user, unlike the refusals below, which warn
    // through warn_.
    if (st.error().kind == ErrorKind::unavailable) {
        logger()->debug("[HOTKEY] {}: {} ({})", combo, st.error().message, st.error().detail);
        return;
    }
    logger()->warn("[HOTKEY] {}: {} ({})", combo, st.error().message, st.error().detail);
    if (warn_) warn_(combo, st.error());
}

void HotkeyManager::binding_added(const HotkeyCombo& combo) {
    if (auto hook = running_hook()) grab(*hook, combo);
}

void HotkeyManager::binding_removed(const HotkeyCombo& combo) {
    if (auto hook = running_hook()) hook->release(combo);
}

void HotkeyManager::resumed() {
    // Ends the capture reason only. Grabs the application suspended stay suspended until
    // set_grabs_suspended(false).
    capture_paused_ = false;
    apply_suspension();
}

void HotkeyManager::stop() {
    std::shared_ptr<platform::KeyboardHook> hook;
    {
        std::lock_guard lock(hook_mutex_);
        // Moved out under the lock but stopped outside it. The hook's thread may itself need
        // hook_mutex_, through dispatch and resumed(), and stopping may join that thread; holding
        // the lock would then deadlock.
        hook = std::move(hook_);
    }
    // From the emergency callback this is the hook's own thread: the hook then lets its
    // thread end by itself instead of joining it.
    if (hook) hook->stop();
    hook.reset();
    {
        std::lock_guard lock(held_mutex_);
        // Releases that happen while no hook runs are never seen. A key left in held_ would have
        // its first press after a restart ignored as a repeat.
        held_.clear();
    }
    // Comes last, when the hook has been told to stop, so that callbacks it started are in the
    // list waited on.
    join_callbacks();
}

void HotkeyManager::pause(double ttl_s) {
    HotkeyListener::pause(ttl_s);
    {
        std::lock_guard lock(held_mutex_);
        // Starts from no held keys, so that a modifier pressed before the pause cannot count
        // towards a combination typed later.
        held_.clear();
    }
    // The user types a combination elsewhere (the key-capture dialog): it must reach it.
    capture_paused_ = true;
    apply_suspension();
}

bool HotkeyManager::listening() const {
    std::lock_guard lock(hook_mutex_);
    return hook_ && hook_->running();
}

// Called by the hook for each key event. Under held_mutex_ it updates the held keys and the Escape
// timing; after the lock is released it picks emergency, dispatch or nothing, because callbacks
// may call stop() or pause(), which take the same lock.
void HotkeyManager::handle_key(const KeyEvent& event) {
    std::vector<std::string> modifiers;
    bool command_held = false;
    bool emergency = false;
    {
        std::lock_guard lock(held_mutex_);
        if (!event.press) {
            held_.erase(event.key_id);
            return;
        }
        // A second press without a release is the keyboard's auto-repeat. Ignoring it keeps a held
        // combination from firing again and a held Escape from counting as double.
        if (held_.count(event.key_id)) {
            ignored_repeats_.fetch_add(1);
            return;
        }
        held_[event.key_id] = event.kind;
        if (event.kind == KeyKind::escape) {
            const double now = timings_.clock_ms();
            emergency =
                last_escape_ms_ > 0 && now - last_escape_ms_ < static_cast<double>(timings_.double_escape.count());
            // Reset to 0 after a double, so a third press starts a new pair. With a window of 500
            // ms, presses at 1000, 1200 and 1400 give Escape, emergency, Escape.
            last_escape_ms_ = emergency ? 0 : now;
        } else {
            modifiers = held_modifiers(held_, event.key_id, command_held);
        }
    }
    // A key this program sent itself (a paste, a selection copy, the phone's keys) is not the
    // user's; its note is used up here. Escape and double Escape always pass.
    const bool synthetic = timings_.synthetic_press && timings_.synthetic_press(event.key_id);
    if (event.kind == KeyKind::escape) {
        if (emergency) {
            console_line("DOUBLE ECHAP - ARRET D'URGENCE");
            run_emergency();
        } else {
            dispatch(std::string(ESCAPE_COMBO));
        }
        return;
    }
    // A combination needs at least one held modifier, so ordinary typing ends here.
    if (synthetic || modifiers.empty()) return;
    auto name = name_key(event, command_held, translate_);
    // Also the way out when the pressed key is itself a modifier, such as Shift added while Ctrl
    // is held.
    if (!name) return;
    dispatch(make_combo(std::move(modifiers), *name));
}

// ---------------------------------------------------------------------------------------------
// Worker protocol

std::string encode_worker_message(const WorkerMessage& message) {
    Json out = Json::object();
    switch (message.kind) {
        case WorkerMessage::Kind::ready: out["ready"] = true; break;
        case WorkerMessage::Kind::emergency: out["emergency"] = true; break;
        case WorkerMessage::Kind::combo: out["combo"] = message.combo; break;
    }
    // The newline ends the message, since the parent reads the worker's output line by line.
    return dump_json(out, -1) + "\n";
}

// Blank lines, text that is not a JSON object and objects without a known field all give nothing,
// and the reader skips them; stray output does not stop the reading.
std::optional<WorkerMessage> parse_worker_line(const std::string& line) {
    const std::string text = trim(line);
    if (text.empty()) return std::nullopt;
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& obj = *parsed;
    // contains() comes before each lookup because operator[] on a const object must not be given
    // an absent key.
    if (obj.contains("ready") && obj["ready"] == true) return WorkerMessage{WorkerMessage::Kind::ready, {}};
    if (obj.contains("emergency") && obj["emergency"] == true) return WorkerMessage{WorkerMessage::Kind::emergency, {}};
    if (obj.contains("combo") && obj["combo"].is_string() && !obj["combo"].get<std::string>().empty())
        return WorkerMessage{WorkerMessage::Kind::combo, obj["combo"].get<std::string>()};
    return std::nullopt;
}

WorkerKeyState::WorkerKeyState(KeyTranslator translate, std::chrono::milliseconds double_escape)
    : translate_(std::move(translate)), double_escape_(double_escape) {}

// The worker's counterpart of HotkeyManager::handle_key: same rules for repeats and double Escape,
// but it returns a message instead of dispatching. Pause, debounce and the test for the program's
// own keys are left to the parent.
std::optional<WorkerMessage> WorkerKeyState::on_event(const KeyEvent& event, double now_ms) {
    if (!event.press) {
        held_.erase(event.key_id);
        return std::nullopt;
    }
    if (held_.count(event.key_id)) return std::nullopt;
    held_[event.key_id] = event.kind;
    if (event.kind == KeyKind::escape) {
        if (last_escape_ms_ > 0 && now_ms - last_escape_ms_ < static_cast<double>(double_escape_.count())) {
            // As in the manager, the mark is cleared so that a third quick press counts as a first
            // one again.
            last_escape_ms_ = 0;
            return WorkerMessage{WorkerMessage::Kind::emergency, {}};
        }
        last_escape_ms_ = now_ms;
        return WorkerMessage{WorkerMessage::Kind::combo, std::string(ESCAPE_COMBO)};
    }
    bool command_held = false;
    auto modifiers = held_modifiers(held_, event.key_id, command_held);
    // A modifier alone is no combination. Leaving here also keeps it out of the unresolved-key
    // message below.
    if (modifier_name(event.kind)) return std::nullopt;
    auto name = name_key(event, command_held, translate_);
    if (!name) {
        if (event.vk) print_error("[HOTKEY-WORKER] Unresolved VK code: " + std::to_string(*event.vk));
        return std::nullopt;
    }
    // Tested after naming, so an unresolved key is reported on stderr even when pressed without
    // modifiers.
    if (modifiers.empty()) return std::nullopt;
    return WorkerMessage{WorkerMessage::Kind::combo, make_combo(std::move(modifiers), *name)};
}

int run_hotkey_worker(std::unique_ptr<platform::KeyboardHook> hook) {
    auto& layout = get_keyboard_layout();
    // Filled before the hook starts, ahead of the first key event that needs a translation.
    layout.prime_vk_cache();
    auto show = [&](int code) { return layout.vk_to_char(code).value_or("?"); };
    print_error("[HOTKEY-WORKER] vk_to_char layout check: A=" + show(0) + " Z=" + show(6) + " Q=" + show(12) +
                " W=" + show(13) + " M=" + show(46) +
                " (AZERTY attendu: A=q Z=w Q=a W=z M=, ; QWERTY attendu: A=a Z=z Q=q W=w M=m)");
    // The ready message is sent from this thread while the hook may already be reporting keys; the
    // lock keeps each line whole.
    std::mutex out_mutex;
    auto send = [&](const WorkerMessage& message) {
        const std::string line = encode_worker_message(message);
        std::lock_guard lock(out_mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Stdout is a pipe here and therefore block-buffered: without the flush a hotkey would sit
        // in the buffer instead of reaching the parent.
        std::fflush(stdout);
    };
    WorkerKeyState state([&layout](int vk) { return layout.vk_to_char(vk); });
    Status started = hook->start([&](const KeyEvent& event) {
        if (auto message = state.on_event(event, monotonic_ms())) send(*message);
    });
    if (!started) {
        print_error("[HOTKEY-WORKER] " + started.error().message + ": " + started.error().detail);
        return 1;
    }
    send(WorkerMessage{WorkerMessage::Kind::ready, {}});
    // The parent holds our standard input: its end, or its death, ends the worker.
    char buf[256];
    while (hook->running()) {
        // What arrives is discarded; only the end of the input matters. A read interrupted by a
        // signal is tried again, any other error ends the loop like the end of input.
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    hook->stop();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// SubprocessHotkeyManager

SubprocessHotkeyManager::SubprocessHotkeyManager(WorkerOptions options, HotkeyTimings timings)
    : HotkeyListener(std::move(timings)), options_(std::move(options)) {
    verbose_drops_ = true;
    callback_error_prefix_ = "Erreur callback ";
    // By default the worker is this same executable, started with a marker argument.
    if (options_.argv.empty()) options_.argv = {executable_path().string(), HOTKEY_WORKER_MARKER};
    // Never left empty: handle_crash reads the last element and indexes into the list.
    if (options_.restart_delays.empty()) options_.restart_delays = {std::chrono::seconds(5)};
    if (!options_.notify_user) {
        options_.notify_user = [](const std::string& title, const std::string& message) {
            // A failed notification becomes false, which tell_user answers with a log entry and a
            // console line.
            try {
                notify(title, message);
                return true;
            } catch (...) {
                return false;
            }
        };
    }
    if (!options_.on_worker_started) options_.on_worker_started = [](pid_t pid) { (void)register_child_pid(pid); };
    if (!options_.on_worker_ended) options_.on_worker_ended = [](pid_t pid) { unregister_child_pid(pid); };
}

SubprocessHotkeyManager::~SubprocessHotkeyManager() {
    stop();
    // Reader threads use this object until they end; the worker is gone by now.
    std::unique_lock lock(readers_mutex_);
    readers_cv_.wait(lock, [&] { return active_readers_ <= (on_reader_thread ? 1 : 0); });
}

Status SubprocessHotkeyManager::start() {
    if (!has_bindings()) return {};
    {
        std::lock_guard lock(worker_mutex_);
        if (child_) return {};
    }
    // Undoes an earlier stop(): with these still set, the reader would not treat a lost worker as
    // a crash and a restart delay would end at once.
    stopping_ = false;
    stop_event_.clear();
    ready_.clear();
    return start_worker();
}

bool SubprocessHotkeyManager::wait_ready(std::chrono::milliseconds bound) { return ready_.wait_for(bound); }

Status SubprocessHotkeyManager::start_worker() {
    ProcessOptions po;
    po.argv = options_.argv;
    // The pipe is the worker's lifeline: it exits when its standard input ends, so it does not
    // outlive this process.
    po.stdin_mode = StdinMode::pipe;
    po.stdout_mode = OutputMode::capture;
    po.stderr_mode = OutputMode::inherit;
    {
        std::lock_guard lock(worker_mutex_);
        // Taken before the spawn; handle_crash measures the uptime from here.
        last_start_ms_ = monotonic_ms();
    }
    auto spawned = ChildProcess::spawn(po);
    if (!spawned) return tl::unexpected(spawned.error());
    std::shared_ptr<ChildProcess> child(std::move(*spawned));
    {
        std::lock_guard lock(worker_mutex_);
        child_ = child;
    }
    console_line("[HOTKEY] Subprocess started (macOS dev mode)");
    if (options_.on_worker_started) options_.on_worker_started(child->pid());
    {
        std::lock_guard lock(readers_mutex_);
        // Counted before the thread exists, so stop() and the destructor cannot overlook a reader
        // that has not begun to run.
        ++active_readers_;
    }
    std::thread([this, child] {
        set_thread_name("hotkey_reader");
        reader_loop(child);
    }).detach();
    return {};
}

void SubprocessHotkeyManager::reader_loop(std::shared_ptr<ChildProcess> child) {
    on_reader_thread = true;
    // Ends when the worker's output does, normally because it exited.
    while (auto line = child->read_line()) {
        if (auto message = parse_worker_line(*line)) handle_message(*message);
    }
    // The output can close before the process has ended. It gets terminate_wait to finish by
    // itself, then is killed and waited for again.
    if (!child->wait(options_.terminate_wait)) {
        child->kill();
        child->wait(options_.kill_wait);
    }
    if (options_.on_worker_ended) options_.on_worker_ended(child->pid());
    {
        std::lock_guard lock(worker_mutex_);
        // Clears the slot only if it still holds this worker, so a newer one is not dropped by
        // mistake.
        if (child_ == child) child_.reset();
    }
    child.reset();
    // Whatever the exit status, an end that stop() did not ask for counts as a crash. This reader
    // stays in active_readers_ during the restart delay, so stop() also waits for a pending
    // restart.
    if (!stopping_.load()) handle_crash();
    // Notifies while holding the lock: the destructor's wait cannot return, and the condition
    // variable cannot be destroyed, before notify_all has finished.
    std::lock_guard lock(readers_mutex_);
    --active_readers_;
    readers_cv_.notify_all();
}

void SubprocessHotkeyManager::handle_message(const WorkerMessage& message) {
    switch (message.kind) {
        case WorkerMessage::Kind::ready: {
            console_line("[HOTKEY] Worker listener ready");
            ready_.set();
            std::lock_guard lock(worker_mutex_);
            // A worker that got its listener running ends the series, so the count covers only
            // failures since the last ready message.
            crash_count_ = 0;
            break;
        }
        case WorkerMessage::Kind::emergency: run_emergency(); break;
        case WorkerMessage::Kind::combo: {
            // The worker reports combinations only: a chord this program sent is known by the
            // name of its key. Escape always passes.
            const HotkeyCombo combo = normalize_hotkey(message.combo);
            // Takes the part after the last plus: "ctrl+shift+v" gives "v". A name without a plus
            // skips the test for the program's own keys.
            const auto plus = combo.rfind('+');
            if (plus != std::string::npos && timings_.synthetic_key_name &&
                timings_.synthetic_key_name(combo.substr(plus + 1)))
                break;
            dispatch(combo);
            break;
        }
    }
}

void SubprocessHotkeyManager::handle_crash() {
    int count = 0;
    {
        std::lock_guard lock(worker_mutex_);
        const double uptime_ms = monotonic_ms() - last_start_ms_;
        // Only a run shorter than this bound counts towards giving up. A longer one resets the
        // count to 0, which selects the longest delay below.
        if (uptime_ms > static_cast<double>(options_.quick_crash_uptime.count())) {
            crash_count_ = 0;
        } else {
            crash_count_ += 1;
            logger()->warn("[HOTKEY] Subprocess crashed (attempt {}/{}), uptime {:.1f}s", crash_count_,
                           options_.max_quick_crashes, uptime_ms / 1000.0);
        }
        count = crash_count_;
    }
    if (count >= options_.max_quick_crashes) {
        logger()->error("[HOTKEY] Max retries reached — hotkeys inactif. Utilisateur doit relancer l'app.");
        gave_up_ = true;
        tell_user();
        return;
    }
    // With delays of 5, 15 and 30 s, a count of 1 waits 5, 2 waits 15, and 3 or more waits 30, as
    // the index stops at the last entry.
    const auto& delays = options_.restart_delays;
    // A crash after a long run (count 0) waits the longest delay, not the first.
    const auto delay = count == 0
                           ? delays.back()
                           : delays[std::min<std::size_t>(static_cast<std::size_t>(count - 1), delays.size() - 1)];
    console_line(fmt::format("[HOTKEY] Restarting subprocess in {}s...", static_cast<double>(delay.count()) / 1000.0));
    if (options_.on_restart_scheduled) options_.on_restart_scheduled(delay);
    // Waits on the event instead of sleeping, so stop() can cut the delay short and cancel the
    // restart.
    if (stop_event_.wait_for(delay) || stopping_.load()) return;
    // Runs on the old worker's reader thread; the new worker gets a reader of its own, and this
    // one then ends.
    if (auto started = start_worker(); !started) {
        logger()->error("[HOTKEY] Failed to restart subprocess: {} ({})", started.error().message,
                        started.error().detail);
        {
            std::lock_guard lock(worker_mutex_);
            // A spawn that fails has no reader to report it, so it is counted here as one more
            // failed attempt.
            count = ++crash_count_;
        }
        if (count >= options_.max_quick_crashes) {
            gave_up_ = true;
            tell_user();
        }
    }
}

void SubprocessHotkeyManager::tell_user() {
    bool told = false;
    // A supplied notify_user may throw, and this runs on the reader thread, where an escaping
    // exception would end the process.
    try {
        told = options_.notify_user("Hotkeys inactifs",
                                    "Les raccourcis globaux ne répondent plus. Relancez Orbelo pour corriger.");
    } catch (const std::exception& e) {
        logger()->error("[HOTKEY] Failed to notify user: {}", e.what());
    }
    if (!told) {
        logger()->error("[HOTKEY] Failed to notify user: notification refusée");
        console_line("[HOTKEY] FATAL: Hotkeys inactive, user notification failed");
    }
}

void SubprocessHotkeyManager::stop() {
    // Set before the worker is terminated, so that its reader takes the end as intended and does
    // not restart it.
    stopping_ = true;
    stop_event_.set();
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(worker_mutex_);
        // Only copied: the reader clears child_ itself once the process has been waited for.
        child = child_;
    }
    if (child) child->terminate();
    const int own = on_reader_thread ? 1 : 0;
    {
        std::unique_lock lock(readers_mutex_);
        // Leaves the worker terminate_wait to go quietly, then kills it and waits at most
        // kill_wait more. Both waits are bounded, so stop() may return with a reader still active;
        // the destructor waits without a bound.
        if (!readers_cv_.wait_for(lock, options_.terminate_wait, [&] { return active_readers_ <= own; })) {
            lock.unlock();
            if (child) child->kill();
            lock.lock();
            readers_cv_.wait_for(lock, options_.kill_wait, [&] { return active_readers_ <= own; });
        }
    }
    child.reset();
    // Follows the wait for the readers, since a reader still at work could dispatch further
    // callbacks.
    join_callbacks();
}

int SubprocessHotkeyManager::crash_count() const {
    std::lock_guard lock(worker_mutex_);
    return crash_count_;
}

std::optional<pid_t> SubprocessHotkeyManager::worker_pid() const {
    std::lock_guard lock(worker_mutex_);
    // Empty before the first start, after the end of a worker and during a restart delay.
    if (!child_) return std::nullopt;
    return child_->pid();
}

// ---------------------------------------------------------------------------------------------
// Module operations

HotkeyListener& get_hotkey_listener() {
    // Lives until exit: hook and callback threads may still run during shutdown.
#if defined(__APPLE__)
    static auto* listener = new SubprocessHotkeyManager();
#else
    static auto* listener = new HotkeyManager([] { return platform::make_keyboard_hook(); });
#endif
    return *listener;
}

// This and the functions below act on the one process-wide listener; whichever is called first
// creates it.
void register_hotkey(const std::string& hotkey, HotkeyCallback callback) {
    get_hotkey_listener().register_hotkey(hotkey, std::move(callback));
}
void unregister_hotkey(const std::string& hotkey) { get_hotkey_listener().unregister_hotkey(hotkey); }
Status start_listening() { return get_hotkey_listener().start(); }
void stop_listening() { get_hotkey_listener().stop(); }
void set_emergency_callback(HotkeyCallback callback) {
    get_hotkey_listener().set_emergency_callback(std::move(callback));
}
void pause_listening(double ttl_s) { get_hotkey_listener().pause(ttl_s); }
void resume_listening() { get_hotkey_listener().resume(); }
void refresh_enter_to_finish() { get_hotkey_listener().refresh_enter_to_finish(); }
void set_hotkey_grabs_suspended(bool suspended) { get_hotkey_listener().set_grabs_suspended(suspended); }

}  // namespace orbelo
