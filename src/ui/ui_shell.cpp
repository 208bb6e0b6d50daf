/*
 * Connects the desktop shell interface to the capsule, the notification router and the system
 * notifier. Notifications go through the router, while permission checks, warm-up and clean-up
 * reach the system notifier that the router holds. Where a call is wrapped in a catch-all, a
 * failure is logged and replaced by a fixed answer, so it does not reach the caller.
 */
#include "ui/ui_shell.hpp"

#include "ui/choice_dialog.hpp"

#include "base/log.hpp"
#include "base/singleton.hpp"
#include "ui/chime.hpp"

namespace orbelo {

namespace {
auto logger() { return get_logger("notify"); }
}  // namespace

// The shell keeps only a reference, so the capsule must outlive it. The router asks for the
// capsule through a function that captures this shell, so the shell must not be moved or copied
// while the router is in use.
UiShell::UiShell(Capsule& capsule, std::shared_ptr<SystemNotifier> system)
    : capsule_(capsule), router_([this]() -> Capsule& { return capsule_; }, std::move(system)) {}

void UiShell::notify(const std::string& title, const std::string& message, double timeout_s, bool sound) {
    try {
        router_.notify(title, message, timeout_s, sound);
    } catch (...) {
        logger()->warn("Notification « {} » perdue: {}", title, current_exception_text());
    }
}

void UiShell::notify_stopped() {
    try {
        router_.notify_stopped();
    } catch (...) {
        logger()->warn("Notification d'arrêt perdue: {}", current_exception_text());
    }
}

void UiShell::beep(int count, double delay_s) { router_.beep(count, delay_s); }

bool UiShell::check_accessibility_permissions() {
    try {
        return router_.system().check_accessibility_permissions();
    } catch (...) {
        logger()->warn("Permission d'accessibilité non vérifiable, tenue pour accordée: {}", current_exception_text());
        // A check that throws counts as granted, so a failing check does not by itself block the
        // feature behind it.
        return true;
    }
}

bool UiShell::check_screen_recording_permission() {
    try {
        return router_.system().check_screen_recording_permission();
    } catch (...) {
        logger()->warn("Permission d'enregistrement de l'écran non vérifiable, tenue pour accordée: {}",
                       current_exception_text());
        return true;
    }
}

bool UiShell::request_screen_recording_permission() {
    try {
        return router_.system().request_screen_recording_permission();
    } catch (...) {
        logger()->warn("Demande de permission d'enregistrement de l'écran impossible: {}", current_exception_text());
        // Unlike the checks, a request that throws reports false: nothing shows that the
        // permission was obtained.
        return false;
    }
}

bool UiShell::ensure_accessibility_permissions() {
    try {
        return router_.system().ensure_accessibility_permissions();
    } catch (...) {
        logger()->warn("Permission d'accessibilité non vérifiable, tenue pour accordée: {}", current_exception_text());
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
        // Both steps share one try block, so if the chime throws, the notifier is not warmed up.
        warmup_chime();
        router_.system().warmup();
    } catch (...) {
        logger()->warn("Préchauffage des notifications impossible: {}", current_exception_text());
    }
}

void UiShell::cleanup_notifier() {
    try {
        router_.system().cleanup();
    } catch (...) {
        logger()->warn("Nettoyage du notificateur impossible: {}", current_exception_text());
    }
}

CapsuleClient& get_ui_capsule_client() { return instance<CapsuleClient>(); }

void install_ui_shell() { install_shell(std::make_shared<UiShell>(get_ui_capsule_client(), make_system_notifier())); }

}  // namespace orbelo
