#pragma once
// Desktop test helpers: whether an X display answers, the Qt test window (a child process that
// logs its input events), and xclip as an independent clipboard client.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"

namespace orbelo::test {

// Bound for any wait on the test window or on X.
inline constexpr std::chrono::seconds DESKTOP_WAIT{15};

// True when DISPLAY names an X server that accepts a connection.
bool x_display_available();

// Releases every key the X server holds down: a client that pressed a key through XTEST and
// ended before releasing it leaves the server repeating it into whichever window has the focus.
// Returns how many keys were released.
int release_held_keys();

class TestWindow {
public:
    // Starts the window and waits until its editor has the focus; nullptr on failure.
    static std::unique_ptr<TestWindow> start();
    ~TestWindow();

    // Sends one command line and returns its reply (events read meanwhile are kept).
    Json command(const std::string& line);
    std::string text();
    void set_text(const std::string& text);
    // The first event, seen or to come, for which match is true.
    std::optional<Json> wait_event(const std::function<bool(const Json&)>& match,
                                   std::chrono::milliseconds bound = DESKTOP_WAIT);
    // Forgets the events seen so far.
    void clear_events() { events_.clear(); }
    int center_x() const { return center_x_; }
    int center_y() const { return center_y_; }

private:
    TestWindow() = default;
    std::optional<Json> next_line(std::chrono::milliseconds bound);

    std::unique_ptr<ChildProcess> child_;
    std::vector<Json> events_;
    int center_x_ = 0, center_y_ = 0;
};

// xclip on the CLIPBOARD selection (and, for a write, the primary one).
struct XclipResult {
    bool ok = false;
    std::string data;
};
XclipResult xclip_read(const std::string& target = "UTF8_STRING");
// Makes xclip the owner with these bytes under one target; it serves until it loses ownership.
// `selection` "primary": the primary selection, as a user's selection in another window.
bool xclip_write(const std::string& data, const std::string& target = "UTF8_STRING",
                 const std::string& selection = "clipboard");
std::vector<std::string> xclip_targets();

}  // namespace orbelo::test
