#include "ui/ui_shell.hpp"

#include "ui/choice_dialog.hpp"

#include "base/singleton.hpp"
#include "ui/chime.hpp"

namespace orbelo {

UiShell::UiShell(Capsule& capsule, std::shared_ptr<SystemNotifier> system)
    : capsule_(capsule), router_([this]() -> Capsule& { return capsule_; }, std::move(system)) {}

void UiShell::notify(const std::string& title, const std::string& message, double timeout_s, bool sound) {
    try {
        router_.notify(title, message, timeout_s, sound);
    } catch (...) {
    }
}

void UiShell::notify_stopped() {
    try {
        router_.notify_stopped();
    } catch (...) {
    }
}

void UiShell::beep(int count, double delay_s) { router_.beep(count, delay_s); }

bool UiShell::check_accessibility_permissions() {
    try {
        return router_.system().check_accessibility_permissions();
    } catch (...) {
        return true;
    }
}

bool UiShell::check_screen_recording_permission() {
    try {
        return router_.system().check_screen_recording_permission();
    } catch (...) {
        return true;
    }
}

bool UiShell::request_screen_recording_permission() {
    try {
        return router_.system().request_screen_recording_permission();
    } catch (...) {
        return false;
    }
}

bool UiShell::ensure_accessibility_permissions() {
    try {
        return router_.system().ensure_accessibility_permissions();
    } catch (...) {
        return true;
    }
}

// The choice dialog is its own window; until it is installed the console answers.
std::string UiShell::show_choice_popup(const std::string& question, const std::vector<ChoiceOption>& options,
                                       bool allow_custom) {
    return show_choice_popup_native(question, options, allow_custom);
}

void UiShell::warmup() {
    try {
        warmup_chime();
        router_.system().warmup();
    } catch (...) {
    }
}

void UiShell::cleanup_notifier() {
    try {
        router_.system().cleanup();
    } catch (...) {
    }
}

CapsuleClient& get_ui_capsule_client() { return instance<CapsuleClient>(); }

void install_ui_shell() { install_shell(std::make_shared<UiShell>(get_ui_capsule_client(), make_system_notifier())); }

}  // namespace orbelo
