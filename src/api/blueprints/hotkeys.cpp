/*
 * Serves the hotkeys page and its JSON routes, over the agent store, the pool of combinations, the
 * settings and the listener control that `ApiServices` gives access to. A route that takes a body
 * first turns it into a checked record with its parse function, and a parse error becomes the
 * reply before any state is touched. Combinations are compared in normalised form, which is why
 * the handlers pass keys through `normalize_hotkey` or `checked_key` before looking for a holder.
 * Agents are read afresh from the store on each request that needs them. Registration binds the
 * services into the handlers once.
 */
#include "api/blueprints/hotkeys.hpp"

#include <functional>
#include <set>

#include "agents/store/agent_manager.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/responses.hpp"
#include "api/server.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config/settings.hpp"
#include "core/session/hotkey_combo.hpp"
#include "core/session/hotkeys_pool.hpp"

namespace orbelo::api {

namespace {

Error invalid(const std::string& message) { return Error{ErrorKind::invalid_input, message}; }

// An empty key means the shortcut is not assigned, so the caller's wording is shown instead of a
// formatted label.
std::string label_or(const std::string& key, const char* empty) {
    return key.empty() ? empty : format_hotkey_label(key);
}

// Lower-cased and trimmed; refused when it cannot be one combination.
Result<std::string> checked_key(const std::string& raw) {
    // Normalising comes first, so the size, the characters and the syntax are all judged on the
    // form that is stored and compared. The limit counts bytes here, not characters.
    std::string key = normalize_hotkey(raw);
    if (key.size() > HOTKEY_MAX_CHARS)
        return tl::unexpected(
            invalid("Raccourci trop long (" + std::to_string(HOTKEY_MAX_CHARS) + " caractères au plus)"));
    // The loop variable is unsigned on purpose: where char is signed, the bytes of an accented
    // letter would be negative and fall under 0x20, so they would be refused as control
    // characters.
    for (unsigned char c : key)
        if (c < 0x20 || c == 0x7f) return tl::unexpected(invalid("Raccourci invalide"));
    // An empty key is a success, and the caller gives it its meaning: an addition refuses it, a
    // system change treats it as no key sent, a reassignment reads it as unbinding.
    if (!key.empty() && !is_valid_hotkey(key)) return tl::unexpected(invalid(INVALID_HOTKEY_MESSAGE));
    return key;
}

// A field read as text whatever its kind (a number as written); nothing when absent or null.
std::optional<std::string> loose_text(const Json& body, const char* key) {
    // A number 5 comes out as "5" and true as "true", so a value of the wrong kind is judged by
    // the checks on the text rather than refused for its kind.
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Only the agent's side is normalised, so `key` must already be in that form. The first match in
// list order wins. The pointer points into `agents`, so the caller has to keep that vector alive
// and unchanged while using it.
const Agent* holder_of(const std::vector<Agent>& agents, const std::string& key, bool enabled_only = false) {
    for (const auto& a : agents)
        if (!a.hotkey.empty() && normalize_hotkey(a.hotkey) == key && (!enabled_only || a.enabled)) return &a;
    return nullptr;
}

// One wording for both refusals in the reassign route, the early check and the store's own, so the
// user reads the same sentence whichever one catches the conflict.
std::string taken_message(const std::string& holder) { return "Hotkey deja utilise par agent \"" + holder + "\""; }

// The holder's name in the store's refusal of a key already taken (between its quotes).
std::string holder_named_in(const Error& taken) {
    const std::string& msg = taken.message;
    auto q = msg.find('"');
    // Takes what lies between the first and the last quote, so a name that itself contains quotes
    // stays whole. For `agent "Bob"` the quotes are at 6 and 10, which gives 10 - 6 - 1 = 3
    // characters, Bob. Without a quote the name is empty.
    return q == std::string::npos ? "" : msg.substr(q + 1, msg.rfind('"') - q - 1);
}

}  // namespace

Result<HotkeyAddition> parse_hotkey_addition(const Json& body) {
    if (!body.is_null() && !body.is_object()) return tl::unexpected(invalid(INVALID_JSON_MESSAGE));
    // `body_text` answers in two layers: the outer result fails on a bad field, and the inner
    // optional is empty when there is no text. Both must be tested before `**raw` is read.
    auto raw = body_text(body, "key");
    if (!raw) return tl::unexpected(raw.error());
    if (!*raw) return tl::unexpected(invalid("Key required"));
    auto key = checked_key(**raw);
    if (!key) return tl::unexpected(key.error());
    // A key made only of spaces is present in the body but trims to nothing, so it needs this
    // second test to get the same answer as a missing one.
    if (key->empty()) return tl::unexpected(invalid("Key required"));
    auto label = body_text(body, "label");
    if (!label) return tl::unexpected(label.error());
    // A missing label becomes an empty one and is accepted. Its length is taken with `utf8_length`
    // after trimming, so accented letters do not use up the limit faster, unlike the byte count
    // applied to the key.
    HotkeyAddition addition{*key, trim(label->value_or(""))};
    if (utf8_length(addition.label) > HOTKEY_MAX_CHARS) return tl::unexpected(invalid("Libellé trop long"));
    return addition;
}

Result<SystemHotkeyChange> parse_system_hotkey_change(const Json& body) {
    if (!body.is_null() && !body.is_object()) return tl::unexpected(invalid(INVALID_JSON_MESSAGE));
    if (!body.is_object()) return tl::unexpected(invalid("JSON body required"));
    auto id = body_text(body, "id");
    if (!id) return tl::unexpected(id.error());
    if (!*id || (*id)->empty()) return tl::unexpected(invalid("id required"));
    SystemHotkeyChange change;
    change.id = **id;
    // `handle_system_hotkeys` lists this id with `editable` false. It is refused ahead of the
    // other fields so that the reply names the real reason and not an unknown id.
    if (change.id == "escape_x2") return tl::unexpected(invalid("Ce raccourci n'est pas modifiable"));
    if (auto text = loose_text(body, "key")) {
        auto key = checked_key(*text);
        if (!key) return tl::unexpected(key.error());
        // An empty key leaves `change.key` unset, so this route cannot clear a shortcut. With id
        // "history", key "" and mode "paste", only the mode changes; with key "" and no mode, the
        // request ends in "key ou mode requis".
        if (!key->empty()) change.key = *key;
    }
    if (auto mode = loose_text(body, "mode")) {
        // The id is tested before the value, so a mode sent for "repeat" is refused for the id
        // even when the mode itself is valid.
        if (change.id != "history") return tl::unexpected(invalid("Le mode est reserve au raccourci 'history'"));
        if (*mode != "clipboard" && *mode != "paste")
            return tl::unexpected(invalid("Mode invalide (valeurs: ['clipboard', 'paste'])"));
        change.mode = *mode;
    }
    if (!change.key && !change.mode) return tl::unexpected(invalid("key ou mode requis"));
    // The id is looked up only after the fields, which settles which fault is reported: an unknown
    // id sent without key or mode gets "key ou mode requis", not the id message.
    static const std::set<std::string> known = {"repeat", "history", "escape", "project_router"};
    if (!known.count(change.id)) return tl::unexpected(invalid("ID de raccourci invalide"));
    // Escape may stay the cancel key; any other combination is taken from every other program
    // once bound.
    if (change.key)
        if (auto refusal = hotkey_refusal(*change.key, change.id == "escape")) return tl::unexpected(invalid(*refusal));
    return change;
}

Result<HotkeyReassignment> parse_hotkey_reassignment(const Json& body) {
    if (!body.is_null() && !body.is_object()) return tl::unexpected(invalid(INVALID_JSON_MESSAGE));
    if (!body.is_object()) return tl::unexpected(invalid("JSON body required"));
    auto type = body_text(body, "type");
    if (!type) return tl::unexpected(type.error());
    // An absent type is an empty optional, which differs from both words, so it is refused too.
    // Both accepted words lead to the same record, which does not keep the type.
    if (*type != "agent" && *type != "profile") return tl::unexpected(invalid("Type must be \"agent\""));
    auto id = body_text(body, "id");
    if (!id) return tl::unexpected(id.error());
    if (!*id || (*id)->empty()) return tl::unexpected(invalid("ID required"));
    auto raw = body_text(body, "new_key");
    if (!raw) return tl::unexpected(raw.error());
    // A missing `new_key` and a blank one both become the empty key, which unbinds the agent.
    auto key = checked_key(raw->value_or(""));
    if (!key) return tl::unexpected(key.error());
    return HotkeyReassignment{**id, *key};
}

namespace {

Response handle_hotkeys_page(App& app, Request&) { return render_page(app, "hotkeys"); }

Response handle_list_hotkeys(const ApiServices& sv, Request&) {
    // The list is held in a local for the whole loop because `holder_of` returns pointers into it.
    auto agents = sv.agents().list_agents();
    Json out = Json::array();
    for (const auto& e : sv.pool().list_all()) {
        // Disabled agents count as holders here, so their combination is shown as used under their
        // name. `handle_all_hotkeys` asks for enabled agents only.
        const Agent* h = holder_of(agents, e.key);
        out.push_back({{"key", e.key},
                       {"label", e.label},
                       {"custom", e.custom},
                       {"used", h != nullptr},
                       {"usedBy", h ? Json(h->name) : Json(nullptr)}});
    }
    return Response::json(out);
}

// Checks run from the cheapest answer to the write: the body, then the pool, then whether the
// combination may be bound. Posting a key the pool already has succeeds without changing its
// label.
Response handle_add_hotkey(const ApiServices& sv, Request& req) {
    auto addition = parse_hotkey_addition(json_body(req));
    if (!addition) return error_reply(addition.error());
    const std::string& key = addition->key;
    // Already in the pool: left as it is (an entry an agent holds stays allowed).
    if (sv.pool().get_entry(key)) return ok_json({{"key", key}});
    if (auto refusal = hotkey_refusal(key)) return fail_json(*refusal, 400);
    auto added = sv.pool().add(key, addition->label);
    // The pool's not_found and conflict errors are mapped to 500, since at this point the request
    // itself has passed its checks and the fault lies in saving.
    if (!added)
        return refusal_or(added.error(), "Erreur de sauvegarde des raccourcis",
                          {{ErrorKind::not_found, 500}, {ErrorKind::conflict, 500}});
    return ok_json({{"key", key}});
}

Response handle_delete_hotkey(const ApiServices& sv, Request& req) {
    std::string raw = req.param("key");
    // Any agent holding the combination blocks its removal, enabled or not. The raw comparison
    // comes first and the normalised one catches a different spelling of the same keys.
    for (const auto& agent : sv.agents().list_agents())
        if (!agent.hotkey.empty() && (agent.hotkey == raw || normalize_hotkey(agent.hotkey) == normalize_hotkey(raw)))
            return fail_json("Hotkey utilise par agent \"" + agent.name + "\"", 400);
    // Three outcomes come back: an error means the pool could not be saved (500), false means
    // there was no such entry (404), and true means it was removed.
    auto removed = sv.pool().remove(normalize_hotkey(raw));
    if (!removed) return fail_json("Erreur de sauvegarde des raccourcis", 500);
    if (!*removed) return fail_json("Hotkey not found", 404);
    return ok_json();
}

Response handle_system_hotkeys(const ApiServices& sv, const std::function<bool()>& miniapp, Request&) {
    // One copy of the settings feeds the whole reply, so a key, its label and its `active` flag
    // agree even if the settings change meanwhile.
    SystemHotkeySettings s = sv.settings().system_hotkeys();
    Json modes = Json::array();
    // The two values must stay the ones `parse_system_hotkey_change` accepts, since a client sends
    // them back as `mode`.
    modes.push_back({{"value", "clipboard"}, {"label", "Copier dans le presse-papier"}});
    modes.push_back({{"value", "paste"}, {"label", "Coller dans la fenetre active"}});
    Json list = Json::array();
    // `active`: whether the key is bound now (the history key only in paste mode).
    list.push_back({{"id", "repeat"},
                    {"key", s.repeat},
                    {"label", label_or(s.repeat, "Non assigne")},
                    {"description", "Repeter la derniere action"},
                    {"category", "Utilitaire"},
                    {"active", !s.repeat.empty()}});
    // With a key set but the mode on "clipboard", the entry still shows its label while `active`
    // is false.
    list.push_back({{"id", "history"},
                    {"key", s.history},
                    {"label", label_or(s.history, "Non assigne")},
                    {"description", "Dernier resultat"},
                    {"category", "Historique"},
                    {"mode", s.history_output_mode},
                    {"mode_options", modes},
                    {"active", !s.history.empty() && s.history_output_mode == "paste"}});
    list.push_back({{"id", "escape"},
                    {"key", s.escape},
                    {"label", s.escape == "escape" ? std::string("Echap") : format_hotkey_label(s.escape)},
                    {"description", "Annuler action en cours"},
                    {"category", "Controle"}});
    // A fixed entry that reads nothing from the settings; the update route refuses its id.
    list.push_back({{"id", "escape_x2"},
                    {"key", "escape x2"},
                    {"label", "Echap x2"},
                    {"description", "Relancer l'application"},
                    {"category", "Controle"},
                    {"editable", false}});
    // The flag starts false and the read is guarded, so a failure costs only the project entry and
    // the other shortcuts are still listed.
    bool with_router = false;
    try {
        with_router = miniapp();
    } catch (...) {
        get_logger("api")->warn("Raccourcis système: état des mini-apps illisible, raccourci projets caché: {}",
                                current_exception_text());
    }
    if (with_router)
        list.push_back({{"id", "project_router"},
                        {"key", s.project_router},
                        {"label", label_or(s.project_router, "Non assigne")},
                        {"description", "Voix -> lancer un projet (selon ses mots-cles)"},
                        {"category", "Projets"}});
    return Response::json({{"hotkeys", list}});
}

Response handle_update_system_hotkey(const ApiServices& sv, Request& req) {
    auto change = parse_system_hotkey_change(json_body(req));
    if (!change) return error_reply(change.error());
    sv.settings().update_system_hotkey(change->id, change->key, change->mode);
    // The update call gives no result to test here, so a failed write is found by asking the
    // settings straight afterwards. The order matters: asked earlier, it could not tell of this
    // change.
    if (auto unsaved = sv.settings().save_failure()) return error_reply(*unsaved);
    // When key and mode are changed together, the restart message wins, because the new key waits
    // for a restart.
    return ok_json({{"message", change->key ? "Raccourci modifie. Redemarrez l'application pour appliquer."
                                            : "Mode mis a jour."}});
}

Response handle_layout_map(const ApiServices& sv, Request&) {
    std::string override_layout = sv.settings().keyboard().layout;
    // Any layout other than "auto" is a forced choice: the static map is used and the machine's
    // layout is not consulted.
    if (override_layout != "auto") {
        std::string upper;
        // The cast to unsigned char is required, as `std::toupper` is undefined for negative
        // values. The name shown for "azerty" is "AZERTY".
        for (char c : override_layout) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        Json map = Json::object();
        for (const auto& [code, ch] : get_static_layout_map(override_layout)) map[code] = ch;
        return Response::json({{"layout", {{"id", "override"}, {"name", upper}, {"family", override_layout}}},
                               {"map", map},
                               {"source", "override"}});
    }
    KeyboardLayoutInfo info = sv.detect_layout();
    Json map = Json::object();
    // Keys that give no character are left out, so a client must treat a missing code as having no
    // text.
    for (const auto& [code, ch] : sv.live_layout_map())
        if (!ch.empty()) map[code] = ch;
    return Response::json({{"layout", {{"id", info.id}, {"name", info.name}, {"family", info.family}}},
                           {"map", map},
                           {"source", "auto"}});
}

Response handle_pause_listening(const ApiServices& sv, Request&) {
    // The pause is requested with a duration of 120 seconds; a client that finishes sooner calls
    // the resume route.
    sv.control.pause_listening(HOTKEY_CAPTURE_PAUSE_S);
    return ok_json();
}

Response handle_resume_listening(const ApiServices& sv, Request&) {
    sv.control.resume_listening();
    return ok_json();
}

Response handle_hotkeys_status(const ApiServices& sv, Request&) {
    auto used = sv.agents().get_used_hotkeys();
    // The set merges spellings of one combination, so "Ctrl+A" and "ctrl+a" count once, and it
    // gives the reply a sorted list.
    std::set<std::string> used_set;
    for (const auto& k : used) used_set.insert(normalize_hotkey(k));
    auto keys = sv.pool().get_keys();
    Json available = Json::array();
    for (const auto& k : keys)
        if (!used_set.count(k)) available.push_back(k);
    // `total` counts the pool alone, while `used` may hold agent keys outside it. With a pool of
    // 3, one of them taken, and another agent on a key outside the pool, the reply has total 3,
    // two used and two available.
    return Response::json({{"total", keys.size()}, {"used", used_set}, {"available", available}});
}

Response handle_all_hotkeys(const ApiServices& sv, Request&) {
    auto agents = sv.agents().list_agents();
    Json used = Json::array();
    // Keys are sent as the agent stores them, not normalised, and an agent that is disabled or has
    // no key is skipped.
    for (const auto& ag : agents)
        if (ag.enabled && !ag.hotkey.empty())
            used.push_back({{"key", ag.hotkey},
                            {"label", format_hotkey_label(ag.hotkey)},
                            {"name", ag.name},
                            {"type", "agent"},
                            {"id", ag.id}});
    Json available = Json::array();
    for (const auto& e : sv.pool().list_all())
        if (!holder_of(agents, e.key, true))
            available.push_back({{"key", e.key}, {"label", e.label}, {"custom", e.custom}});
    return Response::json({{"used", used}, {"available", available}});
}

// Refusals are tried before the agent is updated, and the store has the last word on who holds the
// key. An empty key skips the pool and holder checks, since unbinding cannot conflict with
// anything.
Response handle_reassign_hotkey(const ApiServices& sv, Request& req) {
    auto reassignment = parse_hotkey_reassignment(json_body(req));
    if (!reassignment) return error_reply(reassignment.error());
    const std::string& id = reassignment->agent_id;
    const std::string& key = reassignment->key;
    AgentManager& agents = sv.agents();
    if (!key.empty()) {
        // A pool combination stays allowed (an agent may hold it already); a new one must be a
        // combination that can be bound.
        if (!sv.pool().get_entry(key))
            if (auto refusal = hotkey_refusal(key)) return fail_json(*refusal, 400);
        // The agent's own id is skipped so that giving it the key it already has is not a
        // conflict.
        for (const auto& ag : agents.list_agents())
            if (ag.id != id && !ag.hotkey.empty() && normalize_hotkey(ag.hotkey) == key)
                return fail_json(taken_message(ag.name), 400);
        // The pool entry is a by-product: its result is dropped, so a failed pool write does not
        // stop the agent from getting the key.
        if (!sv.pool().get_entry(key)) (void)sv.pool().add(key, format_hotkey_label(key));
    }
    if (!agents.get_agent(id)) return fail_json("Agent not found", 404);
    // The store checks the holder again under its lock: two reassignments at once cannot both
    // take the key.
    auto updated = agents.update_agent(id, {{"hotkey", key}});
    // This case must come before the general one below, so that the holder's name can be taken out
    // of the store's message and put in the usual sentence.
    if (!updated && is_hotkey_taken_error(updated.error()))
        return fail_json(taken_message(holder_named_in(updated.error())), 400);
    // Any other refusal of the store, a failed write included, is shown beside the key field.
    if (!updated) return error_reply(updated.error(), {{ErrorKind::conflict, 400}, {ErrorKind::io, 400}});
    // Covers an agent that was found just above but that the store no longer finds when it
    // updates.
    if (!*updated) return fail_json("Agent not found", 404);
    return ok_json({{"new_key", key}});
}

}  // namespace

void register_hotkeys_routes(App& app) {
    using std::bind_front;
    const ApiServices sv = api_services();
    // The directory is captured by value, so the function does not depend on `app`. The flags are
    // read again on each call, so a change shows without registering the routes again.
    const std::function<bool()> miniapp = [data_dir = app.config().data_dir] {
        return read_feature_flags(data_dir).miniapp;
    };
    Router& r = app.router();

    // `bind_front` stores copies of its arguments. `std::ref` makes the page handler use the real
    // `App`, which must therefore outlive the route; `sv` is a local and is copied into each of
    // the other handlers.
    r.get("/hotkeys", bind_front(handle_hotkeys_page, std::ref(app)));
    r.get("/api/hotkeys", bind_front(handle_list_hotkeys, sv));
    r.post("/api/hotkeys", bind_front(handle_add_hotkey, sv));
    r.del("/api/hotkeys/<path:key>", bind_front(handle_delete_hotkey, sv));
    r.get("/api/hotkeys/system", bind_front(handle_system_hotkeys, sv, miniapp));
    r.put("/api/hotkeys/system", bind_front(handle_update_system_hotkey, sv));
    r.get("/api/hotkeys/layout-map", bind_front(handle_layout_map, sv));
    r.post("/api/hotkeys/pause", bind_front(handle_pause_listening, sv));
    r.post("/api/hotkeys/resume", bind_front(handle_resume_listening, sv));
    r.get("/api/hotkeys/status", bind_front(handle_hotkeys_status, sv));
    r.get("/api/hotkeys/all", bind_front(handle_all_hotkeys, sv));
    r.post("/api/hotkeys/reassign", bind_front(handle_reassign_hotkey, sv));
}

}  // namespace orbelo::api
