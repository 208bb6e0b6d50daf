// The capsule endpoints, the state reset, the audio upload (real speech from espeak-ng, a
// WebM and an Ogg made from it by ffmpeg) and the web-search diagnostic, through the whole app
// over private stores, with the fake Mistral API.
#include <cstdlib>
#include <fstream>

#include "api/blueprints/capsule_routes.hpp"
#include "api/multipart.hpp"
#include "base/process.hpp"
#include "control_fixture.hpp"
#include "core/backend/account_services.hpp"
#include "core/llm/mistral_api.hpp"
#include "core/voice/audio_duration.hpp"
#include "fakes/fake_mistral.hpp"
#include "parse_table.hpp"
#include "support/env_guard.hpp"

namespace orbelo::api::test {
namespace {

using orbelo::test::FakeMistral;

// Adds three things to the control fixture: app hooks that log their calls or give a scripted
// answer, a maker for agents with chosen fields, and an upload path that counts the bytes the
// server pulls. A test calls make_stores(), then build_with_capsule_control(), and only then
// creates agents or sends requests.
class CapsuleRoutesTest : public ControlRoutesTest {
protected:
    // build() runs first because the hooks are laid over a copy of the control it leaves in
    // api_services(), so hooks not replaced here stay as they were. The app is then dropped and
    // created again with the test's own data directory, web root and token.
    void build_with_capsule_control() {
        build();
        AppControl c = api_services().control;
        // The call is logged before the answer is chosen, so a trigger that reports failure still
        // shows up in recorded().
        c.trigger_agent = [this](const Agent& a) {
            record("trigger " + a.id);
            return a.id != unbound;
        };
        // finish_answer is read through this on each call, so a test can change the outcome after
        // the app has been built.
        c.finish_recording = [this]() -> std::pair<bool, std::string> { return finish_answer; };
        c.escape = [this] { record("escape"); };
        c.stop_microphone = [this] { record("stop_microphone"); };
        set_app_control(c);
        app = nullptr;
        ServerConfig config;
        config.data_dir = dir.path();
        config.web_root = fs::path(ORBELO_SOURCE_DIR) / "src" / "api";
        config.local_token = token;
        config.backend_configured = [] { return false; };
        app = create_app(config);
    }
    // Creates an agent and returns it as the store finally holds it. The fields come in by value,
    // so erasing keys here leaves the caller's object alone. If creation fails, the test is marked
    // failed and an empty Agent comes back.
    Agent make(const std::string& name, Json fields) {
        // The store creates every agent enabled and not favourite: those are edits.
        Json edits = Json::object();
        for (const char* k : {"favorite", "enabled"})
            if (fields.contains(k)) {
                // The key moves from the creation fields to the edits; {"hotkey": "k", "favorite":
                // true} becomes a creation with the hotkey and an update with the favourite flag.
                edits[k] = fields[k];
                fields.erase(k);
            }
        auto a = agents->create_agent(name, fields);
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error().detail);
        if (!a) return Agent{};
        if (!edits.empty()) {
            EXPECT_TRUE(agents->update_agent(a->id, edits));
        }
        // Read again from the store, since the object returned by create_agent predates the
        // update.
        return *agents->get_agent(a->id);
    }
    // Sends a body to the transcription route through a streaming source instead of a ready
    // string. A declared value of -2 means "use the real size"; any other value is announced as it
    // is, so the announced length can differ from the bytes available.
    Response upload(const std::string& body, const std::string& content_type, long long declared = -2) {
        Request r;
        r.method = "POST";
        r.path = "/api/transcribe-blob";
        // The route allows 10 uploads a minute: each case starts with a fresh count.
        app->router().set_limiter(std::make_shared<RateLimiter>());
        r.remote_addr = "127.0.0.1";
        r.headers = {{"host", "localhost:5123"}, {"content-type", content_type}, {"x-orbelo-token", token}};
        // The body, the position and the counter are shared pointers because the read callback
        // copies them and must not depend on this function's locals.
        auto data = std::make_shared<std::string>(body);
        auto pos = std::make_shared<std::size_t>(0);
        auto reads = std::make_shared<std::size_t>(0);
        // Keeps the counter reachable after the response. Each upload installs a new one, so
        // reads_ speaks only of the latest call.
        reads_ = reads;
        BodySource source;
        source.content_length = declared == -2 ? static_cast<long long>(data->size()) : declared;
        // Hands out at most n bytes a call and returns 0 once the body is used up: a 10-byte body
        // read with n = 4 gives 4, 4, 2, then 0.
        source.read = [data, pos, reads](char* buf, std::size_t n) -> long long {
            std::size_t k = std::min(n, data->size() - *pos);
            std::copy_n(data->data() + *pos, k, buf);
            *pos += k;
            *reads += k;
            return static_cast<long long>(k);
        };
        return app->handle(r, source);
    }
    // Builds a multipart body with a single file part. The delimiter written here must stay equal
    // to the boundary in FORM_TYPE, or the server finds no part. An empty file name still yields a
    // filename parameter, with nothing between the quotes.
    static std::string form(const std::string& field, const std::string& file_name, const std::string& type,
                            const std::string& data) {
        std::string b =
            "--XyZb0und\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + file_name + "\"\r\n";
        // An empty type leaves the header out altogether, which is how a part without a content
        // type is tested.
        if (!type.empty()) b += "Content-Type: " + type + "\r\n";
        // The previous header already ended its line, so this extra line break makes the blank
        // line that separates headers from data.
        return b + "\r\n" + data + "\r\n--XyZb0und--\r\n";
    }
    static constexpr const char* FORM_TYPE = "multipart/form-data; boundary=XyZb0und";

    // The one agent id for which the trigger hook answers false, as if its hotkey had not been
    // registered.
    std::string unbound = "nobody";
    // First the success flag, then the agent id on success or the error text on refusal. It starts
    // as a refusal.
    std::pair<bool, std::string> finish_answer{false, "Aucun enregistrement en cours"};
    // Null until the first upload() of the test.
    std::shared_ptr<std::size_t> reads_;
};

// The expected list opens with the transcription agent and the global router, then takes
// favourites sorted without regard to case. Six others qualify: Alpha, beta, Delta, Gamma, Omega
// and zeta. The first four stay, so Omega and zeta drop out.
TEST_F(CapsuleRoutesTest, ActionsHoldTranscriptionRouterAndFourFavouritesByName) {
    make_stores();
    build_with_capsule_control();
    // Agents already in the store would compete for the same places, so the list is emptied before
    // the test adds its own.
    for (const auto& a : agents->list_agents()) ASSERT_TRUE(agents->delete_agent(a.id));
    // Not marked as a favourite, yet expected in the answer: the transcription entry has its own
    // place.
    make("Dictée", {{"agent_id", "dictee"}, {"hotkey", "ctrl+alt+1"}, {"llm_tier", "none"}});
    // Also a favourite, but it must appear once, as "global", and must not use up one of the four
    // favourite places.
    make("Routeur", {{"agent_id", "routeur"},
                     {"hotkey", "ctrl+alt+2"},
                     {"is_orchestrator", true},
                     {"orchestrator_mode", "global"},
                     {"favorite", true}});
    make("zeta", {{"hotkey", "ctrl+alt+3"}, {"favorite", true}});
    make("Alpha", {{"hotkey", "ctrl+alt+4"}, {"favorite", true}});
    // An orchestrator without the global mode is listed among the favourites with the kind
    // "group". Its lower-case name shows that sorting ignores case: by byte value it would come
    // after Delta and Gamma.
    make("beta", {{"hotkey", "ctrl+alt+5"}, {"favorite", true}, {"is_orchestrator", true}});
    // A favourite without a hotkey is left out, because an action is only useful if there is a key
    // to trigger.
    make("Sans touche", {{"hotkey", ""}, {"favorite", true}});
    make("Gamma", {{"hotkey", "ctrl+alt+6"}, {"favorite", true}});
    make("Delta", {{"hotkey", "ctrl+alt+7"}, {"favorite", true}});
    // Has a hotkey and is a favourite, so being disabled is the only reason for its absence.
    make("Epsilon", {{"hotkey", "ctrl+alt+8"}, {"favorite", true}, {"enabled", false}});
    make("Omega", {{"hotkey", "ctrl+alt+9"}, {"favorite", true}});

    Json answer = json_of(call("GET", "/api/ui/capsule-actions"));
    ASSERT_EQ(answer["ok"], true);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& a : answer["actions"]) got.emplace_back(a["name"], a["kind"]);
    std::vector<std::pair<std::string, std::string>> want = {{"Dictée", "transcription"}, {"Routeur", "global"},
                                                             {"Alpha", "favorite"},       {"beta", "group"},
                                                             {"Delta", "favorite"},       {"Gamma", "favorite"}};
    EXPECT_EQ(got, want);
    for (const auto& a : answer["actions"]) EXPECT_FALSE(a["hotkey"].get<std::string>().empty());
}

// Walks through each refusal of the run route and then the accepted calls, on one shared session.
// At the end the log of triggers shows which requests got as far as the hook.
TEST_F(CapsuleRoutesTest, AgentRunChecksInOrderThenTriggersTheKey) {
    make_stores();
    build_with_capsule_control();
    for (const auto& a : agents->list_agents()) ASSERT_TRUE(agents->delete_agent(a.id));
    make("Brut", {{"agent_id", "brut"}, {"hotkey", "ctrl+alt+1"}, {"llm_tier", "none"}});
    make("Corrige", {{"agent_id", "corrige"}, {"hotkey", "ctrl+alt+2"}, {"llm_tier", "fast"}});
    make("Archive", {{"agent_id", "archive"}, {"hotkey", "ctrl+alt+3"}});
    // Archived after creation, so the agent exists in the store but must be answered like an
    // unknown one, with 404.
    ASSERT_TRUE(agents->archive_agent("archive"));
    make("Sans", {{"agent_id", "nobody"}, {"hotkey", "ctrl+alt+4"}});

    // error_or_id holds the expected agent_id when status is 200 and the expected error text
    // otherwise.
    struct Case {
        Json body;
        std::function<void()> setup;
        int status;
        std::string error_or_id;
    };
    // Clears what the previous case left behind. Pause is undone separately from the recording and
    // processing state; without this, the paused case would make the later ones fail with the
    // wrong error.
    auto idle = [this] {
        session->soft_reset();
        session->set_paused(false);
    };
    // The id "__transcription__" is an alias: by default it resolves to "brut", whose tier is
    // "none", and with mic_mode "corrected" to "corrige", whose tier is "fast". The answer carries
    // the resolved id, not the alias.
    std::vector<Case> cases = {
        {{{"agent_id", "   "}}, idle, 400, "agent_id requis"},
        {Json("pas un objet"), idle, 400, "agent_id requis"},
        {{{"agent_id", "inconnu"}}, idle, 404, "Agent introuvable"},
        {{{"agent_id", "archive"}}, idle, 404, "Agent introuvable"},
        {{{"agent_id", "brut"}}, [this] { session->set_paused(true); }, 409, "Orbelo est en pause"},
        {{{"agent_id", "brut"}},
         [this, idle] {
             idle();
             session->acquire_processing();
         },
         409,
         "Traitement en cours"},
        {{{"agent_id", "brut"}},
         [this, idle] {
             idle();
             // The session names a recording's owner as "agent_" plus the id, so a run of "brut"
             // meets a recording that belongs to "corrige" and is refused.
             session->acquire_recording("agent_corrige");
         },
         409,
         "Un autre enregistrement est en cours"},
        // The agent's own recording: its key is pressed again (the second press ends it).
        {{{"agent_id", " brut "}},
         [this, idle] {
             idle();
             // The owner matches the id once the spaces around " brut " are trimmed, so the
             // request goes through instead of giving 409.
             session->acquire_recording("agent_brut");
         },
         200,
         "brut"},
        {{{"agent_id", "nobody"}}, idle, 409, "Raccourci non enregistré pour cet agent"},
        {{{"agent_id", "__transcription__"}}, idle, 200, "brut"},
        {{{"agent_id", "__transcription__"}, {"mic_mode", "corrected"}}, idle, 200, "corrige"},
    };
    for (const auto& c : cases) {
        c.setup();
        auto r = send("POST", "/api/ui/agent-run", c.body);
        Json j = json_of(r);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        if (c.status == 200) {
            EXPECT_EQ(j["agent_id"], c.error_or_id) << c.body.dump();
            EXPECT_EQ(j["ok"], true);
        } else {
            EXPECT_EQ(j["error"], c.error_or_id) << c.body.dump();
        }
    }
    // The log may hold entries from other hooks, so only the trigger lines are kept for the
    // comparison.
    auto calls = recorded();
    std::vector<std::string> triggers;
    for (auto& c : calls)
        if (c.rfind("trigger ", 0) == 0) triggers.push_back(c);
    // Eleven requests leave four triggers: the agent's own recording, the unregistered "nobody",
    // and the two aliases. The other seven are refused before the hook; "nobody" reaches it and
    // gets 409 from its false answer.
    EXPECT_EQ(triggers,
              (std::vector<std::string>{"trigger brut", "trigger nobody", "trigger brut", "trigger corrige"}));
}

TEST_F(CapsuleRoutesTest, FinishStopResetPositionAndLock) {
    make_stores();
    build_with_capsule_control();
    auto refused = call("POST", "/api/ui/finish-recording");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(json_of(refused)["error"], "Aucun enregistrement en cours");
    // With a true flag the second member of the pair is returned as agent_id instead of as error.
    finish_answer = {true, "brut"};
    EXPECT_EQ(json_of(call("POST", "/api/ui/finish-recording"))["agent_id"], "brut");

    EXPECT_EQ(json_of(call("POST", "/api/ui/stop"))["ok"], true);
    // Gives the reset something to clear: previous_state must describe the session before the
    // reset, while is_recording() afterwards shows the new state.
    session->acquire_recording("agent_brut");
    Json reset = json_of(call("POST", "/api/reset-state"));
    EXPECT_EQ(reset["previous_state"], (Json{{"recording", true}, {"processing", false}}));
    EXPECT_FALSE(session->is_recording());
    // Both the stop and the reset have run by now, so each hook's name is searched for in the log
    // rather than comparing the whole list.
    auto calls = recorded();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "escape"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "stop_microphone"), calls.end());

    // x and y are Json so that the refused cases can leave them null; they are only read when
    // status is 200.
    struct Pos {
        Json body;
        int status;
        Json x, y;
        std::string error;
    };
    // Fractions are cut toward zero, so 12.7 becomes 12, and numeric strings are trimmed first, so
    // " 40 " becomes 40. Negative coordinates are valid.
    for (const auto& p : std::vector<Pos>{
             {{{"x", 12.7}, {"y", " 40 "}}, 200, 12, 40, ""},
             {{{"x", -3}, {"y", "-8"}}, 200, -3, -8, ""},
             {{{"x", "1a"}, {"y", 4}}, 400, {}, {}, "x/y must be integers"},
             {{{"x", 1.5e300}, {"y", 4}}, 400, {}, {}, "x/y must be integers"},
             {{{"x", Json::array()}, {"y", 4}}, 400, {}, {}, "x/y must be integers"},
             {{{"x", 3}}, 400, {}, {}, "x and y required"},
             {Json("texte"), 400, {}, {}, "x and y required"},
         }) {
        auto r = send("POST", "/api/ui/capsule-position", p.body);
        Json j = json_of(r);
        EXPECT_EQ(r.status, p.status) << p.body.dump();
        if (p.status == 200) {
            EXPECT_EQ(j["x"], p.x);
            EXPECT_EQ(j["y"], p.y);
            // The answer alone would not prove that the position was saved, so the settings are
            // checked as well.
            EXPECT_EQ(settings->ui().capsule_x, p.x.get<int>());
            EXPECT_EQ(settings->ui().capsule_y, p.y.get<int>());
        } else {
            EXPECT_EQ(j["error"], p.error) << p.body.dump();
        }
    }
    // Sent as raw text through call(), since send() takes a Json value and could not carry a
    // malformed body.
    EXPECT_EQ(call("POST", "/api/ui/capsule-position", "{not json").status, 400);

    // The value is judged by whether it is empty or zero, not by its meaning: the non-empty string
    // "false" locks the capsule, while "", 0, [] and null unlock it.
    for (const auto& [value, stored] : std::vector<std::pair<Json, bool>>{{Json("false"), true},
                                                                          {Json(""), false},
                                                                          {Json(0), false},
                                                                          {Json::array(), false},
                                                                          {Json(nullptr), false},
                                                                          {Json(true), true},
                                                                          {Json::object({{"a", 1}}), true}}) {
        Json j = json_of(send("POST", "/api/ui/capsule-locked", {{"locked", value}}));
        EXPECT_EQ(j["locked"], stored) << value.dump();
        EXPECT_EQ(settings->ui().capsule_locked, stored) << value.dump();
    }
    // A missing key is an error, unlike a key present with null, which counts as false above.
    EXPECT_EQ(json_of(send("POST", "/api/ui/capsule-locked", Json::object()))["error"], "locked required");
}

// Covers three outcomes of the same route: no window hook gives 503, headless mode gives 200 with
// shown false, and an installed hook is called. The environment changes after the app is built, so
// the route has to look at it on each request.
TEST_F(CapsuleRoutesTest, RaiseUsesTheWindowHookElseAsksForTheBrowser) {
    orbelo::test::EnvGuard env;
    env.unset("ORBELO_HEADLESS");
    make_stores();
    build_with_capsule_control();
    auto without = call("POST", "/api/ui/raise");
    EXPECT_EQ(without.status, 503) << "the capsule then opens the browser";
    env.set("ORBELO_HEADLESS", "1");
    auto headless = call("POST", "/api/ui/raise");
    EXPECT_EQ(headless.status, 200);
    EXPECT_EQ(json_of(headless)["shown"], false) << "a second start tells the user there is no window";
    int shown = 0;
    // The hook captures the local counter by reference, so it must be removed before this test
    // returns.
    set_show_window([&] { ++shown; });
    // A later control (start-up order) keeps the window's hook.
    set_app_control(api_services().control);
    // ORBELO_HEADLESS is still set here, so this also shows that an installed hook takes
    // precedence over the headless answer.
    EXPECT_EQ(json_of(call("POST", "/api/ui/raise"))["ok"], true);
    EXPECT_EQ(shown, 1);
    // Without this the global hook would outlive the counter it refers to.
    set_show_window(nullptr);
}

// ---- the capsule's bodies -------------------------------------------------------------------

TEST(CapsuleParseTest, AgentRunPositionAndLock) {
    // Turns the parsed struct into Json so that the table can compare it with the expected object.
    const std::function<Json(const CapsuleAgentRun&)> show_run = [](const CapsuleAgentRun& r) {
        return Json{{"agent_id", r.agent_id}, {"mic_mode", r.mic_mode}};
    };
    // The id must be a string that is not blank after trimming; a number such as 5 is refused, not
    // converted. A bad mic_mode is no error, since it falls back to "raw", and the match is
    // case-sensitive.
    check_parse_table<CapsuleAgentRun>(
        parse_capsule_agent_run, show_run,
        {
            accepted(R"({"agent_id": " brut "})", {{"agent_id", "brut"}, {"mic_mode", "raw"}}),
            accepted(R"({"agent_id": "__transcription__", "mic_mode": "corrected"})",
                     {{"agent_id", "__transcription__"}, {"mic_mode", "corrected"}}),
            // Any other mode is the raw one.
            accepted(R"({"agent_id": "a", "mic_mode": "CORRECTED"})", {{"agent_id", "a"}, {"mic_mode", "raw"}}),
            accepted(R"({"agent_id": "a", "mic_mode": 5})", {{"agent_id", "a"}, {"mic_mode", "raw"}}),
            accepted(R"({"agent_id": "a", "mic_mode": null})", {{"agent_id", "a"}, {"mic_mode", "raw"}}),
            refused("null", "agent_id requis"),
            refused("[]", "agent_id requis"),
            refused(R"("brut")", "agent_id requis"),
            refused("{}", "agent_id requis"),
            refused(R"({"agent_id": null})", "agent_id requis"),
            refused(R"({"agent_id": "   "})", "agent_id requis"),
            refused(R"({"agent_id": 5})", "agent_id requis"),
            refused(R"({"agent_id": ["brut"]})", "agent_id requis"),
        });

    const std::function<Json(const CapsulePosition&)> show_position = [](const CapsulePosition& p) {
        return Json{{"x", p.x}, {"y", p.y}};
    };
    // Two messages for two stages. This one covers a body that is not an object and a coordinate
    // that is missing or null; the other covers values that are present but unusable. {"x": "1a"}
    // gets this one, so both keys are checked before either value is converted.
    const char* const required = "x and y required";
    const char* const integers = "x/y must be integers";
    // The accepted range is -1000000000 to 1000000000 inclusive. 1000000000.5 is refused although
    // cutting it would give the limit, so the bound applies before the fraction is dropped.
    // Booleans count as 1 and 0, and -12.9 becomes -12.
    check_parse_table<CapsulePosition>(
        parse_capsule_position, show_position,
        {
            accepted(R"({"x": 12.7, "y": " 40 "})", {{"x", 12}, {"y", 40}}),
            accepted(R"({"x": -12.9, "y": "+7"})", {{"x", -12}, {"y", 7}}),
            accepted(R"({"x": true, "y": false})", {{"x", 1}, {"y", 0}}),
            accepted(R"({"x": 1000000000, "y": -1000000000})", {{"x", 1000000000}, {"y", -1000000000}}),
            accepted(R"({"x": "-999999999", "y": 0})", {{"x", -999999999}, {"y", 0}}),
            refused("null", required),
            refused("[]", required),
            refused("{}", required),
            refused(R"({"x": 3})", required),
            refused(R"({"x": 3, "y": null})", required),
            refused(R"({"x": "1a"})", required),
            refused(R"({"x": "1a", "y": 4})", integers),
            refused(R"({"x": "", "y": 4})", integers),
            refused(R"({"x": "1 2", "y": 4})", integers),
            refused(R"({"x": [], "y": 4})", integers),
            refused(R"({"x": {}, "y": 4})", integers),
            refused(R"({"x": 4, "y": "1234567890"})", integers),
            refused(R"({"x": 1.5e300, "y": 4})", integers),
            refused(R"({"x": 1000000000.5, "y": 4})", integers),
            // Whole numbers past the bound, either side, and one past a signed 64-bit number.
            refused(R"({"x": 1000000001, "y": 0})", integers),
            refused(R"({"x": -1000000001, "y": 0})", integers),
            refused(R"({"x": 0, "y": 5000000000})", integers),
            refused(R"({"x": 18446744073709551615, "y": 0})", integers),
        });

    const std::function<Json(const CapsuleLock&)> show_lock = [](const CapsuleLock& l) {
        return Json{{"locked", l.locked}};
    };
    // Same rule of emptiness as in the route test, with 0.0 as false and 2 as true. The body
    // itself must be an object: [true] is refused even though it is not empty.
    check_parse_table<CapsuleLock>(parse_capsule_lock, show_lock,
                                   {
                                       accepted(R"({"locked": true})", {{"locked", true}}),
                                       accepted(R"({"locked": "false"})", {{"locked", true}}),
                                       accepted(R"({"locked": {"a": 1}})", {{"locked", true}}),
                                       accepted(R"({"locked": 2})", {{"locked", true}}),
                                       accepted(R"({"locked": ""})", {{"locked", false}}),
                                       accepted(R"({"locked": 0.0})", {{"locked", false}}),
                                       accepted(R"({"locked": []})", {{"locked", false}}),
                                       accepted(R"({"locked": null})", {{"locked", false}}),
                                       refused("null", "locked required"),
                                       refused("[true]", "locked required"),
                                       refused("{}", "locked required"),
                                   });
}

// A coordinate too large for the capsule's screen is refused, not stored wrapped or clamped.
TEST_F(CapsuleRoutesTest, PositionOutOfRangeChangesNothing) {
    make_stores();
    build_with_capsule_control();
    // A valid position is stored first, so that "unchanged" has known values to be compared with
    // at the end.
    ASSERT_EQ(send("POST", "/api/ui/capsule-position", {{"x", 10}, {"y", 20}}).status, 200);
    // The first number is 2^64 - 1, which would wrap to -1 in a signed 64-bit integer and then
    // look like a valid coordinate. The second fits 64 bits but not a 32-bit int. In each body the
    // other coordinate is valid, and it must not be stored either.
    for (const char* body : {R"({"x": 18446744073709551615, "y": 0})", R"({"x": 0, "y": -5000000000})"}) {
        auto r = call("POST", "/api/ui/capsule-position", body);
        EXPECT_EQ(r.status, 400) << body << " -> " << r.body;
        EXPECT_EQ(json_of(r)["error"], "x/y must be integers") << body;
    }
    EXPECT_EQ(settings->ui().capsule_x, 10);
    EXPECT_EQ(settings->ui().capsule_y, 20);
}

// ---- audio upload -----------------------------------------------------------------------------

class RecordingAccount final : public AccountService {
public:
    // There is always a signed-in user, so a usage report has somebody to be attached to.
    std::optional<User> current_user() override { return User{"u-1", "ana@example.com"}; }
    bool restore_session() override { return true; }
    void report_usage(const User&, const UsageEvent& e) override {
        // report_usage and taken() share this lock, so a report may arrive on another thread than
        // the one that reads the events.
        std::lock_guard lock(m);
        events.push_back(e);
    }
    // Returns a copy made under the lock; the caller can go through it while further events
    // arrive.
    std::vector<UsageEvent> taken() {
        std::lock_guard lock(m);
        return events;
    }
    std::mutex m;
    std::vector<UsageEvent> events;
};

// Reads the bytes unchanged: binary mode avoids newline translation and the stream-buffer
// iterators do not skip whitespace. A file that cannot be opened gives an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A field that was not sent gives an empty part, so the test fails on the compared value instead
// of dereferencing the end iterator.
orbelo::test::FakeFormPart part(const orbelo::test::FakeForm& form, const std::string& name) {
    auto it = form.find(name);
    return it == form.end() ? orbelo::test::FakeFormPart{} : it->second;
}

// True only if the program could be started and exited with 0. Its output is discarded, so a
// failure shows up just as a false result.
bool run(std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.stdout_mode = OutputMode::discard;
    o.stderr_mode = OutputMode::discard;
    auto r = run_process(std::move(o));
    return r && r->exit_code == 0;
}

TEST_F(CapsuleRoutesTest, TranscribeBlobWithSpeechInWavWebmAndOgg) {
    FakeMistral mistral;
    mistral.start();
    mistral.set_transcription_text("Bonjour Orbelo");
    orbelo::test::EnvGuard env;
    // Set before the stores and the app are built, so that whatever reads these variables, early
    // or late, finds the fake service and its key.
    env.set("ORBELO_DATA_DIR", dir.path().string())
        .set(mistral::BASE_URL_ENV, mistral.url())
        .set("MISTRAL_API_KEY", mistral.api_key())
        .set("SUPABASE_URL", "http://127.0.0.1:9")
        .set("SUPABASE_ANON_KEY", "anon-key");
    auto account = std::make_shared<RecordingAccount>();
    // The account service is installed globally, so the test takes it out again at its end.
    install_account_service(account);
    make_stores();
    // These two words must come back in the request to the service as the context_bias field,
    // joined by a comma.
    settings->update_stt({"Orbelo", "Kadrel"});
    build_with_capsule_control();

    const fs::path wav = dir.path() / "parole.wav";
    // The test needs espeak-ng and ffmpeg on the machine. ASSERT stops it here if a tool fails,
    // since the checks that follow depend on these files.
    ASSERT_TRUE(run({"espeak-ng", "-v", "fr", "-w", wav.string(),
                     "Bonjour, ceci est un essai de transcription pour Orbelo, avec une phrase assez longue."}));
    // Both compressed files are made from the same WAV, so one expected duration serves for all
    // three formats.
    ASSERT_TRUE(run({"ffmpeg", "-loglevel", "error", "-y", "-i", wav.string(), "-c:a", "libopus",
                     (dir.path() / "parole.webm").string()}));
    ASSERT_TRUE(run({"ffmpeg", "-loglevel", "error", "-y", "-i", wav.string(), "-c:a", "libvorbis",
                     (dir.path() / "parole.ogg").string()}));
    const std::string wav_bytes = read_all(wav);
    // espeak-ng writes 16-bit mono at 22050 Hz after a 44-byte header.
    const double seconds = static_cast<double>(wav_bytes.size() - 44) / 2.0 / 22050.0;
    // Three seconds are 0.05 minutes, so the rounded usage value below cannot be zero and cannot
    // be confused with the undecodable case.
    ASSERT_GT(seconds, 3.0);
    // Minutes rounded to two decimals: 5 seconds are 0.0833 minutes, times 100 is 8.33, rounded 8,
    // giving 0.08.
    const double minutes = std::round(seconds / 60.0 * 100.0) / 100.0;

    struct Upload {
        std::string file, type;
    };
    // The WebM type carries a codecs parameter, which the check on the format has to tolerate.
    for (const auto& u : std::vector<Upload>{
             {"parole.wav", "audio/wav"}, {"parole.webm", "audio/webm;codecs=opus"}, {"parole.ogg", "audio/ogg"}}) {
        const std::string bytes = read_all(dir.path() / u.file);
        auto measured = audio_duration_seconds(bytes);
        ASSERT_TRUE(measured) << u.file;
        // Encoding may shift the length slightly, hence a tolerance of 0.08 seconds instead of an
        // exact match.
        EXPECT_NEAR(*measured, seconds, 0.08) << u.file;
        auto r = upload(form("audio", u.file, u.type, bytes), FORM_TYPE);
        ASSERT_EQ(r.status, 200) << u.file << ": " << r.body;
        EXPECT_EQ(json_of(r), (Json{{"text", "Bonjour Orbelo"}}));
        // The fake keeps the forms of all uploads so far; the last one belongs to this request.
        auto forms = mistral.transcription_forms();
        ASSERT_FALSE(forms.empty());
        const auto& sent = forms.back();
        EXPECT_EQ(part(sent, "model").content, "voxtral-mini-latest");
        EXPECT_EQ(part(sent, "context_bias").content, "Orbelo,Kadrel");
        EXPECT_EQ(part(sent, "language").content, "fr");
        EXPECT_EQ(part(sent, "file").filename, u.file);
        EXPECT_EQ(part(sent, "file").content.size(), bytes.size());
        // Nothing waits between the response and this check, so usage has to be reported by the
        // time the answer is returned.
        auto events = account->taken();
        ASSERT_FALSE(events.empty()) << u.file;
        EXPECT_EQ(events.back().metric_type, "stt_minutes");
        EXPECT_DOUBLE_EQ(events.back().value, minutes) << u.file;
        EXPECT_EQ(events.back().model, "voxtral-mini-latest");
        EXPECT_EQ(events.back().fields["mode"], "web_popup");
    }
    // Three uploads, three events: none is missing and none is reported twice.
    EXPECT_EQ(account->taken().size(), 3u);

    // No content type is accepted; a file without a name is sent as audio.webm.
    ASSERT_EQ(upload(form("audio", "", "", wav_bytes), FORM_TYPE).status, 200);
    EXPECT_EQ(part(mistral.transcription_forms().back(), "file").filename, "audio.webm");
    // Undecodable bytes count as 0 minutes but are still transcribed.
    ASSERT_EQ(upload(form("audio", "x.webm", "video/webm", "pas du son"), FORM_TYPE).status, 200);
    EXPECT_DOUBLE_EQ(account->taken().back().value, 0.0);
    // An empty transcription reports nothing.
    mistral.set_transcription_text("");
    // Counted just before the upload, because the earlier cases have added events beyond the first
    // three.
    const auto before = account->taken().size();
    EXPECT_EQ(json_of(upload(form("audio", "a.wav", "audio/wav", wav_bytes), FORM_TYPE)), (Json{{"text", ""}}));
    EXPECT_EQ(account->taken().size(), before);

    struct Refusal {
        std::string body, content_type;
        int status;
        Json answer;
    };
    // The limit applies to the file's data, not to the whole body: the framing around the string
    // of exactly MAX_AUDIO_SIZE bytes makes that body longer than the limit, yet it must pass.
    const std::string over(MAX_AUDIO_SIZE + 1, 'a');
    const std::string at(MAX_AUDIO_SIZE, 'a');
    // The PNG case sends real WAV bytes, so 415 comes from the declared type alone. The part
    // without a closing delimiter gets the same answer as a missing file, not a partial
    // transcription.
    std::vector<Refusal> refusals = {
        {form("audio", "big.wav", "audio/wav", over), FORM_TYPE, 413, {{"error", AUDIO_TOO_LARGE_MESSAGE}}},
        {form("audio", "image.png", "image/png", wav_bytes), FORM_TYPE, 415, {{"error", "Format non supporté"}}},
        {form("autre", "a.wav", "audio/wav", wav_bytes), FORM_TYPE, 400, {{"error", "No audio file"}}},
        {"{}", "application/json", 400, {{"error", "No audio file"}}},
        {"--XyZb0und\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n\r\ntronqué",
         FORM_TYPE,
         400,
         {{"error", "No audio file"}}},
        {"", FORM_TYPE, 400, {{"error", "No audio file"}}},
    };
    for (const auto& f : refusals) {
        auto r = upload(f.body, f.content_type);
        // Only the first 80 characters are printed, since one of these bodies is larger than the
        // audio limit.
        EXPECT_EQ(r.status, f.status) << f.body.substr(0, 80);
        EXPECT_EQ(json_of(r), f.answer) << f.body.substr(0, 80);
    }
    // Exactly at the limit goes to the service (which refuses it as audio: 500 answer).
    mistral.push_error(FakeMistral::Endpoint::transcriptions, 400, "invalid audio");
    auto limit = upload(form("audio", "limit.wav", "audio/wav", at), FORM_TYPE);
    // A 500 with this message shows that the upload passed the size check, which would have
    // answered 413.
    EXPECT_EQ(limit.status, 500);
    EXPECT_EQ(json_of(limit), (Json{{"error", "Processing error"}, {"text", ""}}));
    // A declared length far over the cap is refused before a byte is read.
    auto declared =
        upload(form("audio", "a.wav", "audio/wav", wav_bytes), FORM_TYPE, static_cast<long long>(MAX_AUDIO_SIZE * 2));
    // The body here is the ordinary WAV, so only the announced length of twice the limit can have
    // caused this answer.
    EXPECT_EQ(declared.status, 413);
    EXPECT_EQ(json_of(declared)["error"], AUDIO_TOO_LARGE_MESSAGE);
    EXPECT_EQ(*reads_, 0u);
    // Clears the global service so that a later test does not report to this account.
    install_account_service(nullptr);
}

TEST(MultipartTest, MalformedBodiesAreErrorsNeverCrashes) {
    // A quoted boundary may contain a space; the quotes are not part of the value.
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"a b\""), "a b");
    // The media type is matched without regard to case, and an unquoted value ends at the
    // semicolon.
    EXPECT_EQ(multipart_boundary("Multipart/Form-Data;boundary=zz; charset=utf-8"), "zz");
    EXPECT_FALSE(multipart_boundary("multipart/form-data"));
    EXPECT_FALSE(multipart_boundary("text/plain; boundary=zz"));
    // Text before the first delimiter is skipped, header names match in any case, and the name
    // parameter may be unquoted. The second part's data holds a line break, one dash and "b",
    // which is one dash short of a delimiter and must stay in the data.
    auto ok = parse_multipart(
        "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nv1\r\n"
        "--b\r\ncontent-disposition: form-data; name=f; filename=\"x\\\"y.wav\"\r\n"
        "Content-Type: audio/wav\r\n\r\n\r\n-b\r\n--b--",
        "b");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].data, "v1");
    // A part without a filename parameter has no value here, which is distinct from an empty name.
    EXPECT_FALSE((*ok)[0].filename);
    EXPECT_EQ((*ok)[1].filename, "x\"y.wav");
    EXPECT_EQ((*ok)[1].content_type, "audio/wav");
    EXPECT_EQ((*ok)[1].data, "\r\n-b");
    // Covers an empty body, delimiters with nothing after them, a part that is never closed, a
    // disposition other than form-data, a part with no disposition, and text after the delimiter
    // that makes it a different one.
    for (const char* bad : {"", "--b", "--b\r\n", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxx",
                            "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b--",
                            "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--", "--bX\r\n", "nothing here"})
        EXPECT_FALSE(parse_multipart(bad, "b")) << bad;
    // A boundary of 71 characters is one more than the 70 that the MIME standard allows.
    EXPECT_FALSE(parse_multipart("--b--", std::string(71, 'b')));
}

// ---- web-search diagnostic ------------------------------------------------------------------

TEST_F(CapsuleRoutesTest, WebSearchDiagnosticRecordsStepsAndDeletesItsAgent) {
    FakeMistral mistral;
    mistral.start();
    orbelo::test::EnvGuard env;
    // The key is removed from the environment, so only what the test saves in the key store
    // counts; at first that is nothing, and the route answers 400.
    env.set(mistral::BASE_URL_ENV, mistral.url()).unset("MISTRAL_API_KEY");
    make_stores();
    build_with_capsule_control();
    auto none = call("GET", "/api/debug/web_search_test");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(json_of(none), (Json{{"error", "Clé Mistral non configurée"}}));

    // A key that is present but wrong gets past the "not configured" check. The failure then comes
    // from the service and is reported as a 401 on the first step.
    ASSERT_TRUE(keys->save_api_key("mistral", "wrong-key-000000000000"));
    Json refused = json_of(call("GET", "/api/debug/web_search_test"));
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["failed_at"], "agents.create");
    EXPECT_EQ(refused["steps"][0]["status"], 401);

    ASSERT_TRUE(keys->save_api_key("mistral", mistral.api_key()));
    // Queues a reply with a rate-limit header for the agent creation; the first step must copy
    // that header into its report.
    mistral.push(FakeMistral::Endpoint::agents, {200, {}, {{"x-ratelimit-remaining-req", "9"}}, {}});
    // The query is percent-decoded as UTF-8, so %C3%A9 becomes é and q reads "météo". The word
    // "thinking" is resolved to a concrete model name in the answer.
    Json done = json_of(call("GET", "/api/debug/web_search_test?model=thinking&q=m%C3%A9t%C3%A9o"));
    EXPECT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["model"], "mistral-medium-2604");
    EXPECT_EQ(done["query"], "météo");
    // The deletion is reported as a step of its own, after the conversation.
    ASSERT_EQ(done["steps"].size(), 3u);
    EXPECT_EQ(done["steps"][0]["step"], "agents.create");
    EXPECT_EQ(done["steps"][0]["rate_headers"]["x-ratelimit-remaining-req"], "9");
    EXPECT_EQ(done["steps"][1]["step"], "conversations.start");
    EXPECT_EQ(done["steps"][2]["step"], "agents.delete");
    EXPECT_EQ(done["agent_deleted"], true);
    EXPECT_GT(done["result_length"].get<int>(), 0);
    // Looks at the fake's own list, so the agent_deleted flag in the answer is not taken at its
    // word.
    EXPECT_TRUE(mistral.agents().empty()) << "the diagnostic's agent is left on the account";

    // A conversation that fails still removes the agent.
    mistral.push_error(FakeMistral::Endpoint::conversations, 429, "rate limited");
    Json failed = json_of(call("GET", "/api/debug/web_search_test"));
    // failed_at names the step that went wrong, even though the deletion still ran after it.
    EXPECT_EQ(failed["failed_at"], "conversations.start");
    // Without a model parameter the small model is used, unlike the "thinking" request above.
    EXPECT_EQ(failed["model"], "mistral-small-2603");
    EXPECT_TRUE(mistral.agents().empty());
}

}  // namespace
}  // namespace orbelo::api::test
