// The hotkeys route group through the whole app over private stores.
#include <thread>

#include "api/blueprints/hotkeys.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "core/session/hotkey_combo.hpp"
#include "control_fixture.hpp"
#include "parse_table.hpp"

namespace orbelo::api::test {
namespace {

// Drives the hotkey routes through the app, and the three request parsers through tables of
// bodies. The fixture gives Alpha and Beta a key each and then disables Beta, which lets the tests
// tell a key that is held from one that is active. Route tests send a request, compare status and
// message, then read the pool, the agents or the settings directly to see what was stored. Parser
// tests need no stores: they fix the normal form of a combination and which fault is reported
// first, while questions that depend on the pool are left to the route tests.
class HotkeysRoutesTest : public ControlRoutesTest {
protected:
    void SetUp() override {
        make_stores();
        build();
        auto a = agents->create_agent("Alpha", {{"hotkey", "ctrl+shift+a"}});
        ASSERT_TRUE(a) << a.error().message;
        alpha = a->id;
        auto b = agents->create_agent("Beta", {{"hotkey", "ctrl+shift+b"}});
        ASSERT_TRUE(b) << b.error().message;
        beta = b->id;
        // The update names only the enabled field, so Beta still has ctrl+shift+b afterwards.
        ASSERT_TRUE(agents->update_agent(beta, {{"enabled", false}}));
    }
    std::string alpha, beta;
};

TEST_F(HotkeysRoutesTest, PoolListsHoldersAndDisabledAgentsKeepTheirKey) {
    Json list = json_of(call("GET", "/api/hotkeys"));
    ASSERT_TRUE(list.is_array());
    Json by_key = Json::object();
    // Indexed by combination, so the checks below do not depend on the order of the list.
    for (const auto& e : list) by_key[e["key"].get<std::string>()] = e;
    EXPECT_EQ(by_key["ctrl+shift+a"]["usedBy"], "Alpha");
    EXPECT_EQ(by_key["ctrl+shift+b"]["used"], true);
    EXPECT_EQ(by_key["ctrl+shift+b"]["usedBy"], "Beta");
    EXPECT_EQ(by_key["ctrl+shift+c"]["usedBy"], nullptr);

    Json all = json_of(call("GET", "/api/hotkeys/all"));
    // This view leaves disabled agents out: Alpha's key is the single used one, and Beta's is
    // offered as available although /api/hotkeys reports it as used.
    ASSERT_EQ(all["used"].size(), 1u);
    EXPECT_EQ(all["used"][0]["label"], "Ctrl+Shift+A");
    bool b_available = false;
    for (const auto& e : all["available"]) b_available = b_available || e["key"] == "ctrl+shift+b";
    EXPECT_TRUE(b_available);
    Json status = json_of(call("GET", "/api/hotkeys/status"));
    EXPECT_EQ(status["total"], 6);
    // The status counts by holder, as /api/hotkeys does, so the disabled Beta is included and two
    // keys are used.
    EXPECT_EQ(status["used"].size(), 2u);
}

TEST_F(HotkeysRoutesTest, AddAndDeleteCombinations) {
    // Outer spaces go, letters become lower case and the modifiers take a fixed order: "
    // CTRL+Alt+K " turns into alt+ctrl+k, the form under which the pool is asked below.
    auto added = send("POST", "/api/hotkeys", {{"key", "  CTRL+Alt+K "}});
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(json_of(added)["key"], "alt+ctrl+k");
    ASSERT_TRUE(pool->get_entry("alt+ctrl+k"));
    EXPECT_TRUE(pool->get_entry("alt+ctrl+k")->custom);
    // Adding a combination that is already in the pool succeeds again and is not treated as a
    // conflict.
    EXPECT_EQ(send("POST", "/api/hotkeys", {{"key", "alt+ctrl+k"}}).status, 200);

    // A combination held by an agent cannot be deleted. The refusal names the holder, and the
    // entry must still be in the pool afterwards.
    auto held = call("DELETE", "/api/hotkeys/ctrl+shift+a");
    EXPECT_EQ(held.status, 400);
    EXPECT_EQ(json_of(held)["error"], "Hotkey utilise par agent \"Alpha\"");
    EXPECT_TRUE(pool->get_entry("ctrl+shift+a"));
    EXPECT_EQ(call("DELETE", "/api/hotkeys/alt+ctrl+k").status, 200);
    // The second delete of the same combination finds nothing, which also shows that the first one
    // took the entry out.
    EXPECT_EQ(json_of(call("DELETE", "/api/hotkeys/alt+ctrl+k"))["error"], "Hotkey not found");

    struct Case {
        const char* body;
        const char* error;
    };
    // An empty body counts as a missing key, just like {}, while a body cut off inside a string is
    // invalid JSON. In the last row the JSON parser decodes the escape, so the key itself contains
    // a control character.
    const Case cases[] = {
        {"", "Key required"},
        {"{}", "Key required"},
        {"{\"key\": \"  \"}", "Key required"},
        {"{\"key\": 12}", "Requête invalide: champ de type inattendu"},
        {"{\"key\": \"ctrl+", "Corps JSON invalide"},
        {"{\"key\": \"ctrl+\\u0001\"}", "Raccourci invalide"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/api/hotkeys", c.body);
        EXPECT_EQ(r.status, 400) << c.body << " -> " << r.body;
        EXPECT_EQ(json_of(r)["error"], c.error) << c.body;
    }
    // Bound, a combination is taken from every other program: what would type text there, or
    // names no key, never joins the pool.
    const std::pair<const char*, const char*> refused[] = {
        {"a", "Une touche seule taperait du texte dans les autres programmes : ajoutez Ctrl, Alt ou Cmd."},
        {"shift+a", "Maj et une touche tapent du texte dans les autres programmes : ajoutez Ctrl, Alt ou Cmd."},
        {"ctrl+foo",
         "« foo » n'est pas une touche : une lettre, un chiffre, un signe, ou Espace, Entrée, Tab (écrits space, "
         "enter, tab)."},
    };
    for (auto [key, error] : refused) {
        auto r = send("POST", "/api/hotkeys", {{"key", key}});
        EXPECT_EQ(r.status, 400) << key;
        EXPECT_EQ(json_of(r)["error"], error) << key;
        // The combinations in this table are already lower case and in normal order, so looking up
        // the text as sent would find an entry if one had been added.
        EXPECT_FALSE(pool->get_entry(key)) << key;
    }
    // The prefix and 200 letters make 205 characters. The answer speaks of the length, not of an
    // unknown key name, so the length is checked before the name.
    auto huge = send("POST", "/api/hotkeys", {{"key", "ctrl+" + std::string(200, 'x')}});
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(json_of(huge)["error"], "Raccourci trop long (64 caractères au plus)");
}

TEST_F(HotkeysRoutesTest, SystemShortcuts) {
    Json sys = json_of(call("GET", "/api/hotkeys/system"));
    // The entries below are read by position, up to index 3, so the test stops here if the list is
    // shorter. Their order is part of what is checked.
    ASSERT_GE(sys["hotkeys"].size(), 4u);
    EXPECT_EQ(sys["hotkeys"][0]["label"], "Non assigne");
    EXPECT_EQ(sys["hotkeys"][2]["label"], "Echap");
    EXPECT_EQ(sys["hotkeys"][3]["editable"], false);

    struct Case {
        Json body;
        int status;
        const char* text;
    };
    // The rows run in order against the same settings, and accepted changes stay. The refused mode
    // "type" comes after "paste" was stored, so the check after the loop also shows that a refusal
    // does not overwrite the earlier value.
    const Case cases[] = {
        {{{"id", "history"}, {"mode", "paste"}}, 200, "Mode mis a jour."},
        {{{"id", "repeat"}, {"mode", "paste"}}, 400, "Le mode est reserve au raccourci 'history'"},
        {{{"id", "repeat"}, {"key", "  "}}, 400, "key ou mode requis"},
        {{{"id", "history"}, {"mode", "type"}}, 400, "Mode invalide (valeurs: ['clipboard', 'paste'])"},
        {{{"id", "escape_x2"}, {"key", "f1"}}, 400, "Ce raccourci n'est pas modifiable"},
        {{{"id", "nope"}, {"key", "f1"}}, 400, "ID de raccourci invalide"},
        {{{"key", "f1"}}, 400, "id required"},
        {{{"id", "repeat"}, {"key", "shift+r"}},
         400,
         "Maj et une touche tapent du texte dans les autres programmes : ajoutez Ctrl, Alt ou Cmd."},
        {{{"id", "history"}, {"key", "h"}},
         400,
         "Une touche seule taperait du texte dans les autres programmes : ajoutez Ctrl, Alt ou Cmd."},
        {{{"id", "repeat"}, {"key", "escape"}},
         400,
         "Échap seul est réservé à l'annulation : choisissez une autre combinaison."},
        {{{"id", "escape"}, {"key", "Escape"}}, 200, "Raccourci modifie. Redemarrez l'application pour appliquer."},
        {{{"id", "repeat"}, {"key", "Ctrl+Shift+R"}},
         200,
         "Raccourci modifie. Redemarrez l'application pour appliquer."},
    };
    for (const auto& c : cases) {
        auto r = send("PUT", "/api/hotkeys/system", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << " -> " << r.body;
        Json j = json_of(r);
        // An accepted change carries its text in message, a refused one in error.
        EXPECT_EQ(c.status == 200 ? j["message"] : j["error"], c.text) << c.body.dump();
    }
    EXPECT_EQ(settings->system_hotkeys().history_output_mode, "paste");
    // Stored in normal form: the request said Ctrl+Shift+R. The shift+r and escape rows before it
    // were refused for the same shortcut.
    EXPECT_EQ(settings->system_hotkeys().repeat, "ctrl+shift+r");
    // An empty body has its own message here, whereas the route that adds a combination reports it
    // as a missing key.
    EXPECT_EQ(json_of(call("PUT", "/api/hotkeys/system", ""))["error"], "JSON body required");
}

TEST_F(HotkeysRoutesTest, LayoutMapFromOverrideOrLiveLayout) {
    // A small French layout: the Q position gives a and the A position gives q. Digit2 has no
    // character, to see what becomes of an empty entry. The app is built again after SetUp so that
    // it is put together with this map in place.
    live_map = {{"KeyQ", "a"}, {"KeyA", "q"}, {"Digit2", ""}};
    build();
    Json live = json_of(call("GET", "/api/hotkeys/layout-map"));
    EXPECT_EQ(live["source"], "auto");
    // Digit2 is gone: a position without a character is left out of the answer, not sent as an
    // empty string.
    EXPECT_EQ(live["map"], (Json{{"KeyA", "q"}, {"KeyQ", "a"}}));
    EXPECT_EQ(live["layout"]["family"], "azerty");

    // The app is not built again after this change, so the next request has to read the setting
    // afresh. The override then wins over the live layout, which is still the French one.
    ASSERT_TRUE(settings->update_keyboard(Json("qwertz")));
    Json over = json_of(call("GET", "/api/hotkeys/layout-map"));
    EXPECT_EQ(over["source"], "override");
    EXPECT_EQ(over["layout"], (Json{{"id", "override"}, {"name", "QWERTZ"}, {"family", "qwertz"}}));
    // Compared with the static table itself, so the test holds no second copy of the layout.
    EXPECT_EQ(over["map"]["KeyY"], get_static_layout_map("qwertz")["KeyY"]);

    EXPECT_EQ(call("POST", "/api/hotkeys/pause").status, 200);
    EXPECT_EQ(call("POST", "/api/hotkeys/resume").status, 200);
    // The whole record is compared, in order: the pause comes with its argument, and the layout
    // requests before it must have left no call behind.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"pause_listening 120", "resume_listening"}));
}

TEST_F(HotkeysRoutesTest, ReassignChecksHolderAndAddsToPool) {
    // Beta is disabled, yet its key stays protected: Alpha cannot take it, and the message names
    // Beta.
    auto taken = send("POST", "/api/hotkeys/reassign", {{"type", "agent"}, {"id", alpha}, {"new_key", "ctrl+shift+b"}});
    EXPECT_EQ(taken.status, 400);
    EXPECT_EQ(json_of(taken)["error"], "Hotkey deja utilise par agent \"Beta\"");

    // The type "profile" is accepted as another word for an agent. Ctrl+Alt+9 is stored as
    // alt+ctrl+9 on the agent and in the pool, and the pool's label is built from that normal
    // form, hence Alt+Ctrl+9.
    auto moved = send("POST", "/api/hotkeys/reassign", {{"type", "profile"}, {"id", alpha}, {"new_key", "Ctrl+Alt+9"}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(agents->get_agent(alpha)->hotkey, "alt+ctrl+9");
    ASSERT_TRUE(pool->get_entry("alt+ctrl+9"));
    EXPECT_EQ(pool->get_entry("alt+ctrl+9")->label, "Alt+Ctrl+9");

    // The pool addition comes before the agent lookup, so a 404 still leaves alt+ctrl+8 in the
    // pool, held by nobody. A change to this order changes what the client sees afterwards.
    auto missing =
        send("POST", "/api/hotkeys/reassign", {{"type", "agent"}, {"id", "ghost"}, {"new_key", "ctrl+alt+8"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(pool->get_entry("alt+ctrl+8")) << "added even when the agent is unknown";
    // The type is looked at before the id: a wrong type is reported even with a valid id, and a
    // valid type without an id gets the id message.
    EXPECT_EQ(json_of(send("POST", "/api/hotkeys/reassign", {{"type", "macro"}, {"id", alpha}}))["error"],
              "Type must be \"agent\"");
    EXPECT_EQ(json_of(send("POST", "/api/hotkeys/reassign", {{"type", "agent"}}))["error"], "ID required");
    // A number is refused here as a wrong type, while the system shortcut parser reads a number as
    // text.
    EXPECT_EQ(send("POST", "/api/hotkeys/reassign", {{"type", "agent"}, {"id", alpha}, {"new_key", 5}}).status, 400);

    // A new combination must be one that can be bound.
    auto typing = send("POST", "/api/hotkeys/reassign", {{"type", "agent"}, {"id", alpha}, {"new_key", "shift+q"}});
    EXPECT_EQ(typing.status, 400);
    EXPECT_FALSE(pool->get_entry("shift+q"));
    // Alpha still has the key from the earlier move, so the refusal came before both the pool
    // addition and the agent update.
    EXPECT_EQ(agents->get_agent(alpha)->hotkey, "alt+ctrl+9");

    // An empty key takes the hotkey away from the agent. It is not put through the rule that a
    // combination must include Ctrl, Alt or Cmd.
    EXPECT_EQ(send("POST", "/api/hotkeys/reassign", {{"type", "agent"}, {"id", alpha}, {"new_key", ""}}).status, 200);
    EXPECT_EQ(agents->get_agent(alpha)->hotkey, "");
}

TEST_F(HotkeysRoutesTest, ConcurrentReassignmentsNeverShareAKey) {
    auto c = agents->create_agent("Gamma", {{"hotkey", ""}});
    ASSERT_TRUE(c);
    std::string gamma = c->id;
    // Each round takes a new key, from ctrl+alt+0 to ctrl+alt+9, that neither agent holds yet, and
    // both requests compete for it. If the holder check and the update were not one step, both
    // could find the key free and both would store it.
    for (int round = 0; round < 10; ++round) {
        std::string key = "ctrl+alt+" + std::to_string(round);
        std::thread t1([&] {
            send("POST", "/api/hotkeys/reassign", {{"type", "agent"}, {"id", alpha}, {"new_key", key}});
        });
        std::thread t2([&] {
            send("POST", "/api/hotkeys/reassign", {{"type", "agent"}, {"id", gamma}, {"new_key", key}});
        });
        // Both threads use the round's key by reference, so they must end before it goes out of
        // scope; the count also needs both requests to be finished.
        t1.join();
        t2.join();
        // Both sides are normalized because the agent stores alt+ctrl+0 where the request said
        // ctrl+alt+0. A plain comparison would find no holder at all.
        int holders = 0;
        for (const auto& a : agents->list_agents())
            holders += normalize_hotkey(a.hotkey) == normalize_hotkey(key) ? 1 : 0;
        // Exactly one: two would mean a shared key, and zero would mean that both requests were
        // refused.
        EXPECT_EQ(holders, 1) << key;
    }
}

// A pool that cannot be written answers the route's own words, never the file's.
TEST_F(HotkeysRoutesTest, PoolWriteFailureAnswersItsOwnError) {
    // Gives the DELETE below an entry that no agent holds, so it passes the earlier checks and
    // gets as far as saving.
    ASSERT_TRUE(pool->add("ctrl+alt+m"));
    fs::remove(dir / "hotkeys.yaml");
    // A directory in the file's place makes saving fail even when the test runs with rights that
    // ignore file permissions.
    fs::create_directories(dir / "hotkeys.yaml");
    for (auto [method, target, body] : {std::tuple{"POST", "/api/hotkeys", R"({"key": "ctrl+alt+n"})"},
                                        std::tuple{"DELETE", "/api/hotkeys/ctrl+alt+m", ""}}) {
        auto r = call(method, target, body);
        EXPECT_EQ(r.status, 500) << method << " " << r.body;
        EXPECT_EQ(json_of(r)["error"], "Erreur de sauvegarde des raccourcis") << method;
    }
}

const std::string TOO_LONG = "Raccourci trop long (64 caractères au plus)";
// Five characters of prefix and 60 letters make 65, one more than the limit of 64.
const std::string LONG_KEY = "ctrl+" + std::string(60, 'x');

TEST(HotkeysParseTest, HotkeyAddition) {
    // Turns the parsed value into JSON, so that a table row can state the expected result in the
    // same notation as the body.
    const std::function<Json(const HotkeyAddition&)> show = [](const HotkeyAddition& a) {
        return Json{{"key", a.key}, {"label", a.label}};
    };
    // The letter é takes two bytes in UTF-8, so label64 is 64 characters but 128 bytes long. Its
    // acceptance shows that the limit counts characters; label65 is the first length to be
    // refused.
    std::string label64, label65;
    for (int i = 0; i < 64; ++i) label64 += "é";
    label65 = label64 + "é";
    // A null label counts as absent and gives an empty one, while a null key is a missing key. The
    // combination ctrl+a+b names two keys and ctrl+ names none, so both get the general message; a
    // control character has its own.
    check_parse_table<HotkeyAddition>(
        parse_hotkey_addition, show,
        {
            accepted(R"({"key": "  CTRL+Alt+K "})", {{"key", "alt+ctrl+k"}, {"label", ""}}),
            accepted(R"({"key": "ctrl+k", "label": "  Mon raccourci  "})",
                     {{"key", "ctrl+k"}, {"label", "Mon raccourci"}}),
            accepted(R"({"key": "ctrl+k", "label": null})", {{"key", "ctrl+k"}, {"label", ""}}),
            accepted(R"({"key": "ctrl+k", "label": ")" + label64 + R"("})", {{"key", "ctrl+k"}, {"label", label64}}),
            // Whether a combination can be bound is the route's question: one already in the pool
            // stays allowed.
            accepted(R"({"key": "a"})", {{"key", "a"}, {"label", ""}}),
            refused("null", "Key required"),
            refused("{}", "Key required"),
            refused(R"({"key": null})", "Key required"),
            refused(R"({"key": "   "})", "Key required"),
            refused(R"({"key": 12})", INVALID_FIELD_MESSAGE),
            refused(R"({"key": ["ctrl+k"]})", INVALID_FIELD_MESSAGE),
            refused(R"({"key": "ctrl+\u0001"})", "Raccourci invalide"),
            refused(R"({"key": "ctrl+\u007f"})", "Raccourci invalide"),
            refused(R"({"key": "ctrl+a+b"})", INVALID_HOTKEY_MESSAGE),
            refused(R"({"key": "ctrl+"})", INVALID_HOTKEY_MESSAGE),
            refused(R"({"key": ")" + LONG_KEY + R"("})", TOO_LONG),
            refused(R"({"key": "ctrl+k", "label": 5})", INVALID_FIELD_MESSAGE),
            refused(R"({"key": "ctrl+k", "label": ")" + label65 + R"("})", "Libellé trop long"),
            refused("[]", INVALID_JSON_MESSAGE),
            refused(R"("ctrl+k")", INVALID_JSON_MESSAGE),
            // Several faults: the key first.
            refused(R"({"key": "  ", "label": 5})", "Key required"),
            refused(R"({"key": "ctrl+\u0001", "label": 5})", "Raccourci invalide"),
        });
}

TEST(HotkeysParseTest, SystemHotkeyChange) {
    // An unset key or mode is left out of the JSON, as the row with a null key expects. A row can
    // therefore tell a field that was not given from one that was given empty.
    const std::function<Json(const SystemHotkeyChange&)> show = [](const SystemHotkeyChange& c) {
        Json j = {{"id", c.id}};
        put(j, "key", c.key);
        put(j, "mode", c.mode);
        return j;
    };
    const std::string lone =
        "Une touche seule taperait du texte dans les autres programmes : ajoutez Ctrl, Alt ou Cmd.";
    // Unlike the other two parsers, this one applies the binding rule itself: h alone is refused
    // here, while a addition of the letter a alone passes its parser. The number 5 as a key is
    // read as the text 5 and so fails as a single key, but 5 as an id is a wrong type. A blank key
    // counts as not given, which leads to the message asking for a key or a mode.
    check_parse_table<SystemHotkeyChange>(
        parse_system_hotkey_change, show,
        {
            accepted(R"({"id": "repeat", "key": "Ctrl+Shift+R"})", {{"id", "repeat"}, {"key", "ctrl+shift+r"}}),
            accepted(R"({"id": "history", "mode": "paste", "key": null})", {{"id", "history"}, {"mode", "paste"}}),
            accepted(R"({"id": "history", "key": "ctrl+h", "mode": "clipboard"})",
                     {{"id", "history"}, {"key", "ctrl+h"}, {"mode", "clipboard"}}),
            // Escape alone stays allowed for the cancel key only.
            accepted(R"({"id": "escape", "key": "Escape"})", {{"id", "escape"}, {"key", "escape"}}),
            refused(R"({"id": "repeat", "key": "escape"})",
                    "Échap seul est réservé à l'annulation : choisissez une autre combinaison."),
            refused(R"({"id": "history", "key": "h"})", lone),
            // A key of another kind is read as written.
            refused(R"({"id": "repeat", "key": 5})", lone),
            refused(R"({"id": "history", "mode": 5})", "Mode invalide (valeurs: ['clipboard', 'paste'])"),
            refused(R"({"id": "history", "mode": "type"})", "Mode invalide (valeurs: ['clipboard', 'paste'])"),
            refused(R"({"id": "repeat", "mode": "paste"})", "Le mode est reserve au raccourci 'history'"),
            refused(R"({"id": "repeat", "key": "  "})", "key ou mode requis"),
            refused(R"({"id": "repeat", "key": "ctrl+\u0001"})", "Raccourci invalide"),
            refused(R"({"id": "repeat", "key": ")" + LONG_KEY + R"("})", TOO_LONG),
            refused(R"({"id": "escape_x2", "key": "f1"})", "Ce raccourci n'est pas modifiable"),
            refused(R"({"id": "nope", "key": "f1"})", "ID de raccourci invalide"),
            refused("null", "JSON body required"),
            refused("[]", INVALID_JSON_MESSAGE),
            refused("{}", "id required"),
            refused(R"({"id": ""})", "id required"),
            refused(R"({"id": null, "key": "f1"})", "id required"),
            refused(R"({"id": 5})", INVALID_FIELD_MESSAGE),
            // Several faults: id, key, mode, then whether anything is asked, the id's name, the
            // combination's rule.
            refused(R"({"id": "nope", "key": "ctrl+\u0001"})", "Raccourci invalide"),
            refused(R"({"id": "nope"})", "key ou mode requis"),
            refused(R"({"id": "repeat", "key": "ctrl+\u0001", "mode": "x"})", "Raccourci invalide"),
            refused(R"({"id": "repeat", "key": "h", "mode": "paste"})", "Le mode est reserve au raccourci 'history'"),
            refused(R"({"id": "nope", "key": "h"})", "ID de raccourci invalide"),
        });
}

TEST(HotkeysParseTest, HotkeyReassignment) {
    // The type is not part of the parsed value: "agent" and "profile" give the same result, and
    // nothing later can tell them apart.
    const std::function<Json(const HotkeyReassignment&)> show = [](const HotkeyReassignment& r) {
        return Json{{"agent_id", r.agent_id}, {"key", r.key}};
    };
    // A missing or null new_key becomes an empty key, which the route takes as a request to clear
    // the hotkey. A missing or null type gets the same message as an unknown one, but a number is
    // a wrong type. In the rows with several faults the first one ends the parse: with "macro",
    // the bad id and key are not reported.
    check_parse_table<HotkeyReassignment>(
        parse_hotkey_reassignment, show,
        {
            accepted(R"({"type": "agent", "id": "a1", "new_key": "Ctrl+Alt+9"})",
                     {{"agent_id", "a1"}, {"key", "alt+ctrl+9"}}),
            accepted(R"({"type": "profile", "id": "a1"})", {{"agent_id", "a1"}, {"key", ""}}),
            accepted(R"({"type": "agent", "id": "a1", "new_key": null})", {{"agent_id", "a1"}, {"key", ""}}),
            // Whether a new combination can be bound depends on the pool: the route's question.
            accepted(R"({"type": "agent", "id": "a1", "new_key": "shift+q"})",
                     {{"agent_id", "a1"}, {"key", "shift+q"}}),
            refused("null", "JSON body required"),
            refused("[]", INVALID_JSON_MESSAGE),
            refused("{}", "Type must be \"agent\""),
            refused(R"({"type": "macro", "id": "a1"})", "Type must be \"agent\""),
            refused(R"({"type": null, "id": "a1"})", "Type must be \"agent\""),
            refused(R"({"type": 5, "id": "a1"})", INVALID_FIELD_MESSAGE),
            refused(R"({"type": "agent"})", "ID required"),
            refused(R"({"type": "agent", "id": ""})", "ID required"),
            refused(R"({"type": "agent", "id": 5})", INVALID_FIELD_MESSAGE),
            refused(R"({"type": "agent", "id": "a1", "new_key": 5})", INVALID_FIELD_MESSAGE),
            refused(R"({"type": "agent", "id": "a1", "new_key": "ctrl+k\u0001"})", "Raccourci invalide"),
            refused(R"({"type": "agent", "id": "a1", "new_key": "ctrl+a+b"})", INVALID_HOTKEY_MESSAGE),
            refused(R"({"type": "agent", "id": "a1", "new_key": ")" + LONG_KEY + R"("})", TOO_LONG),
            // Several faults: type, id, key.
            refused(R"({"type": "macro", "id": 5, "new_key": 5})", "Type must be \"agent\""),
            refused(R"({"type": "agent", "id": "", "new_key": 5})", "ID required"),
        });
}

}  // namespace
}  // namespace orbelo::api::test
