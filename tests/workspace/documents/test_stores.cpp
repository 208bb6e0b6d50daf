// Placeholders, and the artifact and template stores on a private folder: records written and
// read back, damaged files, ids that name no record, and the writes that fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/files.hpp"
#include "support/temp_dir.hpp"
#include "workspace/documents/ooxml/docx.hpp"
#include "workspace/documents/placeholders.hpp"
#include "workspace/documents/stores.hpp"

namespace orbelo::documents {
namespace {

using orbelo::test::TempDir;

// Joins each placeholder as "key:type" in the order given, so one comparison covers keys, types
// and order, and a failure prints readable strings.
std::vector<std::string> keys_and_types(const std::vector<Placeholder>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.key + ":" + p.type);
    return out;
}

TEST(Placeholders, SyntaxFirstAppearanceAndGuessedTypes) {
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    };
    // In the first row three matches give two entries: padding inside the braces is ignored and a
    // repeated key keeps its first position. "logo_table" must come out as an image although it
    // also contains "table", and "Name" and "name" are separate keys. The fourth row expects
    // nothing: an empty key, a key with a space, an accented letter and split braces are not
    // placeholders. In the last row doubled braces still yield x, and a newline or tab counts as
    // padding.
    const Case cases[] = {
        {"{{ a }}, puis {{a}}, puis {{ b-2 }}", {"a:text", "b-2:text"}},
        {"{{logo_table}} {{playlist}} {{Name}} {{name}}",
         {"logo_table:image", "playlist:table", "Name:text", "name:text"}},
        {"{{ photo_client }} {{ lignes }} {{ IMG }}", {"photo_client:image", "lignes:table", "IMG:image"}},
        {"{{}} {{ deux mots }} {{ clé }} {{ a } } { { b }}", {}},
        {"{{{{x}}}} {{\n y \t}}", {"x:text", "y:text"}},
    };
    for (const auto& c : cases) EXPECT_EQ(keys_and_types(detect_placeholders(c.text)), c.expected) << c.text;

    // The padded and the tight form of the key are both replaced, and the match is on the whole
    // key: {{ab}} stays although it starts with "a".
    EXPECT_EQ(replace_placeholder("{{ a }}-{{a}}-{{ab}}-{{ b }}", "a", "X"), "X-X-{{ab}}-{{ b }}");
    EXPECT_TRUE(has_placeholder("Bonjour {{  nom  }}", "nom"));
    EXPECT_FALSE(has_placeholder("Bonjour {{ nom }}", "no"));
}

TEST(Placeholders, WordFileParagraphsThenTableCells) {
    auto doc = ooxml::Docx::blank();
    doc.add_run(doc.add_paragraph(), "Client : {{ client }}");
    auto table = doc.add_table(1, 2);
    doc.add_run(ooxml::Docx::cell(table, 0, 1), "{{ logo }}");
    doc.add_run(doc.add_paragraph(), "{{ client }} et {{ date }}");
    auto bytes = doc.save();
    ASSERT_TRUE(bytes);
    // The date paragraph comes after the table in the document, yet is expected before the logo
    // cell: the paragraphs are collected first, then the cells. The second "client" adds no entry.
    EXPECT_EQ(keys_and_types(detect_placeholders_docx(*bytes)),
              (std::vector<std::string>{"client:text", "date:text", "logo:image"}));
    // Bytes that are no Office file, or no bytes at all, give an empty list instead of an error.
    EXPECT_TRUE(detect_placeholders_docx("pas un zip").empty());
    EXPECT_TRUE(detect_placeholders_pptx("").empty());
}

class StoresTest : public ::testing::Test {
protected:
    // Must stay above the two stores: members are initialised in declaration order, and both
    // stores take their folder from dir.path().
    TempDir dir;
    LocalArtifactStore artifacts{dir.path() / ARTIFACTS_DIR};
    LocalTemplateStore templates{dir.path() / TEMPLATES_DIR};
    // Reads the record straight from disk, past the store, so a test sees what was really written.
    // The result is dereferenced unchecked: the record must exist and parse.
    Json meta(const std::string& id) {
        return *parse_json(orbelo::test::read_text(dir.path() / ARTIFACTS_DIR / id / META_FILE));
    }
};

TEST_F(StoresTest, ArtifactsAreWrittenListedNewestFirstAndUpdated) {
    auto a = artifacts.create("Premier", "# Titre", "pdf");
    ASSERT_TRUE(a);
    // "pdf" was asked for: a format the store does not accept falls back to markdown and does not
    // fail the creation.
    EXPECT_EQ(a->format, "markdown");
    EXPECT_EQ(a->created_at, a->updated_at);
    ASSERT_TRUE(a->created_at->ends_with("+00:00"));
    auto b = artifacts.create("Deuxième — été", "<p>x</p>", "html", ArtifactSource{"chat", "conv-1"});
    ASSERT_TRUE(b);

    Json j = meta(b->id);
    EXPECT_EQ(j["title"], "Deuxième — été");
    EXPECT_EQ(j["source"], (Json{{"type", "chat"}, {"ref", "conv-1"}}));
    // Indented by 2, accents as they are.
    const std::string text = orbelo::test::read_text(dir.path() / ARTIFACTS_DIR / b->id / META_FILE);
    EXPECT_NE(text.find("\n  \"title\": \"Deuxième — été\""), std::string::npos);

    auto list = artifacts.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, b->id);

    // A title alone moves the artifact first and keeps its content.
    auto updated = artifacts.update(a->id, std::string("Renommé"), std::nullopt, std::nullopt);
    ASSERT_TRUE(updated && *updated);
    EXPECT_EQ((*updated)->content, "# Titre");
    // A strict comparison, so the stored time must be fine enough to tell apart two writes made
    // moments from each other; whole seconds would not do.
    EXPECT_GT(*(*updated)->updated_at, *a->updated_at);
    EXPECT_EQ(artifacts.list()[0].title, "Renommé");
    auto absent = artifacts.update("nope", std::string("x"), std::nullopt, std::nullopt);
    // An unknown id is not a failed call: the outer value is present and the inner one is empty.
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
}

TEST_F(StoresTest, DamagedAndOlderFilesReadWithDefaults) {
    const fs::path root = dir.path() / ARTIFACTS_DIR;
    // Here source is a bare string, not an object; it must read as type "manual" with a null ref.
    // The path spells the folder out, so it has to match ARTIFACTS_DIR.
    dir.write("artifacts/old/meta.json", R"({"id":"old","title":"Ancien","source":"chat"})");
    dir.write("artifacts/typed/meta.json",
              R"({"id":"typed","source":{"type":"","ref":42},"updated_at":"2030-01-01T00:00:00+00:00"})");
    dir.write("artifacts/noid/meta.json", R"({"title":"sans id"})");
    dir.write("artifacts/broken/meta.json", "{pas du json");
    dir.write("artifacts/empty/meta.json", "{}");
    dir.write("artifacts/plain-file", "x");
    fs::create_directories(root / "nometa");

    auto old = artifacts.get("old");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->source.type, "manual");
    EXPECT_TRUE(old->source.ref.is_null());
    EXPECT_EQ(old->format, "markdown");
    EXPECT_FALSE(old->updated_at);
    auto typed = artifacts.get("typed");
    ASSERT_TRUE(typed);
    // An empty type becomes "manual", while the ref beside it is kept as the number 42.
    EXPECT_EQ(typed->source.type, "manual");
    EXPECT_EQ(typed->source.ref, 42);

    auto list = artifacts.list();
    // Seven entries sit under the root, and two count: the others have no id, do not parse, lack a
    // record or are not a folder.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "typed");  // a time before none
    EXPECT_FALSE(artifacts.get("noid"));
    EXPECT_FALSE(artifacts.get("broken"));
    // Delete needs no readable record: the folder goes.
    EXPECT_TRUE(artifacts.remove("noid"));
    EXPECT_FALSE(fs::exists(root / "noid"));
}

TEST_F(StoresTest, IdsAndFileNamesAreSingleComponents) {
    auto a = artifacts.create("A");
    ASSERT_TRUE(a);
    // A well-formed record next to the store folder: "../outside" would reach it if ids were
    // joined to the root unchecked.
    dir.write("outside/meta.json", R"({"id":"outside"})");
    // An empty id or "." would name the store folder itself and ".." its parent, so a remove that
    // accepted them would delete far more than one record. The backslash is refused too, although
    // POSIX allows it in file names.
    for (const char* bad : {"", ".", "..", "../outside", "a/b", "a\\b"}) {
        EXPECT_FALSE(artifacts.get(bad)) << bad;
        EXPECT_FALSE(artifacts.remove(bad)) << bad;
        EXPECT_FALSE(templates.get(bad)) << bad;
        EXPECT_FALSE(templates.remove(bad)) << bad;
        // The artifact id is valid here, so only the file name can cause the refusal.
        EXPECT_FALSE(artifacts.save_image(a->id, "png", bad)) << bad;
        EXPECT_FALSE(templates.create_docx("T", "bytes", bad)) << bad;
    }
    EXPECT_TRUE(fs::exists(dir.path() / "outside" / "meta.json"));
    EXPECT_FALSE(artifacts.remove("absent"));
    EXPECT_FALSE(artifacts.save_image("absent", "png", "a.png"));
    auto saved = artifacts.save_image(a->id, "png", "logo.png");
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, artifacts.images_dir(a->id) / "logo.png");
}

TEST_F(StoresTest, EditingAFilledArtifactDropsItsRenderedFiles) {
    auto a = artifacts.create("Rempli", "<p>aperçu</p>", "html", std::nullopt, std::string("tpl"));
    ASSERT_TRUE(a);
    ASSERT_TRUE(artifacts.save_rendered_docx(a->id, "docx"));
    ASSERT_TRUE(artifacts.save_rendered_pptx(a->id, "pptx"));
    // The same content again, or a new title: the filled files still show the artifact.
    ASSERT_TRUE(artifacts.update(a->id, std::string("Autre titre"), std::string("<p>aperçu</p>"), std::string("html")));
    EXPECT_TRUE(artifacts.rendered_docx_path(a->id));
    // Only the content is passed, and it differs from the stored one, so both rendered files must
    // go: they would still show the old text.
    ASSERT_TRUE(artifacts.update(a->id, std::nullopt, std::string("<p>corrigé</p>"), std::nullopt));
    EXPECT_FALSE(artifacts.rendered_docx_path(a->id));
    EXPECT_FALSE(artifacts.rendered_pptx_path(a->id));
    EXPECT_TRUE(artifacts.remove(a->id));
    EXPECT_FALSE(fs::exists(dir.path() / ARTIFACTS_DIR / a->id));
}

TEST_F(StoresTest, TemplatesKeepTheirFileAndPlaceholders) {
    auto html = templates.create_html("Devis", "<p>{{ client }} {{ logo }}</p>");
    ASSERT_TRUE(html);
    EXPECT_EQ(keys_and_types(html->placeholders), (std::vector<std::string>{"client:text", "logo:image"}));
    // A list given by the caller replaces detection: the body holds "a", but the stored entry is
    // b:table.
    auto given = templates.create_html("Fixe", "{{ a }}", std::vector<Placeholder>{{"b", "table"}});
    ASSERT_TRUE(given);
    EXPECT_EQ(keys_and_types(given->placeholders), (std::vector<std::string>{"b:table"}));

    auto doc = ooxml::Docx::blank();
    doc.add_run(doc.add_paragraph(), "{{ nom }}");
    // No list is passed, so "nom" has to be detected from the Word bytes themselves.
    auto word = templates.create_docx("Lettre", *doc.save(), "lettre.docx");
    ASSERT_TRUE(word);
    EXPECT_EQ(word->kind, "docx");
    EXPECT_EQ(word->docx_filename, "lettre.docx");
    EXPECT_EQ(keys_and_types(word->placeholders), (std::vector<std::string>{"nom:text"}));
    auto path = templates.get_docx_path(word->id);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir.path() / TEMPLATES_DIR / word->id / "lettre.docx");
    EXPECT_FALSE(templates.get_pptx_path(word->id));
    EXPECT_FALSE(templates.get_docx_path(html->id));

    Json j = *parse_json(orbelo::test::read_text(dir.path() / TEMPLATES_DIR / word->id / META_FILE));
    EXPECT_EQ(j["placeholders"], (Json::array({{{"key", "nom"}, {"type", "text"}}})));
    EXPECT_EQ(j["body"], "");

    // Deletes the file behind the store's back. The path lookup must notice that it is gone, while
    // the record still counts in the list, hence three templates until remove.
    fs::remove(*path);
    EXPECT_FALSE(templates.get_docx_path(word->id));
    EXPECT_EQ(templates.list().size(), 3u);
    EXPECT_TRUE(templates.remove(word->id));
    EXPECT_EQ(templates.list().size(), 2u);
}

TEST_F(StoresTest, FailedWritesCreateNothing) {
    if (geteuid() == 0) {
        // Root writes through permissions: a file where the store folder should be fails for all.
        dir.write("blocked/artifacts", "x");
        dir.write("blocked/artifact_templates", "x");
    } else {
        fs::create_directories(dir.path() / "blocked" / ARTIFACTS_DIR);
        fs::create_directories(dir.path() / "blocked" / TEMPLATES_DIR);
        // Mode 0500 lets the folder be read and entered but not written to, so listing works while
        // creating a record folder inside it fails.
        chmod((dir.path() / "blocked" / ARTIFACTS_DIR).c_str(), 0500);
        chmod((dir.path() / "blocked" / TEMPLATES_DIR).c_str(), 0500);
    }
    LocalArtifactStore a(dir.path() / "blocked" / ARTIFACTS_DIR);
    LocalTemplateStore t(dir.path() / "blocked" / TEMPLATES_DIR);
    EXPECT_FALSE(a.create("x"));
    EXPECT_FALSE(t.create_html("x", "y"));
    // A Word template whose file cannot be written is not created.
    auto doc = ooxml::Docx::blank();
    EXPECT_FALSE(t.create_docx("x", *doc.save()));
    // Listing after the failures shows that no partial record was left, and that a store folder
    // which is really a plain file lists as empty.
    EXPECT_TRUE(t.list().empty());
    EXPECT_TRUE(a.list().empty());
}

TEST(ArtifactsFlag, SettingsBlockAndBadValues) {
    TempDir dir;
    struct Case {
        const char* yaml;
        bool enabled;
    };
    // Artifacts are on by default: an empty file, a block that is not a mapping, or a flag under
    // another section leaves them on. A value that is present but is no boolean, such as
    // "peut-être", turns them off.
    const Case cases[] = {
        {"", true},
        {"artifacts:\n  enabled: true\n", true},
        {"artifacts:\n  enabled: false\n", false},
        {"artifacts:\n  enabled: peut-être\n", false},
        {"artifacts: [1, 2]\n", true},
        {"chat:\n  enabled: false\n", true},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file, so the flag must be read again on every call; a
        // value remembered per folder would fail at the third case.
        dir.write("settings.yaml", c.yaml);
        EXPECT_EQ(is_artifacts_enabled(dir.path()), c.enabled) << c.yaml;
    }
}

}  // namespace
}  // namespace orbelo::documents
