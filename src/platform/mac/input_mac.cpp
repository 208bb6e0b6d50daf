// macOS: key and pointer events posted through Quartz event services.
#include <ApplicationServices/ApplicationServices.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/input.hpp"
#include "platform/synthetic_input.hpp"

namespace orbelo::platform {

namespace {

// Codes stand for key positions, not characters: "a" posts code 0, which types "q" on a French
// AZERTY layout. Names must match exactly and in lower case, and aliases share a code ("esc" and
// "escape" are both 53). The map is built on the first call and only read afterwards.
const std::map<std::string, CGKeyCode>& key_codes() {
    static const std::map<std::string, CGKeyCode> codes = {
        {"a", 0},        {"s", 1},         {"d", 2},           {"f", 3},           {"h", 4},          {"g", 5},
        {"z", 6},        {"x", 7},         {"c", 8},           {"v", 9},           {"b", 11},         {"q", 12},
        {"w", 13},       {"e", 14},        {"r", 15},          {"y", 16},          {"t", 17},         {"1", 18},
        {"2", 19},       {"3", 20},        {"4", 21},          {"6", 22},          {"5", 23},         {"=", 24},
        {"9", 25},       {"7", 26},        {"-", 27},          {"8", 28},          {"0", 29},         {"]", 30},
        {"o", 31},       {"u", 32},        {"[", 33},          {"i", 34},          {"p", 35},         {"l", 37},
        {"j", 38},       {"'", 39},        {"k", 40},          {";", 41},          {"\\", 42},        {",", 43},
        {"/", 44},       {"n", 45},        {"m", 46},          {".", 47},          {"`", 50},         {"enter", 36},
        {"return", 36},  {"tab", 48},      {"space", 49},      {"backspace", 51},  {"escape", 53},    {"esc", 53},
        {"command", 55}, {"cmd", 55},      {"shift", 56},      {"capslock", 57},   {"alt", 58},       {"option", 58},
        {"ctrl", 59},    {"control", 59},  {"shiftright", 60}, {"altright", 61},   {"ctrlright", 62}, {"fn", 63},
        {"f17", 64},     {"volumeup", 72}, {"volumedown", 73}, {"volumemute", 74}, {"f18", 79},       {"f19", 80},
        {"f20", 90},     {"f5", 96},       {"f6", 97},         {"f7", 98},         {"f3", 99},        {"f8", 100},
        {"f9", 101},     {"f11", 103},     {"f13", 105},       {"f16", 106},       {"f14", 107},      {"f10", 109},
        {"f12", 111},    {"f15", 113},     {"help", 114},      {"home", 115},      {"pageup", 116},   {"delete", 117},
        {"del", 117},    {"f4", 118},      {"end", 119},       {"f2", 120},        {"pagedown", 121}, {"f1", 122},
        {"left", 123},   {"right", 124},   {"down", 125},      {"up", 126},
    };
    return codes;
}

// Quartz gives no reason when it returns a null event, so the detail only says which kind of event
// could not be made.
tl::unexpected<Error> refused(const std::string& what) {
    return fail(ErrorKind::io, "Événement clavier ou souris refusé", what);
}

// Each call creates, posts and releases its own event. The left-click counter and the time of the
// last left press are the only state kept between calls.
class MacInput final : public InputInjector {
public:
    Status key_down(const std::string& key) override { return key_event(key, true); }
    Status key_up(const std::string& key) override { return key_event(key, false); }

    Status release_modifiers() override {
        // Left and right keys have separate codes, so both sides of each modifier are listed. Code
        // 54 has no name in key_codes(), so only this loop can release it.
        for (CGKeyCode code : {CGKeyCode(59), CGKeyCode(62), CGKeyCode(56), CGKeyCode(60), CGKeyCode(58), CGKeyCode(61),
                               CGKeyCode(55), CGKeyCode(54)}) {
            // Only modifiers the system reports as held get a key-up; the others are skipped so
            // that no stray release is posted.
            if (!CGEventSourceKeyState(kCGEventSourceStateHIDSystemState, code)) continue;
            // The first failure ends the loop, and the modifiers later in the list stay as they
            // were.
            if (auto s = post_key(code, false, 0); !s) return s;
        }
        return {};
    }

    Status move_relative(int dx, int dy) override {
        // A blank event carries the current pointer position. Mouse events take an absolute point,
        // so the offset is added to that position: a pointer at (100, 50) moved by (10, -5) is
        // posted at (110, 45).
        CGEventRef probe = CGEventCreate(nullptr);
        CGPoint at = CGEventGetLocation(probe);
        CFRelease(probe);
        at.x += dx;
        at.y += dy;
        CGEventRef move = CGEventCreateMouseEvent(nullptr, kCGEventMouseMoved, at, kCGMouseButtonLeft);
        if (!move) return refused("mouse move");
        CGEventPost(kCGHIDEventTap, move);
        CFRelease(move);
        return {};
    }

    // The event is posted where the pointer already is, so a press or release does not move it.
    Status button(MouseButton which, bool down) override {
        CGEventRef probe = CGEventCreate(nullptr);
        CGPoint at = CGEventGetLocation(probe);
        CFRelease(probe);
        CGEventType type;
        CGMouseButton number;
        switch (which) {
            case MouseButton::right:
                type = down ? kCGEventRightMouseDown : kCGEventRightMouseUp;
                number = kCGMouseButtonRight;
                break;
            case MouseButton::middle:
                // Quartz has one "other" event type for the buttons beyond left and right; the
                // button number is what makes it the middle one.
                type = down ? kCGEventOtherMouseDown : kCGEventOtherMouseUp;
                number = kCGMouseButtonCenter;
                break;
            default: type = down ? kCGEventLeftMouseDown : kCGEventLeftMouseUp; number = kCGMouseButtonLeft;
        }
        // A second left press soon after the first is a double click.
        auto now = std::chrono::steady_clock::now();
        if (which == MouseButton::left && down) {
            // Presses at 0, 300 and 700 ms count 1, 2 and 3, because each gap is under 500 ms; one
            // at 1300 ms starts again at 1. The very first press gives 1 on either branch, since
            // the counter starts at 0.
            clicks_ = (now - last_press_ < std::chrono::milliseconds(500)) ? clicks_ + 1 : 1;
            last_press_ = now;
        }
        CGEventRef event = CGEventCreateMouseEvent(nullptr, type, at, number);
        if (!event) return refused("mouse button");
        // Applications read this field to recognise a double click. The counter changes only on a
        // press, so the release carries the same number as the press it ends.
        if (which == MouseButton::left) CGEventSetIntegerValueField(event, kCGMouseEventClickState, clicks_);
        CGEventPost(kCGHIDEventTap, event);
        CFRelease(event);
        return {};
    }

    Status scroll(int clicks) override {
        // One wheel axis, counted in lines rather than pixels; positive values scroll up.
        CGEventRef event = CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, 1, clicks);
        if (!event) return refused("scroll");
        CGEventPost(kCGHIDEventTap, event);
        CFRelease(event);
        return {};
    }

    Result<ScreenSize> screen_size() override {
        // The main display only, measured in points, the unit that mouse events also use; on a
        // Retina screen this is smaller than the pixel count.
        CGRect bounds = CGDisplayBounds(CGMainDisplayID());
        return ScreenSize{static_cast<int>(bounds.size.width), static_cast<int>(bounds.size.height)};
    }

    // Command down, V down and up carrying the Command flag, Command up: the application sees
    // Command-V even when it reads the flags of the V event alone.
    Status paste_chord(std::chrono::milliseconds) override {
        // If Command cannot be pressed, nothing is held yet and the chord can stop here.
        if (auto s = post_key(55, true, 0); !s) return s;
        Status result = post_key(9, true, kCGEventFlagMaskCommand, "v");
        if (result) result = post_key(9, false, kCGEventFlagMaskCommand, "v");
        // Command is released even when a V event failed, otherwise it would stay down and turn
        // the user's next keys into shortcuts. The V failure is reported ahead of one from this
        // release.
        Status up = post_key(55, false, 0);
        return result ? up : result;
    }

private:
    Status key_event(const std::string& key, bool down) {
        auto it = key_codes().find(key);
        // An unknown name fails before anything is posted or noted.
        if (it == key_codes().end()) return fail(ErrorKind::invalid_input, "Touche inconnue: '" + key + "'", key);
        return post_key(it->second, down, 0, key);
    }

    static Status post_key(CGKeyCode code, bool down, CGEventFlags flags, std::string_view name = {}) {
        // Noted before posting, so the note is already there when the event reaches whatever
        // watches the keyboard. It therefore also exists for an event that Quartz then refuses to
        // create.
        note_synthetic_key(code, down, name);
        CGEventRef event = CGEventCreateKeyboardEvent(nullptr, code, down);
        if (!event) return refused("key event");
        // Zero leaves the flags Quartz gave the new event; it does not clear them.
        if (flags) CGEventSetFlags(event, flags);
        CGEventPost(kCGHIDEventTap, event);
        CFRelease(event);
        return {};
    }

    // Length of the current run of left presses, 0 until the first one.
    int clicks_ = 0;
    std::chrono::steady_clock::time_point last_press_{};
};

}  // namespace

std::unique_ptr<InputInjector> make_system_input() { return std::make_unique<MacInput>(); }

}  // namespace orbelo::platform
