/*
 * Keeps automations and the runs they leave, either as JSON files in one folder per automation or
 * as rows of two backend tables filtered by user. get_automation_store picks between the two, and
 * callers work through the shared interface. The local side reads through read_record and
 * read_meta, which decrypt the webhook secret, and writes through write_meta, which encrypts it
 * again, with one process-wide lock around each read-change-write. The hosted side holds no
 * records of its own and turns each call into one query, made with a token fetched at that moment.
 * Successful creations, updates and deletions end in notify_automations_changed, which calls the
 * registered listeners on the same thread.
 */
#include "workspace/automations/automation_store.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "account/account.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/store_problems.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "core/backend/account_services.hpp"
#include "core/backend/supabase.hpp"
#include "core/config/crypto.hpp"

namespace orbelo::automations {

namespace {

auto logger() { return get_logger("automations"); }

constexpr const char* META_FILE = "meta.json";
constexpr const char* RUNS_DIR = "runs";
// 4 MiB, or 4,194,304 bytes: a record of exactly that size is still read, one byte more is
// refused.
constexpr std::size_t MAX_RECORD_BYTES = 4u * 1024 * 1024;

// Shared by every local store object: the scheduler's touch_last_run and a route's update
// are both read-modify-writes of one meta.json.
std::recursive_mutex& store_lock() {
    // Recursive because update_automation and touch_last_run hold it while calling get_automation,
    // which takes it again on the same thread. A plain mutex would deadlock there.
    static std::recursive_mutex m;
    return m;
}

// Returns a JSON object or nothing, so callers need no type check of their own. Both meta.json and
// run files come through here, and a bad one is logged and skipped rather than stopping a listing.
std::optional<Json> read_record(const fs::path& file) {
    std::error_code ec;
    if (auto why = unreadable_reason(file)) {
        logger()->warn("LocalAutomationStore lecture {}: fichier illisible ({})", file.filename().string(), *why);
        report_unreadable_record(file.string(), "cette automatisation");
        return std::nullopt;
    }
    // A path that is not a regular file, such as the meta.json of a folder without one, gives
    // nothing and no warning.
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    // The size is checked before the content is loaded into memory. If the size cannot be read,
    // file_size returns the largest possible value, so the file is refused here as well.
    if (fs::file_size(file, ec) > MAX_RECORD_BYTES) {
        logger()->warn("LocalAutomationStore lecture {}: fichier trop volumineux", file.filename().string());
        return std::nullopt;
    }
    auto text = read_file(file);
    if (!text) {
        logger()->warn("LocalAutomationStore lecture {}: fichier illisible", file.filename().string());
        return std::nullopt;
    }
    auto j = parse_json(*text, MAX_STORED_JSON_DEPTH);
    // The order matters: j->is_object() may only be asked once parsing succeeded. The message
    // below makes the same distinction between JSON of the wrong kind and text that did not parse.
    if (!j || !j->is_object()) {
        logger()->warn("LocalAutomationStore lecture {}: {}", file.filename().string(),
                       j ? std::string("pas un objet JSON") : j.error().message);
        report_unreadable_record(file.string(), "cette automatisation");
        return std::nullopt;
    }
    return *j;
}

// Compares timestamps as text, which gives time order as long as they share one ISO format:
// "2024-05-02T08:00" sorts before "2024-05-01T23:00". Records without a time go last, and two of
// them count as equal, which std::stable_sort needs for a valid ordering.
bool newer_first(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a) return false;
    if (!b) return true;
    return *a > *b;
}

}  // namespace

// Writes the fresh secret into spec, so it has to run before create_automation is given that spec.
// An empty secret counts as missing, and triggers of another type are left alone.
std::optional<std::string> add_missing_webhook_secret(NewAutomation& spec) {
    const bool has_secret = spec.webhook_secret && !spec.webhook_secret->empty();
    if (has_secret || json_string(spec.trigger, "type") != "webhook") return std::nullopt;
    spec.webhook_secret = generate_webhook_secret();
    return spec.webhook_secret;
}

// Judges the automation as it will be after the update: the new trigger if one is given, else the
// current one, and likewise for the secret. For example, an update that only turns an interval
// trigger into a webhook, on an automation without a secret, gets one. Run it before
// update_automation, with current freshly read.
std::optional<std::string> add_missing_webhook_secret(AutomationUpdate& update, const Automation& current) {
    const std::string type = json_string(update.trigger ? *update.trigger : current.trigger, "type");
    // A secret given in the update decides alone, even when blank. A blank one therefore leads to
    // a new secret below, which replaces the empty text that update_automation would take as an
    // order to clear.
    const bool keeps_secret =
        update.webhook_secret ? !update.webhook_secret->empty() : current.webhook_secret.has_value();
    if (type != "webhook" || keeps_secret) return std::nullopt;
    update.webhook_secret = generate_webhook_secret();
    return update.webhook_secret;
}

SecretCipher default_secret_cipher() {
    SecretCipher c;
    c.encrypt = [](const std::string& s) { return orbelo::encrypt(s); };
    c.decrypt = [](const std::string& s) { return orbelo::decrypt(s); };
    return c;
}

// ---- local store -----------------------------------------------------------------------------

LocalAutomationStore::LocalAutomationStore(std::optional<fs::path> base, SecretCipher cipher)
    : base_(base ? *base : get_app_data_dir() / AUTOMATIONS_DIRNAME), cipher_(std::move(cipher)) {
    // A save cut short by a crash leaves its temporary file: <id>/meta.json and <id>/runs/.
    remove_stale_temp_files_once(base_, 2);
}

// Returns the record with its secret in clear, ready for use or for write_meta. A record without
// an id is treated as unreadable.
std::optional<Automation> LocalAutomationStore::read_meta(const fs::path& file) {
    auto j = read_record(file);
    if (!j) return std::nullopt;
    Automation a = Automation::from_json(*j);
    if (a.id.empty()) return std::nullopt;
    // A secret stored in clear passes through unchanged, and the next write_meta encrypts it.
    if (a.webhook_secret && is_encrypted(*a.webhook_secret)) {
        // A missing decrypt function gives the same empty text as a failed decryption, so both are
        // handled by the branch below.
        std::string clear = cipher_.decrypt ? cipher_.decrypt(*a.webhook_secret) : std::string();
        if (clear.empty()) {
            logger()->warn("LocalAutomationStore lecture {}: secret du webhook illisible", a.id);
            // The automation still loads, only without its secret. add_missing_webhook_secret then
            // sees none and makes a new one at the next change to a webhook.
            a.webhook_secret.reset();
        } else {
            a.webhook_secret = clear;
        }
    }
    return a;
}

// Works on a copy, so the caller's automation keeps its secret in clear and can be returned as it
// is. Encryption comes before the folder is made: if it fails, nothing has been written and no
// folder is left for a new automation.
Status LocalAutomationStore::write_meta(const Automation& automation) {
    Automation stored = automation;
    if (stored.webhook_secret) {
        if (!cipher_.encrypt) return fail(ErrorKind::internal, "Chiffrement indisponible");
        auto token = cipher_.encrypt(*stored.webhook_secret);
        if (!token) return tl::unexpected(token.error());
        stored.webhook_secret = *token;
    }
    // Never through a link: the record stays inside the store's folder.
    auto folder = make_store_folder(base_, automation.id);
    if (!folder) return tl::unexpected(folder.error());
    // The file is replaced as a whole, so a save that is cut short does not leave half a meta.json
    // in place of the old one.
    return write_file_atomic(*folder / META_FILE, dump_json(stored.to_json(), 2) + "\n", FileMode::secret);
}

Result<Automation> LocalAutomationStore::create_automation(const NewAutomation& spec) {
    std::lock_guard lock(store_lock());
    Automation a;
    a.id = new_uuid4();
    a.name = spec.name;
    a.project_id = spec.project_id;
    // Inputs and trigger are stored as objects whatever was given: a list or a null becomes {}.
    a.inputs = spec.inputs.is_object() ? spec.inputs : Json::object();
    a.trigger = spec.trigger.is_object() ? spec.trigger : Json::object();
    a.enabled = spec.enabled;
    a.hosted = spec.hosted;
    if (spec.webhook_secret && !spec.webhook_secret->empty()) a.webhook_secret = spec.webhook_secret;
    // Both times come from a single clock reading, so a new automation has equal created_at and
    // updated_at.
    a.created_at = a.updated_at = now_iso_utc();
    if (auto st = write_meta(a); !st) return tl::unexpected(st.error());
    // Sent only once the record is on disk, so a listener that reads the store finds it. The store
    // lock is still held here: a listener may read the store on this thread, but must not wait for
    // another thread that needs it.
    notify_automations_changed();
    return a;
}

std::vector<Automation> LocalAutomationStore::list_automations() {
    std::lock_guard lock(store_lock());
    std::vector<Automation> out;
    std::error_code ec;
    if (!fs::is_directory(base_, ec)) return out;
    // The error_code forms keep the walk from throwing. A failed increment ends the loop, and what
    // was read so far is still returned.
    for (fs::directory_iterator it(base_, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec)) continue;
        // A subfolder without a readable meta.json is passed over, so one damaged automation does
        // not hide the others.
        if (auto a = read_meta(it->path() / META_FILE)) out.push_back(std::move(*a));
    }
    // Directory order is unspecified, hence the sort. Automations with equal times keep the order
    // in which they were found.
    std::stable_sort(out.begin(), out.end(),
                     [](const Automation& a, const Automation& b) { return newer_first(a.updated_at, b.updated_at); });
    return out;
}

std::optional<Automation> LocalAutomationStore::get_automation(const std::string& id) {
    // The id becomes part of a path, so it must be a single path component before it is joined to
    // base_.
    if (!is_valid_record_id(id)) return std::nullopt;
    std::lock_guard lock(store_lock());
    auto a = read_meta(base_ / id / META_FILE);
    // The folder name wins over the id in the file. If folder "abc" held a record naming "xyz", an
    // update would otherwise be written to "xyz" and leave "abc" unchanged.
    if (a && a->id != id) a->id = id;
    return a;
}

Result<std::optional<Automation>> LocalAutomationStore::update_automation(const std::string& id,
                                                                          const AutomationUpdate& u) {
    // Held from the read to the write. Without it, a touch_last_run landing in between would have
    // its last_run overwritten by the older copy.
    std::lock_guard lock(store_lock());
    auto a = get_automation(id);
    if (!a) return std::optional<Automation>();
    if (u.name) a->name = *u.name;
    if (u.inputs) a->inputs = u.inputs->is_object() ? *u.inputs : Json::object();
    if (u.trigger) a->trigger = u.trigger->is_object() ? *u.trigger : Json::object();
    if (u.enabled) a->enabled = *u.enabled;
    if (u.hosted) a->hosted = *u.hosted;
    // Three cases: no secret given keeps the current one, empty text clears it, other text
    // replaces it.
    if (u.webhook_secret) {
        if (u.webhook_secret->empty())
            a->webhook_secret.reset();
        else
            a->webhook_secret = *u.webhook_secret;
    }
    a->updated_at = now_iso_utc();
    if (auto st = write_meta(*a); !st) return tl::unexpected(st.error());
    notify_automations_changed();
    return a;
}

// Removes the whole folder, run history included. False covers an invalid id, an absent automation
// and a failed removal, and listeners are told only on success.
bool LocalAutomationStore::delete_automation(const std::string& id) {
    if (!is_valid_record_id(id)) return false;
    std::lock_guard lock(store_lock());
    const fs::path folder = base_ / id;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return false;
    fs::remove_all(folder, ec);
    if (ec) {
        logger()->warn("LocalAutomationStore.delete_automation: {}", ec.message());
        return false;
    }
    notify_automations_changed();
    return true;
}

// Rewrites the whole record to change one field, so it needs the same lock as update_automation.
// updated_at moves too, which brings the automation to the front of list_automations. Listeners
// are not notified.
Result<bool> LocalAutomationStore::touch_last_run(const std::string& id, const std::string& time_text) {
    std::lock_guard lock(store_lock());
    auto a = get_automation(id);
    if (!a) return false;
    a->last_run = time_text;
    a->updated_at = now_iso_utc();
    if (auto st = write_meta(*a); !st) return tl::unexpected(st.error());
    return true;
}

Result<AutomationRun> LocalAutomationStore::add_run(const std::string& id, AutomationRun run) {
    // Blanks are filled before the checks, so a generated id is validated like a given one. The
    // returned run carries the filled values.
    if (run.id.empty()) run.id = new_uuid4();
    if (run.automation_id.empty()) run.automation_id = id;
    if (run.started_at.empty()) run.started_at = now_iso_utc();
    // Both ids end up in the path: the automation's as a folder, the run's as a file name.
    if (!is_valid_record_id(id) || !is_valid_record_id(run.id))
        return fail(ErrorKind::invalid_input, "Identifiant invalide", id);
    std::lock_guard lock(store_lock());
    std::error_code ec;
    // A run that ends after its automation was deleted leaves nothing behind.
    if (!fs::is_regular_file(base_ / id / META_FILE, ec))
        return fail(ErrorKind::not_found, "Automation introuvable", id);
    auto folder = make_store_folder(base_, fs::path(id) / RUNS_DIR);
    Status st = !folder ? Status(tl::unexpected(folder.error()))
                        : write_file_atomic(*folder / (run.id + ".json"), dump_json(run.to_json(), 2) + "\n");
    if (!st) {
        logger()->warn("LocalAutomationStore.add_run: {} {}", st.error().message, st.error().detail);
        return tl::unexpected(st.error());
    }
    return run;
}

// Reads the full run history before cutting it, so its cost grows with the number of stored runs
// and not with limit.
std::vector<AutomationRun> LocalAutomationStore::list_runs(const std::string& id, std::size_t limit) {
    std::vector<AutomationRun> out;
    if (!is_valid_record_id(id)) return out;
    std::lock_guard lock(store_lock());
    const fs::path folder = base_ / id / RUNS_DIR;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        auto j = read_record(it->path());
        if (!j) continue;
        AutomationRun r = AutomationRun::from_json(*j);
        if (r.id.empty()) continue;
        out.push_back(std::move(r));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const AutomationRun& a, const AutomationRun& b) { return a.started_at > b.started_at; });
    // Cut only after sorting, since files come in no set order: with 25 runs and a limit of 20,
    // the 5 oldest are dropped.
    if (out.size() > limit) out.resize(limit);
    return out;
}

// ---- hosted store ----------------------------------------------------------------------------

namespace {

constexpr const char* AUTOMATIONS_TABLE = "hosted_automations";
constexpr const char* RUNS_TABLE = "automation_runs";

void log_hosted(const char* operation, const Error& e) {
    logger()->error("SupabaseAutomationStore.{}: {} {}", operation, e.message, e.detail);
}

// Accepts either an array of rows or a single bare object. An empty array, or one whose first
// element is not an object, gives nothing, and callers decide what that means.
std::optional<Json> first_row(const Json& rows) {
    if (rows.is_array() && !rows.empty() && rows[0].is_object()) return rows[0];
    if (rows.is_object()) return rows;
    return std::nullopt;
}

}  // namespace

SupabaseAutomationStore::SupabaseAutomationStore(std::shared_ptr<const SupabaseClient> client, std::string user_id,
                                                 std::function<std::string()> access_token)
    : client_(std::move(client)), user_id_(std::move(user_id)), access_token_(std::move(access_token)) {}

Result<Automation> SupabaseAutomationStore::create_automation(const NewAutomation& spec) {
    // No id or timestamps are sent, so the caller must take them from the returned automation,
    // which is built from the row the backend answers with.
    Json row = {{"user_id", user_id_},
                {"name", spec.name},
                {"project_id", spec.project_id},
                {"inputs", spec.inputs.is_object() ? spec.inputs : Json::object()},
                {"trigger", spec.trigger.is_object() ? spec.trigger : Json::object()},
                {"enabled", spec.enabled},
                {"hosted", spec.hosted},
                {"webhook_secret",
                 spec.webhook_secret && !spec.webhook_secret->empty() ? Json(*spec.webhook_secret) : Json(nullptr)}};
    auto rows = client_->from(AUTOMATIONS_TABLE).auth(access_token_()).insert(row);
    if (!rows) {
        log_hosted("create_automation", rows.error());
        return tl::unexpected(rows.error());
    }
    auto first = first_row(*rows);
    // An insert that answers without a row counts as a failure, because the new automation's id
    // would be unknown.
    if (!first) {
        Error e{ErrorKind::parse, "Réponse du service de comptes invalide", "insert sans ligne"};
        log_hosted("create_automation", e);
        return tl::unexpected(e);
    }
    notify_automations_changed();
    return Automation::from_json(*first);
}

std::vector<Automation> SupabaseAutomationStore::list_automations() {
    std::vector<Automation> out;
    // The query does the sorting, and the loop below keeps the rows in the order received.
    auto rows = client_->from(AUTOMATIONS_TABLE)
                    .select("*")
                    .eq("user_id", user_id_)
                    .order("updated_at", false)
                    .auth(access_token_())
                    .execute();
    if (!rows) {
        log_hosted("list_automations", rows.error());
        return out;
    }
    if (!rows->is_array()) return out;
    for (const auto& r : *rows) {
        Automation a = Automation::from_json(r);
        if (!a.id.empty()) out.push_back(std::move(a));
    }
    return out;
}

std::optional<Automation> SupabaseAutomationStore::get_automation(const std::string& id) {
    if (id.empty()) return std::nullopt;
    auto rows = client_->from(AUTOMATIONS_TABLE)
                    .select("*")
                    .eq("id", id)
                    .eq("user_id", user_id_)
                    .limit(1)
                    .auth(access_token_())
                    .execute();
    // A failed query and an absent automation look the same to the caller. Only the debug log
    // tells them apart.
    if (!rows) {
        logger()->debug("SupabaseAutomationStore.get_automation: {}", rows.error().message);
        return std::nullopt;
    }
    auto first = first_row(*rows);
    if (!first) return std::nullopt;
    Automation a = Automation::from_json(*first);
    if (a.id.empty()) return std::nullopt;
    return a;
}

Result<std::optional<Automation>> SupabaseAutomationStore::update_automation(const std::string& id,
                                                                             const AutomationUpdate& u) {
    // Holds only the fields that were given, so other columns, last_run among them, are not
    // overwritten. Switching an automation off sends just {"enabled": false}.
    Json patch = Json::object();
    if (u.name) patch["name"] = *u.name;
    if (u.inputs) patch["inputs"] = *u.inputs;
    if (u.trigger) patch["trigger"] = *u.trigger;
    if (u.enabled) patch["enabled"] = *u.enabled;
    if (u.hosted) patch["hosted"] = *u.hosted;
    // Empty text becomes a JSON null, which clears the column, whereas a secret not given leaves
    // the column out of the patch.
    if (u.webhook_secret) patch["webhook_secret"] = u.webhook_secret->empty() ? Json(nullptr) : Json(*u.webhook_secret);
    // With nothing to change, no update is sent and no listener is told; the current row is
    // returned.
    if (patch.empty()) return get_automation(id);
    auto rows =
        client_->from(AUTOMATIONS_TABLE).eq("id", id).eq("user_id", user_id_).auth(access_token_()).update(patch);
    if (!rows) {
        log_hosted("update_automation", rows.error());
        return std::optional<Automation>();
    }
    auto first = first_row(*rows);
    // No row back means that none matched this id for this user, which is reported as an absent
    // automation.
    if (!first) return std::optional<Automation>();
    notify_automations_changed();
    return std::optional<Automation>(Automation::from_json(*first));
}

bool SupabaseAutomationStore::delete_automation(const std::string& id) {
    auto rows = client_->from(AUTOMATIONS_TABLE).eq("id", id).eq("user_id", user_id_).auth(access_token_()).remove();
    if (!rows) {
        log_hosted("delete_automation", rows.error());
        return false;
    }
    notify_automations_changed();
    return true;
}

Result<bool> SupabaseAutomationStore::touch_last_run(const std::string& id, const std::string& time_text) {
    // Sends the one column directly, so no earlier read is needed and other fields cannot be
    // overwritten with old values.
    auto rows = client_->from(AUTOMATIONS_TABLE)
                    .eq("id", id)
                    .eq("user_id", user_id_)
                    .auth(access_token_())
                    .update(Json{{"last_run", time_text}});
    if (!rows) {
        log_hosted("touch_last_run", rows.error());
        return false;
    }
    return true;
}

Result<AutomationRun> SupabaseAutomationStore::add_run(const std::string& id, AutomationRun run) {
    // The run's own id and automation_id are not sent: the automation is the id argument, and the
    // run's id comes from the returned row. Callers should go on with the returned run.
    Json row = {{"automation_id", id},    {"user_id", user_id_},
                {"ok", run.ok},           {"started_at", run.started_at.empty() ? now_iso_utc() : run.started_at},
                {"summary", run.summary}, {"error", run.error ? Json(*run.error) : Json(nullptr)}};
    auto rows = client_->from(RUNS_TABLE).auth(access_token_()).insert(row);
    if (!rows) {
        log_hosted("add_run", rows.error());
        return tl::unexpected(rows.error());
    }
    auto first = first_row(*rows);
    if (!first) return fail(ErrorKind::parse, "Réponse du service de comptes invalide", "insert sans ligne");
    return AutomationRun::from_json(*first);
}

std::vector<AutomationRun> SupabaseAutomationStore::list_runs(const std::string& id, std::size_t limit) {
    std::vector<AutomationRun> out;
    auto rows = client_->from(RUNS_TABLE)
                    .select("*")
                    .eq("automation_id", id)
                    .eq("user_id", user_id_)
                    .order("started_at", false)
                    .limit(static_cast<long long>(limit))
                    .auth(access_token_())
                    .execute();
    if (!rows) {
        log_hosted("list_runs", rows.error());
        return out;
    }
    if (!rows->is_array()) return out;
    for (const auto& r : *rows) {
        AutomationRun run = AutomationRun::from_json(r);
        if (!run.id.empty()) out.push_back(std::move(run));
        if (out.size() >= limit) break;
    }
    return out;
}

// The hosted store needs a configured backend, a signed-in user with an id and a client. If one is
// missing, or something throws, control falls through to the local store. Asking at each call is
// cheap in state: local stores share one lock, and hosted ones keep no records.
std::shared_ptr<AutomationStore> get_automation_store() {
    try {
        if (is_supabase_configured()) {
            if (auto user = get_current_user(); user && !user->id.empty()) {
                if (auto client = get_supabase())
                    return std::make_shared<SupabaseAutomationStore>(client, user->id,
                                                                     [] { return get_account().access_token(); });
            }
        }
    } catch (const std::exception& e) {
        logger()->warn("get_automation_store: {}", e.what());
    } catch (...) {
        logger()->warn("get_automation_store: {}", current_exception_text());
    }
    return std::make_shared<LocalAutomationStore>();
}

namespace {

struct ChangeListeners {
    std::mutex mutex;
    std::size_t next = 0;
    std::map<std::size_t, std::function<void()>> listeners;
};

ChangeListeners& change_listeners() {
    // Allocated once and not destroyed, so threads or static destructors that still notify or
    // unregister during process exit find a live object.
    static auto* listeners = new ChangeListeners();
    return *listeners;
}

}  // namespace

std::size_t add_automation_change_listener(std::function<void()> listener) {
    auto& l = change_listeners();
    std::lock_guard lock(l.mutex);
    // Keys start at 1 and go up, so 0 is free to mean "not registered" on the caller's side. The
    // map is ordered by key, so listeners run in the order they were added.
    l.listeners.emplace(++l.next, std::move(listener));
    return l.next;
}

// Waits for a notification in progress on another thread, so once it returns the listener is no
// longer running and will not be called again. What the listener uses can then be destroyed. An
// unknown key does nothing.
void remove_automation_change_listener(std::size_t key) {
    auto& l = change_listeners();
    std::lock_guard lock(l.mutex);
    l.listeners.erase(key);
}

void notify_automations_changed() {
    auto& l = change_listeners();
    std::lock_guard lock(l.mutex);
    // Listeners run with the list's mutex held, and that mutex is not recursive. A listener must
    // therefore not add or remove listeners, nor create, update or delete an automation, since
    // that would notify again. Setting a flag or waking a thread is the kind of work that fits
    // here.
    for (const auto& [key, listener] : l.listeners) listener();
}

}  // namespace orbelo::automations
