#include "agents/routing/routing_embeddings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "agents/store/agent_store_hooks.hpp"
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
    std::map<std::string, Embedding> table;
    mutable int calls = 0;
    EmbedFn fn() const {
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
    EXPECT_EQ(embedding_text("Lecteur", "Lit les mails", ""), "Lecteur - Lit les mails - lecture seule");
    EXPECT_EQ(embedding_text("Lecteur", "Lit les mails", std::string(200, 'p')),
              "Lecteur - Lit les mails - lecture seule - " + std::string(150, 'p'));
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
    extras.write_mode = "weird";
    EXPECT_EQ(embedding_text("N", "", "", extras), "N");

    EXPECT_EQ(group_embedding_text("Courrier", "", {"gmail-mcp", "My_Crm"},
                                   {{"gmail-mcp", "Emails Gmail"}}, {{"gmail-mcp", {"email"}}},
                                   {"", "a", "b", "c", "d", "e"}),
              "Courrier — gmail mcp — Emails Gmail — email — my crm — a — b — c — d");
    EXPECT_EQ(project_embedding_text("Proj", "", "  " + std::string(500, 'x') + " ", {"k1", ""}),
              "Proj — " + std::string(400, 'x') + " — k1");
    EXPECT_EQ(embedding_hash("abc"), "ba7816bf8f01cfea");
    EXPECT_DOUBLE_EQ(cosine_similarity({1, 2, 3}, {4, 5}), 14.0);
    EXPECT_DOUBLE_EQ(cosine_similarity({}, {4, 5}), 0.0);
}

TEST(RoutingEmbeddings, StalenessAndFile) {
    test::TempDir dir;
    const auto file = dir / "sub" / "routing_embeddings.json";
    FixedEmbeddings fixed{{{"", {0.6, 0.8}}}};
    Agent agent;
    agent.id = "a1";
    agent.name = "Lecteur";
    agent.description = "Lit les mails é";
    {
        EmbeddingRouter router(file);
        const auto x = profile_extras(agent);
        EXPECT_TRUE(router.is_stale("a1", agent.name, agent.description, "", x));
        ASSERT_TRUE(router.update("a1", agent.name, agent.description, "", fixed.fn(), x));
        EXPECT_FALSE(router.is_stale("a1", agent.name, agent.description, "", x));
        agent.hotkey = "ctrl+alt+l";  // not part of the profile
        EXPECT_FALSE(router.is_stale("a1", agent.name, agent.description, "", profile_extras(agent)));
        auto changed = profile_extras(agent);
        changed.write_mode = "ask";
        EXPECT_TRUE(router.is_stale("a1", agent.name, agent.description, "", changed));
        changed = profile_extras(agent);
        changed.routing_keywords = {"lire"};
        EXPECT_TRUE(router.is_stale("a1", agent.name, agent.description, "", changed));
        // A failed embedding changes nothing.
        EXPECT_FALSE(router.update("a2", "B", "", "", [](const std::string&) { return std::nullopt; }));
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
        EmbeddingRouter reloaded(file);
        EXPECT_FALSE(reloaded.is_stale("a1", agent.name, agent.description, "", profile_extras(agent)));
        reloaded.remove("a1");
    }
    EXPECT_FALSE(EmbeddingRouter(file).has_entry("a1"));

    // Unreadable, malformed or non-object files start empty; the next save replaces them.
    for (const std::string bad : {"[1,2]", "{\"a1\": ", "", "{\"a1\": {\"embedding\": [\"x\"]}}"}) {
        std::ofstream(file, std::ios::trunc) << bad;
        EmbeddingRouter router(file);
        EXPECT_TRUE(router.route_topk("q", std::nullopt, fixed.fn()).empty()) << bad;
        ASSERT_TRUE(router.update("a3", "C", "", "", fixed.fn()));
        EXPECT_TRUE(parse_json(*read_file(file))) << bad;
    }
}

TEST(RoutingEmbeddings, Backfill) {
    test::TempDir dir;
    EmbeddingRouter router(dir / "r.json");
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
    EXPECT_EQ(router.backfill(agents, fixed.fn()), 1);
    EXPECT_EQ(router.backfill(agents, fixed.fn()), 0);
    EXPECT_FALSE(router.has_entry("o"));
    EXPECT_FALSE(router.has_entry("b"));

    std::vector<ProjectProfileFields> projects = {{"p1", "Bon projet", "", "", {"k"}},
                                                  {"", "Bon", "", "", {}},
                                                  {"p2", "Autre", "", "", {}}};
    EXPECT_EQ(router.backfill_projects(projects, fixed.fn()), 1);
    EXPECT_FALSE(router.is_project_stale(projects[0]));
    projects[0].prompt = "nouveau script";
    EXPECT_TRUE(router.is_project_stale(projects[0]));
    router.remove_project("p1");
    EXPECT_FALSE(router.has_entry("__project__p1"));
}

class RoutingTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    EmbeddingRouter router{dir / "r.json"};
    FixedEmbeddings fixed;
    void add(const std::string& key_text, Embedding v) {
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
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].first, "agent_a");
    EXPECT_EQ(top[1].first, "agent_d");
    EXPECT_EQ(top[2].first, "agent_b");
    top = router.route_topk("q", std::vector<std::string>{"agent_b", "agent_c", "__group__g1"},
                            request(), 0.5, 3);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].first, "agent_b");

    // No candidate: no embedding call at all.
    requests = 0;
    EXPECT_TRUE(router.route_topk("q", std::vector<std::string>{"nobody"}, request()).empty());
    EXPECT_TRUE(router.route_group("q", {"unknown"}, request()) == std::nullopt);
    EXPECT_EQ(requests, 0);
    // A failed request embedding: empty result.
    EXPECT_TRUE(router.route_topk("q", std::nullopt, [](const std::string&) {
                    return std::optional<Embedding>(Embedding{});
                }).empty());

    add_group("g55", at(0.55));
    add_group("g62", at(0.62));
    add_group("g58", at(0.58));
    EXPECT_EQ(router.route_group("q", {"g55"}, request()), std::optional<std::string>("g55"));
    EXPECT_EQ(router.route_group("q", {"g62", "g58"}, request()), std::nullopt);
    EXPECT_EQ(router.route_group("q", {"g62", "g55"}, request()), std::optional<std::string>("g62"));
    EXPECT_EQ(router.route_group("q", {"g55"}, request(), 0.6), std::nullopt);
    EXPECT_EQ(router.route_project("q", {"p1", "zz"}, request()), std::optional<std::string>("p1"));
    EXPECT_EQ(router.route_project("q", {"g62"}, request()), std::nullopt);
}

TEST_F(RoutingTest, CombinedRanking) {
    add_group("g70", at(0.70));
    add_group("g60", at(0.60));
    add_group("g55", at(0.55));
    add("x45", at(0.45));
    add("x47", at(0.47));
    add("y90", at(0.90));
    add("z90", at(0.90));

    // 0.70 and 0.60 within a 0.12 window: both groups' agents compete.
    auto ranked = router.route_combined_ranked(
        "q", {{"g60", {"x45", "x47", "missing"}}, {"g70", {"y90", "x47"}}}, request(), 0.5, 3.0, 0.12);
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0].agent_id, "y90");
    EXPECT_EQ(ranked[0].group_id, "g70");
    EXPECT_NEAR(ranked[0].score, 0.70 + 2.7, 1e-9);
    EXPECT_EQ(ranked[1].agent_id, "x47");  // under g70 (2.11), then under g60 (2.01)
    EXPECT_EQ(ranked[1].group_id, "g70");
    EXPECT_EQ(ranked[2].group_id, "g60");  // x45 at 1.95 is dropped
    EXPECT_NEAR(ranked[2].score, 2.01, 1e-9);

    // 0.70 and 0.55: only the first group.
    ranked = router.route_combined_ranked("q", {{"g55", {"z90"}}, {"g70", {"y90"}}}, request(),
                                          0.5, 3.0, 0.12);
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0].agent_id, "y90");
    // top_k_max bounds the groups taken.
    ranked = router.route_combined_ranked("q", {{"g60", {"z90"}}, {"g70", {"y90"}}}, request(),
                                          0.5, 3.0, 0.5, 1);
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_TRUE(router.route_combined_ranked("q", {{"nogroup", {"y90"}}}, request()).empty());
}

TEST_F(RoutingTest, VectorsOfAnotherModelAreStale) {
    add("agent_a", at(0.9));
    // A file written by another model version: same text, hash of the text alone.
    auto json = *parse_json(*read_file(dir / "r.json"));
    json["agent_a"]["hash"] = embedding_hash(embedding_text("agent_a", "", ""));
    ASSERT_TRUE(write_file_atomic(dir / "r.json", json.dump()));
    EXPECT_TRUE(EmbeddingRouter(dir / "r.json").is_stale("agent_a", "agent_a", "", ""));
}

class EmbedCallTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    test::EnvGuard env;
    FakeMistral fake;
    EmbedTimings saved = embed_timings();
    void SetUp() override {
        fake.start();
        env.set("ORBELO_DATA_DIR", dir.path().string())
            .set(mistral::BASE_URL_ENV, fake.url())
            .set("MISTRAL_API_KEY", fake.api_key());
        embed_timings().retry_delay = 10ms;
    }
    void TearDown() override { embed_timings() = saved; }
};

TEST_F(EmbedCallTest, Answers) {
    auto v = call_mistral_embed("bonjour");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, FakeMistral::embedding_for("bonjour"));
    const auto sent = fake.requests_to(mistral::EMBEDDINGS_PATH);
    ASSERT_EQ(sent.size(), 1u);
    auto body = parse_json(sent[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["model"], "mistral-embed");
    EXPECT_EQ((*body)["input"], Json::array({"bonjour"}));

    struct Case {
        const char* name;
        std::vector<test::FakeReply> replies;
        bool ok;
        std::size_t requests;
    };
    const test::FakeJson good = {{"data", {{{"embedding", {0.6, 0.8}}}}}};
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
        fake.clear_requests();
        for (const auto& r : c.replies) fake.push(Endpoint::embeddings, r);
        auto got = call_mistral_embed("x");
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(*got, (Embedding{0.6, 0.8})) << c.name;
        }
        EXPECT_EQ(fake.requests_to(mistral::EMBEDDINGS_PATH).size(), c.requests) << c.name;
    }
}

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
    EXPECT_EQ(dropping.accepted(), 2);
    // Nothing listening at all: the same end, without waiting.
    fake.stop();
    env.set(mistral::BASE_URL_ENV, fake.url());
    EXPECT_FALSE(call_mistral_embed("x"));
}

TEST_F(EmbedCallTest, RouterUsesTheServiceByDefault) {
    EmbeddingRouter router(dir / "r.json");
    ASSERT_TRUE(router.update("a", "Lecteur", "Lit les mails", ""));
    auto top = router.route_topk("Lecteur - Lit les mails - lecture seule", std::nullopt, {}, 0.99);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_NEAR(top[0].second, 1.0, 1e-6);
}

}  // namespace
}  // namespace orbelo

namespace orbelo {
namespace {

TEST_F(EmbedCallTest, StoreHooksKeepTheIndexCurrent) {
    install_routing_embedding_hooks();
    auto hooks = agent_routing_hooks();
    Agent agent;
    agent.id = "a1";
    agent.name = "Lecteur";
    hooks->update_embedding(agent);
    Agent group = agent;
    group.id = "g1";
    group.is_orchestrator = true;
    hooks->update_embedding(group);
    Agent other = agent;
    other.id = "a2";
    EXPECT_EQ(hooks->backfill_embeddings({agent, other, group}), 1);
    auto json = parse_json(*read_file(get_user_file_path(ROUTING_EMBEDDINGS_FILE)));
    ASSERT_TRUE(json);
    EXPECT_TRUE(json->contains("a1"));
    EXPECT_TRUE(json->contains("a2"));
    EXPECT_FALSE(json->contains("g1"));
    hooks->remove_embedding("a1");
    EXPECT_FALSE(get_embedding_router().has_entry("a1"));
}

}  // namespace
}  // namespace orbelo
