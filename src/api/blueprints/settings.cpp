/*
 * Serves the settings page and the JSON routes behind it: user settings, API keys and their
 * providers, factory reset, orchestrator and vocabulary. A request with a body passes through
 * json_body, which throws a 400 on broken JSON, then through a parse function that returns either
 * a checked struct or an Error without touching any store. Only then does the handler call the
 * managers reached through ApiServices. Settings setters give no result here, so handlers ask
 * save_failure() afterwards to learn whether the change reached the disk.
 */
#include "api/blueprints/settings.hpp"

#include <algorithm>
#include <functional>

#include "agents/store/agent_manager.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/config_transfer.hpp"
#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/server.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config/api_keys.hpp"
#include "core/config/settings.hpp"
#include "core/llm/llm_provider.hpp"
#include "core/session/history.hpp"
#include "core/session/hotkeys_pool.hpp"
#include "core/session/shell.hpp"
#include "platform/platform.hpp"

namespace orbelo::api {

namespace {

auto logger() { return get_logger("api.settings"); }

// ASCII letters and the range U+00C0 to U+00FF, which holds the accented Latin-1 letters such as
// "é" and "Ü". Characters beyond that range do not count as letters.
bool is_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xFF); }

// Gives a list element as text whatever its JSON kind: a string without its quotes, null as
// "None", booleans as "True" or "False", and the rest as JSON, so 12 becomes "12".
std::string element_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

Json providers_json() {
    Json out = Json::array();
    for (const auto& p : get_available_providers())
        out.push_back({{"id", p.id}, {"name", p.name}, {"available", p.available}});
    return out;
}

Json orchestrator_json(const OrchestratorSettings& o) {
    return {{"provider", o.provider}, {"model", o.model ? Json(*o.model) : Json(nullptr)}, {"enabled", o.enabled}};
}

// The sections and fields PUT /api/settings applies; anything else in a body is left alone.
const std::vector<std::pair<const char*, std::vector<const char*>>>& applied_settings() {
    // This table only decides what is reported as ignored. A field newly applied by
    // parse_settings_update must be added here as well, or the answer would name it as ignored
    // although it took effect.
    static const std::vector<std::pair<const char*, std::vector<const char*>>> table = {
        {"audio", {"max_recording_seconds"}},    {"models", {"stt", "llm"}},
        {"permissions", {"allow_screenshots"}},  {"keyboard", {"layout"}},
        {"system_hotkeys", {"enter_to_finish"}},
    };
    return table;
}

// The keys of a body that the route does not apply, as "section" or "section.field".
std::vector<std::string> ignored_settings(const Json& body) {
    // Example: {"audio": {"max_recording_seconds": 60, "gain": 2}, "theme": "dark"} gives
    // "audio.gain" and "theme". An unknown section is named once, without its fields.
    std::vector<std::string> out;
    for (const auto& [key, value] : body.items()) {
        const auto& table = applied_settings();
        auto known = std::find_if(table.begin(), table.end(), [&](const auto& e) { return key == e.first; });
        if (known == table.end()) {
            out.push_back(key);
            continue;
        }
        // Coming from parse_settings_update, only a null can stop here, since section_of has
        // already refused a known section of any other non-object kind.
        if (!value.is_object()) continue;
        for (const auto& [field, unused] : value.items()) {
            (void)unused;
            const auto& fields = known->second;
            if (std::none_of(fields.begin(), fields.end(), [&](const char* f) { return field == f; }))
                out.push_back(key + "." + field);
        }
    }
    return out;
}

constexpr const char* CATEGORY_MESSAGE = "Catégorie invalide (llm, stt ou other)";

// Exact comparison, so "LLM" or " llm" is refused. CATEGORY_MESSAGE and the managed_key test spell
// out the same names and must follow a change made here.
bool known_category(const std::string& category) {
    return category == "llm" || category == "stt" || category == "other";
}

Error invalid(const std::string& message) { return Error{ErrorKind::invalid_input, message}; }

// A section of PUT /api/settings: nothing when absent or null, refused when not an object.
Result<const Json*> section_of(const Json& body, const char* key) {
    // Three outcomes to tell apart: an error, a null pointer for "not sent", and a pointer to the
    // section. The pointer leads into body itself and is valid only as long as that body lives
    // unchanged.
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return static_cast<const Json*>(nullptr);
    if (!it->is_object()) return tl::unexpected(invalid(INVALID_FIELD_MESSAGE));
    return &*it;
}

// A field of a section as sent; null counts as absent (the setters leave a null alone).
std::optional<Json> value_of(const Json* section, const char* key) {
    if (!section) return std::nullopt;
    auto it = section->find(key);
    if (it == section->end() || it->is_null()) return std::nullopt;
    return *it;
}

// Whether this provider's key is the hosted service's own, out of the user's hands.
bool managed_key(const std::function<bool()>& hosted, const APIProvider& p) {
    // The hosted state is asked again at every call, so the answer follows a backend configured
    // after the routes were registered. Custom providers and builtin ones outside the "llm"
    // category stay editable in either case.
    return hosted() && p.builtin && p.category == "llm";
}

}  // namespace

// Splits every element into words at commas and whitespace, drops the pieces without a letter and
// cuts the long ones to VOCAB_WORD_MAX_CHARS. Example: ["New York, 42", "API"] gives "New", "York"
// and "API". Order and duplicates are kept; a value that is not an array gives an empty list.
std::vector<std::string> normalize_vocabulary(const Json& words) {
    std::vector<std::string> out;
    if (!words.is_array()) return out;
    for (const Json& w : words) {
        std::string text = trim(element_text(w));
        std::string piece;
        // Ends the current piece: kept if it holds a letter, then cleared for the next one.
        // Consecutive separators call it with an empty piece, which adds nothing.
        auto flush = [&] {
            if (piece.empty()) return;
            bool letter = false;
            // The replacement character for undecodable bytes lies outside the ranges of
            // is_letter, so such bytes alone never make a piece count as a word.
            for (char32_t c : utf8_code_points(piece, U'\uFFFD')) letter = letter || is_letter(c);
            if (letter) out.push_back(utf8_truncate(piece, VOCAB_WORD_MAX_CHARS));
            piece.clear();
        };
        // Going byte by byte cannot cut a character in two: the separators are ASCII, and UTF-8
        // never uses ASCII bytes inside a longer sequence.
        for (char c : text) {
            if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
                flush();
            else
                piece += c;
        }
        // The last word of an element has no separator after it, so it needs its own flush. This
        // also keeps words from running together across elements.
        flush();
    }
    return out;
}

std::vector<std::string> factory_reset_names(bool preserve_memory) {
    // reset_data deletes in this order and reports the names in it. It recognises ".env" by this
    // exact spelling and takes that file through the key store, so the two must stay the same.
    std::vector<std::string> names = {"profiles.yaml", "agents.yaml", "hotkeys.yaml",
                                      "settings.yaml", ".env",        "history.jsonl"};
    if (!preserve_memory) names.push_back("memory.jsonl");
    return names;
}

// Checks a whole settings body before anything is applied, so a fault in one section leaves the
// others unchanged too. An empty object is refused like a missing body; an object with unknown
// keys only is accepted, and those keys come back in `ignored`.
Result<SettingsUpdate> parse_settings_update(const Json& body) {
    if (!body.is_null() && !body.is_object()) return tl::unexpected(invalid(INVALID_JSON_MESSAGE));
    if (body.is_null() || body.empty()) return tl::unexpected(invalid("No data"));
    SettingsUpdate u;
    // The model ids first, then the other sections in this order: the fault a body with
    // several is answered with.
    auto models = section_of(body, "models");
    if (!models) return tl::unexpected(models.error());
    if (*models)
        for (auto [key, field] : {std::pair{"stt", &SettingsUpdate::stt}, std::pair{"llm", &SettingsUpdate::llm}}) {
            auto id = body_text(**models, key);
            if (!id) return tl::unexpected(id.error());
            // Two levels of unwrapping: the Result says the field had a valid kind, the optional
            // inside says whether it was sent. Only a sent id goes to check_model_id; an absent
            // one is stored as absent below.
            if (*id)
                if (auto why = check_model_id(**id)) return tl::unexpected(invalid(*why));
            u.*field = *id;
        }
    // Ties a section and field name to the member that receives the value, so that one loop can
    // handle the four fields. Unlike the model ids, these values are kept as raw JSON and their
    // kind is not checked in this function.
    struct Field {
        const char* section;
        const char* name;
        std::optional<Json> SettingsUpdate::*value;
    };
    for (auto [section, name, value] : {Field{"audio", "max_recording_seconds", &SettingsUpdate::max_recording_seconds},
                                        Field{"permissions", "allow_screenshots", &SettingsUpdate::allow_screenshots},
                                        Field{"keyboard", "layout", &SettingsUpdate::layout},
                                        Field{"system_hotkeys", "enter_to_finish", &SettingsUpdate::enter_to_finish}}) {
        auto found = section_of(body, section);
        if (!found) return tl::unexpected(found.error());
        u.*value = value_of(*found, name);
    }
    u.ignored = ignored_settings(body);
    return u;
}

Result<ApiKeySave> parse_api_key_save(const Json& body) {
    if (!body.is_null() && !body.is_object()) return tl::unexpected(invalid(INVALID_JSON_MESSAGE));
    auto key = body_text(body, "api_key");
    if (!key) return tl::unexpected(key.error());
    // A missing or null key and a blank one get different messages: the first stops here, while "
    // " passes, is trimmed to nothing and is refused just below.
    if (!*key) return tl::unexpected(invalid("api_key requis"));
    ApiKeySave save;
    save.api_key = trim(**key);
    if (save.api_key.empty()) return tl::unexpected(invalid("Clé vide"));
    // check_env_value reports acceptance with an empty text, unlike check_model_id, which returns
    // nothing at all. It sees the trimmed key, the same text that is saved later.
    if (auto why = check_env_value(save.api_key); !why.empty()) return tl::unexpected(invalid(why));
    // The first of the two names that is given decides, the other is not read.
    for (const char* name : {"test", "test_first"}) {
        auto flag = body_flag(body, name);
        if (!flag) return tl::unexpected(flag.error());
        if (*flag) {
            save.test = **flag;
            break;
        }
    }
    return save;
}

Result<ApiKeyTrial> parse_api_key_trial(const Json& body) {
    if (!body.is_null() && !body.is_object()) return tl::unexpected(invalid(INVALID_JSON_MESSAGE));
    auto key = body_text(body, "api_key");
    if (!key) return tl::unexpected(key.error());
    ApiKeyTrial trial;
    // A missing or blank key is no error in a trial, so an empty request body is accepted as well.
    // The member then keeps its initial value, and the handler passes that on to test_api_key.
    if (*key && !trim(**key).empty()) trial.api_key = trim(**key);
    return trial;
}

Result<ProviderDraft> parse_provider_draft(const Json& body) {
    if (!body.is_null() && !body.is_object()) return tl::unexpected(invalid(INVALID_JSON_MESSAGE));
    if (body.is_null() || body.empty()) return tl::unexpected(invalid("Données requises"));
    auto name = body_text(body, "name");
    if (!name) return tl::unexpected(name.error());
    auto env_var = body_text(body, "env_var");
    if (!env_var) return tl::unexpected(env_var.error());
    ProviderDraft draft;
    draft.name = trim(name->value_or(""));
    draft.env_var = trim(env_var->value_or(""));
    // Tested after trimming, so a name of blanks alone is refused like a missing one.
    if (draft.name.empty() || draft.env_var.empty()) return tl::unexpected(invalid("name et env_var requis"));
    auto category = body_text(body, "category");
    if (!category) return tl::unexpected(category.error());
    // Absent or null means "other", but a category that is sent, even an empty text, must be one
    // of the three known ones.
    draft.category = category->value_or("other");
    if (!known_category(draft.category)) return tl::unexpected(invalid(CATEGORY_MESSAGE));
    auto description = body_text(body, "description");
    if (!description) return tl::unexpected(description.error());
    draft.description = description->value_or("");
    return draft;
}

Result<ProviderEdit> parse_provider_edit(const Json& body) {
    if (!body.is_null() && !body.is_object()) return tl::unexpected(invalid(INVALID_JSON_MESSAGE));
    if (body.is_null() || body.empty()) return tl::unexpected(invalid("Données requises"));
    ProviderEdit edit;
    // A null member pointer target means "leave as it is". The texts are taken as sent, without
    // the trimming parse_provider_draft does, and an empty text counts as a value, not as absent.
    for (auto [key, field] :
         {std::pair{"name", &ProviderEdit::name}, std::pair{"env_var", &ProviderEdit::env_var},
          std::pair{"description", &ProviderEdit::description}, std::pair{"category", &ProviderEdit::category}}) {
        auto text = body_text(body, key);
        if (!text) return tl::unexpected(text.error());
        edit.*field = *text;
    }
    if (edit.category && !known_category(*edit.category)) return tl::unexpected(invalid(CATEGORY_MESSAGE));
    return edit;
}

Result<FactoryResetRequest> parse_factory_reset(const Json& body) {
    FactoryResetRequest request;
    auto preserve = body_flag(body, "preserve_memory");
    if (!preserve) return tl::unexpected(preserve.error());
    // Memory is kept unless the body explicitly says false: an empty body, or one without the
    // field, spares memory.jsonl.
    request.preserve_memory = preserve->value_or(true);
    return request;
}

Result<OrchestratorUpdate> parse_orchestrator_update(const Json& body) {
    if (!body.is_null() && !body.is_object()) return tl::unexpected(invalid(INVALID_JSON_MESSAGE));
    if (body.is_null() || body.empty()) return tl::unexpected(invalid("No data"));
    OrchestratorUpdate u;
    auto provider = body_text(body, "provider");
    if (!provider) return tl::unexpected(provider.error());
    if (*provider) {
        const std::vector<std::string> known = provider_ids();
        if (std::find(known.begin(), known.end(), **provider) == known.end()) {
            std::string list;
            // With the ids "a" and "b" the message ends in "Disponibles: ['a', 'b']"; the first id
            // is added without a comma.
            for (const auto& id : known) list += (list.empty() ? "'" : ", '") + id + "'";
            return tl::unexpected(invalid("Provider inconnu: " + **provider + ". Disponibles: [" + list + "]"));
        }
        u.provider = *provider;
    }
    // Read by hand because body_text treats absent and null alike. Here an absent model leaves
    // u.model unset, while an explicit null is carried on as a JSON null, so update_orchestrator
    // can tell the two apart.
    if (auto model = body.find("model"); model != body.end()) {
        if (!model->is_null() && !model->is_string()) return tl::unexpected(invalid(INVALID_FIELD_MESSAGE));
        if (model->is_string())
            if (auto why = check_model_id(model->get<std::string>())) return tl::unexpected(invalid(*why));
        u.model = *model;
    }
    auto enabled = body_flag(body, "enabled");
    if (!enabled) return tl::unexpected(enabled.error());
    u.enabled = *enabled;
    return u;
}

Result<VocabularyUpdate> parse_vocabulary_update(const Json& body) {
    // Anything but an object (none, a list, a text) is no vocabulary: taken as one, it would
    // empty the user's list.
    if (!body.is_object()) return tl::unexpected(invalid("Format invalide"));
    // An object without "words" stands for an empty list and so clears the vocabulary. An explicit
    // null is not an array and is refused.
    Json words = Json::array();
    if (auto it = body.find("words"); it != body.end()) words = *it;
    if (!words.is_array()) return tl::unexpected(invalid("Format invalide"));
    VocabularyUpdate u{normalize_vocabulary(words)};
    // Words are counted after splitting: ["a b", "c"] counts as three. Over the limit the whole
    // update is refused, never cut short; the conflict kind lets the handler answer 403 where the
    // other refusals keep their usual status.
    if (u.words.size() > VOCAB_LIMIT_LOCAL)
        return fail(ErrorKind::conflict, "Limite atteinte (" + std::to_string(u.words.size()) + "/" +
                                             std::to_string(VOCAB_LIMIT_LOCAL) + " mots)");
    return u;
}

namespace {

Response handle_settings_page(App& app, Request&) { return render_page(app, "settings"); }

Response handle_get_settings(const ApiServices& sv, Request&) { return Response::json(sv.settings().get_all()); }

Response handle_update_settings(const ApiServices& sv, Request& req) {
    auto update = parse_settings_update(json_body(req));
    if (!update) return error_reply(update.error());
    SettingsManager& s = sv.settings();
    // Each setter receives its optional as parsed, set or not; the body as a whole has already
    // been accepted at this point.
    s.update_audio(update->max_recording_seconds);
    s.update_models(update->stt, update->llm);
    s.update_permissions(update->allow_screenshots);
    s.update_keyboard(update->layout);
    // The running control is told only when the field was sent, and after the setting has changed,
    // so that it can pick up the new value.
    if (update->enter_to_finish) {
        s.set_enter_to_finish(*update->enter_to_finish);
        sv.control.refresh_enter_to_finish();
    }
    if (auto unsaved = s.save_failure()) return error_reply(*unsaved);
    // What this route does not change is named, so that a caller never takes it for applied.
    Json answer = {{"settings", s.get_all()}};
    if (!update->ignored.empty()) answer["ignored"] = update->ignored;
    return ok_json(std::move(answer));
}

Response handle_keyboard_detected(const ApiServices& sv, Request&) {
    KeyboardLayoutInfo detected = sv.detect_layout();
    std::string override_layout = sv.settings().keyboard().layout;
    // A layout chosen by the user wins; "auto" falls back to the detected family, and a detection
    // without a family to "qwerty". With "auto" and a detected "azerty" the result is "azerty".
    std::string family = override_layout != "auto" ? override_layout
                         : detected.family.empty() ? "qwerty"
                                                   : detected.family;
    return Response::json({{"detected", {{"id", detected.id}, {"name", detected.name}, {"family", detected.family}}},
                           {"override", override_layout},
                           {"effective_family", family}});
}

Response handle_screenshot_permission(const ApiServices& sv, Request&) {
    bool allowed = sv.settings().permissions().allow_screenshots;
    // Only macOS gates screen capture behind a system permission.
    const bool mac = std::string(platform::system_name()) == "darwin";
    // The system is asked only on macOS and only when the app's own setting allows screenshots. In
    // the other cases os_permission is true without a check, so it is to be read together with
    // `allowed` and `needs_os_permission`.
    return Response::json({{"allowed", allowed},
                           {"platform", platform::system_name()},
                           {"os_permission", mac && allowed ? shell().check_screen_recording_permission() : true},
                           {"needs_os_permission", mac}});
}

Response handle_request_screen_recording(Request&) {
    // Elsewhere there is nothing to ask for, so the request succeeds with a message instead of
    // failing.
    if (std::string(platform::system_name()) != "darwin") return ok_json({{"message", "Not needed on this platform"}});
    if (!shell().request_screen_recording_permission()) return fail_json("Failed to request permission", 500);
    return ok_json();
}

Response handle_mark_setup(const ApiServices& sv, Request&) {
    sv.settings().set_setup_completed(true);
    if (auto unsaved = sv.settings().save_failure()) return error_reply(*unsaved);
    return ok_json();
}

Response handle_list_api_keys(const ApiServices& sv, Request&) {
    return Response::json(sv.keys().get_all_status().to_json());
}

Response handle_save_api_key(const ApiServices& sv, const std::function<bool()>& hosted, Request& req) {
    ApiKeyManager& keys = sv.keys();
    auto provider = keys.get_provider(req.param("provider_id"));
    if (!provider) return fail_json("Provider inconnu", 404);
    // Refused before the body is read, so a managed key answers 403 whatever was sent. The delete
    // route makes the same check.
    if (managed_key(hosted, *provider)) return fail_json("Clé gérée par Orbelo", 403);
    auto save = parse_api_key_save(json_body(req));
    if (!save) return error_reply(save.error());
    // The test comes before the save: a key that fails it is not stored by this request, and the
    // previous one is not overwritten.
    if (save->test) {
        KeyTestResult result = keys.test_api_key(provider->id, save->api_key);
        if (!result.ok) return fail_json("Test échoué: " + result.message, 400);
    }
    if (auto saved = keys.save_api_key(provider->id, save->api_key); !saved) {
        // The detail goes to the log only; the caller gets a general message with the 500.
        logger()->error("Sauvegarde de la clé {}: {}", provider->id, saved.error().detail);
        return fail_json("Erreur de sauvegarde", 500);
    }
    return ok_json({{"message", "Clé sauvegardée"}});
}

Response handle_delete_api_key(const ApiServices& sv, const std::function<bool()>& hosted, Request& req) {
    ApiKeyManager& keys = sv.keys();
    auto provider = keys.get_provider(req.param("provider_id"));
    if (!provider) return fail_json("Provider inconnu", 404);
    if (managed_key(hosted, *provider)) return fail_json("Clé gérée par Orbelo", 403);
    if (auto done = keys.delete_api_key(provider->id); !done) return fail_json("Erreur de suppression", 500);
    return ok_json({{"message", "Clé supprimée"}});
}

Response handle_test_api_key(const ApiServices& sv, Request& req) {
    ApiKeyManager& keys = sv.keys();
    auto provider = keys.get_provider(req.param("provider_id"));
    if (!provider) return fail_json("Provider inconnu", 404);
    auto trial = parse_api_key_trial(json_body(req));
    if (!trial) return error_reply(trial.error());
    // A key that fails the test is a normal result of this route, reported as ok false with its
    // message. The save route, in contrast, turns the same result into a 400.
    KeyTestResult result = keys.test_api_key(provider->id, trial->api_key);
    return Response::json({{"ok", result.ok}, {"message", result.message}});
}

Response handle_add_provider(const ApiServices& sv, Request& req) {
    auto draft = parse_provider_draft(json_body(req));
    if (!draft) return error_reply(draft.error());
    auto added = sv.keys().add_custom_provider(draft->name, draft->env_var, draft->description, draft->category);
    // A write that fails is answered as a refusal, beside the form that asked for it.
    if (!added) return error_reply(added.error(), {{ErrorKind::conflict, 400}, {ErrorKind::io, 400}});
    return ok_json({{"provider", added->to_json()}});
}

Response handle_update_provider(const ApiServices& sv, Request& req) {
    ApiKeyManager& keys = sv.keys();
    auto provider = keys.get_provider(req.param("provider_id"));
    if (!provider) return fail_json("Provider inconnu", 404);
    if (provider->builtin) return fail_json("Impossible de modifier un provider builtin", 400);
    auto edit = parse_provider_edit(json_body(req));
    if (!edit) return error_reply(edit.error());
    // Holds only the fields that were sent, so update_custom_provider can leave the others alone.
    // A null or missing field in the request never appears here.
    Json fields = Json::object();
    for (auto [key, value] : {std::pair{"name", &edit->name}, std::pair{"env_var", &edit->env_var},
                              std::pair{"description", &edit->description}, std::pair{"category", &edit->category}})
        if (*value) fields[key] = **value;
    auto updated = keys.update_custom_provider(provider->id, fields);
    // A provider gone since it was read counts as a failed update.
    if (!updated)
        return refusal_or(updated.error(), "Erreur mise à jour",
                          {{ErrorKind::conflict, 400}, {ErrorKind::not_found, 500}});
    return ok_json({{"provider", updated->to_json()}});
}

// Deletes the provider's key before the provider itself. The result of the key deletion is
// ignored, so a failure there does not prevent the removal; only the removal decides between
// success and 500.
Response handle_delete_provider(const ApiServices& sv, Request& req) {
    ApiKeyManager& keys = sv.keys();
    auto provider = keys.get_provider(req.param("provider_id"));
    if (!provider) return fail_json("Provider inconnu", 404);
    if (provider->builtin) return fail_json("Impossible de supprimer un provider builtin", 400);
    (void)keys.delete_api_key(provider->id);
    if (!keys.delete_custom_provider(provider->id)) return fail_json("Erreur suppression", 500);
    return ok_json({{"message", "Provider supprimé"}});
}

Response handle_env_vars(const ApiServices& sv, Request&) {
    ApiKeyManager& keys = sv.keys();
    Json out = Json::array();
    for (const auto& p : keys.get_all_providers()) {
        auto value = keys.env(p.env_var);
        // Reports whether a key seems to be set, never its value. The length must exceed 10: a
        // value of 10 characters shows as not configured, one of 11 as configured.
        out.push_back({{"env_var", p.env_var}, {"name", p.name}, {"configured", value && value->size() > 10}});
    }
    return Response::json(out);
}

// Deletes the factory-reset files of the data folder and has every store forget what it held;
// the names deleted. Throws when a file cannot be removed.
std::vector<std::string> reset_data(const ApiServices& sv, bool preserve_memory) {
    std::vector<std::string> deleted;
    ApiKeyManager& keys = sv.keys();
    // Must be read before any file goes: reregister_hotkeys needs the agents from before the reset
    // as well as the new ones.
    const std::vector<Agent> before = sv.agents().list_agents();
    for (const auto& name : factory_reset_names(preserve_memory)) {
        if (name == ".env") {
            // The key store's own file, so that its memory forgets the keys too.
            auto gone = keys.forget_env_file();
            if (!gone) throw std::runtime_error(gone.error().detail);
            std::error_code ec;
            // The key store may keep its file somewhere else. A separate .env in the data folder
            // is then removed too, and the name is still reported only once.
            bool other = keys.env_file() != sv.data_dir / name && fs::exists(sv.data_dir / name, ec);
            if (other) fs::remove(sv.data_dir / name);
            if (*gone || other) deleted.push_back(name);
            continue;
        }
        fs::path target = sv.data_dir / name;
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is gone is still found,
        // and a link to a folder is removed as a link without emptying that folder. A missing file
        // is skipped and not reported.
        if (!fs::exists(fs::symlink_status(target, ec))) continue;
        if (fs::is_directory(fs::symlink_status(target, ec)))
            fs::remove_all(target);
        else
            fs::remove(target);
        deleted.push_back(name);
    }
    // A failed reload of the agents or the settings is only logged: the files are already gone,
    // and the remaining stores still have to be reloaded.
    try {
        sv.agents().reload();
    } catch (const std::exception& e) {
        logger()->debug("Could not reinstall starter pack: {}", e.what());
    }
    try {
        sv.settings().reload();
    } catch (const std::exception& e) {
        logger()->debug("Could not reload settings: {}", e.what());
    }
    // What memory still holds would otherwise write the deleted files back.
    sv.history().reload();
    sv.pool().reload();
    // Last, because the second list must be the agents as they stand after the reload above.
    sv.control.reregister_hotkeys(before, sv.agents().list_agents());
    return deleted;
}

Response handle_factory_reset(const ApiServices& sv, Request& req) {
    auto request = parse_factory_reset(json_body(req));
    if (!request) return error_reply(request.error());
    // Anything reset_data throws ends here, possibly after some files were deleted; the 500 then
    // carries no list of them.
    try {
        const std::vector<std::string> deleted = reset_data(sv, request->preserve_memory);
        std::string message = "Aucun fichier trouvé";
        if (!deleted.empty()) {
            message = "Supprimé: ";
            for (std::size_t i = 0; i < deleted.size(); ++i) message += (i ? ", " : "") + deleted[i];
        }
        return ok_json({{"message", message}, {"deleted", deleted}});
    } catch (const std::exception& e) {
        logger()->error("Failed to reset data: {}", e.what());
        return fail_json("Settings error", 500);
    }
}

Response handle_open_data_folder(const ApiServices& sv, Request&) {
    auto opened = sv.control.open_folder(sv.data_dir);
    if (!opened) {
        logger()->error("Failed to open data folder: {}", opened.error().message);
        return fail_json("Settings error", 500);
    }
    return ok_json();
}

Response handle_orchestrator_providers(Request&) { return Response::json(providers_json()); }

Response handle_get_orchestrator(const ApiServices& sv, Request&) {
    return Response::json(orchestrator_json(sv.settings().orchestrator()));
}

Response handle_update_orchestrator(const ApiServices& sv, Request& req) {
    auto update = parse_orchestrator_update(json_body(req));
    if (!update) return error_reply(update.error());
    // Tests whether the field was sent, not what it holds, so enabled = false is passed on as a
    // JSON false and not mistaken for absent. The model needs no conversion, as it was parsed as
    // JSON.
    auto as_value = [](const auto& field) { return field ? SettingValue(Json(*field)) : std::nullopt; };
    SettingsManager& s = sv.settings();
    s.update_orchestrator(as_value(update->provider), update->model, as_value(update->enabled));
    if (auto unsaved = s.save_failure()) return error_reply(*unsaved);
    return ok_json({{"settings", orchestrator_json(s.orchestrator())}});
}

Response handle_orchestrator_status(const ApiServices& sv, Request&) {
    OrchestratorSettings o = sv.settings().orchestrator();
    Json providers = providers_json();
    // Stays false when the configured provider is not among the known ones.
    bool available = false;
    for (const auto& p : providers)
        if (p["id"] == o.provider) available = p["available"].get<bool>();
    return Response::json({{"enabled", o.enabled},
                           {"provider", o.provider},
                           {"provider_available", available},
                           {"model", o.model ? Json(*o.model) : Json(nullptr)},
                           {"providers", providers}});
}

Response handle_get_vocabulary(const ApiServices& sv, Request&) {
    return Response::json({{"words", sv.settings().stt().custom_vocabulary}, {"max_words", VOCAB_LIMIT_LOCAL}});
}

Response handle_update_vocabulary(const ApiServices& sv, Request& req) {
    auto update = parse_vocabulary_update(json_body(req));
    // Over the limit is the plan's refusal.
    if (!update) return error_reply(update.error(), {{ErrorKind::conflict, 403}});
    sv.settings().update_stt(update->words);
    if (auto unsaved = sv.settings().save_failure()) return error_reply(*unsaved);
    // Answers with the words after splitting and filtering, which may differ from what was sent,
    // so the caller can show the list as handed to the settings.
    return ok_json({{"words", update->words}});
}

}  // namespace

void register_settings_routes(App& app) {
    using std::bind_front;
    // bind_front copies these services into each handler that takes them, so the routes do not
    // depend on this local variable once registration returns.
    const ApiServices sv = api_services();
    // Without a backend_configured function in the configuration this is false, and no key counts
    // as managed.
    const std::function<bool()> hosted = [configured = app.config().backend_configured] {
        return configured && configured();
    };
    Router& r = app.router();

    // The app goes in by reference, since bind_front would otherwise copy it; it must therefore
    // outlive the route.
    r.get("/settings", bind_front(handle_settings_page, std::ref(app)));
    r.get("/api/settings", bind_front(handle_get_settings, sv));
    r.put("/api/settings", bind_front(handle_update_settings, sv));
    r.get("/api/settings/keyboard-detected", bind_front(handle_keyboard_detected, sv));
    r.get("/api/settings/screenshot-permission", bind_front(handle_screenshot_permission, sv));
    r.post("/api/settings/request-screen-recording", handle_request_screen_recording);
    r.post("/api/settings/mark-setup", bind_front(handle_mark_setup, sv));

    r.get("/api/settings/api-keys", bind_front(handle_list_api_keys, sv));
    // The name between the angle brackets is the one the handlers pass to req.param, so both have
    // to be renamed together.
    r.put("/api/settings/api-keys/<provider_id>", bind_front(handle_save_api_key, sv, hosted));
    r.del("/api/settings/api-keys/<provider_id>", bind_front(handle_delete_api_key, sv, hosted));
    r.post("/api/settings/api-keys/<provider_id>/test", bind_front(handle_test_api_key, sv));
    r.post("/api/settings/api-providers", bind_front(handle_add_provider, sv));
    r.put("/api/settings/api-providers/<provider_id>", bind_front(handle_update_provider, sv));
    r.del("/api/settings/api-providers/<provider_id>", bind_front(handle_delete_provider, sv));
    r.get("/api/settings/env-vars", bind_front(handle_env_vars, sv));

    r.post("/api/settings/reset", bind_front(handle_factory_reset, sv));
    r.post("/api/settings/open-data-folder", bind_front(handle_open_data_folder, sv));

    r.get("/api/orchestrator/providers", handle_orchestrator_providers);
    r.get("/api/orchestrator/settings", bind_front(handle_get_orchestrator, sv));
    r.put("/api/orchestrator/settings", bind_front(handle_update_orchestrator, sv));
    r.get("/api/orchestrator/status", bind_front(handle_orchestrator_status, sv));

    r.get("/api/settings/vocabulary", bind_front(handle_get_vocabulary, sv));
    r.put("/api/settings/vocabulary", bind_front(handle_update_vocabulary, sv));

    register_config_transfer_routes(app);
}

}  // namespace orbelo::api
