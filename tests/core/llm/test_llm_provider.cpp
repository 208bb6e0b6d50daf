/*
 * Drives the Mistral and claude-cli providers from the outside: HTTP calls go to fake servers on
 * local ports, command-line calls to a shell script placed in a temporary directory. Most Mistral
 * tests build their provider from options_for, which supplies a fake key, a short backoff and a
 * recorder in place of sleep, so retry timing is compared as exact values. Replies are queued
 * before the call, then requests, waits and results are checked after it. Streams pass through
 * collect, which keeps the events as JSON, and RawStreamServer serves those that need exact pieces
 * or a cut connection. Error texts are compared word for word, so rewording one in a provider
 * breaks tests here.
 */
#include "core/llm/llm_provider.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "core/config/api_keys.hpp"
#include "fakes/fake_http.hpp"
#include "fakes/fake_mistral.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;
using test::FakeMistral;
using Endpoint = test::FakeMistral::Endpoint;

// Records the waits instead of sleeping.
struct Waits {
    // Shared, so that a copy of Waits and every sleeper made from it append to the same list the
    // test reads afterwards.
    std::shared_ptr<std::vector<std::chrono::milliseconds>> list =
        std::make_shared<std::vector<std::chrono::milliseconds>>();
    std::function<void(std::chrono::milliseconds)> sleeper() const {
        // Capturing the pointer rather than this lets the sleeper outlive its Waits, which happens
        // when a test passes a temporary Waits{} to options_for.
        auto l = list;
        return [l](std::chrono::milliseconds ms) { l->push_back(ms); };
    }
};

// Common settings for a provider aimed at a fake server. Only the read limit varies, so a test can
// provoke a timeout without shortening the connect limit.
MistralProvider::Options options_for(const std::string& base, const Waits& waits,
                                     std::chrono::milliseconds read = 5000ms) {
    MistralProvider::Options o;
    o.base_url = base;
    o.api_key = [] { return Result<std::string>(test::FAKE_MISTRAL_KEY); };
    o.key_configured = [] { return true; };
    // The base shows up directly in the expected waits: with no Retry-After the first retry waits
    // 10 ms and the second 20 ms.
    o.policy.backoff_base = 10ms;
    o.policy.timeouts.connect = 2000ms;
    o.policy.timeouts.read = read;
    o.policy.sleep = waits.sleeper();
    return o;
}

std::vector<LLMMessage> hello() { return {make_message("user", "Bonjour")}; }

// GoogleTest builds a new fixture for each test, so the queued replies, recorded requests and
// waits start out empty; only a test that loops over cases has to clear them itself.
class MistralProviderTest : public ::testing::Test {
protected:
    FakeMistral fake;
    Waits waits;
    void SetUp() override { fake.start(); }
    // Shares the fixture's wait list, so retries made by any provider built here are visible in
    // waits.
    MistralProvider provider(std::chrono::milliseconds read = 5000ms) {
        return MistralProvider(options_for(fake.url(), waits, read));
    }
    std::size_t chat_requests() const { return fake.requests_to("/v1/chat/completions").size(); }
};

// ---- plain chat: statuses and retries -------------------------------------------------------

TEST_F(MistralProviderTest, StatusTableGivesEachTextAndRetry) {
    struct Reply {
        int status;
        std::optional<std::string> retry_after;
    };
    // One row per scripted outcome. Of the statuses listed only 429 is tried again, up to three
    // requests in all; the others fail on the first. A Retry-After in seconds replaces the backoff
    // but is capped: "3" gives 3000 ms, while "86400" gives 10000 ms.
    struct Case {
        const char* name;
        std::vector<Reply> replies;  // then the default 200
        std::string error;           // empty: success
        std::size_t requests;
        // Waits fall between attempts, so there is one fewer than requests: three 429 replies give
        // three requests and two waits.
        std::vector<std::chrono::milliseconds> waits;
    } cases[] = {
        {"200", {}, "", 1, {}},
        {"400", {{400, {}}}, "Requête invalide (400): raison", 1, {}},
        {"401", {{401, {}}}, "Clé API Mistral invalide ou expirée (401)", 1, {}},
        {"429 with Retry-After then 200", {{429, "3"}}, "", 2, {3000ms}},
        {"429 three times with Retry-After",
         {{429, "3"}, {429, "3"}, {429, "3"}},
         "Quota API dépassé (429): raison [Retry-After=3s]",
         3,
         {3000ms, 3000ms}},
        {"429 without Retry-After",
         {{429, {}}, {429, {}}, {429, {}}},
         "Quota API dépassé (429): raison",
         3,
         {10ms, 20ms}},
        {"429 with a huge Retry-After is capped", {{429, "86400"}}, "", 2, {10000ms}},
        {"503", {{503, {}}}, "Service Mistral indisponible (503): raison", 1, {}},
        {"500", {{500, {}}}, "Erreur API Mistral (500): raison", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake and the wait list are shared by all rows, so both are emptied or the counts of
        // one row would leak into the next.
        fake.clear_requests();
        waits.list->clear();
        // The body text "raison" is expected back inside the error message, except for 401, whose
        // message is fixed.
        for (const auto& r : c.replies) fake.push_error(Endpoint::chat, r.status, "raison", r.retry_after);
        auto p = provider();
        auto reply = p.chat(hello());
        if (c.error.empty()) {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(reply->content, "Réponse de test.");
            ASSERT_TRUE(reply->usage);
            // The token count comes from the fake's default reply, so it changes if that reply
            // does.
            EXPECT_EQ(reply->usage->total_tokens, 19);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().message, c.error);
            EXPECT_EQ(reply.error().kind, ErrorKind::http_status);
        }
        EXPECT_EQ(chat_requests(), c.requests);
        EXPECT_EQ(*waits.list, c.waits);
    }
}

TEST_F(MistralProviderTest, ReadTimeOutIsNotRetried) {
    // The reply comes after 3000 ms against a read limit of 200 ms, a wide gap that keeps the
    // outcome the same on a slow machine.
    fake.set_delay(Endpoint::chat, 3000ms);
    auto p = provider(200ms);
    auto reply = p.chat(hello());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::timeout);
    // A retry would have gone through the sleep hook first, so an empty list shows there was a
    // single attempt.
    EXPECT_TRUE(waits.list->empty());
    fake.set_delay(Endpoint::chat, 0ms);
}

TEST(MistralProviderNetwork, RefusedConnectionIsRetriedTwiceThenRaised) {
    // A port that was just free: nothing listens there.
    int port = 0;
    {
        test::FakeHttpServer probe;
        probe.start();
        port = probe.port();
        probe.stop();
    }
    Waits waits;
    MistralProvider p(options_for("http://127.0.0.1:" + std::to_string(port), waits));
    auto reply = p.chat(hello());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::network);
    // Two waits mean three attempts. Unlike a read timeout, a refused connection is retried, with
    // the wait doubling from 10 to 20 ms.
    EXPECT_EQ(*waits.list, (std::vector<std::chrono::milliseconds>{10ms, 20ms}));
}

TEST(MistralProviderKeys, MissingKeyIsNotKeptAndAskedAgain) {
    Waits waits;
    auto o = options_for("http://127.0.0.1:9", waits);
    int asked = 0;
    // Captures asked by reference, which holds because the counter is declared before the provider
    // that keeps this callback.
    o.api_key = [&]() -> Result<std::string> {
        ++asked;
        return tl::unexpected(api_key_missing_error("MISTRAL_API_KEY"));
    };
    MistralProvider p(o);
    EXPECT_FALSE(p.chat(hello()));
    EXPECT_FALSE(p.chat(hello()));
    // One lookup per chat call: the failure is neither remembered for the second call nor retried
    // within the first.
    EXPECT_EQ(asked, 2);
}

// Checks the JSON built by request_body directly, so no server is needed at the given address.
TEST(MistralProviderBody, ReasoningEffortToolsAndStream) {
    MistralProvider p(options_for("http://127.0.0.1:9", Waits{}));
    // An effort of "none" leaves the field out instead of sending the word, and an empty tool list
    // leaves out tools altogether.
    Json none = p.request_body(hello(), "m", std::string("none"), {}, {}, false);
    EXPECT_FALSE(none.contains("reasoning_effort"));
    EXPECT_FALSE(none.contains("tools"));
    EXPECT_FALSE(none.contains("stream"));
    // An empty model name falls back to the default model, and a tool whose parameters are a null
    // Json gets an empty object schema, so the request still carries a valid one.
    Json high = p.request_body(hello(), "", std::string("high"), {ToolSchema{"get_weather", "", Json()}}, {}, true);
    EXPECT_EQ(high["model"], "mistral-small-2603");
    EXPECT_EQ(high["reasoning_effort"], "high");
    EXPECT_EQ(high["tool_choice"], "auto");
    EXPECT_EQ(high["stream"], true);
    EXPECT_EQ(high["tools"][0]["function"]["parameters"], (Json{{"type", "object"}, {"properties", Json::object()}}));
}

TEST_F(MistralProviderTest, ReasoningContentAndToolCalls) {
    test::FakeReply r;
    r.body = FakeMistral::chat_completion("", nullptr, 3, 4);
    // Replaces the plain string content with a list of typed parts. The thinking part must not
    // reach the caller, and the two text parts are joined by a newline: "Un" and "Deux" give
    // "Un\nDeux".
    r.body["choices"][0]["message"]["content"] = Json::array({{{"type", "thinking"}, {"thinking", "hmm"}},
                                                              {{"type", "text"}, {"text", "Un"}},
                                                              {{"type", "text"}, {"text", "Deux"}}});
    fake.push(Endpoint::chat, r);
    auto p = provider();
    auto reply = p.chat(hello());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->content, "Un\nDeux");

    // The arguments are expected back as a parsed JSON object, not as the text they travel in.
    fake.push_chat_tool_call("get_weather", {{"city", "Paris"}}, "call_7");
    auto tools = p.chat_with_tools(hello(), {ToolSchema{"get_weather", "Météo", Json()}});
    ASSERT_TRUE(tools) << tools.error().message;
    ASSERT_TRUE(tools->tool_calls);
    ASSERT_EQ(tools->tool_calls->size(), 1u);
    EXPECT_EQ((*tools->tool_calls)[0].id, "call_7");
    EXPECT_EQ((*tools->tool_calls)[0].arguments, (Json{{"city", "Paris"}}));
}

// ---- streams --------------------------------------------------------------------------------

// A chat endpoint that plays scripted SSE pieces; a script may cut the connection.
class RawStreamServer {
public:
    struct Script {
        std::vector<std::string> pieces;
        bool cut = false;  // end the connection after the pieces, without finishing
    };
    // Needs at least one script, since the handler falls back on the last. The route is registered
    // before the server starts, so no request can arrive without a handler.
    explicit RawStreamServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
        http_.server().Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
            // Atomic because the handler runs on a server thread while the test thread reads the
            // count through calls().
            std::size_t n = calls_++;
            // Request number n plays script n, and later requests replay the last one, so an
            // unexpected retry shows in the count instead of going out of range.
            Script s = n < scripts_.size() ? scripts_[n] : scripts_.back();
            res.status = 200;
            // httplib calls this lambda again and again until the body ends. It owns a copy of the
            // script and its position, so each response advances on its own, one piece per call.
            res.set_chunked_content_provider("text/event-stream",
                                             [s, i = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                                                 if (i < s.pieces.size()) {
                                                     const auto& p = s.pieces[i++];
                                                     sink.write(p.data(), p.size());
                                                     return true;
                                                 }
                                                 // Returning false makes httplib drop the connection
                                                 // without the closing chunk, which the client sees
                                                 // as a truncated body.
                                                 if (s.cut) return false;
                                                 // Writes the closing chunk, so the response ends
                                                 // normally.
                                                 sink.done();
                                                 return true;
                                             });
        });
        http_.start();
    }
    std::string url() const { return http_.url(); }
    std::size_t calls() const { return calls_; }

private:
    std::vector<Script> scripts_;
    test::FakeHttpServer http_;
    std::atomic<std::size_t> calls_{0};
};

// Wraps a JSON value as one server-sent event; the blank line is what ends the frame.
std::string data(const Json& j) { return "data: " + j.dump() + "\n\n"; }

// One streamed chunk holding a fragment of a tool call. The finish reason stays null until a test
// marks the last fragment.
Json tool_delta(const Json& call, const Json& finish = nullptr) {
    return Json{
        {"model", "mistral-small-2603"},
        {"choices",
         Json::array({{{"index", 0}, {"delta", {{"tool_calls", Json::array({call})}}}, {"finish_reason", finish}}})}};
}

Json text_delta(const std::string& text) {
    return Json{{"choices", Json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
}

// Runs one stream to its end and keeps what was delivered even when it fails, so tests can check
// both the partial events and the status.
std::vector<Json> collect(LLMProvider& p, Status* status = nullptr) {
    std::vector<Json> events;
    Status st = p.stream_chat(hello(), {}, [&](const LLMStreamEvent& e) {
        events.push_back(e);
        return true;
    });
    if (status) *status = st;
    return events;
}

TEST(MistralProviderStream, ToolCallInPiecesIsAssembledOnce) {
    // Sent after the finish reason, with an empty delta, so usage must be picked up from a chunk
    // that carries no text.
    Json usage_chunk = {{"model", "mistral-small-2603"},
                        {"choices", Json::array({{{"index", 0}, {"delta", Json::object()}}})},
                        {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}}}};
    // Only the first fragment has the id and name; the rest are matched by index. The argument
    // pieces {"ci and ty": "Paris"} are not JSON until joined. The comment frame must be skipped,
    // and the text after [DONE] must be ignored.
    RawStreamServer server({{{
        ": keep-alive comment\n\n",
        data(tool_delta({{"index", 0}, {"id", "c1"}, {"function", {{"name", "get_weather"}, {"arguments", "{\"ci"}}}})),
        data(tool_delta({{"index", 0}, {"function", {{"arguments", "ty\": \"Paris\"}"}}}})),
        data(tool_delta({{"index", 0}, {"function", {{"arguments", ""}}}}, "tool_calls")),
        data(usage_chunk),
        "data: [DONE]\n\n",
        data(text_delta("après la fin")),
    }}});
    Waits waits;
    MistralProvider p(options_for(server.url(), waits));
    Status st;
    auto events = collect(p, &st);
    ASSERT_TRUE(st) << st.error().message;
    // Exactly one tool call, one usage and one done event: the fragments produce no events of
    // their own.
    ASSERT_EQ(events.size(), 3u) << Json(events).dump();
    EXPECT_EQ(events[0]["type"], "tool_call");
    EXPECT_EQ(events[0]["name"], "get_weather");
    EXPECT_EQ(events[0]["id"], "c1");
    EXPECT_EQ(events[0]["arguments"], (Json{{"city", "Paris"}}));
    EXPECT_EQ(events[1]["type"], "usage");
    EXPECT_EQ(events[1]["prompt_tokens"], 5);
    EXPECT_EQ(events[2]["type"], "done");
}

// A frame that is no JSON object, or a connection cut after the answer began: the text that
// came first is delivered, then the stream fails with a French reason and is not replayed.
TEST(MistralProviderStream, BrokenFrameOrCutAnswerFailsAfterTheTextSoFar) {
    // Each script sends "Bonjour " before it breaks, so something has already been delivered when
    // the failure comes.
    struct Case {
        const char* name;
        RawStreamServer::Script script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"frame not JSON",
         {{data(text_delta("Bonjour ")), "data: {\"choices\": [\n\n", data(text_delta("perdu")), "data: [DONE]\n\n"}},
         "Réponse du modèle illisible : trame JSON invalide dans le flux"},
        {"frame not an object",
         {{data(text_delta("Bonjour ")), "data: [1, 2]\n\n", "data: [DONE]\n\n"}},
         "Réponse du modèle illisible : trame JSON invalide dans le flux"},
        {"connection cut",
         {{data(text_delta("Bonjour ")), data(text_delta("et"))}, true},
         "Réponse du modèle interrompue : la connexion a été coupée"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawStreamServer server({c.script});
        Waits waits;
        MistralProvider p(options_for(server.url(), waits));
        Status st;
        auto events = collect(p, &st);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, c.message);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0]["delta"], "Bonjour ");
        // This text follows the broken frame, so seeing it would mean the parser had skipped the
        // bad frame and carried on.
        for (const auto& e : events) EXPECT_NE(e["delta"], "perdu");
        // Trying again would deliver "Bonjour " twice, so the server must have been called once.
        EXPECT_EQ(server.calls(), 1u);
    }
}

TEST(StreamEventParser, CallsWithoutFinishReasonAreFlushedBeforeDone) {
    StreamEventParser parser("m");
    std::vector<Json> out;
    // Calls arrive as index 1, 0, 2 but come out by index: "a", then "b". The unparsable arguments
    // of "a" become an empty object, and the call without a name is dropped, leaving two calls and
    // the done event.
    parser.feed(tool_delta({{"index", 1}, {"function", {{"name", "b"}, {"arguments", "{}"}}}}).dump(), out);
    parser.feed(tool_delta({{"index", 0}, {"function", {{"name", "a"}, {"arguments", "{bad"}}}}).dump(), out);
    parser.feed(tool_delta({{"index", 2}, {"function", {{"arguments", "{}"}}}}).dump(), out);  // no name
    // No chunk carried a finish reason, so the pending calls are released here, ahead of done.
    parser.finish(out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]["name"], "a");
    EXPECT_EQ(out[0]["arguments"], Json::object());
    EXPECT_EQ(out[1]["name"], "b");
    EXPECT_EQ(out[2]["type"], "done");
}

TEST(MistralProviderStream, FailureBeforeFirstEventIsRetried) {
    // The first script has no pieces and cuts at once; the second is a complete answer. As no
    // event had reached the caller, starting over cannot repeat text.
    RawStreamServer server({{{}, true}, {{data(text_delta("Bonjour")), "data: [DONE]\n\n"}}});
    Waits waits;
    MistralProvider p(options_for(server.url(), waits));
    Status st;
    auto events = collect(p, &st);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(server.calls(), 2u);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["delta"], "Bonjour");
    EXPECT_EQ(events[1]["type"], "done");
}

TEST(MistralProviderStream, FailureAfterFirstEventIsNotRetried) {
    // With a single script, a second attempt would get the same "Bon" again, which the counts of
    // calls and events below would reveal.
    RawStreamServer server({{{data(text_delta("Bon"))}, true}});
    Waits waits;
    MistralProvider p(options_for(server.url(), waits));
    Status st;
    auto events = collect(p, &st);
    EXPECT_FALSE(st);
    EXPECT_EQ(server.calls(), 1u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["delta"], "Bon");
    EXPECT_TRUE(waits.list->empty());
}

TEST_F(MistralProviderTest, Stream429IsRetriedWithCappedRetryAfter) {
    // The 10 second cap on Retry-After holds for streams as for plain chat: 120 s is recorded as
    // 10000 ms.
    fake.push_error(Endpoint::chat, 429, "lent", std::string("120"));
    fake.push_chat_text("Salut");
    auto p = provider();
    Status st;
    auto events = collect(p, &st);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(*waits.list, (std::vector<std::chrono::milliseconds>{10000ms}));
    std::string text;
    // Joins the text events, so the check does not depend on how many pieces the fake sends.
    for (const auto& e : events)
        if (e["type"] == "text") text += e["delta"].get<std::string>();
    EXPECT_EQ(text, "Salut");
    EXPECT_EQ(events.back()["type"], "done");
}

TEST_F(MistralProviderTest, StreamErrorStatusIsRaisedWithItsText) {
    fake.push_error(Endpoint::chat, 400, "mauvais");
    auto p = provider();
    Status st;
    auto events = collect(p, &st);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Requête invalide (400): mauvais");
    // A refused request reports its failure through the status alone, with no event beforehand.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(chat_requests(), 1u);
}

TEST(LLMProviderBase, StreamingNotSupportedText) {
    ClaudeCLIProvider p;
    auto st = p.stream_chat(hello(), {}, [](const LLMStreamEvent&) { return true; });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "claude-cli ne supporte pas le streaming");
}

// ---- web search -----------------------------------------------------------------------------

TEST_F(MistralProviderTest, WebSearchCreatesItsAgentOnceCachesAndRecreatesAfter404) {
    auto now = std::chrono::system_clock::now();
    auto o = options_for(fake.url(), waits);
    // The provider reads the time from this variable, so moving now forward expires the cache
    // without waiting.
    o.clock = [&] { return now; };
    MistralProvider p(o);

    auto first = p.web_search("Météo Paris");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_FALSE(first->empty());
    // Differs from the first query only in letter case and outer spaces, and must be answered from
    // the cache: still one conversation request.
    auto cached = p.web_search("  météo paris ");
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, *first);
    EXPECT_EQ(fake.requests_to("/v1/conversations").size(), 1u);

    // A new question adds a second conversation but reuses the agent made for the first.
    ASSERT_TRUE(p.web_search("Autre question"));
    EXPECT_EQ(fake.requests_to("/v1/agents").size(), 1u);
    auto agent = parse_json(fake.requests_to("/v1/agents")[0].body);
    ASSERT_TRUE(agent);
    EXPECT_EQ((*agent)["name"], "Orbelo Web Search (mistral-small-2603)");
    EXPECT_TRUE((*agent)["instructions"].get<std::string>().starts_with(
        "Tu es un assistant précis qui effectue des recherches web.\n\nRÈGLE DE PRÉSENTATION:"));

    now += WEB_SEARCH_CACHE_TTL + 1s;  // expired: asked again
    fake.forget_agents();              // and the vendor forgot the agent
    // The expired entry forces a third conversation request, which fails because the agent is
    // gone. A new agent is created and the question is sent once more, giving two agents and four
    // conversations in total.
    ASSERT_TRUE(p.web_search("météo paris"));
    EXPECT_EQ(fake.requests_to("/v1/agents").size(), 2u);
    EXPECT_EQ(fake.requests_to("/v1/conversations").size(), 4u);
}

TEST_F(MistralProviderTest, WebSearchSecond404IsRaised) {
    auto p = provider();
    // Two 404 replies use up the single recreation: the first makes a new agent, the second is
    // returned as the error, hence two agent requests.
    fake.push_error(Endpoint::conversations, 404, "Agent not found");
    fake.push_error(Endpoint::conversations, 404, "Agent not found");
    auto r = p.web_search("question");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Erreur API Mistral (404): Agent not found");
    EXPECT_EQ(fake.requests_to("/v1/agents").size(), 2u);
}

// ---- table and helpers ----------------------------------------------------------------------

TEST(ProviderTable, UnknownIdAndAvailability) {
    auto bad = get_provider("openai", ProviderOptions{});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(bad.error().message, "Unknown provider: openai. Available: mistral, claude-cli");
    auto list = get_available_providers();
    // Both the number and the order are checked, and the error text above lists the ids in the
    // same order.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "mistral");
    EXPECT_EQ(list[1].id, "claude-cli");
}

TEST(RateLimit, MarkerAndMessage) {
    // The delay shown to the user is read back from the [Retry-After=7s] marker in the error text,
    // so that marker's format must stay in step with the code that writes it. Without a marker the
    // message falls back to 60 s.
    Error with(ErrorKind::http_status, "Quota API dépassé (429): x [Retry-After=7s]");
    Error without(ErrorKind::http_status, "Quota API dépassé (429): x");
    Error other(ErrorKind::http_status, "Service Mistral indisponible (503): x");
    EXPECT_TRUE(is_rate_limit_error(with));
    EXPECT_FALSE(is_rate_limit_error(other));
    EXPECT_EQ(format_rate_limit_message(with), "API Mistral saturée, réessayez dans 7s");
    EXPECT_EQ(format_rate_limit_message(without), "API Mistral saturée, réessayez dans 60s");
}

// ---- command-line LLM -----------------------------------------------------------------------

// A stand-in `claude`: records its arguments, standard input and the system-prompt file.
const char* CLAUDE_STUB = R"SH(#!/bin/sh
dir=$(dirname "$0")
case "$1" in
  --version) echo "1.0.0 (stub)"; exit 0 ;;
  --help) echo "  --system-prompt-file <file>  system prompt from a file"; exit 0 ;;
esac
printf '%s\n' "$@" > "$dir/args.txt"
cat > "$dir/stdin.txt"
prev=""
for a in "$@"; do
  if [ "$prev" = "--system-prompt-file" ]; then cat "$a" > "$dir/system.txt"; stat -c %a "$a" > "$dir/mode.txt"; fi
  prev="$a"
done
if grep -q LENT "$dir/stdin.txt"; then sleep 5; fi
if grep -q ECHEC "$dir/stdin.txt"; then echo "boom" >&2; exit 3; fi
if grep -q OUTIL "$dir/stdin.txt"; then
  printf 'Je regarde.\n```json\n{"tool_call": {"name": "get_weather", "arguments": {"city": "Lyon"}}}\n```\n'
  exit 0
fi
printf '  Réponse du stub  \n'
)SH";

// The script writes its records next to itself, so tests find them in dir. Words in the prompt
// select its behaviour: LENT sleeps, ECHEC fails, OUTIL answers with a tool call.
class ClaudeCliTest : public ::testing::Test {
protected:
    test::TempDir dir;
    void SetUp() override {
        // The name must be exactly "claude", as the provider looks the command up by name, and the
        // execute bit must be set for it to run.
        auto path = dir.write("claude", CLAUDE_STUB);
        ::chmod(path.c_str(), 0755);
    }
    ClaudeCLIProvider provider(std::chrono::milliseconds timeout = 10000ms) {
        ClaudeCLIProvider::Options o;
        // Only the temporary directory is searched, so a claude installed on the machine is not
        // picked up.
        o.search_path = dir.path().string();
        o.timeout = timeout;
        return ClaudeCLIProvider(o);
    }
};

TEST_F(ClaudeCliTest, SystemPromptGoesThroughAPrivateFileAndPromptThroughStdin) {
    auto p = provider();
    EXPECT_TRUE(p.is_available());
    auto reply =
        p.chat({make_message("system", "Sois bref."), make_message("user", "Question"),
                make_message("assistant", "Avant"), make_message("tool", "ignoré"), make_message("user", "Suite")});
    ASSERT_TRUE(reply) << reply.error().message;
    // The script pads its answer with spaces, so this also checks that the output is trimmed.
    EXPECT_EQ(reply->content, "Réponse du stub");
    EXPECT_FALSE(reply->usage);
    // The user and assistant turns are flattened into one text separated by blank lines, with the
    // assistant's turn in brackets. The tool message is left out, and the system message travels
    // separately.
    EXPECT_EQ(test::read_text(dir / "stdin.txt"), "Question\n\n[Previous response: Avant]\n\nSuite");
    EXPECT_EQ(test::read_text(dir / "system.txt"), "Sois bref.");
    // Mode 600 lets only the owner read the prompt file. The script records it while running, when
    // the file is sure to exist.
    EXPECT_EQ(test::read_text(dir / "mode.txt"), "600\n");
    const std::string args = test::read_text(dir / "args.txt");
    // The script prints one argument per line, so this string matches two neighbouring arguments
    // in order.
    EXPECT_NE(args.find("--print\n--system-prompt-file\n"), std::string::npos);
    // Command-line arguments can show up in process listings, so the system prompt's text must not
    // be among them.
    EXPECT_EQ(args.find("Sois bref."), std::string::npos);
}

TEST_F(ClaudeCliTest, ErrorsTimeOutAndMissingCommand) {
    // Only the slow case gets the short bound: a loaded machine may take longer than it to start
    // the fake command at all.
    auto failed = provider().chat({make_message("user", "ECHEC")});
    ASSERT_FALSE(failed);
    // The script writes "boom" to standard error and exits with 3; the message carries that
    // output, not the exit code.
    EXPECT_EQ(failed.error().message, "Claude CLI error: boom");
    // The script sleeps 5 s for this word, far beyond the 300 ms limit.
    auto slow = provider(300ms).chat({make_message("user", "LENT")});
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().message.starts_with("Claude CLI timeout (")) << slow.error().message;

    ClaudeCLIProvider::Options o;
    // A directory that does not exist, so the lookup fails and chat must return an error instead
    // of trying to start a process.
    o.search_path = (dir / "nowhere").string();
    ClaudeCLIProvider missing(o);
    EXPECT_FALSE(missing.is_available());
    auto r = missing.chat({make_message("user", "x")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Claude CLI not available");
}

TEST_F(ClaudeCliTest, ToolsAreSimulatedThroughAFencedBlock) {
    auto p = provider();
    ToolSchema weather{"get_weather", "Météo d'une ville",
                       Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}};
    auto reply = p.chat_with_tools({make_message("user", "OUTIL")}, {weather});
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_TRUE(reply->tool_calls);
    // The block printed by the script has no id, so the provider fills in a fixed one.
    EXPECT_EQ((*reply->tool_calls)[0].id, "claude_cli_call");
    EXPECT_EQ((*reply->tool_calls)[0].name, "get_weather");
    EXPECT_EQ((*reply->tool_calls)[0].arguments, (Json{{"city", "Lyon"}}));
    // The fenced block is cut out of the reply, leaving only the sentence before it.
    EXPECT_EQ(reply->content, "Je regarde.");
    const std::string system = test::read_text(dir / "system.txt");
    // The tools are described in the system prompt even though the chat has no system message. Of
    // the schema only the properties object is printed, as compact JSON.
    EXPECT_TRUE(
        system.starts_with("Tu as accès aux outils suivants:\n\n- get_weather: Météo d'une ville\n"
                           "  Paramètres: {\"city\":{\"type\":\"string\"}}"))
        << system;
}

}  // namespace
}  // namespace orbelo
