// The account route group through the whole app (guard, limiter, pages) against the fake
// hosted backend.
#include <gtest/gtest.h>

#include "account/account.hpp"
#include "api/blueprints/auth_routes.hpp"
#include "api/server.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "core/config/crypto.hpp"
#include "fakes/fake_supabase.hpp"
#include "support/temp_dir.hpp"

namespace orbelo::api {
namespace {

// No socket of the fixture uses this port. It is what the routes are told they run on, what the
// default Host header names, and what the OAuth redirect must come back with, so the three have to
// agree.
constexpr int SERVER_PORT = 5999;

// Each test gets its own instance, and must call build() before the first request, because SetUp
// leaves account and app empty. From then on call() feeds requests straight into App::handle,
// while the tests look at account and at opened for the effects a reply does not show.
class AuthRoutesTest : public ::testing::Test {
protected:
    // The fake has to be running before build(true) asks for its URL. The user added here is the
    // one the successful sign-ins rely on.
    void SetUp() override {
        fake.start();
        fake.add_user("ana@example.com", "secret-pass");
        cipher = std::make_unique<CredentialCipher>(dir / ".orbelo_key", [] { return std::string("1"); });
        install_account_provisioning(std::make_shared<NoProvisioning>());
    }
    // The routes context and the provisioning object are installed globally and outlive a fixture.
    // The context's lambdas capture this, so they are replaced before the fixture is destroyed;
    // otherwise a later caller could reach a dead object.
    void TearDown() override {
        set_auth_routes_context({});
        install_account_provisioning(nullptr);
    }

    // Stands in for the real provisioning so that signing in installs and synchronises nothing.
    // The 2 is a fixed answer, not a count of anything.
    struct NoProvisioning : AccountProvisioning {
        void install_starter_upgrade() override {}
        void provision_client_pack(const std::string&, const std::string&) override {}
        int sync_company_templates(const std::string&) override { return 2; }
    };

    // The mode is chosen per test, so this is not part of SetUp. The flag drives both the client
    // handed to the account and backend_configured; if the two disagreed, the guard and the
    // account would work in different modes.
    void build(bool hosted) {
        AccountOptions o;
        o.data_dir = dir.path();
        std::shared_ptr<const SupabaseClient> client;
        // In local mode the pointer stays null, and that null is what the client callback returns.
        if (hosted) client = std::make_shared<SupabaseClient>(fake.url(), fake.anon_key());
        o.client = [client] { return client; };
        o.admin_client = [] { return std::shared_ptr<const SupabaseClient>(); };
        o.encrypt = [this](std::string_view t) { return cipher->encrypt(t); };
        o.decrypt = [this](std::string_view t) { return cipher->decrypt(t); };
        o.set_service_key = [](const std::string&, const std::string&) {};
        // Runs the work in the calling thread, so it has finished by the time the account call
        // returns and no thread can outlive the fixture.
        o.start_provision = [](std::function<void()> fn) { fn(); };
        account = std::make_unique<Account>(o);

        AuthRoutesContext ctx;
        // The account is looked up when the callback runs, not when it is made, so the context
        // follows whatever build() last stored in the pointer.
        ctx.account = [this]() -> Account& { return *account; };
        // Records the address and reports success, as if a browser had opened. The OAuth test then
        // plays the browser with the recorded address.
        ctx.open_browser = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        ctx.server_port = [] { return SERVER_PORT; };
        // The directory does not exist at this point. LegalDocuments first checks the reply
        // without it, then writes a document into it.
        ctx.legal_dir = dir / "legal";
        set_auth_routes_context(ctx);

        ServerConfig config;
        config.data_dir = dir.path();
        config.web_root = fs::path(ORBELO_SOURCE_DIR) / "src" / "api";
        config.local_token = token;
        config.backend_configured = [hosted] { return hosted; };
        config.current_user = [this] { return account->current_user(); };
        app = create_app(config);
    }

    Response call(const std::string& method, const std::string& target, std::string body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
        Request r;
        r.method = method;
        // A target of "/login?error=x" gives the path "/login" and the query "error=x". Without a
        // question mark q is npos, and substr(0, npos) takes the whole target. The path is decoded
        // here, while the query stays encoded for the app to decode.
        auto q = target.find('?');
        r.path = url_decode(target.substr(0, q), false);
        if (q != std::string::npos) r.query_string = target.substr(q + 1);
        r.remote_addr = "127.0.0.1";
        // As the browser sends it once the bootstrap set the cookie.
        r.headers = {{"host", "localhost:" + std::to_string(SERVER_PORT)},
                     {"cookie", std::string(LOCAL_TOKEN_COOKIE) + "=" + token}};
        // Replacing through front() works because host is the first entry of the list above. Other
        // names are appended, so a caller can add headers but cannot take the cookie away.
        for (auto& h : headers) {
            if (h.first == "host")
                r.headers.front() = h;  // one Host: two are refused
            else
                r.headers.push_back(h);
        }
        // The body and the read position sit behind shared pointers because the read callback may
        // be copied. The copies then advance one common position and keep the text alive.
        auto data = std::make_shared<std::string>(std::move(body));
        auto pos = std::make_shared<std::size_t>(0);
        BodySource source;
        source.content_length = static_cast<long long>(data->size());
        source.read = [data, pos](char* buf, std::size_t n) -> long long {
            // Hands out at most what is left, and 0 once the body is used up. A 10-byte body read
            // 4 bytes at a time gives 4, 4, 2, 0.
            std::size_t k = std::min(n, data->size() - *pos);
            std::copy_n(data->data() + *pos, k, buf);
            *pos += k;
            return static_cast<long long>(k);
        };
        return app->handle(r, source);
    }
    Response post_json(const std::string& path, const Json& body,
                       std::vector<std::pair<std::string, std::string>> extra = {}) {
        extra.push_back({"content-type", "application/json"});
        return call("POST", path, body.dump(), extra);
    }
    // A body that is not JSON becomes null, so a test comparing it fails on its expectation and
    // does not throw.
    Json json_of(const Response& r) { return parse_json(r.body).value_or(Json()); }

    // Members are destroyed in reverse order, so the app goes before the account, the account
    // before the cipher, and the temporary directory and the fake last. Keep users below what they
    // use.
    test::FakeSupabase fake;
    test::TempDir dir;
    std::unique_ptr<CredentialCipher> cipher;
    std::unique_ptr<Account> account;
    std::unique_ptr<App> app;
    std::vector<std::string> opened;
    // build() gives this value to the server and call() sends it as the cookie, which is how the
    // requests get past the local guard.
    std::string token = random_hex_token(32);
};

TEST_F(AuthRoutesTest, LocalModeRedirectsLoginAndReportsLocalStatus) {
    build(false);
    auto login = call("GET", "/login");
    EXPECT_EQ(login.status, 302);
    EXPECT_EQ(login.header("Location"), "/v3/agents");
    auto status = call("GET", "/api/auth/status");
    // Compares the whole object, so an extra key such as a user would fail the test too.
    EXPECT_EQ(json_of(status), (Json{{"configured", false}, {"authenticated", false}, {"mode", "local"}}));
    EXPECT_EQ(json_of(call("GET", "/api/auth/login/oauth?provider=google"))["error"], "Supabase non configuré");
}

TEST_F(AuthRoutesTest, FormAndJsonSignIn) {
    build(true);
    // A form post is answered for a browser, with a redirect, where the JSON posts further down
    // get a JSON reply. The %40 is the encoded @ of the address.
    auto wrong = call("POST", "/api/auth/login", "email=ana%40example.com&password=bad",
                      {{"content-type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(wrong.status, 302);
    std::string location = wrong.header("Location");
    // rfind with position 0 can match at the very start alone, which makes it a "starts with"
    // check.
    EXPECT_EQ(location.rfind("/login?error=", 0), 0u);
    EXPECT_NE(location.find("Invalid+login+credentials"), std::string::npos) << location;
    EXPECT_EQ(location.find(' '), std::string::npos);

    // Following the redirect proves the round trip: the plus signs written into the address must
    // come back as spaces on the page.
    auto page = call("GET", location);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Invalid login credentials"), std::string::npos);

    // Readable JSON without an email gives 500 and a general message. The precise reason exists in
    // the result of parse_login but is kept out of the reply.
    auto broken = post_json("/api/auth/login", {{"password", "x"}});
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(json_of(broken), (Json{{"success", false}, {"message", "Erreur interne"}}));

    auto ok = post_json("/api/auth/login", {{"email", "ana@example.com"}, {"password", "secret-pass"}});
    EXPECT_EQ(json_of(ok), (Json{{"success", true}, {"message", "Connecté"}}));
    // A successful sign-in leaves the address in the data directory, where the login page can pick
    // it up later.
    EXPECT_EQ(read_file(dir / LAST_EMAIL_FILE).value_or(""), "ana@example.com");

    auto status = json_of(call("GET", "/api/auth/status"));
    EXPECT_EQ(status["user"]["email"], "ana@example.com");
    EXPECT_EQ(call("GET", "/login").header("Location"), "/v3/agents");

    // A route behind the whole guard: the export download.
    auto exported = call("GET", "/api/auth/export-data");
    EXPECT_EQ(exported.status, 200);
    EXPECT_EQ(exported.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(exported.header("Content-Disposition"),
              "attachment; filename=orbelo-data-" + account->current_user()->id + ".json");
    EXPECT_TRUE(json_of(exported)["profile"].is_null());
}

TEST_F(AuthRoutesTest, UnreadableJsonBodiesAreBadInput) {
    build(true);
    // A body that is not JSON, or holds a number beyond a double, is bad input.
    for (const char* bad : {R"({"email":1e999999,"password":"x"})", R"({"email":)", "not json"}) {
        // Text that cannot be parsed is answered 400, unlike JSON that parses but lacks a field,
        // which gives 500. Three sign-ins are posted here, which stays under the limit of five a
        // minute.
        auto refused = call("POST", "/api/auth/login", bad, {{"content-type", "application/json"}});
        EXPECT_EQ(refused.status, 400) << bad;
        EXPECT_EQ(json_of(refused), (Json{{"success", false}, {"message", "JSON invalide"}})) << bad;
    }
    for (const char* path : {"/api/auth/register", "/api/auth/forgot-password"}) {
        auto refused = call("POST", path, R"({"email":1e999999})", {{"content-type", "application/json"}});
        EXPECT_EQ(refused.status, 400) << path;
    }
    EXPECT_FALSE(account->current_user());
}

TEST_F(AuthRoutesTest, SixthSignInWithinAMinuteIsRefused) {
    build(true);
    // The address is unknown to the fake, yet the status is 200: a refused JSON sign-in is still a
    // normal reply. Failed attempts therefore count toward the limit, and the sixth gets 429.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(post_json("/api/auth/login", {{"email", "x@y.z"}, {"password", "p"}}).status, 200);
    EXPECT_EQ(post_json("/api/auth/login", {{"email", "x@y.z"}, {"password", "p"}}).status, 429);
}

TEST_F(AuthRoutesTest, CrossSiteRequestsCannotSignInOrOut) {
    build(true);
    // Signs in on the account directly, so the route's limiter sees nothing of it.
    ASSERT_TRUE(account->login("ana@example.com", "secret-pass").ok);
    // Either header is enough for a refusal. "same-site" is in the list because another port or
    // subdomain of the same site is still another origin, and "null" is what a browser sends for
    // an opaque origin.
    const std::vector<std::vector<std::pair<std::string, std::string>>> foreign = {
        {{"sec-fetch-site", "cross-site"}},
        {{"sec-fetch-site", "same-site"}},
        {{"origin", "http://evil.example"}},
        {{"origin", "null"}},
    };
    for (const auto& headers : foreign) {
        EXPECT_EQ(call("POST", "/api/auth/logout", {}, headers).status, 403) << headers[0].second;
        EXPECT_EQ(post_json("/api/auth/login", {{"email", "a@b.c"}, {"password", "x"}}, headers).status, 403);
    }
    // The refused sign-outs must have had no effect, which the status codes alone would not show.
    EXPECT_TRUE(account->current_user());
    // The origin must match the Host that call() sends by default, port included. This request
    // shows that the check does not simply refuse whatever carries these headers.
    auto same =
        call("POST", "/api/auth/logout", {},
             {{"sec-fetch-site", "same-origin"}, {"origin", "http://localhost:" + std::to_string(SERVER_PORT)}});
    EXPECT_EQ(same.status, 200);
    EXPECT_FALSE(account->current_user());
}

TEST_F(AuthRoutesTest, CallbackErrorsRedirectToTheLoginPage) {
    build(true);
    EXPECT_EQ(call("GET", "/auth/callback?error=access%20denied").header("Location"), "/login?error=access+denied");
    // The value decodes to "a&next=/evil". It has to be encoded again in the redirect, or "next"
    // would become a parameter of its own on the login page.
    EXPECT_EQ(call("GET", "/auth/callback?error=a%26next%3D%2Fevil").header("Location"),
              "/login?error=a%26next%3D%2Fevil");
    EXPECT_EQ(call("GET", "/auth/callback").header("Location"), "/login?error=Code+OAuth+manquant");
    // The fake knows no such code, so the exchange fails. Just the start of the address is
    // checked, which leaves the wording of the failure open.
    auto bad = call("GET", "/auth/callback?code=nope").header("Location");
    EXPECT_EQ(bad.rfind("/login?error=", 0), 0u);
    EXPECT_FALSE(account->current_user());
}

TEST_F(AuthRoutesTest, OAuthRoundTripThroughTheRoutes) {
    build(true);
    fake.set_authorize_user("ana@example.com");
    // The Host the request names (another loopback name and port) must not change where the
    // code is sent.
    auto start = call("GET", "/api/auth/login/oauth?provider=google", {},
                      {{"host", "127.0.0.1:" + std::to_string(SERVER_PORT + 1)}});
    ASSERT_EQ(start.status, 200) << start.body;
    // Must hold before opened[0] is read below.
    ASSERT_EQ(opened.size(), 1u);

    // From here the test acts as the browser. It fetches the recorded address from the fake and
    // reads the 302 itself, since nothing listens on the port it points to.
    HttpRequest req;
    req.url = opened[0];
    auto authorize = http_request(req);
    ASSERT_TRUE(authorize);
    ASSERT_EQ(authorize->status, 302);
    std::string location = authorize->headers.at("location");
    std::string prefix = "http://localhost:" + std::to_string(SERVER_PORT);
    ASSERT_EQ(location.rfind(prefix + "/auth/callback?code=", 0), 0u) << location;

    // Cutting the prefix leaves "/auth/callback?code=...", which goes back into the app as the
    // browser would send it.
    auto callback = call("GET", location.substr(prefix.size()));
    EXPECT_EQ(callback.header("Location"), "/auth/connected");
    auto connected = call("GET", "/auth/connected");
    EXPECT_EQ(connected.status, 200);
    EXPECT_NE(connected.body.find("Connexion réussie"), std::string::npos);
    EXPECT_EQ(json_of(call("GET", "/api/auth/status"))["user"]["email"], "ana@example.com");
}

TEST_F(AuthRoutesTest, LoginPageEscapesWhatItShows) {
    build(true);
    // The quote and bracket would close an attribute and open a new tag if the page printed the
    // remembered address as it stands.
    ASSERT_TRUE(write_file_atomic(dir / LAST_EMAIL_FILE, "\"><img src=x>"));
    auto page = call("GET", "/login?error=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
    // The escaped text has to be present as well, so a page that merely dropped the message would
    // not pass.
    EXPECT_NE(page.body.find("&lt;script&gt;alert(1)"), std::string::npos);
    EXPECT_EQ(page.body.find("\"><img"), std::string::npos);
}

TEST_F(AuthRoutesTest, LegalDocuments) {
    build(false);
    EXPECT_EQ(call("GET", "/legal/cgu").status, 404);
    auto other = call("GET", "/legal/other");
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, "Document non trouve");
    // Written after the app was built and after the first 404, so the document has to be looked up
    // per request for the next call to find it.
    dir.write("legal/cgu.md", "Article 1 <b>&</b>");
    auto cgu = call("GET", "/legal/cgu");
    EXPECT_EQ(cgu.status, 200);
    EXPECT_NE(cgu.body.find("<title>Orbelo - Conditions Generales d&#39;Utilisation</title>"), std::string::npos)
        << cgu.body.substr(0, 300);
    // The markup in the document is shown as text and does not become part of the page.
    EXPECT_NE(cgu.body.find("Article 1 &lt;b&gt;&amp;&lt;/b&gt;"), std::string::npos);
}

TEST_F(AuthRoutesTest, RegisterAndResetCheckTheirFields) {
    build(true);
    auto missing = post_json("/api/auth/register", {{"email", "a@b.c"}});
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(json_of(missing)["error"], "Email et mot de passe requis");
    EXPECT_EQ(json_of(post_json("/api/auth/forgot-password", Json::object()))["error"], "Email requis");
    auto reset = post_json("/api/auth/forgot-password", {{"email", "ana@example.com"}});
    EXPECT_EQ(json_of(reset), (Json{{"success", true}, {"message", "Email de réinitialisation envoyé"}}));
    auto made = post_json("/api/auth/register", {{"email", "new@example.com"}, {"password", "longpassword1"}});
    EXPECT_EQ(json_of(made), (Json{{"success", true}, {"message", "Vérifiez votre email"}}));
    // Registering answers with a request to check the mailbox, and must not sign the new user in.
    EXPECT_FALSE(account->current_user());
}

// The JSON sign-in takes two texts; anything else is refused with the reason for the log.
TEST(AccountBodies, SignInNeedsTwoTexts) {
    // Far longer than a real address, to show that the parser sets no length limit of its own.
    const std::string long_email(20000, 'a');
    struct Case {
        const char* row;
        Json body;
        std::string email, password, error;  // error empty: the fields are read
    };
    // In these initialisers {"a"} becomes a JSON list of one text, while {{"p", 1}} becomes an
    // object, as the row names say.
    const Case cases[] = {
        {"both texts", {{"email", "ana@example.com"}, {"password", "p w"}}, "ana@example.com", "p w", ""},
        {"empty texts are the backend's to refuse", {{"email", ""}, {"password", ""}}, "", "", ""},
        {"taken as sent", {{"email", " Ana@Example.com "}, {"password", "x"}}, " Ana@Example.com ", "x", ""},
        {"a long text is the backend's to refuse", {{"email", long_email}, {"password", "x"}}, long_email, "x", ""},
        {"other keys ignored", {{"email", "a"}, {"password", "b"}, {"remember", true}}, "a", "b", ""},
        {"email absent", {{"password", "x"}}, "", "", "champs email/password absents"},
        {"password absent", {{"email", "a"}}, "", "", "champs email/password absents"},
        {"empty object", Json::object(), "", "", "champs email/password absents"},
        {"email null", {{"email", nullptr}, {"password", "x"}}, "", "", "champ email : texte attendu"},
        {"email a number", {{"email", 1}, {"password", "x"}}, "", "", "champ email : texte attendu"},
        {"email a list", {{"email", {"a"}}, {"password", "x"}}, "", "", "champ email : texte attendu"},
        {"password an object", {{"email", "a"}, {"password", {{"p", 1}}}}, "", "", "champ password : texte attendu"},
        {"password a boolean", {{"email", "a"}, {"password", false}}, "", "", "champ password : texte attendu"},
        {"both wrong: email first", {{"email", 2}, {"password", 3}}, "", "", "champ email : texte attendu"},
        {"a list body", Json::array({"a", "b"}), "", "", "champs email/password absents"},
        {"a text body", "email", "", "", "champs email/password absents"},
        {"a null body", nullptr, "", "", "champs email/password absents"},
    };
    for (const auto& c : cases) {
        // Called without the app, so neither the guard nor the limiter is involved and the table
        // can exceed five rows.
        auto got = parse_login(c.body);
        if (c.error.empty()) {
            // ASSERT ends the test at once, because reading the fields of a failed result below
            // would not be valid.
            ASSERT_TRUE(got) << c.row << ": " << got.error().message;
            EXPECT_EQ(got->email, c.email) << c.row;
            EXPECT_EQ(got->password, c.password) << c.row;
        } else {
            ASSERT_FALSE(got) << c.row;
            EXPECT_EQ(got.error().kind, ErrorKind::invalid_input) << c.row;
            EXPECT_EQ(got.error().message, c.error) << c.row;
        }
    }
}

// Sign-up and reset read leniently: absent, null, wrong-typed and empty all count as missing.
TEST(AccountBodies, SignUpAndResetNeedTheirTexts) {
    const std::string both = "Email et mot de passe requis", email = "Email requis";
    // One body goes through both parsers, so a row shows where they differ: a numeric password
    // stops a registration but leaves a reset untouched.
    struct Case {
        const char* row;
        Json body;
        std::string registration_error, reset_error;  // empty: read
    };
    const Case cases[] = {
        {"both texts", {{"email", "a@b.c"}, {"password", "pw"}}, "", ""},
        {"email only", {{"email", "a@b.c"}}, both, ""},
        {"password empty", {{"email", "a@b.c"}, {"password", ""}}, both, ""},
        {"password a number", {{"email", "a@b.c"}, {"password", 123456}}, both, ""},
        {"email absent", {{"password", "pw"}}, both, email},
        {"email null", {{"email", nullptr}, {"password", "pw"}}, both, email},
        {"email empty", {{"email", ""}, {"password", "pw"}}, both, email},
        {"email a number", {{"email", 7}, {"password", "pw"}}, both, email},
        {"email an object", {{"email", {{"a", "b"}}}, {"password", "pw"}}, both, email},
        {"a list body", Json::array({"a@b.c", "pw"}), both, email},
        {"a text body", "a@b.c", both, email},
        {"no body (empty or unreadable)", nullptr, both, email},
    };
    for (const auto& c : cases) {
        auto made = parse_registration(c.body);
        if (c.registration_error.empty()) {
            ASSERT_TRUE(made) << c.row;
            // The readable rows share one address and one password, so the expected values need no
            // columns.
            EXPECT_EQ(made->email, "a@b.c") << c.row;
            EXPECT_EQ(made->password, "pw") << c.row;
        } else {
            ASSERT_FALSE(made) << c.row;
            EXPECT_EQ(made.error().kind, ErrorKind::invalid_input) << c.row;
            EXPECT_EQ(made.error().message, c.registration_error) << c.row;
        }
        auto reset = parse_password_reset(c.body);
        if (c.reset_error.empty()) {
            ASSERT_TRUE(reset) << c.row;
            EXPECT_EQ(reset->email, "a@b.c") << c.row;
        } else {
            ASSERT_FALSE(reset) << c.row;
            EXPECT_EQ(reset.error().kind, ErrorKind::invalid_input) << c.row;
            EXPECT_EQ(reset.error().message, c.reset_error) << c.row;
        }
    }
}

// Every malformed JSON sign-in answers the same reply, whatever the fault, and signs nobody in
// (five bodies: the route takes five a minute).
TEST_F(AuthRoutesTest, MalformedSignInBodiesAnswerTheInternalError) {
    build(true);
    const Json internal = {{"success", false}, {"message", "Erreur interne"}};
    // The address and password are real ones of the fake. A lenient reading, such as taking the
    // first item of the list, would sign the user in and be caught by the last check.
    for (const char* bad : {R"({"email":"ana@example.com"})", R"({"email":null,"password":"secret-pass"})",
                            R"({"email":["ana@example.com"],"password":"secret-pass"})",
                            R"({"email":"ana@example.com","password":7})", R"(["ana@example.com","secret-pass"])"}) {
        auto r = call("POST", "/api/auth/login", bad, {{"content-type", "application/json"}});
        EXPECT_EQ(r.status, 500) << bad;
        // Compared as text, so the final newline is part of what the route must send.
        EXPECT_EQ(r.body, internal.dump() + "\n") << bad;
    }
    auto reset = call("POST", "/api/auth/forgot-password", R"({"email":["ana@example.com"]})",
                      {{"content-type", "application/json"}});
    // The reset route answers the same kind of fault with 400 and names the missing field, unlike
    // the sign-in above.
    EXPECT_EQ(reset.status, 400);
    EXPECT_EQ(reset.body, "{\"ok\":false,\"error\":\"Email requis\"}\n");
    EXPECT_FALSE(account->current_user());
}

}  // namespace
}  // namespace orbelo::api
