// The memory route group through the whole app over a private memory.jsonl.
#include <thread>

#include "api/blueprints/memory.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "base/files.hpp"
#include "control_fixture.hpp"

namespace orbelo::api::test {
namespace {

// Exercises the memory routes at two levels: requests sent through the built app, and the body
// parsers called directly on parsed JSON. The route tests go through call(), read the replies as
// JSON and compare them with the graph route and with the text of memory.jsonl, so what is served
// and what is stored are both checked. Inside one route test the requests build on each other, so
// their order matters. The parser tests are tables whose rows stand alone, each giving a body and
// the record or message it must produce.
class MemoryRoutesTest : public ControlRoutesTest {
protected:
    // Replaces the base SetUp without calling it, so these two calls are all the preparation done
    // at this level. GoogleTest runs it before each TEST_F, on a new fixture object.
    void SetUp() override {
        make_stores();
        build();
    }
    // Lets a test read or replace the stored text without going through a route.
    // TypesLocationAndPage checks that the location route reports this same path.
    fs::path file() const { return dir.path() / "memory.jsonl"; }
    // Asks the route rather than the file, so it shows what a client would see. The status is not
    // looked at here.
    Json graph() { return json_of(call("GET", "/api/memory")); }
    // Names come back in the order the route lists them, so a comparison with this vector checks
    // order as well as content.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        // Held in a local because looping over graph()["entities"] directly would, before C++23,
        // walk a reference into a temporary already destroyed.
        const Json g = graph();
        for (const auto& e : g["entities"]) out.push_back(e["name"]);
        return out;
    }
};

// Builds one graph step by step, refused requests included, then checks the result through single
// reads, search, export, the stored text and a cascading delete.
TEST_F(MemoryRoutesTest, EntitiesRelationsAndObservationsFollowTheirRules) {
    struct Step {
        const char* method;
        const char* target;
        const char* body;
        int status;
        const char* error;  // nullptr: ok true
    };
    // Rows run in order on the same graph: the second "Léa" is refused because the first was
    // stored, and the final rename needs the name "Acme" to have been refused just before. A
    // repeated relation answers 400, while a repeated observation answers 200. Names in the path
    // are percent-encoded UTF-8, so L%C3%A9a is Léa.
    const Step steps[] = {
        {"POST", "/api/memory", R"({"name":"Léa","entityType":"personne","observations":["joue du piano"]})", 200,
         nullptr},
        {"POST", "/api/memory", R"({"name":"Acme"})", 200, nullptr},
        {"POST", "/api/memory", R"({"name":"relations","entityType":"concept"})", 200, nullptr},
        {"POST", "/api/memory", R"({"name":"Léa"})", 400, "Entity already exists"},
        {"POST", "/api/memory", "", 400, "No data"},
        {"POST", "/api/memory", "{}", 400, "No data"},
        {"POST", "/api/memory", R"({"name":"  "})", 400, "Name required"},
        {"POST", "/api/memory", R"({"entityType":"lieu"})", 400, "Name required"},
        {"POST", "/api/memory", R"({"name":"X","observations":"pas une liste"})", 400, INVALID_FIELD_MESSAGE},
        {"POST", "/api/memory", R"({"name":)", 400, INVALID_JSON_MESSAGE},
        {"POST", "/api/memory/relations", R"({"from":"Léa","to":"Acme","relationType":"travaille chez"})", 200,
         nullptr},
        {"POST", "/api/memory/relations", R"({"from":"Léa","to":"Acme","relationType":"travaille chez"})", 400,
         "Entities not found or relation exists"},
        {"POST", "/api/memory/relations", R"({"from":"Léa","to":"Personne","relationType":"connaît"})", 400,
         "Entities not found or relation exists"},
        {"POST", "/api/memory/relations", R"({"from":"Léa","to":"Acme"})", 400, "from, to, and relationType required"},
        {"POST", "/api/memory/relations", "{}", 400, "No data"},
        {"DELETE", "/api/memory/relations", R"({"from":"Léa","to":"Acme","relationType":"connaît"})", 404,
         "Relation not found"},
        {"POST", "/api/memory/L%C3%A9a/observations", R"({"observation":"aime le thé"})", 200, nullptr},
        {"POST", "/api/memory/L%C3%A9a/observations", R"({"observation":"aime le thé"})", 200, nullptr},
        {"POST", "/api/memory/L%C3%A9a/observations", "{}", 400, "Observation required"},
        {"POST", "/api/memory/Inconnu/observations", R"({"observation":"x"})", 404, "Entity not found"},
        {"DELETE", "/api/memory/L%C3%A9a/observations", R"({"observation":"absente"})", 404,
         "Entity or observation not found"},
        {"DELETE", "/api/memory/L%C3%A9a/observations", R"({"observation":"joue du piano"})", 200, nullptr},
        {"PUT", "/api/memory/L%C3%A9a", "{}", 400, "No data"},
        {"PUT", "/api/memory/L%C3%A9a", R"({"name":"Acme"})", 404, "Entity not found or name already taken"},
        {"PUT", "/api/memory/Inconnu", R"({"entityType":"lieu"})", 404, "Entity not found or name already taken"},
        {"PUT", "/api/memory/L%C3%A9a", R"({"name":"Léa Martin","entityType":""})", 200, nullptr},
        {"GET", "/api/memory/L%C3%A9a", "", 404, "Entity not found"},
        {"DELETE", "/api/memory/Inconnu", "", 404, "Entity not found"},
    };
    // The checks do not stop the loop, so one wrong row is reported with its request and the rest
    // still run. A failed early step can therefore make later rows fail too.
    for (const auto& s : steps) {
        auto r = call(s.method, s.target, s.body);
        EXPECT_EQ(r.status, s.status) << s.method << " " << s.target << " " << s.body << " -> " << r.body;
        Json j = json_of(r);
        // A refusal must carry the exact message, not just the right status.
        if (s.error)
            EXPECT_EQ(j["error"], s.error) << s.method << " " << s.target << " " << s.body;
        else
            EXPECT_EQ(j["ok"], true) << s.method << " " << s.target << " " << s.body;
    }

    // The rename carried the relation; the observation added twice is there once.
    auto lea = json_of(call("GET", "/api/memory/L%C3%A9a%20Martin"));
    // The rename also sent an empty entityType, and "personne" is still there: an empty text
    // leaves the field alone. "joue du piano" was removed by its own step.
    EXPECT_EQ(lea["entity"], (Json{{"type", "entity"},
                                   {"name", "Léa Martin"},
                                   {"entityType", "personne"},
                                   {"observations", {"aime le thé"}}}));
    // Json::array spells out a list of one relation, since bare braces around a single element can
    // be read as that element itself.
    EXPECT_EQ(
        lea["relations"],
        (Json::array(
            {{{"type", "relation"}, {"from", "Léa Martin"}, {"to", "Acme"}, {"relationType", "travaille chez"}}})));
    // An entity named like a fixed path is still reachable with the methods that path lacks.
    EXPECT_EQ(json_of(call("GET", "/api/memory/relations"))["entity"]["entityType"], "concept");
    // Acme was created without an entityType, so this is the default.
    EXPECT_EQ(json_of(call("GET", "/api/memory/Acme"))["entity"]["entityType"], "autre");

    // Search is case-insensitive over names, types, observations and relations.
    Json found = json_of(call("GET", "/api/memory/search?q=L%C3%89A"));
    // The query decodes to "LÉA", so the match needs É folded to é; lowering ASCII letters alone
    // would miss it. The relation counted next has the name as its "from" end.
    ASSERT_EQ(found["entities"].size(), 1u);
    EXPECT_EQ(found["relations"].size(), 1u);
    // "THÉ" occurs in no name or type here, only in the observation "aime le thé".
    EXPECT_EQ(json_of(call("GET", "/api/memory/search?q=TH%C3%89"))["entities"][0]["name"], "Léa Martin");
    // Without q nothing is filtered out: Léa Martin, Acme and relations all come back.
    EXPECT_EQ(json_of(call("GET", "/api/memory/search"))["entities"].size(), 3u);
    EXPECT_EQ(json_of(call("GET", "/api/memory/export")), graph());

    // The file holds entities then relations, one line each, non-ASCII kept.
    auto text = read_file(file()).value_or("");
    // An exact comparison fixes the key order, the compact form and the final newline. Entities
    // stay in creation order, and the renamed one keeps its first place. No trace of the refused
    // steps may appear, such as an entity "X".
    EXPECT_EQ(
        text,
        "{\"type\":\"entity\",\"name\":\"Léa Martin\",\"entityType\":\"personne\",\"observations\":[\"aime le thé\"]}\n"
        "{\"type\":\"entity\",\"name\":\"Acme\",\"entityType\":\"autre\",\"observations\":[]}\n"
        "{\"type\":\"entity\",\"name\":\"relations\",\"entityType\":\"concept\",\"observations\":[]}\n"
        "{\"type\":\"relation\",\"from\":\"Léa Martin\",\"to\":\"Acme\",\"relationType\":\"travaille chez\"}\n");

    // Deleting an entity takes its relations along.
    ASSERT_EQ(call("DELETE", "/api/memory/Acme").status, 200);
    // The relation went from Léa Martin to Acme, so it must go even though its other end still
    // exists.
    EXPECT_TRUE(graph()["relations"].empty());
    EXPECT_EQ(names(), (std::vector<std::string>{"Léa Martin", "relations"}));
    // Mutations need the token header.
    EXPECT_EQ(call("DELETE", "/api/memory/relations", "{}", false).status, 403);
}

// Checks the fixed lists offered to clients, the reported file location and the page that shows
// the graph.
TEST_F(MemoryRoutesTest, TypesLocationAndPage) {
    Json types = json_of(call("GET", "/api/memory/types"));
    // An ASSERT, because the checks below index up to element 5.
    ASSERT_EQ(types["entityTypes"].size(), 6u);
    EXPECT_EQ(types["entityTypes"][0], (Json{{"id", "personne"}, {"icon", "👤"}, {"color", "#6366f1"}}));
    EXPECT_EQ(types["entityTypes"][5], (Json{{"id", "autre"}, {"icon", "📎"}, {"color", "#6b7280"}}));
    // The whole list is compared, so a new, missing or moved relation type fails here.
    EXPECT_EQ(types["relationTypes"], (Json{"travaille avec", "travaille chez", "connaît", "famille de", "client de",
                                            "partenaire de", "responsable de", "contribue à"}));
    EXPECT_EQ(json_of(call("GET", "/api/memory/location")),
              (Json{{"path", file().string()}, {"filename", "memory.jsonl"}}));
    // Both addresses must give the same page markers.
    for (const char* page : {"/memory", "/v3/memory"}) {
        auto r = call("GET", page);
        EXPECT_EQ(r.status, 200) << page;
        EXPECT_NE(r.body.find("/static/js/pages/memory.js"), std::string::npos) << page;
        // Attribute and label are searched as one string, so the current mark must sit on the
        // Mémoire entry and not on another one.
        EXPECT_NE(r.body.find("aria-current=\"page\">Mémoire<"), std::string::npos) << page;
    }
}

// Covers a file changed by another process between two requests: a later mutation must start from
// the text on disk, not from an older copy.
TEST_F(MemoryRoutesTest, WhatTheConnectorWroteMeanwhileIsKept) {
    ASSERT_EQ(call("POST", "/api/memory", R"({"name":"Orbelo","entityType":"projet"})").status, 200);
    // This read comes before the outside change on purpose: any copy kept from it would lack Léa
    // and make the later checks fail.
    ASSERT_EQ(graph()["entities"].size(), 1u);
    // The memory connector's process rewrites the file on its own.
    auto text = read_file(file()).value_or("");
    // Appending works because the stored text already ends with a newline; the new line ends with
    // one too, keeping one record per line.
    text += "{\"type\":\"entity\",\"name\":\"Léa\",\"entityType\":\"personne\",\"observations\":[\"via l'agent\"]}\n";
    ASSERT_TRUE(write_file_atomic(file(), text));
    // Changes a different entity from the one added outside. Writing back an older graph here
    // would drop Léa.
    ASSERT_EQ(call("POST", "/api/memory/Orbelo/observations", R"({"observation":"en C++"})").status, 200);
    // A relation needs both ends to exist, so a 200 shows that Léa was seen.
    ASSERT_EQ(
        call("POST", "/api/memory/relations", R"({"from":"Léa","to":"Orbelo","relationType":"contribue à"})").status,
        200);
    Json g = graph();
    ASSERT_EQ(g["entities"].size(), 2u);
    // Orbelo was stored first and Léa appended, hence index 1. Braces around one string make a
    // one-element array; parentheses would make a plain string.
    EXPECT_EQ(g["entities"][1]["observations"], Json{"via l'agent"});
    EXPECT_EQ(g["entities"][0]["observations"], Json{"en C++"});
    EXPECT_EQ(g["relations"].size(), 1u);
}

// Eight threads each make twelve rounds of two writes, one to a shared entity and one creating a
// new entity. An unguarded read, change and write of the file would let one call overwrite
// another's result.
TEST_F(MemoryRoutesTest, CallsAtOnceLoseNothing) {
    ASSERT_EQ(call("POST", "/api/memory", R"({"name":"Carnet"})").status, 200);
    constexpr int THREADS = 8, EACH = 12;
    std::vector<std::thread> workers;
    // Workers add to this counter at the same time, so it is atomic; the check itself waits until
    // they have all been joined.
    std::atomic<int> failures{0};
    // The lambda copies t, because the loop goes on changing it while the thread runs; the shared
    // counter is taken by reference.
    for (int t = 0; t < THREADS; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                // Thread and round make each text distinct, for example "note 3-7". A repeated
                // observation is stored once, which would lower the final count without any loss.
                std::string obs = "note " + std::to_string(t) + "-" + std::to_string(i);
                if (call("POST", "/api/memory/Carnet/observations", Json{{"observation", obs}}.dump()).status != 200)
                    ++failures;
                // Distinct for a similar reason: creating an existing name answers 400 and would
                // count as a failure.
                std::string name = "E" + std::to_string(t) + "-" + std::to_string(i);
                if (call("POST", "/api/memory", Json{{"name", name}}.dump()).status != 200) ++failures;
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    Json g = graph();
    // Carnet plus 8 × 12 created entities gives 97.
    EXPECT_EQ(g["entities"].size(), static_cast<std::size_t>(1 + THREADS * EACH));
    // Carnet was created before any thread started, so it stays first, and it must hold all 96
    // notes.
    EXPECT_EQ(g["entities"][0]["observations"].size(), static_cast<std::size_t>(THREADS * EACH));
}

// ---- the bodies parsed into records, each table a body and the record or the error expected

const std::string LONG_NAME(201, 'n');
// Expected for LONG_NAME used as a name: its 201 letters are one past the limit. A type or
// relation of that length gets a message with its own first word.
const char* const LONG_NAME_ERROR = "Nom trop long (200 caractères au plus)";

// An absent, empty or null entityType becomes "autre", and absent or null observations become an
// empty list. The checks have a fixed order: a blank name with a 201-letter type reports "Name
// required", not the length.
TEST(MemoryParse, EntityBodies) {
    std::string accented;
    // At two bytes each this makes 400 bytes, so its row passes only if the limit counts
    // characters.
    for (int i = 0; i < 200; ++i) accented += "\xc3\xa9";  // 200 characters, more bytes
    struct Case {
        std::string body;
        const char* error;  // "" when valid
        // Left empty in the error rows, where it is not read.
        MemoryEntityBody expected;
    } cases[] = {
        {"null", "No data", {}},
        {"[]", "No data", {}},
        {R"(["Léa"])", "No data", {}},
        {"{}", "No data", {}},
        {R"({"name":"Léa","entityType":"personne","observations":["joue du piano"]})",
         "",
         {"Léa", "personne", {"joue du piano"}}},
        {R"({"name":"Acme"})", "", {"Acme", "autre", {}}},
        {R"({"name":"Acme","entityType":"","observations":null})", "", {"Acme", "autre", {}}},
        {R"({"name":"Acme","entityType":null,"observations":[]})", "", {"Acme", "autre", {}}},
        {R"({"name":")" + accented + R"("})", "", {accented, "autre", {}}},
        // Wrong kinds first, in field order, then the name's presence, then the texts' rules.
        {R"({"name":5,"entityType":"x"})", INVALID_FIELD_MESSAGE, {}},
        {R"({"name":"x","entityType":["personne"]})", INVALID_FIELD_MESSAGE, {}},
        {R"({"name":"x","observations":"pas une liste"})", INVALID_FIELD_MESSAGE, {}},
        {R"({"name":"x","observations":["a",1]})", INVALID_FIELD_MESSAGE, {}},
        {R"({"name":"","observations":{}})", INVALID_FIELD_MESSAGE, {}},
        {R"({"entityType":"lieu"})", "Name required", {}},
        {R"({"name":null})", "Name required", {}},
        {R"({"name":" \t "})", "Name required", {}},
        {R"({"name":" ","entityType":")" + LONG_NAME + R"("})", "Name required", {}},
        {R"({"name":")" + LONG_NAME + R"("})", LONG_NAME_ERROR, {}},
        {R"({"name":"a\u0000b"})", "Nom invalide : caractère de contrôle", {}},
        {R"({"name":"a\nb","entityType":"b\u0001"})", "Nom invalide : caractère de contrôle", {}},
        {R"({"name":"ok","entityType":"t\u007f"})", "Type invalide : caractère de contrôle", {}},
        {R"({"name":"ok","entityType":")" + LONG_NAME + R"("})", "Type trop long (200 caractères au plus)", {}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_memory_entity(Json::parse(c.body));
        // Looks at the first character: the empty string starts with its terminator, so it counts
        // as no error expected.
        if (*c.error) {
            // Stops the test here, so that error() is not read from a result holding a value.
            ASSERT_FALSE(parsed) << c.body;
            EXPECT_EQ(parsed.error().kind, ErrorKind::invalid_input) << c.body;
            EXPECT_EQ(parsed.error().message, c.error) << c.body;
            continue;
        }
        // The streamed text is evaluated only when the assertion fails, which is when there is an
        // error to read.
        ASSERT_TRUE(parsed) << c.body << " -> " << parsed.error().message;
        EXPECT_EQ(parsed->name, c.expected.name) << c.body;
        EXPECT_EQ(parsed->entity_type, c.expected.entity_type) << c.body;
        EXPECT_EQ(parsed->observations, c.expected.observations) << c.body;
    }
}

// A change differs from a creation: a missing or empty name is accepted and means "keep the
// current one". An empty object is still refused, while an object holding only a key that is not
// read passes with nothing to change.
TEST(MemoryParse, EntityChangeBodies) {
    using Text = std::optional<std::string>;
    struct Case {
        std::string body;
        const char* error;  // "" when valid
        // No value means the field is to be left as it is.
        Text name, entity_type;
    } cases[] = {
        {"null", "No data", {}, {}},
        {"[]", "No data", {}, {}},
        {"{}", "No data", {}, {}},
        {R"({"name":"Léa Martin","entityType":"personne"})", "", "Léa Martin", "personne"},
        {R"({"entityType":"lieu"})", "", {}, "lieu"},
        // An empty or null text, or a key not read, changes nothing.
        {R"({"name":"","entityType":""})", "", {}, {}},
        {R"({"name":null,"entityType":null})", "", {}, {}},
        {R"({"observations":["x"]})", "", {}, {}},
        {R"({"name":5})", INVALID_FIELD_MESSAGE, {}, {}},
        {R"({"name":"x\u0001","entityType":5})", INVALID_FIELD_MESSAGE, {}, {}},
        {R"({"name":")" + LONG_NAME + R"("})", LONG_NAME_ERROR, {}, {}},
        {R"({"name":"x\u0001","entityType":"y\u0001"})", "Nom invalide : caractère de contrôle", {}, {}},
        {R"({"name":"ok","entityType":"y\u0001"})", "Type invalide : caractère de contrôle", {}, {}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_memory_entity_change(Json::parse(c.body));
        if (*c.error) {
            ASSERT_FALSE(parsed) << c.body;
            EXPECT_EQ(parsed.error().message, c.error) << c.body;
            continue;
        }
        ASSERT_TRUE(parsed) << c.body << " -> " << parsed.error().message;
        // Compares optionals, so an empty string returned where no value is expected fails.
        EXPECT_EQ(parsed->name, c.name) << c.body;
        EXPECT_EQ(parsed->entity_type, c.entity_type) << c.body;
    }
}

// A removal takes any stored type; a new relation's type follows the rule of names.
TEST(MemoryParse, RelationBodies) {
    // One message covers all three fields, whether the text is absent, empty or null.
    const char* const REQUIRED = "from, to, and relationType required";
    const std::string long_type = R"({"from":"Léa","to":"Acme","relationType":")" + LONG_NAME + R"("})";
    struct Case {
        std::string body;
        // The two columns differ in the last two rows alone, where the relation type has a control
        // character or 201 letters: accepted for a removal, refused for a creation.
        const char* removal_error;  // "" when valid
        const char* creation_error;
    } cases[] = {
        {"null", "No data", "No data"},
        {"[]", "No data", "No data"},
        {"{}", "No data", "No data"},
        {R"({"from":"Léa","to":"Acme","relationType":"travaille chez"})", "", ""},
        {R"({"from":"Léa","to":"Acme"})", REQUIRED, REQUIRED},
        {R"({"from":"","to":"Acme","relationType":"connaît"})", REQUIRED, REQUIRED},
        {R"({"from":"Léa","to":"Acme","relationType":null})", REQUIRED, REQUIRED},
        {R"({"from":5})", INVALID_FIELD_MESSAGE, INVALID_FIELD_MESSAGE},
        {R"({"from":"Léa","to":["Acme"],"relationType":"connaît"})", INVALID_FIELD_MESSAGE, INVALID_FIELD_MESSAGE},
        {R"({"relationType":true})", INVALID_FIELD_MESSAGE, INVALID_FIELD_MESSAGE},
        {R"({"from":"Léa","to":"Acme","relationType":"a\u0001"})", "", "Relation invalide : caractère de contrôle"},
        {long_type, "", "Relation trop long (200 caractères au plus)"},
    };
    for (const auto& c : cases) {
        const Json body = Json::parse(c.body);
        // Each body goes through both parsers, so a rule they share cannot drift in one of them
        // unnoticed.
        for (bool creation : {false, true}) {
            auto parsed = creation ? parse_new_memory_relation(body) : parse_memory_relation(body);
            const std::string error = creation ? c.creation_error : c.removal_error;
            // Cut to 80 bytes to keep the row with the 201-letter type readable, with the parser
            // named after it.
            const std::string shown = c.body.substr(0, 80) + (creation ? " (creation)" : " (removal)");
            if (!error.empty()) {
                ASSERT_FALSE(parsed) << shown;
                EXPECT_EQ(parsed.error().message, error) << shown;
                continue;
            }
            ASSERT_TRUE(parsed) << shown << " -> " << parsed.error().message;
            // The expected values are read from the body itself, so the parser must pass the texts
            // on unchanged.
            EXPECT_EQ(parsed->from, body["from"]) << shown;
            EXPECT_EQ(parsed->to, body["to"]) << shown;
            EXPECT_EQ(parsed->relation_type, body["relationType"]) << shown;
        }
    }
}

// Here null, a list and an empty object all give the "required" message, not the "No data" of the
// other parsers. A single space is accepted, although a blank name is refused for an entity.
TEST(MemoryParse, ObservationBodies) {
    const char* const REQUIRED = "Observation required";
    const std::pair<std::string, const char*> cases[] = {
        {"null", REQUIRED},
        {"[]", REQUIRED},
        {"{}", REQUIRED},
        {R"({"observation":null})", REQUIRED},
        {R"({"observation":""})", REQUIRED},
        {R"({"observation":5})", INVALID_FIELD_MESSAGE},
        {R"({"observation":["x"]})", INVALID_FIELD_MESSAGE},
        {R"({"observation":"aime le thé"})", ""},
        {R"({"observation":" "})", ""},  // kept as written, as the connector does
    };
    for (const auto& [text, error] : cases) {
        const Json body = Json::parse(text);
        auto parsed = parse_memory_observation(body);
        if (*error) {
            ASSERT_FALSE(parsed) << text;
            EXPECT_EQ(parsed.error().message, error) << text;
            continue;
        }
        ASSERT_TRUE(parsed) << text;
        // For the " " row this also proves that nothing is trimmed.
        EXPECT_EQ(parsed->observation, body["observation"]) << text;
    }
}

}  // namespace
}  // namespace orbelo::api::test
