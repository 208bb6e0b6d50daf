#pragma once
// A virtual desktop of one's own: an X server (Xvfb), a D-Bus session bus and a PulseAudio
// server whose default source is the monitor of a null sink. Each desktop test gets one, so
// no two tests share a display, a clipboard, a keyboard focus or a sound server, and they run
// side by side. The services are children of the process that started them and die with it
// (killed tests leave nothing behind); they are stopped with the session.
//
// ORBELO_TEST_XVFB, ORBELO_TEST_DBUS_DAEMON and ORBELO_TEST_PULSEAUDIO name other programs for
// the three services (a missing one is how the prerequisite checks take a service away).
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orbelo::test {

struct DesktopOptions {
    bool bus = true;
    bool sound = true;
    std::string screen = "1280x800x24";
    // Further switches of the X server (RECORD and XTEST are on unless switched off here).
    std::vector<std::string> xvfb_args;
};

class DesktopSession {
public:
    // Starts what the options ask for. Nullptr (and `why`) when the X server does not start;
    // a bus or sound server that does not start is left out and named in `why`.
    static std::unique_ptr<DesktopSession> start(const DesktopOptions& options, std::string& why);
    static std::unique_ptr<DesktopSession> start(std::string& why) { return start({}, why); }
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    const std::string& display() const { return display_; }
    bool has_bus() const { return !bus_address_.empty(); }
    bool has_sound() const { return !pulse_server_.empty(); }
    // The variables a client of this desktop needs: DISPLAY, and where started
    // DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR and PULSE_SERVER.
    std::vector<std::pair<std::string, std::string>> environment() const;
    // Puts them into this process's environment, so that the children started afterwards
    // (and the libraries of this process) use this desktop; a part not started is unset.
    void export_environment() const;

    // Unsets what export_environment sets: a test without a desktop of its own must not fall
    // back on another one.
    static void clear_environment();

private:
    struct Service {
        pid_t pid = -1;
        std::string name;
    };
    DesktopSession() = default;
    void stop(Service& service);

    std::filesystem::path dir_;
    std::string display_, bus_address_, pulse_server_;
    Service xvfb_, bus_, pulse_;
};

}  // namespace orbelo::test
