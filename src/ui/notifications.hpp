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
    virtual void notify(const std::string& title, const std::string& message, double timeout_s, bool sound,
                        const std::string& tag = TOAST_TAG_STATUS) = 0;
    // Returns at once; plays the chime count times, delay_s apart.
    virtual void beep(int count, double delay_s) = 0;
    virtual bool check_accessibility_permissions() { return true; }
    virtual bool check_screen_recording_permission() { return true; }
    // Asks the system to let this program capture the screen (a prompt of its own); false
    // when the request could not be made.
    virtual bool request_screen_recording_permission() { return true; }
    // Tells the user how to grant the accessibility permission; returns once it is closed.
    virtual void show_accessibility_alert() {}
    // The check, and the alert when it is false.
    bool ensure_accessibility_permissions();
    virtual void warmup() {}
    virtual void cleanup() {}
};

// Which capsule call a notify(title, message) makes.
enum class NotifyRoute { done, error, warning, recording, processing };
NotifyRoute notify_route(const std::string& title, const std::string& message);

// Linux: `notify-send` (freedesktop notifications over the session bus) when present, else a
// console line; the chime through `paplay`, else `aplay`. Accessibility is the X display's
// RECORD and XTEST extensions; its alert is a warning in the log.
class LinuxNotifier final : public SystemNotifier {
public:
    // PATH text to search for the programs; empty: this process's PATH.
    explicit LinuxNotifier(std::optional<std::string> path = {});
    void notify(const std::string& title, const std::string& message, double timeout_s, bool sound,
                const std::string& tag) override;
    void beep(int count, double delay_s) override;
    bool check_accessibility_permissions() override;
    void show_accessibility_alert() override;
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
std::string toast_command_line(const std::string& title, const std::string& message, const std::string& tag,
                               bool silent);
// The three preload lines written once to a new PowerShell.
std::string toast_preload();

// The PowerShell line of the accessibility message box (user32 MessageBoxW, no owner
// window, OK button and warning icon: flags 48).
std::string windows_accessibility_alert_script();
// A PowerShell double-quoted string of the text (line breaks as `n).
std::string powershell_string(std::string_view text);

struct ToastProcessOptions {
    std::vector<std::string> command = {"powershell", "-NoExit", "-NoProfile", "-NonInteractive", "-Command", "-"};
    // The alert: this command with the script as its last argument.
    std::vector<std::string> alert_command = {"powershell", "-NoProfile", "-NonInteractive", "-Command"};
    // Starts and stops a keyboard listener of the hotkeys' kind; default: the platform hook.
    std::function<bool()> keyboard_listener_probe;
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
    // True when a keyboard listener starts and stops; false on any failure.
    bool check_accessibility_permissions() override;
    // The message box; blocks until it is closed.
    void show_accessibility_alert() override;
    // Starts the process on a thread named ps-warmup.
    void warmup() override;
    // Ends the process (idempotent).
    void cleanup() override;
    // The toast on the calling thread; false when it was dropped.
    bool show_now(const std::string& title, const std::string& message, const std::string& tag, bool silent);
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
std::string mac_notification_script(const std::string& title, const std::string& message, bool sound);
// The accessibility dialog, and the fallback that reveals the settings pane.
std::string mac_accessibility_alert_script();
std::string mac_reveal_accessibility_pane_script();
inline constexpr const char* MAC_ACCESSIBILITY_SETTINGS_URL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// The native queries of the macOS permission checks (ApplicationServices, Core Graphics).
// Each answers or fails with a text; this build has none of them, and a missing or failing
// query never blocks a feature.
struct MacPermissionQueries {
    std::function<Result<bool>()> accessibility_trusted;     // AXIsProcessTrusted
    std::function<Result<bool>()> screen_capture_preflight;  // CGPreflightScreenCaptureAccess
    std::function<Status()> screen_capture_request;          // CGRequestScreenCaptureAccess
};

class MacNotifier final : public SystemNotifier {
public:
    // PATH text to search for osascript, afplay and open; empty: this process's PATH.
    explicit MacNotifier(std::optional<std::string> path = {}, MacPermissionQueries queries = {});
    bool check_accessibility_permissions() override;
    bool check_screen_recording_permission() override;
    bool request_screen_recording_permission() override;
    // The dialog (60 s at most); "Ouvrir Réglages" opens the Accessibility pane.
    void show_accessibility_alert() override;
    void notify(const std::string& title, const std::string& message, double timeout_s, bool sound,
                const std::string& tag) override;
    void beep(int count, double delay_s) override;
    // On the calling thread: true when osascript ran.
    bool show_now(const std::string& title, const std::string& message, bool sound);
    // On the calling thread; chime_folder empty: the temporary folder.
    void play_now(int count, double delay_s, const std::filesystem::path& chime_folder = {});

private:
    std::optional<Environment> command_env() const;
    std::optional<std::string> path_;
    MacPermissionQueries queries_;
};

// ---- routing -------------------------------------------------------------------------------

class NotificationRouter {
public:
    // clock: monotonic seconds (default the steady clock).
    NotificationRouter(std::function<Capsule&()> capsule, std::shared_ptr<SystemNotifier> system,
                       std::function<double()> clock = {});

    void notify(const std::string& title, const std::string& message, double timeout_s = 3, bool sound = false);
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
