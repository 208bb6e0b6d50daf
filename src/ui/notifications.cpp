/*
 * Tells the user what the program is doing, through a capsule or the desktop's own notifications.
 * A router tries the capsule and, when that refuses or throws, usually falls back to the system
 * notifier it holds. The Linux, Windows and macOS notifiers run external programs from detached
 * threads, so a caller does not wait for a toast. The Windows one keeps a PowerShell process open
 * and writes one command line to it per toast; one mutex guards which process is current, another
 * the writes to it.
 */
#include "ui/notifications.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "core/session/children.hpp"
#include "platform/keyboard_hook.hpp"
#include "platform/permissions.hpp"
#include "platform/system.hpp"
#include "ui/chime.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("notify"); }

// A monotonic clock, so changing the system time cannot stretch or shorten the beep debounce.
double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The same text with a single ellipsis character and with three dots. Both must be known to
// notify_route, which compares whole messages.
const std::string RECORDING_ELLIPSIS = "Enregistrement…";
const std::string RECORDING_DOTS = "Enregistrement...";
constexpr std::chrono::seconds TOAST_COMMAND_TIMEOUT{5};

// Code points of valid UTF-8 (invalid bytes already replaced).
std::vector<char32_t> code_points(std::string_view text) {
    // Cleaning comes first because the decoding below trusts the lead byte for the length of a
    // sequence.
    const std::string s = sanitize_utf8(text);
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length and the top bits, and each following byte adds six. For
        // "é", bytes C3 A9: C3 is below E0, so the length is 2 and the start value 3; then 3 * 64
        // + 0x29 = 233.
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// XML 1.0 allows no control character but tab, line feed and carriage return, and neither
// U+FFFE nor U+FFFF, even as a reference.
bool xml_allowed(char32_t cp) {
    if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
    return cp != 0xFFFE && cp != 0xFFFF;
}

Status default_register(pid_t pid) { return register_child_pid(pid); }
void default_unregister(pid_t pid) { unregister_child_pid(pid); }

// The last resort on Linux when notify-send is absent or fails. An empty message drops the dash as
// well.
void print_console_toast(const std::string& title, const std::string& message) {
    std::string line = "🔔 " + title + (message.empty() ? "" : " — " + message) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

// False even if the user grants the permission while the alert is open: the check is not repeated
// here.
bool SystemNotifier::ensure_accessibility_permissions() {
    if (check_accessibility_permissions()) return true;
    show_accessibility_alert();
    return false;
}

// ---- routing -------------------------------------------------------------------------------

NotifyRoute notify_route(const std::string& title, const std::string& message) {
    // The title's marker is tested before the message, so a "❌" title is an error whatever the
    // message says. Leading blanks in the title do not hide the marker.
    const std::string t = trim(title);
    if (t.starts_with("✅")) return NotifyRoute::done;
    if (t.starts_with("❌")) return NotifyRoute::error;
    // Matches the sign with or without the variation selector that makes it an emoji, since the
    // selector follows these bytes.
    if (t.starts_with("⚠")) return NotifyRoute::warning;
    // An exact comparison: the message is not trimmed, and any extra text sends it to processing.
    if (message == RECORDING_ELLIPSIS || message == RECORDING_DOTS) return NotifyRoute::recording;
    return NotifyRoute::processing;
}

NotificationRouter::NotificationRouter(std::function<Capsule&()> capsule, std::shared_ptr<SystemNotifier> system,
                                       std::function<double()> clock)
    : capsule_(std::move(capsule)), system_(std::move(system)), clock_(std::move(clock)) {
    // Calling an empty std::function throws, so the default is put in place before beep can use
    // it.
    if (!clock_) clock_ = steady_seconds;
}

// Returns true only when the capsule accepted the call. A refusal and an exception both give
// false, which callers read as "not delivered". The capsule is fetched inside the try, so a
// failure to obtain it also leads to the fallback. The method name serves the log alone.
bool NotificationRouter::try_capsule(const char* method, const std::function<bool(Capsule&)>& call) {
    try {
        return call(capsule_());
    } catch (const std::exception& e) {
        logger()->warn("[Notify] capsule.{} failed, falling back to system: {}", method, e.what());
    } catch (...) {
        logger()->warn("[Notify] capsule.{} failed, falling back to system", method);
    }
    return false;
}

// The capsule shows one text: the message for done, error and warning, the title for recording and
// processing. The fallback passes title and message on unchanged, markers included.
void NotificationRouter::notify(const std::string& title, const std::string& message, double timeout_s, bool sound) {
    bool delivered = false;
    switch (notify_route(title, message)) {
        case NotifyRoute::done:
            delivered = try_capsule("show_done", [&](Capsule& c) { return c.show_done(message); });
            break;
        case NotifyRoute::error:
            delivered = try_capsule("show_error", [&](Capsule& c) { return c.show_error(message); });
            break;
        case NotifyRoute::warning:
            // The capsule is given warnings through its error display, so the sign is put back to
            // tell them apart; the one in the title is not passed on.
            delivered = try_capsule("show_error", [&](Capsule& c) { return c.show_error("⚠ " + message); });
            break;
        case NotifyRoute::recording:
            delivered = try_capsule("show_recording", [&](Capsule& c) { return c.show_recording(title); });
            break;
        case NotifyRoute::processing:
            delivered = try_capsule("show_processing", [&](Capsule& c) { return c.show_processing(title); });
            break;
    }
    if (!delivered) system_->notify(title, message, timeout_s, sound, TOAST_TAG_STATUS);
}

void NotificationRouter::notify_recording_start() {
    if (!try_capsule("show_recording", [](Capsule& c) { return c.show_recording(RECORDING_ELLIPSIS); }))
        system_->notify("Orbelo", RECORDING_DOTS, 3, false, TOAST_TAG_STATUS);
}

void NotificationRouter::notify_recording_stop() {
    if (!try_capsule("show_processing", [](Capsule& c) { return c.show_processing("Transcription…"); }))
        system_->notify("Orbelo", "Traitement en cours...", 3, false, TOAST_TAG_STATUS);
}

void NotificationRouter::notify_success(const std::string& message) {
    // The capsule gets the bare message, while the toast needs the mark in its text.
    if (!try_capsule("show_done", [&](Capsule& c) { return c.show_done(message); }))
        system_->notify("Orbelo", "✅ " + message, 3, false, TOAST_TAG_STATUS);
}

void NotificationRouter::notify_error(const std::string& message) {
    if (!try_capsule("show_error", [&](Capsule& c) { return c.show_error(message); }))
        system_->notify("Orbelo", "❌ " + message, 3, true, TOAST_TAG_ERROR);
}

// Goes straight to the system notifier without trying the capsule. Tools "a" and "b" are listed as
// "a, b", and an empty list as "aucun".
void NotificationRouter::notify_plan(int count, const std::vector<std::string>& tools) {
    std::string names;
    for (const auto& t : tools) names += (names.empty() ? "" : ", ") + t;
    if (names.empty()) names = "aucun";
    system_->notify("Orbelo - Plan", std::to_string(count) + " actions prévues\nOutils: " + names, 5, false,
                    TOAST_TAG_STATUS);
}

// The counter appears only in the fallback: step 2 of 5 gives "[2/5] " and the name, whereas the
// capsule receives the name and kind.
void NotificationRouter::notify_action_progress(int current, int total, const std::string& name,
                                                const std::optional<std::string>& kind) {
    if (!try_capsule("show_tool", [&](Capsule& c) { return c.show_tool(name, kind); }))
        system_->notify("Orbelo", "[" + std::to_string(current) + "/" + std::to_string(total) + "] " + name, 2, false,
                        TOAST_TAG_STATUS);
}

// Has no fallback: when the capsule does not take it, the end of a tool is not shown.
void NotificationRouter::notify_tool_done(const std::string& message, const std::optional<std::string>& kind) {
    try_capsule("show_tool_done", [&](Capsule& c) { return c.show_tool_done(message, kind); });
}

void NotificationRouter::notify_stopped() {
    if (!try_capsule("show_stopped", [](Capsule& c) { return c.show_stopped("Arrêté"); }))
        system_->notify("Orbelo", "❌ Arrêté", 3, true, TOAST_TAG_STOPPED);
}

void NotificationRouter::notify_warning(const std::string& message) {
    if (!try_capsule("show_error", [&](Capsule& c) { return c.show_error("⚠ " + message); }))
        system_->notify("Orbelo", "⚠️ " + message, 3, true, TOAST_TAG_WARNING);
}

void NotificationRouter::notify_first_escape() {
    if (!try_capsule("show_processing", [](Capsule& c) { return c.show_processing("⚠ Encore Échap pour arrêter"); }))
        system_->notify("Orbelo", "⚠️ Appuyez encore Échap pour arrêter", 2, false, TOAST_TAG_STATUS);
}

// Calls arriving too soon after the last accepted one are dropped, whatever their count.
void NotificationRouter::beep(int count, double delay_s) {
    const double t = clock_();
    {
        // Checking and updating the time under one lock lets a single caller through when several
        // arrive together. The lock is released before the sound is requested.
        std::lock_guard lock(beep_mutex_);
        // A call exactly at the window's end plays (clock readings carry rounding).
        if (last_beep_ && t - *last_beep_ < BEEP_DEBOUNCE_S - 1e-9) return;
        // A dropped call does not move this mark, so a steady stream of calls still beeps once per
        // window. It is set before playing, so a beep that fails uses up its window too.
        last_beep_ = t;
    }
    try {
        system_->beep(count, delay_s);
    } catch (...) {
        logger()->warn("Bip ({} fois) perdu: {}", count, current_exception_text());
    }
}

// ---- Linux ---------------------------------------------------------------------------------

LinuxNotifier::LinuxNotifier(std::optional<std::string> path) : path_(std::move(path)) {}

// Returns true when notify-send itself succeeded; after a console fallback the result is false,
// although the text was printed.
bool LinuxNotifier::show_now(const std::string& title, const std::string& message) {
    auto program = find_program("notify-send", path_);
    if (!program) {
        print_console_toast(title, message);
        return false;
    }
    ProcessOptions po;
    // The "--" ends the options, so a title starting with a dash is still read as text.
    po.argv = {program->string(), "--app-name=Orbelo", "--", title, message};
    po.stdout_mode = OutputMode::discard;
    po.stderr_mode = OutputMode::capture;
    auto result = run_process(std::move(po), {}, std::chrono::milliseconds(TOAST_COMMAND_TIMEOUT));
    // Covers two failures: no result, when the program could not be run to its end, and a non-zero
    // exit, whose reason is on the captured stderr.
    if (!result || result->exit_code != 0) {
        logger()->warn("notify-send failed: {}", result ? trim(result->stderr_text) : result.error().detail);
        print_console_toast(title, message);
        return false;
    }
    return true;
}

// The thread works on copies and builds a notifier of its own, so it does not depend on this
// object's lifetime. Timeout, sound and tag are unused on this system.
void LinuxNotifier::notify(const std::string& title, const std::string& message, double, bool, const std::string&) {
    start_detached("notify-toast",
                   [this_path = path_, title, message] { LinuxNotifier(this_path).show_now(title, message); });
}

void LinuxNotifier::beep(int count, double delay_s) {
    start_detached("beep", [path = path_, count, delay_s] {
        auto chime = get_soft_chime_path();
        // paplay is preferred and aplay is the second choice. With neither, or without a chime
        // file, the loop makes no sound and reports nothing.
        std::optional<std::filesystem::path> player = find_program("paplay", path);
        if (!player) player = find_program("aplay", path);
        for (int i = 0; i < count; ++i) {
            if (chime && player) {
                ProcessOptions po;
                po.argv = {player->string(), chime->string()};
                // Inserted after the program name, giving "aplay -q chime"; -q silences its
                // messages, not the sound.
                if (player->filename() == "aplay") po.argv.insert(po.argv.begin() + 1, "-q");
                po.stdout_mode = OutputMode::discard;
                po.stderr_mode = OutputMode::discard;
                auto spawned = ChildProcess::spawn(std::move(po));
                // The player ends by itself; wait so that it is reaped.
                if (spawned) (*spawned)->wait(std::chrono::seconds(5));
            }
            // No pause after the last one: 3 beeps with a delay of 0.25 sleep twice, 250 ms each.
            // Since the player was awaited, the delay is the gap between sounds.
            if (i + 1 < count) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(delay_s * 1000)));
        }
    });
}

bool LinuxNotifier::check_accessibility_permissions() { return platform::x11_input_extensions_available(); }

void LinuxNotifier::show_accessibility_alert() {
    // Informs through the log and opens no window.
    logger()->warn(
        "Permissions d'accessibilité manquantes : l'affichage X doit offrir les "
        "extensions RECORD et XTEST pour les raccourcis clavier et le collage");
}

// ---- Windows toasts ------------------------------------------------------------------------

std::string toast_escape(std::string_view text) {
    // The text passes through two readers, first a double-quoted PowerShell string and then the
    // XML parser, and one pass escapes for both. Markup characters become entities; the backtick,
    // dollar and quote get PowerShell's backtick, so they neither end the string nor expand a
    // variable.
    std::string out;
    for (char32_t cp : code_points(text)) {
        if (!xml_allowed(cp)) continue;
        switch (cp) {
            // Each of these continues the loop over code points, skipping the general output after
            // the switch.
            case '&': out += "&amp;"; continue;
            case '<': out += "&lt;"; continue;
            case '>': out += "&gt;"; continue;
            case '`': out += "``"; continue;
            case '$': out += "`$"; continue;
            case '"': out += "`\""; continue;
            default: break;
        }
        // "é" becomes "&#233;" and a line feed "&#10;". The command thus stays pure ASCII,
        // whatever encoding PowerShell reads its input in, and on one line, as the line-by-line
        // protocol needs. Typographic quotes, which PowerShell also accepts as string delimiters,
        // are covered too.
        if (cp >= 128 || cp < 32)
            out += "&#" + std::to_string(static_cast<unsigned long>(cp)) + ";";
        else
            out += static_cast<char>(cp);
    }
    return out;
}

std::string toast_xml(const std::string& title, const std::string& message, bool silent) {
    // Not plain XML yet: attribute quotes carry a backtick because the whole text is placed inside
    // a double-quoted PowerShell string.
    std::string xml = "<toast><visual><binding template=`\"ToastText02`\">";
    xml += "<text id=`\"1`\">" + toast_escape(title) + "</text>";
    xml += "<text id=`\"2`\">" + toast_escape(message) + "</text>";
    xml += "</binding></visual>";
    if (silent) xml += "<audio silent=`\"true`\"/>";
    xml += "</toast>";
    return xml;
}

std::string toast_command_line(const std::string& title, const std::string& message, const std::string& tag,
                               bool silent) {
    // The final line feed makes PowerShell run the command. It relies on the notifier variable set
    // by toast_preload in the same process. Windows replaces an earlier toast that has the same
    // tag and group, so the tag decides which messages supersede each other.
    return "$x=New-Object Windows.Data.Xml.Dom.XmlDocument;$x.LoadXml(\"" + toast_xml(title, message, silent) +
           "\");$t=[Windows.UI.Notifications.ToastNotification]::new($x);$t.Tag=\"" + toast_escape(tag) +
           "\";$t.Group=\"orbelo\";$global:_orbelo_notifier.Show($t)\n";
}

std::string toast_preload() {
    // Loads the two Windows Runtime types the toast commands use, then creates the notifier once
    // for the life of the process.
    return "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
           "ContentType = WindowsRuntime] | Out-Null\n"
           "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = "
           "WindowsRuntime] | Out-Null\n"
           "$global:_orbelo_notifier = "
           "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier(\"Orbelo\")\n";
}

// Held through shared_ptr, so a thread still writing to it keeps it valid after another thread has
// replaced it as the current process.
struct WindowsToastNotifier::Process {
    std::unique_ptr<ChildProcess> child;
    pid_t pid = -1;
};

WindowsToastNotifier::WindowsToastNotifier(ToastProcessOptions options) : options_(std::move(options)) {
    // A toast process that died must never end this one through a write.
    ::signal(SIGPIPE, SIG_IGN);
    // Options left empty get the process-wide registry. Both must be callable from here on, since
    // starting, forgetting and cleaning up use them without a test.
    if (!options_.register_pid) options_.register_pid = default_register;
    if (!options_.unregister_pid) options_.unregister_pid = default_unregister;
}

WindowsToastNotifier::~WindowsToastNotifier() { cleanup(); }

// Returns the current process or starts one, null when that fails. The lock is held throughout, so
// two threads cannot start two processes. One that has died is taken out of the registry before
// its successor starts.
std::shared_ptr<WindowsToastNotifier::Process> WindowsToastNotifier::get_process() {
    std::lock_guard lock(create_mutex_);
    if (process_ && process_->child->running()) return process_;
    if (process_) {
        try {
            options_.unregister_pid(process_->pid);
        } catch (...) {
            logger()->warn("PID {} du notificateur arrêté laissé au registre des processus: {}", process_->pid,
                           current_exception_text());
        }
        process_.reset();
    }
    ProcessOptions po;
    po.argv = options_.command;
    po.env = options_.env ? *options_.env : base_child_environment();
    po.stdin_mode = StdinMode::pipe;
    // Nothing reads the output, so it is discarded; a pipe left unread could fill up and block
    // PowerShell.
    po.stdout_mode = OutputMode::discard;
    po.stderr_mode = OutputMode::discard;
    auto spawned = ChildProcess::spawn(std::move(po));
    if (!spawned) {
        logger()->warn("Failed to start PowerShell process: {}", spawned.error().detail);
        return nullptr;
    }
    auto p = std::make_shared<Process>();
    p->child = std::move(*spawned);
    p->pid = p->child->pid();
    // Written before the process is published below, so no toast command can precede the set-up it
    // needs. On failure process_ stays empty and the next call starts afresh.
    if (!p->child->write_stdin(toast_preload())) {
        logger()->warn("Failed to start PowerShell process: preload not written");
        return nullptr;
    }
    // Registration is best effort: a returned error is ignored and an exception is logged, and the
    // process is used either way.
    try {
        (void)options_.register_pid(p->pid);
    } catch (...) {
        logger()->warn("PID {} du notificateur absent du registre des processus: {}", p->pid, current_exception_text());
    }
    process_ = p;
    return p;
}

void WindowsToastNotifier::forget(const std::shared_ptr<Process>& p) {
    std::lock_guard lock(create_mutex_);
    // Drops the process only while it is still the current one. If two threads fail on the same
    // process, the first forgets it and starts a new one; the second then finds another pointer
    // here and leaves the replacement alone.
    if (process_ == p && p) {
        try {
            options_.unregister_pid(p->pid);
        } catch (...) {
            logger()->warn("PID {} du notificateur arrêté laissé au registre des processus: {}", p->pid,
                           current_exception_text());
        }
        process_.reset();
    }
}

// Makes up to two attempts at obtaining a process and, if the write fails, one more write to a
// fresh one. True means the command was written to the pipe, not that Windows displayed the toast.
bool WindowsToastNotifier::show_now(const std::string& title, const std::string& message, const std::string& tag,
                                    bool silent) {
    const std::string line = toast_command_line(title, message, tag, silent);
    auto p = get_process();
    if (!p) p = get_process();
    if (!p) {
        logger()->warn("PS unavailable after retry, notification dropped: {}", title);
        return false;
    }
    bool ok;
    {
        // Keeps commands from different threads from mixing within a line. It is a separate lock
        // from create_mutex_, so a slow write does not hold up the lookup of the process.
        std::lock_guard lock(write_mutex_);
        ok = p->child->write_stdin(line);
    }
    if (ok) return true;
    logger()->warn("PS write failed, recreating process");
    // Must come before the next get_process, which would otherwise return the same process if it
    // still appears to run.
    forget(p);
    p = get_process();
    if (!p) return false;
    {
        std::lock_guard lock(write_mutex_);
        ok = p->child->write_stdin(line);
    }
    if (!ok) {
        logger()->warn("PS retry also failed");
        // Leaves no broken process behind: the next toast starts a new one.
        forget(p);
    }
    return ok;
}

void WindowsToastNotifier::notify(const std::string& title, const std::string& message, double, bool sound,
                                  const std::string& tag) {
    // The flag is inverted here, since a toast has its sound unless it is marked silent.
    start_detached("notify-toast", [this, title, message, tag, sound] { show_now(title, message, tag, !sound); });
}

// Plays nothing on this system; sound comes with the toasts themselves.
void WindowsToastNotifier::beep(int, double) {}

// Quotes plain text for a script, without the XML layer of toast_escape. Line feeds become the
// escape `n and carriage returns are dropped, so "a\r\nb" gives "a`nb" and the script stays on one
// line.
std::string powershell_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '`': out += "``"; break;
            case '$': out += "`$"; break;
            case '"': out += "`\""; break;
            case '\n': out += "`n"; break;
            case '\r': break;
            default: out += c;
        }
    }
    return out + "\"";
}

std::string windows_accessibility_alert_script() {
    const std::string text =
        "Orbelo necessite des permissions pour capturer les raccourcis clavier.\n"
        "\n"
        "Si les raccourcis ne fonctionnent pas, essayez de :\n"
        "1. Lancer l'application en tant qu'administrateur\n"
        "2. Verifier les parametres de confidentialite Windows";
    // The C# declaration sits in single quotes, so its own double quotes need no escape. The two
    // texts go through powershell_string because they are spliced in as double-quoted arguments.
    return "Add-Type -Namespace Orbelo -Name Dialog -MemberDefinition "
           "'[DllImport(\"user32.dll\", CharSet = CharSet.Unicode)] public static extern int "
           "MessageBoxW(IntPtr hWnd, string text, string caption, uint type);'; "
           "[void][Orbelo.Dialog]::MessageBoxW([IntPtr]::Zero, " +
           powershell_string(text) + ", " + powershell_string("Orbelo - Permissions requises") + ", 48)";
}

// Finds out by trying: a real keyboard hook is started with a handler that ignores its events,
// then stopped at once. A probe given in the options takes its place. An exception counts as
// refused, whereas the macOS check treats a failed query as granted.
bool WindowsToastNotifier::check_accessibility_permissions() {
    try {
        if (options_.keyboard_listener_probe) return options_.keyboard_listener_probe();
        auto hook = platform::make_keyboard_hook();
        if (!hook->start([](const platform::KeyEvent&) {})) return false;
        hook->stop();
        return true;
    } catch (...) {
        logger()->warn("Permission d'accessibilité non vérifiable, tenue pour refusée: {}", current_exception_text());
        return false;
    }
}

void WindowsToastNotifier::show_accessibility_alert() {
    ProcessOptions po;
    po.argv = options_.alert_command;
    // The script is the last argument, after whatever the configured command holds. It runs in a
    // process of its own, so a message box waiting for the user does not block the toasts queued
    // on the shared one.
    po.argv.push_back(windows_accessibility_alert_script());
    po.env = options_.env ? *options_.env : base_child_environment();
    po.stdout_mode = OutputMode::discard;
    po.stderr_mode = OutputMode::discard;
    auto result = run_process(std::move(po));
    if (!result) logger()->warn("Alerte d'accessibilité impossible: {}", result.error().detail);
}

// Starts PowerShell ahead of the first toast, which then need not wait for it. A failure here is
// harmless, as show_now asks for the process again.
void WindowsToastNotifier::warmup() {
    start_detached("ps-warmup", [this] { (void)get_process(); });
}

// Calling it twice is fine, since the second call finds no process. A toast sent afterwards would
// start a new one.
void WindowsToastNotifier::cleanup() {
    std::lock_guard lock(create_mutex_);
    if (!process_) return;
    try {
        options_.unregister_pid(process_->pid);
    } catch (...) {
        logger()->warn("PID {} du notificateur laissé au registre des processus: {}", process_->pid,
                       current_exception_text());
    }
    // Asks first and allows two seconds, then kills. The lock is held meanwhile, so no thread can
    // obtain this process or start another during the wait.
    process_->child->terminate();
    if (!process_->child->wait(std::chrono::seconds(2))) process_->child->kill();
    process_.reset();
}

// The PID of the last process started and not yet forgotten; whether it still runs is not checked.
std::optional<pid_t> WindowsToastNotifier::process_id() {
    std::lock_guard lock(create_mutex_);
    if (!process_) return std::nullopt;
    return process_->pid;
}

// ---- macOS ---------------------------------------------------------------------------------

std::string applescript_literal(const std::string& text) {
    // Backslash and double quote are the two characters escaped: say "hi" becomes "say \"hi\"",
    // outer quotes included. Line breaks are kept, as AppleScript allows them inside a string.
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string mac_notification_script(const std::string& title, const std::string& message, bool sound) {
    std::string script =
        "display notification " + applescript_literal(message) + " with title " + applescript_literal(title);
    if (sound) script += " sound name \"Glass\"";
    return script;
}

std::string mac_accessibility_alert_script() {
    const std::string text =
        "Orbelo a besoin des permissions d'accessibilité pour fonctionner.\n"
        "\n"
        "1. Ouvrez Réglages Système\n"
        "2. Allez dans Confidentialité et sécurité → Accessibilité\n"
        "3. Ajoutez Orbelo et activez-le\n"
        "4. Relancez l'application";
    // The label of the first button is also what show_accessibility_alert looks for in the output,
    // so the two must change together.
    return "tell application \"System Events\"\n"
           "display dialog " +
           applescript_literal(text) +
           " buttons {\"Ouvrir Réglages\", \"Plus tard\"} default button 1 with title "
           "\"Orbelo - Permissions requises\" with icon caution\n"
           "end tell";
}

std::string mac_reveal_accessibility_pane_script() {
    return "tell application \"System Preferences\"\n"
           "activate\n"
           "reveal anchor \"Privacy_Accessibility\" of pane id \"com.apple.preference.security\"\n"
           "end tell";
}

MacNotifier::MacNotifier(std::optional<std::string> path, MacPermissionQueries queries)
    : path_(std::move(path)), queries_(std::move(queries)) {}

// Without a custom path no environment is set; with one, the child environment is the usual base
// with PATH replaced.
std::optional<Environment> MacNotifier::command_env() const {
    if (!path_) return std::nullopt;
    Environment env = base_child_environment();
    env["PATH"] = *path_;
    return env;
}

namespace {
constexpr const char* NO_NATIVE_QUERY = "requête native absente de cette version";
constexpr std::chrono::seconds ACCESSIBILITY_ALERT_TIMEOUT{60};
}  // namespace

// A missing or failing query answers true, so ensure_accessibility_permissions does not raise an
// alert over a permission that could not be read.
bool MacNotifier::check_accessibility_permissions() {
    Result<bool> trusted = queries_.accessibility_trusted ? queries_.accessibility_trusted()
                                                          : Result<bool>(fail(ErrorKind::unavailable, NO_NATIVE_QUERY));
    // The test asks whether the query gave an answer; the dereference is that answer, which may
    // well be false.
    if (trusted) return *trusted;
    logger()->warn("Impossible de vérifier les permissions d'accessibilité: {}", trusted.error().message);
    return true;
}

bool MacNotifier::check_screen_recording_permission() {
    Result<bool> allowed = queries_.screen_capture_preflight
                               ? queries_.screen_capture_preflight()
                               : Result<bool>(fail(ErrorKind::unavailable, NO_NATIVE_QUERY));
    if (allowed) return *allowed;
    logger()->warn("Impossible de verifier la permission Screen Recording: {}", allowed.error().message);
    return true;
}

// True means the request was made, not that the user granted it.
bool MacNotifier::request_screen_recording_permission() {
    Status asked = queries_.screen_capture_request ? queries_.screen_capture_request()
                                                   : Status(fail(ErrorKind::unavailable, NO_NATIVE_QUERY));
    if (asked) return true;
    logger()->warn("Impossible de demander la permission Screen Recording: {}", asked.error().message);
    return false;
}

void MacNotifier::show_accessibility_alert() {
    ProcessOptions po;
    po.argv = {"osascript", "-e", mac_accessibility_alert_script()};
    po.env = command_env();
    auto answer = run_process(std::move(po), {}, std::chrono::milliseconds(ACCESSIBILITY_ALERT_TIMEOUT));
    // osascript prints the name of the pressed button. A timeout, an error or the other button
    // ends here, without opening the settings.
    if (!answer || answer->exit_code != 0 || answer->stdout_text.find("Ouvrir Réglages") == std::string::npos) return;
    ProcessOptions open;
    open.argv = {"open", MAC_ACCESSIBILITY_SETTINGS_URL};
    open.env = command_env();
    auto opened = run_process(std::move(open), {}, std::chrono::milliseconds(TOAST_COMMAND_TIMEOUT));
    if (opened && opened->exit_code == 0) return;
    // Second way to the same pane, through System Preferences, used when opening the settings
    // address fails. Its own outcome is ignored because nothing is left to try.
    ProcessOptions reveal;
    reveal.argv = {"osascript", "-e", mac_reveal_accessibility_pane_script()};
    reveal.env = command_env();
    (void)run_process(std::move(reveal), {}, std::chrono::milliseconds(TOAST_COMMAND_TIMEOUT));
}

bool MacNotifier::show_now(const std::string& title, const std::string& message, bool sound) {
    ProcessOptions po;
    po.argv = {"osascript", "-e", mac_notification_script(title, message, sound)};
    if (path_) {
        Environment env = base_child_environment();
        env["PATH"] = *path_;
        po.env = env;
    }
    auto result = run_process(std::move(po), {}, std::chrono::milliseconds(TOAST_COMMAND_TIMEOUT));
    return result && result->exit_code == 0;
}

// Like the Linux notifier, the thread uses copies and its own object. Timeout and tag have no use
// here, while sound becomes part of the script.
void MacNotifier::notify(const std::string& title, const std::string& message, double, bool sound, const std::string&) {
    start_detached("notify-toast",
                   [path = path_, title, message, sound] { MacNotifier(path).show_now(title, message, sound); });
}

void MacNotifier::play_now(int count, double delay_s, const std::filesystem::path& chime_folder) {
    auto chime = get_soft_chime_path(chime_folder);
    std::optional<Environment> env;
    if (path_) {
        env = base_child_environment();
        (*env)["PATH"] = *path_;
    }
    for (int i = 0; i < count; ++i) {
        // Reset on each round, so a failed start falls back for that beep and the next one tries
        // the chime again.
        bool started = false;
        if (chime) {
            ProcessOptions po;
            po.argv = {"afplay", chime->string()};
            po.env = env;
            po.stdout_mode = OutputMode::discard;
            po.stderr_mode = OutputMode::discard;
            auto spawned = ChildProcess::spawn(std::move(po));
            if (spawned) {
                started = true;
                // Not awaited: repeats may overlap; a reaper thread collects it.
                std::shared_ptr<ChildProcess> child = std::move(*spawned);
                // The shared pointer keeps the child alive until the wait ends, after this loop
                // has moved on. The delay therefore runs from start to start, not from the end of
                // one sound.
                start_detached("afplay-reap", [child] { child->wait(std::chrono::seconds(10)); });
            } else {
                logger()->warn("[BEEP] afplay(chime) a échoué ({}: {}), fallback osascript beep",
                               to_string(spawned.error().kind), spawned.error().detail);
            }
        }
        // Reached without a chime file or when afplay could not be started. A player that starts
        // and fails later does not count.
        if (!started) {
            logger()->info("[BEEP] Fallback osascript beep déclenché (son alerte macOS audible)");
            ProcessOptions po;
            po.argv = {"osascript", "-e", "beep"};
            po.env = env;
            (void)run_process(std::move(po), {}, std::chrono::milliseconds(2000));
        }
        if (i + 1 < count) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(delay_s * 1000)));
    }
}

void MacNotifier::beep(int count, double delay_s) {
    start_detached("beep", [path = path_, count, delay_s] { MacNotifier(path).play_now(count, delay_s); });
}

std::shared_ptr<SystemNotifier> make_system_notifier() {
    // This is not a template, so the branches not taken must still compile: the three classes have
    // to build on each platform. Linux serves as the default for any other system.
    if constexpr (platform::current_system() == platform::System::windows)
        return std::make_shared<WindowsToastNotifier>();
    if constexpr (platform::current_system() == platform::System::macos) return std::make_shared<MacNotifier>();
    return std::make_shared<LinuxNotifier>();
}

}  // namespace orbelo
