/*
 * Gives the desktop tests their view from outside the program: direct Xlib calls, the child
 * process that shows the test window, and runs of xclip. The window child reads commands on its
 * standard input and mixes replies with input events on one output stream, so command() and
 * wait_event() share next_line() and events_. Whichever of them is reading, events are kept in
 * events_ for a later wait_event(), and replies are not. start() has to succeed before the other
 * methods are used, since they rely on child_ being set.
 */
#include "support/desktop.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/wait.hpp"

namespace orbelo::test {

// Opens a real connection rather than trusting the variable, because DISPLAY may name a server
// that is gone. Unset and empty both count as no display.
bool x_display_available() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    Display* display = XOpenDisplay(name);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

int release_held_keys() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    // The key map is 256 bits, one for each keycode, packed into 32 bytes.
    char keys[32] = {};
    XQueryKeymap(display, keys);
    int released = 0;
    // X keycodes start at 8, so the first byte is skipped. Keycode 38, for example, is byte 4 (38
    // / 8), bit 6 (38 % 8), mask 64.
    for (int code = 8; code < 256; ++code) {
        if (keys[code / 8] & (1 << (code % 8))) {
            XTestFakeKeyEvent(display, static_cast<unsigned>(code), False, CurrentTime);
            ++released;
        }
    }
    // Xlib buffers requests. The sync makes the server process the releases before the function
    // returns, so a test that starts next does not meet the old keys.
    XSync(display, False);
    XCloseDisplay(display);
    return released;
}

std::unique_ptr<TestWindow> TestWindow::start() {
    ProcessOptions options;
    options.argv = {ORBELO_TEST_WINDOW};
    options.stdin_mode = StdinMode::pipe;
    options.stderr_mode = OutputMode::discard;
    auto child = ChildProcess::spawn(std::move(options));
    if (!child) return nullptr;
    std::unique_ptr<TestWindow> window(new TestWindow());
    window->child_ = std::move(*child);
    // The ready event carries the centre of the editor in screen coordinates. If it does not come
    // in time, returning drops the window, and its destructor ends the child.
    auto ready = window->wait_event([](const Json& e) { return e.value("event", "") == "ready"; });
    if (!ready) return nullptr;
    window->center_x_ = ready->value("x", 0);
    window->center_y_ = ready->value("y", 0);
    // wait_event() stores what it reads, so the ready event and anything before it are dropped
    // here, and tests start with an empty log.
    window->events_.clear();
    return window;
}

TestWindow::~TestWindow() {
    if (!child_) return;
    // The command and the closed pipe both make the child leave its event loop. stop() is the
    // fallback for a child that has not exited within DESKTOP_WAIT.
    child_->write_stdin("quit\n");
    child_->close_stdin();
    if (!child_->wait(std::chrono::milliseconds(DESKTOP_WAIT))) child_->stop(PROCESS_KILL_GRACE);
}

std::optional<Json> TestWindow::next_line(std::chrono::milliseconds bound) {
    auto line = child_->read_line(bound);
    if (!line) return std::nullopt;
    auto parsed = parse_json(*line);
    // A line that is not JSON becomes an empty object, so that nullopt keeps meaning that no line
    // was read. Having no "reply" key, it is then stored like an event.
    if (!parsed) return Json::object();
    return *parsed;
}

Json TestWindow::command(const std::string& line) {
    // The reply repeats just the command word, so "set \"a b\"" waits for "set". Without a space,
    // find() gives npos and the whole line is the name.
    const std::string name = line.substr(0, line.find(' '));
    child_->write_stdin(line + "\n");
    const auto deadline = std::chrono::steady_clock::now() + DESKTOP_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        auto next = next_line(DESKTOP_WAIT);
        if (!next) break;
        if (next->contains("reply")) {
            if (next->value("reply", "") == name) return *next;
            // A reply to some other command, such as one that came after its caller had given up,
            // is dropped so that it cannot be taken for this answer.
            continue;
        }
        events_.push_back(std::move(*next));
    }
    // No answer gives an empty object, which text() turns into an empty string, the same as for an
    // empty editor.
    return Json::object();
}

std::string TestWindow::text() { return command("text").value("text", ""); }

// dump() quotes the text and escapes line breaks, which keeps the command on one line whatever the
// text holds.
void TestWindow::set_text(const std::string& text) { command("set " + Json(text).dump()); }

std::optional<Json> TestWindow::wait_event(const std::function<bool(const Json&)>& match,
                                           std::chrono::milliseconds bound) {
    // Stored events are searched first and stay stored, so a second call with the same match
    // returns the same event again. Call clear_events() before the action when a fresh event is
    // wanted.
    for (const auto& event : events_)
        if (match(event)) return event;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // The time left is worked out again for each line, so a stream of events that do not match
        // cannot stretch the wait beyond bound.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto next = next_line(left);
        if (!next) return std::nullopt;
        if (next->contains("reply")) continue;
        events_.push_back(*next);
        if (match(*next)) return *next;
    }
}

XclipResult xclip_read(const std::string& target) {
    ProcessOptions options;
    options.argv = {"xclip", "-selection", "clipboard", "-t", target, "-o"};
    auto result = run_process(std::move(options), {}, std::chrono::milliseconds(DESKTOP_WAIT));
    // A failed run and a non-zero exit, as when nobody offers the target, both give ok == false
    // with empty data.
    if (!result || result->exit_code != 0) return {};
    return {true, std::move(result->stdout_text)};
}

bool xclip_write(const std::string& data, const std::string& target, const std::string& selection) {
    const char* name = std::getenv("DISPLAY");
    Display* display = name ? XOpenDisplay(name) : nullptr;
    if (!display) return false;
    const Atom clipboard = XInternAtom(display, selection == "primary" ? "PRIMARY" : "CLIPBOARD", False);
    // The owner is noted before xclip starts. The wait below needs it to tell the new owner from
    // the old one, which may be an earlier xclip.
    const Window before = XGetSelectionOwner(display, clipboard);

    ProcessOptions options;
    options.argv = {"xclip", "-selection", selection, "-t", target, "-i"};
    // xclip stays behind to serve the selection: no pipe of ours may stay open in it.
    options.stdout_mode = OutputMode::discard;
    options.stderr_mode = OutputMode::discard;
    auto result = run_process(std::move(options), data, std::chrono::milliseconds(DESKTOP_WAIT));
    const bool ran = result && result->exit_code == 0;
    // Its background half takes the selection a little after the command returns.
    const bool ok = ran && wait_until(
                               [&] {
                                   const Window now = XGetSelectionOwner(display, clipboard);
                                   return now != None && now != before;
                               },
                               DESKTOP_WAIT);
    XCloseDisplay(display);
    return ok;
}

std::vector<std::string> xclip_targets() {
    std::vector<std::string> targets;
    // A failed read has empty data, so the list comes back empty rather than as an error.
    auto listed = xclip_read("TARGETS");
    std::istringstream lines(listed.data);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) targets.push_back(line);
    return targets;
}

}  // namespace orbelo::test
