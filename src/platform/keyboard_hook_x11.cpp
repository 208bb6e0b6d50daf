// Global keyboard hook on X11: the RECORD extension reports every key event of the server on
// a data connection of our own; a second connection creates the record context and follows
// the keyboard map and XKB group, so keys are named as the active layout types them. The
// combinations this program binds are grabbed on the root window by that second connection
// (with the Caps Lock and Num Lock variants), so they reach no other client; RECORD still
// reports them, and every other key stays observed only.
#include "platform/x11_library.hpp"
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>
// Xlib names its status type with a macro; the program's own Status follows.
#undef Status

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/combo_parts.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "platform/keyboard_hook.hpp"
#include "platform/synthetic_input.hpp"
#include "platform/x11_display.hpp"

namespace orbelo::platform {

namespace {

constexpr std::chrono::milliseconds START_TIMEOUT{5000};
// A release followed within this time by a press of the same key at the same server time is
// keyboard auto-repeat; a lone release is reported after this wait.
constexpr int RELEASE_HOLD_MS = 15;
// Poll period while the record context has not reported its start.
constexpr int START_POLL_MS = 2;
// How long a grab asked from another thread waits for the hook's thread.
constexpr std::chrono::milliseconds COMMAND_TIMEOUT{3000};

std::shared_ptr<spdlog::logger> logger() { return get_logger("keyboard_hook"); }

// Xlib's error handler is process-wide: this one records errors while a trap is armed.
std::mutex trap_mutex;
std::atomic<int> trapped_error{0};
int record_error(Display*, XErrorEvent* event) {
    trapped_error = event->error_code;
    return 0;
}

struct ErrorTrap {
    std::lock_guard<std::mutex> lock{trap_mutex};
    Display* display;
    int (*saved)(Display*, XErrorEvent*);
    explicit ErrorTrap(Display* d) : display(d) {
        x11().XSync(display, False);
        trapped_error = 0;
        saved = x11().XSetErrorHandler(record_error);
    }
    // Syncs, so every earlier request has been answered.
    int error() {
        x11().XSync(display, False);
        return trapped_error.load();
    }
    ~ErrorTrap() {
        x11().XSync(display, False);
        x11().XSetErrorHandler(saved);
    }
};

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d) x11().XCloseDisplay(d);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct RawEvent {
    bool press;
    int keycode;
    unsigned long time;
};

std::string keysym_text(KeySym sym) {
    switch (sym) {
        // Dead keys yield the character they stand for.
        case XK_dead_grave: return "`";
        case XK_dead_acute: return "\xC2\xB4";
        case XK_dead_circumflex: return "^";
        case XK_dead_tilde: return "~";
        case XK_dead_diaeresis: return "\xC2\xA8";
        case XK_dead_cedilla: return "\xC2\xB8";
        default: break;
    }
    char buf[16] = {};
    const int n = x11().xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(sym), buf, sizeof buf);
    if (n <= 1) return {};
    const auto first = static_cast<unsigned char>(buf[0]);
    if (first < 32 || first == 127) return {};
    return std::string(buf, static_cast<std::size_t>(n - 1));
}

KeyKind keysym_kind(KeySym sym, const std::string& text) {
    switch (sym) {
        case XK_Escape: return KeyKind::escape;
        case XK_space: return KeyKind::space;
        case XK_Return:
        case XK_KP_Enter: return KeyKind::enter;
        case XK_Tab:
        case XK_ISO_Left_Tab: return KeyKind::tab;
        case XK_Control_L:
        case XK_Control_R: return KeyKind::ctrl;
        case XK_Shift_L:
        case XK_Shift_R: return KeyKind::shift;
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R: return KeyKind::alt;
        case XK_Super_L:
        case XK_Super_R:
        case XK_Hyper_L:
        case XK_Hyper_R: return KeyKind::cmd;
        default: break;
    }
    return text.empty() ? KeyKind::other : KeyKind::character;
}

// Everything the hook thread owns; shared so that a hook stopped from its own handler can be
// destroyed while the thread winds down.
struct HookState {
    DisplayPtr control;
    DisplayPtr data;
    XRecordContext context = 0;
    KeyHandler handler;
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
    std::promise<Status> started;
    bool start_reported = false;

    XkbDescPtr keymap = nullptr;
    int group = 0;
    int xkb_event_base = 0;
    std::deque<RawEvent> queue;
    std::optional<RawEvent> pending_release;

    // Work that must run on the hook's thread (it owns the control connection).
    std::mutex command_mutex;
    std::deque<std::function<void()>> commands;
    std::thread::id thread_id;

    // The grabbed combinations and the (keycode, modifiers) pairs each holds on the server.
    struct GrabKey {
        int keycode;
        unsigned mods;
        bool operator==(const GrabKey&) const = default;
    };
    std::map<std::string, std::vector<GrabKey>> grabs;
    bool grabs_suspended = false;  // while the hotkeys are paused
    bool grabs_lifted = false;     // while this program sends a chord of its own
    bool grabs_held() const { return !grabs_suspended && !grabs_lifted; }

    ~HookState() {
        if (keymap) x11().XkbFreeKeyboard(keymap, XkbAllComponentsMask, True);
        for (int fd : wake)
            if (fd >= 0) close(fd);
    }

    void report_start(Status status) {
        if (start_reported) return;
        start_reported = true;
        started.set_value(std::move(status));
    }

    void reload_keymap() {
        if (keymap) x11().XkbFreeKeyboard(keymap, XkbAllComponentsMask, True);
        keymap = x11().XkbGetMap(control.get(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        XkbStateRec st{};
        if (x11().XkbGetState(control.get(), XkbUseCoreKbd, &st) == Success) group = st.group;
    }

    // Keyboard map and group changes (setxkbmap, a layout switch) arrive on the control
    // connection; they are read before any key is named. A grabbed key's press and release
    // arrive there too and are dropped: RECORD has reported them already.
    void drain_control_events() {
        Display* d = control.get();
        bool keymap_changed = false;
        while (x11().XPending(d) > 0) {
            XEvent ev;
            x11().XNextEvent(d, &ev);
            if (ev.type != xkb_event_base) continue;
            const auto* any = reinterpret_cast<XkbAnyEvent*>(&ev);
            if (any->xkb_type == XkbNewKeyboardNotify || any->xkb_type == XkbMapNotify) {
                reload_keymap();
                keymap_changed = true;
            } else if (any->xkb_type == XkbStateNotify) {
                group = reinterpret_cast<XkbStateNotifyEvent*>(&ev)->group;
            }
        }
        // Another layout may type the bound characters on other keys.
        if (keymap_changed && grabs_held()) regrab_all();
    }

    void run_commands() {
        std::deque<std::function<void()>> todo;
        {
            std::lock_guard lock(command_mutex);
            todo.swap(commands);
        }
        for (auto& fn : todo) fn();
    }

    // ---- grabs (hook thread only)

    unsigned modifier_mask(KeySym sym, unsigned fallback) const {
        const unsigned m = x11().XkbKeysymToModifiers(control.get(), sym);
        return m ? m : fallback;
    }

    // The (keycode, modifiers) pairs of a combination, or why it cannot be taken.
    Result<std::vector<GrabKey>> grab_keys(const std::string& combo) const {
        const std::vector<std::string> parts = split_combo_parts(combo);
        const std::string key = parts.back();
        unsigned mods = 0;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::string& m = parts[i];
            if (m == "ctrl")
                mods |= ControlMask;
            else if (m == "shift")
                mods |= ShiftMask;
            else if (m == "alt")
                mods |= modifier_mask(XK_Alt_L, Mod1Mask);
            else if (m == "cmd")
                mods |= modifier_mask(XK_Super_L, Mod4Mask);
            else
                return fail(ErrorKind::invalid_input, "Modificateur inconnu : " + m, combo);
        }
        std::vector<int> codes;
        Display* d = control.get();
        auto add_sym = [&](KeySym sym) {
            if (const KeyCode c = x11().XKeysymToKeycode(d, sym)) codes.push_back(c);
        };
        if (key == "space") {
            add_sym(XK_space);
        } else if (key == "enter") {
            add_sym(XK_Return);
            add_sym(XK_KP_Enter);
        } else if (key == "tab") {
            add_sym(XK_Tab);
        } else if (keymap) {
            // The keys that the hook names so on the current layout.
            for (int code = keymap->min_key_code; code <= keymap->max_key_code; ++code) {
                std::string text = keysym_text(level0_keysym(code));
                for (auto& c : text)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                if (!text.empty() && text == key) codes.push_back(code);
            }
        }
        if (codes.empty())
            return fail(ErrorKind::invalid_input, "Aucune touche du clavier ne correspond à « " + key + " »", combo);
        // Caps Lock and Num Lock must not change what the combination is.
        const unsigned num = x11().XkbKeysymToModifiers(d, XK_Num_Lock);
        std::vector<unsigned> variants{0, LockMask};
        if (num && num != LockMask) {
            variants.push_back(num);
            variants.push_back(num | LockMask);
        }
        std::vector<GrabKey> keys;
        for (int code : codes)
            for (unsigned v : variants) keys.push_back({code, mods | v});
        return keys;
    }

    void ungrab_keys(const std::vector<GrabKey>& keys) {
        if (keys.empty()) return;
        Display* d = control.get();
        ErrorTrap trap(d);
        for (const auto& k : keys) x11().XUngrabKey(d, k.keycode, k.mods, DefaultRootWindow(d));
        (void)trap.error();
    }

    // Takes the combination on the server; a key another client holds is let go again.
    Status apply_grab(const std::string& combo) {
        auto keys = grab_keys(combo);
        if (!keys) return tl::unexpected(keys.error());
        Display* d = control.get();
        int code = 0;
        {
            ErrorTrap trap(d);
            for (const auto& k : *keys)
                x11().XGrabKey(d, k.keycode, k.mods, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
            code = trap.error();
        }
        if (code != 0) {
            ungrab_keys(*keys);
            grabs[combo] = {};
            if (code == BadAccess)
                return fail(ErrorKind::conflict, "Raccourci déjà réservé par un autre programme",
                            combo + ": BadAccess");
            return fail(ErrorKind::unavailable, "Raccourci impossible à réserver",
                        combo + ": X error " + std::to_string(code));
        }
        grabs[combo] = std::move(*keys);
        return {};
    }

    Status grab(const std::string& combo) {
        if (auto it = grabs.find(combo); it != grabs.end()) ungrab_keys(it->second);
        if (!grabs_held()) {
            grabs[combo] = {};
            return {};
        }
        return apply_grab(combo);
    }

    void release(const std::string& combo) {
        auto it = grabs.find(combo);
        if (it == grabs.end()) return;
        ungrab_keys(it->second);
        grabs.erase(it);
    }

    // The new keys are taken before the old ones are let go, so a key that stays bound is
    // never free for a moment (xdotool remaps a spare key for each character it types).
    void regrab_all() {
        for (auto& entry : grabs) {
            const std::string combo = entry.first;
            const std::vector<GrabKey> old = std::move(entry.second);
            auto st = apply_grab(combo);
            const std::vector<GrabKey>& now = grabs[combo];
            std::vector<GrabKey> gone;
            for (const auto& k : old)
                if (std::none_of(now.begin(), now.end(), [&](const GrabKey& n) { return n == k; })) gone.push_back(k);
            ungrab_keys(gone);
            if (!st) logger()->warn("[HOTKEY] {}: {} ({})", combo, st.error().message, st.error().detail);
        }
    }

    void suspend_grabs(bool suspended) {
        const bool held = grabs_held();
        grabs_suspended = suspended;
        hold_grabs(held);
    }

    void lift_grabs(bool lifted) {
        const bool held = grabs_held();
        grabs_lifted = lifted;
        hold_grabs(held);
    }

    // Lets the keys go or takes them back when grabs_held() changed from `was_held`.
    void hold_grabs(bool was_held) {
        if (grabs_held() == was_held) return;
        if (!grabs_held()) {
            for (auto& [combo, keys] : grabs) {
                ungrab_keys(keys);
                keys.clear();
            }
        } else {
            regrab_all();
        }
    }

    KeySym level0_keysym(int keycode) const {
        if (!keymap || keycode < keymap->min_key_code || keycode > keymap->max_key_code) return NoSymbol;
        const int groups = XkbKeyNumGroups(keymap, keycode);
        if (groups <= 0) return NoSymbol;
        int g = group;
        if (g >= groups) {
            const unsigned info = XkbKeyGroupInfo(keymap, keycode);
            switch (XkbOutOfRangeGroupAction(info)) {
                case XkbClampIntoRange: g = groups - 1; break;
                case XkbRedirectIntoRange:
                    g = XkbOutOfRangeGroupNumber(info);
                    if (g >= groups) g = 0;
                    break;
                default: g %= groups; break;
            }
        }
        return XkbKeySymEntry(keymap, keycode, 0, g);
    }

    void deliver(const RawEvent& raw) {
        KeyEvent ev;
        ev.press = raw.press;
        ev.key_id = raw.keycode;
        const KeySym sym = level0_keysym(raw.keycode);
        ev.text = keysym_text(sym);
        ev.kind = keysym_kind(sym, ev.text);
        try {
            if (handler) handler(ev);
        } catch (const std::exception& e) {
            logger()->error("[HOTKEY] key handler failed: {}", e.what());
        }
    }

    // Auto-repeat comes as a release and a press of the same key at the same server time:
    // such a pair is reported as a second press (the key stays held).
    void process_queue(bool flush_release) {
        drain_control_events();
        while (!queue.empty() && !stopping.load()) {
            RawEvent ev = queue.front();
            queue.pop_front();
            if (pending_release) {
                const RawEvent rel = *pending_release;
                pending_release.reset();
                const unsigned long dt = ev.time > rel.time ? ev.time - rel.time : rel.time - ev.time;
                if (ev.press && ev.keycode == rel.keycode && dt <= 1) {
                    deliver(ev);
                    continue;
                }
                deliver(rel);
            }
            if (ev.press) {
                deliver(ev);
            } else {
                pending_release = ev;
            }
        }
        if (flush_release && pending_release) {
            const RawEvent rel = *pending_release;
            pending_release.reset();
            deliver(rel);
        }
    }
};

void record_callback(XPointer closure, XRecordInterceptData* data) {
    auto* state = reinterpret_cast<HookState*>(closure);
    if (data->category == XRecordStartOfData) {
        state->running = true;
        state->report_start({});
    } else if (data->category == XRecordFromServer && data->data_len > 0 && data->data) {
        const unsigned char* bytes = data->data;
        const int type = bytes[0] & 0x7F;
        if (type == KeyPress || type == KeyRelease) {
            const auto* event = reinterpret_cast<const xEvent*>(bytes);
            state->queue.push_back(
                RawEvent{type == KeyPress, bytes[1], static_cast<unsigned long>(event->u.keyButtonPointer.time)});
        }
    }
    x11().XRecordFreeData(data);
}

void hook_loop(const std::shared_ptr<HookState>& state) {
    Display* data = state->data.get();
    Display* control = state->control.get();
    if (!x11().XRecordEnableContextAsync(data, state->context, record_callback,
                                         reinterpret_cast<XPointer>(state.get()))) {
        state->report_start(
            fail(ErrorKind::unavailable, "Écoute du clavier impossible", "XRecordEnableContextAsync failed"));
        return;
    }
    const auto begun = std::chrono::steady_clock::now();
    // Xlib may already hold the start reply in its buffer, where poll cannot see it: replies
    // are processed first, and polled for briefly until the context has started.
    x11().XRecordProcessReplies(data);
    while (!state->stopping.load()) {
        pollfd fds[3] = {
            {ConnectionNumber(data), POLLIN, 0}, {ConnectionNumber(control), POLLIN, 0}, {state->wake[0], POLLIN, 0}};
        int timeout = state->pending_release ? RELEASE_HOLD_MS : 200;
        if (!state->start_reported) timeout = std::min(timeout, START_POLL_MS);
        const int ready = poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (fds[2].revents & POLLIN) {
            char bytes[64];
            while (read(state->wake[0], bytes, sizeof bytes) > 0) {
            }
            if (state->stopping.load()) break;
            state->run_commands();
        }
        if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLHUP)) {
            logger()->error("[HOTKEY] X11 connection lost");
            break;
        }
        x11().XRecordProcessReplies(data);
        state->process_queue(ready == 0);
        if (!state->start_reported && std::chrono::steady_clock::now() - begun > START_TIMEOUT) {
            state->report_start(
                fail(ErrorKind::timeout, "Écoute du clavier impossible", "record context did not start"));
            break;
        }
    }
    state->running = false;
    {
        // Asked too late: their callers get their "not running" answer.
        std::lock_guard lock(state->command_mutex);
        state->commands.clear();
    }
    x11().XRecordDisableContext(control, state->context);
    x11().XSync(control, False);
    x11().XRecordProcessReplies(data);
    x11().XRecordFreeContext(control, state->context);
    x11().XSync(control, False);
    state->queue.clear();
    state->report_start(fail(ErrorKind::cancelled, "Écoute du clavier arrêtée", "stopped"));
}

class X11KeyboardHook final : public KeyboardHook {
public:
    explicit X11KeyboardHook(std::string display_name) : display_name_(std::move(display_name)) {}
    ~X11KeyboardHook() override { stop(); }

    Status start(KeyHandler handler) override {
        std::lock_guard start_lock(start_mutex_);
        if (running()) return {};
        stop();
        auto state = std::make_shared<HookState>();
        if (auto prepared = prepare(*state); !prepared) return prepared;
        state->handler = std::move(handler);
        auto started = state->started.get_future();
        {
            std::lock_guard lock(mutex_);
            state_ = state;
            thread_ = std::thread([state] {
                set_thread_name("keyboard_hook");
                state->thread_id = std::this_thread::get_id();
                hook_loop(state);
            });
            thread_id_ = thread_.get_id();
        }
        Status status = fail(ErrorKind::timeout, "Écoute du clavier impossible", "hook start timed out");
        if (started.wait_for(START_TIMEOUT + std::chrono::seconds(1)) == std::future_status::ready)
            status = started.get();
        if (!status) {
            stop();
            return status;
        }
        // The chords this program sends (a terminal's copy) must reach the window, not a grab.
        lifter_id_ = install_grab_lifter([this](bool lift) {
            (void)on_hook_thread<bool>(
                [lift](HookState& st) {
                    st.lift_grabs(lift);
                    return true;
                },
                false);
        });
        return status;
    }

    void stop() override {
        if (const std::uint64_t id = lifter_id_.exchange(0)) remove_grab_lifter(id);
        std::shared_ptr<HookState> state;
        std::thread thread;
        std::thread::id id;
        {
            std::lock_guard lock(mutex_);
            state = std::move(state_);
            thread = std::move(thread_);
            id = thread_id_;
        }
        if (state) {
            state->stopping = true;
            const char byte = 1;
            [[maybe_unused]] auto n = write(state->wake[1], &byte, 1);
        }
        if (thread.joinable()) {
            // Stopped from the handler: the thread ends on its own once the handler returns.
            if (std::this_thread::get_id() == id) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

    bool running() const override {
        std::lock_guard lock(mutex_);
        return state_ && state_->running.load() && !state_->stopping.load();
    }

    Status grab(const std::string& combo) override {
        return on_hook_thread<Status>([combo](HookState& st) { return st.grab(combo); },
                                      fail(ErrorKind::unavailable, "Écoute du clavier arrêtée", "not running"));
    }

    void release(const std::string& combo) override {
        (void)on_hook_thread<bool>(
            [combo](HookState& st) {
                st.release(combo);
                return true;
            },
            false);
    }

    void suspend_grabs(bool suspended) override {
        (void)on_hook_thread<bool>(
            [suspended](HookState& st) {
                st.suspend_grabs(suspended);
                return true;
            },
            false);
    }

private:
    // Runs `fn` on the hook's thread (directly when called from it) and waits for its answer,
    // at most COMMAND_TIMEOUT; `otherwise` when the hook does not run or does not answer.
    template <typename T>
    T on_hook_thread(std::function<T(HookState&)> fn, T otherwise) {
        std::shared_ptr<HookState> state;
        {
            std::lock_guard lock(mutex_);
            state = state_;
        }
        if (!state || !state->running.load() || state->stopping.load()) return otherwise;
        if (std::this_thread::get_id() == state->thread_id) return fn(*state);
        auto done = std::make_shared<std::promise<T>>();
        auto answer = done->get_future();
        {
            std::lock_guard lock(state->command_mutex);
            state->commands.push_back([done, fn, state] { done->set_value(fn(*state)); });
        }
        const char byte = 2;
        [[maybe_unused]] auto n = write(state->wake[1], &byte, 1);
        if (answer.wait_for(COMMAND_TIMEOUT) != std::future_status::ready) return otherwise;
        try {
            return answer.get();
        } catch (const std::future_error&) {
            return otherwise;  // the hook stopped before it ran
        }
    }

    Status prepare(HookState& state) {
        if (std::string why; !x11_library(&why))
            return fail(ErrorKind::unavailable, "Aucun affichage X11 disponible", why);
        const char* name = display_name_.empty() ? nullptr : display_name_.c_str();
        state.control.reset(open_x_display(name));
        state.data.reset(open_x_display(name));
        if (!state.control || !state.data)
            return fail(ErrorKind::unavailable, "Aucun affichage X11 disponible", "XOpenDisplay failed");
        Display* control = state.control.get();
        int major = 0, minor = 0;
        if (!x11().XRecordQueryVersion(control, &major, &minor))
            return fail(ErrorKind::unavailable, "Extension X RECORD absente", "RECORD extension missing");
        int opcode = 0, error_base = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
        if (!x11().XkbQueryExtension(control, &opcode, &state.xkb_event_base, &error_base, &xkb_major, &xkb_minor))
            return fail(ErrorKind::unavailable, "Extension XKB absente", "XKB extension missing");
        x11().XkbSelectEvents(control, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                              XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
        x11().XkbSelectEventDetails(control, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
        state.reload_keymap();
        {
            ErrorTrap trap(control);
            XRecordRange* range = x11().XRecordAllocRange();
            if (!range) return fail(ErrorKind::internal, "Écoute du clavier impossible", "XRecordAllocRange");
            range->device_events.first = KeyPress;
            range->device_events.last = KeyRelease;
            XRecordClientSpec clients = XRecordAllClients;
            state.context = x11().XRecordCreateContext(control, 0, &clients, 1, &range, 1);
            x11().XFree(range);
            if (const int code = trap.error(); code != 0 || !state.context)
                return fail(ErrorKind::unavailable, "Écoute du clavier impossible",
                            "XRecordCreateContext failed (X error " + std::to_string(code) + ")");
        }
        if (pipe2(state.wake, O_CLOEXEC | O_NONBLOCK) != 0)
            return fail(ErrorKind::io, "Écoute du clavier impossible", "pipe failed");
        return {};
    }

    std::string display_name_;
    std::atomic<std::uint64_t> lifter_id_{0};
    std::mutex start_mutex_;
    mutable std::mutex mutex_;
    std::shared_ptr<HookState> state_;
    std::thread thread_;
    std::thread::id thread_id_;
};

}  // namespace

std::unique_ptr<KeyboardHook> make_x11_keyboard_hook(const std::string& display_name) {
    return std::make_unique<X11KeyboardHook>(display_name);
}

std::unique_ptr<KeyboardHook> make_keyboard_hook() { return make_x11_keyboard_hook(); }

}  // namespace orbelo::platform
