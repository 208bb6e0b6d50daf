/*
 * Converts agents and their chain modules to and from dict form, checks chains, picks connectors
 * and proposes default texts and write settings. One field table drives writing, reading, the list
 * of updatable keys and single-field updates, so a new key normally needs just one row there.
 * Reading first applies the table, then goes back to the raw data for tiers, write modes and
 * chains, whose older spellings need conversion. The text generators ask a chat function and fall
 * back to text cut from the agent's own name, description or prompt when it fails. Reading throws
 * on malformed data, while chain validation and connector resolution return their findings as
 * lists.
 */
#include "agents/store/agent.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include <openssl/evp.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "connectors/mcp_config.hpp"
#include "connectors/mcp_registry.hpp"
#include "connectors/registry_hooks.hpp"
#include "core/llm/llm_client.hpp"

namespace orbelo {

namespace {
auto logger() { return get_logger("agents"); }
}  // namespace

// Other values, including "none" and the empty string, pass unchanged, so applying it twice does
// no harm.
std::string normalize_tier(const std::string& tier) {
    if (tier == "small") return "fast";
    if (tier == "large") return "thinking";
    return tier;
}

// The ranks exist to be compared: suggest_write_defaults_from keeps the highest. "none" and
// unknown words give 0.
int write_risk_rank(const std::string& risk) {
    if (risk == "low") return 1;
    if (risk == "medium") return 2;
    if (risk == "high") return 3;
    return 0;
}

// ---------------------------------------------------------------- modules

Json AgentModule::to_dict() const {
    // The first six keys are written in every case, the rest only when they say something. A key
    // left out comes back as the struct's default in from_dict, so each condition here must agree
    // with that default.
    Json d = Json::object();
    d["id"] = id;
    d["step"] = step;
    d["name"] = name;
    d["mcps"] = mcps;
    d["system_prompt"] = system_prompt;
    d["inputs"] = inputs;
    if (type != "llm") d["type"] = type;
    if (!notification.empty()) d["notification"] = notification;
    if (is_final) d["is_final"] = true;
    if (options.is_array() && !options.empty()) d["options"] = options;
    if (!agent_id.empty()) d["agent_id"] = agent_id;
    if (!agent_name.empty()) d["agent_name"] = agent_name;
    if (web_search_enabled) d["web_search_enabled"] = true;
    return d;
}

namespace {

// Null counts as absent, so a key written without a value leaves the default in place.
bool present(const Json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && !it->is_null();
}

// Leaves `out` untouched when the key is absent, which is how struct defaults survive. A value
// that cannot be converted, such as text for an int, throws.
template <class T>
void take(const Json& data, const char* key, T& out) {
    if (present(data, key)) out = data.at(key).get<T>();
}

}  // namespace

// Strict by design of its checks: an exception here also leaves Agent::from_dict, so one malformed
// module refuses the whole agent.
AgentModule AgentModule::from_dict(const Json& data) {
    if (!data.is_object()) throw std::invalid_argument("module entry is not a map");
    AgentModule m;
    take(data, "id", m.id);
    take(data, "step", m.step);
    take(data, "name", m.name);
    take(data, "type", m.type);
    take(data, "mcps", m.mcps);
    take(data, "system_prompt", m.system_prompt);
    take(data, "inputs", m.inputs);
    take(data, "notification", m.notification);
    take(data, "is_final", m.is_final);
    if (present(data, "options")) {
        if (!data["options"].is_array()) throw std::invalid_argument("module options is not a list");
        m.options = data["options"];
    }
    take(data, "agent_id", m.agent_id);
    take(data, "agent_name", m.agent_name);
    take(data, "web_search_enabled", m.web_search_enabled);
    return m;
}

// ---------------------------------------------------------------- field table

namespace {

// When a key appears in the dict form.
enum class Emit {
    always,
    non_default,
    chain_always,  // is_chain with modules
    chain_non_default,
    orchestrator_always,
    orchestrator_non_default,
    when_writing,  // write_mode is not "none"
    memory,        // memory_enabled
    never,         // read only (use_llm)
};

// One row per key. The functions hide the member's type, so the loops over the table need no code
// per key. `set` is not meant for null: from_dict skips nulls and set_agent_field puts the
// default's value in their place.
struct FieldSpec {
    const char* key;
    Emit emit;
    std::function<Json(const Agent&)> get;
    std::function<void(Agent&, const Json&)> set;
    std::function<bool(const Agent&)> is_default;
    bool updatable = true;  // the store's update may set it
};

// The flag is read only by agent_updatable_fields(). The key still takes part in to_dict,
// from_dict and set_agent_field.
FieldSpec fixed(FieldSpec f) {
    f.updatable = false;
    return f;
}

// The reference for "is this the default" and for resetting a field. Changing a default in Agent
// thus changes which keys are written and what a missing key means when read.
const Agent& default_agent() {
    static const Agent d;
    return d;
}

// T is deduced from the member pointer, so the getter, setter and default test follow the member's
// type. The setter throws when the JSON value does not convert.
template <class T>
FieldSpec field(const char* key, T Agent::*member, Emit emit) {
    return FieldSpec{key, emit, [member](const Agent& a) { return Json(a.*member); },
                     [member](Agent& a, const Json& v) { a.*member = v.get<T>(); },
                     [member](const Agent& a) { return a.*member == default_agent().*member; }};
}

// For members kept as raw Json, where no type conversion would catch a wrong shape: the setter
// refuses anything but an object before touching the agent. `key` is captured as a bare pointer,
// so it must outlive the table, as a string literal does.
FieldSpec map_field(const char* key, Json Agent::*member, Emit emit) {
    return FieldSpec{key, emit, [member](const Agent& a) { return a.*member; },
                     [member, key](Agent& a, const Json& v) {
                         if (!v.is_object()) throw std::invalid_argument(std::string(key) + " is not a map");
                         a.*member = v;
                     },
                     [member](const Agent& a) { return !(a.*member).is_object() || (a.*member).empty(); }};
}

// Anything other than "paste" becomes "capsule", wrong types included. That also covers "vocal",
// which is why from_dict looks for that word in the raw data and not in the agent.
std::string read_output_mode(const Json& v) {
    return v.is_string() && v.get<std::string>() == "paste" ? "paste" : "capsule";
}

// Accepts a boolean too: true gives "always", false gives "never". Unknown words and other types
// fall back to "never", so no screenshot is taken on a misspelt setting.
std::string read_capture_screenshot(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? "always" : "never";
    if (v.is_string()) {
        auto s = v.get<std::string>();
        if (s == "never" || s == "auto" || s == "always") return s;
    }
    return "never";
}

// One table, in dict order: drives to_dict, from_dict and the updatable keys.
const std::vector<FieldSpec>& agent_fields() {
    // Built once, on first use. Row order matters: to_dict inserts keys in this order and
    // from_dict applies the setters in it.
    static const std::vector<FieldSpec> table = [] {
        std::vector<FieldSpec> t;
        t.push_back(fixed(field("id", &Agent::id, Emit::always)));
        t.push_back(field("name", &Agent::name, Emit::always));
        t.push_back(field("hotkey", &Agent::hotkey, Emit::always));
        t.push_back(field("enabled", &Agent::enabled, Emit::always));
        t.push_back(field("category", &Agent::category, Emit::always));
        t.push_back(field("mcps", &Agent::mcps, Emit::always));
        t.push_back(field("system_prompt", &Agent::system_prompt, Emit::always));
        // Keeps the getter and default test from field() and replaces only the setter, so a bad
        // value turns into "capsule" where the generic setter would throw.
        auto output = field("output_mode", &Agent::output_mode, Emit::always);
        output.set = [](Agent& a, const Json& v) { a.output_mode = read_output_mode(v); };
        t.push_back(output);
        t.push_back(field("capture_selection", &Agent::capture_selection, Emit::always));
        auto shot = field("capture_screenshot", &Agent::capture_screenshot, Emit::always);
        shot.set = [](Agent& a, const Json& v) { a.capture_screenshot = read_capture_screenshot(v); };
        t.push_back(shot);
        t.push_back(field("capture_window", &Agent::capture_window, Emit::always));
        t.push_back(field("is_chain", &Agent::is_chain, Emit::always));
        // Written by hand because the elements need AgentModule's own conversion. Its setter
        // serves set_agent_field; from_dict skips this key and reads modules itself.
        t.push_back(FieldSpec{"modules", Emit::chain_always,
                              [](const Agent& a) {
                                  Json list = Json::array();
                                  for (const auto& m : a.modules) list.push_back(m.to_dict());
                                  return list;
                              },
                              [](Agent& a, const Json& v) {
                                  if (!v.is_array()) throw std::invalid_argument("modules is not a list");
                                  // The new list replaces the old one entirely; modules are not
                                  // merged by id.
                                  a.modules.clear();
                                  for (const auto& m : v) a.modules.push_back(AgentModule::from_dict(m));
                              },
                              [](const Agent& a) { return a.modules.empty(); }});
        t.push_back(field("step_timeout", &Agent::step_timeout, Emit::chain_always));
        t.push_back(field("final_output_modules", &Agent::final_output_modules, Emit::chain_non_default));
        t.push_back(field("tts_enabled", &Agent::tts_enabled, Emit::non_default));
        t.push_back(field("accepts_followup", &Agent::accepts_followup, Emit::non_default));
        t.push_back(fixed(field("required_categories", &Agent::required_categories, Emit::non_default)));
        t.push_back(fixed(field("preferred_mcps", &Agent::preferred_mcps, Emit::non_default)));
        t.push_back(fixed(field("fallback_behavior", &Agent::fallback_behavior, Emit::non_default)));
        t.push_back(fixed(field("archived", &Agent::archived, Emit::non_default)));
        t.push_back(field("favorite", &Agent::favorite, Emit::non_default));
        t.push_back(field("description", &Agent::description, Emit::non_default));
        t.push_back(field("mcp_accessible", &Agent::mcp_accessible, Emit::non_default));
        t.push_back(field("orchestrable", &Agent::orchestrable, Emit::non_default));
        t.push_back(map_field("permissions", &Agent::permissions, Emit::non_default));
        t.push_back(field("requires_voice", &Agent::requires_voice, Emit::non_default));
        // Read because from_dict derives the tier from it when llm_tier is missing; to_dict writes
        // only the resulting llm_tier.
        t.push_back(fixed(field("use_llm", &Agent::use_llm, Emit::never)));
        auto tier = field("llm_tier", &Agent::llm_tier, Emit::always);
        tier.set = [](Agent& a, const Json& v) { a.llm_tier = normalize_tier(v.get<std::string>()); };
        t.push_back(tier);
        t.push_back(field("stt_model", &Agent::stt_model, Emit::non_default));
        t.push_back(field("max_retries", &Agent::max_retries, Emit::non_default));
        t.push_back(field("interaction_mode", &Agent::interaction_mode, Emit::non_default));
        t.push_back(fixed(field("delegation_timeout", &Agent::delegation_timeout, Emit::non_default)));
        t.push_back(field("web_search_enabled", &Agent::web_search_enabled, Emit::non_default));
        t.push_back(field("is_orchestrator", &Agent::is_orchestrator, Emit::orchestrator_always));
        t.push_back(field("orchestrator_mode", &Agent::orchestrator_mode, Emit::orchestrator_always));
        t.push_back(field("orchestrator_scope", &Agent::orchestrator_scope, Emit::orchestrator_always));
        t.push_back(
            field("orchestrator_agent_output", &Agent::orchestrator_agent_output, Emit::orchestrator_non_default));
        t.push_back(fixed(
            field("routing_scope_initialized", &Agent::routing_scope_initialized, Emit::orchestrator_non_default)));
        t.push_back(map_field("mcp_services", &Agent::mcp_services, Emit::non_default));
        t.push_back(field("blocked_tools", &Agent::blocked_tools, Emit::non_default));
        t.push_back(field("allowed_tools", &Agent::allowed_tools, Emit::non_default));
        t.push_back(field("write_mode", &Agent::write_mode, Emit::always));
        // Left out in mode "none", so a limit held by such an agent is back at its default after a
        // round trip through to_dict and from_dict.
        t.push_back(field("max_writes", &Agent::max_writes, Emit::when_writing));
        t.push_back(map_field("mcp_permissions", &Agent::mcp_permissions, Emit::non_default));
        t.push_back(fixed(field("write_defaults_applied", &Agent::write_defaults_applied, Emit::non_default)));
        // The three memory settings are written together or not at all: with memory off, the mode
        // and the limit are not kept in the dict.
        t.push_back(field("memory_enabled", &Agent::memory_enabled, Emit::memory));
        t.push_back(field("memory_write_mode", &Agent::memory_write_mode, Emit::memory));
        t.push_back(field("memory_max_writes", &Agent::memory_max_writes, Emit::memory));
        t.push_back(field("routing_keywords", &Agent::routing_keywords, Emit::non_default));
        t.push_back(field("script_connectors", &Agent::script_connectors, Emit::non_default));
        t.push_back(field("source", &Agent::source, Emit::non_default));
        t.push_back(field("library_id", &Agent::library_id, Emit::non_default));
        t.push_back(field("library_version", &Agent::library_version, Emit::non_default));
        t.push_back(field("library_prompt_hash", &Agent::library_prompt_hash, Emit::non_default));
        t.push_back(fixed(field("customized", &Agent::customized, Emit::non_default)));
        t.push_back(fixed(field("removed_children", &Agent::removed_children, Emit::non_default)));
        return t;
    }();
    return table;
}

// Decides per key whether to_dict writes it; an unwritten key reads back as its default. The chain
// rules also need at least one module, so a chain without modules writes neither its list nor its
// timeout.
bool emitted(const FieldSpec& f, const Agent& a) {
    switch (f.emit) {
        case Emit::always: return true;
        case Emit::non_default: return !f.is_default(a);
        case Emit::chain_always: return a.is_chain && !a.modules.empty();
        case Emit::chain_non_default: return a.is_chain && !a.modules.empty() && !f.is_default(a);
        case Emit::orchestrator_always: return a.is_orchestrator;
        case Emit::orchestrator_non_default: return a.is_orchestrator && !f.is_default(a);
        case Emit::when_writing: return a.write_mode != "none";
        case Emit::memory: return a.memory_enabled;
        case Emit::never: return false;
    }
    // Reached only for a value outside the enum. The switch has no default case, so a compiler can
    // warn when a new Emit value is not handled.
    return false;
}

}  // namespace

Json Agent::to_dict() const {
    Json d = Json::object();
    for (const auto& f : agent_fields())
        if (emitted(f, *this)) d[f.key] = f.get(*this);
    return d;
}

// The table pass comes first, then the corrections, which look at `data` again wherever a setter
// or a default has hidden what was really given. Null means missing throughout; wrong types throw.
Agent Agent::from_dict(const Json& data) {
    if (!data.is_object()) throw std::invalid_argument("agent entry is not a map");
    Agent a;
    for (const auto& f : agent_fields()) {
        if (!present(data, f.key)) continue;
        std::string key = f.key;
        // Chain fields are read below, only for a chain.
        if (key == "modules" || key == "final_output_modules") continue;
        f.set(a, data.at(f.key));
    }
    // An agent stored without an id gets a new one at each read, so the id is stable only once the
    // agent has been written back.
    if (!present(data, "id")) a.id = new_agent_id();
    if (!present(data, "name")) a.name = "Nouvel Agent";

    // The older "vocal" output meant capsule output read aloud.
    if (!present(data, "tts_enabled") && present(data, "output_mode") && data["output_mode"] == "vocal")
        a.tts_enabled = true;

    // Starts again from the raw data because, after the table pass, a default tier cannot be told
    // from a given one. With no tier, use_llm true gives "thinking" and false gives "none"; a
    // given "small" ends as "fast".
    a.llm_tier = present(data, "llm_tier") ? data["llm_tier"].get<std::string>() : "";
    if (a.llm_tier.empty()) a.llm_tier = a.use_llm ? "thinking" : "none";
    a.llm_tier = normalize_tier(a.llm_tier);

    // An explicit limit wins over the one implied by the mode: "multiple" alone becomes "auto"
    // with 3 writes, but "multiple" with max_writes 5 becomes "auto" with 5.
    const bool has_max = present(data, "max_writes");
    if (a.write_mode == "single") {
        a.write_mode = "auto";
        if (!has_max) a.max_writes = 1;
    } else if (a.write_mode == "multiple") {
        a.write_mode = "auto";
        if (!has_max) a.max_writes = 3;
    }

    // Modules in the data of an agent that is not a chain are ignored, so they do not come back
    // when it is written.
    if (a.is_chain) {
        // Named so that both branches of the choice below are const lvalues; `mods` then refers to
        // the existing list and no copy is made.
        const Json empty = Json::array();
        const Json& mods = present(data, "modules") ? data["modules"] : empty;
        if (!mods.is_array()) throw std::invalid_argument("modules is not a list");
        if (!mods.empty()) {
            for (const auto& m : mods) a.modules.push_back(AgentModule::from_dict(m));
            take(data, "final_output_modules", a.final_output_modules);
            bool any_final =
                std::any_of(a.modules.begin(), a.modules.end(), [](const AgentModule& m) { return m.is_final; });
            // A chain read from modules must have a final one. Without a mark, the highest step
            // wins and the highest id breaks ties: with module 1 in step 1 and modules 2 and 3 in
            // step 2, module 3 becomes final. Marks already present are left alone.
            if (!any_final) {
                AgentModule* best = &a.modules.front();
                for (auto& m : a.modules)
                    if (m.step > best->step || (m.step == best->step && m.id > best->id)) best = &m;
                best->is_final = true;
            }
        } else if (present(data, "steps")) {
            const Json& steps = data["steps"];
            if (!steps.is_array()) throw std::invalid_argument("steps is not a list");
            // Converts a plain list of steps, used only when there are no modules. The position,
            // counted from 1, serves as both id and step number.
            int i = 0;
            for (const auto& s : steps) {
                if (!s.is_object()) throw std::invalid_argument("step entry is not a map");
                ++i;
                AgentModule m;
                m.id = i;
                m.step = i;
                m.name = "Step " + std::to_string(i);
                take(s, "name", m.name);
                take(s, "mcps", m.mcps);
                take(s, "system_prompt", m.system_prompt);
                // Each step receives the output of all earlier ones: the third gets inputs 1 and
                // 2, the first none. Inputs therefore point to earlier steps, as validate_chain
                // demands.
                for (int k = 1; k < i; ++k) m.inputs.push_back(k);
                a.modules.push_back(std::move(m));
            }
            if (!a.modules.empty()) {
                // The last step is the result, recorded both on the module and in
                // final_output_modules.
                a.modules.back().is_final = true;
                a.final_output_modules = {a.modules.back().id};
            }
        }
    }
    return a;
}

// Derived from the table, so a row wrapped in fixed() drops out of this list without a second
// place to edit.
const std::vector<std::string>& agent_updatable_fields() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (const auto& f : agent_fields())
            if (f.updatable) k.push_back(f.key);
        return k;
    }();
    return keys;
}

// Returns false only for a key not in the table. A value of the wrong type throws from the row's
// setter, so callers have to expect both outcomes.
bool set_agent_field(Agent& agent, const std::string& key, const Json& value) {
    for (const auto& f : agent_fields()) {
        if (key != f.key) continue;
        // Both words become "auto" and max_writes stays as it is; the limits of 1 and 3 implied by
        // these words are applied only in from_dict.
        if (key == "write_mode" && value.is_string() && (value == "single" || value == "multiple")) {
            agent.write_mode = "auto";
            return true;
        }
        // A null value puts the field back to its default (an empty list or map).
        f.set(agent, value.is_null() ? f.get(default_agent()) : value);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- chain validation

std::vector<std::string> Agent::validate_chain() const {
    // Gathers the problems without stopping at the first, so they can be shown together. An empty
    // list means the chain passes; an agent that is not a chain has nothing to check.
    std::vector<std::string> errors;
    if (!is_chain) return errors;
    // The messages below spell out 10, 6 and 4 as text, so changing one of the MAX_ constants
    // means changing its message as well.
    const auto count = modules.size();
    if (count > static_cast<size_t>(MAX_MODULES))
        errors.push_back("Trop de modules (" + std::to_string(count) + " > 10)");
    // Counts the distinct steps in use, not the highest number: modules in steps 1 and 9 make two
    // steps.
    std::map<int, int> per_step;
    for (const auto& m : modules) ++per_step[m.step];
    if (per_step.size() > static_cast<size_t>(MAX_STEPS))
        errors.push_back("Trop de steps (" + std::to_string(per_step.size()) + " > 6)");
    for (const auto& [step, n] : per_step)
        if (n > MAX_MODULES_PER_STEP)
            errors.push_back("Step " + std::to_string(step) + ": trop de modules (" + std::to_string(n) + " > 4)");
    std::map<int, int> step_of;
    // emplace does not overwrite, so when two modules share an id the step of the first one is
    // used for the input checks.
    for (const auto& m : modules) step_of.emplace(m.id, m.step);
    // An input must sit in a strictly earlier step. This rules out a module feeding itself, two
    // modules of one step feeding each other, and any longer cycle.
    for (const auto& m : modules) {
        for (int input : m.inputs) {
            auto it = step_of.find(input);
            const std::string prefix = "Module " + std::to_string(m.id) + ": input " + std::to_string(input);
            if (it == step_of.end())
                errors.push_back(prefix + " n'existe pas");
            else if (it->second >= m.step)
                errors.push_back(prefix + " doit être dans un step précédent");
        }
    }
    for (int id : final_output_modules)
        if (!step_of.count(id))
            errors.push_back("final_output_modules: module " + std::to_string(id) + " n'existe pas");
    return errors;
}

// ---------------------------------------------------------------- category resolution

CategoryResolution Agent::resolve_mcps() const { return resolve_mcps(get_mcp_registry()); }

// Gives one connector to each required category, then adds the agent's own list. The choice goes
// by preference, then by credentials, then to the first candidate with a warning. Without required
// categories the agent's list is returned as it stands.
CategoryResolution Agent::resolve_mcps(const MCPRegistry& registry) const {
    CategoryResolution r;
    if (required_categories.empty()) {
        r.mcps = mcps;
        return r;
    }
    // The registry's own status source goes before the global one. If both are empty, the
    // credential step is skipped and the first candidate is used with a warning.
    auto status = registry.options().auth_status ? registry.options().auth_status : connector_auth_status();
    std::vector<std::string> chosen;
    std::vector<std::string> missing;
    // Keeps first-come order and drops repeats, so a connector chosen for two categories appears
    // once.
    auto add = [&chosen](const std::string& id) {
        if (std::find(chosen.begin(), chosen.end(), id) == chosen.end()) chosen.push_back(id);
    };
    for (const auto& category : required_categories) {
        const auto candidates = registry.get_enabled_by_category(category);
        if (candidates.empty()) {
            missing.push_back(category);
            continue;
        }
        // Points into `candidates`, which lives for this pass of the loop only; add() copies the
        // id before that list goes away.
        const MCPConfig* pick = nullptr;
        // Preferences form the outer loop, so their order beats the registry's: with preferences
        // b, a and candidates a, b, the pick is b. A preferred connector is taken without looking
        // at its credentials.
        for (const auto& pref : preferred_mcps) {
            for (const auto& c : candidates)
                if (c.id == pref) {
                    pick = &c;
                    break;
                }
            if (pick) break;
        }
        if (!pick && status) {
            for (const auto& c : candidates) {
                // Starting from check_failed means that a check that throws leaves this candidate
                // unpicked, and the search goes on with the next one.
                CredentialState st = CredentialState::check_failed;
                try {
                    st = status->credential_state(c);
                } catch (...) {
                    logger()->warn("Vérification des identifiants du connecteur {} impossible: {}", c.id,
                                   current_exception_text());
                }
                if (st == CredentialState::not_applicable || st == CredentialState::has_credentials) {
                    pick = &c;
                    break;
                }
            }
        }
        if (!pick) {
            // Still picks a connector, so the category is not lost; the warning tells the user
            // that it has to be connected.
            pick = &candidates.front();
            r.warnings.push_back("Catégorie '" + category + "' : aucun connecteur authentifié, utilisation de '" +
                                 pick->id + "' (à connecter).");
        }
        add(pick->id);
    }
    if (!missing.empty()) {
        std::string text = "Catégories sans MCP: ";
        for (size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
        // "error" reports an error, "disable" gives a warning and switches the agent off, and any
        // other value gives only the warning. Connectors found for the other categories are
        // returned in all three cases.
        if (fallback_behavior == "error") {
            r.errors.push_back(text);
        } else {
            r.warnings.push_back(text);
            if (fallback_behavior == "disable") r.disabled = true;
        }
    }
    for (const auto& id : mcps) {
        // An own connector is left out when it belongs to a required category that allows a single
        // provider, since the loop above has already dealt with that category. An id the registry
        // does not know is kept.
        bool replaced = false;
        if (auto rec = registry.get_mcp(id)) {
            for (const auto& cat : required_categories)
                if (is_unique_provider_category(cat) && rec->has_category(cat)) replaced = true;
        }
        if (!replaced) add(id);
    }
    r.mcps = std::move(chosen);
    return r;
}

// ---------------------------------------------------------------- generators

AgentChatFn default_agent_chat() {
    return [](const std::string& user, const std::string& system, const std::string& source) {
        return chat(user, system, source);
    };
}

// Uses the model's answer, cut to 100, or else the first 80 of the prompt. An error reply falls
// back silently and an exception is logged, so the caller gets a text in either case.
std::string generate_agent_description(const std::string& name, const std::string& prompt, const AgentChatFn& chat_fn) {
    static const std::string SYSTEM =
        "Resume en 10 mots maximum ce que fait cet agent. Reponds UNIQUEMENT par la "
        "description, sans ponctuation finale.";
    try {
        auto reply = chat_fn("Agent: " + name + "\nInstructions: " + prompt, SYSTEM, "agent_autogen_description");
        if (reply) return utf8_truncate(trim(*reply), 100);
    } catch (...) {
        logger()->warn("Description automatique de l'agent '{}' impossible, début des instructions gardé: {}", name,
                       current_exception_text());
    }
    return trim(utf8_truncate(prompt, 80));
}

namespace {

const std::set<std::string>& routing_stop_words() {
    static const std::set<std::string> words = {
        "cet",  "des",  "est",  "les",  "par",  "pas",  "que",  "qui",  "sur",  "une",   "avec",  "bien",  "dans",
        "fait", "nous", "plus", "pour", "sans", "sont", "tout", "tres", "vous", "agent", "aussi", "cette", "votre"};
    return words;
}

// The key "actions" and the upper bound of 8 are repeated in generate_routing_keywords, so change
// them together. In this raw string a closing parenthesis followed directly by a double quote
// would end the text.
const char* KEYWORDS_SYSTEM = R"(Tu extrais les VERBES D'ACTION qu'un agent IA peut executer.

CONTEXTE: Ces actions servent a DISTINGUER cet agent d'autres agents similaires dans le meme domaine. Par exemple, un "Lecteur email" et un "Redacteur email" font tous les deux du mail, mais leurs ACTIONS sont differentes (lire/resumer vs ecrire/composer).

REGLE: Reponds UNIQUEMENT par un JSON {"actions": ["verbe1", "verbe2", ...]}.
- 5 a 8 verbes d'action concrets et discriminants
- Verbes a l'infinitif en francais
- Pas de verbes generiques (faire, gerer, aider, utiliser)
- Privilegier les verbes qui distinguent cet agent des autres

Exemple pour un lecteur email: {"actions": ["lire", "resumer", "consulter", "afficher", "trier"]}
Exemple pour un redacteur email: {"actions": ["rediger", "composer", "ecrire", "repondre", "transferer"]})";

// Strips the punctuation set (ASCII marks and the em dash) from both ends of a word.
std::string strip_word(std::string w) {
    static const std::string ascii = ".,;:!?()\"'-";
    // Three bytes in UTF-8, so it is compared and removed as a whole; testing single bytes could
    // cut into other characters that share them.
    static const std::string em_dash = "\xE2\x80\x94";
    bool changed = true;
    // Repeats until a pass removes nothing, since marks can be mixed: "—(mail)," loses the dash
    // and the comma in the first pass, the parentheses in the second, and ends as "mail".
    while (changed && !w.empty()) {
        changed = false;
        if (ascii.find(w.front()) != std::string::npos) {
            w.erase(0, 1);
            changed = true;
        } else if (w.rfind(em_dash, 0) == 0) {
            w.erase(0, em_dash.size());
            changed = true;
        }
        // The front step may have removed the last character, and back() on an empty string is
        // undefined.
        if (w.empty()) break;
        if (ascii.find(w.back()) != std::string::npos) {
            w.pop_back();
            changed = true;
        } else if (w.size() >= em_dash.size() && w.compare(w.size() - em_dash.size(), em_dash.size(), em_dash) == 0) {
            w.erase(w.size() - em_dash.size());
            changed = true;
        }
    }
    return w;
}

}  // namespace

// Takes the first five distinct words of more than three characters, name before description.
// "Lecteur email" with "Lit les emails pour vous" gives lecteur, email, emails: "lit" and "les"
// are too short, "pour" and "vous" are stop words, and word forms are not merged.
std::vector<std::string> fallback_routing_keywords(const std::string& name, const std::string& description) {
    std::vector<std::string> out;
    std::string text = utf8_lower(name + " " + description);
    size_t i = 0;
    while (i < text.size() && out.size() < 5) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (j > i) {
            std::string w = strip_word(text.substr(i, j - i));
            // Measured in characters, not bytes: "été" takes five bytes but counts as 3 and is
            // dropped. The test comes after strip_word so that punctuation does not lengthen a
            // word.
            if (utf8_length(w) > 3 && !routing_stop_words().count(w) &&
                std::find(out.begin(), out.end(), w) == out.end())
                out.push_back(w);
        }
        i = j;
    }
    return out;
}

// Only the first part of the prompt is sent, which bounds the size of the request. An error reply,
// unreadable JSON, an empty list or an exception all lead to fallback_routing_keywords.
std::vector<std::string> generate_routing_keywords(const std::string& name, const std::string& description,
                                                   const std::string& prompt, const AgentChatFn& chat_fn) {
    try {
        auto reply = chat_fn(
            "Agent: " + name + "\nDescription: " + description + "\nInstructions: " + utf8_truncate(prompt, 500),
            KEYWORDS_SYSTEM, "agent_autogen_keywords");
        if (reply) {
            std::string text = trim(*reply);
            // Models often wrap JSON in a code fence. The text between the fences is kept, without
            // a "json" label; if the closing fence is missing, the rest of the reply is used.
            auto fence = text.find("```");
            if (fence != std::string::npos) {
                auto start = fence + 3;
                if (text.compare(start, 4, "json") == 0) start += 4;
                auto end = text.find("```", start);
                text = trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            }
            auto parsed = parse_json(text);
            if (parsed && parsed->is_object() && parsed->contains("actions") && (*parsed)["actions"].is_array() &&
                !(*parsed)["actions"].empty()) {
                std::vector<std::string> out;
                for (const auto& item : (*parsed)["actions"]) {
                    // A wrong element is skipped and does not spoil the others.
                    if (!item.is_string()) continue;
                    auto w = utf8_lower(trim(item.get<std::string>()));
                    if (!w.empty()) out.push_back(w);
                    if (out.size() == 8) break;
                }
                // A list holding only blanks or non-strings counts as no answer, so the fallback
                // below still supplies keywords.
                if (!out.empty()) return out;
            }
        }
    } catch (...) {
        logger()->warn(
            "Mots-clés de routage de l'agent '{}' impossibles, mots-clés tirés du nom et de la description: {}", name,
            current_exception_text());
    }
    return fallback_routing_keywords(name, description);
}

// Null means "risks unknown", which suggest_write_defaults_from turns into no suggestion. A
// missing or malformed file ends that way without a log line; only an exception is logged.
Json read_write_risk_library(const std::filesystem::path& defaults) {
    try {
        auto text = read_file((defaults.empty() ? defaults_dir() : defaults) / "mcp_library.yaml");
        if (!text) return nullptr;
        auto doc = parse_yaml(*text);
        if (!doc || !doc->is_object() || !doc->contains("library") || !(*doc)["library"].is_object()) return nullptr;
        return (*doc)["library"];
    } catch (...) {
        logger()->warn("mcp_library.yaml illisible, risques d'écriture inconnus: {}", current_exception_text());
        return nullptr;
    }
}

// The riskiest connector decides for all: one "low" and one "medium" give rank 2, hence "ask" with
// one write. Ids absent from the library do not raise the rank.
Json suggest_write_defaults_from(const std::vector<std::string>& mcp_ids, const Json& library) {
    if (mcp_ids.empty() || !library.is_object()) return Json::object();
    int rank = 0;
    for (const auto& id : mcp_ids) {
        auto it = library.find(id);
        if (it == library.end() || !it->is_object()) continue;
        // Fetched as Json, not as a string, so an entry with a number or null for its risk ranks 0
        // and does not throw.
        const Json risk = it->value("write_risk", Json("none"));
        rank = std::max(rank, write_risk_rank(risk.is_string() ? risk.get<std::string>() : std::string()));
    }
    switch (rank) {
        case 3:
            // High risk stays automatic but with a single write, and tools whose names start with
            // send_, delete_ or trash_ are blocked.
            return Json{{"write_mode", "auto"},
                        {"max_writes", 1},
                        {"blocked_tools", Json::array({"send_*", "delete_*", "trash_*"})}};
        case 2: return Json{{"write_mode", "ask"}, {"max_writes", 1}};
        case 1: return Json{{"write_mode", "auto"}, {"max_writes", 3}};
        // An empty object means "nothing to suggest"; it is not a policy that forbids writing.
        default: return Json::object();
    }
}

Json suggest_write_defaults(const std::vector<std::string>& mcp_ids, const std::filesystem::path& defaults) {
    // Returns before the library is read, so an agent without connectors costs no file access.
    if (mcp_ids.empty()) return Json::object();
    return suggest_write_defaults_from(mcp_ids, read_write_risk_library(defaults));
}

// ---------------------------------------------------------------- helpers

std::string compute_prompt_hash(const std::string& prompt) {
    // Trimmed first, so blanks around the prompt do not change the hash.
    const std::string text = trim(prompt);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Keeps the first 8 bytes of the SHA-256 digest, high half of each byte first, which makes 16
    // hex characters.
    for (unsigned int i = 0; i < 8 && i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

std::string new_agent_id() {
    // The first 8 characters of a UUID4 text are 8 random hex digits.
    return random_hex_token(4);
}

Error DuplicateAgentNameError(const std::string& name) {
    // The last value is the mark that is_duplicate_agent_name_error looks for; the French message
    // can be reworded without breaking that test.
    return Error{ErrorKind::invalid_input, "Un agent nommé \"" + name + "\" existe déjà", "duplicate_agent_name"};
}

bool is_duplicate_agent_name_error(const Error& error) {
    return error.kind == ErrorKind::invalid_input && error.detail == "duplicate_agent_name";
}

// The returned pointer refers to the inner list but shares ownership of the whole Owned object, so
// the agents live as long as anyone holds the list.
SharedAgentList share_agent_list(std::vector<Agent> agents) {
    struct Owned {
        std::vector<Agent> agents;
        std::vector<const Agent*> list;
    };
    auto owned = std::make_shared<Owned>();
    owned->agents = std::move(agents);
    owned->list.reserve(owned->agents.size());
    // Addresses are taken only after the agents are in their final vector. That vector must not
    // grow or shrink afterwards, or these pointers would dangle.
    for (const auto& a : owned->agents) owned->list.push_back(&a);
    return SharedAgentList(owned, &owned->list);
}

// Mode "corrected" takes the first agent with a model tier, any other mode the first whose tier is
// "none". An empty tier fits neither. If nothing fits, the first agent is returned, so only an
// empty list gives no value.
std::optional<Agent> resolve_transcription_agent(const std::vector<Agent>& agents, const std::string& mic_mode) {
    if (agents.empty()) return std::nullopt;
    for (const Agent& agent : agents) {
        const bool no_llm = agent.llm_tier == "none";
        if (mic_mode == "corrected" ? (!no_llm && !agent.llm_tier.empty()) : no_llm) return agent;
    }
    return agents.front();
}

}  // namespace orbelo
