/*
 * Binds the utility keys and the agents' keys to a HotkeyListener, and lets other code set off an
 * agent without a key press. Callbacks first go through a HotkeyWrapper, whose result says whether
 * the press was accepted. register_agents stores that gate and the built-in handlers, subscribes
 * to the agent store's hotkey changes, then binds the listed agents. bind_agent keeps one form of
 * the handler for the listener and one for trigger, which finish_current_recording also uses. The
 * registry's maps, gate and built-in handlers are shared under mutex_; the handler factory has its
 * own mutex. The free functions at the end forward to one process-wide registry.
 */
#include "app/hotkey_registration.hpp"

#include "agents/store/agent_manager.hpp"
#include "app/hotkey_listener.hpp"
#include "base/console.hpp"
#include "base/installed_interfaces.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "core/session/hotkey_combo.hpp"
#include "core/session/session_state.hpp"
#include "core/config/settings.hpp"
#include "core/session/shell.hpp"

namespace orbelo {

namespace {

constexpr std::size_t COMBO_COLUMN = 20;
constexpr const char* AGENT_MODE_PREFIX = "agent_";

void print(const std::string& line) { console_line(line); }

std::string padded(const std::string& combo) {
    // Pads with spaces to 20 bytes, so "ctrl+alt+a" (10) gets 10 more. The size test also keeps
    // the unsigned subtraction from wrapping on longer combinations, which are returned as they
    // are.
    return combo.size() >= COMBO_COLUMN ? combo : combo + std::string(COMBO_COLUMN - combo.size(), ' ');
}

// No gate at all: the callback runs and counts as accepted.
HotkeyWrapper ungated_wrapper() {
    // The name and the bypass flag are ignored, and an empty callback still counts as accepted.
    return [](HotkeyAction callback, std::string, bool) -> GatedAction {
        return [callback = std::move(callback)] {
            if (callback) callback();
            return true;
        };
    };
}

// Until the agent handlers are installed, an agent's key only says it cannot run.
class UnavailableAgentHandlers final : public AgentHandlerFactory {
public:
    HotkeyAction make_voice_handler(const Agent& agent) override { return unavailable(agent); }
    HotkeyAction make_quick_action_handler(const Agent& agent) override { return unavailable(agent); }

private:
    static HotkeyAction unavailable(const Agent& agent) {
        // Copies the id and name because the handler outlives the Agent reference it was made
        // from. The handler is not empty, so choose_handler accepts it and the key is still bound.
        return [id = agent.id, name = agent.name] {
            get_logger("hotkeys")->warn("[HOTKEY] aucun gestionnaire d'agent installé ({})", id);
            notify("⚠️ " + name, "Agent indisponible dans cette version");
        };
    }
};

std::mutex& factory_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Returns a reference to the shared slot, so callers must hold factory_mutex() while they read or
// replace it. The slot starts filled and install_agent_handler_factory never stores null, so
// handlers can be requested without a null check.
std::shared_ptr<AgentHandlerFactory>& factory_slot() {
    static std::shared_ptr<AgentHandlerFactory> slot = std::make_shared<UnavailableAgentHandlers>();
    return slot;
}

std::optional<Agent> resolve_recording_agent_in(const std::string& mode, const BuiltinModeMap& mapping,
                                                const AgentManager& manager) {
    // The prefix decides alone: "agent_mail" looks up the id "mail", and if that agent does not
    // exist the mapping is not tried. Other modes resolve only through the mapping.
    if (mode.starts_with(AGENT_MODE_PREFIX))
        return manager.get_agent(mode.substr(std::char_traits<char>::length(AGENT_MODE_PREFIX)));
    auto it = mapping.find(mode);
    if (it != mapping.end()) return manager.get_agent(it->second);
    return std::nullopt;
}

}  // namespace

void install_agent_handler_factory(std::shared_ptr<AgentHandlerFactory> factory) {
    std::lock_guard lock(factory_mutex());
    note_interface_installed("agent_handler_factory", factory != nullptr);
    // Null brings back the handlers that only report the agent as unavailable. Agents already
    // bound keep the handler made for them; a new factory serves only bindings made afterwards.
    factory_slot() = factory ? std::move(factory) : std::make_shared<UnavailableAgentHandlers>();
}

std::shared_ptr<AgentHandlerFactory> agent_handler_factory() {
    // The caller gets its own shared_ptr, so a factory replaced meanwhile stays alive until the
    // caller has finished with it.
    std::lock_guard lock(factory_mutex());
    return factory_slot();
}

Agent build_general_agent() {
    Agent agent;
    agent.id = GENERAL_AGENT_ID;
    agent.name = "Assistant general";
    // An empty hotkey keeps this agent out of register_agents, and trigger refuses it.
    agent.hotkey.clear();
    agent.llm_tier = "fast";
    agent.web_search_enabled = false;
    agent.capture_screenshot = "never";
    agent.output_mode = "capsule";
    agent.mcps.clear();
    agent.system_prompt =
        "Tu es l'assistant general de Orbelo. Reponds toujours de facon utile, claire et concise, "
        "en francais, a partir de tes connaissances.\n"
        "Si la demande necessite une ACTION ou un CONNECTEUR que tu n'as pas (modifier un fichier, "
        "envoyer/lire un email, acceder a une application, des donnees privees, ou une information a "
        "jour qui exige le web), N'INVENTE RIEN : explique clairement cette limite, puis conseille de "
        "creer un agent specialise — propose un nom court, 3 a 5 mots-cles, et le connecteur ou la "
        "capacite utile (ex. recherche web pour des infos a jour, un connecteur fichier pour Excel). "
        "Sinon, reponds simplement, SANS suggerer la creation d'agent.";
    return agent;
}

Agent build_project_router_agent() {
    Agent agent;
    agent.id = PROJECT_ROUTER_AGENT_ID;
    agent.name = "Projets";
    // Empty for the same reason as in the general agent; the project_router key is bound in
    // register_utilities from the system settings instead.
    agent.hotkey.clear();
    agent.requires_voice = true;
    agent.capture_selection = false;
    agent.capture_screenshot = "never";
    agent.capture_window = false;
    agent.llm_tier = "none";
    agent.output_mode = "capsule";
    agent.mcps.clear();
    return agent;
}

// ---- HotkeyRegistry ---------------------------------------------------------------------------

HotkeyRegistry::HotkeyRegistry(HotkeyListener& listener, AgentManager& agents, SettingsManager& settings,
                               SessionState& state, Options options)
    : listener_(listener), agents_(agents), settings_(settings), state_(state), options_(std::move(options)) {
    // Filled in once here so that bind_agent can copy start_thread into trigger forms without
    // testing it.
    if (!options_.start_thread)
        options_.start_thread = [](std::string name, HotkeyAction work) {
            start_detached(std::move(name), std::move(work));
        };
}

HotkeyRegistry::HotkeyRegistry(HotkeyListener& listener, AgentManager& agents, SettingsManager& settings,
                               SessionState& state)
    : HotkeyRegistry(listener, agents, settings, state, Options{}) {}

std::shared_ptr<AgentHandlerFactory> HotkeyRegistry::factory() const {
    // A factory given in the options takes precedence over the process-wide one, which is looked
    // up again at each call.
    return options_.handlers ? options_.handlers : agent_handler_factory();
}

RegisteredHotkeys HotkeyRegistry::register_all(const UtilityCallbacks& utilities, HotkeyWrapper wrapper,
                                               BuiltinHandlers builtin_handlers) {
    print("");
    print("🔑 Enregistrement des hotkeys...");
    print("");
    print("Utilitaires:");
    // The wrapper is copied here because register_agents takes it over by move further down.
    register_utilities(utilities, wrapper);
    print("");
    print("Agents:");
    RegisteredHotkeys result;
    result.agents = register_agents(std::move(wrapper), std::move(builtin_handlers));
    for (const auto& entry : result.agents) print("  " + padded(entry.combination) + " : " + entry.label);
    return result;
}

void HotkeyRegistry::register_utilities(const UtilityCallbacks& utilities, HotkeyWrapper wrapper) {
    if (!wrapper) wrapper = ungated_wrapper();
    const SystemHotkeySettings keys = settings_.system_hotkeys();
    // Wraps the callback in the gate, then binds it. The listener's callbacks return nothing, so
    // the gate's answer is dropped. Utility keys go to the listener only, not into bindings_, so
    // trigger cannot reach them.
    auto bind = [&](const std::string& combo, HotkeyAction callback, const char* name, bool bypass, const char* label) {
        GatedAction gated = wrapper(std::move(callback), name, bypass);
        listener_.register_hotkey(combo, [gated] { (void)gated(); });
        print(padded(combo) + " : " + label);
    };

    if (!keys.repeat.empty() && utilities.on_repeat)
        bind(keys.repeat, utilities.on_repeat, "on_repeat_last_hotkey", false, "Repeat Last");
    // Unlike the other utility keys, an empty setting does not switch this one off: it falls back
    // to ESCAPE_COMBO. It is also the only one bound with bypass set to true.
    const std::string escape = keys.escape.empty() ? std::string(ESCAPE_COMBO) : keys.escape;
    if (utilities.on_escape) bind(escape, utilities.on_escape, "on_escape_hotkey", true, "Annuler");
    // The history key needs the "paste" output mode as well as a combination and a callback. It
    // passes 1, the latest entry according to its label.
    if (!keys.history.empty() && keys.history_output_mode == "paste" && utilities.on_history)
        bind(
            keys.history, [on_history = utilities.on_history] { on_history(1); }, "on_history_hotkey", false,
            "Historique (dernier)");
    if (!keys.project_router.empty() && utilities.on_project_router)
        bind(keys.project_router, utilities.on_project_router, "on_project_router_hotkey", false, "Projets (voix)");
}

std::vector<HotkeyLabel> HotkeyRegistry::register_agents(HotkeyWrapper wrapper, BuiltinHandlers builtin_handlers) {
    {
        // The lock ends with this block because choose_handler and bind_agent take mutex_
        // themselves. wrapper_ is never empty after this point, which on_agent_hotkey_change
        // relies on to tell that registration has begun.
        std::lock_guard lock(mutex_);
        wrapper_ = wrapper ? std::move(wrapper) : ungated_wrapper();
        builtin_handlers_ = std::move(builtin_handlers);
    }
    // Subscribed before the loop, so a change reported while the agents are being bound is handled
    // too. The callback captures this, so the registry must outlive its use by the agent store.
    agents_.set_hotkey_callback(
        [this](const std::string& action, const Agent& agent) { on_agent_hotkey_change(action, agent); });

    std::vector<HotkeyLabel> bound;
    for (const Agent& agent : agents_.list_agents()) {
        if (agent.hotkey.empty() || !agent.enabled || agent.archived) continue;
        auto chosen = choose_handler(agent);
        if (!chosen) continue;
        bound.push_back(
            {agent.hotkey, agent.name + (chosen->second == HandlerKind::quick_action ? QUICK_ACTION_SUFFIX : "")});
        bind_agent(agent, std::move(chosen->first));
    }
    return bound;
}

// Picks the handler in a fixed order: the built-in entry for the agent's id, then the factory's
// voice handler if the agent requires voice, otherwise its quick action. An empty result means the
// key must not be bound.
std::optional<std::pair<HotkeyAction, HotkeyRegistry::HandlerKind>> HotkeyRegistry::choose_handler(
    const Agent& agent) const {
    {
        std::lock_guard lock(mutex_);
        auto it = builtin_handlers_.find(agent.id);
        if (it != builtin_handlers_.end()) {
            // An entry with an empty function blocks the agent's key; it does not fall through to
            // the factory.
            if (!it->second) return std::nullopt;
            return std::pair{it->second, HandlerKind::builtin};
        }
    }
    const auto handlers = factory();
    if (agent.requires_voice) {
        HotkeyAction handler = handlers->make_voice_handler(agent);
        if (!handler) return std::nullopt;
        return std::pair{std::move(handler), HandlerKind::voice};
    }
    HotkeyAction handler = handlers->make_quick_action_handler(agent);
    if (!handler) return std::nullopt;
    return std::pair{std::move(handler), HandlerKind::quick_action};
}

// Builds both gated forms and records them. Needs a non-empty wrapper_ and a non-empty hotkey,
// which both callers ensure. The gate factory and the listener are called with mutex_ held, so
// neither may call back into the registry from there.
void HotkeyRegistry::bind_agent(const Agent& agent, HotkeyAction handler) {
    std::lock_guard lock(mutex_);
    const std::string name = AGENT_MODE_PREFIX + agent.id;
    Binding binding;
    // Both forms wrap the same handler under the same name, for example "agent_mail" for the id
    // "mail", so the gate sees a key press and a trigger as the same action.
    GatedAction pressed = wrapper_(handler, name, false);
    binding.listener_form = [pressed] { (void)pressed(); };
    // A trigger passes the gate on its caller's thread, so the caller learns whether it was
    // accepted; only the handler moves to a thread of its own.
    auto start = options_.start_thread;
    binding.trigger_form =
        wrapper_([start, handler, thread_name = "trigger_" + agent.id] { start(thread_name, handler); }, name, false);
    // Must come before the move below, which empties binding. bindings_ uses the normalised
    // combination so lookups do not depend on spelling, while status_ keeps the text as the agent
    // has it.
    listener_.register_hotkey(agent.hotkey, binding.listener_form);
    bindings_[normalize_hotkey(agent.hotkey)] = std::move(binding);
    status_[agent.hotkey] = true;
}

void HotkeyRegistry::on_agent_hotkey_change(const std::string& action, const Agent& agent) {
    if (agent.hotkey.empty()) return;
    if (action == "register") {
        if (!agent.enabled || agent.archived) return;
        {
            // Checking and then releasing the lock is enough: once set, wrapper_ is never emptied,
            // so it is still valid when bind_agent uses it.
            std::lock_guard lock(mutex_);
            // The store may report changes before start-up registered the keys.
            if (!wrapper_) return;
        }
        auto chosen = choose_handler(agent);
        if (!chosen) return;
        bind_agent(agent, std::move(chosen->first));
        print("🔑 Hotkey enregistré: " + agent.hotkey + " → " + agent.name);
    } else if (action == "unregister") {
        {
            // Enabled and archived are not tested here, so an agent that was just disabled still
            // gives up its key. The status entry is set to false, not erased, so status() goes on
            // listing the released combination.
            std::lock_guard lock(mutex_);
            listener_.unregister_hotkey(agent.hotkey);
            bindings_.erase(normalize_hotkey(agent.hotkey));
            status_[agent.hotkey] = false;
        }
        print("🔑 Hotkey libéré: " + agent.hotkey);
    }
}

std::map<std::string, bool> HotkeyRegistry::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void HotkeyRegistry::set_builtin_mode_map(BuiltinModeMap mapping) {
    std::lock_guard lock(mutex_);
    mode_map_ = std::move(mapping);
}

BuiltinModeMap HotkeyRegistry::builtin_mode_map() const {
    std::lock_guard lock(mutex_);
    return mode_map_;
}

std::optional<HotkeyAction> HotkeyRegistry::hotkey_callback(const Agent& agent) const {
    if (agent.hotkey.empty()) return std::nullopt;
    return listener_.find_callback(agent.hotkey);
}

// Runs the trigger form directly, without the listener's dispatch, so the listener's pause,
// debounce and thread cap do not apply; the gate still does. True means the gate accepted, not
// that the handler has finished.
bool HotkeyRegistry::trigger(const Agent& agent) {
    if (!hotkey_callback(agent)) return false;
    GatedAction gated;
    {
        std::lock_guard lock(mutex_);
        auto it = bindings_.find(normalize_hotkey(agent.hotkey));
        if (it == bindings_.end()) return false;
        // Copied out so that the gate runs without mutex_, leaving it free to call the registry.
        gated = it->second.trigger_form;
    }
    return gated && gated();
}

std::optional<Agent> HotkeyRegistry::resolve_recording_agent(const std::string& mode) const {
    return resolve_recording_agent_in(mode, builtin_mode_map(), agents_);
}

// Triggers the agent that owns the current recording. On success the pair holds true and the
// agent's id, otherwise false and a message for the user. With mode "agent_mail", agent "mail" is
// looked up, must have a bound key, and {true, "mail"} comes back once its gate accepts.
std::pair<bool, std::string> HotkeyRegistry::finish_current_recording() {
    if (!state_.is_recording()) return {false, NO_RECORDING_MESSAGE};
    const std::string mode = state_.get_current_mode().value_or("");
    // One snapshot serves both the test and the lookup, so a mapping replaced in between cannot
    // make them disagree.
    const BuiltinModeMap mapping = builtin_mode_map();
    if (!mode.starts_with(AGENT_MODE_PREFIX) && !mapping.count(mode))
        return {false, NOT_FINISHABLE_MESSAGE + (mode.empty() ? std::string("inconnu") : mode)};
    auto agent = resolve_recording_agent_in(mode, mapping, agents_);
    if (!agent || !hotkey_callback(*agent)) return {false, ACTIVE_AGENT_MISSING_MESSAGE};
    if (!trigger(*agent)) return {false, FINISH_REFUSED_MESSAGE};
    return {true, agent->id};
}

// ---- process-wide ----------------------------------------------------------------------------

HotkeyRegistry& get_hotkey_registry() {
    // Lives until exit: listener and trigger threads may still call it during shutdown.
    static auto* registry =
        new HotkeyRegistry(get_hotkey_listener(), get_agent_manager(), get_settings_manager(), get_session_state());
    return *registry;
}

RegisteredHotkeys register_all_hotkeys(HotkeyAction on_repeat, HotkeyAction on_escape,
                                       std::function<void(int)> on_history, HotkeyWrapper debounced_wrapper,
                                       BuiltinHandlers builtin_handlers, HotkeyAction on_project_router) {
    // The callbacks are filled in by position, so their order must follow the fields of
    // UtilityCallbacks. on_repeat and on_escape share a type, so the compiler would not notice a
    // swap.
    return get_hotkey_registry().register_all(UtilityCallbacks{std::move(on_repeat), std::move(on_escape),
                                                               std::move(on_history), std::move(on_project_router)},
                                              std::move(debounced_wrapper), std::move(builtin_handlers));
}

void register_utility_hotkeys(HotkeyAction on_repeat, HotkeyAction on_escape, std::function<void(int)> on_history,
                              HotkeyWrapper debounced_wrapper, HotkeyAction on_project_router) {
    get_hotkey_registry().register_utilities(UtilityCallbacks{std::move(on_repeat), std::move(on_escape),
                                                              std::move(on_history), std::move(on_project_router)},
                                             std::move(debounced_wrapper));
}

std::vector<HotkeyLabel> register_agent_hotkeys(HotkeyWrapper debounced_wrapper, BuiltinHandlers builtin_handlers) {
    return get_hotkey_registry().register_agents(std::move(debounced_wrapper), std::move(builtin_handlers));
}

std::map<std::string, bool> get_hotkey_registration_status() { return get_hotkey_registry().status(); }

void set_builtin_mode_map(BuiltinModeMap mapping) { get_hotkey_registry().set_builtin_mode_map(std::move(mapping)); }

std::optional<HotkeyAction> get_hotkey_callback(const Agent& agent) {
    return get_hotkey_registry().hotkey_callback(agent);
}

bool trigger_agent_hotkey(const Agent& agent) { return get_hotkey_registry().trigger(agent); }

std::optional<Agent> resolve_recording_agent(const std::string& mode, const AgentManager& manager) {
    // The mode mapping comes from the process-wide registry, but agents are looked up in the
    // manager passed in.
    return resolve_recording_agent_in(mode, get_hotkey_registry().builtin_mode_map(), manager);
}

std::pair<bool, std::string> finish_current_recording() { return get_hotkey_registry().finish_current_recording(); }

}  // namespace orbelo
