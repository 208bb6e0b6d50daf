#pragma once
// What the user is looking at when a request starts: the front window, the selected text and
// a screenshot; and the keyword test that tells whether a request talks about the screen.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orbelo {

struct CapturedContext {
    std::string window_title;
    std::string app_name;
    std::string selected_text;
    std::string screenshot_base64;     // PNG, standard base64 without line breaks
    std::optional<std::string> error;  // kept for callers
};

inline constexpr std::array<std::string_view, 15> VISUAL_KEYWORDS = {
    "écran", "voir", "affiche", "image",    "bouton",  "fenêtre", "montre",    "clique",
    "menu",  "page", "affiché", "apparaît", "visible", "capture", "screenshot"};

// Each operating-system query is bounded by this.
inline constexpr std::chrono::milliseconds OS_QUERY_TIMEOUT{5000};

// (window title, application name); empty values when unknown.
std::pair<std::string, std::string> get_window_info();
bool is_screenshot_available();
// Base64 PNG of the main display, or empty when screenshots are off, not permitted or failed.
std::string capture_screenshot();
CapturedContext capture_context(bool include_screenshot = true, bool include_selection = true);
bool should_capture_screenshot(std::string_view text);

// The macOS paths (osascript, defaults, screencapture), built everywhere so they can be run
// against stand-in commands.
std::pair<std::string, std::string> mac_window_info();
std::string mac_capture_screenshot_png();

}  // namespace orbelo
