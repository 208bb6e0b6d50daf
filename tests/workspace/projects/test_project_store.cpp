// The project folders on disk: records read with their defaults, script versions and lock
// files, reports, runs, ids that are no plain names, failures told apart (a missing project, a
// disk that refuses the write), the update scan and the model tiers.
#include "workspace/projects/project_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "support/full_disk.hpp"
#include "support/prerequisite.hpp"
#include "support/read_only_dir.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;
using namespace orbelo::workspace;
namespace fs = std::filesystem;

namespace {

// Gives each test an empty temporary folder with a store over its "projects" subfolder. The tests
// work from both sides: through the store's methods, and by writing or reading files in the same
// tree, which is how damaged, old or oversized content gets in front of the store.
class ProjectStoreTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Built from dir, so it must stay declared after it: members are built in this order and
    // destroyed in reverse.
    LocalProjectStore store{dir / "projects"};

    // Creates a project that the test can use at once. It uses EXPECT because gtest's ASSERT works
    // only in functions returning void; on failure an empty Project comes back, whose empty id
    // names no project.
    Project make(const std::string& name = "Rapport") {
        auto p = store.create_project(name, "Un rapport hebdomadaire");
        EXPECT_TRUE(p);
        return p ? *p : Project{};
    }
    // The store names a project's folder by its id, and the tests reach the files behind the store
    // through this path.
    fs::path folder(const Project& p) const { return dir / "projects" / p.id; }
};

TEST_F(ProjectStoreTest, CreatedProjectIsWrittenWithAllItsKeysAndReadBack) {
    Project p = make();
    EXPECT_EQ(p.script_filename, "script.py");
    ASSERT_TRUE(p.created_at);
    // A new record gets one time for both fields, so equal values mean it was never changed since
    // its creation.
    EXPECT_EQ(p.created_at, p.updated_at);
    // Times are written in UTC with their offset. The other tests compare updated_at as plain
    // text, which works only while each one has this same form.
    EXPECT_NE(p.created_at->find("+00:00"), std::string::npos);

    auto meta = parse_json(*read_file(folder(p) / "meta.json"));
    ASSERT_TRUE(meta);
    // Keys without a value are written too, as null: "model" is present although none was chosen.
    // A field added to the stored record changes this count.
    EXPECT_EQ(meta->size(), 18u);
    EXPECT_TRUE((*meta)["model"].is_null());
    EXPECT_EQ((*meta)["name"], "Rapport");

    auto back = store.get_project(p.id);
    ASSERT_TRUE(back);
    // Comparing the JSON of both covers each stored field, so a field that is written but not read
    // back shows up here.
    EXPECT_EQ(back->to_json(), p.to_json());
}

TEST_F(ProjectStoreTest, ListSkipsUnreadableFoldersAndPutsNewestFirst) {
    Project old_one = make("Ancien");
    Project new_one = make("Récent");
    ASSERT_TRUE(store.rename_project(new_one.id, "Récent (renommé)"));
    test::TempDir& d = dir;
    // Of these five entries only the last is a project. A folder without meta.json, one whose JSON
    // does not parse, a record without an id and a plain file are passed over without an error,
    // which leaves the two created above and "no-time": three in all.
    d.write("projects/no-meta/readme.txt", "rien");
    d.write("projects/broken/meta.json", "{ pas du json");
    d.write("projects/no-id/meta.json", R"({"name": "Sans id"})");
    d.write("projects/a-file", "pas un dossier");
    d.write("projects/no-time/meta.json", R"({"id": "no-time", "name": "Sans date"})");

    auto list = store.list_projects();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "Récent (renommé)");
    EXPECT_EQ(list[1].name, "Ancien");
    // A record without any time is still listed, after the dated ones.
    EXPECT_EQ(list[2].id, "no-time");
    EXPECT_FALSE(store.get_project("broken"));
    EXPECT_FALSE(store.get_project("no-meta"));

    // A store whose folder does not exist yet lists nothing and reports no failure.
    LocalProjectStore missing{dir / "nowhere"};
    EXPECT_TRUE(missing.list_projects().empty());
}

TEST_F(ProjectStoreTest, OlderRecordsReadWithTheirDefaults) {
    // A value of the wrong type costs only itself, not the record: model 3 reads as no model, the
    // 4 is dropped from the connectors while "gmail" stays, and "x" as a version reads as 0.
    dir.write("projects/legacy/meta.json",
              R"({"id": "legacy", "name": "Ancien", "routing_keywords": ["meteo"], "model": 3,
                  "connectors": ["gmail", 4], "library_version": "x"})");
    dir.write("projects/plain/meta.json", R"({"id": "plain", "name": "Simple"})");
    auto legacy = store.get_project("legacy");
    ASSERT_TRUE(legacy);
    EXPECT_TRUE(legacy->available_as_connector);  // keywords and no flag: from before the flag
    EXPECT_FALSE(legacy->model);
    EXPECT_EQ(legacy->connectors, std::vector<std::string>{"gmail"});
    EXPECT_EQ(legacy->library_version, 0);
    EXPECT_TRUE(legacy->mini_app_enabled);
    auto plain = store.get_project("plain");
    ASSERT_TRUE(plain);
    // The flag is deduced only when there are routing keywords; a record with neither stays off.
    EXPECT_FALSE(plain->available_as_connector);
    EXPECT_EQ(plain->script_filename, "script.py");
}

TEST_F(ProjectStoreTest, UpdateConfigChangesOnlyWhatIsGivenAndModelHasThreeStates) {
    Project p = make();
    ProjectConfigUpdate u;
    // model is an optional inside an optional. Outer empty means "not given", outer set with inner
    // empty means "store null", and both set means a new value.
    u.model = std::optional<std::string>("medium");
    u.routing_keywords = std::vector<std::string>{"rapport"};
    auto a = store.update_config(p.id, u);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->model, "medium");
    EXPECT_EQ(a->description, "Un rapport hebdomadaire");

    auto b = store.update_config(p.id, ProjectConfigUpdate{});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->model, "medium");  // not given: unchanged
    // Not strictly greater, since two updates may fall on the same clock reading.
    EXPECT_GE(*b->updated_at, *a->updated_at);

    ProjectConfigUpdate to_null;
    // The inner type has to be spelled out. Assigning std::nullopt would empty the outer optional,
    // which means "leave the model as it is".
    to_null.model = std::optional<std::string>();
    auto c = store.update_config(p.id, to_null);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->model);
    // Read again from disk, so that the null is known to be stored and not just present in the
    // returned copy.
    EXPECT_FALSE(store.get_project(p.id)->model);
    EXPECT_FALSE(store.update_config("missing", u));
}

TEST_F(ProjectStoreTest, SavingScriptsArchivesVersionsAndDropsLocksOnlyOnChange) {
    Project p = make();
    ASSERT_TRUE(store.save_script(p.id, "print(1)\n"));
    EXPECT_TRUE(store.list_script_versions(p.id).empty());  // the first save archives nothing
    auto script = store.get_script_path(p.id);
    ASSERT_TRUE(script);
    // The lock files are written by hand under the names that lock_path_of and lock_req_path_of
    // give for script.py; the store only has to find them, keep them or remove them.
    dir.write("projects/" + p.id + "/script.py.lock", "lock");
    dir.write("projects/" + p.id + "/script.py.lock.req", "req");
    EXPECT_TRUE(store.get_script_lock_path(p.id));

    ASSERT_TRUE(store.save_script(p.id, "print(1)\n"));  // same bytes: archived, locks kept
    EXPECT_EQ(store.list_script_versions(p.id).size(), 1u);
    EXPECT_TRUE(fs::exists(lock_path_of(*script)));
    EXPECT_TRUE(fs::exists(lock_req_path_of(*script)));

    ASSERT_TRUE(store.save_script(p.id, "print(2)\n"));  // different bytes: locks removed
    EXPECT_FALSE(fs::exists(lock_path_of(*script)));
    EXPECT_FALSE(fs::exists(lock_req_path_of(*script)));
    // Three saves leave two versions, both holding "print(1)": the first save had nothing to
    // archive, the second archived the first text, and the third archived the second.
    auto versions = store.list_script_versions(p.id);
    ASSERT_EQ(versions.size(), 2u);
    // The names sort as text in the order of their making, and the list runs from the newest down.
    // They hold no colon, a character that some file systems refuse in names.
    EXPECT_GT(versions[0], versions[1]);
    EXPECT_EQ(versions[0].find(':'), std::string::npos);
    EXPECT_EQ(store.get_script_version(p.id, versions[0]), "print(1)\n");

    // Restoring is itself a save: the current "print(2)" is archived before the old text comes
    // back, hence a third version, and a restore can be undone in the same way.
    ASSERT_TRUE(store.restore_script_version(p.id, versions[0]));
    EXPECT_EQ(read_file(*script), "print(1)\n");
    EXPECT_EQ(store.list_script_versions(p.id).size(), 3u);

    // A version is asked for by plain file name. An empty name, a separator of either kind or ".."
    // anywhere is refused, even in "x..py", which leads to no other folder.
    for (const std::string bad : {"", "../meta.json", "a/b.py", "a\\b.py", "..", "x..py"})
        EXPECT_FALSE(store.get_script_version(p.id, bad)) << bad;
    EXPECT_FALSE(store.restore_script_version(p.id, "absent.py"));

    // Another file name: meta.json points to it, the old file stays.
    ASSERT_TRUE(store.save_script(p.id, "print(3)\n", "main.py"));
    EXPECT_EQ(store.get_project(p.id)->script_filename, "main.py");
    EXPECT_TRUE(fs::exists(*script));
    EXPECT_FALSE(store.save_script(p.id, "x", "../evil.py"));
    EXPECT_FALSE(store.save_script("missing", "x"));
}

TEST_F(ProjectStoreTest, LibraryScriptKeepsItsDigestAndSignatureUntilTheUserSavesAnother) {
    Project p = *store.create_project("Lib", "", "tpl-1", 2);
    ASSERT_TRUE(store.install_library_script(p.id, "print('lib')\n", "ab12", 1));
    auto installed = store.get_project(p.id);
    // Installing records the SHA-256 of the library's text in the project and puts the signature
    // in a file beside the script.
    EXPECT_EQ(installed->script_hash, sha256_hex("print('lib')\n"));
    EXPECT_EQ(installed->library_version, 2);
    auto script = *store.get_script_path(p.id);
    auto sig = parse_json(*read_file(signature_path_of(script)));
    ASSERT_TRUE(sig);
    EXPECT_EQ((*sig)["signature"], "ab12");

    ASSERT_TRUE(store.save_script(p.id, "print('mine')\n"));
    // The signature was made for the library's text, so it goes as soon as other text is saved.
    EXPECT_FALSE(fs::exists(signature_path_of(script)));
    // The digest stays that of the library's text on purpose: the update scan can then tell an
    // edited script from an untouched one by comparing it with the file.
    EXPECT_EQ(store.get_project(p.id)->script_hash, sha256_hex("print('lib')\n"));
}

TEST_F(ProjectStoreTest, ReportsAndExplanation) {
    Project p = make();
    EXPECT_FALSE(store.get_security_report(p.id));
    ASSERT_TRUE(store.save_security_report(p.id, Json{{"level", "élevé"}}));
    EXPECT_EQ((*store.get_security_report(p.id))["level"], "élevé");
    EXPECT_NE(read_file(folder(p) / "security.json")->find("élevé"),
              std::string::npos);  // kept, not escaped
    ASSERT_TRUE(store.save_script_metadata(p.id, Json{{"llm_access_granted", true}}));
    ASSERT_TRUE(store.save_script_describe(p.id, Json{{"title", "T"}, {"form", Json::array()}}));
    EXPECT_EQ((*store.get_script_describe(p.id))["title"], "T");
    // Replaces the metadata saved above with JSON that breaks off. It then reads as if there were
    // none, and the caller gets no exception.
    dir.write("projects/" + p.id + "/metadata.json", "{cassé");
    EXPECT_FALSE(store.get_script_metadata(p.id));

    ASSERT_TRUE(store.save_script_explanation(p.id, "- Fait un rapport"));
    // A text of blanks alone is refused before anything is written, so the earlier explanation is
    // still there on the next line.
    EXPECT_FALSE(store.save_script_explanation(p.id, "  \n "));
    EXPECT_EQ(store.get_script_explanation(p.id), "- Fait un rapport");
    EXPECT_FALSE(store.save_security_report("missing", Json::object()));
}

TEST_F(ProjectStoreTest, RunsAreFilledAndListedNewestFirst) {
    Project p = make();
    // An empty record comes back completed: the store gives it an id, the project's id and a
    // creation time, then writes it under that id.
    RunRecord first = store.add_run(p.id, RunRecord{});
    EXPECT_FALSE(first.id.empty());
    EXPECT_EQ(first.project_id, p.id);
    ASSERT_TRUE(first.created_at);
    EXPECT_TRUE(fs::exists(folder(p) / "runs" / (first.id + ".json")));
    // Twenty-five runs one second apart. Their order comes from created_at, so the numbering below
    // can be read straight from the list.
    for (int i = 0; i < 25; ++i) {
        RunRecord r;
        r.id = "run-" + std::to_string(i);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "2030-01-01T00:00:%02d+00:00", i);
        r.created_at = stamp;
        r.ok = i % 2 == 0;
        store.add_run(p.id, r);
    }
    RunRecord sneaky;
    sneaky.id = "../../escape";
    // An id that is no plain name does not lose the run: it is stored under another one, so
    // callers have to use the id of the record they get back.
    RunRecord kept = store.add_run(p.id, sneaky);
    EXPECT_NE(kept.id, "../../escape");
    EXPECT_FALSE(fs::exists(dir / "escape.json"));

    auto runs = store.list_runs(p.id);
    // Twenty is the default length. From run-24 down that ends at run-5, as 24 - 19 = 5.
    ASSERT_EQ(runs.size(), 20u);
    EXPECT_EQ(runs[0].id, "run-24");
    EXPECT_EQ(runs[19].id, "run-5");
    EXPECT_EQ(store.list_runs(p.id, 3).size(), 3u);
    EXPECT_TRUE(store.list_runs("missing").empty());

    // Only the newest records are kept: the oldest files go as new runs come.
    for (std::size_t i = 0; i < MAX_KEPT_RUNS; ++i) {
        RunRecord r;
        r.id = "later-" + std::to_string(i);
        char stamp[64];
        // Minutes and seconds are split so that the text keeps growing with i: 59 gives 00:00:59,
        // 60 gives 00:01:00 and 125 gives 00:02:05.
        std::snprintf(stamp, sizeof stamp, "2031-01-01T00:%02zu:%02zu+00:00", i / 60, i % 60);
        r.created_at = stamp;
        store.add_run(p.id, r);
    }
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(folder(p) / "runs")) files += e.path().extension() == ".json";
    EXPECT_EQ(files, MAX_KEPT_RUNS);
    // run-24 was the newest before this loop. The later runs fill the whole allowance by
    // themselves, so even it has to go.
    EXPECT_FALSE(fs::exists(folder(p) / "runs" / "run-24.json"));
    auto kept_runs = store.list_runs(p.id, 1000);
    EXPECT_EQ(kept_runs.size(), MAX_KEPT_RUNS);
    EXPECT_EQ(kept_runs.front().id, "later-" + std::to_string(MAX_KEPT_RUNS - 1));

    // A folder holding more, written before records were bounded, is bounded when listed.
    for (int i = 0; i < 50; ++i)
        dir.write("projects/" + p.id + "/runs/old-" + std::to_string(i) + ".json",
                  R"({"id": "old-)" + std::to_string(i) + R"(", "created_at": "2020-01-01T00:00:00+00:00"})");
    // The old-* files were written last and would be the newest by file time. Setting them an hour
    // before later-0.json makes file time and created_at agree that they are the oldest.
    const auto stamp = fs::last_write_time(folder(p) / "runs" / "later-0.json");
    for (int i = 0; i < 50; ++i)
        fs::last_write_time(folder(p) / "runs" / ("old-" + std::to_string(i) + ".json"), stamp - std::chrono::hours(1));
    // The listing is what removes the surplus: the fifty files came in without add_run, and
    // nothing else touches the folder before the count below.
    ASSERT_EQ(store.list_runs(p.id).size(), 20u);
    files = 0;
    for (const auto& e : fs::directory_iterator(folder(p) / "runs")) files += e.path().extension() == ".json";
    EXPECT_EQ(files, MAX_KEPT_RUNS);
    EXPECT_FALSE(fs::exists(folder(p) / "runs" / "old-0.json"));
    EXPECT_TRUE(fs::exists(folder(p) / "runs" / "later-0.json"));
}

TEST_F(ProjectStoreTest, RunsAreOrderedAndBoundedByTheirCreationTimeNotTheirFiles) {
    // 250 records whose file times run backwards (a copy that did not keep them): the list
    // shows the newest by created_at, and bounding keeps the newest 200 of them. A record whose
    // time is written otherwise (another key order, null) is read all the same.
    Project p = make();
    const fs::path runs = folder(p) / "runs";
    const auto base_time = fs::file_time_type::clock::now();
    // created_at grows with i while the file time goes back one minute per record. run-249,
    // stamped 04:09:00.5, is the newest run with the oldest file, and run-0 is the reverse, so
    // ordering by file time would keep the wrong end.
    for (int i = 0; i < 250; ++i) {
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "2030-01-01T%02d:%02d:00.5+00:00", i / 60, i % 60);
        RunRecord r;
        r.id = "run-" + std::to_string(i);
        r.created_at = stamp;
        // A second created_at, inside the result and far in the future. Only the record's own key
        // may count; taking the wrong one would give all of these runs the same time.
        r.result = Json{{"items", Json::array({Json{{"created_at", "2099-01-01T00:00:00+00:00"}}})}};
        const fs::path file = dir.write("projects/" + p.id + "/runs/" + r.id + ".json", dump_json(r.to_json(), 2));
        fs::last_write_time(file, base_time - std::chrono::minutes(i));
    }
    // 23:00 at +02:00 is 21:00 UTC, well after run-249 at 04:09. The key order also differs from
    // what the store writes.
    dir.write("projects/" + p.id + "/runs/reordered.json",
              R"({"created_at": "2030-01-01T23:00:00+02:00", "id": "reordered", "ok": true})");
    dir.write("projects/" + p.id + "/runs/undated.json", R"({"id": "undated", "created_at": null})");
    auto listed = store.list_runs(p.id, 3);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].id, "reordered");  // 21:00 UTC
    EXPECT_EQ(listed[1].id, "run-249");
    EXPECT_EQ(listed[2].id, "run-248");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(runs))
        if (e.path().extension() == ".json") left.insert(e.path().stem().string());
    // 252 records shrink to 200: "reordered" and 199 of the numbered ones, from run-249 down to
    // run-51. run-50 is the first one too many, and "undated" ranks below each dated record.
    EXPECT_EQ(left.size(), MAX_KEPT_RUNS);
    EXPECT_TRUE(left.count("run-51"));
    EXPECT_FALSE(left.count("run-50"));
    EXPECT_FALSE(left.count("undated"));
    // A new run is the newest; the oldest kept one goes.
    RunRecord fresh;
    // Dated a year later, this run brings the count to 201, so exactly one record has to leave:
    // run-51, the oldest of those kept.
    fresh.created_at = "2031-01-01T00:00:00+00:00";
    const std::string fresh_id = store.add_run(p.id, fresh).id;
    EXPECT_EQ(store.list_runs(p.id, 1).at(0).id, fresh_id);
    EXPECT_FALSE(fs::exists(runs / "run-51.json"));
    EXPECT_TRUE(fs::exists(runs / "run-52.json"));
    // A broken index is rebuilt from the records.
    dir.write("projects/" + p.id + "/runs/" + RUNS_INDEX_FILENAME, "{pas du json");
    // Entry 0 is the run of 2031, so "reordered" now comes second, the same order as before the
    // index was broken.
    EXPECT_EQ(store.list_runs(p.id, 2).at(1).id, "reordered");
}

TEST_F(ProjectStoreTest, IdsThatAreNoPlainNamesNameNoProject) {
    Project p = make();
    // A valid record placed in the projects folder itself. Joined to that folder, "", "." and p.id
    // + "/.." all lead to this file, so a store that merely joined paths would find a project
    // there.
    dir.write("projects/meta.json", R"({"id": "..", "name": "racine"})");
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../" + p.id, p.id + "/..", "a\\b"}) {
        EXPECT_FALSE(store.get_project(bad)) << bad;
        EXPECT_FALSE(store.rename_project(bad, "x")) << bad;
        EXPECT_FALSE(store.save_script(bad, "x")) << bad;
        // The sharpest case: some of these ids lead to the projects folder itself, and deleting
        // one would take all projects with it. The check after the loop makes sure the folder is
        // still there.
        EXPECT_FALSE(store.delete_project(bad)) << bad;
        EXPECT_FALSE(store.save_security_report(bad, Json::object())) << bad;
        EXPECT_TRUE(store.list_runs(bad).empty()) << bad;
    }
    EXPECT_TRUE(fs::exists(dir / "projects"));
    EXPECT_TRUE(store.delete_project(p.id));
    EXPECT_FALSE(fs::exists(folder(p)));
    // A second delete fails because nothing is left to delete; success always means that a project
    // was removed.
    EXPECT_FALSE(store.delete_project(p.id));
}

// Each thread has a store object of its own, so a lock kept inside the object would not make them
// wait for each other: the turns have to hold between stores over the same folder.
TEST_F(ProjectStoreTest, ConcurrentWritersOfOneProjectTakeTurns) {
    Project p = make();
    std::vector<std::thread> threads;
    // t is captured by value, since the loop goes on changing it while the threads run. The other
    // captures are references, which hold because all threads are joined before the test ends.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            LocalProjectStore own{dir / "projects"};  // each caller builds its own store object
            for (int i = 0; i < 10; ++i) {
                ProjectConfigUpdate u;
                u.prompt = "t" + std::to_string(t);
                own.update_config(p.id, u);
                own.add_run(p.id, RunRecord{});
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(store.get_project(p.id));
    // 4 threads × 10 runs = 40. The limit of 100 lifts the default of twenty; a run lost between
    // two writers, or two runs under one id, would give fewer.
    EXPECT_EQ(store.list_runs(p.id, 100).size(), 40u);
}

// Every operation that writes, on an id that names no project and on a store whose disk
// refuses the write: not_found with the text the routes answer, or io with the French cause
// behind what was not saved, and the project's files as they were.
TEST_F(ProjectStoreTest, FailuresSayWhetherTheProjectIsMissingOrTheDiskRefused) {
    // One operation that writes, in a form that takes any store and any id. The same table can
    // then be run against ids without a project and against a folder that refuses writes.
    struct Op {
        const char* what;
        std::function<Status(LocalProjectStore&, const std::string& id)> run;
        const char* not_saved;  // how the refusal starts
        // False only for "delete": removing files needs no free space, so it succeeds on a full
        // disk and is refused only on a read-only one.
        bool refused_on_full_disk = true;
    };
    // Some operations return a value on success. This drops the value and keeps the error, so that
    // all of them fit the one signature of Op::run.
    auto status = [](const auto& r) { return r ? Status() : Status(tl::unexpected(r.error())); };
    const std::vector<Op> ops = {
        {"create", [&](LocalProjectStore& s, const std::string&) { return status(s.create_project("Nouveau")); },
         "Projet non enregistré"},
        {"rename", [](LocalProjectStore& s, const std::string& id) { return s.rename_project(id, "Autre"); },
         "Projet non enregistré"},
        {"update",
         [&](LocalProjectStore& s, const std::string& id) {
             ProjectConfigUpdate u;
             u.name = "Autre";
             u.prompt = "Sois bref";
             return status(s.update_config(id, u));
         },
         "Projet non enregistré"},
        {"script", [](LocalProjectStore& s, const std::string& id) { return s.save_script(id, "print(3)\n"); },
         "Script non enregistré"},
        {"library script",
         [](LocalProjectStore& s, const std::string& id) {
             return s.install_library_script(id, "print(4)\n", "ab", 1);
         },
         "Script non enregistré"},
        {"restore",
         [](LocalProjectStore& s, const std::string& id) {
             // For an id without a project there are no versions to list, so a made-up name is
             // asked for. The answer must still be about the missing project, not the missing
             // version.
             const auto versions = s.list_script_versions(id);
             return s.restore_script_version(id, versions.empty() ? "absent.py" : versions.front());
         },
         "Script non enregistré"},
        {"security report",
         [](LocalProjectStore& s, const std::string& id) {
             return s.save_security_report(id, Json{{"level", "bas"}});
         },
         "Rapport du script non enregistré"},
        {"metadata",
         [](LocalProjectStore& s, const std::string& id) { return s.save_script_metadata(id, Json::object()); },
         "Rapport du script non enregistré"},
        {"describe",
         [](LocalProjectStore& s, const std::string& id) { return s.save_script_describe(id, Json::object()); },
         "Rapport du script non enregistré"},
        {"explanation",
         [](LocalProjectStore& s, const std::string& id) { return s.save_script_explanation(id, "- Autre chose"); },
         "Explication non enregistrée"},
        {"delete", [](LocalProjectStore& s, const std::string& id) { return s.delete_project(id); },
         "Projet non supprimé", false},
    };

    for (const auto& op : ops) {
        // create takes no id, so it has no missing project to report.
        if (std::string(op.what) == "create") continue;
        for (const std::string id : {"absent", "../projects", ""}) {
            auto r = op.run(store, id);
            ASSERT_FALSE(r) << op.what << " " << id;
            EXPECT_EQ(r.error().kind, ErrorKind::not_found) << op.what;
            EXPECT_EQ(r.error().message, "Projet introuvable") << op.what;
        }
    }
    Project p = make();
    // Here the project exists and only the version does not: same kind of error, other text.
    auto missing_version = store.restore_script_version(p.id, "absent.py");
    ASSERT_FALSE(missing_version);
    EXPECT_EQ(missing_version.error().kind, ErrorKind::not_found);
    EXPECT_EQ(missing_version.error().message, "Version introuvable");

    ORBELO_REQUIRE_PREREQUISITE(::geteuid() == 0, "les disques refusés se montent en root");
    // Gives the refused operations something to damage: an archived version, a report and an
    // explanation, all of which must come through unchanged.
    ASSERT_TRUE(store.save_script(p.id, "print(1)\n"));
    ASSERT_TRUE(store.save_script(p.id, "print(2)\n"));  // one archived version to restore
    ASSERT_TRUE(store.save_security_report(p.id, Json{{"level", "élevé"}}));
    ASSERT_TRUE(store.save_script_explanation(p.id, "- Fait un rapport"));
    // Maps each file's relative path to its content, so two snapshots differ if a file was added,
    // removed or changed. The map is sorted by path, which makes the order of the directory walk
    // irrelevant. A file that cannot be read counts as "?".
    auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(dir / "projects"))
            if (e.is_regular_file() && e.path().filename() != ".filler")
                files[e.path().lexically_relative(dir.path()).string()] = read_file(e.path()).value_or("?");
        return files;
    };
    struct Way {
        const char* what;
        const char* reason;
        bool full_disk;
    };
    for (const Way& way :
         {Way{"read-only", "le dossier est en lecture seule", false}, Way{"full disk", "le disque est plein", true}}) {
        for (const auto& op : ops) {
            SCOPED_TRACE(std::string(way.what) + " / " + op.what);
            // Joined at once, so the cases run one after the other. An ASSERT inside leaves only
            // this lambda, and the remaining cases still run.
            std::thread([&] {
                // Only one of the two is filled. Both are declared before the store below, so the
                // refusing folder is still in place when that store is destroyed.
                std::unique_ptr<test::ReadOnlyFolder> read_only;
                std::unique_ptr<test::FullDisk> full;
                if (way.full_disk) {
                    full = std::make_unique<test::FullDisk>(dir / "projects");
                    ASSERT_TRUE(full->ok()) << full->problem();
                } else {
                    read_only = std::make_unique<test::ReadOnlyFolder>(dir / "projects");
                    ASSERT_TRUE(read_only->ok()) << read_only->problem();
                }
                LocalProjectStore own{dir / "projects"};
                // Taken after the folder was made to refuse writes, so that both snapshots look at
                // the same view of it.
                const auto before = snapshot();
                auto r = op.run(own, p.id);
                if (way.full_disk && !op.refused_on_full_disk) {
                    EXPECT_TRUE(r) << r.error().message;
                    return;
                }
                ASSERT_FALSE(r) << "a write that cannot land answered success";
                EXPECT_EQ(r.error().kind, ErrorKind::io) << r.error().message;
                // rfind with position 0 tests only the beginning, so 0 means "starts with". The
                // expected text stops at "impossible d" to fit both "de" and "d'".
                EXPECT_EQ(r.error().message.rfind(std::string(op.not_saved) + " : impossible d", 0), 0u)
                    << r.error().message;
                EXPECT_NE(r.error().message.find(way.reason), std::string::npos) << r.error().message;
                // The cause must be told in French; the system's own English wording may not slip
                // into the message.
                for (const char* english : {"No space", "Read-only", "Permission denied"})
                    EXPECT_EQ(r.error().message.find(english), std::string::npos) << r.error().message;
                // A refused write leaves nothing behind, neither a half-written file nor a
                // temporary one beside it.
                EXPECT_EQ(snapshot(), before);
                EXPECT_EQ(own.get_project(p.id)->name, "Rapport");
            }).join();
        }
    }
    // Still one project, although "delete" succeeded on the full disk: that deletion stayed within
    // the folder set up for the case and did not reach this one.
    EXPECT_EQ(store.list_projects().size(), 1u);
}

TEST(ProjectModel, FeatureFlagTiersAndUpdateScan) {
    // Absent settings, or a section without "enabled", mean on. Off takes an explicit false, or a
    // shape that cannot be read: a section or settings that are no object.
    EXPECT_TRUE(is_miniapp_enabled(Json::object()));
    EXPECT_TRUE(is_miniapp_enabled(Json{{"miniapp", {{"run_timeout_s", 5}}}}));
    EXPECT_FALSE(is_miniapp_enabled(Json{{"miniapp", {{"enabled", false}}}}));
    EXPECT_FALSE(is_miniapp_enabled(Json{{"miniapp", "oui"}}));
    EXPECT_FALSE(is_miniapp_enabled(Json("pas un mapping")));

    // The first argument that holds a value decides: nullopt passes to the next, so "medium" wins
    // over "small".
    EXPECT_EQ(resolve_model(std::nullopt, "medium", "small"), (ResolvedModel{"mistral-medium-2604", std::nullopt}));
    // An unknown tier does not pass on to the next argument: "grand" gives the small tier although
    // "medium" follows. An empty string followed by nullopt ends at the small tier too.
    EXPECT_EQ(resolve_model("grand", "medium"), (ResolvedModel{"mistral-small-2603", "none"}));
    EXPECT_EQ(resolve_model("", std::nullopt), (ResolvedModel{"mistral-small-2603", "none"}));
    EXPECT_EQ(available_model_tiers_json(),
              Json::parse(R"([{"id":"small","label":"Rapide"},{"id":"medium","label":"Approfondi"}])"));

    test::TempDir dir;
    LocalProjectStore store{dir / "projects"};
    // Creates a project tied to a library entry, with its script installed when there is text for
    // one. The record is read again at the end because the copy from create_project predates the
    // digest that the installation stores.
    auto make = [&](const std::string& lib, long long version, const std::string& script) {
        Project p = *store.create_project(lib, "", lib, version);
        if (!script.empty()) store.install_library_script(p.id, script, "00", 1);
        return *store.get_project(p.id);
    };
    // One project per outcome: "same" is at the library's version, "newer" and "edited" are behind
    // it, "no_script" is behind but has nothing installed, and "own" below has no library entry at
    // all.
    Project same = make("lib-same", 2, "a=1\n");
    Project newer = make("lib-new", 1, "b=1\n");
    Project edited = make("lib-edited", 1, "c=1\n");
    store.save_script(edited.id, "c=2\n");
    Project no_script = make("lib-gone", 1, "");
    Project own = *store.create_project("Perso");
    Json library{{"project_library",
                  {{"lib-same", {{"version", 2}}},
                   {"lib-new", {{"version", 3}, {"changelog", "Plus rapide"}, {"signature", "x"}}},
                   {"lib-edited", {{"version", 2}}},
                   {"lib-gone", {{"version", 9}}}}}};
    // Only lib-new (1 against 3) and lib-edited (1 against 2) come out. lib-gone has the widest
    // gap, 1 against 9, yet is left out because the project has no script.
    auto updates = scan_project_updates(store.list_projects(), library, store);
    ASSERT_EQ(updates.size(), 2u);
    // Looked up by library id, so the checks do not depend on the order in which the scan reports.
    std::map<std::string, ProjectUpdate> by_lib;
    for (auto& u : updates) by_lib[u.library_id] = u;
    EXPECT_EQ(by_lib["lib-new"].current_version, 1);
    EXPECT_EQ(by_lib["lib-new"].library_version, 3);
    EXPECT_EQ(by_lib["lib-new"].changelog, "Plus rapide");
    EXPECT_FALSE(by_lib["lib-new"].is_modified);
    EXPECT_TRUE(by_lib["lib-new"].has_signature);
    // The scan says only that the entry has a signature, here the text "x". Whether it is valid is
    // left open as null, which differs from false.
    EXPECT_TRUE(by_lib["lib-new"].to_json()["signature_valid"].is_null());
    // The file holds "c=2" while the stored digest is that of "c=1", which is how the user's edit
    // is noticed.
    EXPECT_TRUE(by_lib["lib-edited"].is_modified);
    EXPECT_FALSE(by_lib["lib-edited"].has_signature);
    // Without a "project_library" section no project has anything to compare with, and the result
    // is empty.
    EXPECT_TRUE(scan_project_updates(store.list_projects(), Json::object(), store).empty());
    (void)same;
    (void)newer;
    (void)no_script;
    (void)own;
}

}  // namespace
