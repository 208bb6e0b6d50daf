// Windows: key and pointer events through SendInput.
#include <windows.h>

#include <map>

#include "platform/input.hpp"
#include "platform/synthetic_input.hpp"

namespace orbelo::platform {

namespace {

// Several names can share one code, as "esc" and "escape" do. The lookup is exact, so names must
// be in lower case. Single characters and the function keys are not listed: key_event() works them
// out after a miss here.
const std::map<std::string, WORD>& virtual_keys() {
    static const std::map<std::string, WORD> keys = {
        {"ctrl", VK_CONTROL},
        {"ctrlleft", VK_LCONTROL},
        {"ctrlright", VK_RCONTROL},
        {"control", VK_CONTROL},
        {"shift", VK_SHIFT},
        {"shiftleft", VK_LSHIFT},
        {"shiftright", VK_RSHIFT},
        {"alt", VK_MENU},
        {"altleft", VK_LMENU},
        {"altright", VK_RMENU},
        {"command", VK_LWIN},
        {"win", VK_LWIN},
        {"winleft", VK_LWIN},
        {"winright", VK_RWIN},
        {"super", VK_LWIN},
        {"enter", VK_RETURN},
        {"return", VK_RETURN},
        {"escape", VK_ESCAPE},
        {"esc", VK_ESCAPE},
        {"tab", VK_TAB},
        {"space", VK_SPACE},
        {"backspace", VK_BACK},
        {"delete", VK_DELETE},
        {"del", VK_DELETE},
        {"insert", VK_INSERT},
        {"home", VK_HOME},
        {"end", VK_END},
        {"pageup", VK_PRIOR},
        {"pgup", VK_PRIOR},
        {"pagedown", VK_NEXT},
        {"pgdn", VK_NEXT},
        {"left", VK_LEFT},
        {"right", VK_RIGHT},
        {"up", VK_UP},
        {"down", VK_DOWN},
        {"capslock", VK_CAPITAL},
        {"numlock", VK_NUMLOCK},
        {"printscreen", VK_SNAPSHOT},
        {"prtsc", VK_SNAPSHOT},
        {"pause", VK_PAUSE},
        {"menu", VK_APPS},
        {"apps", VK_APPS},
        {"volumeup", VK_VOLUME_UP},
        {"volumedown", VK_VOLUME_DOWN},
        {"volumemute", VK_VOLUME_MUTE},
        {"playpause", VK_MEDIA_PLAY_PAUSE},
        {"nexttrack", VK_MEDIA_NEXT_TRACK},
        {"prevtrack", VK_MEDIA_PREV_TRACK},
    };
    return keys;
}

// SendInput returns how many events it inserted, so any smaller number than asked is reported as a
// refusal.
Status send(INPUT* inputs, UINT count) {
    if (SendInput(count, inputs, sizeof(INPUT)) != count)
        return fail(ErrorKind::io, "Événement clavier ou souris refusé", "SendInput blocked");
    return {};
}

// Every key event ends in virtual_key(), which notes it for the hotkey listener before sending it.
// Pointer events go straight to send() without a note.
class WinInput final : public InputInjector {
public:
    Status key_down(const std::string& key) override { return key_event(key, true); }
    Status key_up(const std::string& key) override { return key_event(key, false); }

    Status release_modifiers() override {
        // Left and right keys are asked about separately, so each one that is held is released
        // under its own code.
        for (WORD vk : {VK_LCONTROL, VK_RCONTROL, VK_LSHIFT, VK_RSHIFT, VK_LMENU, VK_RMENU, VK_LWIN, VK_RWIN}) {
            // The high bit tells that the key is down at this moment; keys that are up get no
            // needless release event.
            if (!(GetAsyncKeyState(vk) & 0x8000)) continue;
            if (auto s = virtual_key(vk, false); !s) return s;
        }
        return {};
    }

    Status move_relative(int dx, int dy) override {
        INPUT input{};
        input.type = INPUT_MOUSE;
        POINT at;
        GetCursorPos(&at);
        // Absolute coordinates avoid the system's pointer acceleration on relative moves.
        SetCursorPos(at.x + dx, at.y + dy);
        // SetCursorPos has already placed the pointer. The zeroed dx and dy make this a move of no
        // distance, and its status is the one returned.
        input.mi.dwFlags = MOUSEEVENTF_MOVE;
        return send(&input, 1);
    }

    Status button(MouseButton which, bool down) override {
        INPUT input{};
        input.type = INPUT_MOUSE;
        switch (which) {
            case MouseButton::right: input.mi.dwFlags = down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP; break;
            case MouseButton::middle: input.mi.dwFlags = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP; break;
            // The left button, and also whatever value has no case of its own.
            default: input.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
        }
        return send(&input, 1);
    }

    Status scroll(int clicks) override {
        INPUT input{};
        input.type = INPUT_MOUSE;
        input.mi.dwFlags = MOUSEEVENTF_WHEEL;
        // One notch is WHEEL_DELTA, 120, so 2 clicks send 240. A negative count wraps in the
        // unsigned field and Windows reads it back as signed: -1 click scrolls by -120, towards
        // the user.
        input.mi.mouseData = static_cast<DWORD>(clicks * WHEEL_DELTA);
        return send(&input, 1);
    }

    Result<ScreenSize> screen_size() override {
        // These two metrics describe the primary monitor alone, not the whole desktop.
        return ScreenSize{GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    }

private:
    // Tries the name table, then the function keys, then a single character of the current
    // keyboard layout. A key that none of them knows is an invalid_input error and sends nothing.
    Status key_event(const std::string& key, bool down) {
        auto it = virtual_keys().find(key);
        if (it != virtual_keys().end()) return virtual_key(it->second, down);
        // At least one digit must follow, so a lone "f" goes on as a letter. "f5" becomes VK_F1 +
        // 4, while "f25" is out of range, falls through as three characters and is refused.
        if (key.size() >= 2 && key[0] == 'f' && key.find_first_not_of("0123456789", 1) == std::string::npos) {
            int n = std::stoi(key.substr(1));
            if (n >= 1 && n <= 24) return virtual_key(static_cast<WORD>(VK_F1 + n - 1), down);
        }
        // The length counts UTF-16 units, not bytes: "é" is two bytes but one unit and passes,
        // while an emoji needs two units and is refused.
        int wide_length = MultiByteToWideChar(CP_UTF8, 0, key.data(), static_cast<int>(key.size()), nullptr, 0);
        if (wide_length == 1) {
            wchar_t c = 0;
            MultiByteToWideChar(CP_UTF8, 0, key.data(), static_cast<int>(key.size()), &c, 1);
            SHORT scan = VkKeyScanW(c);
            // -1 means that the current layout has no key for this character.
            if (scan != -1) {
                // The character's key, with Shift when the layout needs it.
                WORD vk = LOBYTE(scan);
                bool shift = (HIBYTE(scan) & 1) != 0;
                // Shift goes down before the character's key and comes up after it. For "A" the
                // two calls give Shift down, A down, then A up, Shift up; another order could type
                // "a".
                if (down && shift) virtual_key(VK_SHIFT, true);
                Status s = virtual_key(vk, down);
                if (!down && shift) virtual_key(VK_SHIFT, false);
                return s;
            }
        }
        return fail(ErrorKind::invalid_input, "Touche inconnue: '" + key + "'", key);
    }

    static Status virtual_key(WORD vk, bool down) {
        // Noted before it is sent, because the hook may report the event before SendInput returns.
        note_synthetic_key(vk, down);
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = vk;
        input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
        return send(&input, 1);
    }
};

}  // namespace

std::unique_ptr<InputInjector> make_system_input() { return std::make_unique<WinInput>(); }

}  // namespace orbelo::platform
