/*
 * Serves the projects and scripts pages and the JSON routes behind them, from a project's settings
 * to the vetting, running and publishing of its script. An API request passes through bound, which
 * answers 404 while projects are off, then completes the installed services with defaults for that
 * request. The parse functions turn bodies into checked records before anything is written. An
 * upload and a restored version both end in store_script, so the stored report is made from the
 * script stored with it. A run uses two threads that share a RunChannel: a detached worker pushes
 * events and the response's stream drains them.
 */
#include "api/blueprints/miniapp.hpp"

#include <utf8proc.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "account/account.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/artifacts.hpp"
#include "api/blueprints/library_publish.hpp"
#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/multipart.hpp"
#include "api/responses.hpp"
#include "api/server.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "connectors/mcp_registry.hpp"
#include "core/backend/supabase.hpp"
#include "core/config/api_keys.hpp"
#include "workspace/documents/stores.hpp"
#include "workspace/projects/script_metadata.hpp"
#include "workspace/projects/script_tools.hpp"

namespace orbelo::api {

namespace ws = orbelo::workspace;

namespace {

auto logger() { return get_logger("api.miniapp"); }

constexpr const char* WRITE_FAILED = "Echec de l'enregistrement";
constexpr const char* NO_SCRIPT_SENT = "Aucun fichier ni source fournie";
constexpr const char* NETWORK_LOCK_MESSAGE =
    "Verrouillage impossible — connexion requise pour résoudre les dépendances";
// A JSON source of 1 MiB may take six bytes per character once escaped, and a form its
// boundaries and other fields.
constexpr std::size_t MAX_UPLOAD_BODY = 8u * 1024 * 1024;
// Both bounds count characters, since tail_chars cuts on code points. The log keeps a longer end
// of the error than the user is shown.
constexpr std::size_t LOCK_ERROR_LOGGED = 500;
constexpr std::size_t LOCK_ERROR_SHOWN = 300;

// Searched for in uv's error text after lower_ascii, so an entry with a capital letter could never
// match.
const std::vector<std::string> UV_NETWORK_MARKERS = {
    "error sending request",  "connection refused", "dns error", "no such host",
    "network is unreachable", "timed out",          "offline"};

std::mutex& services_mutex() {
    static std::mutex m;
    return m;
}
// To be touched under services_mutex only: set_miniapp_route_services replaces the whole record
// and services_for copies it out.
MiniappRouteServices& installed() {
    static MiniappRouteServices s;
    return s;
}

// Gives a request its own copy of the services, with a default for each member tested below; scan,
// embed and the timeouts are passed on as installed. Since it is a copy, replacing the services
// does not disturb a request already under way.
MiniappRouteServices services_for(const fs::path& data_dir) {
    MiniappRouteServices s;
    {
        // The lock covers the copy alone. The defaults are built, and the services later called,
        // without it, so a slow service does not hold up other requests.
        std::lock_guard lock(services_mutex());
        s = installed();
    }
    if (!s.store) {
        const fs::path base = data_dir / ws::PROJECTS_DIRNAME;
        // Each call makes a new store on the same folder, so a handler calls it once and keeps the
        // pointer for the whole request.
        s.store = [base] { return std::make_shared<ws::LocalProjectStore>(base); };
    }
    if (!s.runner)
        s.runner = [data_dir] {
            ws::ScriptRunnerOptions o;
            o.data_dir = data_dir;
            return std::make_unique<ws::ScriptRunner>(o);
        };
    if (!s.sandboxed) s.sandboxed = [] { return ws::script_sandbox_available(); };
    // Must come after the store and the runner are settled: the delegation is built on those two,
    // so replacing either one also reaches the runs started from the page. They are copied out of
    // s first because the lambda outlives this function's local.
    if (!s.delegation) {
        auto store = s.store;
        auto runner = s.runner;
        s.delegation = [store, runner]() -> std::unique_ptr<ToolDelegation> {
            ws::ScriptToolDelegation::Deps deps;
            deps.store = store;
            deps.runner = [runner]() -> std::unique_ptr<ws::ScriptRunnerProtocol> { return runner(); };
            return std::make_unique<ws::ScriptToolDelegation>(std::move(deps));
        };
    }
    if (!s.chat) s.chat = ws::default_vetting_chat();
    if (!s.embeddings) s.embeddings = []() -> EmbeddingRouter& { return get_embedding_router(); };
    if (!s.templates)
        s.templates = [data_dir] {
            Json out = Json::array();
            for (const auto& t : documents::template_store_in(data_dir).list())
                out.push_back({{"id", t.id}, {"name", t.name}, {"kind", t.kind}});
            return out;
        };
    if (!s.backend_configured) s.backend_configured = [] { return is_supabase_configured(); };
    if (!s.current_user) s.current_user = [] { return get_current_user(); };
    if (!s.access_token) s.access_token = [] { return get_account().access_token(); };
    if (!s.client) s.client = [] { return get_supabase(); };
    if (!s.uv) s.uv = []() -> std::optional<fs::path> { return find_program("uv"); };
    return s;
}

// Asked at each request rather than at registration: the routes are in the router either way, and
// only their answer changes with the setting.
void require_enabled(const fs::path& data_dir) {
    if (!projects_enabled(data_dir)) throw HttpError(404, "Route introuvable");
}

std::string lower_ascii(std::string s) {
    // The cast to unsigned char is required, as tolower on a negative char is undefined and the
    // bytes of accented letters are negative where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Python-like truth of a consent field: a JSON true, or a text that reads "true".
bool consent_value(const Json& v) {
    // Everything else means no: 1 and "1" give no consent, while " True " does, being trimmed and
    // lowered before the comparison.
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) return lower_ascii(trim(v.get<std::string>())) == "true";
    return false;
}

Json object_or_null(const std::optional<Json>& j) { return j ? *j : Json(nullptr); }

// The body's fields: multipart parts or a plain form, else the JSON object.
class RequestFields {
public:
    // Picks the reader from the content type: multipart, url-encoded form, else JSON. An empty
    // body outside the two form types leaves an empty object, which lets a restore be posted
    // without any body. Unreadable input throws, so a handler that gets past the constructor has
    // usable fields.
    explicit RequestFields(const Request& req) {
        if (auto boundary = multipart_boundary(req.header("content-type"))) {
            auto parts = parse_multipart(req.body, *boundary);
            if (!parts) throw HttpError(400, "Formulaire illisible");
            for (const auto& p : *parts) {
                if (p.filename) {
                    // Only the first part named "file" with a real name is taken. Browsers send an
                    // empty file name when nothing was chosen, and taking that part would hide a
                    // pasted source, since parse_script_upload prefers a file.
                    if (p.name == "file" && !p.filename->empty() && !file_)
                        file_ = UploadedFile{*p.filename, std::string(p.data)};
                } else if (!fields_.contains(p.name)) {
                    // The first value of a repeated field wins, here and in the url-encoded form.
                    // The text is cleaned because a Json string with invalid UTF-8 makes a plain
                    // dump throw.
                    fields_[p.name] = sanitize_utf8(p.data);
                }
            }
        } else if (lower_ascii(req.header("content-type")).rfind("application/x-www-form-urlencoded", 0) == 0) {
            for (auto& [k, v] : parse_query(req.body))
                if (!fields_.contains(k)) fields_[k] = sanitize_utf8(v);
        } else if (!trim(req.body).empty()) {
            // A body that is sent but is no JSON object is refused, not read as "nothing sent".
            fields_ = req.json_lenient();
            // Stricter than as_object: a body that holds null is refused here, whereas the routes
            // that read their body through as_object take null as an empty one.
            if (!fields_.is_object()) throw HttpError(400, INVALID_JSON_MESSAGE);
        }
    }
    const std::optional<UploadedFile>& file() const { return file_; }
    // The form's fields as texts, else the JSON object.
    const Json& fields() const { return fields_; }

private:
    std::optional<UploadedFile> file_;
    Json fields_ = Json::object();
};

// Keeps the last n characters, cutting between code points so that no multi-byte character is
// split. For "é!ab" and n = 2 there are four code points, the loop starts at index 2 and the
// result is "ab". A text of n characters or fewer comes back untouched; in a longer one, bytes
// that do not decode come out as U+FFFD.
std::string tail_chars(const std::string& text, std::size_t n) {
    const std::u32string cps = utf8_code_points(text, U'\uFFFD');
    if (cps.size() <= n) return text;
    std::string out;
    for (std::size_t i = cps.size() - n; i < cps.size(); ++i) {
        utf8proc_uint8_t buf[4];
        const auto len = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cps[i]), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
    return out;
}

// The hosted copy of an uploaded script: best effort, for a signed-in account only.
void copy_to_hosted_storage(const MiniappRouteServices& sv, const std::string& project_id, const std::string& bytes) {
    // Called once the script is in the local store, so no outcome here may change the reply: a
    // missing backend, user or client ends quietly, and a failed upload or an exception is only
    // logged. The object's name is built from the user and project ids, so each upload of a
    // project goes to the same place.
    try {
        if (!sv.backend_configured()) return;
        auto user = sv.current_user();
        if (!user) return;
        auto client = sv.client();
        if (!client) return;
        auto uploaded = client->upload(SCRIPTS_BUCKET, user->id + "/" + project_id + ".py", bytes, "text/x-python",
                                       true, sv.access_token());
        if (!uploaded)
            logger()->warn("miniapp: copie du script {} impossible: {} ({})", project_id, uploaded.error().message,
                           uploaded.error().detail);
    } catch (const std::exception& e) {
        logger()->warn("miniapp: copie du script {} impossible: {}", project_id, e.what());
    }
}

// The vetting and storing of a script, in order; nothing is stored when a step refuses it.
Response store_script(const MiniappRouteServices& sv, ws::ProjectStore& store, const std::string& id,
                      const ScriptUpload& sub) {
    // parse_script_upload has already refused an empty script, but a restored version reaches this
    // function without passing through it.
    if (sub.bytes.empty()) return fail_json(NO_SCRIPT_SENT, 400);
    const std::string source = sub.bytes;
    Json metadata = ws::parse_pep723_metadata(source);
    const int contract = ws::metadata_contract(metadata);
    // Stands ahead of assess_script, so a script made for a newer contract is turned away before
    // any vetting is spent on it.
    if (contract > ws::SUPPORTED_CONTRACT)
        return fail_json("Contrat de script non supporte (v" + std::to_string(contract) + " > v" +
                             std::to_string(ws::SUPPORTED_CONTRACT) + ") — mettez a jour Orbelo.",
                         400);
    const auto dependencies = ws::metadata_texts(metadata, "dependencies");
    // maintenance gathers notes that never stop the upload. Later steps add to it and the reply
    // returns it as maintenance_warnings.
    std::vector<std::string> maintenance = ws::unbounded_dependency_warnings(dependencies);
    Json report = ws::assess_script(source, dependencies, sv.scan, sv.chat);

    std::optional<std::string> old_bytes;
    // The script and metadata in place must be read now, because the saves below replace them and
    // the comparison would then see only the new version. changed is false both for a first upload
    // and for the same bytes sent again.
    if (auto path = store.get_script_path(id)) old_bytes = read_file(*path);
    const bool changed = old_bytes.has_value() && *old_bytes != source;
    const Json old_metadata = store.get_script_metadata(id).value_or(Json::object());
    const auto version_warning = ws::check_version_regression(old_metadata, metadata, changed);
    if (changed) {
        // Looked for before the save, while the lock still belongs to the old script; without one
        // there is nothing to tell the user.
        if (auto lock = store.get_script_lock_path(id); lock && fs::exists(*lock))
            maintenance.push_back("Dépendances déverrouillées — le script a changé, relancez le verrouillage.");
    }

    const bool declared = ws::metadata_llm_access(metadata);
    if (declared) report["llm_access_requested"] = true;
    // Both halves are needed: consent without a declaration grants nothing, and neither does a
    // declaration without consent. The assignment also overwrites a key of this name that the
    // script's own header may carry, so the stored value always comes from this request.
    metadata["llm_access_granted"] = declared && sub.consent.grant_llm_access;

    // A blocked script is stored only when the request acknowledges the risk; otherwise the 403
    // carries the report so the page can show why. An acknowledged one keeps blocked set and gains
    // overridden, and handle_publish_project goes by blocked, so it still refuses that script.
    if (json_bool(report, "blocked", false)) {
        if (!sub.consent.acknowledge_risk) {
            std::string message = "Script bloque : juge dangereux apres double verification.";
            const Json verdict = report.value("llm_verdict", Json::object());
            // value() falls back only when the key is absent, so the verdict can still be null or
            // another kind and is tested before a field is read from it.
            const std::string reason = verdict.is_object() ? trim(json_string(verdict, "reason")) : "";
            if (!reason.empty()) message += " " + reason;
            return Response::json({{"ok", false}, {"blocked", true}, {"error", message}, {"security", report}}, 403);
        }
        report["overridden"] = true;
    }

    if (auto saved = store.save_script(id, source, sub.filename); !saved) return error_reply(saved.error());
    // The report and the consent speak for the script in place (publishing and runs read them):
    // one the disk refuses is a failed upload, said with its cause.
    if (auto saved = store.save_security_report(id, report); !saved) return error_reply(saved.error());
    if (auto saved = store.save_script_metadata(id, metadata); !saved) return error_reply(saved.error());

    // Script, report and metadata are stored by now. The describe and explanation steps below
    // answer a failure of theirs with a log line or a note instead of refusing the upload.
    const bool consent = json_bool(metadata, "llm_access_granted", false);
    // The form is read within its own short bound; a script whose form cannot be read is
    // stored all the same, and the user is told.
    try {
        if (auto path = store.get_script_path(id)) {
            auto runner = sv.runner();
            runner->cap_timeout(sv.describe_timeout);
            ws::ScriptResult described = runner->describe(*path, consent);
            // Three outcomes: a non-empty object is kept as the form, a success with nothing
            // usable is passed over in silence, and a failure becomes a note for the user.
            if (described.ok && described.data.is_object() && !described.data.empty()) {
                if (auto saved = store.save_script_describe(id, described.data); !saved)
                    logger()->warn("miniapp: formulaire du script {} non gardé: {}", id, saved.error().message);
            } else if (!described.ok) {
                // The runner's bare "timeout" is turned into a sentence that gives the bound in
                // whole seconds. duration_cast drops the fraction, so a bound of 1500 ms would
                // read as 1 s.
                maintenance.push_back(
                    "Le formulaire du script n'a pas pu être lu : " +
                    (described.error == std::optional<std::string>("timeout")
                         ? "describe() n'a pas répondu dans les " +
                               std::to_string(
                                   std::chrono::duration_cast<std::chrono::seconds>(sv.describe_timeout).count()) +
                               " s impartis."
                         : described.error.value_or("erreur inconnue")));
            }
        }
    } catch (const std::exception& e) {
        logger()->warn("miniapp: description du script {} impossible: {}", id, e.what());
    }
    // A script without run is still stored; the note warns that it cannot be launched.
    if (!ws::declares_run(source))
        maintenance.push_back("Ce script ne définit pas run(inputs) : il ne pourra pas être lancé.");

    const std::string explanation = ws::explain_script(source, sv.chat);
    // A blank explanation is not written to the store, though the reply still carries it as it
    // came.
    if (!trim(explanation).empty()) {
        if (auto saved = store.save_script_explanation(id, explanation); !saved)
            logger()->warn("miniapp: explication du script {} non gardée: {}", id, saved.error().message);
    }

    // Stays null when the analysis throws; the reply then has its usual keys and the upload still
    // succeeds.
    Json capabilities = nullptr;
    try {
        capabilities = ws::analyze(source, ws::metadata_texts(metadata, "modes"));
    } catch (const std::exception& e) {
        logger()->warn("miniapp: analyse des modes de {} impossible: {}", id, e.what());
    }

    copy_to_hosted_storage(sv, id, source);

    bool locked = false;
    // Asked again after the save, so deps_locked describes the script now in place, not the one
    // the earlier note was about.
    if (auto lock = store.get_script_lock_path(id)) locked = fs::exists(*lock);
    return ok_json({{"security", report},
                    {"metadata", metadata},
                    {"explanation", explanation},
                    {"capabilities", capabilities},
                    {"version_warning", version_warning ? Json(*version_warning) : Json(nullptr)},
                    {"maintenance_warnings", maintenance},
                    {"deps_locked", locked}});
}

// Entries that are not text are dropped, not refused: ["a", 1, "b"] gives ["a", "b"]. The lists of
// a project update and the launch modes of a publication both pass through here.
std::vector<std::string> texts_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& v : list)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Trims, lowers and removes repeats while keeping the order of first appearance: ["Devis ",
// "devis", "", 4, "Facture"] gives ["devis", "facture"]. The repeat test runs on the lowered form,
// so case alone never makes a second keyword.
std::vector<std::string> clean_keywords(const Json& list) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& v : list) {
        if (!v.is_string()) continue;
        std::string k = utf8_lower(trim(v.get<std::string>()));
        if (k.empty() || !seen.insert(k).second) continue;
        out.push_back(std::move(k));
    }
    return out;
}

// The embedding of the project's routing text, when stale; any failure leaves voice routing
// on its keywords.
void sync_embedding(const MiniappRouteServices& sv, const ws::Project& p) {
    try {
        // Only these five fields reach the router, which judges from them whether the embedding is
        // stale; the new embedding is asked for only then. The result is dropped on purpose, as
        // the project has already been saved.
        ProjectProfileFields f{p.id, p.name, p.description, p.prompt, p.routing_keywords};
        EmbeddingRouter& router = sv.embeddings();
        if (router.is_project_stale(f)) (void)router.update_project(f, sv.embed);
    } catch (const std::exception& e) {
        logger()->warn("miniapp: embedding du projet {} non mis à jour: {}", p.id, e.what());
    }
}

// Read from the stored metadata, so the list is that of the script in place. A project without
// metadata declares no secret, and every save or removal of a secret is then refused.
std::vector<std::string> declared_secrets(ws::ProjectStore& store, const std::string& id) {
    auto metadata = store.get_script_metadata(id);
    return metadata ? ws::metadata_texts(*metadata, "secrets") : std::vector<std::string>{};
}

// The declared secrets one row each: spellings of one variable ("Mistral", " mistral",
// "MISTRAL") are one secret, shown under its first spelling.
std::vector<std::string> secret_rows(const std::vector<std::string>& declared) {
    std::vector<std::string> rows, variables;
    for (const auto& id : declared) {
        const std::string variable = script_secret_env_var(id);
        // An id that yields no variable name could not reach the script, so it gets no row. rows
        // and variables grow together: the variable is what is compared, the id as first written
        // is what is shown.
        if (variable.empty()) continue;
        if (std::find(variables.begin(), variables.end(), variable) != variables.end()) continue;
        variables.push_back(variable);
        rows.push_back(id);
    }
    return rows;
}

// One declared secret as the page shows it: `configured` and `masked` tell what the script
// receives. A secret that reads a model provider's key (its id, or a name whose variable is the
// provider's) is the program's key, set in Réglages › Clés API: `provider` names it, `reserved`
// says where it is set, and `usable` tells whether the script receives it, which takes its
// model access and the user's consent.
Json secret_json(ApiKeyManager& keys, const std::string& id, bool llm_access_granted) {
    const auto provider = keys.secret_provider(id);
    // A provider's key is read without regard to consent, so the page can show that it exists even
    // when a run would not get it. With a key set and access not granted, configured is true and
    // usable is false. Any other secret is read as a run would read it. The value itself leaves
    // only through mask_key.
    std::optional<std::string> value =
        provider ? keys.get_script_secret(id) : keys.script_secret_for_run(id, llm_access_granted);
    const bool configured = value && !value->empty();
    return Json{{"id", id},
                {"label", secret_label(id)},
                {"env_var", script_secret_env_var(id)},
                {"configured", configured},
                {"masked", configured ? mask_key(*value) : std::string()},
                {"provider", provider ? Json(provider->name) : Json(nullptr)},
                {"reserved", provider ? Json(PROVIDER_SECRET_RESERVED) : Json(nullptr)},
                {"usable", configured && (!provider || llm_access_granted)}};
}

// Missing metadata, or metadata that is not an object, counts as no consent.
bool llm_access_granted(ws::ProjectStore& store, const std::string& id) {
    auto metadata = store.get_script_metadata(id);
    return metadata && metadata->is_object() && json_bool(*metadata, "llm_access_granted", false);
}

// ---- page runs

// What a run's worker hands the streaming side.
struct RunChannel {
    // Guards the members below; the worker and the stream both take it for each access.
    std::mutex m;
    std::condition_variable cv;
    std::deque<Json> events;
    // Set in the same locked block as result and error, so a reader that sees it true finds both
    // of them final.
    bool finished = false;
    std::optional<ToolResult> result;
    // The text of an exception that escaped execute_script. A script that ran and failed is
    // reported through result instead.
    std::optional<std::string> error;
};

// Drops the key that becomes the type of the server-sent event: {"event": "log", "line": "x"}
// gives {"line": "x"}.
Json event_data(const Json& event) {
    Json data = Json::object();
    for (auto it = event.begin(); it != event.end(); ++it)
        if (it.key() != "event") data[it.key()] = it.value();
    return data;
}

// The run's events as server-sent events, then its outcome, then "done". The worker goes on
// when the page leaves: its run is recorded in the project all the same.
void stream_run(const std::shared_ptr<RunChannel>& ch, const BodyWriter& write) {
    // Once a write fails this stays false, and later sends do nothing instead of writing to a
    // closed connection.
    bool open = true;
    auto send = [&](const std::string& type, const Json& data) {
        if (open) open = write(sse_event(type, data));
    };
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::deque<Json> batch;
        bool finished;
        {
            std::unique_lock lock(ch->m);
            // The wait is bounded so that a silent run still brings the loop round to the deadline
            // test. The predicate covers an event or the end that came before the wait began,
            // whose signal would otherwise be missed.
            ch->cv.wait_for(lock, RUN_EVENT_WAIT, [&] { return ch->finished || !ch->events.empty(); });
            // The events are swapped out under the lock and written without it, so a slow page
            // does not block the worker's sink. finished is read in the same block: the worker
            // pushes its events before setting it, so when it is true this batch holds the last
            // ones.
            batch.swap(ch->events);
            finished = ch->finished;
        }
        for (const auto& e : batch) {
            const std::string kind = json_string(e, "event");
            // Other kinds are dropped. The closing types, such as "error" and "done", are sent
            // only by this function, so an event from the run cannot end the page's stream early.
            if (kind == "progress" || kind == "step" || kind == "log") send(kind, event_data(e));
        }
        // With no page left, the outcome has nobody to go to; the worker still holds the channel
        // and finishes on its own.
        if (!open) return;
        if (finished) break;
        // Measured from the start of the stream but tested only in a turn without events, so a run
        // that keeps reporting may go past it. It closes the stream and leaves the worker running.
        if (batch.empty() && std::chrono::steady_clock::now() - start > RUN_STREAM_DEADLINE) {
            send("error", {{"message", "Le script n'a pas répondu dans le délai imparti (600s)"}});
            send("done", {{"message_id", nullptr}});
            return;
        }
    }
    std::optional<ToolResult> result;
    std::optional<std::string> error;
    {
        std::lock_guard lock(ch->m);
        result = ch->result;
        error = ch->error;
    }
    // The order of the cases matters: an exception or a missing result first, since the later
    // cases read result. A request for input comes before the ok test, so it is shown as a form
    // whatever ok says.
    if (error || !result) {
        send("error", {{"message", "Erreur lors du lancement du script : " + error.value_or("inconnue")}});
    } else if (result->form) {
        // raw comes from the run, so each level is checked for its kind; anything unexpected
        // becomes an empty form rather than an exception in the middle of the stream.
        const Json need = result->raw.value("need_input", Json::object());
        Json form = need.is_object() ? need.value("form", Json::array()) : Json::array();
        send("form", {{"message", result->form->message}, {"form", form.is_array() ? form : Json::array()}});
    } else if (!result->ok) {
        std::string message = result->error.value_or("Echec de l'execution du script");
        if (message == "timeout") message = "Le script n'a pas terminé dans le temps imparti : il a été arrêté.";
        send("error", {{"message", message}});
    } else {
        // The dashboard and the text are independent and may both be sent, in this order. A run
        // that gives neither ends with "done" alone.
        const Json dashboard = result->raw.value("dashboard", Json());
        if (dashboard.is_array() && !dashboard.empty()) send("dashboard", {{"dashboard", dashboard}});
        if (!result->content.empty()) send("text", {{"delta", result->content}});
    }
    send("done", {{"message_id", nullptr}});
}

Response run_stream(const MiniappRouteServices& sv, const ws::Project& project, const Json& inputs) {
    // Held by both the worker and the stream, since either may end first: the page can leave
    // during the run, and the deadline can close the stream before the run is over.
    auto ch = std::make_shared<RunChannel>();
    // A shared pointer keeps the worker's closure copyable, which capturing a unique_ptr would
    // prevent.
    auto delegation = std::shared_ptr<ToolDelegation>(sv.delegation());
    const orbelo::Project engine = ws::engine_project(project);
    start_detached("script_run", [ch, delegation, engine, inputs] {
        const auto token = ws::set_event_sink([ch](const Json& event) {
            std::lock_guard lock(ch->m);
            ch->events.push_back(event);
            ch->cv.notify_all();
        });
        std::optional<ToolResult> result;
        std::optional<std::string> error;
        try {
            result = delegation->execute_script(engine, Json{{"inputs", inputs}});
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Reached after a normal return and after a caught exception alike, so the sink is taken
        // down before the end of the run is announced.
        ws::reset_event_sink(token);
        std::lock_guard lock(ch->m);
        ch->result = std::move(result);
        ch->error = std::move(error);
        ch->finished = true;
        ch->cv.notify_all();
    });
    Response r;
    r.status = 200;
    r.set_header("Content-Type", "text/event-stream; charset=utf-8");
    r.set_header("Cache-Control", "no-cache");
    // Asks a reverse proxy such as nginx not to buffer the reply; held back, the progress events
    // would reach the page all at once at the end.
    r.set_header("X-Accel-Buffering", "no");
    r.stream = [ch](const BodyWriter& write) { stream_run(ch, write); };
    return r;
}

}  // namespace

void set_miniapp_route_services(MiniappRouteServices services) {
    std::lock_guard lock(services_mutex());
    installed() = std::move(services);
}

bool projects_enabled(const fs::path& data_dir) {
    try {
        return ws::is_miniapp_enabled(load_yaml_with_defaults("settings.yaml", data_dir, defaults_dir()));
    } catch (...) {
        // Settings that cannot be read count as projects switched off, so the routes answer 404
        // instead of failing.
        return false;
    }
}

// Keeps ASCII letters and digits, lowered, and turns each run of other bytes into one dash, then
// cuts the dashes at both ends. In UTF-8, "Été 2024 !" becomes "-t-2024-" and then "t-2024":
// accented letters are not converted to plain ones. A name with no ASCII letter or digit gives an
// empty text, for which the caller must have a fallback.
std::string library_slug(const std::string& name) {
    std::string out;
    bool dash = false;
    for (char raw : name) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(c);
            dash = false;
        } else if (!dash) {
            out.push_back('-');
            dash = true;
        }
    }
    const auto b = out.find_first_not_of('-');
    if (b == std::string::npos) return {};
    return out.substr(b, out.find_last_not_of('-') - b + 1);
}

// Separators become spaces, then a letter is raised when no letter precedes it and lowered
// otherwise: "mistral_api-KEY" gives "Mistral Api Key". Digits break a word too, so "aws2key"
// gives "Aws2Key". An id made of separators alone trims to nothing and is returned as it is.
std::string secret_label(const std::string& id) {
    std::string spaced;
    for (char c : id) spaced.push_back(c == '-' || c == '_' ? ' ' : c);
    const std::u32string cps = utf8_code_points(trim(spaced), U'\uFFFD');
    std::string out;
    bool after_letter = false;
    for (char32_t cp : cps) {
        const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
        const bool letter = cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
        utf8proc_int32_t mapped = static_cast<utf8proc_int32_t>(cp);
        if (letter) mapped = after_letter ? utf8proc_tolower(mapped) : utf8proc_toupper(mapped);
        after_letter = letter;
        utf8proc_uint8_t buf[4];
        const auto len = utf8proc_encode_char(mapped, buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
    return out.empty() ? id : out;
}

std::string sse_event(const std::string& type, const Json& data) {
    Json event = {{"type", type}};
    if (data.is_object())
        for (auto it = data.begin(); it != data.end(); ++it) event[it.key()] = it.value();
    // The blank line ends the event. A compact dump escapes newlines inside texts, so one data
    // line always suffices. Invalid UTF-8 from a script is replaced, because the default dump
    // would throw and cut the stream.
    return "data: " + event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
}

// ---- request bodies

namespace {

// A null body is an empty one; any other kind than an object is refused.
std::optional<Json> as_object(const Json& body) {
    if (body.is_null()) return Json::object();
    if (!body.is_object()) return std::nullopt;
    return body;
}

// A project's name as the create and update routes take it: a trimmed text, short and on one line.
Result<std::string> project_name(const Json& value) {
    // A name of another kind is treated as a missing one. Trimming comes first, so outer spaces
    // neither count towards the length nor make a blank name pass.
    std::string name = value.is_string() ? trim(value.get<std::string>()) : std::string();
    if (name.empty()) return refused("Nom requis");
    if (utf8_length(name) > MAX_PROJECT_NAME) return refused("Nom trop long (max 200 caracteres)");
    if (auto e = check_control_characters(name, "Nom")) return refused(*e);
    return name;
}

constexpr const char* DESCRIPTION_TOO_LONG = "Description trop longue (max 500 caracteres)";

// The text of a field, or "" when absent or of another kind.
std::string text_or_empty(const Json& fields, const char* key) {
    auto it = fields.find(key);
    return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<NewProjectRequest> parse_new_project(const Json& raw) {
    const auto body = as_object(raw);
    if (!body) return refused(INVALID_JSON_MESSAGE);
    NewProjectRequest out;
    auto name = project_name(body->value("name", Json()));
    if (!name) return tl::unexpected(name.error());
    out.name = std::move(*name);
    // null and an absent key both leave the description empty; any other kind but text is refused.
    // The length is measured after trimming.
    const Json d = body->value("description", Json(""));
    if (!d.is_string() && !d.is_null()) return refused("description doit etre une chaine");
    if (d.is_string()) out.description = trim(d.get<std::string>());
    if (utf8_length(out.description) > MAX_PROJECT_DESCRIPTION) return refused(DESCRIPTION_TOO_LONG);
    return out;
}

// An absent key leaves its member unset, which keeps "not sent" apart from "sent empty". Keys this
// function does not look up are ignored. The first fault ends the parse, in the order of the
// checks and not that of the body.
Result<ws::ProjectConfigUpdate> parse_project_update(const Json& raw) {
    const auto body = as_object(raw);
    if (!body) return refused(INVALID_JSON_MESSAGE);
    auto field = [&](const char* key) -> const Json* {
        auto it = body->find(key);
        return it == body->end() ? nullptr : &*it;
    };
    ws::ProjectConfigUpdate u;
    if (const Json* v = field("name")) {
        auto name = project_name(*v);
        if (!name) return tl::unexpected(name.error());
        u.name = std::move(*name);
    }
    if (const Json* v = field("model")) {
        // null is a value of its own here: it assigns an empty choice, where an absent key leaves
        // the member untouched.
        if (v->is_null())
            u.model = std::optional<std::string>();
        else if (v->is_string() && (*v == "small" || *v == "medium"))
            u.model = v->get<std::string>();
        else
            return refused("Modele invalide (small/medium/null)");
    }
    if (const Json* v = field("connectors")) {
        if (!v->is_array()) return refused("connectors doit etre une liste");
        u.connectors = texts_of(*v);
    }
    if (const Json* v = field("artifact_template_ids")) {
        if (!v->is_array()) return refused("artifact_template_ids doit etre une liste");
        // Counted on the list as sent, before known_templates removes anything, so a list over the
        // bound is refused even when some of its ids are unknown or repeated.
        if (v->size() > MAX_PROJECT_TEMPLATES) return refused("Maximum 3 templates par projet");
        u.artifact_template_ids = texts_of(*v);
    }
    if (const Json* v = field("routing_keywords")) {
        if (!v->is_array()) return refused("routing_keywords doit etre une liste");
        u.routing_keywords = clean_keywords(*v);
    }
    // The loop writes through pointers to members of u. null is refused for these three, unlike
    // artifact_template_id below, where it reads as an empty text.
    for (auto [key, target] : {std::pair{"description", &u.description}, std::pair{"prompt", &u.prompt},
                               std::pair{"artifact_template", &u.artifact_template}}) {
        const Json* v = field(key);
        if (!v) continue;
        if (!v->is_string()) return refused(std::string(key) + " doit etre une chaine");
        *target = v->get<std::string>();
    }
    if (u.description && utf8_length(*u.description) > MAX_PROJECT_DESCRIPTION) return refused(DESCRIPTION_TOO_LONG);
    // Any other kind is kept as its JSON text, as the page has always sent it.
    if (const Json* v = field("artifact_template_id"))
        u.artifact_template_id = v->is_null() ? std::string() : v->is_string() ? v->get<std::string>() : v->dump();
    for (auto [key, target] : {std::pair{"available_as_connector", &u.available_as_connector},
                               std::pair{"mini_app_enabled", &u.mini_app_enabled}}) {
        const Json* v = field(key);
        if (!v) continue;
        if (!v->is_boolean()) return refused(std::string(key) + " doit etre un booleen");
        *target = v->get<bool>();
    }
    return u;
}

Result<SecretValueRequest> parse_secret_value(const Json& raw, const std::vector<std::string>& declared,
                                              const std::function<bool(const std::string&)>& reserved) {
    const auto body = as_object(raw);
    if (!body) return refused(INVALID_JSON_MESSAGE);
    // Both texts are trimmed, so spaces picked up when pasting a key are not saved with it.
    SecretValueRequest out{trim(text_or_empty(*body, "id")), trim(text_or_empty(*body, "value"))};
    // The id must match a declared one exactly, so a project can only set the secrets its stored
    // script names. This comes before the reserved test, so an undeclared provider key is answered
    // as undeclared.
    if (out.id.empty() || std::find(declared.begin(), declared.end(), out.id) == declared.end())
        return refused("Secret non declare par ce script");
    if (reserved(out.id)) return refused(PROVIDER_SECRET_RESERVED);
    if (out.value.empty()) return refused("Valeur requise");
    if (utf8_length(out.value) > MAX_SECRET_VALUE) return refused("Valeur trop longue (max 4096)");
    return out;
}

Result<RunRequest> parse_run_request(const Json& raw) {
    const auto body = as_object(raw);
    if (!body) return refused(INVALID_JSON_MESSAGE);
    RunRequest out;
    // Absent and null inputs leave the record's default; a list or a text is refused.
    if (auto it = body->find("inputs"); it != body->end() && !it->is_null()) {
        if (!it->is_object()) return refused("inputs doit etre un objet");
        out.inputs = *it;
    }
    return out;
}

// Consent is never assumed: a flag that is absent or of an unexpected kind counts as false, and
// the body itself is refused only when it is not an object.
Result<ScriptConsent> parse_script_consent(const Json& raw) {
    const auto fields = as_object(raw);
    if (!fields) return refused(INVALID_JSON_MESSAGE);
    auto flag = [&](const char* key) {
        auto it = fields->find(key);
        return it != fields->end() && consent_value(*it);
    };
    // Filled by position, so the two flags must stay in the order of the record's members;
    // swapped, one consent would be taken for the other.
    return ScriptConsent{flag("grant_llm_access"), flag("acknowledge_risk")};
}

Result<ScriptUpload> parse_script_upload(const Json& fields, const std::optional<UploadedFile>& file) {
    auto consent = parse_script_consent(fields);
    if (!consent) return tl::unexpected(consent.error());
    ScriptUpload out;
    // A file takes precedence, and a source sent beside it is not read.
    if (file) {
        const std::string safe = secure_filename(file->name);
        // At least four bytes means one character before the extension: "a.PY" passes and is kept
        // as "a.py", while ".py" alone is refused. The test runs on the cleaned name, the one that
        // goes on to the store.
        if (safe.size() < 4 || lower_ascii(safe.substr(safe.size() - 3)) != ".py")
            return refused("Seuls les fichiers .py sont acceptes");
        if (file->bytes.size() > MAX_SCRIPT_BYTES) return refused("Fichier trop volumineux (max 1 Mo)");
        out.bytes = file->bytes;
        // Stored under the extension the harness and the store expect ("Rapport.PY" is kept as
        // "Rapport.py").
        out.filename = fit_file_name(safe.substr(0, safe.size() - 3) + ".py", MAX_SCRIPT_FILE_NAME_BYTES);
    } else {
        out.bytes = text_or_empty(fields, "source");
        if (out.bytes.size() > MAX_SCRIPT_BYTES) return refused("Script trop volumineux (max 1 Mo)");
    }
    // An empty file and a missing or empty source end in the same refusal.
    if (out.bytes.empty()) return refused(NO_SCRIPT_SENT);
    out.consent = *consent;
    return out;
}

Result<ScriptSourceRequest> parse_script_source(const Json& raw) {
    const auto fields = as_object(raw);
    if (!fields) return refused(INVALID_JSON_MESSAGE);
    ScriptSourceRequest out{text_or_empty(*fields, "source")};
    if (out.source.empty()) return refused("Source vide");
    if (out.source.size() > MAX_SCRIPT_BYTES) return refused("Script trop volumineux (max 1 Mo)");
    return out;
}

// ---- handlers

namespace {

// The reply for a project the store does not hold, else nothing.
std::optional<Response> missing_project(ws::ProjectStore& store, const std::string& id) {
    if (auto project = store.get_project(id); !project) return error_reply(project.error());
    return std::nullopt;
}

// The ids of the asked templates the app knows, once each and at most MAX_PROJECT_TEMPLATES.
std::vector<std::string> known_templates(const MiniappRouteServices& sv, const std::vector<std::string>& asked) {
    std::set<std::string> known;
    for (const auto& t : sv.templates())
        if (t.is_object()) known.insert(json_string(t, "id"));
    // Keeps the order asked. Unknown ids are left out without an error, so a project that still
    // lists a deleted template can be saved; known_connectors does the same for connectors.
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& v : asked)
        if (known.count(v) && seen.insert(v).second && ids.size() < MAX_PROJECT_TEMPLATES) ids.push_back(v);
    return ids;
}

std::vector<std::string> known_connectors(const std::vector<std::string>& asked) {
    MCPRegistry& registry = api_services().connectors();
    std::vector<std::string> ids;
    for (const auto& v : asked)
        if (registry.get_mcp(v)) ids.push_back(v);
    return ids;
}

// Registered without bound, because it needs the App to render and answers with a page's own text.
// It therefore makes the check for itself.
Response handle_projects_page(App& app, const fs::path& data_dir, Request&) {
    if (!projects_enabled(data_dir)) throw HttpError(404, "Page introuvable");
    return render_page(app, "projects");
}

Response handle_list_projects(const MiniappRouteServices& sv, Request& req) {
    // Only the exact text "true" narrows the list to the projects enabled as mini apps; any other
    // value lists them all.
    const bool launcher = req.query("launcher").value_or("") == "true";
    Json list = Json::array();
    for (const auto& p : sv.store()->list_projects())
        if (!launcher || p.mini_app_enabled) list.push_back(p.to_json());
    return Response::json({{"projects", list}});
}

Response handle_create_project(const MiniappRouteServices& sv, Request& req) {
    auto request = parse_new_project(object_body(req));
    if (!request) return error_reply(request.error());
    auto project = sv.store()->create_project(request->name, request->description);
    if (!project) return error_reply(project.error());
    return Response::json({{"project", project->to_json()}});
}

Response handle_get_project(const MiniappRouteServices& sv, Request& req) {
    const std::string id = req.param("project_id");
    auto store = sv.store();
    auto project = store->get_project(id);
    if (!project) return error_reply(project.error());
    auto path = store->get_script_path(id);
    const bool has_script = path.has_value();
    Json runs = Json::array();
    for (const auto& run : store->list_runs(id, ws::DEFAULT_RUNS_LIMIT)) runs.push_back(run.to_json());
    Json security = nullptr, metadata = nullptr, explanation = nullptr, capabilities = nullptr, describe = nullptr;
    bool locked = false;
    // Without a script these fields stay null and locked stays false, so the reply has the same
    // keys either way.
    if (has_script) {
        security = object_or_null(store->get_security_report(id));
        metadata = object_or_null(store->get_script_metadata(id));
        if (auto text = store->get_script_explanation(id)) explanation = *text;
        describe = object_or_null(store->get_script_describe(id));
        if (auto source = read_file(*path)) {
            try {
                // The capabilities are worked out from the source at each read, whereas the
                // report, metadata, explanation and form come from the store.
                capabilities = ws::analyze(
                    *source, metadata.is_object() ? ws::metadata_texts(metadata, "modes") : std::vector<std::string>{});
            } catch (const std::exception& e) {
                logger()->warn("miniapp: analyse de {} impossible: {}", id, e.what());
            }
        }
        if (auto lock = store->get_script_lock_path(id)) locked = fs::exists(*lock);
    }
    return Response::json({{"project", project->to_json()},
                           {"has_script", has_script},
                           {"runs", runs},
                           {"security", security},
                           {"metadata", metadata},
                           {"explanation", explanation},
                           {"capabilities", capabilities},
                           {"deps_locked", locked},
                           {"describe", describe},
                           {"isolated", sv.sandboxed()}});
}

// The whole body is checked before the store is touched, and the change is one write: a
// refused update leaves the project as it was.
Response handle_update_project(const MiniappRouteServices& sv, Request& req) {
    auto update = parse_project_update(object_body(req));
    if (!update) return error_reply(update.error());
    // Filtered only when sent: an absent list must stay unset, or saving another field would empty
    // it.
    if (update->artifact_template_ids)
        update->artifact_template_ids = known_templates(sv, *update->artifact_template_ids);
    if (update->connectors) update->connectors = known_connectors(*update->connectors);
    auto project = sv.store()->update_config(req.param("project_id"), *update);
    if (!project) return error_reply(project.error());
    sync_embedding(sv, *project);
    return ok_json({{"project", project->to_json()}});
}

Response handle_delete_project(const MiniappRouteServices& sv, Request& req) {
    const std::string id = req.param("project_id");
    if (auto removed = sv.store()->delete_project(id); !removed) return error_reply(removed.error());
    // The project is already gone at this point, so a failure to drop its embedding is logged and
    // the removal still answers ok.
    try {
        sv.embeddings().remove_project(id);
    } catch (const std::exception& e) {
        logger()->warn("miniapp: embedding du projet {} non retiré: {}", id, e.what());
    }
    return ok_json();
}

Response handle_available_mcps(const MiniappRouteServices&, Request&) {
    Json list = Json::array();
    try {
        for (const auto& m : api_services().connectors().list_all()) {
            Json row = {{"id", m.id}, {"name", m.name}};
            if (!m.categories.empty()) row["category"] = m.categories.front();
            list.push_back(row);
        }
    } catch (const std::exception& e) {
        logger()->warn("miniapp: connecteurs illisibles: {}", e.what());
        // Rows gathered before the exception are thrown away: the page gets the whole list or an
        // empty one, not a part that looks complete.
        list = Json::array();
    }
    return Response::json({{"mcps", list}});
}

Response handle_available_templates(const MiniappRouteServices& sv, Request&) {
    Json list = Json::array();
    try {
        list = sv.templates();
    } catch (const std::exception& e) {
        logger()->warn("miniapp: modèles illisibles: {}", e.what());
    }
    // The templates service can be replaced, so anything but an array is shown as an empty list.
    return Response::json({{"templates", list.is_array() ? list : Json::array()}});
}

Response handle_connector_scripts(const MiniappRouteServices& sv, Request&) {
    Json list = Json::array();
    for (const auto& p : sv.store()->list_projects())
        if (p.available_as_connector) list.push_back({{"id", p.id}, {"name", p.name}, {"description", p.description}});
    return Response::json({{"scripts", list}});
}

Response handle_models(const MiniappRouteServices&, Request&) {
    return Response::json({{"models", ws::available_model_tiers_json()}});
}

Response handle_upload_script(const MiniappRouteServices& sv, Request& req) {
    const std::string id = req.param("project_id");
    auto store = sv.store();
    // The project is looked up before the body is read, so an unknown id answers 404 even when the
    // form is also unreadable.
    if (auto missing = missing_project(*store, id)) return *missing;
    const RequestFields fields(req);
    auto upload = parse_script_upload(fields.fields(), fields.file());
    if (!upload) return error_reply(upload.error());
    return store_script(sv, *store, id, *upload);
}

Response handle_explain_script(const MiniappRouteServices& sv, Request& req) {
    const std::string id = req.param("project_id");
    auto store = sv.store();
    if (auto missing = missing_project(*store, id)) return *missing;
    auto path = store->get_script_path(id);
    if (!path) return fail_json("Aucun script a expliquer", 404);
    auto source = read_file(*path);
    if (!source) return fail_json("Script illisible", 404);
    const std::string explanation = ws::explain_script(*source, sv.chat);
    if (!trim(explanation).empty()) {
        // Unlike in store_script, a failed save is an error here, since the explanation is all
        // that was asked for.
        if (auto saved = store->save_script_explanation(id, explanation); !saved) return error_reply(saved.error());
    }
    return ok_json({{"explanation", explanation}});
}

Response handle_check_script(const MiniappRouteServices& sv, Request& req) {
    const std::string id = req.param("project_id");
    auto store = sv.store();
    if (auto missing = missing_project(*store, id)) return *missing;
    auto path = store->get_script_path(id);
    if (!path) return fail_json("Aucun script a verifier", 404);
    // The script is handed the consent stored at its upload, not one from this request. A check
    // that returns no object still answers, with supported and details null.
    const ws::ScriptResult checked = sv.runner()->check(*path, llm_access_granted(*store, id));
    const Json data = checked.data.is_object() ? checked.data : Json::object();
    return Response::json({{"ok", checked.ok},
                           {"supported", data.value("supported", Json(nullptr))},
                           {"details", data.value("details", Json(nullptr))},
                           {"error", checked.error ? Json(*checked.error) : Json(nullptr)}});
}

Response handle_lock_dependencies(const MiniappRouteServices& sv, Request& req) {
    const std::string id = req.param("project_id");
    auto store = sv.store();
    if (auto missing = missing_project(*store, id)) return *missing;
    auto path = store->get_script_path(id);
    if (!path) return fail_json("Aucun script à verrouiller", 404);
    auto uv = sv.uv();
    if (!uv) return fail_json("uv introuvable — impossible de verrouiller les dépendances", 400);
    ProcessOptions po;
    // The arguments go as a list, so a path with spaces needs no quoting. The lock is looked for
    // below at the place lock_path_of derives from the script's path.
    po.argv = {uv->string(), "lock", "--script", path->string()};
    po.cwd = path->parent_path();
    po.private_files = true;  // the lock lands beside the script, in the data folder
    po.stderr_limit = 65536;
    po.stdout_limit = 1048576;
    auto ran = run_process(po, {}, sv.lock_timeout);
    if (!ran) return fail_json("Échec du lancement d'uv : " + ran.error().message, 400);
    // Resolving dependencies needs the package index, so running out of time is answered like a
    // lost connection.
    if (ran->timed_out) return fail_json(NETWORK_LOCK_MESSAGE, 400);
    if (ran->exit_code != 0) {
        // Cleaned before it is searched, cut and shown, since a program may print any bytes and
        // this text ends up in a JSON reply.
        const std::string err = trim(sanitize_utf8(ran->stderr_text));
        const std::string lowered = lower_ascii(err);
        for (const auto& marker : UV_NETWORK_MARKERS)
            if (lowered.find(marker) != std::string::npos) return fail_json(NETWORK_LOCK_MESSAGE, 400);
        logger()->warn("miniapp/lock {}: {}", id, tail_chars(err, LOCK_ERROR_LOGGED));
        return fail_json(
            "Échec du verrouillage : " + (err.empty() ? std::string("erreur uv") : tail_chars(err, LOCK_ERROR_SHOWN)),
            400);
    }
    // An exit code of 0 is not enough: ok is answered only once the lock file is there.
    if (!fs::exists(ws::lock_path_of(*path))) return fail_json("Échec du verrouillage : lockfile non produit", 400);
    return ok_json({{"deps_locked", true}});
}

Response handle_list_secrets(const MiniappRouteServices& sv, Request& req) {
    const std::string id = req.param("project_id");
    auto store = sv.store();
    if (auto missing = missing_project(*store, id)) return *missing;
    ApiKeyManager& keys = api_services().keys();
    Json list = Json::array();
    const bool granted = llm_access_granted(*store, id);
    for (const auto& s : secret_rows(declared_secrets(*store, id))) list.push_back(secret_json(keys, s, granted));
    return ok_json({{"secrets", list}});
}

Response handle_save_secret(const MiniappRouteServices& sv, Request& req) {
    const std::string id = req.param("project_id");
    auto store = sv.store();
    if (auto missing = missing_project(*store, id)) return *missing;
    const Json body = object_body(req);
    ApiKeyManager& keys = api_services().keys();
    // The test for provider keys is passed in as a function, so the parser can refuse them without
    // knowing the key manager.
    auto secret = parse_secret_value(body, declared_secrets(*store, id),
                                     [&](const std::string& s) { return keys.secret_provider(s).has_value(); });
    if (!secret) return error_reply(secret.error());
    auto saved = keys.save_script_secret(secret->id, secret->value);
    if (!saved) {
        logger()->warn("miniapp: secret {} du projet {} non enregistré: {}", secret->id, id, saved.error().message);
        return fail_json(WRITE_FAILED, 400);
    }
    // Read back through the manager instead of echoing the request, so the reply shows what a run
    // would now receive.
    Json fresh = secret_json(keys, secret->id, llm_access_granted(*store, id));
    return ok_json({{"id", secret->id}, {"configured", fresh["configured"]}, {"masked", fresh["masked"]}});
}

Response handle_delete_secret(const MiniappRouteServices& sv, Request& req) {
    const std::string id = req.param("project_id");
    const std::string secret = req.param("secret_id");
    auto store = sv.store();
    if (auto missing = missing_project(*store, id)) return *missing;
    // The same two conditions as for saving: the stored script must declare the secret, and a
    // model provider's key cannot be removed from a project.
    const auto declared = declared_secrets(*store, id);
    if (std::find(declared.begin(), declared.end(), secret) == declared.end())
        return fail_json("Secret non declare par ce script", 400);
    ApiKeyManager& keys = api_services().keys();
    if (keys.secret_provider(secret)) return fail_json(PROVIDER_SECRET_RESERVED, 400);
    auto removed = keys.delete_script_secret(secret);
    if (!removed) {
        logger()->warn("miniapp: secret {} du projet {} non supprimé: {}", secret, id, removed.error().message);
        return fail_json(WRITE_FAILED, 400);
    }
    return ok_json();
}

// Gives a preview of what an upload would find, without a project and without storing anything. A
// blocked verdict shows only in the report: the status stays that of a success.
Response handle_validate_script(const MiniappRouteServices& sv, Request& req) {
    const RequestFields fields(req);
    auto request = parse_script_source(fields.fields());
    if (!request) return error_reply(request.error());
    const std::string& source = request->source;
    const Json metadata = ws::parse_pep723_metadata(source);
    Json capabilities = nullptr;
    try {
        capabilities = ws::analyze(source, ws::metadata_texts(metadata, "modes"));
    } catch (const std::exception& e) {
        logger()->warn("miniapp: analyse des modes impossible: {}", e.what());
    }
    Json security = ws::assess_script(source, ws::metadata_texts(metadata, "dependencies"), sv.scan, sv.chat);
    if (ws::metadata_llm_access(metadata)) security["llm_access_requested"] = true;
    // Read before anything is stored: what the script does, in plain words.
    const std::string explanation = ws::explain_script(source, sv.chat);
    return ok_json(
        {{"security", security}, {"metadata", metadata}, {"capabilities", capabilities}, {"explanation", explanation}});
}

Response handle_list_versions(const MiniappRouteServices& sv, Request& req) {
    const std::string id = req.param("project_id");
    auto store = sv.store();
    if (auto missing = missing_project(*store, id)) return *missing;
    return ok_json({{"versions", store->list_script_versions(id)}});
}

Response handle_get_version(const MiniappRouteServices& sv, Request& req) {
    const std::string id = req.param("project_id");
    auto store = sv.store();
    if (auto missing = missing_project(*store, id)) return *missing;
    auto source = store->get_script_version(id, req.param("name"));
    if (!source) return fail_json("Version introuvable", 404);
    // Cleaned for display only, as the reply is JSON. A restore works from the stored bytes
    // themselves.
    return ok_json({{"name", req.param("name")}, {"source", sanitize_utf8(*source)}});
}

// A restored version goes through the same vetting as an upload: the stored reports always
// speak for the script in place.
Response handle_restore_version(const MiniappRouteServices& sv, Request& req) {
    const std::string id = req.param("project_id");
    auto store = sv.store();
    if (auto missing = missing_project(*store, id)) return *missing;
    auto source = store->get_script_version(id, req.param("name"));
    if (!source) return fail_json("Version introuvable", 404);
    // The consents are read anew and not taken over from the old version: a restore with no body
    // grants no model access, and a blocked version is refused again until its risk is
    // acknowledged.
    const RequestFields fields(req);
    auto consent = parse_script_consent(fields.fields());
    if (!consent) return error_reply(consent.error());
    ScriptUpload upload;
    upload.bytes = *source;
    upload.consent = *consent;
    return store_script(sv, *store, id, upload);
}

Response handle_run_project(const MiniappRouteServices& sv, Request& req) {
    const std::string id = req.param("project_id");
    auto store = sv.store();
    auto project = store->get_project(id);
    if (!project) return error_reply(project.error());
    // Checked before run_stream, because once the event stream begins the status has been sent and
    // a missing script could no longer be answered 404.
    if (!store->get_script_path(id)) return fail_json("Ce projet n'a pas de script executable", 404);
    auto request = parse_run_request(object_body(req));
    if (!request) return error_reply(request.error());
    return run_stream(sv, *project, request->inputs);
}

Response handle_publish_project(const MiniappRouteServices& sv, Request& req) {
    const std::string id = req.param("project_id");
    const LibraryPublishServices pub = library_publish_services();
    if (!pub.backend_configured())
        return fail_json("Supabase non configuré — publication impossible en mode local", 400);
    auto store = sv.store();
    auto project = store->get_project(id);
    if (!project) return error_reply(project.error());
    auto path = store->get_script_path(id);
    if (!path) return fail_json("Aucun script à publier", 400);
    auto source = read_file(*path);
    const Json metadata = store->get_script_metadata(id).value_or(Json::object());
    const std::vector<std::string> no_texts;
    // A script judged dangerous stays the user's own, even once they accepted its risk. A
    // script stored without a report (installed, not uploaded) is vetted now.
    Json report = store->get_security_report(id).value_or(Json());
    // When the source cannot be read this step is skipped, and the request ends at the source test
    // below, after the report has had its say.
    if (!report.is_object() && source)
        report = ws::assess_script(
            *source, metadata.is_object() ? ws::metadata_texts(metadata, "dependencies") : no_texts, sv.scan, sv.chat);
    if (report.is_object() && json_bool(report, "blocked", false))
        return fail_json("Script bloqué — risque de sécurité non reconnu", 403);
    if (!source) return fail_json("Script illisible", 400);
    Json modes = Json::array();
    try {
        modes = ws::analyze(*source,
                            metadata.is_object() ? ws::metadata_texts(metadata, "modes") : no_texts)["supported_modes"];
    } catch (const std::exception& e) {
        logger()->warn("miniapp/publish {}: modes illisibles: {}", id, e.what());
    }
    // "miniapp" is put first when the analysis did not list it: ["chat"] becomes ["miniapp",
    // "chat"], and a failed analysis leaves ["miniapp"] alone.
    std::vector<std::string> launch = texts_of(modes);
    if (std::find(launch.begin(), launch.end(), "miniapp") == launch.end()) launch.insert(launch.begin(), "miniapp");
    // The slug comes from the name, else from the id. A name with no ASCII letter or digit gives
    // an empty slug, and the raw id is then used as it stands.
    std::string slug = library_slug(project->name.empty() ? project->id : project->name);
    if (slug.empty()) slug = project->id;
    Json data = {
        {"name", project->name}, {"description", project->description}, {"script", *source}, {"launch_modes", launch}};
    auto admin = pub.admin();
    if (!admin) {
        logger()->error("miniapp/publish {}: {}", id, ADMIN_MISSING_MESSAGE);
        return fail_json("Erreur lors de la publication", 500);
    }
    // The signed copy is what goes to the library, so a field to be published must be in data
    // before this call.
    auto signed_data = sign_template_script(data, pub);
    if (!signed_data) {
        logger()->error("miniapp/publish {}: {} ({})", id, signed_data.error().message, signed_data.error().detail);
        return fail_json("Erreur lors de la publication : " + signed_data.error().message, 500);
    }
    auto published = upsert_template(*admin, slug, "project", *signed_data, "", "all");
    if (!published) {
        logger()->error("miniapp/publish {}: {} ({})", id, published.error().message, published.error().detail);
        return fail_json("Erreur lors de la publication", 500);
    }
    logger()->info("miniapp/publish: {} -> library:{} v{}", id, slug, published->version);
    return ok_json({{"id", slug}, {"version", published->version}, {"created", published->created}});
}

using GroupHandler = Response (*)(const MiniappRouteServices&, Request&);

// Every route of the group answers 404 while projects are switched off, and takes the
// services installed at the time of the request.
Handler bound(const fs::path& data_dir, GroupHandler handle) {
    // data_dir is held by value, since the handler outlives registration. The switch is tested
    // before any service is prepared.
    return [data_dir, handle](Request& req) {
        require_enabled(data_dir);
        return handle(services_for(data_dir), req);
    };
}

RouteOptions upload_options() {
    RouteOptions o;
    // Bounds the raw body only. A source of 1 MiB escaped at six bytes a character makes 6 MiB and
    // still fits; the bound on the script itself is applied after decoding, by the parsers.
    o.max_body = MAX_UPLOAD_BODY;
    // A file says so; a source sent as JSON or as a form field is a script that is too long.
    o.too_large_for = [](const Request& req) {
        return multipart_boundary(req.header("content-type")) ? fail_json("Fichier trop volumineux (max 1 Mo)", 400)
                                                              : fail_json("Script trop volumineux (max 1 Mo)", 400);
    };
    return o;
}

}  // namespace

void register_miniapp_routes(App& app) {
    Router& r = app.router();
    App* a = &app;
    const fs::path data_dir = app.config().data_dir;
    // Holding data_dir by reference is enough for this helper, which is not used after this
    // function returns; bound copies the path into each handler.
    auto on = [&data_dir](GroupHandler handle) { return bound(data_dir, handle); };
    const std::string project = "/api/miniapp/projects/<project_id>";

    // The App is captured as a pointer, so it must live as long as its router.
    r.get("/v3/projects", [a, data_dir](Request& req) { return handle_projects_page(*a, data_dir, req); });
    r.get("/api/miniapp/projects", on(handle_list_projects));
    r.post("/api/miniapp/projects", on(handle_create_project));
    r.get(project, on(handle_get_project));
    r.patch(project, on(handle_update_project));
    r.del(project, on(handle_delete_project));
    r.get("/api/miniapp/available-mcps", on(handle_available_mcps));
    r.get("/api/miniapp/available-templates", on(handle_available_templates));
    r.get("/api/miniapp/connector-scripts", on(handle_connector_scripts));
    r.get("/api/miniapp/models", on(handle_models));
    r.post(project + "/script", on(handle_upload_script), upload_options());
    r.post(project + "/explain", on(handle_explain_script));
    r.post(project + "/check", on(handle_check_script));
    r.post(project + "/lock", on(handle_lock_dependencies));
    r.get(project + "/secrets", on(handle_list_secrets));
    r.post(project + "/secrets", on(handle_save_secret));
    r.del(project + "/secrets/<secret_id>", on(handle_delete_secret));
    r.post("/api/miniapp/validate-script", on(handle_validate_script), upload_options());
    r.get(project + "/versions", on(handle_list_versions));
    r.get(project + "/versions/<name>", on(handle_get_version));
    r.post(project + "/versions/<name>/restore", on(handle_restore_version));
    r.post(project + "/run", on(handle_run_project));
    r.post(project + "/publish", on(handle_publish_project));
}

// Kept apart from the project routes, so it repeats the check for switched-off projects itself. It
// uses none of the group's services.
void register_scripts_page(App& app) {
    App* a = &app;
    const fs::path data_dir = app.config().data_dir;
    app.router().get("/v3/scripts", [a, data_dir](Request&) {
        if (!projects_enabled(data_dir)) throw HttpError(404, "Page introuvable");
        return render_page(*a, "scripts");
    });
}

}  // namespace orbelo::api
