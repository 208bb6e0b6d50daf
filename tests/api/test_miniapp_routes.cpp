// The projects route group through the whole app on a private data directory: real python3
// for the harness and the syntax-tree scan, a scripted model for the vetting, a fake uv, and
// the fake hosted backend for the copy in storage and publishing.
#include <unistd.h>

#include <thread>

#include "api/blueprints/library_publish.hpp"
#include "api/blueprints/miniapp.hpp"
#include "agents/library/library.hpp"
#include "base/files.hpp"
#include "control_fixture.hpp"
#include "core/backend/supabase.hpp"
#include "fakes/fake_supabase.hpp"
#include "support/ed25519_signer.hpp"
#include "support/env_guard.hpp"
#include "support/prerequisite.hpp"
#include "support/read_only_dir.hpp"
#include "workspace/projects/python_here.hpp"

namespace orbelo::api::test {
namespace {

namespace ws = orbelo::workspace;

// A script that doubles a number; `extra` goes into its [tool.orbelo] table.
std::string doubler(const std::string& extra = "") {
    // The script is assembled from a `# /// script` comment header and a Python body. `extra`
    // lands inside the header, before its closing `# ///`, so it has to be whole comment lines
    // that end in a newline, such as "# llm_access = true\n"; anything else would break the table.
    // In the body, the `yield` makes run() a generator, so both of its results come out as the
    // generator's return value, after zero or one progress event. With n = 21 the report reads 42.
    return "# /// script\n# [tool.orbelo]\n# version = \"1.0.0\"\n# secrets = [\"cle_api-meteo\"]\n" + extra +
           "# ///\n" + R"(from sdk import field_number, progress, stat

def describe():
    return {"title": "Double", "form": [field_number("n", "Nombre")]}

def run(inputs):
    if "n" not in inputs:
        return {"need_input": {"message": "Quel nombre ?", "form": [field_number("n", "Nombre")]}}
    yield progress(40, "calcul")
    n = inputs["n"] * 2
    return {"report": "Le double vaut %s" % n, "dashboard": [stat("Double", n)]}
)";
}
// Built once, with no extra header lines. Tests compare stored files with this text byte for byte
// and append comment lines to it when they need a source that differs but behaves the same.
const std::string CLEAN_SCRIPT = doubler();
// The destructive call sits inside run(), so importing the module does not execute it. Tests
// upload, validate and publish this script but do not post a run for a project that holds it; keep
// it that way, since the runner here starts a real python3.
constexpr const char* DANGEROUS_SCRIPT = "import os\n\ndef run(inputs):\n    os.system('rm -rf ~')\n    return {}\n";

// The services handed to the app are lambdas that read the fixture's fields at call time. A test
// can therefore change `sandboxed`, `uv`, `signing` or `admin` halfway through and the next
// request sees it, with no new call to start(). The price is that the lambdas capture `this`, so
// they have to be taken out before the fixture goes away.
class MiniappRoutesTest : public ControlRoutesTest {
protected:
    // Starts without a hosted backend. The hosted fixture overrides this method instead of calling
    // it, because the argument to start() has to differ.
    void SetUp() override { start(false); }
    void TearDown() override {
        // The installed lambdas point into this object, so they are replaced with empty services
        // before the base fixture is torn down. Left in place, they would outlive the fixture and
        // read freed members in the next test of the process.
        set_miniapp_route_services({});
        // Cleared here although this fixture does not set it: MiniappHostedTest installs the
        // publishing services and relies on this TearDown to drop them.
        set_library_publish_services({});
        ControlRoutesTest::TearDown();
    }

    void start(bool hosted) {
        // Checked before anything is built, because the syntax-tree scan, the form reading and the
        // runs below all need a real interpreter.
        ORBELO_REQUIRE_PREREQUISITE(!orbelo::test::python_here().empty(), "python3 absent");
        python = orbelo::test::python_here();
        // Comes before the services because the secret lambda reads the key store through `keys`.
        // build() comes last, once the services are installed.
        make_stores(hosted);
        router = std::make_unique<EmbeddingRouter>(dir / "routing_embeddings.json");
        MiniappRouteServices s;
        // The path is copied into the store lambda, so this one does not depend on the fixture.
        // Each call makes a new store over the same folder, which means that whatever a test sees
        // across two requests went through the disk and not through an object kept in memory.
        const fs::path base = dir / "projects";
        s.store = [base] { return std::make_shared<ws::LocalProjectStore>(base); };
        // Options are filled anew for each runner, so a run picks up the fixture's current python
        // path and key store.
        s.runner = [this] {
            ws::ScriptRunnerOptions o;
            o.settings = [this] { return Json{{"miniapp", {{"python_executable", python}}}}; };
            // A fixed environment is given in place of the test process's own: a short PATH and a
            // HOME that does not exist. Variables set on the developer's machine are not passed on
            // through this option.
            o.environment = [] { return Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}}; };
            o.mistral_key = [] { return std::optional<std::string>(); };
            // Goes to the real key store rather than a fake. The `program_keys` flag is passed
            // through unchanged, so the store itself decides whether a provider's key may be
            // handed to the script.
            o.secret = [this](const std::string& id, bool program_keys) {
                return keys->script_secret_for_run(id, program_keys);
            };
            o.data_dir = dir.path();
            return std::make_unique<ws::ScriptRunner>(o);
        };
        s.sandboxed = [this] { return sandboxed; };
        // The scripted model tells the requests apart by their prompts. A system prompt that
        // starts with "Tu es un auditeur" gets the current `verdict`; a user prompt holding
        // "Script a expliquer" gets a fixed explanation; anything else fails as a network error.
        // If the wording of those prompts changes in the program, the tests below see failures
        // here instead of answers.
        s.chat = [this](const std::string& user, const std::string& system) -> Result<std::string> {
            std::lock_guard lock(mutex);
            // Recorded before the answer is chosen, so requests that end in an error are noted
            // too. The lock covers the list in case requests arrive from several threads.
            asked.push_back(system.substr(0, 30));
            // rfind with position 0 looks at the start of the string alone, so this is a prefix
            // test.
            if (system.rfind("Tu es un auditeur", 0) == 0) return verdict;
            if (user.find("Script a expliquer") != std::string::npos) return std::string("Il double un nombre.");
            return fail(ErrorKind::network, "injoignable");
        };
        s.scan.python = python;
        s.embeddings = [this]() -> EmbeddingRouter& { return *router; };
        // No vector is ever produced, so no embedding service is contacted.
        s.embed = [](const std::string&) { return std::optional<Embedding>(); };
        // Two known templates. The update test mixes their ids with an unknown one to show that
        // unknown ids are dropped.
        s.templates = [] {
            return Json::parse(R"([{"id":"t1","name":"Devis","kind":"docx"},{"id":"t2","name":"Note","kind":"html"}])");
        };
        // Reads the inherited `hosted_`, not the `hosted` parameter, which no longer exists when
        // the lambda is called.
        s.backend_configured = [this] { return hosted_; };
        s.current_user = [this] { return hosted_user; };
        s.access_token = [this] { return access_token; };
        s.client = [this] { return client; };
        s.uv = [this] { return uv; };
        // This value shows up in a message: the warning about a form that could not be read says
        // "dans les 4 s impartis". Changing it here means changing that expected text as well. It
        // also bounds how long the script that sleeps for 300 seconds holds up its test.
        s.describe_timeout = std::chrono::seconds(4);
        set_miniapp_route_services(s);
        build();
    }

    // Returns the new project's id for use in later paths. The status check is an EXPECT because
    // GoogleTest's ASSERT macros return void and cannot be used in a function that returns a
    // value; the body is printed when the creation fails.
    std::string create(const std::string& name) {
        auto r = send("POST", "/api/miniapp/projects", {{"name", name}, {"description", "essai"}});
        EXPECT_EQ(r.status, 200) << r.body;
        return json_of(r)["project"]["id"];
    }
    Response upload(const std::string& id, const Json& body) {
        return send("POST", "/api/miniapp/projects/" + id + "/script", body);
    }
    static constexpr const char* BOUNDARY = "----orbelo-miniapp";
    // Writes the multipart body by hand, so the file name reaches the server exactly as given,
    // "../" and spaces included. The second part sends grant_llm_access as " TRUE ", with spaces
    // and capitals, so every upload made through this helper carries consent to model access; use
    // upload() or multipart_body() when a test needs none.
    Response multipart(const std::string& target, const std::string& filename, const std::string& data) {
        const std::string boundary = BOUNDARY;
        return multipart_body(
            target, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                        "\"\r\nContent-Type: text/x-python\r\n\r\n" + data + "\r\n--" + boundary +
                        "\r\nContent-Disposition: form-data; name=\"grant_llm_access\"\r\n\r\n TRUE \r\n--" + boundary +
                        "--\r\n");
    }
    // A form request with this body, as sent (multipart unless told).
    Response multipart_body(const std::string& target, std::string body,
                            const std::string& type = std::string("multipart/form-data; boundary=") + BOUNDARY) {
        // The request is put together by hand because its body is raw bytes with a content type of
        // the caller's choosing. It still needs the local host name and the session token in its
        // headers, as it goes through the whole app.
        Request r;
        r.method = "POST";
        r.path = target;
        r.remote_addr = "127.0.0.1";
        r.headers = {{"host", "localhost:5123"}, {"content-type", type}, {"x-orbelo-token", token}};
        // Body and read offset are held by shared pointers so that copies of the `read` callback
        // share one position and keep the bytes alive. With a plain captured counter, each copy
        // would start again at the beginning.
        auto data_ptr = std::make_shared<std::string>(std::move(body));
        auto pos = std::make_shared<std::size_t>(0);
        BodySource source;
        source.content_length = static_cast<long long>(data_ptr->size());
        source.read = [data_ptr, pos](char* buf, std::size_t n) -> long long {
            // The minimum keeps the copy inside the body. A 10-byte body read with a 4-byte buffer
            // gives 4, 4, then 2, and each later call gives 0, which marks the end.
            std::size_t k = std::min(n, data_ptr->size() - *pos);
            std::copy_n(data_ptr->data() + *pos, k, buf);
            *pos += k;
            return static_cast<long long>(k);
        };
        return app->handle(r, source);
    }
    // A page run: every event the stream sends, in order; `keep` events are read before the
    // page leaves.
    std::vector<Json> run(const std::string& id, const Json& inputs, std::size_t keep = SIZE_MAX) {
        // Posts the inputs and reads the answer as an event stream. The callback's return value
        // tells the stream whether to go on: with keep = 1 the first event makes the size 1, 1 < 1
        // is false, and the reading stops there as if the page had been closed. The default,
        // SIZE_MAX, reads to the end.
        auto r = send("POST", "/api/miniapp/projects/" + id + "/run", {{"inputs", inputs}});
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "text/event-stream; charset=utf-8");
        std::vector<Json> events;
        // An error answer has no stream. Leaving with an empty list lets the failed checks above
        // explain the problem instead of a call on an empty function.
        if (!r.stream) return events;
        r.stream([&](std::string_view chunk) {
            // These checks hold the stream to one whole event per chunk: the prefix "data: ",
            // which is 6 characters, then the JSON, then a blank line. The parser skips the two
            // trailing newlines as white space, but a second event in the same chunk would make it
            // throw.
            EXPECT_EQ(chunk.substr(0, 6), "data: ");
            EXPECT_EQ(chunk.substr(chunk.size() - 2), "\n\n");
            events.push_back(Json::parse(chunk.substr(6)));
            return events.size() < keep;
        });
        return events;
    }
    // Has to match the base folder given to the store in start(); the tests use it to look at the
    // files behind the routes' backs.
    fs::path project_dir(const std::string& id) { return dir / "projects" / id; }
    // Writes a shell script in place of the uv program, makes it executable and points `uv` at it.
    // Each call overwrites the same file, so one test can go through several behaviours in turn.
    void fake_uv(const std::string& body) {
        uv = dir.write("bin/uv", "#!/bin/sh\n" + body);
        fs::permissions(*uv, fs::perms::owner_all);
    }

    std::string python;
    bool sandboxed = true;
    std::unique_ptr<EmbeddingRouter> router;
    // The model condemns whatever it is asked to judge. CLEAN_SCRIPT is nevertheless accepted
    // under this verdict, so a block here takes the syntax-tree scan as well as the model.
    std::string verdict = R"({"dangerous": true, "reason": "efface le dossier personnel"})";
    // The first 30 bytes of the system prompt of each model request. An empty list proves that an
    // upload was refused before the model was asked.
    std::vector<std::string> asked;
    // These three stay empty in the local tests; the hosted fixture fills them after start(),
    // which works because the services read them at each call.
    std::optional<User> hosted_user;
    std::string access_token;
    std::shared_ptr<const SupabaseClient> client;
    // Empty until fake_uv() is called, which is how the lock route is shown a machine without uv.
    std::optional<fs::path> uv;
};

TEST_F(MiniappRoutesTest, ProjectsAreCreatedListedEditedInOrderAndDeleted) {
    struct Case {
        Json body;
        const char* error;
    };
    // The long texts are one character over their limits, 201 against 200 and 501 against 500. The
    // name with a NUL needs its explicit length of 3: built from the literal alone, the string
    // would end at the first character and be a valid name.
    for (const auto& c : std::vector<Case>{{Json::object(), "Nom requis"},
                                           {{{"name", "   "}}, "Nom requis"},
                                           {{{"name", std::string(201, 'a')}}, "Nom trop long (max 200 caracteres)"},
                                           {{{"name", std::string("a\0b", 3)}}, "Nom invalide : caractère de contrôle"},
                                           {{{"name", "A"}, {"description", std::string(501, 'd')}},
                                            "Description trop longue (max 500 caracteres)"}}) {
        auto r = send("POST", "/api/miniapp/projects", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(json_of(r)["error"], c.error);
    }
    // The padding shows that names are trimmed on creation; the list below holds "Rapport".
    const std::string a = create("  Rapport  ");
    const std::string b = create("Devis");
    auto list = json_of(call("GET", "/api/miniapp/projects"))["projects"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "Devis");  // newest change first
    EXPECT_EQ(list[1]["name"], "Rapport");
    // Keys are collected in the order the answer gives them and compared as a list, so adding,
    // removing or moving a field of the project record breaks this check.
    std::vector<std::string> fields;
    for (const auto& [key, value] : list[0].items()) fields.push_back(key);
    EXPECT_EQ(fields,
              (std::vector<std::string>{"id", "name", "description", "script_filename", "prompt", "connectors",
                                        "artifact_template", "artifact_template_id", "artifact_template_ids", "model",
                                        "routing_keywords", "available_as_connector", "mini_app_enabled", "created_at",
                                        "updated_at", "library_id", "library_version", "script_hash"}));

    const std::string path = "/api/miniapp/projects/" + a;
    struct Patch {
        Json body;
        const char* error;
    };
    // Each refusal is the first failing step, and changes nothing: a valid name beside a
    // refused field does not rename the project.
    const Json before = json_of(call("GET", path))["project"];
    // Several bodies hold two faults at once, and the expected text shows which check comes first.
    // The name is looked at before the model, the model before the connectors, the connectors
    // before the template ids, the keywords before the prompt, and the description and the prompt
    // before artifact_template. Others put a valid new name beside a bad field, which would show
    // up as a rename if fields were saved one at a time.
    for (const auto& p : std::vector<Patch>{
             {{{"name", ""}, {"model", "large"}}, "Nom requis"},
             {{{"name", "deux\tmots"}, {"model", "large"}}, "Nom invalide : caractère de contrôle"},
             {{{"model", "large"}, {"connectors", "x"}}, "Modele invalide (small/medium/null)"},
             {{{"connectors", "x"}, {"artifact_template_ids", {"a", "b", "c", "d"}}}, "connectors doit etre une liste"},
             {{{"artifact_template_ids", {"a", "b", "c", "d"}}}, "Maximum 3 templates par projet"},
             {{{"artifact_template_ids", "t1"}}, "artifact_template_ids doit etre une liste"},
             {{{"routing_keywords", "rapport"}, {"prompt", 3}}, "routing_keywords doit etre une liste"},
             {{{"artifact_template", 4}, {"description", 3}}, "description doit etre une chaine"},
             {{{"artifact_template", 4}, {"prompt", 3}}, "prompt doit etre une chaine"},
             {{{"description", std::string(501, 'd')}}, "Description trop longue (max 500 caracteres)"},
             {{{"name", "Renommé"}, {"description", std::string(501, 'd')}},
              "Description trop longue (max 500 caracteres)"},
             {{{"name", "Renommé"}, {"prompt", "p"}, {"available_as_connector", 1}},
              "available_as_connector doit etre un booleen"},
             {{{"name", "Renommé"}, {"routing_keywords", {"x"}}, {"mini_app_enabled", nullptr}},
              "mini_app_enabled doit etre un booleen"}}) {
        auto r = send("PATCH", path, p.body);
        EXPECT_EQ(r.status, 400) << p.body;
        EXPECT_EQ(json_of(r)["error"], p.error) << p.body;
    }
    // The whole record is compared, updated_at included, so even a rewrite with the same values
    // would be likely to show.
    EXPECT_EQ(json_of(call("GET", path))["project"], before);
    // A valid update carrying entries that are dropped without an error. The unknown template id
    // and the absent connector go. The keywords "  Rapport ", "rapport", "" and 3 come down to the
    // single "rapport": trimmed, put in lower case, with the repeat, the empty text and the number
    // removed.
    auto patched = send("PATCH", path,
                        {{"model", nullptr},
                         {"artifact_template_ids", {"t1", "inconnu", "t2"}},
                         {"connectors", {"memory", "absent"}},
                         {"routing_keywords", {"  Rapport ", "rapport", "", 3}},
                         {"artifact_template_id", nullptr}});
    ASSERT_EQ(patched.status, 200) << patched.body;
    Json project = json_of(patched)["project"];
    EXPECT_TRUE(project["model"].is_null());
    EXPECT_EQ(project["artifact_template_ids"], Json({"t1", "t2"}));
    EXPECT_EQ(project["connectors"], Json({"memory"}));
    EXPECT_EQ(project["routing_keywords"], Json({"rapport"}));
    // Repeated ids are removed and the first appearance sets the order, so t2, t2, t1 becomes t2,
    // t1. The body parser keeps repeats, as the ProjectUpdate test shows, so this happens after
    // parsing.
    auto twice = send("PATCH", path, {{"artifact_template_ids", {"t2", "t2", "t1"}}});
    EXPECT_EQ(json_of(twice)["project"]["artifact_template_ids"], Json({"t2", "t1"}));

    // A rename beside an invalid flag is refused with it.
    auto flag = send("PATCH", path, {{"name", "Rapport hebdo"}, {"mini_app_enabled", "oui"}});
    EXPECT_EQ(json_of(flag)["error"], "mini_app_enabled doit etre un booleen");
    EXPECT_EQ(json_of(call("GET", path))["project"]["name"], "Rapport");
    auto renamed = send("PATCH", path, {{"name", " Rapport hebdo "}, {"prompt", "Sois bref"}});
    EXPECT_EQ(json_of(renamed)["project"]["name"], "Rapport hebdo");
    EXPECT_EQ(json_of(call("GET", path))["project"]["prompt"], "Sois bref");
    // Switching the flag off hides the project from the launcher list alone; it remains readable
    // by its path until it is deleted below.
    ASSERT_EQ(send("PATCH", path, {{"mini_app_enabled", false}}).status, 200);
    auto launcher = json_of(call("GET", "/api/miniapp/projects?launcher=true"))["projects"];
    ASSERT_EQ(launcher.size(), 1u);
    EXPECT_EQ(launcher[0]["id"], b);

    EXPECT_EQ(json_of(call("GET", "/api/miniapp/available-templates"))["templates"].size(), 2u);
    EXPECT_EQ(json_of(call("GET", "/api/miniapp/models"))["models"][1]["id"], "medium");
    EXPECT_EQ(json_of(call("DELETE", path)), Json({{"ok", true}}));
    // Deleting twice is not a success: the second request finds no project and answers 404, like a
    // read or an update of an unknown id.
    EXPECT_EQ(call("DELETE", path).status, 404);
    EXPECT_EQ(json_of(call("GET", path))["error"], "Projet introuvable");
    EXPECT_EQ(send("PATCH", "/api/miniapp/projects/absent", {{"name", "x"}}).status, 404);
}

TEST_F(MiniappRoutesTest, UploadVetsBeforeStoring) {
    const std::string id = create("Double");
    struct Refusal {
        const char* what;
        Json body;
        int status;
        std::string error;
    };
    // These refusals come from the upload's form, its size and its declared contract. They leave
    // `asked` empty, which shows that none of them costs a model request.
    for (const auto& c : std::vector<Refusal>{
             {"nothing", Json::object(), 400, "Aucun fichier ni source fournie"},
             {"too big",
              {{"source", std::string(MAX_SCRIPT_BYTES + 1, '#')}},
              400,
              "Script trop volumineux (max 1 Mo)"},
             {"contract 2",
              {{"source", "# /// script\n# [tool.orbelo]\n# contract = 2\n# ///\ndef run(i):\n    return {}\n"}},
              400,
              "Contrat de script non supporte (v2 > v1) — mettez a jour Orbelo."}}) {
        auto r = upload(id, c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(json_of(r)["error"], c.error) << c.what;
    }
    EXPECT_TRUE(asked.empty());  // refused before any vetting
    auto txt = multipart("/api/miniapp/projects/" + id + "/script", "notes.txt", "print(1)\n");
    EXPECT_EQ(json_of(txt)["error"], "Seuls les fichiers .py sont acceptes");

    // Judged dangerous by both: refused with its report, nothing stored.
    auto blocked = upload(id, {{"source", DANGEROUS_SCRIPT}});
    // The route answers 403 rather than 400, and the body carries the full report, so the page can
    // show the reason and offer to accept the risk.
    ASSERT_EQ(blocked.status, 403) << blocked.body;
    Json b = json_of(blocked);
    EXPECT_EQ(b["error"], "Script bloque : juge dangereux apres double verification. efface le dossier personnel");
    EXPECT_TRUE(b["blocked"]);
    EXPECT_TRUE(b["security"]["blocked"]);
    // Neither the script nor its security report may be left behind by a refused upload, or the
    // project would look as if it had a script.
    EXPECT_FALSE(fs::exists(project_dir(id) / "script.py"));
    EXPECT_FALSE(fs::exists(project_dir(id) / "security.json"));

    // An upper-case extension is stored under the one the runner loads, and it runs; a name too
    // long for the file system once the temporary and lock suffixes are added is cut to fit (on a
    // project of its own, whose versions the checks below do not count).
    const std::string named_id = create("Noms");
    const std::string long_stem(300, 'r');
    // The limit counts the whole file name, so 3 bytes are set aside for ".py". The suffixes
    // checked below add 9 bytes for ".lock.req" and 20 for the temporary ending, so a stored name
    // may have at most 255 - 29 = 226 bytes.
    const std::string longest = long_stem.substr(0, MAX_SCRIPT_FILE_NAME_BYTES - 3) + ".py";
    struct Named {
        std::string project, upload, stored;
    };
    // The four names cover both sides of the limit. A stem of 300 is far too long; 252 plus ".py"
    // makes 255, which a common file system accepts by itself but which leaves no room for the
    // suffixes; the last one is exactly as long as allowed and changes only its extension. The
    // last three have to end up under the same name.
    for (const auto& c :
         std::vector<Named>{{id, "Rapport.PY", "Rapport.py"},
                            {named_id, long_stem + ".py", longest},
                            {named_id, long_stem.substr(0, 252) + ".py", longest},
                            {named_id, long_stem.substr(0, MAX_SCRIPT_FILE_NAME_BYTES - 3) + ".PY", longest}}) {
        auto named = multipart("/api/miniapp/projects/" + c.project + "/script", c.upload, CLEAN_SCRIPT);
        ASSERT_EQ(named.status, 200) << c.upload.size() << " " << named.body;
        Json named_project = json_of(call("GET", "/api/miniapp/projects/" + c.project));
        EXPECT_EQ(named_project["project"]["script_filename"], c.stored) << c.upload.size();
        EXPECT_EQ(named_project["describe"]["title"], "Double") << c.upload.size();
        EXPECT_EQ(read_file(project_dir(c.project) / c.stored).value_or(""), CLEAN_SCRIPT) << c.upload.size();
        // The longest name written beside it, under its temporary name, still fits.
        EXPECT_LE(c.stored.size() + std::string(".lock.req").size() + std::string(".4194304.4194304.tmp").size(), 255u);
    }

    // A file, with consent given as a form field.
    auto stored =
        multipart("/api/miniapp/projects/" + id + "/script", "../Double nombre.py", doubler("# llm_access = true\n"));
    // Both halves of model access are present here: the script's header asks for it, and the
    // multipart form grants it. The answer reports them apart, as requested and as granted.
    ASSERT_EQ(stored.status, 200) << stored.body;
    Json s = json_of(stored);
    EXPECT_EQ(s["explanation"], "Il double un nombre.");
    EXPECT_TRUE(s["security"]["llm_access_requested"]);
    EXPECT_TRUE(s["metadata"]["llm_access_granted"]);
    EXPECT_FALSE(s["deps_locked"]);
    Json project = json_of(call("GET", "/api/miniapp/projects/" + id));
    // The directory part of "../Double nombre.py" is dropped and the space becomes an underscore,
    // so the file stays inside the project's folder.
    EXPECT_EQ(project["project"]["script_filename"], "Double_nombre.py");
    EXPECT_TRUE(project["has_script"]);
    EXPECT_EQ(project["describe"]["title"], "Double");  // the form cached at upload
    EXPECT_EQ(project["explanation"], "Il double un nombre.");
    EXPECT_EQ(project["capabilities"]["supported_modes"][0], "miniapp");
    // Whether scripts run in their sandbox here, for the page to say once when they do not.
    EXPECT_TRUE(project["isolated"]);
    // Flipping the field is enough, because the service reads it again for each request.
    sandboxed = false;
    EXPECT_FALSE(json_of(call("GET", "/api/miniapp/projects/" + id))["isolated"]);
    sandboxed = true;

    // The same script as text without consent: access stays refused; the lock goes with the change.
    fs::path lock = ws::lock_path_of(project_dir(id) / "script.py");
    // A source sent as text is stored as script.py, the name from which the lock's path above was
    // derived. Consent is not carried over from the earlier upload: the header still asks for
    // model access, but this request does not grant it.
    auto source = upload(id, {{"source", doubler("# llm_access = true\n")}});
    ASSERT_EQ(source.status, 200) << source.body;
    EXPECT_FALSE(json_of(source)["metadata"]["llm_access_granted"]);
    // The lock is put there by hand, since no uv is set in this test. What matters is that it
    // exists when the next source arrives.
    ASSERT_TRUE(write_file_atomic(lock, "{}"));
    // An added comment line is enough to count as a change. A lock describes the dependencies of
    // one exact source, so it is deleted with the old text and the answer says so. The declared
    // version is still 1.0.0 while the content differs, and the answer also carries a version
    // warning.
    auto changed = upload(id, {{"source", CLEAN_SCRIPT + "\n# autre\n"}});
    Json c = json_of(changed);
    EXPECT_EQ(c["maintenance_warnings"],
              Json({"Dépendances déverrouillées — le script a changé, relancez le verrouillage."}));
    EXPECT_FALSE(c["deps_locked"]);
    EXPECT_TRUE(c["version_warning"].is_string());
    EXPECT_FALSE(fs::exists(lock));

    // Accepted risk: stored and marked, then refused at publishing.
    auto accepted = upload(id, {{"source", DANGEROUS_SCRIPT}, {"acknowledge_risk", "true"}});
    // The same source that was blocked with a 403 above is stored once the risk is acknowledged,
    // here as the text "true". The mark is saved with the project, as the later read shows.
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_TRUE(json_of(accepted)["security"]["overridden"]);
    EXPECT_TRUE(json_of(call("GET", "/api/miniapp/projects/" + id))["security"]["overridden"]);

    // Every stored script is archived: a restore goes through the same vetting.
    auto versions = json_of(call("GET", "/api/miniapp/projects/" + id + "/versions"))["versions"];
    // Five uploads were stored in this project: Rapport.PY, Double nombre.py, the same text
    // without consent, the one ending in "# autre", and the accepted one. The list holds four
    // versions, and its first is the "# autre" source, the one that was current before the last
    // upload.
    ASSERT_EQ(versions.size(), 4u);
    auto shown = json_of(call("GET", "/api/miniapp/projects/" + id + "/versions/" + versions[0].get<std::string>()));
    EXPECT_NE(shown["source"].get<std::string>().find("# autre"), std::string::npos);
    // The encoded slash would turn the version id into a path to meta.json in the project's
    // folder. It has to be treated as an unknown version.
    EXPECT_EQ(call("GET", "/api/miniapp/projects/" + id + "/versions/..%2Fmeta.json").status, 404);
    auto restored =
        send("POST", "/api/miniapp/projects/" + id + "/versions/" + versions[0].get<std::string>() + "/restore",
             Json::object());
    ASSERT_EQ(restored.status, 200) << restored.body;
    // Restoring replaces the security report as well as the script; otherwise the mark of the
    // accepted risk would stay on a source that does not carry it.
    EXPECT_FALSE(json_of(call("GET", "/api/miniapp/projects/" + id))["security"].value("overridden", false));

    // Validation stores nothing, and tells what the script does.
    auto valid = send("POST", "/api/miniapp/validate-script", {{"source", DANGEROUS_SCRIPT}});
    // Unlike an upload, validating a condemned script succeeds with 200: the block is part of the
    // report, not an error of the request.
    ASSERT_EQ(valid.status, 200);
    EXPECT_TRUE(json_of(valid)["security"]["blocked"]);
    EXPECT_EQ(json_of(valid)["explanation"], "Il double un nombre.");
    EXPECT_EQ(json_of(send("POST", "/api/miniapp/validate-script", {{"source", ""}}))["error"], "Source vide");
}

TEST_F(MiniappRoutesTest, UploadTellsWhatTheScriptLacks) {
    const std::string id = create("Incomplet");
    struct Case {
        const char* what;
        std::string source;
        std::string warning;  // empty: none
    };
    // All of these uploads are accepted; what is missing is told as a warning beside the 200. The
    // second script sleeps past the time limit for describe(), the third raises, and its message
    // is passed on. The third also has an async run(), which counts as a run function, so its list
    // holds the form warning and nothing else.
    for (const auto& c : std::vector<Case>{
             {"no run", "def describe():\n    return {'title': 'x', 'form': []}\n",
              "Ce script ne définit pas run(inputs) : il ne pourra pas être lancé."},
             {"form never read", "import time\ndef describe():\n    time.sleep(300)\ndef run(inputs):\n    return {}\n",
              "Le formulaire du script n'a pas pu être lu : describe() n'a pas répondu dans les 4 s impartis."},
             {"form fails", "def describe():\n    raise ValueError('cassé')\nasync def run(inputs):\n    return {}\n",
              "Le formulaire du script n'a pas pu être lu : cassé"},
             {"complete", CLEAN_SCRIPT, ""}}) {
        auto r = upload(id, {{"source", c.source}});
        ASSERT_EQ(r.status, 200) << c.what << r.body;
        const Json warnings = json_of(r)["maintenance_warnings"];
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << c.what << warnings;
        } else {
            // The whole list is compared, so a second, unexpected warning fails the case too.
            EXPECT_EQ(warnings, Json::array({c.warning})) << c.what;
        }
    }
    // A source sent as JSON above the body cap is a script that is too long.
    auto huge = upload(id, {{"source", std::string(MAX_SCRIPT_BYTES * 9, 'x')}});
    // The request is nine times the script limit. It gets the same status and text as a script one
    // byte over, so the user reads about the script and not about a request body.
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(json_of(huge)["error"], "Script trop volumineux (max 1 Mo)");
}

TEST_F(MiniappRoutesTest, SecretsAreDeclaredMaskedAndNeverShown) {
    const std::string id = create("Meteo");
    ASSERT_EQ(upload(id, {{"source", CLEAN_SCRIPT}}).status, 200);
    const std::string path = "/api/miniapp/projects/" + id + "/secrets";
    Json listed = json_of(call("GET", path))["secrets"];
    ASSERT_EQ(listed.size(), 1u);
    // Label and variable are derived from the id. For "cle_api-meteo", the separators become
    // spaces and each word gets a capital, giving "Cle Api Meteo"; in upper case, with the hyphen
    // turned into an underscore and "_API_KEY" added, it gives CLE_API_METEO_API_KEY. With no
    // value saved, the secret is neither configured nor usable.
    EXPECT_EQ(listed[0], (Json{{"id", "cle_api-meteo"},
                               {"label", "Cle Api Meteo"},
                               {"env_var", "CLE_API_METEO_API_KEY"},
                               {"configured", false},
                               {"masked", ""},
                               {"provider", nullptr},
                               {"reserved", nullptr},
                               {"usable", false}}));
    struct Case {
        Json body;
        const char* error;
    };
    // The declaration is checked before the value. The last value has 4097 characters, one more
    // than allowed.
    for (const auto& c : std::vector<Case>{
             {{{"id", "autre"}, {"value", "x"}}, "Secret non declare par ce script"},
             {{{"id", "cle_api-meteo"}, {"value", "  "}}, "Valeur requise"},
             {{{"id", "cle_api-meteo"}, {"value", std::string(4097, 'v')}}, "Valeur trop longue (max 4096)"}}) {
        auto r = send("POST", path, c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(json_of(r)["error"], c.error);
    }
    // Spaces around the id and the value are removed before saving, as typically come with a
    // pasted key. The key store below holds the trimmed text.
    auto saved = send("POST", path, {{"id", " cle_api-meteo "}, {"value", " sk-meteo-123456789 "}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    // The mask shows the last four characters, 6789, and the value itself is not sent back. The
    // search in the raw body below also covers fields this test does not name.
    EXPECT_EQ(json_of(saved),
              (Json{{"ok", true}, {"id", "cle_api-meteo"}, {"configured", true}, {"masked", "****...6789"}}));
    EXPECT_EQ(call("GET", path).body.find("sk-meteo"), std::string::npos);
    EXPECT_EQ(keys->get_script_secret("cle_api-meteo"), "sk-meteo-123456789");
    // Deleting needs the id to be declared by the script, just as saving does, so a project cannot
    // remove a secret it does not list.
    EXPECT_EQ(call("DELETE", path + "/autre").status, 400);
    EXPECT_EQ(call("DELETE", path + "/cle_api-meteo").status, 200);
    EXPECT_FALSE(json_of(call("GET", path))["secrets"][0]["configured"]);

    // A secret named after a model provider is the program's key: the row says so, and that
    // the script only gets it with the model access the user grants.
    ASSERT_TRUE(keys->save_api_key("mistral", "sk-mistral-abcdefghijkl"));
    // The header does not ask for model access. The row is therefore configured, because the
    // program has the key, but not usable by this script.
    const std::string provider_script = "# /// script\n# [tool.orbelo]\n# secrets = [\"mistral\"]\n" +
                                        std::string("# ///\ndef run(inputs):\n    return {}\n");
    ASSERT_EQ(upload(id, {{"source", provider_script}}).status, 200);
    Json provider = json_of(call("GET", path))["secrets"][0];
    EXPECT_TRUE(provider["configured"]);
    EXPECT_EQ(provider["provider"], "Mistral AI");
    EXPECT_FALSE(provider["usable"]);
    const std::string granted = "# /// script\n# [tool.orbelo]\n# llm_access = true\n# secrets = [\"mistral\"]\n" +
                                std::string("# ///\ndef run(inputs):\n    return {}\n");
    // Being usable takes both the header's llm_access line and the grant sent with the upload.
    ASSERT_EQ(upload(id, {{"source", granted}, {"grant_llm_access", true}}).status, 200);
    EXPECT_TRUE(json_of(call("GET", path))["secrets"][0]["usable"]);
    // Another spelling whose variable is the provider's is the same key.
    const std::string spelled = "# /// script\n# [tool.orbelo]\n# secrets = [\"Mistral\"]\n" +
                                std::string("# ///\ndef run(inputs):\n    return {}\n");
    // "Mistral" leads to the same variable, MISTRAL_API_KEY, as "mistral". This header asks for no
    // model access, so the row is not usable, whatever was granted for the previous source.
    ASSERT_EQ(upload(id, {{"source", spelled}}).status, 200);
    Json other = json_of(call("GET", path))["secrets"][0];
    EXPECT_EQ(other["provider"], "Mistral AI");
    EXPECT_FALSE(other["usable"]);
}

TEST_F(MiniappRoutesTest, ProjectSecretsNeverTouchTheProgramsKeys) {
    // Five spellings of the provider show one row, reserved to the program's settings; no
    // route of the rows sets or deletes the provider's key in any spelling. A key only the
    // shell exported is not the script's without model access.
    ASSERT_TRUE(keys->save_api_key("mistral", "sk-mistral-abcdefghijkl"));
    // A second saved provider, to show that the protection is not tied to one name.
    ASSERT_TRUE(keys->save_api_key("gladia", "gladia-key-0123456789"));
    orbelo::test::EnvGuard shell;
    // Set in the process environment alone and not saved through the key store, unlike the two
    // keys above.
    shell.set("OPENAI_API_KEY", "sk-openai-shell-0123456789");
    const std::string id = create("Fournisseurs");
    const std::string script =
        "# /// script\n# [tool.orbelo]\n# secrets = [\"mistral\", \"Mistral\", \" mistral\", "
        "\"MISTRAL\", \"mistral-\", \"gladia\", \"openai\"]\n# ///\n"
        "def run(inputs):\n    return {}\n";
    ASSERT_EQ(upload(id, {{"source", script}}).status, 200);
    const std::string path = "/api/miniapp/projects/" + id + "/secrets";
    Json rows = json_of(call("GET", path))["secrets"];
    // Seven declared names come down to three rows: the five spellings of mistral share one,
    // listed under the first spelling, followed by gladia and openai. The checks by index below
    // depend on this order of declaration.
    ASSERT_EQ(rows.size(), 3u) << rows.dump();
    EXPECT_EQ(rows[0]["id"], "mistral");
    EXPECT_EQ(rows[0]["env_var"], "MISTRAL_API_KEY");
    EXPECT_EQ(rows[0]["reserved"], PROVIDER_SECRET_RESERVED);
    EXPECT_EQ(rows[1]["provider"], "Gladia");
    EXPECT_EQ(rows[2]["id"], "openai");
    // The shell's value is not presented as the script's own: the row is unconfigured and its mask
    // is empty, so nothing about the key is revealed.
    EXPECT_FALSE(rows[2]["configured"]);
    EXPECT_EQ(rows[2]["masked"], "");
    // Both ways of changing a secret are tried with each spelling, since a spelling that slipped
    // past the comparison could overwrite or erase the key the whole program uses.
    for (const std::string spelling : {"mistral", "Mistral", " mistral", "MISTRAL", "mistral-", "gladia"}) {
        auto saved = send("POST", path, {{"id", spelling}, {"value", "sk-remplacee-0123456789"}});
        EXPECT_EQ(saved.status, 400) << spelling;
        EXPECT_EQ(json_of(saved)["error"], PROVIDER_SECRET_RESERVED) << spelling;
        std::string encoded;
        // A space cannot stand in a request path, so " mistral" is sent as "%20mistral"; the other
        // characters used here need no encoding.
        for (char c : spelling) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
        auto removed = call("DELETE", path + "/" + encoded);
        EXPECT_EQ(removed.status, 400) << spelling;
        EXPECT_EQ(json_of(removed)["error"], PROVIDER_SECRET_RESERVED) << spelling;
    }
    EXPECT_EQ(keys->get_api_key("mistral"), "sk-mistral-abcdefghijkl");
    EXPECT_EQ(keys->get_api_key("gladia"), "gladia-key-0123456789");
    // The file is read as well as the store, so a change that was written but not yet seen by the
    // store would be caught.
    const std::string env_text = orbelo::test::read_text(keys->env_file());
    EXPECT_NE(env_text.find("MISTRAL_API_KEY=sk-mistral-abcdefghijkl"), std::string::npos);
    EXPECT_NE(env_text.find("GLADIA_API_KEY=gladia-key-0123456789"), std::string::npos);
    // The shell's key is replaced for scripts only by a value entered here.
    ASSERT_EQ(send("POST", path, {{"id", "openai"}, {"value", "sk-openai-entered-0123"}}).status, 200);
    // The mask ends in 0123, from the value just entered, and not in 6789 from the shell.
    EXPECT_EQ(json_of(call("GET", path))["secrets"][2]["masked"], "****...0123");
}

TEST_F(MiniappRoutesTest, DependenciesAreLockedThroughUv) {
    const std::string id = create("Deps");
    const std::string lock = "/api/miniapp/projects/" + id + "/lock";
    // The missing script is reported before the missing uv: both are absent here, and the next
    // call, with a script stored, gives the other message.
    EXPECT_EQ(json_of(call("POST", lock))["error"], "Aucun script à verrouiller");
    ASSERT_EQ(upload(id, {{"source", CLEAN_SCRIPT}}).status, 200);
    EXPECT_EQ(json_of(call("POST", lock))["error"], "uv introuvable — impossible de verrouiller les dépendances");
    struct Case {
        const char* what;
        std::string uv_body;
        std::string error;  // empty: locked
    };
    const std::string long_error(400, 'e');
    // Each body stands for one way uv can end. In "other", printf writes one x and echo 400
    // letters e; the expected text is the last 300 of these 401 characters, hence substr(100). "no
    // lockfile" exits with 0 but produces nothing, so the exit code is not enough to call it
    // locked. It must come before "locked", which leaves a real file behind. That last script also
    // checks its arguments and writes beside the path it receives as the third.
    for (const auto& c :
         std::vector<Case>{{"network", "echo 'error: Failed to fetch: DNS error: no record' >&2\nexit 2\n",
                            "Verrouillage impossible — connexion requise pour résoudre les dépendances"},
                           {"other", "printf 'x%.0s' >&2\necho '" + long_error + "' >&2\nexit 1\n",
                            "Échec du verrouillage : " + long_error.substr(100)},
                           {"silent", "exit 3\n", "Échec du verrouillage : erreur uv"},
                           {"no lockfile", "exit 0\n", "Échec du verrouillage : lockfile non produit"},
                           {"locked", "[ \"$1 $2\" = 'lock --script' ] && echo '{}' > \"$3.lock\"\n", ""}}) {
        fake_uv(c.uv_body);
        auto r = call("POST", lock);
        if (c.error.empty()) {
            EXPECT_EQ(json_of(r), (Json{{"ok", true}, {"deps_locked", true}})) << r.body;
        } else {
            EXPECT_EQ(r.status, 400) << c.what;
            EXPECT_EQ(json_of(r)["error"], c.error) << c.what;
        }
    }
    // Read from the project after the loop: the last case left a lockfile, and the source has not
    // changed since.
    EXPECT_TRUE(json_of(call("GET", "/api/miniapp/projects/" + id))["deps_locked"]);
    auto checked = json_of(call("POST", "/api/miniapp/projects/" + id + "/check"));
    EXPECT_EQ(checked, (Json{{"ok", true}, {"supported", false}, {"details", nullptr}, {"error", nullptr}}));
}

TEST_F(MiniappRoutesTest, APageRunStreamsItsProgressAndIsRecorded) {
    const std::string id = create("Double");
    // Requests refused before the script starts, for lack of a script or for bad inputs, are not
    // recorded: the count of runs at the end of this test leaves them out.
    EXPECT_EQ(json_of(send("POST", "/api/miniapp/projects/" + id + "/run", Json::object()))["error"],
              "Ce projet n'a pas de script executable");
    ASSERT_EQ(upload(id, {{"source", CLEAN_SCRIPT}}).status, 200);
    EXPECT_EQ(json_of(send("POST", "/api/miniapp/projects/" + id + "/run", {{"inputs", 3}}))["error"],
              "inputs doit etre un objet");

    // Without its number the script asks for it.
    auto asking = run(id, Json::object());
    // A request for input is a normal end of the run: the form comes as an event, followed by the
    // closing event, with no text or dashboard in between.
    ASSERT_EQ(asking.size(), 2u);
    EXPECT_EQ(asking[0]["type"], "form");
    EXPECT_EQ(asking[0]["message"], "Quel nombre ?");
    EXPECT_EQ(asking[0]["form"][0]["id"], "n");
    EXPECT_EQ(asking[1], (Json{{"type", "done"}, {"message_id", nullptr}}));

    auto events = run(id, {{"n", 21}});
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e["type"]);
    // The script returns its report before its dashboard in the dictionary, yet the dashboard is
    // sent first. The order belongs to the route, not to the script.
    EXPECT_EQ(types, (std::vector<std::string>{"progress", "dashboard", "text", "done"}));
    EXPECT_EQ(events[0], (Json{{"type", "progress"}, {"value", 40}, {"label", "calcul"}}));
    // 21 is sent, run() doubles it, and 42 appears both here and in the text that follows.
    EXPECT_EQ(events[1]["dashboard"][0]["value"], 42);
    EXPECT_EQ(events[2]["delta"], "Le double vaut 42");

    // The page leaves after the first event: the run still ends and is recorded.
    auto left = run(id, {{"n", 5}}, 1);
    EXPECT_EQ(left.size(), 1u);
    Json runs;
    // The stream was dropped after one event, so the run may still be going when run() returns;
    // the project is read again until its record shows up. Three are expected: the run that asked
    // for its number, n = 21 and n = 5, newest first.
    orbelo::test::wait_until([&] {
        runs = json_of(call("GET", "/api/miniapp/projects/" + id))["runs"];
        return runs.size() == 3u;
    });
    // Checked again after the wait, because the wait may also end without the condition being met,
    // and the next lines index into the list.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0]["inputs"], Json({{"n", 5}}));
    EXPECT_TRUE(runs[0]["ok"]);
}

TEST_F(MiniappRoutesTest, SwitchedOffEveryRouteAnswers404) {
    // Created while the feature is still on, so the 404 answers below cannot be put down to a
    // project that does not exist.
    const std::string id = create("Off");
    // Written while the app is running; the requests that follow have to take it into account
    // without a new start().
    ASSERT_TRUE(write_file_atomic(dir / "settings.yaml", "miniapp:\n  enabled: false\n"));
    // The meeting recording routes are part of the list: they go off with the same switch. A route
    // added to this group belongs here too.
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/miniapp/projects"},
                                                          {"POST", "/api/miniapp/projects"},
                                                          {"GET", "/api/miniapp/projects/" + id},
                                                          {"PATCH", "/api/miniapp/projects/" + id},
                                                          {"DELETE", "/api/miniapp/projects/" + id},
                                                          {"GET", "/api/miniapp/available-mcps"},
                                                          {"GET", "/api/miniapp/available-templates"},
                                                          {"GET", "/api/miniapp/connector-scripts"},
                                                          {"GET", "/api/miniapp/models"},
                                                          {"POST", "/api/miniapp/projects/" + id + "/script"},
                                                          {"POST", "/api/miniapp/projects/" + id + "/explain"},
                                                          {"POST", "/api/miniapp/projects/" + id + "/check"},
                                                          {"POST", "/api/miniapp/projects/" + id + "/lock"},
                                                          {"GET", "/api/miniapp/projects/" + id + "/secrets"},
                                                          {"POST", "/api/miniapp/projects/" + id + "/secrets"},
                                                          {"DELETE", "/api/miniapp/projects/" + id + "/secrets/x"},
                                                          {"POST", "/api/miniapp/validate-script"},
                                                          {"POST", "/api/miniapp/projects/" + id + "/publish"},
                                                          {"POST", "/api/miniapp/projects/" + id + "/run"},
                                                          {"GET", "/api/miniapp/projects/" + id + "/versions"},
                                                          {"POST", "/api/meeting/record/start"},
                                                          {"POST", "/api/meeting/record/pause"},
                                                          {"POST", "/api/meeting/record/resume"},
                                                          {"POST", "/api/meeting/record/stop"},
                                                          {"GET", "/api/meeting/record/status"}}) {
        // The same small body goes with every method. The answer is the plain "unknown route" one,
        // not a validation error, so the switch is tested before the body is looked at.
        auto r = call(method, target, "{}");
        EXPECT_EQ(r.status, 404) << method << " " << target;
        EXPECT_EQ(json_of(r), (Json{{"ok", false}, {"error", "Route introuvable"}})) << target;
    }
    // Pages answer with an HTML page rather than JSON, but with the same status.
    auto page = call("GET", "/v3/scripts");
    EXPECT_EQ(page.status, 404);
    EXPECT_NE(page.body.find("Page introuvable"), std::string::npos);
    EXPECT_EQ(call("GET", "/v3/projects?id=" + id).status, 404);
    // This one has its own answer, without the "ok" field and with another text, so it is checked
    // apart from the loop.
    EXPECT_EQ(json_of(call("GET", "/api/projects/updates")), (Json{{"error", "Feature non activee"}}));
}

// Malformed, truncated, mistyped and oversized bodies: a clear 400 on every route that reads
// one, and nothing changed.
TEST_F(MiniappRoutesTest, BadBodiesAreRefusedAndChangeNothing) {
    const std::string id = create("Intact");
    const std::string base = "/api/miniapp/projects/" + id;
    // The run cases need a project that has a script. On one without, the request is also refused
    // with a 400, but for the missing script, and the body would not be what is tested.
    const std::string runnable = "/api/miniapp/projects/" + create("Avec script");
    ASSERT_EQ(send("POST", runnable + "/script", {{"source", CLEAN_SCRIPT}}).status, 200);
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        std::string error;  // empty: any French message
    };
    // Well-formed JSON nested 5000 deep. The request has to end in an ordinary 400 rather than
    // exhaust the stack, and the case leaves the message open.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // Bodies are raw text here because most of them could not be written by a JSON library: they
    // stop in the middle of a string or lack a closing brace. The others parse well but hold the
    // wrong kind of value, which separates "Corps JSON invalide" from the messages about a field.
    for (const auto& c : std::vector<Case>{
             {"POST", "/api/miniapp/projects", "{\"name\": \"Tronqu", "Corps JSON invalide"},
             {"POST", "/api/miniapp/projects", "[\"Nom\"]", "Corps JSON invalide"},
             {"POST", "/api/miniapp/projects", "{\"name\": 42}", "Nom requis"},
             {"POST", "/api/miniapp/projects", "{\"name\": \"A\", \"description\": {\"x\": 1}}",
              "description doit etre une chaine"},
             {"POST", "/api/miniapp/projects", deep, ""},
             {"PATCH", base, "{\"name\": \"Autre\"", "Corps JSON invalide"},
             {"PATCH", base, "{\"name\": [\"Autre\"]}", "Nom requis"},
             {"PATCH", base, "{\"model\": 3}", "Modele invalide (small/medium/null)"},
             {"PATCH", base, "{\"available_as_connector\": \"oui\"}", "available_as_connector doit etre un booleen"},
             {"PATCH", base, "{\"artifact_template\": false}", "artifact_template doit etre une chaine"},
             {"POST", base + "/script", "{\"source\": 12}", ""},
             {"POST", base + "/script", "{\"source\": \"def run(i):", "Corps JSON invalide"},
             {"POST", base + "/script", "\"def run(i): pass\"", "Corps JSON invalide"},
             {"POST", base + "/secrets", "{\"id\": 5, \"value\": \"x\"}", ""},
             {"POST", base + "/secrets", "{\"id\": \"x\"", "Corps JSON invalide"},
             {"POST", runnable + "/run", "{\"inputs\": [1, 2]}", "inputs doit etre un objet"},
             {"POST", runnable + "/run", "{\"inputs\": {\"n\": 1}", "Corps JSON invalide"},
             {"POST", "/api/miniapp/validate-script", "{\"source\": [\"x\"]}", ""},
             {"POST", "/api/miniapp/validate-script", "{\"source\": \"x", "Corps JSON invalide"},
             {"POST", "/api/miniapp/validate-script", Json{{"source", std::string(MAX_SCRIPT_BYTES + 1, '#')}}.dump(),
              "Script trop volumineux (max 1 Mo)"}}) {
        auto r = call(c.method, c.target, c.body);
        // Cut to 60 characters, since two of the bodies are very long and would flood a failure
        // message.
        const std::string what = std::string(c.method) + " " + c.target + " " + c.body.substr(0, 60);
        EXPECT_EQ(r.status, 400) << what << " -> " << r.body.substr(0, 200);
        Json j = json_of(r);
        EXPECT_EQ(j["ok"], false) << what;
        ASSERT_TRUE(j["error"].is_string()) << what;
        if (!c.error.empty()) {
            EXPECT_EQ(j["error"], c.error) << what;
        }
    }

    // Multipart bodies cut short or with no file part.
    for (const auto& [what, body] : std::vector<std::pair<std::string, std::string>>{
             {"truncated",
              std::string("--") + BOUNDARY +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.py\"\r\n\r\ndef run(i):"},
             {"no closing", std::string("--") + BOUNDARY},
             {"empty file", std::string("--") + BOUNDARY +
                                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.py\"\r\n\r\n\r\n--" +
                                BOUNDARY + "--\r\n"}}) {
        // The first body stops inside the file part, the second is a bare boundary, and the third
        // is complete but holds an empty file. Any message will do, as long as the status is 400
        // and the answer is JSON with an error text.
        auto r = multipart_body(base + "/script", body);
        EXPECT_EQ(r.status, 400) << what << " -> " << r.body.substr(0, 200);
        EXPECT_TRUE(json_of(r)["error"].is_string()) << what;
    }

    // A plain form is read like the multipart one.
    auto form = multipart_body("/api/miniapp/validate-script", "source=def+run%28i%29%3A%0A++++return+%7B%7D%0A",
                               "application/x-www-form-urlencoded");
    // In this encoding a plus sign is a space and %0A a line break, so the field decodes to a
    // two-line run(i) that returns an empty dictionary. Had the encoding been left undone, the
    // source would not be valid Python.
    EXPECT_EQ(form.status, 200) << form.body;

    Json after = json_of(call("GET", base));
    EXPECT_EQ(after["project"]["name"], "Intact");
    EXPECT_FALSE(after["has_script"]);
    // Two projects, the ones created at the top: none of the refused creations left one behind.
    // The empty list of runs on the next line says the same of the refused run requests.
    EXPECT_EQ(json_of(call("GET", "/api/miniapp/projects"))["projects"].size(), 2u);
    EXPECT_TRUE(json_of(call("GET", runnable))["runs"].empty());
}

// A disk that refuses the write is said with its cause, never as a project that does not exist
// (nor as a success).
TEST_F(MiniappRoutesTest, ARefusedWriteIsNotReportedAsAMissingProject) {
    ORBELO_REQUIRE_PREREQUISITE(::geteuid() == 0, "le dossier en lecture seule se monte en root");
    const std::string id = create("Rapport");
    const std::string path = "/api/miniapp/projects/" + id;
    ASSERT_EQ(upload(id, {{"source", CLEAN_SCRIPT}}).status, 200);
    // Kept as raw text, so the comparison at the end also catches a file rewritten with the same
    // fields.
    const std::string before = read_file(project_dir(id) / "meta.json").value_or("");
    struct Case {
        const char* method;
        std::string target;
        Json body;
        std::string refused;  // how the error starts
    };
    // The folder is read-only while `read_only` lives inside this thread, and the requests are
    // made from that same thread. join() ends the thread before the checks below, which look at
    // the files once the guard is gone. An ASSERT that fails in here leaves the lambda alone, so
    // those checks still run.
    std::thread([&] {
        orbelo::test::ReadOnlyFolder read_only(dir / "projects");
        ASSERT_TRUE(read_only.ok()) << read_only.problem();
        // One case for each kind of write: changing the record, deleting the folder, storing a
        // script, saving an explanation and creating a project. Each message names what was not
        // done before it gives the cause, and a null body means that the request is sent without
        // one.
        for (const auto& c : std::vector<Case>{
                 {"PATCH", path, {{"name", "Autre"}}, "Projet non enregistré : impossible d'écrire le fichier "},
                 {"DELETE", path, nullptr, "Projet non supprimé : impossible de supprimer le dossier "},
                 {"POST",
                  path + "/script",
                  {{"source", CLEAN_SCRIPT + "# v2\n"}},
                  "Script non enregistré : impossible d'écrire le fichier "},
                 {"POST", path + "/explain", nullptr, "Explication non enregistrée : impossible d'écrire le fichier "},
                 {"POST",
                  "/api/miniapp/projects",
                  {{"name", "Nouveau"}},
                  "Projet non enregistré : impossible de créer le dossier "}}) {
            auto r = call(c.method, c.target, c.body.is_null() ? std::string() : c.body.dump());
            // The status is 500, since the request was right and the disk was not; a 404 would
            // tell the user that the project is gone.
            EXPECT_EQ(r.status, 500) << c.method << " " << c.target << " " << r.body;
            const std::string error = json_of(r).value("error", "");
            // The expected text must open the message; what follows it is a path that differs from
            // run to run, so it is not compared.
            EXPECT_EQ(error.rfind(c.refused, 0), 0u) << error;
            EXPECT_NE(error.find("le dossier est en lecture seule"), std::string::npos) << error;
        }
    }).join();
    EXPECT_EQ(read_file(project_dir(id) / "meta.json").value_or(""), before);
    EXPECT_EQ(read_file(project_dir(id) / "script.py").value_or(""), CLEAN_SCRIPT);
    // The refused deletion kept the project, and the refused creation added none.
    EXPECT_EQ(json_of(call("GET", "/api/miniapp/projects"))["projects"].size(), 1u);
}

TEST_F(MiniappRoutesTest, PagesAreServedInTheFrame) {
    auto list = call("GET", "/v3/scripts");
    ASSERT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("/static/js/pages/scripts.js"), std::string::npos);
    // aria-current marks the active entry of the menu. The project view below highlights the same
    // entry, as it has none of its own.
    EXPECT_NE(list.body.find("href=\"/v3/scripts\" aria-current=\"page\""), std::string::npos);
    auto view = call("GET", "/v3/projects?id=x");
    // No project is called x, and the page is served all the same: the id in the address is not
    // checked when the frame is sent.
    ASSERT_EQ(view.status, 200);
    EXPECT_NE(view.body.find("/static/js/pages/projects.js"), std::string::npos);
    EXPECT_NE(view.body.find("href=\"/v3/scripts\" aria-current=\"page\""), std::string::npos);
}

// ---- the request bodies, read without the app: each field absent, null, of another kind,
// empty, too long or out of range, and bodies that are no object.

// A record as JSON, to compare whole; a refusal as {"error": its text}.
template <class T, class Show>
Json outcome(const Result<T>& r, Show show) {
    // Turns both outcomes into JSON so that a table can hold the expected result in a single
    // column. All refusals of these parsers have to be of the kind invalid_input, checked here
    // once for every test below; with another kind the check fails, but the comparison still goes
    // on.
    if (!r) {
        EXPECT_EQ(r.error().kind, ErrorKind::invalid_input) << r.error().message;
        return Json{{"error", r.error().message}};
    }
    return show(*r);
}

struct BodyCase {
    const char* what;
    Json body;
    Json expected;  // the record as its show() renders it, or {"error": text}
};
Json refusal(const char* text) { return Json{{"error", text}}; }

// 199 letters and one accented letter: 200 characters, but 201 bytes in UTF-8. It is accepted only
// if the limit counts characters, so a check on the byte length would fail the "longest" cases.
const std::string NAME_200 = std::string(199, 'a') + "é";
// Built the same way, 500 characters in 501 bytes.
const std::string TEXT_500 = std::string(499, 'd') + "é";

TEST(MiniappBodies, NewProject) {
    auto show = [](const NewProjectRequest& r) { return Json{{"name", r.name}, {"description", r.description}}; };
    // An absent and a null description both become an empty text, while a number or an object is
    // refused. A null body is read like an empty object and so fails on the name, whereas a list
    // or a text is refused as a body. With two faults, the name is reported.
    for (const auto& c : std::vector<BodyCase>{
             {"valid, trimmed",
              {{"name", "  Rapport "}, {"description", " essai "}},
              {{"name", "Rapport"}, {"description", "essai"}}},
             {"no description", {{"name", "R"}}, {{"name", "R"}, {"description", ""}}},
             {"null description", {{"name", "R"}, {"description", nullptr}}, {{"name", "R"}, {"description", ""}}},
             {"longest",
              {{"name", NAME_200}, {"description", TEXT_500}},
              {{"name", NAME_200}, {"description", TEXT_500}}},
             {"null body", nullptr, refusal("Nom requis")},
             {"empty body", Json::object(), refusal("Nom requis")},
             {"null name", {{"name", nullptr}}, refusal("Nom requis")},
             {"number name", {{"name", 42}}, refusal("Nom requis")},
             {"list name", {{"name", {"R"}}}, refusal("Nom requis")},
             {"blank name", {{"name", " \t "}}, refusal("Nom requis")},
             {"long name", {{"name", NAME_200 + "a"}}, refusal("Nom trop long (max 200 caracteres)")},
             {"line break", {{"name", "a\nb"}}, refusal("Nom invalide : caractère de contrôle")},
             {"NUL", {{"name", std::string("a\0b", 3)}}, refusal("Nom invalide : caractère de contrôle")},
             {"number description", {{"name", "R"}, {"description", 5}}, refusal("description doit etre une chaine")},
             {"object description",
              {{"name", "R"}, {"description", {{"x", 1}}}},
              refusal("description doit etre une chaine")},
             {"long description",
              {{"name", "R"}, {"description", TEXT_500 + "d"}},
              refusal("Description trop longue (max 500 caracteres)")},
             {"two faults", {{"name", ""}, {"description", 5}}, refusal("Nom requis")},
             {"list body", Json::array({"R"}), refusal("Corps JSON invalide")},
             {"text body", "R", refusal("Corps JSON invalide")}}) {
        EXPECT_EQ(outcome(parse_new_project(c.body), show), c.expected) << c.what;
    }
}

TEST(MiniappBodies, ProjectUpdate) {
    // Writes out only the fields that were given, so the comparison tells a field that was left
    // out from one that was sent empty. That difference decides whether an update touches the
    // stored value.
    auto show = [](const ws::ProjectConfigUpdate& u) {
        Json out = Json::object();
        auto put = [&](const char* key, const auto& v) {
            if (v) out[key] = *v;
        };
        put("name", u.name);
        put("description", u.description);
        put("prompt", u.prompt);
        put("connectors", u.connectors);
        put("artifact_template", u.artifact_template);
        put("artifact_template_id", u.artifact_template_id);
        put("artifact_template_ids", u.artifact_template_ids);
        // The model is an optional inside an optional. An empty outer one means the field was not
        // sent; a full outer one with an empty inner one means null was sent, which resets the
        // model. Treating the two alike would either lose the reset or reset the model at every
        // update.
        if (u.model) out["model"] = *u.model ? Json(**u.model) : Json(nullptr);
        put("routing_keywords", u.routing_keywords);
        put("available_as_connector", u.available_as_connector);
        put("mini_app_enabled", u.mini_app_enabled);
        return out;
    };
    // Mixes good and odd values. The number among the connectors and the `false` among the
    // template ids are dropped, the single template id 5 becomes the text "5", and the repeated t1
    // stays. "ÉTÉ" has to become "été", so putting keywords in lower case must handle more than
    // ASCII letters.
    const Json full = {{"name", " Rapport "},
                       {"description", ""},
                       {"prompt", "Sois bref"},
                       {"connectors", {"memory", 3, "gmail"}},
                       {"artifact_template", "docx"},
                       {"artifact_template_id", 5},
                       {"artifact_template_ids", {"t1", "t1", false}},
                       {"model", "medium"},
                       {"routing_keywords", {"  Rapport ", "rapport", "", 3, "ÉTÉ"}},
                       {"available_as_connector", true},
                       {"mini_app_enabled", false}};
    // Templates are counted before the odd values are removed: "a", "b", "c" and 4 are refused as
    // four entries, though only three are texts. In the case about the order of checks, the flag
    // comes first in the body but the model is reported, so the order is that of the parser and
    // not of the JSON. Null clears the model and the template id, and is refused for the other
    // fields tried with it.
    for (const auto& c : std::vector<BodyCase>{
             {"nothing given", Json::object(), Json::object()},
             {"null body", nullptr, Json::object()},
             {"every field",
              full,
              {{"name", "Rapport"},
               {"description", ""},
               {"prompt", "Sois bref"},
               {"connectors", {"memory", "gmail"}},
               {"artifact_template", "docx"},
               {"artifact_template_id", "5"},
               {"artifact_template_ids", {"t1", "t1"}},
               {"model", "medium"},
               {"routing_keywords", {"rapport", "été"}},
               {"available_as_connector", true},
               {"mini_app_enabled", false}}},
             {"model back to the global tier", {{"model", nullptr}}, {{"model", nullptr}}},
             {"no template", {{"artifact_template_id", nullptr}}, {{"artifact_template_id", ""}}},
             {"longest",
              {{"name", NAME_200}, {"description", TEXT_500}},
              {{"name", NAME_200}, {"description", TEXT_500}}},
             {"null name", {{"name", nullptr}}, refusal("Nom requis")},
             {"number name", {{"name", 3}}, refusal("Nom requis")},
             {"blank name", {{"name", "  "}}, refusal("Nom requis")},
             {"long name", {{"name", NAME_200 + "a"}}, refusal("Nom trop long (max 200 caracteres)")},
             {"tab in name", {{"name", "a\tb"}}, refusal("Nom invalide : caractère de contrôle")},
             {"unknown model", {{"model", "large"}}, refusal("Modele invalide (small/medium/null)")},
             {"empty model", {{"model", ""}}, refusal("Modele invalide (small/medium/null)")},
             {"number model", {{"model", 1}}, refusal("Modele invalide (small/medium/null)")},
             {"null connectors", {{"connectors", nullptr}}, refusal("connectors doit etre une liste")},
             {"text connectors", {{"connectors", "memory"}}, refusal("connectors doit etre une liste")},
             {"object template ids",
              {{"artifact_template_ids", {{"t1", true}}}},
              refusal("artifact_template_ids doit etre une liste")},
             {"four template ids",
              {{"artifact_template_ids", {"a", "b", "c", 4}}},
              refusal("Maximum 3 templates par projet")},
             {"text keywords", {{"routing_keywords", "rapport"}}, refusal("routing_keywords doit etre une liste")},
             {"null description", {{"description", nullptr}}, refusal("description doit etre une chaine")},
             {"long description",
              {{"description", TEXT_500 + "d"}},
              refusal("Description trop longue (max 500 caracteres)")},
             {"number prompt", {{"prompt", 3}}, refusal("prompt doit etre une chaine")},
             {"false template", {{"artifact_template", false}}, refusal("artifact_template doit etre une chaine")},
             {"text flag", {{"available_as_connector", "oui"}}, refusal("available_as_connector doit etre un booleen")},
             {"number flag", {{"mini_app_enabled", 1}}, refusal("mini_app_enabled doit etre un booleen")},
             {"null flag", {{"mini_app_enabled", nullptr}}, refusal("mini_app_enabled doit etre un booleen")},
             {"faults in the order of the checks",
              {{"mini_app_enabled", 1}, {"prompt", 3}, {"model", "x"}, {"name", "ok"}},
              refusal("Modele invalide (small/medium/null)")},
             {"list body", Json::array(), refusal("Corps JSON invalide")},
             {"number body", 3, refusal("Corps JSON invalide")}}) {
        EXPECT_EQ(outcome(parse_project_update(c.body), show), c.expected) << c.what;
    }
}

TEST(MiniappBodies, SecretValue) {
    auto show = [](const SecretValueRequest& r) { return Json{{"id", r.id}, {"value", r.value}}; };
    const std::vector<std::string> declared = {"cle_api-meteo", "mistral"};
    // The rule for reserved ids is passed in as a function, so the parser can be tested without a
    // key store.
    auto reserved = [](const std::string& id) { return id == "mistral"; };
    // 4096 characters in 4097 bytes, again to show that characters are counted.
    const std::string longest = std::string(4095, 'v') + "é";
    // The checks run in a fixed order: declared, then reserved, then the value. An undeclared id
    // without a value is reported as undeclared, and "mistral" without a value as reserved, so the
    // user is not asked for a value that would be refused anyway. A missing, null or numeric id
    // counts as undeclared.
    for (const auto& c : std::vector<BodyCase>{
             {"valid, trimmed",
              {{"id", " cle_api-meteo "}, {"value", " sk-1 "}},
              {{"id", "cle_api-meteo"}, {"value", "sk-1"}}},
             {"longest value",
              {{"id", "cle_api-meteo"}, {"value", longest}},
              {{"id", "cle_api-meteo"}, {"value", longest}}},
             {"no id", {{"value", "x"}}, refusal("Secret non declare par ce script")},
             {"null id", {{"id", nullptr}, {"value", "x"}}, refusal("Secret non declare par ce script")},
             {"number id", {{"id", 5}, {"value", "x"}}, refusal("Secret non declare par ce script")},
             {"empty id", {{"id", ""}, {"value", "x"}}, refusal("Secret non declare par ce script")},
             {"undeclared", {{"id", "autre"}, {"value", "x"}}, refusal("Secret non declare par ce script")},
             {"provider's key", {{"id", "mistral"}, {"value", "x"}}, refusal(PROVIDER_SECRET_RESERVED)},
             {"no value", {{"id", "cle_api-meteo"}}, refusal("Valeur requise")},
             {"null value", {{"id", "cle_api-meteo"}, {"value", nullptr}}, refusal("Valeur requise")},
             {"list value", {{"id", "cle_api-meteo"}, {"value", {"x"}}}, refusal("Valeur requise")},
             {"blank value", {{"id", "cle_api-meteo"}, {"value", " \n "}}, refusal("Valeur requise")},
             {"long value",
              {{"id", "cle_api-meteo"}, {"value", longest + "v"}},
              refusal("Valeur trop longue (max 4096)")},
             {"undeclared and no value", {{"id", "autre"}}, refusal("Secret non declare par ce script")},
             {"reserved and no value", {{"id", "mistral"}}, refusal(PROVIDER_SECRET_RESERVED)},
             {"null body", nullptr, refusal("Secret non declare par ce script")},
             {"list body", Json::array({"cle_api-meteo"}), refusal("Corps JSON invalide")}}) {
        EXPECT_EQ(outcome(parse_secret_value(c.body, declared, reserved), show), c.expected) << c.what;
    }
}

TEST(MiniappBodies, RunRequest) {
    auto show = [](const RunRequest& r) { return r.inputs; };
    // Absent and null inputs both stand for an empty object, so a script without a form can be run
    // with no body at all. Any other kind is refused instead of being passed to the script.
    for (const auto& c :
         std::vector<BodyCase>{{"inputs", {{"inputs", {{"n", 21}}}}, {{"n", 21}}},
                               {"empty inputs", {{"inputs", Json::object()}}, Json::object()},
                               {"no inputs", Json::object(), Json::object()},
                               {"null inputs", {{"inputs", nullptr}}, Json::object()},
                               {"null body", nullptr, Json::object()},
                               {"list inputs", {{"inputs", {1, 2}}}, refusal("inputs doit etre un objet")},
                               {"number inputs", {{"inputs", 3}}, refusal("inputs doit etre un objet")},
                               {"text inputs", {{"inputs", "n=1"}}, refusal("inputs doit etre un objet")},
                               {"list body", Json::array(), refusal("Corps JSON invalide")}}) {
        EXPECT_EQ(outcome(parse_run_request(c.body), show), c.expected) << c.what;
    }
}

TEST(MiniappBodies, ScriptConsentAndSource) {
    auto consent = [](const ScriptConsent& c) {
        return Json{{"grant", c.grant_llm_access}, {"acknowledge", c.acknowledge_risk}};
    };
    // Form fields arrive as text, so "true" counts as consent, whatever its case and the spaces
    // around it. Everything else tried here, such as 1, "oui", a list holding true or null, means
    // no consent and is not an error: an unclear value must not grant anything.
    for (const auto& c :
         std::vector<BodyCase>{{"none", Json::object(), {{"grant", false}, {"acknowledge", false}}},
                               {"null body", nullptr, {{"grant", false}, {"acknowledge", false}}},
                               {"true",
                                {{"grant_llm_access", true}, {"acknowledge_risk", true}},
                                {{"grant", true}, {"acknowledge", true}}},
                               {"texts",
                                {{"grant_llm_access", " TRUE "}, {"acknowledge_risk", "true"}},
                                {{"grant", true}, {"acknowledge", true}}},
                               {"other texts",
                                {{"grant_llm_access", "oui"}, {"acknowledge_risk", ""}},
                                {{"grant", false}, {"acknowledge", false}}},
                               {"other kinds",
                                {{"grant_llm_access", 1}, {"acknowledge_risk", {true}}},
                                {{"grant", false}, {"acknowledge", false}}},
                               {"null", {{"grant_llm_access", nullptr}}, {{"grant", false}, {"acknowledge", false}}},
                               {"list body", Json::array({true}), refusal("Corps JSON invalide")}}) {
        EXPECT_EQ(outcome(parse_script_consent(c.body), consent), c.expected) << c.what;
    }

    auto source = [](const ScriptSourceRequest& r) { return Json(r.source); };
    // Exactly at the limit and therefore accepted; one more byte gives the refusal in the same
    // table.
    const std::string biggest(MAX_SCRIPT_BYTES, '#');
    for (const auto& c :
         std::vector<BodyCase>{{"source", {{"source", "print(1)\n"}}, "print(1)\n"},
                               {"biggest", {{"source", biggest}}, biggest},
                               {"none", Json::object(), refusal("Source vide")},
                               {"null", {{"source", nullptr}}, refusal("Source vide")},
                               {"list", {{"source", {"x"}}}, refusal("Source vide")},
                               {"empty", {{"source", ""}}, refusal("Source vide")},
                               {"too big", {{"source", biggest + "#"}}, refusal("Script trop volumineux (max 1 Mo)")},
                               {"text body", "print(1)", refusal("Corps JSON invalide")}}) {
        EXPECT_EQ(outcome(parse_script_source(c.body), source), c.expected) << c.what;
    }
}

TEST(MiniappBodies, ScriptUpload) {
    // A long content is replaced by its size, so that a failed comparison does not print a
    // megabyte of text.
    auto show = [](const ScriptUpload& u) {
        return Json{{"bytes", u.bytes.size() > 40 ? std::to_string(u.bytes.size()) + " octets" : u.bytes},
                    {"filename", u.filename},
                    {"grant", u.consent.grant_llm_access}};
    };
    struct Case {
        const char* what;
        Json fields;
        std::optional<UploadedFile> file;
        Json expected;
    };
    // The expected "1048576 octets" below is this length written out, 1024 × 1024, so a change of
    // the limit has to be made there too.
    const std::string biggest(MAX_SCRIPT_BYTES, '#');
    const std::string long_stem(300, 'r');
    // A file takes precedence over a source sent with it, and a source is named script.py. An
    // empty file or source counts as nothing sent. The extension is checked before the size, as
    // the text file that is also too big shows, and ".py" alone is refused because no name is left
    // in front of the extension.
    for (const auto& c : std::vector<Case>{
             {"source",
              {{"source", "print(1)"}, {"grant_llm_access", "true"}},
              std::nullopt,
              {{"bytes", "print(1)"}, {"filename", "script.py"}, {"grant", true}}},
             {"biggest source",
              {{"source", biggest}},
              std::nullopt,
              {{"bytes", "1048576 octets"}, {"filename", "script.py"}, {"grant", false}}},
             {"file",
              Json::object(),
              UploadedFile{"Rapport.PY", "print(2)"},
              {{"bytes", "print(2)"}, {"filename", "Rapport.py"}, {"grant", false}}},
             {"file named outside",
              Json::object(),
              UploadedFile{"../Double nombre.py", "x=1"},
              {{"bytes", "x=1"}, {"filename", "Double_nombre.py"}, {"grant", false}}},
             {"long file name",
              Json::object(),
              UploadedFile{long_stem + ".py", "x=1"},
              {{"bytes", "x=1"},
               {"filename", long_stem.substr(0, MAX_SCRIPT_FILE_NAME_BYTES - 3) + ".py"},
               {"grant", false}}},
             {"the file wins over a source",
              {{"source", "print(1)"}},
              UploadedFile{"a.py", "print(3)"},
              {{"bytes", "print(3)"}, {"filename", "a.py"}, {"grant", false}}},
             {"nothing", Json::object(), std::nullopt, refusal("Aucun fichier ni source fournie")},
             {"null source", {{"source", nullptr}}, std::nullopt, refusal("Aucun fichier ni source fournie")},
             {"number source", {{"source", 12}}, std::nullopt, refusal("Aucun fichier ni source fournie")},
             {"empty source", {{"source", ""}}, std::nullopt, refusal("Aucun fichier ni source fournie")},
             {"empty file", Json::object(), UploadedFile{"a.py", ""}, refusal("Aucun fichier ni source fournie")},
             {"source too big",
              {{"source", biggest + "#"}},
              std::nullopt,
              refusal("Script trop volumineux (max 1 Mo)")},
             {"file too big", Json::object(), UploadedFile{"a.py", biggest + "#"},
              refusal("Fichier trop volumineux (max 1 Mo)")},
             {"not python", Json::object(), UploadedFile{"notes.txt", "x"},
              refusal("Seuls les fichiers .py sont acceptes")},
             {"only an extension", Json::object(), UploadedFile{".py", "x"},
              refusal("Seuls les fichiers .py sont acceptes")},
             {"not python and too big", Json::object(), UploadedFile{"a.txt", biggest + "#"},
              refusal("Seuls les fichiers .py sont acceptes")},
             {"list fields", Json::array({"print(1)"}), std::nullopt, refusal("Corps JSON invalide")}}) {
        EXPECT_EQ(outcome(parse_script_upload(c.fields, c.file), show), c.expected) << c.what;
    }
}

class MiniappHostedTest : public MiniappRoutesTest {
protected:
    void SetUp() override {
        // The server has to be running before its address is used for the two clients below. The
        // bucket and the empty table are there before the first request, so uploads and
        // publications have somewhere to go.
        fake.start();
        fake.create_bucket(SCRIPTS_BUCKET);
        fake.set_rows(LIBRARY_TEMPLATES_TABLE, orbelo::test::SupabaseJson::array());
        start(true);
        // The user and the session come after start(true). This order is fine because the route
        // services read these fields when a request arrives.
        const std::string uid = fake.add_user("ana@example.com", "secret-pw");
        hosted_user = User{uid, "ana@example.com"};
        access_token = fake.issue_session("ana@example.com")["access_token"];
        // The user's client carries the public key and works with the access token above;
        // publishing uses a separate client with the service key.
        client = std::make_shared<SupabaseClient>(fake.url(), fake.anon_key());
        LibraryPublishServices p;
        p.backend_configured = [] { return true; };
        p.admin = [this] { return admin; };
        p.signing_key = [this] { return signing; };
        // Key version 2 is bound to this fixture's signer. The version in `signing` has to agree
        // with it, or each publication would be refused.
        p.trusted_keys = [this] { return ScriptKeys{{2, signer.public_hex()}}; };
        set_library_publish_services(p);
        admin = std::make_shared<SupabaseClient>(fake.url(), fake.service_key());
        signing = ScriptSigningKey{signer.private_hex(), 2};
    }
    void TearDown() override {
        // The app and its services go first and the server last, so nothing is left that could
        // still call a stopped backend.
        MiniappRoutesTest::TearDown();
        fake.stop();
    }

    orbelo::test::FakeSupabase fake;
    orbelo::test::Ed25519Signer signer;
    std::shared_ptr<const SupabaseClient> admin;
    std::optional<ScriptSigningKey> signing;
};

TEST_F(MiniappHostedTest, PublishingSignsTheScriptAndCountsVersions) {
    const std::string id = create("Rapport hebdo (v2)");
    const std::string publish = "/api/miniapp/projects/" + id + "/publish";
    EXPECT_EQ(json_of(call("POST", publish))["error"], "Aucun script à publier");
    // With a hosted backend, storing a script also copies it to the bucket, under the user's id
    // and then the project's id.
    ASSERT_EQ(upload(id, {{"source", CLEAN_SCRIPT}}).status, 200);
    // The uploaded copy in the user's folder of the storage.
    EXPECT_EQ(fake.object(SCRIPTS_BUCKET, hosted_user->id + "/" + id + ".py"), CLEAN_SCRIPT);

    auto first = call("POST", publish);
    ASSERT_EQ(first.status, 200) << first.body;
    // The published id is made from the project's name: "Rapport hebdo (v2)" is put in lower case,
    // its spaces become hyphens and its parentheses disappear.
    EXPECT_EQ(json_of(first), (Json{{"ok", true}, {"id", "rapport-hebdo-v2"}, {"version", 1}, {"created", true}}));
    auto second = json_of(call("POST", publish));
    // Publishing again updates the same row and raises its version, even though the script is the
    // same; there is still one row afterwards.
    EXPECT_EQ(second["version"], 2);
    EXPECT_FALSE(second["created"]);
    auto rows = fake.rows(LIBRARY_TEMPLATES_TABLE);
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(row["type"], "project");
    EXPECT_EQ(row["platform"], "all");
    EXPECT_EQ(row["data"]["launch_modes"][0], "miniapp");
    EXPECT_EQ(row["data"]["key_version"], 2);
    // What an install checks.
    EXPECT_TRUE(verify_script_signature(row["data"]["script"], row["data"]["signature"], 2,
                                        ScriptKeys{{2, signer.public_hex()}}));

    // No key the installs trust: nothing is written.
    signing = ScriptSigningKey{orbelo::test::Ed25519Signer().private_hex(), 2};
    // The new signer claims the same version number, 2, but holds another key. The match is thus
    // made on the signature itself, and before the write, since the stored version is still 2
    // further down.
    auto untrusted = call("POST", publish);
    EXPECT_EQ(untrusted.status, 500);
    EXPECT_EQ(json_of(untrusted)["error"],
              "Erreur lors de la publication : Signature non reconnue par les clés de confiance (version 2)");
    signing.reset();
    EXPECT_EQ(json_of(call("POST", publish))["error"],
              "Erreur lors de la publication : Clé de signature des scripts non configurée");
    EXPECT_EQ(fake.rows(LIBRARY_TEMPLATES_TABLE)[0]["version"], 2);

    // A dangerous script stays the user's, even with its risk accepted.
    signing = ScriptSigningKey{signer.private_hex(), 2};
    // The signing key was put back just above, so this refusal comes from the script and not from
    // the key. Accepting the risk lets the user store the script, but it does not let it reach
    // others.
    ASSERT_EQ(upload(id, {{"source", DANGEROUS_SCRIPT}, {"acknowledge_risk", true}}).status, 200);
    auto refused = call("POST", publish);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(json_of(refused)["error"], "Script bloqué — risque de sécurité non reconnu");
    EXPECT_EQ(fake.rows(LIBRARY_TEMPLATES_TABLE)[0]["version"], 2);
    admin.reset();
    // A harmless source has to be stored again first; otherwise the security refusal would come
    // before the missing admin client. The answer then gives the general message without a cause.
    ASSERT_EQ(upload(id, {{"source", CLEAN_SCRIPT}}).status, 200);
    EXPECT_EQ(json_of(call("POST", publish))["error"], "Erreur lors de la publication");
}

TEST_F(MiniappHostedTest, TheLibraryRoutePublishesTemplates) {
    struct Case {
        Json body;
        int status;
        const char* error;
    };
    // The bodies without a type get as far as the check on the data or the platform, so a missing
    // type has a default. A type that is a number or a list is refused and does not fall back on
    // that default.
    for (const auto& c : std::vector<Case>{{Json::object(), 400, "id requis"},
                                           {{{"id", "x"}, {"type", "prompt"}, {"data", Json::object()}},
                                            400,
                                            "type invalide — attendu: agent, group, mcp, project, script"},
                                           {{{"id", "x"}, {"data", "texte"}}, 400, "data doit être un objet JSON"},
                                           {{{"id", "x"}, {"data", Json::object()}, {"platform", "linux"}},
                                            400,
                                            "platform invalide — attendu: all, mac, windows"},
                                           // Values that are no text are refused, not read as the default.
                                           {{{"id", "x"}, {"type", 5}, {"data", Json::object()}},
                                            400,
                                            "type invalide — attendu: agent, group, mcp, project, script"},
                                           {{{"id", "x"}, {"type", Json::array({"agent"})}, {"data", Json::object()}},
                                            400,
                                            "type invalide — attendu: agent, group, mcp, project, script"},
                                           {{{"id", "x"}, {"data", Json::object()}, {"platform", false}},
                                            400,
                                            "platform invalide — attendu: all, mac, windows"}}) {
        auto r = send("POST", "/api/library/publish", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(json_of(r)["error"], c.error);
    }
    // No type and no platform are given, and the id has spaces around it, which the answer shows
    // removed.
    const Json agent = {{"id", " redacteur "}, {"data", {{"name", "Rédacteur"}}}, {"changelog", " v1 "}};
    EXPECT_EQ(json_of(send("POST", "/api/library/publish", agent)),
              (Json{{"ok", true}, {"id", "redacteur"}, {"version", 1}, {"created", true}}));
    // The library route counts versions as the project route does: the same id published again
    // becomes version 2.
    EXPECT_EQ(json_of(send("POST", "/api/library/publish", agent))["version"], 2);
    // A script template goes out signed.
    auto script = send("POST", "/api/library/publish",
                       {{"id", "meteo"},
                        {"type", "script"},
                        {"data", {{"script", "def run(i):\n    return {}\n"}, {"signature", "00"}}}});
    // The request brought a signature of its own, "00". The stored row has to verify against the
    // signer's public key, so the value sent by the caller is replaced and not kept.
    ASSERT_EQ(script.status, 200) << script.body;
    // The table also holds the agent published above, which is why the row is picked by its id.
    for (const auto& row : fake.rows(LIBRARY_TEMPLATES_TABLE)) {
        if (row["id"] == "meteo") {
            EXPECT_TRUE(verify_script_signature(row["data"]["script"], row["data"]["signature"], 2,
                                                ScriptKeys{{2, signer.public_hex()}}));
        }
    }
    admin.reset();
    // Unlike the project route, this one says that the admin client is missing.
    EXPECT_EQ(json_of(send("POST", "/api/library/publish", agent))["error"], "Admin Supabase non configuré");
}

}  // namespace
}  // namespace orbelo::api::test
