/*
 * Drives the Supabase client over HTTP against a fake server that each fixture test fills with
 * accounts, rows, procedures or buckets and then inspects. Sign-in yields a session whose access
 * token is passed on to table reads, procedures and the hosted library calls, so the tests show
 * which rows each key or token can see. Failures come back as results with a kind and a message
 * that holds the HTTP status. The last two tests need no server: they set environment variables
 * and check when the shared clients exist.
 */
#include "core/backend/supabase.hpp"

#include <gtest/gtest.h>

#include "core/backend/hosted_api.hpp"
#include "fakes/fake_supabase.hpp"
#include "support/env_guard.hpp"

namespace orbelo {
namespace {

using test::EnvGuard;
using test::FakeSupabase;

// Googletest builds a new fixture for each test, so accounts, rows and rotated tokens never pass
// from one test to the next.
class SupabaseTest : public ::testing::Test {
protected:
    FakeSupabase fake;
    std::string user_id;
    void SetUp() override {
        // The generated id is kept because the row-ownership tests must store it in their rows
        // before anyone signs in.
        user_id = fake.add_user("marie@orbelo.dev", "secret-123");
        fake.start();
    }
    // Holds only the public key: without a user's token it reads no row of a user-scoped table.
    SupabaseClient anon() const { return SupabaseClient(fake.url(), fake.anon_key()); }
    // The service key reads every row, even in user-scoped tables, which suits the tests of
    // filters and writes.
    SupabaseClient admin() const { return SupabaseClient(fake.url(), fake.service_key()); }
};

TEST_F(SupabaseTest, SignInUserRefreshAndSignOut) {
    auto client = anon();
    auto session = client.sign_in_with_password("marie@orbelo.dev", "secret-123");
    // The streamed message is evaluated only when the assertion fails, so error() is not read on a
    // successful result.
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(session->user.email, "marie@orbelo.dev");
    EXPECT_GT(session->expires_at, 0);

    auto user = client.get_user(session->access_token);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->id, user_id);

    // A refresh spends the old refresh token and returns a new one. A caller must store the new
    // one, because presenting the old one again gives a 400.
    auto refreshed = client.refresh_session(session->refresh_token);
    ASSERT_TRUE(refreshed);
    EXPECT_NE(refreshed->refresh_token, session->refresh_token);
    auto reused = client.refresh_session(session->refresh_token);  // rotated: refused
    ASSERT_FALSE(reused);
    EXPECT_NE(reused.error().message.find("(400)"), std::string::npos);

    // Signs out with the token from the refresh, the latest of the session. The same token is then
    // refused with a 403, so sign-out takes effect on the server and not just in the client.
    ASSERT_TRUE(client.sign_out(refreshed->access_token));
    auto gone = client.get_user(refreshed->access_token);
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().message.find("(403)"), std::string::npos);

    // Every call carries the public key; the bearer is the user's token where one is used.
    for (const auto& r : fake.requests()) EXPECT_EQ(r.header("apikey"), fake.anon_key()) << r.path;
}

TEST_F(SupabaseTest, AuthErrorsCarryTheStatus) {
    auto client = anon();
    auto wrong = client.sign_in_with_password("marie@orbelo.dev", "faux");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, ErrorKind::http_status);
    // Compared whole because callers get this text as it is: a French prefix, the status, then the
    // server's own reason.
    EXPECT_EQ(wrong.error().message, "Erreur du service de comptes (400): Invalid login credentials");

    // A wrong project key is refused with 401 even though the password is right, which tells it
    // apart from the 400 of a wrong password.
    SupabaseClient bad_key(fake.url(), "not-the-key");
    auto refused = bad_key.sign_in_with_password("marie@orbelo.dev", "secret-123");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("(401)"), std::string::npos);
}

TEST_F(SupabaseTest, SignUpResetAndPkceExchange) {
    auto client = anon();
    auto created = client.sign_up("neuf@orbelo.dev", "secret-456", Json{{"name", "Neuf"}});
    ASSERT_TRUE(created);
    EXPECT_EQ((*created)["user"]["email"], "neuf@orbelo.dev");
    // The address is now taken, so a second sign-up fails. The profile argument is optional.
    EXPECT_FALSE(client.sign_up("neuf@orbelo.dev", "secret-456"));

    ASSERT_TRUE(client.reset_password_for_email("marie@orbelo.dev", "http://127.0.0.1:5123/reset"));
    EXPECT_EQ(fake.recovery_emails(), std::vector<std::string>{"marie@orbelo.dev"});

    const std::string verifier = "verifier-abcdefghijklmnopqrstuvwxyz-0123456789";
    // The server holds just the S256 challenge of the verifier. The client sends the verifier
    // itself at the exchange, where the two are matched.
    fake.add_auth_code("code-1", "marie@orbelo.dev", FakeSupabase::s256_challenge(verifier));
    // A wrong verifier must not use up the code, or the correct exchange on the next line would
    // fail.
    EXPECT_FALSE(client.exchange_code_for_session("code-1", "wrong-verifier"));
    auto session = client.exchange_code_for_session("code-1", verifier);
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(session->user.id, user_id);
    EXPECT_FALSE(client.exchange_code_for_session("code-1", verifier));  // used once
}

TEST_F(SupabaseTest, TableFiltersOrderingAndPaging) {
    // Each row has a job: the order of n differs from the order of ids, one tag contains a comma,
    // one starts with a capital, and one owner is null.
    fake.set_rows("items", Json::array({{{"id", "a"}, {"n", 3}, {"tag", "x,y"}, {"owner", nullptr}},
                                        {{"id", "b"}, {"n", 1}, {"tag", "z"}, {"owner", "u"}},
                                        {{"id", "c"}, {"n", 2}, {"tag", "Zed"}, {"owner", "u"}}}));
    auto client = admin();
    // A failed query gives an empty list. Every list expected below has at least one id, so a
    // failure still shows as a mismatch.
    auto ids = [](const Result<Json>& rows) {
        std::vector<std::string> out;
        if (rows)
            for (const auto& r : *rows) out.push_back(r["id"]);
        return out;
    };
    using V = std::vector<std::string>;
    // By n the rows are b (1), c (2), a (3).
    EXPECT_EQ(ids(client.from("items").order("n").execute()), (V{"b", "c", "a"}));
    EXPECT_EQ(ids(client.from("items").order("n", false).limit(2).execute()), (V{"a", "c"}));
    // Offset applies to the ordered rows: b, c, a without the first leaves c, a, and the limit
    // keeps c.
    EXPECT_EQ(ids(client.from("items").order("n").offset(1).limit(1).execute()), (V{"c"}));
    EXPECT_EQ(ids(client.from("items").eq("id", "b").execute()), (V{"b"}));
    EXPECT_EQ(ids(client.from("items").neq("id", "b").order("id").execute()), (V{"a", "c"}));
    // Filter values are passed as text but compared with the numeric column: 2 and 3 pass, 1 does
    // not.
    EXPECT_EQ(ids(client.from("items").gte("n", "2").order("n").execute()), (V{"c", "a"}));
    EXPECT_EQ(ids(client.from("items").lt("n", "2").execute()), (V{"b"}));
    // The value x,y has to reach the server as one item. Split at its comma it would become x and
    // y, and row a would be missed.
    EXPECT_EQ(ids(client.from("items").in("tag", {"x,y", "z"}).order("id").execute()), (V{"a", "b"}));
    EXPECT_EQ(ids(client.from("items").is("owner", "null").execute()), (V{"a"}));
    // Takes the column, the operator to negate and its value, so this reads as "owner is not
    // null".
    EXPECT_EQ(ids(client.from("items").not_("owner", "is", "null").order("id").execute()), (V{"b", "c"}));
    // The match ignores case and % stands for any ending, so both z and Zed pass.
    EXPECT_EQ(ids(client.from("items").ilike("tag", "z%").order("id").execute()), (V{"b", "c"}));
    auto projected = client.from("items").select("id,n").eq("id", "a").execute();
    ASSERT_TRUE(projected);
    // Whole-object equality also proves that tag and owner were left out.
    EXPECT_EQ((*projected)[0], (Json{{"id", "a"}, {"n", 3}}));

    auto unknown = client.from("nothing").execute();
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ErrorKind::not_found);
}

// The service answers at most 1,000 rows a read: every row comes from paging, and counts come
// from the server, whatever the page size or the cap.
TEST_F(SupabaseTest, AllRowsPastTheRowCapAndExactCounts) {
    Json rows = Json::array();
    for (int i = 0; i < 2345; ++i) rows.push_back({{"id", i}, {"even", i % 2 == 0}});
    fake.set_rows("events", rows);
    auto client = admin();
    // A plain read past the cap still succeeds and gives no error for the rows it leaves out, so
    // code that needs them all has to use execute_all.
    auto capped = client.from("events").execute();
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->size(), 1000u);

    struct Case {
        long long page_size, cap;
    };
    // The page size asked for and the server's cap vary separately. With 1000 and 300 each answer
    // holds 300 rows at most, so a page shorter than requested must not be taken for the last one:
    // 2345 rows come as seven answers of 300 and one of 245. With 5000 and 1000 they come as 1000,
    // 1000 and 345.
    for (Case c : {Case{1000, 1000}, Case{1000, 300}, Case{700, 1000}, Case{5000, 1000}}) {
        fake.set_max_rows(c.cap);
        auto all = client.from("events").order("id").execute_all(c.page_size);
        ASSERT_TRUE(all) << c.page_size << "/" << c.cap;
        ASSERT_EQ(all->size(), 2345u) << c.page_size << "/" << c.cap;
        // Id i at index i proves that no page boundary repeats or skips a row. This relies on the
        // explicit order by id.
        for (std::size_t i = 0; i < all->size(); ++i) ASSERT_EQ((*all)[i]["id"], static_cast<int>(i));
    }
    fake.set_max_rows(1000);
    // The limit covers the whole read, not each page: 1500 rows in pages of 600 are 600, 600 and
    // 300, from id 10 to id 1509.
    auto limited = client.from("events").order("id").offset(10).limit(1500).execute_all(600);
    ASSERT_TRUE(limited);
    ASSERT_EQ(limited->size(), 1500u);
    EXPECT_EQ((*limited)[0]["id"], 10);

    EXPECT_EQ(client.from("events").count_exact(), 2345);
    // Even ids run from 0 to 2344, which makes 2344 / 2 + 1 = 1173, more than the cap of 1000
    // rows.
    EXPECT_EQ(client.from("events").select("id").eq("even", "true").count_exact(), 1173);
    // No match is a successful count of zero, distinct from the not_found error of an unknown
    // table below.
    EXPECT_EQ(client.from("events").gt("id", "100000").count_exact(), 0);
    auto unknown = client.from("nothing").count_exact();
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ErrorKind::not_found);
}

TEST_F(SupabaseTest, WritesWithTheServiceKey) {
    fake.set_rows("usage_metrics", Json::array());
    auto client = admin();
    // A single object is accepted, but the stored rows come back as an array.
    auto inserted = client.from("usage_metrics").insert(Json{{"id", "m1"}, {"kind", "stt"}, {"minutes", 2}});
    ASSERT_TRUE(inserted);
    EXPECT_EQ((*inserted)[0]["minutes"], 2);
    // The id is the row's identity: inserting it again is a conflict and leaves the first row as
    // it was.
    auto duplicate = client.from("usage_metrics").insert(Json{{"id", "m1"}});
    ASSERT_FALSE(duplicate);
    EXPECT_NE(duplicate.error().message.find("(409)"), std::string::npos);

    // The filter set before update picks the rows to change, just as it does for a read.
    auto updated = client.from("usage_metrics").eq("id", "m1").update(Json{{"minutes", 5}});
    ASSERT_TRUE(updated);
    EXPECT_EQ((*updated)[0]["minutes"], 5);
    // Row m1 exists and is merged: minutes goes from 5 to 7 while kind, absent from the new
    // object, stays. Row m2 is new, so the table ends with two rows.
    auto upserted = client.from("usage_metrics")
                        .upsert(Json::array({{{"id", "m1"}, {"minutes", 7}}, {{"id", "m2"}, {"minutes", 1}}}));
    ASSERT_TRUE(upserted);
    EXPECT_EQ(fake.rows("usage_metrics").size(), 2u);
    EXPECT_EQ(fake.rows("usage_metrics")[0]["kind"], "stt");  // merged, not replaced
    EXPECT_EQ(fake.rows("usage_metrics")[0]["minutes"], 7);
    // Returns the deleted rows, so the size tells how many matched the filter.
    auto removed = client.from("usage_metrics").eq("id", "m2").remove();
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->size(), 1u);
    EXPECT_EQ(fake.rows("usage_metrics").size(), 1u);
}

TEST_F(SupabaseTest, UserTokenSeesOnlyOwnRowsAndCallsProcedures) {
    fake.set_rows("tickets", Json::array({{{"id", 1}, {"user_id", user_id}, {"title", "mien"}},
                                          {{"id", 2}, {"user_id", "autre"}, {"title", "pas à moi"}}}));
    // From here the fake shows a row of this table only to the user whose id is in its user_id
    // column.
    fake.set_user_scoped("tickets", "user_id");
    fake.set_rpc("whoami", [](const Json& args, const std::string& uid, bool) {
        return Json{{"user", uid}, {"echo", args}};
    });
    auto client = anon();
    auto session = client.sign_in_with_password("marie@orbelo.dev", "secret-123");
    ASSERT_TRUE(session);
    auto mine = client.from("tickets").auth(session->access_token).execute();
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->size(), 1u);
    EXPECT_EQ((*mine)[0]["title"], "mien");
    // Without a user's token the read succeeds with no rows. An empty list can therefore mean a
    // forgotten token.
    EXPECT_TRUE(client.from("tickets").execute()->empty());  // public key alone
    EXPECT_EQ(admin().from("tickets").execute()->size(), 2u);

    // The user id reaches the procedure from the access token and not from the arguments, so a
    // caller cannot pass another one in their place.
    auto rpc = client.rpc("whoami", Json{{"x", 1}}, session->access_token);
    ASSERT_TRUE(rpc);
    EXPECT_EQ((*rpc)["user"], user_id);
    EXPECT_EQ((*rpc)["echo"]["x"], 1);
    EXPECT_EQ(client.rpc("absent").error().kind, ErrorKind::not_found);
}

TEST_F(SupabaseTest, ObjectStorage) {
    fake.create_bucket("scripts");
    auto client = admin();
    // The path has a folder and a space on purpose: the space must be encoded in the request and
    // arrive as a plain space.
    ASSERT_TRUE(client.upload("scripts", "projets/mon script.py", "print('ok')", "text/x-python"));
    EXPECT_EQ(fake.object("scripts", "projets/mon script.py"), "print('ok')");
    // Without the final true an existing object is not overwritten and the upload fails.
    EXPECT_FALSE(client.upload("scripts", "projets/mon script.py", "x"));
    ASSERT_TRUE(client.upload("scripts", "projets/mon script.py", "v2", "text/x-python", true));
    EXPECT_EQ(client.download("scripts", "projets/mon script.py").value(), "v2");
    auto listed = client.list_objects("scripts", "projets");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // Names are relative to the listed folder: mon script.py, without projets/.
    EXPECT_EQ((*listed)[0]["name"], "mon script.py");
    ASSERT_TRUE(client.remove_objects("scripts", {"projets/mon script.py"}));
    auto missing = client.download("scripts", "projets/mon script.py");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

TEST_F(SupabaseTest, LibraryReadsOfTheHostedBackend) {
    // One template is for all platforms and one each for windows and mac, so filtering for either
    // platform leaves two rows: t-all, then that platform's own.
    fake.set_rows("library_templates", Json::array({{{"id", "t-all"},
                                                     {"type", "agent"},
                                                     {"version", 3},
                                                     {"data", {{"name", "A"}}},
                                                     {"changelog", "v3"},
                                                     {"platform", "all"}},
                                                    {{"id", "t-win"},
                                                     {"type", "group"},
                                                     {"version", 1},
                                                     {"data", Json::object()},
                                                     {"changelog", ""},
                                                     {"platform", "windows"}},
                                                    {{"id", "t-mac"},
                                                     {"type", "mcp"},
                                                     {"version", 2},
                                                     {"data", Json::object()},
                                                     {"changelog", ""},
                                                     {"platform", "mac"}}}));
    // Only the first row should come back: the second has no template and the third belongs to
    // another user.
    fake.set_rows("client_assignments",
                  Json::array({{{"user_id", user_id}, {"template_id", "t-all"}, {"pack_name", "Pack"}},
                               {{"user_id", user_id}, {"template_id", nullptr}, {"pack_name", "Vide"}},
                               {{"user_id", "autre"}, {"template_id", "t-win"}, {"pack_name", "X"}}}));
    fake.set_user_scoped("client_assignments", "user_id");
    // Lets a read of assignments embed the template that template_id points to. The embedded
    // object is what library_template is checked for below.
    fake.add_relation("client_assignments", "library_templates", "template_id");
    fake.set_rows("mcp_catalog", Json::array({{{"id", "notion"}, {"name", "Notion"}}}));
    // Answers with an empty list when no user is known, so the two ids below prove that the access
    // token was sent.
    fake.set_rpc("get_my_assignments", [](const Json&, const std::string& uid, bool) {
        return uid.empty() ? Json::array() : Json::array({{{"template_id", "t-all"}}, {{"template_id", "t-mac"}}});
    });
    auto client = anon();
    auto session = client.sign_in_with_password("marie@orbelo.dev", "secret-123").value();

    auto templates = hosted::fetch_library_templates(client, hosted::running_platform());
    ASSERT_TRUE(templates);
    ASSERT_EQ(templates->size(), 2u);
    EXPECT_EQ((*templates)[0].id, "t-all");
    EXPECT_EQ((*templates)[0].version, 3);
    EXPECT_EQ((*templates)[0].data["name"], "A");
    EXPECT_EQ((*templates)[1].platform, hosted::running_platform());

    // No platform is given here, so t-mac is found wherever the test runs.
    auto by_ids = hosted::fetch_library_templates_by_ids(client, {"t-mac"});
    ASSERT_TRUE(by_ids);
    EXPECT_EQ((*by_ids)[0].type, "mcp");

    auto assigned = hosted::fetch_client_assignments(client, user_id, session.access_token);
    ASSERT_TRUE(assigned);
    ASSERT_EQ(assigned->size(), 1u);
    EXPECT_EQ((*assigned)[0].pack_name, "Pack");
    EXPECT_EQ((*assigned)[0].library_template["version"], 3);

    auto mine = hosted::get_my_assignments(client, session.access_token);
    EXPECT_EQ(mine.value(), (std::vector<std::string>{"t-all", "t-mac"}));
    EXPECT_EQ(hosted::fetch_mcp_catalog(client).value()[0]["id"], "notion");

    // Kept for last, since every call above needs the running server.
    fake.stop();
    EXPECT_FALSE(hosted::fetch_mcp_catalog(client));  // unreachable: an error, no crash
}

TEST(SupabaseConfig, EmptyUrlSelectsLocalMode) {
    EnvGuard env;
    // An empty value counts as not configured, and one of the two is enough: the URL is emptied
    // first, then the key.
    env.set("SUPABASE_URL", "").set("SUPABASE_ANON_KEY", "a-key");
    EXPECT_FALSE(is_supabase_configured());
    EXPECT_EQ(get_supabase(), nullptr);
    env.set("SUPABASE_URL", "http://127.0.0.1:9").set("SUPABASE_ANON_KEY", "");
    EXPECT_FALSE(is_supabase_configured());
    EXPECT_EQ(get_supabase(), nullptr);
}

TEST(SupabaseConfig, ConfiguredClientsAreMadeOnceAndAdminNeedsTheServiceKey) {
    EnvGuard env;
    // The trailing slash is there to be removed, so that paths can be appended to url() without
    // doubling it.
    env.set("SUPABASE_URL", "http://127.0.0.1:9/").set("SUPABASE_ANON_KEY", "a-key");
    // Cleared explicitly, because a service key set on the machine running the test would give an
    // admin client.
    env.unset("SUPABASE_SERVICE_KEY");
    EXPECT_TRUE(is_supabase_configured());
    auto client = get_supabase();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->url(), "http://127.0.0.1:9");
    // The same pointer comes back, so callers share one client.
    EXPECT_EQ(get_supabase(), client);
    EXPECT_EQ(get_supabase_admin(), nullptr);
    // The earlier null answer is not remembered: an admin client appears once its key is set.
    env.set("SUPABASE_SERVICE_KEY", "s-key");
    EXPECT_NE(get_supabase_admin(), nullptr);
}

}  // namespace
}  // namespace orbelo
