/*
 * Holds the parts of input injection that don't depend on the system: paste chords built from
 * single key events, the choice of paste and copy keys for a window, and an injector that refuses
 * everything. Chords go through the virtual key_down and key_up, so an implementation needs just
 * those for them to work. The paste and copy choices share one classification of the window's
 * class names, which keeps them consistent. The process-wide injector lives in a holder obtained
 * from instance().
 */
#include "platform/input.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/singleton.hpp"

namespace orbelo::platform {

namespace {

tl::unexpected<Error> not_supported() {
    return fail(ErrorKind::unavailable, "Simulation du clavier et de la souris non prise en charge",
                "no input injector on this system");
}

// Answers each operation with the same unavailable error. It overrides paste_chord too, so a
// Control+V paste fails at once; move_to needs no override because the base version already
// refuses.
class UnsupportedInput final : public InputInjector {
public:
    Status key_down(const std::string&) override { return not_supported(); }
    Status key_up(const std::string&) override { return not_supported(); }
    Status release_modifiers() override { return not_supported(); }
    Status move_relative(int, int) override { return not_supported(); }
    Status button(MouseButton, bool) override { return not_supported(); }
    Status scroll(int) override { return not_supported(); }
    Result<ScreenSize> screen_size() override { return not_supported(); }
    Status paste_chord(std::chrono::milliseconds) override { return not_supported(); }
};

// Owns the injector; building the holder is what calls make_system_input.
struct SystemInput {
    std::unique_ptr<InputInjector> input = make_system_input();
};

}  // namespace

Status InputInjector::move_to(int, int) { return not_supported(); }

Status InputInjector::paste_chord(std::chrono::milliseconds modifier_gap) {
    // If Control can't be pressed nothing is held, so there is nothing to undo.
    if (auto s = key_down("ctrl"); !s) return s;
    std::this_thread::sleep_for(modifier_gap);
    Status result = key_down("v");
    if (result) result = key_up("v");
    // Control goes up whatever happened, so it is never left held.
    Status released = key_up("ctrl");
    // An error from V is the one reported; a failed release of Control shows only when V went
    // through.
    return result ? released : result;
}

// For control_shift_v the events are ctrl down, shift down, the wait, v down, v up, shift up, ctrl
// up. Control+V is left to the virtual paste_chord, so a system's own version of it applies here
// as well.
Status InputInjector::paste_with(PasteChord chord, std::chrono::milliseconds modifier_gap) {
    if (chord == PasteChord::control_v) return paste_chord(modifier_gap);
    const std::vector<std::string> modifiers = chord == PasteChord::shift_insert
                                                   ? std::vector<std::string>{"shift"}
                                                   : std::vector<std::string>{"ctrl", "shift"};
    const std::string key = chord == PasteChord::shift_insert ? "insert" : "v";
    // Counts the modifiers really pressed. If ctrl goes down and shift fails, it is 1 and just
    // ctrl is released below.
    std::size_t held = 0;
    Status result;
    for (const auto& m : modifiers) {
        result = key_down(m);
        if (!result) break;
        ++held;
    }
    // The key is sent only with all modifiers down; otherwise the window would receive a different
    // chord.
    if (result) {
        std::this_thread::sleep_for(modifier_gap);
        result = key_down(key);
        if (result) result = key_up(key);
    }
    // The modifiers go up whatever happened, so none is left held.
    Status released;
    // Releases in reverse order of pressing. A failed release doesn't stop the loop, and the first
    // such error is the one kept.
    while (held > 0)
        if (Status up = key_up(modifiers[--held]); !up && released) released = up;
    return result ? released : result;
}

namespace {

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 sequences,
// pass unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

enum class TerminalKind {
    none,
    clipboard,  // copies on Control+Shift+C, pastes on Control+Shift+V
    primary,    // selects into the primary selection, pastes it on Shift+Insert, knows no clipboard chord
};

// Names must match whole, apart from ASCII case: "XTerm" is found, "xterm-256color" is not. New
// entries have to be in lower case, since the lowered name is what gets looked up.
TerminalKind terminal_kind(std::string_view wm_class, std::string_view wm_instance) {
    static const std::set<std::string> primary_only = {
        "xterm", "uxterm", "urxvt", "rxvt",   "urxvt-unicode", "rxvt-unicode",
        "aterm", "eterm",  "kterm", "mlterm", "mrxvt",
    };
    // Terminal emulators that copy on Control+Shift+C and paste on Control+Shift+V.
    static const std::set<std::string> terminals = {
        "gnome-terminal",
        "gnome-terminal-server",
        "org.gnome.terminal",
        "kgx",
        "org.gnome.console",
        "ptyxis",
        "org.gnome.ptyxis",
        "konsole",
        "org.kde.konsole",
        "yakuake",
        "xfce4-terminal",
        "kitty",
        "alacritty",
        "terminator",
        "tilix",
        "com.gexperts.tilix",
        "lxterminal",
        "mate-terminal",
        "qterminal",
        "terminology",
        "st",
        "st-256color",
        "stterm",
        "sakura",
        "guake",
        "tilda",
        "termite",
        "wezterm",
        "org.wezfurlong.wezterm",
        "foot",
        "footclient",
        "x-terminal-emulator",
        "deepin-terminal",
        "io.elementary.terminal",
        "blackbox",
        "com.raggesilver.blackbox",
        "cool-retro-term",
        "contour",
        "terminus",
        "tabby",
        "hyper",
        "roxterm",
        "lilyterm",
        "evilvte",
        "germinal",
        "zutty",
        "ghostty",
        "com.mitchellh.ghostty",
        "rio",
        "extraterm",
        "wayst",
        "kermit",
        "cutefish-terminal",
        "liri-terminal",
    };
    // The class is tried before the instance, so a known class decides: class "kitty" with
    // instance "xterm" is a clipboard terminal. The instance counts when the class is empty or
    // unknown.
    for (const std::string& name : {lower(wm_class), lower(wm_instance)}) {
        if (name.empty()) continue;
        if (primary_only.count(name)) return TerminalKind::primary;
        if (terminals.count(name)) return TerminalKind::clipboard;
    }
    return TerminalKind::none;
}

}  // namespace

// An unknown window, or one with both names empty, gets Control+V.
PasteChord paste_chord_for(std::string_view wm_class, std::string_view wm_instance) {
    switch (terminal_kind(wm_class, wm_instance)) {
        case TerminalKind::primary: return PasteChord::shift_insert;
        case TerminalKind::clipboard: return PasteChord::control_shift_v;
        case TerminalKind::none: break;
    }
    return PasteChord::control_v;
}

// Follows the same classification as paste_chord_for: "Konsole" gives Control+Shift+C here and
// Control+Shift+V there.
CopyMethod copy_method_for(std::string_view wm_class, std::string_view wm_instance) {
    switch (terminal_kind(wm_class, wm_instance)) {
        case TerminalKind::primary: return CopyMethod::primary_selection;
        case TerminalKind::clipboard: return CopyMethod::control_shift_c;
        case TerminalKind::none: break;
    }
    return CopyMethod::control_c;
}

std::unique_ptr<InputInjector> make_unsupported_input() { return std::make_unique<UnsupportedInput>(); }

// The reference points into the holder, which keeps ownership; callers must not delete it.
InputInjector& get_input() { return *instance<SystemInput>().input; }

}  // namespace orbelo::platform
