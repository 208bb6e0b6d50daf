// The automation route group through the whole app on a private data directory: validation in
// the documented order, the secret that never leaves, runs, the webhook address, and webhooks
// signed with the openssl command line; then a caller from another address of a network
// namespace of the test's own.
#include <sched.h>

#include "api/blueprints/automation.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "control_fixture.hpp"
#include "parse_table.hpp"
#include "support/deep_json.hpp"
#include "support/env_guard.hpp"
#include "support/net_namespace.hpp"
#include "support/prerequisite.hpp"
#include "support/raw_http.hpp"
#include "workspace/automations/automation_store.hpp"
#include "workspace/projects/project_store.hpp"
#include "workspace/projects/python_here.hpp"

namespace orbelo::api::test {
namespace {

namespace au = orbelo::automations;

// "sha256=<hex>" as `openssl dgst -sha256 -hmac <key>` computes it over the body.
std::string openssl_signature(const std::string& key, const std::string& body) {
    // Gives the tests a signature computed outside the program, so a mistake in its own HMAC
    // cannot hide in the expected value. The body goes through standard input. A failed run or
    // unexpected output gives an empty string, which the caller must check for.
    ProcessOptions o;
    o.argv = {"openssl", "dgst", "-sha256", "-hmac", key};
    o.stdin_mode = StdinMode::pipe;
    auto r = run_process(o, body, std::chrono::seconds(20));
    if (!r || r->exit_code != 0) return {};
    // The output ends in "= " followed by the digest. Searching from the end ignores whatever
    // label stands before it, the 2 skips the separator, and trim drops the newline.
    auto eq = r->stdout_text.rfind("= ");
    if (eq == std::string::npos) return {};
    return "sha256=" + trim(r->stdout_text.substr(eq + 2));
}

// False both when the command cannot be started and when it exits with an error, so the test using
// it can be skipped in either case.
bool have_openssl() {
    ProcessOptions o;
    o.argv = {"openssl", "version"};
    auto r = run_process(o, {}, std::chrono::seconds(20));
    return r && r->exit_code == 0;
}

// The app, the temporary directory and send() come from the base fixture. This class adds a
// project to attach automations to, a way to post webhooks as an outside caller, and a way to wait
// for the runs they start.
class AutomationRoutesTest : public ControlRoutesTest {
protected:
    // The environment is set before the stores and the app are built, so that whatever they read
    // from it points at this test's directory and at no hosted backend. The project comes last and
    // is written straight into the store directory under the same data path.
    void SetUp() override {
        env.set("ORBELO_DATA_DIR", dir.path().string()).unset("SUPABASE_URL").set("SUPABASE_ANON_KEY", "");
        env.set("SUPABASE_URL", "");
        make_stores();
        build();
        project = workspace::LocalProjectStore(dir.path() / "projects").create_project("Météo")->id;
    }

    // For bodies that should be accepted. A refusal is reported with the reply text, but the JSON
    // is still returned, so the caller carries on.
    Json create(const Json& body) {
        auto r = send("POST", "/api/automation/automations", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return json_of(r);
    }

    // Builds its request by hand because a webhook caller is a stranger: it has no local cookie,
    // picks its own address and content type, and is known by its signature alone.
    Response webhook(const std::string& id, const std::string& body,
                     std::vector<std::pair<std::string, std::string>> headers,
                     const std::string& content_type = "application/json", const std::string& from = "127.0.0.1") {
        Request r;
        r.method = "POST";
        r.path = "/api/webhooks/" + id;
        r.remote_addr = from;
        r.headers = {{"host", "localhost:5123"}, {"content-type", content_type}};
        for (auto& h : headers) r.headers.push_back(h);
        auto data = std::make_shared<std::string>(body);
        auto pos = std::make_shared<std::size_t>(0);
        BodySource source;
        source.content_length = static_cast<long long>(data->size());
        // Copies at most what remains of the body and returns 0 at its end. The position is
        // shared, so copies of the callback go on from the same place.
        source.read = [data, pos](char* buf, std::size_t n) -> long long {
            std::size_t k = std::min(n, data->size() - *pos);
            std::copy_n(data->data() + *pos, k, buf);
            *pos += k;
            return static_cast<long long>(k);
        };
        return app->handle(r, source);
    }

    // A webhook is answered before its run is recorded, so this polls the store on disk for up to
    // 30 seconds. On a timeout it returns what is there, so callers must still check the count.
    // Reading stops at 100 runs, well above what the tests create.
    std::vector<au::AutomationRun> wait_runs(const std::string& id, std::size_t n) {
        au::LocalAutomationStore store(dir.path() / "automations");
        orbelo::test::wait_until([&] { return store.list_runs(id, 100).size() >= n; }, std::chrono::seconds(30));
        return store.list_runs(id, 100);
    }

    orbelo::test::EnvGuard env;
    std::string project;
};

TEST_F(AutomationRoutesTest, CreateAndChangeAreValidatedInOrder) {
    const Json interval = {{"type", "interval"}, {"every_minutes", 10}};
    struct Case {
        Json body;
        int status;
        const char* error;
    };
    // One character past the limit of 200.
    const std::string long_name(201, 'n');
    // The rows follow the order of the checks: name, project, inputs, trigger. The row with the
    // project "absent" has three faults at once and must answer 404, which shows the lookup comes
    // before inputs and trigger. 10081 is one more than the 10080 minutes of a week. The text with
    // a NUL is built with its length, as a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {Json::object(), 400, "Nom requis"},
        {Json{{"name", "   "}}, 400, "Nom requis"},
        {Json{{"name", 12}}, 400, "Nom requis"},
        {Json{{"name", long_name}}, 400, "Nom trop long (max 200 caracteres)"},
        {Json{{"name", std::string("a\0b", 3)}}, 400, "Nom invalide : caractère de contrôle"},
        {Json{{"name", "deux\nlignes"}}, 400, "Nom invalide : caractère de contrôle"},
        {Json{{"name", "x\x7f"}}, 400, "Nom invalide : caractère de contrôle"},
        {Json{{"name", "a"}}, 400, "Projet requis"},
        {Json{{"name", "a"}, {"project_id", "absent"}, {"inputs", 3}, {"trigger", 1}}, 404, "Projet introuvable"},
        {Json{{"name", "a"}, {"project_id", project}, {"inputs", Json::array({1})}}, 400, "inputs doit etre un objet"},
        {Json{{"name", "a"}, {"project_id", project}, {"trigger", "interval"}}, 400, "Declencheur requis"},
        {Json{{"name", "a"}, {"project_id", project}, {"trigger", {{"type", "cron"}}}}, 400,
         "Type de declencheur invalide (interval/daily)"},
        {Json{{"name", "a"}, {"project_id", project}, {"trigger", {{"type", "interval"}, {"every_minutes", 10081}}}},
         400, "every_minutes doit etre entre 1 et 10080"},
        {Json{{"name", "a"}, {"project_id", project}, {"trigger", {{"type", "daily"}, {"at", "23:60"}}}}, 400,
         "at doit etre une heure valide (00:00 - 23:59)"},
    };
    for (const auto& c : cases) {
        auto r = send("POST", "/api/automation/automations", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
        EXPECT_EQ(json_of(r)["error"], c.error) << c.body.dump();
    }
    // Bodies that are not JSON objects count as empty.
    for (const char* raw : {"", "{", "[1,2]", "\"texte\"", "null"}) {
        // Uses call() with raw text, since send() takes a Json value and could not produce the
        // broken body.
        auto r = call("POST", "/api/automation/automations", raw);
        EXPECT_EQ(r.status, 400) << raw;
        EXPECT_EQ(json_of(r)["error"], "Nom requis") << raw;
    }

    // One accepted body that exercises the normalising: the name is trimmed, the empty list
    // becomes an empty object, 7:5 becomes 07:05, the unknown trigger key is dropped, and the
    // number 1 becomes true.
    Json made = create({{"name", "  Matin  "},
                        {"project_id", project},
                        {"inputs", Json::array()},
                        {"trigger", {{"type", "daily"}, {"at", "7:5"}, {"show_capsule", true}}},
                        {"enabled", 1}});
    Json a = made["automation"];
    EXPECT_EQ(a["name"], "Matin");
    EXPECT_EQ(a["trigger"], (Json{{"type", "daily"}, {"at", "07:05"}}));
    EXPECT_EQ(a["inputs"], Json::object());
    EXPECT_EQ(a["enabled"], true);
    // A secret is generated for webhook triggers; a daily one must not receive one.
    EXPECT_FALSE(made.contains("generated_webhook_secret"));
    const std::string id = a["id"];

    // A change touches the fields it names. The trigger and the switch move, while the name,
    // absent from the body, keeps its value.
    auto p = send("PATCH", "/api/automation/automations/" + id, {{"trigger", interval}, {"enabled", false}});
    ASSERT_EQ(p.status, 200) << p.body;
    EXPECT_EQ(json_of(p)["automation"]["trigger"], interval);
    EXPECT_EQ(json_of(p)["automation"]["name"], "Matin");
    EXPECT_EQ(json_of(p)["automation"]["enabled"], false);
    EXPECT_EQ(json_of(send("PATCH", "/api/automation/automations/" + id, {{"name", ""}})).value("error", ""),
              "Nom requis");
    EXPECT_EQ(json_of(send("PATCH", "/api/automation/automations/" + id, {{"name", std::string("Ma\0tin", 6)}}))
                  .value("error", ""),
              "Nom invalide : caractère de contrôle");
    // The name is invalid as well, so the 404 shows that the automation is looked up before the
    // body is judged.
    EXPECT_EQ(send("PATCH", "/api/automation/automations/absent", {{"name", 5}}).status, 404);

    auto list = json_of(send("GET", "/api/automation/automations", nullptr))["automations"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["project_name"], "Météo");
    // Null means "has not run yet", which is distinct from the false expected after the failed run
    // below.
    EXPECT_TRUE(list[0]["last_run_ok"].is_null());

    // Run now: the script is missing, so the run fails and is recorded as failed.
    auto run = send("POST", "/api/automation/automations/" + id + "/run-now", nullptr);
    // The request itself succeeded, so the status is 200 even though the script failed. The
    // outcome is in the ok field of the body.
    ASSERT_EQ(run.status, 200) << run.body;
    EXPECT_EQ(json_of(run)["ok"], false);
    EXPECT_EQ(json_of(run)["run"]["error"], "Script introuvable pour ce projet");
    auto runs = json_of(send("GET", "/api/automation/automations/" + id + "/runs", nullptr))["runs"];
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["ok"], false);
    // The list must pick up the recorded result, replacing the earlier null.
    EXPECT_EQ(json_of(send("GET", "/api/automation/automations", nullptr))["automations"][0]["last_run_ok"], false);
    EXPECT_EQ(send("POST", "/api/automation/automations/absent/run-now", nullptr).status, 404);
    EXPECT_EQ(send("GET", "/api/automation/automations/absent/runs", nullptr).status, 404);
    // An id made of dots and an encoded slash must be treated as unknown and not lead out of the
    // store directory.
    EXPECT_EQ(send("GET", "/api/automation/automations/..%2F..", nullptr).status, 404);

    EXPECT_EQ(send("DELETE", "/api/automation/automations/" + id, nullptr).status, 200);
    // Deleting twice gives 404 the second time, so a caller can tell that nothing was removed.
    EXPECT_EQ(send("DELETE", "/api/automation/automations/" + id, nullptr).status, 404);
    EXPECT_EQ(send("GET", "/api/automation/automations/" + id, nullptr).status, 404);
}

TEST_F(AutomationRoutesTest, WebhookSecretIsAlwaysThereAndNeverAnswered) {
    // Without a secret a webhook automation gets one, shown once beside the record.
    Json made =
        create({{"name", "Hook"}, {"project_id", project}, {"trigger", {{"type", "webhook"}}}, {"enabled", true}});
    const std::string id = made["automation"]["id"];
    ASSERT_TRUE(made.contains("generated_webhook_secret"));
    const std::string generated = made["generated_webhook_secret"];
    EXPECT_EQ(generated.size(), 64u);
    // Reads the record straight from disk, because the routes hide the secret and could not show
    // how it is stored.
    auto stored = read_file(dir.path() / "automations" / id / "meta.json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->find(generated), std::string::npos);  // encrypted at rest

    Json given = create({{"name", "Donné"},
                         {"project_id", project},
                         {"trigger", {{"type", "webhook"}}},
                         {"webhook_secret", "  mon-secret  "}});
    // The caller already knows the secret it chose, so the reply does not repeat it.
    EXPECT_FALSE(given.contains("generated_webhook_secret"));
    const std::string given_id = given["automation"]["id"];
    // The reply is kept for the scan below: changing a secret must not echo the new one.
    auto patched = send("PATCH", "/api/automation/automations/" + given_id, {{"webhook_secret", "autre"}});
    // A blank secret asks for a fresh one: a webhook is never left unsigned.
    auto blank = send("PATCH", "/api/automation/automations/" + given_id, {{"webhook_secret", "   "}});
    ASSERT_TRUE(json_of(blank).contains("generated_webhook_secret"));
    // The fresh secret must really be new, not the previous value handed back.
    EXPECT_NE(json_of(blank)["generated_webhook_secret"], "autre");
    for (const Response& r : {send("GET", "/api/automation/automations", nullptr),
                              send("GET", "/api/automation/automations/" + id, nullptr), patched, blank}) {
        // The search includes the quotes around the key. The blank reply legitimately holds
        // "generated_webhook_secret", and without the opening quote that key would match too.
        EXPECT_EQ(r.body.find("\"webhook_secret\""), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("mon-secret"), std::string::npos);
        EXPECT_EQ(r.body.find("autre"), std::string::npos);
    }

    // The webhook address: the host and port the client used; refusals are {error}.
    auto url = send("GET", "/api/automation/webhook-url/" + id, nullptr);
    ASSERT_EQ(url.status, 200);
    // The host and port are those of the fixture's Host header, so the address is one this client
    // can already reach.
    EXPECT_EQ(json_of(url), (Json{{"url", "http://localhost:5123/api/webhooks/" + id}, {"hosted", false}}));
    Json interval =
        create({{"name", "I"}, {"project_id", project}, {"trigger", {{"type", "interval"}, {"every_minutes", 5}}}});
    auto not_hook = send("GET", "/api/automation/webhook-url/" + std::string(interval["automation"]["id"]), nullptr);
    EXPECT_EQ(not_hook.status, 400);
    // The whole object is compared: unlike the other replies of the group, there is no ok field
    // beside the error.
    EXPECT_EQ(json_of(not_hook), (Json{{"error", "Cette automation n'est pas de type webhook"}}));
    EXPECT_EQ(json_of(send("GET", "/api/automation/webhook-url/absent", nullptr)),
              (Json{{"error", "Automation introuvable"}}));
    Json hosted =
        create({{"name", "H"}, {"project_id", project}, {"trigger", {{"type", "webhook"}}}, {"hosted", true}});
    const std::string hosted_id = hosted["automation"]["id"];
    // A hosted automation takes its address from this variable instead of the Host header. An
    // empty value gives 503, as no address can be formed.
    env.set("WORKER_WEBHOOK_BASE_URL", "");
    EXPECT_EQ(send("GET", "/api/automation/webhook-url/" + hosted_id, nullptr).status, 503);
    // The app was not rebuilt, so the variable has to be read per request. Its trailing slash must
    // not be doubled in the result.
    env.set("WORKER_WEBHOOK_BASE_URL", "https://worker.example/");
    EXPECT_EQ(json_of(send("GET", "/api/automation/webhook-url/" + hosted_id, nullptr))["url"],
              "https://worker.example/webhooks/" + hosted_id);
}

TEST_F(AutomationRoutesTest, WebhooksSignedWithOpenssl) {
    ORBELO_REQUIRE_PREREQUISITE(have_openssl(), "openssl absent");
    ORBELO_REQUIRE_PREREQUISITE(!orbelo::test::python_here().empty(), "python3 absent");
    // Written after the app was built, so the interpreter has to be read from the settings later,
    // when a run needs it.
    dir.write("settings.yaml", "miniapp:\n  python_executable: " + orbelo::test::python_here() + "\n");
    // The script reports the payload it was given.
    workspace::LocalProjectStore projects(dir.path() / "projects");
    // The script sends its payload back as text with sorted keys. This makes the run's summary a
    // stable string that can be compared with what was posted.
    ASSERT_TRUE(projects.save_script(project, R"(import json
def run(inputs):
    return {"report": json.dumps(inputs.get("_webhook_payload"), sort_keys=True)}
)"));
    // The stored inputs already hold a "_webhook_payload". The call's own payload must replace it,
    // or the summaries below would read "écrasé".
    Json made = create({{"name", "Hook"},
                        {"project_id", project},
                        {"trigger", {{"type", "webhook"}}},
                        {"enabled", true},
                        {"webhook_secret", "clé-partagée"},
                        {"inputs", {{"_webhook_payload", "écrasé"}}}});
    const std::string id = made["automation"]["id"];
    // The signature covers these exact bytes, so the same string is signed and sent. Writing the
    // JSON out again could change spacing and break the match.
    const std::string body = R"({"evenement":"commande","montant":12})";
    const std::string good = openssl_signature("clé-partagée", body);
    // "sha256=" is 7 characters and the digest 64, which makes 71. The check also catches the
    // empty string of a failed openssl call and guards the substr calls below.
    ASSERT_EQ(good.size(), 71u);
    // Well formed but made with another key, so it is refused for its value and not its shape.
    const std::string bad = openssl_signature("autre-cle", body);

    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // The hub header is preferred and the other is a fallback when it is absent or empty, so a
    // wrong hub signature is refused even beside a right one. The non-ASCII row keeps 69
    // characters and adds a two-byte letter: its length is still 71 bytes, so length alone cannot
    // explain the refusal.
    const std::vector<Case> cases = {
        {"hub header", {{"x-hub-signature-256", good}}, 202},
        {"orbelo header only", {{"x-orbelo-signature", good}}, 202},
        {"empty hub falls back", {{"x-hub-signature-256", ""}, {"x-orbelo-signature", good}}, 202},
        {"wrong hub wins over right orbelo", {{"x-hub-signature-256", bad}, {"x-orbelo-signature", good}}, 401},
        {"no signature", {}, 401},
        {"upper case hex",
         {{"x-hub-signature-256", "sha256=" +
                                      [&] {
                                          // Skips the 7 characters of the prefix, so the digits
                                          // alone change case and the prefix stays valid.
                                          std::string s = good.substr(7);
                                          for (auto& c : s) c = static_cast<char>(std::toupper(c));
                                          return s;
                                      }()}},
         401},
        {"non-ASCII", {{"x-hub-signature-256", good.substr(0, 69) + "é"}}, 401},
        // The whole digest is compared: its last digit, and its length either way.
        {"last digit changed", {{"x-hub-signature-256", good.substr(0, 70) + (good.back() == '0' ? "1" : "0")}}, 401},
        {"one digit short", {{"x-hub-signature-256", good.substr(0, 70)}}, 401},
        {"one digit long", {{"x-hub-signature-256", good + "0"}}, 401},
    };
    // Counts the rows answered 202, three in this table, so the number of runs expected below
    // follows the table when rows are added.
    std::size_t accepted = 0;
    for (const auto& c : cases) {
        auto r = webhook(id, body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.label << " " << r.body;
        if (c.status == 202) {
            ++accepted;
            EXPECT_EQ(json_of(r), (Json{{"ok", true}, {"status", "accepted"}}));
        } else {
            // The same text for every refused row, so the reply does not tell which part of the
            // signature was wrong.
            EXPECT_EQ(json_of(r)["error"], "Signature invalide") << c.label;
        }
    }
    auto runs = wait_runs(id, accepted);
    // wait_runs returns once there are at least that many. Equality adds that the refused calls
    // had left no run behind.
    ASSERT_EQ(runs.size(), accepted);
    for (const auto& run : runs) {
        EXPECT_TRUE(run.ok) << run.error.value_or("");
        // The spaces after the commas and colons come from Python's json.dumps; the posted body
        // had none. The match shows that the payload went through the script.
        EXPECT_EQ(run.summary, R"({"evenement": "commande", "montant": 12})");
    }

    // An unknown id and a signed-but-unknown id answer as a bad signature; nothing is told.
    EXPECT_EQ(webhook("absent", body, {{"x-hub-signature-256", good}}).status, 401);
    EXPECT_EQ(webhook("..", body, {}).status, 401);

    // A JSON body nested past the bound is refused, signed or not, and queues no run (the
    // count of runs below holds only the calls accepted).
    for (const auto& deep : orbelo::test::deep_json_cases(R"({"evenement":)", "}")) {
        // Signed with the right key, so the 400 can come from the nesting alone.
        auto r = webhook(id, deep.text, {{"x-hub-signature-256", openssl_signature("clé-partagée", deep.text)}});
        EXPECT_EQ(r.status, 400) << deep.name;
        EXPECT_EQ(json_of(r)["error"], "Corps JSON invalide : imbrication trop profonde (256 niveaux au plus)")
            << deep.name;
    }

    // Form fields when the JSON body is empty; a JSON body sent as text gives an empty object.
    const std::string form = "ville=Lyon&ville=Paris&pays=France";
    EXPECT_EQ(webhook(id, form, {{"x-hub-signature-256", openssl_signature("clé-partagée", form)}},
                      "application/x-www-form-urlencoded")
                  .status,
              202);
    const std::string empty_json = "{}";
    EXPECT_EQ(webhook(id, empty_json, {{"x-hub-signature-256", openssl_signature("clé-partagée", empty_json)}}).status,
              202);
    // The signature is taken over the raw bytes, so it stays valid under another content type.
    // What changes is the payload, which reaches the script empty.
    EXPECT_EQ(webhook(id, body, {{"x-hub-signature-256", good}}, "text/plain").status, 202);
    // Earlier runs are still stored, so the total is three from the table plus the three calls
    // just made, six in all.
    runs = wait_runs(id, accepted + 3);
    ASSERT_EQ(runs.size(), accepted + 3);
    // The runs are compared as a collection because they may finish in another order than the
    // calls were made.
    std::multiset<std::string> summaries;
    for (const auto& run : runs) summaries.insert(run.summary);
    EXPECT_EQ(summaries.count(R"({"pays": "France", "ville": "Lyon"})"), 1u);
    // One comes from the call that posted an empty object, the other from the JSON sent as plain
    // text.
    EXPECT_EQ(summaries.count("{}"), 2u);

    // Once signed: the trigger type, then the switch.
    auto patch = send("PATCH", "/api/automation/automations/" + id, {{"enabled", false}});
    ASSERT_EQ(patch.status, 200);
    // The signature is still correct, so this reaches the check of the switch and gets 403 instead
    // of 401.
    auto off = webhook(id, body, {{"x-hub-signature-256", good}});
    EXPECT_EQ(off.status, 403);
    EXPECT_EQ(json_of(off)["error"], "Automation désactivée");
    // The automation is still switched off here. The 400 that follows therefore shows that the
    // trigger type is checked before the switch.
    send("PATCH", "/api/automation/automations/" + id, {{"trigger", {{"type", "interval"}, {"every_minutes", 5}}}});
    auto interval = webhook(id, body, {{"x-hub-signature-256", good}});
    EXPECT_EQ(interval.status, 400);
    EXPECT_EQ(json_of(interval)["error"], "Cette automation n'est pas de type webhook");
}

// The addresses are only the client address the router reads: these requests are dispatched in
// the process, nothing goes on a network.
TEST_F(AutomationRoutesTest, WebhookCallsAreLimitedPerAddress) {
    // The limit is 60 calls, so 70 from one address leave 10 refused. The id is unknown, which
    // means that calls refused for their signature count as well.
    int refused = 0;
    for (int i = 0; i < 70; ++i)
        if (webhook("absent", "{}", {}, "application/json", "10.9.0.7").status == 429) ++refused;
    EXPECT_EQ(refused, 10);
    // A second address has its own count, so a busy caller does not shut out the others. Its 401
    // is the usual refusal of an unknown id.
    EXPECT_EQ(webhook("absent", "{}", {}, "application/json", "10.9.0.8").status, 401);
}

TEST_F(AutomationRoutesTest, SwitchedOffTheGroupAnswersNotFound) {
    // Written after the app was built, so the switch takes effect without a restart. The
    // management API, the webhook and the page must then all answer as if they did not exist.
    dir.write("settings.yaml", "automation:\n  enabled: false\n");
    EXPECT_EQ(send("GET", "/api/automation/automations", nullptr).status, 404);
    EXPECT_EQ(webhook("x", "{}", {}).status, 404);
    EXPECT_EQ(call("GET", "/v3/automation").status, 404);
}

// A caller of another machine reaches the webhook, and only the webhook: the test's own
// network namespace holds an extra address on its loopback device.
TEST(AutomationWebhookNetwork, ReachedFromAnotherAddress) {
    // Moves this thread into a new, empty network namespace. It must come before the commands and
    // the server are started, because children and new threads inherit it. It needs privileges the
    // machine may not grant, hence the skip.
    const bool isolated = ::unshare(CLONE_NEWNET) == 0;
    ORBELO_REQUIRE_PREREQUISITE(isolated, "network namespace unavailable");
    const std::string peer = orbelo::test::NAMESPACE_PEER_ADDRESS;
    // A new namespace starts with its loopback device down, so it is brought up first. The extra
    // address is then added to it, which gives the test a non-loopback address without touching
    // the machine's network.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
          std::vector<std::string>{"ip", "addr", "add", peer + "/32", "dev", "lo"}}) {
        ProcessOptions o;
        o.argv = argv;
        auto r = run_process(o, {}, std::chrono::seconds(20));
        ORBELO_REQUIRE_PREREQUISITE(r && r->exit_code == 0, "ip: " + argv.back());
    }
    orbelo::test::TempDir data;
    orbelo::test::EnvGuard env;
    env.set("ORBELO_DATA_DIR", data.path().string()).set("SUPABASE_URL", "").set("SUPABASE_ANON_KEY", "");
    const std::string project = workspace::LocalProjectStore(data.path() / "projects").create_project("P")->id;
    // Put straight into the store, because the management API needs a local caller. The secret is
    // chosen here so that the test can sign with it.
    au::NewAutomation n;
    n.name = "Hook";
    n.project_id = project;
    n.trigger = Json{{"type", "webhook"}};
    n.enabled = true;
    n.webhook_secret = "partagé";
    const std::string id = au::LocalAutomationStore(data.path() / "automations").create_automation(n)->id;

    ServerConfig config;
    config.data_dir = data.path();
    config.web_root = fs::path(ORBELO_SOURCE_DIR) / "src" / "api";
    config.local_token = random_hex_token(32);
    // Without this the server would not accept a connection made to the extra address.
    config.listen_all_interfaces = true;
    config.backend_configured = [] { return false; };
    LocalServer server(config);
    // The server may settle on another port than the one proposed, so the requests use the
    // returned value.
    auto port = server.start(orbelo::test::free_loopback_port(), orbelo::test::FREE_PORT_TRIES);
    ASSERT_TRUE(port);
    const std::string body = R"({"a":1})";
    // Writes the request by hand, which keeps the peer address in the Host line and sends no local
    // cookie. An empty signature leaves the header out altogether. Content-Length is taken from
    // the body, and the extra line break before the body ends the headers.
    auto request = [&](const std::string& path, const std::string& signature) {
        std::string text = "POST " + path + " HTTP/1.1\r\nHost: " + peer + ":" + std::to_string(*port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n";
        if (!signature.empty()) text += "X-Hub-Signature-256: " + signature + "\r\n";
        return orbelo::test::raw_http(peer, *port, text + "\r\n" + body, peer);
    };
    // Signed with the program's own function, so this test does not need openssl.
    // WebhooksSignedWithOpenssl compares the scheme with an outside tool.
    auto signed_call = request("/api/webhooks/" + id, au::webhook_signature("partagé", body));
    ASSERT_TRUE(signed_call);
    EXPECT_EQ(signed_call->status, 202) << signed_call->body;
    auto unsigned_call = request("/api/webhooks/" + id, "");
    ASSERT_TRUE(unsigned_call);
    // The 401 shows that the call did reach the webhook route from outside and was refused there
    // for its missing signature.
    EXPECT_EQ(unsigned_call->status, 401);
    // The management API stays loopback-only.
    auto api = request("/api/automation/automations", "");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->status, 403);
    server.stop();
}

// The bodies of the JSON routes: each field absent, null, of another kind, empty, too long or
// out of range; bodies that are no object (or no JSON at all: the route reads them as null);
// several faults at once give the first in field order, the project's lookup in its place.
TEST(AutomationBodies, NewAutomation) {
    // Records each lookup, so the end of the test can prove that none took place.
    std::vector<std::string> looked_up;
    auto exists = [&](const std::string& id) {
        looked_up.push_back(id);
        return id == "p1";
    };
    // Turns an accepted result into JSON, so accepted and refused rows can share one expected
    // column. A missing secret is written as null to tell it from an empty one.
    auto render = [](const au::NewAutomation& a) {
        return Json{{"name", a.name},
                    {"project_id", a.project_id},
                    {"inputs", a.inputs},
                    {"trigger", a.trigger},
                    {"enabled", a.enabled},
                    {"hosted", a.hosted},
                    {"webhook_secret", a.webhook_secret ? Json(*a.webhook_secret) : Json(nullptr)}};
    };
    const Json hook = {{"type", "webhook"}};
    // A valid body with `key` set to `value` (or taken away when it is "drop").
    auto with = [&](const char* key, const Json& value) {
        // Starts from a body that is valid as it stands, so a row's result comes from the one
        // field it changes.
        Json body = {{"name", "Matin"}, {"project_id", "p1"}, {"trigger", hook}};
        if (value == "drop")
            body.erase(key);
        else
            body[key] = value;
        return body;
    };
    // The expected result for the valid body: empty inputs, both switches off, no secret. A key
    // replaces one of these values, and a null key means the defaults are expected unchanged.
    auto made = [&](const char* key, const Json& value) {
        Json out = {{"name", "Matin"},  {"project_id", "p1"}, {"inputs", Json::object()}, {"trigger", hook},
                    {"enabled", false}, {"hosted", false},    {"webhook_secret", nullptr}};
        if (key) out[key] = value;
        return out;
    };
    std::string longest;
    // 200 letters of two bytes each make 400 bytes. The row that accepts them shows that the limit
    // counts characters, and one more letter in the next row goes over it.
    for (int i = 0; i < 200; ++i) longest += "é";
    // An unknown project has its own kind of error, which is what lets the route answer 404 where
    // the other refusals give 400.
    const Json not_found = {{"error", "Projet introuvable"}, {"kind", "not_found"}};
    struct Case {
        const char* label;
        Json body;
        Json want;
    };
    // Switches are read by truth: "oui" and 1.5 count as true, 0 and an empty list as false.
    // Inputs follow a similar rule, where null, 0 and an empty list become an empty object, but a
    // non-empty list or text is refused. A blank or numeric secret counts as not given.
    const Case cases[] = {
        {"valid", with("name", "  Matin  "), made(nullptr, nullptr)},
        {"no name", with("name", "drop"), refusal("Nom requis")},
        {"null name", with("name", nullptr), refusal("Nom requis")},
        {"number name", with("name", 12), refusal("Nom requis")},
        {"blank name", with("name", " \t "), refusal("Nom requis")},
        {"longest name", with("name", longest), made("name", longest)},
        {"name too long", with("name", longest + "e"), refusal("Nom trop long (max 200 caracteres)")},
        {"name with a DEL", with("name", "x\x7f"), refusal("Nom invalide : caractère de contrôle")},
        {"no project", with("project_id", "drop"), refusal("Projet requis")},
        {"null project", with("project_id", nullptr), refusal("Projet requis")},
        {"number project", with("project_id", 1), refusal("Projet requis")},
        {"blank project", with("project_id", "  "), refusal("Projet requis")},
        {"project trimmed", with("project_id", " p1 "), made(nullptr, nullptr)},
        {"unknown project", with("project_id", "p2"), not_found},
        {"object inputs", with("inputs", {{"ville", "Lyon"}}), made("inputs", {{"ville", "Lyon"}})},
        {"null inputs", with("inputs", nullptr), made(nullptr, nullptr)},
        {"empty list inputs", with("inputs", Json::array()), made(nullptr, nullptr)},
        {"zero inputs", with("inputs", 0), made(nullptr, nullptr)},
        {"list inputs", with("inputs", Json::array({1})), refusal("inputs doit etre un objet")},
        {"text inputs", with("inputs", "ville"), refusal("inputs doit etre un objet")},
        {"no trigger", with("trigger", "drop"), refusal("Declencheur requis")},
        {"text trigger", with("trigger", "interval"), refusal("Declencheur requis")},
        {"unknown trigger", with("trigger", {{"type", "cron"}}),
         refusal("Type de declencheur invalide (interval/daily)")},
        {"interval too long", with("trigger", {{"type", "interval"}, {"every_minutes", 10081}}),
         refusal("every_minutes doit etre entre 1 et 10080")},
        {"interval of text", with("trigger", {{"type", "interval"}, {"every_minutes", "dix"}}),
         refusal("every_minutes doit etre un entier")},
        {"daily past midnight", with("trigger", {{"type", "daily"}, {"at", "24:00"}}),
         refusal("at doit etre une heure valide (00:00 - 23:59)")},
        {"daily normalised", with("trigger", {{"type", "daily"}, {"at", "7:5"}, {"show_capsule", true}}),
         made("trigger", {{"type", "daily"}, {"at", "07:05"}})},
        {"enabled by truth", with("enabled", "oui"), made("enabled", true)},
        {"enabled zero", with("enabled", 0), made(nullptr, nullptr)},
        {"hosted by truth", with("hosted", 1.5), made("hosted", true)},
        {"hosted empty list", with("hosted", Json::array()), made(nullptr, nullptr)},
        {"secret trimmed", with("webhook_secret", "  clé  "), made("webhook_secret", "clé")},
        {"blank secret", with("webhook_secret", "   "), made(nullptr, nullptr)},
        {"number secret", with("webhook_secret", 42), made(nullptr, nullptr)},
        {"name before project", {{"name", ""}, {"project_id", "p2"}}, refusal("Nom requis")},
        {"missing project before inputs and trigger",
         {{"name", "a"}, {"project_id", "absent"}, {"inputs", 3}, {"trigger", 1}},
         not_found},
        {"inputs before trigger",
         {{"name", "a"}, {"project_id", "p1"}, {"inputs", 3}, {"trigger", 1}},
         refusal("inputs doit etre un objet")},
        {"list body", Json::array({with("name", "Matin")}), refusal("Nom requis")},
        {"text body", "Matin", refusal("Nom requis")},
        {"null body", nullptr, refusal("Nom requis")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_outcome(parse_new_automation(c.body, exists), render), c.want) << c.label;
    // The project is looked up only once a name and an id are there.
    looked_up.clear();
    (void)parse_new_automation({{"name", ""}, {"project_id", "p1"}}, exists);
    (void)parse_new_automation({{"name", "a"}, {"project_id", " "}}, exists);
    // The first body stops at its empty name, the second at its blank id. Neither may cost a
    // search through the projects.
    EXPECT_TRUE(looked_up.empty());
}

TEST(AutomationBodies, AutomationUpdate) {
    // Writes out the fields that were set and no others, so a row can tell "not given" from "given
    // as false or empty".
    auto render = [](const au::AutomationUpdate& u) {
        Json out = Json::object();
        if (u.name) out["name"] = *u.name;
        if (u.inputs) out["inputs"] = *u.inputs;
        if (u.trigger) out["trigger"] = *u.trigger;
        if (u.enabled) out["enabled"] = *u.enabled;
        if (u.hosted) out["hosted"] = *u.hosted;
        if (u.webhook_secret) out["webhook_secret"] = *u.webhook_secret;
        return out;
    };
    struct Case {
        const char* label;
        Json body;
        Json want;
    };
    // A key that is present counts as a change even when it is null: null inputs become an empty
    // object and a null switch becomes false. A blank secret stays an empty text, where a new
    // automation would drop it, because the route answers it with a fresh secret. A body that is
    // not an object changes nothing and is no error.
    const Case cases[] = {
        {"nothing", Json::object(), Json::object()},
        {"every field",
         {{"webhook_secret", " s "},
          {"hosted", 0},
          {"enabled", true},
          {"trigger", {{"type", "interval"}, {"every_minutes", 10}}},
          {"inputs", {{"a", 1}}},
          {"name", " Soir "}},
         {{"name", "Soir"},
          {"inputs", {{"a", 1}}},
          {"trigger", {{"type", "interval"}, {"every_minutes", 10}}},
          {"enabled", true},
          {"hosted", false},
          {"webhook_secret", "s"}}},
        {"null name", {{"name", nullptr}}, refusal("Nom requis")},
        {"number name", {{"name", 5}}, refusal("Nom requis")},
        {"empty name", {{"name", ""}}, refusal("Nom requis")},
        {"name too long", {{"name", std::string(201, 'n')}}, refusal("Nom trop long (max 200 caracteres)")},
        {"name with a NUL", {{"name", std::string("Ma\0tin", 6)}}, refusal("Nom invalide : caractère de contrôle")},
        {"null inputs", {{"inputs", nullptr}}, {{"inputs", Json::object()}}},
        {"list inputs", {{"inputs", Json::array({1})}}, refusal("inputs doit etre un objet")},
        {"null trigger", {{"trigger", nullptr}}, refusal("Declencheur requis")},
        {"interval of zero",
         {{"trigger", {{"type", "interval"}, {"every_minutes", 0}}}},
         refusal("every_minutes doit etre entre 1 et 10080")},
        {"null enabled", {{"enabled", nullptr}}, {{"enabled", false}}},
        {"blank secret kept blank", {{"webhook_secret", "  "}}, {{"webhook_secret", ""}}},
        {"null secret", {{"webhook_secret", nullptr}}, {{"webhook_secret", ""}}},
        {"name before trigger", {{"trigger", 1}, {"name", ""}}, refusal("Nom requis")},
        {"inputs before trigger", {{"trigger", 1}, {"inputs", "x"}}, refusal("inputs doit etre un objet")},
        {"list body", Json::array({{{"name", ""}}}), Json::object()},
        {"null body", nullptr, Json::object()},
    };
    // No lookup is passed here, because a change cannot move an automation to another project.
    for (const auto& c : cases) EXPECT_EQ(parse_outcome(parse_automation_update(c.body), render), c.want) << c.label;
}

}  // namespace
}  // namespace orbelo::api::test
