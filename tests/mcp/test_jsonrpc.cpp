// JSON-RPC messages, line framing and the SSE reader, with malformed and oversized input.
#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

#include "mcp/server.hpp"
#include "support/deep_json.hpp"

namespace orbelo::mcp {
namespace {

// Pins three layers that feed one another: parse_rpc turns a text into a list of messages,
// LineReader and SseReader cut chunked input into payloads handed to callbacks, and
// McpServer::handle_line answers one line with one line or with nothing. The two readers keep
// state between feeds, so the order and the split points of the feeds in their tests are part of
// each case. The server's answers are compared as exact strings, which fixes key order and the
// closing line end as well as the content.
TEST(JsonRpc, DecodesEachKindAndRefusesMalformedMessages) {
    struct Case {
        const char* text;
        std::optional<RpcMessage::Kind> kind;  // nothing: refused
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", RpcMessage::Kind::request},
        {R"({"jsonrpc":"2.0","id":"a","method":"x","params":{}})", RpcMessage::Kind::request},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", RpcMessage::Kind::notification},
        {R"({"jsonrpc":"2.0","id":3,"result":{}})", RpcMessage::Kind::response},
        {R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"nope"}})", RpcMessage::Kind::error},
        {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse"}})", RpcMessage::Kind::error},
        {R"({"jsonrpc":"1.0","id":1,"method":"x"})", std::nullopt},
        {R"({"id":1,"method":"x"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"x"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":{},"method":"x"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"method":7})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"method":"x","params":3})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"error":{"message":"no code"}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":99999999999,"message":"big"}})", RpcMessage::Kind::error},
        {R"({"jsonrpc":"2.0"})", std::nullopt},
        {R"([])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"meth)", std::nullopt},
        {"", std::nullopt},
    };
    // An id of null is accepted on an error message, while a fraction or an object as id is
    // refused. The error code 99999999999 does not fit in 32 bits and must still decode as an
    // error, but an error without a code is refused.
    for (const auto& c : cases) {
        auto r = parse_rpc(c.text);
        if (!c.kind) {
            EXPECT_FALSE(r) << c.text;
            continue;
        }
        ASSERT_TRUE(r) << c.text << ": " << r.error().detail;
        // A single object comes back as a list of one message, the same shape as a batch, so
        // callers need only one path.
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(r->front().kind, *c.kind) << c.text;
    }
    // A server's answer nested past the bound, in its result or as a whole batch.
    for (const auto& deep : test::deep_json_cases(R"({"jsonrpc":"2.0","id":1,"result":)", "}"))
        EXPECT_FALSE(parse_rpc(deep.text)) << deep.name;
    for (const auto& deep : test::deep_json_cases()) EXPECT_FALSE(parse_rpc(deep.text)) << deep.name;
    auto batch = parse_rpc(R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","id":2,"result":1}])");
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->size(), 2u);
    // The line break inside the argument is escaped as \n, so the only raw line end in the frame
    // is its terminator. A raw one inside would cut the message in two for a line reader.
    EXPECT_EQ(frame_line(make_request(1, "x", Json{{"t", "a\nb"}})),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\",\"params\":{\"t\":\"a\\nb\"}}\n");
}

TEST(JsonRpc, LineReaderSplitsAndDropsOversizedLines) {
    LineReader reader(16);
    std::vector<std::string> lines;
    int errors = 0;
    auto feed = [&](std::string_view s) {
        reader.feed(
            s, [&](std::string_view l) { lines.emplace_back(l); }, [&](const Error&) { ++errors; });
    };
    // This line arrives in two feeds and ends in CR LF. The reader must join the halves and strip
    // the CR to give "abc".
    feed("ab");
    feed("c\r\nde\n");
    feed("0123456789abcdefXYZ");  // over the limit, no line end yet
    // The first 19 characters still belong to the refused line. They exceed the limit of 16 again
    // but raise no second error, and reading resumes after the line end with "ok".
    feed("still the same line\nok\n");
    feed("tail");
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "de", "ok"}));
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(reader.pending(), "tail");
}

TEST(JsonRpc, SseReaderFramesEvents) {
    SseReader reader(64);
    std::vector<SseEvent> events;
    int errors = 0;
    auto feed = [&](std::string_view s) {
        reader.feed(
            s, [&](const SseEvent& e) { events.push_back(e); }, [&](const Error&) { ++errors; });
    };
    // The chunk ends in the middle of a data line, so the reader has to hold the partial line
    // until the next feed completes it.
    feed(": comment\nevent: message\nid: 7\ndata: {\"a\":");
    feed("1}\n\n");
    // The space after "data:" is optional and dropped when present. Two data lines in one event
    // are joined by a line feed, giving "line1\nline2".
    feed("data: line1\r\ndata:line2\r\n\r\n");
    feed("event: ping\ndata: x\n\n");
    feed("retry: 10\n\n");                           // no data: no event
    feed("data: " + std::string(80, 'x') + "\n\n");  // oversized
    // A lone CR ends a line too, so the doubled CR closes the event. It also shows that the reader
    // recovers after the oversized event before it.
    feed("data: after\rdata: cr\r\r");
    feed("data: unfinished");
    // The unfinished event, the one without data and the oversized one are not delivered, which
    // leaves four. The assertion stops the test before the indexing below could run past the end.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].data, "{\"a\":1}");
    EXPECT_EQ(events[0].id, "7");
    EXPECT_EQ(events[1].data, "line1\nline2");
    EXPECT_EQ(events[1].id, "7");  // the last id persists
    EXPECT_EQ(events[2].event, "ping");
    EXPECT_EQ(events[3].data, "after\ncr");
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(reader.has_partial());
}

TEST(McpServerFrame, AnswersTheProtocolAndRefusesBadInput) {
    McpServer server({"t", "1.0", "Aide"}, {{"echo", "Renvoie", {{"type", "object"}}}},
                     [](const std::string& name, const Json& args) -> Json {
                         // An exception from the tool callback becomes a normal result with
                         // isError set and the exception's text as content, not a JSON-RPC error.
                         if (args.contains("boom")) throw std::runtime_error("boom");
                         return text_result(name + ":" + args.dump());
                     });
    struct Case {
        const char* in;
        const char* out;  // nullptr: no answer
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"t","version":"1.0"},"instructions":"Aide"}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
         R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"t","version":"1.0"},"instructions":"Aide"}})"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
        {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})",
         R"({"jsonrpc":"2.0","id":4,"result":{"tools":[{"name":"echo","description":"Renvoie","inputSchema":{"type":"object"}}]}})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})",
         R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"echo:{\"a\":1}"}]}})"},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo","arguments":{"boom":1}}})",
         R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"boom"}],"isError":true}})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{}})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Missing tool name"}})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"resources/list"})",
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found"}})"},
        {R"({"jsonrpc":"2.0","id":9,"result":{}})", nullptr},
        {R"({"jsonrpc":"2.0","id":10})",
         R"({"jsonrpc":"2.0","id":10,"error":{"code":-32600,"message":"Invalid Request"}})"},
        {R"({"id":11,"method":"x"})",
         R"({"jsonrpc":"2.0","id":11,"error":{"code":-32600,"message":"Invalid Request"}})"},
        {"{\"jsonrpc\":\"2.0\",\"id\":12,",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        {"   ", nullptr},
    };
    const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
                                    "\n";
    // The nesting sits inside the arguments of a well-formed call with id 13, yet the answer
    // carries a null id, because the whole line fails to parse.
    for (const auto& deep : test::deep_json_cases(
             R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"echo","arguments":{"a":)", "}}}")) {
        auto out = server.handle_line(deep.text);
        ASSERT_TRUE(out) << deep.name;
        EXPECT_EQ(*out, parse_error) << deep.name;
    }
    // One server serves all cases in turn. A protocol version it knows is echoed and 1999-01-01 is
    // answered with 2025-11-25. Notifications, responses and blank lines get no answer, while an
    // invalid request with a readable id gets that id back.
    for (const auto& c : cases) {
        auto out = server.handle_line(c.in);
        if (!c.out) {
            EXPECT_FALSE(out) << c.in;
            continue;
        }
        ASSERT_TRUE(out) << c.in;
        EXPECT_EQ(*out, std::string(c.out) + "\n") << c.in;
    }
}

}  // namespace
}  // namespace orbelo::mcp
