// The chat route group through the whole app on a private data directory, with the real LLM
// client talking to the fake Mistral API: validation in the documented order, streamed turns
// with their SSE headers, the tool budget, a write confirmation, the stream cap, uploads with
// ffmpeg recompression, dictation and the switch.
#include <atomic>
#include <fstream>
#include <thread>

#include "api/blueprints/chat.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "control_fixture.hpp"
#include "core/llm/llm_client.hpp"
#include "core/llm/mistral_api.hpp"
#include "fakes/fake_mistral.hpp"
#include "parse_table.hpp"
#include "support/env_guard.hpp"
#include "support/prerequisite.hpp"
#include "support/wait.hpp"
#include "workspace/projects/project_store.hpp"

namespace orbelo::api::test {
namespace {

namespace chat = orbelo::workspace::chat;
using orbelo::test::FakeMistral;

// Stands in for the real agents with one read tool, agent_mail, and one write tool, agent_writer.
// It notes each execution so that a case can tell what ran and with which arguments. The mutex
// covers the writes made during a turn; the cases read executed without it, so they must do so
// after the turn's stream has been read to its end.
struct Delegator : chat::AgentDelegatorProtocol {
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> executed;
    // Returned by each execution from then on, so a case that wants another answer sets it before
    // it sends its message.
    std::string result = "Trois mails non lus.";
    std::vector<ToolSchema> available_tools(const std::optional<workspace::Project>&) override {
        return {ToolSchema{"agent_mail", "Lit les mails", {{"type", "object"}}},
                ToolSchema{"agent_writer", "Ecrit", {{"type", "object"}}}};
    }
    // Records the call whatever the tool name and answers with the current result. The arguments
    // are kept as received, which lets a case compare them with what the browser was shown.
    ToolResult execute(const std::string& name, const Json& args, const std::optional<workspace::Project>&) override {
        std::lock_guard lock(mutex);
        executed.emplace_back(name, args);
        return ToolResult{true, result, Json::object(), std::nullopt, std::nullopt};
    }
    // The answer decides the path of a turn: agent_mail runs within it, while agent_writer makes
    // it pause on a confirmation form first.
    bool is_write_tool(const std::string& name, const std::optional<workspace::Project>&) override {
        return name == "agent_writer";
    }
    // Offers no preview text of its own; a write still pauses on its form without one.
    std::optional<std::string> confirm_preview(const std::string&, const Json&,
                                               const std::optional<workspace::Project>&) override {
        return std::nullopt;
    }
};

// Fixture that runs a case against the whole app with a fake model behind it. SetUp must keep its
// order: the fake's address goes into the environment before the model client is made, and the
// services are installed before the app is built. The helpers then send requests as a page would
// and turn the streamed answers into JSON events.
class ChatRoutesTest : public ControlRoutesTest {
protected:
    void SetUp() override {
        // Comes first because the fake's address and key are read just below.
        mistral.start();
        env.set("ORBELO_DATA_DIR", dir.path().string())
            .set(mistral::BASE_URL_ENV, mistral.url())
            .set("MISTRAL_API_KEY", mistral.api_key())
            .set("SUPABASE_URL", "")
            .set("SUPABASE_ANON_KEY", "");
        // Made anew for each case, so its record of executions starts empty.
        delegator = std::make_shared<Delegator>();
        // A model client of this case's own, made once the fake's address is set: the
        // process's client keeps the address of the first case that used it.
        model = std::make_shared<LLMClient>();
        ChatRouteServices s;
        // Reads the member through this at the time of the call, so the installed services must
        // not outlive the fixture; TearDown takes them away.
        s.delegator = [this] { return delegator; };
        // Captures its own copy of the shared pointer, so the client lives as long as any copy of
        // this function does, independently of the fixture's member.
        s.engine.stream = [model = model](const std::vector<LLMMessage>& messages,
                                          const LLMProvider::StreamOptions& options, const StreamSink& sink) {
            return model->stream_chat(messages, options, sink);
        };
        // The services are set through a free function and not on the app, so they would stay in
        // place for the next case if TearDown did not reset them.
        set_chat_route_services(s);
        make_stores();
        build();
    }
    void TearDown() override {
        // Puts empty services back before the base class tears down, since the installed delegator
        // function holds a pointer to this fixture.
        set_chat_route_services({});
        ControlRoutesTest::TearDown();
    }
    // The streamed body, read as the browser would, as its events.
    std::vector<Json> events_of(Response& r) {
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a vector cannot do. The test of r.stream below therefore has to guard the
        // call, as calling an empty function would throw. The body is printed because a plain
        // answer usually explains itself there.
        EXPECT_TRUE(static_cast<bool>(r.stream)) << r.body;
        std::string body;
        if (r.stream)
            r.stream([&](std::string_view piece) {
                if (!piece.empty()) body += piece;  // an empty piece is the check for a client gone
                return true;
            });
        // Each event is "data: ", its JSON, then a blank line. For "data: {}" and its blank line
        // at position 0, end is 8 and the payload is the 2 characters from position 6. Searching
        // again from end keeps a "data: " inside a payload from being taken for a new event. An
        // unterminated last event is parsed up to the end of the body, and the loop then stops.
        std::vector<Json> out;
        std::size_t pos = 0;
        while ((pos = body.find("data: ", pos)) != std::string::npos) {
            auto end = body.find("\n\n", pos);
            out.push_back(Json::parse(body.substr(pos + 6, end - pos - 6)));
            pos = end;
        }
        return out;
    }
    // Reduces the events to their types in order, for cases that check the shape of a turn and not
    // its texts.
    static std::vector<std::string> types(const std::vector<Json>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e["type"]);
        return out;
    }
    // Reads through the route and not from the files, so that marks added on reading, such as
    // pending_expired, are seen too.
    Json store_messages(const std::string& id) {
        return json_of(call("GET", "/api/chat/conversations/" + id))["messages"];
    }
    // Under the default title, so that its first exchange names it.
    std::string new_conversation() {
        auto r = send("POST", "/api/chat/conversations", Json::object());
        return json_of(r)["conversation"]["id"];
    }
    // Sends one turn and reads it to its end. The status is 200 even for a turn that fails,
    // because its errors travel as events in the stream; a case that expects a plain refusal must
    // use send instead.
    std::vector<Json> message(const std::string& id, const Json& body) {
        auto r = send("POST", "/api/chat/conversations/" + id + "/messages", body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
        EXPECT_EQ(r.header("Cache-Control"), "no-cache");
        EXPECT_EQ(r.header("X-Accel-Buffering"), "no");
        EXPECT_EQ(r.header("Connection"), "keep-alive");
        return events_of(r);
    }
    // A form of the file, its `accept` field when given, and `notes` small fields more.
    Response upload(const std::string& target, const std::string& field, const std::string& filename,
                    const std::string& data, const std::string& accept = {}, std::size_t notes = 0) {
        // The same text must stand in the content-type header and in the body, where each part
        // opens with two dashes before it and the last line also has two dashes after it.
        const std::string boundary = "----orbelo-chat-boundary";
        // The file part goes first, so the accept field reaches the server only after the file's
        // bytes: a refusal based on it has to come once the form has been read further.
        std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
                           filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
        if (!accept.empty())
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"accept\"\r\n\r\n" + accept + "\r\n";
        for (std::size_t i = 0; i < notes; ++i)
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nx\r\n";
        body += "--" + boundary + "--\r\n";
        // The request is built by hand because the body goes to the app as a source it reads piece
        // by piece. It therefore needs its own host, address and token.
        Request r;
        r.method = "POST";
        r.path = target;
        r.remote_addr = "127.0.0.1";
        r.headers = {{"host", "localhost:5123"},
                     {"content-type", "multipart/form-data; boundary=" + boundary},
                     {"x-orbelo-token", token}};
        // The body and the read position are shared, so that copies of the read function continue
        // from the same place and the bytes live as long as one of them.
        auto held = std::make_shared<std::string>(std::move(body));
        auto pos = std::make_shared<std::size_t>(0);
        BodySource source;
        source.content_length = static_cast<long long>(held->size());
        // Gives at most n bytes and 0 once the body is used up. A body of 10 bytes read by 8 gives
        // 8, then 2, then 0.
        source.read = [held, pos](char* buf, std::size_t n) -> long long {
            std::size_t k = std::min(n, held->size() - *pos);
            std::copy_n(held->data() + *pos, k, buf);
            *pos += k;
            return static_cast<long long>(k);
        };
        return app->handle(r, source);
    }

    // Members are destroyed in reverse order, so the fake server is the last of these four to go,
    // after the client that talks to it.
    FakeMistral mistral;
    orbelo::test::EnvGuard env;
    std::shared_ptr<Delegator> delegator;
    std::shared_ptr<LLMClient> model;
};

// The table runs in order on one conversation. The refusals come first and the one accepted change
// last, so the reads after the loop show both that the change was kept and that no refused
// creation left a conversation behind.
TEST_F(ChatRoutesTest, ConversationRoutesValidateInOrder) {
    // A title of spaces counts as no title: the conversation is created under the default one.
    auto blank = send("POST", "/api/chat/conversations", {{"title", "   "}});
    EXPECT_EQ(json_of(blank)["conversation"]["title"], "Nouvelle conversation");
    const std::string id = json_of(blank)["conversation"]["id"];
    // A null body stands for a request sent without one, and a null error for an answer whose
    // error text is not compared.
    struct Case {
        const char* method;
        std::string target;
        Json body;
        int status;
        const char* error;
    };
    const std::string conv = "/api/chat/conversations/" + id;
    // Titles of 201 characters are one past the limit of 200. The title with a NUL is built with
    // its length, 3, because a plain literal would end at the NUL and arrive as a valid "a".
    const Case cases[] = {
        {"POST",
         "/api/chat/conversations",
         {{"title", std::string(201, 't')}},
         400,
         "Titre trop long (max 200 caracteres)"},
        {"PATCH", conv, Json::object(), 400, "Titre requis"},
        {"PATCH", conv, {{"project_id", 5}}, 400, "project_id doit etre une chaine ou null"},
        {"PATCH", conv, {{"project_id", "absent"}}, 400, "Projet introuvable"},
        {"PATCH", conv, {{"title", "  "}}, 400, "Titre requis"},
        {"PATCH", conv, {{"title", std::string(201, 't')}}, 400, "Titre trop long (max 200 caracteres)"},
        // Control characters are refused as in agent and memory names.
        {"POST",
         "/api/chat/conversations",
         {{"title", std::string("a\0b", 3)}},
         400,
         "Titre invalide : caractère de contrôle"},
        {"PATCH", conv, {{"title", "ligne\nsuivante"}}, 400, "Titre invalide : caractère de contrôle"},
        {"PATCH", conv, {{"title", "x\x7f"}}, 400, "Titre invalide : caractère de contrôle"},
        {"PATCH", "/api/chat/conversations/inconnue", {{"title", "x"}}, 404, "Conversation introuvable"},
        {"GET", "/api/chat/conversations/inconnue", nullptr, 404, "Conversation introuvable"},
        {"DELETE", "/api/chat/conversations/inconnue", nullptr, 404, "Conversation introuvable"},
        {"POST", "/api/chat/upload", nullptr, 501, "Chat non encore implemente"},
        {"PATCH", conv, {{"project_id", nullptr}, {"title", "Renommee"}}, 200, nullptr},
    };
    for (const auto& c : cases) {
        auto r = c.body.is_null() ? call(c.method, c.target) : send(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
        // Guards the comparison, as the accepted change at the end of the table has no error text
        // to compare.
        if (c.error) {
            EXPECT_EQ(json_of(r)["error"], c.error) << c.target;
        }
    }
    auto read = call("GET", conv);
    EXPECT_EQ(json_of(read)["conversation"]["title"], "Renommee");
    EXPECT_TRUE(json_of(read)["messages"].empty());
    // One conversation, the one created at the top: the refused POST requests of the table created
    // nothing.
    EXPECT_EQ(json_of(call("GET", "/api/chat/conversations"))["conversations"].size(), 1u);
    EXPECT_EQ(call("DELETE", conv).status, 200);
    EXPECT_EQ(call("GET", conv).status, 404);
}

// A change the store cannot make says why: a conversation whose file does not read is
// "illisible", one whose file cannot go says so; neither is "introuvable", and both stay.
TEST_F(ChatRoutesTest, ChangesTheStoreCannotMakeSayWhy) {
    const std::string damaged =
        json_of(send("POST", "/api/chat/conversations", {{"title", "Abîmée"}}))["conversation"]["id"];
    const std::string held =
        json_of(send("POST", "/api/chat/conversations", {{"title", "Tenue"}}))["conversation"]["id"];
    const std::filesystem::path folder = dir.path() / "chat";
    // Replaces the stored conversation with text that is not JSON, so the store finds a file but
    // cannot read it.
    ASSERT_TRUE(write_file_atomic(folder / (damaged + ".json"), "{ coupé"));
    // The conversation's file gives way to a folder of the same name. It is given a folder inside
    // because a plain remove deletes an empty directory but fails on one that holds something.
    std::filesystem::remove(folder / (held + ".json"));
    std::filesystem::create_directories(folder / (held + ".json") / "dedans");  // a folder in its place
    struct Case {
        const char* method;
        std::string id;
        Json body;
        const char* error;
    };
    // The held conversation is tried both ways, since the two operations fail differently: a
    // change has to read the file first, a deletion has to remove what stands in its place.
    const Case cases[] = {
        {"PATCH", damaged, {{"title", "x"}}, "Conversation illisible : le fichier "},
        {"PATCH", damaged, {{"project_id", nullptr}}, "Conversation illisible : le fichier "},
        {"PATCH", held, {{"title", "x"}}, "Conversation illisible : le fichier "},
        {"DELETE", held, nullptr, "Conversation non supprimée : un dossier occupe sa place"},
    };
    for (const auto& c : cases) {
        const std::string target = "/api/chat/conversations/" + c.id;
        auto r = c.body.is_null() ? call(c.method, target) : send(c.method, target, c.body);
        EXPECT_EQ(r.status, 500) << c.method << " " << r.body;
        // rfind with position 0 finds the text only at the very start, so this is a "begins with"
        // check. What follows the prefix in the message is left open.
        EXPECT_EQ(json_of(r)["error"].get<std::string>().rfind(c.error, 0), 0u) << c.method << " " << r.body;
    }
    // The refused changes must not have repaired, replaced or removed anything: the cut text and
    // the inner folder are still as they were put there.
    EXPECT_EQ(read_file(folder / (damaged + ".json")), "{ coupé");
    EXPECT_TRUE(std::filesystem::is_directory(folder / (held + ".json") / "dedans"));
}

TEST_F(ChatRoutesTest, EveryConversationIsReachableByPageOrSearch) {
    // 55 numbered titles and one with accents make 56 conversations, more than the default page of
    // 50, so the second page holds 6.
    for (int i = 0; i < 55; ++i) send("POST", "/api/chat/conversations", {{"title", "Sujet " + std::to_string(i)}});
    send("POST", "/api/chat/conversations", {{"title", "Réunion d'équipe"}});
    auto count = [&](const std::string& query) {
        return json_of(call("GET", "/api/chat/conversations" + query))["conversations"].size();
    };
    EXPECT_EQ(count(""), 50u);
    EXPECT_EQ(count("?offset=50"), 6u);
    // A limit that is no number and a negative offset are not refused: the answer is the same full
    // first page as with no parameters.
    EXPECT_EQ(count("?limit=abc&offset=-1"), 50u);
    // A limit of 0 is raised to 1 and does not give an empty page.
    EXPECT_EQ(count("?limit=0"), 1u);
    // The search ignores case and accents: REUNION finds "Réunion d'équipe".
    EXPECT_EQ(count("?q=REUNION"), 1u);
    // The offset applies to the matches and not to the whole list: 55 titles contain "sujet", so 5
    // remain after the first 50.
    EXPECT_EQ(count("?q=sujet&offset=50"), 5u);
    // The query is percent-decoded before the search, so the two bytes %C3%A9 are read as one "é".
    EXPECT_EQ(json_of(call("GET", "/api/chat/conversations?q=%C3%A9quipe"))["conversations"][0]["title"],
              "Réunion d'équipe");
}

TEST_F(ChatRoutesTest, MessageBodiesAreCheckedInOrder) {
    const std::string target = "/api/chat/conversations/" + new_conversation() + "/messages";
    // One image more than the 4 allowed. The entries are short strings, so the count is the sole
    // fault.
    const Json five = Json::array({"a", "b", "c", "d", "e"});
    struct Case {
        Json body;
        const char* error;
    };
    // The bodies that test model and images carry a valid content, otherwise the earlier check on
    // content would answer first. The oversized image has 5242881 characters, one more than 5 *
    // 1024 * 1024; the length measured is that of the base64 text.
    const Case cases[] = {
        {Json::object(), "Le champ 'content' est requis"},
        {{{"content", "   "}}, "Le champ 'content' est requis"},
        {{{"form_response", "x"}}, "'form_response' doit etre un objet"},
        {{{"form_response", {{"tool_name", " "}, {"inputs", Json::object()}}}},
         "'form_response.tool_name' (chaine) est requis"},
        {{{"form_response", {{"tool_name", "script_a"}, {"inputs", 3}}}}, "'form_response.inputs' doit etre un objet"},
        {{{"content", "x"}, {"model", "large"}}, "Modele invalide (small|medium)"},
        {{{"content", "x"}, {"images", "abc"}}, "'images' doit etre une liste"},
        {{{"content", "x"}, {"images", five}}, "Trop d'images (max 4)"},
        {{{"content", "x"}, {"images", Json::array({1})}}, "Chaque image doit etre une chaine base64"},
        {{{"content", "x"}, {"images", Json::array({std::string(5242881, 'A')})}}, "Image trop volumineuse (max 5 Mo)"},
    };
    for (const auto& c : cases) {
        auto r = send("POST", target, c.body);
        EXPECT_EQ(r.status, 400) << c.error;
        EXPECT_EQ(json_of(r)["error"], c.error);
    }
    // Text that does not parse as JSON gets no error of its own: it is treated like a body without
    // fields, so the missing content is what gets reported.
    auto bad_json = call("POST", target, "{pas du json");
    EXPECT_EQ(json_of(bad_json)["error"], "Le champ 'content' est requis");
    // A body that is no UTF-8 text is refused as such, before its fields are looked at.
    auto latin1 = call("POST", target, "{\"content\": \"caf\xe9\"}");
    EXPECT_EQ(latin1.status, 400);
    EXPECT_EQ(json_of(latin1)["error"], "Corps de la requete invalide : texte UTF-8 incorrect");
    // One message is bounded (in characters): it is sent again at every later turn.
    auto too_long = send("POST", target, {{"content", std::string(50001, 'a')}});
    EXPECT_EQ(too_long.status, 413);
    EXPECT_EQ(json_of(too_long)["error"], "Message trop long (max 50000 caracteres)");
    // 50000 times "é" is 100000 bytes. Its acceptance shows that the limit counts characters and
    // not bytes. Just the status is looked at; the stream is not read.
    std::string longest;
    for (int i = 0; i < 50000; ++i) longest += "é";
    EXPECT_EQ(send("POST", target, {{"content", longest}}).status, 200);
}

// The page leaves while the model is still thinking: its stream slot is free again at once,
// before the model's next piece, and what was answered so far stays, marked interrupted.
TEST_F(ChatRoutesTest, LeavingPageFreesTheSlotAtOnceAndKeepsThePartialAnswer) {
    const std::string id = new_conversation();
    // The first piece arrives at once and the second is held for 60 seconds. That is longer than
    // the 30 seconds the waits below allow, so a slot seen free in time was not freed by the model
    // finishing.
    orbelo::test::FakeReply held;
    held.body = {{"pieces",
                  {{{"text", "data: {\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"Je regarde\"}}]}\n\n"}},
                   {{"text", "data: [DONE]\n\n"}, {"wait_ms", 60000}}}}};
    mistral.push(FakeMistral::Endpoint::chat, held);
    auto r = send("POST", "/api/chat/conversations/" + id + "/messages", {{"content", "Quoi de neuf ?"}});
    ASSERT_TRUE(static_cast<bool>(r.stream));
    // Both flags are shared between the reading thread and this one, hence atomic: present is set
    // here and read there, answered the other way round.
    std::atomic<bool> present{true};
    std::atomic<bool> answered{false};
    std::thread reader([&] {
        // Plays the server's side of the connection: returning false tells the stream that the
        // client has gone. This is asked on the empty pieces too, which is how the departure is
        // noticed while the model sends nothing.
        r.stream([&](std::string_view piece) {
            if (piece.empty()) return present.load();  // the server's check for a client gone
            if (piece.find("Je regarde") != std::string_view::npos) answered = true;
            return present.load();
        });
    });
    auto until = [](auto&& condition) { return orbelo::test::wait_until(condition, std::chrono::seconds(30)); };
    ChatStreamCap& cap = chat_stream_cap();
    // EXPECT and not ASSERT while the reader runs: leaving the function with a thread not yet
    // joined would end the whole process.
    EXPECT_TRUE(until([&] { return answered.load(); }));
    present = false;  // the page reloads
    // Both slots can be taken only when the abandoned stream has given its own back. While it
    // still holds one, the first acquire succeeds and the second fails, and the first must then be
    // released, or the polling itself would use up the cap.
    EXPECT_TRUE(until([&] {
        if (!cap.acquire()) return false;
        if (!cap.acquire()) {
            cap.release();
            return false;
        }
        cap.release();
        cap.release();
        return true;
    })) << "both slots free while the model still holds its answer";
    // The store is read after the stream function has returned, so the partial answer has been
    // dealt with by then. The fake may still be holding its second piece.
    reader.join();
    auto messages = store_messages(id);
    // The question and the partial answer. The second message holds just the text received before
    // the page left.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["content"], "Je regarde");
    EXPECT_EQ(messages[1]["metadata"]["interrupted"], true);
}

TEST_F(ChatRoutesTest, StreamedTurnWithToolBudgetAndLongResult) {
    const std::string id = new_conversation();
    delegator->result = std::string(7000, 'r');
    // Replies are used in the order they are queued: six tool calls, one more than the budget,
    // then the answer, then the title of this new conversation.
    for (int i = 0; i < 6; ++i) mistral.push_chat_tool_call("agent_mail", {{"q", i}}, "call_" + std::to_string(i));
    mistral.push_chat_text("Vous avez des mails.");
    mistral.push_chat_text("Mails du jour");
    auto events = message(id, {{"content", "Lis mes mails"}, {"model", "small"}});
    // The sixth call is asked for by the model but not executed.
    EXPECT_EQ(delegator->executed.size(), 5u);
    std::vector<std::string> t = types(events);
    // 11 is 5 * 2 + 1: two events for each executed call and one for the budget being reached.
    EXPECT_EQ(std::count(t.begin(), t.end(), "tool"), 11);
    ASSERT_GE(events.size(), 3u);
    // The title is announced after the answer and just before the closing event, so a page that
    // stops reading at "done" has already received it.
    EXPECT_EQ(events[events.size() - 2]["type"], "title");
    EXPECT_EQ(events.back()["type"], "done");
    bool budget = false;
    for (const auto& e : events) {
        if (e["type"] == "tool" && e["status"] == "done") {
            // The tool returned 7000 characters. The notice gives that full length, so a reader
            // can tell how much was left out.
            EXPECT_NE(e["result"].get<std::string>().find("[… résultat tronqué : 7000 caractères au total]"),
                      std::string::npos);
        }
        // The event for the spent budget belongs to no tool, so its name is empty; this sets it
        // apart from the failure of a named tool.
        if (e["type"] == "tool" && e["status"] == "error" && e["name"] == "") budget = true;
    }
    EXPECT_TRUE(budget);
    // Seven model calls and the title; the one after the budget carries no tools.
    auto calls = mistral.requests_to("/v1/chat/completions");
    // Six tool calls and the answer are seven requests, and the title is the eighth. Index 6 is
    // thus the seventh request, made after the budget was used up: without tools the model can
    // only answer in text.
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_FALSE(Json::parse(calls[6].body).contains("tools"));
    auto read = json_of(call("GET", "/api/chat/conversations/" + id));
    EXPECT_EQ(read["conversation"]["title"], "Mails du jour");
    EXPECT_EQ(read["messages"].back()["content"], "Vous avez des mails.");
    // The closing event names the stored answer, so the page can tie what it streamed to the
    // message it will read back later.
    EXPECT_EQ(read["messages"].back()["id"], events.back()["message_id"]);
}

TEST_F(ChatRoutesTest, ModelFailingAtOnceAndUnknownConversation) {
    const std::string id = new_conversation();
    // The failure comes before any text was streamed, so the error is the first event. The stream
    // still closes with "done", which the page can rely on to end the turn.
    mistral.push_error(FakeMistral::Endpoint::chat, 400, "invalid request");
    auto events = message(id, {{"content", "Bonjour"}});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["type"], "error");
    EXPECT_EQ(events[0]["message"].get<std::string>().rfind("Erreur LLM : ", 0), 0u);
    EXPECT_EQ(events.back()["type"], "done");

    // Forgets the requests of the first turn, so that the empty list checked at the end speaks of
    // the unknown conversation alone.
    mistral.clear_requests();
    auto unknown = message("inconnue", {{"content", "Bonjour"}});
    // An unknown conversation also answers as a stream and not with a 404. The message id is null
    // because nothing was stored, and the model is not asked.
    EXPECT_EQ(types(unknown), (std::vector<std::string>{"error", "done"}));
    EXPECT_TRUE(unknown[1]["message_id"].is_null());
    EXPECT_TRUE(mistral.requests_to("/v1/chat/completions").empty());
}

TEST_F(ChatRoutesTest, WriteConfirmationRunsOnceThroughTheRoutes) {
    const std::string id = new_conversation();
    // The arguments include a key that must reach the tool but neither the browser nor the store,
    // which the rest of the case follows step by step.
    mistral.push_chat_tool_call("agent_writer", {{"to", "ana@example.com"}, {"api_key", "k-123"}}, "w1");
    auto paused = message(id, {{"content", "Ecris a Ana"}});
    // Points into paused and must not be used after it. The loop goes by reference for this
    // reason: the address of a copy would be dangling after the iteration.
    const Json* form = nullptr;
    for (const auto& e : paused)
        if (e["type"] == "form") form = &e;
    ASSERT_NE(form, nullptr);
    EXPECT_EQ((*form)["resume"]["inputs"]["api_key"], "[REDACTED]");
    // The turn has ended on the form and the tool has not run yet: execution waits for the answer.
    EXPECT_TRUE(delegator->executed.empty());
    // The browser sends the form's resume object back as received, with its choice added to the
    // inputs. The key it returns is still "[REDACTED]".
    Json resume = (*form)["resume"];
    resume["inputs"]["_confirm_action"] = "confirm";
    auto done = message(id, {{"form_response", resume}});
    EXPECT_EQ(types(done), (std::vector<std::string>{"text", "done"}));
    ASSERT_EQ(delegator->executed.size(), 1u);
    // The tool gets the real key although the browser sent back the redacted one: the arguments
    // come from those kept by the server under the paused card, not from the request.
    EXPECT_EQ(delegator->executed[0].second["api_key"], "k-123");
    // No stored message holds the secret.
    auto read = call("GET", "/api/chat/conversations/" + id);
    EXPECT_EQ(read.body.find("k-123"), std::string::npos);
}

// A paused card whose kept arguments are gone (a restart since, or already answered) is read
// back marked expired, so that the page shows it settled instead of offering it again.
TEST_F(ChatRoutesTest, PausedCardsWhoseArgumentsAreGoneReadAsExpired) {
    const std::string id = new_conversation();
    mistral.push_chat_tool_call("agent_writer", {{"to", "ana@example.com"}}, "w1");
    auto paused = message(id, {{"content", "Ecris a Ana"}});
    // Gives one flag for each stored message that has a pending form, in order. A card without the
    // mark counts as not expired.
    auto expired = [&] {
        Json flags = Json::array();
        for (const auto& m : store_messages(id))
            if (m["metadata"].contains("pending_form")) flags.push_back(m["metadata"].value("pending_expired", false));
        return flags;
    };
    // The arguments of the card just made are still kept by this process, so it is offered as
    // open.
    EXPECT_EQ(expired(), Json::array({false}));
    // As after a restart: the stored card names arguments this process never kept.
    chat::LocalChatStore local;  // the folder the routes use
    // Imitates a confirmation card left by an earlier process: its pending_id is known to nobody
    // here, so reading it back must mark it expired.
    Json meta = {
        {"awaiting_form", true},
        {"awaiting_confirm", true},
        {"pending_form",
         {{"message", "?"}, {"resume", {{"tool_name", "agent_writer"}, {"_confirm", true}, {"pending_id", "perdu"}}}}}};
    ASSERT_TRUE(local.add_message(id, chat::ChatMessage(chat::Role::assistant, "", meta)));
    // Without pending_id and _confirm the card is an ordinary form that keeps no arguments on the
    // server. There is nothing to lose, so it must not be marked.
    meta["pending_form"]["resume"].erase("pending_id");
    meta["pending_form"]["resume"].erase("_confirm");
    ASSERT_TRUE(local.add_message(id, chat::ChatMessage(chat::Role::assistant, "", meta)));
    // In the order stored: the live confirmation, the one whose arguments are gone, and the
    // ordinary form.
    EXPECT_EQ(expired(), Json::array({false, true, false}));
}

TEST_F(ChatRoutesTest, ThirdStreamIsRefusedByTheCap) {
    const std::string id = new_conversation();
    ChatStreamCap& cap = chat_stream_cap();
    EXPECT_EQ(cap.slots(), 2);
    // The case takes both slots itself, so the next stream is the third. ASSERT, because the
    // checks that follow mean nothing if a slot was already in use.
    ASSERT_TRUE(cap.acquire());
    ASSERT_TRUE(cap.acquire());
    for (const char* path : {"/messages", "/run-script"}) {
        // path is compared with a std::string because comparing two character pointers would
        // compare addresses and not text.
        auto r = path == std::string("/messages")
                     ? send("POST", "/api/chat/conversations/" + id + path, {{"content", "x"}})
                     : send("POST", "/api/chat/conversations/" + id + path, Json::object());
        // A busy server answers in the form of a stream, with an error event and "done", on both
        // routes. The page needs no second way to read it.
        auto events = events_of(r);
        ASSERT_EQ(types(events), (std::vector<std::string>{"error", "done"})) << path;
        EXPECT_EQ(events[0]["message"], CHAT_BUSY_MESSAGE);
        EXPECT_TRUE(events[1]["message_id"].is_null());
    }
    EXPECT_TRUE(mistral.requests_to("/v1/chat/completions").empty());
    cap.release();
    cap.release();
    // Two slots were taken and three are given back. The next three lines show that the extra
    // release did not create a slot: two can be taken and the third is refused.
    cap.release();  // beyond the slots taken: ignored
    EXPECT_TRUE(cap.acquire());
    EXPECT_TRUE(cap.acquire());
    EXPECT_FALSE(cap.acquire());
    cap.release();
    cap.release();
    // A slot is given back at the end of every stream.
    mistral.push_chat_text("Un.");
    // message reads the stream to its end, and taking both slots right after proves that the turn
    // no longer holds one.
    EXPECT_EQ(message(id, {{"content", "Un"}}).back()["type"], "done");
    EXPECT_TRUE(cap.acquire());
    EXPECT_TRUE(cap.acquire());
    cap.release();
    cap.release();
}

// The cap falls back to 2 when the setting is unusable: absent, null, words, zero, negative, far
// too large for an int as 1e300 is, or under a chat entry that is no object. A fraction is cut, so
// 3.9 gives 3, and a number written as text, "4", is taken as 4.
TEST(ChatStreamCapSettings, WholeNumbersOnly) {
    struct Case {
        Json settings;
        int cap;
    };
    const Case cases[] = {
        {Json::object(), 2},
        {{{"chat", {{"max_concurrent", 5}}}}, 5},
        {{{"chat", {{"max_concurrent", 3.9}}}}, 3},
        {{{"chat", {{"max_concurrent", "4"}}}}, 4},
        {{{"chat", {{"max_concurrent", "quatre"}}}}, 2},
        {{{"chat", {{"max_concurrent", 0}}}}, 2},
        {{{"chat", {{"max_concurrent", -3}}}}, 2},
        {{{"chat", {{"max_concurrent", nullptr}}}}, 2},
        {{{"chat", "oui"}}, 2},
        {{{"chat", {{"max_concurrent", 1e300}}}}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_stream_cap_from(c.settings), c.cap) << c.settings.dump();
}

// Asks the shell whether the program can be found. The name is put into the shell command as it
// stands, so pass plain program names. A shell that cannot be started counts as not found.
bool have(const std::string& program) {
    ProcessOptions o;
    o.argv = {"sh", "-c", "command -v " + program};
    o.stdout_mode = OutputMode::discard;
    o.stderr_mode = OutputMode::discard;
    auto r = run_process(std::move(o));
    return r && r->exit_code == 0;
}

TEST_F(ChatRoutesTest, UploadsAreCheckedAndMediaRecompressed) {
    const std::string id = new_conversation();
    const std::string target = "/api/chat/conversations/" + id + "/upload-file";
    struct Case {
        std::string field, name, data, accept;
        const char* error;
        // How many small extra fields the form carries. With its default of 0, the rows that do
        // not test the number of parts can leave it out.
        std::size_t notes = 0;
    };
    // Each row has one fault. 20971521 is 20 * 1024 * 1024 + 1, one byte past the limit. 64 notes
    // and the file make 65 parts, one past the 64 allowed. The long accept value is one byte over
    // 1 MiB, which is the bound on fields that are not files.
    const Case cases[] = {
        {"autre", "a.csv", "x", "", "Aucun fichier"},
        {"file", "rapport.docx", "x", "", "Extension non autorisee (.docx)"},
        {"file", "sans_extension", "x", "", "Extension non autorisee (aucune)"},
        {"file", "a.csv", "x", ".xlsx, .pdf", "Extension non acceptee ici (.csv)"},
        {"file", "a.csv", "", "", "Fichier vide"},
        {"file", "a.csv", std::string(20971521, 'x'), "", "Fichier trop volumineux (max 20 Mo)"},
        // A form past the bounds of one says which.
        {"file", "a.csv", "x", "", "Formulaire refusé : trop de parties (64 au plus)", 64},
        {"file", "a.csv", "x", std::string(1024 * 1024 + 1, '.'),
         "Formulaire refusé : champs trop volumineux (1 Mo au plus en tout, fichiers à part)"},
    };
    for (const auto& c : cases) {
        auto r = upload(target, c.field, c.name, c.data, c.accept, c.notes);
        EXPECT_EQ(r.status, 400) << c.name;
        EXPECT_EQ(json_of(r)["error"], c.error) << c.name;
    }
    // The accept value is trimmed and compared without regard to case, so " .csv " allows "Donnees
    // Mai.CSV". The space in the name becomes an underscore and the capitals of the extension are
    // kept.
    auto ok = upload(target, "file", "Donnees Mai.CSV", "a,b\n1,2\n", " .csv ");
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(json_of(ok)["filename"], "Donnees_Mai.CSV");
    EXPECT_TRUE(fs::exists(json_of(ok)["path"].get<std::string>()));

    // Long names are cut to what the file system takes, their extension kept; a media file's
    // name leaves room for its recompressed copy's (garbage audio: the original is kept).
    struct Long {
        std::size_t stem;
        const char* ext;
        std::size_t saved_stem;
    };
    // A saved name has at most 255 bytes: 251 + 4 for .csv and 250 + 5 for .json. A .wav keeps
    // 247, because its recompressed copy ends in .16k.mp3, 8 characters, and 247 + 8 is 255. The
    // stems of 240, 244 and 251 fit as they are and must not be shortened.
    for (const Long& l : {Long{240, ".csv", 240}, Long{244, ".csv", 244}, Long{251, ".csv", 251},
                          Long{300, ".csv", 251}, Long{2000, ".json", 250}, Long{300, ".wav", 247}}) {
        const std::string name = std::string(l.stem, 'n') + l.ext;
        auto r = upload(target, "file", name, "contenu");
        ASSERT_EQ(r.status, 200) << l.stem << l.ext << " " << r.body;
        EXPECT_EQ(json_of(r)["filename"], std::string(l.saved_stem, 'n') + l.ext) << l.stem << l.ext;
        // The content is unchanged even for the .wav, whose bytes are no audio: a failed
        // recompression must not cost the user the file.
        EXPECT_EQ(orbelo::test::read_text(json_of(r)["path"].get<std::string>()), "contenu");
    }
    // Uploads went through files of their own, none of which is left.
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "chat-uploads"))
        EXPECT_EQ(e.path().filename().string().find(".upload-"), std::string::npos) << e.path();

    // Placed after the checks above so that they do not depend on these programs. From here on a
    // real recording is needed.
    ORBELO_REQUIRE_PREREQUISITE(have("ffmpeg") && have("espeak-ng"), "ffmpeg and espeak-ng");
    const fs::path wav = dir.path() / "prise.wav";
    const fs::path m4a = dir.path() / "prise.m4a";
    ProcessOptions speak;
    // Speech is synthesised to have genuine audio without keeping a recording among the tests. It
    // is then encoded to AAC below, so the upload is in a format the route has to convert.
    speak.argv = {"espeak-ng", "-v", "fr", "-w", wav.string(), "Bonjour, ceci est une prise de test."};
    ASSERT_TRUE(run_process(speak));
    ProcessOptions enc;
    enc.argv = {"ffmpeg", "-loglevel", "error", "-y", "-i", wav.string(), "-c:a", "aac", m4a.string()};
    ASSERT_TRUE(run_process(enc));
    // Binary mode keeps the bytes as they are, and the stream buffer iterators do not skip
    // whitespace as formatted reading would.
    std::ifstream in(m4a, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto media = upload(target, "file", "prise.m4a", bytes);
    ASSERT_EQ(media.status, 200) << media.body;
    // The answer names the converted copy and not the file sent, so whatever uses the path
    // afterwards gets the smaller one.
    EXPECT_EQ(json_of(media)["filename"], "prise.16k.mp3");
    const fs::path folder = fs::path(json_of(media)["path"].get<std::string>()).parent_path();
    // A successful recompression replaces the original; unlike the garbage .wav above, the file
    // sent does not stay beside its copy.
    EXPECT_FALSE(fs::exists(folder / "prise.m4a"));
    ProcessOptions probe;
    // With these options ffprobe prints just the two values separated by a comma, without a
    // section name. "16000,1" therefore means 16 kHz on a single channel.
    probe.argv = {"ffprobe",
                  "-v",
                  "error",
                  "-show_entries",
                  "stream=sample_rate,channels",
                  "-of",
                  "csv=p=0",
                  (folder / "prise.16k.mp3").string()};
    auto probed = run_process(probe);
    ASSERT_TRUE(probed);
    EXPECT_EQ(trim(probed->stdout_text), "16000,1");
}

// chat-uploads/<conversation> replaced by a link to a folder outside: the upload is refused
// and nothing lands there.
TEST_F(ChatRoutesTest, UploadsNeverGoThroughALink) {
    const std::string id = new_conversation();
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(dir.path() / "chat-uploads");
    // The link takes the place of the conversation's folder before its first upload, so a route
    // that merely created the folder when missing would find one and write through the link.
    fs::create_directory_symlink(outside, dir.path() / "chat-uploads" / id);
    auto r = upload("/api/chat/conversations/" + id + "/upload-file", "file", "a.csv", "a,b\n");
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_NE(json_of(r)["error"].get<std::string>().find("lien symbolique"), std::string::npos) << r.body;
    // The refusal has to come before anything is written: an upload begun and then cleaned up
    // elsewhere would already have followed the link.
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ChatRoutesTest, DictationAndTheSwitch) {
    mistral.set_transcription_text("Bonjour Orbelo");
    // The file field must be called "audio" here, whereas the upload route above expects "file". A
    // file under another name counts as absent.
    EXPECT_EQ(json_of(upload("/api/chat/transcribe", "fichier", "a.webm", "x"))["error"], "Aucun fichier audio");
    EXPECT_EQ(json_of(upload("/api/chat/transcribe", "audio", "a.webm", ""))["error"], "Audio vide");
    // 60 million bytes are over the limit whether 50 MB is read as 50000000 or as 52428800. The
    // answer is 413 here, while the upload route answers 400 for a file that is too large.
    auto big = upload("/api/chat/transcribe", "audio", "a.webm", std::string(60 * 1000 * 1000, 'a'));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(json_of(big)["error"], "Fichier trop volumineux (max 50 MB)");
    // The bytes need not be audio, as the fake answers with the text set above; the case checks
    // the route and its passing on of the transcription.
    auto ok = upload("/api/chat/transcribe", "audio", "dictee.webm", "RIFF-pas-vraiment-de-l-audio");
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(json_of(ok)["text"], "Bonjour Orbelo");

    auto page = call("GET", "/v3/chat");
    EXPECT_EQ(page.status, 200);
    // The page must allow the microphone for itself, or the browser would refuse dictation; camera
    // and geolocation stay closed.
    EXPECT_EQ(page.header("Permissions-Policy"), "microphone=(self), camera=(), geolocation=()");
    EXPECT_NE(page.body.find("chat-input"), std::string::npos);
    // The setting is changed while the app is running and without building it again, so the switch
    // has to take effect on the next request.
    std::ofstream(dir.path() / "settings.yaml") << "chat:\n  enabled: false\n";
    for (const char* target : {"/api/chat/conversations", "/api/chat/projects", "/v3/chat"})
        EXPECT_EQ(call("GET", target).status, 404) << target;
    // With chat off, the answer is that of a route that does not exist, and not a message saying
    // that chat is disabled.
    EXPECT_EQ(json_of(call("GET", "/api/chat/conversations"))["error"], "Route introuvable");
}

// A change is made whole or not at all: a title refused after a valid project leaves the
// conversation's project as it was.
TEST_F(ChatRoutesTest, ARefusedChangeChangesNothing) {
    // A real project, made directly in the store, so that the project half of the change passes
    // its check and the title alone is at fault.
    const std::string project = workspace::LocalProjectStore(dir.path() / "projects").create_project("Météo")->id;
    const std::string conv = "/api/chat/conversations/" + new_conversation();
    auto refused = send("PATCH", conv, {{"project_id", project}, {"title", "  "}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json_of(refused)["error"], "Titre requis");
    Json read = json_of(call("GET", conv))["conversation"];
    EXPECT_TRUE(read["project_id"].is_null()) << read.dump();
    EXPECT_EQ(read["title"], "Nouvelle conversation");
    // The same project with a valid title is accepted, which shows that the first attempt failed
    // because of its title and not its project.
    ASSERT_EQ(send("PATCH", conv, {{"project_id", project}, {"title", "Prévisions"}}).status, 200);
    read = json_of(call("GET", conv))["conversation"];
    EXPECT_EQ(read["project_id"], project);
    EXPECT_EQ(read["title"], "Prévisions");
    EXPECT_EQ(send("PATCH", "/api/chat/conversations/inconnue", {{"project_id", project}}).status, 404);
}

// The bodies of the JSON routes: each field absent, null, of another kind, empty, too long or
// out of range; bodies that are no object (or no JSON at all: the route reads them as null);
// several faults at once give the first in field order.
std::string repeated(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// One row of the parser tables: want is either the rendered record or the value built by refusal.
// Both are JSON, so accepted and refused bodies are compared in the same way. The label is printed
// when a row fails.
struct BodyCase {
    const char* label;
    Json body;
    Json want;
};

// A title that is missing, blank or of another kind gives the default one, and so does a body that
// is no object. A refusal is kept for titles that are too long or hold a control character. 200
// times "é" is 400 bytes and is accepted: the limit counts characters.
TEST(ChatBodies, NewConversation) {
    auto render = [](const NewConversation& c) { return Json(c.title); };
    const char* const fallback = "Nouvelle conversation";
    const BodyCase cases[] = {
        {"title", {{"title", "  Réunion  "}}, "Réunion"},
        {"no title", Json::object(), fallback},
        {"null title", {{"title", nullptr}}, fallback},
        {"number title", {{"title", 5}}, fallback},
        {"blank title", {{"title", " \t "}}, fallback},
        {"longest title", {{"title", repeated("é", 200)}}, repeated("é", 200)},
        {"title too long", {{"title", repeated("é", 201)}}, refusal("Titre trop long (max 200 caracteres)")},
        {"title with a NUL", {{"title", std::string("a\0b", 3)}}, refusal("Titre invalide : caractère de contrôle")},
        {"title with a DEL", {{"title", "x\x7f"}}, refusal("Titre invalide : caractère de contrôle")},
        {"list body", Json::array({{{"title", "T"}}}), fallback},
        {"text body", "T", fallback},
        {"null body", nullptr, fallback},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_outcome(parse_new_conversation(c.body), render), c.want) << c.label;
}

TEST(ChatBodies, ConversationChange) {
    // Notes each project the parser asks about, so that the end of the case can show when no
    // lookup was made.
    std::vector<std::string> looked_up;
    auto exists = [&](const std::string& id) {
        looked_up.push_back(id);
        return id == "p1";
    };
    auto render = [](const ConversationChange& c) {
        Json out = Json::object();
        // The field has three states. An empty outer optional means project_id was not sent and
        // the project stays; a filled outer with an empty inner one means null was sent and the
        // project is detached; otherwise it is the new id.
        if (c.project_id) out["project_id"] = *c.project_id ? Json(**c.project_id) : Json(nullptr);
        if (c.title) out["title"] = *c.title;
        return out;
    };
    // The project is checked before the title, so a body with both at fault reports the project.
    // Unlike at creation, a title that is present but null, of another kind or blank is refused
    // here and does not fall back to the default.
    const BodyCase cases[] = {
        {"title", {{"title", " Renommée "}}, {{"title", "Renommée"}}},
        {"project", {{"project_id", "p1"}}, {{"project_id", "p1"}}},
        {"project detached", {{"project_id", nullptr}}, {{"project_id", nullptr}}},
        {"both", {{"title", "T"}, {"project_id", "p1"}}, {{"project_id", "p1"}, {"title", "T"}}},
        {"nothing", Json::object(), refusal("Titre requis")},
        {"other fields only", {{"archived", true}}, refusal("Titre requis")},
        {"number project", {{"project_id", 5}}, refusal("project_id doit etre une chaine ou null")},
        {"object project", {{"project_id", Json::object()}}, refusal("project_id doit etre une chaine ou null")},
        {"unknown project", {{"project_id", "p2"}}, refusal("Projet introuvable")},
        {"empty project", {{"project_id", ""}}, refusal("Projet introuvable")},
        {"null title", {{"title", nullptr}}, refusal("Titre requis")},
        {"number title", {{"title", 3}}, refusal("Titre requis")},
        {"blank title", {{"title", "  "}}, refusal("Titre requis")},
        {"title too long", {{"title", std::string(201, 't')}}, refusal("Titre trop long (max 200 caracteres)")},
        {"title on two lines", {{"title", "ligne\nsuivante"}}, refusal("Titre invalide : caractère de contrôle")},
        {"project kind before title",
         {{"title", ""}, {"project_id", 5}},
         refusal("project_id doit etre une chaine ou null")},
        {"unknown project before title", {{"title", ""}, {"project_id", "p2"}}, refusal("Projet introuvable")},
        {"valid project, refused title", {{"project_id", "p1"}, {"title", ""}}, refusal("Titre requis")},
        {"list body", Json::array({{{"title", "T"}}}), refusal("Titre requis")},
        {"null body", nullptr, refusal("Titre requis")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_outcome(parse_conversation_change(c.body, exists), render), c.want) << c.label;
    // The table above has filled the list, so it is emptied before the single call that must leave
    // it empty.
    looked_up.clear();
    (void)parse_conversation_change({{"project_id", nullptr}, {"title", "T"}}, exists);
    EXPECT_TRUE(looked_up.empty()) << "no lookup to detach a project";
}

TEST(ChatBodies, Message) {
    auto render = [](const chat::SendRequest& r) {
        return Json{{"content", r.content},
                    {"attachments", r.attachments},
                    {"images", r.images},
                    {"model", r.model ? Json(*r.model) : Json(nullptr)},
                    {"reasoning_effort", r.reasoning_effort ? Json(*r.reasoning_effort) : Json(nullptr)},
                    {"form_response", r.form_response ? *r.form_response : Json(nullptr)},
                    {"web_search", r.web_search}};
    };
    // The record of {"content": "x"} with `key` set to `value`.
    auto sent = [](const char* key, const Json& value) {
        // What a plain message parses to. Rows that expect exactly this value show that a field
        // was ignored or read as absent, such as a null model or an empty attachments list.
        Json out = {{"content", "x"},     {"attachments", nullptr},      {"images", Json::array()},
                    {"model", nullptr},   {"reasoning_effort", nullptr}, {"form_response", nullptr},
                    {"web_search", false}};
        // A null key leaves the plain record as it is.
        if (key) out[key] = value;
        return out;
    };
    auto with = [](const char* key, const Json& value) { return Json{{"content", "x"}, {key, value}}; };
    const Json form = {{"tool_name", "script_a"}, {"inputs", {{"ville", "Lyon"}}}};
    // A form answer may come without any text; the record then has an empty content, where a
    // message without a form would be refused.
    Json answered = sent("form_response", form);
    answered["content"] = "";
    const std::string longest = repeated("é", 50000);
    const char* const required = "Le champ 'content' est requis";
    // The last rows give the order of the checks: form_response, content, its length, model,
    // images. The two flags are read differently: thinking needs a real true, so "oui" is ignored,
    // while web_search takes 1 as true and 0, empty text or null as false. An image of 5242880
    // characters is accepted and one more is refused.
    const BodyCase cases[] = {
        {"content", {{"content", "  x  "}}, sent(nullptr, nullptr)},
        {"no content", Json::object(), refusal(required)},
        {"null content", {{"content", nullptr}}, refusal(required)},
        {"number content", {{"content", 12}}, refusal(required)},
        {"blank content", {{"content", " \n "}}, refusal(required)},
        {"longest content", {{"content", longest}}, sent("content", longest)},
        {"content too long", {{"content", longest + "a"}}, refusal("Message trop long (max 50000 caracteres)")},
        {"form response alone", {{"form_response", form}}, answered},
        {"null form response", {{"form_response", nullptr}}, refusal(required)},
        {"text form response", {{"form_response", "x"}}, refusal("'form_response' doit etre un objet")},
        {"form response without tool",
         {{"form_response", {{"inputs", Json::object()}}}},
         refusal("'form_response.tool_name' (chaine) est requis")},
        {"form response with a number tool",
         {{"form_response", {{"tool_name", 3}, {"inputs", Json::object()}}}},
         refusal("'form_response.tool_name' (chaine) est requis")},
        {"form response with a blank tool",
         {{"form_response", {{"tool_name", " "}, {"inputs", Json::object()}}}},
         refusal("'form_response.tool_name' (chaine) est requis")},
        {"form response without inputs",
         {{"form_response", {{"tool_name", "script_a"}}}},
         refusal("'form_response.inputs' doit etre un objet")},
        {"form response with list inputs",
         {{"form_response", {{"tool_name", "script_a"}, {"inputs", Json::array()}}}},
         refusal("'form_response.inputs' doit etre un objet")},
        {"medium model", with("model", "medium"), sent("model", "medium")},
        {"null model", with("model", nullptr), sent(nullptr, nullptr)},
        {"unknown model", with("model", "large"), refusal("Modele invalide (small|medium)")},
        {"number model", with("model", 1), refusal("Modele invalide (small|medium)")},
        {"images", with("images", Json::array({"aGk=", "aGk="})), sent("images", Json::array({"aGk=", "aGk="}))},
        {"null images", with("images", nullptr), sent(nullptr, nullptr)},
        {"text images", with("images", "abc"), refusal("'images' doit etre une liste")},
        {"five images", with("images", Json::array({"a", "b", "c", "d", "e"})), refusal("Trop d'images (max 4)")},
        {"number image", with("images", Json::array({1})), refusal("Chaque image doit etre une chaine base64")},
        {"largest image", with("images", Json::array({std::string(5242880, 'A')})),
         sent("images", Json::array({std::string(5242880, 'A')}))},
        {"image too large", with("images", Json::array({std::string(5242881, 'A')})),
         refusal("Image trop volumineuse (max 5 Mo)")},
        {"thinking", with("thinking", true), sent("reasoning_effort", "high")},
        {"thinking as text", with("thinking", "oui"), sent(nullptr, nullptr)},
        {"web search", with("web_search", true), sent("web_search", true)},
        {"web search as one", with("web_search", 1), sent("web_search", true)},
        {"web search as zero", with("web_search", 0), sent(nullptr, nullptr)},
        {"web search as empty text", with("web_search", ""), sent(nullptr, nullptr)},
        {"web search as null", with("web_search", nullptr), sent(nullptr, nullptr)},
        {"attachments", with("attachments", Json::array({{{"id", 1}}})),
         sent("attachments", Json::array({{{"id", 1}}}))},
        {"empty attachments", with("attachments", Json::array()), sent(nullptr, nullptr)},
        {"form response before content", {{"form_response", 1}}, refusal("'form_response' doit etre un objet")},
        {"content before model", {{"content", ""}, {"model", "large"}}, refusal(required)},
        {"length before model",
         {{"content", longest + "a"}, {"model", "large"}},
         refusal("Message trop long (max 50000 caracteres)")},
        {"model before images",
         {{"content", "x"}, {"model", "large"}, {"images", 1}},
         refusal("Modele invalide (small|medium)")},
        {"list body", Json::array({{{"content", "x"}}}), refusal(required)},
        {"text body", "x", refusal(required)},
        {"null body", nullptr, refusal(required)},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_outcome(parse_message(c.body), render), c.want) << c.label;

    // Running a script has no refusal in this table: a reference that is missing or no text, or a
    // body that is no object, gives an empty one, and it is up to the caller to deal with that.
    auto ref = [](const ScriptRun& r) { return r.script_ref ? Json(*r.script_ref) : Json(nullptr); };
    const BodyCase runs[] = {
        {"reference", {{"script_ref", "rapport.py"}}, "rapport.py"},
        {"no reference", Json::object(), nullptr},
        {"null reference", {{"script_ref", nullptr}}, nullptr},
        {"number reference", {{"script_ref", 2}}, nullptr},
        {"list body", Json::array({{{"script_ref", "a"}}}), nullptr},
    };
    for (const auto& c : runs) EXPECT_EQ(parse_outcome(parse_script_run(c.body), ref), c.want) << c.label;
}

}  // namespace
}  // namespace orbelo::api::test
