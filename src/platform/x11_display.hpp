#pragma once
// The one owner of an Xlib connection, and a scoped trap for X protocol errors.
#include <string>

#include "base/error.hpp"

struct _XDisplay;

namespace orbelo::platform {

// XOpenDisplay under one process-wide lock: libXau, beneath it, keeps the authority file's
// name in a static buffer that two opens at once would share (and may free under the other).
// Every connection of ours is opened through it.
_XDisplay* open_x_display(const char* name);

class X11Display {
public:
    // Opens the display named by `name`, else by DISPLAY.
    static Result<X11Display> open(const std::string& name = {});

    X11Display() = default;
    ~X11Display();
    X11Display(X11Display&& other) noexcept;
    X11Display& operator=(X11Display&& other) noexcept;
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    _XDisplay* get() const { return display_; }
    explicit operator bool() const { return display_ != nullptr; }
    void reset();

private:
    explicit X11Display(_XDisplay* display) : display_(display) {}
    _XDisplay* display_ = nullptr;
};

// Protocol errors raised on this thread while the trap lives are recorded instead of ending
// the process (Xlib's default). failed() syncs first, so every earlier request is counted.
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(_XDisplay* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;
    bool failed();
    int error_code() const;

private:
    _XDisplay* display_;
    int saved_;
};

}  // namespace orbelo::platform
