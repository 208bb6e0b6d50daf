/*
 * Checks the Mistral client against a fake server and tests the helpers around it directly: the
 * error texts, the event-stream reader, the tool-call assembler and the content readers. In the
 * fixture tests each client takes its address and key from the running fake, so a test queues an
 * answer or error first, makes the call, and only then looks at the result and at the request the
 * fake recorded. The error texts are French and compared exactly in many places, so a change of
 * wording there shows up in several tests.
 */
#include "core/llm/mistral_api.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_mistral.hpp"
#include "support/env_guard.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;
using test::FakeMistral;
using Endpoint = test::FakeMistral::Endpoint;

// GoogleTest builds a new fixture for each test, so queued answers, delays and recorded requests
// do not pass from one test to the next. The fake has to be started before client() asks it for
// its address, which SetUp ensures.
class MistralApiTest : public ::testing::Test {
protected:
    FakeMistral fake;
    void SetUp() override { fake.start(); }
    // Each call gives a new client, so whatever links two calls in a test is held by the fake, not
    // by the client.
    mistral::Client client() const { return mistral::Client(fake.url(), fake.api_key()); }
    // Carries no tools, so a test that wants some adds them to its own copy.
    static mistral::ChatRequest hello() {
        mistral::ChatRequest r;
        r.model = "mistral-small-2603";
        r.messages = Json::array({{{"role", "user"}, {"content", "Bonjour"}}});
        return r;
    }
};

TEST(MistralBaseUrl, OverrideComesFromTheProcessEnvironment) {
    test::EnvGuard env;
    // Unset first, so that a value already present in the environment of the test run cannot hide
    // the default address.
    env.unset(mistral::BASE_URL_ENV);
    EXPECT_EQ(mistral::base_url(), "https://api.mistral.ai");
    // The final slash must go, since request paths such as /v1/agents bring their own.
    env.set(mistral::BASE_URL_ENV, "http://127.0.0.1:4000/");
    EXPECT_EQ(mistral::base_url(), "http://127.0.0.1:4000");
}

TEST(MistralStatusTexts, LlmAndSpeechTables) {
    // One row feeds both functions; only the chat one takes a Retry-After value. The detail is the
    // JSON "message" when there is one, else the raw body, as with "upstream down". A 401 leaves
    // the server's detail out, and the body of 300 letters is cut to 200.
    struct Case {
        long status;
        std::string body, retry_after, llm, stt;
    } cases[] = {
        {400, R"({"message":"bad model"})", "", "Requête invalide (400): bad model",
         "Requête invalide (400): bad model"},
        {401, R"({"message":"Unauthorized"})", "", "Clé API Mistral invalide ou expirée (401)",
         "Clé API Mistral invalide ou expirée (401)"},
        {429, R"({"message":"slow down"})", "3", "Quota API dépassé (429): slow down [Retry-After=3s]",
         "Quota API dépassé, réessayez dans quelques secondes (429): slow down"},
        {429, R"({"message":"slow down"})", "", "Quota API dépassé (429): slow down",
         "Quota API dépassé, réessayez dans quelques secondes (429): slow down"},
        {503, "upstream down", "", "Service Mistral indisponible (503): upstream down",
         "Service Mistral temporairement indisponible (503): upstream down"},
        {500, std::string(300, 'e'), "", "Erreur API Mistral (500): " + std::string(200, 'e'),
         "Erreur API Mistral (500): " + std::string(200, 'e')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mistral::llm_status_text(c.status, c.body, c.retry_after), c.llm);
        EXPECT_EQ(mistral::stt_status_text(c.status, c.body), c.stt);
    }
}

TEST_F(MistralApiTest, ChatTextToolCallsAndUsage) {
    // Nothing is queued, so the fake gives its standard answer.
    auto reply = client().chat(hello());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->content, "Réponse de test.");
    ASSERT_TRUE(reply->usage);
    EXPECT_EQ(reply->usage->total_tokens, 19);

    // Applies to the next chat call only.
    fake.push_chat_tool_call("send_mail", Json{{"to", "a@b.fr"}}, "call_7");
    auto req = hello();
    req.tools = Json::array(
        {{{"type", "function"}, {"function", {{"name", "send_mail"}, {"parameters", {{"type", "object"}}}}}}});
    auto tools = client().chat(req);
    ASSERT_TRUE(tools);
    ASSERT_EQ(tools->tool_calls.size(), 1u);
    EXPECT_EQ(tools->tool_calls[0].id, "call_7");
    EXPECT_EQ(tools->tool_calls[0].name, "send_mail");
    EXPECT_EQ(tools->tool_calls[0].arguments, (Json{{"to", "a@b.fr"}}));
    // The first chat above is recorded too, hence back() for the latest request.
    Json sent = parse_json(fake.requests_to("/v1/chat/completions").back().body).value();
    // The request set only tools: the client adds this value itself.
    EXPECT_EQ(sent["tool_choice"], "auto");
    // A plain call leaves the key out instead of sending false.
    EXPECT_FALSE(sent.contains("stream"));
    EXPECT_EQ(fake.requests_to("/v1/chat/completions").back().header("Authorization"), "Bearer " + fake.api_key());
}

TEST_F(MistralApiTest, StatusErrorsCarryTheMarkersCallersTest) {
    // The last argument comes back as the [Retry-After=3s] marker in the message. The queued error
    // is used up by one call: the later calls get their own 401 and 400.
    fake.push_error(Endpoint::chat, 429, "Rate limit exceeded", "3");
    auto limited = client().chat(hello());
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, ErrorKind::http_status);
    EXPECT_EQ(limited.error().message, "Quota API dépassé (429): Rate limit exceeded [Retry-After=3s]");

    mistral::Client wrong(fake.url(), "wrong");
    EXPECT_EQ(wrong.chat(hello()).error().message, "Clé API Mistral invalide ou expirée (401)");

    auto empty = hello();
    empty.messages = Json::array();
    // Only the prefix is compared, which leaves the detail after it free to change.
    EXPECT_TRUE(client().chat(empty).error().message.starts_with("Requête invalide (400): "));
}

TEST_F(MistralApiTest, StreamedChatAssemblesTextToolCallsAndUsage) {
    std::vector<std::string> pieces;
    auto streamed = client().stream_chat(hello(), [&](const mistral::StreamDelta& d) {
        // A delta may come without text, so the empty ones are not counted as pieces.
        if (!d.content.empty()) pieces.push_back(d.content);
        return true;
    });
    ASSERT_TRUE(streamed) << streamed.error().message;
    EXPECT_EQ(streamed->content, "Réponse de test.");
    // Two or more pieces show that the text came in parts, without fixing where it is cut.
    EXPECT_GE(pieces.size(), 2u);
    EXPECT_EQ(streamed->finish_reason, "stop");
    ASSERT_TRUE(streamed->usage);
    EXPECT_EQ(streamed->usage->prompt_tokens, 12);
    EXPECT_EQ(parse_json(fake.requests_to("/v1/chat/completions").back().body).value()["stream"], true);

    fake.push_chat_tool_call("search", Json{{"q", "météo"}}, "call_2");
    // Without a callback the reply is still assembled in full.
    auto tools = client().stream_chat(hello(), nullptr);
    ASSERT_TRUE(tools);
    ASSERT_EQ(tools->tool_calls.size(), 1u);
    EXPECT_EQ(tools->tool_calls[0].arguments["q"], "météo");
    EXPECT_EQ(tools->finish_reason, "tool_calls");

    fake.push_error(Endpoint::chat, 503, "overloaded");
    auto failed = client().stream_chat(hello(), nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Service Mistral indisponible (503): overloaded");
}

TEST(MistralSse, PayloadsSplitAnywhereAndDoneEndsTheStream) {
    // Mixes what a reader must cope with: a comment, an event line, both kinds of line ending, a
    // two-byte character, and a payload after [DONE] that must not come out.
    const std::string stream =
        "data: {\"a\":1}\n\n: comment\nevent: x\ndata: {\"b\":\"é\"}\r\n\r\ndata: [DONE]\n\ndata: {\"c\":3}\n\n";
    // Steps of 1 cut inside the é and between \r and \n. Steps of 1000 give the whole text at
    // once, so the reader must also stop at [DONE] within a single feed.
    for (std::size_t step : {1u, 3u, 7u, 1000u}) {
        mistral::SseReader reader;
        std::vector<std::string> got;
        for (std::size_t i = 0; i < stream.size(); i += step)
            for (auto& p : reader.feed(std::string_view(stream).substr(i, step))) got.push_back(p);
        EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "{\"b\":\"é\"}"})) << step;
        EXPECT_TRUE(reader.done());
    }
}

TEST(MistralToolCalls, DeltasAreJoinedByIndex) {
    mistral::ToolCallAssembler a;
    // Only the first fragment of a call has its id and name. The argument text is joined before it
    // is parsed: {"x": and then 1} make {"x":1}, though neither half is valid JSON alone.
    a.add(Json::parse(R"([{"index":0,"id":"c1","function":{"name":"f","arguments":"{\"x\":"}}])"));
    a.add(Json::parse(
        R"([{"index":0,"function":{"arguments":"1}"}},{"index":1,"id":"c2","function":{"name":"g","arguments":"oops"}}])"));
    auto calls = a.finish();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arguments, (Json{{"x", 1}}));
    EXPECT_EQ(calls[1].name, "g");
    EXPECT_EQ(calls[1].arguments, Json::object());  // invalid JSON text: empty object
}

TEST_F(MistralApiTest, TranscriptionSendsTheFormFields) {
    auto text = client().transcribe("RIFF....WAVE", "take.webm", "voxtral-mini-latest", "fr", "Orbelo,Kadrel");
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(text->text, "Bonjour, ceci est une transcription de test.");
    const auto forms = fake.transcription_forms();
    ASSERT_EQ(forms.size(), 1u);
    const auto& form = forms[0];
    ASSERT_EQ(form.count("file"), 1u);
    EXPECT_EQ(form.find("file")->second.content, "RIFF....WAVE");
    EXPECT_EQ(form.find("file")->second.filename, "take.webm");
    // The type follows the file name, not the bytes, which begin with RIFF here.
    EXPECT_EQ(form.find("file")->second.content_type, "audio/webm");
    EXPECT_EQ(form.find("model")->second.content, "voxtral-mini-latest");
    EXPECT_EQ(form.find("language")->second.content, "fr");
    EXPECT_EQ(form.find("context_bias")->second.content, "Orbelo,Kadrel");

    ASSERT_TRUE(client().transcribe("RIFF", "a.wav", "voxtral-mini-latest", "fr", ""));
    // An empty bias leaves the field out of the form instead of sending it empty.
    EXPECT_EQ(fake.transcription_forms().back().count("context_bias"), 0u);

    fake.push_error(Endpoint::transcriptions, 429, "busy");
    // Speech errors use their own wording, the stt column of the table above, not the chat one.
    EXPECT_EQ(client().transcribe("RIFF", "a.wav", "voxtral-mini-latest", "fr", "").error().message,
              "Quota API dépassé, réessayez dans quelques secondes (429): busy");
    // The extension is matched without regard to case, and .flac gives audio/wav.
    EXPECT_EQ(mistral::audio_content_type("X.MP3"), "audio/mpeg");
    EXPECT_EQ(mistral::audio_content_type("x.ogg"), "audio/ogg");
    EXPECT_EQ(mistral::audio_content_type("x.flac"), "audio/wav");
}

TEST_F(MistralApiTest, EmbeddingsAndRateLimit) {
    auto v = client().embed("bonjour");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 1024u);
    // Equality with the fake's own vector shows that values and order survive the trip.
    EXPECT_EQ(*v, FakeMistral::embedding_for("bonjour"));
    Json sent = parse_json(fake.requests_to("/v1/embeddings")[0].body).value();
    // The whole body is compared, so an added field fails here too. The input goes out as a list,
    // even for one text.
    EXPECT_EQ(sent, (Json{{"model", "mistral-embed"}, {"input", {"bonjour"}}}));
    fake.push_error(Endpoint::embeddings, 429, "slow");
    EXPECT_NE(client().embed("x").error().message.find("(429)"), std::string::npos);
}

TEST_F(MistralApiTest, WebSearchAgentAndConversation) {
    auto agent = client().create_agent("mistral-small-2603", "Orbelo Web Search (mistral-small-2603)", "Cherche.");
    ASSERT_TRUE(agent);
    Json sent = parse_json(fake.requests_to("/v1/agents")[0].body).value();
    EXPECT_EQ(sent["tools"], Json::array({{{"type", "web_search"}}}));
    // The value returned by create_agent is what names the agent in the conversation.
    auto outputs = client().start_conversation(*agent, "météo Paris");
    ASSERT_TRUE(outputs);
    EXPECT_EQ(mistral::conversation_text(*outputs), "Résultat de recherche pour : météo Paris");

    // The agent value held here is now stale. The resulting 404 has its own kind, not_found, where
    // the 429 of a chat was http_status, so a caller can tell a lost agent from other failures
    // without reading the message.
    fake.forget_agents();
    auto gone = client().start_conversation(*agent, "x");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
    EXPECT_TRUE(gone.error().message.starts_with("Erreur API Mistral (404): "));
}

TEST_F(MistralApiTest, ModelsAnswerAndDelaysCutByTimeouts) {
    auto ok = client().list_models();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // Unlike chat, a refused key is not an error here: the call succeeds and the caller reads the
    // status.
    EXPECT_EQ(mistral::Client(fake.url(), "bad").list_models()->status, 401);

    fake.set_delay(Endpoint::models, 10s);
    // The limit of 200 ms is far below the delay of 10 s, so the call can only end by its timeout.
    auto slow = client().list_models(200ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, ErrorKind::timeout);
}

TEST(MistralContent, TextOrTypedParts) {
    // Content is either a string or a list of parts. Text parts are joined with nothing between
    // them and the image part is skipped, giving "ab".
    EXPECT_EQ(mistral::content_text(Json("abc")), "abc");
    EXPECT_EQ(mistral::content_text(
                  Json::parse(R"([{"type":"text","text":"a"},{"type":"image_url"},{"type":"text","text":"b"}])")),
              "ab");
    // A reply without choices gives an empty result, not a failure.
    auto reply = mistral::parse_chat_reply(Json::parse(R"({"choices":[]})"));
    EXPECT_EQ(reply.content, "");
    EXPECT_TRUE(reply.tool_calls.empty());
}

}  // namespace
}  // namespace orbelo
