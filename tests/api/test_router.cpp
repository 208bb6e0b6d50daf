// The router, reply shapes, limiter and templates, without a network.
#include <gtest/gtest.h>

#include "api/http.hpp"
#include "api/rate_limiter.hpp"
#include "api/responses.hpp"
#include "api/router.hpp"
#include "api/templates.hpp"
#include "support/temp_dir.hpp"

namespace orbelo::api {
namespace {

// Builds a request from the loopback address, so requests made here share one rate-limit count
// unless a test changes the address. `raw_path` is left unset.
Request make(const std::string& method, const std::string& path, std::string body = {},
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = method;
    r.path = path;
    r.remote_addr = "127.0.0.1";
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

// A body served in small pieces, as a chunked upload arrives; counts what was read.
struct PieceSource {
    std::string data;
    std::size_t pos = 0;
    // The reader holds a pointer to this object, which must outlive the source and stay where it
    // is. In return a test can look at `pos` afterwards to see how much was taken.
    BodySource source(long long declared) {
        BodySource b;
        b.content_length = declared;
        b.read = [this](char* buf, std::size_t n) -> long long {
            std::size_t k = std::min<std::size_t>({n, 1000, data.size() - pos});
            std::copy_n(data.data() + pos, k, buf);
            pos += k;
            return static_cast<long long>(k);
        };
        return b;
    }
};

// Gives each test a fresh router with a small set of routes: parameters, a literal, a
// rest-of-path, JSON bodies and handlers that throw.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        router.set_error_renderer(frame_error);
        router.get("/api/agents/<id>", [](Request& r) { return Response::json({{"id", r.param("id")}}); });
        router.get("/api/agents/hotkeys", [](Request&) { return Response::json({{"literal", true}}); });
        router.get("/static/<path:file>", [](Request& r) { return Response::text(r.param("file")); });
        // The 64 is the largest body in bytes that this route accepts; the body cap test relies on
        // it.
        router.post(
            "/api/echo", [](Request& r) { return Response::json(r.json_strict()); },
            RouteOptions{64, std::nullopt, {}});
        router.post("/api/lenient", [](Request& r) { return Response::json({{"got", r.json_lenient()}}); });
        router.get("/api/boom", [](Request&) -> Response { throw std::runtime_error("secret detail"); });
        router.get("/boom", [](Request&) -> Response { throw std::runtime_error("x"); });
        // Deliberately checks nothing. `at` throws on a missing key or a value that is not an
        // object, `get<int>` on a value that is not a number, and `value` on a tag of another
        // type, while an absent tag gives an empty string.
        router.post("/api/typed", [](Request& r) {
            Json body = r.json_lenient();
            return Response::json({{"n", body.at("n").get<int>() + 1}, {"tag", body.value("tag", std::string())}});
        });
    }
    Response run(Request r, BodySource body = {}) {
        // Without a source of its own, the request's body is wrapped in one with its true length,
        // so plain tests go through the same reading path as streamed ones.
        if (!body.read) {
            auto data = std::make_shared<std::string>(r.body);
            auto pos = std::make_shared<std::size_t>(0);
            body.content_length = static_cast<long long>(data->size());
            body.read = [data, pos](char* buf, std::size_t n) -> long long {
                std::size_t k = std::min(n, data->size() - *pos);
                std::copy_n(data->data() + *pos, k, buf);
                *pos += k;
                return static_cast<long long>(k);
            };
        }
        return router.dispatch(r, body);
    }
    Router router;
};

TEST_F(RouterTest, PathParametersRestAndLiteralPrecedence) {
    EXPECT_EQ(run(make("GET", "/api/agents/a1b2")).body, "{\"id\":\"a1b2\"}\n");
    // The literal route wins although the parameter route was registered first.
    EXPECT_EQ(run(make("GET", "/api/agents/hotkeys")).body, "{\"literal\":true}\n");
    // A `path:` parameter takes the slashes with it, whereas the plain `<id>` below matches a
    // single segment.
    EXPECT_EQ(run(make("GET", "/static/css/app.css")).body, "css/app.css");
    EXPECT_EQ(run(make("GET", "/api/agents/a/b")).status, 404);
    // The rest of the path may not be empty.
    EXPECT_EQ(run(make("GET", "/static/")).status, 404);
    // As sent, an encoded "/" stays inside its parameter; each segment is decoded once.
    auto encoded = [](const std::string& raw) {
        // Fills both forms of the path: decoded in `path`, as sent in `raw_path`.
        Request r = make("GET", url_decode(raw, false));
        r.raw_path = raw;
        return r;
    };
    // The decoded path alone would be /api/agents/a/b, which gave 404 above. Finding the route
    // shows that segments are split on the raw path before they are decoded.
    EXPECT_EQ(run(encoded("/api/agents/a%2Fb")).body, "{\"id\":\"a/b\"}\n");
    EXPECT_EQ(run(encoded("/api/agents/a%25b")).body, "{\"id\":\"a%b\"}\n");
    EXPECT_EQ(run(encoded("/api/agents/hotkeys")).body, "{\"literal\":true}\n");
    // Once decoded, "?" and "#" are plain characters of the parameter and start no query or
    // fragment.
    EXPECT_EQ(run(encoded("/static/a%3Fb%23c")).body, "a?b#c");
}

TEST_F(RouterTest, UnknownPathsAndMethodsGetTheFrameReplies) {
    // Paths under /api get their errors as JSON, the others as an HTML page.
    auto api = run(make("GET", "/api/nothing-here"));
    EXPECT_EQ(api.status, 404);
    EXPECT_EQ(api.body, "{\"ok\":false,\"error\":\"Route introuvable\"}\n");
    auto page = run(make("GET", "/nothing-here"));
    EXPECT_EQ(page.status, 404);
    EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
    EXPECT_NE(page.body.find("Page introuvable"), std::string::npos);
    EXPECT_NE(page.body.find("href=\"/v3/agents\""), std::string::npos);
    // The path exists for GET, so the answer is 405 and not 404.
    auto wrong_method = run(make("DELETE", "/api/agents/x"));
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(parse_json(wrong_method.body)->at("ok"), false);
}

TEST_F(RouterTest, AFailingRouteGives500WithoutItsDetail) {
    auto api = run(make("GET", "/api/boom"));
    EXPECT_EQ(api.status, 500);
    // Comparing the whole body proves that the exception's text, "secret detail", is not sent.
    EXPECT_EQ(api.body, "{\"ok\":false,\"error\":\"Erreur interne\"}\n");
    auto page = run(make("GET", "/boom"));
    EXPECT_EQ(page.status, 500);
    // The apostrophe appears as &#39; because the page escapes its text.
    EXPECT_NE(page.body.find("Si le probleme persiste, relancez l&#39;application"), std::string::npos);
    EXPECT_EQ(page.body.find("secret detail"), std::string::npos);
}

TEST_F(RouterTest, AFieldOfTheWrongKindGives400WhateverTheRoute) {
    EXPECT_EQ(run(make("POST", "/api/typed", "{\"n\":1,\"tag\":\"a\"}")).body, "{\"n\":2,\"tag\":\"a\"}\n");
    // The route checks nothing itself: a wrong kind, a missing key or a body that is not an
    // object is the request's fault, never a 500.
    for (const char* body : {"{\"n\":\"1\"}", "{\"n\":1,\"tag\":5}", "{\"m\":1}", "[1,2]", "\"n\"", "{\"n\":null}"}) {
        // In turn: a string where a number is expected, a number as tag, a missing key, an array,
        // a bare string and a null. All must give the same message, which does not name the field.
        auto answer = run(make("POST", "/api/typed", body));
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_EQ(answer.body, "{\"ok\":false,\"error\":\"Requête invalide: champ de type inattendu\"}\n") << body;
    }
}

TEST_F(RouterTest, StrictJsonNeedsAJsonTypeAndAValidDocument) {
    std::vector<std::pair<std::string, std::string>> json_type{{"content-type", "application/json"}};
    EXPECT_EQ(run(make("POST", "/api/echo", "{\"a\":1}", json_type)).body, "{\"a\":1}\n");
    // The same valid document without a content type is refused for its type, with 415.
    EXPECT_EQ(run(make("POST", "/api/echo", "{\"a\":1}")).status, 415);
    EXPECT_EQ(run(make("POST", "/api/echo", "{\"a\":", json_type)).status, 400);
    // The number is well formed but too large for a double, so it counts as an invalid document.
    EXPECT_EQ(run(make("POST", "/api/echo", "{\"a\":1e999999}", json_type)).status, 400);
    // The lenient reader takes any type and turns garbage into null.
    EXPECT_EQ(run(make("POST", "/api/lenient", "{\"a\":2}")).body, "{\"got\":{\"a\":2}}\n");
    EXPECT_EQ(run(make("POST", "/api/lenient", "not json")).body, "{\"got\":null}\n");
    EXPECT_EQ(run(make("POST", "/api/lenient", "[1e999999]")).body, "{\"got\":null}\n");
}

TEST_F(RouterTest, BodyCapRefusesBeforeReadingAndWhileReading) {
    std::vector<std::pair<std::string, std::string>> json_type{{"content-type", "application/json"}};
    // Declared too long: refused without reading a byte.
    PieceSource declared{std::string(100, 'x')};
    auto r1 = run(make("POST", "/api/echo", "", json_type), declared.source(100));
    EXPECT_EQ(r1.status, 413);
    // The declared 100 bytes are over the route's 64, so the refusal must come before the first
    // read.
    EXPECT_EQ(declared.pos, 0u);
    // Unknown length (chunked): reading stops once past the cap.
    PieceSource chunked{std::string(1 << 20, 'x')};
    auto r2 = run(make("POST", "/api/echo", "", json_type), chunked.source(-1));
    EXPECT_EQ(r2.status, 413);
    // Only part of the 1 MiB may have been taken, or the cap would not protect memory from a body
    // of unknown length.
    EXPECT_LT(chunked.pos, chunked.data.size());
    // The unread rest of the body is still on its way, and on a connection kept open it would be
    // taken for the next request.
    EXPECT_EQ(r2.header("connection"), "close");
}

TEST_F(RouterTest, HooksRunAroundEveryResponseIncludingRefusals) {
    // A response returned here is sent in place of the route's; nullopt lets the request go on to
    // the routes.
    router.before([](Request& r) -> std::optional<Response> {
        if (r.path == "/api/agents/blocked") return Response::json({{"error", "Acces refuse"}}, 403);
        return std::nullopt;
    });
    router.after([](const Request&, Response& resp) { resp.set_header("X-Seen", "1"); });
    router.after([](const Request&, Response& resp) { resp.set_header("X-Seen", "2"); });
    auto refused = run(make("GET", "/api/agents/blocked"));
    EXPECT_EQ(refused.status, 403);
    // The two hooks set the same header, so "2" shows that they run in the order they were added
    // and that setting a header replaces its value. The lookup ignores case.
    EXPECT_EQ(refused.header("x-seen"), "2");
    // A path without a route goes through the hooks as well.
    EXPECT_EQ(run(make("GET", "/api/missing")).header("x-seen"), "2");
}

TEST_F(RouterTest, RateLimitPerAddressAnswers429) {
    // The clock is shared with the limiter through a pointer, so the test moves time forward
    // without waiting.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    router.set_limiter(std::make_shared<RateLimiter>([now] { return *now; }));
    router.post(
        "/api/auth/login",
        [](Request&) {
            return Response::json({{"success", true}});
        },
        RouteOptions{DEFAULT_MAX_BODY_BYTES, parse_rate_limit("5 per minute"), {}});
    // Uses up the whole allowance of five at one frozen instant, so the next request is the first
    // one over it.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run(make("POST", "/api/auth/login")).status, 200);
    auto sixth = run(make("POST", "/api/auth/login"));
    EXPECT_EQ(sixth.status, 429);
    EXPECT_EQ(parse_json(sixth.body)->at("ok"), false);
    EXPECT_EQ(parse_json(sixth.body)->at("error"), "Trop de requêtes : limite de 5 par minute");
    auto other = make("POST", "/api/auth/login");
    // Each address has its own count, so another client still gets through while the first is
    // blocked.
    other.remote_addr = "192.168.1.20";
    EXPECT_EQ(run(other).status, 200);
    *now += std::chrono::seconds(61);
    // 61 seconds later the one-minute window has passed and the first address is accepted again.
    EXPECT_EQ(run(make("POST", "/api/auth/login")).status, 200);
}

TEST(RateLimitText, Parses) {
    EXPECT_EQ(parse_rate_limit("5 per minute")->count, 5);
    // The form with a slash is read like the one with "per", and the window is given in seconds.
    EXPECT_EQ(parse_rate_limit("20/hour")->window, std::chrono::seconds(3600));
    EXPECT_EQ(parse_rate_limit("10 per day")->window, std::chrono::seconds(86400));
    // Without a count, or with an unknown unit as below, there is no limit to return.
    EXPECT_FALSE(parse_rate_limit("per minute"));
    EXPECT_FALSE(parse_rate_limit("5 per fortnight"));
}

TEST(Replies, ShapesAndHotkeyLabels) {
    auto ok = success_response({{"agent", {{"id", "a"}}}}, {{"n", 2}});
    // The fields of both arguments are merged at the top level after "ok". The comparison is on
    // text, so the order of the keys matters too.
    EXPECT_EQ(ok.body, "{\"ok\":true,\"agent\":{\"id\":\"a\"},\"n\":2}\n");
    auto bad = error_response("Agent not found", 404);
    EXPECT_EQ(bad.status, 404);
    EXPECT_EQ(bad.body, "{\"ok\":false,\"error\":\"Agent not found\"}\n");
    const std::pair<const char*, const char*> labels[] = {{"", ""},
                                                          {"ctrl+alt+b", "Ctrl+Alt+B"},
                                                          {"ctrl+space", "Ctrl+Space"},
                                                          {"escape", "ESCAPE"},
                                                          {"cmd+shift+k", "CMD+Shift+K"}};
    // Ctrl, Alt, Shift and Space get a capital first letter; other pieces, such as "cmd" or
    // "escape", are put wholly in capitals.
    for (auto [in, out] : labels) EXPECT_EQ(format_hotkey_label(in), out) << in;
}

TEST(Replies, EveryErrorKindHasOneStatus) {
    const std::pair<ErrorKind, int> table[] = {{ErrorKind::invalid_input, 400}, {ErrorKind::not_found, 404},
                                               {ErrorKind::conflict, 409},      {ErrorKind::io, 500},
                                               {ErrorKind::network, 502},       {ErrorKind::http_status, 502},
                                               {ErrorKind::parse, 500},         {ErrorKind::unavailable, 503},
                                               {ErrorKind::cancelled, 500},     {ErrorKind::timeout, 504},
                                               {ErrorKind::internal, 500}};
    for (auto [kind, status] : table) {
        // The third argument is a detail that must stay out of the reply: only "Refusé" may appear
        // in the body.
        auto reply = error_reply(Error(kind, "Refusé", "détail du journal"));
        EXPECT_EQ(reply.status, status) << to_string(kind);
        EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"Refusé\"}\n") << to_string(kind);
    }
    // A route that answers a kind otherwise says so; the other kinds keep their status.
    EXPECT_EQ(error_reply(Error(ErrorKind::unavailable, "x"), {{ErrorKind::unavailable, 400}}).status, 400);
    // The override names another kind, so not_found keeps its 404.
    EXPECT_EQ(error_reply(Error(ErrorKind::not_found, "x"), {{ErrorKind::unavailable, 400}}).status, 404);
}

TEST(Replies, SerializedHeadersCannotBeSplit) {
    // The target carries a line break and what would become a second header if it were written as
    // it is.
    Response r = Response::redirect("/login?error=a\r\nSet-Cookie: x=1");
    std::string wire = serialize_response(r);
    EXPECT_EQ(wire.find("\r\nSet-Cookie"), std::string::npos);
    // The blank line right after Content-Length shows that it ends the headers, and its value is
    // the body's size in bytes.
    EXPECT_NE(wire.find("Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n"), std::string::npos);
}

TEST(Templates, EscapeByDefault) {
    auto t = Template::parse("<p>{{ name }}</p>{{ html|safe }}");
    ASSERT_TRUE(t);
    // Both kinds of quotes are escaped, so a value can also stand inside an attribute. The `safe`
    // filter lifts the escaping for its own output only.
    EXPECT_EQ(t->render({{"name", "<script>alert('x') & \"y\"</script>"}, {"html", "<b>ok</b>"}}),
              "<p>&lt;script&gt;alert(&#39;x&#39;) &amp; &#34;y&#34;&lt;/script&gt;</p><b>ok</b>");
}

TEST(Templates, ConditionsLoopsAndLookups) {
    auto t = Template::parse(
        "{% if user %}{{ user.email }}{% elif guest %}invité{% else %}personne{% endif %}|"
        "{% for s in steps %}[{{ s }}]{% endfor %}|{% if not missing %}absent{% endif %}|{{ nope.x }}");
    ASSERT_TRUE(t);
    // The loop's values are escaped one by one, and `nope.x`, a field of something absent, prints
    // nothing instead of failing.
    EXPECT_EQ(t->render({{"user", {{"email", "a@b.fr"}}}, {"steps", {"1", "<2>"}}}), "a@b.fr|[1][&lt;2&gt;]|absent|");
    EXPECT_EQ(t->render({{"guest", true}, {"steps", Json::array()}}), "invité||absent|");
    // With no data the `else` branch is taken, and a loop over a missing list prints nothing, like
    // the empty list above.
    EXPECT_EQ(t->render(Json::object()), "personne||absent|");
}

TEST(Templates, MalformedTemplatesAreErrors) {
    // In turn: an unclosed tag, an unclosed block, a loop without its list, an unknown filter, an
    // unknown tag and two names in one output. Each is refused when parsed, before any rendering.
    for (const char* bad :
         {"{{ name", "{% if x %}open", "{% for x %}{% endfor %}", "{{ a|upper }}", "{% include 'x' %}", "{{ a b }}"})
        EXPECT_FALSE(Template::parse(bad)) << bad;
}

TEST(Templates, StoreLooksUpFoldersInOrderAndStaysInside) {
    test::TempDir dir;
    dir.write("one/page.html", "un {{ csrf_token }} {{ v }}");
    dir.write("two/page.html", "deux");
    dir.write("two/only.html", "seulement");
    dir.write("secret.txt", "secret");
    TemplateStore store({dir / "one", dir / "two"});
    store.set_globals({{"csrf_token", "T"}, {"v", "global"}});
    // The page in the first folder hides the one in the second, and the caller's "v" wins over the
    // global, while `csrf_token` still comes from the globals.
    EXPECT_EQ(*store.render("page.html", {{"v", "page"}}), "un T page");
    EXPECT_EQ(*store.render("only.html", Json::object()), "seulement");
    // From either folder this path leads to a file that does exist, so the refusal is not a mere
    // "not found".
    EXPECT_FALSE(store.render("../secret.txt", Json::object()));
    // Joining a folder with an absolute path gives the absolute path alone, so this form has to be
    // refused as well.
    EXPECT_FALSE(store.render((dir / "secret.txt").string(), Json::object()));
    // A changed file is read again.
    dir.write("one/page.html", "nouveau");
    // Sets the time clearly ahead, since two writes in quick succession could carry the same
    // modification time and the change would go unseen.
    std::filesystem::last_write_time(dir / "one/page.html",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(*store.render("page.html", Json::object()), "nouveau");
}

TEST(ErrorPage, EscapesWhatItShows) {
    std::string page = render_error_page("<T>", "a & b", {"<étape>"});
    EXPECT_NE(page.find("Orbelo — &lt;T&gt;"), std::string::npos);
    EXPECT_NE(page.find("a &amp; b"), std::string::npos);
    EXPECT_NE(page.find("Comment resoudre :"), std::string::npos);
    EXPECT_NE(page.find("&lt;étape&gt;"), std::string::npos);
    // Without any steps the heading for them is left out too.
    EXPECT_EQ(render_error_page("t", "m").find("Comment resoudre"), std::string::npos);
}

}  // namespace
}  // namespace orbelo::api
