// Latency of the X11 hotkey path: from a key press sent to the X server through XTEST (what
// xdotool does, without its process start) to the start of the bound callback, over 200
// presses on a private Xvfb. Prints the median and the worst case.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/hotkey_listener.hpp"
#include "x11_test_server.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

using namespace orbelo;
using Clock = std::chrono::steady_clock;

int main() {
    const int PRESSES = getenv("BENCH_PRESSES") ? atoi(getenv("BENCH_PRESSES")) : 200;
    auto server = test::X11TestServer::start();
    if (!server) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    HotkeyTimings timings;
    timings.debounce = std::chrono::milliseconds(0);
    timings.synthetic_press = [](int) { return false; };
    const std::string display = server->display();
    HotkeyManager manager([display] { return platform::make_x11_keyboard_hook(display); }, timings);

    std::mutex mutex;
    std::condition_variable cv;
    int fired = 0;
    Clock::time_point fired_at;
    manager.register_hotkey("ctrl+shift+a", [&] {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        fired_at = now;
        ++fired;
        cv.notify_all();
    });
    if (auto started = manager.start(); !started) {
        std::fprintf(stderr, "listener: %s\n", started.error().detail.c_str());
        return 1;
    }

    Display* d = XOpenDisplay(display.c_str());
    if (!d) return 1;
    const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    const KeyCode a = XKeysymToKeycode(d, XK_a);
    std::vector<double> latencies_us;
    for (int i = 0; i < PRESSES; ++i) {
        XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
        XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XSync(d, False);
        const auto sent = Clock::now();
        XTestFakeKeyEvent(d, a, True, CurrentTime);
        // A round trip, as xdotool makes: the server then flushes its output, RECORD data
        // included (a bare Xvfb with no client reading keys would otherwise hold it back).
        XSync(d, False);
        {
            std::unique_lock lock(mutex);
            if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return fired > i; })) {
                std::fprintf(stderr, "press %d was not reported\n", i);
                return 1;
            }
            latencies_us.push_back(std::chrono::duration<double, std::micro>(fired_at - sent).count());
        }
        XTestFakeKeyEvent(d, a, False, CurrentTime);
        XTestFakeKeyEvent(d, shift, False, CurrentTime);
        XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
        XSync(d, False);
    }
    XCloseDisplay(d);
    manager.stop();
    std::sort(latencies_us.begin(), latencies_us.end());
    std::printf("hotkey latency over %d presses: median %.0f us, worst %.0f us\n", PRESSES,
                latencies_us[latencies_us.size() / 2], latencies_us.back());
    return 0;
}
