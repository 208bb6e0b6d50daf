/*
 * Turns HTTP requests about automations into calls on the shared automation store and scheduler,
 * and turns their results into JSON answers. On creation and change, the body first becomes a
 * checked spec or update, then a missing webhook secret is filled in, and then the store writes
 * it; a refusal at an earlier step leaves the store untouched. Manual runs and incoming webhooks
 * both end in the scheduler, but a webhook must first pass its signature check. The handlers keep
 * no state between requests, so each one fetches the store again and allows for a record that has
 * gone in the meantime.
 */
#include "api/blueprints/automation.hpp"

#include <cstdlib>
#include <functional>
#include <map>

#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/multipart.hpp"
#include "api/rate_limiter.hpp"
#include "api/responses.hpp"
#include "api/server.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "workspace/automations/automation_store.hpp"
#include "workspace/automations/scheduler.hpp"
#include "workspace/projects/project_store.hpp"

namespace orbelo::api {

namespace au = orbelo::automations;

namespace {

// Shared by the handlers that take an id, so a record missing at the first lookup and one deleted
// midway give the same answer.
constexpr const char* NOT_FOUND = "Automation introuvable";
constexpr const char* NOT_WEBHOOK = "Cette automation n'est pas de type webhook";
// One text for every 401 of the webhook receiver; giving the cases separate texts would reveal
// which ids exist.
constexpr const char* BAD_SIGNATURE = "Signature invalide";
// 1024 * 1024 = 1,048,576 bytes. The 413 text at registration spells this limit out as 1 Mo, so
// change the two together.
constexpr std::size_t MAX_WEBHOOK_BODY = 1024 * 1024;
// Per client address; webhook senders retry, a flood is refused before any lookup.
constexpr const char* WEBHOOK_RATE = "60 per minute";

auto logger() { return get_logger("api.automation"); }

// Throws rather than returning a response, so it can open any handler, including the page's
// lambda. With the feature off, the caller sees a 404 as if the route did not exist.
void require_enabled() {
    if (!au::is_automation_enabled()) throw HttpError(404, "Route introuvable");
}

// Python-like truth of a JSON value.
bool truthy(const Json& v) {
    // Examples: null, 0, 0.0, "", [] and {} are false; "false", "0" and [0] are true, because text
    // and containers are judged by emptiness and not by content.
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// A number, an object or a missing field gives the same empty text as a blank string, so callers
// test for emptiness alone.
std::string text_of(const Json& v) { return v.is_string() ? trim(v.get<std::string>()) : std::string(); }

// Trimming comes first, so a name made of spaces is refused as missing and outer spaces do not
// count towards the length.
Result<std::string> name_of(const Json& v) {
    std::string name = text_of(v);
    if (name.empty()) return refused("Nom requis");
    // Counts characters and not bytes: 200 accented letters take 400 bytes in UTF-8 and still
    // count as 200. The number in the message is written by hand and must follow MAX_NAME_CHARS.
    if (utf8_length(name) > au::MAX_NAME_CHARS) return refused("Nom trop long (max 200 caracteres)");
    if (auto e = check_control_characters(name, "Nom")) return refused(*e);
    return name;
}

// Anything false (null, 0, "", [], {}) for no inputs.
Result<Json> inputs_of(const Json& v) {
    // The truth test precedes the type test, so false, 0 and [] become an empty object, while a
    // non-empty array or text is refused below.
    if (!truthy(v)) return Json::object();
    if (!v.is_object()) return refused("inputs doit etre un objet");
    return v;
}

// normalize_trigger answers with either a text, which is the reason for refusal, or the normalised
// JSON. The normalised form is what gets stored, not the body's own value.
Result<Json> trigger_of(const Json& v) {
    auto n = au::normalize_trigger(v);
    if (auto* e = std::get_if<std::string>(&n)) return refused(*e);
    return std::get<Json>(std::move(n));
}

// The detail goes to the log alone; the client gets a generic 500.
Response store_failed(const Error& e) {
    logger()->error("automations: {} ({})", e.message, e.detail);
    return fail_json("Erreur interne", 500);
}

// A stored automation in an answer: never its secret. A secret this request generated is
// shown once, beside it.
Response automation_answer(const au::Automation& a, const std::optional<std::string>& generated) {
    Json body = {{"automation", a.to_public_json()}};
    if (generated) body["generated_webhook_secret"] = *generated;
    return ok_json(body);
}

// Changes A to Z only, whatever the locale; bytes of multi-byte characters pass through untouched.
std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Splits on '&' and '=' before decoding, so an encoded %26 or %3D stays inside its value. Example:
// "a=1&a=2&b" gives a = "1" and b = "".
std::map<std::string, std::string> url_encoded_fields(const std::string& body) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // The last pair sets amp to body.size(), so start becomes size + 1 and the loop ends. When
    // start equals size, as for an empty body or a trailing '&', substr gives an empty pair, which
    // is skipped.
    while (start <= body.size()) {
        std::size_t amp = body.find('&', start);
        if (amp == std::string::npos) amp = body.size();
        const std::string pair = body.substr(start, amp - start);
        start = amp + 1;
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string key = url_decode(pair.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : url_decode(pair.substr(eq + 1));
        // Cleaned after decoding, since percent escapes can produce bytes that are not valid
        // UTF-8, and the JSON library throws when it serialises such text.
        out.emplace(sanitize_utf8(key), sanitize_utf8(value));  // first value of each field
    }
    return out;
}

// A substring test, so "application/json; charset=utf-8" and types such as
// "application/cloudevents+json" both count.
bool json_content(const Request& req) {
    return lower_ascii(req.header("content-type")).find("json") != std::string::npos;
}

// Tries JSON first, then a form. Unreadable JSON, or a false value such as {} or 0, falls through;
// with a plain JSON content type neither form branch applies and the payload is {}. Uploaded
// files, meaning parts with a filename, are left out.
Json webhook_payload(const Request& req) {
    const std::string type = lower_ascii(req.header("content-type"));
    if (json_content(req)) {
        auto j = parse_json(req.body);
        if (!j)
            logger()->info("Webhook : corps JSON illisible, lu comme formulaire ({})", j.error().message);
        else if (truthy(*j))
            return std::move(*j);
    }
    Json fields = Json::object();
    if (type.find("application/x-www-form-urlencoded") != std::string::npos) {
        for (const auto& [k, v] : url_encoded_fields(req.body)) fields[k] = v;
    } else if (auto boundary = multipart_boundary(req.header("content-type"))) {
        if (auto parts = parse_multipart(req.body, *boundary))
            for (const auto& p : *parts)
                if (!p.filename && !fields.contains(p.name))
                    fields[sanitize_utf8(p.name)] = sanitize_utf8(std::string(p.data));
    }
    return fields;
}

// The first header wins whenever it is not empty: a wrong value there is not retried with the
// second one.
std::string received_signature(const Request& req) {
    std::string v = req.header("x-hub-signature-256");
    if (v.empty()) v = req.header("x-orbelo-signature");
    return v;
}

// Removes every trailing slash, so that joining a path that begins with '/' does not double it.
std::string without_trailing_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

// Stops at the first refusal, so the client learns of one problem at a time. The project lookup is
// passed in as a function, which keeps this parser independent of the project store.
Result<au::NewAutomation> parse_new_automation(const Json& body,
                                               const std::function<bool(const std::string&)>& project_exists) {
    au::NewAutomation out;
    auto name = name_of(member(body, "name"));
    if (!name) return tl::unexpected(name.error());
    out.name = std::move(*name);
    out.project_id = text_of(member(body, "project_id"));
    if (out.project_id.empty()) return refused("Projet requis");
    if (!project_exists(out.project_id)) return fail(ErrorKind::not_found, "Projet introuvable");
    auto inputs = inputs_of(member(body, "inputs"));
    if (!inputs) return tl::unexpected(inputs.error());
    out.inputs = std::move(*inputs);
    auto trigger = trigger_of(member(body, "trigger"));
    if (!trigger) return tl::unexpected(trigger.error());
    out.trigger = std::move(*trigger);
    out.enabled = truthy(member(body, "enabled"));
    out.hosted = truthy(member(body, "hosted"));
    // A blank secret leaves the field unset here, whereas an update keeps the blank; the two cases
    // mean different things to the code that fills in secrets.
    if (std::string secret = text_of(member(body, "webhook_secret")); !secret.empty()) out.webhook_secret = secret;
    return out;
}

// Fields the body does not name stay unset in the result, which is how the update tells "leave
// alone" from a new value.
Result<au::AutomationUpdate> parse_automation_update(const Json& body) {
    au::AutomationUpdate out;
    // The presence test must come before body["name"]: indexing a const JSON object with a missing
    // key is undefined behaviour in the JSON library. The same holds for each field below.
    if (has_field(body, "name")) {
        auto name = name_of(body["name"]);
        if (!name) return tl::unexpected(name.error());
        out.name = std::move(*name);
    }
    // A named but false value, such as null, is a real change: it replaces the inputs with an
    // empty object.
    if (has_field(body, "inputs")) {
        auto inputs = inputs_of(body["inputs"]);
        if (!inputs) return tl::unexpected(inputs.error());
        out.inputs = std::move(*inputs);
    }
    if (has_field(body, "trigger")) {
        auto trigger = trigger_of(body["trigger"]);
        if (!trigger) return tl::unexpected(trigger.error());
        out.trigger = std::move(*trigger);
    }
    if (has_field(body, "enabled")) out.enabled = truthy(body["enabled"]);
    if (has_field(body, "hosted")) out.hosted = truthy(body["hosted"]);
    if (has_field(body, "webhook_secret")) out.webhook_secret = text_of(body["webhook_secret"]);
    return out;
}

namespace {

bool project_exists(const std::string& id) { return workspace::get_project_store()->get_project(id).has_value(); }

// The project store is optional here: if it cannot be obtained, the automations are still listed,
// without project_name and last_run_ok.
Response handle_list_automations(Request&) {
    auto store = au::get_automation_store();
    std::shared_ptr<workspace::ProjectStore> projects;
    try {
        projects = workspace::get_project_store();
    } catch (const std::exception& e) {
        logger()->warn("automations: magasin de projets indisponible: {}", e.what());
    }
    Json list = Json::array();
    for (const auto& item : store->list_automations()) {
        Json j = item.to_public_json();
        if (projects) {
            try {
                auto p = projects->get_project(item.project_id);
                // Null means that the project was not found, which differs from the key being
                // absent when the project store failed.
                j["project_name"] = p ? Json(p->name) : Json(nullptr);
                auto runs = store->list_runs(item.id, 1);
                j["last_run_ok"] = runs.empty() ? Json(nullptr) : Json(runs.front().ok);
            } catch (const std::exception& e) {
                logger()->warn("automations: magasin de projets indisponible: {}", e.what());
                // After one failure the store is dropped, so the remaining automations skip these
                // lookups instead of failing and logging one by one.
                projects.reset();
            }
        }
        list.push_back(std::move(j));
    }
    return ok_json({{"automations", list}});
}

Response handle_create_automation(Request& req) {
    auto spec = parse_new_automation(req.json_lenient(), project_exists);
    if (!spec) return error_reply(spec.error());
    // Must run before the store call, so that the secret shown in the answer is the one saved with
    // the automation.
    const auto generated = au::add_missing_webhook_secret(*spec);
    auto created = au::get_automation_store()->create_automation(*spec);
    if (!created) return store_failed(created.error());
    return automation_answer(*created, generated);
}

Response handle_get_automation(Request& req) {
    auto found = au::get_automation_store()->get_automation(req.param("automation_id"));
    if (!found) return fail_json(NOT_FOUND, 404);
    return ok_json({{"automation", found->to_public_json()}});
}

Response handle_update_automation(Request& req) {
    const std::string id = req.param("automation_id");
    auto store = au::get_automation_store();
    // The current record serves twice: an unknown id gets its 404 before the body is judged, and
    // the secret step can see the stored values that the update does not mention.
    auto current = store->get_automation(id);
    if (!current) return fail_json(NOT_FOUND, 404);
    auto update = parse_automation_update(req.json_lenient());
    if (!update) return error_reply(update.error());
    const auto generated = au::add_missing_webhook_secret(*update, *current);
    auto updated = store->update_automation(id, *update);
    // Two layers to unwrap: the outer result fails on a store error (500), while an empty inner
    // value means that the automation vanished after the lookup above (404).
    if (!updated) return store_failed(updated.error());
    if (!*updated) return fail_json(NOT_FOUND, 404);
    return automation_answer(**updated, generated);
}

Response handle_delete_automation(Request& req) {
    if (!au::get_automation_store()->delete_automation(req.param("automation_id"))) return fail_json(NOT_FOUND, 404);
    return ok_json();
}

Response handle_run_now(Request& req) {
    const std::string id = req.param("automation_id");
    if (!au::get_automation_store()->get_automation(id)) return fail_json(NOT_FOUND, 404);
    auto run = au::get_scheduler().run_now(id);
    // Covers an automation deleted between the check above and the run.
    if (!run) return fail_json(NOT_FOUND, 404);
    // "ok" repeats the run's own outcome, so a run that failed is still reported with its record
    // rather than as a request error.
    return Response::json(Json{{"ok", run->ok}, {"run", run->to_json()}});
}

Response handle_list_runs(Request& req) {
    const std::string id = req.param("automation_id");
    auto store = au::get_automation_store();
    if (!store->get_automation(id)) return fail_json(NOT_FOUND, 404);
    Json list = Json::array();
    for (const auto& run : store->list_runs(id, au::DEFAULT_RUNS_LIMIT)) list.push_back(run.to_json());
    return ok_json({{"runs", list}});
}

// Refusals are {error} alone, without "ok".
Response handle_webhook_url(Request& req) {
    const std::string id = req.param("automation_id");
    auto found = au::get_automation_store()->get_automation(id);
    if (!found) return Response::json(Json{{"error", NOT_FOUND}}, 404);
    if (found->trigger_type() != "webhook") return Response::json(Json{{"error", NOT_WEBHOOK}}, 400);
    std::string url;
    if (found->hosted) {
        // getenv returns null for an unset variable, hence the fallback to "". Unset, blank and
        // slash-only values all end in the 503.
        const char* env = std::getenv("WORKER_WEBHOOK_BASE_URL");
        std::string base = without_trailing_slash(trim(env ? env : ""));
        if (base.empty()) return Response::json(Json{{"error", "WORKER_WEBHOOK_BASE_URL non configuré"}}, 503);
        url = base + "/webhooks/" + id;
    } else {
        // Built from the Host header of this very request, so the address shown depends on how the
        // caller reached the server.
        url = without_trailing_slash("http://" + req.header("host")) + "/api/webhooks/" + id;
    }
    return Response::json(Json{{"url", url}, {"hosted", found->hosted}});
}

// The order matters: signature, then type, enabled flag, nesting depth, and only then the
// scheduler. The later refusals describe the automation, so they must stay behind the signature
// check.
Response handle_webhook(Request& req) {
    const std::string id = req.param("automation_id");
    // An id of the wrong shape never reaches the store; it becomes an empty result and gets the
    // same 401 as an unknown one.
    auto found =
        au::is_valid_record_id(id) ? au::get_automation_store()->get_automation(id) : std::optional<au::Automation>();
    // Nothing about the automation is told before the signature passes: an unknown id, an
    // automation without a secret and a wrong signature all answer alike.
    const std::string expected = found && found->webhook_secret
                                     ? au::webhook_signature(*found->webhook_secret, req.body)
                                     : au::webhook_signature(au::generate_webhook_secret(), req.body);
    // Computed on the raw body bytes, since parsing and re-serialising could change them and break
    // the match. The comparison also runs for unknown ids, against a throwaway secret, so both
    // paths do similar work.
    const bool signed_ok = au::signature_matches(expected, received_signature(req));
    if (!found || !found->webhook_secret || !signed_ok) return fail_json(BAD_SIGNATURE, 401);
    if (found->trigger_type() != "webhook") return fail_json(NOT_WEBHOOK, 400);
    if (!found->enabled) return fail_json("Automation désactivée", 403);
    // A JSON body nested past the bound is refused, as every JSON reader refuses it,
    // rather than handed to the script as an empty payload.
    if (json_content(req) && json_nesting_exceeds(req.body, MAX_JSON_DEPTH))
        return fail_json(std::string(INVALID_JSON_MESSAGE) + " : imbrication trop profonde (" +
                             std::to_string(MAX_JSON_DEPTH) + " niveaux au plus)",
                         400);
    // The payload is wrapped under one key, so the sender's field names cannot collide with the
    // automation's own inputs. A false return answers 404, for instance when the automation has
    // gone since the lookup.
    if (!au::get_scheduler().fire_webhook(id, Json{{"_webhook_payload", webhook_payload(req)}}))
        return fail_json(NOT_FOUND, 404);
    // 202 says that the call was taken on; the answer carries no run result.
    return Response::json(Json{{"ok", true}, {"status", "accepted"}}, 202);
}

// A handler of the group behind the feature switch.
Handler gated(Response (*handler)(Request&)) {
    // The switch is read at each request, not at registration, so the routes exist even while the
    // feature is off.
    return [handler](Request& req) {
        require_enabled();
        return handler(req);
    };
}

}  // namespace

void register_automation_routes(App& app) {
    Router& r = app.router();
    // The page handler keeps this pointer, so the App must outlive its registered routes.
    App* a = &app;

    r.get("/v3/automation", [a](Request&) {
        require_enabled();
        return render_page(*a, "automation");
    });
    r.get("/api/automation/automations", gated(handle_list_automations));
    r.post("/api/automation/automations", gated(handle_create_automation));
    r.get("/api/automation/automations/<automation_id>", gated(handle_get_automation));
    r.patch("/api/automation/automations/<automation_id>", gated(handle_update_automation));
    r.del("/api/automation/automations/<automation_id>", gated(handle_delete_automation));
    r.post("/api/automation/automations/<automation_id>/run-now", gated(handle_run_now));
    r.get("/api/automation/automations/<automation_id>/runs", gated(handle_list_runs));
    // Outside the feature switch, unlike the rest of the group.
    r.get("/api/automation/webhook-url/<automation_id>", handle_webhook_url);

    // These options apply to the webhook receiver alone; the other routes here keep the defaults.
    RouteOptions webhook;
    webhook.max_body = MAX_WEBHOOK_BODY;
    webhook.limit = parse_rate_limit(WEBHOOK_RATE);
    webhook.too_large = [] { return fail_json("Corps trop volumineux (max 1 Mo)", 413); };
    r.post("/api/webhooks/<automation_id>", gated(handle_webhook), webhook);
}

}  // namespace orbelo::api
