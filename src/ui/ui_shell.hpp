#pragma once
// The desktop shell start-up installs: the capsule client, notification routing with the
// system fallback, the audio cue and the permission checks.
#include <memory>

#include "core/session/shell.hpp"
#include "ui/capsule_client.hpp"
#include "ui/notifications.hpp"

namespace orbelo {

class UiShell final : public DesktopShell {
public:
    UiShell(Capsule& capsule, std::shared_ptr<SystemNotifier> system);

    void notify(const std::string& title, const std::string& message, double timeout_s, bool sound) override;
    void notify_stopped() override;
    void beep(int count, double delay_s) override;
    Capsule& capsule() override { return capsule_; }
    bool check_accessibility_permissions() override;
    bool check_screen_recording_permission() override;
    bool request_screen_recording_permission() override;
    bool ensure_accessibility_permissions() override;
    std::string show_choice_popup(const std::string& question, const std::vector<ChoiceOption>& options,
                                  bool allow_custom) override;
    void warmup() override;
    void cleanup_notifier() override;

    NotificationRouter& router() { return router_; }

private:
    Capsule& capsule_;
    NotificationRouter router_;
};

// The process-wide capsule client (its child starts on the first message).
CapsuleClient& get_ui_capsule_client();
// Builds the shell on the process-wide capsule client and the system's notifier, installs it.
void install_ui_shell();

}  // namespace orbelo
