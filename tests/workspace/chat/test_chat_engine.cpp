// A chat turn end to end over a local store on a temporary folder, a scripted model and a
// recording delegator: events in order, the tool loop and its budget, pauses and their
// resumptions, cuts, redaction, documents, naming and the failures that end a turn early.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <mutex>
#include <set>

#include "base/files.hpp"
#include "base/text.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "workspace/chat/engine.hpp"
#include "workspace/projects/script_runner.hpp"

namespace orbelo::workspace::chat {
namespace {

using test::TempDir;

// One scripted model answer: text pieces, tool calls, or a failure.
struct Reply {
    // One text event goes out per piece, so where a test splits its strings decides where the
    // engine sees a delta, or an artifact tag, broken off.
    std::vector<std::string> pieces;
    // Whole tool_call events as built by call(); they go out after the last text piece.
    std::vector<Json> calls;
    // When set, the call ends with a network error before anything is sent, so pieces and calls
    // given beside it are not streamed.
    std::optional<std::string> fail;
};

// Stands in for the model. Every model call takes one reply from the front of the queue, and that
// includes the extra call that names a conversation, so a test that cares about the title queues a
// second reply right after the answer. Once the queue is empty, calls answer with the fallback
// text.
struct ScriptedModel {
    std::mutex mutex;
    std::deque<Reply> replies;
    // The message list of each call, in call order: seen[0] is the first request, and the size
    // tells how many calls were made.
    std::vector<std::vector<LLMMessage>> seen;
    // Runs parallel to seen: tool_counts[i] is how many tools were offered in call i.
    std::vector<std::size_t> tool_counts;
    std::string fallback = "Titre du modele";

    // The returned function holds a pointer to this model, which must therefore outlive the engine
    // that uses it.
    SummaryStream stream() {
        return [this](const std::vector<LLMMessage>& messages, const LLMProvider::StreamOptions& o,
                      const StreamSink& sink) -> Status {
            Reply r;
            {
                // The lock covers the records and the queue alone. It is released before the sink
                // is called, so test code running in the sink may read the model.
                std::lock_guard lock(mutex);
                seen.push_back(messages);
                tool_counts.push_back(o.tools.size());
                if (!replies.empty()) {
                    r = replies.front();
                    replies.pop_front();
                } else {
                    r.pieces = {fallback};
                }
            }
            // The same text serves as both messages of the error, so a test can look for it in the
            // event and in the stored message alike.
            if (r.fail) return tl::unexpected(Error(ErrorKind::network, *r.fail, *r.fail));
            // A refusing sink ends the call with a success status: a reader who left must not look
            // like a failed model. The usage and done events are then not sent.
            for (const auto& p : r.pieces)
                if (!sink({{"type", "text"}, {"delta", p}})) return {};
            for (const auto& c : r.calls)
                if (!sink(c)) return {};
            // Fixed counts, 10 + 5, which the first test finds added up as 15 tokens on the stored
            // message.
            sink({{"type", "usage"}, {"prompt_tokens", 10}, {"completion_tokens", 5}, {"model", "m-test"}});
            sink({{"type", "done"}});
            return {};
        };
    }
};

// Builds a tool call in the shape the stream sink receives. Tests with several calls pass their
// own ids so that the calls stay distinct.
Json call(const std::string& name, Json args, const std::string& id = "c1") {
    return {{"type", "tool_call"}, {"name", name}, {"arguments", std::move(args)}, {"id", id}};
}

// Plays the agents. It notes the arguments exactly as they arrive, which lets tests compare what a
// tool got with the redacted form shown in events and messages.
struct FakeDelegator : AgentDelegatorProtocol {
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> executed;
    std::set<std::string> writers;
    // Replaceable per test: to return a long result, or to act at the very moment a tool is
    // running.
    std::function<ToolResult(const std::string&, const Json&)> answer = [](const std::string&, const Json&) {
        return ToolResult{true, "resultat", Json::object(), std::nullopt, std::nullopt};
    };
    std::vector<ToolSchema> available_tools(const std::optional<Project>&) override {
        return {ToolSchema{"agent_mail", "Mail", Json::object()}};
    }
    ToolResult execute(const std::string& name, const Json& args, const std::optional<Project>&) override {
        {
            // Held for the record alone; answer runs unlocked because a test may do slow work in
            // it, such as copying a folder.
            std::lock_guard lock(mutex);
            executed.emplace_back(name, args);
        }
        return answer(name, args);
    }
    // A name listed in writers makes the turn pause for confirmation instead of running the tool.
    bool is_write_tool(const std::string& name, const std::optional<Project>&) override {
        return writers.count(name) > 0;
    }
    // With no preview of its own, the confirmation card gets the text the engine builds from the
    // tool's name and arguments.
    std::optional<std::string> confirm_preview(const std::string&, const Json&,
                                               const std::optional<Project>&) override {
        return std::nullopt;
    }
    // While empty, steps are labelled from the tool name, agent_mail giving "mail"; once set, this
    // title is shown instead.
    std::optional<std::string> title;
    std::optional<std::string> tool_title(const std::string&, const std::optional<Project>&) override { return title; }
};

// Shared ground of the chat tests: a real store in a temporary folder, with the model, the agents,
// the artifact saver and the clock replaced by fakes whose records the tests read afterwards.
class ChatEngineTest : public ::testing::Test {
protected:
    // The conversation starts under the default title, which is what lets the first finished turn
    // name it; a conversation created under another title keeps it.
    void SetUp() override {
        store = std::make_shared<LocalChatStore>(dir.path() / "chat");
        delegator = std::make_shared<FakeDelegator>();
        conversation = store->create_conversation("Nouvelle conversation")->id;
    }
    // Builds a fresh set for each engine. The functions capture the fixture, so what they record
    // lands in its fields; a test that needs another behaviour replaces single entries of the
    // returned copy.
    ChatEngineDeps deps() {
        ChatEngineDeps d;
        d.stream = model.stream();
        // No project and no script by default; the script fixture overrides both.
        d.get_project = [](const std::string&) { return std::optional<Project>(); };
        d.script_path = [](const std::string&) { return std::optional<fs::path>(); };
        // Notes the attempt before looking at artifacts_on, so a failed save is still visible in
        // saved. Ids follow the number of attempts: the first one after saved is cleared gets
        // "art-1".
        d.save_artifact = [this](const std::string& title, const std::string& content, const std::string& fmt,
                                 const std::string&) -> std::optional<std::string> {
            saved.push_back({title, content, fmt});
            if (!artifacts_on) return std::nullopt;
            return "art-" + std::to_string(saved.size());
        };
        d.usage = [this](const Json& u) { usage.push_back(u); };
        // A fixed clock. Years count from 1900 and months from 0, so 126, 11 and 14 give 14
        // December 2026, and weekday 1 is Monday, as the system prompt is expected to say.
        d.now_local = [] {
            std::tm t{};
            t.tm_year = 126;
            t.tm_mon = 11;
            t.tm_mday = 14;
            t.tm_wday = 1;
            return t;
        };
        d.summarize_logs = [] { return false; };
        return d;
    }
    // Runs a whole turn and returns its events. Every call makes a new engine, so a confirmation
    // answered in a later call proves that the kept action does not depend on one engine instance.
    std::vector<StreamEvent> send(const std::string& text, std::optional<Json> form_response = std::nullopt,
                                  std::optional<std::string> cid = std::nullopt) {
        ChatEngine engine(store, delegator, deps());
        SendRequest r;
        r.conversation_id = cid.value_or(conversation);
        r.content = text;
        r.form_response = std::move(form_response);
        std::vector<StreamEvent> out;
        // This reader accepts every event; send_to is for readers that leave.
        engine.send(r, [&](const StreamEvent& e) {
            out.push_back(e);
            return true;
        });
        return out;
    }
    // A turn read by `sink`, which may refuse an event; `stopped` as the route would ask.
    void send_to(const std::string& text, const EventSink& sink, const StopCheck& stopped = {},
                 std::optional<ChatEngineDeps> with = std::nullopt) {
        // Dependencies passed in replace the default set as a whole, so callers start from deps()
        // and change what they need.
        ChatEngine engine(store, delegator, with ? *with : deps());
        SendRequest r;
        r.conversation_id = conversation;
        r.content = text;
        engine.send(r, sink, stopped);
    }
    static std::vector<std::string> types(const std::vector<StreamEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.type);
        return out;
    }
    // Returns a pointer into the given list, or null when no event has that type. It holds while
    // the list lives and does not grow.
    static const StreamEvent* first(const std::vector<StreamEvent>& events, const std::string& type) {
        for (const auto& e : events)
            if (e.type == type) return &e;
        return nullptr;
    }

    // Declared first, hence destroyed last: the fixture lets go of its store before the temporary
    // folder is removed.
    TempDir dir;
    std::shared_ptr<LocalChatStore> store;
    std::shared_ptr<FakeDelegator> delegator;
    ScriptedModel model;
    std::string conversation;
    // Set to false, the saver records the document but returns no id, as a failed save would.
    bool artifacts_on = true;
    std::vector<std::vector<std::string>> saved;
    std::vector<Json> usage;
};

// A first turn costs two model calls, the answer and then the title, and the title event comes
// between usage and done. The second turn must go without the title call.
TEST_F(ChatEngineTest, FirstTurnStreamsStoresAndNamesSecondDoesNot) {
    // The braces fill a Reply in order: pieces, calls, failure.
    model.replies.push_back({{"Bon", "jour"}, {}, {}});
    model.replies.push_back({{"\"Salutations du matin\"  "}, {}, {}});  // the title call
    auto events = send("Salut");
    EXPECT_EQ(types(events), (std::vector<std::string>{"text", "text", "usage", "title", "done"}));
    // The quotes and trailing spaces of the model's title are gone, in the event and in the store.
    EXPECT_EQ(events[3].data["title"], "Salutations du matin");
    EXPECT_EQ(store->get_conversation(conversation)->title, "Salutations du matin");
    auto messages = store->get_messages(conversation);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].content, "Bonjour");
    // The done event names the stored answer, which ties the streamed text to its message.
    EXPECT_EQ(events.back().data["message_id"], *messages[1].id);
    EXPECT_EQ(messages[1].metadata["tokens"], 15);
    EXPECT_EQ(messages[1].metadata["model"], "m-test");
    // The system prompt carries the date in French.
    EXPECT_NE(model.seen[0][0]["content"].get<std::string>().find("Nous sommes le lundi 14 decembre 2026."),
              std::string::npos);
    ASSERT_EQ(usage.size(), 1u);  // the title call is not reported

    // One reply is enough here. Were a title asked for again, the fallback text would answer and a
    // title event would show up in the list.
    model.replies.push_back({{"Encore"}, {}, {}});
    EXPECT_EQ(types(send("Et ensuite ?")), (std::vector<std::string>{"text", "usage", "done"}));
}

// Six replies in a row ask for a tool, but five run. The sixth request gets an error step in place
// of a run, then one more call without tools must produce the answer, and the title call makes
// eight in all.
TEST_F(ChatEngineTest, ToolLoopStopsAtTheBudgetAndCutsLongResults) {
    for (int i = 0; i < 6; ++i)
        model.replies.push_back({{}, {call("agent_mail", {{"q", i}}, "c" + std::to_string(i))}, {}});
    model.replies.push_back({{"Voici la synthese."}, {}, {}});
    // 7000 characters, 1000 past the bound, so that every result is cut.
    delegator->answer = [](const std::string&, const Json&) {
        return ToolResult{true, std::string(7000, 'r'), Json::object(), std::nullopt, std::nullopt};
    };
    auto events = send("Lis mes mails");
    EXPECT_EQ(delegator->executed.size(), 5u);
    int running = 0, done = 0;
    const StreamEvent* budget = nullptr;
    for (const auto& e : events) {
        if (e.type != "tool") continue;
        if (e.data["status"] == "running") ++running;
        if (e.data["status"] == "done") {
            ++done;
            const std::string result = e.data["result"];
            EXPECT_EQ(result, std::string(6000, 'r') + "\n[… résultat tronqué : 7000 caractères au total]");
            EXPECT_EQ(e.data["label"], "mail");
        }
        // The refused sixth request. The pointer stays valid because events is not changed after
        // this loop.
        if (e.data["status"] == "error") budget = &e;
    }
    EXPECT_EQ(running, 5);
    EXPECT_EQ(done, 5);
    ASSERT_NE(budget, nullptr);
    EXPECT_EQ(budget->data["name"], "");
    // The last call had no tools and saw the budget message; the tool turns carried the cut text.
    ASSERT_EQ(model.seen.size(), 8u);  // 6 rounds, the final answer, the title
    // Index 6 is the seventh call. With no tools on offer the model can do nothing but write its
    // answer.
    EXPECT_EQ(model.tool_counts[6], 0u);
    EXPECT_EQ(model.seen[6].back()["role"], "user");
    // The second request ends with the result of the first tool run; the entry just before it is
    // the assistant message that asked for that run.
    const Json& tool_turn = model.seen[1].back();
    EXPECT_EQ(tool_turn["role"], "tool");
    // Compared in characters, not bytes, since the note itself holds accented letters and an
    // ellipsis that take several bytes in UTF-8.
    EXPECT_EQ(utf8_length(tool_turn["content"].get<std::string>()),
              6000u + utf8_length("\n[… résultat tronqué : 7000 caractères au total]"));
    // Arguments go back to the model as a JSON string, not as an object, hence the escaped quotes.
    EXPECT_EQ(model.seen[1][model.seen[1].size() - 2]["tool_calls"][0]["function"]["arguments"], "{\"q\":0}");
    auto messages = store->get_messages(conversation);
    EXPECT_EQ(messages.back().content, "Voici la synthese.");
    const Json& entries = messages.back().metadata["tool_calls"];
    // Five entries for six requests: the refusal over budget is shown to the reader but not kept
    // as a step.
    ASSERT_EQ(entries.size(), 5u);
    // The conversation keeps just the first 500 characters of a result, far less than the 6000
    // sent to the page and the model.
    EXPECT_EQ(entries[0]["result_snippet"].get<std::string>().size(), 500u);
}

TEST_F(ChatEngineTest, RedactionReachesNestedObjectsAndLists) {
    const Json args = {{"api_key", "k1"},
                       {"headers", {{"Authorization", "Bearer x"}, {"accept", "json"}}},
                       {"items", Json::array({{{"token", "t1"}, {"name", "a"}}, "plain"})},
                       {"author", "Ana"},
                       {"subject", "Devis"}};
    // The function returns a redacted copy; args stays whole and is reused below as what the tool
    // must receive.
    const Json shown = redact_arguments(args);
    EXPECT_EQ(shown["api_key"], REDACTED);
    EXPECT_EQ(shown["headers"]["Authorization"], REDACTED);
    EXPECT_EQ(shown["headers"]["accept"], "json");
    // Lists are walked item by item: the object inside loses its token and keeps its name, and the
    // plain string beside it is left as it is.
    EXPECT_EQ(shown["items"][0]["token"], REDACTED);
    EXPECT_EQ(shown["items"][0]["name"], "a");
    EXPECT_EQ(shown["items"][1], "plain");
    EXPECT_EQ(shown["author"], REDACTED);
    EXPECT_EQ(shown["subject"], "Devis");
    // A value that is neither object nor list has no key to judge by and comes back unchanged.
    EXPECT_EQ(redact_arguments(Json("texte")), "texte");

    // Neither the running event nor the stored entry keeps a secret; the tool gets it.
    model.replies.push_back({{}, {call("agent_mail", args)}, {}});
    model.replies.push_back({{"Fait."}, {}, {}});
    auto events = send("Envoie");
    EXPECT_EQ(first(events, "tool")->data["arguments"], shown);
    // Redaction applies to what is shown and stored; the call itself runs with the real values.
    EXPECT_EQ(delegator->executed.at(0).second, args);
    EXPECT_EQ(store->get_messages(conversation).back().metadata["tool_calls"][0]["arguments"], shown);
}

// The whole life of a write action: paused, confirmed once, then refused when the same
// confirmation comes again or when one is made up.
TEST_F(ChatEngineTest, WriteToolPausesAndOnlyTheKeptActionRunsOnConfirmation) {
    delegator->writers = {"agent_writer"};
    const Json args = {{"to", "ana@example.com"}, {"password", "s3cret"}};
    // The reply asks for a write and a read together. The pause comes before either runs, and the
    // later confirmation runs the write alone; the read is not taken up again.
    model.replies.push_back({{"Je prepare."}, {call("agent_writer", args, "w1"), call("agent_mail", {}, "m1")}, {}});
    auto events = send("Ecris a Ana");
    // No title event: a paused turn leaves the naming to a later one.
    EXPECT_EQ(types(events), (std::vector<std::string>{"text", "usage", "form", "done"}));
    EXPECT_TRUE(delegator->executed.empty());
    const Json& form = events[2].data;
    // The card lists one line per argument, with the password already replaced. The agent's name
    // comes from the tool name, agent_writer giving "writer".
    EXPECT_EQ(form["message"],
              "L'agent « writer » va effectuer une action d'écriture.\n\n- Outil : agent_writer\n- to : "
              "ana@example.com\n- password : [REDACTED]\n\nConfirmer avant de poursuivre ?");
    ASSERT_EQ(form["form"].size(), 2u);
    EXPECT_EQ(form["form"][0]["value"], "confirm");
    EXPECT_EQ(form["form"][1]["value"], "cancel");
    // This is what the page sends back to resume. It is copied so that the answer below can start
    // from it.
    Json resume = form["resume"];
    EXPECT_EQ(resume["_confirm"], true);
    // The page holds a placeholder, so the real password has to come from the copy kept on the
    // server.
    EXPECT_EQ(resume["inputs"]["password"], REDACTED);
    auto messages = store->get_messages(conversation);
    EXPECT_EQ(messages.back().metadata["awaiting_confirm"], true);
    EXPECT_EQ(events[3].data["message_id"], *messages.back().id);
    // The card is kept with the paused message, so that a page opened again shows it.
    EXPECT_EQ(messages.back().metadata["pending_form"], form);

    // The browser's copy of the arguments is ignored: the kept ones run, once.
    Json answer = resume;
    // A changed recipient and no password: of these inputs just the choice to confirm may have an
    // effect.
    answer["inputs"] = {{"to", "mallory@example.com"}, {"_confirm_action", "confirm"}};
    auto confirmed = send("", answer);
    // No usage event, because confirming goes straight to the tool without a model call.
    EXPECT_EQ(types(confirmed), (std::vector<std::string>{"text", "done"}));
    ASSERT_EQ(delegator->executed.size(), 1u);
    EXPECT_EQ(delegator->executed[0].first, "agent_writer");
    // Equal to the first arguments, with the original recipient and the real password.
    EXPECT_EQ(delegator->executed[0].second, args);
    messages = store->get_messages(conversation);
    // The message before last stands for the user's click, since the turn was sent with empty
    // text.
    EXPECT_EQ(messages[messages.size() - 2].content, "(action confirmee)");
    EXPECT_EQ(messages.back().metadata["tool_calls"][0]["arguments"]["password"], REDACTED);

    // The kept action was used up by the first confirmation, so the same answer now gets an error
    // and the count of runs stays at one.
    auto replay = send("", answer);
    EXPECT_EQ(types(replay), (std::vector<std::string>{"error", "done"}));
    EXPECT_EQ(replay[0].data["message"],
              "Cette confirmation n'est plus valable : redemande l'action pour la confirmer à nouveau.");
    EXPECT_EQ(delegator->executed.size(), 1u);

    // A forged confirmation without a kept action runs nothing.
    Json forged = {{"tool_name", "agent_writer"}, {"inputs", {{"_confirm_action", "confirm"}}}, {"_confirm", true}};
    EXPECT_EQ(types(send("", forged)), (std::vector<std::string>{"error", "done"}));
    EXPECT_EQ(delegator->executed.size(), 1u);
}

// Both an explicit cancel and an answer with no choice in it must count as a refusal: a write
// needs a clear "confirm".
TEST_F(ChatEngineTest, CancelOrMissingActionRunsNothing) {
    delegator->writers = {"agent_writer"};
    delegator->title = "Rédacteur";  // the agent's name
    for (const Json& inputs : {Json{{"_confirm_action", "cancel"}}, Json::object()}) {
        model.replies.push_back({{}, {call("agent_writer", {{"to", "x"}})}, {}});
        auto paused = send("Ecris");
        // rfind with position 0 tests whether the text starts with this sentence. The form is
        // event 1 here because the reply has no text, which leaves usage, form and done.
        EXPECT_EQ(paused[1].data["message"].get<std::string>().rfind(
                      "L'agent « Rédacteur » va effectuer une action d'écriture.", 0),
                  0u);
        Json resume = paused[1].data["resume"];
        resume["inputs"] = inputs;
        // Counted after the pause, so the difference below is what the cancellation adds: one
        // message, and none for the user's click.
        const std::size_t before = store->get_messages(conversation).size();
        auto events = send("", resume);
        EXPECT_EQ(types(events), (std::vector<std::string>{"text", "done"})) << inputs.dump();
        EXPECT_EQ(events[0].data["delta"], "Action annulee.");
        auto messages = store->get_messages(conversation);
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_EQ(messages.back().metadata["confirm_cancelled"], true);
    }
    EXPECT_TRUE(delegator->executed.empty());
}

// Without the confirmation mark, an answered form may resume a script and nothing else. Naming an
// agent tool here must not become a way to run it without the model.
TEST_F(ChatEngineTest, FormResumptionOnlyFeedsScripts) {
    auto events = send("", Json{{"tool_name", "agent_mail"}, {"inputs", {{"a", 1}}}});
    EXPECT_EQ(types(events), (std::vector<std::string>{"error", "done"}));
    EXPECT_TRUE(delegator->executed.empty());
}

// Two early ends compared: a failing model still leaves a stored answer and a title, while an
// unknown conversation stops before the model is asked.
TEST_F(ChatEngineTest, ModelFailureAndUnknownConversation) {
    model.replies.push_back({{}, {}, std::string("API Mistral indisponible")});
    model.replies.push_back({{}, {}, std::string("toujours indisponible")});  // the title call
    auto events = send("Bonjour a tous les deux et bonne journee");
    // No usage event, since the scripted failure returns before sending anything.
    EXPECT_EQ(types(events), (std::vector<std::string>{"error", "title", "done"}));
    EXPECT_EQ(events[0].data["message"], "Erreur LLM : API Mistral indisponible");
    // With the title call failing too, the name is made from the user's own words: the first six,
    // then an ellipsis.
    EXPECT_EQ(events[1].data["title"], "Bonjour a tous les deux et…");
    auto messages = store->get_messages(conversation);
    // The answer is stored although empty, so the error stays in the conversation after the stream
    // has ended.
    EXPECT_EQ(messages.back().content, "");
    EXPECT_EQ(messages.back().metadata["error"], "API Mistral indisponible");

    const std::size_t calls = model.seen.size();
    auto unknown = send("Bonjour", std::nullopt, std::string("inconnue"));
    EXPECT_EQ(types(unknown), (std::vector<std::string>{"error", "done"}));
    // No message was stored, so done has no id to give.
    EXPECT_TRUE(unknown[1].data["message_id"].is_null());
    EXPECT_EQ(model.seen.size(), calls);
}

// Naming depends on the conversation still having its default title, not on the turn being the
// first one.
TEST_F(ChatEngineTest, PausedFirstTurnIsNamedByTheNextOne) {
    delegator->writers = {"agent_writer"};
    model.replies.push_back({{}, {call("agent_writer", {})}, {}});
    EXPECT_EQ(first(send("Premier"), "title"), nullptr);
    model.replies.push_back({{"Ok"}, {}, {}});
    // Taken by the title call, which follows the "Ok" answer.
    model.replies.push_back({{"Deuxieme sujet"}, {}, {}});
    auto events = send("Deuxieme");
    ASSERT_NE(first(events, "title"), nullptr);
    EXPECT_EQ(store->get_conversation(conversation)->title, "Deuxieme sujet");
}

// The model opens a document and stops without closing it. The end of the answer must close it, so
// an end event is sent and the content saved just as for a complete block. The two rounds compare
// a save that works with one that fails.
TEST_F(ChatEngineTest, DocumentsAreCutSavedAndFlushed) {
    for (bool on : {true, false}) {
        artifacts_on = on;
        // Restarts the numbering, so the saved document is "art-1" again.
        saved.clear();
        model.replies.push_back(
            {{"Voici : <orbelo:artifact title=\"Devis\" type=\"html\"><p>A</p>", "<p>B</p>"}, {}, {}});
        auto events = send("Un devis");
        const StreamEvent* end = first(events, "artifact_end");
        ASSERT_NE(end, nullptr);
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0][0], "Devis");
        EXPECT_EQ(saved[0][1], "<p>A</p><p>B</p>");
        EXPECT_EQ(saved[0][2], "html");
        auto stored = store->get_messages(conversation).back();
        // The message text keeps what stood outside the block, trimmed.
        EXPECT_EQ(stored.content, "Voici :");
        const Json& ref = stored.metadata["artifacts"][0];
        // A saved document is referred to by its id. When the save failed the content stays in the
        // message, since it would otherwise be lost.
        if (on) {
            EXPECT_EQ(end->data["id"], "art-1");
            EXPECT_FALSE(ref.contains("content"));
        } else {
            EXPECT_TRUE(end->data["id"].is_null());
            EXPECT_EQ(ref["content"], "<p>A</p><p>B</p>");
        }
    }
}

TEST_F(ChatEngineTest, ReaderLeavingKeepsThePartialAnswerAndItsDocument) {
    // The page goes away while a document is being written: the sink refuses the next event.
    model.replies.push_back(
        {{"Voici le début. ", "<orbelo:artifact title=\"Compte rendu\">Point 1", " et point 2</orbelo:artifact>"},
         {},
         {}});
    std::vector<std::string> seen;
    send_to("Fais le compte rendu de la réunion de lundi", [&](const StreamEvent& e) {
        seen.push_back(e.type);
        return e.type != "artifact_delta";
    });
    // The refused event is the last one offered: neither an end of the document nor a done
    // follows.
    EXPECT_EQ(seen, (std::vector<std::string>{"text", "artifact_start", "artifact_delta"}));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0][0], "Compte rendu");
    // The block was cut after "Point 1". That much is saved as the document, and the third piece
    // does not get in.
    EXPECT_EQ(saved[0][1], "Point 1");
    auto messages = store->get_messages(conversation);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].role, Role::assistant);
    EXPECT_EQ(messages[1].content, "Voici le début.");
    EXPECT_EQ(messages[1].metadata["interrupted"], true);
    EXPECT_EQ(messages[1].metadata["artifacts"][0]["id"], "art-1");
    EXPECT_EQ(messages[1].metadata["artifacts"][0]["title"], "Compte rendu");
    // Named without another model call.
    EXPECT_EQ(model.seen.size(), 1u);
    EXPECT_EQ(store->get_conversation(conversation)->title, "Fais le compte rendu de la…");

    // The reader is found gone while the model is silent: the stream is ended from the turn's
    // stop check, and that is no model failure.
    std::atomic<bool> gone{false};
    // The stream below captures locals by reference, which works because send_to returns only when
    // the turn is over.
    ChatEngineDeps d = deps();
    d.stream = [&](const std::vector<LLMMessage>&, const LLMProvider::StreamOptions& o,
                   const StreamSink& sink) -> Status {
        sink({{"type", "text"}, {"delta", "Je cherche"}});
        orbelo::test::wait_until([&] { return o.should_stop && o.should_stop(); });
        // The kind cancelled separates a stopped transfer from a real failure: the message is
        // marked interrupted and carries no error.
        return tl::unexpected(Error(ErrorKind::cancelled, "Transfert interrompu", "cancelled by caller"));
    };
    seen.clear();
    send_to(
        "Et la suite ?",
        [&](const StreamEvent& e) {
            seen.push_back(e.type);
            gone = true;  // the watcher notices the page left just after this event
            return true;
        },
        [&] { return gone.load(); }, d);
    EXPECT_EQ(seen, (std::vector<std::string>{"text"}));
    messages = store->get_messages(conversation);
    // Two turns, each with its question and its partial answer.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[3].content, "Je cherche");
    EXPECT_EQ(messages[3].metadata["interrupted"], true);
    EXPECT_FALSE(messages[3].metadata.contains("error"));
}

// Two things that must not happen: renaming a conversation whose title was chosen, and keeping a
// document made of nothing but blanks.
TEST_F(ChatEngineTest, ChosenTitleStaysAndAnEmptyBlockMakesNoDocument) {
    conversation = store->create_conversation("Budget 2027")->id;
    model.replies.push_back({{"<orbelo:artifact title=\"Vide\">\n \n</orbelo:artifact>Rien à garder."}, {}, {}});
    auto events = send("Prépare le budget");
    // The page is told of the block as it opens, before its content is known, so the three
    // document events still go out; the null id at the end says that nothing was kept.
    EXPECT_EQ(types(events),
              (std::vector<std::string>{"artifact_start", "artifact_delta", "artifact_end", "text", "usage", "done"}));
    EXPECT_TRUE(events[2].data["id"].is_null());
    EXPECT_TRUE(saved.empty());
    auto stored = store->get_messages(conversation).back();
    EXPECT_EQ(stored.content, "Rien à garder.");
    EXPECT_FALSE(stored.metadata.contains("artifacts"));
    EXPECT_EQ(store->get_conversation(conversation)->title, "Budget 2027");
    // One call, the answer. A title call would have made it two.
    EXPECT_EQ(model.seen.size(), 1u) << "no title asked of the model";
}

// The draft files of a chat folder.
std::vector<fs::path> drafts_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The overloads with an error code do not throw: a missing folder gives an empty list, and an
    // error on the way ends the walk with what was found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ANSWER_DRAFT_EXTENSION) out.push_back(it->path());
    return out;
}

// A model that writes `pieces`, then waits until the test has looked (as a program killed at
// that moment would have left things), then writes `tail`. Later calls (the title) answer
// "Titre du modele".
struct PausingModel {
    // pieces go out before the pause and tail after it, so a snapshot taken at the pause holds
    // nothing of tail.
    std::vector<std::string> pieces, tail;
    std::mutex m;
    std::condition_variable cv;
    // Set by the model and by the test respectively, both under m, so a signal given before the
    // other side waits is not lost.
    bool paused = false, resume = false;
    int calls = 0;
    SummaryStream stream() {
        return [this](const std::vector<LLMMessage>&, const LLMProvider::StreamOptions&,
                      const StreamSink& sink) -> Status {
            bool first;
            {
                std::lock_guard lock(m);
                // The first call is the one that pauses. A title call that paused too would hold
                // the turn until its wait ran out.
                first = calls++ == 0;
            }
            if (!first) {
                sink({{"type", "text"}, {"delta", "Titre du modele"}});
                return {};
            }
            for (const auto& p : pieces) sink({{"type", "text"}, {"delta", p}});
            {
                std::unique_lock lock(m);
                paused = true;
                cv.notify_all();
                // The time limit lets a test that has already failed come to its end instead of
                // hanging.
                cv.wait_for(lock, std::chrono::seconds(30), [&] { return resume; });
            }
            for (const auto& p : tail) sink({{"type", "text"}, {"delta", p}});
            return {};
        };
    }
    // Runs `look` while the answer is half written.
    void at_pause(const std::function<void()>& look) {
        {
            std::unique_lock lock(m);
            // A failed assertion leaves this function alone, not the test, so the caller still
            // reaches its join.
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return paused; }));
        }
        // Runs without the lock. The model stays put meanwhile, because resume is set only
        // afterwards.
        look();
        std::lock_guard lock(m);
        resume = true;
        cv.notify_all();
    }
};

// Copies the chat folder while an answer is half written and treats the copy as the disk left by a
// killed program. The live turn is then finished and must clean up after itself, while the copy is
// recovered from its draft.
TEST_F(ChatEngineTest, AnswerKeptAsItStreamsIsReadBackAfterACrash) {
    PausingModel pm;
    // One document closed before the pause and one still open, because the two are recovered
    // differently.
    pm.pieces = {"Voici le devis. ",
                 "<orbelo:artifact title=\"Devis\" type=\"html\"><p>Total</p>",
                 "</orbelo:artifact>",
                 " Et la lettre : ",
                 "<orbelo:artifact title=\"Lettre\">Madame, ",
                 "Monsieur"};
    pm.tail = {" fin</orbelo:artifact>"};
    ChatEngineDeps d = deps();
    d.stream = pm.stream();
    // With no waiting period every piece reaches the draft at once, so the copy holds all six.
    d.draft_period = std::chrono::milliseconds(0);
    const fs::path chat_dir = dir.path() / "chat", crashed = dir.path() / "crashed";
    const std::string question = "Prépare le devis et la lettre pour Dupont";
    // The turn blocks until its answer is complete, so it needs its own thread while this one
    // looks at the files.
    std::thread turn([&] {
        send_to(
            question, [](const StreamEvent&) { return true; }, {}, d);
    });
    std::string draft_text;
    pm.at_pause([&] {
        std::error_code ec;  // the index saver may be replacing its file meanwhile
        fs::copy(chat_dir, crashed, fs::copy_options::recursive, ec);
        auto drafts = drafts_in(crashed);
        ASSERT_EQ(drafts.size(), 1u);
        draft_text = read_file(drafts[0]).value_or("");
    });
    // Comes before the next fatal assertion: leaving the test with the thread still joinable would
    // end the whole program. A failure inside the look shows up as an empty draft_text just below.
    turn.join();
    ASSERT_FALSE(draft_text.empty());
    // The first line of a draft is a header holding the id the answer will be stored under. That
    // id is what later tells whether the answer already made it into the conversation.
    const Json header = Json::parse(draft_text.substr(0, draft_text.find('\n')));

    // The turn ended: its draft is gone and its message bears the draft's id.
    EXPECT_TRUE(drafts_in(chat_dir).empty());
    auto finished = store->get_messages(conversation);
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[1].id, header["message_id"].get<std::string>());
    EXPECT_FALSE(finished[1].metadata.contains("interrupted"));

    // After the crash: the drafts of the running program are left alone; read back as after a
    // restart, a line cut short by the kill is skipped.
    LocalChatStore after(crashed);
    // Just the question: opening the store did not read the draft back.
    EXPECT_EQ(after.get_messages(conversation).size(), 1u);
    const fs::path draft = drafts_in(crashed).at(0);
    ASSERT_TRUE(append_file(draft, "{\"text\": \"jamais vu"));
    // Saved for the last part of the test, since recovery removes the draft it reads.
    fs::copy_file(draft, dir.path() / "draft.copy");
    // Returns how many answers were restored. The option takes in drafts of the running program,
    // needed here because this very process wrote them.
    EXPECT_EQ(after.recover_answer_drafts(LocalChatStore::DraftOwners::own_too), 1u);
    auto messages = after.get_messages(conversation);
    ASSERT_EQ(messages.size(), 2u);
    const ChatMessage& answer = messages[1];
    EXPECT_EQ(answer.role, Role::assistant);
    // The text is rebuilt from the six pieces with the document blocks taken out, as for an answer
    // that ended normally.
    EXPECT_EQ(answer.content,
              strip_artifacts(pm.pieces[0] + pm.pieces[1] + pm.pieces[2] + pm.pieces[3] + pm.pieces[4] + pm.pieces[5]));
    EXPECT_EQ(answer.content.find("jamais vu"), std::string::npos);
    EXPECT_EQ(answer.metadata["interrupted"], true);
    // The first document was saved before the stop and needs just its id. The second was still
    // open, so it has no id and carries its content; its tag named no type, which gives markdown.
    EXPECT_EQ(answer.metadata["artifacts"],
              (Json::array(
                  {{{"id", "art-1"}, {"title", "Devis"}, {"atype", "html"}},
                   {{"id", nullptr}, {"title", "Lettre"}, {"atype", "markdown"}, {"content", "Madame, Monsieur"}}})));
    // Named without the model, from the first six words of the question: "Prépare le devis et la
    // lettre…".
    EXPECT_EQ(after.get_conversation(conversation)->title, heuristic_title(question));
    EXPECT_TRUE(drafts_in(crashed).empty());
    // Running recovery again finds nothing, so a repeated start adds no second copy.
    EXPECT_EQ(after.recover_answer_drafts(LocalChatStore::DraftOwners::own_too), 0u);

    // Killed between storing the answer and removing its draft: the answer is not doubled.
    fs::copy_file(dir.path() / "draft.copy", chat_dir / draft.filename());
    // The header's id matches a message already stored, so the draft is removed and counts as
    // nothing restored.
    EXPECT_EQ(LocalChatStore(chat_dir).recover_answer_drafts(LocalChatStore::DraftOwners::own_too), 0u);
    EXPECT_EQ(store->get_messages(conversation).size(), 2u);
    EXPECT_TRUE(drafts_in(chat_dir).empty());
}

// A program stopped while a tool runs: the step read back is a failed one, marked interrupted,
// its arguments redacted; one that had ended stays as it ended.
TEST_F(ChatEngineTest, ToolRunningWhenTheProgramStopsIsReadBackInterrupted) {
    // Two rounds with one tool each and then the answer, so at the stop one step has ended and the
    // next is under way.
    model.replies.push_back({{"Je regarde. "}, {call("agent_mail", {{"instruction", "Lis"}}, "c1")}, {}});
    model.replies.push_back({{}, {call("agent_mail", {{"instruction", "Relis"}, {"token", "s3cret"}}, "c2")}, {}});
    model.replies.push_back({{"Fini."}, {}, {}});
    const fs::path chat_dir = dir.path() / "chat", crashed = dir.path() / "crashed";
    int runs = 0;
    delegator->answer = [&](const std::string&, const Json&) {
        // The second call is where the program stops.
        if (++runs == 2) {
            std::error_code ec;  // the index saver may be replacing its file meanwhile
            // Taken from inside the second run, before its result exists: the copy knows that the
            // step began but not how it ended.
            fs::copy(chat_dir, crashed, fs::copy_options::recursive, ec);
        }
        return ToolResult{true, "3 mails", Json::object(), std::nullopt, std::nullopt};
    };
    send("Lis mes mails");
    ASSERT_EQ(runs, 2);
    LocalChatStore after(crashed);
    EXPECT_EQ(after.recover_answer_drafts(LocalChatStore::DraftOwners::own_too), 1u);
    auto messages = after.get_messages(conversation);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].content, "Je regarde.");
    EXPECT_EQ(messages[1].metadata["interrupted"], true);
    const Json& steps = messages[1].metadata["tool_calls"];
    ASSERT_EQ(steps.size(), 2u) << steps.dump();
    // The first step kept its outcome and has no interrupted mark; that mark belongs to the step
    // that was cut off.
    EXPECT_EQ(steps[0]["ok"], true);
    EXPECT_FALSE(steps[0].contains("interrupted"));
    // Compared whole, so an unexpected extra field would fail too. The token is hidden here
    // although the tool had received it.
    EXPECT_EQ(steps[1], (Json{{"name", "agent_mail"},
                              {"arguments", {{"instruction", "Relis"}, {"token", REDACTED}}},
                              {"ok", false},
                              {"result_snippet", ""},
                              {"label", "mail"},
                              {"interrupted", true}}));
}

// The draft is not rewritten at every piece: text gathers in memory until the period has passed or
// a document ends. A period of one hour leaves the end of the document as the one trigger after
// the first piece.
TEST_F(ChatEngineTest, DraftIsWrittenOncePerPeriodAndAtEachFinishedDocument) {
    PausingModel pm;
    pm.pieces = {"a", "b", "<orbelo:artifact title=\"X\">corps</orbelo:artifact>", "c", "d"};
    ChatEngineDeps d = deps();
    d.stream = pm.stream();
    d.draft_period = std::chrono::hours(1);
    std::thread turn([&] {
        send_to(
            "Vas-y", [](const StreamEvent&) { return true; }, {}, d);
    });
    std::vector<Json> lines;
    pm.at_pause([&] {
        auto drafts = drafts_in(dir.path() / "chat");
        ASSERT_EQ(drafts.size(), 1u);
        const std::string text = read_file(drafts[0]).value_or("");
        // Takes complete lines only; whatever follows the last line break is not parsed.
        for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
            lines.push_back(Json::parse(text.substr(pos, end - pos)));
    });
    turn.join();
    // The first piece at once, then the finished document with the text before it; "c" and
    // "d" wait for the period.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], (Json{{"text", "a"}}));
    EXPECT_EQ(lines[2], (Json{{"text", "b<orbelo:artifact title=\"X\">corps</orbelo:artifact>"}}));
    EXPECT_EQ(lines[3]["artifact"]["title"], "X");

    // Without drafts nothing but the conversation is written while the answer streams.
    PausingModel quiet;
    quiet.pieces = {"a", "<orbelo:artifact title=\"X\">corps</orbelo:artifact>"};
    d.stream = quiet.stream();
    d.keep_drafts = false;
    std::thread other([&] {
        send_to(
            "Encore", [](const StreamEvent&) { return true; }, {}, d);
    });
    quiet.at_pause([&] { EXPECT_TRUE(drafts_in(dir.path() / "chat").empty()); });
    other.join();
}

// The title is looked at again when the answer ends, not just when the turn begins, so a name the
// user gives in between is kept.
TEST_F(ChatEngineTest, RenameDuringTheFirstAnswerWinsOverTheModelsTitle) {
    ChatEngineDeps d = deps();
    int calls = 0;
    d.stream = [&](const std::vector<LLMMessage>&, const LLMProvider::StreamOptions&,
                   const StreamSink& sink) -> Status {
        // The first call plays the answer; later ones play the title request.
        if (calls++ > 0) {
            sink({{"type", "text"}, {"delta", "Titre du modele"}});
            return {};
        }
        sink({{"type", "text"}, {"delta", "Début"}});
        // The user renames the conversation while the answer streams.
        EXPECT_TRUE(store->rename_conversation(conversation, "Mon titre"));
        sink({{"type", "text"}, {"delta", " et fin"}});
        return {};
    };
    std::vector<std::string> seen;
    send_to(
        "Salut",
        [&](const StreamEvent& e) {
            seen.push_back(e.type);
            return true;
        },
        {}, d);
    // No title event either, since it would make the page show a name the store does not have.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "title"), 0);
    EXPECT_EQ(store->get_conversation(conversation)->title, "Mon titre");
    // The same for an answer the reader left.
    conversation = store->create_conversation(DEFAULT_CONVERSATION_TITLE)->id;
    // Makes the next call the answering one again, so the new conversation is renamed in
    // mid-answer as well.
    calls = 0;
    send_to(
        "Salut", [&](const StreamEvent& e) { return e.data.value("delta", "") != " et fin"; }, {}, d);
    // An interrupted answer would otherwise be named from the question, so this checks that path
    // separately.
    EXPECT_EQ(store->get_conversation(conversation)->title, "Mon titre");
    EXPECT_EQ(store->get_messages(conversation).back().content, "Début");
}

TEST_F(ChatEngineTest, ToolStepsNameTheAgent) {
    // Replaces the label "mail" that the tool name would give, in the events and in the stored
    // step.
    delegator->title = "Courrier";
    model.replies.push_back({{}, {call("agent_mail", {{"q", 1}})}, {}});
    model.replies.push_back({{"Fait."}, {}, {}});
    auto events = send("Lis mes mails");
    for (const auto& e : events)
        if (e.type == "tool") {
            EXPECT_EQ(e.data["label"], "Courrier");
        }
    EXPECT_EQ(store->get_messages(conversation).back().metadata["tool_calls"][0]["label"], "Courrier");
}

// Script runs report progress from the worker through the thread's event sink.
struct ScriptDelegator : FakeDelegator {
    std::mutex m;
    std::condition_variable cv;
    bool relayed = false;  // the stream side saw the first progress event
    int runs = 0;
    // When set, run 1 returns this form at once, without progress events and without waiting;
    // later runs take the normal path.
    std::optional<FormRequest> ask;  // the first run asks for input
    ToolResult execute(const std::string& name, const Json& args, const std::optional<Project>& p) override {
        // Leaves the recording to the base, which has its own mutex; m guards the fields added
        // here.
        FakeDelegator::execute(name, args, p);
        {
            std::lock_guard lock(m);
            ++runs;
            if (ask && runs == 1) return ToolResult{false, "", Json::object(), std::nullopt, ask};
        }
        // The sink belongs to the current thread and may be absent, hence the test before use.
        auto sink = current_event_sink();
        if (sink) {
            sink({{"event", "progress"}, {"percent", 10}, {"message", "debut"}});
            sink({{"event", "log"}, {"line", "ligne 1"}});
            // A kind the chat does not relay; the expected event lists show it being dropped.
            sink({{"event", "other"}, {"x", 1}});
        }
        // The result waits until the first event reached the stream (or the stream left).
        std::unique_lock lock(m);
        // Gives up after 20 seconds and returns the result anyway. Tests that are not about
        // relaying set relayed beforehand so as not to wait.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return relayed; });
        // The dashboard in the result's data comes out as an event of its own, ahead of the text.
        return ToolResult{
            true, "Rapport pret", {{"dashboard", Json::array({{{"type", "stat"}}})}}, std::nullopt, std::nullopt};
    }
};

// Same ground with a project attached, so that script_p1 is a tool the conversation may run.
class ChatScriptRunTest : public ChatEngineTest {
protected:
    // The base creates the store and conversation first; then the delegator is swapped. scripts
    // and delegator point to the same object, the first giving access to the script fields.
    void SetUp() override {
        ChatEngineTest::SetUp();
        scripts = std::make_shared<ScriptDelegator>();
        delegator = scripts;
        store->set_project(conversation, std::string("p1"));
    }
    ChatEngineDeps script_deps() {
        ChatEngineDeps d = deps();
        d.get_project = [](const std::string& id) {
            Project p;
            p.id = id;
            p.name = "Projet";
            return std::optional<Project>(p);
        };
        // The path only has to be present: the fake delegator does not open it.
        d.script_path = [this](const std::string&) { return std::optional<fs::path>(dir.path() / "main.py"); };
        return d;
    }
    std::shared_ptr<ScriptDelegator> scripts;
};

// A script started directly, without a message from the user or a model call.
TEST_F(ChatScriptRunTest, ProgressIsRelayedLiveAndTheResultStoredOnce) {
    ChatEngine engine(store, delegator, script_deps());
    std::vector<StreamEvent> events;
    engine.run_script(conversation, std::nullopt, [&](const StreamEvent& e) {
        events.push_back(e);
        // The script holds its result back until this sink has seen progress. Were events kept
        // until the end, the run would sit out its full wait.
        if (e.type == "progress") {
            std::lock_guard lock(scripts->m);
            scripts->relayed = true;
            scripts->cv.notify_all();
        }
        return true;
    });
    EXPECT_EQ(types(events), (std::vector<std::string>{"progress", "log", "dashboard", "text", "done"}));
    // The "event" field became the type of the stream event and is no longer in its data.
    EXPECT_EQ(events[0].data, (Json{{"percent", 10}, {"message", "debut"}}));
    EXPECT_EQ(scripts->executed.at(0).first, "script_p1");
    // Starting without inputs still hands the script an empty object, not null.
    EXPECT_EQ(scripts->executed.at(0).second, (Json{{"inputs", Json::object()}}));
    auto messages = store->get_messages(conversation);
    ASSERT_EQ(messages.size(), 1u);  // no user message for a direct run
    EXPECT_EQ(messages[0].content, "Rapport pret");
    EXPECT_EQ(events.back().data["message_id"], *messages[0].id);
}

// A reader who leaves does not stop a script: its result has to reach the conversation, and just
// once.
TEST_F(ChatScriptRunTest, LeavingMidRunStillStoresTheFormAnswerOnce) {
    FormRequest ask;
    ask.message = "Quel fichier ?";
    ask.raw = {{"form", Json::array({{{"id", "f"}, {"type", "text"}, {"label", "Fichier"}}})}};
    scripts->ask = ask;
    ChatEngine engine(store, delegator, script_deps());
    std::vector<StreamEvent> first_run;
    engine.run_script(conversation, std::nullopt, [&](const StreamEvent& e) {
        first_run.push_back(e);
        return true;
    });
    ASSERT_EQ(types(first_run), (std::vector<std::string>{"form", "done"}));
    EXPECT_EQ(first_run[0].data["resume"], (Json{{"tool_name", "script_p1"}, {"inputs", Json::object()}}));
    // Asking for input stores nothing. The conversation gets its messages when the form is
    // answered.
    EXPECT_TRUE(store->get_messages(conversation).empty());

    // The browser goes away at the first progress event; the run ends on its own and stores.
    SendRequest r;
    r.conversation_id = conversation;
    r.form_response = Json{{"tool_name", "script_p1"}, {"inputs", {{"f", "a.csv"}}}};
    engine.send(r, [&](const StreamEvent& e) {
        if (e.type == "progress") {
            // The worker is released before the reader leaves; otherwise it would wait out its
            // limit before ending.
            std::lock_guard lock(scripts->m);
            scripts->relayed = true;
            scripts->cv.notify_all();
            return false;
        }
        return true;
    });
    std::vector<ChatMessage> messages;
    // The turn may return before the worker has finished, so the store is polled until both
    // messages are there.
    orbelo::test::wait_until([&] {
        messages = store->get_messages(conversation);
        return messages.size() >= 2;
    });
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content, "(formulaire rempli)");
    EXPECT_EQ(messages[1].content, "Rapport pret");
    // Index 0 is the run that asked for input, index 1 the resumed one with the entered value.
    EXPECT_EQ(scripts->executed.at(1).second, (Json{{"inputs", {{"f", "a.csv"}}}}));
}

// A run resumed from its form, the page staying: the answer and the result, each stored once.
TEST_F(ChatScriptRunTest, ResumedRunStoresItsResultOnce) {
    FormRequest ask;
    ask.message = "Quel fichier ?";
    ask.raw = {{"form", Json::array({{{"id", "f"}, {"type", "text"}, {"label", "Fichier"}}})}};
    scripts->ask = ask;
    // Set before any run starts, as this reader does not signal the worker.
    scripts->relayed = true;
    ChatEngine engine(store, delegator, script_deps());
    engine.run_script(conversation, std::nullopt, [](const StreamEvent&) { return true; });
    SendRequest r;
    r.conversation_id = conversation;
    r.form_response = Json{{"tool_name", "script_p1"}, {"inputs", {{"f", "a.csv"}}}};
    std::vector<StreamEvent> events;
    engine.send(r, [&](const StreamEvent& e) {
        events.push_back(e);
        return true;
    });
    ASSERT_NE(first(events, "done"), nullptr);
    std::vector<std::string> stored;
    for (const auto& m : store->get_messages(conversation)) stored.push_back(m.content);
    // The whole list is compared, so a result stored by both the stream side and the worker would
    // show as a third entry.
    EXPECT_EQ(stored, (std::vector<std::string>{"(formulaire rempli)", "Rapport pret"}));
}

// The model's own inputs survive the form: the resumed run gets them beside the entered ones.
TEST_F(ChatScriptRunTest, ScriptAskingInATurnResumesWithTheModelsInputs) {
    FormRequest ask;
    ask.message = "Quelle ville ?";
    ask.raw = {{"form", Json::array({{{"id", "ville"}, {"type", "text"}, {"label", "Ville"}}})}};
    scripts->ask = ask;
    scripts->relayed = true;
    // Here the model itself calls the script, with an input of its own that the form does not ask
    // for.
    model.replies.push_back({{}, {call("script_p1", {{"inputs", {{"jours", 3}}}})}, {}});
    ChatEngine engine(store, delegator, script_deps());
    std::vector<StreamEvent> paused;
    SendRequest turn;
    turn.conversation_id = conversation;
    turn.content = "Releves";
    engine.send(turn, [&](const StreamEvent& e) {
        paused.push_back(e);
        return true;
    });
    const StreamEvent* form = first(paused, "form");
    ASSERT_NE(form, nullptr);
    // None of these inputs is secret, so the resume data is complete and carries no pending_id.
    EXPECT_EQ(form->data["resume"], (Json{{"tool_name", "script_p1"}, {"inputs", {{"jours", 3}}}}));

    Json answer = form->data["resume"];
    // Does what the page does: adds the typed value to the inputs it was given and sends the lot
    // back.
    answer["inputs"]["ville"] = "Lyon";
    SendRequest resumed;
    resumed.conversation_id = conversation;
    resumed.form_response = answer;
    engine.send(resumed, [](const StreamEvent&) { return true; });
    ASSERT_EQ(scripts->executed.size(), 2u);
    EXPECT_EQ(scripts->executed[1].second, (Json{{"inputs", {{"jours", 3}, {"ville", "Lyon"}}}}));
    EXPECT_EQ(store->get_messages(conversation).back().content, "Rapport pret");
}

// A secret the model gave a script never reaches the page or the conversation file, yet the
// resumed run gets it back beside the typed value; once used, the kept copy is gone and a
// replayed answer runs without the hidden values rather than with the placeholder.
TEST_F(ChatScriptRunTest, ScriptFormKeepsTheModelsSecretsOnTheServer) {
    FormRequest ask;
    ask.message = "Quelle ville ?";
    ask.raw = {{"form", Json::array({{{"id", "ville"}, {"type", "text"}, {"label", "Ville"}}})}};
    scripts->ask = ask;
    scripts->relayed = true;
    // A secret at the top, one nested beside a harmless value, and an empty city for the user to
    // fill in.
    const Json given = {{"token", "s3cret"}, {"ville", ""}, {"compte", {{"api_key", "k3y"}, {"nom", "ana"}}}};
    model.replies.push_back({{}, {call("script_p1", {{"inputs", given}})}, {}});
    ChatEngine engine(store, delegator, script_deps());
    std::vector<StreamEvent> events;
    auto collect = [&](const StreamEvent& e) {
        events.push_back(e);
        return true;
    };
    // Searches every event so far and every file of the chat folder for either secret. It reads
    // the disk anew at each call, so it can be asked after each turn.
    auto leaks = [&] {
        std::string seen;
        for (const auto& e : events) seen += e.data.dump();
        for (const auto& f : fs::recursive_directory_iterator(dir.path() / "chat"))
            if (f.is_regular_file()) seen += read_file(f.path()).value_or("");
        return seen.find("s3cret") != std::string::npos || seen.find("k3y") != std::string::npos;
    };
    SendRequest turn;
    turn.conversation_id = conversation;
    turn.content = "Releves";
    engine.send(turn, collect);
    const StreamEvent* form = first(events, "form");
    ASSERT_NE(form, nullptr);
    // Copied out of events, because later turns append to that list and could move the element
    // form points to.
    Json answer = form->data["resume"];
    EXPECT_EQ(answer["inputs"], redact_arguments(given));
    // Marks the copy kept on the server; it is present because some inputs were hidden.
    ASSERT_TRUE(answer["pending_id"].is_string());
    EXPECT_FALSE(leaks());

    // The browser echoes the placeholders beside the typed city.
    answer["inputs"]["ville"] = "Lyon";
    SendRequest resumed;
    resumed.conversation_id = conversation;
    resumed.form_response = answer;
    engine.send(resumed, collect);
    ASSERT_EQ(scripts->executed.size(), 2u);
    // The real secrets are back in place of both placeholders, the nested one included, and the
    // typed city wins over the model's empty one.
    Json expected = given;
    expected["ville"] = "Lyon";
    EXPECT_EQ(scripts->executed[1].second, (Json{{"inputs", expected}}));
    EXPECT_EQ(store->get_messages(conversation).back().content, "Rapport pret");
    EXPECT_FALSE(leaks());

    // Unlike a write confirmation, a replayed form is not refused. The kept copy is gone, so token
    // and api_key are left out, while the visible name and the city still go through.
    engine.send(resumed, collect);
    ASSERT_EQ(scripts->executed.size(), 3u);
    EXPECT_EQ(scripts->executed[2].second, (Json{{"inputs", {{"ville", "Lyon"}, {"compte", {{"nom", "ana"}}}}}}));
}

// Both refusals come before anything runs and are told apart by their message: a project without a
// script, then no project at all.
TEST_F(ChatScriptRunTest, RunWithoutProjectOrScript) {
    ChatEngineDeps d = script_deps();
    d.script_path = [](const std::string&) { return std::optional<fs::path>(); };
    ChatEngine engine(store, delegator, d);
    std::vector<StreamEvent> events;
    auto collect = [&](const StreamEvent& e) {
        events.push_back(e);
        return true;
    };
    engine.run_script(conversation, std::nullopt, collect);
    ASSERT_EQ(types(events), (std::vector<std::string>{"error", "done"}));
    EXPECT_EQ(events[0].data["message"], "Ce projet n'a pas de script executable");
    events.clear();
    // The same engine is used again, which shows that the project is read from the store at each
    // run.
    store->set_project(conversation, std::nullopt);
    engine.run_script(conversation, std::nullopt, collect);
    ASSERT_EQ(types(events), (std::vector<std::string>{"error", "done"}));
    EXPECT_EQ(events[0].data["message"], "Aucun projet attache a cette conversation");
}

// A tool result is cut only past its bound, counted in characters, not bytes.
TEST(ChatToolResults, CutOnlyPastTheBound) {
    // Repeats a string, not a byte: "é" takes two bytes in UTF-8, which the usual string
    // constructor cannot repeat.
    auto repeat = [](const std::string& unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    // The bound written out, not read back from the code under test.
    const std::size_t bound = 6000;
    EXPECT_EQ(MAX_TOOL_RESULT_CHARS, bound);
    // The note gives the length before the cut, here 6001, not the length that is left.
    const std::string note = "\n[… résultat tronqué : " + std::to_string(bound + 1) + " caractères au total]";
    // One below, at and one above the bound. The accented rows settle the unit: 6000 times "é" is
    // 12000 bytes and must still pass uncut.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {repeat("a", bound - 1), repeat("a", bound - 1)},    {repeat("a", bound), repeat("a", bound)},
        {repeat("a", bound + 1), repeat("a", bound) + note}, {repeat("é", bound), repeat("é", bound)},
        {repeat("é", bound + 1), repeat("é", bound) + note},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(cut_tool_result(text), expected) << text.size() << " bytes";
}

TEST(ChatTitles, HeuristicTitle) {
    // Spaces at the ends go, and any run of blanks or tabs inside becomes one space.
    EXPECT_EQ(heuristic_title("  un deux\ttrois  "), "un deux trois");
    // Ten words give six and an ellipsis, which marks that something was left out.
    EXPECT_EQ(heuristic_title("un deux trois quatre cinq six sept huit neuf dix"), "un deux trois quatre cinq six…");
    // A single long word is not stopped by the word limit, so a second limit of 50 characters
    // applies: 60 letters give 50 and the ellipsis.
    EXPECT_EQ(heuristic_title(std::string(60, 'a')), std::string(50, 'a') + "…");
    // Nothing but blanks falls back to the default title, so a conversation is not left without a
    // name.
    EXPECT_EQ(heuristic_title(" \n "), "Nouvelle conversation");
}

}  // namespace
}  // namespace orbelo::workspace::chat
