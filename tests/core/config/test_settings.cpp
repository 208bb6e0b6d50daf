/*
 * Checks the settings manager against real YAML files: what a file's values become when read,
 * which changes the setters accept, and what is written back. The fixture keeps two folders, one
 * for the user's settings.yaml and one for the packaged seed, so a test decides which of the two
 * exist. A typical test loads a text, calls setters, then parses the file again or builds a second
 * manager on it, because memory and disk must agree. Later tests cover broken files, refused
 * saves, extreme numbers and concurrent callers.
 */
#include "core/config/settings.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/store_problems.hpp"
#include "base/yaml.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using test::TempDir;

class SettingsTest : public ::testing::Test {
protected:
    // The path below is computed from dir, so dir must be declared first. The defaults folder
    // stays empty unless a test writes a seed into it.
    TempDir dir;
    TempDir defaults;
    fs::path file = dir / "settings.yaml";

    // Writes the file before building the manager, which reads it on construction. The manager is
    // returned without a copy or a move. A second call in the same test overwrites the same file.
    SettingsManager load(const std::string& content) {
        dir.write("settings.yaml", content);
        return SettingsManager(file, defaults.path());
    }
    // Reads the file afresh at each call, so it shows what was really saved. Text that is not
    // valid YAML makes value() throw and fails the test.
    Json on_disk() const { return parse_yaml(test::read_text(file)).value(); }
    std::vector<std::string> top_keys() const {
        std::vector<std::string> keys;
        // The document needs a name: calling on_disk() twice in the loop would pair iterators of
        // two different objects. Keys come out in file order, which the order checks rely on.
        Json doc = on_disk();
        for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
        return keys;
    }
};

TEST_F(SettingsTest, MissingFileGivesDefaultsThenPackagedSeed) {
    SettingsManager fresh(file, defaults.path());
    EXPECT_EQ(fresh.settings(), Settings{});
    EXPECT_EQ(fresh.audio().max_recording_seconds, 300);
    EXPECT_EQ(fresh.system_hotkeys().history, "ctrl+shift+h");
    EXPECT_EQ(fresh.models().llm, "mistral-small-2603");

    defaults.write("settings.yaml", "audio:\n  max_recording_seconds: 120\n");
    // Built on the same path as the first manager, with still no user file written by the test:
    // the seed now supplies the value that was 300 before.
    SettingsManager seeded(file, defaults.path());
    EXPECT_EQ(seeded.audio().max_recording_seconds, 120);
}

TEST_F(SettingsTest, ShippedSeedFileHoldsTheDefaults) {
    SettingsManager seeded(file, fs::path(ORBELO_SOURCE_DIR) / "defaults");
    // Must be checked along with the equality: a section that failed to load falls back to its
    // defaults and would make a faulty seed look right.
    EXPECT_TRUE(seeded.failed_sections().empty());
    EXPECT_EQ(seeded.settings(), Settings{});
}

TEST_F(SettingsTest, LoadRulesTable) {
    // Each row is a whole settings file and a check on the result. Option names are matched
    // exactly on load, so PASTE and AZERTY fall back to the defaults, while update_keyboard
    // accepts AZERTY and lowers its case.
    struct Case {
        const char* yaml;
        std::function<void(const Settings&)> check;
    };
    const Case cases[] = {
        {"system_hotkeys:\n  history_output_mode: PASTE\n",
         [](const Settings& s) { EXPECT_EQ(s.system_hotkeys.history_output_mode, "clipboard"); }},
        {"system_hotkeys:\n  history_output_mode: paste\n",
         [](const Settings& s) { EXPECT_EQ(s.system_hotkeys.history_output_mode, "paste"); }},
        {"keyboard:\n  layout: AZERTY\n", [](const Settings& s) { EXPECT_EQ(s.keyboard.layout, "auto"); }},
        {"keyboard:\n  layout: azerty\n", [](const Settings& s) { EXPECT_EQ(s.keyboard.layout, "azerty"); }},
        {"audio:\n  max_recording_seconds: 600\n",
         [](const Settings& s) { EXPECT_EQ(s.audio.max_recording_seconds, 600); }},  // as stored
        {"onboarding_completed: true\nacademy_completed: [0, 3, 9, '4']\n",
         [](const Settings& s) {
             // 0 and 9 are outside the lesson numbers and dropped, the text '4' is read as a
             // number, and lesson 1 is added because onboarding is marked complete.
             EXPECT_EQ(s.academy_completed, (std::set<int>{1, 3, 4}));
         }},
        {"ui:\n  capsule_x: gauche\n  capsule_y: 12.7\n",
         [](const Settings& s) {
             // Text that is no number leaves the position unset without harming its neighbour,
             // whose 12.7 is cut to 12, not rounded to 13.
             EXPECT_EQ(s.ui.capsule_x, std::nullopt);
             EXPECT_EQ(s.ui.capsule_y, 12);
         }},
        {"ui:\n  capsule_x: '640'\n  capsule_locked: 1\n",
         [](const Settings& s) {
             EXPECT_EQ(s.ui.capsule_x, 640);
             EXPECT_TRUE(s.ui.capsule_locked);
         }},
        {"system_hotkeys:\n  enter_to_finish: 'false'\n",
         [](const Settings& s) { EXPECT_FALSE(s.system_hotkeys.enter_to_finish); }},
        {"removed_library_ids: [agent-a, 42, {x: 1}, null]\n",
         [](const Settings& s) {
             // Scalars become text, so 42 is kept as "42"; the mapping and the null have no usable
             // id and are dropped.
             EXPECT_EQ(s.removed_library_ids, (std::vector<std::string>{"agent-a", "42"}));
         }},
        {"orchestrator:\n  model: null\n  enabled: false\n",
         [](const Settings& s) {
             // An explicit null means no model, whereas the provider, absent from the file, takes
             // its default.
             EXPECT_EQ(s.orchestrator.model, std::nullopt);
             EXPECT_FALSE(s.orchestrator.enabled);
             EXPECT_EQ(s.orchestrator.provider, "mistral");
         }},
        {"stt:\n  custom_vocabulary: [Orbelo, Kadrel]\n",
         [](const Settings& s) {
             EXPECT_EQ(s.stt.custom_vocabulary, (std::vector<std::string>{"Orbelo", "Kadrel"}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        // The manager is a temporary that lives until the end of this statement, long enough for
        // the check to use its settings by reference.
        c.check(load(c.yaml).settings());
    }
}

TEST_F(SettingsTest, SaveKeepsForeignBlocksInPlaceAndDropsUnknownKeysInsideSections) {
    auto m = load(
        "# mon commentaire\n"
        "chat:\n  enabled: false\n"
        "system_hotkeys:\n  history: ctrl+alt+h\n  ajout_manuel: oui\n"
        "ma_cle: valeur à moi\n"
        "update:\n  channel: beta\n");
    // One accepted change rewrites the whole file, so everything checked below results from this
    // single save.
    ASSERT_TRUE(m.update_keyboard(Json("qwertz")));
    const std::string text = test::read_text(file);
    EXPECT_TRUE(text.starts_with("# Orbelo Settings\n# Ces parametres peuvent etre modifies via l'Admin UI\n\n"));
    Json doc = on_disk();
    EXPECT_EQ(doc["chat"]["enabled"], false);
    EXPECT_EQ(doc["ma_cle"], "valeur à moi");
    EXPECT_EQ(doc["update"]["channel"], "beta");
    EXPECT_EQ(doc["keyboard"]["layout"], "qwertz");
    EXPECT_EQ(doc["system_hotkeys"]["history"], "ctrl+alt+h");
    // Unknown keys survive at the top level only: inside a managed section, just the known fields
    // are written again.
    EXPECT_FALSE(doc["system_hotkeys"].contains("ajout_manuel"));
    // The four keys already in the file keep their places, including the managed system_hotkeys.
    // The twelve managed keys it lacked follow in their own fixed order.
    const std::vector<std::string> expected = {"chat",
                                               "system_hotkeys",
                                               "ma_cle",
                                               "update",
                                               "audio",
                                               "models",
                                               "permissions",
                                               "mcp",
                                               "orchestrator",
                                               "stt",
                                               "keyboard",
                                               "ui",
                                               "setup_completed",
                                               "onboarding_completed",
                                               "academy_completed",
                                               "removed_library_ids"};
    EXPECT_EQ(top_keys(), expected);
}

TEST_F(SettingsTest, BadSectionKeepsGoodOnesAndTombstonesSurviveSaves) {
    auto m = load(
        "audio: [not, a, mapping]\n"
        "keyboard:\n  layout: dvorak\n"
        "removed_library_ids: [agent-supprime]\n"
        "academy_completed: [2]\n");
    EXPECT_EQ(m.failed_sections(), std::set<std::string>{"audio"});
    EXPECT_EQ(m.keyboard().layout, "dvorak");
    EXPECT_TRUE(m.is_library_id_removed("agent-supprime"));
    EXPECT_EQ(m.audio().max_recording_seconds, 300);

    // Changes another section on purpose: the save it causes must carry the unreadable audio block
    // along as it was, although memory holds the default cap of 300 for it.
    ASSERT_TRUE(m.update_capsule_position(Json(10), Json(20)));
    Json doc = on_disk();
    EXPECT_EQ(doc["audio"], Json::array({"not", "a", "mapping"}));  // not overwritten by defaults
    EXPECT_EQ(doc["removed_library_ids"], Json::array({"agent-supprime"}));
    // Lesson 1 is not added here, since onboarding is not marked complete in this file.
    EXPECT_EQ(doc["academy_completed"], Json::array({2}));

    // Once a setter replaces the bad section it is written like the others.
    ASSERT_TRUE(m.update_audio(Json(120)));
    EXPECT_EQ(on_disk()["audio"]["max_recording_seconds"], 120);
    EXPECT_TRUE(m.failed_sections().empty());
}

TEST_F(SettingsTest, UnreadableFileIsKeptAsideNotLost) {
    // The brace and the bracket are never closed, so the whole document fails to parse, not just
    // one section, and all values are defaults.
    auto m = load("audio: {max_recording_seconds: 100\nkeyboard: [\n");
    EXPECT_EQ(m.audio().max_recording_seconds, 300);
    ASSERT_TRUE(m.update_keyboard(Json("azerty")));
    EXPECT_EQ(on_disk()["keyboard"]["layout"], "azerty");
    // The copy's name has a suffix the test cannot predict, so it is found by prefix. Exactly one
    // is expected, even though a save followed the load.
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("settings.yaml.illisible-")) {
            ++aside;
            EXPECT_EQ(test::read_text(e.path()), "audio: {max_recording_seconds: 100\nkeyboard: [\n");
        }
    EXPECT_EQ(aside, 1);
    // The user is told which file, where its copy is and how to restore it.
    const auto problems = store_problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].file, "settings.yaml");
    EXPECT_TRUE(fs::exists(problems[0].copy)) << problems[0].copy;
    EXPECT_NE(problems[0].message.find(problems[0].copy), std::string::npos);
    EXPECT_NE(problems[0].message.find("réglages par défaut"), std::string::npos);
}

// A change the file refuses is not kept in memory: what is read back (and shown) is what the
// file holds, and a later save does not write the refused value either.
TEST_F(SettingsTest, ARefusedSaveLeavesWhatTheFileHolds) {
    auto m = load("keyboard: {layout: qwertz}\naudio: {max_recording_seconds: 120}\n");
    int heard = 0;
    m.set_audio_listener([&](int) { ++heard; });
    // A folder takes the name the temporary file needs, and its child keeps that folder from being
    // empty, so it cannot simply be replaced.
    const fs::path blocked = atomic_temp_path(file) / "x";  // no temporary file can go beside it
    fs::create_directories(blocked);
    // True means that the value was acceptable, not that it reached the disk. Callers learn of a
    // failed write through save_failure().
    EXPECT_TRUE(m.update_keyboard(Json("azerty")));
    EXPECT_TRUE(m.update_audio(Json(60)));
    ASSERT_TRUE(m.save_failure());
    EXPECT_NE(m.save_failure()->message.find("Réglages non enregistrés"), std::string::npos);
    EXPECT_EQ(m.keyboard().layout, "qwertz");
    EXPECT_EQ(m.audio().max_recording_seconds, 120);
    EXPECT_EQ(m.get_all()["keyboard"]["layout"], "qwertz");
    EXPECT_EQ(heard, 0);  // the recorder keeps its cap
    // The parent of blocked is the folder sitting on the temporary name; removing it lets the next
    // save succeed, which also clears the recorded failure.
    fs::remove_all(blocked.parent_path());
    EXPECT_TRUE(m.update_permissions(Json(true)));
    EXPECT_FALSE(m.save_failure());
    EXPECT_EQ(on_disk()["keyboard"]["layout"], "qwertz");
    EXPECT_EQ(on_disk()["audio"]["max_recording_seconds"], 120);
    EXPECT_EQ(on_disk()["permissions"]["allow_screenshots"], true);
}

TEST_F(SettingsTest, SetterRulesTable) {
    auto m = load("");
    EXPECT_TRUE(m.update_audio(Json(10)));
    // The setter brings the cap into 30 to 300, so 10 gives 30 and 600 gives 300. A cap read from
    // the file is not limited this way.
    EXPECT_EQ(m.audio().max_recording_seconds, 30);
    EXPECT_TRUE(m.update_audio(Json(600)));
    EXPECT_EQ(m.audio().max_recording_seconds, 300);
    EXPECT_FALSE(m.update_audio(std::nullopt));
    EXPECT_FALSE(m.update_audio(Json(nullptr)));
    EXPECT_FALSE(m.update_audio(Json("beaucoup")));

    EXPECT_TRUE(m.update_keyboard(Json("AZERTY")));
    EXPECT_EQ(m.keyboard().layout, "azerty");
    EXPECT_FALSE(m.update_keyboard(Json("azerty")));  // unchanged
    EXPECT_FALSE(m.update_keyboard(Json("colemak")));

    // A bad output mode refuses the whole call: the valid combination given with it is not applied
    // either.
    EXPECT_FALSE(m.update_system_hotkey("history", "ctrl+alt+y", "coller"));
    EXPECT_EQ(m.system_hotkeys().history, "ctrl+shift+h");
    EXPECT_EQ(m.system_hotkeys().history_output_mode, "clipboard");
    EXPECT_TRUE(m.update_system_hotkey("history", "ctrl+alt+y", "paste"));
    EXPECT_EQ(m.system_hotkeys().history_output_mode, "paste");
    EXPECT_FALSE(m.update_system_hotkey("unknown", "f1", std::nullopt));
    EXPECT_FALSE(m.update_system_hotkey("repeat", std::nullopt, std::nullopt));

    EXPECT_TRUE(m.update_capsule_position(Json(12.7), Json(40)));
    EXPECT_EQ(m.ui().capsule_x, 12);
    EXPECT_EQ(m.ui().capsule_y, 40);
    // The text "12" is read as the number 12, equal to the stored position, and a call that
    // changes nothing returns false.
    EXPECT_FALSE(m.update_capsule_position(Json("12"), Json(40)));  // same place

    EXPECT_TRUE(m.update_orchestrator(std::nullopt, Json("mistral-medium-2604"), std::nullopt));
    EXPECT_EQ(m.orchestrator().model, "mistral-medium-2604");
    // An absent argument leaves its field alone, while a JSON null clears it: the model becomes
    // empty and the provider reads "mistral".
    EXPECT_TRUE(m.update_orchestrator(Json(nullptr), Json(nullptr), std::nullopt));
    EXPECT_EQ(m.orchestrator().model, std::nullopt);
    EXPECT_EQ(m.orchestrator().provider, "mistral");

    // Model ids and combinations past their rules are refused and change nothing.
    EXPECT_FALSE(m.update_orchestrator(std::nullopt, Json(std::string(1 << 20, 'm')), std::nullopt));
    // The explicit length keeps the zero byte and the x after it. Without it the text would stop
    // at "mistral" and the refusal would not be tested.
    EXPECT_FALSE(m.update_models(std::nullopt, std::string("mistral\0x", 9)));
    EXPECT_FALSE(m.update_models("voxtral mini", std::nullopt));
    EXPECT_EQ(m.orchestrator().model, std::nullopt);
    EXPECT_EQ(m.models().llm, "mistral-small-2603");
    EXPECT_FALSE(m.update_system_hotkey("repeat", "../../../../tmp/x", std::nullopt));
    EXPECT_EQ(m.system_hotkeys().repeat, "");
    // check_model_id returns a problem or nothing, so false here means accepted; the empty id is
    // accepted too.
    for (const char* id : {"mistral-medium-2604", "claude-sonnet-4-5", "org/model:free", ""})
        EXPECT_FALSE(check_model_id(id)) << id;
    EXPECT_TRUE(check_model_id(std::string(MODEL_ID_MAX_CHARS + 1, 'a')));

    EXPECT_FALSE(m.set_enter_to_finish(Json(true)));
    EXPECT_TRUE(m.set_enter_to_finish(Json(false)));

    EXPECT_FALSE(m.mark_lesson_completed(0));
    EXPECT_FALSE(m.mark_lesson_completed(9));
    // Completing lesson 1 also completes onboarding, which is why marking onboarding just after
    // has nothing left to change.
    EXPECT_TRUE(m.mark_lesson_completed(1));
    EXPECT_TRUE(m.settings().onboarding_completed);
    EXPECT_FALSE(m.mark_onboarding_completed());
    EXPECT_FALSE(m.mark_lesson_completed(1));
    EXPECT_TRUE(m.get_academy_progress()[1]);
    EXPECT_FALSE(m.get_academy_progress()[2]);

    // An empty id is ignored and a repeated one is stored once, so a single entry remains after
    // three calls.
    m.mark_library_id_removed("");
    m.mark_library_id_removed("lib-1");
    m.mark_library_id_removed("lib-1");
    EXPECT_EQ(m.removed_library_ids(), std::vector<std::string>{"lib-1"});
    EXPECT_FALSE(m.restore_library_id("lib-2"));
    EXPECT_TRUE(m.restore_library_id("lib-1"));

    // Everything above is what a restart reads back.
    SettingsManager again(file, defaults.path());
    EXPECT_EQ(again.settings(), m.settings());
}

// Numbers past any integer's range clamp to the bound they lie beyond, given to the setters or
// found in the file (the JSON texts are parsed as a request body or a file would be).
TEST_F(SettingsTest, HugeNumbersClampToTheNearestBound) {
    // The same number meets two ranges: the setter's 30 to 300, and the whole int range when it
    // comes from the file. So -0.5 gives 30 through the setter but 0 from the file.
    struct Case {
        const char* given;
        int cap;               // max_recording_seconds after update_audio
        std::optional<int> x;  // max_recording_seconds and capsule_x read from the file
    };
    const std::vector<Case> cases = {
        {"1e19", 300, 2147483647},
        {"1e308", 300, 2147483647},
        {"12345678901234567890", 300, 2147483647},
        {"18446744073709551615", 300, 2147483647},
        {"9223372036854775807", 300, 2147483647},
        {"9223372036854775808.0", 300, 2147483647},
        {"-1e19", 30, -2147483647 - 1},
        {"-1e308", 30, -2147483647 - 1},
        {"-9223372036854775808", 30, -2147483647 - 1},
        {"-12345678901234567890", 30, -2147483647 - 1},
        {"\"12345678901234567890\"", 300, 2147483647},
        {"\"-99999999999999999999\"", 30, -2147483647 - 1},
        {"299.9", 299, 299},
        {"-0.5", 30, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // Parsing the text, instead of writing C++ literals, yields the number kinds a real input
        // would: signed, unsigned or floating point according to size and form.
        const Json value = parse_json(c.given).value();
        auto m = load("");
        EXPECT_TRUE(m.update_audio(value));
        EXPECT_EQ(m.audio().max_recording_seconds, c.cap);
        if (c.given[0] == '"') continue;  // the file holds numbers, not texts, for these
        // A cap written by hand is used as it is: only the range of the field bounds it.
        auto loaded =
            load(dump_yaml(Json{{"audio", {{"max_recording_seconds", value}}}, {"ui", {{"capsule_x", value}}}}));
        EXPECT_TRUE(loaded.failed_sections().empty());
        EXPECT_EQ(loaded.audio().max_recording_seconds, *c.x);
        EXPECT_EQ(loaded.ui().capsule_x, c.x);
    }
    auto m = load("");
    // As text, only plain digits with an optional sign count as a number: "1e19" is refused in
    // quotes though accepted bare. Booleans and lists are no numbers either.
    for (const char* refused : {"\"1e19\"", "\"\"", "true", "[1]"})
        EXPECT_FALSE(m.update_audio(parse_json(refused).value())) << refused;
    EXPECT_EQ(m.audio().max_recording_seconds, 300);
}

TEST_F(SettingsTest, AudioListenerGetsTheNewCapAndItsFailureIsContained) {
    auto m = load("");
    int seen = 0;
    m.set_audio_listener([&](int cap) {
        // Stored before the throw, so the test can tell that the listener was called even though
        // it fails. The setter must still return true and the file must still be written.
        seen = cap;
        throw std::runtime_error("enregistreur absent");
    });
    EXPECT_TRUE(m.update_audio(Json("45")));
    EXPECT_EQ(seen, 45);
    EXPECT_EQ(on_disk()["audio"]["max_recording_seconds"], 45);
    // A reload that brings another cap back tells the recorder too.
    ASSERT_TRUE(write_file_atomic(file, "audio:\n  max_recording_seconds: 90\n"));
    m.reload();
    EXPECT_EQ(seen, 90);
}

TEST_F(SettingsTest, SetupCompletedSurvivesRestart) {
    auto m = load("chat:\n  enabled: false\n");
    m.set_setup_completed(true);
    SettingsManager again(file, defaults.path());
    EXPECT_TRUE(again.settings().setup_completed);
    EXPECT_EQ(on_disk()["chat"]["enabled"], false);
}

TEST_F(SettingsTest, ConcurrentSettersAndSavesLeaveACompleteFileWithEveryChange) {
    auto m = load("");
    constexpr int ROUNDS = 40;
    // Both writers save the whole file each time, so a save made from an old state would lose the
    // other thread's change. The third thread reads meanwhile.
    std::thread a([&] {
        for (int i = 0; i < ROUNDS; ++i) m.mark_library_id_removed("a-" + std::to_string(i));
    });
    std::thread b([&] {
        for (int i = 0; i < ROUNDS; ++i) m.update_capsule_position(Json(i), Json(i));
    });
    std::thread c([&] {
        for (int i = 0; i < ROUNDS; ++i) (void)m.get_all();
    });
    a.join();
    b.join();
    c.join();
    Json doc = on_disk();
    EXPECT_EQ(doc["removed_library_ids"].size(), static_cast<std::size_t>(ROUNDS));
    // Only one thread moves the capsule, in rising order, so the last value must be 39.
    EXPECT_EQ(doc["ui"]["capsule_x"], ROUNDS - 1);
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp"));
}

TEST_F(SettingsTest, SnapshotHasExactlyTheManagedKeys) {
    auto m = load("onboarding_completed: true\nacademy_completed: [5, 2]\nchat: {enabled: true}\n");
    Json all = m.get_all();
    std::vector<std::string> keys;
    for (auto it = all.begin(); it != all.end(); ++it) keys.push_back(it.key());
    // Compares order as well as names; the foreign chat block, though kept in the file, must not
    // appear.
    EXPECT_EQ(keys, std::vector<std::string>(SETTINGS_KEYS.begin(), SETTINGS_KEYS.end()));
    EXPECT_EQ(all["academy_completed"], Json::array({1, 2, 5}));
}

}  // namespace
}  // namespace orbelo
