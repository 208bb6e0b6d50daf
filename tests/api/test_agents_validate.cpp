// The agent body checks: one table per validator, each row a body and the answer expected.
#include <gtest/gtest.h>

#include <string>

#include "api/blueprints/agents_validate.hpp"
#include "api/router.hpp"

namespace orbelo::api {
namespace {

// Feeds tables of JSON bodies to the agent checks and compares each answer with the exact message
// expected, where an empty message means the body is valid. The AgentsValidate tests call the
// validators and their helper checks directly, so the message or its absence is what counts there.
// The AgentsParse tests go through the parsers, which answer with many of the same messages and,
// on success, give a record whose fields are compared too. Their loops leave a row that expects an
// error before reading the record. Rows are independent, except that the create test logs its
// policy calls across the whole table.
struct Case {
    const char* body;      // JSON text
    const char* expected;  // "" when valid
};

// The flag picks the validator, so one row type serves both the create and the update table.
std::string run(const Case& c, bool create) {
    Json body = Json::parse(c.body);
    auto e = create ? validate_agent_create(body) : validate_agent_update(body);
    // Folding "no error" into an empty string lets a single equality check cover valid and refused
    // bodies alike.
    return e.value_or("");
}

// One character over the limit of 200, the smallest name that must be refused.
const std::string LONG_NAME(201, 'n');
// One over the prompt limit of 10000, for the same reason.
const std::string LONG_PROMPT(10001, 'p');

TEST(AgentsValidate, CreateTable) {
    // These bodies need named strings that live as long as the table: a row keeps a bare pointer
    // from c_str(), which would dangle if the string were a temporary.
    const std::string name_body = R"({"name":")" + LONG_NAME + R"("})";
    const std::string prompt_body = R"({"system_prompt":")" + LONG_PROMPT + R"("})";
    std::string accented_name(100, 'a');
    // Each added letter is one character in two UTF-8 bytes, so the name ends at 100 + 100 = 200
    // characters but 100 + 200 = 300 bytes. A check that counted bytes would refuse it.
    for (int i = 0; i < 100; ++i) accented_name += "\xc3\xa9";
    const std::string accented = R"({"name":")" + accented_name + R"("})";
    // The two numeric fields follow different rules. max_retries is lenient: "3", " 4 " and 2.9
    // pass, while the text "2.5" does not, and a number too large to store gets the range message
    // rather than the integer one. max_writes is strict: "2", true and 2.5 are refused although
    // their values look close to the range. For mcp_permissions the first bad connector in the
    // order written answers, so z is reported before a.
    const Case cases[] = {
        {R"({"name":"A"})", ""},
        {name_body.c_str(), "Agent name too long (max 200 chars)"},
        {accented.c_str(), ""},  // 200 characters, more bytes
        {prompt_body.c_str(), "System prompt too long (max 10000 chars)"},
        {R"({"output_mode":"voice"})", "Invalid output_mode. Must be one of: paste, capsule"},
        {R"({"output_mode":null})", "Invalid output_mode. Must be one of: paste, capsule"},
        {R"({"max_retries":"3"})", ""},
        {R"({"max_retries":2.9})", ""},
        {R"({"max_retries":" 4 "})", ""},
        {R"({"max_retries":"x"})", "max_retries must be an integer"},
        {R"({"max_retries":"2.5"})", "max_retries must be an integer"},
        {R"({"max_retries":null})", "max_retries must be an integer"},
        {R"({"max_retries":[1]})", "max_retries must be an integer"},
        {R"({"max_retries":6})", "max_retries must be between 0 and 5"},
        {R"({"max_retries":-1})", "max_retries must be between 0 and 5"},
        {R"({"max_retries":"99999999999999999999999"})", "max_retries must be between 0 and 5"},
        {R"({"max_retries":1e300})", "max_retries must be between 0 and 5"},
        {R"({"write_mode":"sometimes"})", "Invalid write_mode. Must be one of: ask, auto, none"},
        {R"({"write_mode":"ask"})", ""},
        {R"({"max_writes":7})", "max_writes doit être un entier entre 1 et 6"},
        {R"({"max_writes":0})", "max_writes doit être un entier entre 1 et 6"},
        {R"({"max_writes":2.5})", "max_writes doit être un entier entre 1 et 6"},
        {R"({"max_writes":"2"})", "max_writes doit être un entier entre 1 et 6"},
        {R"({"max_writes":true})", "max_writes doit être un entier entre 1 et 6"},
        {R"({"max_writes":18446744073709551615})", "max_writes doit être un entier entre 1 et 6"},
        {R"({"max_writes":6})", ""},
        {R"({"mcp_permissions":[]})", "mcp_permissions doit être un objet"},
        {R"({"mcp_permissions":{"gmail":"auto"}})", "mcp_permissions[gmail] doit être un objet"},
        {R"({"mcp_permissions":{"gmail":{}}})", ""},
        {R"({"mcp_permissions":{"a":{"write_mode":"ask"},"b":{"write_mode":"x"},"c":3}})",
         "write_mode invalide pour b"},
        {R"({"mcp_permissions":{"z":{"max_writes":9},"a":{"write_mode":"x"}}})", "max_writes invalide pour z"},
        {R"({"mcp_permissions":{"a":{"write_mode":null}}})", "write_mode invalide pour a"},
        {R"({"blocked_tools":"send_*"})", "blocked_tools must be a list"},
        {R"({"blocked_tools":[1]})", "blocked_tools items must be strings (max 100 chars)"},
        {R"({"allowed_tools":[1]})", "allowed_tools items must be strings (max 100 chars)"},
        {R"({"allowed_tools":"x"})", "allowed_tools must be a list"},
        {R"({"allowed_tools":null})", ""},
        {R"({"allowed_tools":[]})", ""},
        // The first failing check answers.
        {R"({"output_mode":"x","write_mode":"x"})", "Invalid output_mode. Must be one of: paste, capsule"},
        {R"({"max_writes":0,"blocked_tools":3})", "max_writes doit être un entier entre 1 et 6"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and streaming the body shows which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(run(c, true), c.expected) << c.body;
}

// Calls the pattern check directly on both sides of its two limits, 50 items and 100 characters an
// item, then does the same for the module count through the create validator.
TEST(AgentsValidate, ToolPatternLimits) {
    Json fifty = Json::array();
    // Gives t0 to t49, exactly 50 short patterns, so the list sits on the limit and no item can
    // fail by its length.
    for (int i = 0; i < 50; ++i) fifty.push_back("t" + std::to_string(i));
    EXPECT_FALSE(check_tool_patterns(fifty));
    // The 51st item tips the list over, and the same list then serves both calls below.
    fifty.push_back("one more");
    EXPECT_EQ(check_tool_patterns(fifty).value_or(""), "blocked_tools max 50 items");
    // The second argument is the field name put in the message; without it the check speaks of
    // blocked_tools, as the line above expects.
    EXPECT_EQ(check_tool_patterns(fifty, "allowed_tools").value_or(""), "allowed_tools max 50 items");
    // 100 characters is the longest pattern accepted; the next line adds one more and expects a
    // refusal.
    EXPECT_FALSE(check_tool_patterns(Json::array({std::string(100, 'x')})));
    EXPECT_TRUE(check_tool_patterns(Json::array({std::string(101, 'x')})));

    Json modules = Json::array();
    // Starts one over the limit of 20 so that removing a single entry below turns the refusal into
    // an acceptance. Empty objects are enough, since the count is what decides here.
    for (int i = 0; i < 21; ++i) modules.push_back(Json::object());
    EXPECT_EQ(validate_agent_create({{"modules", modules}}).value_or(""), "Too many modules (max 20)");
    modules.erase(modules.begin());
    EXPECT_FALSE(validate_agent_create({{"modules", modules}}));
}

// Update has its own wording for several fields and is stricter on null: allowed_tools set to null
// passes on create but is refused here. An empty object is valid at this level; it is
// parse_agent_update that answers "No data" for it.
TEST(AgentsValidate, UpdateTable) {
    // An empty stt_model is accepted while an unknown one is refused. The last row has two faults
    // and pins the order: output_mode answers before stt_model, although the body names stt_model
    // first.
    const Case cases[] = {
        {R"({})", ""},
        {R"({"name":"only a name","is_chain":true})", ""},
        {R"({"output_mode":"x"})", "output_mode invalide. Valeurs: paste, capsule"},
        {R"({"llm_tier":"small"})", ""},
        {R"({"llm_tier":"huge"})", "llm_tier invalide"},
        {R"({"write_mode":"x"})", "write_mode invalide"},
        {R"({"max_writes":"2"})", "max_writes doit être un entier entre 1 et 6"},
        {R"({"memory_write_mode":"x"})", "memory_write_mode invalide"},
        {R"({"memory_max_writes":0})", "memory_max_writes doit être entre 1 et 6"},
        {R"({"capture_screenshot":"sometimes"})", "capture_screenshot: never, auto ou always"},
        {R"({"capture_screenshot":"always"})", ""},
        {R"({"routing_keywords":"x"})", "routing_keywords: liste de 20 max"},
        {R"({"routing_keywords":[1]})", "routing_keywords: chaque mot-cle max 50 chars"},
        {R"({"mcp_permissions":{"a":{"max_writes":0}}})", "max_writes invalide pour a"},
        {R"({"blocked_tools":null})", "blocked_tools must be a list"},
        {R"({"allowed_tools":null})", "allowed_tools must be a list"},
        {R"({"script_connectors":["a",2]})", "script_connectors must be a list of strings"},
        {R"({"script_connectors":{"a":"b"}})", "script_connectors must be a list of strings"},
        {R"({"orchestrator_agent_output":"x"})", "orchestrator_agent_output invalide"},
        {R"({"orchestrator_agent_output":"libre"})", ""},
        {R"({"stt_model":""})", ""},
        {R"({"stt_model":"whisper"})", "stt_model invalide"},
        {R"({"interaction_mode":"voice"})", "interaction_mode invalide"},
        {R"({"max_retries":"x"})", "max_retries must be an integer"},
        {R"({"max_retries":9})", "max_retries must be between 0 and 5"},
        {R"({"stt_model":"x","output_mode":"x"})", "output_mode invalide. Valeurs: paste, capsule"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c, false), c.expected) << c.body;

    // 21 one-letter keywords: each is well under 50 characters, so the refusal can come from the
    // count alone.
    Json keywords = Json::array();
    for (int i = 0; i < 21; ++i) keywords.push_back("k");
    EXPECT_EQ(validate_agent_update({{"routing_keywords", keywords}}).value_or(""),
              "routing_keywords: liste de 20 max");
    // The inner braces make a list of one item. Its 51 characters are one over the limit, so the
    // message is the one about the item and not the one about the list.
    EXPECT_EQ(validate_agent_update({{"routing_keywords", {std::string(51, 'k')}}}).value_or(""),
              "routing_keywords: chaque mot-cle max 50 chars");
}

// Position matters, not mere presence: "k+ctrl" fails because its modifier comes last, while
// "alt+ctrl" passes because alt stands before the final part. Case is ignored, and cmd counts as a
// modifier even though the message does not list it.
TEST(AgentsValidate, HotkeyNeedsAModifierBeforeTheKey) {
    const char* MSG = "Raccourci invalide : au moins un modificateur requis (ctrl/shift/alt)";
    const std::pair<const char*, bool> cases[] = {
        {"ctrl+shift+a", true}, {"CTRL+K", true},  {"cmd+1", true}, {"alt+ctrl", true},
        {"a", false},           {"k+ctrl", false}, {"a+b", false},  {"+", false},
    };
    for (const auto& [key, ok] : cases) EXPECT_EQ(check_hotkey_modifiers(key).value_or(""), ok ? "" : MSG) << key;
}

// ---- the routes' bodies parsed into records

// Each key of `expected` as the record's fields hold it; a null names a key that must be absent.
void expect_fields(const Json& fields, const Json& expected, const std::string& body) {
    // Walks the expected keys and not the record's, so a row names just the fields it cares about
    // and extra fields in the record go unnoticed.
    for (const auto& [key, value] : expected.items()) {
        // Null is taken as "must be absent", so a row cannot ask for a field that is present and
        // holds null. For other values a missing key reads as null and therefore fails the
        // comparison.
        if (value.is_null())
            EXPECT_FALSE(fields.contains(key)) << body << " keeps " << key;
        else
            EXPECT_EQ(fields.value(key, Json()), value) << body << " " << key;
    }
}

// Create and update answer with the same two texts for these keys, so both tests share them.
const char* const COPY_PASTE = "Ce raccourci sert au copier-coller : choisissez une autre combinaison.";
const char* const SHIFT_TYPES =
    "Maj et une touche tapent du texte dans les autres programmes : ajoutez Ctrl, Alt ou Cmd.";

// One context serves the whole table, so the policy callback's log builds up in row order and is
// checked once, after the loop.
TEST(AgentsParse, CreateBodies) {
    // A pool key the binding rule refuses (an old pool file), and a connector with a policy.
    AgentCreateContext context;
    // "shift+a" breaks the binding rule, yet a body asking for "Shift+A" is accepted because it is
    // in the pool, with case ignored and the body's spelling kept. "shift+b" is of the same form
    // but not in the pool, and is refused.
    context.pool_keys = {"ctrl+shift+a", "shift+a"};
    // Filled by reference from the callback below, so it has to outlive every parse made with this
    // context.
    std::vector<std::vector<std::string>> asked;
    // Stands in for the connector policies: gmail has one and other names get an empty object.
    // With mcps ["gmail"] and no write_mode, the record takes "ask", 2 writes and the blocked list
    // from here, but a blocked_tools sent in the body wins over the policy's. With write_mode in
    // the body the callback is not called and max_writes stays at its default of 1.
    context.write_policy = [&](const std::vector<std::string>& ids) {
        asked.push_back(ids);
        for (const auto& id : ids)
            if (id == "gmail") return Json{{"write_mode", "ask"}, {"max_writes", 2}, {"blocked_tools", {"send_*"}}};
        return Json::object();
    };
    const std::string long_name = R"({"name":")" + std::string(201, 'n') + R"("})";
    const std::string long_prompt = R"({"system_prompt":")" + std::string(10001, 'p') + R"("})";
    // Hides the two-field Case above. The body is a std::string here, so rows can own bodies built
    // at run time. The name and fields are read for valid rows alone, which is why error rows fill
    // them with placeholders.
    struct Case {
        std::string body;
        const char* error;   // "" when valid
        const char* name;    // the record's, when valid
        const char* fields;  // some of the record's fields, when valid
    } cases[] = {
        {"null", "No data", "", "{}"},
        {"[]", "No data", "", "{}"},
        {R"("nom")", "No data", "", "{}"},
        {"{}", "No data", "", "{}"},
        // Defaults; an absent hotkey is left to the store (the next free pool key), the body's
        // own id is never taken.
        {R"({"name":"A","agent_id":"chosen"})", "", "A",
         R"({"mcps":[],"system_prompt":"","output_mode":"capsule","llm_tier":"thinking","max_retries":1,
             "write_mode":"none","max_writes":1,"blocked_tools":[],"allowed_tools":[],"capture_selection":true,
             "capture_window":true,"requires_voice":true,"tts_enabled":false,"hotkey":null,"agent_id":null})"},
        {R"({"output_mode":"paste"})", "", "Nouvel Agent", R"({"output_mode":"paste"})"},
        {R"({"name":""})", "", "", "{}"},
        {R"({"name":null})", "Validation error: Valeur invalide pour le champ 'name'", "", "{}"},
        {R"({"name":5})", "Validation error: Valeur invalide pour le champ 'name'", "", "{}"},
        {R"({"name":["A"]})", "Validation error: Valeur invalide pour le champ 'name'", "", "{}"},
        {long_name, "Agent name too long (max 200 chars)", "", "{}"},
        {R"({"name":"A\u0000B"})", "Nom d'agent invalide : caractère de contrôle", "", "{}"},
        {long_prompt, "System prompt too long (max 10000 chars)", "", "{}"},
        // Hotkeys: none, the next free one (null), a pool key whatever the rule says, a new one
        // only when it can be bound; a value of the wrong kind is the store's to refuse.
        {R"({"name":"A","hotkey":""})", "", "A", R"({"hotkey":""})"},
        {R"({"name":"A","hotkey":"Shift+A"})", "", "A", R"({"hotkey":"Shift+A"})"},
        {R"({"name":"A","hotkey":"shift+b"})", SHIFT_TYPES, "", "{}"},
        {R"({"name":"A","hotkey":"ctrl+c"})", COPY_PASTE, "", "{}"},
        {R"({"name":"A","hotkey":"  "})",
         "Raccourci invalide : des modificateurs (alt, cmd, ctrl, shift) puis une seule touche", "", "{}"},
        {R"({"name":"A","hotkey":5})", "", "A", R"({"hotkey":5})"},
        // The first failing check answers: the field checks before the binding rule.
        {R"({"name":"A","hotkey":"ctrl+c","output_mode":"voice"})",
         "Invalid output_mode. Must be one of: paste, capsule", "", "{}"},
        {R"({"name":5,"hotkey":"ctrl+c"})", "Validation error: Valeur invalide pour le champ 'name'", "", "{}"},
        // Connectors: the thinking tier, and their policy unless the body chose a write mode.
        {R"({"name":"A","mcps":["gmail"],"llm_tier":"fast"})", "", "A",
         R"({"llm_tier":"thinking","write_mode":"ask","max_writes":2,"blocked_tools":["send_*"]})"},
        {R"({"name":"A","mcps":["gmail"],"blocked_tools":["x"]})", "", "A",
         R"({"write_mode":"ask","blocked_tools":["x"]})"},
        {R"({"name":"A","mcps":["gmail"],"write_mode":"none"})", "", "A",
         R"({"write_mode":"none","max_writes":1,"blocked_tools":[]})"},
        {R"({"name":"A","llm_tier":"fast"})", "", "A", R"({"llm_tier":"fast"})"},
        {R"({"name":"A","llm_tier":"fast","is_chain":true})", "", "A", R"({"llm_tier":"thinking"})"},
        {R"({"name":"A","llm_tier":"fast","is_orchestrator":1})", "", "A",
         R"({"llm_tier":"thinking","is_orchestrator":true})"},
        // Numbers and flags as loosely typed clients send them.
        {R"({"name":"A","max_retries":"3"})", "", "A", R"({"max_retries":3})"},
        {R"({"name":"A","max_retries":2.9})", "", "A", R"({"max_retries":2})"},
        {R"({"name":"A","max_retries":"x"})", "max_retries must be an integer", "", "{}"},
        {R"({"name":"A","max_retries":-1})", "max_retries must be between 0 and 5", "", "{}"},
        {R"({"name":"A","max_writes":"2"})", "max_writes doit être un entier entre 1 et 6", "", "{}"},
        {R"({"name":"A","max_writes":9223372036854775808})", "max_writes doit être un entier entre 1 et 6", "", "{}"},
        {R"({"name":"A","tts_enabled":"oui","orchestrable":0,"memory_enabled":[]})", "", "A",
         R"({"tts_enabled":true,"orchestrable":false,"memory_enabled":false})"},
        // A null is a field left to the store's default; other kinds are the store's to check.
        {R"({"name":"A","allowed_tools":null,"description":null,"mcps":null})", "", "A",
         R"({"allowed_tools":[],"description":null,"mcps":null})"},
        {R"({"name":"A","capture_window":"peut-être"})", "", "A", R"({"capture_window":"peut-être"})"},
        {R"({"name":"A","blocked_tools":"send_*"})", "blocked_tools must be a list", "", "{}"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_agent_create(Json::parse(c.body), context);
        // Tests the first character: an empty message starts with the terminator, so the branch is
        // taken for rows that expect an error.
        if (*c.error) {
            // ASSERT and not EXPECT, because error() may be read only when parsing failed; an
            // unexpected success ends the test here.
            ASSERT_FALSE(parsed) << c.body;
            EXPECT_EQ(parsed.error().kind, ErrorKind::invalid_input) << c.body;
            EXPECT_EQ(parsed.error().message, c.error) << c.body;
            continue;
        }
        // Guards the reads through parsed below. The streamed error() is evaluated only when the
        // assertion fails, which is when there is an error to read.
        ASSERT_TRUE(parsed) << c.body << " -> " << parsed.error().message;
        EXPECT_EQ(parsed->name, c.name) << c.body;
        expect_fields(parsed->fields, Json::parse(c.fields), c.body);
    }
    // The policy is asked for the connectors named by text, only when the body chose no mode.
    EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"gmail"}, {"gmail"}}));
    // The number 3 among the connectors does not spoil the request: gmail is still recognised and
    // its policy applied. This call comes after the check on the log because it asks for the
    // policy again and would add a third entry.
    EXPECT_EQ(parse_agent_create(Json{{"name", "A"}, {"mcps", {"gmail", 3}}}, context)->fields["write_mode"], "ask");
}

// Four targets run against one list of agents, so that a row can tell the agent's own key from one
// held by another agent, and a changed library prompt from an ordinary one.
TEST(AgentsParse, UpdateBodies) {
    Agent me;
    me.id = "me";
    me.name = "Moi";
    me.hotkey = "shift+a";  // bound before the rule refused such keys
    Agent beta;
    beta.id = "beta";
    beta.name = "Beta";
    beta.hotkey = "ctrl+shift+b";
    // The variants are copies of "me", so they keep its id and hotkey and differ only in what
    // their rows are about.
    Agent library = me;
    library.source = "library";
    library.library_id = "correction";
    // Records the hash of "P" as the library's text. A body with " P\n" still matches it once the
    // spaces around are dropped, while "Mon prompt" does not and asks for confirmation.
    library.library_prompt_hash = compute_prompt_hash("P");
    Agent wired = me;
    // One connector already on the agent is enough to turn a requested "fast" into "thinking",
    // even when the body says nothing about mcps.
    wired.mcps = {"fetch"};
    // Holds "me" as well as Beta, so the row sending "SHIFT+a" also shows that an agent's own
    // entry is not reported as a conflict.
    const SharedAgentList all = share_agent_list({me, beta});
    enum Target { plain, unknown, from_library, with_connectors };
    auto context_of = [&](Target t) {
        switch (t) {
            // An id with no agent behind it has no current key to keep. "shift+a" then meets the
            // binding rule, and that answer comes before the one about a held key, although "me"
            // holds it in the list.
            case unknown: return AgentUpdateContext{"nobody", std::nullopt, all};
            case from_library: return AgentUpdateContext{"me", library, all};
            case with_connectors: return AgentUpdateContext{"me", wired, all};
            default: return AgentUpdateContext{"me", me, all};
        }
    };
    const char* const NO_MODIFIER = "Raccourci invalide : au moins un modificateur requis (ctrl/shift/alt)";
    // The message names the agent holding the key, not its id. "Shift+Ctrl+B" must be seen as
    // Beta's "ctrl+shift+b", so neither case nor the order of modifiers may hide a conflict.
    const char* const HELD = "Raccourci deja utilise par \"Beta\"";
    struct Case {
        Target target;
        const char* body;
        const char* error;   // "" when valid
        const char* fields;  // some of the record's fields, when valid
        // Defaults to false so that rows not about library prompts can leave it out; those rows
        // then also check that no confirmation is asked.
        bool detach_required = false;
    } cases[] = {
        {plain, "null", "No data", "{}"},
        {plain, "[]", "No data", "{}"},
        {plain, "{}", "No data", "{}"},
        // Only the keys an update takes.
        {plain, R"({"name":"x","favorite":true,"is_chain":true})", "",
         R"({"name":"x","favorite":null,"is_chain":null})"},
        // A hotkey that is not truthy clears the key; one of another kind is refused.
        {plain, R"({"hotkey":null})", "", R"({"hotkey":""})"},
        {plain, R"({"hotkey":0})", "", R"({"hotkey":""})"},
        {plain, R"({"hotkey":[]})", "", R"({"hotkey":""})"},
        {plain, R"({"hotkey":5})", INVALID_FIELD_MESSAGE, "{}"},
        {plain, R"({"hotkey":{"key":"a"}})", INVALID_FIELD_MESSAGE, "{}"},
        {plain, R"({"hotkey":"e"})", NO_MODIFIER, "{}"},
        {plain, R"({"hotkey":"k+ctrl"})", NO_MODIFIER, "{}"},
        {plain, R"({"hotkey":"ctrl+c"})", COPY_PASTE, "{}"},
        // The agent's own key passes the binding rule; another agent's is refused, in any spelling.
        {plain, R"({"hotkey":"SHIFT+a"})", "", R"({"hotkey":"SHIFT+a"})"},
        {unknown, R"({"hotkey":"shift+a"})", SHIFT_TYPES, "{}"},
        {plain, R"({"hotkey":"Shift+Ctrl+B"})", HELD, "{}"},
        {unknown, R"({"hotkey":"ctrl+shift+b"})", HELD, "{}"},
        // The key's checks answer before the other fields'.
        {plain, R"({"hotkey":"ctrl+c","llm_tier":"huge"})", COPY_PASTE, "{}"},
        {plain, R"({"hotkey":"ctrl+shift+b","write_mode":"x"})", HELD, "{}"},
        {plain, R"({"hotkey":"ctrl+shift+c","output_mode":"voice"})", "output_mode invalide. Valeurs: paste, capsule",
         "{}"},
        {plain, R"({"name":"A\u0001"})", "Nom d'agent invalide : caractère de contrôle", "{}"},
        // Retries as an integer; the tier forced by the agent as it will be.
        {plain, R"({"max_retries":"4"})", "", R"({"max_retries":4})"},
        {plain, R"({"max_retries":true})", "", R"({"max_retries":1})"},
        {plain, R"({"max_retries":9})", "max_retries must be between 0 and 5", "{}"},
        {plain, R"({"llm_tier":"fast"})", "", R"({"llm_tier":"fast"})"},
        {plain, R"({"llm_tier":"fast","mcps":["fetch"]})", "", R"({"llm_tier":"thinking"})"},
        {plain, R"({"llm_tier":"fast","is_orchestrator":true})", "", R"({"llm_tier":"thinking"})"},
        {with_connectors, R"({"llm_tier":"fast"})", "", R"({"llm_tier":"thinking"})"},
        {plain, R"({"name":"x"})", "", R"({"llm_tier":null})"},
        // A library prompt left needs the user's confirmation; the library's own text (spaces
        // around do not count) does not.
        {from_library, R"({"system_prompt":"Mon prompt"})", "", R"({"system_prompt":"Mon prompt"})", true},
        {from_library, R"({"system_prompt":5})", "", "{}", true},
        {from_library, R"({"system_prompt":" P\n"})", "", "{}", false},
        {from_library, R"({"system_prompt":"Mon prompt","confirm_detach":true})", "", "{}", false},
        {from_library, R"({"system_prompt":"Mon prompt","confirm_detach":0})", "", "{}", true},
        {from_library, R"({"name":"Renommé"})", "", "{}", false},
        {plain, R"({"system_prompt":"Mon prompt"})", "", "{}", false},
        {from_library, R"({"system_prompt":"Mon prompt","llm_tier":"huge"})", "llm_tier invalide", "{}"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_agent_update(Json::parse(c.body), context_of(c.target));
        // As in the create test, a non-empty message marks a row that must fail, and the assertion
        // comes before error() is read.
        if (*c.error) {
            ASSERT_FALSE(parsed) << c.body;
            EXPECT_EQ(parsed.error().kind, ErrorKind::invalid_input) << c.body;
            EXPECT_EQ(parsed.error().message, c.error) << c.body;
            continue;
        }
        ASSERT_TRUE(parsed) << c.body << " -> " << parsed.error().message;
        expect_fields(parsed->fields, Json::parse(c.fields), c.body);
        // Needing a confirmation is not an error: the parse succeeds, the new prompt is kept in
        // the fields and this flag tells the caller to ask first. A confirm_detach of 0 counts as
        // no confirmation.
        EXPECT_EQ(parsed->detach_required, c.detach_required) << c.body;
    }
    // No list at hand: only the agent's own rules apply.
    EXPECT_TRUE(parse_agent_update(Json{{"hotkey", "ctrl+shift+b"}}, {"me", me, nullptr}));
}

// The text must be a string with something left after trimming. The two flags go by truthiness: 1,
// "oui" and a filled object are true, while "", [], 0.0 and null are false.
TEST(AgentsParse, RunBodies) {
    // A body that is not an object, a missing text, one of another kind and a blank one all get
    // this same answer.
    const char* const REQUIRED = "Le champ \"text\" est requis";
    struct Case {
        std::string body;
        const char* error;  // "" when valid
        // The text as the record holds it, already trimmed: "  Bonjour  " becomes "Bonjour". The
        // last row expects 100000 characters back uncut.
        std::string text;
        bool via_mcp;
        bool also_output;
    } cases[] = {
        {"null", REQUIRED, "", false, false},
        {"[]", REQUIRED, "", false, false},
        {R"(["text"])", REQUIRED, "", false, false},
        {"{}", REQUIRED, "", false, false},
        {R"({"text":null})", REQUIRED, "", false, false},
        {R"({"text":5})", REQUIRED, "", false, false},
        {R"({"text":["x"]})", REQUIRED, "", false, false},
        {R"({"text":" \n\t "})", REQUIRED, "", false, false},
        {R"({"text":"  Bonjour  "})", "", "Bonjour", false, false},
        {R"({"text":"x","via_mcp":1,"also_output":"oui"})", "", "x", true, true},
        {R"({"text":"x","via_mcp":"","also_output":[]})", "", "x", false, false},
        {R"({"text":"x","via_mcp":0.0,"also_output":{"a":1}})", "", "x", false, true},
        {R"({"text":"x","via_mcp":null,"also_output":18446744073709551615})", "", "x", false, true},
        {R"({"text":")" + std::string(100000, 'x') + R"("})", "", std::string(100000, 'x'), false, false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_agent_run(Json::parse(c.body));
        // Failure messages show at most 80 bytes of the body, since one row is over 100000 long.
        const std::string shown = c.body.substr(0, 80);
        if (*c.error) {
            ASSERT_FALSE(parsed) << shown;
            EXPECT_EQ(parsed.error().message, c.error) << shown;
            continue;
        }
        // Stops before the record is read if a valid body was refused.
        ASSERT_TRUE(parsed) << shown;
        EXPECT_EQ(parsed->text, c.text) << shown;
        EXPECT_EQ(parsed->via_mcp, c.via_mcp) << shown;
        EXPECT_EQ(parsed->also_output, c.also_output) << shown;
    }
}

// The prompt is required and limited to 10000 characters. The name is optional: absent or null
// gives an empty one, while a number or an object is refused.
TEST(AgentsParse, DescriptionBodies) {
    const char* const REQUIRED = "system_prompt requis";
    std::string accented;
    // 10000 characters in 20000 bytes, right at the limit, so a count of bytes would wrongly
    // refuse it. The row with 10001 plain letters covers the other side.
    for (int i = 0; i < 10000; ++i) accented += "\xc3\xa9";
    // The name is the one expected in the record; error rows leave it empty because it is not
    // compared for them.
    struct Case {
        std::string body;
        const char* error;  // "" when valid
        const char* name;
    } cases[] = {
        {"null", REQUIRED, ""},
        {"[]", REQUIRED, ""},
        {"{}", REQUIRED, ""},
        {R"({"system_prompt":null})", REQUIRED, ""},
        {R"({"system_prompt":5})", REQUIRED, ""},
        {R"({"system_prompt":[1]})", REQUIRED, ""},
        {R"({"system_prompt":""})", REQUIRED, ""},
        {R"({"name":5})", REQUIRED, ""},  // the prompt is checked first
        {R"({"system_prompt":")" + std::string(10001, 'p') + R"("})", "system_prompt trop long", ""},
        {R"({"system_prompt":")" + accented + R"("})", "", ""},  // 10000 characters, more bytes
        {R"({"system_prompt":"P","name":5})", INVALID_FIELD_MESSAGE, ""},
        {R"({"system_prompt":"P","name":{}})", INVALID_FIELD_MESSAGE, ""},
        {R"({"system_prompt":"P","name":null})", "", ""},
        {R"({"system_prompt":"P","name":"N"})", "", "N"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_description_request(Json::parse(c.body));
        // Shortened for the failure output, as the longest prompts run to thousands of bytes.
        const std::string shown = c.body.substr(0, 80);
        if (*c.error) {
            ASSERT_FALSE(parsed) << shown;
            EXPECT_EQ(parsed.error().message, c.error) << shown;
            continue;
        }
        ASSERT_TRUE(parsed) << shown;
        EXPECT_EQ(parsed->name, c.name) << shown;
        // Checks that a prompt reached the record without repeating its text, which for the
        // accented row would be 20000 bytes.
        EXPECT_FALSE(parsed->system_prompt.empty()) << shown;
    }
}

}  // namespace
}  // namespace orbelo::api
