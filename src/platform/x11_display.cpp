/*
 * Opens, owns and closes Xlib connections and records protocol errors by thread.
 * X11Display::open() finds a display name, loads the library, installs the process-wide handlers
 * and only then connects. The error handler leaves its last code in a thread-local variable, which
 * X11ErrorTrap clears at its start, reads after a sync and puts back at its end.
 */
#include "platform/x11_display.hpp"

#include "platform/x11_library.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.hpp"

namespace orbelo::platform {

namespace {

// Five tries with four pauses between them, so a refusal is final after about 160 ms of waiting.
constexpr int OPEN_ATTEMPTS = 5;
constexpr std::chrono::milliseconds OPEN_RETRY_PAUSE{40};

thread_local int t_last_error = 0;

// Xlib calls this on the thread that reads the error from the connection, so a trap sees only
// errors read on its own thread.
int record_error(Display* display, XErrorEvent* event) {
    t_last_error = event->error_code;
    char text[128] = {};
    x11().XGetErrorText(display, event->error_code, text, sizeof text);
    get_logger("x11")->debug("X error {} ({}), request {}.{}", text, int(event->error_code), int(event->request_code),
                             int(event->minor_code));
    return 0;
}

void install_handlers_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Several threads own connections of their own; Xlib's globals still need this.
        x11().XInitThreads();
        // The default handler exits the process on any error, for example a clipboard
        // requestor whose window vanished mid-transfer.
        x11().XSetErrorHandler(record_error);
    });
}

}  // namespace

Display* open_x_display(const char* name) {
    static std::mutex opening;
    std::lock_guard lock(opening);
    return x11().XOpenDisplay(name);
}

Result<X11Display> X11Display::open(const std::string& name) {
    const char* wanted = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    // An unset DISPLAY and an empty one are treated alike.
    if (!wanted || !*wanted) return fail(ErrorKind::unavailable, "Aucun affichage X11 disponible", "DISPLAY unset");
    // This must come before the first x11() call, which needs a loaded library.
    if (std::string why; !x11_library(&why)) return fail(ErrorKind::unavailable, "Aucun affichage X11 disponible", why);
    install_handlers_once();
    // A busy server can refuse a connection now and then: a few quick retries.
    Display* display = nullptr;
    for (int attempt = 0; attempt < OPEN_ATTEMPTS && !display; ++attempt) {
        if (attempt) std::this_thread::sleep_for(OPEN_RETRY_PAUSE);
        display = open_x_display(wanted);
    }
    if (!display)
        return fail(ErrorKind::unavailable, "Affichage X11 inaccessible",
                    std::string("XOpenDisplay failed for ") + wanted);
    return X11Display(display);
}

X11Display::~X11Display() { reset(); }

// The source is left with null, so its destructor does not close the connection a second time.
X11Display::X11Display(X11Display&& other) noexcept : display_(std::exchange(other.display_, nullptr)) {}

X11Display& X11Display::operator=(X11Display&& other) noexcept {
    if (this != &other) {
        // The connection held until now is closed first, or it would leak.
        reset();
        display_ = std::exchange(other.display_, nullptr);
    }
    return *this;
}

void X11Display::reset() {
    if (display_) x11().XCloseDisplay(std::exchange(display_, nullptr));
}

// Saving the earlier code lets traps nest: an error inside the inner one does not show in the
// outer one.
X11ErrorTrap::X11ErrorTrap(_XDisplay* display) : display_(display), saved_(t_last_error) { t_last_error = 0; }

X11ErrorTrap::~X11ErrorTrap() { t_last_error = saved_; }

bool X11ErrorTrap::failed() {
    // Errors arrive after the request that caused them, and the sync waits for them. error_code()
    // does not sync, so it is read after this.
    x11().XSync(display_, False);
    return t_last_error != 0;
}

int X11ErrorTrap::error_code() const { return t_last_error; }

}  // namespace orbelo::platform
