/*
 * Checks that status messages go to the capsule first and fall back to the desktop's own
 * notifications, and that each platform's notifier issues the right commands. The routing tests
 * use in-memory recorders for both sides and, for beeps, a clock they move by hand. The macOS and
 * Windows tests put fake programs first in the search path; these log their arguments or input to
 * a file, which the test reads back, polling where the program may still be running. The Linux
 * tests start a private message bus or X server and point the environment at it before the
 * notifier runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pugixml.hpp>
#include <thread>

#include "base/process.hpp"
#include "support/desktop_session.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "ui/chime.hpp"
#include "ui/notifications.hpp"
#include "support/prerequisite.hpp"

using namespace orbelo;
using orbelo::test::DesktopOptions;
using orbelo::test::DesktopSession;
using orbelo::test::EnvGuard;
using orbelo::test::TempDir;

namespace {

using orbelo::test::WAIT_BOUND;
using orbelo::test::wait_until;

// A file that doesn't exist gives an empty list, so tests can poll a log before the fake program
// has created it.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Records capsule calls; delivers or not as told.
class RecordingCapsule final : public Capsule {
public:
    // Serves as the answer to is_alive and as the result of each recorded call. A call is logged
    // even when this is false, so a test can see that the capsule was tried before the fallback.
    bool deliver = true;
    std::vector<std::string> calls;
    bool is_alive() override { return deliver; }
    bool show_recording(const std::string& l) override { return rec("recording:" + l); }
    bool show_processing(const std::string& l) override { return rec("processing:" + l); }
    bool show_tool(const std::string& l, const std::optional<std::string>& k) override {
        return rec("tool:" + l + ":" + k.value_or("-"));
    }
    bool show_tool_done(const std::string& l, const std::optional<std::string>& k) override {
        return rec("tool_done:" + l + ":" + k.value_or("-"));
    }
    bool show_done(const std::string& l) override { return rec("done:" + l); }
    bool show_error(const std::string& l) override { return rec("error:" + l); }
    bool show_stopped(const std::string& l) override { return rec("stopped:" + l); }
    bool show_reconnecting(const std::vector<std::string>&, double) override { return rec("rc"); }
    bool show_response(const std::string& t, const std::string&) override { return rec("resp:" + t); }
    void push_rms(double) override {}
    void set_last_output(const std::string&, const std::string&) override {}
    void set_last_exchange(const std::string&, const std::string&, const std::string&) override {}
    std::string consume_last_exchange_block(const std::string&, bool) override { return {}; }
    void shutdown(double) override {}

private:
    bool rec(std::string c) {
        calls.push_back(std::move(c));
        return deliver;
    }
};

// Each toast becomes one string, title|message|seconds|sound or silent|tag, with the fraction of
// the seconds cut off. Beeps are added up by count, not by call.
class RecordingSystem final : public SystemNotifier {
public:
    std::vector<std::string> toasts;
    int beeps = 0;
    void notify(const std::string& title, const std::string& message, double timeout_s, bool sound,
                const std::string& tag) override {
        toasts.push_back(title + "|" + message + "|" + std::to_string(static_cast<int>(timeout_s)) + "|" +
                         (sound ? "sound" : "silent") + "|" + tag);
    }
    void beep(int count, double) override { beeps += count; }
};

struct RouteCase {
    std::string title, message;
    std::string capsule_call;
};

// Blanks before the sign are skipped. The warning sign, with or without its variation selector,
// goes to the error call and is put in front of the message in its plain form. Without a sign, the
// title becomes the label and the message only decides the state: Enregistrement followed by an
// ellipsis, as one character or three dots, means recording, while the other texts here mean
// processing.
TEST(NotifyRoutingTest, TheTitlesFirstSignChoosesTheCapsuleCall) {
    const RouteCase cases[] = {
        {"  ✅ Agent", "Terminé!", "done:Terminé!"},
        {"❌ Agent", "Erreur", "error:Erreur"},
        {"⚠️ Timeout", "Agent arrêté après 40s", "error:⚠ Agent arrêté après 40s"},
        {"⚠ Agent", "x", "error:⚠ x"},
        {"Dictée", "Enregistrement…", "recording:Dictée"},
        {"Dictée", "Enregistrement...", "recording:Dictée"},
        {"Dictée", "Enregistrement", "processing:Dictée"},
        {"[2]", "Remplissage champ...", "processing:[2]"},
    };
    for (const auto& c : cases) {
        RecordingCapsule capsule;
        auto system = std::make_shared<RecordingSystem>();
        NotificationRouter router([&]() -> Capsule& { return capsule; }, system);
        router.notify(c.title, c.message);
        EXPECT_EQ(capsule.calls, std::vector<std::string>{c.capsule_call}) << c.title;
        EXPECT_TRUE(system->toasts.empty()) << c.title;
    }
}

// The capsule is tried first and logs its own form of the message; the system toast then keeps the
// original title with its sign. The plan is absent from the capsule's log, as it goes straight to
// the system. Progress differs on each side: the capsule gets the label and the tool name, the
// toast gets "[1/3] Lire".
TEST(NotifyRoutingTest, WhenTheCapsuleCannotDeliverTheSystemShowsTheUnchangedPair) {
    RecordingCapsule capsule;
    capsule.deliver = false;
    auto system = std::make_shared<RecordingSystem>();
    NotificationRouter router([&]() -> Capsule& { return capsule; }, system);
    router.notify("❌ Agent", "Erreur", 3, true);
    router.notify_stopped();
    router.notify_warning("disque");
    router.notify_tool_done("ok");  // dropped
    router.notify_plan(2, {});
    router.notify_action_progress(1, 3, "Lire", std::string("read"));
    EXPECT_EQ(capsule.calls, (std::vector<std::string>{"error:Erreur", "stopped:Arrêté", "error:⚠ disque",
                                                       "tool_done:ok:-", "tool:Lire:read"}));
    EXPECT_EQ(system->toasts, (std::vector<std::string>{
                                  "❌ Agent|Erreur|3|sound|orbelo-status", "Orbelo|❌ Arrêté|3|sound|orbelo-stopped",
                                  "Orbelo|⚠️ disque|3|sound|orbelo-warning",
                                  "Orbelo - Plan|2 actions prévues\nOutils: aucun|5|silent|orbelo-status",
                                  "Orbelo|[1/3] Lire|2|silent|orbelo-status"}));
}

// The exception comes from the function that supplies the capsule, and notify must not let it out.
// The toast also shows the defaults: three seconds, no sound, status tag.
TEST(NotifyRoutingTest, ACapsuleThatThrowsFallsBackToTheSystem) {
    auto system = std::make_shared<RecordingSystem>();
    NotificationRouter router([]() -> Capsule& { throw std::runtime_error("boom"); }, system);
    router.notify("Titre", "message");
    EXPECT_EQ(system->toasts, std::vector<std::string>{"Titre|message|3|silent|orbelo-status"});
}

// The interval runs from the last accepted call. The call at 100.2 is dropped and doesn't restart
// it: the one at 100.3 comes only 0.1 s later, yet it plays. The sum goes from 2 to 3 because
// beep() without a count plays one.
TEST(BeepTest, CallsWithinTheDebounceArePlayedOnce) {
    double now = 100.0;
    RecordingCapsule capsule;
    auto system = std::make_shared<RecordingSystem>();
    NotificationRouter router([&]() -> Capsule& { return capsule; }, system, [&] { return now; });
    router.beep(2);
    now += 0.2;
    router.beep();
    EXPECT_EQ(system->beeps, 2);
    now += 0.1;  // exactly 0.3 s after the accepted call
    router.beep();
    EXPECT_EQ(system->beeps, 3);
    EXPECT_TRUE(capsule.calls.empty());
}

// ---- chime -----------------------------------------------------------------------------------

TEST(ChimeTest, SamplesMatchTheirReferenceValues) {
    // The values below pin the generated sound: a change to its shape, length or volume means
    // working them out again.
    const auto s = chime_samples();
    ASSERT_EQ(s.size(), 24255u);
    EXPECT_EQ(std::vector<std::int16_t>(s.begin(), s.begin() + 5), (std::vector<std::int16_t>{0, 0, 1, 3, 5}));
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), 1309);
    EXPECT_EQ(*std::min_element(s.begin(), s.end()), -1299);
    EXPECT_EQ(s.back(), -2);

    const std::string wav = chime_wav_bytes();
    ASSERT_EQ(wav.size(), 44u + 2 * 24255u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav.substr(36, 4), "data");
    // WAV numbers are little-endian, low byte first. The casts to unsigned char keep a byte of 128
    // or more from turning negative before the two are combined.
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(wav[at]) |
                                     (static_cast<unsigned char>(wav[at + 1]) << 8));
    };
    EXPECT_EQ(u16(20), 1u);   // PCM
    EXPECT_EQ(u16(22), 1u);   // mono
    EXPECT_EQ(u16(34), 16u);  // bits
    // Sample 4 starts at byte 44 + 8 = 52 and must equal the fifth value above, 5.
    EXPECT_EQ(u16(44 + 2 * 4), 5u);
}

TEST(ChimeTest, TheFileIsWrittenOnceAndAnExistingOneIsUsedUnchanged) {
    TempDir dir;
    auto path = get_soft_chime_path(dir.path());
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir / CHIME_FILE_NAME);
    EXPECT_EQ(std::filesystem::file_size(*path), 44u + 2 * 24255u);
    // The file is cut to five bytes and the next call must leave it so: its presence counts, not
    // its content. A changed chime would therefore not be heard where an older file with the same
    // name exists.
    std::ofstream(*path, std::ios::trunc) << "short";
    ASSERT_TRUE(get_soft_chime_path(dir.path()));
    EXPECT_EQ(std::filesystem::file_size(*path), 5u);
    // The folder is not created; a path in a folder that doesn't exist gives no result.
    EXPECT_FALSE(get_soft_chime_path(dir / "missing" / "folder"));
}

// ---- Windows toasts --------------------------------------------------------------------------

TEST(ToastEscapeTest, TextBecomesOneAsciiLineSafeForXmlAndPowerShell) {
    // Two layers are escaped at once. For XML, markup signs become entities, while line breaks,
    // tabs and non-ASCII characters become decimal references (U+2705 is 9989). For a
    // double-quoted PowerShell string, a backtick goes before each quote, dollar sign and
    // backtick, so $x isn't expanded as a variable.
    const std::pair<std::string, std::string> cases[] = {
        {"a & b < c > d", "a &amp; b &lt; c &gt; d"},
        {"✅ fait", "&#9989; fait"},
        {"l1\nl2", "l1&#10;l2"},
        {"\"$x`", "`\"`$x``"},
        {std::string("bell\x07") + "x\x1f", "bellx"},  // XML forbids these, even as references
        {"tab\there", "tab&#9;here"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(toast_escape(in), out) << in;
}

// Undoes the backtick layer only: the character after a backtick is taken as it is, so two
// backticks give one. It would turn `n into n, which doesn't arise here since toast_escape writes
// line breaks as &#10;.
std::string ps_unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '`' && i + 1 < s.size()) {
            out += s[++i];
            continue;
        }
        out += s[i];
    }
    return out;
}

TEST(WindowsToastTest, TheFakePowerShellReceivesEscapedWellFormedToastXml) {
    TempDir dir;
    auto received = dir / "ps_input.txt";
    auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    // exec lets cat take over the shell's process, so the process id stays the same and belongs to
    // the program that reads the toasts.
    auto script = dir.write("bin/powershell", "#!/bin/sh\nexec cat >> '" + received.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    // Declared before the notifier, so it still exists if the notifier's destructor calls back to
    // unregister.
    std::vector<pid_t> registered;
    ToastProcessOptions options;
    options.env = Environment{{"PATH", bin.string() + ":/usr/bin:/bin"}};
    options.register_pid = [&](pid_t pid) -> Status {
        registered.push_back(pid);
        return {};
    };
    options.unregister_pid = [&](pid_t pid) { std::erase(registered, pid); };
    WindowsToastNotifier notifier(options);

    const std::string title = "✅ Agent \"x\"";
    const std::string message = "a<b & $HOME `tick`\nligne 2\x01 fin 🎉";
    ASSERT_TRUE(notifier.show_now(title, message, TOAST_TAG_ERROR, true));
    ASSERT_TRUE(notifier.show_now("Deux", "suivant", TOAST_TAG_STATUS, false));
    // Three set-up lines are sent once, then one line per toast: 3 + 2 = 5. A second process would
    // need the set-up again and would register a second id.
    ASSERT_TRUE(wait_until([&] { return read_lines(received).size() >= 5; }));
    auto lines = read_lines(received);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("[Windows.UI.Notifications.ToastNotificationManager", 0), 0u);
    EXPECT_NE(lines[2].find("CreateToastNotifier(\"Orbelo\")"), std::string::npos);
    ASSERT_EQ(registered.size(), 1u);

    const std::string& line = lines[3];
    // Each toast must stay on one line of printable ASCII, so that neither line splitting nor the
    // input encoding can damage it.
    for (unsigned char c : line) EXPECT_TRUE(c >= 32 && c < 127) << line;
    const std::string open = "$x.LoadXml(\"", close = "\");$t=";
    auto a = line.find(open), b = line.find(close);
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_NE(line.find("$t.Tag=\"orbelo-error\";$t.Group=\"orbelo\";$global:_orbelo_notifier.Show($t)"),
              std::string::npos);
    // Takes the text between the two marks and undoes the PowerShell layer; the XML parser below
    // undoes the other one.
    const std::string xml = ps_unescape(line.substr(a + open.size(), b - a - open.size()));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
    auto binding = doc.child("toast").child("visual").child("binding");
    EXPECT_STREQ(binding.attribute("template").value(), "ToastText02");
    EXPECT_EQ(std::string(binding.find_child_by_attribute("text", "id", "1").text().get()), title);
    // The control character is gone and the rest comes back as it was, including the emoji beyond
    // the 16-bit range.
    EXPECT_EQ(std::string(binding.find_child_by_attribute("text", "id", "2").text().get()),
              "a<b & $HOME `tick`\nligne 2 fin 🎉");
    // The first toast was sent without sound, which needs an explicit silent element; the second
    // has no audio element and so keeps the default sound.
    EXPECT_STREQ(doc.child("toast").child("audio").attribute("silent").value(), "true");
    EXPECT_EQ(lines[4].find("<audio"), std::string::npos);  // sound asked for
}

TEST(WindowsToastTest, AProcessThatDiedIsReplacedForTheNextToast) {
    TempDir dir;
    auto received = dir / "ps_input.txt";
    auto bin = dir / "bin";
    auto script = dir.write("bin/powershell", "#!/bin/sh\nexec cat >> '" + received.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    ToastProcessOptions options;
    options.env = Environment{{"PATH", bin.string() + ":/usr/bin:/bin"}};
    options.register_pid = [](pid_t) -> Status { return {}; };
    options.unregister_pid = [](pid_t) {};
    WindowsToastNotifier notifier(options);
    ASSERT_TRUE(notifier.show_now("Un", "1", TOAST_TAG_STATUS, true));
    auto first = notifier.process_id();
    ASSERT_TRUE(first);
    ::kill(*first, SIGKILL);
    // A killed process may go unnoticed for a moment and swallow a toast, so the toast is sent
    // again until the last logged line holds it. The log can thus contain Deux more than once.
    ASSERT_TRUE(wait_until([&] {
        (void)notifier.show_now("Deux", "2", TOAST_TAG_STATUS, true);
        auto lines = read_lines(received);
        return !lines.empty() && lines.back().find("Deux") != std::string::npos;
    }));
    EXPECT_NE(notifier.process_id(), first);
    // The second call must do nothing, as the process has already been let go.
    notifier.cleanup();
    notifier.cleanup();
    EXPECT_FALSE(notifier.process_id());
}

// ---- Linux notifications over a private session bus ---------------------------------------------

TEST(LinuxNotifierTest, ANotifyTheCapsuleCannotTakeArrivesAsADesktopNotification) {
    ORBELO_REQUIRE_PREREQUISITE(find_program("notify-send") && find_program("dbus-daemon"),
                                "notify-send or dbus-daemon missing (scripts/install-deps.sh)");
    TempDir dir;
    ProcessOptions bus_options;
    // Without forking, the daemon stays the child that stop() ends. It writes its address to
    // descriptor 1, so the first line read from its output is the address to connect to.
    bus_options.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    auto bus = ChildProcess::spawn(std::move(bus_options));
    ASSERT_TRUE(bus);
    auto address = (*bus)->read_line(orbelo::test::scaled(WAIT_BOUND));
    ASSERT_TRUE(address && !address->empty());
    EnvGuard env;
    // Set before the server and notify-send start, because both find the bus through this
    // variable.
    env.set("DBUS_SESSION_BUS_ADDRESS", *address);

    auto shown = dir / "shown.txt";
    ProcessOptions server_options;
    server_options.argv = {FAKE_NOTIFICATION_SERVER, shown.string()};
    auto server = ChildProcess::spawn(std::move(server_options));
    ASSERT_TRUE(server);
    // The server must have announced itself before a notification is sent, or nobody on the bus
    // would take it.
    auto ready = (*server)->read_line(orbelo::test::scaled(WAIT_BOUND));
    ASSERT_TRUE(ready) << (*server)->read_all_stderr();
    ASSERT_EQ(*ready, "ready");

    RecordingCapsule capsule;
    capsule.deliver = false;
    NotificationRouter router([&]() -> Capsule& { return capsule; }, std::make_shared<LinuxNotifier>());
    router.notify("❌ Agent", "Échec de l'envoi");
    ASSERT_TRUE(wait_until([&] { return !read_lines(shown).empty(); }));
    EXPECT_EQ(read_lines(shown), std::vector<std::string>{"❌ Agent\tÉchec de l'envoi"});
    (*server)->stop(std::chrono::milliseconds(500));
    (*bus)->stop(std::chrono::milliseconds(500));
}

}  // namespace

namespace {

// ---- macOS commands ---------------------------------------------------------------------------

TEST(MacNotifierTest, FakeOsascriptAndAfplayReceiveTheToastAndTheChime) {
    TempDir dir;
    auto log = dir / "calls.txt";
    auto bin = dir / "bin";
    // Each fake writes its arguments, one per line, then a separator.
    const std::string body =
        "#!/bin/sh\n{ echo \"$(basename \"$0\")\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
        "done; echo ---; } >> '" +
        log.string() + "'\n";
    for (const char* name : {"osascript", "afplay"}) {
        auto script = dir.write(std::string("bin/") + name, body);
        ::chmod(script.c_str(), 0755);
    }
    MacNotifier mac(bin.string() + ":/usr/bin:/bin");
    ASSERT_TRUE(mac.show_now("Titre \"q\"", "a\\b \"c\" end", true));
    mac.play_now(1, 0, dir.path());
    // Seven lines: name, -e, script and separator for osascript, then name, file and separator for
    // afplay.
    ASSERT_TRUE(wait_until([&] { return read_lines(log).size() >= 7; }));
    EXPECT_EQ(read_lines(log), (std::vector<std::string>{"osascript", "-e",
                                                         "display notification \"a\\\\b \\\"c\\\" end\" with title "
                                                         "\"Titre \\\"q\\\"\" sound name \"Glass\"",
                                                         "---", "afplay", (dir / CHIME_FILE_NAME).string(), "---"}));
}

// Fake programs that append their name and arguments (one per line, then "---") to a log;
// osascript prints the content of `answer` when that file exists, open exits with the code
// held in `open_code`.
struct FakeCommands {
    // Has to be declared first: the two paths below are built from it.
    TempDir dir;
    std::filesystem::path log = dir / "calls.txt";
    std::filesystem::path bin = dir / "bin";
    // The files answer and open_code are looked up when a fake runs, so a test can write them
    // after this constructor. Without answer, osascript ends on the failed file test and exits
    // with 1; without open_code, open exits with 0. powershell only records.
    FakeCommands() {
        const std::string record =
            "{ echo \"$(basename \"$0\")\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
            "done; echo ---; } >> '" +
            log.string() + "'\n";
        for (const char* name : {"osascript", "open", "powershell"}) {
            std::string body = "#!/bin/sh\n" + record;
            if (std::string(name) == "osascript")
                body += "[ -f '" + (dir / "answer").string() + "' ] && cat '" + (dir / "answer").string() + "'\n";
            if (std::string(name) == "open")
                body += "exit $(cat '" + (dir / "open_code").string() + "' 2>/dev/null || echo 0)\n";
            auto script = dir.write(std::string("bin/") + name, body);
            ::chmod(script.c_str(), 0755);
        }
    }
    std::string path() const { return bin.string() + ":/usr/bin:/bin"; }
    // The calls, each as its argument list (program name first).
    std::vector<std::vector<std::string>> calls() const {
        // Starts with one open list; each separator closes it and opens the next, so one empty
        // list is left over and dropped. An empty log therefore gives no calls. An argument with
        // line breaks is spread over several entries.
        std::vector<std::vector<std::string>> out(1);
        for (const auto& line : read_lines(log)) {
            if (line == "---") {
                out.emplace_back();
                continue;
            }
            out.back().push_back(line);
        }
        out.pop_back();
        return out;
    }
};

TEST(MacNotifierTest, AccessibilityAlertOpensTheSettingsPaneOnlyWhenAsked) {
    struct Case {
        std::string name;
        std::string answer;  // what osascript prints for the dialog
        int open_code;
        std::vector<std::string> programs;  // the programs run, in order
    };
    // The answer text decides: the settings open only for Ouvrir Réglages, and a failing open
    // leads to a second osascript call that brings up the pane another way.
    const std::vector<Case> cases = {
        {"later", "button returned:Plus tard\n", 0, {"osascript"}},
        {"open settings", "button returned:Ouvrir Réglages\n", 0, {"osascript", "open"}},
        {"open fails", "button returned:Ouvrir Réglages\n", 1, {"osascript", "open", "osascript"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCommands fake;
        fake.dir.write("answer", c.answer);
        fake.dir.write("open_code", std::to_string(c.open_code));
        MacNotifier mac(fake.path());
        mac.show_accessibility_alert();
        // Read without polling, so the alert must return only after the programs it runs have
        // finished.
        const auto calls = fake.calls();
        ASSERT_EQ(calls.size(), c.programs.size());
        for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i][0], c.programs[i]);
        // The dialog: osascript -e with every line of the text, the buttons and the title.
        ASSERT_GE(calls[0].size(), 3u);
        EXPECT_EQ(calls[0][1], "-e");
        // The log split the script at its line breaks, so the lines are joined again; each one
        // gets a break, hence the extra one on the expected side.
        std::string script;
        for (std::size_t i = 2; i < calls[0].size(); ++i) script += calls[0][i] + "\n";
        EXPECT_EQ(script, mac_accessibility_alert_script() + "\n");
        for (const char* part :
             {"tell application \"System Events\"",
              "display dialog \"Orbelo a besoin des permissions d'accessibilité pour fonctionner.",
              "2. Allez dans Confidentialité et sécurité → Accessibilité", "4. Relancez l'application\"",
              "buttons {\"Ouvrir Réglages\", \"Plus tard\"} default button 1",
              "with title \"Orbelo - Permissions requises\" with icon caution"})
            EXPECT_NE(script.find(part), std::string::npos) << part;
        if (calls.size() > 1) {
            EXPECT_EQ(calls[1], (std::vector<std::string>{"open", MAC_ACCESSIBILITY_SETTINGS_URL}));
        }
        if (calls.size() > 2) {
            std::string reveal;
            for (std::size_t i = 2; i < calls[2].size(); ++i) reveal += calls[2][i] + "\n";
            EXPECT_EQ(reveal, mac_reveal_accessibility_pane_script() + "\n");
        }
    }
}

// A check counts as granted unless the system clearly says no: a query that fails or isn't
// provided gives true and shows no alert.
TEST(MacNotifierTest, PermissionQueriesNeverBlockAFeatureWhenTheyFail) {
    const Result<bool> failing = fail(ErrorKind::unavailable, "panne");
    struct Case {
        std::string name;
        std::optional<Result<bool>> trusted;  // absent: no native query
        bool checked;
        bool alert_shown;
    };
    const std::vector<Case> cases = {
        {"trusted", Result<bool>(true), true, false},
        {"not trusted", Result<bool>(false), false, true},
        {"query fails", failing, true, false},
        {"no query in this build", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCommands fake;
        fake.dir.write("answer", "button returned:Plus tard\n");
        MacPermissionQueries q;
        if (c.trusted) q.accessibility_trusted = [r = *c.trusted] { return r; };
        MacNotifier mac(fake.path(), q);
        EXPECT_EQ(mac.check_accessibility_permissions(), c.checked);
        EXPECT_EQ(mac.ensure_accessibility_permissions(), c.checked);
        // Counted over both calls above: a plain check that showed its own alert would make it
        // two.
        EXPECT_EQ(fake.calls().size(), c.alert_shown ? 1u : 0u);
    }

    // Screen recording is just as lenient for the check, while a request gives true only when it
    // went through: a failed or absent one gives false. Each line builds a new notifier, so it
    // takes the functions set just before.
    MacPermissionQueries screen;
    screen.screen_capture_preflight = [] { return Result<bool>(false); };
    screen.screen_capture_request = [] { return Status{}; };
    EXPECT_FALSE(MacNotifier({}, screen).check_screen_recording_permission());
    EXPECT_TRUE(MacNotifier({}, screen).request_screen_recording_permission());
    screen.screen_capture_preflight = [failing] { return failing; };
    screen.screen_capture_request = [] { return Status(fail(ErrorKind::unavailable, "refus")); };
    EXPECT_TRUE(MacNotifier({}, screen).check_screen_recording_permission());
    EXPECT_FALSE(MacNotifier({}, screen).request_screen_recording_permission());
    EXPECT_TRUE(MacNotifier().check_screen_recording_permission());
    EXPECT_FALSE(MacNotifier().request_screen_recording_permission());
}

// The permission is judged by whether the listener can start. When it can't, check and ensure both
// return false, and the two together run PowerShell once for the message box. Screen recording
// counts as granted in both cases.
TEST(WindowsToastTest, AccessibilityIsTheKeyboardListenerAndItsAlertAMessageBox) {
    for (bool listener_starts : {true, false}) {
        SCOPED_TRACE(listener_starts);
        FakeCommands fake;
        ToastProcessOptions options;
        options.env = Environment{{"PATH", fake.path()}};
        options.keyboard_listener_probe = [=] { return listener_starts; };
        WindowsToastNotifier windows(options);
        EXPECT_EQ(windows.check_accessibility_permissions(), listener_starts);
        EXPECT_EQ(windows.ensure_accessibility_permissions(), listener_starts);
        EXPECT_TRUE(windows.check_screen_recording_permission());
        const auto calls = fake.calls();
        if (listener_starts) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        // The program, three switches and the script. The log splits arguments at line breaks, so
        // a count of five also shows that the script is a single line, with its breaks written as
        // `n.
        ASSERT_EQ(calls[0].size(), 5u);
        EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 4),
                  (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-Command"}));
        const std::string& script = calls[0][4];
        EXPECT_EQ(script, windows_accessibility_alert_script());
        for (const char* part : {"MessageBoxW([IntPtr]::Zero, \"Orbelo necessite des permissions pour capturer les "
                                 "raccourcis clavier.`n`nSi les raccourcis ne fonctionnent pas, essayez de :`n1. "
                                 "Lancer l'application en tant qu'administrateur`n2. Verifier les parametres de "
                                 "confidentialite Windows\", \"Orbelo - Permissions requises\", 48)"})
            EXPECT_NE(script.find(part), std::string::npos) << script;
    }
    // This quoting has no XML layer: the break becomes `n rather than a reference, and the result
    // includes its enclosing quotes.
    EXPECT_EQ(powershell_string("a`b$c\"d\ne"), "\"a``b`$c`\"d`ne\"");
}

// A private X server with the given extension switches.
std::unique_ptr<DesktopSession> start_xvfb(const std::vector<std::string>& extensions, std::string& why) {
    // The tests need the display alone, so bus and sound stay off. On failure the caller gets a
    // null pointer and finds the reason in why.
    DesktopOptions options;
    options.bus = false;
    options.sound = false;
    options.screen = "320x240x24";
    options.xvfb_args = extensions;
    return DesktopSession::start(options, why);
}

TEST(LinuxNotifierTest, AccessibilityIsTheDisplaysRecordAndXtestExtensions) {
    struct Case {
        std::string name;
        std::vector<std::string> extensions;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"both", {"+extension", "RECORD", "+extension", "XTEST"}, true},
        // The X server switches the two together.
        {"neither", {"-extension", "RECORD"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto server = start_xvfb(c.extensions, why);
        ORBELO_REQUIRE_PREREQUISITE(server != nullptr, "Xvfb (scripts/install-deps.sh): " + why);
        // Declared after the server, so it is destroyed first, before the display it names goes
        // away.
        EnvGuard env;
        env.set("DISPLAY", server->display());
        EXPECT_EQ(LinuxNotifier().check_accessibility_permissions(), c.expected);
    }
    EnvGuard env;
    // Without a display there are no extensions to find, and the answer is a plain false.
    env.unset("DISPLAY");
    EXPECT_FALSE(LinuxNotifier().check_accessibility_permissions());
}

}  // namespace
