/*
 * Turns one chat request into a stream of events and stored messages. A plain message goes through
 * send to run_turn, which loads the conversation, builds the prompt, alternates model rounds with
 * tool calls and stores the answer. A write tool or a tool that asks for a form pauses the turn:
 * its arguments stay in a process-wide store and a later request resumes it with the kept id.
 * Script runs go to a detached worker whose progress comes back through a queue. When the reader
 * leaves, an exception that is not a std::exception unwinds the work, so handlers for ordinary
 * failures let it pass and what was produced is stored as interrupted.
 */
#include "workspace/chat/engine.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "core/llm/llm_client.hpp"
#include "workspace/chat/artifact_parser.hpp"
#include "workspace/chat/text_rules.hpp"
#include "workspace/documents/stores.hpp"
#include "workspace/projects/project.hpp"
#include "workspace/projects/project_store.hpp"
#include "workspace/projects/script_runner.hpp"

namespace orbelo::workspace::chat {

namespace {

auto logger() { return get_logger("chat"); }

// Fragments looked for anywhere in a lower-cased key, so entries must be lower case. A short entry
// reaches far: "auth" also matches a key such as "author", and "token" matches "max_tokens".
constexpr const char* SENSITIVE_KEYS[] = {"auth",         "token",         "apikey",       "bearer",      "secret",
                                          "api_key",      "password",      "credential",   "credentials", "private_key",
                                          "access_token", "client_secret", "refresh_token"};
// Starts on Monday, unlike tm_wday, which starts on Sunday; french_date makes the shift.
constexpr const char* DAYS[] = {"lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi", "dimanche"};
// Indexed directly by tm_mon, which runs from 0 to 11.
constexpr const char* MONTHS[] = {"janvier", "fevrier", "mars",      "avril",   "mai",      "juin",
                                  "juillet", "aout",    "septembre", "octobre", "novembre", "decembre"};

// The reader sees this text as an error step with an empty tool name; the model is told
// separately, with BUDGET_USER_TEXT.
constexpr const char* BUDGET_EVENT_TEXT =
    "Budget d'outils epuise pour ce tour : reponse finale sans outil supplementaire.";
// Added to the messages as a user turn just before the last round, which is also given no tools.
constexpr const char* BUDGET_USER_TEXT =
    "Budget d'outils epuise pour ce tour : reponds maintenant avec les informations dont tu disposes, sans "
    "demander d'autre outil.";
// The model may still answer with quotes, so make_title strips them whatever is asked here.
constexpr const char* TITLE_SYSTEM =
    "Tu donnes un titre court (4 a 6 mots, sans guillemets ni ponctuation finale) resumant le sujet de ce "
    "message, en francais.";
constexpr const char* LOG_SUMMARY_SYSTEM =
    "Tu resumes l'execution d'un script. A partir des logs et du rapport, ecris une synthese tres courte (2 a "
    "4 phrases) en francais : ce qui a ete fait, les points notables et les eventuelles alertes.";
constexpr const char* WEB_SEARCH_TEXT =
    "RECHERCHE WEB : l'utilisateur a active la recherche internet. Si la question necessite des informations "
    "recentes ou factuelles, utilise un agent de recherche web disponible dans tes outils.";
constexpr const char* TEMPLATES_HEADER =
    "TEMPLATES D'ARTEFACT DU PROJET — modèles disponibles pour ce projet, à utiliser comme base/structure "
    "quand tu produis un artefact (rapport, devis, courrier…) proche de leur usage :";
constexpr const char* SUMMARY_HEADER = "CONTEXTE DE LA CONVERSATION (résumé des échanges antérieurs) :";
// Sent when the kept arguments are gone: used once already, cancelled, expired, evicted, or lost
// with the process.
constexpr const char* CONFIRM_NOT_PENDING =
    "Cette confirmation n'est plus valable : redemande l'action pour la confirmer à nouveau.";
constexpr const char* FORM_NOT_SCRIPT = "Seuls les scripts de projet peuvent reprendre un formulaire.";

// The consumer stopped reading: the turn ends where it is.
struct ConsumerGone {};

// Every event to the reader goes through here, so no caller has to test the sink's answer. The
// exception it throws does not derive from std::exception: a catch of std::exception around an
// emit does not swallow the reader's departure, whereas a catch (...) would have to rethrow it.
void emit(const EventSink& sink, std::string type, Json data = Json::object()) {
    if (!sink(StreamEvent{std::move(type), std::move(data)})) throw ConsumerGone{};
}

// Arguments of paused turns waiting for the user's answer, kept here so that they never
// travel through the browser: a write confirmation runs what was previewed, and a form
// resumption gets back the inputs the browser only saw redacted. Each entry is taken once,
// for its conversation and tool. Bounded in count and age.
class PendingArguments {
public:
    // Counted per store, and confirmations and forms each have their own, so up to 256 of each can
    // wait.
    static constexpr std::size_t MAX_ENTRIES = 256;
    // Measured on the steady clock, so changing the system time neither expires an entry nor
    // prolongs it.
    static constexpr std::chrono::hours MAX_AGE{24};

    // Makes room before inserting: with 256 live entries the oldest is erased, leaving 255, and
    // the new one brings the count back to 256. The evicted pause can then no longer be resumed
    // with its kept arguments.
    std::string put(const std::string& conversation_id, const std::string& tool_name, const Json& arguments) {
        std::lock_guard lock(mutex_);
        prune();
        while (entries_.size() >= MAX_ENTRIES) entries_.erase(oldest());
        std::string id = new_uuid4();
        entries_[id] = Entry{conversation_id, tool_name, arguments, std::chrono::steady_clock::now()};
        return id;
    }
    // Looks without consuming, so a page can ask whether a card is still open and the answer can
    // still be taken afterwards.
    bool holds(const std::string& id) {
        std::lock_guard lock(mutex_);
        prune();
        return entries_.count(id) > 0;
    }
    // The kept arguments, once: the entry is gone afterwards.
    std::optional<Json> take(const std::string& id, const std::string& conversation_id, const std::string& tool_name) {
        // Lookup and removal happen under one lock, so of two requests carrying the same id just
        // one gets the arguments. An id presented with another conversation or tool yields nothing
        // and leaves the entry in place for its rightful answer.
        std::lock_guard lock(mutex_);
        prune();
        auto it = entries_.find(id);
        if (it == entries_.end() || it->second.conversation_id != conversation_id || it->second.tool_name != tool_name)
            return std::nullopt;
        // Moved out before the erase, which destroys the entry.
        Json arguments = std::move(it->second.arguments);
        entries_.erase(it);
        return arguments;
    }

private:
    // The conversation and the tool are kept beside the arguments so that take can refuse an id
    // used elsewhere.
    struct Entry {
        std::string conversation_id, tool_name;
        Json arguments;
        std::chrono::steady_clock::time_point at;
    };
    // The caller must hold mutex_. It runs at the start of put, holds and take, which is what
    // enforces the age limit: no timer does, so an expired entry stays in memory until the next
    // call.
    void prune() {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = entries_.begin(); it != entries_.end();)
            it = now - it->second.at > MAX_AGE ? entries_.erase(it) : std::next(it);
    }
    // The caller must hold mutex_ and the map must not be empty, since put erases the returned
    // iterator and erasing end() is undefined. The loop in put guarantees this by calling it only
    // at MAX_ENTRIES or more. The scan is linear, which the small bound keeps cheap.
    std::map<std::string, Entry>::iterator oldest() {
        auto best = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.at < best->second.at) best = it;
        return best;
    }
    // Guards entries_; prune and oldest rely on their callers for it, because locking this mutex
    // twice on one thread is undefined.
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// One instance for the whole process, so a pause made by one engine can be resumed through
// another. It lives in memory only, and a restart forgets it. It is separate from the forms, so an
// id issued for a form never confirms a write.
PendingArguments& pending_confirmations() {
    static PendingArguments pending;
    return pending;
}

// Holds full inputs just for the forms where redaction hid something; form_resume decides that.
PendingArguments& pending_forms() {
    static PendingArguments pending;
    return pending;
}

// Judges the key alone, never the value: a password stored under a neutral key is not recognised.
bool is_sensitive(const std::string& key) {
    const std::string lower = utf8_lower(key);
    for (const char* s : SENSITIVE_KEYS)
        if (lower.find(s) != std::string::npos) return true;
    return false;
}

// "agent_mail" becomes "mail". A bare "agent_" is returned whole rather than as an empty label,
// and names with other prefixes are left as they are.
std::string tool_label(const std::string& name) {
    const std::string prefix = AGENT_TOOL_PREFIX;
    if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size()) return name.substr(prefix.size());
    return name;
}

// Treats a missing key, a value that is not a string and a j that is not an object alike, as an
// empty string. That lets callers read browser and model data without checks of their own, but
// they cannot tell absent from empty.
std::string text_of(const Json& j, const char* key) {
    if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return {};
    return j[key].get<std::string>();
}

// The raw list is preferred because it passes through whatever attributes the tool gave its
// fields; the rebuilt list carries just the five named here.
Json form_fields(const FormRequest& form) {
    if (form.raw.is_object() && form.raw.contains("form") && form.raw["form"].is_array()) return form.raw["form"];
    Json out = Json::array();
    for (const auto& f : form.form)
        out.push_back(
            {{"id", f.id}, {"type", f.type}, {"label", f.label}, {"options", f.options}, {"required", f.required}});
    return out;
}

// Both buttons share one field id, so the browser sends back a single "_confirm_action" whose
// value tells them apart. resume_confirmation reads that id and compares with "confirm"; renaming
// either on one side only would turn each confirmation into a cancellation.
Json confirm_fields() {
    return Json::array({{{"id", "_confirm_action"},
                         {"type", "action"},
                         {"label", "Confirmer"},
                         {"value", "confirm"},
                         {"variant", "primary"}},
                        {{"id", "_confirm_action"},
                         {"type", "action"},
                         {"label", "Annuler"},
                         {"value", "cancel"},
                         {"variant", "secondary"}}});
}

Json id_or_null(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

// Only a string exactly equal to the placeholder counts; a longer text that contains it is taken
// as typed by the user.
bool is_redacted(const Json& v) { return v.is_string() && v.get_ref<const std::string&>() == REDACTED; }

// What the browser sent back, with every redacted placeholder replaced by the kept value
// at the same place, or dropped where nothing is kept; kept keys the browser left out stay.
std::optional<Json> restore_redacted(const Json* kept, const Json& sent) {
    // An empty result means "drop this value", which the callers further up turn into a missing
    // key or a skipped array element. It arises only for a placeholder with nothing kept behind
    // it.
    if (is_redacted(sent)) return kept ? std::optional<Json>(*kept) : std::nullopt;
    if (sent.is_object()) {
        const bool both = kept && kept->is_object();
        // Starting from the kept object is what preserves keys the browser left out. With kept
        // {"token": "T", "city": "Lyon"} and "token" sent back redacted beside "city": "Paris",
        // the result is {"token": "T", "city": "Paris"}.
        Json out = both ? *kept : Json::object();
        for (auto it = sent.begin(); it != sent.end(); ++it) {
            const Json* at = nullptr;
            if (both)
                if (auto k = kept->find(it.key()); k != kept->end()) at = &*k;
            auto v = restore_redacted(at, it.value());
            if (v)
                out[it.key()] = std::move(*v);
            else
                out.erase(it.key());
        }
        return out;
    }
    if (sent.is_array()) {
        // Elements have no key to match on, so they are paired by index, and only when both arrays
        // have the same length. If one object with a hidden token was kept and the browser sends
        // two, nothing is paired: the first comes back without its token instead of possibly
        // getting one that belongs to another element.
        const bool both = kept && kept->is_array() && kept->size() == sent.size();
        Json out = Json::array();
        for (std::size_t i = 0; i < sent.size(); ++i)
            if (auto v = restore_redacted(both ? &(*kept)[i] : nullptr, sent[i])) out.push_back(std::move(*v));
        return out;
    }
    // A plain value that is not the placeholder was typed or left by the user and wins over the
    // kept one.
    return sent;
}

// The resume object of a paused form: the browser sees the redacted inputs; when that hid
// anything, the full inputs stay on the server under pending_id.
Json form_resume(const std::string& conversation_id, const std::string& tool_name, const Json& inputs) {
    // Comparing the redacted copy with the original tells whether anything was hidden. When
    // nothing was, no entry is made, so ordinary forms do not push waiting ones out of the bounded
    // store, and such a form does not expire.
    Json shown = redact_arguments(inputs);
    Json resume = {{"tool_name", tool_name}, {"inputs", shown}};
    if (shown != inputs) resume["pending_id"] = pending_forms().put(conversation_id, tool_name, inputs);
    return resume;
}

// A missing, empty or badly typed dashboard sends no event at all.
void dashboard_event(const ToolResult& result, const EventSink& sink) {
    if (result.raw.is_object() && result.raw.contains("dashboard") && result.raw["dashboard"].is_array() &&
        !result.raw["dashboard"].empty())
        emit(sink, event::DASHBOARD, {{"dashboard", result.raw["dashboard"]}});
}

// "ok" is fixed to true because the callers reach this only after a successful run. Callers pass
// arguments already redacted, since the entry ends up in stored metadata.
Json result_entry(const std::string& tool_name, const Json& arguments) {
    return Json::array({{{"name", tool_name}, {"arguments", arguments}, {"ok", true}}});
}

// The client is fetched at each call, not when the engine is made, so an engine uses whichever
// client get_llm_client returns at that moment.
SummaryStream default_stream() {
    return [](const std::vector<LLMMessage>& messages, const LLMProvider::StreamOptions& options,
              const StreamSink& sink) { return get_llm_client()->stream_chat(messages, options, sink); };
}

// The settings are loaded anew on each call. Anything but a real boolean true, a failed load
// included, means no summary: the string "true" does not switch it on.
bool read_summarize_logs() {
    try {
        Json s = load_yaml_with_defaults("settings.yaml");
        if (!s.is_object() || !s.contains("miniapp") || !s["miniapp"].is_object()) return false;
        const Json& v = s["miniapp"].value("summarize_run_logs", Json(false));
        return v.is_boolean() && v.get<bool>();
    } catch (...) {
        return false;
    }
}

// localtime_r fills a caller-owned struct, whereas localtime shares one buffer between threads.
std::tm local_now() {
    std::time_t t = std::time(nullptr);
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

// Joined text of one model call without tools.
Result<std::string> ask_small(const SummaryStream& stream, const std::string& system, const std::string& user) {
    // Used for titles and log summaries. It resolves the "small" tier without a project's model,
    // and collects the text silently, so the reader sees nothing until the caller emits it. On an
    // error the text received so far is discarded.
    std::vector<LLMMessage> messages = {make_message("system", system), make_message("user", user)};
    LLMProvider::StreamOptions options;
    ResolvedModel m = resolve_model("small", std::nullopt);
    options.model = m.model;
    options.reasoning_effort = m.reasoning_effort;
    std::string text;
    Status s = stream(messages, options, [&](const LLMStreamEvent& e) {
        if (e.value("type", "") == "text" && e.contains("delta") && e["delta"].is_string())
            text += e["delta"].get<std::string>();
        return true;
    });
    if (!s) return tl::unexpected(s.error());
    return text;
}

// A script run on a worker thread whose progress events come back through a queue.
struct Delegation {
    // Guards queue, ended, result and error. The worker and the waiting request share the object
    // through a shared_ptr, because either may finish first: the request gives up on a deadline or
    // a lost reader while the worker still writes here.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Json> queue;
    // Set last by the worker, together with the result; the reader still drains the queue before
    // acting on it.
    bool ended = false;
    std::optional<ToolResult> result;
    std::optional<std::string> error;
    // Claimed with exchange(true) by whichever thread stores the result first. Worker and request
    // both call the same store function, and this keeps the conversation from getting the result
    // twice.
    std::atomic<bool> persisted{false};
    // Written before ended is set under the mutex, so a request that has seen ended may read it
    // without the lock.
    std::optional<std::string> stored_id;
};

}  // namespace

// ---- helpers

bool resume_still_valid(const Json& resume) {
    // A resume object without an id hid nothing and depends on no kept entry, so it does not
    // expire. Otherwise "_confirm" selects the store to ask, and the entry is only looked at, not
    // used up.
    const std::string id = text_of(resume, "pending_id");
    if (id.empty()) return true;
    const bool confirm = resume.is_object() && resume.value("_confirm", Json(false)) == Json(true);
    return confirm ? pending_confirmations().holds(id) : pending_forms().holds(id);
}

// Recurses through objects and arrays. A sensitive key has its whole value replaced, nested
// objects included, while the key name stays visible. A bare string has no key to judge by and is
// returned unchanged, even inside an array.
Json redact_arguments(const Json& arguments) {
    if (arguments.is_array()) {
        Json out = Json::array();
        for (const auto& v : arguments) out.push_back(redact_arguments(v));
        return out;
    }
    if (!arguments.is_object()) return arguments;
    Json out = Json::object();
    for (auto it = arguments.begin(); it != arguments.end(); ++it)
        out[it.key()] = is_sensitive(it.key()) ? Json(REDACTED) : redact_arguments(it.value());
    return out;
}

// Counts characters, not bytes, so accented text is neither cut early nor split inside a
// character. The notice comes on top of the limit and gives the full length, which tells the model
// that it has not seen everything.
std::string cut_tool_result(const std::string& text) {
    const std::size_t total = utf8_length(text);
    if (total <= MAX_TOOL_RESULT_CHARS) return text;
    return utf8_truncate(text, MAX_TOOL_RESULT_CHARS) + "\n[… résultat tronqué : " + std::to_string(total) +
           " caractères au total]";
}

// Takes the first six words, separated by any Unicode white space. A message of eight words gives
// six and an ellipsis. If those six exceed 50 characters, the title is cut at 50 and the early
// return keeps a second ellipsis from being added. Blank text gives the default title.
std::string heuristic_title(const std::string& text) {
    std::vector<std::string> words;
    std::string current;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto cp = code_point_at(text, pos);
        // On bytes that do not decode, the remainder of the text is taken as one piece. This
        // guarantees that pos advances, so the loop ends.
        std::size_t len = cp ? cp->length : text.size() - pos;
        if (cp && is_space_char(cp->value)) {
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string has an unspecified content, so it is cleared before the next
            // word starts.
            current.clear();
        } else {
            current.append(text, pos, len);
        }
        pos += len;
    }
    if (!current.empty()) words.push_back(std::move(current));
    if (words.empty()) return DEFAULT_CONVERSATION_TITLE;
    std::string title;
    for (std::size_t i = 0; i < words.size() && i < 6; ++i) title += (i ? " " : "") + words[i];
    if (utf8_length(title) > 50) return strip_space(utf8_truncate(title, 50)) + "…";
    if (words.size() > 6) title += "…";
    return title;
}

// Shows the arguments exactly as received: hiding sensitive values is the caller's job, and
// pause_for_confirmation passes them already redacted.
std::string write_confirmation_text(const std::string& who, const std::string& tool_name, const Json& arguments) {
    constexpr std::size_t SHOWN_CHARS = 300;
    std::string text = "L'agent « " + who + " » va effectuer une action d'écriture.\n\n- Outil : " + tool_name;
    if (arguments.is_object())
        for (auto it = arguments.begin(); it != arguments.end(); ++it) {
            // Strings are shown without quotes, other values as JSON. The replace handler matters
            // because dump throws on invalid UTF-8 by default, which would lose the whole
            // confirmation text.
            std::string value =
                it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, Json::error_handler_t::replace);
            value = strip_space(value);
            // Line breaks inside a value become spaces, so each argument stays on its own single
            // list line and a long text cannot look like further arguments.
            for (char& ch : value)
                if (ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
            if (utf8_length(value) > SHOWN_CHARS) value = utf8_truncate(value, SHOWN_CHARS) + "…";
            text += "\n- " + it.key() + " : " + value;
        }
    return text + "\n\nConfirmer avant de poursuivre ?";
}

std::string french_date(const std::tm& local) {
    // Sunday is 0 in tm_wday and becomes (0 + 6) % 7 = 6, "dimanche"; Monday is 1 and becomes 0,
    // "lundi". Sunday 7 January 2024 has tm_mon 0 and tm_year 124, and reads "dimanche 7 janvier
    // 2024".
    const int wday = (local.tm_wday + 6) % 7;  // Monday first
    return std::string(DAYS[wday]) + " " + std::to_string(local.tm_mday) + " " + MONTHS[local.tm_mon % 12] + " " +
           std::to_string(local.tm_year + 1900);
}

// ---- engine

ChatEngine::ChatEngine(std::shared_ptr<ChatStore> store, std::shared_ptr<AgentDelegatorProtocol> delegator,
                       ChatEngineDeps deps)
    : store_(std::move(store)), delegator_(std::move(delegator)), deps_(std::move(deps)) {
    // Each dependency left empty gets the process's own implementation, so the methods below call
    // these members without testing them. A caller may replace any one of them alone.
    if (!deps_.stream) deps_.stream = default_stream();
    if (!deps_.get_project)
        deps_.get_project = [](const std::string& id) -> std::optional<Project> {
            if (auto found = get_project_store()->get_project(id)) return std::move(*found);
            return std::nullopt;
        };
    if (!deps_.script_path)
        deps_.script_path = [](const std::string& id) { return get_project_store()->get_script_path(id); };
    if (!deps_.save_artifact)
        deps_.save_artifact = [](const std::string& title, const std::string& content, const std::string& fmt,
                                 const std::string& conversation_id) -> std::optional<std::string> {
            // An empty id covers both disabled artifacts and a failed save. keep_document then
            // puts the content into the message's metadata, so the document survives either way.
            if (!documents::is_artifacts_enabled()) return std::nullopt;
            documents::ArtifactSource source;
            source.type = "chat";
            source.ref = conversation_id;
            auto made = documents::get_artifact_store().create(title, content, fmt, source);
            if (!made) {
                logger()->warn("chat: document non enregistre ({})", made.error().detail);
                return std::nullopt;
            }
            return made->id;
        };
    if (!deps_.template_lines)
        deps_.template_lines = [](const std::vector<std::string>& ids) {
            // An id whose template no longer exists is skipped, so the list may be shorter than
            // the ids given, or empty.
            std::vector<std::string> lines;
            auto templates = documents::get_template_store();
            for (const auto& id : ids)
                if (auto t = templates.get(id))
                    lines.push_back("- \"" + t->name + "\" (type " + t->kind + ", id " + t->id + ")");
            return lines;
        };
    if (!deps_.usage) deps_.usage = report_chat_usage;
    if (!deps_.now_local) deps_.now_local = local_now;
    if (!deps_.summarize_logs) deps_.summarize_logs = read_summarize_logs;
}

// Having no conversation, no project id and a project that fails to load all give nothing. The
// turn then goes on without the project's prompt, model and tools instead of failing.
std::optional<Project> ChatEngine::project_of(const std::optional<ChatConversation>& conversation) {
    if (!conversation || !conversation->project_id || conversation->project_id->empty()) return std::nullopt;
    try {
        return deps_.get_project(*conversation->project_id);
    } catch (const std::exception& e) {
        logger()->warn("chat: projet illisible ({})", e.what());
        return std::nullopt;
    }
}

std::string ChatEngine::system_prompt(const std::optional<Project>& project, bool web_search,
                                      const std::optional<std::string>& summary) {
    // The fixed text comes first and the optional parts follow: web search, the project's own
    // prompt, its templates, then the summary. The fixed text says that the summary stands further
    // down in the same message, so the summary has to stay after it.
    std::string p =
        "Tu es Orbelo, l'assistant conversationnel de l'application de bureau Orbelo (un assistant vocal et "
        "d'accessibilite). Nous sommes le " +
        french_date(deps_.now_local()) +
        ".\n\n"
        "STYLE - Reponds en francais, directement et brievement. Ne te presente jamais et ne repete pas la "
        "question. Adapte la longueur a la demande. Le Markdown est rendu dans le chat (titres, listes, "
        "tableaux, blocs de code).\n\n"
        "OUTILS - Les outils delegent a des agents specialises (mail, agenda, recherche web, redaction, scripts "
        "metier). N'utilise un outil que si la demande exige des donnees ou une action hors de ta portee ; sinon "
        "reponds directement. Redige chaque instruction d'outil de facon complete et autonome : l'agent ne voit "
        "pas la conversation (noms, dates, criteres). Si un outil echoue, dis-le et propose une alternative ; ne "
        "repete jamais plus d'une fois un appel identique. Certains resultats sont coupes (marques « résultat "
        "tronqué ») : ne pretends pas avoir tout vu et propose d'affiner la demande. Resume les resultats des "
        "outils sans coller de donnees brutes, n'invente jamais un resultat qu'aucun outil n'a donne, et dis-le "
        "quand aucun outil ne convient.\n\n"
        "ARTEFACTS - Entoure strictement de la balise d'artefact tout document substantiel et autonome destine a "
        "etre garde, copie ou exporte (rapport, devis, courrier, e-mail redige, compte rendu, page), par "
        "exemple :\n<orbelo:artifact title=\"Devis client\" type=\"html\">...contenu...</orbelo:artifact>\n"
        "Prefere le type html pour tout livrable mis en forme : du HTML autonome avec des styles en ligne (ou un "
        "element style en tete), par exemple une div centree en police systeme, d'une largeur maximale de 720 "
        "pixels et d'interligne 1.5, le gras en elements strong et l'emphase en elements em (conserves par les "
        "exports Word et PDF). Un e-mail redige, meme court, est un artefact html qui commence par le "
        "destinataire apres une etiquette en gras « À : » et l'objet apres une etiquette en gras « Objet : », "
        "puis le corps. N'utilise le type markdown que pour des notes courtes ou des listes, et le type code avec "
        "un attribut lang pour du code. Le texte de conversation reste hors de la balise. Pas d'artefact pour "
        "une reponse courte ou une petite liste. N'utilise jamais le caractere > dans l'attribut title.\n\n"
        "CONTEXTE - Un resume des echanges anterieurs peut figurer plus bas dans ce message : considere-le comme "
        "un contexte fiable et ne le mentionne jamais a l'utilisateur.\n\n"
        "LIMITES - Tu ne peux pas generer de fichiers binaires ni envoyer d'e-mails directement (seulement des "
        "brouillons, via les agents). Quand une chose est impossible, dis-le en une phrase et propose une "
        "alternative concrete.";
    if (web_search) p += std::string("\n\n") + WEB_SEARCH_TEXT;
    if (project && !project->prompt.empty()) p += "\n\n" + project->prompt;
    if (project && !project->artifact_template_ids.empty()) {
        // Templates are an aid, not a condition: if reading them throws, the prompt goes out
        // without the section. The header is added only when at least one template was found.
        try {
            auto lines = deps_.template_lines(project->artifact_template_ids);
            if (!lines.empty()) {
                p += std::string("\n\n") + TEMPLATES_HEADER + "\n";
                for (std::size_t i = 0; i < lines.size(); ++i) p += (i ? "\n" : "") + lines[i];
            }
        } catch (const std::exception& e) {
            logger()->warn("chat: modeles d'artefact illisibles ({})", e.what());
        }
    }
    if (summary && !summary->empty()) p += std::string("\n\n") + SUMMARY_HEADER + "\n" + *summary;
    return p;
}

// Tries the small model and falls back to heuristic_title when the call fails, throws or leaves
// nothing after cleaning, so a title always comes back. This may wait for a model call, which is
// why store_answer runs it after the answer is stored.
std::string ChatEngine::make_title(const std::string& text) {
    try {
        auto asked = ask_small(deps_.stream, TITLE_SYSTEM, text);
        if (asked) {
            // Trimmed before and after the quotes are removed: the first pass brings the quotes to
            // the ends, the second removes spaces that stood inside them. The reply " \" Devis
            // client \" " ends as "Devis client".
            std::string t = strip_space(*asked);
            while (!t.empty() && t.front() == '"') t.erase(0, 1);
            while (!t.empty() && t.back() == '"') t.pop_back();
            t = strip_space(t);
            if (!t.empty()) return t;
        } else {
            logger()->warn("chat: titre du modele indisponible ({})", asked.error().detail);
        }
    } catch (const std::exception& e) {
        logger()->warn("chat: titre du modele indisponible ({})", e.what());
    }
    return heuristic_title(text);
}

// The single entry for messages and for answers to paused cards. A departed reader is a normal end
// and stops here; other exceptions reach the caller. The stop check goes to plain turns alone, so
// a resumption notices a departure only when it next emits.
void ChatEngine::send(const SendRequest& request, const EventSink& sink, const StopCheck& stopped) {
    try {
        if (request.form_response && request.form_response->is_object()) {
            const Json& fr = *request.form_response;
            // pause_for_confirmation puts "_confirm" into the resume object it sends; the one made
            // by form_resume has none, which sends the answer to resume_form.
            if (fr.value("_confirm", Json(false)) == Json(true))
                resume_confirmation(request.conversation_id, fr, sink);
            else
                resume_form(request.conversation_id, fr, sink);
            return;
        }
        run_turn(request, sink, stopped);
    } catch (const ConsumerGone&) {
        logger()->info("chat: flux abandonne par le client ({})", request.conversation_id);
    }
}

// ---- one turn, stage by stage

struct ChatEngine::Turn {
    // The request, the sink and the stop check are held by reference, so a Turn must not outlive
    // the send call that made it.
    Turn(const SendRequest& r, const EventSink& s, const StopCheck& st) : request(r), sink(s), stopped(st) {}
    const SendRequest& request;
    const EventSink& sink;
    const StopCheck& stopped;
    std::string cid;
    bool name_it = false;  // first exchange of a conversation still under its default title
    std::optional<Project> project;
    std::vector<ToolSchema> tools;
    std::vector<LLMMessage> messages;
    LLMProvider::StreamOptions options;

    ArtifactStreamParser parser;
    // True between an artifact's start and end. An interrupted or paused turn uses it to know that
    // a document is still unfinished.
    bool doc_open = false;
    std::string doc_title, doc_atype, doc_lang, doc_text;
    Json artifacts = Json::array();
    // Includes the artifact markup as the model wrote it; strip_artifacts removes it when the
    // message is stored.
    std::string text;        // every text piece of the turn
    std::string round_text;  // the current round's
    // Sum of prompt and completion tokens over all rounds. Two rounds of 100 + 20 and 150 + 30
    // give 300, although the second prompt repeats much of the first.
    long long tokens = 0;
    std::string model_used;
    Json entries = Json::array();  // tool-call entries
    std::optional<std::string> stream_error;
    bool stored = false;  // the turn's assistant message is stored

    // The id of the answer's message, known from the start so that its draft names it.
    std::string message_id = new_uuid4();
    // Passed with each draft write: the start time, the model and, for a conversation not yet
    // named, a provisional title. It is filled before the first model call and not changed later.
    Json draft_header;
    std::mutex draft_mutex;           // the model client may ask its stop check from another thread
    std::vector<Json> draft_pending;  // pieces not written yet
    // Empty until the first write, so the first piece goes out without waiting for the period. It
    // also tells drop_draft whether there may be a draft to remove.
    std::optional<std::chrono::steady_clock::time_point> draft_written;
    bool draft_failed = false;
    // Consecutive text deltas are joined into one piece, since a model sends many tiny ones.
    // Another kind of piece in between, such as a tool call, starts a new text piece, which keeps
    // the draft in the order of the turn.
    void draft_text(const std::string& piece) {
        std::lock_guard lock(draft_mutex);
        if (!draft_pending.empty() && draft_pending.back().size() == 1 && draft_pending.back().contains("text"))
            draft_pending.back()["text"].get_ref<std::string&>() += piece;
        else
            draft_pending.push_back({{"text", piece}});
    }
    void draft_piece(Json piece) {
        std::lock_guard lock(draft_mutex);
        draft_pending.push_back(std::move(piece));
    }

    // An empty stop check means that the turn is never asked to stop.
    bool gone() const { return stopped && stopped(); }
    void check_stop() const {
        if (gone()) throw ConsumerGone{};
    }
};

// Returns false when the conversation does not exist, after sending the error and the closing
// event, so the caller has nothing left to do.
bool ChatEngine::open_turn(Turn& turn) {
    const SendRequest& request = turn.request;
    turn.cid = request.conversation_id;
    auto conversation = store_->get_conversation(turn.cid);
    if (!conversation) {
        emit(turn.sink, event::ERROR, {{"message", UNKNOWN_CONVERSATION}});
        emit(turn.sink, event::DONE, {{"message_id", nullptr}});
        return false;
    }
    // A conversation is named by its first turn that reaches the model's answer, unless the
    // user gave it a title of their own.
    bool first_exchange = true;
    // Only answers that carry "tokens" count, and answer_metadata is what writes that key. Paused
    // cards, cancelled actions and direct script results do not, so a conversation that began with
    // one of those is still named later.
    for (const auto& m : store_->get_messages(turn.cid))
        if (m.role == Role::assistant && m.metadata.contains("tokens")) first_exchange = false;
    turn.name_it = first_exchange && conversation->title == DEFAULT_CONVERSATION_TITLE;

    Json user_meta = Json::object();
    // Only the number of images is stored. The images themselves go to the model in this turn and
    // are absent from the history of later ones.
    if (!request.images.empty()) user_meta["images"] = request.images.size();
    // A failed store does not end the turn: build_prompt notices that the history lacks the
    // message and adds it.
    if (auto stored = store_->add_message(turn.cid, ChatMessage(Role::user, request.content, user_meta)); !stored)
        logger()->warn("chat: message utilisateur non enregistre ({})", stored.error().detail);

    turn.draft_header = {{"started_at", now_iso_utc()}};
    if (turn.name_it) turn.draft_header["title"] = heuristic_title(request.content);

    turn.project = project_of(conversation);
    // If listing the tools throws, the list stays empty and the model answers without any.
    try {
        turn.tools = delegator_->available_tools(turn.project);
    } catch (const std::exception& e) {
        logger()->warn("chat: outils indisponibles ({})", e.what());
    }
    return true;
}

// Must run after open_turn, which stores the user's message and sets the project and the tools'
// context that this reads.
void ChatEngine::build_prompt(Turn& turn) {
    const SendRequest& request = turn.request;
    HistoryWindow hw = history_window(eligible_history(store_->get_messages(turn.cid)));
    std::optional<std::string> summary;
    // Messages that do not fit in the window are not dropped silently: a summary of them goes into
    // the system prompt. This can cost a model call before the answer starts.
    if (!hw.overflow.empty()) {
        SummaryDeps sd;
        sd.stream = deps_.stream;
        sd.usage = deps_.usage;
        summary = resolve_context_summary(*store_, turn.cid, hw.overflow, sd);
    }
    auto& messages = turn.messages;
    messages = {make_message("system", system_prompt(turn.project, request.web_search, summary))};
    for (const auto& m : hw.window) messages.push_back(make_message(to_string(m.role), m.content));
    // The window normally ends with the message just stored. It is added only when missing,
    // because it could not be stored for instance; adding it unconditionally would ask the
    // question twice.
    if (hw.window.empty() || hw.window.back().role != Role::user || hw.window.back().content != request.content)
        messages.push_back(make_message("user", request.content));
    // The steps above guarantee that the last message is the user's, so its plain text can be
    // replaced by a list of parts. An image that already starts with "data:" is passed as is;
    // anything else is taken for bare base64 and labelled as PNG.
    if (!request.images.empty()) {
        Json parts = Json::array({{{"type", "text"}, {"text", request.content}}});
        for (const auto& img : request.images)
            parts.push_back({{"type", "image_url"},
                             {"image_url", img.rfind("data:", 0) == 0 ? img : "data:image/png;base64," + img}});
        messages.back()["content"] = parts;
    }

    std::optional<std::string> project_tier = turn.project ? turn.project->model : std::nullopt;
    ResolvedModel rm = resolve_model(request.model, project_tier);
    turn.options.model = rm.model;
    // An effort chosen in the request wins over the one that comes with the resolved model.
    turn.options.reasoning_effort = request.reasoning_effort ? request.reasoning_effort : rm.reasoning_effort;
    // Asked while the model is silent too: a draft piece waiting for its period goes out then.
    turn.options.should_stop = [this, &turn] {
        keep_draft(turn, false);
        return turn.gone();
    };
    // What was asked for; a usage event that names a model replaces it with the one that answered.
    turn.model_used = rm.model;
    turn.draft_header["model"] = rm.model;
}

// Translates the parser's events into events for the reader and gathers the text of the open
// document on the way. Each emit may throw, so the turn's fields are brought up to date before it.
void ChatEngine::document_events(Turn& turn, const std::vector<ParserEvent>& events) {
    for (const auto& pe : events) {
        switch (pe.kind) {
            case ParserEvent::Kind::text:
                if (!pe.text.empty()) emit(turn.sink, event::TEXT, {{"delta", pe.text}});
                break;
            case ParserEvent::Kind::artifact_start:
                turn.doc_open = true;
                turn.doc_title = pe.title.empty() ? DEFAULT_ARTIFACT_TITLE : pe.title;
                turn.doc_atype = pe.atype.empty() ? DEFAULT_ARTIFACT_TYPE : pe.atype;
                turn.doc_lang = pe.lang;
                turn.doc_text.clear();
                emit(turn.sink, event::ARTIFACT_START,
                     {{"title", turn.doc_title}, {"atype", turn.doc_atype}, {"lang", turn.doc_lang}});
                break;
            case ParserEvent::Kind::artifact_delta:
                // Appended before the emit, so that this piece is part of the document kept when
                // the emit finds the reader gone.
                turn.doc_text += pe.text;
                emit(turn.sink, event::ARTIFACT_DELTA, {{"delta", pe.text}});
                break;
            case ParserEvent::Kind::artifact_end: {
                // An empty block makes no document.
                std::optional<std::string> id;
                if (!is_blank(turn.doc_text)) {
                    // keep_document adds a reference even when saving failed, so reading
                    // artifacts.back() just after it is valid. The draft is written at once
                    // instead of waiting for its period, since a finished document is worth more
                    // than a few words.
                    id = keep_document(turn);
                    turn.draft_piece({{"artifact", turn.artifacts.back()}});
                    keep_draft(turn, true);
                }
                // Closed before the end event is emitted. If that emit throws, store_interrupted
                // finds no open document and does not save the same one a second time.
                turn.doc_open = false;
                turn.doc_text.clear();
                emit(turn.sink, event::ARTIFACT_END,
                     {{"id", id_or_null(id)}, {"title", turn.doc_title}, {"atype", turn.doc_atype}});
                break;
            }
        }
    }
}

std::optional<std::string> ChatEngine::keep_document(Turn& turn) {
    std::optional<std::string> id;
    try {
        // There are two storage formats: "html" stays, and every other type, "code" included, is
        // stored as markdown. The reference keeps the original type.
        id = deps_.save_artifact(turn.doc_title, turn.doc_text, turn.doc_atype == "html" ? "html" : "markdown",
                                 turn.cid);
    } catch (const std::exception& e) {
        logger()->warn("chat: document non enregistre ({})", e.what());
    }
    Json ref = {{"id", id_or_null(id)}, {"title", turn.doc_title}, {"atype", turn.doc_atype}};
    // Without an id there is nowhere to load the document from, so the message's metadata carries
    // the text itself.
    if (!id) ref["content"] = turn.doc_text;
    turn.artifacts.push_back(ref);
    return id;
}

// For turns that end in the middle of a document. It keeps what was written without emitting,
// which matters when the reader has already left. Calling it again is harmless, as doc_open is
// then false.
void ChatEngine::keep_open_document(Turn& turn) {
    if (!turn.doc_open) return;
    if (!is_blank(turn.doc_text)) keep_document(turn);
    turn.doc_open = false;
    turn.doc_text.clear();
}

// Runs one model call and feeds its text to the reader while gathering the tool calls, which
// tool_loop runs only once the stream has ended. It returns false after a model error, which is
// already reported; the text received until then stays in the turn.
bool ChatEngine::model_round(Turn& turn, const std::vector<ToolSchema>& with_tools, std::vector<Json>& calls) {
    LLMProvider::StreamOptions o = turn.options;
    o.tools = with_tools;
    bool gone = false;
    Status s = deps_.stream(turn.messages, o, [&](const LLMStreamEvent& item) {
        // The callback runs inside the model client, so a lost reader must not unwind through it.
        // The exception becomes a flag and a false return that ends the stream, and it is thrown
        // again once the client has returned.
        try {
            const std::string type = item.value("type", "");
            if (type == "text") {
                std::string piece = text_of(item, "delta");
                if (piece.empty()) return true;
                // Remembered so that a piece the reader never got can be taken back from both
                // texts.
                const std::size_t round_before = turn.round_text.size(), before = turn.text.size();
                turn.round_text += piece;
                turn.text += piece;
                turn.draft_text(piece);
                try {
                    document_events(turn, turn.parser.feed(piece));
                } catch (const ConsumerGone&) {
                    // Not shown: the answer kept ends where the reader's did.
                    turn.round_text.resize(round_before);
                    turn.text.resize(before);
                    throw;
                }
                keep_draft(turn, false);
            } else if (type == "tool_call") {
                calls.push_back(item);
            } else if (type == "usage") {
                // A count that is missing or not an integer is read as 0, so a provider that
                // reports only one of the two does not break the sum.
                auto count = [&](const char* key) {
                    return item.contains(key) && item[key].is_number_integer() ? item[key].get<long long>() : 0LL;
                };
                const long long p = count("prompt_tokens"), c = count("completion_tokens");
                turn.tokens += p + c;
                std::string m = text_of(item, "model");
                if (!m.empty()) turn.model_used = m;
                Json usage = {{"prompt_tokens", p}, {"completion_tokens", c}, {"model", turn.model_used}};
                // Usage reporting is secondary: its failure is logged and the answer goes on.
                try {
                    deps_.usage(usage);
                } catch (const std::exception& e) {
                    logger()->warn("chat: usage non rapporte ({})", e.what());
                }
                emit(turn.sink, event::USAGE, usage);
            }
            return true;
        } catch (const ConsumerGone&) {
            gone = true;
            return false;
        }
    });
    if (gone) throw ConsumerGone{};
    if (!s) {
        turn.check_stop();  // the stream was ended because the client left
        logger()->warn("chat: erreur du modele ({})", s.error().detail);
        // Also ends up as "error" in the stored message, so the conversation shows why an answer
        // stops short.
        turn.stream_error = s.error().message.empty() ? s.error().detail : s.error().message;
        emit(turn.sink, event::ERROR, {{"message", "Erreur LLM : " + *turn.stream_error}});
        return false;
    }
    // A stream that was asked to stop may end without an error. Without this check the shortened
    // text would be stored as a complete answer.
    turn.check_stop();
    return true;
}

// Alternates model rounds and tool calls until a round asks for no tool. Up to MAX_TOOL_ITERATIONS
// rounds may run tools. If the next one still asks, its calls are refused and one last round runs
// without tools, so a turn makes at most MAX_TOOL_ITERATIONS + 2 model calls here.
ChatEngine::LoopEnd ChatEngine::tool_loop(Turn& turn) {
    int rounds = 0;
    while (true) {
        turn.round_text.clear();
        std::vector<Json> calls;
        // A model error ends the loop like an answer: the partial text is stored along with the
        // error.
        if (!model_round(turn, turn.tools, calls)) return LoopEnd::answered;
        if (calls.empty()) return LoopEnd::answered;
        if (rounds >= MAX_TOOL_ITERATIONS) {
            emit(turn.sink, event::TOOL,
                 {{"name", ""}, {"label", ""}, {"status", "error"}, {"result", BUDGET_EVENT_TEXT}});
            // The refused calls are not added to the messages, because a chat API expects a result
            // after each call it sees, and none will come.
            turn.messages.push_back(make_message("user", BUDGET_USER_TEXT));
            std::vector<Json> ignored;
            turn.round_text.clear();
            // The result is not needed: an error is already kept in stream_error, and calls made
            // in spite of the empty tool list are ignored.
            model_round(turn, {}, ignored);
            return LoopEnd::answered;
        }
        ++rounds;
        // Chat APIs take the arguments of a past call as a JSON string, not as an object. A string
        // is passed unchanged, null becomes "{}" and anything else is serialised.
        Json encoded = Json::array();
        for (const auto& c : calls) {
            Json args = c.contains("arguments") ? c["arguments"] : Json::object();
            encoded.push_back(
                {{"id", text_of(c, "id")},
                 {"type", "function"},
                 {"function",
                  {{"name", text_of(c, "name")},
                   {"arguments", args.is_string() ? args.get<std::string>()
                                                  : (args.is_null() ? std::string("{}") : args.dump())}}}});
        }
        // Goes in before the tool results, which refer back to these calls by id.
        turn.messages.push_back({{"role", "assistant"}, {"content", turn.round_text}, {"tool_calls", encoded}});
        // A pause ends the turn at once, so later calls of the same round are not run.
        for (const auto& c : calls)
            if (run_tool_call(turn, c) == LoopEnd::paused) return LoopEnd::paused;
    }
}

// Runs one call, or pauses the turn instead. A returned "answered" only means that the loop may
// continue, not that the turn has its answer.
ChatEngine::LoopEnd ChatEngine::run_tool_call(Turn& turn, const Json& c) {
    turn.check_stop();
    const std::string name = text_of(c, "name");
    const std::string call_id = text_of(c, "id");
    Json args = c.contains("arguments") ? c["arguments"] : Json::object();
    // Models send arguments as text. Text that does not parse, or parses to something other than
    // an object, becomes {}: the tool is still called and can itself say what is missing, which
    // the model then reads.
    if (args.is_string()) {
        auto parsed = parse_json(args.get<std::string>());
        if (!parsed)
            logger()->warn("chat: arguments de {} illisibles, appel sans arguments: {}", name, parsed.error().message);
        args = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
    }
    if (!args.is_object()) args = Json::object();
    // Steps are shown under the agent's name, its id only when it has none.
    std::string label = tool_label(name);
    try {
        if (auto title = delegator_->tool_title(name, turn.project); title && !strip_space(*title).empty())
            label = *title;
    } catch (const std::exception& e) {
        logger()->warn("chat: nom de l'outil indisponible ({})", e.what());
    }

    bool write = false;
    try {
        write = delegator_->is_write_tool(name, turn.project);
    } catch (const std::exception& e) {
        logger()->warn("chat: is_write_tool a echoue ({})", e.what());
    }
    // Nothing is executed here for a write tool. The call runs in resume_confirmation, in a later
    // request, once the user has agreed.
    if (write) {
        pause_for_confirmation(turn, name, args, label);
        return LoopEnd::paused;
    }

    // Written at once: a program that stops while the tool runs leaves its step interrupted.
    turn.draft_piece({{"tool_started", {{"name", name}, {"arguments", redact_arguments(args)}, {"label", label}}}});
    keep_draft(turn, true);
    emit(turn.sink, event::TOOL,
         {{"name", name},
          {"label", label},
          {"status", "running"},
          {"arguments", redact_arguments(args)},
          {"call_id", call_id}});
    bool ok = false;
    std::string outcome;
    try {
        ToolResult r = delegator_->execute(name, args, turn.project);
        if (r.form) {
            // A script tool takes {"inputs": {...}} and the resumption wraps its inputs the
            // same way, so the form carries the script's own inputs.
            const auto nested = args.find("inputs");
            // Example: {"inputs": {"city": "Lyon"}} is resumed as {"city": "Lyon"}. Keeping the
            // outer level would make the script receive its inputs nested twice, since
            // delegate_streaming adds one level again.
            const Json& resumed = nested != args.end() && nested->is_object() ? *nested : args;
            Json form = {{"message", r.form->message},
                         {"form", form_fields(*r.form)},
                         {"resume", form_resume(turn.cid, name, resumed)}};
            pause(turn, std::move(form), false);
            return LoopEnd::paused;
        }
        ok = r.ok;
        outcome = r.ok ? r.content : r.error.value_or("");
    } catch (const ConsumerGone&) {
        throw;
    } catch (const std::exception& e) {
        logger()->warn("chat: outil {} en echec ({})", name, e.what());
        outcome = e.what();
    }
    // The cut text goes to both the model and the reader; the stored entry holds a still shorter
    // snippet. The uncut result is not kept.
    const std::string cut = cut_tool_result(outcome);
    turn.entries.push_back({{"name", name},
                            {"arguments", redact_arguments(args)},
                            {"ok", ok},
                            {"result_snippet", utf8_truncate(cut, TOOL_SNIPPET_CHARS)},
                            {"label", label}});
    // Added for failures as well: each call announced in the assistant message needs its answer,
    // matched by tool_call_id.
    turn.messages.push_back({{"role", "tool"}, {"name", name}, {"tool_call_id", call_id}, {"content", cut}});
    turn.draft_piece({{"tool_call", turn.entries.back()}});
    keep_draft(turn, false);
    emit(turn.sink, event::TOOL,
         {{"name", name}, {"label", label}, {"status", ok ? "done" : "error"}, {"result", cut}, {"call_id", call_id}});
    return LoopEnd::answered;
}

// Prefers the delegator's own preview, made from the real arguments. Without one, or if making it
// fails, a generic text lists the redacted arguments.
void ChatEngine::pause_for_confirmation(Turn& turn, const std::string& name, const Json& args,
                                        const std::string& label) {
    std::optional<std::string> preview;
    try {
        preview = delegator_->confirm_preview(name, args, turn.project);
    } catch (const std::exception& e) {
        logger()->warn("chat: apercu indisponible ({})", e.what());
    }
    std::string message;
    if (preview && !preview->empty()) {
        message = *preview;
    } else {
        std::optional<std::string> title;
        try {
            title = delegator_->tool_title(name, turn.project);
        } catch (const std::exception& e) {
            logger()->warn("chat: nom de l'outil indisponible ({})", e.what());
        }
        message = write_confirmation_text(title && !title->empty() ? *title : label, name, redact_arguments(args));
    }
    // The real arguments are kept before the card is built, because the card must carry the id.
    // The browser gets just that id and a redacted copy, which is for display.
    const std::string pending = pending_confirmations().put(turn.cid, name, args);
    Json form = {
        {"message", message},
        {"form", confirm_fields()},
        {"resume",
         {{"tool_name", name}, {"inputs", redact_arguments(args)}, {"_confirm", true}, {"pending_id", pending}}}};
    pause(turn, std::move(form), true);
}

// Ends a turn that waits for the user, storing the message and then sending the card and the
// closing event. The text given so far becomes the message's content and the card lies in its
// metadata.
void ChatEngine::pause(Turn& turn, Json form, bool confirm) {
    keep_open_document(turn);
    // Stored before the card is sent, so that a page opened again finds the card still open.
    Json meta = {{"awaiting_form", true}};
    if (confirm) meta["awaiting_confirm"] = true;
    meta["model"] = turn.model_used;
    meta["tool_calls"] = turn.entries;
    meta["pending_form"] = form;
    std::optional<std::string> id;
    ChatMessage message(Role::assistant, strip_artifacts(turn.text), meta);
    // The same id as the draft's, so the draft and the stored message denote one answer and not
    // two.
    message.id = turn.message_id;
    if (auto stored = store_->add_message(turn.cid, std::move(message))) {
        id = stored->id;
        // Dropped only after the message is stored; until then the draft is the one copy on disk.
        drop_draft(turn);
    } else {
        logger()->warn("chat: message en attente non enregistre ({})", stored.error().detail);
    }
    // Set before the emits. If the reader is gone by then, store_interrupted sees it and does not
    // add a second message for the same turn.
    turn.stored = true;
    emit(turn.sink, event::FORM, std::move(form));
    emit(turn.sink, event::DONE, {{"message_id", id_or_null(id)}});
}

// Shared by complete and interrupted answers. "tokens" must stay, since open_turn recognises a
// real answer by that key.
Json ChatEngine::answer_metadata(const Turn& turn) const {
    Json meta = {{"tokens", turn.tokens}, {"model", turn.model_used}, {"tool_calls", turn.entries}};
    if (!turn.artifacts.empty()) meta["artifacts"] = turn.artifacts;
    if (turn.stream_error) meta["error"] = *turn.stream_error;
    return meta;
}

// Writes the pending pieces to the crash copy. With now false, pieces that arrive within
// draft_period of the last write wait and go out together. With now true that wait is skipped, but
// not the other conditions: drafts enabled, no earlier failure, the answer not yet stored and
// something to write.
void ChatEngine::keep_draft(Turn& turn, bool now) {
    std::vector<Json> pieces;
    {
        std::lock_guard lock(turn.draft_mutex);
        if (!deps_.keep_drafts || turn.draft_failed || turn.stored || turn.draft_pending.empty()) return;
        const auto at = std::chrono::steady_clock::now();
        if (!now && turn.draft_written && at - *turn.draft_written < deps_.draft_period) return;
        pieces.swap(turn.draft_pending);
        // Set even if the write below fails, so drop_draft still tries to remove whatever may have
        // reached the disk.
        turn.draft_written = at;
        // Written under the lock: the pieces of one draft go out in order.
        if (auto kept = store_->append_answer_draft(turn.cid, turn.message_id, turn.draft_header, pieces); !kept) {
            // The answer is still stored at the end of the turn; only its crash copy is lost.
            logger()->warn("chat: brouillon de reponse non ecrit ({})", kept.error().detail);
            // One failure ends the drafts for this turn: the pieces just taken are lost, and a
            // draft with a gap would read wrongly.
            turn.draft_failed = true;
        }
    }
}

// Takes the same lock as keep_draft, so it cannot run in the middle of a write. Pending pieces are
// cleared too, or a later call could write them again.
void ChatEngine::drop_draft(Turn& turn) {
    std::lock_guard lock(turn.draft_mutex);
    if (turn.draft_written) store_->drop_answer_draft(turn.cid, turn.message_id);
    turn.draft_written.reset();
    turn.draft_pending.clear();
}

bool ChatEngine::name_conversation(Turn& turn, const std::string& title) {
    // Passes the default title as the expected one, so a title the user gives while the answer is
    // being written is not replaced. False means that the conversation was not renamed.
    return !title.empty() && store_->rename_conversation_if(turn.cid, DEFAULT_CONVERSATION_TITLE, title);
}

// The order matters: the answer is stored first, then the title is asked for, which may take a
// while, and the closing event comes last. A reader who leaves during the naming loses nothing of
// the answer.
void ChatEngine::store_answer(Turn& turn) {
    std::optional<std::string> message_id;
    ChatMessage message(Role::assistant, strip_artifacts(turn.text), answer_metadata(turn));
    message.id = turn.message_id;
    if (auto stored = store_->add_message(turn.cid, std::move(message))) {
        message_id = stored->id;
        drop_draft(turn);
    } else {
        logger()->warn("chat: reponse non enregistree ({})", stored.error().detail);
        // Has to come before stored is set, because keep_draft writes nothing afterwards.
        keep_draft(turn, true);  // the next start reads it back
    }
    turn.stored = true;
    if (turn.name_it) {
        std::string title = make_title(turn.request.content);
        // The event goes out only when the rename took place, so the page does not show a title
        // that the store does not have.
        if (name_conversation(turn, title)) emit(turn.sink, event::TITLE, {{"title", title}});
    }
    emit(turn.sink, event::DONE, {{"message_id", id_or_null(message_id)}});
}

// Called after an exception, so it emits nothing. The check makes it do nothing for a turn that
// pause has already stored.
void ChatEngine::store_interrupted(Turn& turn) {
    if (turn.stored) return;
    turn.stored = true;
    // What came so far, the document being written included, stays as the answer.
    for (const auto& pe : turn.parser.flush())
        if (pe.kind == ParserEvent::Kind::artifact_delta) turn.doc_text += pe.text;
    // The parser is flushed before this, since it may still hold the tail of a document. Only
    // document text is taken from the flush: plain text was already added to the turn's text
    // before it was parsed.
    keep_open_document(turn);
    Json meta = answer_metadata(turn);
    meta["interrupted"] = true;
    ChatMessage message(Role::assistant, strip_artifacts(turn.text), meta);
    message.id = turn.message_id;
    if (auto stored = store_->add_message(turn.cid, std::move(message)))
        drop_draft(turn);
    else
        logger()->warn("chat: reponse interrompue non enregistree ({})", stored.error().detail);
    // No model call for a page that left: the heuristic title names a first exchange.
    if (turn.name_it) name_conversation(turn, heuristic_title(turn.request.content));
}

// Runs the stages in order. Failures inside the loop store what was produced and are then thrown
// again. store_answer stays outside the try, because it stores the message itself before it emits
// anything.
void ChatEngine::run_turn(const SendRequest& request, const EventSink& sink, const StopCheck& stopped) {
    Turn turn(request, sink, stopped);
    if (!open_turn(turn)) return;
    build_prompt(turn);
    try {
        if (tool_loop(turn) == LoopEnd::paused) return;
        // The parser may hold back text that could have been the beginning of a tag. Without this
        // last flush the reader would miss the end of the answer.
        document_events(turn, turn.parser.flush());
    } catch (const ConsumerGone&) {
        store_interrupted(turn);
        throw;
    } catch (...) {
        // What was shown stays, as after a reader that left.
        try {
            store_interrupted(turn);
        } catch (const std::exception& e) {
            logger()->warn("chat: reponse interrompue non enregistree ({})", e.what());
        }
        throw;
    }
    store_answer(turn);
}

// ---- resumptions and direct runs

namespace {

// Runs a script tool on a worker whose progress is relayed; the result, or the error text.
struct DelegateOutcome {
    // Comes from the worker when it ended. After a missed deadline only error is set, although the
    // script may still be running.
    std::optional<ToolResult> result;
    std::optional<std::string> error;
};

using Completion = std::function<void(const ToolResult&, Delegation&)>;

DelegateOutcome delegate_streaming(const std::shared_ptr<AgentDelegatorProtocol>& delegator,
                                   const std::string& tool_name, const Json& inputs,
                                   const std::optional<Project>& project, std::vector<std::string>& logs,
                                   const std::shared_ptr<Delegation>& d, Completion completion, const EventSink& sink,
                                   std::chrono::milliseconds poll, std::chrono::milliseconds deadline) {
    // Detached, because the request may give up before the script ends. Everything it uses is
    // therefore captured by value or through a shared_ptr; a reference to the caller's logs or
    // sink would dangle.
    std::thread([delegator, tool_name, inputs, project, d, completion = std::move(completion)] {
        set_thread_name("chat-script");
        // Installed from within the worker and removed with its token before the thread ends. It
        // copies each event into the queue and never touches the reader's sink, so the script does
        // not wait for a slow reader.
        std::uint64_t token = set_event_sink([d](const Json& e) {
            std::lock_guard lock(d->mutex);
            d->queue.push_back(e);
            d->cv.notify_all();
        });
        std::optional<ToolResult> result;
        std::optional<std::string> error;
        try {
            result = delegator->execute(tool_name, Json{{"inputs", inputs}}, project);
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "erreur inconnue";
        }
        // Runs in the worker before ended is set. The result is thus stored even when nobody waits
        // any more, and a request that still waits finds stored_id already filled.
        if (result && completion) {
            try {
                completion(*result, *d);
            } catch (const std::exception& e) {
                logger()->warn("chat: enregistrement du resultat en echec ({})", e.what());
            }
        }
        reset_event_sink(token);
        std::lock_guard lock(d->mutex);
        d->result = std::move(result);
        d->error = std::move(error);
        d->ended = true;
        d->cv.notify_all();
    }).detach();

    const auto start = std::chrono::steady_clock::now();
    DelegateOutcome out;
    std::unique_lock lock(d->mutex);
    while (true) {
        // A false result means that a whole poll passed without an event or the end. The deadline
        // counts from the start of the run but is checked only here, so a script that keeps
        // sending events is not interrupted by it.
        if (!d->cv.wait_for(lock, poll, [&] { return !d->queue.empty() || d->ended; })) {
            if (std::chrono::steady_clock::now() - start > deadline) {
                // The text gives whole seconds, rounded down: a deadline of 1500 ms reads "1s".
                out.error = "L'agent n'a pas répondu dans le délai imparti (" +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) + "s)";
                return out;
            }
            continue;
        }
        // Reaching this with an empty queue means that ended is set. Testing the queue first
        // delivers the last events before the loop ends.
        if (d->queue.empty()) break;  // ended and drained
        Json item = std::move(d->queue.front());
        d->queue.pop_front();
        const std::string ev = item.is_object() ? item.value("event", "") : "";
        // Other kinds of events from the script are dropped, not forwarded.
        if (ev != "progress" && ev != "step" && ev != "log") continue;
        if (ev == "log") logs.push_back(text_of(item, "line"));
        // "event" is left out of the data because it becomes the type of the stream event.
        Json data = Json::object();
        for (auto it = item.begin(); it != item.end(); ++it)
            if (it.key() != "event") data[it.key()] = it.value();
        // Released while the reader is served, so the worker can go on queueing. The item was
        // moved out of the queue before, so nothing shared is touched meanwhile.
        lock.unlock();
        emit(sink, ev, data);  // ConsumerGone leaves the worker running; its callback stores
        lock.lock();
    }
    out.result = d->result;
    if (d->error) out.error = d->error;
    return out;
}

}  // namespace

// Sends a short summary after the report when the setting is on. It goes to the reader alone: the
// stored message was written before and holds just the report. Any failure leaves the run's
// outcome as it is.
void ChatEngine::log_summary(const std::vector<std::string>& logs, const std::string& content, const EventSink& sink) {
    if (logs.empty() || !deps_.summarize_logs()) return;
    std::string joined;
    const std::size_t from = logs.size() > 50 ? logs.size() - 50 : 0;
    for (std::size_t i = from; i < logs.size(); ++i) joined += (i > from ? "\n" : "") + logs[i];
    try {
        auto asked = ask_small(deps_.stream, LOG_SUMMARY_SYSTEM, "LOGS:\n" + joined + "\n\nRAPPORT:\n" + content);
        if (!asked) {
            logger()->warn("chat: synthese des logs indisponible ({})", asked.error().detail);
            return;
        }
        std::string s = strip_space(*asked);
        if (!s.empty()) emit(sink, event::TEXT, {{"delta", "\n\n" + s}});
    } catch (const ConsumerGone&) {
        throw;
    } catch (const std::exception& e) {
        logger()->warn("chat: synthese des logs indisponible ({})", e.what());
    }
}

namespace {

// The end of a script run: the form it asks for, its failure, or its stored result with its
// dashboard and log summary.
template <class Persist, class Summarize>
void finish_script_run(const std::string& conversation_id, const std::string& tool_name, const Json& inputs,
                       const ToolResult& r, Persist& persist, Delegation& d, Summarize&& summarize,
                       const EventSink& sink) {
    // A script may ask for another form after a resumed one. form_resume then keeps the full
    // inputs under a new id, since the previous one is used up. Nothing is stored, so the closing
    // event has no message id.
    if (r.form) {
        emit(sink, event::FORM,
             {{"message", r.form->message},
              {"form", form_fields(*r.form)},
              {"resume", form_resume(conversation_id, tool_name, inputs)}});
        emit(sink, event::DONE, {{"message_id", nullptr}});
        return;
    }
    if (!r.ok) {
        emit(sink, event::ERROR, {{"message", r.error.value_or("Echec de l'execution du script")}});
        emit(sink, event::DONE, {{"message_id", nullptr}});
        return;
    }
    // Usually does nothing, because the worker has already stored the result. The call makes sure
    // of it before the reader gets the outcome.
    persist(r, d);
    dashboard_event(r, sink);
    if (!r.content.empty()) emit(sink, event::TEXT, {{"delta", r.content}});
    summarize(r.content);
    emit(sink, event::DONE, {{"message_id", id_or_null(d.stored_id)}});
}

}  // namespace

// Runs the script of the conversation's project directly, without the model and with empty inputs.
// A missing project or script is reported to the reader and closes the stream.
void ChatEngine::run_script(const std::string& conversation_id, const std::optional<std::string>&,
                            const EventSink& sink) {
    try {
        auto conversation = store_->get_conversation(conversation_id);
        std::optional<Project> project = project_of(conversation);
        if (!project) {
            emit(sink, event::ERROR, {{"message", "Aucun projet attache a cette conversation"}});
            emit(sink, event::DONE, {{"message_id", nullptr}});
            return;
        }
        std::optional<fs::path> script;
        try {
            script = deps_.script_path(project->id);
        } catch (const std::exception& e) {
            logger()->warn("Projet {}: chemin du script illisible: {}", project->id, e.what());
        }
        if (!script) {
            emit(sink, event::ERROR, {{"message", "Ce projet n'a pas de script executable"}});
            emit(sink, event::DONE, {{"message_id", nullptr}});
            return;
        }
        const std::string tool_name = std::string(SCRIPT_TOOL_PREFIX) + project->id;
        auto store = store_;
        // Holds the store and not the engine, as the worker may call it after the engine is gone.
        // Failed runs and form requests are left out before the flag is claimed, so only a real
        // result claims it.
        auto persist = [store, conversation_id, tool_name](const ToolResult& r, Delegation& d) {
            if (!r.ok || r.form || d.persisted.exchange(true)) return;
            Json meta = {{"tool_calls", result_entry(tool_name, {{"inputs", Json::object()}})}};
            if (!r.raw.empty()) meta["raw"] = r.raw;
            if (auto m = store->add_message(conversation_id, ChatMessage(Role::assistant, r.content, meta)))
                d.stored_id = m->id;
            else
                logger()->warn("chat: resultat du script non enregistre ({})", m.error().detail);
        };
        auto d = std::make_shared<Delegation>();
        std::vector<std::string> logs;
        DelegateOutcome out = delegate_streaming(delegator_, tool_name, Json::object(), project, logs, d, persist, sink,
                                                 deps_.delegate_poll, deps_.delegate_deadline);
        // After a missed deadline this reports an error while the worker goes on; if the script
        // then succeeds, its result still appears in the conversation.
        if (out.error || !out.result) {
            emit(sink, event::ERROR,
                 {{"message", "Erreur lors du lancement du script : " + out.error.value_or("erreur inconnue")}});
            emit(sink, event::DONE, {{"message_id", nullptr}});
            return;
        }
        finish_script_run(
            conversation_id, tool_name, Json::object(), *out.result, persist, *d,
            [&](const std::string& content) { log_summary(logs, content, sink); }, sink);
    } catch (const ConsumerGone&) {
        logger()->info("chat: flux abandonne par le client ({})", conversation_id);
    }
}

// Runs a project's script again with the values of a filled form. The tool name comes from the
// browser, so its prefix is checked before anything else is done.
void ChatEngine::resume_form(const std::string& conversation_id, const Json& fr, const EventSink& sink) {
    const std::string tool_name = text_of(fr, "tool_name");
    const Json sent = fr.contains("inputs") && fr["inputs"].is_object() ? fr["inputs"] : Json::object();
    // A form answer only ever feeds a project's script.
    if (tool_name.rfind(SCRIPT_TOOL_PREFIX, 0) != 0) {
        emit(sink, event::ERROR, {{"message", FORM_NOT_SCRIPT}});
        emit(sink, event::DONE, {{"message_id", nullptr}});
        return;
    }
    // Checked before the kept inputs are taken, so a wrong conversation id does not use them up.
    if (!store_->get_conversation(conversation_id)) {
        emit(sink, event::ERROR, {{"message", UNKNOWN_CONVERSATION}});
        emit(sink, event::DONE, {{"message_id", nullptr}});
        return;
    }
    // The inputs the browser only saw redacted come back from the server; the values typed
    // into the form win. Without a kept entry (unknown, used or expired) the script runs with
    // what the browser sent, the redacted placeholders left out, as if never given.
    const std::string pending_id = text_of(fr, "pending_id");
    std::optional<Json> kept;
    if (!pending_id.empty()) kept = pending_forms().take(pending_id, conversation_id, tool_name);
    // sent is always an object here, so the restored value is one too. The fallback merely
    // satisfies the optional.
    const Json inputs = restore_redacted(kept ? &*kept : nullptr, sent).value_or(Json::object());
    if (!pending_id.empty() && !kept)
        logger()->info("chat: valeurs masquees du formulaire non conservees, reprise sans elles ({})", conversation_id);
    std::optional<Project> project = project_of(store_->get_conversation(conversation_id));
    auto store = store_;
    // Stores the user's side and the result together, and only after success, so a failed run or
    // one that asks for a new form leaves neither in the conversation. The form's values appear
    // just in the metadata, redacted.
    auto persist = [store, conversation_id, tool_name, inputs](const ToolResult& r, Delegation& d) {
        if (!r.ok || r.form || d.persisted.exchange(true)) return;
        if (auto u = store->add_message(conversation_id,
                                        ChatMessage(Role::user, "(formulaire rempli)", {{"form_response", true}}));
            !u)
            logger()->warn("chat: reponse au formulaire non enregistree ({})", u.error().detail);
        Json meta = {{"tool_calls", result_entry(tool_name, {{"inputs", redact_arguments(inputs)}})}};
        if (!r.raw.empty()) meta["raw"] = r.raw;
        if (auto m = store->add_message(conversation_id, ChatMessage(Role::assistant, r.content, meta)))
            d.stored_id = m->id;
        else
            logger()->warn("chat: resultat du script non enregistre ({})", m.error().detail);
    };
    auto d = std::make_shared<Delegation>();
    std::vector<std::string> logs;
    DelegateOutcome out = delegate_streaming(delegator_, tool_name, inputs, project, logs, d, persist, sink,
                                             deps_.delegate_poll, deps_.delegate_deadline);
    if (out.error || !out.result) {
        emit(sink, event::ERROR, {{"message", "Erreur lors de la reprise : " + out.error.value_or("erreur inconnue")}});
        emit(sink, event::DONE, {{"message_id", nullptr}});
        return;
    }
    // Given the full inputs and not the redacted ones: if the script asks for another form, they
    // are what must be kept for it.
    finish_script_run(
        conversation_id, tool_name, inputs, *out.result, persist, *d,
        [&](const std::string& content) { log_summary(logs, content, sink); }, sink);
}

// Answers a write confirmation. The browser decides only between yes and no; the arguments come
// from the server's store.
void ChatEngine::resume_confirmation(const std::string& conversation_id, const Json& fr, const EventSink& sink) {
    const std::string tool_name = text_of(fr, "tool_name");
    const Json inputs = fr.contains("inputs") && fr["inputs"].is_object() ? fr["inputs"] : Json::object();
    const std::string action = text_of(inputs, "_confirm_action");
    const std::string pending_id = text_of(fr, "pending_id");
    // Only an explicit "confirm" runs the action; anything else cancels it.
    if (action != "confirm") {
        // Uses up the entry, so a cancelled action cannot be confirmed afterwards from another
        // open page.
        if (!pending_id.empty()) pending_confirmations().take(pending_id, conversation_id, tool_name);
        std::optional<std::string> id;
        // The conversation may have been deleted meanwhile. The reader is still told of the
        // cancellation, with a null message id.
        if (store_->get_conversation(conversation_id)) {
            if (auto m = store_->add_message(
                    conversation_id, ChatMessage(Role::assistant, "Action annulee.", {{"confirm_cancelled", true}})))
                id = m->id;
        }
        emit(sink, event::TEXT, {{"delta", "Action annulee."}});
        emit(sink, event::DONE, {{"message_id", id_or_null(id)}});
        return;
    }
    // What runs is what was previewed, kept on the server; the browser's copy is not used.
    std::optional<Json> arguments = pending_confirmations().take(pending_id, conversation_id, tool_name);
    // A missing id ends here as well, since no entry has an empty key. A second click on the same
    // card gets this error too and does not run the action again.
    if (!arguments) {
        emit(sink, event::ERROR, {{"message", CONFIRM_NOT_PENDING}});
        emit(sink, event::DONE, {{"message_id", nullptr}});
        return;
    }
    auto conversation = store_->get_conversation(conversation_id);
    std::optional<Project> project = project_of(conversation);
    // Stored before the action runs, so the user's agreement stays in the conversation even if the
    // action fails.
    if (auto u = store_->add_message(conversation_id,
                                     ChatMessage(Role::user, "(action confirmee)", {{"confirm_response", true}}));
        !u)
        logger()->warn("chat: confirmation non enregistree ({})", u.error().detail);
    // Runs on this thread without progress events or a deadline, unlike the script runs: the
    // reader waits until the tool returns.
    ToolResult r;
    try {
        r = delegator_->execute(tool_name, *arguments, project);
    } catch (const std::exception& e) {
        emit(sink, event::ERROR, {{"message", std::string("Erreur lors de l'execution : ") + e.what()}});
        emit(sink, event::DONE, {{"message_id", nullptr}});
        return;
    }
    if (r.form) {
        emit(sink, event::FORM,
             {{"message", r.form->message},
              {"form", form_fields(*r.form)},
              {"resume", {{"tool_name", tool_name}, {"inputs", redact_arguments(*arguments)}}}});
        emit(sink, event::DONE, {{"message_id", nullptr}});
        return;
    }
    if (!r.ok) {
        emit(sink, event::ERROR, {{"message", r.error.value_or("Echec de l'execution")}});
        emit(sink, event::DONE, {{"message_id", nullptr}});
        return;
    }
    // The real arguments served for the run alone; what is stored is redacted again.
    Json meta = {{"tool_calls", result_entry(tool_name, redact_arguments(*arguments))}};
    if (!r.raw.empty()) meta["raw"] = r.raw;
    // Stored before anything is sent, so a reader who leaves now still finds the result in the
    // conversation.
    std::optional<std::string> id;
    if (auto m = store_->add_message(conversation_id, ChatMessage(Role::assistant, r.content, meta)))
        id = m->id;
    else
        logger()->warn("chat: resultat non enregistre ({})", m.error().detail);
    dashboard_event(r, sink);
    if (!r.content.empty()) emit(sink, event::TEXT, {{"delta", r.content}});
    emit(sink, event::DONE, {{"message_id", id_or_null(id)}});
}

}  // namespace orbelo::workspace::chat
