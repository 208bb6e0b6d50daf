/*
 * Fetches the ids assigned to an account over an RPC, reads the matching template rows, and hands
 * each row to an installer chosen by its type. The sign-in path checks a per-account marker in a
 * JSON state file first and writes it only after a run with no failures, while the on-demand path
 * ignores the marker and returns a count. Both share install_assigned, which asks the agent store
 * about each id, so a repeated run passes over what the store will not take again. Outside
 * services are reached through the callbacks in options_, which the constructor fills where the
 * caller left them empty.
 */
#include "agents/library/provisioning.hpp"

#include <unistd.h>

#include <sstream>
#include <thread>

#include "agents/store/agent.hpp"
#include "agents/store/agent_manager.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "connectors/mcp_catalog.hpp"
#include "connectors/mcp_registry.hpp"
#include "core/backend/supabase.hpp"
#include "core/session/shell.hpp"

namespace orbelo {

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("provision"); }

// Assignments and templates beyond these counts in one answer are not taken.
constexpr std::size_t MAX_ASSIGNED_TEMPLATES = 500;

// A missing, non-integer or zero version counts as 1, so 7 stays 7 while "7" in quotes or 0
// becomes 1.
long long version_of(const Json& row) {
    auto it = row.find("version");
    if (it == row.end() || !it->is_number_integer() || it->get<long long>() == 0) return 1;
    return it->get<long long>();
}

// Returns an object in every case, which lets the installers call find, value and contains on the
// result without checking its type.
Json data_of(const Json& row) {
    auto it = row.find("data");
    return it != row.end() && it->is_object() ? *it : Json::object();
}

std::string text_of(const Json& obj, const char* key, const std::string& fallback) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A missing file, malformed JSON and a root that is not an object all give an empty object, so
// callers see "no marker" rather than an error.
Json read_state(const std::filesystem::path& file) {
    auto text = read_file(file);
    if (!text) return Json::object();
    auto parsed = parse_json(*text, MAX_STORED_JSON_DEPTH);
    return parsed && parsed->is_object() ? *parsed : Json::object();
}

// Written beside the target under a name unique to this process and thread.
Status write_state(const std::filesystem::path& file, const Json& state) {
    std::ostringstream tid;
    tid << std::this_thread::get_id();
    std::filesystem::path tmp = file.string() + "." + std::to_string(::getpid()) + "." + tid.str() + ".tmp";
    std::error_code ec;
    (void)create_private_folders(file.parent_path());
    // The replace handler swaps invalid UTF-8 for a substitute character; with the default handler
    // dump would throw instead of returning a Status.
    Status st = write_file_atomic(tmp, state.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (st) {
        // Renaming within the same folder replaces the old state in one step, so a reader finds
        // either the old content or the new.
        std::filesystem::rename(tmp, file, ec);
        if (ec) st = fail(ErrorKind::io, "Impossible d'enregistrer l'état du pack", ec.message());
    }
    // Reached with an error when the write or the rename failed; the temporary file must not be
    // left behind. The message from ec is already copied into st, so reusing ec loses nothing.
    if (!st) std::filesystem::remove(tmp, ec);
    return st;
}

std::string error_text(const Error& e) { return e.detail.empty() ? e.message : e.detail; }

}  // namespace

// Fills only the gaps, and the defaults look up their services at each call rather than here.
// install_project has no default: left empty, it makes project templates count as skipped.
ClientPackProvisioning::ClientPackProvisioning(ProvisioningOptions options) : options_(std::move(options)) {
    if (options_.data_dir.empty()) options_.data_dir = get_app_data_dir();
    if (!options_.configured) options_.configured = [] { return is_supabase_configured(); };
    if (!options_.client) options_.client = [] { return get_supabase(); };
    // The spelled-out return type matters here and in the next two defaults: without it the lambda
    // would return by value, not a reference to the shared object.
    if (!options_.agents) options_.agents = []() -> AgentManager& { return get_agent_manager(); };
    if (!options_.registry) options_.registry = []() -> MCPRegistry& { return get_mcp_registry(); };
    if (!options_.catalog) options_.catalog = []() -> ConnectorCatalog& { return get_connector_catalog(); };
    if (!options_.script_keys) options_.script_keys = [] { return configured_script_keys(); };
    if (!options_.notify)
        options_.notify = [](const std::string& title, const std::string& message) { notify(title, message); };
}

std::filesystem::path ClientPackProvisioning::state_file() const {
    return options_.data_dir / PROVISION_STATE_FILENAME;
}

void ClientPackProvisioning::install_starter_upgrade() { options_.agents().install_starter_upgrade(); }

// Not a pure query: it may rewrite the state file while moving an older marker. With only a
// top-level provisioned_at, the first account asked about gets true and its own entry; a second
// account then finds accounts non-empty and gets false.
bool ClientPackProvisioning::is_provisioned(const std::string& user_id) {
    Json state = read_state(state_file());
    if (auto acc = state.find("accounts"); acc != state.end() && acc->is_object())
        if (auto mine = acc->find(user_id);
            mine != acc->end() && mine->is_object() && !text_of(*mine, "provisioned_at", "").empty())
            return true;
    // Older markers, kept for one installation and no account: they count for the first
    // account that signs in, and move under it.
    std::string legacy = text_of(state, "provisioned_at", "");
    bool from_cache = false;
    if (legacy.empty()) {
        Json cache = read_state(options_.data_dir / "library_cache.json");
        legacy = text_of(cache, "provisioned_at", "");
        from_cache = !legacy.empty();
    }
    if (legacy.empty()) return false;
    bool others = false;
    // Once any account has an entry, the top-level stamp no longer speaks for an account without
    // one. mark_provisioned writes that stamp too, so this test keeps one account's run from
    // covering another.
    if (auto acc = state.find("accounts"); acc != state.end() && acc->is_object()) others = !acc->empty();
    if (others) return false;
    state["provisioned_at"] = legacy;
    state["accounts"] = Json::object();
    state["accounts"][user_id] = {{"provisioned_at", legacy}};
    // A failed write is only logged and the answer stays true; the file still holds the older
    // marker, so a later call can migrate it.
    if (auto st = write_state(state_file(), state); !st)
        log()->warn("provision: marqueur non migré: {}", error_text(st.error()));
    else if (from_cache)
        log()->info(
            "provision: provisioned_at migré depuis library_cache.json vers "
            "provision_state.json");
    return true;
}

// Reads the file again before changing it, so the entries of other accounts are kept. An accounts
// value that is not an object is replaced.
Status ClientPackProvisioning::mark_provisioned(const std::string& user_id) {
    Json state = read_state(state_file());
    std::string now = now_iso_utc();
    state["provisioned_at"] = now;
    if (!state.contains("accounts") || !state["accounts"].is_object()) state["accounts"] = Json::object();
    state["accounts"][user_id] = {{"provisioned_at", now}};
    return write_state(state_file(), state);
}

void ClientPackProvisioning::tell_user(int count) {
    std::string message = std::to_string(count) + " agent(s) installe(s) depuis votre pack Orbelo.";
    // A failing notification must not undo the result of an install that has already happened, so
    // it falls back to a log line.
    try {
        options_.notify("✅ Pack Orbelo installé", message);
    } catch (const std::exception&) {
        log()->info("provision: {} agent(s) installe(s)", count);
    }
}

// The return value feeds the totals in install_assigned: 0 counts neither as installed nor as
// failed, so a skipped template does not hold back the account's marker.
Result<int> ClientPackProvisioning::install_one_template(const Json& row) {
    const std::string id = text_of(row, "id", "");
    const std::string type = text_of(row, "type", "agent");
    const Json data = data_of(row);
    const long long version = version_of(row);
    if (type == "agent") {
        std::string prompt = text_of(data, "system_prompt", "");
        Json fields = {{"system_prompt", prompt},
                       {"output_mode", text_of(data, "output_mode", "capsule")},
                       {"source", "library"},
                       {"library_id", id},
                       {"library_version", version},
                       {"library_prompt_hash", compute_prompt_hash(prompt)},
                       // Like the library's other installs: no pool key taken behind the
                       // user's back.
                       {"hotkey", ""}};
        auto made = options_.agents().create_agent(text_of(data, "name", id), fields);
        if (!made) return tl::unexpected(made.error());
        return 1;
    }
    if (type == "group") {
        Json agents = data.value("agents", Json::object());
        if (!agents.is_object()) agents = Json::object();
        Json ids = Json::array();
        for (auto it = agents.begin(); it != agents.end(); ++it) ids.push_back(it.key());
        // Without a scope array the group covers all its agents: agents "a" and "b" give a scope
        // of both ids. An empty array is kept as given.
        Json scope = data.contains("scope") && data["scope"].is_array() ? data["scope"] : ids;
        Json group = {{"id", id},
                      {"name", text_of(data, "name", id)},
                      {"system_prompt", text_of(data, "system_prompt", "")},
                      {"scope", scope},
                      {"output_mode", text_of(data, "output_mode", "capsule")},
                      {"orchestrator_mode", text_of(data, "orchestrator_mode", "router")},
                      {"description", text_of(data, "description", "")}};
        Json package = {{"version", version}, {"agents", ids}, {"groups", Json::array({group})}};
        AgentManager& store = options_.agents();
        // Agents go in before the group whose scope names them.
        store.install_package_agents(agents, package);
        store.install_package_groups(package);
        // Success is read back from the store: if the group's id can still be installed, the group
        // did not arrive.
        if (store.can_install_library_item(id, true)) return fail(ErrorKind::internal, "Groupe non installé", id);
        return 1;
    }
    if (type == "mcp") {
        MCPRegistry& registry = options_.registry();
        if (registry.get_mcp(id)) return 0;
        auto installed = install_from_template(registry, options_.catalog(), id, data, false);
        if (!installed) return tl::unexpected(installed.error());
        return 1;
    }
    if (type == "project" || type == "script") {
        ProjectTemplate p;
        p.library_id = id;
        p.name = text_of(data, "name", id);
        p.description = text_of(data, "description", "");
        p.version = version;
        p.script = text_of(data, "script", "");
        if (auto lm = data.find("launch_modes"); lm != data.end() && lm->is_array()) p.launch_modes = *lm;
        if (!p.script.empty()) {
            std::string signature = text_of(data, "signature", "");
            long long key_version = 1;
            if (auto kv = data.find("key_version"); kv != data.end() && kv->is_number_integer())
                key_version = kv->get<long long>();
            // Checked before looking for a project store, so a bad signature counts as a failure
            // even where projects are unavailable, and keeps the account unmarked.
            if (signature.empty() ||
                !verify_script_signature(p.script, signature, static_cast<int>(key_version), options_.script_keys()))
                return fail(ErrorKind::invalid_input, "Signature du script invalide", id);
            p.signature = signature;
            p.key_version = static_cast<int>(key_version);
        }
        if (!options_.install_project) {
            log()->info("provision: {} ignoré — projets non disponibles ici", id);
            return 0;
        }
        return options_.install_project(p);
    }
    return 0;
}

// An error means the fetch itself failed; failures of single templates are counted in the result
// instead.
Result<ClientPackProvisioning::RunResult> ClientPackProvisioning::install_assigned(const std::string& access_token,
                                                                                   const char* log_prefix) {
    RunResult result;
    auto client = options_.client();
    if (!client) return fail(ErrorKind::unavailable, "Service de comptes non configuré");
    auto rows = client->rpc(ASSIGNMENTS_RPC, Json::object(), access_token);
    if (!rows) {
        log()->warn("provision: echec fetch assignments — {}", error_text(rows.error()));
        return tl::unexpected(rows.error());
    }
    std::vector<std::string> ids;
    if (rows->is_array())
        for (const auto& r : *rows) {
            if (ids.size() >= MAX_ASSIGNED_TEMPLATES) break;
            if (!r.is_object()) continue;
            std::string tid = text_of(r, "template_id", "");
            // Keeps the first occurrence of each id, so an assignment received twice is requested
            // once and takes one place under the limit.
            if (!tid.empty() && std::find(ids.begin(), ids.end(), tid) == ids.end()) ids.push_back(tid);
        }
    // With no assignments the result is zero installed and zero failed, which
    // provision_client_pack treats as a complete run and marks.
    if (ids.empty()) return result;
    auto templates = client->from("library_templates").select("*").in("id", ids).auth(access_token).execute();
    if (!templates) return tl::unexpected(templates.error());
    if (!templates->is_array()) return fail(ErrorKind::parse, "Réponse invalide du service de comptes", "templates");
    AgentManager& store = options_.agents();
    for (const auto& row : *templates) {
        if (!row.is_object()) continue;
        std::string tid = text_of(row, "id", "");
        // Rows whose id was not requested are ignored, whatever the answer contains.
        if (tid.empty() || std::find(ids.begin(), ids.end(), tid) == ids.end()) continue;
        if (!store.can_install_library_item(tid)) continue;
        // Caught per row, so one template that throws is counted as failed and the rest are still
        // tried.
        try {
            auto one = install_one_template(row);
            if (one) {
                result.installed += *one;
            } else {
                ++result.failed;
                log()->warn("{} {} — {}", log_prefix, tid, error_text(one.error()));
            }
        } catch (const std::exception& e) {
            ++result.failed;
            log()->warn("{} {} — {}", log_prefix, tid, e.what());
        }
    }
    return result;
}

void ClientPackProvisioning::provision_client_pack(const std::string& user_id, const std::string& access_token) {
    if (!options_.configured()) return;
    // An empty user id is turned away before the marker is read, since the marker is stored under
    // that id.
    if (user_id.empty() || is_provisioned(user_id)) return;
    auto run = install_assigned(access_token, "provision: echec installation");
    if (!run) return;  // the next sign-in tries again
    // With three templates, two installed and one failed, no marker is written but the user is
    // still told about two. The next sign-in runs again for what remains.
    if (run->failed == 0) {
        if (auto st = mark_provisioned(user_id); !st)
            log()->warn("provision: marqueur non écrit: {}", error_text(st.error()));
    } else {
        log()->warn("provision: {} modèle(s) en échec, le pack sera repris à la prochaine connexion", run->failed);
    }
    if (run->installed > 0) tell_user(run->installed);
}

int ClientPackProvisioning::sync_company_templates(const std::string& access_token) {
    if (!options_.configured() || access_token.empty()) return 0;
    try {
        auto run = install_assigned(access_token, "sync_company_templates: echec");
        // A failed fetch and a run with nothing new both return 0; the caller cannot tell them
        // apart.
        if (!run) return 0;
        if (run->installed > 0) tell_user(run->installed);
        return run->installed;
    } catch (const std::exception& e) {
        log()->warn("sync_company_templates: {}", e.what());
        return 0;
    }
}

// The options move into one shared object, handed to the account code as its provisioning handler.
void install_client_pack_provisioning(ProvisioningOptions options) {
    install_account_provisioning(std::make_shared<ClientPackProvisioning>(std::move(options)));
}

}  // namespace orbelo
