/*
 * Checks the client that runs the capsule as a child process and sends it messages as JSON lines
 * on its standard input. Calls put messages in a bounded queue, a writer passes them on, and a
 * child that dies is replaced once a cool-down has passed. The fixture's default child is a stub
 * that copies what it receives to a file, which the tests read back while a fake clock drives the
 * cool-down. Other tests cover the block of recent exchanges, the choice of window, the child's
 * environment and the real executable without a display.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "core/session/children.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "ui/capsule_client.hpp"
#include "ui/capsule_process.hpp"

using namespace orbelo;
using orbelo::test::TempDir;

namespace {

using orbelo::test::WAIT_BOUND;
using orbelo::test::wait_until;

// A file that does not exist yet gives an empty list, so callers can poll before the child has
// created it.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Time in seconds that moves only when a test sets it. The value is atomic so that it can be read
// from another thread while the test changes it.
struct FakeClock {
    std::atomic<double> now{1000.0};
    // The returned function keeps a pointer to this object, so the clock has to outlive the client
    // that uses it.
    std::function<double()> fn() {
        return [this] { return now.load(); };
    }
};

class CapsuleClientTest : public ::testing::Test {
protected:
    // Declared first because the registry and the output path are built from it, and members are
    // initialised in order of declaration. A client is a local of its test, so it is destroyed
    // before these members, which its callbacks refer to.
    TempDir dir;
    FakeClock clock;
    ChildrenRegistry registry{dir / "children.json"};
    std::filesystem::path out = dir / "received.jsonl";

    // Options for the stub child: its first argument is the file it writes to, and extra arguments
    // follow. Pids go through the real registry file, so tests can see which children are on
    // record.
    CapsuleClientOptions options(std::vector<std::string> extra = {}) {
        CapsuleClientOptions o;
        o.command = {CAPSULE_STUB, out.string()};
        o.command.insert(o.command.end(), extra.begin(), extra.end());
        o.clock = clock.fn();
        o.register_pid = [this](pid_t pid) { return registry.add(pid); };
        o.unregister_pid = [this](pid_t pid) { registry.remove(pid); };
        return o;
    }
    // Waits for at least n lines. Messages reach the file through another process, so a test has
    // to wait here before it compares contents.
    bool received(std::size_t n) {
        return wait_until([&] { return read_lines(out).size() >= n; });
    }
};

TEST_F(CapsuleClientTest, FirstMessageStartsTheChildWhichReceivesExactLinesInOrder) {
    CapsuleClient client(options());
    EXPECT_FALSE(client.is_alive());
    ASSERT_TRUE(client.show_recording());
    ASSERT_TRUE(client.is_alive());
    auto pid = client.child_pid();
    ASSERT_TRUE(pid);
    // The child is on record as soon as the call that started it returns.
    EXPECT_EQ(registry.read(), std::vector<pid_t>{*pid});

    EXPECT_TRUE(client.show_processing("Traitement…"));
    EXPECT_TRUE(client.show_tool("Lecture des mails", std::string("read")));
    // An empty kind is left out of the line altogether, as the expected "tool_done" line shows.
    EXPECT_TRUE(client.show_tool_done("ok", std::string()));
    EXPECT_TRUE(client.show_done());
    EXPECT_TRUE(client.show_error());
    EXPECT_TRUE(client.show_stopped());
    EXPECT_TRUE(client.show_reconnecting());
    // Given words and a hold time replace the default three words and 1.2 s of the call before.
    EXPECT_TRUE(client.show_reconnecting({"A"}, 1.0));
    EXPECT_TRUE(client.show_response("Réponse", "**gras** \"cité\"\nligne"));
    // Sent as a "last_exchange" with an empty user request; only the answer and the agent's name
    // are filled in.
    client.set_last_output("texte", "Agent");

    // Compared as text, so the order of keys, the unescaped UTF-8 and the escaped quotes and line
    // break are all part of the check.
    const std::vector<std::string> expected = {
        R"({"type":"recording","label":""})",
        R"({"type":"processing","label":"Traitement…"})",
        R"({"type":"tool","label":"Lecture des mails","kind":"read"})",
        R"({"type":"tool_done","label":"ok"})",
        R"({"type":"done","label":"Collé"})",
        R"({"type":"error","label":"Erreur"})",
        R"({"type":"stopped","label":"Arrêté"})",
        R"({"type":"reconnecting","sequence":["Micro","Reconnecte","Recommencer"],"hold_s":1.2})",
        R"({"type":"reconnecting","sequence":["A"],"hold_s":1.0})",
        R"({"type":"response","title":"Réponse","raw_text":"**gras** \"cité\"\nligne"})",
        R"({"type":"last_exchange","agent_name":"Agent","user_request":"","agent_response":"texte"})",
    };
    ASSERT_TRUE(received(expected.size()));
    EXPECT_EQ(read_lines(out), expected);

    // The close message goes through the same channel, after what was queued before it. The call
    // then sees the child gone and takes its pid off the registry.
    client.shutdown(2.0);
    ASSERT_TRUE(received(expected.size() + 1));
    EXPECT_EQ(read_lines(out).back(), R"({"type":"close"})");
    EXPECT_FALSE(client.is_alive());
    EXPECT_FALSE(process_exists(*pid));
    EXPECT_TRUE(registry.read().empty());
}

// A window that comes after the wait has run out still gets what was sent meanwhile, in order,
// so it shows the state of the moment; those messages count as not delivered.
TEST_F(CapsuleClientTest, ALateWindowCatchesUpWithTheMessagesSentWhileItCame) {
    CapsuleClientOptions o = options();
    // A child whose window is slow: it prints the ready line after half a second, then copies its
    // input to the file. What was sent in the meantime is still there for cat to read.
    o.command = {"/bin/sh", "-c",
                 std::string("sleep 0.5; echo ") + CAPSULE_READY_LINE + "; exec cat > '" + out.string() + "'"};
    o.await_window = true;
    // Far shorter than the child's 0.5 s, so the wait runs out while the window is still to come.
    o.window_timeout = std::chrono::milliseconds(50);
    CapsuleClient client(o);
    EXPECT_FALSE(client.show_recording("Écoute"));
    EXPECT_FALSE(client.show_processing("Avant la fenêtre"));
    // Repeated until a call counts as delivered, so "done" may be written several times. That is
    // why only the first two lines and the last one are checked by position.
    ASSERT_TRUE(wait_until([&] { return client.show_done("Collé"); }));
    ASSERT_TRUE(received(3));
    const auto lines = read_lines(out);
    EXPECT_EQ(lines[0], R"({"type":"recording","label":"Écoute"})");
    EXPECT_EQ(lines[1], R"({"type":"processing","label":"Avant la fenêtre"})");
    EXPECT_EQ(lines.back(), R"({"type":"done","label":"Collé"})");
    client.shutdown(2.0);
}

TEST(CapsuleQueueTest, PastItsCapacityTheOldestIsDropped) {
    CapsuleQueue queue(CAPSULE_QUEUE_MAX);
    // 257 messages go into 256 places: a push succeeds even when it makes room by dropping the
    // oldest, here n = 0.
    for (int i = 0; i < 257; ++i) ASSERT_TRUE(queue.push(Json{{"n", i}}));
    EXPECT_EQ(queue.size(), 256u);
    EXPECT_EQ(queue.dropped(), 1u);
    // After the stop new messages are refused, but those already queued can still be taken out;
    // pop gives nothing once they are gone.
    queue.stop();
    EXPECT_FALSE(queue.push(Json{{"n", 999}}));
    // Starts at 1 because 0 was dropped. The loop takes out 1 to 256, which leaves the counter at
    // 257.
    int expected = 1;
    while (auto m = queue.pop()) EXPECT_EQ((*m)["n"], expected++);
    EXPECT_EQ(expected, 257);
}

// The child stops reading after its first line; big messages fill the pipe, so the writer
// blocks and the queue overflows: what arrives is increasing and ends with the newest 256.
TEST_F(CapsuleClientTest, AStalledChildLosesTheOldestMessagesNeverTheNewest) {
    // The stub holds back its reading until this file exists.
    auto gate = dir / "go";
    CapsuleClient client(options({gate.string()}));
    ASSERT_TRUE(client.show_processing("0"));
    ASSERT_TRUE(received(1));
    // 66 KiB against the 64 KiB a Linux pipe holds by default, so a single message is enough to
    // block the writer.
    const std::string filler(66 * 1024, 'x');  // more than a pipe holds
    const int total = 270;
    // The calls keep succeeding while the writer is stuck: the queue makes room by dropping, and
    // the caller does not wait.
    for (int i = 1; i <= total; ++i) ASSERT_TRUE(client.show_response(std::to_string(i), filler));
    // Creating the file lets the child read on, which frees the writer and drains the queue.
    std::ofstream(gate.string()).put('1');
    // Message 270 is the newest and so the last to arrive; once it is there, the rest has been
    // written.
    ASSERT_TRUE(wait_until([&] {
        auto lines = read_lines(out);
        return !lines.empty() && lines.back().find("\"title\":\"270\"") != std::string::npos;
    }));
    std::vector<int> titles;
    for (const auto& line : read_lines(out)) {
        auto m = parse_json(line);
        ASSERT_TRUE(m);
        // Leaves out the opening "processing" line, which has no title.
        if ((*m)["type"] == "response") titles.push_back(std::stoi((*m)["title"].get<std::string>()));
    }
    // At least the 256 that fit in the queue; a message the writer already held when it blocked
    // comes on top.
    ASSERT_GE(titles.size(), 256u);
    EXPECT_LT(titles.size(), static_cast<std::size_t>(total));
    for (std::size_t i = 1; i < titles.size(); ++i) EXPECT_LT(titles[i - 1], titles[i]);
    std::vector<int> tail(titles.end() - 256, titles.end());
    // The last 256 titles run without a gap from 270 - 255 + 0 = 15 to 270 - 255 + 255 = 270.
    for (int k = 0; k < 256; ++k) EXPECT_EQ(tail[k], total - 255 + k);
}

TEST_F(CapsuleClientTest, AKilledChildIsReplacedOnceTheCooldownHasPassed) {
    CapsuleClient client(options());
    ASSERT_TRUE(client.show_processing("avant"));
    ASSERT_TRUE(received(1));
    const pid_t first = *client.child_pid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // The death is noticed a little after the signal, so it is waited for; otherwise the next
    // message could still go to the dead child.
    ASSERT_TRUE(wait_until([&] { return !client.is_alive(); }));

    // The first start was at 1000.0, so this is 1001.0.
    clock.now = clock.now + 1.0;  // within the cool-down: no new child
    EXPECT_FALSE(client.show_processing("refusé"));
    EXPECT_FALSE(client.is_alive());

    clock.now = clock.now + 4.0;  // 5 s after the first attempt
    ASSERT_TRUE(client.show_processing("après"));
    const pid_t second = *client.child_pid();
    EXPECT_NE(first, second);
    // Only the new pid: the dead child was taken off the registry.
    EXPECT_EQ(registry.read(), std::vector<pid_t>{second});
    ASSERT_TRUE(received(2));
    // "refusé" is absent: a message turned down during the cool-down is not kept for the next
    // child.
    EXPECT_EQ(read_lines(out), (std::vector<std::string>{R"({"type":"processing","label":"avant"})",
                                                         R"({"type":"processing","label":"après"})"}));
    client.shutdown(2.0);
    EXPECT_TRUE(registry.read().empty());
}

TEST_F(CapsuleClientTest, WritingToAChildThatClosedItsInputNeverTakesTheProcessDown) {
    // The child reads one line, then closes its input while it keeps running: later writes meet
    // a closed pipe, which counts as a crash of the child.
    auto o = options();
    // head ends after one line and the shell then closes its own input, so nobody holds the
    // reading end any more, while sleep keeps the process itself running.
    o.command = {"/bin/sh", "-c", "head -n 1 > '" + out.string() + "'; exec 0<&-; sleep 30"};
    CapsuleClient client(std::move(o));
    ASSERT_TRUE(client.show_processing("un"));
    ASSERT_TRUE(received(1));
    const std::string big(256 * 1024, 'y');
    // Repeated because the shell may not have closed its input yet when the first big message is
    // written. The writes that follow meet the closed pipe, whose SIGPIPE would by default end the
    // test process.
    ASSERT_TRUE(wait_until([&] {
        client.show_response("t", big);
        return !client.is_alive();
    }));
    clock.now = clock.now + CAPSULE_RESPAWN_COOLDOWN_S;
    EXPECT_TRUE(client.show_processing("deux"));  // the broken child was replaced
    // The replacement also sleeps for 30 s, so it is given little time to end by itself.
    client.shutdown(0.2);
}

TEST_F(CapsuleClientTest, LevelsNeverStartTheChildAndAreThinned) {
    CapsuleClient client(options());
    // A level alone does not start a child; the test goes on to show that the last output does not
    // either.
    client.push_rms(0.5);
    EXPECT_FALSE(client.child_pid());
    client.set_last_output("texte");  // no child: nothing sent, nothing started
    EXPECT_FALSE(client.child_pid());

    ASSERT_TRUE(client.show_recording("Agent"));
    client.push_rms(0.1);
    clock.now = clock.now + 0.03;
    // Only 0.03 s after the level that was sent. The next one comes 0.06 s after it and passes, so
    // the spacing is measured from the last level sent, not from the dropped one.
    client.push_rms(0.2);  // dropped
    clock.now = clock.now + 0.03;
    client.push_rms(0.3);
    client.set_last_output("");  // nothing at all
    client.show_done();
    // Four lines: the recording, two of the three levels and the done message. The empty last
    // output adds none.
    ASSERT_TRUE(received(4));
    EXPECT_EQ(read_lines(out), (std::vector<std::string>{
                                   R"({"type":"recording","label":"Agent"})", R"({"type":"audio_level","rms":0.1})",
                                   R"({"type":"audio_level","rms":0.3})", R"({"type":"done","label":"Collé"})"}));
}

TEST_F(CapsuleClientTest, ShutdownWithoutChildOnlyForgetsTheMemory) {
    CapsuleClient client(options());
    client.set_last_exchange("question", "réponse", "A");
    EXPECT_EQ(client.get_recent_exchanges().size(), 1u);
    client.shutdown();
    EXPECT_TRUE(client.get_recent_exchanges().empty());
    EXPECT_FALSE(client.child_pid());
    // The stub would have created this file, so its absence confirms that no child was started.
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(CapsuleClientTest, LastExchangeIsCutStoredAndSent) {
    CapsuleClient client(options());
    // An exchange needs both a question and an answer; with either one empty nothing is
    // remembered.
    client.set_last_exchange("", "réponse");
    client.set_last_exchange("question", "");
    EXPECT_TRUE(client.get_recent_exchanges().empty());

    // Starts the child, since storing an exchange does not start one and the line could not be
    // sent.
    ASSERT_TRUE(client.show_processing());
    const std::string answer(1500, 'a');
    // 400 and 1500 characters are cut to 300 for the request and 1000 for the answer.
    client.set_last_exchange(std::string(400, 'q'), answer, "Agent");
    auto kept = client.get_recent_exchanges();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].user_request, std::string(300, 'q'));
    EXPECT_EQ(kept[0].agent_response, std::string(1000, 'a'));
    ASSERT_TRUE(received(2));
    auto sent = parse_json(read_lines(out)[1]);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["agent_response"], std::string(1000, 'a'));
    // The request stays in the client's memory but is sent to the child as an empty string.
    EXPECT_EQ((*sent)["user_request"], "");
}

// ---- follow-up block ------------------------------------------------------------------------

const std::string BLOCK_HEAD =
    "<previous_exchanges optional=\"true\">\n"
    "Ce sont les échanges précédents (réponses d'agents Orbelo), du plus ancien au plus récent. "
    "Ils sont fournis à tout hasard : la nouvelle demande n'a souvent AUCUN lien avec eux.\n"
    "Utilise-les UNIQUEMENT si la demande y fait référence, explicitement ou implicitement (ex: "
    "\"rédige une réponse\", \"reformule en plus court\", \"non plutôt en anglais\", \"et pour le "
    "deuxième ?\").\n"
    "Si la demande se suffit à elle-même, ignore ce bloc totalement : n'y fais aucune allusion, ne "
    "le mentionne pas, ne t'en inspire pas. Traite la demande comme si ce bloc n'existait pas.\n";

// One memory of past exchanges and the text expected from it; an empty text means that no block is
// made.
struct BlockCase {
    const char* name;
    std::vector<double> ages;  // newest first
    // Number of filler characters after the one-digit index, so the stored texts are one character
    // longer than these values.
    std::size_t request_len, response_len;
    std::string expected_lines;  // between the head and the closing tag
};

class FollowupBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(FollowupBlockTest, MatchesItsGoldenText) {
    const auto& c = GetParam();
    FakeClock clock;
    CapsuleClientOptions o;
    o.clock = clock.fn();
    // A command that cannot be started: the block comes from the client's memory alone and needs
    // no child.
    o.command = {"/nonexistent/capsule"};
    CapsuleClient client(o);
    const double now = clock.now;
    // Stored oldest first, each at its own time.
    for (std::size_t i = c.ages.size(); i-- > 0;) {
        // The time is set back before the exchange is stored, which gives it its age once the
        // clock returns to now. With ages 10 and 20, index 1 is stored at now - 20 and index 0 at
        // now - 10.
        clock.now = now - c.ages[i];
        std::string idx = std::to_string(i);
        client.set_last_exchange(idx + std::string(c.request_len, 'r'), idx + std::string(c.response_len, 'a'),
                                 "A" + idx);
    }
    clock.now = now;
    // For "paste" the block is given only when the second argument is true, and it is then the
    // same as for "capsule".
    EXPECT_EQ(client.consume_last_exchange_block("paste", false), "");
    const std::string block = client.consume_last_exchange_block("capsule");
    EXPECT_EQ(client.consume_last_exchange_block("paste", true), block);
    if (c.expected_lines.empty()) {
        EXPECT_EQ(block, "");
    } else {
        EXPECT_EQ(block, BLOCK_HEAD + c.expected_lines + "</previous_exchanges>\n\n");
    }
    EXPECT_EQ(client.consume_last_exchange_block("capsule"), block);  // reading keeps the memory
}

// The lines of one exchange as they stand in the block. The lengths include the leading digit, so
// they must be at least 1: with 0 the unsigned subtraction would wrap to a huge count.
std::string ex_lines(int idx, std::size_t req, std::size_t resp) {
    std::string i = std::to_string(idx);
    return "User: " + i + std::string(req - 1, 'r') + "\nAssistant: " + i + std::string(resp - 1, 'a') + "\n";
}

// The age allowed shrinks for older places: a second exchange passes at 700 s but not at 1300 s, a
// third passes at 550 s but not at 900 s. The output runs from oldest to newest, hence the falling
// indices. In the last case the newest, 299 + 1 and 999 + 1 characters, just fits its limits of
// 300 and 1000, while the older one is cut to 200 and 500.
INSTANTIATE_TEST_SUITE_P(
    AgesAndLengths, FollowupBlockTest,
    ::testing::Values(
        BlockCase{"nothing", {}, 5, 5, ""}, BlockCase{"newest_too_old", {1801}, 5, 5, ""},
        BlockCase{"second_expired", {100, 1300, 1400}, 5, 5, ex_lines(0, 6, 6)},
        BlockCase{"third_expired", {100, 700, 900}, 5, 5, ex_lines(1, 6, 6) + ex_lines(0, 6, 6)},
        BlockCase{"all_valid", {100, 500, 550}, 5, 5, ex_lines(2, 6, 6) + ex_lines(1, 6, 6) + ex_lines(0, 6, 6)},
        BlockCase{"older_cut_to_200_500", {10, 20}, 299, 999, ex_lines(1, 200, 500) + ex_lines(0, 300, 1000)}),
    [](const auto& info) { return std::string(info.param.name); });

// The rows also fix the precedence: on macOS the tk flag wins when both are set, and the qt flag
// alone replaces the panel.
TEST(CapsuleWindowChoiceTest, FlagsAndSystemChooseTheWindow) {
    using platform::System;
    struct Row {
        System system;
        bool tk, qt;
        CapsuleWindowKind expected;
    } rows[] = {
        {System::linux, false, false, CapsuleWindowKind::qt},
        {System::windows, false, false, CapsuleWindowKind::qt},
        {System::macos, false, false, CapsuleWindowKind::mac_panel},
        {System::macos, false, true, CapsuleWindowKind::qt},
        {System::macos, true, true, CapsuleWindowKind::fallback},
        {System::linux, true, false, CapsuleWindowKind::fallback},
    };
    for (const auto& r : rows)
        EXPECT_EQ(choose_capsule_window(r.system, r.tk, r.qt), r.expected)
            << static_cast<int>(r.system) << r.tk << r.qt;
}

TEST(CapsuleEnvironmentTest, TheChildGetsNoSecretsButWhatTheCapsuleReads) {
    ::setenv("MISTRAL_API_KEY", "sk-secret", 1);
    ::setenv("ORBELO_FORCE_QT_CAPSULE", "1", 1);
    ::setenv("CAPSULE_DEBUG", "1", 1);
    auto env = capsule_child_environment();
    // Checked with count because the subscript would insert the missing key. For the two names
    // below the subscript is enough: a missing one would give an empty string and fail.
    EXPECT_EQ(env.count("MISTRAL_API_KEY"), 0u);
    EXPECT_EQ(env["ORBELO_FORCE_QT_CAPSULE"], "1");
    EXPECT_EQ(env["CAPSULE_DEBUG"], "1");
}

// The real executable in its capsule role where no window can be opened: it says so on
// standard error and ends at once with its own code.
TEST(CapsuleProcessTest, WithoutAWindowTheChildSaysSoAndEnds) {
    // What is added to an environment stripped of its display variables; the empty case leaves it
    // stripped.
    struct Case {
        std::string name;
        Environment extra;
    };
    const std::vector<Case> cases = {
        {"fallback window forced", {{"ORBELO_FORCE_TK_CAPSULE", "1"}}},
        {"no display", {}},
        {"a display that does not answer", {{"DISPLAY", ":9999"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions po;
        po.argv = {ORBELO_EXECUTABLE, "--capsule-process"};
        auto env = base_child_environment();
        env.erase("DISPLAY");
        env.erase("WAYLAND_DISPLAY");
        env.erase("QT_QPA_PLATFORM");
        // Added after the removals, otherwise the case's own DISPLAY would be erased again.
        for (const auto& [k, v] : c.extra) env[k] = v;
        po.env = env;
        po.stdin_mode = StdinMode::pipe;
        po.stdout_mode = OutputMode::discard;
        auto child = ChildProcess::spawn(std::move(po));
        ASSERT_TRUE(child);
        (void)(*child)->write_stdin("{\"type\":\"recording\",\"label\":\"\"}\n");
        // Reads until the child closes its standard error, so before the wait: a child blocked on
        // a full pipe would not end.
        const std::string err = (*child)->read_all_stderr();
        auto result = (*child)->wait(orbelo::test::scaled(WAIT_BOUND));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->exit_code, CAPSULE_EXIT_NO_WINDOW);
        EXPECT_NE(err.find("Aucune fenêtre possible"), std::string::npos) << err;
    }
}

TEST(CapsuleWindowChoiceTest, NoWindowReasons) {
    using platform::System;
    // "window" is true where no reason is expected, that is, where the returned text is empty. An
    // empty DISPLAY counts as none, and the forced fallback on Linux changes nothing about the
    // need for a display.
    struct Row {
        System system;
        Environment env;
        bool window;
    } rows[] = {
        {System::linux, {}, false},
        {System::linux, {{"DISPLAY", ""}}, false},
        {System::linux, {{"DISPLAY", ":0"}}, true},
        {System::linux, {{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {System::linux, {{"QT_QPA_PLATFORM", "offscreen"}}, true},
        {System::linux, {{"DISPLAY", ":0"}, {"ORBELO_FORCE_TK_CAPSULE", "1"}}, true},
        {System::linux, {{"ORBELO_FORCE_TK_CAPSULE", "1"}}, false},
        {System::macos, {}, true},
        {System::windows, {{"ORBELO_FORCE_TK_CAPSULE", "1"}, {"ORBELO_FORCE_QT_CAPSULE", "1"}}, true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(capsule_no_window_reason(r.env, r.system).empty(), r.window)
            << static_cast<int>(r.system) << " " << r.env.size();
}

// The client of a capsule without a window refuses messages (so notify falls back to the
// system notification) and starts no child: at once when the environment says so, after the
// first child said so otherwise.
TEST_F(CapsuleClientTest, NoWindowMeansEveryMessageIsRefused) {
    {
        CapsuleClientOptions o = options();
        o.command.clear();  // the real capsule: its environment is checked first
        Environment env = base_child_environment();
        env.erase("DISPLAY");
        env.erase("WAYLAND_DISPLAY");
        env.erase("QT_QPA_PLATFORM");
        o.env = env;
        CapsuleClient client(o);
        EXPECT_FALSE(client.show_done("Terminé!"));
        EXPECT_FALSE(client.show_recording());
        EXPECT_FALSE(client.child_pid());
        // The reason is kept, so the caller can tell a capsule without a window from one that
        // crashed.
        EXPECT_NE(client.no_window(), "");
    }
    CapsuleClientOptions o = options();
    o.command = {ORBELO_EXECUTABLE, "--capsule-process"};
    // Makes a message wait for the child to report its window, which this child cannot do.
    o.await_window = true;
    Environment env = base_child_environment();
    env.erase("WAYLAND_DISPLAY");
    env.erase("QT_QPA_PLATFORM");
    env["DISPLAY"] = ":9999";  // named, but nobody answers there
    o.env = env;
    o.no_window_reason = [] { return std::string(); };  // the child has to tell
    CapsuleClient client(o);
    // Even the first message, sent while the child starts, is not counted as delivered.
    EXPECT_FALSE(client.show_processing("Traitement…"));
    auto pid = client.child_pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(wait_until([&] { return !client.is_alive(); }));
    // The clock moves 10 s, twice the 5 s after which a killed child is replaced, so the refusals
    // below come from the missing window and not from the cool-down.
    clock.now = clock.now + 10;  // past the cool-down: a crash would be restarted now
    EXPECT_FALSE(client.show_error("Erreur"));
    EXPECT_FALSE(client.show_processing("Encore"));
    EXPECT_FALSE(client.child_pid());
    EXPECT_NE(client.no_window(), "");
    // The child that gave up has also been taken off the registry.
    EXPECT_EQ(registry.read(), std::vector<pid_t>{});
}

}  // namespace
