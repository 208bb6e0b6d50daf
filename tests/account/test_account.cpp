// The hosted account against the fake backend: sign-in paths and their post-login steps, the
// encrypted session file and its restoration, the refresh margin, OAuth with PKCE, usage rows
// and tickets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "account/account.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "core/config/crypto.hpp"
#include "fakes/fake_supabase.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

// Recorder put in place of real provisioning. It counts starter installs and keeps the user ids it
// was asked to provision, so a test can tell which post-sign-in steps ran, how often and for whom.
// The fixture keeps a shared pointer to the same object it installs, and reads the counters
// straight from it.
class RecordingProvisioning : public AccountProvisioning {
public:
    void install_starter_upgrade() override { ++starter; }
    void provision_client_pack(const std::string& user_id, const std::string&) override {
        provisioned.push_back(user_id);
    }
    int sync_company_templates(const std::string&) override { return 3; }
    int starter = 0;
    std::vector<std::string> provisioned;
};

// Gives a test its own backend, temp directory, cipher and clock. Accounts built from options()
// share the directory, so a second Account finds the session file left by the first; that is how
// the tests act out a restart.
class AccountTest : public ::testing::Test {
protected:
    // The fake is started first because options() later asks it for its URL. The user created here
    // is the one the tests sign in as, and its id is what provisioning and table rows are compared
    // with.
    void SetUp() override {
        fake.start();
        user_id = fake.add_user("ana@example.com", "secret-pass");
        // The handler refuses a call with no user id, so a key reaching the store also shows that
        // the request was made as the signed-in user. Of the three entries, just the mistral one
        // should be stored.
        fake.set_rpc("get_desktop_service_keys", [](const test::SupabaseJson&, const std::string& uid, bool) {
            if (uid.empty()) throw std::runtime_error("anonymous");
            return test::SupabaseJson::array({
                {{"id", "mistral"}, {"key_value", "mk-from-backend"}},
                {{"id", "google_oauth_client_id"}, {"key_value", ""}},
                {{"id", "other"}, {"key_value", "ignored"}},
            });
        });
        provisioning = std::make_shared<RecordingProvisioning>();
        // The installed object is reached through a free function, not through the Account, so it
        // outlasts one account and has to be taken out again in TearDown.
        install_account_provisioning(provisioning);
        cipher = std::make_unique<CredentialCipher>(dir / ".orbelo_key", [] { return std::string("42"); });
    }
    // Without this, the recorder of a finished test would stay installed while the next one
    // starts.
    void TearDown() override { install_account_provisioning(nullptr); }

    // Builds account options wired to the fixture. Several lambdas capture this, so an Account
    // made from them must not outlive the test. An explicit url replaces the fake's address, which
    // lets a test aim at a dead server.
    AccountOptions options(std::string url = {}) {
        AccountOptions o;
        o.data_dir = dir.path();
        std::string base = url.empty() ? fake.url() : url;
        auto client = std::make_shared<SupabaseClient>(base, fake.anon_key());
        // The client is created once per options() call and captured by value, so repeated calls
        // get the same instance, while two accounts built from two options() calls have separate
        // clients.
        o.client = [client] { return client; };
        // No admin client is offered, which is the state LogoutAndDeletion relies on to see
        // deletion refused.
        o.admin_client = [] { return std::shared_ptr<const SupabaseClient>(); };
        o.encrypt = [this](std::string_view t) { return cipher->encrypt(t); };
        o.decrypt = [this](std::string_view t) { return cipher->decrypt(t); };
        o.set_service_key = [this](const std::string& k, const std::string& v) { keys[k] = v; };
        // Reads the member at call time, so assigning now in a test moves the clock of an account
        // that already exists.
        o.now_s = [this] { return now; };
        // Runs the provisioning work inline on the calling thread. The recorder can therefore be
        // checked as soon as login returns, with no waiting.
        o.start_provision = [](std::function<void()> fn) { fn(); };
        o.website_url = "https://site.example";
        return o;
    }
    // Decrypts the session file with the fixture's cipher, the same one the account was given. A
    // missing file gives null, and text that does not parse gives a default Json instead of
    // failing the test here.
    Json saved_session() {
        auto raw = read_file(dir / SESSION_FILENAME);
        if (!raw) return nullptr;
        return parse_json(cipher->decrypt(*raw)).value_or(Json());
    }
    // Counts recorded requests whose path matches exactly. The count covers everything since the
    // last fake.clear_requests(), so a test clears first when its own sign-in would add to the
    // number.
    int requests_to(const std::string& path) {
        int n = 0;
        for (const auto& r : fake.requests())
            if (r.path == path) ++n;
        return n;
    }

    test::FakeSupabase fake;
    test::TempDir dir;
    std::string user_id;
    std::shared_ptr<RecordingProvisioning> provisioning;
    std::unique_ptr<CredentialCipher> cipher;
    std::map<std::string, std::string> keys;
    // Account time in seconds, read through o.now_s. It stands still until a test assigns it. The
    // fake has a separate clock, set with fake.set_now, and tests about expiry have to consider
    // both.
    long long now = 1'700'000'000;
};

// Follows one successful login through its effects: the user in memory, the encrypted file on
// disk, the service keys and the provisioning calls.
TEST_F(AccountTest, PasswordSignInRunsThePostLoginSteps) {
    Account account(options());
    auto reply = account.login("ana@example.com", "secret-pass");
    ASSERT_TRUE(reply.ok) << reply.message;
    EXPECT_EQ(reply.message, "Connecté");
    ASSERT_TRUE(account.current_user());
    EXPECT_EQ(account.current_user()->id, user_id);
    EXPECT_EQ(account.current_user()->email, "ana@example.com");

    // Session file: encrypted, owner-only, both tokens.
    auto raw = read_file(dir / SESSION_FILENAME);
    ASSERT_TRUE(raw);
    // The field name would be readable in plain JSON, so its absence shows that the file was not
    // written as clear text.
    EXPECT_EQ(raw->find("access_token"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dir / SESSION_FILENAME).c_str(), &st), 0);
    // The mask drops the file-type bits and keeps the permissions; 0600 is read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    Json saved = saved_session();
    // The default passed to value() makes a missing key look like an empty one, so one check
    // covers both.
    EXPECT_FALSE(saved.value("access_token", "").empty());
    EXPECT_FALSE(saved.value("refresh_token", "").empty());

    // Service keys: into the key store only, empty values and unknown ids skipped.
    EXPECT_EQ(keys, (std::map<std::string, std::string>{{"MISTRAL_API_KEY", "mk-from-backend"}}));
    EXPECT_EQ(provisioning->starter, 1);
    // Comparing the whole vector catches a wrong id as well as a second provisioning call.
    EXPECT_EQ(provisioning->provisioned, std::vector<std::string>{user_id});
}

// Covers three different failures: credentials the server refuses, a server that cannot be
// reached, and no client at all. Each has its own message, and a refused login must leave neither
// a user nor a session file.
TEST_F(AccountTest, SignInFailuresGiveTheirMessage) {
    Account account(options());
    auto wrong = account.login("ana@example.com", "nope");
    EXPECT_FALSE(wrong.ok);
    EXPECT_NE(wrong.message.find("Invalid login credentials"), std::string::npos) << wrong.message;
    EXPECT_FALSE(account.current_user());
    EXPECT_FALSE(fs::exists(dir / SESSION_FILENAME));

    // Port 1 on the loopback address is expected to have no listener, so the connection fails
    // locally without needing a network.
    Account offline(options("http://127.0.0.1:1"));
    // The three calls run while the list is built, before the first check. Sign-in, registration
    // and password reset must report an unreachable server with the same text.
    for (auto reply :
         {offline.login("a@b.c", "x"), offline.register_user("a@b.c", "x"), offline.forgot_password("a@b.c")}) {
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.message, "Impossible de joindre le serveur. Vérifiez votre connexion internet.");
    }

    AccountOptions none = options();
    // The callback is still set but yields a null client. In that state is_authenticated() is
    // expected to be true although nobody signed in, while both sign-in paths answer that the
    // backend is not configured.
    none.client = [] { return std::shared_ptr<const SupabaseClient>(); };
    Account local(none);
    EXPECT_TRUE(local.is_authenticated());
    EXPECT_EQ(local.login("a@b.c", "x").message, "Supabase non configuré");
    EXPECT_EQ(local.login_with_oauth("google", "http://x").message, "Supabase non configuré");
}

// The first Account is destroyed at the end of its block, so the second can get the session from
// nowhere but the file.
TEST_F(AccountTest, RestartWithSavedSessionSignsBackIn) {
    {
        Account first(options());
        ASSERT_TRUE(first.login("ana@example.com", "secret-pass").ok);
    }
    // Must be read before restore_session(), which rewrites the file with new tokens.
    Json before = saved_session();
    // Drops the entry made by the first login; otherwise the id would be listed twice and the
    // check below could not show that restoring provisions again.
    provisioning->provisioned.clear();
    Account second(options());
    ASSERT_TRUE(second.restore_session());
    ASSERT_TRUE(second.current_user());
    EXPECT_EQ(second.current_user()->email, "ana@example.com");
    EXPECT_EQ(provisioning->provisioned, std::vector<std::string>{user_id});
    // Rewritten with the rotated tokens.
    EXPECT_NE(saved_session()["refresh_token"], before["refresh_token"]);
}

TEST_F(AccountTest, TwoThreadsRefreshingAtOnceSpendTheRefreshTokenOnce) {
    // The fake rotates refresh tokens: a second grant with the same one is refused, which used
    // to sign the user out (restore) or leave a refused refresh behind.
    for (const bool restoring : {true, false}) {
        // The first pass races two restores from the file, the second races two token reads on a
        // session that is already restored.
        SCOPED_TRACE(restoring ? "restore_session" : "access_token");
        fake.set_now(now);
        {
            Account first(options());
            ASSERT_TRUE(first.login("ana@example.com", "secret-pass").ok);
        }
        Account account(options());
        if (!restoring) {
            ASSERT_TRUE(account.restore_session());
            // A session issued at now lasts 3600 seconds, so this jump leaves exactly
            // SESSION_REFRESH_MARGIN_S seconds, the first point at which a refresh is due.
            now += 3600 - SESSION_REFRESH_MARGIN_S;  // inside the margin for both threads
            fake.set_now(now);                       // the refreshed session is then far from its end
        }
        // Forgets the requests made by the login and, in the second pass, by the preparing
        // restore, so that the count below belongs to the two threads alone.
        fake.clear_requests();
        std::atomic<int> ready{0};
        // Each thread writes its own slot and the slots are read after both joins, so they need no
        // lock.
        std::string results[2];
        auto run = [&](int i) {
            // Acts as a starting gate: each thread announces itself and spins until both have
            // arrived, so that the two calls overlap as closely as possible.
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            if (restoring)
                results[i] = account.restore_session() ? "ok" : "refused";
            else
                results[i] = account.access_token();
        };
        std::thread a(run, 0), b(run, 1);
        a.join();
        b.join();
        EXPECT_EQ(requests_to("/auth/v1/token"), 1);
        // The thread that did not refresh must get the outcome of the one that did. As both
        // results are equal, the next two checks need to look at just one of them.
        EXPECT_EQ(results[0], results[1]);
        EXPECT_FALSE(results[0].empty());
        EXPECT_NE(results[0], "refused");
        ASSERT_TRUE(account.current_user());
        // The token held in memory and the one on disk must be the same, or a restart would
        // continue from a session other than the running one.
        EXPECT_EQ(saved_session()["access_token"], account.access_token());
        now = 1'700'000'000;
    }
}

// An unreachable server says nothing about whether the tokens are still good. Restoring reports
// failure and signs nobody in, but keeps the file so a later start can try again; compare
// RestoreRemovesBadSessions.
TEST_F(AccountTest, RestoreKeepsTheSessionWhenTheBackendIsUnreachable) {
    {
        Account first(options());
        ASSERT_TRUE(first.login("ana@example.com", "secret-pass").ok);
    }
    fake.stop();
    Account second(options());
    EXPECT_FALSE(second.restore_session());
    EXPECT_FALSE(second.current_user());
    EXPECT_TRUE(fs::exists(dir / SESSION_FILENAME));
}

struct BadSessionCase {
    // Becomes the suffix of the generated test name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    std::string plaintext;  // empty: a token under another key
};

class RestoreRemovesBadSessions : public AccountTest, public ::testing::WithParamInterface<BadSessionCase> {};

// Writes an unusable session where the account looks for it, then expects restoring to fail and
// the file to be gone, so the same bad file is not tried at the next start.
TEST_P(RestoreRemovesBadSessions, FileIsDeleted) {
    const auto& c = GetParam();
    std::string content;
    if (c.plaintext.empty()) {
        // A different key file and a different machine string give a cipher unrelated to the
        // fixture's. The content is a well-formed token pair, so decryption is the step that has
        // to fail.
        CredentialCipher other(dir / "other_key", [] { return std::string("7"); });
        content = *other.encrypt(R"({"access_token": "a", "refresh_token": "b"})");
    } else {
        content = *cipher->encrypt(c.plaintext);
    }
    ASSERT_TRUE(write_file_atomic(dir / SESSION_FILENAME, content, FileMode::secret));
    Account account(options());
    EXPECT_FALSE(account.restore_session());
    EXPECT_FALSE(fs::exists(dir / SESSION_FILENAME));
}

// The cases fail at successive stages: decryption, then the check for both tokens, then the
// server, which never issued a refresh token called "unknown".
INSTANTIATE_TEST_SUITE_P(Cases, RestoreRemovesBadSessions,
                         ::testing::Values(BadSessionCase{"other_machine_key", ""},
                                           BadSessionCase{"missing_refresh_token", R"({"access_token": "a"})"},
                                           BadSessionCase{"refused_refresh",
                                                          R"({"access_token": "a", "refresh_token": "unknown"})"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountTest, EnsureSessionRefreshesOnlyWithinTheMargin) {
    // The fake's clock is held, so the session signed in below and the one issued here expire
    // at the same second whatever second boundary falls between them.
    fake.set_now(now);
    Account account(options());
    ASSERT_TRUE(account.login("ana@example.com", "secret-pass").ok);
    // This extra session is issued just to read the expiry time; with the clock held it equals
    // that of the login above.
    const long long expires_at = fake.issue_session("ana@example.com").value("expires_at", 0LL);
    ASSERT_EQ(expires_at, now + 3600);
    std::string token_before = saved_session()["access_token"];

    // One second outside the margin: SESSION_REFRESH_MARGIN_S + 1 seconds remain, so no token
    // request may be made. Five lines further on exactly the margin remains, and the refresh is
    // due.
    now = expires_at - (SESSION_REFRESH_MARGIN_S + 1);
    fake.clear_requests();
    account.ensure_session();
    EXPECT_EQ(requests_to("/auth/v1/token"), 0);

    now = expires_at - SESSION_REFRESH_MARGIN_S;
    // Called once and kept. The fake's clock has not moved, so the new session ends at the same
    // second as the old one and another call would again fall inside the margin.
    std::string fresh = account.access_token();  // the accessor refreshes first
    EXPECT_EQ(requests_to("/auth/v1/token"), 1);
    EXPECT_NE(fresh, token_before);
    EXPECT_EQ(saved_session()["access_token"], fresh);
}

// Plays the browser's part: gets the authorize URL, requests it, takes the code from the redirect
// and hands it back to the account.
TEST_F(AccountTest, OAuthRoundTripWithPkce) {
    Account account(options());
    auto bad = account.login_with_oauth("github", "http://localhost:5123/auth/callback");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message, "Provider non supporté: github");

    // On success the message field carries the authorize URL instead of a text for the user.
    auto start = account.login_with_oauth("google", "http://localhost:5123/auth/callback");
    ASSERT_TRUE(start.ok) << start.message;
    EXPECT_NE(start.message.find("prompt=select_account"), std::string::npos);
    EXPECT_NE(start.message.find("code_challenge_method=s256"), std::string::npos);

    fake.set_authorize_user("ana@example.com");
    HttpRequest req;
    req.url = start.message;
    // The redirect must come back unfollowed, since its Location header is what the test needs and
    // nothing here serves the callback address.
    auto answer = http_request(req);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 302);
    std::string location = answer->headers.at("location");
    ASSERT_EQ(location.rfind("http://localhost:5123/auth/callback?code=", 0), 0u) << location;
    // Takes everything after "code=", whose length is 5, so the code has to be the last parameter
    // of the redirect.
    std::string code = location.substr(location.find("code=") + 5);

    // Only the code is passed in. The PKCE verifier has to come from what login_with_oauth left
    // behind, so the same account finishes the flow it started.
    auto done = account.handle_oauth_callback(code);
    ASSERT_TRUE(done.ok) << done.message;
    EXPECT_EQ(account.current_user()->email, "ana@example.com");
    EXPECT_EQ(provisioning->starter, 1);
    EXPECT_TRUE(provisioning->provisioned.empty());  // the OAuth path does not provision
    EXPECT_TRUE(fs::exists(dir / SESSION_FILENAME));
}

TEST_F(AccountTest, LogoutAndDeletion) {
    Account account(options());
    ASSERT_TRUE(account.login("ana@example.com", "secret-pass").ok);
    // Deletion needs the admin client, which the fixture leaves null. The refusal must not touch
    // the local session; it is the logout below that removes both user and file.
    auto refused = account.delete_account(user_id);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "Service admin non configuré (SUPABASE_SERVICE_KEY manquante)");
    EXPECT_TRUE(fs::exists(dir / SESSION_FILENAME));
    account.logout();
    EXPECT_FALSE(account.current_user());
    EXPECT_FALSE(fs::exists(dir / SESSION_FILENAME));
}

TEST_F(AccountTest, ExportWithoutProfileHoldsNullAndAList) {
    // Names the column that ties a row to its user: user_id for usage rows, id for profiles. No
    // profile row is set, yet the export must still succeed and return the usage rows.
    fake.set_user_scoped("usage_metrics", "user_id");
    fake.set_user_scoped("profiles", "id");
    fake.set_rows(
        "usage_metrics",
        test::SupabaseJson::array({{{"id", "1"}, {"user_id", user_id}, {"metric_type", "web_search"}, {"value", 1}}}));
    Account account(options());
    ASSERT_TRUE(account.login("ana@example.com", "secret-pass").ok);
    auto [ok, record] = account.export_user_data(user_id);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(record["profile"].is_null());
    ASSERT_TRUE(record["usage_metrics"].is_array());
    EXPECT_EQ(record["usage_metrics"].size(), 1u);
}

// Checks the merge order without any backend. The event's duration of 40 gives way to the explicit
// 7 in metadata, an explicit success of false is kept, and a field whose value is null is left
// out.
TEST(UsageMetadata, AgentModelFieldsAndExplicitEntries) {
    UsageEvent library;
    library.agent = UsageAgent{"a1", "library", "Traducteur", "", false, true, ""};
    library.model = "mistral-small";
    library.fields = {{"error_type", nullptr}, {"mode", "voice"}};
    library.duration_ms = 40;
    library.metadata = {{"success", false}, {"duration_ms", 7}};
    Json m = usage_metadata(library);
    EXPECT_EQ(m["agent_name"], "Traducteur");
    EXPECT_FALSE(m.contains("error_type"));
    EXPECT_FALSE(m.contains("agent_category"));
    EXPECT_EQ(m["mode"], "voice");
    EXPECT_EQ(m["success"], false);
    EXPECT_EQ(m["duration_ms"], 7);

    UsageEvent user_made;
    user_made.agent = UsageAgent{"a2", "", "Mon agent secret", "", false, true, ""};
    Json u = usage_metadata(user_made);
    EXPECT_EQ(u["agent_id"], "a2");
    EXPECT_EQ(u["agent_source"], "user");
    // The name of an agent with source "user" is text its owner typed, so it stays out of the
    // metadata, whereas the library agent above is reported by name. With no explicit entry,
    // success is true.
    EXPECT_FALSE(u.contains("agent_name"));
    EXPECT_EQ(u["success"], true);
}

TEST_F(AccountTest, UsageRowsAreInsertedForTheSignedInUser) {
    fake.set_rows("usage_metrics", test::SupabaseJson::array());
    fake.set_user_scoped("usage_metrics", "user_id");
    Account account(options());
    ASSERT_TRUE(account.login("ana@example.com", "secret-pass").ok);
    UsageEvent event;
    event.metric_type = "web_search";
    account.report_usage(*account.current_user(), event);
    // Read straight after the call, so report_usage has to finish its insert before it returns.
    auto rows = fake.rows("usage_metrics");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["user_id"], user_id);
    EXPECT_EQ(rows[0]["metric_type"], "web_search");
    EXPECT_EQ(rows[0]["metadata"]["success"], true);
}

TEST_F(AccountTest, TicketValidationAndCompanyMatch) {
    fake.set_rpc("list_companies_for_ticket", [](const test::SupabaseJson&, const std::string&, bool) {
        return test::SupabaseJson::array({{{"id", "c1"}, {"name", "Acme Conseil"}}});
    });
    fake.set_rows("tickets", test::SupabaseJson::array());
    Account account(options());
    // These three calls are made signed out. The title and type errors come before the sign-in
    // error, which fixes the order of the checks: title, type, then user.
    EXPECT_EQ(account.create_ticket({{"title", "   "}, {"type", "bug"}}).message, "Titre manquant");
    EXPECT_EQ(account.create_ticket({{"title", "x"}, {"type", "autre"}}).message, "Type invalide : 'autre'");
    EXPECT_EQ(account.create_ticket({{"title", "x"}, {"type", "bug"}}).message, "Non authentifié");

    ASSERT_TRUE(account.login("ana@example.com", "secret-pass").ok);
    // Values chosen to be normalised: the title is trimmed to "Panne", the unknown priority
    // becomes "normale", and the company name matches "Acme Conseil" regardless of case, giving
    // c1.
    auto made = account.create_ticket({{"title", " Panne "},
                                       {"type", "bug"},
                                       {"priority", "extrême"},
                                       {"company_name", "acme conseil"},
                                       {"suggested_solution_type", "agent"}});
    ASSERT_TRUE(made.ok) << made.message;
    auto rows = fake.rows("tickets");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["title"], "Panne");
    EXPECT_EQ(rows[0]["priority"], "normale");
    EXPECT_EQ(rows[0]["company_id"], "c1");
    EXPECT_TRUE(rows[0]["contact"].is_null());
    EXPECT_EQ(rows[0]["suggested_solution"]["solution_type"], "agent");
    // Neither this nor the source below was in the request: the author comes from the signed-in
    // user, and the source is filled in by create_ticket.
    EXPECT_EQ(rows[0]["created_by"], "ana@example.com");
    EXPECT_EQ(rows[0]["source"], "reunion");
}

}  // namespace
}  // namespace orbelo
