// The memory graph over memory.jsonl, alone and shared with the npm memory server.
#include "agents/memory/memory_graph.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "../../connectors/mcp_peers.hpp"
#include "base/files.hpp"
#include "connectors/mcp_client.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using test::TempDir;

// Six lines, of which three can be used: two entities and a relation. The blank line, the unknown
// type and the damaged JSON must neither stop the load nor disappear at the next save.
TEST(MemoryGraph, LoadsLinesAndKeepsWhatItCannotRead) {
    TempDir dir;
    auto file = dir.write(
        "memory.jsonl",
        "{\"type\":\"entity\",\"name\":\"Alice\",\"entityType\":\"personne\",\"observations\":[\"aime le thé\"]}\n"
        "\n"
        "{\"type\":\"relation\",\"from\":\"Alice\",\"to\":\"Acme\",\"relationType\":\"travaille chez\"}\n"
        "{\"type\":\"note\",\"text\":\"autre\"}\n"
        "{not json\n"
        "{\"type\":\"entity\",\"name\":\"Acme\"}");  // no final line break, missing fields
    MemoryManager m(file);
    auto entities = m.get_entities();
    ASSERT_EQ(entities.size(), 2u);  // the line after the damaged one is still read
    // Missing entityType and observations read as an empty string and an empty list; the line is
    // not rejected.
    EXPECT_EQ(entities[1], (Entity{"Acme", "", {}}));
    EXPECT_EQ(m.get_relations().size(), 1u);

    // Forces a save, which is where unread lines could be lost. Tested without value(), this
    // checks only that the write succeeded, not whether the graph changed.
    ASSERT_TRUE(m.add_observation("Acme", "fournisseur"));
    std::string text = test::read_text(file);
    EXPECT_NE(text.find("{not json\n"), std::string::npos);
    EXPECT_NE(text.find("{\"type\":\"note\",\"text\":\"autre\"}\n"), std::string::npos);
    // Alice's line comes back byte for byte and still first: same key order, same compact spacing,
    // and the accent written as UTF-8 rather than as an escape. Another program reads this file,
    // so its form matters.
    EXPECT_TRUE(
        text.starts_with("{\"type\":\"entity\",\"name\":\"Alice\",\"entityType\":\"personne\","
                         "\"observations\":[\"aime le thé\"]}\n"));
}

TEST(MemoryGraph, ChangesFollowTheirRules) {
    TempDir dir;
    // The folder sub does not exist yet; the first change has to create it.
    MemoryManager m(dir / "sub" / "memory.jsonl");
    // Changes return a result around a bool. The result says whether the operation could be
    // carried out, and value() whether it was accepted, so a refused duplicate is a success
    // holding false.
    ASSERT_TRUE(m.create_entity("X", "personne", {"o1", "o2"}).value());
    ASSERT_TRUE(m.create_entity("Y", "entreprise").value());
    ASSERT_TRUE(m.create_entity("B", "autre").value());
    std::string before = test::read_text(dir / "sub" / "memory.jsonl");
    // The name alone identifies an entity: the same name with another type is refused, and the
    // file stays byte for byte as it was.
    EXPECT_FALSE(m.create_entity("X", "autre").value());
    EXPECT_EQ(test::read_text(dir / "sub" / "memory.jsonl"), before);

    EXPECT_TRUE(m.create_relation("X", "Y", "travaille avec").value());
    EXPECT_FALSE(m.create_relation("X", "Y", "travaille avec").value());  // same triple
    EXPECT_FALSE(m.create_relation("X", "Z", "connaît").value());         // Z does not exist

    // Entities come in creation order, and one without observations gives just its heading line.
    // The refused relations leave no trace here.
    EXPECT_EQ(m.format_memory_context(),
              "X (personne):\n  - o1\n  - o2\nY (entreprise):\nB (autre):\n\nRelations:\n  - X → travaille avec → Y\n");

    // Renaming onto a name already in use is refused, as it would merge two entities.
    EXPECT_FALSE(m.update_entity("X", std::string("B"), std::nullopt).value());
    EXPECT_TRUE(m.update_entity("X", std::string("C"), std::string("concept")).value());
    // The relation follows the rename: X to Y has become C to Y, so no relation points to a name
    // that is gone.
    EXPECT_EQ(m.get_relations().front().from_entity, "C");
    // Adding an observation the entity already holds is accepted, unlike a duplicate entity or
    // relation.
    EXPECT_TRUE(m.add_observation("C", "o1").value());
    EXPECT_FALSE(m.delete_observation("C", "absent").value());
    EXPECT_TRUE(m.delete_observation("C", "o1").value());
    EXPECT_FALSE(m.add_observation("nobody", "o").value());

    // An empty query matches everything. The next two ignore case: O2 finds the entity by its
    // observation o2, and AVEC finds the relation by its type, travaille avec.
    EXPECT_EQ(m.search("")["entities"].size(), 3u);
    EXPECT_EQ(m.search("O2")["entities"].size(), 1u);
    EXPECT_EQ(m.search("AVEC")["relations"].size(), 1u);

    // Deleting an entity takes its relations with it, so deleting that relation afterwards returns
    // false.
    EXPECT_TRUE(m.delete_entity("Y").value());
    EXPECT_TRUE(m.get_relations().empty());
    EXPECT_FALSE(m.delete_relation("C", "Y", "travaille avec").value());
    // An empty graph gives an empty text, without a lone Relations heading.
    EXPECT_EQ(MemoryManager(dir / "empty.jsonl").format_memory_context(), "");
}

// The graph is kept between operations, yet every way another writer can change the file is
// seen by the next operation; and the temporaries of a killed writer go at load.
TEST(MemoryGraph, ChangesOfAnotherWriterAreSeen) {
    TempDir dir;
    const auto file = dir / "memory.jsonl";
    const std::string stale = file.string() + ".4000000.4000000.tmp";
    dir.write("memory.jsonl.4000000.4000000.tmp", "{\"type\":\"entity\",\"name\":\"moit");
    MemoryManager m(file);
    EXPECT_FALSE(std::filesystem::exists(stale));
    ASSERT_TRUE(m.create_entity("A", "personne", {"o1"}).value());

    // Names of one letter give lines of equal length, so replacing B and C by D and E keeps the
    // file size. The second case below depends on it.
    auto line = [](const std::string& name) {
        return "{\"type\":\"entity\",\"name\":\"" + name + "\",\"entityType\":\"autre\",\"observations\":[]}\n";
    };
    // Rewrites the file in place (same inode), keeping its modification time.
    auto in_place = [&](const std::string& text) {
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        {
            // The inner scope closes the stream before the time is put back. If it were still
            // open, the flush on closing would write later and set a new modification time.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << text;
        }
        // The access time is left alone and the modification time restored. Neither size, inode
        // nor modification time then gives the rewrite away; the change time still moves, as no
        // call can set it back.
        const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> names;
    };
    // The order matters, since each case starts from the file the previous one left: the appended
    // F is expected after D and E from the rewrite. A missing file reads as an empty graph, like
    // an emptied one.
    const std::vector<Case> cases = {
        {"replaced by a rename", [&] { ASSERT_TRUE(write_file_atomic(file, line("B") + line("C"))); }, {"B", "C"}},
        {"rewritten in place, same size and time", [&] { in_place(line("D") + line("E")); }, {"D", "E"}},
        {"a line appended", [&] { std::ofstream(file, std::ios::app) << line("F"); }, {"D", "E", "F"}},
        {"emptied", [&] { in_place(""); }, {}},
        {"removed", [&] { std::filesystem::remove(file); }, {}},
        {"created again", [&] { ASSERT_TRUE(write_file_atomic(file, line("G"))); }, {"G"}},
    };
    // The same manager serves all the cases, so an answer from a graph kept too long shows up as
    // the names of the previous case.
    for (const auto& c : cases) {
        c.change();
        std::vector<std::string> names;
        for (const auto& e : m.get_entities()) names.push_back(e.name);
        EXPECT_EQ(names, c.names) << c.name;
    }
    // A change made here after that keeps what the other writer left.
    ASSERT_TRUE(m.add_observation("G", "vu").value());
    // A second manager has nothing in memory, so this reads what was really saved: the G of the
    // other writer with our observation on it.
    MemoryManager fresh(file);
    ASSERT_TRUE(fresh.get_entity("G"));
    EXPECT_EQ(fresh.get_entity("G")->observations, std::vector<std::string>{"vu"});
}

TEST(MemoryGraph, AWriteFailureIsReported) {
    TempDir dir;
    auto blocker = dir.write("file", "x");
    // A regular file cannot be a parent folder, so neither the folder nor the file can be created,
    // whatever the user's rights. The outer result fails here, which is different from a success
    // holding false.
    MemoryManager m(blocker / "memory.jsonl");  // its folder is a file
    auto r = m.create_entity("A", "autre");
    EXPECT_FALSE(r);
}

TEST(MemoryGraph, SharedWithTheNpmMemoryServer) {
    TempDir dir;
    auto file = dir / "memory.jsonl";
    MCPClientOptions o;
    // MEMORY_FILE_PATH points the server at the very file the manager opens below; the file is all
    // the two have in common.
    dir.write(".orbelo-mcp.json", Json{{"mcpServers",
                                        {{"memory", test::stdio_entry({test::memory_server_script()},
                                                                      Json{{"MEMORY_FILE_PATH", file.string()}})}}}}
                                      .dump());
    o.config_file = dir / ".orbelo-mcp.json";
    o.is_verified_builtin = [](const std::string&) { return false; };
    MCPClient client(o);
    ASSERT_TRUE(client.ensure_servers({"memory"}).value().all_connected);

    auto created = client.execute_tool(
        "create_entities",
        Json{{"entities", {{{"name", "Léa"}, {"entityType", "personne"}, {"observations", {"joue du piano"}}}}}});
    ASSERT_TRUE(created);
    // A call can succeed and still bring back an error as its text, so both are checked.
    ASSERT_FALSE(created->starts_with("Error")) << *created;

    MemoryManager m(file);
    auto lea = m.get_entity("Léa");
    ASSERT_TRUE(lea);
    EXPECT_EQ(lea->observations, std::vector<std::string>{"joue du piano"});
    ASSERT_TRUE(m.create_entity("Orbelo", "projet", {"assistant vocal"}).value());
    ASSERT_TRUE(m.create_relation("Léa", "Orbelo", "contribue à").value());

    auto graph_text = client.execute_tool("read_graph", Json::object());
    ASSERT_TRUE(graph_text);
    auto graph = parse_json(*graph_text);
    ASSERT_TRUE(graph) << *graph_text;
    // One entity from each side: the server saw what the manager saved after the server's own
    // write.
    EXPECT_EQ((*graph)["entities"].size(), 2u);
    ASSERT_EQ((*graph)["relations"].size(), 1u);
    EXPECT_EQ((*graph)["relations"][0]["relationType"], "contribue à");

    // The server's next change keeps ours, and ours keeps its.
    ASSERT_TRUE(client.execute_tool("add_observations",
                                    Json{{"observations", {{{"entityName", "Orbelo"}, {"contents", {"en C++"}}}}}}));
    // m was opened before the server's change, so it has to notice it and read the file again. The
    // server's observation comes after ours.
    EXPECT_EQ(m.get_entity("Orbelo")->observations, (std::vector<std::string>{"assistant vocal", "en C++"}));
    EXPECT_TRUE(m.get_entity("Léa"));
}

}  // namespace
}  // namespace orbelo
