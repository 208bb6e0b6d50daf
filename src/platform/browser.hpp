#pragma once
// Opening an address in the user's default web browser.
#include <functional>
#include <string>

namespace orbelo {

// True when the opener was started. xdg-open on Linux, open on macOS, start on Windows.
bool open_in_system_browser(const std::string& url);

// Replaces the opener (tests); an empty function restores the system one.
void set_browser_opener(std::function<bool(const std::string&)> opener);

}  // namespace orbelo
