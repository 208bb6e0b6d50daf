// Every store's file, cut short: read exactly as an independent reader reads it, or refused and
// kept; temporary files of a crashed writer gone at the next load; no write through a link.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "agents/memory/memory_graph.hpp"
#include "agents/store/agent_manager.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/store_problems.hpp"
#include "base/yaml.hpp"
#include "connectors/mcp_registry.hpp"
#include "core/config/settings.hpp"
#include "core/session/history.hpp"
#include "support/full_disk.hpp"
#include "support/read_only_dir.hpp"
#include "support/slowdown.hpp"
#include "support/temp_dir.hpp"
#include "workspace/automations/automation_store.hpp"
#include "workspace/chat/chat_store.hpp"
#include "workspace/documents/stores.hpp"
#include "workspace/projects/project_store.hpp"

namespace orbelo {
namespace {

using test::TempDir;
namespace chat = workspace::chat;

// A pid that no process holds: the writer of a stale temporary file.
constexpr const char* GONE_WRITER = "4000000.4000000";

std::string bytes_of(const fs::path& p) {
    auto text = read_file(p);
    return text ? *text : std::string("<missing>");
}

bool reported(const fs::path& file) {
    for (const auto& p : store_problems())
        if (p.path == file.string()) return true;
    return false;
}

// The content of `file` is still there: the file itself or a copy set aside beside it.
bool kept_somewhere(const fs::path& file, const std::string& content) {
    if (bytes_of(file) == content) return true;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(file.parent_path(), ec))
        if (e.path().filename().string().rfind(file.filename().string() + ".illisible-", 0) == 0 &&
            bytes_of(e.path()) == content)
            return true;
    return false;
}

// --- the stores, each on a data folder of its own ---

AgentStoreOptions agent_options() {
    AgentStoreOptions o;
    o.chat = [](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
        return fail(ErrorKind::unavailable, "pas de modèle");
    };
    o.pool_keys = [] { return std::vector<std::string>{}; };
    o.first_retry_wait = std::chrono::milliseconds(0);
    o.mark_library_id_removed = [](const std::string&) {};
    o.restore_library_id = [](const std::string&) {};
    o.removed_library_ids = [] { return std::vector<std::string>{}; };
    o.routing = std::make_shared<AgentRoutingHooks>();
    o.library = std::make_shared<AgentLibraryHooks>();
    o.migrations = std::make_shared<AgentMigrationHooks>();
    return o;
}

MCPRegistryOptions registry_options(const fs::path& data) {
    MCPRegistryOptions o;
    o.mcps_file = data / "mcps.yaml";
    o.mcp_json_file = data / "root/.orbelo-mcp.json";
    o.defaults_dir = data / "defaults";
    o.platform = "linux";
    o.provider_lookup = [](const std::string&) -> std::optional<APIProvider> { return std::nullopt; };
    o.revoke_token = [](const std::string&) -> Result<bool> { return true; };
    return o;
}

automations::SecretCipher plain_cipher() {
    automations::SecretCipher c;
    c.encrypt = [](const std::string& s) -> Result<std::string> { return s; };
    c.decrypt = [](const std::string& s) { return s; };
    return c;
}

struct Kind {
    std::string name;
    bool yaml = false;
    // Fills a fresh data folder through the store and gives the path of the file to cut.
    std::function<fs::path(const fs::path& data)> make;
    // What the store reads from the data folder; nothing when it refuses the file.
    std::function<std::optional<Json>(const fs::path& data, const fs::path& file)> load;
    // A change the user makes after a restart: it saves the store.
    std::function<void(const fs::path& data)> change;
};

Json agent_view(const AgentManager& m) {
    Json out = Json::array();
    for (const auto& a : m.list_agents())
        out.push_back({{"id", a.id}, {"name", a.name}, {"system_prompt", a.system_prompt}, {"mcps", a.mcps}});
    return out;
}

bool write_all(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<Kind> kinds() {
    std::vector<Kind> out;
    out.push_back({"agents.yaml", true,
                   [](const fs::path& data) {
                       AgentManager m(data / "agents.yaml", agent_options());
                       const Json keywords = Json::array({"mot"});
                       m.create_agent(
                           "Traduction de la sélection",
                           {{"system_prompt", "Traduis le texte sélectionné.\nGarde \"les guillemets\" et l'œil."},
                            {"mcps", {"memory", "fichiers"}},
                            {"hotkey", ""},
                            {"description", "Traduit"},
                            {"routing_keywords", keywords}});
                       m.create_agent("Correcteur", {{"system_prompt", "Corrige: l'orthographe"},
                                                     {"hotkey", ""},
                                                     {"description", "Corrige"},
                                                     {"routing_keywords", keywords}});
                       m.create_agent("Résumé", {{"system_prompt", "Résume en trois points."},
                                                 {"hotkey", ""},
                                                 {"description", "Résume"},
                                                 {"routing_keywords", keywords}});
                       return data / "agents.yaml";
                   },
                   [](const fs::path&, const fs::path& file) -> std::optional<Json> {
                       AgentManager m(file, agent_options());
                       if (reported(file)) return std::nullopt;
                       return agent_view(m);
                   },
                   [](const fs::path& data) {
                       AgentManager m(data / "agents.yaml", agent_options());
                       m.create_agent("Nouvel agent", {{"hotkey", ""}, {"routing_keywords", Json::array({"mot"})}});
                   }});
    out.push_back({"settings.yaml", true,
                   [](const fs::path& data) {
                       SettingsManager s(data / "settings.yaml", data / "defaults");
                       s.update_audio(Json(120));
                       s.update_stt({"Orbelo", "l'équipe \"produit\"", "café: noir"});
                       s.update_models(std::string("voxtral-mini-latest"), std::string("modèle: petit"));
                       return data / "settings.yaml";
                   },
                   [](const fs::path& data, const fs::path& file) -> std::optional<Json> {
                       SettingsManager s(file, data / "defaults");
                       if (reported(file)) return std::nullopt;
                       Json all = s.get_all();
                       all.erase("keyboard");  // the key the change below sets
                       return all;
                   },
                   [](const fs::path& data) {
                       SettingsManager s(data / "settings.yaml", data / "defaults");
                       s.update_keyboard(Json("azerty"));
                   }});
    out.push_back({"mcps.yaml", true,
                   [](const fs::path& data) {
                       MCPRegistry reg(registry_options(data));
                       CustomConnectorInput in;
                       in.name = "Outil « local »";
                       in.command = "npx";
                       in.args = {"-y", "outil: local", "--nom=\"x\""};
                       in.description = "Lit les fichiers.\nSans réseau.";
                       (void)reg.add_custom(in);
                       in.name = "Second";
                       in.args = {"serve"};
                       (void)reg.add_custom(in);
                       return data / "mcps.yaml";
                   },
                   [](const fs::path& data, const fs::path& file) -> std::optional<Json> {
                       MCPRegistry reg(registry_options(data));
                       if (reported(file)) return std::nullopt;
                       Json out = Json::array();
                       for (const auto& r : reg.list_all()) out.push_back(r.to_dict());
                       return out;
                   },
                   [](const fs::path& data) {
                       MCPRegistry reg(registry_options(data));
                       CustomConnectorInput in;
                       in.name = "Ajout";
                       in.command = "npx";
                       (void)reg.add_custom(in);
                   }});
    out.push_back(
        {"chat conversation", false,
         [](const fs::path& data) {
             chat::LocalChatStore store(data / "chat");
             auto c = store.create_conversation("Plan \"été\"");
             (void)store.add_message(c->id, chat::ChatMessage(chat::Role::user, "Bonjour, où en est-on ?"));
             (void)store.add_message(c->id, chat::ChatMessage(chat::Role::assistant, "Ligne 1\nLigne \"2\""));
             return data / "chat" / (c->id + ".json");
         },
         [](const fs::path& data, const fs::path& file) -> std::optional<Json> {
             chat::LocalChatStore store(data / "chat");
             const std::string id = file.stem().string();
             auto c = store.get_conversation(id);
             if (!c) return std::nullopt;
             Json messages = Json::array();
             for (const auto& m : store.get_messages(id)) messages.push_back(m.to_json());
             return Json{{"conversation", c->to_json()}, {"messages", messages}};
         },
         [](const fs::path& data) { (void)chat::LocalChatStore(data / "chat").create_conversation("Autre"); }});
    out.push_back({"project meta.json", false,
                   [](const fs::path& data) {
                       workspace::LocalProjectStore store(data / "projects");
                       auto p = store.create_project("Rapport \"mensuel\"", "Chiffres de l'été");
                       return data / "projects" / p->id / "meta.json";
                   },
                   [](const fs::path& data, const fs::path& file) -> std::optional<Json> {
                       auto p =
                           workspace::LocalProjectStore(data / "projects").get_project(file.parent_path().filename());
                       if (!p) return std::nullopt;
                       return p->to_json();
                   },
                   [](const fs::path& data) {
                       (void)workspace::LocalProjectStore(data / "projects").create_project("Autre", "");
                   }});
    out.push_back(
        {"artifact meta.json", false,
         [](const fs::path& data) {
             auto a = documents::LocalArtifactStore(data / "artifacts")
                          .create("Note \"A\"", "# Titre\n\nTexte é", "markdown");
             return data / "artifacts" / a->id / "meta.json";
         },
         [](const fs::path& data, const fs::path& file) -> std::optional<Json> {
             auto a = documents::LocalArtifactStore(data / "artifacts").get(file.parent_path().filename());
             if (!a) return std::nullopt;
             return a->to_json();
         },
         [](const fs::path& data) { (void)documents::LocalArtifactStore(data / "artifacts").create("Autre"); }});
    out.push_back(
        {"automation meta.json", false,
         [](const fs::path& data) {
             automations::LocalAutomationStore store(data / "automations", plain_cipher());
             automations::NewAutomation spec;
             spec.name = "Chaque \"lundi\"";
             spec.project_id = "p1";
             spec.inputs = Json{{"ville", "Besançon"}};
             spec.trigger = Json{{"type", "schedule"}, {"cron", "0 9 * * 1"}};
             auto a = store.create_automation(spec);
             return data / "automations" / a->id / "meta.json";
         },
         [](const fs::path& data, const fs::path& file) -> std::optional<Json> {
             auto a = automations::LocalAutomationStore(data / "automations", plain_cipher())
                          .get_automation(file.parent_path().filename());
             if (!a) return std::nullopt;
             return a->to_json();
         },
         [](const fs::path& data) {
             automations::NewAutomation spec;
             spec.name = "Autre";
             (void)automations::LocalAutomationStore(data / "automations", plain_cipher()).create_automation(spec);
         }});
    return out;
}

// Every cut of `text` at a line end and at each character inside its quoted texts, alone and
// followed by what another writer left after the cut (the text from a later line on).
std::vector<std::string> cut_variants(const std::string& text) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') cuts.push_back(i + 1);
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote == 0 && (c == '"' || c == '\'') && i > 0 && (text[i - 1] == ' ' || text[i - 1] == '[')) {
            quote = c;
        } else if (quote != 0) {
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) cuts.push_back(i);
            if (c == '\\' && quote == '"')
                ++i;
            else if (c == quote)
                quote = 0;
        }
    }
    std::vector<std::size_t> line_starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && i + 1 < text.size()) line_starts.push_back(i + 1);
    std::vector<std::string> out;
    for (std::size_t cut : cuts) {
        if (cut >= text.size()) continue;  // the whole file
        out.push_back(text.substr(0, cut));
        auto later = std::upper_bound(line_starts.begin(), line_starts.end(), cut);
        if (later != line_starts.end() && ++later != line_starts.end())
            out.push_back(text.substr(0, cut) + "\n" + text.substr(*later));
    }
    return out;
}

// What python3 reads from each case file: {"ok": value} or {"error": text}, in order.
std::vector<Json> python_reads(const fs::path& folder, std::size_t count, bool yaml) {
    const std::string script =
        std::string("import json,sys,os\n") + (yaml ? "import yaml\n" : "") +
        "d=sys.argv[1]\n"
        "for i in range(int(sys.argv[2])):\n"
        "  try:\n"
        "    f=open(os.path.join(d,'case-%d'%i),encoding='utf-8')\n" +
        (yaml ? "    v=yaml.safe_load(f)\n" : "    v=json.load(f)\n") +
        "    print(json.dumps({'ok':v},ensure_ascii=False))\n"
        "  except Exception as e:\n"
        "    print(json.dumps({'error':str(e).splitlines()[0] if str(e) else type(e).__name__}))\n";
    const fs::path script_file = folder / "read.py";
    EXPECT_TRUE(write_file_atomic(script_file, script));
    const std::string cmd =
        "/usr/bin/python3 '" + script_file.string() + "' '" + folder.string() + "' " + std::to_string(count);
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    if (p) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        EXPECT_EQ(::pclose(p), 0) << out;
    }
    std::vector<Json> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        auto line = parse_json(out.substr(start, end - start));
        EXPECT_TRUE(line) << out.substr(start, end - start);
        lines.push_back(line ? *line : Json());
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

// The file as the store writes what python read: the reference for what the store must read.
std::string rewritten(const Kind& kind, const Json& value) {
    return kind.yaml ? dump_yaml(value) : dump_json(value, 2) + "\n";
}

class StoreFileCut : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StoreFileCut, ReadAsPythonReadsItOrRefusedAndKeptAcrossARestart) {
    const Kind kind = kinds()[GetParam()];
    SCOPED_TRACE(kind.name);
    TempDir made;
    const fs::path whole_file = kind.make(made / "data");
    const std::string whole = bytes_of(whole_file);
    const fs::path relative = whole_file.lexically_relative(made / "data");
    ASSERT_GT(whole.size(), 100u) << whole;

    const std::vector<std::string> cases = cut_variants(whole);
    TempDir cases_dir;
    for (std::size_t i = 0; i < cases.size(); ++i)
        ASSERT_TRUE(write_file_atomic(cases_dir / ("case-" + std::to_string(i)), cases[i]));
    const std::vector<Json> reference = python_reads(cases_dir.path(), cases.size(), kind.yaml);
    ASSERT_EQ(reference.size(), cases.size());

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i) + ":\n" + cases[i]);
        TempDir dir;
        const fs::path data = dir / "data";
        const fs::path file = data / relative;
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(write_file_atomic(file, cases[i]));
        clear_store_problems();
        forget_temp_file_sweeps();
        const std::optional<Json> read = kind.load(data, file);

        if (reference[i].contains("error")) {
            EXPECT_FALSE(read) << "python refuses it (" << reference[i]["error"] << "), the store read "
                               << read->dump();
        } else {
            // Python reads it: the store reads it as it reads the same value written whole, or
            // refuses both (a value that is no record of the store: a list where a table goes).
            TempDir clean;
            const fs::path clean_file = clean / "data" / relative;
            fs::create_directories(clean_file.parent_path());
            ASSERT_TRUE(write_file_atomic(clean_file, rewritten(kind, reference[i]["ok"])));
            clear_store_problems();
            const auto expected = kind.load(clean / "data", clean_file);
            if (read) {
                ASSERT_TRUE(expected) << "read cut, refused whole:\n" << rewritten(kind, reference[i]["ok"]);
                EXPECT_EQ(*read, *expected);
            } else if (expected) {
                // Refused while its value is a fine record: only for a key given twice (python
                // keeps the last, YAML forbids it).
                auto own = kind.yaml ? parse_yaml(cases[i]) : parse_json(cases[i]);
                ASSERT_FALSE(own) << "the store refused a file that reads";
                EXPECT_NE(own.error().message.find("clé en double"), std::string::npos) << own.error().message;
            }
        }
        if (!read) {
            EXPECT_TRUE(kept_somewhere(file, cases[i])) << "the file as it was is kept";
        }

        // A restart, then a change the user makes: nothing read is lost, the cut file survives.
        clear_store_problems();
        forget_temp_file_sweeps();
        kind.change(data);
        clear_store_problems();
        const std::optional<Json> after = kind.load(data, file);
        if (read && after && read->is_array()) {
            for (const auto& item : *read) {
                EXPECT_NE(std::find(after->begin(), after->end(), item), after->end()) << item.dump();
            }
        } else if (read) {
            ASSERT_TRUE(after);
            EXPECT_EQ(*after, *read);
        } else {
            EXPECT_TRUE(kept_somewhere(file, cases[i])) << "the file as it was is kept after a change";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStore, StoreFileCut, ::testing::Range<std::size_t>(0, 7), [](const auto& info) {
    std::string n = kinds()[info.param].name;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

// --- temporary files left by a writer that was killed ---

TEST(StoreTempFiles, EveryStoreRemovesItsStaleTemporaryFilesAtLoad) {
    TempDir dir;
    const fs::path data = dir / "data";
    std::vector<fs::path> files;
    for (const auto& kind : kinds()) files.push_back(kind.make(data));
    // A run record and an artifact image: the files of a record's sub-folders.
    auto project = workspace::LocalProjectStore(data / "projects").list_projects().front();
    workspace::RunRecord run;
    (void)workspace::LocalProjectStore(data / "projects").add_run(project.id, run);
    auto artifact = documents::LocalArtifactStore(data / "artifacts").list().front();
    ASSERT_TRUE(documents::LocalArtifactStore(data / "artifacts").save_image(artifact.id, "png", "a.png"));

    std::vector<fs::path> stale;
    auto leave = [&](const fs::path& target) {
        fs::path temp = target;
        temp += std::string(".") + GONE_WRITER + ".tmp";
        ASSERT_TRUE(write_file_atomic(temp, "half a save"));
        stale.push_back(temp);
    };
    for (const auto& f : files) leave(f);
    leave(data / "chat" / "index.json");
    leave(data / "projects" / project.id / "runs" / "r.json");
    leave(data / "artifacts" / artifact.id / "images" / "a.png");
    leave(data / "artifacts" / artifact.id / "rendered.docx");
    leave(data / "library_cache.json");  // a file of the data folder itself
    // A temporary file of a live writer (this process) is another save under way: it stays.
    const fs::path live = atomic_temp_path(data / "projects" / project.id / "meta.json");
    ASSERT_TRUE(write_file_atomic(live, "under way"));

    // A restart: each store loads.
    forget_temp_file_sweeps();
    const auto all = kinds();
    for (std::size_t k = 0; k < all.size(); ++k) (void)all[k].load(data, files[k]);
    (void)remove_stale_temp_files_in(data, 1);  // what start-up does for the data folder
    for (const auto& f : stale) {
        EXPECT_FALSE(fs::exists(f)) << f;
    }
    EXPECT_TRUE(fs::exists(live));
    // Nothing else went.
    for (const auto& f : files) {
        EXPECT_TRUE(fs::exists(f)) << f;
    }
}

// Writers killed with SIGKILL in the middle of their saves: after a restart no temporary file
// is left in any store, and every record still reads whole.
TEST(StoreTempFiles, WritersKilledMidSaveLeaveNoTemporaryAfterARestart) {
    TempDir dir;
    const fs::path data = dir / "data";
    const auto all = kinds();
    // The files are made in a child of their own: the stores start threads (the chat index's
    // saver), and a writer forked while one of them held a lock would wait on it forever. The
    // test process stays single-threaded until the kills are over.
    std::vector<fs::path> files;
    {
        int made[2];
        ASSERT_EQ(::pipe(made), 0);
        const pid_t maker = ::fork();
        ASSERT_GE(maker, 0);
        if (maker == 0) {
            ::close(made[0]);
            std::string paths;
            for (const auto& kind : all) paths += kind.make(data).string() + '\n';
            chat::LocalChatStore(data / "chat").flush_index();
            const bool sent = write_all(made[1], paths);
            ::_exit(sent ? 0 : 1);
        }
        ::close(made[1]);
        std::string paths;
        char buffer[4096];
        for (ssize_t n; (n = ::read(made[0], buffer, sizeof buffer)) > 0;) paths.append(buffer, n);
        ::close(made[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(maker, &status, 0), maker);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the files were not made";
        for (std::size_t at = 0, end; (end = paths.find('\n', at)) != std::string::npos; at = end + 1)
            files.emplace_back(paths.substr(at, end - at));
        ASSERT_EQ(files.size(), all.size());
    }
    const std::string project_id = files[4].parent_path().filename();
    const std::string artifact_id = files[5].parent_path().filename();
    const std::string automation_id = files[6].parent_path().filename();
    const std::string conversation_id = files[3].stem();

    // Rounds until a kill lands inside a save and leaves its temporary file (a quarter of them
    // do); the bound is never reached.
    constexpr int MAX_ROUNDS = 400;
    auto temporaries = [&] {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(data))
            if (e.path().extension() == ".tmp") found.push_back(e.path().string());
        return found;
    };
    std::mt19937 random(56);
    std::uniform_int_distribution<int> kill_point(0, 20000 * test::TEST_SLOWDOWN);
    for (int round = 0; round < MAX_ROUNDS && temporaries().empty(); ++round) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            // Saves of every store, over and over, until killed; a byte after each round.
            AgentManager agents(files[0], agent_options());
            SettingsManager settings(files[1], data / "defaults");
            for (long n = 0;; ++n) {
                // Large enough that most of the time goes into writing and syncing the files.
                const std::string text = "v" + std::to_string(n) + std::string(256 * 1024, 'x');
                if (!agents.list_agents().empty())
                    (void)agents.update_agent(agents.list_agents().front().id, {{"system_prompt", text}});
                settings.update_stt({text});
                workspace::ProjectConfigUpdate u;
                u.description = text;
                (void)workspace::LocalProjectStore(data / "projects").update_config(project_id, u);
                (void)documents::LocalArtifactStore(data / "artifacts")
                    .update(artifact_id, std::nullopt, text, std::nullopt);
                automations::AutomationUpdate au;
                au.name = text.substr(0, 40);
                (void)automations::LocalAutomationStore(data / "automations", plain_cipher())
                    .update_automation(automation_id, au);
                (void)chat::LocalChatStore(data / "chat").rename_conversation(conversation_id, text.substr(0, 40));
                const char byte = 1;
                if (::write(pipe_fds[1], &byte, 1) != 1) ::_exit(1);
            }
        }
        ::close(pipe_fds[1]);
        // A few rounds of saves, then the kill lands somewhere in the next one.
        for (int k = 0; k <= round % 3; ++k) {
            char byte;
            ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1) << "the writer stopped by itself";
        }
        // Where the kill lands inside the next round: spread over it by a random pause (the
        // test waits on no outcome of it), as long as the build makes the round.
        std::this_thread::sleep_for(std::chrono::microseconds(kill_point(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(pipe_fds[0]);
    }

    ASSERT_FALSE(temporaries().empty()) << "no kill landed inside a save";
    // The restart: start-up sweeps the data folder, each store loads.
    forget_temp_file_sweeps();
    (void)remove_stale_temp_files_in(data, 1);
    for (std::size_t k = 0; k < all.size(); ++k) {
        clear_store_problems();
        EXPECT_TRUE(all[k].load(data, files[k])) << all[k].name << " reads whole after the kills";
    }
    const auto left = temporaries();
    EXPECT_TRUE(left.empty()) << left.front();
}

// --- writes through links ---

// A record folder replaced by a link to a folder outside the store: nothing is written there.
TEST(StoreLinks, RecordFoldersThatAreLinksAreRefused) {
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    auto replace_by_link = [&](const fs::path& folder) {
        fs::remove_all(folder);
        fs::create_directory_symlink(outside, folder);
    };

    documents::LocalArtifactStore artifacts(data / "artifacts");
    auto a = artifacts.create("Note", "texte");
    ASSERT_TRUE(a);
    // The link holds a copy of the record, so that the store finds it there.
    fs::copy_file(data / "artifacts" / a->id / "meta.json", outside / "meta.json");
    replace_by_link(data / "artifacts" / a->id);
    const std::string meta_before = bytes_of(outside / "meta.json");
    auto updated = artifacts.update(a->id, std::string("Nouveau"), std::nullopt, std::nullopt);
    ASSERT_FALSE(updated);
    EXPECT_NE(updated.error().message.find("lien symbolique"), std::string::npos) << updated.error().message;
    EXPECT_FALSE(artifacts.save_image(a->id, "png", "x.png"));
    EXPECT_FALSE(artifacts.save_rendered_docx(a->id, "docx"));
    EXPECT_EQ(bytes_of(outside / "meta.json"), meta_before);

    fs::remove_all(outside);
    fs::create_directories(outside);
    workspace::LocalProjectStore projects(data / "projects");
    auto p = projects.create_project("Projet", "");
    ASSERT_TRUE(p);
    fs::copy_file(data / "projects" / p->id / "meta.json", outside / "meta.json");
    replace_by_link(data / "projects" / p->id);
    const std::string project_before = bytes_of(outside / "meta.json");
    workspace::ProjectConfigUpdate u;
    u.description = "changé";
    EXPECT_FALSE(projects.update_config(p->id, u));
    EXPECT_FALSE(projects.save_script(p->id, "print(1)\n", "script.py"));
    EXPECT_FALSE(projects.save_script_explanation(p->id, "# Explication"));
    EXPECT_EQ(bytes_of(outside / "meta.json"), project_before);

    fs::remove(outside / "meta.json");
    automations::LocalAutomationStore autos(data / "automations", plain_cipher());
    automations::NewAutomation spec;
    spec.name = "Chaque jour";
    auto made = autos.create_automation(spec);
    ASSERT_TRUE(made);
    fs::copy_file(data / "automations" / made->id / "meta.json", outside / "meta.json");
    replace_by_link(data / "automations" / made->id);
    const std::string automation_before = bytes_of(outside / "meta.json");
    automations::AutomationUpdate au;
    au.name = "Ailleurs";
    auto renamed = autos.update_automation(made->id, au);
    ASSERT_FALSE(renamed);
    EXPECT_NE(renamed.error().message.find("lien symbolique"), std::string::npos) << renamed.error().message;
    EXPECT_FALSE(autos.add_run(made->id, automations::AutomationRun{}));
    EXPECT_EQ(bytes_of(outside / "meta.json"), automation_before);

    // Only the copies made by the test are there: nothing was written through the links.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"meta.json"});

    // The store's own folder may itself be a link (a data folder moved elsewhere).
    const fs::path moved = dir / "moved-artifacts";
    fs::create_directories(moved);
    fs::create_directory_symlink(moved, dir / "linked-artifacts");
    EXPECT_TRUE(documents::LocalArtifactStore(dir / "linked-artifacts").create("Ailleurs"));
}

// --- every way a write can fail ---

// One store of one file, on a data folder of its own.
struct OneFileStore {
    std::string file;
    std::function<void(const fs::path& data)> make;  // the user's content, saved through the store
    // A change through a freshly loaded store (as after a restart): its outcome.
    std::function<Status(const fs::path& data)> change;
    // What a freshly loaded store reads: the change, the content made first.
    std::function<bool(const fs::path& data)> has_change;
    std::function<bool(const fs::path& data)> has_original;
};

Status settings_change(const fs::path& data) {
    SettingsManager s(data / "settings.yaml", data / "defaults");
    s.update_keyboard(Json("azerty"));
    if (auto failed = s.save_failure()) return tl::unexpected(*failed);
    return {};
}

std::vector<OneFileStore> one_file_stores() {
    auto agent_names = [](const fs::path& data) {
        std::vector<std::string> names;
        for (const auto& a : AgentManager(data / "agents.yaml", agent_options()).list_agents()) names.push_back(a.name);
        return names;
    };
    auto has = [](const std::vector<std::string>& list, const std::string& v) {
        return std::find(list.begin(), list.end(), v) != list.end();
    };
    auto entity_names = [](const fs::path& data) {
        std::vector<std::string> names;
        for (const auto& e : MemoryManager(data / "memory.jsonl").get_entities()) names.push_back(e.name);
        return names;
    };
    auto history_outputs = [](const fs::path& data) {
        std::vector<std::string> out;
        for (const auto& e : History(data / "history.jsonl").entries()) out.push_back(e.output_text);
        return out;
    };
    auto connector_names = [](const fs::path& data) {
        std::vector<std::string> names;
        for (const auto& r : MCPRegistry(registry_options(data)).list_all()) names.push_back(r.name);
        return names;
    };
    auto add_connector = [](const fs::path& data, const std::string& name) -> Status {
        CustomConnectorInput in;
        in.name = name;
        in.command = "npx";
        auto added = MCPRegistry(registry_options(data)).add_custom(in);
        if (!added) return tl::unexpected(added.error());
        return {};
    };
    return {
        {"agents.yaml",
         [](const fs::path& data) {
             AgentManager m(data / "agents.yaml", agent_options());
             m.create_agent("Correcteur",
                            {{"system_prompt", "Corrige"}, {"hotkey", ""}, {"routing_keywords", Json::array({"mot"})}});
         },
         [](const fs::path& data) -> Status {
             auto made =
                 AgentManager(data / "agents.yaml", agent_options())
                     .create_agent("Nouvel agent", {{"hotkey", ""}, {"routing_keywords", Json::array({"mot"})}});
             if (!made) return tl::unexpected(made.error());
             return {};
         },
         [=](const fs::path& data) { return has(agent_names(data), "Nouvel agent"); },
         [=](const fs::path& data) { return has(agent_names(data), "Correcteur"); }},
        {"settings.yaml",
         [](const fs::path& data) {
             SettingsManager s(data / "settings.yaml", data / "defaults");
             s.update_audio(Json(120));
         },
         settings_change,
         [](const fs::path& data) {
             return SettingsManager(data / "settings.yaml", data / "defaults").keyboard().layout == "azerty";
         },
         [](const fs::path& data) {
             return SettingsManager(data / "settings.yaml", data / "defaults").audio().max_recording_seconds == 120;
         }},
        {"memory.jsonl",
         [](const fs::path& data) {
             (void)MemoryManager(data / "memory.jsonl").create_entity("Alice", "personne", {"aime le café"});
         },
         [](const fs::path& data) -> Status {
             auto made = MemoryManager(data / "memory.jsonl").create_entity("Bob", "personne");
             if (!made) return tl::unexpected(made.error());
             return {};
         },
         [=](const fs::path& data) { return has(entity_names(data), "Bob"); },
         [=](const fs::path& data) { return has(entity_names(data), "Alice"); }},
        {"history.jsonl",
         [](const fs::path& data) {
             (void)History(data / "history.jsonl").add(HistoryEntry::create("transcription", "a", "premier"));
         },
         [](const fs::path& data) {
             return History(data / "history.jsonl").add(HistoryEntry::create("transcription", "b", "nouveau"));
         },
         [=](const fs::path& data) { return has(history_outputs(data), "nouveau"); },
         [=](const fs::path& data) { return has(history_outputs(data), "premier"); }},
        {"mcps.yaml", [=](const fs::path& data) { (void)add_connector(data, "Outil local"); },
         [=](const fs::path& data) { return add_connector(data, "Ajout"); },
         [=](const fs::path& data) { return has(connector_names(data), "Ajout"); },
         [=](const fs::path& data) { return has(connector_names(data), "Outil local"); }},
    };
}

// What stands at `path`, in a form that tells whether it is still there as it was.
std::string snapshot(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return "<missing>";
    if (fs::is_symlink(st)) return "link:" + fs::read_symlink(path, ec).string();
    if (fs::is_directory(st)) {
        std::string out = "folder:";
        for (const auto& e : fs::directory_iterator(path, ec))
            out += e.path().filename().string() + "=" + bytes_of(e.path()) + ";";
        return out;
    }
    return "file:" + bytes_of(path);
}

// `before` still stands at `file`, or beside it under a set-aside name.
bool still_there(const fs::path& file, const std::string& before) {
    if (snapshot(file) == before) return true;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(file.parent_path(), ec))
        if (e.path().filename().string().rfind(file.filename().string() + ".illisible-", 0) == 0 &&
            snapshot(e.path()) == before)
            return true;
    return false;
}

enum class Way { unreadable_mode, folder_in_place, dangling_link, link_to_file, full_disk, read_only_folder };

struct WayCase {
    Way way;
    const char* name;
    const char* reason;  // in the French answer of a refused write
    bool unreadable;     // the store cannot read its file: the home page names it
};

const WayCase WAYS[] = {
    {Way::unreadable_mode, "mode 000 for a non-root user", "illisible", true},
    {Way::folder_in_place, "a folder in its place", "illisible", true},
    {Way::dangling_link, "a link that leads nowhere", "illisible", true},
    {Way::link_to_file, "a link to a real file", "", false},
    {Way::full_disk, "a full disk", "le disque est plein", false},
    {Way::read_only_folder, "a read-only folder", "lecture seule", false},
};

// This thread alone as another account (the saved id stays root, to come back): the raw call,
// since the library's own changes every thread of the process.
struct AsNobody {
    AsNobody() { ok = ::syscall(SYS_setresuid, 65534, 65534, 0) == 0; }
    ~AsNobody() { (void)::syscall(SYS_setresuid, 0, 0, 0); }
    bool ok = false;
};

// Runs `body` on a thread of its own: the account and mount changes above are that thread's.
void on_own_thread(const std::function<void()>& body) { std::thread(body).join(); }

TEST(StoreWriteFailures, EveryStoreEveryWayAWriteFailsIsAnErrorOrKeptAndNothingIsLost) {
    for (const auto& store : one_file_stores()) {
        for (const auto& way : WAYS) {
            SCOPED_TRACE(store.file + " with " + way.name);
            TempDir dir;
            fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
            const fs::path data = dir / "data";
            const fs::path file = data / store.file;
            fs::create_directories(data / "defaults");
            store.make(data);
            ASSERT_TRUE(fs::exists(file));
            ASSERT_TRUE(store.has_original(data));
            clear_store_problems();
            forget_temp_file_sweeps();

            std::optional<Status> outcome;
            std::string before;
            bool original_after_restart = false, change_after_restart = false;
            const fs::path dotfiles = dir / "dotfiles" / store.file;
            switch (way.way) {
                case Way::unreadable_mode: {
                    // A data folder restored with the right owner and the wrong mode on the file.
                    for (const auto& e : fs::recursive_directory_iterator(data))
                        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
                    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
                    fs::permissions(file, fs::perms::none);
                    before = snapshot(file);
                    on_own_thread([&] {
                        AsNobody nobody;
                        ASSERT_TRUE(nobody.ok);
                        outcome = store.change(data);
                    });
                    break;
                }
                case Way::folder_in_place:
                    fs::remove(file);
                    fs::create_directories(file);
                    ASSERT_TRUE(write_file_atomic(file / "note.txt", "à garder"));
                    before = snapshot(file);
                    outcome = store.change(data);
                    break;
                case Way::dangling_link:
                    fs::remove(file);
                    fs::create_symlink(dir / "ailleurs" / store.file, file);
                    before = snapshot(file);
                    outcome = store.change(data);
                    break;
                case Way::link_to_file:
                    fs::create_directories(dotfiles.parent_path());
                    fs::rename(file, dotfiles);
                    fs::create_symlink(dotfiles, file);
                    before = snapshot(file);
                    outcome = store.change(data);
                    break;
                case Way::full_disk: {
                    before = snapshot(file);
                    on_own_thread([&] {
                        test::FullDisk full(data);
                        ASSERT_TRUE(full.ok()) << full.problem();
                        outcome = store.change(data);
                        EXPECT_EQ(snapshot(file), before);
                        // A restart on the same full disk reads all it had.
                        original_after_restart = store.has_original(data);
                        change_after_restart = store.has_change(data);
                    });
                    break;
                }
                case Way::read_only_folder:
                    before = snapshot(file);
                    on_own_thread([&] {
                        test::ReadOnlyFolder read_only(data);
                        ASSERT_TRUE(read_only.ok()) << read_only.problem();
                        outcome = store.change(data);
                        original_after_restart = store.has_original(data);
                        change_after_restart = store.has_change(data);
                    });
                    break;
            }
            ASSERT_TRUE(outcome.has_value());
            if (!*outcome) {
                // Refused: a French answer that says why, and the file as it was.
                const std::string& message = outcome->error().message;
                EXPECT_NE(message.find(way.reason), std::string::npos) << message;
                for (const char* english : {"No space", "Permission denied", "Read-only", "Is a directory"})
                    EXPECT_EQ(message.find(english), std::string::npos) << message;
            } else {
                EXPECT_FALSE(way.way == Way::full_disk || way.way == Way::read_only_folder)
                    << "a write that cannot land answered success";
            }
            EXPECT_TRUE(still_there(file, before)) << "the file as it was is kept: " << before;
            if (way.unreadable) {
                EXPECT_TRUE(reported(file)) << "the home page names it";
            }

            if (way.way == Way::link_to_file) {
                // Written through: the link stays and its target holds the change.
                ASSERT_TRUE(*outcome) << outcome->error().message;
                EXPECT_TRUE(fs::is_symlink(file));
                EXPECT_EQ(fs::read_symlink(file), dotfiles);
                std::vector<std::string> beside;
                for (const auto& e : fs::directory_iterator(dotfiles.parent_path()))
                    beside.push_back(e.path().filename().string());
                EXPECT_EQ(beside, std::vector<std::string>{store.file}) << "no temporary left beside the target";
            }
            if (way.way == Way::unreadable_mode) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
            clear_store_problems();
            forget_temp_file_sweeps();
            if (way.way != Way::full_disk && way.way != Way::read_only_folder) {
                change_after_restart = store.has_change(data);
                original_after_restart = store.has_original(data) || snapshot(file) != before;
            }
            // A restart reads every change that was acknowledged, and only those.
            EXPECT_EQ(change_after_restart, outcome->has_value());
            if (way.way == Way::link_to_file || way.way == Way::full_disk || way.way == Way::read_only_folder ||
                way.way == Way::unreadable_mode) {
                EXPECT_TRUE(original_after_restart) << "what the user had is read again";
            }
        }
    }
}

// A record of a store of many whose file cannot be read at all (a folder in its place, a link
// that leads nowhere) is left out and named on the home page, as a cut one is.
TEST(StoreWriteFailures, RecordFilesThatCannotBeReadAreNamed) {
    for (const auto& kind : kinds()) {
        if (kind.yaml) continue;  // the stores of one file are above
        for (const bool as_folder : {true, false}) {
            SCOPED_TRACE(kind.name + (as_folder ? " replaced by a folder" : " replaced by a dangling link"));
            TempDir dir;
            const fs::path data = dir / "data";
            const fs::path file = kind.make(data);
            fs::remove(file);
            if (as_folder)
                fs::create_directories(file);
            else
                fs::create_symlink(dir / "nowhere.json", file);
            clear_store_problems();
            forget_temp_file_sweeps();
            EXPECT_FALSE(kind.load(data, file));
            EXPECT_TRUE(reported(file));
            EXPECT_TRUE(as_folder ? fs::is_directory(file) : fs::is_symlink(file)) << "kept as it is";
        }
    }
}

}  // namespace
}  // namespace orbelo
