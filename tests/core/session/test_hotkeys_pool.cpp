/*
 * Tests the rules for hotkey combinations and the pool that stores them in a YAML file. Text is
 * first normalised to one spelling, which the pool uses for finding, adding and removing, so the
 * same combination typed in another order or case is the same entry. The pool reads the user's
 * file, else a packaged one, else a built-in list, and writes only when an add or a removal
 * changes something. Tests often build a second pool on the same file to see what was really
 * saved.
 */
#include "core/session/hotkeys_pool.hpp"

#include <gtest/gtest.h>

#include "base/yaml.hpp"
#include "core/session/hotkey_combo.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using test::TempDir;

// The pool expected when no usable file is found. It is compared as a whole, so the order counts
// too.
const std::vector<std::string> DEFAULT_KEYS = {"ctrl+shift+a", "ctrl+shift+b", "ctrl+shift+c",
                                               "ctrl+shift+d", "ctrl+shift+e", "ctrl+shift+g"};

TEST(HotkeyCombo, NormalisesModifierOrderAndCase) {
    // Modifiers come out in a fixed order, alt before cmd or ctrl and ctrl before shift, with the
    // key last. A repeated modifier is kept, so that the refusal below can still report it. Lower
    // case also covers accented letters.
    const std::pair<const char*, const char*> cases[] = {
        {"Shift+Ctrl+T", "ctrl+shift+t"},
        {"ctrl+shift+t", "ctrl+shift+t"},
        {"  CTRL+SHIFT+T  ", "ctrl+shift+t"},
        {"cmd+alt+k", "alt+cmd+k"},
        {"a+ctrl", "ctrl+a"},
        {"escape", "escape"},
        {"shift+ctrl+shift+x", "ctrl+shift+shift+x"},
        {"Ctrl+É", "ctrl+é"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(normalize_hotkey(in), out) << in;
}

// A bound combination is taken from every other program: what would swallow typing, or
// names no key, is refused with a French reason; Escape alone only where it may cancel.
TEST(HotkeyCombo, RefusesWhatWouldSwallowTypingOrIsNoKey) {
    // The two escape rows differ only in the flag, which is what turns the refusal into
    // acceptance. In "ctrl++" the second plus is the key itself, while "ctrl+" has no key. Control
    // with v is refused, but adding shift makes it acceptable.
    struct Case {
        const char* combo;
        const char* refusal;  // a part of the reason; nullptr: accepted
        bool escape_allowed = false;
    } cases[] = {
        {"ctrl+shift+c", nullptr},
        {"ctrl+alt+&", nullptr},
        {"Alt+É", nullptr},
        {"cmd+space", nullptr},
        {"ctrl+enter", nullptr},
        {"a", "Une touche seule"},
        {"?", "Une touche seule"},
        {"shift+a", "Maj et une touche"},
        {"shift+1", "Maj et une touche"},
        {"ctrl+foo", "« foo » n'est pas une touche"},
        {"ctrl+f1", "« f1 » n'est pas une touche"},
        {"ctrl+shift", "il manque la touche"},
        {"ctrl+", "il manque la touche"},
        {"hyper+a", "« hyper » n'est pas un modificateur"},
        {"shift+ctrl+shift+x", "répété"},
        {"ctrl+v", "copier-coller"},
        {"ctrl++", nullptr},
        {"ctrl+shift+v", nullptr},
        {"escape", "Échap seul"},
        {"escape", nullptr, true},
        {"", "vide"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.combo);
        auto refusal = hotkey_refusal(c.combo, c.escape_allowed);
        if (!c.refusal) {
            EXPECT_FALSE(refusal) << *refusal;
        } else {
            ASSERT_TRUE(refusal);
            EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
        }
    }
}

TEST(HotkeyCombo, ValidCombinationsHaveModifiersThenOneKey) {
    // A check of form only, looser than hotkey_refusal: f9 passes here, while the other refuses f1
    // as no key, and escape needs no flag. Paths, control characters, a raw space and overlong key
    // names are turned down.
    const std::pair<const char*, bool> cases[] = {
        {"ctrl+shift+a", true},
        {"Shift+Ctrl+T", true},
        {"escape", true},
        {"f9", true},
        {"ctrl+alt+é", true},
        {"cmd+space", true},
        {"ctrl++", true},
        {"ctrl+/", true},
        {"ctrl+pageup", true},
        {"", false},
        {"../../../../tmp/x", false},
        {"ctrl+a+b", false},
        {"ctrl+ctrl+a", false},
        {"ctrl+", false},
        {"ctrl+a b", false},
        {"ctrl+\x01", false},
        {"ctrl+ ", false},
        {"ctrl+verylongkeynamethatgoeson", false},
    };
    for (auto [text, ok] : cases) EXPECT_EQ(is_valid_hotkey(text), ok) << text;
}

// Two separate directories: one for the user's file, one for the packaged defaults. Both start
// empty, so a test that writes neither file gets the built-in list.
class HotkeysPoolTest : public ::testing::Test {
protected:
    TempDir data;
    TempDir defaults;
    std::filesystem::path file = data / "hotkeys.yaml";
    // Reads the files anew at each call, so a second pool shows what is on disk and not what the
    // first one remembers.
    HotkeysPool make() { return HotkeysPool(file, defaults.path()); }
};

TEST_F(HotkeysPoolTest, NoFileGivesTheDefaultPoolAndWritesNothing) {
    auto pool = make();
    EXPECT_EQ(pool.get_keys(), DEFAULT_KEYS);
    EXPECT_EQ(pool.list_all().back().label, "Ctrl+Shift+G");
    EXPECT_FALSE(pool.list_all().front().custom);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(HotkeysPoolTest, UnusableFilesGiveTheDefaultPool) {
    // An empty list, a null, a missing key, a plain string, broken YAML and a list at the top:
    // each falls back to the whole default pool, with no error for the caller.
    for (const char* text :
         {"hotkeys: []\n", "hotkeys:\n", "autre: 1\n", "hotkeys: texte\n", "hotkeys: [ouvert\n", "- liste\n"}) {
        data.write("hotkeys.yaml", text);
        EXPECT_EQ(make().get_keys(), DEFAULT_KEYS) << text;
    }
}

TEST_F(HotkeysPoolTest, PackagedDefaultIsUsedWithoutAUserFile) {
    // The packaged file replaces the built-in list; it is not added to it.
    defaults.write("hotkeys.yaml", "hotkeys:\n  - key: alt+z\n    label: Alt Z\n");
    auto pool = make();
    EXPECT_EQ(pool.get_keys(), std::vector<std::string>{"alt+z"});
    EXPECT_EQ(pool.get_entry("alt+z")->label, "Alt Z");
}

TEST_F(HotkeysPoolTest, ReadsEntriesWithDefaultsNormalisedAndWithoutDuplicates) {
    // The second and third entries are the same key once normalised, and the first one wins, with
    // its label. The entry without a key and the bare text are dropped without spoiling the
    // others.
    data.write("hotkeys.yaml",
               "hotkeys:\n"
               "  - key: ctrl+shift+a\n"
               "  - key: shift+ctrl+x\n    label: Mon X\n    custom: true\n"
               "  - key: ctrl+shift+x\n    label: Doublon\n"
               "  - key: CTRL+SHIFT+A\n"
               "  - label: sans touche\n"
               "  - texte\n");
    auto pool = make();
    EXPECT_EQ(pool.get_keys(), (std::vector<std::string>{"ctrl+shift+a", "ctrl+shift+x"}));
    // Without a label, an entry read from the file shows its key in capitals; add uses title case
    // instead.
    EXPECT_EQ(pool.get_entry("ctrl+shift+a")->label, "CTRL+SHIFT+A");
    const auto x = pool.get_entry("Shift+Ctrl+X");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->label, "Mon X");
    EXPECT_TRUE(x->custom);
    EXPECT_FALSE(pool.get_entry("ctrl+shift+z"));
}

TEST_F(HotkeysPoolTest, AddStoresACustomNormalisedKeyOnce) {
    auto pool = make();
    // A success holding true means added, and false means already there. The label is made from
    // the normalised key, hence Alt before Ctrl.
    auto added = pool.add("  Ctrl+Alt+X ");
    ASSERT_TRUE(added);
    EXPECT_TRUE(*added);
    const auto entry = pool.get_entry("alt+ctrl+x");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->label, "Alt+Ctrl+X");
    EXPECT_TRUE(entry->custom);
    const std::string saved = test::read_text(file);

    for (const char* again : {"ctrl+alt+x", "ALT+CTRL+X", " alt+ctrl+x"}) {
        auto dup = pool.add(again, "autre");
        ASSERT_TRUE(dup);
        EXPECT_FALSE(*dup) << again;
    }
    // A duplicate writes nothing, so the new label "autre" is ignored as well.
    EXPECT_EQ(test::read_text(file), saved);

    ASSERT_TRUE(pool.add("ctrl+shift+k", "Mon libellé é"));
    EXPECT_EQ(pool.get_entry("ctrl+shift+k")->label, "Mon libellé é");

    // A combination that cannot be bound never joins the pool.
    const std::string before = test::read_text(file);
    for (const char* refused : {"shift+z", "z", "ctrl+foo"}) {
        auto r = pool.add(refused);
        ASSERT_FALSE(r) << refused;
        // A refused combination is an error, unlike a duplicate, so a caller can tell the two
        // apart.
        EXPECT_EQ(r.error().kind, ErrorKind::invalid_input);
        EXPECT_FALSE(pool.get_entry(refused));
    }
    EXPECT_EQ(test::read_text(file), before);
}

TEST_F(HotkeysPoolTest, FileHasTheHeaderAndRoundTrips) {
    {
        auto pool = make();
        ASSERT_TRUE(pool.add("ctrl+shift+k", "Libellé"));
    }
    const std::string text = test::read_text(file);
    // rfind with position 0 can only match at the start, so this checks that the text begins with
    // the header.
    EXPECT_EQ(text.rfind("# Orbelo - Pool de raccourcis personnalisables\n"
                         "# Modifiez ce fichier ou utilisez l'UI Admin\n\n",
                         0),
              0u);
    EXPECT_NE(text.find("Libellé"), std::string::npos);
    auto doc = parse_yaml(text);
    ASSERT_TRUE(doc);
    const Json& list = (*doc)["hotkeys"];
    // The first add writes the whole pool, six defaults and the new key, not just the addition.
    ASSERT_EQ(list.size(), 7u);
    // Default entries are written without a custom key.
    EXPECT_FALSE(list[0].contains("custom"));
    EXPECT_EQ(list[6]["custom"], true);

    auto reloaded = make();
    EXPECT_EQ(reloaded.list_all().size(), 7u);
    EXPECT_EQ(reloaded.get_entry("ctrl+shift+k")->label, "Libellé");
}

TEST_F(HotkeysPoolTest, RemoveFindsTheNormalisedKey) {
    auto pool = make();
    auto missing = pool.remove("ctrl+shift+z");
    ASSERT_TRUE(missing);
    // Not finding the key is a success holding false, and it must not create a file.
    EXPECT_FALSE(*missing);
    EXPECT_FALSE(std::filesystem::exists(file));
    auto removed = pool.remove(" SHIFT+CTRL+A ");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    // The new pool reads a file that lacks the first default, so a removed default does not come
    // back.
    EXPECT_EQ(make().get_keys().front(), "ctrl+shift+b");
}

TEST_F(HotkeysPoolTest, SaveFailureIsReturnedAndNothingChanges) {
    // A plain file stands where the pool needs a directory, so each save fails.
    data.write("bloque", "fichier");
    HotkeysPool pool(data / "bloque" / "hotkeys.yaml", defaults.path());
    EXPECT_FALSE(pool.add("ctrl+shift+k"));
    // The change is not kept in memory either: the new key is absent, and the default whose
    // removal failed is still there.
    EXPECT_FALSE(pool.get_entry("ctrl+shift+k"));
    EXPECT_FALSE(pool.remove("ctrl+shift+a"));
    EXPECT_TRUE(pool.get_entry("ctrl+shift+a"));
}

TEST(HotkeyLabels, TitleCase) {
    // Only the letters change: unlike normalize_hotkey, this leaves the parts in the order given.
    const std::pair<const char*, const char*> cases[] = {
        {"ctrl+alt+x", "Ctrl+Alt+X"}, {"CTRL+SHIFT+a", "Ctrl+Shift+A"}, {"ctrl+1", "Ctrl+1"}};
    for (auto [in, out] : cases) EXPECT_EQ(title_case_label(in), out) << in;
}

}  // namespace
}  // namespace orbelo
