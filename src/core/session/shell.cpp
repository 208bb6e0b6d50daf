#include "core/session/shell.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/installed_interfaces.hpp"
#include "base/log.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("shell"); }

void print_line(const std::string& text) {
    std::fprintf(stdout, "%s\n", text.c_str());
    // Flushed line by line, since stdout is fully buffered when it goes to a pipe or a file.
    std::fflush(stdout);
}

class ConsoleCapsule final : public Capsule {
public:
    bool is_alive() override { return false; }
    bool show_recording(const std::string& label) override { return say("recording", label); }
    bool show_processing(const std::string& label) override { return say("processing", label); }
    bool show_tool(const std::string& label, const std::optional<std::string>&) override { return say("tool", label); }
    bool show_tool_done(const std::string& label, const std::optional<std::string>&) override {
        return say("tool_done", label);
    }
    bool show_done(const std::string& label) override { return say("done", label); }
    bool show_error(const std::string& label) override { return say("error", label); }
    bool show_stopped(const std::string& label) override { return say("stopped", label); }
    // The sequence is dropped: only the state's name is printed.
    bool show_reconnecting(const std::vector<std::string>&, double) override { return say("reconnecting", ""); }
    bool show_response(const std::string& title, const std::string& raw_text) override {
        return say("response", title + ": " + raw_text);
    }
    void push_rms(double) override {}
    void set_last_output(const std::string&, const std::string&) override {}
    void set_last_exchange(const std::string&, const std::string&, const std::string&) override {}
    // An empty block means that nothing is put in front of the system prompt.
    std::string consume_last_exchange_block(const std::string&, bool) override { return {}; }
    void shutdown(double) override {}

private:
    // Not delivered: there is no capsule window.
    static bool say(const char* state, const std::string& label) {
        // An empty label leaves no trailing space: ("tool", "X") prints "[Capsule] tool X" and
        // ("done", "") prints "[Capsule] done".
        print_line(std::string("[Capsule] ") + state + (label.empty() ? "" : " " + label));
        return false;
    }
};

class ConsoleShell final : public DesktopShell {
public:
    void notify(const std::string& title, const std::string& message, double, bool) override {
        print_line("🔔 " + title + (message.empty() ? "" : " — " + message));
    }
    void notify_stopped() override { print_line("🔔 Arrêté"); }
    void beep(int, double) override {}
    Capsule& capsule() override { return capsule_; }
    // Both permission checks answer true without asking the system.
    bool check_accessibility_permissions() override { return true; }
    bool check_screen_recording_permission() override { return true; }
    std::string show_choice_popup(const std::string& question, const std::vector<ChoiceOption>&, bool) override {
        print_line("❓ " + question + " (aucune fenêtre de choix: annulé)");
        // "cancel" is one of the answers callers already handle, so no option is picked on the
        // user's behalf.
        return "cancel";
    }

private:
    ConsoleCapsule capsule_;
};

std::mutex g_mutex;
// Call it only with g_mutex held: it returns a reference to the shared pointer itself. Being a
// local static, it also gets the console shell on first use, whatever the initialization order of
// other files.
std::shared_ptr<DesktopShell>& slot() {
    static std::shared_ptr<DesktopShell> current = console_shell();
    return current;
}

// Returns a copy, which keeps the shell alive for the length of the caller's call even if another
// one is installed meanwhile.
std::shared_ptr<DesktopShell> current_shell() {
    std::lock_guard lock(g_mutex);
    return slot();
}

}  // namespace

std::shared_ptr<DesktopShell> console_shell() {
    static auto shell = std::make_shared<ConsoleShell>();
    return shell;
}

void install_shell(std::shared_ptr<DesktopShell> s) {
    std::lock_guard lock(g_mutex);
    // Has to come before the move below, which leaves s empty.
    note_interface_installed("desktop_shell", s != nullptr);
    // Keep the old shell alive: a caller may still hold a reference from shell().
    static std::vector<std::shared_ptr<DesktopShell>> retired;
    // The list only grows, by one entry per installation, and that is what keeps references from
    // shell() and get_capsule_client() valid.
    retired.push_back(slot());
    slot() = s ? std::move(s) : console_shell();
}

DesktopShell& shell() {
    // Installed shells live until exit (start-up installs one, tests restore the console).
    return *current_shell();
}

void notify(const std::string& title, const std::string& message, double timeout_s, bool sound) {
    try {
        current_shell()->notify(title, message, timeout_s, sound);
    } catch (...) {
        logger()->warn("Notification « {} » perdue: {}", title, current_exception_text());
    }
}

void notify_stopped() {
    try {
        current_shell()->notify_stopped();
    } catch (...) {
        logger()->warn("Notification d'arrêt perdue: {}", current_exception_text());
    }
}

void beep(int count, double delay_s) {
    try {
        current_shell()->beep(count, delay_s);
    } catch (...) {
        logger()->warn("Bip ({} fois) perdu: {}", count, current_exception_text());
    }
}

// The capsule belongs to its shell, so the reference stays valid as long as that shell is kept.
Capsule& get_capsule_client() { return current_shell()->capsule(); }

void warmup_shell() {
    try {
        current_shell()->warmup();
    } catch (...) {
        logger()->warn("Préchauffage de l'interface impossible: {}", current_exception_text());
    }
}

// Runs the shell's cleanup_notifier(), which does nothing in a shell that does not override it.
void cleanup_powershell() {
    try {
        current_shell()->cleanup_notifier();
    } catch (...) {
        logger()->warn("Nettoyage du notificateur impossible: {}", current_exception_text());
    }
}

std::string show_choice_popup(const std::string& question, const std::vector<ChoiceOption>& options,
                              bool allow_custom) {
    try {
        return current_shell()->show_choice_popup(question, options, allow_custom);
    } catch (...) {
        logger()->warn("Fenêtre de choix impossible, réponse annulée: {}", current_exception_text());
        // A dialog that fails looks to the caller like one the user cancelled.
        return "cancel";
    }
}

}  // namespace orbelo
