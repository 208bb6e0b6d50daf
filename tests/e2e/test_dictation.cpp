// Dictation end to end: the real executable under Xvfb, hotkeys pressed with xdotool, French
// speech from espeak-ng on a PulseAudio source, the fake Mistral AI API, the paste seen in the
// test window and the entry in history.jsonl.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <tuple>

#include "base/files.hpp"
#include "base/text.hpp"
#include "core/llm/prompts.hpp"
#include "e2e_rig.hpp"
#include "support/prerequisite.hpp"

// Last: Xlib's macros would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status
#undef Bool
#undef None

namespace orbelo::test {
namespace {

using Endpoint = FakeMistral::Endpoint;
using namespace std::chrono_literals;

#define START_RIG(rig, ...)                                            \
    const std::string rig##_missing = e2e_missing_requirement();       \
    ORBELO_REQUIRE_PREREQUISITE(rig##_missing.empty(), rig##_missing); \
    std::string why;                                                   \
    auto rig = Rig::start(why __VA_OPT__(, ) __VA_ARGS__);             \
    ASSERT_TRUE(rig) << why;

// The chat request's system and user messages.
std::pair<std::string, std::string> chat_messages(const RecordedRequest& request) {
    auto body = parse_json(request.body).value_or(Json::object());
    std::string system, user;
    for (const auto& m : body.value("messages", Json::array())) {
        const std::string content = m.value("content", Json()).is_string() ? m["content"].get<std::string>() : "";
        if (m.value("role", "") == "system") system = content;
        if (m.value("role", "") == "user") user = content;
    }
    return {system, user};
}

std::string form_field(const FakeForm& form, const std::string& name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second.content;
}

void expect_entry(const Json& entry, const std::string& mode, const std::string& input, const std::string& output) {
    EXPECT_EQ(entry.value("mode", ""), mode);
    EXPECT_EQ(entry.value("input_text", ""), input);
    EXPECT_EQ(entry.value("output_text", ""), output);
    EXPECT_EQ(entry.value("success", false), true);
    ASSERT_TRUE(entry.contains("duration_ms") && entry["duration_ms"].is_number_integer()) << entry.dump();
    EXPECT_GT(entry["duration_ms"].get<long long>(), 0) << entry.dump();
}

TEST(E2eDictation, TranscriptionThenTranslationArePastedAndLogged) {
    START_RIG(rig);
    const std::string dictated = "Bonjour, ceci est une dictée de test.";
    const Clip speech = speak_french(dictated, rig->work_dir());
    ASSERT_FALSE(speech.samples.empty());
    ASSERT_TRUE(xclip_write("avant"));

    rig->fake().set_transcription_text(dictated);
    ASSERT_TRUE(rig->dictate(KEY_TRANSCRIPTION, speech)) << rig->app().output_since(0);
    std::string seen;
    ASSERT_TRUE(rig->wait_window_text(dictated, seen)) << seen << "\n" << rig->app().output_since(0);
    ASSERT_TRUE(rig->wait_history(1)) << rig->app().output_since(0);
    expect_entry(rig->history().back(), "transcription", dictated, dictated);
    // The paste gave the user's clipboard back.
    EXPECT_EQ(xclip_read().data, "avant");

    // What the service heard: the whole sentence as a 16 kHz mono WAV, in French.
    const auto forms = rig->fake().transcription_forms();
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(form_field(forms[0], "model"), "voxtral-mini-latest");
    EXPECT_EQ(form_field(forms[0], "language"), "fr");
    const WavFacts wav = wav_facts(form_field(forms[0], "file"));
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.rate, 16000);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_GE(wav.seconds, speech.seconds());
    EXPECT_GT(wav.peak, 1000);
    // Transcription has no LLM step.
    EXPECT_TRUE(rig->fake().requests_to("/v1/chat/completions").empty());

    // Translation: the same road with one rewrite by the model.
    rig->window().set_text("");
    rig->fake().set_transcription_text("Bonjour tout le monde.");
    rig->fake().push_chat_text("Hello everyone.");
    ASSERT_TRUE(rig->dictate(KEY_TRANSLATION, speak_french("Bonjour tout le monde.", rig->work_dir())))
        << rig->app().output_since(0);
    ASSERT_TRUE(rig->wait_window_text("Hello everyone.", seen)) << seen << "\n" << rig->app().output_since(0);
    ASSERT_TRUE(rig->wait_history(2));
    expect_entry(rig->history().back(), "traduction", "Bonjour tout le monde.", "Hello everyone.");
    const auto chats = rig->fake().requests_to("/v1/chat/completions");
    ASSERT_EQ(chats.size(), 1u);
    const auto [system, user] = chat_messages(chats[0]);
    EXPECT_EQ(system, *get_prompt("traduction_en"));
    EXPECT_EQ(user, "Bonjour tout le monde.");
}

// Takes that end without a result, one after the other on one running program: each prints
// its reason and leaves no paste and no history entry, and the program stays ready.
// The first take after start-up keeps what follows its press as every later take does, with a
// built-in mode's key and with an agent's: a tone that begins as the program takes the key is
// whole in the WAV sent to the speech service, though the settle, the notices and the
// pre-flight probe all come before recording starts.
TEST(E2eDictation, TheFirstTakeAfterStartKeepsWhatFollowsItsPress) {
    const std::string missing = e2e_missing_requirement();
    ORBELO_REQUIRE_PREREQUISITE(missing.empty(), missing);
    constexpr const char* KEY_AGENT = "ctrl+shift+m";
    for (const char* key : {KEY_TRANSCRIPTION, KEY_AGENT}) {
        SCOPED_TRACE(key);
        Rig::Options options;
        options.extra_agents = {rig_agent("memo", "Mémo", KEY_AGENT, "fast")};
        std::string why;
        auto rig = Rig::start(why, options);
        ASSERT_TRUE(rig) << why;
        const Clip beep = tone(rig->mic().rate(), 0.5);
        rig->fake().set_transcription_text("Le début de la prise.");
        ASSERT_TRUE(rig->press(key)) << rig->app().output_since(0);
        rig->mic().play(beep);
        ASSERT_TRUE(rig->wait_recording(true)) << rig->app().output_since(0);
        ASSERT_TRUE(rig->press(key));
        std::vector<FakeForm> forms;
        ASSERT_TRUE(wait_until([&] { return !(forms = rig->fake().transcription_forms()).empty(); },
                               std::chrono::milliseconds(E2E_WAIT)))
            << rig->app().output_since(0);
        ASSERT_EQ(forms.size(), 1u);
        const WavFacts wav = wav_facts(form_field(forms.back(), "file"));
        ASSERT_TRUE(wav.valid);
        ASSERT_GE(wav.loud_first, 0) << "the tone is not in the WAV";
        // Whole: as long as it was played, but for a zero crossing at either end (440 Hz: 2.3 ms).
        const double kept_s = double(wav.loud_last - wav.loud_first + 1) / wav.rate;
        EXPECT_GE(kept_s, beep.seconds() - 0.005)
            << "the take kept " << kept_s << " s of a " << beep.seconds() << " s tone";
    }
}

TEST(E2eDictation, TakesThatFailLeaveNothingBehind) {
    START_RIG(rig);
    const Clip speech = speak_french("Une phrase qui ne sera pas collée.", rig->work_dir());
    ASSERT_FALSE(speech.samples.empty());

    struct Case {
        std::string name;
        std::function<bool(Rig&)> act;
        std::string printed;  // the line that tells why
        std::size_t transcription_requests;
    };
    const std::vector<Case> cases = {
        {"Escape while the service transcribes",
         [&](Rig& r) {
             r.fake().set_delay(Endpoint::transcriptions, 4s);
             const std::size_t before = r.fake().served(Endpoint::transcriptions).size();
             bool ok = r.dictate(KEY_TRANSCRIPTION, speech) &&
                       r.fake().wait_for_arrivals(Endpoint::transcriptions, before + 1, E2E_WAIT) &&
                       r.press("Escape", Rig::Gap::none) &&
                       r.app().wait_line("Échap - Annulation traitement", 0).has_value();
             // The worker learns of the cancel once the service has answered.
             ok = ok && r.app().wait_line("Transcription annulé (après API)", 0).has_value();
             r.fake().set_delay(Endpoint::transcriptions, 0ms);
             return ok;
         },
         "Transcription annulé (après API)", 1},
        {"the speech service answers 429",
         [&](Rig& r) {
             r.fake().push_error(Endpoint::transcriptions, 429, "Requests rate limit exceeded", "2");
             return r.dictate(KEY_TRANSCRIPTION, speech);
         },
         "Quota API dépassé, réessayez dans quelques secondes (429): Requests rate limit exceeded", 1},
        {"a take under 0.3 s",
         [&](Rig& r) {
             // The microphone hears exactly 0.2 s of sound during the take, nothing else.
             r.mic().hold(true);
             bool ok = r.press(KEY_TRANSCRIPTION) && r.wait_recording(true);
             if (ok) r.mic().play(tone(r.mic().rate(), 0.2));
             ok = ok && r.press(KEY_TRANSCRIPTION);
             ok = ok && r.wait_recording(false);
             r.mic().hold(false);
             return ok;
         },
         "⚠️  Audio trop court (0.", 0},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = rig->app().mark();
        const std::size_t requests = rig->fake().served(Endpoint::transcriptions).size();
        ASSERT_TRUE(c.act(*rig)) << rig->app().output_since(from);
        auto line = rig->app().wait_line(c.printed, from);
        ASSERT_TRUE(line) << rig->app().output_since(from);
        EXPECT_EQ(rig->fake().served(Endpoint::transcriptions).size(), requests + c.transcription_requests);
        EXPECT_EQ(rig->window().text(), "");
        EXPECT_TRUE(rig->history().empty());
    }

    // Still ready: the next dictation goes through.
    rig->fake().set_transcription_text("Après les échecs.");
    ASSERT_TRUE(rig->dictate(KEY_TRANSCRIPTION, speech));
    std::string seen;
    ASSERT_TRUE(rig->wait_window_text("Après les échecs.", seen)) << seen << "\n" << rig->app().output_since(0);
    ASSERT_TRUE(rig->wait_history(1));
    EXPECT_EQ(rig->history().size(), 1u);
    EXPECT_TRUE(rig->fake().requests_to("/v1/chat/completions").empty());
}

// The X keyboard map without the V key: the paste chord cannot be sent.
class KeymapWithoutV {
public:
    ~KeymapWithoutV() { restore(); }
    bool apply() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return false;
        XDisplayKeycodes(display_, &min_, &max_);
        KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_), max_ - min_ + 1, &per_code_);
        if (!map) return false;
        for (int code = min_; code <= max_; ++code) {
            KeySym* row = map + (code - min_) * per_code_;
            bool has_v = false;
            for (int i = 0; i < per_code_; ++i) has_v = has_v || row[i] == XK_v || row[i] == XK_V;
            if (!has_v) continue;
            saved_.push_back({code, std::vector<KeySym>(row, row + per_code_)});
            std::vector<KeySym> none(static_cast<std::size_t>(per_code_), NoSymbol);
            XChangeKeyboardMapping(display_, code, per_code_, none.data(), 1);
        }
        XFree(map);
        XSync(display_, False);
        return !saved_.empty();
    }

private:
    void restore() {
        if (!display_) return;
        for (auto& [code, row] : saved_) XChangeKeyboardMapping(display_, code, per_code_, row.data(), 1);
        XSync(display_, False);
        XCloseDisplay(display_);
        display_ = nullptr;
    }
    Display* display_ = nullptr;
    int min_ = 0, max_ = 0, per_code_ = 0;
    std::vector<std::pair<int, std::vector<KeySym>>> saved_;
};

TEST(E2eDictation, RefusedPasteLeavesTheTextOnTheClipboardAndLogsIt) {
    KeymapWithoutV keymap;
    bool applied = false;
    Rig::Options options;
    options.before_start = [&] { applied = keymap.apply(); };
    START_RIG(rig, options);
    ASSERT_TRUE(applied);
    const std::string dictated = "Texte resté dans le presse-papier.";
    rig->fake().set_transcription_text(dictated);
    const std::size_t from = rig->app().mark();
    ASSERT_TRUE(rig->dictate(KEY_TRANSCRIPTION, speak_french(dictated, rig->work_dir())));
    ASSERT_TRUE(rig->wait_history(1)) << rig->app().output_since(from);
    expect_entry(rig->history().back(), "transcription", dictated, dictated);
    EXPECT_TRUE(rig->app().wait_line("📋 [clipboard] Copié: ", from)) << rig->app().output_since(from);
    EXPECT_EQ(xclip_read().data, dictated);
    EXPECT_EQ(rig->window().text(), "");
}

// The default history mode: after the paste has given the user's clipboard back, the result
// is put on the clipboard; a take that fails leaves the clipboard as it was.
TEST(E2eDictation, ClipboardHistoryModeLeavesTheLastResultOnTheClipboard) {
    Rig::Options options;
    options.history_output_mode = "clipboard";
    START_RIG(rig, options);
    const std::string dictated = "Le résultat reste dans le presse-papier.";
    const Clip speech = speak_french(dictated, rig->work_dir());
    ASSERT_FALSE(speech.samples.empty());
    ASSERT_TRUE(xclip_write("avant"));

    rig->fake().set_transcription_text(dictated);
    ASSERT_TRUE(rig->dictate(KEY_TRANSCRIPTION, speech)) << rig->app().output_since(0);
    std::string seen;
    ASSERT_TRUE(rig->wait_window_text(dictated, seen)) << seen << "\n" << rig->app().output_since(0);
    ASSERT_TRUE(rig->wait_history(1)) << rig->app().output_since(0);
    e2e_wait([&] { return xclip_read().data == dictated; });
    EXPECT_EQ(xclip_read().data, dictated) << rig->app().output_since(0);

    // A failed take adds no entry and copies nothing.
    ASSERT_TRUE(xclip_write("entre deux"));
    const std::size_t from = rig->app().mark();
    rig->fake().push_error(Endpoint::transcriptions, 429, "Requests rate limit exceeded", "2");
    ASSERT_TRUE(rig->dictate(KEY_TRANSCRIPTION, speech));
    ASSERT_TRUE(rig->app().wait_line("Quota API dépassé", from)) << rig->app().output_since(from);
    EXPECT_EQ(rig->history().size(), 1u);
    EXPECT_EQ(xclip_read().data, "entre deux");
}

TEST(E2eDictation, CorrectionAndGhostwritingRewriteTheSelection) {
    START_RIG(rig);
    std::string seen;

    // Correction: no recording, the selection goes to the model and its answer replaces it.
    const std::string faulty = "Ceci est une fraze avec des fotes.";
    const std::string corrected = "Ceci est une phrase avec des fautes.";
    rig->window().set_text(faulty);
    rig->window().command("select_all");
    rig->fake().push_chat_text(corrected);
    ASSERT_TRUE(rig->press(KEY_CORRECTION));
    ASSERT_TRUE(rig->wait_window_text(corrected, seen)) << seen << "\n" << rig->app().output_since(0);
    ASSERT_TRUE(rig->wait_history(1));
    expect_entry(rig->history().back(), "correction", faulty, corrected);
    auto chats = rig->fake().requests_to("/v1/chat/completions");
    ASSERT_EQ(chats.size(), 1u);
    auto [system, user] = chat_messages(chats[0]);
    EXPECT_EQ(system, *get_prompt("correction_orthographe"));
    EXPECT_EQ(user, faulty);
    EXPECT_TRUE(rig->fake().transcription_forms().empty());

    // Ghost-writing: the selection is read at the first press, the dictated instructions
    // follow, and the answer replaces the selection.
    const std::string source = "Merci pour votre message.";
    const std::string instructions = "Réponds que je viendrai demain.";
    const std::string reply = "Bonjour, je viendrai demain. Cordialement.";
    rig->window().set_text(source);
    rig->window().command("select_all");
    rig->fake().set_transcription_text(instructions);
    rig->fake().push_chat_text(reply);
    ASSERT_TRUE(rig->dictate(KEY_GHOSTWRITER, speak_french(instructions, rig->work_dir())))
        << rig->app().output_since(0);
    ASSERT_TRUE(rig->wait_window_text(reply, seen)) << seen << "\n" << rig->app().output_since(0);
    ASSERT_TRUE(rig->wait_history(2));
    expect_entry(rig->history().back(), "ghostwriter", instructions, reply);
    chats = rig->fake().requests_to("/v1/chat/completions");
    ASSERT_EQ(chats.size(), 2u);
    const auto expected = get_ghostwriter_prompt(instructions, source);
    std::tie(system, user) = chat_messages(chats[1]);
    EXPECT_EQ(user, expected.first);
    EXPECT_EQ(system, expected.second);
}

// A fresh data directory: the packaged library binds the keys, and dictation works at once.
TEST(E2eDictation, FreshInstallDictatesWithThePackagedKeys) {
    Rig::Options options;
    options.fresh_install = true;
    START_RIG(rig, options);
    const std::string listing = rig->app().output_since(0);
    for (const char* line :
         {"ctrl+space           : Transcription", "ctrl+shift+c         : Correction rapide (Quick)",
          "ctrl+shift+t         : Traduction de la sélection (Quick)", "ctrl+shift+e         : Rédacteur",
          "ctrl+shift+r         : Recherche web", "ctrl+g               : Orbelo"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;

    const std::string dictated = "Première dictée après l'installation.";
    const Clip speech = speak_french(dictated, rig->work_dir());
    ASSERT_FALSE(speech.samples.empty());
    rig->fake().set_transcription_text(dictated);
    ASSERT_TRUE(rig->dictate(KEY_FRESH_TRANSCRIPTION, speech)) << rig->app().output_since(0);
    std::string seen;
    ASSERT_TRUE(rig->wait_window_text(dictated, seen)) << seen << "\n" << rig->app().output_since(0);
    ASSERT_TRUE(rig->wait_history(1)) << rig->app().output_since(0);
    expect_entry(rig->history().back(), "transcription", dictated, dictated);
    EXPECT_TRUE(rig->fake().requests_to("/v1/chat/completions").empty());

    // Ctrl+Shift+E runs the packaged "Rédacteur": the history names it, not the ghost-writer
    // mode its run is kept under.
    const std::string instructions = "Écris que la réunion est reportée.";
    rig->fake().set_transcription_text(instructions);
    rig->fake().push_chat_text("La réunion est reportée à jeudi.");
    ASSERT_TRUE(rig->dictate("ctrl+shift+e", speak_french(instructions, rig->work_dir())))
        << rig->app().output_since(0);
    ASSERT_TRUE(rig->wait_history(2)) << rig->app().output_since(0);
    auto listed = rig->api("GET", "/api/history");
    ASSERT_TRUE(listed && listed->is_array() && !listed->empty()) << (listed ? listed->dump() : "no answer");
    EXPECT_EQ((*listed)[0].value("mode", ""), "ghostwriter") << listed->dump();
    EXPECT_EQ((*listed)[0].value("agent_name", ""), "Rédacteur") << listed->dump();
}

}  // namespace
}  // namespace orbelo::test

namespace orbelo::test {
namespace {

// A bound combination is the program's alone: Ctrl+Shift+C of an agent starts its take and
// reaches no other client (the test window, which holds the focus, logs no C), while a key
// nobody bound, pressed after it, still reaches the window; Escape stays observed only and
// reaches both.
TEST(E2eDictation, GrabbedCombinationReachesNoOtherClient) {
    Rig::Options options;
    options.extra_agents = {rig_agent("notes", "Notes", "ctrl+shift+c", "none")};
    START_RIG(rig, options);
    auto is_key = [](const char* key) {
        return [key](const Json& e) {
            const std::string ev = e.value("event", "");
            return (ev == "key_press" || ev == "key_release") && e.value("key", "") == key;
        };
    };
    rig->window().clear_events();
    ASSERT_TRUE(rig->press("ctrl+shift+c")) << rig->app().output_since(0);
    ASSERT_TRUE(rig->wait_recording(true)) << rig->app().output_since(0);
    // Events reach a client in order: once the later key is in, the C would be too.
    ProcessOptions xdotool;
    xdotool.argv = {"xdotool", "key", "ctrl+shift+z"};
    xdotool.env = current_environment();
    auto pressed = run_process(std::move(xdotool), {}, std::chrono::milliseconds(E2E_WAIT));
    ASSERT_TRUE(pressed && pressed->exit_code == 0);
    ASSERT_TRUE(rig->window().wait_event(is_key("z")));
    EXPECT_FALSE(rig->window().wait_event(is_key("c"), std::chrono::milliseconds(0)))
        << "the grabbed key reached the focused window";

    ASSERT_TRUE(rig->press("Escape", Rig::Gap::none));
    ASSERT_TRUE(rig->wait_recording(false)) << rig->app().output_since(0);
    EXPECT_TRUE(rig->window().wait_event(is_key("esc")));

    // The microphone was opened: the sound libraries' own messages are not on the console.
    for (const auto& line : rig->app().lines_since(0)) {
        EXPECT_EQ(line.find("ALSA lib"), std::string::npos) << line;
        EXPECT_EQ(line.find("Cannot connect to server"), std::string::npos) << line;
        EXPECT_EQ(line.find("jack server"), std::string::npos) << line;
    }
}

// A terminal emulator running one command, its window found by its title and given the focus.
struct Terminal {
    const char* program;
    std::vector<std::string> argv;  // before the command it runs
};

const std::string TERMINAL_TITLE = "orbelo-terminal-check";

// The terminals of the checks: xterm (the primary selection), st and lxterminal (Control+Shift
// chords), urxvt (the primary selection again, another family). A missing one is a missing
// prerequisite (scripts/install-deps.sh installs them).
std::vector<Terminal> terminals_or_skip(std::vector<Terminal> wanted, std::string& missing) {
    for (const Terminal& t : wanted) {
        ProcessOptions probe;
        probe.argv = {"sh", "-c", std::string("command -v ") + t.program};
        auto found = run_process(probe, {}, 10s);
        if (!found || found->exit_code != 0) missing = std::string(t.program) + " missing (scripts/install-deps.sh)";
    }
    return wanted;
}

const Terminal XTERM{"xterm", {"xterm", "-u8", "-T", TERMINAL_TITLE, "-geometry", "40x10+40+40", "-e"}};
const Terminal ST{"st", {"st", "-t", TERMINAL_TITLE, "-g", "40x10+40+40", "-e"}};
const Terminal URXVT{"urxvt", {"urxvt", "-title", TERMINAL_TITLE, "-geometry", "40x10+40+40", "-e"}};
const Terminal LXTERMINAL{"lxterminal", {"lxterminal", "--no-remote", "-t", TERMINAL_TITLE, "--geometry=40x10", "-e"}};

// Starts the terminal on `command` (sh -c, with its arguments) and waits for its window and
// for `ready` (a file the command writes) to exist; the window's id.
std::optional<std::string> open_terminal(const Terminal& t, const std::vector<std::string>& command,
                                         const std::filesystem::path& ready, std::unique_ptr<ChildProcess>& child) {
    ProcessOptions terminal;
    terminal.argv = t.argv;
    terminal.argv.push_back("sh");
    terminal.argv.push_back("-c");
    terminal.argv.insert(terminal.argv.end(), command.begin(), command.end());
    terminal.env = current_environment();
    (*terminal.env)["LC_ALL"] = "C.UTF-8";
    terminal.stdout_mode = OutputMode::discard;
    terminal.stderr_mode = OutputMode::discard;
    auto spawned = ChildProcess::spawn(terminal);
    if (!spawned) return std::nullopt;
    child = std::move(*spawned);
    std::optional<std::string> id;
    const bool shown = e2e_wait([&] {
        ProcessOptions search;
        search.argv = {"xdotool", "search", "--onlyvisible", "--name", "^" + TERMINAL_TITLE + "$"};
        auto r = run_process(search, {}, 10s);
        if (!r || r->exit_code != 0 || trim(r->stdout_text).empty()) return false;
        id = trim(r->stdout_text).substr(0, trim(r->stdout_text).find('\n'));
        return std::filesystem::exists(ready);
    });
    if (!shown) return std::nullopt;
    return id;
}

bool xdotool_ok(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {"xdotool"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = run_process(o, {}, 10s);
    return r && r->exit_code == 0;
}

bool focus_window(const std::string& id) {
    return xdotool_ok({"mousemove", "--window", id, "20", "20", "windowfocus", "--sync", id});
}

// Dictation into terminal emulators: Control+V would type a literal ^V there. Each terminal
// runs a reader that writes what it receives, byte for byte, to a file; the text must land
// exactly, through the chord its window class calls for (xterm: the primary selection and
// Shift+Insert; st: Control+Shift+V).
TEST(E2eDictation, DictationIntoTerminalsLandsExactly) {
    std::string missing;
    const auto cases = terminals_or_skip({XTERM, ST}, missing);
    ORBELO_REQUIRE_PREREQUISITE(missing.empty(), missing);
    START_RIG(rig);
    const std::string dictated = "Écris « ls -la ~/été » puis 100 % exact, d'accord ?";
    const Clip speech = speak_french("Bonjour, ceci est une dictée.", rig->work_dir());
    ASSERT_FALSE(speech.samples.empty());
    rig->fake().set_transcription_text(dictated);
    std::size_t takes = 0;
    for (const Terminal& c : cases) {
        SCOPED_TRACE(c.program);
        const auto received = rig->work_dir() / (std::string(c.program) + ".out");
        std::unique_ptr<ChildProcess> child;
        // Raw bytes, no echo: the file holds exactly what the terminal sent.
        auto id = open_terminal(c, {"stty -icanon -echo min 1; exec cat > \"$0\"", received.string()}, received, child);
        ASSERT_TRUE(id) << "the terminal never showed up";
        ASSERT_TRUE(focus_window(*id));

        ASSERT_TRUE(rig->dictate(KEY_TRANSCRIPTION, speech)) << rig->app().output_since(0);
        std::string seen;
        EXPECT_TRUE(e2e_wait([&] { return (seen = read_file(received).value_or("")) == dictated; }))
            << Json(seen).dump() << "\n"
            << rig->app().output_since(0);
        ASSERT_TRUE(rig->wait_history(++takes)) << rig->app().output_since(0);
        EXPECT_EQ(rig->history().back().value("output_text", ""), dictated);
        child->terminate();
        child->wait(10s);
        ASSERT_TRUE(rig->wait_idle());
    }
}

// The packaged "Correction rapide" key (Control+Shift+C) with a word selected, in terminals and
// in a text field: the word reaches the agent, and the program running in the terminal is never
// sent an interrupt (Control+C, or any Control chord in xterm and urxvt, whose selection is read
// with no key at all). Each terminal runs `sleep`, which a SIGINT would end.
TEST(E2eDictation, SelectionKeyReadsTerminalsWithoutInterruptingThem) {
    std::string missing;
    const auto cases = terminals_or_skip({XTERM, ST, URXVT, LXTERMINAL}, missing);
    ORBELO_REQUIRE_PREREQUISITE(missing.empty(), missing);
    Rig::Options options;
    options.fresh_install = true;
    START_RIG(rig, options);
    const std::string word = "éléphant";
    std::size_t takes = 0;
    auto run_key = [&](const std::string& where) {
        rig->fake().push_chat_text("Éléphant");
        ASSERT_TRUE(rig->press("ctrl+shift+c")) << rig->app().output_since(0);
        ASSERT_TRUE(rig->wait_history(++takes)) << where << "\n" << rig->app().output_since(0);
        EXPECT_EQ(rig->history().back().value("input_text", ""), "SÉLECTION:\n" + word) << where;
        const auto chats = rig->fake().requests_to("/v1/chat/completions");
        ASSERT_EQ(chats.size(), takes) << where;
        EXPECT_EQ(chat_messages(chats.back()).second, "SÉLECTION:\n" + word) << where;
        ASSERT_TRUE(rig->wait_idle()) << where;
    };
    // A text field of another toolkit keeps Control+C.
    rig->window().set_text(word);
    rig->window().command("select_all");
    rig->window().command("focus");
    run_key("test window");
    for (const Terminal& c : cases) {
        SCOPED_TRACE(c.program);
        const auto pid_file = rig->work_dir() / (std::string(c.program) + ".pid");
        std::unique_ptr<ChildProcess> child;
        // Every row shows the word at its start, and the sleep that follows keeps the terminal.
        auto id = open_terminal(c,
                                {"i=0; while [ $i -lt 30 ]; do printf '%s\\n' \"$1\"; i=$((i+1)); done; "
                                 "printf '%s' \"$1\"; echo $$ > \"$0\"; exec sleep 300",
                                 pid_file.string(), word},
                                pid_file, child);
        ASSERT_TRUE(id) << "the terminal never showed up";
        int sleep_pid = 0;
        ASSERT_TRUE(e2e_wait([&] { return (sleep_pid = std::atoi(read_file(pid_file).value_or("").c_str())) > 0; }));
        // A double click on a row selects the word: the terminal owns the primary selection.
        // Tried again at a pace slower than any terminal's multi-click time, so that two tries
        // never make a triple click (a line).
        ASSERT_TRUE(wait_until(
            [&] {
                if (!xdotool_ok(
                        {"mousemove", "--window", *id, "30", "100", "click", "--repeat", "2", "--delay", "60", "1"}))
                    return false;
                ProcessOptions read;
                read.argv = {"xclip", "-selection", "primary", "-o"};
                auto r = run_process(read, {}, 10s);
                return r && r->exit_code == 0 && r->stdout_text == word;
            },
            E2E_WAIT_PLAIN, 1s))
            << "the word could not be selected";
        ASSERT_TRUE(focus_window(*id));

        run_key(c.program);
        EXPECT_EQ(::kill(sleep_pid, 0), 0) << "the sleep in the terminal was ended";
        EXPECT_EQ(trim(read_file("/proc/" + std::to_string(sleep_pid) + "/comm").value_or("")), "sleep");
        EXPECT_TRUE(child->running());
        child->terminate();
        child->wait(10s);
    }
}

}  // namespace
}  // namespace orbelo::test
