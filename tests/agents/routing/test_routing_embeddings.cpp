/*
 * Tests the index of embedding vectors that routes a request to an agent, a group or a project. A
 * profile is turned into a text, the text into a vector, and the vector is stored with a hash that
 * tells later whether the profile has changed; a request is then embedded the same way and
 * compared by dot product. The first half feeds the index fixed vectors, so scores and rankings
 * can be worked out by hand. The second half goes through the HTTP client against a fake server,
 * which must be running before the environment is pointed at it. Tests of the store hooks share
 * one process-wide index, and they wait for its background worker before they read what it stored.
 */
#include "agents/routing/routing_embeddings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "agents/store/agent_manager.hpp"
#include "agents/store/agent_store_hooks.hpp"
#include "agents/store/migrations.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/json.hpp"
#include "core/llm/mistral_api.hpp"
#include "fakes/fake_mistral.hpp"
#include "support/env_guard.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace orbelo {
namespace {

using test::FakeMistral;
using Endpoint = test::FakeMistral::Endpoint;

// Fixed 2-d unit vectors chosen by the test; a text of the table gives its vector.
struct FixedEmbeddings {
    // Markers are tried in sorted order and the first one found in the text gives the vector. An
    // empty marker is found in any text, so it serves as a catch-all.
    std::map<std::string, Embedding> table;
    mutable int calls = 0;
    EmbedFn fn() const {
        // Holds the address of the table and looks it up on use. The object must outlive the
        // function, and a table replaced later changes what the function returns.
        return [this](const std::string& text) -> std::optional<Embedding> {
            ++calls;
            for (const auto& [marker, v] : table)
                if (text.find(marker) != std::string::npos) return v;
            return std::nullopt;
        };
    }
};

// A unit vector whose dot product with (1, 0) is `score`.
Embedding at(double score) { return {score, std::sqrt(1.0 - score * score)}; }

TEST(RoutingEmbeddings, ProfileTexts) {
    // The default write mode adds "lecture seule" to the text, and an empty prompt leaves no
    // separator behind.
    EXPECT_EQ(embedding_text("Lecteur", "Lit les mails", ""), "Lecteur - Lit les mails - lecture seule");
    // The prompt is cut to 150 characters, so a change past that point does not alter the text.
    EXPECT_EQ(embedding_text("Lecteur", "Lit les mails", std::string(200, 'p')),
              "Lecteur - Lit les mails - lecture seule - " + std::string(150, 'p'));
    // With routing keywords set, the description and the prompt are left out and an "Actions" list
    // takes their place. Of the six blocked tools five are listed, and an empty name still leaves
    // its leading separator.
    AgentProfileExtras extras;
    extras.routing_keywords = {"lire", "mail"};
    extras.write_mode = "ask";
    extras.web_search_enabled = true;
    extras.memory_enabled = true;
    extras.blocked_tools = {"a", "b", "c", "d", "e", "f"};
    EXPECT_EQ(embedding_text("", "ignored", "ignored too", extras),
              " - Actions: lire, mail - ecriture autorisee - connecteur: recherche web internet "
              "actualites en ligne - connecteur: memoire persistante historique souvenirs - "
              "outils bloques: a, b, c, d, e");
    extras = {};
    // An unknown write mode adds no words at all, neither the read-only nor the write phrase. The
    // extras were reset just before, so the name stands alone.
    extras.write_mode = "weird";
    EXPECT_EQ(embedding_text("N", "", "", extras), "N");

    // Server names are lowered and their hyphens and underscores become spaces, so My_Crm reads
    // "my crm". The known label and keywords follow the server they belong to. Of the last six
    // names the empty one is skipped and "e" is left out.
    EXPECT_EQ(group_embedding_text("Courrier", "", {"gmail-mcp", "My_Crm"}, {{"gmail-mcp", "Emails Gmail"}},
                                   {{"gmail-mcp", {"email"}}}, {"", "a", "b", "c", "d", "e"}),
              "Courrier — gmail mcp — Emails Gmail — email — my crm — a — b — c — d");
    // The prompt is trimmed and then cut to 400 of its 500 characters. The empty keyword leaves no
    // separator.
    EXPECT_EQ(project_embedding_text("Proj", "", "  " + std::string(500, 'x') + " ", {"k1", ""}),
              "Proj — " + std::string(400, 'x') + " — k1");
    // The first 16 hexadecimal digits of the SHA-256 of the text.
    EXPECT_EQ(embedding_hash("abc"), "ba7816bf8f01cfea");
    // This is a plain dot product over the components both vectors have: 1*4 + 2*5 = 14, with the
    // 3 ignored. It equals a cosine just for vectors of length 1, so nothing here normalises a
    // vector that is not.
    EXPECT_DOUBLE_EQ(cosine_similarity({1, 2, 3}, {4, 5}), 14.0);
    EXPECT_DOUBLE_EQ(cosine_similarity({}, {4, 5}), 0.0);
}

TEST(RoutingEmbeddings, StalenessAndFile) {
    test::TempDir dir;
    // The folder "sub" does not exist yet. The index has to create it when it saves.
    const auto file = dir / "sub" / "routing_embeddings.json";
    // The empty marker gives every text this vector, so the test is about hashes and the file, not
    // about scores.
    FixedEmbeddings fixed{{{"", {0.6, 0.8}}}};
    Agent agent;
    agent.id = "a1";
    agent.name = "Lecteur";
    agent.description = "Lit les mails é";
    {
        // The block ends the router's life before the file is read. There is no flush() in it, so
        // the save has to be complete by the time the router is gone.
        EmbeddingRouter router(file);
        const auto x = profile_extras(agent);
        // An entry that was never stored counts as stale, which is what makes a backfill pick it
        // up.
        EXPECT_TRUE(router.is_stale("a1", agent.name, agent.description, "", x));
        ASSERT_TRUE(router.update("a1", agent.name, agent.description, "", fixed.fn(), x));
        EXPECT_FALSE(router.is_stale("a1", agent.name, agent.description, "", x));
        agent.hotkey = "ctrl+alt+l";  // not part of the profile
        EXPECT_FALSE(router.is_stale("a1", agent.name, agent.description, "", profile_extras(agent)));
        auto changed = profile_extras(agent);
        // Staleness follows the profile text: another write mode changes the text, hence the hash,
        // and the stored vector no longer counts as current. The keywords below do the same.
        changed.write_mode = "ask";
        EXPECT_TRUE(router.is_stale("a1", agent.name, agent.description, "", changed));
        changed = profile_extras(agent);
        changed.routing_keywords = {"lire"};
        EXPECT_TRUE(router.is_stale("a1", agent.name, agent.description, "", changed));
        // A failed embedding changes nothing.
        EXPECT_FALSE(router.update("a2", "B", "", "", [](const std::string&) { return std::nullopt; }));
        // No entry is left behind after a failure, not even one without a vector, so the agent
        // stays stale and can be tried again.
        EXPECT_FALSE(router.has_entry("a2"));
    }
    const auto text = read_file(file);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find(' '), std::string::npos);  // compact
    auto json = parse_json(*text);
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["a1"]["embedding"], Json::array({0.6, 0.8}));
    EXPECT_EQ((*json)["a1"]["hash"].get<std::string>().size(), 16u);
    {
        // A second router on the same file starts from the stored hashes, so an unchanged agent
        // needs no new embedding after a restart.
        EmbeddingRouter reloaded(file);
        EXPECT_FALSE(reloaded.is_stale("a1", agent.name, agent.description, "", profile_extras(agent)));
        reloaded.remove("a1");
    }
    // Read by yet another instance: the removal reached the file and was not just made in memory.
    EXPECT_FALSE(EmbeddingRouter(file).has_entry("a1"));

    // Unreadable, malformed or non-object files start empty; the next save replaces them.
    for (const std::string bad : {"[1,2]", "{\"a1\": ", "", "{\"a1\": {\"embedding\": [\"x\"]}}"}) {
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the router opens the file.
        std::ofstream(file, std::ios::trunc) << bad;
        EmbeddingRouter router(file);
        EXPECT_TRUE(router.route_topk("q", std::nullopt, fixed.fn()).empty()) << bad;
        ASSERT_TRUE(router.update("a3", "C", "", "", fixed.fn()));
        // The router is still alive when the file is read below, so the save is asked for
        // explicitly.
        router.flush();
        EXPECT_TRUE(parse_json(*read_file(file))) << bad;
    }
}

// The file holds every vector exactly (shortest round-trip numbers) in the shape older
// versions and other readers read; a file of another shape is read as far as it is sound; the
// temporaries of a killed writer go at load.
TEST(RoutingEmbeddings, FileRoundTripAndOddFiles) {
    test::TempDir dir;
    const auto file = dir / "routing_embeddings.json";
    // Values that a careless number format would lose: the smallest and the largest double, a sum
    // that needs 17 digits, a negative and a whole number.
    const Embedding exact = {0.1,  -0.0123291015625,    1.0,          -2.0, 5e-324, 1.7976931348623157e308,
                             1e-7, 0.30000000000000004, 123456789.125};
    {
        EmbeddingRouter router(file);
        // An identifier outside ASCII, so that the escaping of keys is tested along with the
        // vector.
        ASSERT_TRUE(router.update("é-agent", "N", "", "", [&](const std::string&) { return std::optional(exact); }));
        GroupProfileFields g;
        g.name = "G";
        ASSERT_TRUE(router.update_group("g1", g, [](const std::string&) { return std::optional(Embedding{0.5}); }));
    }
    const auto text = read_file(file);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find(' '), std::string::npos);
    EXPECT_NE(text->find("\\u00e9-agent"), std::string::npos);  // non-ASCII escaped
    auto json = parse_json(*text);
    ASSERT_TRUE(json);
    // Compared exactly, without tolerance. Parsing also turns the escaped key back into its
    // original letters.
    EXPECT_EQ((*json)["é-agent"]["embedding"].get<Embedding>(), exact);
    // Groups share the file with agents and are told apart by a prefix on the key.
    EXPECT_EQ((*json)["__group__g1"]["embedding"], Json::array({0.5}));
    // What python's json reads: the same keys, floats.
    {
        EmbeddingRouter again(file);
        // The hash is found again under the non-ASCII key, so the key survived the write and the
        // read unchanged.
        EXPECT_FALSE(again.is_stale("é-agent", "N", "", ""));
        // The vector times itself overflows to infinity because of its largest component. A
        // minimum of minus infinity keeps the score check from standing in the way: what matters
        // is that the entry was loaded with its vector.
        auto top = again.route_topk(
            "q", std::nullopt, [&](const std::string&) { return std::optional(exact); },
            -std::numeric_limits<double>::infinity());
        ASSERT_EQ(top.size(), 1u);
    }

    struct Odd {
        const char* name;
        std::string content;
        std::vector<std::string> with_vector;  // entries kept with a vector
        std::vector<std::string> without;      // entries kept without one
    };
    // 200 nested lists, far more than an entry of the index has.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // Damage is judged entry by entry while the JSON is sound: in the first case "a" keeps its
    // vector in spite of unknown fields, "b" and "c" are no objects and are dropped, "d" and "e"
    // stay as entries without a vector. One wrong element, as in [1,"x"], costs the whole vector
    // and not just that element.
    const std::vector<Odd> cases = {
        {"values of other shapes",
         R"({"a":{"embedding":[1,2],"hash":"h","autre":{"x":[1]}},"b":3,"c":[1],"d":{"embedding":{"x":1}},"e":{"embedding":[1,"x"]}})",
         {"a"},
         {"d", "e"}},
        {"a repeated key: the last one",
         R"({"a":{"embedding":[1],"hash":"1"},"a":{"embedding":[2,3],"hash":"2"}})",
         {"a"},
         {}},
        {"a repeated vector: the last one", R"({"a":{"embedding":[1,1,1],"embedding":[2]}})", {"a"}, {}},
        {"nesting past the structure", R"({"a":{"embedding":[1]},"b":{"x":)" + deep + "}}", {}, {}},
        {"a list at the top", "[1,2]", {}, {}},
        {"cut short", R"({"a":{"embedding":[1,)", {}, {}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_file_atomic(file, c.content));
        EmbeddingRouter router(file);
        for (const auto& k : c.with_vector) {
            EXPECT_TRUE(router.has_entry(k)) << c.name << " " << k;
            // The search is limited to this one key and the minimum is far below any score here,
            // so the size says whether the entry has a usable vector.
            EXPECT_EQ(router
                          .route_topk(
                              "q", std::vector<std::string>{k},
                              [](const std::string&) { return std::optional(Embedding{1.0}); }, -1e9)
                          .size(),
                      1u)
                << c.name << " " << k;
        }
        for (const auto& k : c.without) {
            EXPECT_TRUE(router.has_entry(k)) << c.name << " " << k;
            // An entry without a vector is known to the index but cannot be ranked, so it must not
            // turn up with a score of zero.
            EXPECT_TRUE(router
                            .route_topk(
                                "q", std::vector<std::string>{k},
                                [](const std::string&) { return std::optional(Embedding{1.0}); }, -1e9)
                            .empty())
                << c.name << " " << k;
        }
        // In none of the cases is "b" or "c" a usable entry, so this holds for the whole table.
        for (const char* k : {"b", "c"}) EXPECT_FALSE(router.has_entry(k)) << c.name;
    }
    {
        ASSERT_TRUE(write_file_atomic(file, R"({"a":{"embedding":[1,1,1],"embedding":[2]}})"));
        EmbeddingRouter router(file);
        auto top = router.route_topk(
            "q", std::nullopt,
            [](const std::string&) {
                return std::optional(Embedding{1.0, 1.0});
            },
            -1e9);
        ASSERT_EQ(top.size(), 1u);
        EXPECT_DOUBLE_EQ(top[0].second, 2.0);
    }

    // Temporaries of writers that are gone are removed; the file and other names stay.
    const std::string gone = file.filename().string() + ".4000000.4000000.tmp";
    dir.write(gone, "{\"moit");
    dir.write("routing_embeddings.json.keep", "x");
    // The cleaning is part of the constructor: no other call is made before the folder is checked.
    EmbeddingRouter cleaned(file);
    EXPECT_FALSE(std::filesystem::exists(dir / gone));
    EXPECT_TRUE(std::filesystem::exists(dir / "routing_embeddings.json.keep"));
}

TEST(RoutingEmbeddings, Backfill) {
    test::TempDir dir;
    EmbeddingRouter router(dir / "r.json");
    // Texts that contain "Bon" get a vector and the rest fail, so a name decides how an agent or a
    // project fares.
    FixedEmbeddings fixed{{{"Bon", {1, 0}}}};
    std::vector<Agent> agents(4);
    agents[0].id = "a";
    agents[0].name = "Bon";
    agents[1].id = "b";
    agents[1].name = "Hors ligne";  // embedding fails: stays stale
    agents[2].id = "o";
    agents[2].name = "Bon orchestrateur";
    agents[2].is_orchestrator = true;
    agents[3].name = "Bon sans id";
    // Of the four, just "a" is stored: "b" has no vector, "o" is an orchestrator, and the last has
    // no id to be stored under although its name would match.
    EXPECT_EQ(router.backfill(agents, fixed.fn()), 1);
    // The second pass skips "a", which is current, and tries "b" again without success.
    EXPECT_EQ(router.backfill(agents, fixed.fn()), 0);
    EXPECT_FALSE(router.has_entry("o"));
    EXPECT_FALSE(router.has_entry("b"));

    std::vector<ProjectProfileFields> projects = {
        {"p1", "Bon projet", "", "", {"k"}}, {"", "Bon", "", "", {}}, {"p2", "Autre", "", "", {}}};
    // p1 is stored, the project without an id is passed over, and "Autre" matches no marker and
    // fails.
    EXPECT_EQ(router.backfill_projects(projects, fixed.fn()), 1);
    EXPECT_FALSE(router.is_project_stale(projects[0]));
    // The prompt is part of a project's text, so a new one makes the stored vector stale.
    projects[0].prompt = "nouveau script";
    EXPECT_TRUE(router.is_project_stale(projects[0]));
    router.remove_project("p1");
    // Projects have a key prefix of their own, next to the one for groups.
    EXPECT_FALSE(router.has_entry("__project__p1"));
}

// Fills an index with vectors at chosen scores. The request embeds as (1, 0) and at(s) gives (s,
// sqrt(1 - s*s)), so the score of an entry is the number passed to at().
class RoutingTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Declared after the folder it writes to, so it is destroyed first and the folder is still
    // there for a last save.
    EmbeddingRouter router{dir / "r.json"};
    FixedEmbeddings fixed;
    void add(const std::string& key_text, Embedding v) {
        // Replaces the table instead of adding to it. The marker is also the name, so it is found
        // in the text that update() builds.
        fixed.table = {{key_text, std::move(v)}};
        ASSERT_TRUE(router.update(key_text, key_text, "", "", fixed.fn()));
    }
    void add_group(const std::string& id, Embedding v) {
        fixed.table = {{id, std::move(v)}};
        GroupProfileFields g;
        g.name = id;
        ASSERT_TRUE(router.update_group(id, g, fixed.fn()));
    }
    void add_project(const std::string& id, Embedding v) {
        fixed.table = {{id, std::move(v)}};
        ASSERT_TRUE(router.update_project({id, id, "", "", {}}, fixed.fn()));
    }
    // The request embeds as (1, 0).
    EmbedFn request() {
        // Gives one and the same vector for any text and counts how often it is asked, which lets
        // a test prove that no call was made.
        return [this](const std::string&) {
            ++requests;
            return std::optional<Embedding>(Embedding{1, 0});
        };
    }
    int requests = 0;
};

TEST_F(RoutingTest, TopKAndGroupsAndProjects) {
    add("agent_a", at(0.9));
    add("agent_b", at(0.7));
    add("agent_c", at(0.4));
    add("agent_d", at(0.8));
    add_group("g1", at(0.99));
    add_project("p1", at(0.99));

    // Group and project entries never compete as agents.
    auto top = router.route_topk("q", std::nullopt, request());
    // agent_a, agent_d and agent_b at 0.9, 0.8 and 0.7, in order of score and not of insertion.
    // agent_c at 0.4 is not among them, nor are the group and the project at 0.99.
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].first, "agent_a");
    EXPECT_EQ(top[1].first, "agent_d");
    EXPECT_EQ(top[2].first, "agent_b");
    // Of the three keys allowed, agent_c lies below the minimum of 0.5, and the group's entry is
    // refused although it is named in the list.
    top = router.route_topk("q", std::vector<std::string>{"agent_b", "agent_c", "__group__g1"}, request(), 0.5, 3);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].first, "agent_b");

    // No candidate: no embedding call at all.
    requests = 0;
    // The candidates are looked up before the request is embedded, so a list with no known entry
    // costs no call to the service.
    EXPECT_TRUE(router.route_topk("q", std::vector<std::string>{"nobody"}, request()).empty());
    EXPECT_TRUE(router.route_group("q", {"unknown"}, request()) == std::nullopt);
    EXPECT_EQ(requests, 0);
    // A failed request embedding: empty result.
    EXPECT_TRUE(
        router.route_topk("q", std::nullopt, [](const std::string&) { return std::optional<Embedding>(Embedding{}); })
            .empty());

    add_group("g55", at(0.55));
    add_group("g62", at(0.62));
    add_group("g58", at(0.58));
    // Alone, 0.55 is enough. Against a rival the lead counts as well: 0.62 - 0.58 = 0.04 is too
    // close and gives no answer, 0.62 - 0.55 = 0.07 is accepted.
    EXPECT_EQ(router.route_group("q", {"g55"}, request()), std::optional<std::string>("g55"));
    EXPECT_EQ(router.route_group("q", {"g62", "g58"}, request()), std::nullopt);
    EXPECT_EQ(router.route_group("q", {"g62", "g55"}, request()), std::optional<std::string>("g62"));
    // The minimum passed in replaces the default one, and 0.55 falls below it.
    EXPECT_EQ(router.route_group("q", {"g55"}, request(), 0.6), std::nullopt);
    EXPECT_EQ(router.route_project("q", {"p1", "zz"}, request()), std::optional<std::string>("p1"));
    // g62 exists, but as a group. The lookup adds the project prefix, so an id of another kind is
    // not found.
    EXPECT_EQ(router.route_project("q", {"g62"}, request()), std::nullopt);
}

// A pair of group and agent is ranked by group score + weight * agent score. Groups are picked
// first, by their lead and number, and then the agents of the picked groups compete together.
TEST_F(RoutingTest, CombinedRanking) {
    add_group("g70", at(0.70));
    add_group("g60", at(0.60));
    add_group("g55", at(0.55));
    add("x45", at(0.45));
    add("x47", at(0.47));
    add("y90", at(0.90));
    add("z90", at(0.90));

    // 0.70 and 0.60 within a 0.12 window: both groups' agents compete.
    auto ranked = router.route_combined_ranked("q", {{"g60", {"x45", "x47", "missing"}}, {"g70", {"y90", "x47"}}},
                                               request(), 0.5, 3.0, 0.12);
    // Three pairs are returned out of the four that have vectors, and "missing", which has none,
    // is skipped without an error.
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0].agent_id, "y90");
    EXPECT_EQ(ranked[0].group_id, "g70");
    // 0.70 for the group plus 3.0 * 0.90 for the agent gives 3.40.
    EXPECT_NEAR(ranked[0].score, 0.70 + 2.7, 1e-9);
    // An agent in two groups appears once for each, with its own total. At 0.47 it lies below the
    // 0.5 passed in, so that bound does not hold back agents.
    EXPECT_EQ(ranked[1].agent_id, "x47");  // under g70 (2.11), then under g60 (2.01)
    EXPECT_EQ(ranked[1].group_id, "g70");
    EXPECT_EQ(ranked[2].group_id, "g60");  // x45 at 1.95 is dropped
    EXPECT_NEAR(ranked[2].score, 2.01, 1e-9);

    // 0.70 and 0.55: only the first group.
    ranked = router.route_combined_ranked("q", {{"g55", {"z90"}}, {"g70", {"y90"}}}, request(), 0.5, 3.0, 0.12);
    // The gap of 0.15 is wider than the window of 0.12, so g55 is out before its agents are looked
    // at, although z90 scores as high as y90.
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0].agent_id, "y90");
    // top_k_max bounds the groups taken.
    ranked = router.route_combined_ranked("q", {{"g60", {"z90"}}, {"g70", {"y90"}}}, request(), 0.5, 3.0, 0.5, 1);
    // The window of 0.5 would let both groups in. The last argument limits them to one, and the
    // better group is kept.
    ASSERT_EQ(ranked.size(), 1u);
    // A group without a stored vector cannot be ranked, and its agents do not compete without it,
    // even y90 with its good score.
    EXPECT_TRUE(router.route_combined_ranked("q", {{"nogroup", {"y90"}}}, request()).empty());
}

TEST_F(RoutingTest, VectorsOfAnotherModelAreStale) {
    // Stored under the very text that is hashed below, so the text cannot be the reason for a
    // difference.
    add("agent_a", at(0.9));
    router.flush();
    // A file written by another model version: same text, hash of the text alone.
    auto json = *parse_json(*read_file(dir / "r.json"));
    // The hash of the text alone has to differ from the one the router computes, so the router's
    // hash covers more than the text. This is what sets vectors of one model apart from those of
    // another.
    json["agent_a"]["hash"] = embedding_hash(embedding_text("agent_a", "", ""));
    ASSERT_TRUE(write_file_atomic(dir / "r.json", json.dump()));
    // A new instance is needed, since the fixture's router was loaded before the file was changed.
    EXPECT_TRUE(EmbeddingRouter(dir / "r.json").is_stale("agent_a", "agent_a", "", ""));
}

// Sends real HTTP requests to a fake embedding service. The data folder, the service's address and
// the key all go through the environment, so they must be set before a call is made.
class EmbedCallTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::EnvGuard env;
    FakeMistral fake;
    // The timings are shared by the whole process. This copy is taken before SetUp shortens the
    // delay, and TearDown puts it back for the tests that follow.
    EmbedTimings saved = embed_timings();
    void SetUp() override {
        fake.start();
        env.set("ORBELO_DATA_DIR", dir.path().string())
            .set(mistral::BASE_URL_ENV, fake.url())
            .set("MISTRAL_API_KEY", fake.api_key());
        // Keeps the retry after a 429 or a dropped connection short, so it can be tested for real.
        embed_timings().retry_delay = 10ms;
    }
    void TearDown() override { embed_timings() = saved; }
    // The process-wide index stays on the data folder of its first use: the cases that use it
    // share one folder that lasts as long as the program, so that they pass run whole too.
    void use_the_process_wide_index() {
        static test::TempDir shared;
        // Has to be called before the index is used for the first time, because later changes of
        // the variable no longer move it.
        env.set("ORBELO_DATA_DIR", shared.path().string());
    }
};

TEST_F(EmbedCallTest, Answers) {
    auto v = call_mistral_embed("bonjour");
    ASSERT_TRUE(v);
    // With nothing scripted, the fake derives a vector from the text. The expected value can be
    // computed here without a second request.
    EXPECT_EQ(*v, FakeMistral::embedding_for("bonjour"));
    const auto sent = fake.requests_to(mistral::EMBEDDINGS_PATH);
    ASSERT_EQ(sent.size(), 1u);
    auto body = parse_json(sent[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["model"], "mistral-embed");
    // A single text still travels as a list of one, the same shape that batches use.
    EXPECT_EQ((*body)["input"], Json::array({"bonjour"}));

    struct Case {
        const char* name;
        std::vector<test::FakeReply> replies;
        bool ok;
        // How many requests the case may cost. This tells an error that is retried from one that
        // is given up at once.
        std::size_t requests;
    };
    const test::FakeJson good = {{"data", {{{"embedding", {0.6, 0.8}}}}}};
    // A 429 is tried once more and a second one ends the call. Server errors, a refused key and
    // answers of the wrong shape are not repeated, since they cost one request each.
    const Case cases[] = {
        {"429 then 200", {{429, {{"message", "slow"}}, {}, {}}, {200, good, {}, {}}}, true, 2},
        {"429 twice", {{429, {{"message", "slow"}}, {}, {}}, {429, {{"message", "slow"}}, {}, {}}}, false, 2},
        {"500", {{500, {{"message", "boom"}}, {}, {}}}, false, 1},
        {"401", {{401, {{"message", "bad key"}}, {}, {}}}, false, 1},
        {"no data", {{200, {{"data", test::FakeJson::array()}}, {}, {}}}, false, 1},
        {"not numbers", {{200, {{"data", {{{"embedding", {"a"}}}}}}, {}, {}}}, false, 1},
        {"not an object", {{200, test::FakeJson::array({1}), {}, {}}}, false, 1},
    };
    for (const auto& c : cases) {
        // Counts are per case, so the requests of the case before are dropped.
        fake.clear_requests();
        // As many replies as the case should consume. One left over would be served to the next
        // case, which the request count below would reveal here first.
        for (const auto& r : c.replies) fake.push(Endpoint::embeddings, r);
        auto got = call_mistral_embed("x");
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(*got, (Embedding{0.6, 0.8})) << c.name;
        }
        EXPECT_EQ(fake.requests_to(mistral::EMBEDDINGS_PATH).size(), c.requests) << c.name;
    }
}

// Several texts in one request; each vector is placed by its index; answers that do not fit
// the request are refused.
TEST_F(EmbedCallTest, BatchAnswersFollowTheirIndex) {
    // Two texts, one request. The vectors come back in the order of the texts.
    auto both = call_mistral_embed_batch({"un", "deux"});
    ASSERT_TRUE(both);
    EXPECT_EQ((*both)[0], FakeMistral::embedding_for("un"));
    EXPECT_EQ((*both)[1], FakeMistral::embedding_for("deux"));
    const auto sent = fake.requests_to(mistral::EMBEDDINGS_PATH);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ((*parse_json(sent[0].body))["input"], Json::array({"un", "deux"}));

    using J = test::FakeJson;
    struct Case {
        const char* name;
        J data;
        bool ok;
    };
    // The first answer lists index 1 before index 0 and is still placed correctly. The others
    // leave a text without its vector, through a missing, repeated or impossible index, and then
    // the whole batch is refused, not just the bad item.
    const Case cases[] = {
        {"reversed with indexes",
         J::array({{{"index", 1}, {"embedding", {2.0}}}, {{"index", 0}, {"embedding", {1.0}}}}), true},
        {"one vector short", J::array({{{"index", 0}, {"embedding", {1.0}}}}), false},
        {"an index twice", J::array({{{"index", 0}, {"embedding", {1.0}}}, {{"index", 0}, {"embedding", {2.0}}}}),
         false},
        {"an index out of range",
         J::array({{{"index", 0}, {"embedding", {1.0}}}, {{"index", 5}, {"embedding", {2.0}}}}), false},
    };
    for (const auto& c : cases) {
        fake.push(Endpoint::embeddings, {200, J{{"data", c.data}}, {}, {}});
        auto got = call_mistral_embed_batch({"a", "b"});
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (c.ok && got) {
            // 1.0 was sent second but with index 0, so it belongs to the first text.
            EXPECT_EQ((*got)[0], Embedding{1.0}) << c.name;
            EXPECT_EQ((*got)[1], Embedding{2.0}) << c.name;
        }
    }
}

// A backfill pass sends its texts in as few requests as the bounds allow and saves once; the
// first failed request ends the pass and leaves the rest stale.
TEST_F(EmbedCallTest, BackfillIsOnePassInFewRequests) {
    // 200 agents, more than one request may carry: the first takes 128 texts and the second the
    // remaining 72.
    std::vector<Agent> agents(200);
    for (std::size_t i = 0; i < agents.size(); ++i) {
        agents[i].id = "a" + std::to_string(i);
        agents[i].name = "Agent " + std::to_string(i);
    }
    struct Case {
        const char* name;
        std::vector<int> statuses;  // scripted answers, then the fake's own
        int stored;
        // One number per request, repeated ones included, so the order and the size of the batches
        // are checked together.
        std::vector<std::size_t> inputs;  // texts per request sent
    };
    // If the second request fails, the 128 vectors of the first are kept and the other 72 agents
    // stay stale. If the first one meets a 429, the same 128 texts are sent again, hence 128, 128,
    // 72.
    const std::vector<Case> cases = {
        {"all answered", {}, 200, {128, 72}},
        {"the first request fails", {500}, 0, {128}},
        {"the second request fails", {200, 503}, 128, {128, 72}},
        {"rate limited once, then answered", {429}, 200, {128, 128, 72}},
    };
    for (const auto& c : cases) {
        // Its own folder per case. A shared file would leave the later cases with nothing stale to
        // embed.
        test::TempDir data;
        EmbeddingRouter router(data / "r.json");
        fake.clear_requests();
        for (int status : c.statuses) {
            test::FakeReply r;
            r.status = status;
            // A scripted 200 is given no body here, and the fake then supplies vectors of its own,
            // as the 128 stored in the third case show.
            if (status != 200) r.body = test::FakeJson{{"message", "non"}};
            fake.push(Endpoint::embeddings, r);
        }
        // No embedding function is passed, so the index calls the service in batches.
        EXPECT_EQ(router.backfill(agents), c.stored) << c.name;
        std::vector<std::size_t> inputs;
        for (const auto& sent : fake.requests_to(mistral::EMBEDDINGS_PATH))
            inputs.push_back((*parse_json(sent.body))["input"].size());
        EXPECT_EQ(inputs, c.inputs) << c.name;
        router.flush();
        // Freshness is judged by a router that read the file, so vectors held in memory alone
        // would not count.
        EmbeddingRouter reloaded(data / "r.json");
        int fresh = 0;
        for (const auto& a : agents)
            if (!reloaded.is_stale(a.id, a.name, a.description, a.system_prompt, profile_extras(a))) ++fresh;
        EXPECT_EQ(fresh, c.stored) << c.name;
    }
}

// A change of the store hands its agent to the worker: the caller never waits on the service.
TEST_F(EmbedCallTest, StoreChangesNeverWaitOnTheService) {
    use_the_process_wide_index();
    install_routing_embedding_hooks();
    test::FakeReply slow;
    // Long enough for the check below to run while the answer is still on its way.
    slow.delay = 1000ms;
    fake.push(Endpoint::embeddings, slow);
    Agent agent;
    agent.id = "lent";
    agent.name = "Agent lent";
    // Returns as soon as the agent is handed over. If it waited for the reply, the entry would be
    // there on the next line.
    agent_routing_hooks()->update_embedding(agent);
    EXPECT_FALSE(get_embedding_router().has_entry("lent"));  // the request is still in flight
    // Blocks until the worker is done with what it was given, which makes the entry safe to
    // expect.
    wait_for_agent_embeddings();
    EXPECT_TRUE(get_embedding_router().has_entry("lent"));
}

// A first start embeds the packaged agents with one request, at the end of the start-up pass.
TEST_F(EmbedCallTest, FirstStartEmbedsThePackagedAgentsInOneRequest) {
    use_the_process_wide_index();
    install_routing_embedding_hooks();
    // The packaged agents are read from the source tree, so the test follows whatever is shipped
    // there.
    const auto defaults = std::filesystem::path(ORBELO_SOURCE_DIR) / "defaults";
    AgentStoreOptions o;
    // No model is available during this start. The agents have to be installed and embedded
    // without one.
    o.chat = [](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
        return fail(ErrorKind::unavailable, "pas de modèle");
    };
    o.pool_keys = [] { return std::vector<std::string>{"ctrl+shift+a"}; };
    o.mark_library_id_removed = [](const std::string&) {};
    o.restore_library_id = [](const std::string&) {};
    o.removed_library_ids = [] { return std::vector<std::string>{}; };
    o.library = std::make_shared<PackagedLibraryHooks>(defaults);
    StartupMigrationOptions m;
    m.defaults = defaults;
    m.registry = [] { return std::optional<ConnectorRegistryView>(); };
    m.llm_configured = [] { return false; };
    // Runs the job on the spot, so the start-up pass has done its background work when the
    // constructor below returns.
    m.run_background = [](const std::string&, std::function<void()> job) { job(); };
    o.migrations = std::make_shared<StartupMigrations>(m);
    // Building the store is what triggers the migrations. No other call is made before the wait
    // for the embeddings.
    AgentManager store(dir / "agents.yaml", o);
    wait_for_agent_embeddings();
    // Orchestrators are not embedded, so the request should hold as many texts as there are other
    // agents.
    std::size_t leaves = 0;
    for (const auto& a : store.list_agents())
        if (!a.is_orchestrator) ++leaves;
    // With a single agent, one request would prove nothing about batching.
    ASSERT_GT(leaves, 1u);
    const auto sent = fake.requests_to(mistral::EMBEDDINGS_PATH);
    // One request in total, not one per agent installed. This also needs the packaged agents to
    // fit in one batch of 128 texts.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ((*parse_json(sent[0].body))["input"].size(), leaves);
}

// The key is looked up before anything is sent, so a missing one shows as no result and no
// traffic.
TEST_F(EmbedCallTest, MissingKeyMakesNoRequest) {
    env.unset("MISTRAL_API_KEY");
    EXPECT_FALSE(call_mistral_embed("x"));
    EXPECT_TRUE(fake.requests_to(mistral::EMBEDDINGS_PATH).empty());
}

TEST_F(EmbedCallTest, ConnectionFailuresAreRetriedOnce) {
    // A service that drops each connection: two attempts, then nothing.
    test::ClosingListener dropping;
    env.set(mistral::BASE_URL_ENV, dropping.url());
    EXPECT_FALSE(call_mistral_embed("x"));
    // The connections are counted by the listener itself, so the first attempt and its one repeat
    // are both seen.
    EXPECT_EQ(dropping.accepted(), 2);
    // Nothing listening at all: the same end, without waiting.
    fake.stop();
    // The address of the stopped fake, where connections are now refused instead of accepted and
    // dropped.
    env.set(mistral::BASE_URL_ENV, fake.url());
    EXPECT_FALSE(call_mistral_embed("x"));
}

TEST_F(EmbedCallTest, RouterUsesTheServiceByDefault) {
    EmbeddingRouter router(dir / "r.json");
    // No embedding function is given, so the vector comes from the service. The same goes for the
    // empty function passed to route_topk below.
    ASSERT_TRUE(router.update("a", "Lecteur", "Lit les mails", ""));
    // The request repeats the profile text of the agent word for word. The fake gives equal texts
    // equal vectors, so the score is 1 and passes the strict minimum of 0.99.
    auto top = router.route_topk("Lecteur - Lit les mails - lecture seule", std::nullopt, {}, 0.99);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_NEAR(top[0].second, 1.0, 1e-6);
}

}  // namespace
}  // namespace orbelo

namespace orbelo {
namespace {

// The hooks as the agent store uses them: a changed agent is embedded, a group is left out, a
// backfill adds what is missing, and a removal takes effect at once.
TEST_F(EmbedCallTest, StoreHooksKeepTheIndexCurrent) {
    use_the_process_wide_index();
    install_routing_embedding_hooks();
    auto hooks = agent_routing_hooks();
    Agent agent;
    agent.id = "a1";
    agent.name = "Lecteur";
    hooks->update_embedding(agent);
    Agent group = agent;
    group.id = "g1";
    // The same agent marked as an orchestrator. Its name would embed like the other, so the flag
    // alone keeps it out of the index.
    group.is_orchestrator = true;
    hooks->update_embedding(group);
    Agent other = agent;
    other.id = "a2";
    wait_for_agent_embeddings();  // a change's embedding is made off the caller's thread
    // a1 is current after the wait and g1 is a group, which leaves a2. Without the wait, a1 could
    // still be stale and be counted here as well.
    EXPECT_EQ(hooks->backfill_embeddings({agent, other, group}), 1);
    // The index outlives the test and is not destroyed here, so the file is brought up to date
    // before it is read.
    get_embedding_router().flush();
    // The process-wide index lives on the shared data folder.
    const auto text = read_file(get_user_file_path(ROUTING_EMBEDDINGS_FILE));
    ASSERT_TRUE(text);
    auto json = parse_json(*text);
    ASSERT_TRUE(json);
    EXPECT_TRUE(json->contains("a1"));
    EXPECT_TRUE(json->contains("a2"));
    EXPECT_FALSE(json->contains("g1"));
    hooks->remove_embedding("a1");
    // Checked without waiting for the worker: unlike an update, a removal needs no answer from the
    // service.
    EXPECT_FALSE(get_embedding_router().has_entry("a1"));
}

}  // namespace
}  // namespace orbelo
