#pragma once
// Notification routing (capsule first, the system's notification when the capsule cannot take
// it), the audio cue with its debounce, and the system backends.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "core/session/shell.hpp"

namespace orbelo {

inline constexpr double BEEP_DEBOUNCE_S = 0.3;
inline constexpr const char* TOAST_TAG_STATUS = "orbelo-status";
inline constexpr const char* TOAST_TAG_ERROR = "orbelo-error";
inline constexpr const char* TOAST_TAG_STOPPED = "orbelo-stopped";
inline constexpr const char* TOAST_TAG_WARNING = "orbelo-warning";

// The operating system's side: toasts, the cue, permission queries.
class SystemNotifier {
public:
    virtual ~SystemNotifier() = default;
    // Returns at once; the toast is shown on a background thread.
    virtual void notify(const std::string& title, const std::string& message, double timeout_s,
                        bool sound, const std::string& tag = TOAST_TAG_STATUS) = 0;
    // Returns at once; plays the chime count times, delay_s apart.
    virtual void beep(int count, double delay_s) = 0;
    virtual bool check_accessibility_permissions() { return true; }
    virtual bool check_screen_recording_permission() { return true; }
    virtual void warmup() {}
    virtual void cleanup() {}
};

// Which capsule call a notify(title, message) makes.
enum class NotifyRoute { done, error, warning, recording, processing };
NotifyRoute notify_route(const std::string& title, const std::string& message);

// Linux: `notify-send` (freedesktop notifications over the session bus) when present, else a
// console line; the chime through `paplay`, else `aplay`.
class LinuxNotifier final : public SystemNotifier {
public:
    // PATH text to search for the programs; empty: this process's PATH.
    explicit LinuxNotifier(std::optional<std::string> path = {});
    void notify(const std::string& title, const std::string& message, double timeout_s, bool sound,
                const std::string& tag) override;
    void beep(int count, double delay_s) override;
    // The toast on the calling thread (the background thread of notify); false when nothing
    // could show it.
    bool show_now(const std::string& title, const std::string& message);

private:
    std::optional<std::string> path_;
};

// ---- Windows toasts through one hidden PowerShell ------------------------------------------

// Title or message for the toast line: XML-escaped, non-ASCII as decimal references (characters
// XML forbids are left out), then escaped for a PowerShell double-quoted string.
std::string toast_escape(std::string_view text);
// The toast XML for one line (attribute quotes written `").
std::string toast_xml(const std::string& title, const std::string& message, bool silent);
// The one command line (ended by a line feed) that shows a toast.
std::string toast_command_line(const std::string& title, const std::string& message,
                               const std::string& tag, bool silent);
// The three preload lines written once to a new PowerShell.
std::string toast_preload();

struct ToastProcessOptions {
    std::vector<std::string> command = {"powershell", "-NoExit", "-NoProfile", "-NonInteractive",
                                        "-Command", "-"};
    std::optional<Environment> env;
    std::function<Status(pid_t)> register_pid;  // default: the children registry
    std::function<void(pid_t)> unregister_pid;
};

class WindowsToastNotifier final : public SystemNotifier {
public:
    explicit WindowsToastNotifier(ToastProcessOptions options = {});
    ~WindowsToastNotifier() override;
    void notify(const std::string& title, const std::string& message, double timeout_s, bool sound,
                const std::string& tag) override;
    // No PlaySound off Windows: nothing plays.
    void beep(int count, double delay_s) override;
    // Starts the process on a thread named ps-warmup.
    void warmup() override;
    // Ends the process (idempotent).
    void cleanup() override;
    // The toast on the calling thread; false when it was dropped.
    bool show_now(const std::string& title, const std::string& message, const std::string& tag,
                  bool silent);
    std::optional<pid_t> process_id();

private:
    struct Process;
    std::shared_ptr<Process> get_process();
    void forget(const std::shared_ptr<Process>& p);

    ToastProcessOptions options_;
    std::mutex create_mutex_;
    std::mutex write_mutex_;
    std::shared_ptr<Process> process_;
};

// ---- macOS: osascript and afplay ------------------------------------------------------------

// An AppleScript string literal: backslashes doubled, double quotes escaped.
std::string applescript_literal(const std::string& text);
// The `display notification` script of one toast.
std::string mac_notification_script(const std::string& title, const std::string& message,
                                     bool sound);

class MacNotifier final : public SystemNotifier {
public:
    // PATH text to search for osascript and afplay; empty: this process's PATH.
    explicit MacNotifier(std::optional<std::string> path = {});
    void notify(const std::string& title, const std::string& message, double timeout_s, bool sound,
                const std::string& tag) override;
    void beep(int count, double delay_s) override;
    // On the calling thread: true when osascript ran.
    bool show_now(const std::string& title, const std::string& message, bool sound);
    // On the calling thread; chime_folder empty: the temporary folder.
    void play_now(int count, double delay_s, const std::filesystem::path& chime_folder = {});

private:
    std::optional<std::string> path_;
};

// ---- routing -------------------------------------------------------------------------------

class NotificationRouter {
public:
    // clock: monotonic seconds (default the steady clock).
    NotificationRouter(std::function<Capsule&()> capsule, std::shared_ptr<SystemNotifier> system,
                       std::function<double()> clock = {});

    void notify(const std::string& title, const std::string& message, double timeout_s = 3,
                bool sound = false);
    void notify_recording_start();
    void notify_recording_stop();
    void notify_success(const std::string& message = "Terminé");
    void notify_error(const std::string& message);
    void notify_plan(int count, const std::vector<std::string>& tools);
    void notify_action_progress(int current, int total, const std::string& name,
                                const std::optional<std::string>& kind = {});
    void notify_tool_done(const std::string& message, const std::optional<std::string>& kind = {});
    void notify_stopped();
    void notify_warning(const std::string& message);
    void notify_first_escape();
    // Dropped when less than 0.3 s after the last accepted one.
    void beep(int count = 1, double delay_s = 0.1);

    SystemNotifier& system() { return *system_; }

private:
    bool try_capsule(const char* method, const std::function<bool(Capsule&)>& call);

    std::function<Capsule&()> capsule_;
    std::shared_ptr<SystemNotifier> system_;
    std::function<double()> clock_;
    std::mutex beep_mutex_;
    std::optional<double> last_beep_;
};

// The system backend of the running system.
std::shared_ptr<SystemNotifier> make_system_notifier();

}  // namespace orbelo
