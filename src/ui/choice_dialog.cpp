/*
 * Puts a question with several choices to the user and returns the answer as a string, with
 * "cancel" standing for no answer. The platform is chosen at compile time: macOS shows AppleScript
 * dialogs through osascript, and other systems start a child process that receives the request as
 * one JSON line on stdin and replies with one line on stdout. Both ways block the calling thread
 * until an answer, a dismissal or the time-out.
 */
#include "ui/choice_dialog.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "ui/notifications.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("choice"); }

// Longest wait of a single read, and so roughly how late a cancellation or the deadline is
// noticed.
constexpr std::chrono::milliseconds POLL{100};

std::string lower_ascii(std::string s) {
    // The cast matters: std::tolower is undefined for negative values, which UTF-8 bytes become
    // where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Runs osascript with a script; nothing on a non-zero exit or a time-out, the error on failure.
struct ScriptRun {
    // Absent and empty differ: an empty string means the script succeeded but returned no text.
    std::optional<std::string> output;
    std::string error;
};
ScriptRun run_osascript(const std::string& script, const ChoiceDialogOptions& opts) {
    ProcessOptions p;
    p.argv = {opts.osascript, "-e", script};
    auto r = run_process(p, {}, opts.timeout);
    if (!r) return {std::nullopt, r.error().message};
    // osascript also exits non-zero when the user presses Cancel, so this case carries no error
    // text.
    if (r->timed_out || r->exit_code != 0) return {std::nullopt, {}};
    // osascript ends its output with a line feed, which would defeat the comparisons with button
    // names.
    return {trim(r->stdout_text), {}};
}

// A quoted AppleScript string whose line feeds are written as \n.
std::string literal(const std::string& text) {
    std::string out;
    // Replacing after quoting keeps the added backslash from being escaped a second time.
    for (char c : applescript_literal(text)) {
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string option_text(const ChoiceOption& option) {
    if (!option.label.empty()) return option.label;
    if (!option.id.empty()) return option.id;
    return "Option";
}

ChoiceGeometry choice_geometry(int screen_width, int screen_height, std::size_t options, bool allow_custom) {
    const int width = 400;
    // Three options with a custom answer give 250 + 120 + 60 = 430; on a 1440 x 900 screen the
    // window then sits at x 520, y 235.
    const int height = 250 + 40 * static_cast<int>(options) + (allow_custom ? 60 : 0);
    return {screen_width / 2 - 200, screen_height / 2 - height / 2, width, height};
}

std::string show_choice_popup_mac(const std::string& question, const std::vector<ChoiceOption>& options,
                                  bool allow_custom, const ChoiceDialogOptions& opts) {
    std::vector<std::string> buttons;
    // AppleScript's display dialog accepts at most three buttons, so options past the third are
    // not shown.
    for (std::size_t i = 0; i < options.size() && i < 3; ++i) buttons.push_back(option_text(options[i]));
    // The free-text button takes a slot only if one is left and no option already bears that name.
    if (allow_custom && buttons.size() < 3 && std::find(buttons.begin(), buttons.end(), "Autre") == buttons.end())
        buttons.push_back("Autre");
    std::string list;
    // Listed in reverse: options A and B plus the free-text button become "Autre", "B", "A". The
    // script's "default button 1" counts in this reversed list.
    for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
        if (!list.empty()) list += ", ";
        list += literal(*it);
    }
    const std::string script = "tell application \"System Events\" to display dialog " + literal(question) +
                               " buttons {" + list +
                               "} default button 1 with title \"Orbelo\"\n"
                               "return button returned of result";
    ScriptRun run = run_osascript(script, opts);
    if (!run.output) {
        if (!run.error.empty()) std::printf("[ChoicePopup] Erreur AppleScript: %s\n", run.error.c_str());
        return "cancel";
    }
    const std::string pressed = *run.output;
    if (pressed == "Autre") {
        const std::string ask =
            "tell application \"System Events\" to display dialog \"Votre réponse:\" default "
            "answer \"\" with title \"Orbelo\"\nreturn text returned of result";
        ScriptRun typed = run_osascript(ask, opts);
        if (!typed.output) {
            if (!typed.error.empty()) std::printf("[ChoicePopup] Erreur input text: %s\n", typed.error.c_str());
            return "cancel";
        }
        // Confirming an empty field counts as cancelling; otherwise the prefix tells typed text
        // from an option id.
        return typed.output->empty() ? "cancel" : "custom: " + *typed.output;
    }
    // Turns the button text back into an id; when two options share a label, the first one wins.
    for (const auto& option : options)
        if (option.label == pressed) return option.id;
    return lower_ascii(pressed);
}

Result<std::string> show_choice_popup_window(const std::string& question, const std::vector<ChoiceOption>& options,
                                             bool allow_custom, const ChoiceDialogOptions& opts) {
    Json request{{"question", question}, {"allow_custom", allow_custom}, {"options", Json::array()}};
    for (const auto& o : options) request["options"].push_back({{"id", o.id}, {"label", o.label}});
    ProcessOptions p;
    // Without a configured executable the program starts itself again, and the flag selects the
    // dialog role.
    p.argv = {opts.executable.empty() ? executable_path().string() : opts.executable, CHOICE_DIALOG_FLAG};
    p.stdin_mode = StdinMode::pipe;
    p.stderr_mode = OutputMode::discard;
    auto child = ChildProcess::spawn(p);
    if (!child) return tl::unexpected(child.error());
    (*child)->write_stdin(request.dump() + "\n");
    (*child)->close_stdin();
    // The steady clock keeps the limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    std::optional<std::string> line;
    while (true) {
        if (opts.should_cancel && opts.should_cancel()) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        line = (*child)->read_line(POLL);
        if (line) break;
        if (!(*child)->running()) {
            // The child may have answered and exited between the read and the running check, so
            // one last read picks up that line.
            line = (*child)->read_line(POLL);
            break;
        }
    }
    if (!line) {
        // Collects the exit status without waiting, and before stop(), which could otherwise end
        // the child and hide its own exit code.
        auto done = (*child)->wait(std::chrono::milliseconds(0));
        (*child)->stop(PROCESS_KILL_GRACE);
        // Only this exit code becomes an error; a cancellation, a time-out or any other silent
        // exit returns "cancel".
        if (done && done->exit_code == CHOICE_DIALOG_EXIT_NO_DISPLAY)
            return fail(ErrorKind::unavailable, "Aucun écran pour afficher la question");
        return std::string("cancel");
    }
    (*child)->stop(PROCESS_KILL_GRACE);
    std::string answer = trim(*line);
    return answer.empty() ? std::string("cancel") : answer;
}

std::string show_choice_popup_native(const std::string& question, const std::vector<ChoiceOption>& options,
                                     bool allow_custom, const ChoiceDialogOptions& opts) {
#ifdef __APPLE__
    return show_choice_popup_mac(question, options, allow_custom, opts);
#else
    auto answer = show_choice_popup_window(question, options, allow_custom, opts);
    // The error ends here as a log entry and a printed line, so callers get a plain string on
    // every platform.
    if (!answer) {
        logger()->warn("[ChoicePopup] {}", answer.error().message);
        std::printf("[ChoicePopup] Fenêtre de question indisponible\n");
        return "cancel";
    }
    return *answer;
#endif
}

}  // namespace orbelo
