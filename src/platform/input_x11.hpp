#pragma once
// Key and pointer synthesis through the XTest extension, on a connection of its own.
#include <memory>
#include <string>

#include "platform/input.hpp"

namespace orbelo::platform {

// `display` empty: DISPLAY. The connection opens at first use and again after a failure.
std::unique_ptr<InputInjector> make_x11_input(std::string display = {});

// The X keysym for a key name of input.hpp; 0 when unknown.
unsigned long x11_keysym_for(const std::string& key);

}  // namespace orbelo::platform
