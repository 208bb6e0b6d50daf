// Automations: the due test on an injected clock, the feature settings and trigger forms, the
// local store on a temporary folder, and the scheduler with a recorded executor and display,
// then with real python3 scripts through the project runner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/threads.hpp"
#include "core/backend/supabase.hpp"
#include "fakes/fake_supabase.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "workspace/automations/automation_store.hpp"
#include "workspace/automations/scheduler.hpp"
#include "workspace/projects/python_here.hpp"
#include "workspace/projects/script_tools.hpp"

using namespace orbelo;
using namespace orbelo::automations;
namespace fs = std::filesystem;

namespace {

// Builds a moment from local wall-clock fields, so the tables hold in whatever time zone the tests
// run. The C structure counts years from 1900 and months from 0: 2026-12 is stored as 126 and 11.
// The -1 lets mktime work out daylight saving for that date.
SystemTime local(int y, int mo, int d, int h, int mi, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A cipher that marks what it stores, so that the file can be told apart from clear text.
SecretCipher test_cipher() {
    SecretCipher c;
    c.encrypt = [](const std::string& s) -> Result<std::string> {
        return "gAAAAA" + std::string(s.rbegin(), s.rend());
    };
    // "abc" is stored as "gAAAAAcba". Decryption reads backwards and stops six characters before
    // the start, which drops the marker and restores "abc". Text without the marker gives an empty
    // string, not an error.
    c.decrypt = [](const std::string& s) {
        return s.rfind("gAAAAA", 0) == 0 ? std::string(s.rbegin(), s.rend() - 6) : std::string();
    };
    return c;
}

// Checks is_due as a pure function of the trigger, the last run and the moment, with no store or
// scheduler involved.
TEST(AutomationDue, TableOnAnInjectedClock) {
    const Json hourly = {{"type", "interval"}, {"every_minutes", 60}};
    const Json daily = {{"type", "daily"}, {"at", "07:30"}};
    struct Case {
        const char* label;
        Json trigger;
        std::optional<std::string> last_run;
        SystemTime now;
        bool due;
    };
    // The hourly cases sit on both sides of the limit: 3599 seconds is too early, 3600 is due. An
    // unreadable last run counts as never run, so the automation runs rather than staying silent.
    // A "+05:00" is ignored: 10:00 is read as local time, and at 10:30 just half an hour has
    // passed. Malformed triggers are never due, even without a last run.
    const std::vector<Case> cases = {
        {"interval 59:59 later", hourly, "2026-12-16T10:00:00", local(2026, 12, 16, 10, 59, 59), false},
        {"interval 60 min later", hourly, "2026-12-16T10:00:00", local(2026, 12, 16, 11, 0, 0), true},
        {"interval never run", hourly, std::nullopt, local(2026, 12, 16, 11, 0), true},
        {"interval unreadable last run", hourly, "hier", local(2026, 12, 16, 11, 0), true},
        {"interval offset dropped, not converted", hourly, "2026-12-16T10:00:00+05:00", local(2026, 12, 16, 10, 30),
         false},
        {"missed periods fire once", hourly, "2026-12-10T10:00:00", local(2026, 12, 16, 11, 0), true},
        {"daily before the time", daily, "2026-12-15T07:30:00", local(2026, 12, 16, 7, 29), false},
        {"daily at the time", daily, "2026-12-15T07:30:00", local(2026, 12, 16, 7, 30), true},
        {"daily later that day", daily, "2026-12-15T07:30:00", local(2026, 12, 16, 22, 0), true},
        {"daily stamped today", daily, "2026-12-16T07:30:00", local(2026, 12, 16, 9, 0), false},
        {"daily never run, after the time", daily, std::nullopt, local(2026, 12, 16, 9, 0), true},
        {"daily single digits", Json{{"type", "daily"}, {"at", "8:5"}}, std::nullopt, local(2026, 12, 16, 8, 5), true},
        {"every_minutes true", Json{{"type", "interval"}, {"every_minutes", true}}, std::nullopt,
         local(2026, 12, 16, 9, 0), false},
        {"every_minutes as text", Json{{"type", "interval"}, {"every_minutes", "5"}}, std::nullopt,
         local(2026, 12, 16, 9, 0), false},
        {"every_minutes zero", Json{{"type", "interval"}, {"every_minutes", 0}}, std::nullopt,
         local(2026, 12, 16, 9, 0), false},
        {"hour 24", Json{{"type", "daily"}, {"at", "24:00"}}, std::nullopt, local(2026, 12, 16, 23, 59), false},
        {"at without colon", Json{{"type", "daily"}, {"at", "0730"}}, std::nullopt, local(2026, 12, 16, 23, 59), false},
        {"webhook never on the clock", Json{{"type", "webhook"}}, std::nullopt, local(2026, 12, 16, 9, 0), false},
        {"no trigger", Json::object(), std::nullopt, local(2026, 12, 16, 9, 0), false},
        {"trigger not an object", Json::array(), std::nullopt, local(2026, 12, 16, 9, 0), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_due(c.trigger, c.last_run, c.now), c.due) << c.label;
}

TEST(AutomationSettings, FlagAndPoolSize) {
    // Wraps a value as the "automation" block, including values that are not objects.
    auto with = [](Json block) { return Json{{"automation", block}}; };
    // Absent means on: neither a missing block nor a missing flag turns the feature off. A flag
    // that is present but not a boolean, or a block that is not an object, turns it off.
    EXPECT_TRUE(is_automation_enabled(Json::object()));
    EXPECT_TRUE(is_automation_enabled(with({{"max_concurrent", 2}})));
    EXPECT_FALSE(is_automation_enabled(with({{"enabled", false}})));
    EXPECT_FALSE(is_automation_enabled(with({{"enabled", "oui"}})));
    EXPECT_FALSE(is_automation_enabled(with("texte")));
    struct Case {
        Json value;
        int expected;
    };
    // Whole positive numbers are taken, also as text with spaces around them. Zero, negatives,
    // words, booleans, null and a missing key give the default pool of 2, so a bad setting cannot
    // leave the scheduler without workers.
    const std::vector<Case> cases = {{3, 3},       {"3", 3},  {" 4 ", 4},  {0, 2},  {-1, 2},
                                     {"trois", 2}, {true, 2}, {Json(), 2}, {2.5, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(get_max_concurrent(with({{"max_concurrent", c.value}})), c.expected) << c.value.dump();
    EXPECT_EQ(get_max_concurrent(Json::object()), 2);
}

TEST(AutomationTriggers, NormalisedOrRefused) {
    struct Case {
        Json in;
        // Either the normalised trigger or the message of the refusal.
        std::variant<Json, std::string> out;
    };
    // 10080 minutes is one week, the upper limit, and 10081 is refused. Keys a trigger does not
    // need are dropped: show_capsule, x, and also a secret placed inside a webhook trigger, since
    // the secret has its own field. "7:5" is rewritten as "07:05". "23:60" has the right form but
    // no valid value, so its message differs from that of "7h30". A boolean is refused as a wrong
    // type, not as a number out of range.
    const std::vector<Case> cases = {
        {Json{{"type", "interval"}, {"every_minutes", 10080}, {"show_capsule", true}},
         Json{{"type", "interval"}, {"every_minutes", 10080}}},
        {Json{{"type", "interval"}, {"every_minutes", 10081}}, std::string("every_minutes doit etre entre 1 et 10080")},
        {Json{{"type", "interval"}, {"every_minutes", 0}}, std::string("every_minutes doit etre entre 1 et 10080")},
        {Json{{"type", "interval"}, {"every_minutes", "5"}}, std::string("every_minutes doit etre un entier")},
        {Json{{"type", "interval"}, {"every_minutes", false}}, std::string("every_minutes doit etre un entier")},
        {Json{{"type", "interval"}, {"every_minutes", 1.5}}, std::string("every_minutes doit etre un entier")},
        {Json{{"type", "daily"}, {"at", "7:5"}, {"x", 1}}, Json{{"type", "daily"}, {"at", "07:05"}}},
        {Json{{"type", "daily"}, {"at", "23:60"}}, std::string("at doit etre une heure valide (00:00 - 23:59)")},
        {Json{{"type", "daily"}, {"at", "7h30"}}, std::string("at doit etre au format HH:MM")},
        {Json{{"type", "daily"}, {"at", "a:b"}}, std::string("at doit etre au format HH:MM")},
        {Json{{"type", "daily"}, {"at", 730}}, std::string("at doit etre au format HH:MM")},
        {Json{{"type", "webhook"}, {"secret", "x"}}, Json{{"type", "webhook"}}},
        {Json{{"type", "cron"}}, std::string("Type de declencheur invalide (interval/daily)")},
        {Json::object(), std::string("Type de declencheur invalide (interval/daily)")},
        {Json("interval"), std::string("Declencheur requis")},
        {Json(), std::string("Declencheur requis")},
    };
    for (const auto& c : cases) {
        auto got = normalize_trigger(c.in);
        if (auto* j = std::get_if<Json>(&c.out)) {
            // Asserted first because std::get on the other alternative would throw. The message
            // after << is evaluated on failure, when the string really is the one held.
            ASSERT_TRUE(std::holds_alternative<Json>(got)) << c.in.dump() << " -> " << std::get<std::string>(got);
            EXPECT_EQ(std::get<Json>(got), *j);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.in.dump();
            EXPECT_EQ(std::get<std::string>(got), std::get<std::string>(c.out));
        }
    }
}

TEST(AutomationSignature, HmacOfTheRawBody) {
    // Known value of HMAC-SHA256("key", "The quick brown fox jumps over the lazy dog").
    const std::string expected = "sha256=f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8";
    EXPECT_EQ(webhook_signature("key", "The quick brown fox jumps over the lazy dog"), expected);
    EXPECT_TRUE(signature_matches(expected, expected));
    // The near misses cover an empty header, a cut one, one wrong last digit and one digit too
    // many. Sharing a long prefix with the expected value is not enough.
    EXPECT_FALSE(signature_matches(expected, ""));
    EXPECT_FALSE(signature_matches(expected, expected.substr(0, 20)));
    EXPECT_FALSE(signature_matches(expected, expected.substr(0, expected.size() - 1) + "9"));
    EXPECT_FALSE(signature_matches(expected, expected + "8"));
    // The comparison is exact on letter case, unlike the package digest check in the updater,
    // which accepts both cases.
    EXPECT_FALSE(
        signature_matches(expected, "sha256=F7BC83F430538424B13298E6AA6FB143EF4D59A14946175997479DBC2D1A3CD8"));
    std::string accented = expected;
    // "é" takes two bytes in UTF-8, so the text keeps its length and differs just in bytes above
    // 127. The comparison must handle these as an ordinary mismatch.
    accented.replace(accented.size() - 2, 2, "é");
    EXPECT_FALSE(signature_matches(expected, accented));
    // 64 characters, and a new value on each call, so two webhooks do not share a secret.
    EXPECT_EQ(generate_webhook_secret().size(), 64u);
    EXPECT_NE(generate_webhook_secret(), generate_webhook_secret());
}

TEST(AutomationWebhookSecret, AWebhookIsNeverLeftUnsigned) {
    const Json hook = {{"type", "webhook"}};
    const Json interval = {{"type", "interval"}, {"every_minutes", 5}};
    struct New {
        const char* label;
        Json trigger;
        std::optional<std::string> secret;
        bool generated;
    };
    // An absent secret and an empty one are both missing for a webhook. Other trigger types are
    // left as they are.
    for (const New& c :
         {New{"webhook without secret", hook, std::nullopt, true}, New{"webhook with an empty secret", hook, "", true},
          New{"webhook with its secret", hook, "s", false},
          New{"interval without secret", interval, std::nullopt, false}}) {
        NewAutomation spec;
        spec.trigger = c.trigger;
        spec.webhook_secret = c.secret;
        // The generated secret comes back to the caller and is also written into the spec. The two
        // must be equal, otherwise the caller would be shown a secret that the stored automation
        // does not use.
        const auto made = add_missing_webhook_secret(spec);
        EXPECT_EQ(made.has_value(), c.generated) << c.label;
        if (made) {
            EXPECT_EQ(made->size(), 64u) << c.label;
            EXPECT_EQ(spec.webhook_secret, made) << c.label;
        } else {
            // When nothing is generated, the field keeps what the caller gave, absent or not.
            EXPECT_EQ(spec.webhook_secret, c.secret) << c.label;
        }
    }
    // For a change, what counts is the state after it: a field given in the update wins, an absent
    // one keeps the current value.
    struct Change {
        const char* label;
        Json current_trigger;
        std::optional<std::string> current_secret;
        std::optional<Json> trigger;
        std::optional<std::string> secret;
        bool generated;
    };
    // Worked through: a blank secret would clear "s" and leave the webhook without one, so a new
    // one is made. An interval that becomes a webhook has none yet and gets one. A webhook that
    // becomes an interval may drop its secret, so the empty string stays in the update to clear
    // it.
    for (const Change& c : {
             Change{"webhook keeping its secret", hook, "s", std::nullopt, std::nullopt, false},
             Change{"webhook given a secret", hook, std::nullopt, std::nullopt, "t", false},
             Change{"webhook given a blank secret", hook, "s", std::nullopt, "", true},
             Change{"webhook that had none", hook, std::nullopt, std::nullopt, std::nullopt, true},
             Change{"interval becoming a webhook", interval, std::nullopt, hook, std::nullopt, true},
             Change{"webhook becoming an interval, secret cleared", hook, "s", interval, "", false},
             Change{"interval without secret", interval, std::nullopt, std::nullopt, std::nullopt, false},
         }) {
        Automation current;
        current.trigger = c.current_trigger;
        current.webhook_secret = c.current_secret;
        AutomationUpdate update;
        update.trigger = c.trigger;
        update.webhook_secret = c.secret;
        // The current record is needed because the update alone cannot tell whether the result is
        // a webhook or whether it already has a secret.
        const auto made = add_missing_webhook_secret(update, current);
        EXPECT_EQ(made.has_value(), c.generated) << c.label;
        if (made) {
            EXPECT_EQ(made->size(), 64u) << c.label;
            EXPECT_EQ(update.webhook_secret, made) << c.label;
        } else {
            EXPECT_EQ(update.webhook_secret, c.secret) << c.label;
        }
    }
}

class LocalStoreTest : public ::testing::Test {
protected:
    // Declared before the store, which is built from this path and must be destroyed before the
    // folder goes.
    test::TempDir dir;
    LocalAutomationStore store{dir.path() / "automations", test_cipher()};

    // The defaults make an interval automation that has never run, and so is due at once. Tests
    // that need another state pass their own trigger.
    Automation create(const std::string& name, Json trigger = Json{{"type", "interval"}, {"every_minutes", 5}},
                      bool enabled = true, std::optional<std::string> secret = std::nullopt) {
        NewAutomation spec;
        spec.name = name;
        spec.project_id = "p1";
        spec.trigger = std::move(trigger);
        spec.enabled = enabled;
        spec.webhook_secret = std::move(secret);
        auto a = store.create_automation(spec);
        // A helper that returns a value cannot use ASSERT, so a failed creation is recorded here
        // and the dereference follows all the same.
        EXPECT_TRUE(a.has_value());
        return *a;
    }
};

TEST_F(LocalStoreTest, RecordsKeepTheirFieldsAndTheSecretIsEncryptedAtRest) {
    Automation a = create("Météo du matin", Json{{"type", "webhook"}}, true, "s3cr3t-valeur");
    const fs::path meta = dir.path() / "automations" / a.id / "meta.json";
    // Reads the file directly, past the store, to see what is really on disk. The name must be
    // readable there and the secret must not.
    auto text = read_file(meta);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("s3cr3t-valeur"), std::string::npos);
    EXPECT_NE(text->find("Météo du matin"), std::string::npos);  // non-ASCII kept
    struct stat st {};
    ASSERT_EQ(::stat(meta.c_str(), &st), 0);
    // Owner read and write, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600);

    auto back = store.get_automation(a.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->webhook_secret, "s3cr3t-valeur");
    // The store's own record carries the decrypted secret, but the public JSON must not even have
    // the key.
    EXPECT_EQ(back->to_public_json().count("webhook_secret"), 0u);
    EXPECT_EQ(back->created_at, back->updated_at);
    // The store stamps its own times in UTC with an offset, whereas last_run is kept as the local
    // text it was given.
    EXPECT_NE(back->created_at->find("+00:00"), std::string::npos);

    // Absent fields leave theirs; an empty secret clears it; a newer change moves it first.
    Automation b = create("Deuxième");
    // Name, trigger and the rest are not set, so they must keep their stored values. The empty
    // secret is different from an unset one: it clears the field.
    AutomationUpdate u;
    u.webhook_secret = "";
    u.enabled = false;
    auto changed = store.update_automation(a.id, u);
    ASSERT_TRUE(changed && *changed);
    EXPECT_FALSE((*changed)->webhook_secret);
    EXPECT_FALSE((*changed)->enabled);
    EXPECT_EQ((*changed)->name, "Météo du matin");
    auto list = store.list_automations();
    ASSERT_EQ(list.size(), 2u);
    // The list is ordered by latest change. The first automation was updated after the second was
    // created, so it leads, until touch_last_run on the second one moves that to the front.
    EXPECT_EQ(list[0].id, a.id);
    ASSERT_TRUE(store.touch_last_run(b.id, "2026-12-16T10:00:00").value());
    EXPECT_EQ(store.list_automations()[0].id, b.id);
    EXPECT_EQ(store.get_automation(b.id)->last_run, "2026-12-16T10:00:00");

    // An unknown id is a successful call with an empty answer, not an error: value() works here
    // and what it holds is false.
    EXPECT_FALSE(store.update_automation("absent", u).value());
    EXPECT_FALSE(store.touch_last_run("absent", "x").value());
    EXPECT_TRUE(store.delete_automation(a.id));
    // The second deletion finds nothing and says so instead of reporting success again.
    EXPECT_FALSE(store.delete_automation(a.id));
    EXPECT_FALSE(fs::exists(dir.path() / "automations" / a.id));
}

TEST_F(LocalStoreTest, DamagedFilesAndForeignIdsNameNothing) {
    Automation good = create("Bonne");
    // Each folder holds a different kind of damage: broken JSON, no id, an array and an empty
    // file. None of them may hide the good record or make the listing fail.
    dir.write("automations/broken/meta.json", "{pas du json");
    dir.write("automations/noid/meta.json", R"({"name": "sans id"})");
    dir.write("automations/array/meta.json", "[1, 2]");
    dir.write("automations/partial/meta.json", R"({"id": "partial", "enabled": "oui", "inputs": [1]})");
    dir.write("automations/empty/meta.json", "");
    auto list = store.list_automations();
    // The good record and the partial one. Having an id is enough to be listed; fields of the
    // wrong type fall back, so "oui" reads as disabled and an inputs array as an empty object.
    ASSERT_EQ(list.size(), 2u);
    auto partial = store.get_automation("partial");
    ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->enabled);
    EXPECT_TRUE(partial->inputs.is_object() && partial->inputs.empty());
    // Ids become folder names, so ids that are empty, hold a separator or name a parent folder
    // must be refused. "." or "../automations/" would resolve to the store's own folder, and
    // deleting that would remove every automation. The check after the loop confirms the good one
    // is still there.
    for (const char* id : {"", ".", "..", "../automations/", "a/b", "a\\b"}) {
        EXPECT_FALSE(store.get_automation(id)) << id;
        EXPECT_FALSE(store.delete_automation(id)) << id;
        EXPECT_TRUE(store.list_runs(id).empty()) << id;
    }
    EXPECT_TRUE(fs::exists(dir.path() / "automations" / good.id));
}

TEST_F(LocalStoreTest, RunsNewestFirstAtMostTheLimit) {
    Automation a = create("Runs");
    // Start times run from 10:00 to 10:24, one minute apart, so the order is known from the times
    // and not from how fast the records were written.
    for (int i = 0; i < 25; ++i) {
        AutomationRun r;
        r.ok = i % 2 == 0;
        char at[32];
        std::snprintf(at, sizeof at, "2026-12-16T10:%02d:00", i);
        r.started_at = at;
        r.summary = "run " + std::to_string(i);
        auto stored = store.add_run(a.id, r);
        ASSERT_TRUE(stored);
        // The store assigns the id and the automation it belongs to; the caller left both empty.
        EXPECT_FALSE(stored->id.empty());
        EXPECT_EQ(stored->automation_id, a.id);
    }
    dir.write("automations/" + a.id + "/runs/bad.json", "{");
    auto runs = store.list_runs(a.id);
    // Of 25 runs, the default limit keeps the latest 20, which are numbers 24 down to 5. The
    // unreadable file is skipped and does not use up a place.
    ASSERT_EQ(runs.size(), 20u);
    EXPECT_EQ(runs.front().summary, "run 24");
    EXPECT_EQ(runs.back().summary, "run 5");
    EXPECT_EQ(store.list_runs(a.id, 1).size(), 1u);

    // A run that ends once its automation is deleted records nothing.
    ASSERT_TRUE(store.delete_automation(a.id));
    AutomationRun late;
    late.ok = true;
    // The late run must not create the folder again, or a deleted automation would leave traces
    // behind.
    EXPECT_FALSE(store.add_run(a.id, late));
    EXPECT_FALSE(fs::exists(dir.path() / "automations" / a.id));
}

// The hosted store against the fake backend: rows of the signed-in user only, the backend's
// ids, the patch of given fields, and failures as values.
TEST(HostedAutomationStore, RowsOfTheSignedInUser) {
    test::FakeSupabase backend;
    backend.start();
    // Makes the fake backend filter both tables by the user behind the token, so what the store
    // can see depends on the session it presents.
    backend.set_user_scoped("hosted_automations", "user_id");
    backend.set_user_scoped("automation_runs", "user_id");
    backend.set_rows("automation_runs", test::SupabaseJson::array());
    const std::string ana = backend.add_user("ana@example.com", "secret-pass");
    const std::string bob = backend.add_user("bob@example.com", "secret-pass");
    const std::string token = backend.issue_session("ana@example.com")["access_token"];
    // One row for each user. Bob's has the newer date, so it would come first in a list that was
    // not limited to Ana.
    backend.set_rows(
        "hosted_automations",
        test::SupabaseJson::array(
            {{{"id", "old"},
              {"user_id", ana},
              {"name", "Ancienne"},
              {"project_id", "p"},
              {"trigger", {{"type", "webhook"}}},
              {"enabled", true},
              {"hosted", false},
              {"webhook_secret", "s"},
              {"updated_at", "2026-01-01T00:00:00+00:00"}},
             {{"id", "bobs"}, {"user_id", bob}, {"name", "De Bob"}, {"updated_at", "2026-12-01T00:00:00+00:00"}}}));
    auto client = std::make_shared<const SupabaseClient>(backend.url(), backend.anon_key());
    // The token is asked for through a callable, so the store does not hold on to one value.
    SupabaseAutomationStore store(client, ana, [token] { return token; });

    NewAutomation n;
    n.name = "Nouvelle";
    n.project_id = "p2";
    n.trigger = Json{{"type", "interval"}, {"every_minutes", 5}};
    n.enabled = true;
    // An empty secret at creation means none: the row must hold null, and the returned record no
    // secret.
    n.webhook_secret = "";
    auto created = store.create_automation(n);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_FALSE(created->id.empty());
    EXPECT_FALSE(created->webhook_secret);
    auto rows = backend.rows("hosted_automations");
    // The two prepared rows and the new one, which was appended at index 2 and carries Ana's user
    // id.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2]["user_id"], ana);
    EXPECT_TRUE(rows[2]["webhook_secret"].is_null());

    auto old = store.get_automation("old");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->webhook_secret, "s");
    // Bob's row exists in the backend, but for Ana it is the same as an unknown id.
    EXPECT_FALSE(store.get_automation("bobs"));
    for (const auto& a : store.list_automations()) EXPECT_NE(a.id, "bobs");

    // The same patch rule as the local store: given fields change, the name stays, and the empty
    // secret clears the old "s".
    AutomationUpdate u;
    u.enabled = false;
    u.webhook_secret = "";
    auto changed = store.update_automation("old", u);
    ASSERT_TRUE(changed && *changed);
    EXPECT_FALSE((*changed)->enabled);
    EXPECT_FALSE((*changed)->webhook_secret);
    EXPECT_EQ((*changed)->name, "Ancienne");
    // The outer result is a success and the optional inside is empty: changing another user's row
    // finds nothing to change.
    EXPECT_FALSE(*store.update_automation("bobs", u));
    EXPECT_TRUE(store.touch_last_run("old", "2026-12-16T10:00:00").value());
    EXPECT_EQ(store.get_automation("old")->last_run, "2026-12-16T10:00:00");

    AutomationRun r;
    r.ok = true;
    r.started_at = "2026-12-16T10:00:00";
    r.summary = "ok";
    auto stored = store.add_run("old", r);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->id.empty());
    auto runs = store.list_runs("old");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].ok);
    EXPECT_EQ(runs[0].summary, "ok");

    EXPECT_TRUE(store.delete_automation("old"));
    EXPECT_FALSE(store.get_automation("old"));
    // Three rows minus the deleted one: Bob's and the one created above.
    EXPECT_EQ(backend.rows("hosted_automations").size(), 2u);  // Bob's row stays

    // A backend that is gone: reads give nothing, creation fails loudly.
    backend.stop();
    // Reads cannot report an error, so an unreachable backend looks like an empty store.
    EXPECT_TRUE(store.list_automations().empty());
    EXPECT_FALSE(store.get_automation(created->id));
    EXPECT_TRUE(store.list_runs(created->id).empty());
    EXPECT_FALSE(store.create_automation(n));
    EXPECT_FALSE(store.delete_automation(created->id));
    // Unlike creation and add_run, this one still yields a value, and the value is false.
    EXPECT_FALSE(store.touch_last_run(created->id, "x").value());
    EXPECT_FALSE(store.add_run(created->id, r));
}

// ---- scheduler -------------------------------------------------------------------------------

struct Shown {
    // Guards the lines because the display callbacks can come from the scheduler's threads while
    // the test reads them through all(), which returns a copy.
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string s) {
        std::lock_guard l(mutex);
        lines.push_back(std::move(s));
    }
    std::vector<std::string> all() {
        std::lock_guard l(mutex);
        return lines;
    }
};

// Ties next_due to is_due, so that a scheduler sleeping until the first cannot wake to find the
// second still saying no.
TEST(AutomationDue, NextDueMomentIsTheFirstTheTableCallsDue) {
    const Json hourly = {{"type", "interval"}, {"every_minutes", 60}};
    const Json daily = {{"type", "daily"}, {"at", "07:30"}};
    struct Case {
        const char* label;
        Json trigger;
        std::optional<std::string> last_run;
        SystemTime now;
        std::optional<SystemTime> next;
    };
    // 10:15 lies between the 07:30 daily time and the 22:00 one, and a quarter of an hour into the
    // hourly period that began at 10:00.
    const SystemTime now = local(2026, 12, 16, 10, 15);
    // A moment already due is returned as now, not as the past moment it fell due: last run at
    // 08:00, asked at 10:15, gives 10:15. A daily time that has passed and been run moves to the
    // next day. Triggers that never fire on the clock give no moment.
    const std::vector<Case> cases = {
        {"interval due later", hourly, "2026-12-16T10:00:00", now, local(2026, 12, 16, 11, 0)},
        {"interval due now", hourly, "2026-12-16T08:00:00", now, now},
        {"interval never run", hourly, std::nullopt, now, now},
        {"daily later today", Json{{"type", "daily"}, {"at", "22:00"}}, "2026-12-15T22:00:00", now,
         local(2026, 12, 16, 22, 0)},
        {"daily passed and run: tomorrow", daily, "2026-12-16T07:30:00", now, local(2026, 12, 17, 7, 30)},
        {"daily passed, not run: now", daily, "2026-12-15T07:30:00", now, now},
        {"webhook never", Json{{"type", "webhook"}}, std::nullopt, now, std::nullopt},
        {"bad interval never", Json{{"type", "interval"}, {"every_minutes", 0}}, std::nullopt, now, std::nullopt},
        {"bad time never", Json{{"type", "daily"}, {"at", "25:00"}}, std::nullopt, now, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_due(c.trigger, c.last_run, c.now), c.next) << c.label;
        if (c.next) {
            // Three facts for each moment: it is the expected one, the automation is due then, and
            // one second earlier it is not. For the hourly case these are 11:00:00 and 10:59:59.
            // The last fact is skipped when the answer is now, since it may have been due long
            // before.
            EXPECT_TRUE(is_due(c.trigger, c.last_run, *c.next)) << c.label;
            if (*c.next > c.now) {
                EXPECT_FALSE(is_due(c.trigger, c.last_run, *c.next - std::chrono::seconds(1))) << c.label;
            }
        }
    }
}

class SchedulerTest : public LocalStoreTest {
protected:
    // A second store object on the same folder as the inherited one. Tests create records through
    // one and the scheduler reads them through the other, which works because both go to the
    // files.
    std::shared_ptr<LocalAutomationStore> shared =
        std::make_shared<LocalAutomationStore>(dir.path() / "automations", test_cipher());
    std::mutex current_mutex;  // the scheduler's threads read the store while a test hands another
    std::shared_ptr<AutomationStore> current = shared;
    std::shared_ptr<AutomationStore> store_now() {
        std::lock_guard lock(current_mutex);
        return current;
    }
    // The outer spaces are deliberate: the stored summary must come back trimmed.
    std::function<ToolResult(const Automation&)> behaviour = [](const Automation& a) {
        ToolResult r;
        r.ok = true;
        r.content = "  fait pour " + a.name + "  ";
        return r;
    };
    Shown shown;
    SystemTime now = local(2026, 12, 16, 12, 0);

    // The options point back into the fixture, so a test can replace the behaviour or move the
    // clock after the scheduler is built. For the same reason the scheduler must be gone before
    // the fixture is.
    std::unique_ptr<AutomationScheduler> scheduler(int pool = 2) {
        AutomationScheduler::Options o;
        o.store = [this] { return store_now(); };
        o.max_concurrent = pool;
        o.executor = [this](const Automation& a) { return behaviour(a); };
        o.clock = [this] { return now; };
        AutomationDisplay d;
        d.show_processing = [this](const std::string& l) { shown.add("processing " + l); };
        d.show_error = [this](const std::string& l) { shown.add("error " + l); };
        d.show_popup = [this](const std::string& t, const std::string& title) {
            // Records the title and the length of the text, enough to tell a full report from a
            // shortened one.
            shown.add("popup " + title + " " + std::to_string(t.size()));
        };
        o.display = d;
        return std::make_unique<AutomationScheduler>(o);
    }

    // Waits, with a generous bound, until the automation has that many runs.
    std::vector<AutomationRun> wait_runs(AutomationStore& s, const std::string& id, std::size_t n) {
        // A limit of 100 goes past the store's default of 20, so surplus runs would show up. If
        // the wait times out, the list comes back as it is and the caller's size check fails.
        test::wait_until([&] { return s.list_runs(id, 100).size() >= n; });
        return s.list_runs(id, 100);
    }
};

TEST_F(SchedulerTest, TickRunsOnlyEnabledLocalDueAutomationsOnce) {
    Automation due = create("due");
    Automation disabled = create("disabled", Json{{"type", "interval"}, {"every_minutes", 5}}, false);
    Automation hook = create("hook", Json{{"type", "webhook"}});
    Automation later = create("later", Json{{"type", "daily"}, {"at", "23:59"}});
    // Enabled, never run and on a one-minute interval, so by the clock it is due. Being hosted is
    // the one thing that keeps the local scheduler away from it.
    NewAutomation h;
    h.name = "hosted";
    h.trigger = Json{{"type", "interval"}, {"every_minutes", 1}};
    h.enabled = true;
    h.hosted = true;
    Automation hosted = *store.create_automation(h);

    // The due run blocks until released: later ticks must not submit it again, and a manual
    // run meanwhile must not clear its in-flight mark.
    Event release;
    std::atomic<int> scheduled_calls{0};
    behaviour = [&](const Automation& a) {
        ToolResult r;
        r.ok = true;
        // The overlay given to run_now reaches the executor in the inputs, so the same automation
        // can answer at once for the manual run and block for the scheduled one.
        if (a.inputs.value("manual", false)) {
            r.content = "manuel";
            return r;
        }
        ++scheduled_calls;
        // The bound ends the worker even if the test fails before it releases the event.
        release.wait_for(std::chrono::seconds(30));
        r.content = "planifié";
        return r;
    };
    auto s = scheduler();
    s->tick();
    ASSERT_TRUE(test::wait_until([&] { return scheduled_calls.load() > 0; }));
    ASSERT_EQ(scheduled_calls.load(), 1);
    EXPECT_TRUE(s->in_flight(due.id));
    // The run is still blocked at this point, so last_run is stamped when the run is submitted and
    // not when it ends.
    EXPECT_EQ(store.get_automation(due.id)->last_run, "2026-12-16T12:00:00");
    // An hour later the five-minute interval has passed again. What holds back a second submission
    // is the in-flight mark, not the clock.
    now = local(2026, 12, 16, 13, 0);
    s->tick();
    auto manual = s->run_now(due.id, Json{{"manual", true}});
    ASSERT_TRUE(manual);
    EXPECT_EQ(manual->summary, "manuel");
    // The manual run has ended, but the mark belongs to the scheduled one, which still holds.
    EXPECT_TRUE(s->in_flight(due.id));
    EXPECT_EQ(store.get_automation(due.id)->inputs, Json::object());  // the overlay is not stored
    release.set();
    auto runs = wait_runs(store, due.id, 2);
    // One manual and one scheduled run; the tick at 13:00 added none.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(scheduled_calls.load(), 1);
    for (const auto& other : {disabled.id, hook.id, later.id, hosted.id}) {
        EXPECT_TRUE(store.list_runs(other).empty());
        // Not stamping the skipped ones matters as much as not running them: a stamp would make
        // them look already run.
        EXPECT_FALSE(store.get_automation(other)->last_run);
    }
    // A manual run of a disabled automation runs and records it, leaving last_run alone.
    behaviour = [](const Automation& a) {
        ToolResult r;
        r.ok = true;
        r.content = "fait pour " + a.name;
        return r;
    };
    auto forced = s->run_now(disabled.id);
    ASSERT_TRUE(forced);
    EXPECT_TRUE(forced->ok);
    EXPECT_EQ(forced->summary, "fait pour disabled");
    EXPECT_FALSE(store.get_automation(disabled.id)->last_run);
    // An unknown id is refused by both entry points without recording anything.
    EXPECT_FALSE(s->run_now("absent"));
    EXPECT_FALSE(s->fire_webhook("absent"));
}

TEST_F(SchedulerTest, RunRecordsAndWhatTheCapsuleShows) {
    // Three of the automations ask for the capsule and two do not, so the list of shown lines also
    // proves the silence of the last two.
    Json shown_trigger = {{"type", "interval"}, {"every_minutes", 5}, {"show_capsule", true}};
    // The empty name is shown as "Automation" in the display.
    Automation form = create("", shown_trigger);
    Automation longer = create("Long", shown_trigger);
    Automation fails = create("Rate", shown_trigger);
    Automation raises = create("Lance");
    Automation raw = create("Brut");
    const std::string report(2000, 'x');
    // Each automation takes one way out: a form request, a long report, a failure without a
    // message, an exception, and a result that has just raw data.
    behaviour = [&](const Automation& a) -> ToolResult {
        ToolResult r;
        if (a.id == form.id) {
            r.ok = true;
            r.form = FormRequest{"Ville ?", {}};
        } else if (a.id == longer.id) {
            r.ok = true;
            r.content = report;
        } else if (a.id == fails.id) {
            r.ok = false;
        } else if (a.id == raises.id) {
            throw std::runtime_error("script parti");
        } else {
            r.ok = true;
            r.raw = Json{{"report", "  depuis raw  "}};
        }
        return r;
    };
    auto s = scheduler();
    auto f = s->run_now(form.id);
    // The script said ok, but nobody is there to fill in the form, so the run counts as failed
    // with the error for missing input.
    EXPECT_FALSE(f->ok);
    EXPECT_EQ(f->error, NEED_INPUT_ERROR);
    EXPECT_EQ(f->summary, "");
    auto l = s->run_now(longer.id);
    EXPECT_TRUE(l->ok);
    // The stored summary is cut to 500 characters, while the popup further down received all 2000.
    EXPECT_EQ(l->summary.size(), 500u);
    auto e = s->run_now(fails.id);
    EXPECT_FALSE(e->ok);
    // A failure that brings no message gets a general one, so the record is not left without an
    // error.
    EXPECT_EQ(e->error, "Echec de l'execution");
    auto x = s->run_now(raises.id);
    EXPECT_FALSE(x->ok);
    // The exception stays inside the run: its text becomes the error and the scheduler goes on to
    // the next call.
    EXPECT_EQ(x->error, "script parti");
    // With empty content, the summary comes from "report" in the raw data, trimmed as well.
    EXPECT_EQ(s->run_now(raw.id)->summary, "depuis raw");
    EXPECT_EQ(shown.all(), (std::vector<std::string>{"processing Automation", "error ❌ Automation", "processing Long",
                                                     "popup Long 2000", "processing Rate", "error ❌ Rate"}));
    // Every run is stored with the moment of the clock.
    auto stored = store.list_runs(fails.id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_FALSE(stored[0].ok);
    EXPECT_EQ(stored[0].started_at, "2026-12-16T12:00:00");

    // The default path: a project that no longer exists is a failed run.
    auto empty_projects = std::make_shared<workspace::LocalProjectStore>(dir.path() / "projects");
    auto exec = script_executor([&] { return std::static_pointer_cast<workspace::ProjectStore>(empty_projects); },
                                [] { return std::unique_ptr<ToolDelegation>(); });
    // Calls the real executor directly. The record names project p1 and the project store is
    // empty, so the lookup fails and comes back as a failed result, not as an exception.
    ToolResult missing = exec(raw);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "Projet introuvable");
}

TEST_F(SchedulerTest, EachTickReadsTheStoreOfThatMoment) {
    auto s = scheduler();
    create("ancien");
    s->tick();
    // A sign-in later hands another store: the next tick and runs go there.
    test::TempDir other_dir;
    auto other = std::make_shared<LocalAutomationStore>(other_dir.path(), test_cipher());
    NewAutomation n;
    n.name = "nouveau";
    n.trigger = Json{{"type", "interval"}, {"every_minutes", 5}};
    n.enabled = true;
    Automation fresh = *other->create_automation(n);
    {
        // The scheduler's threads may be reading the pointer through store_now() at this moment,
        // so the exchange takes the same lock.
        std::lock_guard lock(current_mutex);
        current = other;
    }
    s->tick();
    auto runs = wait_runs(*other, fresh.id, 1);
    ASSERT_EQ(runs.size(), 1u);
    // The result is recorded in the new store, where the automation came from, and not in the one
    // the scheduler started with.
    EXPECT_EQ(runs[0].summary, "fait pour nouveau");
    // The answer says the run was accepted, and the record appears later, hence the wait. The
    // payload travels as extra inputs under its own key, and the run does not depend on the
    // interval being due.
    EXPECT_TRUE(s->fire_webhook(fresh.id, Json{{"_webhook_payload", {{"a", 1}}}}));
    EXPECT_EQ(wait_runs(*other, fresh.id, 2).size(), 2u);
}

// Started with nothing to run, the scheduler sleeps until a store says an automation changed:
// one created then is run without waiting for the recheck (IDLE_RECHECK, far past the wait's bound).
TEST_F(SchedulerTest, AnAutomationCreatedWhileItSleepsRunsWithoutWaitingForTheRecheck) {
    auto s = scheduler();
    s->start();
    // Written through the inherited store while the scheduler reads the shared one. The wake-up
    // therefore cannot depend on both sides holding the same store object.
    Automation a = create("nouvelle");
    EXPECT_EQ(wait_runs(*shared, a.id, 1).size(), 1u);
    s->stop();
}

TEST_F(SchedulerTest, RunsFromStartToStopAndStartsAgain) {
    auto s = scheduler();
    EXPECT_FALSE(s->is_running());
    s->start();
    // Starting twice must be harmless: a single stop afterwards has to be enough.
    s->start();
    EXPECT_TRUE(s->is_running());
    s->stop();
    // stop() may return while the thread is still finishing, so the end is waited for before
    // starting again. The last start has no stop after it, which leaves the ending to the
    // scheduler's destructor.
    EXPECT_TRUE(test::wait_until([&] { return !s->is_running(); }));
    s->start();
    EXPECT_TRUE(s->is_running());
}

// Three due automations on a pool of two, each a real python3 script through the project
// runner. Each script notes which scripts run as it starts, then holds until the test releases
// it: the first two run side by side and the third cannot start while both hold; once one of
// them is released, the third starts beside the other one.
TEST_F(SchedulerTest, ThreeDueScriptsOnAPoolOfTwo) {
    ORBELO_REQUIRE_PREREQUISITE(!test::python_here().empty(), "python3 absent");
    auto projects = std::make_shared<workspace::LocalProjectStore>(dir.path() / "projects");
    const fs::path marks = dir.path() / "marks";
    fs::create_directories(marks);
    // The marks folder is how the scripts and the test talk. A script counts as running when it
    // has a "start-" file and no "end-" file; m[6:] cuts off the six characters of "start-". The
    // start file is written under a temporary name and then renamed, so the test never reads a
    // half-written one. The 60-second deadline ends a script that is never released.
    const std::string script = R"(import os, time

def run(inputs):
    marks = inputs["marks"]
    name = inputs["name"]
    running = [m[6:] for m in os.listdir(marks)
               if m.startswith("start-") and not os.path.exists(os.path.join(marks, "end-" + m[6:]))]
    with open(os.path.join(marks, "start-" + name + ".tmp"), "w") as f:
        f.write(",".join(sorted(running)))
    os.rename(os.path.join(marks, "start-" + name + ".tmp"), os.path.join(marks, "start-" + name))
    deadline = time.time() + 60
    while not os.path.exists(os.path.join(marks, "release-" + name)) and time.time() < deadline:
        time.sleep(0.01)
    open(os.path.join(marks, "end-" + name), "w").close()
    return {"report": "fini " + name}
)";
    std::vector<std::string> ids;
    for (const char* name : {"a", "b", "c"}) {
        // The three projects hold the same script, and the name in the inputs is what tells their
        // marks apart.
        auto p = projects->create_project(std::string("Projet ") + name);
        ASSERT_TRUE(p);
        ASSERT_TRUE(projects->save_script(p->id, script));
        NewAutomation n;
        n.name = name;
        n.project_id = p->id;
        n.inputs = Json{{"marks", marks.string()}, {"name", name}};
        n.trigger = Json{{"type", "interval"}, {"every_minutes", 10}};
        n.enabled = true;
        ids.push_back(store.create_automation(n)->id);
    }
    const std::string python = test::python_here();
    const fs::path root = dir.path();
    // Captures copies, not references to the test's locals: the scheduler's workers call this
    // factory later and on their own threads.
    auto delegation = [projects, python, root]() -> std::unique_ptr<ToolDelegation> {
        workspace::ScriptToolDelegation::Deps deps;
        deps.store = [projects] { return std::static_pointer_cast<workspace::ProjectStore>(projects); };
        deps.runner = [python, root] {
            workspace::ScriptRunnerOptions o;
            o.settings = [python] { return Json{{"miniapp", {{"python_executable", python}}}}; };
            // A small fixed environment, so the scripts do not depend on the variables of the
            // machine or of the tests run before.
            o.environment = [root] {
                return Environment{
                    {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", root.string()}, {"LANG", "C.UTF-8"}};
            };
            o.working_dir = root;
            // The scripts need no key, no secret and no usage report, so these hooks give nothing
            // and the test stays off the network.
            o.mistral_key = [] { return std::optional<std::string>(); };
            o.secret = [](const std::string&, bool) { return std::optional<std::string>(); };
            o.report_usage = [](const Json&, const std::string&) {};
            return std::make_unique<workspace::ScriptRunner>(o);
        };
        return std::make_unique<workspace::ScriptToolDelegation>(std::move(deps));
    };
    // Built by hand because the fixture's helper always runs the recorded behaviour, while this
    // test needs the real script executor.
    AutomationScheduler::Options o;
    o.store = [this] { return store_now(); };
    o.max_concurrent = 2;
    o.executor =
        script_executor([projects] { return std::static_pointer_cast<workspace::ProjectStore>(projects); }, delegation);
    o.clock = [this] { return now; };
    // No callbacks are set, and none of these automations asks for the capsule.
    o.display = AutomationDisplay{};
    AutomationScheduler s(o);
    // The scripts started so far, in name order.
    auto started = [&] {
        std::vector<std::string> names;
        for (const char* name : {"a", "b", "c"})
            if (fs::exists(marks / (std::string("start-") + name))) names.push_back(name);
        return names;
    };
    // A longer bound than usual, since each start launches a Python process. The list is returned
    // even after a timeout, and the caller checks its size.
    auto wait_started = [&](std::size_t count) {
        test::wait_until([&] { return started().size() >= count; }, std::chrono::seconds(60));
        return started();
    };
    // The script checks for the existence of this file about every 10 milliseconds; what it
    // contains does not matter.
    auto release = [&](const std::string& name) { std::ofstream(marks / ("release-" + name)).put('\n'); };
    // A missing file gives "?", which matches no script name and so fails the comparison instead
    // of looking like an empty list.
    auto seen_by = [&](const std::string& name) { return read_file(marks / ("start-" + name)).value_or("?"); };

    s.tick();
    const auto first_two = wait_started(2);
    // Both hold: a third one running now would be past the pool's limit.
    ASSERT_EQ(first_two.size(), 2u) << "more than two scripts at once";
    const std::string held = first_two[1];
    // Lets exactly one script go, which frees one place in the pool while the other stays taken.
    release(first_two[0]);
    const auto all = wait_started(3);
    ASSERT_EQ(all.size(), 3u);
    // Which two start first is up to the pool, so the third is found by elimination and not
    // assumed to be "c".
    std::string third;
    for (const auto& name : all)
        if (name != first_two[0] && name != held) third = name;
    // Releasing the first one again is harmless: its script has already gone past the wait.
    for (const auto& name : all) release(name);
    // The third started beside the one still held, after the released one had ended.
    EXPECT_EQ(seen_by(third), held);
    // Whatever the timing, no script started while two others ran.
    for (const auto& name : all)
        EXPECT_EQ(seen_by(name).find(','), std::string::npos) << name << " started beside " << seen_by(name);
    // The records come after the scripts' own marks, so each is waited for. The summary is the
    // report returned by the script, which shows that the result went all the way through the
    // runner into the store.
    for (const auto& id : ids) {
        auto runs = wait_runs(store, id, 1);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_TRUE(runs[0].ok) << runs[0].error.value_or("");
        EXPECT_EQ(runs[0].summary.rfind("fini ", 0), 0u);
    }
}

}  // namespace
