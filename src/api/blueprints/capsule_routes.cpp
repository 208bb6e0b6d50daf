/*
 * Turns HTTP requests into calls on the agent manager, the session state, the settings and the
 * recording control, and answers in JSON. The parse functions turn a body into a typed record or
 * an error that the handler passes on, so a handler acts on checked values. Registration takes one
 * copy of the services and binds it to the handlers, except for the raise route, which fetches
 * them itself. The web-search diagnostic calls the vendor step by step through one helper, using
 * timeouts shared by the whole process.
 */
#include "api/blueprints/capsule_routes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <typeinfo>

#include "agents/store/agent_manager.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/multipart.hpp"
#include "api/server.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/backend/account_services.hpp"
#include "core/config/api_keys.hpp"
#include "core/config/settings.hpp"
#include "core/llm/mistral_api.hpp"
#include "core/session/session_state.hpp"
#include "core/voice/audio_duration.hpp"
#include "core/voice/speech_to_text.hpp"

namespace orbelo::api {

namespace {

auto logger() { return get_logger("api.capsule"); }

// Both flags count: an archived agent stays out even while it is still enabled.
bool usable(const Agent& a) { return !a.archived && a.enabled; }

// Both the button list and the agent run resolve the transcription agent among this subset, so a
// press of the button looks among the same kind of agents as the list did.
std::vector<Agent> candidates_of(const std::vector<Agent>& agents) {
    std::vector<Agent> out;
    for (const auto& a : agents)
        if (usable(a)) out.push_back(a);
    return out;
}

// Truth as the web interface means it: false, null, zero, empty text, list or object are false.
bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    // Lists and objects get this far, so emptiness alone decides: [0] is true, [] is false.
    return !v.empty();
}

// Small enough to be held exactly by a double, so the check on fractions below compares without
// rounding.
constexpr long long WHOLE_NUMBER_LIMIT = 1'000'000'000;

// A number truncated toward zero, or text holding a decimal whole number (spaces around), of
// at most WHOLE_NUMBER_LIMIT in size.
std::optional<long long> whole_number(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // Before the signed case, which nlohmann also reports for unsigned numbers (and would wrap).
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        // Compared while still unsigned, so the cast that follows cannot change the value.
        if (u > static_cast<unsigned long long>(WHOLE_NUMBER_LIMIT)) return std::nullopt;
        return static_cast<long long>(u);
    }
    if (v.is_number_integer()) {
        auto n = v.get<long long>();
        if (n < -WHOLE_NUMBER_LIMIT || n > WHOLE_NUMBER_LIMIT) return std::nullopt;
        return n;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Tested before the cast, because converting NaN, infinity or a value outside long long to
        // an integer is undefined. The bound applies before truncation: 1000000000.5 is refused
        // although it would truncate to the limit itself.
        if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(WHOLE_NUMBER_LIMIT)) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string t = trim(v.get<std::string>());
        std::size_t start = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
        // A sign alone leaves no digits, hence the comparison with `start`. Nine digits at most
        // keep the value under the limit with no range test: "-999999999" passes, while
        // "1000000000" has ten digits and is refused although the same value sent as a number is
        // accepted.
        if (t.size() == start || t.size() - start > 9) return std::nullopt;
        if (t.find_first_not_of("0123456789", start) != std::string::npos) return std::nullopt;
        // stoll reads the sign itself, and cannot throw here: one to nine digits are known to
        // follow.
        return std::stoll(t);
    }
    return std::nullopt;
}

Json error_only(const std::string& message) { return Json{{"error", message}}; }

// One call of the diagnostic, recorded as a step.
struct Step {
    // What the route shows of the call: name, status, duration, body and rate headers.
    Json record;
    // The answer as JSON, or an object holding the raw text under `_raw`; the next step reads its
    // input from here.
    Json body;
    // The HTTP status of a completed call; a call without an answer throws instead of giving a
    // Step.
    long status = 0;
};

// Sends one request with the key as bearer token. An HTTP error status is a normal return that the
// caller has to test, while a request that got no answer throws. A null payload sends neither a
// body nor a Content-Type, which is what the deletion uses.
Step diagnostic_call(const std::string& name, const std::string& method, const std::string& url, const std::string& key,
                     const Json& payload) {
    HttpRequest rq;
    rq.method = method;
    rq.url = url;
    rq.bearer = key;
    if (!payload.is_null()) {
        rq.headers.push_back({"Content-Type", "application/json"});
        rq.body = payload.dump();
    }
    // Read at each call rather than once, so a change made through the shared reference counts
    // from the next step on.
    rq.connect_timeout = web_search_timeouts().connect;
    rq.read_timeout = web_search_timeouts().read;
    // The steady clock is not moved by changes of the system time, so the measured duration cannot
    // come out negative.
    const auto started = std::chrono::steady_clock::now();
    auto answer = http_request(rq);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!answer) throw std::runtime_error(answer.error().message);
    Step step;
    step.status = answer->status;
    auto parsed = parse_json(answer->body);
    // An answer that is not JSON is cut at 1000 and wrapped in an object, so the lookups made on
    // `body` afterwards simply find their field missing.
    step.body = parsed ? *parsed : Json{{"_raw", utf8_truncate(answer->body, 1000)}};
    // rfind with position 0 is a prefix test, and a case-sensitive one: a header is kept only if
    // its name arrives in lower case. When a name is repeated, the last value stays.
    Json rate = Json::object();
    for (const auto& [h, value] : answer->headers)
        if (h.rfind("x-ratelimit", 0) == 0 || h.rfind("retry-after", 0) == 0 || h.rfind("x-request-id", 0) == 0)
            rate[h] = value;
    step.record = {
        {"step", name}, {"status", answer->status}, {"duration_ms", ms}, {"body", step.body}, {"rate_headers", rate}};
    return step;
}

// Creates a temporary agent, starts one conversation with it, then deletes it, adding each answer
// to `steps`. A refused call is reported by `ok` and `failed_at`, a thrown one by `ok` and
// `exception`, so in both cases the caller gets the record built so far.
Json web_search_diagnostic(const std::string& key, const std::string& model, const std::string& query) {
    Json record = {{"model", model}, {"query", query}, {"steps", Json::array()}};
    const std::string base = mistral::base_url();
    // Set once the vendor has returned a usable id. The deletion after the try block depends on
    // it, so it also runs when the conversation step failed or threw.
    std::optional<std::string> created;
    try {
        Json create = {{"model", model},
                       {"name", "Orbelo Debug Test (" + model + ")"},
                       {"instructions",
                        "You have the ability to perform web searches with `web_search` to find up-to-date "
                        "information. Use it whenever the question requires fresh data. Respond concisely "
                        "with the result."},
                       {"tools", Json::array({{{"type", "web_search"}}})},
                       {"completion_args", {{"temperature", 0.3}, {"top_p", 0.95}}}};
        Step made = diagnostic_call("agents.create", "POST", base + mistral::AGENTS_PATH, key, create);
        record["steps"].push_back(made.record);
        // Exactly 200 is wanted here. Returning early skips the deletion, which is right because
        // no id has been taken yet.
        if (made.status != 200) {
            record["ok"] = false;
            record["failed_at"] = "agents.create";
            return record;
        }
        // nlohmann's value() throws on anything but an object, hence the test before it; an object
        // without an id gives null.
        Json id = made.body.is_object() ? made.body.value("id", Json()) : Json();
        record["agent_id"] = id;
        if (id.is_string() && !id.get<std::string>().empty()) created = id.get<std::string>();
        Step talk = diagnostic_call("conversations.start", "POST", base + mistral::CONVERSATIONS_PATH, key,
                                    {{"agent_id", id}, {"inputs", query}});
        record["steps"].push_back(talk.record);
        record["ok"] = talk.status == 200;
        if (talk.status != 200) {
            record["failed_at"] = "conversations.start";
        } else {
            std::string text;
            const Json outputs = talk.body.is_object() ? talk.body.value("outputs", Json::array()) : Json::array();
            for (const auto& out : outputs) {
                if (!out.is_object()) continue;
                const Json content = out.value("content", Json());
                // Content comes in two shapes: a list of parts, whose text parts are joined
                // whatever the role, or a plain string, taken only from the role `assistant`.
                if (content.is_array()) {
                    for (const auto& part : content)
                        if (part.is_object() && part.value("type", "") == "text" && part["text"].is_string())
                            text += part["text"].get<std::string>();
                } else if (content.is_string() && out.value("role", "") == "assistant") {
                    text += content.get<std::string>();
                }
            }
            // The preview is cut at 300, while the length below is that of the whole text, so
            // comparing them shows whether something was cut.
            record["result_preview"] = utf8_truncate(text, 300);
            record["result_length"] = utf8_length(text);
        }
    } catch (const std::exception& e) {
        // `record` lives outside the try block, so the steps completed before the exception are
        // still in the answer.
        record["ok"] = false;
        // The type name is implementation-defined and may be mangled: it is there to be read, not
        // to be matched.
        record["exception"] = std::string(typeid(e).name()) + ": " + e.what();
        record["traceback"] = std::string("web_search_test: ") + e.what();
    }
    // The diagnostic leaves no agent behind on the user's account.
    if (created) {
        // A try block of its own keeps a failed deletion from replacing the outcome in `ok`; it is
        // told apart in `agent_deleted`.
        try {
            Step removed = diagnostic_call("agents.delete", "DELETE",
                                           base + mistral::AGENTS_PATH + "/" + url_encode(*created), key, Json());
            record["steps"].push_back(removed.record);
            // Any 2xx status counts as deleted, where the two steps above want exactly 200.
            record["agent_deleted"] = removed.status >= 200 && removed.status < 300;
        } catch (const std::exception& e) {
            record["agent_deleted"] = false;
            logger()->warn("[web_search_test] suppression de l'agent {} impossible: {}", *created, e.what());
        }
    }
    return record;
}

}  // namespace

// Returns a reference to one object built at the first call, so writing through it changes later
// diagnostic calls. The fields are read without a lock: set them while no diagnostic is running.
WebSearchTimeouts& web_search_timeouts() {
    static WebSearchTimeouts t;
    return t;
}

// Fills the list through `add`, which drops an agent that is absent, already listed or without a
// hotkey. The first place wins: a favourite that is also the raw transcription agent appears once,
// with the kind `transcription`.
std::vector<Json> capsule_actions(const std::vector<Agent>& agents, const std::optional<Agent>& global_router) {
    std::vector<Json> out;
    auto present = [&](const std::string& id) {
        return std::any_of(out.begin(), out.end(), [&](const Json& j) { return j["id"] == id; });
    };
    // Tells whether a button was really added; the favourites loop counts on that answer.
    auto add = [&](const std::optional<Agent>& a, const char* kind) {
        if (!a || present(a->id) || a->hotkey.empty()) return false;
        out.push_back({{"id", a->id}, {"name", a->name}, {"hotkey", a->hotkey}, {"kind", kind}});
        return true;
    };
    const std::vector<Agent> candidates = candidates_of(agents);
    add(resolve_transcription_agent(candidates, "raw"), "transcription");
    // A disabled router has no bound key: its button could only fail.
    if (global_router && usable(*global_router)) add(global_router, "global");
    std::vector<Agent> favourites;
    for (const auto& a : candidates)
        if (a.favorite) favourites.push_back(a);
    // The sort is stable, so favourites whose lower-cased names are equal keep the store's order
    // and do not swap places between two calls.
    std::stable_sort(favourites.begin(), favourites.end(),
                     [](const Agent& x, const Agent& y) { return utf8_lower(x.name) < utf8_lower(y.name); });
    // Counts buttons added, not favourites looked at. With six favourites of which the first two
    // have no hotkey, both are passed over with the count still at 0 and the other four get
    // buttons. The transcription and global buttons are not counted, so the list holds six entries
    // at most.
    std::size_t count = 0;
    for (const auto& a : favourites) {
        if (count >= CAPSULE_MAX_FAVORITES) break;
        if (add(a, a.is_orchestrator ? "group" : "favorite")) ++count;
    }
    return out;
}

// Prefixes are matched so that parameters may follow the type: "video/webm;codecs=opus" passes.
// The octet-stream type has to match whole.
bool accepted_audio_type(const std::string& content_type) {
    if (content_type.empty()) return true;
    const std::string t = utf8_lower(trim(content_type));
    return t.rfind("audio/", 0) == 0 || t.rfind("video/webm", 0) == 0 || t == "application/octet-stream";
}

// Strict on the id and tolerant on the mode: a missing, non-text or blank id is refused, while any
// mode but the exact text "corrected" leaves "raw".
Result<CapsuleAgentRun> parse_capsule_agent_run(const Json& body) {
    CapsuleAgentRun run;
    if (body.is_object()) {
        if (auto id = body.find("agent_id"); id != body.end() && id->is_string())
            run.agent_id = trim(id->get<std::string>());
        if (auto mode = body.find("mic_mode"); mode != body.end() && mode->is_string() && *mode == "corrected")
            run.mic_mode = "corrected";
    }
    if (run.agent_id.empty()) return fail(ErrorKind::invalid_input, "agent_id requis");
    return run;
}

// Two refusals are told apart: a coordinate that is missing or null, and one that is present but
// cannot be read. {"x": "12", "y": -3.9} gives 12 and -3.
Result<CapsulePosition> parse_capsule_position(const Json& body) {
    auto given = [&](const char* key) { return body.is_object() && body.contains(key) && !body.at(key).is_null(); };
    if (!given("x") || !given("y")) return fail(ErrorKind::invalid_input, "x and y required");
    auto x = whole_number(body.at("x"));
    auto y = whole_number(body.at("y"));
    if (!x || !y) return fail(ErrorKind::invalid_input, "x/y must be integers");
    return CapsulePosition{*x, *y};
}

// The key has to be present but its value may be anything: {} is refused, {"locked": null}
// unlocks. A text is judged by being non-empty, so "false" locks.
Result<CapsuleLock> parse_capsule_lock(const Json& body) {
    if (!body.is_object() || !body.contains("locked")) return fail(ErrorKind::invalid_input, "locked required");
    return CapsuleLock{truthy(body.at("locked"))};
}

namespace {

// What a capsule button's failure answers: the exception's text, logged under the route.
Response failed(const char* route, const std::exception& e, int status = 500) {
    logger()->warn("[API] {} failed: {}", route, e.what());
    return fail_json(e.what(), status);
}

Response handle_capsule_actions(const ApiServices& sv, Request&) {
    try {
        AgentManager& agents = sv.agents();
        Json list = Json::array();
        for (auto& j : capsule_actions(agents.list_agents(), agents.get_global_router())) list.push_back(j);
        return ok_json({{"actions", list}});
    } catch (const std::exception& e) {
        return failed("/api/ui/capsule-actions", e);
    }
}

// The first check to fail decides the answer: body, then agent (404), then session and shortcut
// (409). A recording owned by the same agent does not block the run, so a second press still
// reaches trigger_agent.
Response handle_agent_run(const ApiServices& sv, Request& req) {
    try {
        auto run = parse_capsule_agent_run(req.json_lenient());
        if (!run) return error_reply(run.error());
        AgentManager& agents = sv.agents();
        std::optional<Agent> agent =
            run->agent_id == CAPSULE_TRANSCRIPTION_ID
                ? resolve_transcription_agent(candidates_of(agents.list_agents()), run->mic_mode)
                : agents.get_agent(run->agent_id);
        // The transcription branch has already left archived agents out; this test is for an agent
        // fetched by its own id.
        if (!agent || agent->archived) return fail_json("Agent introuvable", 404);
        SessionState& s = sv.session();
        if (s.is_paused()) return fail_json("Orbelo est en pause", 409);
        if (s.processing()) return fail_json("Traitement en cours", 409);
        if (s.is_recording()) {
            // The current mode is mapped back to the agent that owns the recording. When no owner
            // is found, the recording counts as someone else's and the run is refused.
            auto owner = sv.control.recording_agent(s.get_current_mode().value_or(""));
            if (!owner || *owner != agent->id) return fail_json("Un autre enregistrement est en cours", 409);
        }
        if (!sv.control.trigger_agent(*agent)) return fail_json("Raccourci non enregistré pour cet agent", 409);
        return ok_json({{"agent_id", agent->id}, {"name", agent->name}});
    } catch (const std::exception& e) {
        return failed("/api/ui/agent-run", e);
    }
}

Response handle_finish_recording(const ApiServices& sv, Request&) {
    try {
        // `value` has two meanings: the agent's id when `ok` is true, otherwise the reason for the
        // refusal.
        auto [ok, value] = sv.control.finish_recording();
        if (!ok) return fail_json(value, 409);
        return ok_json({{"agent_id", value}});
    } catch (const std::exception& e) {
        return failed("/api/ui/finish-recording", e);
    }
}

Response handle_stop(const ApiServices& sv, Request&) {
    try {
        sv.control.escape();
        return ok_json();
    } catch (const std::exception& e) {
        return failed("/api/ui/stop", e);
    }
}

Response handle_raise(Request&) {
    // Read at each call: the settings window installs its hook after the routes exist.
    ApiServices now = api_services();
    try {
        if (now.control.show_window) {
            now.control.show_window();
            return ok_json();
        }
        // Nothing to show: the caller learns it (a second start tells the user).
        if (now.control.headless()) return ok_json({{"shown", false}});
        // The capsule opens the web interface in the browser on this answer.
        throw std::runtime_error("fenêtre de réglages indisponible");
    } catch (const std::exception& e) {
        return failed("/api/ui/raise", e, 503);
    }
}

Response handle_capsule_position(const ApiServices& sv, Request& req) {
    auto position = parse_capsule_position(req.json_lenient());
    if (!position) return error_reply(position.error());
    // The update's own outcome is not returned here, so save_failure is asked right after it; an
    // error there takes the place of the ok answer.
    sv.settings().update_capsule_position(Json(position->x), Json(position->y));
    if (auto unsaved = sv.settings().save_failure()) return error_reply(*unsaved);
    // Answers the values as parsed, not as sent: 10.7 comes back as 10.
    return ok_json({{"x", position->x}, {"y", position->y}});
}

Response handle_capsule_locked(const ApiServices& sv, Request& req) {
    auto lock = parse_capsule_lock(req.json_lenient());
    if (!lock) return error_reply(lock.error());
    sv.settings().update_capsule_locked(Json(lock->locked));
    if (auto unsaved = sv.settings().save_failure()) return error_reply(*unsaved);
    return ok_json({{"locked", lock->locked}});
}

Response handle_reset_state(const ApiServices& sv, Request&) {
    SessionState& s = sv.session();
    // Read before anything is stopped, so the answer tells what the reset put an end to.
    Json previous = {{"recording", s.is_recording()}, {"processing", s.processing()}};
    try {
        // The microphone is stopped before the session state is cleared. A failure here is only
        // logged, so that the reset still takes place.
        sv.control.stop_microphone();
    } catch (...) {
        logger()->warn("[API] /api/reset-state: arrêt du micro impossible: {}", current_exception_text());
    }
    s.soft_reset();
    logger()->info("[API] /api/reset-state appelé — état précédent: {}", previous.dump());
    return ok_json({{"previous_state", previous}});
}

// The first file part named "audio" of a multipart body, or nothing.
std::optional<FormPart> audio_part(const Request& req) {
    // A missing boundary, a body that does not parse and a form without the part all end as
    // "nothing", which the route answers with 400. A plain text field named "audio" is passed over
    // because it has no filename.
    auto boundary = multipart_boundary(req.header("content-type"));
    if (!boundary) return std::nullopt;
    auto parts = parse_multipart(req.body, *boundary);
    if (!parts) return std::nullopt;
    for (const auto& p : *parts)
        if (p.name == "audio" && p.filename) return p;
    return std::nullopt;
}

// The minutes of speech sent to the vendor, for the account's usage.
void report_transcribed_audio(const std::string& data) {
    // A duration that cannot be read counts as zero, so the event is sent all the same. Minutes
    // are rounded to hundredths: 100 seconds give 1.67.
    const double seconds = audio_duration_seconds(data).value_or(0.0);
    track_usage(stt_minutes_event(std::round(seconds / 60.0 * 100.0) / 100.0, BLOB_STT_MODEL, {{"mode", "web_popup"}}));
}

Response handle_transcribe_blob(const ApiServices& sv, Request& req) {
    const std::optional<FormPart> audio = audio_part(req);
    if (!audio) return Response::json(error_only("No audio file"), 400);
    // The route's body limit leaves room for the form around the audio, so a body within that
    // limit can still hold a part over this one.
    if (audio->data.size() > MAX_AUDIO_SIZE) return Response::json(error_only(AUDIO_TOO_LARGE_MESSAGE), 413);
    if (!accepted_audio_type(audio->content_type)) return Response::json(error_only("Format non supporté"), 415);
    const std::string file_name = audio->filename->empty() ? std::string("audio.webm") : *audio->filename;
    const std::string data(audio->data);
    try {
        std::optional<std::string> bias;
        const auto words = sv.settings().stt().custom_vocabulary;
        // Joins the words with commas: "a" and "b" give "a,b". Without any word `bias` stays
        // unset, which differs from passing an empty text.
        for (const auto& w : words) bias = bias ? *bias + "," + w : w;
        auto text = transcribe(data, BLOB_STT_MODEL, file_name, bias);
        // Thrown to reach the catch below, which logs the detail and gives the client a general
        // message.
        if (!text) throw std::runtime_error(text.error().message + " (" + text.error().detail + ")");
        if (!text->empty()) report_transcribed_audio(data);
        return Response::json({{"text", *text}});
    } catch (const std::exception& e) {
        logger()->error("Transcription error: {}", e.what());
        return Response::json({{"error", "Processing error"}, {"text", ""}}, 500);
    }
}

Response handle_web_search_test(const ApiServices& sv, Request& req) {
    auto key = sv.keys().get_api_key("mistral");
    if (!key || !sv.keys().is_configured("mistral"))
        return Response::json(error_only("Clé Mistral non configurée"), 400);
    // Only the exact text "thinking" selects the thinking model; anything else, or nothing, gives
    // the fast one.
    const std::string model =
        req.query("model").value_or("") == "thinking" ? WEB_SEARCH_THINKING_MODEL : WEB_SEARCH_FAST_MODEL;
    const std::string query = req.query("q").value_or("test diagnostic météo Paris aujourd'hui");
    // A diagnostic that failed is answered as a plain record too, with no error status set here:
    // the caller has to read `ok`.
    return Response::json(web_search_diagnostic(*key, model, query));
}

}  // namespace

void register_capsule_routes(App& app) {
    using std::bind_front;
    const ApiServices sv = api_services();
    Router& r = app.router();

    r.get("/api/ui/capsule-actions", bind_front(handle_capsule_actions, sv));
    r.post("/api/ui/agent-run", bind_front(handle_agent_run, sv));
    r.post("/api/ui/finish-recording", bind_front(handle_finish_recording, sv));
    r.post("/api/ui/stop", bind_front(handle_stop, sv));
    r.post("/api/ui/raise", handle_raise);
    r.post("/api/ui/capsule-position", bind_front(handle_capsule_position, sv));
    r.post("/api/ui/capsule-locked", bind_front(handle_capsule_locked, sv));
    r.post("/api/reset-state", bind_front(handle_reset_state, sv));

    RouteOptions upload = rate_limited("10 per minute");
    upload.max_body = MAX_AUDIO_SIZE + AUDIO_FORM_OVERHEAD;
    // Same text and status as the handler's own size test, so the client sees one answer whichever
    // limit it meets.
    upload.too_large = [] { return Response::json(error_only(AUDIO_TOO_LARGE_MESSAGE), 413); };
    r.post("/api/transcribe-blob", bind_front(handle_transcribe_blob, sv), upload);

    r.get("/api/debug/web_search_test", bind_front(handle_web_search_test, sv));
}

}  // namespace orbelo::api
