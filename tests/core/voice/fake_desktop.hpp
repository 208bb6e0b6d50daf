/*
 * Replaces the clipboard, the input injector and the desktop shell with objects that live in
 * memory and touch no real desktop. A test sets the public switches first, lets the code under
 * test call the interfaces, then reads back what was stored or recorded. FakeClipboard and
 * FakeInput guard their records with a mutex and hand out copies. FakeCapsule and FakeShell have
 * no lock, so a test must make sure that calls to them have finished before it reads their
 * members.
 */
#pragma once
// Recording fakes of the clipboard, the input injector and the desktop shell.
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/session/shell.hpp"
#include "platform/clipboard.hpp"
#include "platform/input.hpp"

namespace orbelo::test {

// Keeps two independent stores, the clipboard contents and the primary selection. Writing or
// clearing one leaves the other as it was.
class FakeClipboard final : public platform::Clipboard {
public:
    // Affects write_text and write_primary only. Clearing, restoring and the test's own setters
    // still work, so a test can prepare contents while writes fail.
    bool fail_writes = false;

    void set_contents(platform::ClipboardContents contents) {
        std::lock_guard lock(mutex_);
        contents_ = std::move(contents);
    }
    platform::ClipboardContents contents() {
        std::lock_guard lock(mutex_);
        return contents_;
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        // The pointer leads into contents_, so the lock must be held until the text has been
        // copied out.
        const auto* item = contents_.find("text/plain;charset=utf-8");
        return item ? item->data : std::string();
    }
    void set_text(const std::string& text) {
        std::lock_guard lock(mutex_);
        // Replaces the whole list, so items of other formats are lost, as with a real copy of
        // plain text.
        contents_.items = {{"text/plain;charset=utf-8", text, "", 8}};
    }

    // Unlike text(), tells a missing text item (no value) from one that holds an empty string.
    Result<std::optional<std::string>> read_text() override {
        std::lock_guard lock(mutex_);
        const auto* item = contents_.find("text/plain;charset=utf-8");
        return item ? std::optional<std::string>(item->data) : std::nullopt;
    }
    Status write_text(const std::string& text) override {
        if (fail_writes) return fail(ErrorKind::io, "écriture refusée");
        // set_text takes the mutex itself. Locking here as well would deadlock, as std::mutex is
        // not recursive.
        set_text(text);
        return {};
    }
    Status clear() override {
        set_contents({});
        return {};
    }
    Status write_primary(const std::string& text) override {
        if (fail_writes) return fail(ErrorKind::io, "écriture refusée");
        std::lock_guard lock(mutex_);
        primary_ = text;
        // Marks the selection as the program's own, which read_primary then hides.
        primary_ours_ = true;
        return {};
    }
    // What the user selects in another window.
    void select(const std::string& text) {
        std::lock_guard lock(mutex_);
        primary_ = text;
        primary_ours_ = false;
    }
    std::string primary() {
        std::lock_guard lock(mutex_);
        return primary_;
    }
    // Returns only text selected elsewhere. After write_primary("a"), primary() gives "a" but this
    // gives no value; after select("b") it gives "b".
    Result<std::optional<std::string>> read_primary() override {
        std::lock_guard lock(mutex_);
        if (primary_ours_ || primary_.empty()) return std::optional<std::string>();
        return std::optional<std::string>(primary_);
    }
    // A copy, so later writes do not change a snapshot already taken.
    Result<platform::ClipboardContents> snapshot() override { return contents(); }
    Status restore(const platform::ClipboardContents& contents) override {
        set_contents(contents);
        return {};
    }

private:
    std::mutex mutex_;
    platform::ClipboardContents contents_;
    std::string primary_;
    bool primary_ours_ = false;
};

// Records "down:ctrl", "up:v", "move:3,-2", "press:left", "release:left", "scroll:-2",
// "release_modifiers". on_event runs after each one is recorded.
class FakeInput final : public platform::InputInjector {
public:
    // Runs on the thread that made the call, before that call returns, so a test can react in the
    // middle of a key sequence.
    std::function<void(const std::string&)> on_event;
    // A refused key_down is not recorded and does not reach on_event. key_up of the same key still
    // succeeds.
    std::string fail_key;  // key_down of this key fails

    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    Status key_down(const std::string& key) override {
        if (key == fail_key) return fail(ErrorKind::invalid_input, "Touche inconnue: '" + key + "'");
        return record("down:" + key);
    }
    Status key_up(const std::string& key) override { return record("up:" + key); }
    Status release_modifiers() override { return record("release_modifiers"); }
    Status move_relative(int dx, int dy) override {
        return record("move:" + std::to_string(dx) + "," + std::to_string(dy));
    }
    // Gives "press:left" for the left button going down and "release:left" for it coming up. A
    // button that is neither left nor right is recorded as middle.
    Status button(platform::MouseButton which, bool down) override {
        const char* name = which == platform::MouseButton::left    ? "left"
                           : which == platform::MouseButton::right ? "right"
                                                                   : "middle";
        return record(std::string(down ? "press:" : "release:") + name);
    }
    Status scroll(int clicks) override { return record("scroll:" + std::to_string(clicks)); }
    Result<platform::ScreenSize> screen_size() override { return platform::ScreenSize{800, 600}; }

private:
    // The inner block frees the mutex before on_event runs, so the callback may call events() or
    // clear() without deadlock.
    Status record(const std::string& event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        if (on_event) on_event(event);
        return {};
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
};

class FakeCapsule final : public Capsule {
public:
    // The result of is_alive and of the show calls. Setting it to false imitates a capsule that
    // does not display anything.
    bool deliver = true;
    bool throws = false;
    std::vector<std::pair<std::string, std::string>> responses;

    bool is_alive() override { return deliver; }
    bool show_recording(const std::string&) override { return deliver; }
    bool show_processing(const std::string&) override { return deliver; }
    bool show_tool(const std::string&, const std::optional<std::string>&) override { return deliver; }
    bool show_tool_done(const std::string&, const std::optional<std::string>&) override { return deliver; }
    bool show_done(const std::string&) override { return deliver; }
    bool show_error(const std::string&) override { return deliver; }
    bool show_stopped(const std::string&) override { return deliver; }
    bool show_reconnecting(const std::vector<std::string>&, double) override { return deliver; }
    // With throws set, the exception leaves before anything is stored. With deliver false the
    // response is still stored, so a test can see that it was attempted.
    bool show_response(const std::string& title, const std::string& raw_text) override {
        if (throws) throw std::runtime_error("capsule pipe closed");
        responses.emplace_back(title, raw_text);
        return deliver;
    }
    void push_rms(double) override {}
    void set_last_output(const std::string& text, const std::string& agent) override { last_output = {text, agent}; }
    void set_last_exchange(const std::string& request, const std::string& answer, const std::string& agent) override {
        last_exchange = {request, answer, agent};
    }
    std::string consume_last_exchange_block(const std::string&, bool) override {
        // Returns the prepared block and empties it in one step, so a second call gets an empty
        // string. Both arguments are ignored.
        return std::exchange(followup_block, std::string());
    }
    void shutdown(double) override {}

    // Has no value until set_last_output is called, then holds the latest call only.
    std::optional<std::pair<std::string, std::string>> last_output;  // text, agent
    std::vector<std::string> last_exchange;                          // request, answer, agent
    std::string followup_block;                                      // handed out once
};

class FakeShell final : public DesktopShell {
public:
    // Public so that tests can set its switches and read its records. capsule() returns a
    // reference to it, which is valid only while the shell lives.
    FakeCapsule capsule_;
    std::vector<std::pair<std::string, std::string>> notifications;

    void notify(const std::string& title, const std::string& message, double, bool) override {
        notifications.emplace_back(title, message);
    }
    void notify_stopped() override {}
    void beep(int, double) override {}
    Capsule& capsule() override { return capsule_; }
    bool check_accessibility_permissions() override { return true; }
    bool check_screen_recording_permission() override { return true; }
    // Answers at once with "cancel", whatever the options are, so no test blocks on a popup.
    std::string show_choice_popup(const std::string&, const std::vector<ChoiceOption>&, bool) override {
        return "cancel";
    }
};

}  // namespace orbelo::test
