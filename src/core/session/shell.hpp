#pragma once
// What the core asks of the desktop shell: notifications, the audio cue, the capsule,
// permission checks and the choice dialog. Start-up installs the real shell; until then a
// console stand-in prints what would be shown and reports nothing as delivered.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbelo {

struct ChoiceOption {
    std::string id;
    std::string label;
};

// The main process's side of the capsule window.
class Capsule {
public:
    virtual ~Capsule() = default;
    virtual bool is_alive() = 0;
    virtual bool show_recording(const std::string& label = "") = 0;
    virtual bool show_processing(const std::string& label = "") = 0;
    virtual bool show_tool(const std::string& label, const std::optional<std::string>& kind = {}) = 0;
    virtual bool show_tool_done(const std::string& label, const std::optional<std::string>& kind = {}) = 0;
    virtual bool show_done(const std::string& label = "Collé") = 0;
    virtual bool show_error(const std::string& label = "Erreur") = 0;
    virtual bool show_stopped(const std::string& label = "Arrêté") = 0;
    virtual bool show_reconnecting(const std::vector<std::string>& sequence = {"Micro", "Reconnecte", "Recommencer"},
                                   double hold_s = 1.2) = 0;
    virtual bool show_response(const std::string& title, const std::string& raw_text) = 0;
    // Called from the audio thread: must only queue.
    virtual void push_rms(double rms) = 0;
    virtual void set_last_output(const std::string& text, const std::string& agent_name = "") = 0;
    virtual void set_last_exchange(const std::string& user_request, const std::string& agent_response,
                                   const std::string& agent_name = "") = 0;
    // The follow-up block put in front of a system prompt, or empty.
    virtual std::string consume_last_exchange_block(const std::string& output_mode, bool accepts_followup = false) = 0;
    virtual void shutdown(double timeout_s = 1.0) = 0;
};

class DesktopShell {
public:
    virtual ~DesktopShell() = default;
    // Never throws; the title's first characters choose the capsule's look.
    virtual void notify(const std::string& title, const std::string& message, double timeout_s, bool sound) = 0;
    virtual void notify_stopped() = 0;
    // Returns at once; plays the cue count times, delay_s apart.
    virtual void beep(int count, double delay_s) = 0;
    virtual Capsule& capsule() = 0;
    virtual bool check_accessibility_permissions() = 0;
    virtual bool check_screen_recording_permission() = 0;
    // The system's own screen-capture prompt; false when it could not be asked for.
    virtual bool request_screen_recording_permission() { return true; }
    // The accessibility check, and the system's alert telling how to grant it when false.
    virtual bool ensure_accessibility_permissions() { return check_accessibility_permissions(); }
    // The chosen id, "custom: <text>" or "cancel".
    virtual std::string show_choice_popup(const std::string& question, const std::vector<ChoiceOption>& options,
                                          bool allow_custom) = 0;
    // Prepares the audio cue and the system notifier ahead of first use (start-up).
    virtual void warmup() {}
    // Ends the system notifier's helper process, if any (exit clean-up); idempotent.
    virtual void cleanup_notifier() {}
};

// Replaces the shell (start-up, tests). Passing nullptr restores the console stand-in.
void install_shell(std::shared_ptr<DesktopShell> shell);
DesktopShell& shell();
std::shared_ptr<DesktopShell> console_shell();

void notify(const std::string& title, const std::string& message, double timeout_s = 3, bool sound = false);
void notify_stopped();
void beep(int count = 1, double delay_s = 0.1);
Capsule& get_capsule_client();
void warmup_shell();
void cleanup_powershell();
std::string show_choice_popup(const std::string& question, const std::vector<ChoiceOption>& options,
                              bool allow_custom = true);

}  // namespace orbelo
