// The desktop client's configuration file as an import reads it: each way it can fail has its
// kind (the connectors API answers 404 for no file, 500 otherwise) and its French text.
#include "connectors/desktop_import.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

TEST(DesktopImport, ReadsTheServersOrSaysWhyNot) {
    enum class Shape { none, text, folder, oversized };
    struct Case {
        const char* what;
        Shape shape;
        std::string text;
        std::optional<ErrorKind> kind;  // nothing: read
        std::string expected;           // the message, or the servers as JSON
    };
    const std::vector<Case> cases = {
        {"servers", Shape::text, R"({"mcpServers": {"notes": {"command": "npx"}}, "theme": "dark"})", std::nullopt,
         R"({"notes":{"command":"npx"}})"},
        {"no server list", Shape::text, R"({"theme": "dark"})", std::nullopt, "{}"},
        {"a server list of the wrong kind", Shape::text, R"({"mcpServers": ["notes"]})", std::nullopt, "{}"},
        {"no file", Shape::none, "", ErrorKind::not_found, "Claude Desktop non trouve"},
        {"a folder in its place", Shape::folder, "", ErrorKind::not_found, "Claude Desktop non trouve"},
        {"cut short", Shape::text, R"({"mcpServers": )", ErrorKind::parse,
         "Impossible de lire la config Claude: JSON invalide"},
        {"not an object", Shape::text, R"([{"mcpServers": {}}])", ErrorKind::parse,
         "Impossible de lire la config Claude: JSON invalide"},
        {"empty", Shape::text, "", ErrorKind::parse, "Impossible de lire la config Claude: JSON invalide"},
        {"over the bound", Shape::oversized, "", ErrorKind::io,
         "Impossible de lire la config Claude: fichier trop volumineux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const auto file = dir / "claude_desktop_config.json";
        if (c.shape == Shape::text) dir.write("claude_desktop_config.json", c.text);
        if (c.shape == Shape::folder) std::filesystem::create_directories(file / "inside");
        if (c.shape == Shape::oversized) {
            // Valid JSON, one byte over: the size alone refuses it.
            std::ofstream out(file);
            out << "{\"pad\": \"" << std::string(DESKTOP_CONFIG_MAX_BYTES - 10, 'x') << "\"}";
        }
        auto servers = read_desktop_servers(file);
        if (!c.kind) {
            ASSERT_TRUE(servers) << servers.error().message;
            EXPECT_EQ(servers->dump(), c.expected);
            continue;
        }
        ASSERT_FALSE(servers);
        EXPECT_EQ(servers.error().kind, *c.kind);
        EXPECT_EQ(servers.error().message, c.expected);
    }
}

}  // namespace
}  // namespace orbelo
